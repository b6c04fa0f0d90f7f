"""`kavro-schema decode`: decode a captured byte stream, or a pcapng capture
(told apart by the file's first bytes).

A capture names the device of each packet (its interface), so everything
decoded from one names it too: each frame line starts with the device, JSON
objects carry a "device" key, rows a "device" column, and the summary counts
per device and stream. A raw byte stream has no device, and its output has
none."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable, Iterable
from typing import IO, Any, Optional

from kavro_schema.capture import CaptureError, CaptureReader, is_pcapng

from kavro_schema import Columns, StreamDecoder
from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.cli.fields import FieldRenderer, unfit_summary
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import Console, StreamTally, _counts, damage_by_reason, format_frame, frame_json


# The columns written by --csv and --parquet, one row per message; a
# capture's rows start with the device.
TABLE_COLUMNS = ("stream_id", "seq", "ts_ns", "rx_ns", "payload")
CAPTURE_COLUMNS = ("device", *TABLE_COLUMNS)

STDOUT = "standard output"
_INT64_MAX = 2**63 - 1


def _reason(exc: BaseException) -> str:
    """What went wrong, in the system's own words where it gave a number."""
    errno = getattr(exc, "errno", None)
    if errno:
        return os.strerror(errno)
    text = str(exc).splitlines()
    return text[0] if text and text[0] else type(exc).__name__


def _discard_stdout() -> None:
    """Points standard output at /dev/null, so that what is still buffered
    for it (flushed once more at exit) cannot fail a second time."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, sys.stdout.fileno())
        finally:
            os.close(devnull)
    except (OSError, AttributeError, ValueError):
        pass


def _write_failed(name: str, exc: OSError) -> CommandError:
    if name == STDOUT:
        _discard_stdout()
    return CommandError(f"cannot write {name}: {_reason(exc)}")


def _guarded_write(name: str, write: Callable[[], Any]) -> None:
    """Runs `write`, which writes to `name`; a failure is that output's, in
    one line. A reader of standard output that went away (`... | head`) ends
    the command quietly, as before."""
    try:
        write()
    except BrokenPipeError as exc:
        if name == STDOUT:
            raise
        raise _write_failed(name, exc) from None
    except OSError as exc:
        raise _write_failed(name, exc) from None


def _out(console: Console, text: str) -> None:
    _guarded_write(STDOUT, lambda: console.out(text))


def _csv_field(text: str) -> str:
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


class _Rows:
    """Rows of a capture gathered for a table: each message with the device
    and the receive time of its packet."""

    def __init__(self) -> None:
        self.device: list[str] = []
        self.stream_id: list[int] = []
        self.seq: list[int] = []
        self.ts_ns: list[int] = []
        self.rx_ns: list[int] = []
        self.payload: list[bytes] = []

    def add(self, device: str, rx_ns: int, frames: Iterable[Any]) -> None:
        for f in frames:
            self.device.append(device)
            self.stream_id.append(f.stream_id)
            self.seq.append(f.seq)
            self.ts_ns.append(f.ts_ns)
            self.rx_ns.append(rx_ns)
            self.payload.append(bytes(f.payload))

    def __len__(self) -> int:
        return len(self.seq)


class _CsvSink:
    """Rows as CSV text, the payload in hexadecimal."""

    def __init__(self, out: IO[str], name: str, columns: tuple[str, ...]) -> None:
        self.out = out
        self.name = name
        self._write(",".join(columns) + "\n")

    def _write(self, text: str) -> None:
        _guarded_write(self.name, lambda: self.out.write(text))

    def write(self, cols: Columns) -> None:
        offsets = cols.payload_offsets.tolist()
        block = bytes(cols.payloads)
        rows = zip(cols.stream_id.tolist(), cols.seq.tolist(), cols.ts_ns.tolist(),
                   cols.rx_ns.tolist())
        self._write("".join(
            f"{s},{q},{t},{r},{block[offsets[i]:offsets[i + 1]].hex()}\n"
            for i, (s, q, t, r) in enumerate(rows)
        ))

    def write_rows(self, rows: _Rows) -> None:
        fields = {d: _csv_field(d) for d in set(rows.device)}
        self._write("".join(
            f"{fields[d]},{s},{q},{t},{r},{p.hex()}\n"
            for d, s, q, t, r, p in zip(rows.device, rows.stream_id, rows.seq, rows.ts_ns,
                                        rows.rx_ns, rows.payload)
        ))

    def close(self) -> None:
        if self.out is sys.stdout:
            _guarded_write(self.name, self.out.flush)
        else:
            _guarded_write(self.name, self.out.close)

    def abandon(self) -> None:
        """Closes a file after a failure, reporting nothing more."""
        if self.out is not sys.stdout:
            try:
                self.out.close()
            except OSError:
                pass


class _ParquetSink:
    """Rows as a Parquet file written one row group per chunk; the payload
    column holds the bytes themselves (Parquet stores binary natively)."""

    def __init__(self, path: str, device: bool) -> None:
        try:
            import pyarrow.parquet as pq  # type: ignore[import-untyped]
        except ImportError:
            raise CommandError("--parquet needs the 'pyarrow' package, which is not installed") from None
        import pyarrow as pa

        self.name = path
        self._pa = pa
        fields = [("stream_id", pa.uint32()), ("seq", pa.uint32()), ("ts_ns", pa.int64()),
                  ("rx_ns", pa.int64()), ("payload", pa.large_binary())]
        if device:
            fields.insert(0, ("device", pa.string()))
        self.schema = pa.schema(fields)
        try:
            self.writer = pq.ParquetWriter(path, self.schema)
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {_reason(exc)}") from None

    def write(self, cols: Columns) -> None:
        if len(cols):
            _guarded_write(self.name, lambda: self.writer.write_table(cols.to_arrow()))

    def write_rows(self, rows: _Rows) -> None:
        if not len(rows):
            return
        arrays = [rows.stream_id, rows.seq, rows.ts_ns, rows.rx_ns, rows.payload]
        table = self._pa.Table.from_arrays(
            [self._pa.array(rows.device, self._pa.string())] +
            [self._pa.array(a, f.type) for a, f in zip(arrays, list(self.schema)[1:])],
            schema=self.schema,
        )
        _guarded_write(self.name, lambda: self.writer.write_table(table))

    def close(self) -> None:
        _guarded_write(self.name, self.writer.close)

    def abandon(self) -> None:
        try:
            self.writer.close()
        except OSError:
            pass


def _table_sink(args: argparse.Namespace, device: bool) -> Optional[_CsvSink | _ParquetSink | Any]:
    schema = getattr(args, "schema", None)
    if schema is not None and (args.csv or args.parquet):
        from kavro_schema.cli.typed_tables import TypedTables

        return TypedTables(schema, args.parquet or args.csv, "parquet" if args.parquet else "csv", device)
    columns = CAPTURE_COLUMNS if device else TABLE_COLUMNS
    if args.parquet:
        return _ParquetSink(args.parquet, device)
    if args.csv == "-":
        return _CsvSink(sys.stdout, STDOUT, columns)
    if args.csv:
        try:
            out = open(args.csv, "w", encoding="ascii", newline="")
        except OSError as exc:
            raise CommandError(f"cannot write {args.csv}: {exc.strerror}") from None
        return _CsvSink(out, args.csv, columns)
    return None


def _tally_columns(tally: StreamTally, cols: Columns) -> None:
    offsets = cols.payload_offsets.tolist()
    for i, (stream_id, seq) in enumerate(zip(cols.stream_id.tolist(), cols.seq.tolist())):
        tally.add_one(stream_id, seq, offsets[i + 1] - offsets[i])


def _head(src: IO[bytes]) -> bytes:
    """The first four bytes of `src` (fewer at its end), read and kept."""
    head = b""
    while len(head) < 4:
        part = src.read(4 - len(head))
        if not part:
            break
        head += part
    return head


def _chunks(src: IO[bytes], size: int, head: bytes = b"") -> Iterable[bytes]:
    if head:
        yield head
    read = getattr(src, "read1", src.read)
    while True:
        chunk = read(size)
        if not chunk:
            return
        yield chunk


def _device_label(packet: Any) -> str:
    # An interface of a foreign capture may have no name: its number, then.
    return packet.device or f"interface {packet.interface}"


class _Decoding:
    """One run of the command: the decoder, the output, and the account per
    device (one, unnamed, for a raw byte stream)."""

    def __init__(self, args: argparse.Namespace, table: Optional[_CsvSink | _ParquetSink | Any]) -> None:
        self.args = args
        self.table = table
        self.console = Console(status=False)
        self.decoder = StreamDecoder(max_record_bytes=args.max_record)
        self.tallies: dict[Optional[str], StreamTally] = {}
        schema = getattr(args, "schema", None)
        self.fields = FieldRenderer(schema) if schema is not None else None

    def render(self, frame: Any) -> str:
        """A frame's line or JSON object, by its fields where described."""
        fields = self.fields
        if self.args.json:
            plain = frame_json(frame)
            return plain if fields is None else fields.json_line(frame, plain)
        return format_frame(frame) if fields is None else fields.line(frame, format_frame(frame))

    def tally(self, device: Optional[str]) -> StreamTally:
        found = self.tallies.get(device)
        if found is None:
            found = self.tallies[device] = StreamTally()
        return found

    @property
    def payload_bytes(self) -> int:
        return sum(t.bytes for t in self.tallies.values())

    def raw(self, chunks: Iterable[bytes]) -> None:
        args = self.args
        render = self.render
        tally = self.tally(None)
        for chunk in chunks:
            if self.table is not None:
                # Rows for a file: decoded to columns, one chunk at a time,
                # so a capture larger than memory streams through.
                cols = self.decoder.feed_columns(chunk)
                _tally_columns(tally, cols)
                self.table.write(cols)
                continue
            frames = self.decoder.feed(chunk)
            for f in frames:
                tally.add(f)
            if frames and not args.summary:
                _out(self.console, "".join(render(f) + "\n" for f in frames))
            elif self.fields is not None:
                self.fields.check(frames)  # the summary counts what does not fit

    def _json_of_device(self, frame: Any, device: str) -> str:
        plain = frame_json(frame, device=device)
        return plain if self.fields is None else self.fields.json_line(frame, plain)

    def capture(self, capture: CaptureReader) -> None:
        """Each packet is put back on the stream as it went over the link and
        decoded by itself, so that what comes out of it is known to be its:
        its device, and its receive time for the rows. Output goes out about
        every `--chunk-size` bytes of input."""
        args = self.args
        lines: list[str] = []
        rows = _Rows()
        pending = 0

        def emit() -> None:
            nonlocal rows, pending
            if self.table is not None:
                self.table.write_rows(rows)
                rows = _Rows()
            elif lines:
                _out(self.console, "".join(lines))
                lines.clear()
            pending = 0

        try:
            for packet in capture:
                data = packet.framed()
                pending += len(data)
                frames = self.decoder.feed(data)
                if frames:
                    device = _device_label(packet)
                    tally = self.tally(device)
                    for f in frames:
                        tally.add(f)
                    if self.table is not None:
                        # A foreign writer's clock may exceed what the column holds.
                        rows.add(device, min(packet.rx_ns, _INT64_MAX), frames)
                    elif args.summary:
                        if self.fields is not None:
                            self.fields.check(frames)
                    else:
                        if args.json:
                            lines.extend(self._json_of_device(f, device) + "\n" for f in frames)
                        else:
                            lines.extend(f"{device}  {self.render(f)}\n" for f in frames)
                if pending >= args.chunk_size:
                    emit()
        except CaptureError:
            emit()  # what was read before the damage is shown all the same
            raise
        emit()


def _check_stdout(args: argparse.Namespace) -> None:
    """Refuses at once to run for a standard output that was closed."""
    uses = args.summary or args.csv == "-" or (not args.csv and not args.parquet)
    if uses and sys.stdout is None:
        raise CommandError(f"cannot write {STDOUT}: it is closed")


def cmd_decode(args: argparse.Namespace) -> int:
    _check_stdout(args)
    if args.file == "-":
        if sys.stdin is None:
            raise CommandError("cannot read standard input: it is closed")
        src: IO[bytes] = sys.stdin.buffer
        close = False
    else:
        try:
            src = open(args.file, "rb")
        except OSError as exc:
            raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
        close = True
    try:
        return _decode(args, src)
    finally:
        if close:
            src.close()


def _decode(args: argparse.Namespace, src: IO[bytes]) -> int:
    try:
        head = _head(src)
    except OSError as exc:
        raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    capture: Optional[CaptureReader] = None
    if is_pcapng(head):
        try:
            capture = CaptureReader(src, head=head)
        except CaptureError as exc:  # python-pcapng is not installed
            raise CommandError(str(exc)) from None
    table = _table_sink(args, device=capture is not None)
    run = _Decoding(args, table)
    capture_error: Optional[CaptureError] = None
    finished = False
    # The damaged records are counted by the decoder; their lines are shown
    # only with --verbose.
    try:
        with NativeLines(run.console.note, verbose=args.verbose, all_verbose_only=True):
            try:
                if capture is not None:
                    run.capture(capture)
                else:
                    run.raw(_chunks(src, args.chunk_size, head))
            except CaptureError as exc:
                # Everything before the damage has been decoded and shown.
                capture_error = exc
            except BrokenPipeError:
                raise
            except OSError as exc:
                raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
            unfinished = run.decoder.stats().bytes_pending
            run.decoder.close()
        if table is not None:
            table.close()
        finished = True
    finally:
        if table is not None and not finished:
            table.abandon()

    stats = run.decoder.stats()
    reasons = damage_by_reason(stats)
    damaged = stats.damaged + stats.oversize_records
    account: dict[str, Any] = {
        "frames": stats.records_received,
        "payload_bytes": run.payload_bytes,
        "input_bytes": stats.bytes_fed,
        "damaged": damaged,
        "damaged_by_reason": reasons,
        "unfinished_bytes": unfinished,
    }
    if capture is not None:
        account["capture_packets"] = capture.packets
        account["skipped_packets"] = capture.skipped
    schema = getattr(args, "schema", None)
    if schema is not None:
        # Payloads that did not fit their description, per stream name.
        account["unfit"] = {schema.name(sid): n for sid, n in sorted(schema.unfit.items())}
    if args.summary and args.json:
        if capture is not None:
            account["devices"] = {
                device: {"frames": t.frames, "payload_bytes": t.bytes, "streams": t.as_json()}
                for device, t in run.tallies.items()
            }
        else:
            account["streams"] = run.tally(None).as_json()
        _out(run.console, json.dumps(account) + "\n")
        return _capture_end(capture_error)
    text = (
        f"{stats.records_received} frames ({run.payload_bytes} payload bytes) from {stats.bytes_fed} bytes;"
        f" damaged records: {damaged}"
    )
    if damaged:
        text += f" ({_counts(reasons)})"
    if unfinished:
        text += f"; {unfinished} bytes of an unfinished record at the end"
    if capture is not None and capture.skipped:
        text += f"; {capture.skipped} packets of another link type skipped"
    unfit = unfit_summary(schema)
    if args.summary:
        lines = [text]
        for device, tally in run.tallies.items():
            if device is not None:
                lines.append(f"{device}: {tally.frames} frames ({tally.bytes} payload bytes)")
            if tally.streams:
                lines += tally.table()
        if unfit is not None:
            lines.append(unfit)
        _out(run.console, "\n".join(lines) + "\n")
    else:
        run.console.note("kavro-schema: " + text)
        if unfit is not None:
            run.console.note(unfit)
    return _capture_end(capture_error)


def _capture_end(error: Optional[CaptureError]) -> int:
    if error is not None:
        raise CommandError(str(error))
    return EXIT_OK

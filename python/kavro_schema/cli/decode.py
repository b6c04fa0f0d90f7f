"""`kavro-schema decode`: decode a captured byte stream, or a pcapng capture
(told apart by the file's first bytes)."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterable
from typing import IO, Optional

from kavro_schema.capture import CaptureError, CaptureReader, is_pcapng

from kavro_schema import Columns, StreamDecoder
from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import Console, StreamTally, _counts, damage_by_reason, format_frame, frame_json


# The columns written by --csv and --parquet, one row per message.
TABLE_COLUMNS = ("stream_id", "seq", "ts_ns", "rx_ns", "payload")


class _CsvSink:
    """Rows as CSV text, the payload in hexadecimal."""

    def __init__(self, out: IO[str]) -> None:
        self.out = out
        out.write(",".join(TABLE_COLUMNS) + "\n")

    def write(self, cols: Columns) -> None:
        offsets = cols.payload_offsets.tolist()
        block = bytes(cols.payloads)
        rows = zip(cols.stream_id.tolist(), cols.seq.tolist(), cols.ts_ns.tolist(),
                   cols.rx_ns.tolist())
        self.out.write("".join(
            f"{s},{q},{t},{r},{block[offsets[i]:offsets[i + 1]].hex()}\n"
            for i, (s, q, t, r) in enumerate(rows)
        ))

    def close(self) -> None:
        self.out.flush()


class _ParquetSink:
    """Rows as a Parquet file written one row group per chunk; the payload
    column holds the bytes themselves (Parquet stores binary natively)."""

    def __init__(self, path: str) -> None:
        try:
            import pyarrow.parquet as pq  # type: ignore[import-untyped]
        except ImportError:
            raise CommandError("--parquet needs the 'pyarrow' package, which is not installed") from None
        import pyarrow as pa

        schema = pa.schema([("stream_id", pa.uint32()), ("seq", pa.uint32()), ("ts_ns", pa.int64()),
                            ("rx_ns", pa.int64()), ("payload", pa.large_binary())])
        try:
            self.writer = pq.ParquetWriter(path, schema)
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {exc}") from None

    def write(self, cols: Columns) -> None:
        if len(cols):
            self.writer.write_table(cols.to_arrow())

    def close(self) -> None:
        self.writer.close()


def _table_sink(args: argparse.Namespace) -> tuple[_CsvSink | _ParquetSink | None, IO[str] | None]:
    if args.parquet:
        return _ParquetSink(args.parquet), None
    if args.csv == "-":
        return _CsvSink(sys.stdout), None
    if args.csv:
        try:
            out = open(args.csv, "w", encoding="ascii", newline="")
        except OSError as exc:
            raise CommandError(f"cannot write {args.csv}: {exc.strerror}") from None
        return _CsvSink(out), out
    return None, None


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


def _capture_chunks(capture: CaptureReader, size: int) -> Iterable[bytes]:
    """The byte stream that a capture recorded, put back together from its
    packets in pieces of about `size` bytes."""
    pending: list[bytes] = []
    length = 0
    try:
        for packet in capture:
            data = packet.framed()
            pending.append(data)
            length += len(data)
            if length >= size:
                yield b"".join(pending)
                pending.clear()
                length = 0
    except CaptureError:
        # What was read before the damage is decoded all the same.
        if pending:
            yield b"".join(pending)
        raise
    if pending:
        yield b"".join(pending)


def _chunks(src: IO[bytes], size: int, head: bytes = b"") -> Iterable[bytes]:
    if head:
        yield head
    read = getattr(src, "read1", src.read)
    while True:
        chunk = read(size)
        if not chunk:
            return
        yield chunk


def cmd_decode(args: argparse.Namespace) -> int:
    if args.file == "-":
        src: IO[bytes] = sys.stdin.buffer
        close = False
    else:
        try:
            src = open(args.file, "rb")
        except OSError as exc:
            raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
        close = True
    console = Console(status=False)
    tally = StreamTally()
    decoder = StreamDecoder(max_record_bytes=args.max_record)
    render = frame_json if args.json else format_frame
    table, table_file = _table_sink(args)
    capture: Optional[CaptureReader] = None
    capture_error: Optional[CaptureError] = None
    # The damaged records are counted by the decoder; their lines are shown
    # only with --verbose.
    try:
        head = _head(src)
        if is_pcapng(head):
            capture = CaptureReader(src, head=head)
            chunks = _capture_chunks(capture, args.chunk_size)
        else:
            chunks = _chunks(src, args.chunk_size, head)
        with NativeLines(console.note, verbose=args.verbose, all_verbose_only=True):
            try:
                for chunk in chunks:
                    if table is not None:
                        # Rows for a file: decoded to columns, one chunk at a
                        # time, so a capture larger than memory streams through.
                        cols = decoder.feed_columns(chunk)
                        _tally_columns(tally, cols)
                        table.write(cols)
                        continue
                    frames = decoder.feed(chunk)
                    for f in frames:
                        tally.add(f)
                    if frames and not args.summary:
                        console.out("".join(render(f) + "\n" for f in frames))
            except CaptureError as exc:
                # Everything before the damage has been decoded and shown.
                capture_error = exc
            unfinished = decoder.stats().bytes_pending
            decoder.close()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    finally:
        if close:
            src.close()
        if table is not None:
            table.close()
        if table_file is not None:
            table_file.close()

    stats = decoder.stats()
    reasons = damage_by_reason(stats)
    damaged = stats.damaged + stats.oversize_records
    account = {
        "frames": stats.records_received,
        "payload_bytes": tally.bytes,
        "input_bytes": stats.bytes_fed,
        "damaged": damaged,
        "damaged_by_reason": reasons,
        "unfinished_bytes": unfinished,
    }
    if capture is not None:
        account["capture_packets"] = capture.packets
        account["skipped_packets"] = capture.skipped
    if args.summary and args.json:
        account["streams"] = tally.as_json()
        console.out(json.dumps(account) + "\n")
        return _capture_end(capture_error)
    text = (
        f"{stats.records_received} frames ({tally.bytes} payload bytes) from {stats.bytes_fed} bytes;"
        f" damaged records: {damaged}"
    )
    if damaged:
        text += f" ({_counts(reasons)})"
    if unfinished:
        text += f"; {unfinished} bytes of an unfinished record at the end"
    if capture is not None and capture.skipped:
        text += f"; {capture.skipped} packets of another link type skipped"
    if args.summary:
        console.out("\n".join([text] + (tally.table() if tally.streams else [])) + "\n")
    else:
        console.note("kavro-schema: " + text)
    return _capture_end(capture_error)


def _capture_end(error: Optional[CaptureError]) -> int:
    if error is not None:
        raise CommandError(str(error))
    return EXIT_OK

"""`kavro-schema decode`: decode a captured byte stream, or a pcapng capture
(told apart by the file's first bytes).

A capture names the device of each packet (its interface), so everything
decoded from one names it too: each frame line starts with the device, JSON
objects carry a "device" key, rows a "device" column, and the summary counts
per device and stream. A raw byte stream has no device, and its output has
none. Likewise the receive time (`--rx-time`): a capture's packets carry it,
a raw byte stream does not, and shows "-" (null in JSON) in its place.

A device bridged to an MQTT broker (`mqtt://HOST[:PORT]/PREFIX/DEVICE`)
is decoded live, as a capture of that one device: each broker message is
decoded by itself, its arrival time its receive time, and shown as it comes;
`--count` and `--duration` end it (else Ctrl-C does).

`--stream` picks the frames shown and the rows written; the summary still
counts every stream. Ctrl-C (or SIGTERM) ends the input, not the command:
what was decoded until then is shown and summed up, as `listen` does."""

from __future__ import annotations

import argparse
import array
import collections
import dataclasses
import io
import json
import os
import queue
import signal
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from typing import IO, TYPE_CHECKING, Any, Optional, TypeVar

from kavro_schema.capture import CaptureColumns, CaptureError, CaptureReader, is_capture
from kavro_schema.viewers.mcap import MAGIC as MCAP_MAGIC
from kavro_schema.viewers.mcap import is_mcap

from kavro_schema import ClockEstimator, Columns, StreamDecoder
from kavro_schema._creader import _csv_rows, _ts_range
from kavro_schema.cli.bridge import broker_source, is_broker_source
from kavro_schema.cli.exits import EXIT_OK, CommandError, discard_stdout
from kavro_schema.cli.fields import FieldRenderer, unfit_summary
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import (
    Console,
    _counts,
    damage_by_reason,
    format_frame,
    format_ts,
    frame_json,
    host_text,
    stream_json,
    stream_table,
)
from kavro_schema.stats import DecoderStats

if TYPE_CHECKING:
    import asyncio  # imported by the one source that runs an event loop, a broker's


# The columns written by --csv and --parquet, one row per message; a
# capture's rows start with the device.
TABLE_COLUMNS = ("stream_id", "seq", "ts_ns", "rx_ns", "payload")
CAPTURE_COLUMNS = ("device", *TABLE_COLUMNS)

STDOUT = "standard output"
# Devices of a capture whose figures are kept apart; those of any further
# device are kept together under this name (their rows still name each one).
MAX_DEVICES = 1024
FURTHER_DEVICES = f"further devices, beyond the first {MAX_DEVICES}"
_INT64_MAX = 2**63 - 1
# In the receive-time column of a frame line, for input that has none.
NO_RX_TIME = "-"

_T = TypeVar("_T")
_END = object()


def _reason(exc: BaseException) -> str:
    """What went wrong, in the system's own words where it gave a number."""
    errno = getattr(exc, "errno", None)
    if errno:
        return os.strerror(errno)
    text = str(exc).splitlines()
    return text[0] if text and text[0] else type(exc).__name__


def _write_failed(name: str, exc: OSError) -> CommandError:
    if name == STDOUT:
        discard_stdout()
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
        self.host_ns: list[Optional[int]] = []
        self.payload: list[bytes] = []

    def add(self, device: str, rx_ns: int, frames: Iterable[Any],
            host_ns: Optional[list[Optional[int]]] = None) -> None:
        for f in frames:
            self.device.append(device)
            self.stream_id.append(f.stream_id)
            self.seq.append(f.seq)
            self.ts_ns.append(f.ts_ns)
            self.rx_ns.append(rx_ns)
            self.payload.append(bytes(f.payload))
        if host_ns is not None:
            self.host_ns.extend(host_ns)

    def __len__(self) -> int:
        return len(self.seq)


class _CsvSink:
    """Rows as CSV text, the payload in hexadecimal; with `streams`, only
    the rows of those streams."""

    def __init__(self, out: IO[str], name: str, columns: tuple[str, ...],
                 streams: Optional[frozenset[int]] = None) -> None:
        self.out = out
        self.name = name
        self.streams = streams
        self.host = "host_ns" in columns  # empty where there is no estimate
        self.to_stdout = out is sys.stdout
        self._write(",".join(columns) + "\n")

    def _write(self, text: str) -> None:
        _guarded_write(self.name, lambda: self.out.write(text))

    def write(self, cols: Columns) -> None:
        # Formatted natively, without the interpreter lock: rows made one by
        # one in Python took ten times as long as decoding them.
        self._write(_csv_rows(cols, self.host, self.streams))

    def write_capture(self, cols: Columns, devices: list[str]) -> None:
        """A capture's batch, each row led by its device (`devices`, by the
        numbers of its device column), formatted natively."""
        self._write(_csv_rows(cols, self.host, self.streams, [_csv_field(d) for d in devices]))

    def write_rows(self, rows: _Rows) -> None:
        fields = {d: _csv_field(d) for d in set(rows.device)}
        hosts: Iterable[str] = ((f",{h}" if h is not None else ",") for h in rows.host_ns) if self.host \
            else ("" for _ in rows.seq)
        self._write("".join(
            f"{fields[d]},{s},{q},{t},{r}{h},{p.hex()}\n"
            for d, s, q, t, r, h, p in zip(rows.device, rows.stream_id, rows.seq, rows.ts_ns,
                                           rows.rx_ns, hosts, rows.payload)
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


# How the Parquet file is laid out. Rows are gathered into row groups of
# this many (fewer where the payload column reaches PARQUET_GROUP_BYTES
# first, which bounds the memory a group holds whatever the payloads'
# size). A row group per batch of the decoder (a few thousand rows) would
# cost the writer a third of its time in pages, statistics and footer
# entries, and every reader a footer of a thousand groups per GB.
PARQUET_GROUP_ROWS = 1 << 16
PARQUET_GROUP_BYTES = 32 << 20
# Dictionary-encoded: the device and the stream, of few distinct values,
# and the payload, whose values repeat on some streams (status messages, an
# idle sensor: the column then shrinks manyfold) and not on others (most
# sensors' readings). A row group's dictionary is given up for plain pages
# once it holds PARQUET_DICTIONARY_LIMIT bytes, a quarter of pyarrow's
# default: hashing payloads that do not repeat up to the default was most
# of the writer's time on them. seq and the times are all but unique per
# row, and never dictionary-encoded. Values read back are the same
# whichever encoding holds them.
PARQUET_DICTIONARY = ("device", "stream_id", "payload")
PARQUET_DICTIONARY_LIMIT = 256 << 10
# Stored as the differences between neighbours: seq and the times grow by
# small steps, so their pages shrink to a fraction of the plain 4 or 8
# bytes a value, and the writer takes a third of the time it takes to
# compress the plain values. Every current Parquet reader (pyarrow and
# pandas, polars, DuckDB, Spark) reads this encoding.
PARQUET_DELTA = ("seq", "ts_ns", "rx_ns", "host_ns")
# Minimum and maximum kept for every column but the payload: readers skip
# row groups by device, stream, seq and time with them; those of opaque
# payload bytes filter nothing, and their comparisons cost the writer.
PARQUET_NO_STATISTICS = ("payload",)


def _string_array(pa: Any, texts: list[str]) -> Any:
    """`texts` as an Arrow string array, made from its buffers: pyarrow's
    own conversion of a Python list imports pandas (a quarter of a second,
    and tens of MB) to ask whether the list is one of its."""
    data = [t.encode() for t in texts]
    offsets = array.array("i", [0])
    for one in data:
        offsets.append(offsets[-1] + len(one))
    return pa.Array.from_buffers(pa.string(), len(texts), [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(data))])


class _ParquetSink:
    """Rows as a Parquet file, gathered into row groups of about
    PARQUET_GROUP_ROWS rows; the payload column holds the bytes themselves
    (Parquet stores binary natively)."""

    to_stdout = False

    def __init__(self, path: str, device: bool, streams: Optional[frozenset[int]] = None,
                 host: bool = False) -> None:
        try:
            import pyarrow.parquet as pq  # type: ignore[import-untyped]
        except ImportError:
            raise CommandError("--parquet needs the 'pyarrow' package, which is not installed") from None
        import pyarrow as pa

        self.name = path
        self._pa = pa
        self._streams = None
        if streams is not None:
            picked = array.array("I", sorted(streams))
            self._streams = pa.Array.from_buffers(pa.uint32(), len(picked), [None, pa.py_buffer(picked)])
        fields = [("stream_id", pa.uint32()), ("seq", pa.uint32()), ("ts_ns", pa.int64()),
                  ("rx_ns", pa.int64()), ("payload", pa.large_binary())]
        self.host = host
        if host:  # null where there is no estimate
            fields.insert(4, ("host_ns", pa.int64()))
        if device:
            fields.insert(0, ("device", pa.string()))
        self.schema = pa.schema(fields)
        # The devices' names as an array, made again only when a device is added.
        self._devices: list[str] = []
        self._device_names = _string_array(pa, [])
        # Tables not yet written, and their rows and payload bytes.
        self._pending: list[Any] = []
        self._pending_rows = 0
        self._pending_bytes = 0
        names = self.schema.names
        try:
            self.writer = pq.ParquetWriter(
                path, self.schema,
                use_dictionary=[n for n in names if n in PARQUET_DICTIONARY],
                dictionary_pagesize_limit=PARQUET_DICTIONARY_LIMIT,
                write_statistics=[n for n in names if n not in PARQUET_NO_STATISTICS],
                column_encoding={n: "DELTA_BINARY_PACKED" for n in names if n in PARQUET_DELTA},
            )
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {_reason(exc)}") from None

    def add(self, table: Any) -> None:
        """Gathers `table`'s rows (of this file's schema); a row group is
        written once there are enough."""
        self._pending.append(table)
        self._pending_rows += table.num_rows
        self._pending_bytes += table.column("payload").nbytes
        if self._pending_rows >= PARQUET_GROUP_ROWS or self._pending_bytes >= PARQUET_GROUP_BYTES:
            self._flush()

    def _flush(self) -> None:
        if not self._pending:
            return
        # Handed on before they are written: rows that failed to be written
        # are not written again by close().
        pending = self._pending
        self._pending, self._pending_rows, self._pending_bytes = [], 0, 0
        group = self._pa.concat_tables(pending)
        _guarded_write(self.name, lambda: self.writer.write_table(group, row_group_size=group.num_rows))

    def write(self, cols: Columns) -> None:
        if not len(cols):
            return
        table = cols.to_arrow()
        # A raw byte stream has no receive times: null, never 0 (1970).
        at = table.column_names.index("rx_ns")
        table = table.set_column(at, "rx_ns", self._pa.nulls(table.num_rows, self._pa.int64()))
        if self.host and "host_ns" not in table.column_names:
            # A raw byte stream has no receive times, so no host times either.
            table = table.add_column(table.column_names.index("rx_ns") + 1, "host_ns",
                                     self._pa.nulls(table.num_rows, self._pa.int64()))
        if self._streams is not None:
            import pyarrow.compute as pc  # type: ignore[import-untyped]

            table = table.filter(pc.is_in(table.column("stream_id"), value_set=self._streams))
        if table.num_rows:
            self.add(table)

    def write_capture(self, cols: Columns, devices: list[str]) -> None:
        table = self.capture_table(cols, devices)
        if table is not None:
            self.add(table)

    def capture_table(self, cols: Columns, devices: list[str]) -> Optional[Any]:
        """A capture's batch as a table of this file's rows (None: no row
        to write): its Arrow columns as they are, the device numbers made
        the devices' names."""
        if not len(cols):
            return None
        pa = self._pa
        table = cols.to_arrow()
        if self._streams is not None:
            import pyarrow.compute as pc

            table = table.filter(pc.is_in(table.column("stream_id"), value_set=self._streams))
        if not table.num_rows:
            return None
        if devices != self._devices:
            self._devices = list(devices)
            self._device_names = _string_array(pa, self._devices)
        names = self._device_names.take(table.column("device"))
        arrays = [names, *(table.column(f) for f in ("stream_id", "seq", "ts_ns", "rx_ns"))]
        if self.host:  # a capture read through columns has no host times
            arrays.append(pa.nulls(table.num_rows, pa.int64()))
        arrays.append(table.column("payload"))
        return pa.Table.from_arrays(arrays, schema=self.schema)

    def write_rows(self, rows: _Rows) -> None:
        if not len(rows):
            return
        arrays = [rows.stream_id, rows.seq, rows.ts_ns, rows.rx_ns, *([rows.host_ns] if self.host else []),
                  rows.payload]
        table = self._pa.Table.from_arrays(
            [self._pa.array(rows.device, self._pa.string())] +
            [self._pa.array(a, f.type) for a, f in zip(arrays, list(self.schema)[1:])],
            schema=self.schema,
        )
        self.add(table)

    def close(self) -> None:
        self._flush()
        _guarded_write(self.name, self.writer.close)

    def abandon(self) -> None:
        """Closes the file after a failure elsewhere, the rows gathered
        written first, reporting nothing more."""
        try:
            self._flush()
        except CommandError:
            pass
        try:
            self.writer.close()
        except OSError:
            pass


class _McapSink:
    """`--mcap OUT`: an MCAP recording for robotics viewers
    (`kavro_schema.viewers.mcap`). A capture's messages keep their device
    and receive time (the log time); a raw byte stream has neither, so its
    messages are the input's own (named after the input file) and logged at
    their device time. `-` writes the recording to standard output."""

    def __init__(self, args: argparse.Namespace, streams: Optional[frozenset[int]]) -> None:
        from kavro_schema.viewers.mcap import McapError, McapRecording

        self.to_stdout = args.mcap == "-"
        self.name = STDOUT if self.to_stdout else args.mcap
        self.streams = streams
        self.device = "stdin" if args.file == "-" else os.path.basename(args.file) or args.file
        target: Any = sys.stdout.buffer if self.to_stdout else args.mcap
        try:
            self.recording = McapRecording(target, getattr(args, "schema", None), compression=args.compression)
        except OSError as exc:
            raise CommandError(f"cannot write {args.mcap}: {_reason(exc)}") from None
        except McapError as exc:
            raise CommandError(str(exc)) from None

    def write(self, cols: Columns) -> None:
        import numpy as np

        _guarded_write(self.name, lambda: self.recording.write_columns(
            self.device, cols, rx_ns=np.asarray(cols.ts_ns), streams=self.streams))

    def write_rows(self, rows: _Rows) -> None:
        if not len(rows):
            return
        groups: dict[tuple[str, int], list[int]] = {}
        for i, key in enumerate(zip(rows.device, rows.stream_id)):
            groups.setdefault(key, []).append(i)
        host = rows.host_ns if len(rows.host_ns) == len(rows) else None
        for (device, sid), picked in groups.items():
            _guarded_write(self.name, lambda: self.recording.write_messages(
                device, sid, [rows.seq[i] for i in picked], [rows.ts_ns[i] for i in picked],
                [rows.rx_ns[i] for i in picked], [rows.payload[i] for i in picked],
                None if host is None else [host[i] for i in picked]))

    def close(self) -> None:
        _guarded_write(self.name, self.recording.close)
        if self.to_stdout:
            _guarded_write(self.name, sys.stdout.buffer.flush)

    def abandon(self) -> None:
        self.recording.abandon()


def _table_sink(args: argparse.Namespace, device: bool) -> Optional[_CsvSink | _ParquetSink | Any]:
    if getattr(args, "mcap", None):
        return _McapSink(args, _picked_streams(args))
    schema = getattr(args, "schema", None)
    columns = CAPTURE_COLUMNS if device else TABLE_COLUMNS
    if args.host_time:
        columns = (*columns[:-1], "host_ns", columns[-1])
    streams = _picked_streams(args)
    if schema is not None and (args.csv or args.parquet):
        from kavro_schema.cli.typed_tables import TypedTables

        return TypedTables(schema, args.parquet or args.csv, "parquet" if args.parquet else "csv", device, streams,
                           host=args.host_time)
    if args.parquet:
        return _ParquetSink(args.parquet, device, streams, host=args.host_time)
    if args.csv == "-":
        return _CsvSink(sys.stdout, STDOUT, columns, streams)
    if args.csv:
        try:
            out = open(args.csv, "w", encoding="ascii", newline="")
        except OSError as exc:
            raise CommandError(f"cannot write {args.csv}: {exc.strerror}") from None
        return _CsvSink(out, args.csv, columns, streams)
    return None


def _picked_streams(args: argparse.Namespace) -> Optional[frozenset[int]]:
    """The streams `--stream` picked; None: every stream."""
    return frozenset(args.streams) if args.streams else None


class _Span:
    """The first and last of a run of times (nanoseconds), in any order."""

    def __init__(self) -> None:
        self.low: Optional[int] = None
        self.high: Optional[int] = None

    def add(self, low: int, high: int) -> None:
        self.low = low if self.low is None else min(self.low, low)
        self.high = high if self.high is None else max(self.high, high)

    def add_columns(self, cols: Columns) -> None:
        """The device times of a batch, read natively: min and max of its
        ts_ns view made an int of every message, a third of the time a
        summary of a large file takes beyond its decoding."""
        span = _ts_range(cols)
        if span is not None:
            self.add(*span)

    def text(self) -> str:
        if self.low is None or self.high is None:
            return "-"
        return f"{format_ts(self.high - self.low)} s"


def _total(stats: list[DecoderStats]) -> DecoderStats:
    """The figures of several decoders (one per device) added together."""
    names = [f.name for f in dataclasses.fields(DecoderStats)]
    return DecoderStats(**{name: sum(getattr(one, name) for one in stats) for name in names})


def _shown_in(cols: Columns, streams: Optional[frozenset[int]]) -> int:
    if streams is None:
        return len(cols)
    return sum(1 for sid in cols.stream_id.tolist() if sid in streams)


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


class _CtrlC:
    """Ctrl-C while decoding (the SIGINT handler while the command runs).

    It is taken at once while the command waits, for input or for its
    output to be taken, and raised there as KeyboardInterrupt; otherwise the
    chunk in hand is decoded, counted and shown first and no more input is
    read. So the summary accounts for exactly the frames decoded, shown or
    not: never for half a chunk. (A Ctrl-C that comes just as a read returns
    drops what that read took: it is neither decoded nor counted.)"""

    def __init__(self) -> None:
        self.requested = False
        self._waiting = False

    def __call__(self, signum: int, frame: object) -> None:
        self.requested = True
        if self._waiting:
            raise KeyboardInterrupt

    def wait(self, call: Callable[[], _T]) -> _T:
        """Runs `call`, which may wait; Ctrl-C meanwhile interrupts it."""
        self._waiting = True
        try:
            return call()
        finally:
            self._waiting = False

    def read(self, call: Callable[[], _T]) -> _T:
        """As `wait`, for input: none is read once Ctrl-C was pressed."""
        if self.requested:
            raise KeyboardInterrupt
        return self.wait(call)

    def each(self, items: Iterable[_T]) -> Iterator[_T]:
        """`items`, each taken as input is (`read`)."""
        it = iter(items)
        while True:
            item = self.read(lambda: next(it, _END))
            if item is _END:
                return
            yield item  # type: ignore[misc]

    def installed(self) -> "_Handler":
        return _Handler(self)


class _Handler:
    """While entered, SIGINT and SIGTERM go to a _CtrlC (a SIGTERM ends the
    input as Ctrl-C does, so a stopped run still prints its summary): where
    they can be, in the main thread, unless the command was started with the
    signal ignored (a background job ignores SIGINT), which it then stays."""

    def __init__(self, ctrl_c: _CtrlC) -> None:
        self._ctrl_c = ctrl_c
        self._previous: dict[int, Any] = {}

    def __enter__(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        for signum in (signal.SIGINT, signal.SIGTERM):
            previous = signal.getsignal(signum)
            if previous is signal.SIG_IGN:
                continue
            self._previous[signum] = previous
            signal.signal(signum, self._ctrl_c)

    def __exit__(self, *exc: object) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)
        self._previous.clear()


def _device_label(packet: Any) -> str:
    # An interface of a foreign capture may have no name: its number, then.
    return packet.device or f"interface {packet.interface}"


class _Decoding:
    """One run of the command: the decoder, the output, and the account per
    device (one, unnamed, for a raw byte stream)."""

    def __init__(
        self, args: argparse.Namespace, table: Optional[_CsvSink | _ParquetSink | Any], ctrl_c: _CtrlC
    ) -> None:
        self.args = args
        self.table = table
        self.ctrl_c = ctrl_c
        self.console = Console(status=False)
        # A decoder per device (one, unnamed, for a raw byte stream): each
        # keeps the library's figures per stream for its device, bounded as
        # a Reader's are.
        self.decoders: dict[Optional[str], Any] = {}
        # Device time from the first message to the last; for a capture,
        # receive time too.
        self.ts_span = _Span()
        self.rx_span = _Span()
        self.streams = _picked_streams(args)
        schema = getattr(args, "schema", None)
        self.fields = FieldRenderer(schema) if schema is not None else None
        # With --host-time, a clock estimate per device of a capture, fed
        # packet by packet as the Reader that recorded it had it live.
        self.clockless = frozenset(schema.clockless_streams()) if schema is not None else frozenset()
        self.clocks: dict[str, ClockEstimator] = {}

    def out(self, text: str) -> None:
        """Writes to standard output; Ctrl-C interrupts a wait for a reader
        that does not take it."""
        self.ctrl_c.wait(lambda: _out(self.console, text))

    def to_table(self, write: Callable[[], None]) -> None:
        if self.table is not None and self.table.to_stdout:
            self.ctrl_c.wait(write)
        else:
            write()  # a file: never left half written

    def picked(self, frames: list[Any]) -> list[Any]:
        streams = self.streams
        return frames if streams is None else [f for f in frames if f.stream_id in streams]

    def count_unfit(self, frames: list[Any], shown: bool) -> None:
        """With a description, decodes the frames whose lines were not made
        (all of them in a summary, else those of streams not picked), so
        that the summary counts every payload that does not fit."""
        if self.fields is None:
            return
        if shown:
            streams = self.streams
            if streams is None:
                return
            frames = [f for f in frames if f.stream_id not in streams]
        self.fields.check(frames)

    def host_times(self, device: str, rx_ns: int, frames: list[Any], shown: list[Any]) -> list[Optional[int]]:
        """With --host-time, each frame of `shown` on the host clock by the
        device's estimate once `frames` (one packet's, received at `rx_ns`)
        are added to it; None where there is no estimate or no clock."""
        clock = self.clocks.get(device)
        if clock is None:
            if len(self.clocks) >= MAX_DEVICES:
                return [None] * len(shown)  # no estimate kept for further devices
            clock = self.clocks[device] = ClockEstimator(self.clockless)
        for f in frames:
            clock.add(f.stream_id, f.ts_ns, rx_ns)
        line = clock.snapshot()
        if not line.valid:
            return [None] * len(shown)
        clockless = self.clockless
        return [line.host_time(f.ts_ns) if f.ts_ns and f.stream_id not in clockless else None for f in shown]

    def lines(self, frames: list[Any], device: Optional[str], rx_ns: Optional[int],
              host_ns: Optional[list[Optional[int]]] = None) -> str:
        """Frame lines, as `listen` prints them: with `--rx-time` the receive
        time leads (`rx_ns`, None where the input has none), then the device
        where there is one, then with `--host-time` the device time on the
        host clock (`host_ns`, None where there is none); described streams
        by their fields."""
        args = self.args
        fields = self.fields
        if args.host_time and host_ns is None:
            host_ns = [None] * len(frames)
        if args.json:
            out = []
            for i, f in enumerate(frames):
                extra = {} if host_ns is None else {"host_ns": host_ns[i]}
                plain = frame_json(f, device=device, rx_time=args.rx_time, rx_ns=rx_ns, **extra)
                out.append((plain if fields is None else fields.json_line(f, plain)) + "\n")
            return "".join(out)
        head = "" if device is None else f"{device}  "
        if args.rx_time:
            head = (NO_RX_TIME if rx_ns is None else format_ts(rx_ns)) + "  " + head
        heads = [head] * len(frames) if host_ns is None else [f"{head}{host_text(h)}  " for h in host_ns]
        if fields is None:
            return "".join(f"{h}{format_frame(f)}\n" for h, f in zip(heads, frames))
        return "".join(f"{h}{fields.line(f, format_frame(f))}\n" for h, f in zip(heads, frames))

    def decoder(self, device: Optional[str]) -> StreamDecoder:
        found = self.decoders.get(device)
        if found is None:
            if len(self.decoders) >= MAX_DEVICES:
                # A capture of more interfaces than any bench has: the
                # figures of the further ones are kept together.
                device = FURTHER_DEVICES
                found = self.decoders.get(device)
            if found is None:
                found = self.decoders[device] = StreamDecoder(max_record_bytes=self.args.max_record)
        return found

    def stats(self) -> DecoderStats:
        return _total([d.stats() for d in self.decoders.values()])

    def payload_bytes(self, device: Optional[str] = None) -> int:
        """The payload bytes of every message decoded (of one device's)."""
        decoders = self.decoders.values() if device is None else [self.decoders[device]]
        return sum(sum(s.payload_bytes for s in d.stream_stats().values()) + d.stats().untracked_bytes
                   for d in decoders)

    def raw(self, chunks: Iterable[bytes]) -> None:
        args = self.args
        decoder = self.decoder(None)
        table = self.table
        # Rows for a file, and a summary that shows no payload, take the
        # decoder's columns: no object per message, and the library keeps
        # the per-stream figures. A capture larger than memory streams
        # through one chunk at a time.
        by_columns = table is not None or (args.summary and self.fields is None)
        remaining = args.count or 0
        for chunk in self.ctrl_c.each(chunks):
            if by_columns:
                for cols in self._feed_counted(decoder, chunk, remaining, True) if args.count \
                        else [decoder.feed_columns(chunk)]:
                    self.ts_span.add_columns(cols)
                    if args.count:
                        remaining -= _shown_in(cols, self.streams)
                    if table is not None:
                        self.to_table(lambda: table.write(cols))
            else:
                frames = self._feed_counted(decoder, chunk, remaining, False) if args.count \
                    else decoder.feed(chunk)
                if frames:
                    stamps = [f.ts_ns for f in frames]
                    self.ts_span.add(min(stamps), max(stamps))
                shown = self.picked(frames)
                if shown and not args.summary:
                    self.out(self.lines(shown, None, None))
                self.count_unfit(frames, shown=not args.summary)
                remaining -= len(shown)
            if args.count and remaining <= 0:
                break

    def capture_columns(self, capture: CaptureColumns, ahead: bool) -> None:
        """A capture decoded natively a batch at a time, each packet by
        itself as `capture` does, into columns that go to the table as they
        are: no object per packet or message. With `ahead` (a regular file,
        whose reads never wait) and a table, the next batches (up to
        READ_AHEAD_BYTES) are read while this one is written. Ctrl-C ends
        the input after the batches in hand, which are written and counted
        first."""
        table = self.table

        def take(cols: Columns, devices: list[str]) -> None:
            self.ts_span.add_columns(cols)
            if table is not None:
                self.to_table(lambda: table.write_capture(cols, devices))

        # Each batch with the devices named so far, taken where it is read:
        # asked later, they would wait for the next batch's reading.
        batches = ((cols, capture.devices) for cols in capture)
        reader = _ReadAhead(batches, READ_AHEAD_BYTES, lambda batch: batch[0].nbytes + READ_AHEAD_BATCH_BYTES) \
            if ahead and table is not None else None
        try:
            for cols, devices in reader if reader is not None else batches:
                take(cols, devices)
                if self.ctrl_c.requested:
                    raise KeyboardInterrupt
        finally:
            if reader is not None:
                for cols, devices in reader.stop():
                    take(cols, devices)
            span = capture.rx_range()
            if span is not None:
                self.rx_span.add(*span)
            for device, (stats, streams) in capture.stats().items():
                self.decoders[FURTHER_DEVICES if device is None else device] = _Account(stats, streams)

    def capture(self, capture: CaptureReader) -> None:
        """Each packet is put back on the stream as it went over the link and
        decoded by itself, so that what comes out of it is known to be its:
        its device, and its receive time for the rows. Output goes out about
        every `--chunk-size` bytes of input."""
        self._packets(capture, self.args.chunk_size, whole=False, count=self.args.count)

    def recording(self, found: "McapInput") -> None:
        """An MCAP recording's messages, as a capture's packets are taken;
        a recording cut short is read to its last complete chunk, and ends
        the command as a truncated capture does (CaptureError)."""
        self._packets(found.messages, self.args.chunk_size, whole=False, count=self.args.count)
        if found.reading.cut is not None:
            # As a truncated capture: everything before is shown, then this.
            raise CaptureError(f"{self.args.file}: {found.reading.cut}; read up to its last complete chunk")

    def live(self, messages: Iterable["_BrokerMessage"]) -> None:
        """A bridged device's broker messages as they come, as a capture's
        packets are taken, each shown at once. A message holds whole records:
        an unfinished one at its end is dropped there, not joined to the next
        message's first. With `--count` the input ends at the last frame to
        be shown; what came after it is neither shown nor counted."""
        self._packets(messages, 0, whole=True, count=self.args.count)

    def _packets(self, packets: Iterable[Any], every: int, whole: bool, count: Optional[int]) -> None:
        args = self.args
        lines: list[str] = []
        rows = _Rows()
        pending = 0
        table = self.table
        remaining = count or 0

        def emit() -> None:
            # Handed on before they are written: a write that Ctrl-C
            # interrupts (or ends just as it comes) is not made again.
            nonlocal rows, pending
            pending = 0
            if table is not None:
                done, rows = rows, _Rows()
                self.to_table(lambda: table.write_rows(done))
            elif lines:
                text = "".join(lines)
                lines.clear()
                self.out(text)

        try:
            for packet in self.ctrl_c.each(packets):
                data = packet.framed()
                pending += len(data)
                device = _device_label(packet)
                decoder = self.decoder(device)
                frames = self._feed_counted(decoder, data, remaining, False) if count else decoder.feed(data)
                if whole:
                    decoder.flush()
                # A foreign writer's clock may exceed what the column holds.
                rx_ns = min(packet.rx_ns, _INT64_MAX)
                self.rx_span.add(rx_ns, rx_ns)
                if frames:
                    stamps = [f.ts_ns for f in frames]
                    self.ts_span.add(min(stamps), max(stamps))
                    shown = self.picked(frames)
                    # An MCAP recording's publish times are the device time on
                    # the host clock, by the estimate made as the Reader had it.
                    host = self.host_times(device, rx_ns, frames, shown) \
                        if args.host_time or getattr(args, "mcap", None) else None
                    if shown and table is not None:
                        rows.add(device, rx_ns, shown, host)
                    elif shown and not args.summary:
                        lines.append(self.lines(shown, device, packet.rx_ns, host))
                    if table is None:
                        self.count_unfit(frames, shown=not args.summary)
                    remaining -= len(shown)
                if pending >= every:
                    emit()
                if count and remaining <= 0:
                    break
        except (CaptureError, KeyboardInterrupt):
            # What was decoded before the damage (or Ctrl-C) is shown all the same.
            emit()
            raise
        emit()

    def _feed_counted(self, decoder: StreamDecoder, data: bytes, remaining: int, columns: bool) -> list[Any]:
        """The frames of `data` up to the `remaining`-th one to be shown: the
        whole of it when it cannot hold more (a frame is one zero-delimited
        record), else record by record until that one; what follows is
        neither decoded nor counted. As a list of frames, or with `columns`
        a list of Columns batches."""
        if data.count(0) <= remaining:
            return [decoder.feed_columns(data)] if columns else decoder.feed(data)
        streams = self.streams
        out: list[Any] = []
        start = 0
        while start < len(data) and remaining > 0:
            end = data.find(0, start)
            end = len(data) if end < 0 else end + 1
            if columns:
                cols = decoder.feed_columns(data[start:end])
                out.append(cols)
                remaining -= _shown_in(cols, streams)
            else:
                part = decoder.feed(data[start:end])
                out += part
                remaining -= len(part) if streams is None else sum(f.stream_id in streams for f in part)
            start = end
        return out


# How far decode reads a capture ahead of its output, in bytes of the
# batches read and not yet taken: a Parquet file's row groups are written
# tens of MB at a time, and reading goes on meanwhile rather than stop one
# batch ahead (reading and writing each take about half of the run, on two
# cores). Each batch counts as its columns' bytes and READ_AHEAD_BATCH_BYTES
# more for its objects, so that many small batches are bounded too.
READ_AHEAD_BYTES = 16 << 20
READ_AHEAD_BATCH_BYTES = 4096


class _ReadAhead:
    """The items of an iterable taken ahead by a thread of its own: the next
    batches of a capture are read and decoded natively (without the
    interpreter lock) while the caller writes this one. Items wait until
    their sizes (`size` of each) reach `budget`, beyond which one more is
    read (so at least one waits, however large); the reader's failure is
    raised where its item would have come."""

    def __init__(self, items: Iterable[Any], budget: int = 0, size: Callable[[Any], int] = lambda item: 0) -> None:
        self._items = iter(items)
        self._budget = budget
        self._size = size
        self._held = 0  # the sizes of the items in _ready
        self._cond = threading.Condition()
        self._ready: collections.deque[tuple[Any, Optional[BaseException], int]] = collections.deque()
        self._stopped = False
        self._thread = threading.Thread(target=self._read, name="kavro-decode-read", daemon=True)
        self._thread.start()

    def _read(self) -> None:
        while True:
            failure: Optional[BaseException] = None
            try:
                item = next(self._items, _END)
            except BaseException as exc:  # handed to the caller, raised there
                item, failure = _END, exc
            size = 0 if item is _END else self._size(item)
            with self._cond:
                while self._ready and self._held >= self._budget and not self._stopped:
                    self._cond.wait()
                self._ready.append((item, failure, size))
                self._held += size
                self._cond.notify_all()
                if self._stopped or item is _END:
                    return

    def __iter__(self) -> Iterator[Any]:
        while True:
            with self._cond:
                while not self._ready:
                    self._cond.wait()
                item, failure, size = self._ready.popleft()
                self._held -= size
                self._cond.notify_all()
            if failure is not None:
                raise failure
            if item is _END:
                return
            yield item

    def stop(self) -> list[Any]:
        """Ends the reading: the batches read and not yet taken (a failure
        found meanwhile goes with the reading that was stopped)."""
        with self._cond:
            self._stopped = True
            self._cond.notify_all()
        self._thread.join()
        return [item for item, failure, _ in self._ready if failure is None and item is not _END]


class _Account:
    """A device's figures from a capture decoded natively, with the face of
    its decoder for the summary."""

    def __init__(self, stats: DecoderStats, streams: dict[int, Any]) -> None:
        self._stats = stats
        self._streams = streams

    def stats(self) -> DecoderStats:
        return self._stats

    def stream_stats(self) -> dict[int, Any]:
        return self._streams

    def close(self) -> int:
        return 0  # every packet is whole: nothing unfinished


class _BrokerMessage:
    """One broker message of a bridged device, with a capture packet's face."""

    __slots__ = ("device", "rx_ns", "data")
    interface = 0

    def __init__(self, device: str, rx_ns: int, data: bytes) -> None:
        self.device = device
        self.rx_ns = rx_ns
        self.data = data

    def framed(self) -> bytes:
        return self.data


class _BrokerFeed:
    """The broker messages of a bridged device, received by a thread of
    their own on an event loop of its own and handed to the command's main
    thread, which decodes and writes them as it does a file's (so Ctrl-C
    interrupts its waits the same way)."""

    def __init__(self, url: str) -> None:
        import asyncio

        self.source = broker_source(url, "MqttRecords")
        self.url = url
        self.taken = 0  # broker messages handed to the main thread
        self._queue: queue.SimpleQueue[Any] = queue.SimpleQueue()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._task: Optional[asyncio.Task[None]] = None
        self._running = threading.Event()
        self._thread = threading.Thread(target=lambda: asyncio.run(self._pump()), name="kavro-decode-broker",
                                        daemon=True)

    def start(self) -> None:
        self._thread.start()
        self._running.wait()

    def close(self) -> None:
        """Disconnects and waits for the thread to end."""
        loop, task = self._loop, self._task
        if loop is not None and task is not None:
            try:
                loop.call_soon_threadsafe(task.cancel)
            except RuntimeError:
                pass  # its loop has ended already
        self._thread.join()

    def messages(self, duration: Optional[float]) -> Iterator[_BrokerMessage]:
        """The messages as they come, for `duration` seconds (for ever when
        None); raises the source's failure (a refused login, a broker not
        reachable) as it comes."""
        deadline = None if duration is None else time.monotonic() + duration
        while True:
            timeout = None if deadline is None else deadline - time.monotonic()
            if timeout is not None and timeout <= 0:
                return
            try:
                item = self._queue.get(timeout=timeout)
            except queue.Empty:
                return
            if item is _END:
                return
            if isinstance(item, BaseException):
                raise item
            self.taken += 1
            yield item

    async def _pump(self) -> None:
        import asyncio

        self._loop = asyncio.get_running_loop()
        self._task = asyncio.current_task()
        self._running.set()
        source = self.source
        try:
            async with source:
                while True:
                    for rx_ns, data in await source.take():
                        self._queue.put(_BrokerMessage(self.url, rx_ns, data))
        except asyncio.CancelledError:
            pass
        except Exception as exc:
            self._queue.put(exc)
        finally:
            self._queue.put(_END)


def _check_stdout(args: argparse.Namespace) -> None:
    """Refuses at once to run for a standard output that was closed."""
    uses = args.summary or "-" in (args.csv, args.mcap) or (not args.csv and not args.parquet and not args.mcap)
    if uses and sys.stdout is None:
        raise CommandError(f"cannot write {STDOUT}: it is closed")


def cmd_decode(args: argparse.Namespace) -> int:
    _check_stdout(args)
    if is_broker_source(args.file):
        return _decode_live(args)
    if args.duration is not None:
        args.command_parser.error("--duration ends a live source (mqtt://HOST/PREFIX/DEVICE);"
                                  " a file is decoded to its end, or to --count frames")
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
    ctrl_c = _CtrlC()
    try:
        with ctrl_c.installed():
            return _decode(args, src, ctrl_c)
    finally:
        if close:
            src.close()


def _decode(args: argparse.Namespace, src: IO[bytes], ctrl_c: _CtrlC) -> int:
    try:
        head = ctrl_c.read(lambda: _head(src))
    except KeyboardInterrupt:
        head = b""  # nothing decoded: the summary of an empty input
    except OSError as exc:
        raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    if head == MCAP_MAGIC[: len(head)] and len(head) == 4:
        try:  # the rest of an MCAP recording's magic
            head += ctrl_c.read(lambda: src.read(len(MCAP_MAGIC) - 4))
        except OSError as exc:
            raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    if is_mcap(head):
        return _decode_and_sum_up(args, ctrl_c, lambda run: run.recording(_mcap_input(src, head)), None,
                                  recording=True)
    decode, capture = _input(args, src, head)
    return _decode_and_sum_up(args, ctrl_c, decode, capture)


def _input(args: argparse.Namespace, src: IO[bytes], head: bytes
           ) -> tuple[Callable[[_Decoding], None], Optional[CaptureReader | CaptureColumns]]:
    """How the input that starts with `head` is decoded, told by those
    bytes: a raw byte stream chunk by chunk; a capture packet by packet
    where frames are shown one by one (or counted, or put on the host
    clock), else natively into columns from the file to the output (a
    summary, a table). With it, the capture for the summary's counts."""
    if not is_capture(head):
        return (lambda run: run.raw(_chunks(src, args.chunk_size, head))), None
    by_columns = (args.csv or args.parquet or (args.summary and getattr(args, "schema", None) is None)) \
        and not args.count and not args.host_time
    try:
        if by_columns:
            columns = CaptureColumns(src, head=head, batch_bytes=args.chunk_size)
            return (lambda run: run.capture_columns(columns, _regular(src))), columns
        capture = CaptureReader(src, head=head)
    except CaptureError as exc:
        raise CommandError(str(exc)) from None
    return (lambda run: run.capture(capture)), capture


def _regular(src: IO[bytes]) -> bool:
    """Whether `src` is a regular file, whose reads never wait."""
    try:
        return stat.S_ISREG(os.fstat(src.fileno()).st_mode)
    except (OSError, AttributeError, ValueError):
        return False


def _decode_live(args: argparse.Namespace) -> int:
    """A bridged device, decoded as its messages come, until `--count`,
    `--duration`, Ctrl-C or SIGTERM; then the summary, as for a file."""
    feed = _BrokerFeed(args.file)
    ctrl_c = _CtrlC()
    with ctrl_c.installed():
        feed.start()
        try:
            return _decode_and_sum_up(args, ctrl_c, lambda run: run.live(feed.messages(args.duration)), None,
                                      feed)
        finally:
            feed.close()


def _mcap_input(src: IO[bytes], head: bytes) -> "McapInput":
    """An MCAP recording made by `listen --save FILE.mcap` or `decode
    --mcap` read back: its stream messages, each with its device and its
    receive time (the log time), as a capture's packets are."""
    from kavro_schema.viewers.mcap import McapError, read_recording

    return McapInput(src, head, read_recording, McapError)


class McapInput:
    """The messages of a recording, and once read, why it ended early
    (`cut`: a recording that lost its end, read up to its last complete
    chunk)."""

    def __init__(self, src: IO[bytes], head: bytes, read: Callable[..., Any], error: type[Exception]) -> None:
        from kavro_schema.viewers.mcap import Reading

        self.reading = Reading()
        if src.seekable():  # a file: read by its index, in receive-time order
            src.seek(0)
        else:
            src = io.BufferedReader(_Rewound(src, head))
        try:
            self.messages = read(src, self.reading)
        except error as exc:
            raise CommandError(str(exc)) from None


class _Rewound(io.RawIOBase):
    """A source whose first bytes were read already, from its start again."""

    def __init__(self, src: IO[bytes], head: bytes) -> None:
        self._src = src
        self._head = head

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        if self._head:
            n = min(len(view), len(self._head))
            view[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        data = self._src.read(len(view))
        view[: len(data)] = data
        return len(data)


def _decode_and_sum_up(args: argparse.Namespace, ctrl_c: _CtrlC, decode: Callable[[_Decoding], None],
                       capture: Optional[CaptureReader | CaptureColumns], feed: Optional[_BrokerFeed] = None,
                       recording: bool = False) -> int:
    by_device = capture is not None or feed is not None or recording
    table = _table_sink(args, device=by_device)
    run = _Decoding(args, table, ctrl_c)
    capture_error: Optional[CaptureError] = None
    finished = False
    # The damaged records are counted by the decoder; their lines are shown
    # only with --verbose.
    try:
        with NativeLines(run.console.note, verbose=args.verbose, all_verbose_only=True):
            try:
                decode(run)
            except CaptureError as exc:
                # Everything before the damage has been decoded and shown.
                capture_error = exc
            except KeyboardInterrupt:
                pass  # Ctrl-C: the input ends here, the summary follows
            except BrokenPipeError:
                raise
            except OSError as exc:
                raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
            unfinished = run.stats().bytes_pending
            for decoder in run.decoders.values():
                decoder.close()
        if table is not None:
            table.close()
        finished = True
    finally:
        if table is not None and not finished:
            table.abandon()

    stats = run.stats()
    reasons = damage_by_reason(stats)
    damaged = stats.damaged + stats.oversize_records
    account: dict[str, Any] = {
        "frames": stats.records_received,
        "payload_bytes": run.payload_bytes(),
        "input_bytes": stats.bytes_fed,
        "damaged": damaged,
        "damaged_by_reason": reasons,
        "unfinished_bytes": unfinished,
        # Device time from the earliest message to the latest (null: none).
        "ts_first_ns": run.ts_span.low,
        "ts_last_ns": run.ts_span.high,
    }
    if by_device:
        account["rx_first_ns"] = run.rx_span.low
        account["rx_last_ns"] = run.rx_span.high
    if capture is not None:
        account["capture_packets"] = capture.packets
        account["skipped_packets"] = capture.skipped
    if feed is not None:
        account["broker_messages"] = feed.taken
    schema = getattr(args, "schema", None)
    if schema is not None:
        # Payloads that did not fit their description, per stream name.
        account["unfit"] = {schema.name(sid): n for sid, n in sorted(schema.unfit.items())}
    if args.summary and args.json:
        def streams_of(decoder: StreamDecoder) -> dict[str, Any]:
            found = {"streams": stream_json(decoder.stream_stats())}
            extra = decoder.stats()
            if extra.untracked_messages:
                # Streams beyond the first 1024 of a device, counted together.
                found["untracked"] = {"frames": extra.untracked_messages, "bytes": extra.untracked_bytes}
            return found

        if by_device:
            account["devices"] = {
                device: {"frames": d.stats().records_received, "payload_bytes": run.payload_bytes(device),
                         **streams_of(d)}
                for device, d in run.decoders.items()
            }
        else:
            account.update(streams_of(run.decoder(None)))
        run.out(json.dumps(account) + "\n")
        return _capture_end(capture_error)
    text = (
        f"{stats.records_received} frames ({run.payload_bytes()} payload bytes) from {stats.bytes_fed} bytes;"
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
        span = f"device time spans {run.ts_span.text()}"
        if by_device:
            span += f"; received over {run.rx_span.text()}"
        lines = [text, span]
        for device, decoder in run.decoders.items():
            dstats = decoder.stats()
            if device is not None:
                lines.append(f"{device}: {dstats.records_received} frames ({run.payload_bytes(device)} payload bytes)")
            if dstats.records_received:
                lines += stream_table(decoder.stream_stats(), dstats.untracked_messages, dstats.untracked_bytes)
        if unfit is not None:
            lines.append(unfit)
        run.out("\n".join(lines) + "\n")
    else:
        run.console.note("kavro-schema: " + text)
        if unfit is not None:
            run.console.note(unfit)
    return _capture_end(capture_error)


def _capture_end(error: Optional[CaptureError]) -> int:
    if error is not None:
        raise CommandError(str(error))
    return EXIT_OK

"""`kavro-schema plot INPUT -o OUT.png|.svg|.pdf [--schema FILE]`: a figure of
what a capture, a raw byte file or a live device carried.

One panel per numeric field of each described stream over time (device time
`ts_ns`, or the host's receive time with `--rx-time`), with the gaps in the
stream's sequence numbers marked on the time axis, and a last panel of the
message rate of every stream with the damaged records marked.

Only the columns drawn are kept (each stream's time, sequence number and
numeric fields, copied out of each chunk), so memory grows with those, not
with the payloads. Lines with more points than the figure has pixel columns
are drawn by the least and greatest value of each column, which keeps every
peak; the data itself is never thinned.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import stat
import sys
import time
from typing import IO, Any, Optional

from kavro_schema.capture import CaptureError, CaptureReader, is_pcapng
from kavro_schema.cli.exits import EXIT_OK, CommandError, _raise_interrupt
from kavro_schema.cli.fields import unfit_summary
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import Console
from kavro_schema.schema import Schema

FORMATS = ("png", "svg", "pdf")
_PIECES = 1024  # a large raw file is read in about this many pieces
_MIN_PIECE_BYTES = 1 << 12
_EXACT_DAMAGE_BYTES = 4 << 20  # raw files up to this size place each damaged record exactly
_UNFINISHED_LIMIT = 64 << 20  # bytes without a delimiter kept waiting for one, at most
_CAPTURE_BATCH = 4096  # packets of a capture decoded together
_WIDTH_IN = 12.0
_PANEL_IN = 2.0
_DPI = 100
_RATE_BINS = 200
_RATE_BIN_MIN_S = 0.25
_KEEP_DAMAGED_BYTES = 1 << 20


class Collected:
    """What a figure is drawn from: per stream, the time of every message
    (for the rate), and for the described ones the numeric columns."""

    def __init__(self, schema: Optional[Schema], rx_time: bool, streams: Optional[frozenset[int]]) -> None:
        self.np = importlib.import_module("numpy")
        self.schema = schema
        self.rx_time = rx_time
        self.streams = streams
        self.times: dict[int, list[Any]] = {}
        # stream id -> column name -> chunks; "time" and "seq" among them
        self.columns: dict[int, dict[str, list[Any]]] = {}
        self.damaged: list[int] = []  # the time of each damaged record
        self.last_time: Optional[int] = None  # of the last message taken
        self.pending_damage = 0  # damaged records before any message
        self.messages = 0

    def add(self, batch: Any) -> None:
        """A Columns batch, or a list of Frames."""
        np = self.np
        if hasattr(batch, "payload_offsets"):
            ids = np.asarray(batch.stream_id)
            times = np.asarray(batch.rx_ns if self.rx_time else batch.ts_ns)
        else:
            ids = np.array([f.stream_id for f in batch], dtype=np.uint32)
            times = np.array([f.rx_ns if self.rx_time else f.ts_ns for f in batch], dtype=np.int64)
        if not len(ids):
            return
        self.last_time = int(times[-1])
        for stream_id in np.unique(ids).tolist():
            if self.streams is not None and stream_id not in self.streams:
                continue
            mine = ids == stream_id
            self.times.setdefault(stream_id, []).append(times[mine].copy())
            self.messages += int(np.count_nonzero(mine))
            if self.schema is not None and stream_id in self.schema:
                self._add_fields(stream_id, batch)

    def _add_fields(self, stream_id: int, batch: Any) -> None:
        np = self.np
        assert self.schema is not None
        df = self.schema.table(batch, stream_id)
        kept = self.columns.setdefault(stream_id, {})
        time_column = df["rx_ns" if self.rx_time else "ts_ns"].to_numpy()
        kept.setdefault("time", []).append(np.array(time_column, dtype=np.int64))
        kept.setdefault("seq", []).append(np.array(df["seq"].to_numpy(), dtype=np.uint32))
        for name in df.columns:
            if name in ("seq", "ts_ns", "rx_ns"):
                continue
            values = df[name].to_numpy()
            if values.dtype.kind in "iuf":
                # A copy: a view would keep the chunk's whole payload block.
                kept.setdefault(name, []).append(np.array(values, dtype=np.float64))

    def damage(self, count: int, at: Optional[int] = None) -> None:
        """`count` damaged records, at `at` or else at the time of the last
        message taken before them."""
        where = at if at is not None else self.last_time
        if not count:
            return
        if where is not None:
            self.damaged.extend([where] * count)
        else:
            self.pending_damage += count

    def finish(self) -> None:
        """Places the damaged records that came before any message at the
        first message (nowhere, when there is none)."""
        first = self._first_time()
        if self.pending_damage and first is not None:
            self.damaged.extend([first] * self.pending_damage)
        self.pending_damage = 0

    def _first_time(self) -> Optional[int]:
        firsts = [int(chunks[0][0]) for chunks in self.times.values() if chunks and len(chunks[0])]
        return min(firsts) if firsts else None


# -- reading the input ---------------------------------------------------------------


def _is_device(path: str) -> bool:
    try:
        return stat.S_ISCHR(os.stat(path).st_mode)
    except OSError:
        return False


def _read_raw(src: IO[bytes], head: bytes, out: Collected) -> None:
    """A raw byte stream, fed in pieces of whole records. A small file's
    damaged records are looked for record by record and each placed at the
    message before it; a larger file is fed in pieces of about a 1024th of
    it, each piece's damaged records placed at the message before the piece:
    about as close as a pixel column of the figure, without a Python step per
    record."""
    from kavro_schema import StreamDecoder

    try:
        size = os.fstat(src.fileno()).st_size
    except (OSError, AttributeError, ValueError):
        size = 0
    exact = 0 < size <= _EXACT_DAMAGE_BYTES
    piece_bytes = max(_MIN_PIECE_BYTES, size // _PIECES)
    decoder = StreamDecoder()
    damaged = 0
    tail = b""
    read = getattr(src, "read1", src.read)
    chunk = head
    while True:
        data = tail + chunk
        cut = data.rfind(b"\x00") + 1
        if cut == 0 and len(data) > _UNFINISHED_LIMIT:
            cut = len(data)  # no delimiter for that long: the decoder drops it as oversized
        piece, tail = data[:cut], data[cut:]
        if piece:
            before = out.last_time
            out.add(decoder.feed_columns(piece))
            now = decoder.stats()
            seen = now.damaged + now.oversize_records
            if seen > damaged:
                if exact:
                    _place_damage(piece, seen - damaged, before, out)
                else:
                    out.damage(seen - damaged, before)
            damaged = seen
        chunk = read(piece_bytes)
        if not chunk:
            break
    decoder.close()


def _place_damage(piece: bytes, count: int, before: Optional[int], out: Collected) -> None:
    """Marks `count` damaged records of `piece` (whole records) at the time
    of the message before each: each record is decoded alone, and one that is
    not empty and gives no message is a damaged one."""
    from kavro_schema import deframe

    last = before
    placed = 0
    for record in piece.split(b"\x00")[:-1]:
        if not record:
            continue
        frames, _ = deframe(record + b"\x00")
        if frames:
            last = frames[0].rx_ns if out.rx_time else frames[0].ts_ns
        elif placed < count:
            placed += 1
            out.damage(1, last)
    if placed < count:  # not found record by record (an oversized one): the piece's end
        out.damage(count - placed)


def _read_capture(reader: CaptureReader, out: Collected) -> None:
    from kavro_schema._creader import _frame_from_capture

    frames: list[Any] = []
    for packet in reader:
        rx_ns = min(packet.rx_ns, 2**63 - 1)
        if packet.damage is not None:
            if frames:
                out.add(frames)
                frames = []
            out.damage(1, rx_ns if out.rx_time else None)
            continue
        frame = _frame_from_capture(packet.data, rx_ns)
        if frame is not None:
            frames.append(frame)
        if len(frames) >= _CAPTURE_BATCH:
            out.add(frames)
            frames = []
    if frames:
        out.add(frames)


def _read_device(path: str, duration: float, out: Collected, console: Console) -> None:
    from kavro_schema.cli.devices import _require_reader

    reader_class = _require_reader()
    reader = reader_class(path, keep_damaged=_KEEP_DAMAGED_BYTES)
    if not reader.connected:
        console.note(f"kavro-schema: waiting for {path} (Ctrl-C to stop)")
    reader.start()
    deadline = time.monotonic() + duration
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            out.add(reader.poll_columns(max(1, min(100, int(left * 1000)))))
            records, lost = reader.take_damaged()
            for rx_ns, _, _ in records:
                out.damage(1, rx_ns if out.rx_time else None)
            out.damage(lost)
    except KeyboardInterrupt:
        pass  # what came so far is drawn
    finally:
        reader.stop()
    out.add(reader.poll_columns(0))


# -- drawing ----------------------------------------------------------------------


def decimate(np: Any, x: Any, y: Any, width: int) -> tuple[Any, Any]:
    """Points to draw for a line of `x` (ascending) and `y` on `width` pixel
    columns: all of them when there are few, else the least and the greatest
    `y` of each column, in the column's place, so that every peak shows."""
    n = len(x)
    if n <= 2 * width:
        return x, y
    span = float(x[-1] - x[0]) or 1.0
    column = np.minimum(((x - x[0]) * (width / span)).astype(np.int64), width - 1)
    starts = np.flatnonzero(np.concatenate(([True], column[1:] != column[:-1])))
    low = np.minimum.reduceat(y, starts)
    high = np.maximum.reduceat(y, starts)
    return np.repeat(x[starts], 2), np.column_stack((low, high)).ravel()


def _ticks(np: Any, x: Any, width: int, x0: float, x1: float) -> Any:
    """At most one mark per pixel column."""
    if len(x) <= width:
        return x
    span = (x1 - x0) or 1.0
    column = np.minimum(((x - x0) * (width / span)).astype(np.int64), width - 1)
    return x[np.unique(column, return_index=True)[1]]


def make_figure(data: Collected, title: str) -> Any:
    """The figure: a panel per numeric field of each described stream, then
    the message rate of every stream. Needs matplotlib (no display)."""
    np = data.np
    try:
        figure_module = importlib.import_module("matplotlib.figure")
    except ImportError:
        raise CommandError("plot needs the 'matplotlib' package, which is not installed "
                           "(pip install 'kavro-schema[plot]')") from None
    schema = data.schema
    # Each stream's chunks become one array, and the chunks go: the figure
    # is made once, and memory should hold one copy of each column.
    for chunks in (*data.times.values(), *(c for kept in data.columns.values() for c in kept.values())):
        if len(chunks) > 1:
            chunks[:] = [np.concatenate(chunks)]
    times = {sid: chunks[0] for sid, chunks in sorted(data.times.items()) if chunks}
    starts = [t.min() for t in times.values() if len(t)]
    t0 = int(min(starts)) if starts else 0

    def seconds(ns: Any) -> Any:
        return (np.asarray(ns, dtype=np.int64) - t0) / 1e9

    clock = "receive time" if data.rx_time else "device time"
    panels: list[tuple[int, str, Any, Any, Any]] = []
    for sid, kept in sorted(data.columns.items()):
        t = kept["time"][0]
        # In time order; usually they are already, and no copy is made.
        order = None if np.all(t[1:] >= t[:-1]) else np.argsort(t, kind="stable")
        x = seconds(t if order is None else t[order])
        seq = kept["seq"][0] if order is None else kept["seq"][0][order]
        # A gap: the next sequence number is not the one after (mod 2**32).
        step = (seq[1:].astype(np.int64) - seq[:-1].astype(np.int64)) % (1 << 32)
        gaps = x[1:][step > 1]
        for name, chunks in kept.items():
            if name in ("time", "seq"):
                continue
            panels.append((sid, name, x, chunks[0] if order is None else chunks[0][order], gaps))

    width_px = int(_WIDTH_IN * _DPI)
    figure = figure_module.Figure(figsize=(_WIDTH_IN, _PANEL_IN * (len(panels) + 1) + 0.6), dpi=_DPI,
                                  layout="constrained")
    axes = figure.subplots(len(panels) + 1, 1, sharex=True, squeeze=False)[:, 0]
    figure.suptitle(title)
    all_x = [seconds(t) for t in times.values() if len(t)]
    x0 = min((float(a.min()) for a in all_x), default=0.0)
    x1 = max((float(a.max()) for a in all_x), default=1.0)
    for ax, (sid, name, x, y, gaps) in zip(axes, panels):
        assert schema is not None
        desc = schema.stream(sid)
        unit = desc.units.get(name)
        dx, dy = decimate(np, x, y, width_px)
        ax.plot(dx, dy, linewidth=0.8, color="tab:blue")
        ax.set_title(f"{desc.name}: {name}", loc="left", fontsize="medium")
        ax.set_ylabel(f"{name} ({unit})" if unit else name)
        if len(gaps):
            marks = _ticks(np, gaps, width_px, x0, x1)
            ax.vlines(marks, 0, 1, transform=ax.get_xaxis_transform(), colors="tab:red", linewidth=0.8,
                      alpha=0.6, label=f"gaps in seq ({len(gaps)})")
            ax.legend(loc="upper right", fontsize="small")
        ax.grid(True, alpha=0.3)

    rate = axes[-1]
    # At most _RATE_BINS bins, none shorter than _RATE_BIN_MIN_S: a rate in
    # messages per second over a few milliseconds would be mostly noise.
    span = max(x1 - x0, _RATE_BIN_MIN_S)
    count = max(1, min(_RATE_BINS, int(span / _RATE_BIN_MIN_S)))
    bins = np.linspace(x0, x0 + span, count + 1)
    bin_s = bins[1] - bins[0]
    middle = (bins[:-1] + bins[1:]) / 2
    for sid, t in times.items():
        counts, _ = np.histogram(seconds(t), bins=bins)
        stream_name = schema.name(sid) if schema is not None else None
        rate.plot(middle, counts / bin_s, drawstyle="steps-mid", linewidth=0.9,
                  label=stream_name if stream_name else f"stream {sid}")
    if data.damaged:
        marks = _ticks(np, np.sort(seconds(data.damaged)), width_px, x0, x1)
        rate.vlines(marks, 0, 1, transform=rate.get_xaxis_transform(), colors="tab:red", linewidth=0.8,
                    alpha=0.6, label=f"damaged records ({len(data.damaged)})")
    rate.set_title("message rate", loc="left", fontsize="medium")
    rate.set_ylabel("messages/s")
    rate.set_ylim(bottom=0)
    rate.set_xlabel(f"time (s) from the first message, {clock}")
    rate.grid(True, alpha=0.3)
    if times or data.damaged:
        rate.legend(loc="upper right", fontsize="small", ncols=min(4, len(times) + 1))
    return figure


# -- the command ------------------------------------------------------------------


def collect(source: str, schema: Optional[Schema], rx_time: bool = False,
            streams: Optional[frozenset[int]] = None, duration: float = 10.0,
            console: Optional[Console] = None) -> Collected:
    """Reads a capture, a raw byte file or (for `duration` seconds) a device
    into what a figure is drawn from. CommandError for an input that cannot
    be read."""
    data = Collected(schema, rx_time, streams)
    if _is_device(source):
        _read_device(source, duration, data, console or Console(status=False))
        data.finish()
        return data
    try:
        src = open(source, "rb")
    except OSError as exc:
        raise CommandError(f"cannot read {source}: {exc.strerror}") from None
    with src:
        head = src.read(4)
        if is_pcapng(head):
            try:
                with CaptureReader(src, head=head) as reader:
                    _read_capture(reader, data)
            except CaptureError as exc:
                raise CommandError(str(exc)) from None
        else:
            if rx_time:
                raise CommandError(f"{source} is a raw byte stream, which has no receive times; "
                                   "--rx-time needs a capture or a device")
            _read_raw(src, head, data)
    data.finish()
    return data


def cmd_plot(args: argparse.Namespace) -> int:
    out_path: str = args.output
    form = os.path.splitext(out_path)[1].lower().lstrip(".")
    if form not in FORMATS:
        args.command_parser.error(f"argument -o/--output: {out_path!r} is not a .png, .svg or .pdf file")
    try:
        importlib.import_module("numpy")
        importlib.import_module("pandas")
        importlib.import_module("matplotlib")
    except ImportError as exc:
        raise CommandError(f"plot needs the '{exc.name}' package, which is not installed "
                           "(pip install 'kavro-schema[plot]')") from None
    schema: Optional[Schema] = getattr(args, "schema", None)
    source = args.input
    if args.duration is not None and not _is_device(source):
        args.command_parser.error("argument --duration: only a device is read for a time")
    console = Console(status=False)
    signal.signal(signal.SIGTERM, _raise_interrupt)
    with NativeLines(console.note, verbose=False, all_verbose_only=True):
        data = collect(source, schema, rx_time=args.rx_time,
                       streams=frozenset(args.streams) if args.streams else None,
                       duration=args.duration or 10.0, console=console)
    figure = make_figure(data, f"kavro-schema: {source}")
    try:
        figure.savefig(out_path, format=form)
    except OSError as exc:
        raise CommandError(f"cannot write {out_path}: {exc.strerror or exc}") from None
    described = sum(1 for sid in data.times if schema is not None and sid in schema)
    console.note(
        f"kavro-schema: plotted {data.messages} messages of {len(data.times)} streams"
        f" ({described} described) and {len(data.damaged)} damaged records to {out_path}"
    )
    unfit = unfit_summary(schema)
    if unfit is not None:
        console.note(unfit)
    return EXIT_OK

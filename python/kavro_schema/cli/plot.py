"""`kavro-schema plot INPUT -o OUT.png|.svg|.pdf [--schema FILE]`: a figure of
what a capture, a raw byte file or a live device carried.

One panel per numeric field of each described stream over time (device time
`ts_ns`, or the host's receive time with `--rx-time`), with the gaps in the
stream's sequence numbers marked on the time axis, and a last panel of the
message rate of every stream with the damaged records marked.

Memory does not grow with the input: each chunk read is reduced at once to
per-time-bin counts and the least and greatest value of each field (a few
bins per pixel column of the figure, widened as the time range grows), so
every peak shows; a stream with no more points than the figure has pixel
columns is drawn point by point. The data itself is never thinned: this
is only what is drawn.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import stat
import sys
import time
from typing import IO, Any, Iterator, Optional

from kavro_schema.capture import CaptureError, CaptureReader, is_capture
from kavro_schema.viewers.mcap import MAGIC as MCAP_MAGIC
from kavro_schema.viewers.mcap import is_mcap
from kavro_schema.cli.exits import EXIT_OK, CommandError, _raise_interrupt
from kavro_schema.cli.fields import unfit_summary
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import MAX_STREAMS, Console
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
_GRID_BINS = 4 * int(_WIDTH_IN * _DPI)  # time bins kept, a few per pixel column
_EXACT_POINTS = 2 * int(_WIDTH_IN * _DPI)  # a stream of no more points is drawn point by point
_LEGEND_STREAMS = 16  # streams the rate panel's legend names


class TimeGrid:
    """Per-bin sums, least and greatest values over a time range that is not
    known in advance: the bins double in width whenever the range seen would
    need more than `bins` of them, so memory stays the same whatever the
    input's length. Every array shares one origin (the first time seen) and
    one width, so bins of different streams line up."""

    _FILL = {"sum": 0, "min": float("inf"), "max": float("-inf")}

    def __init__(self, np: Any, bins: int) -> None:
        self.np = np
        self.bins = bins
        self.origin: Optional[int] = None
        self.width = 1  # ns, a power of two
        self.first = 0  # the bin index of slot 0 of every array
        self.lo: Optional[int] = None  # the lowest and highest bin indices holding anything
        self.hi: Optional[int] = None
        self.arrays: dict[Any, tuple[str, Any]] = {}

    def slots(self, times: Any) -> Any:
        """The slot of each time (int64 ns), growing the range to hold them."""
        np = self.np
        if self.origin is None:
            self.origin = int(times.min())
        rel = times.astype(np.int64) - np.int64(self.origin)
        lo, hi = int(rel.min()), int(rel.max())
        while True:
            new_lo = min(lo // self.width, self.lo if self.lo is not None else lo // self.width)
            new_hi = max(hi // self.width, self.hi if self.hi is not None else hi // self.width)
            if new_hi - new_lo < self.bins:
                break
            self._widen()
        if new_lo < self.first or new_hi >= self.first + self.bins:
            self._shift(new_lo)
        self.lo, self.hi = new_lo, new_hi
        return rel // self.width - self.first

    def add(self, key: Any, kind: str, slots: Any, values: Any = None) -> None:
        """Counts `slots` into the sum array `key` (`values` None), or takes
        the least or greatest of `values` per slot (NaN skipped)."""
        np = self.np
        if key not in self.arrays:
            self.arrays[key] = (kind, np.full(self.bins, self._FILL[kind],
                                              dtype=np.int64 if kind == "sum" else np.float64))
        array = self.arrays[key][1]
        if kind == "sum":
            array += np.bincount(slots, minlength=self.bins)
            return
        if len(slots) > 1 and not np.all(slots[1:] >= slots[:-1]):
            order = np.argsort(slots, kind="stable")
            slots, values = slots[order], values[order]
        starts = np.flatnonzero(np.concatenate(([True], slots[1:] != slots[:-1])))
        ufunc = np.fmin if kind == "min" else np.fmax
        where = slots[starts]
        array[where] = ufunc(array[where], ufunc.reduceat(values, starts))

    def centres(self) -> Any:
        """The middle of each slot, in ns from the origin."""
        np = self.np
        return (np.arange(self.bins, dtype=np.float64) + self.first + 0.5) * self.width

    def _widen(self) -> None:
        np = self.np
        self.width *= 2
        new_first = self.first // 2
        index = (np.arange(self.bins, dtype=np.int64) + self.first) // 2 - new_first
        starts = np.flatnonzero(np.concatenate(([True], index[1:] != index[:-1])))
        for key, (kind, array) in self.arrays.items():
            folded = np.full(self.bins, self._FILL[kind], dtype=array.dtype)
            ufunc = {"sum": np.add, "min": np.fmin, "max": np.fmax}[kind]
            folded[index[starts]] = ufunc.reduceat(array, starts)
            self.arrays[key] = (kind, folded)
        self.first = new_first
        if self.lo is not None and self.hi is not None:
            self.lo, self.hi = self.lo // 2, self.hi // 2

    def _shift(self, new_first: int) -> None:
        np = self.np
        by = new_first - self.first
        for key, (kind, array) in self.arrays.items():
            moved = np.full(self.bins, self._FILL[kind], dtype=array.dtype)
            if by >= 0:
                moved[: self.bins - by] = array[by:]
            else:
                moved[-by:] = array[: self.bins + by]
            self.arrays[key] = (kind, moved)
        self.first = new_first


class Collected:
    """What a figure is drawn from, in memory that does not grow with the
    input: per stream a count of messages per time bin (for the rate), and
    for the described ones the least and greatest value of each numeric
    field per bin and the gaps in seq per bin. A stream of no more points
    than the figure has pixel columns keeps its points as they are, so a
    short recording is drawn exactly."""

    def __init__(self, schema: Optional[Schema], rx_time: bool, streams: Optional[frozenset[int]],
                 host_time: bool = False) -> None:
        self.np = importlib.import_module("numpy")
        self.schema = schema
        self.rx_time = rx_time
        self.host_time = host_time
        # With host_time, streams whose ts_ns is no clock are drawn at their
        # receive time, the same clock but for the link's latency.
        self.clockless = frozenset(schema.clockless_streams()) if schema is not None else frozenset()
        self.without_estimate = 0  # messages that came before there was a clock estimate
        self.streams = streams
        self.grid = TimeGrid(self.np, _GRID_BINS)
        # Messages per stream, for the first MAX_STREAMS streams seen; the
        # messages of any further stream are counted (and drawn) together.
        self.counts: dict[int, int] = {}
        self.untracked = 0
        self.error: Optional[str] = None  # where a capture's reading stopped (truncated, corrupt)
        self.first_time: Optional[int] = None  # least and greatest time of any message
        self.last_seen: Optional[int] = None
        # Described streams: numeric field names, every point while there
        # are few, and the last seq (a gap may span two chunks).
        self.fields: dict[int, list[str]] = {}
        self.points: dict[int, Optional[dict[str, list[Any]]]] = {}
        self.last_seq: dict[int, int] = {}
        self.gaps: dict[int, int] = {}
        self.damaged: list[int] = []  # the time of each damaged record
        self.last_time: Optional[int] = None  # of the last message taken
        self.pending_damage = 0  # damaged records before any message
        self.messages = 0

    @property
    def on_host_clock(self) -> bool:
        """The time axis is the host's clock (receive or host time)."""
        return self.rx_time or self.host_time

    def add(self, batch: Any, estimate: Any = None) -> None:
        """A Columns batch, or a list of Frames; with host_time, the device
        clock estimate to place them by (the messages of a batch without
        one are counted in `without_estimate` and left out)."""
        np = self.np
        if hasattr(batch, "payload_offsets"):
            ids = np.asarray(batch.stream_id)
            ts, rx = np.asarray(batch.ts_ns), np.asarray(batch.rx_ns)
        else:
            ids = np.array([f.stream_id for f in batch], dtype=np.uint32)
            ts = np.array([f.ts_ns for f in batch], dtype=np.int64)
            rx = np.array([f.rx_ns for f in batch], dtype=np.int64)
        if not len(ids):
            return
        if self.host_time and (estimate is None or not estimate.valid):
            picked = ids if self.streams is None else ids[np.isin(ids, list(self.streams))]
            self.without_estimate += len(picked)
            return
        times = self._times(ids, ts, rx, estimate)
        self.last_time = int(times[-1])
        # The messages grouped by stream in one sort, and the streams told
        # apart in arrays: the work per batch grows with its messages and
        # the tracked streams, never with how many other streams it holds.
        order = np.argsort(ids, kind="stable")
        sorted_ids = ids[order]
        starts = np.flatnonzero(np.concatenate(([True], sorted_ids[1:] != sorted_ids[:-1])))
        ends = np.append(starts[1:], len(ids))
        present = sorted_ids[starts]
        picked = np.ones(len(present), dtype=bool) if self.streams is None \
            else np.isin(present, np.fromiter(self.streams, dtype=np.int64))
        tracked = np.isin(present, np.fromiter(self.counts, dtype=np.int64, count=len(self.counts)))
        # New streams are tracked in the order they first come, up to the cap.
        room = MAX_STREAMS - len(self.counts)
        if room > 0:
            new = np.flatnonzero(picked & ~tracked)
            new = new[np.argsort(order[starts[new]], kind="stable")][:room]
            for sid in present[new].tolist():
                self.counts[sid] = 0
            tracked[new] = True
        for i in np.flatnonzero(picked & tracked).tolist():
            stream_id = int(present[i])
            here = order[starts[i]:ends[i]]
            mine = times[here]
            self._span(mine)
            self.grid.add(("count", stream_id), "sum", self.grid.slots(mine))
            self.counts[stream_id] += len(mine)
            self.messages += len(mine)
            if self.host_time and stream_id not in self.clockless:
                # How long after its device time (on the host clock) each
                # message was received, in ms.
                clocked = here[ts[here] != 0]
                latency = (rx[clocked].astype(np.int64) - times[clocked]) / 1e6
                if len(latency):
                    slots = self.grid.slots(times[clocked])
                    self.grid.add("latency min", "min", slots, latency)
                    self.grid.add("latency max", "max", slots, latency)
            if self.schema is not None and stream_id in self.schema:
                self._add_fields(stream_id, batch, estimate)
        further = picked & ~tracked
        if further.any():
            # Every message of those streams, by the group each belongs to.
            mine = times[order[np.repeat(further, ends - starts)]]
            self._span(mine)
            self.grid.add(("count", None), "sum", self.grid.slots(mine))
            self.untracked += len(mine)
            self.messages += len(mine)

    def _times(self, ids: Any, ts: Any, rx: Any, estimate: Any) -> Any:
        """The time axis's time of each message (int64 ns): device time,
        receive time, or device time on the host clock (receive time for a
        message of a clockless stream or with ts_ns 0)."""
        np = self.np
        if self.rx_time:
            return rx.astype(np.int64, copy=False)
        if not self.host_time:
            return ts.astype(np.int64, copy=False)
        host = estimate.host_times(ts)
        unclocked = ts == 0
        if self.clockless:
            unclocked |= np.isin(ids, list(self.clockless))
        return np.where(unclocked, rx.astype(np.int64, copy=False), host)

    def _span(self, times: Any) -> None:
        low, high = int(times.min()), int(times.max())
        self.first_time = low if self.first_time is None else min(self.first_time, low)
        self.last_seen = high if self.last_seen is None else max(self.last_seen, high)

    def _add_fields(self, stream_id: int, batch: Any, estimate: Any) -> None:
        np = self.np
        assert self.schema is not None
        table = self.schema.columns(batch, stream_id)
        if not len(table["seq"]):
            return
        ids = np.full(len(table["seq"]), stream_id, dtype=np.uint32)
        time = self._times(ids, np.asarray(table["ts_ns"]), np.asarray(table["rx_ns"]), estimate)
        seq = np.asarray(table["seq"], dtype=np.int64)
        names = self.fields.setdefault(stream_id, [])
        columns = {}
        for name, values in table.items():
            if name in ("seq", "ts_ns", "rx_ns"):
                continue
            if values.dtype.kind in "iuf":
                columns[name] = values
                if name not in names:
                    names.append(name)
        slots = self.grid.slots(time)
        for name, values in columns.items():
            as_float = np.asarray(values, dtype=np.float64)
            self.grid.add((stream_id, name, "min"), "min", slots, as_float)
            self.grid.add((stream_id, name, "max"), "max", slots, as_float)
        # A gap: the next sequence number is not the one after (mod 2**32),
        # in the order the messages came.
        before = self.last_seq.get(stream_id)
        chained = seq if before is None else np.concatenate(([before], seq))
        step = (chained[1:] - chained[:-1]) % (1 << 32)
        gap_at = (slots[1:] if before is None else slots)[step > 1]
        self.grid.add((stream_id, "gaps"), "sum", gap_at)
        self.gaps[stream_id] = self.gaps.get(stream_id, 0) + len(gap_at)
        self.last_seq[stream_id] = int(seq[-1])
        # The points themselves while there are few (a copy: a view would
        # keep the chunk's whole payload block).
        kept = self.points.get(stream_id, {})
        if kept is not None:
            if sum(map(len, kept.get("time", []))) + len(time) > _EXACT_POINTS:
                self.points[stream_id] = None
            else:
                kept.setdefault("time", []).append(time.copy())
                kept.setdefault("seq", []).append(seq.copy())
                for name, values in columns.items():
                    kept.setdefault(name, []).append(np.array(values, dtype=np.float64))
                self.points[stream_id] = kept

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
        if self.pending_damage and self.first_time is not None:
            self.damaged.extend([self.first_time] * self.pending_damage)
        self.pending_damage = 0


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
            last = frames[0].ts_ns
        elif placed < count:
            placed += 1
            out.damage(1, last)
    if placed < count:  # not found record by record (an oversized one): the piece's end
        out.damage(count - placed)


def _read_capture(reader: CaptureReader, out: Collected) -> None:
    from kavro_schema._creader import ClockEstimator, _frame_from_capture

    # With host_time, the estimate as the Reader had it live: fed with each
    # batch before the batch is placed by it.
    estimator = ClockEstimator(out.clockless) if out.host_time else None

    def add(frames: list[Any]) -> None:
        if estimator is not None:
            estimator.add_frames(frames)
        out.add(frames, estimator.snapshot() if estimator is not None else None)

    frames: list[Any] = []
    try:
        for packet in reader:
            rx_ns = min(packet.rx_ns, 2**63 - 1)
            if packet.damage is not None:
                if frames:
                    add(frames)
                    frames = []
                out.damage(1, rx_ns if out.on_host_clock else None)
                continue
            frame = _frame_from_capture(packet.data, rx_ns)
            if frame is not None:
                frames.append(frame)
            if len(frames) >= _CAPTURE_BATCH:
                add(frames)
                frames = []
    finally:
        # Those before a truncated or corrupt block are drawn too.
        if frames:
            add(frames)


def _read_recording(src: IO[bytes], out: Collected) -> None:
    """An MCAP recording (`listen --save FILE.mcap`), as a capture is read:
    its stream messages with their receive times; one cut short is drawn up
    to its last complete chunk, and said."""
    from kavro_schema._creader import ClockEstimator, _frame_from_capture
    from kavro_schema.viewers.mcap import McapError, Reading, read_recording
    from kavro_schema.wire import encode_frame

    src.seek(0)
    estimator = ClockEstimator(out.clockless) if out.host_time else None
    reading = Reading()
    frames: list[Any] = []

    def add() -> None:
        if estimator is not None:
            estimator.add_frames(frames)
        out.add(frames, estimator.snapshot() if estimator is not None else None)

    try:
        for m in read_recording(src, reading):
            frame = _frame_from_capture(encode_frame(m.stream_id, m.seq, m.ts_ns, m.payload), m.rx_ns)
            if frame is not None:
                frames.append(frame)
            if len(frames) >= _CAPTURE_BATCH:
                add()
                frames = []
    except McapError as exc:
        raise CommandError(str(exc)) from None
    if frames:
        add()
    if reading.cut is not None:
        out.error = f"{reading.cut}; drawn up to its last complete chunk"


def _read_device(path: str, duration: float, out: Collected, console: Console) -> None:
    from kavro_schema.cli.devices import _require_reader

    reader_class = _require_reader()
    reader = reader_class(path, keep_damaged=_KEEP_DAMAGED_BYTES, clockless_streams=sorted(out.clockless))

    def estimate() -> Any:
        return reader.clock() if out.host_time else None
    if not reader.connected:
        console.note(f"kavro-schema: waiting for {path} (Ctrl-C to stop)")
    reader.start()
    deadline = time.monotonic() + duration
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            batch = reader.poll_columns(max(1, min(100, int(left * 1000))))
            out.add(batch, estimate())
            records, lost = reader.take_damaged()
            for rx_ns, _, _ in records:
                out.damage(1, rx_ns if out.on_host_clock else None)
            out.damage(lost)
    except KeyboardInterrupt:
        pass  # what came so far is drawn
    finally:
        reader.stop()
    out.add(reader.poll_columns(0), estimate())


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


def _field_lines(data: Collected, sid: int, t0: int) -> Iterator[tuple[str, Any, Any, Any]]:
    """(name, x in s, y, gap times in s) of each numeric field of stream
    `sid`: its points when it kept them, else the least and greatest value
    of each time bin at the bin's middle."""
    np = data.np
    kept = data.points.get(sid)
    if kept:
        t = np.concatenate(kept["time"])
        # In time order; usually they are already, and no copy is made.
        order = None if np.all(t[1:] >= t[:-1]) else np.argsort(t, kind="stable")
        x = ((t if order is None else t[order]) - t0) / 1e9
        seq = np.concatenate(kept["seq"])
        seq = seq if order is None else seq[order]
        step = (seq[1:] - seq[:-1]) % (1 << 32)
        gaps = x[1:][step > 1]
        for name in data.fields[sid]:
            y = np.concatenate(kept[name])
            yield name, x, y if order is None else y[order], gaps
        return
    grid = data.grid
    centres = (grid.centres() + (grid.origin or 0) - t0) / 1e9
    gap_counts = grid.arrays[(sid, "gaps")][1]
    gaps = centres[gap_counts > 0]
    for name in data.fields[sid]:
        low = grid.arrays[(sid, name, "min")][1]
        high = grid.arrays[(sid, name, "max")][1]
        held = low <= high
        x = np.repeat(centres[held], 2)
        y = np.column_stack((low[held], high[held])).ravel()
        yield name, x, y, gaps


def _rates(data: Collected, sid: Optional[int], t0: int) -> tuple[Any, Any]:
    """(edges in s, messages/s) of stream `sid` (None: the streams beyond
    the tracked ones, together): at most _RATE_BINS bins of
    whole time bins, none shorter than _RATE_BIN_MIN_S (a rate over a few
    milliseconds would be mostly noise), the first and last cut to the
    first and last message of the figure, and one of less than half a bin
    at either end joined to its neighbour."""
    np = data.np
    grid = data.grid
    assert grid.lo is not None and grid.hi is not None and data.first_time is not None
    assert data.last_seen is not None
    used = grid.hi - grid.lo + 1
    per = max(-(-used // _RATE_BINS), -(-int(_RATE_BIN_MIN_S * 1e9) // grid.width))
    lo_slot = grid.lo - grid.first
    counts = grid.arrays[("count", sid)][1][lo_slot : lo_slot + used]
    groups = -(-used // per)
    summed = np.add.reduceat(counts, np.arange(0, used, per)) if used else counts
    origin = grid.origin or 0
    edges = origin + (grid.lo + np.arange(groups + 1, dtype=np.int64) * per) * grid.width
    edges = np.clip(edges, data.first_time, data.last_seen)
    edges = edges.astype(np.float64)
    full = per * grid.width
    if groups > 1 and edges[-1] - edges[-2] < full / 2:
        summed = np.concatenate((summed[:-2], [summed[-2] + summed[-1]]))
        edges = np.concatenate((edges[:-2], edges[-1:]))
    if len(summed) > 1 and edges[1] - edges[0] < full / 2:
        summed = np.concatenate(([summed[0] + summed[1]], summed[2:]))
        edges = np.concatenate((edges[:1], edges[2:]))
    if len(summed) == 1:
        edges[-1] = max(edges[-1], edges[0] + _RATE_BIN_MIN_S * 1e9)
    return (edges - t0) / 1e9, summed / (np.diff(edges) / 1e9)


def _latency_line(data: Collected, t0: int) -> Optional[tuple[Any, Any]]:
    """(x in s, latency in ms) to draw, the least and greatest of each time
    bin; None without host time or without a clocked message."""
    grid = data.grid
    if not data.host_time or "latency min" not in grid.arrays:
        return None
    np = data.np
    low, high = grid.arrays["latency min"][1], grid.arrays["latency max"][1]
    held = low <= high
    centres = (grid.centres() + (grid.origin or 0) - t0) / 1e9
    return np.repeat(centres[held], 2), np.column_stack((low[held], high[held])).ravel()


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
    t0 = data.first_time or 0
    clock = "receive time" if data.rx_time else "host time" if data.host_time else "device time"
    panels = [(sid, *line) for sid in sorted(data.fields) for line in _field_lines(data, sid, t0)]
    latency = _latency_line(data, t0)

    width_px = int(_WIDTH_IN * _DPI)
    rows = len(panels) + (latency is not None) + 1
    figure = figure_module.Figure(figsize=(_WIDTH_IN, _PANEL_IN * rows + 0.6), dpi=_DPI, layout="constrained")
    axes = figure.subplots(rows, 1, sharex=True, squeeze=False)[:, 0]
    figure.suptitle(title)
    x0 = 0.0
    x1 = (data.last_seen - t0) / 1e9 if data.last_seen is not None else 1.0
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
                      alpha=0.6, label=f"gaps in seq ({data.gaps[sid]})")
            ax.legend(loc="upper right", fontsize="small")
        ax.grid(True, alpha=0.3)

    if latency is not None:
        ax = axes[len(panels)]
        dx, dy = decimate(np, *latency, width_px)
        ax.plot(dx, dy, linewidth=0.8, color="tab:purple")
        ax.set_title("latency: receive time after device time on the host clock", loc="left", fontsize="medium")
        ax.set_ylabel("latency (ms)")
        ax.grid(True, alpha=0.3)

    rate = axes[-1]
    drawn = sorted(data.counts)
    for sid in drawn[:_LEGEND_STREAMS]:
        edges, per_second = _rates(data, sid, t0)
        stream_name = schema.name(sid) if schema is not None else None
        rate.stairs(per_second, edges, baseline=None, linewidth=0.9,
                    label=stream_name if stream_name else f"stream {sid}")
    if len(drawn) > _LEGEND_STREAMS:
        # The legend names the first streams; the rest (hundreds, maybe)
        # are drawn as one collection of steps, a line each but one artist.
        steps = []
        for sid in drawn[_LEGEND_STREAMS:]:
            edges, per_second = _rates(data, sid, t0)
            steps.append(np.column_stack((np.repeat(edges, 2)[1:-1], np.repeat(per_second, 2))))
        collections = importlib.import_module("matplotlib.collections")
        rate.add_collection(collections.LineCollection(steps, linewidths=0.6, colors="tab:gray", alpha=0.5,
                                                       label=f"… {len(steps)} more streams"))
        rate.autoscale_view()
    if data.untracked:
        edges, per_second = _rates(data, None, t0)
        rate.stairs(per_second, edges, baseline=None, linewidth=0.9, color="black",
                    label=f"further streams, beyond the first {MAX_STREAMS}, together")
    if data.damaged:
        marks = _ticks(np, np.sort((np.asarray(data.damaged, dtype=np.int64) - t0) / 1e9), width_px, x0, x1)
        rate.vlines(marks, 0, 1, transform=rate.get_xaxis_transform(), colors="tab:red", linewidth=0.8,
                    alpha=0.6, label=f"damaged records ({len(data.damaged)})")
    rate.set_title("message rate", loc="left", fontsize="medium")
    rate.set_ylabel("messages/s")
    rate.set_ylim(bottom=0)
    rate.set_xlabel(f"time (s) from the first message, {clock}")
    rate.grid(True, alpha=0.3)
    if data.counts or data.damaged or data.untracked:
        rate.legend(loc="upper right", fontsize="small", ncols=min(4, min(len(data.counts), _LEGEND_STREAMS) + 1))
    return figure


# -- the command ------------------------------------------------------------------


def collect(source: str, schema: Optional[Schema], rx_time: bool = False,
            streams: Optional[frozenset[int]] = None, duration: float = 10.0,
            console: Optional[Console] = None, host_time: bool = False) -> Collected:
    """Reads a capture, a raw byte file or (for `duration` seconds) a device
    into what a figure is drawn from. CommandError for an input that cannot
    be read."""
    data = Collected(schema, rx_time, streams, host_time=host_time)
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
        if len(head) == 4 and head == MCAP_MAGIC[:4]:
            head += src.read(len(MCAP_MAGIC) - 4)
        if is_mcap(head):
            _read_recording(src, data)
        elif is_capture(head):
            try:
                with CaptureReader(src, head=head) as reader:
                    _read_capture(reader, data)
            except CaptureError as exc:
                if not data.messages and not data.damaged and not data.pending_damage:
                    raise CommandError(str(exc)) from None
                # A recorder that was killed: what came before the damage
                # is drawn, then the error is said (exit 1), as decode does.
                data.error = str(exc)
        else:
            if rx_time or host_time:
                option = "--rx-time" if rx_time else "--host-time"
                raise CommandError(f"{source} is a raw byte stream, which has no receive times; "
                                   f"{option} needs a capture or a device")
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
                       duration=args.duration or 10.0, console=console, host_time=args.host_time)
    figure = make_figure(data, f"kavro-schema: {source}")
    try:
        figure.savefig(out_path, format=form)
    except OSError as exc:
        raise CommandError(f"cannot write {out_path}: {exc.strerror or exc}") from None
    described = sum(1 for sid in data.counts if schema is not None and sid in schema)
    console.note(
        f"kavro-schema: plotted {data.messages} messages of {len(data.counts)} streams"
        f" ({described} described) and {len(data.damaged)} damaged records to {out_path}"
    )
    if data.untracked:
        console.note(f"kavro-schema: {data.untracked} messages of further streams, beyond the first"
                     f" {MAX_STREAMS}, are drawn together")
    if data.without_estimate:
        console.note(f"kavro-schema: {data.without_estimate} messages came before there was an estimate "
                     "of the device's clock and are not drawn")
    unfit = unfit_summary(schema)
    if unfit is not None:
        console.note(unfit)
    if data.error is not None:
        raise CommandError(data.error)
    return EXIT_OK

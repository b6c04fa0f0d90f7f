"""`kavro-schema top DEV [DEV ...]`: a live full-screen view of the links.

One asyncio event loop serves every device through `kavro_schema.aio`, as
`listen` does; nothing is printed per message. Each device's frames are
taken in blocks of columns and only counted (and, with `--schema`, the
payloads of described streams decoded, so that the latest value of each
field can be shown); everything else on the screen comes from the
library's own counters (`stats()`, `stream_stats()`), read at each
refresh. `--save` records while viewing, through `listen`'s recorder.

The screen is drawn with `rich` (the `top` extra): a `Live` display on the
terminal's alternate screen, repainted a few times a second, every line cut
to the terminal's width so that nothing ever wraps. Keys are read from
standard input in cbreak mode (no echo, no line editing, Ctrl-C still a
signal) by the event loop itself; the terminal's modes are put back on
every way out. Leaving (`q`, Ctrl-C, SIGTERM) prints `listen`'s summary.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import math
import os
import signal
import sys
import termios
import time
import tty
from typing import Any, Optional

from kavro_schema._creader import Columns, Frame
from kavro_schema.cli.bridge import is_broker_source
from kavro_schema.cli.devices import _require_reader
from kavro_schema.cli.exits import EXIT_OK, CommandError, _raise_interrupt
from kavro_schema.cli.fields import format_value, unfit_summary
from kavro_schema.cli.listen import (
    _RECORD_BATCH_FRAMES,
    _TAKE_DAMAGED_EVERY_S,
    _close_all,
    _Device,
    _open_devices,
    _probe_devices,
    _link_state,
    _Rate,
    _Recorder,
    _Run,
    _summary_of_many,
    _summary_of_one,
)
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import MAX_STREAMS, Console, _counts, damage_by_reason, untracked_line

EXIT_USAGE = 2
NOT_A_TERMINAL = (
    "kavro-schema: top draws on a terminal and standard output is not one;"
    " to print the frames instead, use `kavro-schema listen`"
)

_REFRESH_S = 0.25
# The view needs the messages only when it draws: they gather in each
# reader's queue and are taken on the view's own clock, right before each
# drawing, so that the event loop is never woken by a message (a lone one is
# handed over at once: a wake-up per message at low rates). A device whose
# take filled a quarter of its queue is taken again sooner, as soon as that
# rate would fill another quarter but never sooner than _GATHER_MIN_S, so
# that a fast stream is still taken before the queue bound drops any.
_GATHER_MIN_S = 0.005
# Takes from one device in one gathering at most (each hands over what is
# queued then; more come only while taking).
_TAKES_PER_GATHER = 64
_PRESENCE_EVERY_S = 0.5
# A stream that was arriving counts as quiet once its newest message is this
# many of its usual intervals old, and never sooner than _QUIET_MIN_S.
_QUIET_INTERVALS = 5
_QUIET_MIN_S = 1.0
# Messages a stream has sent before it counts as arriving (a lone answer
# that is not followed by another never goes quiet).
_ARRIVING = 3
_TREND_POINTS = 8
_SPARKS = "▁▂▃▄▅▆▇█"
_SORTS = ("id", "rate", "age")
_HELP = "q quit  p pause  s sort  ←/→ device  Ctrl-C quit with summary"
# Stream rows the screen keeps however many devices there are: devices that
# do not fit beside them are summed up in one line.
_MIN_STREAM_ROWS = 4
# Streams the view keeps figures for: those of the command's tally (the
# first MAX_STREAMS seen) and those of the library's (its first MAX_STREAMS),
# which differ only where the queue bound dropped every frame of a stream.
_MAX_STREAM_VIEWS = 2 * MAX_STREAMS


def _short(path: str, width: int) -> str:
    """`path` cut to `width` from the left: the end names the device."""
    return path if len(path) <= width else "…" + path[len(path) - width + 1 :]


def _duration(seconds: float) -> str:
    seconds = int(seconds)
    if seconds < 60:
        return f"{seconds}s"
    if seconds < 3600:
        return f"{seconds // 60}m{seconds % 60:02d}s"
    if seconds < 86400:
        return f"{seconds // 3600}h{seconds // 60 % 60:02d}m"
    return f"{seconds // 86400}d{seconds // 3600 % 24:02d}h"


def _rate(x: float) -> str:
    return f"{x:.1f}" if x < 10000 else f"{x / 1000:.0f}k"


def _kb(bps: float) -> str:
    return f"{bps / 1e3:.1f}" if bps < 1e7 else f"{bps / 1e6:.0f}M"


def _trend(values: collections.deque[float]) -> str:
    """A sparkline of the samples, scaled between their least and greatest."""
    if len(values) < 2:
        return ""
    lo, hi = min(values), max(values)
    if hi == lo:
        return _SPARKS[0] * len(values)
    top = len(_SPARKS) - 1
    return "".join(_SPARKS[round((v - lo) / (hi - lo) * top)] for v in values)


class _StreamView:
    """What the screen keeps of one stream between refreshes."""

    def __init__(self) -> None:
        self.seen: Optional[float] = None  # time.monotonic() of the newest message taken
        self.rate = _Rate()
        self.mps = 0.0
        self.bps = 0.0
        self.usual = 0.0  # seconds between messages while the stream was last arriving
        self.fields: Optional[dict[str, Any]] = None  # the newest decoded payload
        self.fresh = False  # fields changed since the last trend sample
        self.trends: dict[str, collections.deque[float]] = {}

    def sample_trends(self) -> None:
        if not self.fresh or self.fields is None:
            return
        self.fresh = False
        for name, value in self.fields.items():
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                continue
            if isinstance(value, float) and not math.isfinite(value):
                continue
            self.trends.setdefault(name, collections.deque(maxlen=_TREND_POINTS)).append(float(value))


class _DeviceView:
    """One device on the screen: `listen`'s device (reader, tally) and what
    the view adds: rates, the time the link came up, presence events."""

    def __init__(self, device: _Device) -> None:
        self.device = device
        self.taken = 0  # messages taken from the Reader's queue
        self.rate = _Rate()
        self.mps = 0.0
        self.bps = 0.0
        self.state = "waiting"
        self.up_since: Optional[float] = None
        self.ever_up = False
        self.event = ""
        self.streams: dict[int, _StreamView] = {}
        self.stats: Any = None
        self.stream_stats: dict[int, Any] = {}
        self.clock: Any = None
        self.gathered: Optional[float] = None  # time.monotonic() of the last gathering

    @property
    def path(self) -> str:
        return self.device.path

    def stream(self, sid: int) -> _StreamView:
        s = self.streams.get(sid)
        if s is None:
            s = _StreamView()
            if len(self.streams) < _MAX_STREAM_VIEWS:
                self.streams[sid] = s
        return s

    def tracked(self, sid: int) -> bool:
        """Whether the stream has figures of its own (the command's or the
        library's); the others are counted together."""
        return sid in self.streams or sid in self.device.tally.streams or sid in self.stream_stats


def _clock_line(clock: Any) -> str:
    """The clock's detail line from the device clock estimate: offset,
    drift and the latency seen (min/median/p99); - while there is no
    estimate yet."""
    if clock is None or not clock.valid:
        return "clock  offset -  drift -  latency ms min/med/p99 -"
    # A latency is measured from the fitted line, and a delivery can fall
    # just under it between two fits: that is no time at all, not less.
    latency = (max(0, clock.latency_min_ns), max(0, clock.latency_median_ns), max(0, clock.latency_p99_ns))
    # Short enough for 80 columns with the offset of a clock that counts from
    # boot (about 1.8e9 s): latencies in ms, the unit given once.
    return (f"clock  offset {clock.offset_ns / 1e9:+.6f} s  drift {clock.drift_ppm:+.1f} ppm  "
            f"latency ms {'/'.join(f'{v / 1e6:.2f}' for v in latency)}")


class _View:
    """The state of the whole screen, and its drawing."""

    def __init__(self, devices: list[_DeviceView], schema: Any, max_depth: int,
                 quiet_after: float = _QUIET_MIN_S) -> None:
        self.devices = devices
        self.max_depth = max_depth
        self.schema = schema
        self.selected = 0
        self.sort = 0
        self.paused = False
        self.note = ""
        self.quiet_after = quiet_after

    # -- input -----------------------------------------------------------------

    def key(self, key: str) -> bool:
        """Acts on one key; False when it asks to quit."""
        if key in ("q", "Q", "\x03"):
            return False
        if key in ("p", "P", " "):
            self.paused = not self.paused
        elif key in ("s", "S"):
            self.sort = (self.sort + 1) % len(_SORTS)
        elif key in ("left", "up"):
            self.selected = (self.selected - 1) % len(self.devices)
        elif key in ("right", "down", "\t"):
            self.selected = (self.selected + 1) % len(self.devices)
        return True

    # -- figures ---------------------------------------------------------------

    def update(self, now: float) -> None:
        """Reads every device's counters; called at each refresh, paused or not."""
        for dv in self.devices:
            reader = dv.device.reader
            stats = dv.stats = reader.stats()
            dv.stream_stats = reader.stream_stats()
            dv.clock = reader.clock()
            state = _link_state(stats)
            if state == "waiting for the device":
                state = "waiting"
            if state != "waiting" and dv.up_since is None:
                dv.up_since = now
                dv.event = "back " + time.strftime("%H:%M:%S") if dv.ever_up else ""
                dv.ever_up = True
            elif state == "waiting" and dv.up_since is not None:
                dv.up_since = None
                dv.event = "lost " + time.strftime("%H:%M:%S") + "; waiting for it to come back"
            dv.state = state
            dv.mps, dv.bps = dv.rate.update(now, stats.records_received, stats.bytes_received)
            for sid, ss in dv.stream_stats.items():
                sv = dv.stream(sid)
                sv.mps, sv.bps = sv.rate.update(now, ss.messages, ss.payload_bytes)
                if sv.mps > 0 and ss.messages >= _ARRIVING:
                    sv.usual = 1.0 / sv.mps
                sv.sample_trends()

    def presence(self) -> None:
        for dv in self.devices:
            if is_broker_source(dv.path):
                continue  # its state is the broker connection's (stats().connected)
            here = os.path.exists(dv.path)
            if dv.device.present and not here:
                dv.event = "went away " + time.strftime("%H:%M:%S") + "; waiting for it to come back"
            dv.device.present = here

    # -- drawing ---------------------------------------------------------------

    def lines(self, width: int, height: int, now: float) -> list[tuple[str, str]]:
        """The screen as (text, style) lines, at most `height`, none wider
        than `width`."""
        out: list[tuple[str, str]] = []
        dv = self.devices[self.selected]
        head = f"kavro-schema top  {len(self.devices)} device{'s' if len(self.devices) > 1 else ''}"
        head += f"  sort: {_SORTS[self.sort]}  " + time.strftime("%H:%M:%S")
        if self.paused:
            head += "  PAUSED (reading goes on)"
        out.append((head, "bold"))
        dev_w = max(12, width - 60)
        out.append((
            f"  {'DEVICE':<{dev_w}} {'STATE':<9} {'UP':>7} {'MSG/S':>8} {'KB/S':>8} {'DAMAGED':>8} {'DROPS':>7}",
            "bold reverse",
        ))
        shown, hidden = self._device_window(height)
        for i in shown:
            d = self.devices[i]
            st = d.stats
            up = "-" if d.up_since is None else _duration(now - d.up_since)
            mark = ">" if i == self.selected and len(self.devices) > 1 else " "
            style = "reverse" if i == self.selected and len(self.devices) > 1 else (
                "dim" if d.state == "waiting" else "")
            out.append((
                f"{mark} {_short(d.path, dev_w):<{dev_w}} {d.state:<9} {up:>7} {_rate(d.mps):>8}"
                f" {_kb(d.bps):>8} {st.damaged if st else 0:>8} {st.inbox_dropped if st else 0:>7}",
                style,
            ))
        if hidden:
            waiting = sum(1 for i in hidden if self.devices[i].state == "waiting")
            damaged = sum(self.devices[i].stats.damaged for i in hidden if self.devices[i].stats)
            dropped = sum(self.devices[i].stats.inbox_dropped for i in hidden if self.devices[i].stats)
            out.append((f"  … {len(hidden)} more devices ({waiting} waiting), damaged {damaged},"
                        f" dropped {dropped}  ←/→ to see them", "dim"))
        st = dv.stats
        if st is not None:
            depth = max(0, st.records_received - st.inbox_dropped - dv.taken)
            where = f"{_short(dv.path, 24)}: " if len(self.devices) > 1 else ""
            out.append((
                f"{where}opens {st.opens}  lost {st.links_lost}  in {_rate(dv.mps)} msg/s {_kb(dv.bps)} kB/s"
                f"  queue {depth}  dropped {st.inbox_dropped}" + (f"  {dv.event}" if dv.event else ""),
                "",
            ))
            reasons = damage_by_reason(st)
            out.append(("damaged  " + (_counts(reasons) if reasons else "none"), "red" if reasons else ""))
            out.append((_clock_line(dv.clock), ""))
            out.append((
                f"sent  control {st.frames_written_control} (queued {st.queued_control}, evicted {st.evicted_control})"
                f"  bulk {st.frames_written_bulk} (queued {st.queued_bulk}, evicted {st.evicted_bulk},"
                f" shed {st.gate_shed})",
                "",
            ))
        out.append((
            f"{'STREAM':>8} {'NAME':<12} {'MSG/S':>8} {'KB/S':>7} {'MISSING':>7} {'OOO':>5}"
            f" {'DUP':>5} {'LAST SEQ':>10} {'AGE':>8}",
            "bold reverse",
        ))
        rows = self._stream_rows(dv, now)
        room = height - len(out) - 1 - (1 if self.note else 0)
        if len(rows) > room:
            more = len(rows) - room + 1
            rows = rows[: max(0, room - 1)] + [(f"  … {more} more lines", "dim")]
        out += rows
        while len(out) < height - 1 - (1 if self.note else 0):
            out.append(("", ""))
        if self.note:
            out.append((self.note, "yellow"))
        out.append((_HELP, "reverse"))
        return [(text[:width], style) for text, style in out[:height]]

    def _device_window(self, height: int) -> tuple[list[int], list[int]]:
        """The devices that get a row of their own (the selected one among
        them) and those summed up in one line, so that at least
        _MIN_STREAM_ROWS rows are left for the selected device's streams."""
        n = len(self.devices)
        # Title, device header, 4 detail lines, stream header, note, help.
        fixed = 2 + 4 + 1 + (1 if self.note else 0) + 1
        room = height - fixed - _MIN_STREAM_ROWS
        if n <= room:
            return list(range(n)), []
        rows = max(1, room - 1)  # one line sums up the rest
        first = min(max(0, self.selected - rows // 2), n - rows)
        shown = list(range(first, first + rows))
        return shown, [i for i in range(n) if i not in shown]

    def _stream_rows(self, dv: _DeviceView, now: float) -> list[tuple[str, str]]:
        schema = self.schema
        sids = set(dv.stream_stats) | set(dv.streams)
        order = _SORTS[self.sort]

        def key(sid: int) -> Any:
            sv = dv.streams.get(sid)
            if order == "rate":
                return (-(sv.mps if sv else 0.0), sid)
            if order == "age":
                seen = sv.seen if sv and sv.seen is not None else -math.inf
                return (-seen, sid)
            return sid

        rows: list[tuple[str, str]] = []
        for sid in sorted(sids, key=key):
            ss = dv.stream_stats.get(sid)
            sv = dv.stream(sid)
            name = (schema.name(sid) if schema is not None else None) or "-"
            if sv.seen is None:
                age, quiet = "-", False
            else:
                gap = now - sv.seen
                quiet = sv.usual > 0 and gap > max(self.quiet_after, _QUIET_INTERVALS * sv.usual)
                age = f"{gap:.1f}s" + ("!" if quiet else "")
            if ss is not None:
                figures = f"{ss.missing:>7} {ss.out_of_order:>5} {ss.duplicates:>5} {ss.last_seq:>10}"
            else:
                t = dv.device.tally.streams.get(sid, {})
                figures = f"{t.get('missing_seq', 0):>7} {'-':>5} {'-':>5} {t.get('last_seq', '-'):>10}"
            rows.append((
                f"{sid:>8} {_short(name, 12):<12} {_rate(sv.mps):>8} {_kb(sv.bps):>7} {figures} {age:>8}",
                "bold red" if quiet else "",
            ))
            if sv.fields is not None:
                desc = schema.stream(sid)
                parts = []
                for field, value in sv.fields.items():
                    unit = desc.units.get(field)
                    text = f"{field} {format_value(value)}" + (f" {unit}" if unit else "")
                    trend = _trend(sv.trends.get(field, collections.deque()))
                    parts.append(text + (f" {trend}" if trend else ""))
                rows.append(("    " + "  ".join(parts), "cyan"))
        tally = dv.device.tally
        if tally.untracked_frames:
            rows.append((untracked_line(tally.untracked_frames, tally.untracked_bytes), "dim"))
        if not rows:
            rows.append(("         no messages yet", "dim"))
        return rows


# -- keys -------------------------------------------------------------------------

_ARROWS = {"A": "up", "B": "down", "C": "right", "D": "left"}


def _keys(data: str) -> list[str]:
    """The keys in what the terminal sent: characters, and the arrow keys'
    escape sequences (normal and application mode) as their names."""
    keys: list[str] = []
    i = 0
    while i < len(data):
        if data[i] == "\x1b" and i + 2 < len(data) and data[i + 1] in "[O" and data[i + 2] in _ARROWS:
            keys.append(_ARROWS[data[i + 2]])
            i += 3
            continue
        keys.append(data[i])
        i += 1
    return keys


class _Terminal:
    """Standard input in cbreak mode while entered (when it is a terminal);
    its former modes are put back on the way out, whatever the way."""

    def __init__(self) -> None:
        self.fd: Optional[int] = None
        self._saved: Optional[list[Any]] = None

    def __enter__(self) -> "_Terminal":
        try:
            fd = sys.stdin.fileno()
        except (AttributeError, ValueError, OSError):
            return self
        if not os.isatty(fd):
            return self
        self._saved = termios.tcgetattr(fd)
        tty.setcbreak(fd, termios.TCSANOW)
        self.fd = fd
        return self

    def __exit__(self, *exc: object) -> None:
        if self.fd is not None and self._saved is not None:
            termios.tcsetattr(self.fd, termios.TCSADRAIN, self._saved)
            self.fd = None


# -- the command ----------------------------------------------------------------


def cmd_top(args: argparse.Namespace) -> int:
    if not sys.stdout.isatty():
        print(NOT_A_TERMINAL, file=sys.stderr)
        return EXIT_USAGE
    _require_reader()
    try:
        import rich.console  # noqa: F401  (checked before any device is opened)
    except ImportError:
        raise CommandError("top needs the 'rich' package, which is not installed "
                           "(pip install 'kavro-schema[top]')") from None
    paths: list[str] = list(args.paths)
    probes, recorder = _probe_devices(args, paths)
    started = time.monotonic()
    signal.signal(signal.SIGTERM, _raise_interrupt)
    console = Console(status=False)
    schema = getattr(args, "schema", None)
    try:
        devices = _open_devices(args, paths, probes, recorder)
    finally:
        # Closed only after the Readers hold their own descriptors, so
        # that no device sees its last close (and a hang-up) between.
        _close_all(probes)
    # The summary is listen's, from listen's account of the run.
    run = _Run(argparse.Namespace(count=None, schema=schema), devices, console)
    run.recorder = recorder
    view = _View([_DeviceView(d) for d in devices], schema, args.max_depth)

    def show_note(line: str) -> None:
        view.note = line

    with NativeLines(show_note, verbose=False):
        try:
            asyncio.run(_top(view, recorder))
        except KeyboardInterrupt:
            pass
        finally:
            # The loop gave SIGTERM back to its default; it stays an interrupt.
            signal.signal(signal.SIGTERM, _raise_interrupt)
            if recorder is not None:
                recorder.close(devices)
    summary = _summary_of_one(run, started) if run.single else _summary_of_many(run, started)
    unfit = unfit_summary(schema)
    if unfit is not None:
        summary.append(unfit)
    for line in summary:
        console.note(line)
    return EXIT_OK


async def _top(view: _View, recorder: Optional[_Recorder]) -> None:
    from rich.console import Console as RichConsole
    from rich.live import Live

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    screen = RichConsole(highlight=False)
    for dv in view.devices:
        dv.device.reader.start()
    drawn: list[Any] = [None]  # what is on the screen: (size, lines)

    def draw(live: Any) -> None:
        # The terminal's own size, asked at each drawing so that a resize
        # shows at the next one; COLUMNS and LINES in the environment are
        # only what they were when the command started.
        try:
            width, height = os.get_terminal_size(sys.stdout.fileno())
            screen.size = (width, height)
        except OSError:
            width, height = screen.size
        lines = view.lines(width, height, time.monotonic())
        if drawn[0] == ((width, height), lines):
            return  # nothing changed since the last drawing
        drawn[0] = ((width, height), lines)
        live.update(_Lines(lines), refresh=True)

    try:
        with _Terminal() as term, Live(console=screen, screen=True, auto_refresh=False,
                                       redirect_stdout=False, redirect_stderr=False) as live:
            if term.fd is not None:
                def on_keys() -> None:
                    try:
                        data = os.read(term.fd, 64).decode(errors="replace")  # type: ignore[arg-type]
                    except BlockingIOError:
                        return
                    except OSError:
                        data = ""
                    if not data:  # the terminal went away
                        loop.remove_reader(term.fd)  # type: ignore[arg-type]
                        stop.set()
                        return
                    for key in _keys(data):
                        if not view.key(key):
                            stop.set()
                    # A key is answered at once, paused or not: pausing
                    # stops only the periodic refresh.
                    if not stop.is_set():
                        draw(live)

                loop.add_reader(term.fd, on_keys)
            try:
                next_presence = next_draw = time.monotonic()
                while not stop.is_set():
                    soonest = await _gather(view, recorder)
                    now = time.monotonic()
                    if now >= next_draw:
                        next_draw = now + _REFRESH_S
                        if now >= next_presence:
                            next_presence = now + _PRESENCE_EVERY_S
                            view.presence()
                        view.update(now)
                        if not view.paused:
                            draw(live)
                    wait = min(next_draw, now + soonest) - time.monotonic()
                    if wait > 0:
                        try:
                            await asyncio.wait_for(stop.wait(), wait)
                        except TimeoutError:
                            pass
                    else:
                        # Takes that find frames queued never suspend: the
                        # keys and the signals get their turn here.
                        await asyncio.sleep(0)
            finally:
                if term.fd is not None:
                    loop.remove_reader(term.fd)
    finally:
        for dv in view.devices:
            await dv.device.reader.aclose()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(signum)


class _Lines:
    """The view's lines as rich draws them: one segment each, already cut
    to the width, so that there is nothing to wrap or split beyond what the
    screen itself does."""

    _styles: dict[str, Any] = {}  # rich's Style of each style name, parsed once

    def __init__(self, lines: list[tuple[str, str]]) -> None:
        self.lines = lines

    def __rich_console__(self, console: Any, options: Any) -> Any:
        from rich.segment import Segment

        styles = self._styles
        end = Segment.line()
        for i, (text, style) in enumerate(self.lines):
            if i:
                yield end
            if style not in styles:
                styles[style] = console.get_style(style) if style else None
            yield Segment(text, styles[style])


async def _gather(view: _View, recorder: Optional[_Recorder]) -> float:
    """Takes what every device has queued, never waiting; returns how soon
    the busiest of them is to be taken again (a refresh's time when none
    filled a quarter of its queue)."""
    plenty = max(1, view.max_depth // 4)
    soonest = _REFRESH_S
    now = time.monotonic()
    for dv in view.devices:
        taken = 0
        # A recording's take holds the loop while it writes: one per pass.
        for _ in range(_TAKES_PER_GATHER if recorder is None else 1):
            got = await _take(view, dv, recorder)
            if not got:
                break
            taken += got
        since, dv.gathered = dv.gathered, now
        if taken >= plenty and since is not None and now > since:
            # At this rate another quarter of the queue is there in this long.
            soonest = min(soonest, max(_GATHER_MIN_S, plenty * (now - since) / taken))
    return soonest


async def _take(view: _View, dv: _DeviceView, recorder: Optional[_Recorder]) -> int:
    """One take of what the device has queued, counted; how many were taken."""
    d = dv.device
    if recorder is not None and not recorder.writes_for(d):
        recorder = None  # recorded natively
    cols = await d.reader.poll_columns(max_frames=_RECORD_BATCH_FRAMES if recorder is not None else 0, timeout=0)
    if recorder is None:
        if len(cols):
            _count(view, dv, cols)
        return len(cols)
    # As listen records: the damaged records kept so far go to the file
    # between the frames taken before them and those after.
    batch = list(cols)
    recorder.take_damaged(d, batch)
    more: list[Frame] = await d.reader.poll_batch(max_frames=_RECORD_BATCH_FRAMES, timeout=0)  # never waits
    recorder.write(d, more, len(more) < _RECORD_BATCH_FRAMES)
    if batch:
        _count(view, dv, cols)
    if more:
        _count_frames(view, dv, more)
    return len(batch) + len(more)


def _count(view: _View, dv: _DeviceView, cols: Columns) -> None:
    """Counts a block of messages; keeps the newest fields of described streams."""
    n = len(cols)
    dv.taken += n
    sids = cols.stream_id.tolist()
    seqs = cols.seq.tolist()
    offsets = cols.payload_offsets.tolist()
    add = dv.device.tally.add_one
    for i in range(n):
        add(sids[i], seqs[i], offsets[i + 1] - offsets[i])
    now = time.monotonic()
    newest = {sid: i for i, sid in enumerate(sids)}
    for sid in newest:
        if dv.tracked(sid):
            dv.stream(sid).seen = now
    schema = view.schema
    if schema is not None:
        for i, sid in enumerate(sids):
            if sid in schema:
                # Each one, so that payloads that do not fit are counted for
                # the summary; the newest that fits is shown.
                fields = schema.decode(cols[i])
                if fields is not None and dv.tracked(sid):
                    sv = dv.stream(sid)
                    sv.fields = fields
                    sv.fresh = True


def _count_frames(view: _View, dv: _DeviceView, frames: list[Frame]) -> None:
    dv.taken += len(frames)
    now = time.monotonic()
    schema = view.schema
    for f in frames:
        dv.device.tally.add(f)
        if not dv.tracked(f.stream_id):
            continue
        sv = dv.stream(f.stream_id)
        sv.seen = now
        if schema is not None and f.stream_id in schema:
            fields = schema.decode(f)
            if fields is not None:
                sv.fields = fields
                sv.fresh = True

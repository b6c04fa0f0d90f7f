"""`kavro-schema listen PATH [PATH ...]`: print the frames devices send.

One asyncio event loop serves every device through `kavro_schema.aio`. One
device has a Reader's own native I/O thread; several share one (a
ReaderGroup), which reads and decodes each as a lone Reader's does, on the
column path: frames come in blocks of columns, counted and printed as text
straight from the arrays. `--json`, `--stream` and `--save` make `Frame`s from
each batch and go on from them. With one
device every frame is printed as it is; with several, after the path of its
device (a "device" key in JSON), and the summary accounts per device and
stream.

A failure while handling a device's frames (standard output gone, a capture
that cannot be written) ends the whole run, whatever the number of devices.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import heapq
import os
import signal
import stat
import sys
import time
from collections.abc import Callable, Iterable
from typing import Any, Optional

from kavro_schema._creader import Columns, Frame
from kavro_schema.aio import AsyncGroupMember, AsyncReader, AsyncReaderGroup
from kavro_schema.capture import CaptureError, CaptureWriter
from kavro_schema.cli.bridge import is_broker_source, open_source
from kavro_schema.cli.devices import _POLL_MS, _open_tty, _require_reader, _serial_devices
from kavro_schema.cli.exits import EXIT_OK, CommandError, _raise_interrupt
from kavro_schema.cli.fields import FieldRenderer, unfit_summary
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import (
    Console,
    StreamTally,
    _counts,
    _megabytes,
    damage_by_reason,
    format_fields,
    format_frame,
    format_ts,
    frame_json,
    host_text,
    wrap,
)

_STATUS_EVERY_S = 0.25
# Damaged records held for the recorder between two takes, at most.
_KEEP_DAMAGED_BYTES = 4 << 20
_PRESENCE_EVERY_S = 0.5
# While recording, the damaged records are taken at least this often, frames
# or not, so that a device sending nothing else does not fill the store.
_TAKE_DAMAGED_EVERY_S = _POLL_MS / 1000
# While recording, frames are taken at most this many at once: writing them
# holds the event loop (tens to hundreds of microseconds each), so this
# bounds how long the status line or another device waits for its turn. A
# device faster than the recording fills its queue meanwhile, and what the
# queue bound drops is counted and said at the end.
_RECORD_BATCH_FRAMES = 256
# An MCAP recording writes a batch in a few milliseconds per thousand
# frames (JSON text and the file's records, made per message).
_SAVE_BATCH_FRAMES = 2048

# A damaged record as the Reader keeps it: (rx_ns, reason, record).
_DamagedRecord = tuple[int, str, bytes]


class _Rate:
    """Frames and bytes per second over roughly the last second."""

    def __init__(self) -> None:
        self._samples: collections.deque[tuple[float, int, int]] = collections.deque()

    def update(self, now: float, frames: int, nbytes: int) -> tuple[float, float]:
        self._samples.append((now, frames, nbytes))
        while len(self._samples) > 2 and now - self._samples[1][0] >= 1.0:
            self._samples.popleft()
        t0, f0, b0 = self._samples[0]
        span = now - t0
        if span <= 0:
            return 0.0, 0.0
        return (frames - f0) / span, (nbytes - b0) / span


class _Device:
    def __init__(self, path: str, reader: AsyncReader | AsyncGroupMember, present: bool) -> None:
        self.path = path
        self.reader = reader
        self.present = present
        self.tally = StreamTally()


class _Recorder:
    """`--save`: every device's frames and damaged records, one interface
    per device, each device's packets in the order they arrived.

    Frames and damaged records leave a Reader by different calls, and its
    I/O thread keeps a read's damaged records before it queues the read's
    frames. So once damaged records are taken, every frame taken before is
    known to have its older damaged records in hand; and once the frames are
    taken to the last, so is every damaged record. What is not known to be
    in order yet waits here for the next round (or the end of the run).
    A write that fails closes the capture and ends the run
    (`CommandError`)."""

    def __init__(self, path: str, devices: list[str]) -> None:
        self.path = path
        try:
            self._capture = CaptureWriter(path, devices[0])
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {exc.strerror}") from None
        except CaptureError as exc:
            raise CommandError(str(exc)) from None
        # Per device, in receive order: frames and damaged records not yet
        # written.
        self._frames: dict[str, list[Frame]] = {d: [] for d in devices}
        self._damaged: dict[str, list[_DamagedRecord]] = {d: [] for d in devices}
        self.saved: dict[str, int] = {d: 0 for d in devices}  # frames written, per device
        # Per device, once closed: frames received and not saved because the
        # recording could not keep up (dropped by the queue bound, or still
        # queued when the run ended).
        self.not_saved: dict[str, int] = {d: 0 for d in devices}
        self._started_ns = time.time_ns()
        self._failed = False
        self._guard(lambda: [self._capture.add_device(d) for d in devices[1:]])

    @property
    def packets(self) -> int:
        return self._capture.packets

    @property
    def damaged(self) -> int:
        return self._capture.damaged

    @property
    def lost_damaged(self) -> int:
        return self._capture.lost_damaged

    @property
    def not_saved_total(self) -> int:
        return sum(self.not_saved.values())

    def take_damaged(self, d: _Device, frames_before: list[Frame]) -> None:
        """Takes the damaged records the device's Reader kept so far, after
        the frames `frames_before` (the next ones, in order) were taken from
        it."""
        self._frames[d.path] += frames_before
        records, lost = d.reader.take_damaged()
        self._damaged[d.path] += records
        self._capture.lost_damaged += lost

    def write(self, d: _Device, frames_after: list[Frame], drained: bool) -> None:
        """Writes what is known to be in order, once `frames_after` (the
        frames taken after `take_damaged`) were taken; `drained` says that
        no frame was left queued then."""
        held = self._frames[d.path]  # every one taken before the damaged records
        damaged = self._damaged[d.path]
        # A frame taken since is in order if a damaged record taken is as
        # late: the records of every read up to that one are in hand.
        newest_damaged = damaged[-1][0] if damaged else None
        ready = 0
        if newest_damaged is not None:
            while ready < len(frames_after) and frames_after[ready].rx_ns <= newest_damaged:
                ready += 1
        frames = held + frames_after[:ready]
        # A damaged record is in order once no older frame can be queued.
        taken = frames_after or held
        if drained:
            due, later = damaged, []
        elif not taken:
            due, later = [], damaged
        else:
            newest_frame = taken[-1].rx_ns
            due = [r for r in damaged if r[0] <= newest_frame]
            later = [r for r in damaged if r[0] > newest_frame]
        self._frames[d.path] = frames_after[ready:]
        self._damaged[d.path] = later
        self._write(d, frames, due)

    def _write(self, d: _Device, frames: list[Frame], due: list[_DamagedRecord]) -> None:
        if not frames and not due:
            return

        def write_all() -> None:
            # Both lists are in receive order already; on a tie (one read)
            # the frames go first.
            in_order = heapq.merge(
                ((f.rx_ns, 0, i) for i, f in enumerate(frames)),
                ((r[0], 1, i) for i, r in enumerate(due)),
            )
            for _, is_damaged, i in in_order:
                if is_damaged:
                    rx_ns, reason, record = due[i]
                    self._capture.write_damaged(record, reason, rx_ns, device=d.path)
                else:
                    self._capture.write(frames[i], device=d.path)
                    self.saved[d.path] += 1

        self._guard(write_all)

    def close(self, devices: list[_Device], ended_by_count: bool = False) -> None:
        """Writes the damaged records still held (the Readers stopped), then
        each device's statistics (frames received, saved, and not saved
        because the recording could not keep up), and closes the file.
        `ended_by_count`: the run stopped at --count, so frames still queued
        were never wanted. Does nothing more after a failed write."""
        if self._failed:
            return
        end_ns = time.time_ns()
        for d in devices:
            self.take_damaged(d, [])
            frames, self._frames[d.path] = self._frames[d.path], []
            due, self._damaged[d.path] = self._damaged[d.path], []
            self._write(d, frames, due)
            received = d.reader.stats().records_received
            dropped = d.reader.dropped()
            left = 0 if ended_by_count else max(0, received - dropped - d.tally.frames)
            self.not_saved[d.path] = dropped + left
            self._guard(lambda: self._capture.write_statistics(
                d.path, received=received, dropped=dropped + left, delivered=self.saved[d.path],
                start_ns=self._started_ns, end_ns=end_ns))
        self._guard(self._capture.close)

    def _guard(self, work: Callable[[], object]) -> None:
        if self._failed:
            return
        try:
            work()
        except OSError as exc:
            self._failed = True
            try:
                self._capture.close()
            except OSError:
                pass  # the failure is reported below, once
            raise CommandError(f"cannot write {self.path}: {exc.strerror}") from None


class _Run:
    """What the listening loop shares between its tasks (one thread)."""

    def __init__(self, args: argparse.Namespace, devices: list[_Device], console: Console) -> None:
        self.args = args
        self.devices = devices
        self.console = console
        self.single = len(devices) == 1
        self.remaining = args.count or 0  # frames still to print under --count; 0: no limit
        self.stop: Optional[asyncio.Event] = None
        self.deadline: Optional[float] = None  # time.monotonic() at which --duration ends the run
        self.recorder: Optional[Any] = None  # _Recorder, or McapSaver for .mcap
        self.failure: Optional[Exception] = None  # the first error of a device's task
        schema = getattr(args, "schema", None)
        self.fields = FieldRenderer(schema) if schema is not None else None

    @property
    def frames(self) -> int:
        return sum(d.tally.frames for d in self.devices)

    @property
    def nbytes(self) -> int:
        return sum(d.tally.bytes for d in self.devices)

    @property
    def dropped(self) -> int:
        return sum(d.reader.dropped() for d in self.devices)


def _open_devices(args: argparse.Namespace, paths: list[str], probes: list[Optional[int]],
                  keep: int) -> list[_Device]:
    """The devices of `listen` and `top`, each with the reader its frames
    come from: several devices share one native thread (a group, each given
    the room in the shared queue it would have on its own); a device bridged
    to an MQTT broker (mqtt://HOST/PREFIX/DEVICE) is read from there."""
    clockless = _clockless(args)
    exclusive = not getattr(args, "shared", False)
    group = AsyncReaderGroup(max_depth=args.max_depth * len(paths)) if len(paths) > 1 else None
    return [
        _Device(
            path,
            group.add(path, keep_damaged=keep, clockless_streams=clockless, exclusive=exclusive)
            if group is not None and not is_broker_source(path)
            else open_source(path, max_depth=args.max_depth, keep_damaged=keep, clockless_streams=clockless,
                             exclusive=exclusive),
            probe is not None or is_broker_source(path),
        )
        for path, probe in zip(paths, probes)
    ]


def _probe_devices(args: argparse.Namespace, paths: list[str],
                   no_wait: bool = False) -> tuple[list[Optional[int]], Optional[_Recorder]]:
    """The start of `listen` and `top`: each serial device opened once to see
    that it is there (and, with `no_wait`, refused when it is not), and the
    recorder of `--save` made. The descriptors are the caller's to close once
    the readers hold their own; on a failure they are closed here."""
    probes: list[Optional[int]] = []
    try:
        for path in paths:
            # A device bridged to a broker has no terminal here to look at.
            probes.append(None if is_broker_source(path) else _open_tty(path, os.O_RDWR))
        if no_wait:
            for path, probe in zip(paths, probes):
                if probe is None and not is_broker_source(path):
                    raise CommandError(f"cannot open {path}: No such file or directory")
        if args.save and not args.force and _is_capture_there(args.save):
            raise CommandError(f"{args.save} already exists; --force replaces it")
        return probes, _make_recorder(args, paths) if args.save else None
    except CommandError:
        _close_all(probes)
        raise


def _make_recorder(args: argparse.Namespace, paths: list[str]) -> Any:
    """The recorder of `--save`, chosen by the file's suffix: an MCAP
    recording for a name ending in .mcap (listen only), a pcapng capture
    for any other."""
    from kavro_schema.cli.mcap_record import McapSaver, is_mcap_name

    if is_mcap_name(args.save):
        compression = getattr(args, "compression", None)
        if compression is None:
            raise CommandError(f"{args.save}: this command records pcapng captures only;"
                               " `listen --save FILE.mcap` records MCAP")
        return McapSaver(args.save, paths, getattr(args, "schema", None), compression)
    return _Recorder(args.save, paths)


def cmd_listen(args: argparse.Namespace) -> int:
    _require_reader()
    paths: list[str] = list(args.paths)  # distinct: a device named twice is a bad argument
    probes, recorder = _probe_devices(args, paths, no_wait=args.no_wait)
    console = Console(status=sys.stderr.isatty())
    started = time.monotonic()
    signal.signal(signal.SIGTERM, _raise_interrupt)
    # The library's lines come through logging, clear of the status line;
    # its damage lines and link events only with --verbose.
    with NativeLines(console.note, verbose=args.verbose):
        try:
            devices = _open_devices(args, paths, probes, _KEEP_DAMAGED_BYTES if recorder is not None else 0)
        finally:
            # Closed only after the Readers hold their own descriptors, so
            # that no device sees its last close (and a hang-up) between.
            _close_all(probes)
        for d in devices:
            if not d.present:
                console.note(f"kavro-schema: waiting for {d.path} to appear (Ctrl-C to stop)")
        if not all(d.present for d in devices):
            there = _serial_devices()
            console.note(
                "kavro-schema: serial devices here: " + ", ".join(there) if there
                else "kavro-schema: no serial devices here yet"
            )
        run = _Run(args, devices, console)
        run.recorder = recorder
        try:
            asyncio.run(_listen(run, started))
        except KeyboardInterrupt:
            pass
        finally:
            # The loop gave SIGTERM back to its default; it stays an interrupt.
            signal.signal(signal.SIGTERM, _raise_interrupt)
            console.end_status()
            if recorder is not None:
                recorder.close(devices, ended_by_count=bool(args.count) and run.remaining <= 0)
        summary = _summary_of_one(run, started) if run.single else _summary_of_many(run, started)
        unfit = unfit_summary(getattr(args, "schema", None))
        if unfit is not None:
            summary.append(unfit)
    for line in summary:
        console.note(line)
    return EXIT_OK


def _summary_of_one(run: _Run, started: float) -> list[str]:
    d = run.devices[0]
    stats = d.reader.stats()
    streams = d.reader.stream_stats()
    elapsed = time.monotonic() - started
    # Lines that fit an 80-column terminal.
    lines = [
        *wrap(f"kavro-schema: {d.tally.frames} frames ({_megabytes(d.tally.bytes)}) in {elapsed:.1f} s;"
              f" dropped by the queue bound: {stats.inbox_dropped}"),
        *wrap(f"kavro-schema: damaged records: {_damaged(stats)}"),
        f"kavro-schema: link opened {stats.opens} times, lost {stats.links_lost} times",
    ]
    if d.tally.streams or streams:
        lines += d.tally.table(streams)
    recorder = run.recorder
    if recorder is not None and getattr(recorder, "columns", False):
        lines += wrap(recorder.saved_line())
        if recorder.not_saved_total:
            lines += wrap(_not_saved_line(recorder.not_saved_total))
    elif recorder is not None:
        saved = f"kavro-schema: saved {recorder.packets} packets to {recorder.path}"
        if recorder.damaged:
            saved += f" ({recorder.damaged} of them damaged records)"
        if recorder.lost_damaged:
            saved += f"; {recorder.lost_damaged} damaged records were not kept"
        lines += wrap(saved)
        if recorder.not_saved_total:
            lines += wrap(_not_saved_line(recorder.not_saved_total))
    return lines


def _not_saved_line(n: int) -> str:
    return (f"kavro-schema: {n} frames were not saved: the recording could not keep up;"
            " dropped by the queue bound or still queued at the end")


def _summary_of_many(run: _Run, started: float) -> list[str]:
    dropped = run.dropped
    elapsed = time.monotonic() - started
    reasons: dict[str, int] = {}
    for d in run.devices:
        for reason, n in damage_by_reason(d.reader.stats()).items():
            reasons[reason] = reasons.get(reason, 0) + n
    total = sum(reasons.values())
    damaged = f"{total}" + (f" ({_counts(reasons)})" if total else "")
    # Lines that fit an 80-column terminal.
    lines = [
        *wrap(f"kavro-schema: {run.frames} frames ({_megabytes(run.nbytes)}) from {len(run.devices)} devices"
              f" in {elapsed:.1f} s; dropped by the queue bound: {dropped}"),
        *wrap(f"kavro-schema: damaged records: {damaged}"),
    ]
    for d in run.devices:
        lines += wrap(
            f"kavro-schema: {d.path}: {d.tally.frames} frames ({_megabytes(d.tally.bytes)});"
            f" dropped by the queue bound: {d.reader.dropped()}"
        )
        if d.tally.streams:
            lines += d.tally.table()
    if run.recorder is not None and getattr(run.recorder, "columns", False):
        lines += wrap(run.recorder.saved_line())
        if run.recorder.not_saved_total:
            lines += wrap(_not_saved_line(run.recorder.not_saved_total))
    elif run.recorder is not None:
        lines += wrap(f"kavro-schema: saved {run.recorder.packets} packets to {run.recorder.path}")
        if run.recorder.not_saved_total:
            lines += wrap(_not_saved_line(run.recorder.not_saved_total))
    return lines


def _link_state(stats: Any) -> str:
    if not stats.connected:
        return "waiting for the device"
    # A stall is declared once and recovered once; more stalls than
    # recoveries means the one declared last is still on.
    return "stalled" if stats.stalls > stats.recoveries else "connected"


def _damaged(stats: Any) -> str:
    reasons = damage_by_reason(stats, oversized=False)
    return f"{stats.damaged}" + (f" ({_counts(reasons)})" if reasons else "")


def _status(run: _Run, fps: float, bps: float) -> str:
    head = f"{run.frames} frames  {fps:.1f} frames/s  {bps / 1e6:.2f} MB/s"
    if run.single:
        stats = run.devices[0].reader.stats()
        return f"{head}  dropped {stats.inbox_dropped}  damaged {_damaged(stats)}  [{_link_state(stats)}]"
    damaged = sum(d.reader.stats().damaged for d in run.devices)
    absent = sum(1 for d in run.devices if not d.present)
    state = f"  [waiting for {absent} of {len(run.devices)} devices]" if absent else ""
    return f"{head}  dropped {run.dropped}  damaged {damaged}{state}"


def _is_capture_there(path: str) -> bool:
    """Whether `path` holds something a new capture would replace: a
    regular file with content. An empty file or a pipe loses nothing."""
    try:
        st = os.stat(path)
    except OSError:
        return False
    return stat.S_ISREG(st.st_mode) and st.st_size > 0


def _close_all(fds: list[Optional[int]]) -> None:
    for fd in fds:
        if fd is not None:
            os.close(fd)


async def _listen(run: _Run, started: float) -> None:
    loop = asyncio.get_running_loop()
    stop = run.stop = asyncio.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    args = run.args
    deadline = run.deadline = started + args.duration if args.duration else None
    for d in run.devices:
        d.reader.start()
    tasks = [asyncio.create_task(_consume(run, d)) for d in run.devices]
    rate = _Rate()
    next_status = next_presence = time.monotonic()
    saver = run.recorder if getattr(run.recorder, "columns", False) else None
    try:
        while not stop.is_set():
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            if now >= next_presence:
                next_presence = now + _PRESENCE_EVERY_S
                _check_presence(run)
            if now >= next_status:
                next_status = now + _STATUS_EVERY_S
                fps, bps = rate.update(now, run.frames, run.nbytes)
                run.console.status(_status(run, fps, bps))
                if saver is not None:
                    saver.tick(run.devices, now)
            wake = min(next_presence, next_status)
            if deadline is not None:
                wake = min(wake, deadline)
            try:
                await asyncio.wait_for(stop.wait(), max(0.0, wake - time.monotonic()))
            except TimeoutError:
                pass
    finally:
        # Frames still queued when the run ends are not printed.
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for d in run.devices:
            await d.reader.aclose()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(signum)
    if run.failure is not None:
        raise run.failure


async def _consume(run: _Run, d: _Device) -> None:
    """Hands one device's frames on until the run stops it; its first error
    ends the whole run and is raised by `_listen` once every device is
    closed."""
    assert run.stop is not None
    try:
        await _take_frames(run, d)
    except Exception as exc:
        if run.failure is None:
            run.failure = exc
        run.stop.set()


async def _take_frames(run: _Run, d: _Device) -> None:
    assert run.stop is not None
    counting = bool(run.args.count)
    streams = frozenset(run.args.streams) if run.args.streams else None
    # With a stream filter the count is of printed frames, which a batch
    # limit cannot foresee: take what is queued and cut at the last one.
    limited = counting and streams is None
    recorder = run.recorder
    # An MCAP recording takes the batches of columns as they come.
    saver = recorder if getattr(recorder, "columns", False) else None
    if saver is not None:
        recorder = None
    wait = _TAKE_DAMAGED_EVERY_S if recorder is not None or saver is not None else None
    cap = _RECORD_BATCH_FRAMES if recorder is not None else (_SAVE_BATCH_FRAMES if saver is not None else 0)
    # Only counted and printed as text, by bytes: straight from the columns.
    in_bulk = recorder is None and streams is None and not run.args.json and run.fields is None
    while True:
        # A poll with frames queued returns without giving the loop a turn:
        # against a device faster than this task, the deadline, the signals
        # and the status line would wait for ever.
        await asyncio.sleep(0)
        # The end is seen here too: the loop's own turn to see it comes
        # only after another round of this task.
        if run.stop.is_set():
            return
        if run.deadline is not None and time.monotonic() >= run.deadline:
            run.stop.set()
            return
        if counting and run.remaining <= 0:
            return  # another device used up the count; the run is ending
        take = run.remaining if limited else 0
        if cap:
            take = min(take, cap) if take else cap
        cols = await d.reader.poll_columns(max_frames=take, timeout=wait)
        if not len(cols) and d.reader.closed:
            return
        if saver is not None:
            saver.take_damaged(d)
        if in_bulk:
            if not len(cols):
                continue
            # Another device may have used up the count while this one waited.
            n = min(len(cols), run.remaining) if limited else len(cols)
            if saver is not None:
                saver.write(d, cols, n)
            run.console.out(_render_columns(run, d, cols, n))
            if counting:
                run.remaining -= n
                if run.remaining <= 0:
                    run.stop.set()
                    return
            continue
        batch = list(cols)
        if limited:
            # Another device may have used up the count while this one waited.
            batch = batch[: run.remaining]
        if recorder is not None:
            # The capture holds what the summary counts: with a stream filter,
            # the frames up to the last one printed, none after it.
            wanted = run.remaining if counting and streams is not None else 0
            batch, ended = _through_last_counted(batch, streams, wanted)
            recorder.take_damaged(d, batch)
            # Then the frames that came in meanwhile, so that the damaged
            # records just taken can go to the file in their place.
            room = min(run.remaining - len(batch), cap) if limited else cap
            more: list[Frame] = []
            drained = False
            if not ended and room > 0:
                more = await d.reader.poll_batch(max_frames=room, timeout=0)  # never waits
                drained = len(more) < room
                if wanted:
                    more, ended = _through_last_counted(more, streams, wanted - _picked(batch, streams))
            recorder.write(d, more, drained)
            batch += more
        if not batch:
            continue
        shown = batch
        if streams is not None:
            shown = [f for f in batch if f.stream_id in streams]
            if counting and len(shown) >= run.remaining:
                # The run ends at the last frame it is to print; what came
                # after it in this batch is neither printed nor counted.
                last = shown[run.remaining - 1]
                batch = batch[: next(i for i, f in enumerate(batch) if f is last) + 1]
                shown = shown[: run.remaining]
        if saver is not None:
            saver.write(d, cols, len(batch))  # the batch is the first messages of cols
        for f in batch:
            d.tally.add(f)
        run.console.out(_render(run, d, shown))
        if counting:
            run.remaining -= len(shown)
            if run.remaining <= 0:
                run.stop.set()
                return


def _render_columns(run: _Run, d: _Device, cols: Columns, n: int) -> str:
    """The first `n` messages of `cols` as _render prints them without
    --json, counted in the device's tally on the way: no Frame is made."""
    sids = cols.stream_id.tolist()[:n]
    seqs = cols.seq.tolist()[:n]
    stamps = cols.ts_ns.tolist()[:n]
    offsets = cols.payload_offsets.tolist()
    payloads = cols.payloads
    add = d.tally.add_one
    lines = []
    for i in range(n):
        payload = payloads[offsets[i] : offsets[i + 1]]
        add(sids[i], seqs[i], len(payload))
        lines.append(format_fields(sids[i], seqs[i], stamps[i], payload))
    if not run.single:
        lines = [f"{d.path}  {line}" for line in lines]
    if run.args.host_time:
        host = cols.host_ns.tolist()[:n] if cols.host_ns is not None else [0] * n
        lines = [f"{host_text(h)}  {line}" for h, line in zip(host, lines)]
    if run.args.rx_time:
        received = cols.rx_ns.tolist()[:n]
        return "".join(f"{format_ts(rx)}  {line}\n" for rx, line in zip(received, lines))
    return "".join(line + "\n" for line in lines)


def _clockless(args: argparse.Namespace) -> list[int]:
    """The streams a description marks as carrying no device clock."""
    schema = getattr(args, "schema", None)
    return schema.clockless_streams() if schema is not None else []


def _host_times(run: _Run, d: _Device, frames: list[Frame]) -> list[Optional[int]]:
    """Each frame's device time on the host clock by the device's estimate
    now; None without one, or for a frame that carries no clock."""
    clock = d.reader.clock()
    if not clock.valid:
        return [None] * len(frames)
    clockless = frozenset(_clockless(run.args))
    return [
        clock.host_time(f.ts_ns) if f.ts_ns and f.stream_id not in clockless else None for f in frames
    ]


def _picked(frames: list[Frame], streams: Optional[frozenset[int]]) -> int:
    return len(frames) if streams is None else sum(1 for f in frames if f.stream_id in streams)


def _through_last_counted(
    frames: list[Frame], streams: Optional[frozenset[int]], wanted: int
) -> tuple[list[Frame], bool]:
    """With `wanted` frames of `streams` still to print: `frames` up to the
    one that is the last of them, and True; or all of `frames` and False
    when they hold fewer (or `wanted` is 0, no limit)."""
    if not wanted:
        return frames, False
    for i, f in enumerate(frames):
        if streams is None or f.stream_id in streams:
            wanted -= 1
            if wanted == 0:
                return frames[: i + 1], True
    return frames, False


def _render(run: _Run, d: _Device, frames: list[Frame]) -> str:
    args = run.args
    fields = run.fields
    host = _host_times(run, d, frames) if args.host_time else None
    if args.json:
        device = None if run.single else d.path
        extra = ({"host_ns": h} for h in host) if host is not None else ({} for _ in frames)
        if fields is not None:
            return "".join(
                fields.json_line(f, frame_json(f, device=device, rx_time=args.rx_time, **x)) + "\n"
                for f, x in zip(frames, extra)
            )
        return "".join(
            frame_json(f, device=device, rx_time=args.rx_time, **x) + "\n" for f, x in zip(frames, extra)
        )
    # A described stream's frames show their fields instead of the bytes.
    shown: Iterable[str] = (format_frame(f) for f in frames) if fields is None else (
        fields.line(f, format_frame(f)) for f in frames)
    if host is not None:
        shown = [f"{host_text(h or 0)}  {line}" for h, line in zip(host, shown)]
    # The receive time leads the line, before the device, as loggers of a bus
    # put it.
    lines = shown if run.single else (f"{d.path}  {line}" for line in shown)
    if args.rx_time:
        return "".join(f"{format_ts(f.rx_ns)}  {line}\n" for f, line in zip(frames, lines))
    return "".join(line + "\n" for line in lines)


def _check_presence(run: _Run) -> None:
    for d in run.devices:
        if is_broker_source(d.path):
            continue
        here = os.path.exists(d.path)
        if here and not d.present:
            # The Reader opens a returning device by itself, at once.
            run.console.note(f"kavro-schema: {d.path} is here; listening")
        elif d.present and not here:
            run.console.note(f"kavro-schema: {d.path} went away; waiting for it to come back")
        d.present = here

"""`kavro-schema listen DEV DEV ...`: several devices in one process.

One asyncio event loop serves every device through `kavro_schema.aio`; each
device's native I/O thread reads and decodes as for a single device. Every
frame is printed with the path of its device (and a "device" key in JSON),
and the summary accounts per device and stream.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import signal
import sys
import time
from typing import Optional

from kavro_schema.aio import AsyncReader
from kavro_schema.cli.devices import _open_tty, _require_reader
from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.capture import CaptureWriter
from kavro_schema.cli.listen import (
    _KEEP_DAMAGED_BYTES,
    _PRESENCE_EVERY_S,
    _STATUS_EVERY_S,
    _Rate,
    _open_capture,
    _save_damaged,
)
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import (
    Console,
    StreamTally,
    _counts,
    _megabytes,
    damage_by_reason,
    format_frame,
    frame_json,
)


class _Device:
    def __init__(self, path: str, reader: AsyncReader, present: bool) -> None:
        self.path = path
        self.reader = reader
        self.present = present
        self.tally = StreamTally()


class _Run:
    """What the listening loop shares between its tasks (one thread)."""

    def __init__(self, args: argparse.Namespace, devices: list[_Device], console: Console) -> None:
        self.args = args
        self.devices = devices
        self.console = console
        self.remaining = args.count or 0  # frames still to print under --count; 0: no limit
        self.stop: Optional[asyncio.Event] = None
        self.capture: Optional[CaptureWriter] = None  # --save: every device's frames, one interface each

    @property
    def frames(self) -> int:
        return sum(d.tally.frames for d in self.devices)

    @property
    def nbytes(self) -> int:
        return sum(d.tally.bytes for d in self.devices)

    @property
    def dropped(self) -> int:
        return sum(d.reader.dropped() for d in self.devices)


def cmd_listen_many(args: argparse.Namespace) -> int:
    _require_reader()
    paths: list[str] = list(args.paths)
    seen: set[str] = set()
    for path in paths:
        if path in seen:
            raise CommandError(f"{path} is named twice")
        seen.add(path)
    probes: list[Optional[int]] = []
    try:
        for path in paths:
            probes.append(_open_tty(path, os.O_RDWR))
    except CommandError:
        _close_all(probes)
        raise
    console = Console(status=sys.stderr.isatty())
    started = time.monotonic()
    # Damaged records are counted by each Reader; their lines (and the link
    # events) are shown only with --verbose.
    with NativeLines(console.note, verbose=args.verbose):
        try:
            devices = [
                _Device(
                    path,
                    AsyncReader(
                        path,
                        max_depth=args.max_depth,
                        keep_damaged=_KEEP_DAMAGED_BYTES if getattr(args, "save", None) else 0,
                    ),
                    probe is not None,
                )
                for path, probe in zip(paths, probes)
            ]
        finally:
            # Closed only after the Readers hold their own descriptors, so
            # that no device sees its last close (and a hang-up) between.
            _close_all(probes)
        for d in devices:
            if not d.present:
                console.note(f"kavro-schema: waiting for {d.path} to appear (Ctrl-C to stop)")
        run = _Run(args, devices, console)
        if getattr(args, "save", None):
            run.capture = _open_capture(args.save, paths[0])
            for path in paths[1:]:
                run.capture.add_device(path)
        try:
            asyncio.run(_listen(run, started))
        except KeyboardInterrupt:
            pass
        finally:
            console.end_status()
            if run.capture is not None:
                for d in devices:
                    _save_damaged(d.reader, run.capture, d.path)
                run.capture.close()
        dropped = run.dropped
    elapsed = time.monotonic() - started
    reasons: dict[str, int] = {}
    for d in devices:
        for reason, n in damage_by_reason(d.reader.stats()).items():
            reasons[reason] = reasons.get(reason, 0) + n
    total = sum(reasons.values())
    damaged = f"{total}" + (f" ({_counts(reasons)})" if total else "")
    lines = [
        f"kavro-schema: {run.frames} frames ({_megabytes(run.nbytes)}) from {len(devices)} devices"
        f" in {elapsed:.1f} s; dropped by the queue bound: {dropped}; damaged records: {damaged}"
    ]
    for d in devices:
        lines.append(
            f"kavro-schema: {d.path}: {d.tally.frames} frames ({_megabytes(d.tally.bytes)});"
            f" dropped by the queue bound: {d.reader.dropped()}"
        )
        if d.tally.streams:
            lines += d.tally.table()
    if run.capture is not None:
        lines.append(f"kavro-schema: saved {run.capture.packets} packets to {run.capture.path}")
    for line in lines:
        console.note(line)
    return EXIT_OK


def _damaged(run: _Run) -> int:
    return sum(d.reader.stats().damaged for d in run.devices)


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
    deadline = started + args.duration if args.duration else None
    for d in run.devices:
        d.reader.start()
    tasks = [asyncio.create_task(_consume(run, d)) for d in run.devices]
    rate = _Rate()
    next_status = next_presence = time.monotonic()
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
                absent = sum(1 for d in run.devices if not d.present)
                state = f"  [waiting for {absent} of {len(run.devices)} devices]" if absent else ""
                run.console.status(
                    f"{run.frames} frames  {fps:.1f} frames/s  {bps / 1e6:.2f} MB/s"
                    f"  dropped {run.dropped}  damaged {_damaged(run)}{state}"
                )
            wake = min(next_presence, next_status)
            if deadline is not None:
                wake = min(wake, deadline)
            try:
                await asyncio.wait_for(stop.wait(), max(0.0, wake - time.monotonic()))
            except TimeoutError:
                pass
    finally:
        # Frames still queued when the run ends are not printed, as with one
        # device.
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        for d in run.devices:
            await d.reader.aclose()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(signum)


async def _consume(run: _Run, d: _Device) -> None:
    assert run.stop is not None
    render = frame_json if run.args.json else None
    while True:
        batch = await d.reader.poll_batch(max_frames=run.remaining)
        if not batch:
            return  # closed
        if run.args.count:
            # Another device may have used up the count while this one waited.
            batch = batch[: run.remaining]
            run.remaining -= len(batch)
        for f in batch:
            d.tally.add(f)
        if run.capture is not None:
            for f in batch:
                run.capture.write(f, device=d.path)
            _save_damaged(d.reader, run.capture, d.path)
        if render is not None:
            text = "".join(frame_json(f, device=d.path) + "\n" for f in batch)
        else:
            text = "".join(f"{d.path}  {format_frame(f)}\n" for f in batch)
        run.console.out(text)
        if run.args.count and run.remaining <= 0:
            run.stop.set()
            return


def _check_presence(run: _Run) -> None:
    for d in run.devices:
        here = os.path.exists(d.path)
        if here and not d.present:
            run.console.note(f"kavro-schema: {d.path} is here; listening")
        elif d.present and not here:
            run.console.note(f"kavro-schema: {d.path} went away; waiting for it to come back")
        d.present = here

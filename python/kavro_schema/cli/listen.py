"""`kavro-schema listen`: print the frames a device sends."""

from __future__ import annotations

import argparse
import collections
import os
import signal
import sys
import time
from typing import Any

from kavro_schema.capture import CaptureError, CaptureWriter
from kavro_schema.cli.devices import _POLL_MS, _open_tty, _require_reader
from kavro_schema.cli.exits import EXIT_OK, CommandError, _raise_interrupt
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

_STATUS_EVERY_S = 0.25
# Damaged records held for the recorder between two polls, at most.
_KEEP_DAMAGED_BYTES = 4 << 20
_PRESENCE_EVERY_S = 0.5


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


def _link_state(stats: Any) -> str:
    if not stats.connected:
        return "waiting for the device"
    # A stall is declared once and recovered once; more stalls than
    # recoveries means the one declared last is still on.
    return "stalled" if stats.stalls > stats.recoveries else "connected"


def _damaged(stats: Any) -> str:
    reasons = damage_by_reason(stats, oversized=False)
    return f"{stats.damaged}" + (f" ({_counts(reasons)})" if reasons else "")


def cmd_listen(args: argparse.Namespace) -> int:
    reader_class = _require_reader()
    path = args.path
    probe = _open_tty(path, os.O_RDWR)
    console = Console(status=sys.stderr.isatty())
    tally = StreamTally()
    rate = _Rate()
    started = time.monotonic()
    deadline = started + args.duration if args.duration else None
    remaining = args.count or 0
    capture = _open_capture(args.save, path) if args.save else None

    signal.signal(signal.SIGTERM, _raise_interrupt)
    # The library's lines come through logging, clear of the status line;
    # its damage lines and link events only with --verbose.
    with NativeLines(console.note, verbose=args.verbose):
        try:
            if capture is not None:
                reader = reader_class(path, max_depth=args.max_depth, keep_damaged=_KEEP_DAMAGED_BYTES)
            else:
                reader = reader_class(path, max_depth=args.max_depth)
        finally:
            # Closed only after the Reader holds its own descriptor, so that
            # the device never sees its last close (and a hang-up) between.
            if probe is not None:
                os.close(probe)
        present = probe is not None
        if not present:
            console.note(f"kavro-schema: waiting for {path} to appear (Ctrl-C to stop)")
        reader.start()
        next_status = next_presence = time.monotonic()
        try:
            while True:
                timeout_ms = _POLL_MS
                if deadline is not None:
                    timeout_ms = max(0, min(timeout_ms, int((deadline - time.monotonic()) * 1000)))
                frames = reader.poll_batch(timeout_ms, remaining)
                if frames:
                    for f in frames:
                        tally.add(f)
                    if capture is not None:
                        for f in frames:
                            capture.write(f, device=path)
                    render = frame_json if args.json else format_frame
                    console.out("".join(render(f) + "\n" for f in frames))
                    if remaining:
                        remaining -= len(frames)
                        if remaining <= 0:
                            break
                if capture is not None:
                    _save_damaged(reader, capture, path)
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    break
                if now >= next_presence:
                    next_presence = now + _PRESENCE_EVERY_S
                    here = os.path.exists(path)
                    if here and not present:
                        # The Reader opens a returning device by itself, at once.
                        console.note(f"kavro-schema: {path} is here; listening")
                    elif present and not here:
                        console.note(f"kavro-schema: {path} went away; waiting for it to come back")
                    present = here
                if now >= next_status:
                    next_status = now + _STATUS_EVERY_S
                    fps, bps = rate.update(now, tally.frames, tally.bytes)
                    stats = reader.stats()
                    console.status(
                        f"{tally.frames} frames  {fps:.1f} frames/s  {bps / 1e6:.2f} MB/s"
                        f"  dropped {stats.inbox_dropped}  damaged {_damaged(stats)}"
                        f"  [{_link_state(stats)}]"
                    )
        except KeyboardInterrupt:
            pass
        finally:
            reader.stop()
            if capture is not None:
                _save_damaged(reader, capture, path)
                capture.close()
            console.end_status()
        stats = reader.stats()
        streams = reader.stream_stats()
    elapsed = time.monotonic() - started
    lines = [
        f"kavro-schema: {tally.frames} frames ({_megabytes(tally.bytes)}) in {elapsed:.1f} s;"
        f" dropped by the queue bound: {stats.inbox_dropped}; damaged records: {_damaged(stats)}",
        f"kavro-schema: link opened {stats.opens} times, lost {stats.links_lost} times",
    ]
    if tally.streams or streams:
        lines += tally.table(streams)
    if capture is not None:
        saved = f"kavro-schema: saved {capture.packets} packets to {capture.path}"
        if capture.damaged:
            saved += f" ({capture.damaged} of them damaged records)"
        if capture.lost_damaged:
            saved += f"; {capture.lost_damaged} damaged records were not kept"
        lines.append(saved)
    for line in lines:
        console.note(line)
    return EXIT_OK


def _save_damaged(reader: Any, capture: CaptureWriter, device: str) -> None:
    records, lost = reader.take_damaged()
    for rx_ns, reason, record in records:
        capture.write_damaged(record, reason, rx_ns, device=device)
    capture.lost_damaged += lost


def _open_capture(save: str, device: str) -> CaptureWriter:
    try:
        return CaptureWriter(save, device)
    except OSError as exc:
        raise CommandError(f"cannot write {save}: {exc.strerror}") from None
    except CaptureError as exc:
        raise CommandError(str(exc)) from None

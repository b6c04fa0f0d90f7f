"""`kavro-schema demo`: listen to a simulated device, send it a command by
its fields and show the answer by field, and account for every frame it
sent."""

from __future__ import annotations

import argparse
import signal
import time
from typing import Any, Optional

from kavro_schema import sim as simmod
from kavro_schema.schema import Schema
from kavro_schema.cli.devices import _POLL_MS, _require_reader
from kavro_schema.cli.exits import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_OK, _raise_interrupt
from kavro_schema.cli.fields import FieldRenderer, format_value
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import Console, StreamTally, _counts, damage_by_reason
from kavro_schema.sending import send_fields

# How long the end of the demo waits for the answer and for the last records
# the device wrote; a correct link needs a few milliseconds of it.
_SETTLE_S = 10.0
_SETTLE_POLL_MS = 10


def cmd_demo(args: argparse.Namespace) -> int:
    reader_class = _require_reader()
    say = Console(status=False)

    def out(text: str) -> None:
        say.out(text + "\n")

    signal.signal(signal.SIGTERM, _raise_interrupt)
    tally = StreamTally()
    keyframes = 0
    samples_shown = 0
    command = {"mode": "armed", "gain": 1.5}
    sent_at: Optional[float] = None
    sent_seq: Optional[int] = None
    answer: Optional[tuple[float, str]] = None
    # The device's own description of its streams: the device answers the
    # command by it, and it gives the telemetry's and the answer's fields,
    # as `--schema` does for listen.
    described = Schema.loads(simmod.SCHEMA, source="the simulator's description")
    fields = FieldRenderer(described)

    def take(frames: list[Any]) -> None:
        nonlocal keyframes, samples_shown, answer
        for f in frames:
            tally.add(f)
            if f.stream_id == simmod.VIDEO_STREAM and bytes(f.payload[:4]) == b"KEY ":
                keyframes += 1
            if f.stream_id == simmod.TELEMETRY_STREAM and samples_shown < 3:
                samples_shown += 1
                out("  " + fields.line(f, f"telemetry seq {f.seq}: {bytes(f.payload).hex()}"))
            if f.stream_id == simmod.CONTROL_STREAM and f.seq == sent_seq and answer is None and sent_at is not None:
                answer = (time.monotonic() - sent_at, fields.line(f, repr(bytes(f.payload))))
                out(f"  <- answer on stream {f.stream_id} seq {f.seq} after {answer[0] * 1000:.1f} ms: {answer[1]}")

    with NativeLines(say.note, verbose=args.verbose):
        hz, fps, gop = 100, 30, 30
        device = simmod.SimulatedDevice(
            telemetry_hz=hz, video_fps=fps, keyframe_interval=gop, damage_every=args.damage_every, playing=False,
            schema=described,
        )
        with device:
            out(f"simulated device at {device.path}")
            out(
                f"  telemetry on stream {simmod.TELEMETRY_STREAM} at {hz} Hz, video on stream "
                f"{simmod.VIDEO_STREAM} at {fps} fps with a keyframe every {gop} frames,"
            )
            out(
                f"  every {args.damage_every}th telemetry frame damaged on the way, commands answered by field"
                f" on stream {simmod.CONTROL_STREAM}"
                if args.damage_every
                else f"  no damaged frames, commands answered by field on stream {simmod.CONTROL_STREAM}"
            )
            reader = reader_class(device.path, max_depth=args.max_depth)
            if reader.connected:
                # The reader has the terminal open: from now on nobody else
                # can open it and take frames from it.
                device.exclusive()
            reader.start()
            started = time.monotonic()
            try:
                device.resume()
                out(f"listening for {args.seconds:g} s ...")
                end = started + args.seconds
                next_report = started + 1.0
                while True:
                    now = time.monotonic()
                    if now >= end:
                        break
                    take(reader.poll_batch(max(0, min(_POLL_MS, int((end - now) * 1000)))))
                    now = time.monotonic()
                    if sent_at is None and now >= started + args.seconds / 3:
                        sent_seq = send_fields(reader, described, "command", command)
                        sent_at = time.monotonic()
                        shown = " ".join(f"{k}={format_value(v)}" for k, v in command.items())
                        out(f"  -> sent command on stream {simmod.CONTROL_STREAM} seq {sent_seq}: {shown}")
                    if now >= next_report:
                        next_report += 1.0
                        out(
                            f"  {now - started:4.1f} s: {tally.frames} frames received,"
                            f" {reader.dropped()} dropped, {reader.stats().damaged} damaged records reported"
                        )
                # Stop the device, let the answer and everything else it wrote
                # arrive, then count.
                device.pause()
                wait_until = time.monotonic() + _SETTLE_S
                while answer is None and time.monotonic() < wait_until:
                    take(reader.poll_batch(_POLL_MS))
                device.flush(timeout=_SETTLE_S)
                sent = device.stats()
                # Good frames show up in the queue, damaged records only in
                # the counters, and the last record written may be a damaged
                # one: wait for both, or stopping the reader would cut off
                # records the device wrote and the reader had yet to read.
                while (
                    tally.frames + reader.dropped() < sent.total_frames
                    or reader.stats().damaged < sent.total_damaged
                ) and time.monotonic() < wait_until:
                    take(reader.poll_batch(_SETTLE_POLL_MS))
            except KeyboardInterrupt:
                out("interrupted")
                return EXIT_INTERRUPTED
            finally:
                reader.stop()
            take(reader.poll_batch(0))
            stats = reader.stats()
            dropped = stats.inbox_dropped
            elapsed = time.monotonic() - started
    reported = damage_by_reason(stats, oversized=False)
    damaged = stats.damaged
    frames_ok = tally.frames + dropped == sent.total_frames
    damage_ok = damaged == sent.total_damaged
    lines = [
        f"summary after {elapsed:.1f} s",
        f"  the device sent      {sent.total_frames:>6} frames: telemetry {sent.frames.get(simmod.TELEMETRY_STREAM, 0)},"
        f" video {sent.frames.get(simmod.VIDEO_STREAM, 0)} ({sent.keyframes} keyframes),"
        f" answers {sent.frames.get(simmod.REPLY_STREAM, 0) + sent.frames.get(simmod.CONTROL_STREAM, 0)}",
        f"                       {sent.total_damaged:>6} damaged records"
        + (f": {_counts(sent.damaged)}" if sent.total_damaged else ""),
        f"  received             {tally.frames:>6} frames ({keyframes} keyframes)",
        f"  dropped (queue bound){dropped:>7}",
        f"  damaged reported     {damaged:>6}" + (f": {_counts(reported)}" if reported else ""),
    ]
    if sent.overruns:
        lines.append(f"  not sent: {sent.overruns} frames skipped by the device while its output was full")
    problems = []
    if not frames_ok:
        problems.append(
            f"{tally.frames} received + {dropped} dropped != {sent.total_frames} sent"
        )
    if not damage_ok:
        problems.append(f"{damaged} damaged records reported != {sent.total_damaged} sent")
    if answer is None:
        problems.append("the device's answer to the command did not arrive")
    if problems:
        lines.append("NOT accounted for: " + "; ".join(problems))
    else:
        lines.append(
            f"every frame is accounted for: {tally.frames} received + {dropped} dropped"
            f" = {sent.total_frames} sent; {damaged} damaged records reported"
            f" = {sent.total_damaged} sent; the command was answered"
        )
    out("\n".join(lines))
    return EXIT_FAILURE if problems else EXIT_OK

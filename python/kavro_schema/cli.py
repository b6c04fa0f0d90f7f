"""The `kavro-schema` command line: listen to a device, send it a message,
decode a capture, or run the whole thing against a simulated device.

    kavro-schema listen PATH [--json] [--count N] [--duration S]
    kavro-schema send PATH --stream ID --seq N [--ts-ns NS] (--payload TEXT | --hex HEX | --file F)
    kavro-schema decode FILE|- [--summary] [--json]
    kavro-schema demo [--seconds S]
    kavro-schema sim

Exit codes: 0 success, 1 a run-time failure (device, file), 2 bad arguments
(with argparse's usage line), 130 interrupted (except `listen`, which Ctrl-C
ends normally).

The native decoder reports each damaged record on standard error. `listen`,
`decode` and `demo` take over the process's standard error descriptor while
they run so that they can count those lines (`--verbose` still shows each);
any other line of the library is passed through unchanged.
"""

from __future__ import annotations

import argparse
import collections
import io
import json
import os
import select
import signal
import stat
import sys
import termios
import threading
import time
import tty
from collections.abc import Callable, Iterable
from typing import IO, Any, Optional

import kavro_schema
from kavro_schema import sim as simmod
from kavro_schema.wire import Deframer, encode_framed

_UINT32_MAX = 2**32 - 1
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_POLL_MS = 100  # longest wait in the native poll: bounds the reaction to Ctrl-C
_STATUS_EVERY_S = 0.25
_PRESENCE_EVERY_S = 0.5
_PREVIEW_BYTES = 16

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A failure to report in one line, with exit code 1."""


# -- argument types -----------------------------------------------------------


def _int_in(low: int, high: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            try:
                value = int(text, 0)  # 0x10, 0o20, 0b10000
            except ValueError:
                raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is out of range for {what} ({low}..{high})")
        return value

    parse.__name__ = what  # argparse names the type in its messages
    return parse


_uint32 = _int_in(0, _UINT32_MAX, "an unsigned 32-bit value")
_int64 = _int_in(_INT64_MIN, _INT64_MAX, "a signed 64-bit value")
_positive_int = _int_in(1, 2**63 - 1, "a positive count")


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _hex_bytes(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hexadecimal bytes: {text!r}") from None


# -- formatting -----------------------------------------------------------------


def format_ts(ts_ns: int) -> str:
    """Seconds with nine decimals: 3000000004 gives "3.000000004", -1 gives
    "-0.000000001"."""
    sign = "-" if ts_ns < 0 else ""
    seconds, nanos = divmod(abs(ts_ns), 1_000_000_000)
    return f"{sign}{seconds}.{nanos:09d}"


def format_frame(frame: Any) -> str:
    payload = frame.payload
    preview = bytes(payload[:_PREVIEW_BYTES]).hex()
    if len(payload) > _PREVIEW_BYTES:
        preview += "..."
    return (
        f"stream {frame.stream_id:<5} seq {frame.seq:<10} ts {format_ts(frame.ts_ns):>16}"
        f" {len(payload):>8} B  {preview}"
    ).rstrip()


def frame_json(frame: Any) -> str:
    payload = frame.payload
    return json.dumps(
        {
            "stream_id": frame.stream_id,
            "seq": frame.seq,
            "ts_ns": frame.ts_ns,
            "size": len(payload),
            "payload": bytes(payload).hex(),
        },
        separators=(",", ":"),
    )


def _megabytes(n: int) -> str:
    return f"{n / 1e6:.2f} MB"


def _counts(counter: dict[str, int]) -> str:
    return ", ".join(f"{name} {n}" for name, n in sorted(counter.items()))


class StreamTally:
    """Per-stream account of frames seen: count, bytes, sequence numbers and
    the sequence numbers missing between consecutive frames."""

    def __init__(self) -> None:
        self.frames = 0
        self.bytes = 0
        self.streams: dict[int, dict[str, int]] = {}

    def add(self, frame: Any) -> None:
        size = len(frame.payload)
        self.frames += 1
        self.bytes += size
        seq = frame.seq
        s = self.streams.get(frame.stream_id)
        if s is None:
            self.streams[frame.stream_id] = {
                "frames": 1, "bytes": size, "first_seq": seq, "last_seq": seq, "missing_seq": 0,
            }
            return
        s["frames"] += 1
        s["bytes"] += size
        if seq > s["last_seq"] + 1:
            s["missing_seq"] += seq - s["last_seq"] - 1
        s["last_seq"] = seq

    def table(self) -> list[str]:
        lines = [f"  {'stream':>10} {'frames':>9} {'bytes':>12} {'first seq':>10} {'last seq':>10} {'missing seq':>11}"]
        for sid in sorted(self.streams):
            s = self.streams[sid]
            lines.append(
                f"  {sid:>10} {s['frames']:>9} {s['bytes']:>12} {s['first_seq']:>10}"
                f" {s['last_seq']:>10} {s['missing_seq']:>11}"
            )
        return lines

    def as_json(self) -> dict[str, Any]:
        return {str(sid): dict(s) for sid, s in sorted(self.streams.items())}


# -- terminal output ------------------------------------------------------------


class Console:
    """Serialises what the command writes: frames on standard output, notes
    and the live status line on standard error. The status line is drawn
    only when standard error is a terminal, and is cleared before anything
    else is written and redrawn after."""

    def __init__(self, status: bool) -> None:
        self._lock = threading.Lock()
        self._status_enabled = status
        # Frames only disturb the status line when they go to a terminal too.
        self._out_is_tty = status and sys.stdout.isatty()
        self._status = ""  # guarded by _lock
        self._shown = False  # guarded by _lock

    def _clear_locked(self) -> None:
        if self._shown:
            sys.stderr.write("\r\x1b[K")
            self._shown = False

    def _draw_locked(self) -> None:
        if self._status_enabled and self._status:
            sys.stderr.write("\r\x1b[K" + self._status)
            sys.stderr.flush()
            self._shown = True

    def out(self, text: str) -> None:
        """Writes `text` to standard output and flushes it."""
        if not text:
            return
        with self._lock:
            if self._out_is_tty:
                self._clear_locked()
                sys.stderr.flush()
            sys.stdout.write(text)
            sys.stdout.flush()
            if self._out_is_tty:
                self._draw_locked()

    def note(self, line: str) -> None:
        """Writes one line to standard error."""
        with self._lock:
            self._clear_locked()
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
            self._draw_locked()

    def status(self, text: str) -> None:
        if not self._status_enabled:
            return
        with self._lock:
            self._status = text
            self._draw_locked()

    def end_status(self) -> None:
        with self._lock:
            self._clear_locked()
            self._status = ""
            sys.stderr.flush()


class NativeLog:
    """Takes over file descriptor 2 while it is entered, to count the damaged
    records that the native decoder reports there.

    Python's own `sys.stderr` keeps writing to the original standard error.
    A thread reads the native lines: each damaged-record line adds to
    `damaged` (by reason: "COBS" or the decoder's status name) and is passed
    to `on_damage`; any other line goes to `on_other`. `active` tells
    whether fd 2 could be taken over; when it could not, nothing is counted.
    Once the context has been left, every native line has been counted.
    """

    _COBS = "kavro-schema: COBS decode failed"
    _DROPPED = "kavro-schema: frame decode dropped: "

    def __init__(
        self,
        on_damage: Optional[Callable[[str], None]] = None,
        on_other: Optional[Callable[[str], None]] = None,
    ) -> None:
        self.on_damage = on_damage
        self.on_other = on_other
        self.damaged: collections.Counter[str] = collections.Counter()
        self.active = False
        self._lock = threading.Lock()
        self._saved = -1
        self._read_fd = -1
        self._thread: Optional[threading.Thread] = None
        self._orig_stderr: Optional[IO[str]] = None

    @property
    def total(self) -> int:
        with self._lock:
            return sum(self.damaged.values())

    def counts(self) -> dict[str, int]:
        with self._lock:
            return dict(self.damaged)

    def __enter__(self) -> "NativeLog":
        sys.stderr.flush()
        try:
            saved = os.dup(2)
        except OSError:
            return self
        try:
            read_fd, write_fd = os.pipe()
        except OSError:
            os.close(saved)
            return self
        os.set_inheritable(read_fd, False)
        os.dup2(write_fd, 2)
        os.close(write_fd)
        self._saved, self._read_fd = saved, read_fd
        self._orig_stderr = sys.stderr
        encoding = getattr(sys.stderr, "encoding", None) or "utf-8"
        sys.stderr = io.TextIOWrapper(
            io.FileIO(saved, "w", closefd=False),
            encoding=encoding,
            errors="backslashreplace",
            line_buffering=True,
            write_through=True,
        )
        self._thread = threading.Thread(target=self._pump, name="ks_stderr", daemon=True)
        self._thread.start()
        self.active = True
        return self

    def __exit__(self, *exc: object) -> None:
        if self._thread is None:
            return
        sys.stderr.flush()
        # Giving fd 2 back closes the pipe's last write end: the thread then
        # reads the end of the stream and returns.
        os.dup2(self._saved, 2)
        assert self._thread is not None
        self._thread.join(timeout=10)
        os.close(self._read_fd)
        replacement = sys.stderr
        if self._orig_stderr is not None:
            sys.stderr = self._orig_stderr
        replacement.close()
        os.close(self._saved)
        self._thread = None

    def _pump(self) -> None:
        pending = b""
        while True:
            try:
                data = os.read(self._read_fd, 65536)
            except OSError:
                data = b""
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self._line(line.decode("utf-8", "replace"))
        if pending:
            self._line(pending.decode("utf-8", "replace"))

    def _line(self, line: str) -> None:
        reason = None
        if line.startswith(self._COBS):
            reason = "COBS"
        elif line.startswith(self._DROPPED):
            reason = line[len(self._DROPPED) :].strip() or "unknown"
        if reason is None:
            if self.on_other is not None:
                self.on_other(line)
            return
        with self._lock:
            self.damaged[reason] += 1
        if self.on_damage is not None:
            self.on_damage(line)


# -- devices --------------------------------------------------------------------


def _require_reader() -> Any:
    reader_class = getattr(kavro_schema, "Reader", None)
    if reader_class is None:
        raise CommandError("this installation of kavro_schema has no Reader")
    return reader_class


def _open_tty(path: str, flags: int) -> Optional[int]:
    """Opens a serial device for the tools: the descriptor, or None when the
    path does not exist. CommandError, in one line, for anything that is not
    a serial device or cannot be opened."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise CommandError(f"cannot open {path}: {exc.strerror}") from None
    if not stat.S_ISCHR(st.st_mode):
        raise CommandError(f"{path} is not a serial device")
    try:
        fd = os.open(path, flags | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except PermissionError as exc:
        raise CommandError(
            f"cannot open {path}: {exc.strerror} (is your user in the group that owns it?)"
        ) from None
    except OSError as exc:
        raise CommandError(f"cannot open {path}: {exc.strerror}") from None
    if not os.isatty(fd):
        os.close(fd)
        raise CommandError(f"{path} is not a serial device")
    return fd


def _set_raw(fd: int) -> None:
    """Raw mode, as the library sets it: bytes pass unchanged both ways."""
    attrs = termios.tcgetattr(fd)
    tty.cfmakeraw(attrs)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def _raise_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


# -- listen ---------------------------------------------------------------------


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

    signal.signal(signal.SIGTERM, _raise_interrupt)
    log = NativeLog(
        on_damage=console.note if args.verbose else None,
        on_other=console.note,
    )
    with log:
        try:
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
                    render = frame_json if args.json else format_frame
                    console.out("".join(render(f) + "\n" for f in frames))
                    if remaining:
                        remaining -= len(frames)
                        if remaining <= 0:
                            break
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
                    state = "" if present else "  [waiting for device]"
                    console.status(
                        f"{tally.frames} frames  {fps:.1f} frames/s  {bps / 1e6:.2f} MB/s"
                        f"  dropped {reader.dropped()}  damaged {log.total}{state}"
                    )
        except KeyboardInterrupt:
            pass
        finally:
            reader.stop()
            console.end_status()
        dropped = reader.dropped()
    elapsed = time.monotonic() - started
    damaged = f"{log.total}" + (f" ({_counts(log.counts())})" if log.total else "")
    if not log.active:
        damaged = "not counted (standard error could not be read)"
    lines = [
        f"kavro-schema: {tally.frames} frames ({_megabytes(tally.bytes)}) in {elapsed:.1f} s;"
        f" dropped by the queue bound: {dropped}; damaged records: {damaged}"
    ]
    if tally.streams:
        lines += tally.table()
    for line in lines:
        console.note(line)
    return EXIT_OK


# -- send -----------------------------------------------------------------------


def _write_all(fd: int, data: bytes, timeout: float) -> None:
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    while view:
        try:
            n = os.write(fd, view)
        except BlockingIOError:
            n = 0
        if n:
            view = view[n:]
            continue
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise CommandError(
                f"the device took {len(data) - len(view)} of {len(data)} bytes in {timeout:g} s; gave up"
            )
        select.select([], [fd], [], remaining)


def cmd_send(args: argparse.Namespace) -> int:
    if args.file is not None:
        try:
            with open(args.file, "rb") as f:
                payload = f.read()
        except OSError as exc:
            raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    elif args.hex is not None:
        payload = args.hex
    else:
        payload = args.payload.encode("utf-8")
    ts_ns = args.ts_ns if args.ts_ns is not None else time.time_ns()
    data = encode_framed(args.stream, args.seq, ts_ns, payload)
    # Written directly rather than through a Reader: opening the device for
    # writing only leaves every incoming byte to a `listen` running meanwhile.
    fd = _open_tty(args.path, os.O_WRONLY)
    if fd is None:
        raise CommandError(f"cannot open {args.path}: no such device")
    try:
        _set_raw(fd)
        _write_all(fd, data, args.timeout)
    except termios.error as exc:
        raise CommandError(f"cannot set up {args.path}: {exc.args[-1]}") from None
    except OSError as exc:
        raise CommandError(f"cannot write to {args.path}: {exc.strerror}") from None
    finally:
        os.close(fd)
    print(
        f"sent stream {args.stream} seq {args.seq} ts {format_ts(ts_ns)}:"
        f" {len(payload)} bytes of payload, {len(data)} bytes on the wire to {args.path}"
    )
    return EXIT_OK


# -- decode ---------------------------------------------------------------------


def _chunks(src: IO[bytes], size: int) -> Iterable[bytes]:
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
    deframer = Deframer(max_record=args.max_record)
    render = frame_json if args.json else format_frame
    log = NativeLog(on_damage=console.note if args.verbose else None, on_other=console.note)
    try:
        with log:
            for chunk in _chunks(src, args.chunk_size):
                frames = deframer.feed(chunk)
                for f in frames:
                    tally.add(f)
                if frames and not args.summary:
                    console.out("".join(render(f) + "\n" for f in frames))
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    finally:
        if close:
            src.close()

    reasons = log.counts()
    if deframer.oversized:
        reasons["oversized"] = deframer.oversized
    if not log.active and deframer.damaged != sum(reasons.values()):
        reasons = {"unknown": deframer.damaged}
    account = {
        "frames": deframer.frames,
        "payload_bytes": tally.bytes,
        "input_bytes": deframer.bytes_in,
        "damaged": deframer.damaged,
        "damaged_by_reason": dict(sorted(reasons.items())),
        "unfinished_bytes": deframer.pending,
    }
    if args.summary and args.json:
        account["streams"] = tally.as_json()
        console.out(json.dumps(account) + "\n")
        return EXIT_OK
    text = (
        f"{deframer.frames} frames ({tally.bytes} payload bytes) from {deframer.bytes_in} bytes;"
        f" damaged records: {deframer.damaged}"
    )
    if deframer.damaged:
        text += f" ({_counts(reasons)})"
    if deframer.pending:
        text += f"; {deframer.pending} bytes of an unfinished record at the end"
    if args.summary:
        console.out("\n".join([text] + (tally.table() if tally.streams else [])) + "\n")
    else:
        console.note("kavro-schema: " + text)
    return EXIT_OK


# -- demo -----------------------------------------------------------------------


def cmd_demo(args: argparse.Namespace) -> int:
    reader_class = _require_reader()
    say = Console(status=False)

    def out(text: str) -> None:
        say.out(text + "\n")

    signal.signal(signal.SIGTERM, _raise_interrupt)
    log = NativeLog(on_damage=say.note if args.verbose else None, on_other=say.note)
    tally = StreamTally()
    keyframes = 0
    samples_shown = 0
    control = b"ping from the kavro-schema demo"
    sent_at: Optional[float] = None
    answer: Optional[tuple[float, bytes]] = None

    def take(frames: list[Any]) -> None:
        nonlocal keyframes, samples_shown, answer
        for f in frames:
            tally.add(f)
            if f.stream_id == simmod.VIDEO_STREAM and bytes(f.payload[:4]) == b"KEY ":
                keyframes += 1
            if f.stream_id == simmod.TELEMETRY_STREAM and samples_shown < 3:
                samples_shown += 1
                out(f"  telemetry seq {f.seq}: {simmod.describe_telemetry(f.payload)}")
            if f.stream_id == simmod.REPLY_STREAM and f.seq == 1 and answer is None and sent_at is not None:
                answer = (time.monotonic() - sent_at, bytes(f.payload))
                out(f"  <- answer on stream {f.stream_id} seq {f.seq} after {answer[0] * 1000:.1f} ms: {answer[1]!r}")

    with log:
        hz, fps, gop = 100, 30, 30
        device = simmod.SimulatedDevice(
            telemetry_hz=hz, video_fps=fps, keyframe_interval=gop, damage_every=args.damage_every, playing=False
        )
        with device:
            out(f"simulated device at {device.path}")
            out(
                f"  telemetry on stream {simmod.TELEMETRY_STREAM} at {hz} Hz, video on stream "
                f"{simmod.VIDEO_STREAM} at {fps} fps with a keyframe every {gop} frames,"
            )
            out(
                f"  every {args.damage_every}th telemetry frame damaged on the way, answers on stream {simmod.REPLY_STREAM}"
                if args.damage_every
                else f"  no damaged frames, answers on stream {simmod.REPLY_STREAM}"
            )
            reader = reader_class(device.path, max_depth=args.max_depth)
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
                        reader.send(simmod.CONTROL_STREAM, 1, time.time_ns(), control)
                        sent_at = time.monotonic()
                        out(f"  -> sent a control message on stream {simmod.CONTROL_STREAM} seq 1: {control!r}")
                    if now >= next_report:
                        next_report += 1.0
                        out(
                            f"  {now - started:4.1f} s: {tally.frames} frames received,"
                            f" {reader.dropped()} dropped, {log.total} damaged records reported"
                        )
                # Stop the device, let the answer and everything else it wrote
                # arrive, then count.
                device.pause()
                wait_until = time.monotonic() + 10
                while answer is None and time.monotonic() < wait_until:
                    take(reader.poll_batch(_POLL_MS))
                device.flush(timeout=10)
                sent = device.stats()
                while (
                    tally.frames + reader.dropped() < sent.total_frames
                    and time.monotonic() < wait_until
                ):
                    take(reader.poll_batch(_POLL_MS))
            except KeyboardInterrupt:
                out("interrupted")
                return EXIT_INTERRUPTED
            finally:
                reader.stop()
            take(reader.poll_batch(0))
            dropped = reader.dropped()
            elapsed = time.monotonic() - started
    # The log is closed: every native line has been counted.
    reported = log.counts()
    frames_ok = tally.frames + dropped == sent.total_frames
    damage_ok = (not log.active) or log.total == sent.total_damaged
    lines = [
        f"summary after {elapsed:.1f} s",
        f"  the device sent      {sent.total_frames:>6} frames: telemetry {sent.frames.get(simmod.TELEMETRY_STREAM, 0)},"
        f" video {sent.frames.get(simmod.VIDEO_STREAM, 0)} ({sent.keyframes} keyframes),"
        f" answers {sent.frames.get(simmod.REPLY_STREAM, 0)}",
        f"                       {sent.total_damaged:>6} damaged records"
        + (f": {_counts(sent.damaged)}" if sent.total_damaged else ""),
        f"  received             {tally.frames:>6} frames ({keyframes} keyframes)",
        f"  dropped (queue bound){dropped:>7}",
        f"  damaged reported     {log.total:>6}" + (f": {_counts(reported)}" if reported else "")
        + ("" if log.active else " (standard error could not be read)"),
    ]
    if sent.overruns:
        lines.append(f"  not sent: {sent.overruns} frames skipped by the device while its output was full")
    problems = []
    if not frames_ok:
        problems.append(
            f"{tally.frames} received + {dropped} dropped != {sent.total_frames} sent"
        )
    if not damage_ok:
        problems.append(f"{log.total} damaged records reported != {sent.total_damaged} sent")
    if answer is None:
        problems.append("the device's answer to the control message did not arrive")
    if problems:
        lines.append("NOT accounted for: " + "; ".join(problems))
    else:
        lines.append(
            f"every frame is accounted for: {tally.frames} received + {dropped} dropped"
            f" = {sent.total_frames} sent; {log.total} damaged records reported"
            f" = {sent.total_damaged} sent; the control message was answered"
        )
    out("\n".join(lines))
    return EXIT_FAILURE if problems else EXIT_OK


# -- command line -----------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kavro-schema",
        description="Exchange framed messages with a device over a USB CDC-ACM serial port.",
    )
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("listen", help="print the frames a device sends", description=(
        "Print the frames a device sends as they arrive. Ctrl-C stops and prints a summary per stream."))
    p.add_argument("path", metavar="PATH", help="the serial device, e.g. /dev/ttyACM0")
    p.add_argument("--json", action="store_true", help="one JSON object per frame")
    p.add_argument("--count", type=_positive_int, metavar="N", help="stop after N frames")
    p.add_argument("--duration", type=_positive_float, metavar="S", help="stop after S seconds")
    p.add_argument("--max-depth", type=_positive_int, default=4096, metavar="N",
                   help="frames kept while waiting to be printed; older ones are dropped (default 4096)")
    p.add_argument("-v", "--verbose", action="store_true", help="show each damaged record as it is reported")
    p.set_defaults(run=cmd_listen)

    p = sub.add_parser("send", help="send one message to a device", description=(
        "Send one message to a device. The device is opened for writing only, "
        "so a `listen` running meanwhile still receives everything."))
    p.add_argument("path", metavar="PATH", help="the serial device")
    p.add_argument("--stream", type=_uint32, required=True, metavar="ID", help="stream id (unsigned 32-bit)")
    p.add_argument("--seq", type=_uint32, required=True, metavar="N", help="sequence number (unsigned 32-bit)")
    p.add_argument("--ts-ns", type=_int64, metavar="NS", help="timestamp in nanoseconds (default: the current time)")
    body = p.add_mutually_exclusive_group(required=True)
    body.add_argument("--payload", metavar="TEXT", help="payload as text, sent as UTF-8")
    body.add_argument("--hex", type=_hex_bytes, metavar="HEX", help="payload as hexadecimal bytes")
    body.add_argument("--file", metavar="F", help="payload from a file")
    p.add_argument("--timeout", type=_positive_float, default=5.0, metavar="S",
                   help="give up when the device has not taken the message within S seconds (default 5)")
    p.set_defaults(run=cmd_send)

    p = sub.add_parser("decode", help="decode a captured byte stream", description=(
        "Decode a captured byte stream (a file, or - for standard input) chunk by chunk. "
        "Damaged records are skipped and counted."))
    p.add_argument("file", metavar="FILE", help="the capture, or - for standard input")
    p.add_argument("--summary", action="store_true", help="print a summary per stream instead of the frames")
    p.add_argument("--json", action="store_true", help="JSON: one object per frame, or one for the summary")
    p.add_argument("-v", "--verbose", action="store_true", help="show each damaged record as it is reported")
    p.add_argument("--chunk-size", type=_positive_int, default=1 << 20, metavar="BYTES", help=argparse.SUPPRESS)
    p.add_argument("--max-record", type=_positive_int, default=64 << 20, metavar="BYTES",
                   help="longest record kept; a longer one counts as damaged (default 64 MiB)")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser("demo", help="listen to a simulated device and account for every frame", description=(
        "Start a simulated device, listen to it, send it a control message, show its answer, "
        "and account for every frame it sent."))
    p.add_argument("--seconds", type=_positive_float, default=3.0, metavar="S", help="how long to listen (default 3)")
    p.add_argument("--max-depth", type=_positive_int, default=4096, metavar="N",
                   help="queue bound of the Reader; try 8 to see frames dropped (default 4096)")
    p.add_argument("--damage-every", type=_int_in(0, 1 << 30, "a count"), default=25, metavar="N",
                   help="damage every Nth telemetry frame, 0 for none (default 25)")
    p.add_argument("-v", "--verbose", action="store_true", help="show each damaged record as it is reported")
    p.set_defaults(run=cmd_demo)

    p = sub.add_parser("sim", help="run a simulated device on a pseudo-terminal", description=(
        "Run a simulated device on a pseudo-terminal and print its path; Ctrl-C stops it."))
    simmod.build_parser(p)
    p.set_defaults(run=simmod.run)
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return int(args.run(args))
    except CommandError as exc:
        sys.stdout.flush()
        print(f"kavro-schema: error: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our output went away (`... | head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())

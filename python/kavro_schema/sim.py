"""A simulated device on a pseudo-terminal, for trying the tools and testing
them without hardware.

The device holds the master side of a pseudo-terminal pair; `path` names the
slave side, which a `Reader` (or `kavro-schema listen`) opens as if it were
the device's CDC-ACM port. Once started, the device

- plays a telemetry stream (`TELEMETRY_STREAM`) at a steady rate, small
  fixed-layout records (see `describe_telemetry`);
- plays a video-like stream (`VIDEO_STREAM`) of large frames, with a keyframe
  every `keyframe_interval` frames; a payload starts with b"KEY " or b"DELT";
- damages every `damage_every`-th telemetry frame on its way out, in turn with
  a flipped payload byte (the frame fails its checksum), a spoiled COBS code
  (the record is not valid COBS) and a record cut down to nothing (the frame is
  too short); each damaged frame still takes its telemetry sequence number;
- answers every message it receives by sending it back on `REPLY_STREAM`
  with the same sequence number and payload; with a description
  (`schema=`, `kavro-schema sim --schema FILE`) a message on a described
  stream whose payload fits is answered on its own stream instead, with the
  same sequence number and the fields the device read from it, encoded
  anew (`Schema.decode`, then `Schema.encode`), so that a round trip by
  field names shows what the device understood. The streams the device
  plays (telemetry and video) are never answered on: a message on one of
  them is sent back on `REPLY_STREAM` as an undescribed one is.

Counters (`stats()`) count records once they are completely written to the
pseudo-terminal, so after `pause()` and `flush()` they say exactly what a
reader can have received. While nobody reads, the device keeps at most
`max_backlog` bytes of output waiting and skips frames beyond that
(`overruns`), as a device with a full transmit buffer would; answers to
received messages are never skipped. While nobody has the terminal open at
all, the device is like one whose host port is closed: the telemetry, video
and damaged frames it plays are dropped as they are made and counted
(`unheard`), so that the next reader starts with fresh frames instead of a
backlog from before it came. Their sequence numbers are used up all the
same. Answers and what `send` and `inject` queue still wait for a reader.

With `replay=FILE` (a pcapng capture, see `kavro_schema.capture`) the
device plays the recording instead: every packet, damaged records included
as they were, at the recorded pace (`speed` times it; 0 as fast as the
pseudo-terminal takes it), once or over and over (`loop`). Good packets count
as frames of their stream, damaged ones as damage of the recorded reason.
While replaying, output waits for room instead of being skipped.

Run from the command line with ``python -m kavro_schema.sim`` (or
``kavro-schema sim``); it prints the device path and plays until Ctrl-C.

Thread safety: `start`, `stop`, `pause`, `resume`, `flush`, `inject`,
`stats`, `received` and `wait_for` may be called from any thread; the
device's own thread does all reading and writing of the pseudo-terminal.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import errno
import fcntl
import math
import os
import random
import select
import shlex
import signal
import struct
import sys
import termios
import threading
import time
import tty
from collections.abc import Callable
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from kavro_schema._creader import Frame
    from kavro_schema.capture import Packet
    from kavro_schema.schema import Schema

from kavro_schema._creader import _encode_framed, _frame_from_capture, deframe
from kavro_schema.capture import CaptureError
from kavro_schema.wire import cobs_encode, encode_frame, encode_framed

__all__ = [
    "CONTROL_STREAM",
    "REPLY_STREAM",
    "TELEMETRY_STREAM",
    "VIDEO_STREAM",
    "Received",
    "SimStats",
    "SimulatedDevice",
    "SCHEMA",
    "describe_telemetry",
    "main",
]

TELEMETRY_STREAM = 1
VIDEO_STREAM = 2
REPLY_STREAM = 3
# The stream the tools use for control messages. The device answers every
# stream alike; this is only a convention of the tools.
CONTROL_STREAM = 16

DAMAGE_KINDS = ("crc", "cobs", "short")
# The streams the device plays itself: never answered on.
_PLAYED_STREAMS = (TELEMETRY_STREAM, VIDEO_STREAM)

# What the device's streams carry, as a description file says it
# (`kavro-schema sim --print-schema`; kavro_schema.Schema.loads reads it).
SCHEMA = """\
# The streams of the simulated device (kavro-schema sim).
[streams.1]
name = "telemetry"
layout = "<qhH"   # uptime in ms, temperature in 1/100 °C, supply in mV
fields = ["uptime_ms", "temp", "supply"]
scale = { temp = 0.01, supply = 0.001 }
units = { temp = "°C", supply = "V" }

[streams.2]
name = "video"
layout = "<4sI"   # "KEY " or "DELT", the frame index, then the picture data
fields = ["kind", "index"]
rest = "data"

[streams.3]
name = "answers"
kind = "text"     # what the host sent, sent back as it came

[streams.16]
name = "command"  # answered on this stream with the fields the device read
layout = "<Bf"
fields = ["mode", "gain"]
choices = { mode = { 0 = "idle", 1 = "armed" } }
"""

_TELEMETRY = struct.Struct("<qhH")  # uptime ms, temperature in 1/100 degC, supply mV
_VIDEO_HEAD = struct.Struct("<4sI")  # kind tag, frame index
_READ_SIZE = 65536
_WRITE_SIZE = 65536
_IDLE_WAIT_S = 0.5
# While nobody has the terminal open, the master side reports a hang-up at
# once and for ever, so it cannot be waited on: the device looks again this
# often to see a reader arrive.
_UNHEARD_POLL_S = 0.01
_FALL_BEHIND_S = 1.0  # later than this, the schedule restarts instead of catching up
# The fastest stream the device plays: a tick every microsecond, already far
# more records than the pseudo-terminal and this thread can move. Faster
# periods also vanish in the rounding of the clock's seconds.
_MAX_RATE_HZ = 1_000_000
# Ticks of one stream played in one pass of the device's loop at most, so that
# a stream that is behind never keeps the loop from seeing stop() or input.
_MAX_TICKS_PER_PASS = 10_000


# Readings of the two clocks taken to map one onto the other.
_CLOCK_PAIR_READINGS = 25


def _wall_minus_mono() -> int:
    """The host's wall clock less its monotonic clock, from the wall clock
    read between two readings of the monotonic one: of several such, the one
    whose monotonic readings lie closest together, its middle taken. A thread
    switched out between two plain readings would put the whole pause into
    the mapping, and with it into every truth the device reports."""
    best_gap = best = None
    for _ in range(_CLOCK_PAIR_READINGS):
        before = time.monotonic_ns()
        wall = time.time_ns()
        after = time.monotonic_ns()
        if best_gap is None or after - before < best_gap:
            best_gap, best = after - before, wall - (before + after) // 2
    assert best is not None
    return best


def _telemetry_payload(ts_ns: int) -> bytes:
    """The telemetry the simulated device reports at device time `ts_ns`."""
    phase = ts_ns / 1e9
    return _TELEMETRY.pack(
        ts_ns // 1_000_000,
        2300 + int(150 * math.sin(phase / 3)),
        4980 + int(40 * math.sin(phase * 1.7)),
    )


def describe_telemetry(payload: bytes | memoryview) -> str:
    """One line for a telemetry payload, e.g. "uptime 1.250 s, 23.41 C, 4.98 V"."""
    uptime_ms, centi_c, millivolt = _TELEMETRY.unpack(bytes(payload))
    return f"uptime {uptime_ms / 1000:.3f} s, {centi_c / 100:.2f} C, {millivolt / 1000:.2f} V"


@dataclasses.dataclass(frozen=True)
class Received:
    """A message the device received from the host."""

    stream_id: int
    seq: int
    ts_ns: int
    payload: bytes


class _Unstamped:
    """A message whose device time is read as it goes out, as a device stamps
    a frame when it sends it: `payload` is its bytes, or made from that time
    (telemetry reports the uptime it was sent at). `held_ns` is the link
    latency drawn for it: the time is read that long before the write, so the
    frame spends exactly that long between its stamp and the link, whatever
    the device's loop took to get there."""

    __slots__ = ("stream_id", "seq", "payload", "held_ns")

    def __init__(self, stream_id: int, seq: int, payload: bytes | Callable[[int], bytes]) -> None:
        self.stream_id = stream_id
        self.seq = seq
        self.payload = payload
        self.held_ns = 0


@dataclasses.dataclass(frozen=True)
class SimStats:
    """What the device has completely written, and what it received."""

    frames: dict[int, int]  # good frames written, per stream
    keyframes: int  # video keyframes among them
    damaged: dict[str, int]  # damaged records written, per kind
    received: int  # messages received from the host
    overruns: int  # frames skipped because the output backlog was full
    bytes_written: int
    backlog: int  # bytes queued but not yet written
    unheard: int = 0  # frames played while nobody had the terminal open, dropped

    @property
    def total_frames(self) -> int:
        return sum(self.frames.values())

    @property
    def total_damaged(self) -> int:
        return sum(self.damaged.values())


class SimulatedDevice:
    """A device on the master side of a new pseudo-terminal pair.

    The pair is opened by the constructor, so `path` is valid at once; the
    device's thread runs from `start()` to `stop()`. A context manager starts
    and stops it. With `playing=False` it only answers received messages
    until `resume()`.
    """

    def __init__(
        self,
        *,
        telemetry_hz: float = 100.0,
        video_fps: float = 30.0,
        keyframe_interval: int = 30,
        keyframe_size: int = 24_000,
        delta_size: int = 3_000,
        damage_every: int = 25,
        seed: int = 1,
        playing: bool = True,
        max_backlog: int = 256 * 1024,
        replay: Optional[str | os.PathLike[str]] = None,
        speed: float = 1.0,
        loop: bool = False,
        clock_offset_s: Optional[float] = None,
        clock_drift_ppm: float = 0.0,
        latency_jitter_s: float = 0.0,
        schema: Optional[Schema] = None,
    ) -> None:
        if not (abs(clock_drift_ppm) < 1e5):  # NaN too
            raise ValueError("clock_drift_ppm must be a number below 100000 in size")
        if not 0 <= latency_jitter_s <= 1:
            raise ValueError("latency_jitter_s must be between 0 and 1 second")
        if clock_offset_s is not None and not abs(clock_offset_s) < 1e9:
            raise ValueError("clock_offset_s must be a number of seconds")
        if telemetry_hz < 0 or video_fps < 0:
            raise ValueError("rates must not be negative")
        if not (telemetry_hz <= _MAX_RATE_HZ and video_fps <= _MAX_RATE_HZ):  # NaN too
            raise ValueError(f"rates must be at most {_MAX_RATE_HZ} per second")
        if keyframe_interval < 1:
            raise ValueError("keyframe_interval must be at least 1")
        if min(keyframe_size, delta_size) < _VIDEO_HEAD.size:
            raise ValueError(f"video frames must be at least {_VIDEO_HEAD.size} bytes")
        if damage_every < 0:
            raise ValueError("damage_every must not be negative (0 turns damage off)")
        self._telemetry_period = 1.0 / telemetry_hz if telemetry_hz else 0.0
        self._video_period = 1.0 / video_fps if video_fps else 0.0
        self._keyframe_interval = keyframe_interval
        self._keyframe_size = keyframe_size
        self._delta_size = delta_size
        self._damage_every = damage_every
        self._rng = random.Random(seed)
        self._max_backlog = max_backlog
        # Used by the device's thread alone once it runs (its unfit count too).
        self._schema = schema
        if not speed >= 0 or speed == float("inf"):
            raise ValueError("speed must be a finite number, 0 or more")
        self._replay: Optional[_Replay] = None
        if replay is not None:
            self._replay = _Replay(replay, speed, loop)

        master, slave = os.openpty()
        try:
            # The terminal and its raw mode outlive the readers that come and
            # go as long as the master side is open. No slave descriptor is
            # kept here, so that the master side sees when nobody has the
            # terminal open.
            tty.setraw(slave)
            os.set_blocking(master, False)
            self.path = os.ttyname(slave)
            wake_r, wake_w = os.pipe()
        except BaseException:
            os.close(master)
            raise
        finally:
            os.close(slave)
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        self._master = master
        self._hangup = select.poll()
        self._hangup.register(master, select.POLLIN)
        # Owned by the device's thread: whether anyone has the terminal open.
        self._heard = False
        self._wake_r = wake_r
        self._wake_w = wake_w

        self._cond = threading.Condition()
        # Guarded by _cond:
        self._playing = playing
        self._stopping = False
        self._inbox: list[tuple[bytes, Optional[int], Optional[str], bool]] = []
        self._frames: collections.Counter[int] = collections.Counter()
        self._keyframes = 0
        self._damaged: collections.Counter[str] = collections.Counter()
        self._received: list[Received] = []
        self._overruns = 0
        self._unheard = 0
        self._bytes_written = 0
        self._backlog = 0
        # A pass of the device loop that may write what flush() waits for
        # (it plays, or took injected data): flush() also waits for its end,
        # since a frame is written before it is counted under the lock.
        self._busy = False
        self._replay_done = False
        self._replay_error: Optional[CaptureError] = None

        # Owned by the device's thread:
        self._out = bytearray()
        self._queued_total = 0
        # (end offset in the output, stream or None, damage kind or None, keyframe)
        self._marks: collections.deque[tuple[int, Optional[int], Optional[str], bool]] = (
            collections.deque()
        )
        self._rx = bytearray()
        # Whether this pass of the loop has built a stamped frame yet: the
        # first build after a wait runs on cold caches.
        self._warm = False
        self._tel_seq = 0
        self._vid_seq = 0
        self._epoch_ns = time.monotonic_ns()
        # The device's clock: it read `base` at monotonic time `since` and
        # runs (1 + drift) times as fast as the host's clocks. Without an
        # offset it counts from the device's making (an uptime); with one it
        # reads the host's wall clock less the offset. One tuple, replaced
        # whole by reset_clock from any thread.
        self._wall_minus_mono = _wall_minus_mono()
        self._rate = 1.0 + clock_drift_ppm * 1e-6
        base = 0 if clock_offset_s is None else (
            self._epoch_ns + self._wall_minus_mono - round(clock_offset_s * 1e9))
        self._clock = (self._epoch_ns, base)
        # Each frame waits a latency drawn from a long-tailed law before it is
        # written, in order: exponential with median `latency_jitter_s`, and
        # one frame in a hundred 25 to 250 times that (5 to 50 ms at 200 us).
        self._jitter_s = latency_jitter_s
        self._jitter_rng = random.Random(seed + 1)
        self._delayed: collections.deque[tuple[float, bytes | _Unstamped, Optional[int], Optional[str], bool]] = (
            collections.deque()
        )
        self._thread: Optional[threading.Thread] = None
        self._closed = False

    # -- control, any thread ------------------------------------------------

    def start(self) -> "SimulatedDevice":
        """Starts the device's thread. Returns self."""
        if self._closed:
            raise RuntimeError("the simulated device was stopped")
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="ks_sim", daemon=True)
            self._thread.start()
        return self

    def stop(self) -> None:
        """Stops the thread and closes the pseudo-terminal; unwritten output
        is discarded. Readers holding the slave side then see the device
        vanish. Safe to call more than once."""
        if self._closed:
            return
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        self._wake()
        if self._thread is not None:
            self._thread.join(timeout=10)
            if self._thread.is_alive():  # pragma: no cover - the loop never blocks
                raise RuntimeError("the simulated device's thread did not stop")
        self._closed = True
        for fd in (self._master, self._wake_r, self._wake_w):
            os.close(fd)

    close = stop

    def __enter__(self) -> "SimulatedDevice":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def pause(self) -> None:
        """Stops producing telemetry, video and damage; answers go on."""
        with self._cond:
            self._playing = False
        self._wake()

    def resume(self) -> None:
        """Starts producing again, on a fresh schedule from now."""
        with self._cond:
            self._playing = True
        self._wake()

    def inject(self, data: bytes, *, stream_id: Optional[int] = None, damage: Optional[str] = None) -> None:
        """Queues raw bytes for the device to write after what is queued,
        counted as one frame of `stream_id` or one damaged record of kind
        `damage` once written (or not counted, when neither is given)."""
        with self._cond:
            self._inbox.append((bytes(data), stream_id, damage, False))
        self._wake()

    def send(self, stream_id: int, seq: int, ts_ns: int, payload: bytes | str) -> None:
        """Queues one message, encoded as the device's firmware would."""
        self.inject(encode_framed(stream_id, seq, ts_ns, payload), stream_id=stream_id)

    def stats(self) -> SimStats:
        with self._cond:
            return self._stats_locked()

    def received(self) -> list[Received]:
        """The messages received from the host so far, oldest first."""
        with self._cond:
            return list(self._received)

    def wait_for(self, predicate: Callable[[SimStats], bool], timeout: float) -> bool:
        """Waits until `predicate(stats)` holds; False after `timeout` seconds."""
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self._stats_locked()), timeout)

    def flush(self, timeout: float) -> bool:
        """Waits until everything queued so far has been written to the
        pseudo-terminal (which needs a reader once its buffers are full);
        False after `timeout` seconds."""
        with self._cond:
            return self._cond.wait_for(
                lambda: self._backlog == 0 and not self._inbox and not self._busy, timeout
            )

    def wait_replayed(self, timeout: float) -> bool:
        """Waits until a replay (not looping) has queued every packet it
        could read, and the device has written them all; False after
        `timeout` seconds. Then `replay_error` tells whether the capture
        ended early."""
        with self._cond:
            return self._cond.wait_for(
                lambda: self._replay_done and self._backlog == 0 and not self._inbox
                and not self._busy, timeout
            )

    @property
    def replay_error(self) -> Optional[CaptureError]:
        """Why the replay stopped before the end of the capture (a truncated
        or corrupt file), or None."""
        with self._cond:
            return self._replay_error

    def uptime_ns(self) -> int:
        """The device's clock: nanoseconds since it was made, or since the
        epoch less the clock offset; drifting as asked, reset by reset_clock."""
        return self._device_time(time.monotonic_ns())

    def _device_time(self, mono_ns: int) -> int:
        """What the device's clock read at monotonic time `mono_ns` (its reset
        value for a moment before its last reset)."""
        since, base = self._clock
        return base + round((max(mono_ns, since) - since) * self._rate)

    def reset_clock(self, ts_ns: int = 0) -> None:
        """Sets the device's clock to `ts_ns` now, as a reboot does. Any
        thread."""
        self._clock = (time.monotonic_ns(), int(ts_ns))

    def truth_host_time(self, ts_ns: int) -> int:
        """When the device's clock read `ts_ns` (since its last reset), on the
        host's wall clock: what an estimate of the device's clock should say."""
        since, base = self._clock
        return since + self._wall_minus_mono + round((ts_ns - base) / self._rate)

    def exclusive(self) -> None:
        """Refuses every later open of the terminal (EBUSY) for as long as
        the device lives, so that no other program can read what it writes;
        descriptors already open, such as a reader's, keep working, but a
        reader that closes the terminal cannot open it again. The kernel
        exempts processes with CAP_SYS_ADMIN (root, as a rule).

        The flag belongs to the terminal's own side, and the device keeps no
        descriptor of that side (it watches for hang-ups to know whether
        anyone listens), so it opens the terminal for the moment of the call.
        """
        fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.ioctl(fd, termios.TIOCEXCL)
        finally:
            os.close(fd)

    # -- the device's thread ------------------------------------------------

    def _stats_locked(self) -> SimStats:
        return SimStats(
            frames=dict(self._frames),
            keyframes=self._keyframes,
            damaged=dict(self._damaged),
            received=len(self._received),
            overruns=self._overruns,
            bytes_written=self._bytes_written,
            backlog=self._backlog,
            unheard=self._unheard,
        )

    def _wake(self) -> None:
        if self._closed:
            return  # the descriptor number may belong to someone else by now
        try:
            os.write(self._wake_w, b"x")
        except (BlockingIOError, OSError):
            pass  # already awake, or closed during stop

    @staticmethod
    def _catch_up(due: float, period: float, now: float, play: Callable[[], None]) -> float:
        """Plays every tick of a periodic stream that is due by `now` (skipping
        ahead if far behind), at most `_MAX_TICKS_PER_PASS` of them, and
        returns when the next one is due: not after `now` while ticks are
        left for the next pass."""
        if now - due > _FALL_BEHIND_S:
            due = now
        for _ in range(_MAX_TICKS_PER_PASS):
            if due > now:
                break
            play()
            due += period
        return due

    def _run(self) -> None:
        now = time.monotonic()
        next_tel = next_vid = now
        was_playing = False
        while True:
            with self._cond:
                if self._stopping:
                    return
                playing = self._playing
                injected, self._inbox = self._inbox, []
                self._busy = playing or bool(injected)
            for data, stream, damage, keyframe in injected:
                self._queue(data, stream, damage, keyframe)

            # A hang-up on the master side: no slave descriptor is open.
            self._heard = not any(ev & select.POLLHUP for _, ev in self._hangup.poll(0))
            now = time.monotonic()
            timeout = _IDLE_WAIT_S if self._heard else _UNHEARD_POLL_S
            if playing and self._replay is not None:
                if not was_playing:
                    self._replay.restart_clock(now)
                timeout = min(timeout, self._play_replay(now))
            elif playing:
                if not was_playing:
                    next_tel = next_vid = now
                if self._telemetry_period:
                    next_tel = self._catch_up(
                        next_tel, self._telemetry_period, now, self._play_telemetry
                    )
                    timeout = min(timeout, next_tel - now)
                if self._video_period:
                    next_vid = self._catch_up(next_vid, self._video_period, now, self._play_video)
                    timeout = min(timeout, next_vid - now)
            was_playing = playing
            if self._delayed:
                timeout = min(timeout, self._release_delayed(time.monotonic()))

            if self._busy:
                with self._cond:
                    self._busy = False
                    self._cond.notify_all()
            wlist = [self._master] if self._out else []
            # Unheard, the master side is always readable (the hang-up).
            rlist = [self._master, self._wake_r] if self._heard else [self._wake_r]
            self._warm = False  # what follows the wait starts on cold caches
            try:
                readable, writable, _ = select.select(rlist, wlist, [], max(timeout, 0.0))
            except InterruptedError:  # pragma: no cover - retried by Python
                continue
            if self._wake_r in readable:
                try:
                    while os.read(self._wake_r, 4096):
                        pass
                except BlockingIOError:
                    pass
            # What a host wrote before closing the terminal is still there
            # to read behind the hang-up.
            if self._master in readable or not self._heard:
                self._read()
            if self._out:
                self._write()

    def _queue(self, data: bytes | _Unstamped, stream: Optional[int], damage: Optional[str],
               keyframe: bool) -> None:
        if self._jitter_s:
            # In order: a frame never overtakes the one before it.
            latency = self._latency()
            due = time.monotonic() + latency
            if self._delayed and self._delayed[-1][0] > due:
                latency += self._delayed[-1][0] - due
                due = self._delayed[-1][0]
            if isinstance(data, _Unstamped):
                data.held_ns = round(latency * 1e9)
            self._delayed.append((due, data, stream, damage, keyframe))
            return
        self._send(data, stream, damage, keyframe)

    def _latency(self) -> float:
        rng = self._jitter_rng
        if rng.random() < 0.01:
            return self._jitter_s * rng.uniform(25.0, 250.0)
        return rng.expovariate(math.log(2) / self._jitter_s)

    def _release_delayed(self, now: float) -> float:
        """Sends the delayed frames that are due; how long until the next."""
        while self._delayed and self._delayed[0][0] <= now:
            _, data, stream, damage, keyframe = self._delayed.popleft()
            self._send(data, stream, damage, keyframe)
        return self._delayed[0][0] - now if self._delayed else _IDLE_WAIT_S

    def _send(self, data: bytes | _Unstamped, stream: Optional[int], damage: Optional[str],
              keyframe: bool) -> None:
        if not isinstance(data, _Unstamped):
            self._enqueue(data, stream, damage, keyframe)
            return
        at_head = not self._out
        if not self._warm:
            # The first frame after the loop woke from a wait is built once
            # before its stamp and thrown away: the first pass through
            # building a frame runs on cold caches, tens of microseconds on a
            # virtual machine. That is time a device spends preparing a frame,
            # before it stamps it. Later frames of the same pass find the
            # caches warm and are built once only.
            self._stamped(data, self._device_time(time.monotonic_ns() - data.held_ns))
            self._warm = True
        # The stamp: its latency before now, and nothing but building this
        # frame (warm now) between it and the write below.
        frame = self._stamped(data, self._device_time(time.monotonic_ns() - data.held_ns))
        self._out += frame
        self._queued_total += len(frame)
        self._marks.append((self._queued_total, stream, damage, keyframe))
        # Out at once rather than after another wait for the terminal to be
        # writable, and before the bookkeeping under the lock, which another
        # thread may hold: the time was read for this moment.
        if not (at_head and self._write()):
            with self._cond:
                self._backlog = len(self._out)
                self._cond.notify_all()

    @staticmethod
    def _stamped(message: _Unstamped, ts_ns: int) -> bytes:
        """The message's frame stamped with device time `ts_ns`, its payload
        made from that time where it reports it. Natively: encoding in Python
        took tens of microseconds, which every frame would spend between its
        stamp and the link."""
        payload = message.payload if isinstance(message.payload, bytes) else message.payload(ts_ns)
        return _encode_framed(message.stream_id, message.seq, ts_ns, payload)

    def _enqueue(self, data: bytes, stream: Optional[int], damage: Optional[str], keyframe: bool) -> None:
        self._out += data
        self._queued_total += len(data)
        self._marks.append((self._queued_total, stream, damage, keyframe))
        with self._cond:
            self._backlog = len(self._out)
            self._cond.notify_all()

    def _room(self) -> bool:
        """Whether a frame being played is to be sent; counts it when not."""
        if self._heard and len(self._out) <= self._max_backlog:
            return True
        with self._cond:
            if self._heard:
                self._overruns += 1
            else:
                self._unheard += 1
            self._cond.notify_all()
        return False

    def _play_telemetry(self) -> None:
        seq = self._tel_seq
        self._tel_seq = (seq + 1) & 0xFFFFFFFF
        if not self._room():
            return
        damage = None
        if self._damage_every and seq % self._damage_every == self._damage_every - 1:
            damage = DAMAGE_KINDS[(seq // self._damage_every) % len(DAMAGE_KINDS)]
        if damage is None:
            self._queue(_Unstamped(TELEMETRY_STREAM, seq, _telemetry_payload), TELEMETRY_STREAM,
                        None, False)
            return
        ts_ns = self.uptime_ns()
        frame = bytearray(encode_frame(TELEMETRY_STREAM, seq, ts_ns, _telemetry_payload(ts_ns)))
        if damage == "crc":
            frame[-3] ^= 0x5A  # the last payload byte: the checksum no longer matches
            self._queue(cobs_encode(frame) + b"\x00", None, damage, False)
        elif damage == "cobs":
            record = bytearray(cobs_encode(frame))
            record[0] = 0xFF  # a block longer than the (short) record itself
            self._queue(bytes(record) + b"\x00", None, damage, False)
        else:  # "short": decodes to two zero bytes, too short for a frame
            self._queue(b"\x01\x01\x01\x00", None, damage, False)

    def _play_replay(self, now: float) -> float:
        """Queues every recorded packet that is due by `now` while the backlog
        has room; returns how long to wait before looking again."""
        replay = self._replay
        assert replay is not None
        while len(self._out) <= self._max_backlog:
            try:
                due = replay.due()
            except CaptureError as exc:
                with self._cond:
                    self._replay_error = exc
                    self._replay_done = True
                    self._cond.notify_all()
                replay.finish()
                return _IDLE_WAIT_S
            if due is None:
                with self._cond:
                    self._replay_done = True
                    self._cond.notify_all()
                return _IDLE_WAIT_S
            if due > now:
                return due - now
            packet = replay.take()
            if packet.damage is not None:
                self._queue(packet.framed(), None, packet.damage, False)
                continue
            frame = _frame_from_capture(packet.data, 0)
            if frame is None:
                self._queue(packet.framed(), None, "undecodable", False)
            else:
                self._queue(packet.framed(), frame.stream_id, None, False)
        return _IDLE_WAIT_S if self._out else 0.0

    def _play_video(self) -> None:
        seq = self._vid_seq
        self._vid_seq = (seq + 1) & 0xFFFFFFFF
        if not self._room():
            return
        keyframe = seq % self._keyframe_interval == 0
        size = self._keyframe_size if keyframe else self._delta_size
        head = _VIDEO_HEAD.pack(b"KEY " if keyframe else b"DELT", seq)
        payload = head + self._rng.randbytes(size - len(head))
        self._queue(_Unstamped(VIDEO_STREAM, seq, payload), VIDEO_STREAM, None, keyframe)

    def _read(self) -> None:
        try:
            chunk = os.read(self._master, _READ_SIZE)
        except BlockingIOError:
            return
        except OSError as exc:
            if exc.errno == errno.EIO:
                return  # the last reader closed the terminal just now
            raise
        self._rx += chunk
        frames, used = deframe(self._rx)
        del self._rx[:used]
        for f in frames:
            message = Received(f.stream_id, f.seq, f.ts_ns, bytes(f.payload))
            with self._cond:
                self._received.append(message)
                self._cond.notify_all()
            stream, payload = self._answer(f)
            self._queue(_Unstamped(stream, message.seq, payload), stream, None, False)

    def _answer(self, frame: Frame) -> tuple[int, bytes]:
        """The stream and payload of the answer to a received message: its
        fields read and encoded anew on its own stream, where it is a
        described command that fits; else the message as it came, on
        REPLY_STREAM."""
        schema = self._schema
        stream_id = frame.stream_id
        if schema is not None and stream_id not in _PLAYED_STREAMS and stream_id in schema:
            fields = schema.decode(frame)
            if fields is not None:
                try:
                    return stream_id, schema.encode(stream_id, fields)
                except ValueError:  # read, but not written back the same way: sent back as it came
                    pass
        return REPLY_STREAM, bytes(frame.payload)

    def _write(self) -> int:
        """Writes what the terminal takes; the number of bytes written."""
        written = 0
        while self._out:
            try:
                n = os.write(self._master, self._out[:_WRITE_SIZE])
            except BlockingIOError:
                break
            except OSError as exc:
                if exc.errno == errno.EIO:
                    break
                raise
            if n <= 0:
                break
            del self._out[:n]
            written += n
        if not written:
            return 0
        done_total = self._queued_total - len(self._out)
        with self._cond:
            self._bytes_written += written
            self._backlog = len(self._out)
            while self._marks and self._marks[0][0] <= done_total:
                _, stream, damage, keyframe = self._marks.popleft()
                if stream is not None:
                    self._frames[stream] += 1
                    self._keyframes += keyframe
                elif damage is not None:
                    self._damaged[damage] += 1
            self._cond.notify_all()
        return written


class _Replay:
    """The packets of a capture in recorded order, each due at its recorded
    offset from the first one, divided by `speed` (0: at once)."""

    def __init__(self, path: str | os.PathLike[str], speed: float, loop: bool) -> None:
        from kavro_schema.capture import CaptureReader

        def open_capture() -> CaptureReader:
            return CaptureReader(path)

        self._open = open_capture
        self._speed = speed
        self._loop = loop
        self._reader = self._open()
        self._packets = iter(self._reader)
        self._next: Optional[Packet] = None
        self._first_rx_ns: Optional[int] = None
        self._start = 0.0
        self._ended = False
        # Opening reads the first packet, so that a file that is no capture
        # at all is refused at once.
        self._fetch()

    def restart_clock(self, now: float) -> None:
        # Resumed: the next packet is due now, the rest keep their spacing.
        self._start = now
        self._first_rx_ns = self._next.rx_ns if self._next is not None else None

    def _fetch(self) -> None:
        while self._next is None and not self._ended:
            try:
                self._next = next(self._packets)
            except StopIteration:
                self._reader.close()
                if not self._loop or self._reader.packets == 0:
                    self._ended = True
                    return
                self._reader = self._open()
                self._packets = iter(self._reader)
                self._first_rx_ns = None
            else:
                if self._first_rx_ns is None:
                    self._first_rx_ns = self._next.rx_ns
                    self._start = time.monotonic()

    def due(self) -> Optional[float]:
        """When the next packet is due (time.monotonic()), None at the end;
        raises the capture's error where the file is damaged."""
        self._fetch()
        if self._next is None:
            return None
        if self._speed == 0:
            return self._start
        assert self._first_rx_ns is not None
        return self._start + (self._next.rx_ns - self._first_rx_ns) / 1e9 / self._speed

    def take(self) -> "Packet":
        packet = self._next
        assert packet is not None
        self._next = None
        return packet

    def finish(self) -> None:
        self._ended = True
        self._next = None
        self._reader.close()


def _format_stats(stats: SimStats, schema: Optional[Schema] = None) -> str:
    damaged = ", ".join(f"{k} {v}" for k, v in sorted(stats.damaged.items())) or "none"
    # With a description, the answers by fields went out on the described streams.
    by_fields = 0 if schema is None else sum(
        n for sid, n in stats.frames.items() if sid not in (*_PLAYED_STREAMS, REPLY_STREAM) and sid in schema)
    return (
        f"sent {stats.total_frames} frames (telemetry {stats.frames.get(TELEMETRY_STREAM, 0)}, "
        f"video {stats.frames.get(VIDEO_STREAM, 0)} with {stats.keyframes} keyframes, "
        f"replies {stats.frames.get(REPLY_STREAM, 0)}"
        + (f", answers by fields {by_fields}" if schema is not None else "")
        + f"), damaged records {stats.total_damaged} "
        f"({damaged}), received {stats.received}, skipped for a full backlog {stats.overruns}, "
        f"dropped while nobody listened {stats.unheard}"
    )


def _seconds(text: str) -> float:
    """--duration: a number of seconds greater than zero (a negative one
    would stop the device before it starts)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def build_parser(parser: Optional[argparse.ArgumentParser] = None) -> argparse.ArgumentParser:
    """The command line of the simulator; fills `parser` when given."""
    if parser is None:
        parser = argparse.ArgumentParser(
            prog="python -m kavro_schema.sim",
            description="Play a simulated device on a pseudo-terminal and print its path.",
        )
    parser.add_argument("--telemetry-hz", type=float, default=100.0, help="telemetry frames per second (default 100)")
    parser.add_argument("--video-fps", type=float, default=30.0, help="video frames per second (default 30)")
    parser.add_argument("--keyframe-interval", type=int, default=30, help="a keyframe every N video frames (default 30)")
    parser.add_argument("--damage-every", type=int, default=25, help="damage every Nth telemetry frame, 0 for none (default 25)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the video content (default 1)")
    parser.add_argument("--duration", type=_seconds, default=None, metavar="S", help="stop after S seconds (default: run until Ctrl-C)")
    parser.add_argument("--replay", metavar="FILE", help="play a pcapng capture (kavro-schema listen --save) instead")
    parser.add_argument("--speed", type=float, default=1.0, metavar="X",
                        help="with --replay: X times the recorded pace, 0 as fast as the terminal takes it (default 1)")
    parser.add_argument("--loop", action="store_true", help="with --replay: start again at the end")
    parser.add_argument("--clock-offset", type=float, default=None, metavar="S",
                        help="the device's clock reads the host's wall clock less S seconds "
                             "(default: it counts from the start, as an uptime)")
    parser.add_argument("--clock-drift-ppm", type=float, default=0.0, metavar="PPM",
                        help="the device's clock runs PPM parts per million fast (negative: slow)")
    parser.add_argument("--latency-jitter", type=float, default=0.0, metavar="S",
                        help="hold each frame back by a random latency of median S seconds, one in a "
                             "hundred 25 to 250 times that; kill -USR1 resets the device's clock to 0")
    parser.add_argument("--print-schema", action="store_true",
                        help="print the description of the device's streams (for --schema) and exit")
    parser.add_argument("--schema", metavar="FILE",
                        help="answer the messages of the streams this description has by their fields, on "
                             "their own streams (try the device's own: --print-schema > sim.toml)")
    return parser


def _raise_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def run(args: argparse.Namespace) -> int:
    """Runs the simulator for parsed arguments; returns the exit code.
    SIGTERM ends it like Ctrl-C, with the closing count."""
    if getattr(args, "print_schema", False):
        sys.stdout.write(SCHEMA)
        sys.stdout.flush()
        return 0
    signal.signal(signal.SIGTERM, _raise_interrupt)
    replay = getattr(args, "replay", None)
    schema = getattr(args, "schema", None)
    if isinstance(schema, str):  # `python -m kavro_schema.sim`: the command line loads it itself
        from kavro_schema.schema import Schema, SchemaError

        try:
            schema = Schema.load(schema)
        except SchemaError as exc:
            print(f"kavro-schema: error: {exc}", file=sys.stderr)
            return 2
    try:
        device = SimulatedDevice(
            telemetry_hz=args.telemetry_hz,
            video_fps=args.video_fps,
            keyframe_interval=args.keyframe_interval,
            damage_every=args.damage_every,
            seed=args.seed,
            replay=replay,
            speed=getattr(args, "speed", 1.0),
            loop=getattr(args, "loop", False),
            clock_offset_s=getattr(args, "clock_offset", None),
            clock_drift_ppm=getattr(args, "clock_drift_ppm", 0.0),
            latency_jitter_s=getattr(args, "latency_jitter", 0.0),
            schema=schema,
        )
    except ValueError as exc:
        print(f"kavro-schema: error: {exc}", file=sys.stderr)
        return 2
    except CaptureError as exc:
        print(f"kavro-schema: error: {exc}", file=sys.stderr)
        return 1
    if replay is not None:
        return _run_replay(device, args)
    # A reboot on request: the device's clock starts again from 0.
    signal.signal(signal.SIGUSR1, lambda signum, frame: device.reset_clock(0))
    with device:
        print(f"simulated device at {device.path}", flush=True)
        if args.duration is None:
            shown = "" if schema is None else " --schema " + shlex.quote(schema.source)
            print("listen with: kavro-schema listen " + device.path + shown + "   (Ctrl-C stops)", flush=True)
        stop = threading.Event()
        try:
            if args.duration is not None:
                stop.wait(args.duration)
            else:
                while not stop.wait(3600):
                    pass
        except KeyboardInterrupt:
            pass
        print(_format_stats(device.stats(), schema), flush=True)
    return 0


def _run_replay(device: SimulatedDevice, args: argparse.Namespace) -> int:
    """`--replay`: plays the capture until its end (or for ever with
    `--loop`), then keeps the terminal open until Ctrl-C or `--duration`, so
    that a reader can take everything. A damaged capture ends the run with one
    line and exit code 1 once what could be read has been written."""
    deadline = None if args.duration is None else time.monotonic() + args.duration
    failed = False
    with device:
        print(f"simulated device at {device.path}", flush=True)
        print(f"replaying {args.replay}" + ("" if args.duration is not None else
              "; listen with: kavro-schema listen " + device.path + "   (Ctrl-C stops)"), flush=True)
        try:
            announced = False
            while deadline is None or time.monotonic() < deadline:
                wait = 0.5 if deadline is None else max(0.0, min(0.5, deadline - time.monotonic()))
                if not announced and device.wait_replayed(wait):
                    announced = True
                    error = device.replay_error
                    if error is not None:
                        failed = True
                        break
                    print("replay finished", flush=True)
                elif announced:
                    threading.Event().wait(wait)
        except KeyboardInterrupt:
            pass
        # Stopped before everything was written (nobody read it all): a
        # damaged capture still fails the run.
        failed = failed or device.replay_error is not None
        print(_format_stats(device.stats()), flush=True)
        if failed:
            print(f"kavro-schema: error: {device.replay_error}", file=sys.stderr, flush=True)
            return 1
    return 0


def main(argv: Optional[list[str]] = None) -> int:
    # Ends as `kavro-schema sim` does when its output pipe is closed.
    from kavro_schema.cli.exits import flush_stdout, output_closed

    try:
        code = run(build_parser().parse_args(argv))
        flush_stdout()
        return code
    except BrokenPipeError:
        return output_closed()


if __name__ == "__main__":
    sys.exit(main())

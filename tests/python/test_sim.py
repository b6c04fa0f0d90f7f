"""The simulated device, read and written from the slave side as a host would."""

from __future__ import annotations

import errno
import os
import select
import subprocess
import sys
import time

import pytest

from kavro_schema.sim import (
    _MAX_RATE_HZ,
    REPLY_STREAM,
    TELEMETRY_STREAM,
    VIDEO_STREAM,
    Received,
    SimulatedDevice,
    describe_telemetry,
)
from kavro_schema.wire import Deframer, encode_framed


class Host:
    """The slave side of the simulator's terminal, opened as a host would."""

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.deframer = Deframer()
        self.frames: list = []

    def read_until(self, done, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while not done(self):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"{len(self.frames)} frames, {self.deframer.damaged} damaged")
            ready, _, _ = select.select([self.fd], [], [], remaining)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except BlockingIOError:
                    continue
                self.frames += self.deframer.feed(chunk)

    def write(self, data: bytes) -> None:
        assert os.write(self.fd, data) == len(data)  # small: fits the terminal's buffer

    def close(self) -> None:
        os.close(self.fd)


@pytest.fixture
def fast_device():
    with SimulatedDevice(
        telemetry_hz=400,
        video_fps=100,
        keyframe_interval=5,
        keyframe_size=5000,
        delta_size=600,
        damage_every=4,
        playing=False,  # played once a host has the terminal open
    ) as dev:
        yield dev


@pytest.fixture
def host_factory():
    hosts: list[Host] = []

    def make(path: str) -> Host:
        hosts.append(Host(path))
        return hosts[-1]

    yield make
    for h in hosts:
        h.close()


def test_plays_both_streams_and_counts_exactly_what_it_wrote(fast_device, host_factory, capfd):
    host = host_factory(fast_device.path)
    fast_device.resume()
    host.read_until(lambda h: sum(f.stream_id == TELEMETRY_STREAM for f in h.frames) >= 60)
    fast_device.pause()
    assert fast_device.flush(timeout=10)
    sent = fast_device.stats()
    host.read_until(
        lambda h: h.deframer.frames >= sent.total_frames and h.deframer.damaged >= sent.total_damaged
    )
    assert (host.deframer.frames, host.deframer.damaged) == (sent.total_frames, sent.total_damaged)
    assert sent.overruns == 0 and sent.backlog == 0

    telemetry = [f for f in host.frames if f.stream_id == TELEMETRY_STREAM]
    video = [f for f in host.frames if f.stream_id == VIDEO_STREAM]
    assert (len(telemetry), len(video)) == (sent.frames[TELEMETRY_STREAM], sent.frames[VIDEO_STREAM])

    # Each damaged record took the place of one telemetry frame: exactly
    # every 4th sequence number is missing.
    played = len(telemetry) + sent.total_damaged
    assert [f.seq for f in telemetry] == [s for s in range(played) if s % 4 != 3]
    for f in telemetry[:3]:
        assert describe_telemetry(f.payload).startswith("uptime ")
    assert all(a.ts_ns < b.ts_ns for a, b in zip(telemetry, telemetry[1:]))

    # Video: consecutive, a keyframe every 5th frame, marked and larger.
    assert [f.seq for f in video] == list(range(len(video)))
    for f in video:
        key = f.seq % 5 == 0
        assert bytes(f.payload[:4]) == (b"KEY " if key else b"DELT")
        assert len(f.payload) == (5000 if key else 600)
    assert sent.keyframes == sum(f.seq % 5 == 0 for f in video)

    # The three kinds of damage come in turn, each reported as its kind.
    assert set(sent.damaged) == {"crc", "cobs", "short"}
    err = capfd.readouterr().err
    assert err.count("kavro-schema: frame decode dropped: crc_mismatch") == sent.damaged["crc"]
    assert err.count("kavro-schema: COBS decode failed") == sent.damaged["cobs"]
    assert err.count("kavro-schema: frame decode dropped: frame_too_short") == sent.damaged["short"]


def test_answers_each_message_on_the_reply_stream(host_factory):
    with SimulatedDevice(playing=False) as dev:
        host = host_factory(dev.path)
        host.write(encode_framed(16, 7, -5, b"ping\x00") + encode_framed(99, 8, 0, b""))
        assert dev.wait_for(lambda s: s.received == 2 and s.frames.get(REPLY_STREAM) == 2, timeout=10)
        host.read_until(lambda h: len(h.frames) == 2)
        assert dev.received() == [Received(16, 7, -5, b"ping\x00"), Received(99, 8, 0, b"")]
        assert [(f.stream_id, f.seq, bytes(f)) for f in host.frames] == [
            (REPLY_STREAM, 7, b"ping\x00"),
            (REPLY_STREAM, 8, b""),
        ]
        assert dev.stats().total_frames == 2  # paused: nothing but the answers


def test_without_a_reader_the_backlog_stays_bounded_and_stop_is_prompt(host_factory):
    # The terminal is open but nobody reads: its buffers fill, then the
    # device's own backlog, and then it skips frames instead of growing.
    dev = SimulatedDevice(video_fps=200, keyframe_size=20_000, delta_size=20_000, max_backlog=50_000)
    host_factory(dev.path)
    dev.start()
    try:
        assert dev.wait_for(lambda s: s.overruns > 0, timeout=10)
        assert dev.stats().backlog <= 50_000 + 21_000  # the bound plus one frame
        assert not dev.flush(timeout=0.05)
    finally:
        dev.stop()
    dev.stop()  # a second stop does nothing
    with pytest.raises(RuntimeError):
        dev.start()


def test_frames_played_while_nobody_has_the_terminal_open_are_dropped():
    with SimulatedDevice(telemetry_hz=500, video_fps=50, damage_every=5) as dev:
        dev.send(9, 1, 0, b"queued for the host")  # not played: waits for a reader
        assert dev.wait_for(lambda s: s.unheard >= 50, timeout=10)
        early = dev.stats()
        assert (early.frames, early.total_damaged, early.overruns) == ({9: 1}, 0, 0)

        opened = dev.uptime_ns()
        host = Host(dev.path)
        try:
            host.read_until(lambda h: sum(f.stream_id == TELEMETRY_STREAM for f in h.frames) >= 20)
        finally:
            host.close()
        assert (host.frames[0].stream_id, bytes(host.frames[0])) == (9, b"queued for the host")
        played = [f for f in host.frames if f.stream_id in (TELEMETRY_STREAM, VIDEO_STREAM)]
        # Only frames made after the host came: none from before it.
        assert all(f.ts_ns >= opened for f in played)
        # The device's counts went on meanwhile: the first frame heard is not
        # number 0.
        assert min(f.seq for f in played if f.stream_id == TELEMETRY_STREAM) > 0

        # The host gone, frames are dropped again.
        heard = dev.stats()
        assert dev.wait_for(lambda s: s.unheard >= heard.unheard + 50, timeout=10)


def test_device_path_vanishes_for_the_host_after_stop(host_factory):
    dev = SimulatedDevice(playing=False)
    path = dev.path
    host = host_factory(path)
    dev.start()
    dev.stop()
    # The host's descriptor now reads the hang-up of a vanished device.
    ready, _, _ = select.select([host.fd], [], [], 5)
    assert ready
    try:
        data = os.read(host.fd, 10)
    except OSError:  # EIO on Linux; other systems report end of file
        data = b""
    assert data == b""


def _open_as_someone_else(path: str) -> str:
    """Opens `path` read-write from another process without CAP_SYS_ADMIN
    (which the kernel lets past an exclusive terminal): "" when it opened,
    else why not. Run as root, that process is user nobody, let in by the
    terminal's mode."""
    user = {}
    if os.geteuid() == 0:
        os.chmod(path, 0o666)
        user = {"user": 65534, "group": 65534, "extra_groups": []}
    result = subprocess.run(
        ["/bin/sh", "-c", 'exec 3<>"$1"', "sh", path], capture_output=True, timeout=30, cwd="/", **user
    )
    return "" if result.returncode == 0 else result.stderr.decode()


@pytest.mark.parametrize("exclusive", [False, True])
def test_an_exclusive_terminal_refuses_other_opens_and_keeps_its_host(host_factory, exclusive):
    with SimulatedDevice(playing=False) as dev:
        host = host_factory(dev.path)
        if exclusive:
            dev.exclusive()
            assert os.strerror(errno.EBUSY) in _open_as_someone_else(dev.path)
        else:
            assert _open_as_someone_else(dev.path) == ""
        dev.send(1, 1, 0, b"still the host's")
        host.read_until(lambda h: len(h.frames) == 1)
        assert bytes(host.frames[0].payload) == b"still the host's"


@pytest.mark.parametrize(
    "kwargs",
    [
        {"telemetry_hz": -1},
        {"keyframe_interval": 0},
        {"delta_size": 4},  # smaller than the video record's own head
        {"damage_every": -1},
        # Rates beyond what the device can play: the period would vanish in
        # the clock's rounding and the loop would never leave its catch-up.
        {"telemetry_hz": 1e12},
        {"video_fps": float("inf")},
        {"telemetry_hz": float("nan")},
    ],
)
def test_rejects_bad_settings(kwargs):
    with pytest.raises(ValueError):
        SimulatedDevice(**kwargs)


def test_command_line_prints_the_path_and_what_it_sent():
    result = subprocess.run(
        [sys.executable, "-m", "kavro_schema.sim", "--duration", "0.3", "--damage-every", "0"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    first, last = result.stdout.splitlines()[0], result.stdout.splitlines()[-1]
    assert first.startswith("simulated device at /dev/")
    assert last.startswith("sent ") and "damaged records 0" in last


@pytest.mark.parametrize(
    ("rates", "code"),
    [
        (["--telemetry-hz", "1e12"], 2),
        (["--video-fps", "inf"], 2),
        (["--telemetry-hz", "nan"], 2),
        # The fastest rates it accepts still stop when the duration is up.
        (["--telemetry-hz", str(_MAX_RATE_HZ), "--video-fps", str(_MAX_RATE_HZ)], 0),
    ],
)
def test_command_line_refuses_rates_it_cannot_play_and_keeps_its_duration(rates, code):
    result = subprocess.run(
        [sys.executable, "-m", "kavro_schema", "sim", *rates, "--duration", "0.3", "--damage-every", "0"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == code, result.stderr
    if code:
        assert result.stderr == f"kavro-schema: error: rates must be at most {_MAX_RATE_HZ} per second\n"
        assert result.stdout == ""
    else:
        assert result.stderr == ""
        assert result.stdout.splitlines()[-1].startswith("sent ")


def test_a_stream_whose_period_vanishes_in_the_clock_still_yields_the_loop():
    # At this clock reading a microsecond is below the float's resolution:
    # `due + period == due`. One pass must still end, so that the device's
    # loop sees stop() and its input.
    due = 2.0**40
    assert due + 1e-6 == due
    calls = 0

    def play() -> None:
        nonlocal calls
        calls += 1
        if calls > 1_000_000:
            raise AssertionError("the catch-up does not end")

    assert SimulatedDevice._catch_up(due, 1e-6, due + 0.5, play) <= due + 0.5
    assert calls > 0

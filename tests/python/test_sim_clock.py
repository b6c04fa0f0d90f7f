"""The simulator's own clock (offset, drift, long-tailed latency, a reset)
against the Reader's estimate of it, end to end through a pty. Tolerances
are wide: this checks that the estimate is right, not how fast it settles."""

from __future__ import annotations

import os
import select
import threading
import time

import pytest

import kavro_schema.sim as sim_module
from kavro_schema import Reader
from kavro_schema.sim import TELEMETRY_STREAM, SimulatedDevice
from kavro_schema.wire import Deframer

# A drift well beyond what the pty's own latency can fake: on a busy machine
# the fastest deliveries wander by hundreds of microseconds over the seconds
# measured, which moves a one-way estimate's slope by tens of ppm. The
# tolerance still tells a right drift from none, one of the wrong sign or in
# the wrong unit.
DRIFT_PPM = 300.0
# The pty and a busy machine add latency of their own to the simulator's;
# the estimate takes the fastest deliveries, which stay well inside this.
HOST_ERROR_NS = 5_000_000


def wait_for(condition, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not met in time")
        time.sleep(0.01)


def newest_error(reader: Reader, sim: SimulatedDevice) -> int:
    clock = reader.clock()
    ts = sim.uptime_ns()
    return abs(clock.host_time(ts) - sim.truth_host_time(ts))


def test_estimate_follows_the_simulated_clock_and_its_reset():
    with SimulatedDevice(
        telemetry_hz=100, video_fps=0, damage_every=0,
        clock_offset_s=3.0, clock_drift_ppm=DRIFT_PPM, latency_jitter_s=200e-6,
    ) as sim, Reader(sim.path, max_depth=100_000) as reader:
        wait_for(lambda: reader.clock().samples >= 1000)
        received = reader.stream_stats()[TELEMETRY_STREAM].messages
        clock = reader.clock()
        assert clock.valid
        # No restart after the first fraction of a second: the estimate holds
        # nearly every frame received. Early on, the link's long-tailed
        # latencies (up to 50 ms) or a busy host holding the deliveries of the
        # estimate's whole first bucket up can set the fastest delivery so far
        # 20 ms above a later one, which then reads as a forward leap of the
        # device's clock and restarts the estimate (at most the first 50
        # frames dropped).
        assert clock.samples >= received - 50, (clock, received)
        assert abs(clock.offset_ns - 3_000_000_000) < HOST_ERROR_NS, clock  # the device is behind
        assert clock.drift_ppm == pytest.approx(DRIFT_PPM, abs=120), clock
        assert newest_error(reader, sim) < HOST_ERROR_NS
        assert clock.latency_p99_ns > clock.latency_median_ns > 0

        sim.reset_clock(0)
        # The reset restarts the estimate (and an early leap as above may
        # restart it once more).
        wait_for(lambda: reader.clock().restarts > clock.restarts and reader.clock().samples >= 200)
        clock = reader.clock()
        assert clock.valid
        assert newest_error(reader, sim) < HOST_ERROR_NS, clock


class _Through:
    """A module seen through: the named functions replaced, all else as it is."""

    def __init__(self, module, **functions) -> None:
        self._module = module
        self.__dict__.update(functions)

    def __getattr__(self, name):
        return getattr(self._module, name)


@pytest.mark.parametrize("latency_s", [0.0, 0.002], ids=["no latency", "a fixed latency"])
def test_a_message_is_stamped_no_earlier_than_its_latency_before_the_write(monkeypatch, latency_s):
    """A device stamps a frame as it sends it: between the device time in a
    message and the write that carries it lies the link latency drawn for it,
    and never one of the device loop's waits on top (stamped before a wait
    for the latency to pass, or for the terminal to be writable, every frame
    would reach the host late by that wait). Each write is checked against
    the device time read when the loop's last wait ended before it."""
    monkeypatch.setattr(SimulatedDevice, "_latency", lambda self: latency_s)
    device: list[SimulatedDevice] = []
    last_wake = [None]
    writes: list[tuple[int | None, bytes]] = []
    lock = threading.Lock()

    def timed_select(*args):
        result = select.select(*args)
        last_wake[0] = device[0].uptime_ns()
        return result

    def logged_write(fd, data):
        n = os.write(fd, data)
        if n > 0:
            with lock:
                writes.append((last_wake[0], bytes(data[:n])))
        return n

    monkeypatch.setattr(sim_module, "select", _Through(select, select=timed_select))
    monkeypatch.setattr(sim_module, "os", _Through(os, write=logged_write))
    held_ns = round(latency_s * 1e9)
    sim = SimulatedDevice(telemetry_hz=200, video_fps=0, damage_every=0, latency_jitter_s=latency_s,
                          playing=False)
    device.append(sim)  # before its thread first waits
    with sim, Reader(sim.path, max_depth=16):
        sim.resume()
        assert sim.wait_for(lambda st: st.frames.get(TELEMETRY_STREAM, 0) >= 60, timeout=30)
    deframer = Deframer()
    checked = 0
    with lock:
        for woke_at, data in writes:
            for frame in deframer.feed(data):
                if frame.stream_id != TELEMETRY_STREAM or woke_at is None:
                    continue
                assert frame.ts_ns + held_ns >= woke_at, (frame.seq, woke_at - frame.ts_ns - held_ns)
                checked += 1
    assert checked >= 50


@pytest.mark.parametrize(
    "latency_s, least_wait_s",
    [(0.0, 0.0), (0.002, 0.0), (0.0, 0.02)],
    ids=["no latency", "a fixed latency", "several frames a pass"],
)
def test_between_a_frames_stamp_and_its_write_the_device_only_builds_it(
        monkeypatch, latency_s, least_wait_s):
    """What the device's thread does between reading a frame's stamp and
    writing it, in order: building that frame once, nothing else. The first
    frame of a pass of the loop was built once before (after a wait the first
    build runs on cold caches, and belongs before the stamp); a later frame of
    the same pass is not built twice. The lock that other threads take for the
    counters is not taken in between (its holder would hold the frame back).
    Clock readings, encodings, wake-ups, lock entries and writes of the
    device's thread are logged in order and the log is checked frame by
    frame. Waits of at least 20 ms make the loop find several telemetry ticks
    due in one pass."""
    monkeypatch.setattr(SimulatedDevice, "_latency", lambda self: latency_s)
    events: list[tuple] = []

    def on_device() -> bool:
        return threading.current_thread().name == "ks_sim"

    def logged_clock() -> int:
        value = time.monotonic_ns()
        if on_device():
            events.append(("clock", value))
        return value

    def logged_encode(stream_id, seq, ts_ns, payload):
        if on_device():
            events.append(("encode", stream_id, seq))
        return encode_one(stream_id, seq, ts_ns, payload)

    def logged_write(fd, data):
        n = os.write(fd, data)
        if n > 0 and on_device():
            events.append(("write", bytes(data[:n])))
        return n

    def logged_select(rlist, wlist, xlist, timeout):
        result = select.select(rlist, wlist, xlist, max(timeout, least_wait_s))
        if on_device():
            events.append(("wake",))
        return result

    class LoggedCondition(threading.Condition):
        def __enter__(self):
            if on_device():
                events.append(("lock",))
            return super().__enter__()

    encode_one = sim_module._encode_framed
    monkeypatch.setattr(sim_module, "time", _Through(time, monotonic_ns=logged_clock))
    monkeypatch.setattr(sim_module, "_encode_framed", logged_encode)
    monkeypatch.setattr(sim_module, "os", _Through(os, write=logged_write))
    monkeypatch.setattr(sim_module, "select", _Through(select, select=logged_select))
    held_ns = round(latency_s * 1e9)
    sim = SimulatedDevice(telemetry_hz=200, video_fps=0, damage_every=0, latency_jitter_s=latency_s,
                          playing=False)
    sim._cond = LoggedCondition()  # before its thread first takes it
    with sim, Reader(sim.path, max_depth=16):
        sim.resume()
        assert sim.wait_for(lambda st: st.frames.get(TELEMETRY_STREAM, 0) >= 60, timeout=30)
    log = list(events)
    stamp_at = {sim._device_time(e[1] - held_ns): i for i, e in enumerate(log) if e[0] == "clock"}
    deframer = Deframer()
    checked = later_in_pass = 0
    for w, event in enumerate(log):
        if event[0] != "write":
            continue
        for frame in deframer.feed(event[1]):
            c = stamp_at.get(frame.ts_ns)
            assert c is not None and c < w, frame.seq  # the stamp is a clock reading before the write
            built = ("encode", TELEMETRY_STREAM, frame.seq)
            assert log[c + 1:w] == [built], (frame.seq, log[c + 1:w])
            woke = max((i for i in range(c) if log[i][0] == "wake"), default=-1)
            built_in_pass = [e for e in log[woke + 1:c] if e[0] == "encode"]
            if built_in_pass[:1] == [built]:
                assert built_in_pass == [built], frame.seq  # the first of its pass: built once before
            else:
                # An earlier frame of the pass warmed the caches: this one is
                # built once only.
                assert built_in_pass and built not in built_in_pass, (frame.seq, built_in_pass)
                later_in_pass += 1
            checked += 1
    assert checked >= 50
    if least_wait_s:
        assert later_in_pass >= 10


def test_the_device_clock_by_default_is_an_uptime():
    with SimulatedDevice(playing=False) as sim:
        assert 0 <= sim.uptime_ns() < 60_000_000_000
        before = time.time_ns()
        truth = sim.truth_host_time(sim.uptime_ns())
        assert abs(truth - before) < 50_000_000


def test_the_truth_does_not_take_in_a_pause_between_reading_the_two_clocks(monkeypatch):
    """The device's truth maps its monotonic clock onto the host's wall
    clock. Fake clocks, 100 ns a reading, and the first wall clock reading
    5 ms late (the thread switched out just then): the truth of a device time
    is still exactly the wall clock of the moment it was read."""
    offset = 1_700_000_000_000_000_000
    now = [1_000_000]
    pauses = [5_000_000]

    def mono() -> int:
        now[0] += 100
        return now[0]

    def wall() -> int:
        now[0] += pauses.pop() if pauses else 100
        return now[0] + offset

    monkeypatch.setattr(sim_module, "time", _Through(time, monotonic_ns=mono, time_ns=wall))
    sim = SimulatedDevice(playing=False)  # not started: its clock is all that is used
    try:
        ts = sim.uptime_ns()
        assert sim.truth_host_time(ts) == now[0] + offset
    finally:
        sim.stop()


@pytest.mark.parametrize(
    "kwargs",
    [{"clock_drift_ppm": float("nan")}, {"latency_jitter_s": -1.0}, {"clock_offset_s": float("inf")}],
)
def test_clock_settings_are_checked(kwargs):
    with pytest.raises(ValueError):
        SimulatedDevice(**kwargs)

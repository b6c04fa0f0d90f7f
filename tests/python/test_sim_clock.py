"""The simulator's own clock (offset, drift, long-tailed latency, a reset)
against the Reader's estimate of it, end to end through a pty. Tolerances
are wide: this checks that the estimate is right, not how fast it settles."""

from __future__ import annotations

import time

import pytest

from kavro_schema import Reader
from kavro_schema.sim import SimulatedDevice

DRIFT_PPM = 50.0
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
        wait_for(lambda: reader.clock().samples >= 600)
        clock = reader.clock()
        assert clock.valid and clock.restarts == 0
        assert abs(clock.offset_ns - 3_000_000_000) < HOST_ERROR_NS, clock  # the device is behind
        assert clock.drift_ppm == pytest.approx(DRIFT_PPM, abs=30), clock
        assert newest_error(reader, sim) < HOST_ERROR_NS
        assert clock.latency_p99_ns > clock.latency_median_ns > 0

        sim.reset_clock(0)
        wait_for(lambda: reader.clock().restarts == 1 and reader.clock().samples >= 200)
        clock = reader.clock()
        assert clock.valid
        assert newest_error(reader, sim) < HOST_ERROR_NS, clock


def test_the_device_clock_by_default_is_an_uptime():
    with SimulatedDevice(playing=False) as sim:
        assert 0 <= sim.uptime_ns() < 60_000_000_000
        before = time.time_ns()
        truth = sim.truth_host_time(sim.uptime_ns())
        assert abs(truth - before) < 50_000_000


@pytest.mark.parametrize(
    "kwargs",
    [{"clock_drift_ppm": float("nan")}, {"latency_jitter_s": -1.0}, {"clock_offset_s": float("inf")}],
)
def test_clock_settings_are_checked(kwargs):
    with pytest.raises(ValueError):
        SimulatedDevice(**kwargs)

"""The device clock estimate against the truth, in the scenario of the
performance page: a device clock 3 s behind the host and 50 ppm fast, a
long-tailed link latency (median 200 us, 1 % between 5 and 50 ms), 100 Hz of
telemetry for 10 s, then a reset of the device's clock.

Two runs:
  synthetic  the same estimator fed a simulated series, faster than real time
             (several seeds): host-time error of the frames of the second
             after 10 s, drift error, and how long after the reset the
             host time of new frames is within 100 us again (and stays so);
  sim        in real time through a pseudo-terminal: the simulator
             (kavro_schema.sim) with that clock, read by a Reader; the error
             of new frames after 10 s and at moments after the reset, beside
             the least latency of any frame of the run from its stamp to its
             receive time on the truth: the floor under which no one-way
             estimate can bring that error. The device's writes are timed
             (the wall clock just before each), so every frame's latency
             splits into its stamp to the write (the drawn latency and the
             device's own work) and the write to its receive time (the pty
             and the reader's wake-up); then, on the same pty and device,
             a bare Python read loop for as long, as the machine's floor of
             the second part.

Prints one JSON object (also to --json FILE).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import select
import time

import kavro_schema.sim as sim_module
from kavro_schema import ClockEstimator, Reader
from kavro_schema.sim import SimulatedDevice
from kavro_schema.wire import Deframer

OFFSET_NS = 3_000_000_000
DRIFT_PPM = 50.0
RATE_HZ = 100
WARM_S = 10.0
GOAL_NS = 100_000


def latency_ns(rng: random.Random) -> int:
    if rng.random() < 0.01:
        return int(rng.uniform(5e6, 50e6))
    return int(rng.expovariate(math.log(2) / 200e3))


def synthetic(seed: int) -> dict:
    rng = random.Random(seed)
    host0 = 1_800_000_000_000_000_000
    rate = 1 + DRIFT_PPM * 1e-6
    base_host, base_ts = host0, host0 - OFFSET_NS
    estimator = ClockEstimator()
    step = 1_000_000_000 // RATE_HZ

    def device_ts(host: int) -> int:
        return base_ts + round((host - base_host) * rate)

    def truth(ts: int) -> int:
        return base_host + round((ts - base_ts) / rate)

    host = host0
    worst = 0
    # 10 s to settle, then the frames of the next second, each judged when new.
    for i in range(int((WARM_S + 1) * RATE_HZ)):
        ts = device_ts(host)
        if host - host0 >= WARM_S * 1e9:
            worst = max(worst, abs(estimator.snapshot().host_time(ts) - truth(ts)))
        estimator.add(1, ts, host + latency_ns(rng))
        host += step
    drift = estimator.snapshot().drift_ppm
    # The reset: a reboot of 300 ms, the clock counting from 0 again.
    host += 300_000_000
    base_host, base_ts = host, 0
    recovered_s = None
    ok_since = None
    for i in range(int(5 * RATE_HZ)):
        ts = device_ts(host)
        clock = estimator.snapshot()
        good = clock.valid and clock.restarts == 1 and abs(clock.host_time(ts) - truth(ts)) <= GOAL_NS
        if good and ok_since is None:
            ok_since = host
        elif not good:
            ok_since = None
        estimator.add(1, ts, host + latency_ns(rng))
        host += step
    if ok_since is not None:
        recovered_s = (ok_since - base_host) / 1e9
    return {"seed": seed, "host_error_ns": worst, "drift_error_ppm": abs(drift - DRIFT_PPM),
            "recovered_s": recovered_s}


class _TimedWrites:
    """The simulator's `os`, with every write's wall clock noted just before
    it (the data is copied after it, off the frame's path)."""

    def __init__(self) -> None:
        self.writes: list[tuple[int, bytes]] = []

    def write(self, fd: int, data) -> int:
        before = time.time_ns()
        n = os.write(fd, data)
        if n > 0:
            self.writes.append((before, bytes(data[:n])))
        return n

    def __getattr__(self, name: str):
        return getattr(os, name)

    def written_at(self) -> dict[int, int]:
        """ts_ns of every frame written -> the wall clock before the write
        that carried its last byte."""
        deframer = Deframer()
        at: dict[int, int] = {}
        for before, data in self.writes:
            for frame in deframer.feed(data):
                at.setdefault(frame.ts_ns, before)
        return at


def bare_read_loop(sim: SimulatedDevice, seconds: float) -> list[tuple[int, int]]:
    """(ts_ns, wall clock when the read that completed it returned) of every
    frame a bare Python poll-and-read loop takes from the device's pty."""
    fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    deframer = Deframer()
    got: list[tuple[int, int]] = []
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            if not poller.poll(50):
                continue
            try:
                chunk = os.read(fd, 4096)
            except BlockingIOError:
                continue
            rx_ns = time.time_ns()
            got += [(frame.ts_ns, rx_ns) for frame in deframer.feed(chunk)]
    finally:
        os.close(fd)
    return got


def through_sim(seconds: float) -> dict:
    timed = _TimedWrites()
    real_os, sim_module.os = sim_module.os, timed
    try:
        return _through_sim(seconds, timed)
    finally:
        sim_module.os = real_os


def _through_sim(seconds: float, timed: _TimedWrites) -> dict:
    with SimulatedDevice(telemetry_hz=RATE_HZ, video_fps=0, damage_every=0, clock_offset_s=OFFSET_NS / 1e9,
                         clock_drift_ppm=DRIFT_PPM, latency_jitter_s=200e-6) as sim, \
            Reader(sim.path, max_depth=1_000_000) as reader:
        # Every frame's latency from its stamp to its receive time, on the
        # truth (the device's clock is not reset before they are all taken).
        latencies: list[int] = []
        received: list[tuple[int, int, int]] = []  # (ts_ns, its truth, rx_ns)

        def take(wait_s: float) -> None:
            for frame in reader.poll_batch(int(wait_s * 1000)):
                truth = sim.truth_host_time(frame.ts_ns)
                latencies.append(frame.rx_ns - truth)
                received.append((frame.ts_ns, truth, frame.rx_ns))

        start = time.monotonic()
        while time.monotonic() - start < seconds:
            take(0.05)
        errors = []
        for _ in range(20):  # new frames' host time, sampled over 1 s
            ts = sim.uptime_ns()
            errors.append(abs(reader.clock().host_time(ts) - sim.truth_host_time(ts)))
            take(0.05)
        clock = reader.clock()
        take(0)
        latencies.sort()
        sim.reset_clock(0)
        reset_at = time.monotonic()
        # The host-time error of new frames at moments after the reset: the
        # pty's own least latency is part of it, as it is before the reset.
        after: dict[str, int | None] = {}
        for mark in (0.5, 1.0, 2.0, 5.0):
            while time.monotonic() - reset_at < mark:
                reader.poll_batch(10)
            c = reader.clock()
            ts = sim.uptime_ns()
            ok = c.valid and c.restarts >= 1
            after[f"{mark:g}s"] = abs(c.host_time(ts) - sim.truth_host_time(ts)) if ok else None
        reader.stop()
        # The same device and pty, read by a bare loop for as long as the
        # Reader was before the reset.
        bare = bare_read_loop(sim, seconds)
        written_at = timed.written_at()
        # Each frame's latency split at its write: (to the write, from it).
        split = [(written_at[ts] - truth, rx - written_at[ts])
                 for ts, truth, rx in received if ts in written_at]
        fastest = min(split, key=sum)
        bare_write_to_rx = [rx - written_at[ts] for ts, rx in bare if ts in written_at]
        return {"seconds": seconds, "host_error_ns_max": max(errors),
                "host_error_ns_median": sorted(errors)[len(errors) // 2],
                "drift_error_ppm": abs(clock.drift_ppm - DRIFT_PPM), "uncertainty_ns": clock.uncertainty_ns,
                "latency_median_ns": clock.latency_median_ns, "latency_p99_ns": clock.latency_p99_ns,
                "least_latency_ns": latencies[0], "true_latency_median_ns": latencies[len(latencies) // 2],
                "frames": len(latencies), "after_reset_error_ns": after,
                "least_latency_to_write_ns": fastest[0], "least_latency_write_to_rx_ns": fastest[1],
                "least_write_to_rx_ns": min(rx for _, rx in split),
                "bare_least_write_to_rx_ns": min(bare_write_to_rx), "bare_frames": len(bare_write_to_rx),
                "load": os.getloadavg()[0]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--sim-seconds", type=float, default=WARM_S)
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    result = {
        "synthetic": [synthetic(seed) for seed in range(1, args.seeds + 1)],
        "sim": through_sim(args.sim_seconds) if args.sim_seconds > 0 else None,
    }
    text = json.dumps(result, indent=1)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()

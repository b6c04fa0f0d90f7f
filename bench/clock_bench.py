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
             estimate can bring that error.

Prints one JSON object (also to --json FILE).
"""

from __future__ import annotations

import argparse
import json
import math
import random
import time

from kavro_schema import ClockEstimator, Reader
from kavro_schema.sim import SimulatedDevice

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


def through_sim(seconds: float) -> dict:
    with SimulatedDevice(telemetry_hz=RATE_HZ, video_fps=0, damage_every=0, clock_offset_s=OFFSET_NS / 1e9,
                         clock_drift_ppm=DRIFT_PPM, latency_jitter_s=200e-6) as sim, \
            Reader(sim.path, max_depth=1_000_000) as reader:
        # Every frame's latency from its stamp to its receive time, on the
        # truth (the device's clock is not reset before they are all taken).
        latencies: list[int] = []

        def take(wait_s: float) -> None:
            for frame in reader.poll_batch(int(wait_s * 1000)):
                latencies.append(frame.rx_ns - sim.truth_host_time(frame.ts_ns))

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
        return {"seconds": seconds, "host_error_ns_max": max(errors),
                "host_error_ns_median": sorted(errors)[len(errors) // 2],
                "drift_error_ppm": abs(clock.drift_ppm - DRIFT_PPM), "uncertainty_ns": clock.uncertainty_ns,
                "latency_median_ns": clock.latency_median_ns, "latency_p99_ns": clock.latency_p99_ns,
                "least_latency_ns": latencies[0], "true_latency_median_ns": latencies[len(latencies) // 2],
                "frames": len(latencies), "after_reset_error_ns": after}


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

"""Draws the device clock estimate converging: the simulator with a clock 3 s
behind the host and 50 ppm fast and a long-tailed latency, read by a Reader
for --seconds; each 100 ms the estimate's host-time error for a new frame
(against the simulator's truth), its drift, and the latency of the frames
received meanwhile. Writes docs/clock-estimate.png (or -o FILE).

    .venv/bin/python bench/clock_plot.py -o docs/clock-estimate.png
"""

from __future__ import annotations

import argparse
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from kavro_schema import Reader  # noqa: E402
from kavro_schema.sim import SimulatedDevice  # noqa: E402

DRIFT_PPM = 50.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=12.0)
    parser.add_argument("-o", "--output", default="docs/clock-estimate.png")
    args = parser.parse_args()
    t, error_us, drift, lat_t, lat_ms = [], [], [], [], []
    with SimulatedDevice(telemetry_hz=100, video_fps=0, damage_every=0, clock_offset_s=3.0,
                         clock_drift_ppm=DRIFT_PPM, latency_jitter_s=200e-6) as sim, \
            Reader(sim.path, max_depth=1_000_000) as reader:
        start = time.monotonic()
        while (now := time.monotonic() - start) < args.seconds:
            time.sleep(0.1)
            clock = reader.clock()
            for f in reader.poll_batch(0):
                if clock.valid:
                    lat_t.append(time.monotonic() - start)
                    lat_ms.append((f.rx_ns - clock.host_time(f.ts_ns)) / 1e6)
            if clock.valid:
                ts = sim.uptime_ns()
                t.append(now)
                error_us.append((clock.host_time(ts) - sim.truth_host_time(ts)) / 1e3)
                drift.append(clock.drift_ppm)
    fig, axes = plt.subplots(3, 1, figsize=(8, 7), sharex=True)
    axes[0].plot(t, error_us, color="tab:blue")
    axes[0].axhspan(-100, 100, color="tab:green", alpha=0.15, label="±100 µs")
    axes[0].set_ylabel("host-time error (µs)")
    axes[0].set_ylim(-500, 500)
    axes[0].legend(loc="upper right")
    axes[0].set_title("Device clock estimate: 3 s offset, +50 ppm, latency median 200 µs with a 1 % tail")
    axes[1].plot(t, drift, color="tab:orange")
    axes[1].axhline(DRIFT_PPM, color="grey", linestyle="--", label="true drift")
    axes[1].set_ylabel("drift (ppm)")
    axes[1].set_ylim(DRIFT_PPM - 50, DRIFT_PPM + 50)
    axes[1].legend(loc="upper right")
    axes[2].scatter(lat_t, lat_ms, s=2, color="tab:red")
    axes[2].set_yscale("log")
    axes[2].set_ylabel("latency (ms)")
    axes[2].set_xlabel("time since the Reader started (s)")
    fig.tight_layout()
    fig.savefig(args.output, dpi=100)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()

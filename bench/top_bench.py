"""CPU of `kavro-schema top` itself: one simulated device at a fixed rate
(1,000 messages/s of telemetry by default, no video, no damage), `top`
drawing on an 80x24 terminal (a detached tmux session), and its process's
user + system time (/proc/PID/stat utime + stime, the native I/O thread
included) over a window after a warm-up. Reports the median of the runs as
a share of one core, and writes JSON for bench/report.py.

    .venv/bin/python bench/top_bench.py [--rate 1000] [--seconds 10] [--runs 3] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from kavro_schema.sim import SimulatedDevice

_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 (utime, stime) counted from 1; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / _TICKS


def one_run(rate: float, seconds: float, warmup: float) -> dict:
    socket = f"kavro-top-bench-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    with tempfile.TemporaryDirectory() as tmp, SimulatedDevice(
        telemetry_hz=rate, video_fps=0, damage_every=0
    ) as dev:
        conf = os.path.join(tmp, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g status off\n")

        def tmux(*args: str) -> str:
            return subprocess.run(["tmux", "-L", socket, "-f", conf, *args], capture_output=True,
                                  text=True, check=True).stdout

        try:
            # Given as separate arguments, tmux runs the command itself: the
            # pane's process is `top`.
            tmux("new-session", "-d", "-s", "top", "-x", "80", "-y", "24", "env", "TERM=xterm-256color",
                 sys.executable, "-m", "kavro_schema", "top", dev.path)
            pid = int(tmux("display-message", "-p", "-t", "top", "#{pane_pid}").strip())
            deadline = time.monotonic() + 30
            while not re.search(r"^\s+1 -\s+[1-9]", tmux("capture-pane", "-p", "-t", "top"), re.M):
                if time.monotonic() > deadline:
                    raise RuntimeError("top never showed the stream")
                time.sleep(0.1)
            time.sleep(warmup)
            before_dev = dev.stats().frames.get(1, 0)
            c0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            c1, t1 = cpu_seconds(pid), time.monotonic()
            sent = dev.stats().frames.get(1, 0) - before_dev
            screen = tmux("capture-pane", "-p", "-t", "top")
            tmux("send-keys", "-t", "top", "q")
        finally:
            subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
    dropped = re.search(r"^[ >] \S+\s+\S+\s+\S+\s+\S+\s+\S+\s+\d+\s+(\d+)$", screen, re.M)
    return {
        "cpu_share": (c1 - c0) / (t1 - t0),
        "msg_s": sent / (t1 - t0),
        "dropped": int(dropped.group(1)) if dropped else None,
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=float, default=1000.0)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--json", metavar="FILE")
    args = ap.parse_args()
    if shutil.which("tmux") is None:
        print("top: tmux is not installed; skipped", file=sys.stderr)
        return 0
    runs = [one_run(args.rate, args.seconds, args.warmup) for _ in range(args.runs)]
    share = statistics.median(r["cpu_share"] for r in runs)
    msg_s = statistics.median(r["msg_s"] for r in runs)
    print(
        f"top: one device at {msg_s:,.0f} msg/s, 80x24: {share * 100:.1f}% of a core"
        f" (median of {args.runs} runs of {args.seconds:.0f} s; runs "
        + ", ".join(f"{r['cpu_share'] * 100:.1f}%" for r in runs) + ")"
    )
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rate": args.rate, "seconds": args.seconds, "runs": runs,
                       "cpu_share": share, "msg_s": msg_s}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

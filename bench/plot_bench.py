"""`kavro-schema plot` of a large raw file: time and peak memory.

Writes a raw byte file of about 1 GB of telemetry (the simulator's 12-byte
layout, one stream: a block of distinct messages written again and again,
so its device time starts over at each copy), draws it with `kavro-schema
plot --schema` in a child process, and prints its wall time, CPU time and
peak resident memory beside two references measured the same way: the
interpreter with what `plot` imports and nothing read (the floor), and the
bytes that stream's messages take as columns (4-byte stream id and seq,
8-byte ts_ns, rx_ns and payload offset, and the payload itself), which is
the bound memory must stay under.

    .venv/bin/python bench/plot_bench.py [--block N] [--bytes N]
"""

from __future__ import annotations

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

from kavro_schema.sim import SCHEMA
from kavro_schema.wire import encode_framed

TELEMETRY = struct.Struct("<qhH")
COLUMN_BYTES = 4 + 4 + 8 + 8 + 8  # stream id, seq, ts_ns, rx_ns, payload offset


def child(args: list[str]) -> tuple[float, float, float]:
    """Wall s, CPU s and peak resident MB of one child process (its own
    rusage, from wait4)."""
    started = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, args)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--block", type=int, default=1_000_000, help="distinct messages written again and again")
    parser.add_argument("--bytes", type=int, default=1_000_000_000, help="size of the file, about")
    args = parser.parse_args()

    block = b"".join(
        encode_framed(1, seq, seq * 1_000_000, TELEMETRY.pack(seq, 2300 + (seq // 1000) % 500, 4980 - seq % 40))
        for seq in range(args.block)
    )
    copies = max(1, round(args.bytes / len(block)))
    messages = copies * args.block
    with tempfile.TemporaryDirectory(dir=os.environ.get("KAVRO_BENCH_TMP")) as tmp:
        raw = os.path.join(tmp, "big.bin")
        with open(raw, "wb") as f:
            for _ in range(copies):
                f.write(block)
        size = os.path.getsize(raw)
        schema = os.path.join(tmp, "sim.toml")
        with open(schema, "w") as f:
            f.write(SCHEMA)
        _, _, floor = child([sys.executable, "-c",
                             "import kavro_schema.cli.plot, matplotlib.figure, pandas, numpy"])
        wall, cpu, peak = child([sys.executable, "-m", "kavro_schema", "plot", raw, "--schema", schema,
                                 "-o", os.path.join(tmp, "big.png")])
    columns = messages * (COLUMN_BYTES + TELEMETRY.size) / 1e6
    print(f"plot of a raw file of {size / 1e9:.2f} GB, {messages:,} messages: {wall:.1f} s wall, "
          f"{cpu:.1f} s CPU | peak resident {peak:.0f} MB, {floor:.0f} MB with nothing read | "
          f"one stream's columns {columns:.0f} MB")


if __name__ == "__main__":
    main()

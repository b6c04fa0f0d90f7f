"""Reading pcapng captures: into columns against the library's decoder on
the same frames as raw bytes, and `kavro-schema decode` of a large capture
against reading it into columns, with the peak memory of each.

Two files are made in a temporary folder (deleted at the end):

- a capture of 16-byte messages (about 100 MB by default), and the same
  frames as a raw byte stream: `read_columns` over the capture against
  `deframe_columns` over the raw bytes (read into memory first, so the
  library's figure is its decoding alone), in messages per second;
- a larger capture (about 1 GB by default: messages of 16 to 400 bytes on
  eight streams, a damaged record now and then, on two devices): reading it
  into columns, `decode --summary` and `decode --parquet`, each in a child
  process of its own, taking turns, with its peak resident memory; and,
  for the limit of `--parquet`, pyarrow's writer alone: the same rows read
  into memory first, then only their writing timed, with the command's own
  Parquet settings (its `_ParquetSink`). Reading and writing overlap on two
  cores, so `--parquet` takes at least the longer of the two.

Prints each one's best wall time of the runs and the ratios.

    .venv/bin/python bench/capture_bench.py [--small-bytes N] [--bytes N] [--runs N]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import time

from kavro_schema.wire import cobs_encode, encode_frame

T0 = 1_700_000_000_000_000_000

READ_COLUMNS = """
import sys
from kavro_schema.capture import read_columns
n = 0
with read_columns(sys.argv[1]) as batches:
    for cols in batches:
        n += len(cols)
    batches.stats()
print(n)
"""

# The rows of the capture as `decode --parquet` makes them, all in memory,
# then written by the command's own sink; prints the writing's time alone.
WRITER_ALONE = """
import sys, time
from kavro_schema.capture import read_columns
from kavro_schema.cli.decode import _ParquetSink
with read_columns(sys.argv[1]) as batches:
    held = [(cols, batches.devices) for cols in batches]
sink = _ParquetSink(sys.argv[2], device=True)
tables = [t for t in (sink.capture_table(cols, devices) for cols, devices in held) if t is not None]
started = time.perf_counter()
for table in tables:
    sink.add(table)
sink.close()
print(time.perf_counter() - started)
"""


def block(kind: int, body: bytes) -> bytes:
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def header(devices: list[str]) -> bytes:
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    for name in devices:
        opts = struct.pack("<HH", 2, len(name)) + name.encode() + bytes(-len(name) % 4)
        opts += struct.pack("<HH", 9, 1) + b"\x09\x00\x00\x00" + struct.pack("<HH", 0, 0)
        out += block(1, struct.pack("<HHI", 147, 0, 0) + opts)
    return out


def packet(iface: int, ns: int, data: bytes, damage: str = "") -> bytes:
    body = struct.pack("<IIIII", iface, ns >> 32, ns & 0xFFFFFFFF, len(data), len(data))
    body += data + bytes(-len(data) % 4)
    if damage:
        text = ("damaged record: " + damage).encode()
        body += struct.pack("<HH", 1, len(text)) + text + bytes(-len(text) % 4) + struct.pack("<HH", 0, 0)
    return block(6, body)


def write_copies(path: str, head: bytes, one: bytes, target: int) -> int:
    copies = max(1, round(target / len(one)))
    with open(path, "wb") as f:
        f.write(head)
        for _ in range(copies):
            f.write(one)
    return copies


def run_child(args: list[str], output: str = "") -> tuple[float, float, bytes]:
    """Wall time (s), peak resident memory (MB) and standard output of one
    child process. `output`, a file it writes, is deleted first: truncating
    the last run's file costs the next run a tenth of a second or more."""
    if output and os.path.exists(output):
        os.unlink(output)
    started = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read() if proc.stdout is not None else b""
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{args} failed with exit code {proc.returncode}")
    return wall, usage.ru_maxrss / 1024, out


def small_messages(tmp: str, target: int, runs: int) -> str:
    from kavro_schema import deframe_columns
    from kavro_schema.capture import read_columns

    frames = [encode_frame(1 + i % 4, i, i * 1000, bytes([i % 251]) * 16) for i in range(100_000)]
    one_capture = b"".join(packet(0, T0 + i, f) for i, f in enumerate(frames))
    one_raw = b"".join(cobs_encode(f) + b"\x00" for f in frames)
    cap = os.path.join(tmp, "small.pcapng")
    copies = write_copies(cap, header(["/dev/ttyACM0"]), one_capture, target)
    raw = one_raw * copies
    n = len(frames) * copies
    best_cap = best_raw = float("inf")
    for _ in range(runs):
        started = time.perf_counter()
        got = 0
        with read_columns(cap) as batches:
            for cols in batches:
                got += len(cols)
        best_cap = min(best_cap, time.perf_counter() - started)
        started = time.perf_counter()
        cols, _ = deframe_columns(raw)
        best_raw = min(best_raw, time.perf_counter() - started)
        assert got == len(cols) == n, (got, len(cols), n)
        del cols
    size = os.path.getsize(cap)
    return (f"capture columns of 16-byte messages: {n:,} messages, capture {size / 1e6:.0f} MB, "
            f"raw {len(raw) / 1e6:.0f} MB; read_columns {n / best_cap / 1e6:.2f} M msg/s ({best_cap:.2f} s); "
            f"deframe_columns {n / best_raw / 1e6:.2f} M msg/s ({best_raw:.2f} s); "
            f"ratio {best_raw / best_cap:.2f}x")


def make_large(path: str, target: int) -> int:
    """Writes the large capture: a block of 200,000 distinct messages (and
    their damaged records) written again and again. Returns the copies."""
    parts = []
    for i in range(200_000):
        size = (16, 16, 16, 24, 64, 120, 200, 400)[i % 8]
        frame = encode_frame(1 + i % 8, i // 8, i * 1_000_000, bytes([i % 251]) * size)
        parts.append(packet(i % 2, T0 + i * 1000, frame))
        if i % 5000 == 4999:
            parts.append(packet(i % 2, T0 + i * 1000, b"\x07\x01\x02", "COBS"))
    return write_copies(path, header(["/dev/ttyACM0", "/dev/ttyACM1"]), b"".join(parts), target)


def large_capture(tmp: str, target: int, runs: int) -> str:
    # Made by a child of its own: a child's peak memory counts the pages of
    # the process it was started from, which are to stay few.
    cap = os.path.join(tmp, "large.pcapng")
    made = subprocess.run([sys.executable, __file__, "--make-large", cap, "--bytes", str(target)],
                          check=True, capture_output=True, text=True)
    copies = int(made.stdout)
    size = os.path.getsize(cap)
    command = [sys.executable, "-m", "kavro_schema", "decode", cap]
    rows = os.path.join(tmp, "rows.parquet")
    cases = {
        "columns": [sys.executable, "-c", READ_COLUMNS, cap],
        "--summary": [*command, "--summary"],
    }
    parquet = importlib.util.find_spec("pyarrow") is not None
    if parquet:
        cases["--parquet"] = [*command, "--parquet", rows]
    best = {name: (float("inf"), 0.0) for name in cases}
    writer = float("inf")
    for _ in range(runs):
        for name, case in cases.items():
            wall, rss, _ = run_child(case, rows)
            best[name] = (min(wall, best[name][0]), max(rss, best[name][1]))
        if parquet:
            _, _, out = run_child([sys.executable, "-c", WRITER_ALONE, cap, rows], rows)
            writer = min(writer, float(out))
    columns = best.pop("columns")
    figures = "; ".join(f"decode {name} {wall:.2f} s ({wall / columns[0]:.2f}x), peak RSS {rss:.0f} MB"
                        for name, (wall, rss) in best.items())
    if parquet:
        figures += f"; parquet writer alone {writer:.2f} s ({writer / columns[0]:.2f}x)"
    return (f"capture decode of {size / 1e6:.0f} MB, {copies * 200_000:,} messages: "
            f"read_columns {columns[0]:.2f} s, peak RSS {columns[1]:.0f} MB; {figures}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small-bytes", type=int, default=100_000_000, help="size of the 16-byte capture")
    parser.add_argument("--bytes", type=int, default=1_000_000_000, help="size of the large capture, about")
    parser.add_argument("--runs", type=int, default=3, help="runs of each, the best taken")
    parser.add_argument("--make-large", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make_large:
        print(make_large(args.make_large, args.bytes))
        return
    with tempfile.TemporaryDirectory(dir=os.environ.get("KAVRO_BENCH_TMP")) as tmp:
        print(f"load {os.getloadavg()[0]:.2f}", flush=True)
        # The large one first: the small one's raw bytes are held in this
        # process, whose pages a child's peak memory would count.
        large = large_capture(tmp, args.bytes, args.runs)
        print(small_messages(tmp, args.small_bytes, args.runs), flush=True)
        print(large, flush=True)


if __name__ == "__main__":
    main()

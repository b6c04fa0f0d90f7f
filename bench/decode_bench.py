"""`kavro-schema decode` of a large raw file against the library's own decoder.

Writes a raw byte file (about 200 MB by default: telemetry-sized and
larger messages on eight streams, a damaged record now and then, a block of
distinct messages written again and again), then times, each in a child
process of its own and taking turns so that a busy machine weighs on all
alike:

- the library: `StreamDecoder.feed_columns` over the file in 1 MiB chunks,
  the per-stream figures read at the end;
- `kavro-schema decode FILE --summary`;
- `kavro-schema decode FILE --csv /dev/null` and `--parquet` (the tables).

Prints each one's best wall time of the runs and its ratio to the library's.

    .venv/bin/python bench/decode_bench.py [--bytes N] [--runs N] [--summary-only]
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

from kavro_schema.wire import encode_framed

LIBRARY = """
import sys
from kavro_schema import StreamDecoder
decoder = StreamDecoder()
with open(sys.argv[1], "rb") as f:
    while True:
        chunk = f.read(1 << 20)
        if not chunk:
            break
        decoder.feed_columns(chunk)
decoder.close()
decoder.stream_stats()
"""


def block(messages: int) -> bytes:
    """Distinct messages on eight streams, 16 to 400 payload bytes, with a
    damaged record every 5,000."""
    out = []
    for i in range(messages):
        size = (16, 16, 16, 24, 64, 120, 200, 400)[i % 8]
        out.append(encode_framed(1 + i % 8, i // 8, i * 1_000_000, bytes([i % 251]) * size))
        if i % 5000 == 4999:
            out.append(b"\x07\x01\x02\x00")
    return b"".join(out)


def timed(args: list[str]) -> float:
    started = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bytes", type=int, default=200_000_000, help="size of the file, about")
    parser.add_argument("--runs", type=int, default=3, help="runs of each, the best taken")
    parser.add_argument("--summary-only", action="store_true", help="the library and --summary alone")
    args = parser.parse_args()

    one = block(200_000)
    copies = max(1, round(args.bytes / len(one)))
    with tempfile.TemporaryDirectory(dir=os.environ.get("KAVRO_BENCH_TMP")) as tmp:
        raw = os.path.join(tmp, "big.bin")
        with open(raw, "wb") as f:
            for _ in range(copies):
                f.write(one)
        size = os.path.getsize(raw)
        command = [sys.executable, "-m", "kavro_schema", "decode", raw]
        cases = {
            "library": [sys.executable, "-c", LIBRARY, raw],
            "--summary": [*command, "--summary"],
            "--csv": [*command, "--csv", os.devnull],
        }
        if args.summary_only:
            del cases["--csv"]
        elif importlib.util.find_spec("pyarrow") is not None:
            cases["--parquet"] = [*command, "--parquet", os.path.join(tmp, "rows.parquet")]
        # Each one's start and end with nothing to read: the interpreter,
        # the imports and (for the command) its parser, which a short run
        # of a fast machine weighs more than the decoding.
        empty = os.path.join(tmp, "empty.bin")
        open(empty, "wb").close()
        cases["library start"] = [sys.executable, "-c", LIBRARY, empty]
        cases["--summary start"] = [*command[:-1], empty, "--summary"]
        best = {name: float("inf") for name in cases}
        for _ in range(args.runs):
            for name, case in cases.items():
                best[name] = min(best[name], timed(case))
    library = best.pop("library")
    library_start = best.pop("library start")
    summary_start = best.pop("--summary start")
    figures = "; ".join(f"decode {name} {wall:.2f} s ({wall / library:.2f}x)" for name, wall in best.items())
    decoding = (best["--summary"] - summary_start) / max(library - library_start, 1e-9)
    print(f"decode of a raw file of {size / 1e6:.0f} MB, {copies * 200_000:,} messages: "
          f"library feed_columns in 1 MiB chunks {library:.2f} s; {figures}; "
          f"start with nothing to read: library {library_start:.2f} s, decode --summary {summary_start:.2f} s, "
          f"--summary beyond its start {decoding:.2f}x the library's")


if __name__ == "__main__":
    main()

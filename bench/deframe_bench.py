"""deframe against the decoder a Python user would otherwise write.

Both sides decode the same captured stream and read every message's four
fields (stream_id, seq, ts_ns, payload). The baseline splits on zero bytes,
un-stuffs with the PyPI ``cobs`` package, checks the CRC with
``binascii.crc_hqx`` and parses the header with protobuf. Prints the median of
several runs of each and the ratios.

    .venv/bin/python bench/deframe_bench.py [--runs N]
"""

from __future__ import annotations

import argparse
import binascii
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))

from cobs import cobs  # noqa: E402

import oracle  # noqa: E402
from kavro_schema import deframe  # noqa: E402

Header = oracle.Header


def python_decode(stream: bytes) -> list[tuple[int, int, int, bytes]]:
    """The decoder a Python user would write: one tuple per message."""
    out = []
    parts = stream.split(b"\x00")
    for record in parts[:-1]:
        if not record:
            continue
        try:
            frame = cobs.decode(record)
        except cobs.DecodeError:
            continue
        if len(frame) < 3:
            continue
        hlen = frame[0]
        if hlen + 3 > len(frame):
            continue
        if binascii.crc_hqx(frame[:-2], 0xFFFF) != int.from_bytes(frame[-2:], "little"):
            continue
        header = Header()
        try:
            header.ParseFromString(frame[1 : 1 + hlen])
        except Exception:
            continue
        ts_ns = header.ts.seconds * 1_000_000_000 + header.ts.nanos
        out.append((header.stream_id, header.seq, ts_ns, frame[1 + hlen : -2]))
    return out


def python_stack(stream: bytes) -> tuple[int, int]:
    check = 0
    messages = python_decode(stream)
    for stream_id, seq, ts_ns, payload in messages:
        check += stream_id + seq + ts_ns + len(payload)
    return len(messages), check


def native(stream: bytes) -> tuple[int, int]:
    frames, _ = deframe(stream)
    check = 0
    for f in frames:
        check += f.stream_id + f.seq + f.ts_ns + len(f.payload)
    return len(frames), check


def make_stream(count: int, size: int) -> bytes:
    payload = bytes((i * 37 + 11) & 0xFF for i in range(size))
    return b"".join(
        oracle.encode_framed(i % 8, i, 1_700_000_000_000_000_000 + i * 1000, payload)
        for i in range(count)
    )


def timed_pair(stream, runs):
    """Runs the two sides alternately so that both see the same machine load;
    returns the median time of each and the median of the per-round ratios."""
    t_py, t_nat, ratios = [], [], []
    r_py = r_nat = None
    for _ in range(runs):
        t0 = time.perf_counter()
        r_py = python_stack(stream)
        t1 = time.perf_counter()
        r_nat = native(stream)
        t2 = time.perf_counter()
        t_py.append(t1 - t0)
        t_nat.append(t2 - t1)
        ratios.append((t1 - t0) / (t2 - t1))
    return statistics.median(t_py), statistics.median(t_nat), statistics.median(ratios), r_py, r_nat


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=11)
    args = ap.parse_args()

    cases = [("16-byte payloads", 100_000, 16), ("64 KiB payloads", 2_000, 65536)]
    for name, count, size in cases:
        stream = make_stream(count, size)
        t_py, t_nat, ratio, r_py, r_nat = timed_pair(stream, args.runs)
        assert r_py == r_nat and r_py[0] == count
        mb = len(stream) / 1e6
        print(
            f"{name:18s} python stack {count / t_py:12,.0f} msg/s {mb / t_py:9.1f} MB/s | "
            f"deframe {count / t_nat:12,.0f} msg/s {mb / t_nat:9.1f} MB/s | "
            f"ratio {ratio:5.1f}x"
        )


if __name__ == "__main__":
    main()

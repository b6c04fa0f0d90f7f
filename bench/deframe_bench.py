"""deframe and deframe_columns against the decoder a Python user would
otherwise write.

All sides decode the same captured stream. The baseline splits on zero bytes,
un-stuffs with the PyPI ``cobs`` package, checks the CRC with
``binascii.crc_hqx`` and parses the header with protobuf, collecting lists of
the four fields (stream_id, seq, ts_ns, payload). ``deframe`` is measured with
every message's four fields read (the baseline then also reads its lists);
``deframe_columns`` is measured decoding into its arrays, which is all a user
of arrays needs. Prints the median of several rounds of each and the medians
of the per-round ratios; each round runs every contender once, one after the
other, on the same bytes.

Then the memory figure: a capture of about --memory-gb GB of small messages
decoded to columns, the growth of resident memory against its payload bytes.

    .venv/bin/python bench/deframe_bench.py [--runs N] [--small N] [--memory-gb G]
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
from kavro_schema import deframe, deframe_columns  # noqa: E402

Header = oracle.Header


def python_decode(stream: bytes) -> tuple[list[int], list[int], list[int], list[bytes]]:
    """The decoder a Python user would write: one list per field."""
    stream_ids: list[int] = []
    seqs: list[int] = []
    stamps: list[int] = []
    payloads: list[bytes] = []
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
        stream_ids.append(header.stream_id)
        seqs.append(header.seq)
        stamps.append(header.ts.seconds * 1_000_000_000 + header.ts.nanos)
        payloads.append(frame[1 + hlen : -2])
    return stream_ids, seqs, stamps, payloads


def read_lists(lists) -> tuple[int, int]:
    check = 0
    for stream_id, seq, ts_ns, payload in zip(*lists):
        check += stream_id + seq + ts_ns + len(payload)
    return len(lists[0]), check


def native(stream: bytes) -> tuple[int, int]:
    frames, _ = deframe(stream)
    check = 0
    for f in frames:
        check += f.stream_id + f.seq + f.ts_ns + len(f.payload)
    return len(frames), check


def columns(stream: bytes):
    cols, _ = deframe_columns(stream)
    # The arrays a user takes from the batch; no copy is made.
    return cols, (cols.stream_id, cols.seq, cols.ts_ns, cols.payload_offsets, cols.payloads)


def make_stream(count: int, size: int) -> bytes:
    payload = bytes((i * 37 + 11) & 0xFF for i in range(size))
    return b"".join(
        oracle.encode_framed(i % 8, i, 1_700_000_000_000_000_000 + i * 1000, payload)
        for i in range(count)
    )


def timed_rounds(stream, runs):
    """Runs the contenders one after the other in each round, so that all see
    the same machine load; returns median times and median per-round ratios."""
    t = {"lists": [], "read": [], "deframe": [], "columns": []}
    ratios = {"deframe": [], "columns_py": [], "columns_deframe": []}
    out = {}
    for _ in range(runs):
        t0 = time.perf_counter()
        lists = python_decode(stream)
        t1 = time.perf_counter()
        out["py"] = read_lists(lists)
        t2 = time.perf_counter()
        out["deframe"] = native(stream)
        t3 = time.perf_counter()
        cols, _ = columns(stream)
        t4 = time.perf_counter()
        t["lists"].append(t1 - t0)
        t["read"].append(t2 - t0)
        t["deframe"].append(t3 - t2)
        t["columns"].append(t4 - t3)
        ratios["deframe"].append((t2 - t0) / (t3 - t2))
        ratios["columns_py"].append((t1 - t0) / (t4 - t3))
        ratios["columns_deframe"].append((t3 - t2) / (t4 - t3))
        out["lists"], out["cols"] = lists, cols
        del lists, cols
    med = {k: statistics.median(v) for k, v in t.items()}
    return med, {k: statistics.median(v) for k, v in ratios.items()}, out


def check_columns(lists, cols) -> None:
    stream_ids, seqs, stamps, payloads = lists
    assert cols.stream_id.tolist() == stream_ids
    assert cols.seq.tolist() == seqs
    assert cols.ts_ns.tolist() == stamps
    offsets = cols.payload_offsets.tolist()
    block = bytes(cols.payloads)
    assert [block[offsets[i] : offsets[i + 1]] for i in range(len(cols))] == payloads


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_figure(gb: float) -> None:
    unit = make_stream(100_000, 16)
    capture = unit * max(1, round(gb * 1e9 / len(unit)))
    before = resident_bytes()
    t0 = time.perf_counter()
    cols, consumed = deframe_columns(capture)
    elapsed = time.perf_counter() - t0
    grown = resident_bytes() - before
    n = len(cols)
    payload = len(cols.payloads)
    assert consumed == len(capture)
    print(
        f"memory: {len(capture) / 1e9:.2f} GB capture, {n:,} messages of 16 bytes, "
        f"decoded in {elapsed:.2f} s ({n / elapsed:,.0f} msg/s): resident memory grew "
        f"{grown / 1e6:,.1f} MB = payload bytes + {(grown - payload) / n:.1f} bytes a message "
        f"(batch holds payload + {(cols.nbytes - payload) / n:.1f} bytes a message)"
    )


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--small", type=int, default=1_000_000, help="messages with 16-byte payloads")
    ap.add_argument("--memory-gb", type=float, default=1.0, help="0 skips the memory figure")
    args = ap.parse_args()

    cases = [("16-byte payloads", args.small, 16), ("64 KiB payloads", 2_000, 65536)]
    for name, count, size in cases:
        stream = make_stream(count, size)
        med, ratio, out = timed_rounds(stream, args.runs)
        assert out["py"] == out["deframe"] and out["py"][0] == count
        check_columns(out["lists"], out["cols"])
        del out
        mb = len(stream) / 1e6
        t_py, t_nat, t_cols = med["read"], med["deframe"], med["columns"]
        # The first line keeps the layout bench/report.py reads.
        print(
            f"{name:18s} python stack {count / t_py:12,.0f} msg/s {mb / t_py:9.1f} MB/s | "
            f"deframe {count / t_nat:12,.0f} msg/s {mb / t_nat:9.1f} MB/s | "
            f"ratio {ratio['deframe']:5.1f}x"
        )
        print(
            f"{name:18s} columns: python stack into lists {count / med['lists']:12,.0f} msg/s | "
            f"deframe_columns {count / t_cols:12,.0f} msg/s {mb / t_cols:9.1f} MB/s | "
            f"against python lists {ratio['columns_py']:6.1f}x | "
            f"against deframe {ratio['columns_deframe']:5.1f}x"
        )
        sys.stdout.flush()
    if args.memory_gb > 0:
        memory_figure(args.memory_gb)


if __name__ == "__main__":
    main()

"""Schema.encode and Schema.encode_many against the struct.pack a Python
user would otherwise write.

All three make the same payloads of a 16-byte layout (<qhHI: the
simulator's uptime ms, temperature in 1/100 degC, supply in mV, and a
32-bit status word, two of them scaled) from the same values. The loop
takes each message's dict and packs it with a precompiled
``struct.Struct``, scaling the two fields back by hand
(``round(temp * 100)``); ``Schema.encode`` takes the same dicts, one call
each; ``Schema.encode_many`` takes the values as numpy columns, one call
for all. Prints the median rate of several rounds of each and the median
of the per-round ratios against the loop.

    .venv/bin/python bench/encode_bench.py [--messages N] [--runs N]
"""

from __future__ import annotations

import argparse
import gc
import statistics
import struct
import time

import numpy as np

from kavro_schema import Schema

TELEMETRY = struct.Struct("<qhHI")
SCHEMA = {"streams": {"1": {
    "name": "telemetry", "layout": "<qhHI", "fields": ["uptime_ms", "temp", "supply", "status"],
    "scale": {"temp": 0.01, "supply": 0.001}, "units": {"temp": "°C", "supply": "V"},
}}}


def hand_written(dicts: list) -> list:
    pack = TELEMETRY.pack
    return [pack(d["uptime_ms"], round(d["temp"] * 100), round(d["supply"] * 1000), d["status"]) for d in dicts]


def by_schema(schema: Schema, dicts: list) -> list:
    encode = schema.encode
    return [encode("telemetry", d) for d in dicts]


def timed(fn, *args):  # type: ignore[no-untyped-def]
    gc.collect()
    started = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - started, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    n = args.messages
    i = np.arange(n)
    columns = {
        "uptime_ms": i * 10,
        "temp": (2300 + i % 150) / 100,
        "supply": (4900 + i % 100) / 1000,
        "status": i.astype(np.uint32),
    }
    dicts = [dict(zip(columns, row)) for row in zip(*(c.tolist() for c in columns.values()))]
    schema = Schema.from_dict(SCHEMA)

    loop_s, one_s, many_s, one_ratios, many_ratios = [], [], [], [], []
    for _ in range(args.runs):
        t_loop, want = timed(hand_written, dicts)
        t_one, got = timed(by_schema, schema, dicts)
        t_many, block = timed(schema.encode_many, "telemetry", columns)
        # All three give the same payloads.
        assert got == want
        assert block.block == b"".join(want)
        del want, got, block
        loop_s.append(t_loop)
        one_s.append(t_one)
        many_s.append(t_many)
        one_ratios.append(t_loop / t_one)
        many_ratios.append(t_loop / t_many)
    loop = n / statistics.median(loop_s)
    one = n / statistics.median(one_s)
    many = n / statistics.median(many_s)
    print(
        f"encode of {n:,} 16-byte payloads from their fields: struct.pack loop {loop:,.0f} msg/s | "
        f"Schema.encode {one:,.0f} msg/s | Schema.encode_many {many:,.0f} msg/s | "
        f"ratio {statistics.median(one_ratios):.2f}x encode, {statistics.median(many_ratios):.1f}x encode_many"
    )


if __name__ == "__main__":
    main()

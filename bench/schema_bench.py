"""Schema.table against the loop a Python user would otherwise write.

Both sides start from the same decoded messages: 1,000,000 telemetry
payloads of 16 bytes (<qhHI: the simulator's uptime ms, temperature in
1/100 degC and supply mV, and a 32-bit status word). The loop goes over a
list of Frames, unpacks each payload with a precompiled ``struct.Struct``
and appends seq, ts_ns, rx_ns and the four fields to seven lists, once
scaling two of them as the description does and once not; ``Schema.table``
makes a DataFrame of the same columns with the same numbers from the
``Columns`` batch, scaled (two float columns computed) and raw (every
column a view). Prints the median of several rounds of each and the median
of the per-round ratios (scaled against scaled, raw against raw), and
whether the raw field columns share the batch's payload memory.

    .venv/bin/python bench/schema_bench.py [--messages N] [--runs N]
"""

from __future__ import annotations

import argparse
import gc
import statistics
import struct
import time

import numpy as np

from kavro_schema import Schema, deframe, deframe_columns
from kavro_schema.wire import encode_framed

TELEMETRY_STREAM = 1
TELEMETRY = struct.Struct("<qhHI")
SCHEMA = {"streams": {"1": {
    "name": "telemetry", "layout": "<qhHI", "fields": ["uptime_ms", "temp", "supply", "status"],
    "scale": {"temp": 0.01, "supply": 0.001}, "units": {"temp": "°C", "supply": "V"},
}}}


def python_loop(frames: list) -> tuple[list, ...]:
    """The columns of the raw table, one list each."""
    seq: list[int] = []
    ts: list[int] = []
    rx: list[int] = []
    up: list[int] = []
    temp: list[int] = []
    mv: list[int] = []
    status: list[int] = []
    unpack = TELEMETRY.unpack
    for f in frames:
        seq.append(f.seq)
        ts.append(f.ts_ns)
        rx.append(f.rx_ns)
        u, t, m, s = unpack(f.payload)
        up.append(u)
        temp.append(t)
        mv.append(m)
        status.append(s)
    return seq, ts, rx, up, temp, mv, status


def python_loop_scaled(frames: list) -> tuple[list, ...]:
    """The columns of the scaled table: the same numbers Schema.table gives
    (a whole number of hundredths or thousandths divided once)."""
    seq: list[int] = []
    ts: list[int] = []
    rx: list[int] = []
    up: list[int] = []
    temp: list[float] = []
    volts: list[float] = []
    status: list[int] = []
    unpack = TELEMETRY.unpack
    for f in frames:
        seq.append(f.seq)
        ts.append(f.ts_ns)
        rx.append(f.rx_ns)
        u, t, m, s = unpack(f.payload)
        up.append(u)
        temp.append(t / 100)
        volts.append(m / 1000)
        status.append(s)
    return seq, ts, rx, up, temp, volts, status


def timed(fn, *args):  # type: ignore[no-untyped-def]
    gc.collect()
    started = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - started, result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    n = args.messages
    data = b"".join(
        encode_framed(TELEMETRY_STREAM, i, i * 10_000_000, TELEMETRY.pack(i * 10, 2300 + i % 150, 4980, i))
        for i in range(n)
    )
    frames, _ = deframe(data)
    cols, _ = deframe_columns(data)
    assert len(frames) == len(cols) == n
    schema = Schema.from_dict(SCHEMA)

    loop_s, loop_scaled_s, scaled_s, raw_s, ratios, raw_ratios = [], [], [], [], [], []
    for _ in range(args.runs):
        t_loop, lists = timed(python_loop, frames)
        t_loop_scaled, scaled_lists = timed(python_loop_scaled, frames)
        t_scaled, df = timed(schema.table, cols, "telemetry")
        t_raw, raw = timed(lambda: schema.table(cols, "telemetry", scaled=False))
        # Both sides give the same table.
        for i in (0, n // 2, n - 1):
            assert [c[i] for c in scaled_lists] == [df[k].to_numpy()[i].item() for k in df.columns], i
            assert [c[i] for c in lists] == [raw[k].to_numpy()[i].item() for k in raw.columns], i
        del lists, scaled_lists
        loop_s.append(t_loop)
        loop_scaled_s.append(t_loop_scaled)
        scaled_s.append(t_scaled)
        raw_s.append(t_raw)
        ratios.append(t_loop_scaled / t_scaled)
        raw_ratios.append(t_loop / t_raw)
    block = np.asarray(cols.payloads)
    shared = all(np.shares_memory(raw[name].to_numpy(), block) for name in ("uptime_ms", "temp", "supply", "status"))
    loop = n / statistics.median(loop_s)
    loop_scaled = n / statistics.median(loop_scaled_s)
    scaled = n / statistics.median(scaled_s)
    rawr = n / statistics.median(raw_s)
    print(
        f"typed table of {n:,} 16-byte payloads: python loop {loop_scaled:,.0f} msg/s scaled, {loop:,.0f} msg/s raw | "
        f"Schema.table {scaled:,.0f} msg/s scaled, {rawr:,.0f} msg/s raw | "
        f"ratio {statistics.median(ratios):.1f}x scaled, {statistics.median(raw_ratios):.1f}x raw | "
        f"zero-copy {'yes' if shared else 'no'}"
    )


if __name__ == "__main__":
    main()

"""MCAP recordings: what they cost.

recording  CPU of `kavro-schema listen DEV --schema FILE` (its process's
           user + system time, the native I/O thread included) with and
           without `--save run.mcap`, one after the other in each round so
           that both see the same machine load, at a paced rate of 16-byte
           telemetry (10,000 messages/s by default) written into a
           pseudo-terminal by this process; standard output to /dev/null.
           The recording's cost is the difference, as a share of one core;
           the recording must keep up (every message sent is in it).
convert    `kavro-schema decode FILE --mcap OUT --schema FILE` of a raw byte
           file, in MB/s of input: 16-byte telemetry (a described layout:
           JSON messages) and 4 KiB payloads of a `bytes` stream (raw).

    .venv/bin/python bench/mcap_bench.py [--rate 10000] [--seconds 8] [--rounds 3]
                                         [--small-mb 64] [--bulk-mb 1024] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

from kavro_schema.wire import encode_framed

_TICKS = os.sysconf("SC_CLK_TCK")

DESCRIPTION = """\
[streams.1]
name = "telemetry"
layout = "<qiI"
fields = ["uptime_ms", "temp", "supply"]
scale = { temp = 0.01, supply = 0.001 }
units = { temp = "°C", supply = "V" }

[streams.2]
name = "bulk"
kind = "bytes"
"""


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / _TICKS


def telemetry(seq: int, ts_ns: int) -> bytes:
    return encode_framed(1, seq & 0xFFFFFFFF, ts_ns, struct.pack("<qiI", seq, 2301 + seq % 50, 4980))


class PacedDevice:
    """A pseudo-terminal whose master side this process writes: `rate`
    messages/s of 16-byte telemetry, in bursts every 10 ms."""

    def __init__(self, rate: float) -> None:
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.rate = rate
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def _run(self) -> None:
        period = 0.01
        per_burst = self.rate * period
        start = time.monotonic()
        owed = 0.0
        n = 0
        pending = bytearray()
        while not self._stop.is_set():
            owed += per_burst
            k = int(owed)
            owed -= k
            now = time.time_ns()
            pending += b"".join(telemetry(n + i, now) for i in range(k))
            n += k
            try:  # never blocks: a reader that stops reading does not hold this thread
                del pending[: os.write(self.master, pending)]
            except BlockingIOError:
                pass
            except OSError:
                return
            self.sent = n
            n_bursts = round((time.monotonic() - start) / period) + 1
            time.sleep(max(0.0, start + n_bursts * period - time.monotonic()))

    def close(self) -> None:
        self._stop.set()
        self._thread.join()
        os.close(self.master)


def listen_cpu(rate: float, seconds: float, warmup: float, schema: str, save: str | None) -> dict:
    dev = PacedDevice(rate)
    args = [sys.executable, "-m", "kavro_schema", "listen", dev.path, "--schema", schema,
            "--duration", str(warmup + seconds + 1)]
    if save:
        args += ["--save", save, "--force"]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(0.5)  # the Reader opens the terminal
        dev.start()
        time.sleep(warmup)
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_seconds(proc.pid), time.monotonic()
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        dev.close()
    text = err.decode()
    frames = re.search(r"kavro-schema: (\d+) frames", text)
    not_saved = re.search(r"(\d+) frames were not saved", text)
    dropped = re.search(r"dropped by the queue bound: (\d+)", text)
    return {
        "dropped": int(dropped[1]) if dropped else None,
        "cpu_share": (c1 - c0) / (t1 - t0),
        "frames": int(frames[1]) if frames else None,
        "not_saved": int(not_saved[1]) if not_saved else 0,
        "saved_line": next((line for line in text.splitlines() if "saved" in line), None),
    }


def convert(path: str, out: str, schema: str) -> dict:
    size = os.path.getsize(path)
    t0 = time.monotonic()
    proc = subprocess.run([sys.executable, "-m", "kavro_schema", "decode", path, "--mcap", out,
                           "--schema", schema], capture_output=True)
    elapsed = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.decode())
    frames = int(re.search(r"kavro-schema: (\d+) frames", proc.stderr.decode())[1])
    return {"input_bytes": size, "seconds": elapsed, "mb_s": size / elapsed / 1e6, "frames": frames,
            "msg_s": frames / elapsed, "output_bytes": os.path.getsize(out)}


def writer_alone(messages: int = 300_000) -> float:
    """Messages a second the `mcap` library's writer takes by itself (zstd
    chunks, into memory) for JSON messages the size of a described 16-byte
    telemetry message: the ceiling of any conversion through it."""
    import io

    from mcap.writer import CompressionType, Writer

    out = io.BytesIO()
    writer = Writer(out, compression=CompressionType.ZSTD)
    writer.start()
    channel = writer.register_channel("/dev/telemetry", "json", writer.register_schema("t", "jsonschema", b"{}"))
    data = (b'{"ts_ns":1700000000000000000,"seq":123456,"uptime_ms":120,"temp":23.01,"supply":4.98,'
            b'"payload":"eAAAAAAAAADpCKITAAAAAA=="}')
    started = time.process_time()
    for i in range(messages):
        writer.add_message(channel, log_time=i, data=data, publish_time=i, sequence=i)
    writer.finish()
    return messages / (time.process_time() - started)


def make_raw(path: str, megabytes: float, payload: int) -> None:
    target = int(megabytes * 1e6)
    block = (b"".join(telemetry(i, 1_700_000_000_000_000_000 + i * 100_000) for i in range(10_000)) if payload == 16
             else b"".join(encode_framed(2, i, i * 1_000_000, os.urandom(payload)) for i in range(256)))
    with open(path, "wb") as f:
        written = 0
        while written < target:
            f.write(block)
            written += len(block)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=float, default=10_000.0)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--warmup", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--small-mb", type=float, default=64.0, help="size of the 16-byte telemetry file to convert")
    ap.add_argument("--bulk-mb", type=float, default=1024.0, help="size of the 4 KiB payload file to convert")
    ap.add_argument("--json", metavar="FILE")
    args = ap.parse_args()
    with open("/proc/loadavg") as f:
        load_start = f.read().split()[:3]
    result: dict = {"rate": args.rate, "seconds": args.seconds, "rounds": []}
    with tempfile.TemporaryDirectory() as tmp:
        schema = os.path.join(tmp, "streams.toml")
        with open(schema, "w") as f:
            f.write(DESCRIPTION)
        for r in range(args.rounds):
            pair = {}
            order = ("alone", "mcap") if r % 2 == 0 else ("mcap", "alone")
            for case in order:
                save = os.path.join(tmp, "run.mcap") if case == "mcap" else None
                pair[case] = listen_cpu(args.rate, args.seconds, args.warmup, schema, save)
            pair["extra"] = pair["mcap"]["cpu_share"] - pair["alone"]["cpu_share"]
            result["rounds"].append(pair)
            print(f"round {r + 1}: listen alone {pair['alone']['cpu_share'] * 100:.1f}% of a core, "
                  f"with --save run.mcap {pair['mcap']['cpu_share'] * 100:.1f}% "
                  f"(+{pair['extra'] * 100:.1f}%); dropped by the queue bound: alone {pair['alone']['dropped']}, "
                  f"recording {pair['mcap']['dropped']}; not saved {pair['mcap']['not_saved']}", flush=True)
        result["alone"] = statistics.median(p["alone"]["cpu_share"] for p in result["rounds"])
        result["mcap"] = statistics.median(p["mcap"]["cpu_share"] for p in result["rounds"])
        result["extra"] = statistics.median(p["extra"] for p in result["rounds"])
        result["kept_up"] = all(p["mcap"]["not_saved"] == 0 for p in result["rounds"])
        print(f"recording at {args.rate:,.0f} msg/s of 16-byte telemetry: +{result['extra'] * 100:.1f}% of a core"
              f" beyond listen alone ({result['alone'] * 100:.1f}% -> {result['mcap'] * 100:.1f}%, median of"
              f" {args.rounds} rounds); kept up: {result['kept_up']}")

        for name, mb, payload in (("telemetry", args.small_mb, 16), ("bulk", args.bulk_mb, 4096)):
            raw = os.path.join(tmp, f"{name}.bin")
            make_raw(raw, mb, payload)
            found = convert(raw, os.path.join(tmp, f"{name}.mcap"), schema)
            os.unlink(raw)
            if payload == 16:
                found["writer_alone_msg_s"] = writer_alone()
                found["ceiling_mb_s"] = found["writer_alone_msg_s"] * found["input_bytes"] / found["frames"] / 1e6
                print(f"the mcap writer alone: {found['writer_alone_msg_s']:,.0f} msg/s, at most "
                      f"{found['ceiling_mb_s']:.1f} MB/s of this input", flush=True)
            result[f"convert_{name}"] = found
            print(f"convert {found['input_bytes'] / 1e6:,.0f} MB of {payload}-byte payloads: "
                  f"{found['mb_s']:.1f} MB/s of input, {found['msg_s']:,.0f} msg/s, "
                  f"{found['output_bytes'] / found['input_bytes']:.2f} of the input's size", flush=True)
    with open("/proc/loadavg") as f:
        result["loadavg"] = [load_start, f.read().split()[:3]]
    print(f"load average at start {' '.join(load_start)}, at end {' '.join(result['loadavg'][1])}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

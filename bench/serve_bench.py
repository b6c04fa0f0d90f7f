"""`kavro-schema serve` delivering a device's telemetry to one subscribed
client: the rate it keeps, and the latency from the host's receive time of
each message (rx_ns, the message's time on the WebSocket) to the client's
receipt of it.

Three processes, as they would run: the simulated device (`kavro-schema sim`
at --rate messages/s of its 12-byte telemetry, no damage), the server
(`kavro_schema.serve.Server` with the simulator's description, fields as JSON, as
`kavro-schema serve --schema` runs it) and this one, the client (the `websockets`
package, subprotocol foxglove.sdk.v1). The client subscribes to the telemetry
channel, lets --warmup seconds pass, then counts for --seconds: messages, gaps
in their sequence numbers, and for each `time.time_ns()` at receipt minus the
message's time. The server's CPU (its process, the Reader's I/O thread and the
SDK's threads included) is read from /proc over the same window, and the server
also times its own part: from rx_ns to each message handed to the SDK (the rest
is the SDK's sending and the client's taking, both at the mercy of a busy
machine's scheduler).

    .venv/bin/python bench/serve_bench.py [--rate 10000] [--seconds 10] [--json OUT]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

import websockets

from kavro_schema import sim as sim_module
from kavro_schema.sim import SCHEMA

COMMAND = [sys.executable, "-m", "kavro_schema"]


def cpu_s(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def first_line(proc: subprocess.Popen, stream: str, timeout: float = 30) -> str:
    pipe = getattr(proc, stream)
    deadline = time.monotonic() + timeout
    import select

    while time.monotonic() < deadline:
        ready, _, _ = select.select([pipe], [], [], deadline - time.monotonic())
        if ready:
            line = pipe.readline()
            if line:
                return line.rstrip("\n")
            break
    raise RuntimeError(f"no line from {proc.args}")


def serve_child(path: str, schema: str) -> None:
    """The server, timing its own part: rx_ns to the hand-over of each
    message; the figures on standard output once SIGINT stops it."""
    import threading

    import numpy as np

    from kavro_schema import Schema, serve

    spans: list = []
    measuring = threading.Event()
    publish = serve._Device._publish_stream

    def timed(self, stream_id, cols):  # type: ignore[no-untyped-def]
        n = publish(self, stream_id, cols)
        if n and measuring.is_set():
            spans.append(time.time_ns() - np.asarray(cols.rx_ns))
        return n

    serve._Device._publish_stream = timed  # type: ignore[method-assign]
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: measuring.set())
    with serve.Server({"sim": path}, Schema.load(schema), port=0) as server:
        print(server.url, file=sys.stderr, flush=True)
        stop.wait()
    lat = np.sort(np.concatenate(spans)) if spans else np.zeros(1, dtype=np.int64)
    print(json.dumps({"handover_p50_ms": float(lat[len(lat) // 2]) / 1e6,
                      "handover_p99_ms": float(lat[min(len(lat) - 1, int(len(lat) * 0.99))]) / 1e6,
                      "handover_max_ms": float(lat[-1]) / 1e6}), flush=True)


def percentile(sorted_values: list[int], p: float) -> int:
    if not sorted_values:
        return 0
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]


async def client(url: str, warmup: float, seconds: float) -> dict:
    async with websockets.connect(url, subprotocols=["foxglove.sdk.v1"], max_size=None,
                                  close_timeout=0.1) as ws:
        channels: dict[str, int] = {}
        while "/sim/telemetry" not in channels:
            doc = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if doc["op"] == "advertise":
                channels.update({c["topic"]: c["id"] for c in doc["channels"]})
        await ws.send(json.dumps({"op": "subscribe", "subscriptions": [
            {"id": 1, "channelId": channels["/sim/telemetry"]}]}))
        start = time.monotonic() + warmup
        end = start + seconds
        latencies: list[int] = []
        messages = gaps = 0
        last_seq = None
        measuring = False
        while True:
            data = await asyncio.wait_for(ws.recv(), 30)
            now_ns = time.time_ns()
            if isinstance(data, str):
                continue
            mono = time.monotonic()
            if mono >= end:
                break
            if not measuring and mono >= start:
                measuring = True
                t0, cpu0 = mono, None
            _, log_time = struct.unpack_from("<IQ", data, 1)
            seq = json.loads(data[13:])["seq"]
            if measuring:
                messages += 1
                latencies.append(now_ns - log_time)
                if last_seq is not None and seq != last_seq + 1:
                    gaps += seq - last_seq - 1
            last_seq = seq
        elapsed = time.monotonic() - t0
    latencies.sort()
    return {
        "messages": messages,
        "elapsed_s": elapsed,
        "msgs_per_s": messages / elapsed,
        "missing": gaps,
        "latency_p50_ms": percentile(latencies, 50) / 1e6,
        "latency_p99_ms": percentile(latencies, 99) / 1e6,
        "latency_max_ms": (latencies[-1] if latencies else 0) / 1e6,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=10_000, help="telemetry messages a second (default 10000)")
    parser.add_argument("--seconds", type=float, default=10.0, help="measured time (default 10)")
    parser.add_argument("--warmup", type=float, default=2.0, help="time before measuring (default 2)")
    parser.add_argument("--json", metavar="OUT", help="also write the figures as JSON")
    parser.add_argument("--serve-child", nargs=2, metavar=("PATH", "SCHEMA"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_child:
        serve_child(*args.serve_child)
        return

    loadavg_start = os.getloadavg()
    with tempfile.TemporaryDirectory() as tmp:
        schema = os.path.join(tmp, "sim.toml")
        with open(schema, "w") as f:
            f.write(SCHEMA)
        sim = subprocess.Popen([*COMMAND, "sim", "--telemetry-hz", str(args.rate), "--video-fps", "0",
                                "--damage-every", "0"], stdout=subprocess.PIPE, text=True)
        serve = None
        try:
            path = first_line(sim, "stdout").split()[-1]
            serve = subprocess.Popen([sys.executable, __file__, "--serve-child", path, schema],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            url = first_line(serve, "stderr")
            cpu_before = [None]

            async def measure() -> dict:
                task = asyncio.ensure_future(client(url, args.warmup, args.seconds))
                await asyncio.sleep(args.warmup)  # a benchmark's window, not a synchronisation
                serve.send_signal(signal.SIGUSR1)  # the server's own timing starts
                cpu_before[0] = cpu_s(serve.pid)
                sim_before, own_before = cpu_s(sim.pid), time.process_time()
                result = await task
                result["serve_cpu_s"] = cpu_s(serve.pid) - cpu_before[0]
                result["sim_cpu_s"] = cpu_s(sim.pid) - sim_before
                result["client_cpu_s"] = time.process_time() - own_before
                return result

            result = asyncio.run(measure())
            serve.send_signal(signal.SIGINT)
            out, _ = serve.communicate(timeout=30)
            result.update(json.loads(out.strip().splitlines()[-1]))
        finally:
            for proc in (serve, sim):
                if proc is not None and proc.poll() is None:
                    proc.send_signal(signal.SIGINT)
                    try:
                        proc.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.communicate()
    result.update({
        "rate": args.rate,
        "payload_bytes": sim_module._TELEMETRY.size,
        "serve_cpu_share": result["serve_cpu_s"] / result["elapsed_s"],
        "sim_cpu_share": result["sim_cpu_s"] / result["elapsed_s"],
        "client_cpu_share": result["client_cpu_s"] / result["elapsed_s"],
        "cpus": os.cpu_count(),
        "loadavg_start": list(loadavg_start),
        "loadavg_end": list(os.getloadavg()),
    })
    print(f"serve: {result['msgs_per_s']:,.0f} msg/s to one client ({result['missing']} missing), latency "
          f"from rx_ns p50 {result['latency_p50_ms']:.2f} ms, p99 {result['latency_p99_ms']:.2f} ms, "
          f"max {result['latency_max_ms']:.2f} ms (rx_ns to the hand-over to the SDK: p50 "
          f"{result['handover_p50_ms']:.2f} ms, p99 {result['handover_p99_ms']:.2f} ms); serve's CPU {result['serve_cpu_share'] * 100:.0f}% of a core "
          f"(the device's {result['sim_cpu_share'] * 100:.0f}%, the client's {result['client_cpu_share'] * 100:.0f}%; "
          f"load {loadavg_start[0]:.2f} at the start)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()

"""The MQTT bridge against a local mosquitto: messages/s carried, CPU per
message beside a Reader alone, and memory under a broker outage.

One device (a pseudo-terminal whose master side a forked writer fills as
fast as the terminal takes it) sends N messages with 16-byte payloads.

- reader: an AsyncReader on the column path takes them and counts them; its
  process's CPU time (the I/O thread included) per message is the floor.
- bridge: kavro_schema.mqtt.Bridge carries them to a mosquitto on 127.0.0.1
  at its default QoS for the frames (1: each MQTT message acknowledged by
  the broker before it counts as published; --qos-frames gives another);
  a subscriber in another process counts the records it receives.
  The rate is messages over the time until the subscriber has them all; the
  CPU is the bridging process's (the I/O thread included), per message.
- outage: the broker is stopped once the bridge is connected, and the device
  sends N messages into a bridge with a buffer of --outage-buffer bytes: the
  buffer keeps the newest and counts what it drops, and the process's
  resident memory (sampled every 20 ms) grows by about the buffer, whatever
  N is.

    .venv/bin/python bench/bridge_bench.py [--messages N] [--json FILE]

Needs mosquitto (Debian) and aiomqtt (the mqtt extra).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
from typing import Optional

from kavro_schema import mqtt
from kavro_schema.aio import AsyncReader
from kavro_schema.wire import encode_framed

PAYLOAD = 16
DEADLINE_S = 300.0

_SUBSCRIBER = r"""
import sys, time
from paho.mqtt import client as paho
port, topic, want = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
got = 0
first = None
def on_connect(c, u, f, rc, p):
    c.subscribe(topic, 0)
def on_subscribe(*a):
    print("subscribed", flush=True)
def on_message(c, u, m):
    global got, first
    if first is None:
        first = time.monotonic()
    got += m.payload.count(0)
    if got >= want:
        print(f"done {time.monotonic():.6f} {got}", flush=True)
        c.disconnect()
c = paho.Client(paho.CallbackAPIVersion.VERSION2)
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
c.connect("127.0.0.1", port)
c.loop_forever()
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Broker:
    def __init__(self, folder: str) -> None:
        self.port = free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.proc: subprocess.Popen[bytes] | None = None

    def start(self) -> None:
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.proc = subprocess.Popen([mosquitto, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            if time.monotonic() > deadline:
                raise RuntimeError("mosquitto did not start")
            time.sleep(0.01)

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait()
            self.proc = None


def device_stream(n: int) -> bytes:
    one = [encode_framed(1, seq, seq * 1000, seq.to_bytes(8, "little") * 2) for seq in range(4096)]
    reps, rest = divmod(n, len(one))
    return b"".join(one) * reps + b"".join(one[:rest])


def fork_writer(master: int, stream: bytes) -> tuple[int, int]:
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(go_w)
            if os.read(go_r, 1):
                view = memoryview(stream)
                while view:
                    view = view[os.write(master, view):]
            code = 0
        finally:
            os._exit(code)
    os.close(go_r)
    return pid, go_w


def reap(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)


def cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


class Pty:
    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


async def run_reader(n: int, stream: bytes) -> dict:
    pty = Pty()
    pid, go = fork_writer(pty.master, stream)
    try:
        async with AsyncReader(pty.path, max_depth=1 << 20, columns=True) as reader:
            while not reader.connected:
                await asyncio.sleep(0.001)
            cpu0, t0 = cpu_seconds(), time.monotonic()
            os.write(go, b"x")
            got = 0
            while got < n:
                cols = await reader.poll_columns(timeout=DEADLINE_S)
                if not len(cols):
                    raise TimeoutError(f"reader: {got} of {n}")
                got += len(cols)
            wall, cpu = time.monotonic() - t0, cpu_seconds() - cpu0
            dropped = reader.dropped()
    finally:
        reap(pid)
        os.close(go)
        pty.close()
    return {"messages": got, "seconds": wall, "msgs_per_s": got / wall, "cpu_s": cpu,
            "cpu_us_per_msg": cpu / got * 1e6, "dropped": dropped}


async def run_bridge(n: int, stream: bytes, broker: Broker, qos: Optional[int]) -> dict:
    pty = Pty()
    pid, go = fork_writer(pty.master, stream)
    sub = subprocess.Popen([sys.executable, "-c", _SUBSCRIBER, str(broker.port), "b/dev/frames", str(n)],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert sub.stdout is not None
        assert sub.stdout.readline().strip() == "subscribed"
        options = {} if qos is None else {"qos_frames": qos}
        bridge = mqtt.Bridge({"dev": pty.path}, f"mqtt://127.0.0.1:{broker.port}", prefix="b",
                             max_depth=1 << 20, **options)
        task = asyncio.create_task(bridge.run())
        await bridge.wait_connected()
        while not bridge.readers["dev"].connected:
            await asyncio.sleep(0.001)
        cpu0, t0 = cpu_seconds(), time.monotonic()
        os.write(go, b"x")
        loop = asyncio.get_running_loop()
        line = await asyncio.wait_for(loop.run_in_executor(None, sub.stdout.readline), DEADLINE_S)
        cpu = cpu_seconds() - cpu0  # the executor's thread only waited
        _, done_at, got = line.split()
        wall = float(done_at) - t0
        stats = bridge.stats()["dev"]
        dropped = bridge.readers["dev"].dropped()
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
    finally:
        reap(pid)
        os.close(go)
        pty.close()
        sub.kill()
        sub.wait()
    return {"messages": int(got), "seconds": wall, "msgs_per_s": int(got) / wall, "cpu_s": cpu,
            "cpu_us_per_msg": cpu / int(got) * 1e6, "mqtt_messages_published": stats.published_batches,
            "reader_dropped": dropped, "buffer_dropped": stats.dropped_messages,
            "qos_frames": bridge.qos_frames, "qos_default": qos is None}


def rss_mb() -> float:
    """Resident memory of this process now (/proc/self/statm)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def run_outage(n: int, stream: bytes, broker: Broker, buffer_bytes: int) -> dict:
    pty = Pty()
    pid, go = fork_writer(pty.master, stream)
    try:
        bridge = mqtt.Bridge({"dev": pty.path}, f"mqtt://127.0.0.1:{broker.port}", prefix="b",
                             buffer_bytes=buffer_bytes, max_depth=65536)
        task = asyncio.create_task(bridge.run())
        await bridge.wait_connected()
        broker.stop()
        while bridge.stats()["dev"].broker_connected or not bridge.readers["dev"].connected:
            await asyncio.sleep(0.001)
        rss0 = peak = rss_mb()
        t0 = time.monotonic()
        os.write(go, b"x")
        reader = bridge.readers["dev"]
        while reader.stats().records_received < n:
            if time.monotonic() - t0 > DEADLINE_S:
                raise TimeoutError("outage: the device's messages did not all arrive")
            peak = max(peak, rss_mb())
            await asyncio.sleep(0.02)
        while bridge.stats()["dev"].buffered_messages + bridge.stats()["dev"].dropped_messages \
                + reader.dropped() < n:
            await asyncio.sleep(0.01)
        wall = time.monotonic() - t0
        stats = bridge.stats()["dev"]
        grown = max(peak, rss_mb()) - rss0
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
    finally:
        reap(pid)
        os.close(go)
        pty.close()
    return {"messages": n, "seconds": wall, "wire_bytes": len(stream), "buffer_bytes": buffer_bytes,
            "buffered_bytes": stats.buffered_bytes, "buffered_messages": stats.buffered_messages,
            "dropped_messages": stats.dropped_messages, "reader_dropped": reader.dropped(),
            "peak_rss_growth_mb": grown}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--messages", type=int, default=1_000_000)
    p.add_argument("--outage-messages", type=int, default=2_000_000)
    p.add_argument("--outage-buffer", type=int, default=16 << 20)
    p.add_argument("--qos-frames", type=int, choices=(0, 1, 2), default=None,
                   help="the bridge's QoS for the frames (default: the bridge's own default)")
    p.add_argument("--json", metavar="FILE")
    args = p.parse_args()
    stream = device_stream(args.messages)
    outage_stream = device_stream(args.outage_messages)
    load_start = os.getloadavg()
    with tempfile.TemporaryDirectory() as folder:
        broker = Broker(folder)
        broker.start()
        try:
            reader = asyncio.run(run_reader(args.messages, stream))
            bridge = asyncio.run(run_bridge(args.messages, stream, broker, args.qos_frames))
            outage = asyncio.run(run_outage(args.outage_messages, outage_stream, broker, args.outage_buffer))
        finally:
            broker.stop()
    result = {"payload_bytes": PAYLOAD, "record_bytes": len(stream) / args.messages, "reader": reader,
              "bridge": bridge, "outage": outage, "loadavg_start": load_start, "loadavg_end": os.getloadavg(),
              "cpus": os.cpu_count()}
    print(f"reader alone  {reader['msgs_per_s']:>12,.0f} msg/s  {reader['cpu_us_per_msg']:.2f} us CPU a message")
    print(f"bridge QoS {bridge['qos_frames']}  {bridge['msgs_per_s']:>12,.0f} msg/s  {bridge['cpu_us_per_msg']:.2f} us CPU a message"
          f"  ({bridge['mqtt_messages_published']} MQTT messages, {bridge['reader_dropped']} dropped by the"
          f" queue bound, {bridge['buffer_dropped']} by the buffer)")
    print(f"outage        {outage['messages']:,} messages ({outage['wire_bytes'] / 1e6:.0f} MB) into a"
          f" {outage['buffer_bytes'] >> 20} MiB buffer: {outage['buffered_bytes'] / 1e6:.1f} MB kept,"
          f" {outage['dropped_messages']:,} dropped and counted, resident memory grew at most"
          f" {outage['peak_rss_growth_mb']:.0f} MB")
    print(f"load average {load_start[0]:.2f} at the start, {result['loadavg_end'][0]:.2f} at the end,"
          f" {os.cpu_count()} CPUs")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()

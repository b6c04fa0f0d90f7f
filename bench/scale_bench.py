"""Many Readers at once: 32 Readers on 32 pseudo-terminals, and the memory of
idle Readers.

Writer processes play the devices: each holds the master sides of a share of
the ptys and writes 16-byte-payload frames into them, either as fast as the
ptys take them (saturated) or at a fixed rate per pty (paced). In the
receiving process every Reader has its own Python thread waiting in
poll_batch and reading the four fields of each frame. Figures, each the median
over the rounds:

  saturated   total messages/s through all Readers, messages dropped by the
              queue bound, the receiving process's CPU (cores busy, I/O
              threads included) and the whole machine's; beside it a bare
              loop (one thread, epoll and os.readv on the same 32 ptys, no
              decoding) as the limit of the ptys on this machine;
  paced       the same at a fixed rate per pty: the receiver's CPU per
              message at a steady load that the machine can carry, beside
              the bare loop at the same rate (the cost of the wake-ups alone);
  idle        the growth of resident memory (/proc/self/statm) and of
              virtual size per started Reader with 100 idle Readers, and the
              CPU they use while idle.

The same loads also run through kavro_schema.aio: one event loop (asyncio's
own, and uvloop where it is installed) with one AsyncReader and one task per
pty, no Python thread per device. Each round runs threads, asyncio loop(s)
and the bare loop one after the other on fresh ptys.

  latency     one 16-byte frame, written by another process after a 1 ms
              pause, to the return of the receive: `await poll_batch()` on
              each loop, a Python thread in poll_batch, and a blocking
              os.read loop on the pty; beside them one cross-thread wake-up
              (a Python thread blocked on an eventfd, woken by another) as
              the cost of the one hand-over that the I/O thread adds, and a
              variant that polls for up to 2 ms before it awaits (a spin that
              covers the writer's pause, with its CPU cost). Receiver CPU per
              sample is given for each.

The same loads through a ReaderGroup (one native thread for every pty, one
epoll): one Python thread polling the group's columns, and one asyncio loop
awaiting AsyncReaderGroup.poll_columns; the group's native thread's CPU per
message beside the bare loop's; saturated, the share of what is decoded that
reaches the program and the weakest member against the mean; paced, a curve
of CPU against latency for a few coalescing settings (latency from the
read's time stamp, rx_ns, to the poll's return: the hand-over and
coalescing delay); latency after a 1 ms pause on a thread and on a loop,
with a bare asyncio loop beside them (the pty watched by add_reader, read in
its callback, a waiting task woken through a future: the event loop's own
floor); and 100 idle members on one thread (threads, resident memory).

    .venv/bin/python bench/scale_bench.py [--readers 32] [--seconds 3] [--runs 3] [--json FILE]
        [--only-aio]   the rounds and the latency, without the idle Readers
        [--only-group] the group's rows with the bare loop beside them
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import select
import signal
import statistics
import sys
import threading
import time
import tty
from typing import Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

import oracle  # noqa: E402
from kavro_schema import Reader  # noqa: E402
from kavro_schema import ReaderGroup  # noqa: E402
from kavro_schema.aio import AsyncReader, AsyncReaderGroup  # noqa: E402

try:
    import uvloop
except ImportError:  # the asyncio figures stand without it
    uvloop = None

LOOPS = {"asyncio": asyncio.new_event_loop}
if uvloop is not None:
    LOOPS["uvloop"] = uvloop.new_event_loop

PAYLOAD = 16
WARMUP_S = 0.5
PAGE = os.sysconf("SC_PAGE_SIZE")


def make_cycle(frames: int) -> bytes:
    """`frames` whole frames: written round and round, the stream stays
    aligned to frame boundaries."""
    payload = bytes((i * 37 + 11) & 0xFF for i in range(PAYLOAD))
    return b"".join(
        oracle.encode_framed(i % 8, i, 1_700_000_000_000_000_000 + i * 1000, payload)
        for i in range(frames)
    )


class Pty:
    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def close(self) -> None:
        os.close(self.master)
        os.close(self.slave)


def writer_main(masters: list[int], cycle: bytes, frame_bytes: int, ctl: int, rate: int,
                times: int = -1) -> None:
    """The device side of `masters`. Waits for a byte on `ctl`, then writes
    until `ctl` is closed: as fast as the ptys take the
    bytes when `rate` is 0, else `rate` frames per second to each pty, in
    bursts every 10 ms; paced, with `times` >= 0, the time of each burst's
    start (perf_counter_ns, 8 bytes) goes to that pipe."""
    view = memoryview(cycle)
    size = len(cycle)
    off = {m: 0 for m in masters}
    owed = {m: 0 for m in masters}  # paced: bytes due but not yet written
    for m in masters:
        os.set_blocking(m, False)
    os.read(ctl, 1)
    poller = select.poll()
    poller.register(ctl, select.POLLIN)

    def write(m: int, limit: int) -> int:
        o = off[m]
        try:
            n = os.write(m, view[o : min(size, o + limit)])
        except BlockingIOError:
            return 0
        off[m] = (o + n) % size
        return n

    if rate == 0:
        for m in masters:
            poller.register(m, select.POLLOUT)
        while True:
            for fd, _ in poller.poll():
                if fd == ctl:
                    return
                write(fd, 1 << 16)
    tick = 0.01
    burst = max(1, round(rate * tick)) * frame_bytes
    next_t = time.monotonic()
    while True:
        if times >= 0:
            os.write(times, time.perf_counter_ns().to_bytes(8, "little"))
        for m in masters:
            owed[m] += burst
            while owed[m] > 0:
                n = write(m, owed[m])
                if n == 0:
                    break
                owed[m] -= n
        next_t += tick
        if poller.poll(max(0, int((next_t - time.monotonic()) * 1000))):
            return


class Writers:
    """The writer processes, forked while this process has no other thread.
    Each has a control pipe of its own: one byte starts it, closing the pipe
    stops it."""

    def __init__(self, ptys: list[Pty], writers: int, cycle: bytes, fb: int, rate: int,
                 burst_times: bool = False) -> None:
        self.pids: list[int] = []
        self.ctls: list[int] = []
        # Paced, with burst_times: each writer's burst start times, read
        # after stop (a pipe holds 8,192 of them, 80 s at 100 bursts a second).
        self.times_r: list[int] = []
        for w in range(writers):
            masters = [p.master for i, p in enumerate(ptys) if i % writers == w]
            ctl_r, ctl_w = os.pipe()
            times_r, times_w = os.pipe() if burst_times else (-1, -1)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    for fd in self.ctls + self.times_r + [ctl_w] + ([times_r] if burst_times else []):
                        os.close(fd)
                    writer_main(masters, cycle, fb, ctl_r, rate, times_w)
                    code = 0
                finally:
                    os._exit(code)
            os.close(ctl_r)
            if burst_times:
                os.close(times_w)
                self.times_r.append(times_r)
            self.pids.append(pid)
            self.ctls.append(ctl_w)

    def burst_starts(self) -> list[list[int]]:
        """Per writer, the start of each burst it wrote (after stop)."""
        out = []
        for fd in self.times_r:
            data = b""
            while chunk := os.read(fd, 1 << 16):
                data += chunk
            os.close(fd)
            out.append([int.from_bytes(data[i : i + 8], "little") for i in range(0, len(data), 8)])
        self.times_r = []
        return out

    def start(self) -> None:
        for fd in self.ctls:
            os.write(fd, b"g")

    def stop(self) -> None:
        for fd in self.ctls:
            os.close(fd)
        for pid in self.pids:
            stop_process(pid)


def stop_process(pid: int) -> None:
    """Waits up to 5 s for `pid` to exit, then kills it."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0]:
            return
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def cpu_self() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def cpu_machine() -> tuple[float, float]:
    """(busy, total) jiffies of all CPUs, from /proc/stat."""
    with open("/proc/stat") as f:
        # user nice system idle iowait irq softirq steal (guest time is
        # already counted in user and nice)
        fields = [int(x) for x in f.readline().split()[1:9]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


class Window:
    """Wall time, this process's CPU and the machine's busy share between
    start() and stop()."""

    def start(self) -> None:
        self.t0, self.c0, self.m0 = time.perf_counter(), cpu_self(), cpu_machine()

    def stop(self) -> dict:
        wall = time.perf_counter() - self.t0
        cpu = cpu_self() - self.c0
        m1 = cpu_machine()
        busy, total = m1[0] - self.m0[0], m1[1] - self.m0[1]
        return {
            "wall": wall,
            "cpu_cores": cpu / wall,
            "machine_busy": busy / total if total else 0.0,  # share of all CPUs
        }


def run_readers(n: int, writers: int, rate: int, seconds: float, cycle: bytes, fb: int) -> dict:
    ptys = [Pty() for _ in range(n)]
    devices = Writers(ptys, writers, cycle, fb, rate)
    readers = [Reader(p.path) for p in ptys]
    counts = [0] * n
    py_cpu = [0.0] * n  # each consumer thread's own CPU time, after its last batch
    done = threading.Event()

    def consume(i: int) -> None:
        reader = readers[i]
        check = 0
        while not done.is_set():
            batch = reader.poll_batch(100)
            for f in batch:
                check += f.stream_id + f.seq + f.ts_ns + len(f.payload)
            counts[i] += len(batch)
            py_cpu[i] = time.thread_time()

    def snapshot() -> tuple[float, int, int, float, float]:
        # Nothing here lets go of the interpreter lock, so with 32 threads
        # waiting for it the figures are still taken at one moment: wall
        # time, received, dropped, process CPU, Python threads' CPU.
        return (
            time.perf_counter(),
            sum(counts),
            sum(r.dropped() for r in readers),
            cpu_self(),
            sum(py_cpu) + time.thread_time(),
        )

    threads = [threading.Thread(target=consume, args=(i,)) for i in range(n)]
    try:
        for r in readers:
            r.start()
        for t in threads:
            t.start()
        devices.start()
        time.sleep(WARMUP_S)
        m0 = cpu_machine()
        a = snapshot()
        time.sleep(seconds)
        b = snapshot()
        m1 = cpu_machine()
    finally:
        devices.stop()
        done.set()
        for t in threads:
            t.join()
        for r in readers:
            r.stop()
        for p in ptys:
            p.close()
    return figures(a, b, m0, m1)


def figures(a: tuple, b: tuple, m0: tuple, m1: tuple) -> dict:
    """From two snapshots (wall time, received, dropped, process CPU, Python
    threads' CPU) and the machine's counters at the same moments."""
    wall = b[0] - a[0]
    cpu, py = b[3] - a[3], b[4] - a[4]
    busy, total = m1[0] - m0[0], m1[1] - m0[1]
    out = {
        "wall": wall,
        "msg_s": (b[1] - a[1]) / wall,
        "dropped_s": (b[2] - a[2]) / wall,
        "cpu_cores": cpu / wall,
        "io_cores": max(0.0, cpu - py) / wall,  # the Readers' native threads
        "machine_busy": busy / total if total else 0.0,
    }
    out["decoded_s"] = out["msg_s"] + out["dropped_s"]  # by the I/O threads
    # per decoded message: the I/O threads' work on dropped ones is in the CPU
    d = out["decoded_s"]
    out["cpu_us_per_msg"] = out["cpu_cores"] * 1e6 / d if d else 0.0
    out["io_us_per_msg"] = out["io_cores"] * 1e6 / d if d else 0.0
    return out


def run_async(n: int, writers: int, rate: int, seconds: float, cycle: bytes, fb: int,
              loop_kind: str) -> dict:
    """The same load as run_readers, received by one event loop: an
    AsyncReader and a task per pty, each task awaiting poll_batch() and
    reading the four fields of every frame."""
    ptys = [Pty() for _ in range(n)]
    devices = Writers(ptys, writers, cycle, fb, rate)
    readers = [AsyncReader(p.path) for p in ptys]
    counts = [0] * n

    async def consume(i: int) -> None:
        reader = readers[i]
        check = 0
        while True:
            batch = await reader.poll_batch()
            if not batch:
                return
            for f in batch:
                check += f.stream_id + f.seq + f.ts_ns + len(f.payload)
            counts[i] += len(batch)

    def snapshot() -> tuple[float, int, int, float, float]:
        # The loop's thread is the only Python thread.
        return (time.perf_counter(), sum(counts), sum(r.dropped() for r in readers),
                cpu_self(), time.thread_time())

    async def main() -> tuple:
        for r in readers:
            r.start()
        tasks = [asyncio.create_task(consume(i)) for i in range(n)]
        try:
            devices.start()
            await asyncio.sleep(WARMUP_S)
            m0 = cpu_machine()
            a = snapshot()
            await asyncio.sleep(seconds)
            b = snapshot()
            m1 = cpu_machine()
        finally:
            devices.stop()
            for r in readers:
                await r.aclose()
            await asyncio.gather(*tasks)
        return a, b, m0, m1

    try:
        with asyncio.Runner(loop_factory=LOOPS[loop_kind]) as runner:
            a, b, m0, m1 = runner.run(main())
    finally:
        for p in ptys:
            p.close()
    return figures(a, b, m0, m1)


def run_read_loop(n: int, writers: int, rate: int, seconds: float, cycle: bytes, fb: int) -> dict:
    ptys = [Pty() for _ in range(n)]
    devices = Writers(ptys, writers, cycle, fb, rate)
    ep = select.epoll()
    for p in ptys:
        os.set_blocking(p.slave, False)
        ep.register(p.slave, select.EPOLLIN)
    buf = bytearray(1 << 16)
    got = 0
    try:
        devices.start()
        w = Window()
        t_start = time.perf_counter()
        started = False
        got0 = 0
        while True:
            now = time.perf_counter()
            if not started and now - t_start >= WARMUP_S:
                started, got0 = True, got
                w.start()
                t_start = now
            elif started and now - t_start >= seconds:
                break
            for fd, _ in ep.poll(0.1):
                try:
                    got += os.readv(fd, [buf])
                except BlockingIOError:
                    pass
        out = w.stop()
    finally:
        devices.stop()
        ep.close()
        for p in ptys:
            p.close()
    out["msg_s"] = (got - got0) / fb / out["wall"]
    out["mb_s"] = (got - got0) / 1e6 / out["wall"]
    out["cpu_us_per_msg"] = out["cpu_cores"] * 1e6 / out["msg_s"] if out["msg_s"] else 0.0
    return out


# --------------------------------------------------------------------------
# The group: every pty on one native thread


COALESCE_US = (0, 250, 500, 1000, 4000)


def native_thread_cpu(name: str) -> float:
    """CPU seconds of this process's threads called `name` (from /proc): the
    scheduler's own run time in nanoseconds (schedstat), since utime and
    stime come in clock ticks, and a thread that runs 80 ms in a 3 s window
    would be measured to within one tick in eight."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            try:
                with open(f"/proc/self/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0]) / 1e9
                continue
            except (OSError, ValueError, IndexError):
                pass
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick  # utime, stime
        except OSError:
            continue
    return total


def wait_connected(members: list) -> None:
    """Until every member has its device open: an open discards what the
    device wrote before, which would shift the count of bursts."""
    deadline = time.monotonic() + 10
    while not all(m.connected for m in members) and time.monotonic() < deadline:
        time.sleep(0.005)


def run_group(n: int, writers: int, rate: int, seconds: float, cycle: bytes, fb: int,
              mode: str, coalesce_us: int = 0) -> dict:
    """The same load through one ReaderGroup: `mode` "thread" (one Python
    thread polling columns) or "asyncio" (one loop awaiting the group's
    poll_columns). Per-member counts from the device column; latency of each
    message from its read (rx_ns) to the poll's return, and, paced, from the
    start of the writer's burst that wrote it (a coalescing group may leave a
    message with the device for up to its interval before reading it)."""
    import numpy as np

    ptys = [Pty() for _ in range(n)]
    devices = Writers(ptys, writers, cycle, fb, rate, burst_times=rate > 0)
    per_member = np.zeros(n, dtype=np.int64)
    lat_us: list = []
    # Paced: (poll's return on the wall and the monotonic clock, the batch),
    # from the start. A poll keeps its batch and does nothing else: the
    # counting and the latencies are worked out after the run, so that the
    # measured CPU is the receiver's and not this bench's bookkeeping (a
    # few numpy calls a poll cost about as much as the poll itself).
    kept: list = []
    polls: list = []  # paced: (poll's return, device column), from the start
    window = [0, 0]  # indices into kept and polls: the measured window
    counts = [0]
    py_cpu = [0.0]
    done = threading.Event()

    def take(cols) -> None:
        if not len(cols):
            return
        counts[0] += len(cols)
        if rate:
            kept.append((time.time_ns(), time.perf_counter_ns(), cols))
            return
        now = time.time_ns()
        device = np.asarray(cols.device)
        per_member[:] += np.bincount(device, minlength=n)[:n]
        if len(lat_us) < 200_000:
            lat_us.append((now - np.asarray(cols.rx_ns)) / 1000.0)

    def tally_kept() -> np.ndarray:
        """Paced: the kept batches as take() counts them saturated; the
        window's messages of each member."""
        got = np.zeros(n, dtype=np.int64)
        for k, (now, t, cols) in enumerate(kept):
            device = np.asarray(cols.device)
            polls.append((t, device))
            if window[0] <= k < window[1]:
                got += np.bincount(device, minlength=n)[:n]
            if k >= window[0] and len(lat_us) < 200_000:
                lat_us.append((now - np.asarray(cols.rx_ns)) / 1000.0)
        return got

    def write_latency() -> np.ndarray:
        """Each message of the window from the start of the burst that wrote
        its last byte, in us. A writer writes the cycle round and round,
        `per_burst * fb` bytes a burst (paced bursts are never cut short at
        this rate); the frames differ in length, so a burst is not a whole
        number of them: the j-th message of a member ends at its byte offset
        in the repeated cycle."""
        starts = devices.burst_starts()
        per_burst = max(1, round(rate * 0.01))
        burst_bytes = per_burst * fb
        ends = np.flatnonzero(np.frombuffer(cycle, dtype=np.uint8) == 0) + 1
        seen = np.zeros(n, dtype=np.int64)
        out = []
        for k, (t, d) in enumerate(polls):
            order = np.argsort(d, kind="stable")
            sd = d[order]
            rank = np.empty(len(d), dtype=np.int64)
            rank[order] = np.arange(len(d)) - np.searchsorted(sd, sd, "left")
            j = seen[d] + rank
            seen += np.bincount(d, minlength=n)[:n]
            if not window[0] <= k < window[1]:
                continue
            for w, times in enumerate(starts):
                mine = (d % writers) == w
                jm = j[mine]
                end = (jm // len(ends)) * len(cycle) + ends[jm % len(ends)]
                b = (end - 1) // burst_bytes
                b = b[b < len(times)]
                out.append((t - np.asarray(times, dtype=np.int64)[b]) / 1000.0)
        return np.concatenate(out) if out else np.zeros(1)

    def snapshot(group, members) -> tuple:
        return (time.perf_counter(), counts[0], sum(m.dropped() for m in members), cpu_self(),
                py_cpu[0] + time.thread_time(), native_thread_cpu("ks_group_io"),
                per_member.copy())

    def finish(a: tuple, b: tuple, m0: tuple, m1: tuple) -> dict:
        out = figures(a[:5], b[:5], m0, m1)
        wall = b[0] - a[0]
        d = out["decoded_s"]
        out["group_thread_us_per_msg"] = (b[5] - a[5]) * 1e6 / wall / d if d else 0.0
        got = tally_kept() if rate else b[6] - a[6]
        mean = got.mean() if len(got) else 0.0
        out["weakest_vs_mean"] = float(got.min() / mean) if mean else 0.0
        out["share_of_decoded"] = out["msg_s"] / d if d else 0.0
        all_lat = np.concatenate(lat_us) if lat_us else np.zeros(1)
        out["lat_p50_us"] = float(np.percentile(all_lat, 50))
        out["lat_p99_us"] = float(np.percentile(all_lat, 99))
        if rate:
            from_write = write_latency()
            out["write_lat_p50_us"] = float(np.percentile(from_write, 50))
            out["write_lat_p99_us"] = float(np.percentile(from_write, 99))
        out["coalesce_us"] = coalesce_us
        return out

    try:
        if mode == "thread":
            group = ReaderGroup(1 << 16, coalesce_us=coalesce_us)
            members = [group.add(p.path) for p in ptys]

            def consume() -> None:
                while not done.is_set():
                    take(group.poll_columns(100))
                    py_cpu[0] = time.thread_time()

            t = threading.Thread(target=consume)
            group.start()
            t.start()
            try:
                wait_connected(members)
                devices.start()
                time.sleep(WARMUP_S)
                lat_us.clear()
                m0 = cpu_machine()
                a = snapshot(group, members)
                window[0] = len(kept)
                time.sleep(seconds)
                window[1] = len(kept)
                b = snapshot(group, members)
                m1 = cpu_machine()
            finally:
                devices.stop()
                done.set()
                t.join()
                group.stop()
            return finish(a, b, m0, m1)

        async def main() -> tuple:
            async with AsyncReaderGroup(1 << 16, coalesce_us=coalesce_us) as group:
                members = [group.add(p.path) for p in ptys]

                async def consume() -> None:
                    while not done.is_set():
                        take(await group.poll_columns(timeout=0.1))

                task = asyncio.create_task(consume())
                try:
                    wait_connected(members)
                    devices.start()
                    await asyncio.sleep(WARMUP_S)
                    lat_us.clear()
                    m0 = cpu_machine()
                    a = snapshot(group, members)
                    window[0] = len(kept)
                    await asyncio.sleep(seconds)
                    window[1] = len(kept)
                    b = snapshot(group, members)
                    m1 = cpu_machine()
                finally:
                    devices.stop()
                    done.set()
                    await task
            return a, b, m0, m1

        with asyncio.Runner(loop_factory=LOOPS["asyncio"]) as runner:
            return finish(*runner.run(main()))
    finally:
        for p in ptys:
            p.close()


class AioReadLoop:
    """What an event loop itself costs for one message: the pty watched with
    loop.add_reader, read in the readiness callback, and the waiting task
    woken through a future, as AsyncReaderGroup hands over its batches, but
    with nothing decoded and no native thread between the pty and the loop."""

    def __init__(self, dev, loop: asyncio.AbstractEventLoop) -> None:
        self.dev = dev
        self.fd = dev.pty.slave
        os.set_blocking(self.fd, False)
        self.loop = loop
        self.data = b""
        self.fut: Optional[asyncio.Future[None]] = None
        loop.add_reader(self.fd, self._on_ready)

    def _on_ready(self) -> None:
        try:
            self.data += os.read(self.fd, 65536)
        except BlockingIOError:
            return
        if self.data.endswith(b"\x00") and self.fut is not None and not self.fut.done():
            self.data = b""
            self.fut.set_result(None)

    async def wait_one(self) -> int:
        self.fut = self.loop.create_future()
        self.dev.trigger()
        await self.fut
        return time.perf_counter_ns()

    def close(self) -> None:
        self.loop.remove_reader(self.fd)


class ReadHandOff:
    """The least a threaded receiver can do for one message: a Python thread
    blocked in os.read on the pty hands each whole frame to the program's
    thread, which waits on a threading.Condition; the time is taken when that
    wait returns. One blocking read and one cross-thread wake-up, as the
    group's thread and its consumer make, with nothing decoded (but with the
    interpreter lock, which the group's native thread never takes)."""

    def __init__(self, dev) -> None:
        self.fd = dev.pty.slave
        self.cond = threading.Condition()
        self.frames: list[bytes] = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        data = b""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return  # the pty is gone: the bench is over
            if not chunk:
                return
            data += chunk
            if data.endswith(b"\x00"):
                with self.cond:
                    self.frames.append(data)
                    self.cond.notify()
                data = b""

    def wait_one(self) -> int:
        with self.cond:
            if not self.cond.wait_for(lambda: self.frames, timeout=10):
                raise AssertionError("read hand-off: no frame")
            self.frames.clear()
        return time.perf_counter_ns()

    def close(self) -> None:
        """After the device is closed (its pty gone, the read fails)."""
        self.thread.join(10)


def group_latency(samples: int) -> dict:
    """One frame after a 1 ms pause, to the return of the group's
    poll_columns on a thread and of AsyncReaderGroup.poll_columns on a loop;
    one cross-thread wake-up, the bare os.read loop, the bare asyncio loop
    (AioReadLoop) and the bare read thread handing off to the program's
    thread (ReadHandOff) beside them."""
    import e2e_bench

    frames = [oracle.encode_framed(1, i, 0, bytes(16)) for i in range(samples + 20)]
    stacks = ("group_thread", "group_aio", "read_loop", "aio_loop", "read_handoff")
    # Every writer is forked before any thread of this process starts.
    devices = {s: e2e_bench.LatencyDevice(frames, 0.001) for s in stacks}
    read_loop = e2e_bench.LatencyReadLoop(devices["read_loop"])
    handoff = ReadHandOff(devices["read_handoff"])
    wake = Wakeup()
    group = ReaderGroup()
    group.add(devices["group_thread"].pty.path)
    group.start()
    loop = asyncio.new_event_loop()
    aio_loop = AioReadLoop(devices["aio_loop"], loop)
    agroup = AsyncReaderGroup()
    agroup.add(devices["group_aio"].pty.path)
    agroup.start()
    lat: dict[str, list[float]] = {s: [] for s in (*stacks, "wakeup")}

    async def await_one(dev) -> int:
        dev.trigger()
        cols = await agroup.poll_columns()
        if len(cols) != 1:
            raise AssertionError(f"{len(cols)} frames")
        return time.perf_counter_ns()

    try:
        for i in range(samples + 20):
            # The first samples are not kept (page faults, lazy set-up), but
            # every write time is taken from its pipe all the same: one left
            # there would pair each later frame with an earlier write.
            record = i >= 20
            dev = devices["group_thread"]
            dev.trigger()
            cols = group.poll_columns(10_000)
            t1 = time.perf_counter_ns()
            if len(cols) != 1:
                raise AssertionError(f"{len(cols)} frames")
            t0 = dev.written_at()
            if record:
                lat["group_thread"].append((t1 - t0) / 1000.0)
            dev = devices["group_aio"]
            t1 = loop.run_until_complete(await_one(dev))
            t0 = dev.written_at()
            if record:
                lat["group_aio"].append((t1 - t0) / 1000.0)
            dev = devices["read_loop"]
            dev.trigger()
            t1 = read_loop.wait_one()
            t0 = dev.written_at()
            if record:
                lat["read_loop"].append((t1 - t0) / 1000.0)
            dev = devices["aio_loop"]
            t1 = loop.run_until_complete(aio_loop.wait_one())
            t0 = dev.written_at()
            if record:
                lat["aio_loop"].append((t1 - t0) / 1000.0)
            dev = devices["read_handoff"]
            dev.trigger()
            t1 = handoff.wait_one()
            t0 = dev.written_at()
            if record:
                lat["read_handoff"].append((t1 - t0) / 1000.0)
                lat["wakeup"].append(wake.one() / 1000.0)
    finally:
        aio_loop.close()
        loop.run_until_complete(agroup.aclose())
        loop.close()
        group.stop()
        wake.close()
        read_loop.close()
        for dev in devices.values():
            dev.close()
        handoff.close()
    return {s: {"p50_us": statistics.median(v), "p99_us": sorted(v)[int(0.99 * len(v))]}
            for s, v in lat.items()}


def cold_call(samples: int) -> dict:
    """One trivial system call (os.getpid) right after a 1 ms sleep, against
    the same call warm: what every step of a message's path after a pause
    pays on this machine before it does any work of its own (the idle CPU
    woken, its caches cold)."""
    after, warm = [], []
    for _ in range(samples):
        time.sleep(0.001)
        t0 = time.perf_counter_ns()
        os.getpid()
        t1 = time.perf_counter_ns()
        os.getpid()
        t2 = time.perf_counter_ns()
        after.append((t1 - t0) / 1000.0)
        warm.append((t2 - t1) / 1000.0)
    return {"after_pause_us": statistics.median(after), "warm_us": statistics.median(warm)}


def idle_group(n: int, seconds: float) -> dict:
    ptys = [Pty() for _ in range(n)]
    threads0 = len(os.listdir("/proc/self/task"))
    rss0, _ = statm()
    group = ReaderGroup()
    try:
        for p in ptys:
            group.add(p.path)
        group.start()
        time.sleep(0.5)  # every member served its first pass
        rss1, _ = statm()
        threads1 = len(os.listdir("/proc/self/task"))
        w = Window()
        w.start()
        time.sleep(seconds)
        cpu = w.stop()
    finally:
        group.stop()
        for p in ptys:
            p.close()
    return {
        "members": n,
        "threads_added": threads1 - threads0,
        "rss_per_member_kib": (rss1 - rss0) / n / 1024,
        "rss_total_mib": rss1 / 2**20,
        "idle_cpu_cores": cpu["cpu_cores"],
    }


def group_section(args, cycle: bytes, fb: int, paced_loop: list, sat_loop: list) -> dict:
    n = args.readers
    out: dict = {"paced": {}, "saturated": {}, "coalescing": []}
    for mode in ("thread", "asyncio"):
        paced = [run_group(n, args.writers, args.rate, args.seconds, cycle, fb, mode)
                 for _ in range(args.runs)]
        sat = [run_group(n, args.writers, 0, args.seconds, cycle, fb, mode)
               for _ in range(args.runs)]
        keys = ("msg_s", "decoded_s", "dropped_s", "cpu_cores", "cpu_us_per_msg",
                "group_thread_us_per_msg", "lat_p50_us", "lat_p99_us", "share_of_decoded",
                "weakest_vs_mean")
        out["paced"][mode] = {k: med(paced, k) for k in keys + ("write_lat_p50_us", "write_lat_p99_us")}
        out["paced"][mode]["cpu_vs_read_loop"] = statistics.median(
            a["cpu_us_per_msg"] / b["cpu_us_per_msg"] for a, b in zip(paced, paced_loop))
        out["paced"][mode]["group_thread_vs_read_loop"] = statistics.median(
            a["group_thread_us_per_msg"] / b["cpu_us_per_msg"] for a, b in zip(paced, paced_loop))
        out["saturated"][mode] = {k: med(sat, k) for k in keys}
    for c in COALESCE_US:
        for mode in ("thread", "asyncio"):
            r = run_group(n, args.writers, args.rate, args.seconds, cycle, fb, mode, c)
            r["mode"] = mode
            r["cpu_vs_read_loop"] = r["cpu_us_per_msg"] / statistics.median(
                b["cpu_us_per_msg"] for b in paced_loop)
            out["coalescing"].append(r)
    out["latency"] = group_latency(min(args.samples, 500))
    out["cold_call"] = cold_call(min(args.samples, 500))
    out["idle"] = idle_group(args.idle, 2.0)
    return out


def print_group(g: dict, rate: int) -> None:
    print(f"  group (one native thread, {rate:,}/s per pty):")
    for mode, p in g["paced"].items():
        print(f"    paced {mode:8s} {p['cpu_us_per_msg']:.2f} us/msg = {p['cpu_vs_read_loop']:.2f}x the "
              f"bare loop; group thread {p['group_thread_us_per_msg']:.2f} us/msg = "
              f"{p['group_thread_vs_read_loop']:.2f}x; latency p50 {p['lat_p50_us']:.0f} us, "
              f"p99 {p['lat_p99_us']:.0f} us; from the write {p['write_lat_p50_us']:.0f} / "
              f"{p['write_lat_p99_us']:.0f} us")
    for mode, sa in g["saturated"].items():
        print(f"    saturated {mode:8s} {sa['msg_s']:12,.0f} msg/s received of {sa['decoded_s']:,.0f} "
              f"decoded ({sa['share_of_decoded'] * 100:.0f}%), weakest member "
              f"{sa['weakest_vs_mean'] * 100:.0f}% of the mean")
    print("    coalescing (paced): setting, receiver, CPU vs bare loop, latency p50 / p99 from the "
          "read; from the write")
    for r in g["coalescing"]:
        print(f"      {r['coalesce_us']:5d} us {r['mode']:8s} {r['cpu_vs_read_loop']:.2f}x "
              f"{r['lat_p50_us']:8.0f} / {r['lat_p99_us']:8.0f} us; "
              f"{r['write_lat_p50_us']:8.0f} / {r['write_lat_p99_us']:8.0f} us")
    print("    latency after 1 ms (p50 / p99 us):")
    for s, st in g["latency"].items():
        print(f"      {s:12s} {st['p50_us']:8.1f} / {st['p99_us']:8.1f}")
    c = g["cold_call"]
    print(f"    os.getpid() after a 1 ms sleep {c['after_pause_us']:.2f} us p50, warm {c['warm_us']:.2f} us")
    i = g["idle"]
    print(f"    idle {i['members']} members: {i['threads_added']} thread(s) added, "
          f"{i['rss_per_member_kib']:.0f} KiB resident per member, "
          f"{i['idle_cpu_cores'] * 100:.2f}% of a core in all")


# --------------------------------------------------------------------------
# Latency


SPIN_NS = 2_000_000  # longer than the writer's pause: the spin catches the frame


def latency(samples: int, block: int) -> dict:
    import e2e_bench  # forks its writers; imported here so the rest needs no pyserial

    warmup = 20
    frames = [oracle.encode_framed(1, i, 0, bytes(16)) for i in range(samples + warmup)]
    stacks = [f"aio_{k}" for k in LOOPS] + ["aio_spin", "reader", "read_loop", "wakeup"]
    # Every writer is forked before any thread exists.
    devices = {s: e2e_bench.LatencyDevice(frames, 0.001) for s in stacks if s != "wakeup"}
    loops = {k: LOOPS[k]() for k in LOOPS}
    aio = {s: AsyncReader(devices[s].pty.path) for s in stacks if s.startswith("aio_")}
    for r in aio.values():
        r.start()
    reader = e2e_bench.LatencyReader(devices["reader"])
    read_loop = e2e_bench.LatencyReadLoop(devices["read_loop"])
    wake = Wakeup()
    lat: dict[str, list[float]] = {s: [] for s in stacks}
    cpu: dict[str, float] = {s: 0.0 for s in stacks}

    async def await_block(s: str, n: int, out: list[float]) -> None:
        r, dev = aio[s], devices[s]
        for _ in range(n):
            dev.trigger()
            if s == "aio_spin":
                batch = await spin_then_await(r)
            else:
                batch = await r.poll_batch()
            t1 = time.perf_counter_ns()
            if len(batch) != 1:
                raise AssertionError(f"{s}: {len(batch)} frames")
            f = batch[0]
            _ = (f.stream_id, f.seq, f.ts_ns, f.payload)
            out.append((t1 - dev.written_at()) / 1000.0)

    def one_block(s: str, n: int, out: list[float]) -> None:
        if s.startswith("aio_"):
            loop = loops["asyncio" if s == "aio_spin" else s[4:]]
            loop.run_until_complete(await_block(s, n, out))
        elif s == "wakeup":
            for _ in range(n):
                out.append(wake.one() / 1000.0)
        else:
            rx = reader if s == "reader" else read_loop
            dev = devices[s]
            for _ in range(n):
                dev.trigger()
                t1 = rx.wait_one()
                out.append((t1 - dev.written_at()) / 1000.0)

    try:
        for s in stacks:  # first samples: page faults, lazy set-up
            one_block(s, warmup, [])
        done = 0
        r = 0
        while done < samples:
            n = min(block, samples - done)
            k = r % len(stacks)
            for s in stacks[k:] + stacks[:k]:
                c0 = time.process_time()
                one_block(s, n, lat[s])
                cpu[s] += time.process_time() - c0
            done += n
            r += 1
    finally:
        wake.close()
        for k, loop in loops.items():
            for s, ar in aio.items():
                if s == f"aio_{k}" or (k == "asyncio" and s == "aio_spin"):
                    loop.run_until_complete(ar.aclose())
            loop.close()
        reader.close()
        read_loop.close()
        for dev in devices.values():
            dev.close()
    out: dict = {"samples": samples, "spin_us": SPIN_NS / 1000, "stacks": {}}
    for s, values in lat.items():
        values.sort()

        def pct(p: float) -> float:
            return values[min(len(values) - 1, int(p * len(values)))]

        out["stacks"][s] = {
            "p50_us": pct(0.50),
            "p90_us": pct(0.90),
            "p99_us": pct(0.99),
            "max_us": values[-1],
            # receiver CPU per sample, all threads (the 1 ms pause included)
            "cpu_us_per_sample": cpu[s] * 1e6 / samples,
        }
    return out


async def spin_then_await(reader: AsyncReader) -> list:
    """Polls without waiting for up to SPIN_NS, then awaits as usual."""
    end = time.perf_counter_ns() + SPIN_NS
    while time.perf_counter_ns() < end:
        batch = await reader.poll_batch(timeout=0)
        if batch:
            return batch
    return await reader.poll_batch()


class Wakeup:
    """One cross-thread wake-up: a Python thread blocked reading an eventfd,
    woken by a write from this thread after a 1 ms pause; the time from the
    write to the blocked thread's return from the read."""

    def __init__(self) -> None:
        self.efd = os.eventfd(0)
        self.back_r, self.back_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while True:
            if os.eventfd_read(self.efd) >= 1 << 40:
                return
            t1 = time.perf_counter_ns()
            os.write(self.back_w, t1.to_bytes(8, "little"))

    def one(self) -> int:
        time.sleep(0.001)
        t0 = time.perf_counter_ns()
        os.eventfd_write(self.efd, 1)
        t1 = int.from_bytes(os.read(self.back_r, 8), "little")
        return t1 - t0

    def close(self) -> None:
        os.eventfd_write(self.efd, 1 << 40)
        self.thread.join(10)
        for fd in (self.efd, self.back_r, self.back_w):
            os.close(fd)


def statm() -> tuple[int, int]:
    """(resident, virtual) bytes of this process."""
    with open("/proc/self/statm") as f:
        size, resident = (int(x) for x in f.read().split()[:2])
    return resident * PAGE, size * PAGE


def idle_readers(n: int, seconds: float) -> dict:
    ptys = [Pty() for _ in range(n)]
    # One Reader first, so that what every Reader shares (code pages, the
    # thread library's first arena, lazy set-up) is not counted per Reader.
    warm = Reader(ptys[0].path)
    warm.start()
    time.sleep(0.2)
    warm.stop()
    del warm
    readers = []
    try:
        rss0, vsz0 = statm()
        for p in ptys:
            r = Reader(p.path)
            r.start()
            readers.append(r)
        time.sleep(0.5)  # every I/O thread has run its first pass
        rss1, vsz1 = statm()
        w = Window()
        w.start()
        time.sleep(seconds)
        cpu = w.stop()
    finally:
        for r in readers:
            r.stop()
        for p in ptys:
            p.close()
    return {
        "readers": n,
        "rss_per_reader_kib": (rss1 - rss0) / n / 1024,
        "vsz_per_reader_kib": (vsz1 - vsz0) / n / 1024,
        "rss_total_mib": rss1 / 2**20,
        "idle_cpu_cores": cpu["cpu_cores"],
    }


def med(results: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in results)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--readers", type=int, default=32)
    ap.add_argument("--writers", type=int, default=2, help="writer processes")
    ap.add_argument("--rate", type=int, default=1000, help="paced: messages/s per pty")
    ap.add_argument("--seconds", type=float, default=3.0, help="measured window per run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=int, default=100, help="idle Readers for the memory figure")
    ap.add_argument("--samples", type=int, default=1000, help="latency samples per receiver")
    ap.add_argument("--only-aio", action="store_true",
                    help="skip the idle Readers (the rounds run threads, loops and the bare loop)")
    ap.add_argument("--only-group", action="store_true",
                    help="only the group's rows, with the bare loop beside them")
    ap.add_argument("--json", metavar="FILE", help="write the figures to FILE as JSON")
    args = ap.parse_args()

    cycle = make_cycle(1024)
    fb = len(cycle) // 1024
    n = args.readers
    if args.only_group:
        paced_loop = [run_read_loop(n, args.writers, args.rate, args.seconds, cycle, fb)
                      for _ in range(args.runs)]
        sat_loop = [run_read_loop(n, args.writers, 0, args.seconds, cycle, fb)
                    for _ in range(args.runs)]
        g = group_section(args, cycle, fb, paced_loop, sat_loop)
        pl = {k: med(paced_loop, k) for k in ("msg_s", "cpu_cores", "cpu_us_per_msg")}
        print(f"{n} ptys, bare loop paced {pl['cpu_us_per_msg']:.2f} us/msg")
        print_group(g, args.rate)
        if args.json:
            with open(args.json, "w") as fh:
                json.dump({"group": g, "paced_read_loop": pl}, fh, indent=1)
        return
    sat, loop, paced, paced_loop = [], [], [], []
    sat_aio: dict[str, list[dict]] = {k: [] for k in LOOPS}
    paced_aio: dict[str, list[dict]] = {k: [] for k in LOOPS}
    for _ in range(args.runs):
        sat.append(run_readers(n, args.writers, 0, args.seconds, cycle, fb))
        for k in LOOPS:
            sat_aio[k].append(run_async(n, args.writers, 0, args.seconds, cycle, fb, k))
        loop.append(run_read_loop(n, args.writers, 0, args.seconds, cycle, fb))
        paced.append(run_readers(n, args.writers, args.rate, args.seconds, cycle, fb))
        for k in LOOPS:
            paced_aio[k].append(run_async(n, args.writers, args.rate, args.seconds, cycle, fb, k))
        paced_loop.append(run_read_loop(n, args.writers, args.rate, args.seconds, cycle, fb))
    lat = latency(args.samples, block=100)
    idle = None if args.only_aio else idle_readers(args.idle, 2.0)
    group = group_section(args, cycle, fb, paced_loop, loop)

    def summary(rs: list[dict], keys: tuple[str, ...]) -> dict:
        return {k: med(rs, k) for k in keys}

    def ratio(xs: list[dict], ys: list[dict], key: str) -> float:
        return statistics.median(x[key] / y[key] for x, y in zip(xs, ys) if y[key])

    keys = ("msg_s", "dropped_s", "decoded_s", "cpu_cores", "io_cores", "machine_busy",
            "cpu_us_per_msg", "io_us_per_msg")
    loop_keys = ("msg_s", "mb_s", "cpu_cores", "machine_busy", "cpu_us_per_msg")
    result = {
        "readers": n,
        "writers": args.writers,
        "payload": PAYLOAD,
        "frame_bytes": fb,
        "runs": args.runs,
        "seconds": args.seconds,
        "saturated": summary(sat, keys),
        "read_loop": summary(loop, loop_keys),
        "paced": dict(summary(paced, keys), rate_per_pty=args.rate),
        "paced_read_loop": summary(paced_loop, loop_keys),
        "ratio_vs_read_loop": ratio(sat, loop, "msg_s"),
        "aio": {
            k: {
                "saturated": summary(sat_aio[k], keys),
                "paced": summary(paced_aio[k], keys),
                # medians of per-round ratios
                "received_vs_threads": ratio(sat_aio[k], sat, "msg_s"),
                "received_share_of_decoded": statistics.median(
                    r["msg_s"] / r["decoded_s"] for r in sat_aio[k] if r["decoded_s"]),
                "paced_cpu_vs_read_loop": ratio(paced_aio[k], paced_loop, "cpu_us_per_msg"),
                # the I/O threads alone against the whole bare loop: the
                # floor under the first ratio
                "paced_io_vs_read_loop": statistics.median(
                    a["io_us_per_msg"] / b["cpu_us_per_msg"]
                    for a, b in zip(paced_aio[k], paced_loop) if b["cpu_us_per_msg"]),
                "paced_threads_cpu_vs_read_loop": ratio(paced, paced_loop, "cpu_us_per_msg"),
            }
            for k in LOOPS
        },
        "latency": lat,
    }
    if idle is not None:
        result["idle"] = idle
    result["group"] = group
    s, lp = result["saturated"], result["read_loop"]
    p, pl = result["paced"], result["paced_read_loop"]
    print(f"{n} Readers on {n} ptys, {args.writers} writer processes, {PAYLOAD}-byte payloads "
          f"({fb} bytes a frame), median of {args.runs} runs of {args.seconds:.0f} s:")
    print(f"  saturated  {s['msg_s']:12,.0f} msg/s received, {s['decoded_s']:12,.0f} decoded "
          f"({s['dropped_s']:,.0f}/s dropped by the queue bound), "
          f"receiver {s['cpu_cores']:.2f} cores ({s['cpu_us_per_msg']:.2f} us per decoded msg, "
          f"I/O threads {s['io_us_per_msg']:.2f}), "
          f"machine {s['machine_busy'] * 100:.0f}% busy")
    print(f"  read loop  {lp['msg_s']:12,.0f} msg/s total ({lp['mb_s']:.1f} MB/s), "
          f"receiver {lp['cpu_cores']:.2f} cores, machine {lp['machine_busy'] * 100:.0f}% busy; "
          f"Readers / read loop {result['ratio_vs_read_loop']:.2f}x")
    print(f"  paced      {p['msg_s']:12,.0f} msg/s total ({args.rate:,}/s per pty), "
          f"{p['dropped_s']:,.0f} dropped/s, receiver {p['cpu_cores']:.2f} cores "
          f"({p['cpu_us_per_msg']:.2f} us/msg, I/O threads {p['io_us_per_msg']:.2f}), "
          f"machine {p['machine_busy'] * 100:.0f}% busy")
    print(f"  paced loop {pl['msg_s']:12,.0f} msg/s total, receiver {pl['cpu_cores']:.2f} cores "
          f"({pl['cpu_us_per_msg']:.2f} us/msg), machine {pl['machine_busy'] * 100:.0f}% busy")
    for k, a in result["aio"].items():
        sa, pa = a["saturated"], a["paced"]
        print(f"  {k:10s} saturated {sa['msg_s']:12,.0f} msg/s received of {sa['decoded_s']:,.0f} "
              f"decoded ({a['received_share_of_decoded'] * 100:.0f}%), "
              f"{a['received_vs_threads']:.2f}x the threads; paced {pa['cpu_us_per_msg']:.2f} us/msg "
              f"(I/O threads {pa['io_us_per_msg']:.2f}) = {a['paced_cpu_vs_read_loop']:.2f}x the "
              f"bare loop (threads {a['paced_threads_cpu_vs_read_loop']:.2f}x)")
    print(f"  latency, {lat['samples']} samples (p50 / p99 us, receiver CPU us per sample):")
    for k, st in lat["stacks"].items():
        print(f"    {k:12s} {st['p50_us']:8.1f} / {st['p99_us']:8.1f}   cpu {st['cpu_us_per_sample']:.1f}")
    if idle is not None:
        print(f"  idle       {idle['readers']} started Readers: {idle['rss_per_reader_kib']:.0f} KiB "
              f"resident and {idle['vsz_per_reader_kib'] / 1024:.1f} MiB virtual per Reader, "
              f"{idle['idle_cpu_cores'] * 100:.2f}% of a core in all while idle")
    print_group(group, args.rate)
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(result, fh, indent=1)


if __name__ == "__main__":
    main()

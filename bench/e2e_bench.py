"""End to end through a pseudo-terminal: a Reader against the stack a Python
user would otherwise write, and against a bare read loop on the same pty.

A writer process plays the device: it holds the master side of a fresh
pseudo-terminal and writes a prepared stream of frames into it as fast as the
pty takes them. The receiving process opens the slave side with one of these
stacks:

  reader     kavro_schema.Reader; frames come from poll_batch and each
             frame's four fields are read (stream_id, seq, ts_ns, payload).
  columns    kavro_schema.Reader(columns=True), the column path: batches
             come from poll_columns and each batch's four columns are
             summed with numpy (stream_id, seq, ts_ns, payload lengths).
  columns, batched  the same, polling with min_frames=BATCH_FRAMES: woken
             once that many are queued, not at every hand-over (16-byte
             throughput only; a lone message would wait for the time-out).
  pyserial   serial.Serial(path, timeout=1) read with the usual
             ``ser.read(ser.in_waiting or 1)`` idiom, split on zero bytes,
             un-stuffed with the PyPI ``cobs`` package, CRC checked with
             ``binascii.crc_hqx``, header parsed by protobuf (the decoder of
             bench/deframe_bench.py), the same four fields read.
  read loop  os.readv into one buffer until every byte has arrived, no
             decoding: what a Python program can drain from the pty at all.
  select loop  select.select on the descriptor, then os.read(fd, 4096), no
             decoding: the same system calls as a Reader's I/O thread makes,
             with the interpreter between them.

Figures (median over the rounds; the three stacks run one after the other in
each round, in rotating order, so that all of them see the same machine load;
a ratio is the median of the per-round ratios):

  throughput  messages/s and MB/s (wire bytes) for 16-byte and 64 KiB
              payloads, and the receiving process's CPU time (user + system,
              I/O thread included) per GB of wire bytes and per message; for
              the Reader also its I/O thread's part of that time (from
              /proc/self/task/*/schedstat) and the messages per poll_batch;
  latency     from the write of one frame at the device side (the writer
              takes time.perf_counter_ns() just before its os.write and passes
              the value back on a pipe) to the return of a waiting poll_batch,
              or of the pyserial stack's decode; p50/p90/p99 over the samples;
  sweep       (--sweep) MB/s against payload size, through the pty and, for
              reference, deframe on the same bytes in memory.

    .venv/bin/python bench/e2e_bench.py [--runs N] [--samples N] [--sweep] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import select
import signal
import statistics
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
import serial  # noqa: E402

import deframe_bench  # noqa: E402  (puts tests/python on sys.path for oracle)
from kavro_schema import Reader, deframe_columns  # noqa: E402

python_decode = deframe_bench.python_decode
STACKS = ("reader", "columns", "pyserial", "read_loop", "select_loop")
# The 16-byte throughput case adds the column path polled for large batches.
SMALL_STACKS = STACKS + ("columns_batched",)
BATCH_FRAMES = 8192
READERS = ("reader", "columns", "columns_batched")
# The stacks that do no decoding: their third figure is bytes, not a checksum.
RAW = ("read_loop", "select_loop")
DEADLINE_S = 120.0


# --------------------------------------------------------------------------
# The device side


class Pty:
    """A fresh pseudo-terminal: `master` is the device, `path` the slave the
    receiver opens. A slave descriptor of our own keeps the terminal raw and
    alive; the read loop reads from it directly."""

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


def fork_writer(master: int, stream: bytes) -> tuple[int, int]:
    """A writer process that waits for a byte on the returned pipe, then
    writes all of `stream` into `master` with blocking writes and exits.
    Forked while this process has no other thread (no Reader running)."""
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the device
        code = 1
        try:
            os.close(go_w)
            if os.read(go_r, 1):
                view = memoryview(stream)
                while view:
                    view = view[os.write(master, view) :]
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


def io_thread_seconds() -> float:
    """On-CPU time of this process's Reader I/O threads (the library names
    them ks_ep_io), from /proc/self/task/*/schedstat; 0 where unavailable."""
    total = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != "ks_ep_io":
                    continue
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def cpu_seconds() -> float:
    """CPU time of this whole process: every thread, the Reader's I/O thread
    included."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


# --------------------------------------------------------------------------
# The three receiving stacks. Each returns (messages, checksum, receive calls
# that returned data) once `count` messages (`total` wire bytes) have
# arrived; the caller times it.


def recv_reader(reader: Reader, count: int, total: int) -> tuple[int, int, int]:
    got = check = batches = 0
    deadline = time.monotonic() + DEADLINE_S
    while got < count:
        batch = reader.poll_batch(100)
        for f in batch:
            check += f.stream_id + f.seq + f.ts_ns + len(f.payload)
        if batch:
            got += len(batch)
            batches += 1
        elif time.monotonic() > deadline:
            raise TimeoutError(f"reader: {got} of {count} messages")
    return got, check, batches


def recv_columns(
    reader: Reader, count: int, total: int, min_frames: int = 0
) -> tuple[int, int, int]:
    got = check = batches = 0
    deadline = time.monotonic() + DEADLINE_S
    while got < count:
        # A program that knows how many are coming asks for no more than
        # that: the last batch does not wait for the time-out.
        batch = (reader.poll_columns(100, min_frames=min(min_frames, count - got)) if min_frames
                 else reader.poll_columns(100))
        n = len(batch)
        if n:
            offsets = np.asarray(batch.payload_offsets)
            ts = np.asarray(batch.ts_ns)
            check += (
                int(np.asarray(batch.stream_id).sum(dtype=np.uint64))
                + int(np.asarray(batch.seq).sum(dtype=np.uint64))
                + int((ts - ts[0]).sum()) + n * int(ts[0])  # within int64
                + int(offsets[-1] - offsets[0])
            )
            got += n
            batches += 1
        elif time.monotonic() > deadline:
            raise TimeoutError(f"columns: {got} of {count} messages")
    return got, check, batches


def recv_pyserial(ser: serial.Serial, count: int, total: int) -> tuple[int, int, int]:
    got = check = reads = 0
    pending = bytearray()  # the unfinished record
    deadline = time.monotonic() + DEADLINE_S
    while got < count:
        chunk = ser.read(ser.in_waiting or 1)
        reads += 1
        cut = chunk.rfind(b"\x00")
        if cut < 0:
            pending += chunk
            if not chunk and time.monotonic() > deadline:
                raise TimeoutError(f"pyserial: {got} of {count} messages")
            continue
        pending += chunk[: cut + 1]
        for stream_id, seq, ts_ns, payload in zip(*python_decode(bytes(pending))):
            check += stream_id + seq + ts_ns + len(payload)
            got += 1
        pending = bytearray(chunk[cut + 1 :])
    return got, check, reads


def recv_read_loop(fd: int, count: int, total: int) -> tuple[int, int, int]:
    buf = bytearray(1 << 16)
    got = reads = 0
    while got < total:
        got += os.readv(fd, [buf])
        reads += 1
    return count, -1, reads


def recv_select_loop(fd: int, count: int, total: int) -> tuple[int, int, int]:
    got = reads = 0
    while got < total:
        select.select([fd], [], [])
        got += len(os.read(fd, 4096))
        reads += 1
    return count, -1, reads


def one_run(stack: str, stream: bytes, count: int) -> dict:
    """One transfer of `stream` through a fresh pty into `stack`."""
    pty = Pty()
    pid, go = fork_writer(pty.master, stream)
    reader = ser = None
    try:
        if stack in ("reader", "columns"):
            reader = Reader(pty.path, max_depth=count + 16, columns=stack == "columns")
            reader.start()
            recv, arg = (recv_reader if stack == "reader" else recv_columns), reader
        elif stack == "columns_batched":
            reader = Reader(pty.path, max_depth=count + 16, columns=True)
            reader.start()
            recv = lambda r, c, t: recv_columns(r, c, t, BATCH_FRAMES)  # noqa: E731
            arg = reader
        elif stack == "pyserial":
            ser = serial.Serial(pty.path, timeout=1)
            recv, arg = recv_pyserial, ser
        elif stack == "select_loop":
            recv, arg = recv_select_loop, pty.slave
        else:
            recv, arg = recv_read_loop, pty.slave
        io0 = io_thread_seconds()
        cpu0 = cpu_seconds()
        t0 = time.perf_counter()
        os.write(go, b"g")
        got, check, calls = recv(arg, count, len(stream))
        wall = time.perf_counter() - t0
        cpu = cpu_seconds() - cpu0
        io = io_thread_seconds() - io0
        dropped = reader.dropped() if reader is not None else 0
    finally:
        if reader is not None:
            reader.stop()
        if ser is not None:
            ser.close()
        os.close(go)
        reap(pid)
        pty.close()
    return {
        "wall": wall,
        "cpu": cpu,
        "io_cpu": io,
        "got": got,
        "check": check,
        "dropped": dropped,
        "calls": calls,
    }


def expected_check(count: int, size: int) -> int:
    # deframe_bench.make_stream: stream i % 8, seq i, ts 1.7e18 + 1000 i.
    return sum(i % 8 + i + 1_700_000_000_000_000_000 + i * 1000 + size for i in range(count))


def throughput_case(
    name: str, size: int, count: int, runs: int, stream: bytes | None = None,
    stacks: tuple[str, ...] = STACKS,
) -> dict:
    if stream is None:
        stream = deframe_bench.make_stream(count, size)
    want = expected_check(count, size)
    per: dict[str, list[dict]] = {s: [] for s in stacks}
    for r in range(runs):
        order = stacks[r % len(stacks) :] + stacks[: r % len(stacks)]
        for stack in order:
            res = one_run(stack, stream, count)
            if res["got"] != count or res["dropped"] or (res["check"] not in (-1, want)):
                raise AssertionError(f"{stack} {name}: {res}")
            per[stack].append(res)
    gb = len(stream) / 1e9
    out: dict = {"case": name, "payload": size, "count": count, "bytes": len(stream), "runs": runs}
    stacks = {}
    for stack, results in per.items():
        wall = statistics.median(r["wall"] for r in results)
        cpu = statistics.median(r["cpu"] for r in results)
        stacks[stack] = {
            "msg_s": count / wall,
            "mb_s": len(stream) / 1e6 / wall,
            "cpu_s_per_gb": cpu / gb,
            "cpu_cores": cpu / wall,  # busy cores of the receiving process
            "cpu_us_per_msg": cpu / count * 1e6,
            # messages per poll_batch or poll_columns that returned any
            # (reader, columns), bytes per read (the others)
            "per_call": statistics.median(
                (count if stack in READERS else len(stream)) / r["calls"]
                for r in results
            ),
        }
        if stack in READERS:
            io = statistics.median(r["io_cpu"] for r in results)
            stacks[stack]["io_thread_cpu_s_per_gb"] = io / gb
            stacks[stack]["io_thread_us_per_msg"] = io / count * 1e6
    out["stacks"] = stacks

    def ratio(f) -> float:
        return statistics.median(f(i) for i in range(runs))

    rd, ps, rl = per["reader"], per["pyserial"], per["read_loop"]
    co, sl = per["columns"], per["select_loop"]
    out["columns_ratios"] = {
        # The column path against the bare select + os.read loop: > 1 faster,
        # and > 1 less CPU per message; and against poll_batch on the message
        # path, the same way.
        "speed_vs_select_loop": ratio(lambda i: sl[i]["wall"] / co[i]["wall"]),
        "cpu_vs_select_loop": ratio(lambda i: sl[i]["cpu"] / co[i]["cpu"]),
        "speed_vs_read_loop": ratio(lambda i: rl[i]["wall"] / co[i]["wall"]),
        "cpu_vs_read_loop": ratio(lambda i: rl[i]["cpu"] / co[i]["cpu"]),
        "speed_vs_poll_batch": ratio(lambda i: rd[i]["wall"] / co[i]["wall"]),
        "cpu_vs_poll_batch": ratio(lambda i: rd[i]["cpu"] / co[i]["cpu"]),
        "poll_batch_speed_vs_select_loop": ratio(lambda i: sl[i]["wall"] / rd[i]["wall"]),
        "poll_batch_cpu_vs_select_loop": ratio(lambda i: sl[i]["cpu"] / rd[i]["cpu"]),
    }
    if "columns_batched" in per:
        cb = per["columns_batched"]
        out["columns_ratios"]["batched_speed_vs_select_loop"] = ratio(
            lambda i: sl[i]["wall"] / cb[i]["wall"])
        out["columns_ratios"]["batched_cpu_vs_select_loop"] = ratio(
            lambda i: sl[i]["cpu"] / cb[i]["cpu"])
    # The decoder's own limit on these bytes, in the same run: deframe_columns
    # in memory, no pty, no thread.
    times = []
    for _ in range(max(3, runs)):
        t0 = time.perf_counter()
        cols, _used = deframe_columns(stream)
        times.append(time.perf_counter() - t0)
        assert len(cols) == count
    out["decoder_msg_s"] = count / statistics.median(times)
    out["ratios"] = {
        # > 1: the reader is faster
        "speed_vs_pyserial": ratio(lambda i: ps[i]["wall"] / rd[i]["wall"]),
        "speed_vs_read_loop": ratio(lambda i: rl[i]["wall"] / rd[i]["wall"]),
        # > 1: the reader uses less CPU per byte
        "cpu_vs_pyserial": ratio(lambda i: ps[i]["cpu"] / rd[i]["cpu"]),
        "cpu_vs_read_loop": ratio(lambda i: rl[i]["cpu"] / rd[i]["cpu"]),
    }
    return out


# --------------------------------------------------------------------------
# Latency


class LatencyDevice:
    """A pty whose writer process, for each byte it receives on `go`, sleeps
    `delay` s (so that the receiver is surely waiting), takes the time, writes
    the next prepared frame in one os.write and sends the time back."""

    def __init__(self, frames: list[bytes], delay: float) -> None:
        self.pty = Pty()
        go_r, self.go = os.pipe()
        self.times, t_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            code = 1
            try:
                os.close(self.go)
                os.close(self.times)
                for frame in frames:
                    if os.read(go_r, 1) != b"g":
                        break
                    time.sleep(delay)
                    t0 = time.perf_counter_ns()
                    os.write(self.pty.master, frame)
                    os.write(t_w, t0.to_bytes(8, "little"))
                code = 0
            finally:
                os._exit(code)
        os.close(go_r)
        os.close(t_w)

    def trigger(self) -> None:
        os.write(self.go, b"g")

    def written_at(self) -> int:
        return int.from_bytes(os.read(self.times, 8), "little")

    def close(self) -> None:
        os.close(self.go)
        os.close(self.times)
        reap(self.pid)
        self.pty.close()


class LatencyReader:
    columns = False

    def __init__(self, dev: LatencyDevice) -> None:
        self.reader = Reader(dev.pty.path, columns=self.columns)
        self.reader.start()

    def wait_one(self) -> int:
        batch = self.reader.poll_batch(2000)
        t = time.perf_counter_ns()
        if len(batch) != 1:
            raise AssertionError(f"reader: {len(batch)} frames in one poll")
        f = batch[0]
        _ = (f.stream_id, f.seq, f.ts_ns, f.payload)
        return t

    def close(self) -> None:
        self.reader.stop()


class LatencyColumns(LatencyReader):
    """The column path: poll_columns returns the one frame as a batch."""

    columns = True

    def wait_one(self) -> int:
        batch = self.reader.poll_columns(2000)
        t = time.perf_counter_ns()
        if len(batch) != 1:
            raise AssertionError(f"columns: {len(batch)} frames in one poll")
        _ = (batch.stream_id, batch.seq, batch.ts_ns, batch.payloads)
        return t


class LatencyPyserial:
    def __init__(self, dev: LatencyDevice) -> None:
        self.ser = serial.Serial(dev.pty.path, timeout=2)

    def wait_one(self) -> int:
        data = bytearray()
        while not data.endswith(b"\x00"):
            chunk = self.ser.read(self.ser.in_waiting or 1)
            if not chunk:
                raise TimeoutError("pyserial: no frame")
            data += chunk
        stream_ids = python_decode(bytes(data))[0]
        t = time.perf_counter_ns()
        if len(stream_ids) != 1:
            raise AssertionError(f"pyserial: {len(stream_ids)} frames")
        return t

    def close(self) -> None:
        self.ser.close()


class LatencySelectLoop:
    def __init__(self, dev: LatencyDevice) -> None:
        self.fd = dev.pty.slave

    def wait_one(self) -> int:
        data = b""
        while not data.endswith(b"\x00"):
            select.select([self.fd], [], [])
            data += os.read(self.fd, 4096)
        return time.perf_counter_ns()

    def close(self) -> None:
        pass


class LatencyReadLoop:
    def __init__(self, dev: LatencyDevice) -> None:
        self.fd = dev.pty.slave

    def wait_one(self) -> int:
        data = b""
        while not data.endswith(b"\x00"):
            data += os.read(self.fd, 65536)
        return time.perf_counter_ns()

    def close(self) -> None:
        pass


def latency(samples: int, block: int, delay: float) -> dict:
    warmup = 20
    frames = [
        deframe_bench.oracle.encode_framed(1, i, 1_700_000_000_000_000_000, bytes(16))
        for i in range(samples + warmup)
    ]
    # Every writer is forked before any Reader thread exists.
    devices = {s: LatencyDevice(frames, delay) for s in STACKS}
    kinds = {
        "reader": LatencyReader,
        "columns": LatencyColumns,
        "pyserial": LatencyPyserial,
        "read_loop": LatencyReadLoop,
        "select_loop": LatencySelectLoop,
    }
    receivers = {s: kinds[s](devices[s]) for s in STACKS}
    lat: dict[str, list[float]] = {s: [] for s in STACKS}
    try:
        for s in STACKS:  # first samples: page faults, lazy set-up
            for _ in range(warmup):
                devices[s].trigger()
                receivers[s].wait_one()
                devices[s].written_at()
        done = 0
        r = 0
        while done < samples:
            n = min(block, samples - done)
            order = STACKS[r % len(STACKS) :] + STACKS[: r % len(STACKS)]
            for s in order:
                for _ in range(n):
                    devices[s].trigger()
                    t1 = receivers[s].wait_one()
                    lat[s].append((t1 - devices[s].written_at()) / 1000.0)
            done += n
            r += 1
    finally:
        for s in STACKS:
            receivers[s].close()
            devices[s].close()
    out: dict = {"samples": samples, "stacks": {}}
    for s, values in lat.items():
        values.sort()

        def pct(p: float) -> float:
            return values[min(len(values) - 1, int(p * len(values)))]

        out["stacks"][s] = {
            "p50_us": pct(0.50),
            "p90_us": pct(0.90),
            "p99_us": pct(0.99),
            "max_us": values[-1],
        }
    return out


# --------------------------------------------------------------------------
# Sweep over payload sizes


SWEEP_SIZES = (16, 64, 256, 1024, 4096, 16384, 65536)


def sweep(runs: int, target_bytes: int) -> dict:
    out: dict = {
        "runs": runs,
        "sizes": list(SWEEP_SIZES),
        "e2e": {s: [] for s in STACKS},
        "in_memory": {"deframe": [], "python": []},
    }
    e2e, mem = out["e2e"], out["in_memory"]
    for size in SWEEP_SIZES:
        frame_bytes = len(deframe_bench.make_stream(1, size))
        count = max(50, target_bytes // frame_bytes)
        stream = deframe_bench.make_stream(count, size)
        case = throughput_case(f"{size} B", size, count, runs, stream)
        for s in STACKS:
            out["e2e"][s].append(case["stacks"][s]["mb_s"])
        med, _, results = deframe_bench.timed_rounds(stream, runs)
        t_py, t_nat = med["read"], med["deframe"]
        assert results["py"] == results["deframe"]
        out["in_memory"]["deframe"].append(len(stream) / 1e6 / t_nat)
        out["in_memory"]["python"].append(len(stream) / 1e6 / t_py)
        print(
            f"  sweep {size:6d} B: through the pty reader {e2e['reader'][-1]:7.1f}, "
            f"pyserial {e2e['pyserial'][-1]:7.1f}, read loop {e2e['read_loop'][-1]:7.1f} MB/s"
            f" | in memory deframe {mem['deframe'][-1]:8.1f}, python {mem['python'][-1]:7.1f} MB/s",
            flush=True,
        )
    return out


# --------------------------------------------------------------------------


def print_case(c: dict) -> None:
    print(f"{c['case']} payloads, {c['count']:,} messages, {c['bytes'] / 1e6:.1f} MB on the wire:")
    for s in c["stacks"]:
        f = c["stacks"][s]
        print(
            f"  {s:10s} {f['msg_s']:12,.0f} msg/s {f['mb_s']:8.1f} MB/s "
            f"{f['cpu_s_per_gb']:8.2f} CPU s/GB ({f['cpu_cores']:.2f} cores, "
            f"{f['cpu_us_per_msg']:.2f} us/msg)"
        )
    f = c["stacks"]["reader"]
    print(
        f"  reader: I/O thread {f['io_thread_us_per_msg']:.2f} us/msg "
        f"({f['io_thread_cpu_s_per_gb']:.2f} CPU s/GB), "
        f"{f['per_call']:.1f} messages per poll_batch; "
        f"read loop {c['stacks']['read_loop']['per_call']:.0f} bytes per read"
    )
    f = c["stacks"]["columns"]
    r = c["columns_ratios"]
    print(
        f"  columns: I/O thread {f['io_thread_us_per_msg']:.2f} us/msg, "
        f"{f['per_call']:.1f} messages per poll_columns; against the select loop "
        f"{r['speed_vs_select_loop']:.2f}x speed, {r['cpu_vs_select_loop']:.2f}x less CPU per "
        f"message (poll_batch: {r['poll_batch_speed_vs_select_loop']:.2f}x speed, "
        f"{r['poll_batch_cpu_vs_select_loop']:.2f}x less CPU); decoder alone "
        f"{c['decoder_msg_s']:,.0f} msg/s"
    )
    f = c["stacks"].get("columns_batched")
    if f:
        print(
            f"  columns, batched (min_frames={BATCH_FRAMES}): I/O thread "
            f"{f['io_thread_us_per_msg']:.2f} us/msg, {f['per_call']:.1f} messages per "
            f"poll_columns; against the select loop {r['batched_speed_vs_select_loop']:.2f}x "
            f"speed, {r['batched_cpu_vs_select_loop']:.2f}x less CPU per message"
        )
    r = c["ratios"]
    print(
        f"  reader vs pyserial: {r['speed_vs_pyserial']:.2f}x speed, "
        f"{r['cpu_vs_pyserial']:.2f}x less CPU | reader vs read loop: "
        f"{r['speed_vs_read_loop']:.2f}x speed, {r['cpu_vs_read_loop']:.2f}x less CPU",
        flush=True,
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=9, help="rounds per throughput case")
    ap.add_argument("--samples", type=int, default=1000, help="latency samples per stack")
    ap.add_argument("--small", type=int, default=200_000, help="16-byte messages per run")
    ap.add_argument("--large", type=int, default=400, help="64 KiB messages per run")
    ap.add_argument("--sweep", action="store_true", help="also MB/s against payload size")
    ap.add_argument("--sweep-runs", type=int, default=5)
    ap.add_argument("--sweep-bytes", type=int, default=8_000_000, help="wire bytes per sweep run")
    ap.add_argument("--json", metavar="FILE", help="write the figures to FILE as JSON")
    args = ap.parse_args()

    result: dict = {"throughput": []}
    for name, size, count, stacks in (("16 B", 16, args.small, SMALL_STACKS),
                                      ("64 KiB", 65536, args.large, STACKS)):
        case = throughput_case(name, size, count, args.runs, stacks=stacks)
        print_case(case)
        result["throughput"].append(case)

    lat = latency(args.samples, block=100, delay=0.001)
    result["latency"] = lat
    print(f"latency, one 16-byte frame written to the receive's return, {args.samples} samples:")
    for s in STACKS:
        f = lat["stacks"][s]
        print(
            f"  {s:10s} p50 {f['p50_us']:8.1f} us  p90 {f['p90_us']:8.1f} us  "
            f"p99 {f['p99_us']:8.1f} us  max {f['max_us']:8.1f} us"
        )
    rd, ps = lat["stacks"]["reader"], lat["stacks"]["pyserial"]
    print(
        f"  pyserial / reader: p50 {ps['p50_us'] / rd['p50_us']:.2f}x, "
        f"p99 {ps['p99_us'] / rd['p99_us']:.2f}x",
        flush=True,
    )

    if args.sweep:
        print("MB/s against payload size:", flush=True)
        result["sweep"] = sweep(args.sweep_runs, args.sweep_bytes)

    if args.json:
        with open(args.json, "w") as fh:
            json.dump(result, fh, indent=1)


if __name__ == "__main__":
    main()

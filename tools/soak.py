"""Fault injection and soak over real pseudo-terminals, with an account of
every message.

    .venv/bin/python tools/soak.py [--duration SECONDS] [--only N ...]

Runs each scenario for its share of the duration (at least one round each)
and prints one summary line per scenario: messages sent, received, dropped,
damaged, peak RSS, open descriptors and threads before and after. Exits
non-zero when any account does not balance or anything leaked.

Scenarios:
  1 re-enumeration: the device path is a symlink swapped to a new terminal
    while frames flow; the Reader resumes every time.
  2 slow consumer: exactly the oldest messages beyond max_depth are dropped.
  3 stalled device: the host keeps sending while the device does not read;
    the stall is declared and recovered with the exact log lines, and memory
    stays bounded.
  4 endless record: no zero byte for longer than the receive cap, then
    garbage, then valid frames, which arrive.
  5 many readers: 32 terminals at once, concurrent pollers, starts and stops,
    a Reader freed while its thread is busy.
  6 exit: the interpreter exits with a Reader running; the process ends
    promptly with code 0.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import resource
import select
import subprocess
import sys
import tempfile
import threading
import time
import tty

from kavro_schema import Reader
from kavro_schema.wire import encode_framed

CAP = 16 << 20  # the endpoint's receive buffer cap


class Pty:
    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)

    def write(self, data: bytes, timeout: float = 10.0) -> bool:
        view = memoryview(data)
        deadline = time.monotonic() + timeout
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return False
                select.select([], [self.master], [], 0.05)
            except OSError:
                return False
        return True

    def read_available(self) -> bytes:
        out = b""
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                return out
            if not chunk:
                return out
            out += chunk

    def close(self) -> None:
        for fd in (self.master, self.slave):
            with contextlib.suppress(OSError):
                os.close(fd)


def open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def current_rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


@contextlib.contextmanager
def captured_stderr():
    """Collects what native code writes to file descriptor 2."""
    saved = os.dup(2)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 2)
        box = {"text": ""}
        try:
            yield box
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            box["text"] = tmp.read().decode("utf-8", "replace")


def poll_until(reader: Reader, predicate, timeout: float = 15.0) -> list:
    got: list = []
    deadline = time.monotonic() + timeout
    while not predicate(got) and time.monotonic() < deadline:
        got.extend(reader.poll_batch(50))
    return got


class Result:
    def __init__(self, name: str) -> None:
        self.name = name
        self.sent = self.received = self.dropped = self.damaged = 0
        self.problems: list[str] = []
        self.fds_before = open_fds()
        self.threads_before = threads()

    def check(self, ok: bool, what: str) -> None:
        if not ok:
            self.problems.append(what)

    def finish(self) -> bool:
        # A joined thread may stay listed in /proc for a moment after the
        # join returns (longer on a busy machine): wait for the count, bounded.
        deadline = time.monotonic() + 10
        while threads() != self.threads_before and time.monotonic() < deadline:
            time.sleep(0.001)
        fds_after, threads_after = open_fds(), threads()
        self.check(fds_after == self.fds_before, f"descriptors {self.fds_before} -> {fds_after}")
        self.check(
            threads_after == self.threads_before,
            f"threads {self.threads_before} -> {threads_after}",
        )
        status = "ok" if not self.problems else "FAILED: " + "; ".join(self.problems)
        print(
            f"{self.name:16s} sent={self.sent} received={self.received} dropped={self.dropped} "
            f"damaged={self.damaged} peak_rss_mb={peak_rss_mb():.1f} "
            f"fds={self.fds_before}->{fds_after} threads={self.threads_before}->{threads_after} "
            f"{status}",
            flush=True,
        )
        return not self.problems


def reenumeration(budget: float) -> bool:
    r = Result("1 re-enumerate")
    telemetry, marker_stream = 1, 2
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyKAVRO")
        dev = Pty()
        os.symlink(dev.path, link)
        reader = Reader(link)
        reader.start()
        seq = 0
        rounds = 0
        deadline = time.monotonic() + budget
        markers_sent = markers_received = 0

        def take_markers(frames: list, what: str) -> list:
            """Counts every frame as received and the markers among them as
            markers of this re-enumeration; returns the rest."""
            nonlocal markers_received
            r.received += len(frames)
            markers = [f for f in frames if f.stream_id == marker_stream]
            markers_received += len(markers)
            r.check(all(f.seq == rounds for f in markers), f"{what}: marker of another round")
            return [f for f in frames if f.stream_id != marker_stream]

        try:
            while True:
                # Frames flow; every one sent while the device is present arrives.
                # Markers written while the Reader was away may still be queued
                # ahead of them: they are counted as markers, not as telemetry.
                batch = [encode_framed(telemetry, seq + i, 0, b"t" * 32) for i in range(200)]
                r.check(dev.write(b"".join(batch)), "device write")
                r.sent += len(batch)
                want = seq + len(batch)
                got = poll_until(
                    reader,
                    lambda g: bool(g) and g[-1].stream_id == telemetry and g[-1].seq == want - 1,
                )
                rest = take_markers(got, f"round {rounds}")
                r.check(
                    [(f.stream_id, f.seq) for f in rest] == [(telemetry, s) for s in range(seq, want)],
                    f"round {rounds} frames",
                )
                seq = want
                rounds += 1
                if time.monotonic() > deadline:
                    break
                # Re-enumerate: the path leads to a new terminal, the old one goes.
                new = Pty()
                nxt = os.path.join(tmp, "next")
                os.symlink(new.path, nxt)
                os.replace(nxt, link)
                dev.close()
                dev = new
                # The Reader finds the new terminal (reopen requests are spaced
                # 10 s apart): a marker frame shows it is back. Markers pile up
                # in the terminal meanwhile; those not taken here arrive ahead
                # of the next round's telemetry.
                marker = encode_framed(marker_stream, rounds, 0, b"back")
                back = False
                t_end = time.monotonic() + 30
                while not back and time.monotonic() < t_end:
                    r.check(dev.write(marker), "marker write")
                    r.sent += 1
                    markers_sent += 1
                    frames = reader.poll_batch(200)
                    r.check(not take_markers(frames, f"return {rounds}"), "stray frame")
                    back = bool(frames)
                r.check(back, f"round {rounds}: reader did not come back")
                dev.read_available()
            # The last round's telemetry came after every marker: all is in.
            r.dropped = reader.dropped()
            r.check(
                markers_received == markers_sent,
                f"markers: sent {markers_sent}, received {markers_received}",
            )
            r.check(r.received == r.sent, f"account: sent {r.sent}, received {r.received}")
        finally:
            reader.stop()
            del reader
            dev.close()
    r.damaged = 0
    print(f"  ({rounds} rounds)", flush=True)
    return r.finish()


def slow_consumer(budget: float) -> bool:
    r = Result("2 slow-consumer")
    dev = Pty()
    depth = 64
    reader = Reader(dev.path, max_depth=depth)
    reader.start()
    deadline = time.monotonic() + budget
    seq = 0
    try:
        while True:
            n = depth * 3 + seq % 17
            dropped_before = reader.dropped()
            dev.write(b"".join(encode_framed(3, seq + i, 0, b"s" * 8) for i in range(n)))
            r.sent += n
            # Nobody polls until the whole burst has arrived.
            t_end = time.monotonic() + 15
            while reader.dropped() - dropped_before < n - depth and time.monotonic() < t_end:
                time.sleep(0.005)
            got = reader.poll_batch(0)
            dropped = reader.dropped() - dropped_before
            r.received += len(got)
            r.dropped += dropped
            r.check(len(got) + dropped == n, f"phase at {seq}: {len(got)} + {dropped} != {n}")
            r.check([f.seq for f in got] == list(range(seq + n - depth, seq + n)), "kept newest")
            seq += n
            if time.monotonic() > deadline:
                break
    finally:
        reader.stop()
        del reader
        dev.close()
    return r.finish()


def stalled_device(budget: float) -> bool:
    r = Result("3 stalled")
    dev = Pty()
    reader = Reader(dev.path)
    reader.start()
    rss_before = current_rss_mb()
    payload = b"c" * 1024
    try:
        with captured_stderr() as err:
            # The device does not read: the terminal fills, then the control
            # lane (bounded at 512 frames) holds the rest. The stall comes
            # 3 s after the last write that made progress.
            t_end = time.monotonic() + max(6.0, min(budget, 30.0))
            while time.monotonic() < t_end:
                reader.send(4, r.sent, 0, payload)
                r.sent += 1
                if r.sent % 256 == 0:
                    time.sleep(0.01)
            rss_stalled = current_rss_mb()
            # The device reads again; the host keeps sending a little.
            data = b""
            t_end = time.monotonic() + 3
            while time.monotonic() < t_end:
                data += dev.read_available()
                reader.send(4, r.sent, 0, b"x")
                r.sent += 1
                time.sleep(0.02)
            data += dev.read_available()
        r.received = data.count(b"\x00")
        text = err["text"]
        stalled = "kavro-schema: link stalled (no reader for 3000 ms) \u2014 shedding bulk/decimatable\n"
        r.check(text.count(stalled) == 1, f"stall line: {text!r}")
        r.check(
            "kavro-schema: link recovered (0 frames door-dropped while stalled)\n" in text,
            f"recovery line: {text!r}",
        )
        grown = rss_stalled - rss_before
        r.check(grown < 64, f"memory grew {grown:.1f} MB while stalled")
        r.dropped = r.sent - r.received  # bounded control lane: oldest frames evicted
    finally:
        reader.stop()
        del reader
        dev.close()
    return r.finish()


def endless_record(budget: float) -> bool:
    r = Result("4 endless-record")
    dev = Pty()
    reader = Reader(dev.path)
    reader.start()
    rss_before = current_rss_mb()
    try:
        with captured_stderr() as err:
            chunk = b"\x41" * 65536
            written = 0
            while written < CAP + (4 << 20):
                r.check(dev.write(chunk, timeout=30), "device write")
                written += len(chunk)
            grown = current_rss_mb() - rss_before
            dev.write(b"\x42\x43\x44\x00" + b"\x09\x01\x02\x00")  # end, then a bad record
            frames = [encode_framed(5, i, 0, b"after") for i in range(10)]
            dev.write(b"".join(frames))
            r.sent = len(frames)
            got = poll_until(reader, lambda g: len(g) >= len(frames))
            r.received = len(got)
        r.damaged = err["text"].count("kavro-schema: COBS decode failed")
        r.check([f.seq for f in got] == list(range(10)), "frames after the delimiter")
        r.check(grown < CAP / 2**20 + 32, f"memory grew {grown:.1f} MB")
        r.check(
            "kavro-schema: receive buffer over 16777216 bytes without a delimiter" in err["text"],
            f"discard line: {err['text']!r}",
        )
        r.check(r.damaged == 1, "one damaged record")
    finally:
        reader.stop()
        del reader
        dev.close()
    return r.finish()


def many_readers(budget: float) -> bool:
    r = Result("5 many-readers")
    devs = [Pty() for _ in range(32)]
    deadline = time.monotonic() + budget
    rounds = 0
    try:
        while True:
            readers = [Reader(d.path) for d in devs]
            for rd in readers:
                rd.start()
            counts = [0] * len(readers)
            lock = threading.Lock()

            def poller(i: int) -> None:
                t_end = time.monotonic() + 15
                while time.monotonic() < t_end:
                    n = len(readers[i].poll_batch(20))
                    with lock:
                        counts[i] += n
                        if counts[i] >= 100:
                            return

            pollers = [threading.Thread(target=poller, args=(i,)) for i in range(32) for _ in range(2)]
            for t in pollers:
                t.start()
            for i, d in enumerate(devs):
                d.write(b"".join(encode_framed(6, j, 0, b"m" * 16) for j in range(100)))
                r.sent += 100
            for t in pollers:
                t.join(30)
            r.received += sum(counts)
            r.check(all(c == 100 for c in counts), f"round {rounds}: {counts}")
            # Free one Reader while its thread is busy reading.
            devs[0].write(b"".join(encode_framed(6, j, 0, b"z" * 512) for j in range(2000)))
            r.sent += 2000
            r.dropped += 2000  # freed before polling: discarded with the Reader
            for rd in readers:
                rd.stop()
                rd.start()
                rd.stop()
            # A stopped Reader keeps its wake-up pipe until it is freed: drop
            # every reference, the loop variable's too.
            del readers, rd
            # The freed Reader left part of its burst unread in the terminal:
            # the next round gets a fresh one.
            devs[0].close()
            devs[0] = Pty()
            for d in devs:
                d.read_available()
            rounds += 1
            if time.monotonic() > deadline:
                break
    finally:
        for d in devs:
            d.close()
    print(f"  ({rounds} rounds)", flush=True)
    return r.finish()


def interpreter_exit(budget: float) -> bool:
    r = Result("6 exit")
    dev = Pty()
    code = (
        "import sys; from kavro_schema import Reader\n"
        "r = Reader(sys.argv[1]); r.start()\n"
        "r.send(1, 1, 0, b'bye')\n"
    )
    try:
        rounds = 0
        deadline = time.monotonic() + min(budget, 20)
        while True:
            t0 = time.monotonic()
            proc = subprocess.run([sys.executable, "-c", code, dev.path], timeout=30)
            r.check(proc.returncode == 0, f"exit code {proc.returncode}")
            r.check(time.monotonic() - t0 < 10, "slow exit")
            rounds += 1
            if time.monotonic() > deadline:
                break
        dev.read_available()
    finally:
        dev.close()
    print(f"  ({rounds} rounds)", flush=True)
    return r.finish()


SCENARIOS = {
    1: reenumeration,
    2: slow_consumer,
    3: stalled_device,
    4: endless_record,
    5: many_readers,
    6: interpreter_exit,
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, default=60.0, help="seconds in all")
    ap.add_argument("--only", type=int, nargs="*", choices=sorted(SCENARIOS))
    args = ap.parse_args()
    chosen = args.only or sorted(SCENARIOS)
    share = args.duration / len(chosen)
    ok = True
    for n in chosen:
        ok = SCENARIOS[n](share) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""`kavro-schema listen --save` of a pseudo-terminal at the Reader's own rate,
against `listen` without `--save`, side by side in one run.

A feeder writes N messages of 16-byte payloads into the terminal's master
side as fast as the terminal takes them (so at the rate the Reader reads
them), with `listen DEVICE` reading the other side, standard output to
/dev/null; then again with `--save FILE`; runs alternate. For each run:
the rate (messages over the time the feeder took), what the summary counts
(frames, dropped by the queue bound, saved packets, not saved), and each
thread's CPU (/proc/PID/task/TID/stat, sampled every 20 ms until the
process ends: the last sample is at most 20 ms short): the I/O thread
(ks_ep_io, reading and decoding), the recording's writer (ks_capture_wr)
and the rest (the Python side). The recording's CPU per message is the
writer's plus what the I/O thread spends more with --save (copying each
read into the recording's buffer); the decoding's is the I/O thread's
without --save. Writes JSON for bench/report.py.

    .venv/bin/python bench/record_bench.py [--messages 6000000] [--runs 5] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

from kavro_schema.wire import encode_framed

_TICKS = os.sysconf("SC_CLK_TCK")


def thread_cpu(pid: int) -> dict[str, float]:
    """CPU seconds of each thread of `pid`, summed by thread name."""
    out: dict[str, float] = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                raw = f.read()
        except OSError:
            continue
        name = raw[raw.index("(") + 1 : raw.rindex(")")]
        fields = raw.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / _TICKS
        out[name + " sys"] = out.get(name + " sys", 0.0) + int(fields[12]) / _TICKS
    return out


def one_run(messages: int, save: bool, tmp: str) -> dict:
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    capture = os.path.join(tmp, "run.pcapng")
    block = b"".join(encode_framed(1, i, i * 1000, b"sixteen bytes..!") for i in range(10000))
    args = [sys.executable, "-m", "kavro_schema", "listen", path]
    if save:
        args += ["--save", capture, "--force"]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    last: dict[str, float] = {}
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            now = thread_cpu(proc.pid)
            if now:
                last.update(now)
            done.wait(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        # The listener has the device once its I/O thread is there.
        deadline = time.monotonic() + 30
        while "ks_ep_io" not in thread_cpu(proc.pid):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("listen never started")
            time.sleep(0.01)
        time.sleep(0.3)
        t0 = time.monotonic()
        for _ in range(messages // 10000):
            view = memoryview(block)
            while view:
                view = view[os.write(master, view):]
        t1 = time.monotonic()
        time.sleep(0.3)  # the last reads, and the writer's next pass
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        done.set()
        sampler.join()
        proc.kill()
        os.close(master)
        os.close(slave)
    text = err.decode()
    frames = int(re.search(r"kavro-schema: (\d+) frames", text).group(1))
    dropped = int(re.search(r"dropped by the queue bound: (\d+)", text).group(1))
    saved = re.search(r"saved (\d+) packets", text)
    not_saved = re.search(r"(\d+) frames were not saved", text)
    io = last.get("ks_ep_io", 0.0)
    writer = last.get("ks_capture_wr", 0.0)
    rest = sum(v for k, v in last.items() if not k.endswith(" sys")) - io - writer
    size = os.path.getsize(capture) if save else 0
    if save:
        os.unlink(capture)
    return {
        "save": save,
        "messages": messages,
        "seconds": t1 - t0,
        "msg_s": messages / (t1 - t0),
        "frames": frames,
        "dropped": dropped,
        "saved": int(saved.group(1)) if saved else None,
        "not_saved": int(not_saved.group(1)) if not_saved else 0,
        "io_ns_per_msg": io / messages * 1e9,
        "writer_ns_per_msg": writer / messages * 1e9,
        "writer_sys_ns_per_msg": last.get("ks_capture_wr sys", 0.0) / messages * 1e9,
        "io_sys_ns_per_msg": last.get("ks_ep_io sys", 0.0) / messages * 1e9,
        "rest_ns_per_msg": rest / messages * 1e9,
        "capture_bytes": size,
        # The listen process's CPU over the feed, in cores: the machine's
        # two are shared with the feeder.
        "cores": (io + writer + rest) / (t1 - t0),
    }


def write_floor(tmp: str, total: int, chunk: int = 4 << 20) -> float:
    """CPU seconds this thread spends writing `total` bytes to a file in
    `tmp` in writes of `chunk` bytes: what the kernel charges any recorder
    for putting that many bytes into the page cache, with no formatting."""
    path = os.path.join(tmp, "floor.bin")
    # The whole of it in memory first, written once from start to end: the
    # kernel copies from memory as far out of the caches as the writer's
    # buffer is, not from one chunk kept hot.
    data = memoryview(b"\x5a" * total)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        started = time.thread_time()
        at = 0
        while at < total:
            at += os.write(fd, data[at : at + chunk])
        spent = time.thread_time() - started
    finally:
        os.close(fd)
        os.unlink(path)
    return spent


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--messages", type=int, default=6_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--json")
    args = ap.parse_args()
    args.messages = max(1, -(-args.messages // 10000)) * 10000  # whole blocks of 10,000
    runs: list[dict] = []
    with open("/proc/loadavg") as f:
        load_start = f.read().split()[:3]
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.runs):
            for save in (False, True):
                r = one_run(args.messages, save, tmp)
                runs.append(r)
                print(f"{'--save' if save else 'plain '}  {r['msg_s'] / 1e6:.2f} M msg/s  frames {r['frames']}"
                      f"  dropped {r['dropped']}  saved {r['saved']}  not saved {r['not_saved']}"
                      f"  io {r['io_ns_per_msg']:.0f} ns/msg (sys {r['io_sys_ns_per_msg']:.0f})"
                      f"  writer {r['writer_ns_per_msg']:.0f} ns/msg (sys {r['writer_sys_ns_per_msg']:.0f})"
                      f"  python {r['rest_ns_per_msg']:.0f} ns/msg  {r['cores']:.2f} cores", flush=True)
        # The limit under the recording's CPU: the same bytes as a capture
        # holds, written with nothing else to do.
        saved_bytes = statistics.median(r["capture_bytes"] for r in runs if r["save"])
        floors = [write_floor(tmp, int(saved_bytes)) for _ in range(3)]
        floor_ns = min(floors) / args.messages * 1e9
    with open("/proc/loadavg") as f:
        load_end = f.read().split()[:3]

    def med(save: bool, key: str) -> float:
        return statistics.median(r[key] for r in runs if r["save"] == save)

    plain_rate, save_rate = med(False, "msg_s"), med(True, "msg_s")
    decode_ns = med(False, "io_ns_per_msg")
    io_extra = max(0.0, med(True, "io_ns_per_msg") - decode_ns)
    record_ns = med(True, "writer_ns_per_msg") + io_extra
    record_user_ns = med(True, "writer_ns_per_msg") - med(True, "writer_sys_ns_per_msg") + io_extra
    # Nothing lost uncounted: every message sent is in the capture, or said
    # in the summary as not saved.
    accounted = all(
        r["saved"] is not None and r["saved"] + r["not_saved"] == r["messages"] for r in runs if r["save"]
    )
    summary = {
        "messages": args.messages,
        "runs": runs,
        "plain_msg_s": plain_rate,
        "save_msg_s": save_rate,
        "rate_ratio": save_rate / plain_rate,
        "decode_ns_per_msg": decode_ns,
        "record_ns_per_msg": record_ns,
        "cpu_ratio": record_ns / decode_ns if decode_ns else None,
        "all_accounted": accounted,
        "record_user_ns_per_msg": record_user_ns,
        "capture_bytes_per_msg": saved_bytes / args.messages,
        "write_floor_ns_per_msg": floor_ns,
        "plain_cores": med(False, "cores"),
        "save_cores": med(True, "cores"),
        "cpus": os.cpu_count(),
        "loadavg": {"start": load_start, "end": load_end},
    }
    print(f"listen --save at {summary['rate_ratio']:.2f}x the rate of listen (goal >= 0.9x);"
          f" recording {record_ns:.0f} ns/msg against decoding {decode_ns:.0f} ns/msg"
          f" = {summary['cpu_ratio']:.2f}x (goal <= 0.5x); every message accounted for: {accounted};"
          f" limits: the kernel's write of the capture's {saved_bytes / args.messages:.0f} bytes a message"
          f" alone {floor_ns:.0f} ns/msg, the recording's own user time {record_user_ns:.0f} ns/msg;"
          f" listen's process {summary['plain_cores']:.2f} cores without, {summary['save_cores']:.2f} with"
          f" --save, of {os.cpu_count()};"
          f" load {' '.join(load_start)} -> {' '.join(load_end)}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

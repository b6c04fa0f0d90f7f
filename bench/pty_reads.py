"""How the pty's readers read: for the column path's I/O thread (polled as
bench/e2e_bench.py does, and with min_frames) and for the bare select +
os.read(4096) loop, how many 4096-byte reads each makes, how many of them
come back full (the terminal's 4095 bytes), and the receiving process's
CPU time a message in the kernel, with its page faults and context switches.
Each round also runs every stack once on a short stream, whose counts (the
set-up and tear-down of a run: the writer's fork, the Reader's thread, the
terminal) are taken off the long run's to give what the transfer itself
costs a message.

A full read means the reader found the line discipline's 4 KiB buffer
full, that is, it had fallen behind the writer: the kernel then restarts
the pty's flush worker from within that read, work a reader that keeps up
does not pay. A short read means the reader had caught up.

The counts come from a small interposer on the C library's read(), built
here with the system's C compiler and loaded with LD_PRELOAD into a child
run of this script (the bench's own writer process and receiving stacks,
from bench/e2e_bench.py); it adds two relaxed atomic increments to each read
of 4096 bytes, tallied per thread kind: the Reader's I/O thread (named
ks_ep_io) and every other thread (the select loop runs on the main thread).

    .venv/bin/python bench/pty_reads.py [--runs N] [--small N] [--json FILE]
"""

from __future__ import annotations

import argparse
import ctypes
import resource
import json
import os
import statistics
import subprocess
import sys
import tempfile

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

/* [kind][0] reads of 4096 bytes that returned data, [1] of them that found
   the terminal's buffer full (it holds 4095 bytes: a ring that keeps one
   slot free), [2] bytes, [3] reads of less than 2048 bytes; kind 0: any
   thread but the I/O thread, 1: the I/O thread. */
static _Atomic uint64_t tally[2][4];
static __thread int kind = -1;
static ssize_t (*real_read)(int, void *, size_t);

ssize_t read(int fd, void *buf, size_t count) {
  if (!real_read) real_read = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  ssize_t n = real_read(fd, buf, count);
  if (count == 4096 && n > 0) {
    if (kind < 0) {
      char name[16] = {0};
      prctl(PR_GET_NAME, name, 0, 0, 0);
      kind = strcmp(name, "ks_ep_io") == 0;
    }
    atomic_fetch_add_explicit(&tally[kind][0], 1, memory_order_relaxed);
    if (n >= 4095) atomic_fetch_add_explicit(&tally[kind][1], 1, memory_order_relaxed);
    if (n < 2048) atomic_fetch_add_explicit(&tally[kind][3], 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&tally[kind][2], (uint64_t)n, memory_order_relaxed);
  }
  return n;
}

void kavro_read_tally(int k, uint64_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = atomic_load(&tally[k][i]);
}
"""


def build_shim(directory: str) -> str:
    src = os.path.join(directory, "read_tally.c")
    lib = os.path.join(directory, "read_tally.so")
    with open(src, "w") as f:
        f.write(SHIM)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, src, "-ldl"], check=True)
    return lib


def tally(kind: int) -> tuple[int, int, int, int]:
    out = (ctypes.c_uint64 * 4)()
    ctypes.CDLL(None).kavro_read_tally(kind, out)
    return out[0], out[1], out[2], out[3]


# Messages of the short run whose counts stand for a run's fixed costs.
SHORT = 2_000


def usage(stack: str, stream: bytes, count: int) -> tuple[dict, resource.struct_rusage,
                                                           resource.struct_rusage]:
    import e2e_bench

    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    res = e2e_bench.one_run(stack, stream, count)
    ru1 = resource.getrusage(resource.RUSAGE_SELF)
    return res, ru0, ru1


def counts(ru0: resource.struct_rusage, ru1: resource.struct_rusage) -> tuple[float, ...]:
    """Kernel seconds, page faults, voluntary and involuntary switches."""
    return (ru1.ru_stime - ru0.ru_stime, ru1.ru_minflt - ru0.ru_minflt,
            ru1.ru_nvcsw - ru0.ru_nvcsw, ru1.ru_nivcsw - ru0.ru_nivcsw)


def child(runs: int, small: int) -> dict:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import deframe_bench

    stream = deframe_bench.make_stream(small, 16)
    short = deframe_bench.make_stream(SHORT, 16)
    rows: dict[str, list[dict]] = {"columns": [], "columns_batched": [], "select_loop": []}
    for r in range(runs):
        order = list(rows)[r % len(rows):] + list(rows)[: r % len(rows)]
        for stack in order:
            kind = 1 if stack.startswith("columns") else 0
            _, s0, s1 = usage(stack, short, SHORT)
            fixed = counts(s0, s1)
            before = tally(kind)
            res, ru0, ru1 = usage(stack, stream, small)
            after = tally(kind)
            long_run = counts(ru0, ru1)
            per = [(a - b) / (small - SHORT) for a, b in zip(long_run, fixed)]
            reads, full, nbytes, short_reads = (a - b for a, b in zip(after, before))
            rows[stack].append(
                {
                    "reads": reads,
                    "full_reads": full,
                    "full_fraction": full / reads if reads else 0.0,
                    "bytes_per_read": nbytes / reads if reads else 0.0,
                    "under_half_fraction": short_reads / reads if reads else 0.0,
                    "msg_s": small / res["wall"],
                    "cpu_us_per_msg": res["cpu"] / small * 1e6,
                    # In the kernel, the whole receiving process (for the
                    # column path nearly all of it the I/O thread's reads
                    # and polls), set-up and tear-down of the run included.
                    "sys_us_per_msg": (ru1.ru_stime - ru0.ru_stime) / small * 1e6,
                    # The transfer alone: the short run's counts taken off.
                    "transfer_sys_us_per_msg": per[0] * 1e6,
                    "page_faults_per_kmsg": per[1] * 1000,
                    "voluntary_switches_per_kmsg": per[2] * 1000,
                    "involuntary_switches_per_kmsg": per[3] * 1000,
                }
            )
    out = {"runs": runs, "messages": small, "stacks": {}}
    for stack, results in rows.items():
        out["stacks"][stack] = {
            k: statistics.median(r[k] for r in results) for k in results[0]
        }
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=5, help="rounds (each stack once a round)")
    ap.add_argument("--small", type=int, default=200_000, help="16-byte messages per run")
    ap.add_argument("--json", metavar="FILE", help="write the figures to FILE as JSON")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args.runs, args.small)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, LD_PRELOAD=build_shim(tmp))
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", "--runs", str(args.runs),
             "--small", str(args.small)],
            env=env, capture_output=True, text=True,
        )
    if proc.returncode != 0:
        sys.exit(proc.stderr)
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    for stack, f in result["stacks"].items():
        print(
            f"  {stack:12s} {f['reads']:8.0f} reads of 4096, {f['full_fraction'] * 100:5.1f}% full, "
            f"{f['under_half_fraction'] * 100:5.1f}% under 2 KiB, {f['bytes_per_read']:7.0f} bytes a read; {f['msg_s']:12,.0f} msg/s, "
            f"{f['cpu_us_per_msg']:.3f} us CPU a message ({f['sys_us_per_msg']:.3f} in the kernel, "
            f"{f['transfer_sys_us_per_msg']:.3f} without a run's fixed costs); per 1,000 messages "
            f"{f['page_faults_per_kmsg']:.2f} page faults, {f['voluntary_switches_per_kmsg']:.2f} "
            f"voluntary and {f['involuntary_switches_per_kmsg']:.2f} involuntary switches",
            flush=True,
        )
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(result, fh, indent=1)


if __name__ == "__main__":
    main()

"""Writes docs/performance.md and docs/throughput.png from the results that
scripts/perf collects in one directory:

  deframe.txt    bench/deframe_bench.py's output
  schema.txt     bench/schema_bench.py's output
  encode.txt     bench/encode_bench.py's output
  e2e.json       bench/e2e_bench.py --sweep --json
  pty_reads.json bench/pty_reads.py --json
  scale.json     bench/scale_bench.py --json
  bridge.json    bench/bridge_bench.py --json
  serve.json     bench/serve_bench.py --json
  codec.json     build/rel/bench/codec_bench (Google Benchmark JSON)
  endpoint.txt   build/rel/bench/endpoint_bench's output
  inbox.txt      build/rel/bench/inbox_bench's output
  top.json       bench/top_bench.py --json
  record.json    bench/record_bench.py --json
  decode.txt     bench/decode_bench.py's output
  capture.txt    bench/capture_bench.py's output
  mcap.json      bench/mcap_bench.py --json

A missing input leaves its section out. Needs matplotlib for the plot.

    .venv/bin/python bench/report.py [--results build/perf] [--docs docs]
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import sys

# --------------------------------------------------------------------------
# Reading the results

# Where the column path's I/O thread spends its time at 16-byte payloads.
COLUMN_PATH_16B_PROFILE = (
    "- 16 B, column path, where the I/O thread's time goes (`perf record -g` on the thread, 3 ×"
    ' 200,000 messages, load 4–12; the thread took 0.52 µs a message there): 61% in the library'
    ' (decoding and its bookkeeping), 32% in the kernel, 7% in libc (`memchr`, the `read` and `'
    "poll` wrappers). Of the library's part: header parse 28%, CRC 21%, the stream tally 11% (a"
    " hash lookup per message while the bench's eight streams take turns; since then one per st"
    'ream), cutting records 10%, COBS 7%, the clock estimate 7%, column appends 7%, frame check'
    "s 6%. Of the kernel's part: the copy out of the pty 45%, and 38% restarting the pty's flus"
    'h worker (`queue_work_on` under `n_tty_read`), which a read does only when the line discip'
    "line's 4 KiB buffer had filled, that is when the reader is behind the writer. That profil"
    "e read the select loop as keeping up; counted since (the line above, and a profile of both"
    " readers under load 5–9), the select loop is behind the writer as often as the thread (98–"
    "99% of its reads full), restarts the flush worker as often (`queue_work_on` 86 samples in"
    " the loop against 99 in the thread for the same 600,000 messages) and spends 0.12–0.18 µs a"
    " message in the kernel against 0.18–0.23 µs for the column path's whole process: the kerne"
    "l's share is about the same, and what the thread pays beyond the loop is in user space, th"
    "e decoding. The decoding costs the thread about 0.32 µs a message against 0.09 µs in memory"
    " on a quiet machine; on this machine the writer, the flush worker, the I/O thread and the "
    "consumer share two CPUs."
)


# Counted once by hand, as the profile above.
COLUMN_PATH_16B_COUNTED = (
    '- 16 B, column path, counted against the select loop on the same pty (200,000 messages; `s'
    'trace -c -f` less a 2,000-message run, `getrusage`, `perf record` with kernel symbols, `ca'
    'llgrind` on the I/O thread; load 2–10): both make the same system calls for the transfer, '
    '1,933 reads against 1,918 and one `poll` a read against one `pselect6` a read; the column '
    "path adds 1–3 `futex` calls per 1,000 messages (the consumer's wake-ups and the inbox lock"
    ': about 220 a run polled as the bench does, 70 with `min_frames=8192`), no `madvise`, `mun'
    "map` or `brk` beyond the loop's, and `mprotect` only while the I/O thread's malloc arena f"
    'irst grows (about 160 pages a run); the readiness eventfd is never written when nobody ask'
    "ed for `fileno()`. Page faults: 1.5–1.7 per 1,000 messages beyond the loop's (a fresh thre"
    'ad each run), well under 0.01 µs a message. Context switches: as many voluntary ones as th'
    'e loop, about twice the involuntary ones under load (two threads of the receiver, the I/O '
    "thread at nice 5). The I/O thread's kernel profile has the loop's shape and size: `finish_"
    'task_switch` (waking after each drained read) 377 samples against 380, the copy out of the'
    ' pty 62 against 55, `queue_work_on` 35 against 65, for 800,000 messages. Reusing the block'
    's a take copies (a read no longer allocates, the consumer no longer frees into the I/O thr'
    "ead's arena) saves the I/O thread about 17 of its 540 instructions a message and no system"
    ' call. What separates the readers is not in the kernel: the decoding in user space and a s'
    "econd thread's wake-ups on two shared CPUs; the kernel time of one reader swings more betw"
    'een runs (0.03–0.23 µs a message under load) than it differs between the readers. The limi'
    "t: decoding one read's 110 messages costs the I/O thread 6–7 µs at the decoder's own rate "
    "(16 M messages/s in memory), where the loop's interpreter spends 1–5 µs a read on `select`"
    ' and `os.read` (its user time, 0.01–0.05 µs a message); with the same system calls on both'
    ' sides, a reader that decodes cannot cost less CPU than a loop that does not. Tried and le'
    'ft out: reading again without a `poll` while reads come back full cut the rate to 0.25x of'
    " the loop against 0.53–0.72x in the same runs (the pty's flush worker has rarely refilled "
    'the buffer by then, so the extra read finds nothing and the thread polls anyway); under lo'
    "ad the I/O thread's nice level 5 halves its rate (0.30 against 0.65–0.75 M messages/s at n"
    'ice 0, load 10), a choice kept.'
)


def load_json(path: str):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def load_text(path: str) -> str | None:
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


DEFRAME_LINE = re.compile(
    r"^(?P<name>.+?)\s+python stack\s+(?P<py_msgs>[\d,]+) msg/s\s+(?P<py_mb>[\d.]+) MB/s \| "
    r"deframe\s+(?P<nat_msgs>[\d,]+) msg/s\s+(?P<nat_mb>[\d.]+) MB/s \| ratio\s+(?P<ratio>[\d.]+)x"
)
COLUMNS_LINE = re.compile(
    r"^(?P<name>.+?)\s+columns: python stack into lists\s+(?P<py_msgs>[\d,]+) msg/s \| "
    r"deframe_columns\s+(?P<cols_msgs>[\d,]+) msg/s\s+(?P<cols_mb>[\d.]+) MB/s \| "
    r"against python lists\s+(?P<vs_py>[\d.]+)x \| against deframe\s+(?P<vs_deframe>[\d.]+)x"
)
MEMORY_LINE = re.compile(
    r"^memory: (?P<gb>[\d.]+) GB capture, (?P<n>[\d,]+) messages .* resident memory grew "
    r"(?P<grown>[\d,.]+) MB = payload bytes \+ (?P<per_msg>[-\d.]+) bytes a message"
)
ENDPOINT_LINE = re.compile(
    r"^(?P<kind>\S+)\s+(?P<payload>\d+ \S+)\s+(?P<dir>write|read)\s+(?P<ep_fs>\d+)\s+"
    r"(?P<ep_mb>[\d.]+)\s+(?P<plain_fs>\d+)\s+(?P<plain_mb>[\d.]+)\s+(?P<ratio>[\d.]+)x"
)
INBOX_THROUGHPUT = re.compile(
    r"throughput\s+depth\s+(?P<depth>\d+)\s+max_frames\s+(?P<max>\d+)\s*:\s*"
    r"(?P<recv>[\d.]+) M msg/s received,\s*(?P<push>[\d.]+) M msg/s pushed,\s*"
    r"(?P<dropped>\d+) dropped, mean batch (?P<batch>[\d.]+)"
)
INBOX_LATENCY = re.compile(
    r"wake-up latency over (?P<n>\d+) samples: p50 (?P<p50>[\d.]+) us, p90 (?P<p90>[\d.]+) us, "
    r"p99 (?P<p99>[\d.]+) us, max (?P<max>[\d.]+) us"
)


def parse_columns(text: str | None) -> tuple[list[dict], dict | None]:
    rows, memory = [], None
    for line in (text or "").splitlines():
        m = COLUMNS_LINE.match(line.strip())
        if m:
            d = m.groupdict()
            rows.append({
                "name": d["name"].strip(),
                "py_msgs": float(d["py_msgs"].replace(",", "")),
                "cols_msgs": float(d["cols_msgs"].replace(",", "")),
                "cols_mb": float(d["cols_mb"]),
                "vs_py": float(d["vs_py"]),
                "vs_deframe": float(d["vs_deframe"]),
            })
        m = MEMORY_LINE.match(line.strip())
        if m:
            memory = {"gb": float(m["gb"]), "n": int(m["n"].replace(",", "")),
                      "per_msg": float(m["per_msg"]), "line": line.strip()}
    return rows, memory


SCHEMA_LINE = re.compile(
    r"^typed table of (?P<n>[\d,]+) 16-byte payloads: python loop (?P<loop_scaled>[\d,]+) msg/s scaled, "
    r"(?P<loop>[\d,]+) msg/s raw \| "
    r"Schema.table (?P<scaled>[\d,]+) msg/s scaled, (?P<raw>[\d,]+) msg/s raw \| "
    r"ratio (?P<ratio>[\d.]+)x scaled, (?P<raw_ratio>[\d.]+)x raw \| zero-copy (?P<shared>yes|no)$"
)


def parse_schema(text: str | None) -> dict | None:
    for line in (text or "").splitlines():
        m = SCHEMA_LINE.match(line.strip())
        if m:
            d = m.groupdict()
            return {
                "n": int(d["n"].replace(",", "")),
                "loop": float(d["loop"].replace(",", "")),
                "loop_scaled": float(d["loop_scaled"].replace(",", "")),
                "scaled": float(d["scaled"].replace(",", "")),
                "raw": float(d["raw"].replace(",", "")),
                "ratio": float(d["ratio"]),
                "raw_ratio": float(d["raw_ratio"]),
                "shared": d["shared"] == "yes",
            }
    return None


ENCODE_LINE = re.compile(
    r"^encode of (?P<n>[\d,]+) 16-byte payloads from their fields: struct.pack loop (?P<loop>[\d,]+) msg/s \| "
    r"Schema.encode (?P<one>[\d,]+) msg/s \| Schema.encode_many (?P<many>[\d,]+) msg/s \| "
    r"ratio (?P<one_ratio>[\d.]+)x encode, (?P<many_ratio>[\d.]+)x encode_many$"
)


def parse_encode(text: str | None) -> dict | None:
    for line in (text or "").splitlines():
        m = ENCODE_LINE.match(line.strip())
        if m:
            d = m.groupdict()
            return {
                "n": int(d["n"].replace(",", "")),
                "loop": float(d["loop"].replace(",", "")),
                "one": float(d["one"].replace(",", "")),
                "many": float(d["many"].replace(",", "")),
                "one_ratio": float(d["one_ratio"]),
                "many_ratio": float(d["many_ratio"]),
            }
    return None


PLOT_LINE = re.compile(
    r"^plot of a raw file of (?P<gb>[\d.]+) GB, (?P<n>[\d,]+) messages: (?P<wall>[\d.]+) s wall, "
    r"(?P<cpu>[\d.]+) s CPU \| peak resident (?P<peak>\d+) MB, (?P<floor>\d+) MB with nothing read \| "
    r"one stream's columns (?P<columns>\d+) MB$"
)


def parse_plot(text: str | None) -> dict | None:
    for line in (text or "").splitlines():
        m = PLOT_LINE.match(line.strip())
        if m:
            d = m.groupdict()
            return {"gb": float(d["gb"]), "n": int(d["n"].replace(",", "")), "wall": float(d["wall"]),
                    "cpu": float(d["cpu"]), "peak": int(d["peak"]), "floor": int(d["floor"]),
                    "columns": int(d["columns"])}
    return None


DECODE_LINE = re.compile(
    r"^decode of a raw file of (?P<mb>\d+) MB, (?P<n>[\d,]+) messages: library feed_columns in 1 MiB chunks "
    r"(?P<library>[\d.]+) s; (?P<rest>.+?)(; start with nothing to read: library (?P<lstart>[\d.]+) s, "
    r"decode --summary (?P<sstart>[\d.]+) s, --summary beyond its start (?P<beyond>[\d.]+)x the library's)?$"
)
DECODE_CASE = re.compile(r"decode (?P<case>--\S+) (?P<wall>[\d.]+) s \((?P<ratio>[\d.]+)x\)")


def parse_decode(text: str | None) -> dict | None:
    for line in (text or "").splitlines():
        m = DECODE_LINE.match(line.strip())
        if m:
            cases = [(c["case"], float(c["wall"]), float(c["ratio"])) for c in DECODE_CASE.finditer(m["rest"])]
            start = None if m["lstart"] is None else (float(m["lstart"]), float(m["sstart"]), float(m["beyond"]))
            return {"mb": int(m["mb"]), "n": int(m["n"].replace(",", "")), "library": float(m["library"]),
                    "cases": cases, "start": start}
    return None


CAPTURE_SMALL = re.compile(
    r"^capture columns of 16-byte messages: (?P<n>[\d,]+) messages, capture (?P<mb>\d+) MB, raw (?P<raw>\d+) MB; "
    r"read_columns (?P<cap>[\d.]+) M msg/s \([\d.]+ s\); deframe_columns (?P<lib>[\d.]+) M msg/s \([\d.]+ s\); "
    r"ratio (?P<ratio>[\d.]+)x$"
)
CAPTURE_LARGE = re.compile(
    r"^capture decode of (?P<mb>\d+) MB, (?P<n>[\d,]+) messages: read_columns (?P<columns>[\d.]+) s, "
    r"peak RSS (?P<rss>\d+) MB; (?P<rest>.+)$"
)
CAPTURE_CASE = re.compile(
    r"decode (?P<case>--\S+) (?P<wall>[\d.]+) s \((?P<ratio>[\d.]+)x\), peak RSS (?P<rss>\d+) MB"
)
CAPTURE_WRITER = re.compile(r"parquet writer alone (?P<wall>[\d.]+) s \((?P<ratio>[\d.]+)x\)")


def parse_capture(text: str | None) -> dict | None:
    """bench/capture_bench.py's output: the 16-byte capture read into
    columns against deframe_columns, and decode of the large capture."""
    found: dict = {}
    for line in (text or "").splitlines():
        line = line.strip()
        if line.startswith("load "):
            found["load"] = line[5:]
        m = CAPTURE_SMALL.match(line)
        if m:
            found["small"] = {"n": int(m["n"].replace(",", "")), "mb": int(m["mb"]), "raw": int(m["raw"]),
                              "cap": float(m["cap"]), "lib": float(m["lib"]), "ratio": float(m["ratio"])}
        m = CAPTURE_LARGE.match(line)
        if m:
            found["large"] = {"mb": int(m["mb"]), "n": int(m["n"].replace(",", "")),
                              "columns": float(m["columns"]), "rss": int(m["rss"]),
                              "cases": [(c["case"], float(c["wall"]), float(c["ratio"]), int(c["rss"]))
                                        for c in CAPTURE_CASE.finditer(m["rest"])]}
            w = CAPTURE_WRITER.search(m["rest"])
            if w:
                found["large"]["writer"] = (float(w["wall"]), float(w["ratio"]))
    return found or None


def parse_deframe(text: str | None) -> list[dict]:
    rows = []
    for line in (text or "").splitlines():
        m = DEFRAME_LINE.match(line.strip())
        if m:
            d = m.groupdict()
            rows.append(
                {
                    "name": d["name"].strip(),
                    "py_msgs": float(d["py_msgs"].replace(",", "")),
                    "py_mb": float(d["py_mb"]),
                    "nat_msgs": float(d["nat_msgs"].replace(",", "")),
                    "nat_mb": float(d["nat_mb"]),
                    "ratio": float(d["ratio"]),
                }
            )
    return rows


def parse_endpoint(text: str | None) -> list[dict]:
    rows = []
    for line in (text or "").splitlines():
        m = ENDPOINT_LINE.match(line.strip())
        if m:
            rows.append(m.groupdict())
    return rows


COLUMN_INBOX = re.compile(
    r"columns\s+depth\s+(?P<depth>\d+)\s+block\s+(?P<block>\d+)\s+hand-over every\s+(?P<every>\d+)"
    r" blocks : \s*(?P<recv>[\d.]+) M msg/s received,\s+(?P<push>[\d.]+) M msg/s pushed,"
    r" (?P<dropped>\d+) dropped, mean batch (?P<batch>[\d.]+)"
)


def parse_column_inbox(text: str | None) -> list[dict]:
    return [m.groupdict() for m in map(COLUMN_INBOX.search, (text or "").splitlines()) if m]


def parse_inbox(text: str | None) -> tuple[list[dict], dict | None]:
    rows, lat = [], None
    for line in (text or "").splitlines():
        m = INBOX_THROUGHPUT.search(line)
        if m:
            rows.append(m.groupdict())
        m = INBOX_LATENCY.search(line)
        if m:
            lat = m.groupdict()
    return rows, lat


def codec_medians(data) -> dict[str, dict]:
    """name -> the median aggregate (or the single run) of each benchmark."""
    out: dict[str, dict] = {}
    if not data:
        return out
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                out[b["run_name"]] = b
        else:
            out.setdefault(b.get("run_name", b["name"]), b)
    return out


def machine(res: str) -> dict:
    # The first processor's entries: its name, and vendor, family and model,
    # which decide how fast some instructions are (PEXT is microcoded on AMD
    # before family 25, for one).
    cpu: dict[str, str] = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                cpu.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    model = cpu.get("model name", "unknown CPU")
    if "vendor_id" in cpu:
        model += (f"; vendor {cpu['vendor_id']}, family {cpu.get('cpu family', '?')}, "
                  f"model {cpu.get('model', '?')}")
    def loadavg(path: str) -> str:
        try:
            with open(path) as f:
                return " ".join(f.read().split()[:3])
        except OSError:
            return "?"

    return {
        "cpus": os.cpu_count(),
        "model": model,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "load_start": loadavg(os.path.join(res, "loadavg.start")),
        "load_end": loadavg("/proc/loadavg"),
    }


# --------------------------------------------------------------------------
# Formatting


def num(x: float, digits: int = 0) -> str:
    return f"{x:,.{digits}f}"


def sig(x: float) -> str:
    """Three significant figures, thousands separated."""
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    if abs(x) >= 1:
        return f"{x:.2f}"
    return f"{x:.3f}"


def gbs(b: dict | None) -> str:
    if not b or "bytes_per_second" not in b:
        return "–"
    return f"{b['bytes_per_second'] / 1e9:.2f}"


def verdict(ok: bool | None) -> str:
    if ok is None:
        return "reported"
    return "**met**" if ok else "**not met**"


def table(header: list[str], rows: list[list[str]], align: str | None = None) -> list[str]:
    align = align or "l" + "r" * (len(header) - 1)
    sep = ["---:" if a == "r" else "---" for a in align]
    out = ["| " + " | ".join(header) + " |", "| " + " | ".join(sep) + " |"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out


# --------------------------------------------------------------------------
# The plot


def plot(e2e, codec, path: str) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report: matplotlib is not installed; no plot", file=sys.stderr)
        return False
    sweep = (e2e or {}).get("sweep")
    if not sweep:
        return False
    sizes = sweep["sizes"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.4), sharey=True)
    mem = sweep["in_memory"]
    left.plot(sizes, mem["deframe"], "o-", label="deframe + four fields read (Python)")
    left.plot(sizes, mem["python"], "s-", label="Python stack (cobs, crc_hqx, protobuf)")
    cpp = [(int(n.split("/")[1]), b["bytes_per_second"] / 1e6)
           for n, b in codec.items() if n.startswith("BM_ExtractFrames/")]
    if cpp:
        cpp.sort()
        left.plot([c[0] for c in cpp], [c[1] for c in cpp], "^--", label="C++ ExtractFrames alone")
    mc = codec.get("BM_Memcpy/65536")
    if mc:
        left.axhline(mc["bytes_per_second"] / 1e6, color="grey", ls=":", label="memcpy, 64 KiB")
    left.set_title("In memory: a captured stream decoded")
    e = sweep["e2e"]
    right.plot(sizes, e["reader"], "o-", label="Reader: poll_batch + four fields read")
    right.plot(sizes, e["pyserial"], "s-", label="pyserial + Python stack")
    right.plot(sizes, e["read_loop"], "k:", marker=".",
               label="bare os.readv loop (the pty's limit)")
    right.set_title("End to end through a pseudo-terminal")
    for ax in (left, right):
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks(sizes)
        ax.set_xticklabels([f"{s // 1024} KiB" if s >= 1024 else f"{s} B" for s in sizes])
        ax.set_xlabel("payload size")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="lower right")
    left.set_ylabel("MB/s of wire bytes (median)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# --------------------------------------------------------------------------
# The page


def clock_section(clock: dict, codec: dict) -> list[str]:
    """The device clock estimate against the truth (bench/clock_bench.py) and
    its cost on the 16-byte decode (codec_bench)."""
    L = ["## Device time on the host clock", ""]
    L.append(
        "A device clock 3 s behind the host and 50 ppm fast, a latency of median 200 µs with 1 % "
        "between 5 and 50 ms, 100 Hz for 10 s, then a reset of the device's clock. Goals: new frames' "
        "host time within 100 µs, drift within 2 ppm, right again within 2 s of a reset."
    )
    L.append("")
    syn = clock.get("synthetic") or []
    if syn:
        rows = [[str(r["seed"]), num(r["host_error_ns"] / 1e3, 1), num(r["drift_error_ppm"], 2),
                 "-" if r["recovered_s"] is None else num(r["recovered_s"], 2)] for r in syn]
        L.append("The estimator fed a simulated series (faster than real time), one row per seed:")
        L.append("")
        L += table(["seed", "host-time error (µs)", "drift error (ppm)", "within 100 µs after reset (s)"], rows)
        L.append("")
    sim = clock.get("sim")
    if sim:
        after = ", ".join(f"{k}: {'no estimate yet' if v is None else num(v / 1e3) + ' µs'}"
                          for k, v in sim["after_reset_error_ns"].items())
        L.append(
            f"In real time through the simulator and a pty ({num(sim['seconds'])} s): host-time error of "
            f"new frames {num(sim['host_error_ns_median'] / 1e3)} µs (median; max "
            f"{num(sim['host_error_ns_max'] / 1e3)} µs), drift error {num(sim['drift_error_ppm'], 2)} ppm, "
            f"latency median {num(sim['latency_median_ns'] / 1e3)} µs, p99 "
            f"{num(sim['latency_p99_ns'] / 1e3)} µs. After the reset: {after}. The pty's own least "
            "latency, which no one-way estimate can tell from the offset, is part of these errors"
            + (f": in the same run, the least latency of any frame from the device's stamp to its "
               f"receive time was {num(sim['least_latency_ns'] / 1e3)} µs (median "
               f"{num(sim['true_latency_median_ns'] / 1e3)} µs, {num(sim['frames'])} frames), "
               "the simulator's encoding and write, the pty and the I/O thread's wake-up."
               if "least_latency_ns" in sim else ".")
        )
        L.append("")
        if "least_write_to_rx_ns" in sim:
            L.append(
                f"Where that least latency goes (the device's writes timed, load {num(sim['load'], 1)}): "
                f"{num(sim['least_latency_to_write_ns'] / 1e3)} µs from the frame's stamp to the device's "
                "write (the latency drawn for it and the simulator's own work; the first frame of each "
                "pass of the device's loop is built once before its stamp is read, and later ones of the "
                "pass find the caches warm, so that only building the frame, warm, lies between them) and "
                f"{num(sim['least_latency_write_to_rx_ns'] / 1e3)} µs from the write to its receive time. "
                "The least time from a write to a receive time of any frame was "
                f"{num(sim['least_write_to_rx_ns'] / 1e3)} µs; a bare Python read loop on the same pty and "
                f"device, for as long, {num(sim['bare_least_write_to_rx_ns'] / 1e3)} µs "
                f"({num(sim['bare_frames'])} frames): the pty and a sleeping thread's wake-up, the machine's "
                "floor under that second part. A frame written as the device's loop wakes for a tick takes "
                "longer from its write (a cold write, the reader woken on an idle virtual CPU) than one "
                "written shortly after another wake-up: the least latency is a short drawn latency on a "
                "cold path or a longer one on a warm path."
            )
            L.append("")
    plain = codec.get("BM_DecodeToColumns/16")
    with_clock = codec.get("BM_DecodeToColumnsWithClock/16")
    if plain and with_clock:
        L.append(
            f"Cost on 16-byte messages, decoded into columns: {sig(plain['items_per_second'] / 1e6)} M "
            f"messages/s without the estimate, {sig(with_clock['items_per_second'] / 1e6)} M/s with it."
        )
        L.append("")
    return L


def usb_section(usb: dict) -> list[str]:
    """Over real USB: the kernel's CDC-ACM drivers in the test guest (tests/usb)."""
    L = ["## Over real USB: the kernel's CDC-ACM drivers", ""]
    L.append(
        "`tests/usb/test_throughput.py`, in the USB test guest (`tests/usb/run`): the kernel's "
        "CDC-ACM gadget function and host driver joined by the dummy host controller, the guest "
        "under software emulation (qemu TCG, 2 vCPUs) on the machine above. The gadget side writes "
        f"{usb['frames_per_round']:,} frames of {usb['payload_bytes']:,} B through a bare "
        "descriptor on `/dev/ttyGS0` as fast as the link takes them; on `/dev/ttyACM0` either a "
        "bare read loop (`os.read` on the raw descriptor, nothing decoded) or a Reader (decoding "
        "and handing frames to Python in batches) receives them. Rate: good payload bytes from "
        "the first arrival to the last; what the host driver dropped counts for neither. "
        "Emulation makes the absolute rates meaningless; the ratio is the figure."
    )
    L.append("")
    rows = [[str(i + 1), f"{b:.2f}", f"{r:.2f}", f"{r / b:.2f}"]
            for i, (b, r) in enumerate(zip(usb["bare_mb_s"], usb["reader_mb_s"]))]
    L += table(["Round", "bare read loop MB/s", "Reader MB/s", "ratio"], rows, "lrrr")
    L.append("")
    L.append(f"Reader against the bare read loop, median of the per-round ratios: "
             f"**{usb['ratio']:.2f}**.")
    L.append("")
    return L


def aio_section(scale: dict) -> list[str]:
    """The event-loop figures of bench/scale_bench.py, beside the threads and
    the bare loop of the same rounds."""
    aio = scale.get("aio")
    if not aio:
        return []
    L: list[str] = []
    n = scale["readers"]
    L.append(f"## {n} devices on one event loop")
    L.append("")
    L.append(
        f"The same {n} ptys and writers, received by `kavro_schema.aio`: one event loop, one "
        "`AsyncReader` and one task per pty awaiting `poll_batch()` and reading the four fields; "
        "no Python thread per device. Each round runs the threads, each loop and the bare loop "
        "one after the other; ratios are medians of per-round ratios."
    )
    L.append("")

    def row(label: str, f: dict, readers: bool = True) -> list[str]:
        return [
            label,
            num(f["msg_s"]),
            num(f["decoded_s"]) if readers else "–",
            f"{f['msg_s'] / f['decoded_s'] * 100:.0f}%" if readers and f["decoded_s"] else "–",
            f"{f['cpu_cores']:.2f}",
            sig(f["cpu_us_per_msg"]),
            sig(f["io_us_per_msg"]) if readers else "–",
        ]

    rate = f"{num(scale['paced']['rate_per_pty'])} msg/s per pty"
    rows = [row("saturated, threads in `poll_batch`", scale["saturated"])]
    rows += [row(f"saturated, {k} loop", a["saturated"]) for k, a in aio.items()]
    rows.append(row("saturated, bare epoll loop", scale["read_loop"], False))
    rows.append(row(f"{rate}, threads in `poll_batch`", scale["paced"]))
    rows += [row(f"{rate}, {k} loop", a["paced"]) for k, a in aio.items()]
    rows.append(row(f"{rate}, bare epoll loop", scale["paced_read_loop"], False))
    L += table(["Load, receiver", "received msg/s", "decoded msg/s", "received", "receiver cores",
                "CPU µs/msg", "of it I/O threads"], rows)
    L.append("")
    for k, a in aio.items():
        L.append(
            f"- {k}: saturated, {a['received_vs_threads']:.2f}x the messages/s that the threads "
            f"get to the program, {a['received_share_of_decoded'] * 100:.0f}% of what the I/O "
            f"threads decoded; paced, {a['paced_cpu_vs_read_loop']:.2f}x the bare loop's CPU per "
            f"message (the threads {a['paced_threads_cpu_vs_read_loop']:.2f}x), of which the I/O "
            f"threads alone are {a['paced_io_vs_read_loop']:.2f}x: the floor that the event loop "
            "cannot go below, since the native threads read and decode as before."
        )
    L.append("")
    lat = scale.get("latency")
    if lat:
        names = {"reader": "thread in `poll_batch`", "read_loop": "bare read loop",
                 "wakeup": "one cross-thread wake-up (eventfd)",
                 "aio_spin": f"asyncio, polling up to {lat['spin_us'] / 1000:.0f} ms before it awaits"}
        L.append(
            f"Latency, {num(lat['samples'])} samples per receiver in interleaved blocks: the writer "
            "process pauses 1 ms, takes the time and writes one frame with a 16-byte payload; the "
            "receiver takes the time when `await poll_batch()` returns (thread: `poll_batch`; read "
            "loop: when the last byte is read). The wake-up row is one Python thread waking "
            "another through an eventfd, also after a 1 ms pause: the hand-over that the I/O "
            "thread adds to the read loop's path. *CPU per sample* is the receiving process's, "
            "1 ms pause included."
        )
        L.append("")
        rows = []
        for k, st in lat["stacks"].items():
            label = names.get(k, f"{k[4:]} loop" if k.startswith("aio_") else k)
            rows.append([label, sig(st["p50_us"]), sig(st["p90_us"]), sig(st["p99_us"]),
                         sig(st["max_us"]), sig(st["cpu_us_per_sample"])])
        L += table(["Receiver", "p50 µs", "p90 µs", "p99 µs", "max µs", "CPU µs per sample"], rows)
        L.append("")
    return L


def record_section(rec: dict) -> list[str]:
    """`listen --save` against `listen`, side by side in one run."""
    load = rec["loadavg"]
    L = ["## Recording: `listen --save` at the Reader's rate", ""]
    L.append(
        f"`bench/record_bench.py`: a feeder writes {num(rec['messages'])} messages of 16-byte payloads "
        "into a pseudo-terminal as fast as it takes them, `kavro-schema listen` reads the other side "
        "(standard output to /dev/null), without and with `--save` (a `Recording`: the I/O thread "
        "copies each read into the recording's buffer, the recording's own thread writes the "
        f"blocks); {len(rec['runs']) // 2} runs of each, alternating, medians. CPU per thread from "
        "/proc (sampled every 20 ms, 10 ms ticks). The recording's CPU is its writer's plus what the "
        "I/O thread spends more with `--save`; the decoding's is the I/O thread's without. Load "
        f"average {load['start'][0]} at the start, {load['end'][0]} at the end.")
    L.append("")
    rows = []
    for r in rec["runs"]:
        rows.append([
            "--save" if r["save"] else "listen", num(r["msg_s"]), num(r["dropped"]),
            "–" if r["saved"] is None else num(r["saved"]), num(r["not_saved"]),
            f"{r['io_ns_per_msg']:.0f} ns", f"{r['writer_ns_per_msg']:.0f} ns",
        ])
    L += table(["run", "msg/s", "dropped by the queue bound", "saved", "not saved",
                "I/O thread a message", "writer a message"], rows, "lrrrrrr")
    L.append("")
    L.append(
        f"Rate with `--save` {rec['rate_ratio']:.2f}x the rate without (goal ≥ 0.9x): "
        f"{verdict(rec['rate_ratio'] >= 0.9)}. Recording {rec['record_ns_per_msg']:.0f} ns a message "
        f"against decoding {rec['decode_ns_per_msg']:.0f} ns: {rec['cpu_ratio']:.2f}x (goal ≤ 0.5x): "
        f"{verdict(rec['cpu_ratio'] is not None and rec['cpu_ratio'] <= 0.5)}. Every message sent is "
        f"in the capture or counted as not saved: {verdict(rec['all_accounted'])}.")
    if "write_floor_ns_per_msg" in rec:
        L.append("")
        L.append(
            f"The limits, measured in the same run. The kernel's part: a capture holds "
            f"{rec['capture_bytes_per_msg']:.0f} bytes a 16-byte message (the pcapng packet block around "
            f"the frame), and writing that many bytes to a file of the same folder in 4 MiB writes, with "
            f"nothing else to do, costs {rec['write_floor_ns_per_msg']:.0f} ns a message: "
            f"{rec['write_floor_ns_per_msg'] / rec['decode_ns_per_msg']:.2f}x the decoding by itself, "
            "what any recorder of this file pays. The recording's own user time (formatting, and the I/O "
            f"thread's copy) is {rec['record_user_ns_per_msg']:.0f} ns a message, "
            f"{rec['record_user_ns_per_msg'] / rec['decode_ns_per_msg']:.2f}x the decoding. The rate: "
            f"`listen`'s process used {rec['plain_cores']:.2f} cores without `--save` and "
            f"{rec['save_cores']:.2f} with it, of the machine's {rec['cpus']} shared with the feeder: "
            "at the Reader's own rate the machine is full either way, so what the writer takes comes out "
            "of the rate, and the rate of one run swings by more than the writer costs (five runs of each, "
            "medians, for that).")
    L.append("")
    return L


def record_goals(rec: dict) -> list[list[str]]:
    floor = rec.get("write_floor_ns_per_msg")
    return [
        [
            f"`listen --save` of a pty at the Reader's own rate, {num(rec['messages'])} 16-byte messages, "
            "against `listen` without it, same run",
            f"{num(rec['save_msg_s'])} msg/s",
            f"{num(rec['plain_msg_s'])} msg/s; listen's process "
            + (f"{rec['plain_cores']:.2f} / {rec['save_cores']:.2f} cores of {rec['cpus']}"
               if "plain_cores" in rec else "–"),
            f"{rec['rate_ratio']:.2f}x",
            "≥ 0.9x, nothing lost uncounted",
            verdict(rec["rate_ratio"] >= 0.9 and rec["all_accounted"]),
        ],
        [
            "The recording's CPU per message against the decoding's (the I/O thread's), same run",
            f"{rec['record_ns_per_msg']:.0f} ns",
            f"decoding {rec['decode_ns_per_msg']:.0f} ns"
            + (f"; the kernel's write of the same bytes alone {floor:.0f} ns, the recording's own user "
               f"time {rec['record_user_ns_per_msg']:.0f} ns" if floor is not None else ""),
            f"{rec['cpu_ratio']:.2f}x",
            "≤ 0.5x",
            verdict(rec["cpu_ratio"] is not None and rec["cpu_ratio"] <= 0.5),
        ],
    ]


def mcap_goals(mcap: dict) -> list[list[str]]:
    bulk = mcap.get("convert_bulk", {})
    return [
        [
            f"`listen --save run.mcap --schema`, {num(mcap['rate'])} msg/s of 16-byte telemetry: CPU beyond "
            "`listen` alone (its process, the I/O thread included)",
            f"+{mcap['extra'] * 100:.1f}% of a core",
            f"listen alone {mcap['alone'] * 100:.1f}%",
            "kept up" if mcap["kept_up"] else "fell behind",
            "< 25% of a core, keeping up",
            verdict(mcap["extra"] < 0.25 and mcap["kept_up"]),
        ],
        [
            f"`decode --mcap` of a {bulk.get('input_bytes', 0) / 1e9:.1f} GB raw file of 4 KiB payloads",
            f"{bulk.get('mb_s', 0):.1f} MB/s of input",
            "–",
            "–",
            "≥ 50 MB/s",
            verdict(bulk.get("mb_s", 0) >= 50),
        ],
    ] + ([[
        f"`decode --mcap` of a {small['input_bytes'] / 1e6:,.0f} MB raw file of 16-byte telemetry",
        f"{small['mb_s']:.1f} MB/s of input, {num(small['msg_s'])} msg/s",
        ("the `mcap` library's writer alone (a record and an index entry made in Python per message): "
         f"{num(small['writer_alone_msg_s'])} msg/s, at most {small['ceiling_mb_s']:.1f} MB/s of this input"
         if "writer_alone_msg_s" in small else
         "the `mcap` library's writer: a record and an index entry made in Python per message"),
        "–",
        "≥ 50 MB/s",
        verdict(small["mb_s"] >= 50),
    ]] if (small := mcap.get("convert_telemetry")) else [])


def mcap_section(mcap: dict) -> list[str]:
    load = mcap.get("loadavg", [["?"], ["?"]])
    L = ["## MCAP recordings", ""]
    L.append(
        "`bench/mcap_bench.py`: `kavro-schema listen DEV --schema FILE` with and without `--save run.mcap`, "
        f"one after the other in each of {len(mcap['rounds'])} rounds, while the bench writes "
        f"{num(mcap['rate'])} messages/s of 16-byte telemetry (a described layout) into a pseudo-terminal in "
        "bursts every 10 ms; CPU is the listen process's over "
        f"{mcap['seconds']:.0f} s after a warm-up. Then `decode FILE --mcap OUT --schema FILE` of raw byte "
        f"files. Load average {load[0][0]} at the start, {load[1][0]} at the end.")
    L.append("")
    L += table(["round", "listen alone", "with --save run.mcap", "the recording", "not saved"], [
        [str(i + 1), f"{p['alone']['cpu_share'] * 100:.1f}%", f"{p['mcap']['cpu_share'] * 100:.1f}%",
         f"+{p['extra'] * 100:.1f}%", num(p["mcap"]["not_saved"])]
        for i, p in enumerate(mcap["rounds"])
    ], "lrrrr")
    L.append("")
    rows = []
    for name, label in (("telemetry", "16-byte telemetry (JSON messages)"), ("bulk", "4 KiB payloads (raw)")):
        c = mcap.get(f"convert_{name}")
        if c:
            rows.append([label, f"{c['input_bytes'] / 1e6:,.0f} MB", f"{c['mb_s']:.1f} MB/s", num(c["msg_s"]),
                         f"{c['output_bytes'] / c['input_bytes']:.2f}"])
    L += table(["decode --mcap of", "input", "input MB/s", "msg/s", "output / input"], rows, "lrrrr")
    L.append("")
    L.append(
        "Each message costs the `mcap` library's writer a few microseconds in Python (its record and "
        "message index made per message), beside the JSON text: conversion is bound by messages a second, "
        "not by bytes, so small messages convert at a few MB/s and large ones at tens.")
    L.append("")
    return L


def bridge_section(bridge: dict) -> list[str]:
    b, r, o = bridge["bridge"], bridge["reader"], bridge["outage"]
    load = bridge.get("loadavg_start", [0])[0], bridge.get("loadavg_end", [0])[0]
    L = ["## MQTT bridge", ""]
    L.append(
        f"`bench/bridge_bench.py`: one device (a pty filled by a forked writer) sends "
        f"{num(b['messages'])} messages with {bridge['payload_bytes']}-byte payloads "
        f"({bridge['record_bytes']:.0f} bytes a record on the wire). *Reader alone* takes them with an "
        "AsyncReader on the column path; *bridge* carries them with `kavro_schema.mqtt.Bridge` "
        f"(QoS {b.get('qos_frames', 0)}{', the default' if b.get('qos_default') else ''}: "
        f"{'each MQTT message acknowledged by the broker' if b.get('qos_frames', 0) else 'unacknowledged'}) "
        "to a mosquitto on 127.0.0.1, and the rate is messages over the time until a "
        "subscriber in another process has counted them all. CPU is the receiving process's, "
        f"its I/O thread included. {bridge.get('cpus', '?')} CPUs shared by the writer, the "
        f"broker, the subscriber and the bridge; load average {load[0]:.2f} at the start, "
        f"{load[1]:.2f} at the end.")
    L.append("")
    L += table(["", "msg/s", "CPU a message", "MQTT messages", "dropped"], [
        ["Reader alone", num(r["msgs_per_s"]), f"{r['cpu_us_per_msg']:.2f} µs", "–", num(r["dropped"])],
        ["bridge to mosquitto", num(b["msgs_per_s"]), f"{b['cpu_us_per_msg']:.2f} µs",
         num(b["mqtt_messages_published"]), num(b["reader_dropped"] + b["buffer_dropped"])],
    ], "lrrrr")
    L.append("")
    L.append(
        f"Under a broker outage the memory is bounded by the buffer (`--buffer-bytes`, 64 MiB by "
        f"default) plus the Reader's queue (`--max-depth` messages): {num(o['messages'])} messages "
        f"({o['wire_bytes'] / 1e6:.0f} MB of records) into a {o['buffer_bytes'] >> 20} MiB buffer with "
        f"the broker stopped kept {o['buffered_bytes'] / 1e6:.1f} MB, dropped and counted "
        f"{num(o['dropped_messages'])}, and the process's resident memory (sampled every 20 ms) grew at most "
        f"{o['peak_rss_growth_mb']:.0f} MB. A minute at 100,000 messages/s of 16-byte payloads is "
        "about 200 MB of records: the default buffer keeps the newest 64 MiB of them.")
    L.append("")
    return L


def serve_section(serve: dict) -> list[str]:
    load = serve.get("loadavg_start", [0])[0], serve.get("loadavg_end", [0])[0]
    L = ["## Live to Foxglove (`kavro-schema serve`)", ""]
    L.append(
        f"`bench/serve_bench.py`: the simulated device (`kavro-schema sim`) sends {num(serve['rate'])} "
        f"telemetry messages a second ({serve['payload_bytes']}-byte payloads), `kavro_schema.serve.Server` "
        "(as `kavro-schema serve --schema` runs it) serves them as JSON fields, and one client in a third "
        "process (the `websockets` package) subscribes "
        f"to the telemetry channel and counts for {serve['elapsed_s']:.0f} s. Latency is the client's wall "
        "clock at receipt less the message's time on the WebSocket, which is the host's receive time "
        "(rx_ns); *serve's part* is the server's own share of it, from rx_ns to the message handed to "
        "the SDK's WebSocket server (the rest is the SDK's sending and the client's taking). CPU is each "
        "process's, its threads included. "
        f"{serve.get('cpus', '?')} CPUs shared by the three; load average {load[0]:.2f} at the start, "
        f"{load[1]:.2f} at the end.")
    L.append("")
    L += table(["delivered", "missing", "latency p50", "p99", "max", "serve's part p99", "serve's CPU",
                "device's", "client's"], [[
        f"{num(serve['msgs_per_s'])} msg/s", num(serve["missing"]), f"{serve['latency_p50_ms']:.2f} ms",
        f"{serve['latency_p99_ms']:.2f} ms", f"{serve['latency_max_ms']:.2f} ms",
        f"{serve['handover_p99_ms']:.2f} ms",
        f"{serve['serve_cpu_share'] * 100:.0f}%", f"{serve['sim_cpu_share'] * 100:.0f}%",
        f"{serve['client_cpu_share'] * 100:.0f}%",
    ]], "rrrrrrrrr")
    L.append("")
    return L


def group_section(scale: dict) -> list[str]:
    """The ReaderGroup figures of bench/scale_bench.py: one native thread for
    every pty, beside the bare loop of the same run."""
    g = scale.get("group")
    if not g:
        return []
    n = scale["readers"]
    L: list[str] = []
    L.append(f"## {n} devices on one native thread (ReaderGroup)")
    L.append("")
    L.append(
        f"The same {n} ptys through one `ReaderGroup`: one native thread and one epoll for all "
        "of them; the program is one Python thread polling the group's columns, or one asyncio "
        "loop awaiting `AsyncReaderGroup.poll_columns()`. *Group thread* is the native thread's "
        "own CPU per message (its run time from /proc/self/task/*/schedstat), against the bare "
        "loop's whole CPU per message. "
        "Latency is from the read's time stamp (rx_ns) to the poll's return: the hand-over and "
        "any coalescing; *from the write* is from the start of the writer's burst that wrote "
        "the message (10 frames a pty every 10 ms), which also counts the wait before the read "
        "(a coalescing group reads at most once per interval). Paced, the program's poll keeps each "
        "batch and does nothing else with it while it is measured: the counting and the "
        "latencies are worked out after the run, so the CPU is the receiver's alone."
    )
    L.append("")
    rows = []
    for mode, p in g["paced"].items():
        rows.append([f"paced, {mode}", sig(p["cpu_us_per_msg"]), f"{p['cpu_vs_read_loop']:.2f}x",
                     sig(p["group_thread_us_per_msg"]), f"{p['group_thread_vs_read_loop']:.2f}x",
                     sig(p["lat_p50_us"]), sig(p["lat_p99_us"]),
                     sig(p["write_lat_p50_us"]) if "write_lat_p50_us" in p else "–",
                     sig(p["write_lat_p99_us"]) if "write_lat_p99_us" in p else "–"])
    L += table(["Receiver", "CPU µs/msg", "vs bare loop", "group thread µs/msg", "vs bare loop",
                "p50 µs", "p99 µs", "from the write p50 µs", "p99 µs"], rows)
    L.append("")
    rows = [[f"saturated, {mode}", num(sa["msg_s"]), num(sa["decoded_s"]),
             f"{sa['share_of_decoded'] * 100:.0f}%", f"{sa['weakest_vs_mean'] * 100:.0f}%"]
            for mode, sa in g["saturated"].items()]
    L += table(["Load, receiver", "received msg/s", "decoded msg/s", "reaching the program",
                "weakest member vs mean"], rows)
    L.append("")
    rows = [[f"{r['coalesce_us']} µs", r["mode"], f"{r['cpu_vs_read_loop']:.2f}x",
             sig(r["lat_p50_us"]), sig(r["lat_p99_us"]),
             sig(r["write_lat_p50_us"]) if "write_lat_p50_us" in r else "–",
             sig(r["write_lat_p99_us"]) if "write_lat_p99_us" in r else "–"]
            for r in g["coalescing"]]
    L.append("Coalescing (`coalesce_us`), paced load: CPU against latency.")
    L.append("")
    L += table(["Setting", "receiver", "CPU vs bare loop", "p50 µs", "p99 µs",
                "from the write p50 µs", "p99 µs"], rows)
    L.append("")
    rows = [[k, sig(st["p50_us"]), sig(st["p99_us"])] for k, st in g["latency"].items()]
    L.append("One frame after a 1 ms pause, to the return of the group's poll (thread, loop), "
             "beside the bare read loop and one cross-thread wake-up; *aio_loop* is a bare "
             "asyncio loop on the same kind of pty (`loop.add_reader`, the read in its callback, "
             "the waiting task woken through a future): what the event loop itself costs, with "
             "no native thread and no decoding."
             + (" *read_handoff* is a bare Python thread blocked in `os.read` on the same kind "
                "of pty that hands each frame to the program's thread through a condition "
                "variable: the least a design with a reading thread and a consumer can do, one "
                "blocking read and one cross-thread wake-up, nothing decoded."
                if "read_handoff" in g["latency"] else ""))
    L.append("")
    L += table(["Receiver", "p50 µs", "p99 µs"], rows)
    L.append("")
    gl = g["latency"]
    if "read_handoff" in gl and "group_thread" in gl:
        goal = gl["read_loop"]["p50_us"] + gl["wakeup"]["p50_us"]
        over = gl["group_thread"]["p50_us"] - gl["read_handoff"]["p50_us"]
        L.append(
            f"On a thread, the group's p50 is {sig(gl['group_thread']['p50_us'])} µs against a "
            f"goal of {sig(goal)} µs (the bare read loop plus one wake-up); the bare read thread "
            f"handing off takes {sig(gl['read_handoff']['p50_us'])} µs, so the group is "
            f"{sig(abs(over))} µs {'above' if over > 0 else 'below'} what a reading thread and a "
            "consumer cost in Python (the group's thread is native and never takes the "
            "interpreter lock; the hand-off's thread must take it for its read's result before "
            "it can wake the consumer)."
        )
        L.append("")
    if "aio_loop" in gl and "group_aio" in gl:
        goal = gl["read_loop"]["p50_us"] + gl["wakeup"]["p50_us"]
        L.append(
            f"On the loop, the group's p50 is {sig(gl['group_aio']['p50_us'])} µs against a goal "
            f"of {sig(goal)} µs (the bare read loop plus one wake-up); the bare asyncio loop "
            f"alone takes {sig(gl['aio_loop']['p50_us'])} µs, so the group adds "
            f"{sig(gl['group_aio']['p50_us'] - gl['aio_loop']['p50_us'])} µs to what the event "
            "loop itself costs (the native thread's read, its hand-over and the take)."
        )
        L.append("")
        if "cold_call" in g:
            c = g["cold_call"]
            L.append(
                f"After a pause every step runs cold: one `os.getpid()` right after a 1 ms sleep "
                f"takes {sig(c['after_pause_us'])} µs p50 against {sig(c['warm_us'])} µs warm "
                "(the idle virtual CPU woken, its caches cold). A message after a pause crosses "
                "two sleeping threads on the group's path (the group's thread, then the "
                "consumer), one on the bare read loop's, and each step it takes is charged at "
                "this rate."
            )
            L.append("")
        L.append(
            "The bare asyncio loop is the floor under the group's figure on a loop: its readiness "
            "callback and the step that resumes the waiting task cost more than the one "
            "cross-thread wake-up that the goal allows over the read loop, before any native "
            "thread or decoding. What the group adds on top is one hand-over from its thread to "
            "the loop and the take of the batch. The take runs in the readiness callback itself, "
            "so it clears the descriptor before the loop selects again: one callback per message "
            "rather than two, where the second only found the descriptor clear. It is a plain "
            "call with no arguments (`ReaderGroup._taker()`): the binding's argument dispatch "
            "alone costs several microseconds when the loop has just woken."
        )
        L.append("")
    i = g["idle"]
    L.append(f"{i['members']} idle members: {i['threads_added']} thread added, "
             f"{i['rss_per_member_kib']:.0f} KiB resident per member, "
             f"{i['idle_cpu_cores'] * 100:.2f}% of a core in all.")
    L.append("")
    return L


# How the end-to-end section splits each column path's CPU per message.
COLUMN_PATH_SPLITS = (
    ("columns",
     "column path: of {cpu} µs of CPU per message, the I/O thread (read, decode into columns, "
     "queue) took {io} µs and the Python thread (`poll_columns`, four numpy sums per batch) "
     "{py} µs"),
    ("columns_batched",
     "column path polled with `min_frames=8192` (woken once that many are queued): {cpu} µs "
     "of CPU per message, the I/O thread {io} µs and the Python thread {py} µs"),
)


def column_path_split(case: str, f: dict, how: str) -> str:
    """A bullet on where a column path's CPU per message went: `how` says it
    with {cpu} (the whole), {io} (the I/O thread) and {py} (the Python
    thread) in it."""
    io = f.get("io_thread_us_per_msg", 0.0)
    split = how.format(cpu=sig(f["cpu_us_per_msg"]), io=sig(io), py=sig(f["cpu_us_per_msg"] - io))
    return f"- {case}, {split}; `poll_columns` returned {f['per_call']:.1f} messages per call."


def write_page(res: str, docs: str) -> tuple[str, list[list[str]]]:
    deframe_rows = parse_deframe(load_text(os.path.join(res, "deframe.txt")))
    columns_rows, columns_memory = parse_columns(load_text(os.path.join(res, "deframe.txt")))
    typed = parse_schema(load_text(os.path.join(res, "schema.txt")))
    encoded = parse_encode(load_text(os.path.join(res, "encode.txt")))
    plotted = parse_plot(load_text(os.path.join(res, "plot.txt")))
    decoded = parse_decode(load_text(os.path.join(res, "decode.txt")))
    captured = parse_capture(load_text(os.path.join(res, "capture.txt")))
    e2e = load_json(os.path.join(res, "e2e.json"))
    pty_reads = load_json(os.path.join(res, "pty_reads.json"))
    scale = load_json(os.path.join(res, "scale.json"))
    top = load_json(os.path.join(res, "top.json"))
    recording = load_json(os.path.join(res, "record.json"))
    bridge = load_json(os.path.join(res, "bridge.json"))
    mcap = load_json(os.path.join(res, "mcap.json"))
    serve = load_json(os.path.join(res, "serve.json"))
    codec_raw = load_json(os.path.join(res, "codec.json"))
    codec = codec_medians(codec_raw)
    endpoint = parse_endpoint(load_text(os.path.join(res, "endpoint.txt")))
    inbox_rows, inbox_lat = parse_inbox(load_text(os.path.join(res, "inbox.txt")))
    m = machine(res)
    have_plot = plot(e2e, codec, os.path.join(docs, "throughput.png"))

    tp = {c["payload"]: c for c in (e2e or {}).get("throughput", [])}
    small, large = tp.get(16), tp.get(65536)
    lat = (e2e or {}).get("latency")

    L: list[str] = []
    L.append("# Performance")
    L.append("")
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    L.append(
        f"Generated by `./scripts/perf` on {now}, on a machine with {m['cpus']} CPUs "
        f"({m['model']}), Linux {m['kernel']}, Python {m['python']}. Load average (1, 5, 15 "
        f"min) {m['load_start']} when the run began and {m['load_end']} when it ended."
    )
    L.append("")
    L.append(
        "The machine is a small virtual machine shared with other work, so absolute figures "
        "are noisy. A pseudo-terminal moves data only as fast as its writer, the kernel's "
        "flush worker and its reader wake one another: its rate depends on whether they share "
        "a CPU, on whether the CPUs were idle and on what else runs, and on this kind of "
        "machine it swings between about 40 and 300 MB/s from one transfer to the next, "
        "sometimes within one. Every figure below is the median of several runs; every ratio "
        "is the median of per-round ratios, where one round runs each contender once, one "
        "after the other, on the same kind of fresh pty or on the same bytes. Compare the "
        "ratios, not the absolute numbers."
    )
    L.append("")

    # ---------------------------------------------------------------- targets
    goals: list[list[str]] = []
    if deframe_rows:
        for row in deframe_rows:
            goals.append([
                f"`deframe`, {row['name']}, four fields read, against the Python stack",
                f"{num(row['nat_msgs'])} msg/s, {sig(row['nat_mb'])} MB/s",
                f"{num(row['py_msgs'])} msg/s, {sig(row['py_mb'])} MB/s",
                f"{row['ratio']:.1f}x",
                "≥ 10x",
                verdict(row["ratio"] >= 10),
            ])
    for row in columns_rows:
        limit = codec.get("BM_CutCobsCrcOnly/16") if row["name"].startswith("16") else None
        limit_text = f"; C++ cut + COBS + CRC alone {num(limit['items_per_second'])} msg/s" if limit else ""
        if row["name"].startswith("16"):
            goals.append([
                f"`deframe_columns`, {row['name']}, into arrays, against the Python stack into lists",
                f"{num(row['cols_msgs'])} msg/s, {sig(row['cols_mb'])} MB/s",
                f"{num(row['py_msgs'])} msg/s{limit_text}",
                f"{row['vs_py']:.1f}x",
                "≥ 50x",
                verdict(row["vs_py"] >= 50),
            ])
            goals.append([
                f"`deframe_columns`, {row['name']}, against `deframe` with the four fields read",
                f"{num(row['cols_msgs'])} msg/s",
                "see the row above",
                f"{row['vs_deframe']:.1f}x",
                "≥ 8x",
                verdict(row["vs_deframe"] >= 8),
            ])
        else:
            goals.append([
                f"`deframe_columns`, {row['name']}, against `deframe` with the four fields read",
                f"{num(row['cols_msgs'])} msg/s, {sig(row['cols_mb'])} MB/s",
                "",
                f"{row['vs_deframe']:.2f}x",
                "≥ 1x",
                verdict(row["vs_deframe"] >= 1),
            ])
    pair = codec.get("BM_ShortRecordAgainstGeneral/16")
    if pair and "fast_vs_general" in pair:
        goals.append([
            "short-record fast path against the general decoder, same run "
            "(C++ into columns, 16-byte payloads)",
            f"{num(pair['fast_msgs_per_s'])} msg/s",
            f"{num(pair['general_msgs_per_s'])} msg/s",
            f"{pair['fast_vs_general']:.1f}x",
            "≥ 2x",
            verdict(pair["fast_vs_general"] >= 2),
        ])
    if captured and "small" in captured:
        c = captured["small"]
        goals.append([
            f"A pcapng capture of {c['n']:,} 16-byte messages read into columns (`read_columns`) against "
            "`deframe_columns` on the same frames as raw bytes, same run",
            f"{c['cap']:.2f} M msg/s",
            f"{c['lib']:.2f} M msg/s",
            f"{c['ratio']:.2f}x",
            "≥ 0.5x",
            verdict(c["ratio"] >= 0.5),
        ])
    if captured and "large" in captured:
        c = captured["large"]
        for case, wall, ratio, rss in c["cases"]:
            goals.append([
                f"`kavro-schema decode capture.pcapng {case}` of a {c['mb']} MB capture against reading it "
                "into columns, same run",
                f"{wall:.2f} s, peak RSS {rss} MB",
                f"{c['columns']:.2f} s, peak RSS {c['rss']} MB",
                f"{ratio:.2f}x",
                "≤ 1.5x, ≤ 256 MB",
                verdict(ratio <= 1.5 and rss <= 256),
            ])
    if columns_memory:
        goals.append([
            f"Memory: a {columns_memory['gb']:.2f} GB capture of 16-byte messages decoded to columns",
            f"payload + {columns_memory['per_msg']:.1f} bytes a message",
            "",
            "",
            "≤ payload + 32 B a message",
            verdict(columns_memory["per_msg"] <= 32),
        ])
    if typed:
        goals.append([
            f"Typed table (`Schema.table`) of {typed['n']:,} 16-byte payloads from a `Columns`, scales applied, "
            "against a `struct.unpack` loop over `Frame`s",
            f"{num(typed['scaled'])} msg/s; zero-copy {'yes' if typed['shared'] else 'no'}",
            f"{num(typed['loop_scaled'])} msg/s",
            f"{typed['ratio']:.1f}x",
            "≥ 50x, zero-copy",
            verdict(typed["ratio"] >= 50 and typed["shared"]),
        ])
    if encoded:
        goals.append([
            f"`Schema.encode` of a 16-byte scaled layout from a dict, {encoded['n']:,} payloads, "
            "against a hand-written `struct.pack` of the same values",
            f"{num(encoded['one'])} msg/s",
            f"{num(encoded['loop'])} msg/s",
            f"{encoded['one_ratio']:.2f}x",
            "≥ 1/3",
            verdict(encoded["one_ratio"] >= 1 / 3),
        ])
        goals.append([
            "`Schema.encode_many` of the same payloads from numpy columns, against the same loop",
            f"{num(encoded['many'])} msg/s",
            f"{num(encoded['loop'])} msg/s",
            f"{encoded['many_ratio']:.1f}x",
            "≥ 10x",
            verdict(encoded["many_ratio"] >= 10),
        ])
    if plotted:
        goals.append([
            f"`kavro-schema plot` of a {plotted['gb']:.2f} GB raw file ({plotted['n']:,} messages of one stream)",
            f"{plotted['wall']:.1f} s ({plotted['cpu']:.1f} s CPU), peak {plotted['peak']} MB",
            f"one stream's columns {plotted['columns']} MB; {plotted['floor']} MB with nothing read",
            f"{plotted['peak'] / plotted['columns']:.2f}x memory",
            "< 60 s, memory ≤ one stream's columns",
            verdict(plotted["wall"] < 60 and plotted["peak"] <= plotted["columns"]),
        ])
    if small:
        r, s = small["ratios"], small["stacks"]
        bound = s["read_loop"]["msg_s"] / s["pyserial"]["msg_s"]
        goals.append([
            "End to end, 16-byte payloads: messages/s against pyserial on the same pty",
            f"{num(s['reader']['msg_s'])} msg/s",
            f"{num(s['pyserial']['msg_s'])} msg/s (read loop {num(s['read_loop']['msg_s'])})",
            f"{r['speed_vs_pyserial']:.2f}x (the pty allows {bound:.1f}x)",
            "≥ 5x",
            verdict(r["speed_vs_pyserial"] >= 5),
        ])
    if small and "columns_ratios" in small:
        r, s = small["columns_ratios"], small["stacks"]
        goals.append([
            "End to end, 16-byte payloads, the column path (`poll_columns`): messages/s against "
            "a bare `select` + `os.read(4096)` loop on the same pty",
            f"{num(s['columns']['msg_s'])} msg/s",
            f"select loop {num(s['select_loop']['msg_s'])} msg/s; `poll_batch` "
            f"{num(s['reader']['msg_s'])} msg/s ({r['poll_batch_speed_vs_select_loop']:.2f}x); "
            f"decoder alone {num(small['decoder_msg_s'])} msg/s",
            f"{r['speed_vs_select_loop']:.2f}x",
            "≥ 0.95x",
            verdict(r["speed_vs_select_loop"] >= 0.95),
        ])
        goals.append([
            "End to end, 16-byte payloads, the column path: receiver CPU per message against "
            "the select loop",
            f"{sig(s['columns']['cpu_us_per_msg'])} µs/msg (I/O thread "
            f"{sig(s['columns']['io_thread_us_per_msg'])})",
            f"select loop {sig(s['select_loop']['cpu_us_per_msg'])} µs/msg; `poll_batch` "
            f"{sig(s['reader']['cpu_us_per_msg'])} ({r['poll_batch_cpu_vs_select_loop']:.2f}x)",
            f"{r['cpu_vs_select_loop']:.2f}x less",
            "≥ 1x less",
            verdict(r["cpu_vs_select_loop"] >= 1),
        ])
        if "batched_speed_vs_select_loop" in r:
            b = s["columns_batched"]
            goals.append([
                "End to end, 16-byte payloads, the column path polled with `min_frames=8192`: "
                "messages/s and receiver CPU per message against the select loop",
                f"{num(b['msg_s'])} msg/s, {sig(b['cpu_us_per_msg'])} µs/msg (I/O thread "
                f"{sig(b['io_thread_us_per_msg'])})",
                f"select loop {num(s['select_loop']['msg_s'])} msg/s, "
                f"{sig(s['select_loop']['cpu_us_per_msg'])} µs/msg",
                f"{r['batched_speed_vs_select_loop']:.2f}x speed, "
                f"{r['batched_cpu_vs_select_loop']:.2f}x less CPU",
                "≥ 0.95x, ≥ 1x less",
                verdict(r["batched_speed_vs_select_loop"] >= 0.95
                        and r["batched_cpu_vs_select_loop"] >= 1),
            ])
    if large:
        r, s = large["ratios"], large["stacks"]
        goals.append([
            "End to end, 64 KiB payloads: MB/s against a bare read loop on the same pty",
            f"{sig(s['reader']['mb_s'])} MB/s",
            f"read loop {sig(s['read_loop']['mb_s'])} MB/s (pyserial {sig(s['pyserial']['mb_s'])})",
            f"{r['speed_vs_read_loop']:.2f}x",
            "≥ 0.9x",
            verdict(r["speed_vs_read_loop"] >= 0.9),
        ])
        cpu_bound = s["pyserial"]["cpu_s_per_gb"] / s["read_loop"]["cpu_s_per_gb"]
        goals.append([
            "End to end, 64 KiB payloads: receiver CPU time per GB against pyserial",
            f"{sig(s['reader']['cpu_s_per_gb'])} CPU s/GB",
            f"{sig(s['pyserial']['cpu_s_per_gb'])} CPU s/GB (read loop "
            f"{sig(s['read_loop']['cpu_s_per_gb'])})",
            f"{r['cpu_vs_pyserial']:.2f}x less (reading alone allows {cpu_bound:.1f}x)",
            "≥ 10x less",
            verdict(r["cpu_vs_pyserial"] >= 10),
        ])
    if lat:
        st = lat["stacks"]
        goals.append([
            "Latency, one write at the device to the return of a waiting `poll_batch`, p50 / p99",
            f"{sig(st['reader']['p50_us'])} / {sig(st['reader']['p99_us'])} µs",
            f"pyserial {sig(st['pyserial']['p50_us'])} / {sig(st['pyserial']['p99_us'])} µs; "
            f"read loop {sig(st['read_loop']['p50_us'])} / {sig(st['read_loop']['p99_us'])} µs",
            f"p99 {st['pyserial']['p99_us'] / st['reader']['p99_us']:.2f}x lower than pyserial",
            "p99 < 250 µs",
            verdict(st["reader"]["p99_us"] < 250),
        ])
    if scale:
        s = scale["saturated"]
        goals.append([
            f"{scale['readers']} Readers on {scale['readers']} ptys, saturated",
            f"{num(s['msg_s'])} msg/s received ({num(s['decoded_s'])} decoded), "
            f"{s['cpu_cores']:.2f} cores",
            f"read loop {num(scale['read_loop']['msg_s'])} msg/s",
            f"{scale['ratio_vs_read_loop']:.2f}x",
            "reported",
            verdict(None),
        ])
    aio = ((scale or {}).get("aio") or {}).get("asyncio")
    if aio:
        sa, pa = aio["saturated"], aio["paced"]
        pl, ps = scale["paced_read_loop"], scale["paced"]
        goals.append([
            f"{scale['readers']} devices at {num(pa.get('rate_per_pty', scale['paced']['rate_per_pty']))} "
            "msg/s each: receiver CPU per message, one asyncio loop against a bare epoll loop",
            f"{sig(pa['cpu_us_per_msg'])} µs/msg (I/O threads {sig(pa['io_us_per_msg'])})",
            f"bare loop {sig(pl['cpu_us_per_msg'])} µs/msg; threads in `poll_batch` "
            f"{sig(ps['cpu_us_per_msg'])}",
            f"{aio['paced_cpu_vs_read_loop']:.2f}x (the I/O threads alone "
            f"{aio['paced_io_vs_read_loop']:.2f}x; threads {aio['paced_threads_cpu_vs_read_loop']:.2f}x)",
            "≤ 2x",
            verdict(aio["paced_cpu_vs_read_loop"] <= 2),
        ])
        goals.append([
            f"{scale['readers']} saturated ptys: messages/s reaching the program, one asyncio loop "
            "against threads in `poll_batch`",
            f"{num(sa['msg_s'])} msg/s ({aio['received_share_of_decoded'] * 100:.0f}% of "
            f"{num(sa['decoded_s'])} decoded)",
            f"threads {num(scale['saturated']['msg_s'])} msg/s",
            f"{aio['received_vs_threads']:.2f}x",
            "≥ 3x and ≥ 50% of decoded",
            verdict(aio["received_vs_threads"] >= 3 and aio["received_share_of_decoded"] >= 0.5),
        ])
    alat = (scale or {}).get("latency")
    if alat and "aio_asyncio" in alat["stacks"]:
        st = alat["stacks"]
        a, rl, wk = st["aio_asyncio"], st["read_loop"], st["wakeup"]
        goals.append([
            "Latency, one write at the device to the return of `await poll_batch()`, p50 / p99",
            f"{sig(a['p50_us'])} / {sig(a['p99_us'])} µs",
            f"read loop {sig(rl['p50_us'])} / {sig(rl['p99_us'])} µs; one wake-up "
            f"{sig(wk['p50_us'])} µs (p50)",
            f"p50 +{sig(a['p50_us'] - rl['p50_us'])} µs over the read loop",
            "p50 ≤ read loop + one wake-up, p99 ≤ read loop",
            verdict(a["p50_us"] <= rl["p50_us"] + wk["p50_us"] and a["p99_us"] <= rl["p99_us"]),
        ])
    if scale and scale.get("idle"):
        idle = scale["idle"]
        goals.append([
            f"Idle Reader ({idle['readers']} started at once)",
            f"{idle['rss_per_reader_kib']:.0f} KiB resident per Reader",
            "–",
            "–",
            "reported",
            verdict(None),
        ])
    if top:
        goals.append([
            f"`kavro-schema top` itself, one device at {num(top['rate'])} msg/s, 80x24: CPU "
            "(its process, the I/O thread included)",
            f"{top['cpu_share'] * 100:.1f}% of a core",
            "–",
            "–",
            "< 5% of a core",
            verdict(top["cpu_share"] < 0.05),
        ])
    if recording:
        goals += record_goals(recording)
    if mcap:
        goals += mcap_goals(mcap)
    if bridge:
        b, r = bridge["bridge"], bridge["reader"]
        goals.append([
            f"MQTT bridge, one device, {bridge['payload_bytes']}-byte payloads, to a local mosquitto"
            f" (QoS {b.get('qos_frames', 0)})",
            f"{num(b['msgs_per_s'])} msg/s, {b['cpu_us_per_msg']:.2f} µs CPU a message",
            f"Reader alone {num(r['msgs_per_s'])} msg/s, {r['cpu_us_per_msg']:.2f} µs",
            f"{b['cpu_us_per_msg'] / r['cpu_us_per_msg']:.1f}x CPU",
            "≥ 100,000 msg/s",
            verdict(b["msgs_per_s"] >= 100_000),
        ])
    if serve:
        goals.append([
            f"`kavro-schema serve`, {num(serve['rate'])} msg/s to one subscribed client: latency from rx_ns "
            "to the client's receipt",
            f"{num(serve['msgs_per_s'])} msg/s delivered, {num(serve['missing'])} missing, "
            f"p99 {serve['latency_p99_ms']:.2f} ms",
            f"serve's own part p99 {serve['handover_p99_ms']:.2f} ms",
            "–",
            "≤ 50 ms p99",
            verdict(serve["latency_p99_ms"] <= 50 and serve["missing"] == 0
                    and serve["msgs_per_s"] >= 0.98 * serve["rate"]),
        ])
    if codec:
        goals.append([
            "C++ codec on 64 KiB: CRC-16 / COBS decode / ExtractFrames",
            f"{gbs(codec.get('BM_Crc16/65536'))} / {gbs(codec.get('BM_CobsDecode/zero_free/65536'))} / "
            f"{gbs(codec.get('BM_ExtractFrames/65536'))} GB/s",
            f"memcpy {gbs(codec.get('BM_Memcpy/65536'))} GB/s",
            "–",
            "reported",
            verdict(None),
        ])
    L.append("## Targets")
    L.append("")
    L += table(["Measure", "kavro-schema", "Baseline / limit", "Ratio", "Target", ""], goals,
               "lrrrrl")
    L.append("")
    L.append(
        "Baselines: the *Python stack* is what a Python user would otherwise write: split on "
        "zero bytes, un-stuff with the PyPI `cobs` package, check the CRC with "
        "`binascii.crc_hqx`, parse the header with protobuf; *pyserial* is that stack fed by "
        "`serial.Serial(path, timeout=1)` read with `ser.read(ser.in_waiting or 1)`. The "
        "*read loop* is a bare `os.readv` loop on the same pty without any decoding: what a "
        "Python program can drain from the pty at all. \"The pty allows\" is the read loop's "
        "figure over pyserial's: the best ratio any receiver could show on that pty in this run."
    )
    L.append("")

    # ---------------------------------------------------------------- e2e
    if small or large:
        L.append("## End to end through a pseudo-terminal")
        L.append("")
        L.append(
            "A writer process holds the master side of a fresh pty and writes a prepared "
            "stream as fast as the pty takes it; the receiving process reads the slave side "
            "with each stack in turn. CPU is the receiving process's user and system time "
            "(the Reader's I/O thread included) per GB of wire bytes and per message."
        )
        L.append("")
        rows = []
        names = {"reader": "Reader", "columns": "Reader, column path",
                 "columns_batched": "Reader, column path, `min_frames=8192`",
                 "pyserial": "pyserial stack", "read_loop": "read loop",
                 "select_loop": "select loop"}
        for c in (small, large):
            if not c:
                continue
            for k in ("reader", "columns", "columns_batched", "pyserial", "read_loop",
                      "select_loop"):
                if k not in c["stacks"]:
                    continue
                f = c["stacks"][k]
                rows.append([
                    f"{c['case']} × {num(c['count'])}",
                    names[k],
                    num(f["msg_s"]),
                    sig(f["mb_s"]),
                    sig(f["cpu_s_per_gb"]),
                    sig(f["cpu_us_per_msg"]),
                    f"{f['cpu_cores']:.2f}",
                ])
        L += table(["Payload × messages", "Stack", "msg/s", "MB/s", "CPU s/GB", "CPU µs/msg",
                    "cores busy"], rows, "llrrrrr")
        L.append("")
        for c in (small, large):
            if not c:
                continue
            f = c["stacks"]["reader"]
            io = f.get("io_thread_us_per_msg", 0.0)
            py = f["cpu_us_per_msg"] - io
            L.append(
                f"- {c['case']}: of the Reader's {sig(f['cpu_us_per_msg'])} µs of CPU per "
                f"message, the I/O thread (read, decode, queue) took {sig(io)} µs and the Python "
                f"thread (`poll_batch`, `Frame` objects, reading the fields) {sig(py)} µs; "
                f"`poll_batch` returned {f['per_call']:.1f} messages per call. The read loop got "
                f"{num(c['stacks']['read_loop']['per_call'])} bytes per read."
            )
            # The batched column path only beside the plain one.
            for k, how in COLUMN_PATH_SPLITS:
                if not c["stacks"].get(k):
                    break
                L.append(column_path_split(c["case"], c["stacks"][k], how))
            if not c["stacks"].get("columns") or c["payload"] != 16:
                continue
            if pty_reads:
                pr = pty_reads["stacks"]

                def transfer(f: dict) -> str:
                    # Older runs lack the short run's counts.
                    if "transfer_sys_us_per_msg" not in f:
                        return ""
                    return (
                        f", {sig(f['transfer_sys_us_per_msg'])} µs without a run's fixed "
                        f"costs; per 1,000 messages {f['page_faults_per_kmsg']:.2f} page "
                        f"faults, {f['voluntary_switches_per_kmsg']:.1f} voluntary and "
                        f"{f['involuntary_switches_per_kmsg']:.1f} involuntary context switches"
                    )

                parts = [
                    f"{label} {pr[k]['full_fraction'] * 100:.1f}% of its reads full, "
                    f"{sig(pr[k]['sys_us_per_msg'])} µs a message in the kernel "
                    f"({sig(pr[k]['cpu_us_per_msg'])} µs in all){transfer(pr[k])}"
                    for k, label in (("columns", "the column path's I/O thread"),
                                     ("columns_batched", "with `min_frames=8192`"),
                                     ("select_loop", "the select loop"))
                    if k in pr
                ]
                L.append(
                    f"- 16 B, how the readers read (`bench/pty_reads.py`, "
                    f"{pty_reads['runs']} rounds, a read of 4096 bytes is full when it "
                    f"takes the terminal's whole 4095-byte buffer, that is when the reader "
                    f"is behind the writer): " + "; ".join(parts) + "."
                )
            # Measured once by hand, not by this run: kept beside the figure.
            L.append(COLUMN_PATH_16B_PROFILE)
            L.append(COLUMN_PATH_16B_COUNTED)
        L.append("")

    if lat:
        st = lat["stacks"]
        L.append("## Latency")
        L.append("")
        L.append(
            f"{num(lat['samples'])} samples per stack, taken in interleaved blocks. The writer "
            "process waits 1 ms (so that the receiver is surely asleep in its wait), reads "
            "`time.perf_counter_ns()` (CLOCK_MONOTONIC, the same clock in every process), writes "
            "one frame with a 16-byte payload in one `os.write` and passes the time on a pipe; "
            "the receiver reads the clock when `poll_batch` returns (pyserial: when the frame is "
            "decoded; read loop: when its last byte is read)."
        )
        L.append("")
        rows = [[names[k], sig(st[k]["p50_us"]), sig(st[k]["p90_us"]), sig(st[k]["p99_us"]),
                 sig(st[k]["max_us"])]
                for k in ("reader", "columns", "pyserial", "read_loop", "select_loop") if k in st]
        L += table(["Stack", "p50 µs", "p90 µs", "p99 µs", "max µs"], rows)
        L.append("")

    # ---------------------------------------------------------------- deframe
    if deframe_rows:
        L.append("## In memory: `deframe` against the Python stack")
        L.append("")
        L.append("`bench/deframe_bench.py`: both decode the same captured stream and read every "
                 "message's four fields.")
        L.append("")
        rows = [[r["name"], num(r["nat_msgs"]), sig(r["nat_mb"]), num(r["py_msgs"]),
                 sig(r["py_mb"]), f"{r['ratio']:.1f}x"] for r in deframe_rows]
        L += table(["Payloads", "deframe msg/s", "MB/s", "Python stack msg/s", "MB/s", "ratio"],
                   rows)
        L.append("")

    # ---------------------------------------------------------------- columns
    if columns_rows:
        L.append("## In memory: `deframe_columns` against the Python stack and `deframe`")
        L.append("")
        L.append("`bench/deframe_bench.py`, in the same rounds as the table above: "
                 "`deframe_columns` decodes into its arrays (all an array user needs); the "
                 "Python stack collects one list per field. The last column is the C++ work of "
                 "cutting, un-stuffing and checking the CRC of every record with nothing else "
                 "(`BM_CutCobsCrcOnly`, no header parse, no output) with the general decoder's "
                 "pieces (memchr, the block-by-block COBS decode, the CRC call): the limit of "
                 "the general decoder, which the short-record path below passes at small "
                 "payloads.")
        L.append("")
        rows = []
        for r in columns_rows:
            n = 16 if r["name"].startswith("16") else 65536
            limit = codec.get(f"BM_CutCobsCrcOnly/{n}")
            into = codec.get(f"BM_DecodeToColumns/{n}")
            rows.append([r["name"], num(r["cols_msgs"]), sig(r["cols_mb"]), num(r["py_msgs"]),
                         f"{r['vs_py']:.1f}x", f"{r['vs_deframe']:.1f}x",
                         num(into["items_per_second"]) if into else "–",
                         num(limit["items_per_second"]) if limit else "–"])
        L += table(["Payloads", "deframe_columns msg/s", "MB/s", "Python lists msg/s",
                    "against Python", "against deframe", "C++ into columns msg/s",
                    "C++ cut + COBS + CRC msg/s"], rows)
        L.append("")
        L.append("Each payload is un-stuffed straight into the batch's payload block (the header "
                 "goes aside, the CRC is continued across the two pieces), and the input is "
                 "counted and decoded 256 KiB at a time, so that it is read from memory once. "
                 "The payload block of a large batch that is gone serves the next batch: on this "
                 "virtual machine a fresh block cost a fault and a zeroed page for every 4 KiB "
                 "written, a quarter of the time at 64 KiB payloads (transparent huge pages, "
                 "tried instead, made the zeroing dearer, not cheaper). A short record (up to "
                 "255 stuffed bytes) is decoded whole in one pass: un-stuffed with 16-byte "
                 "copies, or not at all when its frame holds no zero byte; its CRC by "
                 "carry-less multiplication; a header of the shape the encoders write parsed "
                 "from whole words; its delimiter found 64 bytes at a time. Anything else, and "
                 "every damaged record, goes to the general decoder. At 16-byte payloads that "
                 "took the decoder's work from 864 to 366 instructions a message (callgrind), "
                 "and `deframe_columns` from about 35x to about 70x the Python stack side by side "
                 "under load 5-8 (the 16-byte rows of the C++ codec bench: 4.1-5.3 M against "
                 "10.7-14.8 M messages/s). On aarch64 the same path finds delimiters and copies "
                 "with NEON and checks the CRC with PMULL: 407 instructions a message against "
                 "the general decoder's 824 (0.49x; qemu's Cortex-A72 model, counted from qemu's "
                 "own execution log by `bench/aarch64_instructions` over 1,000 messages, since "
                 "valgrind runs ARM code only on ARM). The C++ rows of this table come from the codec "
                 "bench at another moment of the run, not side by side with the Python rows: "
                 "under the same load the C++ decoder and `deframe_columns` decode at the same "
                 "rate, and the binding adds only a fixed cost per call.")
        L.append("")
        pair = codec.get("BM_ShortRecordAgainstGeneral/16")
        chosen = codec.get("BM_SmallRecords/chosen/16")
        shifts = codec.get("BM_SmallRecords/shifts/16")
        if pair and "fast_vs_general" in pair:
            line = (f"In the same rounds of the codec bench (`BM_ShortRecordAgainstGeneral`, CPU "
                    f"time), the short-record path decoded 16-byte messages at "
                    f"{num(pair['fast_msgs_per_s'])} msg/s and the general decoder alone at "
                    f"{num(pair['general_msgs_per_s'])}: {pair['fast_vs_general']:.1f}x. "
                    "`KAVRO_GENERAL_DECODER=1` sends every record through the general decoder "
                    "for the same comparison with any other program (README, Benchmarks).")
            if chosen and shifts:
                line += (f" The header's varints are packed with PEXT only where it runs in "
                         f"hardware (Intel, AMD from family 0x19), with adds and shifts elsewhere; "
                         f"here the short-record decoder alone took {num(chosen['items_per_second'])} "
                         f"records/s in the form this processor is given and "
                         f"{num(shifts['items_per_second'])} in the adds-and-shifts form "
                         "(`BM_SmallRecords`).")
            L.append(line)
            L.append("")
        if columns_memory:
            L.append(f"Memory: {columns_memory['line'][len('memory: '):]}. The growth can be "
                     "less than the batch holds: a payload block kept from the rounds before "
                     "is already resident.")
            L.append("")

    # ---------------------------------------------------------------- typed
    if typed:
        L.append("## In memory: typed tables against a `struct.unpack` loop")
        L.append("")
        L.append(
            "`bench/schema_bench.py`: both start from the same decoded messages, "
            f"{typed['n']:,} payloads of a 16-byte layout (`<qhHI`, two fields scaled). The loop "
            "unpacks each `Frame`'s payload with a precompiled `struct.Struct` into one list per "
            "column, scaling two of them as the description does or not; `Schema.table` makes a "
            "DataFrame of the same columns with the same numbers from the `Columns` batch, with "
            "the scaled fields computed, or raw, where every field column is a view of the "
            "batch's payload block. Each side is compared with the loop that gives its numbers."
        )
        L.append("")
        L += table(["Columns", "`struct.unpack` loop msg/s", "`Schema.table` msg/s", "ratio"], [
            ["scaled", num(typed["loop_scaled"]), num(typed["scaled"]), f"{typed['ratio']:.1f}x"],
            ["raw (`scaled=False`)", num(typed["loop"]), num(typed["raw"]), f"{typed['raw_ratio']:.1f}x"],
        ])
        L.append("")
        L.append(f"The raw field columns share the payload block's memory: {'yes' if typed['shared'] else 'no'}.")
        L.append("")
    if encoded:
        L.append("## In memory: payloads from fields against `struct.pack`")
        L.append("")
        L.append(
            "`bench/encode_bench.py`: the same payloads of a 16-byte layout (`<qhHI`, two fields "
            f"scaled), {encoded['n']:,} of them, made three ways from the same values. The loop packs "
            "each message's dict with a precompiled `struct.Struct`, scaling the two fields back by "
            "hand (`round(temp * 100)`); `Schema.encode` takes the same dicts, one call each; "
            "`Schema.encode_many` takes the values as numpy columns, one call for all. All three "
            "give the same bytes; the ratios are the medians of the rounds' own."
        )
        L.append("")
        L += table(["Encoder", "msg/s", "against the loop"], [
            ["`struct.pack` loop", num(encoded["loop"]), "1x"],
            ["`Schema.encode`", num(encoded["one"]), f"{encoded['one_ratio']:.2f}x"],
            ["`Schema.encode_many`", num(encoded["many"]), f"{encoded['many_ratio']:.1f}x"],
        ])
        L.append("")
    if decoded:
        L.append("## `decode` of a large file")
        L.append("")
        L.append(
            f"`bench/decode_bench.py`: `kavro-schema decode` of a raw file of {decoded['mb']} MB "
            f"({decoded['n']:,} messages on eight streams) in a child process, against the library's "
            "`StreamDecoder.feed_columns` over the same file in 1 MiB chunks in another; the best of "
            "three runs each, taken in turns (wall time, interpreter start included)."
        )
        L.append("")
        L += table(["Run", "wall s", "against the library"],
                   [["library `feed_columns`", f"{decoded['library']:.2f}", "1.00x"]]
                   + [[f"`decode {case}`", f"{wall:.2f}", f"{ratio:.2f}x"] for case, wall, ratio in decoded["cases"]])
        L.append("")
        if decoded["start"] is not None:
            lstart, sstart, beyond = decoded["start"]
            L.append(f"With nothing to read, the library's run takes {lstart:.2f} s and `decode --summary` "
                     f"{sstart:.2f} s (the command's imports and parser); beyond that, `--summary` takes "
                     f"{beyond:.2f}x the library's time.")
            L.append("")
    if captured and "large" in captured:
        c = captured["large"]
        L.append("## Reading a large capture")
        L.append("")
        L.append(
            f"A pcapng capture of {c['mb']} MB ({c['n']:,} messages of 16 to 400 bytes on eight streams "
            "and two devices, a damaged record every 5,000), read natively in batches: into columns "
            "(`capture.read_columns`, the per-device figures read at the end), and by `decode`, whose "
            "summary and tables take the same columns from the file to the output. Each in a child "
            "process of its own, the best of the runs; peak resident memory of each."
            + (f" Load average when the run began: {captured['load']}." if "load" in captured else "")
        )
        L.append("")
        writer = c.get("writer")
        L += table(["Run", "wall s", "against read_columns", "peak RSS MB"],
                   [["read_columns", f"{c['columns']:.2f}", "1.00x", str(c["rss"])]]
                   + [[f"decode {case}", f"{wall:.2f}", f"{ratio:.2f}x", str(rss)]
                      for case, wall, ratio, rss in c["cases"]]
                   + ([["pyarrow's Parquet writer alone (the rows in memory first)", f"{writer[0]:.2f}",
                        f"{writer[1]:.2f}x", "-"]] if writer else []))
        L.append("")
        if writer:
            L.append(
                "The writer alone is the limit of `--parquet`: the same rows read into memory first, then only "
                "their writing timed, with the command's own Parquet settings. The command reads the capture "
                "while it writes, on two cores, so it takes at least the longer of reading and writing, "
                "plus pyarrow's import (about 0.2 s); one core, or a second one busy elsewhere, makes it "
                "their sum."
            )
            L.append("")
    if plotted:
        L.append("## A plot of a large file")
        L.append("")
        L.append(
            f"`bench/plot_bench.py`: `kavro-schema plot --schema` of a raw file of {plotted['gb']:.2f} GB "
            f"({plotted['n']:,} telemetry messages, one stream) in a child process: {plotted['wall']:.1f} s wall, "
            f"{plotted['cpu']:.1f} s CPU, peak resident memory {plotted['peak']} MB, against "
            f"{plotted['floor']} MB for the same interpreter with what `plot` imports and nothing read, "
            f"and {plotted['columns']} MB for that stream's messages as columns. Each piece read is "
            "reduced at once to counts and per-time-bin least and greatest values, so memory does not "
            "grow with the file."
        )
        L.append("")

    # ---------------------------------------------------------------- scale
    if scale:
        s, lp, p, pl, idle = (scale["saturated"], scale["read_loop"], scale["paced"],
                              scale.get("paced_read_loop"), scale.get("idle"))
        L.append(f"## {scale['readers']} Readers at once")
        L.append("")
        L.append(
            f"{scale['readers']} Readers on {scale['readers']} ptys, {scale['writers']} writer "
            f"processes, {scale['payload']}-byte payloads ({scale['frame_bytes']} bytes a frame on "
            f"the wire), one Python thread per Reader waiting in `poll_batch` and reading the "
            f"four fields; {scale['runs']} runs of {scale['seconds']:.0f} s. *Receiver cores* is "
            f"the receiving process's CPU; *machine* is the share of all CPUs busy (writers, "
            f"kernel and other work included)."
        )
        L.append("")
        def load_row(label: str, f: dict, readers: bool) -> list[str]:
            return [
                label,
                num(f["msg_s"]),
                num(f["decoded_s"]) if readers else "–",
                num(f["dropped_s"]) if readers else "–",
                f"{f['cpu_cores']:.2f}",
                sig(f["cpu_us_per_msg"]),
                sig(f["io_us_per_msg"]) if readers and "io_us_per_msg" in f else "–",
                f"{f['machine_busy'] * 100:.0f}%",
            ]

        rate = f"{num(p['rate_per_pty'])} msg/s per pty"
        rows = [
            load_row("saturated, Readers", s, True),
            load_row("saturated, read loop (epoll, no decoding)", lp, False),
            load_row(f"{rate}, Readers", p, True),
        ]
        if pl:
            rows.append(load_row(f"{rate}, read loop", pl, False))
        L += table(["Load", "received msg/s", "decoded msg/s", "dropped/s", "receiver cores",
                    "CPU µs/msg", "of it I/O threads", "machine"], rows)
        L.append("")
        L.append(
            "CPU per message is per decoded message (the I/O threads also decode the messages "
            "that the queue bound drops when the Python threads fall behind); *of it I/O "
            "threads* is the Readers' native threads' part (from /proc/self/task/*/schedstat)."
        )
        L.append("")
        if idle:
            L.append(
                f"Idle: {idle['readers']} started Readers on idle ptys add "
                f"{idle['rss_per_reader_kib']:.0f} KiB of resident memory (/proc/self/statm; kernel "
                f"buffers not included) and {idle['vsz_per_reader_kib'] / 1024:.1f} MiB of address "
                f"space (mostly the I/O thread's stack reservation) per Reader, and together use "
                f"{idle['idle_cpu_cores'] * 100:.1f}% of one CPU while nothing arrives."
            )
            L.append("")
        L += aio_section(scale)
        L += group_section(scale)

    # ---------------------------------------------------------------- recording
    if recording:
        L += record_section(recording)

    # ---------------------------------------------------------------- bridge
    if bridge:
        L += bridge_section(bridge)
    if serve:
        L += serve_section(serve)

    # ---------------------------------------------------------------- MCAP
    if mcap:
        L += mcap_section(mcap)

    # ---------------------------------------------------------------- codec
    if codec:
        L.append("## C++ codec alone")
        L.append("")
        L.append("`build/rel/bench/codec_bench` (Google Benchmark, median of the repetitions), "
                 "GB/s of input bytes; memcpy and memchr over the same buffer are the machine's "
                 "limits.")
        L.append("")
        rows = []
        for base, label in (("BM_Memcpy", "memcpy"), ("BM_Memchr", "memchr"),
                            ("BM_Crc16", "CRC-16"), ("BM_CobsDecode/general", "COBS decode"),
                            ("BM_CobsDecode/zero_free", "COBS decode, zero-free record")):
            rows.append([label] + [gbs(codec.get(f"{base}/{n}")) for n in (64, 4096, 65536)])
        L += table(["GB/s", "64 B", "4 KiB", "64 KiB"], rows)
        L.append("")
        rows = []
        for n in (16, 1024, 65536):
            b = codec.get(f"BM_ExtractFrames/{n}")
            c = codec.get(f"BM_DecodeToColumns/{n}")
            lim = codec.get(f"BM_CutCobsCrcOnly/{n}")
            if b:
                rows.append([f"{n} B" if n < 1024 else f"{n // 1024} KiB", gbs(b),
                             num(b.get("items_per_second", 0)),
                             f"{gbs(c)} / {num(c.get('items_per_second', 0))}" if c else "–",
                             f"{gbs(lim)} / {num(lim.get('items_per_second', 0))}" if lim else "–"])
        sc = codec.get("BM_StreamCopy")
        if rows:
            L.append(
                "`ExtractFrames` on a 4 MiB stream of frames (the time includes copying the stream "
                f"into the buffer first, {gbs(sc)} GB/s on its own):"
            )
            L.append("")
            L += table(["Payload", "GB/s", "messages/s", "into columns GB/s / msg/s",
                        "cut + COBS + CRC alone GB/s / msg/s"], rows)
            L.append("")
        ctx = (codec_raw or {}).get("context", {})
        if ctx.get("library_build_type") == "debug":
            L.append("(Debian's Google Benchmark library reports itself as a debug build; that "
                     "affects the harness, not the code measured.)")
            L.append("")

    if endpoint:
        L.append("## C++ endpoint against plain read/write loops")
        L.append("")
        L.append("`build/rel/bench/endpoint_bench`: one `FramedFdEndpoint` in a thread against a "
                 "plain `read`/`write` loop on the same kind of descriptor (C++, median of 5).")
        L.append("")
        rows = [[r["kind"], r["payload"], r["dir"], num(float(r["ep_fs"])), r["ep_mb"],
                 num(float(r["plain_fs"])), r["plain_mb"], r["ratio"] + "x"] for r in endpoint]
        L += table(["Descriptor", "Payload", "Direction", "endpoint frames/s", "MB/s",
                    "plain frames/s", "MB/s", "ratio"], rows, "lllrrrrr")
        L.append("")
    if inbox_rows or inbox_lat:
        L.append("## C++ inbox")
        L.append("")
        L.append("`build/rel/bench/inbox_bench`: one producer thread, one consumer in `PopBatch`, "
                 "64-byte payloads.")
        L.append("")
        rows = [[num(float(r["depth"])), r["max"], r["recv"], r["push"], num(float(r["dropped"])),
                 r["batch"]] for r in inbox_rows]
        if rows:
            L += table(["depth", "max_frames", "M msg/s received", "M msg/s pushed", "dropped",
                        "mean batch"], rows)
            L.append("")
        column_rows = parse_column_inbox(load_text(os.path.join(res, "inbox.txt")))
        if column_rows:
            L.append("The column path's inbox: the producer pushes blocks of messages (one per "
                     "read on a Reader) and hands over after every block or after several; the "
                     "consumer takes with `PopColumns`.")
            L.append("")
            L += table(["depth", "messages a block", "hand-over every", "M msg/s received",
                        "M msg/s pushed", "dropped", "mean batch"],
                       [[num(float(r["depth"])), r["block"], f"{r['every']} blocks", r["recv"],
                         r["push"], num(float(r["dropped"])), r["batch"]] for r in column_rows])
            L.append("")
        if inbox_lat:
            il = inbox_lat
            L.append(
                f"Wake-up of a waiting consumer by one push ({num(float(il['n']))} samples): "
                f"p50 {il['p50']} µs, p90 {il['p90']} µs, p99 {il['p99']} µs, "
                f"max {il['max']} µs."
            )
            L.append("")

    usb = load_json(os.path.join(res, "usb.json"))
    if usb:
        L += usb_section(usb)

    clock = load_json(os.path.join(res, "clock.json"))
    if clock:
        L += clock_section(clock, codec)

    if have_plot:
        L.append("## Throughput against payload size")
        L.append("")
        L.append(
            "Medians of "
            f"{e2e['sweep'].get('runs', 3)} rounds per size. Left: a stream decoded in memory "
            "(`deframe` with the four fields read, the Python stack, and the C++ cutter alone). "
            "Right: the same kind of stream through a pty into a Reader, into pyserial and the "
            "Python stack, and into a bare read loop."
        )
        L.append("")
        L.append("![Throughput against payload size](throughput.png)")
        L.append("")

    L.append("## Running the benchmarks")
    L.append("")
    L.append("    ./scripts/perf                                  # everything, and this page")
    L.append("    .venv/bin/python bench/deframe_bench.py         # deframe in memory")
    L.append("    .venv/bin/python bench/schema_bench.py          # typed tables against a struct loop")
    L.append("    .venv/bin/python bench/encode_bench.py          # payloads from fields against struct.pack")
    L.append("    .venv/bin/python bench/plot_bench.py            # plot of a 1 GB raw file: time, memory")
    L.append("    .venv/bin/python bench/decode_bench.py          # decode of a 200 MB raw file against the library")
    L.append("    .venv/bin/python bench/e2e_bench.py --sweep     # end to end through a pty")
    L.append("    .venv/bin/python bench/scale_bench.py           # 32 Readers: threads, event loops, latency; idle memory")
    L.append("    .venv/bin/python bench/clock_bench.py           # the device clock estimate against the truth")
    L.append("    .venv/bin/python bench/bridge_bench.py          # the MQTT bridge to a local mosquitto")
    L.append("    .venv/bin/python bench/serve_bench.py           # kavro-schema serve to one WebSocket client")
    L.append("    build/rel/bench/codec_bench                     # the C++ codec")
    L.append("    tests/usb/run -k throughput                     # over real USB, in the guest")
    L.append("")
    page = "\n".join(L)
    with open(os.path.join(docs, "performance.md"), "w") as f:
        f.write(page)
    return page, goals


def main() -> None:
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--results", default=os.path.join(root, "build", "perf"))
    ap.add_argument("--docs", default=os.path.join(root, "docs"))
    args = ap.parse_args()
    os.makedirs(args.docs, exist_ok=True)
    _, goals = write_page(args.results, args.docs)
    for g in goals:
        print(f"{g[5]:14s} {g[0]}: {g[1]} | {g[2]} | {g[3]} | target {g[4]}")


if __name__ == "__main__":
    main()

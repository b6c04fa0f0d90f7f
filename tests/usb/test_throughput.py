"""Throughput over the real path: a Reader against a bare read loop on /dev/ttyACM0.

Under emulation absolute rates mean little, so the figure is a ratio, measured in
one guest: the gadget writes the same pre-encoded stream of frames through a bare
descriptor on /dev/ttyGS0 as fast as the link takes it, and on the host side
either a bare read loop (os.read on the raw descriptor, nothing decoded) or a
Reader (decoding, queueing, handing frames to Python in batches) receives it. The
rate is good payload bytes over the time from the first to the last arrival;
bytes the kernel dropped are left out of both. The figure is the median of the
per-round ratios. Written to
build/usb/throughput.json for docs/performance.md.
"""

from __future__ import annotations

import json
import os
import select
import statistics
import threading
import time
import tty
from pathlib import Path

from conftest import GADGET_DEV, HOST_DEV, Gadget
from kavro_schema import Reader
from kavro_schema.wire import encode_framed

PAYLOAD = 1024
COUNT = 2048  # 2 MiB of payload per run
ROUNDS = 5
IDLE_S = 1.0


def stream() -> bytes:
    return b"".join(encode_framed(800, i, i, bytes([i % 251 + 1]) * PAYLOAD) for i in range(COUNT))


def gadget_writer(data: bytes) -> threading.Thread:
    def run() -> None:
        fd = os.open(GADGET_DEV, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view[:16384]) :]
        finally:
            os.close(fd)

    return threading.Thread(target=run, daemon=True)


def bare_round(data: bytes) -> tuple[float, int]:
    fd = os.open(HOST_DEV, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    try:
        writer = gadget_writer(data)
        got = 0
        first = last = 0.0
        writer.start()
        while True:
            r, _, _ = select.select([fd], [], [], IDLE_S)
            if not r:
                if got:
                    break
                continue
            n = len(os.read(fd, 65536))
            now = time.monotonic()
            if not got:
                first = now
            got += n
            last = now
            if got >= len(data):
                break
        writer.join()
    finally:
        os.close(fd)
    # Payload share of what arrived, as for the Reader.
    good = got * PAYLOAD * COUNT // len(data)
    return good / (last - first), got


def reader_round(data: bytes) -> tuple[float, int]:
    reader = Reader(HOST_DEV, max_depth=1 << 20)
    reader.start()
    try:
        time.sleep(0.3)  # opened
        writer = gadget_writer(data)
        frames = 0
        payload = 0
        first = last = 0.0
        writer.start()
        idle_since = time.monotonic()
        while frames < COUNT:
            batch = reader.poll_batch(100)
            now = time.monotonic()
            if not batch:
                if frames and now - idle_since > IDLE_S:
                    break
                continue
            idle_since = now
            if not frames:
                first = now
            frames += len(batch)
            payload += sum(len(f.payload) for f in batch)
            last = now
        writer.join()
    finally:
        reader.stop()
    return payload / (last - first), frames


def test_reader_against_a_bare_read_loop(plugged: Gadget) -> None:
    data = stream()
    bare: list[float] = []
    ours: list[float] = []
    notes = []
    bare_got: list[int] = []
    reader_got: list[int] = []
    for _ in range(ROUNDS):
        rate, got = bare_round(data)
        bare.append(rate)
        bare_got.append(got)
        notes.append(f"bare {rate / 1e6:.2f} MB/s ({got} of {len(data)} bytes)")
        rate, frames = reader_round(data)
        ours.append(rate)
        reader_got.append(frames)
        notes.append(f"reader {rate / 1e6:.2f} MB/s ({frames} of {COUNT} frames)")
    # As on the rest of the performance page: the median of per-round ratios,
    # one round being each receiver once, one after the other.
    ratio = statistics.median(r / b for r, b in zip(ours, bare))
    print("; ".join(notes))
    print(f"Reader / bare read loop on {HOST_DEV}: {ratio:.2f}")
    result = {
        "payload_bytes": PAYLOAD,
        "frames_per_round": COUNT,
        "rounds": ROUNDS,
        "bare_mb_s": [round(r / 1e6, 3) for r in bare],
        "reader_mb_s": [round(r / 1e6, 3) for r in ours],
        "bare_bytes_received": bare_got,
        "stream_bytes": len(data),
        "reader_frames_received": reader_got,
        "ratio": round(ratio, 3),
    }
    out = Path(os.environ.get("KAVRO_USB_BUILD", "build/usb")) / "throughput.json"
    out.write_text(json.dumps(result, indent=1) + "\n")
    assert ratio > 0

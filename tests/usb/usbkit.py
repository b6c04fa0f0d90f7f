"""Helpers for the USB tests: a Reader with a thread that collects what it receives."""

from __future__ import annotations

import os
import re
import threading
import time
from collections import defaultdict
from dataclasses import dataclass, field

from kavro_schema import Reader


@dataclass
class Got:
    seq: int
    payload: bytes
    at: float  # time.monotonic() when polled


@dataclass
class Side:
    """One Reader, started, with a collector thread polling it."""

    path: str
    max_depth: int = 65536
    keep_payload: bool = True
    reader: Reader = field(init=False)
    frames: dict[int, list[Got]] = field(init=False, default_factory=lambda: defaultdict(list))
    lock: threading.Lock = field(init=False, default_factory=threading.Lock)
    _stop: threading.Event = field(init=False, default_factory=threading.Event)
    _thread: threading.Thread | None = field(init=False, default=None)

    def __post_init__(self) -> None:
        self.reader = Reader(self.path, max_depth=self.max_depth)
        self.reader.start()
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self) -> None:
        while not self._stop.is_set():
            batch = self.reader.poll_batch(50)
            if not batch:
                continue
            now = time.monotonic()
            with self.lock:
                for f in batch:
                    payload = bytes(f.payload) if self.keep_payload else b""
                    self.frames[f.stream_id].append(Got(f.seq, payload, now))

    def stream(self, stream_id: int) -> list[Got]:
        with self.lock:
            return list(self.frames.get(stream_id, ()))

    def count(self, stream_id: int) -> int:
        with self.lock:
            return len(self.frames.get(stream_id, ()))

    def has(self, stream_id: int, seq: int) -> bool:
        with self.lock:
            return any(g.seq == seq for g in self.frames.get(stream_id, ()))

    def send(self, stream_id: int, seq: int, payload: bytes) -> None:
        self.reader.send(stream_id=stream_id, seq=seq, ts_ns=time.time_ns(), payload=payload)

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        self.reader.stop()


def rss_kib(pid: int | None = None) -> int:
    with open(f"/proc/{pid or os.getpid()}/status") as f:
        status = f.read()
    m = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
    assert m
    return int(m.group(1))


# Damage lines the native code writes on fd 2 (src/transport/framing.cc).
DAMAGE = re.compile(r"^kavro-schema: (COBS decode failed|frame decode dropped)", re.M)


def count_damage(text: str) -> int:
    return len(DAMAGE.findall(text))

"""Counting the damaged records that the native decoder reports on file
descriptor 2."""

from __future__ import annotations

import collections
import io
import os
import sys
import threading
from collections.abc import Callable
from typing import IO, Optional


class NativeLog:
    """Takes over file descriptor 2 while it is entered, to count the damaged
    records that the native decoder reports there.

    Python's own `sys.stderr` keeps writing to the original standard error.
    A thread reads the native lines: each damaged-record line adds to
    `damaged` (by reason: "COBS" or the decoder's status name) and is passed
    to `on_damage`; any other line goes to `on_other`. `active` tells
    whether fd 2 could be taken over; when it could not, nothing is counted.
    Once the context has been left, every native line has been counted.
    """

    _COBS = "kavro-schema: COBS decode failed"
    _DROPPED = "kavro-schema: frame decode dropped: "

    def __init__(
        self,
        on_damage: Optional[Callable[[str], None]] = None,
        on_other: Optional[Callable[[str], None]] = None,
    ) -> None:
        self.on_damage = on_damage
        self.on_other = on_other
        self.damaged: collections.Counter[str] = collections.Counter()
        self.active = False
        self._lock = threading.Lock()
        self._saved = -1
        self._read_fd = -1
        self._thread: Optional[threading.Thread] = None
        self._orig_stderr: Optional[IO[str]] = None

    @property
    def total(self) -> int:
        with self._lock:
            return sum(self.damaged.values())

    def counts(self) -> dict[str, int]:
        with self._lock:
            return dict(self.damaged)

    def __enter__(self) -> "NativeLog":
        sys.stderr.flush()
        try:
            saved = os.dup(2)
        except OSError:
            return self
        try:
            read_fd, write_fd = os.pipe()
        except OSError:
            os.close(saved)
            return self
        os.set_inheritable(read_fd, False)
        os.dup2(write_fd, 2)
        os.close(write_fd)
        self._saved, self._read_fd = saved, read_fd
        self._orig_stderr = sys.stderr
        encoding = getattr(sys.stderr, "encoding", None) or "utf-8"
        sys.stderr = io.TextIOWrapper(
            io.FileIO(saved, "w", closefd=False),
            encoding=encoding,
            errors="backslashreplace",
            line_buffering=True,
            write_through=True,
        )
        self._thread = threading.Thread(target=self._pump, name="ks_stderr", daemon=True)
        self._thread.start()
        self.active = True
        return self

    def __exit__(self, *exc: object) -> None:
        if self._thread is None:
            return
        sys.stderr.flush()
        # Giving fd 2 back closes the pipe's last write end: the thread then
        # reads the end of the stream and returns.
        os.dup2(self._saved, 2)
        assert self._thread is not None
        self._thread.join(timeout=10)
        os.close(self._read_fd)
        replacement = sys.stderr
        if self._orig_stderr is not None:
            sys.stderr = self._orig_stderr
        replacement.close()
        os.close(self._saved)
        self._thread = None

    def _pump(self) -> None:
        pending = b""
        while True:
            try:
                data = os.read(self._read_fd, 65536)
            except OSError:
                data = b""
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self._line(line.decode("utf-8", "replace"))
        if pending:
            self._line(pending.decode("utf-8", "replace"))

    def _line(self, line: str) -> None:
        reason = None
        if line.startswith(self._COBS):
            reason = "COBS"
        elif line.startswith(self._DROPPED):
            reason = line[len(self._DROPPED) :].strip() or "unknown"
        if reason is None:
            if self.on_other is not None:
                self.on_other(line)
            return
        with self._lock:
            self.damaged[reason] += 1
        if self.on_damage is not None:
            self.on_damage(line)

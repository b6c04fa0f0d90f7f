"""Shared fixtures: pseudo-terminals standing in for the serial device."""

from __future__ import annotations

import os
import select
import sys
import threading
import time
import tty
from typing import Callable, TypeVar

import pytest

from kavro_schema import deframe

T = TypeVar("T")


class PtyDevice:
    """A pseudo-terminal pair; the test holds the master side as the device.

    `path` is the slave's path, which the code under test opens. The test
    keeps a slave descriptor of its own open (in raw mode) so that the
    terminal exists and stays raw whether or not the code has it open.
    """

    def __init__(self) -> None:
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self._slave)
        self._rx = b""

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        deadline = time.monotonic() + 10
        while view:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                n = 0
            if n == 0:
                if time.monotonic() > deadline:
                    raise TimeoutError("device side could not write")
                select.select([], [self.master], [], 0.05)
                continue
            view = view[n:]

    def write_during(self, data: bytes, call: Callable[[], T]) -> T:
        """`call()`'s result, with `data` written from another thread that
        is woken just before the call and with forced thread switches put
        off: that thread can write only while `call` waits without the
        interpreter lock, so a call that ends on `data` shows it lets go of
        the lock while it waits (one that kept it would wait out its
        timeout with the writer stuck behind it)."""
        armed = threading.Event()

        def writer() -> None:
            if armed.wait(10):
                self.write(data)

        thread = threading.Thread(target=writer)
        saved = sys.getswitchinterval()
        sys.setswitchinterval(1000)
        try:
            thread.start()
            armed.set()
            return call()
        finally:
            sys.setswitchinterval(saved)
            armed.set()
            thread.join(10)

    def read_frames(self, count: int, timeout: float = 10.0) -> list:
        """Reads what the host wrote until `count` frames decoded."""
        frames: list = []
        deadline = time.monotonic() + timeout
        while len(frames) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"got {len(frames)} of {count} frames")
            ready, _, _ = select.select([self.master], [], [], remaining)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except (BlockingIOError, OSError):
                continue
            self._rx += chunk
            got, used = deframe(self._rx)
            self._rx = self._rx[used:]
            frames.extend(got)
        return frames

    def raw_bytes(self, timeout: float = 10.0, until: bytes = b"\x00") -> bytes:
        """Reads raw bytes from the host until `until` has been seen."""
        data = b""
        deadline = time.monotonic() + timeout
        while until not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(repr(data))
            ready, _, _ = select.select([self.master], [], [], remaining)
            if ready:
                try:
                    data += os.read(self.master, 65536)
                except (BlockingIOError, OSError):
                    pass
        return data

    def close(self) -> None:
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.master = self._slave = -1


@pytest.fixture
def device():
    dev = PtyDevice()
    yield dev
    dev.close()


class ReplugDevice:
    """A device that vanishes and comes back under the same path, as one that
    is unplugged and plugged in again (or re-enumerated) does.

    `path` is a symbolic link in a private folder, naming the slave side of
    `first`; `replug()` points it at `second` in one step and then closes
    `first`, so a reader that has the old terminal open loses its link and
    finds a new device when it opens `path` again.
    """

    def __init__(self, folder: str) -> None:
        self.path = os.path.join(folder, "ttyKAVRO")
        self.first = PtyDevice()
        self.second = PtyDevice()
        os.symlink(self.first.path, self.path)

    def replug(self) -> None:
        os.symlink(self.second.path, self.path + ".next")
        os.replace(self.path + ".next", self.path)
        self.first.close()

    def close(self) -> None:
        self.first.close()
        self.second.close()


@pytest.fixture
def replug_device(tmp_path):
    dev = ReplugDevice(str(tmp_path))
    yield dev
    dev.close()

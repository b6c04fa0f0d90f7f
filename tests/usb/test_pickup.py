"""A host-side Reader picks up a returning device at once (issue 14).

The host side runs in its own mount namespace with a tmpfs over /sys/class/udc,
as a real USB host sees it: no gadget state, so no configured-edge reopen to
help it. After an unplug longer than the watchdog's first retry step (10 s),
the device must be back in use within a second of its node reappearing.
"""

from __future__ import annotations

import os
import queue
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

from conftest import GADGET_DEV, HOST_DEV, Gadget, wait_for
from kavro_schema.wire import encode_framed

HERE = Path(__file__).parent
GONE_S = 12.0  # longer than SerialWatchdog::kSpacingMs


class HostProcess:
    def __init__(self) -> None:
        script = (
            "mount -t tmpfs none /sys/class/udc && "
            f"exec {sys.executable} {HERE / 'host_side.py'} {HOST_DEV}"
        )
        self.proc = subprocess.Popen(
            ["unshare", "-m", "sh", "-c", script],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            bufsize=1,
        )
        self.lines: queue.Queue[str] = queue.Queue()
        self.got: list[tuple[int, int, float]] = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            parts = line.split()
            if parts[:1] == ["got"]:
                self.got.append((int(parts[1]), int(parts[2]), float(parts[3])))
            else:
                self.lines.put(line.strip())

    def expect(self, prefix: str, timeout: float = 30) -> str:
        line = self.lines.get(timeout=timeout)
        assert line.startswith(prefix), line
        return line

    def first(self, stream_id: int) -> float | None:
        return next((t for s, _, t in list(self.got) if s == stream_id), None)

    def close(self) -> None:
        assert self.proc.stdin is not None
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdin.close()
            self.reader.join(timeout=10)
            if self.proc.stdout is not None:
                self.proc.stdout.close()


class GadgetPinger:
    """A bare writer on /dev/ttyGS0, opened after the plug: one frame every 20 ms."""

    def __init__(self, stream_id: int) -> None:
        self.fd = os.open(GADGET_DEV, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.stream_id = stream_id
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        seq = 0
        while not self.stop.is_set():
            os.write(self.fd, encode_framed(self.stream_id, seq, time.time_ns(), b"ping"))
            seq += 1
            time.sleep(0.02)

    def close(self) -> None:
        self.stop.set()
        self.thread.join()
        os.close(self.fd)


def test_returning_device_is_back_in_use_within_a_second(plugged: Gadget) -> None:
    host = HostProcess()
    pinger: GadgetPinger | None = None
    try:
        # No gadget state in the host's namespace.
        assert host.expect("ready") == "ready 0"
        pinger = GadgetPinger(500)
        assert wait_for(lambda: host.first(500) is not None, 10), "no traffic before the unplug"
        pinger.close()
        pinger = None

        plugged.unplug()
        time.sleep(GONE_S)
        appeared = plugged.plug(wait_configured=False)
        pinger = GadgetPinger(501)
        assert wait_for(lambda: host.first(501) is not None, 10), "nothing after the replug"
        t = host.first(501)
        assert t is not None
        delay = t - appeared
        print(f"after {GONE_S:.0f} s unplugged: first message {delay:.3f} s after {HOST_DEV} reappeared")
        assert delay < 1.0
        assert not os.path.exists("/dev/ttyACM1")
    finally:
        if pinger is not None:
            pinger.close()
        host.close()

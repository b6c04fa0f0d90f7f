"""examples/device_streamer on the gadget's /dev/ttyGS0, over the kernel's
real CDC-ACM gadget and host drivers, with the host side read by hand.

Telemetry arrives in order; while the host does not read, video degrades to
keyframes only and the link stalls; when it reads again the link recovers and
full-rate video resumes; an unplug and replug of the gadget is survived (the
watchdog over the controller's state reopens the port), with what was lost
across it counted by sequence number. Every wait is bounded on a condition,
with room for a guest under software emulation on a loaded machine.
"""

from __future__ import annotations

import os
import queue
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import GADGET_DEV, Gadget, wait_for
from test_flow import BareHost, account

ROOT = Path(__file__).resolve().parents[2]
WAIT_S = 90.0
FIELD = re.compile(r"(\w+)=(\S+)")


def streamer_binary() -> Path | None:
    for build in ("asan", "tsan", "dev", "debug"):
        p = ROOT / "build" / build / "examples" / "device_streamer"
        if p.is_file() and os.access(p, os.X_OK):
            return p
    return None


class Reports:
    """The streamer's report lines, read on a thread; the newest as fields."""

    def __init__(self, proc: subprocess.Popen[str]) -> None:
        self.lines: queue.Queue[str] = queue.Queue()
        self.last: dict[str, str] = {}
        self.final: dict[str, str] = {}
        self.stream = proc.stdout
        self.thread = threading.Thread(target=self._pump, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def close(self) -> None:
        """After the process ended: the reader reaches end of file, then the pipe is closed."""
        self.thread.join(timeout=WAIT_S)
        self.stream.close()

    def _pump(self, stream) -> None:
        for line in stream:
            self.lines.put(line)

    def update(self) -> dict[str, str]:
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.last
            if line.startswith("device_streamer: report"):
                self.last = dict(FIELD.findall(line))
            elif line.startswith("device_streamer: final"):
                self.final = dict(FIELD.findall(line))


def num(f: dict[str, str], key: str) -> int:
    return int(f.get(key, "0"))


def test_device_streamer_over_the_gadget(plugged: Gadget, tmp_path: Path) -> None:
    binary = streamer_binary()
    if binary is None:
        pytest.skip("examples/device_streamer is not built (./scripts/test builds it in build/asan)")
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    err_path = tmp_path / "streamer.err"
    # Small video, so that the gadget carries far less than the 256 KiB that
    # arm the stuck-write reopen before the host stops reading: the stall is
    # the link health's to handle, not the watchdog's.
    with open(err_path, "w") as err:
        proc = subprocess.Popen(
            [str(binary), "--port", GADGET_DEV, "--telemetry-hz", "20", "--video-fps", "20",
             "--video-bytes", "256", "--keyframe-every", "10", "--bulk-depth", "4",
             "--report-ms", "200", "--linger-ms", "10000"],
            stdout=subprocess.PIPE, stderr=err, text=True, env=env)
    reports = Reports(proc)
    host = BareHost()
    try:
        earlier: list[int] = []  # what the host read before the replug

        def telemetry() -> list[int]:
            return earlier + host.seqs(1)

        # Flowing.
        assert wait_for(lambda: (host.drain(0.2), len(telemetry()) >= 20)[1], WAIT_S), reports.update()
        assert telemetry() == list(range(len(telemetry())))

        # The host stops reading: evictions turn on the keyframes-only gate,
        # then the link stalls.
        assert wait_for(lambda: (f := reports.update()) and f.get("keyframes_only") == "1"
                        and num(f, "gate_shed") > 0 and f.get("stalled") == "1", WAIT_S), reports.update()
        degraded = reports.update()
        assert num(degraded, "reopen_stuck") == 0 and num(degraded, "links_lost") == 0

        # The host reads again: recovery, and the gate clears at a keyframe.
        assert wait_for(lambda: (host.drain(0.2), (f := reports.update()) and f.get("stalled") == "0"
                                 and num(f, "recoveries") == 1 and f.get("keyframes_only") == "0")[1],
                        WAIT_S), reports.update()
        got = telemetry()
        assert got == list(range(len(got))), "telemetry lost or reordered through the stall"
        before_replug = reports.update()

        # Unplug and replug. On this kernel the gadget's port hangs up at the
        # unplug (the controller's state file keeps reading "configured" until
        # the replug), so the streamer loses its link and opens the port again;
        # the replug may bring the configured edge and one more reopen. Either
        # way telemetry must reach the new host.
        def diagnose() -> str:
            return f"last report {reports.update()}; streamer alive {proc.poll() is None}; " \
                   f"stderr: {err_path.read_text()[-1500:]}"

        def reopens(f: dict[str, str]) -> int:
            return sum(num(f, k) for k in ("links_lost", "reopen_configured", "reopen_stuck", "reopen_absent"))

        earlier = host.seqs(1)
        host.close()
        plugged.unplug()
        assert wait_for(lambda: reopens(reports.update()) > reopens(before_replug), WAIT_S), diagnose()
        plugged.plug()
        host = BareHost()
        assert wait_for(lambda: (host.drain(0.2), len(host.seqs(1)) >= 20)[1], WAIT_S), diagnose()
        after = reports.update()
        assert after.get("connected") == "1" and num(after, "opens") > num(before_replug, "opens"), diagnose()

        proc.send_signal(signal.SIGTERM)
        assert wait_for(lambda: (host.drain(0.2), reports.update(), bool(reports.final))[2], WAIT_S)
        assert proc.wait(timeout=WAIT_S) == 0
        sent = num(reports.final, "telemetry")
        assert wait_for(lambda: (host.drain(0.2), telemetry() and telemetry()[-1] == sent - 1)[1], WAIT_S)
        received, missing = account(telemetry())
        assert received + missing == sent
        assert len(telemetry()) >= len(earlier) + 20
        print(f"device_streamer over the gadget: {sent} telemetry messages, {received} received, "
              f"{missing} lost across the replug; final report: {reports.final}")
        assert num(reports.final, "gate_shed") > 0 and num(reports.final, "recoveries") >= 1
        log = err_path.read_text()
        assert "kavro-schema: link stalled (no reader for 3000 ms)" in log
        assert "kavro-schema: link congestion cleared" in log
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        reports.close()
        try:
            host.close()
        except OSError:  # closed before the unplug, not reopened
            pass

"""`kavro-schema top` in a real terminal: tmux runs it against the simulated
device, and the tests read the screen with `capture-pane`, waiting (with a
bound) for what should appear. Each test has a tmux server of its own on a
private socket, so parallel runs never meet."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

import kavro_schema
from kavro_schema.sim import SCHEMA, SimulatedDevice

pytestmark = [
    pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed (apt-get install tmux)"),
    pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="kavro_schema has no Reader in this build"),
]
rich = pytest.importorskip("rich", reason="rich is not installed (pip install 'kavro-schema[top]')")

COMMAND = [sys.executable, "-m", "kavro_schema", "top"]
HINT = (
    "kavro-schema: top draws on a terminal and standard output is not one;"
    " to print the frames instead, use `kavro-schema listen`"
)


class Tmux:
    """A detached tmux session of a fixed size running one command, on a
    server of its own."""

    def __init__(self, tmp_path: Path, width: int, height: int) -> None:
        self.socket = f"kavro-top-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.width, self.height = width, height
        self.conf = tmp_path / "tmux.conf"
        # No status line: the pane is the whole window. A finished command's
        # pane stays, to be read.
        self.conf.write_text("set -g status off\nset -g remain-on-exit on\n")

    def tmux(self, *args: str) -> str:
        return subprocess.run(
            ["tmux", "-L", self.socket, "-f", str(self.conf), *args],
            capture_output=True, text=True, check=True, timeout=30,
        ).stdout

    def start(self, *args: str) -> None:
        # After the command: its exit status and the terminal's modes, to
        # see that it put them back. bash, which outlives a Ctrl-C that its
        # command handles.
        line = " ".join(shlex.quote(a) for a in [*COMMAND, *args])
        script = f"{line}; echo exit=$?; stty -a | tr ' ' '\\n' | grep -x -e -icanon -e icanon -e -echo -e echo"
        self.tmux("new-session", "-d", "-s", "top", "-x", str(self.width), "-y", str(self.height),
                  "env", "TERM=xterm-256color", "bash", "-c", script)

    def screen(self, joined: bool = False) -> str:
        """The visible rows; `joined`: with the history, wrapped rows joined."""
        return self.tmux("capture-pane", "-p", *(["-J", "-S", "-"] if joined else []), "-t", "top")

    def keys(self, *keys: str) -> None:
        self.tmux("send-keys", "-t", "top", *keys)

    def wait(self, what, timeout: float = 30.0, joined: bool = False) -> str:
        """The screen once `what` (a regular expression, or a test of the
        screen's text) holds; fails with the screen after `timeout`."""
        test = what if callable(what) else (lambda text: re.search(what, text, re.M))
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen(joined)
            if test(text):
                return text
            if time.monotonic() > deadline:
                size = self.tmux("display", "-p", "-t", "top", "#{pane_width}x#{pane_height}").strip()
                pytest.fail(f"screen ({size}) never showed {what!r}:\n{text}")
            time.sleep(0.05)  # polling interval, not synchronisation

    def close(self) -> None:
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=30)


@pytest.fixture
def term(tmp_path):
    made: list[Tmux] = []

    def make(width: int = 80, height: int = 24) -> Tmux:
        t = Tmux(tmp_path, width, height)
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()


def row(screen: str, pattern: str) -> list[str]:
    """The cells of the first line matching `pattern`."""
    for line in screen.splitlines():
        if re.search(pattern, line):
            return line.split()
    raise AssertionError(f"no line matches {pattern!r}:\n{screen}")


def test_rates_streams_fields_and_damage_by_reason_at_80x24(term, tmp_path):
    schema = tmp_path / "sim.toml"
    schema.write_text(SCHEMA)
    with SimulatedDevice(telemetry_hz=200, video_fps=10, damage_every=10) as dev:
        t = term(80, 24)
        t.start(dev.path, "--schema", str(schema))
        # Rates are over the last second; a few refreshes after the first
        # second both streams have a non-zero one.
        screen = t.wait(lambda s: re.search(r"^\s+1 telemetry\s+[1-9]", s, re.M)
                        and re.search(r"^\s+2 video\s+[1-9]", s, re.M))
        assert row(screen, r"^[ >] \S+\s+(connected|stalled)")
        # Both rates come from one window: their ratio is the simulator's.
        tel, vid = float(row(screen, r"^\s+1 telemetry")[2]), float(row(screen, r"^\s+2 video")[2])
        assert 12 <= tel / vid <= 30, screen
        # The newest fields of the described stream, with units and a trend.
        t.wait(r"^    uptime_ms \d+ [▁-█]+  temp \S+ °C [▁-█]+  supply \S+ V [▁-█]+$")

        # Every line is one row of the 80x24 pane: none longer (joined
        # rows would be), the title on the first row and the help on the last.
        screen = t.screen(joined=True)
        lines = screen.split("\n")
        assert all(len(line) <= 80 for line in lines), screen
        assert lines[0].startswith("kavro-schema top")
        assert lines[23].startswith("q quit  p pause")
        assert len(lines) == 25 and lines[24] == ""

        # With the device quiet, the damage on screen is the device's own
        # account of what it damaged, by reason.
        dev.pause()
        assert dev.flush(10)
        damaged = dev.stats().damaged
        assert sum(damaged.values()) > 0
        want = ", ".join(f"{name} {n}" for name, n in sorted(
            (("COBS", damaged.get("cobs", 0)), ("crc_mismatch", damaged.get("crc", 0)),
             ("frame_too_short", damaged.get("short", 0)))) if n)
        screen = t.wait("^damaged  " + re.escape(want) + "$")
        # Telemetry stopped: its row is marked quiet.
        t.wait(r"^\s+1 telemetry .* \d+\.\ds!$")
        t.keys("q")
        t.wait("^exit=0$")


def test_a_device_that_vanishes_and_returns_shows_waiting_then_connected(term, tmp_path):
    link = tmp_path / "ttyACM0"
    first = SimulatedDevice(telemetry_hz=50, video_fps=0, damage_every=0).start()
    try:
        link.symlink_to(first.path)
        t = term(120, 40)
        t.start(str(link))
        t.wait(r"^  \S+ttyACM0\s+connected ")
        first.stop()
        link.unlink()
        t.wait(r"^  \S+ttyACM0\s+waiting .*$")
        t.wait(r"went away \d\d:\d\d:\d\d; waiting for it to come back")
    finally:
        first.stop()
    with SimulatedDevice(telemetry_hz=50, video_fps=0, damage_every=0) as second:
        link.symlink_to(second.path)
        screen = t.wait(r"^  \S+ttyACM0\s+connected .*\n.*opens 2  lost 1 .* back \d\d:\d\d:\d\d")
        assert "waiting" not in row(screen, r"^  \S+ttyACM0")
        t.keys("q")
        t.wait("^exit=0$")


@pytest.mark.parametrize("key", ["q", "C-c"])
def test_quitting_restores_the_terminal_and_prints_listens_summary(term, key):
    with SimulatedDevice(telemetry_hz=100, video_fps=0, damage_every=0) as dev:
        t = term(80, 24)
        t.start(dev.path)
        t.wait(r"^\s+1 -\s+[1-9]")
        t.keys(key)
        # The terminal's modes are the last lines written.
        screen = t.wait("^exit=0$(.|\n)*^-?echo$", joined=True)
    # The alternate screen is gone; what stays is the summary.
    assert "q quit" not in screen
    assert re.search(r"^kavro-schema: \d+ frames \(\d+\.\d\d MB\) in \d+\.\d s; dropped by the queue bound: 0$"
                     r"\n^kavro-schema: damaged records: 0$", screen, re.M), screen
    # It fits the 80 columns it was viewed in: no line was wrapped.
    summary = screen[screen.index("kavro-schema: "):screen.index("exit=0")]
    assert all(len(line) <= 80 for line in summary.splitlines()), summary
    assert re.search(r"^kavro-schema: link opened 1 times, lost 0 times$", screen, re.M)
    assert re.search(r"^\s+1\s+\d+\s+\d+\s+\d+\s+\d+\s+0\s+0$", screen, re.M), screen
    # Line editing and echo are back on.
    assert re.search(r"^icanon$", screen, re.M) and re.search(r"^echo$", screen, re.M), screen


def test_keys_pick_a_device_pause_and_sort_and_an_absent_device_waits(term, tmp_path):
    absent = tmp_path / "ttyACM7"
    with SimulatedDevice(telemetry_hz=100, video_fps=20, damage_every=0) as dev:
        t = term(100, 30)
        t.start(dev.path, str(absent))
        screen = t.wait(r"^> \S+\s+connected")
        assert re.search(r"^  \S+ttyACM7\s+waiting\s+-\s", screen, re.M), screen
        t.wait(r"^\s+2 -\s+[1-9]")
        # The first device's streams, by id.
        screen = t.screen()
        assert screen.index("       1 -") < screen.index("       2 -")
        assert "sort: id" in screen
        t.keys("Right")
        screen = t.wait(r"^> \S+ttyACM7\s+waiting")
        assert re.search(r"^\S+ttyACM7: opens 0 ", screen, re.M), screen
        assert "no messages yet" in screen
        t.keys("Left")
        t.wait(r"^> " + re.escape(dev.path[-10:]) + r"|^> \S+" + re.escape(os.path.basename(dev.path)))
        # By rate: telemetry (100/s) before video (20/s); by age and id again.
        t.keys("s")
        t.keys("s")
        t.wait("sort: age")
        t.keys("s")
        t.wait("sort: id")
        t.keys("p")
        t.wait("PAUSED")
        # Paused, the figures stand still, but a key is still answered.
        t.keys("s")
        t.wait("sort: rate .*PAUSED")
        t.keys("p")
        t.wait(lambda s: "PAUSED" not in s and "sort: rate" in s)
        t.keys("q")
        screen = t.wait("^exit=0$", joined=True)
    assert re.search(r"^kavro-schema: \d+ frames \(.*\) from 2 devices in ", screen, re.M), screen


def test_sixteen_devices_at_80x24_leave_room_for_the_streams(term, tmp_path):
    # Fifteen devices that are not there beside one that sends: the devices
    # that do not fit are summed up in one line, and the selected device's
    # streams keep their rows.
    absent = [str(tmp_path / f"ttyACM{i}") for i in range(1, 16)]
    with SimulatedDevice(telemetry_hz=100, video_fps=20, damage_every=0) as dev:
        t = term(80, 24)
        t.start(dev.path, *absent)
        t.wait(r"^\s+1 -\s+[1-9]")
        screen = t.wait(r"^\s+2 -\s+[1-9]")
        assert re.search(r"^  … \d+ more devices \(\d+ waiting\), damaged 0, dropped 0", screen, re.M), screen
        assert re.search(r"^> \S+\s+connected", screen, re.M), screen
        lines = t.screen(joined=True).split("\n")
        assert len(lines) == 25 and all(len(line) <= 80 for line in lines)
        # The last device, picked, gets a row of its own.
        t.keys("Left")
        t.wait(r"^> \S*ttyACM15\s+waiting")
        t.keys("q")
        t.wait("^exit=0$")


def test_save_records_while_viewing(term, tmp_path):
    pytest.importorskip("pcapng", reason="python-pcapng is not installed (pip install 'kavro-schema[capture]')")
    from kavro_schema.capture import CaptureReader

    out = tmp_path / "view.pcapng"
    with SimulatedDevice(telemetry_hz=100, video_fps=5, damage_every=5) as dev:
        t = term(80, 24)
        t.start(dev.path, "--save", str(out))
        t.wait(r"^damaged  \S+ [1-9]")
        t.keys("q")
        screen = t.wait("^exit=0$", joined=True)
    saved = re.search(r"^kavro-schema: saved (\d+) packets to .* \((\d+) of them damaged records\)$", screen, re.M)
    assert saved, screen
    with CaptureReader(out) as capture:
        packets = list(capture)
    assert len(packets) == int(saved.group(1))
    assert sum(1 for p in packets if p.damage) == int(saved.group(2)) > 0


def test_without_a_terminal_it_refuses_with_a_hint(tmp_path):
    result = subprocess.run([*COMMAND, str(tmp_path / "ttyACM0")], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", HINT + "\n")
    # A device named twice is a bad argument before anything else.
    twice = subprocess.run([*COMMAND, "/dev/ttyACM0", "/dev/ttyACM0"], capture_output=True, text=True, timeout=60)
    assert twice.returncode == 2 and "/dev/ttyACM0 is named twice" in twice.stderr


def test_keys_and_clock_figures():
    from types import SimpleNamespace

    from kavro_schema.cli.top import _clock_line, _keys

    # Arrow keys in normal and application cursor mode, between plain keys.
    assert _keys("q\x1b[A\x1b[Bs\x1bOC\x1bODp\x1b") == ["q", "up", "down", "s", "right", "left", "p", "\x1b"]
    estimate = dict(valid=True, offset_ns=3_000_012_000, drift_ppm=49.96, latency_min_ns=120_000,
                    latency_median_ns=200_000, latency_p99_ns=5_100_000)
    cases = [
        (None, "clock  offset -  drift -  latency ms min/med/p99 -"),
        # A device counting from boot: still within 80 columns. A delivery
        # just under the fitted line took no time, not less.
        (SimpleNamespace(**{**estimate, "offset_ns": 1_797_459_301_421_995_000, "latency_min_ns": -30_000}),
         "clock  offset +1797459301.421995 s  drift +50.0 ppm  latency ms 0.00/0.20/5.10"),
        (SimpleNamespace(**estimate), "clock  offset +3.000012 s  drift +50.0 ppm  latency ms 0.12/0.20/5.10"),
        (SimpleNamespace(**{**estimate, "offset_ns": -1_500_000, "drift_ppm": -2.04, "latency_p99_ns": 30_000}),
         "clock  offset -0.001500 s  drift -2.0 ppm  latency ms 0.12/0.20/0.03"),
        # An estimate not made yet.
        (SimpleNamespace(**{**estimate, "valid": False}), "clock  offset -  drift -  latency ms min/med/p99 -"),
    ]
    for clock, line in cases:
        assert _clock_line(clock) == line, clock


def test_gathering_never_waits_and_comes_back_sooner_for_a_fast_device():
    import asyncio
    import time as clock

    from kavro_schema import deframe_columns
    from kavro_schema.cli import top
    from kavro_schema.cli.listen import _Device
    from kavro_schema.wire import encode_framed

    class Queue:
        """A reader's face over batches handed out one a take (as a group
        member's are); every timeout asked is kept."""

        def __init__(self, sizes):
            self.batches = [deframe_columns(b"".join(encode_framed(1, i, 0, b"x") for i in range(n)))[0]
                            for n in sizes]
            self.timeouts = []

        async def poll_columns(self, max_frames=0, timeout=None):
            self.timeouts.append(timeout)
            return self.batches.pop(0) if self.batches else deframe_columns(b"")[0]

    async def gather(sizes, seconds_since_last, max_depth=400):
        reader = Queue(sizes)
        dv = top._DeviceView(_Device("/dev/x", reader, True))
        view = top._View([dv], None, max_depth)
        if seconds_since_last is not None:
            dv.gathered = clock.monotonic() - seconds_since_last
        soonest = await top._gather(view, None)
        assert set(reader.timeouts) == {0}  # never a wait: the loop is not woken by messages
        return soonest, dv.taken, len(reader.timeouts)

    async def main():
        # A quarter of the queue (100 of 400) or less since the last take:
        # the next drawing is soon enough.
        assert await gather([30, 20], 0.25) == (top._REFRESH_S, 50, 3)
        assert await gather([], None) == (top._REFRESH_S, 0, 1)
        # More, at 1,000 a second: back when another quarter is there.
        soonest, taken, _ = await gather([600, 400], 1.0)
        assert taken == 1000 and 0.1 <= soonest < top._REFRESH_S
        # However fast, never sooner than the floor.
        assert (await gather([1000] * 3, 0.001))[0] == top._GATHER_MIN_S
        # A device that keeps handing over is taken a bounded number of times.
        assert await gather([1] * 1000, 0.25) == (top._REFRESH_S, top._TAKES_PER_GATHER,
                                                 top._TAKES_PER_GATHER)

    asyncio.run(main())

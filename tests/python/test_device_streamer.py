"""examples/device_streamer, the device's end in C++, against the Python
Reader over a pseudo-terminal pair.

The streamer holds the master side (an inherited descriptor), a host process
runs a Reader on the slave side. The host is suspended (SIGSTOP: its I/O
thread stops reading too) and resumed: the streamer must report the stall, the
keyframes-only gate shedding video, then the recovery and the gate clearing,
while every telemetry message still arrives, in order, and the counts of both
sides agree. Both programs are driven by what they print, with bounded waits.

The streamer is the one the C++ build made (build/asan/examples by default,
or KAVRO_EXAMPLES_DIR); without it the tests are skipped, except in CI.
"""

from __future__ import annotations

import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
import tty
from collections.abc import Callable
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = Path(os.environ.get("KAVRO_EXAMPLES_DIR", ROOT / "build" / "asan" / "examples"))
STREAMER = EXAMPLES / "device_streamer"

# Generous: the streamer's stall threshold is 3 s and its gate 5 s, and a
# loaded machine (sanitizers, other jobs) stretches everything.
WAIT_S = 60.0

HOST = r"""
import signal, sys, time
from kavro_schema import Reader

stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)

telemetry = video = keyframes = replies = 0
in_order = True
with Reader(sys.argv[1], max_depth=1 << 20) as reader:
    print("host: started", flush=True)
    reader.send(9, 7, 0, b"ping")
    last = 0.0
    while not stop:
        for f in reader.poll_batch(100):
            if f.stream_id == 1:
                in_order = in_order and f.seq == telemetry
                telemetry += 1
            elif f.stream_id == 2:
                video += 1
                keyframes += bytes(f.payload[8:9]) == b"K"
            elif f.stream_id == 3:
                replies += f.seq == 7 and bytes(f.payload) == b"ping"
        now = time.monotonic()
        if now - last >= 0.1:
            last = now
            print(f"host: telemetry={telemetry} in_order={int(in_order)} video={video} "
                  f"keyframes={keyframes} replies={replies} dropped={reader.dropped()}", flush=True)
print(f"host: final telemetry={telemetry} in_order={int(in_order)} video={video} "
      f"keyframes={keyframes} replies={replies} dropped={reader.dropped()}", flush=True)
"""

FIELD = re.compile(r"(\w+)=(\S+)")


def fields(line: str) -> dict[str, str]:
    return dict(FIELD.findall(line))


class Lines:
    """The lines a process prints, read on a thread, waited for with a bound."""

    def __init__(self, stream) -> None:
        self.queue: queue.Queue[str] = queue.Queue()
        self.seen: list[str] = []
        self.stream = stream
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def close(self) -> None:
        """After the process ended: the reader reaches end of file, then the pipe is closed."""
        self.thread.join(timeout=WAIT_S)
        self.stream.close()

    def _pump(self, stream) -> None:
        for line in stream:
            self.queue.put(line.rstrip("\n"))

    def wait_for(self, what: str, test: Callable[[str], bool], timeout: float = WAIT_S) -> str:
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                tail = "\n".join(self.seen[-15:])
                raise AssertionError(f"no line showing {what} within {timeout} s; last lines:\n{tail}")
            try:
                line = self.queue.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            self.seen.append(line)
            if test(line):
                return line


def report(pred: Callable[[dict[str, str]], bool]) -> Callable[[str], bool]:
    def test(line: str) -> bool:
        return line.startswith("device_streamer: report") and pred(
            {k: v for k, v in fields(line).items()})
    return test


def n(f: dict[str, str], key: str) -> int:
    return int(f[key])


@pytest.fixture
def streamer_binary() -> Path:
    if not os.access(STREAMER, os.X_OK):
        if os.environ.get("CI"):
            pytest.fail(f"{STREAMER} was not built")
        pytest.skip(f"{STREAMER} not built (configure with -DKAVRO_BUILD_TESTS=ON)")
    return STREAMER


def test_streamer_survives_a_host_that_stops_reading(streamer_binary: Path, tmp_path: Path) -> None:
    master, slave = os.openpty()
    procs: list[subprocess.Popen[str]] = []
    readers: list[Lines] = []
    try:
        host = subprocess.Popen([sys.executable, "-c", HOST, os.ttyname(slave)],
                                stdout=subprocess.PIPE, text=True)
        procs.append(host)
        host_lines = Lines(host.stdout)
        readers.append(host_lines)
        host_lines.wait_for("the host's start", lambda l: l == "host: started")

        stderr_path = tmp_path / "streamer.err"
        with open(stderr_path, "w") as err:
            streamer = subprocess.Popen(
                [str(streamer_binary), "--fd", str(master), "--telemetry-hz", "20",
                 "--video-fps", "30", "--video-bytes", "2048", "--keyframe-every", "10",
                 "--bulk-depth", "4", "--report-ms", "100", "--linger-ms", "20000"],
                stdout=subprocess.PIPE, stderr=err, text=True, pass_fds=(master,))
        procs.append(streamer)
        out = Lines(streamer.stdout)
        readers.append(out)

        # Flowing: telemetry and video arrive, the host's message is answered.
        host_lines.wait_for("telemetry, video and the answer",
                            lambda l: (f := fields(l)) and n(f, "telemetry") >= 20
                            and n(f, "video") >= 10 and n(f, "replies") == 1)
        flowing = fields(out.wait_for("video written", report(lambda f: n(f, "written_bulk") > 0)))
        assert n(flowing, "stalls") == 0 and n(flowing, "door_dropped") == 0

        # The host stops reading: video is evicted, the gate goes to
        # keyframes only, then the link stalls and bulk is refused at the door.
        os.kill(host.pid, signal.SIGSTOP)
        stalled = fields(out.wait_for(
            "a stall with video shed",
            report(lambda f: f["stalled"] == "1" and f["keyframes_only"] == "1"
                   and n(f, "gate_shed") > 0 and n(f, "door_dropped") > 0)))
        assert n(stalled, "evicted_bulk") > 0 and n(stalled, "gate_activations") >= 1
        assert n(stalled, "evicted_control") == 0

        # The host reads again: the stall ends, and the gate clears at a keyframe.
        os.kill(host.pid, signal.SIGCONT)
        out.wait_for("the recovery", report(lambda f: f["stalled"] == "0" and n(f, "recoveries") == 1))
        cleared = fields(out.wait_for("the gate cleared", report(lambda f: f["keyframes_only"] == "0")))
        resumed_video = n(cleared, "written_bulk")
        out.wait_for("full-rate video again",
                     report(lambda f: n(f, "written_bulk") >= resumed_video + 15
                            and n(f, "gate_shed") == n(cleared, "gate_shed")))

        streamer.send_signal(signal.SIGTERM)
        final = fields(out.wait_for("the final line", lambda l: l.startswith("device_streamer: final")))
        assert streamer.wait(timeout=WAIT_S) == 0

        # Both sides agree: every telemetry message, every video frame
        # written, in order, nothing lost on the host.
        sent_telemetry = n(final, "telemetry")
        assert n(final, "written_control") == sent_telemetry + n(final, "replies")
        host_lines.wait_for(
            "everything the streamer wrote",
            lambda l: (f := fields(l)) and n(f, "telemetry") == sent_telemetry
            and n(f, "video") == n(final, "written_bulk"))
        host.send_signal(signal.SIGTERM)
        host_final = fields(host_lines.wait_for("the host's final line",
                                                lambda l: l.startswith("host: final")))
        assert host.wait(timeout=WAIT_S) == 0
        assert host_final["in_order"] == "1"
        assert n(host_final, "telemetry") == sent_telemetry
        assert n(host_final, "video") == n(final, "written_bulk")
        assert n(host_final, "replies") == n(final, "replies") == 1
        assert n(host_final, "dropped") == 0
        assert n(final, "links_lost") == 0 and n(final, "opens") == 1

        log = stderr_path.read_text()
        assert "kavro-schema: link stalled (no reader for 3000 ms) \u2014 shedding bulk/decimatable\n" in log
        assert "kavro-schema: link congested (video outbox evicting) \u2014 degrading to keyframes-only\n" in log
        assert "kavro-schema: link recovered (" in log
        assert "kavro-schema: link congestion cleared \u2014 resuming full-rate video (" in log
    finally:
        for p in procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
                p.kill()
                p.wait()
        for r in readers:
            r.close()
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        ([], "give exactly one of --port PATH and --fd N"),
        (["--port", "/dev/null", "--fd", "0"], "give exactly one of --port PATH and --fd N"),
        (["--port"], "--port needs a value"),
        (["--port", "/dev/null", "--telemetry-hz", "0"], "--telemetry-hz takes an integer from 1 to 10000, not '0'"),
        (["--port", "/dev/null", "--video-fps=abc"], "--video-fps takes an integer from 0 to 1000, not 'abc'"),
        (["--port", "/dev/null", "--frobnicate"], "unknown option --frobnicate"),
        (["--port", "/dev/null", "extra"], "unexpected argument 'extra'"),
        (["--fd", "987654"], "--fd 987654 is not an open descriptor"),
    ],
)
def test_streamer_refuses_bad_arguments_in_one_line(streamer_binary: Path, argv: list[str], message: str) -> None:
    r = subprocess.run([str(streamer_binary), *argv], capture_output=True, text=True, timeout=WAIT_S)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr == f"device_streamer: {message} (see --help)\n"


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        ([], "--port PATH is required"),
        (["--port", "/dev/null", "--count", "-1"], "--count takes an integer from 0 to 1099511627776, not '-1'"),
        (["--depth"], "--depth needs a value"),
    ],
)
def test_listener_refuses_bad_arguments_in_one_line(streamer_binary: Path, argv: list[str], message: str) -> None:
    r = subprocess.run([str(streamer_binary.parent / "host_listener"), *argv],
                       capture_output=True, text=True, timeout=WAIT_S)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", f"host_listener: {message} (see --help)\n")


@pytest.mark.parametrize("program", ["device_streamer", "host_listener"])
def test_help(streamer_binary: Path, program: str) -> None:
    r = subprocess.run([str(streamer_binary.parent / program), "--help"],
                       capture_output=True, text=True, timeout=WAIT_S)
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith(f"usage: {program} ")


def test_listener_prints_each_frame_and_ends_on_sigterm(streamer_binary: Path) -> None:
    """host_listener reading what device_streamer sends, over a pty pair."""
    master, slave = os.openpty()
    # Raw from the start: what the streamer writes before the listener has
    # opened the port waits in the terminal as it was sent (a cooked
    # terminal would echo it back and edit it as lines).
    tty.setraw(slave)
    try:
        listener = subprocess.Popen([str(streamer_binary.parent / "host_listener"), "--port", os.ttyname(slave)],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = Lines(listener.stdout)
        streamer = subprocess.run(
            [str(streamer_binary), "--fd", str(master), "--count", "30", "--telemetry-hz", "200",
             "--video-fps", "0", "--report-ms", "60000"],
            capture_output=True, text=True, pass_fds=(master,), timeout=WAIT_S)
        assert streamer.returncode == 0, streamer.stderr
        seqs = []
        while len(seqs) < 30:
            line = lines.wait_for("a telemetry frame", lambda l: l.startswith("stream=1 "))
            f = fields(line)
            assert re.fullmatch(r"\d+\.\d{9}", f["ts"]) and int(f["rx_ns"]) > 0 and f["size"] == "24"
            seqs.append(int(f["seq"]))
        assert seqs == list(range(30))
        listener.send_signal(signal.SIGTERM)
        assert listener.wait(timeout=WAIT_S) == 0
        assert re.match(r"host_listener: 30 frames printed, 0 dropped", listener.stderr.read())
    finally:
        if listener.poll() is None:
            listener.kill()
            listener.wait()
        lines.close()
        listener.stderr.close()
        os.close(master)
        os.close(slave)

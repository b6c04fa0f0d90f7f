"""Reader over real pseudo-terminals: the test holds the master as the device."""

from __future__ import annotations

import _thread
import gc
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

import kavro_schema
from kavro_schema import Reader

import oracle
from conftest import PtyDevice


def io_threads() -> set[str]:
    """The ids of this process's Reader I/O threads. Counting every task would
    also count a thread of an earlier test that has finished but is still
    listed for a moment, or one another library starts."""
    found = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "ks_ep_io":
                    found.add(tid)
        except FileNotFoundError:
            pass  # gone while we looked
    return found


def started_io_thread(before: set[str]) -> str:
    """The one I/O thread that is new since `before`. The thread names itself
    once it runs, which may be a moment after start() has returned."""
    deadline = time.monotonic() + 10.0
    new = io_threads() - before
    while not new and time.monotonic() < deadline:
        time.sleep(0.005)
        new = io_threads() - before
    assert len(new) == 1, new
    return new.pop()


def poll_until(reader: Reader, count: int, timeout: float = 10.0, max_frames: int = 0) -> list:
    frames: list = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        frames.extend(reader.poll_batch(100, max_frames))
    return frames


@pytest.fixture
def reader(device):
    r = Reader(device.path)
    r.start()
    yield r
    r.stop()


def test_reexported():
    assert kavro_schema.Reader is kavro_schema._creader.Reader


def test_frames_arrive_in_order_in_batches(device, reader):
    sent = [(i % 4, i, 1_000_000_000 * i + 7, os.urandom(i % 300)) for i in range(500)]
    device.write(b"".join(oracle.encode_framed(*m) for m in sent))
    got = poll_until(reader, len(sent))
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in got] == sent
    assert reader.dropped() == 0


def test_max_frames_and_order_across_polls(device, reader):
    device.write(b"".join(oracle.encode_framed(2, i, 0, b"y") for i in range(40)))
    seqs = []
    deadline = time.monotonic() + 10
    while len(seqs) < 40 and time.monotonic() < deadline:
        batch = reader.poll_batch(100, 7)
        assert len(batch) <= 7
        seqs.extend(f.seq for f in batch)
    assert seqs == list(range(40))


def test_depth_bound_keeps_the_newest_and_counts_drops(device):
    r = Reader(device.path, max_depth=5)
    r.start()
    try:
        device.write(b"".join(oracle.encode_framed(3, i, 0, b"z") for i in range(50)))
        # The last frame's arrival shows the whole burst was read; then stop
        # so the inbox is frozen and inspected without racing the I/O thread.
        deadline = time.monotonic() + 10
        while r.dropped() < 45 and time.monotonic() < deadline:
            time.sleep(0.01)
        r.stop()
        got = r.poll_batch(0)
        assert [f.seq for f in got] == list(range(45, 50))
        assert r.dropped() == 45
        assert r.poll_batch(1000) == []  # stopped: never waits
    finally:
        r.stop()
    assert r.dropped() == 45  # not reset by stop


def test_send_reaches_the_device_and_parses_with_protobuf(device, reader):
    cases = [
        (1, 2, 1_500_000_000, b"abc"),  # 1 s and 500000000 ns
        (0, 0, -1, b""),  # 0 s and -1 ns
        (4294967295, 4294967295, -1_500_000_000, "h\u00e9llo"),  # str sent as UTF-8
        (7, 8, 2**63 - 1, bytearray(b"\x00\x01\x00")),
        (9, 9, -(2**63), b"min"),
    ]
    for c in cases:
        reader.send(*c)
    raw = b""
    while raw.count(b"\x00") < len(cases):
        raw += device.raw_bytes()
    records = raw.split(b"\x00")[: len(cases)]
    for (stream_id, seq, ts_ns, payload), record in zip(cases, records):
        frame = oracle.cobs.decode(record)
        assert oracle.crc16(frame[:-2]) == int.from_bytes(frame[-2:], "little")
        header = oracle.Header.FromString(frame[1 : 1 + frame[0]])
        seconds, nanos = oracle.split_ts(ts_ns)
        assert (header.stream_id, header.seq) == (stream_id, seq)
        assert (header.ts.seconds, header.ts.nanos) == (seconds, nanos)
        assert header.HasField("ts")
        assert seconds * 10**9 + nanos == ts_ns
        expected = payload.encode() if isinstance(payload, str) else bytes(payload)
        assert frame[1 + frame[0] : -2] == expected
    # And back through the decoder: ts_ns recombines exactly.
    frames, _ = kavro_schema.deframe(raw)
    assert [f.ts_ns for f in frames] == [c[2] for c in cases]


def test_message_sent_before_start_is_written_after(device):
    r = Reader(device.path)
    try:
        r.send(5, 1, 0, b"early")
        r.send(5, 2, 0, b"early too")
        # Waiting on the control lane until the I/O thread runs.
        assert (r.stats().queued_control, r.stats().queued_bulk) == (2, 0)
        r.start()
        assert [(f.stream_id, bytes(f)) for f in device.read_frames(2)] == [(5, b"early"), (5, b"early too")]
        assert wait_for(lambda: r.stats().frames_written_control == 2)
        assert r.stats().queued_control == 0
    finally:
        r.stop()


@pytest.mark.parametrize(
    ("method", "args"),
    [
        ("send", (4294967296, 0, 0, b"")),
        ("send", (0, -1, 0, b"")),
        ("send", (0, 0, 1.5, b"")),
        ("send", (0, 0, 2**63, b"")),
        ("send", (0, 0, 0, memoryview(b"x"))),
        ("send", (0, 0, 0, None)),
        # Numbers int() would truncate are not integers either.
        ("send", (Decimal("1.5"), 0, 0, b"")),
        ("send", (0, 0, Fraction(3, 2), b"")),
        ("poll_batch", (2**31,)),
        ("poll_batch", (0, -1)),
        ("poll_batch", (0.5,)),
    ],
)
def test_bad_arguments_raise_type_error(method, args):
    r = Reader("/nonexistent/kavro-test-device")
    with pytest.raises(TypeError):
        getattr(r, method)(*args)


@pytest.mark.parametrize("args", [(5,), ("/dev/null", -1), ("/dev/null", 1.0), (None,)])
def test_bad_constructor_arguments(args):
    with pytest.raises(TypeError):
        Reader(*args)


class Index:
    """An integer that is not an int, as a numpy integer is."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


def test_objects_that_stand_for_integers_are_accepted(device):
    r = Reader(bytearray(device.path.encode()), max_depth=Index(8))
    assert r.poll_batch(Index(0), max_frames=Index(1)) == []
    r.send(Index(5), Index(6), Index(-7), bytearray(b"indexed"))
    r.start()
    try:
        [f] = device.read_frames(1)
        assert (f.stream_id, f.seq, f.ts_ns, bytes(f)) == (5, 6, -7, b"indexed")
    finally:
        r.stop()


@pytest.mark.parametrize("path", ["/dev/null\x00/x", b"/tmp\x00"])
def test_path_with_a_zero_byte_is_refused(path):
    # It would name some other file to the C library.
    with pytest.raises(ValueError, match="embedded null byte"):
        Reader(path)


def test_missing_device_is_not_an_error():
    r = Reader("/nonexistent/kavro-test-device")
    r.start()
    t0 = time.monotonic()
    assert r.poll_batch(100) == []
    assert time.monotonic() - t0 >= 0.09  # waited about its timeout
    assert r.poll_batch(0) == []
    assert r.poll_batch(-5) == []
    r.stop()


def test_never_started_reader_waits_its_timeout():
    r = Reader(b"/nonexistent/kavro-test-device")
    r.stop()  # before start: nothing happens, the inbox stays open
    t0 = time.monotonic()
    assert r.poll_batch(50) == []
    assert time.monotonic() - t0 >= 0.045


def wait_for(condition, timeout: float = 10.0) -> bool:
    """Checks `condition` until it holds or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)  # lets the other threads run; the condition decides
    return True


def asleep_in_call(thread: threading.Thread, func) -> bool:
    """Whether `thread` is inside the call on the first line of `func`'s body
    and asleep in the kernel.

    Asked by a thread that holds the interpreter lock. A thread can give up
    the lock on that line only inside the call (the interpreter switches
    threads at function entry, at loop edges and after calls, and the call
    waits far longer than the test runs), so a thread asleep there has let go
    of the lock inside the native call and is blocked in it.
    """
    frame = sys._current_frames().get(thread.ident)
    if frame is None or frame.f_code is not func.__code__:
        return False
    if frame.f_lineno != func.__code__.co_firstlineno + 1:
        return False
    try:
        with open(f"/proc/self/task/{thread.native_id}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state == "S"


def test_stop_from_another_thread_wakes_a_long_poll(device):
    r = Reader(device.path)
    r.start()
    result = {}

    def poller():
        result["frames"] = r.poll_batch(60_000)

    t = threading.Thread(target=poller)
    t.start()
    # A stop before the poll waits would only make the poll return at once
    # without testing the wake-up: wait until it is blocked in the wait.
    assert wait_for(lambda: asleep_in_call(t, poller)), "the poll never started waiting"
    t0 = time.monotonic()
    r.stop()
    t.join(10)
    assert not t.is_alive()
    assert time.monotonic() - t0 < 5
    assert result["frames"] == []


def test_restarted_reader_waits_again(device):
    r = Reader(device.path)
    r.start()
    r.start()  # a second start does nothing
    r.stop()
    r.stop()
    assert r.poll_batch(2000) == []  # stopped: returns at once (else this test takes 2 s)
    r.start()
    try:
        device.write(oracle.encode_framed(6, 1, 0, b"again"))
        frames = poll_until(r, 1)
        assert [bytes(f) for f in frames] == [b"again"]
        # Running again, with nothing queued: the poll waits out its timeout
        # instead of returning at once (which made every polling loop spin).
        t0 = time.monotonic()
        assert r.poll_batch(200) == []
        assert time.monotonic() - t0 >= 0.19
    finally:
        r.stop()


def test_start_after_stop_opens_the_device_at_once(device):
    # Each start() opens a device that is there in its first pass, however
    # recently the previous run opened it: the watchdog's 10 s spacing
    # between its requests does not carry over a stop. The wait below is
    # only a bound for a broken build; a pass takes milliseconds.
    r = Reader(device.path)
    try:
        for seq in range(4):
            r.start()
            assert wait_for(lambda: r.connected, 5), f"start {seq + 1}: not connected"
            device.write(oracle.encode_framed(6, seq, 0, b"again"))
            assert [f.seq for f in poll_until(r, 1)] == [seq]
            r.stop()
            assert not r.connected
    finally:
        r.stop()
    assert r.stats().links_lost == 0


def test_send_overlapping_stop_and_start_writes_nowhere_else(device):
    # Descriptors the program opens while the Reader is stopped may get the
    # numbers the Reader just closed; a send racing the stop must never write
    # into them.
    r = Reader(device.path)
    r.start()
    done = threading.Event()
    errors: list[BaseException] = []

    def sender() -> None:
        try:
            seq = 0
            while not done.is_set():
                r.send(stream_id=1, seq=seq, ts_ns=0, payload=b"x")
                seq += 1
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    senders = [threading.Thread(target=sender) for _ in range(2)]
    for t in senders:
        t.start()
    pipes = []
    try:
        for _ in range(100):
            r.stop()
            rd, wr = os.pipe()
            os.set_blocking(rd, False)
            pipes.append((rd, wr))
            r.start()
    finally:
        done.set()
        for t in senders:
            t.join(10)
        r.stop()
    try:
        assert not errors
        assert not any(t.is_alive() for t in senders)
        for rd, _ in pipes:
            with pytest.raises(BlockingIOError):
                os.read(rd, 64)
    finally:
        for rd, wr in pipes:
            os.close(rd)
            os.close(wr)


def test_concurrent_stops_join_once(device):
    for _ in range(20):
        r = Reader(device.path)
        r.start()
        barrier = threading.Barrier(4)

        def stopper():
            barrier.wait()
            r.stop()

        threads = [threading.Thread(target=stopper) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert not any(t.is_alive() for t in threads)


def test_poll_releases_the_interpreter_lock(device, reader):
    frames = device.write_during(oracle.encode_framed(1, 42, 0, b"from another thread"),
                                 lambda: reader.poll_batch(10_000))
    assert [f.seq for f in frames] == [42]


def test_freeing_a_running_reader_joins_its_thread(device):
    before = io_threads()
    r = Reader(device.path)
    r.start()
    tid = started_io_thread(before)
    del r
    gc.collect()
    # The join has returned; the kernel may list the finished thread a moment
    # longer.
    assert wait_for(lambda: tid not in io_threads())


def test_device_that_appears_after_construction():
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyKAVRO")
        r = Reader(link)  # nothing there yet
        dev = PtyDevice()
        try:
            os.symlink(dev.path, link)
            r.start()  # the first tick opens it
            dev.write(oracle.encode_framed(1, 1, 0, b"hello"))
            assert [bytes(f) for f in poll_until(r, 1)] == [b"hello"]
        finally:
            r.stop()
            dev.close()


def test_device_that_vanishes_and_returns():
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyKAVRO")
        first = PtyDevice()
        os.symlink(first.path, link)
        r = Reader(link)
        r.start()
        second = PtyDevice()
        try:
            first.write(oracle.encode_framed(1, 1, 0, b"one"))
            assert [bytes(f) for f in poll_until(r, 1)] == [b"one"]
            # Re-enumerated: the path now leads to a new terminal, and the old
            # one goes away under the open descriptor.
            os.replace(_symlink_to(second.path, tmp), link)
            first.close()
            second.write(oracle.encode_framed(1, 2, 0, b"two"))
            assert [bytes(f) for f in poll_until(r, 1)] == [b"two"]
            r.send(1, 3, 0, b"back")
            assert [bytes(f) for f in second.read_frames(1)] == [b"back"]
        finally:
            r.stop()
            first.close()
            second.close()


def test_device_that_returns_is_opened_without_waiting_for_the_retry():
    # The device goes away under the open descriptor and its path with it;
    # the watchdog's retry right after the loss fails, and the next is 10 s
    # away. The path coming back is noticed within a 200 ms check and opened
    # at once.
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyKAVRO")
        first = PtyDevice()
        os.symlink(first.path, link)
        r = Reader(link)
        r.start()
        second = PtyDevice()
        try:
            first.write(oracle.encode_framed(1, 1, 0, b"one"))
            assert [bytes(f) for f in poll_until(r, 1)] == [b"one"]
            os.unlink(link)
            first.close()
            # The retry right after the loss finds nothing; the next is 10 s away.
            deadline = time.monotonic() + 10
            while r.stats().reopen_failures == 0 and time.monotonic() < deadline:
                r.poll_batch(20)
            assert r.stats().reopen_failures >= 1
            os.symlink(second.path, link)
            back = time.monotonic()
            # Only once the Reader has opened it is the terminal raw; until
            # then what is written could be echoed or changed. Write until
            # something arrives.
            got: list[bytes] = []
            seq = 2
            while not got and time.monotonic() - back < 9:
                second.write(oracle.encode_framed(1, seq, 0, b"two"))
                seq += 1
                got = [bytes(f) for f in r.poll_batch(100)]
            assert got and got[0] == b"two"
            assert time.monotonic() - back < 9  # well before the 10 s retry
        finally:
            r.stop()
            first.close()
            second.close()


def _symlink_to(target: str, directory: str) -> str:
    tmp = os.path.join(directory, "next")
    os.symlink(target, tmp)
    return tmp


# -- with and for ------------------------------------------------------------


def wait_until_received(reader: Reader, count: int, timeout: float = 10.0) -> None:
    """Until the I/O thread has decoded `count` frames (queued, not taken)."""
    assert wait_for(lambda: reader.stats().records_received >= count, timeout), reader.stats()


def test_with_block_starts_and_stops_the_reader(device):
    before = io_threads()
    with Reader(device.path) as r:
        assert isinstance(r, Reader)
        tid = started_io_thread(before)
        device.write(oracle.encode_framed(1, 1, 0, b"in the block"))
        assert [bytes(f) for f in poll_until(r, 1)] == [b"in the block"]
    assert "running=False" in repr(r)
    assert wait_for(lambda: tid not in io_threads())
    # An exception leaving the block goes on, and the Reader is stopped all the same.
    before = io_threads()
    with pytest.raises(ZeroDivisionError):
        with Reader(device.path) as r:
            tid = started_io_thread(before)
            1 / 0
    assert "running=False" in repr(r)
    assert wait_for(lambda: tid not in io_threads())


def test_for_loop_yields_queued_frames_after_a_stop_then_ends(device, reader):
    device.write(b"".join(oracle.encode_framed(2, i, i, b"x" * i) for i in range(5)))
    wait_until_received(reader, 5)
    seqs = []
    for f in reader:
        seqs.append(f.seq)
        if len(seqs) == 1:
            reader.stop()  # the four still queued come, then the loop ends
    assert seqs == [0, 1, 2, 3, 4]


def test_leaving_a_loop_early_leaves_the_rest_queued(device, reader):
    device.write(b"".join(oracle.encode_framed(3, i, 0, b"y") for i in range(3)))
    wait_until_received(reader, 3)
    for f in reader:
        assert f.seq == 0
        break
    assert [f.seq for f in reader.poll_batch(0)] == [1, 2]


def test_loop_over_a_reader_never_started_ends_at_once():
    r = Reader("/nonexistent/kavro-test-device")
    result = []
    t = threading.Thread(target=lambda: result.append(list(r)), daemon=True)
    t.start()
    t.join(10)
    assert not t.is_alive(), "the loop waited on a Reader that was never started"
    assert result == [[]]


def test_stop_from_another_thread_ends_a_waiting_loop(device, reader):
    got = []

    def consume():
        for f in reader:
            got.append(f)

    t = threading.Thread(target=consume)
    t.start()
    assert wait_for(lambda: asleep_in_call(t, consume)), "the loop never started waiting"
    reader.stop()
    t.join(10)
    assert not t.is_alive()
    assert got == []


class Interrupted(Exception):
    pass


def _interrupted(signum, frame):
    raise Interrupted


def test_ctrl_c_ends_a_waiting_loop(device, reader):
    # SIGINT's handler raises KeyboardInterrupt; this one raises an Exception
    # of the test's own, so that a loop that overlooks it fails this test
    # rather than interrupting the whole session when the signal comes through
    # later.
    main = threading.current_thread()
    done = threading.Event()

    def consume():
        for _ in reader:
            pass

    def interrupter():
        if wait_for(lambda: asleep_in_call(main, consume)):
            _thread.interrupt_main(signal.SIGINT)
        # A loop that never looks at signals would wait for ever: end it
        # (the test then fails on the missing exception).
        if not done.wait(10):
            reader.stop()

    previous = signal.signal(signal.SIGINT, _interrupted)
    t = threading.Thread(target=interrupter)
    t.start()
    try:
        with pytest.raises(Interrupted):
            consume()
    finally:
        done.set()
        t.join(20)
        signal.signal(signal.SIGINT, previous)


# Runs in a child process: a loop that kept the interpreter lock while it
# waits would hang there, and the parent gives up on it instead of hanging.
_LOOP_RELEASES_THE_LOCK = r"""
import os, sys, threading, tty
from kavro_schema import Reader
from kavro_schema.wire import encode_framed

master, slave = os.openpty()
tty.setraw(slave)
armed = threading.Event()

def helper():
    if armed.wait(10):
        os.write(master, encode_framed(1, 42, 0, b"from another thread"))

with Reader(os.ttyname(slave)) as reader:
    t = threading.Thread(target=helper)
    sys.setswitchinterval(1000)
    t.start()
    armed.set()
    for frame in reader:
        print(frame.seq)
        break
    sys.setswitchinterval(0.005)
    t.join(10)
"""


def test_loop_releases_the_interpreter_lock_while_it_waits():
    # As for poll_batch: with forced thread switches put off, the helper can
    # write its frame only while the loop waits without the lock, and that
    # frame is what ends the wait.
    try:
        proc = subprocess.run(
            [sys.executable, "-c", _LOOP_RELEASES_THE_LOCK],
            capture_output=True, text=True, timeout=60,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the loop kept the interpreter lock while it waited")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["42"]


def test_repr_shows_path_running_and_connected(device):
    r = Reader(device.path)
    assert repr(r) == f"<kavro_schema.Reader path={device.path!r} running=False connected=True>"
    r.start()
    try:
        assert repr(r) == f"<kavro_schema.Reader path={device.path!r} running=True connected=True>"
    finally:
        r.stop()
    assert repr(Reader(b"/nonexistent/\xff")) == (
        "<kavro_schema.Reader path='/nonexistent/\\udcff' running=False connected=False>"
    )

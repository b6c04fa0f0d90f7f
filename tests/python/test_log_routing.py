"""The library's lines routed to `logging` and back to file descriptor 2."""

from __future__ import annotations

import logging
import os
import re
import tempfile
import threading
import time

import pytest

from kavro_schema import Reader, StreamDecoder, _logbridge, log_to_logging, log_to_stderr

import oracle
from conftest import PtyDevice

DAMAGED = oracle.damaged_records()


class Lines(logging.Handler):
    """Keeps (level, message) of every record."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[tuple[int, str]] = []
        self.mu = threading.Lock()

    def emit(self, record: logging.LogRecord) -> None:
        with self.mu:
            self.records.append((record.levelno, record.getMessage()))

    def take(self) -> list[tuple[int, str]]:
        with self.mu:
            taken, self.records = self.records, []
        return taken


@pytest.fixture
def lines():
    logger = logging.getLogger("kavro_schema")
    handler = Lines()
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        log_to_stderr()
        logger.removeHandler(handler)
        logger.setLevel(old_level)


def wait_for(condition, timeout: float = 10.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)


def test_lines_reach_logging_and_go_back_to_fd_2(lines, capfd):
    data = b"".join(record for _, record, _ in DAMAGED)
    fd2 = "".join(line + "\n" for _, _, line in DAMAGED)
    warnings = [(logging.WARNING, line) for _, _, line in DAMAGED]
    cap = "kavro-schema: receive buffer over 10 bytes without a delimiter \u2014 discarding the unfinished record"

    log_to_logging()
    dec = StreamDecoder(max_record_bytes=10)
    dec.feed(data)
    # Delivered by the time feed returns, in order, with nothing on fd 2.
    assert lines.take() == warnings
    dec.feed(b"\x01" * 11)
    assert lines.take() == [(logging.ERROR, cap)]
    dec.feed(b"\x00\x02")
    assert dec.flush() == 1
    assert lines.take() == [(logging.WARNING, "kavro-schema: unfinished record at end of stream (1 bytes)")]
    assert capfd.readouterr().err == ""

    log_to_stderr()
    dec.feed(data)
    dec.feed(b"\x01" * 11)
    dec.feed(b"\x00\x02")
    assert dec.flush() == 1
    assert capfd.readouterr().err == fd2 + cap + "\n"
    assert lines.take() == []

    # And routed again.
    log_to_logging()
    dec.feed(data[:8])
    assert lines.take() == warnings[:1]
    assert capfd.readouterr().err == ""


def test_lines_of_the_io_thread_arrive_without_any_call(lines, device, capfd):
    log_to_logging()
    reader = Reader(device.path)
    reader.start()
    try:
        device.write(DAMAGED[3][1])
        # No poll_batch, stats or feed: the delivery thread brings it.
        wait_for(lambda: lines.records, what="a line delivered")
        assert lines.take() == [(logging.WARNING, DAMAGED[3][2])]
    finally:
        reader.stop()
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("routed", [False, True])
def test_link_lost_and_reopened_are_told_only_to_logging(lines, capfd, routed):
    if routed:
        log_to_logging()
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyKAVRO")
        first = PtyDevice()
        os.symlink(first.path, link)
        reader = Reader(link)
        reader.start()
        second = PtyDevice()
        try:
            wait_for(lambda: reader.connected, what="first open")
            os.symlink(second.path, link + ".next")
            os.replace(link + ".next", link)
            first.close()
            wait_for(lambda: reader.stats().opens == 2, what="reopened")
        finally:
            reader.stop()
            first.close()
            second.close()
    log_to_stderr()  # what is queued is delivered first
    got = lines.take()
    if routed:
        assert got in (
            [(logging.INFO, "kavro-schema: link lost (read failed)"), (logging.INFO, "kavro-schema: link reopened")],
            [(logging.INFO, "kavro-schema: link lost (peer closed)"), (logging.INFO, "kavro-schema: link reopened")],
        )
    else:
        assert got == []
    assert capfd.readouterr().err == ""


def test_a_flood_is_bounded_and_its_loss_counted(lines, device, capfd):
    # The handler holds up delivery while the device sends far more damaged
    # records than the queue holds: the I/O thread never waits, the queue
    # keeps at most its bound, and every line is either delivered or counted
    # as lost.
    flood = 10_000
    release = threading.Event()
    held = threading.Event()

    class Slow(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            held.set()
            release.wait(30)

    slow = Slow()
    logging.getLogger("kavro_schema").addHandler(slow)
    reader = Reader(device.path)
    lost_before = reader.stats().log_lines_lost
    log_to_logging()
    reader.start()
    try:
        wait_for(lambda: reader.connected, what="connected")
        device.write(DAMAGED[1][1] * flood + oracle.encode_framed(1, 1, 0, b"end"))
        # stream_stats() delivers nothing, so it can watch for the last record
        # while the delivery thread is held in the handler.
        wait_for(lambda: 1 in reader.stream_stats(), what="the flood decoded")
        assert held.is_set()
        release.set()
        stats = reader.stats()  # delivers what is left
    finally:
        release.set()
        reader.stop()
        logging.getLogger("kavro_schema").removeHandler(slow)
    got = lines.take()
    damage = [m for level, m in got if m == DAMAGED[1][2]]
    lost = stats.log_lines_lost - lost_before
    assert stats.damaged_too_short == flood
    assert len(damage) + lost == flood
    # At most one queue's worth was taken before the handler held, and one
    # queue's worth waited behind it.
    assert len(damage) <= 2 * 1024 and lost >= flood - 2 * 1024
    told = [re.fullmatch(r"kavro-schema: (\d+) log lines lost \(the queue to logging was full\)", m) for _, m in got]
    assert sum(int(m[1]) for m in told if m) == lost
    assert all(level == logging.WARNING for (level, _), m in zip(got, told) if m)
    assert capfd.readouterr().err == ""


def test_switching_is_idempotent(lines):
    log_to_logging()
    log_to_logging()
    assert _logbridge._thread is not None and _logbridge._thread.is_alive()
    log_to_stderr()
    log_to_stderr()
    assert _logbridge._thread is None


class Raising(logging.Handler):
    """Raises `exc` from its first `times` records."""

    def __init__(self, exc: BaseException, times: int = 1_000_000) -> None:
        super().__init__()
        self.exc = exc
        self.times = times

    def emit(self, record: logging.LogRecord) -> None:
        if self.times > 0:
            self.times -= 1
            raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), ValueError("handler failed")])
def test_an_interrupt_during_delivery_reaches_the_caller_a_failure_does_not(lines, monkeypatch, exc):
    # Ctrl-C can land while a call delivers lines to logging; it must leave
    # the call, not vanish as unraisable. A handler's own failure must not
    # cost the caller its frames.
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    raising = Raising(exc)
    logger = logging.getLogger("kavro_schema")
    logger.addHandler(raising)
    dec = StreamDecoder()
    data = DAMAGED[0][1] + oracle.encode_framed(1, 1, 0, b"kept")
    log_to_logging()
    try:
        # Holding the delivery lock keeps the delivery thread out, so the
        # line is delivered by this thread's feed (the lock is reentrant).
        with _logbridge._deliver_lock:
            if isinstance(exc, KeyboardInterrupt):
                with pytest.raises(KeyboardInterrupt):
                    dec.feed(data)
                assert unraisable == []
            else:
                assert [bytes(f) for f in dec.feed(data)] == [b"kept"]
                assert [type(u.exc_value) for u in unraisable] == [ValueError]
    finally:
        logger.removeHandler(raising)
    assert lines.take() == [(logging.WARNING, DAMAGED[0][2])]


def test_a_failing_handler_does_not_stop_the_delivery_thread(lines, device, capsys):
    logger = logging.getLogger("kavro_schema")
    raising = Raising(ValueError("once"), times=1)
    logger.addHandler(raising)
    log_to_logging()
    reader = Reader(device.path)
    reader.start()
    try:
        device.write(DAMAGED[1][1])
        wait_for(lambda: lines.records, what="the first line")
        device.write(DAMAGED[2][1])
        # Nothing is called on the Reader: only the delivery thread delivers.
        wait_for(lambda: len(lines.records) == 2, what="the second line")
    finally:
        logger.removeHandler(raising)
        reader.stop()
    assert [m for _, m in lines.take()] == [DAMAGED[1][2], DAMAGED[2][2]]
    assert "ValueError: once" in capsys.readouterr().err

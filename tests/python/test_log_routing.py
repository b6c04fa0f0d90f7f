"""The library's lines routed to `logging` and back to file descriptor 2."""

from __future__ import annotations

import _thread
import logging
import re
import signal
import sys
import threading
import time

import pytest

from kavro_schema import Reader, StreamDecoder, _logbridge, log_to_logging, log_to_stderr

import oracle

DAMAGED = oracle.damaged_records()
QUEUE_LINES = 1024  # lines the native queue to logging holds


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
def test_link_lost_and_reopened_are_told_only_to_logging(lines, replug_device, capfd, routed):
    if routed:
        log_to_logging()
    reader = Reader(replug_device.path)
    reader.start()
    try:
        wait_for(lambda: reader.connected, what="first open")
        replug_device.replug()
        wait_for(lambda: reader.stats().opens == 2, what="reopened")
    finally:
        reader.stop()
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


def test_a_stop_asked_for_just_before_the_thread_waits_is_not_missed(monkeypatch):
    # The delivery thread is held between looking at its state and starting
    # its wait until the stop has been asked for: the wait must see that
    # stop and end at once, not wait out its whole period (here a minute).
    real = _logbridge._creader
    woken = threading.Event()

    class Held:
        def __getattr__(self, name):
            return getattr(real, name)

        def _wake_log_waiters(self) -> None:
            real._wake_log_waiters()
            woken.set()

        def _wait_log_lines(self, *args):
            assert woken.wait(30)
            return real._wait_log_lines(*args)

    monkeypatch.setattr(_logbridge, "_WAIT_MS", 60_000)
    monkeypatch.setattr(_logbridge, "_creader", Held())
    log_to_logging()
    stopper = threading.Thread(target=log_to_stderr, daemon=True)
    stopper.start()
    stopper.join(30)
    assert not stopper.is_alive() and _logbridge._thread is None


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


KEPT = [(1, 1, b"one"), (1, 2, b"two")]
AFTER = (1, 3, b"after")


def encoded(rows) -> bytes:
    return b"".join(oracle.encode_framed(sid, seq, seq, payload) for sid, seq, payload in rows)


def rows_of(batch) -> list[tuple[int, int, bytes]]:
    """(stream_id, seq, payload) of a list of Frames or a Columns."""
    return [(f.stream_id, f.seq, bytes(f.payload)) for f in batch]


@pytest.mark.parametrize(
    "interrupted, following",
    [("feed", "feed"), ("feed_columns", "feed_columns"), ("feed", "feed_columns"), ("feed_columns", "feed")],
)
def test_an_interrupt_during_delivery_leaves_the_feed_and_keeps_its_frames(lines, monkeypatch, interrupted, following):
    # Ctrl-C can land while a feed delivers lines to logging: it must leave
    # the call, not vanish as unraisable, and the frames decoded from the
    # input the call consumed come first in the next call instead of being
    # lost with it.
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    raising = Raising(KeyboardInterrupt(), times=1)
    logger = logging.getLogger("kavro_schema")
    logger.addHandler(raising)
    dec = StreamDecoder()
    log_to_logging()
    try:
        # Holding the delivery lock keeps the delivery thread out, so the
        # line is delivered by this thread's feed (the lock is reentrant).
        with _logbridge._deliver_lock:
            with pytest.raises(KeyboardInterrupt):
                getattr(dec, interrupted)(DAMAGED[0][1] + encoded(KEPT))
            got = getattr(dec, following)(encoded([AFTER]))
    finally:
        logger.removeHandler(raising)
    assert rows_of(got) == KEPT + [AFTER]
    assert unraisable == []
    assert lines.take() == [(logging.WARNING, DAMAGED[0][2])]
    # Counted once, when they were decoded.
    assert dec.stats().records_received == 3
    assert dec.stream_stats()[1].messages == 3


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt whatever this run inherited: a shell
    starts background jobs with it ignored, and interrupt_main then does
    nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("columns", [False, True], ids=["message path", "column path"])
@pytest.mark.parametrize(
    "call, interrupt",
    [
        ("poll_batch", "a logging handler"),
        ("poll_batch", "a signal during the wait"),
        ("poll_columns", "a signal during the wait"),
    ],
)
def test_an_interrupt_in_a_poll_puts_the_batch_back(lines, device, call, interrupt, columns, sigint_raises):
    # The batch is taken before the call returns; Ctrl-C that lands in a
    # logging handler, or while the call waited, leaves the call and the batch
    # waits for the next one.
    reader = Reader(device.path, columns=columns)
    poll = getattr(reader, call)
    logger = logging.getLogger("kavro_schema")
    raising = Raising(KeyboardInterrupt(), times=1)
    reader.start()
    try:
        wait_for(lambda: reader.connected, what="connected")
        if interrupt == "a logging handler":
            logger.addHandler(raising)
            log_to_logging()
            with _logbridge._deliver_lock:
                device.write(DAMAGED[0][1] + encoded(KEPT))
                # stream_stats() delivers nothing: the line waits for the poll.
                wait_for(lambda: 1 in reader.stream_stats() and reader.stream_stats()[1].messages == 2)
                with pytest.raises(KeyboardInterrupt):
                    poll(0)
            assert lines.take() == [(logging.WARNING, DAMAGED[0][2])]
        else:
            main = threading.get_ident()
            failed = []

            def interrupt_the_wait(poll_line: int) -> None:
                # The poll's line runs no bytecode that could take the
                # interrupt before the call itself, and the main thread
                # lets go of the interpreter on that line only in the
                # call's wait: once seen there, it is waiting.
                try:
                    wait_for(lambda: sys._current_frames()[main].f_lineno == poll_line, what="the wait")
                    _thread.interrupt_main()
                    device.write(encoded(KEPT))
                except BaseException as exc:  # reported by the main thread
                    failed.append(exc)

            poll_line = sys._getframe().f_lineno + 4
            helper = threading.Thread(target=interrupt_the_wait, args=(poll_line,))
            helper.start()
            with pytest.raises(KeyboardInterrupt):
                poll(10_000)
            helper.join()
            assert failed == []
            wait_for(lambda: reader.stream_stats()[1].messages == 2, what="both frames read")
        # A frame is counted in stream_stats() a moment before it is queued,
        # so the second one may come with a later poll.
        rows = rows_of(poll(0))
        deadline = time.monotonic() + 10.0
        while len(rows) < len(KEPT) and time.monotonic() < deadline:
            rows += rows_of(poll(100))
        assert rows == KEPT
        assert reader.dropped() == 0
    finally:
        logger.removeHandler(raising)
        reader.stop()


def test_a_failing_handler_costs_no_other_handler_or_line(lines, capsys):
    # A handler that raises on every line: each failure goes to that
    # handler's own handleError, and every other handler still receives every
    # line of the batch, and the warning for the lines the queue could not
    # hold. The caller keeps its frames.
    class Failing(logging.Handler):
        def __init__(self) -> None:
            super().__init__()
            self.errors: list[tuple[type, str]] = []

        def emit(self, record: logging.LogRecord) -> None:
            raise ValueError("handler failed")

        def handleError(self, record: logging.LogRecord) -> None:  # noqa: N802 - logging's name
            self.errors.append((type(sys.exception()), record.getMessage()))

    logger = logging.getLogger("kavro_schema")
    failing = Failing()
    logger.handlers.insert(0, failing)  # ahead of `lines`
    over = 10
    dec = StreamDecoder()
    log_to_logging()
    try:
        with _logbridge._deliver_lock:
            frames = dec.feed(DAMAGED[1][1] * (QUEUE_LINES + over) + encoded(KEPT))
    finally:
        logger.removeHandler(failing)
    assert rows_of(frames) == KEPT
    expected = [(logging.WARNING, DAMAGED[1][2])] * QUEUE_LINES + [
        (logging.WARNING, f"kavro-schema: {over} log lines lost (the queue to logging was full)")
    ]
    assert lines.take() == expected
    assert failing.errors == [(ValueError, message) for _, message in expected]
    assert capsys.readouterr().err == ""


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

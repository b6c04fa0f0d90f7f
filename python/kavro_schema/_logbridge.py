"""Routing the native library's lines into ``logging``.

By default the library writes its one-line reports (damaged records, stalls,
congestion, the receive cap) to file descriptor 2. ``log_to_logging()`` sends
them instead to the logger named ``kavro_schema``: the native threads queue
each line (bounded; lines that do not fit are counted) and Python threads
hand them to ``logging``: a daemon thread as soon as they are queued, and
every ``poll_batch``, ``stats`` or ``feed`` call on its way out, so a program
that checks its handler right after such a call finds the lines there.
"""

from __future__ import annotations

import atexit
import collections
import logging
import sys
import threading
import traceback

from kavro_schema import _creader

logger = logging.getLogger("kavro_schema")

_WAIT_MS = 250  # the delivery thread also looks at its stop flag this often

_state_lock = threading.Lock()  # serialises switching
_deliver_lock = threading.RLock()  # keeps lines in order across delivering threads
_thread: threading.Thread | None = None
_stopping = False
# Guarded by _deliver_lock: lines taken from the native queue and not yet
# handed to logging, and the count of lines it could not hold, not yet told.
# Taken lines wait here, so an exception that ends a delivery part-way (Ctrl-C
# in a handler) leaves the rest to the next one instead of losing them.
_backlog: collections.deque[tuple[int, str]] = collections.deque()
_lost = 0


def _deliver() -> None:
    global _lost
    with _deliver_lock:
        lines, lost = _creader._take_log_lines()
        _backlog.extend(lines)
        _lost += lost
        while _backlog:
            level, text = _backlog.popleft()
            _emit(level, "%s", text)
        if _lost:
            lost, _lost = _lost, 0
            _emit(logging.WARNING, "kavro-schema: %d log lines lost (the queue to logging was full)", lost)


def _emit(level: int, msg: str, *args: object) -> None:
    """Hands one line to the logger's handlers as ``logger.log`` does, except
    that a handler that raises goes to its own ``handleError`` (as a failure
    inside a standard handler's ``emit`` does), and the other handlers, and
    the lines after it, still receive theirs."""
    if logger.disabled or not logger.isEnabledFor(level):
        return
    fn, lno, func, _ = logger.findCaller()
    record = logger.makeRecord(logger.name, level, fn, lno, msg, args, None, func)
    filtered = logger.filter(record)
    if not filtered:
        return
    if isinstance(filtered, logging.LogRecord):
        record = filtered
    found = False
    node: logging.Logger | None = logger
    while node is not None:
        for handler in node.handlers:
            found = True
            if record.levelno >= handler.level:
                try:
                    handler.handle(record)
                except Exception:
                    handler.handleError(record)
        node = node.parent if node.propagate else None
    last = logging.lastResort
    if not found and last is not None and record.levelno >= last.level:
        last.handle(record)


def _run() -> None:
    while True:
        # The wake count is read before the stop flag: a stop asked for
        # between the two then ends the wait at once, where it would
        # otherwise be missed and the stop wait out the whole _WAIT_MS (a
        # short program's exit, a switch back to standard error).
        woken = _creader._log_wake_generation()
        if _stopping:
            return
        if _creader._wait_log_lines(_WAIT_MS, woken):
            try:
                _deliver()
            except Exception:
                # A handler that fails once must not end delivery for good:
                # later lines would then wait for the program's next call.
                sys.stderr.write("kavro_schema: a logging handler failed in the log delivery thread\n")
                traceback.print_exc()


def log_to_logging() -> None:
    """Send the library's lines to the ``kavro_schema`` logger from now on.

    Levels: damaged records, stalls and congestion WARNING; recovery, cleared
    congestion, link lost and link reopened INFO; the receive cap ERROR. The
    text is the line as it appears on standard error, without the line feed.
    Link lost and link reopened are reported only here, never on standard
    error.
    """
    global _thread, _stopping
    with _state_lock:
        _creader._set_log_deliverer(_deliver)
        _creader._route_log(True)
        if _thread is None:
            _stopping = False
            _thread = threading.Thread(target=_run, name="kavro_schema-log", daemon=True)
            _thread.start()


def log_to_stderr() -> None:
    """Send the library's lines to standard error again (the default).

    Lines already queued are first delivered to ``logging``.
    """
    with _state_lock:
        _creader._route_log(False)
        _stop_thread()
        _deliver()
        _creader._set_log_deliverer(None)


def _stop_thread() -> None:
    global _thread, _stopping
    if _thread is None:
        return
    _stopping = True
    _creader._wake_log_waiters()
    _thread.join()
    _thread = None


@atexit.register
def _shutdown() -> None:
    # The delivery thread waits in native code; it must be gone before the
    # interpreter starts tearing threads down. What is still queued goes out.
    with _state_lock:
        _stop_thread()
    if _creader._log_routed():
        _deliver()

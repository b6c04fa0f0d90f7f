"""Showing the library's own lines while a command runs.

The library writes its lines (damaged records, stalls, congestion, the
receive cap) to file descriptor 2 unless they are routed to `logging`. The
commands count damage from the library's counters, so they route the lines
only to decide which of them to show and to keep them clear of the live
status line.
"""

from __future__ import annotations

import logging
from collections.abc import Callable

from kavro_schema import log_to_logging, log_to_stderr

# Lines about single records, and the link events that only a program that
# routed the lines is told about: shown with --verbose only.
_VERBOSE_ONLY = (
    "kavro-schema: COBS decode failed",
    "kavro-schema: frame decode dropped: ",
    "kavro-schema: unfinished record at end of stream",
    "kavro-schema: link lost",
    "kavro-schema: link reopened",
)


class NativeLines(logging.Handler):
    """While entered, the library's lines go to `show` instead of fd 2.

    With `verbose` every line is shown; otherwise the lines about single
    records and the link events are left out (the command counts them) and
    the rest (stalls, congestion, the receive cap, lost lines) is shown.
    `all_verbose_only` leaves out every line unless `verbose`. The lines
    still queued when the context is left are shown before it returns.
    """

    def __init__(self, show: Callable[[str], None], verbose: bool, all_verbose_only: bool = False) -> None:
        super().__init__(logging.INFO)
        self._show = show
        self._verbose = verbose
        self._all_verbose_only = all_verbose_only
        self._logger = logging.getLogger("kavro_schema")
        self._saved_level = logging.NOTSET
        self._saved_propagate = True

    def emit(self, record: logging.LogRecord) -> None:
        line = record.getMessage()
        # What a bridged device's bridge says of it is shown whatever the
        # command: it is why such a source may stay silent.
        bridged = record.name == "kavro_schema.mqtt"
        if not self._verbose and not bridged and (self._all_verbose_only or line.startswith(_VERBOSE_ONLY)):
            return
        try:
            self._show(line)
        except Exception:
            self.handleError(record)

    def __enter__(self) -> "NativeLines":
        self._saved_level = self._logger.level
        self._saved_propagate = self._logger.propagate
        self._logger.setLevel(logging.INFO)
        # The command shows the lines itself, once.
        self._logger.propagate = False
        self._logger.addHandler(self)
        log_to_logging()
        return self

    def __exit__(self, *exc: object) -> None:
        log_to_stderr()
        self._logger.removeHandler(self)
        self._logger.setLevel(self._saved_level)
        self._logger.propagate = self._saved_propagate

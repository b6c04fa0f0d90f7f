"""Exit codes of the command line, the failure that a command reports in one
line, and SIGTERM taken as an interrupt."""

from __future__ import annotations

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130


class CommandError(Exception):
    """A failure to report in one line, with exit code 1."""


def _raise_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt

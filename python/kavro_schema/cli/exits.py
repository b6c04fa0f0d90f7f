"""Exit codes of the command line, the failure that a command reports in one
line, SIGTERM taken as an interrupt, and the end of a command whose output
was closed."""

from __future__ import annotations

import os
import signal
import sys

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
# The reader of standard output went away (`kavro-schema ... | head -1`): the
# status a shell reports for any program that SIGPIPE ended there (128 + 13),
# so a script that checks a pipeline's statuses takes every command of ours as
# it takes `cat` or `grep`, and can tell it from a failure (1).
EXIT_OUTPUT_CLOSED = 128 + signal.SIGPIPE


class CommandError(Exception):
    """A failure to report in one line, with exit code 1."""


def _raise_interrupt(signum: int, frame: object) -> None:
    raise KeyboardInterrupt


def flush_stdout() -> None:
    """Writes out what is buffered for standard output now, so that a reader
    that went away is noticed here (BrokenPipeError) and not in the flush at
    interpreter exit, which could only print "Exception ignored"."""
    if sys.stdout is not None:  # None: started with standard output closed
        sys.stdout.flush()


def discard_stdout() -> None:
    """Points standard output at /dev/null, so that what is still buffered
    for it (flushed once more at exit) cannot fail a second time."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, sys.stdout.fileno())
        finally:
            os.close(devnull)
    except (OSError, AttributeError, ValueError):
        pass


def output_closed() -> int:
    """Ends a command whose output pipe was closed by its reader: quietly,
    nothing more written, with EXIT_OUTPUT_CLOSED."""
    try:
        # The failed write may have been another stream's; what is buffered
        # for a standard output still open goes out first.
        flush_stdout()
    except (OSError, ValueError):
        pass
    discard_stdout()
    return EXIT_OUTPUT_CLOSED

"""Exchange framed messages with a peer device over a USB CDC-ACM serial port.

``Reader`` owns a live link: a native I/O thread reads and decodes the
device's frames and Python takes them in batches with ``poll_batch``, or one
by one with ``for frame in reader`` (``with Reader(path) as reader`` starts
and stops it); ``send`` queues a message back to the device, and
``send_fields(schema, stream, fields)`` one encoded from its fields by a
description (``Schema``); ``stats()`` and
``stream_stats()`` tell how the link and each stream are doing, and
``clock()`` puts the device's timestamps on the host's clock. ``deframe``
decodes the frames in a captured byte stream and ``StreamDecoder`` does so
piece by piece; both hand out read-only ``Frame`` objects.

For analysis of many messages, ``deframe_columns`` and ``Reader.poll_columns``
give a ``Columns`` batch instead: one array per field, read by numpy, pandas
or Arrow without copies.

``ReaderGroup`` serves many devices from one native I/O thread: ``add(path)``
each, then take every device's frames from one ``poll_columns`` (a ``device``
column names each message's member) and wait on one ``fileno()``.

``Recording(path)`` given to ``Reader(path, record=...)`` (or
``ReaderGroup.add``) records everything the device sends to a pcapng capture,
natively, from the I/O thread: no Python object per message.

``log_to_logging()`` sends the library's own lines to the ``kavro_schema``
logger instead of standard error.

``Schema.load(path)`` reads a description of what each stream carries;
``schema.decode(frame)`` and ``schema.table(columns, stream)`` then give
named, typed fields.

``list_ports()`` finds the devices: every CDC-ACM serial port of this machine
with its stable ``/dev/serial/by-id`` path and USB identity.
"""

import sys as _sys

# The extension is built for 3.13 and needs symbols that only 3.13 exports, so
# under another interpreter loading it fails with an undefined symbol before
# its own version check can run. Refuse here first, in the extension's words.
if _sys.version[:4] != "3.13" or "0" <= _sys.version[4:5] <= "9":
    raise ImportError(
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {_sys.version}."
    )

import typing as _typing

if _typing.TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name: str) -> str:
        # __version__ is read from the installed metadata on first use:
        # importlib.metadata costs more at start-up than the rest of the
        # package, and a program (or command) that never asks for the version
        # should not pay for it.
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import PackageNotFoundError, version

        global __version__
        try:
            # Written once, in pyproject.toml; the installed metadata carries it here.
            __version__ = version("kavro-schema")
        except PackageNotFoundError:  # run from a source tree that was never installed
            __version__ = "0+unknown"
        return __version__

from kavro_schema._creader import (
    ClockEstimator,
    Columns,
    Frame,
    GroupMember,
    Reader,
    ReaderGroup,
    Recording,
    StreamDecoder,
    deframe,
    deframe_columns,
)
from kavro_schema._logbridge import log_to_logging, log_to_stderr
from kavro_schema.sending import send_fields as _send_fields
from kavro_schema.ports import PortInfo, list_ports
from kavro_schema.schema import Schema, SchemaError
from kavro_schema.stats import ClockEstimate, DecoderStats, LinkStats, RecordingStats, StreamStats

# Sending by field names is the same plain function on every face of a
# link (kavro_schema.sending.send_fields): the native classes take it as a
# method here, once, when the package is first imported.
if not _typing.TYPE_CHECKING:
    Reader.send_fields = _send_fields
    GroupMember.send_fields = _send_fields

__all__ = [
    "ClockEstimate",
    "ClockEstimator",
    "Columns",
    "DecoderStats",
    "Frame",
    "GroupMember",
    "LinkStats",
    "PortInfo",
    "Reader",
    "ReaderGroup",
    "Recording",
    "RecordingStats",
    "Schema",
    "SchemaError",
    "StreamDecoder",
    "StreamStats",
    "deframe",
    "deframe_columns",
    "list_ports",
    "log_to_logging",
    "log_to_stderr",
]

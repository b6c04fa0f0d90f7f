"""Sending by field names: a message made from a stream's fields and its
description, instead of bytes packed by hand.

``send_fields(link, schema, stream, fields)`` encodes ``fields`` with
``schema.encode`` and queues the payload with ``link.send``; ``link`` is
anything with ``send(stream_id, seq, ts_ns, payload)``: a ``Reader``, a
``GroupMember``, an ``AsyncReader`` or ``AsyncGroupMember`` (each of which
has it as its ``send_fields`` method), or an ``MqttReader`` (whose bridge
counts the sequence numbers and stamps the time itself).

The sequence number is counted per link and per stream, from 1, unless one
is given; a given one sets the count, so the next counted one follows it.
``ts_ns`` is the host's wall clock at the call unless given. A stream that
is not described, and fields that the description cannot encode, raise
``ValueError`` with one line naming the stream or the field; nothing is
sent then, and no sequence number is used up.

``fields_from_json`` reads fields as a JSON object gives them (bytes as the
hexadecimal text that ``listen --json`` and the bridge show), for those who
take fields from JSON: the bridge's send topics, a viewer's client.
"""

from __future__ import annotations

import operator
import threading
import time
import weakref
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Optional, Protocol

if TYPE_CHECKING:
    from kavro_schema.schema import Schema, StreamDescription

__all__ = ["SEQ_START", "field_kinds", "fields_from_json", "send_fields", "stream_of"]

# The first sequence number counted for a stream, as the bridge counts the
# messages it sends down.
SEQ_START = 1
_SEQ_MASK = 0xFFFFFFFF


class _Sender(Protocol):
    def send(self, stream_id: int, seq: int, ts_ns: int, payload: bytes | bytearray | str) -> None: ...


class _Counts:
    """The sequence numbers one link has counted, per stream id."""

    __slots__ = ("lock", "next")

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.next: dict[int, int] = {}


# Per link, kept as long as the link lives: every link class of the
# package (the native ones too) takes weak references, so a freed link's
# count goes with it and a new link at its address starts afresh.
_counts: "weakref.WeakKeyDictionary[Any, _Counts]" = weakref.WeakKeyDictionary()
_counts_lock = threading.Lock()


def _counts_of(link: Any) -> Optional[_Counts]:
    """The link's counts; None for a link that takes no weak references
    (no class of the package), which can only send with a given seq."""
    # An AsyncReader counts on the Reader it drives, so that both faces of
    # one link give one count per stream.
    link = getattr(link, "_link", link)
    try:
        counts = _counts.get(link)  # a link's counts, once made, stay: no lock to find them
    except TypeError:
        return None
    if counts is not None:
        return counts
    with _counts_lock:
        try:
            counts = _counts.get(link)
            if counts is None:
                counts = _counts[link] = _Counts()
        except TypeError:
            return None
        return counts


def stream_of(schema: "Schema", stream: int | str) -> "StreamDescription":
    """The description of `stream` (an id or a name); ValueError, one line,
    when the description has none."""
    if isinstance(stream, bool) or not isinstance(stream, (int, str)):
        raise ValueError(f"a stream is an id or a name, not {type(stream).__name__}")
    if stream not in schema:
        shown = repr(stream) if isinstance(stream, str) else str(stream)
        raise ValueError(f"no stream {shown} is described in {schema.source}")
    return schema.stream(stream)


def send_fields(
    link: _Sender,
    schema: "Schema",
    stream: int | str,
    fields: Mapping[str, Any],
    *,
    seq: Optional[int] = None,
    ts_ns: Optional[int] = None,
) -> int:
    """Encodes `fields` by `schema`'s description of `stream` (an id or a
    name) and sends the payload on `link` (see the module's documentation).
    Returns the sequence number the message was sent with.

    ValueError (one line) for a stream that is not described and for fields
    the description cannot encode (missing, unknown, of the wrong type, out
    of range); TypeError (one line) for a `seq` or `ts_ns` that is no
    integer or out of its range, as ``send`` has them. Nothing is sent and
    no number is counted when it raises."""
    desc = stream_of(schema, stream)
    if seq is not None:
        seq = _integer("seq", seq, 0, _SEQ_MASK)
    ts_ns = time.time_ns() if ts_ns is None else _integer("ts_ns", ts_ns, -(2**63), 2**63 - 1)
    payload = schema.encode(desc.stream_id, fields)
    counts = _counts_of(link)
    if counts is None:
        if seq is None:
            raise TypeError(f"a {type(link).__name__} keeps no count of sequence numbers (it takes no weak"
                            " references): give seq")
        link.send(desc.stream_id, seq, ts_ns, payload)
        return seq
    with counts.lock:
        number = counts.next.get(desc.stream_id, SEQ_START) if seq is None else seq
        link.send(desc.stream_id, number, ts_ns, payload)
        counts.next[desc.stream_id] = (number + 1) & _SEQ_MASK
    return number


def _integer(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an int within low..high, as the link's send takes it (an
    int or what stands for one, never a float); TypeError, one line."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise TypeError(f"{name} {number} is out of range ({low}..{high})")
    return number


def fields_from_json(desc: "StreamDescription", value: Any) -> dict[str, Any]:
    """The fields of a JSON object, for ``Schema.encode``: a bytes field is
    given as hexadecimal text (as ``listen --json`` shows it); every other
    value is taken as JSON has it. ValueError (one line) for anything but
    an object, and for a bytes field whose text is not hexadecimal."""
    if not isinstance(value, dict):
        raise ValueError(f"{desc.name}: the fields are a JSON object, not {_json_type(value)}")
    binary = _bytes_fields(desc)
    out: dict[str, Any] = {}
    for name, item in value.items():
        if name in binary and isinstance(item, str):
            try:
                item = bytes.fromhex(item)
            except ValueError:
                raise ValueError(f"{desc.name}: {name}: bytes are given as hexadecimal text") from None
        out[name] = item
    return out


def _json_type(value: Any) -> str:
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "true or false"
    if value is None:
        return "null"
    return "a number"


def field_kinds(desc: "StreamDescription") -> dict[str, str]:
    """How a value of each known field of a stream is read from text, by
    name (from ``StreamDescription.field_info()``): "int", "float", "bool",
    "bytes", "text", "choice" (an integer with named values: a name or a
    number) or "any" (a list, a nested message, a JSON value: read as
    JSON). A JSON stream's fields are not known beforehand, and not listed."""
    kinds: dict[str, str] = {}
    for info in desc.field_info():
        if info.repeated or info.type not in ("int", "float", "bool", "bytes", "text"):
            kinds[info.name] = "any"
        elif info.type == "int" and info.choices:
            kinds[info.name] = "choice"
        else:
            kinds[info.name] = info.type
    return kinds


def _bytes_fields(desc: "StreamDescription") -> set[str]:
    return {info.name for info in desc.field_info() if info.type == "bytes" and not info.repeated}

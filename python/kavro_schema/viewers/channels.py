"""The channels a device's streams become in a viewer, whatever carries them
(an MCAP file, a live WebSocket connection).

Every stream of a device is one channel, its topic ``/<device>/<stream
name or id>`` (`stream_topic`):

- a described stream decoded to fields (a fixed layout, ``json``, ``text``,
  and any kind the description decodes to fields) is JSON, one object per
  message: ``ts_ns`` and ``seq`` (the device's own), the decoded fields
  (scaled), and ``payload``, the message's bytes as the device sent them
  (base64, as JSON carries bytes), so that nothing is lost by the change of
  form. Its JSON Schema (`json_schema`) is made from the description: field
  types, and the unit and scale in each field's description, so that a plot
  panel offers ``/<device>/telemetry.temp`` with no setup. A payload that
  does not fit its description goes to ``/<device>/<stream>/unfit`` as a
  raw message, so nothing is dropped for it;
- a ``protobuf`` stream is the device's own protobuf bytes, its schema the
  descriptor set of its message type (``ts_ns`` is not in the message; the
  publish time carries the device time on the host clock);
- an undescribed or ``bytes`` stream is raw: JSON of ``ts_ns``, ``seq``
  and ``payload`` (base64) alone.

Beside the streams, a device has a link channel (``/<device>/link``: the
statistics snapshot, per-stream loss, link state and clock estimate), and
the run one log channel (``/log``: Foxglove ``Log`` messages for damaged
records and the library's lines).

Encoding takes a batch of columns at a time (`StreamEncoder.encode`): for a
fixed layout the fields come from the batch's payload block in one step
(numpy), and the only work per message is writing its JSON text.
"""

from __future__ import annotations

import base64
import binascii
import dataclasses
import importlib
import json
import logging
import math
import re
from collections.abc import Mapping
from typing import Any, Optional

from kavro_schema.schema import _RESERVED, StreamDescription, _Batch, _decode_payload, _layout_columns

__all__ = [
    "ChannelSpec",
    "LOG_TOPIC",
    "StreamEncoder",
    "device_label",
    "json_schema",
    "link_channel",
    "link_message",
    "log_channel",
    "log_level",
    "log_message",
    "stream_channel",
    "stream_topic",
    "unfit_channel",
]

LOG_TOPIC = "/log"

# The keys every message of a stream has; a field of one of these names
# (or of the names a table gives its own columns), with or without trailing
# underscores, is the key of one more underscore.
_OWN_KEYS = frozenset({"ts_ns", "seq", "payload"})
_TAKEN = _OWN_KEYS | _RESERVED

# What the channel metadata says of a channel, so a reader of the file
# finds each message's device and stream without parsing topics.
META_DEVICE = "kavro.device"
META_STREAM = "kavro.stream_id"
META_FORM = "kavro.form"  # "fields", "protobuf", "raw", "unfit", "link" or "log"

_LABEL_BAD = re.compile(r"[^A-Za-z0-9_.\-]+")


def device_label(path: str) -> str:
    """The device's part of a topic: the last part of its path or of its
    broker address (``/dev/ttyACM0`` -> ``ttyACM0``,
    ``/dev/serial/by-id/usb-Acme_Probe-if00`` -> ``usb-Acme_Probe-if00``),
    with anything but letters, digits, ``_``, ``.`` and ``-`` made ``_``."""
    tail = path.rstrip("/").rsplit("/", 1)[-1] or path
    return _LABEL_BAD.sub("_", tail) or "device"


def stream_topic(device: str, stream_id: int, desc: Optional[StreamDescription]) -> str:
    return f"/{device}/{desc.name if desc is not None else stream_id}"


def field_key(name: str) -> str:
    """A field's key in a message: its name, but for the message's own keys
    and the names a table keeps for itself (``seq`` -> ``seq_``)."""
    return name + "_" if name.rstrip("_") in _TAKEN else name


@dataclasses.dataclass(frozen=True)
class ChannelSpec:
    """One channel as a transport registers it."""

    topic: str
    schema_name: str
    schema_encoding: str  # "jsonschema" or "protobuf"
    schema_data: bytes
    message_encoding: str  # "json" or "protobuf"
    metadata: Mapping[str, str]


def _is_fields(desc: Optional[StreamDescription]) -> bool:
    return desc is not None and desc.kind not in ("protobuf", "bytes")


# -- JSON Schemas ---------------------------------------------------------------------

_INT_RANGES = {
    "i1": (-(2**7), 2**7 - 1), "i2": (-(2**15), 2**15 - 1), "i4": (-(2**31), 2**31 - 1),
    "i8": (-(2**63), 2**63 - 1), "u1": (0, 2**8 - 1), "u2": (0, 2**16 - 1), "u4": (0, 2**32 - 1),
    "u8": (0, 2**64 - 1),
}
_BYTES_SCHEMA = {"type": "string", "contentEncoding": "base64"}


def _own_properties() -> dict[str, Any]:
    return {
        "ts_ns": {"type": "integer", "description": "The device's own time stamp of the message, in ns"},
        "seq": {"type": "integer", "minimum": 0, "maximum": 2**32 - 1,
                "description": "The stream's sequence number (wraps from 4294967295 to 0)"},
        "payload": {**_BYTES_SCHEMA, "description": "The payload as the device sent it"},
    }


def _describe(desc: StreamDescription, field: str) -> str:
    """A field's unit and scale in words, for a viewer's field list."""
    parts = []
    unit = desc.units.get(field)
    if unit:
        parts.append(f"unit: {unit}")
    factor = desc.scale.get(field)
    if factor is not None:
        parts.append(f"the device's value times {factor!r}")
    return "; ".join(parts) or field


def _value_schema(desc: StreamDescription, field: str, numpy_type: Optional[str]) -> dict[str, Any]:
    """The schema of one field's value, from the layout's type where the
    description has one (any JSON value otherwise)."""
    out: dict[str, Any]
    if numpy_type is None:
        out = {}
    elif numpy_type == "b1":
        out = {"type": "boolean"}
    elif numpy_type.startswith("S"):
        out = dict(_BYTES_SCHEMA)
    elif numpy_type[-2] == "f":
        out = {"type": ["number", "null"]}  # null: NaN and the infinities, which JSON has not
    elif field in desc.scale:
        out = {"type": "number"}
    else:
        low, high = _INT_RANGES[numpy_type.lstrip("<>=|")]
        out = {"type": "integer", "minimum": low, "maximum": high}
    if desc.array:
        out = {"type": "array", "items": out}
    out["description"] = _describe(desc, field)
    return out


def json_schema(desc: Optional[StreamDescription]) -> dict[str, Any]:
    """The JSON Schema of a stream's messages as `StreamEncoder` writes
    them (raw messages for an undescribed, ``bytes`` or ``protobuf``
    stream's)."""
    props = _own_properties()
    if not _is_fields(desc):
        title = "raw payload" if desc is None else desc.name
        return {"title": title, "type": "object", "properties": props,
                "required": ["ts_ns", "seq", "payload"], "additionalProperties": False}
    assert desc is not None
    types = {f: t for f, t, _ in desc._numpy_fields}
    for field in desc.fields:
        props[field_key(field)] = _value_schema(desc, field, types.get(field))
    if desc.kind == "text":
        props["text"] = {"type": "string", "description": "The payload as UTF-8 text"}
    # Described keys (units of a JSON stream's fields) that the fields do
    # not list: a JSON stream's keys are only known as they come.
    for field in list(desc.units) + list(desc.scale):
        props.setdefault(field_key(field), {"description": _describe(desc, field)})
    fixed = desc.kind == "layout" or bool(desc._numpy_fields)
    return {
        "title": desc.name,
        "type": "object",
        "properties": props,
        "required": ["ts_ns", "seq", "payload", *(field_key(f) for f in desc.fields)] if fixed
        else ["ts_ns", "seq", "payload"],
        "additionalProperties": not fixed,
    }


def _schema_bytes(schema: Mapping[str, Any]) -> bytes:
    return json.dumps(schema, separators=(",", ":"), ensure_ascii=False).encode()


def _descriptor_set(desc: StreamDescription) -> bytes:
    """The descriptor set of the stream's message type: its file and every
    file it imports, each once, imports first."""
    descriptor_pb2 = importlib.import_module("google.protobuf.descriptor_pb2")
    files = descriptor_pb2.FileDescriptorSet()
    seen: set[str] = set()

    def add(fd: Any) -> None:
        if fd.name in seen:
            return
        seen.add(fd.name)
        for dep in fd.dependencies:
            add(dep)
        proto = descriptor_pb2.FileDescriptorProto()
        fd.CopyToProto(proto)
        files.file.append(proto)

    add(desc._message_class.DESCRIPTOR.file)
    return bytes(files.SerializeToString())


def _meta(device_path: str, form: str, stream_id: Optional[int] = None) -> dict[str, str]:
    meta = {META_DEVICE: device_path, META_FORM: form}
    if stream_id is not None:
        meta[META_STREAM] = str(stream_id)
    return meta


def stream_channel(device_path: str, stream_id: int, desc: Optional[StreamDescription]) -> ChannelSpec:
    """The channel of one stream of a device (`device_path` as opened)."""
    topic = stream_topic(device_label(device_path), stream_id, desc)
    if desc is not None and desc.kind == "protobuf":
        assert desc.message is not None
        return ChannelSpec(topic, desc.message, "protobuf", _descriptor_set(desc), "protobuf",
                           _meta(device_path, "protobuf", stream_id))
    form = "fields" if _is_fields(desc) else "raw"
    name = f"kavro.{desc.name}" if desc is not None else f"kavro.stream{stream_id}"
    return ChannelSpec(topic, name, "jsonschema", _schema_bytes(json_schema(desc)), "json",
                       _meta(device_path, form, stream_id))


def unfit_channel(device_path: str, desc: StreamDescription) -> ChannelSpec:
    """Where a described stream's payloads that do not fit it go, raw."""
    topic = stream_topic(device_label(device_path), desc.stream_id, desc) + "/unfit"
    schema = json_schema(None)
    schema["title"] = f"{desc.name}: payloads that do not fit the description"
    return ChannelSpec(topic, f"kavro.{desc.name}.unfit", "jsonschema", _schema_bytes(schema), "json",
                       _meta(device_path, "unfit", desc.stream_id))


# -- messages -------------------------------------------------------------------------


def _b64(data: bytes) -> str:
    return binascii.b2a_base64(data, newline=False).decode("ascii")


def _clean(value: Any) -> Any:
    """A decoded value as JSON holds it: bytes as base64, NaN and the
    infinities as null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _b64(bytes(value))
    if isinstance(value, dict):
        return {k: _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value


def _dumps(obj: Any) -> bytes:
    try:
        return json.dumps(obj, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode()
    except (ValueError, TypeError):  # NaN, or bytes: rare, and cleaned value by value
        return json.dumps(_clean(obj), separators=(",", ":"), ensure_ascii=False).encode()


class Encoded:
    """A batch of one stream, encoded: `messages` for the rows `rows` of
    the batch (None: every row, in order), and the raw messages of the rows
    whose payloads did not fit (`unfit_rows`, `unfit`)."""

    __slots__ = ("messages", "rows", "unfit", "unfit_rows")

    def __init__(self, messages: list[bytes], rows: Optional[list[int]] = None,
                 unfit: Optional[list[bytes]] = None, unfit_rows: Optional[list[int]] = None) -> None:
        self.messages = messages
        self.rows = rows
        self.unfit = unfit or []
        self.unfit_rows = unfit_rows or []


class StreamEncoder:
    """Encodes the messages of one stream, a batch of columns at a time.

    Kept per stream: the JSON text's template for a fixed layout is made
    once. The description's unfit count is not touched (the caller's
    summary counts what its own decoding saw)."""

    def __init__(self, desc: Optional[StreamDescription]) -> None:
        self.desc = desc
        self.form = "protobuf" if desc is not None and desc.kind == "protobuf" else (
            "fields" if _is_fields(desc) else "raw")
        self._template: Optional[str] = None
        if desc is not None and desc.kind == "layout" and not desc.array:
            keys = "".join(f',"{field_key(f)}":%s' for f in desc.fields)
            self._template = '{"ts_ns":%d,"seq":%d' + keys + ',"payload":"%s"}'

    def encode_columns(self, cols: Any) -> Encoded:
        """The messages of a Columns batch, of this stream alone (a batch
        of several streams: ``cols.where(stream_id=...)`` first)."""
        return self.encode(_Batch.of(cols, self.stream_id(cols)))

    @staticmethod
    def stream_id(cols: Any) -> int:
        return int(cols.stream_id[0]) if len(cols) else 0

    def encode(self, batch: _Batch) -> Encoded:
        """The messages of a batch of this stream alone (`_Batch`)."""
        payloads = batch.payload_list()
        if self.form == "protobuf":
            return Encoded(payloads)
        ts = batch.ts_ns.tolist()
        seq = batch.seq.tolist()
        if self.form == "raw":
            return Encoded(_raw_messages(ts, seq, payloads))
        desc = self.desc
        assert desc is not None
        if self._template is not None:
            return self._encode_layout(desc, batch, ts, seq, payloads)
        messages: list[bytes] = []
        rows: list[int] = []
        unfit_rows: list[int] = []
        for i, p in enumerate(payloads):
            fields = _decode_payload(desc, p)
            if fields is None:
                unfit_rows.append(i)
                continue
            rows.append(i)
            messages.append(_dumps({"ts_ns": ts[i], "seq": seq[i],
                                    **{field_key(k): v for k, v in fields.items()}, "payload": _b64(p)}))
        return self._split(messages, rows, unfit_rows, ts, seq, payloads)

    def _encode_layout(self, desc: StreamDescription, batch: _Batch, ts: list[int], seq: list[int],
                       payloads: list[bytes]) -> Encoded:
        import numpy as np

        columns, fit = _layout_columns(desc, batch, True)
        every = bool(fit.all())
        values = [_json_texts(np, columns[_column(f)]) for f in desc.fields]
        if every:
            pick_ts, pick_seq, pick_p = ts, seq, payloads
        else:
            keep = np.flatnonzero(fit).tolist()
            pick_ts = [ts[i] for i in keep]
            pick_seq = [seq[i] for i in keep]
            pick_p = [payloads[i] for i in keep]
        template = self._template
        assert template is not None
        b64 = binascii.b2a_base64
        messages = [
            (template % (t, s, *row, b64(p, newline=False).decode("ascii"))).encode()
            for t, s, p, *row in zip(pick_ts, pick_seq, pick_p, *values)
        ]
        if every:
            return Encoded(messages)
        unfit_rows = np.flatnonzero(~fit).tolist()
        return self._split(messages, keep, unfit_rows, ts, seq, payloads)

    @staticmethod
    def _split(messages: list[bytes], rows: list[int], unfit_rows: list[int], ts: list[int], seq: list[int],
               payloads: list[bytes]) -> Encoded:
        if not unfit_rows:
            return Encoded(messages)
        unfit = _raw_messages([ts[i] for i in unfit_rows], [seq[i] for i in unfit_rows],
                              [payloads[i] for i in unfit_rows])
        return Encoded(messages, rows, unfit, unfit_rows)


def _column(field: str) -> str:
    from kavro_schema.schema import column_name

    return column_name(field)


def _raw_messages(ts: list[int], seq: list[int], payloads: list[bytes]) -> list[bytes]:
    b64 = binascii.b2a_base64
    return [
        b'{"ts_ns":%d,"seq":%d,"payload":"%s"}' % (t, s, b64(p, newline=False))
        for t, s, p in zip(ts, seq, payloads)
    ]


def _json_texts(np: Any, column: Any) -> list[Any]:
    """One column's values as `%s` puts them in JSON text: numbers as
    Python writes them (which JSON reads back exactly), NaN and the
    infinities as null, booleans as true/false, byte strings as base64."""
    kind = column.dtype.kind
    if kind in "iu":
        ints: list[Any] = column.tolist()
        return ints
    if kind == "f":
        values: list[Any] = column.astype(np.float64, copy=False).tolist()
        if np.isfinite(column).all():
            return values  # %s writes a float as repr does: JSON reads it back exactly
        return [repr(v) if math.isfinite(v) else "null" for v in values]
    if kind == "b":
        flags: list[Any] = np.where(column, "true", "false").tolist()
        return flags
    if kind == "S":
        return ['"' + _b64(v) + '"' for v in column.tolist()]
    return [json.dumps(_clean(v)) for v in column.tolist()]


def decode_message(form: str, data: bytes) -> tuple[int, int, bytes]:
    """The device's (ts_ns, seq, payload) of a JSON message of form
    "fields", "raw" or "unfit" (what reading a recording back needs)."""
    obj = json.loads(data)
    return int(obj["ts_ns"]), int(obj["seq"]), base64.b64decode(obj["payload"], validate=True)


# -- the link channel -----------------------------------------------------------------

_LINK_SCHEMA: dict[str, Any] = {
    "title": "link statistics of a device",
    "type": "object",
    "properties": {
        "device": {"type": "string"},
        "state": {"type": "string", "enum": ["connected", "stalled", "waiting for the device"],
                  "description": "The link's state at the snapshot"},
        "stats": {"type": "object", "description": "The Reader's counters (totals since it was made)"},
        "dropped": {"type": "integer", "description": "Messages discarded by the queue bound"},
        "streams": {
            "type": "object",
            "description": "Per stream (by id): messages, bytes and loss by sequence numbers",
            "additionalProperties": {"type": "object"},
        },
        "clock": {"type": "object", "description": "The estimate of the device's clock on the host's"},
    },
    "required": ["device", "state", "stats", "dropped", "streams", "clock"],
}


def link_channel(device_path: str) -> ChannelSpec:
    return ChannelSpec(f"/{device_label(device_path)}/link", "kavro.link", "jsonschema",
                       _schema_bytes(_LINK_SCHEMA), "json", _meta(device_path, "link"))


def link_state(stats: Any) -> str:
    if not stats.connected:
        return "waiting for the device"
    # A stall is declared once and recovered once; more stalls than
    # recoveries means the one declared last is still on.
    return "stalled" if stats.stalls > stats.recoveries else "connected"


def link_message(device_path: str, stats: Any, dropped: int, streams: Mapping[int, Any], clock: Any) -> bytes:
    """One statistics snapshot of a device: LinkStats, its dropped count,
    StreamStats per stream id and its ClockEstimate."""
    return _dumps({
        "device": device_path,
        "state": link_state(stats),
        "stats": stats.as_dict(),
        "dropped": dropped,
        "streams": {str(sid): s.as_dict() for sid, s in sorted(streams.items())},
        "clock": clock.as_dict(),
    })


# -- the log channel ------------------------------------------------------------------

# Foxglove's Log message, as JSON (its level numbers are Foxglove's).
_LOG_SCHEMA: dict[str, Any] = {
    "title": "foxglove.Log",
    "description": "A log message",
    "type": "object",
    "properties": {
        "timestamp": {
            "type": "object",
            "title": "time",
            "properties": {"sec": {"type": "integer", "minimum": 0},
                           "nsec": {"type": "integer", "minimum": 0, "maximum": 999999999}},
            "description": "Timestamp of log message",
        },
        "level": {
            "title": "foxglove.LogLevel",
            "description": "Log level",
            "oneOf": [
                {"title": "UNKNOWN", "const": 0}, {"title": "DEBUG", "const": 1}, {"title": "INFO", "const": 2},
                {"title": "WARNING", "const": 3}, {"title": "ERROR", "const": 4}, {"title": "FATAL", "const": 5},
            ],
        },
        "message": {"type": "string", "description": "Log message"},
        "name": {"type": "string", "description": "Process or node name"},
        "file": {"type": "string", "description": "Filename"},
        "line": {"type": "integer", "minimum": 0, "maximum": 4294967295, "description": "Line number in the file"},
    },
}

LEVEL_DEBUG, LEVEL_INFO, LEVEL_WARNING, LEVEL_ERROR, LEVEL_FATAL = 1, 2, 3, 4, 5


def log_channel() -> ChannelSpec:
    return ChannelSpec(LOG_TOPIC, "foxglove.Log", "jsonschema", _schema_bytes(_LOG_SCHEMA), "json",
                       {META_FORM: "log"})


def log_level(python_level: int) -> int:
    """A `logging` level as Foxglove's."""
    if python_level >= logging.CRITICAL:
        return LEVEL_FATAL
    if python_level >= logging.ERROR:
        return LEVEL_ERROR
    if python_level >= logging.WARNING:
        return LEVEL_WARNING
    if python_level >= logging.INFO:
        return LEVEL_INFO
    return LEVEL_DEBUG


def log_message(ts_ns: int, level: int, message: str, name: str = "kavro-schema") -> bytes:
    """One Foxglove Log message (JSON) at host time `ts_ns`."""
    return _dumps({"timestamp": {"sec": ts_ns // 1_000_000_000, "nsec": ts_ns % 1_000_000_000},
                   "level": level, "message": message, "name": name, "file": "", "line": 0})


# Shown of a damaged record in its log message: its first bytes, as hex.
DAMAGED_PREVIEW_BYTES = 64


def damaged_message(ts_ns: int, device_path: str, reason: str, record: bytes) -> bytes:
    """The log message of a damaged record (the whole record is in a
    pcapng recording; a viewer is told what and when)."""
    head = record[:DAMAGED_PREVIEW_BYTES].hex()
    more = "..." if len(record) > DAMAGED_PREVIEW_BYTES else ""
    return log_message(ts_ns, LEVEL_WARNING, f"damaged record ({reason}), {len(record)} bytes: {head}{more}",
                       name=device_path)


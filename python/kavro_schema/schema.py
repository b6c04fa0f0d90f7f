"""Stream descriptions: what each stream's payload carries, said once.

A description file (TOML) names each stream and says how its payload is laid
out; every tool of the package can then speak field names and units instead
of bytes::

    [streams.1]
    name = "telemetry"
    layout = "<qhH"                        # struct format codes, one record
    fields = ["uptime_ms", "temp", "supply"]
    scale = { temp = 0.01, supply = 0.001 }
    units = { temp = "°C", supply = "V" }

    [streams.2]
    name = "video"
    kind = "bytes"

Kinds: a fixed layout (``layout``: the ``struct`` format codes for integers
of every width, floats, booleans, single characters and fixed byte strings
``Ns``; with ``array = true`` a payload is any whole number of such
records), ``protobuf`` (``descriptor_set``, a compiled descriptor set file
found beside the description, and ``message``, the full name of the message
type; needs the ``protobuf`` package), ``json``, ``text`` (UTF-8) and
``bytes``. Streams not described stay opaque.

``Schema.decode(frame)`` gives a dict of field names to values, scaled where
a scale is given; ``Schema.table(columns, stream)`` a pandas DataFrame with
``seq``, ``ts_ns``, ``rx_ns`` and one typed column per field, made without a
Python loop and without a copy for a fixed layout. A payload that does not
fit its description is never an exception: it is counted per stream
(``Schema.unfit``), and left out of tables (``Schema.unfit_table`` has them
raw).

A mistake in a description raises ``SchemaError``, whose text is one line
naming the file, the key and what is wrong.
"""

from __future__ import annotations

import dataclasses
import decimal
import importlib
import json
import os
import re
import struct
import tomllib
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Optional

from kavro_schema._columns import _require as _require_for

__all__ = ["Schema", "SchemaError", "StreamDescription"]

KINDS = ("layout", "protobuf", "json", "text", "bytes")

# Columns every table has; no field may take their names.
TABLE_COLUMNS = ("seq", "ts_ns", "rx_ns")
_RESERVED = frozenset({"stream_id", "device", *TABLE_COLUMNS})

# The keys a stream may have, per kind. A key that a later version gives
# meaning to is added here and read in _stream(); an unknown key is refused,
# so that a misspelt one is never silently ignored.
_COMMON_KEYS = frozenset({"name", "kind", "scale", "units", "clock"})
_KIND_KEYS = {
    "layout": frozenset({"layout", "fields", "array"}),
    "protobuf": frozenset({"descriptor_set", "message"}),
    "json": frozenset(),
    "text": frozenset(),
    "bytes": frozenset(),
}

_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]*\Z")
_UINT32_MAX = 2**32 - 1

# struct's codes: what numpy calls each (its kind letter) and whether it
# gives a value. Pascal strings and pointers have no fixed meaning across
# machines and are left out.
_CODES = {
    "x": None, "c": "S", "?": "b",
    "b": "i", "h": "i", "i": "i", "l": "i", "q": "i", "n": "i",
    "B": "u", "H": "u", "I": "u", "L": "u", "Q": "u", "N": "u",
    "e": "f", "f": "f", "d": "f", "s": "S",
}
_TOKEN = re.compile(r"\s*(\d*)\s*([A-Za-z?])")


class SchemaError(ValueError):
    """A description that cannot be used. Its text is one line: the file,
    the key and what is wrong with it, as "FILE: KEY: what"."""

    def __init__(self, source: str, key: str, what: str) -> None:
        self.source = source
        self.key = key
        self.what = what
        where = f"{source}: {key}" if key else source
        super().__init__(f"{where}: {what}")


@dataclasses.dataclass(frozen=True)
class StreamDescription:
    """How one stream's payload is read.

    ``fields`` are the names a decoded payload has: a fixed layout's in
    order, a protobuf message's top-level fields, ("text",) for text and
    ("payload",) for bytes; a JSON stream's fields are the keys of its
    objects and are not known beforehand (empty)."""

    stream_id: int
    name: str
    kind: str
    fields: tuple[str, ...] = ()
    layout: Optional[str] = None
    array: bool = False
    scale: Mapping[str, float] = dataclasses.field(default_factory=dict)
    units: Mapping[str, str] = dataclasses.field(default_factory=dict)
    message: Optional[str] = None
    clock: bool = True
    """Whether the stream's ts_ns is the device's clock (``clock = false``:
    a counter or another clock, left out of the device clock estimate)."""
    # Decoders made from the description (not compared, not shown).
    _struct: Optional[struct.Struct] = dataclasses.field(default=None, repr=False, compare=False)
    _numpy_fields: tuple[tuple[str, str, int], ...] = dataclasses.field(default=(), repr=False, compare=False)
    _message_class: Any = dataclasses.field(default=None, repr=False, compare=False)
    _rounding: Mapping[str, tuple[int, int]] = dataclasses.field(default_factory=dict, repr=False, compare=False)

    @property
    def record_size(self) -> Optional[int]:
        """Bytes of one record of a fixed layout; None for other kinds."""
        return None if self._struct is None else self._struct.size

    def unit(self, field: str) -> str:
        return self.units.get(field, "")


class Schema:
    """The descriptions of a set of streams (see the module's documentation).

    Made by ``Schema.load(path)``, ``Schema.loads(text)`` or
    ``Schema.from_dict(mapping)``. Lookups take a stream id or a name.
    ``decode`` and ``table`` count the payloads that do not fit in
    ``unfit``; apart from that count a Schema does not change, and may be
    shared by threads that accept a count that is only roughly summed."""

    def __init__(self, streams: Iterable[StreamDescription], source: str = "<schema>") -> None:
        self.source = source
        self._by_id: dict[int, StreamDescription] = {}
        self._by_name: dict[str, StreamDescription] = {}
        for desc in streams:
            self._by_id[desc.stream_id] = desc
            self._by_name[desc.name] = desc
        self._unfit: dict[int, int] = {}

    # -- making one ---------------------------------------------------------------

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> "Schema":
        """Reads a description file (TOML). SchemaError for a file that
        cannot be read or a description with a mistake."""
        source = os.fspath(path)
        try:
            with open(source, "rb") as f:
                data = f.read()
        except OSError as exc:
            raise SchemaError(source, "", f"cannot read it: {exc.strerror}") from None
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise SchemaError(source, "", f"not UTF-8 text (byte {exc.start})") from None
        return cls.loads(text, source=source, base_dir=os.path.dirname(os.path.abspath(source)))

    @classmethod
    def loads(cls, text: str, source: str = "<schema>", base_dir: Optional[str] = None) -> "Schema":
        """Reads a description from TOML text; `source` names it in errors
        and `base_dir` is where files it names are found (the current
        folder by default)."""
        try:
            data = tomllib.loads(text)
        except tomllib.TOMLDecodeError as exc:
            raise SchemaError(source, "", f"not valid TOML: {exc}") from None
        return cls.from_dict(data, source=source, base_dir=base_dir)

    @classmethod
    def from_dict(
        cls, data: Mapping[str, Any], source: str = "<dict>", base_dir: Optional[str] = None
    ) -> "Schema":
        """Builds a schema from a mapping shaped as the file is:
        ``{"streams": {"1": {"name": ..., ...}}}`` (stream ids may be ints)."""
        if not isinstance(data, Mapping):
            raise SchemaError(source, "", "must be a table with a [streams] table in it")
        for key in data:
            if key != "streams":
                raise SchemaError(source, str(key), "unknown key (a description has only [streams.ID] tables)")
        streams = data.get("streams")
        if not isinstance(streams, Mapping) or not streams:
            raise SchemaError(source, "streams", "no streams are described")
        descriptions: list[StreamDescription] = []
        ids: dict[int, str] = {}
        names: dict[str, str] = {}
        for raw_id, entry in streams.items():
            key = f"streams.{raw_id}"
            stream_id = _stream_id(source, key, raw_id)
            if stream_id in ids:
                raise SchemaError(source, key, f"stream {stream_id} is described twice (also as {ids[stream_id]})")
            ids[stream_id] = key
            desc = _stream(source, key, stream_id, entry, base_dir or os.getcwd())
            if desc.name in names:
                raise SchemaError(source, f"{key}.name", f"{desc.name!r} is already the name of {names[desc.name]}")
            names[desc.name] = key
            descriptions.append(desc)
        return cls(sorted(descriptions, key=lambda s: s.stream_id), source)

    # -- lookups ------------------------------------------------------------------

    def __iter__(self) -> Iterator[StreamDescription]:
        """The descriptions, by stream id."""
        return iter(self._by_id.values())

    def __len__(self) -> int:
        return len(self._by_id)

    def __contains__(self, key: object) -> bool:
        return key in self._by_id or key in self._by_name

    def __repr__(self) -> str:
        named = ", ".join(f"{s.stream_id}={s.name}" for s in self)
        return f"<kavro_schema.Schema from {self.source}: {named}>"

    def stream(self, key: int | str) -> StreamDescription:
        """The description of a stream, by id or name; KeyError if none."""
        desc = self._by_name.get(key) if isinstance(key, str) else self._by_id.get(key)
        if desc is None:
            raise KeyError(f"no stream {key!r} is described in {self.source}")
        return desc

    def clockless_streams(self) -> list[int]:
        """The ids of the streams described with ``clock = false``, for
        ``Reader(..., clockless_streams=...)``."""
        return sorted(d.stream_id for d in self if not d.clock)

    def name(self, stream_id: int) -> Optional[str]:
        """The name of a stream, or None where it is not described."""
        desc = self._by_id.get(stream_id)
        return None if desc is None else desc.name

    def stream_id(self, name: str) -> int:
        """The id of the stream of that name; KeyError if none."""
        return self.stream(name).stream_id

    @property
    def unfit(self) -> dict[int, int]:
        """Payloads that did not fit their description so far, per stream
        id (counted by decode and table)."""
        return dict(self._unfit)

    def _count_unfit(self, stream_id: int, n: int = 1) -> None:
        if n:
            self._unfit[stream_id] = self._unfit.get(stream_id, 0) + n

    # -- one payload --------------------------------------------------------------

    def decode(self, frame: Any) -> Optional[dict[str, Any]]:
        """The fields of one message (a Frame, or anything with stream_id and
        payload), scaled where a scale is given; for an array layout each
        field is a list with one value per record. None when the stream is
        not described, and None when the payload does not fit (counted in
        ``unfit``)."""
        desc = self._by_id.get(frame.stream_id)
        if desc is None:
            return None
        fields = _decode_payload(desc, frame.payload)
        if fields is None:
            self._count_unfit(desc.stream_id)
        return fields

    # -- many payloads ------------------------------------------------------------

    def table(self, messages: Any, stream: int | str, scaled: bool = True) -> Any:
        """A pandas DataFrame of one stream's messages: seq, ts_ns, rx_ns
        and one typed column per field (one row per record for an array
        layout). `messages` is a Columns batch or a list of Frames.

        For a fixed layout whose payloads all fit, the field columns are
        views of the batch's payload block (no copy; a scaled field is
        computed, so ``scaled=False`` keeps those as views too). Payloads
        that do not fit are left out and counted in ``unfit``. The units
        are in ``df.attrs["units"]``. Needs numpy and pandas."""
        desc = self.stream(stream)
        pd = _require("pandas", "table")
        df = pd.DataFrame(self._columns(desc, messages, scaled), copy=False)
        df.attrs["stream"] = desc.name
        df.attrs["units"] = dict(desc.units)
        return df

    def columns(self, messages: Any, stream: int | str, scaled: bool = True) -> dict[str, Any]:
        """The columns ``table`` makes, as numpy arrays by name, without
        pandas (and without its cost per call, which counts when a long
        input is taken in many small batches): the same views of the
        payload block for a fixed layout, the same unfit count. For kinds
        decoded payload by payload, a field whose values are all numbers is
        a numeric array (float with NaN where a payload lacks it), any
        other an array of objects."""
        desc = self.stream(stream)
        np = _require("numpy", "columns")
        return {name: _as_array(np, values) for name, values in self._columns(desc, messages, scaled).items()}

    def _columns(self, desc: StreamDescription, messages: Any, scaled: bool) -> dict[str, Any]:
        batch = _Batch.of(messages, desc.stream_id)
        if desc.kind == "layout":
            columns, unfit = _layout_columns(desc, batch, scaled)
        else:
            columns, unfit = _decoded_columns(desc, batch, scaled)
        self._count_unfit(desc.stream_id, unfit)
        return columns

    def unfit_table(self, messages: Any, stream: int | str) -> Any:
        """The messages of a stream whose payloads do not fit its
        description, raw: a DataFrame of seq, ts_ns, rx_ns and payload
        (bytes). Counts nothing."""
        desc = self.stream(stream)
        pd = _require("pandas", "unfit_table")
        np = _require("numpy", "unfit_table")
        batch = _Batch.of(messages, desc.stream_id)
        if desc.kind == "layout":
            keep = ~_fitting(desc, batch.sizes())
        else:
            keep = np.array([_decode_payload(desc, p) is None for p in batch.payload_list()], dtype=bool)
        payloads = [p for p, k in zip(batch.payload_list(), keep.tolist()) if k]
        return pd.DataFrame({
            "seq": batch.seq[keep], "ts_ns": batch.ts_ns[keep], "rx_ns": batch.rx_ns[keep],
            "payload": pd.Series(payloads, dtype=object),
        })


# -- reading the description --------------------------------------------------------


def _stream_id(source: str, key: str, raw: object) -> int:
    if isinstance(raw, int) and not isinstance(raw, bool):
        value = raw
    elif isinstance(raw, str) and raw.isdigit() and raw.isascii():
        value = int(raw, 10)
    else:
        raise SchemaError(source, key, "a stream id must be a decimal number")
    if not 0 <= value <= _UINT32_MAX:
        raise SchemaError(source, key, f"stream id {value} is out of range (0..{_UINT32_MAX})")
    return value


def _stream(source: str, key: str, stream_id: int, entry: Any, base_dir: str) -> StreamDescription:
    if not isinstance(entry, Mapping):
        raise SchemaError(source, key, "must be a table ([streams.ID])")
    name = entry.get("name")
    if name is None:
        raise SchemaError(source, f"{key}.name", "missing: every described stream has a name")
    if not isinstance(name, str) or not _NAME.match(name):
        raise SchemaError(source, f"{key}.name",
                          f"{name!r} is not a name (letters, digits, '_', '.', '-', not starting with a digit)")
    kind = entry.get("kind", "layout" if "layout" in entry else None)
    if kind is None:
        raise SchemaError(source, key, f"says neither a layout nor a kind ({', '.join(KINDS)})")
    if kind not in KINDS:
        raise SchemaError(source, f"{key}.kind", f"{kind!r} is not a kind ({', '.join(KINDS)})")
    allowed = _COMMON_KEYS | _KIND_KEYS[kind]
    for k in entry:
        if k not in allowed:
            raise SchemaError(source, f"{key}.{k}", f"unknown key for a stream of kind {kind}")

    made: dict[str, Any] = {"stream_id": stream_id, "name": name, "kind": kind}
    clock = entry.get("clock", True)
    if not isinstance(clock, bool):
        raise SchemaError(source, f"{key}.clock", f"must be true or false, not {clock!r}")
    made["clock"] = clock
    if kind == "layout":
        made.update(_layout(source, key, entry))
    elif kind == "protobuf":
        made.update(_protobuf(source, key, entry, base_dir))
    elif kind == "text":
        made["fields"] = ("text",)
    elif kind == "bytes":
        made["fields"] = ("payload",)

    fields = made.get("fields", ())
    numeric = made.pop("_numeric", None)
    scale = _name_map(source, f"{key}.scale", entry.get("scale", {}), fields, kind, (int, float), "a number")
    for field, factor in scale.items():
        if not factor or factor != factor or factor in (float("inf"), float("-inf")):
            raise SchemaError(source, f"{key}.scale.{field}", f"{factor!r} is not a usable scale")
        if numeric is not None and field not in numeric:
            raise SchemaError(source, f"{key}.scale.{field}", "only a number can be scaled")
    units = _name_map(source, f"{key}.units", entry.get("units", {}), fields, kind, (str,), "a string")
    made["scale"] = {f: float(v) for f, v in scale.items()}
    made["units"] = units
    made["_rounding"] = {
        f: _exact_scale(v) for f, v in scale.items() if numeric is None or numeric.get(f) == "int"
    }
    return StreamDescription(**made)


def _name_map(source: str, key: str, value: Any, fields: tuple[str, ...], kind: str,
              types: tuple[type, ...], what: str) -> dict[str, Any]:
    if not isinstance(value, Mapping):
        raise SchemaError(source, key, "must be a table of field names")
    for field, v in value.items():
        if fields and field not in fields:
            raise SchemaError(source, f"{key}.{field}", "not one of the stream's fields")
        if kind in ("bytes", "text"):
            raise SchemaError(source, f"{key}.{field}", f"a stream of kind {kind} has no fields to scale or label")
        if not isinstance(v, types) or isinstance(v, bool):
            raise SchemaError(source, f"{key}.{field}", f"must be {what}, not {v!r}")
    return dict(value)


def _exact_scale(factor: float) -> tuple[int, int]:
    """A scale as a whole number of steps over a power of ten, as written
    (0.01 -> 1/100, 0.25 -> 25/100, 10 -> 10/1). An integer times the
    steps is exact, and one division is rounded once, so 2301 at 0.01 reads
    23.01 (the number nearest 2301/100), not 2301 * 0.01 =
    23.010000000000002."""
    exponent = decimal.Decimal(repr(factor)).as_tuple().exponent
    places = max(0, -exponent) if isinstance(exponent, int) else 0
    divisor = 10**places
    return round(factor * divisor), divisor


def _layout(source: str, key: str, entry: Mapping[str, Any]) -> dict[str, Any]:
    layout = entry.get("layout")
    if not isinstance(layout, str) or not layout.strip():
        raise SchemaError(source, f"{key}.layout", "missing: a struct format such as \"<qhH\"")
    order = layout[0] if layout[0] in "<>!=@" else "@"
    body = layout[1:] if layout[0] in "<>!=@" else layout
    np_order = {"<": "<", ">": ">", "!": ">", "=": "=", "@": "="}[order]
    # Each value the format gives: (numpy type, offset); offsets from
    # struct itself, so native alignment ("@" or no prefix) comes out right.
    values: list[tuple[str, int]] = []
    done = ""
    pos = 0
    while pos < len(body):
        m = _TOKEN.match(body, pos)
        if m is None:
            if not body[pos:].strip():
                break
            raise SchemaError(source, f"{key}.layout", f"cannot read {body[pos:]!r} in {layout!r}")
        pos = m.end()
        count_text, code = m.groups()
        if code not in _CODES:
            raise SchemaError(source, f"{key}.layout", f"format code {code!r} is not supported in {layout!r}")
        if code in "nN" and order != "@":
            raise SchemaError(source, f"{key}.layout", f"{code!r} exists only in native layouts (no prefix)")
        count = int(count_text) if count_text else 1
        kind = _CODES[code]
        if code == "s":
            size = struct.calcsize(order + done + f"{count}s")
            values.append((f"S{count}", size - count))
        elif kind is not None:
            for _ in range(count):
                one = struct.calcsize(order + code)
                end = struct.calcsize(order + done + code)
                numpy_type = "b1" if code == "?" else ("S1" if code == "c" else f"{np_order}{kind}{one}")
                values.append((numpy_type, end - one))
                done += code
            continue
        done += f"{count_text}{code}"
    try:
        compiled = struct.Struct(order + done if done else order + body)
    except struct.error as exc:
        raise SchemaError(source, f"{key}.layout", f"{layout!r}: {exc}") from None
    if compiled.size == 0:
        raise SchemaError(source, f"{key}.layout", f"{layout!r} takes no bytes")
    fields = entry.get("fields")
    if fields is None:
        raise SchemaError(source, f"{key}.fields", f"missing: a name for each of the {len(values)} values of {layout!r}")
    if not isinstance(fields, list) or not all(isinstance(f, str) and f for f in fields):
        raise SchemaError(source, f"{key}.fields", "must be a list of names")
    if len(fields) != len(values):
        raise SchemaError(source, f"{key}.fields",
                          f"{len(fields)} names for the {len(values)} values of {layout!r}")
    seen: set[str] = set()
    for f in fields:
        if f in _RESERVED:
            raise SchemaError(source, f"{key}.fields", f"{f!r} is a column of every table; choose another name")
        if f in seen:
            raise SchemaError(source, f"{key}.fields", f"{f!r} is named twice")
        seen.add(f)
    array = entry.get("array", False)
    if not isinstance(array, bool):
        raise SchemaError(source, f"{key}.array", f"must be true or false, not {array!r}")
    # Numbers may be scaled; booleans and byte strings may not.
    numeric = {
        f: ("float" if t[1] == "f" else "int")
        for f, (t, _) in zip(fields, values) if t[0] in "<>=" and t[1] in "iuf"
    }
    return {
        "fields": tuple(fields),
        "layout": layout,
        "array": array,
        "_struct": compiled,
        "_numpy_fields": tuple((f, t, off) for f, (t, off) in zip(fields, values)),
        "_numeric": numeric,
    }


def _protobuf(source: str, key: str, entry: Mapping[str, Any], base_dir: str) -> dict[str, Any]:
    try:
        descriptor_pb2 = importlib.import_module("google.protobuf.descriptor_pb2")
        descriptor_pool = importlib.import_module("google.protobuf.descriptor_pool")
        message_factory = importlib.import_module("google.protobuf.message_factory")
    except ImportError:
        raise SchemaError(source, f"{key}.kind",
                          "protobuf needs the 'protobuf' package, which is not installed") from None
    path = entry.get("descriptor_set")
    if not isinstance(path, str) or not path:
        raise SchemaError(source, f"{key}.descriptor_set", "missing: the compiled descriptor set file (protoc -o)")
    message = entry.get("message")
    if not isinstance(message, str) or not message:
        raise SchemaError(source, f"{key}.message", "missing: the full name of the message type")
    full = os.path.join(base_dir, path)
    try:
        with open(full, "rb") as f:
            data = f.read()
    except OSError as exc:
        raise SchemaError(source, f"{key}.descriptor_set", f"cannot read {path}: {exc.strerror}") from None
    files = descriptor_pb2.FileDescriptorSet()
    try:
        files.ParseFromString(data)
    except Exception:  # the runtime raises its own DecodeError
        raise SchemaError(source, f"{key}.descriptor_set", f"{path} is not a descriptor set") from None
    pool = descriptor_pool.DescriptorPool()
    try:
        for file_proto in files.file:
            pool.Add(file_proto)
        descriptor = pool.FindMessageTypeByName(message)
    except KeyError:
        raise SchemaError(source, f"{key}.message", f"{path} has no message {message!r}") from None
    except Exception as exc:  # a set missing the files it imports
        raise SchemaError(source, f"{key}.descriptor_set", f"{path}: {exc}".splitlines()[0]) from None
    numeric = {
        f.name: ("float" if f.cpp_type in (f.CPPTYPE_FLOAT, f.CPPTYPE_DOUBLE) else "int")
        for f in descriptor.fields
        if not _is_repeated(f) and f.cpp_type in (
            f.CPPTYPE_INT32, f.CPPTYPE_INT64, f.CPPTYPE_UINT32, f.CPPTYPE_UINT64,
            f.CPPTYPE_FLOAT, f.CPPTYPE_DOUBLE)
    }
    return {
        "fields": tuple(f.name for f in descriptor.fields),
        "message": message,
        "_message_class": message_factory.GetMessageClass(descriptor),
        "_numeric": numeric,
    }


def _is_repeated(field: Any) -> bool:
    flag = getattr(field, "is_repeated", None)  # newer runtimes
    if flag is not None:
        return bool(flag)
    return bool(field.label == field.LABEL_REPEATED)


# -- decoding -----------------------------------------------------------------------


def _scale_value(desc: StreamDescription, field: str, value: Any) -> Any:
    factor = desc.scale.get(field)
    if factor is None or isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    exact = desc._rounding.get(field)
    if exact is not None and isinstance(value, int):
        steps, divisor = exact
        return value * steps / divisor
    return value * factor


def _decode_payload(desc: StreamDescription, payload: Any) -> Optional[dict[str, Any]]:
    """The fields of one payload, or None when it does not fit."""
    kind = desc.kind
    if kind == "bytes":
        return {"payload": bytes(payload)}
    if kind == "text":
        try:
            return {"text": bytes(payload).decode("utf-8")}
        except UnicodeDecodeError:
            return None
    if kind == "json":
        try:
            value = json.loads(bytes(payload))
        except ValueError:  # not UTF-8, or not JSON
            return None
        fields = value if isinstance(value, dict) else {"value": value}
        return {k: _scale_value(desc, k, v) for k, v in fields.items()}
    if kind == "protobuf":
        try:
            msg = desc._message_class.FromString(bytes(payload))
        except Exception:  # the runtime's DecodeError, or a nested failure
            return None
        return {k: _scale_value(desc, k, v) for k, v in _message_dict(msg).items()}
    compiled = desc._struct
    assert compiled is not None
    data = bytes(payload)
    if desc.array:
        if len(data) % compiled.size:
            return None
        records = list(compiled.iter_unpack(data))
        return {
            f: [_scale_value(desc, f, r[i]) for r in records] for i, f in enumerate(desc.fields)
        }
    if len(data) != compiled.size:
        return None
    return {f: _scale_value(desc, f, v) for f, v in zip(desc.fields, compiled.unpack(data))}


def _message_dict(msg: Any) -> dict[str, Any]:
    """Every top-level field of a message: nested messages as dicts (None
    where one is not set), repeated fields as lists, enums as numbers."""
    out: dict[str, Any] = {}
    for field in msg.DESCRIPTOR.fields:
        value = getattr(msg, field.name)
        if field.message_type is not None:
            if _is_repeated(field):
                if field.message_type.GetOptions().map_entry:
                    value = {k: (_message_dict(v) if hasattr(v, "DESCRIPTOR") else v) for k, v in value.items()}
                else:
                    value = [_message_dict(v) for v in value]
            elif msg.HasField(field.name):
                value = _message_dict(value)
            else:
                value = None
        elif _is_repeated(field):
            value = list(value)
        out[field.name] = value
    return out


# -- tables -------------------------------------------------------------------------


def _require(package: str, method: str) -> Any:
    return _require_for(package, method, "Schema")


class _Batch:
    """One stream's messages as arrays: seq, ts_ns, rx_ns, payload offsets
    and the payload block, views of a Columns batch where there is one."""

    def __init__(self, seq: Any, ts_ns: Any, rx_ns: Any, offsets: Any, block: Any) -> None:
        self.seq, self.ts_ns, self.rx_ns, self.offsets, self.block = seq, ts_ns, rx_ns, offsets, block

    @classmethod
    def of(cls, messages: Any, stream_id: int) -> "_Batch":
        np = _require("numpy", "table")
        if hasattr(messages, "payload_offsets"):  # a Columns batch
            ids = np.asarray(messages.stream_id)
            if not len(ids) or not (ids == stream_id).all():
                # A batch of this stream alone (a copy made in C++); a batch
                # that holds nothing else is used as it is.
                messages = messages.where(stream_id=stream_id)
            return cls(np.asarray(messages.seq), np.asarray(messages.ts_ns), np.asarray(messages.rx_ns),
                       np.asarray(messages.payload_offsets), np.asarray(messages.payloads))
        frames = [f for f in messages if f.stream_id == stream_id]
        payloads = [bytes(f.payload) for f in frames]
        offsets = np.zeros(len(frames) + 1, dtype=np.uint64)
        np.cumsum([len(p) for p in payloads], out=offsets[1:])
        return cls(
            np.array([f.seq for f in frames], dtype=np.uint32),
            np.array([f.ts_ns for f in frames], dtype=np.int64),
            np.array([getattr(f, "rx_ns", 0) for f in frames], dtype=np.int64),
            offsets,
            np.frombuffer(b"".join(payloads), dtype=np.uint8),
        )

    def sizes(self) -> Any:
        """Each payload's size (uint64: the offsets only grow)."""
        np = _require("numpy", "table")
        return np.diff(self.offsets)

    def payload_list(self) -> list[bytes]:
        block = self.block.tobytes()
        offsets = self.offsets.tolist()
        return [block[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1)]


def _as_array(np: Any, values: Any) -> Any:
    """A column of values decoded one by one as a numpy array: numbers as
    numbers (a missing one NaN), anything else as objects, one per row."""
    if isinstance(values, np.ndarray):
        return values
    present = [v for v in values if v is not None]
    if present and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present):
        try:
            if len(present) < len(values):
                return np.array([np.nan if v is None else v for v in values], dtype=np.float64)
            numbers = np.array(values)
            if numbers.dtype.kind in "iuf":
                return numbers
        except OverflowError:  # an integer beyond 64 bits
            pass
    objects = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):  # one by one: a list value stays one object
        objects[i] = v
    return objects


def _fitting(desc: StreamDescription, sizes: Any) -> Any:
    size = desc.record_size
    assert size is not None
    return (sizes % size == 0) if desc.array else (sizes == size)


def _record_dtype(desc: StreamDescription) -> Any:
    np = _require("numpy", "table")
    assert desc.record_size is not None
    return np.dtype({
        "names": [f for f, _, _ in desc._numpy_fields],
        "formats": [t for _, t, _ in desc._numpy_fields],
        "offsets": [o for _, _, o in desc._numpy_fields],
        "itemsize": desc.record_size,
    })


def _layout_columns(desc: StreamDescription, batch: _Batch, scaled: bool) -> tuple[dict[str, Any], int]:
    """The table's columns for a fixed layout, and how many payloads were
    left out. Payloads lie back to back in the block, so where every one
    fits, the block itself is the array of records: the field columns are
    strided views of it."""
    np = _require("numpy", "table")
    size = desc.record_size
    assert size is not None
    sizes = batch.sizes()
    fit = _fitting(desc, sizes)
    unfit = int(len(fit) - np.count_nonzero(fit))
    seq, ts_ns, rx_ns = batch.seq, batch.ts_ns, batch.rx_ns
    block = batch.block
    if unfit:
        # Keep the bytes of the fitting payloads only: each byte is marked
        # with its message's verdict. This copies, as it must.
        owner = np.repeat(np.arange(len(sizes)), sizes.astype(np.intp))
        block = block[fit[owner]]
        sizes = sizes[fit]
        seq, ts_ns, rx_ns = seq[fit], ts_ns[fit], rx_ns[fit]
    records = block.view(_record_dtype(desc)) if len(block) else np.zeros(0, dtype=_record_dtype(desc))
    if desc.array:
        per_message = (sizes // size).astype(np.intp)
        seq, ts_ns, rx_ns = (np.repeat(a, per_message) for a in (seq, ts_ns, rx_ns))
    columns: dict[str, Any] = {"seq": seq, "ts_ns": ts_ns, "rx_ns": rx_ns}
    for field in desc.fields:
        values = records[field]
        factor = desc.scale.get(field) if scaled else None
        if factor is not None:
            exact = desc._rounding.get(field)
            if exact is None:  # a float field
                values = np.multiply(values, factor, dtype=np.float64)
            else:  # as _scale_value does it, for the same numbers
                steps, divisor = exact
                values = np.multiply(values, steps, dtype=np.float64) if steps != 1 else values
                values = np.divide(values, divisor, dtype=np.float64)
        columns[field] = values
    return columns, unfit


def _decoded_columns(desc: StreamDescription, batch: _Batch, scaled: bool) -> tuple[dict[str, Any], int]:
    """The table's columns for a kind decoded message by message."""
    np = _require("numpy", "table")
    keep: list[bool] = []
    rows: list[dict[str, Any]] = []
    raw = desc if scaled else dataclasses.replace(desc, scale={})
    for payload in batch.payload_list():
        fields = _decode_payload(raw, payload)
        keep.append(fields is not None)
        if fields is not None:
            rows.append(fields)
    mask = np.array(keep, dtype=bool)
    columns: dict[str, Any] = {"seq": batch.seq[mask], "ts_ns": batch.ts_ns[mask], "rx_ns": batch.rx_ns[mask]}
    names = list(desc.fields)
    for r in rows:  # JSON objects may differ in their keys: every key seen
        for k in r:
            if k not in names and k not in columns:
                names.append(k)
    for name in names:
        values = [r.get(name) for r in rows]
        if desc.kind in ("bytes", "text"):
            columns[name] = np.array(values, dtype=object)
        else:
            columns[name] = values
    return columns, int(len(mask) - np.count_nonzero(mask))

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
records; with ``rest = "data"`` the layout is a head, and the bytes after
it one more field, text with ``rest_kind = "text"``, of the size a value of
the head says with ``rest_length = "size"``), ``protobuf``
(``descriptor_set``, a compiled descriptor set file found beside the
description, and ``message``, the full name of the message type; needs the
``protobuf`` package), ``json``, ``text`` (UTF-8) and ``bytes``. Streams
not described stay opaque.

Fields may have an ``offset`` beside their ``scale`` (shown = raw * scale +
offset), ``choices`` (named values: ``{ mode = { 0 = "idle" } }``, shown by
name where a value has one) and, for integers of a layout or a protobuf
message, ``bits`` (``{ flags = { low_battery = 0, error_code = "4:7" } }``:
parts that take the field's place, a bit a boolean, a range an integer).

``Schema.decode(frame)`` gives a dict of field names to values, scaled where
a scale is given; ``Schema.encode(stream, fields)`` is its inverse, the
payload from such a dict (``FieldError``, one line, for a value out of
range or of the wrong type, a field missing or not the stream's), and
``Schema.encode_many(stream, columns)`` the payloads of many rows at once;
``Schema.table(columns, stream)`` a pandas DataFrame with
``seq``, ``ts_ns``, ``rx_ns`` and one typed column per field, made without a
Python loop and without a copy for a fixed layout; a field named as one of
the table's own columns is the column of its name with an underscore added
(``column_name``). A payload that does not fit its description (its size,
JSON nested deeper than 100 levels, a value its scale takes beyond a
float's range, ...) is never an exception: it is counted per stream
(``Schema.unfit``), and left out of tables (``Schema.unfit_table`` has them
raw).

A mistake in a description raises ``SchemaError``, whose text is one line
naming the file, the key and what is wrong.
"""

from __future__ import annotations

import dataclasses
import decimal
import fractions
import importlib
import json
import math
import numbers
import operator
import os
import re
import stat
import struct
import sys
import tomllib
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Optional

from kavro_schema._columns import _require as _require_for

__all__ = ["FieldError", "FieldInfo", "Payloads", "Schema", "SchemaError", "StreamDescription", "column_name"]

KINDS = ("layout", "protobuf", "json", "text", "bytes")

# Columns every table has.
TABLE_COLUMNS = ("seq", "ts_ns", "rx_ns")
# The names a table of a stream, or a file the commands write, gives its own
# columns. A field of one of these names, with or without trailing
# underscores, is a column of one more underscore (see column_name), so that
# a device's own "seq" never takes the place of the frame's.
_RESERVED = frozenset({"stream_id", "device", "host_ns", *TABLE_COLUMNS})

# The keys a stream may have, per kind. A key that a later version gives
# meaning to is added here and read in _stream(); an unknown key is refused,
# so that a misspelt one is never silently ignored.
_COMMON_KEYS = frozenset({"name", "kind", "scale", "offset", "units", "choices", "clock"})
_KIND_KEYS = {
    "layout": frozenset({"layout", "fields", "array", "rest", "rest_kind", "rest_length", "bits"}),
    "protobuf": frozenset({"descriptor_set", "message", "bits"}),
    "json": frozenset(),
    "text": frozenset(),
    "bytes": frozenset(),
}

_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]*\Z")
_BARE_KEY = re.compile(r"[A-Za-z0-9_\-]+\Z")
_UINT32_MAX = 2**32 - 1

# What a description may ask for. A layout's values are columns of a table
# and names in its fields: a payload of many like values is an array of
# records, not a record of thousands. No record a capture can hold is
# larger than 64 MiB. A descriptor set is a few kilobytes; the cap only
# stops a description that names a device or a huge file.
MAX_LAYOUT_VALUES = 1024
MAX_RECORD_BYTES = 64 * 1024 * 1024
MAX_DESCRIPTOR_SET_BYTES = 16 * 1024 * 1024
_MAX_RECORD_TEXT = "64 MiB"
# A JSON payload nested deeper than this does not fit (the protobuf
# runtime's own limit for nested messages is the same); the fields of one
# that fits can be shown, written and compared without running out of stack.
MAX_JSON_DEPTH = 100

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
        where = f"{_one_line(source)}: {key}" if key else _one_line(source)
        super().__init__(f"{where}: {what}")


def _toml_string(text: str) -> str:
    """`text` as a TOML basic string: quoted, with every character that is
    not printable escaped, so that it stays on one line."""
    out = ['"']
    for c in text:
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c.isprintable():
            out.append(c)
        else:
            escape = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}.get(c)
            out.append(escape or (f"\\u{ord(c):04X}" if ord(c) < 0x10000 else f"\\U{ord(c):08X}"))
    out.append('"')
    return "".join(out)


def _one_line(text: Any) -> str:
    """A file name or a path as it is, or quoted where it holds a line
    break or another character that is not printable."""
    text = str(text)
    return text if text.isprintable() else _toml_string(text)


def _shown(value: Any) -> str:
    """A value of a description in a message: as Python writes it, cut
    short where it is long (a huge integer by its size alone)."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 128:
        try:
            return f"an integer of {len(str(abs(value)))} digits"
        except ValueError:  # more digits than Python writes
            return f"an integer of more than {sys.get_int_max_str_digits()} digits"
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def _key(*parts: object) -> str:
    """A dotted key as TOML writes it: a part that is not a bare key
    (letters, digits, '_', '-') is quoted."""
    texts = (p if isinstance(p, str) else _shown(p) for p in parts)  # from_dict takes any key
    return ".".join(p if _BARE_KEY.match(p) else _toml_string(p) for p in texts)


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
    offset: Mapping[str, float] = dataclasses.field(default_factory=dict)
    """Added after the scale: the value shown is raw * scale + offset."""
    choices: Mapping[str, Mapping[int, str]] = dataclasses.field(default_factory=dict)
    """Named values of integer fields, by field: shown by name, numbers
    kept where a value has no name."""
    bits: Mapping[str, Mapping[str, Any]] = dataclasses.field(default_factory=dict)
    """Integer fields shown as their parts, by field: part name to a bit
    (an int, shown as a boolean) or a range of bits (lowest, highest),
    shown as an integer. The parts take the field's place in ``fields``."""
    rest: Optional[str] = None
    """A layout with a rest: the field holding the bytes after the head."""
    rest_kind: str = "bytes"
    """What the rest is: "bytes", or "text" (UTF-8)."""
    rest_length: Optional[str] = None
    """The value of the head that says the rest's size in bytes, where one
    does: a payload fits when its rest is exactly that long. It is not a
    field of its own (the rest's size says it): encode writes it."""
    # Decoders and encoders made from the description (not compared, not shown).
    _struct: Optional[struct.Struct] = dataclasses.field(default=None, repr=False, compare=False)
    _numpy_fields: tuple[tuple[str, str, int], ...] = dataclasses.field(default=(), repr=False, compare=False)
    _message_class: Any = dataclasses.field(default=None, repr=False, compare=False)
    # Exact scaling of integers: field -> (a, b, c), shown = (raw * a + b) / c.
    _exact: Mapping[str, tuple[int, int, int]] = dataclasses.field(default_factory=dict, repr=False, compare=False)
    # Integer and float fields (after bits are split): field -> "int" | "float".
    _numeric: Mapping[str, str] = dataclasses.field(default_factory=dict, repr=False, compare=False)
    # A layout's struct code per value (before bits are split).
    _codes: Mapping[str, str] = dataclasses.field(default_factory=dict, repr=False, compare=False)
    # Split fields: raw field -> ((part, lowest bit, width, is_flag), ...).
    _parts: Mapping[str, tuple[tuple[str, int, int, bool], ...]] = dataclasses.field(
        default_factory=dict, repr=False, compare=False)
    _field_info: tuple["FieldInfo", ...] = dataclasses.field(default=(), repr=False, compare=False)
    _encoder: Any = dataclasses.field(default=None, repr=False, compare=False)
    _shows: Any = dataclasses.field(default=None, repr=False, compare=False)
    _raw: tuple[str, ...] = dataclasses.field(default=(), repr=False, compare=False)

    @property
    def record_size(self) -> Optional[int]:
        """Bytes of one record of a fixed layout; None for other kinds."""
        return None if self._struct is None else self._struct.size

    def unit(self, field: str) -> str:
        return self.units.get(field, "")

    @property
    def raw_fields(self) -> tuple[str, ...]:
        """A layout's values by name, in order, before bits are split (the
        head's for a layout with a rest); ``fields`` for other kinds."""
        return self._raw if self.kind == "layout" else self.fields

    def field_info(self) -> tuple["FieldInfo", ...]:
        """Each field a decoded payload has, in order, with what it holds:
        its type as shown, unit, scale, offset, choices, the bits it comes
        from and the range of values it can take (see FieldInfo). Empty for
        a JSON stream, whose fields are the keys of its objects, but for
        fields the description names."""
        return self._field_info


@dataclasses.dataclass(frozen=True)
class FieldInfo:
    """One field of a stream as ``decode`` gives it (``StreamDescription.
    field_info()``), for tools that derive other descriptions (a JSON
    Schema, a form) from this one.

    ``type`` is what a value is once shown: "int", "float" (a number, or an
    integer scaled or offset), "bool", "bytes", "text", "message" (a
    nested protobuf message, a dict or None), "map" or "any" (a JSON
    value). With ``choices`` a value is its name (a str) where it has one
    and the number where it has none. ``repeated``: the field is a list
    (a field of an array layout, a repeated protobuf field). ``bits``: for
    a part of a field split into bits, (the field, lowest bit, highest
    bit). ``minimum`` and ``maximum``: the values it can hold, as shown
    (None where it has no such bounds)."""

    name: str
    type: str
    unit: str = ""
    scale: Optional[float] = None
    offset: Optional[float] = None
    choices: Mapping[int, str] = dataclasses.field(default_factory=dict)
    bits: Optional[tuple[str, int, int]] = None
    repeated: bool = False
    minimum: Optional[float] = None
    maximum: Optional[float] = None


class FieldError(ValueError):
    """Fields that cannot be encoded: a value out of range or of the wrong
    type, a field missing or not the stream's. Its text is one line,
    "STREAM: FIELD: what"."""

    def __init__(self, stream: str, field: Optional[str], what: str) -> None:
        self.stream = stream
        self.field = field
        self.what = what
        where = stream if field is None else f"{stream}: {_one_line(field)}"
        super().__init__(f"{where}: {what}")


def column_name(field: str) -> str:
    """A field's column in a table: its own name, but for a name the table
    has for itself (seq, ts_ns, rx_ns, stream_id, device, host_ns), which
    gets an underscore (a payload's own "seq" is the column "seq_"). A name
    of one of those with underscores already gets one more ("seq_" ->
    "seq__"), so that no two fields share a column, whatever other fields a
    payload has."""
    return field + "_" if field.rstrip("_") in _RESERVED else field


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
        self._encoders: dict[int | str, Any] = {}  # by id and by name, as encode is called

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
        except ValueError as exc:  # an integer of more digits than Python reads
            raise SchemaError(source, "", f"not usable TOML: {exc}".split(";")[0]) from None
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
                raise SchemaError(source, _key(key), "unknown key (a description has only [streams.ID] tables)")
        streams = data.get("streams")
        if not isinstance(streams, Mapping) or not streams:
            raise SchemaError(source, "streams", "no streams are described")
        descriptions: list[StreamDescription] = []
        ids: dict[int, str] = {}
        names: dict[str, str] = {}
        for raw_id, entry in streams.items():
            key = _key("streams", raw_id)
            stream_id = _stream_id(source, key, raw_id)
            if stream_id in ids:
                raise SchemaError(source, key, f"stream {stream_id} is described twice (also as {ids[stream_id]})")
            ids[stream_id] = key
            desc = _stream(source, key, stream_id, entry, base_dir or os.getcwd())
            if desc.name in names:
                raise SchemaError(source, f"{key}.name", f"{_shown(desc.name)} is already the name of {names[desc.name]}")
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

    def encode(self, stream: int | str, fields: Mapping[str, Any]) -> bytes:
        """The payload of a message of `stream` (its id or name) from its
        fields, as ``decode`` gives them: each value made raw again (a name
        to its number, a scaled value back to the nearest raw integer, bits
        put together), then written as the stream's kind has it. For an
        array layout each field is a list, one value per record.
        ``decode`` of the payload gives the fields back.

        A value out of its field's range or of the wrong type, a field
        missing or not the stream's raises FieldError (a ValueError) whose
        text is one line naming the stream and the field. A protobuf
        message's fields not given are left unset (their defaults), and a
        JSON object's fields are any keys."""
        encode = self._encoders.get(stream)
        if encode is None:
            encode = self._encoders[stream] = _encoder(self.stream(stream))
        payload: bytes = encode(fields)
        return payload

    def encode_many(self, stream: int | str, columns: Any) -> "Payloads":
        """Many payloads of `stream` at once, one per row of `columns`: a
        mapping of field names to sequences of values of equal length
        (numpy arrays, lists, pandas Series) or a DataFrame, named as
        ``table`` and ``columns`` name them (a table's own seq, ts_ns and
        rx_ns are not fields and are passed over), so that the payloads of
        a table are encoded from it again (a row of an array layout's table
        is one record: a payload of one record). For a fixed layout the columns
        are made raw and written as numpy arrays, without a Python loop
        for numeric columns; other kinds are encoded payload by payload.
        The same FieldError as ``encode``, with the row named. Gives
        ``Payloads``: bytes per payload, held as one block. Needs numpy."""
        return _encode_columns(self.stream(stream), columns)

    # -- many payloads ------------------------------------------------------------

    def table(self, messages: Any, stream: int | str, scaled: bool = True) -> Any:
        """A pandas DataFrame of one stream's messages: seq, ts_ns, rx_ns
        and one typed column per field (one row per record for an array
        layout). `messages` is a Columns batch or a list of Frames. A
        field named as one of the table's own columns (a payload's own
        ``seq``) is the column of its name with an underscore added
        (``column_name``).

        For a fixed layout whose payloads all fit, the field columns are
        views of the batch's payload block (no copy; a scaled field is
        computed, so ``scaled=False`` keeps those as views too). Payloads
        that do not fit are left out and counted in ``unfit``. The units
        are in ``df.attrs["units"]``. Needs numpy and pandas."""
        desc = self.stream(stream)
        pd = _require("pandas", "table")
        columns = self._columns(desc, messages, scaled)
        if scaled:
            for field, names in desc.choices.items():
                name = column_name(field)
                if name in columns:
                    columns[name] = _categorical(pd, columns[name], names)
        df = pd.DataFrame(columns, copy=False)
        df.attrs["stream"] = desc.name
        df.attrs["units"] = {column_name(f): u for f, u in desc.units.items()}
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
            columns, fit = (_layout_columns if desc.rest is None else _rest_columns)(desc, batch, scaled)
            unfit = int(len(fit) - _require("numpy", "table").count_nonzero(fit))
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
            keep = ~(_layout_columns if desc.rest is None else _rest_columns)(desc, batch, True)[1]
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
        digits = raw.lstrip("0") or "0"
        if len(digits) > len(str(_UINT32_MAX)):  # never int() of thousands of digits
            raise SchemaError(source, key, f"a stream id of {len(digits)} digits is out of range (0..{_UINT32_MAX})")
        value = int(digits, 10)
    else:
        raise SchemaError(source, key, "a stream id must be a decimal number")
    if not 0 <= value <= _UINT32_MAX:
        raise SchemaError(source, key, f"stream id {_shown(value)} is out of range (0..{_UINT32_MAX})")
    return value


def _stream(source: str, key: str, stream_id: int, entry: Any, base_dir: str) -> StreamDescription:
    if not isinstance(entry, Mapping):
        raise SchemaError(source, key, "must be a table ([streams.ID])")
    name = entry.get("name")
    if name is None:
        raise SchemaError(source, f"{key}.name", "missing: every described stream has a name")
    if not isinstance(name, str) or not _NAME.match(name):
        raise SchemaError(source, f"{key}.name",
                          f"{_shown(name)} is not a name (letters, digits, '_', '.', '-', not starting with a digit)")
    kind = entry.get("kind", "layout" if "layout" in entry else None)
    if kind is None:
        raise SchemaError(source, key, f"says neither a layout nor a kind ({', '.join(KINDS)})")
    if kind not in KINDS:
        raise SchemaError(source, f"{key}.kind", f"{_shown(kind)} is not a kind ({', '.join(KINDS)})")
    allowed = _COMMON_KEYS | _KIND_KEYS[kind]
    for k in entry:
        if k not in allowed:
            raise SchemaError(source, f"{key}.{_key(k)}", f"unknown key for a stream of kind {kind}")

    made: dict[str, Any] = {"stream_id": stream_id, "name": name, "kind": kind}
    clock = entry.get("clock", True)
    if not isinstance(clock, bool):
        raise SchemaError(source, f"{key}.clock", f"must be true or false, not {_shown(clock)}")
    made["clock"] = clock
    if kind == "layout":
        made.update(_layout(source, key, entry))
    elif kind == "protobuf":
        made.update(_protobuf(source, key, entry, base_dir))
    elif kind == "text":
        made["fields"] = ("text",)
    elif kind == "bytes":
        made["fields"] = ("payload",)

    numeric = made.pop("_numeric", None)
    enums = made.pop("_enums", frozenset())
    if kind in ("layout", "protobuf"):
        _split_bits(source, key, entry.get("bits", {}), made, numeric)
        if kind == "layout":
            _add_rest(source, key, entry, made)
    fields = made.get("fields", ())
    scale = _name_map(source, f"{key}.scale", entry.get("scale", {}), fields, kind, (int, float), "a number")
    for field, factor in scale.items():
        _check_scale(source, f"{key}.scale.{_key(field)}", factor)
        if numeric is not None and field not in numeric:
            raise SchemaError(source, f"{key}.scale.{_key(field)}", "only a number can be scaled")
    offset = _name_map(source, f"{key}.offset", entry.get("offset", {}), fields, kind, (int, float), "a number")
    for field, shift in offset.items():
        _check_offset(source, f"{key}.offset.{_key(field)}", shift)
        if numeric is not None and field not in numeric:
            raise SchemaError(source, f"{key}.offset.{_key(field)}", "only a number can have an offset")
    integers = None if numeric is None else {f for f, t in numeric.items() if t == "int"} | enums
    choices = _choices(source, f"{key}.choices", entry.get("choices", {}), fields, kind, integers, scale, offset)
    units = _name_map(source, f"{key}.units", entry.get("units", {}), fields, kind, (str,), "a string")
    made["scale"] = {f: float(v) for f, v in scale.items()}
    made["offset"] = {f: float(v) for f, v in offset.items()}
    made["choices"] = choices
    made["units"] = units
    made["_numeric"] = numeric or {}
    exact = {
        f: _exact_scale(scale.get(f, 1), offset.get(f, 0))
        for f in (*scale, *offset) if numeric is None or numeric.get(f) == "int"
    }
    made["_exact"] = {f: e for f, e in exact.items() if e is not None}
    desc = StreamDescription(**made)
    object.__setattr__(desc, "_field_info", _field_infos(desc))
    return desc


def _check_scale(source: str, key: str, factor: int | float) -> None:
    """A scale is a float that is not zero, infinite or NaN, and not so
    near zero that it keeps only a few of its digits (below the smallest
    normal float, 2.2e-308)."""
    try:
        value = float(factor)
    except OverflowError:  # an integer beyond a float's range
        raise SchemaError(source, key, f"{_shown(factor)} is not a usable scale (beyond a float's range)") from None
    if not value or not math.isfinite(value):
        raise SchemaError(source, key, f"{_shown(factor)} is not a usable scale")
    if abs(value) < sys.float_info.min:
        raise SchemaError(source, key, f"{_shown(factor)} is not a usable scale (below the smallest normal float, "
                                       f"{sys.float_info.min!r})")


def _name_map(source: str, key: str, value: Any, fields: tuple[str, ...], kind: str,
              types: tuple[type, ...], what: str) -> dict[str, Any]:
    if not isinstance(value, Mapping):
        raise SchemaError(source, key, "must be a table of field names")
    for field, v in value.items():
        where = f"{key}.{_key(field)}"
        if fields and field not in fields:
            raise SchemaError(source, where, "not one of the stream's fields")
        if kind in ("bytes", "text"):
            raise SchemaError(source, where, f"a stream of kind {kind} has no fields to scale or label")
        if not isinstance(v, types) or isinstance(v, bool):
            raise SchemaError(source, where, f"must be {what}, not {_shown(v)}")
    return dict(value)


def _check_offset(source: str, key: str, shift: int | float) -> None:
    """An offset is a finite number that a float holds."""
    try:
        value = float(shift)
    except OverflowError:
        raise SchemaError(source, key, f"{_shown(shift)} is not a usable offset (beyond a float's range)") from None
    if not math.isfinite(value):
        raise SchemaError(source, key, f"{_shown(shift)} is not a usable offset")


def _decimal(number: int | float) -> tuple[int, int]:
    """A number as written, as whole steps over a power of ten (0.01 ->
    (1, 100), 0.25 -> (25, 100), 10 -> (10, 1))."""
    sign, digits, exponent = decimal.Decimal(repr(number)).as_tuple()
    assert isinstance(exponent, int)  # a finite number: checked before
    steps = int("".join(map(str, digits)) or "0") * 10 ** max(exponent, 0) * (-1 if sign else 1)
    return steps, 10 ** max(-exponent, 0)


def _exact_scale(factor: int | float, shift: int | float = 0) -> Optional[tuple[int, int, int]]:
    """A scale and an offset as written, as integers (a, b, c) with
    raw * scale + offset = (raw * a + b) / c (0.01 and 0 -> 1, 0, 100; 0.5
    and -40 -> 5, -400, 10). An integer times a plus b is exact, and one
    division is rounded once, so 2301 at 0.01 reads 23.01 (the number
    nearest 2301/100), not 2301 * 0.01 = 23.010000000000002. None where a,
    b or c is more than a float holds exactly (a scale of 1e300 or
    1.5e-30): a table computes in floats, so such a field is a plain
    multiplication and addition everywhere."""
    for number in (factor, shift):
        exponent = decimal.Decimal(repr(number)).as_tuple().exponent
        assert isinstance(exponent, int)
        if exponent > 22 or exponent < -22:  # 10**22: the largest power of ten a float holds
            return None
    steps, divisor = _decimal(factor)
    add, add_divisor = _decimal(shift)
    common = max(divisor, add_divisor)  # both powers of ten
    a, b = steps * (common // divisor), add * (common // add_divisor)
    if abs(a) > 2**53 or abs(b) > 2**53 or common > 2**53:
        return None
    return a, b, common


def _layout(source: str, key: str, entry: Mapping[str, Any]) -> dict[str, Any]:
    layout = entry.get("layout")
    if not isinstance(layout, str) or not layout.strip():
        raise SchemaError(source, f"{key}.layout", "missing: a struct format such as \"<qhH\"")
    order = layout[0] if layout[0] in "<>!=@" else "@"
    body = layout[1:] if layout[0] in "<>!=@" else layout
    np_order = {"<": "<", ">": ">", "!": ">", "=": "=", "@": "="}[order]
    # Each value the format gives: (numpy type, offset), in one pass. Values
    # of a standard layout lie back to back; a native one ("@" or no prefix)
    # aligns each code as struct does, even a count of 0, which is how a
    # native layout pads to a boundary.
    values: list[tuple[str, int]] = []
    codes: list[str] = []  # the struct code of each value
    tokens: list[str] = []
    offset = 0
    pos = 0
    while pos < len(body):
        m = _TOKEN.match(body, pos)
        if m is None:
            if not body[pos:].strip():
                break
            raise SchemaError(source, f"{key}.layout", f"cannot read {_shown(body[pos:])} in {_shown(layout)}")
        pos = m.end()
        count_text, code = m.groups()
        if code not in _CODES:
            raise SchemaError(source, f"{key}.layout", f"format code {_shown(code)} is not supported in {_shown(layout)}")
        if code in "nN" and order != "@":
            raise SchemaError(source, f"{key}.layout", f"{_shown(code)} exists only in native layouts (no prefix)")
        tokens.append(count_text + code)
        if len(count_text.lstrip("0")) > len(str(MAX_RECORD_BYTES)):  # never int() of a huge count
            raise SchemaError(source, f"{key}.layout", f"{_shown(layout)}: a record of more than {_MAX_RECORD_TEXT}")
        count = int(count_text) if count_text else 1
        one = struct.calcsize(order + code)
        if order == "@":
            align = struct.calcsize("@c0" + code)
            offset = (offset + align - 1) // align * align
        kind = _CODES[code]
        if code == "s":
            values.append((f"S{count}", offset))
            codes.append(f"{order}{count}s")
        elif kind is not None:
            if count > MAX_LAYOUT_VALUES - len(values):
                raise SchemaError(source, f"{key}.layout",
                                  f"{_shown(layout)} has more than {MAX_LAYOUT_VALUES} values (a payload of many "
                                  "records of a few values is an array: array = true)")
            numpy_type = "b1" if code == "?" else ("S1" if code == "c" else f"{np_order}{kind}{one}")
            values.extend((numpy_type, offset + i * one) for i in range(count))
            codes.extend(order + code for _ in range(count))
        offset += count * one
        if offset > MAX_RECORD_BYTES:
            raise SchemaError(source, f"{key}.layout", f"{_shown(layout)}: a record of more than {_MAX_RECORD_TEXT}")
    try:
        compiled = struct.Struct(order + "".join(tokens))
    except struct.error as exc:
        raise SchemaError(source, f"{key}.layout", f"{_shown(layout)}: {exc}") from None
    if compiled.size != offset:  # the offsets above are struct's own, or the layout is refused
        raise SchemaError(source, f"{key}.layout", f"{_shown(layout)}: cannot place its values")
    if compiled.size == 0:
        raise SchemaError(source, f"{key}.layout", f"{_shown(layout)} takes no bytes")
    fields = entry.get("fields")
    if fields is None:
        raise SchemaError(source, f"{key}.fields", f"missing: a name for each of the {len(values)} values of {_shown(layout)}")
    if not isinstance(fields, list) or not all(isinstance(f, str) and f for f in fields):
        raise SchemaError(source, f"{key}.fields", "must be a list of names")
    if len(fields) != len(values):
        raise SchemaError(source, f"{key}.fields",
                          f"{len(fields)} names for the {len(values)} values of {_shown(layout)}")
    seen: set[str] = set()
    for f in fields:
        if f in seen:
            raise SchemaError(source, f"{key}.fields", f"{_shown(f)} is named twice")
        seen.add(f)
    array = entry.get("array", False)
    if not isinstance(array, bool):
        raise SchemaError(source, f"{key}.array", f"must be true or false, not {_shown(array)}")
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
        "_codes": dict(zip(fields, codes)),
        "_raw": tuple(fields),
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
    data = _read_descriptor_set(source, f"{key}.descriptor_set", path, os.path.join(base_dir, path))
    files = descriptor_pb2.FileDescriptorSet()
    try:
        files.ParseFromString(data)
    except Exception:  # the runtime raises its own DecodeError
        raise SchemaError(source, f"{key}.descriptor_set", f"{_one_line(path)} is not a descriptor set") from None
    pool = descriptor_pool.DescriptorPool()
    try:
        for file_proto in files.file:
            pool.Add(file_proto)
        descriptor = pool.FindMessageTypeByName(message)
    except KeyError:
        raise SchemaError(source, f"{key}.message", f"{_one_line(path)} has no message {_shown(message)}") from None
    except Exception as exc:  # a set missing the files it imports
        raise SchemaError(source, f"{key}.descriptor_set", f"{_one_line(path)}: {exc}".splitlines()[0]) from None
    numeric = {
        f.name: ("float" if f.cpp_type in (f.CPPTYPE_FLOAT, f.CPPTYPE_DOUBLE) else "int")
        for f in descriptor.fields
        if not _is_repeated(f) and f.cpp_type in (
            f.CPPTYPE_INT32, f.CPPTYPE_INT64, f.CPPTYPE_UINT32, f.CPPTYPE_UINT64,
            f.CPPTYPE_FLOAT, f.CPPTYPE_DOUBLE)
    }
    widths = {
        f.name: _PROTOBUF_WIDTHS[f.cpp_type]
        for f in descriptor.fields if not _is_repeated(f) and f.cpp_type in _PROTOBUF_WIDTHS
    }
    return {
        "fields": tuple(f.name for f in descriptor.fields),
        "message": message,
        "_widths": widths,
        "_enums": frozenset(f.name for f in descriptor.fields if not _is_repeated(f) and f.cpp_type == f.CPPTYPE_ENUM),
        "_message_class": message_factory.GetMessageClass(descriptor),
        "_numeric": numeric,
    }


# The protobuf runtime's integer types (FieldDescriptor.CPPTYPE_*): their
# bits and whether they are signed.
_PROTOBUF_WIDTHS = {1: (32, True), 2: (64, True), 3: (32, False), 4: (64, False)}


def _int_range(bits: int, signed: bool) -> tuple[int, int]:
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)


def _code_width(code: str) -> Optional[tuple[int, bool]]:
    """An integer struct code's bits and whether it is signed (the code
    with its byte order: "<l" is 32 bits, a native "l" may be 64); None
    for other codes."""
    kind = _CODES.get(code[-1])
    if kind not in ("i", "u"):
        return None
    return struct.calcsize(code) * 8, kind == "i"


_BIT_RANGE = re.compile(r"\s*(\d{1,3})\s*:\s*(\d{1,3})\s*\Z")


def _split_bits(source: str, key: str, bits: Any, made: dict[str, Any], numeric: Optional[dict[str, str]]) -> None:
    """Reads `bits`: each integer field named there is shown as its parts,
    which take its place among the fields."""
    where = f"{key}.bits"
    if not isinstance(bits, Mapping):
        raise SchemaError(source, where, "must be a table of field names")
    protobuf_widths = made.pop("_widths", {})
    if not bits:
        return
    fields = list(made["fields"])
    if made["kind"] == "layout":
        widths = {f: _code_width(c) for f, c in made["_codes"].items()}
    else:
        widths = dict(protobuf_widths)
    parts: dict[str, tuple[tuple[str, int, int, bool], ...]] = {}
    public: dict[str, dict[str, Any]] = {}
    for field, given in bits.items():
        fkey = f"{where}.{_key(field)}"
        if field not in fields:
            raise SchemaError(source, fkey, "not one of the stream's fields")
        width = widths.get(field)
        if width is None:
            raise SchemaError(source, fkey, "only an integer field can be split into bits")
        size, _signed = width
        if not isinstance(given, Mapping) or not given:
            raise SchemaError(source, fkey, 'must be a table of parts: name = bit, or name = "lowest:highest"')
        taken = 0
        mine: list[tuple[str, int, int, bool]] = []
        shown: dict[str, Any] = {}
        for part, place in given.items():
            pkey = f"{fkey}.{_key(part)}"
            if not isinstance(part, str) or not part:
                raise SchemaError(source, pkey, "a part needs a name")
            if isinstance(place, int) and not isinstance(place, bool):
                low, high, flag = place, place, True
            elif isinstance(place, str) and (m := _BIT_RANGE.match(place)):
                low, high, flag = int(m.group(1)), int(m.group(2)), False
                if low > high:
                    raise SchemaError(source, pkey, f"{_shown(place)}: the lowest bit comes first")
            else:
                raise SchemaError(source, pkey, f'must be a bit number or a range "lowest:highest", not {_shown(place)}')
            if low < 0 or high >= size:
                raise SchemaError(source, pkey, f"{_shown(place)} is beyond the field's {size} bits (0..{size - 1})")
            mask = ((1 << (high - low + 1)) - 1) << low
            if taken & mask:
                raise SchemaError(source, pkey, f"{_shown(place)} overlaps another part of {_shown(field)}")
            taken |= mask
            mine.append((part, low, high - low + 1, flag))
            shown[part] = low if flag else (low, high)
        parts[field] = tuple(mine)
        public[field] = shown
    names: list[str] = []
    for f in fields:
        names.extend([p for p, _, _, _ in parts[f]] if f in parts else [f])
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise SchemaError(source, where, f"{_shown(name)} is the name of two fields")
        seen.add(name)
    if numeric is not None:
        for f, split in parts.items():
            numeric.pop(f, None)
            numeric.update({p: "int" for p, _, _, flag in split if not flag})
    made["fields"] = tuple(names)
    made["bits"] = public
    made["_parts"] = parts


def _add_rest(source: str, key: str, entry: Mapping[str, Any], made: dict[str, Any]) -> None:
    """Reads `rest`: the bytes after a layout's head, as one field."""
    rest = entry.get("rest")
    rest_kind = entry.get("rest_kind")
    if rest is None:
        for k in ("rest_kind", "rest_length"):
            if entry.get(k) is not None:
                raise SchemaError(source, f"{key}.{k}", "says what the rest is, but the layout has no rest")
        return
    if not isinstance(rest, str) or not rest:
        raise SchemaError(source, f"{key}.rest", "must be the name of the field of the bytes after the layout")
    if made["array"]:
        raise SchemaError(source, f"{key}.rest", "an array's records fill the payload: a layout has a rest or is an array")
    if rest in made["fields"]:
        raise SchemaError(source, f"{key}.rest", f"{_shown(rest)} is already the name of a field")
    if rest_kind is None:
        rest_kind = "bytes"
    if rest_kind not in ("bytes", "text"):
        raise SchemaError(source, f"{key}.rest_kind", f'must be "bytes" or "text", not {_shown(rest_kind)}')
    length = entry.get("rest_length")
    fields = made["fields"]
    if length is not None:
        lkey = f"{key}.rest_length"
        code = made["_codes"].get(length) if isinstance(length, str) else None
        width = None if code is None else _code_width(code)
        if length not in fields or width is None or width[1]:
            raise SchemaError(source, lkey, f"{_shown(length)} is not an unsigned integer of the layout, "
                                            "to say the rest's size")
        fields = tuple(f for f in fields if f != length)
        made["rest_length"] = length
    made["fields"] = (*fields, rest)
    made["rest"] = rest
    made["rest_kind"] = rest_kind


_CHOICE_VALUE = re.compile(r"[+-]?\d{1,20}\Z")


def _choices(source: str, key: str, value: Any, fields: tuple[str, ...], kind: str,
             integers: Optional[set[str]], scale: Mapping[str, Any],
             offset: Mapping[str, Any]) -> dict[str, dict[int, str]]:
    table = _name_map(source, key, value, fields, kind, (Mapping,), "a table of values and their names")
    out: dict[str, dict[int, str]] = {}
    for field, names in table.items():
        fkey = f"{key}.{_key(field)}"
        if integers is not None and field not in integers:
            raise SchemaError(source, fkey, "only an integer field has choices")
        if field in scale or field in offset:
            raise SchemaError(source, fkey, "a field with choices is shown by name: it has no scale or offset")
        mapping: dict[int, str] = {}
        by_name: dict[str, int] = {}
        for raw, name in names.items():
            vkey = f"{fkey}.{_key(raw)}"
            if isinstance(raw, int) and not isinstance(raw, bool):
                number = raw
            elif isinstance(raw, str) and _CHOICE_VALUE.match(raw):
                number = int(raw, 10)
            else:
                raise SchemaError(source, vkey, "a choice is an integer value and its name (0 = \"idle\")")
            if not isinstance(name, str) or not name:
                raise SchemaError(source, vkey, f"a choice's name is a string, not {_shown(name)}")
            if number in mapping:
                raise SchemaError(source, vkey, f"the value {number} is named twice")
            if name in by_name:
                raise SchemaError(source, vkey, f"{_shown(name)} already names {by_name[name]}")
            mapping[number] = name
            by_name[name] = number
        out[field] = mapping
    return out


def _read_descriptor_set(source: str, key: str, path: str, full: str) -> bytes:
    """The file's bytes: a regular file of at most MAX_DESCRIPTOR_SET_BYTES.
    A description may name any path, and neither a device (/dev/zero never
    ends) nor a FIFO (which waits for a writer) is a descriptor set; it is
    opened without waiting and refused by its type."""
    shown = _one_line(path)
    try:
        fd = os.open(full, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as exc:
        raise SchemaError(source, key, f"cannot read {shown}: {exc.strerror}") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise SchemaError(source, key, f"{shown} is not a regular file")
    with open(fd, "rb", closefd=True) as f:
        try:
            data = f.read(MAX_DESCRIPTOR_SET_BYTES + 1)
        except OSError as exc:
            raise SchemaError(source, key, f"cannot read {shown}: {exc.strerror}") from None
    if len(data) > MAX_DESCRIPTOR_SET_BYTES:
        raise SchemaError(source, key, f"{shown} is larger than {MAX_DESCRIPTOR_SET_BYTES // (1024 * 1024)} MiB")
    return data


def _is_repeated(field: Any) -> bool:
    flag = getattr(field, "is_repeated", None)  # newer runtimes
    if flag is not None:
        return bool(flag)
    return bool(field.label == field.LABEL_REPEATED)


# -- decoding -----------------------------------------------------------------------


class _Unfit(Exception):
    """A payload that parsed but whose fields cannot be shown."""


def _scale_value(desc: StreamDescription, field: str, value: Any) -> Any:
    """The value as shown: by name where the field has choices and the
    value a name, else times the field's scale plus its offset. A finite
    value whose scaled one is beyond a float's range cannot be shown: its
    payload does not fit (_Unfit), as a table has it too."""
    names = desc.choices.get(field)
    if names is not None:
        return names.get(value, value) if type(value) is int else value
    factor = desc.scale.get(field)
    shift = desc.offset.get(field)
    if (factor is None and shift is None) or isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    exact = desc._exact.get(field)
    try:
        if exact is not None and isinstance(value, int):
            a, b, c = exact
            scaled = (value * a + b) / c
        else:
            scaled = value * (1.0 if factor is None else factor) + (0.0 if shift is None else shift)
    except OverflowError:  # an integer beyond a float's range (JSON has any)
        raise _Unfit from None
    if not math.isfinite(scaled) and (isinstance(value, int) or math.isfinite(value)):
        raise _Unfit
    return scaled


def _record_fields(desc: StreamDescription, names: tuple[str, ...], values: tuple[Any, ...]) -> dict[str, Any]:
    """A layout record's fields as shown: as _shown_fields has them, by a
    function per value made once (decode runs once per message)."""
    if desc._parts:
        return _shown_fields(desc, names, values)
    shows = desc._shows
    if shows is None:
        shows = tuple(_show_function(desc, n) for n in names)
        object.__setattr__(desc, "_shows", shows)
    if not any(shows):
        return dict(zip(names, values))
    return {n: (v if f is None else f(v)) for n, f, v in zip(names, shows, values)}


def _show_function(desc: StreamDescription, name: str) -> Any:
    """The function from a layout value to the value shown, None for a
    value shown as it is."""
    names = desc.choices.get(name)
    if names is not None:
        return lambda v: names.get(v, v)
    if name not in desc.scale and name not in desc.offset:
        return None
    exact = desc._exact.get(name)
    if exact is not None and desc._numeric.get(name) == "int":
        # A layout's integer times a and plus b is at most about 2**117:
        # divided, always a finite float.
        a, b, c = exact
        return lambda v: (v * a + b) / c
    return lambda v: _scale_value(desc, name, v)


def _shown_fields(desc: StreamDescription, names: Iterable[str], values: Iterable[Any]) -> dict[str, Any]:
    """A record's fields as shown: split into bits where the description
    says so, then named or scaled."""
    parts = desc._parts
    out: dict[str, Any] = {}
    for name, value in zip(names, values):
        split = parts.get(name)
        if split is None:
            out[name] = _scale_value(desc, name, value)
            continue
        for part, low, width, flag in split:
            bits = (value >> low) & ((1 << width) - 1)
            out[part] = bool(bits) if flag else _scale_value(desc, part, bits)
    return out


def _json_depth_ok(payload: bytes, value: Any) -> bool:
    """Whether a parsed JSON value is nested at most MAX_JSON_DEPTH deep.
    A payload of fewer brackets than that cannot be deeper, which is
    nearly every payload; others are walked a level at a time, without
    recursion (the parser makes lists and dicts, never subclasses)."""
    if payload.count(b"[") + payload.count(b"{") <= MAX_JSON_DEPTH:
        return True
    level = [value]
    for _ in range(MAX_JSON_DEPTH):
        inner: list[Any] = []
        for item in level:
            inner += [c for c in (item.values() if type(item) is dict else item) if type(c) is list or type(c) is dict]
        if not inner:
            return True
        level = inner
    return False


def _decode_payload(desc: StreamDescription, payload: Any) -> Optional[dict[str, Any]]:
    """The fields of one payload, or None when it does not fit."""
    try:
        return _decode_fields(desc, payload)
    except _Unfit:
        return None


def _decode_fields(desc: StreamDescription, payload: Any) -> Optional[dict[str, Any]]:
    kind = desc.kind
    if kind == "bytes":
        return {"payload": bytes(payload)}
    if kind == "text":
        try:
            return {"text": bytes(payload).decode("utf-8")}
        except UnicodeDecodeError:
            return None
    if kind == "json":
        data = bytes(payload)
        try:
            value = json.loads(data)
        except (ValueError, RecursionError):  # not UTF-8, not JSON, or nested beyond the parser's stack
            return None
        if isinstance(value, (dict, list)) and not _json_depth_ok(data, value):
            return None
        fields = value if isinstance(value, dict) else {"value": value}
        return {k: _scale_value(desc, k, v) for k, v in fields.items()}
    if kind == "protobuf":
        try:
            msg = desc._message_class.FromString(bytes(payload))
        except Exception:  # the runtime's DecodeError, or a nested failure
            return None
        fields = _message_dict(msg)
        return _shown_fields(desc, fields.keys(), fields.values())
    compiled = desc._struct
    assert compiled is not None
    data = bytes(payload)
    names = desc.raw_fields
    if desc.array:
        if len(data) % compiled.size:
            return None
        shown = [_shown_fields(desc, names, r) for r in compiled.iter_unpack(data)]
        return {f: [r[f] for r in shown] for f in desc.fields}
    if desc.rest is not None:
        if len(data) < compiled.size:
            return None
        values = compiled.unpack_from(data)
        rest = data[compiled.size:]
        if desc.rest_length is not None:
            at = names.index(desc.rest_length)
            if values[at] != len(rest):
                return None
            names, values = names[:at] + names[at + 1:], values[:at] + values[at + 1:]
        fields = _record_fields(desc, names, values)
        if desc.rest_kind == "text":
            try:
                fields[desc.rest] = rest.decode("utf-8")
            except UnicodeDecodeError:
                return None
        else:
            fields[desc.rest] = rest
        return fields
    if len(data) != compiled.size:
        return None
    return _record_fields(desc, names, compiled.unpack(data))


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


# -- what each field holds ----------------------------------------------------------


def _shown_bound(desc: StreamDescription, field: str, raw: float) -> Any:
    try:
        return _scale_value(desc, field, raw)
    except _Unfit:
        return None


def _info(desc: StreamDescription, name: str, kind: str, low: Optional[float] = None, high: Optional[float] = None,
          bits: Optional[tuple[str, int, int]] = None, repeated: bool = False) -> FieldInfo:
    """A field's FieldInfo, its type and bounds as shown once scaled."""
    scaled = name in desc.scale or name in desc.offset
    if scaled and low is not None and high is not None:
        low, high = sorted((_shown_bound(desc, name, low), _shown_bound(desc, name, high)),
                           key=lambda v: -math.inf if v is None else v)
    return FieldInfo(
        name=name, type="float" if scaled else kind, unit=desc.units.get(name, ""),
        scale=desc.scale.get(name), offset=desc.offset.get(name), choices=dict(desc.choices.get(name, {})),
        bits=bits, repeated=repeated, minimum=low, maximum=high,
    )


def _field_infos(desc: StreamDescription) -> tuple[FieldInfo, ...]:
    infos: list[FieldInfo] = []

    def add_int(name: str, low: int, high: int, repeated: bool) -> None:
        split = desc._parts.get(name)
        if split is None:
            infos.append(_info(desc, name, "int", low, high, repeated=repeated))
            return
        for part, first, width, flag in split:
            where = (name, first, first + width - 1)
            if flag:
                infos.append(_info(desc, part, "bool", bits=where, repeated=repeated))
            else:
                infos.append(_info(desc, part, "int", 0, (1 << width) - 1, where, repeated))

    if desc.kind == "layout":
        for name, code in desc._codes.items():
            if name == desc.rest_length:
                continue  # written from the rest's size
            width = _code_width(code)
            if width is not None:
                add_int(name, *_int_range(*width), desc.array)
            elif code[-1] in "efd":
                big = {"e": 65504.0, "f": 3.4028234663852886e38, "d": sys.float_info.max}[code[-1]]
                infos.append(_info(desc, name, "float", -big, big, repeated=desc.array))
            elif code[-1] == "?":
                infos.append(_info(desc, name, "bool", repeated=desc.array))
            else:
                infos.append(_info(desc, name, "bytes", repeated=desc.array))
        if desc.rest is not None:
            infos.append(_info(desc, desc.rest, "text" if desc.rest_kind == "text" else "bytes"))
    elif desc.kind == "protobuf":
        for f in desc._message_class.DESCRIPTOR.fields:
            repeated = _is_repeated(f)
            width = _PROTOBUF_WIDTHS.get(f.cpp_type)
            if f.message_type is not None:
                kind = "map" if repeated and f.message_type.GetOptions().map_entry else "message"
                infos.append(_info(desc, f.name, kind, repeated=repeated and kind != "map"))
            elif width is not None and not repeated:
                add_int(f.name, *_int_range(*width), False)
            else:
                shown = {f.CPPTYPE_FLOAT: "float", f.CPPTYPE_DOUBLE: "float", f.CPPTYPE_BOOL: "bool",
                         f.CPPTYPE_ENUM: "int"}.get(f.cpp_type)
                if shown is None:
                    shown = "bytes" if f.type == f.TYPE_BYTES else ("text" if f.cpp_type == f.CPPTYPE_STRING else "int")
                infos.append(_info(desc, f.name, shown, repeated=repeated))
    elif desc.kind == "json":
        for name in dict.fromkeys([*desc.scale, *desc.offset, *desc.choices, *desc.units]):
            infos.append(_info(desc, name, "int" if name in desc.choices else "any"))
    elif desc.kind == "text":
        infos.append(_info(desc, "text", "text"))
    else:
        infos.append(_info(desc, "payload", "bytes"))
    return tuple(infos)


# -- encoding -----------------------------------------------------------------------

# Below this, a float holds every integer and a step of 1/2, so a value
# times a scale's divisor is rounded to the right raw integer in floats.
_FLOAT_EXACT = float(2**51)


def _names_text(names: Iterable[str]) -> str:
    text = ", ".join(names)
    return text if len(text) <= 80 else text[:77] + "..."


def _number(stream: str, name: str, v: Any, whole: bool) -> int | float:
    """`v` as a number (an int where `whole`), or FieldError. Booleans are
    not numbers here: True for a count is a mistake, not a 1."""
    if isinstance(v, bool) or type(v).__name__ == "bool_":
        raise FieldError(stream, name, f"must be {'an integer' if whole else 'a number'}, not {_shown(v)}")
    if isinstance(v, (int, float)):
        value: int | float = v
    else:
        try:
            value = operator.index(v)  # numpy's integers
        except TypeError:
            try:
                value = float(v) if isinstance(v, numbers.Real) else None  # type: ignore[assignment]
            except (TypeError, ValueError, OverflowError):
                value = None  # type: ignore[assignment]
            if value is None:
                raise FieldError(stream, name, f"must be {'an integer' if whole else 'a number'}, not {_shown(v)}") from None
    if whole and isinstance(value, float):
        if not value.is_integer():
            raise FieldError(stream, name, f"must be an integer, not {_shown(v)}")
        value = int(value)
    return value


def _range_error(stream: str, name: str, v: Any, low: Any, high: Any, unit: str = "") -> FieldError:
    unit = f" {unit}" if unit else ""
    return FieldError(stream, name, f"{_shown(v)} is out of range ({_shown(low)}..{_shown(high)}{unit})")


def _int_encoder(desc: StreamDescription, name: str, low: int, high: int) -> Any:
    """The function from a field's shown value to its raw integer: by
    name, or unscaled, or scaled back to the nearest step; FieldError for
    a value of the wrong type or out of the field's range."""
    stream = desc.name
    names = desc.choices.get(name)
    if names is not None:
        by_name = {n: v for v, n in names.items()}
        whole = _int_encoder(dataclasses.replace(desc, choices={}), name, low, high)

        def from_choice(v: Any) -> int:
            if v.__class__ is str:
                raw = by_name.get(v)
                if raw is None:
                    raise FieldError(stream, name, f"{_shown(v)} is not one of its choices ({_names_text(by_name)})")
                if not low <= raw <= high:
                    raise _range_error(stream, name, raw, low, high)
                return raw
            number: int = whole(v)
            return number
        return from_choice
    factor = desc.scale.get(name)
    shift = desc.offset.get(name)
    if factor is None and shift is None:
        def plain(v: Any) -> int:
            if v.__class__ is int and low <= v <= high:
                return v
            raw = _number(stream, name, v, True)
            if not low <= raw <= high:
                raise _range_error(stream, name, v, low, high)
            return int(raw)
        return plain
    exact = desc._exact.get(name)
    unit = desc.units.get(name, "")

    def out_of_range(v: Any) -> FieldError:
        # A bound its scale takes beyond a float's range is shown infinite.
        shown = [_shown_bound(desc, name, r) for r in (low, high)]
        bounds = sorted(math.copysign(math.inf, r * (factor or 1.0)) if b is None else b
                        for r, b in zip((low, high), shown))
        return _range_error(stream, name, v, bounds[0], bounds[1], unit)

    if exact is None:
        mul = 1.0 if factor is None else factor
        add = 0.0 if shift is None else shift

        def inexact(v: Any) -> int:
            value = _number(stream, name, v, False)
            try:
                raw = round((value - add) / mul)
            except (ValueError, OverflowError):  # NaN, infinite
                raise out_of_range(v) from None
            if not low <= raw <= high:
                raise out_of_range(v)
            return raw
        return inexact
    a, b, c = exact

    def scaled(v: Any) -> int:
        cls = v.__class__
        if cls is float or cls is int:
            t: float = v * c - b
            if -_FLOAT_EXACT < t < _FLOAT_EXACT:
                raw = round(t / a)
                if low <= raw <= high:
                    return raw
        value = _number(stream, name, v, False)
        if isinstance(value, float) and not math.isfinite(value):
            raise out_of_range(v)
        raw = round((fractions.Fraction(value) * c - b) / a)
        if not low <= raw <= high:
            raise out_of_range(v)
        return raw
    return scaled


def _float_encoder(desc: StreamDescription, name: str) -> Any:
    stream = desc.name
    factor = desc.scale.get(name)
    shift = desc.offset.get(name)
    if factor is None and shift is None:
        def plain(v: Any) -> float:
            if v.__class__ is float:
                return v
            value = _number(stream, name, v, False)
            try:
                return float(value)
            except OverflowError:
                raise FieldError(stream, name, f"{_shown(v)} is beyond a float's range") from None
        return plain
    mul = 1.0 if factor is None else factor
    add = 0.0 if shift is None else shift

    def scaled(v: Any) -> float:
        value = v if v.__class__ is float else _number(stream, name, v, False)
        try:
            return (value - add) / mul
        except OverflowError:
            raise FieldError(stream, name, f"{_shown(v)} is beyond a float's range") from None
    return scaled


def _bool_encoder(desc: StreamDescription, name: str) -> Any:
    stream = desc.name

    def flag(v: Any) -> bool:
        if v is True or v is False:
            return v
        if type(v).__name__ == "bool_":  # numpy's
            return bool(v)
        raise FieldError(stream, name, f"must be true or false, not {_shown(v)}")
    return flag


def _bytes_encoder(desc: StreamDescription, name: str, size: Optional[int], exact: bool = False) -> Any:
    stream = desc.name

    def data(v: Any) -> bytes:
        if not isinstance(v, (bytes, bytearray, memoryview)):
            raise FieldError(stream, name, f"must be bytes, not {_shown(v)}")
        got = bytes(v)
        if size is not None and (len(got) != size if exact else len(got) > size):
            raise FieldError(stream, name, f"{'exactly' if exact else 'at most'} {size} bytes, not {len(got)}")
        return got
    return data


def _text_encoder(desc: StreamDescription, name: str) -> Any:
    stream = desc.name

    def text(v: Any) -> bytes:
        if not isinstance(v, str):
            raise FieldError(stream, name, f"must be text, not {_shown(v)}")
        try:
            return v.encode("utf-8")
        except UnicodeEncodeError:
            raise FieldError(stream, name, "not UTF-8 text (it holds a lone surrogate)") from None
    return text


def _split_encoder(desc: StreamDescription, field: str, size: int, signed: bool, needed: bool) -> Any:
    """The function from a fields mapping to the raw integer of a field
    split into bits, made of its parts; with `needed`, a part missing is
    a FieldError (else it is 0)."""
    stream = desc.name
    parts = []
    for part, low, width, flag in desc._parts[field]:
        enc = _bool_encoder(desc, part) if flag else _int_encoder(desc, part, 0, (1 << width) - 1)
        parts.append((part, low, enc))
    wrap = 1 << size
    top = (1 << (size - 1)) if signed else wrap

    def combine(fields: Mapping[str, Any]) -> int:
        raw = 0
        for part, low, enc in parts:
            try:
                v = fields[part]
            except KeyError:
                if needed:
                    raise FieldError(stream, part, "missing") from None
                continue
            raw |= int(enc(v)) << low
        return raw - wrap if raw >= top else raw
    return combine


def _not_a_mapping(desc: StreamDescription, fields: Any) -> FieldError:
    return FieldError(desc.name, None, f"the fields are a mapping of names to values, not {_shown(fields)}")


def _check_names(desc: StreamDescription, fields: Mapping[str, Any], names: Any, needed: bool) -> None:
    """FieldError for the first field the stream does not have and, with
    `needed`, the first of its fields missing."""
    for k in fields:
        if k not in names:
            raise FieldError(desc.name, k if isinstance(k, str) else _shown(k),
                             f"not a field of the stream (its fields: {_names_text(desc.fields)})")
    if needed:
        for k in desc.fields:
            if k not in fields:
                raise FieldError(desc.name, k, "missing")


def _layout_slots(desc: StreamDescription) -> list[tuple[str, str, Any]]:
    """Each value of a layout: (raw field, struct code, the function from
    its shown value to the raw one; None for a field split into bits)."""
    slots: list[tuple[str, str, Any]] = []
    for name, code in desc._codes.items():
        width = _code_width(code)
        if name in desc._parts:
            assert width is not None
            slots.append((name, code, None))
        elif width is not None:
            slots.append((name, code, _int_encoder(desc, name, *_int_range(*width))))
        elif code[-1] in "efd":
            slots.append((name, code, _float_encoder(desc, name)))
        elif code[-1] == "?":
            slots.append((name, code, _bool_encoder(desc, name)))
        else:
            size = struct.calcsize(code)
            slots.append((name, code, _bytes_encoder(desc, name, size, exact=code[-1] == "c")))
    return slots


def _layout_encoder(desc: StreamDescription) -> Any:
    compiled = desc._struct
    assert compiled is not None
    slots = _layout_slots(desc)
    stream = desc.name
    names = frozenset(desc.fields)
    rest_encoder = None
    if desc.rest is not None:
        rest_encoder = (_text_encoder if desc.rest_kind == "text" else
                        lambda d, n: _bytes_encoder(d, n, None))(desc, desc.rest)
    pack = compiled.pack

    def packed(fields: Mapping[str, Any], raw: list[Any]) -> bytes:
        try:
            return pack(*raw)
        except (struct.error, OverflowError):  # a float beyond a 32- or 16-bit float's range
            for (name, code, _), v in zip(slots, raw):
                try:
                    struct.pack(code, v)
                except (struct.error, OverflowError):
                    if name == desc.rest_length and desc.rest is not None:
                        high = _int_range(*_code_width(code))[1]  # type: ignore[misc]
                        raise FieldError(stream, desc.rest, f"{v} bytes, more than its size, {name}, "
                                                            f"holds ({high})") from None
                    raise FieldError(stream, name, f"{_shown(fields.get(name, v))} is beyond the range of "
                                                   f"{_shown(code[1:])}") from None
            raise

    if not desc._parts and not desc.array:
        return _record_encoder(desc, slots, rest_encoder, packed)

    splits = {name: _split_encoder(desc, name, *_code_width(code), needed=True)  # type: ignore[misc]
              for name, code, enc in slots if enc is None}

    def record(fields: Mapping[str, Any], size: int = 0) -> bytes:
        raw = []
        for name, _, enc in slots:
            if name == desc.rest_length:
                raw.append(size)
            elif enc is None:
                raw.append(splits[name](fields))
            else:
                try:
                    v = fields[name]
                except KeyError:
                    raise FieldError(stream, name, "missing") from None
                raw.append(enc(v))
        return packed(fields, raw)

    def encode_split(fields: Mapping[str, Any]) -> bytes:
        if not isinstance(fields, Mapping):
            raise _not_a_mapping(desc, fields)
        _check_names(desc, fields, names, True)
        if not desc.array:
            if rest_encoder is None or desc.rest is None:
                return record(fields)
            tail: bytes = rest_encoder(fields[desc.rest])
            return record(fields, len(tail)) + tail
        columns = {}
        length = None
        for name in desc.fields:
            column = fields[name]
            if isinstance(column, (str, bytes, bytearray, Mapping)) or not isinstance(column, Iterable):
                raise FieldError(stream, name, f"an array's field is a list of values, one per record, not {_shown(column)}")
            column = list(column)
            if length is None:
                length = len(column)
            elif len(column) != length:
                raise FieldError(stream, name, f"{len(column)} values, but {desc.fields[0]} has {length}")
            columns[name] = column
        return b"".join(record({n: c[i] for n, c in columns.items()}) for i in range(length or 0))
    return encode_split


def _record_encoder(desc: StreamDescription, slots: list[tuple[str, str, Any]], rest_encoder: Any,
                    packed: Any) -> Any:
    """The encoder of the common record, of plain and scaled values (and a
    rest), as one function written for the layout: each value is taken
    from the mapping and made raw in one expression, and a value that is
    not a plain int or float in range goes to its field's own function,
    which makes it raw or raises its FieldError. An encoder runs once per
    message sent, so a call less per value counts. The text is made of
    fixed templates and slot numbers only: field names and constants are
    passed in as values, never written into it."""
    env: dict[str, Any] = {"pack": desc._struct.pack, "LIMIT": _FLOAT_EXACT, "round": round,  # type: ignore[union-attr]
                           "len": len, "KeyError": KeyError, "TypeError": TypeError, "FieldError": FieldError,
                           "StructError": struct.error}
    # A value out of its field's range makes pack raise, and NaN or an
    # infinity makes round raise: the values are then made raw again by
    # their own functions, which raise the FieldError that says why.
    values = []
    for i, (name, code, one) in enumerate(slots):
        env[f"N{i}"], env[f"C{i}"] = name, one
        width = _code_width(code)
        if name == desc.rest_length:
            values.append("len(r)")  # the rest's size, r
            continue
        plain = name not in desc.choices and name not in desc.scale and name not in desc.offset
        if width is not None and plain:
            values.append(f"(v{i} if (v{i} := f[N{i}]).__class__ is int else C{i}(v{i}))")
        elif width is not None and name in desc._exact and name not in desc.choices:
            a, b, k = desc._exact[name]
            env[f"A{i}"], env[f"B{i}"], env[f"K{i}"] = a, b, k
            raw = f"v{i} * K{i}" + (f" - B{i}" if b else "")
            raw = f"round({raw})" if a == 1 else f"round(({raw}) / A{i})"
            # Where a raw value in range times its steps may be beyond
            # what a float holds every integer of (64-bit fields), a value
            # that far out is made raw exactly, by its function.
            low, high = _int_range(*width)
            far = max(-low, high) * abs(a) + abs(b) >= _FLOAT_EXACT / 2
            guard = f" and -LIMIT < v{i} * K{i} < LIMIT" if far else ""
            values.append(f"({raw} if (v{i} := f[N{i}]).__class__ is float{guard} else C{i}(v{i}))")
        elif code[-1] in "efd" and plain:
            values.append(f"(v{i} if (v{i} := f[N{i}]).__class__ is float else C{i}(v{i}))")
        else:
            values.append(f"C{i}(f[N{i}])")
    rest = tail = ""
    if rest_encoder is not None:
        env["NR"], env["REST"] = desc.rest, rest_encoder
        rest, tail = "        r = REST(f[NR])\n", " + r"
    names = frozenset(desc.fields)

    def check(fields: Any) -> None:
        if not isinstance(fields, Mapping):
            raise _not_a_mapping(desc, fields)
        _check_names(desc, fields, names, True)

    env["check"], env["packed"], env["COUNT"] = check, packed, len(desc.fields)
    source = (
        "def encode(f):\n"
        "    try:\n"
        "        if len(f) != COUNT:\n"
        "            check(f)\n"
        f"{rest}"
        f"        return pack({', '.join(values)}){tail}\n"
        "    except (KeyError, TypeError):\n"
        "        check(f)\n"
        "        raise\n"
        "    except FieldError:\n"
        "        raise\n"
        "    except (StructError, OverflowError, ValueError):\n"
        f"{rest}"
        f"        return packed(f, [{', '.join('len(r)' if n == desc.rest_length else f'C{i}(f[N{i}])' for i, (n, _, _) in enumerate(slots))}]){tail}\n"
    )
    exec(compile(source, f"<encoder of {desc.name}>", "exec"), env)  # noqa: S102 - see above
    return env["encode"]


def _json_encoder(desc: StreamDescription) -> Any:
    stream = desc.name
    converters: dict[str, Any] = {}
    for name in dict.fromkeys([*desc.scale, *desc.offset, *desc.choices]):
        converters[name] = _json_value_encoder(desc, name)

    def encode(fields: Mapping[str, Any]) -> bytes:
        if not isinstance(fields, Mapping):
            raise _not_a_mapping(desc, fields)
        out = {}
        for k, v in fields.items():
            if not isinstance(k, str):
                raise FieldError(stream, _shown(k), "a JSON object's keys are strings")
            conv = converters.get(k)
            out[k] = v if conv is None else conv(v)
        try:
            text = json.dumps(out, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
            data = text.encode("utf-8")
        except (TypeError, ValueError, RecursionError):
            for k, v in out.items():
                try:
                    json.dumps(v, ensure_ascii=False, allow_nan=False).encode("utf-8")
                except (TypeError, ValueError, RecursionError) as exc:
                    what = ("nested too deep" if isinstance(exc, RecursionError) else
                            "not UTF-8 text (it holds a lone surrogate)" if isinstance(exc, UnicodeEncodeError) else
                            f"not a JSON value: {exc}".splitlines()[0])
                    raise FieldError(stream, k, what) from None
            raise
        if not _json_depth_ok(data, out):
            for k, v in out.items():
                if isinstance(v, (dict, list)) and not _json_depth_ok(json.dumps(v).encode(), {"": v}):
                    raise FieldError(stream, k, f"nested deeper than {MAX_JSON_DEPTH} levels")
        return data
    return encode


def _json_value_encoder(desc: StreamDescription, name: str) -> Any:
    """A JSON field's raw value: by name, or scaled back; an integer where
    one decodes to exactly the value given, else a float."""
    stream = desc.name
    if name in desc.choices:
        named = _int_encoder(desc, name, -(2**63), 2**64 - 1)

        def by_name(v: Any) -> Any:
            # Only integers have names; any other JSON value is as it was
            # (but text, which is a name or a mistake).
            if v is None or isinstance(v, (bool, float, list, dict)):
                return v
            return named(v)
        return by_name
    factor = desc.scale.get(name, 1.0)
    shift = desc.offset.get(name, 0.0)

    def back(v: Any) -> Any:
        if v is None or isinstance(v, (bool, str, list, dict)):
            return v  # not a number: never scaled, so written as it is
        value = _number(stream, name, v, False)
        if isinstance(value, float) and not math.isfinite(value):
            raise FieldError(stream, name, f"{_shown(v)} is not a JSON number")
        raw = (value - shift) / factor
        try:
            whole = round(raw)
            if _scale_value(desc, name, whole) == value:
                return whole
        except (OverflowError, ValueError, _Unfit):
            pass
        return raw
    return back


def _protobuf_encoder(desc: StreamDescription) -> Any:
    stream = desc.name
    cls = desc._message_class
    by_name = {f.name: f for f in cls.DESCRIPTOR.fields}
    names = frozenset(desc.fields)
    converters: dict[str, Any] = {}
    splits: dict[str, Any] = {}
    part_of: dict[str, str] = {}
    for name, f in by_name.items():
        width = _PROTOBUF_WIDTHS.get(f.cpp_type)
        if _is_repeated(f):
            continue
        if name in desc._parts:
            assert width is not None
            splits[name] = _split_encoder(desc, name, *width, False)
            part_of.update({p: name for p, _, _, _ in desc._parts[name]})
        elif width is not None:
            converters[name] = _int_encoder(desc, name, *_int_range(*width))
        elif f.cpp_type in (f.CPPTYPE_FLOAT, f.CPPTYPE_DOUBLE):
            converters[name] = _float_encoder(desc, name)
        elif f.cpp_type == f.CPPTYPE_BOOL:
            converters[name] = _bool_encoder(desc, name)
        elif f.cpp_type == f.CPPTYPE_ENUM and name in desc.choices:
            converters[name] = _int_encoder(desc, name, -(2**31), 2**31 - 1)

    def encode(fields: Mapping[str, Any]) -> bytes:
        if not isinstance(fields, Mapping):
            raise _not_a_mapping(desc, fields)
        _check_names(desc, fields, names, False)
        msg = cls()
        done: set[str] = set()
        for k, v in fields.items():
            if k in part_of:
                k = part_of[k]
                if k in done:
                    continue
                v = splits[k](fields)
            elif v is None:
                continue  # a nested message not set, as decode gives it
            else:
                conv = converters.get(k)
                if conv is not None:
                    v = conv(v)
            done.add(k)
            try:
                msg.MergeFrom(cls(**{k: v}))
            except Exception as exc:  # the runtime's TypeError, ValueError, or its own
                what = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
                raise FieldError(stream, k, f"cannot be set to {_shown(v)}: {what}") from None
        data: bytes = msg.SerializeToString(deterministic=True)
        return data
    return encode


def _encoder(desc: StreamDescription) -> Any:
    """The stream's encoder, made once and kept on the description."""
    enc = desc._encoder
    if enc is not None:
        return enc
    if desc.kind == "layout":
        enc = _layout_encoder(desc)
    elif desc.kind == "json":
        enc = _json_encoder(desc)
    elif desc.kind == "protobuf":
        enc = _protobuf_encoder(desc)
    else:
        name = desc.fields[0]
        value = _text_encoder(desc, name) if desc.kind == "text" else _bytes_encoder(desc, name, None)
        names = frozenset(desc.fields)

        def enc(fields: Mapping[str, Any]) -> bytes:
            if not isinstance(fields, Mapping):
                raise _not_a_mapping(desc, fields)
            _check_names(desc, fields, names, True)
            data: bytes = value(fields[name])
            return data
    object.__setattr__(desc, "_encoder", enc)
    return enc


# -- many payloads at once ----------------------------------------------------------


class Payloads:
    """Payloads encoded at once (``Schema.encode_many``): a sequence of
    bytes, one per row, kept as one block with offsets as a ``Columns``
    batch keeps its payloads. ``block`` (a read-only memoryview of bytes)
    holds them back to back; payload i is ``block[offsets[i]:offsets[i +
    1]]``, and ``bytes(block)`` all of them. For a fixed layout the block
    is the memory of the array of records itself."""

    __slots__ = ("block", "offsets")

    def __init__(self, block: memoryview, offsets: Any) -> None:
        self.block = block
        self.offsets = offsets

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def __getitem__(self, i: int) -> bytes:
        n = len(self)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError("payload index out of range")
        return bytes(self.block[int(self.offsets[i]):int(self.offsets[i + 1])])

    def __iter__(self) -> Iterator[bytes]:
        block = bytes(self.block)
        offsets = self.offsets.tolist()
        return (block[offsets[i]:offsets[i + 1]] for i in range(len(offsets) - 1))

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Payloads):
            other = list(other)
        return isinstance(other, (list, tuple)) and list(self) == list(other)

    def __repr__(self) -> str:
        return f"<kavro_schema.schema.Payloads: {len(self)} payloads, {len(self.block)} bytes>"


def _column_of(desc: StreamDescription, columns: Any, name: str) -> Any:
    """A field's column, as ``table`` and ``columns`` name it, or by the
    field's own name where that is no column a table has for itself (a
    field "device" is "device_" in a table, and "device" in a dict)."""
    key = column_name(name)
    if key not in columns.keys() and name not in TABLE_COLUMNS and name in columns.keys():
        key = name
    try:
        return columns[key]
    except KeyError:
        raise FieldError(desc.name, name, "missing") from None


def _row_count(desc: StreamDescription, named: Mapping[str, Any]) -> int:
    """The number of values of every column (by field name), the same for
    each; FieldError where one differs."""
    count: Optional[int] = None
    first = ""
    for name, column in named.items():
        try:
            n = len(column)
        except TypeError:
            raise FieldError(desc.name, name, "a column is a sequence of values, one per payload") from None
        if count is None:
            count, first = n, name
        elif n != count:
            raise FieldError(desc.name, name, f"{n} values, but {first} has {count}")
    return count or 0


def _check_columns(desc: StreamDescription, columns: Any, names: Iterable[str]) -> None:
    known = {column_name(n) for n in names} | set(names) | set(TABLE_COLUMNS)
    for k in columns.keys():
        if k not in known:
            raise FieldError(desc.name, k if isinstance(k, str) else _shown(k),
                             f"not a field of the stream (its fields: {_names_text(desc.fields)})")


def _encode_columns(desc: StreamDescription, columns: Any) -> Payloads:
    np = _require("numpy", "encode_many")
    if not hasattr(columns, "keys") or not hasattr(columns, "__getitem__"):
        raise FieldError(desc.name, None, f"the columns are a mapping of names to values, not {_shown(columns)}")
    if desc.kind == "layout" and desc.rest is None:  # an array's row is one record, a payload of its own
        return _encode_records(np, desc, columns)
    # Other kinds: payload by payload, as encode makes each one. A
    # column is a field by the name a table gives it (a payload's own
    # "seq" is "seq_"); a JSON object's keys are any, and a value a table
    # has as None or NaN is a key the object did not have.
    if desc.kind == "json":
        keys = {(k[:-1] if k.endswith("_") and k.rstrip("_") in _RESERVED else k): k
                for k in columns.keys() if k not in TABLE_COLUMNS}
    else:
        _check_columns(desc, columns, desc.fields)
        keys = {}
        for n in desc.fields:
            for k in (column_name(n), n):
                if k in columns.keys() and (k == column_name(n) or k not in TABLE_COLUMNS):
                    keys[n] = k
                    break
        if desc.kind != "protobuf":  # every field is needed
            for n in desc.fields:
                _column_of(desc, columns, n)
    if not keys:
        raise FieldError(desc.name, None, "no columns: one is needed to say how many payloads to make")
    count = _row_count(desc, {n: columns[k] for n, k in keys.items()})
    lists = {n: _as_values(columns[k]) for n, k in keys.items()}
    encode = _encoder(desc)
    json_kind = desc.kind == "json"
    payloads = []
    for i in range(count):
        row = {n: c[i] for n, c in lists.items()}
        if json_kind:
            row = {n: v for n, v in row.items() if v is not None and v == v}
        try:
            payloads.append(encode(row))
        except FieldError as exc:
            raise FieldError(exc.stream, exc.field, f"row {i}: {exc.what}") from None
    offsets = np.zeros(count + 1, dtype=np.uint64)
    np.cumsum([len(p) for p in payloads], out=offsets[1:])
    return Payloads(memoryview(b"".join(payloads)), offsets)


def _as_values(column: Any) -> list[Any]:
    """A column's values as Python objects (numpy's scalars made plain,
    and its fixed byte strings whole: numpy drops their trailing zero
    bytes)."""
    dtype = getattr(column, "dtype", None)
    if dtype is not None and getattr(dtype, "kind", "") == "S":
        return [v.ljust(dtype.itemsize, b"\0") for v in column.tolist()]
    tolist = getattr(column, "tolist", None)
    return tolist() if tolist is not None else list(column)


def _encode_records(np: Any, desc: StreamDescription, columns: Any) -> Payloads:
    """A fixed layout's payloads: each field's column made raw in numpy,
    written into an array of records whose bytes are the payloads."""
    _check_columns(desc, columns, desc.fields)
    count = _row_count(desc, {n: _column_of(desc, columns, n) for n in desc.fields})
    dtype = _record_dtype(desc)
    # Every byte of a record is written but its pad bytes, which are 0.
    padded = sum(dtype.fields[f][0].itemsize for f in dtype.names) != dtype.itemsize
    records = (np.zeros if padded else np.empty)(count, dtype=dtype)
    slots = _layout_slots(desc)
    for name, code, one in slots:
        target = records[name]
        if one is None:
            target[...] = _bits_column(np, desc, columns, name, code, count)
        else:
            target[...] = _raw_column(np, desc, name, code, one, _column_of(desc, columns, name), target.dtype)
    size = desc.record_size
    assert size is not None
    # The records' own memory is the block (no copy of it).
    block = memoryview(records.view(np.uint8)) if count else memoryview(b"")
    return Payloads(block.toreadonly(), np.arange(0, (count + 1) * size, size, dtype=np.uint64))


def _first_bad(desc: StreamDescription, name: str, bad: Any, values: Any, what: Any) -> FieldError:
    row = int(bad.nonzero()[0][0])
    value = values[row]
    return FieldError(desc.name, name, f"row {row}: {what(value.item() if hasattr(value, 'item') else value)}")


def _raw_column(np: Any, desc: StreamDescription, name: str, code: str, one: Any, column: Any, dtype: Any) -> Any:
    """A column of shown values as raw ones of the layout's type."""
    kind = _CODES[code[-1]]
    values = column if isinstance(column, np.ndarray) else None
    if values is None:
        categorical = getattr(column, "cat", None)  # a pandas categorical of names
        if categorical is not None and name in desc.choices:
            codes = categorical.codes.to_numpy()
            if (codes < 0).any():
                raise _first_bad(desc, name, codes < 0, codes, lambda _: "no value")
            # A category is a name, or a number without one as its text
            # ("7"); only those used are made raw.
            categories = list(categorical.categories)
            named = set(desc.choices[name].values())
            raw = np.zeros(len(categories) or 1, dtype=np.int64)
            for j in np.unique(codes).tolist():
                c = categories[j]
                raw[j] = one(int(c) if isinstance(c, str) and c not in named and c.lstrip("-").isdigit() else c)
            return raw[codes]
        to_numpy = getattr(column, "to_numpy", None)
        values = _values_array(np, column if to_numpy is None else to_numpy())
    numeric = kind in ("i", "u", "f") and values.dtype.kind in "iuf"
    if kind in ("i", "u") and numeric:
        # Raw integers, or floats of whole numbers that the record's
        # field takes as they are (a pass less than a cast of their own).
        factor, shift = desc.scale.get(name), desc.offset.get(name)
        exact = desc._exact.get(name)
        low, high = _int_range(*_code_width(code))  # type: ignore[misc]
        if factor is None and shift is None and values.dtype.kind in "iu":
            raw = values
        else:
            x = values.astype(np.float64, copy=False)
            with np.errstate(all="ignore"):
                if factor is None and shift is None:
                    raw = x
                    bad = raw != np.rint(raw)
                    if bad.any():
                        raise _first_bad(desc, name, bad, values, lambda v: f"must be an integer, not {_shown(v)}")
                elif exact is not None:  # as the one value's function does it
                    a, b, c = exact
                    raw = np.multiply(x, c)
                    if b:
                        raw -= b
                    if a != 1:
                        raw /= a
                    np.rint(raw, out=raw)
                else:
                    raw = np.subtract(x, shift or 0.0)
                    raw /= factor or 1.0
                    np.rint(raw, out=raw)
        if len(raw):
            small, big = raw.min(), raw.max()
            if not (low <= small and big <= high):  # NaN is neither
                return _raise_range(desc, name, one, values, ~((raw >= low) & (raw <= high)))
        return raw
    if kind == "f" and numeric:
        factor, shift = desc.scale.get(name), desc.offset.get(name)
        x = values.astype(np.float64, copy=False)
        if shift is not None:
            x = x - shift
        if factor is not None:
            x = x / factor
        if dtype.itemsize == 8:
            return x
        with np.errstate(over="ignore"):
            raw = x.astype(dtype)
        bad = np.isinf(raw) & np.isfinite(x)
        if bad.any():
            raise _first_bad(desc, name, bad, values, lambda v: f"{_shown(v)} is beyond the range of {_shown(code[1:])}")
        return raw
    if kind == "b" and values.dtype == bool:
        return values
    if kind == "S" and values.dtype.kind == "S" and values.dtype.itemsize <= dtype.itemsize:
        return values  # numpy's fixed byte strings, padded with zero bytes as struct pads them
    # Anything else (names, Python objects, bytes): value by value, as
    # encode checks each one.
    out = []
    for i, v in enumerate(values.tolist()):
        try:
            out.append(one(v))
        except FieldError as exc:
            raise FieldError(exc.stream, exc.field, f"row {i}: {exc.what}") from None
    return np.array(out, dtype=dtype) if out else np.zeros(0, dtype=dtype)


def _values_array(np: Any, column: Any) -> Any:
    """A column as numpy has it where it is numbers or booleans, else as
    objects, one per value (numpy would make text of ["armed", 7])."""
    if isinstance(column, np.ndarray) and column.dtype.kind != "U":
        return column
    try:
        values = np.asarray(column)
    except (ValueError, OverflowError):
        values = None
    if values is None or values.dtype.kind not in "iufb" or values.ndim != 1:
        values = np.empty(len(column), dtype=object)
        values[:] = list(column)
    return values


def _raise_range(desc: StreamDescription, name: str, one: Any, values: Any, bad: Any) -> Any:
    row = int(bad.nonzero()[0][0])
    try:
        one(values[row].item())
    except FieldError as exc:
        raise FieldError(exc.stream, exc.field, f"row {row}: {exc.what}") from None
    raise FieldError(desc.name, name, f"row {row}: {values[row]!r} is out of range")


def _bits_column(np: Any, desc: StreamDescription, columns: Any, name: str, code: str, count: int) -> Any:
    """The raw column of a field split into bits, from its parts' columns."""
    size, signed = _code_width(code)  # type: ignore[misc]
    raw = np.zeros(count, dtype=np.uint64)
    for part, low, width, flag in desc._parts[name]:
        column = _column_of(desc, columns, part)
        if flag:
            one = _bool_encoder(desc, part)
            values = _values_array(np, getattr(column, "to_numpy", lambda: column)())
            if values.dtype != bool:
                values = np.array([one(v) for v in values.tolist()], dtype=bool) if count else values.astype(bool)
        else:
            one = _int_encoder(desc, part, 0, (1 << width) - 1)
            values = _raw_column(np, desc, part, "<Q", one, column, np.dtype(np.uint64))
            if len(values) and values.max() >= 1 << width:
                _raise_range(desc, part, one, np.asarray(values), values >= 1 << width)
        raw |= values.astype(np.uint64) << np.uint64(low)
    # A signed field's bits are those of its two's complement.
    return raw.astype(f"u{size // 8}").view(f"i{size // 8}") if signed else raw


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


def _layout_columns(desc: StreamDescription, batch: _Batch, scaled: bool) -> tuple[dict[str, Any], Any]:
    """The table's columns for a fixed layout, and which messages fit (a
    boolean per message of the batch). A message fits when its size does,
    and when each of its scaled values is within a float's range."""
    np = _require("numpy", "table")
    sizes = batch.sizes()
    fit = _fitting(desc, sizes)
    every = np.count_nonzero(fit) == len(fit)
    columns, overflowed = _layout_table(desc, batch, sizes, None if every else fit, scaled)
    if overflowed is not None:  # rare: the columns again, without those messages
        fit = fit.copy()
        fit[overflowed] = False
        columns, _ = _layout_table(desc, batch, sizes, fit, scaled)
    return columns, fit


def _layout_table(desc: StreamDescription, batch: _Batch, sizes: Any, fit: Any,
                  scaled: bool) -> tuple[dict[str, Any], Any]:
    """The columns of the messages marked in `fit` (None: all of them), and
    the indices of those among them that a scaled value left beyond a
    float's range (None when none did). Payloads lie back to back in the block, so where every
    one fits, the block itself is the array of records: the field columns
    are strided views of it."""
    np = _require("numpy", "table")
    size = desc.record_size
    assert size is not None
    seq, ts_ns, rx_ns = batch.seq, batch.ts_ns, batch.rx_ns
    block = batch.block
    if fit is not None:
        # Keep the bytes of the fitting payloads only: each byte is marked
        # with its message's verdict. This copies, as it must.
        owner = np.repeat(np.arange(len(sizes)), sizes.astype(np.intp))
        block = block[fit[owner]]
        sizes = sizes[fit]
        seq, ts_ns, rx_ns = seq[fit], ts_ns[fit], rx_ns[fit]
    records = block.view(_record_dtype(desc)) if len(block) else np.zeros(0, dtype=_record_dtype(desc))
    per_message = None
    if desc.array:
        per_message = (sizes // size).astype(np.intp)
        seq, ts_ns, rx_ns = (np.repeat(a, per_message) for a in (seq, ts_ns, rx_ns))
    columns: dict[str, Any] = {"seq": seq, "ts_ns": ts_ns, "rx_ns": rx_ns}
    beyond = _field_columns(np, desc, records, scaled, columns)
    if beyond is None or not beyond.any():
        return columns, None
    messages = np.arange(len(sizes)) if fit is None else np.flatnonzero(fit)
    if per_message is not None:
        messages = np.repeat(messages, per_message)
    return columns, np.unique(messages[beyond])


def _field_columns(np: Any, desc: StreamDescription, records: Any, scaled: bool,
                   columns: dict[str, Any]) -> Any:
    """Adds the column of each field of a layout's records to `columns`:
    split into bits, named or scaled as `_shown_fields` does it, value by
    value. Gives the rows with a value that scaling took beyond a float's
    range (None where no row has one)."""
    beyond = None
    for field in desc.raw_fields:
        if field == desc.rest_length:
            continue
        raw = records[field]
        split = desc._parts.get(field)
        if split is None:
            items = [(field, raw)]
        else:
            # Bits of a signed field are those of its two's complement.
            unsigned = raw.view(raw.dtype.str.replace("i", "u")) if raw.dtype.kind == "i" else raw
            items = []
            for part, low, width, flag in split:
                bits = (unsigned >> low) & ((1 << width) - 1)
                items.append((part, bits != 0 if flag else bits))
        for name, values in items:
            if values.dtype == bool or not scaled:
                columns[column_name(name)] = values
                continue
            names = desc.choices.get(name)
            if names is not None:
                columns[column_name(name)] = _named(np, values, names)
                continue
            factor = desc.scale.get(name)
            shift = desc.offset.get(name)
            if factor is None and shift is None:
                columns[column_name(name)] = values
                continue
            raw_values = values
            exact = desc._exact.get(name)
            with np.errstate(over="ignore", invalid="ignore"):  # found below, and left out
                if exact is None:  # a float field, or a scale a float does not hold exactly
                    values = np.multiply(values, 1.0 if factor is None else factor, dtype=np.float64)
                    if shift:
                        values = np.add(values, shift, dtype=np.float64)
                else:  # as _scale_value does it, for the same numbers
                    a, b, c = exact
                    values = np.multiply(values, a, dtype=np.float64) if a != 1 else values
                    values = np.add(values, b, dtype=np.float64) if b else values
                    values = np.divide(values, c, dtype=np.float64)
            # A sum that is finite is a column without inf or NaN, found in
            # one pass; any other is looked at value by value.
            reach = abs(1.0 if factor is None else factor)
            if (_may_overflow(np, raw_values.dtype, reach) or shift) and not _finite_sum(np, values):
                finite = np.isfinite(values)
                bad = ~finite & np.isfinite(raw_values) if raw_values.dtype.kind == "f" else ~finite
                beyond = bad if beyond is None else beyond | bad
            columns[column_name(name)] = values
    return beyond


def _finite_sum(np: Any, values: Any) -> bool:
    """Whether the sum of a column is finite, which it is when no value is
    infinite or NaN (nearly always): one pass, without a warning for the
    sum of an infinity of each sign, which is NaN."""
    with np.errstate(over="ignore", invalid="ignore"):
        return math.isfinite(np.add.reduce(values))


def _named(np: Any, values: Any, names: Mapping[int, str]) -> Any:
    """An integer column by name where a value has one (objects: a name, or
    the number where it has none)."""
    out = np.empty(len(values), dtype=object)
    if not len(values):
        return out
    unique, inverse = np.unique(values, return_inverse=True)
    labels = np.empty(len(unique), dtype=object)
    for i, v in enumerate(unique.tolist()):
        labels[i] = names.get(v, v)
    out[:] = labels[inverse.reshape(-1)]
    return out


def _categorical(pd: Any, values: Any, names: Mapping[int, str]) -> Any:
    """A column of a field with choices as a pandas categorical of text:
    every name the description gives, in its order (the same in every
    table of the stream), then each number seen that has no name, as its
    decimal text ("7"), so that the column has one type, as Arrow and
    Parquet need; a missing value stays missing."""
    named = list(names.values())
    texts = [v if v is None or isinstance(v, str) else str(v) for v in values]
    seen = set(named)
    numbers = sorted({v for v in values if isinstance(v, int) and not isinstance(v, bool) and str(v) not in seen})
    others = sorted({t for t in texts if t is not None and t not in seen} - {str(n) for n in numbers})
    # (others: what a JSON object had there that is not an integer.)
    return pd.Categorical(texts, categories=[*named, *(str(n) for n in numbers), *others])


def _rest_columns(desc: StreamDescription, batch: _Batch, scaled: bool) -> tuple[dict[str, Any], Any]:
    """The columns of a layout with a rest, and which messages fit: a head
    of fixed size, gathered from each payload into an array of records,
    and the rest as one object per message."""
    np = _require("numpy", "table")
    head = desc.record_size
    assert head is not None and desc.rest is not None
    sizes = batch.sizes()
    fit = sizes >= head
    offsets = batch.offsets.astype(np.int64)

    def heads(fit: Any) -> Any:
        starts = offsets[:-1][fit]
        data = batch.block[(starts[:, None] + np.arange(head)).reshape(-1)] if len(starts) else np.zeros(0, np.uint8)
        return data.view(_record_dtype(desc))

    if desc.rest_length is not None:  # and a rest of the size the head says
        said = heads(fit)[desc.rest_length].astype(np.uint64)
        fit[np.flatnonzero(fit)[sizes[fit] - np.uint64(head) != said]] = False
    block = batch.block.tobytes()
    rests: list[Any] = []
    for i in np.flatnonzero(fit).tolist():
        rest = block[offsets[i] + head:offsets[i + 1]]
        if desc.rest_kind == "text":
            try:
                rest = rest.decode("utf-8")
            except UnicodeDecodeError:
                fit[i] = False
                continue
        rests.append(rest)
    while True:
        records = heads(fit)
        columns: dict[str, Any] = {"seq": batch.seq[fit], "ts_ns": batch.ts_ns[fit], "rx_ns": batch.rx_ns[fit]}
        beyond = _field_columns(np, desc, records, scaled, columns)
        rest_column = np.empty(len(rests), dtype=object)
        rest_column[:] = rests
        columns[column_name(desc.rest)] = rest_column
        if beyond is None or not beyond.any():
            return columns, fit
        # Rare: a value scaled beyond a float's range. Those messages are
        # left out, and the columns made again without them.
        fit = fit.copy()
        fit[np.flatnonzero(fit)[beyond]] = False
        rests = [r for r, bad in zip(rests, beyond.tolist()) if not bad]


def _may_overflow(np: Any, dtype: Any, factor: float) -> bool:
    """Whether some value of the type, times the factor, is beyond a float's
    range (never for the usual scales of integers and 32-bit floats)."""
    info = np.finfo(dtype) if dtype.kind == "f" else np.iinfo(dtype)
    largest = max(abs(float(info.min)), abs(float(info.max)))
    return not largest * abs(factor) < sys.float_info.max


def _decoded_columns(desc: StreamDescription, batch: _Batch, scaled: bool) -> tuple[dict[str, Any], int]:
    """The table's columns for a kind decoded message by message."""
    np = _require("numpy", "table")
    keep: list[bool] = []
    rows: list[dict[str, Any]] = []
    raw = desc if scaled else dataclasses.replace(desc, scale={}, offset={}, choices={})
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
            if k not in names:
                names.append(k)
    for name in names:
        values = [r.get(name) for r in rows]
        if desc.kind in ("bytes", "text"):
            columns[column_name(name)] = np.array(values, dtype=object)
        else:
            columns[column_name(name)] = values
    return columns, int(len(mask) - np.count_nonzero(mask))

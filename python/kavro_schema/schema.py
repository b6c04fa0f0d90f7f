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
import importlib
import json
import math
import os
import re
import stat
import struct
import sys
import tomllib
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Optional

from kavro_schema._columns import _require as _require_for

__all__ = ["Schema", "SchemaError", "StreamDescription", "column_name"]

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
_COMMON_KEYS = frozenset({"name", "kind", "scale", "units", "clock"})
_KIND_KEYS = {
    "layout": frozenset({"layout", "fields", "array"}),
    "protobuf": frozenset({"descriptor_set", "message"}),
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
        df = pd.DataFrame(self._columns(desc, messages, scaled), copy=False)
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
            columns, fit = _layout_columns(desc, batch, scaled)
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
            keep = ~_layout_columns(desc, batch, True)[1]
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

    fields = made.get("fields", ())
    numeric = made.pop("_numeric", None)
    scale = _name_map(source, f"{key}.scale", entry.get("scale", {}), fields, kind, (int, float), "a number")
    for field, factor in scale.items():
        _check_scale(source, f"{key}.scale.{_key(field)}", factor)
        if numeric is not None and field not in numeric:
            raise SchemaError(source, f"{key}.scale.{_key(field)}", "only a number can be scaled")
    units = _name_map(source, f"{key}.units", entry.get("units", {}), fields, kind, (str,), "a string")
    made["scale"] = {f: float(v) for f, v in scale.items()}
    made["units"] = units
    exact = {f: _exact_scale(v) for f, v in scale.items() if numeric is None or numeric.get(f) == "int"}
    made["_rounding"] = {f: e for f, e in exact.items() if e is not None}
    return StreamDescription(**made)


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


def _exact_scale(factor: int | float) -> Optional[tuple[int, int]]:
    """A scale as a whole number of steps over a power of ten, as written
    (0.01 -> 1/100, 0.25 -> 25/100, 10 -> 10/1). An integer times the
    steps is exact, and one division is rounded once, so 2301 at 0.01 reads
    23.01 (the number nearest 2301/100), not 2301 * 0.01 =
    23.010000000000002. None for a scale whose steps or divisor a float
    does not hold exactly (1e300, 1.5e-30): a table computes in floats, so
    such a scale is a plain multiplication everywhere."""
    sign, digits, exponent = decimal.Decimal(repr(factor)).as_tuple()
    assert isinstance(exponent, int)  # a finite number: checked before
    if exponent > 22 or exponent < -22:  # 10**22: the largest power of ten a float holds
        return None
    steps = int("".join(map(str, digits))) * 10 ** max(exponent, 0) * (-1 if sign else 1)
    if abs(steps) > 2**53:
        return None
    return steps, 10 ** max(-exponent, 0)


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
        elif kind is not None:
            if count > MAX_LAYOUT_VALUES - len(values):
                raise SchemaError(source, f"{key}.layout",
                                  f"{_shown(layout)} has more than {MAX_LAYOUT_VALUES} values (a payload of many "
                                  "records of a few values is an array: array = true)")
            numpy_type = "b1" if code == "?" else ("S1" if code == "c" else f"{np_order}{kind}{one}")
            values.extend((numpy_type, offset + i * one) for i in range(count))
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
    return {
        "fields": tuple(f.name for f in descriptor.fields),
        "message": message,
        "_message_class": message_factory.GetMessageClass(descriptor),
        "_numeric": numeric,
    }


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
    """The value times the field's scale. A finite value whose scaled one
    is beyond a float's range cannot be shown: its payload does not fit
    (_Unfit), as a table has it too."""
    factor = desc.scale.get(field)
    if factor is None or isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    exact = desc._rounding.get(field)
    try:
        if exact is not None and isinstance(value, int):
            steps, divisor = exact
            scaled = value * steps / divisor
        else:
            scaled = value * factor
    except OverflowError:  # an integer beyond a float's range (JSON has any)
        raise _Unfit from None
    if not math.isfinite(scaled) and (isinstance(value, int) or math.isfinite(value)):
        raise _Unfit
    return scaled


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
    beyond = None  # rows with a value beyond a float's range once scaled
    for field in desc.fields:
        values = raw = records[field]
        factor = desc.scale.get(field) if scaled else None
        if factor is not None:
            exact = desc._rounding.get(field)
            with np.errstate(over="ignore", invalid="ignore"):  # found below, and left out
                if exact is None:  # a float field, or a scale a float does not hold exactly
                    values = np.multiply(values, factor, dtype=np.float64)
                else:  # as _scale_value does it, for the same numbers
                    steps, divisor = exact
                    values = np.multiply(values, steps, dtype=np.float64) if steps != 1 else values
                    values = np.divide(values, divisor, dtype=np.float64)
            # A sum that is finite is a column without inf or NaN, found in
            # one pass; any other is looked at value by value.
            if _may_overflow(np, raw.dtype, factor) and not math.isfinite(np.add.reduce(values)):
                finite = np.isfinite(values)
                bad = ~finite & np.isfinite(raw) if raw.dtype.kind == "f" else ~finite
                beyond = bad if beyond is None else beyond | bad
        columns[column_name(field)] = values
    if beyond is None or not beyond.any():
        return columns, None
    messages = np.arange(len(sizes)) if fit is None else np.flatnonzero(fit)
    if per_message is not None:
        messages = np.repeat(messages, per_message)
    return columns, np.unique(messages[beyond])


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
            if k not in names:
                names.append(k)
    for name in names:
        values = [r.get(name) for r in rows]
        if desc.kind in ("bytes", "text"):
            columns[column_name(name)] = np.array(values, dtype=object)
        else:
            columns[column_name(name)] = values
    return columns, int(len(mask) - np.count_nonzero(mask))

"""Payloads from fields: every kind and layout code encoded and decoded
both ways, descriptions that fit real payloads (a head and the rest, an
offset, named values, bits), one-line encoding errors, tables of the new
fields, and generated descriptions."""

from __future__ import annotations

import json
import math
import struct
import subprocess
import sys
import textwrap
import warnings

from hypothesis import assume, given, settings
from hypothesis import strategies as st
import numpy as np
import pytest

from kavro_schema import Schema, SchemaError, deframe, deframe_columns
from kavro_schema.schema import FieldError, column_name
from kavro_schema.wire import encode_framed

pd = pytest.importorskip("pandas", reason="pandas is not installed (the 'analysis' extra)")


def wire(messages) -> bytes:
    return b"".join(encode_framed(s, q, t, p) for s, q, t, p in messages)


def one_stream(**entry) -> Schema:
    return Schema.from_dict({"streams": {"5": {"name": "s", **entry}}})


def decoded(schema: Schema, payload: bytes):
    frames, _ = deframe(wire([(5, 0, 0, payload)]))
    return schema.decode(frames[0])


# (layout, values of one record): every code, both byte orders, integers
# at their limits, pad bytes and native alignment.
LAYOUTS = [
    ("<bB", (-128, 255)),
    (">hH", (-32768, 65535)),
    ("<iI", (-(2**31), 2**32 - 1)),
    ("!qQ", (-(2**63), 2**64 - 1)),
    ("<lL", (-(2**31), 2**32 - 1)),
    ("=hq", (-2, 2**62)),
    ("<efd", (1.5, -2.25, math.pi)),
    (">d?", (-0.0, True)),
    ("<c3x4sH", (b"A", b"ab\x00c", 7)),
    ("bq", (-1, -(2**40))),  # native: 7 pad bytes before the q
    ("@nN", (-5, 5)),
    ("<2h", (3, -4)),
]


@pytest.mark.parametrize(("layout", "values"), LAYOUTS, ids=[l for l, _ in LAYOUTS])
@pytest.mark.parametrize("array", [False, True])
def test_every_layout_code_encodes_as_struct_packs_it(layout, values, array):
    names = [f"f{i}" for i in range(len(values))]
    schema = one_stream(layout=layout, fields=names, array=array)
    count = 3 if array else 1
    fields = {n: ([v] * count if array else v) for n, v in zip(names, values)}
    payload = schema.encode("s", fields)
    assert payload == struct.pack(layout, *values) * count
    assert decoded(schema, payload) == fields
    assert schema.encode(5, fields) == payload  # by id as by name


# (description of stream 5, its fields, its payload): each must encode to
# the payload, and the payload decode to the fields, by decode and in a
# table alike.
ROUND_TRIPS = [
    pytest.param({"layout": "<4sI", "fields": ["tag", "index"], "rest": "data"},
                 {"tag": b"KEY ", "index": 7, "data": b"\x00pic\xff"}, b"KEY \x07\x00\x00\x00\x00pic\xff",
                 id="head-rest"),
    pytest.param({"layout": "<4sI", "fields": ["tag", "index"], "rest": "data"},
                 {"tag": b"DELT", "index": 0, "data": b""}, b"DELT\x00\x00\x00\x00", id="head-empty-rest"),
    pytest.param({"layout": ">H", "fields": ["code"], "rest": "message", "rest_kind": "text"},
                 {"code": 404, "message": "grüße"}, b"\x01\x94" + "grüße".encode(), id="head-rest-text"),
    pytest.param({"layout": ">HB", "fields": ["size", "kind"], "rest": "data", "rest_length": "size"},
                 {"kind": 2, "data": b"\x00\x01\x02"}, b"\x00\x03\x02\x00\x01\x02", id="length-prefixed-rest"),
    pytest.param({"layout": "<B", "fields": ["t"], "offset": {"t": -40}}, {"t": 215.0}, b"\xff", id="offset"),
    pytest.param({"layout": "<h", "fields": ["t"], "scale": {"t": 0.1}, "offset": {"t": -273.15}},
                 {"t": 24.95}, struct.pack("<h", 2981), id="scale-offset-exact"),
    pytest.param({"layout": "<h", "fields": ["t"], "scale": {"t": -0.5}, "offset": {"t": 10}},
                 {"t": 20.5}, struct.pack("<h", -21), id="negative-scale"),
    pytest.param({"layout": "<f", "fields": ["g"], "offset": {"g": 1.5}}, {"g": 3.5}, struct.pack("<f", 2.0),
                 id="float-offset"),
    pytest.param({"layout": "<BB", "fields": ["mode", "other"],
                  "choices": {"mode": {"0": "idle", "1": "armed"}, "other": {"-1": "never"}}},
                 {"mode": "armed", "other": 9}, b"\x01\x09", id="choices"),
    pytest.param({"layout": "<BB", "fields": ["mode", "other"], "choices": {"mode": {"0": "idle", "1": "armed"}}},
                 {"mode": 7, "other": 0}, b"\x07\x00", id="choices-unnamed-number"),
    pytest.param({"layout": "<H", "fields": ["flags"],
                  "bits": {"flags": {"low_battery": 0, "gps_fix": 1, "error_code": "4:7", "rest": "8:15"}}},
                 {"low_battery": True, "gps_fix": False, "error_code": 9, "rest": 0xA5}, b"\x91\xa5", id="bits"),
    pytest.param({"layout": ">bI", "fields": ["s", "n"], "bits": {"s": {"low": "0:6", "top": 7}}},
                 {"low": 1, "top": True, "n": 2}, b"\x81\x00\x00\x00\x02", id="bits-of-signed"),
    pytest.param({"layout": "<B", "fields": ["f"], "bits": {"f": {"state": "0:1", "on": 7}},
                  "choices": {"state": {"0": "off", "1": "warm", "2": "hot"}}},
                 {"state": "hot", "on": True}, b"\x82", id="bits-with-choices"),
    pytest.param({"layout": "<B", "fields": ["f"], "bits": {"f": {"seq": "0:6", "device": 7}}, "rest": "ts_ns"},
                 {"seq": 5, "device": True, "ts_ns": b"x"}, b"\x85x", id="parts-and-rest-named-as-columns"),
    pytest.param({"layout": "<hB", "fields": ["t", "f"], "array": True, "scale": {"t": 0.01},
                  "bits": {"f": {"a": 0, "b": "1:2"}}},
                 {"t": [1.5, -0.01], "a": [True, False], "b": [3, 0]}, struct.pack("<hBhB", 150, 7, -1, 0),
                 id="array-scale-bits"),
    pytest.param({"kind": "json", "scale": {"t": 0.5}, "choices": {"m": {"1": "on"}}},
                 {"t": 1.5, "m": "on", "x": [1, {"y": None}]}, b'{"t":3,"m":1,"x":[1,{"y":null}]}', id="json"),
    pytest.param({"kind": "json", "scale": {"t": 0.5}}, {"t": 1.25}, b'{"t":2.5}', id="json-float-raw"),
    pytest.param({"kind": "text"}, {"text": "ok\n"}, b"ok\n", id="text"),
    pytest.param({"kind": "bytes"}, {"payload": b"\x00\xff"}, b"\x00\xff", id="bytes"),
]


@pytest.mark.parametrize(("entry", "fields", "payload"), ROUND_TRIPS)
def test_encode_and_decode_are_inverses(entry, fields, payload):
    schema = one_stream(**entry)
    assert schema.encode("s", fields) == payload
    assert decoded(schema, payload) == fields
    messages = [(5, q, 0, payload) for q in range(3)]
    frames, _ = deframe(wire(messages))
    cols, _ = deframe_columns(wire(messages))
    for batch in (frames, cols):
        df = schema.table(batch, "s")
        arrays = schema.columns(batch, "s")
        assert list(df.columns) == ["seq", "ts_ns", "rx_ns", *map(column_name, fields)]
        for name, value in fields.items():
            want = (value if entry.get("array") else [value]) * 3
            assert arrays[column_name(name)].tolist() == want, name
            if name in schema.stream("s").choices:  # a categorical of text: a number without a name as "7"
                want = [v if isinstance(v, str) else str(v) for v in want]
            assert df[column_name(name)].tolist() == want, name
    assert schema.unfit == {}


@pytest.mark.parametrize(("entry", "fields", "payload"), [p for p in ROUND_TRIPS if "array" not in p.values[0]])
def test_encode_many_gives_back_the_payloads_of_a_table(entry, fields, payload):
    """Rows of columns are payloads again, whether the columns come from
    table (a DataFrame, names categorical), columns (numpy arrays) or are
    lists by field name."""
    schema = one_stream(**entry)
    messages = [(5, q, 0, payload) for q in range(3)]
    cols, _ = deframe_columns(wire(messages))
    by_name = {column_name(k): [v] * 3 for k, v in fields.items()}  # seq, ts_ns, rx_ns are the table's own
    for columns in (schema.table(cols, "s"), schema.columns(cols, "s"), by_name):
        many = schema.encode_many("s", columns)
        assert len(many) == 3 and list(many) == [payload] * 3 and many[-1] == payload
        assert bytes(many.block) == payload * 3 and many.offsets.tolist() == [len(payload) * i for i in range(4)]


@pytest.mark.parametrize(("entry", "columns", "line"), [
    ({"layout": "<hH", "fields": ["t", "n"], "scale": {"t": 0.01}}, {"t": np.array([1.0, 400.0]), "n": [1, 2]},
     "s: t: row 1: 400.0 is out of range (-327.68..327.67)"),
    ({"layout": "<hH", "fields": ["t", "n"], "scale": {"t": 0.01}}, {"t": np.array([1.0, np.nan]), "n": [1, 2]},
     "s: t: row 1: nan is out of range (-327.68..327.67)"),
    ({"layout": "<hH", "fields": ["t", "n"]}, {"t": np.array([1.0, 2.5]), "n": [1, 2]},
     "s: t: row 1: must be an integer, not 2.5"),
    ({"layout": "<hH", "fields": ["t", "n"]}, {"t": [1, 2], "n": np.array([0, -1])}, "s: n: row 1: -1 is out of range (0..65535)"),
    ({"layout": "<hH", "fields": ["t", "n"]}, {"t": [1, 2], "n": [1]}, "s: n: 1 values, but t has 2"),
    ({"layout": "<hH", "fields": ["t", "n"]}, {"t": [1, 2]}, "s: n: missing"),
    ({"layout": "<hH", "fields": ["t", "n"]}, {"t": [1], "n": [1], "x": [1]},
     "s: x: not a field of the stream (its fields: t, n)"),
    ({"layout": "<f", "fields": ["g"]}, {"g": np.array([1.0, 1e39])}, "s: g: row 1: 1e+39 is beyond the range of 'f'"),
    ({"layout": "<B", "fields": ["m"], "choices": {"m": {"0": "idle"}}}, {"m": ["idle", "busy"]},
     "s: m: row 1: 'busy' is not one of its choices (idle)"),
    ({"layout": "<B", "fields": ["f"], "bits": {"f": {"on": 0, "level": "1:3"}}}, {"on": [True], "level": np.array([8])},
     "s: level: row 0: 8 is out of range (0..7)"),
    ({"kind": "text"}, {"text": ["a", 5]}, "s: text: row 1: must be text, not 5"),
    ({"kind": "text"}, {}, "s: text: missing"),
    ({"layout": "<4sI", "fields": ["tag", "index"], "rest": "data"}, {"tag": [b"KEY "], "index": [1]}, "s: data: missing"),
    ({"kind": "json"}, {"seq": [1]}, "s: no columns: one is needed to say how many payloads to make"),
])
def test_encode_many_errors_name_the_field_and_row(entry, columns, line):
    with pytest.raises(FieldError) as info:
        one_stream(**entry).encode_many("s", columns)
    assert str(info.value) == line


def test_json_values_that_are_not_numbers_are_neither_scaled_nor_named():
    schema = one_stream(kind="json", scale={"t": 0.5}, choices={"m": {"1": "on"}})
    for fields, payload in [({"t": True, "m": 1.5}, b'{"t":true,"m":1.5}'), ({"t": "x", "m": [1]}, b'{"t":"x","m":[1]}')]:
        assert schema.encode("s", fields) == payload and decoded(schema, payload) == fields
    frames, _ = deframe(wire([(5, 0, 0, b'{"m":1.5}'), (5, 1, 0, b'{"m":1}'), (5, 2, 0, b'{"m":2}')]))
    df = schema.table(frames, "s")  # one type in the categorical: text
    assert df["m"].tolist() == ["1.5", "on", "2"] and list(df["m"].cat.categories) == ["on", "2", "1.5"]


def test_encode_many_of_json_takes_a_tables_columns_and_leaves_out_what_an_object_lacked():
    schema = one_stream(kind="json", scale={"t": 0.5})
    payloads = [b'{"t":3,"seq":9}', b'{"seq":1,"device":"a"}', b'{"t":1.5,"seq":2,"x":null}']
    frames, _ = deframe(wire([(5, q, 0, p) for q, p in enumerate(payloads)]))
    df = schema.table(frames, "s")
    assert list(df.columns) == ["seq", "ts_ns", "rx_ns", "t", "seq_", "device_", "x"]
    # A missing key and a null are alike in a table: both are left out.
    assert list(schema.encode_many("s", df)) == [
        b'{"t":3,"seq":9}', b'{"seq":1,"device":"a"}', b'{"t":1.5,"seq":2}']
    assert list(schema.encode_many("s", {"device": ["b"]})) == [b'{"device":"b"}']


def test_named_values_are_categorical_in_pandas_and_raw_unscaled():
    schema = one_stream(layout="<BH", fields=["mode", "t"], choices={"mode": {"0": "idle", "1": "armed"}},
                        offset={"t": -40}, bits={})
    payloads = [b"\x01\x00\x00", b"\x07\x29\x00", b"\x00\x00\x00"]
    frames, _ = deframe(wire([(5, q, 0, p) for q, p in enumerate(payloads)]))
    df = schema.table(frames, "s")
    assert df["mode"].dtype == "category"
    # Every name the description gives (the same in every batch), then the
    # numbers seen without one, as text: one type, which Parquet can write.
    assert list(df["mode"].cat.categories) == ["idle", "armed", "7"]
    assert df["mode"].tolist() == ["armed", "7", "idle"]
    assert schema.columns(frames, "s")["mode"].tolist() == ["armed", 7, "idle"]  # as decode gives them
    assert df["t"].tolist() == [-40.0, 1.0, -40.0]
    raw = schema.table(frames, "s", scaled=False)
    assert raw["mode"].tolist() == [1, 7, 0] and raw["t"].tolist() == [0, 41, 0]


STATUS = """\
[streams.5]
name = "status"
layout = "<BHh"
fields = ["mode", "flags", "temp"]
rest = "note"
rest_kind = "text"
choices = { mode = { 0 = "idle", 1 = "armed" } }
bits = { flags = { low_battery = 0, error_code = "4:7" } }
scale = { temp = 0.5 }
offset = { temp = -40 }
units = { temp = "°C" }
"""


def test_the_commands_show_names_bits_and_the_rest(tmp_path):
    pytest.importorskip("pyarrow", reason="pyarrow is not installed (the 'analysis' extra)")
    (tmp_path / "s.toml").write_text(STATUS)
    schema = Schema.load(tmp_path / "s.toml")
    rows = [{"mode": "armed", "low_battery": True, "error_code": 3, "temp": 21.5, "note": "ok"},
            {"mode": 7, "low_battery": False, "error_code": 0, "temp": -40.0, "note": ""}]
    data = wire([(5, q, 0, schema.encode("status", r)) for q, r in enumerate(rows)])
    command = [sys.executable, "-m", "kavro_schema", "decode", "-", "--schema", str(tmp_path / "s.toml")]
    lines = subprocess.run(command, input=data, capture_output=True, timeout=60, check=True).stdout.decode()
    assert lines.splitlines() == [
        'status seq 0 mode="armed" low_battery=true error_code=3 temp=21.5 °C note="ok"',
        'status seq 1 mode=7 low_battery=false error_code=0 temp=-40.0 °C note=""',
    ]
    shown = subprocess.run([*command, "--json"], input=data, capture_output=True, timeout=60, check=True).stdout
    assert [json.loads(line)["fields"] for line in shown.decode().splitlines()] == rows
    subprocess.run([*command, "--parquet", str(tmp_path / "out")], input=data, capture_output=True, timeout=60,
                   check=True)
    df = pd.read_parquet(tmp_path / "out" / "status.parquet")
    assert df["mode"].tolist() == ["armed", "7"] and df["low_battery"].tolist() == [True, False]
    assert df["note"].tolist() == ["ok", ""] and df["temp"].tolist() == [21.5, -40.0]


def test_a_head_and_rest_payload_shorter_than_its_head_does_not_fit():
    schema = one_stream(layout="<4sI", fields=["tag", "index"], rest="data", scale={"index": 1e300})
    text = one_stream(layout="<B", fields=["n"], rest="t", rest_kind="text")
    good = b"KEY \x01\x00\x00\x00pic"
    messages = [(5, 0, 0, good), (5, 1, 0, b"KEY \x01\x00\x00"), (5, 2, 0, b"KEY \xff\xff\xff\xff"),
                (5, 3, 0, good + b"!")]
    frames, _ = deframe(wire(messages))
    cols, _ = deframe_columns(wire(messages))
    assert [schema.decode(f) for f in frames] == [
        {"tag": b"KEY ", "index": 1e300, "data": b"pic"},
        None,  # shorter than its head
        None,  # its index scaled beyond a float's range
        {"tag": b"KEY ", "index": 1e300, "data": b"pic!"},
    ]
    for batch in (frames, cols):
        df = schema.table(batch, "s")
        assert df["seq"].tolist() == [0, 3] and df["data"].tolist() == [b"pic", b"pic!"]
        assert schema.unfit_table(batch, "s")["seq"].tolist() == [1, 2]
    texts, _ = deframe(wire([(5, 0, 0, b"\x01ok"), (5, 1, 0, b"\x01\xff")]))
    assert [text.decode(f) for f in texts] == [{"n": 1, "t": "ok"}, None]
    assert text.table(texts, "s")["t"].tolist() == ["ok"] and text.unfit == {5: 2}  # by decode, then table


def nested(depth: int) -> list:
    value: list = []
    for _ in range(depth):
        value = [value]
    return value


def test_values_scaled_beyond_a_float_on_both_sides_are_left_out_without_a_warning():
    # An infinity of each sign sums to NaN: the check for values beyond a
    # float's range must not warn (a warning is an error to many callers).
    schema = one_stream(layout="<q", fields=["x"], scale={"x": 1e300})
    payloads = [struct.pack("<q", 1), struct.pack("<q", 2**63 - 1), struct.pack("<q", -(2**63))]
    cols, _ = deframe_columns(wire([(5, q, 0, p) for q, p in enumerate(payloads)]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert schema.table(cols, "s")["x"].tolist() == [1e300]
    assert schema.unfit == {5: 2}


# (description, fields, the one line of the error)
ENCODING_ERRORS = [
    ({"layout": "<hH", "fields": ["temp", "n"], "scale": {"temp": 0.01}, "units": {"temp": "°C"}},
     {"temp": 400.0, "n": 1}, "s: temp: 400.0 is out of range (-327.68..327.67 °C)"),
    ({"layout": "<hH", "fields": ["temp", "n"]}, {"temp": 1, "n": -1}, "s: n: -1 is out of range (0..65535)"),
    ({"layout": "<q", "fields": ["x"], "scale": {"x": -1e300}}, {"x": math.inf},
     "s: x: inf is out of range (-inf..inf)"),
    ({"layout": "<hH", "fields": ["temp", "n"]}, {"temp": 1.5, "n": 1}, "s: temp: must be an integer, not 1.5"),
    ({"layout": "<hH", "fields": ["temp", "n"]}, {"temp": True, "n": 1}, "s: temp: must be an integer, not True"),
    ({"layout": "<hH", "fields": ["temp", "n"], "scale": {"temp": 0.01}}, {"temp": "hot", "n": 1},
     "s: temp: must be a number, not 'hot'"),
    ({"layout": "<hH", "fields": ["temp", "n"], "scale": {"temp": 0.01}}, {"temp": math.nan, "n": 1},
     "s: temp: nan is out of range (-327.68..327.67)"),
    ({"layout": "<hH", "fields": ["temp", "n"]}, {"n": 1}, "s: temp: missing"),
    ({"layout": "<hH", "fields": ["temp", "n"]}, {"temp": 1, "n": 1, "gain": 2},
     "s: gain: not a field of the stream (its fields: temp, n)"),
    ({"layout": "<hH", "fields": ["temp", "n"]}, [1, 2], "s: the fields are a mapping of names to values, not [1, 2]"),
    ({"layout": "<f", "fields": ["g"]}, {"g": 1e39}, "s: g: 1e+39 is beyond the range of 'f'"),
    ({"layout": "<?", "fields": ["on"]}, {"on": 2}, "s: on: must be true or false, not 2"),
    ({"layout": "<4s", "fields": ["tag"]}, {"tag": b"12345"}, "s: tag: at most 4 bytes, not 5"),
    ({"layout": "<4s", "fields": ["tag"]}, {"tag": "KEY "}, "s: tag: must be bytes, not 'KEY '"),
    ({"layout": "<c", "fields": ["c"]}, {"c": b""}, "s: c: exactly 1 bytes, not 0"),
    ({"layout": "<B", "fields": ["mode"], "choices": {"mode": {"0": "idle", "1": "armed"}}}, {"mode": "armd"},
     "s: mode: 'armd' is not one of its choices (idle, armed)"),
    ({"layout": "<B", "fields": ["mode"], "choices": {"mode": {"0": "idle", "300": "far"}}}, {"mode": "far"},
     "s: mode: 300 is out of range (0..255)"),
    ({"layout": "<B", "fields": ["f"], "bits": {"f": {"on": 0, "level": "1:3"}}}, {"on": True, "level": 8},
     "s: level: 8 is out of range (0..7)"),
    ({"layout": "<B", "fields": ["f"], "bits": {"f": {"on": 0, "level": "1:3"}}}, {"level": 1}, "s: on: missing"),
    ({"layout": "<h", "fields": ["n"], "array": True}, {"n": 5},
     "s: n: an array's field is a list of values, one per record, not 5"),
    ({"layout": "<4sI", "fields": ["tag", "index"], "rest": "data"}, {"tag": b"KEY ", "index": 1, "data": "x"},
     "s: data: must be bytes, not 'x'"),
    ({"layout": "<B", "fields": ["n"], "rest": "t", "rest_kind": "text"}, {"n": 1, "t": "\ud800"},
     "s: t: not UTF-8 text (it holds a lone surrogate)"),
    ({"layout": "<BB", "fields": ["n", "size"], "rest": "data", "rest_length": "size"}, {"n": 1, "data": b"x" * 256},
     "s: data: 256 bytes, more than its size, size, holds (255)"),
    ({"layout": "<BB", "fields": ["n", "size"], "rest": "data", "rest_length": "size"},
     {"n": 1, "size": 1, "data": b"x"}, "s: size: not a field of the stream (its fields: n, data)"),
    ({"kind": "json"}, {"t": b"\x00"}, "s: t: not a JSON value: Object of type bytes is not JSON serializable"),
    ({"kind": "json"}, {"t": math.inf}, "s: t: not a JSON value: Out of range float values are not JSON compliant: inf"),
    ({"kind": "json"}, {"deep": nested(100)}, "s: deep: nested deeper than 100 levels"),
    ({"kind": "json"}, {1: 2}, "s: 1: a JSON object's keys are strings"),
    ({"kind": "text"}, {"text": b"ok"}, "s: text: must be text, not b'ok'"),
    ({"kind": "bytes"}, {"payload": b"", "more": 1}, "s: more: not a field of the stream (its fields: payload)"),
    ({"kind": "bytes"}, {}, "s: payload: missing"),
]


@pytest.mark.parametrize(("entry", "fields", "line"), ENCODING_ERRORS, ids=[l for _, _, l in ENCODING_ERRORS])
def test_each_encoding_error_is_one_line_naming_the_field(entry, fields, line):
    schema = one_stream(**entry)
    with pytest.raises(FieldError) as info:
        schema.encode("s", fields)
    assert str(info.value) == line
    assert isinstance(info.value, ValueError) and info.value.stream == "s"


def test_a_scaled_value_is_rounded_to_the_nearest_step():
    schema = one_stream(layout="<hq", fields=["t", "big"], scale={"t": 0.01, "big": 0.001})
    assert struct.unpack("<hq", schema.encode("s", {"t": 23.014, "big": 1}))[0] == 2301
    assert struct.unpack("<hq", schema.encode("s", {"t": -23.016, "big": 1}))[0] == -2302
    # Beyond what a float holds every step of, the value given is taken
    # exactly: 2**62 / 1000 as a float is 4611686018427388 (not ...387.904).
    assert struct.unpack("<hq", schema.encode("s", {"t": 0, "big": 2**62 / 1000}))[1] == 4611686018427388000


# -- descriptions -----------------------------------------------------------------

BAD_DESCRIPTIONS = [
    ('layout = "<B"\nfields = ["n"]\noffset = { n = "x" }', "streams.5.offset.n: must be a number, not 'x'"),
    ('layout = "<B"\nfields = ["n"]\noffset = { n = inf }', "streams.5.offset.n: inf is not a usable offset"),
    ('layout = "<4s"\nfields = ["n"]\noffset = { n = 1 }', "streams.5.offset.n: only a number can have an offset"),
    ('layout = "<B"\nfields = ["n"]\noffset = { m = 1 }', "streams.5.offset.m: not one of the stream's fields"),
    ('layout = "<f"\nfields = ["n"]\nchoices = { n = { 0 = "a" } }', "streams.5.choices.n: only an integer field has choices"),
    ('layout = "<B"\nfields = ["n"]\nscale = { n = 2 }\nchoices = { n = { 0 = "a" } }',
     "streams.5.choices.n: a field with choices is shown by name: it has no scale or offset"),
    ('layout = "<B"\nfields = ["n"]\nchoices = { n = { x = "a" } }',
     'streams.5.choices.n.x: a choice is an integer value and its name (0 = "idle")'),
    ('layout = "<B"\nfields = ["n"]\nchoices = { n = { 0 = "a", 1 = "a" } }', "streams.5.choices.n.1: 'a' already names 0"),
    ('layout = "<B"\nfields = ["n"]\nchoices = { n = { 0 = 1 } }', "streams.5.choices.n.0: a choice's name is a string, not 1"),
    ('layout = "<B"\nfields = ["n"]\nchoices = { n = 1 }', "streams.5.choices.n: must be a table of values and their names, not 1"),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = { a = 8 } }', "streams.5.bits.n.a: 8 is beyond the field's 8 bits (0..7)"),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = { a = "3:1" } }', "streams.5.bits.n.a: '3:1': the lowest bit comes first"),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = { a = "0:3", b = 3 } }', "streams.5.bits.n.b: 3 overlaps another part of 'n'"),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = { a = "x" } }',
     "streams.5.bits.n.a: must be a bit number or a range \"lowest:highest\", not 'x'"),
    ('layout = "<f"\nfields = ["n"]\nbits = { n = { a = 1 } }', "streams.5.bits.n: only an integer field can be split into bits"),
    ('layout = "<BB"\nfields = ["n", "m"]\nbits = { n = { m = 1 } }', "streams.5.bits: 'm' is the name of two fields"),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = {} }',
     'streams.5.bits.n: must be a table of parts: name = bit, or name = "lowest:highest"'),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = { a = 1 } }\nscale = { n = 2 }',
     "streams.5.scale.n: not one of the stream's fields"),
    ('layout = "<B"\nfields = ["n"]\nbits = { n = { a = 1 } }\nscale = { a = 2 }',
     "streams.5.scale.a: only a number can be scaled"),
    ('kind = "json"\nbits = { n = { a = 1 } }', "streams.5.bits: unknown key for a stream of kind json"),
    ('layout = "<B"\nfields = ["n"]\nrest = "n"', "streams.5.rest: 'n' is already the name of a field"),
    ('layout = "<B"\nfields = ["n"]\nrest = "r"\narray = true',
     "streams.5.rest: an array's records fill the payload: a layout has a rest or is an array"),
    ('layout = "<B"\nfields = ["n"]\nrest = "r"\nrest_kind = "json"', "streams.5.rest_kind: must be \"bytes\" or \"text\", not 'json'"),
    ('layout = "<B"\nfields = ["n"]\nrest_kind = "text"', "streams.5.rest_kind: says what the rest is, but the layout has no rest"),
    ('layout = "<bB"\nfields = ["n", "m"]\nrest = "r"\nrest_length = "n"',
     "streams.5.rest_length: 'n' is not an unsigned integer of the layout, to say the rest's size"),
    ('layout = "<bB"\nfields = ["n", "m"]\nrest = "r"\nrest_length = "x"',
     "streams.5.rest_length: 'x' is not an unsigned integer of the layout, to say the rest's size"),
    ('layout = "<bB"\nfields = ["n", "m"]\nrest = "r"\nrest_length = "m"\nscale = { m = 2 }',
     "streams.5.scale.m: not one of the stream's fields"),
    ('layout = "<bB"\nfields = ["n", "m"]\nrest_length = "m"',
     "streams.5.rest_length: says what the rest is, but the layout has no rest"),
    ('layout = "<B"\nfields = ["n"]\nrest = 3', "streams.5.rest: must be the name of the field of the bytes after the layout"),
]


@pytest.mark.parametrize(("entry", "line"), BAD_DESCRIPTIONS, ids=[l.split(": ")[0] for _, l in BAD_DESCRIPTIONS])
def test_each_mistake_in_the_new_keys_is_one_line(entry, line):
    with pytest.raises(SchemaError) as info:
        Schema.loads(f'[streams.5]\nname = "s"\n{entry}\n', source="d.toml")
    assert str(info.value) == f"d.toml: {line}"


def test_field_info_lists_each_field_as_shown():
    schema = Schema.loads(textwrap.dedent("""
        [streams.1]
        name = "status"
        layout = "<BHh4s"
        fields = ["mode", "flags", "temp", "tag"]
        rest = "data"
        choices = { mode = { 0 = "idle", 1 = "armed" } }
        bits = { flags = { low_battery = 0, error_code = "4:7" } }
        scale = { temp = 0.5 }
        offset = { temp = -40 }
        units = { temp = "°C" }
    """))
    info = {i.name: i for i in schema.stream("status").field_info()}
    assert list(info) == ["mode", "low_battery", "error_code", "temp", "tag", "data"]
    assert list(info) == list(schema.stream("status").fields)
    assert (info["mode"].type, info["mode"].choices, info["mode"].maximum) == ("int", {0: "idle", 1: "armed"}, 255)
    assert (info["low_battery"].type, info["low_battery"].bits) == ("bool", ("flags", 0, 0))
    assert (info["error_code"].type, info["error_code"].bits, info["error_code"].maximum) == ("int", ("flags", 4, 7), 15)
    assert (info["temp"].type, info["temp"].unit, info["temp"].minimum, info["temp"].maximum) == (
        "float", "°C", -16424.0, 16343.5)
    assert info["tag"].type == "bytes" and info["data"].type == "bytes"
    assert schema.stream("status").raw_fields == ("mode", "flags", "temp", "tag")


# -- protobuf ---------------------------------------------------------------------

PROTO = """
syntax = "proto3";
package test.enc;
message Point { double x = 1; double y = 2; }
message Status {
  int32 id = 1;
  sint64 uptime_ms = 2;
  float heading = 3;
  string label = 4;
  repeated uint32 samples = 5;
  Point where = 6;
  enum Mode { IDLE = 0; DRIVE = 1; }
  Mode mode = 7;
  bytes blob = 8;
  uint32 flags = 9;
  map<string, Point> marks = 10;
  bool on = 11;
}
"""


@pytest.fixture(scope="module")
def status_schema(tmp_path_factory):
    pytest.importorskip("google.protobuf", reason="protobuf is not installed (optional)")
    protoc = pytest.importorskip("grpc_tools.protoc", reason="grpcio-tools (protoc) is not installed")
    folder = tmp_path_factory.mktemp("proto")
    (folder / "status.proto").write_text(PROTO)
    code = protoc.main(["protoc", f"-I{folder}", f"--descriptor_set_out={folder / 'status.desc'}",
                        "--include_imports", f"--python_out={folder}", str(folder / "status.proto")])
    assert code == 0
    sys.path.insert(0, str(folder))
    try:
        import status_pb2  # made by protoc above
    finally:
        sys.path.remove(str(folder))
    (folder / "s.toml").write_text(textwrap.dedent("""
        [streams.5]
        name = "s"
        kind = "protobuf"
        descriptor_set = "status.desc"
        message = "test.enc.Status"
        scale = { uptime_ms = 0.001 }
        choices = { mode = { 0 = "idle", 1 = "drive" } }
        bits = { flags = { ready = 0, level = "4:11" } }
    """))
    return Schema.load(folder / "s.toml"), status_pb2


def test_protobuf_fields_encode_to_the_message(status_schema):
    schema, pb = status_schema
    full = pb.Status(id=-7, uptime_ms=12345, heading=1.5, label="fore", samples=[1, 2, 3],
                     where=pb.Point(x=1.0, y=-2.0), mode=1, blob=b"\x00\xff", flags=0x231,
                     marks={"a": pb.Point(x=3.0)}, on=True)
    payload = full.SerializeToString(deterministic=True)
    fields = decoded(schema, payload)
    assert fields == {
        "id": -7, "uptime_ms": 12.345, "heading": 1.5, "label": "fore", "samples": [1, 2, 3],
        "where": {"x": 1.0, "y": -2.0}, "mode": "drive", "blob": b"\x00\xff", "ready": True, "level": 0x23,
        "marks": {"a": {"x": 3.0, "y": 0.0}}, "on": True,
    }
    assert schema.encode("s", fields) == payload
    # Fields not given are unset, as protobuf has them: their defaults.
    assert schema.encode("s", {"label": "x", "where": None}) == pb.Status(label="x").SerializeToString()
    assert schema.encode("s", {"level": 2}) == pb.Status(flags=0x20).SerializeToString()
    for fields, line in [
        ({"id": 2**31}, "s: id: 2147483648 is out of range (-2147483648..2147483647)"),
        ({"label": 5}, "s: label: cannot be set to 5: "),
        ({"mode": "park"}, "s: mode: 'park' is not one of its choices (idle, drive)"),
        ({"nope": 1}, "s: nope: not a field of the stream (its fields: id, uptime_ms, heading, label, samples, "
                      "where, mode, blob, ready, level, mark...)"),
        ({"on": 1}, "s: on: must be true or false, not 1"),
    ]:
        with pytest.raises(FieldError) as info:
            schema.encode("s", fields)
        assert str(info.value).startswith(line) and "\n" not in str(info.value)


# -- generated descriptions -------------------------------------------------------

_INT_CODES = "bBhHiIlLqQ"


@st.composite
def layouts(draw):
    """A description of a layout of 1 to 6 values, with scales, offsets,
    choices and bits on some of its integers, and a rest (bytes, text or
    sized by the head) or as an array, and a payload that fits it
    (whose booleans are 0 or 1)."""
    order = draw(st.sampled_from("<>!="))
    codes = draw(st.lists(st.sampled_from([*_INT_CODES, "e", "f", "d", "?", "c", "3s"]), min_size=1, max_size=6))
    names = [f"v{i}" for i in range(len(codes))]
    entry = {"layout": order + "".join(codes), "fields": names, "scale": {}, "offset": {}, "choices": {}, "bits": {}}
    for name, code in zip(names, codes):
        if code not in _INT_CODES:
            continue
        what = draw(st.sampled_from(["plain", "scaled", "choices", "bits"]))
        small = struct.calcsize(order + code) <= 4  # a float holds every step of it, scaled
        if what == "scaled" and small:
            entry["scale"][name] = draw(st.sampled_from([0.01, 0.5, 2, 1e-3, -0.25, 7]))
            if draw(st.booleans()):
                entry["offset"][name] = draw(st.sampled_from([-40, 0.25, 1000.5, -273.15]))
        elif what == "choices":
            entry["choices"][name] = {str(v): f"{name}_{v}" for v in draw(st.sets(st.integers(0, 5), max_size=4))}
        elif what == "bits":
            size = struct.calcsize(order + code) * 8
            cuts = sorted(draw(st.sets(st.integers(1, size - 1), max_size=4)))
            edges = [0, *cuts, size]
            entry["bits"][name] = {
                f"{name}_{lo}": (lo if hi - lo == 1 else f"{lo}:{hi - 1}") for lo, hi in zip(edges, edges[1:])
            }
    rest = draw(st.sampled_from([None, "bytes", "text", "sized", "array"]))
    if rest == "sized":
        entry["layout"] += "H"
        entry["fields"].append("size")
        entry["rest_length"] = "size"
    size = struct.calcsize(entry["layout"])
    records = draw(st.lists(st.binary(min_size=size, max_size=size), min_size=1, max_size=3 if rest == "array" else 1))
    for record in records:
        values = struct.unpack(entry["layout"], record)
        assume(not any(isinstance(v, float) and math.isnan(v) for v in values))  # a NaN's own bits are not kept
        if "?" in codes:  # any byte but 0 reads True, which is written back as 1
            assume(struct.pack(entry["layout"], *values) == record)
    payload = b"".join(records)
    if rest == "array":
        entry["array"] = True
    elif rest is not None:
        entry["rest"] = "data"
        tail = draw(st.text(max_size=5)).encode("utf-8", "surrogatepass") if rest == "text" else draw(st.binary(max_size=5))
        assume(rest != "text" or tail.decode("utf-8", "replace").encode() == tail)  # no lone surrogates
        if rest == "text":
            entry["rest_kind"] = "text"
        if rest == "sized":  # the head's last value, the rest's size
            payload = payload[:-2] + struct.pack(order + "H", len(tail))
        payload += tail
    return entry, payload


@settings(max_examples=300, deadline=None)
@given(layouts())
def test_generated_layouts_encode_every_payload_that_fits_back_to_itself(case):
    entry, payload = case
    schema = one_stream(**entry)
    fields = decoded(schema, payload)
    assert fields is not None
    assert schema.encode("s", fields) == payload
    assert decoded(schema, schema.encode("s", fields)) == fields
    # In numpy, from the typed columns of a table of it (an array's rows
    # are its records, each a payload of its own).
    cols, _ = deframe_columns(wire([(5, 0, 0, payload), (5, 1, 0, payload)]))
    size = schema.stream("s").record_size
    rows = [payload[i:i + size] for i in range(0, len(payload), size)] if entry.get("array") else [payload]
    assert list(schema.encode_many("s", schema.columns(cols, "s"))) == rows * 2


# A description of every new part at once, for payloads of any bytes.
MIXED = {"layout": ">bHh", "fields": ["s", "mode", "t"], "rest": "text", "rest_kind": "text",
         "bits": {"s": {"low": "0:5", "top": 7}}, "choices": {"mode": {"0": "idle", "65535": "all"}},
         "scale": {"t": 1e305}, "offset": {"t": -1.5}}


# A rest of the size its head says, and a head value scaled beyond a float.
SIZED = {"layout": "<BHdH", "fields": ["size", "n", "x", "y"], "rest": "data", "rest_length": "size",
         "scale": {"y": 1e305}, "choices": {"n": {"1": "one"}}}


@settings(max_examples=200, deadline=None)
@given(st.sampled_from([MIXED, SIZED]), st.lists(st.binary(max_size=16), min_size=1, max_size=6))
def test_any_payload_decodes_the_same_alone_and_in_a_table_or_is_unfit(entry, payloads):
    """decode never raises; a payload fits or not the same way in decode,
    in tables from frames and from Columns, and unfit_table has those that
    do not; those that fit encode back to themselves (but bit 6 of MIXED's
    first byte, which is no part, and is 0 in every payload encoded)."""
    if entry is SIZED:  # a payload of the right size now and then
        payloads = [bytes([max(len(p) - 13, 0)]) + p[1:] for p in payloads]
    schema = one_stream(**entry)
    messages = [(5, q, 0, p) for q, p in enumerate(payloads)]
    frames, _ = deframe(wire(messages))
    fields = [schema.decode(f) for f in frames]
    fit = [q for q, f in enumerate(fields) if f is not None]
    cols, _ = deframe_columns(wire(messages))
    for batch in (frames, cols):
        df = schema.table(batch, "s")
        assert df["seq"].tolist() == fit
        arrays = schema.columns(batch, "s")  # as decode gives them (a table's names are categorical)
        for name in schema.stream("s").fields:
            assert [v if v == v else None for v in arrays[name].tolist()] == [  # NaN is NaN
                fields[q][name] if fields[q][name] == fields[q][name] else None for q in fit], name
        assert schema.unfit_table(batch, "s")["seq"].tolist() == [q for q in range(len(payloads)) if q not in fit]
    for q in fit:
        want = bytes([payloads[q][0] & 0xBF]) + payloads[q][1:] if entry is MIXED else payloads[q]
        if entry is SIZED and fields[q]["x"] != fields[q]["x"]:
            continue  # NaN: a NaN's own bits are not kept
        assert schema.encode("s", fields[q]) == want


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(st.text(max_size=8), st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8), lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=8), max_size=5))
def test_generated_json_objects_round_trip(fields):
    schema = one_stream(kind="json")
    assert decoded(schema, schema.encode("s", fields)) == fields

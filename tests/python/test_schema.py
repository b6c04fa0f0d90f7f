"""Stream descriptions: each payload kind decoded from real frames, typed
tables from Columns, payloads that do not fit, and description mistakes."""

from __future__ import annotations

import gc
import json
import math
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st
import pytest

from kavro_schema import Schema, SchemaError, deframe, deframe_columns
from kavro_schema.schema import MAX_DESCRIPTOR_SET_BYTES, MAX_LAYOUT_VALUES, column_name
from kavro_schema.wire import encode_framed

pd = pytest.importorskip("pandas", reason="pandas is not installed (the 'analysis' extra)")


def wire(messages) -> bytes:
    return b"".join(encode_framed(s, q, t, p) for s, q, t, p in messages)


def layout_schema(layout: str, fields: list[str], **extra) -> Schema:
    return Schema.from_dict({"streams": {"5": {"name": "s", "layout": layout, "fields": fields, **extra}}})


# (layout, values of one record): every integer width in both byte orders
# and at its limits, floats of every width, booleans, characters, fixed
# byte strings, pad bytes, and native alignment.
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
def test_fixed_layouts_round_trip_through_decode_and_table(layout, values, array):
    fields = [f"f{i}" for i in range(len(values))]
    schema = layout_schema(layout, fields, array=array)
    record = struct.pack(layout, *values)
    count = 3 if array else 1
    payload = record * count
    messages = [(5, 10 + i, 1000 * i, payload) for i in range(4)] + [(9, 0, 0, b"other stream")]
    data = wire(messages)

    frames, _ = deframe(data)
    want = dict(zip(fields, values))
    for f in frames[:4]:
        got = schema.decode(f)
        assert got == ({k: [v] * count for k, v in want.items()} if array else want)
    assert schema.decode(frames[4]) is None  # not described: opaque, and not a misfit

    cols, _ = deframe_columns(data)
    df = schema.table(cols, "s")
    assert list(df.columns) == ["seq", "ts_ns", "rx_ns", *fields]
    assert len(df) == 4 * count
    assert df["seq"].tolist() == [q for q in (10, 11, 12, 13) for _ in range(count)]
    for name, value in want.items():
        assert df[name].tolist() == [value] * (4 * count), name
    # The same from a list of frames, and as plain arrays.
    assert schema.table(frames, "s").equals(df)
    arrays = schema.columns(cols, "s")
    assert list(arrays) == list(df.columns)
    for name in arrays:
        assert np.array_equal(arrays[name], df[name].to_numpy()), name
    assert schema.unfit == {}


def test_scale_units_and_lookups():
    schema = Schema.loads(textwrap.dedent("""
        [streams.1]
        name = "telemetry"
        layout = "<qhH"
        fields = ["uptime_ms", "temp", "supply"]
        scale = { temp = 0.01, supply = 0.001 }
        units = { temp = "°C", supply = "V" }
        [streams.3]
        name = "answers"
        kind = "text"
    """))
    frames, _ = deframe(wire([(1, 12, 0, struct.pack("<qhH", 120, 2301, 4980))]))
    # Rounded to the scale's places: 23.01, not 23.010000000000002.
    assert schema.decode(frames[0]) == {"uptime_ms": 120, "temp": 23.01, "supply": 4.98}
    cols, _ = deframe_columns(wire([(1, 12, 0, struct.pack("<qhH", 120, 2301, 4980))]))
    df = schema.table(cols, 1)
    assert df["temp"].tolist() == [23.01] and df["supply"].tolist() == [4.98]
    assert df.attrs["units"] == {"temp": "°C", "supply": "V"}
    assert schema.table(cols, "telemetry", scaled=False)["temp"].tolist() == [2301]

    assert schema.name(1) == "telemetry" and schema.name(2) is None
    assert schema.stream_id("answers") == 3
    assert schema.stream("telemetry").record_size == 12
    assert "answers" in schema and 3 in schema and 2 not in schema
    with pytest.raises(KeyError):
        schema.stream("video")


def telemetry_batch(count: int, odd: dict[int, bytes] | None = None):
    odd = odd or {}
    rec = struct.Struct("<qhH")
    messages = [(1, i, i * 10, odd.get(i, rec.pack(i, i % 300, 5000 - i % 7))) for i in range(count)]
    cols, _ = deframe_columns(wire(messages))
    return cols


SIM_LIKE = {"streams": {"1": {"name": "telemetry", "layout": "<qhH", "fields": ["up", "temp", "mv"],
                              "scale": {"temp": 0.01}}}}


def test_uniform_payloads_give_views_of_the_payload_block():
    cols = telemetry_batch(1000)
    schema = Schema.from_dict(SIM_LIKE)
    block = np.asarray(cols.payloads)
    df = schema.table(cols, "telemetry")
    for name in ("up", "mv"):
        assert np.shares_memory(df[name].to_numpy(), block), name
    assert np.shares_memory(df["seq"].to_numpy(), np.asarray(cols.seq))
    # A scaled field is computed; unscaled, it is a view too.
    assert not np.shares_memory(df["temp"].to_numpy(), block)
    assert np.shares_memory(schema.table(cols, "telemetry", scaled=False)["temp"].to_numpy(), block)
    # The table keeps the batch's memory alive.
    del cols, block
    gc.collect()
    assert df["up"].tolist() == list(range(1000))


def test_payloads_that_do_not_fit_are_counted_left_out_and_kept_raw():
    odd = {3: b"short", 7: b"", 8: bytes(17)}
    cols = telemetry_batch(10, odd)
    schema = Schema.from_dict(SIM_LIKE)
    df = schema.table(cols, "telemetry")
    assert df["seq"].tolist() == [0, 1, 2, 4, 5, 6, 9]
    assert df["up"].tolist() == [0, 1, 2, 4, 5, 6, 9]
    assert schema.unfit == {1: 3}
    raw = schema.unfit_table(cols, "telemetry")
    assert raw["seq"].tolist() == [3, 7, 8]
    assert raw["payload"].tolist() == [b"short", b"", bytes(17)]
    assert schema.unfit == {1: 3}  # unfit_table counts nothing
    for f in cols:
        schema.decode(f)
    assert schema.unfit == {1: 6}

    # Arrays: a payload must hold a whole number of records (none is fine).
    arrays = Schema.from_dict({"streams": {"1": {"name": "imu", "layout": "<3f", "fields": ["x", "y", "z"],
                                                 "array": True}}})
    batch, _ = deframe_columns(wire([(1, 0, 0, bytes(24)), (1, 1, 0, bytes(13)), (1, 2, 0, b""),
                                     (1, 3, 0, struct.pack("<3f", 1, 2, 3))]))
    df = arrays.table(batch, "imu")
    assert df["seq"].tolist() == [0, 0, 3] and df["z"].tolist() == [0.0, 0.0, 3.0]
    assert arrays.unfit == {1: 1}


PROTO = """
syntax = "proto3";
package test.kavro;
message Point { double x = 1; double y = 2; }
message Pose {
  int32 id = 1;
  sint64 uptime_ms = 2;
  float heading = 3;
  string label = 4;
  repeated uint32 flags = 5;
  Point where = 6;
  enum Mode { IDLE = 0; DRIVE = 1; }
  Mode mode = 7;
  bytes blob = 8;
}
message Stamped { uint32 seq = 1; double ts_ns = 2; uint64 count = 3; }
"""


@pytest.fixture(scope="module")
def pose_descriptor(tmp_path_factory):
    pytest.importorskip("google.protobuf", reason="protobuf is not installed (optional)")
    protoc = pytest.importorskip("grpc_tools.protoc", reason="grpcio-tools (protoc) is not installed")
    folder = tmp_path_factory.mktemp("proto")
    (folder / "pose.proto").write_text(PROTO)
    code = protoc.main(["protoc", f"-I{folder}", f"--descriptor_set_out={folder / 'pose.desc'}",
                        "--include_imports", f"--python_out={folder}", str(folder / "pose.proto")])
    assert code == 0
    return folder


def test_protobuf_from_a_compiled_descriptor_set(pose_descriptor):
    (pose_descriptor / "streams.toml").write_text(textwrap.dedent("""
        [streams.4]
        name = "pose"
        kind = "protobuf"
        descriptor_set = "pose.desc"
        message = "test.kavro.Pose"
        scale = { uptime_ms = 0.001 }
        units = { uptime_ms = "s" }
    """))
    schema = Schema.load(pose_descriptor / "streams.toml")
    sys.path.insert(0, str(pose_descriptor))
    try:
        import pose_pb2  # made by protoc above
    finally:
        sys.path.remove(str(pose_descriptor))
    full = pose_pb2.Pose(id=-7, uptime_ms=12345, heading=1.5, label="fore", flags=[1, 2, 3],
                         where=pose_pb2.Point(x=1.0, y=-2.0), mode=1, blob=b"\x00\xff")
    frames, _ = deframe(wire([(4, 0, 0, full.SerializeToString()), (4, 1, 0, b""), (4, 2, 0, b"\xff\xff")]))
    assert schema.decode(frames[0]) == {
        "id": -7, "uptime_ms": 12.345, "heading": 1.5, "label": "fore", "flags": [1, 2, 3],
        "where": {"x": 1.0, "y": -2.0}, "mode": 1, "blob": b"\x00\xff",
    }
    # An empty message is every field at its default; a nested one not set is None.
    assert schema.decode(frames[1]) == {
        "id": 0, "uptime_ms": 0.0, "heading": 0.0, "label": "", "flags": [], "where": None, "mode": 0, "blob": b"",
    }
    assert schema.decode(frames[2]) is None and schema.unfit == {4: 1}
    df = schema.table(frames, "pose")
    assert list(df.columns) == ["seq", "ts_ns", "rx_ns", "id", "uptime_ms", "heading", "label", "flags",
                                "where", "mode", "blob"]
    assert df["seq"].tolist() == [0, 1] and df["id"].tolist() == [-7, 0]


def test_json_text_and_bytes():
    schema = Schema.from_dict({"streams": {
        "1": {"name": "events", "kind": "json", "scale": {"t": 0.5}},
        "2": {"name": "answers", "kind": "text"},
        "3": {"name": "video", "kind": "bytes"},
    }})
    messages = [
        (1, 0, 0, b'{"t": 3, "what": "start"}'),
        (1, 1, 0, b'{"t": 4, "extra": [1, 2]}'),
        (1, 2, 0, b"[1, 2]"),  # not an object: one value
        (1, 3, 0, b"{not json"),
        (2, 0, 0, "grüße".encode()),
        (2, 1, 0, b"\xff\xfe"),  # not UTF-8
        (3, 0, 0, b"\x00KEY\xff"),
    ]
    frames, _ = deframe(wire(messages))
    assert [schema.decode(f) for f in frames] == [
        {"t": 1.5, "what": "start"}, {"t": 2.0, "extra": [1, 2]}, {"value": [1, 2]}, None,
        {"text": "grüße"}, None, {"payload": b"\x00KEY\xff"},
    ]
    assert schema.unfit == {1: 1, 2: 1}
    cols, _ = deframe_columns(wire(messages))
    events = schema.table(cols, "events")
    assert list(events.columns) == ["seq", "ts_ns", "rx_ns", "t", "what", "extra", "value"]
    assert events["t"].tolist()[:2] == [1.5, 2.0]
    assert schema.table(cols, "answers")["text"].tolist() == ["grüße"]
    assert schema.table(cols, "video")["payload"].tolist() == [b"\x00KEY\xff"]
    # As plain arrays: numbers as numbers (NaN where a payload lacks one),
    # anything else one object per row, as the table has them.
    arrays = schema.columns(cols, "events")
    assert arrays["t"].dtype == np.float64 and arrays["t"][:2].tolist() == [1.5, 2.0]
    assert np.isnan(arrays["t"][2]) and np.isnan(events["t"].to_numpy()[2])
    assert arrays["extra"].shape == (3,) and arrays["extra"][1] == [1, 2] and arrays["extra"][0] is None
    assert arrays["what"].tolist() == ["start", None, None]
    assert schema.columns(cols, "video")["payload"].tolist() == [b"\x00KEY\xff"]


# (description, the one line it gives); the file is "s.toml".
BAD_DESCRIPTIONS = [
    ("[streams.1\n", "s.toml: not valid TOML: Expected ']' at the end of a table declaration (at line 1, column 11)"),
    ("x = 1\n", "s.toml: x: unknown key (a description has only [streams.ID] tables)"),
    ("", "s.toml: streams: no streams are described"),
    ('[streams.one]\nname = "a"\nkind = "text"\n', "s.toml: streams.one: a stream id must be a decimal number"),
    ('[streams.4294967296]\nname = "a"\nkind = "text"\n',
     "s.toml: streams.4294967296: stream id 4294967296 is out of range (0..4294967295)"),
    ('[streams.1]\nname = "a"\nkind = "text"\n[streams.01]\nname = "b"\nkind = "text"\n',
     "s.toml: streams.01: stream 1 is described twice (also as streams.1)"),
    ('[streams.1]\nkind = "text"\n', "s.toml: streams.1.name: missing: every described stream has a name"),
    ('[streams.1]\nname = "9lives"\nkind = "text"\n',
     "s.toml: streams.1.name: '9lives' is not a name (letters, digits, '_', '.', '-', not starting with a digit)"),
    ('[streams.1]\nname = "a"\nkind = "text"\n[streams.2]\nname = "a"\nkind = "bytes"\n',
     "s.toml: streams.2.name: 'a' is already the name of streams.1"),
    ('[streams.1]\nname = "a"\n', "s.toml: streams.1: says neither a layout nor a kind (layout, protobuf, json, text, bytes)"),
    ('[streams.1]\nname = "a"\nkind = "text"\nclock = "no"\n',
     "s.toml: streams.1.clock: must be true or false, not 'no'"),
    ('[streams.1]\nname = "a"\nkind = "xml"\n',
     "s.toml: streams.1.kind: 'xml' is not a kind (layout, protobuf, json, text, bytes)"),
    ('[streams.1]\nname = "a"\nkind = "text"\nlayuot = "<h"\n',
     "s.toml: streams.1.layuot: unknown key for a stream of kind text"),
    ('[streams.1]\nname = "a"\nlayout = "<hz"\nfields = ["x"]\n',
     "s.toml: streams.1.layout: format code 'z' is not supported in '<hz'"),
    ('[streams.1]\nname = "a"\nlayout = "<hp"\nfields = ["x", "y"]\n',
     "s.toml: streams.1.layout: format code 'p' is not supported in '<hp'"),
    ('[streams.1]\nname = "a"\nlayout = "<"\nfields = []\n', "s.toml: streams.1.layout: '<' takes no bytes"),
    ('[streams.1]\nname = "a"\nlayout = "<qh"\n',
     "s.toml: streams.1.fields: missing: a name for each of the 2 values of '<qh'"),
    ('[streams.1]\nname = "a"\nlayout = "<qh"\nfields = ["x"]\n',
     "s.toml: streams.1.fields: 1 names for the 2 values of '<qh'"),
    ('[streams.1]\nname = "a"\nlayout = "<qh"\nfields = ["x", "x"]\n', "s.toml: streams.1.fields: 'x' is named twice"),
    ('[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\narray = 1\n',
     "s.toml: streams.1.array: must be true or false, not 1"),
    ('[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nscale = { y = 2 }\n',
     "s.toml: streams.1.scale.y: not one of the stream's fields"),
    ('[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nscale = { x = "2" }\n',
     "s.toml: streams.1.scale.x: must be a number, not '2'"),
    ('[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nscale = { x = 0 }\n',
     "s.toml: streams.1.scale.x: 0 is not a usable scale"),
    ('[streams.1]\nname = "a"\nlayout = "<4s"\nfields = ["x"]\nscale = { x = 2 }\n',
     "s.toml: streams.1.scale.x: only a number can be scaled"),
    ('[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nunits = { x = 1 }\n',
     "s.toml: streams.1.units.x: must be a string, not 1"),
    ('[streams.1]\nname = "a"\nkind = "text"\nunits = { text = "m" }\n',
     "s.toml: streams.1.units.text: a stream of kind text has no fields to scale or label"),
    ('[streams.1]\nname = "a"\nkind = "protobuf"\nmessage = "x.Y"\n',
     "s.toml: streams.1.descriptor_set: missing: the compiled descriptor set file (protoc -o)"),
    ('[streams.1]\nname = "a"\nkind = "protobuf"\ndescriptor_set = "none.desc"\nmessage = "x.Y"\n',
     "s.toml: streams.1.descriptor_set: cannot read none.desc: No such file or directory"),
    ('[streams.1]\nname = "a"\nkind = "protobuf"\ndescriptor_set = "s.toml"\nmessage = "x.Y"\n',
     "s.toml: streams.1.descriptor_set: s.toml is not a descriptor set"),
]


@pytest.mark.parametrize(("text", "line"), BAD_DESCRIPTIONS, ids=[l.split(": ", 2)[1] for _, l in BAD_DESCRIPTIONS])
def test_each_mistake_in_a_description_is_one_line(tmp_path, monkeypatch, text, line):
    if "protobuf" in text:
        pytest.importorskip("google.protobuf", reason="protobuf is not installed (optional)")
    monkeypatch.chdir(tmp_path)
    (tmp_path / "s.toml").write_text(text)
    with pytest.raises(SchemaError) as caught:
        Schema.load("s.toml")
    assert str(caught.value) == line
    assert isinstance(caught.value, ValueError)


def test_a_missing_protobuf_message_and_a_missing_file(pose_descriptor, tmp_path):
    (pose_descriptor / "bad.toml").write_text(
        '[streams.1]\nname = "a"\nkind = "protobuf"\ndescriptor_set = "pose.desc"\nmessage = "test.kavro.Nope"\n')
    with pytest.raises(SchemaError, match=r"bad\.toml: streams\.1\.message: pose\.desc has no message 'test\.kavro\.Nope'$"):
        Schema.load(pose_descriptor / "bad.toml")
    with pytest.raises(SchemaError) as caught:
        Schema.load(tmp_path / "none.toml")
    assert str(caught.value) == f"{tmp_path / 'none.toml'}: cannot read it: No such file or directory"


# Descriptions made to break the reader (one may come from anyone): each is
# refused in one line naming the key, as TOML writes it, and nothing else
# is raised.
HOSTILE_DESCRIPTIONS = [
    pytest.param(  # a scale so near zero that a float keeps only a few of its digits
        '[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nscale = { x = 1e-320 }\n',
        "s.toml: streams.1.scale.x: 1e-320 is not a usable scale (below the smallest normal float, "
        "2.2250738585072014e-308)", id="subnormal-scale"),
    pytest.param(  # an integer scale beyond a float's range
        f'[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nscale = {{ x = {10**400} }}\n',
        "s.toml: streams.1.scale.x: an integer of 401 digits is not a usable scale (beyond a float's range)",
        id="huge-integer-scale"),
    pytest.param(  # a stream id of more digits than Python turns into a number
        f'[streams.{"7" * 5000}]\nname = "a"\nkind = "text"\n',
        f"s.toml: streams.{'7' * 5000}: a stream id of 5000 digits is out of range (0..4294967295)",
        id="5000-digit-stream-id"),
    pytest.param(  # such an integer as a value
        '[streams.1]\nname = "a"\nkind = "text"\nclock = ' + "9" * 5000 + "\n",
        "s.toml: not usable TOML: Exceeds the limit (4300 digits) for integer string conversion: "
        "value has 5000 digits", id="5000-digit-value"),
    pytest.param(  # pad bytes beyond any struct
        '[streams.1]\nname = "a"\nlayout = "<99999999999999999999xB"\nfields = ["x"]\n',
        "s.toml: streams.1.layout: '<99999999999999999999xB': a record of more than 64 MiB", id="pad-count"),
    pytest.param(  # a byte string struct takes and no table holds
        '[streams.1]\nname = "a"\nlayout = "<99999999999s"\nfields = ["x"]\n',
        "s.toml: streams.1.layout: '<99999999999s': a record of more than 64 MiB", id="string-size"),
    pytest.param(  # 100,000 values in 40 bytes of description
        '[streams.1]\nname = "a"\nlayout = "<100000B"\n',
        "s.toml: streams.1.layout: '<100000B' has more than 1024 values (a payload of many records of a few "
        "values is an array: array = true)", id="value-count"),
    pytest.param(  # a line break in a field's name: the key is quoted
        '[streams.1]\nname = "a"\nlayout = "<h"\nfields = ["x"]\nscale = { "x\\ny" = 2 }\n',
        's.toml: streams.1.scale."x\\ny": not one of the stream\'s fields', id="newline-in-field"),
    pytest.param(  # ... in a stream's id
        '[streams."1\\n"]\nname = "a"\nkind = "text"\n',
        's.toml: streams."1\\n": a stream id must be a decimal number', id="newline-in-id"),
    pytest.param(  # ... in a key of a stream, with a quote and a line separator
        '[streams.1]\nname = "a"\nkind = "text"\n"k\\"\\u2028\\r" = 1\n',
        's.toml: streams.1."k\\"\\u2028\\r": unknown key for a stream of kind text', id="newline-in-key"),
]


@pytest.mark.parametrize(("text", "line"), HOSTILE_DESCRIPTIONS)
def test_a_hostile_description_is_one_line(tmp_path, monkeypatch, text, line):
    test_each_mistake_in_a_description_is_one_line(tmp_path, monkeypatch, text, line)
    assert len(line.splitlines()) == 1


def test_a_layout_up_to_its_cap_of_values_is_read_with_struct_offsets():
    many = layout_schema(f"<{MAX_LAYOUT_VALUES}B", [f"v{i}" for i in range(MAX_LAYOUT_VALUES)])
    frames, _ = deframe(wire([(5, 0, 0, bytes(range(256)) * 4)]))
    assert list(many.decode(frames[0]).values()) == list(range(256)) * 4
    # Native alignment, counted and zero counts among them: each value at
    # the offset struct gives it.
    layout = "?2h0q3sc3dxe0i?"
    names = [f"v{i}" for i in range(10)]
    native = layout_schema(layout, names)
    values = (True, -2, 3, b"abc", b"z", 1.5, -2.5, 4.0, 0.5, False)
    frames, _ = deframe(wire([(5, 0, 0, struct.pack(layout, *values))]))
    assert tuple(native.decode(frames[0]).values()) == values
    df = native.table(frames, "s")
    assert tuple(df.iloc[0][names]) == values


def test_a_descriptor_set_is_read_from_a_regular_file_of_bounded_size(tmp_path, monkeypatch):
    pytest.importorskip("google.protobuf", reason="protobuf is not installed (optional)")
    monkeypatch.chdir(tmp_path)
    os.mkfifo("fifo.desc")  # opened as it is, this waits for a writer forever
    with open("big.desc", "wb") as f:
        f.truncate(MAX_DESCRIPTOR_SET_BYTES + 1)
    for path, what in [
        ("big.desc", "big.desc is larger than 16 MiB"),
        ("/dev/zero", "/dev/zero is not a regular file"),  # never ends
        ("fifo.desc", "fifo.desc is not a regular file"),
        (".", ". is not a regular file"),
    ]:
        (tmp_path / "s.toml").write_text(
            f'[streams.1]\nname = "a"\nkind = "protobuf"\ndescriptor_set = "{path}"\nmessage = "x.Y"\n')
        with pytest.raises(SchemaError) as caught:
            Schema.load("s.toml")
        assert str(caught.value) == f"s.toml: streams.1.descriptor_set: {what}"


# A payload that does not fit, whatever path decodes it: (a description of
# stream 5, a payload that fits it and its fields, one that does not).
HOSTILE_PAYLOADS = [
    pytest.param(  # nested beyond the parser's own stack
        'kind = "json"', b'{"t": 1}', {"t": 1}, b"[" * 10000, id="json-nested-10000"),
    pytest.param(  # valid JSON, nested one level deeper than a payload may be
        'kind = "json"', b'{"t": 1}', {"t": 1}, b"[" * 101 + b"]" * 101, id="json-nested-101"),
    pytest.param(  # an integer of 400 digits, scaled
        'kind = "json"\nscale = { t = 0.5 }', b'{"t": 1}', {"t": 0.5}, b'{"t": 1' + b"0" * 400 + b"}",
        id="json-huge-integer"),
    pytest.param(  # a float scaled beyond a float's range
        'kind = "json"\nscale = { t = 1e10 }', b'{"t": 1}', {"t": 1e10}, b'{"t": 1e300}', id="json-float"),
    pytest.param(  # 2**64 - 1 times 1e300
        'layout = "<Qq"\nfields = ["u", "v"]\nscale = { u = 1e300 }', struct.pack("<Qq", 1, 2),
        {"u": 1e300, "v": 2}, b"\xff" * 16, id="layout-integer"),
    pytest.param(  # a finite double scaled beyond the range
        'layout = "<d"\nfields = ["x"]\nscale = { x = 1e10 }', struct.pack("<d", 2.0), {"x": 2e10},
        struct.pack("<d", 1e300), id="layout-float"),
    pytest.param(  # the second record of an array: the whole payload
        'layout = "<Q"\nfields = ["u"]\narray = true\nscale = { u = 1e300 }', struct.pack("<Q", 1),
        {"u": [1e300]}, struct.pack("<QQ", 1, 2**64 - 1), id="array-record"),
]


@pytest.mark.parametrize(("description", "good", "fields", "hostile"), HOSTILE_PAYLOADS)
def test_a_hostile_payload_is_unfit_on_every_path(tmp_path, description, good, fields, hostile):
    text = f'[streams.5]\nname = "s"\n{description}\n'
    messages = [(5, 0, 0, good), (5, 1, 0, hostile), (5, 2, 0, good)]
    check_unfit_everywhere(Schema.loads(text), messages, fields, hostile)
    check_unfit_in_the_command(tmp_path, text, messages)


def check_unfit_everywhere(schema, messages, fields, hostile):
    """decode, table, columns and unfit_table, from frames and from Columns:
    the hostile payload is None, left out, counted and kept raw, the others
    are as they are, and nothing warns."""
    frames, _ = deframe(wire(messages))
    cols, _ = deframe_columns(wire(messages))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert [schema.decode(f) for f in frames] == [fields, None, fields]
        for batch in (frames, cols):
            df = schema.table(batch, "s")
            assert df["seq"].tolist() == [0, 2]
            arrays = schema.columns(batch, "s")
            assert arrays["seq"].tolist() == [0, 2]
            for name, value in fields.items():
                want = value if isinstance(value, list) else [value]
                column = column_name(name)
                assert df[column].tolist() == want * 2 and arrays[column].tolist() == want * 2
            assert schema.unfit_table(batch, "s")["payload"].tolist() == [hostile]
    assert schema.unfit == {5: 5}


def check_unfit_in_the_command(tmp_path, text, messages):
    """`decode --schema`: the payload is shown as undescribed and counted,
    and the typed files leave it out and keep it raw."""
    path = tmp_path / "s.toml"
    path.write_text(text)
    data = wire(messages)
    command = [sys.executable, "-m", "kavro_schema", "decode", "-", "--schema", str(path)]
    shown = subprocess.run(command, input=data, capture_output=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.decode().splitlines()
    assert len(lines) == 3 and lines[0].startswith("s seq 0 ") and lines[1].startswith("stream 5")
    assert shown.stderr.decode().endswith("kavro-schema: payloads that did not fit their description: s 1\n")
    files = subprocess.run([*command, "--csv", str(tmp_path / "out")], input=data, capture_output=True, timeout=60)
    assert files.returncode == 0, files.stderr
    assert [line.split(",")[0] for line in (tmp_path / "out" / "s.csv").read_text().splitlines()] == ["seq", "0", "2"]
    # A raw stream has no receive time: the rx_ns field is empty.
    assert (tmp_path / "out" / "s.unfit.csv").read_text().splitlines()[1].startswith("1,0,,")


def test_a_protobuf_value_scaled_beyond_a_float_is_unfit_on_every_path(pose_descriptor, tmp_path):
    sys.path.insert(0, str(pose_descriptor))
    try:
        import pose_pb2  # made by protoc
    finally:
        sys.path.remove(str(pose_descriptor))
    shutil.copy(pose_descriptor / "pose.desc", tmp_path)
    text = ('[streams.5]\nname = "s"\nkind = "protobuf"\ndescriptor_set = "pose.desc"\n'
            'message = "test.kavro.Stamped"\nscale = { count = 1e300 }\n')
    good = pose_pb2.Stamped(count=1).SerializeToString()
    hostile = pose_pb2.Stamped(count=2**64 - 1).SerializeToString()
    messages = [(5, 0, 0, good), (5, 1, 0, hostile), (5, 2, 0, good)]
    check_unfit_everywhere(Schema.loads(text, base_dir=str(tmp_path)), messages,
                           {"seq": 0, "ts_ns": 0.0, "count": 1e300}, hostile)
    check_unfit_in_the_command(tmp_path, text, messages)


def test_json_and_protobuf_fields_named_as_table_columns_get_an_underscore(pose_descriptor, tmp_path):
    """A payload's own seq (or ts_ns, device, ...) is never dropped and
    never takes the place of the frame's: in a table it is seq_, and seq_
    is seq__, for every kind."""
    sys.path.insert(0, str(pose_descriptor))
    try:
        import pose_pb2  # made by protoc
    finally:
        sys.path.remove(str(pose_descriptor))
    shutil.copy(pose_descriptor / "pose.desc", tmp_path)
    schema = Schema.loads(textwrap.dedent("""
        [streams.1]
        name = "events"
        kind = "json"
        [streams.2]
        name = "stamped"
        kind = "protobuf"
        descriptor_set = "pose.desc"
        message = "test.kavro.Stamped"
        units = { ts_ns = "ns" }
        [streams.3]
        name = "packed"
        layout = "<IH"
        fields = ["seq", "device"]
    """), base_dir=str(tmp_path))
    payloads = {
        1: json.dumps({"seq": 7, "seq_": 8, "device": "d", "host_ns": 9, "x": 1}).encode(),
        2: pose_pb2.Stamped(seq=7, ts_ns=1.5, count=3).SerializeToString(),
        3: struct.pack("<IH", 7, 2),
    }
    messages = [(sid, 100 + sid, 1000 + sid, p) for sid, p in payloads.items()]
    frames, _ = deframe(wire(messages))
    cols, _ = deframe_columns(wire(messages))
    # decode gives the payload's own names: they meet no column there.
    assert schema.decode(frames[0]) == {"seq": 7, "seq_": 8, "device": "d", "host_ns": 9, "x": 1}
    assert schema.decode(frames[1]) == {"seq": 7, "ts_ns": 1.5, "count": 3}
    want = {
        "events": {"seq": 101, "ts_ns": 1001, "seq_": 7, "seq__": 8, "device_": "d", "host_ns_": 9, "x": 1},
        "stamped": {"seq": 102, "ts_ns": 1002, "seq_": 7, "ts_ns_": 1.5, "count": 3},
        "packed": {"seq": 103, "ts_ns": 1003, "seq_": 7, "device_": 2},
    }
    for batch in (frames, cols):
        for name, row in want.items():
            df = schema.table(batch, name)
            assert len(df) == 1 and {k: df[k].tolist()[0] for k in row} == row
            assert list(df.columns) == ["seq", "ts_ns", "rx_ns", *list(row)[2:]]
            arrays = schema.columns(batch, name)
            assert {k: arrays[k].tolist()[0] for k in row} == row
    assert schema.table(frames, "stamped").attrs["units"] == {"ts_ns_": "ns"}
    assert schema.unfit == {}


# Random descriptions built from the pieces that broke the reader before:
# ids and names of any text, layouts of any codes and counts, scales of any
# size, fields of the reserved names. Bounded, so the run stays short.
_TEXT = st.text(alphabet=st.sampled_from("a1_-.\n\"\\ \u2028xs"), max_size=6)
_NUMBER = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True), st.integers(-(10**400), 10**400),
    st.sampled_from([1e-320, 5e-324, 1e300, -0.0, 10**22, 2**53 + 1, 0.01]),
)
_LAYOUT = st.builds(
    lambda order, parts: order + "".join(parts),
    st.sampled_from(["", "<", ">", "!", "=", "@"]),
    st.lists(st.builds(lambda n, c: n + c, st.sampled_from(["", "0", "2", "3", "1025", "99999999999"]),
                       st.sampled_from(list("xcbB?hHiIlLqQnNefdsp"))), max_size=6),
)
_FIELD = st.one_of(st.sampled_from(["seq", "ts_ns", "seq_", "device", "x", "y", "z"]), _TEXT)
_STREAM = st.fixed_dictionaries(
    {"name": st.one_of(st.sampled_from(["s", "t"]), _TEXT)},
    optional={
        "kind": st.sampled_from(["layout", "json", "text", "bytes", "xml"]),
        "layout": _LAYOUT,
        "fields": st.lists(_FIELD, max_size=6),
        "array": st.booleans(),
        "scale": st.dictionaries(_FIELD, _NUMBER, max_size=3),
        "units": st.dictionaries(_FIELD, st.one_of(_TEXT, _NUMBER), max_size=2),
        "clock": st.booleans(),
    },
)


@st.composite
def _plausible_stream(draw):
    """A stream a description could well have, so that random payloads
    reach decode and the tables: a layout whose fields fit (some of them
    named as table columns), or JSON, with scales of any size."""
    if draw(st.booleans()):
        entry = {"name": "j", "kind": "json"}
        names = ["t", "seq", "x"]
    else:
        parts = draw(st.lists(st.tuples(st.sampled_from(["", "0", "2"]), st.sampled_from(list("bBhHiIqQefd?s x"))),
                              min_size=1, max_size=5))
        count = sum(0 if c == "x" else 1 if c == "s" else int(n or 1) for n, c in parts)
        names = [draw(st.sampled_from(["seq", "ts_ns", "device"])) + f"{i}" * (i > 0) for i in range(count)]
        entry = {"name": "l", "layout": draw(st.sampled_from(["<", ">", ""])) + "".join(n + c for n, c in parts),
                 "fields": names, "array": draw(st.booleans())}
    entry["scale"] = draw(st.dictionaries(st.sampled_from(names or ["t"]), _NUMBER, max_size=2))
    return entry


_DESCRIPTION = st.one_of(
    st.dictionaries(st.one_of(st.integers(-1, 2**33), st.sampled_from(["1", "01", "7" * 5000]), _TEXT), _STREAM,
                    min_size=1, max_size=3),
    st.dictionaries(st.integers(0, 3), _plausible_stream(), min_size=1, max_size=1),
)


@settings(max_examples=300, deadline=None)
@given(streams=_DESCRIPTION, payload=st.one_of(st.binary(max_size=64), st.sampled_from(
    [b"\xff" * 16, b'{"t": 1e300, "seq": 1}', b'{"t": 1' + b"0" * 400 + b"}", b"[" * 200])))
def test_any_description_is_read_or_refused_in_one_line(streams, payload):
    try:
        schema = Schema.from_dict({"streams": streams})
    except SchemaError as exc:
        assert len(str(exc).splitlines()) == 1
        return
    messages = [(d.stream_id, i, 0, p) for d in schema for i, p in enumerate([payload, payload[:7], b"{}"])]
    frames, _ = deframe(wire(messages))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for desc in schema:
            decoded = [schema.decode(f) for f in frames if f.stream_id == desc.stream_id]
            df = schema.table(frames, desc.stream_id)
            assert len(schema.unfit_table(frames, desc.stream_id)) == decoded.count(None)
            if not desc.array:
                assert len(df) == len(decoded) - decoded.count(None)


def test_json_nested_up_to_the_cap_fits_however_many_brackets_it_has():
    schema = Schema.from_dict({"streams": {"5": {"name": "s", "kind": "json"}}})
    deepest = b"[" * 100 + b"]" * 100
    wide = json.dumps({"s": "[" * 300, "v": [[i] for i in range(300)]}).encode()  # 300 brackets, 3 deep
    frames, _ = deframe(wire([(5, 0, 0, deepest), (5, 1, 0, wide)]))
    assert [schema.decode(f) is not None for f in frames] == [True, True]
    assert schema.unfit == {}
    assert len(schema.table(frames, "s")) == 2


# A mapping made by a program may hold integers of more digits than Python
# writes: each is still one line.
@pytest.mark.parametrize(("streams", "line"), [
    ({10**5000: {"name": "a", "kind": "text"}},
     '<dict>: streams."an integer of more than 4300 digits": stream id an integer of more than 4300 digits is out '
     "of range (0..4294967295)"),
    ({1: {"name": "a", "layout": "<h", "fields": ["x"], "scale": {"x": 10**5000}}},
     "<dict>: streams.1.scale.x: an integer of more than 4300 digits is not a usable scale (beyond a float's range)"),
    ({1: {"name": "a", "layout": "<h", "fields": ["x"], "units": {"x": 10**400}}},
     "<dict>: streams.1.units.x: must be a string, not an integer of 401 digits"),
], ids=["stream-id", "scale", "unit"])
def test_huge_integers_in_a_mapping_are_one_line(streams, line):
    with pytest.raises(SchemaError) as caught:
        Schema.from_dict({"streams": streams})
    assert str(caught.value) == line

"""The command line with a description of the streams (--schema): fields in
listen's and decode's output, stream names, a typed file per stream, the
simulator's own description, and description mistakes in one line."""

from __future__ import annotations

import json
import struct
import subprocess
import sys

import pytest

import kavro_schema
from kavro_schema import Schema
from kavro_schema.sim import SCHEMA, SimulatedDevice
from kavro_schema.wire import encode_frame, encode_framed

needs_reader = pytest.mark.skipif(
    not hasattr(kavro_schema, "Reader"),
    reason="kavro_schema has no Reader in this build; listen needs it",
)

COMMAND = [sys.executable, "-m", "kavro_schema"]
TELEMETRY = struct.Struct("<qhH")


def run(*args: str, stdin: bytes | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], input=stdin, capture_output=True, timeout=timeout)


@pytest.fixture
def sim_schema(tmp_path):
    """The simulator's description, as `sim --print-schema` prints it."""
    result = run("sim", "--print-schema")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == SCHEMA
    path = tmp_path / "sim.toml"
    path.write_bytes(result.stdout)
    return path


# Telemetry as the simulator sends it, one payload that does not fit, an
# answer, and a stream the description does not know.
MESSAGES = [
    (1, 12, 5, TELEMETRY.pack(120, 2301, 4980)),
    (1, 13, 6, TELEMETRY.pack(130, -5, 0)),
    (1, 14, 7, b"\x01\x02\x03"),
    (3, 1, 8, "pong \"1\"\n".encode()),
    (9, 0, 9, b"\xab\xcd"),
]
LINES = [
    "telemetry seq 12 uptime_ms=120 temp=23.01 °C supply=4.98 V",
    "telemetry seq 13 uptime_ms=130 temp=-0.05 °C supply=0.0 V",
    "stream 1     seq 14         ts      0.000000007        3 B  010203",
    'answers seq 1 text="pong \\"1\\"\\n"',
    "stream 9     seq 0          ts      0.000000009        2 B  abcd",
]
FIELDS = [
    {"uptime_ms": 120, "temp": 23.01, "supply": 4.98},
    {"uptime_ms": 130, "temp": -0.05, "supply": 0.0},
    None,
    {"text": 'pong "1"\n'},
    "absent",
]


def test_the_simulators_description_matches_what_it_sends(sim_schema):
    schema = Schema.load(sim_schema)
    assert [(s.stream_id, s.name, s.kind) for s in schema] == [
        (1, "telemetry", "layout"), (2, "video", "layout"), (3, "answers", "text"), (16, "command", "layout")]
    with SimulatedDevice(telemetry_hz=200, video_fps=50) as dev, kavro_schema.Reader(dev.path) as reader:
        seen: dict[int, dict] = {}
        for f in reader:
            fields = schema.decode(f)
            assert fields is not None, f
            seen.setdefault(f.stream_id, fields)
            if len(seen) == 2:
                break
    assert 20 < seen[1]["temp"] < 26 and 4.9 < seen[1]["supply"] < 5.1
    # The video's head, and the picture data after it as the rest.
    assert seen[2]["kind"] in (b"KEY ", b"DELT") and len(seen[2]["data"]) > 0 and seen[2]["index"] >= 0
    assert schema.unfit == {}


@needs_reader
@pytest.mark.parametrize("as_json", [False, True])
def test_listen_shows_fields_of_described_streams(sim_schema, as_json):
    with SimulatedDevice(playing=False) as dev:
        for m in MESSAGES:
            dev.send(*m)
        args = ["listen", dev.path, "--schema", str(sim_schema), "--count", str(len(MESSAGES))]
        result = run(*args, *(["--json"] if as_json else []))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    if as_json:
        objects = [json.loads(line) for line in lines]
        assert [o.get("fields", "absent") for o in objects] == FIELDS
        assert [o["seq"] for o in objects] == [m[1] for m in MESSAGES]
    else:
        assert lines == LINES
    err = result.stderr.decode()
    assert "kavro-schema: payloads that did not fit their description: telemetry 1\n" in err


@needs_reader
def test_listen_picks_streams_by_name(sim_schema):
    with SimulatedDevice(playing=False) as dev:
        for m in MESSAGES:
            dev.send(*m)
        result = run("listen", dev.path, "--schema", str(sim_schema), "--stream", "answers", "--stream", "9",
                     "--count", "2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [LINES[3], LINES[4]]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--stream", "telemetry"], "'telemetry' is a stream name; names come from a description (--schema FILE)"),
        (["--schema", "{schema}", "--stream", "imu"], "no stream is named 'imu' in {schema}"),
    ],
)
def test_stream_names_that_cannot_be_looked_up_are_usage_errors(sim_schema, tmp_path, args, message):
    result = run("listen", str(tmp_path / "ttyACM9"), *[a.format(schema=sim_schema) for a in args])
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith("usage: kavro-schema listen")
    assert message.format(schema=sim_schema) in err


@pytest.mark.parametrize("command", ["listen", "decode"])
@pytest.mark.parametrize(
    ("text", "line"),
    [
        ("[streams.1]\nname = 'a'\nlayout = '<h'\nfields = ['x', 'y']\n",
         "{path}: streams.1.fields: 2 names for the 1 values of '<h'"),
        ("[streams.1\n", "{path}: not valid TOML: Expected ']' at the end of a table declaration (at line 1, column 11)"),
        (None, "{path}: cannot read it: No such file or directory"),
    ],
)
def test_a_mistake_in_the_description_is_one_line_and_exit_2(tmp_path, command, text, line):
    path = tmp_path / "streams.toml"
    if text is not None:
        path.write_text(text)
    target = "-" if command == "decode" else str(tmp_path / "ttyACM9")
    result = run(command, target, "--schema", str(path), stdin=b"")
    assert result.returncode == 2
    assert result.stderr.decode() == "kavro-schema: error: " + line.format(path=path) + "\n"
    assert result.stdout == b""


def capture_bytes() -> bytes:
    return b"".join(encode_framed(*m) for m in MESSAGES)


def test_decode_shows_fields_and_counts_misfits_in_the_summary(sim_schema):
    result = run("decode", "-", "--schema", str(sim_schema), stdin=capture_bytes())
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == LINES
    assert "payloads that did not fit their description: telemetry 1" in result.stderr.decode()

    as_json = run("decode", "-", "--schema", str(sim_schema), "--json", stdin=capture_bytes())
    assert [json.loads(x).get("fields", "absent") for x in as_json.stdout.decode().splitlines()] == FIELDS

    summary = run("decode", "-", "--schema", str(sim_schema), "--summary", "--json", stdin=capture_bytes())
    assert summary.returncode == 0, summary.stderr
    assert json.loads(summary.stdout)["unfit"] == {"telemetry": 1}


@pytest.mark.parametrize("chunk_size", ["40", "1048576"])
def test_decode_writes_a_typed_parquet_file_per_stream(sim_schema, tmp_path, chunk_size):
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (the 'analysis' extra)")
    import pyarrow as pa

    out = tmp_path / "tables"
    result = run("decode", "-", "--schema", str(sim_schema), "--parquet", str(out), "--chunk-size", chunk_size,
                 stdin=capture_bytes() * 3)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in out.iterdir()) == [
        "answers.parquet", "stream-9.parquet", "telemetry.parquet", "telemetry.unfit.parquet"]
    telemetry = pq.read_table(out / "telemetry.parquet")
    assert telemetry.schema.types == [pa.uint32(), pa.int64(), pa.int64(), pa.int64(), pa.float64(), pa.float64()]
    assert telemetry.schema.names == ["seq", "ts_ns", "rx_ns", "uptime_ms", "temp", "supply"]
    assert telemetry.column("temp").to_pylist() == [23.01, -0.05] * 3
    unfit = pq.read_table(out / "telemetry.unfit.parquet")
    assert unfit.column("payload").to_pylist() == [b"\x01\x02\x03"] * 3
    assert pq.read_table(out / "answers.parquet").column("text").to_pylist() == ['pong "1"\n'] * 3
    raw = pq.read_table(out / "stream-9.parquet")
    assert raw.schema.names == ["stream_id", "seq", "ts_ns", "rx_ns", "payload"]
    assert raw.column("payload").to_pylist() == [b"\xab\xcd"] * 3


def test_decode_writes_a_csv_file_per_stream(sim_schema, tmp_path):
    out = tmp_path / "tables"
    result = run("decode", "-", "--schema", str(sim_schema), "--csv", str(out), "--chunk-size", "40",
                 stdin=capture_bytes() * 2)
    assert result.returncode == 0, result.stderr
    assert (out / "telemetry.csv").read_text().splitlines() == [
        "seq,ts_ns,rx_ns,uptime_ms,temp,supply",
        "12,5,,120,23.01,4.98", "13,6,,130,-0.05,0.0",
        "12,5,,120,23.01,4.98", "13,6,,130,-0.05,0.0",
    ]
    assert (out / "telemetry.unfit.csv").read_text().splitlines() == [
        "seq,ts_ns,rx_ns,payload", "14,7,,010203", "14,7,,010203"]
    assert (out / "stream-9.csv").read_text().splitlines()[1:] == ["9,0,9,,abcd"] * 2
    # A folder is needed for several streams: standard output holds one table.
    for picked in ([], ["--stream", "telemetry", "--stream", "9"]):
        refused = run("decode", "-", "--schema", str(sim_schema), "--csv", "-", *picked, stdin=b"")
        assert refused.returncode == 2 and b"takes one stream, picked with --stream" in refused.stderr
    # One stream's typed rows fit it; its payloads that do not fit are
    # counted, not written (their columns differ).
    one = run("decode", "-", "--schema", str(sim_schema), "--csv", "-", "--stream", "telemetry",
              "--chunk-size", "40", stdin=capture_bytes() * 2)
    assert one.returncode == 0, one.stderr
    assert one.stdout.decode().splitlines() == (out / "telemetry.csv").read_text().splitlines()
    assert "payloads that did not fit their description: telemetry 2" in one.stderr.decode()
    raw = run("decode", "-", "--schema", str(sim_schema), "--csv", "-", "--stream", "9", stdin=capture_bytes())
    assert raw.stdout.decode().splitlines() == ["stream_id,seq,ts_ns,rx_ns,payload", "9,0,9,,abcd"]
    # --stream picks the files too, by name or by id.
    for picked in (["--stream", "telemetry"], ["--stream", "9"]):
        only = tmp_path / picked[1]
        result = run("decode", "-", "--schema", str(sim_schema), "--csv", str(only), *picked,
                     stdin=capture_bytes())
        assert result.returncode == 0, result.stderr
        want = {"telemetry.csv", "telemetry.unfit.csv"} if picked[1] == "telemetry" else {"stream-9.csv"}
        assert {p.name for p in only.iterdir()} == want


def test_typed_files_of_a_capture_keep_a_payloads_own_device_and_host_ns(tmp_path):
    """A JSON payload with the keys a typed file gives its own columns: they
    are written beside them, with an underscore, not refused or lost."""
    from kavro_schema.capture import CaptureWriter

    schema = tmp_path / "s.toml"
    schema.write_text('[streams.1]\nname = "events"\nkind = "json"\n')
    capture = tmp_path / "c.pcapng"
    payload = json.dumps({"device": "imu", "host_ns": 5, "seq": 7, "x": 1}).encode()
    with CaptureWriter(capture, "/dev/ttyA") as w:
        w.write_frame_bytes(encode_frame(1, 3, 4, payload), 1_000)
    out = tmp_path / "out"
    result = run("decode", str(capture), "--schema", str(schema), "--csv", str(out), "--host-time")
    assert result.returncode == 0, result.stderr
    header, row = (out / "events.csv").read_text().splitlines()
    assert header.split(",") == ["device", "seq", "ts_ns", "rx_ns", "host_ns", "device_", "host_ns_", "seq_", "x"]
    assert row.split(",")[:2] == ["/dev/ttyA", "3"] and row.split(",")[5:] == ["imu", "5", "7", "1"]

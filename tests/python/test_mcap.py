"""MCAP recordings (listen --save FILE.mcap, decode --mcap), read back by the
mcap tooling's own reader: the channels, schemas and counts a viewer sees,
each message against its own JSON Schema, protobuf through its descriptor
set, and recordings cut short."""

from __future__ import annotations

import base64
import collections
import io
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import time

import pytest

import kavro_schema
from kavro_schema import Schema, StreamDecoder
from kavro_schema.sim import SCHEMA, TELEMETRY_STREAM, VIDEO_STREAM, SimulatedDevice
from kavro_schema.viewers import channels as ch
from kavro_schema.viewers.mcap import McapRecording, Reading, read_recording
from kavro_schema.wire import encode_framed

mcap_reader = pytest.importorskip("mcap.reader", reason="mcap is not installed (pip install 'kavro-schema[viewers]')")
jsonschema = pytest.importorskip("jsonschema", reason="jsonschema is not installed")
pytest.importorskip("zstandard", reason="zstandard is not installed")

needs_reader = pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="no Reader in this build")

COMMAND = [sys.executable, "-m", "kavro_schema"]


def run(*args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], capture_output=True, timeout=timeout)


def columns_of(messages) -> object:
    """A Columns batch of (stream_id, seq, ts_ns, payload) messages."""
    return StreamDecoder().feed_columns(b"".join(encode_framed(*m) for m in messages))


def read_all(path):
    """(summary, [(channel, message)] in file order) by the mcap reader."""
    with open(path, "rb") as f:
        reader = mcap_reader.make_reader(f)
        summary = reader.get_summary()
        found = [(channel, message) for _, channel, message in reader.iter_messages(log_time_order=False)]
    return summary, found


def check_against_own_schema(summary, found) -> int:
    """Every JSON message valid against its channel's JSON Schema; how many."""
    validators = {}
    for cid, channel in summary.channels.items():
        schema = summary.schemas[channel.schema_id]
        if schema.encoding == "jsonschema":
            validators[cid] = jsonschema.Draft202012Validator(json.loads(schema.data))
    checked = 0
    for channel, message in found:
        if channel.id in validators:
            validators[channel.id].validate(json.loads(message.data))
            checked += 1
    return checked


def summary_rows(text: str) -> dict[int, int]:
    """Frames per stream id from listen's summary table."""
    return {int(m[1]): int(m[2]) for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+\d+\s+\d+", text, re.M)}


# -- listen --save FILE.mcap ------------------------------------------------------------


@needs_reader
def test_listen_records_what_its_summary_counts_and_decode_and_plot_read_it_back(tmp_path):
    (tmp_path / "sim.toml").write_text(SCHEMA)
    out = tmp_path / "run.mcap"
    with SimulatedDevice(damage_every=10) as dev:
        proc = run("listen", dev.path, "--save", str(out), "--schema", str(tmp_path / "sim.toml"),
                   "--json", "--rx-time", "--duration", "2.5")
    assert proc.returncode == 0, proc.stderr.decode()
    err = proc.stderr.decode()
    printed = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    counted = summary_rows(err)
    assert counted[TELEMETRY_STREAM] > 0 and counted[VIDEO_STREAM] > 0
    assert f"saved {sum(counted.values())} messages to {out}" in err

    summary, found = read_all(out)
    label = ch.device_label(dev.path)
    topics = {c.id: c.topic for c in summary.channels.values()}
    assert set(topics.values()) == {f"/{label}/telemetry", f"/{label}/video", f"/{label}/link", "/log"}
    assert summary.chunk_indexes, "no index: a viewer could not seek"
    counts = {topics[cid]: n for cid, n in summary.statistics.channel_message_counts.items()}
    assert counts[f"/{label}/telemetry"] == counted[TELEMETRY_STREAM]
    assert counts[f"/{label}/video"] == counted[VIDEO_STREAM]
    assert counts[f"/{label}/link"] >= 2  # once a second, and at the end
    schemas = {summary.channels[cid].topic: summary.schemas[summary.channels[cid].schema_id]
               for cid in summary.channels}
    assert schemas[f"/{label}/telemetry"].encoding == "jsonschema"
    assert schemas["/log"].name == "foxglove.Log"
    assert check_against_own_schema(summary, found) == len(found)

    # The receive time the Reader gave each frame is its log time; the
    # fields are those listen printed, with the device's own ts_ns and seq.
    by_key = {(p["stream_id"], p["seq"]): p for p in printed}
    log_times = collections.defaultdict(list)
    for channel, message in found:
        if channel.topic == f"/{label}/telemetry":
            obj = json.loads(message.data)
            p = by_key[(TELEMETRY_STREAM, obj["seq"])]
            assert (message.log_time, message.sequence, obj["ts_ns"]) == (p["rx_ns"], p["seq"], p["ts_ns"])
            assert {k: obj[k] for k in ("uptime_ms", "temp", "supply")} == p["fields"]
        if channel.topic != "/log":  # its lines come from two sources, each at its own time
            log_times[channel.topic].append(message.log_time)
    for topic, times in log_times.items():
        assert times == sorted(times), topic
    damaged = int(re.search(r"damaged records: (\d+)", err)[1])
    warnings = [json.loads(m.data) for c, m in found if c.topic == "/log" and json.loads(m.data)["level"] == 3]
    assert damaged > 0 and sum(w["message"].startswith("damaged record (") for w in warnings) == damaged

    # decode reads it back: the same frames with their device and receive time.
    back = run("decode", str(out), "--json", "--rx-time")
    assert back.returncode == 0, back.stderr.decode()
    again = [json.loads(line) for line in back.stdout.decode().splitlines()]
    assert sorted((a["device"], a["stream_id"], a["seq"], a["ts_ns"], a["rx_ns"], a["payload"]) for a in again) == \
        sorted((dev.path, p["stream_id"], p["seq"], p["ts_ns"], p["rx_ns"], p["payload"]) for p in printed)
    pytest.importorskip("matplotlib", reason="matplotlib is not installed (the plot extra)")
    drawn = run("plot", str(out), "-o", str(tmp_path / "run.png"), "--schema", str(tmp_path / "sim.toml"))
    assert drawn.returncode == 0, drawn.stderr.decode()
    assert (tmp_path / "run.png").stat().st_size > 0


@needs_reader
def test_publish_time_is_the_device_time_on_the_host_clock_the_reader_gave(tmp_path):
    path = tmp_path / "run.mcap"
    gave: dict[tuple[int, int], tuple[int, int]] = {}
    recording = McapRecording(str(path), Schema.loads(SCHEMA))
    with SimulatedDevice(clock_offset_s=3.0, telemetry_hz=500) as dev:
        with kavro_schema.Reader(dev.path, columns=True) as reader:
            deadline = time.monotonic() + 20
            with_estimate = 0
            while with_estimate < 200 and time.monotonic() < deadline:
                cols = reader.poll_columns(200)
                host = cols.host_ns.tolist() if cols.host_ns is not None else [0] * len(cols)
                for sid, seq, rx, h in zip(cols.stream_id.tolist(), cols.seq.tolist(), cols.rx_ns.tolist(), host):
                    gave[(sid, seq)] = (rx, h or rx)
                    with_estimate += bool(h)
                recording.write_columns(dev.path, cols)
    recording.close()
    assert with_estimate >= 200
    _, found = read_all(path)
    got = {(int(c.metadata[ch.META_STREAM]), m.sequence): (m.log_time, m.publish_time)
           for c, m in found if c.metadata.get(ch.META_STREAM) is not None}
    assert got == gave
    # The device's clock runs 3 s off the host's: the publish time is on the host's.
    assert all(abs(p - lt) < 1e9 for lt, p in got.values())


def test_a_recording_that_cannot_be_written_ends_listen_with_one_line(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    full = tmp_path / "full.mcap"
    full.symlink_to("/dev/full")
    with SimulatedDevice() as dev:
        proc = run("listen", dev.path, "--save", str(full), "--force", "--duration", "3")
    assert proc.returncode == 1
    assert f"kavro-schema: error: cannot write {full}: No space left on device" in proc.stderr.decode()


# -- what each kind of stream becomes -------------------------------------------------------

PROTO = """
syntax = "proto3";
package test.kavro;
message Pose { sint32 id = 1; double heading = 2; string label = 3; repeated uint32 flags = 4; }
"""

DESCRIPTION = """
[streams.1]
name = "all"
layout = "<qhH?4sfd"
fields = ["seq", "temp", "supply", "ok", "tag", "f32", "f64"]
scale = { temp = 0.01, supply = 0.001 }
units = { temp = "°C", supply = "V" }

[streams.2]
name = "many"
layout = "<hB"
array = true
fields = ["x", "y"]
scale = { x = 0.5 }

[streams.3]
name = "status"
kind = "json"
scale = { level = 0.1 }

[streams.4]
name = "note"
kind = "text"

[streams.5]
name = "blob"
kind = "bytes"

[streams.6]
name = "pose"
kind = "protobuf"
descriptor_set = "pose.desc"
message = "test.kavro.Pose"
"""


@pytest.fixture
def described(tmp_path):
    pytest.importorskip("google.protobuf", reason="protobuf is not installed")
    protoc = pytest.importorskip("grpc_tools.protoc", reason="grpcio-tools (protoc) is not installed")
    (tmp_path / "pose.proto").write_text(PROTO)
    assert protoc.main(["protoc", f"-I{tmp_path}", f"--descriptor_set_out={tmp_path / 'pose.desc'}",
                        "--include_imports", str(tmp_path / "pose.proto")]) == 0
    (tmp_path / "s.toml").write_text(DESCRIPTION)
    return Schema.load(tmp_path / "s.toml")


def test_each_kind_of_stream_reads_back_through_its_own_schema(described, tmp_path):
    schema = described
    pose = schema.stream("pose")._message_class(id=-7, heading=1.5, label="fore", flags=[1, 2])
    layout = struct.Struct("<qhH?4sfd")
    messages = [
        (1, 10, 1_000, layout.pack(-5, 2301, 4980, True, b"ab\x00\xff", 0.1, 2.5)),
        (1, 11, 1_001, layout.pack(2**62, -1, 0, False, b"    ", float("nan"), float("-inf"))),
        (1, 12, 1_002, b"\x00" * 5),  # does not fit the layout
        (2, 0, 2_000, struct.pack("<hBhB", -3, 1, 4, 255)),
        (3, 0, 3_000, b'{"level": 12, "seq": 9, "ts_ns": "x", "nested": {"a": [1, null]}}'),
        (3, 1, 3_001, b"not json"),  # does not fit
        (4, 0, 4_000, "grüße".encode()),
        (5, 0, 5_000, bytes(range(256))),
        (6, 7, 6_000, pose.SerializeToString()),
        (9, 3, 9_000, b"\x01\x02"),  # not described
    ]
    buf = io.BytesIO()
    recording = McapRecording(buf, schema, compression="lz4")
    cols = columns_of(messages)
    recording.write_columns("/dev/ttyACM0", cols, rx_ns=[m[2] + 10**18 for m in messages])
    recording.close()
    buf.seek(0)
    reader = mcap_reader.make_reader(buf)
    summary = reader.get_summary()
    found = {}
    everything = []
    for sch, channel, message in reader.iter_messages(log_time_order=False):
        found.setdefault(channel.topic, []).append((sch, message))
        everything.append((channel, message))
    assert check_against_own_schema(summary, everything) == len(messages) - 1  # all but the protobuf one

    def obj(topic, i=0):
        return json.loads(found[topic][i][1].data)

    first = obj("/ttyACM0/all")
    assert first == {"ts_ns": 1000, "seq": 10, "seq_": -5, "temp": 23.01, "supply": 4.98, "ok": True,
                     "tag": base64.b64encode(b"ab\x00\xff").decode(), "f32": struct.unpack("<f", struct.pack("<f", 0.1))[0],
                     "f64": 2.5, "payload": base64.b64encode(messages[0][3]).decode()}
    second = obj("/ttyACM0/all", 1)
    assert second["seq_"] == 2**62 and second["f32"] is None and second["f64"] is None  # NaN, -inf: null
    assert [json.loads(m.data)["seq"] for _, m in found["/ttyACM0/all/unfit"]] == [12]
    assert obj("/ttyACM0/many")["x"] == [-1.5, 2.0] and obj("/ttyACM0/many")["y"] == [1, 255]
    status = obj("/ttyACM0/status")
    assert (status["level"], status["seq"], status["seq_"], status["ts_ns_"], status["nested"]) == \
        (1.2, 0, 9, "x", {"a": [1, None]})
    assert [json.loads(m.data)["seq"] for _, m in found["/ttyACM0/status/unfit"]] == [1]
    assert obj("/ttyACM0/note")["text"] == "grüße"
    assert base64.b64decode(obj("/ttyACM0/blob")["payload"]) == bytes(range(256))
    assert base64.b64decode(obj("/ttyACM0/9")["payload"]) == b"\x01\x02"
    pose_schema, pose_message = found["/ttyACM0/pose"][0]
    assert pose_schema.encoding == "protobuf" and pose_message.data == messages[8][3]  # not encoded again
    factory = pytest.importorskip("mcap_protobuf.decoder", reason="mcap-protobuf-support is not installed")
    decoded = factory.DecoderFactory().decoder_for("protobuf", pose_schema)(pose_message.data)
    assert (decoded.id, decoded.heading, decoded.label, list(decoded.flags)) == (-7, 1.5, "fore", [1, 2])
    # Units and scales are in the JSON Schema, where a viewer's field list shows them.
    props = json.loads(summary.schemas[next(c.schema_id for c in summary.channels.values()
                                            if c.topic == "/ttyACM0/all")].data)["properties"]
    assert "°C" in props["temp"]["description"] and "0.01" in props["temp"]["description"]

    # Read back as messages: every payload as the device sent it (a protobuf
    # stream's ts_ns is not in its message).
    buf.seek(0)
    back = [(m.stream_id, m.seq, m.ts_ns, m.payload, m.rx_ns) for m in read_recording(buf)]
    want = [(s, q, 0 if s == 6 else t, p, t + 10**18) for s, q, t, p in messages]
    assert sorted(back) == sorted(want)


def test_json_texts_match_what_json_writes_for_every_float(tmp_path):
    # The layout's fast path writes numbers with %s: each must read back as
    # the value a table of the stream holds.
    schema = Schema.loads('[streams.1]\nname = "v"\nlayout = "<dfi"\nfields = ["d", "f", "i"]\nscale = { i = 0.001 }\n')
    values = [(0.1, 1e-45, -(2**31)), (1e308, 3.4e38, 2**31 - 1), (-0.0, -1.5, 7), (5e-324, 0.0, 0)]
    cols = columns_of([(1, n, n, struct.pack("<dfi", *v)) for n, v in enumerate(values)])
    encoded = ch.StreamEncoder(schema.stream(1)).encode(
        kavro_schema.schema._Batch.of(cols, 1))
    table = schema.columns(cols, 1)
    for n, text in enumerate(encoded.messages):
        got = json.loads(text)
        for name in ("d", "f", "i"):
            want = table[name][n].item()
            assert got[name] == want and math.copysign(1, got[name]) == math.copysign(1, want), (n, name)


# -- recordings cut short ---------------------------------------------------------------------


def test_a_recording_cut_anywhere_opens_up_to_its_last_complete_chunk(tmp_path):
    schema = Schema.loads(SCHEMA)
    path = tmp_path / "whole.mcap"
    ends = []  # the file's size once each chunk was written
    with open(path, "wb") as f:
        recording = McapRecording(f, schema)
        for chunk in range(4):
            recording.write_columns("/dev/ttyACM0", columns_of(
                [(TELEMETRY_STREAM, chunk * 100 + i, i, struct.pack("<qhH", i, i, i)) for i in range(100)]))
            recording.flush()
            ends.append(f.tell())
        recording.close()
    whole = path.read_bytes()
    cases = [
        (ends[0], 100),           # just after the first chunk
        (ends[1] + 10, 200),      # inside the third chunk's record
        (ends[2] + 100, 300),     # inside the last chunk's record
        (ends[3] - 1, 400),       # the last chunk whole, its message index cut
        (ends[3] + 40, 400),      # inside the summary: every chunk is there
        (len(whole) - 1, 400),    # the end magic cut
    ]
    for cut, kept in cases:
        cut_path = tmp_path / f"cut{cut}.mcap"
        cut_path.write_bytes(whole[:cut])
        # The mcap tooling's own reader, reading from the start as a viewer does.
        with open(cut_path, "rb") as f:
            got = []
            try:
                for _, channel, message in mcap_reader.NonSeekingReader(f).iter_messages(log_time_order=False):
                    if channel.topic.endswith("/telemetry"):
                        got.append(message.sequence)
            except Exception:
                pass  # where the file ends
        assert got == list(range(kept)), cut
        reading = Reading()
        with open(cut_path, "rb") as f:
            assert [m.seq for m in read_recording(f, reading)] == list(range(kept)), cut
        assert not reading.complete and reading.cut is not None

        proc = run("decode", str(cut_path), "--summary")
        assert proc.returncode == 1, cut
        assert proc.stdout.decode().startswith(f"{kept} frames"), (cut, proc.stdout.decode())
        assert "read up to its last complete chunk" in proc.stderr.decode()


@needs_reader
def test_a_recording_killed_with_sigkill_opens(tmp_path):
    out = tmp_path / "killed.mcap"
    (tmp_path / "sim.toml").write_text(SCHEMA)
    with SimulatedDevice() as dev:
        proc = subprocess.Popen([*COMMAND, "listen", dev.path, "--save", str(out), "--schema",
                                 str(tmp_path / "sim.toml")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # The chunk is closed once a second: wait for the second one.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                with open(out, "rb") if out.exists() else io.BytesIO() as f:
                    try:
                        n = sum(1 for _ in mcap_reader.NonSeekingReader(f).iter_messages(log_time_order=False))
                    except Exception:
                        n = 0
                if n >= 150:
                    break
                time.sleep(0.1)
            proc.send_signal(signal.SIGKILL)
        finally:
            proc.kill()
            proc.wait(timeout=20)
            proc.stderr.close()
    reading = Reading()
    with open(out, "rb") as f:
        back = list(read_recording(f, reading))
    assert not reading.complete
    assert {m.stream_id for m in back} == {TELEMETRY_STREAM, VIDEO_STREAM}
    seqs = [m.seq for m in back if m.stream_id == TELEMETRY_STREAM]
    assert seqs == sorted(seqs) and len(seqs) >= 50


# -- decode --mcap ------------------------------------------------------------------------


@pytest.mark.parametrize("compression", ["zstd", "lz4", "none"])
def test_decode_converts_a_capture_and_reads_the_recording_back_as_it(tmp_path, compression):
    pytest.importorskip("pcapng", reason="python-pcapng is not installed")
    from kavro_schema.capture import CaptureWriter
    from kavro_schema.wire import encode_frame

    capture = tmp_path / "in.pcapng"
    with CaptureWriter(str(capture), "/dev/ttyA") as w:
        w.add_device("/dev/ttyB")
        for n in range(50):
            w.write_frame_bytes(encode_frame(TELEMETRY_STREAM, n, n * 10_000_000, struct.pack("<qhH", n, n, n)),
                                1_700_000_000_000_000_000 + n * 10_000_000 + n % 3 * 1_000_000, device="/dev/ttyA")
            w.write_frame_bytes(encode_frame(7, n, n, b"x" * n), 1_700_000_000_000_000_001 + n * 10_000_000,
                                device="/dev/ttyB")
    (tmp_path / "sim.toml").write_text(SCHEMA)
    out = tmp_path / "out.mcap"
    proc = run("decode", str(capture), "--mcap", str(out), "--compression", compression,
               "--schema", str(tmp_path / "sim.toml"))
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b""
    summary, found = read_all(out)
    assert {c.topic for c in summary.channels.values()} == {"/ttyA/telemetry", "/ttyB/7", "/log"}
    assert check_against_own_schema(summary, found) == 100
    assert {c.compression for c in summary.chunk_indexes} == {"" if compression == "none" else compression}
    # Its clock estimate is made from the capture's receive times, as the
    # Reader had it live: publish times on the host clock once there is one.
    telemetry = [m for c, m in found if c.topic == "/ttyA/telemetry"]
    assert any(m.publish_time != m.log_time for m in telemetry)

    # Read back, the same rows (in receive-time order, as the index has them).
    as_csv = [sorted(run("decode", str(src), "--csv", "-").stdout.splitlines()) for src in (capture, out)]
    assert as_csv[0] == as_csv[1] and len(as_csv[0]) == 101


def test_decode_converts_raw_bytes_at_device_time(tmp_path):
    raw = tmp_path / "in.bin"
    raw.write_bytes(b"".join(encode_framed(7, n, 5_000 + n, b"p%d" % n) for n in range(20)))
    out = tmp_path / "out.mcap"
    proc = run("decode", str(raw), "--mcap", str(out), "--stream", "7")
    assert proc.returncode == 0, proc.stderr.decode()
    _, found = read_all(out)
    assert [(c.topic, m.log_time, m.sequence) for c, m in found] == [("/in.bin/7", 5_000 + n, n) for n in range(20)]


def test_mcap_arguments(tmp_path):
    raw = tmp_path / "in.bin"
    raw.write_bytes(encode_framed(1, 0, 0, b""))
    proc = run("decode", str(raw), "--mcap", str(tmp_path / "o.mcap"), "--csv", "-")
    assert proc.returncode == 2 and b"not allowed with argument" in proc.stderr
    proc = run("decode", str(raw), "--mcap", str(tmp_path / "o.mcap"), "--compression", "gzip")
    assert proc.returncode == 2 and b"invalid choice: 'gzip'" in proc.stderr
    proc = run("decode", str(raw), "--mcap", str(raw))
    assert proc.returncode == 2 and b"is named twice" in proc.stderr


def test_device_labels_and_topics():
    cases = [
        ("/dev/ttyACM0", "ttyACM0"),
        ("/dev/serial/by-id/usb-Acme_Probe_1234-if00", "usb-Acme_Probe_1234-if00"),
        ("mqtt://broker:1883/lab/arm 1", "arm_1"),
        ("/dev/ttyUSB0/", "ttyUSB0"),
    ]
    for path, label in cases:
        assert ch.device_label(path) == label, path
    desc = Schema.loads(SCHEMA).stream(TELEMETRY_STREAM)
    assert ch.stream_topic("ttyACM0", 1, desc) == "/ttyACM0/telemetry"
    assert ch.stream_topic("ttyACM0", 42, None) == "/ttyACM0/42"


def test_log_levels_and_messages_fit_foxglove_log():
    validator = jsonschema.Draft202012Validator(json.loads(ch.log_channel().schema_data))
    import logging

    levels = [(logging.DEBUG, 1), (logging.INFO, 2), (logging.WARNING, 3), (logging.ERROR, 4), (logging.CRITICAL, 5)]
    for python_level, foxglove in levels:
        assert ch.log_level(python_level) == foxglove
    msg = json.loads(ch.log_message(1_700_000_000_123_456_789, 3, "link lost", "kavro_schema"))
    validator.validate(msg)
    assert msg["timestamp"] == {"sec": 1_700_000_000, "nsec": 123_456_789}
    damaged = json.loads(ch.damaged_message(5, "/dev/x", "crc_mismatch", b"\xab" * 100))
    validator.validate(damaged)
    assert damaged["message"] == "damaged record (crc_mismatch), 100 bytes: " + "ab" * 64 + "..."



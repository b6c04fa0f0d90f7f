"""Sending by field names: send_fields on every face of a link, the
simulator's answers by field, and `kavro-schema send --schema`."""

from __future__ import annotations

import asyncio
import contextlib
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from kavro_schema import Reader, ReaderGroup, Schema
from kavro_schema.aio import AsyncReader, AsyncReaderGroup
from kavro_schema.sim import REPLY_STREAM, SCHEMA, TELEMETRY_STREAM, SimulatedDevice

COMMAND = [sys.executable, "-m", "kavro_schema"]
WAIT_S = 20.0

# A command with a named value, a scaled setpoint and a text note.
DESCRIPTION = """
[streams.16]
name = "command"
layout = "<Bf"
fields = ["mode", "gain"]
choices = { mode = { 0 = "idle", 1 = "armed" } }

[streams.17]
name = "setpoint"
layout = "<h"
fields = ["temp"]
scale = { temp = 0.01 }
units = { temp = "°C" }

[streams.18]
name = "note"
kind = "text"
"""
COMMAND_LAYOUT = struct.Struct("<Bf")


def run(*args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], capture_output=True, timeout=timeout)


def wait_until(done: Callable[[], bool], what: str, timeout: float = WAIT_S) -> None:
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)  # polling a condition, bounded: not a wait for an event


# -- send_fields on each face of a link -------------------------------------------


@contextlib.contextmanager
def reader_face(path: str) -> Iterator[Any]:
    with Reader(path) as reader:
        wait_until(lambda: reader.connected, "the device to open")
        yield reader


@contextlib.contextmanager
def member_face(path: str) -> Iterator[Any]:
    group = ReaderGroup()
    member = group.add(path)
    group.start()
    try:
        wait_until(lambda: member.connected, "the device to open")
        yield member
    finally:
        group.stop()


Face = Callable[[str, Callable[[Any], None], Callable[[], None]], None]


def in_loop(make: Callable[[str], Any]) -> Face:
    """A face on an event loop: `use(link)` runs in a coroutine (send_fields
    never waits, so it is called there as it is anywhere), then `done()`
    before the link is closed (closing drops what it has not written)."""

    def face(path: str, use: Callable[[Any], None], done: Callable[[], None]) -> None:
        async def main() -> None:
            link, closer = make(path)
            link.start()
            try:
                while not link.connected:
                    await asyncio.sleep(0.005)
                use(link)
                done()  # the native thread writes meanwhile; the loop need not run
            finally:
                await closer.aclose()

        asyncio.run(asyncio.wait_for(main(), WAIT_S))

    return face


def _async_reader(path: str) -> tuple[Any, Any]:
    reader = AsyncReader(path)
    return reader, reader


def _async_member(path: str) -> tuple[Any, Any]:
    group = AsyncReaderGroup()
    return group.add(path), group


def plain(make: Callable[[str], Any]) -> Face:
    def face(path: str, use: Callable[[Any], None], done: Callable[[], None]) -> None:
        with make(path) as link:
            use(link)
            done()

    return face


FACES = {
    "Reader": plain(reader_face),
    "GroupMember": plain(member_face),
    "AsyncReader": in_loop(_async_reader),
    "AsyncGroupMember": in_loop(_async_member),
}


@pytest.mark.parametrize("face", FACES)
def test_send_fields_encodes_and_counts_seq_per_stream(face):
    schema = Schema.loads(DESCRIPTION)
    returned: list[int] = []

    def use(link: Any) -> None:
        returned.append(link.send_fields(schema, "command", {"mode": "armed", "gain": 1.5}))
        returned.append(link.send_fields(schema, 16, {"mode": "idle", "gain": 0.25}))  # by id, same count
        returned.append(link.send_fields(schema, "setpoint", {"temp": -12.34}, ts_ns=-5))  # its own count
        # A number without a name is sent as it is; a given seq sets the count.
        returned.append(link.send_fields(schema, "command", {"mode": 7, "gain": -2.0}, seq=0xFFFFFFFF))
        returned.append(link.send_fields(schema, "command", {"mode": "armed", "gain": 1.5}))  # wraps to 0
        returned.append(link.send_fields(schema, "note", {"text": "héllo"}))

    before = time.time_ns()
    with SimulatedDevice(playing=False) as dev:

        def done() -> None:
            assert dev.wait_for(lambda s: s.received >= 6, timeout=WAIT_S)

        FACES[face](dev.path, use, done)
        received = dev.received()
    after = time.time_ns()
    assert returned == [1, 2, 1, 0xFFFFFFFF, 0, 1]
    assert [(m.stream_id, m.seq, m.payload) for m in received] == [
        (16, 1, COMMAND_LAYOUT.pack(1, 1.5)),
        (16, 2, COMMAND_LAYOUT.pack(0, 0.25)),
        (17, 1, struct.pack("<h", -1234)),
        (16, 0xFFFFFFFF, COMMAND_LAYOUT.pack(7, -2.0)),
        (16, 0, COMMAND_LAYOUT.pack(1, 1.5)),
        (18, 1, "héllo".encode()),
    ]
    assert received[2].ts_ns == -5
    assert all(before <= m.ts_ns <= after for i, m in enumerate(received) if i != 2)


def test_two_links_count_apart_and_an_async_reader_counts_on_its_reader():
    schema = Schema.loads(DESCRIPTION)
    with SimulatedDevice(playing=False) as a, SimulatedDevice(playing=False) as b:
        with Reader(a.path) as one, Reader(b.path) as two:
            fields = {"mode": "idle", "gain": 0.0}
            assert [one.send_fields(schema, "command", fields) for _ in range(3)] == [1, 2, 3]
            assert two.send_fields(schema, "command", fields) == 1
    # The async face and the Reader under it are one link: one count.
    with SimulatedDevice(playing=False) as dev:

        async def main() -> list[int]:
            reader = AsyncReader(dev.path)
            try:
                return [reader.send_fields(schema, "command", fields),
                        reader._link.send_fields(schema, "command", fields),
                        reader.send_fields(schema, "command", fields)]
            finally:
                await reader.aclose()

        assert asyncio.run(main()) == [1, 2, 3]


GOOD = {"mode": "armed", "gain": 1.5}


@pytest.mark.parametrize(
    ("stream", "fields", "kwargs", "error", "named"),
    [
        ("nosuch", GOOD, {}, ValueError, "nosuch"),  # no such stream
        (99, GOOD, {}, ValueError, "99"),
        (3.5, GOOD, {}, ValueError, "float"),  # a stream is an id or a name
        ("command", {"mode": "armed"}, {}, ValueError, "gain"),  # missing
        ("command", {**GOOD, "volume": 3}, {}, ValueError, "volume"),  # unknown
        ("command", {"mode": "exploded", "gain": 1.5}, {}, ValueError, "mode"),  # no such name
        ("command", {"mode": 256, "gain": 1.5}, {}, ValueError, "mode"),  # beyond a byte
        ("command", {"mode": "armed", "gain": "fast"}, {}, ValueError, "gain"),  # wrong type
        ("setpoint", {"temp": 400.0}, {}, ValueError, "temp"),  # beyond int16 once scaled back
        ("command", GOOD, {"seq": 2**32}, TypeError, "seq"),  # the ranges send has
        ("command", GOOD, {"seq": -1}, TypeError, "seq"),
        ("command", GOOD, {"ts_ns": 1.5}, TypeError, "ts_ns"),
        ("command", GOOD, {"ts_ns": 2**63}, TypeError, "ts_ns"),
    ],
)
def test_a_refused_send_sends_nothing_and_uses_no_number(stream, fields, kwargs, error, named):
    schema = Schema.loads(DESCRIPTION)
    with SimulatedDevice(playing=False) as dev, Reader(dev.path) as reader:
        wait_until(lambda: reader.connected, "the device to open")
        with pytest.raises(error) as caught:
            reader.send_fields(schema, stream, fields, **kwargs)
        text = str(caught.value)
        assert "\n" not in text and named in text, text
        # The next good send is the first of its stream, and the first to
        # arrive: one sent before it would be ahead of it on the lane.
        assert reader.send_fields(schema, "command", GOOD) == 1
        assert dev.wait_for(lambda s: s.received >= 1, timeout=WAIT_S)
        assert [(m.stream_id, m.seq) for m in dev.received()] == [(16, 1)]


# -- FIELD=VALUE: each value read as its field's type ----------------------------------

KINDS = """
[streams.1]
name = "status"
layout = "<BhBH?4s"
fields = ["mode", "temp", "flags", "level", "ok", "tag"]
choices = { mode = { 0 = "idle", 1 = "armed" } }
scale = { temp = 0.01, level = 0.5 }
offset = { level = -40 }
bits = { flags = { low_battery = 0, gps_fix = 1, error_code = "4:7" } }

[streams.2]
name = "frame"
layout = "<I"
fields = ["index"]
rest = "caption"
rest_kind = "text"

[streams.3]
name = "samples"
layout = "<h"
fields = ["v"]
array = true

[streams.4]
name = "reading"
kind = "json"

[streams.5]
name = "blob"
kind = "bytes"
"""


@pytest.mark.parametrize(
    ("stream", "args", "shown"),
    [
        ("status", ["mode=armed", "temp=23.01", "low_battery=true", "gps_fix=no", "error_code=0xA",
                    "level=-39.5", "ok=1", "tag=4b455920"],
         {"mode": "armed", "temp": 23.01, "low_battery": True, "gps_fix": False, "error_code": 10,
          "level": -39.5, "ok": True, "tag": b"KEY "}),
        # A number where a value has no name; a whole number for a scaled field.
        ("status", ["mode=7", "temp=-5", "low_battery=0", "gps_fix=TRUE", "error_code=15", "level=0",
                    "ok=false", "tag=00 01 02 03"],
         {"mode": 7, "temp": -5.0, "low_battery": False, "gps_fix": True, "error_code": 15, "level": 0.0,
          "ok": False, "tag": b"\x00\x01\x02\x03"}),
        ("frame", ["index=3", "caption=12 is not a number here"], {"index": 3, "caption": "12 is not a number here"}),
        ("samples", ["v=[1, -2, 3]"], {"v": [1, -2, 3]}),
        # JSON's fields are not known: JSON where the text is JSON, else the text.
        ("reading", ["t=21.5", "label=kitchen", "tags=[\"a\"]", "on=true"],
         {"t": 21.5, "label": "kitchen", "tags": ["a"], "on": True}),
        ("blob", ["payload=00ff"], {"payload": b"\x00\xff"}),
    ],
)
def test_values_are_read_by_their_fields_type(stream, args, shown):
    from kavro_schema.cli.send import parse_fields

    schema = Schema.loads(KINDS)
    desc = schema.stream(stream)
    payload = schema.encode(stream, parse_fields(desc, args))
    assert schema.decode(_Message(desc.stream_id, payload)) == shown


@pytest.mark.parametrize(
    ("args", "words"),
    [
        (["temp=warm"], "status: temp: not a number: 'warm'"),
        (["low_battery=maybe"], "status: low_battery: not true or false: 'maybe'"),
        (["error_code=1.5"], "status: error_code: not an integer: '1.5'"),
        (["tag=zz"], "status: tag: not hexadecimal bytes: 'zz'"),
        (["=3"], "'=3': a field is given as FIELD=VALUE"),
    ],
)
def test_a_value_its_field_cannot_read_is_one_line(args, words):
    from kavro_schema.cli.send import parse_fields

    with pytest.raises(ValueError) as caught:
        parse_fields(Schema.loads(KINDS).stream("status"), args)
    assert str(caught.value) == words


def test_json_fields_take_bytes_as_hexadecimal_text():
    from kavro_schema.sending import fields_from_json

    schema = Schema.loads(KINDS)
    desc = schema.stream("status")
    got = fields_from_json(desc, {"tag": "4b455920", "mode": "idle"})
    assert got == {"tag": b"KEY ", "mode": "idle"}
    with pytest.raises(ValueError, match=r"^status: tag: bytes are given as hexadecimal text$"):
        fields_from_json(desc, {"tag": "KEY "})


class _Message:
    """What Schema.decode reads of a message."""

    def __init__(self, stream_id: int, payload: bytes) -> None:
        self.stream_id = stream_id
        self.payload = payload


# -- the simulator answers by field -----------------------------------------------


SIM = Schema.loads(SCHEMA, source="the simulator's description")


@pytest.mark.parametrize(
    ("stream", "payload", "answer_stream", "answer"),
    [
        # A described command: answered on its own stream with the fields it read.
        (16, SIM.encode("command", {"mode": "armed", "gain": 1.5}), 16,
         SIM.encode("command", {"mode": "armed", "gain": 1.5})),
        (16, b"\x01\x02", REPLY_STREAM, b"\x01\x02"),  # does not fit: sent back as it came
        (99, b"anything", REPLY_STREAM, b"anything"),  # not described
        (TELEMETRY_STREAM, b"\x00" * 12, REPLY_STREAM, b"\x00" * 12),  # the device's own stream
    ],
)
def test_the_simulator_answers_described_commands_on_their_stream(stream, payload, answer_stream, answer):
    with SimulatedDevice(playing=False, schema=Schema.loads(SCHEMA)) as dev, Reader(dev.path) as reader:
        wait_until(lambda: reader.connected, "the device to open")
        reader.send(stream, 41, 0, payload)
        frames = []
        deadline = time.monotonic() + WAIT_S
        while not frames and time.monotonic() < deadline:
            frames = reader.poll_batch(100)
    assert [(f.stream_id, f.seq, bytes(f.payload)) for f in frames] == [(answer_stream, 41, answer)]


def test_the_simulators_description_reads_its_answers_by_field():
    with SimulatedDevice(playing=False, schema=SIM) as dev, Reader(dev.path) as reader:
        wait_until(lambda: reader.connected, "the device to open")
        seq = reader.send_fields(SIM, "command", {"mode": "idle", "gain": -0.5})
        frames = []
        deadline = time.monotonic() + WAIT_S
        while not frames and time.monotonic() < deadline:
            frames = reader.poll_batch(100)
    assert [(f.stream_id, f.seq) for f in frames] == [(16, seq)]
    assert SIM.decode(frames[0]) == {"mode": "idle", "gain": -0.5}


# -- kavro-schema send --schema ---------------------------------------------------


@pytest.fixture
def sim_toml(tmp_path):
    result = run("sim", "--print-schema")
    assert result.returncode == 0, result.stderr
    path = tmp_path / "sim.toml"
    path.write_bytes(result.stdout)
    return path


def read_lines(proc: subprocess.Popen, count: int) -> list[str]:
    lines = []
    for _ in range(count):
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.decode().rstrip("\n"))
    return lines


def test_send_by_fields_is_answered_and_listen_shows_the_answer_by_field(sim_toml):
    schema = Schema.load(sim_toml)
    with SimulatedDevice(playing=False, schema=schema) as dev:
        with subprocess.Popen([*COMMAND, "listen", dev.path, "--schema", str(sim_toml), "--count", "3"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as listen:
            try:
                # Once its first line is out, listen holds the device: what
                # the device answers from here on reaches it.
                dev.send(99, 0, 0, b"ready")
                assert read_lines(listen, 1)[0].startswith("stream 99 ")
                sent = run("send", dev.path, "--schema", str(sim_toml), "--stream", "command",
                           "mode=armed", "gain=1.5")
                assert sent.returncode == 0, sent.stderr
                by_json = run("send", dev.path, "--schema", str(sim_toml), "--stream", "16", "--seq", "7",
                              "--json", '{"mode": "idle", "gain": -0.25}')
                assert by_json.returncode == 0, by_json.stderr
                lines = read_lines(listen, 2)
                listen.wait(timeout=WAIT_S)
            finally:
                listen.kill()
    assert lines == ['command seq 1 mode="armed" gain=1.5', 'command seq 7 mode="idle" gain=-0.25']
    # send says what it sent, as the device will read it.
    out = sent.stdout.decode().splitlines()
    assert out[0].startswith("sent stream 16 seq 1 ts ") and "5 bytes of payload" in out[0]
    assert out[1] == '  command seq 1 mode="armed" gain=1.5'
    assert [(m.stream_id, m.seq) for m in dev.received()] == [(16, 1), (16, 7)]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["gain=fast", "mode=armed"], "command: gain: not a number: 'fast'"),
        (["mode=armed", "gain=1.5", "mode=idle"], "command: mode: given twice"),
        (["mode", "gain=1.5"], "'mode': a field is given as FIELD=VALUE"),
        (["mode=exploded", "gain=1.5"], "mode"),  # no value of that name
        (["mode=armed"], "gain"),  # missing
        (["mode=armed", "gain=1.5", "volume=3"], "volume"),  # unknown
        (["mode=300", "gain=1.5"], "mode"),  # beyond a byte
        (["--json", "[1, 2]"], "command: the fields are a JSON object, not an array"),
        (["--json", "{nope"], "--json: not JSON"),
        (["--json", "[" * 100_000], "--json: nested too deeply"),
    ],
)
def test_send_field_errors_are_one_line_and_send_nothing(sim_toml, args, message):
    with SimulatedDevice(playing=False) as dev:
        result = run("send", dev.path, "--schema", str(sim_toml), "--stream", "command", *args)
        # Anything the command wrote would arrive ahead of this.
        with Reader(dev.path) as reader:
            wait_until(lambda: reader.connected, "the device to open")
            reader.send(5, 0, 0, b"probe")
            assert dev.wait_for(lambda s: s.received >= 1, timeout=WAIT_S)
        assert [m.payload for m in dev.received()] == [b"probe"]
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith("kavro-schema: error: ") and err.count("\n") == 1 and message in err, err
    assert result.stdout == b""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--stream", "16", "mode=armed"], "come from a description (--schema FILE)"),
        (["--stream", "16", "--json", "{}"], "come from a description (--schema FILE)"),
        (["--stream", "command", "--payload", "x"], "'command' is a stream name"),
        (["--schema", "{schema}", "--stream", "imu", "a=1"], "no stream is named 'imu'"),
        (["--schema", "{schema}", "--stream", "command", "mode=armed", "--payload", "x"], "given once"),
        (["--schema", "{schema}", "--stream", "command", "mode=armed", "--json", "{}"], "given once"),
        (["--schema", "{schema}", "--stream", "command"], "one of the arguments --payload --hex --file"),
        (["--stream", "16", "--payload", "x", "--json", "{}"], "not allowed with"),
        (["--stream", "16", "--payload", "x", "--bogus"], "unrecognized arguments: --bogus"),
    ],
)
def test_send_arguments_that_make_no_message_give_usage(sim_toml, args, message):
    args = [a.replace("{schema}", str(sim_toml)) for a in args]
    result = run("send", "/dev/null", *args)
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith("usage: kavro-schema") and message in err, err


def test_send_without_a_seq_sends_seq_1(sim_toml):
    # A raw payload as before, by a described stream's name.
    with SimulatedDevice(playing=False) as dev:
        result = run("send", dev.path, "--schema", str(sim_toml), "--stream", "answers", "--payload", "hi")
        assert result.returncode == 0, result.stderr
        assert dev.wait_for(lambda s: s.received >= 1, timeout=WAIT_S)
        assert [(m.stream_id, m.seq, m.payload) for m in dev.received()] == [(3, 1, b"hi")]

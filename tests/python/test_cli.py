"""The command line as a user runs it: subprocesses against the simulated
device and against hand-made captures."""

from __future__ import annotations

import dataclasses
import importlib.util
import json
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time

import pytest
from conftest import PtyDevice

import kavro_schema
from kavro_schema.sim import CONTROL_STREAM, TELEMETRY_STREAM, VIDEO_STREAM, Received, SimulatedDevice
from kavro_schema.wire import cobs_encode, encode_frame, encode_framed

needs_reader = pytest.mark.skipif(
    not hasattr(kavro_schema, "Reader"),
    reason="kavro_schema has no Reader in this build; listen and demo need it",
)

needs_pcapng = pytest.mark.skipif(
    importlib.util.find_spec("pcapng") is None,
    reason="python-pcapng is not installed (pip install 'kavro-schema[capture]')",
)

COMMAND = [sys.executable, "-m", "kavro_schema"]


def run(*args: str, stdin: bytes | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(
        [*COMMAND, *args], input=stdin, capture_output=True, timeout=timeout
    )


def read_until(fd: int, done, timeout: float = 20.0) -> bytes:
    """Reads `fd` until `done(data)` holds; TimeoutError otherwise."""
    data = b""
    deadline = time.monotonic() + timeout
    while not done(data):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError(data[-2000:])
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: a terminal whose other side has gone
                chunk = b""
            if not chunk:
                raise EOFError(data[-2000:])
            data += chunk
    return data


@pytest.fixture
def quiet_device():
    """A device that plays nothing: it answers, and sends what a test queues."""
    with SimulatedDevice(playing=False) as dev:
        yield dev


@pytest.fixture
def live_device():
    with SimulatedDevice() as dev:
        yield dev


MESSAGES = [
    (7, 0, 0, b""),
    (7, 1, -1, b"\x00\x00\x00"),
    (4294967295, 4294967295, -(2**63), b"\xff" * 300),
    (8, 3, 1_500_000_000, bytes(range(256)) * 40),
]


# -- listen -----------------------------------------------------------------------


@needs_reader
def test_listen_count_prints_exactly_that_many_frames(quiet_device):
    for m in MESSAGES:
        quiet_device.send(*m)
    result = run("listen", quiet_device.path, "--count", "3")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 3
    for line, (stream, seq, _, payload) in zip(lines, MESSAGES):
        assert re.match(rf"stream {stream}\s+seq {seq}\s+ts\s+\S+\s+{len(payload)} B", line), line
    assert lines[1].endswith("000000")  # the hex preview of the payload
    assert "-0.000000001" in lines[1]
    err = result.stderr.decode()
    assert "3 frames" in err and "dropped by the queue bound: 0" in err
    assert "frames/s" not in err  # no status line when standard error is not a terminal


@needs_reader
def test_listen_json_round_trips(quiet_device):
    for m in MESSAGES:
        quiet_device.send(*m)
    result = run("listen", quiet_device.path, "--json", "--count", str(len(MESSAGES)))
    assert result.returncode == 0, result.stderr
    got = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert got == [
        {"stream_id": s, "seq": q, "ts_ns": t, "size": len(p), "payload": p.hex()} for s, q, t, p in MESSAGES
    ]


@needs_reader
def test_listen_live_stream_summary_on_interrupt(live_device):
    # The child gets SIGINT at its default whatever this run inherited: a shell
    # starts background jobs with it ignored, and the child would inherit that.
    with subprocess.Popen(
        [*COMMAND, "listen", live_device.path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    ) as proc:
        try:
            read_until(proc.stdout.fileno(), lambda d: d.count(b"\nstream 2 ") >= 3)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=20)
        finally:
            proc.kill()
    assert proc.returncode == 0
    text = err.decode()
    rows = {int(m[1]): int(m[2]) for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+\d+", text, re.M)}
    assert rows[TELEMETRY_STREAM] > 0 and rows[VIDEO_STREAM] >= 3
    total = int(re.search(r"kavro-schema: (\d+) frames", text)[1])
    assert total == sum(rows.values())
    assert re.search(r"damaged records: \d+", text)


@needs_reader
def test_listen_status_line_on_a_terminal(live_device):
    master, slave = os.openpty()
    try:
        with subprocess.Popen(
            [*COMMAND, "listen", live_device.path, "--duration", "1"],
            stdout=subprocess.DEVNULL,
            stderr=slave,
        ) as proc:
            os.close(slave)
            slave = -1
            data = read_until(master, lambda d: b"MB/s" in d and b"dropped" in d)
            assert proc.wait(timeout=20) == 0
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    assert b"\r\x1b[K" in data and b"frames/s" in data and b"[connected]" in data


@needs_reader
@pytest.mark.parametrize("verbose", [False, True])
def test_listen_counts_damage_and_sequence_gaps_from_the_library(quiet_device, verbose):
    quiet_device.inject(b"\x07\x01\x02\x00", damage="cobs")  # not valid COBS
    for seq in (1, 2, 5, 4):
        quiet_device.send(9, seq, 0, b"x")
    quiet_device.inject(b"\x01\x01\x01\x00", damage="short")  # too short for a frame
    quiet_device.send(9, 6, 0, b"x")
    result = run("listen", quiet_device.path, "--count", "5", *(["-v"] if verbose else []))
    assert result.returncode == 0, result.stderr
    native = [
        "kavro-schema: COBS decode failed (3 bytes)",
        "kavro-schema: frame decode dropped: frame_too_short",
    ]
    err = result.stderr.decode().splitlines()
    # Counted either way; each line shown as it comes with --verbose only.
    assert [line for line in err if line in native] == (native if verbose else [])
    lines = [line for line in err if line not in native]
    assert re.fullmatch(r"kavro-schema: 5 frames \(0\.00 MB\) in \d+\.\d s; dropped by the queue bound: 0", lines[0])
    assert lines[1] == "kavro-schema: damaged records: 2 (COBS 1, frame_too_short 1)"
    assert lines[2] == "kavro-schema: link opened 1 times, lost 0 times"
    assert lines[3].split() == ["stream", "frames", "bytes", "first", "seq", "last", "seq", "missing", "out", "of", "order"]
    # 3 missing after 5, then 4 arrives late: one missing, one out of order.
    assert lines[4].split() == ["9", "5", "5", "1", "6", "1", "1"]
    assert len(lines) == 5
    # Every line fits an 80-column terminal.
    assert max(map(len, lines)) <= 80


@needs_reader
def test_listen_waits_for_a_device_that_appears_later(quiet_device, tmp_path):
    path = tmp_path / "ttyACM9"
    quiet_device.send(5, 1, 1, b"first")
    quiet_device.send(5, 2, 2, b"second")
    with subprocess.Popen(
        [*COMMAND, "listen", str(path), "--count", "2", "--json"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    ) as proc:
        try:
            read_until(proc.stderr.fileno(), lambda d: b"waiting for" in d)
            path.symlink_to(quiet_device.path)
            out, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
    assert proc.returncode == 0, err
    assert [json.loads(line)["seq"] for line in out.decode().splitlines()] == [1, 2]


@needs_reader
def test_listen_duration_on_a_missing_device_says_it_waits(tmp_path):
    result = run("listen", str(tmp_path / "nothing"), "--duration", "0.3")
    assert result.returncode == 0
    assert f"waiting for {tmp_path / 'nothing'} to appear" in result.stderr.decode()


@needs_reader
@pytest.mark.parametrize("as_json", [False, True])
def test_listen_picks_streams_and_shows_receive_time(quiet_device, as_json):
    sent = [(1, 0), (2, 0), (3, 0), (2, 1), (1, 1), (2, 2)]
    for stream, seq in sent:
        quiet_device.send(stream, seq, 7, b"p")
    before = time.time_ns()
    args = ["listen", quiet_device.path, "--stream", "1", "--stream", "0x3", "--count", "3", "--rx-time"]
    result = run(*args, *(["--json"] if as_json else []))
    after = time.time_ns()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    if as_json:
        got = [json.loads(line) for line in lines]
        assert [list(o) for o in got] == [["stream_id", "seq", "ts_ns", "rx_ns", "size", "payload"]] * 3
        shown = [(o["stream_id"], o["seq"]) for o in got]
        stamps = [o["rx_ns"] for o in got]
    else:
        parsed = [re.fullmatch(r"(\d+)\.(\d{9})  stream (\d+)\s+seq (\d+)\s+ts\s+0\.000000007\s+1 B  70", line)
                  for line in lines]
        assert all(parsed), lines
        shown = [(int(m[3]), int(m[4])) for m in parsed]
        stamps = [int(m[1]) * 10**9 + int(m[2]) for m in parsed]
    assert shown == [(1, 0), (3, 0), (1, 1)]
    assert all(before <= t <= after for t in stamps) and stamps == sorted(stamps)
    # The summary accounts for every stream up to the last frame printed,
    # stream 2 too; the frame after that one ends nowhere.
    err = result.stderr.decode()
    rows = {int(m[1]): int(m[2]) for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+\d+", err, re.M)}
    assert rows == {1: 2, 2: 2, 3: 1}
    assert "kavro-schema: 5 frames" in err


@needs_reader
@pytest.mark.parametrize("as_json", [False, True])
def test_listen_shows_device_time_on_the_host_clock(quiet_device, tmp_path, as_json):
    # A device 3 s behind, 10 ms between frames; stream 9 is described as
    # carrying no clock. The frames wait in the terminal until listen reads
    # them, so their receive times mark the lower envelope's end.
    schema = tmp_path / "s.toml"
    schema.write_text('[streams.9]\nname = "counter"\nkind = "bytes"\nclock = false\n')
    start = time.time_ns() - 3_000_000_000
    for i in range(30):
        quiet_device.send(1, i, start + i * 10_000_000, b"p")
    quiet_device.send(9, 0, 12345, b"c")
    result = run("listen", quiet_device.path, "--count", "31", "--rx-time", "--host-time",
                 "--schema", str(schema), *(["--json"] if as_json else []))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    if as_json:
        got = [json.loads(line) for line in lines]
        assert list(got[0])[:5] == ["stream_id", "seq", "ts_ns", "rx_ns", "host_ns"]
        host = [o["host_ns"] for o in got]
        rx = [o["rx_ns"] for o in got]
    else:
        parsed = [re.match(r"(\d+)\.(\d{9})  +(?:(\d+)\.(\d{9})|-)  (?:stream|counter)", line) for line in lines]
        assert all(parsed), lines
        rx = [int(m[1]) * 10**9 + int(m[2]) for m in parsed]
        host = [int(m[3]) * 10**9 + int(m[4]) if m[3] else None for m in parsed]
    assert len(host) == 31
    assert host[-1] is None  # the counter stream has no clock
    assert host[-2] is not None
    assert all(abs(h - r) < 100_000_000 for h, r in zip(host[:-1], rx) if h is not None)


@needs_reader
def test_listen_without_rx_time_prints_as_before(quiet_device):
    quiet_device.send(1, 5, 7, b"p")
    result = run("listen", quiet_device.path, "--count", "1")
    assert result.stdout.decode().startswith("stream 1 ")


@needs_reader
def test_listen_prints_from_columns_the_lines_frames_would_give(quiet_device):
    # Text output is made straight from the column batches: the same line a
    # Frame gives, for every message, and the same accounts.
    from kavro_schema.cli.output import format_frame

    class Row:
        def __init__(self, stream_id, seq, ts_ns, payload):
            self.stream_id, self.seq, self.ts_ns, self.payload = stream_id, seq, ts_ns, payload

    for m in MESSAGES:
        quiet_device.send(*m)
    result = run("listen", quiet_device.path, "--count", str(len(MESSAGES)), "--rx-time")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert [re.sub(r"^\d+\.\d{9}  ", "", line, count=1) for line in lines] == [
        format_frame(Row(*m)) for m in MESSAGES
    ]
    err = result.stderr.decode()
    assert f"kavro-schema: {len(MESSAGES)} frames (" in err
    rows = {int(m[1]): int(m[2]) for m in re.finditer(r"^\s+(\d+)\s+(\d+)\s+\d+", err, re.M)}
    assert rows == {7: 2, 4294967295: 1, 8: 1}


@needs_reader
@pytest.mark.parametrize(
    ("wait", "code", "message"),
    [
        ([], 0, "waiting for {path} to appear (Ctrl-C to stop)\nkavro-schema: "),
        (["--no-wait"], 1, "kavro-schema: error: cannot open {path}: No such file or directory\n"),
    ],
)
def test_listen_on_a_missing_device(tmp_path, wait, code, message):
    path = tmp_path / "ttyACM7"
    result = run("listen", str(path), "--duration", "0.2", *wait)
    assert result.returncode == code
    err = result.stderr.decode()
    assert message.format(path=path) in err
    if not wait:
        # Said once, with the serial devices that are there instead.
        assert err.count("waiting for") == 1
        assert re.search(r"^kavro-schema: (serial devices here: |no serial devices here yet$)", err, re.M)
    else:
        assert result.stdout == b"" and err.count("\n") == 1


def test_serial_device_listing(tmp_path):
    # What listen shows while it waits: list_ports() (its by-id link where
    # there is one), then the USB serial adapters; nothing else.
    from test_ports import FakeSystem

    from kavro_schema.cli.devices import _serial_devices

    system = FakeSystem(tmp_path)
    assert _serial_devices(str(tmp_path)) == []
    system.host_acm("ttyACM10", "1-2", 0, idVendor="1d6b", idProduct="0104")
    system.host_acm("ttyACM1", "1-3", 0, idVendor="1d6b", idProduct="0104")
    system.gadget("g1", "acm.usb0", 0, {}, idVendor="0x1d6b")
    system.virtual_tty("ttyGS0")
    system.virtual_tty("ttyS0")  # a serial port, but no USB device's
    dev = tmp_path / "dev"
    for name in ("ttyUSB10", "ttyUSB3", "null"):
        (dev / name).touch()
    link = system.by_id("usb-Maker_Board_42-if00", "ttyACM1")
    adapter = system.by_id("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB3")
    assert _serial_devices(str(tmp_path)) == [
        f"{link} -> {dev}/ttyACM1",
        f"{dev}/ttyACM10",
        f"{dev}/ttyGS0",
        f"{adapter} -> {dev}/ttyUSB3",
        f"{dev}/ttyUSB10",
    ]


@needs_reader
@pytest.mark.parametrize(
    "target",
    [
        "file",
        "directory",
        "/dev/null",  # a character device, but not a terminal
    ],
)
def test_listen_refuses_what_is_not_a_device(tmp_path, target):
    (tmp_path / "file").write_bytes(b"\x00" * 100)
    path = {"file": str(tmp_path / "file"), "directory": str(tmp_path)}.get(target, target)
    result = run("listen", path, "--count", "1")
    assert result.returncode == 1
    err = result.stderr.decode()
    assert err == f"kavro-schema: error: {path} is not a serial device\n"


# -- send -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("body", "payload"),
    [
        (["--payload", "héllo"], "héllo".encode()),
        (["--hex", "00 ff 00"], b"\x00\xff\x00"),
        (["--file", "FILE"], bytes(range(256)) * 3),
    ],
)
def test_send_is_seen_by_the_device(quiet_device, tmp_path, body, payload):
    if body[0] == "--file":
        (tmp_path / "payload.bin").write_bytes(payload)
        body = ["--file", str(tmp_path / "payload.bin")]
    result = run("send", quiet_device.path, "--stream", "16", "--seq", "4294967295", "--ts-ns", "-1500000000", *body)
    assert result.returncode == 0, result.stderr
    assert quiet_device.wait_for(lambda s: s.received == 1, timeout=10)
    assert quiet_device.received() == [Received(16, 4294967295, -1_500_000_000, payload)]
    assert f"{len(payload)} bytes of payload" in result.stdout.decode()


def test_send_default_timestamp_is_now(quiet_device):
    before = time.time_ns()
    assert run("send", quiet_device.path, "--stream", "1", "--seq", "1", "--payload", "x").returncode == 0
    assert quiet_device.wait_for(lambda s: s.received == 1, timeout=10)
    assert before <= quiet_device.received()[0].ts_ns <= time.time_ns()


@pytest.mark.parametrize(
    ("target", "body", "message"),
    [
        ("missing", ["--payload", "x"], "cannot open"),
        ("file", ["--payload", "x"], "is not a serial device"),
        ("/dev/null", ["--payload", "x"], "is not a serial device"),
        ("device", ["--file", "/nonexistent/payload"], "cannot read /nonexistent/payload"),
    ],
)
def test_send_errors_are_one_line(quiet_device, tmp_path, target, body, message):
    (tmp_path / "file").write_bytes(b"")
    path = {"missing": str(tmp_path / "missing"), "file": str(tmp_path / "file"), "device": quiet_device.path}.get(
        target, target
    )
    result = run("send", path, "--stream", "1", "--seq", "1", *body)
    assert result.returncode == 1
    err = result.stderr.decode()
    assert err.startswith("kavro-schema: error: ") and message in err and err.count("\n") == 1, err
    assert quiet_device.stats().received == 0


# -- decode -----------------------------------------------------------------------


def damaged_capture() -> tuple[bytes, list[tuple]]:
    """Good frames of two streams with damaged and empty records between
    them and half a frame at the end."""
    good = [(1, i, i * 10_000_000, bytes([i]) * i) for i in range(20)] + [(2, 0, -3, b"\x00" * 3000)]
    bad_crc = bytearray(encode_frame(1, 99, 0, b"spoilt"))
    bad_crc[-3] ^= 0x40
    records = [encode_framed(*m) for m in good]
    records.insert(2, cobs_encode(bad_crc) + b"\x00")
    records.insert(5, b"\x07\x01\x02\x00")  # not valid COBS
    records.insert(9, b"\x01\x01\x01\x00")  # too short for a frame
    records.insert(12, b"\x00\x00\x00")  # empty records: not damage
    return b"".join(records) + encode_framed(3, 3, 3, b"cut short")[:7], good


def test_decode_prints_every_good_frame(tmp_path):
    data, good = damaged_capture()
    (tmp_path / "cap.bin").write_bytes(data)
    result = run("decode", str(tmp_path / "cap.bin"), "--json")
    assert result.returncode == 0, result.stderr
    got = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [(g["stream_id"], g["seq"], g["ts_ns"], bytes.fromhex(g["payload"])) for g in got] == good
    err = result.stderr.decode()
    assert "damaged records: 3 (COBS 1, crc_mismatch 1, frame_too_short 1)" in err
    assert "7 bytes of an unfinished record" in err
    assert "decode failed" not in err and "dropped:" not in err  # counted, not listed
    verbose = run("decode", str(tmp_path / "cap.bin"), "--verbose").stderr.decode()
    assert verbose.count("kavro-schema: COBS decode failed (3 bytes)") == 1


@pytest.mark.parametrize("chunk_size", ["1", "7", "1048576"])
def test_decode_summary_from_standard_input_in_chunks(chunk_size):
    data, good = damaged_capture()
    result = run("decode", "-", "--summary", "--json", "--chunk-size", chunk_size, stdin=data)
    assert result.returncode == 0, result.stderr
    summary = json.loads(result.stdout)
    assert summary == {
        "frames": 21,
        "payload_bytes": sum(len(m[3]) for m in good),
        "input_bytes": len(data),
        "damaged": 3,
        "damaged_by_reason": {"COBS": 1, "crc_mismatch": 1, "frame_too_short": 1},
        "unfinished_bytes": 7,
        "ts_first_ns": min(m[2] for m in good),
        "ts_last_ns": max(m[2] for m in good),
        "streams": {
            "1": {"frames": 20, "bytes": 190, "first_seq": 0, "last_seq": 19, "missing_seq": 0, "out_of_order": 0},
            "2": {"frames": 1, "bytes": 3000, "first_seq": 0, "last_seq": 0, "missing_seq": 0, "out_of_order": 0},
        },
    }


@pytest.mark.parametrize("chunk_size", ["7", "1048576"])
def test_decode_to_csv_streams_one_row_per_message(tmp_path, chunk_size):
    data, good = damaged_capture()
    out = tmp_path / "rows.csv"
    result = run("decode", "-", "--csv", str(out), "--chunk-size", chunk_size, stdin=data)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""  # the rows go to the file
    lines = out.read_text().splitlines()
    assert lines[0] == "stream_id,seq,ts_ns,rx_ns,payload"
    rows = [line.split(",") for line in lines[1:]]
    assert [(int(s), int(q), int(t), bytes.fromhex(p)) for s, q, t, _, p in rows] == good
    assert {r for _, _, _, r, _ in rows} == {""}  # a raw byte stream has no receive times
    err = result.stderr.decode()
    assert "21 frames" in err and "damaged records: 3 (COBS 1, crc_mismatch 1, frame_too_short 1)" in err

    # The same account with --summary, and the rows on standard output with -.
    summary = run("decode", "-", "--csv", "-", "--summary", "--json", stdin=data)
    assert summary.returncode == 0, summary.stderr
    text = summary.stdout.decode()
    assert text.startswith("stream_id,seq,ts_ns,rx_ns,payload\n")
    account = json.loads(text.splitlines()[-1])
    assert account["frames"] == 21 and account["damaged"] == 3
    assert account["streams"]["2"] == {
        "frames": 1, "bytes": 3000, "first_seq": 0, "last_seq": 0, "missing_seq": 0, "out_of_order": 0
    }


def test_decode_to_parquet(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")
    data, good = damaged_capture()
    out = tmp_path / "rows.parquet"
    result = run("decode", "-", "--parquet", str(out), "--chunk-size", "100", stdin=data)
    assert result.returncode == 0, result.stderr
    table = pq.read_table(out)
    assert table.schema.names == ["stream_id", "seq", "ts_ns", "rx_ns", "payload"]
    rows = zip(*(table.column(n).to_pylist() for n in ("stream_id", "seq", "ts_ns", "payload")))
    assert list(rows) == good


def test_decode_to_parquet_without_pyarrow(tmp_path):
    # A pyarrow that cannot be imported, found before any installed one.
    fake = tmp_path / "fake" / "pyarrow"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "fake")}
    result = subprocess.run(
        [*COMMAND, "decode", "-", "--parquet", str(tmp_path / "x.parquet")],
        input=b"", capture_output=True, timeout=60, env=env,
    )
    assert result.returncode != 0
    assert "--parquet needs the 'pyarrow' package" in result.stderr.decode()
    assert not (tmp_path / "x.parquet").exists()


def test_decode_text_summary_and_oversized_records():
    # A record longer than --max-record is dropped and counted; decoding
    # goes on after its delimiter.
    data = encode_framed(1, 1, 1, b"a") + b"\x01" * 5000 + b"\x00" + encode_framed(1, 2, 2, b"b")
    result = run("decode", "-", "--summary", "--max-record", "1000", "--chunk-size", "512", stdin=data)
    assert result.returncode == 0, result.stderr
    first, span, header, row = result.stdout.decode().splitlines()
    assert first.startswith("2 frames") and "damaged records: 1 (oversized 1)" in first
    assert span == "device time spans 0.000000001 s"
    assert header.split() == ["stream", "frames", "bytes", "first", "seq", "last", "seq", "missing", "out", "of", "order"]
    assert row.split() == ["1", "2", "2", "1", "2", "0", "0"]


@pytest.mark.parametrize("path", ["/nonexistent/capture.bin", "/"])
def test_decode_unreadable_file(path):
    result = run("decode", path)
    assert result.returncode == 1
    err = result.stderr.decode()
    assert err.startswith(f"kavro-schema: error: cannot read {path}: ") and err.count("\n") == 1


PICKED = [(1, 0), (3, 0), (1, 1)]  # of SENT, by --stream 1 --stream 0x3
SENT = [(1, 0), (2, 0), (3, 0), (2, 1), (1, 1), (2, 2)]
RX_BASE = 1_700_000_000_123_456_789


def capture_of(tmp_path, messages, device="/dev/ttyA"):
    """A pcapng capture of `messages` (stream, seq), one packet each, the
    i-th received at RX_BASE + i."""
    from kavro_schema.capture import CaptureWriter

    path = tmp_path / "cap.pcapng"
    with CaptureWriter(path, device) as w:
        for i, (stream, seq) in enumerate(messages):
            w.write_frame_bytes(encode_frame(stream, seq, 7, b"p%d" % seq), RX_BASE + i, device=device)
    return path


def raw_of(tmp_path, messages):
    path = tmp_path / "cap.bin"
    path.write_bytes(b"".join(encode_framed(stream, seq, 7, b"p%d" % seq) for stream, seq in messages))
    return path


@pytest.mark.parametrize("source", ["raw", pytest.param("capture", marks=needs_pcapng)])
@pytest.mark.parametrize("form", ["plain", "json", "csv", "parquet", "summary"])
def test_decode_picks_streams_in_every_output_and_counts_them_all(tmp_path, source, form):
    path = (capture_of if source == "capture" else raw_of)(tmp_path, SENT)
    out = tmp_path / "rows"
    flags = {"plain": [], "json": ["--json"], "csv": ["--csv", str(out)], "parquet": ["--parquet", str(out)],
             "summary": ["--summary", "--json"]}[form]
    if form == "parquet":
        pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")
    result = run("decode", str(path), "--stream", "1", "--stream", "0x3", *flags)
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    if form == "plain":
        shown = [tuple(int(n) for n in re.search(r"stream (\d+)\s+seq (\d+)", line).groups())
                 for line in text.splitlines()]
    elif form == "json":
        shown = [(o["stream_id"], o["seq"]) for o in map(json.loads, text.splitlines())]
    elif form == "csv":
        rows = out.read_text().splitlines()[1:]
        shown = [(int(r.split(",")[-5]), int(r.split(",")[-4])) for r in rows]
    elif form == "parquet":
        table = pq.read_table(out)
        shown = list(zip(table.column("stream_id").to_pylist(), table.column("seq").to_pylist()))
    else:
        # The summary is the output: every stream counted, as listen does.
        summary = json.loads(text)
        streams = summary["streams"] if source == "raw" else summary["devices"]["/dev/ttyA"]["streams"]
        assert {sid: s["frames"] for sid, s in streams.items()} == {"1": 2, "2": 3, "3": 1}
        return
    assert shown == PICKED
    assert f"kavro-schema: {len(SENT)} frames" in result.stderr.decode()


@pytest.mark.parametrize("as_json", [False, True])
@pytest.mark.parametrize("source", ["raw", pytest.param("capture", marks=needs_pcapng)])
def test_decode_shows_the_receive_time_where_the_input_has_one(tmp_path, source, as_json):
    path = (capture_of if source == "capture" else raw_of)(tmp_path, SENT[:2])
    result = run("decode", str(path), "--rx-time", *(["--json"] if as_json else []))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    # A capture's packet time (or nothing, for raw bytes) where listen --rx-time
    # has the host's receive time: leading a line, after ts_ns in JSON.
    stamps = [RX_BASE, RX_BASE + 1] if source == "capture" else [None, None]
    device = "/dev/ttyA" if source == "capture" else None
    if as_json:
        got = [json.loads(line) for line in lines]
        keys = ["stream_id", "seq", "ts_ns", "rx_ns", "size", "payload"]
        assert [list(o) for o in got] == [(["device"] if device else []) + keys] * 2
        assert [o["rx_ns"] for o in got] == stamps
    else:
        shown = ["-" if t is None else f"{t // 10**9}.{t % 10**9:09d}" for t in stamps]
        for line, rx, (stream, seq) in zip(lines, shown, SENT):
            head = f"{rx}  " + (f"{device}  " if device else "")
            frame = rf"stream {stream}\s+seq {seq}\s+ts\s+0\.000000007\s+2 B  70{seq + 30}"
            assert re.fullmatch(re.escape(head) + frame, line), line
        assert len(lines) == 2


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
@pytest.mark.parametrize("source", ["raw", pytest.param("capture", marks=needs_pcapng)])
def test_ctrl_c_or_sigterm_on_decode_from_standard_input_still_sums_up(tmp_path, source, signum):
    # The input stays open: only Ctrl-C (or a SIGTERM) can end the command.
    messages = [(1, seq) for seq in range(6)] + [(2, 0)]
    path = (capture_of if source == "capture" else raw_of)(tmp_path, messages)
    with subprocess.Popen(
        [*COMMAND, "decode", "-", "--chunk-size", "1"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    ) as proc:
        try:
            proc.stdin.write(path.read_bytes())
            proc.stdin.flush()
            out = read_until(proc.stdout.fileno(), lambda d: d.count(b"\n") == len(messages))
            proc.send_signal(signum)
            code = proc.wait(timeout=20)
            out += proc.stdout.read()
            err = proc.stderr.read().decode()
        finally:
            proc.kill()
    assert code == 0, err
    assert len(out.splitlines()) == len(messages)
    assert re.fullmatch(rf"kavro-schema: {len(messages)} frames \(\d+ payload bytes\) from \d+ bytes; "
                        r"damaged records: 0\n", err), err


@pytest.mark.parametrize("source", ["raw", pytest.param("capture", marks=needs_pcapng)])
def test_ctrl_c_just_as_decode_writes_shows_nothing_twice(monkeypatch, capsys, tmp_path, source):
    # Ctrl-C lands as a write of frame lines ends: the lines are out, and
    # must not be written again on the way to the summary.
    from kavro_schema import cli
    from kavro_schema.cli import decode

    path = (capture_of if source == "capture" else raw_of)(tmp_path, SENT)
    written: list[str] = []

    def out(console, text):
        written.append(text)
        if len(written) == 3:
            raise KeyboardInterrupt

    monkeypatch.setattr(decode, "_out", out)
    assert cli.main(["decode", str(path), "--chunk-size", "1"]) == 0
    lines = "".join(written).splitlines()
    assert [re.search(r"stream (\d+)\s+seq (\d+)", line).groups() for line in lines] == [
        (str(stream), str(seq)) for stream, seq in SENT[:3]
    ]
    assert "kavro-schema: 3 frames" in capsys.readouterr().err


# -- a closed output ----------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [
        ["--version"],
        ["--help"],
        pytest.param(["listen", "{dev}", "--count", "1"], marks=needs_reader),
        pytest.param(["listen", "{dev}", "{other}", "--json", "--count", "1"], marks=needs_reader),
        ["decode", "{cap}"],
        ["decode", "-", "--summary"],
        ["decode", "-", "--csv", "-", "--stream", "1"],
        ["send", "{dev}", "--stream", "1", "--seq", "1", "--payload", "x"],
        ["ports", "--json"],
        ["sim", "--duration", "5"],
        ["-m", "kavro_schema.sim", "--duration", "5"],  # the simulator's own command line
        pytest.param(["demo", "--seconds", "5"], marks=needs_reader),
        ["wireshark"],
    ],
    ids=lambda args: " ".join(args),
)
def test_a_closed_output_pipe_ends_every_command_quietly(two_quiet_devices, tmp_path, args):
    # `kavro-schema ... | head -1` with head gone before the command writes:
    # its first write fails, and so would the flush at exit of anything
    # buffered.
    dev, other = two_quiet_devices
    dev.send(1, 1, 1, b"x")
    other.send(1, 1, 1, b"x")
    cap = raw_of(tmp_path, SENT)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        command = [sys.executable] if args[0] == "-m" else COMMAND
        result = subprocess.run(
            [*command, *[a.format(dev=dev.path, other=other.path, cap=cap) for a in args]],
            input=cap.read_bytes(), stdout=write_end, stderr=subprocess.PIPE, timeout=60,
        )
    finally:
        os.close(write_end)
    assert result.returncode == 141  # as a shell reports a program that SIGPIPE ended
    assert result.stderr == b""  # no traceback, no "Exception ignored", no summary


# -- arguments --------------------------------------------------------------------


@pytest.mark.parametrize(
    "args",
    [
        [],  # no command
        ["frobnicate"],
        ["listen"],  # no path
        ["listen", "/dev/x", "--count", "0"],
        ["listen", "/dev/x", "--duration", "-1"],
        ["listen", "/dev/x", "--stream", "video"],  # a name needs a description (--schema)
        ["listen", "/dev/x", "--stream", "4294967296"],
        ["send", "/dev/x", "--seq", "1", "--payload", "x"],  # no --stream
        ["send", "/dev/x", "--stream", "1", "--seq", "1"],  # no payload
        ["send", "/dev/x", "--stream", "1", "--seq", "1", "--payload", "x", "--hex", "00"],  # two payloads
        ["send", "/dev/x", "--stream", "4294967296", "--seq", "1", "--payload", "x"],
        ["send", "/dev/x", "--stream", "1", "--seq", "-1", "--payload", "x"],
        ["send", "/dev/x", "--stream", "1", "--seq", "1", "--ts-ns", "9223372036854775808", "--payload", "x"],
        ["send", "/dev/x", "--stream", "1", "--seq", "1", "--ts-ns", "1.5", "--payload", "x"],
        ["send", "/dev/x", "--stream", "1", "--seq", "1", "--hex", "0g"],
        ["decode"],
        ["decode", "-", "--stream", "video"],
        ["decode", "cap.bin", "--duration", "1"],
        ["demo", "--seconds", "0"],
        ["sim", "--duration", "-1"],
        ["sim", "--duration", "0"],
        ["listen", "/dev/x", "/dev/x"],  # one device twice
        ["listen", "/dev/x", "/dev/y", "/dev/../dev/x"],  # ... under two names
        ["listen", "/dev/x", "--save", "/dev/x"],  # the device as the capture
        ["decode", "cap.bin", "--csv", "./cap.bin"],  # the input as the output
    ],
)
def test_bad_arguments_give_usage_and_exit_2(args):
    result = run(*args)
    assert result.returncode == 2
    assert result.stderr.decode().startswith("usage: kavro-schema")
    assert result.stdout == b""


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["listen", "{dev}", "{dev}", "--count", "1"], "{dev} is named twice"),
        (["listen", "{dev}", "{link}", "--count", "1"], "{dev} and {link} are the same file"),
        (["listen", "{dev}", "--save", "{link}"], "{dev} and {link} are the same file (PATH and --save)"),
        (["send", "{dev}", "--stream", "1", "--seq", "1", "--file", "{dev}"],
         "{dev} is named twice (PATH and --file)"),
        (["decode", "{cap}", "--csv", "{link_to_cap}"], "{cap} and {link_to_cap} are the same file (FILE and --csv)"),
        (["decode", "{cap}", "--parquet", "{hard_link}"],
         "{cap} and {hard_link} are the same file (FILE and --parquet)"),
    ],
)
def test_one_file_named_twice_is_a_bad_argument(quiet_device, tmp_path, args, message):
    # Listening to one device twice would split its bytes between two
    # readers; an output that is the input would empty it before it is read.
    cap = tmp_path / "cap.bin"
    data = encode_framed(1, 2, 3, b"kept")
    cap.write_bytes(data)
    (tmp_path / "link").symlink_to(quiet_device.path)
    (tmp_path / "link_to_cap").symlink_to(cap)
    os.link(cap, tmp_path / "hard_link")
    names = {"dev": quiet_device.path, "link": tmp_path / "link", "cap": cap,
             "link_to_cap": tmp_path / "link_to_cap", "hard_link": tmp_path / "hard_link"}
    result = run(*[a.format(**names) for a in args], timeout=20)
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith(f"usage: kavro-schema {args[0]} ")
    assert err.endswith(f"kavro-schema {args[0]}: error: {message.format(**names)}\n"), err
    assert result.stdout == b"" and cap.read_bytes() == data
    assert result.stdout == b"" and cap.read_bytes() == data


# -- demo -------------------------------------------------------------------------


@needs_reader
def test_demo_accounts_for_every_frame():
    result = run("demo", "--seconds", "1.5")
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    sent = int(re.search(r"the device sent\s+(\d+) frames", out)[1])
    damaged_sent = int(re.search(r"^\s+(\d+) damaged records", out, re.M)[1])
    received = int(re.search(r"received\s+(\d+) frames", out)[1])
    dropped = int(re.search(r"dropped \(queue bound\)\s+(\d+)", out)[1])
    reported = int(re.search(r"damaged reported\s+(\d+)", out)[1])
    assert sent > 100 and damaged_sent > 0
    assert received + dropped == sent and reported == damaged_sent
    # The command, sent by its fields, is answered by field on its own stream.
    assert re.search(r'-> sent command on stream 16 seq 1: mode="armed" gain=1.5$', out, re.M), out
    assert re.search(r'<- answer on stream 16 seq 1 after [\d.]+ ms: command seq 1 mode="armed" gain=1.5$', out,
                     re.M), out
    assert "every frame is accounted for" in out
    # The telemetry is shown by the simulator's own description of it.
    assert re.search(r"^  telemetry seq \d+ uptime_ms=\d+ temp=[\d.]+ °C supply=[\d.]+ V$", out, re.M), out


class _Link:
    """The end of a demo run, played out exactly: the device has written
    `frames` good frames and then, last of all, one damaged record. A reader
    counts that record a poll after the device was flushed (it is read after
    the frames before it) unless `lose` says the link loses it, or loses a
    frame. Stopping the reader discards what it has not read yet, as closing
    a terminal does."""

    def __init__(self, lose: str | None) -> None:
        self.lose = lose
        self.flushed = False
        self.answer_due = False


def _demo_fakes(link: _Link, frames: int):
    from kavro_schema import deframe
    from kavro_schema.sim import SimStats
    from kavro_schema.stats import LinkStats

    video = [encode_framed(VIDEO_STREAM, seq, 0, b"DELT" + bytes(8)) for seq in range(frames)]
    if link.lose == "a frame":
        video.pop()

    class Device:
        path = "/nonexistent/the-demo-device"

        def __init__(self, **kwargs: object) -> None:
            pass

        def __enter__(self) -> "Device":
            return self

        def __exit__(self, *exc: object) -> None:
            pass

        def exclusive(self) -> None:
            pass

        def resume(self) -> None:
            pass

        def pause(self) -> None:
            pass

        def flush(self, timeout: float) -> bool:
            link.flushed = True
            return True

        def stats(self) -> SimStats:
            return SimStats(
                frames={VIDEO_STREAM: frames, CONTROL_STREAM: 1}, keyframes=0, damaged={"short": 1},
                received=1, overruns=0, bytes_written=0, backlog=0,
            )

    class Reader:
        def __init__(self, path: str, max_depth: int) -> None:
            self.connected = True
            self.queued = b"".join(video)
            self.damaged = 0
            self.stopped = False

        def start(self) -> None:
            pass

        def stop(self) -> None:
            self.stopped = True

        def send(self, stream_id: int, seq: int, ts_ns: int, payload: bytes) -> None:
            # Answered on its own stream, as the device does a described command.
            self.queued += encode_framed(stream_id, seq, 0, payload)

        def poll_batch(self, timeout_ms: int, max_frames: int = 0) -> list:
            if self.stopped:
                return []
            if link.flushed and link.lose != "the damaged record":
                self.damaged = 1  # read after the last frame
            batch, _ = deframe(self.queued)
            self.queued = b""
            return batch

        def dropped(self) -> int:
            return 0

        def stats(self) -> LinkStats:
            zeros = {f.name: 0 for f in dataclasses.fields(LinkStats)}
            return LinkStats(**{**zeros, "connected": True, "usb_state": "", "damaged_too_short": self.damaged})

    return Device, Reader


@pytest.mark.parametrize(
    "lose, code, verdict",
    [
        (None, 0, "every frame is accounted for"),
        ("the damaged record", 1, "NOT accounted for: 0 damaged records reported != 1 sent"),
        ("a frame", 1, "NOT accounted for: 40 received + 0 dropped != 41 sent"),
    ],
)
def test_demo_counts_to_the_last_record_and_fails_a_lossy_link(monkeypatch, capsys, lose, code, verdict):
    # The last record the device writes may be a damaged one, which shows only
    # in the counters, never in the queue: the demo must not stop the reader
    # before it is counted, and must still fail when it never is.
    from kavro_schema import cli, sim
    from kavro_schema.cli import demo

    link = _Link(lose)
    device, reader = _demo_fakes(link, frames=40)
    monkeypatch.setattr(sim, "SimulatedDevice", device)
    monkeypatch.setattr(demo, "_require_reader", lambda: reader)
    monkeypatch.setattr(demo, "_SETTLE_S", 0.5, raising=False)  # only a lossy link waits it out
    monkeypatch.setattr(demo.signal, "signal", lambda *args: None)  # SIGTERM stays pytest's
    assert cli.main(["demo", "--seconds", "0.05"]) == code
    out = capsys.readouterr().out
    assert verdict in out, out


# -- listen on several devices ----------------------------------------------------


@pytest.fixture
def two_quiet_devices():
    with SimulatedDevice(playing=False) as a, SimulatedDevice(playing=False) as b:
        yield a, b


@needs_reader
def test_listen_several_devices_json_count_and_summary(two_quiet_devices):
    a, b = two_quiet_devices
    for m in MESSAGES:
        a.send(*m)
    for seq in range(5):
        b.send(9, seq, seq, b"b%d" % seq)
    result = run("listen", a.path, b.path, "--json", "--count", str(len(MESSAGES) + 5))
    assert result.returncode == 0, result.stderr
    got = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [g for g in got if g["device"] == a.path] == [
        {"device": a.path, "stream_id": s, "seq": q, "ts_ns": t, "size": len(p), "payload": p.hex()}
        for s, q, t, p in MESSAGES
    ]
    assert [(g["stream_id"], g["seq"]) for g in got if g["device"] == b.path] == [(9, s) for s in range(5)]
    err = result.stderr.decode()
    assert f"{len(MESSAGES) + 5} frames" in err and "from 2 devices" in err
    assert f"kavro-schema: {a.path}: {len(MESSAGES)} frames" in err
    assert f"kavro-schema: {b.path}: 5 frames" in err
    assert re.search(r"^\s+9\s+5\s+\d+\s+0\s+4\s+0$", err, re.M)  # b's stream row


@needs_reader
def test_listen_several_live_devices_until_interrupted(two_quiet_devices):
    a, b = two_quiet_devices
    a.resume()
    b.resume()
    with subprocess.Popen(
        [*COMMAND, "listen", a.path, b.path], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as proc:
        try:
            read_until(
                proc.stdout.fileno(),
                lambda d: f"\n{a.path}  stream 2 ".encode() in d and f"\n{b.path}  stream 2 ".encode() in d,
            )
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=20)
        finally:
            proc.kill()
    assert proc.returncode == 0
    text = err.decode()
    total = int(re.search(r"kavro-schema: (\d+) frames .* from 2 devices", text)[1])
    per_device = {m[1]: int(m[2]) for m in re.finditer(r"^kavro-schema: (\S+): (\d+) frames", text, re.M)}
    assert set(per_device) == {a.path, b.path}
    rows = [int(m[1]) for m in re.finditer(r"^\s+\d+\s+(\d+)\s+\d+", text, re.M)]
    assert total == sum(per_device.values()) == sum(rows)
    assert per_device[a.path] > 0 and per_device[b.path] > 0


@needs_reader
def test_listen_several_devices_one_missing_and_refusals(quiet_device, tmp_path):
    missing = str(tmp_path / "ttyACM7")
    result = run("listen", quiet_device.path, missing, "--duration", "0.3")
    assert result.returncode == 0, result.stderr
    err = result.stderr.decode()
    assert f"waiting for {missing} to appear" in err
    assert f"kavro-schema: {missing}: 0 frames" in err
    # (A device named twice is a bad argument: test_one_file_named_twice_is_a_bad_argument.)
    for args, message in [
        ([quiet_device.path, str(tmp_path)], f"{tmp_path} is not a serial device"),
    ]:
        result = run("listen", *args, "--count", "1")
        assert result.returncode == 1
        assert result.stderr.decode() == f"kavro-schema: error: {message}\n"


# -- listen: a failing output, and the order of a recording -------------------------


@needs_reader
@pytest.mark.parametrize("devices", [1, 2])
@pytest.mark.parametrize(
    "failure",
    [
        "standard output closed",  # `listen ... | head -1`
        pytest.param("capture cannot be written", marks=needs_pcapng),
    ],
)
def test_listen_ends_when_its_output_fails(devices, failure):
    # Playing devices: frames keep coming, so a run that failed to notice
    # the failure would go on for ever (the wait below would time out).
    with SimulatedDevice() as a, SimulatedDevice() as b:
        paths = [a.path, b.path][:devices]
        if failure == "standard output closed":
            with subprocess.Popen(
                [*COMMAND, "listen", *paths], stdout=subprocess.PIPE, stderr=subprocess.PIPE
            ) as proc:
                try:
                    read_until(proc.stdout.fileno(), lambda d: b"\n" in d)
                    proc.stdout.close()
                    code = proc.wait(timeout=20)
                    err = proc.stderr.read()
                finally:
                    proc.kill()
            assert code == 141  # as a shell reports a program that SIGPIPE ended
            assert err == b""  # no traceback, no summary: nobody reads it
        else:
            # The first keyframe (24 kB) is more than the file's buffer holds.
            result = run("listen", *paths, "--save", "/dev/full", timeout=20)
            assert result.returncode == 1
            assert result.stderr.decode().splitlines()[-1] == (
                "kavro-schema: error: cannot write /dev/full: No space left on device"
            )


@needs_reader
@needs_pcapng
@pytest.mark.parametrize("devices", [1, 2])
def test_listen_save_writes_frames_and_damaged_records_in_receive_order(tmp_path, devices):
    from kavro_schema.capture import read_packets

    pairs = 12
    saved = tmp_path / "order.pcapng"
    dev, idle = PtyDevice(), PtyDevice()
    damage_lines = (b"COBS decode failed", b"frame decode dropped")
    try:
        paths = [dev.path, idle.path][:devices]
        with subprocess.Popen(
            [*COMMAND, "listen", *paths, "-v", "--json", "--count", str(pairs + 1), "--save", str(saved)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        ) as proc:
            try:
                out = err = b""
                # Each record is written once the listener has shown the one
                # before (a frame on its output, a damaged record by the
                # library's line), so each arrives in a read of its own, with
                # a receive time of its own.
                for seq in range(pairs + 1):
                    if seq:
                        dev.write(b"\x07\x01\x02\x00" if seq % 2 else b"\x01\x01\x01\x00")
                        err += read_until(
                            proc.stderr.fileno(),
                            lambda d: sum((err + d).count(line) for line in damage_lines) >= seq,
                        )
                    dev.write(encode_framed(4, seq, seq, b"x" * seq))
                    out += read_until(proc.stdout.fileno(), lambda d: (out + d).count(b"\n") > seq)
                rest, more_err = proc.communicate(timeout=30)
                out, err = out + rest, err + more_err
            finally:
                proc.kill()
    finally:
        dev.close()
        idle.close()
    assert proc.returncode == 0, err
    assert [json.loads(line)["seq"] for line in out.decode().splitlines()] == list(range(pairs + 1))
    packets = [p for p in read_packets(saved) if p.device == dev.path]
    assert [p.damage is not None for p in packets] == [False] + [True, False] * pairs
    assert [p.damage for p in packets if p.damage] == ["cobs", "frame_too_short"] * (pairs // 2)
    stamps = [p.rx_ns for p in packets]
    assert stamps == sorted(stamps)


class _Flood:
    """A device that sends small frames as fast as the terminal takes them,
    from a thread: faster than any recording, on any machine."""

    def __init__(self, dev: PtyDevice) -> None:
        import threading

        self._dev = dev
        self._chunk = b"".join(encode_framed(1, seq, seq, b"t" * 24) for seq in range(4096))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        view = memoryview(b"")
        while not self._stop.is_set():
            if not view:
                view = memoryview(self._chunk)
            try:
                n = os.write(self._dev.master, view)
            except BlockingIOError:
                select.select([], [self._dev.master], [], 0.05)
                continue
            except OSError:
                return
            view = view[n:]

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(10)


def _pcapng_blocks(data: bytes) -> list[tuple[int, int, int]]:
    """(type, offset, length) of each block of a little-endian capture,
    after checking that the blocks fill it exactly."""
    out = []
    at = 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        assert length >= 12 and at + length <= len(data)
        assert struct.unpack_from("<I", data, at + length - 4)[0] == length
        out.append((kind, at, length))
        at += length
    return out


def _pcapng_excerpt(path, picked: list[tuple[int, int, int]]):
    """A capture of the section and interface blocks of `path` and the
    blocks `picked`, beside it."""
    data = path.read_bytes()
    blocks = []
    at = 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if kind not in (0x0A0D0D0A, 1):
            break
        blocks.append(data[at : at + length])
        at += length
    out = path.with_suffix(".excerpt.pcapng")
    out.write_bytes(b"".join(blocks) + b"".join(data[o : o + n] for _, o, n in picked))
    return out


@needs_reader
@needs_pcapng
@pytest.mark.parametrize("end", ["duration", signal.SIGINT, signal.SIGTERM])
def test_listen_save_of_a_flooding_device_stops_in_time_and_saves_everything_received(
    tmp_path, end
):
    import pcapng  # type: ignore[import-untyped]

    from kavro_schema.capture import read_packets

    saved = tmp_path / "flood.pcapng"
    dev = PtyDevice()
    flood = _Flood(dev)
    args = [*COMMAND, "listen", dev.path, "--save", str(saved)]
    if end == "duration":
        args += ["--duration", "1"]
    try:
        with subprocess.Popen(
            args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        ) as proc:
            try:
                if end != "duration":
                    # Recording, well past the first batches: then the signal.
                    deadline = time.monotonic() + 60
                    while not (saved.exists() and saved.stat().st_size > 256 << 10):
                        assert time.monotonic() < deadline and proc.poll() is None
                        time.sleep(0.01)
                    proc.send_signal(end)
                # A generous bound: a recording that cannot keep up once never
                # ended at all.
                _, err = proc.communicate(timeout=30)
            finally:
                proc.kill()
    finally:
        flood.stop()
        dev.close()
    text = err.decode()
    assert proc.returncode == 0, text
    frames = int(re.search(r"kavro-schema: (\d+) frames", text).group(1))
    dropped = int(re.search(r"dropped by the queue bound: (\d+)", text).group(1))
    packets = int(re.search(r"saved (\d+) packets", text).group(1))
    lost = re.search(r"(\d+) frames were not saved: the recording could not keep up", text)
    not_saved = int(lost.group(1)) if lost else 0
    # The capture is whole, and holds every frame the Reader read: those
    # the summary counts and those its queue bound dropped, whatever the
    # printing kept up with. (A second of a flood is a million packets or
    # so: walked block by block here, the first and last read in full.)
    blocks = _pcapng_blocks(saved.read_bytes())
    epbs = [b for b in blocks if b[0] == 6]
    assert len(epbs) == packets
    assert packets >= frames + dropped
    first_last = list(read_packets(_pcapng_excerpt(saved, [epbs[0], epbs[-1]])))
    assert [p.damage for p in first_last] == [None, None]
    # Its statistics say the same: received, dropped, delivered.
    with open(_pcapng_excerpt(saved, [b for b in blocks if b[0] == 5]), "rb") as f:
        stats = [b for b in pcapng.FileScanner(f) if isinstance(b, pcapng.blocks.InterfaceStatistics)]
    assert len(stats) == 1
    options = stats[0].options
    assert options["isb_ifdrop"] == not_saved
    assert options["isb_usrdeliv"] == packets
    assert options["isb_ifrecv"] == packets + not_saved


@needs_reader
@needs_pcapng
@pytest.mark.parametrize(
    ("before", "flags", "code", "kept"),
    [
        (b"an older capture", [], 1, True),
        (b"an older capture", ["--force"], 0, False),
        (b"", [], 0, False),  # an empty file holds nothing to lose
        (None, [], 0, False),
    ],
)
def test_listen_save_never_replaces_a_capture_unasked(quiet_device, tmp_path, before, flags, code, kept):
    from kavro_schema.capture import read_capture

    saved = tmp_path / "field.pcapng"
    if before is not None:
        saved.write_bytes(before)
    quiet_device.send(4, 1, 1, b"x")
    result = run("listen", quiet_device.path, "--count", "1", "--save", str(saved), *flags)
    assert result.returncode == code, result.stderr
    if kept:
        assert result.stderr.decode() == f"kavro-schema: error: {saved} already exists; --force replaces it\n"
        assert result.stdout == b""
        assert saved.read_bytes() == before
    else:
        assert [f.seq for f in read_capture(saved)] == [1]


@needs_reader
@needs_pcapng
@pytest.mark.parametrize("picked", [[1], [1, 3]])
def test_listen_save_with_stream_and_count_saves_every_frame_the_device_sent(tmp_path, picked):
    from kavro_schema.capture import read_capture

    saved = tmp_path / "picked.pcapng"
    dev = PtyDevice()
    try:
        # Written before the listener opens the device, in one piece: the
        # frames after the last one to print arrive in the same read.
        sent = [(1, 0), (2, 0), (3, 0), (2, 1), (1, 1), (2, 2), (3, 1), (1, 2), (2, 3)]
        dev.write(b"".join(encode_framed(stream, seq, 0, b"x") for stream, seq in sent))
        flags = [a for s in picked for a in ("--stream", str(s))]
        result = run("listen", dev.path, *flags, "--count", "2", "--json", "--save", str(saved), timeout=30)
    finally:
        dev.close()
    assert result.returncode == 0, result.stderr
    shown = [(o["stream_id"], o["seq"]) for o in map(json.loads, result.stdout.decode().splitlines())]
    counted = sent[: sent.index(shown[-1]) + 1]
    assert shown == [m for m in counted if m[0] in picked][:2]
    err = result.stderr.decode()
    assert f"kavro-schema: {len(counted)} frames" in err
    # The recording is of the link, not of what was printed: the read that
    # held the last frame to print is recorded whole.
    assert f"saved {len(sent)} packets" in err
    assert [(f.stream_id, f.seq) for f in read_capture(saved)] == sent


@needs_pcapng
def test_listen_save_holds_a_frame_until_the_damaged_records_before_it_are_taken(tmp_path):
    # A bridged device's reader (recorded from Python, not natively) keeps a
    # read's damaged records before it queues the read's frames, so a frame
    # taken just after take_damaged() can be newer than a damaged record
    # that call missed. Rounds as the listener makes them: frames,
    # take_damaged(), the frames that came meanwhile.
    from types import SimpleNamespace

    from kavro_schema.capture import read_packets
    from kavro_schema.cli.listen import _Recorder

    def frame(rx_ns: int):
        return SimpleNamespace(stream_id=1, seq=rx_ns, ts_ns=0, payload=b"", rx_ns=rx_ns)

    def damaged(rx_ns: int):
        return (rx_ns, "cobs", b"\x07\x01")

    takes = iter([
        [],  # round 1: the record of time 2 is kept just after this call
        [damaged(2), damaged(5)],
        [damaged(7)],  # at the end of the run
    ])
    device = SimpleNamespace(
        path="mqtt://broker.lab/lab/x",
        reader=SimpleNamespace(take_damaged=lambda: (next(takes), 0), dropped=lambda: 0,
                               stats=lambda: SimpleNamespace(records_received=4)),
        tally=SimpleNamespace(frames=4),
    )
    recorder = _Recorder(str(tmp_path / "r.pcapng"), [device.path])
    recorder.take_damaged(device, [frame(1)])
    recorder.write(device, [frame(3)], drained=True)
    recorder.take_damaged(device, [frame(4)])
    recorder.write(device, [frame(6)], drained=False)
    recorder.close([device])
    assert [(p.rx_ns, p.damage is not None) for p in read_packets(tmp_path / "r.pcapng")] == [
        (1, False), (2, True), (3, False), (4, False), (5, True), (6, False), (7, True)
    ]


def test_listens_tally_keeps_1024_streams_and_counts_the_rest_together():
    # What listen and top keep per stream for a peer that sends a new stream
    # id in every message: the first 1024, then one line for the rest.
    from kavro_schema.cli.output import StreamTally, wrap

    tally = StreamTally()
    for sid in range(3000):
        tally.add_one(sid, 0, 2)
    tally.add_one(5, 2, 1)  # a tracked stream goes on being counted: one missing
    assert len(tally.streams) == 1024 and tally.streams[5]["missing_seq"] == 1
    assert (tally.frames, tally.bytes, tally.untracked_frames, tally.untracked_bytes) == (3001, 6001, 1976, 3952)
    lines = tally.table()
    assert len(lines) == 1 + 1024 + 1
    assert lines[-1] == "  further streams, beyond the first 1024: 1976 frames, 3952 bytes"
    assert max(map(len, lines)) <= 80
    # A closing line too long for 80 columns is broken after a "; " or ", ".
    long = "kavro-schema: 123456789 frames (123456.78 MB) in 86400.0 s; dropped by the queue bound: 123456789"
    assert wrap(long) == ["kavro-schema: 123456789 frames (123456.78 MB) in 86400.0 s;",
                          "kavro-schema:   dropped by the queue bound: 123456789"]


# -- start-up ---------------------------------------------------------------------


def test_decoding_a_file_loads_no_other_command(tmp_path):
    # Every short run (a small file, a script in a loop) pays for what the
    # command imports at start: decode of a file needs no event loop, no
    # package metadata, and neither the simulator nor the live commands.
    raw = tmp_path / "raw.bin"
    raw.write_bytes(encode_framed(1, 0, 0, b"x"))
    heavy = ("asyncio", "importlib.metadata", "kavro_schema.sim", "kavro_schema.mqtt", "kavro_schema.aio",
             "kavro_schema.cli.listen", "kavro_schema.cli.top", "kavro_schema.cli.plot", "kavro_schema.serve")
    script = (
        "import sys\n"
        "from kavro_schema.cli import main\n"
        "code = main(['decode', sys.argv[1], '--summary'])\n"
        f"print('loaded:', [m for m in {heavy!r} if m in sys.modules], code, file=sys.stderr)\n"
    )
    r = subprocess.run([sys.executable, "-c", script, str(raw)], capture_output=True, text=True, timeout=60)
    assert r.stderr.splitlines()[-1] == "loaded: [] 0", r.stderr


def test_every_command_shows_its_help_and_the_version_is_read(capsys):
    from kavro_schema import mqtt
    from kavro_schema.cli import build_parser, main

    # The options each command's help must show: the simulator's are added
    # only when its parser is used, and the bridge's help names the
    # environment variables its credentials come from.
    expect = {"sim": ["--replay", "--print-schema"], "bridge": [mqtt.USERNAME_ENV, mqtt.PASSWORD_ENV],
              "decode": ["--parquet"], "listen": ["--save"]}
    commands = build_parser()._subparsers._group_actions[0].choices  # type: ignore[union-attr]
    for command in commands:
        with pytest.raises(SystemExit) as exit:
            main([command, "--help"])
        out = capsys.readouterr().out
        assert exit.value.code == 0 and out.startswith(f"usage: kavro-schema {command} "), command
        for text in expect.get(command, []):
            assert text in out, (command, text)
    with pytest.raises(SystemExit):
        main(["--version"])
    assert capsys.readouterr().out == f"kavro-schema {kavro_schema.__version__}\n"


# -- CSV rows of a raw byte stream, formatted natively -------------------------------

EXTREMES = [
    (1, 0, 5, b"t"),
    (0xFFFFFFFF, 0xFFFFFFFF, (1 << 63) - 1, b"\x00\xff\x10\x0a,\""),
    (7, 1, -(1 << 63), b""),  # no payload
    (2, 3, -1, bytes(range(256))),
    (1, 9, 0, b"\xab" * 1000),
]


@pytest.mark.parametrize("host", [False, True])
@pytest.mark.parametrize("streams", [None, frozenset(), frozenset({1}), frozenset({0xFFFFFFFF, 7}),
                                     frozenset({-1, 1 << 40, 2})])
def test_csv_rows_of_a_raw_stream_are_each_message_as_python_writes_it(host, streams):
    from kavro_schema._creader import _csv_rows

    cols, _ = kavro_schema.deframe_columns(b"".join(encode_framed(*m) for m in EXTREMES))
    assert len(cols) == len(EXTREMES)
    expected = "".join(
        f"{s},{q},{t},{',' if host else ''},{p.hex()}\n"
        for s, q, t, p in EXTREMES if streams is None or s in streams
    )
    assert _csv_rows(cols, host, streams) == expected
    assert _csv_rows(kavro_schema.deframe_columns(b"")[0], host, streams) == ""
    with pytest.raises(TypeError):
        _csv_rows(EXTREMES, host, streams)


def test_the_device_time_span_of_a_batch_reaches_both_extremes():
    from kavro_schema._creader import _ts_range

    cols, _ = kavro_schema.deframe_columns(b"".join(encode_framed(*m) for m in EXTREMES))
    assert _ts_range(cols) == (-(1 << 63), (1 << 63) - 1)
    assert _ts_range(kavro_schema.deframe_columns(encode_framed(1, 0, -5, b""))[0]) == (-5, -5)
    assert _ts_range(kavro_schema.deframe_columns(b"")[0]) is None

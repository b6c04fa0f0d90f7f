"""`kavro-schema decode` of captures of several devices, and its failures:
outputs that cannot be written, standard streams that are closed, and a
capture without python-pcapng. The decoding of raw byte streams is tested
with the other commands in test_cli.py."""

from __future__ import annotations

import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kavro_schema
from kavro_schema.cli.output import format_ts
from kavro_schema.sim import SimulatedDevice
from kavro_schema.wire import encode_frame, encode_framed

pcapng = pytest.importorskip(
    "pcapng", reason="python-pcapng is not installed (pip install 'kavro-schema[capture]')"
)

from kavro_schema.capture import CaptureWriter  # noqa: E402  (needs python-pcapng)

COMMAND = [sys.executable, "-m", "kavro_schema"]
# A by-id path holds commas at times: the CSV must quote it.
A = "/dev/ttyACM0"
B = "/dev/serial/by-id/usb-Kavro,_Inc_Sensor-if00"
T0 = 1_700_000_000_000_000_000

needs_dev_full = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full on this system")


def run(*args: str, stdin: bytes = b"", env=None) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], input=stdin, capture_output=True, timeout=60, env=env)


def two_devices(path: Path) -> list[tuple]:
    """A capture of two devices that send on the same stream, their packets
    interleaved, A's sequence numbers with one gap and B's far from A's, and
    a damaged record from B. Returns the messages as (device, stream_id, seq,
    ts_ns, payload, rx_ns) in file order."""
    sent = []
    rx = T0
    with CaptureWriter(path, A) as w:
        w.add_device(B)
        for i in range(6):
            for device, seq in ((A, i if i < 3 else i + 1), (B, 70_000 + i)):
                rx += 1_000_003
                message = (1, seq, -i, bytes([i]) * (i + 1) * (2 if device == B else 1))
                w.write_frame_bytes(encode_frame(*message), rx, device=device)
                sent.append((device, *message, rx))
            if i == 2:
                w.write_damaged(b"\x01\x01\x01", "frame_too_short", rx + 1, device=B)
    return sent


@pytest.fixture(scope="module")
def capture(tmp_path_factory) -> tuple[Path, list[tuple]]:
    path = tmp_path_factory.mktemp("two") / "two.pcapng"
    return path, two_devices(path)


def rows_of(mode: str, out: Path, result: subprocess.CompletedProcess) -> list[tuple]:
    """The messages an output holds, as (device, stream_id, seq, ts_ns,
    payload[, rx_ns])."""
    if mode == "plain":
        got = []
        for line in result.stdout.decode().splitlines():
            device, rest = line.split("  stream ", 1)
            fields = rest.split()
            got.append((device, int(fields[0]), int(fields[2])))
        return got
    if mode == "json":
        objs = [json.loads(line) for line in result.stdout.decode().splitlines()]
        return [(o["device"], o["stream_id"], o["seq"], o["ts_ns"], bytes.fromhex(o["payload"])) for o in objs]
    if mode == "csv":
        table = list(csv.reader(io.StringIO(out.read_text(), newline="")))
        assert table[0] == ["device", "stream_id", "seq", "ts_ns", "rx_ns", "payload"]
        return [(d, int(s), int(q), int(t), bytes.fromhex(p), int(r)) for d, s, q, t, r, p in table[1:]]
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")
    table = pq.read_table(out)
    assert table.schema.names == ["device", "stream_id", "seq", "ts_ns", "rx_ns", "payload"]
    columns = [table.column(n).to_pylist() for n in ("device", "stream_id", "seq", "ts_ns", "payload", "rx_ns")]
    return list(zip(*columns))


@pytest.mark.parametrize("mode, args", [
    ("plain", []),
    ("json", ["--json"]),
    ("csv", ["--csv", "{out}"]),
    ("parquet", ["--parquet", "{out}"]),
])
def test_every_output_of_a_capture_names_the_device_and_rows_carry_the_receive_time(
        capture, tmp_path, mode, args):
    path, sent = capture
    out = tmp_path / f"rows.{mode}"
    result = run("decode", str(path), *[a.format(out=out) for a in args])
    assert result.returncode == 0, result.stderr.decode()
    got = rows_of(mode, out, result)
    width = {"plain": 3, "json": 5}.get(mode, 6)
    assert got == [m[:width] for m in sent]
    assert result.stderr.decode() == (
        f"kavro-schema: 12 frames ({sum(len(m[4]) for m in sent)} payload bytes) from"
        f" {sum(len(encode_framed(*m[1:5])) for m in sent) + 4} bytes; damaged records: 1 (frame_too_short 1)\n"
    )


def test_device_times_on_the_host_clock_per_device_in_every_output(tmp_path):
    # Two devices: A's clock 3 s behind the host's, B's 1 s ahead and 50 ppm
    # fast; each frame received 0.2 ms after it was sent, every tenth 5 ms
    # after; A also sends frames with no timestamp (stream 9, ts_ns 0).
    path = tmp_path / "clocks.pcapng"
    truth = {A: lambda ts: ts + 3 * 10**9, B: lambda ts: round(ts / (1 + 50e-6)) - 10**9}
    sent = []
    with CaptureWriter(path, A) as w:
        w.add_device(B)
        for seq in range(150):
            for device in (A, B):
                ts = T0 + seq * 10_000_000
                rx = truth[device](ts) + (5_000_000 if seq % 10 == 5 else 200_000)
                w.write_frame_bytes(encode_frame(1, seq, ts, b"t"), rx, device=device)
                sent.append((device, truth[device](ts)))
                if device == A:
                    w.write_frame_bytes(encode_frame(9, seq, 0, b"n"), rx, device=A)
                    sent.append((A, None))

    def decoded(*args: str) -> subprocess.CompletedProcess:
        result = run("decode", str(path), "--host-time", *args)
        assert result.returncode == 0, result.stderr.decode()
        return result

    objs = [json.loads(line) for line in decoded("--json").stdout.decode().splitlines()]
    assert [o["device"] for o in objs] == [d for d, _ in sent]
    host = [o["host_ns"] for o in objs]
    # None before a tenth of a second of a device's frames and for frames
    # without a timestamp; then the truth shifted by the least latency
    # (which the envelope takes for part of the offset), per device.
    estimated = 0
    for (device, want), got in zip(sent, host):
        if want is None or got is None:
            assert got is None
            continue
        estimated += 1
        assert abs(got - want - 200_000) < 20_000, (device, got - want)
    assert estimated > 2 * 120
    # The same figures in every output: the plain lines (after the device),
    # CSV (empty where there is none) and Parquet (null).
    plain = [line.split()[1] for line in decoded().stdout.decode().splitlines()]
    assert plain == [format_ts(h) if h else "-" for h in host]
    out = tmp_path / "rows.csv"
    decoded("--csv", str(out))
    table = list(csv.reader(io.StringIO(out.read_text(), newline="")))
    assert table[0] == ["device", "stream_id", "seq", "ts_ns", "rx_ns", "host_ns", "payload"]
    assert [int(row[5]) if row[5] else None for row in table[1:]] == host
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")
    out = tmp_path / "rows.parquet"
    decoded("--parquet", str(out))
    assert pq.read_table(out).column("host_ns").to_pylist() == host

    # A raw byte stream has no receive times: no host times either.
    raw = tmp_path / "raw.bin"
    raw.write_bytes(encode_framed(1, 0, 5, b"t"))
    assert json.loads(run("decode", str(raw), "--host-time", "--json").stdout)["host_ns"] is None
    assert run("decode", str(raw), "--host-time", "--csv", "-").stdout == b"stream_id,seq,ts_ns,rx_ns,host_ns,payload\n1,0,5,,,74\n"
    # Typed files carry it after rx_ns too, each row its message's own.
    schema = tmp_path / "s.toml"
    schema.write_text('[streams.1]\nname = "t"\nlayout = "<c"\nfields = ["c"]\n')
    decoded("--schema", str(schema), "--parquet", str(tmp_path / "typed"), "--stream", "1")
    typed = pq.read_table(tmp_path / "typed" / "t.parquet")
    assert typed.column_names == ["device", "seq", "ts_ns", "rx_ns", "host_ns", "c"]
    want = {(o["device"], o["seq"]): o["host_ns"] for o in objs if o["stream_id"] == 1}
    rows = zip(typed.column("device").to_pylist(), typed.column("seq").to_pylist(), typed.column("host_ns").to_pylist())
    assert {(d, q): h for d, q, h in rows} == want


def test_the_summary_of_a_capture_counts_per_device_and_stream(capture):
    path, sent = capture
    summary = json.loads(run("decode", str(path), "--summary", "--json").stdout)
    assert "streams" not in summary
    assert summary["devices"] == {
        A: {"frames": 6, "payload_bytes": 21, "streams": {
            "1": {"frames": 6, "bytes": 21, "first_seq": 0, "last_seq": 6, "missing_seq": 1, "out_of_order": 0}}},
        B: {"frames": 6, "payload_bytes": 42, "streams": {
            "1": {"frames": 6, "bytes": 42, "first_seq": 70_000, "last_seq": 70_005, "missing_seq": 0,
                  "out_of_order": 0}}},
    }
    assert (summary["frames"], summary["damaged"], summary["capture_packets"]) == (12, 1, 13)
    # The device times run from -5 to 0 ns; the packets were received over 11 intervals.
    first_rx, last_rx = sent[0][-1], sent[-1][-1]
    assert (summary["ts_first_ns"], summary["ts_last_ns"]) == (-5, 0)
    assert (summary["rx_first_ns"], summary["rx_last_ns"]) == (first_rx, last_rx)

    text = run("decode", str(path), "--summary").stdout.decode().splitlines()
    assert text[0].startswith("12 frames (63 payload bytes)")
    assert text[1] == f"device time spans 0.000000005 s; received over {format_ts(last_rx - first_rx)} s"
    assert text[2] == f"{A}: 6 frames (21 payload bytes)"
    assert text[3].split()[-4:] == ["missing", "out", "of", "order"]
    assert text[4].split() == ["1", "6", "21", "0", "6", "1", "0"]
    assert text[5] == f"{B}: 6 frames (42 payload bytes)"
    assert text[7].split() == ["1", "6", "42", "70000", "70005", "0", "0"]
    assert len(text) == 8


def test_the_summary_of_a_raw_stream_is_the_librarys_bounded_and_fits_80_columns(tmp_path):
    # Stream 9: 5, 9 (three missing), then 8 late: two missing, one out of
    # order. Then 1,100 streams of one message each: the first 1,024 streams
    # seen have a line each, the rest are counted together and said so.
    records = [encode_framed(9, seq, ts, b"x" * 3) for seq, ts in ((5, 2_000_000_000), (9, 1), (8, 2))]
    records += [encode_framed(100 + i, 0, 3, b"yy") for i in range(1100)]
    raw = tmp_path / "many.bin"
    raw.write_bytes(b"".join(records))
    summary = json.loads(run("decode", str(raw), "--summary", "--json").stdout)
    assert summary["streams"]["9"] == {"frames": 3, "bytes": 9, "first_seq": 5, "last_seq": 9, "missing_seq": 2,
                                       "out_of_order": 1}
    assert len(summary["streams"]) == 1024
    assert summary["untracked"] == {"frames": 77, "bytes": 154}
    assert (summary["frames"], summary["payload_bytes"]) == (1103, 9 + 2200)
    assert (summary["ts_first_ns"], summary["ts_last_ns"]) == (1, 2_000_000_000)

    text = run("decode", str(raw), "--summary").stdout.decode().splitlines()
    assert text[1] == "device time spans 1.999999999 s"
    assert text[3].split() == ["9", "3", "9", "5", "9", "2", "1"]
    assert text[-1] == "  further streams, beyond the first 1024: 77 frames, 154 bytes"
    assert len(text) == 3 + 1024 + 1
    assert max(len(line) for line in text[1:]) <= 80


def test_count_ends_a_file_at_the_nth_frame_shown(tmp_path, capture):
    # Stream 2's frames are picked; the file ends for the command right after
    # the third of them: what follows is neither decoded nor counted.
    messages = [(1 + i % 2, i, i, bytes([i])) for i in range(10)]
    raw = tmp_path / "raw.bin"
    raw.write_bytes(b"".join(encode_framed(*m) for m in messages) + b"\x05damaged\x00")
    for output in ([], ["--csv", "-"], ["--summary", "--json"]):
        result = run("decode", str(raw), "--count", "3", "--stream", "2", *output)
        assert result.returncode == 0, result.stderr
        if not output:
            assert [int(line.split()[3]) for line in result.stdout.decode().splitlines()] == [1, 3, 5]
        elif output[0] == "--csv":
            assert [row.split(",")[1] for row in result.stdout.decode().splitlines()[1:]] == ["1", "3", "5"]
        else:
            summary = json.loads(result.stdout)
            assert (summary["frames"], summary["damaged"]) == (6, 0)
    # A capture too, the summary its packets up to the last frame shown.
    path, sent = capture
    result = run("decode", str(path), "--count", "4", "--json")
    assert [json.loads(line)["seq"] for line in result.stdout.decode().splitlines()] == [0, 70_000, 1, 70_001]
    # --duration stays a live source's.
    assert run("decode", str(raw), "--duration", "1").returncode == 2


@pytest.mark.parametrize("mode", ["json", "csv", "parquet"])
def test_a_cut_capture_is_decoded_up_to_the_cut_then_fails_in_one_line(capture, tmp_path, mode):
    path, sent = capture
    data = path.read_bytes()
    cut = tmp_path / "cut.pcapng"
    # The file of a recorder killed at a block's closing length: every packet
    # but the last is whole.
    cut.write_bytes(data[:-4])
    last = block_starts(data)[-1]
    out = tmp_path / f"rows.{mode}"
    args = {"json": ["--json"], "csv": ["--csv", str(out)], "parquet": ["--parquet", str(out)]}[mode]
    result = run("decode", str(cut), *args)
    assert result.returncode == 1
    width = 5 if mode == "json" else 6
    assert rows_of(mode, out, result) == [m[:width] for m in sent[:-1]]
    err = result.stderr.decode().splitlines()
    assert err[-1] == f"kavro-schema: error: {cut}: the capture is truncated at byte {last}"
    assert len(err) == 2


def block_starts(data: bytes) -> list[int]:
    starts = []
    at = 0
    while at < len(data):
        starts.append(at)
        at += int.from_bytes(data[at + 4: at + 8], "little")
    return starts


# -- what cannot be written or read -------------------------------------------------


def shell(script: str, *args: str) -> subprocess.CompletedProcess:
    """Runs the command under `sh -c script`, where "$@" is the command line:
    so that a standard stream can be closed (`<&-`) or redirected."""
    return subprocess.run(["sh", "-c", script, "sh", *COMMAND, *args], capture_output=True, timeout=60)


FULL = "cannot write {full}: No space left on device"
STDOUT_FULL = "cannot write standard output: No space left on device"


@pytest.mark.parametrize("source", ["raw", "capture"])
@pytest.mark.parametrize("script, args, message", [
    pytest.param('exec "$@"', ["--csv", "/dev/full"], FULL, marks=needs_dev_full, id="csv-to-full-file"),
    pytest.param('exec "$@" >/dev/full', [], STDOUT_FULL, marks=needs_dev_full, id="frames-to-full-stdout"),
    pytest.param('exec "$@" >/dev/full', ["--json"], STDOUT_FULL, marks=needs_dev_full, id="json-to-full-stdout"),
    pytest.param('exec "$@" >/dev/full', ["--csv", "-"], STDOUT_FULL, marks=needs_dev_full, id="csv-to-full-stdout"),
    pytest.param('exec "$@" >/dev/full', ["--summary"], STDOUT_FULL, marks=needs_dev_full,
                 id="summary-to-full-stdout"),
    pytest.param('exec "$@" >&-', [], "cannot write standard output: it is closed", id="frames-to-closed-stdout"),
    pytest.param('exec "$@" >&-', ["--summary", "--json"], "cannot write standard output: it is closed",
                 id="summary-to-closed-stdout"),
    pytest.param('exec "$@" >&-', ["--csv", "-"], "cannot write standard output: it is closed",
                 id="csv-to-closed-stdout"),
])
def test_an_output_that_cannot_be_written_is_one_line(capture, tmp_path, source, script, args, message):
    path = capture[0]
    if source == "raw":
        path = tmp_path / "raw.bin"
        path.write_bytes(b"".join(encode_framed(1, i, i, b"x" * 100) for i in range(100)))
    result = shell(script, "decode", str(path), *args)
    assert result.returncode == 1
    assert result.stderr.decode() == "kavro-schema: error: " + message.format(full="/dev/full") + "\n"


@needs_dev_full
def test_parquet_that_cannot_be_written_is_one_line(capture):
    pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")
    result = run("decode", str(capture[0]), "--parquet", "/dev/full")
    assert result.returncode == 1
    assert result.stderr.decode() == "kavro-schema: error: " + FULL.format(full="/dev/full") + "\n"


def test_closed_standard_input_and_an_unused_closed_output(capture, tmp_path):
    result = shell('exec "$@" <&-', "decode", "-")
    assert result.returncode == 1
    assert result.stderr.decode() == "kavro-schema: error: cannot read standard input: it is closed\n"
    # Rows to a file need no standard output.
    out = tmp_path / "rows.csv"
    result = shell('exec "$@" >&-', "decode", str(capture[0]), "--csv", str(out))
    assert result.returncode == 0, result.stderr.decode()
    assert len(out.read_text().splitlines()) == 13


def test_without_python_pcapng_captures_are_read_and_written(capture, tmp_path):
    # A python-pcapng that cannot be imported, found before the installed one.
    fake = tmp_path / "fake" / "pcapng"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "fake")}
    path = str(capture[0])
    # Reading is native: decode, its tables and stdin need no package.
    for args in (["decode", path], ["decode", path, "--csv", str(tmp_path / "x.csv")], ["decode", path, "--summary"]):
        result = run(*args, env=env)
        assert result.returncode == 0, (args, result.stderr.decode())
    result = run("decode", "-", "--summary", "--json", env=env, stdin=capture[0].read_bytes())
    assert result.returncode == 0 and json.loads(result.stdout)["frames"] == 12
    # Writing is native too: listen --save, and CaptureWriter for a program's own packets.
    if hasattr(kavro_schema, "Reader"):
        saved = tmp_path / "x.pcapng"
        with SimulatedDevice() as dev:
            result = run("listen", dev.path, "--count", "1", "--save", str(saved), env=env)
        assert result.returncode == 0, result.stderr.decode()
        result = run("decode", str(saved), "--summary", "--json", env=env)
        assert result.returncode == 0 and json.loads(result.stdout)["frames"] >= 1
    written = tmp_path / "w.pcapng"
    result = subprocess.run(
        [sys.executable, "-c",
         "import sys; from kavro_schema.capture import CaptureWriter; from kavro_schema.wire import encode_frame\n"
         "with CaptureWriter(sys.argv[1], device='/dev/x') as w: w.write_frame_bytes(encode_frame(1, 2, 3, b'x'), 5)",
         str(written)],
        env=env, capture_output=True)
    assert result.returncode == 0, result.stderr.decode()
    result = run("decode", str(written), "--json", env=env)
    assert result.returncode == 0 and json.loads(result.stdout)["seq"] == 2
    # A raw byte stream needs no python-pcapng.
    result = run("decode", "-", "--json", env=env, stdin=encode_framed(1, 2, 3, b"x"))
    assert result.returncode == 0 and json.loads(result.stdout)["seq"] == 2


def test_a_raw_byte_stream_has_no_receive_time_in_any_table(tmp_path):
    # Not 0 (1970 to whoever reads the table): empty in CSV, null in Parquet,
    # in the plain tables and the typed ones, described stream or not.
    raw = tmp_path / "raw.bin"
    raw.write_bytes(encode_framed(1, 0, 5, b"t") + encode_framed(2, 7, 6, b"u"))
    assert run("decode", str(raw), "--csv", "-").stdout == b"stream_id,seq,ts_ns,rx_ns,payload\n1,0,5,,74\n2,7,6,,75\n"
    pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")
    assert run("decode", str(raw), "--parquet", str(tmp_path / "rows.parquet")).returncode == 0
    assert pq.read_table(tmp_path / "rows.parquet").column("rx_ns").to_pylist() == [None, None]
    schema = tmp_path / "s.toml"
    schema.write_text('[streams.1]\nname = "t"\nlayout = "<c"\nfields = ["c"]\n')
    for form in ("csv", "parquet"):
        folder = tmp_path / form
        assert run("decode", str(raw), "--schema", str(schema), f"--{form}", str(folder)).returncode == 0
        for name in ("t", "stream-2"):
            path = folder / f"{name}.{form}"
            if form == "csv":
                rows = list(csv.DictReader(io.StringIO(path.read_text())))
                assert [r["rx_ns"] for r in rows] == [""], name
            else:
                assert pq.read_table(path).column("rx_ns").to_pylist() == [None], name


def test_a_capture_of_more_devices_than_kept_apart_sums_up_the_rest(tmp_path):
    path = tmp_path / "many.pcapng"
    with CaptureWriter(path, "/dev/d0") as w:
        for i in range(1030):
            device = f"/dev/d{i}"
            w.add_device(device)
            w.write_frame_bytes(encode_frame(1, i, i, b"x"), T0 + i, device=device)
    summary = json.loads(run("decode", str(path), "--summary", "--json").stdout)
    devices = summary["devices"]
    assert len(devices) == 1025 and summary["frames"] == 1030
    assert devices["further devices, beyond the first 1024"]["frames"] == 6
    # The rows still name each device.
    rows = run("decode", str(path), "--json").stdout.decode().splitlines()
    assert json.loads(rows[-1])["device"] == "/dev/d1029"

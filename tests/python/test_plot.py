"""`kavro-schema plot`: the figure's panels, labels and marks (not its
pixels), each output format, the three kinds of input, and its errors."""

from __future__ import annotations

import struct
import subprocess
import sys

import numpy as np
import pytest

import kavro_schema
from kavro_schema import Schema
from kavro_schema.sim import SCHEMA, SimulatedDevice
from kavro_schema.wire import cobs_encode, encode_frame, encode_framed

pytest.importorskip("matplotlib", reason="matplotlib is not installed (the 'plot' extra)")
pytest.importorskip("pandas", reason="pandas is not installed (the 'analysis' extra)")

from kavro_schema.cli.plot import TimeGrid, collect, decimate, make_figure  # noqa: E402

COMMAND = [sys.executable, "-m", "kavro_schema"]
TELEMETRY = struct.Struct("<qhH")
MS = 1_000_000


def run(*args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], capture_output=True, timeout=timeout)


def recording() -> list[bytes]:
    """A second of telemetry at 100 Hz missing seq 50..52, one payload that
    does not fit (seq 70), one damaged record after seq 30, a few answers and
    an undescribed stream: one record each."""
    records = []
    for seq in range(100):
        if 50 <= seq <= 52:
            continue
        payload = b"short" if seq == 70 else TELEMETRY.pack(seq * 10, 2300 + seq, 4980 - seq)
        records.append(encode_framed(1, seq, seq * 10 * MS, payload))
        if seq == 30:
            spoilt = bytearray(encode_frame(1, 999, 0, b"spoilt"))
            spoilt[-3] ^= 0x40
            records.append(cobs_encode(bytes(spoilt)) + b"\x00")
        if seq % 25 == 0:
            records.append(encode_framed(3, seq, seq * 10 * MS + 1, b"pong"))
            records.append(encode_framed(9, seq, seq * 10 * MS + 2, b"\x01\x02"))
    return records


@pytest.fixture
def files(tmp_path):
    schema = tmp_path / "sim.toml"
    schema.write_text(SCHEMA)
    raw = tmp_path / "rec.bin"
    raw.write_bytes(b"".join(recording()))
    return schema, raw


def panels(figure) -> list[tuple[str, str]]:
    return [(ax.get_title(loc="left"), ax.get_ylabel()) for ax in figure.axes]


def legend(ax) -> list[str]:
    return [t.get_text() for t in ax.get_legend().get_texts()]


def test_panels_marks_and_labels_of_a_raw_recording(files):
    schema_path, raw = files
    schema = Schema.load(schema_path)
    data = collect(str(raw), schema)
    figure = make_figure(data, "a recording")
    assert panels(figure) == [
        ("telemetry: uptime_ms", "uptime_ms"),
        ("telemetry: temp", "temp (°C)"),
        ("telemetry: supply", "supply (V)"),
        ("message rate", "messages/s"),
    ]
    *fields, rate = figure.axes
    assert rate.get_xlabel() == "time (s) from the first message, device time"
    # The gaps: seq 50..52 never came, and seq 70 did not fit the layout.
    for ax in fields:
        assert legend(ax) == ["gaps in seq (2)"]
        (gaps,) = ax.collections
        assert sorted(round(seg[0][0], 3) for seg in gaps.get_segments()) == [0.53, 0.71]
    temp = fields[1].lines[0]
    assert temp.get_ydata()[0] == 23.0 and temp.get_ydata()[-1] == 23.99
    assert legend(rate) == ["telemetry", "answers", "stream 9", "damaged records (1)"]
    (damaged,) = rate.collections
    # Placed at the last message before it: telemetry seq 30.
    assert [round(seg[0][0], 3) for seg in damaged.get_segments()] == [0.3]
    # The rate of each stream adds up to its messages.
    values, edges, _ = rate.patches[0].get_data()
    assert edges[0] == 0 and edges[-1] == pytest.approx(0.99)
    assert round(float(np.sum(values * np.diff(edges)))) == 97
    assert schema.unfit == {1: 1}

    # Only the streams asked for, and without a description only the rate.
    only = make_figure(collect(str(raw), schema, streams=frozenset({9})), "x")
    assert panels(only) == [("message rate", "messages/s")] and legend(only.axes[0]) == ["stream 9", "damaged records (1)"]
    bare = make_figure(collect(str(raw), None), "x")
    assert panels(bare) == [("message rate", "messages/s")]
    assert legend(bare.axes[0]) == ["stream 1", "stream 3", "stream 9", "damaged records (1)"]


@pytest.mark.parametrize(("suffix", "magic"), [("png", b"\x89PNG\r\n"), ("svg", b"<svg"), ("pdf", b"%PDF-")])
def test_each_format_is_written_by_the_command(files, tmp_path, suffix, magic):
    schema_path, raw = files
    out = tmp_path / f"figure.{suffix}"
    result = run("plot", str(raw), "--schema", str(schema_path), "-o", str(out))
    assert result.returncode == 0, result.stderr
    assert magic in out.read_bytes()[:400]
    err = result.stderr.decode()
    assert (f"kavro-schema: plotted 103 messages of 3 streams (2 described) and 1 damaged records to {out}\n"
            in err)
    assert "kavro-schema: payloads that did not fit their description: telemetry 1\n" in err


def test_a_capture_by_receive_time(files, tmp_path):
    capture = pytest.importorskip("kavro_schema.capture")
    pytest.importorskip("pcapng", reason="python-pcapng is not installed (the 'capture' extra)")
    schema_path, _ = files
    path = tmp_path / "rec.pcapng"
    frames, _ = kavro_schema.deframe(b"".join(recording()))
    base = 1_700_000_000 * 10**9
    with capture.CaptureWriter(path, "/dev/ttyACM0") as writer:
        for i, f in enumerate(frames):
            writer.write(f, rx_ns=base + i * 20 * MS)  # received at 50 Hz, not sent at 100
            if i == 10:
                writer.write_damaged(b"\x07\x01\x00", "COBS", base + i * 20 * MS + 5 * MS)
    figure = make_figure(collect(str(path), Schema.load(schema_path), rx_time=True), "x")
    rate = figure.axes[-1]
    assert rate.get_xlabel() == "time (s) from the first message, receive time"
    (damaged,) = rate.collections
    assert [round(seg[0][0], 3) for seg in damaged.get_segments()] == [0.205]
    assert figure.axes[0].lines[0].get_xdata()[-1] == pytest.approx(0.02 * (len(frames) - 1))


def test_a_capture_on_the_host_clock_with_the_latency(files, tmp_path):
    capture = pytest.importorskip("kavro_schema.capture")
    pytest.importorskip("pcapng", reason="python-pcapng is not installed (the 'capture' extra)")
    schema_path, _ = files
    # A device clock 3 s behind the host's and 50 ppm fast; each message
    # received 0.2 ms after it was sent, every tenth 5 ms after.
    path = tmp_path / "clock.pcapng"
    base = 1_700_000_000 * 10**9

    def host(ts: int) -> int:
        return base + 3 * 10**9 + round(ts / (1 + 50e-6))

    count = 600
    with capture.CaptureWriter(path, "/dev/ttyACM0") as writer:
        for seq in range(count):
            ts = 10 * MS * seq
            late = 5 * MS if seq % 10 == 5 else MS // 5
            frame = kavro_schema.deframe(encode_framed(1, seq, ts, TELEMETRY.pack(seq, 2300, 4980)))[0][0]
            writer.write(frame, rx_ns=host(ts) + late)
    figure = make_figure(collect(str(path), Schema.load(schema_path), host_time=True), "x")
    assert [title for title, _ in panels(figure)][3:] == [
        "latency: receive time after device time on the host clock", "message rate"]
    *fields, latency, rate = figure.axes
    assert latency.get_ylabel() == "latency (ms)"
    assert rate.get_xlabel() == "time (s) from the first message, host time"
    # Device times placed on the host clock: the drift taken out.
    x = fields[0].lines[0].get_xdata()
    truth = [(host(10 * MS * seq) - host(0)) / 1e9 for seq in range(count)]
    assert np.max(np.abs(x - truth)) < 20e-6
    # Latency measured from the fastest delivery.
    y = latency.lines[0].get_ydata()
    assert y.min() == pytest.approx(0, abs=0.02) and y.max() == pytest.approx(4.8, abs=0.02)


@pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="this build has no Reader")
def test_a_live_device_for_a_duration(files, tmp_path):
    schema_path, _ = files
    out = tmp_path / "live.png"
    with SimulatedDevice(telemetry_hz=200) as dev:
        result = run("plot", dev.path, "--schema", str(schema_path), "--duration", "1", "-o", str(out),
                     "--stream", "telemetry")
    assert result.returncode == 0, result.stderr
    assert out.read_bytes().startswith(b"\x89PNG")
    assert b"streams (1 described)" in result.stderr


def test_drawing_keeps_every_peak_of_many_points():
    rng = np.random.default_rng(3)
    x = np.arange(1_000_000) / 1000.0
    y = rng.normal(size=x.size)
    y[123_457] = 50.0
    y[876_543] = -40.0
    dx, dy = decimate(np, x, y, 1200)
    assert len(dx) == len(dy) <= 2400
    assert dy.max() == 50.0 and dy.min() == -40.0
    assert np.all(np.diff(dx) >= 0)
    small_x, small_y = decimate(np, x[:100], y[:100], 1200)
    assert small_x is x[:100] or np.array_equal(small_x, x[:100])


@pytest.mark.parametrize(
    ("args", "code", "message"),
    [
        (["{raw}", "-o", "{tmp}/f.jpg"], 2, "is not a .png, .svg or .pdf file"),
        (["{raw}", "-o", "{tmp}/f.png", "--duration", "1"], 2, "only a device is read for a time"),
        (["{raw}", "-o", "{tmp}/f.png", "--rx-time"], 1,
         "kavro-schema: error: {raw} is a raw byte stream, which has no receive times; "
         "--rx-time needs a capture or a device\n"),
        (["{raw}", "-o", "{tmp}/f.png", "--host-time"], 1,
         "kavro-schema: error: {raw} is a raw byte stream, which has no receive times; "
         "--host-time needs a capture or a device\n"),
        (["{raw}", "-o", "{tmp}/f.png", "--host-time", "--rx-time"], 2, "not allowed with argument"),
        (["{tmp}/none.bin", "-o", "{tmp}/f.png"], 1,
         "kavro-schema: error: cannot read {tmp}/none.bin: No such file or directory\n"),
        (["{raw}", "-o", "{tmp}/no/such/folder/f.png"], 1, "kavro-schema: error: cannot write {tmp}/no/such/folder/f.png"),
        (["{raw}", "-o", "{tmp}/f.png", "--schema", "{tmp}/none.toml"], 2,
         "kavro-schema: error: {tmp}/none.toml: cannot read it: No such file or directory\n"),
    ],
)
def test_errors(files, tmp_path, args, code, message):
    _, raw = files
    result = run("plot", *[a.format(raw=raw, tmp=tmp_path) for a in args])
    assert result.returncode == code
    assert message.format(raw=raw, tmp=tmp_path) in result.stderr.decode()
    assert not (tmp_path / "f.png").exists()


BIG = 240_000  # telemetry messages 1 ms apart, over the size placed exactly


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """A raw file of BIG telemetry messages: seq 100_000..100_009 missing,
    a temperature peak at seq 123_457 and a trough at 200_001, two damaged
    records (after seq 60_000 and 180_000)."""
    records = []
    for seq in range(BIG):
        if 100_000 <= seq < 100_010:
            continue
        temp = {123_457: 5000, 200_001: -4000}.get(seq, 2300 + seq % 7)
        records.append(encode_framed(1, seq, seq * MS, TELEMETRY.pack(seq, temp, 4980)))
        if seq in (60_000, 180_000):
            records.append(b"\x07\x01\x02\x00")
    path = tmp_path_factory.mktemp("big") / "big.bin"
    path.write_bytes(b"".join(records))
    assert path.stat().st_size > 4 << 20
    return path


def test_a_large_file_is_drawn_from_bins_in_memory_that_does_not_grow_with_it(big_file, files):
    tracemalloc = pytest.importorskip("tracemalloc")
    schema_path, small = files
    collect(str(small), Schema.load(schema_path))  # what is imported or cached on first use is not counted
    tracemalloc.start()
    try:
        data = collect(str(big_file), Schema.loads(SCHEMA))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Keeping even one 8-byte time per message would take 1.9 MB here.
    assert peak < big_file.stat().st_size / 8, peak
    assert data.messages == BIG - 10
    # Over the size up to which each damaged record is placed exactly: read
    # in pieces of a 1024th of the file, and placed by the piece.
    assert len(data.damaged) == 2
    for got, want in zip(sorted(data.damaged), (60_000 * MS, 180_000 * MS)):
        assert abs(got - want) <= (BIG - 1) * MS / 1024, (got, want)

    figure = make_figure(data, "big")
    *fields, rate = figure.axes
    temp = fields[1].lines[0].get_ydata()
    assert temp.max() == 50.0 and temp.min() == -40.0
    assert len(temp) <= 2 * 1200
    (gaps,) = fields[1].collections
    assert legend(fields[1]) == ["gaps in seq (1)"]
    (mark,) = [seg[0][0] for seg in gaps.get_segments()]
    assert mark == pytest.approx(100.010, abs=BIG / 1000 / 1200)  # within a pixel column
    values, edges, _ = rate.patches[0].get_data()
    assert edges[0] == 0 and edges[-1] == pytest.approx((BIG - 1) / 1000)
    assert round(float(np.sum(values * np.diff(edges)))) == BIG - 10
    assert np.allclose(values, 1000, rtol=0.05)  # steady, the missing ten aside, and no dip at the ends


def test_time_bins_match_a_direct_count_whatever_order_times_come_in():
    # Chunks in order, then back before the first time (a clock reset), far
    # ahead (the bins widen), and shuffled: every bin as counted directly.
    rng = np.random.default_rng(7)
    chunks = [np.arange(0, 5000, 3), np.arange(-40_000, -39_000), np.array([7, 3, 5]),
              rng.integers(-50_000, 10_000_000, 20_000), np.array([10**12]), rng.permutation(1000) * 1000]
    grid = TimeGrid(np, 64)
    everything, values = [], []
    for chunk in chunks:
        t = np.asarray(chunk, dtype=np.int64) + 10**15  # far from zero, as clocks are
        v = rng.normal(size=len(t))
        slots = grid.slots(t)
        grid.add("n", "sum", slots)
        grid.add("low", "min", slots, v)
        grid.add("high", "max", slots, v)
        everything.append(t)
        values.append(v)
    t, v = np.concatenate(everything), np.concatenate(values)
    index = (t - grid.origin) // grid.width - grid.first
    assert index.min() >= 0 and index.max() < 64
    assert (grid.lo, grid.hi) == (index.min() + grid.first, index.max() + grid.first)
    assert np.array_equal(grid.arrays["n"][1], np.bincount(index, minlength=64))
    for slot in range(64):
        here = v[index == slot]
        assert grid.arrays["low"][1][slot] == (here.min() if len(here) else np.inf)
        assert grid.arrays["high"][1][slot] == (here.max() if len(here) else -np.inf)


def test_a_capture_cut_short_is_drawn_up_to_the_cut_then_fails_in_one_line(files, tmp_path):
    # A recorder that was killed mid-write: what it recorded is drawn, and
    # the command still says where the capture ends and exits 1, as decode.
    capture = pytest.importorskip("kavro_schema.capture")
    pytest.importorskip("pcapng", reason="python-pcapng is not installed (the 'capture' extra)")
    schema_path, _ = files
    path = tmp_path / "cut.pcapng"
    frames, _ = kavro_schema.deframe(b"".join(recording()))
    with capture.CaptureWriter(path, "/dev/ttyACM0") as writer:
        for i, f in enumerate(frames):
            writer.write(f, rx_ns=1_700_000_000 * 10**9 + i * MS)
    data = path.read_bytes()
    path.write_bytes(data[:-4])
    out = tmp_path / "f.png"
    result = run("plot", str(path), "--schema", str(schema_path), "-o", str(out))
    assert result.returncode == 1
    assert out.read_bytes().startswith(b"\x89PNG")
    err = result.stderr.decode().splitlines()
    assert err[0] == f"kavro-schema: plotted {len(frames) - 1} messages of 3 streams (2 described) and 0 damaged records to {out}"
    assert err[-1].startswith(f"kavro-schema: error: {path}: the capture is truncated at byte ")
    # Damage at the very start leaves nothing to draw: the error alone.
    path.write_bytes(data[:20])
    result = run("plot", str(path), "-o", str(tmp_path / "g.png"))
    assert result.returncode == 1 and result.stderr.decode().count("\n") == 1
    assert not (tmp_path / "g.png").exists()


def test_streams_beyond_the_first_1024_are_drawn_together_in_bounded_memory(tmp_path):
    tracemalloc = pytest.importorskip("tracemalloc")
    # 3,000 streams of a message each, then a few more of stream 7 (tracked).
    records = [encode_framed(7 + i, 0, i * MS, b"x") for i in range(3000)]
    records += [encode_framed(7, seq, (3000 + seq) * MS, b"x") for seq in range(1, 5)]
    raw = tmp_path / "many.bin"
    raw.write_bytes(b"".join(records))
    collect(str(raw), None)  # what is imported or cached on first use is not counted
    tracemalloc.start()
    try:
        data = collect(str(raw), None)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert len(data.counts) == 1024 and data.counts[7] == 5
    assert (data.untracked, data.messages) == (3000 - 1024, 3004)
    # A count per time bin for each tracked stream and one for the rest.
    assert len(data.grid.arrays) == 1025
    assert peak < 1.5 * 1025 * data.grid.bins * 8, peak
    rate = make_figure(data, "many").axes[-1]
    names = legend(rate)
    assert names[:2] == ["stream 7", "stream 8"] and len(names) == 16 + 2
    assert set(names[-2:]) == {f"… {1024 - 16} more streams", "further streams, beyond the first 1024, together"}

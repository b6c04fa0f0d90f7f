"""Captures read natively: the packets against the Python reader they
replace (tests/python/pcapng_oracle.py, python-pcapng underneath), and the
columns of `read_columns` against decoding each packet with a StreamDecoder,
as `decode` did; the command's summary and tables of a capture through
columns against the same through packets."""

from __future__ import annotations

import io
import json
import struct
import subprocess
import sys
import threading
from pathlib import Path
from typing import Optional

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavro_schema import StreamDecoder
from kavro_schema.capture import CaptureError, read_columns, read_packets
from kavro_schema.wire import cobs_encode, encode_frame

pytest.importorskip("pcapng", reason="the reference reader needs python-pcapng")
import pcapng_oracle  # noqa: E402
from test_capture import edit  # noqa: E402

COMMAND = [sys.executable, "-m", "kavro_schema"]
T0 = 1_700_000_000_000_000_000


def run(*args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], capture_output=True, timeout=timeout)


# Blocks written by hand (little-endian), so that the files hold what a
# writer of ours never writes: foreign interfaces, other resolutions, other
# blocks between the packets.
def block(kind: int, body: bytes) -> bytes:
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + value + bytes(-len(value) % 4)


def options(*items: bytes) -> bytes:
    return b"".join(items) + (struct.pack("<HH", 0, 0) if items else b"")


def shb() -> bytes:
    return block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + options(option(4, b"test")))


def idb(name: Optional[str], link: int = 147, tsresol: Optional[int] = 9) -> bytes:
    opts = ([option(2, name.encode())] if name is not None else []) + \
        ([option(9, bytes([tsresol]))] if tsresol is not None else [])
    return block(1, struct.pack("<HHI", link, 0, 0) + options(*opts))


def epb(iface: int, units: int, data: bytes, *comments: str) -> bytes:
    body = struct.pack("<IIIII", iface, units >> 32, units & 0xFFFFFFFF, len(data), len(data))
    body += data + bytes(-len(data) % 4)
    return block(6, body + options(*(option(1, c.encode()) for c in comments)))


def isb(iface: int) -> bytes:
    return block(5, struct.pack("<III", iface, 0, 0) + options(option(4, struct.pack("<Q", 7))))


def rich_capture() -> bytes:
    """Two sections; named, unnamed and foreign interfaces; frames, damaged
    records, a frame that does not decode, statistics and name blocks."""
    a, b = "/dev/ttyA", "/dev/ttyB"
    out = shb() + idb(a) + idb(b) + idb(None, tsresol=6) + idb("can0", link=1)
    for i in range(5):
        out += epb(0, T0 + i, encode_frame(1, i, i * 1000, b"a" * i))
        out += epb(1, T0 + 10 + i, encode_frame(2 + i % 2, i, -i, b"b" * (300 + i)))
    out += epb(3, T0, b"foreign")
    out += epb(1, T0 + 20, b"\x01\x01\x01", "note", "damaged record: frame_too_short")
    out += epb(0, T0 + 21, b"\x05\x00\x00", "damaged record: ")  # a zero inside: two records
    out += epb(2, 1_700_000_000_123_456, encode_frame(7, 1, 5, b"unnamed, microseconds"))
    out += epb(0, T0 + 22, encode_frame(1, 9, 9, b"x")[:-1] + b"\xff")  # its CRC broken
    out += isb(0) + block(4, struct.pack("<HH", 0, 0))
    out += shb() + idb(b) + idb("/dev/ttyC")
    out += epb(0, T0 + 30, encode_frame(2, 100, 1, b"second section"))
    out += epb(1, T0 + 31, encode_frame(9, 1, 1, b""))
    out += epb(1, T0 + 32, b"")
    return out


def block_offsets(data: bytes) -> list[int]:
    offsets, at = [], 0
    while at < len(data):
        offsets.append(at)
        at += struct.unpack_from("<I", data, at + 4)[0]
    return offsets


def native_all(src) -> tuple[list, Optional[str]]:
    got = []
    try:
        for p in read_packets(src):
            got.append(p)
    except CaptureError as exc:
        return got, str(exc)
    return got, None


def where(error: Optional[str]) -> Optional[str]:
    """An error line up to the byte it names: what follows (the detail of
    what is corrupt) is the reader's own wording."""
    if error is None or ": the capture is corrupt at byte " not in error:
        return error
    head, _, rest = error.partition(": the capture is corrupt at byte ")
    return f"{head}: the capture is corrupt at byte {rest.split(':')[0]}"


@pytest.fixture(scope="module")
def rich(tmp_path_factory) -> tuple[Path, bytes]:
    path = tmp_path_factory.mktemp("rich") / "rich.pcapng"
    data = rich_capture()
    path.write_bytes(data)
    return path, data


def test_a_capture_cut_anywhere_reads_as_the_python_reader_read_it(rich, tmp_path):
    path, data = rich
    whole, error = native_all(path)
    assert error is None and (whole, None) == pcapng_oracle.read_all(path)
    assert len(whole) == 17 and {p.device for p in whole} == {"/dev/ttyA", "/dev/ttyB", "", "/dev/ttyC"}
    cut = tmp_path / "cut.pcapng"
    for size in range(len(data)):
        cut.write_bytes(data[:size])
        for src, again in ((cut, cut), (io.BytesIO(data[:size]), io.BytesIO(data[:size]))):
            assert native_all(src) == pcapng_oracle.read_all(again), size


KINDS = ["set", "flip", "word", "cut", "insert", "delete"]


@settings(max_examples=300, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(edits=st.lists(st.tuples(st.sampled_from(KINDS), st.integers(0, 2**16), st.integers(0, 255)),
                      min_size=1, max_size=3))
def test_a_damaged_capture_reads_as_the_python_reader_read_it(rich, tmp_path, edits):
    # Where both read the file they give the same packets, where both stop
    # they stop at the same byte; and where only one of them stops, it is
    # the Python reader, at a block the native one reads past by design (a
    # name record's address of another length: not ours, never used).
    _, data = rich
    damaged, _ = edit(data, edits)
    path = tmp_path / "fuzzed.pcapng"
    path.write_bytes(damaged)
    got, error = native_all(path)
    want, old_error = pcapng_oracle.read_all(path)
    assert got == want
    assert where(error) == where(old_error)


def stream_decoded(path: Path) -> tuple[list[tuple], dict]:
    """Every packet decoded by itself with a StreamDecoder per device, as
    `decode` decodes a capture packet by packet: the messages (device,
    stream_id, seq, ts_ns, rx_ns, payload) and each device's figures; up to
    the damage, in a damaged file."""
    decoders: dict[str, StreamDecoder] = {}
    rows = []
    try:
        for p in read_packets(path):
            device = p.device or f"interface {p.interface}"
            decoder = decoders.setdefault(device, StreamDecoder())
            for f in decoder.feed(p.framed()):
                rows.append((device, f.stream_id, f.seq, f.ts_ns, min(p.rx_ns, 2**63 - 1), bytes(f.payload)))
    except CaptureError:
        pass
    return rows, {d: (s.stats(), s.stream_stats()) for d, s in decoders.items()}


def column_rows(cols, devices: list[str]) -> list[tuple]:
    return [(devices[d], s, q, t, r, bytes(cols[i].payload))
            for i, (d, s, q, t, r) in enumerate(zip(cols.device.tolist(), cols.stream_id.tolist(),
                                                     cols.seq.tolist(), cols.ts_ns.tolist(),
                                                     cols.rx_ns.tolist()))]


@pytest.mark.parametrize("batch_bytes", [1, 700, 1 << 20])
def test_columns_hold_what_decoding_each_packet_gives(rich, batch_bytes):
    path, _ = rich
    want_rows, want_stats = stream_decoded(path)
    with read_columns(path, batch_bytes=batch_bytes) as batches:
        got = [row for cols in batches for row in column_rows(cols, batches.devices)]
        assert batches.stats() == want_stats
        assert (batches.packets, batches.damaged, batches.skipped) == (17, 2, 1)
        assert batches.rx_range() == (T0, 1_700_000_000_123_456_000)
    assert got == want_rows
    # The frame whose CRC was broken, and the damaged records, are counted
    # by reason as the decoder counts them.
    stats = want_stats["/dev/ttyA"][0]
    assert (stats.damaged_crc, stats.damaged_cobs, stats.records_received) == (1, 1, 5)


def test_columns_of_a_damaged_capture_come_before_its_error(rich, tmp_path):
    path, data = rich
    offsets = block_offsets(data)
    bad = tmp_path / "bad.pcapng"
    at = offsets[12]
    bad.write_bytes(data[:at] + struct.pack("<II", 6, 0xFFFFFFF0) + data[at + 8:])
    want_rows, _ = stream_decoded(path)
    got = []
    with read_columns(bad, batch_bytes=1) as batches:
        with pytest.raises(CaptureError) as caught:
            for cols in batches:
                got += column_rows(cols, batches.devices)
    assert str(caught.value).startswith(f"{bad}: the capture is corrupt at byte {at}")
    ok, _ = stream_decoded(bad)
    assert got == ok and 0 < len(got) < len(want_rows)


@pytest.mark.parametrize("tsresol, units", [
    (9, 2**64 - 1),  # nanoseconds: the whole of the field
    (0, 2**64 - 1),  # seconds: more than 64 bits of nanoseconds
    (6, 1_700_000_000_000_001),
    (12, 1_700_000_000_000_000_999),  # picoseconds: cut to nanoseconds
    (0x80 | 30, 3 << 30),  # a binary resolution: 2^-30 s
    (0x80 | 127, 2**64 - 1),
    (40, 2**64 - 1),  # finer than the field can count
])
def test_packet_times_in_any_resolution_read_as_before(tmp_path, tsresol, units):
    path = tmp_path / "times.pcapng"
    path.write_bytes(shb() + idb("/dev/ttyT", tsresol=tsresol) + epb(0, units, encode_frame(1, 1, 1, b"t")))
    got, error = native_all(path)
    assert error is None and (got, None) == pcapng_oracle.read_all(path)
    with read_columns(path) as batches:
        (cols,) = list(batches)
    assert cols.rx_ns.tolist() == [min(got[0].rx_ns, 2**63 - 1)]


def test_columns_come_in_batches_of_about_the_size_asked(tmp_path):
    path = tmp_path / "long.pcapng"
    frames = [encode_frame(1, i, i, bytes([i % 251]) * 16) for i in range(20_000)]
    path.write_bytes(shb() + idb("/dev/ttyL") + b"".join(epb(0, T0 + i, f) for i, f in enumerate(frames)))
    sizes = []
    seqs = []
    with read_columns(path, batch_bytes=64 << 10) as batches:
        for cols in batches:
            sizes.append(len(cols))
            seqs += cols.seq.tolist()
    assert seqs == list(range(20_000))
    # 64 KiB of packets of 30 bytes (and 32 of bookkeeping each) at a time.
    assert len(sizes) > 10 and max(sizes) <= (64 << 10) // 32 + 1


def test_reading_columns_lets_other_threads_run(tmp_path):
    # The file is read and decoded without the interpreter lock: another
    # thread goes on running Python code all the while.
    path = tmp_path / "gil.pcapng"
    frame = encode_frame(1, 1, 1, bytes(16))
    path.write_bytes(shb() + idb("/dev/ttyG") + epb(0, T0, frame) * 300_000)
    started = threading.Event()
    done = threading.Event()
    ticks = 0

    def count() -> None:
        nonlocal ticks
        started.set()
        while not done.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    with read_columns(path, batch_bytes=1 << 40) as batches:
        native = batches._native
        counter.start()
        assert started.wait(30)
        before = ticks
        cols = native.columns(1 << 40)  # the whole file in one call
        during = ticks - before
        done.set()
    counter.join(30)
    assert len(cols) == 300_000
    assert during > 1000, during


def decode(*args: str) -> subprocess.CompletedProcess:
    result = run("decode", *args)
    return result


@pytest.mark.parametrize("extra", [[], ["--stream", "2"]])
def test_decode_summary_and_tables_through_columns_equal_those_through_packets(rich, tmp_path, extra):
    # --count beyond the frames there are takes the packet-by-packet way
    # and changes nothing else: the two ways side by side.
    path, _ = rich
    by_packets = ["--count", "1000000"]
    for out in (["--summary", "--json"], ["--summary"], ["--csv", "-"]):
        fast, slow = decode(str(path), *out, *extra), decode(str(path), *out, *extra, *by_packets)
        assert fast.returncode == slow.returncode == 0, fast.stderr.decode()
        assert (fast.stdout, fast.stderr) == (slow.stdout, slow.stderr), out
    pq = pytest.importorskip("pyarrow.parquet")
    fast, slow = tmp_path / "fast.parquet", tmp_path / "slow.parquet"
    assert decode(str(path), "--parquet", str(fast), *extra).returncode == 0
    assert decode(str(path), "--parquet", str(slow), *extra, *by_packets).returncode == 0
    a, b = pq.read_table(fast), pq.read_table(slow)
    assert a.schema == b.schema and a.to_pylist() == b.to_pylist() and a.num_rows > 0


def test_a_damaged_capture_ends_the_summary_with_one_line_either_way(rich, tmp_path):
    path, data = rich
    bad = tmp_path / "cut.pcapng"
    bad.write_bytes(data[: block_offsets(data)[14] + 9])
    fast = decode(str(bad), "--summary", "--json")
    slow = decode(str(bad), "--summary", "--json", "--count", "1000000")
    assert fast.returncode == slow.returncode == 1
    assert (fast.stdout, fast.stderr) == (slow.stdout, slow.stderr)
    assert fast.stderr.decode().endswith(f"the capture is truncated at byte {block_offsets(data)[14]}\n")
    assert json.loads(fast.stdout)["frames"] > 0


def test_schema_tables_of_a_capture_through_columns_equal_those_through_packets(rich, tmp_path):
    pytest.importorskip("pandas")
    path, _ = rich
    desc = tmp_path / "sim.toml"
    desc.write_bytes(run("sim", "--print-schema").stdout)
    fast, slow = tmp_path / "fast", tmp_path / "slow"
    for out, extra in ((fast, []), (slow, ["--count", "1000000"])):
        result = decode(str(path), "--schema", str(desc), "--csv", str(out), *extra)
        assert result.returncode == 0, result.stderr.decode()
    names = sorted(p.name for p in fast.iterdir())
    assert names == sorted(p.name for p in slow.iterdir()) and "telemetry.unfit.csv" in names
    for name in names:
        assert (fast / name).read_text() == (slow / name).read_text(), name


def test_a_frame_recorded_with_zeros_is_counted_as_the_decoder_counts_it(tmp_path):
    # An unstuffed frame holds zeros; its bytes on the link are its stuffed
    # form: a summary's input bytes count those.
    path = tmp_path / "z.pcapng"
    frames = [encode_frame(1, i, 0, bytes(n)) for i, n in enumerate((0, 1, 253, 254, 255, 600))]
    path.write_bytes(shb() + idb("/dev/ttyZ") + b"".join(epb(0, T0, f) for f in frames))
    summary = json.loads(decode(str(path), "--summary", "--json").stdout)
    assert summary["input_bytes"] == sum(len(cobs_encode(f)) + 1 for f in frames)
    assert summary["frames"] == len(frames)


@pytest.mark.parametrize("output", [["--csv", "-"], ["--json", "--chunk-size", "1"]])
def test_a_capture_coming_through_a_pipe_is_decoded_as_it_comes(rich, output):
    # The input stays open: what has come is shown without waiting for a
    # batch's worth more: rows through columns as the packets come, lines
    # every --chunk-size bytes of input.
    from test_cli import read_until

    _, data = rich
    offsets = block_offsets(data)
    sent = data[: offsets[9]]  # the first two packets of /dev/ttyA and of /dev/ttyB
    with subprocess.Popen([*COMMAND, "decode", "-", *output], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
        try:
            proc.stdin.write(sent)
            proc.stdin.flush()
            want = 5 if output[0] == "--csv" else 4  # a CSV header, then a row a frame
            out = read_until(proc.stdout.fileno(), lambda d: d.count(b"\n") >= want)
            proc.stdin.write(data[offsets[9]:])
            proc.stdin.close()
            assert proc.wait(timeout=60) == 0
            out += proc.stdout.read()
        finally:
            proc.kill()
    whole = decode_of(data, output)
    assert out == whole


def decode_of(data: bytes, output: list[str]) -> bytes:
    result = subprocess.run([*COMMAND, "decode", "-", *output], input=data, capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout


def test_the_fuzz_seeds_read_as_the_python_reader_read_them(tmp_path):
    # The captures the capture fuzz target starts from (both byte orders,
    # cut ones, classic pcap files, two sections), after the two bytes of
    # its own that lead each.
    corpus = Path(__file__).resolve().parents[2] / "fuzz" / "make_corpus.py"
    if not corpus.exists():
        pytest.skip("the fuzz corpus script is not in this tree")
    subprocess.run([sys.executable, str(corpus), str(tmp_path / "corpus")], check=True, timeout=120)
    seeds = sorted((tmp_path / "corpus" / "fuzz_capture").iterdir())
    assert len(seeds) >= 7
    for seed in seeds:
        path = tmp_path / "seed.pcapng"
        path.write_bytes(seed.read_bytes()[2:])
        got, error = native_all(path)
        want, old_error = pcapng_oracle.read_all(path)
        assert (got, where(error)) == (want, where(old_error)), seed.name

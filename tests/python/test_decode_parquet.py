"""The Parquet files of `kavro-schema decode --parquet`: rows gathered into
row groups whatever the batches they were read in, statistics where readers
filter by them, the command's own cost (no pandas behind pyarrow), and the
capture read ahead of the output within a budget of bytes."""

from __future__ import annotations

import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from kavro_schema import StreamDecoder
from kavro_schema.cli import decode as decode_cli
from kavro_schema.wire import encode_frame, encode_framed

pq = pytest.importorskip("pyarrow.parquet", reason="pyarrow is not installed (optional)")

COMMAND = [sys.executable, "-m", "kavro_schema"]
T0 = 1_700_000_000_000_000_000
DEVICES = ("/dev/ttyACM0", "/dev/ttyACM1")


def block(kind: int, body: bytes) -> bytes:
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def two_device_capture(path: Path, count: int) -> list[tuple]:
    """A capture of `count` messages from two devices taking turns, on three
    streams, payloads of 0 to 299 bytes. Returns the rows decode writes:
    (device, stream_id, seq, ts_ns, rx_ns, payload)."""
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    for name in DEVICES:
        opts = struct.pack("<HH", 2, len(name)) + name.encode() + bytes(-len(name) % 4)
        opts += struct.pack("<HH", 9, 1) + b"\x09\x00\x00\x00" + struct.pack("<HH", 0, 0)
        out += block(1, struct.pack("<HHI", 147, 0, 0) + opts)
    rows = []
    for i in range(count):
        iface, rx = i % 2, T0 + i * 1_000
        row = (DEVICES[iface], 1 + i % 3, i // 2, i * 7, rx, bytes([i % 256]) * (i % 300))
        data = encode_frame(row[1], row[2], row[3], row[5])
        body = struct.pack("<IIIII", iface, rx >> 32, rx & 0xFFFFFFFF, len(data), len(data)) + data
        out += block(6, body)
        rows.append(row)
    path.write_bytes(out)
    return rows


def test_a_capture_read_in_many_batches_is_one_row_group_with_statistics_where_readers_filter(tmp_path):
    cap, out = tmp_path / "two.pcapng", tmp_path / "rows.parquet"
    rows = two_device_capture(cap, 600)
    # Batches of a few packets each: the file still holds one row group.
    result = subprocess.run([*COMMAND, "decode", str(cap), "--parquet", str(out), "--chunk-size", "512"],
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    table = pq.read_table(out)
    names = ["device", "stream_id", "seq", "ts_ns", "rx_ns", "payload"]
    assert table.column_names == names
    assert list(zip(*(table.column(n).to_pylist() for n in names))) == rows

    meta = pq.ParquetFile(out).metadata
    assert meta.num_row_groups == 1
    group = meta.row_group(0)
    found = {group.column(i).path_in_schema: group.column(i) for i in range(group.num_columns)}
    # Readers skip row groups by device, stream, seq and time: each keeps
    # its minimum and maximum. The payload's would filter nothing.
    expected = {"device": DEVICES, "stream_id": (1, 3), "seq": (0, 299), "ts_ns": (0, 599 * 7),
                "rx_ns": (T0, T0 + 599_000)}
    for name, (low, high) in expected.items():
        stats = found[name].statistics
        assert found[name].is_stats_set and (stats.min, stats.max) == (low, high), name
    assert not found["payload"].is_stats_set
    # Dictionaries where values may repeat (these payloads do); seq and the
    # times as differences between neighbours.
    assert {name for name, col in found.items() if col.has_dictionary_page} == {"device", "stream_id", "payload"}
    assert {name for name, col in found.items() if "DELTA_BINARY_PACKED" in col.encodings} == {"seq", "ts_ns", "rx_ns"}


def raw_batches(sizes: list[int], payload: int) -> list:
    """Columns batches of a raw byte stream, of `sizes` rows each, every
    payload `payload` bytes long; seq numbers the rows in order."""
    decoder, seq, out = StreamDecoder(), 0, []
    for size in sizes:
        data = b"".join(encode_framed(1, seq + i, 0, bytes([seq + i]) * payload) for i in range(size))
        out.append(decoder.feed_columns(data))
        seq += size
    return out


@pytest.mark.parametrize("group_rows, group_bytes, payload, groups", [
    # Gathered until the rows reach the bound, the rest at the close.
    (10, 1 << 30, 8, [12, 12, 4]),
    # Large payloads: the payload column's bytes bound the group first
    # (4 rows of 1000 bytes and their offsets make 4040 bytes).
    (1 << 20, 8000, 1000, [8, 8, 8, 4]),
])
def test_rows_are_gathered_into_row_groups_bounded_by_rows_and_by_payload_bytes(
        tmp_path, monkeypatch, group_rows, group_bytes, payload, groups):
    monkeypatch.setattr(decode_cli, "PARQUET_GROUP_ROWS", group_rows)
    monkeypatch.setattr(decode_cli, "PARQUET_GROUP_BYTES", group_bytes)
    out = tmp_path / "rows.parquet"
    sink = decode_cli._ParquetSink(str(out), device=False)
    for cols in raw_batches([4] * 7, payload):
        sink.write(cols)
    sink.close()
    meta = pq.ParquetFile(out).metadata
    assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == groups
    table = pq.read_table(out)
    assert table.column("seq").to_pylist() == list(range(28))
    assert table.column("payload").to_pylist() == [bytes([i]) * payload for i in range(28)]
    assert table.column("rx_ns").null_count == 28


def test_a_capture_to_parquet_imports_no_pandas(tmp_path):
    # pyarrow's conversion of a Python list imports pandas to ask whether
    # the list is one of its: a quarter of a second and tens of MB of every
    # run, for nothing pandas does.
    pytest.importorskip("pandas", reason="without pandas there is nothing to import")
    cap, out = tmp_path / "two.pcapng", tmp_path / "rows.parquet"
    rows = two_device_capture(cap, 50)
    code = (
        "import sys\n"
        "from kavro_schema.cli import main\n"
        f"code = main(['decode', {str(cap)!r}, '--parquet', {str(out)!r}, '--stream', '1', '--stream', '2'])\n"
        "print(code, 'pandas' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert result.stdout.decode().split() == ["0", "False"], result.stderr.decode()
    assert pq.read_table(out).column("seq").to_pylist() == [r[2] for r in rows if r[1] in (1, 2)]


class Sized:
    """Items of the given sizes, handed out by index; the reader must never
    ask for one while those it already holds reach the budget (the items
    the consumer has asked for, `allowed`, are no longer held)."""

    def __init__(self, sizes: list[int], budget: int) -> None:
        self.sizes, self.budget = sizes, budget
        self.asked = 0
        self.allowed = 0
        self.cond = threading.Condition()

    def __iter__(self) -> "Sized":
        return self

    def __next__(self) -> int:
        with self.cond:
            k = self.asked
            self.asked += 1
            self.cond.notify_all()
            # Asked for item k, the reader holds k-1 and, waiting, those
            # from `allowed` to k-2: only under the budget (or none at all).
            held = self.sizes[self.allowed:k - 1] if k - 1 > self.allowed else []
            assert sum(held) < self.budget, (k, self.allowed)
        if k >= len(self.sizes):
            raise StopIteration
        return k

    def block_point(self, taken: int) -> int:
        """How many items a reader bounded by the budget has asked for once
        it waits, the consumer having taken `taken`: those under the budget,
        then one more in hand (or the end)."""
        held, j = 0, taken
        while j < len(self.sizes) and held < self.budget:
            held += self.sizes[j]
            j += 1
        return min(j + 1, len(self.sizes) + 1)


@pytest.mark.parametrize("sizes", [
    [10] * 12,
    [10, 10, 50, 10, 5, 5, 5, 5, 5, 40, 10],  # one larger than the budget still comes
])
def test_a_capture_is_read_ahead_of_its_output_only_up_to_a_budget_of_bytes(sizes):
    items = Sized(sizes, budget=30)
    reader = decode_cli._ReadAhead(items, 30, lambda k: sizes[k])
    got = iter(reader)
    for taken in range(len(sizes)):
        # The reader runs ahead as far as it may, and no further.
        with items.cond:
            assert items.cond.wait_for(lambda: items.asked >= items.block_point(taken), timeout=10)
            items.allowed = taken + 1
        assert next(got) == taken
    assert next(got, None) is None
    assert items.asked == len(sizes) + 1

"""Columns: decoded messages as arrays, against deframe on the same streams."""

from __future__ import annotations

import gc
import random
import sys
import time

import numpy as np
import pytest

import kavro_schema
from kavro_schema import Columns, Frame, Reader, deframe, deframe_columns

import oracle

DTYPES = {
    "stream_id": (np.uint32, "I"),
    "seq": (np.uint32, "I"),
    "ts_ns": (np.int64, "q"),
    "rx_ns": (np.int64, "q"),
    "payload_offsets": (np.uint64, "Q"),
    "payloads": (np.uint8, "B"),
}


def rows_of(cols: Columns) -> list[tuple[int, int, int, bytes]]:
    """The batch read through its buffers, one tuple per message."""
    offsets = np.asarray(cols.payload_offsets)
    payloads = bytes(cols.payloads)
    return [
        (int(s), int(q), int(t), payloads[offsets[i] : offsets[i + 1]])
        for i, (s, q, t) in enumerate(
            zip(np.asarray(cols.stream_id), np.asarray(cols.seq), np.asarray(cols.ts_ns))
        )
    ]


def rows_of_frames(frames: list[Frame]) -> list[tuple[int, int, int, bytes]]:
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in frames]


def mixed_stream(seed: int = 5, count: int = 300) -> bytes:
    """Empty and long payloads, extreme timestamps, empty records and every
    kind of damaged record between good ones, then an unfinished record."""
    rng = random.Random(seed)
    altered = bytearray(oracle.encode_frame(9, 9, 0, 0, b"payload"))
    altered[-4] ^= 0x20
    damaged = [
        bytes([0x09, 1, 2, 3, 4, 5, 6, 0]),  # bad COBS
        oracle.stuff(bytes(altered)),  # CRC mismatch
        bytes([1, 1, 1, 0]),  # a 2-byte frame
        oracle.stuff(oracle.frame_from_header(b"\x08\x80", b"")),  # truncated varint
        b"\x00\x00",  # empty records
        bytes([0x02, 0x09, 0x01, 0x01, 0]),  # header length past the end
        oracle.stuff(oracle.encode_frame(3, 3, 3, 3, b"cut short")[:-1]),  # truncated
        oracle.stuff(b"\xff" + oracle.encode_frame(3, 3, 3, 3, b"x" * 30)[1:]),  # 255-byte header
    ]
    extremes = [-(2**63), 2**63 - 1, -1, 0]
    parts = []
    for i in range(count):
        size = 0 if i % 7 == 0 else rng.choice([1, 16, 300, 5000])
        ts = extremes[i % 4] if i % 13 == 0 else rng.randrange(-(2**62), 2**62)
        parts.append(oracle.encode_framed(rng.randrange(4), i, ts, rng.randbytes(size)))
        if i % 17 == 3:
            parts.append(damaged[(i // 17) % len(damaged)])
    return b"".join(parts) + oracle.encode_framed(1, 1, 1, b"unfinished")[:-3]


@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_agrees_with_deframe_on_the_same_stream(kind, capfd):
    stream = kind(mixed_stream())
    frames, consumed = deframe(stream)
    frame_log = capfd.readouterr().err
    cols, cols_consumed = deframe_columns(stream)
    cols_log = capfd.readouterr().err

    assert cols_consumed == consumed
    assert len(cols) == len(frames) == 300
    assert rows_of(cols) == rows_of_frames(frames)
    assert not np.asarray(cols.rx_ns).any()  # no receive time for a capture
    # The same damaged records, reported by the same code, byte for byte.
    assert cols_log == frame_log
    assert "kavro-schema: frame decode dropped: crc_mismatch\n" in cols_log
    assert "kavro-schema: COBS decode failed (7 bytes)\n" in cols_log


@pytest.mark.parametrize(
    ("data", "count", "consumed"),
    [
        (b"", 0, 0),
        (b"\x05\x01\x02" * 100, 0, 0),
        (b"\x00" * 5, 0, 5),
        ("\u00e9\x00", 0, 3),  # a str counts in its UTF-8 bytes, as for deframe
        (oracle.encode_framed(1, 2, 3, b"") * 3, 3, 3 * len(oracle.encode_framed(1, 2, 3, b""))),
    ],
)
def test_small_inputs(data, count, consumed):
    cols, n = deframe_columns(data)
    assert (len(cols), n) == (count, consumed)
    assert np.asarray(cols.payload_offsets).tolist() == [0] * (count + 1)
    assert len(cols.payloads) == 0
    for name in ("stream_id", "seq", "ts_ns", "rx_ns"):
        assert len(getattr(cols, name)) == count
    assert list(cols) == [] if count == 0 else len(list(cols)) == count


def test_chunked_feeding_matches_whole():
    stream = mixed_stream(seed=9, count=120)
    whole, _ = deframe_columns(stream)
    rng = random.Random(2)
    got: list = []
    pending = b""
    pos = 0
    while pos < len(stream):
        n = rng.randint(1, 900)
        pending += stream[pos : pos + n]
        pos += n
        cols, consumed = deframe_columns(pending)
        got.extend(rows_of(cols))
        pending = pending[consumed:]
    assert got == rows_of(whole)
    assert pending == oracle.encode_framed(1, 1, 1, b"unfinished")[:-3]


def test_buffers_have_native_formats_and_are_shared_not_copied():
    cols, _ = deframe_columns(b"".join(oracle.encode_framed(i, i, -i, b"ab") for i in range(5)))
    for name, (dtype, fmt) in DTYPES.items():
        view = getattr(cols, name)
        assert (view.format, view.itemsize, view.ndim, view.readonly) == (
            fmt, np.dtype(dtype).itemsize, 1, True
        ), name
        a, b = np.asarray(view), np.asarray(getattr(cols, name))
        assert a.dtype == dtype, name
        assert not a.flags.writeable
        # Two exports of one column are the same memory.
        assert np.shares_memory(a, b), name
    assert len(cols.payload_offsets) == len(cols) + 1
    with pytest.raises(TypeError):
        cols.seq[0] = 1
    with pytest.raises(ValueError):
        np.frombuffer(cols.payloads, dtype=np.uint8).setflags(write=True)
    # Fixed-size records of a stream read straight from the payload block.
    pairs = np.frombuffer(cols.payloads, dtype=np.dtype([("a", "u1"), ("b", "u1")]))
    assert pairs["b"].tolist() == [ord("b")] * 5
    assert cols.nbytes == 10 + 5 * 32 + 8


def test_views_keep_the_batch_alive():
    gc.collect()  # batches of earlier tests held by old tracebacks
    type_refs = sys.getrefcount(Columns)
    cols, _ = deframe_columns(b"".join(oracle.encode_framed(i, i, i, b"xyz") for i in range(50)))
    ts = np.asarray(cols.ts_ns)
    payloads = cols.payloads
    del cols
    gc.collect()
    np.zeros(1 << 20)  # reuse of freed memory would show in the views
    assert ts.tolist() == list(range(50))
    assert bytes(payloads) == b"xyz" * 50
    assert sys.getrefcount(Columns) == type_refs + 1  # the batch lives on
    del ts, payloads
    assert sys.getrefcount(Columns) == type_refs  # and is freed with its last view


def test_views_outlive_batches_and_decoders_while_blocks_are_reused():
    # Large batches give their payload blocks to the batches decoded after
    # them; a block that a view still shows is never among those.
    def stream(fill: int) -> bytes:
        return b"".join(oracle.encode_framed(1, i, i, bytes([fill]) * 65536) for i in range(24))

    kept_cols, _ = deframe_columns(stream(1))
    kept_view = kept_cols.payloads
    decoder = kavro_schema.StreamDecoder()
    fed = decoder.feed_columns(stream(2))
    fed_view = np.asarray(fed.payloads)
    del kept_cols, fed, decoder
    gc.collect()
    for fill in range(3, 9):  # batches made and dropped: their blocks go round
        cols, _ = deframe_columns(stream(fill))
        assert bytes(cols.payloads) == bytes([fill]) * (24 * 65536)
        cols = kavro_schema.StreamDecoder().feed_columns(stream(fill + 100))
        assert bytes(cols.payloads) == bytes([fill + 100]) * (24 * 65536)
        del cols
        assert bytes(kept_view) == b"\x01" * (24 * 65536)
        assert fed_view.min() == fed_view.max() == 2
    del kept_view, fed_view
    # The freed blocks serve again, with the new batch's bytes only.
    cols, _ = deframe_columns(stream(9))
    assert rows_of(cols) == rows_of_frames(deframe(stream(9))[0])


def test_items_iteration_and_where():
    sent = [(i % 3, i, i * 1_000_000_007 - 5, bytes([i]) * (i % 4)) for i in range(30)]
    cols, _ = deframe_columns(b"".join(oracle.encode_framed(*m) for m in sent))
    assert isinstance(cols[0], Frame)
    assert rows_of_frames([cols[i] for i in range(len(cols))]) == sent
    assert rows_of_frames(list(cols)) == sent
    assert rows_of_frames([cols[-1]]) == sent[-1:]
    with pytest.raises(IndexError):
        cols[30]
    with pytest.raises(IndexError):
        cols[-31]

    one = cols.where(stream_id=1)
    assert isinstance(one, Columns)
    assert rows_of(one) == [m for m in sent if m[0] == 1]
    assert len(cols.where(stream_id=7)) == 0
    assert rows_of(cols) == sent  # the original is unchanged


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        ((), {}, TypeError),  # stream_id is required
        ((1,), {}, TypeError),  # and keyword-only
        ((), {"stream_id": "1"}, TypeError),
        ((), {"stream_id": -1}, ValueError),
        ((), {"stream_id": 2**32}, ValueError),
        ((), {"seq": 1}, TypeError),
    ],
)
def test_where_bad_arguments(args, kwargs, error):
    cols, _ = deframe_columns(oracle.encode_framed(1, 1, 1, b""))
    with pytest.raises(error):
        cols.where(*args, **kwargs)


def test_type_surface():
    assert kavro_schema.Columns is kavro_schema._creader.Columns
    assert kavro_schema.deframe_columns is kavro_schema._creader.deframe_columns
    with pytest.raises(TypeError):
        Columns()
    with pytest.raises(TypeError):
        deframe_columns(memoryview(b""))


@pytest.mark.parametrize(
    ("streams", "expected"),
    [
        ([], "<kavro_schema.Columns: 0 messages>"),
        ([1], "<kavro_schema.Columns: 1 message on stream 1; 2 payload bytes>"),
        # Each stream named once, in order, whatever the order of arrival.
        ([16, 3, 16, 1], "<kavro_schema.Columns: 4 messages on streams 1, 3, 16; 8 payload bytes>"),
        (
            list(range(20, 0, -1)),
            "<kavro_schema.Columns: 20 messages on 20 streams 1, 2, 3, 4, 5, 6, 7, 8, ...;"
            " 40 payload bytes>",
        ),
    ],
)
def test_repr_shows_length_and_streams(streams, expected):
    cols, _ = deframe_columns(b"".join(oracle.encode_framed(s, 1, 1, b"ab") for s in streams))
    assert repr(cols) == expected


def sample() -> Columns:
    cols, _ = deframe_columns(
        b"".join(oracle.encode_framed(i % 2, i, i - 3, b"p" * i) for i in range(6))
    )
    return cols


def test_to_numpy_shares_the_batch():
    cols = sample()
    arrays = cols.to_numpy()
    assert set(arrays) == set(DTYPES)
    for name, (dtype, _) in DTYPES.items():
        assert arrays[name].dtype == dtype
        assert np.shares_memory(arrays[name], np.asarray(getattr(cols, name)))
    assert arrays["ts_ns"].tolist() == [-3, -2, -1, 0, 1, 2]


def test_to_pandas():
    pd = pytest.importorskip("pandas", reason="pandas is not installed (optional)")
    df = sample().to_pandas()
    assert isinstance(df, pd.DataFrame)
    assert list(df.columns) == ["stream_id", "seq", "ts_ns", "rx_ns", "payload"]
    assert str(df["stream_id"].dtype) == "uint32"
    assert str(df["ts_ns"].dtype) == "int64"
    assert df["payload"].tolist() == [b"p" * i for i in range(6)]
    assert df["seq"].tolist() == list(range(6))


def test_to_arrow_shares_the_batch():
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed (optional)")
    cols = sample()
    table = cols.to_arrow()
    assert table.schema.names == ["stream_id", "seq", "ts_ns", "rx_ns", "payload"]
    assert table.schema.field("seq").type == pa.uint32()
    assert table.schema.field("payload").type == pa.large_binary()
    assert table.column("payload").to_pylist() == [b"p" * i for i in range(6)]
    assert table.column("ts_ns").to_pylist() == [-3, -2, -1, 0, 1, 2]
    # Arrow reads the batch's payload block in place.
    data = table.column("payload").chunk(0).buffers()[2]
    assert data.address == np.asarray(cols.payloads).ctypes.data
    del cols
    gc.collect()
    assert table.column("payload").to_pylist()[5] == b"ppppp"


@pytest.mark.parametrize(
    ("method", "hidden"),
    [("to_numpy", "numpy"), ("to_pandas", "pandas"), ("to_arrow", "pyarrow")],
)
def test_converter_without_its_library(monkeypatch, method, hidden):
    monkeypatch.setitem(sys.modules, hidden, None)  # makes the import fail
    with pytest.raises(ImportError, match=f"Columns.{method}\\(\\) needs the '{hidden}' package"):
        getattr(sample(), method)()


def test_poll_columns_delivers_what_the_device_sent(device):
    reader = Reader(device.path)
    reader.start()
    try:
        sent = [(i % 4, i, 1_000_000_000 * i + 7, bytes([i % 256]) * (i % 50)) for i in range(400)]
        device.write(b"".join(oracle.encode_framed(*m) for m in sent))
        got: list = []
        deadline = time.monotonic() + 10
        while len(got) < len(sent) and time.monotonic() < deadline:
            batch = reader.poll_columns(100, max_frames=64)
            assert len(batch) <= 64
            got.extend(rows_of(batch))
            # The time of the read, in the column and in a Frame taken from it.
            assert all(np.asarray(batch.rx_ns) > 0)
            assert all(f.rx_ns > 0 for f in batch)
        assert got == sent
        assert len(reader.poll_columns(0)) == 0  # nothing waiting: an empty batch
    finally:
        reader.stop()


def test_stream_decoder_columns_agree_with_its_frames_at_every_split(capfd):
    # A small stream with a damaged record and an unfinished tail, cut in two
    # at every position: feed_columns and feed give the same messages and the
    # same figures as deframe of the whole.
    stream = mixed_stream(count=4) + b"\x05\x01\x00" + oracle.encode_framed(9, 9, 9, b"tail")[:-2]
    whole, _ = deframe(stream)
    for cut in range(len(stream) + 1):
        by_frames, by_columns = kavro_schema.StreamDecoder(), kavro_schema.StreamDecoder()
        frames = by_frames.feed(stream[:cut]) + by_frames.feed(stream[cut:])
        cols = [by_columns.feed_columns(stream[:cut]), by_columns.feed_columns(stream[cut:])]
        assert rows_of_frames(frames) == rows_of_frames(whole), cut
        assert rows_of(cols[0]) + rows_of(cols[1]) == rows_of_frames(whole), cut
        assert by_frames.stats() == by_columns.stats(), cut
        assert by_frames.stream_stats() == by_columns.stream_stats(), cut
        assert by_columns.flush() == by_columns.stats().unfinished_bytes > 0
    capfd.readouterr()

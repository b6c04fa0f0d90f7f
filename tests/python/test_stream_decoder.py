"""StreamDecoder: a byte stream fed in pieces decodes as it does whole, and
its figures say what it saw."""

from __future__ import annotations

import array
import dataclasses
import json

import pytest

from kavro_schema import DecoderStats, StreamDecoder, StreamStats, deframe

import oracle

DAMAGED = oracle.damaged_records()


def fields(frames) -> list[tuple]:
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]


def small_stream() -> bytes:
    """Good frames of two streams, one damaged record of each kind, empty
    records, and half a frame at the end."""
    good = [
        oracle.encode_framed(1, 1, 5, b"a"),
        oracle.encode_framed(2, 7, -1, b"\x00\x00"),
        oracle.encode_framed(1, 2, 6, b""),
        oracle.encode_framed(1, 4, 7, b"bcd"),
    ]
    parts = [good[0], DAMAGED[0][1], good[1], b"\x00\x00", DAMAGED[1][1], good[2]]
    parts += [d[1] for d in DAMAGED[2:]] + [good[3], oracle.encode_framed(3, 3, 3, b"tail")[:6]]
    return b"".join(parts)


def decoder_figures(dec: StreamDecoder) -> dict:
    return {"stats": dec.stats().as_dict(), "streams": {k: v.as_dict() for k, v in dec.stream_stats().items()}}


def test_every_split_decodes_as_the_whole_and_as_deframe(capfd):
    data = small_stream()
    expected, consumed = deframe(data)
    expected_err = capfd.readouterr().err
    assert len(expected) == 4 and expected_err.count("\n") == len(DAMAGED)

    whole = StreamDecoder()
    assert fields(whole.feed(data)) == fields(expected)
    assert capfd.readouterr().err == expected_err
    figures = decoder_figures(whole)
    stats = whole.stats()
    assert stats.bytes_fed == len(data) and stats.bytes_pending == len(data) - consumed == 6
    assert stats.records_received == 4 and stats.damaged == len(DAMAGED)
    assert all(getattr(stats, name) == 1 for name, _, _ in DAMAGED)

    for cut in range(len(data) + 1):
        dec = StreamDecoder()
        got = dec.feed(data[:cut]) + dec.feed(data[cut:])
        assert fields(got) == fields(expected), cut
        assert decoder_figures(dec) == figures, cut
        assert capfd.readouterr().err == expected_err, cut

    dec = StreamDecoder()
    got = []
    for i in range(len(data)):
        got += dec.feed(data[i : i + 1])
    assert fields(got) == fields(expected)
    assert decoder_figures(dec) == figures
    assert capfd.readouterr().err == expected_err


def test_any_buffer_is_accepted_and_a_changed_bytearray_does_not_matter():
    frame = oracle.encode_framed(5, 1, 0, b"hello")
    inputs = [
        frame,
        bytearray(frame),
        memoryview(frame),
        memoryview(bytearray(b"xx" + frame))[2:],
        array.array("B", frame),
    ]
    for data in inputs:
        assert [bytes(f) for f in StreamDecoder().feed(data)] == [b"hello"], type(data)
    # A str is read as its UTF-8 encoding (this frame is all ASCII).
    text = oracle.encode_framed(5, 1, 0, b"hellt").decode("ascii")
    assert [bytes(f) for f in StreamDecoder().feed(text)] == [b"hellt"]

    # The unfinished part of a bytearray is kept as it was fed.
    dec = StreamDecoder()
    buf = bytearray(frame[:5])
    assert dec.feed(buf) == []
    buf[:] = b"\x00" * 5
    assert [bytes(f) for f in dec.feed(memoryview(frame)[5:])] == [b"hello"]


@pytest.mark.parametrize("bad", [1, None, [0], memoryview(b"abcd")[::2]])
def test_other_inputs_are_refused(bad):
    with pytest.raises(TypeError):
        StreamDecoder().feed(bad)


def test_flush_and_close_report_the_unfinished_record(capfd):
    frame = oracle.encode_framed(1, 1, 0, b"whole")
    dec = StreamDecoder()
    assert len(dec.feed(frame + frame[:9])) == 1
    assert dec.stats().bytes_pending == 9
    assert dec.flush() == 9
    assert dec.flush() == 0
    stats = dec.stats()
    assert (stats.bytes_pending, stats.unfinished_records, stats.unfinished_bytes) == (0, 1, 9)
    # A stream taken up after a flush starts afresh.
    assert len(dec.feed(frame)) == 1
    assert dec.feed(frame[:3]) == []
    assert dec.close() == 3
    assert dec.close() == 0
    with pytest.raises(ValueError):
        dec.feed(frame)
    stats = dec.stats()
    assert (stats.records_received, stats.unfinished_records, stats.unfinished_bytes) == (2, 2, 12)
    assert stats.bytes_fed == 2 * len(frame) + 12
    # The unfinished record is told on fd 2 only to a program that routed
    # the library's lines to logging.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("as_columns", [False, True], ids=["frames", "columns"])
@pytest.mark.parametrize("chunk", [1, 7, 97, 512])
def test_an_over_long_record_is_dropped_and_decoding_goes_on(capfd, chunk, as_columns):
    data = (
        oracle.encode_framed(1, 1, 1, b"a")
        + b"\x01" * 5000
        + b"\x00"
        + oracle.encode_framed(1, 2, 2, b"b")
    )
    dec = StreamDecoder(max_record_bytes=100)
    got = []
    for i in range(0, len(data), chunk):
        piece = data[i : i + chunk]
        if as_columns:
            got += [bytes(f) for f in dec.feed_columns(piece)]
        else:
            got += [bytes(f) for f in dec.feed(piece)]
        assert dec.stats().bytes_pending <= 100  # memory stays bounded
    assert got == [b"a", b"b"]
    stats = dec.stats()
    assert (stats.oversize_records, stats.oversize_bytes, stats.damaged) == (1, 5001, 0)
    assert capfd.readouterr().err == (
        "kavro-schema: receive buffer over 100 bytes without a delimiter"
        " \u2014 discarding the unfinished record\n"
    )


def test_snapshots_are_frozen_and_plain():
    dec = StreamDecoder()
    dec.feed(oracle.encode_framed(4, 9, 0, b"xyz"))
    stats = dec.stats()
    streams = dec.stream_stats()
    assert isinstance(stats, DecoderStats) and isinstance(streams[4], StreamStats)
    with pytest.raises(dataclasses.FrozenInstanceError):
        stats.records_received = 0  # type: ignore[misc]
    assert json.loads(json.dumps(stats.as_dict()))["records_received"] == 1
    assert streams[4].as_dict() == {
        "stream_id": 4, "messages": 1, "payload_bytes": 3, "first_seq": 9, "last_seq": 9,
        "missing": 0, "out_of_order": 0, "duplicates": 0, "restarts": 0,
    }
    assert repr(streams[4]).startswith("StreamStats(stream_id=4, messages=1,")


W = 2**32
MAX_GAP = 1 << 20

# (seqs of one stream in arrival order, (first, last, missing, out_of_order, duplicates, restarts))
SEQUENCES = [
    pytest.param([1, 2, 3], (1, 3, 0, 0, 0, 0), id="in-order"),
    pytest.param([1, 2, 5, 6], (1, 6, 2, 0, 0, 0), id="gap"),
    pytest.param([W - 2, W - 1, 0, 1], (W - 2, 1, 0, 0, 0, 0), id="wrap"),
    pytest.param([W - 1, 2], (W - 1, 2, 2, 0, 0, 0), id="gap-across-wrap"),
    pytest.param([1, 4, 2, 3], (1, 4, 0, 2, 0, 0), id="late-fill-the-gap"),
    pytest.param([1, 2, 2, 1], (1, 2, 0, 0, 2, 0), id="repeats"),
    pytest.param([1, 3, 2, 2], (1, 3, 0, 1, 1, 0), id="late-then-repeated"),
    pytest.param([100, 37], (100, 100, 0, 1, 0, 0), id="63-behind-the-first"),
    pytest.param([100, 36, 37], (100, 37, 0, 0, 0, 1), id="64-back-is-a-restart"),
    pytest.param([100, 101, 102, 5, 103], (100, 103, 0, 1, 0, 0), id="a-lone-stale-message-is-late"),
    pytest.param([5000, 5001, 3, 4], (5000, 4, 0, 0, 0, 1), id="device-restarted"),
    pytest.param([1, 1 + MAX_GAP], (1, 1 + MAX_GAP, MAX_GAP - 1, 0, 0, 0), id="largest-gap"),
    pytest.param([1, 2 + MAX_GAP, 3 + MAX_GAP], (1, 3 + MAX_GAP, 0, 0, 0, 1), id="jump-is-a-restart"),
    pytest.param([10, 20, 1, 2], (10, 20, 9, 2, 0, 0), id="late-before-the-first"),
    pytest.param([10, 100, 5, 6], (10, 6, 89, 0, 0, 1), id="restart-keeps-what-was-missing"),
]


@pytest.mark.parametrize("seqs, expected", SEQUENCES)
def test_sequence_accounting(seqs, expected):
    dec = StreamDecoder()
    # Another stream in between must not disturb this one.
    data = b"".join(
        oracle.encode_framed(7, seq, 0, b"p") + oracle.encode_framed(8, i, 0, b"") for i, seq in enumerate(seqs)
    )
    dec.feed(data)
    streams = dec.stream_stats()
    s = streams[7]
    assert (s.first_seq, s.last_seq, s.missing, s.out_of_order, s.duplicates, s.restarts) == expected
    assert (s.messages, s.payload_bytes) == (len(seqs), len(seqs))
    assert (streams[8].messages, streams[8].missing) == (len(seqs), 0)


def test_tracked_streams_are_capped_and_the_rest_counted_together():
    dec = StreamDecoder()
    data = b"".join(oracle.encode_framed(sid, 0, 0, b"ab") for sid in range(1030))
    dec.feed(data)
    streams = dec.stream_stats()
    stats = dec.stats()
    assert sorted(streams) == list(range(1024))
    assert (stats.untracked_messages, stats.untracked_bytes) == (6, 12)
    assert sum(s.messages for s in streams.values()) + stats.untracked_messages == stats.records_received

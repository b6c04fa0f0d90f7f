"""The public encoders (native), the pure-Python reference encoder and the
native one-message encoders against each other, the native decoder and an
independent protobuf/COBS oracle, and the chunked stream decoder."""

from __future__ import annotations

import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavro_schema import StreamDecoder, deframe, deframe_columns
from kavro_schema._creader import _encode_framed
from kavro_schema.wire import (
    Deframer,
    cobs_decode,
    cobs_encode,
    crc16,
    encode_frame,
    encode_framed,
    reference_encode_frame,
    reference_encode_framed,
    split_ts,
)

import oracle

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT32_MAX = 2**32 - 1

PROPERTIES = settings(max_examples=300, deadline=None, derandomize=True)


@pytest.mark.parametrize(
    ("message", "frame_hex", "framed_hex"),
    [
        # The worked example: no zero inside the frame, so one COBS block.
        ((1, 2, 3_000_000_004, b"abc"), "0A080110021A0408031004616263608A", "110A080110021A0408031004616263608A00"),
        # All zero: the timestamp is present although empty; its length byte
        # is the frame's one zero, which becomes the code 0x03.
        ((0, 0, 0, b""), "021A00444E", "03021A03444E00"),
    ],
)
def test_known_vectors(message, frame_hex, framed_hex):
    assert encode_frame(*message) == reference_encode_frame(*message) == bytes.fromhex(frame_hex)
    assert encode_framed(*message) == reference_encode_framed(*message) == bytes.fromhex(framed_hex)
    assert _encode_framed(*message) == bytes.fromhex(framed_hex)


def test_crc16_check_values():
    assert crc16(b"123456789") == 0x29B1
    assert crc16(b"") == 0xFFFF


@pytest.mark.parametrize(
    ("ts_ns", "parts"),
    [
        (0, (0, 0)),
        (1_500_000_000, (1, 500_000_000)),
        (-1, (0, -1)),
        (-1_500_000_000, (-1, -500_000_000)),
        (-2_000_000_000, (-2, 0)),
        (INT64_MAX, (9_223_372_036, 854_775_807)),
        (INT64_MIN, (-9_223_372_036, -854_775_808)),
    ],
)
def test_split_ts_truncates_toward_zero(ts_ns, parts):
    assert split_ts(ts_ns) == parts
    frames, _ = deframe(encode_framed(0, 0, ts_ns, b""))
    assert frames[0].ts_ns == ts_ns


def test_largest_header_is_36_bytes():
    # Both uint32 fields at their largest and both timestamp parts negative
    # (ten-byte varints each).
    frame = encode_frame(UINT32_MAX, UINT32_MAX, INT64_MIN, b"\x00payload")
    assert frame[0] == 36
    assert frame == oracle.encode_frame(UINT32_MAX, UINT32_MAX, *split_ts(INT64_MIN), b"\x00payload")
    [f], _ = deframe(encode_framed(UINT32_MAX, UINT32_MAX, INT64_MIN, b"\x00payload"))
    assert (f.stream_id, f.seq, f.ts_ns, bytes(f)) == (UINT32_MAX, UINT32_MAX, INT64_MIN, b"\x00payload")


@PROPERTIES
@given(
    stream_id=st.integers(0, UINT32_MAX),
    seq=st.integers(0, UINT32_MAX),
    ts_ns=st.integers(INT64_MIN, INT64_MAX),
    payload=st.binary(max_size=700),
)
def test_matches_the_oracle_and_the_native_decoder(stream_id, seq, ts_ns, payload):
    framed = encode_framed(stream_id, seq, ts_ns, payload)
    assert framed == reference_encode_framed(stream_id, seq, ts_ns, payload)
    assert framed == oracle.encode_framed(stream_id, seq, ts_ns, payload)
    assert encode_frame(stream_id, seq, ts_ns, payload) == reference_encode_frame(stream_id, seq, ts_ns, payload)
    # The native encoder the simulator stamps with gives the same bytes.
    assert _encode_framed(stream_id, seq, ts_ns, payload) == framed
    frames, consumed = deframe(framed)
    assert consumed == len(framed)
    [f] = frames
    assert (f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) == (stream_id, seq, ts_ns, payload)


@pytest.mark.parametrize("payload", [b"h\x00i", bytearray(b"h\x00i"), memoryview(b"h\x00i"), "h\x00i"])
def test_payload_types(payload):
    # Bytes-like objects are taken as they are, a str as its UTF-8 bytes.
    assert encode_frame(1, 1, 1, payload) == encode_frame(1, 1, 1, b"h\x00i")
    assert encode_frame(1, 1, 1, "\u00e9") == encode_frame(1, 1, 1, b"\xc3\xa9")


@pytest.mark.parametrize(
    ("args", "error"),
    [
        ((-1, 0, 0, b""), ValueError),  # stream_id below zero
        ((UINT32_MAX + 1, 0, 0, b""), ValueError),  # stream_id past 32 bits
        ((0, UINT32_MAX + 1, 0, b""), ValueError),  # seq past 32 bits
        ((0, 0, INT64_MAX + 1, b""), ValueError),  # ts_ns past 64 bits
        ((0, 0, INT64_MIN - 1, b""), ValueError),  # ts_ns below the signed 64-bit range
        ((0, 0, 1.5, b""), TypeError),  # float timestamp
        (("1", 0, 0, b""), TypeError),  # a str is not an int
        ((0, None, 0, b""), TypeError),
        ((0, 0, 0, 7), TypeError),  # int payload
        ((0, 0, 0, None), TypeError),
    ],
)
def test_bad_arguments(args, error):
    for encode in (encode_frame, encode_framed, reference_encode_frame, reference_encode_framed):
        with pytest.raises(error):
            encode(*args)


def test_public_encoders_are_the_native_ones(monkeypatch):
    # The reference's stuffing is Python: the public encoders never reach it.
    import kavro_schema.wire as wire

    def refused(data):
        raise AssertionError("the public encoder went through the Python reference")

    monkeypatch.setattr(wire, "cobs_encode", refused)
    monkeypatch.setattr(wire, "crc16", refused)
    assert encode_framed(1, 2, 3_000_000_004, b"abc") == bytes.fromhex("110A080110021A0408031004616263608A00")
    assert encode_frame(1, 2, 3_000_000_004, b"abc") == bytes.fromhex("0A080110021A0408031004616263608A")


@pytest.mark.parametrize(
    ("raw", "stuffed"),
    [
        (b"", b"\x01"),
        (b"\x00", b"\x01\x01"),
        (b"\x11\x22\x00\x33", b"\x03\x11\x22\x02\x33"),
        (b"\x01" * 254, b"\xff" + b"\x01" * 254),  # a full block ends the record
        (b"\x01" * 255, b"\xff" + b"\x01" * 254 + b"\x02\x01"),
        (b"\x01" * 253 + b"\x00", b"\xfe" + b"\x01" * 253 + b"\x01"),
        (b"\x01" * 254 + b"\x00", b"\xff" + b"\x01" * 254 + b"\x01\x01"),
    ],
)
def test_cobs_vectors(raw, stuffed):
    assert cobs_encode(raw) == stuffed
    assert cobs_decode(stuffed) == raw


@pytest.mark.parametrize(
    "bad",
    [
        b"\x00",  # a zero code byte
        b"\x03\x41",  # the block runs past the end of the record
        b"\x03\x00\x41",  # a zero byte inside a block
        b"\x02\x41\x05",  # the second block runs past the end
    ],
)
def test_cobs_decode_rejects(bad):
    with pytest.raises(ValueError):
        cobs_decode(bad)


@PROPERTIES
@given(st.binary(max_size=2000))
def test_cobs_round_trip_and_bound(data):
    stuffed = cobs_encode(data)
    assert 0 not in stuffed
    assert len(stuffed) <= len(data) + len(data) // 254 + 1
    assert cobs_decode(stuffed) == data


# -- Deframer -------------------------------------------------------------------

GOOD = [(7, i, i * 1_000_000 - 3, bytes([i]) * (i * 37) + b"\x00") for i in range(12)]


def damaged_crc() -> bytes:
    frame = bytearray(encode_frame(9, 9, 9, b"payload"))
    frame[-3] ^= 0x01  # a payload byte changed after the checksum was computed
    return cobs_encode(frame) + b"\x00"


def capture() -> tuple[bytes, int]:
    """Good frames with three damaged records and empty records between
    them, then half a frame; returns the bytes and the unfinished length."""
    records = [encode_framed(*m) for m in GOOD]
    records.insert(3, damaged_crc())
    records.insert(6, b"\x05\x41\x42\x00")  # not valid COBS
    records.insert(9, b"\x01\x01\x01\x00")  # decodes to a 2-byte frame
    records.insert(10, b"\x00\x00")  # empty records: nothing at all
    tail = encode_framed(8, 1, 1, b"unfinished")[:-5]
    return b"".join(records) + tail, len(tail)


def decoded(frames) -> list[tuple]:
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in frames]


@pytest.mark.parametrize("split", ["whole", "byte by byte", "random"])
def test_deframer_is_independent_of_chunking(split, capfd):
    data, tail = capture()
    if split == "whole":
        chunks = [data]
    elif split == "byte by byte":
        chunks = [data[i : i + 1] for i in range(len(data))]
    else:
        rng = random.Random(6)
        cuts = sorted(rng.sample(range(1, len(data)), 40))
        chunks = [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]
    d = Deframer()
    assert decoded(d.feed_all(chunks)) == GOOD
    assert (d.frames, d.damaged, d.oversized, d.pending, d.bytes_in) == (len(GOOD), 3, 0, tail, len(data))
    # Every damaged record was reported by the native decoder, once.
    assert capfd.readouterr().err.count("kavro-schema: ") == 3


def test_deframer_bounds_an_unfinished_record(capfd):
    # A record with no delimiter for a long stretch is dropped once it is
    # longer than max_record; decoding resumes after its zero byte.
    junk = bytes(range(1, 256)) * 8  # 2040 bytes without a zero
    data = encode_framed(1, 1, 1, b"before") + junk + b"\x00" + encode_framed(1, 2, 2, b"after")
    d = Deframer(max_record=100)
    frames = []
    for i in range(0, len(data), 64):
        frames += d.feed(data[i : i + 64])
        assert d.pending <= 100
    assert [bytes(f) for f in frames] == [b"before", b"after"]
    assert (d.frames, d.damaged, d.oversized, d.pending) == (2, 1, 1, 0)
    assert capfd.readouterr().err == ""  # dropped here, never seen by the native decoder


# Header times the encoders never write (they refuse a ts_ns beyond 64 bits)
# but a device may send: seconds * 10**9 + nanos beyond the range saturates,
# on the short-record path (deframe_columns), the general one (negative
# seconds take it) and the Frame's own arithmetic alike, and is exact where
# it fits, even where seconds * 10**9 alone would not.
@pytest.mark.parametrize(
    ("seconds", "nanos"),
    [
        (10**11, 0),  # once 7766279631452241920
        (9223372036, 854775807),
        (9223372036, 854775808),
        (9223372037, -(2**31)),
        (2**56 - 1, 2**31 - 1),
        (INT64_MAX, 999999999),
        (-9223372036, -854775808),
        (-9223372036, -854775809),
        (-9223372037, 2**31 - 1),
        (INT64_MIN, -(2**31)),
        (1700000000, 123456789),
    ],
)
def test_header_times_beyond_the_range_saturate_on_every_path(seconds, nanos):
    expected = min(max(seconds * 10**9 + nanos, INT64_MIN), INT64_MAX)
    record = oracle.stuff(oracle.encode_frame(5, 6, seconds, nanos, b"payload"))
    frames, _ = deframe(record)
    cols, _ = deframe_columns(record)
    saturated = expected in (INT64_MIN, INT64_MAX)
    decoder = StreamDecoder()
    fed = decoder.feed_columns(record * 3, rx_ns=1 if saturated else 0)
    assert decoder.clock().samples == 0  # a saturated time is no clock reading
    assert [f.ts_ns for f in frames] == [expected]
    assert cols.ts_ns.tolist() == [expected]
    assert fed.ts_ns.tolist() == [expected] * 3
    assert [bytes(f) for f in frames] == [b"payload"]  # a message all the same

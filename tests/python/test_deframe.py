"""Frame and deframe: decoding captured byte streams from Python."""

from __future__ import annotations

import random
import sys

import pytest

import kavro_schema
from kavro_schema import Frame, deframe

import oracle

EXAMPLE = bytes.fromhex("110A080110021A0408031004616263608A00")
ALL_ZERO = bytes.fromhex("03021A03444E00")


def test_module_surface():
    mod = kavro_schema._creader
    assert mod.__doc__ == "Native GIL-free CDC-ACM frame reader for kavro_schema."
    assert kavro_schema.Frame is mod.Frame
    assert kavro_schema.deframe is mod.deframe
    with pytest.raises(TypeError):
        Frame()


@pytest.mark.parametrize(
    ("payload", "shown"),
    [
        (b"", "b'' (0 bytes)"),
        (b"x", "b'x' (1 byte)"),
        (b"12345678", "b'12345678' (8 bytes)"),  # all of it: no dots
        (bytes(range(1, 17)), "b'\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08...' (16 bytes)"),
        # Python quotes a literal with ' in it with ": the dots stay inside.
        (b"it's a longer payload", 'b"it\'s a l..." (21 bytes)'),
    ],
)
def test_repr_shows_the_fields_and_the_head_of_the_payload(payload, shown):
    [f], _ = deframe(oracle.encode_framed(4294967295, 12, -1_500_000_000, payload))
    assert repr(f) == (
        f"Frame(stream_id=4294967295, seq=12, ts_ns=-1500000000, rx_ns=0, payload={shown})"
    )


def test_known_vectors_match_the_protobuf_oracle():
    # The native encoder's known outputs are what the real protobuf library
    # produces for the same header.
    assert oracle.encode_framed(1, 2, 3_000_000_004, b"abc") == EXAMPLE
    assert oracle.encode_framed(0, 0, 0, b"") == ALL_ZERO


def test_decodes_worked_example():
    frames, consumed = deframe(EXAMPLE)
    assert consumed == len(EXAMPLE)
    [f] = frames
    assert (f.stream_id, f.seq, f.ts_ns) == (1, 2, 3_000_000_004)
    assert bytes(f.payload) == b"abc"
    assert bytes(f) == b"abc"


@pytest.mark.parametrize(
    ("data", "count", "consumed"),
    [
        (b"", 0, 0),
        (b"\x05\x01\x02" * 1000, 0, 0),  # no delimiter: nothing consumed
        (b"\x00" * 5, 0, 5),  # empty records only
        ("\x00", 0, 1),  # a str is used as its UTF-8 bytes
        ("\u00e9\x00", 0, 3),  # ...and counted in them: two characters, three bytes
        (bytearray(EXAMPLE), 1, len(EXAMPLE)),
        (EXAMPLE + ALL_ZERO, 2, len(EXAMPLE) + len(ALL_ZERO)),
        (EXAMPLE + ALL_ZERO[:3], 1, len(EXAMPLE)),  # partial record kept back
    ],
)
def test_consumed_counts(data, count, consumed):
    frames, n = deframe(data)
    assert len(frames) == count
    assert n == consumed


def test_str_tail_is_kept_through_its_encoding():
    text = "\u00e9\x00abc"  # a damaged record, its delimiter, an unfinished record
    frames, consumed = deframe(text)
    assert (frames, consumed) == ([], 3)
    assert text.encode()[consumed:] == b"abc"  # as the docstring says; text[3:] is "bc"
    assert "UTF-8" in (deframe.__doc__ or "")


@pytest.mark.parametrize("bad", [memoryview(EXAMPLE), 5, None, [1, 2], "\ud800"])
def test_rejects_other_argument_types(bad):
    with pytest.raises(TypeError):
        deframe(bad)


def test_keyword_argument():
    frames, n = deframe(data=EXAMPLE)
    assert len(frames) == 1 and n == len(EXAMPLE)


def test_resumes_a_record_split_across_calls():
    stream = oracle.encode_framed(7, 1, 10, b"x" * 50) + oracle.encode_framed(7, 2, 11, b"y" * 50)
    cut = len(stream) - 20
    frames, consumed = deframe(stream[:cut])
    assert [f.seq for f in frames] == [1]
    tail = stream[consumed:cut]
    frames, consumed2 = deframe(tail + stream[cut:])
    assert [f.seq for f in frames] == [2]
    assert consumed2 == len(tail) + 20


def test_damaged_records_are_reported_and_skipped(capfd):
    altered = bytearray(oracle.encode_frame(9, 9, 0, 0, b"payload"))
    altered[-4] ^= 0x20
    stream = (
        EXAMPLE
        + bytes([0x09, 1, 2, 3, 4, 5, 6, 0])  # bad COBS, 7 bytes
        + oracle.stuff(bytes(altered))  # CRC mismatch
        + bytes([1, 1, 1, 0])  # decodes to a 2-byte frame
        + oracle.stuff(oracle.frame_from_header(b"\x08\x80", b""))  # truncated varint
        + ALL_ZERO
    )
    frames, consumed = deframe(stream)
    assert [f.stream_id for f in frames] == [1, 0]
    assert consumed == len(stream)
    assert capfd.readouterr().err == (
        "kavro-schema: COBS decode failed (7 bytes)\n"
        "kavro-schema: frame decode dropped: crc_mismatch\n"
        "kavro-schema: frame decode dropped: frame_too_short\n"
        "kavro-schema: frame decode dropped: header_parse_error\n"
    )


def test_payload_view_is_read_only_and_zero_copy():
    [f], _ = deframe(oracle.encode_framed(1, 1, 1, b"hello"))
    view = f.payload
    assert view.readonly
    assert (view.format, view.itemsize, view.ndim, view.shape) == ("B", 1, 1, (5,))
    with pytest.raises(TypeError):
        view[0] = 0
    with pytest.raises(TypeError):
        memoryview(f)[0:1] = b"x"  # the frame's own buffer is read-only too
    # Every view of one frame points at the same bytes.
    assert f.payload.tobytes() == view.tobytes() == b"hello"
    assert view.obj is f


def test_view_outlives_the_frame():
    frames, _ = deframe(oracle.encode_framed(1, 1, 1, b"keep me"))
    view = frames[0].payload
    del frames
    assert view.tobytes() == b"keep me"


def test_empty_payload():
    [f], _ = deframe(ALL_ZERO)
    assert len(f.payload) == 0
    assert bytes(f) == b""


def test_frame_attributes_are_read_only():
    [f], _ = deframe(EXAMPLE)
    for name in ("stream_id", "seq", "ts_ns", "payload"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)


def test_attribute_lookup_does_not_depend_on_the_name_object():
    # Names in compiled code are interned; a name built at run time is an
    # equal but distinct string and must find the same properties.
    [f], _ = deframe(EXAMPLE)
    for name in ("stream_id", "seq", "ts_ns", "payload"):
        built = "".join(list(name))
        assert built is not name
        assert getattr(f, built) == getattr(f, name)
    assert isinstance(type(f).__dict__["seq"].__get__(f), int)
    assert f.__class__ is Frame
    with pytest.raises(AttributeError):
        f.no_such_attribute  # noqa: B018


@pytest.mark.parametrize(
    ("seconds", "nanos", "ts_ns"),
    [
        (1, 5, 1_000_000_005),
        (-1, 0, -1_000_000_000),
        (-1, -500_000_000, -1_500_000_000),
        (0, -1, -1),
        (0, 2_000_000_000, 2_000_000_000),  # over-large nanos added unchanged
        # A time beyond the 64-bit range saturates at its end: a wrapped one
        # would pass for an ordinary time.
        (2**63 - 1, 0, 2**63 - 1),
        (-(2**63), -1, -(2**63)),
        (10**11, 0, 2**63 - 1),
    ],
)
def test_ts_ns(seconds, nanos, ts_ns):
    data = oracle.stuff(oracle.encode_frame(3, 4, seconds, nanos, b""))
    [f], _ = deframe(data)
    assert f.ts_ns == ts_ns


def test_headers_from_protobuf_decode_with_the_same_fields():
    rng = random.Random(5)
    sent = []
    stream = bytearray()
    for _ in range(300):
        fields = (
            rng.choice([0, 1, rng.getrandbits(32)]),
            rng.choice([0, rng.getrandbits(32)]),
            rng.randint(-(2**63), 2**63 - 1) if rng.random() < 0.3 else rng.randint(-5, 5),
            rng.randint(-(2**31), 2**31 - 1) if rng.random() < 0.3 else rng.randint(0, 999_999_999),
            rng.randbytes(rng.choice([0, 1, 16, 300, 5000])),
        )
        sent.append(fields)
        stream += oracle.stuff(oracle.encode_frame(*fields))
    frames, consumed = deframe(bytes(stream))
    assert consumed == len(stream)
    assert len(frames) == len(sent)
    for f, (sid, seq, sec, nanos, payload) in zip(frames, sent):
        assert (f.stream_id, f.seq) == (sid, seq)
        assert f.ts_ns == oracle.join_ts(sec, nanos)
        assert f.payload == payload


def test_header_without_timestamp_and_unknown_fields():
    header = oracle.Header(stream_id=5).SerializeToString() + b"\x48\x01"  # field 9
    [f], _ = deframe(oracle.stuff(oracle.frame_from_header(header, b"p")))
    assert (f.stream_id, f.seq, f.ts_ns, bytes(f)) == (5, 0, 0, b"p")


def test_random_chunking_matches_whole_input():
    rng = random.Random(11)
    stream = b"".join(
        oracle.encode_framed(i % 3, i, i * 1000, rng.randbytes(rng.randint(0, 400)))
        for i in range(200)
    )
    whole, _ = deframe(stream)
    got = []
    pending = b""
    pos = 0
    while pos < len(stream):
        n = rng.randint(1, 700)
        pending += stream[pos : pos + n]
        pos += n
        frames, consumed = deframe(pending)
        got.extend(frames)
        pending = pending[consumed:]
    assert pending == b""
    assert [(f.seq, bytes(f)) for f in got] == [(f.seq, bytes(f)) for f in whole]


@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_large_capture_decodes_like_its_records_one_by_one(kind, capfd):
    """Megabytes of short and long records, some damaged, with frames far
    longer than the decoder's working chunks and an unfinished record of
    several hundred KiB at the end."""
    rng = random.Random(23)
    parts, expected, damaged = [], [], 0
    for i in range(4000):
        size = rng.randint(200_000, 700_000) if rng.random() < 0.004 else rng.randint(0, 60)
        payload = rng.randbytes(size)
        record = bytearray(oracle.encode_framed(i % 5, i, i * 7, payload))
        if rng.random() < 0.02:
            pos = rng.randrange(len(record) - 1)
            record[pos] = record[pos] % 255 + 1  # another non-zero byte
            damaged += 1
        else:
            expected.append((i % 5, i, i * 7, payload))
        parts.append(bytes(record))
    tail = oracle.encode_framed(1, 1, 1, rng.randbytes(600_000))[:-1]
    stream = b"".join(parts) + tail

    frames, consumed = deframe(kind(stream))

    assert consumed == len(stream) - len(tail)
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in frames] == expected
    assert len(capfd.readouterr().err.splitlines()) == damaged


def test_refcounts_do_not_leak():
    frames, _ = deframe(EXAMPLE * 3)
    f = frames[0]
    before = sys.getrefcount(f)
    for _ in range(100):
        f.payload.release()
    assert sys.getrefcount(f) == before

    # Every frame holds its type, and gives it back when freed.
    type_refs = sys.getrefcount(Frame)
    more, _ = deframe(EXAMPLE * 50)
    assert sys.getrefcount(Frame) == type_refs + 50
    del more
    assert sys.getrefcount(Frame) == type_refs

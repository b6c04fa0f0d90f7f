"""deframe against a pure-Python model of the decoder, over random message
streams with random damage, fed whole and in random chunks."""

from __future__ import annotations

from google.protobuf.message import DecodeError
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavro_schema import deframe
from kavro_schema.wire import cobs_decode, crc16, encode_framed

import oracle

MESSAGE = st.tuples(
    st.integers(0, 2**32 - 1),
    st.integers(0, 2**32 - 1),
    st.integers(-(2**63), 2**63 - 1),
    st.binary(max_size=600),
)

# A damage applied to one record: (kind, position seed, byte).
DAMAGE = st.tuples(st.sampled_from(["flip", "truncate", "garbage", "zeros"]), st.integers(0, 2**16), st.integers(1, 255))


def model_decode(stream: bytes) -> tuple[list[tuple[int, int, int, bytes]], int]:
    """What the decoder must return, written from the format's rules."""
    out = []
    parts = stream.split(b"\x00")
    consumed = len(stream) - len(parts[-1])
    for record in parts[:-1]:
        if not record:
            continue
        try:
            frame = cobs_decode(record)
        except ValueError:
            continue
        if len(frame) < 3 or frame[0] + 3 > len(frame):
            continue
        if crc16(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
            continue
        try:
            header = oracle.Header.FromString(frame[1 : 1 + frame[0]])
        except DecodeError:
            continue
        ts = oracle.join_ts(header.ts.seconds, header.ts.nanos)
        out.append((header.stream_id, header.seq, ts, frame[1 + frame[0] : -2]))
    return out, consumed


def damage(record: bytes, kind: str, seed: int, byte: int) -> bytes:
    body = record[:-1]  # without its delimiter
    if kind == "flip":
        i = seed % len(body)
        return body[:i] + bytes([body[i] ^ byte]) + body[i + 1 :] + b"\x00"
    if kind == "truncate":
        return body[: seed % len(body)] + b"\x00"
    if kind == "garbage":
        return bytes([byte]) * (1 + seed % 40) + b"\x00" + record
    return b"\x00" * (1 + seed % 3) + record


def feed_in_chunks(stream: bytes, cuts: list[int]) -> tuple[list, int]:
    frames: list = []
    pending = b""
    pos = 0
    consumed_total = 0
    for cut in [*cuts, len(stream)]:
        end = min(len(stream), pos + cut)
        pending += stream[pos:end]
        pos = end
        got, consumed = deframe(pending)
        frames.extend(got)
        consumed_total += consumed
        pending = pending[consumed:]
    return frames, consumed_total


def as_tuples(frames) -> list[tuple[int, int, int, bytes]]:
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]


@settings(max_examples=200, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(
    messages=st.lists(MESSAGE, max_size=30),
    damages=st.dictionaries(st.integers(0, 29), DAMAGE, max_size=6),
    tail=st.binary(max_size=20).filter(lambda b: 0 not in b),
    cuts=st.lists(st.integers(1, 2000), max_size=10),
)
def test_deframe_matches_the_model(messages, damages, tail, cuts, capfd):
    records = [encode_framed(*m) for m in messages]
    for index, (kind, seed, byte) in damages.items():
        if index < len(records):
            records[index] = damage(records[index], kind, seed, byte)
    stream = b"".join(records) + tail

    expected, expected_consumed = model_decode(stream)
    frames, consumed = deframe(stream)
    assert as_tuples(frames) == expected
    assert consumed == expected_consumed

    # Undamaged messages always come through, in order.
    intact = [m for i, m in enumerate(messages) if i not in damages]
    it = iter(expected)
    assert all(any(m == e for e in it) for m in intact)

    chunked, chunked_consumed = feed_in_chunks(stream, cuts)
    assert as_tuples(chunked) == expected
    assert chunked_consumed == expected_consumed
    capfd.readouterr()  # damaged records are reported on stderr; only drained here

"""The wire format in pure Python: encoding messages, and cutting a captured
stream into frames chunk by chunk.

`encode_frame` and `encode_framed` give the bytes for one message: a
length-prefixed protobuf header, the payload and a CRC-16, then (for
`encode_framed`) COBS stuffing and the zero delimiter. They check their
arguments here and encode with the native codec (a few microseconds a
message). They serve tools and tests that have to play the device's side of
the link, where no `Reader` is involved: the simulated device, the `send`
command, hand-made captures.

`reference_encode_frame` and `reference_encode_framed` are the same encoding
written out in Python, field by field: the readable account of the format,
which the tests hold the native encoder to, byte for byte.

`Deframer` feeds a byte stream of any length through the native `deframe` in
chunks, keeping the unfinished record between chunks, and keeps an account of
the records it saw: decoded, damaged, and unfinished at the end.
"""

from __future__ import annotations

import binascii
import operator
from collections.abc import Iterable
from typing import Callable, TypeVar, Union

from kavro_schema._creader import Columns, Frame, _encode_frame, _encode_framed, deframe, deframe_columns

_Batch = TypeVar("_Batch", list[Frame], Columns)

__all__ = [
    "Deframer",
    "cobs_decode",
    "cobs_encode",
    "crc16",
    "encode_frame",
    "encode_framed",
    "reference_encode_frame",
    "reference_encode_framed",
    "split_ts",
]

Payload = Union[bytes, bytearray, memoryview, str]

_NS_PER_S = 1_000_000_000
_UINT32_MAX = 2**32 - 1
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_UINT64_MASK = 2**64 - 1

# Header field tags: field number << 3 | wire type (0 varint, 2 length-delimited).
_TAG_STREAM_ID = 0x08
_TAG_SEQ = 0x10
_TAG_TS = 0x1A
_TAG_SECONDS = 0x08
_TAG_NANOS = 0x10


def _int_arg(name: str, value: object, low: int, high: int, what: str) -> int:
    """`value` as an int in [low, high]; TypeError for non-integers (floats
    included), ValueError for integers out of range."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = operator.index(value)  # type: ignore[arg-type]
    if not low <= number <= high:
        raise ValueError(f"{name} must be {what} ({low}..{high}), got {number}")
    return number


def _payload_bytes(payload: Payload) -> bytes:
    if isinstance(payload, str):
        return payload.encode("utf-8")
    if isinstance(payload, (bytes, bytearray, memoryview)):
        return bytes(payload)
    raise TypeError(
        f"payload must be bytes, bytearray, memoryview or str, not {type(payload).__name__}"
    )


def split_ts(ts_ns: int) -> tuple[int, int]:
    """Splits nanoseconds into (seconds, nanos), both truncated toward zero:
    1.5 s gives (1, 500000000), -1 ns gives (0, -1), -1.5 s gives
    (-1, -500000000). `seconds * 10**9 + nanos` is always `ts_ns` again."""
    ts_ns = _int_arg("ts_ns", ts_ns, _INT64_MIN, _INT64_MAX, "a signed 64-bit count")
    seconds = abs(ts_ns) // _NS_PER_S
    if ts_ns < 0:
        seconds = -seconds
    return seconds, ts_ns - seconds * _NS_PER_S


def _varint(value: int) -> bytes:
    """Protobuf base-128 varint; a negative value is taken as its 64-bit two's
    complement, which always takes ten bytes (int32 fields too, by the
    protobuf rules)."""
    value &= _UINT64_MASK
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _header(stream_id: int, seq: int, seconds: int, nanos: int) -> bytes:
    # Fields in number order; the uint32 fields and the timestamp's parts are
    # left out when zero, the timestamp itself is always present.
    ts = bytearray()
    if seconds:
        ts += bytes([_TAG_SECONDS]) + _varint(seconds)
    if nanos:
        ts += bytes([_TAG_NANOS]) + _varint(nanos)
    out = bytearray()
    if stream_id:
        out += bytes([_TAG_STREAM_ID]) + _varint(stream_id)
    if seq:
        out += bytes([_TAG_SEQ]) + _varint(seq)
    out += bytes([_TAG_TS, len(ts)]) + ts  # at most 22 bytes: one length byte
    return bytes(out)


def crc16(data: bytes | bytearray | memoryview) -> int:
    """CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final
    XOR) of `data`; 0x29B1 for b"123456789", 0xFFFF for no bytes."""
    return binascii.crc_hqx(data, 0xFFFF)


def _checked(stream_id: object, seq: object, ts_ns: object, payload: Payload) -> tuple[int, int, int, bytes]:
    stream_id = _int_arg("stream_id", stream_id, 0, _UINT32_MAX, "an unsigned 32-bit value")
    seq = _int_arg("seq", seq, 0, _UINT32_MAX, "an unsigned 32-bit value")
    ts_ns = _int_arg("ts_ns", ts_ns, _INT64_MIN, _INT64_MAX, "a signed 64-bit count")
    return stream_id, seq, ts_ns, _payload_bytes(payload)


def encode_frame(stream_id: int, seq: int, ts_ns: int, payload: Payload) -> bytes:
    """The unstuffed frame: header length, protobuf header, payload, CRC-16 of
    all of it, low byte first.

    `stream_id` and `seq` are unsigned 32-bit, `ts_ns` signed 64-bit
    nanoseconds (split as `split_ts` does); `payload` is bytes-like, or a str
    sent as UTF-8. Raises TypeError for a wrong type and ValueError for an int
    out of range. Encoded natively; `reference_encode_frame` gives the same
    bytes."""
    return _encode_frame(*_checked(stream_id, seq, ts_ns, payload))


def reference_encode_frame(stream_id: int, seq: int, ts_ns: int, payload: Payload) -> bytes:
    """`encode_frame` written out in Python: the reference the native encoder
    is tested against."""
    stream_id = _int_arg("stream_id", stream_id, 0, _UINT32_MAX, "an unsigned 32-bit value")
    seq = _int_arg("seq", seq, 0, _UINT32_MAX, "an unsigned 32-bit value")
    seconds, nanos = split_ts(ts_ns)
    body = _payload_bytes(payload)
    header = _header(stream_id, seq, seconds, nanos)
    frame = bytearray([len(header)])
    frame += header
    frame += body
    frame += crc16(frame).to_bytes(2, "little")
    return bytes(frame)


def cobs_encode(data: bytes | bytearray | memoryview) -> bytes:
    """COBS (Cheshire and Baker) stuffing without a delimiter: b"" gives
    b"\\x01", 254 non-zero bytes give 0xFF and those bytes, and the result
    never holds a zero byte. One pass over the input, in slices."""
    data = bytes(data)
    out = bytearray()
    start = 0
    n = len(data)
    while True:
        zero = data.find(b"\x00", start, start + 254)
        if zero >= 0:
            # A block that ends in an (implied) zero.
            out.append(zero - start + 1)
            out += data[start:zero]
            start = zero + 1
            continue
        end = min(start + 254, n)
        if end - start == 254:
            # A full block: no zero implied. A record that ends right here
            # gets no further (empty) block.
            out.append(0xFF)
            out += data[start:end]
            start = end
            if start == n:
                return bytes(out)
            continue
        # The last block of the record.
        out.append(end - start + 1)
        out += data[start:end]
        return bytes(out)


def cobs_decode(data: bytes | bytearray | memoryview) -> bytes:
    """Inverse of `cobs_encode` for one record without its delimiter; raises
    ValueError for a zero byte or a block that runs past the end."""
    data = bytes(data)
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        code = data[i]
        end = i + code
        if code == 0 or end > n:
            raise ValueError(f"not a COBS record: bad block code {code} at offset {i}")
        block = data[i + 1 : end]
        if 0 in block:
            raise ValueError(f"not a COBS record: zero byte in the block at offset {i}")
        out += block
        if end < n and code != 0xFF:
            out.append(0)
        i = end
    return bytes(out)


def encode_framed(stream_id: int, seq: int, ts_ns: int, payload: Payload) -> bytes:
    """The bytes to put on the link for one message: the COBS-stuffed frame
    and its zero delimiter. Arguments as for `encode_frame`. Encoded
    natively; `reference_encode_framed` gives the same bytes."""
    return _encode_framed(*_checked(stream_id, seq, ts_ns, payload))


def reference_encode_framed(stream_id: int, seq: int, ts_ns: int, payload: Payload) -> bytes:
    """`encode_framed` written out in Python: the reference the native
    encoder is tested against."""
    return cobs_encode(reference_encode_frame(stream_id, seq, ts_ns, payload)) + b"\x00"


class Deframer:
    """Decodes a byte stream that arrives in chunks of any size, with
    `deframe`, and counts what it saw.

    `feed(chunk)` returns the frames completed by that chunk, in stream
    order. The unfinished record after the last zero byte is kept for the next
    chunk; it is never longer than `max_record` bytes: a longer one is
    dropped and counted as damaged (`oversized`), and the stream is taken up
    again after its delimiter, so memory stays bounded on any input.

    A record is a non-empty run of bytes ended by a zero byte. Every record
    is either decoded into one frame or damaged. The native decoder reports
    each damaged record on standard error, one line each, except the
    oversized ones, which never reach it.

    One thread at a time; `feed` copies the chunk once into the pending
    buffer and hands that to `deframe` only when the chunk holds a zero.
    """

    def __init__(self, max_record: int = 64 * 1024 * 1024) -> None:
        if max_record < 1:
            raise ValueError("max_record must be at least 1")
        self.max_record = max_record
        self.frames = 0  # records decoded into a frame
        self.damaged = 0  # records that failed to decode, oversized ones included
        self.oversized = 0  # records longer than max_record, skipped
        self.bytes_in = 0  # bytes fed
        self._pending = bytearray()
        self._skipping = False  # inside an oversized record, until its zero byte

    @property
    def pending(self) -> int:
        """Bytes of the unfinished record held for the next chunk."""
        return len(self._pending)

    def feed(self, chunk: bytes | bytearray | memoryview) -> list[Frame]:
        return self._feed(chunk, deframe, [])

    def feed_columns(self, chunk: bytes | bytearray | memoryview) -> Columns:
        """`feed`, the frames delivered as one `Columns` batch (counted and
        kept back exactly as `feed` does)."""
        return self._feed(chunk, deframe_columns, _no_columns())

    def _feed(
        self,
        chunk: bytes | bytearray | memoryview,
        decode: Callable[[bytearray], tuple[_Batch, int]],
        nothing: _Batch,
    ) -> _Batch:
        chunk = memoryview(chunk).cast("B")
        self.bytes_in += len(chunk)
        if self._skipping:
            zero = bytes(chunk).find(b"\x00") if len(chunk) else -1
            if zero < 0:
                return nothing
            self._skipping = False
            chunk = chunk[zero + 1 :]
        pending = self._pending
        start = len(pending)
        pending += chunk
        if pending.find(b"\x00", start) < 0:
            # No delimiter arrived: nothing to decode yet.
            self._check_oversized()
            return nothing
        frames, used = decode(pending)
        records = sum(1 for record in pending[:used].split(b"\x00") if record)
        self.frames += len(frames)
        self.damaged += records - len(frames)
        del pending[:used]
        self._check_oversized()
        return frames

    def feed_all(self, chunks: Iterable[bytes | bytearray | memoryview]) -> list[Frame]:
        frames: list[Frame] = []
        for chunk in chunks:
            frames.extend(self.feed(chunk))
        return frames

    def _check_oversized(self) -> None:
        if len(self._pending) > self.max_record:
            self._pending.clear()
            self._skipping = True
            self.oversized += 1
            self.damaged += 1


def _no_columns() -> Columns:
    return deframe_columns(b"")[0]

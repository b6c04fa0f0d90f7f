"""Independent encoders for the tests: the real protobuf library for the
header, the PyPI ``cobs`` package for stuffing and ``binascii.crc_hqx`` for the
checksum. None of it shares code with the package under test."""

from __future__ import annotations

import binascii

from cobs import cobs
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf import timestamp_pb2  # noqa: F401  (registers the import)


def _header_class():
    pool = descriptor_pool.Default()
    try:
        return message_factory.GetMessageClass(
            pool.FindMessageTypeByName("kavro_schema.v1.wire.Header")
        )
    except KeyError:
        pass
    fdp = descriptor_pb2.FileDescriptorProto(
        name="kavro_schema/v1/wire/header.proto",
        package="kavro_schema.v1.wire",
        syntax="proto3",
        dependency=["google/protobuf/timestamp.proto"],
    )
    msg = fdp.message_type.add(name="Header")
    f = descriptor_pb2.FieldDescriptorProto
    msg.field.add(name="stream_id", number=1, type=f.TYPE_UINT32, label=f.LABEL_OPTIONAL)
    msg.field.add(name="seq", number=2, type=f.TYPE_UINT32, label=f.LABEL_OPTIONAL)
    msg.field.add(
        name="ts",
        number=3,
        type=f.TYPE_MESSAGE,
        type_name=".google.protobuf.Timestamp",
        label=f.LABEL_OPTIONAL,
    )
    pool.Add(fdp)
    return message_factory.GetMessageClass(
        pool.FindMessageTypeByName("kavro_schema.v1.wire.Header")
    )


Header = _header_class()


def crc16(data: bytes) -> int:
    return binascii.crc_hqx(data, 0xFFFF)


def join_ts(seconds: int, nanos: int) -> int:
    """A header's time in nanoseconds as the decoders give it: a time beyond
    the 64-bit range saturates at its end."""
    return max(-(2**63), min(2**63 - 1, seconds * 1_000_000_000 + nanos))


def split_ts(ts_ns: int) -> tuple[int, int]:
    """Seconds and nanoseconds, both truncated toward zero."""
    seconds = abs(ts_ns) // 1_000_000_000 * (1 if ts_ns >= 0 else -1)
    return seconds, ts_ns - seconds * 1_000_000_000


def frame_from_header(header_bytes: bytes, payload: bytes) -> bytes:
    body = bytes([len(header_bytes)]) + header_bytes + payload
    return body + crc16(body).to_bytes(2, "little")


def encode_frame(stream_id: int, seq: int, ts_seconds: int, ts_nanos: int, payload: bytes) -> bytes:
    header = Header(stream_id=stream_id, seq=seq)
    header.ts.seconds = ts_seconds
    header.ts.nanos = ts_nanos
    header.ts.SetInParent()  # present even when both parts are zero
    return frame_from_header(header.SerializeToString(), payload)


def stuff(frame: bytes) -> bytes:
    return cobs.encode(frame) + b"\x00"


def encode_framed(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
    seconds, nanos = split_ts(ts_ns)
    return stuff(encode_frame(stream_id, seq, seconds, nanos, payload))


def damaged_records() -> list[tuple[str, bytes, str]]:
    """One damaged record of each kind the decoder tells apart: (the field of
    the damage counters it adds to, the record with its delimiter, the line
    the library writes for it)."""
    bad_crc = bytearray(encode_frame(9, 9, 0, 0, b"payload"))
    bad_crc[-4] ^= 0x20
    overflow = bytes([50]) + b"xy"  # a header of 50 bytes in a 5-byte frame
    return [
        ("damaged_cobs", bytes([0x09, 1, 2, 3, 4, 5, 6, 0]),
         "kavro-schema: COBS decode failed (7 bytes)"),
        ("damaged_too_short", bytes([1, 1, 1, 0]),
         "kavro-schema: frame decode dropped: frame_too_short"),
        ("damaged_header_len", stuff(overflow + crc16(overflow).to_bytes(2, "little")),
         "kavro-schema: frame decode dropped: header_len_overflow"),
        ("damaged_crc", stuff(bytes(bad_crc)),
         "kavro-schema: frame decode dropped: crc_mismatch"),
        ("damaged_header", stuff(frame_from_header(b"\x08\x80", b"")),
         "kavro-schema: frame decode dropped: header_parse_error"),
    ]

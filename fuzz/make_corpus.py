"""Writes the seed corpus of the fuzz targets: valid frames and streams made
with the pure-Python codec, plus damaged and edge-case variants.

    python fuzz/make_corpus.py OUT_DIR

Creates OUT_DIR/fuzz_stream, OUT_DIR/fuzz_frame, OUT_DIR/fuzz_cobs,
OUT_DIR/fuzz_columns, OUT_DIR/fuzz_capture and OUT_DIR/fuzz_record.
"""

from __future__ import annotations

import os
import random
import struct
import sys

from kavro_schema.wire import cobs_encode, crc16, encode_frame, encode_framed

MESSAGES = [
    (1, 2, 3_000_000_004, b"abc"),
    (0, 0, 0, b""),
    (4294967295, 4294967295, -(2**63), b"\x00" * 7),
    (7, 1, 2**63 - 1, bytes(range(256))),
    (3, 9, -1_500_000_000, b"x" * 600),
]


def varint(value: int) -> bytes:
    value &= 2**64 - 1
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def frame_with_time(seconds: int, nanos: int) -> bytes:
    """A frame whose header time the encoders never write: its nanosecond
    count lies beyond the signed 64-bit range (or at its very end)."""
    ts = b"\x08" + varint(seconds) + b"\x10" + varint(nanos)
    header = b"\x08\x01\x10\x02\x1a" + bytes([len(ts)]) + ts
    body = bytes([len(header)]) + header + b"t"
    return body + crc16(body).to_bytes(2, "little")


# seconds 10**11 (short enough for the short-record path), just past each
# end, and the largest seconds the short-record path reads.
BEYOND = [(10**11, 0), (9223372036, 854775808), (-9223372036, -854775809), (2**56 - 1, 2**31 - 1)]


# Captures as `listen --save` writes them, and as other tools do: blocks
# made here, in either byte order, so that the seeds need no package.
def block(kind: int, body: bytes, e: str = "<") -> bytes:
    body += bytes(-len(body) % 4)
    return struct.pack(e + "II", kind, len(body) + 12) + body + struct.pack(e + "I", len(body) + 12)


def options(items: list[tuple[int, bytes]], e: str = "<") -> bytes:
    if not items:
        return b""
    out = b"".join(struct.pack(e + "HH", code, len(v)) + v + bytes(-len(v) % 4) for code, v in items)
    return out + struct.pack(e + "HH", 0, 0)


def capture(packets: list[tuple[int, int, bytes, str]], interfaces: list[tuple[str, int]], e: str = "<") -> bytes:
    """A section, its interfaces (name, link type) and packets (interface,
    time in ns, data, damage reason or "")."""
    out = block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1)
                + options([(4, b"kavro-schema")], e), e)
    for name, link in interfaces:
        out += block(1, struct.pack(e + "HHI", link, 0, 0) + options([(2, name.encode()), (9, b"\x09")], e), e)
    for iface, ns, data, damage in packets:
        body = struct.pack(e + "IIIII", iface, ns >> 32, ns & 0xFFFFFFFF, len(data), len(data))
        body += data + bytes(-len(data) % 4)
        body += options([(1, b"damaged record: " + damage.encode())] if damage else [], e)
        out += block(6, body, e)
    return out


def pcap(packets: list[bytes], e: str = "<") -> bytes:
    out = struct.pack(e + "IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 0, 147)
    for i, data in enumerate(packets):
        out += struct.pack(e + "IIII", 1_700_000_000 + i, i, len(data), len(data)) + data
    return out


def write(folder: str, name: str, data: bytes) -> None:
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main() -> None:
    out = sys.argv[1]
    rng = random.Random(1)
    dirs = {t: os.path.join(out, t)
            for t in ("fuzz_stream", "fuzz_frame", "fuzz_cobs", "fuzz_columns", "fuzz_capture",
                      "fuzz_record")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)

    frames = [encode_frame(*m) for m in MESSAGES]
    for i, frame in enumerate(frames):
        write(dirs["fuzz_frame"], f"frame{i}", frame)
        damaged = bytearray(frame)
        damaged[rng.randrange(len(damaged))] ^= 0x10
        write(dirs["fuzz_frame"], f"damaged{i}", bytes(damaged))
        write(dirs["fuzz_cobs"], f"stuffed{i}", cobs_encode(frame))
        write(dirs["fuzz_cobs"], f"raw{i}", frame)
    for i, (seconds, nanos) in enumerate(BEYOND):
        write(dirs["fuzz_frame"], f"beyond{i}", frame_with_time(seconds, nanos))
    # A header with an unknown field and one without a timestamp.
    write(dirs["fuzz_frame"], "unknown_field", bytes.fromhex("04080548011a00") + b"\x00\x00")
    write(dirs["fuzz_cobs"], "full_block", b"\xff" + b"\x01" * 254 + b"\x02\x01")

    stream = b"".join(encode_framed(*m) for m in MESSAGES)
    # fuzz_stream reads a cut count and up to eight 16-bit cut points first.
    prefix = bytes([0x02, 0x10, 0x00, 0x07, 0x00])
    write(dirs["fuzz_stream"], "stream", prefix + stream)
    write(dirs["fuzz_stream"], "with_garbage", prefix + b"\x09\x01\x02\x00" + stream + b"\x05\x01")
    write(dirs["fuzz_stream"], "zeros", prefix + b"\x00" * 16)
    # fuzz_columns reads its input the same way as fuzz_stream.
    for name in ("stream", "with_garbage", "zeros"):
        with open(os.path.join(dirs["fuzz_stream"], name), "rb") as f:
            write(dirs["fuzz_columns"], name, f.read())
    beyond = b"".join(cobs_encode(frame_with_time(*t)) + b"\x00" for t in BEYOND)
    write(dirs["fuzz_columns"], "beyond", prefix + beyond + stream)
    # fuzz_record: a flag byte (also as a damaged record), then a read's bytes.
    write(dirs["fuzz_record"], "stream", b"\x00" + stream)
    write(dirs["fuzz_record"], "with_garbage", b"\x01\x09\x01\x02\x00" + stream + b"\x05zz\x00\x05\x01")

    # fuzz_capture reads where the file's head ends and a batch size first.
    t0 = 1_700_000_000_000_000_000
    packets = [(i % 2, t0 + i, f, "") for i, f in enumerate(frames)]
    packets += [(1, t0 + 9, b"\x01\x01\x01", "frame_too_short"), (2, t0, b"foreign", ""),
                (0, t0 + 10, b"\x05\x00\x00", "COBS")]
    devices = [("/dev/ttyA", 147), ("/dev/ttyB", 147), ("can0", 1)]
    for e, name in (("<", "little"), (">", "big")):
        whole = capture(packets, devices, e)
        write(dirs["fuzz_capture"], f"capture_{name}", bytes([7, 3]) + whole)
        write(dirs["fuzz_capture"], f"cut_{name}", bytes([12, 0]) + whole[: len(whole) * 2 // 3])
        write(dirs["fuzz_capture"], f"pcap_{name}", bytes([5, 1]) + pcap(frames, e))
    write(dirs["fuzz_capture"], "two_sections",
          bytes([0, 255]) + capture(packets[:3], devices[:1]) + capture(packets[3:], devices[1:] + devices[:1]))


if __name__ == "__main__":
    main()

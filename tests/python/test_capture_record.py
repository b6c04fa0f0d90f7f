"""Recording natively: a Reader's (or a group member's) I/O thread records
what it reads to a pcapng capture through a `Recording`. The file is what
`CaptureWriter` writes for the same packets, and what the writers of old (on
python-pcapng) wrote; a writer that falls behind counts what it dropped, in
`stats()` and in the file; and neither of the recording's threads ever takes
the interpreter lock."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import kavro_schema
from kavro_schema.wire import cobs_encode, encode_frame, encode_framed

pytestmark = pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="this build has no Reader")

from kavro_schema import Reader, ReaderGroup  # noqa: E402
from kavro_schema.capture import CAPTURE_FORMAT, DAMAGED_PREFIX, CaptureWriter, Recording  # noqa: E402

WAIT_S = 30.0  # bound of every wait on a condition


def wait_for(condition, what: str) -> None:
    deadline = time.monotonic() + WAIT_S
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.002)


def blocks(data: bytes) -> list[tuple[int, bytes]]:
    """(type, whole block) of each block of a little-endian capture, after
    checking that the blocks fill it exactly."""
    out = []
    at = 0
    while at < len(data):
        kind, length = struct.unpack_from("<II", data, at)
        assert length >= 12 and at + length <= len(data), f"block at {at}"
        assert struct.unpack_from("<I", data, at + length - 4)[0] == length
        out.append((kind, data[at : at + length]))
        at += length
    return out


def packets(data: bytes) -> list[tuple[int, int, bytes, str]]:
    """(interface, time, data, comment) of each packet block."""
    out = []
    for kind, b in blocks(data):
        if kind != 6:
            continue
        iface, high, low, caplen = struct.unpack_from("<IIII", b, 8)
        body = b[28 : 28 + caplen]
        comment = ""
        at = 28 + (caplen + 3) // 4 * 4
        while at + 4 <= len(b) - 4:
            code, n = struct.unpack_from("<HH", b, at)
            if code == 0:
                break
            if code == 1:
                comment = b[at + 4 : at + 4 + n].decode()
            at += 4 + (n + 3) // 4 * 4
        out.append((iface, high << 32 | low, body, comment))
    return out


def statistics(data: bytes) -> list[dict[str, int]]:
    """interface, isb_ifrecv, isb_ifdrop and isb_usrdeliv of each statistics block."""
    out = []
    names = {4: "received", 5: "dropped", 8: "delivered"}
    for kind, b in blocks(data):
        if kind != 5:
            continue
        found = {"interface": struct.unpack_from("<I", b, 8)[0]}
        at = 20
        while at + 4 <= len(b) - 4:
            code, n = struct.unpack_from("<HH", b, at)
            if code == 0:
                break
            if code in names:
                found[names[code]] = struct.unpack_from("<Q", b, at + 4)[0]
            at += 4 + (n + 3) // 4 * 4
        out.append(found)
    return out


def replay_into_capture_writer(path: Path, data: bytes, end_ns: int) -> bytes:
    """What CaptureWriter writes for the packets and statistics of `data`:
    frames by their fields (as listen of old gave them), damaged records by
    their bytes."""
    from kavro_schema import deframe

    names = []
    for kind, b in blocks(data):
        if kind == 1:
            n = struct.unpack_from("<H", b, 18)[0]
            names.append(b[20 : 20 + n].decode())
    with CaptureWriter(path) as w:
        for name in names:
            w.add_device(name)
        for iface, ts, body, comment in packets(data):
            if comment:
                w.write_damaged(body, comment.removeprefix(DAMAGED_PREFIX), ts, device=names[iface])
            else:
                (frame,), _ = deframe(cobs_encode(body) + b"\x00")
                w.write(frame, ts, device=names[iface])
        for s in statistics(data):
            w.write_statistics(names[s["interface"]], received=s["received"], dropped=s["dropped"],
                               delivered=s["delivered"], start_ns=end_ns, end_ns=end_ns)
    return path.read_bytes()


def payload(frame: bytes) -> bytes:
    """The payload of an unstuffed frame."""
    return frame[1 + frame[0] : -2]


def without_times(data: bytes) -> bytes:
    """`data` with the statistics blocks' own times (written at close) zeroed."""
    out = bytearray()
    for kind, b in blocks(data):
        if kind == 5:
            b = bytearray(b)
            b[12:20] = bytes(8)  # the block's timestamp
            b[24:32] = b[36:44] = bytes(8)  # isb_starttime, isb_endtime
        out += b
    return bytes(out)


# What a device sends in one test: messages of many shapes, damaged records
# between them (a bad CRC, a record that is not COBS, one too short), some of
# them in one read.
def device_bytes(n: int) -> bytes:
    out = bytearray()
    for i in range(n):
        out += encode_framed(i % 5, i, i * 1_000_003 - 7_000_000, bytes([i % 256]) * (i % 37))
        if i % 50 == 7:
            bad = bytearray(encode_frame(9, i, 0, b"crc"))
            bad[-1] ^= 0x5A
            out += cobs_encode(bytes(bad)) + b"\x00"
        if i % 50 == 21:
            out += b"\x05zz\x00"  # a block that runs past the record's end
        if i % 50 == 33:
            out += b"\x02\x01\x00"  # two bytes: too short for a frame
    return bytes(out)


@pytest.mark.parametrize("columns", [False, True], ids=["messages", "columns"])
def test_a_readers_recording_is_what_capture_writer_writes(device, tmp_path, columns):
    data = device_bytes(600)
    path = tmp_path / "native.pcapng"
    with Recording(path) as rec:
        reader = Reader(device.path, record=rec, columns=columns)
        with reader:
            wait_for(lambda: reader.connected, "the device to open")
            device.write(data)
            wait_for(lambda: reader.stats().bytes_received == len(data), "every byte to be read")
        assert reader.stats().recording_lost == 0
    native = path.read_bytes()
    got = packets(native)
    assert sum(1 for p in got if not p[3]) == 600
    damaged = [p[3] for p in got if p[3]]
    assert damaged == [DAMAGED_PREFIX + r for i in range(600) for r, k in
                       (("crc_mismatch", 7), ("cobs", 21), ("frame_too_short", 33)) if i % 50 == k]
    # Receive order: the damaged records between the messages they came between.
    assert [p[2] for p in got if not p[3]][:8] == [encode_frame(i % 5, i, i * 1_000_003 - 7_000_000,
                                                                bytes([i % 256]) * (i % 37)) for i in range(8)]
    assert [p[3] for p in got[7:10]] == ["", DAMAGED_PREFIX + "crc_mismatch", ""]
    times = [p[1] for p in got]
    assert times == sorted(times) and times[0] > 0
    assert statistics(native) == [{"interface": 0, "received": len(got), "dropped": 0, "delivered": len(got)}]
    written = replay_into_capture_writer(tmp_path / "writer.pcapng", native, 0)
    assert without_times(written) == without_times(native)


def test_a_groups_recording_gives_each_member_its_interface(tmp_path):
    from conftest import PtyDevice

    a, b = PtyDevice(), PtyDevice()
    path = tmp_path / "group.pcapng"
    try:
        with Recording(path) as rec:
            group = ReaderGroup()
            ma = group.add(a.path, record=rec)
            mb = group.add(b.path, record=rec)
            with group:
                wait_for(lambda: ma.connected and mb.connected, "both devices to open")
                a.write(encode_framed(1, 1, 0, b"from a") + b"\x05zz\x00")
                wait_for(lambda: ma.stats().bytes_received > 0, "a's bytes")
                b.write(encode_framed(2, 1, 0, b"from b"))
                wait_for(lambda: mb.stats().records_received == 1, "b's frame")
                a.write(encode_framed(1, 2, 0, b"a again"))
                wait_for(lambda: ma.stats().records_received == 2, "a's second frame")
        assert [(s.device, s.frames, s.damaged) for s in rec.stats()] == [(a.path, 2, 1), (b.path, 1, 0)]
    finally:
        a.close()
        b.close()
    native = path.read_bytes()
    assert [(p[0], payload(p[2]) if not p[3] else p[3]) for p in packets(native)] == [
        (0, b"from a"), (0, DAMAGED_PREFIX + "cobs"), (1, b"from b"), (0, b"a again"),
    ]
    assert [s["delivered"] for s in statistics(native)] == [3, 1]
    assert without_times(replay_into_capture_writer(tmp_path / "w.pcapng", native, 0)) == without_times(native)


def test_capture_writer_writes_what_python_pcapng_wrote(tmp_path):
    # The blocks CaptureWriter formats natively are those the writer of old
    # made with python-pcapng, option for option: stored captures, the
    # dissector and the readers rely on them.
    pcapng = pytest.importorskip("pcapng")
    from types import SimpleNamespace

    calls = [
        ("frame", SimpleNamespace(stream_id=0, seq=0, ts_ns=0, payload=b"", rx_ns=1)),
        ("frame", SimpleNamespace(stream_id=2**32 - 1, seq=2**32 - 1, ts_ns=2**63 - 1, payload=b"p" * 301,
                                  rx_ns=2**40 + 5)),
        ("frame", SimpleNamespace(stream_id=3, seq=4, ts_ns=-1_500_000_001, payload=b"abc", rx_ns=7)),
        ("damaged", (b"\x05zz", "cobs", 8)),
        ("damaged", (b"\x01" * 9, "a reason of some length", 9)),
    ]
    ours = tmp_path / "ours.pcapng"
    with CaptureWriter(ours, "/dev/ttyACM0") as w:
        w.add_device("/dev/ttyACM1")
        for kind, arg in calls:
            if kind == "frame":
                w.write(arg, device="/dev/ttyACM1")
            else:
                w.write_damaged(*arg)
        w.write_statistics("/dev/ttyACM0", received=10, dropped=3, delivered=7, start_ns=5, end_ns=2**62)

    def swapped(ns: int) -> int:
        return ((ns & 0xFFFFFFFF) << 32) | (ns >> 32)

    old = tmp_path / "old.pcapng"
    with open(old, "wb") as f:
        shb = pcapng.blocks.SectionHeader(options={"shb_userappl": "kavro-schema"})
        writer = pcapng.FileWriter(f, shb)
        ids = {}
        for dev in ("/dev/ttyACM0", "/dev/ttyACM1"):
            idb = shb.new_member(pcapng.blocks.InterfaceDescription, link_type=147, snaplen=0, options={
                "if_name": dev, "if_tsresol": b"\x09", "opt_comment": [f"{CAPTURE_FORMAT}; device {dev}"]})
            writer.write_block(idb)
            ids[dev] = idb.interface_id

        def epb(iface, ts, data, options):
            writer.write_block(shb.new_member(
                pcapng.blocks.EnhancedPacket, interface_id=iface, timestamp_high=ts >> 32,
                timestamp_low=ts & 0xFFFFFFFF, packet_len=len(data), packet_data=data, options=options))

        for kind, arg in calls:
            if kind == "frame":
                epb(ids["/dev/ttyACM1"], arg.rx_ns, encode_frame(arg.stream_id, arg.seq, arg.ts_ns, arg.payload), {})
            else:
                epb(ids["/dev/ttyACM0"], arg[2], arg[0], {"opt_comment": [DAMAGED_PREFIX + arg[1]]})
        writer.write_block(shb.new_member(
            pcapng.blocks.InterfaceStatistics, interface_id=0, timestamp_high=2**62 >> 32, timestamp_low=0,
            # python-pcapng writes a time as one little-endian 64-bit value;
            # the capture holds it high word first, as a packet's timestamp.
            options={"isb_starttime": swapped(5), "isb_endtime": swapped(2**62), "isb_ifrecv": 10, "isb_ifdrop": 3,
                     "isb_usrdeliv": 7}))
    assert ours.read_bytes() == old.read_bytes()


def test_a_writer_that_falls_behind_counts_what_it_dropped(device, tmp_path):
    # The capture is a pipe nobody reads until the device has sent it all:
    # the writer is held inside its write, deterministically, while the I/O
    # thread keeps recording into a buffer of 4096 bytes.
    fifo = tmp_path / "held.pcapng"
    os.mkfifo(fifo)
    drain = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    frames = 20000  # over a megabyte of blocks: far more than the pipe and the buffer hold
    data = b"".join(encode_framed(1, i, i, b"sixteen bytes..!") for i in range(frames)) + b"\x05zz\x00"
    try:
        rec = Recording(fifo, buffer_bytes=4096)
        reader = Reader(device.path, record=rec, columns=True)
        with reader:
            wait_for(lambda: reader.connected, "the device to open")
            device.write(data)
            wait_for(lambda: reader.stats().bytes_received == len(data), "every byte to be read")
        # Stopped: every read is recorded or counted, and the writer is
        # still held.
        behind = reader.stats().recording_lost
        assert behind > 0
        (stats,) = rec.stats()
        assert stats.frames_lost + stats.damaged_lost == behind
        # Now read the pipe to its end while the recording finishes.
        got = bytearray()
        done = threading.Event()

        def read_all() -> None:
            os.set_blocking(drain, True)
            while chunk := os.read(drain, 1 << 16):
                got.extend(chunk)
            done.set()

        t = threading.Thread(target=read_all)
        t.start()
        rec.close()
        t.join(WAIT_S)
        assert done.is_set()
    finally:
        os.close(drain)
    (final,) = rec.stats()
    assert final.frames_lost + final.damaged_lost == behind  # nothing more once it caught up
    assert final.frames + final.frames_lost == frames
    assert final.damaged + final.damaged_lost == 1
    kept = packets(bytes(got))
    assert len(kept) == final.frames + final.damaged
    # Whole packets only, in order, and the gap said in the statistics.
    seqs = [p[1] for p in kept if not p[3]]
    assert seqs == sorted(seqs)
    assert statistics(bytes(got)) == [
        {"interface": 0, "received": frames + 1, "dropped": behind, "delivered": len(kept)}
    ]


# Runs in a child process that holds the interpreter lock throughout (a loop
# of Python with forced thread switches put off): the recording's figures
# move only if neither the I/O thread nor the writer ever waits for the lock.
_RECORDS_WITHOUT_THE_LOCK = r"""
import sys, time
from kavro_schema import Reader
from kavro_schema.capture import Recording

path, capture, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rec = Recording(capture, flush_every=0.01)
reader = Reader(path, record=rec, columns=True)
reader.start()
while not reader.connected:
    time.sleep(0.001)
sys.setswitchinterval(1000)
print("ready", flush=True)
deadline = time.monotonic() + 20
while rec.stats()[0].frames < n:
    if time.monotonic() > deadline:
        print("stuck", rec.stats(), flush=True)
        sys.exit(1)
sys.setswitchinterval(0.005)
print("written", rec.stats()[0].frames, flush=True)
reader.stop()
rec.close()
"""


def test_the_recording_never_takes_the_interpreter_lock(device, tmp_path):
    capture = tmp_path / "gil.pcapng"
    n = 2000
    proc = subprocess.Popen(
        [sys.executable, "-c", _RECORDS_WITHOUT_THE_LOCK, device.path, str(capture), str(n)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        device.write(b"".join(encode_framed(1, i, 0, b"x" * 16) for i in range(n)))
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, out + err
    assert out.split() == ["written", str(n)]
    assert len([p for p in packets(capture.read_bytes()) if not p[3]]) == n


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda tmp: Reader("/dev/null", record=str(tmp / "x.pcapng")), TypeError),
        (lambda tmp: Recording(tmp / "no such folder" / "x.pcapng"), FileNotFoundError),
        (lambda tmp: Recording(tmp / "x.pcapng", flush_every=0), ValueError),
        (lambda tmp: Recording(tmp / "x.pcapng", flush_every=2), ValueError),  # at least once a second
        (lambda tmp: Recording(tmp / "x.pcapng", buffer_bytes=100), ValueError),
        (lambda tmp: Recording(tmp / "x.pcapng").write_frame(0, 1, 1, 1, 1, b""), IndexError),
        (lambda tmp: Recording(tmp / "x.pcapng").write_damaged(0, 1, "cobs", b"x"), IndexError),
    ],
)
def test_bad_arguments(tmp_path, make, error):
    with pytest.raises(error):
        make(tmp_path)


def test_a_write_that_fails_is_said_and_what_follows_counted_lost():
    rec = Recording("/dev/full", flush_every=0.01)
    dev = rec.add_device("dev")
    rec.write_frame(dev, 1, 1, 1, 1, b"x" * 100)
    wait_for(lambda: rec.error is not None, "the write to fail")
    assert rec.error == "No space left on device"
    rec.write_frame(dev, 2, 1, 2, 2, b"y")
    with pytest.raises(OSError, match="^cannot write /dev/full: No space left on device$"):
        rec.close()
    rec.close()  # once closed, closing again does nothing
    (s,) = rec.stats()
    assert (s.frames, s.frames_lost) == (0, 2)
    rec.write_frame(dev, 3, 1, 3, 3, b"z")  # after the close: counted, never kept
    assert rec.stats()[0].frames_lost == 3

"""Recording to pcapng, reading it back, replaying it, and the Wireshark
dissector: a short recording of the simulated device made once, then decoded,
replayed into a Reader and shown by tshark; damaged and foreign captures made
by hand."""

from __future__ import annotations

import collections
import io
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path
from typing import Optional

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kavro_schema
from kavro_schema import deframe
from kavro_schema.sim import SimulatedDevice
from kavro_schema.wire import cobs_encode, crc16, encode_frame, encode_framed

pcapng = pytest.importorskip(
    "pcapng", reason="python-pcapng is not installed (pip install 'kavro-schema[capture]')"
)

from kavro_schema.capture import (  # noqa: E402  (needs python-pcapng)
    LINKTYPE_USER0,
    CaptureError,
    CaptureWriter,
    read_capture,
    read_packets,
)

COMMAND = [sys.executable, "-m", "kavro_schema"]
DISSECTOR = Path(kavro_schema.__file__).parent / "wireshark" / "kavro_schema.lua"
WAIT_S = 30.0  # bound of every wait on a condition


def run(*args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *args], capture_output=True, timeout=timeout)


def fields(frame) -> tuple:
    return (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload))


def json_fields(line: str) -> tuple:
    obj = json.loads(line)
    return (obj["stream_id"], obj["seq"], obj["ts_ns"], bytes.fromhex(obj["payload"]))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """`listen --save` of the simulated device for about a second: the
    capture, the frames it holds (those listen printed, first) in order, and
    the time span.
    The device damages every tenth telemetry frame, so the capture holds
    damaged records too."""
    path = tmp_path_factory.mktemp("rec") / "sim.pcapng"
    with SimulatedDevice(telemetry_hz=200, video_fps=20, keyframe_size=4000, delta_size=600,
                         damage_every=10) as dev:
        started = time.time_ns()
        proc = run("listen", dev.path, "--json", "--count", "240", "--save", str(path))
        ended = time.time_ns()
    assert proc.returncode == 0, proc.stderr.decode()
    lines = proc.stdout.decode().splitlines()
    assert len(lines) == 240
    saved = [line for line in proc.stderr.decode().splitlines() if "saved" in line]
    assert saved and saved[0].startswith("kavro-schema: saved ") and f" packets to {path}" in saved[0]
    # The recording is of the link: it starts with what listen printed, and
    # holds the rest of the read that reached the count (and any read before
    # the Reader stopped) too. The tests below go by what it holds.
    printed = [json_fields(line) for line in lines]
    captured = [fields(f) for f in read_capture(path)]
    assert captured[: len(printed)] == printed
    return path, captured, (started, ended)


def test_read_capture_gives_the_received_frames_with_their_receive_times(recording):
    path, received, (started, ended) = recording
    frames = list(read_capture(path))
    assert [fields(f) for f in frames] == received
    rx = [f.rx_ns for f in frames]
    assert rx == sorted(rx)
    assert started <= rx[0] and rx[-1] <= ended
    packets = list(read_packets(path))
    assert {p.device for p in packets} == {packets[0].device} and packets[0].device.startswith("/dev/")
    damaged = [p for p in packets if p.damage is not None]
    # Every kind the device makes, each kept as the bytes that arrived.
    assert {p.damage for p in damaged} == {"crc_mismatch", "cobs", "frame_too_short"}
    assert b"\x01\x01\x01" in {p.data for p in damaged}
    assert all(0 not in p.data for p in damaged)


def test_decode_of_a_capture_prints_what_listen_printed(recording):
    path, received, _ = recording
    proc = run("decode", str(path), "--json")
    assert proc.returncode == 0, proc.stderr.decode()
    assert [json_fields(line) for line in proc.stdout.decode().splitlines()] == received
    assert proc.stderr.decode().startswith(f"kavro-schema: {len(received)} frames (")
    reasons = collections.Counter(p.damage for p in read_packets(path) if p.damage)
    summary = json.loads(run("decode", str(path), "--summary", "--json").stdout)
    assert summary["frames"] == len(received) and summary["damaged"] == sum(reasons.values())
    assert summary["damaged_by_reason"] == {
        ("COBS" if reason == "cobs" else reason): n for reason, n in reasons.items()
    }
    assert summary["capture_packets"] == len(received) + sum(reasons.values())
    assert summary["skipped_packets"] == 0


def test_decode_reads_a_capture_from_standard_input(recording):
    path, received, _ = recording
    with open(path, "rb") as stdin:
        proc = subprocess.run([*COMMAND, "decode", "-", "--json"], stdin=stdin,
                              capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    assert [json_fields(line) for line in proc.stdout.decode().splitlines()] == received


@pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="this build has no Reader")
def test_replay_into_a_reader_delivers_the_same_messages_in_order(recording):
    path, received, _ = recording
    with SimulatedDevice(replay=path) as dev:
        reader = kavro_schema.Reader(dev.path, max_depth=100_000)
        reader.start()
        try:
            got = []
            deadline = time.monotonic() + WAIT_S
            while len(got) < len(received) and time.monotonic() < deadline:
                got += reader.poll_batch(100)
            assert dev.wait_replayed(WAIT_S)
            assert dev.replay_error is None
            replayed = dev.stats()
        finally:
            reader.stop()
    assert [fields(f) for f in got] == received
    assert all(f.rx_ns > 0 for f in got)
    reasons = collections.Counter(p.damage for p in read_packets(path) if p.damage)
    assert replayed.damaged == dict(reasons)


def damaged_capture(path: Path) -> list:
    """A capture made by hand with a frame, each kind of damaged record and
    another frame; returns what a reader of its replay must see."""
    good = [(5, 1, 1_000, b"first"), (5, 2, -1, b"\x00second\x00")]
    crc_bad = bytearray(encode_frame(5, 9, 0, b"spoilt"))
    crc_bad[-3] ^= 0x5A
    bad_cobs = bytearray(cobs_encode(encode_frame(5, 10, 0, b"x")))
    bad_cobs[0] = 0xFF
    t = 1_700_000_000_000_000_000
    with CaptureWriter(path, "/dev/ttyTEST") as w:
        w.write_frame_bytes(encode_frame(*good[0]), t)
        w.write_damaged(cobs_encode(crc_bad), "crc_mismatch", t + 1_000)
        w.write_damaged(bytes(bad_cobs), "cobs", t + 2_000)
        w.write_damaged(b"\x01\x01\x01", "frame_too_short", t + 3_000)
        w.write_frame_bytes(encode_frame(*good[1]), t + 4_000)
    return good


@pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="this build has no Reader")
def test_replay_puts_damaged_records_back_as_they_were(tmp_path):
    good = damaged_capture(tmp_path / "d.pcapng")
    packets = list(read_packets(tmp_path / "d.pcapng"))
    assert [p.damage for p in packets] == [None, "crc_mismatch", "cobs", "frame_too_short", None]
    with SimulatedDevice(replay=tmp_path / "d.pcapng", speed=0) as dev:
        reader = kavro_schema.Reader(dev.path)
        reader.start()
        try:
            got = []
            deadline = time.monotonic() + WAIT_S
            while len(got) < 2 and time.monotonic() < deadline:
                got += reader.poll_batch(100)
            assert dev.wait_replayed(WAIT_S)
            stats = dev.stats()
        finally:
            reader.stop()
    assert [fields(f) for f in got] == good
    assert stats.damaged == {"crc_mismatch": 1, "cobs": 1, "frame_too_short": 1}
    assert stats.frames == {5: 2}


def test_decode_counts_damaged_records_and_skips_foreign_packets(tmp_path):
    path = tmp_path / "mixed.pcapng"
    good = damaged_capture(tmp_path / "d.pcapng")
    # The same packets, plus an Ethernet interface with one packet of its own.
    shb = pcapng.blocks.SectionHeader()
    ours = shb.new_member(pcapng.blocks.InterfaceDescription, link_type=LINKTYPE_USER0,
                          options={"if_tsresol": b"\x09"})
    other = shb.new_member(pcapng.blocks.InterfaceDescription, link_type=1)
    with open(path, "wb") as fp:
        writer = pcapng.FileWriter(fp, shb)
        for i, p in enumerate(read_packets(tmp_path / "d.pcapng")):
            options = {"opt_comment": ["damaged record: " + p.damage]} if p.damage else {}
            writer.write_block(shb.new_member(
                pcapng.blocks.EnhancedPacket, interface_id=ours.interface_id, timestamp_low=i,
                packet_data=p.data, options=options))
            if i == 1:
                writer.write_block(shb.new_member(
                    pcapng.blocks.EnhancedPacket, interface_id=other.interface_id,
                    packet_data=encode_framed(1, 1, 1, b"not ours")))
    summary = json.loads(run("decode", str(path), "--summary", "--json").stdout)
    assert summary["frames"] == 2 and summary["damaged"] == 3
    assert summary["damaged_by_reason"] == {"COBS": 1, "crc_mismatch": 1, "frame_too_short": 1}
    assert summary["skipped_packets"] == 1 and summary["capture_packets"] == 5
    text = run("decode", str(path))
    assert text.returncode == 0
    assert "; 1 packets of another link type skipped" in text.stderr.decode()
    assert [fields(f) for f in read_capture(path)] == good


def block_offsets(data: bytes) -> list[int]:
    """Where each block of a (little-endian) capture starts: type (4 bytes),
    total length (4 bytes), ..."""
    offsets = []
    at = 0
    while at < len(data):
        offsets.append(at)
        at += struct.unpack_from("<I", data, at + 4)[0]
    return offsets


def cut(src: Path, dst: Path, how: str) -> tuple[int, int]:
    """A damaged copy of `src`; returns how many frames the packets before
    the damage hold, and where the block at fault starts."""
    data = bytearray(src.read_bytes())
    offsets = block_offsets(data)
    packets = list(read_packets(src))
    # Section header, interface, then packets: the eleventh packet's block.
    eleventh = offsets[2 + 10]
    if how == "truncated":
        dst.write_bytes(data[: eleventh + 30])
    elif how == "truncated at a word":
        # The block's type and length, nothing of the rest: no field is cut
        # in two.
        dst.write_bytes(data[: eleventh + 8])
    elif how == "length mismatch":
        end = offsets[2 + 11]
        struct.pack_into("<I", data, end - 4, 0x7FFF0000)
        dst.write_bytes(data)
    elif how == "lying length":
        # A block that claims nearly 4 GiB, far more than the file holds.
        struct.pack_into("<I", data, eleventh + 4, 0xFFFFFFF0)
        dst.write_bytes(data)
    elif how == "corrupt option":
        # The packet given an option that holds an 8-byte number
        # (epb_dropcount) with a value of five bytes: it does not fit.
        length, captured = (struct.unpack_from("<I", data, eleventh + n)[0] for n in (4, 20))
        options = eleventh + 28 + (captured + 3) // 4 * 4
        data[options:options] = struct.pack("<HH", 4, 5) + bytes(8)
        struct.pack_into("<I", data, eleventh + 4, length + 12)
        struct.pack_into("<I", data, eleventh + length + 8, length + 12)
        dst.write_bytes(data)
    return sum(1 for p in packets[:10] if p.damage is None), eleventh


@pytest.mark.parametrize("how, word", [
    ("truncated", "truncated"),
    ("truncated at a word", "truncated"),
    ("length mismatch", "corrupt"),
    ("lying length", "corrupt"),
    ("corrupt option", "corrupt"),
])
def test_a_damaged_capture_ends_with_one_line_after_what_could_be_read(recording, tmp_path, how, word):
    path, received, _ = recording
    bad = tmp_path / "bad.pcapng"
    readable, at = cut(path, bad, how)
    proc = run("decode", str(bad), "--json")
    assert proc.returncode == 1
    assert [json_fields(line) for line in proc.stdout.decode().splitlines()] == received[:readable]
    err = proc.stderr.decode().splitlines()
    assert len(err) == 2 and err[0].startswith("kavro-schema: ")  # the closing count, then the error
    assert err[1].startswith(f"kavro-schema: error: {bad}: the capture is {word} at byte {at}")
    with pytest.raises(CaptureError):
        list(read_capture(bad))

    replay = run("sim", "--replay", str(bad), "--speed", "0", "--duration", "20")
    assert replay.returncode == 1
    err = replay.stderr.decode().splitlines()
    assert len(err) == 1 and err[0].startswith(f"kavro-schema: error: {bad}: the capture is {word} at byte {at}")
    assert f"sent {readable} frames" in replay.stdout.decode()


def small_capture(path: Path) -> None:
    """Two devices, each on its interface, a few frames each and a damaged
    record: the section header, two interface blocks, then nine packets."""
    t = 1_700_000_000_000_000_000
    with CaptureWriter(path, "/dev/ttyA") as w:
        w.add_device("/dev/ttyB")
        for i in range(4):
            w.write_frame_bytes(encode_frame(1, i, i, b"a" * i), t + i, device="/dev/ttyA")
            w.write_frame_bytes(encode_frame(1, i, -i, b"b" * (300 + i)), t + i, device="/dev/ttyB")
        w.write_damaged(b"\x01\x01\x01", "frame_too_short", t + 9, device="/dev/ttyB")


def read_all(src) -> tuple[list, Optional[str]]:
    """The packets read from `src`, and the error that ended the reading."""
    got = []
    try:
        for p in read_packets(src):
            got.append(p)
    except CaptureError as exc:
        return got, str(exc)
    return got, None


def test_a_capture_cut_short_anywhere_reads_up_to_the_block_it_ends_in(tmp_path):
    whole = tmp_path / "whole.pcapng"
    small_capture(whole)
    data = whole.read_bytes()
    offsets = block_offsets(data)
    packets = list(read_packets(whole))
    assert len(offsets) == 3 + len(packets) == 12
    cut = tmp_path / "cut.pcapng"
    for size in range(4, len(data)):
        cut.write_bytes(data[:size])
        started = [at for at in offsets if at <= size]
        ended = [at for at in offsets[1:] + [len(data)] if at <= size]
        expected = packets[: max(0, len(ended) - 3)]
        # A regular file (whose size is known) and a stream (which is read
        # until it runs out) end the same way.
        for src, name in ((cut, str(cut)), (io.BytesIO(data[:size]), "<stream>")):
            got, error = read_all(src)
            assert got == expected, size
            if size in offsets:
                assert error is None, size  # between blocks: a shorter capture, whole
            else:
                assert error == f"{name}: the capture is truncated at byte {started[-1]}", size


def option_headers(data: bytes) -> list[int]:
    """Where each option of each block starts (code, 2 bytes; length, 2 bytes)."""
    found = []
    for at in block_offsets(data):
        kind, length = struct.unpack_from("<II", data, at)
        if kind == 0x0A0D0D0A:
            i = at + 24  # byte-order mark, version, section length
        elif kind == 1:
            i = at + 16  # link type, reserved, snap length
        elif kind == 6:
            captured = struct.unpack_from("<I", data, at + 20)[0]
            i = at + 28 + (captured + 3) // 4 * 4
        else:
            continue
        while i + 4 <= at + length - 4:
            code, size = struct.unpack_from("<HH", data, i)
            found.append(i)
            if code == 0:
                break
            i += 4 + (size + 3) // 4 * 4
    return found


def edit(data: bytes, edits: list[tuple[str, int, int]]) -> tuple[bytes, int]:
    """`data` with `edits` applied in turn, and the first byte any of them
    touched: everything before it is as it was. "code" and "length" change
    an option's header (found in `data` as it was: those edits come first
    where they are used)."""
    out = bytearray(data)
    lowest = len(out)
    options = option_headers(data)
    for kind, where, byte in edits:
        i = where % max(1, len(out))
        if kind in ("code", "length"):
            i = options[where % len(options)] + (0 if kind == "code" else 2)
            if i + 2 > len(out):
                continue
            # An option of another kind (one that holds a number, say), or
            # one that claims more or less than it holds.
            struct.pack_into("<H", out, i, byte % 24 if kind == "code" else byte * where % 0x10000)
        elif kind == "set" and out:
            out[i] = byte
        elif kind == "flip" and out:
            out[i] ^= 1 << (byte % 8)
        elif kind == "word" and len(out) >= 4:
            # A number of the file (a length, a code, a count) made another.
            i = min(i - i % 4, len(out) - 4)
            struct.pack_into("<I", out, i, (byte * 0x01010101) >> (byte % 32))
        elif kind == "cut":
            del out[i:]
        elif kind == "insert":
            out[i:i] = bytes([byte]) * (1 + where % 7)
        elif kind == "delete":
            del out[i: i + 1 + where % 7]
        lowest = min(lowest, i)
    return bytes(out), lowest


ONE_LINE = re.compile(
    r"(?P<name>.+?)(: the capture is (truncated|corrupt) at byte (?P<at>\d+)(: .+)?"
    r"| is not a pcapng capture"
    r"|: a packet names interface \d+, which the capture does not describe)"
)


@pytest.fixture(scope="module")
def small(tmp_path_factory) -> tuple[Path, bytes]:
    path = tmp_path_factory.mktemp("small") / "small.pcapng"
    small_capture(path)
    return path.parent, path.read_bytes()


@settings(max_examples=400, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(
    fields=st.lists(st.tuples(st.sampled_from(["code", "length"]), st.integers(0, 2**16), st.integers(0, 255)),
                    max_size=2),
    edits=st.lists(st.tuples(st.sampled_from(["set", "flip", "word", "cut", "insert", "delete"]),
                             st.integers(0, 2**16), st.integers(0, 255)),
                   max_size=3),
)
def test_any_damage_to_a_capture_ends_in_one_line_naming_where(small, fields, edits):
    folder, data = small
    damaged, lowest = edit(data, fields + edits)
    path = folder / "fuzzed.pcapng"
    path.write_bytes(damaged)
    # The packets whose blocks end before the first damaged byte.
    ends = block_offsets(data)[4:] + [len(data)]
    intact = list(read_packets(folder / "small.pcapng"))[: sum(1 for end in ends if end <= lowest)]
    for src, name in ((path, str(path)), (io.BytesIO(damaged), "<stream>")):
        got, error = read_all(src)
        assert got[: len(intact)] == intact
        if error is None:
            continue
        assert "\n" not in error
        match = ONE_LINE.fullmatch(error)
        assert match and match["name"] == name, error
        if match["at"] is not None:
            at = int(match["at"])
            assert at < len(damaged) and at % 4 == 0, error


@pytest.mark.parametrize("seed", range(6))
def test_damaged_captures_end_the_commands_in_one_line(small, seed):
    # The same kinds of damage as above, a few through the commands
    # themselves: whatever the reader finds, no traceback, one line.
    folder, data = small
    rng = random.Random(seed)
    kinds = ["code", "length", "set", "flip", "word", "cut", "insert", "delete"]
    edits = [(rng.choice(kinds), rng.randrange(2**16), rng.randrange(256)) for _ in range(1 + seed % 3)]
    edits.sort(key=lambda e: e[0] not in ("code", "length"))
    damaged, _ = edit(data, edits)
    path = folder / f"seed{seed}.pcapng"
    path.write_bytes(damaged)
    _, error = read_all(path)
    commands = [["decode", str(path), "--json"]]
    if error is not None:
        # A replay of a whole capture would keep its terminal open to the end
        # of --duration; one that fails ends at once.
        commands.append(["sim", "--replay", str(path), "--speed", "0", "--duration", "20"])
    for args in commands:
        proc = run(*args)
        err = proc.stderr.decode()
        assert "Traceback" not in err, err
        if error is None:
            assert proc.returncode == 0, err
        else:
            assert proc.returncode == 1
            assert err.splitlines()[-1] == f"kavro-schema: error: {error}"
            assert len(err.splitlines()) == (2 if args[0] == "decode" else 1), err


@pytest.mark.parametrize("claim, word, via", [
    (0xFFFFFFF0, "corrupt", "file"),
    (0xFFFFFFF0, "corrupt", "pipe"),
    (60 << 20, "truncated", "file"),  # what a block may hold, beyond the end of the file
    (8 << 20, "corrupt", "file"),  # within the file, where the block's closing length is not
])
def test_a_lying_block_length_is_found_out_without_holding_the_file(tmp_path, claim, word, via):
    path = tmp_path / "big.pcapng"
    with CaptureWriter(path, "/dev/ttyA") as w:
        for i in range(1600):
            w.write_frame_bytes(encode_frame(1, i, 0, bytes(10_000)), 1 + i)
    data = bytearray(path.read_bytes())
    first = block_offsets(data)[2]
    struct.pack_into("<I", data, first + 4, claim)
    path.write_bytes(data)
    data = bytes(data)
    assert len(data) > 16_000_000
    tracemalloc.start()
    try:
        if via == "file":
            got, error = read_all(path)
        else:
            r, w = os.pipe()
            feeder = threading.Thread(target=feed_pipe, args=(w, data))
            feeder.start()
            try:
                with os.fdopen(r, "rb") as src:
                    got, error = read_all(src)
            finally:
                feeder.join(WAIT_S)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert got == []
    assert error is not None and f": the capture is {word} at byte {first}" in error
    assert peak < 2 << 20, peak


def feed_pipe(fd: int, data: bytes) -> None:
    """Writes `data` into a pipe until it is written or the reader has gone."""
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view[:65536]):]
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


def test_not_a_capture_and_missing_files_are_one_line(tmp_path):
    (tmp_path / "raw.bin").write_bytes(b"\x01\x02\x03\x00")
    proc = run("sim", "--replay", str(tmp_path / "raw.bin"))
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"kavro-schema: error: {tmp_path / 'raw.bin'} is not a pcapng capture\n"
    proc = run("sim", "--replay", str(tmp_path / "none.pcapng"))
    assert proc.returncode == 1 and proc.stderr.decode().count("\n") == 1
    assert "cannot read" in proc.stderr.decode()


def test_writer_flushes_within_its_interval_and_refuses_after_close(tmp_path):
    path = tmp_path / "live.pcapng"
    w = CaptureWriter(path, "/dev/ttyX", flush_every=0.05)
    try:
        w.write_frame_bytes(encode_frame(1, 2, 3, b"abc"), 10)
        deadline = time.monotonic() + WAIT_S
        # Readable from the file while the writer is still open.
        while time.monotonic() < deadline:
            try:
                if len(list(read_packets(path))) == 1:
                    break
            except CaptureError:
                pass
            time.sleep(0.01)
        packet = list(read_packets(path))[0]
        assert (packet.rx_ns, packet.device, packet.damage) == (10, "/dev/ttyX", None)
        assert fields(next(iter(read_capture(path)))) == (1, 2, 3, b"abc")
    finally:
        w.close()
    with pytest.raises(ValueError):
        w.write_frame_bytes(b"\x00\x00\x00", 1)


def test_frames_decoded_from_bytes_carry_no_receive_time():
    frames, _ = deframe(encode_framed(1, 2, 3, b"x"))
    assert frames[0].rx_ns == 0
    decoder = kavro_schema.StreamDecoder()
    assert [f.rx_ns for f in decoder.feed(encode_framed(1, 2, 3, b"x"))] == [0]


def test_wireshark_command_prints_and_installs(tmp_path):
    proc = run("wireshark")
    assert proc.returncode == 0
    assert str(DISSECTOR) in proc.stdout.decode()
    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path))
    proc = subprocess.run([*COMMAND, "wireshark", "--install"], env=env, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr.decode()
    installed = tmp_path / "wireshark" / "plugins" / "kavro_schema.lua"
    assert installed.read_bytes() == DISSECTOR.read_bytes()


# -- the dissector, through tshark ------------------------------------------------

TSHARK = shutil.which("tshark")
needs_tshark = pytest.mark.skipif(
    TSHARK is None, reason="tshark is not installed (./scripts/test installs Debian's tshark)"
)


def tshark(path: Path) -> list[dict]:
    proc = subprocess.run(
        [TSHARK, "-X", f"lua_script:{DISSECTOR}", "-r", str(path), "-T", "json"],
        capture_output=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert b"Lua" not in proc.stderr, proc.stderr.decode()
    return [p["_source"]["layers"] for p in json.loads(proc.stdout)]


def flat(tree) -> dict:
    """Every field of a tshark JSON tree, by name; the first of repeats."""
    out: dict = {}
    if isinstance(tree, dict):
        for key, value in tree.items():
            if isinstance(value, (dict, list)):
                for k, v in flat(value).items():
                    out.setdefault(k, v)
            out.setdefault(key, value)
    elif isinstance(tree, list):
        for item in tree:
            for k, v in flat(item).items():
                out.setdefault(k, v)
    return out


@needs_tshark
def test_tshark_shows_the_fields_that_were_sent(recording):
    path, received, _ = recording
    layers = [flat(layer["kavro"]) for layer in tshark(path)]
    packets = list(read_packets(path))
    assert len(layers) == len(packets)
    # Each damaged record is marked as an error; the rest are what was sent.
    for k, p in zip(layers, packets):
        assert (k.get("_ws.expert.severity") == "8388608") == (p.damage is not None)
    good = [k for k, p in zip(layers, packets) if p.damage is None]
    assert len(good) == len(received)
    for k, (stream_id, seq, ts_ns, payload) in zip(good, received):
        assert int(k["kavro.stream_id"]) == stream_id
        assert int(k["kavro.seq"]) == seq
        assert int(k["kavro.ts_ns"]) == ts_ns
        assert int(k["kavro.payload_len"]) == len(payload)
        assert bytes.fromhex(k.get("kavro.payload", "").replace(":", "")) == payload
        assert k["kavro.crc.good"] == "1"
        assert "_ws.expert" not in k


@needs_tshark
def test_tshark_marks_the_damaged_records(tmp_path):
    damaged_capture(tmp_path / "d.pcapng")
    layers = [flat(layer["kavro"]) for layer in tshark(tmp_path / "d.pcapng")]
    experts = [k.get("_ws.expert.message", "") for k in layers]
    assert [k.get("_ws.expert.severity") for k in layers] == [None, "8388608", "8388608", "8388608", None]
    assert experts[1].startswith("Bad CRC-16")
    assert int(layers[1]["kavro.seq"]) == 9  # unstuffed and shown, CRC and all
    assert experts[2] == "Damaged record: not valid COBS"
    assert experts[3].startswith("Frame too short")
    assert int(layers[4]["kavro.ts_ns"]) == -1 and int(layers[4]["kavro.payload_len"]) == 8


@needs_tshark
def test_tshark_shows_the_timestamp_the_library_gives_beyond_the_range(tmp_path):
    import oracle

    int64_max, int64_min = 2**63 - 1, -(2**63)
    cases = [
        (10**11, 0, int64_max),
        (9223372036, 854775807, int64_max),
        (9223372036, 854775808, int64_max),
        (9223372037, -(2**31), 9223372034852516352),
        (9223372035, 2**31 - 1, int64_max),
        (2**62, 0, int64_max),
        (-9223372036, -854775808, int64_min),
        (-9223372036, -854775809, int64_min),
        (-9223372037, 2**31 - 1, -9223372034852516353),
        (-(2**63), -(2**31), int64_min),
        (1700000000, 5, 1700000000000000005),
    ]
    path = tmp_path / "ts.pcapng"
    with CaptureWriter(path, "/dev/ttyTEST") as w:
        for i, (seconds, nanos, _) in enumerate(cases):
            w.write_frame_bytes(oracle.encode_frame(1, i + 1, seconds, nanos, b"p"), i + 1)
    records = b"".join(oracle.stuff(oracle.encode_frame(1, 1, s, n, b"p")) for s, n, _ in cases)
    # What tshark shows is what the library decodes.
    assert [f.ts_ns for f in deframe(records)[0]] == [ns for _, _, ns in cases]
    layers = [flat(layer["kavro"]) for layer in tshark(path)]
    assert [int(k["kavro.ts_ns"]) for k in layers] == [ns for _, _, ns in cases]


def tshark_info(path: Path) -> list[str]:
    """The Info column of each packet, as tshark shows it."""
    proc = subprocess.run(
        [TSHARK, "-X", f"lua_script:{DISSECTOR}", "-r", str(path), "-o", 'gui.column.format:"Info","%i"'],
        capture_output=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode()
    return [line.strip() for line in proc.stdout.decode().splitlines()]


@needs_tshark
def test_tshark_shows_payload_crc_and_info_past_a_bad_timestamp(tmp_path):
    # A frame whose CRC holds but whose timestamp is cut short inside (its
    # seconds varint has a continuation bit and nothing after): kept once as
    # a frame, once as the damaged record the library makes of it.
    header = bytes([0x08, 5, 0x10, 7, 0x1A, 0x02, 0x08, 0x80])
    body = bytes([len(header)]) + header + b"payload"
    frame = body + crc16(body).to_bytes(2, "little")
    path = tmp_path / "ts.pcapng"
    with CaptureWriter(path, "/dev/ttyTEST") as w:
        w.write_frame_bytes(frame, 1)
        w.write_damaged(cobs_encode(frame), "header_parse_error", 2)
    layers = [flat(layer["kavro"]) for layer in tshark(path)]
    infos = tshark_info(path)
    assert len(layers) == len(infos) == 2
    for k, info in zip(layers, infos):
        assert (int(k["kavro.stream_id"]), int(k["kavro.seq"])) == (5, 7)
        assert bytes.fromhex(k["kavro.payload"].replace(":", "")) == b"payload"
        assert int(k["kavro.payload_len"]) == 7
        assert k["kavro.crc.good"] == "1"
        assert k["_ws.expert.severity"] == "8388608"
        assert k["_ws.expert.message"] == "Timestamp is not a valid protobuf message"
        assert info == "Damaged (bad header): stream 5 seq 7 ts 0 len 7"


@pytest.mark.skipif(not hasattr(kavro_schema, "Reader"), reason="this build has no Reader")
def test_listen_to_several_devices_saves_each_on_its_own_interface(tmp_path):
    path = tmp_path / "two.pcapng"
    with SimulatedDevice(playing=False) as a, SimulatedDevice(playing=False) as b:
        for i in range(3):
            a.send(1, i, i, b"from a")
            b.send(2, i, i, b"from b")
        proc = run("listen", a.path, b.path, "--json", "--count", "6", "--save", str(path))
    assert proc.returncode == 0, proc.stderr.decode()
    printed = collections.defaultdict(list)
    for line in proc.stdout.decode().splitlines():
        printed[json.loads(line)["device"]].append(json_fields(line))
    saved = collections.defaultdict(list)
    for p in read_packets(path):
        saved[p.device].append(fields(kavro_schema._creader._frame_from_capture(p.data, p.rx_ns)))
    assert saved == printed and set(saved) == {a.path, b.path}


def classic_pcap(packets: list[tuple[int, bytes]], endian: str = "<", nanos: bool = True,
                 link_type: int = LINKTYPE_USER0) -> bytes:
    """A classic pcap file (as `editcap -F pcap` writes one) of (rx_ns, data)
    packets: its magic number in the file's byte order, micro- or
    nanosecond timestamps."""
    magic = 0xA1B23C4D if nanos else 0xA1B2C3D4
    out = struct.pack(endian + "IHHiIII", magic, 2, 4, 0, 0, 262144, link_type)
    for rx_ns, data in packets:
        seconds, fraction = divmod(rx_ns, 1_000_000_000)
        out += struct.pack(endian + "IIII", seconds, fraction if nanos else fraction // 1000, len(data), len(data))
        out += data
    return out


@pytest.mark.parametrize("endian", ["<", ">"])
@pytest.mark.parametrize("nanos", [True, False])
def test_a_classic_pcap_file_is_read_never_taken_for_raw_bytes(tmp_path, endian, nanos):
    t0 = 1_700_000_000_123_456_000
    messages = [(1, i, i * 10, bytes([i]) * 3) for i in range(3)]
    # Without packet comments a damaged record is not marked: it is counted
    # by what the decoder finds in it.
    data = [encode_frame(*messages[0]), encode_frame(*messages[1]), b"\x01\x01\x01", encode_frame(*messages[2])]
    packets = [(t0 + k * 1000, d) for k, d in enumerate(data)]
    path = tmp_path / "x.pcap"
    path.write_bytes(classic_pcap(packets, endian, nanos))
    summary = json.loads(run("decode", str(path), "--summary", "--json").stdout)
    assert (summary["frames"], summary["damaged"], summary["capture_packets"]) == (3, 1, 4)
    assert list(summary["devices"]) == ["interface 0"]  # a classic pcap names no device
    lines = run("decode", str(path), "--json", "--rx-time").stdout.decode().splitlines()
    assert [(json_fields(line), json.loads(line)["rx_ns"]) for line in lines] == [
        (m, t0 + k * 1000) for m, k in zip(messages, (0, 1, 3))]
    assert [p.rx_ns for p in read_packets(path)] == [t for t, _ in packets]

    # Cut inside the last packet: everything before it, then one line, exit 1.
    whole = path.read_bytes()
    path.write_bytes(whole[:-2])
    cut = run("decode", str(path), "--json")
    assert cut.returncode == 1
    assert [json_fields(line) for line in cut.stdout.decode().splitlines()] == messages[:2]
    at = len(whole) - 16 - len(data[-1])
    assert cut.stderr.decode().endswith(f"kavro-schema: error: {path}: the capture is truncated at byte {at}\n")

    # Another link type: nothing of ours, every packet skipped and counted.
    path.write_bytes(classic_pcap(packets, endian, nanos, link_type=1))
    summary = json.loads(run("decode", str(path), "--summary", "--json").stdout)
    assert (summary["frames"], summary["damaged"], summary["skipped_packets"]) == (0, 0, 4)


@settings(max_examples=300, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(
    edits=st.lists(st.tuples(st.sampled_from(["set", "flip", "word", "cut", "insert", "delete"]),
                             st.integers(0, 2**16), st.integers(0, 255)), min_size=1, max_size=3),
    endian=st.sampled_from(["<", ">"]),
)
def test_any_damage_to_a_classic_pcap_file_ends_in_one_line(tmp_path, edits, endian):
    packets = [(1_700_000_000_000_000_000 + k, encode_frame(1, k, k, bytes([k]) * (k * 7))) for k in range(6)]
    data = classic_pcap(packets, endian)
    # Past the magic number: a file that no longer has it is no capture.
    out, lowest = bytearray(data), len(data)
    for kind, where, byte in edits:
        i = 4 + where % max(1, len(out) - 4)
        if kind == "set" and i < len(out):
            out[i] = byte
        elif kind == "flip" and i < len(out):
            out[i] ^= 1 << (byte % 8)
        elif kind == "word" and i + 4 <= len(out):
            struct.pack_into(endian + "I", out, i, (byte * 0x01010101) >> (byte % 32))  # a length made another
        elif kind == "cut":
            del out[i:]
        elif kind == "insert":
            out[i:i] = bytes([byte]) * (1 + where % 7)
        elif kind == "delete":
            del out[i: i + 1 + where % 7]
        lowest = min(lowest, i)
    damaged = bytes(out)
    ends = []
    at = 24
    for _, frame in packets:
        at += 16 + len(frame)
        ends.append(at)
    intact = sum(1 for end in ends if end <= lowest)
    for src, name in ((io.BytesIO(damaged), "<stream>"),):
        got, error = read_all(src)
        assert [p.data for p in got[:intact]] == [frame for _, frame in packets[:intact]]
        if error is not None:
            match = ONE_LINE.fullmatch(error)
            assert match and match["name"] == name and "\n" not in error, error
            if match["at"] is not None:
                assert int(match["at"]) < len(damaged)

"""Reader.stats(), stream_stats() and connected over real pseudo-terminals:
the figures add up to exactly what the device sent."""

from __future__ import annotations

import dataclasses
import json
import time

import pytest

from kavro_schema import LinkStats, Reader

import oracle

DAMAGED = oracle.damaged_records()


def wait_for(condition, timeout: float = 10.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)


def settled(reader: Reader, records: int, damaged: int) -> LinkStats:
    """The snapshot once the reader has decoded `records` good and `damaged`
    damaged records."""
    snap = [reader.stats()]

    def done() -> bool:
        snap[0] = reader.stats()
        return snap[0].records_received >= records and snap[0].damaged >= damaged

    wait_for(done, what=f"{records} records and {damaged} damaged: {snap[0]}")
    return snap[0]


# Stream 1 skips 4 and 5, stream 2 skips 12 and 13.
GOOD = [(1, 1), (1, 2), (2, 10), (1, 3), (2, 11), (1, 6), (2, 14), (1, 7), (1, 8)]


def test_a_known_sequence_adds_up(device, capfd):
    reader = Reader(device.path, max_depth=4)
    reader.start()
    try:
        wait_for(lambda: reader.connected, what="connected")
        records = [oracle.encode_framed(sid, seq, seq, b"x" * seq) for sid, seq in GOOD]
        for i, (_, record, _) in enumerate(DAMAGED):
            records.insert(2 * i + 1, record)
        data = b"".join(records) + b"\x00\x00"  # empty records are no damage
        device.write(data)
        stats = settled(reader, len(GOOD), len(DAMAGED))

        assert stats.records_received == len(GOOD)
        assert stats.bytes_received == len(data)
        assert {name: getattr(stats, name) for name, _, _ in DAMAGED} == {name: 1 for name, _, _ in DAMAGED}
        assert (stats.oversize_records, stats.oversize_bytes) == (0, 0)
        # Nobody polled: a queue of 4 keeps the newest 4 and counts the rest.
        assert stats.inbox_dropped == reader.dropped() == len(GOOD) - 4
        kept = reader.poll_batch(0)
        assert [(f.stream_id, f.seq) for f in kept] == GOOD[-4:]
        assert len(kept) + stats.inbox_dropped == stats.records_received

        streams = reader.stream_stats()
        assert {sid: (s.messages, s.payload_bytes, s.first_seq, s.last_seq, s.missing) for sid, s in streams.items()} == {
            1: (6, 27, 1, 8, 2),
            2: (3, 35, 10, 14, 2),
        }
        assert sum(s.messages for s in streams.values()) + stats.untracked_messages == stats.records_received
        assert (stats.connected, stats.opens, stats.links_lost) == (True, 1, 0)

        reader.send(3, 1, 0, b"to the device")
        wait_for(lambda: reader.stats().frames_written_control + reader.stats().frames_written_bulk == 1)
        wire = device.raw_bytes()
        stats = reader.stats()
        assert stats.bytes_written_control + stats.bytes_written_bulk == len(wire)
        assert [bytes(f) for f in oracle_frames(wire)] == [b"to the device"]

        # Without log_to_logging, fd 2 carries exactly the lines it always has.
        assert capfd.readouterr().err == "".join(line + "\n" for _, _, line in DAMAGED)

        # Running totals: stop and start reset nothing.
        before = reader.stats()
        reader.stop()
        after = reader.stats()
        assert not reader.connected and not after.connected
        assert dataclasses.replace(after, connected=True) == before
        reader.start()
        wait_for(lambda: reader.connected, what="connected again")
        device.write(oracle.encode_framed(1, 9, 0, b""))
        stats = settled(reader, len(GOOD) + 1, len(DAMAGED))
        assert stats.records_received == len(GOOD) + 1 and stats.damaged == len(DAMAGED)
        assert reader.stream_stats()[1].messages == 7 and reader.stream_stats()[1].missing == 2
    finally:
        reader.stop()


def oracle_frames(wire: bytes):
    from kavro_schema import deframe

    frames, _ = deframe(wire)
    return frames


def test_snapshot_is_frozen_readable_and_plain(tmp_path):
    reader = Reader(str(tmp_path / "absent"))
    stats = reader.stats()
    assert isinstance(stats, LinkStats)
    with pytest.raises(dataclasses.FrozenInstanceError):
        stats.opens = 5  # type: ignore[misc]
    plain = stats.as_dict()
    assert json.loads(json.dumps(plain)) == plain
    assert set(plain) == {f.name for f in dataclasses.fields(LinkStats)}
    assert plain["connected"] is False and plain["usb_state"] == "" and plain["opens"] == 0
    assert repr(stats).startswith("LinkStats(connected=False, usb_state='', opens=0,")
    assert reader.stream_stats() == {}


def test_a_device_that_vanishes_and_returns_is_counted(replug_device, capfd):
    reader = Reader(replug_device.path)
    reader.start()
    try:
        wait_for(lambda: reader.connected, what="first open")
        replug_device.replug()
        wait_for(lambda: reader.stats().links_lost == 1, what="link lost")
        wait_for(lambda: reader.stats().opens == 2 and reader.connected, what="reopened")
        stats = reader.stats()
        assert stats.reopen_attempts >= 1
        assert stats.reopen_attempts - stats.reopen_failures == 1
        # Link events are new: fd 2 never carries them.
        assert capfd.readouterr().err == ""
    finally:
        reader.stop()

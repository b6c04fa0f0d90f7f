"""The Reader's column path (Reader(columns=True)) against its message path:
the same device bytes give the same messages, counters, damaged records and
drops, whichever way they are received."""

from __future__ import annotations

import asyncio
import gc
import time

import numpy as np
import pytest

import oracle
from conftest import PtyDevice
from kavro_schema import Reader
from kavro_schema.aio import AsyncReader

LONG_S = 10.0


def stream_and_messages(count: int = 300) -> tuple[bytes, list[tuple[int, int, int, bytes]]]:
    """Messages of many sizes on four streams (one with a gap), with damaged
    records among them: what both paths must agree on."""
    sent = []
    parts = []
    seq = 0
    for i in range(count):
        if i == 50:
            seq += 5  # a gap the stream figures count
        message = (i % 4, seq, 1_000_000_007 * i - 3, bytes([i % 251]) * (i * 13 % 700))
        seq += 1
        sent.append(message)
        parts.append(oracle.encode_framed(*message))
        if i % 97 == 5:
            parts.append(b"\x09\x01\x02\x03\x00")  # not COBS
        if i % 89 == 7:
            bad = bytearray(oracle.encode_framed(1, 1, 1, b"crc"))
            bad[-3] ^= 0x10  # the CRC no longer fits
            parts.append(bytes(bad))
    return b"".join(parts), sent


def rows(batch) -> list[tuple[int, int, int, bytes]]:
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in batch]


def take_all(reader: Reader, count: int, columns: bool) -> list:
    got: list = []
    deadline = time.monotonic() + LONG_S
    while len(got) < count and time.monotonic() < deadline:
        batch = reader.poll_columns(100) if columns else reader.poll_batch(100)
        got.extend(rows(batch))
    return got


def wait_for(condition, what: str) -> None:
    deadline = time.monotonic() + LONG_S
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)  # polling a condition, not synchronising


def figures(reader: Reader) -> dict:
    stats = reader.stats().as_dict()
    # What differs between two links by nature, not by path.
    for key in ("opens", "connected", "usb_state"):
        stats.pop(key, None)
    return stats


@pytest.fixture
def two_devices():
    devices = [PtyDevice(), PtyDevice()]
    yield devices
    for d in devices:
        d.close()


def test_same_messages_counters_and_damage_as_the_message_path(two_devices, capfd):
    stream, sent = stream_and_messages()
    by_message = Reader(two_devices[0].path, keep_damaged=1 << 20)
    by_column = Reader(two_devices[1].path, keep_damaged=1 << 20, columns=True)
    assert (by_message.columns, by_column.columns) == (False, True)
    with by_message, by_column:
        # In uneven pieces: records cut across reads.
        for device in two_devices:
            for start in range(0, len(stream), 1531):
                device.write(stream[start : start + 1531])
        assert take_all(by_message, len(sent), columns=False) == sent
        # Half through poll_columns, half as Frames made at poll time.
        got = take_all(by_column, len(sent) // 2, columns=True)
        while len(got) < len(sent):
            got.extend(rows(by_column.poll_batch(100, max_frames=7)))
        assert got == sent
        assert len(by_column.poll_columns(0)) == 0
        wait_for(lambda: figures(by_column) == figures(by_message), "the same figures")
        assert by_column.stream_stats() == by_message.stream_stats()
        damaged_m, damaged_c = by_message.take_damaged(), by_column.take_damaged()
        assert [(r, b) for _, r, b in damaged_c[0]] == [(r, b) for _, r, b in damaged_m[0]]
        assert len(damaged_c[0]) == by_column.stats().damaged > 0
    capfd.readouterr()


def test_a_slow_consumer_loses_the_oldest_counted_exactly(two_devices):
    # Nobody takes while 2,000 messages arrive into a bound of 150: the newest
    # 150 stay, every other one is counted once, on both paths alike.
    sent = [(1, i, i, i.to_bytes(4, "little") * 4) for i in range(2000)]
    stream = b"".join(oracle.encode_framed(*m) for m in sent)
    readers = [Reader(two_devices[0].path, max_depth=150),
               Reader(two_devices[1].path, max_depth=150, columns=True)]
    for reader, device in zip(readers, two_devices):
        reader.start()
        device.write(stream)
    try:
        for reader in readers:
            wait_for(lambda: reader.stats().records_received == len(sent), "every record decoded")
        by_message, by_column = readers
        assert rows(by_column.poll_columns(0)) == sent[-150:]
        assert rows(by_message.poll_batch(0)) == sent[-150:]
        for reader in readers:
            assert reader.dropped() == len(sent) - 150
            assert reader.stats().inbox_dropped == len(sent) - 150
    finally:
        for reader in readers:
            reader.stop()


def test_a_batch_outlives_its_reader(two_devices):
    sent = [(2, i, 5 * i, bytes([i]) * 20) for i in range(50)]
    reader = Reader(two_devices[0].path, columns=True)
    reader.start()
    two_devices[0].write(b"".join(oracle.encode_framed(*m) for m in sent))
    got = []
    frames = []
    deadline = time.monotonic() + LONG_S
    while sum(len(b) for b in got) < 30 and time.monotonic() < deadline:
        got.append(reader.poll_columns(100, max_frames=30 - sum(len(b) for b in got)))
    while len(frames) < 20 and time.monotonic() < deadline:
        frames.extend(reader.poll_batch(100, max_frames=20 - len(frames)))
    payloads = [memoryview(b.payloads) for b in got]
    arrays = [np.asarray(b.seq) for b in got]
    reader.stop()
    del reader
    gc.collect()
    assert [r for b in got for r in rows(b)] + rows(frames) == sent
    assert b"".join(bytes(p) for p in payloads) == b"".join(m[3] for m in sent[:30])
    assert np.concatenate(arrays).tolist() == list(range(30))


def test_batches_held_while_the_reader_reuses_its_blocks_stay_as_they_were(two_devices):
    # Many reads, taken in cut and whole batches: the blocks a take copied
    # are decoded into again, and a view of any batch still held would show
    # it if its storage were among them.
    device = two_devices[0]
    sent = [(i % 3, i, 7 * i, bytes([i % 256]) * (16 + i % 5)) for i in range(6300)]
    held = []
    with Reader(device.path, columns=True) as reader:
        # Each part: 1,000 messages (many reads) taken as a cut block (a
        # copy) and the rest (joined), then 50 (one read) taken whole.
        for part in range(0, len(sent), 1050):
            for first, count, takes in ((part, 1000, (7, 0)), (part + 1000, 50, (0,))):
                device.write(b"".join(oracle.encode_framed(*m) for m in sent[first:first + count]))
                wait_for(lambda: reader.stats().records_received == first + count, "decoded")
                taken = 0
                for max_frames in takes:
                    batch = reader.poll_columns(100, max_frames=max_frames)
                    taken += len(batch)
                    held.append((batch, np.asarray(batch.seq), memoryview(batch.payloads)))
                assert taken == count
    assert np.concatenate([seq for _, seq, _ in held]).tolist() == list(range(len(sent)))
    assert b"".join(bytes(p) for _, _, p in held) == b"".join(m[3] for m in sent)
    assert [r for b, _, _ in held for r in rows(b)] == sent


def test_iteration_and_restart_on_the_column_path(two_devices):
    device = two_devices[0]
    reader = Reader(device.path, columns=True)
    with reader:
        device.write(oracle.encode_framed(3, 1, 10, b"one") + oracle.encode_framed(3, 2, 20, b"two"))
        first = next(iter(reader))
        assert (first.seq, bytes(first.payload)) == (1, b"one")
        wait_for(lambda: reader.stats().records_received == 2, "both decoded")
    # Stopped: the loop gives what is still queued, then ends.
    assert [f.seq for f in reader] == [2]
    with reader:
        wait_for(lambda: reader.connected, "opened again")
        device.write(oracle.encode_framed(3, 3, 30, b"three"))
        assert rows(reader.poll_columns(int(LONG_S * 1000))) == [(3, 3, 30, b"three")]
        reader.send(stream_id=16, seq=1, ts_ns=5, payload=b"out")
        assert [(f.stream_id, bytes(f.payload)) for f in device.read_frames(1)] == [(16, b"out")]


def test_async_reader_over_the_column_path(two_devices):
    device = two_devices[0]
    sent = [(4, i, i, b"x" * i) for i in range(40)]

    async def main() -> list:
        async with AsyncReader(device.path, columns=True) as reader:
            device.write(b"".join(oracle.encode_framed(*m) for m in sent[:20]))
            got = rows(await reader.poll_columns(timeout=LONG_S))
            while len(got) < 20:
                got.extend(rows(await reader.poll_columns(timeout=LONG_S)))
            device.write(b"".join(oracle.encode_framed(*m) for m in sent[20:]))
            async for frame in reader:
                got.extend(rows([frame]))
                if len(got) == len(sent):
                    break
            return got

    assert asyncio.run(main()) == sent


def test_an_async_poll_asking_for_more_waits_until_that_many_are_queued(two_devices):
    columns_device, message_device = two_devices
    sent = [(6, i, i, bytes([i]) * 16) for i in range(40)]
    framed = [oracle.encode_framed(*m) for m in sent]

    async def main() -> None:
        async with AsyncReader(columns_device.path, columns=True) as reader, \
                AsyncReader(message_device.path) as plain:
            # The default takes a lone message as soon as it is there.
            columns_device.write(framed[0])
            assert rows(await reader.poll_columns(timeout=LONG_S)) == sent[:1]

            # Ten queued and handed over: the await for 25 does not end with
            # them, but once the rest has come.
            columns_device.write(b"".join(framed[1:11]))
            wait_for(lambda: reader.stats().records_received == 11, "ten decoded")
            waiting = asyncio.ensure_future(reader.poll_columns(timeout=LONG_S, min_frames=25))
            await asyncio.sleep(0)  # the task looks once and waits
            assert not waiting.done()
            columns_device.write(b"".join(framed[11:31]))
            batch = rows(await waiting)
            assert len(batch) >= 25 and batch == sent[1:1 + len(batch)]
            rest = batch
            while len(rest) < 30:
                rest += rows(await reader.poll_columns(timeout=LONG_S))
            assert rest == sent[1:31]

            # A cancelled wait for more leaves nothing behind: the default
            # takes the next lone message at once again.
            waiting = asyncio.ensure_future(reader.poll_columns(timeout=LONG_S, min_frames=25))
            await asyncio.sleep(0)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            columns_device.write(framed[31])
            assert rows(await reader.poll_columns(timeout=LONG_S)) == sent[31:32]

            # Fewer than asked for by the time-out: what is queued.
            columns_device.write(b"".join(framed[32:35]))
            wait_for(lambda: reader.stats().records_received == 35, "three more decoded")
            assert rows(await reader.poll_columns(timeout=0.05, min_frames=25)) == sent[32:35]
            # The message path takes what is there, whatever min_frames says.
            message_device.write(framed[0])
            assert rows(await plain.poll_columns(timeout=LONG_S, min_frames=25)) == sent[:1]
            with pytest.raises(ValueError):
                await reader.poll_columns(min_frames=-1)

    asyncio.run(main())


@pytest.mark.parametrize("call", ["poll_columns", "poll_batch"])
def test_polls_release_the_interpreter_lock_while_they_wait(two_devices, call):
    device = two_devices[0]
    with Reader(device.path, columns=True) as reader:
        batch = device.write_during(oracle.encode_framed(1, 42, 0, b"from another thread"),
                                    lambda: getattr(reader, call)(10_000))
    assert [f.seq for f in batch] == [42]


def test_a_poll_asking_for_more_waits_until_that_many_are_queued(two_devices):
    columns_device, message_device = two_devices
    sent = [(6, i, i, bytes([i]) * 16) for i in range(30)]
    framed = [oracle.encode_framed(*m) for m in sent]
    with Reader(columns_device.path, columns=True) as reader, \
            Reader(message_device.path) as plain:
        for device, r in ((columns_device, reader), (message_device, plain)):
            device.write(b"".join(framed[:10]))
            wait_for(lambda: r.stats().records_received == 10, "the first ten decoded")
        # Ten are queued, handed over and ready: without min_frames they would
        # be taken at once. The other twenty come while the poll waits.
        batch = columns_device.write_during(
            b"".join(framed[10:]), lambda: reader.poll_columns(int(LONG_S * 1000), min_frames=25))
        assert rows(batch) == sent
        # The message path takes what is there, whatever min_frames says.
        assert rows(plain.poll_columns(int(LONG_S * 1000), min_frames=25)) == sent[:10]

        # Fewer than asked for by the time-out: what is queued.
        columns_device.write(b"".join(framed[:3]))
        wait_for(lambda: reader.stats().records_received == 33, "three more decoded")
        assert rows(reader.poll_columns(50, min_frames=25)) == sent[:3]
        # max_frames caps the wait as it caps the batch.
        columns_device.write(b"".join(framed[:4]))
        wait_for(lambda: reader.stats().records_received == 37, "four more decoded")
        assert rows(reader.poll_columns(int(LONG_S * 1000), 2, min_frames=25)) == sent[:2]

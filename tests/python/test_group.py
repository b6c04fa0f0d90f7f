"""ReaderGroup: many devices on one native I/O thread. Each member receives,
sends and counts as a lone Reader does; the group's batches name the member
of every message."""

from __future__ import annotations

import select
import time

import pytest

import oracle
from conftest import PtyDevice
from kavro_schema import Reader, ReaderGroup

LONG_S = 10.0


def device_stream(tag: int, count: int = 200) -> tuple[bytes, list[tuple[int, int, bytes]]]:
    """Messages of many sizes, and a damaged record now and then."""
    parts = []
    sent = []
    for i in range(count):
        payload = bytes([tag]) * (i * 29 % 600)
        sent.append((tag, i, payload))
        parts.append(oracle.encode_framed(tag, i, i, payload))
        if i % 61 == 3:
            parts.append(b"\x09\x01\x02\x03\x00")  # not COBS
    return b"".join(parts), sent


def take_rows(group: ReaderGroup, count: int) -> list[tuple[int, int, int, bytes]]:
    """(device, stream_id, seq, payload) of every message, until `count`."""
    got: list = []
    deadline = time.monotonic() + LONG_S
    while len(got) < count and time.monotonic() < deadline:
        cols = group.poll_columns(100)
        offsets = list(cols.payload_offsets)
        payloads = bytes(cols.payloads)
        device = cols.device
        assert device is not None
        for k in range(len(cols)):
            got.append(
                (device[k], cols.stream_id[k], cols.seq[k], payloads[offsets[k] : offsets[k + 1]])
            )
    return got


def wait_for(condition, what: str) -> None:
    deadline = time.monotonic() + LONG_S
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)  # polling a condition, not synchronising


@pytest.fixture
def devices():
    made = [PtyDevice() for _ in range(3)]
    yield made
    for d in made:
        d.close()


def test_every_member_as_a_lone_reader(devices):
    # The same bytes through a group member and through a lone Reader give
    # the same messages, in order, and the same figures.
    streams = [device_stream(tag) for tag in range(len(devices))]
    lone_device = PtyDevice()
    try:
        with ReaderGroup() as group, Reader(lone_device.path, columns=True) as lone:
            members = [group.add(d.path) for d in devices]
            assert [m.index for m in members] == [0, 1, 2]
            wait_for(lambda: all(m.connected for m in members), "members open")
            for d, (data, _) in zip(devices, streams):
                d.write(data)
            lone_device.write(streams[1][0])
            got = take_rows(group, sum(len(sent) for _, sent in streams))
            lone_got = []
            deadline = time.monotonic() + LONG_S
            while len(lone_got) < len(streams[1][1]) and time.monotonic() < deadline:
                lone_got.extend(lone.poll_batch(100))
            for m, (_, sent) in zip(members, streams):
                mine = [(s, q, p) for dev, s, q, p in got if dev == m.index]
                assert mine == sent
            lone_stats = lone.stats().as_dict()
            member_stats = members[1].stats().as_dict()
            for key in ("opens", "connected", "usb_state"):
                lone_stats.pop(key, None)
                member_stats.pop(key, None)
            assert member_stats == lone_stats
            assert members[1].stream_stats() == lone.stream_stats()
    finally:
        lone_device.close()


def test_poll_batch_names_the_member_and_send_reaches_the_device(devices):
    with ReaderGroup() as group:
        members = [group.add(d.path, keep_damaged=1 << 16) for d in devices]
        wait_for(lambda: all(m.connected for m in members), "members open")
        for i, d in enumerate(devices):
            d.write(oracle.encode_framed(7, 100 + i, 0, b"hello %d" % i) + b"\x09\x01\x00")
        got: list = []
        deadline = time.monotonic() + LONG_S
        while len(got) < 3 and time.monotonic() < deadline:
            got.extend(group.poll_batch(100))
        assert sorted((dev, f.seq, bytes(f.payload)) for dev, f in got) == [
            (0, 100, b"hello 0"),
            (1, 101, b"hello 1"),
            (2, 102, b"hello 2"),
        ]
        wait_for(lambda: all(m.stats().damaged == 1 for m in members), "damage counted")
        records, lost = members[2].take_damaged()
        assert [(reason, record) for _, reason, record in records] == [("cobs", b"\x09\x01")]
        assert lost == 0
        members[1].send(5, 9, 1_500_000_000, b"back")
        (frame,) = devices[1].read_frames(1)
        assert (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload)) == (
            5, 9, 1_500_000_000, b"back",
        )


def test_one_descriptor_for_the_group(devices):
    with ReaderGroup() as group:
        members = [group.add(d.path) for d in devices]
        wait_for(lambda: all(m.connected for m in members), "members open")
        fd = group.fileno()
        assert select.select([fd], [], [], 0)[0] == []
        devices[2].write(oracle.encode_framed(1, 1, 1, b"x"))
        assert select.select([fd], [], [], LONG_S)[0] == [fd]
        cols = group.poll_columns(0)
        assert list(cols.device) == [2]
        assert select.select([fd], [], [], 0)[0] == []
    # Stopped: readable, and polls do not wait.
    assert select.select([fd], [], [], 0)[0] == [fd]


def test_the_taker_takes_as_poll_columns_and_keeps_its_group_alive(devices):
    # The event loop's plain-call take: every member's frames with their
    # device column, the descriptor cleared, nothing when nothing is queued;
    # it holds its group, so it stays safe to call once the group's last
    # other reference is gone.
    import gc

    group = ReaderGroup()
    members = [group.add(d.path) for d in devices[:2]]
    take = group._taker()
    group.start()
    wait_for(lambda: all(m.connected for m in members), "members open")
    fd = group.fileno()
    assert len(take()) == 0
    devices[0].write(oracle.encode_framed(1, 7, 1, b"a"))
    devices[1].write(oracle.encode_framed(1, 8, 1, b"bb"))
    got: list[tuple[int, int, bytes]] = []
    while len(got) < 2:
        assert select.select([fd], [], [], LONG_S)[0] == [fd]
        cols = take()
        assert cols.device is not None
        offsets, payloads = list(cols.payload_offsets), bytes(cols.payloads)
        got += [(cols.device[k], cols.seq[k], payloads[offsets[k] : offsets[k + 1]])
                for k in range(len(cols))]
    assert sorted(got) == [(0, 7, b"a"), (1, 8, b"bb")]
    assert select.select([fd], [], [], 0)[0] == []
    del group, members
    gc.collect()
    assert len(take()) == 0


def test_members_join_leave_and_a_device_returns(devices, replug_device):
    with ReaderGroup() as group:
        first = group.add(devices[0].path)
        coming_back = group.add(replug_device.path)
        wait_for(lambda: first.connected and coming_back.connected, "members open")
        replug_device.first.write(oracle.encode_framed(1, 0, 0, b"before"))
        assert take_rows(group, 1) == [(1, 1, 0, b"before")]

        replug_device.replug()
        wait_for(lambda: coming_back.stats().opens == 2, "the device reopened")
        replug_device.second.write(oracle.encode_framed(1, 1, 0, b"after"))
        assert take_rows(group, 1) == [(1, 1, 1, b"after")]

        late = group.add(devices[1].path)  # joins while the group runs
        wait_for(lambda: late.connected, "late member open")
        first.remove()
        assert not first.connected
        assert len(group) == 2
        devices[0].write(oracle.encode_framed(1, 5, 0, b"gone"))
        devices[1].write(oracle.encode_framed(1, 6, 0, b"late"))
        assert take_rows(group, 1) == [(2, 1, 6, b"late")]
        assert group.poll_columns(50).device is not None
        assert first.stats().records_received == 0  # figures stay readable
        first.remove()  # a second time does nothing


def test_a_slow_consumer_loses_the_oldest_counted_per_member(devices):
    with ReaderGroup(max_depth=50) as group:
        a = group.add(devices[0].path)
        b = group.add(devices[1].path)
        wait_for(lambda: a.connected and b.connected, "members open")
        devices[0].write(b"".join(oracle.encode_framed(1, i, 0, b"a") for i in range(100)))
        wait_for(lambda: a.stats().records_received == 100, "first device read")
        devices[1].write(b"".join(oracle.encode_framed(2, i, 0, b"b") for i in range(30)))
        wait_for(lambda: b.stats().records_received == 30, "second device read")
        rows = take_rows(group, 50)
        assert len(rows) == 50
        assert group.dropped() == 80
        assert a.dropped() == 80 and b.dropped() == 0
        assert [q for dev, _, q, _ in rows if dev == 0] == list(range(80, 100))
        assert [q for dev, _, q, _ in rows if dev == 1] == list(range(30))


@pytest.mark.parametrize("call", ["poll_columns", "poll_batch"])
def test_polls_release_the_interpreter_lock_while_they_wait(devices, call):
    device = devices[0]
    with ReaderGroup() as group:
        member = group.add(device.path)
        wait_for(lambda: member.connected, "member open")
        batch = device.write_during(oracle.encode_framed(1, 42, 0, b"from another thread"),
                                    lambda: getattr(group, call)(10_000))
    if call == "poll_columns":
        assert list(batch.seq) == [42] and list(batch.device) == [0]
    else:
        assert [(dev, f.seq) for dev, f in batch] == [(0, 42)]


def test_min_frames_waits_for_that_many_across_members(devices):
    # Ten of the first member's are queued and handed over: without
    # min_frames the poll would take them at once. The second member's
    # fifteen come only while the poll waits without the interpreter lock,
    # and the wait ends on them, however many hand-overs there were.
    first, second = devices[0], devices[1]
    with ReaderGroup() as group:
        a = group.add(first.path)
        b = group.add(second.path)
        wait_for(lambda: a.connected and b.connected, "members open")
        first.write(b"".join(oracle.encode_framed(1, q, 0, b"a") for q in range(10)))
        wait_for(lambda: a.stats().records_received == 10, "the first ten decoded")
        batch = second.write_during(
            b"".join(oracle.encode_framed(2, q, 0, b"b") for q in range(15)),
            lambda: group.poll_columns(int(LONG_S * 1000), min_frames=25))
        assert list(batch.device) == [0] * 10 + [1] * 15
        assert list(batch.seq) == list(range(10)) + list(range(15))

        # Fewer than asked for by the time-out: what is queued; max_frames
        # caps the wait as it caps the batch.
        first.write(b"".join(oracle.encode_framed(1, q, 0, b"a") for q in range(3)))
        wait_for(lambda: a.stats().records_received == 13, "three more decoded")
        assert list(group.poll_columns(50, min_frames=25).seq) == [0, 1, 2]
        second.write(b"".join(oracle.encode_framed(2, q, 0, b"b") for q in range(4)))
        wait_for(lambda: b.stats().records_received == 19, "four more decoded")
        assert list(group.poll_columns(int(LONG_S * 1000), 2, min_frames=25).seq) == [0, 1]


def test_coalescing_delivers_everything():
    made = [PtyDevice() for _ in range(4)]
    try:
        with ReaderGroup(coalesce_us=2000) as group:
            members = [group.add(d.path) for d in made]
            wait_for(lambda: all(m.connected for m in members), "members open")
            for i, d in enumerate(made):
                d.write(b"".join(oracle.encode_framed(i, q, 0, b"c") for q in range(50)))
            rows = take_rows(group, 200)
            for i in range(4):
                assert [q for dev, _, q, _ in rows if dev == i] == list(range(50))
    finally:
        for d in made:
            d.close()


def test_bad_arguments():
    with pytest.raises(ValueError):
        ReaderGroup(coalesce_us=-1)
    group = ReaderGroup()
    with pytest.raises(ValueError):
        group.add("/dev/tty\0x")
    with pytest.raises(TypeError):
        group.add(3)  # type: ignore[arg-type]
    assert len(group) == 0
    assert group.poll_columns(0).device is not None


def test_the_group_on_an_event_loop(devices):
    # One descriptor on the loop for every device: the group's own polls
    # take every device's frames; members awaited one by one each get theirs.
    import asyncio

    from kavro_schema.aio import AsyncReaderGroup

    async def main() -> tuple[list, dict]:
        async with AsyncReaderGroup() as group:
            members = [group.add(d.path) for d in devices]
            while not all(m.connected for m in members):
                await asyncio.sleep(0.005)  # polling a condition
            devices[0].write(oracle.encode_framed(1, 1, 0, b"to the group"))
            cols = await group.poll_columns(timeout=LONG_S)
            together = [(d, s) for d, s in zip(cols.device, cols.seq)]

            async def one(m, count):
                got = []
                while len(got) < count:
                    got.extend(f.seq for f in await m.poll_batch(timeout=LONG_S))
                return got

            tasks = [asyncio.create_task(one(m, 20)) for m in members]
            for i, d in enumerate(devices):
                d.write(b"".join(oracle.encode_framed(i, q, 0, b"m") for q in range(20)))
            each = dict(zip((m.index for m in members), await asyncio.gather(*tasks)))
            cut = members[0]
            devices[0].write(b"".join(oracle.encode_framed(0, q, 0, b"m") for q in range(5)))
            first = await cut.poll_columns(max_frames=2, timeout=LONG_S)
            rest = await cut.poll_columns(timeout=LONG_S)
            each["cut"] = list(first.seq) + list(rest.seq)
        return together, each

    together, each = asyncio.run(main())
    assert together == [(0, 1)]
    assert each == {0: list(range(20)), 1: list(range(20)), 2: list(range(20)), "cut": [0, 1, 2, 3, 4]}


class CountingGroup:
    """Stands in for an AsyncReaderGroup's native group, counting its takes."""

    def __init__(self, group: ReaderGroup) -> None:
        self.group = group
        self.takes = 0

    def poll_columns(self, timeout_ms: int, max_frames: int = 0):
        self.takes += 1
        return self.group.poll_columns(timeout_ms, max_frames)

    def __getattr__(self, name: str):
        return getattr(self.group, name)


async def until(condition, what: str) -> None:
    import asyncio

    deadline = time.monotonic() + LONG_S
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out: {what}")
        await asyncio.sleep(0.001)  # polling a condition


def test_the_loop_is_called_once_a_message_and_takes_it_then(devices):
    # A task awaiting the group's columns is handed each message by the one
    # readiness callback that saw it: the take there clears the descriptor,
    # so the loop does not call back a second time only to find it clear.
    import asyncio

    from kavro_schema.aio import AsyncReaderGroup

    async def main() -> tuple[list[int], int, int]:
        async with AsyncReaderGroup() as group:
            member = group.add(devices[0].path)
            await until(lambda: member.connected, "member open")
            counting = group._group = CountingGroup(group._group)
            # The callback's take is a plain call of its own, beside poll_columns.
            take_queued = group._take_queued

            def counted_take():
                counting.takes += 1
                return take_queued()

            group._take_queued = counted_take
            ready = group._ready
            calls = 0
            on_ready = ready._on_ready

            def counted() -> None:
                nonlocal calls
                calls += 1
                on_ready()

            ready._on_ready = counted
            seqs = []
            for seq in range(20):
                task = asyncio.create_task(group.poll_columns(timeout=LONG_S))
                await until(lambda: ready._waiters, "the task waits")
                devices[0].write(oracle.encode_framed(1, seq, 0, bytes(16)))
                seqs += list((await task).seq)
            return seqs, calls, counting.takes

    seqs, calls, takes = asyncio.run(main())
    assert seqs == list(range(20))
    assert calls == 20
    assert takes == 40  # per message: the first look, empty, and the callback's


def test_an_awaited_group_asking_for_more_waits_until_that_many_are_queued(devices):
    # Ten of the first member's are queued and handed over: an await for 25
    # does not end with them but once the second member's fifteen have come.
    # The default still takes a lone message at once, before and after such
    # a wait (and after one that was cancelled); the time-out and aclose()
    # take what is there; max_frames caps the count.
    import asyncio

    from kavro_schema.aio import AsyncReaderGroup

    first, second = devices[0], devices[1]

    def framed(stream: int, seqs) -> bytes:
        return b"".join(oracle.encode_framed(stream, q, 0, bytes([stream])) for q in seqs)

    def quiet(fd: int) -> bool:
        p = select.poll()
        p.register(fd, select.POLLIN)
        return not p.poll(0)

    async def bounded(poll):
        # A poll that should end at once; a hang fails here, not at the end.
        return await asyncio.wait_for(poll, LONG_S)

    async def main() -> None:
        async with AsyncReaderGroup() as group:
            a = group.add(first.path)
            b = group.add(second.path)
            await until(lambda: a.connected and b.connected, "members open")
            first.write(framed(1, [0]))
            assert list((await bounded(group.poll_columns())).seq) == [0]

            first.write(framed(1, range(1, 11)))
            await until(lambda: a.stats().records_received == 11, "ten more decoded")
            waiting = asyncio.ensure_future(group.poll_columns(min_frames=25))
            await until(lambda: group._ready._waiters, "the task waits")
            assert not waiting.done() and quiet(group.fileno())
            second.write(framed(2, range(15)))
            batch = await bounded(waiting)
            assert list(batch.device) == [0] * 10 + [1] * 15
            assert list(batch.seq) == list(range(1, 11)) + list(range(15))

            waiting = asyncio.ensure_future(group.poll_columns(min_frames=25))
            await until(lambda: group._ready._waiters, "the task waits")
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            first.write(framed(1, [11]))
            assert list((await bounded(group.poll_columns())).seq) == [11]

            first.write(framed(1, range(12, 15)))
            await until(lambda: a.stats().records_received == 15, "three more decoded")
            assert list((await group.poll_columns(timeout=0.05, min_frames=25)).seq) == [12, 13, 14]
            second.write(framed(2, range(15, 19)))
            await until(lambda: b.stats().records_received == 19, "four more decoded")
            assert list((await bounded(group.poll_columns(2, min_frames=25))).seq) == [15, 16]
            waiting = asyncio.ensure_future(group.poll_columns(min_frames=25))
            await until(lambda: group._ready._waiters, "the task waits")
            await group.aclose()
            assert list((await bounded(waiting)).seq) == [17, 18]

    asyncio.run(main())


@pytest.mark.parametrize("closer", ["group", "member"])
def test_awaited_members_are_woken_by_another_members_take_and_by_close(devices, closer):
    # The descriptor wakes the oldest waiting task, here the second member's:
    # its take hands the third member its frame, which must end that
    # member's wait too (the descriptor is clear by then). Closing the
    # group, or any member (they share its thread), ends every other wait.
    import asyncio

    from kavro_schema.aio import AsyncReaderGroup

    async def collect(member) -> list[int]:
        return [f.seq async for f in member]

    async def main() -> None:
        group = AsyncReaderGroup()
        members = [group.add(d.path) for d in devices]
        group.start()
        await until(lambda: all(m.connected for m in members), "members open")
        assert await members[0].poll_batch(timeout=0.01) == []  # the time-out, nothing queued
        second = asyncio.ensure_future(members[1].poll_batch())
        third = asyncio.ensure_future(members[2].poll_columns())
        iterated = asyncio.ensure_future(collect(members[0]))
        await until(lambda: len(group._ready._waiters) == 3, "every task waits")
        devices[2].write(oracle.encode_framed(2, 8, 0, b"m"))
        assert list((await asyncio.wait_for(third, LONG_S)).seq) == [8]
        assert not second.done()
        await (group.aclose() if closer == "group" else members[2].aclose())
        assert await asyncio.wait_for(second, LONG_S) == []
        assert await asyncio.wait_for(iterated, LONG_S) == []
        assert group.closed and all(m.closed for m in members)

    asyncio.run(main())


@pytest.mark.parametrize("then", ["poll_columns", "poll_batch"])
def test_a_task_cancelled_after_its_batch_was_taken_loses_nothing(devices, then):
    # The callback has taken the batch for a task that is cancelled before it
    # resumes: the batch goes to the next poll, ahead of what came after it.
    import asyncio

    from kavro_schema.aio import AsyncReaderGroup

    async def main() -> list[int]:
        async with AsyncReaderGroup() as group:
            member = group.add(devices[0].path)
            await until(lambda: member.connected, "member open")
            ready = group._ready
            on_ready = ready._on_ready
            task = asyncio.create_task(group.poll_columns(timeout=LONG_S))

            def cancelling() -> None:
                on_ready()
                task.cancel()  # before the task resumes; a no-op once it is done

            ready._on_ready = cancelling
            await until(lambda: ready._waiters, "the task waits")
            devices[0].write(b"".join(oracle.encode_framed(1, q, 0, b"m") for q in range(5)))
            with pytest.raises(asyncio.CancelledError):
                await task
            assert ready.undelivered, "the callback took a batch for the cancelled task"
            devices[0].write(b"".join(oracle.encode_framed(1, q, 0, b"m") for q in range(5, 8)))
            got: list[int] = []
            while len(got) < 8:
                batch = await getattr(group, then)(max_frames=3, timeout=LONG_S)
                got += list(batch.seq) if then == "poll_columns" else [f.seq for _, f in batch]
                if then == "poll_batch":
                    assert {i for i, _ in batch} == {member.index}
            return got

    assert asyncio.run(main()) == list(range(8))


def test_a_group_batch_keeps_its_device_column_when_cut_and_converted(devices):
    # The member of each message survives where() and the conversions, so a
    # program can split a group's batch by stream and still tell the devices
    # apart.
    pytest.importorskip("numpy")
    pa = pytest.importorskip("pyarrow")
    with ReaderGroup() as group:
        members = [group.add(d.path) for d in devices]
        wait_for(lambda: all(m.connected for m in members), "members open")
        for i, d in enumerate(devices):
            d.write(b"".join(oracle.encode_framed(q % 2, q, 0, bytes([i])) for q in range(30)))
        seen = 0
        deadline = time.monotonic() + LONG_S
        while seen < 90 and time.monotonic() < deadline:
            cols = group.poll_columns(100)
            rows = list(zip(cols.device, cols.stream_id, bytes(cols.payloads)))
            seen += len(rows)
            for stream in (0, 1):
                part = cols.where(stream_id=stream)
                assert list(part.device) == [d for d, s, _ in rows if s == stream]
                assert list(part.payloads) == [p for _, s, p in rows if s == stream]
            assert list(cols.to_numpy()["device"]) == [d for d, _, _ in rows]
            assert cols.to_arrow().column("device").to_pylist() == [d for d, _, _ in rows]
            assert list(cols.to_pandas()["device"]) == [d for d, _, _ in rows]
        assert seen == 90
    # A lone Reader's batch has no device column, and its conversions none.
    with Reader(devices[0].path, columns=True) as lone:
        assert lone.poll_columns(0).where(stream_id=0).device is None
        assert "device" not in lone.poll_columns(0).to_numpy()

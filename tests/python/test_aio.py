"""Readers on an event loop: the readiness descriptor and kavro_schema.aio,
over pseudo-terminals, on asyncio's own loop and on uvloop."""

from __future__ import annotations

import asyncio
import os
import select
import selectors
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from kavro_schema import Reader
from kavro_schema.aio import AsyncReader
from kavro_schema.sim import SimulatedDevice

import oracle
from conftest import PtyDevice

# A wait that a correct run never comes near; it only bounds a broken one.
LONG_S = 20.0


def readable(fd: int) -> bool:
    p = select.poll()
    p.register(fd, select.POLLIN)
    return bool(p.poll(0))


def wait_readable(fd: int, timeout: float = LONG_S) -> bool:
    p = select.poll()
    p.register(fd, select.POLLIN)
    return bool(p.poll(int(timeout * 1000)))


def frame(stream: int, seq: int, payload: bytes = b"") -> bytes:
    return oracle.encode_framed(stream, seq, seq * 1000, payload or seq.to_bytes(4, "little"))


def _uvloop_factory():
    try:
        import uvloop
    except ImportError:
        pytest.skip("uvloop is not installed (scripts/setup.sh and the test extra install it)")
    return uvloop.new_event_loop


class LoopRunner:
    """Runs a coroutine to completion on a fresh loop of one kind, bounded
    by LONG_S."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.factory = _uvloop_factory() if kind == "uvloop" else asyncio.new_event_loop

    def __call__(self, coro, timeout: float = LONG_S):
        with asyncio.Runner(loop_factory=self.factory) as runner:
            return runner.run(asyncio.wait_for(coro, timeout))


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request) -> LoopRunner:
    return LoopRunner(request.param)


def writer(jobs: list[tuple[PtyDevice, bytes]]) -> threading.Thread:
    """Writes each job's bytes to its device, in rounds of a few frames so
    that the devices' frames arrive interleaved while the loop awaits."""

    def go() -> None:
        views = [(dev, memoryview(data)) for dev, data in jobs]
        while views:
            rest = []
            for dev, view in views:
                dev.write(view[:200])
                if len(view) > 200:
                    rest.append((dev, view[200:]))
            views = rest

    t = threading.Thread(target=go)
    t.start()
    return t


# -- the readiness descriptor --------------------------------------------------


def test_fileno_is_readable_exactly_while_frames_are_queued_or_stopped(device):
    r = Reader(device.path)
    fd = r.fileno()
    assert not readable(fd)  # new: nothing queued, not stopped
    r.start()
    try:
        assert not readable(fd)
        device.write(b"".join(frame(1, i) for i in range(5)))
        assert wait_readable(fd)
        # The five frames may arrive in more than one read; take them one at
        # a time, and the descriptor is readable before each.
        got = []
        while len(got) < 5:
            assert wait_readable(fd)
            got += r.poll_batch(0, 1)
        assert [f.seq for f in got] == list(range(5))
        assert not readable(fd)
        assert r.poll_batch(0) == []
        assert not readable(fd)
        r.stop()
        assert readable(fd)  # stopped: a poll never waits
        assert r.poll_batch(0) == []
        assert readable(fd)
        r.start()
        assert r.fileno() == fd  # one descriptor across stop and start
        assert not readable(fd)
        device.write(frame(1, 9))
        assert wait_readable(fd)
        assert [f.seq for f in r.poll_batch(0)] == [9]
        assert not readable(fd)
    finally:
        r.stop()


def test_a_selectors_loop_serves_several_readers():
    # The README's example, in short: one thread, one selector, no waits in
    # poll_batch.
    devices = [PtyDevice() for _ in range(4)]
    readers = [Reader(d.path) for d in devices]
    sel = selectors.DefaultSelector()
    try:
        for i, r in enumerate(readers):
            r.start()
            sel.register(r.fileno(), selectors.EVENT_READ, i)
        t = writer([(d, b"".join(frame(i, s) for s in range(300))) for i, d in enumerate(devices)])
        got: list[list[int]] = [[] for _ in readers]
        deadline = time.monotonic() + LONG_S
        while sum(map(len, got)) < 1200 and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1.0):
                got[key.data] += [f.seq for f in readers[key.data].poll_batch(0)]
        t.join()
        assert got == [list(range(300))] * 4
    finally:
        sel.close()
        for r in readers:
            r.stop()
        for d in devices:
            d.close()


# -- AsyncReader ---------------------------------------------------------------


@pytest.mark.parametrize("n", [2, 32])
def test_frames_in_order_per_device_on_one_loop(run, n):
    devices = [PtyDevice() for _ in range(n)]
    count = 200
    sent = {i: [(i, s, s * 1000, os.urandom(s % 40)) for s in range(count)] for i in range(n)}

    async def consume(reader: AsyncReader) -> list:
        got = []
        async for f in reader:
            got.append((f.stream_id, f.seq, f.ts_ns, bytes(f)))
            if len(got) == count:
                return got
        return got

    async def main() -> list:
        readers = [AsyncReader(d.path) for d in devices]
        for r in readers:
            r.start()
        t = writer([(d, b"".join(oracle.encode_framed(*m) for m in sent[i])) for i, d in enumerate(devices)])
        try:
            return await asyncio.gather(*(consume(r) for r in readers))
        finally:
            for r in readers:
                await r.aclose()
            t.join()

    try:
        results = run(main())
    finally:
        for d in devices:
            d.close()
    assert results == [sent[i] for i in range(n)]


def test_cancelled_waits_lose_nothing(run, device):
    # Each round cancels a waiting poll_batch at another moment: before any
    # frame arrived, once the descriptor is readable but before the loop
    # looked, and after one, two or three passes of the loop (by then the
    # loop has seen the descriptor and woken the task, which may or may not
    # have run). Whatever a cancelled task had done, every frame comes out
    # exactly once, in order.
    rounds = 100
    moments = 5

    async def main() -> tuple[list[int], int]:
        got: list[int] = []
        cancelled = 0
        async with AsyncReader(device.path) as reader:
            for i in range(rounds):
                task = asyncio.create_task(reader.poll_batch())
                await asyncio.sleep(0)  # the task runs up to its wait
                moment = i % moments
                if moment >= 1:
                    device.write(frame(1, i))
                    assert wait_readable(reader.fileno())
                for _ in range(moment - 1):
                    await asyncio.sleep(0)  # one pass of the loop
                task.cancel()
                try:
                    got += [f.seq for f in await task]
                except asyncio.CancelledError:
                    cancelled += 1
                # What a cancelled task left queued, so that the next round
                # starts empty and waits.
                got += [f.seq for f in await reader.poll_batch(timeout=0)]
        return got, cancelled

    got, cancelled = run(main())
    assert got == [i for i in range(rounds) if i % moments >= 1]
    assert cancelled >= rounds // moments  # at least those that nothing reached


def test_concurrent_consumers_get_each_frame_once(run, device):
    count = 3000

    async def consumer(reader: AsyncReader, mine: list[int], done: asyncio.Event, total: list[int]):
        while not done.is_set():
            batch = await reader.poll_batch(max_frames=7, timeout=0.5)
            assert len(batch) <= 7
            mine += [f.seq for f in batch]
            total[0] += len(batch)
            if total[0] >= count:
                done.set()

    async def main() -> list[list[int]]:
        received: list[list[int]] = [[] for _ in range(4)]
        done = asyncio.Event()
        total = [0]
        async with AsyncReader(device.path, max_depth=count) as reader:
            t = writer([(device, b"".join(frame(2, s) for s in range(count)))])
            try:
                await asyncio.gather(*(consumer(reader, mine, done, total) for mine in received))
            finally:
                t.join()
            assert reader.dropped() == 0
        return received

    received = run(main())
    for mine in received:
        assert mine == sorted(mine)
    assert sorted(s for mine in received for s in mine) == list(range(count))


def test_aclose_wakes_every_waiting_task(run, device):
    async def main() -> None:
        reader = AsyncReader(device.path)
        reader.start()
        polls = [asyncio.create_task(reader.poll_batch()) for _ in range(3)]
        timed = asyncio.create_task(reader.poll_batch(timeout=LONG_S * 10))

        async def iterate() -> list:
            return [f async for f in reader]

        iterators = [asyncio.create_task(iterate()) for _ in range(2)]
        await asyncio.sleep(0)  # every task is waiting now
        assert not any(t.done() for t in polls + iterators + [timed])
        await reader.aclose()
        assert await asyncio.gather(*polls, timed) == [[]] * 4
        assert await asyncio.gather(*iterators) == [[], []]
        # Closed: never waits again, and cannot be started again.
        assert await reader.poll_batch() == []
        assert [f async for f in reader] == []
        with pytest.raises(RuntimeError):
            reader.start()
        await reader.aclose()  # a second close does nothing

    run(main())


def test_poll_batch_timeout_and_a_reader_that_never_started(run, device):
    async def main() -> None:
        # Made, so holding the device open: shared, or the one started
        # below would find it taken.
        idle = AsyncReader(device.path, exclusive=False)
        assert await idle.poll_batch() == []  # not started: never waits
        async with AsyncReader(device.path) as reader:
            assert await reader.poll_batch(timeout=0) == []
            assert await reader.poll_batch(timeout=0.05) == []
            device.write(frame(3, 1))
            assert [f.seq for f in await reader.poll_batch(timeout=LONG_S)] == [1]
            with pytest.raises(ValueError):
                await reader.poll_batch(max_frames=-1)

    run(main())


def test_poll_columns_and_the_link_figures(run, device):
    async def main() -> None:
        async with AsyncReader(device.path) as reader:
            assert len(await reader.poll_columns(timeout=0)) == 0
            device.write(b"".join(frame(4, s, b"c%d" % s) for s in (1, 2, 5)))
            seqs: list[int] = []
            while len(seqs) < 3:
                cols = await reader.poll_columns(timeout=LONG_S)
                assert len(cols), "frames stopped arriving"
                seqs += memoryview(cols.seq).tolist()
            assert seqs == [1, 2, 5]
            assert reader.connected
            assert reader.stats().records_received == 3
            assert reader.stream_stats()[4].missing == 2

    run(main())


def test_send_dropped_and_frames_queued_at_close(run, device):
    async def main() -> None:
        reader = AsyncReader(device.path, max_depth=2)
        reader.start()
        reader.send(7, 1, 1_500_000_000, b"up")
        [f] = await asyncio.to_thread(device.read_frames, 1)
        assert (f.stream_id, f.seq, f.ts_ns, bytes(f)) == (7, 1, 1_500_000_000, b"up")
        # Nobody takes: the depth bound keeps the newest two, and dropped()
        # reaching 3 shows all five were queued.
        device.write(b"".join(frame(1, s) for s in range(5)))
        deadline = time.monotonic() + LONG_S
        while reader.dropped() < 3 and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        assert reader.dropped() == 3
        await reader.aclose()
        # What was queued at the close is still handed out, without waiting.
        assert [f.seq async for f in reader] == [3, 4]
        assert reader.dropped() == 3

    run(main())


def test_device_vanishing_and_returning_while_awaited(run):
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyKAVRO")
        first, second = PtyDevice(), PtyDevice()
        os.symlink(first.path, link)

        async def main() -> list[bytes]:
            async with AsyncReader(link) as reader:
                first.write(frame(1, 1, b"one"))
                got = [bytes(f) for f in await reader.poll_batch()]
                waiting = asyncio.create_task(reader.poll_batch())
                await asyncio.sleep(0)
                # Re-enumerated while the task waits: the path now leads to a
                # new terminal, and the old one goes away under the Reader.
                tmp_link = os.path.join(tmp, "next")
                os.symlink(second.path, tmp_link)
                os.replace(tmp_link, link)
                first.close()
                second.write(frame(1, 2, b"two"))
                got += [bytes(f) for f in await waiting]
                reader.send(1, 3, 0, b"back")
                [back] = await asyncio.to_thread(second.read_frames, 1)
                got.append(bytes(back))
                return got

        try:
            assert run(main()) == [b"one", b"two", b"back"]
        finally:
            first.close()
            second.close()


def test_two_simulated_devices_at_once(run):
    # The README's example: telemetry from two simulated devices on one loop.
    with SimulatedDevice(telemetry_hz=500, video_fps=0, damage_every=0) as a, \
            SimulatedDevice(telemetry_hz=500, video_fps=0, damage_every=0) as b:

        async def listen(path: str, n: int) -> list[int]:
            async with AsyncReader(path) as reader:
                seqs = []
                async for f in reader:
                    seqs.append(f.seq)
                    if len(seqs) == n:
                        return seqs
            return seqs

        async def main() -> list[list[int]]:
            return await asyncio.gather(listen(a.path, 50), listen(b.path, 50))

        for seqs in run(main()):
            assert len(seqs) == 50
            assert seqs == sorted(seqs)


_CLOSING_LOOP = textwrap.dedent(
    """
    import asyncio, gc, os, sys
    from kavro_schema.aio import AsyncReader

    def fds():
        return len(os.listdir("/proc/self/fd"))

    paths = sys.argv[2:]
    if sys.argv[1] == "uvloop":
        import uvloop
        new_loop = uvloop.new_event_loop
    else:
        new_loop = asyncio.new_event_loop

    def factory():
        # Debug mode (-X dev) also reports any callback over 0.1 s, which
        # a busy machine alone can cause: only hangs, leaks and real
        # warnings count here.
        loop = new_loop()
        loop.slow_callback_duration = 3600
        return loop

    async def main(readers):
        for r in readers:
            r.start()
        # Tasks left waiting when main returns; asyncio.run cancels them.
        for r in readers:
            asyncio.create_task(r.poll_batch())
        await asyncio.sleep(0)

    # A first loop, so that what the loop library keeps for the whole
    # process (uvloop: a pipe of libuv's) is in the baseline.
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(asyncio.sleep(0))
    before = fds()
    with asyncio.Runner(loop_factory=factory) as runner:
        runner.run(main([AsyncReader(p) for p in paths]))
    gc.collect()
    assert fds() == before, (before, fds())

    # A loop closed by hand while its readers are still running and
    # watched, then the same readers on a new loop.
    async def watched(readers):
        for r in readers:
            r.start()
            await r.poll_batch(timeout=0.01)

    readers = [AsyncReader(p) for p in paths]
    loop = factory()
    loop.run_until_complete(watched(readers))
    loop.close()
    loop = factory()
    for r in readers:
        loop.run_until_complete(r.poll_batch(timeout=0.01))
        loop.run_until_complete(r.aclose())
    loop.close()
    del readers, r
    gc.collect()
    assert fds() == before, (before, fds())
    print("ok")
    """
)


def test_a_loop_closing_with_open_readers_neither_hangs_nor_leaks_nor_warns(run):
    devices = [PtyDevice() for _ in range(3)]
    try:
        proc = subprocess.run(
            [sys.executable, "-X", "dev", "-W", "error", "-c", _CLOSING_LOOP, run.kind, *(d.path for d in devices)],
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        for d in devices:
            d.close()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert proc.stderr == ""

"""Typical use of the public API, checked with mypy --strict against the
shipped type stubs (tests/python/test_api_surface.py runs it)."""

from __future__ import annotations

import asyncio
import selectors

from kavro_schema import Columns, Frame, Reader, deframe, deframe_columns
from kavro_schema.aio import AsyncReader


def consume(frames: list[Frame]) -> int:
    total = 0
    for f in frames:
        view: memoryview = f.payload
        total += f.stream_id + f.seq + f.ts_ns + len(view) + len(bytes(f))
    return total


def columns(data: bytes) -> int:
    cols, consumed = deframe_columns(data)
    one: Columns = cols.where(stream_id=1)
    seq: memoryview = one.seq
    frames: list[Frame] = [cols[0], *cols]
    return len(cols) + consumed + len(seq) + len(cols.payloads) + consume(frames)


def run(path: str) -> int:
    reader = Reader(path, max_depth=16)
    reader.start()
    reader.send(stream_id=1, seq=2, ts_ns=3, payload=b"x")
    reader.send(1, 2, 3, "text")
    got = consume(reader.poll_batch(10, max_frames=5))
    got += len(reader.poll_columns(10, max_frames=5).payload_offsets)
    reader.stop()
    frames, consumed = deframe(b"\x00")
    return got + consume(frames) + consumed + reader.dropped()


def ready(readers: list[Reader]) -> int:
    with selectors.DefaultSelector() as sel:
        for r in readers:
            sel.register(r.fileno(), selectors.EVENT_READ, r)
        total = 0
        for key, _ in sel.select(timeout=0):
            reader: Reader = key.data
            total += consume(reader.poll_batch(0))
        return total


async def listen(paths: list[str]) -> int:
    async def one(path: str) -> int:
        total = 0
        async with AsyncReader(path, max_depth=16) as reader:
            reader.send(1, 2, 3, b"x")
            total += consume(await reader.poll_batch(max_frames=4, timeout=0.1))
            async for f in reader:
                total += f.seq
                break
            total += reader.dropped() + reader.fileno()
        await reader.aclose()
        return total + int(reader.closed)

    return sum(await asyncio.gather(*(one(p) for p in paths)))

"""Typical use of the public API, checked with mypy --strict against the
shipped type stubs (tests/python/test_api_surface.py runs it)."""

from __future__ import annotations

import asyncio
import json
import selectors
from typing import Any

from kavro_schema import (
    Columns,
    DecoderStats,
    Frame,
    LinkStats,
    Reader,
    StreamDecoder,
    StreamStats,
    deframe,
    deframe_columns,
    PortInfo,
    Schema,
    SchemaError,
    list_ports,
    log_to_logging,
    log_to_stderr,
)
from kavro_schema.aio import AsyncReader
from kavro_schema.schema import StreamDescription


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


def missing(streams: dict[int, StreamStats]) -> int:
    return sum(s.missing + s.out_of_order + s.duplicates + s.restarts for s in streams.values())


def run(path: str) -> int:
    log_to_logging()
    reader = Reader(path, max_depth=16)
    reader.start()
    reader.send(stream_id=1, seq=2, ts_ns=3, payload=b"x")
    reader.send(1, 2, 3, "text")
    got = consume(reader.poll_batch(10, max_frames=5))
    got += len(reader.poll_columns(10, max_frames=5).payload_offsets)
    by_columns = Reader(path, 16, 0, columns=True)
    column_path: bool = by_columns.columns
    got += len(by_columns.poll_columns(10)) + column_path
    stats: LinkStats = reader.stats()
    up: bool = reader.connected and stats.connected
    text = json.dumps(stats.as_dict()) + stats.usb_state
    got += stats.damaged + stats.records_received + stats.links_lost + stats.log_lines_lost
    got += missing(reader.stream_stats())
    reader.stop()
    log_to_stderr()
    frames, consumed = deframe(b"\x00")

    decoder = StreamDecoder(max_record_bytes=1 << 16)
    decoded = decoder.feed(b"\x00") + decoder.feed(bytearray(b"\x00")) + decoder.feed(memoryview(b"\x00"))
    dstats: DecoderStats = decoder.stats()
    got += dstats.damaged + dstats.bytes_pending + dstats.unfinished_bytes + decoder.flush() + decoder.close()
    got += missing(decoder.stream_stats()) + len(dstats.as_dict())
    got += len(decoder.feed_columns(b"\x00"))
    return got + consume(frames) + consume(decoded) + consumed + reader.dropped() + up + len(text)


def loop(path: str) -> int:
    total = 0
    with Reader(path) as reader:
        for frame in reader:
            total += frame.seq + len(repr(frame)) + len(repr(reader))
            if total > 10:
                break
    ports: list[PortInfo] = list_ports()
    for port in ports:
        by_id: str | None = port.by_id
        vid: int | None = port.vid
        total += len(port.device) + len(by_id or "") + (vid or 0) + len(port.as_dict())
    return total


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


def described(frames: list[Frame], text: str) -> int:
    try:
        schema = Schema.loads(text, source="streams.toml")
    except SchemaError as exc:
        return len(str(exc))
    total = 0
    for f in frames:
        fields: dict[str, Any] | None = schema.decode(f)
        name: str | None = schema.name(f.stream_id)
        total += len(fields or {}) + len(name or "")
    desc: StreamDescription = schema.stream("telemetry")
    size: int | None = desc.record_size
    unfit: dict[int, int] = schema.unfit
    return total + (size or 0) + schema.stream_id("telemetry") + len(unfit) + len(desc.fields)


async def send_by_fields(path: str, schema: Schema) -> int:
    command = {"mode": "armed", "gain": 1.5}
    with Reader(path) as reader:
        seq: int = reader.send_fields(schema, "command", command)
        seq += reader.send_fields(schema, 16, command, seq=7, ts_ns=0)
    async with AsyncReader(path) as a:
        seq += a.send_fields(schema, "command", command, ts_ns=None)
    return seq

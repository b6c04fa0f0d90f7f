"""The channels `serve` gives one device, as (topic, encoding, schema) and
encoded messages. (A stand-in until the recordings' shared channel module
is there.)"""

from __future__ import annotations

import base64
import dataclasses
import json
import logging
import math
import time
from collections.abc import Iterable, Iterator
from typing import Any, Optional

from kavro_schema._creader import Columns, GroupMember
from kavro_schema.schema import Schema


@dataclasses.dataclass(frozen=True)
class ChannelSpec:
    topic: str
    message_encoding: str
    schema_name: str
    schema_encoding: str
    schema_data: bytes


def _json_spec(topic: str, title: str, properties: dict[str, Any]) -> ChannelSpec:
    schema = {"type": "object", "title": title, "properties": properties}
    return ChannelSpec(topic, "json", title, "jsonschema", json.dumps(schema).encode())


def _jsonable(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64.b64encode(bytes(value)).decode()
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if hasattr(value, "item"):
        return value.item()
    return value


_LEVELS = ((logging.ERROR, 4), (logging.WARNING, 3), (logging.INFO, 2))


def _log_level(level: int) -> int:
    for at_least, fox in _LEVELS:
        if level >= at_least:
            return fox
    return 1


class DeviceChannels:
    def __init__(self, device: str, schema: Optional[Schema]) -> None:
        self.device = device
        self.schema = schema
        self.link = _json_spec(f"/{device}/link", "kavro.Link", {"connected": {"type": "boolean"}})
        self.log = _json_spec(f"/{device}/log", "foxglove.Log", {"message": {"type": "string"}})

    def fixed_channels(self) -> list[ChannelSpec]:
        specs = [self.stream_channel(d.stream_id) for d in (self.schema or ())]
        return [*specs, self.link, self.log]

    def stream_channel(self, stream_id: int) -> ChannelSpec:
        name = self.schema.name(stream_id) if self.schema is not None else None
        topic = f"/{self.device}/{name if name is not None else stream_id}"
        return _json_spec(topic, name or f"stream {stream_id}", {"seq": {"type": "integer"}})

    def split(self, cols: Columns) -> Iterator[tuple[int, list[Any]]]:
        by_stream: dict[int, list[Any]] = {}
        for f in cols:
            by_stream.setdefault(f.stream_id, []).append(f)
        return iter(by_stream.items())

    def encode(self, stream_id: int, frames: Iterable[Any]) -> Iterator[tuple[bytes, int]]:
        for f in frames:
            doc: dict[str, Any] = {"seq": f.seq, "ts_ns": f.ts_ns}
            fields = self.schema.decode(f) if self.schema is not None else None
            if fields is None:
                doc["payload"] = base64.b64encode(bytes(f.payload)).decode()
            else:
                doc.update(_jsonable(fields))
            yield json.dumps(doc).encode(), f.rx_ns

    def link_message(self, path: str, member: GroupMember) -> tuple[ChannelSpec, bytes, int]:
        stats = member.stats()
        doc = {"device": self.device, "path": path, "connected": stats.connected, "stats": stats.as_dict(),
               "clock": member.clock().as_dict()}
        return self.link, json.dumps(doc).encode(), time.time_ns()

    def damaged_messages(self, records: list[tuple[int, str, bytes]]) -> Iterator[tuple[ChannelSpec, bytes, int]]:
        for rx_ns, reason, record in records:
            doc = {"level": 3, "message": f"damaged record ({reason}, {len(record)} bytes)", "name": self.device}
            yield self.log, json.dumps(doc).encode(), rx_ns

    def log_line(self, level: int, line: str, log_time: int) -> tuple[ChannelSpec, bytes]:
        doc = {"level": _log_level(level), "message": line, "name": self.device}
        return self.log, json.dumps(doc).encode()

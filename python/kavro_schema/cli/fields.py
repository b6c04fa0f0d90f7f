"""`--schema FILE`: the commands speak the fields of described streams.

Loads the description once the arguments are parsed, turns stream names
given to `--stream` into ids, and renders a decoded message as a line
(`telemetry seq 12 uptime_ms=120 temp=23.01 °C supply=4.98 V`) or as the
"fields" object of a JSON line. A payload that does not fit its stream's
description is shown as an undescribed one and counted."""

from __future__ import annotations

import argparse
import json
import math
import sys
from typing import Any, Optional

from kavro_schema.schema import Schema, SchemaError, StreamDescription

EXIT_USAGE = 2
_PREVIEW_BYTES = 16


class SchemaExit(Exception):
    """A description or a stream name that cannot be used: one line, exit 2."""


def prepare(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Loads `--schema` into `args.schema` (a Schema or None) and resolves
    the names among `args.streams` to ids. A name without a description,
    or one it does not have, is a usage error; a description with a mistake
    raises SchemaExit with its one line."""
    path = getattr(args, "schema", None)
    schema: Optional[Schema] = None
    if path is not None:
        try:
            schema = Schema.load(path)
        except SchemaError as exc:
            raise SchemaExit(str(exc)) from None
        args.schema = schema
    streams = getattr(args, "streams", None)
    if not streams:
        _check_csv_to_stdout(args, parser, schema)
        return
    resolved: list[int] = []
    for s in streams:
        if isinstance(s, int):
            resolved.append(s)
        elif schema is None:
            parser.error(f"argument --stream: {s!r} is a stream name; names come from a description (--schema FILE)")
        elif s not in schema:
            parser.error(f"argument --stream: no stream is named {s!r} in {schema.source}")
        else:
            resolved.append(schema.stream_id(s))
    args.streams = resolved
    _check_csv_to_stdout(args, parser, schema)


def _check_csv_to_stdout(args: argparse.Namespace, parser: argparse.ArgumentParser,
                         schema: Optional[Schema]) -> None:
    """With a description, --csv writes a file of typed columns per stream;
    standard output holds one table, so `-` takes exactly one stream."""
    if schema is not None and getattr(args, "csv", None) == "-" and len(set(getattr(args, "streams", None) or ())) != 1:
        parser.error("argument --csv: with --schema, OUT is a folder for a file per stream;"
                     " - (standard output) takes one stream, picked with --stream")


def report_schema_error(message: str) -> int:
    if sys.stdout is not None:
        sys.stdout.flush()
    print(f"kavro-schema: error: {message}", file=sys.stderr)
    return EXIT_USAGE


def format_value(value: Any) -> str:
    if isinstance(value, bool) or value is None:
        return str(value).lower() if value is not None else "-"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        text = data[:_PREVIEW_BYTES].hex()
        return text + ("..." if len(data) > _PREVIEW_BYTES else "") + f" ({len(data)} B)"
    if isinstance(value, str):
        # Quoted, so that a line stays one line whatever the text holds.
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(format_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}={format_value(v)}" for k, v in value.items()) + "}"
    return str(value)


def format_fields(desc: StreamDescription, seq: int, fields: dict[str, Any]) -> str:
    """`NAME seq N field=value [unit] ...`."""
    parts = [f"{desc.name} seq {seq}"]
    for name, value in fields.items():
        unit = desc.units.get(name)
        parts.append(f"{name}={format_value(value)}" + (f" {unit}" if unit else ""))
    return " ".join(parts)


def json_value(value: Any) -> Any:
    """A decoded value as JSON has it: bytes in hexadecimal, a float that is
    not finite as null."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [json_value(v) for v in value]
    if isinstance(value, dict):
        return {k: json_value(v) for k, v in value.items()}
    return value


class FieldRenderer:
    """Turns frames into lines by the description; a payload that does not
    fit is shown as an undescribed frame would be (and counted by the
    schema)."""

    def __init__(self, schema: Schema) -> None:
        self.schema = schema

    def fields(self, frame: Any) -> tuple[Optional[StreamDescription], Optional[dict[str, Any]]]:
        """The stream's description (None: not described) and the fields
        (None: the payload does not fit, counted)."""
        if frame.stream_id not in self.schema:
            return None, None
        return self.schema.stream(frame.stream_id), self.schema.decode(frame)

    def check(self, frames: Any) -> None:
        """Decodes `frames` for the count of payloads that do not fit."""
        for f in frames:
            self.schema.decode(f)

    def line(self, frame: Any, plain: str) -> str:
        """The frame's line: its fields, or `plain` (the undescribed form)."""
        desc, fields = self.fields(frame)
        if desc is None or fields is None:
            return plain
        return format_fields(desc, frame.seq, fields)

    def json_line(self, frame: Any, plain: str) -> str:
        """`plain` (the frame's JSON object) with a "fields" object added
        for a described stream: null when the payload does not fit."""
        desc, fields = self.fields(frame)
        if desc is None:
            return plain
        extra = json.dumps(None if fields is None else json_value(fields), separators=(",", ":"),
                           ensure_ascii=False)
        return plain[:-1] + ',"fields":' + extra + "}"



def unfit_summary(schema: Optional[Schema]) -> Optional[str]:
    """The closing line on payloads that did not fit, if any did."""
    unfit = schema.unfit if schema is not None else {}
    if not unfit:
        return None
    counts = ", ".join(f"{schema.name(sid) if schema else sid} {n}" for sid, n in sorted(unfit.items()))
    return f"kavro-schema: payloads that did not fit their description: {counts}"

"""`kavro-schema send`: send one message to a device, given as bytes or,
with a description, by its fields."""

from __future__ import annotations

import argparse
import json
import os
import select
import termios
import time
from collections.abc import Sequence
from typing import Any, NamedTuple, Optional

from kavro_schema.cli.devices import _open_tty, _set_raw
from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.cli.fields import format_fields, report_schema_error
from kavro_schema.cli.output import format_ts
from kavro_schema.schema import Schema, StreamDescription
from kavro_schema.sending import field_kinds, fields_from_json, stream_of
from kavro_schema.wire import encode_framed

_TRUE = ("true", "yes", "on", "1")
_FALSE = ("false", "no", "off", "0")


class _Message(NamedTuple):
    """What Schema.decode reads of a message: its stream and payload."""

    stream_id: int
    payload: bytes


def _write_all(fd: int, data: bytes, timeout: float) -> None:
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    while view:
        try:
            n = os.write(fd, view)
        except BlockingIOError:
            n = 0
        if n:
            view = view[n:]
            continue
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise CommandError(
                f"the device took {len(data) - len(view)} of {len(data)} bytes in {timeout:g} s; gave up"
            )
        select.select([], [fd], [], remaining)


def parse_value(desc: StreamDescription, field: str, kind: str, text: str) -> Any:
    """One FIELD=VALUE's value, read as the field's kind (see
    ``sending.field_kinds``): a named value by its name or its number,
    bytes in hexadecimal, true or false, numbers as Python writes them.
    A field of no known kind (a JSON or protobuf stream's) takes the text
    as JSON where it is JSON, else as a string. ValueError, one line
    naming the field."""
    where = f"{desc.name}: {field}"
    if kind == "text":
        return text
    if kind == "bytes":
        try:
            return bytes.fromhex(text)
        except ValueError:
            raise ValueError(f"{where}: not hexadecimal bytes: {text!r}") from None
    if kind == "bool":
        lowered = text.strip().lower()
        if lowered in _TRUE:
            return True
        if lowered in _FALSE:
            return False
        raise ValueError(f"{where}: not true or false: {text!r}")
    if kind in ("int", "choice"):
        try:
            return _integer(text)
        except ValueError:
            if kind == "choice":
                return text  # a name: the description knows whether it is one
            raise ValueError(f"{where}: not an integer: {text!r}") from None
    if kind == "float":
        try:
            return _integer(text)  # an integer stays one, for an exact scale
        except ValueError:
            pass
        try:
            return float(text)
        except ValueError:
            raise ValueError(f"{where}: not a number: {text!r}") from None
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        return text


def _integer(text: str) -> int:
    stripped = text.strip()
    if len(stripped) > 4300:  # never int() of thousands of digits
        raise ValueError(text)
    try:
        return int(stripped, 10)
    except ValueError:
        return int(stripped, 0)  # 0x10, 0o20, 0b10000


def parse_fields(desc: StreamDescription, items: Sequence[str]) -> dict[str, Any]:
    """FIELD=VALUE arguments as fields for ``Schema.encode``; ValueError
    (one line) for an argument without "=", a field given twice or a value
    its field's kind cannot read. A field the description does not have is
    left for the encoder to name."""
    kinds = field_kinds(desc)
    fields: dict[str, Any] = {}
    for item in items:
        name, sep, text = item.partition("=")
        if not sep or not name:
            raise ValueError(f"{item!r}: a field is given as FIELD=VALUE")
        if name in fields:
            raise ValueError(f"{desc.name}: {name}: given twice")
        fields[name] = parse_value(desc, name, kinds.get(name, "any"), text)
    return fields


def _json_object(text: str) -> Any:
    try:
        return json.loads(text)
    except RecursionError:
        raise ValueError("--json: nested too deeply") from None
    except ValueError as exc:
        raise ValueError(f"--json: not JSON: {exc}") from None


def _check_arguments(args: argparse.Namespace) -> int:
    """Refuses, with the usage line, a combination that makes no message;
    returns the stream id."""
    parser: argparse.ArgumentParser = args.command_parser
    schema: Optional[Schema] = args.schema
    by_fields = bool(args.fields) or args.json is not None
    raw = args.file is not None or args.hex is not None or args.payload is not None
    if by_fields and schema is None:
        parser.error("FIELD=VALUE and --json give the payload by its fields, which come from a description"
                     " (--schema FILE)")
    if args.fields and (raw or args.json is not None):
        parser.error("FIELD=VALUE: the payload is given once: by its fields, --json, --payload, --hex or --file")
    if not by_fields and not raw:
        parser.error("one of the arguments --payload --hex --file is required"
                     + (" (or the fields: FIELD=VALUE ... or --json)" if schema is not None else ""))
    if isinstance(args.stream, int):
        return args.stream
    if schema is None:
        parser.error(f"argument --stream: {args.stream!r} is a stream name; names come from a description"
                     " (--schema FILE)")
    if args.stream not in schema:
        parser.error(f"argument --stream: no stream is named {args.stream!r} in {schema.source}")
    return schema.stream_id(args.stream)


def cmd_send(args: argparse.Namespace) -> int:
    stream_id = _check_arguments(args)
    shown = ""
    if args.fields or args.json is not None:
        schema: Schema = args.schema
        try:
            desc = stream_of(schema, stream_id)
            if args.json is not None:
                fields = fields_from_json(desc, _json_object(args.json))
            else:
                fields = parse_fields(desc, args.fields)
            payload = schema.encode(desc.stream_id, fields)
        except ValueError as exc:
            # The value's own words, on one line, as a description's mistake.
            return report_schema_error(str(exc).splitlines()[0] if str(exc) else "the fields do not encode")
        # What the device will read: the fields as the payload holds them
        # (a scaled value rounded to its step, a name for a number).
        decoded = schema.decode(_Message(stream_id, payload))
        shown = format_fields(desc, args.seq, decoded) if decoded is not None else desc.name
    elif args.file is not None:
        try:
            with open(args.file, "rb") as f:
                payload = f.read()
        except OSError as exc:
            raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    elif args.hex is not None:
        payload = args.hex
    else:
        payload = args.payload.encode("utf-8")
    ts_ns = args.ts_ns if args.ts_ns is not None else time.time_ns()
    data = encode_framed(stream_id, args.seq, ts_ns, payload)
    # Written directly rather than through a Reader: opening the device for
    # writing only leaves every incoming byte to a `listen` running meanwhile.
    fd = _open_tty(args.path, os.O_WRONLY)
    if fd is None:
        raise CommandError(f"cannot open {args.path}: no such device")
    try:
        _set_raw(fd)
        _write_all(fd, data, args.timeout)
    except termios.error as exc:
        raise CommandError(f"cannot set up {args.path}: {exc.args[-1]}") from None
    except OSError as exc:
        raise CommandError(f"cannot write to {args.path}: {exc.strerror}") from None
    finally:
        os.close(fd)
    print(
        f"sent stream {stream_id} seq {args.seq} ts {format_ts(ts_ns)}:"
        f" {len(payload)} bytes of payload, {len(data)} bytes on the wire to {args.path}"
    )
    if shown:
        print("  " + shown)
    return EXIT_OK

"""`kavro-schema ports`: the CDC-ACM serial devices of this machine."""

from __future__ import annotations

import argparse
import json
import sys

from kavro_schema.cli.exits import EXIT_OK
from kavro_schema.ports import PortInfo, list_ports


def format_port(port: PortInfo) -> str:
    """Two lines at most: the terminal with what identifies the device, then
    its by-id link where udev made one."""
    ids = f"{port.vid:04x}:{port.pid:04x}" if port.vid is not None and port.pid is not None else "-"
    parts = [f"{port.device:<14}", ids]
    described = " ".join(s for s in (port.manufacturer, port.product) if s)
    if described:
        parts.append(described)
    if port.serial_number:
        parts.append(f"serial {port.serial_number}")
    if port.kind == "gadget":
        parts.append("(this machine's USB gadget)")
    line = "  ".join(parts)
    if port.by_id:
        line += f"\n    by-id {port.by_id}"
    return line


def cmd_ports(args: argparse.Namespace) -> int:
    ports = list_ports()
    if args.json:
        print(json.dumps([p.as_dict() for p in ports], indent=2))
        return EXIT_OK
    if not ports:
        print("no CDC-ACM serial devices found", file=sys.stderr)
        return EXIT_OK
    for port in ports:
        print(format_port(port))
    return EXIT_OK

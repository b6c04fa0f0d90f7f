"""Argument types: integers within a range, seconds and hexadecimal bytes,
each refused with a message that argparse shows under its usage line."""

from __future__ import annotations

import argparse
import re
from collections.abc import Callable

_UINT32_MAX = 2**32 - 1
_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


def _int_in(low: int, high: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            try:
                value = int(text, 0)  # 0x10, 0o20, 0b10000
            except ValueError:
                raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is out of range for {what} ({low}..{high})")
        return value

    parse.__name__ = what  # argparse names the type in its messages
    return parse


_uint32 = _int_in(0, _UINT32_MAX, "an unsigned 32-bit value")
_int64 = _int_in(_INT64_MIN, _INT64_MAX, "a signed 64-bit value")
_positive_int = _int_in(1, 2**63 - 1, "a positive count")


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number of seconds, got {text!r}")
    return value


def _hex_bytes(text: str) -> bytes:
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hexadecimal bytes: {text!r}") from None


_STREAM_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]*\Z")


def _stream_selector(text: str) -> int | str:
    """A stream to pick out: its id, or its name (a str), which the command
    looks up in the description given with --schema once every argument is
    read."""
    if _STREAM_NAME.match(text):  # never a number: a name cannot start with a digit
        return text
    try:
        return _uint32(text)
    except argparse.ArgumentTypeError as exc:
        raise argparse.ArgumentTypeError(f"not a stream id: {text!r} ({exc})") from None


_stream_selector.__name__ = "a stream id"

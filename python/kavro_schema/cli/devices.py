"""Devices for the commands: the native Reader, serial devices opened
directly, and raw mode."""

from __future__ import annotations

import glob
import os
import stat
import termios
import tty
from typing import Any, Optional

import kavro_schema
from kavro_schema.cli.exits import CommandError

_POLL_MS = 100  # longest wait in the native poll: bounds the reaction to Ctrl-C


def _require_reader() -> Any:
    reader_class = getattr(kavro_schema, "Reader", None)
    if reader_class is None:
        raise CommandError("this installation of kavro_schema has no Reader")
    return reader_class


def _open_tty(path: str, flags: int) -> Optional[int]:
    """Opens a serial device for the tools: the descriptor, or None when the
    path does not exist. CommandError, in one line, for anything that is not
    a serial device or cannot be opened."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise CommandError(f"cannot open {path}: {exc.strerror}") from None
    if not stat.S_ISCHR(st.st_mode):
        raise CommandError(f"{path} is not a serial device")
    try:
        fd = os.open(path, flags | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except PermissionError as exc:
        raise CommandError(
            f"cannot open {path}: {exc.strerror} (is your user in the group that owns it?)"
        ) from None
    except OSError as exc:
        raise CommandError(f"cannot open {path}: {exc.strerror}") from None
    if not os.isatty(fd):
        os.close(fd)
        raise CommandError(f"{path} is not a serial device")
    return fd


def _set_raw(fd: int) -> None:
    """Raw mode, as the library sets it: bytes pass unchanged both ways."""
    attrs = termios.tcgetattr(fd)
    tty.cfmakeraw(attrs)
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


# Where serial devices show up: the CDC-ACM host driver, the gadget's side,
# USB serial adapters, and the stable names udev gives them.
_SERIAL_PATTERNS = ("ttyACM*", "ttyGS*", "ttyUSB*", "serial/by-id/*")


def _serial_devices(dev: str = "/dev") -> list[str]:
    """The serial devices there are under `dev`, each by-id name followed
    by the device it names."""
    found: list[str] = []
    for pattern in _SERIAL_PATTERNS:
        for path in sorted(glob.glob(os.path.join(dev, pattern))):
            if os.path.islink(path):
                found.append(f"{path} -> {os.path.realpath(path)}")
            else:
                found.append(path)
    return found

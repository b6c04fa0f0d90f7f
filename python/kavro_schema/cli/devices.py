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
from kavro_schema.ports import _by_id_links, list_ports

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


# Serial terminals that are not CDC-ACM ports, listed with them while a
# device is waited for: USB serial adapters.
_OTHER_SERIAL = "ttyUSB*"


def _serial_devices(root: str = "/") -> list[str]:
    """The serial devices there are under `root`: each CDC-ACM port and
    gadget serial port (`list_ports()`), then each USB serial adapter; each
    by its stable by-id link where udev made one, followed by the terminal
    it names."""
    shown = [f"{p.by_id} -> {p.device}" if p.by_id else p.device for p in list_ports(root=root)]
    by_id = _by_id_links(root)
    for path in sorted(glob.glob(os.path.join(root, "dev", _OTHER_SERIAL)), key=_natural):
        link = by_id.get(os.path.realpath(path))
        shown.append(f"{link} -> {path}" if link else path)
    return shown


def _natural(path: str) -> tuple[str, int]:
    """ttyUSB2 before ttyUSB10."""
    stem = path.rstrip("0123456789")
    return stem, int(path[len(stem):] or -1)

"""`kavro-schema send`: send one message to a device."""

from __future__ import annotations

import argparse
import os
import select
import termios
import time

from kavro_schema.cli.devices import _open_tty, _set_raw
from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.cli.output import format_ts
from kavro_schema.wire import encode_framed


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


def cmd_send(args: argparse.Namespace) -> int:
    if args.file is not None:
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
    data = encode_framed(args.stream, args.seq, ts_ns, payload)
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
        f"sent stream {args.stream} seq {args.seq} ts {format_ts(ts_ns)}:"
        f" {len(payload)} bytes of payload, {len(data)} bytes on the wire to {args.path}"
    )
    return EXIT_OK

"""`kavro-schema serve`: devices live over Foxglove's WebSocket protocol
(kavro_schema.serve)."""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from typing import Any

from kavro_schema.cli.argtypes import _int_in, _positive_float, _positive_int
from kavro_schema.cli.exits import EXIT_OK, CommandError

_PORT = _int_in(0, 65535, "a port (0 takes a free one)")


def add_parser(sub: "argparse._SubParsersAction[Any]") -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "serve", help="serve devices live to Foxglove or Lichtblick over their WebSocket protocol", description=(
            "Serve each device's streams live over Foxglove's WebSocket protocol, as the channels a recording "
            "has: /DEVICE/STREAM per stream (fields as JSON with --schema), /DEVICE/link (the link's figures "
            "once a second and whenever the device comes or goes) and /log (damaged records, the library's "
            "lines). Open ws://HOST:PORT in "
            "Foxglove or Lichtblick. Binds to 127.0.0.1 (this machine only) unless --host says otherwise: "
            "--host 0.0.0.0 serves every network this machine is on, to anyone who reaches it, without a "
            "password. A client that cannot keep up loses its oldest messages and is then disconnected; the "
            "devices never wait for it. Needs foxglove-sdk (the 'viewers' extra)."))
    p.add_argument("paths", nargs="+", metavar="DEV",
                   help="a serial device; NAME=DEV names its topics (default: the last part of its path)")
    p.add_argument("--schema", metavar="FILE",
                   help="a description of the streams: their channels carry named, typed fields")
    p.add_argument("--host", default="127.0.0.1", metavar="ADDR",
                   help="the address to serve on (default 127.0.0.1: only this machine; 0.0.0.0: every network)")
    p.add_argument("--port", type=_PORT, default=8765, metavar="PORT", help="the port (default 8765)")
    p.add_argument("--allow-send", action="store_true",
                   help="let clients publish to /DEVICE/send/STREAM (a stream id or name) to send the device a "
                        "message (default: publishing is refused)")
    p.add_argument("--backlog", type=_positive_int, default=16384, metavar="N",
                   help="messages kept per client while it is behind; the oldest give way (default 16384: "
                        "over a second and a half at 10,000 messages/s)")
    p.add_argument("--slow-client-seconds", type=_positive_float, default=5.0, metavar="S",
                   help="disconnect a client whose connection has had 64 KiB or more not yet sent for S seconds "
                        "(default 5)")
    p.add_argument("--max-depth", type=_positive_int, default=65536, metavar="N",
                   help="frames the devices' reader keeps while the server is busy (default 65536)")
    p.add_argument("--shared", action="store_true",
                   help="share the devices with other programs instead of taking each alone (they then split "
                        "its frames between them)")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="also show each line of the library on standard error (damaged records, link lost)")
    p.set_defaults(run=cmd_serve)
    return p


def cmd_serve(args: argparse.Namespace) -> int:
    from kavro_schema import serve
    from kavro_schema.cli.nativelog import NativeLines

    devices = _devices(args.paths)
    server = serve.Server(devices, args.schema, host=args.host, port=args.port, allow_send=args.allow_send,
                          backlog=args.backlog, slow_after_s=args.slow_client_seconds, max_depth=args.max_depth,
                          exclusive=not args.shared)
    stop = threading.Event()
    previous = {signum: signal.signal(signum, lambda *_: stop.set()) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        with NativeLines(lambda line: print(line, file=sys.stderr, flush=True), args.verbose):
            try:
                server.start()
            except serve.ServeError as exc:
                raise CommandError(str(exc)) from None
            try:
                where = "this machine only" if _loopback(args.host) else "every client that reaches it"
                send = "clients may send to the devices" if args.allow_send else "sending to the devices is off"
                print(f"kavro-schema: serving {', '.join(devices)} on {server.url} ({where}; {send})",
                      file=sys.stderr, flush=True)
                while not stop.wait(3600):
                    pass
            finally:
                server.stop()
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    s = server.stats()
    print(f"kavro-schema: {s.messages} messages taken from the devices, {s.published} handed to subscribed "
          f"clients, {s.clients_dropped} clients dropped for not keeping up, {s.sent} messages sent to the "
          f"devices, {s.refused} refused", file=sys.stderr)
    for name, member in server.devices().items():
        st = member.stats()
        print(f"kavro-schema: {name}: link opened {st.opens} times, {st.records_received} messages, "
              f"{member.dropped()} dropped by the queue bound, {st.damaged} damaged records", file=sys.stderr)
    return EXIT_OK


def _devices(args: list[str]) -> dict[str, str]:
    """NAME=DEV or DEV (named as a recording names it: the last part of its
    path), by name; two devices of one name are refused."""
    from kavro_schema.viewers.channels import device_label

    devices: dict[str, str] = {}
    for arg in args:
        name, sep, path = arg.partition("=")
        if not sep or not name or "/" in name:
            name, path = device_label(arg), arg
        if name in devices:
            raise CommandError(f"two devices would be served as {name!r}; name them with NAME=DEV")
        devices[name] = path
    return devices


def _loopback(host: str) -> bool:
    return host in ("localhost", "::1") or host.startswith("127.")

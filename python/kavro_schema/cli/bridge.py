"""`kavro-schema bridge`: carry devices to an MQTT broker (kavro_schema.mqtt)."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import TYPE_CHECKING, Any, Optional, Sequence, cast

from kavro_schema.cli.argtypes import _int_in, _positive_float, _positive_int
from kavro_schema.cli.exits import EXIT_OK, CommandError

# asyncio and the asynchronous readers are imported where they are used: this
# module is loaded by every command (its parser, and the test whether a
# source is a broker), most of which never start an event loop.
if TYPE_CHECKING:
    import asyncio

    from kavro_schema._creader import Recording
    from kavro_schema.aio import AsyncReader
    from kavro_schema.mqtt import Bridge

_QOS = _int_in(0, 2, "a QoS (0, 1 or 2)")


def add_parser(sub: "argparse._SubParsersAction[Any]") -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser("bridge", help="carry devices to an MQTT broker, and messages from it to them",
                       description=(
        "Publish each device's frames to an MQTT broker (PREFIX/DEVICE/frames, as wire records; with "
        "--schema also PREFIX/DEVICE/STREAM as JSON), its status every second (PREFIX/DEVICE/status, "
        "retained), and send what is published to PREFIX/DEVICE/send/STREAM to the device. "
        f"A user name and password come from the environment ({_env_names()}) or --credentials-file, "
        "never from the command line. Needs aiomqtt (the 'mqtt' extra)."))
    p.add_argument("paths", nargs="+", metavar="DEV",
                   help="a serial device; NAME=DEV names its topics (default: the last part of its path)")
    p.add_argument("--broker", required=True, metavar="URL", help="mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
    p.add_argument("--prefix", default="kavro", metavar="PREFIX", help="the topics' first part (default kavro)")
    p.add_argument("--ca-file", metavar="FILE", help="with mqtts://: the certificates to check the broker against")
    p.add_argument("--credentials-file", metavar="FILE",
                   help="a file whose first line is the user name and second line the password")
    p.add_argument("--buffer-bytes", type=_positive_int, default=64 << 20, metavar="N",
                   help="bytes of frames kept while the broker is away; the oldest give way (default 64 MiB)")
    p.add_argument("--qos-frames", type=_QOS, default=1, metavar="Q",
                   help="QoS of the frames and fields (default 1: counted as published once the broker"
                        " acknowledged them, sent again after a broken connection). QoS 0 can lose frames"
                        " uncounted: they count once written to the connection, and what a connection"
                        " that breaks (a broker stalled past the keepalive) had not delivered is gone")
    p.add_argument("--qos-status", type=_QOS, default=1, metavar="Q", help="QoS of the status (default 1)")
    p.add_argument("--qos-down", type=_QOS, default=1, metavar="Q", help="QoS of the send topics (default 1)")
    p.add_argument("--max-down-bytes", type=_positive_int, default=None, metavar="N",
                   help="largest payload sent to a device from its send topics; a larger one is refused"
                        " (default: the largest a kavro receiver takes, just under 16 MiB)")
    p.add_argument("--down-queue-bytes", type=_positive_int, default=64 << 20, metavar="N",
                   help="bytes that may wait to be written to a device; a message beyond is refused"
                        " (default 64 MiB)")
    p.add_argument("--max-depth", type=_positive_int, default=65536, metavar="N",
                   help="frames each Reader keeps while the bridge is busy (default 65536)")
    p.add_argument("--shared", action="store_true",
                   help="share the devices with other programs instead of taking each alone (they then split "
                        "its frames between them)")
    p.add_argument("--status-interval", type=_positive_float, default=1.0, metavar="S", help=argparse.SUPPRESS)
    p.add_argument("--schema", metavar="FILE",
                   help="a description of the streams: also publish each described message's fields as JSON")
    p.set_defaults(run=cmd_bridge)
    return p


def _env_names() -> str:
    # kavro_schema.mqtt's USERNAME_ENV and PASSWORD_ENV, written out: importing
    # that module (asyncio, ssl) to build the help text would slow every
    # command's start, and a test holds the two alike.
    return "KAVRO_MQTT_USERNAME, KAVRO_MQTT_PASSWORD"


def split_device(arg: str) -> tuple[str, str]:
    """NAME=DEV as (NAME, DEV); a path alone (one whose part before a `=`
    holds a `/` too) as (its name in the topics, the path)."""
    name, sep, path = arg.partition("=")
    if not sep or not name or "/" in name:
        from kavro_schema.mqtt import device_name
        return device_name(arg), arg
    return name, path


def _devices(paths: list[str]) -> dict[str, str]:
    devices: dict[str, str] = {}
    for arg in paths:
        name, path = split_device(arg)
        if name in devices:
            raise CommandError(f"two devices would be published as {name!r}; name them with NAME=DEV")
        devices[name] = path
    return devices


def cmd_bridge(args: argparse.Namespace) -> int:
    try:
        from kavro_schema import mqtt
        mqtt._aiomqtt()
    except ImportError as exc:
        raise CommandError(str(exc)) from None
    try:
        broker = mqtt.Broker.parse(args.broker)
    except ValueError as exc:
        raise CommandError(str(exc)) from None
    credentials: Optional[mqtt.Credentials] = None
    if args.credentials_file:
        try:
            credentials = mqtt.Credentials.from_file(args.credentials_file)
        except OSError as exc:
            raise CommandError(f"cannot read {args.credentials_file}: {exc.strerror or exc}") from None
        except ValueError as exc:
            raise CommandError(str(exc)) from None
    else:
        credentials = mqtt.Credentials.from_env()
    if args.ca_file and not os.path.isfile(args.ca_file):
        raise CommandError(f"cannot read {args.ca_file}: No such file")
    try:
        bridge = mqtt.Bridge(
            _devices(args.paths), broker, prefix=args.prefix, schema=args.schema,
            buffer_bytes=args.buffer_bytes, qos_frames=args.qos_frames, qos_status=args.qos_status,
            qos_down=args.qos_down, credentials=credentials, ca_file=args.ca_file,
            status_interval=args.status_interval, max_depth=args.max_depth, exclusive=not args.shared,
            max_down_bytes=mqtt.DEFAULT_MAX_DOWN_BYTES if args.max_down_bytes is None else args.max_down_bytes,
            down_queue_bytes=args.down_queue_bytes,
        )
    except (ValueError, OSError) as exc:  # a prefix or name MQTT cannot take, an unreadable CA file
        raise CommandError(str(exc)) from None
    import asyncio

    try:
        asyncio.run(_serve(bridge))
    except mqtt.BridgeError as exc:
        raise CommandError(str(exc)) from None
    return EXIT_OK


async def _serve(bridge: "Bridge") -> None:
    """Runs the bridge until Ctrl-C or SIGTERM, then sums up per device."""
    import asyncio

    loop = asyncio.get_running_loop()
    stopping = False

    def stop() -> None:
        nonlocal stopping
        stopping = True
        run.cancel()

    run = asyncio.ensure_future(bridge.run())
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop)
    try:
        await _announce(bridge, run)
        await run
    except asyncio.CancelledError:
        if not stopping:
            raise
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(signum)
    for name, s in bridge.stats().items():
        refused = f", {s.refused_down} refused" if s.refused_down else ""
        print(f"kavro-schema: {name}: {s.published_messages} messages published, "
              f"{s.dropped_messages} dropped by the buffer bound, {s.sent_down} sent to the device{refused}",
              file=sys.stderr)


async def _announce(bridge: "Bridge", run: "asyncio.Future[None]") -> None:
    """One line once every device's connection is up, so that a person (or a
    script) sees the bridge working; nothing when run ends first."""
    import asyncio

    connected = asyncio.ensure_future(bridge.wait_connected())
    await asyncio.wait([connected, run], return_when=asyncio.FIRST_COMPLETED)
    if connected.done() and not run.done():
        topics = ", ".join(f"{bridge.prefix}/{name}" for name in bridge.stats())
        print(f"kavro-schema: bridging to {bridge.broker.url}: {topics}", file=sys.stderr, flush=True)
    else:
        connected.cancel()


# -- reading a bridged device back, for listen ------------------------------------


def is_broker_source(path: str) -> bool:
    """Whether `path` names a bridged device (mqtt://HOST/PREFIX/DEVICE)
    rather than a serial device."""
    return path.startswith(("mqtt://", "mqtts://"))


def open_source(path: str, *, max_depth: int, keep_damaged: int,
                clockless_streams: Sequence[int] = (), exclusive: bool = True,
                record: Optional["Recording"] = None) -> "AsyncReader":
    """The reader `listen` takes a source's frames from: an AsyncReader on the
    column path for a serial device (recording natively to `record`), an
    MqttReader for a bridged one (whose failures are the command's one-line
    errors; never given a recording)."""
    if not is_broker_source(path):
        from kavro_schema.aio import AsyncReader

        return AsyncReader(path, max_depth=max_depth, keep_damaged=keep_damaged, columns=True, exclusive=exclusive,
                           clockless_streams=clockless_streams, record=record)
    return cast("AsyncReader", broker_source(path, "MqttReader", max_depth=max_depth,
                                             clockless_streams=clockless_streams))


def broker_source(path: str, kind: str, **options: Any) -> Any:
    """A bridged device's reader of the `kavro_schema.mqtt` class named
    `kind` (an MqttReader, or MqttRecords for the records undecoded), made
    with the credentials of the environment; its failures, and a missing
    client or a bad address, are the command's one-line errors."""
    try:
        from kavro_schema import mqtt
        mqtt._aiomqtt()
    except ImportError as exc:
        raise CommandError(str(exc)) from None

    class _Source(getattr(mqtt, kind)):  # type: ignore[misc]
        def _fail(self, message: str) -> Exception:
            return CommandError(message)

    try:
        return _Source(path, credentials=mqtt.Credentials.from_env(), **options)
    except ValueError as exc:
        raise CommandError(str(exc)) from None

"""Devices on an MQTT broker: bridge them up from one host, read them back on another.

A device hangs off one host; the people who use its data often sit elsewhere.
``Bridge`` carries each device's messages to an MQTT broker and takes
messages for the device from it; ``MqttReader`` reads a bridged device back,
anywhere the broker can be reached, with the same face as ``AsyncReader``.

Topics, for a device named DEVICE under the prefix PREFIX:

- ``PREFIX/DEVICE/frames``: one MQTT message per batch the device's Reader
  handed over, its payload the batch's messages as wire records (each frame
  COBS-stuffed and followed by its zero byte), so that a consumer decodes it
  with ``deframe`` or ``StreamDecoder`` and gets exactly what the device sent.
- ``PREFIX/DEVICE/STREAM_NAME`` (with a description, ``schema=``): one JSON
  object per message of a described stream, with its named fields.
- ``PREFIX/DEVICE/status``: retained JSON, every second: whether the bridge is
  online, whether the device is connected, ``stats()``, ``stream_stats()`` and
  the bridge's own counters. The broker publishes ``{"online": false}`` there
  as the connection's last will when the bridge goes away unannounced.
- ``PREFIX/DEVICE/send/STREAM``: what is published there is sent to the
  device on the control lane, ``STREAM`` a stream id in ASCII digits, ``seq``
  counted per stream by the bridge from 1, ``ts_ns`` the time of sending;
  anything else, or a message over the size bounds, is refused and counted
  (``refused_down``).
- ``PREFIX/DEVICE/send/NAME`` (with a description): a JSON object of the
  fields of the stream of that name, encoded by the description
  (``Schema.encode``; bytes as hexadecimal text) and sent as above; one that
  is no JSON object or whose fields do not encode is refused and counted.

Each device has a broker connection of its own, so that each has its own last
will on its own status topic. A broker that goes away is reconnected to with
back-off (0.1 s doubling to 5 s); meanwhile the records wait in a buffer
bounded in bytes (``buffer_bytes``), and when it is full the oldest batches
are dropped and counted (``dropped_messages``). With QoS 1 for the frames
(the default) a batch leaves the buffer, and counts as published, only when
the broker acknowledged it, so every message is either delivered (maybe
twice, across a reconnect) or counted as dropped; with QoS 0 a batch counts
once written to the connection, and what a connection that broke had not
delivered is lost uncounted.

A refused connection (wrong credentials, no permission) ends ``run()`` with
``BridgeError``, as does a broker that cannot be reached at the start; once a
bridge was connected, it waits for a broker that went away for as long as it
takes.

Needs ``aiomqtt`` (``pip install kavro-schema[mqtt]``).
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import dataclasses
import itertools
import json
import logging
import os
import socket
import ssl
import time
import urllib.parse
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from kavro_schema._creader import Columns, Frame, StreamDecoder, _columns_join, _columns_slice, _wire_records
from kavro_schema.aio import AsyncGroupMember, AsyncReader, AsyncReaderGroup
from kavro_schema.sending import fields_from_json
from kavro_schema.stats import ClockEstimate, LinkStats, StreamStats

if TYPE_CHECKING:
    import aiomqtt

    from kavro_schema.schema import Schema

__all__ = [
    "Bridge",
    "BridgeError",
    "BridgeStats",
    "Broker",
    "Credentials",
    "MqttReader",
    "MqttRecords",
    "device_name",
]

DEFAULT_PREFIX = "kavro"
DEFAULT_BUFFER_BYTES = 64 * 1024 * 1024
# A kavro receiver throws away a record (stuffed, without its zero byte)
# longer than 16 MiB. The largest payload whose record always fits: COBS adds
# a byte for every 254, the length prefix, header and CRC at most 64 more.
DEVICE_RECEIVE_LIMIT = 16 * 1024 * 1024
DEFAULT_MAX_DOWN_BYTES = (DEVICE_RECEIVE_LIMIT - 64) * 254 // 255
DEFAULT_DOWN_QUEUE_BYTES = 64 * 1024 * 1024
USERNAME_ENV = "KAVRO_MQTT_USERNAME"
PASSWORD_ENV = "KAVRO_MQTT_PASSWORD"

# A batch that waited in the buffer is sent together with those behind it, up
# to this size, so that a backlog after an outage drains in few messages.
_MAX_PUBLISH_BYTES = 1024 * 1024
_BACKOFF_FIRST_S = 0.1
_BACKOFF_MAX_S = 5.0
_KEEPALIVE_S = 10
# Messages of QoS 1 or 2 on their way to the broker at once, unacknowledged:
# the named fields go out many at a time.
_MAX_INFLIGHT = 1024
# Messages the device's control lane holds while the device does not read.
_CONTROL_LANE_FRAMES = 512


def _aiomqtt() -> Any:
    try:
        import aiomqtt
    except ImportError:
        raise ImportError(
            "the MQTT bridge needs aiomqtt: pip install 'kavro-schema[mqtt]'"
        ) from None
    return aiomqtt


class BridgeError(Exception):
    """The broker refused the bridge, or could not be reached at the start:
    one line that says which broker and why."""


@dataclass(frozen=True)
class Broker:
    """Where the broker is: ``mqtt://HOST[:PORT]`` (1883 by default) or
    ``mqtts://HOST[:PORT]`` (TLS, 8883 by default)."""

    host: str
    port: int
    tls: bool = False

    @classmethod
    def parse(cls, url: str) -> "Broker":
        """ValueError (one line) for anything but ``mqtt://`` or ``mqtts://``
        with a host, an optional port and nothing after it but ``/``."""
        broker, rest = _split_url(url)
        if rest:
            raise ValueError(f"{url}: a broker address has no path (mqtt://HOST[:PORT])")
        return broker

    @property
    def url(self) -> str:
        """The address as the bridge's messages show it, port included."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{'mqtts' if self.tls else 'mqtt'}://{host}:{self.port}"


def _split_url(url: str) -> tuple[Broker, str]:
    """The broker of an ``mqtt://`` or ``mqtts://`` address and its path
    without the leading ``/``."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts"):
        raise ValueError(f"{url}: not an mqtt:// or mqtts:// address")
    if parts.username is not None or parts.password is not None:
        # Never on a command line, where every user of the machine sees it.
        raise ValueError(
            f"credentials do not go in the address; use {USERNAME_ENV} and {PASSWORD_ENV}"
            " or a credentials file"
        )
    try:
        port = parts.port
    except ValueError:
        raise ValueError(f"{url}: the port is not a number from 1 to 65535") from None
    if not parts.hostname:
        raise ValueError(f"{url}: no host")
    if parts.query or parts.fragment:
        raise ValueError(f"{url}: an mqtt address has no query or fragment")
    tls = parts.scheme == "mqtts"
    if port is None:
        port = 8883 if tls else 1883
    if port == 0:
        raise ValueError(f"{url}: the port is not a number from 1 to 65535")
    return Broker(parts.hostname, port, tls), parts.path.strip("/")


@dataclass(frozen=True)
class Credentials:
    """A user name and password for the broker. Taken from the environment
    or a file, never from a command line, and never shown: ``repr`` hides
    the password."""

    username: str
    password: Optional[str] = dataclasses.field(default=None, repr=False)

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> Optional["Credentials"]:
        """From ``KAVRO_MQTT_USERNAME`` and ``KAVRO_MQTT_PASSWORD``; None when
        the user name is not set."""
        env = os.environ if environ is None else environ
        user = env.get(USERNAME_ENV)
        if not user:
            return None
        return cls(user, env.get(PASSWORD_ENV))

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> "Credentials":
        """From a file whose first line is the user name and second line (if
        any) the password. OSError when it cannot be read, ValueError when it
        has no user name."""
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        if not lines or not lines[0]:
            raise ValueError(f"{os.fspath(path)}: the first line must be the user name")
        return cls(lines[0], lines[1] if len(lines) > 1 else None)


def device_name(path: str) -> str:
    """The name a device's topics take when none is given: the last part of
    its path (``/dev/serial/by-id/usb-...`` gives ``usb-...``), with the
    characters MQTT gives a meaning in topics (``/``, ``+``, ``#``) replaced."""
    name = os.path.basename(os.path.normpath(path)) or path
    for c in "/+#":
        name = name.replace(c, "_")
    return name


@dataclass(frozen=True)
class BridgeStats:
    """What the bridge did for one device (its status carries it as ``bridge``)."""

    published_messages: int
    """Device messages handed to the broker (acknowledged, with QoS 1)."""
    published_bytes: int
    published_batches: int
    """MQTT messages those went out in (batches joined after a wait count once)."""
    buffered_messages: int
    """Device messages waiting in the buffer for the broker."""
    buffered_bytes: int
    buffer_limit: int
    dropped_messages: int
    """Device messages thrown away because the buffer was full."""
    dropped_bytes: int
    broker_connects: int
    broker_losses: int
    sent_down: int
    """Messages from the broker sent to the device."""
    refused_down: int
    """Messages on the send topics that named no stream (or one out of
    range), that were over the size of one message, that did not fit what
    may wait for the device, or whose fields (on a described stream's
    topic) the description could not encode."""
    broker_connected: bool

    def as_dict(self) -> dict[str, int | bool]:
        """Every field by name, for JSON."""
        return dataclasses.asdict(self)


class _Outbox:
    """Wire records waiting for the broker, bounded in bytes; the oldest
    batches give way to the newest, and what they held is counted."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._batches: collections.deque[tuple[bytes, int]] = collections.deque()
        self.bytes = 0
        self.messages = 0
        self.dropped_messages = 0
        self.dropped_bytes = 0
        self._ready = asyncio.Event()

    def put(self, records: bytes, messages: int) -> None:
        self._batches.append((records, messages))
        self.bytes += len(records)
        self.messages += messages
        while self.bytes > self.limit and self._batches:
            old, n = self._batches.popleft()
            self.bytes -= len(old)
            self.messages -= n
            self.dropped_bytes += len(old)
            self.dropped_messages += n
        if self._batches:
            self._ready.set()

    def put_back(self, records: bytes, messages: int) -> None:
        """A batch that was taken and not delivered goes back in front, within the bound."""
        if self.bytes + len(records) > self.limit:
            self.dropped_bytes += len(records)
            self.dropped_messages += messages
            return
        self._batches.appendleft((records, messages))
        self.bytes += len(records)
        self.messages += messages
        self._ready.set()

    async def take(self) -> tuple[bytes, int]:
        """The oldest batch joined with those behind it up to _MAX_PUBLISH_BYTES."""
        while not self._batches:
            self._ready.clear()
            await self._ready.wait()
        records, messages = self._batches.popleft()
        if self._batches and len(records) < _MAX_PUBLISH_BYTES:
            parts = [records]
            size = len(records)
            while self._batches and size + len(self._batches[0][0]) <= _MAX_PUBLISH_BYTES:
                more, n = self._batches.popleft()
                parts.append(more)
                size += len(more)
                messages += n
            records = b"".join(parts)
        self.bytes -= len(records)
        self.messages -= messages
        return records, messages


class _DeviceBridge:
    """One device, its broker connection and its tasks."""

    def __init__(self, bridge: "Bridge", name: str, path: str, member: Optional[AsyncGroupMember] = None) -> None:
        self.bridge = bridge
        self.name = name
        self.path = path
        self.topic = f"{bridge.prefix}/{name}"
        self.reader: AsyncReader | AsyncGroupMember = (
            member if member is not None else AsyncReader(path, max_depth=bridge.max_depth, columns=True,
                                                            exclusive=bridge.exclusive))
        self.outbox = _Outbox(bridge.buffer_bytes)
        self.fields: collections.deque[tuple[str, bytes]] = collections.deque()
        self.published_messages = 0
        self.published_bytes = 0
        self.published_batches = 0
        self.connects = 0
        self.losses = 0
        self.sent_down = 0
        self.refused_down = 0
        self.down_seq: dict[int, int] = {}
        # The payload sizes of the newest messages handed to the control
        # lane, as many as it can hold.
        self.down_sizes: collections.deque[int] = collections.deque(maxlen=_CONTROL_LANE_FRAMES)
        self.connected = False
        self.first_connect = asyncio.get_running_loop().create_future()
        self.offline = json.dumps({"online": False, "device": self.name, "path": self.path}).encode()

    def stats(self) -> BridgeStats:
        return BridgeStats(
            published_messages=self.published_messages,
            published_bytes=self.published_bytes,
            published_batches=self.published_batches,
            buffered_messages=self.outbox.messages,
            buffered_bytes=self.outbox.bytes,
            buffer_limit=self.outbox.limit,
            dropped_messages=self.outbox.dropped_messages,
            dropped_bytes=self.outbox.dropped_bytes,
            broker_connects=self.connects,
            broker_losses=self.losses,
            sent_down=self.sent_down,
            refused_down=self.refused_down,
            broker_connected=self.connected,
        )

    def status(self) -> bytes:
        streams = {str(k): v.as_dict() for k, v in sorted(self.reader.stream_stats().items())}
        stats = self.reader.stats()
        return json.dumps({
            "online": True,
            "device": self.name,
            "path": self.path,
            "connected": stats.connected,
            "time_ns": time.time_ns(),
            "stats": stats.as_dict(),
            "streams": streams,
            "bridge": self.stats().as_dict(),
        }).encode()

    # -- up -----------------------------------------------------------------

    async def take_frames(self) -> None:
        """The device's batches into the buffer, as wire records; never waits
        for the broker."""
        schema = self.bridge.schema
        while True:
            cols = await self.reader.poll_columns()
            if not len(cols):
                if self.reader.closed:
                    return
                continue
            self.outbox.put(_wire_records(cols), len(cols))
            if schema is not None:
                self._fields_of(cols, schema)

    def _fields_of(self, cols: Columns, schema: "Schema") -> None:
        for f in cols:
            name = schema.name(f.stream_id)
            if name is None:
                continue
            fields = schema.decode(f)
            doc = {"stream_id": f.stream_id, "seq": f.seq, "ts_ns": f.ts_ns, "rx_ns": f.rx_ns,
                   "fields": _jsonable(fields)}
            self.fields.append((f"{self.topic}/{name}", json.dumps(doc).encode()))
        # The named copies are for dashboards: under an outage the newest are kept.
        excess = len(self.fields) - self.bridge.max_field_messages
        for _ in range(max(0, excess)):
            self.fields.popleft()

    async def publish_frames(self, client: "aiomqtt.Client") -> None:
        qos = self.bridge.qos_frames
        while True:
            records, messages = await self.outbox.take()
            try:
                await client.publish(f"{self.topic}/frames", records, qos=qos)
            except BaseException:
                self.outbox.put_back(records, messages)
                raise
            # With QoS 1 or 2 the publish returned once the broker acknowledged
            # it; with 0, once it was written to the connection.
            self.published_messages += messages
            self.published_bytes += len(records)
            self.published_batches += 1
            if self.fields:
                # Together, not one acknowledgement after another.
                docs = list(self.fields)
                self.fields.clear()
                await asyncio.gather(*(client.publish(topic, doc, qos=qos) for topic, doc in docs))

    async def publish_status(self, client: "aiomqtt.Client") -> None:
        while True:
            await client.publish(f"{self.topic}/status", self.status(),
                                 qos=self.bridge.qos_status, retain=True)
            await asyncio.sleep(self.bridge.status_interval)

    # -- down ---------------------------------------------------------------

    async def subscribe_sends(self, client: "aiomqtt.Client") -> None:
        await client.subscribe(f"{self.topic}/send/+", qos=self.bridge.qos_down)

    async def take_sends(self, client: "aiomqtt.Client") -> None:
        prefix = f"{self.topic}/send/"
        async for message in client.messages:
            topic = str(message.topic)
            if not topic.startswith(prefix):
                continue
            part = topic[len(prefix):]
            stream_id = self._stream_of(part)
            if stream_id is None:
                self.refused_down += 1
                continue
            payload = message.payload
            if isinstance(payload, str):
                payload = payload.encode()
            elif not isinstance(payload, (bytes, bytearray)):
                payload = b"" if payload is None else str(payload).encode()
            if not self._down_fits(len(payload)):
                self.refused_down += 1
                continue
            if not _is_stream_id(part):
                # A described stream by its name: the message is its fields.
                encoded = self._encode_fields(part, payload)
                if encoded is None or not self._down_fits(len(encoded)):
                    self.refused_down += 1
                    continue
                payload = encoded
            seq = self.down_seq.get(stream_id, 0) + 1
            self.down_seq[stream_id] = seq & 0xFFFFFFFF
            self.reader.send(stream_id, seq & 0xFFFFFFFF, time.time_ns(), payload)
            self.down_sizes.append(len(payload))
            self.sent_down += 1

    def _down_fits(self, size: int) -> bool:
        """Whether a message of `size` payload bytes is within the bound of
        one message, and of what waits on the device's control lane. The lane
        is first in, first out, its oldest the first dropped and all of it
        cleared with a lost link: what waits there is the newest
        ``queued_control`` of the messages handed to it."""
        bridge = self.bridge
        if size > bridge.max_down_bytes:
            return False
        waiting = self.reader.stats().queued_control
        queued = sum(itertools.islice(reversed(self.down_sizes), waiting)) if waiting else 0
        return queued + size <= bridge.down_queue_bytes

    def _encode_fields(self, name: str, data: bytes | bytearray) -> Optional[bytes]:
        """The payload a JSON object of a described stream's fields encodes
        to, by the bridge's description; None (said on the debug log) when
        it is no JSON object or its fields do not encode."""
        schema = self.bridge.schema
        assert schema is not None  # a name is a stream only with a description
        desc = schema.stream(name)
        try:
            return schema.encode(desc.stream_id, fields_from_json(desc, json.loads(data)))
        except (ValueError, TypeError, OverflowError, RecursionError) as exc:
            # Whatever a publisher sends must never end the bridge; JSON
            # nested beyond the parser's stack is refused as any other.
            _log.debug("%s: refused a message on %s/send/%s: %s", self.name, self.topic, name,
                        str(exc).splitlines()[0] if str(exc) else type(exc).__name__)
            return None

    def _stream_of(self, part: str) -> Optional[int]:
        if _is_stream_id(part):
            n = int(part)
            return n if n <= 0xFFFFFFFF else None
        schema = self.bridge.schema
        if schema is None:
            return None
        try:
            return schema.stream_id(part)
        except KeyError:  # no described stream of that name
            return None

    # -- the connection -------------------------------------------------------

    async def run(self) -> None:
        mqtt = _aiomqtt()
        bridge = self.bridge
        backoff = _BACKOFF_FIRST_S
        will = mqtt.Will(
            f"{self.topic}/status",
            self.offline,
            qos=bridge.qos_status,
            retain=True,
        )
        while True:
            client = _new_client(
                mqtt,
                bridge.broker,
                identifier=f"kavro-bridge-{socket.gethostname()}-{self.name}-{os.getpid()}",
                username=bridge.credentials.username if bridge.credentials else None,
                password=bridge.credentials.password if bridge.credentials else None,
                tls_context=bridge.tls_context,
                will=will,
                keepalive=bridge.keepalive,
                timeout=bridge.connect_timeout,
                max_inflight_messages=_MAX_INFLIGHT,
            )
            try:
                async with client:
                    _settle_on_loss(client)
                    self.connects += 1
                    self.connected = True
                    backoff = _BACKOFF_FIRST_S
                    if not self.first_connect.done():
                        self.first_connect.set_result(None)
                    try:
                        # The down lane is listened to before anything says
                        # the bridge is online: a send published on seeing
                        # that status is taken, and a stop right after it
                        # leaves no subscription unanswered (the client
                        # library reports a late answer on standard error).
                        await self.subscribe_sends(client)
                        async with asyncio.TaskGroup() as tasks:
                            tasks.create_task(self.publish_frames(client))
                            tasks.create_task(self.publish_status(client))
                            tasks.create_task(self.take_sends(client))
                    except BaseException as exc:
                        # Going away while the connection is up, on purpose
                        # or through a fault: the disconnect is a clean one,
                        # which the broker does not answer with the will, so
                        # the bridge says it is offline itself. A connection
                        # that broke cannot carry it; its will speaks.
                        if not _connection_lost(exc, mqtt.MqttError):
                            with contextlib.suppress(Exception):
                                await asyncio.wait_for(client.publish(
                                    f"{self.topic}/status", self.offline, qos=self.bridge.qos_status,
                                    retain=True), 1.0)
                        raise
            except* mqtt.MqttError as group:
                was_connected = self.connected
                self.connected = False
                error = group.exceptions[0]
                refused = _refusal(error)
                if refused is not None:
                    raise BridgeError(f"{bridge.broker.url} refused the bridge: {refused}") from None
                if not self.first_connect.done():
                    raise BridgeError(f"cannot reach the broker {bridge.broker.url}: {error}") from None
                if was_connected:
                    self.losses += 1
            await asyncio.sleep(backoff)
            backoff = min(backoff * 2, _BACKOFF_MAX_S)



class _ClientLines(logging.Handler):
    """The client library's own lines for one connection. A socket error
    before the broker answered the connection is kept for the one-line
    error that reports it (shown once, by whoever catches that error); every
    other line goes on to the client library's usual logger."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.answered = False
        self.socket_error: Optional[OSError] = None

    def emit(self, record: logging.LogRecord) -> None:
        error = record.args[0] if isinstance(record.args, tuple) and record.args else None
        if not self.answered and isinstance(error, OSError):
            self.socket_error = error
            return
        logging.getLogger("mqtt").handle(record)


def _new_client(mqtt: Any, broker: Broker, **options: Any) -> "aiomqtt.Client":
    """An aiomqtt client for `broker` whose connection attempt ends at once
    with an MqttError that says why when the connection breaks before the
    broker answered it (as a TLS port does to a plain connection), rather
    than waiting out the connection's timeout."""
    lines = _ClientLines()
    log = logging.Logger("kavro_schema.mqtt.client", logging.WARNING)
    log.addHandler(lines)
    client: aiomqtt.Client = mqtt.Client(broker.host, broker.port, tls_context=options.pop("tls_context", None),
                                         logger=log, **options)
    inner = client._client  # the paho client under aiomqtt's
    answered = client._connected
    library_on_connect, library_on_disconnect = inner.on_connect, inner.on_disconnect
    assert library_on_connect is not None and library_on_disconnect is not None  # aiomqtt's own

    def on_connect(*args: Any) -> None:
        lines.answered = True
        library_on_connect(*args)

    def on_disconnect(*args: Any) -> None:
        if not answered.done():
            lines.answered = True
            answered.set_exception(mqtt.MqttError(_broken_before_answer(broker, lines.socket_error)))
        library_on_disconnect(*args)

    inner.on_connect, inner.on_disconnect = on_connect, on_disconnect
    return client


def _broken_before_answer(broker: Broker, error: Optional[OSError]) -> str:
    if isinstance(error, ConnectionResetError):
        why = "the connection was reset"
    elif error is not None:
        why = f"the connection broke ({error.strerror or error})"
    else:
        why = "the broker closed the connection without answering"
    # A TLS listener drops a plain MQTT connection at its first bytes.
    return why + ("" if broker.tls else " (perhaps a TLS port: try mqtts://)")


def _connection_lost(exc: BaseException, mqtt_error: type[BaseException]) -> bool:
    """Whether `exc` (or every exception of a group) is the broker
    connection's own failure."""
    if isinstance(exc, BaseExceptionGroup):
        return all(_connection_lost(e, mqtt_error) for e in exc.exceptions)
    return isinstance(exc, mqtt_error)


def _settle_on_loss(client: "aiomqtt.Client") -> None:
    """Marks the error of a connection that breaks as seen. The loss reaches
    us through the call that was under way (a publish, the message loop);
    aiomqtt also keeps it in a future of its own that nothing reads when that
    call was not the message loop, which asyncio would report on standard
    error as an exception never retrieved."""
    lost = getattr(client, "_disconnected", None)
    if isinstance(lost, asyncio.Future):
        lost.add_done_callback(lambda f: None if f.cancelled() else f.exception())


def _refusal(error: BaseException) -> Optional[str]:
    """Why the broker refused the connection in its answer to it (bad user
    name or password, not authorised), or None for anything else: a broker
    that is not there, or a connection lost."""
    if not isinstance(error, _aiomqtt().exceptions.MqttConnectError):
        return None
    rc = getattr(error, "rc", None)
    value = getattr(rc, "value", rc)
    # MQTT 3.1.1 return codes, and the MQTT 5 reason codes paho maps them to.
    reasons = {4: "bad user name or password", 5: "not authorised",
               134: "bad user name or password", 135: "not authorised"}
    return reasons.get(value) if isinstance(value, int) else None


def _is_stream_id(part: str) -> bool:
    # A stream id is ASCII decimal digits only: str.isdigit() also takes
    # superscripts (which int() refuses) and other scripts' digits (which
    # int() reads as numbers), neither of which a sender means as an id.
    return part.isascii() and part.isdigit()


def _jsonable(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, dict):
        return {k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if hasattr(value, "__float__") and not isinstance(value, (int, float, bool)):
        return float(value)
    return value


class Bridge:
    """Carries devices to an MQTT broker and messages from it to them.

    ``devices`` maps each device's name in the topics to its path (a
    sequence of paths takes the names from the paths, ``device_name``).
    ``await bridge.run()`` serves them until cancelled, and raises
    ``BridgeError`` when the broker refuses it or is not there at the start.
    ``bridge.stats()`` gives ``BridgeStats`` by device name, ``readers`` the
    devices' AsyncReaders.

    ``buffer_bytes`` bounds what waits for a broker that went away (64 MiB by
    default): the memory the bridge holds for a device beyond its Reader's
    queue (``max_depth`` messages). ``qos_frames`` (1) is the QoS of the
    frames and the named fields: with 1 or 2 a message counts as published
    once the broker acknowledged it, and one the connection was carrying
    when it broke is sent again; with 0 it counts once written to the
    connection, and what a connection that breaks (a broker that stalls
    past the keepalive, a network that goes away) had not yet delivered is
    lost uncounted. ``qos_status`` (1) is the status's QoS, ``qos_down`` (1)
    the send topics' subscription's. ``keepalive`` is the seconds of silence
    after which the connection is checked, and a broker that does not answer
    within as many again is taken as gone.

    A message published to a send topic is refused (counted in
    ``refused_down``) when its payload is over ``max_down_bytes`` (by default
    the largest whose record a kavro receiver takes: 16 MiB on the wire) or
    when it would take the bytes waiting on the device's control lane over
    ``down_queue_bytes`` (64 MiB). With a description (``schema``), a
    described stream's send topic by name takes a JSON object of its fields
    and sends them encoded; one that does not encode is refused and counted
    the same way. ``ca_file`` names the certificates a
    ``mqtts://`` broker is checked against (the system's when None).
    ``exclusive`` (True) takes each device alone, as ``Reader`` does.
    """

    def __init__(
        self,
        devices: Mapping[str, str] | Sequence[str],
        broker: Broker | str,
        *,
        prefix: str = DEFAULT_PREFIX,
        schema: Optional["Schema"] = None,
        buffer_bytes: int = DEFAULT_BUFFER_BYTES,
        qos_frames: int = 1,
        qos_status: int = 1,
        qos_down: int = 1,
        credentials: Optional[Credentials] = None,
        ca_file: Optional[str | os.PathLike[str]] = None,
        status_interval: float = 1.0,
        max_depth: int = 65536,
        max_field_messages: int = 65536,
        connect_timeout: float = 10.0,
        exclusive: bool = True,
        keepalive: int = _KEEPALIVE_S,
        max_down_bytes: int = DEFAULT_MAX_DOWN_BYTES,
        down_queue_bytes: int = DEFAULT_DOWN_QUEUE_BYTES,
    ) -> None:
        if isinstance(broker, str):
            broker = Broker.parse(broker)
        if not isinstance(devices, Mapping):
            devices = {device_name(p): p for p in devices}
        if not devices:
            raise ValueError("no devices to bridge")
        for name in devices:
            if not name or any(c in name for c in "/+#"):
                raise ValueError(f"device name {name!r}: empty, or holds / + or #")
        prefix = prefix.strip("/")
        if not prefix or any(c in prefix for c in "+#"):
            raise ValueError(f"prefix {prefix!r}: empty, or holds + or #")
        for qos in (qos_frames, qos_status, qos_down):
            if qos not in (0, 1, 2):
                raise ValueError(f"QoS {qos}: must be 0, 1 or 2")
        if buffer_bytes < 0:
            raise ValueError("buffer_bytes must not be negative")
        if max_down_bytes < 0 or down_queue_bytes < 0:
            raise ValueError("max_down_bytes and down_queue_bytes must not be negative")
        if keepalive < 1:
            raise ValueError("keepalive must be at least 1 second")
        self.broker = broker
        self.prefix = prefix
        self.schema = schema
        self.buffer_bytes = buffer_bytes
        self.qos_frames = qos_frames
        self.qos_status = qos_status
        self.qos_down = qos_down
        self.credentials = credentials
        self.status_interval = status_interval
        self.max_depth = max_depth
        self.max_field_messages = max_field_messages
        self.connect_timeout = connect_timeout
        self.exclusive = exclusive
        self.keepalive = keepalive
        self.max_down_bytes = max_down_bytes
        self.down_queue_bytes = down_queue_bytes
        self.tls_context: Optional[ssl.SSLContext] = None
        if broker.tls:
            self.tls_context = ssl.create_default_context(
                cafile=os.fspath(ca_file) if ca_file is not None else None
            )
        elif ca_file is not None:
            raise ValueError("a CA file is for mqtts:// brokers")
        self._paths = dict(devices)
        self._devices: dict[str, _DeviceBridge] = {}

    @property
    def readers(self) -> dict[str, AsyncReader | AsyncGroupMember]:
        """Each device's reader by name, once ``run()`` started: an
        AsyncReader, or with several devices their members of one group."""
        return {name: d.reader for name, d in self._devices.items()}

    def stats(self) -> dict[str, BridgeStats]:
        """What the bridge did for each device, by name."""
        return {name: d.stats() for name, d in self._devices.items()}

    async def wait_connected(self) -> None:
        """Returns once every device's connection reached the broker once."""
        while not self._devices:
            await asyncio.sleep(0)
        await asyncio.gather(*(d.first_connect for d in self._devices.values()))

    async def run(self) -> None:
        """Serves the devices until cancelled (then each status says
        offline). BridgeError when a broker refuses a connection, or cannot be
        reached at the start; the devices' Readers are closed on the way out."""
        _aiomqtt()
        # Several devices: one native thread for all of them, each given the
        # room in the shared queue that it would have on its own.
        group = AsyncReaderGroup(max_depth=self.max_depth * len(self._paths)) if len(self._paths) > 1 else None
        self._devices = {name: _DeviceBridge(self, name, path, group.add(path, exclusive=self.exclusive) if group is not None else None)
                         for name, path in self._paths.items()}
        try:
            for d in self._devices.values():
                d.reader.start()
            async with asyncio.TaskGroup() as tasks:
                for d in self._devices.values():
                    tasks.create_task(d.take_frames())
                    tasks.create_task(d.run())
        except* BridgeError as group:
            raise group.exceptions[0] from None
        finally:
            for d in self._devices.values():
                await d.reader.aclose()  # a group member closes the whole group


# -- reading a bridged device back ----------------------------------------------


def _zero_link() -> LinkStats:
    zero: dict[str, Any] = {f.name: 0 for f in dataclasses.fields(LinkStats)}
    zero.update(connected=False, usb_state="")
    return LinkStats(**zero)


_ZERO_LINK = _zero_link()
# The counts of damage a bridge's status carries for its device's link.
_REMOTE_DAMAGE = ("damaged_cobs", "damaged_too_short", "damaged_header_len", "damaged_crc", "damaged_header",
                  "oversize_records", "oversize_bytes")
_log = logging.getLogger("kavro_schema.mqtt")


class MqttReader:
    """A bridged device, read from the broker with ``AsyncReader``'s face.

    ``MqttReader("mqtt://HOST[:PORT]/PREFIX/DEVICE")`` subscribes to
    ``PREFIX/DEVICE/frames`` once started and decodes the records with a
    ``StreamDecoder``: ``poll_batch``, ``poll_columns``, ``async for``,
    ``stats()`` (a ``LinkStats`` of the device's link as its bridge's
    status tells it: connected while a bridge is online for the device and
    the device open, ``opens`` and ``links_lost`` the times a bridge came
    online and went away, the damaged counts the bridge's since the reader
    started with those that arrived damaged here, the received counts the
    decoder's), ``stream_stats()`` and ``dropped()`` (MQTT messages thrown
    away because more than ``max_depth`` messages waited). ``connected`` is
    the broker connection. It also follows ``PREFIX/DEVICE/status``
    (``bridge_status``) and says on the ``kavro_schema.mqtt`` logger, at
    INFO, when no bridge has published a status for the device, when its
    bridge is offline, and when one comes online after either.
    ``send`` publishes to the device's send topic. Reconnects with back-off
    as the bridge does; ``BridgeError`` from a poll when the broker refuses
    the credentials.
    """

    def __init__(
        self,
        url: str,
        max_depth: int = 65536,
        keep_damaged: int = 0,
        *,
        columns: bool = True,
        credentials: Optional[Credentials] = None,
        ca_file: Optional[str | os.PathLike[str]] = None,
        qos: int = 0,
        clockless_streams: Iterable[int] = (),
    ) -> None:
        del keep_damaged, columns  # the records are decoded here, never kept damaged
        broker, topic = _split_url(url)
        parts = topic.split("/")
        if len(parts) < 2 or not all(parts) or any(c in topic for c in "+#"):
            raise ValueError(f"{url}: name the device as mqtt://HOST[:PORT]/PREFIX/DEVICE")
        self.path = url
        self.broker = broker
        self.topic = topic
        self.credentials = credentials if credentials is not None else Credentials.from_env()
        self.tls_context = (ssl.create_default_context(cafile=os.fspath(ca_file) if ca_file else None)
                            if broker.tls else None)
        self.qos = qos
        self.max_depth = max_depth
        # Receive times here are when the broker's message arrived: the
        # device clock estimate (clock()) then includes the way through the
        # broker in its latency.
        self._decoder = StreamDecoder(clockless_streams=clockless_streams)
        self._queue: collections.deque[Columns] = collections.deque()
        self._queued = 0
        self._dropped = 0
        self._ready = asyncio.Event()
        self._task: Optional[asyncio.Task[None]] = None
        self._client: Optional[aiomqtt.Client] = None
        self._failure: Optional[BaseException] = None
        self._connected = False
        self._connects = 0
        self._losses = 0
        self._closed = False
        self._sends: set[asyncio.Task[None]] = set()
        self._pending: collections.deque[Frame] = collections.deque()
        # What the device's bridge last said of it (its retained status):
        # "unknown" until the broker was asked, then "none" (no status was
        # ever published), "offline" or "online".
        self._status_topic = f"{topic}/status"
        self._bridge: Optional[dict[str, Any]] = None
        self._bridge_state = "unknown"
        self._said: Optional[str] = None
        self._remote_opens = 0
        self._remote_lost = 0
        # The damage its bridge counts on the device's link, since this
        # reader started: each run of the bridge's counts from where they
        # stood when first seen (from zero for a bridge that came online
        # later), with those of its runs that ended carried.
        self._first_look = True
        self._remote_base: Optional[dict[str, int]] = None
        self._remote_last: dict[str, int] = {}
        self._remote_carried: dict[str, int] = dict.fromkeys(_REMOTE_DAMAGE, 0)

    # -- life ---------------------------------------------------------------

    def start(self) -> None:
        """Connects and subscribes, in a task of the running loop (``async
        with`` calls it). RuntimeError once closed."""
        if self._closed:
            raise RuntimeError("the MqttReader is closed")
        if self._task is None:
            self._task = asyncio.get_running_loop().create_task(self._run())

    async def aclose(self) -> None:
        """Disconnects; what was received stays readable. Safe to call again."""
        if self._closed:
            return
        self._closed = True
        if self._task is not None:
            self._task.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await self._task
        self._connected = False
        self._ready.set()

    @property
    def closed(self) -> bool:
        """Whether ``aclose()`` was called."""
        return self._closed

    async def __aenter__(self) -> "MqttReader":
        self.start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    # -- receiving ------------------------------------------------------------

    async def poll_columns(self, max_frames: int = 0, timeout: Optional[float] = None) -> Columns:
        """Everything queued, as one batch, oldest first: at most
        ``max_frames`` messages (all queued when 0), as a Reader hands over;
        waits up to ``timeout`` seconds while nothing is queued (for ever when
        None) and returns an empty batch when it passes. ValueError for a
        negative ``max_frames``."""
        if max_frames < 0:
            raise ValueError("max_frames must not be negative")
        await self._wait(timeout)
        if not self._queue:
            return _EMPTY
        queue = self._queue
        if len(queue) == 1 and (not max_frames or len(queue[0]) <= max_frames):
            cols = queue.popleft()
        else:
            # The broker's messages taken whole while they fit, the last
            # one cut: its rest stays first in the queue.
            parts: list[Columns] = []
            room = max_frames or self._queued
            while queue and room:
                head = queue[0]
                if len(head) <= room:
                    parts.append(queue.popleft())
                    room -= len(head)
                else:
                    parts.append(_columns_slice(head, 0, room))
                    queue[0] = _columns_slice(head, room, len(head))
                    room = 0
            cols = parts[0] if len(parts) == 1 else _columns_join(parts)
        self._queued -= len(cols)
        return cols

    async def poll_batch(self, max_frames: int = 0, timeout: Optional[float] = None) -> list[Frame]:
        """As ``poll_columns``, as a list of frames."""
        if max_frames < 0:
            raise ValueError("max_frames must not be negative")
        if self._pending:
            if max_frames == 0 or max_frames >= len(self._pending):
                out = list(self._pending)
                self._pending.clear()
            else:
                out = [self._pending.popleft() for _ in range(max_frames)]
            return out
        cols = await self.poll_columns(max_frames, timeout)
        return list(cols)

    def __aiter__(self) -> "MqttReader":
        return self

    async def __anext__(self) -> Frame:
        while not self._pending:
            cols = await self.poll_columns()
            if not len(cols):
                if self._closed or self._failure is not None:
                    raise StopAsyncIteration
                continue
            self._pending.extend(cols)
        return self._pending.popleft()

    async def _wait(self, timeout: Optional[float]) -> None:
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        if self._queue or self._closed:
            return
        if timeout is not None and timeout <= 0:
            return
        self._ready.clear()
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(self._ready.wait(), timeout)
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure

    # -- the rest of a reader ---------------------------------------------------

    def send(self, stream_id: int, seq: int, ts_ns: int, payload: bytes | bytearray | str) -> None:
        """Publishes ``payload`` to the device's send topic for ``stream_id``
        (the bridge numbers and stamps it; ``seq`` and ``ts_ns`` are not
        carried). Never waits; dropped while the broker is not connected."""
        del seq, ts_ns
        if self._client is None or not self._connected:
            return
        data = payload.encode() if isinstance(payload, str) else bytes(payload)
        task = asyncio.get_running_loop().create_task(
            self._client.publish(f"{self.topic}/send/{stream_id}", data, qos=1)
        )
        # Kept until done (a task nobody holds may be collected mid-way); a
        # failure is the connection's, which the reader's own task reports.
        self._sends.add(task)
        task.add_done_callback(self._sent)

    def _sent(self, task: "asyncio.Task[None]") -> None:
        self._sends.discard(task)
        if not task.cancelled():
            task.exception()

    def dropped(self) -> int:
        """Messages thrown away because more than ``max_depth`` waited."""
        return self._dropped

    def take_damaged(self) -> tuple[list[tuple[int, str, bytes]], int]:
        """None are kept: the device's damaged records stay on the device
        host; the ones that arrive damaged here are counted in ``stats()``."""
        return [], 0

    def stats(self) -> LinkStats:
        """The device's link as its bridge reports it, and what arrived here,
        as a ``LinkStats``: ``connected`` while the broker is connected, a
        bridge online for the device and the device open on it; ``opens``
        and ``links_lost`` count the times a bridge came online for it and
        went away (or the broker with it); the damaged and oversize counts
        are the bridge's since this reader started (from its status) plus
        the records that arrived damaged here; the received counts are the
        decoder's."""
        d = self._decoder.stats()
        remote = self._remote_damage()
        bridge = self._bridge or {}
        return dataclasses.replace(
            _ZERO_LINK,
            connected=self._connected and self._bridge_state == "online" and bridge.get("connected") is True,
            opens=self._remote_opens,
            links_lost=self._remote_lost,
            bytes_received=d.bytes_fed,
            records_received=d.records_received,
            damaged_cobs=d.damaged_cobs + remote["damaged_cobs"],
            damaged_too_short=d.damaged_too_short + remote["damaged_too_short"],
            damaged_header_len=d.damaged_header_len + remote["damaged_header_len"],
            damaged_crc=d.damaged_crc + remote["damaged_crc"],
            damaged_header=d.damaged_header + remote["damaged_header"],
            oversize_records=d.oversize_records + remote["oversize_records"],
            oversize_bytes=d.oversize_bytes + remote["oversize_bytes"],
            inbox_dropped=self._dropped,
            untracked_messages=d.untracked_messages,
            untracked_bytes=d.untracked_bytes,
        )

    @property
    def bridge_status(self) -> Optional[dict[str, Any]]:
        """The device's status as its bridge last published it (``{"online":
        true, ...}``, or ``{"online": false, ...}`` once it went away), None
        while none was seen."""
        return self._bridge

    # -- what the bridge says ---------------------------------------------------

    def _on_status(self, payload: Any) -> None:
        try:
            doc = json.loads(payload)
        except (TypeError, ValueError, RecursionError):
            return  # not a bridge's status (anyone may publish there): nothing known from it
        if not isinstance(doc, dict):
            return
        self._bridge = doc
        online = doc.get("online") is True
        stats = doc.get("stats")
        counts = ({k: stats.get(k, 0) for k in _REMOTE_DAMAGE} if isinstance(stats, dict) else {})
        if online and counts and all(type(v) is int and v >= 0 for v in counts.values()):
            last = self._remote_last
            if self._remote_base is None:
                self._remote_base = counts if self._first_look else dict.fromkeys(_REMOTE_DAMAGE, 0)
            elif any(counts[k] < last.get(k, 0) for k in _REMOTE_DAMAGE):
                # A bridge that started again counts from zero.
                self._end_remote_run()
                self._remote_base = dict.fromkeys(_REMOTE_DAMAGE, 0)
            self._remote_last = counts
        elif not online:
            self._end_remote_run()
        self._set_bridge_state("online" if online else "offline")

    def _end_remote_run(self) -> None:
        if self._remote_base is not None:
            for k in _REMOTE_DAMAGE:
                self._remote_carried[k] += max(0, self._remote_last.get(k, 0) - self._remote_base[k])
        self._remote_base = None
        self._remote_last = {}

    def _remote_damage(self) -> dict[str, int]:
        base = self._remote_base
        return {k: self._remote_carried[k] + (max(0, self._remote_last.get(k, 0) - base[k]) if base else 0)
                for k in _REMOTE_DAMAGE}

    def _no_status_yet(self) -> None:
        """Every retained status has arrived: what was not there was never published."""
        self._first_look = False
        if self._bridge_state == "unknown":
            self._set_bridge_state("none")

    def _set_bridge_state(self, state: str) -> None:
        old, self._bridge_state = self._bridge_state, state
        if state == "online" and old != "online":
            self._remote_opens += 1
        elif old == "online" and state != "online":
            self._remote_lost += 1
        if state == "unknown" or state == self._said:
            return
        if self._said is not None or state != "online":  # a bridge online from the start goes without saying
            self._note(f"kavro-schema: {self.path}: " + {
                "none": f"no bridge has published a status for this device ({self._status_topic});"
                        " waiting for one",
                "offline": "its bridge is offline; waiting for it",
                "online": "its bridge is online",
            }[state])
        self._said = state

    def _note(self, line: str) -> None:
        """A change of what the bridge says, told to the ``kavro_schema.mqtt``
        logger at INFO (the command line shows these lines)."""
        _log.info(line)

    def clock(self) -> ClockEstimate:
        """The estimate of the device's clock against this host's, from the
        times the bridged messages arrived here."""
        return self._decoder.clock()

    def stream_stats(self) -> dict[int, StreamStats]:
        """The per-stream figures of what was received from the broker."""
        return self._decoder.stream_stats()

    @property
    def connected(self) -> bool:
        """Whether the broker connection is up."""
        return self._connected

    # -- the connection -----------------------------------------------------------

    async def _run(self) -> None:
        mqtt = _aiomqtt()
        backoff = _BACKOFF_FIRST_S
        while True:
            client = _new_client(
                mqtt,
                self.broker,
                username=self.credentials.username if self.credentials else None,
                password=self.credentials.password if self.credentials else None,
                tls_context=self.tls_context,
                keepalive=_KEEPALIVE_S,
            )
            try:
                async with client:
                    _settle_on_loss(client)
                    self._client = client
                    self._connected = True
                    self._connects += 1
                    backoff = _BACKOFF_FIRST_S
                    await client.subscribe(self._status_topic, qos=self.qos)
                    await client.subscribe(f"{self.topic}/frames", qos=self.qos)
                    # The broker hands a retained status over as it answers
                    # its subscription, before it answers the next one: what
                    # is queued now holds the status if there is one.
                    unseen = len(client.messages)
                    if not unseen:
                        self._no_status_yet()
                    async for message in client.messages:
                        payload = message.payload
                        if message.topic.value == self._status_topic:
                            self._on_status(payload)
                        elif isinstance(payload, (bytes, bytearray)):
                            self._take(payload)
                        if unseen:
                            unseen -= 1
                            if not unseen:
                                self._no_status_yet()
            except mqtt.MqttError as error:
                if self._connected:
                    self._losses += 1
                    # Its status is asked for again once the broker is back.
                    self._set_bridge_state("unknown")
                self._connected = False
                self._client = None
                refused = _refusal(error)
                if refused is not None:
                    self._failure = self._fail(f"{self.broker.url} refused the connection: {refused}")
                    self._ready.set()
                    return
                if self._connects == 0:
                    self._failure = self._fail(f"cannot reach the broker {self.broker.url}: {error}")
                    self._ready.set()
                    return
            await asyncio.sleep(backoff)
            backoff = min(backoff * 2, _BACKOFF_MAX_S)

    def _fail(self, message: str) -> Exception:
        """The exception a poll raises for a failure that ends the reader."""
        return BridgeError(message)

    def _take(self, payload: bytes | bytearray) -> None:
        cols = self._decoder.feed_columns(payload, rx_ns=time.time_ns())
        # A message holds whole records; what is left over is a damaged tail.
        self._decoder.flush()
        if not len(cols):
            return
        self._queue.append(cols)
        self._queued += len(cols)
        while self._queued > self.max_depth and len(self._queue) > 1:
            old = self._queue.popleft()
            self._queued -= len(old)
            self._dropped += len(old)
        self._ready.set()


class MqttRecords(MqttReader):
    """A bridged device's wire records as the broker hands them over, not
    decoded: ``take()`` gives each broker message as ``(rx_ns, records)``,
    its arrival time here and its payload (whole records, stuffed and
    zero-delimited), for a consumer that decodes them itself. Connects,
    reconnects and fails as ``MqttReader`` does; at most ``max_depth``
    broker messages wait, the oldest thrown away beyond it and counted by
    ``dropped()``. ``stats()`` has the link's figures as the bridge's status
    tells them, and no received counts (nothing is decoded here)."""

    def __init__(self, url: str, max_depth: int = 65536, *, credentials: Optional[Credentials] = None,
                 ca_file: Optional[str | os.PathLike[str]] = None, qos: int = 0) -> None:
        super().__init__(url, max_depth, credentials=credentials, ca_file=ca_file, qos=qos)
        self._messages: collections.deque[tuple[int, bytes]] = collections.deque()

    async def take(self, timeout: Optional[float] = None) -> list[tuple[int, bytes]]:
        """The broker messages received since the last take, oldest first;
        waits up to ``timeout`` seconds while there are none (for ever when
        None) and returns ``[]`` when it passes or once closed."""
        if not self._messages:
            await self._wait(timeout)
        out = list(self._messages)
        self._messages.clear()
        return out

    def _take(self, payload: bytes | bytearray) -> None:
        self._messages.append((time.time_ns(), bytes(payload)))
        if len(self._messages) > self.max_depth:
            self._messages.popleft()
            self._dropped += 1
        self._ready.set()


_EMPTY: Columns = StreamDecoder().feed_columns(b"")

"""Live devices over Foxglove's WebSocket protocol (`kavro-schema serve`).

``Server`` reads one or more devices on one ``ReaderGroup`` and serves the
channels a recording of them has (``kavro_schema.viewers.channels``: a
channel per stream and a link channel per device, one log channel) to
Foxglove, Lichtblick or any client of the protocol, through the Foxglove SDK's
WebSocket server. Each message's time is the host's receive time (rx_ns).
The log channel has the damaged records and, where the library's lines go
to `logging` (``log_to_logging()``, as the command does), those lines. Clients subscribe and unsubscribe as they like; a message
is encoded only for channels somebody is subscribed to.

A client that cannot keep up never holds the devices back: the SDK keeps a
bounded backlog per client (``backlog`` messages, the oldest give way), and a
client whose connection has had ``slow_bytes`` or more not yet sent for
``slow_after_s`` seconds is disconnected, counted (``ServeStats.clients_dropped``)
and named on standard error. A viewer that reconnects starts again from the
newest messages instead of a backlog of old ones. (The waiting bytes are read
from the kernel's socket queue: on systems without /proc/self/fd and SIOCOUTQNSD,
only the backlog bound applies.)

With ``allow_send`` a client may publish to ``/<device>/send/<stream>`` and
what it publishes is sent to the device on that stream: on a topic that names
a described stream by its name, a JSON object of the stream's fields, encoded
by the description (as ``send --schema`` and the MQTT bridge's send topic
take them); on one that names a stream by its id, the payload as it came. Without it the server does not offer publishing at all,
and the SDK refuses a client that tries, telling it so.

Needs the Foxglove SDK (``foxglove-sdk``, the 'viewers' extra).
"""

from __future__ import annotations

import array
import collections
import dataclasses
import fcntl
import json
import logging
import os
import socket
import sys
import threading
import time
from collections.abc import Callable, Mapping
from typing import Any, Optional

from kavro_schema._creader import Columns, GroupMember, ReaderGroup
from kavro_schema.schema import Schema, _Batch
from kavro_schema.sending import fields_from_json

__all__ = ["DEFAULT_HOST", "DEFAULT_PORT", "ServeError", "ServeStats", "Server"]

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8765

# The largest payload a kavro receiver takes (its 16 MiB record limit, less the
# worst case of stuffing and the header): a larger one could never arrive.
MAX_SEND_BYTES = 16_711_359

# How often the waiting bytes of each client's connection are looked at, at
# most; a client is dropped once it has been behind for slow_after_s.
_WATCH_S = 0.25
# Longest wait for the devices' next batch: the link channel, the clients'
# watch and a stop are never later than this.
_POLL_MS = 50
# Damaged records kept per device between two looks (bytes, each record
# counted as its length plus 256 by the library).
_KEEP_DAMAGED = 1 << 20
# Linux's ioctl for the bytes a TCP socket has not sent yet (since 2.6.38).
_SIOCOUTQNSD = 0x894B
# Client channels remembered (what each sends to, and whether its refusal
# was said): far beyond what viewers advertise, a bound for one that
# advertises without end.
_MAX_CLIENT_CHANNELS = 65536
_PER_RECORD_LINES = (
    "kavro-schema: COBS decode failed",
    "kavro-schema: frame decode dropped: ",
    "kavro-schema: unfinished record at end of stream",
)


class ServeError(Exception):
    """The server cannot start: the SDK is missing, or the address is taken."""


@dataclasses.dataclass(frozen=True)
class ServeStats:
    """What the server did so far."""

    messages: int
    """Device messages taken from the devices."""
    published: int
    """Messages handed to the WebSocket server for at least one subscribed client."""
    clients: int
    """Clients connected now."""
    clients_dropped: int
    """Clients disconnected because they could not keep up."""
    sent: int
    """Messages clients published that were sent to a device."""
    refused: int
    """Messages clients published that named no device or stream, or were too large."""

    def as_dict(self) -> dict[str, int]:
        return dataclasses.asdict(self)


def _foxglove() -> Any:
    try:
        import foxglove
        import foxglove.websocket  # noqa: F401
    except ImportError:
        raise ServeError("serve needs the Foxglove SDK: pip install 'kavro-schema[viewers]'") from None
    return foxglove


# -- the channels of one device ------------------------------------------------------------


class _Device:
    """One device of the group and its channels, made on the server's
    context as the recordings have them (``kavro_schema.viewers.channels``),
    under the device's name."""

    def __init__(self, server: "Server", name: str, path: str, member: GroupMember) -> None:
        self.server = server
        self.name = name
        self.path = path
        self.member = member
        self.connected = member.connected
        self.send_seq: dict[int, int] = {}
        self.channels: dict[str, Any] = {}
        self.channels_lock = threading.Lock()
        self.streams: dict[int, tuple[Any, Any]] = {}
        self.unfit: dict[int, Any] = {}
        for desc in server.schema or ():
            self._stream(desc.stream_id)
        self.link = self._channel(_ch().link_channel(path))

    def _channel(self, info: Any) -> Any:
        # The topic's device part is the name it is served under (NAME=DEV).
        info = dataclasses.replace(info, topic=f"/{self.name}/" + info.topic.split("/", 2)[2])
        channel = self.channels.get(info.topic)
        if channel is None:
            # The library's lines arrive on the logging thread while the
            # devices' batches are published: one channel per topic.
            with self.channels_lock:
                channel = self.channels.get(info.topic)
                if channel is None:
                    channel = self.server._new_channel(info)
                    self.channels[info.topic] = channel
        return channel

    def _stream(self, stream_id: int) -> tuple[Any, Any]:
        found = self.streams.get(stream_id)
        if found is None:
            ch = _ch()
            schema = self.server.schema
            desc = schema._by_id.get(stream_id) if schema is not None else None
            found = self.streams[stream_id] = (self._channel(ch.stream_channel(self.path, stream_id, desc)),
                                               ch.StreamEncoder(desc))
        return found

    def publish(self, cols: Columns) -> int:
        """The batch's messages on their channels, for the channels somebody
        is subscribed to (nothing is encoded for the others); the number
        handed over."""
        import numpy as np

        ids = np.asarray(cols.stream_id)
        first = int(ids[0])
        if (ids == first).all():
            return self._publish_stream(first, cols)
        return sum(self._publish_stream(sid, cols.where(stream_id=sid)) for sid in np.unique(ids).tolist())

    def _publish_stream(self, stream_id: int, cols: Columns) -> int:
        import numpy as np

        channel, encoder = self._stream(stream_id)
        unfit = self.unfit.get(stream_id)
        if not channel.has_sinks() and not (unfit is not None and unfit.has_sinks()):
            return 0
        batch = _Batch(np.asarray(cols.seq), np.asarray(cols.ts_ns), np.asarray(cols.rx_ns),
                       np.asarray(cols.payload_offsets), np.asarray(cols.payloads))
        encoded = encoder.encode(batch)
        rx = batch.rx_ns.tolist()
        log = channel.base.log
        if encoded.rows is None:
            for t, m in zip(rx, encoded.messages):
                log(m, t)
        else:
            for i, m in zip(encoded.rows, encoded.messages):
                log(m, rx[i])
        if encoded.unfit_rows:
            if unfit is None:
                unfit = self.unfit[stream_id] = self._channel(_ch().unfit_channel(self.path, encoder.desc))
            for i, m in zip(encoded.unfit_rows, encoded.unfit):
                unfit.base.log(m, rx[i])
        return len(rx)

    def publish_link(self) -> None:
        if self.link.has_sinks():
            m = self.member
            self.link.base.log(_ch().link_message(self.path, m.stats(), m.dropped(), m.stream_stats(), m.clock()),
                               time.time_ns())

    def publish_damaged(self) -> None:
        records, _lost = self.member.take_damaged()
        log = self.server._log
        if records and log is not None and log.has_sinks():
            ch = _ch()
            for rx_ns, reason, record in records:
                log.base.log(ch.damaged_message(rx_ns, self.path, reason, record), rx_ns)


def _ch() -> Any:
    from kavro_schema.viewers import channels

    return channels


# -- the clients' connections ---------------------------------------------------------------


def _peer_name(address: Any) -> str:
    if isinstance(address, tuple) and len(address) >= 2:
        host, port = address[0], address[1]
        return f"[{host}]:{port}" if ":" in str(host) else f"{host}:{port}"
    return str(address)


def _server_connections(port: int) -> Optional[list[tuple[int, str, int]]]:
    """The accepted connections of the server listening on `port` in this
    process: (descriptor, peer, bytes waiting to be sent). None where the
    system cannot tell (no /proc/self/fd, no SIOCOUTQNSD).

    Bytes not yet sent, not those sent and not yet acknowledged: a client
    far away has much in flight and keeps up all the same, while the queue
    of one that stopped reading only grows (its window is shut).

    The descriptors are the SDK's; each is looked at through a duplicate of
    its own, which is closed again, so the SDK's stays as it was."""
    try:
        fds = os.listdir("/proc/self/fd")
    except OSError:
        return None
    if not sys.platform.startswith("linux"):
        return None
    found: list[tuple[int, str, int]] = []
    for entry in fds:
        try:
            fd = int(entry)
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            dup = os.dup(fd)
        except (ValueError, OSError):
            continue  # closed meanwhile, or not ours to see
        try:
            sock = socket.socket(fileno=dup)
        except OSError:
            os.close(dup)
            continue
        try:
            if sock.type != socket.SOCK_STREAM or sock.family not in (socket.AF_INET, socket.AF_INET6):
                continue
            if sock.getsockname()[1] != port:
                continue
            peer = sock.getpeername()  # the listening socket has none: OSError
            buf = array.array("i", [0])
            fcntl.ioctl(sock.fileno(), _SIOCOUTQNSD, buf)
            found.append((fd, _peer_name(peer), buf[0]))
        except OSError:
            continue
        finally:
            sock.close()
    return found


def _shut(fd: int, peer: str) -> bool:
    """Ends the connection on descriptor `fd` if it is still the one to
    `peer` (a descriptor number is reused once closed): the SDK then sees
    the client gone and forgets it."""
    try:
        dup = os.dup(fd)
    except OSError:
        return False
    sock = socket.socket(fileno=dup)
    try:
        if _peer_name(sock.getpeername()) != peer:
            return False
        sock.shutdown(socket.SHUT_RDWR)
        return True
    except OSError:
        return False
    finally:
        sock.close()


class _Lines(logging.Handler):
    """The library's lines (damaged records, link lost and reopened, stalls)
    for the log channels, besides wherever else they go."""

    def __init__(self, server: "Server") -> None:
        super().__init__(logging.DEBUG)
        self.server = server

    def emit(self, record: logging.LogRecord) -> None:
        self.server._line(record.levelno, record.getMessage(), int(record.created * 1e9))


class _Listener:
    """The SDK's callbacks, on its own threads."""

    def __init__(self, server: "Server") -> None:
        self.server = server

    # The SDK calls these whatever the server does with them.
    def on_subscribe(self, client: Any, channel: Any) -> None:
        pass

    def on_unsubscribe(self, client: Any, channel: Any) -> None:
        pass

    def on_client_advertise(self, client: Any, channel: Any) -> None:
        self.server._advertised(client.id, channel.id, channel.topic)

    def on_client_unadvertise(self, client: Any, client_channel_id: int) -> None:
        with self.server._lock:
            self.server._targets.pop((client.id, client_channel_id), None)

    def on_message_data(self, client: Any, client_channel_id: int, data: bytes) -> None:
        self.server._client_message(client.id, client_channel_id, data)


# -- the server ----------------------------------------------------------------------------


class Server:
    """Serves devices (name -> path) to WebSocket clients; ``start()``,
    then ``stop()`` (or a ``with`` block).

    ``port=0`` takes a free port (``port`` says which once started).
    ``backlog`` is the SDK's bound of messages waiting per client;
    ``slow_bytes`` and ``slow_after_s`` say when a client is taken as one
    that cannot keep up and is disconnected. ``link_interval_s`` is how often
    each device's link channel gets a snapshot (and at once whenever the
    device comes or goes)."""

    def __init__(
        self,
        devices: Mapping[str, str],
        schema: Optional[Schema] = None,
        *,
        host: str = DEFAULT_HOST,
        port: int = DEFAULT_PORT,
        allow_send: bool = False,
        backlog: int = 16384,
        slow_bytes: int = 64 << 10,
        slow_after_s: float = 5.0,
        link_interval_s: float = 1.0,
        max_depth: int = 65536,
        exclusive: bool = True,
        max_send_bytes: int = MAX_SEND_BYTES,
        say: Optional[Callable[[str], None]] = None,
    ) -> None:
        if not devices:
            raise ValueError("no devices to serve")
        for name in devices:
            if not name or "/" in name:
                raise ValueError(f"a device's name is one part of a topic: {name!r}")
        if backlog < 1:
            raise ValueError("backlog must be at least 1")
        if not slow_after_s > 0 or not link_interval_s > 0:
            raise ValueError("slow_after_s and link_interval_s must be above 0")
        self.paths = dict(devices)
        self.schema = schema
        self.host = host
        self._port = port
        self.allow_send = allow_send
        self.backlog = backlog
        self.slow_bytes = slow_bytes
        self.slow_after_s = slow_after_s
        self.link_interval_s = link_interval_s
        self.max_depth = max_depth
        self.exclusive = exclusive
        self.max_send_bytes = max_send_bytes
        self._say = say or _say_on_stderr
        self._lock = threading.Lock()
        self._messages = 0
        self._published = 0
        self._clients = 0
        self._clients_dropped = 0
        self._sent = 0
        self._refused = 0
        # What each client's advertised channel sends to, by (client, channel):
        # the SDK says when a client takes a channel back, not when a client
        # goes, so the oldest entries give way beyond _MAX_CLIENT_CHANNELS.
        self._targets: collections.OrderedDict[tuple[int, int], Optional[tuple[_Device, int, bool]]] = (
            collections.OrderedDict())
        self._refusals_said: collections.OrderedDict[tuple[int, int], None] = collections.OrderedDict()
        self._behind: dict[str, float] = {}
        self._devices: list[_Device] = []
        self._by_name: dict[str, _Device] = {}
        self._group: Optional[ReaderGroup] = None
        self._server: Any = None
        self._context: Any = None
        self._thread: Optional[threading.Thread] = None
        self._stopping = threading.Event()
        self._lines: Optional[_Lines] = None
        self._log: Any = None
        self._watch_supported = True

    # -- life ------------------------------------------------------------------------------

    def start(self) -> "Server":
        fox = _foxglove()
        from foxglove.websocket import Capability

        self._context = fox.Context()
        group = ReaderGroup(max_depth=self.max_depth)
        clockless = self.schema.clockless_streams() if self.schema is not None else []
        try:
            for name, path in self.paths.items():
                member = group.add(path, keep_damaged=_KEEP_DAMAGED, clockless_streams=clockless,
                                   exclusive=self.exclusive)
                device = _Device(self, name, path, member)
                self._devices.append(device)
                self._by_name[name] = device
            self._log = self._new_channel(_ch().log_channel())
            capabilities = [Capability.ClientPublish] if self.allow_send else []
            try:
                self._server = fox.start_server(
                    name="kavro-schema", host=self.host, port=self._port, context=self._context,
                    capabilities=capabilities, supported_encodings=["json"] if self.allow_send else None,
                    server_listener=_Listener(self), message_backlog_size=self.backlog)
            except Exception as exc:  # the SDK's own error for an address in use or not ours
                raise ServeError(f"cannot serve on {self.host}:{self._port}: {exc}") from None
            self._lines = _Lines(self)
            logging.getLogger("kavro_schema").addHandler(self._lines)
            group.start()
        except BaseException:
            self._close(group)
            raise
        self._group = group
        self._thread = threading.Thread(target=self._run, name="kavro_schema-serve", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._group is not None:
            self._close(self._group)
            self._group = None

    def _close(self, group: ReaderGroup) -> None:
        if self._lines is not None:
            logging.getLogger("kavro_schema").removeHandler(self._lines)
            self._lines = None
        if self._server is not None:
            self._server.stop()
        group.stop()

    def __enter__(self) -> "Server":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        """The port served on (the one taken, after start() with port 0)."""
        return int(self._server.port) if self._server is not None else self._port

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ws://{host}:{self.port}"

    def devices(self) -> dict[str, GroupMember]:
        """Each device's member of the group, by name (stats, stream_stats, clock)."""
        return {d.name: d.member for d in self._devices}

    def stats(self) -> ServeStats:
        with self._lock:
            return ServeStats(messages=self._messages, published=self._published, clients=self._clients,
                              clients_dropped=self._clients_dropped, sent=self._sent, refused=self._refused)

    # -- the devices' side -----------------------------------------------------------------

    def _new_channel(self, info: Any) -> Any:
        fox = _foxglove()
        schema = fox.Schema(name=info.schema_name, encoding=info.schema_encoding, data=info.schema_data)
        return fox.Channel(info.topic, schema=schema, message_encoding=info.message_encoding,
                           context=self._context, metadata=dict(info.metadata))

    def _run(self) -> None:
        group = self._group
        assert group is not None
        devices = self._devices
        next_link = time.monotonic()
        next_watch = next_link + _WATCH_S
        while not self._stopping.is_set():
            for index, cols in group._poll_split(_POLL_MS):
                published = devices[index].publish(cols)
                with self._lock:
                    self._messages += len(cols)
                    self._published += published
            now = time.monotonic()
            for device in devices:
                connected = device.member.connected
                if connected != device.connected:  # came back, or went: shown at once
                    device.connected = connected
                    device.publish_link()
                device.publish_damaged()
            if now >= next_link:
                for device in devices:
                    device.publish_link()
                next_link = max(next_link + self.link_interval_s, now)
            if now >= next_watch:
                self._watch(now)
                next_watch = now + min(_WATCH_S, self.slow_after_s / 4)

    def _line(self, level: int, line: str, log_time: int) -> None:
        # Damaged records come from each device's own take_damaged, with its
        # path; the library's line of each says no device.
        if line.startswith(_PER_RECORD_LINES):
            return
        log = self._log
        if log is not None and log.has_sinks():
            ch = _ch()
            log.base.log(ch.log_message(log_time, ch.log_level(level), line), log_time)

    # -- the clients' side -----------------------------------------------------------------

    def _watch(self, now: float) -> None:
        """Drops the clients that have been behind for slow_after_s."""
        if not self._watch_supported or self._server is None:
            return
        connections = _server_connections(self.port)
        if connections is None:
            self._watch_supported = False
            return
        seen = set()
        for fd, peer, waiting in connections:
            seen.add(peer)
            if waiting < self.slow_bytes:
                self._behind.pop(peer, None)
                continue
            since = self._behind.setdefault(peer, now)
            if now - since < self.slow_after_s:
                continue
            if _shut(fd, peer):
                self._behind.pop(peer, None)
                seen.discard(peer)
                with self._lock:
                    self._clients_dropped += 1
                    dropped = self._clients_dropped
                line = (f"kavro-schema: serve: client {peer} could not keep up ({waiting} bytes not sent for "
                        f"{now - since:.1f} s): disconnected ({dropped} so far)")
                self._say(line)
                self._line(logging.WARNING, line, time.time_ns())  # and the viewers see it
        for peer in list(self._behind):
            if peer not in seen:
                del self._behind[peer]
        with self._lock:
            self._clients = len(seen)

    def _send_target(self, topic: str) -> Optional[tuple[_Device, int, bool]]:
        """The device and stream a send topic names, and whether by a
        described stream's name (whose messages are its fields)."""
        parts = topic.split("/")
        if len(parts) != 4 or parts[0] or parts[2] != "send":
            return None
        device = self._by_name.get(parts[1])
        if device is None:
            return None
        stream = parts[3]
        # ASCII decimal digits only: str.isdigit() also takes superscripts and
        # other scripts' digits, which no sender means as a stream id.
        if stream.isascii() and stream.isdigit():
            n = int(stream)
            return (device, n, False) if n <= 0xFFFFFFFF else None
        if self.schema is not None and stream in self.schema:
            return device, self.schema.stream_id(stream), True
        return None

    def _advertised(self, client_id: int, channel_id: int, topic: str) -> None:
        target = self._send_target(topic)
        with self._lock:
            self._targets[(client_id, channel_id)] = target
            self._targets.move_to_end((client_id, channel_id))
            while len(self._targets) > _MAX_CLIENT_CHANNELS:
                self._targets.popitem(last=False)
        if target is None:
            self._say(f"kavro-schema: serve: client {client_id} publishes on {topic}, which names no device and "
                      "stream to send to (/<device>/send/<stream id or name>): refused")

    def _client_message(self, client_id: int, channel_id: int, data: bytes) -> None:
        with self._lock:
            target = self._targets.get((client_id, channel_id))
        if target is None:
            self._refuse(client_id, channel_id, None)  # said when it was advertised
            return
        device, stream_id, by_fields = target
        if len(data) > self.max_send_bytes:
            self._refuse(client_id, channel_id, f"a message of {len(data)} bytes for {device.name} is over "
                                                f"{self.max_send_bytes}")
            return
        payload = data  # the message as the client sent it
        if by_fields:
            assert self.schema is not None
            try:
                value = json.loads(data)
                payload = self.schema.encode(stream_id, fields_from_json(self.schema.stream(stream_id), value))
            except (ValueError, TypeError, RecursionError) as exc:
                reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
                self._refuse(client_id, channel_id, f"a message for {device.name} does not encode: {reason}")
                return
        with self._lock:
            seq = (device.send_seq.get(stream_id, 0) + 1) & 0xFFFFFFFF
            device.send_seq[stream_id] = seq
            self._sent += 1
        device.member.send(stream_id, seq, time.time_ns(), payload)

    def _refuse(self, client_id: int, channel_id: int, why: Optional[str]) -> None:
        """Counts a refused message, and says why the first time a client's
        channel has one refused."""
        with self._lock:
            self._refused += 1
            first = (client_id, channel_id) not in self._refusals_said
            self._refusals_said[(client_id, channel_id)] = None
            while len(self._refusals_said) > _MAX_CLIENT_CHANNELS:
                self._refusals_said.popitem(last=False)
        if why is not None and first:
            self._say(f"kavro-schema: serve: client {client_id}: {why}: refused")


def _say_on_stderr(line: str) -> None:
    print(line, file=sys.stderr, flush=True)

"""`kavro-schema serve` against a client that speaks Foxglove's WebSocket
protocol (the `websockets` package, subprotocol foxglove.sdk.v1): the
simulated device or a pseudo-terminal served, and what arrives looked at.

Every wait is on a condition with a deadline; nothing sleeps to let
something happen."""

from __future__ import annotations

import asyncio
import json
import logging
import select
import signal
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import pytest

from kavro_schema import Schema
from kavro_schema.sim import CONTROL_STREAM, REPLY_STREAM, SCHEMA, SimulatedDevice
from kavro_schema.wire import encode_framed

websockets = pytest.importorskip("websockets", reason="websockets is not installed (scripts/setup.sh installs it)")
pytest.importorskip("foxglove", reason="foxglove-sdk is not installed (pip install 'kavro-schema[viewers]')")

import jsonschema  # noqa: E402  (the viewers' tests have it)

from kavro_schema.serve import Server  # noqa: E402

SUBPROTOCOL = "foxglove.sdk.v1"
WAIT_S = 20.0
COMMAND = [sys.executable, "-m", "kavro_schema"]


def until(predicate: Callable[[], bool], what: str, timeout: float = WAIT_S) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)  # polling a condition, not synchronising


class Client:
    """One connection: the server's info and channels, subscriptions by
    topic, and the messages that arrive, decoded."""

    def __init__(self, ws: Any) -> None:
        self.ws = ws
        self.info: dict[str, Any] = {}
        self.channels: dict[str, dict[str, Any]] = {}
        self.statuses: list[dict[str, Any]] = []
        self.subs: dict[int, str] = {}
        self._next_sub = 1

    @classmethod
    async def connect(cls, url: str, **options: Any) -> "Client":
        # The SDK's server drops a connection whose client closed it without
        # answering the close: the client need not wait for an answer.
        options.setdefault("close_timeout", 0.1)
        ws = await websockets.connect(url, subprotocols=[SUBPROTOCOL], **options)
        client = cls(ws)
        client.info = await client._json()
        assert client.info["op"] == "serverInfo"
        return client

    async def _json(self) -> dict[str, Any]:
        message = await asyncio.wait_for(self.ws.recv(), WAIT_S)
        assert isinstance(message, str), message
        return json.loads(message)

    def _take_text(self, doc: dict[str, Any]) -> None:
        if doc["op"] == "advertise":
            for ch in doc["channels"]:
                self.channels[ch["topic"]] = ch
        elif doc["op"] == "status":
            self.statuses.append(doc)

    async def next(self) -> tuple[str, int, bytes]:
        """The next message data: (topic, log time, payload); text messages
        on the way are taken in."""
        while True:
            message = await asyncio.wait_for(self.ws.recv(), WAIT_S)
            if isinstance(message, str):
                self._take_text(json.loads(message))
                continue
            assert message[0] == 1, message[:1]
            sub, log_time = struct.unpack_from("<IQ", message, 1)
            return self.subs[sub], log_time, message[13:]

    async def until_text(self, test: Callable[[dict[str, Any]], bool]) -> dict[str, Any]:
        while True:
            message = await asyncio.wait_for(self.ws.recv(), WAIT_S)
            if isinstance(message, str):
                doc = json.loads(message)
                self._take_text(doc)
                if test(doc):
                    return doc

    async def until_advertised(self, *topics: str) -> None:
        while not all(t in self.channels for t in topics):
            await self.until_text(lambda doc: doc["op"] == "advertise")

    async def subscribe(self, *topics: str) -> list[int]:
        await self.until_advertised(*topics)
        ids = []
        for topic in topics:
            ids.append(self._next_sub)
            self.subs[self._next_sub] = topic
            self._next_sub += 1
        await self.ws.send(json.dumps({"op": "subscribe", "subscriptions": [
            {"id": i, "channelId": self.channels[t]["id"]} for i, t in zip(ids, topics)]}))
        return ids

    async def unsubscribe(self, *ids: int) -> None:
        await self.ws.send(json.dumps({"op": "unsubscribe", "subscriptionIds": list(ids)}))

    async def advertise(self, channel_id: int, topic: str) -> None:
        await self.ws.send(json.dumps({"op": "advertise", "channels": [
            {"id": channel_id, "topic": topic, "encoding": "json", "schemaName": "command"}]}))

    async def publish(self, channel_id: int, payload: bytes) -> None:
        await self.ws.send(b"\x01" + struct.pack("<I", channel_id) + payload)

    async def close(self) -> None:
        await self.ws.close()


def run(scenario: Any) -> Any:
    return asyncio.run(asyncio.wait_for(scenario, 120))


@pytest.fixture
def sim():
    with SimulatedDevice(telemetry_hz=500, video_fps=10, damage_every=0) as dev:
        yield dev


def serving(devices: dict[str, str], **options: Any) -> Server:
    options.setdefault("schema", Schema.loads(SCHEMA))
    return Server(devices, port=0, **options)


# -- channels, subscriptions, messages ---------------------------------------------------------


def test_channels_advertised_with_schemas_and_only_subscribed_messages_delivered(sim):
    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        assert "clientPublish" not in client.info["capabilities"]  # sending is off by default
        await client.until_advertised("/sim/telemetry", "/sim/video", "/sim/answers", "/sim/link", "/log")
        telemetry = client.channels["/sim/telemetry"]
        assert telemetry["encoding"] == "json" and telemetry["schemaEncoding"] == "jsonschema"
        validator = jsonschema.Draft202012Validator(json.loads(telemetry["schema"]))

        before = time.time_ns()
        await client.subscribe("/sim/telemetry")
        seqs = []
        while len(seqs) < 200:
            topic, log_time, payload = await client.next()
            assert topic == "/sim/telemetry"  # nothing of the channels not subscribed to
            doc = json.loads(payload)
            # The host's receive time as the message's time.
            assert before - 10**9 <= log_time <= time.time_ns()
            assert 15 < doc["temp"] < 35 and 4 < doc["supply"] < 6, doc
            validator.validate(doc)  # each message valid against its channel's own schema
            seqs.append(doc["seq"])
        # Every message in order, none missing (the device damages none here).
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
        await client.close()

    with serving({"sim": sim.path}) as server:
        run(scenario(server))
        assert server.devices()["sim"].dropped() == 0


def test_two_devices_on_one_group_each_on_its_own_topics():
    with SimulatedDevice(telemetry_hz=200, video_fps=0, damage_every=0) as a, \
            SimulatedDevice(telemetry_hz=200, video_fps=0, damage_every=0) as b:
        async def scenario(server: Server) -> None:
            client = await Client.connect(server.url)
            await client.subscribe("/left/telemetry", "/right/telemetry")
            seen: dict[str, int] = {"/left/telemetry": 0, "/right/telemetry": 0}
            while min(seen.values()) < 20:
                topic, _, _ = await client.next()
                seen[topic] += 1
            await client.close()

        with serving({"left": a.path, "right": b.path}) as server:
            run(scenario(server))
            assert set(server.devices()) == {"left", "right"}


def test_unsubscribe_stops_a_channel_and_leaves_the_others(sim, caplog):
    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        telemetry, = await client.subscribe("/sim/telemetry")
        while (await client.next())[0] != "/sim/telemetry":
            pass
        await client.unsubscribe(telemetry)
        # The server takes a client's requests in order: once the link channel
        # subscribed after the unsubscribe delivers, the unsubscribe is done,
        # and what the telemetry channel had queued before it came first.
        await client.subscribe("/sim/link")
        while (await client.next())[0] != "/sim/link":
            pass
        for _ in range(3):  # a few link snapshots later: still no telemetry
            topic, _, _ = await client.next()
            assert topic == "/sim/link"
        await client.close()

    with serving({"sim": sim.path}, link_interval_s=0.05) as server:
        run(scenario(server))
    # The SDK calls the server's listener for each subscription, and logs a
    # call that fails.
    assert not [r for r in caplog.records if "Callback failed" in r.getMessage()]


def test_damaged_records_and_the_library_lines_on_the_log_channel():
    async def scenario(server: Server, path: str) -> None:
        client = await Client.connect(server.url)
        await client.subscribe("/log")
        damaged = line = None
        while damaged is None or line is None:
            _, log_time, payload = await client.next()
            doc = json.loads(payload)
            assert doc["timestamp"]["sec"] * 10**9 + doc["timestamp"]["nsec"] == log_time
            if doc["message"].startswith("damaged record"):
                if damaged is None:  # the subscription is in place: a line now reaches it
                    logging.getLogger("kavro_schema").warning("kavro-schema: a line of the library")
                damaged = doc
            elif doc["message"] == "kavro-schema: a line of the library":
                line = doc
        assert damaged["level"] == line["level"] == 3  # WARNING
        assert damaged["name"] == path  # which device
        await client.close()

    with SimulatedDevice(telemetry_hz=500, video_fps=0, damage_every=5) as dev:
        with serving({"sim": dev.path}) as server:
            run(scenario(server, dev.path))


# -- a client that cannot keep up ---------------------------------------------------------------


def test_slow_client_is_dropped_and_counted_while_a_fast_one_keeps_up():
    said: list[str] = []

    async def scenario(server: Server) -> None:
        fast = await Client.connect(server.url)
        await fast.subscribe("/sim/telemetry")
        # The slow client subscribes, then never reads again: its library stops
        # taking from the socket once a few messages wait (max_queue), and its
        # small receive buffer fills at once.
        slow_sock = socket.create_connection(("127.0.0.1", server.port))
        slow_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow = await Client.connect(server.url, sock=slow_sock, max_queue=4)
        slow_port = slow_sock.getsockname()[1]
        await slow.subscribe("/sim/telemetry")

        seqs: list[int] = []
        deadline = time.monotonic() + WAIT_S
        while not server.stats().clients_dropped:
            topic, _, payload = await fast.next()
            seqs.append(json.loads(payload)["seq"])
            assert time.monotonic() < deadline, "the slow client was never dropped"
        after = len(seqs)
        while len(seqs) < after + 200:  # and the fast one goes on
            topic, _, payload = await fast.next()
            seqs.append(json.loads(payload)["seq"])
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), "the fast client lost messages"

        # The slow one's connection is gone: what it had buffered, then the end.
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(slow.ws.recv(), WAIT_S)
        assert len(said) == 1 and f"127.0.0.1:{slow_port} could not keep up" in said[0], said
        await fast.close()

    # A client that stopped reading is behind for ever; a live one only while
    # the machine is busy, and not for seconds at this rate.
    with SimulatedDevice(telemetry_hz=500, video_fps=0, damage_every=0) as dev:
        with serving({"sim": dev.path}, slow_bytes=8192, slow_after_s=2.0, backlog=65536,
                     say=said.append) as server:
            run(scenario(server))
            stats = server.stats()
            assert stats.clients_dropped == 1
            # The devices never waited for the clients.
            assert server.devices()["sim"].dropped() == 0


# -- the link channel ----------------------------------------------------------------------------


def test_link_channel_shows_the_device_return_after_an_unplug(replug_device):
    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        await client.subscribe("/dev/link")

        async def link_until(test: Callable[[dict[str, Any]], bool]) -> dict[str, Any]:
            while True:
                _, _, payload = await client.next()
                doc = json.loads(payload)
                if test(doc):
                    return doc

        first = await link_until(lambda d: d["state"] == "connected")
        assert first["stats"]["opens"] == 1
        replug_device.first.write(encode_framed(1, 1, 0, b"before"))
        await link_until(lambda d: d["stats"]["records_received"] == 1)
        replug_device.replug()
        back = await link_until(lambda d: d["state"] == "connected" and d["stats"]["opens"] == 2)
        assert back["stats"]["links_lost"] == 1
        replug_device.second.write(encode_framed(1, 2, 0, b"after"))
        await link_until(lambda d: d["stats"]["records_received"] == 2)
        await client.close()

    with serving({"dev": replug_device.path}, schema=None, link_interval_s=0.05) as server:
        run(scenario(server))


# -- sending to a device ---------------------------------------------------------------------------


def test_allow_send_reaches_the_device_and_its_answer_comes_back(sim):
    said: list[str] = []

    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        assert "clientPublish" in client.info["capabilities"]
        await client.subscribe("/sim/answers")
        await client.advertise(1, f"/sim/send/{CONTROL_STREAM}")
        # By a described stream's name: its fields, as JSON.
        await client.advertise(2, "/sim/send/answers")
        await client.publish(1, b'{"led": 1}')
        await client.publish(2, b'{"text": "{\\"led\\": 2}"}')
        answers = set()
        while len(answers) < 2:
            topic, _, payload = await client.next()
            answers.add(json.loads(payload)["text"])
        assert answers == {'{"led": 1}', '{"led": 2}'}
        await client.close()

    with serving({"sim": sim.path}, allow_send=True, say=said.append) as server:
        run(scenario(server))
        until(lambda: len(sim.received()) == 2, "the device received both")
        got = sorted((r.stream_id, r.payload) for r in sim.received())
        assert got == sorted([(CONTROL_STREAM, b'{"led": 1}'), (REPLY_STREAM, b'{"led": 2}')])
        assert server.stats().sent == 2 and server.stats().refused == 0
        assert said == []


def test_allow_send_by_name_takes_the_fields_and_refuses_what_does_not_encode(sim):
    said: list[str] = []

    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        await client.subscribe("/sim/answers")
        await client.advertise(1, "/sim/send/command")
        for bad in (b'{"mode": "armd", "gain": 1}', b"not json", b"[1, 2]", b'{"mode": "armed"}'):
            await client.publish(1, bad)
        await client.publish(1, b'{"mode": "armed", "gain": 1.5}')
        await client.advertise(2, f"/sim/send/{CONTROL_STREAM}")  # by id: as it comes
        await client.publish(2, b"raw")
        _, _, payload = await client.next()
        assert json.loads(payload)["text"] == "raw"
        await client.close()

    with serving({"sim": sim.path}, allow_send=True, say=said.append) as server:
        run(scenario(server))
        until(lambda: len(sim.received()) == 2, "the device received both")
        schema = Schema.loads(SCHEMA)
        assert [(r.stream_id, r.payload) for r in sim.received()] == [
            (CONTROL_STREAM, schema.encode("command", {"mode": "armed", "gain": 1.5})), (CONTROL_STREAM, b"raw")]
        assert server.stats().refused == 4 and server.stats().sent == 2
        # Said once for the channel, with the first reason, on one line.
        assert len(said) == 1 and "armd" in said[0] and "\n" not in said[0], said


@pytest.mark.parametrize("topic", [
    "/nodevice/send/16",   # no such device
    "/sim/send/²",         # not ASCII digits
    "/sim/send/4294967296",  # beyond 32 bits
    "/sim/send/nosuchname",  # no described stream of that name
    "/sim/telemetry",      # not a send topic
    "/sim/send/16/more",
])
def test_allow_send_refuses_topics_that_name_no_device_and_stream(sim, topic):
    said: list[str] = []

    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        await client.subscribe("/sim/answers")
        await client.advertise(1, topic)
        await client.publish(1, b"refused")
        await client.advertise(2, f"/sim/send/{CONTROL_STREAM}")
        await client.publish(2, b"after")  # the server goes on, and takes a good one
        _, _, payload = await client.next()
        assert json.loads(payload)["text"] == "after"
        await client.close()

    with serving({"sim": sim.path}, allow_send=True, say=said.append) as server:
        run(scenario(server))
        until(lambda: server.stats().refused == 1, "the refusal counted")
        assert [r.payload for r in sim.received()] == [b"after"]
        assert len(said) == 1 and topic in said[0] and "refused" in said[0], said


def test_oversize_send_is_refused(sim):
    said: list[str] = []

    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        await client.subscribe("/sim/answers")
        await client.advertise(1, f"/sim/send/{CONTROL_STREAM}")
        await client.publish(1, b"x" * 101)
        await client.publish(1, b"y" * 100)
        _, _, payload = await client.next()
        assert json.loads(payload)["text"] == "y" * 100
        await client.close()

    with serving({"sim": sim.path}, allow_send=True, max_send_bytes=100, say=said.append) as server:
        run(scenario(server))
        assert server.stats().refused == 1 and server.stats().sent == 1
        assert len(said) == 1 and "101 bytes" in said[0]


def test_without_allow_send_publishing_is_refused_and_said(sim):
    async def scenario(server: Server) -> None:
        client = await Client.connect(server.url)
        assert "clientPublish" not in client.info["capabilities"]
        await client.advertise(1, f"/sim/send/{CONTROL_STREAM}")
        await client.publish(1, b"refused")
        status = await client.until_text(lambda d: d["op"] == "status")
        assert status["level"] == 2 and "clientPublish" in status["message"]
        # The publish after it is refused too (its channel was never taken).
        await client.until_text(lambda d: d["op"] == "status")
        await client.close()

    with serving({"sim": sim.path}) as server:
        run(scenario(server))
        assert server.stats().sent == 0
    assert sim.received() == []


# -- the command -----------------------------------------------------------------------------------


def test_help_says_it_binds_to_loopback():
    out = subprocess.run([*COMMAND, "serve", "--help"], capture_output=True, text=True, check=True).stdout
    assert "127.0.0.1" in out and "0.0.0.0" in out and "--allow-send" in out


def test_command_serves_until_interrupted_and_sums_up(sim, tmp_path):
    schema = tmp_path / "sim.toml"
    schema.write_text(SCHEMA)
    proc = subprocess.Popen([*COMMAND, "serve", f"sim={sim.path}", "--port", "0", "--schema", str(schema)],
                            stderr=subprocess.PIPE, text=True)
    try:
        line = _line_within(proc, WAIT_S)
        assert line.startswith("kavro-schema: serving sim on ws://127.0.0.1:"), line
        assert "this machine only" in line and "sending to the devices is off" in line
        url = line.split(" on ", 1)[1].split(" ", 1)[0]

        async def scenario() -> None:
            client = await Client.connect(url)
            await client.subscribe("/sim/telemetry")
            for _ in range(10):
                await client.next()
            await client.close()

        run(scenario())
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=WAIT_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert "0 clients dropped for not keeping up" in err
    assert "kavro-schema: sim: link opened 1 times" in err


def _line_within(proc: subprocess.Popen, timeout: float) -> str:
    assert proc.stderr is not None
    ready, _, _ = select.select([proc.stderr], [], [], timeout)
    if not ready:
        raise TimeoutError("no line from serve")
    return proc.stderr.readline().rstrip("\n")


def test_command_refuses_what_it_cannot_serve(sim, tmp_path):
    # One device named twice would split its bytes between two readers; two
    # devices under one name would share topics; a port taken is one line.
    link = tmp_path / "again"
    link.symlink_to(sim.path)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cases = [
            ([sim.path, sim.path], 2, "is named twice"),
            ([f"a={sim.path}", f"b={link}"], 2, "are the same file"),
            ([f"x={sim.path}", f"x={tmp_path / 'other'}"], 1, "two devices would be served as 'x'"),
            ([sim.path, "--port", "65536"], 2, "--port"),
            ([sim.path, "--port", str(port)], 1, f"cannot serve on 127.0.0.1:{port}"),
        ]
        for argv, code, text in cases:
            r = subprocess.run([*COMMAND, "serve", *argv], capture_output=True, text=True, timeout=WAIT_S)
            assert r.returncode == code and text in r.stderr, (argv, r.returncode, r.stderr)

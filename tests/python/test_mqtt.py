"""The MQTT bridge against a real broker: a mosquitto the tests start on
127.0.0.1 (a plain listener, and a TLS one on a certificate made here), the
simulated device bridged to it, and subscribers that look at what arrives.

Every wait is on a condition with a deadline; nothing sleeps to let something
happen."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import tty
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, Optional

import pytest

from kavro_schema import StreamDecoder, deframe
from kavro_schema.sim import REPLY_STREAM, SCHEMA, SimulatedDevice
from kavro_schema.wire import encode_framed

aiomqtt = pytest.importorskip("aiomqtt", reason="aiomqtt is not installed (pip install 'kavro-schema[mqtt]')")
from paho.mqtt import client as paho  # noqa: E402  (installed with aiomqtt)

from kavro_schema import mqtt  # noqa: E402
from kavro_schema.schema import Schema  # noqa: E402

MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd")
OPENSSL = shutil.which("openssl")

pytestmark = pytest.mark.skipif(
    MOSQUITTO is None, reason="mosquitto is not installed (Debian package mosquitto; scripts/setup.sh installs it)"
)

COMMAND = [sys.executable, "-m", "kavro_schema"]
WAIT_S = 20.0


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _until(predicate: Callable[[], bool], timeout: float = WAIT_S, what: str = "condition") -> None:
    """Polls `predicate` (a cheap look at state another thread or process
    changes) until it holds; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Mosquitto:
    """A mosquitto of the test's own, on a free port of 127.0.0.1, with its
    messages persisted in the test's folder (so that a restart keeps a
    subscriber's session and what was queued for it)."""

    def __init__(self, folder: Path, *, password_file: Optional[Path] = None,
                 tls: Optional[tuple[Path, Path, Path]] = None) -> None:
        self.folder = folder
        self.port = _free_port()
        self.tls_port = _free_port() if tls else None
        lines = [
            # Run as root, mosquitto would switch to its own user, who cannot
            # read the test's files.
            *(["user root"] if os.geteuid() == 0 else []),
            "per_listener_settings false",
            f"listener {self.port} 127.0.0.1",
            "persistence true",
            f"persistence_location {folder}/",
            "max_queued_messages 0",  # the restart test's subscriber may be away a moment
            f"log_dest file {folder}/mosquitto.log",
            "log_type error",
            "log_type warning",
            "log_type notice",
        ]
        if password_file is not None:
            lines += ["allow_anonymous false", f"password_file {password_file}"]
        else:
            lines += ["allow_anonymous true"]
        if tls is not None:
            ca, cert, key = tls
            lines += [f"listener {self.tls_port} 127.0.0.1", f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"]
        self.conf = folder / "mosquitto.conf"
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc: Optional[subprocess.Popen[bytes]] = None

    @property
    def url(self) -> str:
        return f"mqtt://127.0.0.1:{self.port}"

    def start(self) -> None:
        assert MOSQUITTO is not None
        self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        ports = [self.port] + ([self.tls_port] if self.tls_port else [])

        def listening() -> bool:
            assert self.proc is not None
            if self.proc.poll() is not None:
                log = (self.folder / "mosquitto.log").read_text() if (self.folder / "mosquitto.log").exists() else ""
                raise AssertionError(f"mosquitto exited ({self.proc.returncode}): {log}")
            for port in ports:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) != 0:
                        return False
            return True

        _until(listening, what="mosquitto to listen")

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()  # it saves its persistence file on the way out
            self.proc.wait(timeout=WAIT_S)
        self.proc = None


@pytest.fixture
def broker(tmp_path: Path) -> Iterator[Mosquitto]:
    b = Mosquitto(tmp_path)
    b.start()
    try:
        yield b
    finally:
        b.stop()


class Subscriber:
    """A paho client on its own thread that keeps every message it receives,
    in order, through reconnections (a persistent session at QoS 1 when
    `client_id` is given, so a broker restart loses nothing queued for it)."""

    def __init__(self, port: int, topics: list[str], *, client_id: str = "", qos: int = 0,
                 tls_ca: Optional[Path] = None, tls_port: Optional[int] = None) -> None:
        self.messages: list[tuple[str, bytes, bool]] = []
        self.cond = threading.Condition()
        self.subscribed = threading.Event()
        self.client = paho.Client(paho.CallbackAPIVersion.VERSION2, client_id=client_id,
                                  clean_session=not client_id)
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        topics_qos = [(t, qos) for t in topics]

        def on_connect(client: Any, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
            if not reason.is_failure:
                client.subscribe(topics_qos)

        def on_subscribe(*args: Any) -> None:
            self.subscribed.set()

        def on_message(client: Any, userdata: Any, msg: Any) -> None:
            with self.cond:
                self.messages.append((msg.topic, bytes(msg.payload), bool(msg.retain)))
                self.cond.notify_all()

        self.client.on_connect = on_connect
        self.client.on_subscribe = on_subscribe
        self.client.on_message = on_message
        if tls_ca is not None:
            self.client.tls_set(ca_certs=str(tls_ca))
        self.client.connect_async("127.0.0.1", tls_port or port, keepalive=10)
        self.client.loop_start()
        assert self.subscribed.wait(WAIT_S), "the subscriber did not subscribe"

    def wait(self, predicate: Callable[[list[tuple[str, bytes, bool]]], bool], what: str) -> None:
        with self.cond:
            assert self.cond.wait_for(lambda: predicate(self.messages), WAIT_S), f"timed out waiting for {what}"

    def payloads(self, topic: str) -> list[bytes]:
        with self.cond:
            return [p for t, p, _ in self.messages if t == topic]

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


@contextlib.contextmanager
def subscribed(*args: Any, **kwargs: Any) -> Iterator[Subscriber]:
    s = Subscriber(*args, **kwargs)
    try:
        yield s
    finally:
        s.close()


def run_bridge(bridge: mqtt.Bridge, scenario: Callable[[], Any]) -> None:
    """Runs `bridge` on a loop of its own while `scenario` (a coroutine
    function) does the test's part on that loop, then stops the bridge."""

    async def main() -> None:
        task = asyncio.create_task(bridge.run())
        try:
            await asyncio.wait_for(bridge.wait_connected(), WAIT_S)
            await scenario()
        finally:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task

    asyncio.run(main())


async def until(predicate: Callable[[], bool], what: str, timeout: float = WAIT_S) -> None:
    """`_until` on the event loop: looks again on each pass of the loop's clock."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)


# -- up: frames, named fields --------------------------------------------------


MESSAGES = [
    (7, 0, 0, b""),
    (7, 1, -1, b"\x00\x00\x00"),
    (4294967295, 4294967295, -(2**63), b"\xff" * 300),
    (8, 3, 1_500_000_000, bytes(range(256)) * 400),  # 100 KiB, spans many reads
    (1, 5, 2**63 - 1, b"\x00"),
]


@pytest.mark.parametrize("count", [1, 2], ids=["one device", "two devices on one group"])
def test_subscriber_receives_exactly_the_frames_the_device_sent_in_order(broker: Mosquitto, count: int) -> None:
    sent = [encode_framed(*m) for m in MESSAGES]
    sent += [encode_framed(9, seq, seq * 1000, seq.to_bytes(4, "little") * 4) for seq in range(3000)]
    expected = b"".join(sent)
    names = [f"dev{i}" for i in range(count)]
    with contextlib.ExitStack() as stack:
        devs = [stack.enter_context(SimulatedDevice(playing=False)) for _ in names]
        sub = stack.enter_context(subscribed(broker.port, [f"t/{n}/frames" for n in names]))
        bridge = mqtt.Bridge({n: d.path for n, d in zip(names, devs)}, broker.url, prefix="t")

        async def scenario() -> None:
            await until(lambda: all(bridge.readers[n].connected for n in names), "the devices to open")
            for record in sent:
                for dev in devs:
                    dev.inject(record)
            await until(lambda: all(sum(map(len, sub.payloads(f"t/{n}/frames"))) >= len(expected) for n in names),
                        "every frame at the subscriber")
            # Counted once the broker acknowledged it, which may come after
            # the subscriber has it.
            await until(lambda: all(bridge.stats()[n].published_messages >= len(sent) for n in names),
                        "every frame acknowledged")

        run_bridge(bridge, scenario)
        for name in names:
            got = sub.payloads(f"t/{name}/frames")
            # The records as they were on the wire, none lost, none added, in order.
            assert b"".join(got) == expected
            # Each MQTT message holds whole records: it decodes on its own.
            for payload in got:
                frames, used = deframe(payload)
                assert used == len(payload) and frames
            assert bridge.stats()[name].published_messages == len(sent)


def test_described_streams_are_published_by_their_fields(broker: Mosquitto) -> None:
    schema = Schema.loads(SCHEMA)
    with SimulatedDevice(playing=False) as dev, subscribed(broker.port, ["t/dev/+"]) as sub:
        bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", schema=schema)

        async def scenario() -> None:
            await until(lambda: bridge.readers["dev"].connected, "the device to open")
            dev.send(1, 41, 5, b"".join([(1200).to_bytes(8, "little"), (2301).to_bytes(2, "little"),
                                         (4980).to_bytes(2, "little")]))
            dev.send(1, 42, 6, b"short")  # does not fit the layout
            dev.send(3, 7, 7, "hello")
            dev.send(99, 1, 8, b"undescribed")
            await until(lambda: len(sub.payloads("t/dev/answers")) >= 1, "the text stream's fields")

        run_bridge(bridge, scenario)
        telemetry = [json.loads(p) for p in sub.payloads("t/dev/telemetry")]
        answers = [json.loads(p) for p in sub.payloads("t/dev/answers")]
        topics = {t for t, _, _ in sub.messages}
    assert telemetry[0] == {"stream_id": 1, "seq": 41, "ts_ns": 5, "rx_ns": telemetry[0]["rx_ns"],
                            "fields": {"uptime_ms": 1200, "temp": 23.01, "supply": 4.98}}
    assert telemetry[1]["seq"] == 42 and telemetry[1]["fields"] is None
    assert answers == [{"stream_id": 3, "seq": 7, "ts_ns": 7, "rx_ns": answers[0]["rx_ns"],
                        "fields": {"text": "hello"}}]
    assert not any(t.endswith("/99") for t in topics)  # undescribed: only in the frames


# -- down ------------------------------------------------------------------------


def test_a_message_on_the_send_topic_reaches_the_device_and_its_answer_comes_back(broker: Mosquitto) -> None:
    with SimulatedDevice(playing=False) as dev, subscribed(broker.port, ["t/dev/frames"]) as sub:
        bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t")

        async def scenario() -> None:
            await until(lambda: bridge.readers["dev"].connected, "the device to open")
            async with aiomqtt.Client("127.0.0.1", broker.port) as client:
                before = time.time_ns()
                await client.publish("t/dev/send/16", b"hello", qos=1)
                await client.publish("t/dev/send/16", b"again", qos=1)
                await client.publish("t/dev/send/20", b"\x00\x01", qos=1)
                await client.publish("t/dev/send/notastream", b"x", qos=1)
                await until(lambda: len(dev.received()) >= 3, "the device to receive them")
                after = time.time_ns()

                def answers() -> list[tuple[int, int, bytes]]:
                    frames = [f for p in sub.payloads("t/dev/frames") for f in deframe(p)[0]]
                    return [(f.stream_id, f.seq, bytes(f.payload)) for f in frames]

                await until(lambda: len(answers()) >= 3, "the answers to come back up")
                received = dev.received()
                # seq counted per stream by the bridge, ts_ns the time of sending.
                assert [(m.stream_id, m.seq, m.payload) for m in received] == [
                    (16, 1, b"hello"), (16, 2, b"again"), (20, 1, b"\x00\x01")]
                assert all(before <= m.ts_ns <= after for m in received)
                assert answers() == [(REPLY_STREAM, 1, b"hello"), (REPLY_STREAM, 2, b"again"),
                                     (REPLY_STREAM, 1, b"\x00\x01")]
                assert bridge.stats()["dev"].sent_down == 3
                await until(lambda: bridge.stats()["dev"].refused_down == 1, "the bad topic to be counted")

        run_bridge(bridge, scenario)


def test_a_send_topic_that_names_no_stream_is_refused_and_the_bridge_runs_on(broker: Mosquitto) -> None:
    # Each would once have ended the bridge (int() of a superscript, a name
    # no stream has) or been taken as a stream of another script's digits.
    refused = ["\u00b2", "\u0663", "\uff11", "4294967296", "nosuchstream", ""]
    with SimulatedDevice(playing=False) as dev:
        bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", schema=Schema.loads(SCHEMA))

        async def scenario() -> None:
            await until(lambda: bridge.readers["dev"].connected, "the device to open")
            async with aiomqtt.Client("127.0.0.1", broker.port) as client:
                for part in refused:
                    await client.publish(f"t/dev/send/{part}", b"x", qos=1)
                await client.publish("t/dev/send/answers", b'{"text": "by name"}', qos=1)
                await client.publish("t/dev/send/4294967295", b"last id", qos=1)
                await until(lambda: len(dev.received()) >= 2, "the good ones to reach the device")
            assert [(m.stream_id, m.payload) for m in dev.received()] == [(3, b"by name"),
                                                                          (4294967295, b"last id")]
            assert bridge.stats()["dev"].refused_down == len(refused)

        run_bridge(bridge, scenario)


def test_a_described_streams_send_topic_takes_fields_refuses_bad_ones_and_runs_on(broker: Mosquitto) -> None:
    # The simulator's description: a command of a named mode and a gain, a
    # text stream, a video head (4 bytes, an index) with the rest as data.
    command = struct.Struct("<Bf")
    bad = [
        b"not json",
        b"\xff\xfe",  # not even UTF-8
        b"[1, 2]",  # no object
        b'{"mode": "armed"}',  # a field missing
        b'{"mode": "armed", "gain": 1.5, "volume": 3}',  # a field the stream has not
        b'{"mode": "exploded", "gain": 1.5}',  # no value of that name
        b'{"mode": 256, "gain": 1.5}',  # beyond a byte
        b'{"mode": "armed", "gain": "fast"}',  # of the wrong type
        b"[" * 100_000,  # nested beyond the parser's stack
    ]
    with SimulatedDevice(playing=False) as dev:
        bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", schema=Schema.loads(SCHEMA))

        async def scenario() -> None:
            await until(lambda: bridge.readers["dev"].connected, "the device to open")
            async with aiomqtt.Client("127.0.0.1", broker.port) as client:
                await client.publish("t/dev/send/command", b'{"mode": "armed", "gain": 1.5}', qos=1)
                for payload in bad:
                    await client.publish("t/dev/send/command", payload, qos=1)
                await client.publish("t/dev/send/command", b'{"gain": -0.25, "mode": 0}', qos=1)
                await client.publish("t/dev/send/video", b'{"kind": "4b455920", "index": 7, "data": "00ff"}',
                                     qos=1)
                await client.publish("t/dev/send/16", b"raw", qos=1)  # by id: the payload as it is
                await until(lambda: len(dev.received()) >= 4, "the good ones to reach the device")
            # One count per stream, whether by name or by id.
            assert [(m.stream_id, m.seq, m.payload) for m in dev.received()] == [
                (16, 1, command.pack(1, 1.5)),
                (16, 2, command.pack(0, -0.25)),
                (2, 1, b"KEY " + struct.pack("<I", 7) + b"\x00\xff"),
                (16, 3, b"raw"),
            ]
            await until(lambda: bridge.stats()["dev"].refused_down == len(bad), "the bad ones to be counted")
            assert bridge.stats()["dev"].sent_down == 4

        run_bridge(bridge, scenario)


def test_a_bridge_that_ends_on_a_fault_leaves_every_device_offline(broker: Mosquitto,
                                                                   monkeypatch: pytest.MonkeyPatch) -> None:
    # A fault in one device's work ends the bridge; the device whose
    # connection ended cleanly gets no last will, so the bridge must say
    # offline itself, for it as for the others.
    def fault(self: Any, part: str) -> Optional[int]:
        raise RuntimeError("a fault in the bridge")

    monkeypatch.setattr(mqtt._DeviceBridge, "_stream_of", fault)
    with contextlib.ExitStack() as stack:
        devs = [stack.enter_context(SimulatedDevice(playing=False)) for _ in range(2)]
        sub = stack.enter_context(subscribed(broker.port, ["t/+/status"]))
        bridge = mqtt.Bridge({"a": devs[0].path, "b": devs[1].path}, broker.url, prefix="t",
                             status_interval=0.05)

        def last(name: str) -> dict[str, Any]:
            got = sub.payloads(f"t/{name}/status")
            return json.loads(got[-1]) if got else {}

        async def main() -> None:
            task = asyncio.create_task(bridge.run())
            await until(lambda: last("a").get("online") is True and last("b").get("online") is True,
                        "both devices online")
            async with aiomqtt.Client("127.0.0.1", broker.port) as client:
                await client.publish("t/a/send/1", b"x", qos=1)
            with pytest.raises(BaseExceptionGroup) as raised:
                await asyncio.wait_for(task, WAIT_S)
            assert raised.group_contains(RuntimeError)

        asyncio.run(main())
        for name in ("a", "b"):
            sub.wait(lambda m: last(name).get("online") is False, f"{name} offline")


def test_sends_over_a_message_or_the_lane_bound_are_refused(broker: Mosquitto) -> None:
    # A device that reads nothing (a terminal whose other side nobody
    # reads): once the terminal's buffer is full, what is sent waits on the
    # control lane, and only down_queue_bytes of it may.
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        bridge = mqtt.Bridge({"dev": os.ttyname(slave)}, broker.url, prefix="t", max_down_bytes=1000,
                             down_queue_bytes=3000)

        async def scenario() -> None:
            reader = bridge.readers["dev"]
            stats = lambda: bridge.stats()["dev"]  # noqa: E731
            await until(lambda: reader.connected, "the device to open")
            async with aiomqtt.Client("127.0.0.1", broker.port) as client:
                await client.publish("t/dev/send/1", b"y" * 1001, qos=1)
                await until(lambda: stats().refused_down == 1, "the oversize message to be refused")
                for _ in range(200):
                    await client.publish("t/dev/send/1", b"x" * 1000, qos=1)
                await until(lambda: stats().sent_down + stats().refused_down == 201, "every message to be taken")
            assert stats().refused_down > 1 and reader.stats().queued_control <= 3

        run_bridge(bridge, scenario)
        # What reached the terminal is the 1000-byte messages, never the larger.
        os.set_blocking(master, False)
        written = b""
        with contextlib.suppress(BlockingIOError):
            while chunk := os.read(master, 65536):
                written += chunk
        frames, _ = deframe(written)
        assert frames and {bytes(f.payload) for f in frames} == {b"x" * 1000}
    finally:
        os.close(master)
        os.close(slave)


def test_the_default_message_bound_is_the_largest_a_kavro_receiver_takes() -> None:
    from kavro_schema._creader import _encode_framed

    # The worst case: no zero byte to stuff cheaply, the largest header.
    worst = _encode_framed(0xFFFFFFFF, 0xFFFFFFFF, 2**63 - 1, b"\x01" * mqtt.DEFAULT_MAX_DOWN_BYTES)
    assert len(worst) - 1 <= mqtt.DEVICE_RECEIVE_LIMIT  # the record, without its zero byte
    assert mqtt.DEVICE_RECEIVE_LIMIT - (len(worst) - 1) < 128  # and not far below it


# -- status ----------------------------------------------------------------------


def test_retained_status_matches_the_readers_stats(broker: Mosquitto) -> None:
    with SimulatedDevice(playing=False) as dev:
        bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", status_interval=0.05)

        async def scenario() -> None:
            reader = bridge.readers["dev"]
            await until(lambda: reader.connected, "the device to open")
            for seq in range(50):
                dev.send(5, seq, seq, b"x" * seq)
            dev.send(6, 3, 0, b"")
            dev.inject(b"\x05\x01\x02\x00", damage="cobs")
            await until(lambda: reader.stats().records_received == 51 and reader.stats().damaged == 1,
                        "the frames to reach the reader")
            want_stats = reader.stats().as_dict()
            want_streams = {str(k): v.as_dict() for k, v in reader.stream_stats().items()}
            # Once the broker holds a status, a subscriber that comes later is
            # handed it as retained.
            with subscribed(broker.port, ["t/dev/status"]) as early:
                await until(lambda: bool(early.payloads("t/dev/status")), "a first status")
            with subscribed(broker.port, ["t/dev/status"]) as sub:
                def latest() -> dict[str, Any]:
                    got = sub.payloads("t/dev/status")
                    return json.loads(got[-1]) if got else {}

                await until(lambda: latest().get("stats") == want_stats, "a status of the quiet link")
                # Only a message handed over because of the subscription carries the
                # retain flag; a live status may reach the subscriber before it.
                assert any(retained for topic, _, retained in sub.messages if topic == "t/dev/status"), \
                    "a late subscriber is handed the retained status"
            status = latest()
            assert status["online"] is True and status["connected"] is True
            assert status["streams"] == want_streams
            assert status["streams"]["5"]["messages"] == 50 and status["stats"]["damaged_cobs"] == 1
            assert status["bridge"]["published_messages"] == 51
            assert status["bridge"]["buffer_limit"] == mqtt.DEFAULT_BUFFER_BYTES

        run_bridge(bridge, scenario)


def test_status_shows_a_device_that_went_away(broker: Mosquitto) -> None:
    dev = SimulatedDevice(playing=False).start()
    bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", status_interval=0.05)
    with subscribed(broker.port, ["t/dev/status"]) as sub:
        def latest() -> dict[str, Any]:
            got = sub.payloads("t/dev/status")
            return json.loads(got[-1]) if got else {}

        async def scenario() -> None:
            await until(lambda: latest().get("connected") is True, "a status with the device connected")
            dev.stop()  # the terminal goes away: the link is lost
            await until(lambda: latest().get("connected") is False, "a status with the device gone")
            assert latest()["online"] is True  # the bridge itself is still there
            assert latest()["stats"]["links_lost"] >= 1

        run_bridge(bridge, scenario)


# -- faults ------------------------------------------------------------------------


def test_a_stalled_broker_loses_nothing_uncounted_at_the_default_qos(broker: Mosquitto) -> None:
    # The broker stops answering (SIGSTOP) for longer than the keepalive, so
    # the connection breaks, then goes on. What was counted as published
    # must have reached the broker: at QoS 0 what the broken connection
    # carried was counted and lost.
    assert broker.proc is not None
    with SimulatedDevice(damage_every=0) as dev, subscribed(
            broker.port, ["t/dev/frames"], client_id="stall-test", qos=1) as sub:
        bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", keepalive=1, connect_timeout=1)

        async def scenario() -> None:
            stats = lambda: bridge.stats()["dev"]  # noqa: E731
            await until(lambda: stats().published_messages > 100, "frames before the stall")
            broker.proc.send_signal(signal.SIGSTOP)
            try:
                await until(lambda: stats().broker_losses >= 1, "the bridge to lose the stalled broker")
            finally:
                broker.proc.send_signal(signal.SIGCONT)
            await until(lambda: stats().broker_connected, "the bridge to reconnect")
            dev.pause()
            reader = bridge.readers["dev"]
            assert dev.flush(WAIT_S)
            await until(lambda: reader.stats().records_received == dev.stats().total_frames,
                        "the reader to take every frame written")
            handed = reader.stats().records_received - reader.dropped()
            await until(lambda: stats().published_messages + stats().dropped_messages == handed,
                        "every frame to be published or counted")

            def distinct() -> set[tuple[int, int]]:
                return {(f.stream_id, f.seq) for p in sub.payloads("t/dev/frames") for f in deframe(p)[0]}

            await until(lambda: len(distinct()) >= stats().published_messages,
                        "every frame counted as published to reach the subscriber")

        run_bridge(bridge, scenario)


def test_broker_restart_every_frame_is_delivered_or_counted_as_dropped(tmp_path: Path) -> None:
    broker = Mosquitto(tmp_path)
    broker.start()
    try:
        # Video keyframes of 24 kB against a 64 KiB buffer: an outage overflows it.
        with SimulatedDevice(damage_every=0) as dev, subscribed(
                broker.port, ["t/dev/frames"], client_id="restart-test", qos=1) as sub:
            bridge = mqtt.Bridge({"dev": dev.path}, broker.url, prefix="t", qos_frames=1,
                                 buffer_bytes=64 * 1024)

            async def scenario() -> None:
                stats = lambda: bridge.stats()["dev"]  # noqa: E731
                await until(lambda: stats().published_messages > 100, "frames before the outage")
                broker.stop()
                await until(lambda: not stats().broker_connected, "the bridge to see the broker gone")
                await until(lambda: stats().dropped_messages > 0, "the buffer to overflow")
                broker.start()
                await until(lambda: stats().broker_connected and stats().published_messages > 0,
                            "the bridge to reconnect")
                dev.pause()
                reader = bridge.readers["dev"]
                assert dev.flush(WAIT_S)
                await until(lambda: reader.stats().records_received == dev.stats().total_frames,
                            "the reader to take every frame written")
                handed = reader.stats().records_received - reader.dropped()
                # Every frame the Reader handed over is acknowledged by the broker
                # (QoS 1) or counted as dropped by the buffer bound.
                await until(lambda: stats().published_messages + stats().dropped_messages == handed,
                            "every frame to be published or counted")
                assert stats().buffered_messages == 0
                assert stats().broker_connects >= 2 and stats().broker_losses >= 1

                def distinct() -> set[tuple[int, int]]:
                    return {(f.stream_id, f.seq) for p in sub.payloads("t/dev/frames")
                            for f in deframe(p)[0]}

                want = handed - stats().dropped_messages
                await until(lambda: len(distinct()) >= want, "the subscriber to receive the rest")
                assert len(distinct()) == want  # sent = received + counted as dropped

            run_bridge(bridge, scenario)
    finally:
        broker.stop()


def _cli(*args: str, env: Optional[dict[str, str]] = None, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*COMMAND, *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


@pytest.mark.skipif(MOSQUITTO_PASSWD is None, reason="mosquitto_passwd is not installed (Debian package mosquitto)")
def test_wrong_credentials_and_an_unreachable_broker_are_one_line_exit_1(tmp_path: Path) -> None:
    assert MOSQUITTO_PASSWD is not None
    passwords = tmp_path / "passwords"
    subprocess.run([MOSQUITTO_PASSWD, "-c", "-b", str(passwords), "bench", "right-password"], check=True)
    passwords.chmod(0o600)
    folder = tmp_path / "broker"
    folder.mkdir()
    broker = Mosquitto(folder, password_file=passwords)
    broker.start()
    try:
        with SimulatedDevice(playing=False) as dev:
            cases = [
                # mosquitto answers a wrong password as it does a missing one.
                ({"KAVRO_MQTT_USERNAME": "bench", "KAVRO_MQTT_PASSWORD": "wrong-password"},
                 f"kavro-schema: error: {broker.url} refused the bridge: not authorised"),
                ({}, f"kavro-schema: error: {broker.url} refused the bridge: not authorised"),
            ]
            for env, line in cases:
                r = _cli("bridge", dev.path, "--broker", broker.url, env=env)
                assert (r.returncode, r.stderr, r.stdout) == (1, line + "\n", ""), env
            # A credentials file works where the variables are not set.
            creds = tmp_path / "creds"
            creds.write_text("bench\nwrong-password\n")
            r = _cli("bridge", dev.path, "--broker", broker.url, "--credentials-file", str(creds))
            assert r.returncode == 1 and "wrong-password" not in r.stderr + r.stdout
            closed = _free_port()
            r = _cli("bridge", dev.path, "--broker", f"mqtt://127.0.0.1:{closed}")
            assert r.returncode == 1 and r.stdout == ""
            assert r.stderr.startswith(f"kavro-schema: error: cannot reach the broker mqtt://127.0.0.1:{closed}: ")
            assert r.stderr.count("\n") == 1
            r = _cli("listen", f"mqtt://127.0.0.1:{closed}/kavro/dev", "--count", "1")
            assert r.returncode == 1 and r.stdout == ""
            assert r.stderr.startswith(f"kavro-schema: error: cannot reach the broker mqtt://127.0.0.1:{closed}: ")
            assert r.stderr.count("\n") == 1
            r = _cli("listen", f"{broker.url}/kavro/dev", "--count", "1",
                     env={"KAVRO_MQTT_USERNAME": "bench", "KAVRO_MQTT_PASSWORD": "wrong-password"})
            assert (r.returncode, r.stderr) == (1, f"kavro-schema: error: {broker.url} refused the connection: "
                                                   "not authorised\n")
            # One device twice is a bad argument, as for listen; two that would
            # share their topics is a run-time refusal.
            r = _cli("bridge", dev.path, f"x={dev.path}", "--broker", broker.url)
            assert r.returncode == 2 and f"{dev.path} is named twice" in r.stderr
            r = _cli("bridge", f"x={dev.path}", "x=/dev/null", "--broker", broker.url)
            assert (r.returncode, r.stderr) == (
                1, "kavro-schema: error: two devices would be published as 'x'; name them with NAME=DEV\n")
            # Never from the command line.
            r = _cli("bridge", dev.path, "--broker", f"mqtt://bench:right-password@127.0.0.1:{broker.port}")
            assert r.returncode == 1 and "right-password" not in r.stderr
    finally:
        broker.stop()


# -- the command line: bridge, last will, listen from the broker, TLS --------------


def _start_bridge(*args: str, env: Optional[dict[str, str]] = None) -> subprocess.Popen[str]:
    proc = subprocess.Popen([*COMMAND, "bridge", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, **(env or {})})
    assert proc.stderr is not None
    line = proc.stderr.readline()
    assert line.startswith("kavro-schema: bridging to "), line + proc.stderr.read()
    return proc


def test_listen_reads_a_bridged_device_and_the_last_will_marks_it_offline(broker: Mosquitto,
                                                                        tmp_path: Path) -> None:
    with SimulatedDevice(damage_every=0) as dev, subscribed(broker.port, ["lab/rig1/status"]) as sub:
        bridge = _start_bridge(f"rig1={dev.path}", "--broker", broker.url, "--prefix", "lab")
        try:
            save = tmp_path / "remote.pcapng"
            r = _cli("listen", f"{broker.url}/lab/rig1", "--count", "40", "--json", "--save", str(save))
            assert r.returncode == 0, r.stderr
            lines = [json.loads(x) for x in r.stdout.splitlines()]
            assert len(lines) == 40
            by_stream: dict[int, list[int]] = {}
            for x in lines:
                by_stream.setdefault(x["stream_id"], []).append(x["seq"])
            for seqs in by_stream.values():  # no gaps: read as if local
                assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
            decoded = _cli("decode", str(save), "--json")
            assert [(x["stream_id"], x["seq"], x["payload"]) for x in map(json.loads, decoded.stdout.splitlines())
                    ] == [(x["stream_id"], x["seq"], x["payload"]) for x in lines]
            sub.wait(lambda m: any(json.loads(p).get("online") for _, p, _ in m), "an online status")
        finally:
            bridge.kill()  # no goodbye: the broker's last will speaks for it
            bridge.communicate(timeout=WAIT_S)
        sub.wait(lambda m: json.loads(m[-1][1]) == {"online": False, "device": "rig1", "path": dev.path},
                 "the last will")


def test_listen_says_when_no_bridge_serves_the_device_or_its_bridge_is_offline(broker: Mosquitto) -> None:
    # A stopped bridge leaves its offline status retained; a device no bridge
    # ever served has none. Either way nothing comes, and listen says why
    # rather than reporting an opened link.
    async def leave_offline() -> None:
        async with aiomqtt.Client("127.0.0.1", broker.port) as client:
            await client.publish("lab/gone/status", json.dumps({"online": False, "device": "gone"}),
                                 qos=1, retain=True)

    asyncio.run(leave_offline())
    for device, said in [("nobody", "no bridge has published a status for this device (lab/nobody/status);"
                                    " waiting for one"),
                         ("gone", "its bridge is offline; waiting for it")]:
        url = f"{broker.url}/lab/{device}"
        proc = subprocess.Popen([*COMMAND, "listen", url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            assert proc.stderr is not None
            first = _read_a_line(proc.stderr.fileno())
        finally:
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=WAIT_S)
        assert proc.returncode == 0, err
        assert first.splitlines()[0] == f"kavro-schema: {url}: {said}"
        assert "kavro-schema: link opened 0 times, lost 0 times" in err.splitlines(), err


def test_a_bridged_device_link_follows_its_bridge_status(broker: Mosquitto, caplog: pytest.LogCaptureFixture) -> None:
    # The statuses a bridge would publish, by hand: the reader says each
    # change once, counts the link opened only while a bridge is online, and
    # counts the damage its bridge reports since the reader started.
    def status(online: bool, damaged_cobs: int = 0, connected: bool = True) -> bytes:
        doc: dict[str, Any] = {"online": online, "device": "rig"}
        if online:
            doc.update(connected=connected, stats={"damaged_cobs": damaged_cobs, "damaged_crc": 1})
        return json.dumps(doc).encode()

    url = f"{broker.url}/lab/rig"

    async def main() -> None:
        async with aiomqtt.Client("127.0.0.1", broker.port) as client:
            async def publish(doc: bytes) -> None:
                await client.publish("lab/rig/status", doc, qos=1, retain=True)

            await publish(status(True, damaged_cobs=5))  # there before the reader: its count is the start
            async with mqtt.MqttReader(url) as reader:
                await until(lambda: reader.bridge_status is not None, "the retained status")
                await until(lambda: reader.stats().connected, "the link to be up")
                assert (reader.stats().opens, reader.stats().damaged) == (1, 0)
                await publish(status(True, damaged_cobs=8))
                await until(lambda: reader.stats().damaged_cobs == 3, "the new damage to count")
                await publish(status(False))
                await until(lambda: not reader.stats().connected, "the bridge to go offline")
                await publish(status(True, damaged_cobs=2))  # a new run of the bridge counts from 0
                await until(lambda: reader.stats().damaged_cobs == 5, "the new run's damage to add up")
                stats = reader.stats()
                assert (stats.opens, stats.links_lost, stats.damaged_crc) == (2, 1, 1)
                for hostile in (b"[" * 100_000, b"{]", b"[]", b'{"online": true, "stats": {"damaged_cobs": "x"}}'):
                    await publish(hostile)  # anyone may publish there: ignored, or nothing counted from it
                unplugged = status(True, damaged_cobs=2, connected=False)  # the device unplugged
                await publish(unplugged)
                await until(lambda: reader.bridge_status == json.loads(unplugged), "the last status")
                assert not reader.stats().connected and reader.stats().damaged_cobs == 5
            # Nothing is said of a bridge online from the start.
            assert [r.getMessage() for r in caplog.records if r.name == "kavro_schema.mqtt"] == [
                f"kavro-schema: {url}: its bridge is offline; waiting for it",
                f"kavro-schema: {url}: its bridge is online",
            ]

    with caplog.at_level(logging.INFO, logger="kavro_schema.mqtt"):
        asyncio.run(main())


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed (the terminal top is read in)")
def test_top_views_a_bridged_device(broker: Mosquitto, tmp_path: Path) -> None:
    pytest.importorskip("rich", reason="rich is not installed (pip install 'kavro-schema[top]')")
    from test_top import Tmux

    with SimulatedDevice(damage_every=0) as dev:
        bridge = _start_bridge(f"rig1={dev.path}", "--broker", broker.url, "--prefix", "lab")
        term = Tmux(tmp_path, 80, 24)
        try:
            term.start(f"{broker.url}/lab/rig1")  # the command is top
            # Read from the broker as if local: connected, the simulator's
            # telemetry arriving, then q.
            term.wait(r"^  \S*lab/rig1\s+connected")  # the path cut at its start to fit
            term.wait(r"^\s+1 -\s+[1-9]")
            # Taken as they come: the queue stays short (it grew to thousands
            # when one broker message was taken per refresh).
            term.wait(r"queue \d{1,2}  dropped 0")
            term.keys("q")
            assert re.search(r"^exit=0$", term.wait("^exit=", joined=True), re.M)
        finally:
            term.close()
            bridge.kill()
            bridge.communicate(timeout=WAIT_S)


def test_a_poll_of_a_bridged_device_hands_over_everything_queued(broker: Mosquitto) -> None:
    # Five broker messages of three records each, all received before the
    # first poll: one poll takes them all (as a Reader hands over its whole
    # queue), or as many as max_frames allows, the rest left in order.
    batches = [b"".join(encode_framed(3, seq, 1_000_000 * seq, bytes([seq]) * 5) for seq in range(i * 3, i * 3 + 3))
               for i in range(5)]

    async def main() -> None:
        async with mqtt.MqttReader(f"{broker.url}/lab/dev") as reader:
            await until(lambda: reader.connected, "the reader to connect")
            async with aiomqtt.Client("127.0.0.1", broker.port) as client:
                for records in batches:
                    await client.publish("lab/dev/frames", records, qos=1)
            await until(lambda: reader.stats().records_received == 15, "every message to arrive")
            first = await reader.poll_columns(max_frames=7)
            rest = await reader.poll_columns()
            assert first.seq.tolist() == list(range(7))
            assert rest.seq.tolist() == list(range(7, 15))
            assert [bytes(f.payload) for f in rest] == [bytes([seq]) * 5 for seq in range(7, 15)]
            assert len(await reader.poll_columns(timeout=0)) == 0
            with pytest.raises(ValueError):
                await reader.poll_columns(max_frames=-1)

    asyncio.run(main())


def _read_a_line(fd: int) -> str:
    """What a child wrote until its first line ends (read from the
    descriptor itself, so that nothing is left in a buffer of this side)."""
    got = b""
    deadline = time.monotonic() + WAIT_S
    while b"\n" not in got:
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"no line came: {got!r}"
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 65536)
            assert chunk, f"the output ended: {got!r}"
            got += chunk
    return got.decode()


def _broker_decode(url: str, *args: str) -> subprocess.Popen[str]:
    # The child gets SIGINT at its default whatever this run inherited: a shell
    # starts background jobs with it ignored, and the child would keep that.
    return subprocess.Popen([*COMMAND, "decode", url, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def test_decode_reads_a_bridged_device_live_until_its_count_or_duration(broker: Mosquitto,
                                                                      tmp_path: Path) -> None:
    schema = tmp_path / "sim.json"
    schema.write_text(SCHEMA)
    with SimulatedDevice(damage_every=0) as dev:
        bridge = _start_bridge(f"rig1={dev.path}", "--broker", broker.url, "--prefix", "lab")
        try:
            url = f"{broker.url}/lab/rig1"
            # --count: exactly that many frames, as a capture of one device
            # (each line names it), the summary counting what was shown.
            r = _cli("decode", url, "--count", "25", "--json", "--rx-time", "--host-time")
            assert r.returncode == 0, r.stderr
            lines = [json.loads(x) for x in r.stdout.splitlines()]
            assert len(lines) == 25 and {x["device"] for x in lines} == {url}
            assert all(x["rx_ns"] > 0 and "host_ns" in x for x in lines)
            by_stream: dict[int, list[int]] = {}
            for x in lines:
                by_stream.setdefault(x["stream_id"], []).append(x["seq"])
            for seqs in by_stream.values():  # no gaps: read as if local
                assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
            assert r.stderr.startswith("kavro-schema: 25 frames (")
            # A stream filter counts the frames shown; the summary as JSON.
            r = _cli("decode", url, "--count", "5", "--stream", "1", "--summary", "--json")
            account = json.loads(r.stdout)
            assert r.returncode == 0 and account["devices"][url]["streams"]["1"]["frames"] == 5
            assert account["broker_messages"] >= 1
            # --duration with rows: a CSV whose rows name the device.
            out = tmp_path / "rows.csv"
            r = _cli("decode", url, "--duration", "1", "--csv", str(out))
            rows = out.read_text().splitlines()
            assert r.returncode == 0 and rows[0] == "device,stream_id,seq,ts_ns,rx_ns,payload"
            assert len(rows) > 1 and all(row.startswith(url + ",") for row in rows[1:])
            # With a description, the fields of described streams.
            r = _cli("decode", url, "--count", "3", "--stream", "1", "--schema", str(schema))
            assert r.returncode == 0 and len(r.stdout.splitlines()) == 3
            assert all("telemetry" in line and "temp" in line for line in r.stdout.splitlines()), r.stdout
            # No stop condition: SIGINT and SIGTERM end it with the summary.
            for signum in (signal.SIGINT, signal.SIGTERM):
                proc = _broker_decode(url)
                assert proc.stdout is not None
                first = _read_a_line(proc.stdout.fileno())  # decoding has begun
                proc.send_signal(signum)
                out_text, err = proc.communicate(timeout=WAIT_S)
                assert proc.returncode == 0, (signum, err)
                shown = (first + out_text).count("\n")
                assert re.fullmatch(rf"kavro-schema: {shown} frames \(\d+ payload bytes\) from \d+ bytes;"
                                    r" damaged records: 0\n", err), (signum, err)
        finally:
            bridge.kill()
            bridge.communicate(timeout=WAIT_S)
    closed = _free_port()
    r = _cli("decode", f"mqtt://127.0.0.1:{closed}/lab/rig1", "--count", "1")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(f"kavro-schema: error: cannot reach the broker mqtt://127.0.0.1:{closed}: ")
    assert r.stderr.count("\n") == 1


def test_a_stopped_bridge_says_offline_and_sums_up(broker: Mosquitto) -> None:
    with SimulatedDevice(playing=False) as dev, subscribed(broker.port, ["kavro/+/status"]) as sub:
        name = mqtt.device_name(dev.path)
        bridge = _start_bridge(dev.path, "--broker", broker.url)
        sub.wait(lambda m: any(json.loads(p).get("online") for _, p, _ in m), "an online status")
        bridge.send_signal(signal.SIGINT)
        _, err = bridge.communicate(timeout=WAIT_S)
        assert bridge.returncode == 0
        assert err == (f"kavro-schema: {name}: 0 messages published, 0 dropped by the buffer bound, "
                       "0 sent to the device\n")
        sub.wait(lambda m: json.loads(m[-1][1])["online"] is False, "the offline status")
        assert sub.messages[-1][0] == f"kavro/{name}/status"


@pytest.mark.skipif(OPENSSL is None, reason="openssl is not installed")
def test_tls_broker_with_a_ca_file(tmp_path: Path) -> None:
    ca, cert, key = _make_certificates(tmp_path)
    folder = tmp_path / "broker"
    folder.mkdir()
    broker = Mosquitto(folder, tls=(ca, cert, key))
    broker.start()
    try:
        tls_url = f"mqtts://127.0.0.1:{broker.tls_port}"
        with SimulatedDevice(damage_every=0) as dev:
            # A plain connection to the TLS port is reset at its first bytes:
            # said at once, in one line, with what to try.
            plain_url = f"mqtt://127.0.0.1:{broker.tls_port}"
            for command in (["bridge", dev.path, "--broker", plain_url], ["listen", f"{plain_url}/kavro/d"]):
                r = _cli(*command)
                assert (r.returncode, r.stdout, r.stderr) == (
                    1, "", f"kavro-schema: error: cannot reach the broker {plain_url}: the connection was reset"
                           " (perhaps a TLS port: try mqtts://)\n"), command
            # Without the CA the broker's certificate is not trusted: one line, exit 1.
            r = _cli("bridge", dev.path, "--broker", tls_url, env={"SSL_CERT_FILE": os.devnull})
            assert r.returncode == 1 and r.stderr.count("\n") == 1
            assert "certificate verify failed" in r.stderr
            bridge = _start_bridge(f"d={dev.path}", "--broker", tls_url, "--ca-file", str(ca))
            try:
                with subscribed(broker.port, ["kavro/d/frames"], tls_ca=ca, tls_port=broker.tls_port) as sub:
                    sub.wait(lambda m: len(m) >= 1, "frames over TLS")
                    frames, used = deframe(sub.payloads("kavro/d/frames")[0])
                    assert frames and used == len(sub.payloads("kavro/d/frames")[0])
                # Read back over TLS, the CA named as OpenSSL takes it from the environment.
                r = _cli("listen", f"{tls_url}/kavro/d", "--count", "5", "--json", env={"SSL_CERT_FILE": str(ca)})
                assert r.returncode == 0, r.stderr
                assert len(r.stdout.splitlines()) == 5
            finally:
                bridge.terminate()
                bridge.communicate(timeout=WAIT_S)
    finally:
        broker.stop()


def _make_certificates(folder: Path) -> tuple[Path, Path, Path]:
    """A CA and a certificate for 127.0.0.1 signed by it, made with openssl."""
    assert OPENSSL is not None
    ca_key, ca = folder / "ca.key", folder / "ca.pem"
    key, csr, cert = folder / "server.key", folder / "server.csr", folder / "server.pem"
    ext = folder / "server.ext"
    ext.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                   "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    steps = [
        ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=kavro test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
        ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext],
    ]
    for step in steps:
        subprocess.run([OPENSSL, *map(str, step)], check=True, capture_output=True)
    return ca, cert, key


# -- pieces without a broker ---------------------------------------------------------


@pytest.mark.parametrize(
    "url, error",
    [
        ("http://h", "not an mqtt:// or mqtts:// address"),
        ("mqtt://", "no host"),
        ("mqtt://h:99999", "the port is not a number"),
        ("mqtt://u:p@h", "credentials do not go in the address"),
        ("mqtt://h/x", "a broker address has no path"),
    ],
)
def test_broker_addresses_that_are_refused(url: str, error: str) -> None:
    with pytest.raises(ValueError, match=error):
        mqtt.Broker.parse(url)


def test_broker_address_defaults_and_credentials_stay_hidden(tmp_path: Path) -> None:
    assert mqtt.Broker.parse("mqtt://h") == mqtt.Broker("h", 1883, False)
    assert mqtt.Broker.parse("mqtts://h:1") == mqtt.Broker("h", 1, True)
    creds = tmp_path / "c"
    creds.write_text("me\nsecret\n")
    c = mqtt.Credentials.from_file(creds)
    assert (c.username, c.password) == ("me", "secret") and "secret" not in repr(c)
    assert mqtt.Credentials.from_env({}) is None
    assert mqtt.Credentials.from_env({"KAVRO_MQTT_USERNAME": "u", "KAVRO_MQTT_PASSWORD": "p"}) == \
        mqtt.Credentials("u", "p")


def test_the_buffer_keeps_the_newest_within_its_bound_and_counts_the_rest() -> None:
    async def main() -> None:
        box = mqtt._Outbox(100)
        for i in range(5):
            box.put(bytes([i]) * 40, 2)  # 200 bytes into 100: the first three go
        assert (box.bytes, box.messages, box.dropped_bytes, box.dropped_messages) == (80, 4, 120, 6)
        records, n = await box.take()  # what waited is sent together
        assert (records, n) == (b"\x03" * 40 + b"\x04" * 40, 4)
        box.put_back(records, n)  # not delivered: back in front
        box.put(b"\x05" * 40, 2)  # over the bound again: the oldest (the joined batch) gives way
        assert box.dropped_messages == 6 + 4 and await box.take() == (b"\x05" * 40, 2)

    asyncio.run(main())


def test_wire_records_of_columns_decode_to_the_same_messages() -> None:
    from kavro_schema import deframe_columns
    from kavro_schema._creader import _wire_records
    data = b"".join(encode_framed(*m) for m in MESSAGES)
    cols, _ = deframe_columns(data)
    assert _wire_records(cols) == data
    assert _wire_records(cols.where(stream_id=7)) == b"".join(encode_framed(*m) for m in MESSAGES[:2])
    assert _wire_records(deframe_columns(b"")[0]) == b""
    decoder = StreamDecoder()
    assert [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in decoder.feed(_wire_records(cols))] == MESSAGES


def test_wire_records_encodes_without_the_interpreter_lock() -> None:
    # With forced thread switches put off, another thread runs during the
    # call only if the encode lets go of the interpreter lock.
    from kavro_schema import deframe_columns
    from kavro_schema._creader import _wire_records
    cols, _ = deframe_columns(b"".join(encode_framed(1, seq, seq, b"0123456789abcdef") for seq in range(4096)) * 64)
    phase = ["idle"]
    seen: list[str] = []

    for _ in range(5):  # the other thread may be scheduled late once; not five times
        armed = threading.Event()
        helper = threading.Thread(target=lambda: (armed.wait(WAIT_S), seen.append(phase[0])))
        helper.start()
        saved = sys.getswitchinterval()
        sys.setswitchinterval(1000)
        try:
            armed.set()
            phase[0] = "encoding"
            records = _wire_records(cols)
            phase[0] = "done"
        finally:
            sys.setswitchinterval(saved)
            helper.join(WAIT_S)
        if "encoding" in seen:
            break
    assert "encoding" in seen
    assert len(records) > len(cols) * 16

"""The device clock on the host's: Reader.clock(), the host_ns column, and
the same estimate from a StreamDecoder and from a capture read back."""

from __future__ import annotations

import time

import numpy as np
import pytest

import oracle
from conftest import PtyDevice
from kavro_schema import ClockEstimator, Reader, ReaderGroup, Schema, StreamDecoder
from kavro_schema.capture import CaptureWriter, estimate_clock

OFFSET_NS = 3_000_000_000  # the device's clock reads 3 s behind the host's
# A pty on a busy machine may hold a write for a while; the estimate rests on
# the fastest deliveries, so this bounds the test's slack, not the estimate.
SLACK_NS = 50_000_000


def wait_for(condition, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("condition not met in time")
        time.sleep(0.005)


def messages_of(reader: Reader, stream_id: int) -> int:
    """Messages of one stream the reader has received (0 before the first)."""
    stats = reader.stream_stats().get(stream_id)
    return 0 if stats is None else stats.messages


def took_every_clocked_frame(clock, sent: int) -> bool:
    """Whether the estimate took each of the `sent` clocked frames of a link
    and restarted for none, but for one thing a busy host causes: it may hold
    deliveries up by more than the leap tolerance (20 ms) beyond a later one
    (36-39 ms seen beside two busy loops). A held-up delivery inside the
    estimate's first bucket is taken for one, but when every delivery of that
    bucket was held up, a later one reads as a forward leap of the device's
    clock, which restarts the estimate once and drops the samples before it."""
    if clock.restarts == 0:
        return clock.samples == sent
    return clock.restarts == 1 and 0 < clock.samples < sent


def send_clocked(device: PtyDevice, count: int, start_seq: int = 0, others: bool = True,
                 offset_ns: int = OFFSET_NS) -> None:
    """`count` frames on stream 1 stamped by a clock `offset_ns` (3 s) behind,
    10 ms apart, each (with `others`) with a frame of stream 9 (a counter in
    ts_ns) and one of stream 4 (no timestamp)."""
    for i in range(count):
        seq = start_seq + i
        data = oracle.encode_framed(1, seq, time.time_ns() - offset_ns, b"t")
        if others:
            data += oracle.encode_framed(9, seq, 1000 * seq + 1, b"counter")
            data += oracle.encode_framed(4, seq, 0, b"no clock")
        device.write(data)
        time.sleep(0.01)  # paces the device; nothing waits on it


@pytest.mark.parametrize("columns", [False, True], ids=["message path", "column path"])
def test_reader_estimate_and_host_ns(device, columns):
    count = 40
    with Reader(device.path, columns=columns, clockless_streams=[9]) as reader:
        wait_for(lambda: reader.connected)
        assert not reader.clock().valid
        send_clocked(device, count)
        wait_for(lambda: sum(s.messages for s in reader.stream_stats().values()) == 3 * count)
        clock = reader.clock()
        assert clock.valid
        # Stream 9 and the unstamped frames left out: no restart from them.
        assert took_every_clocked_frame(clock, count), clock
        assert abs(clock.offset_ns - OFFSET_NS) < SLACK_NS, clock
        assert clock.window_s > 0.1
        ts = time.time_ns() - OFFSET_NS
        assert abs(clock.host_time(ts) - (ts + OFFSET_NS)) < SLACK_NS

        cols = reader.poll_columns(1000)
        assert len(cols) == 3 * count
        table = cols.to_numpy()
        sid, ts_ns, host_ns = table["stream_id"], table["ts_ns"], table["host_ns"]
        clocked = sid == 1
        assert np.all(np.abs(host_ns[clocked] - ts_ns[clocked] - OFFSET_NS) < SLACK_NS)
        assert np.all(host_ns[~clocked] == 0)
        # The receive time is never before the device time on the host clock
        # by more than the envelope's own spread.
        assert np.all(table["rx_ns"][clocked] - host_ns[clocked] > -SLACK_NS)
        one = cols.where(stream_id=1)
        assert np.array_equal(np.asarray(one.host_ns), host_ns[clocked])
        assert "host_ns" in cols.to_pandas().columns
        assert cols.to_arrow().column_names[4] == "host_ns"


def test_each_group_member_estimates_its_own_device_clock(device):
    # A second device with a clock a second further off: each member's
    # estimate is its own device's, its clockless streams its own.
    other = PtyDevice()
    try:
        group = ReaderGroup()
        mine = group.add(device.path, clockless_streams=[9])
        theirs = group.add(other.path)
        group.start()
        try:
            wait_for(lambda: mine.connected and theirs.connected)
            send_clocked(device, 20)
            send_clocked(other, 20, offset_ns=OFFSET_NS + 10**9, others=False)
            wait_for(lambda: sum(s.messages for s in mine.stream_stats().values()) == 60
                     and theirs.stream_stats()[1].messages == 20)
            assert took_every_clocked_frame(mine.clock(), 20), mine.clock()
            assert abs(mine.clock().offset_ns - OFFSET_NS) < SLACK_NS
            assert abs(theirs.clock().offset_ns - OFFSET_NS - 10**9) < SLACK_NS
        finally:
            group.stop()
    finally:
        other.close()


def test_reopen_restarts_the_estimate(replug_device):
    with Reader(replug_device.path) as reader:
        wait_for(lambda: reader.connected)
        send_clocked(replug_device.first, 15, others=False)
        wait_for(lambda: messages_of(reader, 1) == 15)
        before = reader.clock()
        assert before.valid
        replug_device.replug()
        wait_for(lambda: reader.stats().opens == 2 and reader.connected)
        send_clocked(replug_device.second, 5, start_seq=100, others=False)
        wait_for(lambda: messages_of(reader, 1) == 20)
        clock = reader.clock()
        # One restart for the reopen, and the new link's samples only. Held-up
        # deliveries (see took_every_clocked_frame) may restart the estimate
        # once more: before the reopen, that is in `before`; after it, it
        # leaves fewer samples than the five sent.
        if clock.samples == 5:
            assert clock.restarts == before.restarts + 1
        else:
            assert 0 < clock.samples < 5 and clock.restarts >= before.restarts + 2, clock


def test_decoder_and_capture_give_the_live_estimate(device, tmp_path):
    path = tmp_path / "run.pcapng"
    with Reader(device.path, clockless_streams=[9]) as reader:
        wait_for(lambda: reader.connected)
        send_clocked(device, 30)
        frames = []
        deadline = time.monotonic() + 10
        while len(frames) < 90 and time.monotonic() < deadline:
            frames += reader.poll_batch(100)
        live = reader.clock()
    assert len(frames) == 90 and live.valid

    with CaptureWriter(path, device=device.path) as writer:
        for frame in frames:
            writer.write(frame)
    assert estimate_clock(path, clockless_streams=[9]) == live

    decoder = StreamDecoder(clockless_streams=[9])
    for frame in frames:
        got = decoder.feed(
            oracle.encode_framed(frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload)),
            rx_ns=frame.rx_ns,
        )
        assert [f.rx_ns for f in got] == [frame.rx_ns]
    assert decoder.clock() == live

    estimator = ClockEstimator([9])
    estimator.add_frames(frames)
    assert estimator.snapshot() == live


def test_a_clockless_stream_not_named_keeps_restarting_the_estimate(device):
    # Why the setting exists: a counter in ts_ns reads as a clock that jumps.
    with Reader(device.path) as reader:
        wait_for(lambda: reader.connected)
        send_clocked(device, 10)
        wait_for(lambda: reader.stream_stats().get(1) is not None
                 and reader.stream_stats()[1].messages == 10)
        assert reader.clock().restarts >= 10


def test_a_description_names_the_clockless_streams():
    schema = Schema.loads(
        '[streams.1]\nname = "telemetry"\nlayout = "<q"\nfields = ["t"]\n'
        '[streams.9]\nname = "frames"\nkind = "bytes"\nclock = false\n'
        '[streams.4]\nname = "log"\nkind = "text"\nclock = true\n'
    )
    assert schema.clockless_streams() == [9]
    assert schema.stream(1).clock and not schema.stream("frames").clock


def test_estimator_from_python():
    # +50 ppm, a device counting from its boot, 100 Hz for 10 s with a
    # receive time 100 us late on every tenth frame.
    estimator = ClockEstimator()
    host0 = 1_800_000_000_000_000_000
    for i in range(1000):
        host = host0 + i * 10_000_000
        ts = 5_000_000_000 + round((host - host0) * (1 + 50e-6))
        estimator.add(1, ts, host + (100_000 if i % 10 else 0))
    clock = estimator.snapshot()
    assert clock.drift_ppm == pytest.approx(50, abs=0.5)
    truth = host0 + round((ts - 5_000_000_000) / (1 + 50e-6))
    assert abs(clock.host_time(ts) - truth) < 1_000
    assert clock.as_dict()["samples"] == 1000

    estimator.restart()
    after = estimator.snapshot()
    assert not after.valid and after.restarts == 1
    with pytest.raises(ValueError):
        after.host_time(ts)
    # Frames of a buffer carry no receive time: nothing to learn from.
    estimator.add(1, ts, 0)
    assert estimator.snapshot().samples == 0


@pytest.mark.parametrize("bad", [[1.0], ["1"], "12", [-1], [2**32], 5])
def test_clockless_streams_must_be_stream_ids(bad):
    with pytest.raises(TypeError):
        ClockEstimator(bad)
    with pytest.raises(TypeError):
        StreamDecoder(clockless_streams=bad)
    with pytest.raises(TypeError):
        Reader("/nonexistent/kavro", clockless_streams=bad)

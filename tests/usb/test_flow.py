"""Flow over the real link: a host that stops reading, and a fast stream to the host."""

from __future__ import annotations

import os
import re
import select
import time
import tty

import pytest

from conftest import GADGET_DEV, HOST_DEV, Gadget, needs_stats, wait_for
from kavro_schema import deframe
from usbkit import Side, count_damage, rss_kib

STALL_LINE = (
    "kavro-schema: link stalled (no reader for 3000 ms) \u2014 shedding bulk/decimatable\n"
)
RECOVERED = re.compile(r"^kavro-schema: link recovered \(\d+ frames door-dropped while stalled\)\n", re.M)


class BareHost:
    """The host side as a plain raw descriptor: reads only when told to."""

    def __init__(self) -> None:
        self.fd = os.open(HOST_DEV, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.buf = b""
        self.frames: list[tuple[int, int]] = []

    def drain(self, seconds: float) -> None:
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            r, _, _ = select.select([self.fd], [], [], left)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            self.buf += chunk
            frames, used = deframe(self.buf)
            self.buf = self.buf[used:]
            self.frames += [(f.stream_id, f.seq) for f in frames]

    def seqs(self, stream_id: int) -> list[int]:
        return [q for s, q in self.frames if s == stream_id]

    def close(self) -> None:
        os.close(self.fd)


def test_host_stops_reading_stall_then_recovery(plugged: Gadget, capfd: pytest.CaptureFixture[str]) -> None:
    host = BareHost()
    gadget = Side(GADGET_DEV)  # fresh: far from the 256 KiB that arm the stuck-write reopen
    try:
        for seq in range(50):
            gadget.send(600, seq, b"before")
        host.drain(1.0)
        assert host.seqs(600) == list(range(50))

        # The host stops reading: the gadget can write about 58 KiB, then its
        # writes block and the output waits in the control lane (at most 512).
        rss_before = rss_kib()
        payload = bytes(range(256)) * 4
        t_stop = time.monotonic()
        sent = 0
        while time.monotonic() - t_stop < 5.0:
            for _ in range(200):
                gadget.send(601, sent, payload)
                sent += 1
            time.sleep(0.02)
        err = ""
        end = time.monotonic() + 10
        while STALL_LINE not in err and time.monotonic() < end:
            time.sleep(0.1)
            err += capfd.readouterr().err
        rss_after = rss_kib()
        # Printed at the end: capfd.readouterr() takes standard output too.
        note = f"{sent} messages of 1 KiB sent to a host that does not read; RSS {rss_before} -> {rss_after} KiB"
        assert err.count(STALL_LINE) == 1, err
        assert rss_after - rss_before < 16 * 1024

        # The host reads again: the backlog goes out, the link recovers and
        # new messages flow.
        host.drain(2.0)
        for seq in range(20):
            gadget.send(602, seq, b"after")
            time.sleep(0.02)
        host.drain(2.0)
        err += capfd.readouterr().err
        assert len(RECOVERED.findall(err)) == 1, err
        assert host.seqs(602) == list(range(20))
        got = host.seqs(601)
        assert got == sorted(got) and len(set(got)) == len(got)
        print(note)
        print(f"after the stall: {len(got)} of the {sent} reached the host; the latest is {got[-1] if got else None}")
        assert got and got[-1] == sent - 1  # the newest were kept, the oldest dropped
    finally:
        gadget.close()
        host.close()


def account(seqs: list[int]) -> tuple[int, int]:
    """(received, missing by sequence numbers) for one stream's arrivals."""
    assert seqs == sorted(seqs), "out of order"
    assert len(set(seqs)) == len(seqs), "duplicates"
    missing = seqs[0] + sum(b - a - 1 for a, b in zip(seqs, seqs[1:]))
    return len(seqs), missing


def test_fast_stream_gadget_to_host_is_accounted_for(plugged: Gadget, capfd: pytest.CaptureFixture[str]) -> None:
    gadget = Side(GADGET_DEV)
    host = Side(HOST_DEV, keep_payload=False)
    try:
        assert wait_for(lambda: (gadget.send(700, 0, b"x"), host.count(700) > 0)[1], 10)
        capfd.readouterr()
        n = 20000
        body = bytes(range(200))
        t0 = time.monotonic()
        for seq in range(n):
            gadget.send(701, seq, body)
        t_sent = time.monotonic() - t0
        # The tail: one more message, repeated until it is there, so that
        # every earlier loss lies between two received sequence numbers.
        seq = n
        while not wait_for(lambda: host.count(701) > 0 and host.stream(701)[-1].seq >= n, 0.2):
            seq += 1
            gadget.send(701, seq, body)
            assert seq < n + 300, "the link wedged"
        t_all = time.monotonic() - t0
        got = [g.seq for g in host.stream(701)]
        received, missing = account(got)
        damaged = count_damage(capfd.readouterr().err)
        last = got[-1]
        print(
            f"fast stream: {n} messages of 200 B sent in {t_sent:.2f} s, all accounted for in {t_all:.2f} s:"
            f" received {received}, missing by sequence number {missing}, damaged records {damaged},"
            f" dropped by the host's queue bound {host.reader.dropped()}"
        )
        assert received + missing == last + 1
        assert last >= n
        # The link still works both ways after it.
        assert wait_for(lambda: (gadget.send(702, 0, b"x"), host.count(702) > 0)[1], 10)
        assert wait_for(lambda: (host.send(703, 0, b"x"), gadget.count(703) > 0)[1], 10)
        if hasattr(host.reader, "stats"):
            st = host.reader.stats()
            assert st.damaged == damaged, st
            assert host.reader.stream_stats()[701].missing == missing
    finally:
        host.close()
        gadget.close()


@needs_stats
def test_fast_stream_stats_match_the_arrivals(plugged: Gadget) -> None:
    gadget = Side(GADGET_DEV)
    host = Side(HOST_DEV, keep_payload=False)
    try:
        assert wait_for(lambda: (gadget.send(710, 0, b"x"), host.count(710) > 0)[1], 10)
        for seq in range(5000):
            gadget.send(711, seq, bytes(200))
        # The end marker goes on a stream of its own (it may be sent more than
        # once): the link keeps order, so once one has arrived every frame of
        # stream 711 has arrived or is lost for good.
        markers = iter(range(1 << 30))
        assert wait_for(lambda: (gadget.send(712, next(markers), b"end"), host.count(712) > 0)[1], 20)
        assert host.reader.dropped() == 0
        received, missing = account([g.seq for g in host.stream(711)])
        ss = host.reader.stream_stats()[711]
        assert ss.messages == received
        assert ss.missing == missing
        st = host.reader.stats()
        assert st.records_received >= received
    finally:
        host.close()
        gadget.close()

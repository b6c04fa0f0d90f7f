"""Messages over the kernel's own CDC-ACM gadget and host drivers: both ways, and replug."""

from __future__ import annotations

import os
import time

from conftest import GADGET_DEV, HOST_DEV, Gadget, needs_stats, wait_for
from usbkit import Side

STREAMS = (11, 12, 13)


def payload(stream_id: int, seq: int) -> bytes:
    # Zero bytes, line feeds, carriage returns and 0x7f: a terminal left cooked
    # on either side would change or hold them back.
    return bytes([0, 10, 13, 0x7F]) + f"{stream_id}:{seq}:".encode() + bytes(seq % 97)


def exchange(src: Side, dst: Side, base: int, count: int) -> None:
    """`count` messages on each of three streams from src to dst; all arrive in order."""
    for seq in range(count):
        for sid in STREAMS:
            src.send(base + sid, seq, payload(base + sid, seq))
        if seq % 32 == 31:
            time.sleep(0.01)  # about 100 KiB/s: well below what the link carries
    assert wait_for(lambda: all(dst.count(base + s) >= count for s in STREAMS), 20), {
        s: dst.count(base + s) for s in STREAMS
    }
    for sid in STREAMS:
        got = dst.stream(base + sid)
        assert [g.seq for g in got] == list(range(count)), sid
        assert all(g.payload == payload(base + sid, g.seq) for g in got), sid


def test_messages_both_ways_in_order_on_every_stream(plugged: Gadget) -> None:
    gadget = Side(GADGET_DEV)
    host = Side(HOST_DEV)
    try:
        exchange(gadget, host, 100, 300)
        exchange(host, gadget, 200, 300)
    finally:
        host.close()
        gadget.close()


def first_through(src: Side, dst: Side, stream_id: int, timeout: float) -> float:
    """Sends on `stream_id` every 50 ms until dst receives one; seconds it took."""
    start = time.monotonic()
    seq = 0
    while time.monotonic() - start < timeout:
        src.send(stream_id, seq, b"ping")
        seq += 1
        if wait_for(lambda: dst.count(stream_id) > 0, 0.05, 0.01):
            return time.monotonic() - start
    raise AssertionError(f"nothing reached the other side on stream {stream_id} in {timeout} s")


def test_unplug_and_replug_twice_both_readers_find_their_devices(plugged: Gadget) -> None:
    gadget = Side(GADGET_DEV)
    host = Side(HOST_DEV)
    try:
        first_through(gadget, host, 300, 5)
        first_through(host, gadget, 301, 5)
        for cycle in (1, 2):
            plugged.unplug()
            time.sleep(1.0)
            plugged.plug()
            t_plug = time.monotonic()
            # The host side comes back under its old name: the Reader let go
            # of the dead descriptor (one still open would make it ttyACM1).
            assert os.path.exists(HOST_DEV)
            assert not os.path.exists("/dev/ttyACM1")
            up = first_through(gadget, host, 300 + 10 * cycle, 15)
            down = first_through(host, gadget, 301 + 10 * cycle, 15)
            print(
                f"replug {cycle}: gadget->host after {up:.2f} s,"
                f" host->gadget {down:.2f} s later ({time.monotonic() - t_plug:.2f} s after plug)"
            )
        if hasattr(host.reader, "stats"):
            for side in (gadget, host):
                st = side.reader.stats()
                assert st.links_lost >= 2, (side.path, st)
                assert st.opens >= 3, (side.path, st)
                assert st.connected, (side.path, st)
    finally:
        host.close()
        gadget.close()


@needs_stats
def test_replug_stats_count_each_loss_and_reopen(plugged: Gadget) -> None:
    gadget = Side(GADGET_DEV)
    host = Side(HOST_DEV)
    try:
        first_through(gadget, host, 400, 5)
        before = {s.path: s.reader.stats() for s in (gadget, host)}
        for cycle in (1, 2):
            plugged.unplug()
            time.sleep(0.5)
            plugged.plug()
            first_through(gadget, host, 400 + cycle, 15)
            first_through(host, gadget, 410 + cycle, 15)
        for side in (gadget, host):
            st = side.reader.stats()
            b = before[side.path]
            assert st.links_lost - b.links_lost >= 2, (side.path, st)
            assert st.opens - b.opens >= 2, (side.path, st)
            assert st.connected
    finally:
        host.close()
        gadget.close()


@needs_stats
def test_quick_replugs_the_gadget_side_is_back_at_once(plugged: Gadget) -> None:
    # The gadget's port never leaves its path: an unplug hangs it up, and the
    # Reader opens it again in the next pass, while the gadget is still
    # unplugged, whatever the watchdog's 10 s spacing says (the replugs here
    # come well inside it). Messages then pass both ways soon after the plug.
    gadget = Side(GADGET_DEV)
    host = Side(HOST_DEV)
    try:
        first_through(gadget, host, 500, 5)
        first_through(host, gadget, 501, 5)
        for cycle in (1, 2, 3):
            before = gadget.reader.stats()
            plugged.unplug()

            def reopened() -> bool:
                st = gadget.reader.stats()
                return st.links_lost > before.links_lost and st.opens > before.opens and st.connected

            assert wait_for(reopened, 3), (cycle, gadget.reader.stats())
            plugged.plug()
            t_plug = time.monotonic()
            up = first_through(gadget, host, 500 + 10 * cycle, 5)
            down = first_through(host, gadget, 501 + 10 * cycle, 5)
            print(f"quick replug {cycle}: gadget->host after {up:.2f} s, host->gadget {down:.2f} s later"
                  f" ({time.monotonic() - t_plug:.2f} s after plug)")
    finally:
        host.close()
        gadget.close()

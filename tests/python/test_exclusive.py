"""A device taken by one Reader alone: the advisory lock, the line that names
its holder, the count of refused opens, and the way to share it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time

import pytest

import oracle
from kavro_schema import Reader, ReaderGroup


def wait_for(condition, timeout: float = 10.0, what: str = "condition") -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.005)


def in_use_lines(err: str, path: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith(f"kavro-schema: {path} is in use")]


def test_a_second_reader_is_refused_told_who_holds_it_and_gets_nothing(device, capfd):
    first = Reader(device.path, columns=True)
    first.start()
    second = Reader(device.path, columns=True)
    second.start()
    try:
        wait_for(lambda: first.connected, what="the first connected")
        frames = b"".join(oracle.encode_framed(1, seq, seq, b"x" * 20) for seq in range(200))
        device.write(frames)
        got = 0
        deadline = time.monotonic() + 10
        while got < 200 and time.monotonic() < deadline:
            got += len(first.poll_columns(100))
        # Every frame to the one that holds the device, none split off.
        assert got == 200
        assert len(second.poll_columns(0)) == 0
        assert not second.connected
        stats = second.stats()
        assert stats.port_busy >= 1 and stats.opens == 0
        assert first.stats().port_busy == 0
        # One line, naming this process (the holder) and what it runs.
        lines = in_use_lines(capfd.readouterr().err, device.path)
        assert len(lines) == 1, lines
        assert re.fullmatch(
            rf"kavro-schema: {re.escape(device.path)} is in use by another program \(pid {os.getpid()}: .+\)",
            lines[0],
        ), lines[0]

        # The holder lets go: the next open (a restart tries at once) takes it.
        first.stop()
        second.stop()
        second.start()
        wait_for(lambda: second.connected, what="the second connected once the first let go")
    finally:
        first.stop()
        second.stop()


@pytest.mark.parametrize("holder_exclusive", [True, False])
def test_exclusive_false_shares_the_device_as_before(device, capfd, holder_exclusive):
    holder = Reader(device.path, exclusive=holder_exclusive)
    shared = Reader(device.path, exclusive=False)
    with holder, shared:
        wait_for(lambda: holder.connected and shared.connected, what="both connected")
        assert shared.stats().port_busy == 0
        if not holder_exclusive:
            # Nobody took the lock: an exclusive Reader still gets the device.
            late = Reader(device.path)
            with late:
                wait_for(lambda: late.connected, what="the exclusive one connected")
                assert late.stats().port_busy == 0
    assert in_use_lines(capfd.readouterr().err, device.path) == []


def test_group_members_take_their_devices_alone_too(device, capfd):
    with Reader(device.path):
        group = ReaderGroup()
        refused = group.add(device.path)
        shared = ReaderGroup().add(device.path, exclusive=False)
        assert not refused.connected and refused.stats().port_busy == 1
        assert shared.connected and shared.stats().port_busy == 0
    assert len(in_use_lines(capfd.readouterr().err, device.path)) == 1
    with pytest.raises(TypeError):
        Reader(device.path, exclusive=1)  # a flag, not a number


def test_listen_says_the_device_is_held_and_shared_listens_beside(device):
    command = [sys.executable, "-m", "kavro_schema", "listen", device.path, "--duration", "0.5"]
    with Reader(device.path) as holder:
        wait_for(lambda: holder.connected, what="connected")
        held = subprocess.run(command, capture_output=True, timeout=60)
        beside = subprocess.run([*command, "--shared"], capture_output=True, timeout=60)
    assert held.returncode == 0, held.stderr
    lines = in_use_lines(held.stderr.decode(), device.path)
    assert len(lines) == 1 and f"is in use by another program (pid {os.getpid()}: " in lines[0], lines
    assert "link opened 0 times" in held.stderr.decode()
    assert beside.returncode == 0, beside.stderr
    assert in_use_lines(beside.stderr.decode(), device.path) == []
    assert "link opened 1 times" in beside.stderr.decode()

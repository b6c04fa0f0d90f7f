"""The gadget-side watchdog on the real sysfs of the dummy controller.

ReadUsbState and the watchdog are C++ with no Python surface of their own (until
Reader.stats() reports usb_state and watchdog_configured_edge), so the check runs
the project's C++ serial test binary in the guest: RealUsbGadgetTest reads
ReadUsbState() == "CONFIGURED", then unplugs and replugs the gadget through its
UDC file while feeding a SerialWatchdog from the real sysfs every 20 ms, and
expects the replug's configured edge.
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import GADGET, GADGET_DEV, HOST_DEV, UDC, Gadget, needs_stats, wait_for
from usbkit import Side

ROOT = Path(__file__).resolve().parents[2]


def serial_test_binary() -> Path | None:
    for build in ("asan", "tsan", "dev", "debug"):
        p = ROOT / "build" / build / "tests/cpp/serial_test"
        if p.is_file() and os.access(p, os.X_OK):
            return p
    return None


def test_readusbstate_and_configured_edge_from_sysfs(plugged: Gadget) -> None:
    binary = serial_test_binary()
    if binary is None:
        pytest.skip("the C++ serial test is not built (./scripts/test builds it in build/asan)")
    env = dict(os.environ, KAVRO_USB_UDC=UDC, KAVRO_USB_UDC_FILE=str(GADGET / "UDC"))
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
    result = subprocess.run(
        [str(binary), "--gtest_filter=RealUsbGadgetTest.*", "--gtest_brief=0"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    print(result.stdout[-3000:], result.stderr[-2000:])
    assert result.returncode == 0
    assert "[  PASSED  ] 1 test" in result.stdout
    assert "SKIPPED" not in result.stdout
    assert wait_for(lambda: os.path.exists(HOST_DEV), 10)


@needs_stats
def test_gadget_reader_sees_configured_and_reacts_to_a_replug(plugged: Gadget) -> None:
    # The gadget's state on this kernel reads "default" for only a few hundred
    # milliseconds during a replug, so the Reader's 200 ms poll may or may not
    # see the configured edge (the C++ test above, polling every 20 ms, checks
    # the edge itself); either way the replug must make the Reader drop the
    # dead descriptor and open the port again.
    gadget = Side(GADGET_DEV)
    try:
        assert wait_for(lambda: gadget.reader.stats().usb_state == "CONFIGURED", 5)
        before = gadget.reader.stats()
        plugged.unplug()
        time.sleep(0.5)
        plugged.plug()

        def reacted() -> bool:
            now = gadget.reader.stats()
            edge = now.watchdog_configured_edge > before.watchdog_configured_edge
            lost = now.links_lost > before.links_lost
            return (edge or lost) and now.opens > before.opens and now.connected

        assert wait_for(reacted, 15), gadget.reader.stats()
    finally:
        gadget.close()

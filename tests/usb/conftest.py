"""Fixtures for the USB tests, which run inside the guest that tests/usb/run boots.

The guest's kernel holds both ends of one USB link: the CDC-ACM gadget function
(/dev/ttyGS0, the device side, where the project's code runs on a real device)
and the CDC-ACM host driver (/dev/ttyACM0, what a computer sees), joined by the
dummy host controller. The gadget is made once per session through configfs;
plugging and unplugging is binding and unbinding it to the controller.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

import kavro_schema

GADGET_DEV = "/dev/ttyGS0"
HOST_DEV = "/dev/ttyACM0"
UDC = "dummy_udc.0"
GADGET = Path("/sys/kernel/config/usb_gadget/g1")
UDC_STATE = Path(f"/sys/class/udc/{UDC}/state")

needs_stats = pytest.mark.skipif(
    not hasattr(kavro_schema.Reader, "stats"), reason="needs Reader.stats()"
)


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if os.environ.get("KAVRO_USB_GUEST") == "1":
        return
    skip = pytest.mark.skip(reason="runs only in the USB test guest: tests/usb/run")
    for item in items:
        item.add_marker(skip)


def wait_for(cond: Callable[[], object], timeout: float, step: float = 0.02) -> bool:
    end = time.monotonic() + timeout
    while True:
        if cond():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(step)


def udc_state() -> str:
    try:
        return UDC_STATE.read_text().strip()
    except OSError:
        return ""


class Gadget:
    """The configfs gadget with one ACM function, bound to the dummy controller."""

    def __init__(self) -> None:
        g = GADGET
        if not g.exists():
            g.mkdir()
            (g / "idVendor").write_text("0x1d6b")
            (g / "idProduct").write_text("0x0104")
            (g / "strings/0x409").mkdir()
            (g / "strings/0x409/manufacturer").write_text("kavro-schema")
            (g / "strings/0x409/product").write_text("kavro-schema USB test")
            (g / "strings/0x409/serialnumber").write_text("0001")
            (g / "functions/acm.usb0").mkdir()
            (g / "configs/c.1").mkdir()
            (g / "configs/c.1/acm.usb0").symlink_to(g / "functions/acm.usb0")
        self.plugged = False

    def plug(self, wait_configured: bool = True) -> float:
        """Binds; returns the time.monotonic() at which the host's node appeared."""
        # One write of the controller name binds; the host side enumerates.
        (GADGET / "UDC").write_text(UDC)
        self.plugged = True
        assert wait_for(lambda: os.path.exists(HOST_DEV), 10, 0.005), f"{HOST_DEV} did not appear"
        appeared = time.monotonic()
        if wait_configured:
            assert wait_for(lambda: udc_state() == "configured", 10), udc_state()
        return appeared

    def unplug(self) -> None:
        # A line feed unbinds (an empty write does nothing).
        (GADGET / "UDC").write_text("\n")
        self.plugged = False
        assert wait_for(lambda: not os.path.exists(HOST_DEV), 5), f"{HOST_DEV} stayed"


@pytest.fixture(scope="session")
def gadget() -> Iterator[Gadget]:
    g = Gadget()
    if not (GADGET / "UDC").read_text().strip():
        g.plug()
    g.plugged = True
    yield g


@pytest.fixture
def plugged(gadget: Gadget) -> Iterator[Gadget]:
    """The gadget, plugged in and configured, before and after the test."""
    if not gadget.plugged or not os.path.exists(HOST_DEV):
        gadget.plug()
    yield gadget
    if not gadget.plugged or not os.path.exists(HOST_DEV):
        gadget.plug()
    assert not os.path.exists("/dev/ttyACM1"), "a test left the host side re-enumerated"

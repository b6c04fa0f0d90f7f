"""Finding the device on the kernel's own drivers: list_ports() names both ends
of the link with their USB identity, and a Reader given the by-id path talks
to the device and follows it through a replug."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest

from conftest import GADGET_DEV, HOST_DEV, Gadget
from kavro_schema import list_ports
from kavro_schema.cli import main
from test_link import first_through
from usbkit import Side

BY_ID = Path("/dev/serial/by-id")
# The name udev's rule gives the host side's link: manufacturer, product and
# serial number of the gadget (conftest.Gadget), and the interface number.
LINK = BY_ID / "usb-kavro-schema_kavro-schema_USB_test_0001-if00"
IDENTITY = (0x1D6B, 0x0104, "0001", "kavro-schema", "kavro-schema USB test")


def test_both_ends_are_listed_with_their_identity(
    plugged: Gadget, capsys: pytest.CaptureFixture[str]
) -> None:
    ports = {p.device: p for p in list_ports()}
    host, gadget = ports[HOST_DEV], ports[GADGET_DEV]
    for port in (host, gadget):
        assert (port.vid, port.pid, port.serial_number, port.manufacturer, port.product) == IDENTITY
    assert (host.kind, host.interface) == ("cdc_acm", 0)
    assert (gadget.kind, gadget.interface) == ("gadget", None)
    # udev makes the by-id links; where it does not run (this guest, unless a
    # test made one) there is no link and no made-up name either.
    print(f"udev's by-id folder here: {'present' if BY_ID.is_dir() else 'absent'}")
    if not LINK.exists():
        assert host.by_id is None

    capsys.readouterr()  # what was printed above stays out of the command's output
    assert main(["ports", "--json"]) == 0
    listed = {p["device"]: p for p in json.loads(capsys.readouterr().out)}
    assert listed[HOST_DEV] == host.as_dict()


def test_reader_on_the_by_id_path_follows_a_replug(plugged: Gadget) -> None:
    # The link udev would make, made here where udev does not run.
    made = not LINK.exists()
    if made:
        BY_ID.mkdir(parents=True, exist_ok=True)
        LINK.symlink_to(os.path.relpath(HOST_DEV, BY_ID))
    try:
        [port] = [p for p in list_ports() if p.device == HOST_DEV]
        assert port.by_id == str(LINK)
        gadget = Side(GADGET_DEV)
        host = Side(port.by_id)
        try:
            first_through(gadget, host, 500, 5)
            first_through(host, gadget, 501, 5)
            plugged.unplug()
            time.sleep(0.5)
            plugged.plug()
            first_through(gadget, host, 510, 15)
            first_through(host, gadget, 511, 15)
        finally:
            host.close()
            gadget.close()
    finally:
        if made:
            LINK.unlink()

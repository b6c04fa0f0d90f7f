"""list_ports() and `kavro-schema ports` on a made-up sysfs tree, laid out as
the kernel lays out its CDC-ACM host driver and its configfs USB gadgets."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

from kavro_schema import PortInfo, Reader, list_ports
from kavro_schema.cli import main
from kavro_schema.cli import ports as ports_cli

import oracle
from conftest import PtyDevice


class FakeSystem:
    """A root folder with sys/, dev/ and the kernel's links between them."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.tty_class = root / "sys/class/tty"
        self.tty_class.mkdir(parents=True)
        (root / "dev").mkdir()

    def _tty(self, name: str, folder: Path) -> None:
        tty = folder / "tty" / name
        tty.mkdir(parents=True)
        (self.tty_class / name).symlink_to(os.path.relpath(tty, self.tty_class))
        (self.root / "dev" / name).write_text("")  # the node devtmpfs would make

    def host_acm(
        self, name: str, usb: str, interface: int, driver: str = "cdc_acm", **attrs: str
    ) -> None:
        """A USB device's interface bound to `driver`, with its terminal.
        `attrs` are the device's files (idVendor, serial, ...), line-fed as
        sysfs gives them."""
        device = self.root / "sys/devices/pci0000:00/0000:00:14.0/usb1" / usb
        device.mkdir(parents=True, exist_ok=True)
        for key, value in attrs.items():
            (device / key).write_text(value + "\n")
        iface = device / f"{usb}:1.{interface}"
        iface.mkdir()
        (iface / "bInterfaceNumber").write_text(f"{interface:02x}\n")
        drivers = self.root / "sys/bus/usb/drivers" / driver
        drivers.mkdir(parents=True, exist_ok=True)
        (iface / "driver").symlink_to(os.path.relpath(drivers, iface))
        self._tty(name, iface)
        (iface / "tty" / name / "device").symlink_to("../..")

    def virtual_tty(self, name: str) -> None:
        self._tty(name, self.root / "sys/devices/virtual")

    def gadget(self, name: str, function: str, port: int, strings: dict[str, dict[str, str]],
               **attrs: str) -> None:
        """A configfs gadget with one serial function that made ttyGS<port>."""
        g = self.root / "sys/kernel/config/usb_gadget" / name
        (g / "functions" / function).mkdir(parents=True)
        (g / "functions" / function / "port_num").write_text(f"{port}\n")
        for key, value in attrs.items():
            (g / key).write_text(value + "\n")
        for language, values in strings.items():
            (g / "strings" / language).mkdir(parents=True)
            for key, value in values.items():
                (g / "strings" / language / key).write_text(value + "\n")

    def by_id(self, link: str, name: str) -> str:
        folder = self.root / "dev/serial/by-id"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / link).symlink_to(f"../../{name}")
        return str(folder / link)


@pytest.fixture
def system(tmp_path: Path) -> FakeSystem:
    return FakeSystem(tmp_path)


def test_host_and_gadget_ports_with_what_identifies_them(system: FakeSystem) -> None:
    system.host_acm(
        "ttyACM0", "1-1", 0, idVendor="1d6b", idProduct="0104", serial="0001",
        manufacturer="kavro-schema", product="kavro-schema USB test",
    )
    link = system.by_id("usb-kavro-schema_kavro-schema_USB_test_0001-if00", "ttyACM0")
    # A device that names nothing but its ids, on its third interface.
    system.host_acm("ttyACM10", "1-2", 2, idVendor="2fe3", idProduct="0001")
    system.host_acm("ttyACM2", "1-3", 0, idVendor="abcd", idProduct="ef01", serial="")
    system.virtual_tty("ttyGS0")
    system.gadget(
        "g1", "acm.usb0", 0, {"0x407": {"product": "Geraet"}, "0x409": {"product": "Device",
        "manufacturer": "Maker", "serialnumber": "SN9"}}, idVendor="0x1d6b", idProduct="0x0104",
    )
    # A gadget serial port that configfs did not make (the g_serial module).
    system.virtual_tty("ttyGS1")
    # Not CDC-ACM: a serial console, a pseudo-terminal, a modem on another driver.
    system.virtual_tty("ttyS0")
    system.virtual_tty("ptmx")
    system.host_acm("ttyACM5", "1-4", 0, driver="option", idVendor="1111", idProduct="2222")

    root = str(system.root)
    dev = f"{root}/dev"
    assert list_ports(root=root) == [
        PortInfo(
            device=f"{dev}/ttyACM0", name="ttyACM0", kind="cdc_acm", by_id=link, vid=0x1D6B,
            pid=0x0104, serial_number="0001", manufacturer="kavro-schema",
            product="kavro-schema USB test", interface=0,
        ),
        PortInfo(
            device=f"{dev}/ttyACM2", name="ttyACM2", kind="cdc_acm", by_id=None, vid=0xABCD,
            pid=0xEF01, serial_number=None, manufacturer=None, product=None, interface=0,
        ),
        PortInfo(
            device=f"{dev}/ttyACM10", name="ttyACM10", kind="cdc_acm", by_id=None, vid=0x2FE3,
            pid=0x0001, serial_number=None, manufacturer=None, product=None, interface=2,
        ),
        PortInfo(
            device=f"{dev}/ttyGS0", name="ttyGS0", kind="gadget", by_id=None, vid=0x1D6B,
            pid=0x0104, serial_number="SN9", manufacturer="Maker", product="Device",
            interface=None,
        ),
        PortInfo(
            device=f"{dev}/ttyGS1", name="ttyGS1", kind="gadget", by_id=None, vid=None,
            pid=None, serial_number=None, manufacturer=None, product=None, interface=None,
        ),
    ]


def test_nothing_to_find(tmp_path: Path) -> None:
    assert list_ports(root=str(tmp_path)) == []  # no sysfs: not Linux
    empty = FakeSystem(tmp_path / "empty")
    assert list_ports(root=str(empty.root)) == []


def test_a_reader_takes_the_by_id_path(system: FakeSystem) -> None:
    pty = PtyDevice()
    try:
        system.host_acm("ttyACM0", "1-1", 0, idVendor="1d6b", idProduct="0104", serial="7")
        # The terminal's node is the pseudo-terminal here; the by-id link leads to it.
        node = system.root / "dev/ttyACM0"
        node.unlink()
        node.symlink_to(pty.path)
        system.by_id("usb-x_y_7-if00", "ttyACM0")
        [port] = list_ports(root=str(system.root))
        assert port.by_id is not None
        with Reader(port.by_id) as reader:
            pty.write(oracle.encode_framed(1, 1, 0, b"by id"))
            assert [bytes(f) for f in reader.poll_batch(10_000)] == [b"by id"]
    finally:
        pty.close()


def test_ports_command(system: FakeSystem, monkeypatch: pytest.MonkeyPatch,
                       capsys: pytest.CaptureFixture[str]) -> None:
    system.host_acm(
        "ttyACM0", "1-1", 0, idVendor="1d6b", idProduct="0104", serial="0001",
        manufacturer="kavro-schema", product="USB test",
    )
    link = system.by_id("usb-kavro-schema_USB_test_0001-if00", "ttyACM0")
    system.virtual_tty("ttyGS3")
    root = str(system.root)
    monkeypatch.setattr(ports_cli, "list_ports", lambda: list_ports(root=root))

    assert main(["ports"]) == 0
    out, err = capsys.readouterr()
    assert out.splitlines() == [
        f"{root}/dev/ttyACM0  1d6b:0104  kavro-schema USB test  serial 0001",
        f"    by-id {link}",
        f"{root}/dev/ttyGS3  -  (this machine's USB gadget)",
    ]
    assert err == ""

    assert main(["ports", "--json"]) == 0
    listed = json.loads(capsys.readouterr().out)
    assert [p["device"] for p in listed] == [f"{root}/dev/ttyACM0", f"{root}/dev/ttyGS3"]
    assert listed[0] == {
        "device": f"{root}/dev/ttyACM0", "name": "ttyACM0", "kind": "cdc_acm", "by_id": link,
        "vid": 0x1D6B, "pid": 0x0104, "serial_number": "0001", "manufacturer": "kavro-schema",
        "product": "USB test", "interface": 0,
    }

    monkeypatch.setattr(ports_cli, "list_ports", lambda: [])
    assert main(["ports"]) == 0
    out, err = capsys.readouterr()
    assert (out, err) == ("", "no CDC-ACM serial devices found\n")
    assert main(["ports", "--json"]) == 0
    assert json.loads(capsys.readouterr().out) == []


"""Finding the device: the CDC-ACM serial ports of this machine, read from sysfs.

``list_ports()`` names every port a ``Reader`` can be given: each terminal of
the kernel's CDC-ACM host driver (``/dev/ttyACM*``, a device plugged into this
machine) and each of its USB gadget serial functions (``/dev/ttyGS*``, this
machine being the device), with what identifies the device across reboots and
re-plugs: its ``/dev/serial/by-id/...`` link, USB vendor and product ids,
serial number, manufacturer and product strings.

The by-id link is made by udev; where udev does not run (a container, a
minimal system), there is none and ``by_id`` is None: no name is made up for
a link that does not exist, since a Reader given one would wait for it for
ever. A Reader takes the by-id path like any other; when the device is
plugged in again, udev points the link at the new terminal and the Reader
opens that.

Linux only: on a system without ``/sys/class/tty`` the list is empty.
"""

from __future__ import annotations

import dataclasses
import os
import re
from dataclasses import dataclass
from typing import Optional

__all__ = ["PortInfo", "list_ports"]


@dataclass(frozen=True, slots=True)
class PortInfo:
    """One serial port (``list_ports()``). Fields the system does not say are None."""

    device: str
    """The terminal's path, e.g. ``/dev/ttyACM0``; it may change when the device is plugged again."""
    name: str
    """The terminal's name, e.g. ``ttyACM0``."""
    kind: str
    """``"cdc_acm"``: a USB device plugged into this machine; ``"gadget"``: this machine's
    own USB gadget serial function (the device side of a link)."""
    by_id: Optional[str]
    """The stable ``/dev/serial/by-id/...`` link to the terminal; None where udev made none."""
    vid: Optional[int]
    """USB vendor id (of the gadget itself for ``"gadget"``)."""
    pid: Optional[int]
    """USB product id."""
    serial_number: Optional[str]
    manufacturer: Optional[str]
    product: Optional[str]
    interface: Optional[int]
    """The USB interface number of the port on its device (``"cdc_acm"`` only)."""

    def as_dict(self) -> dict[str, Optional[str | int]]:
        """The fields as a plain dict, for JSON."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}


_TTY_NAME = re.compile(r"(tty(?:ACM|GS))(\d+)\Z")


def list_ports(*, root: str = "/") -> list[PortInfo]:
    """Every CDC-ACM serial port of this machine, host and gadget side, in
    name order (``ttyACM2`` before ``ttyACM10``).

    ``root`` is where the system's files are looked for (``sys/class/tty``,
    ``sys/kernel/config``, ``dev/serial/by-id``); the paths in the result are
    under it. Reads only sysfs, configfs and ``/dev/serial/by-id``: no
    terminal is opened. Never raises for what it finds there: a port that
    vanishes while it is read is left out, a file that cannot be read
    leaves its field None.
    """
    tty_class = os.path.join(root, "sys", "class", "tty")
    try:
        names = os.listdir(tty_class)
    except OSError:
        return []
    by_id = _by_id_links(root)
    gadget_functions: Optional[dict[int, str]] = None
    ports = []
    for name in sorted(names, key=_name_order):
        match = _TTY_NAME.match(name)
        if match is None:
            continue
        device = os.path.join(root, "dev", name)
        link = by_id.get(os.path.realpath(device))
        if match.group(1) == "ttyACM":
            port = _host_port(os.path.join(tty_class, name), name, device, link)
        else:
            if gadget_functions is None:
                gadget_functions = _gadget_functions(root)
            port = _gadget_port(gadget_functions.get(int(match.group(2))), name, device, link)
        if port is not None:
            ports.append(port)
    return ports


def _name_order(name: str) -> tuple[str, int, str]:
    match = _TTY_NAME.match(name)
    return (match.group(1), int(match.group(2)), name) if match else (name, -1, name)


def _read(path: str) -> Optional[str]:
    """A sysfs or configfs attribute without its line feed; None when it is
    missing, unreadable or empty."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace").rstrip("\n")
    except OSError:
        return None
    return text or None


def _read_int(path: str, base: int) -> Optional[int]:
    text = _read(path)
    if text is None:
        return None
    try:
        return int(text.strip(), base)
    except ValueError:
        return None


def _by_id_links(root: str) -> dict[str, str]:
    """The links in dev/serial/by-id, by the real path of the terminal each
    leads to (the first in name order where two lead to one)."""
    folder = os.path.join(root, "dev", "serial", "by-id")
    try:
        entries = sorted(os.listdir(folder))
    except OSError:
        return {}
    links: dict[str, str] = {}
    for entry in entries:
        path = os.path.join(folder, entry)
        links.setdefault(os.path.realpath(path), path)
    return links


def _host_port(tty: str, name: str, device: str, by_id: Optional[str]) -> Optional[PortInfo]:
    """A terminal of the CDC-ACM host driver: its interface is `tty/device`,
    the USB device that interface belongs to is the folder above it."""
    interface = os.path.realpath(os.path.join(tty, "device"))
    driver = os.path.basename(os.path.realpath(os.path.join(interface, "driver")))
    if driver != "cdc_acm":
        return None
    usb = os.path.dirname(interface)
    return PortInfo(
        device=device,
        name=name,
        kind="cdc_acm",
        by_id=by_id,
        vid=_read_int(os.path.join(usb, "idVendor"), 16),
        pid=_read_int(os.path.join(usb, "idProduct"), 16),
        serial_number=_read(os.path.join(usb, "serial")),
        manufacturer=_read(os.path.join(usb, "manufacturer")),
        product=_read(os.path.join(usb, "product")),
        interface=_read_int(os.path.join(interface, "bInterfaceNumber"), 16),
    )


def _gadget_functions(root: str) -> dict[int, str]:
    """The configfs gadgets' serial functions (acm.* and gser.*) by the
    number of the ttyGS terminal each made: that gadget's folder."""
    gadgets = os.path.join(root, "sys", "kernel", "config", "usb_gadget")
    found: dict[int, str] = {}
    try:
        names = sorted(os.listdir(gadgets))
    except OSError:
        return found
    for gadget in names:
        functions = os.path.join(gadgets, gadget, "functions")
        try:
            entries = sorted(os.listdir(functions))
        except OSError:
            continue
        for function in entries:
            if not function.startswith(("acm.", "gser.")):
                continue
            number = _read_int(os.path.join(functions, function, "port_num"), 10)
            if number is not None:
                found.setdefault(number, os.path.join(gadgets, gadget))
    return found


def _gadget_port(
    gadget: Optional[str], name: str, device: str, by_id: Optional[str]
) -> PortInfo:
    """A gadget serial terminal, with its gadget's ids and strings when
    configfs made it (a gadget made otherwise says nothing about itself)."""
    vid = pid = None
    serial = manufacturer = product = None
    if gadget is not None:
        vid = _read_int(os.path.join(gadget, "idVendor"), 16)
        pid = _read_int(os.path.join(gadget, "idProduct"), 16)
        strings = _gadget_strings(gadget)
        if strings is not None:
            serial = _read(os.path.join(strings, "serialnumber"))
            manufacturer = _read(os.path.join(strings, "manufacturer"))
            product = _read(os.path.join(strings, "product"))
    return PortInfo(
        device=device,
        name=name,
        kind="gadget",
        by_id=by_id,
        vid=vid,
        pid=pid,
        serial_number=serial,
        manufacturer=manufacturer,
        product=product,
        interface=None,
    )


def _gadget_strings(gadget: str) -> Optional[str]:
    """The gadget's strings folder: US English (0x409) where it has one, else
    its first language."""
    folder = os.path.join(gadget, "strings")
    try:
        languages = sorted(os.listdir(folder))
    except OSError:
        return None
    if not languages:
        return None
    chosen = "0x409" if "0x409" in languages else languages[0]
    return os.path.join(folder, chosen)

"""Recording a device's messages to a pcapng capture, and reading one back.

A capture holds one packet per record the host received, timestamped with
the host's wall clock at reception (nanosecond resolution):

- a message is stored as its unstuffed frame: header length, header,
  payload, CRC-16, exactly as `kavro_schema.wire.encode_frame` writes it.
  The recorder re-encodes each received message; for every header this
  system writes that gives the bytes that arrived.
- a damaged record is stored as the record's bytes as they arrived (still
  COBS-stuffed, without the zero delimiter), with a packet comment that
  starts with "damaged record:" and names the reason. Replaying a capture
  puts those bytes back on the link unchanged.

Each device recorded gets one interface block, link type USER0 (147), named
after the device path, with a comment naming the format. Packets of any
other link type are not ours: readers skip and count them.

A classic pcap file (what many tools, `editcap -F pcap` among them, write
by default) is read too: its header's magic number (either byte order,
micro- or nanosecond timestamps) tells it apart. It has one link type for
the whole file, no interface names (its packets name no device) and no
packet comments, so its damaged records are not marked: each is taken for a
frame and counted damaged by what the decoder finds in it.

Files are read block by block (a capture larger than memory is streamed),
and a truncated or corrupt file raises `CaptureError` once every packet
before the damage has been delivered. Its one-line message names the byte
where the block at fault starts: "truncated at byte N" where the file ends
inside a block (a recorder killed mid-write), "corrupt at byte N" where a
block's fields do not hold together. No more than one block is held at a
time, and a block longer than `MAX_PACKET_BYTES` (and its fields) is taken
as corrupt, so memory stays flat whatever the length fields say.

`Recording` writes a capture natively as a Reader's frames arrive
(``Reader(path, record=Recording("run.pcapng"))``): no Python object per
packet, the same bytes `CaptureWriter` writes for the same packets.
`CaptureWriter` formats its blocks natively too. The pcapng blocks are read
by the ``python-pcapng`` package, installed with the ``capture`` extra:
``pip install kavro-schema[capture]``.
"""

from __future__ import annotations

import dataclasses
import io
import os
import stat
import struct
import threading
import time
from collections.abc import Iterable, Iterator
from typing import IO, Any, Optional, Union

from kavro_schema._creader import (
    Recording,
    _pcapng_frame,
    _pcapng_interface,
    _pcapng_packet,
    _pcapng_section,
    _pcapng_statistics,
)
from kavro_schema.wire import _checked, cobs_encode

__all__ = [
    "CAPTURE_FORMAT",
    "LINKTYPE_USER0",
    "MAX_PACKET_BYTES",
    "CaptureError",
    "CaptureReader",
    "CaptureWriter",
    "Packet",
    "Recording",
    "is_capture",
    "is_pcap",
    "is_pcapng",
    "read_capture",
    "read_packets",
]

LINKTYPE_USER0 = 147
# The interface comment: what a packet of ours holds.
CAPTURE_FORMAT = (
    "kavro-schema frames: one unstuffed frame per packet (header length, header, payload, "
    "CRC-16 low byte first); damaged records as received, COBS-stuffed, with a comment"
)
DAMAGED_PREFIX = "damaged record: "

_PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"
_TSRESOL_NS = b"\x09"  # if_tsresol: 10^-9 s
_SNAPLEN = 0  # no limit
_FLUSH_EVERY_S = 1.0
_READ_PIECE = 1 << 20  # bytes asked of the file at once while reading a block
_INT64_MAX = 2**63 - 1
_SHB = 0x0A0D0D0A
_SHB_MIN_LENGTH = 28  # type, length, byte-order mark, version, section length, length
_BOM_BIG = b"\x1a\x2b\x3c\x4d"
_BOM_LITTLE = b"\x4d\x3c\x2b\x1a"
_RESERVED_FOR_DAMAGE = (
    (0x0A0D0A00, 0x0A0D0AFF), (0x000A0D0A, 0xFF0A0D0A), (0x000A0D0D, 0xFF0A0D0D), (0x0D0D0A00, 0x0D0D0AFF),
)
# The longest packet a capture holds: four times the receive cap of a Reader
# (the longest record a link delivers), and decode's own longest record. The
# writer refuses longer ones, and the reader takes a longer block for a length
# field that lies: reading it would hold that much of the file.
MAX_PACKET_BYTES = 64 << 20
_MAX_BLOCK = MAX_PACKET_BYTES + (64 << 10)  # the packet, its fields and its comment

PathLike = Union[str, "os.PathLike[str]"]


class CaptureError(Exception):
    """A capture file that cannot be read (further): truncated, corrupt, or
    not a pcapng file. The message is one line."""


def _pcapng() -> Any:
    try:
        import pcapng  # type: ignore[import-untyped]
    except ImportError:
        raise CaptureError(
            "reading and writing captures needs the python-pcapng package: "
            "pip install 'kavro-schema[capture]'"
        ) from None
    return pcapng


def is_pcapng(head: bytes) -> bool:
    """Whether a file that starts with `head` (its first four bytes or more)
    is a pcapng capture rather than a raw byte stream. A raw stream never
    starts this way: 0x0A 0x0D 0x0D 0x0A is no frame a device writes."""
    return bytes(head[:4]) == _PCAPNG_MAGIC


# A classic pcap file's magic number as its first four bytes, by byte order
# and timestamp resolution: (byte order, nanoseconds per subsecond unit).
_PCAP_MAGICS = {
    b"\xd4\xc3\xb2\xa1": ("<", 1000),
    b"\xa1\xb2\xc3\xd4": (">", 1000),
    b"\x4d\x3c\xb2\xa1": ("<", 1),
    b"\xa1\xb2\x3c\x4d": (">", 1),
}
_PCAP_HEADER = 24  # magic, version, time zone, accuracy, snapshot length, link type
_PCAP_RECORD = 16  # seconds, subseconds, length kept, length on the wire


def is_pcap(head: bytes) -> bool:
    """Whether a file that starts with `head` (its first four bytes or more)
    is a classic pcap capture. Its magic number is no record a device
    writes either: a stuffed record that long would hold a zero."""
    return bytes(head[:4]) in _PCAP_MAGICS


def is_capture(head: bytes) -> bool:
    """Whether a file that starts with `head` is a capture (pcapng or
    classic pcap) rather than a raw byte stream."""
    return is_pcapng(head) or is_pcap(head)


@dataclasses.dataclass(frozen=True)
class Packet:
    """One packet of a capture."""

    rx_ns: int  # host wall clock at reception, nanoseconds since the epoch
    data: bytes  # the unstuffed frame, or a damaged record as it arrived
    damage: Optional[str]  # the reason, for a damaged record; None for a frame
    device: str  # the interface's name: the device path when recorded
    interface: int = 0

    def framed(self) -> bytes:
        """The bytes that went over the link: a frame stuffed again with its
        delimiter, a damaged record as it was with its delimiter."""
        if self.damage is None:
            return cobs_encode(self.data) + b"\x00"
        return self.data + b"\x00"


class CaptureWriter:
    """Writes a pcapng capture: `write(frame)` for each message received,
    `write_damaged(record, reason)` for each damaged record.

    A context manager; `close()` flushes and closes the file. What was
    written is flushed to the file at least once a second by a helper
    thread, so a crash loses at most the last second. Safe to use from
    several threads. The blocks are formatted natively, as a `Recording`
    formats them: the two write the same bytes for the same packets.
    """

    def __init__(self, path: PathLike, device: Optional[str] = None,
                 *, flush_every: float = _FLUSH_EVERY_S) -> None:
        self.path = os.fspath(path)
        self._lock = threading.Lock()
        self._file: IO[bytes] = open(self.path, "wb")
        try:
            self._file.write(_pcapng_section("kavro-schema"))
        except BaseException:
            self._file.close()
            raise
        self._interfaces: dict[str, int] = {}
        self.packets = 0  # packets written, damaged records included
        self.damaged = 0  # damaged records among them
        self.lost_damaged = 0  # damaged records a recorder could not keep (its own count)
        self._closed = False
        self._dirty = True
        self._stop = threading.Event()
        self._flush_every = flush_every
        if device is not None:
            self.add_device(device)
        self._flusher = threading.Thread(target=self._flush_loop, name="ks_capture_flush", daemon=True)
        self._flusher.start()

    def add_device(self, device: str) -> int:
        """The interface number for `device`, adding its interface block
        the first time it is named."""
        with self._lock:
            return self._interface_locked(device)

    def _interface_locked(self, device: str) -> int:
        found = self._interfaces.get(device)
        if found is not None:
            return found
        self._check_open()
        self._file.write(_pcapng_interface(device, f"{CAPTURE_FORMAT}; device {device}"))
        number = self._interfaces[device] = len(self._interfaces)
        self._dirty = True
        return number

    def write(self, frame: Any, rx_ns: Optional[int] = None, device: str = "") -> None:
        """Records one received message (a `Frame`, or anything with
        stream_id, seq, ts_ns and payload), timestamped with `rx_ns`, else the
        frame's own `rx_ns`, else now. `device` chooses the interface; the
        first one added when empty."""
        fields = _checked(frame.stream_id, frame.seq, frame.ts_ns, frame.payload)
        if rx_ns is None:
            rx_ns = getattr(frame, "rx_ns", 0) or time.time_ns()
        self._check_time(rx_ns)
        with self._lock:
            iface = self._device_locked(device)
            self._file.write(_pcapng_frame(iface, rx_ns, *fields))
            self.packets += 1
            self._dirty = True

    def write_frame_bytes(self, data: bytes, rx_ns: int, device: str = "") -> None:
        """Records one unstuffed frame given as bytes."""
        self._packet(bytes(data), rx_ns, device, None)

    def write_damaged(self, record: bytes, reason: str, rx_ns: Optional[int] = None,
                      device: str = "") -> None:
        """Records one damaged record: its bytes as they arrived (stuffed,
        without the delimiter) and the reason it was not a message."""
        self._packet(bytes(record), rx_ns if rx_ns is not None else time.time_ns(), device,
                     reason or "unknown")

    @staticmethod
    def _check_time(rx_ns: int) -> None:
        if rx_ns < 0:
            raise ValueError(f"rx_ns must not be negative, got {rx_ns}")

    def _device_locked(self, device: str) -> int:
        self._check_open()
        if device:
            return self._interface_locked(device)
        if self._interfaces:
            return next(iter(self._interfaces.values()))
        return self._interface_locked("")

    def _packet(self, data: bytes, rx_ns: int, device: str, damage: Optional[str]) -> None:
        self._check_time(rx_ns)
        if len(data) > MAX_PACKET_BYTES:
            raise ValueError(f"a packet of {len(data)} bytes is longer than a capture holds ({MAX_PACKET_BYTES})")
        if not data:
            raise ValueError("a packet holds at least one byte")
        with self._lock:
            iface = self._device_locked(device)
            comment = DAMAGED_PREFIX + damage if damage is not None else ""
            self._file.write(_pcapng_packet(iface, rx_ns, data, comment))
            self.packets += 1
            self.damaged += damage is not None
            self._dirty = True

    def write_statistics(self, device: str, *, received: int, dropped: int, delivered: int,
                         start_ns: int, end_ns: int) -> None:
        """Records one interface statistics block for `device`, timestamped
        `end_ns`: from `start_ns` to `end_ns`, `received` frames came in
        (isb_ifrecv), `dropped` of them never reached the capture
        (isb_ifdrop: a recorder that could not keep up) and `delivered`
        were written (isb_usrdeliv). Wireshark shows them as the capture's
        dropped packets."""
        with self._lock:
            self._check_open()
            iface = self._interface_locked(device)
            self._file.write(_pcapng_statistics(iface, start_ns, end_ns, received, dropped, delivered))
            self._dirty = True

    def flush(self) -> None:
        with self._lock:
            if not self._closed and self._dirty:
                self._file.flush()
                self._dirty = False

    def _flush_loop(self) -> None:
        while not self._stop.wait(self._flush_every):
            self.flush()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("the capture is closed")

    def close(self) -> None:
        """Flushes and closes the file. Safe to call more than once."""
        self._stop.set()
        if self._flusher.is_alive() and self._flusher is not threading.current_thread():
            self._flusher.join()
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._file.close()

    def __enter__(self) -> "CaptureWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _BlockSource:
    """The bytes of a capture file, read block by block: exactly as many as
    a block needs, in pieces of at most `_READ_PIECE`, counting the position
    itself (pipes cannot tell theirs). Where the file is a regular one, its
    size is known, and a block that claims more than what is left is found
    out before anything of it is read."""

    def __init__(self, src: IO[bytes], prefix: bytes, name: str) -> None:
        self._src = src
        self._prefix = prefix
        self._name = name
        self.position = 0
        self._read = getattr(src, "read1", src.read)
        # For a regular file: the file offset of position 0, and its size.
        self._base: Optional[int] = None
        self._size = 0
        try:
            fd = src.fileno()
            if stat.S_ISREG(os.fstat(fd).st_mode) and src.seekable():
                self._base = src.tell() - len(prefix)
                self._size = os.fstat(fd).st_size
        except (OSError, AttributeError, ValueError, io.UnsupportedOperation):
            self._base = None

    def fits(self, length: int) -> bool:
        """Whether `length` more bytes can be there: always for a pipe, and
        for a regular file when it holds them (it may still be growing)."""
        if self._base is None:
            return True
        if self._base + self.position + length <= self._size:
            return True
        try:
            self._size = os.fstat(self._src.fileno()).st_size
        except OSError:
            return True  # let the reading find out
        return self._base + self.position + length <= self._size

    def peek(self, ahead: int, size: int) -> Optional[bytes]:
        """The `size` bytes found `ahead` bytes past the position, read
        without moving it; None where the file cannot seek (a pipe)."""
        if self._base is None or self._prefix:
            return None
        try:
            here = self._src.tell()
            self._src.seek(here + ahead)
            data = self._src.read(size)
            self._src.seek(here)
        except OSError as exc:
            raise CaptureError(f"cannot read {self._name}: {exc.strerror or exc}") from None
        return data

    def read(self, size: int) -> bytearray:
        """Up to `size` bytes; fewer only at the end of the file."""
        out = bytearray()
        if self._prefix:
            out += self._prefix[:size]
            self._prefix = self._prefix[size:]
        try:
            while len(out) < size:
                part = self._read(min(size - len(out), _READ_PIECE))
                if not part:
                    break
                out += part
        except OSError as exc:
            raise CaptureError(f"cannot read {self._name}: {exc.strerror or exc}") from None
        self.position += len(out)
        return out


class CaptureReader:
    """Iterates the packets of a capture in file order (`Packet` objects).

    `src` is a path, or a binary file object already open (standard input
    too). `head`: bytes already read from `src`, to be taken as its start.
    After iteration, `packets` counts the packets delivered and `skipped`
    those of another link type. A truncated or corrupt file raises
    `CaptureError` after the last packet that could be read.
    """

    def __init__(self, src: Union[PathLike, IO[bytes]], head: bytes = b"") -> None:
        if isinstance(src, (str, os.PathLike)):
            self.name = os.fspath(src)
            try:
                self._file: IO[bytes] = open(self.name, "rb")
                head = self._file.read(4)
            except OSError as exc:
                raise CaptureError(f"cannot read {self.name}: {exc.strerror}") from None
            self._owned = True
        else:
            self.name = getattr(src, "name", "<stream>")
            self._file = src
            self._owned = False
        # A classic pcap file needs no package; for anything else the
        # reading (and its error) is pcapng's.
        try:
            self._pcapng = None if is_pcap(head) else _pcapng()
        except CaptureError:
            if self._owned:
                self._file.close()
            raise
        self._source = _BlockSource(self._file, head, self.name)
        self.packets = 0
        self.damaged = 0
        self.skipped = 0

    def close(self) -> None:
        if self._owned:
            self._file.close()

    def __enter__(self) -> "CaptureReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Packet]:
        source = self._source
        section: Any = None
        endian = "<"
        while True:
            at = source.position
            head = source.read(8)
            if not head:
                return  # the end of the file, between blocks (an empty file holds no packets)
            if at == 0 and is_pcap(bytes(head[:4])):
                yield from self._pcap(head)
                return
            if at == 0 and not is_pcapng(bytes(head[:4])):
                raise CaptureError(f"{self.name} is not a pcapng capture")
            if self._pcapng is None:
                self._pcapng = _pcapng()
            blocks = self._pcapng.blocks
            if len(head) < 8:
                raise self._truncated(at)
            fixed = 8  # bytes of the block read before its body
            if head[:4] == _PCAPNG_MAGIC:
                # A section header: its byte-order mark tells how every
                # number of the section is written, its own length included.
                bom = source.read(4)
                if len(bom) < 4:
                    raise self._truncated(at)
                if bom == _BOM_BIG:
                    endian = ">"
                elif bom == _BOM_LITTLE:
                    endian = "<"
                else:
                    raise self._corrupt(at, f"byte-order mark {bytes(bom).hex()}")
                kind = _SHB
                fixed = 12
            else:
                kind = struct.unpack(endian + "I", head[:4])[0]
            length = struct.unpack(endian + "I", head[4:8])[0]
            if length % 4 or length < (_SHB_MIN_LENGTH if kind == _SHB else 12):
                raise self._corrupt(at, f"a block length of {length} bytes")
            if length > _MAX_BLOCK:
                # Nothing this system records comes near: a length field that
                # lies, whatever follows it. Reading on would hold the rest of
                # the file for nothing.
                raise self._corrupt(at, f"a block of {length} bytes, longer than any capture holds")
            if not source.fits(length - fixed):
                raise self._truncated(at)  # a block begun and not finished
            if length - fixed > _READ_PIECE:
                # A long block: its closing length is checked first, so that
                # one that lies is found out without reading what it claims.
                end = source.peek(length - fixed - 4, 4)
                if end is not None and len(end) == 4 and struct.unpack(endian + "I", end)[0] != length:
                    trailer = struct.unpack(endian + "I", end)[0]
                    raise self._corrupt(at, f"the block's lengths {length} and {trailer} differ")
            body = source.read(length - fixed)
            if len(body) < length - fixed:
                raise self._truncated(at)
            trailer = struct.unpack(endian + "I", body[-4:])[0]
            del body[-4:]
            if trailer != length:
                raise self._corrupt(at, f"the block's lengths {length} and {trailer} differ")
            try:
                if kind == _SHB:
                    section = blocks.SectionHeader(raw=body, endianness=endian)
                    continue
                if _reserved_for_damage(kind):
                    raise ValueError(f"block type 0x{kind:08x}, a sign of a file mangled in transfer")
                cls = blocks.KNOWN_BLOCKS.get(kind)
                if cls is None:
                    continue  # a block of a kind we have no use for
                block = section.new_member(cls, raw=body)
                if isinstance(block, blocks.EnhancedPacket):
                    packet = self._packet(block)
                elif isinstance(block, blocks.SimplePacket):
                    packet = None  # no interface or time of its own: not ours
                    self.skipped += 1
                else:
                    continue
            except CaptureError:
                raise
            except Exception as exc:
                # The library's decoding of a block whose fields lie (an option
                # running past its block, a number of the wrong size, text that
                # is not UTF-8, ...), or our own reading of it.
                raise self._corrupt(at, str(exc).splitlines()[0] if str(exc) else type(exc).__name__) from None
            if packet is not None:
                self.packets += 1
                self.damaged += packet.damage is not None
                yield packet

    def _pcap(self, head: bytearray) -> Iterator[Packet]:
        """The packets of a classic pcap file, whose first 8 bytes are
        `head`: a file header, then a 16-byte header before each packet."""
        source = self._source
        endian, unit_ns = _PCAP_MAGICS[bytes(head[:4])]
        rest = source.read(_PCAP_HEADER - 8)
        if len(rest) < _PCAP_HEADER - 8:
            raise self._truncated(0)
        # The link type is the low 16 bits; the bits above may describe a
        # frame check sequence, which says nothing of what a packet holds.
        link_type = struct.unpack(endian + "I", rest[12:16])[0] & 0xFFFF
        ours = link_type == LINKTYPE_USER0
        while True:
            at = source.position
            record = source.read(_PCAP_RECORD)
            if not record:
                return
            if len(record) < _PCAP_RECORD:
                raise self._truncated(at)
            seconds, sub, kept, _ = struct.unpack(endian + "IIII", record)
            if kept > MAX_PACKET_BYTES:
                raise self._corrupt(at, f"a packet of {kept} bytes, longer than any capture holds")
            if sub * unit_ns >= 1_000_000_000:
                raise self._corrupt(at, f"a timestamp fraction of {sub} out of its range")
            if not source.fits(kept):
                raise self._truncated(at)
            data = source.read(kept)
            if len(data) < kept:
                raise self._truncated(at)
            if not ours:
                self.skipped += 1
                continue
            self.packets += 1
            yield Packet(seconds * 1_000_000_000 + sub * unit_ns, bytes(data), None, "", 0)

    def _truncated(self, at: int) -> CaptureError:
        return CaptureError(f"{self.name}: the capture is truncated at byte {at}")

    def _corrupt(self, at: int, detail: str) -> CaptureError:
        return CaptureError(f"{self.name}: the capture is corrupt at byte {at}: {detail}")

    def _packet(self, block: Any) -> Optional[Packet]:
        try:
            interface = block.interface
        except KeyError:
            raise CaptureError(
                f"{self.name}: a packet names interface {block.interface_id}, which the capture does not describe"
            ) from None
        if interface.link_type != LINKTYPE_USER0:
            self.skipped += 1
            return None
        units = (block.timestamp_high << 32) | block.timestamp_low
        rx_ns = _to_ns(units, interface)
        damage = None
        for comment in block.options.get_all("opt_comment"):
            if comment.startswith(DAMAGED_PREFIX):
                damage = comment[len(DAMAGED_PREFIX):] or "unknown"
                break
        options = interface.options
        device = options["if_name"] if "if_name" in options else ""
        return Packet(rx_ns, bytes(block.packet_data), damage, device, int(block.interface_id))


def _reserved_for_damage(kind: int) -> bool:
    """Block types that pcapng keeps free so that a file mangled by a
    text-mode transfer (line ends rewritten) is told apart."""
    return kind == 0 or any(low <= kind <= high for low, high in _RESERVED_FOR_DAMAGE)


def _to_ns(units: int, interface: Any) -> int:
    """A timestamp in the interface's units as nanoseconds, exactly where the
    resolution is a power of ten."""
    raw = interface.options["if_tsresol"] if "if_tsresol" in interface.options else None
    code = int(raw[0]) if raw else 6
    if code & 0x80:
        return (units * 1_000_000_000) >> (code & 0x7F)
    if code <= 9:
        return units * int(10 ** (9 - code))
    return units // int(10 ** (code - 9))


def read_packets(path: Union[PathLike, IO[bytes]]) -> Iterator[Packet]:
    """The packets of a capture, damaged records included, in file order.
    Raises `CaptureError` where the file is truncated or corrupt."""
    with CaptureReader(path) as reader:
        yield from reader


def estimate_clock(
    path: Union[PathLike, IO[bytes]],
    clockless_streams: Iterable[int] = (),
    device: Optional[str] = None,
) -> Any:
    """The device clock estimate (a ``ClockEstimate``) from the messages of a
    capture and their `rx_ns`, as the Reader that recorded them had it live,
    leaving out `clockless_streams`. A capture of several devices: name the
    one (`device`, as recorded), since each has a clock of its own."""
    from kavro_schema._creader import ClockEstimator, _frame_from_capture

    estimator = ClockEstimator(clockless_streams)
    for packet in read_packets(path):
        if packet.damage is None and (device is None or packet.device == device):
            frame = _frame_from_capture(packet.data, min(packet.rx_ns, _INT64_MAX))
            if frame is not None:
                estimator.add(frame.stream_id, frame.ts_ns, frame.rx_ns)
    return estimator.snapshot()


def read_capture(path: Union[PathLike, IO[bytes]]) -> Iterator[Any]:
    """The messages of a capture as `Frame` objects, in file order, each with
    `rx_ns` from the file. Damaged records, and packets of ours that do not
    decode, are left out. Raises `CaptureError` where the file is truncated
    or corrupt."""
    from kavro_schema._creader import _frame_from_capture

    for packet in read_packets(path):
        if packet.damage is None:
            # A foreign writer's clock may exceed what a Frame holds.
            frame = _frame_from_capture(packet.data, min(packet.rx_ns, _INT64_MAX))
            if frame is not None:
                yield frame

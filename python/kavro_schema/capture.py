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

Files are read block by block (a capture larger than memory is streamed),
and a truncated or corrupt file raises `CaptureError` once every packet
before the damage has been delivered.

The pcapng blocks are read and written by the ``python-pcapng`` package,
installed with the ``capture`` extra: ``pip install kavro-schema[capture]``.
"""

from __future__ import annotations

import dataclasses
import io
import os
import threading
import time
from collections.abc import Iterator
from typing import IO, Any, Optional, Union

from kavro_schema.wire import cobs_encode, encode_frame

__all__ = [
    "CAPTURE_FORMAT",
    "LINKTYPE_USER0",
    "CaptureError",
    "CaptureReader",
    "CaptureWriter",
    "Packet",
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
_READ_PIECE = 1 << 20
_INT64_MAX = 2**63 - 1  # bytes asked of the file at once while reading a block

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
    several threads.
    """

    def __init__(self, path: PathLike, device: Optional[str] = None,
                 *, flush_every: float = _FLUSH_EVERY_S) -> None:
        pcapng = _pcapng()
        self.path = os.fspath(path)
        self._blocks = pcapng.blocks
        self._lock = threading.Lock()
        self._file: IO[bytes] = open(self.path, "wb")
        try:
            self._shb = self._blocks.SectionHeader(
                options={"shb_userappl": "kavro-schema"}
            )
            self._writer = pcapng.FileWriter(self._file, self._shb)
        except BaseException:
            self._file.close()
            raise
        self._interfaces: dict[str, int] = {}
        self.packets = 0  # packets written, damaged records included
        self.damaged = 0  # damaged records among them
        self.lost_damaged = 0  # damaged records a recorder could not keep (its own count)
        self._closed = False
        self._dirty = False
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
        idb = self._shb.new_member(
            self._blocks.InterfaceDescription,
            link_type=LINKTYPE_USER0,
            snaplen=_SNAPLEN,
            options={
                "if_name": device,
                "if_tsresol": _TSRESOL_NS,
                "opt_comment": [f"{CAPTURE_FORMAT}; device {device}"],
            },
        )
        self._writer.write_block(idb)
        self._interfaces[device] = idb.interface_id
        self._dirty = True
        return int(idb.interface_id)

    def write(self, frame: Any, rx_ns: Optional[int] = None, device: str = "") -> None:
        """Records one received message (a `Frame`, or anything with
        stream_id, seq, ts_ns and payload), timestamped with `rx_ns`, else the
        frame's own `rx_ns`, else now. `device` chooses the interface; the
        first one added when empty."""
        data = encode_frame(frame.stream_id, frame.seq, frame.ts_ns, frame.payload)
        if rx_ns is None:
            rx_ns = getattr(frame, "rx_ns", 0) or time.time_ns()
        self._packet(data, rx_ns, device, None)

    def write_frame_bytes(self, data: bytes, rx_ns: int, device: str = "") -> None:
        """Records one unstuffed frame given as bytes."""
        self._packet(bytes(data), rx_ns, device, None)

    def write_damaged(self, record: bytes, reason: str, rx_ns: Optional[int] = None,
                      device: str = "") -> None:
        """Records one damaged record: its bytes as they arrived (stuffed,
        without the delimiter) and the reason it was not a message."""
        self._packet(bytes(record), rx_ns if rx_ns is not None else time.time_ns(), device,
                     reason or "unknown")

    def _packet(self, data: bytes, rx_ns: int, device: str, damage: Optional[str]) -> None:
        if rx_ns < 0:
            raise ValueError(f"rx_ns must not be negative, got {rx_ns}")
        with self._lock:
            self._check_open()
            if device:
                iface = self._interface_locked(device)
            elif self._interfaces:
                iface = next(iter(self._interfaces.values()))
            else:
                iface = self._interface_locked("")
            options = {"opt_comment": [DAMAGED_PREFIX + damage]} if damage is not None else {}
            epb = self._shb.new_member(
                self._blocks.EnhancedPacket,
                interface_id=iface,
                timestamp_high=(rx_ns >> 32) & 0xFFFFFFFF,
                timestamp_low=rx_ns & 0xFFFFFFFF,
                packet_len=len(data),
                packet_data=data,
                options=options,
            )
            self._writer.write_block(epb)
            self.packets += 1
            self.damaged += damage is not None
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


class _PieceReader(io.RawIOBase):
    """A read-only view of a binary file that reads at most `_READ_PIECE`
    bytes at a time and counts its position itself. A block length field
    that lies (a corrupt or truncated file) then runs into the end of the
    file instead of making the reader allocate that much at once, and pipes
    (which cannot tell their position) can be read too."""

    def __init__(self, src: IO[bytes], prefix: bytes = b"") -> None:
        super().__init__()
        self._src = src
        self._prefix = prefix
        self.position = 0

    def readable(self) -> bool:
        return True

    def tell(self) -> int:
        return self.position

    def read(self, size: int = -1) -> bytes:
        if size is None or size < 0:
            raise ValueError("only bounded reads")
        parts = []
        want = size
        if self._prefix and want:
            part, self._prefix = self._prefix[:want], self._prefix[want:]
            parts.append(part)
            want -= len(part)
        read = getattr(self._src, "read1", self._src.read)
        while want > 0:
            part = read(min(want, _READ_PIECE))
            if not part:
                break
            parts.append(part)
            want -= len(part)
        data = b"".join(parts)
        self.position += len(data)
        return data


class CaptureReader:
    """Iterates the packets of a capture in file order (`Packet` objects).

    `src` is a path, or a binary file object already open (standard input
    too). `head`: bytes already read from `src`, to be taken as its start.
    After iteration, `packets` counts the packets delivered and `skipped`
    those of another link type. A truncated or corrupt file raises
    `CaptureError` after the last packet that could be read.
    """

    def __init__(self, src: Union[PathLike, IO[bytes]], head: bytes = b"") -> None:
        self._pcapng = _pcapng()
        if isinstance(src, (str, os.PathLike)):
            self.name = os.fspath(src)
            try:
                self._file: IO[bytes] = open(self.name, "rb")
            except OSError as exc:
                raise CaptureError(f"cannot read {self.name}: {exc.strerror}") from None
            self._owned = True
        else:
            self.name = getattr(src, "name", "<stream>")
            self._file = src
            self._owned = False
        self._stream = _PieceReader(self._file, head)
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
        pcapng = self._pcapng
        blocks = pcapng.blocks
        try:
            head = self._stream.read(4)
        except OSError as exc:
            raise CaptureError(f"cannot read {self.name}: {exc.strerror}") from None
        if not head:
            return  # an empty file holds no packets
        if not is_pcapng(head):
            raise CaptureError(f"{self.name} is not a pcapng capture")
        self._stream = _PieceReader(self._file, head)
        self._stream.position = 0
        scanner = pcapng.FileScanner(self._stream)
        it = iter(scanner)
        while True:
            at = self._stream.position
            try:
                block = next(it)
            except StopIteration:
                return
            except OSError as exc:
                raise CaptureError(f"cannot read {self.name}: {exc.strerror}") from None
            except pcapng.exceptions.TruncatedFile:
                raise CaptureError(
                    f"{self.name}: the capture is truncated at byte {at}"
                ) from None
            except (pcapng.exceptions.PcapngLoadError, ValueError, KeyError, IndexError,
                    OverflowError, UnicodeDecodeError) as exc:
                # The library's own word on a bad block, or its decoding of
                # a block that lies about its fields.
                detail = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
                raise CaptureError(
                    f"{self.name}: the capture is corrupt at byte {at}: {detail}"
                ) from None
            if isinstance(block, blocks.EnhancedPacket):
                packet = self._packet(block, blocks)
            elif isinstance(block, blocks.SimplePacket):
                packet = None  # no interface or time of its own: not ours
                self.skipped += 1
            else:
                continue
            if packet is not None:
                self.packets += 1
                self.damaged += packet.damage is not None
                yield packet

    def _packet(self, block: Any, blocks: Any) -> Optional[Packet]:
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

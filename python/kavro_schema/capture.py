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

Captures are read natively (`CaptureReader` for packets, `read_columns`
for the messages as `Columns` batches) and written natively (`Recording`
as a Reader's frames arrive, ``Reader(path, record=Recording("run.pcapng"))``,
with no Python object per packet; `CaptureWriter` for packets a Python
program holds, the same bytes for the same packets), without the
interpreter lock and without any package beyond this one.
"""

from __future__ import annotations

import dataclasses
import os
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
    "CaptureColumns",
    "CaptureReader",
    "CaptureWriter",
    "Packet",
    "Recording",
    "is_capture",
    "is_pcap",
    "is_pcapng",
    "read_capture",
    "read_columns",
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
_INT64_MAX = 2**63 - 1
# The longest packet a capture holds: four times the receive cap of a Reader
# (the longest record a link delivers), and decode's own longest record. The
# writer refuses longer ones, and the reader takes a longer block for a length
# field that lies: reading it would hold that much of the file.
MAX_PACKET_BYTES = 64 << 20

PathLike = Union[str, "os.PathLike[str]"]


class CaptureError(Exception):
    """A capture file that cannot be read (further): truncated, corrupt, or
    not a pcapng file. The message is one line."""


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


_PACKET_BATCH = 1 << 20  # bytes of packets read natively at once
_COLUMNS_BATCH = 1 << 20  # bytes of packets decoded into one Columns batch (its arrays stay in cache)


def _native_file(file: IO[bytes], name: str, head: bytes) -> Any:
    from kavro_schema._creader import _CaptureFile

    return _CaptureFile(file, name, bytes(head))


def _fault() -> Any:
    from kavro_schema._creader import _CaptureFault

    return _CaptureFault


class CaptureReader:
    """Iterates the packets of a capture in file order (`Packet` objects).

    `src` is a path, or a binary file object already open (standard input
    too). `head`: bytes already read from `src`, to be taken as its start.
    After iteration, `packets` counts the packets delivered and `skipped`
    those of another link type. A truncated or corrupt file raises
    `CaptureError` after the last packet that could be read.

    The file is read and its blocks checked natively, in batches, without
    the interpreter lock; only the `Packet` objects are made in Python.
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
        try:
            # A file opened by its descriptor is named by the number.
            self._native = _native_file(self._file, str(self.name), head)
        except BaseException:
            self.close()
            raise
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
        native = self._native
        fault = _fault()
        while True:
            try:
                batch = native.packets(_PACKET_BATCH)
            except fault as exc:
                self.skipped = native.skipped_count
                raise CaptureError(str(exc)) from None
            self.skipped = native.skipped_count
            if not batch:
                return
            for rx_ns, data, damage, device, interface in batch:
                self.packets += 1
                self.damaged += damage is not None
                yield Packet(rx_ns, data, damage, device, interface)


class CaptureColumns:
    """The messages of a capture as `Columns` batches, decoded natively
    without a Python object per packet, in bounded memory whatever the
    file's size: iterate it for the batches, in file order.

    Each packet is decoded by itself, as `kavro-schema decode` decodes a
    capture: a frame as the record it was on the link, a damaged record's
    bytes as they arrived (counted damaged by the reason the decoder finds,
    its line logged as a stream decoder logs it). Every batch has a device
    column: message i came from ``devices[cols.device[i]]`` (an interface's
    name, or "interface N" for one without; a classic pcap file has one
    device, "interface 0"), and its rx_ns is its packet's time (at most the
    largest int64).

    `src` and `head` are as for `CaptureReader`; `batch_bytes` is about how
    many bytes of packets make one batch. `stats()` gives the decoder's
    figures per device (a `DecoderStats` and its per-stream figures), and
    `packets`, `damaged` and `skipped` count the packets as `CaptureReader`
    does. A truncated or corrupt file raises `CaptureError` once every
    batch before the damage has been delivered.
    """

    def __init__(self, src: Union[PathLike, IO[bytes]], head: bytes = b"",
                 *, batch_bytes: int = _COLUMNS_BATCH) -> None:
        if batch_bytes < 1:
            raise ValueError(f"batch_bytes must be positive, got {batch_bytes}")
        self._reader = CaptureReader(src, head)
        self.name = self._reader.name
        self._native = self._reader._native
        self._batch = batch_bytes

    def close(self) -> None:
        self._reader.close()

    def __enter__(self) -> "CaptureColumns":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Any]:
        native = self._native
        fault = _fault()
        while True:
            try:
                cols = native.columns(self._batch)
            except fault as exc:
                raise CaptureError(str(exc)) from None
            if cols is None:
                return
            yield cols

    @property
    def devices(self) -> list[str]:
        """The devices named so far, by the numbers of the device column."""
        return list(self._native.devices)

    @property
    def packets(self) -> int:
        return int(self._native.packet_count)

    @property
    def damaged(self) -> int:
        return int(self._native.damaged_count)

    @property
    def skipped(self) -> int:
        return int(self._native.skipped_count)

    def rx_range(self) -> Optional[tuple[int, int]]:
        """The earliest and latest packet time read (None before the first)."""
        found = self._native.rx_range
        return None if found is None else (int(found[0]), int(found[1]))

    def stats(self) -> dict[Optional[str], tuple[Any, dict[int, Any]]]:
        """Per device, in the order of their first packets: its
        `DecoderStats` and its figures per stream (`StreamStats` by stream
        id). The devices beyond the first 1024 are counted together, under
        None."""
        return {label: (stats, streams) for label, stats, streams in self._native.accounts()}


def read_columns(path: Union[PathLike, IO[bytes]], *, batch_bytes: int = _COLUMNS_BATCH) -> CaptureColumns:
    """The messages of a capture as `Columns` batches with a device column
    (a `CaptureColumns`: iterate it; a context manager). Raises
    `CaptureError` where the file is truncated or corrupt, once every batch
    before the damage has been delivered."""
    return CaptureColumns(path, batch_bytes=batch_bytes)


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

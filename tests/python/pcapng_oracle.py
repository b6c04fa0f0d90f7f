"""The reader of captures as it was before reading went native: block by
block in Python, the blocks' fields decoded by python-pcapng. Kept for the
tests alone, as the reference the native reader is held to: the same
packets where both read a file, the same one-line error where both stop."""

from __future__ import annotations

import io
import os
import stat
import struct
import warnings
from collections.abc import Iterator
from typing import IO, Any, Optional, Union

from kavro_schema.capture import (
    DAMAGED_PREFIX,
    LINKTYPE_USER0,
    MAX_PACKET_BYTES,
    CaptureError,
    Packet,
    is_pcap,
    is_pcapng,
)

PathLike = Union[str, "os.PathLike[str]"]
_PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"
_READ_PIECE = 1 << 20  # bytes asked of the file at once while reading a block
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
_PCAP_MAGICS = {
    b"\xd4\xc3\xb2\xa1": ("<", 1000),
    b"\xa1\xb2\xc3\xd4": (">", 1000),
    b"\x4d\x3c\xb2\xa1": ("<", 1),
    b"\xa1\xb2\x3c\x4d": (">", 1),
}
_PCAP_HEADER = 24  # magic, version, time zone, accuracy, snapshot length, link type
_PCAP_RECORD = 16  # seconds, subseconds, length kept, length on the wire


def _pcapng() -> Any:
    import pcapng  # type: ignore[import-untyped]

    return pcapng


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


def read_all(src: Union[PathLike, IO[bytes]]) -> tuple[list[Packet], Optional[str]]:
    """The packets this reader reads from `src`, and the error that ended
    the reading. python-pcapng's warnings of a file that bends the format
    (an option repeated) stay warnings, as they were for a user."""
    from pcapng.strictness import PcapngStrictnessWarning  # type: ignore[import-untyped]

    got = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PcapngStrictnessWarning)
        try:
            with CaptureReader(src) as reader:
                for p in reader:
                    got.append(p)
        except CaptureError as exc:
            return got, str(exc)
    return got, None

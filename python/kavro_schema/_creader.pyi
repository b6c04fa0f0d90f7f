"""Native GIL-free CDC-ACM frame reader for kavro_schema."""

import os
from collections.abc import Buffer, Callable, Iterable, Iterator, Mapping, Sequence
from types import TracebackType
from typing import Any, Self, final

from kavro_schema.schema import Schema
from kavro_schema.stats import ClockEstimate, DecoderStats, LinkStats, RecordingStats, StreamStats

@final
class Frame:
    """One received message, read-only; made only by the module.

    bytes(frame) and memoryview(frame) give its payload without a copy; a
    writable buffer is refused with BufferError.
    """

    @property
    def stream_id(self) -> int:
        """stream identifier, unsigned 32-bit"""
    @property
    def seq(self) -> int:
        """sequence number in its stream, unsigned 32-bit"""
    @property
    def ts_ns(self) -> int:
        """the sender's timestamp, signed 64-bit nanoseconds"""
    @property
    def payload(self) -> memoryview:
        """the payload, a read-only memoryview sharing the decoded bytes (no copy)"""
    @property
    def rx_ns(self) -> int:
        """Host wall clock (as time.time_ns()) when the chunk completing this
        frame was read; the capture's time for frames read from a capture; 0
        for frames decoded from bytes."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class Columns:
    """An immutable batch of messages stored as columns; made only by the module.

    Each column is a read-only memoryview over native memory that keeps the
    batch alive: stream_id and seq (format "I"), ts_ns and rx_ns ("q"),
    payload_offsets ("Q", len + 1 entries) and payloads ("B"); host_ns ("q")
    where the batch came with a device clock estimate, else None.
    """

    @property
    def stream_id(self) -> memoryview: ...
    @property
    def seq(self) -> memoryview: ...
    @property
    def ts_ns(self) -> memoryview: ...
    @property
    def rx_ns(self) -> memoryview: ...
    @property
    def payload_offsets(self) -> memoryview: ...
    @property
    def payloads(self) -> memoryview: ...
    @property
    def host_ns(self) -> memoryview | None:
        """ts_ns on the host's wall clock by the device clock estimate the
        batch came with (0 where a message has no clock); None without one."""
    @property
    def nbytes(self) -> int: ...
    @property
    def device(self) -> memoryview | None:
        """The ReaderGroup member of each message (format "I"); None for a
        batch that did not come from a group."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> Frame: ...
    def __iter__(self) -> Iterator[Frame]: ...
    def where(self, *, stream_id: int | None = None, device: int | None = None) -> Columns: ...
    def to_numpy(self) -> dict[str, Any]: ...
    def to_pandas(self) -> Any: ...
    def to_arrow(self) -> Any: ...

class Recording:
    """A pcapng capture written natively as devices' frames arrive: give it
    to Reader(record=) or ReaderGroup.add(record=). OSError when the file
    cannot be created."""

    def __init__(
        self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, buffer_bytes: int = 16 << 20,
        flush_every: float = 0.25,
    ) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    @property
    def error(self) -> str | None:
        """The first write error (one line), or None."""
    def add_device(self, device: str | bytes | bytearray) -> int:
        """The interface number of device, added the first time it is named."""
    def write_frame(self, device: int, rx_ns: int, stream_id: int, seq: int, ts_ns: int,
                    payload: bytes | bytearray | str) -> None:
        """Records one message of device (its interface number); never waits."""
    def write_damaged(self, device: int, rx_ns: int, reason: bytes | bytearray | str,
                      record: bytes | bytearray | str) -> None:
        """Records one damaged record of device as it arrived; never waits."""
    def stats(self) -> tuple[RecordingStats, ...]:
        """Per device, in the order they were added."""
    def close(self) -> None:
        """Writes what waits and each device's statistics, and closes the
        file. OSError naming the path when a write failed."""
    def __enter__(self) -> Recording: ...
    def __exit__(self, *exc: object) -> None: ...

def _pcapng_section(application: bytes | bytearray | str) -> bytes: ...
def _pcapng_interface(name: bytes | bytearray | str, comment: bytes | bytearray | str) -> bytes: ...
def _pcapng_packet(interface: int, ts_ns: int, data: bytes | bytearray | str,
                   comment: bytes | bytearray | str) -> bytes: ...
def _pcapng_frame(interface: int, rx_ns: int, stream_id: int, seq: int, ts_ns: int,
                  payload: bytes | bytearray | str) -> bytes: ...
def _pcapng_statistics(interface: int, start_ns: int, end_ns: int, received: int, dropped: int,
                       delivered: int) -> bytes: ...

class Reader:
    """A live link to one serial device (see the module's documentation).

    Raises TypeError for arguments of the wrong type or out of range, and
    ValueError for a path with a zero byte in it.
    """

    def __init__(
        self,
        path: bytes | bytearray | str,
        max_depth: int = 4096,
        keep_damaged: int = 0,
        *,
        columns: bool = False,
        clockless_streams: Iterable[int] = (),
        exclusive: bool = True,
        record: Recording | None = None,
    ) -> None:
        """exclusive (the default) takes the device alone with an advisory lock
        (flock) while it is open; a device another program holds so is retried
        as an absent one, each refused open counted in stats().port_busy.
        exclusive=False shares it as any terminal is. record: a Recording that
        the I/O thread writes every message and damaged record to."""
    def start(self) -> None:
        """Starts the I/O thread. RuntimeError when the thread cannot be made."""
    def stop(self) -> None:
        """Stops the I/O thread, closes the device and wakes every waiter."""
    def poll_batch(self, timeout_ms: int, max_frames: int = 0) -> list[Frame]:
        """The oldest queued frames, at most max_frames (0: all); waits up to
        timeout_ms while none are queued. TypeError for bad arguments."""
    def poll_columns(
        self, timeout_ms: int, max_frames: int = 0, *, min_frames: int = 0
    ) -> Columns:
        """As poll_batch, as one Columns batch. On the column path, min_frames
        above 1 waits until that many are queued (at most max_frames and half
        of max_depth) or timeout_ms has passed."""
    def send(
        self, stream_id: int, seq: int, ts_ns: int, payload: bytes | bytearray | str
    ) -> None:
        """Queues one message for the device; never waits, never raises because
        of the link. TypeError for bad arguments."""
    def send_fields(
        self,
        schema: Schema,
        stream: int | str,
        fields: Mapping[str, Any],
        *,
        seq: int | None = None,
        ts_ns: int | None = None,
    ) -> int:
        """Encodes fields by the schema's description of stream (an id or a
        name) and queues the message as send does; seq counted per stream
        from 1 unless given (a given one sets the count), ts_ns the current
        time unless given. Returns the seq sent. ValueError (one line) for a
        stream not described or fields it cannot encode: nothing is sent."""
    def dropped(self) -> int:
        """Frames the max_depth bound has discarded so far."""
    def take_damaged(self) -> tuple[list[tuple[int, str, bytes]], int]:
        """The damaged records kept since the last call, when made with
        keep_damaged (a bound in bytes, each record counted as its length
        plus 256): [(rx_ns, reason, record as it arrived)], and how many did
        not fit."""
    def stats(self) -> LinkStats:
        """A snapshot of the link's counters."""
    def stream_stats(self) -> dict[int, StreamStats]:
        """The figures of each stream seen, by stream id."""
    def clock(self) -> ClockEstimate:
        """The estimate of the device's clock against the host's wall clock
        and of the link's latency; restarted on a reopen or a clock jump."""
    @property
    def connected(self) -> bool:
        """Whether the device is open now."""
    @property
    def columns(self) -> bool:
        """Whether the Reader takes the column path (columns=True): its I/O
        thread decodes into columns, for poll_columns."""
    def _ready_at(self, min_frames: int, max_frames: int = 0) -> bool:
        """On the column path, until the next take fileno() turns readable only
        once min_frames are queued (within max_frames and half of max_depth);
        True when they are already. The message path: always True."""
    def fileno(self) -> int:
        """A descriptor that polls readable while frames are queued or the
        Reader is stopped (level-triggered), for selectors and event loops.
        The same descriptor for the Reader's life; owned by the Reader: never
        close it, and stop watching it before the Reader is freed. OSError
        when it cannot be made."""
    def __enter__(self) -> Self:
        """Starts the Reader and returns it."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        """Stops the Reader."""
    def __iter__(self) -> Self:
        """The Reader itself: frames one by one."""
    def __next__(self) -> Frame:
        """The next frame, waiting for it while the Reader runs;
        StopIteration once it is stopped and nothing is queued."""

def _columns_slice(cols: Columns, begin: int, end: int) -> Columns: ...
def _columns_join(batches: Sequence[Columns]) -> Columns: ...

class GroupMember:
    """One device of a ReaderGroup, as ReaderGroup.add returns it."""

    @property
    def index(self) -> int:
        """The member's number in the group: the device of its frames."""
    @property
    def path(self) -> str: ...
    @property
    def connected(self) -> bool: ...
    def send(
        self, stream_id: int, seq: int, ts_ns: int, payload: bytes | bytearray | str
    ) -> None: ...
    def send_fields(
        self,
        schema: Schema,
        stream: int | str,
        fields: Mapping[str, Any],
        *,
        seq: int | None = None,
        ts_ns: int | None = None,
    ) -> int:
        """As Reader.send_fields, to this device."""
    def dropped(self) -> int: ...
    def stats(self) -> LinkStats: ...
    def stream_stats(self) -> dict[int, StreamStats]: ...
    def clock(self) -> ClockEstimate:
        """The estimate of this device's clock, as Reader.clock() gives it."""
    def take_damaged(self) -> tuple[list[tuple[int, str, bytes]], int]: ...
    def remove(self) -> None:
        """Takes the device out of the group and closes it."""
    def close(self) -> None:
        """Same as remove()."""

class ReaderGroup:
    """Many devices served by one native I/O thread."""

    def __init__(self, max_depth: int = 65536, *, coalesce_us: int = 0) -> None: ...
    def add(
        self,
        path: bytes | bytearray | str,
        *,
        keep_damaged: int = 0,
        clockless_streams: Iterable[int] = (),
        exclusive: bool = True,
        record: Recording | None = None,
    ) -> GroupMember: ...
    def members(self) -> list[GroupMember]: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    @property
    def running(self) -> bool: ...
    def poll_columns(
        self, timeout_ms: int, max_frames: int = 0, *, min_frames: int = 0
    ) -> Columns:
        """Every member's oldest queued frames as one Columns with a device column.
        min_frames above 1 waits until that many are queued across the members
        (at most max_frames and half of max_depth) or timeout_ms has passed."""
    def poll_batch(self, timeout_ms: int, max_frames: int = 0) -> list[tuple[int, Frame]]:
        """As poll_columns, as (member index, Frame) pairs."""
    def dropped(self) -> int: ...
    def fileno(self) -> int: ...
    def _loop_figures(self) -> dict[str, int]: ...
    def _taker(self) -> Callable[[], Columns]: ...
    def _ready_at(self, min_frames: int, max_frames: int = 0) -> bool:
        """Until the next take fileno() turns readable only once min_frames are
        queued across the members (within max_frames and half of max_depth);
        True when they are already."""
    def _poll_split(self, timeout_ms: int, max_frames: int = 0) -> list[tuple[int, Columns]]: ...
    def __len__(self) -> int: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None: ...

class StreamDecoder:
    """Decodes a byte stream piece by piece. TypeError for an argument of the
    wrong type or out of range."""

    def __init__(
        self, max_record_bytes: int = 16777216, *, clockless_streams: Iterable[int] = ()
    ) -> None: ...
    def feed(self, data: bytes | bytearray | memoryview | str, *, rx_ns: int = 0) -> list[Frame]:
        """The frames that data completes; rx_ns (when the bytes were
        received) becomes their rx_ns and feeds clock(). TypeError for another
        type; ValueError once closed."""
    def feed_columns(
        self, data: bytes | bytearray | memoryview | str, *, rx_ns: int = 0
    ) -> Columns:
        """As feed, as one Columns batch."""
    def clock(self) -> ClockEstimate:
        """The device clock estimate from the frames fed with an rx_ns."""
    def flush(self) -> int:
        """Drops the unfinished record; returns its length in bytes."""
    def close(self) -> int:
        """As flush, and no more feeding (ValueError)."""
    def stats(self) -> DecoderStats:
        """A snapshot of the decoder's counters."""
    def stream_stats(self) -> dict[int, StreamStats]:
        """The figures of each stream seen, by stream id."""

class ClockEstimator:
    """The estimate of one device's clock from (stream_id, ts_ns, rx_ns) of
    its messages in order of arrival, as a Reader keeps for its link.
    TypeError for arguments of the wrong type or out of range."""

    def __init__(self, clockless_streams: Iterable[int] = ()) -> None: ...
    def add(self, stream_id: int, ts_ns: int, rx_ns: int) -> None: ...
    def add_frames(self, frames: Iterable[Any]) -> None: ...
    def add_columns(self, columns: Columns) -> None: ...
    def restart(self) -> None: ...
    def snapshot(self) -> ClockEstimate: ...

def deframe(data: bytes | bytearray | str) -> tuple[list[Frame], int]:
    """Decodes the frames in a captured byte stream; returns (frames, consumed).

    consumed counts bytes: for a str, bytes of its UTF-8 encoding, not
    characters. To keep the unfinished tail of a str, slice its encoding:
    data.encode()[consumed:]. TypeError for any other type of data.
    """

def deframe_columns(data: bytes | bytearray | str) -> tuple[Columns, int]:
    """Decodes the frames in a captured byte stream into one batch of columns;
    returns (columns, consumed), consumed counted as for deframe. TypeError
    for any other type of data."""

def _frame_from_capture(frame: bytes, rx_ns: int) -> Frame | None: ...
def _wire_records(columns: Columns) -> bytes: ...
def _encode_framed(stream_id: int, seq: int, ts_ns: int, payload: Buffer) -> bytes: ...
def _encode_frame(stream_id: int, seq: int, ts_ns: int, payload: Buffer) -> bytes: ...
def _route_log(routed: bool) -> None: ...
def _log_routed() -> bool: ...
def _take_log_lines() -> tuple[list[tuple[int, str]], int]: ...
def _wait_log_lines(timeout_ms: int, since_generation: int) -> bool: ...
def _wake_log_waiters() -> None: ...
def _log_wake_generation() -> int: ...
def _ts_range(batch: Columns) -> tuple[int, int] | None: ...
def _csv_rows(batch: Columns, host: bool, streams: Iterable[int] | None,
              devices: list[str] | None = None) -> str: ...

class _CaptureFault(ValueError): ...

class _CaptureFile:
    def __init__(self, file: Any, name: str, head: bytes) -> None: ...
    def packets(self, budget: int) -> list[tuple[int, bytes, str | None, str, int]]: ...
    def columns(self, budget: int) -> Columns | None: ...
    @property
    def packet_count(self) -> int: ...
    @property
    def damaged_count(self) -> int: ...
    @property
    def skipped_count(self) -> int: ...
    @property
    def classic(self) -> bool: ...
    @property
    def devices(self) -> list[str]: ...
    @property
    def rx_range(self) -> tuple[int, int] | None: ...
    def accounts(self) -> list[tuple[str | None, DecoderStats, dict[int, StreamStats]]]: ...
def _set_log_deliverer(deliverer: Callable[[], None] | None) -> None: ...

"""Snapshots of what a link and a decoder have seen: immutable, with a plain
``dict`` form for JSON.

``Reader.stats()`` gives a ``LinkStats``, ``Reader.stream_stats()`` and
``StreamDecoder.stream_stats()`` a ``StreamStats`` per stream id, and
``StreamDecoder.stats()`` a ``DecoderStats``, and ``Reader.clock()`` (also
``StreamDecoder.clock()``, ``ClockEstimator.snapshot()``) a ``ClockEstimate``,
``Recording.stats()`` a ``RecordingStats`` per device. Every figure is a running total
from the moment the Reader or decoder was made; ``stop()`` and ``start()``
reset none of them.

Sequence numbers: each stream's ``seq`` goes up by one per message and wraps
from 4294967295 to 0 (the wrap is counted as in order). A forward jump of up
to 2**20 counts the skipped numbers as ``missing``; a larger jump, or a jump
back by 64 or more, is a ``restart`` of the sender's count (a device that
rebooted), with nothing missing, once the stream's next message goes on from
the new number. A lone message that far away (an old one turning up late) is
counted in ``out_of_order`` and changes nothing else; until the next message
shows which it is, it counts in ``messages`` only. A message up to 63
numbers behind the newest is late: it fills a hole (``out_of_order``, and
``missing`` goes down by one) or repeats a number already seen
(``duplicates``). At most 1024
streams are tracked, the first ones seen; messages of any further stream are
counted in ``untracked_messages`` and ``untracked_bytes``.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any


_DAMAGE_FIELDS = (
    "damaged_cobs",
    "damaged_too_short",
    "damaged_header_len",
    "damaged_crc",
    "damaged_header",
)


def _damaged(obj: object) -> int:
    return sum(int(getattr(obj, name)) for name in _DAMAGE_FIELDS)


def _as_dict(obj: object) -> dict[str, int | bool | str]:
    return {f.name: getattr(obj, f.name) for f in dataclasses.fields(obj)}  # type: ignore[arg-type]


@dataclass(frozen=True, slots=True)
class LinkStats:
    """One snapshot of a Reader's link (``Reader.stats()``)."""

    connected: bool
    """The device is open now."""
    usb_state: str
    """The USB gadget state last read on this machine ("" when none)."""
    opens: int
    """Successful opens of the device, the first included."""
    links_lost: int
    """Links dropped after a read or write failure, a hang-up or the peer closing."""
    reopen_attempts: int
    reopen_failures: int
    watchdog_configured_edge: int
    """Reopens asked for because the USB gadget had just been configured."""
    watchdog_stuck_writes: int
    """Reopens asked for because writes were stuck while configured."""
    watchdog_retry_absent: int
    """Retries of a device that was closed or absent."""
    port_busy: int
    """Opens refused because another program held the device (``Reader(exclusive=True)``,
    the default): each retry counts."""
    bytes_received: int
    """Raw bytes read from the device."""
    records_received: int
    """Good messages decoded, before the queue bound (``dropped()``)."""
    damaged_cobs: int
    damaged_too_short: int
    damaged_header_len: int
    damaged_crc: int
    damaged_header: int
    oversize_records: int
    """Unfinished records thrown away at the receive cap."""
    oversize_bytes: int
    frames_written_control: int
    frames_written_bulk: int
    bytes_written_control: int
    bytes_written_bulk: int
    queued_control: int
    """Messages waiting to be written on the control lane now (a level, not a total)."""
    queued_bulk: int
    """The same on the bulk lane."""
    stalls: int
    recoveries: int
    congestion_events: int
    keyframes_only_activations: int
    door_dropped: int
    """Sends refused while the link was stalled."""
    gate_shed: int
    """Video frames shed at the keyframes-only gate."""
    evicted_control: int
    evicted_bulk: int
    bad_lane_dropped: int
    inbox_dropped: int
    """Received messages discarded by the queue bound; the same as ``Reader.dropped()``."""
    untracked_messages: int
    untracked_bytes: int
    log_lines_lost: int
    """Process-wide: library lines that did not fit the queue to ``logging``."""
    recording_lost: int = 0
    """Frames and damaged records of this device its ``Recording`` could not
    keep (the writer fell behind); 0 when not recording."""

    @property
    def damaged(self) -> int:
        """Damaged records, every reason together (the receive cap's are apart)."""
        return _damaged(self)

    def as_dict(self) -> dict[str, int | bool | str]:
        """Every field by name, for JSON."""
        return _as_dict(self)


@dataclass(frozen=True, slots=True)
class RecordingStats:
    """What a ``Recording`` did with one device's packets
    (``Recording.stats()``): written, and not kept because the writer fell
    behind. The capture's statistics block for the device says the same."""

    device: str
    frames: int
    """Messages written."""
    damaged: int
    """Damaged records written."""
    frames_lost: int
    damaged_lost: int

    def as_dict(self) -> dict[str, int | bool | str]:
        """Every field by name, for JSON."""
        return _as_dict(self)


@dataclass(frozen=True, slots=True)
class StreamStats:
    """What one stream has sent, by its sequence numbers."""

    stream_id: int
    messages: int
    """Every message of the stream, late and repeated ones included."""
    payload_bytes: int
    first_seq: int
    last_seq: int
    """The newest number in sequence order since the stream began or restarted."""
    missing: int
    out_of_order: int
    duplicates: int
    restarts: int

    def as_dict(self) -> dict[str, int | bool | str]:
        """Every field by name, for JSON."""
        return _as_dict(self)


@dataclass(frozen=True, slots=True)
class DecoderStats:
    """One snapshot of a ``StreamDecoder``."""

    bytes_fed: int
    bytes_pending: int
    """Bytes of an unfinished record kept for the next ``feed``."""
    records_received: int
    damaged_cobs: int
    damaged_too_short: int
    damaged_header_len: int
    damaged_crc: int
    damaged_header: int
    oversize_records: int
    """Unfinished records longer than the decoder's cap, thrown away."""
    oversize_bytes: int
    unfinished_records: int
    """Unfinished records found at ``flush()`` or ``close()``."""
    unfinished_bytes: int
    untracked_messages: int
    untracked_bytes: int

    @property
    def damaged(self) -> int:
        """Damaged records, every reason together."""
        return _damaged(self)

    def as_dict(self) -> dict[str, int | bool | str]:
        """Every field by name, for JSON."""
        return _as_dict(self)


def _round_half_away(x: float) -> int:
    # As the library rounds (llround), so Python and native conversions agree.
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


@dataclass(frozen=True, slots=True)
class ClockEstimate:
    """The device's clock on the host's wall clock, and the link's latency.

    Every message arrives at ``rx_ns = host_time(ts_ns) + latency`` with a
    latency never below zero, so the estimate follows the lower envelope of
    ``rx_ns - ts_ns``: ``offset_ns`` and ``drift_ppm`` describe that line.
    The offset includes the link's least latency (only the sum can be seen
    from the host), so latencies are measured from the fastest deliveries.
    It restarts when the device's clock jumps (back, or forward beyond what
    the host's clock saw) and when the link is reopened.
    """

    valid: bool
    """An estimate exists: the messages span two buckets (0.1 s) of device time."""
    offset_ns: int
    """host_time(ts) - ts at the newest device time seen (``ref_ts_ns``)."""
    drift_ppm: float
    """How much faster the device's clock runs than the host's, in parts per million."""
    samples: int
    """Messages the estimate rests on since it (re)started."""
    window_s: float
    """Device time spanned by the samples the line is fitted to, in seconds."""
    uncertainty_ns: int
    """Median height of the short-interval minima above the line: how tightly the
    envelope is pinned; a host time is rarely off by more than this."""
    latency_min_ns: int
    latency_median_ns: int
    latency_p99_ns: int
    """Latency (``rx_ns - host_time(ts_ns)``) seen recently (a histogram whose
    counts halve every 2**20 messages), about 6 % resolution."""
    latency_samples: int
    restarts: int
    """Clock jumps and reopened links so far (never reset)."""
    ref_ts_ns: int
    slope: float
    """The line's slope: host_time(ts) - ts grows by ``slope`` ns per ns of device time."""

    def host_time(self, ts_ns: int) -> int:
        """The device time ``ts_ns`` on the host's wall clock (nanoseconds since
        the epoch). ValueError while there is no estimate."""
        if not self.valid:
            raise ValueError("no clock estimate yet")
        return int(ts_ns) + self.offset_ns + _round_half_away(self.slope * (int(ts_ns) - self.ref_ts_ns))

    def host_times(self, ts_ns: Any) -> Any:
        """``host_time`` of each device time of an array, in one step (an
        int64 numpy array, rounded as ``host_time`` rounds). Needs numpy."""
        if not self.valid:
            raise ValueError("no clock estimate yet")
        import numpy as np

        ts = np.asarray(ts_ns).astype(np.int64)
        step = (ts - np.int64(self.ref_ts_ns)).astype(np.float64) * self.slope
        rounded = np.where(step >= 0, np.floor(step + 0.5), -np.floor(-step + 0.5)).astype(np.int64)
        return ts + np.int64(self.offset_ns) + rounded

    def as_dict(self) -> dict[str, int | bool | str | float]:
        """Every field by name, for JSON."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}

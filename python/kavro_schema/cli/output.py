"""What the commands print: frames as text or JSON, per-stream accounts, and
the console that keeps frames, notes and the live status line apart."""

from __future__ import annotations

import json
import re
import sys
import threading
from typing import Any, Optional

_PREVIEW_BYTES = 16


def format_ts(ts_ns: int) -> str:
    """Seconds with nine decimals: 3000000004 gives "3.000000004", -1 gives
    "-0.000000001"."""
    sign = "-" if ts_ns < 0 else ""
    seconds, nanos = divmod(abs(ts_ns), 1_000_000_000)
    return f"{sign}{seconds}.{nanos:09d}"


def format_frame(frame: Any) -> str:
    return format_fields(frame.stream_id, frame.seq, frame.ts_ns, frame.payload)


def format_fields(stream_id: int, seq: int, ts_ns: int, payload: Any) -> str:
    """The line of format_frame, from a message's fields (a row of a Columns
    batch, its payload a slice of the batch's payloads)."""
    preview = bytes(payload[:_PREVIEW_BYTES]).hex()
    if len(payload) > _PREVIEW_BYTES:
        preview += "..."
    return (
        f"stream {stream_id:<5} seq {seq:<10} ts {format_ts(ts_ns):>16}"
        f" {len(payload):>8} B  {preview}"
    ).rstrip()


# frame_json's receive time when none is given: the frame's own.
_FRAMES_OWN: Any = object()


# frame_json's device time on the host clock when none is given: not shown.
_NOT_SHOWN: Any = object()


def frame_json(frame: Any, device: str | None = None, rx_time: bool = False, rx_ns: Any = _FRAMES_OWN,
               host_ns: Any = _NOT_SHOWN) -> str:
    """One JSON object; with `device`, its path comes first, as "device";
    with `rx_time`, the host's receive time follows "ts_ns", as "rx_ns":
    the frame's own unless `rx_ns` is given (an int, or None for input that
    has no receive time, shown as null); a `host_ns` given (an int, or None
    without a clock estimate) follows as "host_ns"."""
    payload = frame.payload
    head = {} if device is None else {"device": device}
    rx = {"rx_ns": frame.rx_ns if rx_ns is _FRAMES_OWN else rx_ns} if rx_time else {}
    if host_ns is not _NOT_SHOWN:
        rx["host_ns"] = host_ns
    return json.dumps(
        {
            **head,
            "stream_id": frame.stream_id,
            "seq": frame.seq,
            "ts_ns": frame.ts_ns,
            **rx,
            "size": len(payload),
            "payload": bytes(payload).hex(),
        },
        separators=(",", ":"),
    )


def host_text(host_ns: Optional[int]) -> str:
    """A device time on the host clock for a line: as wide as a wall-clock
    time, so the columns stay put while there is no estimate (-)."""
    return f"{format_ts(host_ns) if host_ns else '-':>20}"


def _megabytes(n: int) -> str:
    return f"{n / 1e6:.2f} MB"


def _counts(counter: dict[str, int]) -> str:
    return ", ".join(f"{name} {n}" for name, n in sorted(counter.items()))


# The names damaged records go by in the commands' counts: those of the
# library's own lines ("COBS decode failed", "frame decode dropped: <name>").
_DAMAGE_REASONS = (
    ("damaged_cobs", "COBS"),
    ("damaged_too_short", "frame_too_short"),
    ("damaged_header_len", "header_len_overflow"),
    ("damaged_crc", "crc_mismatch"),
    ("damaged_header", "header_parse_error"),
    ("oversize_records", "oversized"),
)


def damage_by_reason(stats: Any, oversized: bool = True) -> dict[str, int]:
    """The damaged records of a LinkStats or DecoderStats by reason, sorted by
    name, leaving out reasons never seen; `oversized` adds the records thrown
    away at the receive cap."""
    counts = {
        name: getattr(stats, field)
        for field, name in _DAMAGE_REASONS
        if getattr(stats, field) and (oversized or field != "oversize_records")
    }
    return dict(sorted(counts.items()))


SUMMARY_WIDTH = 80
_CONTINUED = "kavro-schema:   "


def wrap(line: str, width: int = SUMMARY_WIDTH) -> list[str]:
    """A closing line of a command ("kavro-schema: ...") in lines of at most
    `width` columns, broken after a "; " or ", " and continued after an
    indent, so that it never wraps on an 80-column terminal (a single part
    longer than that, a long device path, stays whole)."""
    if len(line) <= width:
        return [line]
    parts = re.split(r"(?<=[;,]) ", line)
    lines: list[str] = []
    current = parts[0]
    for part in parts[1:]:
        if len(current) + 1 + len(part) > width:
            lines.append(current)
            current = _CONTINUED + part
        else:
            current += " " + part
    lines.append(current)
    return lines


# The streams a command keeps figures for, as the library does: the first
# ones seen; the messages of any further stream are counted together. What a
# peer or a file sends cannot make a command's memory grow without end.
MAX_STREAMS = 1024

# The per-stream table's header: the stream id, frames, bytes, first and last
# sequence number, missing, and (from the library's figures) out of order.
# At most 79 columns with its indent, so that it never wraps at 80.
_HEADER = f"  {'stream':>10} {'frames':>9} {'bytes':>12} {'first seq':>10} {'last seq':>10} {'missing':>8}"
_LATE = f" {'out of order':>12}"


def _row(sid: int, frames: int, nbytes: int, first: int, last: int, missing: int, late: Optional[str]) -> str:
    row = f"  {sid:>10} {frames:>9} {nbytes:>12} {first:>10} {last:>10} {missing:>8}"
    return row if late is None else row + f" {late:>12}"


def untracked_line(frames: int, nbytes: int) -> str:
    """The table's closing line for the streams beyond the tracked ones."""
    return f"  further streams, beyond the first {MAX_STREAMS}: {frames} frames, {nbytes} bytes"


def stream_table(stats: dict[int, Any], untracked_frames: int = 0, untracked_bytes: int = 0) -> list[str]:
    """One line per stream from the library's figures (`stream_stats()` of
    a Reader or a StreamDecoder, which keeps at most MAX_STREAMS), and one
    for the messages of the streams beyond them."""
    lines = [_HEADER + _LATE]
    for sid in sorted(stats):
        s = stats[sid]
        lines.append(_row(sid, s.messages, s.payload_bytes, s.first_seq, s.last_seq, s.missing, f"{s.out_of_order}"))
    if untracked_frames:
        lines.append(untracked_line(untracked_frames, untracked_bytes))
    return lines


def stream_json(stats: dict[int, Any]) -> dict[str, Any]:
    """The library's figures of each stream for a JSON summary."""
    return {
        str(sid): {"frames": s.messages, "bytes": s.payload_bytes, "first_seq": s.first_seq,
                   "last_seq": s.last_seq, "missing_seq": s.missing, "out_of_order": s.out_of_order}
        for sid, s in sorted(stats.items())
    }


class StreamTally:
    """Per-stream account of frames seen: count, bytes, sequence numbers and
    the sequence numbers missing between consecutive frames. The first
    MAX_STREAMS streams seen are kept apart; the frames of any further
    stream are counted together (`untracked_frames`, `untracked_bytes`)."""

    def __init__(self) -> None:
        self.frames = 0
        self.bytes = 0
        self.streams: dict[int, dict[str, int]] = {}
        self.untracked_frames = 0
        self.untracked_bytes = 0

    def add(self, frame: Any) -> None:
        self.add_one(frame.stream_id, frame.seq, len(frame.payload))

    def add_one(self, stream_id: int, seq: int, size: int) -> None:
        """One message, given by its fields (a row of a Columns batch)."""
        self.frames += 1
        self.bytes += size
        s = self.streams.get(stream_id)
        if s is None:
            if len(self.streams) >= MAX_STREAMS:
                self.untracked_frames += 1
                self.untracked_bytes += size
                return
            self.streams[stream_id] = {
                "frames": 1, "bytes": size, "first_seq": seq, "last_seq": seq, "missing_seq": 0,
            }
            return
        s["frames"] += 1
        s["bytes"] += size
        if seq > s["last_seq"] + 1:
            s["missing_seq"] += seq - s["last_seq"] - 1
        s["last_seq"] = seq

    def table(self, link: dict[int, Any] | None = None) -> list[str]:
        """One line per stream, and one for the frames of streams beyond the
        tracked ones. With `link` (a Reader's stream_stats()), the sequence
        numbers missing and out of order are the library's, counted as the
        device sent them, before the queue bound; a stream whose every frame
        the queue bound dropped is listed too."""
        if link is None:
            lines = [_HEADER]
            for sid in sorted(self.streams):
                s = self.streams[sid]
                lines.append(_row(sid, s["frames"], s["bytes"], s["first_seq"], s["last_seq"], s["missing_seq"], None))
        else:
            lines = [_HEADER + _LATE]
            for sid in sorted(self.streams.keys() | link.keys()):
                here = self.streams.get(sid)
                sent = link.get(sid)
                if here is not None:
                    frames, nbytes, first, last = here["frames"], here["bytes"], here["first_seq"], here["last_seq"]
                else:
                    shown = link[sid]  # every frame of it dropped by the queue bound
                    frames, nbytes, first, last = 0, 0, shown.first_seq, shown.last_seq
                if sent is not None:
                    missing, late = sent.missing, f"{sent.out_of_order}"
                else:  # a stream beyond the library's tracked ones: as seen here
                    missing, late = self.streams[sid]["missing_seq"], "-"
                lines.append(_row(sid, frames, nbytes, first, last, missing, late))
        if self.untracked_frames:
            lines.append(untracked_line(self.untracked_frames, self.untracked_bytes))
        return lines

    def as_json(self) -> dict[str, Any]:
        return {str(sid): dict(s) for sid, s in sorted(self.streams.items())}


class Console:
    """Serialises what the command writes: frames on standard output, notes
    and the live status line on standard error. The status line is drawn
    only when standard error is a terminal, and is cleared before anything
    else is written and redrawn after."""

    def __init__(self, status: bool) -> None:
        self._lock = threading.Lock()
        self._status_enabled = status
        # Frames only disturb the status line when they go to a terminal too.
        self._out_is_tty = status and sys.stdout.isatty()
        self._status = ""  # guarded by _lock
        self._shown = False  # guarded by _lock

    def _clear_locked(self) -> None:
        if self._shown:
            sys.stderr.write("\r\x1b[K")
            self._shown = False

    def _draw_locked(self) -> None:
        if self._status_enabled and self._status:
            sys.stderr.write("\r\x1b[K" + self._status)
            sys.stderr.flush()
            self._shown = True

    def out(self, text: str) -> None:
        """Writes `text` to standard output and flushes it."""
        if not text:
            return
        with self._lock:
            if self._out_is_tty:
                self._clear_locked()
                sys.stderr.flush()
            sys.stdout.write(text)
            sys.stdout.flush()
            if self._out_is_tty:
                self._draw_locked()

    def note(self, line: str) -> None:
        """Writes one line to standard error."""
        with self._lock:
            self._clear_locked()
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
            self._draw_locked()

    def status(self, text: str) -> None:
        if not self._status_enabled:
            return
        with self._lock:
            self._status = text
            self._draw_locked()

    def end_status(self) -> None:
        with self._lock:
            self._clear_locked()
            self._status = ""
            sys.stderr.flush()

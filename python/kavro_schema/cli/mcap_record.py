"""`listen --save FILE.mcap`: the devices' frames recorded for robotics
viewers (`kavro_schema.viewers.mcap`), a batch of columns at a time.

Beside the streams' channels: each device's statistics snapshot once a
second on its link channel, its damaged records and the library's lines on
the log channel. The chunk being gathered is closed at each snapshot, so a
recording cut short (the process killed, the disk full) opens up to the
last second or so before the cut.
"""

from __future__ import annotations

import logging
import time
from typing import Any, Optional

from kavro_schema.cli.exits import CommandError
from kavro_schema.schema import Schema
from kavro_schema.viewers import channels as ch
from kavro_schema.viewers.mcap import McapError, McapRecording

# A statistics snapshot and a closed chunk this often.
SNAPSHOT_EVERY_S = 1.0


def is_mcap_name(path: str) -> bool:
    """Whether `--save PATH` asks for an MCAP recording: by its suffix; any
    other name is a pcapng capture."""
    return path.lower().endswith(".mcap")


class _LogLines(logging.Handler):
    """The library's lines (and the package's own) to the log channel."""

    def __init__(self, recording: McapRecording) -> None:
        super().__init__(logging.DEBUG)
        self._recording = recording

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self._recording.log(int(record.created * 1e9), ch.log_level(record.levelno), record.getMessage(),
                                record.name)
        except Exception:
            self.handleError(record)


class McapSaver:
    """What `listen` records to an MCAP file. A failed write closes the
    file and ends the run (`CommandError`); what was written before opens."""

    columns = True  # takes batches of columns, not Frames

    def __init__(self, path: str, devices: list[str], schema: Optional[Schema], compression: str) -> None:
        self.path = path
        try:
            self._recording = McapRecording(path, schema, compression=compression)
        except OSError as exc:
            raise CommandError(f"cannot write {path}: {exc.strerror}") from None
        except McapError as exc:
            raise CommandError(str(exc)) from None
        self.saved: dict[str, int] = {d: 0 for d in devices}
        self.not_saved: dict[str, int] = {d: 0 for d in devices}
        self.lost_damaged = 0
        self._failed = False
        self._next_snapshot = time.monotonic() + SNAPSHOT_EVERY_S
        self._log = _LogLines(self._recording)
        logging.getLogger("kavro_schema").addHandler(self._log)

    @property
    def packets(self) -> int:
        return self._recording.messages

    @property
    def damaged(self) -> int:
        return self._recording.damaged

    @property
    def not_saved_total(self) -> int:
        return sum(self.not_saved.values())

    def saved_line(self) -> str:
        line = f"kavro-schema: saved {self.packets} messages to {self.path}"
        if self.damaged:
            line += f" ({self.damaged} damaged records on its log channel)"
        if self.lost_damaged:
            line += f"; {self.lost_damaged} damaged records were not kept"
        return line

    def take_damaged(self, d: Any) -> None:
        records, lost = d.reader.take_damaged()
        self.lost_damaged += lost
        if records:
            self._guard(lambda: self._recording.write_damaged(d.path, records))

    def write(self, d: Any, cols: Any, n: int) -> None:
        """The first `n` messages of a batch of the device's."""
        if n <= 0:
            return
        if n < len(cols):
            from kavro_schema._creader import _columns_slice

            cols = _columns_slice(cols, 0, n)
        self._guard(lambda: self._recording.write_columns(d.path, cols))
        self.saved[d.path] += n

    def tick(self, devices: list[Any], now: float) -> None:
        """Once a second: each device's snapshot, and the chunk closed."""
        if now < self._next_snapshot:
            return
        self._next_snapshot = now + SNAPSHOT_EVERY_S
        self._snapshots(devices)
        self._guard(self._recording.flush)

    def _snapshots(self, devices: list[Any]) -> None:
        now_ns = time.time_ns()
        for d in devices:
            reader = d.reader
            self._guard(lambda: self._recording.write_link(
                d.path, now_ns, reader.stats(), reader.dropped(), reader.stream_stats(), reader.clock()))

    def close(self, devices: list[Any], ended_by_count: bool = False) -> None:
        """The damaged records still held, a last snapshot, then the summary
        and index. Frames received but not saved (the queue bound dropped
        them, or they were still queued) are counted per device."""
        logging.getLogger("kavro_schema").removeHandler(self._log)
        if self._failed:
            return
        for d in devices:
            self.take_damaged(d)
            received = d.reader.stats().records_received
            dropped = d.reader.dropped()
            left = 0 if ended_by_count else max(0, received - dropped - d.tally.frames)
            self.not_saved[d.path] = dropped + left
        self._snapshots(devices)
        self._guard(self._recording.close)

    def _guard(self, work: Any) -> None:
        if self._failed:
            return
        try:
            work()
        except OSError as exc:
            self._failed = True
            logging.getLogger("kavro_schema").removeHandler(self._log)
            self._recording.abandon()
            raise CommandError(f"cannot write {self.path}: {exc.strerror}") from None

"""MCAP recordings: the channels of `kavro_schema.viewers.channels` in a file
that Foxglove, Lichtblick, PlotJuggler, Rerun and the ROS 2 tools open.

`McapRecording` writes batches of columns as they come from a Reader (or a
decoder), the damaged records and the library's lines as log messages, and
each device's statistics snapshot; the file is chunked and compressed
(``zstd``, ``lz4`` or ``none``, as the ``mcap`` tooling names them) and
ends with a summary and an index so that a viewer seeks in it.

Each message's log time is the host's receive time (``rx_ns``); its publish
time is the device's time on the host clock where the device's clock
estimate has one, else the receive time. Its MCAP sequence number is the
stream's ``seq``.

A recording that ends without its summary (the process was killed, the
disk filled up) still opens, read from the start: what it lost is the chunk
that was being gathered (`flush` closes one at least once a second while
recording) and the index. `read_recording` reads either kind back.

Needs the ``mcap`` package (the ``viewers`` extra), and ``zstandard`` or
``lz4`` for compressed chunks.
"""

from __future__ import annotations

import collections
import io
import os
from collections.abc import Iterator
from typing import IO, Any, Optional

from kavro_schema.schema import Schema, _Batch
from kavro_schema.viewers import channels as ch

__all__ = ["COMPRESSIONS", "McapError", "McapMessage", "McapRecording", "is_mcap", "read_recording"]

COMPRESSIONS = ("zstd", "lz4", "none")
MAGIC = b"\x89MCAP0\r\n"
# A chunk is closed at this size (before compression) or by `flush`.
CHUNK_BYTES = 1 << 20


class McapError(Exception):
    """An MCAP file that cannot be written or read; one line."""


def _mcap(what: str) -> Any:
    try:
        import mcap.writer  # noqa: F401
        import mcap.reader  # noqa: F401
    except ImportError:
        raise McapError(f"{what} needs the 'mcap' package, which is not installed"
                        " (pip install 'kavro-schema[viewers]')") from None
    import mcap

    return mcap


def is_mcap(head: bytes) -> bool:
    return head.startswith(MAGIC)


def _version() -> str:
    try:
        from kavro_schema import __version__

        return f"kavro-schema {__version__}"
    except ImportError:  # pragma: no cover - the package is always there
        return "kavro-schema"


class McapRecording:
    """Writes one MCAP file. Not shared between threads, but for `log`,
    which any thread may call (the library's log lines come from the
    thread that delivers them): those are written at the next write.

    A failed write raises OSError; the file is then left as it is (it opens
    up to its last complete chunk)."""

    def __init__(self, path: str | os.PathLike[str] | IO[bytes], schema: Optional[Schema] = None,
                 compression: str = "zstd", chunk_bytes: int = CHUNK_BYTES) -> None:
        mcap = _mcap("an MCAP recording")
        from mcap.writer import CompressionType, Writer

        if compression not in COMPRESSIONS:
            raise McapError(f"{compression!r} is not a compression of MCAP chunks ({', '.join(COMPRESSIONS)})")
        kind = {"zstd": CompressionType.ZSTD, "lz4": CompressionType.LZ4, "none": CompressionType.NONE}[compression]
        self.schema = schema
        self._own = not hasattr(path, "write")
        self._file: Any = open(path, "wb") if self._own else path  # type: ignore[arg-type]
        output: Any = self._file
        try:
            self._writer: Any = Writer(output, chunk_size=chunk_bytes, compression=kind)
        except mcap.exceptions.UnsupportedCompressionError:
            self._close_file()
            raise McapError(f"{compression} chunks need the '{'zstandard' if kind is CompressionType.ZSTD else 'lz4'}'"
                            " package, which is not installed") from None
        self._writer.start(profile="", library=_version())
        self._schemas: dict[tuple[str, bytes], int] = {}
        self._channels: dict[Any, int] = {}
        self._encoders: dict[tuple[str, int], tuple[int, ch.StreamEncoder]] = {}
        self._logs: collections.deque[tuple[int, int, str, str]] = collections.deque()
        self._log_channel = self._channel("log", ch.log_channel())
        self.messages = 0  # stream messages written (not the link or log channels')
        self.per_stream: dict[tuple[str, int], int] = collections.Counter()
        self.damaged = 0
        self.log_lines = 0
        self.closed = False

    # -- channels ---------------------------------------------------------------------

    def _channel(self, key: Any, spec: ch.ChannelSpec) -> int:
        found = self._channels.get(key)
        if found is not None:
            return found
        schema_key = (spec.schema_name, spec.schema_data)
        schema_id = self._schemas.get(schema_key)
        if schema_id is None:
            schema_id = self._schemas[schema_key] = self._writer.register_schema(
                spec.schema_name, spec.schema_encoding, spec.schema_data)
        channel_id: int = self._writer.register_channel(spec.topic, spec.message_encoding, schema_id,
                                                        dict(spec.metadata))
        self._channels[key] = channel_id
        return channel_id

    def _stream(self, device: str, stream_id: int) -> tuple[int, ch.StreamEncoder]:
        found = self._encoders.get((device, stream_id))
        if found is None:
            desc = None
            if self.schema is not None and stream_id in self.schema:
                desc = self.schema.stream(stream_id)
            cid = self._channel(("stream", device, stream_id), ch.stream_channel(device, stream_id, desc))
            found = self._encoders[(device, stream_id)] = (cid, ch.StreamEncoder(desc))
        return found

    # -- writing ----------------------------------------------------------------------

    def write_columns(self, device: str, cols: Any, rx_ns: Optional[Any] = None,
                      streams: Optional[frozenset[int]] = None) -> None:
        """Every message of a Columns batch of one device (of `streams`
        only, where given). `rx_ns`, where given, replaces the batch's
        receive times (an array; for input that has none of its own)."""
        import numpy as np

        if len(cols):
            ids = np.asarray(cols.stream_id)
            first = int(ids[0])
            if (ids == first).all():
                if streams is None or first in streams:
                    self._write_columns_of(device, first, cols, rx_ns)
            else:
                for sid in np.unique(ids).tolist():
                    if streams is not None and sid not in streams:
                        continue
                    self._write_columns_of(device, sid, cols.where(stream_id=sid),
                                           None if rx_ns is None else np.asarray(rx_ns)[ids == sid])
        self._drain_logs()

    def _write_columns_of(self, device: str, stream_id: int, cols: Any, rx_override: Optional[Any]) -> None:
        import numpy as np

        rx = np.asarray(cols.rx_ns) if rx_override is None else np.asarray(rx_override, dtype=np.int64)
        batch = _Batch(np.asarray(cols.seq), np.asarray(cols.ts_ns), rx, np.asarray(cols.payload_offsets),
                       np.asarray(cols.payloads))
        self._write_stream(device, stream_id, batch, cols.host_ns)

    def write_messages(self, device: str, stream_id: int, seq: list[int], ts_ns: list[int], rx_ns: list[int],
                       payloads: list[bytes], host_ns: Optional[list[Optional[int]]] = None) -> None:
        """Messages of one stream of a device given as lists (`host_ns`:
        the device time on the host clock, None where there is none)."""
        import numpy as np

        offsets = np.zeros(len(payloads) + 1, dtype=np.uint64)
        np.cumsum([len(p) for p in payloads], out=offsets[1:])
        batch = _Batch(np.array(seq, dtype=np.uint32), np.array(ts_ns, dtype=np.int64),
                       np.array(rx_ns, dtype=np.int64), offsets,
                       np.frombuffer(b"".join(payloads), dtype=np.uint8))
        host = None if host_ns is None else np.array([h or 0 for h in host_ns], dtype=np.int64)
        self._write_stream(device, stream_id, batch, host)
        self._drain_logs()

    def _write_stream(self, device: str, stream_id: int, batch: _Batch, host: Optional[Any]) -> None:
        import numpy as np

        cid, encoder = self._stream(device, stream_id)
        rx = batch.rx_ns
        # The device's time on the host clock where there is an estimate
        # and the message has a clock; the receive time otherwise.
        publish = rx if host is None else np.where(np.asarray(host) != 0, np.asarray(host), rx)
        encoded = encoder.encode(batch)
        add = self._writer.add_message
        logs, pubs, seqs = rx.tolist(), publish.tolist(), batch.seq.tolist()
        if encoded.rows is None:
            for lt, pt, s, m in zip(logs, pubs, seqs, encoded.messages):
                add(cid, lt, m, pt, s)
        else:
            for i, m in zip(encoded.rows, encoded.messages):
                add(cid, logs[i], m, pubs[i], seqs[i])
        if encoded.unfit_rows:
            assert encoder.desc is not None
            uid = self._channel(("unfit", device, stream_id), ch.unfit_channel(device, encoder.desc))
            for i, m in zip(encoded.unfit_rows, encoded.unfit):
                add(uid, logs[i], m, pubs[i], seqs[i])
        self.messages += len(seqs)
        self.per_stream[(device, stream_id)] += len(seqs)

    def write_damaged(self, device: str, records: list[tuple[int, str, bytes]]) -> None:
        """Damaged records as (rx_ns, reason, record): a warning each on the
        log channel."""
        for rx_ns, reason, record in records:
            self._writer.add_message(self._log_channel, rx_ns, ch.damaged_message(rx_ns, device, reason, record),
                                     rx_ns, 0)
        self.damaged += len(records)

    def log(self, ts_ns: int, level: int, text: str, name: str = "kavro-schema") -> None:
        """A line for the log channel (Foxglove's level); any thread."""
        self._logs.append((ts_ns, level, text, name))

    def _drain_logs(self) -> None:
        while self._logs:
            ts_ns, level, text, name = self._logs.popleft()
            self._writer.add_message(self._log_channel, ts_ns, ch.log_message(ts_ns, level, text, name), ts_ns, 0)
            self.log_lines += 1

    def write_link(self, device: str, now_ns: int, stats: Any, dropped: int, streams: Any, clock: Any) -> None:
        """One statistics snapshot of a device on its link channel."""
        cid = self._channel(("link", device), ch.link_channel(device))
        self._writer.add_message(cid, now_ns, ch.link_message(device, stats, dropped, streams, clock), now_ns, 0)

    def flush(self) -> None:
        """Closes the chunk being gathered and hands the file everything
        written so far: a recording cut after this opens up to here."""
        self._drain_logs()
        self._writer.flush()

    def close(self) -> None:
        """Writes the summary and the index, and closes the file."""
        if self.closed:
            return
        self.closed = True
        try:
            self._drain_logs()
            self._writer.finish()
        finally:
            self._close_file()

    def abandon(self) -> None:
        """Closes the file after a failed write, writing nothing more."""
        self.closed = True
        try:
            self._close_file()
        except OSError:
            pass

    def _close_file(self) -> None:
        if self._own:
            self._file.close()


# -- reading ----------------------------------------------------------------------------


class McapMessage:
    """One stream message of a recording, with a capture packet's face for
    `decode`: its device, its receive time, and `framed()`, the message as
    it went over the link."""

    __slots__ = ("device", "rx_ns", "stream_id", "seq", "ts_ns", "payload", "publish_ns")
    interface = 0

    def __init__(self, device: str, rx_ns: int, stream_id: int, seq: int, ts_ns: int, payload: bytes,
                 publish_ns: int) -> None:
        self.device = device
        self.rx_ns = rx_ns
        self.stream_id = stream_id
        self.seq = seq
        self.ts_ns = ts_ns
        self.payload = payload
        self.publish_ns = publish_ns

    def framed(self) -> bytes:
        from kavro_schema.wire import encode_framed

        return encode_framed(self.stream_id, self.seq, self.ts_ns, self.payload)


class Reading:
    """What `read_recording` found besides the messages: whether the file
    had its summary (`complete`), and why reading stopped early (`cut`)."""

    def __init__(self) -> None:
        self.complete = True
        self.cut: Optional[str] = None
        self.skipped = 0  # messages of channels that are not a stream's (link, log, foreign)


def read_recording(src: IO[bytes], reading: Optional[Reading] = None) -> Iterator[McapMessage]:
    """The stream messages of a recording made by `McapRecording`: in log
    time order (receive time, as a capture holds them) by the file's index
    where `src` can seek and the file has one; otherwise in the order they
    were written, from the start up to the last complete chunk
    (`reading.cut` says where the file ended). Messages of other channels
    are counted in `reading.skipped`.

    A protobuf stream's message carries no device time of its own: its
    ``ts_ns`` is read back as 0."""
    _mcap("reading an MCAP recording")
    from mcap.reader import NonSeekingReader, SeekingReader

    found = reading if reading is not None else Reading()
    messages: Optional[Iterator[Any]] = None
    if _seekable(src) and _has_footer(src):
        try:
            src.seek(0)
            indexed = SeekingReader(src, validate_crcs=True)
            summary = indexed.get_summary()
            if summary is not None and summary.chunk_indexes:
                messages = indexed.iter_messages(log_time_order=True)
        except Exception:  # a footer or summary that does not hold together: read it from the start
            messages = None
    if messages is None:  # a recording cut short ends in an error of the reader's, below
        if _seekable(src):
            src.seek(0)
        messages = NonSeekingReader(src, validate_crcs=True).iter_messages(log_time_order=False)
    while True:
        try:
            item = next(messages)
        except StopIteration:
            break
        except Exception as exc:  # EndOfFile, a bad CRC, a record cut short
            found.complete = False
            found.cut = f"the recording ends early ({type(exc).__name__}{': ' + str(exc) if str(exc) else ''})"
            break
        _schema, channel, message = item
        meta = channel.metadata
        form = meta.get(ch.META_FORM)
        device = meta.get(ch.META_DEVICE, "")
        sid_text = meta.get(ch.META_STREAM)
        if form not in ("fields", "raw", "unfit", "protobuf") or sid_text is None:
            found.skipped += 1
            continue
        sid = int(sid_text)
        if form == "protobuf":
            ts_ns, seq, payload = 0, message.sequence, bytes(message.data)
        else:
            try:
                ts_ns, seq, payload = ch.decode_message(form, message.data)
            except (ValueError, KeyError, TypeError):
                found.skipped += 1
                continue
        yield McapMessage(device, message.log_time, sid, seq, ts_ns, payload, message.publish_time)


def _seekable(src: IO[bytes]) -> bool:
    try:
        return bool(src.seekable())
    except (AttributeError, ValueError):
        return False


def _has_footer(src: IO[bytes]) -> bool:
    try:
        src.seek(-len(MAGIC), io.SEEK_END)
        return src.read(len(MAGIC)) == MAGIC
    except (OSError, ValueError):  # shorter than the magic
        return False

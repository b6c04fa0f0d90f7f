"""`decode --schema FILE --csv DIR | --parquet DIR`: a file per stream.

A described stream's file has its typed columns (`seq`, `ts_ns`, `rx_ns` and
one per field, a capture's rows starting with the device): NAME.csv or
NAME.parquet. Payloads that do not fit the description go raw to
NAME.unfit.csv (or .parquet), so that nothing is lost; a stream that is not
described goes raw to stream-ID.csv (.parquet), with the columns `decode`
writes without a description. Files are made when their stream first turns
up, and written chunk by chunk as the input is."""

from __future__ import annotations

import importlib
import json
import os
import sys
from typing import Any, Iterable, Optional

from kavro_schema.cli.decode import STDOUT, _guarded_write, _reason, _Rows
from kavro_schema.cli.exits import CommandError
from kavro_schema.schema import Schema


class _Frameish:
    """A row of a capture, for Schema.table (it reads these attributes)."""

    __slots__ = ("stream_id", "seq", "ts_ns", "rx_ns", "payload", "host_ns")

    def __init__(self, stream_id: int, seq: int, ts_ns: int, rx_ns: int, payload: bytes,
                 host_ns: Optional[int] = None) -> None:
        self.stream_id, self.seq, self.ts_ns, self.rx_ns, self.payload = stream_id, seq, ts_ns, rx_ns, payload
        self.host_ns = host_ns


def _csv_cell(value: Any) -> Any:
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, (list, dict)):
        return json.dumps(value, default=lambda v: v.hex() if isinstance(v, bytes) else str(v))
    return value


class _File:
    """One output file: a CSV text file or a Parquet writer, whose columns
    are those of the first table written to it."""

    def __init__(self, path: str, form: str, out: Any = None) -> None:
        self.path = path
        self.form = form
        self._out: Any = out  # standard output, given; else opened with the first table
        self._stdout = out is not None
        self._header = True  # the CSV header is still to be written
        self._arrow_schema: Any = None

    def write(self, df: Any) -> None:
        if not len(df):
            return
        if self.form == "csv":
            self._write_csv(df)
        else:
            self._write_parquet(df)

    def _write_csv(self, df: Any) -> None:
        first = self._header
        self._header = False
        if self._out is None:
            try:
                self._out = open(self.path, "w", encoding="utf-8", newline="")
            except OSError as exc:
                raise CommandError(f"cannot write {self.path}: {_reason(exc)}") from None
        out = df.copy()
        for name in out.columns:
            if out[name].dtype == object:
                out[name] = out[name].map(_csv_cell)
        text = out.to_csv(index=False, header=first, lineterminator="\n")
        _guarded_write(self.path, lambda: self._out.write(text))

    def _write_parquet(self, df: Any) -> None:
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        table = pa.Table.from_pandas(df, preserve_index=False)
        table = table.replace_schema_metadata(None)
        if self._out is None:
            self._arrow_schema = table.schema
            try:
                self._out = pq.ParquetWriter(self.path, table.schema)
            except OSError as exc:
                raise CommandError(f"cannot write {self.path}: {_reason(exc)}") from None
        elif table.schema != self._arrow_schema:
            # A JSON stream's objects need not all have the same keys: the
            # file keeps the columns it started with, absent ones empty.
            try:
                table = pa.Table.from_arrays(
                    [table.column(f.name).cast(f.type) if f.name in table.column_names
                     else pa.nulls(len(table), f.type) for f in self._arrow_schema],
                    schema=self._arrow_schema,
                )
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as exc:
                raise CommandError(f"cannot write {self.path}: its columns changed: {exc}".splitlines()[0]) from None
        _guarded_write(self.path, lambda: self._out.write_table(table))

    def close(self) -> None:
        if self._stdout:
            _guarded_write(self.path, self._out.flush)
        elif self._out is not None:
            _guarded_write(self.path, self._out.close)

    def abandon(self) -> None:
        if self._out is not None and not self._stdout:
            try:
                self._out.close()
            except OSError:
                pass


class TypedTables:
    """The files of one `decode` run, by name, made as streams turn up;
    with `streams`, only those of these streams."""

    def __init__(self, schema: Schema, folder: str, form: str, device: bool,
                 streams: Optional[frozenset[int]] = None, host: bool = False) -> None:
        try:
            importlib.import_module("pandas")
        except ImportError:
            raise CommandError(f"--{form} with --schema needs the 'pandas' package, which is not installed") from None
        if form == "parquet":
            try:
                importlib.import_module("pyarrow.parquet")
            except ImportError:
                raise CommandError("--parquet needs the 'pyarrow' package, which is not installed") from None
        # `-`: the one stream picked, as CSV on standard output (its unfit
        # payloads are counted, not written: their columns differ).
        self.to_stdout = folder == "-"
        self._stdout = _File(STDOUT, form, sys.stdout) if self.to_stdout else None
        if not self.to_stdout:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as exc:
                raise CommandError(f"cannot write {folder}: {_reason(exc)}") from None
        self.schema = schema
        self.folder = folder
        self.form = form
        self.device = device
        self.streams = streams
        self.host = host  # a host_ns column after rx_ns (--host-time)
        self.files: dict[str, _File] = {}

    def _file(self, stem: str) -> Optional[_File]:
        if self._stdout is not None:
            return None if stem.endswith(".unfit") else self._stdout
        found = self.files.get(stem)
        if found is None:
            found = self.files[stem] = _File(os.path.join(self.folder, f"{stem}.{self.form}"), self.form)
        return found

    def _put(self, stream_id: int, messages: Any, device: Optional[str], received: bool = True) -> None:
        schema = self.schema
        if stream_id in schema:
            desc = schema.stream(stream_id)
            before = schema.unfit.get(stream_id, 0)
            typed = schema.table(messages, stream_id)
            raw = schema.unfit_table(messages, stream_id) if schema.unfit.get(stream_id, 0) > before else None
            stem = desc.name
        elif hasattr(messages, "to_pandas"):  # Columns of this stream alone
            typed, raw, stem = messages.to_pandas(), None, f"stream-{stream_id}"
        else:
            pd = importlib.import_module("pandas")
            frames = [f for f in messages if f.stream_id == stream_id]
            typed = pd.DataFrame({
                "stream_id": [stream_id] * len(frames), "seq": [f.seq for f in frames],
                "ts_ns": [f.ts_ns for f in frames], "rx_ns": [f.rx_ns for f in frames],
                "payload": pd.Series([bytes(f.payload) for f in frames], dtype=object),
            }).astype({"stream_id": "uint32", "seq": "uint32", "ts_ns": "int64", "rx_ns": "int64"})
            raw = None
            stem = f"stream-{stream_id}"
        for df, name in ((typed, stem), (raw, f"{stem}.unfit")):
            if df is None or not len(df):
                continue
            if not received:
                # A raw byte stream has no receive times: null, never 0 (1970).
                df["rx_ns"] = importlib.import_module("pandas").array([None] * len(df), dtype="Int64")
            if self.host:
                self._add_host(df, messages)
            if device is not None:
                if "device" in df.columns:  # a capture batch's device numbers: named instead
                    del df["device"]
                df.insert(0, "device", device)
            out = self._file(name)
            if out is not None:
                out.write(df)

    def _add_host(self, df: Any, messages: Any) -> None:
        """The host_ns column after rx_ns: each row's message's own (a row
        of an array layout shares its message's), null where there is none,
        and always in a raw byte stream, which has no receive times."""
        pd = importlib.import_module("pandas")
        if hasattr(messages, "payload_offsets"):
            values: list[Optional[int]] = [None] * len(df)
        else:
            # A message is known by its seq, device time and receive time.
            host_of = {(f.seq, f.ts_ns, f.rx_ns): f.host_ns for f in messages}
            values = [host_of.get(k) for k in zip(df["seq"].tolist(), df["ts_ns"].tolist(), df["rx_ns"].tolist())]
        df.insert(df.columns.get_loc("rx_ns") + 1, "host_ns", pd.array(values, dtype="Int64"))

    def write(self, cols: Any) -> None:
        """A chunk of a raw byte stream, as Columns."""
        if not len(cols):
            return
        np = importlib.import_module("numpy")
        for stream_id in np.unique(np.asarray(cols.stream_id)).tolist():
            if self.streams is not None and stream_id not in self.streams:
                continue
            if stream_id in self.schema:
                self._put(stream_id, cols, None, received=False)
            else:
                self._put(stream_id, cols.where(stream_id=stream_id), None, received=False)

    def write_capture(self, cols: Any, devices: list[str]) -> None:
        """A chunk of a capture as Columns with a device column (`devices`
        by its numbers): per device, per stream."""
        if not len(cols):
            return
        np = importlib.import_module("numpy")
        for number in np.unique(np.asarray(cols.device)).tolist():
            mine = cols.where(device=number)
            for stream_id in np.unique(np.asarray(mine.stream_id)).tolist():
                if self.streams is not None and stream_id not in self.streams:
                    continue
                if stream_id in self.schema:
                    self._put(stream_id, mine, devices[number])
                else:
                    self._put(stream_id, mine.where(stream_id=stream_id), devices[number])

    def write_rows(self, rows: _Rows) -> None:
        """A chunk of a capture: per device, per stream."""
        by_device: dict[str, list[_Frameish]] = {}
        hosts: Iterable[Optional[int]] = rows.host_ns if self.host else (None for _ in rows.seq)
        for d, s, q, t, r, p, h in zip(rows.device, rows.stream_id, rows.seq, rows.ts_ns, rows.rx_ns, rows.payload,
                                       hosts):
            by_device.setdefault(d, []).append(_Frameish(s, q, t, r, p, h))
        for device, frames in by_device.items():
            for stream_id in sorted({f.stream_id for f in frames}):
                self._put(stream_id, frames, device)

    def close(self) -> None:
        for f in self.files.values():
            f.close()
        if self._stdout is not None:
            self._stdout.close()

    def abandon(self) -> None:
        for f in self.files.values():
            f.abandon()


"""Conversions of a ``Columns`` batch to numpy, pandas and Arrow.

Each library is imported when its conversion is called, so none of them is a
dependency of the package; a missing one raises ImportError naming it. The
numpy and Arrow results share the batch's memory (no copy) and keep the batch
alive through the buffer exports they hold.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from kavro_schema._creader import Columns

_FIELDS = ("stream_id", "seq", "ts_ns", "rx_ns")


def _require(package: str, method: str, owner: str = "Columns") -> Any:
    """`package`, imported for `owner.method()`; an ImportError naming both
    when it is not installed (an optional extra)."""
    try:
        return importlib.import_module(package)
    except ImportError as e:
        raise ImportError(
            f"{owner}.{method}() needs the '{package}' package, which is not installed"
        ) from e


def _fields(cols: Columns) -> tuple[str, ...]:
    # host_ns only where the batch came with a device clock estimate, device
    # only where it came from a group.
    extra = (*(("host_ns",) if cols.host_ns is not None else ()),
             *(("device",) if cols.device is not None else ()))
    return (*_FIELDS, *extra)


def to_numpy(cols: Columns) -> dict[str, Any]:
    """One numpy array per column: stream_id, seq (uint32), ts_ns, rx_ns
    (int64), host_ns (int64, with a clock estimate), device (uint32, from a
    group), payload_offsets (uint64, len + 1) and payloads (uint8)."""
    np = _require("numpy", "to_numpy")
    return {
        name: np.asarray(getattr(cols, name))
        for name in (*_fields(cols), "payload_offsets", "payloads")
    }


def to_pandas(cols: Columns) -> Any:
    """A DataFrame with one row per message; the payload column holds bytes."""
    pd = _require("pandas", "to_pandas")
    np = _require("numpy", "to_pandas")
    data: dict[str, Any] = {name: np.asarray(getattr(cols, name)) for name in _fields(cols)}
    offsets = np.asarray(cols.payload_offsets).tolist()
    payloads = bytes(cols.payloads)
    data["payload"] = [payloads[offsets[i] : offsets[i + 1]] for i in range(len(cols))]
    return pd.DataFrame(data)


def to_arrow(cols: Columns) -> Any:
    """A Table with one row per message; the payload column is large_binary
    over the batch's own offsets and payload bytes."""
    pa = _require("pyarrow", "to_arrow")
    n = len(cols)
    arrays = [
        pa.Array.from_buffers(kind, n, [None, pa.py_buffer(getattr(cols, name))])
        for name, kind in (
            ("stream_id", pa.uint32()),
            ("seq", pa.uint32()),
            ("ts_ns", pa.int64()),
            ("rx_ns", pa.int64()),
            *((("host_ns", pa.int64()),) if cols.host_ns is not None else ()),
            *((("device", pa.uint32()),) if cols.device is not None else ()),
        )
    ]
    # Arrow's large_binary offsets are signed 64-bit: the same bits as ours
    # for any batch smaller than 8 EiB.
    payload = pa.Array.from_buffers(
        pa.large_binary(),
        n,
        [None, pa.py_buffer(cols.payload_offsets), pa.py_buffer(cols.payloads)],
    )
    return pa.Table.from_arrays([*arrays, payload], names=[*_fields(cols), "payload"])

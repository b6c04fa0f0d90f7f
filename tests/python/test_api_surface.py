"""The public surface: names, signatures, the stubs and the import check."""

from __future__ import annotations

import glob
import os
import subprocess
import sys

import pytest

import kavro_schema
from kavro_schema import _creader, aio

HERE = os.path.dirname(__file__)


def public(obj) -> set[str]:
    return {n for n in dir(obj) if not n.startswith("_")}


def test_module_names():
    assert public(_creader) >= {"Frame", "Reader", "deframe"}
    assert public(_creader) - {"Frame", "Reader", "deframe"} == set()
    assert kavro_schema.__all__ == ["Frame", "Reader", "deframe"]


def test_class_attributes():
    assert public(_creader.Frame) == {"stream_id", "seq", "ts_ns", "payload"}
    assert public(_creader.Reader) == {"start", "stop", "poll_batch", "send", "dropped", "fileno"}
    assert not hasattr(_creader.Reader, "__enter__")


def test_async_reader_attributes():
    assert aio.__all__ == ["AsyncReader"]
    assert public(aio.AsyncReader) == {
        "start", "aclose", "closed", "poll_batch", "send", "dropped", "fileno",
    }
    for name in ("__aenter__", "__aexit__", "__aiter__", "__anext__"):
        assert hasattr(aio.AsyncReader, name)


@pytest.mark.parametrize(
    ("func", "params"),
    [
        (_creader.deframe, ["data"]),
        (_creader.Reader.__init__, ["path", "max_depth"]),
        (_creader.Reader.poll_batch, ["timeout_ms", "max_frames"]),
        (_creader.Reader.send, ["stream_id", "seq", "ts_ns", "payload"]),
    ],
)
def test_keyword_names(func, params):
    signature = func.__doc__.splitlines()[0]
    for p in params:
        assert f"{p}:" in signature, signature


def test_stubs_type_check():
    from mypy import api

    usage = os.path.join(HERE, "typed_usage.py")
    out, err, status = api.run(["--strict", "--no-incremental", "--python-version", "3.13", usage])
    assert status == 0, out + err

    bad = (
        "from kavro_schema import Reader, deframe\n"
        "from kavro_schema.aio import AsyncReader\n"
        "Reader('p').poll_batch('soon')\n"
        "deframe(memoryview(b''))\n"
        "async def f() -> None:\n"
        "    AsyncReader('p').poll_batch(timeout=1)\n"  # a coroutine never awaited
        "    n: int = await AsyncReader('p').poll_batch()\n"
        "    AsyncReader('p').send(1, 2, 3, 4.0)\n"
    )
    out, err, status = api.run(["--strict", "--no-incremental", "-c", bad])
    assert status == 1
    assert out.count("error:") == 5, out


def _python312() -> str | None:
    for path in ["/usr/bin/python3.12", *sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.12*/bin/python3.12")))]:
        if os.path.exists(path):
            return path
    return None


@pytest.mark.skipif(_python312() is None, reason="no Python 3.12 on this machine")
def test_other_interpreter_version_is_refused():
    # Loaded lazily so that the module's entry point runs its version check
    # before any 3.13-only symbol is needed.
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "loader = importlib.machinery.ExtensionFileLoader('_creader', sys.argv[1])\n"
        "found = importlib.util.spec_from_loader('_creader', loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run(
        [_python312(), "-c", code, _creader.__file__], capture_output=True, text=True, timeout=60
    ).stdout.strip()
    assert out.startswith(
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        "version is incompatible: 3.12"
    ), out
    assert out.endswith(".")

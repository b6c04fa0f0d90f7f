"""The public surface: names, signatures, the stubs and the import check."""

from __future__ import annotations

import ast
import glob
import inspect
import json
import os
import subprocess
import sys

import pytest

import kavro_schema
from kavro_schema import _creader, aio

HERE = os.path.dirname(__file__)


def public(obj) -> set[str]:
    return {n for n in dir(obj) if not n.startswith("_")}


NAMES = {
    "ClockEstimator", "Columns", "Frame", "GroupMember", "Reader", "ReaderGroup", "Recording", "StreamDecoder",
    "deframe", "deframe_columns",
}
PYTHON_NAMES = {
    "ClockEstimate", "DecoderStats", "LinkStats", "PortInfo", "RecordingStats", "Schema", "SchemaError", "StreamStats",
    "list_ports",
    "log_to_logging", "log_to_stderr",
}


def test_module_names():
    assert public(_creader) == NAMES
    assert kavro_schema.__all__ == sorted(NAMES | PYTHON_NAMES)


def test_class_attributes():
    assert public(_creader.Frame) == {"stream_id", "seq", "ts_ns", "payload", "rx_ns"}
    assert public(_creader.Reader) == {
        "start",
        "stop",
        "poll_batch",
        "poll_columns",
        "send",
        "send_fields",
        "dropped",
        "take_damaged",
        "stats",
        "stream_stats",
        "clock",
        "connected",
        "fileno",
        "columns",
    }
    assert public(_creader.StreamDecoder) == {
        "feed", "feed_columns", "flush", "close", "stats", "stream_stats", "clock",
    }
    assert public(_creader.ClockEstimator) == {
        "add", "add_frames", "add_columns", "restart", "snapshot",
    }
    assert public(_creader.Columns) == {
        "stream_id", "seq", "ts_ns", "rx_ns", "payload_offsets", "payloads", "host_ns", "nbytes", "device",
        "where", "to_numpy", "to_pandas", "to_arrow",
    }
    for name in ("__enter__", "__exit__", "__iter__", "__next__"):
        assert hasattr(_creader.Reader, name)
    assert public(_creader.ReaderGroup) == {
        "add", "members", "start", "stop", "running", "poll_columns", "poll_batch", "dropped",
        "fileno",
    }
    assert public(_creader.GroupMember) == {
        "index", "path", "connected", "send", "send_fields", "dropped", "stats", "stream_stats", "clock",
        "take_damaged", "remove", "close",
    }


def test_async_reader_attributes():
    assert aio.__all__ == ["AsyncGroupMember", "AsyncReader", "AsyncReaderGroup"]
    assert public(aio.AsyncReader) == {
        "start", "aclose", "closed", "poll_batch", "poll_columns", "send", "send_fields", "dropped", "fileno",
        "stats", "stream_stats", "clock", "connected", "take_damaged",
    }
    for name in ("__aenter__", "__aexit__", "__aiter__", "__anext__"):
        assert hasattr(aio.AsyncReader, name)


@pytest.mark.parametrize(
    ("func", "params"),
    [
        (_creader.deframe, ["data"]),
        (_creader.deframe_columns, ["data"]),
        (_creader.Reader.__init__,
         ["path", "max_depth", "keep_damaged", "columns", "clockless_streams"]),
        (_creader.Reader.poll_batch, ["timeout_ms", "max_frames"]),
        (_creader.Reader.poll_columns, ["timeout_ms", "max_frames", "min_frames"]),
        (_creader.ReaderGroup.poll_columns, ["timeout_ms", "max_frames", "min_frames"]),
        (_creader.Reader.send, ["stream_id", "seq", "ts_ns", "payload"]),
    ],
)
def test_keyword_names(func, params):
    signature = func.__doc__.splitlines()[0]
    for p in params:
        assert f"{p}:" in signature, signature


def _stub_functions() -> dict[str, ast.FunctionDef]:
    """The functions and methods of the stubs, by qualified name."""
    path = os.path.join(os.path.dirname(_creader.__file__), "_creader.pyi")
    with open(path) as f:
        tree = ast.parse(f.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
    return found


def _parameters(function: ast.FunctionDef) -> list[tuple[str, str | None, str | None]]:
    """(name, annotation, default) of each parameter but self, as source text."""
    args = function.args.args
    defaults = [None] * (len(args) - len(function.args.defaults)) + function.args.defaults
    # Keyword-only parameters follow, marked as such.
    args = args + function.args.kwonlyargs
    defaults = defaults + function.args.kw_defaults
    kwonly = {a.arg for a in function.args.kwonlyargs}
    return [
        (
            ("*" if a.arg in kwonly else "") + a.arg,
            ast.unparse(a.annotation) if a.annotation else None,
            ast.unparse(d) if d else None,
        )
        for a, d in zip(args, defaults)
        if a.arg != "self"
    ]


@pytest.mark.parametrize(
    "name",
    [
        "Reader.__init__", "Reader.start", "Reader.stop", "Reader.poll_batch",
        "Reader.poll_columns", "Reader.send", "Reader.dropped", "Reader.take_damaged",
        "Reader.stats", "Reader.stream_stats", "Reader.fileno", "StreamDecoder.__init__",
        "StreamDecoder.feed", "StreamDecoder.feed_columns", "StreamDecoder.flush",
        "StreamDecoder.close", "StreamDecoder.clock", "Reader.clock", "ClockEstimator.__init__",
        "ClockEstimator.add", "ClockEstimator.restart", "ClockEstimator.snapshot", "deframe", "deframe_columns",
        "ReaderGroup.add", "Recording.write_frame", "Recording.write_damaged",
    ],
)
def test_help_and_stubs_agree(name):
    # help() shows the signature the binding generates from what it accepts;
    # the stubs are what type checkers see. Same names, types and defaults.
    obj = _creader
    for part in name.split("."):
        obj = getattr(obj, part)
    # help() names the module's own classes in full; the stubs by their names.
    first_line = obj.__doc__.splitlines()[0].replace("kavro_schema._creader.", "")
    shown = ast.parse(f"def {first_line}: ...").body[0]
    assert _parameters(shown) == _parameters(_stub_functions()[name]), first_line


def _public_callables():
    import kavro_schema.ports

    modules = [kavro_schema, aio, kavro_schema.ports]
    for module in modules:
        for name in module.__all__:
            obj = getattr(module, name)
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    # The class's docstring tells how to make one.
                    if attr.startswith("_") and attr not in ("__enter__", "__next__"):
                        continue
                    if callable(member) or isinstance(member, property):
                        yield f"{module.__name__}.{name}.{attr}", getattr(obj, attr)


def test_every_public_function_and_class_has_a_docstring():
    missing = [name for name, obj in _public_callables() if not (obj.__doc__ or "").strip()]
    assert missing == []


def test_stubs_type_check():
    from mypy import api

    usage = os.path.join(HERE, "typed_usage.py")
    out, err, status = api.run(["--strict", "--no-incremental", "--python-version", "3.13", usage])
    assert status == 0, out + err

    # The package's own source, against the same stubs.
    package = os.path.join(HERE, "..", "..", "python", "kavro_schema")
    if os.path.isdir(package):
        out, err, status = api.run(["--strict", "--no-incremental", "--python-version", "3.13", package])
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


@pytest.mark.skipif(_python312() is None, reason="no Python 3.12 on this machine")
def test_package_import_under_another_interpreter_names_the_mismatch():
    # A plain import: the loader would fail on a 3.13-only symbol, so the
    # package has to refuse before it reaches the extension.
    code = (
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "try:\n"
        "    import kavro_schema\n"
        "except ImportError as e:\n"
        "    print(json.dumps([str(e), sys.version]))\n"
    )
    site = os.path.dirname(os.path.dirname(kavro_schema.__file__))
    proc = subprocess.run(
        [_python312(), "-I", "-c", code, site], capture_output=True, text=True, timeout=60
    )
    assert proc.stdout, proc.stderr
    message, version = json.loads(proc.stdout)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )

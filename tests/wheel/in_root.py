"""Run inside the clean root by tests/wheel/run, with that system's own
Python 3.13 from a venv the wheel was installed into:

    python in_root.py VERSION [MACHINE]

Checks that the root is what the proof needs (another Debian release, no
compiler, no nanopb), then uses the installed package as a user would: import,
decode a frame, a Reader over a pseudo-terminal both ways, the command line's
--version and its demo to the summary. Prints one line per check; exits
non-zero at the first failure.
"""

from __future__ import annotations

import os
import platform
import select
import shutil
import subprocess
import sys
import sysconfig
import time
import tty


def check(what: str, ok: bool, detail: object = "") -> None:
    print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail != "" else ""), flush=True)
    if not ok:
        sys.exit(1)


def the_root(machine: str) -> None:
    # An aarch64 root runs under an emulator: its Python must see the ARM
    # machine, or the x86-64 wheel would be the one on trial.
    check(f"the machine is {machine}", platform.machine() == machine, platform.machine())
    with open("/etc/debian_version") as f:
        debian = f.read().strip()
    check("the root is Debian 13", debian.startswith("13") or debian.startswith("trixie"), debian)
    base = os.path.realpath(os.path.join(sys.base_prefix, "bin", "python3.13"))
    check("the system's own python3.13", base == "/usr/bin/python3.13", base)
    check("inside a venv", sys.prefix != sys.base_prefix, sys.prefix)
    compilers = [c for c in ("cc", "gcc", "c++", "g++", "clang") if shutil.which(c, path="/usr/bin:/bin:/usr/local/bin")]
    check("no compiler", not compilers, compilers or "")
    nanopb = [p for p in ("/usr/include/pb.h", "/usr/include/nanopb/pb.h") if os.path.exists(p)]
    check("no nanopb headers", not nanopb, nanopb or "")
    check("no Python headers", not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))


def the_package(version: str) -> None:
    import kavro_schema
    from kavro_schema import _creader

    check("import kavro_schema", True, os.path.dirname(kavro_schema.__file__))
    check("the extension comes from the wheel", _creader.__file__.startswith(sys.prefix), _creader.__file__)
    check("__version__ is the wheel's", kavro_schema.__version__ == version, kavro_schema.__version__)


def decode() -> None:
    from kavro_schema import deframe
    from kavro_schema.wire import encode_framed

    data = encode_framed(7, 41, 1_700_000_000_123_456_789, b"clean root") + encode_framed(8, 42, -5, b"")
    frames, consumed = deframe(data + b"\x05unfinished")
    got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]
    check(
        "deframe decodes the frames and leaves the unfinished record",
        got == [(7, 41, 1_700_000_000_123_456_789, b"clean root"), (8, 42, -5, b"")] and consumed == len(data),
        got,
    )


def reader_over_pty() -> None:
    from kavro_schema import Reader, deframe
    from kavro_schema.wire import encode_framed

    master, slave = os.openpty()
    tty.setraw(slave)
    os.set_blocking(master, False)
    reader = Reader(os.ttyname(slave), max_depth=64)
    reader.start()
    try:
        sent = [(3, n, n * 1000, f"frame {n}".encode()) for n in range(20)]
        os.write(master, b"".join(encode_framed(*m) for m in sent))
        got: list[tuple[int, int, int, bytes]] = []
        deadline = time.monotonic() + 30
        while len(got) < len(sent) and time.monotonic() < deadline:
            got += [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in reader.poll_batch(200)]
        check("a Reader over a pseudo-terminal receives every frame", got == sent, f"{len(got)} of {len(sent)}")

        reader.send(stream_id=16, seq=1, ts_ns=123, payload=b"hello device")
        rx = b""
        frames: list = []
        deadline = time.monotonic() + 30
        while not frames and time.monotonic() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                rx += os.read(master, 4096)
                frames, _ = deframe(rx)
        back = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]
        check("a Reader's send reaches the device", back == [(16, 1, 123, b"hello device")], back)
    finally:
        reader.stop()
        os.close(master)
        os.close(slave)


def command_line(version: str) -> None:
    exe = os.path.join(sys.prefix, "bin", "kavro-schema")
    out = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
    check("kavro-schema --version", out.returncode == 0 and out.stdout == f"kavro-schema {version}\n", out.stdout.strip())
    demo = subprocess.run([exe, "demo", "--seconds", "2"], capture_output=True, text=True, timeout=120)
    print(demo.stdout, end="", flush=True)
    check(
        "kavro-schema demo runs to its summary",
        demo.returncode == 0 and "summary after" in demo.stdout and "every frame is accounted for" in demo.stdout,
        f"exit {demo.returncode} {demo.stderr.strip()[-400:]}",
    )


def main() -> None:
    version = sys.argv[1]
    the_root(sys.argv[2] if len(sys.argv) > 2 else "x86_64")
    the_package(version)
    decode()
    reader_over_pty()
    command_line(version)


if __name__ == "__main__":
    main()

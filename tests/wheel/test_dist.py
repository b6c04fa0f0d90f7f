"""The wheel and the source distribution that ./scripts/wheel made, checked on
this machine (tests/wheel/run passes their paths in KAVRO_WHEEL and
KAVRO_SDIST). The clean-root half of the proof is tests/wheel/run itself."""

from __future__ import annotations

import email.parser
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
VERSION = PYPROJECT["project"]["version"]
# The generator the build runs, pinned among the build requirements; the
# runtime a source build links must be the same release.
NANOPB = next(
    r.split("==", 1)[1] for r in PYPROJECT["build-system"]["requires"] if r.startswith("nanopb==")
)
# What a manylinux wheel may need from the system; everything else is linked in.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0"}
# The dynamic loader of each architecture a wheel is built for.
LOADERS = {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1"}


def _path(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set: run tests/wheel/run, which builds and names the files")
    return Path(value)


@pytest.fixture(scope="module")
def wheel() -> Path:
    return _path("KAVRO_WHEEL")


@pytest.fixture(scope="module")
def sdist() -> Path:
    return _path("KAVRO_SDIST")


def _words(text: str) -> str:
    """CMake wraps and indents its messages; compare them with spaces joined up."""
    return " ".join(text.split())


def test_wheel_metadata(wheel: Path) -> None:
    # The installed package's __version__ and --version are checked against
    # the same pyproject.toml by tests/python/test_version.py, and against the
    # wheel's own version in the clean root.
    with zipfile.ZipFile(wheel) as z:
        meta_name = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        meta = email.parser.Parser().parsestr(z.read(meta_name).decode())
    assert (wheel.name.split("-")[1], meta["Version"]) == (VERSION, VERSION)
    assert meta["License-Expression"] == PYPROJECT["project"]["license"]
    assert meta["Requires-Python"] == "<3.14,>=3.13"
    assert "Operating System :: POSIX :: Linux" in meta.get_all("Classifier")


def _arch(wheel: Path) -> str:
    match = re.fullmatch(rf"kavro_schema-{re.escape(VERSION)}-cp313-cp313-manylinux_2_\d+_(x86_64|aarch64)\.whl", wheel.name)
    assert match, wheel.name
    return match[1]


def test_wheel_is_manylinux_and_links_nothing_outside_the_policy(wheel: Path, tmp_path: Path) -> None:
    arch = _arch(wheel)
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        assert not [n for n in names if ".libs/" in n], "libraries grafted in"
        # The extension is named for the interpreter of the wheel's own
        # architecture (a cross build must not take this machine's suffix).
        (ext,) = [n for n in names if n.startswith("kavro_schema/_creader.") and n.endswith(".so")]
        assert ext == f"kavro_schema/_creader.cpython-313-{arch}-linux-gnu.so", ext
        so = Path(z.extract(ext, tmp_path))
    header = subprocess.run(["readelf", "-h", "-W", so], capture_output=True, text=True, check=True).stdout
    machine = re.search(r"Machine:\s+(.*)", header)
    assert machine and machine[1].strip() == {"x86_64": "Advanced Micro Devices X86-64", "aarch64": "AArch64"}[arch]
    dynamic = subprocess.run(["readelf", "-d", "-W", so], capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed and needed <= SYSTEM_LIBRARIES | {LOADERS[arch]}, needed
    # nanopb is linked in: none of its functions is left for the loader to find.
    symbols = subprocess.run(["readelf", "--dyn-syms", "-W", so], capture_output=True, text=True, check=True).stdout
    assert not re.search(r"\bUND\b.*\bpb_(en|de)code", symbols)


def test_the_readme_names_the_wheel_that_is_built(wheel: Path) -> None:
    # The README tells users which file to install and which glibc it needs;
    # a call into a newer glibc raises the wheel's tag and shuts out the
    # systems the README promises (glibc 2.34: RHEL 9).
    # It names one wheel for each architecture, this one among them.
    readme = (ROOT / "README.md").read_text()
    named = set(re.findall(r"kavro_schema-[^\s\[\"]+\.whl", readme))
    assert wheel.name in named, named
    assert {_arch(Path(n)) for n in named} == set(LOADERS) and len(named) == len(LOADERS), named
    glibc = re.fullmatch(r".*-manylinux_(\d+)_(\d+)_[a-z0-9_]+\.whl", wheel.name)
    assert glibc and f"glibc {glibc[1]}.{glibc[2]} or newer" in _words(readme)


def test_sdist_holds_everything_the_build_reads(sdist: Path) -> None:
    with tarfile.open(sdist) as t:
        names = {n.split("/", 1)[1] for n in t.getnames() if "/" in n}
    tracked = subprocess.run(
        ["git", "-C", ROOT, "ls-files"], capture_output=True, text=True
    )
    if tracked.returncode != 0:
        pytest.skip("not a git checkout: no list of the project's files to compare with")
    build_inputs = {
        f for f in tracked.stdout.split()
        if f.startswith(("src/", "include/", "python/", "proto/", "cmake/")) or f.endswith("CMakeLists.txt")
    }
    assert "proto/kavro_schema/v1/wire/header.proto" in build_inputs
    assert sorted(build_inputs - names) == []
    assert {"pyproject.toml", "README.md", "PKG-INFO"} <= names
    assert not [n for n in names if n.startswith(("build/", ".venv/", "dist/"))]


@pytest.fixture(scope="module")
def unpacked(sdist: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    where = tmp_path_factory.mktemp("sdist")
    with tarfile.open(sdist) as t:
        t.extractall(where, filter="data")
    (top,) = where.iterdir()
    return top


def _cmake() -> str:
    return shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake") or "cmake"


def test_clean_unpack_configures_and_generates_the_descriptors(unpacked: Path, tmp_path: Path) -> None:
    # Configuring reads every CMake file and checks every source exists; the
    # descriptor target runs the generator on the .proto from the sdist.
    build = tmp_path / "build"
    pybind11_dir = subprocess.run(
        [sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    configure = subprocess.run(
        [_cmake(), "-S", unpacked, "-B", build, "-G", "Ninja", "-DKAVRO_BUILD_PYTHON=ON",
         f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11_dir}"],
        capture_output=True, text=True, timeout=600,
    )
    assert configure.returncode == 0, configure.stdout + configure.stderr
    assert f"nanopb: nanopb-{NANOPB}" in configure.stdout
    made = subprocess.run(
        [_cmake(), "--build", build, "--target", "kavro_header_pb"], capture_output=True, text=True, timeout=600
    )
    assert made.returncode == 0, made.stdout + made.stderr
    assert (build / "generated_nanopb/kavro_schema/v1/wire/header.pb.c").is_file()


def test_sdist_build_without_nanopb_says_what_to_install(sdist: Path, tmp_path: Path) -> None:
    # The system's prefixes are hidden from this build only, as on a machine
    # without libnanopb-dev; the machine's package stays installed.
    pip = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "--wheel-dir", tmp_path,
         "-Ccmake.define.CMAKE_SYSTEM_IGNORE_PREFIX_PATH=/usr;/usr/local;/", sdist],
        capture_output=True, text=True, timeout=600,
    )
    out = _words(pip.stdout + pip.stderr)
    assert pip.returncode != 0
    message = (
        "The nanopb runtime library was not found. Install it first: `apt-get install libnanopb-dev` on "
        f"Debian or Ubuntu, nanopb {NANOPB} built with CMake elsewhere. Its version must match the nanopb "
        f"generator of this build, {NANOPB}."
    )
    assert out.count(message) == 1, out[-3000:]
    assert "Could not find a package configuration file" not in out
    assert "Call Stack" not in out

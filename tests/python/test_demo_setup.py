"""scripts/demo's set-up: what it installs is what building and running the
package needs, and nothing the tests need."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"

pytestmark = pytest.mark.skipif(not SETUP.is_file(), reason="needs the project's scripts/")


def test_demo_setup_installs_only_what_the_build_needs(tmp_path: Path) -> None:
    # Debian's tools stand-ins: nothing is installed, and apt-get only notes
    # what it was asked to do.
    tools = tmp_path / "bin"
    tools.mkdir()
    asked = tmp_path / "apt-get.log"
    for name, body in {
        "dpkg-query": "exit 1",
        "apt-get": f'echo "$*" >> "{asked}"',
        "sudo": 'exec "$@"',
        "debconf-set-selections": "cat >/dev/null",
    }.items():
        (tools / name).write_text(f"#!/bin/sh\n{body}\n")
        (tools / name).chmod(0o755)
    venv = tmp_path / "venv"
    env = {
        **os.environ,
        "PATH": f"{tools}:{os.environ['PATH']}",
        "KAVRO_VENV": str(venv),
        "PYTHON": sys.executable,
    }
    proc = subprocess.run(
        ["bash", "-c", f'set -euo pipefail; source "{SETUP}"; kavro_setup demo'],
        env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stderr

    assert asked.read_text().splitlines() == [
        "update -qq",
        "-o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends libnanopb-dev g++",
    ]
    listed = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "list", "--format", "json"],
        capture_output=True, text=True, timeout=120, check=True,
    ).stdout
    assert [p["name"] for p in json.loads(listed)] == ["pip"]

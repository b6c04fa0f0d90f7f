"""One version: written in pyproject.toml, read back by the package from its
installed metadata and shown by the command line."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import tomllib
from pathlib import Path

import kavro_schema

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def test_version_agrees_with_metadata_and_command_line() -> None:
    version = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    cli = subprocess.run(
        [sys.executable, "-m", "kavro_schema", "--version"], capture_output=True, text=True, timeout=60
    )
    assert (kavro_schema.__version__, importlib.metadata.version("kavro-schema")) == (version, version)
    assert (cli.returncode, cli.stdout, cli.stderr) == (0, f"kavro-schema {version}\n", "")

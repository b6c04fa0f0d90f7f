"""`kavro-schema wireshark`: where the dissector is, and installing it."""

from __future__ import annotations

import argparse
import os
import shutil
from pathlib import Path

from kavro_schema.cli.exits import EXIT_OK, CommandError

DISSECTOR = Path(__file__).resolve().parent.parent / "wireshark" / "kavro_schema.lua"


def plugin_folder() -> Path:
    """Wireshark's personal Lua plugin folder on this system."""
    config = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return Path(config) / "wireshark" / "plugins"


def cmd_wireshark(args: argparse.Namespace) -> int:
    if not DISSECTOR.is_file():
        raise CommandError(f"the dissector is missing from this installation ({DISSECTOR})")
    folder = plugin_folder()
    if args.install:
        try:
            folder.mkdir(parents=True, exist_ok=True)
            target = folder / DISSECTOR.name
            shutil.copyfile(DISSECTOR, target)
        except OSError as exc:
            raise CommandError(f"cannot install into {folder}: {exc.strerror}") from None
        print(f"installed {target}")
        print("restart Wireshark (or Analyze > Reload Lua Plugins) to load it")
        return EXIT_OK
    print(f"dissector: {DISSECTOR}")
    print(f"install:   kavro-schema wireshark --install   (copies it into {folder})")
    print(f"one run:   tshark -X lua_script:{DISSECTOR} -r capture.pcapng")
    return EXIT_OK

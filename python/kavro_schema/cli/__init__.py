"""The `kavro-schema` command line: listen to a device, send it a message,
decode a capture, or run the whole thing against a simulated device.

    kavro-schema listen PATH [PATH ...] [--json] [--count N] [--duration S] [--stream ID ...] [--rx-time]
                        [--host-time] [--save FILE.pcapng|FILE.mcap [--force]] [--no-wait] [--schema FILE]
    kavro-schema send PATH --stream ID [--seq N] [--ts-ns NS] (--payload TEXT | --hex HEX | --file F)
    kavro-schema send PATH --schema FILE --stream NAME [--seq N] [--ts-ns NS] (FIELD=VALUE ... | --json OBJ)
    kavro-schema decode FILE|- [--summary] [--json] [--count N] [--stream ID ...] [--rx-time] [--host-time]
                        [--csv OUT | --parquet OUT | --mcap OUT [--compression zstd|lz4|none]] [--schema FILE]
    kavro-schema decode mqtt://HOST[:PORT]/PREFIX/DEVICE [--count N] [--duration S] [...as above]
    kavro-schema plot INPUT -o OUT.png|.svg|.pdf [--schema FILE] [--duration S] [--rx-time|--host-time] [--stream ID ...]
    kavro-schema top PATH [PATH ...] [--schema FILE] [--save FILE.pcapng [--force]]
    kavro-schema demo [--seconds S]
    kavro-schema sim [--replay FILE [--speed X] [--loop]] [--schema FILE] [--print-schema]
    kavro-schema wireshark [--install]
    kavro-schema ports [--json]
    kavro-schema bridge DEV [DEV ...] --broker mqtt://HOST[:PORT] [--prefix P] [--schema FILE]
                        [--buffer-bytes N] [--ca-file FILE] [--credentials-file FILE]
    kavro-schema serve DEV [DEV ...] [--schema FILE] [--host 127.0.0.1] [--port 8765] [--allow-send]

`--schema FILE` reads a description of the streams (`kavro_schema.Schema`):
described streams are shown by their fields, and `--stream` takes their
names.

Exit codes: 0 success, 1 a run-time failure (device, file), 2 bad arguments
(with argparse's usage line, also for a device or file named twice; a
description with a mistake is one line), 130 interrupted (except `listen`, `serve`,
`top` and `decode`, which Ctrl-C ends normally, with their summary; `top`
without a terminal to draw on is 2 too), 141 standard output
closed by its reader (`... | head -1`), as a shell reports a program that
SIGPIPE ended; nothing more is written then.

The library reports each damaged record on standard error. `listen`,
`decode` and `demo` take their counts from the library's counters instead and
route its lines through `logging` while they run: `--verbose` shows each line
as it comes; without it the lines about single records (and the link events)
are left out and any other line is shown unchanged.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Optional

from kavro_schema.cli.argtypes import (
    _hex_bytes,
    _int64,
    _int_in,
    _positive_float,
    _positive_int,
    _stream_selector,
    _uint32,
)
from kavro_schema.cli.bridge import add_parser as add_bridge_parser
from kavro_schema.cli.bridge import is_broker_source, split_device
from kavro_schema.cli.exits import EXIT_FAILURE, EXIT_INTERRUPTED, CommandError, flush_stdout, output_closed
from kavro_schema.cli.fields import SchemaExit, prepare, report_schema_error
from kavro_schema.cli.serve import add_parser as add_serve_parser

if TYPE_CHECKING:
    from _typeshed import SupportsWrite


def _command(module: str, name: str) -> Any:
    """A command's entry, its module imported only when that command runs:
    every command starting up would otherwise pay for the imports of all the
    others (asyncio, the simulator, the plotting and full-screen views)."""

    def run(args: argparse.Namespace) -> Any:
        return getattr(importlib.import_module(module), name)(args)

    return run


class _Parser(argparse.ArgumentParser):
    """argparse's parser, whose help text is written as any other output of
    a command: argparse itself would drop the error of writing it to a
    closed pipe and exit 0, where every command exits 141."""

    # Fills in this parser's arguments the first time it parses or shows its
    # help: the simulator's own are defined by its module, which the other
    # commands have no need to import at start-up.
    fill: Optional[Callable[[argparse.ArgumentParser], object]] = None

    def _filled(self) -> None:
        fill, self.fill = self.fill, None
        if fill is not None:
            fill(self)

    def parse_known_args(self, *args: Any, **kwargs: Any) -> Any:
        self._filled()
        return super().parse_known_args(*args, **kwargs)

    def format_help(self) -> str:
        self._filled()
        return super().format_help()

    def print_help(self, file: Optional[SupportsWrite[str]] = None) -> None:
        (file or sys.stdout).write(self.format_help())


class _Version(argparse.Action):
    """--version, written as `_Parser` writes its help."""

    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, help="show program's version number and exit", **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        import kavro_schema

        sys.stdout.write(f"{parser.prog} {kavro_schema.__version__}\n")
        parser.exit()


def _compression_argument(parser: argparse.ArgumentParser, used_with: str) -> None:
    parser.add_argument("--compression", choices=("zstd", "lz4", "none"), default="zstd",
                        help=f"with {used_with}: how the recording's chunks are compressed (default zstd)")


def _sim_arguments(parser: argparse.ArgumentParser) -> None:
    from kavro_schema import sim

    sim.build_parser(parser)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="kavro-schema",
        description="Exchange framed messages with a device over a USB CDC-ACM serial port.",
    )
    parser.add_argument("--version", action=_Version)
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("listen", help="print the frames a device sends", description=(
        "Print the frames a device sends as they arrive. Ctrl-C stops and prints a summary per stream. "
        "Given several devices, listens to all of them at once, prints each frame after its device's "
        "path (a \"device\" key with --json) and sums up per device and stream."))
    p.add_argument("paths", nargs="+", metavar="PATH", help="the serial device, e.g. /dev/ttyACM0")
    p.add_argument("--json", action="store_true", help="one JSON object per frame")
    p.add_argument("--count", type=_positive_int, metavar="N", help="stop after N frames")
    p.add_argument("--duration", type=_positive_float, metavar="S", help="stop after S seconds")
    p.add_argument("--max-depth", type=_positive_int, default=4096, metavar="N",
                   help="frames kept while waiting to be printed; older ones are dropped (default 4096)")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="show each line of the library as it comes: damaged records, link lost and reopened")
    p.add_argument("--save", metavar="FILE",
                   help="also record the frames: to a pcapng capture (see `wireshark`), or to an MCAP recording "
                        "for Foxglove, PlotJuggler and Rerun when FILE ends in .mcap (needs the viewers extra)")
    p.add_argument("--force", action="store_true", help="with --save: replace a capture that is already there")
    _compression_argument(p, "--save FILE.mcap")
    p.add_argument("--stream", dest="streams", action="append", type=_stream_selector, metavar="ID",
                   help="print only the frames of this stream (may be given again); the summary counts every stream")
    p.add_argument("--rx-time", action="store_true",
                   help="show when the host received each frame (seconds of wall-clock time; rx_ns with --json)")
    p.add_argument("--host-time", action="store_true",
                   help="show each frame's device time on the host's clock, by the estimate of the device's "
                        "clock (seconds of wall-clock time, \"-\" while there is none; host_ns with --json)")
    p.add_argument("--no-wait", action="store_true",
                   help="a device that is not there is an error instead of being waited for")
    p.add_argument("--shared", action="store_true",
                   help="share the device with other programs instead of taking it alone (they then split "
                        "its frames between them)")
    p.add_argument("--schema", metavar="FILE",
                   help="a description of the streams: show the fields of described streams; --stream takes names")
    p.set_defaults(run=_command("kavro_schema.cli.listen", "cmd_listen"))

    p = sub.add_parser("send", help="send one message to a device", description=(
        "Send one message to a device. The device is opened for writing only, "
        "so a `listen` running meanwhile still receives everything. With --schema, the payload "
        "can be given by its fields (FIELD=VALUE ..., or --json), each value read as its field's type."))
    p.add_argument("path", metavar="PATH", help="the serial device")
    p.add_argument("fields", nargs="*", metavar="FIELD=VALUE",
                   help="with --schema: the payload by its fields, e.g. mode=armed gain=1.5 (a named value by "
                        "its name, bytes in hexadecimal, true/false)")
    p.add_argument("--stream", type=_stream_selector, required=True, metavar="ID",
                   help="stream id (unsigned 32-bit), or a described stream's name with --schema")
    p.add_argument("--seq", type=_uint32, default=1, metavar="N", help="sequence number (unsigned 32-bit; default 1)")
    p.add_argument("--ts-ns", type=_int64, metavar="NS", help="timestamp in nanoseconds (default: the current time)")
    body = p.add_mutually_exclusive_group()
    body.add_argument("--payload", metavar="TEXT", help="payload as text, sent as UTF-8")
    body.add_argument("--hex", type=_hex_bytes, metavar="HEX", help="payload as hexadecimal bytes")
    body.add_argument("--file", metavar="F", help="payload from a file")
    body.add_argument("--json", metavar="OBJECT",
                      help='with --schema: the payload by its fields as one JSON object, e.g. \'{"mode": "armed"}\'')
    p.add_argument("--schema", metavar="FILE",
                   help="a description of the streams: --stream takes names, and the payload its fields")
    p.add_argument("--timeout", type=_positive_float, default=5.0, metavar="S",
                   help="give up when the device has not taken the message within S seconds (default 5)")
    p.set_defaults(run=_command("kavro_schema.cli.send", "cmd_send"))

    p = sub.add_parser("decode", help="decode a captured byte stream", description=(
        "Decode a captured byte stream or a pcapng capture (a file, or - for standard input) "
        "chunk by chunk. Damaged records are skipped and counted."))
    p.add_argument("file", metavar="FILE",
                   help="the capture, - for standard input, or a device bridged to a broker "
                        "(mqtt://HOST[:PORT]/PREFIX/DEVICE), decoded live")
    p.add_argument("--count", type=_positive_int, metavar="N",
                   help="stop after N frames shown (or written): what follows is neither decoded nor counted")
    p.add_argument("--duration", type=_positive_float, metavar="S",
                   help="a bridged device: stop after S seconds")
    p.add_argument("--summary", action="store_true", help="print a summary per stream instead of the frames")
    p.add_argument("--json", action="store_true", help="JSON: one object per frame, or one for the summary")
    p.add_argument("-v", "--verbose", action="store_true", help="show each damaged record as it is reported")
    p.add_argument("--chunk-size", type=_positive_int, default=1 << 20, metavar="BYTES", help=argparse.SUPPRESS)
    p.add_argument("--max-record", type=_positive_int, default=64 << 20, metavar="BYTES",
                   help="longest record kept; a longer one counts as damaged (default 64 MiB)")
    p.add_argument("--stream", dest="streams", action="append", type=_stream_selector, metavar="ID",
                   help="show only the frames (and write only the rows) of this stream (may be given again); "
                        "the summary counts every stream")
    p.add_argument("--rx-time", action="store_true",
                   help="show when the host received each frame: a capture's packet time in seconds of "
                        "wall-clock time (rx_ns with --json); a raw byte stream has none and shows - (null)")
    p.add_argument("--host-time", action="store_true",
                   help="show each frame's device time on the host's clock, by an estimate of each device's "
                        "clock made from a capture's receive times as the Reader had it live (host_ns with "
                        "--json, a host_ns column with --csv/--parquet); - (null) where there is none, as in "
                        "a raw byte stream")
    table = p.add_mutually_exclusive_group()
    table.add_argument("--csv", metavar="OUT",
                       help="write one CSV row per message to OUT (- for standard output): "
                            "stream_id, seq, ts_ns, rx_ns, payload in hex; a capture's rows start with the device")
    table.add_argument("--parquet", metavar="OUT",
                       help="write one row per message to the Parquet file OUT (needs pyarrow); "
                            "the payload column holds the bytes")
    table.add_argument("--mcap", metavar="OUT",
                       help="write an MCAP recording to OUT (- for standard output) for Foxglove, PlotJuggler and "
                            "Rerun: a channel per device and stream, described streams as JSON fields (needs the "
                            "viewers extra)")
    _compression_argument(p, "--mcap")
    p.add_argument("--schema", metavar="FILE",
                   help="a description of the streams: show the fields of described streams; with --csv or "
                        "--parquet, OUT is a folder with a file of typed columns per stream")
    p.set_defaults(run=_command("kavro_schema.cli.decode", "cmd_decode"))

    p = sub.add_parser("plot", help="draw the fields and message rates of a capture or a device", description=(
        "Draw a figure of a capture, a raw byte file or a live device: a panel per numeric field of each "
        "described stream over time, gaps in sequence numbers marked, and the message rate of every "
        "stream with damaged records marked. Needs matplotlib (the 'plot' extra)."))
    p.add_argument("input", metavar="INPUT", help="a capture, a raw byte file, or a device (with --duration)")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="the figure: a .png, .svg or .pdf file")
    p.add_argument("--schema", metavar="FILE", help="a description of the streams: their fields get panels")
    p.add_argument("--duration", type=_positive_float, metavar="S",
                   help="a device: listen this long, then draw (default 10)")
    clock = p.add_mutually_exclusive_group()
    clock.add_argument("--rx-time", action="store_true",
                       help="time axis by the host's receive time instead of the device's ts_ns")
    clock.add_argument("--host-time", action="store_true",
                       help="time axis by the device's ts_ns on the host's clock, by the estimate of the "
                            "device's clock (a capture or a device), with a panel of the link's latency")
    p.add_argument("--stream", dest="streams", action="append", type=_stream_selector, metavar="ID",
                   help="draw only this stream (may be given again); a name with --schema")
    p.set_defaults(run=_command("kavro_schema.cli.plot", "cmd_plot"))

    p = sub.add_parser("top", help="a live full-screen view of devices and their streams", description=(
        "Show a live full-screen view of one or more devices: link state, rates, losses, damaged records by "
        "reason, and per stream the rates, missing and late messages and the age of the newest one (with "
        "--schema, each field's latest value and trend). Keys: q quits, p pauses the display, s changes the "
        "sort, the arrow keys pick a device. Ctrl-C quits with the summary listen prints. Needs a terminal "
        "and rich (the 'top' extra)."))
    p.add_argument("paths", nargs="+", metavar="PATH", help="the serial device, e.g. /dev/ttyACM0")
    p.add_argument("--schema", metavar="FILE",
                   help="a description of the streams: names, and the latest value of each field")
    p.add_argument("--save", metavar="FILE", help="also record the frames to a pcapng capture (see `wireshark`)")
    p.add_argument("--force", action="store_true", help="with --save: replace a capture that is already there")
    p.add_argument("--max-depth", type=_positive_int, default=4096, metavar="N",
                   help="frames kept while waiting to be counted; older ones are dropped (default 4096)")
    p.add_argument("--shared", action="store_true",
                   help="share the device with other programs instead of taking it alone (they then split "
                        "its frames between them)")
    p.set_defaults(run=_command("kavro_schema.cli.top", "cmd_top"))

    p = sub.add_parser("demo", help="listen to a simulated device and account for every frame", description=(
        "Start a simulated device, listen to it, send it a command by its fields (by the device's own "
        "description, sim --print-schema), show its answer by field, and account for every frame it sent."))
    p.add_argument("--seconds", type=_positive_float, default=3.0, metavar="S", help="how long to listen (default 3)")
    p.add_argument("--max-depth", type=_positive_int, default=4096, metavar="N",
                   help="queue bound of the Reader; try 8 to see frames dropped (default 4096)")
    p.add_argument("--damage-every", type=_int_in(0, 1 << 30, "a count"), default=25, metavar="N",
                   help="damage every Nth telemetry frame, 0 for none (default 25)")
    p.add_argument("-v", "--verbose", action="store_true", help="show each damaged record as it is reported")
    p.set_defaults(run=_command("kavro_schema.cli.demo", "cmd_demo"))

    p = sub.add_parser("sim", help="run a simulated device on a pseudo-terminal", description=(
        "Run a simulated device on a pseudo-terminal and print its path; Ctrl-C stops it."))
    p.fill = _sim_arguments
    p.set_defaults(run=_command("kavro_schema.sim", "run"))

    p = sub.add_parser("wireshark", help="where the Wireshark dissector is, and how to install it", description=(
        "Print where the Wireshark dissector for captures (listen --save) is and how to install it."))
    p.add_argument("--install", action="store_true", help="copy it into your personal Wireshark plugin folder")
    p.set_defaults(run=_command("kavro_schema.cli.wireshark", "cmd_wireshark"))

    p = sub.add_parser("ports", help="list the CDC-ACM serial devices of this machine", description=(
        "List every CDC-ACM serial device (and USB gadget serial port) with its stable "
        "/dev/serial/by-id path, USB vendor and product ids, serial number, manufacturer and product."))
    p.add_argument("--json", action="store_true", help="one JSON array of objects")
    p.set_defaults(run=_command("kavro_schema.cli.ports", "cmd_ports"))
    add_bridge_parser(sub)
    add_serve_parser(sub)
    for command in sub.choices.values():
        command.set_defaults(command_parser=command)
    return parser


def main(argv: Optional[list[str]] = None) -> int:
    try:
        return _main(argv)
    except BrokenPipeError:
        # The reader of our output went away (`... | head`): stop quietly.
        return output_closed()


def _main(argv: Optional[list[str]]) -> int:
    parser = build_parser()
    try:
        args, extra = parser.parse_known_args(argv)
        if extra:
            # argparse gives a list of positionals (send's FIELD=VALUE ...)
            # only the ones before the first option after PATH; the others
            # come back here, in their order.
            if getattr(args, "command", None) == "send" and not any(a.startswith("-") for a in extra):
                args.fields = [*args.fields, *extra]
            else:
                parser.error("unrecognized arguments: " + " ".join(extra))
    except SystemExit:
        flush_stdout()  # --help and --version: their text goes out here
        raise
    _refuse_one_file_named_twice(args)
    try:
        prepare(args, args.command_parser)
    except SchemaExit as exc:
        return report_schema_error(str(exc))
    try:
        code = int(args.run(args))
    except CommandError as exc:
        if sys.stdout is not None:  # None: started with standard output closed
            sys.stdout.flush()
        print(f"kavro-schema: error: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        flush_stdout()
        return EXIT_INTERRUPTED
    flush_stdout()
    return code


def _named_files(args: argparse.Namespace) -> list[tuple[str, str]]:
    """The devices and files a command was given, each with the argument
    that named it, in the order given."""
    if args.command in ("listen", "top"):
        named = [("PATH", path) for path in args.paths]
        if args.save:
            named.append(("--save", args.save))
        return named
    if args.command == "send" and args.file is not None:
        return [("PATH", args.path), ("--file", args.file)]  # reading the device for ever
    if args.command == "decode" and args.file != "-" and not is_broker_source(args.file):
        named = [("FILE", args.file)]
        for option in ("csv", "parquet", "mcap"):
            out = getattr(args, option)
            if out and out != "-":
                named.append((f"--{option}", out))
        return named
    if args.command in ("bridge", "serve"):  # NAME=DEV or DEV
        return [("DEV", split_device(arg)[1]) for arg in args.paths]
    return []


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links too, where both exist
    except OSError:
        return False


def _refuse_one_file_named_twice(args: argparse.Namespace) -> None:
    """A device or file named twice, also under two names (a link, a relative
    path), is a bad argument: listening to one device twice would split its
    bytes between two readers, and an output that is the input would be
    emptied before it is read."""
    named = _named_files(args)
    for i, (role, path) in enumerate(named):
        for earlier_role, earlier in named[:i]:
            if not _same_file(earlier, path):
                continue
            if path == earlier:
                problem = f"{path} is named twice"
            else:
                problem = f"{earlier} and {path} are the same file"
            if role != earlier_role:
                problem += f" ({earlier_role} and {role})"
            # With the command's own usage line, as argparse refuses the rest.
            args.command_parser.error(problem)

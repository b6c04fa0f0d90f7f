"""The Python examples of README.md (and of docs/*.md) run as written against
simulated devices, and show what their text says they show.

Each ```python block runs in a fresh interpreter (this one), with a time
limit. The blocks of one document share a working directory and run in the
order of the document, as for a reader who follows it: a file one example
writes (capture.bin) is there for the next. Every `/dev/ttyACM<n>` a block
names stands for a simulated device of its own, made for that block and gone
after it. A block whose first line is `# fragment: <why>` cannot run on its
own and is skipped with that reason; shell blocks are never run.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Optional

import pytest

from kavro_schema.sim import SimulatedDevice

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# Per block, under load: the examples read a device for a few seconds at most.
TIME_LIMIT_S = 30.0
# Of a failed example's output, the last lines are shown.
SHOWN_LINES = 60

DEVICE = re.compile(r"/dev/ttyACM\d+")
FRAGMENT = re.compile(r"#\s*fragment:\s*(?P<why>.*\S)")
FENCE = re.compile(r"^(?P<fence>`{3,}|~{3,})\s*(?P<info>[^`\s]*)")
PYTHON = {"python", "python3", "py"}

# What an example must show besides ending cleanly: a line of its code that
# picks it out, a pattern its standard output must hold, and what that says.
# An example that ran but printed only zeros, or nothing, would pass without.
SHOWS = [
    ("for n, frame in enumerate(reader, 1):",
     r"(?m)^Frame\(stream_id=\d+, seq=\d+, ts_ns=-?\d+, rx_ns=[1-9]\d*, payload=b.*\(\d+ bytes\)\)$",
     "frames as they arrive, by their repr"),
    ('print("answer:", f)', r"(?m)^answer: Frame\(stream_id=3, seq=1, .*payload=b'hello' \(5 bytes\)\)$",
     "the device's answer to the message sent"),
    ("reader.stats()", r"(?m)^<kavro_schema.Reader path='/dev/ttyACM0' running=True connected=True>$",
     "the Reader by its repr"),
    ("reader.stats()", r"(?m)^connected=True opens=1 links_lost=0 records_received=[1-9]\d* ",
     "a link that received something"),
    ("reader.stream_stats()", r"(?m)^stream 1: [1-9]\d* messages, ", "the figures of a stream with traffic"),
    ("asyncio.gather(",
     r"(?ms)^(/dev/pts/\d+) dropped by the queue bound: \d+$.*^(?!\1 )/dev/pts/\d+ dropped by the queue bound",
     "both devices to the end"),
    ("sel.select(", r"(?ms)\A(?=.*^/dev/ttyACM0 1 )(?=.*^/dev/ttyACM1 1 )", "frames from both devices"),
    ("tty.setraw(fd)", r"(?m)^recorded [1-9]\d* bytes$", "bytes recorded from the device"),
    ("deframe(captured_bytes)", r"(?m)^[1-9]\d* frames, the first Frame\(stream_id=", "frames decoded from them"),
    ("decoder.feed(chunk)", r"(?m)^[1-9]\d* frames, \d+ damaged records, \d+ bytes left over$",
     "frames decoded piece by piece"),
    ("np.frombuffer(", r"(?m)^<kavro_schema.Columns: [1-9]\d* messages on streams 1, 2; [1-9]\d* payload bytes>$",
     "the batch by its repr"),
    ("np.frombuffer(", r"(?m)^[1-9]\d* telemetry samples: \d\d\.\d C, [45]\.\d\d V$",
     "telemetry records read through a dtype"),
    ("with SimulatedDevice() as dev, Reader", r"(?m)^Frame\(stream_id=2, ", "the simulated device's video"),
    ('reader.send_fields(schema, "command"', r"(?m)^answer by field: \{'mode': 'armed', 'gain': 1\.5\}$",
     "the device's answer to a command sent by its fields"),
]


@dataclasses.dataclass(frozen=True)
class Block:
    document: Path
    line: int  # of the block's first line of code, counted from 1
    code: str

    @property
    def where(self) -> str:
        return f"{self.document.relative_to(ROOT)}:{self.line}"

    @property
    def fragment(self) -> Optional[str]:
        first = self.code.lstrip("\n").split("\n", 1)[0]
        match = FRAGMENT.fullmatch(first.strip())
        return match["why"] if match else None


def python_blocks(document: Path) -> list[Block]:
    """The fenced Python blocks of a Markdown document, in order."""
    blocks = []
    lines = document.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if opening is None:
            i += 1
            continue
        fence = opening["fence"]
        end = i + 1
        while end < len(lines) and not (
            lines[end].startswith(fence[0] * len(fence)) and lines[end].strip(fence[0]).strip() == ""
        ):
            end += 1
        if end == len(lines):
            raise ValueError(f"{document.name}:{i + 1}: a code block that is never closed")
        if opening["info"].lower() in PYTHON:
            blocks.append(Block(document, i + 2, "\n".join(lines[i + 1 : end]) + "\n"))
        i = end + 1
    return blocks


BLOCKS = [block for document in DOCUMENTS for block in python_blocks(document)]


@dataclasses.dataclass
class Outcome:
    returncode: Optional[int]  # None: killed at the time limit
    output: str
    devices: dict[str, str]


class DocumentRun:
    """Runs the blocks of one document in order, each once, in one folder."""

    def __init__(self, document: Path, workdir: Path, scripts: Path) -> None:
        self.blocks = [b for b in BLOCKS if b.document == document]
        self.workdir = workdir
        self.scripts = scripts
        self.outcomes: dict[int, Outcome] = {}

    def outcome(self, block: Block) -> Outcome:
        # Those before it first: it may read what they wrote.
        for earlier in self.blocks:
            if earlier.line not in self.outcomes and earlier.fragment is None:
                self.outcomes[earlier.line] = self._run(earlier)
            if earlier == block:
                break
        return self.outcomes[block.line]

    def failed_before(self, block: Block) -> list[str]:
        return [
            b.where
            for b in self.blocks
            if b.line < block.line and b.line in self.outcomes and self.outcomes[b.line].returncode != 0
        ]

    def _run(self, block: Block) -> Outcome:
        names = sorted(set(DEVICE.findall(block.code)))
        with contextlib.ExitStack() as stack:
            devices = {name: stack.enter_context(SimulatedDevice()).path for name in names}
            code = DEVICE.sub(lambda m: devices[m.group(0)], block.code)
            # Blank lines in front, so that a traceback's line numbers are the
            # document's.
            script = self.scripts / f"{block.document.name}-line{block.line}.py"
            script.write_text("\n" * (block.line - 1) + code, encoding="utf-8")
            env = dict(os.environ, PYTHONUNBUFFERED="1")
            try:
                proc = subprocess.run(
                    [sys.executable, str(script)],
                    cwd=self.workdir,
                    env=env,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    timeout=TIME_LIMIT_S,
                )
            except subprocess.TimeoutExpired as exc:
                partial = exc.stdout or b""
                return Outcome(None, partial.decode(errors="replace"), devices)
            return Outcome(proc.returncode, proc.stdout.decode(errors="replace"), devices)


@pytest.fixture(scope="module")
def document_runs(tmp_path_factory: pytest.TempPathFactory) -> dict[Path, DocumentRun]:
    runs = {}
    for document in DOCUMENTS:
        base = tmp_path_factory.mktemp(document.stem)
        (base / "work").mkdir()
        (base / "scripts").mkdir()
        runs[document] = DocumentRun(document, base / "work", base / "scripts")
    return runs


def expectations(block: Block) -> list[tuple[str, str, str]]:
    return [row for row in SHOWS if row[0] in block.code]


@pytest.mark.parametrize("block", BLOCKS, ids=[b.where for b in BLOCKS])
def test_example_runs_and_shows_what_it_says(block: Block, document_runs: dict[Path, DocumentRun]) -> None:
    if block.fragment is not None:
        pytest.skip(f"{block.where}: fragment: {block.fragment}")
    run = document_runs[block.document]
    outcome = run.outcome(block)
    # Device paths back to the document's, so the output reads as the example.
    output = outcome.output
    for name, path in outcome.devices.items():
        output = re.sub(re.escape(path) + r"(?!\d)", name, output)  # /dev/pts/1, not /dev/pts/12

    def report(what: str) -> str:
        earlier = run.failed_before(block)
        note = f"\n(earlier examples of this document failed too: {', '.join(earlier)})" if earlier else ""
        lines = output.splitlines()
        if len(lines) > SHOWN_LINES:
            lines = [f"[{len(lines) - SHOWN_LINES} lines before these left out]", *lines[-SHOWN_LINES:]]
        shown = textwrap.indent("\n".join(lines), "    ") if lines else "    (nothing)"
        return (
            f"the example at {block.where} {what}{note}\n"
            f"--- its output (line numbers are the document's) ---\n{shown}"
        )

    if outcome.returncode is None:
        pytest.fail(report(f"did not end within {TIME_LIMIT_S:.0f} s"), pytrace=False)
    if outcome.returncode != 0:
        pytest.fail(report(f"exited with {outcome.returncode}"), pytrace=False)
    # A failure in a thread or at exit leaves the exit code alone.
    for sign in ("Traceback (most recent call last)", "Exception ignored"):
        if sign in output:
            pytest.fail(report(f"ended with 0 but printed {sign!r}"), pytrace=False)
    for _, pattern, what in expectations(block):
        if not re.search(pattern, output):
            pytest.fail(report(f"ran, but did not show {what} (wanted /{pattern}/)"), pytrace=False)


def test_every_document_example_is_found_and_every_expectation_names_one() -> None:
    # A broken extraction would leave nothing to run, and every example test
    # would pass by not existing.
    assert any(b.document.name == "README.md" for b in BLOCKS)
    for marker, _, what in SHOWS:
        holders = [b.where for b in BLOCKS if marker in b.code]
        assert len(holders) == 1, f"{what!r}: {marker!r} should pick out one example, picks {holders}"


@pytest.mark.parametrize(
    "text, expected",
    [
        # A Python block, then a shell block holding a line that looks like a
        # fence opening with an info string: not a block of its own.
        ("x\n```python\nprint(1)\n```\n```sh\n```python\n```\n", [(3, "print(1)\n")]),
        # A longer fence holds a shorter one.
        ("````python\n```\nprint(2)\n````\n", [(2, "```\nprint(2)\n")]),
        # Tildes, and an info string with more after the language.
        ("~~~ py title\nprint(3)\n~~~\n", [(2, "print(3)\n")]),
        # Indented code is not fenced, and other languages are not run.
        ("    print(4)\n```console\n$ kavro-schema ports\n```\n", []),
    ],
    ids=["a-fence-inside-a-shell-block", "longer-fence", "tildes-and-more-info", "not-fenced-or-not-python"],
)
def test_blocks_are_read_from_markdown(tmp_path: Path, text: str, expected: list[tuple[int, str]]) -> None:
    doc = tmp_path / "doc.md"
    doc.write_text(text, encoding="utf-8")
    assert [(b.line, b.code) for b in python_blocks(doc)] == expected


def test_a_block_left_open_is_an_error(tmp_path: Path) -> None:
    doc = tmp_path / "doc.md"
    doc.write_text("# t\n\n```python\nprint(1)\n", encoding="utf-8")
    with pytest.raises(ValueError, match="doc.md:3: a code block that is never closed"):
        python_blocks(doc)


def test_a_fragment_is_known_by_its_first_line() -> None:
    assert Block(ROOT, 1, "# fragment: needs your own device's layout\nx\n").fragment == (
        "needs your own device's layout"
    )
    assert Block(ROOT, 1, "x = 1  # fragment: not first\n").fragment is None

"""`kavro-schema decode`: decode a captured byte stream."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterable
from typing import IO

from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.cli.nativelog import NativeLog
from kavro_schema.cli.output import Console, StreamTally, _counts, format_frame, frame_json
from kavro_schema.wire import Deframer


def _chunks(src: IO[bytes], size: int) -> Iterable[bytes]:
    read = getattr(src, "read1", src.read)
    while True:
        chunk = read(size)
        if not chunk:
            return
        yield chunk


def cmd_decode(args: argparse.Namespace) -> int:
    if args.file == "-":
        src: IO[bytes] = sys.stdin.buffer
        close = False
    else:
        try:
            src = open(args.file, "rb")
        except OSError as exc:
            raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
        close = True
    console = Console(status=False)
    tally = StreamTally()
    deframer = Deframer(max_record=args.max_record)
    render = frame_json if args.json else format_frame
    log = NativeLog(on_damage=console.note if args.verbose else None, on_other=console.note)
    try:
        with log:
            for chunk in _chunks(src, args.chunk_size):
                frames = deframer.feed(chunk)
                for f in frames:
                    tally.add(f)
                if frames and not args.summary:
                    console.out("".join(render(f) + "\n" for f in frames))
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    finally:
        if close:
            src.close()

    reasons = log.counts()
    if deframer.oversized:
        reasons["oversized"] = deframer.oversized
    if not log.active and deframer.damaged != sum(reasons.values()):
        reasons = {"unknown": deframer.damaged}
    account = {
        "frames": deframer.frames,
        "payload_bytes": tally.bytes,
        "input_bytes": deframer.bytes_in,
        "damaged": deframer.damaged,
        "damaged_by_reason": dict(sorted(reasons.items())),
        "unfinished_bytes": deframer.pending,
    }
    if args.summary and args.json:
        account["streams"] = tally.as_json()
        console.out(json.dumps(account) + "\n")
        return EXIT_OK
    text = (
        f"{deframer.frames} frames ({tally.bytes} payload bytes) from {deframer.bytes_in} bytes;"
        f" damaged records: {deframer.damaged}"
    )
    if deframer.damaged:
        text += f" ({_counts(reasons)})"
    if deframer.pending:
        text += f"; {deframer.pending} bytes of an unfinished record at the end"
    if args.summary:
        console.out("\n".join([text] + (tally.table() if tally.streams else [])) + "\n")
    else:
        console.note("kavro-schema: " + text)
    return EXIT_OK

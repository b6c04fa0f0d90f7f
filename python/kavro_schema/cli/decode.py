"""`kavro-schema decode`: decode a captured byte stream."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterable
from typing import IO

from kavro_schema import StreamDecoder
from kavro_schema.cli.exits import EXIT_OK, CommandError
from kavro_schema.cli.nativelog import NativeLines
from kavro_schema.cli.output import Console, StreamTally, _counts, damage_by_reason, format_frame, frame_json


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
    decoder = StreamDecoder(max_record_bytes=args.max_record)
    render = frame_json if args.json else format_frame
    # The damaged records are counted by the decoder; their lines are shown
    # only with --verbose.
    try:
        with NativeLines(console.note, verbose=args.verbose, all_verbose_only=True):
            for chunk in _chunks(src, args.chunk_size):
                frames = decoder.feed(chunk)
                for f in frames:
                    tally.add(f)
                if frames and not args.summary:
                    console.out("".join(render(f) + "\n" for f in frames))
            unfinished = decoder.stats().bytes_pending
            decoder.close()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise CommandError(f"cannot read {args.file}: {exc.strerror}") from None
    finally:
        if close:
            src.close()

    stats = decoder.stats()
    reasons = damage_by_reason(stats)
    damaged = stats.damaged + stats.oversize_records
    account = {
        "frames": stats.records_received,
        "payload_bytes": tally.bytes,
        "input_bytes": stats.bytes_fed,
        "damaged": damaged,
        "damaged_by_reason": reasons,
        "unfinished_bytes": unfinished,
    }
    if args.summary and args.json:
        account["streams"] = tally.as_json()
        console.out(json.dumps(account) + "\n")
        return EXIT_OK
    text = (
        f"{stats.records_received} frames ({tally.bytes} payload bytes) from {stats.bytes_fed} bytes;"
        f" damaged records: {damaged}"
    )
    if damaged:
        text += f" ({_counts(reasons)})"
    if unfinished:
        text += f"; {unfinished} bytes of an unfinished record at the end"
    if args.summary:
        console.out("\n".join([text] + (tally.table() if tally.streams else [])) + "\n")
    else:
        console.note("kavro-schema: " + text)
    return EXIT_OK

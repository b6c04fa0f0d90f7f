"""A host-side Reader in a process of its own, driven over stdin and stdout.

Run by the tests in its own mount namespace with a tmpfs over /sys/class/udc, so
that, like a real USB host, it sees no gadget state. Prints one line per event:
  ready <number of entries in /sys/class/udc>
  got <stream> <seq> <time.monotonic()>
and obeys the commands "send <stream> <seq>" and "quit".
"""

from __future__ import annotations

import os
import sys
import threading
import time

from kavro_schema import Reader

out_lock = threading.Lock()


def say(line: str) -> None:
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def main() -> None:
    reader = Reader(sys.argv[1], max_depth=65536)
    reader.start()
    stop = threading.Event()

    def collect() -> None:
        while not stop.is_set():
            for f in reader.poll_batch(50):
                say(f"got {f.stream_id} {f.seq} {time.monotonic():.6f}")

    t = threading.Thread(target=collect, daemon=True)
    t.start()
    say(f"ready {len(os.listdir('/sys/class/udc'))}")
    for line in sys.stdin:
        cmd = line.split()
        if cmd[:1] == ["send"]:
            reader.send(stream_id=int(cmd[1]), seq=int(cmd[2]), ts_ns=time.time_ns(), payload=b"h")
        elif cmd[:1] == ["quit"]:
            break
    stop.set()
    t.join()
    reader.stop()
    say("bye")


if __name__ == "__main__":
    main()

"""Native GIL-free CDC-ACM frame reader for kavro_schema."""

from typing import final

@final
class Frame:
    """One received message. Made only by the module; read-only."""

    @property
    def stream_id(self) -> int: ...
    @property
    def seq(self) -> int: ...
    @property
    def ts_ns(self) -> int: ...
    @property
    def payload(self) -> memoryview: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Reader:
    def __init__(self, path: str | bytes | bytearray, max_depth: int = 4096) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def poll_batch(self, timeout_ms: int, max_frames: int = 0) -> list[Frame]: ...
    def send(
        self, stream_id: int, seq: int, ts_ns: int, payload: bytes | bytearray | str
    ) -> None: ...
    def dropped(self) -> int: ...
    def fileno(self) -> int:
        """A descriptor that polls readable while frames are queued or the
        Reader is stopped (level-triggered), for selectors and event loops.
        The same descriptor for the Reader's life; owned by the Reader: never
        close it, and stop watching it before the Reader is freed."""

def deframe(data: bytes | bytearray | str) -> tuple[list[Frame], int]:
    """Decodes the frames in a captured byte stream; returns (frames, consumed).

    consumed counts bytes: for a str, bytes of its UTF-8 encoding, not
    characters. To keep the unfinished tail of a str, slice its encoding:
    data.encode()[consumed:].
    """

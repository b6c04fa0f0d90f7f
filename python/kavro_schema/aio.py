"""Devices on an asyncio event loop: any number of Readers, no thread per device.

``AsyncReader`` wraps a native ``Reader``. Its I/O thread still reads and
decodes the device's frames and queues them; the event loop only watches the
Reader's readiness descriptor (``Reader.fileno()``) with ``loop.add_reader``
and, once it is readable, takes the queued frames without waiting. No Python
thread and no executor are involved, so one loop serves many devices::

    async with AsyncReader("/dev/ttyACM0") as reader:
        async for frame in reader:
            print(frame.stream_id, frame.seq, bytes(frame))

Works on asyncio's own loops and on uvloop.

Guarantees:

- Cancellation loses nothing. A task waits without holding any frame and
  takes frames only once the descriptor says they are there, in the same
  step in which its call returns; a task cancelled while it waits leaves
  every frame queued for the next call.
- Several tasks may await one reader at once; each frame goes to exactly one
  of them.
- ``aclose()`` stops the device's I/O thread and wakes every waiting task: a
  waiting ``poll_batch`` returns what was still queued, else ``[]``; ``async
  for`` ends (``StopAsyncIteration``) once the queued frames are consumed.
- A loop that closes while readers are still open neither hangs nor warns;
  the descriptor belongs to the Reader and is closed when the reader is
  freed, never while a loop watches it.

An AsyncReader is used from one event loop at a time (a later loop may take
it over once the first is closed or no task waits on it there).

``AsyncReaderGroup`` does the same for a ``ReaderGroup``: many devices on one
native thread, and on the loop one descriptor and one wake-up per batch,
whatever the number of devices. Its ``poll_columns`` gives every device's
frames at once (the ``device`` column names each one's member); its members
(``add(path)``) can also be awaited one by one, as AsyncReaders, for a
program with a task per device::

    async with AsyncReaderGroup() as group:
        a = group.add("/dev/ttyACM0")
        cols = await group.poll_columns()

The group's ``poll_columns(min_frames=n)`` waits, as an AsyncReader's does,
until ``n`` frames are queued, counted across the members.
"""

from __future__ import annotations

import asyncio
import collections
import select
from collections.abc import Callable, Coroutine, Iterable, Mapping, Sized
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Self, TypeVar

from kavro_schema._creader import (
    Columns,
    Frame,
    GroupMember,
    Reader,
    ReaderGroup,
    Recording,
    _columns_slice,
    deframe_columns,
)
from kavro_schema.stats import ClockEstimate, LinkStats, StreamStats

if TYPE_CHECKING:
    from kavro_schema.schema import Schema

__all__ = ["AsyncGroupMember", "AsyncReader", "AsyncReaderGroup"]

_Batch = TypeVar("_Batch", bound=Sized)


def _check_counts(max_frames: int, min_frames: int = 0) -> None:
    if max_frames < 0:
        raise ValueError("max_frames must not be negative")
    if min_frames < 0:
        raise ValueError("min_frames must not be negative")


def _take_frames(frames: collections.deque[Frame], max_frames: int) -> list[Frame]:
    """Takes out the oldest ``max_frames`` of ``frames`` (all of them when 0
    or when there are no more)."""
    if max_frames == 0 or max_frames >= len(frames):
        batch = list(frames)
        frames.clear()
        return batch
    return [frames.popleft() for _ in range(max_frames)]


def _wake(fut: asyncio.Future[Any]) -> None:
    if not fut.done():
        fut.set_result(None)


class _Readiness:
    """Waiting on the running loop for a level-triggered readiness
    descriptor (a Reader's or a group's): watched from the first wait until
    it turns readable with nobody waiting, so a steady consumer costs no
    registration per wait; each readiness wakes one waiter.

    A waiter that brings a ``take`` has its batch taken in the readiness
    callback itself and handed over as the result of its wait: the take
    clears the descriptor before the loop's next select, so a message costs
    one callback rather than two (the second of which only found the
    descriptor clear again). A batch handed to a waiter that is cancelled
    before it resumes is kept in ``undelivered``, oldest first, for the next
    take: a cancelled wait loses nothing."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._probe = select.poll()  # whether fd is still readable, without waiting
        self._probe.register(fd, select.POLLIN)
        # The loop whose selector watches fd, or None.
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        # Waiting futures, oldest first (a dict as an ordered set), each with
        # the take its readiness runs, if any.
        self._waiters: dict[asyncio.Future[Optional[Sized]], Optional[Callable[[], Sized]]] = {}
        self.undelivered: collections.deque[Columns] = collections.deque()

    def arm(
        self,
        loop: asyncio.AbstractEventLoop,
        expiry: Optional[float],
        take: Optional[Callable[[], Sized]],
        woken: Optional[dict[asyncio.Future[Any], None]],
    ) -> tuple[asyncio.Future[Optional[Sized]], Optional[asyncio.TimerHandle]]:
        """A wait on ``loop`` until readiness, the expiry or wake_all(): its
        future, which gives the batch ``take`` returned in the callback,
        else None, and its timer. ``woken``, when given, holds the future
        while it waits, for whoever else may end it (_wake). Each arm is
        followed by a disarm, and by a keep when the wait was cancelled."""
        fut: asyncio.Future[Optional[Sized]] = loop.create_future()
        self._waiters[fut] = take
        if woken is not None:
            woken[fut] = None
        if self._loop is not loop:
            self.unwatch()
            loop.add_reader(self.fd, self._on_ready)
            self._loop = loop
        return fut, None if expiry is None else loop.call_at(expiry, _wake, fut)

    def disarm(
        self,
        fut: asyncio.Future[Optional[Sized]],
        timer: Optional[asyncio.TimerHandle],
        woken: Optional[dict[asyncio.Future[Any], None]],
    ) -> None:
        if timer is not None:
            timer.cancel()
        del self._waiters[fut]
        if woken is not None:
            del woken[fut]

    def keep(self, fut: asyncio.Future[Optional[Sized]]) -> None:
        """For a wait that was cancelled after the callback had taken its
        batch (the task was already due to resume): keeps the batch for the
        next take."""
        if fut.done() and not fut.cancelled():
            batch = fut.result()
            if batch is not None and len(batch):
                self.undelivered.append(batch)  # type: ignore[arg-type]

    def wake_all(self) -> None:
        for fut in self._waiters:
            _wake(fut)

    def unwatch(self) -> None:
        loop, self._loop = self._loop, None
        if loop is not None and not loop.is_closed():
            loop.remove_reader(self.fd)

    def _on_ready(self) -> None:
        # Level-triggered: called on every pass of the loop while frames are
        # queued (or the thread is stopped). Wakes one task at a time; if it
        # leaves frames behind, the next pass wakes the next one.
        for fut, take in self._waiters.items():
            if fut.done():
                continue
            if take is not None:
                batch = take()
                if len(batch):
                    fut.set_result(batch)
                return
            # A task may have taken the frames since the loop's select saw
            # the descriptor readable: waking another would only have it
            # find nothing.
            if self._probe.poll(0):
                fut.set_result(None)
            return
        if not self._waiters and self._probe.poll(0):
            # Nobody to hand the frames to: stop watching rather than be
            # called on every pass until someone asks.
            self.unwatch()


async def _poll(
    owner: _Served,
    take: Callable[[], _Batch],
    timeout: Optional[float],
    *,
    last: Optional[Callable[[], _Batch]] = None,
    eager: bool = False,
    woken: Optional[dict[asyncio.Future[Any], None]] = None,
) -> _Batch:
    """What every poll of this module does: a batch from ``take`` at once
    when it has one or ``owner`` (the reader, or the group) is not running;
    else waits for ``owner``'s readiness and takes again, until a batch, the
    timeout or aclose(). ``last``, when given, is what the timeout takes:
    what is there, even when ``take`` would wait for more. ``eager`` has the
    readiness callback take (see _Readiness); ``woken`` as for
    _Readiness.arm."""
    batch = take()
    if len(batch) or not owner._running:
        return batch
    if timeout is not None and timeout <= 0:
        return last() if last is not None else batch
    loop = asyncio.get_running_loop()
    expiry = None if timeout is None else loop.time() + timeout
    ready = owner._ready
    while True:
        # Awaited here rather than in a coroutine of _Readiness: one frame
        # fewer on every wait.
        fut, timer = ready.arm(loop, expiry, take if eager else None, woken)
        try:
            got = await fut
        except asyncio.CancelledError:
            ready.keep(fut)
            raise
        finally:
            ready.disarm(fut, timer, woken)
        if got is not None:
            return got  # type: ignore[return-value]
        # Readiness, the timeout or aclose(): take without waiting. Nothing
        # was taken before this point, so a cancellation above lost nothing;
        # from here to the return there is no await.
        batch = take()
        if len(batch) or not owner._running:
            return batch
        if expiry is not None and loop.time() >= expiry:
            return last() if last is not None else batch


class _Served:
    """What an AsyncReader and an AsyncReaderGroup share: a native I/O
    thread to start and stop, and its readiness descriptor on the loop."""

    _kind: str  # the class's name, for messages
    _native: Reader | ReaderGroup
    _ready: _Readiness
    _running: bool
    _closed: bool

    def start(self) -> None:
        """Starts the I/O thread (a group's one thread serves all its
        devices); ``async with`` calls it. Does nothing when started;
        RuntimeError once closed."""
        if self._closed:
            raise RuntimeError(f"the {self._kind} is closed")
        if not self._running:
            self._native.start()
            self._running = True

    async def aclose(self) -> None:
        """Stops the I/O thread, closing the device (a group's: every
        device), and wakes every task waiting here; joining the thread takes
        the loop a moment: the thread is woken, not waited out. Frames still
        queued stay readable without waiting; once closed, polls never wait
        again. Safe to call more than once."""
        if self._closed:
            return
        self._closed = True
        self._running = False
        self._native.stop()
        self._ready.unwatch()
        self._ready.wake_all()

    @property
    def closed(self) -> bool:
        """Whether ``aclose()`` was called; once closed it cannot be started again."""
        return self._closed

    async def __aenter__(self) -> Self:
        self.start()
        return self

    async def __aexit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        await self.aclose()

    def fileno(self) -> int:
        """The readiness descriptor (see ``Reader.fileno`` and ``ReaderGroup.fileno``)."""
        return self._ready.fd

    def _poll_columns(
        self,
        take_all: Callable[[], Columns],
        timeout: Optional[float],
        min_frames: int,
        max_frames: int,
        eager: bool = False,
    ) -> Coroutine[Any, Any, Columns]:
        """The wait of poll_columns: a batch as soon as anything is queued,
        or with ``min_frames`` above 1 once that many are (the timeout and
        aclose() take what is there)."""
        if min_frames <= 1:
            return _poll(self, take_all, timeout, eager=eager)

        def take_enough() -> Columns:
            # Until that many are queued the readiness descriptor stays
            # unreadable, so the task sleeps instead of waking per hand-over.
            if self._running and not self._ready_at(min_frames, max_frames):
                return _NO_COLUMNS
            return take_all()

        return _poll(self, take_enough, timeout, last=take_all, eager=eager)

    def _ready_at(self, min_frames: int, max_frames: int) -> bool:
        return self._native._ready_at(min_frames, max_frames)


class _Link:
    """What an AsyncReader and an AsyncGroupMember share: one device's
    frames one at a time (``async for``), and the link's own calls."""

    _link: Reader | GroupMember
    _frames: collections.deque[Frame]  # taken by `async for` and not yet yielded

    async def poll_batch(self, max_frames: int = 0, timeout: Optional[float] = None) -> list[Frame]:
        raise NotImplementedError

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> Frame:
        """The next frame; StopAsyncIteration once closed (or never
        started) and nothing is queued."""
        if not self._frames:
            batch = await self.poll_batch()
            if not batch:
                raise StopAsyncIteration
            self._frames.extend(batch)
        return self._frames.popleft()

    def send(self, stream_id: int, seq: int, ts_ns: int, payload: bytes | bytearray | str) -> None:
        """Queues one message for the device, as ``Reader.send``; never waits."""
        self._link.send(stream_id, seq, ts_ns, payload)

    def send_fields(
        self,
        schema: Schema,
        stream: int | str,
        fields: Mapping[str, Any],
        *,
        seq: Optional[int] = None,
        ts_ns: Optional[int] = None,
    ) -> int:
        """Encodes `fields` by `schema`'s description of `stream` and queues
        the message, as ``Reader.send_fields`` (the same count of sequence
        numbers as the link's own); never waits. Returns the sequence
        number sent."""
        return self._link.send_fields(schema, stream, fields, seq=seq, ts_ns=ts_ns)

    def dropped(self) -> int:
        """This device's frames discarded by the depth bound so far (a
        group member's: by the group's ``max_depth``)."""
        return self._link.dropped()

    def take_damaged(self) -> tuple[list[tuple[int, str, bytes]], int]:
        """The damaged records kept since the last call (see
        ``Reader.take_damaged``; only with ``keep_damaged``)."""
        return self._link.take_damaged()

    def stats(self) -> LinkStats:
        """A snapshot of the link's counters (see ``Reader.stats``)."""
        return self._link.stats()

    def stream_stats(self) -> dict[int, StreamStats]:
        """The per-stream figures (see ``Reader.stream_stats``)."""
        return self._link.stream_stats()

    def clock(self) -> ClockEstimate:
        """The device clock estimate (see ``Reader.clock``)."""
        return self._link.clock()

    @property
    def connected(self) -> bool:
        """Whether the device is open now."""
        return self._link.connected


class AsyncReader(_Served, _Link):
    """A live link to one device, awaited on an event loop.

    ``AsyncReader(path, max_depth=4096)`` opens the device as ``Reader`` does
    (a device that is missing is waited for); ``async with`` starts it and
    closes it. ``max_depth`` bounds the frames kept while nobody takes them;
    the oldest are dropped beyond it and counted by ``dropped()``.
    ``columns=True`` takes the Reader's column path, for ``poll_columns``;
    ``clockless_streams`` and ``exclusive`` (the device taken alone with an
    advisory lock, by default) as for ``Reader``.

    Raises as ``Reader`` does: TypeError for arguments of the wrong type or
    out of range, ValueError for a path with a zero byte in it.
    """

    _kind = "AsyncReader"
    _native: Reader
    _link: Reader

    def __init__(
        self,
        path: str | bytes | bytearray,
        max_depth: int = 4096,
        keep_damaged: int = 0,
        *,
        columns: bool = False,
        clockless_streams: Iterable[int] = (),
        exclusive: bool = True,
        record: Optional[Recording] = None,
    ) -> None:
        # The thread to start and stop, and the link whose calls pass through.
        self._native = self._link = Reader(
            path,
            max_depth,
            keep_damaged=keep_damaged,
            columns=columns,
            clockless_streams=clockless_streams,
            exclusive=exclusive,
            record=record,
        )
        # The descriptor is made once and kept for the Reader's life: a
        # watcher never sees it closed or replaced.
        self._ready = _Readiness(self._native.fileno())
        self.path = path
        self._running = False
        self._closed = False
        self._frames: collections.deque[Frame] = collections.deque()

    # -- receiving ------------------------------------------------------------

    async def poll_batch(self, max_frames: int = 0, timeout: Optional[float] = None) -> list[Frame]:
        """The next non-empty batch of frames, oldest first, at most
        ``max_frames`` of them (all queued when 0). Waits up to ``timeout``
        seconds (for ever when None, not at all when 0 or less) and returns
        ``[]`` when it passes. A reader that is not running (not started, or
        closed) never waits: it returns what is still queued, else ``[]``.
        ValueError for a negative ``max_frames``."""
        _check_counts(max_frames)
        return await _poll(self, lambda: self._take(max_frames), timeout)

    async def poll_columns(
        self, max_frames: int = 0, timeout: Optional[float] = None, *, min_frames: int = 0
    ) -> Columns:
        """As ``poll_batch``, as one ``Columns`` batch (empty at the timeout).
        Frames that ``async for`` took out and has not yet yielded are left
        for it. On the column path ``min_frames`` above 1 waits until that
        many frames are queued (at most ``max_frames`` when not 0, and half
        of ``max_depth``), or the timeout passes, or the reader closes, then
        takes what is queued, as ``Reader.poll_columns`` does: fewer, larger
        batches, each one wake-up of the task. 0 (the default) returns as
        soon as anything is queued; so does the message path whatever
        ``min_frames`` says. ValueError for a negative ``max_frames`` or
        ``min_frames``."""
        _check_counts(max_frames, min_frames)
        reader = self._native

        def take_all() -> Columns:
            return reader.poll_columns(0, max_frames)

        return await self._poll_columns(
            take_all, timeout, min_frames if reader.columns else 0, max_frames)

    def _take(self, max_frames: int) -> list[Frame]:
        """Frames left by `async for` first, else what the Reader holds;
        never waits."""
        if not self._frames:
            return self._native.poll_batch(0, max_frames)
        return _take_frames(self._frames, max_frames)


class AsyncReaderGroup(_Served):
    """A ``ReaderGroup`` awaited on an event loop: many devices, one native
    thread, one descriptor on the loop.

    ``AsyncReaderGroup(max_depth=65536, coalesce_us=0)`` makes the group;
    ``add(path)`` a member at a time; ``async with`` starts it and closes it.
    """

    _kind = "AsyncReaderGroup"
    _native: ReaderGroup

    def __init__(self, max_depth: int = 65536, *, coalesce_us: int = 0) -> None:
        self._group = self._native = ReaderGroup(max_depth, coalesce_us=coalesce_us)
        self._ready = _Readiness(self._group.fileno())
        # poll_columns(0) as a plain call: the readiness callback takes with
        # it right after the loop woke from an idle wait, where each step of
        # the call runs from cold caches.
        self._take_queued = self._group._taker()
        self._running = False
        self._closed = False
        self._members: dict[int, AsyncGroupMember] = {}

    @property
    def group(self) -> ReaderGroup:
        """The native group underneath."""
        return self._group

    def add(self, path: str | bytes | bytearray, *, keep_damaged: int = 0,
            clockless_streams: Iterable[int] = (), exclusive: bool = True,
            record: Optional[Recording] = None) -> AsyncGroupMember:
        """Adds the device at ``path`` (see ``ReaderGroup.add``)."""
        member = AsyncGroupMember(self, self._group.add(path, keep_damaged=keep_damaged,
                                                        clockless_streams=clockless_streams,
                                                        exclusive=exclusive, record=record), path)
        self._members[member.index] = member
        return member

    async def poll_columns(
        self, max_frames: int = 0, timeout: Optional[float] = None, *, min_frames: int = 0
    ) -> Columns:
        """Every member's next frames as one ``Columns`` with a ``device``
        column; waits as ``AsyncReader.poll_columns``, ``min_frames``
        counted across the members. Frames already handed to members
        (through their own polls) are theirs."""
        _check_counts(max_frames, min_frames)
        take_all: Callable[[], Columns] = (
            self._take_all if max_frames == 0 else lambda: self._take_columns(max_frames))
        return await self._poll_columns(take_all, timeout, min_frames, max_frames, eager=True)

    async def poll_batch(
        self, max_frames: int = 0, timeout: Optional[float] = None
    ) -> list[tuple[int, Frame]]:
        """As ``poll_columns``, as (member index, Frame) pairs."""
        _check_counts(max_frames)
        return await _poll(self, lambda: self._take_pairs(max_frames), timeout)

    def dropped(self) -> int:
        """Frames the ``max_depth`` bound has discarded, all members."""
        return self._group.dropped()

    def _ready_at(self, min_frames: int, max_frames: int) -> bool:
        # A batch a cancelled wait left behind is taken first, at once.
        return bool(self._ready.undelivered) or self._group._ready_at(min_frames, max_frames)

    def _take_columns(self, max_frames: int) -> Columns:
        """A batch that a cancelled wait left behind first (it is older than
        anything queued), else the group's queue; never waits."""
        held = self._ready.undelivered
        if not held:
            return self._group.poll_columns(0, max_frames)
        cols = held.popleft()
        if max_frames and len(cols) > max_frames:
            held.appendleft(_columns_slice(cols, max_frames, len(cols)))
            cols = _columns_slice(cols, 0, max_frames)
        return cols

    def _take_all(self) -> Columns:
        """As _take_columns(0), in one call fewer."""
        if self._ready.undelivered:
            return self._ready.undelivered.popleft()
        return self._take_queued()

    def _take_pairs(self, max_frames: int) -> list[tuple[int, Frame]]:
        if not self._ready.undelivered:
            return self._group.poll_batch(0, max_frames)
        cols = self._take_columns(max_frames)
        return list(zip(cols.device or (), cols))

    def _distribute(self, parts: list[tuple[int, Columns]]) -> None:
        for index, cols in parts:
            member = self._members.get(index)
            if member is not None:
                member._give(cols)


class AsyncGroupMember(_Link):
    """One device of an ``AsyncReaderGroup``, awaited as an ``AsyncReader``
    is: ``poll_columns`` and ``poll_batch`` give this device's frames only,
    taken from the group's one queue."""

    _link: GroupMember

    def __init__(self, group: AsyncReaderGroup, member: GroupMember, path: str | bytes | bytearray) -> None:
        self._group = group
        self._link = member
        self.path = path
        self._pending: collections.deque[Columns] = collections.deque()
        self._pending_count = 0
        self._frames: collections.deque[Frame] = collections.deque()
        # This member's waits, on the group's descriptor: frames that
        # another task's take hands to this member end them too.
        self._woken: dict[asyncio.Future[Any], None] = {}

    @property
    def index(self) -> int:
        """The member's number in the group."""
        return self._link.index

    def start(self) -> None:
        """Starts the group (members run with it)."""
        self._group.start()

    async def aclose(self) -> None:
        """Closes the whole group: its members share one thread."""
        await self._group.aclose()

    @property
    def closed(self) -> bool:
        """Whether the group was closed."""
        return self._group.closed

    async def __aenter__(self) -> Self:
        self.start()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def _give(self, cols: Columns) -> None:
        self._pending.append(cols)
        self._pending_count += len(cols)
        for fut in self._woken:
            _wake(fut)

    def _take_columns(self, max_frames: int) -> Columns:
        # One take from the group serves every member: each is given its part.
        if not self._pending:
            self._group._distribute(self._group._group._poll_split(0))
        if not self._pending:
            return _NO_COLUMNS
        # One taken batch at a time (a later call has the next without waiting).
        cols = self._pending.popleft()
        if max_frames and len(cols) > max_frames:
            self._pending.appendleft(_columns_slice(cols, max_frames, len(cols)))
            cols = _columns_slice(cols, 0, max_frames)
        self._pending_count -= len(cols)
        return cols

    async def poll_columns(self, max_frames: int = 0, timeout: Optional[float] = None) -> Columns:
        """This device's next frames, as ``AsyncReader.poll_columns``."""
        _check_counts(max_frames)
        return await _poll(self._group, lambda: self._take_columns(max_frames), timeout,
                           woken=self._woken)

    async def poll_batch(self, max_frames: int = 0, timeout: Optional[float] = None) -> list[Frame]:
        """This device's next frames, as ``AsyncReader.poll_batch``."""
        _check_counts(max_frames)

        def take() -> list[Frame]:
            batch = _take_frames(self._frames, max_frames)
            if max_frames and len(batch) == max_frames:
                return batch
            return batch + list(self._take_columns(max_frames - len(batch) if max_frames else 0))

        return await _poll(self._group, take, timeout, woken=self._woken)


_NO_COLUMNS: Columns = deframe_columns(b"")[0]

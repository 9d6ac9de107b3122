# SPDX-License-Identifier: MIT
"""The board client for asyncio, on the same codec as :mod:`zel.board`.

>>> async with await zel.aio.Board.connect() as bb:
...     await bb.put(zel.parse("(job 1)"))
...     async for cb in bb.watch(zel.parse("(job ?n)"), count=1):
...         print(cb.match)

One task reads the connection and hands every reply to the call waiting
for it and every call-back to its watch, so calls of several tasks may be
in flight at once (their frames go out in the order they are made, and
the board answers in that order). Finding and starting the board, which
talks to the name server, runs in a worker thread.
"""

from __future__ import annotations

import asyncio
import time
from typing import Any, Dict, List, Optional, Tuple

from . import wire
from .board import Callback
from .connection import Greeting, check_owner, default_session, endpoint
from .errors import BadValue, ConnectionLost, ErrorReply, ProtocolError, Refused, TimedOut, ZelError
from .locate import CONNECT_TRY, RECONNECT_PAUSE, SERVICE, board_addresses, board_may_come_back, find_board
from .nameserver import NameServer, Service
from .procedures import POLL_FALLBACK, WAKE_PROC, WATCH_PROC, Post, Procedures, check_count, check_query, check_seconds, found
from .values import ProcRef, limits

__all__ = ["Board", "Watch"]

_WRITE_HIGH_WATER = 1 << 20


class Board(Procedures):
    """An asyncio connection to the message board; see :class:`zel.Board`
    for what each call does (here each returns an awaitable). Use
    ``await Board.connect(...)``."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, client_id: int, timeout: float) -> None:
        self._reader = reader
        self._writer = writer
        self.client_id = client_id
        self.timeout = timeout
        self._next_id = 0
        self._waiting: Dict[int, asyncio.Future] = {}
        self._watches: Dict[int, asyncio.Queue] = {}
        self._wakes: Dict[int, asyncio.Event] = {}  # clause id -> its waiting find
        # Call-backs that come between a clause's registration reply and
        # the moment its watch files its queue are kept for it.
        self._registering = 0
        self._early: Dict[int, List[Any]] = {}
        self.lost: Optional[ZelError] = None
        self._task = asyncio.get_running_loop().create_task(self._read_loop())

    # ---- connecting ----

    @classmethod
    async def connect(
        cls,
        session: Optional[str] = None,
        start: bool = True,
        timeout: float = 10.0,
        token: Optional[str] = None,
        nameserver: Optional[NameServer] = None,
        program: str = "zelMsgServer",
        tool: Optional[str] = None,
    ) -> "Board":
        """As :meth:`zel.Board.connect`."""
        ns = nameserver or NameServer(timeout=min(5.0, timeout))
        session = session or default_session()
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.1, deadline - time.monotonic())
            service = await asyncio.to_thread(find_board, ns, session, start, left, program)
            try:
                return await cls._open_found(service, session, token, tool, deadline, timeout)
            except (ConnectionLost, Refused, TimedOut) as e:
                if not board_may_come_back(e) or time.monotonic() >= deadline:
                    raise
                await asyncio.sleep(RECONNECT_PAUSE)

    @classmethod
    async def _open_found(
        cls, service: Service, session: str, token: Optional[str], tool: Optional[str], deadline: float, timeout: float
    ) -> "Board":
        error: ZelError = TimedOut(f"no time left to connect to {SERVICE} on {service.host}")
        for host in board_addresses(service):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                return await asyncio.wait_for(cls._open(host, service.port, session, token, tool, timeout), min(left, CONNECT_TRY))
            except asyncio.TimeoutError:
                # The host is there but does not answer: its other addresses would not either.
                raise TimedOut(f"no answer to the greeting from {host}:{service.port}") from None
            except Refused as e:
                if str(e).startswith("refused:"):
                    raise
                e.at_socket = True  # type: ignore[attr-defined]
                error = e
            except ConnectionLost as e:
                error = e
        raise error

    @classmethod
    async def _open(cls, host: str, port: int, session: str, token: Optional[str], tool: Optional[str], timeout: float) -> "Board":
        target = f"{host}:{port}"
        try:
            reader, writer = await asyncio.open_connection(host, port)
        except OSError as e:
            raise Refused(f"connect to {target}: {e.strerror or e}") from None
        try:
            peer = writer.get_extra_info("peername")
            if peer is None:  # reset as soon as it was made: a board that was ending
                raise ConnectionLost(f"{target} closed the connection at once")
            check_owner(writer.get_extra_info("sockname"), peer, token, target)
            g = Greeting(session, tool, token, target)
            writer.write(g.hello())
            answer = await _read_frame(reader, wire.GREETING_FRAME_LIMIT)
            proof = g.proof_for(answer, endpoint(peer))
            if proof is not None:
                writer.write(proof)
                answer = await _read_frame(reader, wire.GREETING_FRAME_LIMIT)
            client_id, _service = g.welcome(answer)
        except BaseException:
            writer.close()
            raise
        return cls(reader, writer, client_id, timeout)

    async def close(self) -> None:
        """Closes the connection."""
        self._lose(ConnectionLost("the connection is closed"))
        self._task.cancel()
        try:
            await self._task
        except (asyncio.CancelledError, ZelError):
            pass

    @property
    def closed(self) -> bool:
        return self.lost is not None

    async def __aenter__(self) -> "Board":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    # ---- the connection ----

    def _lose(self, error: ZelError) -> None:
        if self.lost is None:
            self.lost = error
        self._writer.close()
        for f in self._waiting.values():
            if not f.done():
                f.set_exception(type(self.lost)(str(self.lost)))
        self._waiting.clear()
        for e in self._wakes.values():
            e.set()
        for q in self._watches.values():
            q.put_nowait(None)  # wakes the watch, which then sees the loss

    async def _read_loop(self) -> None:
        try:
            while True:
                f = await _read_frame(self._reader, limits.max_frame)
                if f.kind == wire.ONEWAY:
                    self._callback(f.name, f.value)
                elif f.kind in (wire.REPLY, wire.ERROR):
                    fut = self._waiting.pop(f.call_id, None)
                    if fut is not None and not fut.done():  # a late reply is skipped
                        if f.kind == wire.ERROR:
                            fut.set_exception(ErrorReply(f.name))
                        else:
                            fut.set_result(f.value)
        except ZelError as e:
            self._lose(e)

    def _callback(self, name: str, args: Any) -> None:
        if type(args) is not list or len(args) != 2 or type(args[1]) is not int:
            return
        if name == WATCH_PROC:
            q = self._watches.get(args[1])
            if q is not None:
                q.put_nowait(args[0])
            elif self._registering:
                self._early.setdefault(args[1], []).append(args[0])
        elif name == WAKE_PROC:
            event = self._wakes.get(args[1])
            if event is not None:
                event.set()

    async def _register(self, clause: Any, queue: asyncio.Queue) -> int:
        """Registers ``clause`` with call-backs into ``queue``; its id (0: refused)."""
        self._registering += 1
        try:
            clause_id = await self._call("regClauseId", (clause, None, ProcRef(WATCH_PROC)))
            for match in self._early.pop(clause_id, ()):
                queue.put_nowait(match)
            if clause_id:
                self._watches[clause_id] = queue
            return clause_id
        finally:
            self._registering -= 1
            if not self._registering:
                self._early.clear()

    async def _unregister(self, clause_id: int) -> None:
        self._watches.pop(clause_id, None)
        if clause_id and self.lost is None:
            try:
                await self._call("unregClause", (clause_id,))
            except (ConnectionLost, ProtocolError):
                pass

    def _invoke(self, procedure: str, args: Tuple[Any, ...], post: Post) -> Any:
        return self._call_post(procedure, args, post)

    async def _call_post(self, procedure: str, args: Tuple[Any, ...], post: Post) -> Any:
        return post(await self._call(procedure, args))

    async def _call(self, procedure: str, args: Tuple[Any, ...]) -> Any:
        if self.lost is not None:
            raise type(self.lost)(str(self.lost))
        self._next_id = self._next_id % 0xFFFFFFFF + 1
        call_id = self._next_id
        out = bytearray()
        wire.encode_call(out, call_id, procedure.encode(), args)
        fut = asyncio.get_running_loop().create_future()
        self._waiting[call_id] = fut
        self._writer.write(out)
        if self._writer.transport.get_write_buffer_size() > _WRITE_HIGH_WATER:
            try:
                await self._writer.drain()  # a board slow to read holds the callers back
            except (ConnectionError, OSError) as e:
                self._lose(ConnectionLost(f"connection lost while sending: {e}"))
        try:
            return await asyncio.wait_for(asyncio.shield(fut), self.timeout)
        except asyncio.TimeoutError:
            self._waiting.pop(call_id, None)
            raise TimedOut("no reply within the time limit") from None

    async def exit(self, status: int = 0) -> None:
        """Ends the board and waits until it has closed the connection."""
        out = bytearray()
        wire.encode_call(out, 0, b"exit", (check_seconds(status, "the status"),))
        self._writer.write(out)
        try:
            await asyncio.wait_for(asyncio.shield(self._task), self.timeout)
        except (asyncio.TimeoutError, ZelError):
            pass
        await self.close()

    async def _wait_find(self, procedure: str, query: Any, wait: float) -> Any:
        query = check_query(query)
        if wait < 0:
            raise BadValue("wait must not be negative")
        # Each waiting find has a clause id of its own, so tasks waiting
        # side by side each hear only of their own query.
        clause_id = await self._call("regClauseId", (query, None, ProcRef(WAKE_PROC)))
        wake = self._wakes[clause_id] = asyncio.Event()
        deadline = time.monotonic() + wait
        try:
            while True:
                wake.clear()
                result = found(await self._call(procedure, (query,)))
                if result is not None:
                    return result
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                try:
                    await asyncio.wait_for(wake.wait(), left if clause_id else min(left, POLL_FALLBACK))
                except asyncio.TimeoutError:
                    pass
                if self.lost is not None:
                    raise type(self.lost)(str(self.lost))
        finally:
            self._wakes.pop(clause_id, None)
            if clause_id and self.lost is None:
                await self._call("unregClause", (clause_id,))

    def watch(self, clause: Any, count: Optional[int] = None, timeout: Optional[float] = None) -> "Watch":
        """An async iterator of the :class:`~zel.Callback` of every pattern
        that matches ``clause`` (see :meth:`zel.Board.watch`); ``async with``
        it, or ``await w.aclose()``, to unregister the clause."""
        return Watch(self, clause, count, timeout)


class Watch:
    """The call-backs of one clause; registered at the first ``async for``
    step (or on entering ``async with``)."""

    def __init__(self, board: Board, clause: Any, count: Optional[int], timeout: Optional[float]) -> None:
        self._count = check_count(count)
        self._board = board
        self._clause = check_query(clause)
        self._timeout = timeout
        self._seen = 0
        self._queue: asyncio.Queue = asyncio.Queue()
        self.clause_id = 0
        self.closed = False
        self._deadline: Optional[float] = None

    async def register(self) -> "Watch":
        if self.clause_id or self.closed:
            return self
        clause_id = await self._board._register(self._clause, self._queue)
        if not clause_id:
            self.closed = True
            raise BadValue("clause refused: it must begin with a symbol, an integer or a string")
        self.clause_id = clause_id
        self._deadline = None if self._timeout is None else time.monotonic() + self._timeout
        return self

    def __aiter__(self) -> "Watch":
        return self

    async def __anext__(self) -> Callback:
        await self.register()
        if self.closed:
            raise StopAsyncIteration
        board = self._board
        while True:
            left = None if self._deadline is None else self._deadline - time.monotonic()
            if left is not None and left <= 0 and self._queue.empty():
                await self.aclose()
                raise StopAsyncIteration
            try:
                match = await asyncio.wait_for(self._queue.get(), left)
            except asyncio.TimeoutError:
                continue
            if match is None and board.lost is not None:
                self.closed = True
                raise type(board.lost)(str(board.lost))
            self._seen += 1
            if self._count is not None and self._seen >= self._count:
                await self.aclose()
            return Callback(match, self.clause_id)

    async def aclose(self) -> None:
        if self.closed:
            return
        self.closed = True
        await self._board._unregister(self.clause_id)

    async def __aenter__(self) -> "Watch":
        return await self.register()

    async def __aexit__(self, *exc: Any) -> None:
        await self.aclose()


async def _read_frame(reader: asyncio.StreamReader, limit: int) -> wire.Frame:
    try:
        n = wire.frame_length(await reader.readexactly(4), 0, limit)
        payload = await reader.readexactly(n)
    except asyncio.IncompleteReadError:
        raise ConnectionLost("the server closed the connection") from None
    except (ConnectionError, OSError) as e:
        raise ConnectionLost(f"connection lost: {e}") from None
    try:
        return wire.decode_payload(payload)
    except ProtocolError as e:
        raise ProtocolError(f"undecodable frame from the server: {e}") from None

# SPDX-License-Identifier: MIT
"""Client of the message board "BB" (``zelMsgServer``).

``Board.connect()`` finds the board through the name server (``ZEL_NS_HOST``,
else this host's), starting ``zelMsgServer`` (and, on this host only,
``zelNameServer``) when none runs, as ``zelbb`` does. Patterns, queries and
clauses are lists (``[Symbol("job"), 42, Var("x")]`` or
``zel.parse("(job 42 ?x)")``).
"""

from __future__ import annotations

import threading
import time
from collections import deque
from typing import Any, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple

from .connection import Connection, default_session
from .errors import BadValue, ConnectionLost, ErrorReply, ProtocolError, Refused, TimedOut, ZelError
from .locate import CONNECT_TRY, RECONNECT_PAUSE, SERVICE, board_addresses, board_may_come_back, find_board, start_program
from .nameserver import NameServer, Service
from .procedures import POLL_FALLBACK, WAKE_PROC, WATCH_PROC, Post, Procedures, check_count, check_query, check_seconds, found
from .values import ProcRef

__all__ = ["Board", "Callback", "Watch", "Pipeline", "start_program"]


class Callback(NamedTuple):
    """One call-back of a watch: the matching pattern and the clause's id."""

    match: Any
    clause_id: int


class Board(Procedures):
    """A connection to the message board. Use :meth:`connect`; the board is
    a context manager that closes the connection.

    Threads may share a board: each call gets its own reply, and a thread
    that waits (``get(..., wait=)``, a watch) holds up no other. Every call
    waits at most ``timeout`` seconds for its reply
    (:class:`~zel.errors.TimedOut`). A lost connection raises
    :class:`~zel.errors.ConnectionLost` and closes the board; connect again
    (:meth:`reconnect`) for a new one. Patterns that cannot be sent raise
    :class:`~zel.errors.BadValue` before anything is sent."""

    def __init__(self, conn: Connection, timeout: float, connect_args: Dict[str, Any]) -> None:
        self._conn = conn
        self.timeout = timeout
        self._connect_args = connect_args
        self._watches: Dict[int, Deque[Any]] = {}
        self._wakes: Dict[int, List[int]] = {}  # clause id -> the wake count of its waiting find
        # Call-backs of a clause whose registration reply another thread
        # read are kept until the registering thread files its queue.
        self._registry = threading.Lock()
        self._registering = 0
        self._early: Dict[int, Deque[Any]] = {}
        conn.on_callback = self._callback

    # ---- connecting ----

    @classmethod
    def connect(
        cls,
        session: Optional[str] = None,
        start: bool = True,
        timeout: float = 10.0,
        token: Optional[str] = None,
        nameserver: Optional[NameServer] = None,
        program: str = "zelMsgServer",
        tool: Optional[str] = None,
    ) -> "Board":
        """Finds "BB" of ``session`` (default ``ZEL_SESSION``, else the login
        name) through ``nameserver`` (default: ``ZEL_NS_HOST``, else this
        host's, port ``ZEL_VYNC_NS_PORT`` or 7325) and connects: to a board
        of this host over loopback, to another host's by its exported
        address, then its host name. With ``start``, ``program`` is started
        on this host when no board runs (and a name server, when it is this
        host's), and its export is awaited up to ``timeout`` seconds.
        ``token`` defaults to ``ZEL_VYNC_TOKEN``.

        :class:`~zel.errors.Refused` when no board can be reached (the text
        says why; a name server that does not answer is named),
        :class:`~zel.errors.TimedOut` when a started board did not appear
        in time."""
        args = dict(session=session, start=start, timeout=timeout, token=token, nameserver=nameserver, program=program, tool=tool)
        ns = nameserver or NameServer(timeout=min(5.0, timeout))
        session = session or default_session()
        deadline = time.monotonic() + timeout
        while True:
            service = find_board(ns, session, start, max(0.1, deadline - time.monotonic()), program)
            try:
                conn = _open_found(service, session, token, tool, deadline, timeout)
                break
            except (ConnectionLost, Refused, TimedOut) as e:
                if not board_may_come_back(e) or time.monotonic() >= deadline:
                    raise
                time.sleep(RECONNECT_PAUSE)
        return cls(conn, timeout, args)

    def reconnect(self) -> None:
        """Closes this connection and connects again with the same arguments
        (a board that ended is started again). Watches do not survive."""
        self.close()
        fresh = Board.connect(**self._connect_args)
        self._conn = fresh._conn
        self._conn.on_callback = self._callback
        self._watches.clear()
        self._wakes.clear()

    def close(self) -> None:
        """Closes the connection; patterns put with :meth:`pput` go with it."""
        self._conn.close()

    @property
    def closed(self) -> bool:
        return self._conn.closed

    @property
    def client_id(self) -> int:
        """The id the board gave this connection."""
        return self._conn.client_id

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"client {self.client_id}"
        return f"<zel.Board {self._conn.target} {state}>"

    # ---- calls ----

    def _invoke(self, procedure: str, args: Tuple[Any, ...], post: Post) -> Any:
        return post(self._conn.call(procedure, args, self.timeout))

    def _callback(self, name: str, args: Any) -> None:
        if type(args) is not list or len(args) != 2 or type(args[1]) is not int:
            return
        clause_id = args[1]
        if name == WATCH_PROC:
            queue = self._watches.get(clause_id)
            if queue is None and self._registering:
                with self._registry:
                    queue = self._watches.get(clause_id)
                    if queue is None and self._registering:
                        queue = self._early.setdefault(clause_id, deque())
            if queue is not None:
                queue.append(args[0])
        elif name == WAKE_PROC:
            wake = self._wakes.get(clause_id)
            if wake is not None:
                wake[0] += 1

    def _register(self, clause: Any, procedure: str) -> Tuple[int, Deque[Any]]:
        """Registers ``clause`` with call-backs to ``procedure``; its id (0:
        refused) and the queue its call-backs go to."""
        with self._registry:
            self._registering += 1
        try:
            clause_id = self._conn.call("regClauseId", (clause, None, ProcRef(procedure)), self.timeout)
            with self._registry:
                queue = self._early.pop(clause_id, None) or deque()
                if clause_id:
                    self._watches[clause_id] = queue
            return clause_id, queue
        finally:
            with self._registry:
                self._registering -= 1
                if not self._registering:
                    self._early.clear()

    def _unregister(self, clause_id: int) -> None:
        self._watches.pop(clause_id, None)
        self._wakes.pop(clause_id, None)
        if clause_id and not self._conn.closed:
            try:
                self._conn.call("unregClause", (clause_id,), self.timeout)
            except (ConnectionLost, ProtocolError):
                pass

    def _wait_find(self, procedure: str, query: Any, wait: float) -> Any:
        query = check_query(query)
        if wait < 0:
            raise BadValue("wait must not be negative")
        # Each waiting find has a clause of its own, so finds of several
        # threads each hear only of their own query.
        clause_id = self._conn.call("regClauseId", (query, None, ProcRef(WAKE_PROC)), self.timeout)
        wake = [0]
        if clause_id:
            self._wakes[clause_id] = wake
        deadline = time.monotonic() + wait
        try:
            while True:
                seen = wake[0]
                result = found(self._conn.call(procedure, (query,), self.timeout))
                if result is not None:
                    return result
                now = time.monotonic()
                if now >= deadline:
                    return None
                # A query without a bucket can have no clause: ask again now and then.
                until = deadline if clause_id else min(deadline, now + POLL_FALLBACK)
                self._conn.pump(lambda: wake[0] != seen, until)
        finally:
            self._unregister(clause_id)

    def exit(self, status: int = 0) -> None:
        """Ends the board with ``status`` and waits until it has closed the
        connection."""
        self._conn.send("exit", (check_seconds(status, "the status"),))
        self._conn.wait_closed(self.timeout)
        self._conn.close()

    def watch(self, clause: Any, count: Optional[int] = None, timeout: Optional[float] = None) -> "Watch":
        """Registers ``clause`` and returns an iterator of the
        :class:`Callback` of every pattern put or sent that matches it: at
        most ``count`` of them, for at most ``timeout`` seconds (None: no
        bound). Closing the iterator (or leaving its ``with`` block, or its
        end) unregisters the clause."""
        return Watch(self, clause, count, timeout)

    def pipeline(self) -> "Pipeline":
        """Calls queued and sent in one write, their replies read in order:
        ``with board.pipeline() as p: p.put(a); p.get(q)`` then ``p.results``."""
        return Pipeline(self)


class Watch:
    """The call-backs of one clause; see :meth:`Board.watch`."""

    def __init__(self, board: Board, clause: Any, count: Optional[int], timeout: Optional[float]) -> None:
        self._count = check_count(count)
        check_query(clause)
        self._board = board
        self._seen = 0
        self.clause_id = 0
        self.closed = False
        clause_id, self._queue = board._register(clause, WATCH_PROC)
        if not clause_id:
            raise BadValue("clause refused: it must begin with a symbol, an integer or a string")
        self.clause_id = clause_id
        self._deadline = None if timeout is None else time.monotonic() + timeout

    def __iter__(self) -> Iterator[Callback]:
        return self

    def __next__(self) -> Callback:
        if self.closed:
            raise StopIteration
        queue = self._queue
        while True:
            try:
                match = queue.popleft()
                break
            except IndexError:
                pass
            if self._deadline is not None and time.monotonic() >= self._deadline:
                self.close()
                raise StopIteration
            try:
                self._board._conn.pump(lambda: bool(queue), self._deadline)
            except ZelError:
                self.close()
                raise
        self._seen += 1
        if self._count is not None and self._seen >= self._count:
            self.close()
        return Callback(match, self.clause_id)

    def close(self) -> None:
        """Unregisters the clause (when the connection still stands)."""
        if self.closed:
            return
        self.closed = True
        self._board._unregister(self.clause_id)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class Pipeline(Procedures):
    """Board calls sent together in one write; see :meth:`Board.pipeline`.

    The queueing methods are the board's (each returns the pipeline, so
    they chain), except that nothing waits; :meth:`execute` sends them and
    returns their results in order (an :class:`~zel.errors.ErrorReply`
    raised for the first error reply once all replies are in, unless
    ``raise_on_error`` is false)."""

    def __init__(self, board: Board) -> None:
        self._board = board
        self._calls: List[Tuple[str, Tuple[Any, ...]]] = []
        self._post: List[Post] = []
        self.results: List[Any] = []

    def __len__(self) -> int:
        return len(self._calls)

    def _invoke(self, procedure: str, args: Tuple[Any, ...], post: Post) -> "Pipeline":
        self._calls.append((procedure, args))
        self._post.append(post)
        return self

    def _wait_find(self, procedure: str, query: Any, wait: float) -> Any:
        raise BadValue("a pipeline does not wait: its calls are answered in one go")

    def execute(self, raise_on_error: bool = True) -> List[Any]:
        calls, post = self._calls, self._post
        self._calls, self._post = [], []
        replies = self._board._conn.call_batch(calls, self._board.timeout)
        self.results = [r if isinstance(r, ErrorReply) else p(r) for r, p in zip(replies, post)]
        if raise_on_error:
            for r in self.results:
                if isinstance(r, ErrorReply):
                    raise r
        return self.results

    def __enter__(self) -> "Pipeline":
        return self

    def __exit__(self, exc_type: Any, *exc: Any) -> None:
        if exc_type is None and self._calls:
            self.execute()


def _open_found(
    service: Service, session: str, token: Optional[str], tool: Optional[str], deadline: float, timeout: float
) -> Connection:
    error: ZelError = TimedOut(f"no time left to connect to {SERVICE} on {service.host}")
    for host in board_addresses(service):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            return Connection.open(host, service.port, session=session, tool=tool, token=token,
                                   timeout=min(left, CONNECT_TRY), send_timeout=timeout)
        except Refused as e:
            if str(e).startswith("refused:"):
                raise
            e.at_socket = True  # type: ignore[attr-defined]
            error = e
        except ConnectionLost as e:
            error = e
        except TimedOut:
            raise  # the host is there but does not answer: its other addresses would not either
    raise error

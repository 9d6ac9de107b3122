"""Client of the message board "BB" (``zelMsgServer``).

``Board.connect()`` finds the board through the name server, starting
``zelMsgServer`` (and through it ``zelNameServer``) when none runs, as
``zelbb`` does. Patterns, queries and clauses are lists
(``[Symbol("job"), 42, Var("x")]`` or ``zel.parse("(job 42 ?x)")``).
"""

from __future__ import annotations

import os
import time
from collections import deque
from typing import Any, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional, Tuple

from .connection import Connection, default_session
from .errors import BadValue, ConnectionLost, ErrorReply, ProtocolError, Refused, TimedOut, ZelError
from .nameserver import NameServer, local_host_name
from .values import Dotted, ProcRef, Symbol, Var

__all__ = ["Board", "Callback", "Watch", "Pipeline", "start_program"]

TOOL = "zelMsgServer"
SERVICE = "BB"
VERSION_PATTERN = r"^v1\."

_WATCH_PROC = "zelpyWatch"
_WAKE_PROC = "zelpyWake"
_POLL_FALLBACK = 0.2  # a wait without a clause asks again this often
_RECONNECT_PAUSE = 0.05


class Callback(NamedTuple):
    """One call-back of a watch: the matching pattern and the clause's id."""

    match: Any
    clause_id: int


def start_program(program: str, session: Optional[str] = None) -> None:
    """Starts ``program`` (a path, or a name on ``PATH``) detached, its
    standard files on /dev/null, in ``session`` when given (its
    ``ZEL_SESSION``). :class:`Refused` when it cannot be found."""
    import shutil
    import subprocess  # here: most programs that import zel never start one

    path = program if "/" in program else shutil.which(program)
    if not path or not os.access(path, os.X_OK):
        raise Refused(f"cannot find the program {program}")
    proc = subprocess.Popen(
        [os.path.basename(path)],
        executable=path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
        close_fds=True,
        env=dict(os.environ, ZEL_SESSION=session) if session else None,
    )
    # The servers detach at once (their first process ends); reap it.
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def _is_list(v: Any) -> bool:
    return v is None or type(v) in (list, tuple, Dotted) or (isinstance(v, (list, tuple)) and not isinstance(v, (str, bytes)))


def _pattern(v: Any, what: str = "pattern") -> Any:
    """A pattern to store: a list whose first element gives the board a
    bucket (a symbol that is not a variable, an integer, a string or nil);
    the board would drop any other without a word."""
    if not _is_list(v) or not v:
        raise BadValue(f"a {what} must be a non-empty list, got {v!r}")
    first = v.items[0] if type(v) is Dotted else v[0]
    if isinstance(first, Var) or not (
        isinstance(first, (Symbol, str, bytes)) or (type(first) is int) or first is None or (isinstance(first, (list, tuple)) and not first)
    ):
        raise BadValue(f"a {what} must begin with a symbol, an integer or a string, got {first!r}")
    return v


def _query(v: Any) -> Any:
    if not _is_list(v):
        raise BadValue(f"a query must be a list, got {v!r}")
    return v


def _found(v: Any) -> Any:
    return None if v == [] or v is None else v


def _all(v: Any) -> List[Any]:
    return v if isinstance(v, list) else []  # nil (no match) decodes as []


def _seconds(v: Any, what: str) -> int:
    if type(v) is not int:
        raise BadValue(f"{what} must be a whole number of seconds")
    if not -(1 << 31) <= v < 1 << 31:
        raise BadValue(f"{what} is outside the 32-bit range")
    return v


class Board:
    """A connection to the message board. Use :meth:`connect`; the board is
    a context manager that closes the connection.

    A board belongs to one thread at a time (call-backs are read by the
    call that is waiting). Every call waits at most ``timeout`` seconds for its reply
    (:class:`~zel.errors.TimedOut`). A lost connection raises
    :class:`~zel.errors.ConnectionLost` and closes the board; connect again
    (:meth:`reconnect`) for a new one. Patterns that cannot be sent raise
    :class:`~zel.errors.BadValue` before anything is sent."""

    def __init__(self, conn: Connection, timeout: float, connect_args: Dict[str, Any]) -> None:
        self._conn = conn
        self.timeout = timeout
        self._connect_args = connect_args
        self._watches: Dict[int, Deque[Any]] = {}
        self._woken = False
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
        name) through ``nameserver`` (default: this machine's, port
        ``ZEL_VYNC_NS_PORT`` or 7325) and connects. With ``start``, a name
        server and ``program`` are started when none runs, and their export
        is awaited up to ``timeout`` seconds. ``token`` defaults to
        ``ZEL_VYNC_TOKEN``.

        :class:`~zel.errors.Refused` when no board can be reached (the text
        says why), :class:`~zel.errors.TimedOut` when a started board did
        not appear in time."""
        args = dict(session=session, start=start, timeout=timeout, token=token, nameserver=nameserver, program=program, tool=tool)
        ns = nameserver or NameServer(timeout=5.0)
        session = session or default_session()
        deadline = time.monotonic() + timeout
        while True:
            try:
                conn = _find_and_connect(ns, session, start, timeout, token, program, tool)
                break
            except (ConnectionLost, Refused) as e:
                # The board ends when its last client goes: one found in
                # that moment refuses or drops the connection, and the next
                # look-up no longer finds it (and starts a fresh one).
                if not _board_was_ending(e) or time.monotonic() >= deadline:
                    raise
                time.sleep(_RECONNECT_PAUSE)
        return cls(conn, timeout, args)

    def reconnect(self) -> None:
        """Closes this connection and connects again with the same arguments
        (a board that ended is started again). Watches do not survive."""
        self.close()
        fresh = Board.connect(**self._connect_args)
        self._conn = fresh._conn
        self._conn.on_callback = self._callback
        self._watches.clear()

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

    def call(self, procedure: str, *args: Any) -> Any:
        """Calls a board procedure by name and returns its reply as it came
        (``[]`` for nil). The typed methods below are the usual way."""
        return self._conn.call(procedure, args, self.timeout)

    def _callback(self, name: str, args: Any) -> None:
        if name == _WATCH_PROC:
            if type(args) is list and len(args) == 2 and type(args[1]) is int:
                queue = self._watches.get(args[1])
                if queue is not None:
                    queue.append(args[0])
        elif name == _WAKE_PROC:
            self._woken = True

    def put(self, pattern: Any) -> None:
        """Stores ``pattern`` until a client takes it (offered to the watching
        clauses first)."""
        self._conn.call("put", (_pattern(pattern),), self.timeout)

    def pput(self, pattern: Any) -> None:
        """Stores ``pattern`` while this connection stays open."""
        self._conn.call("pput", (_pattern(pattern),), self.timeout)

    def dput(self, pattern: Any, seconds: int) -> None:
        """Stores ``pattern`` after ``seconds``. :class:`~zel.errors.ErrorReply`
        for a delay the board refuses (negative)."""
        self._conn.call("dput", (_pattern(pattern), _seconds(seconds, "the delay")), self.timeout)

    def send(self, pattern: Any) -> None:
        """Offers ``pattern`` to the watching clauses without storing it."""
        self._conn.call("send", (_pattern(pattern),), self.timeout)

    def get(self, query: Any, wait: Optional[float] = None) -> Any:
        """Takes the first pattern matching ``query``; ``None`` when there is
        none. With ``wait`` (seconds), waits that long for one to arrive."""
        if wait is not None:
            return self._waiting("get", query, wait)
        return _found(self._conn.call("get", (_query(query),), self.timeout))

    def read(self, query: Any, wait: Optional[float] = None) -> Any:
        """The first pattern matching ``query``, left on the board; ``None``
        when there is none. With ``wait`` (seconds), waits for one."""
        if wait is not None:
            return self._waiting("read", query, wait)
        return _found(self._conn.call("read", (_query(query),), self.timeout))

    def get_all(self, query: Any) -> List[Any]:
        """Takes every pattern matching ``query``; ``[]`` when none does."""
        return _all(self._conn.call("getAll", (_query(query),), self.timeout))

    def read_all(self, query: Any) -> List[Any]:
        """Every pattern matching ``query``, left on the board."""
        return _all(self._conn.call("readAll", (_query(query),), self.timeout))

    def remove(self, query: Any) -> None:
        """Drops the first pattern matching ``query``."""
        self._conn.call("remove", (_query(query),), self.timeout)

    def remove_all(self, query: Any) -> None:
        """Drops every pattern matching ``query``."""
        self._conn.call("removeAll", (_query(query),), self.timeout)

    def replace(self, query: Any, pattern: Any) -> Any:
        """Takes the first match of ``query`` and stores ``pattern``; the
        taken pattern, or ``None`` when nothing matched (then ``pattern``
        is stored all the same)."""
        return _found(self._conn.call("replace", (_query(query), _pattern(pattern)), self.timeout))

    # ---- administration ----

    def dump(self) -> None:
        """Writes the board to the server's debug log."""
        self._conn.call("dump", (), self.timeout)

    def debug(self) -> None:
        """Starts the server's debug log."""
        self._conn.call("debug", (), self.timeout)

    def reset(self) -> None:
        """Calls the server's reset (which leaves the board as it is)."""
        self._conn.call("reset", (), self.timeout)

    def set_exit_timeout(self, seconds: int, reset: bool = False) -> int:
        """Sets how long the board lingers after its last client has gone;
        without ``reset`` an earlier setting stays. Returns the delay in force."""
        return self._conn.call("setExitTimeout", (_seconds(seconds, "the exit timeout"), 1 if reset else 0), self.timeout)

    def get_exit_timeout(self) -> int:
        """The delay of the board's exit after its last client, in seconds."""
        return self._conn.call("getExitTimeout", (), self.timeout)

    def exit(self, status: int = 0) -> None:
        """Ends the board with ``status`` and waits until it has closed the
        connection."""
        self._conn.send("exit", (_seconds(status, "the status"),))
        self._conn.wait_closed(self.timeout)
        self._conn.close()

    # ---- waiting ----

    def _pump(self, until: Optional[float], stop: Callable[[], bool]) -> None:
        while not stop():
            now = time.monotonic()
            if until is not None and now >= until:
                return
            self._conn.dispatch(None if until is None else until - now)

    def _waiting(self, procedure: str, query: Any, wait: float) -> Any:
        query = _query(query)
        if wait < 0:
            raise BadValue("wait must not be negative")
        clause_id = self._conn.call("regClause", (query, None, ProcRef(_WAKE_PROC)), self.timeout)
        deadline = time.monotonic() + wait
        try:
            while True:
                self._woken = False
                found = _found(self._conn.call(procedure, (query,), self.timeout))
                if found is not None:
                    return found
                now = time.monotonic()
                if now >= deadline:
                    return None
                # A query without a bucket can have no clause: ask again now and then.
                until = deadline if clause_id else min(deadline, now + _POLL_FALLBACK)
                self._pump(until, lambda: self._woken)
        finally:
            if clause_id and not self._conn.closed:
                self._conn.call("unregClause", (clause_id,), self.timeout)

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
        if count is not None and (type(count) is not int or count < 1):
            raise BadValue("count must be a positive int")
        _query(clause)
        self._board = board
        self._count = count
        self._seen = 0
        self._queue: Deque[Any] = deque()
        self.clause_id = 0
        self.closed = False
        clause_id = board._conn.call("regClauseId", (clause, None, ProcRef(_WATCH_PROC)), board.timeout)
        if not clause_id:
            raise BadValue("clause refused: it must begin with a symbol, an integer or a string")
        self.clause_id = clause_id
        board._watches[clause_id] = self._queue
        self._deadline = None if timeout is None else time.monotonic() + timeout

    def __iter__(self) -> Iterator[Callback]:
        return self

    def __next__(self) -> Callback:
        if self.closed:
            raise StopIteration
        queue = self._queue
        board = self._board
        while not queue:
            if self._deadline is not None and time.monotonic() >= self._deadline:
                self.close()
                raise StopIteration
            try:
                board._pump(self._deadline, lambda: bool(queue))
            except ZelError:
                self.close()
                raise
        match = queue.popleft()
        self._seen += 1
        if self._count is not None and self._seen >= self._count:
            self.close()
        return Callback(match, self.clause_id)

    def close(self) -> None:
        """Unregisters the clause (when the connection still stands)."""
        if self.closed:
            return
        self.closed = True
        board = self._board
        board._watches.pop(self.clause_id, None)
        if not board.closed:
            try:
                board._conn.call("unregClause", (self.clause_id,), board.timeout)
            except (ConnectionLost, ProtocolError):
                pass

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class Pipeline:
    """Board calls sent together in one write; see :meth:`Board.pipeline`.

    The queueing methods have the names and arguments of the board's;
    :meth:`execute` sends them and returns their results in order (an
    :class:`~zel.errors.ErrorReply` raised for the first error reply once
    all replies are in, unless ``raise_on_error`` is false)."""

    def __init__(self, board: Board) -> None:
        self._board = board
        self._calls: List[Tuple[str, Tuple[Any, ...]]] = []
        self._post: List[Callable[[Any], Any]] = []
        self.results: List[Any] = []

    def __len__(self) -> int:
        return len(self._calls)

    def _add(self, procedure: str, args: Tuple[Any, ...], post: Callable[[Any], Any]) -> "Pipeline":
        self._calls.append((procedure, args))
        self._post.append(post)
        return self

    def put(self, pattern: Any) -> "Pipeline":
        return self._add("put", (_pattern(pattern),), _none)

    def pput(self, pattern: Any) -> "Pipeline":
        return self._add("pput", (_pattern(pattern),), _none)

    def dput(self, pattern: Any, seconds: int) -> "Pipeline":
        return self._add("dput", (_pattern(pattern), _seconds(seconds, "the delay")), _none)

    def send(self, pattern: Any) -> "Pipeline":
        return self._add("send", (_pattern(pattern),), _none)

    def get(self, query: Any) -> "Pipeline":
        return self._add("get", (_query(query),), _found)

    def read(self, query: Any) -> "Pipeline":
        return self._add("read", (_query(query),), _found)

    def get_all(self, query: Any) -> "Pipeline":
        return self._add("getAll", (_query(query),), _all)

    def read_all(self, query: Any) -> "Pipeline":
        return self._add("readAll", (_query(query),), _all)

    def remove(self, query: Any) -> "Pipeline":
        return self._add("remove", (_query(query),), _none)

    def remove_all(self, query: Any) -> "Pipeline":
        return self._add("removeAll", (_query(query),), _none)

    def replace(self, query: Any, pattern: Any) -> "Pipeline":
        return self._add("replace", (_query(query), _pattern(pattern)), _found)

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


def _none(_: Any) -> None:
    return None


# ---- finding the board ----


class _NameServerDown(Exception):
    pass


def _lookup(ns: NameServer, session: str):
    try:
        return ns.lookup(session, TOOL, SERVICE, VERSION_PATTERN, check_port=True, address=True)
    except (Refused, TimedOut, ConnectionLost) as e:
        raise _NameServerDown(str(e)) from None


def _ensure_name_server(ns: NameServer) -> None:
    probe = NameServer(ns.host, ns.port, timeout=1.0)
    try:
        probe.version()
        return
    except ZelError:
        pass
    start_program("zelNameServer")
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        try:
            probe.version()
            return
        except ZelError:
            time.sleep(0.05)
    raise Refused("the name server did not answer within 5 seconds of its start")


def _find(ns: NameServer, session: str, start: bool, timeout: float, program: str):
    """The newest live "BB" of ``session``, started first when ``start``
    allows and none runs."""
    try:
        found = _lookup(ns, session)
    except _NameServerDown as down:
        if not start:
            raise Refused(f"no name server answers ({down})") from None
        _ensure_name_server(ns)
        try:
            found = _lookup(ns, session)
        except _NameServerDown as again:
            raise Refused(f"no name server answers ({again})") from None
    if found is None and start:
        # Only the name server's word that nothing is exported starts a
        # board: after a time-out one may be running, and a second would
        # split its clients.
        start_program(program, session)
        deadline = time.monotonic() + timeout
        while found is None and time.monotonic() < deadline:
            time.sleep(0.05)
            try:
                found = _lookup(ns, session)
            except _NameServerDown:
                found = None
        if found is None:
            raise TimedOut(f"{program} started, but {TOOL}/{SERVICE} was not exported within {timeout} s")
    if found is None:
        raise Refused(f"no live export of {TOOL}/{SERVICE} matching '{VERSION_PATTERN}' in session {session}")
    return found


def _hosts(found) -> List[str]:
    # This machine's own services are reached over loopback.
    hosts = ["127.0.0.1" if found.host == local_host_name() else "", found.address, found.host]
    return [h for h in hosts if h]


def _board_was_ending(e: ZelError) -> bool:
    """A connection the found board refused at the socket or dropped during
    the greeting: it was ending. A greeting it refused is final."""
    return isinstance(e, ConnectionLost) or getattr(e, "at_socket", False)


def _find_and_connect(
    ns: NameServer, session: str, start: bool, timeout: float, token: Optional[str], program: str, tool: Optional[str]
) -> Connection:
    found = _find(ns, session, start, timeout, program)
    error: Optional[ZelError] = None
    for h in _hosts(found):
        try:
            return Connection.open(h, found.port, session=session, tool=tool, token=token, timeout=timeout)
        except Refused as e:
            if str(e).startswith("refused:"):
                raise
            e.at_socket = True  # type: ignore[attr-defined]
            error = e
        except (TimedOut, ConnectionLost) as e:
            error = e
    assert error is not None
    raise error

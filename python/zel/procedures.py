# SPDX-License-Identifier: MIT
"""The board's procedures, written once for every flavour of client.

:class:`Procedures` gives each procedure its wire name, checks its
arguments before anything is sent and says what its reply becomes. A
flavour only says what making a call is (``_invoke``) and how a find waits
(``_wait_find``): :class:`zel.Board` calls and returns the result,
:class:`zel.Pipeline` queues the call and returns itself, and
:class:`zel.aio.Board` returns a coroutine.
"""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Tuple

from .errors import BadValue
from .values import Dotted, INT_MAX, INT_MIN, Symbol, Var

__all__ = ["Procedures", "WATCH_PROC", "WAKE_PROC", "POLL_FALLBACK", "check_pattern", "check_query"]

# The procedures of ours that the board calls back: a watch's clause, and
# the clause of a waiting find. Both carry (match, clause id).
WATCH_PROC = "zelpyWatch"
WAKE_PROC = "zelpyWake"
POLL_FALLBACK = 0.2  # a wait without a clause asks again this often

Post = Callable[[Any], Any]


def _is_list(v: Any) -> bool:
    return v is None or type(v) in (list, tuple, Dotted) or (isinstance(v, (list, tuple)) and not isinstance(v, (str, bytes)))


def check_pattern(v: Any, what: str = "pattern") -> Any:
    """A pattern to store: nil, or a list whose first element gives the
    board a bucket (a symbol that is not a variable, an integer, a string
    or nil); the board would drop any other without a word."""
    if not _is_list(v):
        raise BadValue(f"a {what} must be a list, got {v!r}")
    if not v:
        return []  # nil files under nil, as a list starting with nil does
    first = v.items[0] if type(v) is Dotted else v[0]
    if isinstance(first, Var) or not (
        isinstance(first, (Symbol, str, bytes)) or (type(first) is int) or first is None or (isinstance(first, (list, tuple)) and not first)
    ):
        raise BadValue(f"a {what} must begin with a symbol, an integer or a string, got {first!r}")
    return v


def check_query(v: Any) -> Any:
    if not _is_list(v):
        raise BadValue(f"a query must be a list, got {v!r}")
    return v


def check_seconds(v: Any, what: str) -> int:
    if type(v) is not int:
        raise BadValue(f"{what} must be a whole number of seconds")
    if not INT_MIN <= v <= INT_MAX:
        raise BadValue(f"{what} is outside the 32-bit range")
    return v


def check_count(count: Optional[int]) -> Optional[int]:
    if count is not None and (type(count) is not int or count < 1):
        raise BadValue("count must be a positive int")
    return count


def found(v: Any) -> Any:
    """A find's reply: nil (no match) is None."""
    return None if v == [] or v is None else v


def every(v: Any) -> List[Any]:
    """An ``_all`` reply: nil (no match) is []."""
    return v if isinstance(v, list) else []


def figures(v: Any) -> Any:
    """The reply of ``stats`` as dicts: each entry (a symbol and its
    figures) by its name; figures that are entries in turn are a dict of
    their own, a single figure is itself, several are a list."""
    def named(items: Any) -> bool:
        return bool(items) and all(type(x) is list and x and isinstance(x[0], Symbol) for x in items)

    def value(rest: List[Any]) -> Any:
        if named(rest):
            return {x[0].name: value(x[1:]) for x in rest}
        return rest[0] if len(rest) == 1 else list(rest)

    return value(v) if named(v) else {}


def nothing(_: Any) -> None:
    return None


def same(v: Any) -> Any:
    return v


class Procedures:
    """The board's procedures. Patterns and queries are lists
    (``[Symbol("job"), 42, Var("x")]`` or ``zel.parse("(job 42 ?x)")``);
    arguments that cannot be sent raise :class:`~zel.errors.BadValue`
    before anything is sent."""

    def _invoke(self, procedure: str, args: Tuple[Any, ...], post: Post) -> Any:
        raise NotImplementedError

    def _wait_find(self, procedure: str, query: Any, wait: float) -> Any:
        raise NotImplementedError

    def call(self, procedure: str, *args: Any) -> Any:
        """Calls a board procedure by name; its reply as it came (``[]``
        for nil). The named methods are the usual way."""
        return self._invoke(procedure, args, same)

    def put(self, pattern: Any) -> Any:
        """Stores ``pattern`` until a client takes it (offered to the
        watching clauses first)."""
        return self._invoke("put", (check_pattern(pattern),), nothing)

    def pput(self, pattern: Any) -> Any:
        """Stores ``pattern`` while this connection stays open."""
        return self._invoke("pput", (check_pattern(pattern),), nothing)

    def dput(self, pattern: Any, seconds: int) -> Any:
        """Stores ``pattern`` after ``seconds``; a delay the board refuses
        (negative) is an :class:`~zel.errors.ErrorReply`."""
        return self._invoke("dput", (check_pattern(pattern), check_seconds(seconds, "the delay")), nothing)

    def send(self, pattern: Any) -> Any:
        """Offers ``pattern`` to the watching clauses without storing it."""
        return self._invoke("send", (check_pattern(pattern),), nothing)

    def get(self, query: Any, wait: Optional[float] = None) -> Any:
        """Takes the first pattern matching ``query``; ``None`` when there is
        none. With ``wait`` (seconds), waits that long for one to arrive."""
        if wait is not None:
            return self._wait_find("get", query, wait)
        return self._invoke("get", (check_query(query),), found)

    def read(self, query: Any, wait: Optional[float] = None) -> Any:
        """The first pattern matching ``query``, left on the board; ``None``
        when there is none. With ``wait`` (seconds), waits for one."""
        if wait is not None:
            return self._wait_find("read", query, wait)
        return self._invoke("read", (check_query(query),), found)

    def get_all(self, query: Any) -> Any:
        """Takes every pattern matching ``query``; ``[]`` when none does."""
        return self._invoke("getAll", (check_query(query),), every)

    def read_all(self, query: Any) -> Any:
        """Every pattern matching ``query``, left on the board."""
        return self._invoke("readAll", (check_query(query),), every)

    def remove(self, query: Any) -> Any:
        """Drops the first pattern matching ``query``."""
        return self._invoke("remove", (check_query(query),), nothing)

    def remove_all(self, query: Any) -> Any:
        """Drops every pattern matching ``query``."""
        return self._invoke("removeAll", (check_query(query),), nothing)

    def replace(self, query: Any, pattern: Any) -> Any:
        """Takes the first match of ``query`` and stores ``pattern``; the
        taken pattern, or ``None`` when nothing matched (then ``pattern``
        is stored all the same)."""
        return self._invoke("replace", (check_query(query), check_pattern(pattern)), found)

    def dump(self) -> Any:
        """Writes the board to the server's debug log."""
        return self._invoke("dump", (), nothing)

    def debug(self) -> Any:
        """Starts the server's debug log."""
        return self._invoke("debug", (), nothing)

    def reset(self) -> Any:
        """Calls the server's reset (which leaves the board as it is)."""
        return self._invoke("reset", (), nothing)

    def set_exit_timeout(self, seconds: int, reset: bool = False) -> Any:
        """Sets how long the board lingers after its last client has gone;
        without ``reset`` an earlier setting stays. The delay in force."""
        return self._invoke("setExitTimeout", (check_seconds(seconds, "the exit timeout"), 1 if reset else 0), same)

    def get_exit_timeout(self) -> Any:
        """The delay of the board's exit after its last client, in seconds."""
        return self._invoke("getExitTimeout", (), same)

    def stats(self) -> Any:
        """What the board holds and has done, as nested dicts by the
        entries' names: ``stats()["patterns"]["put"]`` is ``[count, bytes]``,
        ``stats()["clients"]["connected"]`` a count, ``stats()["uptime"]``
        seconds. Entries may be added: look them up by name."""
        return self._invoke("stats", (), figures)

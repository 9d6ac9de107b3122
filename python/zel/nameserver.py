# SPDX-License-Identifier: MIT
"""Client of the name server ``zelNameServer``.

Every request is one TCP connection: an 8-byte header (type, body length,
both big-endian words) and an XDR body (words, and texts as a length and
bytes padded to four), at most 4096 bytes in all. Requests without a reply
are done when the server closes the connection, so when such a call
returns the server has handled it (an export has notified its interests).
"""

from __future__ import annotations

import os
import selectors
import socket
import struct
import threading
import time
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

from .errors import BadValue, ConnectionLost, ProtocolError, Refused, RegistryRefused, TimedOut

__all__ = [
    "NameServer",
    "Service",
    "DEFAULT_PORT",
    "PROBE_WORD",
    "default_host",
    "addresses_of",
    "default_port",
    "is_this_host",
    "local_host_name",
    "pattern_fault",
]

DEFAULT_PORT = 7325
PROBE_WORD = 42  # what the server's port probe sends
MAX_REQUEST = 4096
NOT_FOUND_TEXT = b"smanNotFound"
DEFAULT_TIMEOUT = 10.0
PROBE_TIMEOUT = 45.0  # answers that wait for probes: 30 s to connect to a host that does not answer
_MAX_REPLY_BODY = 64 << 20  # a hostile server must not make us allocate without end
_MAX_REFUSAL_BODY = 4096

# Request and reply types.
REQ_DEBUG = 1
REQ_INFO = 2
REQ_SERVER_EXIT = 15
REQ_LOOKUP = 22
REP_INFO = 23
REP_REFUSED = 26  # a registration refused for want of room: reason word, text
REQ_LOOKUP_CHECK = 24
REQ_EXPORT = 25
REQ_UNEXPORT = 27
REQ_LIST_TUPLES = 30
REP_LIST_TUPLES = 31
REQ_VERSION = 32
REQ_NOTIFY = 34
REQ_LIST_INTERESTS = 35
REP_LIST_INTERESTS = 36
REQ_LOOKUP_ADDR = 38
REQ_LOOKUP_CHECK_ADDR = 39
REQ_EXPORT_ADDR = 40
REQ_NOTIFY_ADDR = 41
REQ_DIE = 99

_W = struct.Struct(">I")


def default_port() -> int:
    """``ZEL_VYNC_NS_PORT`` when it holds a port, else 7325 (as the C side)."""
    raw = os.environ.get("ZEL_VYNC_NS_PORT", "")
    try:
        p = int(raw)
    except ValueError:
        return DEFAULT_PORT
    return p if 0 < p < 65536 else DEFAULT_PORT


def default_host() -> str:
    """``ZEL_NS_HOST`` (the network's name server: a host name or a dotted
    address) when set and not empty, else this host, 127.0.0.1."""
    return os.environ.get("ZEL_NS_HOST", "").strip() or "127.0.0.1"


def local_host_name() -> str:
    """This machine's name as exports and interests carry it."""
    return socket.gethostname() or "localhost"


def holds_address(address: str) -> bool:
    """Whether ``address`` (dotted IPv4) is a loopback address or one that
    an interface of this machine holds: only such an address can be bound."""
    if address.startswith("127."):
        return True
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((address, 0))
        return True
    except OSError:
        return False


def addresses_of(host: str, seconds: float = 3.0) -> List[str]:
    """Every IPv4 address of ``host`` (a dotted address is its own); none
    when it does not resolve, or the resolver does not answer within
    ``seconds`` (the look-up runs on a thread of its own, left to finish)."""
    try:
        socket.inet_pton(socket.AF_INET, host)
        return [host]
    except OSError:
        pass
    found: List[str] = []

    def look_up() -> None:
        try:
            infos = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
        except (OSError, UnicodeError):
            return
        found.extend(dict.fromkeys(str(info[4][0]) for info in infos))

    thread = threading.Thread(target=look_up, name="zel-resolve", daemon=True)
    thread.start()
    thread.join(seconds)
    return [] if thread.is_alive() else found


def is_this_host(host: str) -> bool:
    """Whether ``host`` names this machine: empty, its host name, or a name
    or address one of whose addresses is a loopback one or held by one of
    its interfaces. A name that does not resolve (within a few seconds) is
    another host's."""
    if not host or host == local_host_name() or host == "localhost":
        return True
    return any(holds_address(a) for a in addresses_of(host))


@dataclass
class Service:
    """One registry record: an exported service, or (from
    :meth:`NameServer.interests`) a pending interest, whose ``version`` is a
    pattern and whose host, port, pid and protocol word describe its holder.
    ``address`` is only filled by look-ups that ask for it."""

    session: str
    tool: str
    service: str
    version: str
    host: str
    port: int
    pid: int
    protocol: int
    address: str = ""


def _enc(s: str, what: str) -> bytes:
    if not isinstance(s, str):
        raise BadValue(f"{what} must be a str, got {type(s).__name__}")
    b = s.encode("utf-8", "surrogateescape")
    if b"\0" in b:
        raise BadValue(f"{what} holds a NUL byte")  # the server keeps texts as C strings
    return b


# The name server's version patterns, line-editor style, and its compiler's
# messages: a pattern it cannot compile would only ever find nothing, so it
# is refused here, with the reason, before anything is sent.
_RE_PROGRAM_SIZE = 1024  # bytes of the compiled program, its final end included
_RE_MAX_GROUPS = 9
_RE_SET_SIZE = 16
# Element kinds, as the compiler's program tells them apart.
_CHAR, _ANY, _SET, _LINE_START, _LINE_END, _GROUP_START, _GROUP_END, _WORD_START, _WORD_END, _BACKREF, _CLOSURE = range(11)


def pattern_fault(pattern: str) -> Optional[str]:
    """``None`` when the name server can compile ``pattern`` as a version
    pattern (an empty one matches any version), else the compiler's message
    (``"Missing ]"``, ...)."""
    p = _enc(pattern, "pattern")
    size = 0  # program bytes so far
    prev: Optional[Tuple[int, int]] = None  # the previous element: (kind, its bytes)
    opened = 0
    open_groups: List[int] = []
    i = 0

    def emit(kind: int, n: int) -> Optional[str]:
        nonlocal size, prev
        if size + n + 1 > _RE_PROGRAM_SIZE:
            return "Regular expression too long"
        size += n
        prev = (kind, n)
        return None

    while i < len(p):
        ch = p[i]
        i += 1
        err: Optional[str] = None
        if ch == ord("."):
            err = emit(_ANY, 1)
        elif ch == ord("^") and i == 1:
            err = emit(_LINE_START, 1)
        elif ch == ord("$") and i == len(p):
            err = emit(_LINE_END, 1)
        elif ch == ord("["):
            if i < len(p) and p[i] == ord("^"):
                i += 1
            for lead in (ord("-"), ord("]")):
                if i < len(p) and p[i] == lead:
                    i += 1
            while i < len(p) and p[i] != ord("]"):
                i += 1
            if i == len(p):
                return "Missing ]"
            i += 1
            err = emit(_SET, 1 + _RE_SET_SIZE)
        elif ch in (ord("*"), ord("+")):
            if prev is None:
                return "Empty closure"
            kind, body = prev
            if kind == _CLOSURE:
                continue  # a repeated closure adds nothing
            if kind not in (_CHAR, _ANY, _SET):
                return "Illegal closure"
            extra = (body if ch == ord("+") else 0) + 2
            if size + extra + 1 > _RE_PROGRAM_SIZE:
                return "Regular expression too long"
            size += extra
            prev = (_CLOSURE, body + 2)
        elif ch == ord("\\"):
            if i == len(p):
                err = emit(_CHAR, 2)  # a trailing backslash is itself
            else:
                e = p[i]
                i += 1
                last = prev[0] if prev else None
                if e == ord("("):
                    if opened == _RE_MAX_GROUPS:
                        return "Too many \\(\\) pairs"
                    err = emit(_GROUP_START, 2)
                    if err is None:
                        opened += 1
                        open_groups.append(opened)
                elif e == ord(")"):
                    if last == _GROUP_START:
                        return "Null pattern inside \\(\\)"
                    if not open_groups:
                        return "Unmatched \\)"
                    err = emit(_GROUP_END, 2)
                    if err is None:
                        open_groups.pop()
                elif e == ord("<"):
                    err = emit(_WORD_START, 1)
                elif e == ord(">"):
                    if last == _WORD_START:
                        return "Null pattern inside \\<\\>"
                    err = emit(_WORD_END, 1)
                elif ord("1") <= e <= ord("9"):
                    n = e - ord("0")
                    if open_groups and open_groups[-1] == n:
                        return "Cyclical reference"
                    if n > opened:
                        return "Undetermined reference"
                    err = emit(_BACKREF, 2)
                else:
                    err = emit(_CHAR, 2)
        else:
            err = emit(_CHAR, 2)
        if err is not None:
            return err
    if open_groups:
        return "Unmatched \\("
    return None


def _checked_pattern(pattern: str) -> str:
    why = pattern_fault(pattern)
    if why is not None:
        raise BadValue(f"bad version pattern {pattern!r}: {why}")
    return pattern


def _dec(b: bytes) -> str:
    return b.decode("utf-8", "surrogateescape")


def _word(value: int, what: str, low: int, high: int) -> bytes:
    if type(value) is not int or not low <= value <= high:
        raise BadValue(f"{what} must be an int in {low}..{high}")
    return _W.pack(value & 0xFFFFFFFF)


def _xdr_text(b: bytes) -> bytes:
    return _W.pack(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def _request(type_: int, *parts: bytes) -> bytes:
    body = b"".join(parts)
    msg = _W.pack(type_) + _W.pack(len(body)) + body
    if len(msg) > MAX_REQUEST:
        raise BadValue(f"the request would exceed {MAX_REQUEST} bytes")
    return msg


class _Reader:
    def __init__(self, body: bytes) -> None:
        self.b = body
        self.p = 0

    def left(self) -> int:
        return len(self.b) - self.p

    def word(self) -> int:
        if self.left() < 4:
            raise ProtocolError("malformed reply from the name server")
        v = _W.unpack_from(self.b, self.p)[0]
        self.p += 4
        return v

    def text(self) -> bytes:
        n = self.word()
        padded = n + (4 - n % 4) % 4
        if n > self.left() or padded > self.left():
            raise ProtocolError("malformed reply from the name server")
        t = self.b[self.p : self.p + n]
        self.p += padded
        return t


def _signed(v: int) -> int:
    return v - (1 << 32) if v >= 1 << 31 else v


def _peer_matches(peer: str, sender: str) -> bool:
    # All of this machine's loopback addresses count as one: a server need
    # not connect from the address it is reached at.
    return peer == sender or (peer.startswith("127.") and sender.startswith("127."))


class NameServer:
    """The name server at ``host``:``port`` (defaults: ``ZEL_NS_HOST``, else
    this host; ``ZEL_VYNC_NS_PORT``, else 7325); ``timeout`` (seconds)
    bounds each request: connecting, sending and reading. By default a
    request gets 10 s, and one whose answer waits for the server's probes
    (``list``, ``interests``, ``lookup`` with ``check_port``) 45 s: a probe
    of a host that does not answer takes 30 s.

    Failures raise :class:`~zel.errors.Refused` (nobody listens),
    :class:`~zel.errors.TimedOut`, :class:`~zel.errors.ConnectionLost` (the
    server closed or reset too early), :class:`~zel.errors.ProtocolError`
    (a malformed reply) or :class:`~zel.errors.BadValue` (an argument the
    request cannot carry)."""

    def __init__(self, host: Optional[str] = None, port: Optional[int] = None, timeout: Optional[float] = None) -> None:
        self.host = default_host() if host is None else host
        self.port = default_port() if port is None else port
        if timeout is not None and timeout <= 0:
            raise BadValue("timeout must be positive")
        self.timeout = DEFAULT_TIMEOUT if timeout is None else timeout
        self.probe_timeout = PROBE_TIMEOUT if timeout is None else timeout
        self._local: Optional[bool] = None

    @property
    def local(self) -> bool:
        """Whether this name server is on this host (only then may a client
        start one)."""
        if self._local is None:
            self._local = is_this_host(self.host)
        return self._local

    def local_address(self) -> str:
        """The address of this host's interface that reaches the name
        server (what it connects back to); 127.0.0.1 for a local one."""
        if self.local:
            return "127.0.0.1"
        found = addresses_of(self.host)
        if not found:
            raise self._unreachable("unknown host (or its resolver does not answer)")
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.connect((found[0], self.port))  # no packet: it only picks the route
                return s.getsockname()[0]
        except OSError as e:
            raise self._unreachable(e.strerror or str(e)) from None

    def _unreachable(self, why: str) -> Refused:
        return Refused(f"no name server at {self.host} (port {self.port}): {why}")

    def __repr__(self) -> str:
        return f"NameServer({self.host!r}, {self.port})"

    # ---- transport ----

    def _connect(self, deadline: float) -> socket.socket:
        # Every failure names the host: with a name server of the network
        # the user must see which machine did not answer.
        found = addresses_of(self.host, max(0.001, min(3.0, deadline - time.monotonic())))
        if not found:
            raise self._unreachable("unknown host (or its resolver does not answer)")
        try:
            return socket.create_connection((found[0], self.port), timeout=max(0.001, deadline - time.monotonic()))
        except ConnectionRefusedError:
            raise self._unreachable("connection refused") from None
        except socket.timeout:
            raise TimedOut(f"no name server at {self.host} (port {self.port}): connection timed out") from None
        except socket.gaierror as e:
            raise self._unreachable(f"unknown host ({e.strerror or e})") from None
        except OSError as e:
            raise self._unreachable(e.strerror or str(e)) from None

    def _exchange(self, msg: bytes, reply_type: Optional[int], limit: Optional[float] = None) -> bytes:
        limit = self.timeout if limit is None else limit
        deadline = time.monotonic() + limit
        s = self._connect(deadline)
        with s:
            try:
                s.settimeout(max(0.001, deadline - time.monotonic()))
                s.sendall(msg)
                if reply_type is None:
                    # Done once the server has closed: then it has handled the
                    # request. A registration it had no room for is answered.
                    s.settimeout(max(0.001, deadline - time.monotonic()))
                    first = s.recv(8)
                    if not first:
                        return b""
                    self._raise_refusal(s, first, deadline)
                header = self._recv_exact(s, 8, deadline)
                kind, length = struct.unpack(">II", header)
                if kind & 0xFFFF != reply_type or length > _MAX_REPLY_BODY:
                    raise ProtocolError("malformed reply from the name server")
                return self._recv_exact(s, length, deadline)
            except RegistryRefused:
                raise
            except socket.timeout:
                raise TimedOut(f"the name server at {self.host} (port {self.port}) did not answer within {limit} s") from None
            except ConnectionResetError:
                if reply_type is None:
                    return b""
                raise ConnectionLost("the name server closed before the whole reply came") from None
            except OSError as e:
                raise ConnectionLost(f"I/O error with the name server: {e}") from None

    def _raise_refusal(self, s: socket.socket, first: bytes, deadline: float) -> None:
        header = first + self._recv_exact(s, 8 - len(first), deadline)
        kind, length = struct.unpack(">II", header)
        if kind & 0xFFFF != REP_REFUSED or length > _MAX_REFUSAL_BODY:
            raise ProtocolError("unexpected reply from the name server")
        r = _Reader(self._recv_exact(s, length, deadline))
        why = r.word()
        text = r.text().decode("utf-8", "replace")
        raise RegistryRefused(f"the name server at {self.host} refused the registration: {text}", why)

    @staticmethod
    def _recv_exact(s: socket.socket, n: int, deadline: float) -> bytes:
        parts = []
        while n > 0:
            s.settimeout(max(0.001, deadline - time.monotonic()))
            chunk = s.recv(min(n, 1 << 20))
            if not chunk:
                raise ConnectionLost("the name server closed before the whole reply came")
            parts.append(chunk)
            n -= len(chunk)
        return b"".join(parts)

    # ---- finding services ----

    def lookup(
        self,
        session: str,
        tool: str,
        service: str,
        pattern: str = "^",
        check_port: bool = False,
        address: bool = False,
    ) -> Optional[Service]:
        """The newest service matching the names (only their first letters
        compare without case) and the version ``pattern`` (a regular
        expression; ``^`` matches any). With ``check_port`` the server first
        probes the found port and drops the service when it is dead; with
        ``address`` the result carries the exporter's address. ``None``
        when nothing matches. A pattern the server cannot compile raises
        :class:`~zel.errors.BadValue` with the compiler's message
        (:func:`pattern_fault`), and nothing is sent."""
        _checked_pattern(pattern)
        code = (REQ_LOOKUP, REQ_LOOKUP_CHECK, REQ_LOOKUP_ADDR, REQ_LOOKUP_CHECK_ADDR)[
            (1 if check_port else 0) | (2 if address else 0)
        ]
        msg = _request(
            code,
            *(_xdr_text(_enc(t, w)) for t, w in ((session, "session"), (tool, "tool"), (service, "service"), (pattern, "pattern"))),
        )
        r = _Reader(self._exchange(msg, REP_INFO, self.probe_timeout if check_port else None))
        version, host = r.text(), r.text()
        addr = r.text() if address else b""
        port, pid, protocol = r.word(), r.word(), r.word()
        if r.left() or port > 0xFFFF or protocol > 0xFFFF:
            raise ProtocolError("malformed reply from the name server")
        if version == NOT_FOUND_TEXT and host == NOT_FOUND_TEXT and port == 0 and pid == 0 and protocol == 0:
            return None
        return Service(session, tool, service, _dec(version), _dec(host), port, _signed(pid), protocol, _dec(addr))

    def _list(self, req: int, rep: int) -> List[Service]:
        r = _Reader(self._exchange(_request(req), rep, self.probe_timeout))
        count = r.word()
        if count > r.left() // 32:  # the smallest record is 32 bytes
            raise ProtocolError("malformed reply from the name server")
        out = []
        for _ in range(count):
            texts = [_dec(r.text()) for _ in range(5)]
            port, pid, protocol = r.word(), r.word(), r.word()
            if port > 0xFFFF or protocol > 0xFFFF:
                raise ProtocolError("malformed reply from the name server")
            out.append(Service(*texts, port, _signed(pid), protocol))
        if r.left():
            raise ProtocolError("malformed reply from the name server")
        return out

    def list(self) -> List[Service]:
        """Every exported service, newest first (the server drops dead ones first)."""
        return self._list(REQ_LIST_TUPLES, REP_LIST_TUPLES)

    def interests(self) -> List[Service]:
        """The pending notify-on-export requests, newest first."""
        return self._list(REQ_LIST_INTERESTS, REP_LIST_INTERESTS)

    # ---- registering ----

    @staticmethod
    def _record(r: Service, plain: int, with_addr: int) -> bytes:
        parts = [
            _xdr_text(_enc(t, w))
            for t, w in ((r.session, "session"), (r.tool, "tool"), (r.service, "service"), (r.version, "version"), (r.host, "host"))
        ]
        if r.address:
            parts.append(_xdr_text(_enc(r.address, "address")))
        parts += [
            _word(r.port, "port", 0, 0xFFFF),
            _word(r.pid, "pid", -(1 << 31), (1 << 31) - 1),
            _word(r.protocol, "protocol", 0, 0xFFFF),
        ]
        return _request(with_addr if r.address else plain, *parts)

    def export(self, service: Service) -> None:
        """Registers ``service`` (with its address when it has one)."""
        self._exchange(self._record(service, REQ_EXPORT, REQ_EXPORT_ADDR), None)

    def unexport(self, host: str, port: int) -> None:
        """Withdraws every service of host name ``host`` on ``port``."""
        self._exchange(_request(REQ_UNEXPORT, _xdr_text(_enc(host, "host")), _word(port, "port", 0, 0xFFFF)), None)

    def server_exit(self, host: str, pid: int) -> None:
        """Drops every service and interest of process ``pid`` on ``host``."""
        self._exchange(
            _request(REQ_SERVER_EXIT, _xdr_text(_enc(host, "host")), _word(pid, "pid", -(1 << 31), (1 << 31) - 1)),
            None,
        )

    def notify_on_export(
        self,
        session: str,
        tool: str,
        service: str,
        pattern: str = "^",
        timeout: float = 60.0,
        protocol: int = 1,
        port: int = 0,
        address: str = "",
        any_sender: bool = False,
        registered: Optional[Callable[[int], None]] = None,
    ) -> Optional[int]:
        """Waits until a service matching the names and version ``pattern``
        is exported, and returns the protocol word the server sends back.

        Opens ``port`` (0: a free one), registers the interest under this
        host's name, ``address`` (default: none for a local name server,
        else this host's address that reaches it) and this process's id,
        calls ``registered(port)`` when given (only from then on may another
        program export), and waits up to ``timeout`` seconds. Only the
        registered word ``protocol`` counts, and only from the name server's
        address (all loopback addresses count as one) unless ``any_sender``:
        other words, port probes (the word 42) among them unless
        ``protocol`` is 42, are skipped. ``None`` when nothing came in time;
        the port is closed then, so the server drops the interest at its
        next probe. A pattern the server cannot compile raises
        :class:`~zel.errors.BadValue` before anything is opened."""
        if timeout < 0:
            raise BadValue("timeout must not be negative")
        _checked_pattern(pattern)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        with listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                listener.bind(("0.0.0.0", port))
            except OSError as e:
                raise Refused(f"cannot listen on port {port}: {e}") from None
            listener.listen(16)
            listener.setblocking(False)
            bound = listener.getsockname()[1]
            if not address and not self.local:
                address = self.local_address()  # the remote server cannot resolve our name
            interest = Service(session, tool, service, pattern, local_host_name(), bound, os.getpid(), protocol, address)
            self._exchange(self._record(interest, REQ_NOTIFY, REQ_NOTIFY_ADDR), None)
            if registered is not None:
                registered(bound)
            sender = None
            if not any_sender:
                senders = addresses_of(self.host)
                if not senders:
                    raise self._unreachable("unknown host (or its resolver does not answer)")
                sender = senders[0]
            return _await_word(listener, timeout, protocol, sender)

    # ---- the server itself ----

    def version(self) -> str:
        """The server's version text."""
        r = _Reader(self._exchange(_request(REQ_VERSION), REP_INFO))
        text = r.text()
        if r.left():
            raise ProtocolError("malformed reply from the name server")
        return _dec(text)

    def info(self, path: str) -> None:
        """Makes the server append a dump of its state to ``path`` (on its machine)."""
        b = _enc(path, "path")
        if not 0 < len(b) <= 255:
            raise BadValue("the path must be 1 to 255 bytes")
        self._exchange(_request(REQ_INFO, _xdr_text(b)), None)

    def debug(self, level: int) -> None:
        """Sets the server's debug log level (0 off; above 3 acts as 3)."""
        self._exchange(_request(REQ_DEBUG, _word(level, "level", 0, 255)), None)

    def die(self) -> None:
        """Ends the name server."""
        self._exchange(_request(REQ_DIE), None)


def _await_word(listener: socket.socket, timeout: float, wanted: int, sender: Optional[str]) -> Optional[int]:
    """Accepts connections until one delivers the whole 4-byte word
    ``wanted``; any other word is dropped with its connection. Up to 64
    are read side by side, so a silent peer holds up nobody."""
    deadline = time.monotonic() + timeout
    pending: List[Tuple[socket.socket, bytearray]] = []
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            for key, _ in sel.select(left):
                if key.data is None:
                    while True:
                        try:
                            conn, (peer, _p) = listener.accept()
                        except (BlockingIOError, InterruptedError):
                            break
                        if sender is not None and not _peer_matches(peer, sender):
                            conn.close()
                            continue
                        conn.setblocking(False)
                        if len(pending) == 64:
                            old = pending.pop(0)
                            sel.unregister(old[0])
                            old[0].close()
                        entry = (conn, bytearray())
                        pending.append(entry)
                        sel.register(conn, selectors.EVENT_READ, entry)
                    continue
                conn, got = key.data
                try:
                    chunk = conn.recv(4 - len(got))
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    got += chunk
                    if len(got) < 4:
                        continue
                    word = _W.unpack(bytes(got))[0]
                    if word == wanted:
                        return word
                sel.unregister(conn)
                conn.close()
                pending.remove(key.data)
    finally:
        for conn, _ in pending:
            conn.close()
        sel.close()

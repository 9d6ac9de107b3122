# SPDX-License-Identifier: MIT
"""One vync client connection: the greeting (with the access-token proof
when a token is set), blocking calls with a time limit, pipelined calls,
one-way calls, and the call-backs the service sends.

The socket stays in blocking mode with a receive time-out set on it, so
that waiting for a reply is a single receive, as in the C client.
"""

from __future__ import annotations

import hashlib
import hmac
import itertools
import os
import select
import socket
import struct
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

from . import wire
from .errors import ConnectionLost, ErrorReply, ProtocolError, Refused, TimedOut, ZelError
from .nameserver import addresses_of
from .values import limits

__all__ = ["Connection", "Greeting", "check_owner", "default_session", "default_tool", "endpoint", "peer_owner"]

_CHALLENGE_PREFIX = b"hmac-sha256:"
_NONCE_BYTES = 32
_PROOF_BYTES = 32
_CLIENT_LABEL = b"vync auth v1 client"
_SERVER_LABEL = b"vync auth v1 server"

_LEN = struct.Struct(">I")
_TIMEVAL = struct.Struct("@ll")


def default_session() -> str:
    """``ZEL_SESSION``, else the login name, else "default" (as the C side)."""
    s = os.environ.get("ZEL_SESSION")
    if s:
        return s
    try:
        name = os.getlogin()
        if name:
            return name
    except OSError:
        pass
    try:
        import pwd

        name = pwd.getpwuid(os.geteuid()).pw_name
        if name:
            return name
    except (KeyError, ImportError):
        pass
    return "default"


def default_tool() -> str:
    """The tool name a greeting carries: this script's name."""
    return os.path.basename(sys.argv[0] or "") or "python"


def _proof(label: bytes, token: bytes, client_nonce: bytes, server_nonce: bytes, endpoint: bytes) -> bytes:
    return hmac.new(token, label + client_nonce + server_nonce + endpoint, hashlib.sha256).digest()


def endpoint(peername: Any) -> bytes:
    """The server end (a socket's peer name) as the proofs are bound to it:
    its IPv4 address and port in network order, six zero bytes for
    anything else."""
    try:
        host, port = peername[:2]
        return socket.inet_aton(host) + struct.pack(">H", port)
    except (OSError, TypeError, ValueError):
        return b"\0" * 6


def _tcp_word(address: str) -> int:
    # /proc/net/tcp prints an IPv4 address as the raw in_addr word in hex.
    return struct.unpack("=I", socket.inet_aton(address))[0]


def _proc_address(field: str) -> Tuple[Optional[int], int]:
    addr, _, port = field.partition(":")
    if len(addr) == 32:  # tcp6: only an IPv4 address mapped into IPv6 (a dual-stack listener's)
        if not addr.upper().startswith("0000000000000000FFFF0000"):
            return None, -1
        addr = addr[24:]
    try:
        return (int(addr, 16) if len(addr) == 8 else None), int(port, 16)
    except ValueError:
        return None, -1


_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_INET_DIAG_NOCOOKIE = 0xFFFFFFFF
_DIAG_UID_AT = 16 + 64  # the netlink header, then inet_diag_msg up to its uid


def _diag_owner(self_host: str, self_port: int, peer_host: str, peer_port: int) -> Optional[int]:
    """The uid of the service's end of this connection by the kernel's
    exact socket look-up: one answer however many sockets the host has,
    where its printed tables cost a parsed line for each. None when the
    kernel cannot tell (the tables are read then)."""
    request = struct.pack(
        "=BBBxI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0xFFFFFFFF
    ) + struct.pack(
        ">HH", peer_port, self_port
    ) + socket.inet_aton(peer_host) + b"\0" * 12 + socket.inet_aton(self_host) + b"\0" * 12 + struct.pack(
        "=III", 0, _INET_DIAG_NOCOOKIE, _INET_DIAG_NOCOOKIE
    )
    header = struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 1, 0)
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as s:
            s.settimeout(1.0)
            s.send(header + request)
            reply = s.recv(1024)
    except (OSError, AttributeError):
        return None
    if len(reply) < _DIAG_UID_AT + 4:
        return None
    length, kind = struct.unpack_from("=IH", reply)
    if kind != _SOCK_DIAG_BY_FAMILY or length < _DIAG_UID_AT + 4:
        return None
    return int(struct.unpack_from("=I", reply, _DIAG_UID_AT)[0])


def peer_owner(sockname: Any, peername: Any) -> Tuple[str, int]:
    """Who serves the other end of a TCP connection from ``sockname`` to
    ``peername``: ("elsewhere", 0) for another host, ("found", uid) for a
    process of this host (the kernel's table tells), ("unknown", 0) when
    it cannot be told."""
    try:
        self_host, self_port = sockname[:2]
        peer_host, peer_port = peername[:2]
        self_word, peer_word = _tcp_word(self_host), _tcp_word(peer_host)
    except (OSError, TypeError, ValueError):
        return "unknown", 0
    # A connection to one of this host's own addresses leaves from that
    # same address; anything else went out to another host.
    if not peer_host.startswith("127.") and self_word != peer_word:
        return "elsewhere", 0
    uid = _diag_owner(self_host, self_port, peer_host, peer_port)
    if uid is not None:
        return "found", uid
    listener: Optional[int] = None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 8:
                continue
            local, local_port = _proc_address(fields[1])
            if local_port != peer_port:
                continue
            remote, remote_port = _proc_address(fields[2])
            try:
                state, uid = int(fields[3], 16), int(fields[7])
            except ValueError:
                continue
            if remote_port == self_port and remote == self_word and local == peer_word:
                return "found", uid  # the service's end of this very connection
            if state == 0x0A and listener is None and local in (0, peer_word):
                listener = uid
    return ("unknown", 0) if listener is None else ("found", listener)


def check_owner(sockname: Any, peername: Any, token: Optional[str], target: str) -> None:
    """Without a token nothing proves who serves a port: on this host the
    kernel can tell, and this user's data goes to no other user's service
    unless ``ZEL_VYNC_TRUST_OTHER_USERS=1`` says so. :class:`Refused`
    (nothing was sent) otherwise."""
    if token is None:
        token = os.environ.get("ZEL_VYNC_TOKEN", "")
    if token or os.environ.get("ZEL_VYNC_TRUST_OTHER_USERS") == "1":
        return
    kind, uid = peer_owner(sockname, peername)
    if kind == "elsewhere" or (kind == "found" and uid == os.geteuid()):
        return
    allow = "(ZEL_VYNC_TRUST_OTHER_USERS=1 or an access token allows it)"
    if kind == "unknown":
        raise Refused(f"refused: cannot tell which user serves {target}; nothing was sent to it {allow}")
    raise Refused(f"refused: the service at {target} belongs to another user (uid {uid}); nothing was sent to it {allow}")


def _closed_by_peer(sock: socket.socket) -> bool:
    # Nothing comes before our greeting: readable now means closed or reset.
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class Greeting:
    """The greeting as both flavours of client run it, without I/O: the
    HELLO, the PROOF a CHALLENGE asks for, and what the last answer means."""

    def __init__(self, session: Optional[str], tool: Optional[str], token: Optional[str], target: str) -> None:
        if token is None:
            token = os.environ.get("ZEL_VYNC_TOKEN", "")
        self.key = token.encode("utf-8", "surrogateescape")
        self.nonce = os.urandom(_NONCE_BYTES) if self.key else b""
        self.session = session or default_session()
        self.tool = tool or default_tool()
        self.target = target

    def hello(self) -> bytes:
        field = _CHALLENGE_PREFIX + self.nonce if self.key else b""
        return wire.encode_hello(self.session, self.tool, socket.gethostname() or "localhost", os.getpid(), field)

    def proof_for(self, answer: wire.Frame, endpoint: bytes) -> Optional[bytes]:
        """The PROOF frame to send after ``answer``, or None when ``answer``
        is the last one. With a token the service must prove it knows it
        first; nothing else is sent to one that does not."""
        if not self.key or answer.kind == wire.REFUSE:
            return None
        if answer.kind == wire.WELCOME:
            raise Refused(
                f"refused: the service at {self.target} asks for no access token, so it cannot "
                "prove it knows ours; nothing was sent to it"
            )
        if answer.kind != wire.CHALLENGE:
            raise ConnectionLost("unexpected answer to the greeting")
        expected = _proof(_SERVER_LABEL, self.key, self.nonce, answer.token, endpoint)
        if len(answer.token) != _NONCE_BYTES or not hmac.compare_digest(expected, answer.proof):
            raise Refused(
                f"refused: the service at {self.target} did not prove it knows the access token "
                "(a stand-in, or another token); nothing was sent to it"
            )
        return wire.encode_proof(_proof(_CLIENT_LABEL, self.key, self.nonce, answer.token, endpoint))

    def welcome(self, answer: wire.Frame) -> Tuple[int, str]:
        """The client id and service text of a WELCOME; the errors of anything else."""
        if answer.kind == wire.REFUSE:
            raise Refused(f"refused: {answer.name}")
        if answer.kind != wire.WELCOME:
            raise ConnectionLost("unexpected answer to the greeting")
        return answer.number, answer.name


class Connection:
    """A connected, greeted client of one vync service, which threads may
    share.

    ``on_callback(name, args)`` receives every call-back (one-way call from
    the service) as it is read, in the thread that reads at the time."""

    def __init__(self, sock: socket.socket, client_id: int, service: str, target: str) -> None:
        self.sock = sock
        self.client_id = client_id
        self.service = service
        self.target = target
        self.peer: Any = None  # the service's address and port, as connected to
        self.on_callback: Optional[Callable[[str, Any], None]] = None
        self.lost: Optional[str] = None  # why the connection was given up
        self._buf = bytearray()
        self._pos = 0
        # The buffer as bytes, made once per read: values decoded from it
        # slice bytes (one copy) rather than the bytearray (two).
        self._snap: Optional[bytes] = None
        self._ids = itertools.count(1)
        # Threads may share the connection: one of them reads at a time
        # (``_reading``) and files the replies of the others, which wait on
        # ``_cv``; writes of whole frames take ``_send_mu``.
        self._mu = threading.Lock()
        self._cv = threading.Condition(self._mu)
        self._send_mu = threading.Lock()
        self._reading = False
        self._waiters = 0
        self._pending: Set[int] = set()  # calls whose replies are awaited
        self._replies: Dict[int, wire.Frame] = {}  # their replies, read by any thread
        self.frames_read = 0
        self._rcv_ms = -1  # the receive time-out on the socket in ms; 0: none, -1: not set yet
        self._send_timeout = 10.0

    # ---- opening ----

    @classmethod
    def open(
        cls,
        host: str,
        port: int,
        session: Optional[str] = None,
        tool: Optional[str] = None,
        token: Optional[str] = None,
        timeout: float = 10.0,
        send_timeout: Optional[float] = None,
    ) -> "Connection":
        """Connects to ``host``:``port`` and greets, within ``timeout``
        seconds in all; a write that waits longer than ``send_timeout``
        (default ``timeout``) gives the connection up. ``token`` defaults to
        ``ZEL_VYNC_TOKEN``; with one, the service must prove it knows it
        before anything else is sent, and the token never leaves this
        process. Without one, a service of another user of this host is
        refused before anything is sent (see :func:`check_owner`).

        :class:`Refused` when nobody listens or the greeting is refused (the
        text then starts with "refused:"), :class:`TimedOut`,
        :class:`ConnectionLost` when the service drops the connection."""
        target = f"{host}:{port}"
        deadline = time.monotonic() + timeout
        found = addresses_of(host, min(3.0, timeout))  # a resolver that does not answer holds nobody
        if not found:
            raise Refused(f"connect to {target}: unknown host (or its resolver does not answer)")
        try:
            sock = socket.create_connection((found[0], port), timeout=max(0.001, deadline - time.monotonic()))
        except socket.timeout:
            raise TimedOut(f"connect to {target} timed out") from None
        except OSError as e:
            raise Refused(f"connect to {target}: {e.strerror or e}") from None
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(None)
            c = cls(sock, 0, "", target)
            c._send_timeout = timeout if send_timeout is None else send_timeout
            c._set_send_timeout(c._send_timeout)
            try:
                c.peer = sock.getpeername()
                mine = sock.getsockname()
            except OSError:
                # Reset as soon as it was made: a board that was ending.
                raise ConnectionLost(f"{target} closed the connection at once") from None
            try:
                check_owner(mine, c.peer, token, target)
            except Refused:
                if _closed_by_peer(sock):  # its end left the kernel's table with it
                    raise ConnectionLost(f"{target} closed the connection at once") from None
                raise
            c._greet(session, tool, token, deadline)
            return c
        except BaseException:
            sock.close()
            raise

    def _greet(self, session: Optional[str], tool: Optional[str], token: Optional[str], deadline: float) -> None:
        g = Greeting(session, tool, token, self.target)
        try:
            self._write(g.hello())
            answer = self._greeting_answer(deadline)
            proof = g.proof_for(answer, endpoint(self.peer))
            if proof is not None:
                self._write(proof)
                answer = self._greeting_answer(deadline)
            self.client_id, self.service = g.welcome(answer)
        except ZelError:
            self._give_up()
            raise

    # ---- socket ----

    def _give_up(self, why: str = "the connection is closed") -> None:
        if self.lost is None:
            self.lost = why
        try:
            # A close alone would leave another thread's receive waiting.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def close(self) -> None:
        """Closes the connection (nothing is sent)."""
        self._give_up()

    @property
    def closed(self) -> bool:
        return self.lost is not None

    def fileno(self) -> int:
        return self.sock.fileno()

    def _set_send_timeout(self, seconds: float) -> None:
        whole = int(seconds)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, _TIMEVAL.pack(whole, int((seconds - whole) * 1e6)))

    def _write(self, data: Any) -> None:
        try:
            self.sock.sendall(data)
        except (BlockingIOError, socket.timeout):
            # Part of a frame may be out: whatever followed would be read as its rest.
            self._give_up("the server takes no data; the connection is given up")
            raise TimedOut("the server takes no data; the connection is given up") from None
        except OSError as e:
            self._give_up(f"connection lost while sending: {e.strerror or e}")
            raise ConnectionLost(self.lost) from None

    def _read_some(self, deadline: Optional[float]) -> None:
        """Reads what the socket holds, waiting up to ``deadline`` (None: for ever)."""
        sock = self.sock
        flags = 0
        if deadline is None:
            if self._rcv_ms != 0:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, _TIMEVAL.pack(0, 0))
                self._rcv_ms = 0
        else:
            left = deadline - time.monotonic()
            want = int(left * 1000)
            if want < 2:
                if left <= 0:
                    raise TimedOut("no reply within the time limit")
                ready, _, _ = select.select([sock], [], [], left)
                if not ready:
                    raise TimedOut("no reply within the time limit")
                flags = socket.MSG_DONTWAIT
            elif not (0 < self._rcv_ms <= want and want - self._rcv_ms <= 1):
                # One blocking receive with the time-out on the socket, set
                # again only when the limit changes by more than a millisecond.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, _TIMEVAL.pack(want // 1000, want % 1000 * 1000))
                self._rcv_ms = want
        if self._pos:
            del self._buf[: self._pos]
            self._pos = 0
        self._snap = None
        while True:
            try:
                chunk = sock.recv(262144, flags)
            except InterruptedError:
                continue
            except (BlockingIOError, socket.timeout):
                if deadline is not None and deadline > time.monotonic():
                    return self._read_some(deadline)
                raise TimedOut("no reply within the time limit") from None
            except OSError as e:
                self._give_up(f"connection lost: {e.strerror or e}")
                raise ConnectionLost(self.lost) from None
            if not chunk:
                self._give_up("the server closed the connection")
                raise ConnectionLost(self.lost)
            self._buf += chunk
            return

    def _take_frame(self, limit: int) -> Optional[wire.Frame]:
        buf, pos = self._buf, self._pos
        avail = len(buf) - pos
        if avail < 4:
            return None
        n = _LEN.unpack_from(buf, pos)[0]
        if n == 0 or n > limit:
            self._give_up(f"the server sent a frame of {n} bytes (limit {limit})")
            raise ProtocolError(self.lost)
        if avail - 4 < n:
            return None
        if n == 6 and buf[pos + 4] == wire.REPLY and buf[pos + 9] == 0:
            # A nil reply, the answer of most calls, needs no decoder.
            f = wire.Frame(wire.REPLY, _LEN.unpack_from(buf, pos + 5)[0], 0, "", [])
        else:
            data = self._snap
            if data is None:
                data = self._snap = bytes(buf)
            try:
                f = wire.decode_payload(data, pos + 4, pos + 4 + n)
            except ProtocolError as e:
                self._give_up(f"undecodable frame from the server: {e}")
                raise ProtocolError(self.lost) from None
        pos += 4 + n
        if pos == len(buf):
            buf.clear()
            self._snap = None
            pos = 0
        self._pos = pos
        return f

    def _greeting_answer(self, deadline: float) -> wire.Frame:
        while True:
            f = self._take_frame(wire.GREETING_FRAME_LIMIT)
            if f is not None:
                return f
            if self.lost is not None:
                raise ConnectionLost(self.lost)
            try:
                self._read_some(deadline)
            except TimedOut:
                self._give_up()
                raise TimedOut("no answer to the greeting") from None
            except ConnectionLost:
                if not self._take_frame_peek():
                    raise

    def _take_frame_peek(self) -> bool:
        avail = len(self._buf) - self._pos
        return avail >= 4 and avail - 4 >= _LEN.unpack_from(self._buf, self._pos)[0]

    # ---- reading, shared by the threads of one connection ----

    def pump(self, stop: Callable[[], bool], deadline: Optional[float]) -> bool:
        """Reads frames until ``stop()`` holds (True) or ``deadline`` (a
        ``time.monotonic()`` value; None: none) passes (False). Call-backs
        go to ``on_callback`` and replies to the calls waiting for them,
        whichever thread reads: one thread reads at a time, the others wait
        for what it files. :class:`ConnectionLost` once the connection is
        lost and nothing read is left."""
        mu = self._mu
        with mu:
            if stop():
                return True
            if self._reading and not self._follow(stop, deadline):
                return stop()
            self._reading = True
        try:
            return self._lead(stop, deadline)
        finally:
            with mu:
                self._reading = False
                if self._waiters:
                    self._cv.notify_all()  # one of them reads next

    def _follow(self, stop: Callable[[], bool], deadline: Optional[float]) -> bool:
        """With ``_mu`` held, while another thread reads: waits until
        ``stop()`` holds or nobody reads (True), or ``deadline`` (False)."""
        self._waiters += 1
        try:
            while self._reading:
                if stop():
                    return False  # the caller sees stop() hold
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._cv.wait(left)
            return not stop()
        finally:
            self._waiters -= 1

    def _lead(self, stop: Optional[Callable[[], bool]], deadline: Optional[float], want: int = 0) -> Any:
        """Reads as the one reader until ``stop()`` holds (True), the reply
        of call ``want`` comes (that frame, not filed) or ``deadline`` passes
        (False); files and delivers everything else."""
        limit = limits.max_frame
        take = self._take_frame
        pending = self._pending
        replies = self._replies
        while True:
            f = take(limit)
            if f is None:
                if self.lost is not None:
                    self._wake_all()
                    raise ConnectionLost(self.lost)
                try:
                    self._read_some(deadline)
                except TimedOut:
                    return False
                except ConnectionLost:
                    pass  # frames read before the loss still count
                continue
            self.frames_read += 1
            kind = f.kind
            if kind == wire.REPLY or kind == wire.ERROR:
                if f.call_id == want:
                    return f
                if f.call_id in pending:  # else the late reply of a call that timed out
                    replies[f.call_id] = f
            elif kind == wire.ONEWAY and self.on_callback is not None:
                self.on_callback(f.name, f.value)
            if self._waiters:
                self._wake_all()
            if stop is not None and stop():
                return True

    def _wake_all(self) -> None:
        with self._cv:
            self._cv.notify_all()

    # ---- calls ----

    def _check_open(self) -> None:
        if self.lost is not None:
            raise ConnectionLost(self.lost)

    def _new_id(self) -> int:
        """A call id (1 .. 2**32 - 1) for a call whose reply is awaited.
        ``next`` of a count is atomic, so threads need no lock for it."""
        call_id = next(self._ids) & 0xFFFFFFFF
        while not call_id:
            call_id = next(self._ids) & 0xFFFFFFFF
        self._pending.add(call_id)
        return call_id

    def _forget(self, ids: Sequence[int]) -> None:
        for call_id in ids:
            self._pending.discard(call_id)
            self._replies.pop(call_id, None)

    def _send(self, out: Any) -> None:
        with self._send_mu:
            self._write(out)

    def call(self, procedure: str, args: Sequence[Any] = (), timeout: Optional[float] = 10.0) -> Any:
        """Calls ``procedure`` with the argument list ``args`` and returns its
        reply (``[]`` for nil). ``timeout`` in seconds (None: no limit);
        after a time-out the connection stays usable and the late reply is
        skipped. :class:`ErrorReply` carries the server's text. Threads may
        share a connection: each call gets its own reply."""
        self._check_open()
        out = bytearray()
        wire.encode_call(out, 1, procedure.encode(), args)  # checked before an id is taken
        call_id = self._new_id()
        _LEN.pack_into(out, 5, call_id)
        deadline = None if timeout is None else time.monotonic() + timeout
        replies = self._replies
        mu = self._mu
        try:
            with self._send_mu:
                self._write(out)
            with mu:
                # A thread that read until a moment ago may have filed our reply.
                f = replies.pop(call_id, None)
                lead = f is None and not self._reading
                if lead:
                    self._reading = True
            if f is not None:
                pass
            elif lead:
                # Nobody else reads (the usual case): read up to our reply.
                try:
                    f = self._lead(None, deadline, call_id)
                finally:
                    with mu:
                        self._reading = False
                        if self._waiters:
                            self._cv.notify_all()
            elif self.pump(lambda: call_id in replies, deadline):
                f = replies.pop(call_id)
            else:
                f = False
            if f is False:
                raise TimedOut("no reply within the time limit")
        except BaseException:
            self._forget((call_id,))
            raise
        self._pending.discard(call_id)
        if f.kind == wire.ERROR:
            raise ErrorReply(f.name)
        return f.value

    def call_batch(
        self, calls: Sequence[Tuple[str, Sequence[Any]]], timeout: Optional[float] = 10.0
    ) -> List[Any]:
        """Sends every call in one write, then collects their replies in
        order. An error reply takes the place of its result as an
        :class:`ErrorReply` instance; the other replies are still collected."""
        self._check_open()
        if not calls:
            return []
        out = bytearray()
        starts = []
        for procedure, args in calls:
            starts.append(len(out))
            wire.encode_call(out, 1, procedure.encode(), args)
        ids = [self._new_id() for _ in calls]
        for at, call_id in zip(starts, ids):
            _LEN.pack_into(out, at + 5, call_id)
        deadline = None if timeout is None else time.monotonic() + timeout
        # The board answers a connection's calls in the order they came, and
        # these went out in one write: the last one's reply comes last.
        last = ids[-1]
        replies = self._replies
        try:
            self._send(out)
            if not self.pump(lambda: last in replies, deadline):
                raise TimedOut("no reply within the time limit")
            got = [replies.pop(call_id, None) for call_id in ids]
        finally:
            self._forget(ids)
        if None in got:
            self._give_up("the server answered out of order")
            raise ProtocolError(self.lost)
        return [f.value if f.kind == wire.REPLY else ErrorReply(f.name) for f in got]  # type: ignore[union-attr]

    def send(self, procedure: str, args: Sequence[Any] = ()) -> None:
        """A one-way call: no reply, not even for an error."""
        self.send_batch([(procedure, args)])

    def send_batch(self, calls: Sequence[Tuple[str, Sequence[Any]]]) -> None:
        """One-way calls in one write."""
        self._check_open()
        out = bytearray()
        for procedure, args in calls:
            wire.encode_call(out, 0, procedure.encode(), args)
        self._send(out)

    def dispatch(self, timeout: Optional[float]) -> None:
        """Reads and delivers call-backs until at least one frame was read
        or ``timeout`` seconds (None: for ever) passed."""
        self._check_open()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        seen = self.frames_read
        self.pump(lambda: self.frames_read != seen, deadline)

    def wait_closed(self, timeout: float) -> bool:
        """Reads (and delivers) until the service closes the connection;
        whether it did within ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        try:
            self.pump(lambda: False, deadline)
        except (ConnectionLost, ProtocolError):
            return True
        return self.lost is not None

# SPDX-License-Identifier: MIT
"""Finding the board of a session through the name server, starting it when
none runs, and the addresses a found board is reached at. Shared by
:mod:`zel.board` and :mod:`zel.aio`."""

from __future__ import annotations

import os
import time
from typing import List, Optional

from .errors import ConnectionLost, Refused, TimedOut, ZelError
from .nameserver import NameServer, Service, holds_address, local_host_name

__all__ = ["TOOL", "SERVICE", "VERSION_PATTERN", "start_program", "find_board", "board_addresses", "board_may_come_back"]

TOOL = "zelMsgServer"
SERVICE = "BB"
VERSION_PATTERN = r"^v1\."
RECONNECT_PAUSE = 0.05
# One address's connect and greeting at most; then the next address, or a
# new look-up: a host that drops packets, or a stand-in that accepts and
# never answers, must not take the whole time limit.
CONNECT_TRY = 3.0


def start_program(program: str, session: Optional[str] = None, nameserver: Optional[NameServer] = None) -> None:
    """Starts ``program`` (a path, or a name on ``PATH``) detached, its
    standard files on /dev/null, in ``session`` when given (its
    ``ZEL_SESSION``) and told of ``nameserver`` when given (its
    ``ZEL_NS_HOST`` and ``ZEL_VYNC_NS_PORT``, so that it exports itself
    where it is looked for). :class:`Refused` when it cannot be found."""
    import shutil
    import subprocess  # here: most programs that import zel never start one

    path = program if "/" in program else shutil.which(program)
    if not path or not os.access(path, os.X_OK):
        raise Refused(f"cannot find the program {program}")
    env = None
    if session or nameserver is not None:
        env = dict(os.environ)
        if session:
            env["ZEL_SESSION"] = session
        if nameserver is not None:
            env["ZEL_NS_HOST"] = nameserver.host
            env["ZEL_VYNC_NS_PORT"] = str(nameserver.port)
    proc = subprocess.Popen(
        [os.path.basename(path)],
        executable=path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
        close_fds=True,
        env=env,
    )
    # The servers detach at once (their first process ends); reap it.
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


class _NameServerDown(Exception):
    pass


def _lookup(ns: NameServer, session: str) -> Optional[Service]:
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


def find_board(ns: NameServer, session: str, start: bool, timeout: float, program: str) -> Service:
    """The newest live "BB" of ``session``, started first when ``start``
    allows and none runs. A name server is started only on this host: one
    of the network that does not answer is :class:`Refused`, naming its host."""
    try:
        found = _lookup(ns, session)
    except _NameServerDown as down:
        if not start or not ns.local:
            raise Refused(str(down)) from None
        _ensure_name_server(ns)
        try:
            found = _lookup(ns, session)
        except _NameServerDown as again:
            raise Refused(str(again)) from None
    if found is None and start:
        # Only the name server's word that nothing is exported starts a
        # board (on this host, exporting itself to the same name server):
        # after a time-out one may be running, and a second would split
        # its clients.
        start_program(program, session, ns)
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


def board_addresses(found: Service) -> List[str]:
    """Where to connect to a found service, in order: a service of this
    host over loopback (then its address and name), another host's by its
    exported address, then by its host name. A loopback address exported
    by another host means nothing here and is skipped."""
    address = "" if found.address.startswith("127.") else found.address
    if found.host == local_host_name() or (address and holds_address(address)):
        hosts = ["127.0.0.1", found.address, found.host]
    else:
        hosts = [address, found.host]
    out: List[str] = []
    for h in hosts:
        if h and h not in out:
            out.append(h)
    return out


def board_may_come_back(e: ZelError) -> bool:
    """Whether to look up the board again after failing to connect to the
    one found: it refused at the socket or dropped the greeting (it was
    ending, as a board does when its last client goes; the next look-up
    finds a fresh one or starts it), or it did not answer in time (a cut
    host, or a stand-in: the real board is the newest export). A greeting
    it refused is final."""
    return isinstance(e, (ConnectionLost, TimedOut)) or getattr(e, "at_socket", False)

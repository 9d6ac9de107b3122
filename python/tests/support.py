# SPDX-License-Identifier: MIT
"""What the Python client's tests share: the built programs, a private
temporary folder and session for the servers, and running zelbb."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from typing import Callable, List

BIN_DIR = os.environ.get("ZEL_BIN_DIR", "")


def program(name: str) -> str:
    path = os.path.join(BIN_DIR, name) if BIN_DIR else shutil.which(name) or ""
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{name} is not built (set ZEL_BIN_DIR)")
    return path


def in_private_network() -> bool:
    return os.environ.get("ZEL_IN_NETNS") == "1"


def need_private_network() -> None:
    # The servers use the fixed port 7325: only inside a namespace of our own.
    if not in_private_network():
        raise unittest.SkipTest("needs a private network namespace (run through tests/run-in-netns.sh)")


class ServerEnvironment:
    """A temporary folder for the servers' locks and logs and a session of
    our own, set in os.environ for this process and the programs it starts."""

    def __init__(self, session: str) -> None:
        self.dir = tempfile.mkdtemp(prefix="zelpy-")
        self.saved = {k: os.environ.get(k) for k in ("ZEL_TMP_DIR", "ZEL_SESSION", "ZEL_VYNC_TOKEN", "ZEL_NS_HOST")}
        os.environ["ZEL_TMP_DIR"] = self.dir
        os.environ["ZEL_SESSION"] = session
        os.environ.pop("ZEL_VYNC_TOKEN", None)
        os.environ.pop("ZEL_NS_HOST", None)  # this host's name server, whatever the caller's network has
        self.session = session

    def restore(self) -> None:
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(self.dir, ignore_errors=True)


def _ours(pid: int, name: str) -> bool:
    """Whether ``pid`` is ``name`` started with this test's temporary folder
    (a stale record's pid may have gone to another program since)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() != name:
                return False
        with open(f"/proc/{pid}/environ", "rb") as f:
            return ("ZEL_TMP_DIR=" + os.environ.get("ZEL_TMP_DIR", "")).encode() in f.read().split(b"\0")
    except OSError:
        return False


def stop_servers(session: str) -> None:
    """Ends the board of ``session`` and then the name server, so that
    neither outlives the test (a board left running would start the name
    server again when it checks its export)."""
    import signal

    import zel

    ns = zel.NameServer(timeout=5)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            zel.Board.connect(session=session, start=False, timeout=5).exit(0)
        except zel.Refused:
            break  # no live board
        except zel.ZelError:
            time.sleep(0.05)  # a slow machine: ask again
    # One that did not take the exit (or is still on its way out) is ended by its pid.
    try:
        left = ns.lookup(session, "zelMsgServer", "BB")
    except zel.ZelError:
        left = None
    if left is not None and left.pid > 0 and _ours(left.pid, "zelMsgServer"):
        try:
            os.kill(left.pid, signal.SIGKILL)
        except OSError:
            pass
    try:
        ns.die()
    except zel.ZelError:
        pass

    def gone() -> bool:
        try:
            ns.version()
            return False
        except zel.ZelError:
            return True

    eventually(gone, what="the name server ending")


def zelbb(*args: str, timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run([program("zelbb"), *args], capture_output=True, timeout=timeout)


def eventually(condition: Callable[[], bool], seconds: float = 10.0, what: str = "condition") -> None:
    """Waits for a condition another process brings about (bounded, polled)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not hold within {seconds} s")
        time.sleep(0.02)


def text_echo(texts: List[bytes]) -> List[tuple]:
    """The C library's reading of each text: ("ok", printed bytes) or
    ("err", offset, line, column, message)."""
    run = subprocess.run(
        [program("python_text_echo")],
        input=b"".join(t.hex().encode() + b"\n" for t in texts),
        capture_output=True,
        timeout=60,
        check=True,
    )
    out = []
    for line in run.stdout.decode().splitlines():
        parts = line.split(" ")
        if parts[0] == "ok":
            out.append(("ok", bytes.fromhex(parts[1]) if len(parts) > 1 else b""))
        else:
            out.append(("err", int(parts[1]), int(parts[2]), int(parts[3]), bytes.fromhex(parts[4]).decode()))
    if len(out) != len(texts):
        raise AssertionError(f"the echo answered {len(out)} of {len(texts)} texts")
    return out

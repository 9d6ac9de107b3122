# SPDX-License-Identifier: MIT
"""The exceptions of the package.

Every failure raises a subclass of :class:`ZelError`. "Nothing found" is
not a failure: look-ups, ``get`` and ``read`` return ``None`` instead.
"""

from __future__ import annotations

__all__ = [
    "ZelError",
    "BadValue",
    "ParseError",
    "Refused",
    "TimedOut",
    "ConnectionLost",
    "ErrorReply",
    "ProtocolError",
]


class ZelError(Exception):
    """Base of every error of this package."""


class BadValue(ZelError, ValueError):
    """A value that cannot be sent or stored: a type with no list form, an
    integer outside 32 bits, nesting past the depth limit, a frame over the
    size limit, a text holding a NUL byte for the name server, ...

    Raised before anything is sent, so nothing reaches a server."""


class ParseError(BadValue):
    """Text that does not read as a value. ``offset`` (bytes from the start),
    ``line`` and ``column`` (from 1) tell where; the message has the same
    words as the C library's, e.g. ``line 1, column 5: unterminated string``.
    """

    def __init__(self, message: str, offset: int, line: int, column: int) -> None:
        super().__init__(message)
        self.offset = offset
        self.line = line
        self.column = column


class Refused(ZelError, ConnectionError):
    """Nobody listens where the service should be, the service refused the
    greeting (its reason is the message), or no live service was found and
    none could be started."""


class RegistryRefused(Refused):
    """The name server had no room for an export or an interest: ``reason``
    is 1 when its registry is full, 2 when this address holds its share."""

    def __init__(self, message: str, reason: int) -> None:
        super().__init__(message)
        self.reason = reason


class TimedOut(ZelError, TimeoutError):
    """No answer within the time limit."""


class ConnectionLost(ZelError, ConnectionError):
    """The connection broke (the server ended or reset it). The object that
    owned it is closed; connect again for a new one."""


class ErrorReply(ZelError):
    """The server answered a call with an error; the message is its text."""


class ProtocolError(ZelError):
    """Bytes from a peer that do not decode: a malformed frame or reply. The
    connection they came on is given up."""

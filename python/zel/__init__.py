# SPDX-License-Identifier: MIT
"""zel: a pure-Python client of the name server and the message board.

>>> import zel
>>> with zel.Board.connect() as bb:
...     bb.put(zel.parse('(job 42 "build")'))
...     bb.get(zel.parse("(job ?n ?what)"))
[Symbol('job'), 42, 'build']

Values (:mod:`zel.values`), the name server (:class:`NameServer`), the
board (:class:`Board`) and the errors (:mod:`zel.errors`) are all here.
"""

from .board import Board, Callback, Pipeline, Watch
from .errors import (
    BadValue,
    ConnectionLost,
    ErrorReply,
    ParseError,
    ProtocolError,
    Refused,
    RegistryRefused,
    TimedOut,
    ZelError,
)
from .nameserver import NameServer, Service
from .values import Dotted, ProcRef, Symbol, Value, Var, limits, parse, text

__version__ = "1.0.0"  # as pyproject.toml says (builds and installs stamp it from there)


def __getattr__(name: str):
    # zel.aio, and asyncio with it, is imported on first use only.
    if name == "aio":
        import importlib

        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module 'zel' has no attribute {name!r}")

__all__ = [
    "aio",
    "Board",
    "Callback",
    "Pipeline",
    "Watch",
    "NameServer",
    "Service",
    "Symbol",
    "Var",
    "ProcRef",
    "Dotted",
    "Value",
    "limits",
    "parse",
    "text",
    "ZelError",
    "BadValue",
    "ParseError",
    "Refused",
    "RegistryRefused",
    "TimedOut",
    "ConnectionLost",
    "ErrorReply",
    "ProtocolError",
]

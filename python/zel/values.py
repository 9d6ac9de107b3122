# SPDX-License-Identifier: MIT
"""vync values in Python and their text form (the wire encoding is in :mod:`zel.wire`).

=========================  ===============================================
vync kind                  Python
=========================  ===============================================
nil, the empty list        ``[]`` (``None`` is sent as nil too)
list                       ``list`` (``tuple`` is sent as a list)
improper list ``(a . b)``  :class:`Dotted`
symbol                     :class:`Symbol`; a name starting with ``?`` is a
                           :class:`Var`
integer (32-bit)           ``int``, range checked
float                      ``float``
string (bytes)             ``str``; bytes that are not UTF-8 survive the
                           round trip as surrogate escapes (``bytes`` is
                           sent as a string too)
procedure reference        :class:`ProcRef`
=========================  ===============================================

:func:`parse` and :func:`text` follow the C library's text form exactly:
the same value prints the same bytes, and a text that the C parser refuses
raises :class:`~zel.errors.ParseError` with the same message and position.
"""

from __future__ import annotations

import math
import os
import re
from typing import Any, List, Optional, Union

from .errors import BadValue, ParseError

__all__ = [
    "Symbol",
    "Var",
    "ProcRef",
    "Dotted",
    "Value",
    "Limits",
    "limits",
    "parse",
    "text",
]


def _env_limit(name: str, fallback: int) -> int:
    # As the C library reads them: a positive decimal below 2**32, else the default.
    raw = os.environ.get(name, "")
    if not raw.isdigit() or not raw.isascii():
        return fallback
    value = int(raw)
    return value if 0 < value <= 0xFFFFFFFF else fallback


class Limits:
    """The bounds both sides apply to frames and parsed text, read from the
    same environment variables as the C library (``ZEL_VYNC_MAX_FRAME``,
    ``ZEL_VYNC_MAX_DEPTH``, ``ZEL_VYNC_MAX_ITEMS``)."""

    def __init__(self) -> None:
        self.max_frame = _env_limit("ZEL_VYNC_MAX_FRAME", 16 << 20)
        self.max_depth = _env_limit("ZEL_VYNC_MAX_DEPTH", 256)
        self.max_items = _env_limit("ZEL_VYNC_MAX_ITEMS", 1000000)


limits = Limits()

INT_MIN = -(1 << 31)
INT_MAX = (1 << 31) - 1


_set = object.__setattr__


class Symbol:
    """A vync symbol: a name compared by its bytes, never equal to a string.

    ``Symbol("?x")`` gives a :class:`Var`."""

    __slots__ = ("name", "_bytes")

    name: str

    def __new__(cls, name: str) -> "Symbol":
        if not isinstance(name, str):
            raise BadValue(f"a symbol name must be a str, got {type(name).__name__}")
        if cls is Symbol and name.startswith("?"):
            cls = Var
        self = object.__new__(cls)
        _set(self, "name", name)
        _set(self, "_bytes", None)
        return self

    @staticmethod
    def received(raw: bytes) -> "Symbol":
        """The symbol (or :class:`Var`) of a name's bytes as they came from
        a peer; the bytes are kept for sending it on."""
        name = raw.decode("utf-8", "surrogateescape")
        sym = object.__new__(Var if name[:1] == "?" else Symbol)
        _set(sym, "name", name)
        _set(sym, "_bytes", raw)
        return sym

    def encoded(self) -> bytes:
        """The name's bytes as they travel."""
        b = self._bytes
        if b is None:
            b = self.name.encode("utf-8", "surrogateescape")
            _set(self, "_bytes", b)
        return b

    def __setattr__(self, attr: str, value: Any) -> None:
        # Symbols are shared (received names are kept) and hashed: fixed.
        raise AttributeError("a Symbol cannot be changed")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Symbol) and other.name == self.name

    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        return hash(("zel.Symbol", self.name))

    def __repr__(self) -> str:
        return f"Symbol({self.name!r})"

    def __str__(self) -> str:
        return text(self)

    def __reduce__(self):
        return (Symbol, (self.name,))


class Var(Symbol):
    """A query variable: the symbol ``?name``. ``Var("x").name == "?x"``."""

    __slots__ = ()

    def __new__(cls, name: str) -> "Var":
        if not isinstance(name, str):
            raise BadValue(f"a variable name must be a str, got {type(name).__name__}")
        self = object.__new__(cls)
        _set(self, "name", "?" + name)
        _set(self, "_bytes", None)
        return self

    @property
    def var(self) -> str:
        """The name without the leading ``?``."""
        return self.name[1:]

    def __repr__(self) -> str:
        return f"Var({self.name[1:]!r})"

    def __reduce__(self):
        return (Var, (self.name[1:],))


class ProcRef:
    """A reference to procedure ``name`` of client ``client`` (0: "mine",
    as a call-back target is sent)."""

    __slots__ = ("name", "client")

    def __init__(self, name: str, client: int = 0) -> None:
        if not isinstance(name, str):
            raise BadValue("a procedure name must be a str")
        if type(client) is not int or not INT_MIN <= client <= INT_MAX:
            raise BadValue("a procedure reference's client id must be a 32-bit int")
        _set(self, "name", name)
        _set(self, "client", client)

    def __setattr__(self, attr: str, value: Any) -> None:
        raise AttributeError("a ProcRef cannot be changed")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ProcRef) and (other.name, other.client) == (self.name, self.client)

    def __hash__(self) -> int:
        return hash(("zel.ProcRef", self.name, self.client))

    def __repr__(self) -> str:
        return f"ProcRef({self.name!r}, {self.client})"


class Dotted:
    """An improper list ``(a b . tail)``: at least one item and a tail that
    is an atom (not a list and not nil)."""

    __slots__ = ("items", "tail")

    def __init__(self, items: List["Value"], tail: "Value") -> None:
        if not isinstance(items, (list, tuple)) or not items:
            raise BadValue("a dotted list needs at least one item")
        if tail is None or isinstance(tail, (list, tuple, Dotted)):
            raise BadValue("the tail of a dotted list must be an atom")
        self.items = list(items)
        self.tail = tail

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Dotted) and other.items == self.items and other.tail == self.tail

    def __hash__(self) -> int:
        raise TypeError("unhashable type: 'Dotted'")

    def __repr__(self) -> str:
        return f"Dotted({self.items!r}, {self.tail!r})"


Value = Union[None, list, tuple, Dotted, Symbol, int, float, str, bytes, ProcRef]


def join_list(items: list, tail: Any) -> Any:
    """The value of a list of items followed by a tail (the cdr of the last cell)."""
    if tail is None or (type(tail) is list):
        return items + tail if tail else items
    if type(tail) is Dotted:
        return Dotted(items + tail.items, tail.tail)
    return Dotted(items, tail)


# ---- Text form ----

_DELIM = bytearray(256)
for _c in list(range(0, 33)) + [0x7F, ord("("), ord(")"), ord('"'), ord("|")]:
    _DELIM[_c] = 1

_SYMBOL, _INTEGER, _FLOAT = 0, 1, 2


def _all_digits(w: bytes, start: int) -> bool:
    n = len(w)
    if start >= n:
        return False
    for i in range(start, n):
        if not 48 <= w[i] <= 57:
            return False
    return True


def _classify(w: bytes) -> int:
    n = len(w)
    s = 1 if n and w[0] in (43, 45) else 0
    if _all_digits(w, s):
        return _INTEGER
    q = s
    digits = 0
    while q < n and 48 <= w[q] <= 57:
        q += 1
        digits += 1
    dot = q < n and w[q] == 46
    if dot:
        q += 1
        while q < n and 48 <= w[q] <= 57:
            q += 1
            digits += 1
    if digits == 0:
        return _SYMBOL
    exponent = q < n and w[q] in (101, 69)
    if exponent:
        q += 1
        if q < n and w[q] in (43, 45):
            q += 1
        if not _all_digits(w, q):
            return _SYMBOL
        q = n
    return _FLOAT if q == n and (dot or exponent) else _SYMBOL


def _symbol_is_bare(name: bytes) -> bool:
    if not name or name == b"." or name[0] == 35:
        return False
    for c in name:
        if _DELIM[c]:
            return False
    return _classify(name) == _SYMBOL


_NAMED = {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\a": "\\a", "\b": "\\b", "\f": "\\f", "\v": "\\v", "\\": "\\\\"}
# What a terminal acts on instead of showing prints as octal escapes of its
# bytes: the C1 controls (U+0080..U+009F, and a lone byte 0x80..0x9f, which
# an 8-bit terminal takes as one: 0x9b is CSI) and the marks that reorder
# text (U+202E shows a name backwards). Lone bytes are surrogate escapes here.
_HAZARDS = "\x80-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\udc80-\udc9f"
_HAZARD = re.compile(f"[{_HAZARDS}]")
_NEEDS_ESCAPE = {
    '"': re.compile(f'[\\x00-\\x1f\\x7f"\\\\{_HAZARDS}]'),
    "|": re.compile(f"[\\x00-\\x1f\\x7f|\\\\{_HAZARDS}]"),
}


def _escape_one(m: "re.Match[str]", quote: str) -> str:
    c = m.group(0)
    named = _NAMED.get(c)
    if named:
        return named
    if c == quote:
        return "\\" + quote
    return "".join("\\%03o" % b for b in c.encode("utf-8", "surrogateescape"))


def _quoted(s: str, quote: str) -> str:
    pattern = _NEEDS_ESCAPE[quote]
    if pattern.search(s) is None:
        return quote + s + quote
    return quote + pattern.sub(lambda m: _escape_one(m, quote), s) + quote


def _symbol_text(name: str) -> str:
    if _HAZARD.search(name) is None and _symbol_is_bare(name.encode("utf-8", "surrogateescape")):
        return name
    return _quoted(name, "|")


def _float_text(d: float) -> str:
    if d != d:
        return "#nan"
    if math.isinf(d):
        return "#-inf" if d < 0 else "#inf"
    # The C printer takes the fewest %g digits that read back; the shortest
    # round-trip digits of repr are where that search can start.
    mantissa = repr(d).lstrip("-").split("e")[0].replace(".", "").strip("0")
    precision = max(1, len(mantissa))
    while True:
        s = "%.*g" % (precision, d)
        if precision >= 17 or float(s) == d:
            break
        precision += 1
    if "." not in s and "e" not in s:
        s += ".0"
    return s


def _put(v: Any, out: list) -> None:
    t = type(v)
    if t is list or t is tuple:
        if not v:
            out.append("()")
            return
        out.append("(")
        first = True
        for e in v:
            if not first:
                out.append(" ")
            first = False
            _put(e, out)
        out.append(")")
    elif t is Symbol or t is Var:
        out.append(_symbol_text(v.name))
    elif t is str:
        out.append(_quoted(v, '"'))
    elif t is int:
        if not INT_MIN <= v <= INT_MAX:
            raise BadValue(f"integer {v} is outside the 32-bit range")
        out.append(str(v))
    elif t is float:
        out.append(_float_text(v))
    elif v is None:
        out.append("()")
    elif t is Dotted:
        out.append("(")
        first = True
        for e in v.items:
            if not first:
                out.append(" ")
            first = False
            _put(e, out)
        out.append(" . ")
        _put(v.tail, out)
        out.append(")")
    elif t is ProcRef:
        out.append("#<proc " + _symbol_text(v.name) + " %d>" % v.client)
    elif t is bytes or t is bytearray:
        out.append(_quoted(bytes(v).decode("utf-8", "surrogateescape"), '"'))
    else:
        _put(as_mapped(v), out)


def as_mapped(v: Any) -> Any:
    """Subclasses of the mapped types as their base type; anything else is refused."""
    if isinstance(v, bool):
        raise BadValue("a bool has no list form (use 0 or 1)")
    for base in (Symbol, ProcRef, Dotted):
        if isinstance(v, base):
            return v
    for base in (int, float, str, bytes, list, tuple):
        if isinstance(v, base):
            return base(v)
    raise BadValue(f"a {type(v).__name__} has no list form")


def text(value: Value) -> str:
    """The value in text form, exactly as the C library prints it.

    Bytes of a string that are not UTF-8 come back as the surrogate escapes
    they were read as; ``text(v).encode("utf-8", "surrogateescape")`` gives
    the C printer's bytes."""
    out: list = []
    try:
        _put(value, out)
    except RecursionError:
        raise BadValue("the value is nested too deep to print (or holds itself)") from None
    return "".join(out)


class _Parser:
    def __init__(self, data: bytes) -> None:
        self.b = data
        self.p = 0
        self.end = len(data)
        self.max_depth = limits.max_depth

    def fail(self, detail: str) -> "ParseError":
        b, p = self.b, self.p
        line = b.count(b"\n", 0, p) + 1
        column = p - (b.rfind(b"\n", 0, p) + 1) + 1
        return ParseError(f"line {line}, column {column}: {detail}", p, line, column)

    def skip_blanks(self) -> None:
        b, p, end = self.b, self.p, self.end
        while p < end and b[p] <= 32:
            p += 1
        self.p = p

    def parse_all(self) -> Any:
        self.skip_blanks()
        if self.p == self.end:
            raise self.fail("no value")
        v = self.value(0)
        self.skip_blanks()
        if self.p != self.end:
            raise self.fail("unexpected text after the value")
        return v

    def value(self, depth: int) -> Any:
        c = self.b[self.p]
        if c == 40:  # (
            return self.parse_list(depth + 1)
        if c == 41:
            raise self.fail("unexpected ')'")
        if c == 34:
            return self.quoted_text(34).decode("utf-8", "surrogateescape")
        if c == 124:
            return Symbol(self.quoted_text(124).decode("utf-8", "surrogateescape"))
        if c == 35:
            return self.hash()
        return self.word()

    def parse_list(self, depth: int) -> Any:
        if depth > self.max_depth:
            raise self.fail(f"lists nested deeper than {self.max_depth}")
        b = self.b
        opened = self.p
        self.p += 1
        items: list = []
        while True:
            self.skip_blanks()
            if self.p == self.end:
                self.p = opened
                raise self.fail("unclosed '('")
            if b[self.p] == 41:
                break
            if items and self.is_dot():
                self.p += 1
                self.skip_blanks()
                if self.p == self.end or b[self.p] == 41:
                    raise self.fail("a value must follow '.'")
                tail = self.value(depth)
                self.skip_blanks()
                if self.p == self.end or b[self.p] != 41:
                    raise self.fail("expected ')' after the tail of a dotted list")
                self.p += 1
                return join_list(items, tail)
            items.append(self.value(depth))
        self.p += 1
        return items

    def is_dot(self) -> bool:
        b, p = self.b, self.p
        return b[p] == 46 and (p + 1 == self.end or _DELIM[b[p + 1]] == 1)

    def escape(self, out: bytearray) -> bool:
        b = self.b
        at = self.p - 1
        if self.p == self.end:
            return False
        c = b[self.p]
        self.p += 1
        named = _ESCAPES.get(c)
        if named is not None:
            out.append(named)
            return True
        if c == 120:  # x
            v = n = 0
            while n < 2 and self.p < self.end and _hex(b[self.p]) >= 0:
                v = v * 16 + _hex(b[self.p])
                self.p += 1
                n += 1
            if n:
                out.append(v)
                return True
        elif 48 <= c <= 55:
            v = c - 48
            n = 1
            while n < 3 and self.p < self.end and 48 <= b[self.p] <= 55:
                v = v * 8 + b[self.p] - 48
                self.p += 1
                n += 1
            if v <= 255:
                out.append(v)
                return True
        self.p = at
        return False

    def quoted_text(self, quote: int) -> bytes:
        b, end = self.b, self.end
        opened = self.p
        self.p += 1
        # Runs without escapes are taken whole.
        out = bytearray()
        while True:
            p = self.p
            stop = b.find(bytes((quote,)), p)
            slash = b.find(b"\\", p, stop if stop >= 0 else end)
            if slash < 0:
                if stop < 0:
                    self.p = opened
                    raise self.fail("unterminated string" if quote == 34 else "unterminated |symbol|")
                out += b[p:stop]
                self.p = stop + 1
                return bytes(out)
            out += b[p:slash]
            self.p = slash + 1
            if not self.escape(out):
                raise self.fail("bad escape sequence")

    def word_end(self) -> int:
        b, q, end = self.b, self.p, self.end
        while q < end and not _DELIM[b[q]]:
            q += 1
        return q

    def symbol_name(self) -> bytes:
        if self.p < self.end and self.b[self.p] == 124:
            return self.quoted_text(124)
        e = self.word_end()
        if e == self.p:
            raise self.fail("expected a name")
        name = self.b[self.p : e]
        self.p = e
        return name

    def hash(self) -> Any:
        e = self.word_end()
        w = self.b[self.p : e]
        special = _SPECIAL_FLOATS.get(w)
        if special is not None:
            self.p = e
            return special
        if w == b"#<procedure":
            raise self.fail("a procedure cannot be read back")
        if w != b"#<proc":
            raise self.fail("unknown '#' form")
        self.p = e
        self.skip_blanks()
        name = self.symbol_name()
        self.skip_blanks()
        b, end = self.b, self.end
        num = self.p
        while self.p < end and b[self.p] != 62 and not _DELIM[b[self.p]]:
            self.p += 1
        client = _integer(b[num : self.p])
        if client is None or self.p == end or b[self.p] != 62:
            self.p = num
            raise self.fail("expected 'client-id>' in a procedure reference")
        self.p += 1
        return ProcRef(name.decode("utf-8", "surrogateescape"), client)

    def word(self) -> Any:
        e = self.word_end()
        if e == self.p:
            raise self.fail("unexpected byte 0x%02x" % self.b[self.p])
        w = self.b[self.p : e]
        kind = _classify(w)
        if kind == _INTEGER:
            v = _integer(w)
            if v is None:
                raise self.fail("integer out of the 32-bit range")
            result: Any = v
        elif kind == _FLOAT:
            d = float(w)
            if math.isinf(d):
                raise self.fail("number out of range")
            result = d
        else:
            if w == b".":
                raise self.fail("unexpected '.'")
            result = Symbol(w.decode("utf-8", "surrogateescape"))
        self.p = e
        return result


_ESCAPES = {
    ord("n"): 10,
    ord("t"): 9,
    ord("r"): 13,
    ord("a"): 7,
    ord("b"): 8,
    ord("f"): 12,
    ord("v"): 11,
    ord("\\"): 92,
    ord('"'): 34,
    ord("'"): 39,
    ord("?"): 63,
    ord("|"): 124,
}
_SPECIAL_FLOATS = {b"#inf": math.inf, b"#-inf": -math.inf, b"#nan": math.nan}


def _hex(c: int) -> int:
    if 48 <= c <= 57:
        return c - 48
    if 97 <= c <= 102:
        return c - 87
    if 65 <= c <= 70:
        return c - 55
    return -1


def _integer(w: bytes) -> Optional[int]:
    if _classify(w) != _INTEGER:
        return None
    v = int(w)
    return v if INT_MIN <= v <= INT_MAX else None


def parse(source: Union[str, bytes]) -> Any:
    """Reads exactly one value (blanks around it allowed) from its text form.

    Raises :class:`~zel.errors.ParseError` (a :class:`~zel.errors.BadValue`)
    with the C library's message and position when the text is not one
    value, e.g. ``zel.parse('(a "b')`` gives ``line 1, column 4:
    unterminated string``."""
    if isinstance(source, str):
        data = source.encode("utf-8", "surrogateescape")
    elif isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    else:
        raise BadValue(f"parse takes a str or bytes, got {type(source).__name__}")
    return _Parser(data).parse_all()

# SPDX-License-Identifier: MIT
"""vync frames and values on the wire: a frame is a 4-byte big-endian
payload length, then the payload, one kind byte and the fields of that kind
(texts are a u32 length and bytes); a value is a tag byte and its data.

:func:`decode_payload` is the one decoder every received byte goes through;
it raises :class:`~zel.errors.ProtocolError` with the C decoder's reason and
nothing else, whatever the bytes.
"""

from __future__ import annotations

import struct
from typing import Any, NamedTuple, Optional

from .errors import BadValue, ProtocolError
from .values import INT_MAX, INT_MIN, Dotted, ProcRef, Symbol, Var, as_mapped, join_list, limits

HELLO, WELCOME, REFUSE, CALL, ONEWAY, REPLY, ERROR, CHALLENGE, PROOF = range(1, 10)
PROTOCOL_VERSION = 1
# Before the greeting is accepted no frame may be larger than this.
GREETING_FRAME_LIMIT = 64 * 1024

_I = struct.Struct(">I")
_HEAD = struct.Struct(">IB")
_CALL_HEAD = struct.Struct(">IBII")


# ---- values ----

_i = struct.Struct(">i")
_d = struct.Struct(">d")
_pack_I = _I.pack
_pack_i = _i.pack
_pack_d = _d.pack


def _enc_list(v: Any, out: bytearray, depth: int) -> int:
    """Appends the non-empty list ``v``, itself at nesting ``depth``;
    returns how many values it holds (elements and tails, all levels), as
    the receiver counts them. Atoms are written in this loop."""
    if depth > limits.max_depth:
        raise BadValue(f"lists nested deeper than {limits.max_depth}")
    n = len(v)
    items = n + 1
    out += b"\x01" + _pack_I(n)
    for e in v:
        te = type(e)
        if te is str:
            b = e.encode("utf-8", "surrogateescape")
            out += b"\x07" + _pack_I(len(b)) + b
        elif te is Symbol or te is Var:
            b = e.encoded()
            out += b"\x02" + _pack_I(len(b)) + b
        elif te is int and INT_MIN <= e <= INT_MAX:
            out += b"\x04" + _pack_i(e)
        elif (te is list or te is tuple) and e:
            items += _enc_list(e, out, depth + 1)
        else:
            items += _enc_other(e, out, depth)
    out.append(0)
    return items


def _enc_other(v: Any, out: bytearray, depth: int) -> int:
    """Appends any value inside a list at ``depth`` (or at the top, 0)."""
    t = type(v)
    if t is list or t is tuple:
        if v:
            return _enc_list(v, out, depth + 1)
        out.append(0)
    elif t is str:
        b = v.encode("utf-8", "surrogateescape")
        out += b"\x07" + _pack_I(len(b)) + b
    elif t is int:
        if not INT_MIN <= v <= INT_MAX:
            raise BadValue(f"integer {v} is outside the 32-bit range")
        out += b"\x04" + _pack_i(v)
    elif t is Symbol or t is Var:
        b = v.encoded()
        out += b"\x02" + _pack_I(len(b)) + b
    elif t is float:
        out += b"\x03" + _pack_d(v)
    elif v is None:
        out.append(0)
    elif t is Dotted:
        if depth + 1 > limits.max_depth:
            raise BadValue(f"lists nested deeper than {limits.max_depth}")
        items = len(v.items) + 1
        out += b"\x01" + _pack_I(len(v.items))
        for e in v.items:
            items += _enc_other(e, out, depth + 1)
        return items + _enc_other(v.tail, out, depth + 1)
    elif t is ProcRef:
        b = v.name.encode("utf-8", "surrogateescape")
        out += b"\x05" + _pack_I(len(b)) + b
    elif t is bytes or t is bytearray:
        out += b"\x07" + _pack_I(len(v)) + v
    else:
        return _enc_other(as_mapped(v), out, depth)
    return 0


def encode_value(value: Any, out: bytearray) -> None:
    """Appends ``value`` in wire form to ``out``; :class:`BadValue` (and
    ``out`` unchanged) for what the receiver would refuse."""
    start = len(out)
    try:
        items = 1 + _enc_other(value, out, 0)
    except RecursionError:
        del out[start:]
        raise BadValue("the value is nested too deep (or holds itself)") from None
    except BaseException:
        del out[start:]
        raise
    if items > limits.max_items:
        del out[start:]
        raise BadValue(f"more than {limits.max_items} values in one frame")


# The board keeps every variable as this one symbol (the name after "?" is
# not kept); it reads back as the variable "?", so that what a client gets
# back matches as a variable again when it is sent.
BOARD_WILDCARD = b"__VYNVAR__"
_SYMBOL_CACHE = 4096
_symbols: dict = {}  # received names -> their Symbol, bounded


def _seed_symbols() -> None:
    _symbols.clear()
    _symbols[BOARD_WILDCARD] = Var("")


_seed_symbols()


def _received_symbol(raw: bytes) -> Symbol:
    """The symbol of a received name; names seen before cost no decoding."""
    sym = _symbols.get(raw)
    if sym is None:
        sym = Symbol.received(raw)
        if len(_symbols) >= _SYMBOL_CACHE:
            _seed_symbols()
        _symbols[raw] = sym
    return sym


class Decoder:
    """Reads values from a frame; every count is checked against the bytes left."""

    __slots__ = ("b", "p", "end", "items", "max_items", "max_depth")

    def __init__(self, data: bytes, pos: int, end: int) -> None:
        self.b = data
        self.p = pos
        self.end = end
        self.items = 0
        self.max_items = limits.max_items
        self.max_depth = limits.max_depth

    def u32(self) -> int:
        p = self.p
        if self.end - p < 4:
            raise ProtocolError("truncated")
        self.p = p + 4
        return _I.unpack_from(self.b, p)[0]

    def u16(self) -> int:
        p = self.p
        if self.end - p < 2:
            raise ProtocolError("truncated")
        self.p = p + 2
        return self.b[p] << 8 | self.b[p + 1]

    def u8(self) -> int:
        p = self.p
        if p >= self.end:
            raise ProtocolError("truncated")
        self.p = p + 1
        return self.b[p]

    def raw(self) -> bytes:
        n = self.u32()
        p = self.p
        if n > self.end - p:
            raise ProtocolError("text runs past the frame")
        self.p = p + n
        return bytes(self.b[p : p + n])

    def value(self, depth: int) -> Any:
        """One whole value: an argument list, a reply."""
        self.items += 1
        if self.items > self.max_items:
            raise ProtocolError("too many values in one frame")
        p = self.p
        if p < self.end:
            tag = self.b[p]
            if tag == 1:  # the usual argument list or reply
                self.p = p + 1
                return self.list(depth + 1)
            if tag == 0:
                self.p = p + 1
                return []
        return self.values(1, depth)[0]

    def values(self, n: int, depth: int) -> list:
        """``n`` values in a row; atoms are read in this loop, so a value
        costs a function call per level of nesting, not one per atom."""
        b, end = self.b, self.end
        p = self.p
        out: list = []
        append = out.append
        unpack_I = _I.unpack_from
        for _ in range(n):
            if p >= end:
                raise ProtocolError("truncated")
            tag = b[p]
            p += 1
            if tag == 2 or tag == 7 or tag == 5:
                if end - p < 4:
                    raise ProtocolError("truncated")
                m = unpack_I(b, p)[0]
                p += 4
                if m > end - p:
                    raise ProtocolError("text runs past the frame")
                raw = b[p : p + m]
                if type(raw) is not bytes:
                    raw = bytes(raw)
                p += m
                if tag == 7:
                    append(raw.decode("utf-8", "surrogateescape"))
                elif tag == 2:
                    append(_received_symbol(raw))
                else:
                    append(ProcRef(raw.decode("utf-8", "surrogateescape"), 0))
            elif tag == 4:
                if end - p < 4:
                    raise ProtocolError("truncated")
                append(_i.unpack_from(b, p)[0])
                p += 4
            elif tag == 1:
                self.p = p
                append(self.list(depth + 1))
                p = self.p
            elif tag == 0:
                append([])
            elif tag == 3:
                if end - p < 8:
                    raise ProtocolError("truncated")
                append(_d.unpack_from(b, p)[0])
                p += 8
            else:
                raise ProtocolError("unknown value tag")
        self.p = p
        return out

    def list(self, depth: int) -> Any:
        if depth > self.max_depth:
            raise ProtocolError("lists nested too deep")
        n = self.u32()
        if n == 0 or n > self.end - self.p:
            raise ProtocolError("bad list length")
        # The elements and the tail, counted before they are read.
        self.items += n + 1
        if self.items > self.max_items:
            raise ProtocolError("too many values in one frame")
        items = self.values(n + 1, depth)
        tail = items.pop()
        if type(tail) is list and not tail:
            return items
        return join_list(items, tail)


# ---- frames ----


class Frame(NamedTuple):
    """A decoded frame; fields a kind does not have are left at their defaults.

    ``name`` is the procedure name (CALL, ONEWAY), session (HELLO), reason
    (REFUSE), message (ERROR) or service text (WELCOME), decoded as UTF-8."""

    kind: int
    call_id: int = 0
    number: int = 0  # client id of WELCOME, pid of HELLO
    name: str = ""
    value: Any = None
    version: int = 0
    tool: bytes = b""
    host: bytes = b""
    token: bytes = b""  # HELLO's token field, CHALLENGE's server nonce
    proof: bytes = b""


def _text(b: bytes) -> bytes:
    return _I.pack(len(b)) + b


def frame(kind: int, *fields: bytes) -> bytes:
    """A whole frame (length prefix included) from already encoded fields."""
    body = b"".join(fields)
    return _HEAD.pack(len(body) + 1, kind) + body


def encode_hello(session: str, tool: str, host: str, pid: int, token_field: bytes = b"") -> bytes:
    enc = lambda s: s.encode("utf-8", "surrogateescape")
    return frame(
        HELLO,
        struct.pack(">H", PROTOCOL_VERSION),
        _text(enc(session)),
        _text(enc(tool)),
        _text(enc(host)),
        struct.pack(">i", pid),
        _text(token_field),
    )


def encode_proof(proof: bytes) -> bytes:
    return frame(PROOF, _text(proof))


def encode_call(out: bytearray, call_id: int, procedure: bytes, args: Any) -> None:
    """Appends a CALL frame (ONEWAY when ``call_id`` is 0) to ``out``.

    Raises :class:`BadValue`, leaving ``out`` as it was, for arguments that
    do not encode or a frame over the size limit (which the server would
    answer by closing the connection)."""
    start = len(out)
    if call_id:
        out += _CALL_HEAD.pack(0, CALL, call_id, len(procedure))
    else:
        out += _HEAD.pack(0, ONEWAY) + _I.pack(len(procedure))
    out += procedure
    try:
        if (type(args) is tuple or type(args) is list) and args:
            # The argument list itself, without encode_value's detour.
            if _enc_list(args, out, 1) + 1 > limits.max_items:
                raise BadValue(f"more than {limits.max_items} values in one frame")
        else:
            encode_value(args, out)
    except RecursionError:
        del out[start:]
        raise BadValue("the value is nested too deep (or holds itself)") from None
    except BaseException:
        del out[start:]
        raise
    payload = len(out) - start - 4
    if payload > limits.max_frame:
        del out[start:]
        raise BadValue(
            f"a call of {payload} bytes to '{procedure.decode(errors='replace')}' "
            f"exceeds the frame limit of {limits.max_frame}"
        )
    _I.pack_into(out, start, payload)


def _name(d: Decoder) -> str:
    return d.raw().decode("utf-8", "surrogateescape")


def decode_payload(data: bytes, start: int = 0, end: Optional[int] = None) -> Frame:
    """Decodes one payload (without its length prefix) from ``data[start:end]``."""
    if end is None:
        end = len(data)
    d = Decoder(data, start, end)
    try:
        kind = d.u8()
        if kind == REPLY:
            call_id = d.u32()
            f = Frame(REPLY, call_id, 0, "", d.value(0))
        elif kind == ONEWAY:
            name = _name(d)
            f = Frame(ONEWAY, name=name, value=d.value(0))
        elif kind == ERROR:
            f = Frame(ERROR, call_id=d.u32(), name=_name(d))
        elif kind == WELCOME:
            number = d.u32()
            f = Frame(WELCOME, number=number - (1 << 32) if number >= 1 << 31 else number, name=_name(d))
        elif kind == REFUSE:
            f = Frame(REFUSE, name=_name(d))
        elif kind == CHALLENGE:
            f = Frame(CHALLENGE, token=d.raw(), proof=d.raw())
        elif kind == CALL:
            call_id = d.u32()
            name = _name(d)
            f = Frame(CALL, call_id=call_id, name=name, value=d.value(0))
        elif kind == HELLO:
            version = d.u16()
            session = _name(d)
            tool, host = d.raw(), d.raw()
            pid = d.u32()
            f = Frame(HELLO, version=version, name=session, tool=tool, host=host,
                      number=pid - (1 << 32) if pid >= 1 << 31 else pid, token=d.raw())
        elif kind == PROOF:
            f = Frame(PROOF, proof=d.raw())
        else:
            raise ProtocolError("unknown frame kind")
    except RecursionError:
        # A Python stack smaller than the depth limit; the frame is refused all the same.
        raise ProtocolError("lists nested too deep") from None
    if d.p != end:
        raise ProtocolError("bytes after the last field")
    return f


def frame_length(data: bytes, start: int, limit: int) -> int:
    """The payload length of the frame at ``start`` (4 header bytes needed);
    :class:`ProtocolError` for 0 or more than ``limit``."""
    n = _I.unpack_from(data, start)[0]
    if n == 0 or n > limit:
        raise ProtocolError(f"the server sent a frame of {n} bytes (limit {limit})")
    return n

"""vync frames: a 4-byte big-endian payload length, then the payload, one
kind byte and the fields of that kind (texts are a u32 length and bytes).

:func:`decode_payload` is the one decoder every received byte goes through;
it raises :class:`~zel.errors.ProtocolError` with the C decoder's reason and
nothing else, whatever the bytes.
"""

from __future__ import annotations

import struct
from typing import Any, NamedTuple, Optional

from .errors import BadValue, ProtocolError
from .values import _Decoder, _enc_list, encode_value, limits

HELLO, WELCOME, REFUSE, CALL, ONEWAY, REPLY, ERROR, CHALLENGE, PROOF = range(1, 10)
PROTOCOL_VERSION = 1
# Before the greeting is accepted no frame may be larger than this.
GREETING_FRAME_LIMIT = 64 * 1024

_I = struct.Struct(">I")
_HEAD = struct.Struct(">IB")
_CALL_HEAD = struct.Struct(">IBII")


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


def _name(d: _Decoder) -> str:
    return d.raw().decode("utf-8", "surrogateescape")


def decode_payload(data: bytes, start: int = 0, end: Optional[int] = None) -> Frame:
    """Decodes one payload (without its length prefix) from ``data[start:end]``."""
    if end is None:
        end = len(data)
    d = _Decoder(data, start, end)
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

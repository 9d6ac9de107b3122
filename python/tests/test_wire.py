# SPDX-License-Identifier: MIT
"""The frame codec: round trips, the receiver's limits checked before
sending, and the decoder on random, truncated and mutated frames."""

from __future__ import annotations

import asyncio
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import unittest

import zel
import zel.aio
from zel import BadValue, ConnectionLost, Dotted, ProcRef, ProtocolError, Symbol, TimedOut, Var
from zel import wire
from zel.connection import Connection


def call_frame(call_id, name, args) -> bytes:
    out = bytearray()
    wire.encode_call(out, call_id, name, args)
    return bytes(out)


SAMPLE_ARGS = [
    [],
    [[Symbol("job"), 42, "build", 2.5, -(2**31), ProcRef("cb")]],
    [Dotted([1, [2, [3]]], Symbol("t")), "\udcff\x00", [[[]]]],
]


class Frames(unittest.TestCase):
    def test_calls_round_trip(self):
        for call_id in (0, 1, 2**32 - 1):
            for args in SAMPLE_ARGS:
                with self.subTest(call_id=call_id, args=args):
                    f = call_frame(call_id, b"put", args)
                    self.assertEqual(struct.unpack(">I", f[:4])[0], len(f) - 4)
                    d = wire.decode_payload(f, 4)
                    self.assertEqual(d.kind, wire.CALL if call_id else wire.ONEWAY)
                    self.assertEqual((d.call_id, d.name, d.value), (call_id, "put", args))

    def test_what_the_receiver_refuses_is_not_encoded(self):
        depth = zel.limits.max_depth
        deep: list = [1]  # nil is no list level on the wire: () inside counts nothing
        for _ in range(depth - 1):  # with the argument list around it, one too deep
            deep = [deep]
        cases = {
            "too deep": [deep],
            "integer": [[1, 2**31]],
            "bool": [[True]],
            "type": [[{}]],
            "too many values": [[0] * zel.limits.max_items],
            "frame too large": ["x" * zel.limits.max_frame],
        }
        for what, args in cases.items():
            with self.subTest(what):
                out = bytearray(b"kept")
                with self.assertRaises(BadValue):
                    wire.encode_call(out, 1, b"put", args)
                self.assertEqual(out, b"kept")
        wire.encode_call(bytearray(), 1, b"put", [deep[0]])  # one level less passes

    def frames(self):
        yield wire.frame(wire.WELCOME, struct.pack(">i", 7), struct.pack(">I", 3), b"a/b")
        yield wire.frame(wire.REFUSE, struct.pack(">I", 2), b"no")
        yield wire.frame(wire.ERROR, struct.pack(">II", 9, 4), b"oops")
        yield wire.frame(wire.CHALLENGE, struct.pack(">I", 1), b"n", struct.pack(">I", 1), b"p")
        yield wire.encode_hello("s", "t", "h", 12, b"tok")
        yield wire.encode_proof(b"p" * 32)
        for args in SAMPLE_ARGS:
            yield call_frame(5, b"put", args)
            yield call_frame(0, b"cb", args)
            reply = bytearray(call_frame(5, b"", args))
            # A REPLY is a CALL's layout without the name.
            payload = bytes([wire.REPLY]) + bytes(reply[5:9]) + bytes(reply[13:])
            yield struct.pack(">I", len(payload)) + payload

    def test_decoder_raises_only_its_error(self):
        rng = random.Random(2024)
        samples = [bytes(f[4:]) for f in self.frames()]
        for payload in samples:
            wire.decode_payload(payload)  # whole, each decodes
        inputs = []
        for payload in samples:
            inputs += [payload[:n] for n in range(len(payload))]  # every truncation
            inputs += [payload + b"\0"]
            for _ in range(300):
                m = bytearray(payload)
                for _ in range(rng.randint(1, 4)):
                    m[rng.randrange(len(m))] = rng.choice([0, 1, 2, 0xFF, 0x7F, rng.randrange(256)])
                inputs.append(bytes(m))
        for _ in range(3000):
            inputs.append(bytes(rng.randrange(256) for _ in range(rng.randint(0, 64))))
            # Deep list heads and huge counts.
            inputs.append(bytes([rng.choice([4, 5, 6])]) + b"\0\0\0\1" * rng.randint(0, 2) + b"\1\0\0\0\1" * rng.randint(0, 600))
            inputs.append(bytes([6]) + b"\0\0\0\1" + b"\1" + struct.pack(">I", rng.randrange(2**32)))
        decoded = 0
        for data in inputs:
            try:
                wire.decode_payload(data)
                decoded += 1
            except ProtocolError:
                pass
        self.assertGreater(decoded, 0)
        self.assertLess(decoded, len(inputs))


def reply_frame(call_id, value) -> bytes:
    # A REPLY is a CALL's layout without the name.
    f = call_frame(call_id, b"", value)
    payload = bytes([wire.REPLY]) + f[5:9] + f[13:]
    return struct.pack(">I", len(payload)) + payload


class BoardWildcard(unittest.TestCase):
    def test_the_wildcard_symbol_reads_as_a_variable_whatever_came_before(self):
        wildcard = reply_frame(1, [Symbol("__VYNVAR__"), Symbol("?x"), Symbol("x")])
        for _ in range(2):
            value = wire.decode_payload(wildcard, 4).value
            self.assertEqual(value, [Var(""), Var("x"), Symbol("x")])
            self.assertEqual(zel.text(value), "(? ?x x)")
            # Sent on, it is the variable "?" again.
            self.assertEqual(wire.decode_payload(call_frame(2, b"read", [value]), 4).value, [[Var(""), Var("x"), Symbol("x")]])
            # Enough new names to refill the decoder's table of names.
            many = [Symbol(f"n{i}") for i in range(5000)]
            self.assertEqual(wire.decode_payload(reply_frame(3, many), 4).value, many)


class FakeService:
    """A listener that greets, then answers the first call with given bytes."""

    def __init__(self, answer: bytes, close_after: bool = False) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.answer = answer
        self.close_after = close_after
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        conn, _ = self.listener.accept()
        with conn:
            conn.recv(65536)  # the greeting
            conn.sendall(wire.frame(wire.WELCOME, struct.pack(">i", 1), struct.pack(">I", 4), b"t/s1"))
            conn.recv(65536)  # the call
            conn.sendall(self.answer)
            if not self.close_after:
                conn.recv(1)  # until the client goes

    def close(self) -> None:
        self.listener.close()
        self.thread.join(5)


OTHER_USER = r"""
import socket, sys
s = socket.create_server(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
welcome = bytes.fromhex(sys.argv[1])
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    if data:
        c.sendall(welcome)
    print(len(data), flush=True)
    try:
        c.recv(1)
    except OSError:
        pass
    c.close()
"""


class ServiceOfAnotherUser(unittest.TestCase):
    """Without a token, nothing goes to a service that another user of this
    host runs, unless ZEL_VYNC_TRUST_OTHER_USERS=1 says so."""

    def setUp(self) -> None:
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run a service as another user")
        welcome = wire.frame(wire.WELCOME, struct.pack(">i", 3), struct.pack(">I", 4), b"t/s1")
        self.service = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", OTHER_USER, welcome.hex()],
            stdout=subprocess.PIPE, text=True, env={"PATH": os.environ.get("PATH", "")}, cwd="/")
        self.addCleanup(self.service.stdout.close)
        self.addCleanup(self.service.wait, 10)
        self.addCleanup(self.service.kill)
        self.port = int(self.service.stdout.readline())
        self.saved = {k: os.environ.pop(k, None) for k in ("ZEL_VYNC_TOKEN", "ZEL_VYNC_TRUST_OTHER_USERS")}
        self.addCleanup(os.environ.update, {k: v for k, v in self.saved.items() if v is not None})

    def received(self) -> int:
        return int(self.service.stdout.readline())  # what the service got from one connection

    def test_refused_unless_a_token_or_the_setting_allows_it(self):
        cases = [  # (token, ZEL_VYNC_TRUST_OTHER_USERS, what happens)
            (None, None, "another user"),
            (None, "0", "another user"),
            (None, "1", "welcome"),
            ("s3cret", None, "token"),  # the token's proof decides: this one asks for none
        ]
        for token, trust, outcome in cases:
            with self.subTest(token=token, trust=trust):
                if trust is None:
                    os.environ.pop("ZEL_VYNC_TRUST_OTHER_USERS", None)
                else:
                    os.environ["ZEL_VYNC_TRUST_OTHER_USERS"] = trust
                try:
                    c = Connection.open("127.0.0.1", self.port, token=token, timeout=5)
                    c.close()
                    got = "welcome"
                except zel.Refused as e:
                    got = "another user" if "belongs to another user (uid 65534)" in str(e) else "token"
                    if got == "another user":
                        self.assertIn("nothing was sent to it", str(e))
                self.assertEqual(got, outcome)
                self.assertEqual(self.received() == 0, outcome == "another user")
        os.environ.pop("ZEL_VYNC_TRUST_OTHER_USERS", None)

        async def aio_open():
            await zel.aio.Board._open("127.0.0.1", self.port, "s", None, None, 5)

        with self.assertRaises(zel.Refused) as cm:
            asyncio.run(aio_open())
        self.assertIn("belongs to another user", str(cm.exception))
        self.assertEqual(self.received(), 0)


class ClientOnBadFrames(unittest.TestCase):
    def test_a_bad_answer_gives_the_library_error(self):
        rng = random.Random(5)
        answers = [
            struct.pack(">I", 0),
            struct.pack(">I", zel.limits.max_frame + 1),
            struct.pack(">IB", 2, 99) + b"\0",
            struct.pack(">IBI", 6, wire.REPLY, 1) + b"\x09",
        ] + [struct.pack(">I", 12) + bytes(rng.randrange(256) for _ in range(12)) for _ in range(20)]
        for answer in answers:
            with self.subTest(answer=answer):
                svc = FakeService(answer, close_after=True)
                try:
                    c = Connection.open("127.0.0.1", svc.port, timeout=5)
                    try:
                        c.call("get", [[Symbol("x")]], timeout=5)
                    except (ProtocolError, ConnectionLost, zel.ErrorReply):
                        pass  # a random answer may happen to be a well-formed error reply
                    finally:
                        c.close()
                finally:
                    svc.close()

    def test_a_silent_service_times_out_and_the_late_reply_is_skipped(self):
        svc = FakeService(b"")
        try:
            c = Connection.open("127.0.0.1", svc.port, timeout=5)
            with self.assertRaises(TimedOut):
                c.call("get", [[Symbol("x")]], timeout=0.05)
            self.assertFalse(c.closed)
            c.close()
        finally:
            svc.close()


if __name__ == "__main__":
    unittest.main()

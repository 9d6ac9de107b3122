# SPDX-License-Identifier: MIT
"""zel.NameServer against a real zelNameServer (private network namespace)."""

from __future__ import annotations

import os
import random
import socket
import struct
import subprocess
import threading
import unittest

import zel
import zel.locate
from zel import BadValue, ProtocolError, Refused, Service, TimedOut
from zel.nameserver import local_host_name

from . import support


STRANGER = "10.200.0.1"  # an address of this namespace's loopback that is not a loopback address


def listening_socket() -> socket.socket:
    s = socket.create_server(("0.0.0.0", 0))
    return s


class NameServerCalls(unittest.TestCase):
    def setUp(self) -> None:
        support.need_private_network()
        self.env = support.ServerEnvironment("nstest")
        self.server = subprocess.Popen([support.program("zelNameServer"), "-noDaemonize"], cwd=self.env.dir,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ns = zel.NameServer(timeout=5)

        def answers() -> bool:
            try:
                self.ns.version()
                return True
            except zel.ZelError:
                return False

        support.eventually(answers, what="the name server answering")
        self.live = listening_socket()
        self.port = self.live.getsockname()[1]

    def tearDown(self) -> None:
        self.live.close()
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait(10)
        self.env.restore()

    def service(self, name="svc", version="v1.2", port=None, address="") -> Service:
        return Service("nstest", "tool", name, version, local_host_name(), self.port if port is None else port,
                       os.getpid(), 1, address)

    def test_version(self):
        self.assertIn("zelNameServer", self.ns.version())

    def test_export_lookup_list_unexport(self):
        older = listening_socket()  # the same service on a port of its own: not the same export
        self.addCleanup(older.close)
        self.ns.export(self.service("svc", "v1.2", port=older.getsockname()[1]))
        self.ns.export(self.service("svc", "v2.0", address="127.0.0.1"))
        found = self.ns.lookup("nstest", "tool", "svc")
        self.assertEqual((found.version, found.port, found.pid, found.address), ("v2.0", self.port, os.getpid(), ""))
        self.assertEqual(self.ns.lookup("nstest", "tool", "svc", r"^v1\.").version, "v1.2")
        self.assertEqual(self.ns.lookup("Nstest", "Tool", "Svc", r"^v1\.").version, "v1.2")  # first letters: any case
        self.assertEqual(self.ns.lookup("nstest", "tool", "svc", address=True).address, "127.0.0.1")
        self.assertIsNone(self.ns.lookup("nstest", "tool", "svc", r"^v3"))
        self.assertIsNone(self.ns.lookup("nstest", "tool", "other"))
        listed = [(s.service, s.version) for s in self.ns.list()]
        self.assertEqual(listed, [("svc", "v2.0"), ("svc", "v1.2")])
        self.ns.unexport(local_host_name(), self.port)
        self.assertEqual(self.ns.lookup("nstest", "tool", "svc").version, "v1.2")
        self.ns.unexport(local_host_name(), older.getsockname()[1])
        self.assertIsNone(self.ns.lookup("nstest", "tool", "svc"))

    def test_export_past_the_registry_bound_is_refused(self):
        self.server.kill()
        self.server.wait(10)
        self.server = subprocess.Popen([support.program("zelNameServer"), "-noDaemonize"], cwd=self.env.dir,
                                       env=dict(os.environ, ZEL_NS_MAX_RECORDS="1"),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        support.eventually(lambda: self._answers(), what="the bounded name server answering")
        self.ns.export(self.service("one"))
        with self.assertRaises(zel.RegistryRefused) as cm:
            self.ns.export(self.service("two"))
        self.assertIn(cm.exception.reason, (1, 2))
        self.assertIsNone(self.ns.lookup("nstest", "tool", "two"))

    def _answers(self) -> bool:
        try:
            self.ns.version()
            return True
        except zel.ZelError:
            return False

    def test_check_port_drops_a_dead_service(self):
        dead = listening_socket()
        dead_port = dead.getsockname()[1]
        dead.close()
        self.ns.export(self.service("gone", port=dead_port))
        self.ns.export(self.service("alive"))
        self.assertEqual(self.ns.lookup("nstest", "tool", "gone").port, dead_port)  # not probed
        self.assertIsNone(self.ns.lookup("nstest", "tool", "gone", check_port=True))
        self.assertIsNone(self.ns.lookup("nstest", "tool", "gone"))  # dropped for good
        self.assertEqual(self.ns.lookup("nstest", "tool", "alive", check_port=True).port, self.port)

    def test_notify_on_export(self):
        seen = {}

        def registered(port: int) -> None:
            seen["interests"] = [(i.service, i.version, i.port) for i in self.ns.interests()]
            # A port probe and a peer that never finishes its word change nothing.
            probe = socket.create_connection(("127.0.0.1", port))
            probe.sendall(struct.pack(">I", zel.nameserver.PROBE_WORD))
            probe.close()
            seen["silent"] = socket.create_connection(("127.0.0.1", port))
            seen["silent"].sendall(b"\0\0")
            # Another local process's word is not the registered one.
            other = socket.create_connection(("127.0.0.1", port))
            other.sendall(struct.pack(">I", 7))
            other.close()
            # A stranger (an address that is not the name server's) is not listened to.
            if subprocess.run(["ip", "addr", "add", STRANGER + "/32", "dev", "lo"], capture_output=True).returncode == 0:
                stranger = socket.create_connection(("127.0.0.1", port), source_address=(STRANGER, 0))
                stranger.sendall(struct.pack(">I", 99))
                stranger.close()
                seen["stranger"] = True
            self.ns.export(self.service("wanted", "v1.5"))

        word = self.ns.notify_on_export("nstest", "tool", "wanted", r"^v1\.", timeout=10, protocol=77,
                                        registered=registered)
        seen["silent"].close()
        self.assertEqual(word, 77)
        self.assertTrue(seen.get("stranger"), "the stranger's word was not sent (no second address)")
        self.assertEqual(len(seen["interests"]), 1)
        self.assertEqual(seen["interests"][0][:2], ("wanted", r"^v1\."))

    def test_notify_times_out_without_an_export(self):
        self.assertIsNone(self.ns.notify_on_export("nstest", "tool", "never", timeout=0.05))

    def test_server_exit_and_die(self):
        self.ns.export(self.service("mine"))
        self.ns.server_exit(local_host_name(), os.getpid())
        self.assertIsNone(self.ns.lookup("nstest", "tool", "mine"))
        self.ns.die()
        self.server.wait(10)
        with self.assertRaises(Refused):
            self.ns.version()

    def test_info_and_debug(self):
        self.ns.debug(1)
        self.ns.debug(0)
        # The path is the server's, beneath its dump folder in the temporary one.
        dump = os.path.join(self.env.dir, "zelNameServer_dumps_%d" % os.geteuid(), "dump.txt")
        self.ns.export(self.service("dumped"))
        self.ns.info("dump.txt")
        support.eventually(lambda: os.path.exists(dump) and b"dumped" in open(dump, "rb").read(),
                           what="the dump naming the service")

    def test_bad_arguments_are_refused_before_sending(self):
        for bad in [
            lambda: self.ns.lookup("a\0b", "tool", "svc"),
            lambda: self.ns.export(self.service(port=70000)),
            lambda: self.ns.export(self.service(name="x" * 5000)),
            lambda: self.ns.lookup(b"bytes", "tool", "svc"),
            lambda: self.ns.info(""),
            lambda: self.ns.debug(256),
        ]:
            with self.assertRaises(BadValue):
                bad()
        self.assertEqual(self.ns.list(), [])


def closed_port() -> int:
    """A loopback port where nobody listens (bound, never listening)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class VersionPatterns(unittest.TestCase):
    """Patterns are checked as the name server's compiler does, before
    anything is sent."""

    CASES = [
        (r"^v1\.", None),
        ("", None),  # any version
        ("a\\", None),  # a trailing backslash is itself
        ("[]a]", None),
        ("a**", None),
        ("x^$y", None),  # anchors only at the ends
        ("[a-z]" * 60, None),
        ("[", "Missing ]"),
        ("[^", "Missing ]"),
        ("*a", "Empty closure"),
        ("^*", "Illegal closure"),
        (r"\(a", r"Unmatched \("),
        (r"a\)", r"Unmatched \)"),
        (r"\(\)", r"Null pattern inside \(\)"),
        (r"\<\>", r"Null pattern inside \<\>"),
        (r"\1", "Undetermined reference"),
        (r"\(a\1\)", "Cyclical reference"),
        (r"\(a\)" * 10, r"Too many \(\) pairs"),
        ("[a-z]" * 61, "Regular expression too long"),
        ("a" * 512, "Regular expression too long"),
        ("a+" * 255, "Regular expression too long"),
    ]

    def test_messages_are_the_compilers(self):
        for pattern, message in self.CASES:
            with self.subTest(pattern=pattern):
                self.assertEqual(zel.nameserver.pattern_fault(pattern), message)
        with self.assertRaises(BadValue):
            zel.nameserver.pattern_fault("a\0b")

    def test_agrees_with_the_servers_compiler(self):
        # zelns asks the C library, which runs the server's own compiler.
        zelns = support.program("zelns")
        rng = random.Random(5)
        alphabet = "ab.^$[]-*+\\()<>19"
        patterns = [p for p, _ in self.CASES if p]
        patterns += ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 10))) for _ in range(400)]
        port = str(closed_port())
        for pattern in patterns:
            if pattern.startswith("-"):
                continue  # an option to zelns
            r = subprocess.run([zelns, "--host", "127.0.0.1", "--port", port, "--timeout", "2",
                                "lookup", "s", "t", "v", pattern], capture_output=True, text=True, timeout=30)
            marker = f"bad PATTERN '{pattern}': "
            at = r.stderr.find(marker)
            theirs = r.stderr[at + len(marker):].split(" (see")[0].strip() if at >= 0 else None
            self.assertEqual(zel.nameserver.pattern_fault(pattern), theirs, f"{pattern!r}: {r.stderr}")

    def test_lookup_and_notify_refuse_a_bad_pattern_before_sending(self):
        ns = zel.NameServer(host="127.0.0.1", port=closed_port(), timeout=2)
        for call in (lambda p: ns.lookup("s", "t", "v", p), lambda p: ns.notify_on_export("s", "t", "v", p, timeout=0)):
            with self.assertRaises(BadValue) as bad:
                call("[")
            self.assertIn("Missing ]", str(bad.exception))
            with self.assertRaises(Refused):  # a good one goes out, and nobody listens
                call("^v1")


class ThisHostOrAnother(unittest.TestCase):
    """Which name server a client talks to, and where it reaches a service."""

    def test_the_name_server_host_comes_from_the_environment(self):
        saved = os.environ.get("ZEL_NS_HOST")
        try:
            for value, host in [(None, "127.0.0.1"), ("", "127.0.0.1"), ("  ", "127.0.0.1"), ("h1", "h1"),
                                ("10.231.0.1", "10.231.0.1")]:
                with self.subTest(value=value):
                    if value is None:
                        os.environ.pop("ZEL_NS_HOST", None)
                    else:
                        os.environ["ZEL_NS_HOST"] = value
                    self.assertEqual(zel.NameServer().host, host)
                    self.assertEqual(zel.NameServer("other").host, "other")  # an explicit host wins
        finally:
            if saved is None:
                os.environ.pop("ZEL_NS_HOST", None)
            else:
                os.environ["ZEL_NS_HOST"] = saved

    def test_what_counts_as_this_host(self):
        support.need_private_network()  # adds an address to this namespace's loopback
        held = subprocess.run(["ip", "addr", "add", STRANGER + "/32", "dev", "lo"], capture_output=True).returncode == 0
        cases = [("", True), ("127.0.0.1", True), ("127.9.8.7", True), ("localhost", True), (local_host_name(), True),
                 ("10.231.250.250", False), ("no-such-host.invalid", False)]
        if held or STRANGER in subprocess.run(["ip", "addr"], capture_output=True, text=True).stdout:
            cases.append((STRANGER, True))  # an address one of this host's interfaces holds
        for host, this in cases:
            with self.subTest(host=host):
                self.assertIs(zel.nameserver.is_this_host(host), this)
                self.assertIs(zel.NameServer(host).local, this)

    def test_where_a_found_service_is_reached(self):
        me = local_host_name()
        cases = [
            (me, "", ["127.0.0.1", me]),
            (me, "10.231.0.2", ["127.0.0.1", "10.231.0.2", me]),
            ("h2", "10.231.0.2", ["10.231.0.2", "h2"]),
            ("h2", "", ["h2"]),
            ("h2", "127.0.0.1", ["h2"]),  # another host's loopback is not ours
        ]
        for host, address, want in cases:
            with self.subTest(host=host, address=address):
                found = Service("s", "zelMsgServer", "BB", "v1.0", host, 5000, 1, 1, address)
                self.assertEqual(zel.locate.board_addresses(found), want)

    def test_with_a_name_server_elsewhere_none_is_started_here(self):
        support.need_private_network()
        # Nobody listens on the other host's port: the error names it, and
        # this host gets no name server and no board.
        ns = zel.NameServer("10.231.250.250", timeout=1)
        with self.assertRaises(Refused) as cm:
            zel.Board.connect(session="remote-ns", nameserver=ns, timeout=2)
        self.assertRegex(str(cm.exception), r"^no name server at 10\.231\.250\.250 \(port \d+\): ")
        with self.assertRaises(Refused):
            zel.NameServer("127.0.0.1", timeout=1).version()


class NameServerFaults(unittest.TestCase):
    def test_reply_decoders_raise_only_their_error(self):
        rng = random.Random(11)
        good = [
            b"".join(struct.pack(">I", 12) + b"smanNotFound" for _ in range(2)) + b"\0" * 12,
            struct.pack(">I", 1) + b"".join(struct.pack(">I", 1) + b"x\0\0\0" for _ in range(5)) + b"\0" * 12,
            struct.pack(">I", 2) + b"v1\0\0",
        ]
        bodies = [g[:n] for g in good for n in range(len(g))]
        bodies += [bytes(rng.randrange(256) for _ in range(rng.randint(0, 80))) for _ in range(2000)]
        bodies += [struct.pack(">I", rng.choice([0, 1, 2, 2**31, 2**32 - 1])) + bytes(rng.randrange(4) for _ in range(rng.randint(0, 70)))
                   for _ in range(2000)]
        ns = zel.NameServer()
        for body in bodies:
            ns._exchange = lambda msg, reply_type, limit=None, body=body: body
            for call in (lambda: ns.lookup("s", "t", "v"), lambda: ns.lookup("s", "t", "v", address=True),
                         ns.list, ns.interests, ns.version):
                try:
                    call()
                except ProtocolError:
                    pass

    def fake(self, answer: bytes):
        listener = socket.create_server(("127.0.0.1", 0))

        def run():
            conn, _ = listener.accept()
            with conn:
                conn.recv(4096)
                conn.sendall(answer)
                if answer:
                    conn.shutdown(socket.SHUT_WR)
                conn.recv(1)

        t = threading.Thread(target=run, daemon=True)
        t.start()
        return listener, t

    def test_malformed_replies(self):
        not_found = b"".join(struct.pack(">I", 12) + b"smanNotFound" for _ in range(2)) + b"\0" * 12
        for answer in [
            struct.pack(">II", 99, 0),  # wrong type
            struct.pack(">II", 23, 2**31),  # too large
            struct.pack(">II", 23, 8) + b"\0\0\0\x09abcd",  # text past the end
            struct.pack(">II", 23, len(not_found) + 4) + not_found + b"\0\0\0\0",  # bytes left over
            struct.pack(">II", 23, 3) + b"abc",
        ]:
            with self.subTest(answer=answer):
                listener, t = self.fake(answer)
                ns = zel.NameServer(port=listener.getsockname()[1], timeout=5)
                with self.assertRaises((ProtocolError, zel.ConnectionLost)):
                    ns.lookup("s", "t", "v")
                listener.close()
                t.join(5)
        listener, t = self.fake(struct.pack(">II", 23, len(not_found)) + not_found)
        self.assertIsNone(zel.NameServer(port=listener.getsockname()[1], timeout=5).lookup("s", "t", "v"))
        listener.close()

    def test_a_refused_registration_is_told_from_one_made(self):
        text = b"the registry is full"
        body = struct.pack(">II", 1, len(text)) + text
        service = Service("s", "t", "v", "1", "h", 1, 1, 1, "")
        for answer, raised in [
            (struct.pack(">II", 26, len(body)) + body, zel.RegistryRefused),
            (struct.pack(">II", 26, 4) + b"\0\0\0\1", ProtocolError),  # no text
            (struct.pack(">II", 26, 1 << 20), ProtocolError),  # too large for a refusal
            (struct.pack(">II", 23, 0), ProtocolError),  # not a refusal
        ]:
            with self.subTest(answer=answer):
                listener, t = self.fake(answer)
                with self.assertRaises(raised) as cm:
                    zel.NameServer(port=listener.getsockname()[1], timeout=5).export(service)
                if raised is zel.RegistryRefused:
                    self.assertEqual(cm.exception.reason, 1)
                    self.assertIn("the registry is full", str(cm.exception))
                listener.close()
                t.join(5)

    def test_silence_times_out_and_nobody_refuses(self):
        listener, t = self.fake(b"")
        port = listener.getsockname()[1]
        with self.assertRaises(TimedOut):
            zel.NameServer(port=port, timeout=0.1).version()
        listener.close()
        t.join(5)
        with self.assertRaises(Refused):
            zel.NameServer(port=port, timeout=1).version()


if __name__ == "__main__":
    unittest.main()

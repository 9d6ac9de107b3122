# SPDX-License-Identifier: MIT
"""zel.Board against a real zelMsgServer and zelNameServer, started on
demand as zelbb starts them (private network namespace)."""

from __future__ import annotations

import os
import random
import signal
import socket
import subprocess
import threading
import unittest

import zel
from zel import BadValue, ConnectionLost, Dotted, ErrorReply, ProcRef, Refused, Service, Symbol, Var

from . import support

S = Symbol
P = zel.parse


class BoardCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        support.need_private_network()
        support.program("zelMsgServer")
        cls.env = support.ServerEnvironment("bbtest")
        cls.board = zel.Board.connect(timeout=10)

    @classmethod
    def tearDownClass(cls) -> None:
        try:
            cls.board.close()
            support.stop_servers("bbtest")
        finally:
            cls.env.restore()

    def board_pid(self) -> int:
        return zel.NameServer().lookup("bbtest", "zelMsgServer", "BB").pid


class Calls(BoardCase):
    def test_put_read_get_and_the_all_forms(self):
        bb = self.board
        bb.put(P('(job 1 "build" /usr/lib)'))
        bb.put([S("job"), 2, "test", S("/tmp")])
        bb.put(P("(job 3 test /x)"))
        self.assertEqual(bb.read(P("(job ?n ?w ?p)")), P('(job 1 "build" /usr/lib)'))
        self.assertEqual(bb.read_all(P('(job ?n "test" ?p)')), [P('(job 2 "test" /tmp)')])
        self.assertIsNone(bb.read(P("(job 9 ?w ?p)")))
        self.assertEqual(bb.get([S("job"), 2, Var("w"), Var("p")]), P('(job 2 "test" /tmp)'))
        self.assertIsNone(bb.get(P("(job 2 ?w ?p)")))
        bb.remove(P("(job 1 ?w ?p)"))
        self.assertEqual(bb.get_all(P("(job ?n ?w ?p)")), [P("(job 3 test /x)")])
        self.assertEqual(bb.get_all(P("(job ?n ?w ?p)")), [])
        for i in range(3):
            bb.put([S("many"), i])
        bb.remove_all(P("(many ?i)"))
        self.assertEqual(bb.read_all(P("(many ?i)")), [])

    def test_nil_is_a_pattern(self):
        bb = self.board
        for nil in ((), [], None):
            bb.put(nil)
        self.assertEqual(bb.get_all(()), [[], [], []])
        self.assertEqual(bb.read_all([]), [])

    def test_replace(self):
        bb = self.board
        bb.put(P("(state idle)"))
        self.assertEqual(bb.replace(P("(state ?s)"), P("(state busy)")), P("(state idle)"))
        self.assertIsNone(bb.replace(P("(nothing ?s)"), P("(state more)")))
        self.assertCountEqual(bb.get_all(P("(state ?s)")), [P("(state busy)"), P("(state more)")])

    def test_pput_goes_with_its_connection(self):
        with zel.Board.connect() as other:
            other.pput(P("(owned 1)"))
            self.assertEqual(self.board.read(P("(owned ?x)")), P("(owned 1)"))
        support.eventually(lambda: self.board.read(P("(owned ?x)")) is None, what="the pput pattern going")

    def test_dput_arrives_later_and_a_blocking_get_waits_for_it(self):
        bb = self.board
        bb.dput(P("(later 1)"), 1)
        self.assertIsNone(bb.read(P("(later ?x)")))
        self.assertEqual(bb.get(P("(later ?x)"), wait=10), P("(later 1)"))
        self.assertIsNone(bb.get(P("(later ?x)"), wait=0))

    def test_blocking_get_is_satisfied_by_a_put_from_another_process(self):
        bb = self.board
        registered = threading.Event()
        real_call = bb._conn.call

        def call(procedure, args, timeout):
            result = real_call(procedure, args, timeout)
            if procedure == "regClauseId":
                registered.set()
            return result

        bb._conn.call = call
        put = {}

        def other_process():
            registered.wait(10)
            put["run"] = support.zelbb("put", '(elsewhere 7 "from zelbb")')

        t = threading.Thread(target=other_process)
        t.start()
        try:
            got = bb.get(P("(elsewhere ?n ?t)"), wait=20)
        finally:
            t.join(30)
            del bb._conn.call
        self.assertEqual(put["run"].returncode, 0, put["run"].stderr)
        self.assertEqual(got, P('(elsewhere 7 "from zelbb")'))
        self.assertIsNone(bb.read(P("(elsewhere ?n ?t)")))

    def test_read_with_wait_finds_what_is_there(self):
        self.board.put(P("(there 1)"))
        self.assertEqual(self.board.read(P("(there ?x)"), wait=5), P("(there 1)"))
        self.assertEqual(self.board.get(P("(there ?x)")), P("(there 1)"))

    def test_administrative_calls(self):
        bb = self.board
        bb.reset()
        bb.dump()
        bb.debug()
        self.assertEqual(bb.set_exit_timeout(7, reset=True), 7)
        self.assertEqual(bb.set_exit_timeout(9), 7)  # an earlier setting stays without reset
        self.assertEqual(bb.get_exit_timeout(), 7)
        with self.assertRaises(ErrorReply):
            bb.set_exit_timeout(-1, reset=True)
        self.assertEqual(bb.set_exit_timeout(0, reset=True), 0)

    def test_stats(self):
        bb = self.board
        bb.put(P("(counted 1)"))
        with zel.Board.connect() as other:
            other.pput(P("(counted 2)"))
            stats = bb.stats()
            self.assertGreaterEqual(stats["patterns"]["put"][0], 1)
            self.assertEqual(stats["patterns"]["pput"][0], 1)
            self.assertGreaterEqual(stats["clients"]["connected"], 2)
            self.assertGreaterEqual(stats["calls"]["put"], 1)
            self.assertIsInstance(stats["uptime"], int)
            self.assertEqual(bb.stats()["calls"]["stats"], stats["calls"]["stats"] + 1)
        self.assertEqual(bb.get_all(P("(counted ?n)")), [P("(counted 1)")])
        # The reply as it comes, each entry a symbol and its figures.
        self.assertEqual(zel.procedures.figures(P("((a 1) (b (c 2 3) (d 4)) (e 5 6))")),
                         {"a": 1, "b": {"c": [2, 3], "d": 4}, "e": [5, 6]})

    def test_pipeline(self):
        bb = self.board
        with bb.pipeline() as p:
            for i in range(50):
                p.put([S("piped"), i])
            p.get(P("(piped 0)"))
            p.read_all(P("(piped ?i)"))
            p.get_all(P("(piped ?i)"))
        results = p.results
        self.assertEqual(results[:50], [None] * 50)
        self.assertEqual(results[50], P("(piped 0)"))
        self.assertEqual(len(results[51]), 49)
        self.assertEqual(results[52], results[51])
        p = bb.pipeline().put(P("(x 1)")).dput(P("(x 2)"), -1).get(P("(x ?v)"))
        with self.assertRaises(ErrorReply):
            p.execute()
        self.assertIsInstance(p.results[1], ErrorReply)
        self.assertEqual(p.results[2], P("(x 1)"))


class Watching(BoardCase):
    def test_two_clauses_each_get_their_own_call_backs(self):
        bb = self.board
        with bb.watch(P("(ev ?x)"), timeout=10) as any_ev, bb.watch(P("(ev 1)"), timeout=10) as ev1:
            self.assertNotEqual(any_ev.clause_id, ev1.clause_id)
            bb.put(P("(ev 1)"))
            bb.send(P("(ev 2)"))
            bb.put(P("(other 1)"))
            got_any = [next(any_ev), next(any_ev)]
            got_one = next(ev1)
        self.assertEqual(got_any, [zel.Callback(P("(ev 1)"), any_ev.clause_id), zel.Callback(P("(ev 2)"), any_ev.clause_id)])
        self.assertEqual(got_one, (P("(ev 1)"), ev1.clause_id))
        self.assertTrue(any_ev.closed and ev1.closed)
        # A sent pattern is not stored; a put one is.
        self.assertEqual(bb.get_all(P("(ev ?x)")), [P("(ev 1)")])

    def test_count_and_timeout_end_a_watch_and_close_unregisters(self):
        bb = self.board
        w = bb.watch(P("(tick ?n)"), count=2)
        for i in range(3):
            bb.send([S("tick"), i])
        self.assertEqual([cb.match for cb in w], [P("(tick 0)"), P("(tick 1)")])
        self.assertTrue(w.closed)
        self.assertEqual(list(bb.watch(P("(tick ?n)"), timeout=0.05)), [])
        w = bb.watch(P("(tock ?n)"))
        w.close()
        # A call-back of one's own put comes before its reply: none may come
        # once the clause is unregistered.
        heard = []
        bb._conn.on_callback = lambda name, args: heard.append((name, args))
        try:
            bb.send(P("(tock 1)"))
            self.assertEqual(bb.get(P("(tock ?n)"), wait=0), None)
            bb.put(P("(tock 2)"))  # the waiting get's clause is gone too
        finally:
            bb._conn.on_callback = bb._callback
        self.assertEqual(heard, [])
        self.assertEqual(list(w), [])
        self.assertEqual(bb._watches, {})
        bb.remove_all(P("(tock ?n)"))

    def test_a_clause_without_a_bucket_is_refused(self):
        with self.assertRaises(BadValue):
            self.board.watch(P("(?x 1)"))


class BadInput(BoardCase):
    def test_bad_patterns_raise_and_store_nothing(self):
        bb = self.board
        deep: list = [S("bad")]
        for _ in range(zel.limits.max_depth - 1):
            deep = [S("bad"), deep]
        cases = [42, "text", [S("bad"), 2**31], [S("bad"), True], [S("bad"), {"a": 1}], [Var("x"), 1],
                 [1.5, S("bad")], deep]
        for bad in cases:
            with self.subTest(pattern=str(bad)[:40]):
                with self.assertRaises(BadValue):
                    bb.put(bad)
        with self.assertRaises(ErrorReply) as cm:
            bb.call("put", [S("bad"), 1], [S("bad"), 2])
        self.assertEqual(str(cm.exception), "procedure 'put' takes 1 argument, got 2")
        with self.assertRaises(ErrorReply) as cm:
            bb.call("put", "bad")
        self.assertIn("must be a list", str(cm.exception))
        with self.assertRaises(ErrorReply) as cm:
            bb.dput([S("bad"), 3], -5)
        self.assertEqual(str(cm.exception), "dput refused: negative delay")
        with self.assertRaises(ErrorReply):
            bb.call("nope")
        self.assertEqual(bb.read_all([S("bad"), Var("rest")]), [])
        self.assertEqual(bb.read_all([S("bad"), Var("a"), Var("b")]), [])
        self.assertFalse(bb.closed)


class RoundTripThroughTheBoard(BoardCase):
    VALUES = [
        [S("rt"), 0, "say \"hi\"\n\x01\udcff é"],
        [S("rt"), 1, S("a b"), S("42"), S(""), S("|")],
        [S("rt"), 2, 2147483647, -2147483648, 0.1, 1e300, -0.0],
        [S("rt"), 3, Dotted([1, 2], S("tail")), [[[]]], ProcRef("p")],
    ]

    def test_c_tools_read_what_python_puts_and_the_other_way(self):
        bb = self.board
        for v in self.VALUES:
            bb.put(v)
        shown = support.zelbb("readAll", "(rt ?i ?a ?b ?c ?d ?e)")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        # The reference prints with the client id the board gave it.
        want = [v if i != 3 else v[:-1] + [ProcRef("p", bb.client_id)] for i, v in enumerate(self.VALUES)]
        want = [v for v in want if len(v) == 7]
        self.assertEqual(shown.stdout.rstrip(b"\n"), zel.text(want).encode("utf-8", "surrogateescape"))
        self.assertEqual(bb.get_all(P("(rt ?i ?a ?b ?c ?d ?e)")), want)
        self.assertEqual(len(bb.get_all(P("(rt ?i ?a ?b ?c ?d)"))), 1)
        text = '(rt "\\001\\377 é" |x y| -2147483648 1e-300 (a . b))'
        self.assertEqual(support.zelbb("put", text).returncode, 0)
        self.assertEqual(bb.get(P("(rt ?a ?b ?c ?d ?e)")), P(text))


class StoredVariables(BoardCase):
    def test_a_stored_variable_reads_back_as_a_variable(self):
        bb = self.board
        bb.put(P("(wild ?v 1)"))
        with bb.watch(P("(wild ?a ?b)"), count=1) as w:
            bb.send(P("(wild ?s 2)"))
            heard = next(w).match
        got = bb.read(P("(wild ?y ?z)"))
        for value, second in ((got, 1), (heard, 2)):
            self.assertEqual(value, [S("wild"), Var(""), second])
            self.assertIsInstance(value[1], Var)
        self.assertEqual(zel.text(got), "(wild ? 1)")
        # Sent back, it is a query again: it finds the pattern it came from.
        self.assertEqual(bb.get(got), got)
        self.assertIsNone(bb.read(P("(wild ?y ?z)")))


class SharedByThreads(BoardCase):
    def test_threads_share_one_board(self):
        bb = zel.Board.connect(timeout=5)
        rounds, workers = 150, 4
        errors: list = []
        done: list = []
        ticks: list = []
        started = threading.Barrier(workers + 2)

        def work(n: int) -> None:
            try:
                started.wait(10)
                for i in range(rounds):
                    bb.put([S("thr"), n, i])
                    self.assertEqual(bb.get([S("thr"), n, Var("i")]), [S("thr"), n, i])  # each takes its own
                    if i % 50 == 0:
                        with bb.pipeline() as p:
                            p.put([S("thr-p"), n, i]).get([S("thr-p"), n, i]).read([S("thr-p"), n, i])
                        self.assertEqual(p.results, [None, [S("thr-p"), n, i], None])
                        bb.send([S("thr-tick"), n, i])
                bb.put([S("thr-done"), n])
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                errors.append(e)

        def wait_for_all() -> None:
            try:
                started.wait(10)
                for _ in range(workers):
                    done.append(bb.get(P("(thr-done ?n)"), wait=30))
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        # The watch is registered before the threads start, so it hears every tick.
        with bb.watch(P("(thr-tick ?n ?i)"), count=workers * rounds // 50, timeout=30) as watch:
            threads = [threading.Thread(target=work, args=(n,)) for n in range(workers)]
            threads.append(threading.Thread(target=wait_for_all))
            for t in threads:
                t.start()
            started.wait(10)
            ticks = [cb.match for cb in watch]
            for t in threads:
                t.join(60)
        bb.close()
        self.assertEqual(errors, [])
        self.assertCountEqual(done, [[S("thr-done"), n] for n in range(workers)])
        self.assertCountEqual(ticks, [[S("thr-tick"), n, i] for n in range(workers) for i in range(0, rounds, 50)])


    def test_eight_threads_mixing_every_kind_of_call(self):
        # Many hand-overs of the reading: a reply is often read by another
        # thread, sometimes just before its caller starts to read itself.
        bb = zel.Board.connect(timeout=5)
        errors: list = []

        def work(n: int) -> None:
            rng = random.Random(n)
            try:
                for i in range(300):
                    kind = rng.randrange(5)
                    if kind == 0:
                        bb.put([S("mix"), n, i])
                        self.assertEqual(bb.get([S("mix"), n, i]), [S("mix"), n, i])
                    elif kind == 1:
                        self.assertIsNone(bb.get([S("mix-none"), n], wait=0.005))
                    elif kind == 2:
                        with bb.pipeline() as p:
                            p.put([S("mix-p"), n, i]).get([S("mix-p"), n, i])
                        self.assertEqual(p.results, [None, [S("mix-p"), n, i]])
                    elif kind == 3:
                        try:  # its late reply must go nowhere
                            bb._conn.call("read", ([S("mix"), n, i],), 0.00001)
                        except zel.TimedOut:
                            pass
                    else:
                        with bb.watch([S("mix-w"), n, Var("x")], count=1, timeout=5) as w:
                            bb.send([S("mix-w"), n, i])
                            self.assertEqual(next(w).match, [S("mix-w"), n, i])
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                errors.append((n, e))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        bb.close()
        self.assertEqual(errors, [])

    def test_close_ends_a_wait_of_another_thread(self):
        bb = zel.Board.connect()
        watch = bb.watch(P("(never ?x)"))  # no time limit
        ended: list = []

        def wait() -> None:
            try:
                ended.append(list(watch))
            except zel.ZelError as e:
                ended.append(e)

        t = threading.Thread(target=wait)
        t.start()
        support.eventually(lambda: bb._conn._reading, what="the thread reading")
        bb.close()
        t.join(10)
        self.assertFalse(t.is_alive())
        self.assertEqual(len(ended), 1)
        self.assertIsInstance(ended[0], ConnectionLost)


class Restart(BoardCase):
    def test_server_restart_under_a_connected_client(self):
        bb = self.board
        bb.put(P("(before 1)"))
        os.kill(self.board_pid(), signal.SIGKILL)
        with self.assertRaises(ConnectionLost) as cm:
            for _ in range(100):  # the first call after the kill meets the closed connection
                bb.read(P("(before ?x)"))
        self.assertRegex(str(cm.exception), "closed the connection|connection lost")
        self.assertTrue(bb.closed)
        with self.assertRaises(ConnectionLost):
            bb.put(P("(after 1)"))
        bb.reconnect()
        bb.put(P("(after 1)"))
        self.assertEqual(bb.get(P("(after ?x)")), P("(after 1)"))
        self.assertIsNone(bb.read(P("(before ?x)")))  # a new board: the old one's patterns are gone

    def test_exit_ends_the_board_for_every_client(self):
        with zel.Board.connect() as other:
            other.exit(0)
            self.assertTrue(other.closed)
        with self.assertRaises(ConnectionLost):
            self.board.read(P("(any ?x)"))
        self.board.reconnect()
        self.assertIsNone(self.board.read(P("(any ?x)")))

    def test_a_stand_in_that_never_answers_gives_way_to_the_newest_export(self):
        ns = zel.NameServer()
        real = ns.lookup("bbtest", "zelMsgServer", "BB", address=True)
        silent = socket.create_server(("127.0.0.1", 0))  # accepts (its backlog), never answers
        stand_in = Service(real.session, real.tool, real.service, real.version, real.host, silent.getsockname()[1],
                           real.pid, real.protocol)
        ns.export(stand_in)
        again = threading.Timer(0.5, ns.export, args=(real,))  # the real board exports itself again
        again.start()
        try:
            with self.assertRaises(zel.TimedOut):  # the stand-in, within the limit (the look-up may take its time)
                zel.Board.connect(start=False, timeout=0.3, nameserver=zel.NameServer(timeout=10))
            with zel.Board.connect(start=False, timeout=10) as bb:
                bb.put(P("(real 1)"))
                self.assertEqual(self.board.get(P("(real ?x)")), P("(real 1)"))
        finally:
            again.join()
            silent.close()

    def test_no_board_and_no_start(self):
        with self.assertRaises(Refused):
            zel.Board.connect(session="nobody-here", start=False)


class Token(unittest.TestCase):
    def test_access_token(self):
        support.need_private_network()
        env = support.ServerEnvironment("tokentest")
        board = None
        try:
            token = "s3cret-" + os.urandom(8).hex()
            server = subprocess.Popen([support.program("zelMsgServer"), "-noDaemonize"],
                                      env=dict(os.environ, ZEL_VYNC_TOKEN=token, ZEL_SESSION="tokentest"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                def exported():
                    try:
                        return zel.NameServer().lookup("tokentest", "zelMsgServer", "BB", check_port=True) is not None
                    except zel.ZelError:
                        return False

                support.eventually(exported, what="the token board's export")
                with self.assertRaises(Refused) as cm:
                    zel.Board.connect(start=False, token="")
                self.assertEqual(str(cm.exception), "refused: this service requires an access token")
                with self.assertRaises(Refused) as cm:
                    zel.Board.connect(start=False, token="wrong")
                self.assertIn("did not prove it knows the access token", str(cm.exception))
                os.environ["ZEL_VYNC_TOKEN"] = token
                board = zel.Board.connect(start=False)
                board.put(P("(secret 1)"))
                self.assertEqual(board.get(P("(secret ?x)")), P("(secret 1)"))
            finally:
                if board is not None:
                    board.close()
                server.kill()
                server.wait(10)
                support.stop_servers("tokentest")  # the name server the board started
        finally:
            env.restore()


if __name__ == "__main__":
    unittest.main()

# SPDX-License-Identifier: MIT
"""zel.aio.Board against the real servers (private network namespace)."""

from __future__ import annotations

import asyncio
import unittest

import zel
from zel import BadValue, ConnectionLost, ErrorReply

from . import support
from .test_wire import FakeService, call_frame, reply_frame

P = zel.parse


class AsyncBoard(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls) -> None:
        support.need_private_network()
        support.program("zelMsgServer")
        cls.env = support.ServerEnvironment("aiotest")

    @classmethod
    def tearDownClass(cls) -> None:
        try:
            support.stop_servers("aiotest")
        finally:
            cls.env.restore()

    async def asyncSetUp(self) -> None:
        self.bb = await zel.aio.Board.connect(timeout=10)

    async def asyncTearDown(self) -> None:
        await self.bb.close()

    async def test_calls_and_concurrent_calls(self):
        bb = self.bb
        await bb.put(P("(job 1 build)"))
        self.assertEqual(await bb.read(P("(job ?n ?w)")), P("(job 1 build)"))
        await asyncio.gather(*(bb.put([zel.Symbol("many"), i]) for i in range(100)))
        got = await asyncio.gather(*(bb.get(P("(many ?i)")) for _ in range(100)))
        self.assertCountEqual([g[1] for g in got], range(100))
        self.assertIsNone(await bb.get(P("(many ?i)")))
        self.assertEqual(await bb.replace(P("(job ?n ?w)"), P("(job 2 test)")), P("(job 1 build)"))
        self.assertEqual(await bb.get_all(P("(job ?n ?w)")), [P("(job 2 test)")])
        self.assertEqual(await bb.set_exit_timeout(5, reset=True), 5)
        self.assertEqual(await bb.get_exit_timeout(), 5)
        with self.assertRaises(BadValue):
            await bb.put(7)
        with self.assertRaises(ErrorReply):
            await bb.dput(P("(x 1)"), -1)
        self.assertEqual(await bb.read_all(P("(x ?v)")), [])

    async def test_watch_with_two_clauses_and_a_waiting_get(self):
        bb = self.bb
        async with await zel.aio.Board.connect() as other:
            waiter = asyncio.ensure_future(bb.get(P("(ready ?x)"), wait=20))
            async with bb.watch(P("(ev ?x)"), timeout=10) as any_ev, bb.watch(P("(ev 1)"), count=1) as ev1:
                await other.send(P("(ev 1)"))
                await other.put(P("(ev 2)"))
                got_any = [await any_ev.__anext__(), await any_ev.__anext__()]
                got_one = [cb async for cb in ev1]
            self.assertEqual([c.match for c in got_any], [P("(ev 1)"), P("(ev 2)")])
            self.assertEqual({c.clause_id for c in got_any}, {any_ev.clause_id})
            self.assertEqual(got_one, [zel.Callback(P("(ev 1)"), ev1.clause_id)])
            self.assertFalse(waiter.done())
            await other.put(P("(ready 1)"))
            self.assertEqual(await waiter, P("(ready 1)"))

    async def test_a_board_that_ends_loses_the_connection(self):
        other = await zel.aio.Board.connect()
        await other.exit(0)
        with self.assertRaises(ConnectionLost):
            for _ in range(100):
                await self.bb.read(P("(any ?x)"))
        again = await zel.aio.Board.connect()
        await again.put(P("(after 1)"))
        self.assertEqual(await again.get(P("(after ?x)")), P("(after 1)"))
        await again.close()


class WatchRegistration(unittest.IsolatedAsyncioTestCase):
    async def test_a_call_back_right_behind_the_registration_reply_is_kept(self):
        # The reply of regClauseId (clause 5) and the first call-back of the
        # clause in one segment: the read loop meets the call-back before
        # the watch has filed its queue.
        match = [zel.Symbol("ev"), 1]
        svc = FakeService(reply_frame(1, 5) + call_frame(0, b"zelpyWatch", [match, 5]))
        try:
            bb = await zel.aio.Board._open("127.0.0.1", svc.port, "s", "", None, 5)
            try:
                w = bb.watch(P("(ev ?x)"), timeout=5)
                self.assertEqual(await w.__anext__(), zel.Callback(match, 5))
            finally:
                await bb.close()
        finally:
            svc.close()


if __name__ == "__main__":
    unittest.main()

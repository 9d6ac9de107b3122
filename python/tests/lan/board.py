# SPDX-License-Identifier: MIT
"""The Python client on a host of the LAN, ZEL_NS_HOST naming the name
server of the network. Usage: board.py ACTION [ARG]:
  put TEXT        connect (a board is started on this host when none runs), put TEXT
  read TEXT       read TEXT, waiting up to 20 s; prints it and where the board was reached
  watch TEXT N    print the first N call-backs of the clause TEXT (20 s at most);
                  MARKER (the environment's LAN_MARKER) is created once it is registered
  aread TEXT      as read, with the asyncio client
  tryread TEXT    connect within 5 s and read once: prints the match, or the error
  noserver        Board.connect must fail, naming the name server's host
"""

import asyncio
import os
import sys
import time

import zel

action, arg = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
P = zel.parse

if action == "put":
    with zel.Board.connect(timeout=10) as bb:
        bb.put(P(arg))
elif action == "read":
    with zel.Board.connect(start=False, timeout=10) as bb:
        print(zel.text(bb.read(P(arg), wait=20)), bb._conn.target)
elif action == "watch":
    with zel.Board.connect(start=False, timeout=10) as bb:
        with bb.watch(P(arg), count=int(sys.argv[3]), timeout=20) as w:
            open(os.environ["LAN_MARKER"], "w").close()
            for cb in w:
                print(zel.text(cb.match))
elif action == "aread":
    async def main() -> None:
        async with await zel.aio.Board.connect(start=False, timeout=10) as bb:
            print(zel.text(await bb.read(P(arg), wait=20)))

    asyncio.run(main())
elif action == "tryread":
    try:
        with zel.Board.connect(start=False, timeout=5) as bb:
            print(zel.text(bb.read(P(arg))))
    except zel.ZelError as e:
        print(f"{type(e).__name__}: {e}")
elif action == "noserver":
    t = time.monotonic()
    try:
        zel.Board.connect(timeout=3)
    except zel.Refused as e:
        print(e)
        # Within the time limit, and nothing started here.
        if time.monotonic() - t > 10:
            sys.exit("took %.1f s" % (time.monotonic() - t))
        try:
            zel.NameServer("127.0.0.1", timeout=1).version()
            sys.exit("a name server was started on this host")
        except zel.Refused:
            sys.exit(0)
    sys.exit("connected with the name server cut off")
else:
    sys.exit(__doc__)

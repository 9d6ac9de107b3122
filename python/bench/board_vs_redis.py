#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Put+get round trips per second from one Python process: zel.Board
(put, then get of the same pattern) beside redis-py (LPUSH, then LPOP),
one call at a time and pipelined, on the same machine in one run.

Run it through bench.sh, which gives it a private network namespace and
the built programs; it starts both servers itself and stops them at the end.
Usage: board_vs_redis.py [--seconds S] [--rounds R] [--batch B]
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import zel  # noqa: E402

PAYLOAD = "x" * 32


def rate(run, seconds: float) -> float:
    """Pairs per second of run(n) -> pairs, for about `seconds`."""
    n = 64
    while True:  # grow the step until one takes a tenth of the time
        t0 = time.perf_counter()
        run(n)
        dt = time.perf_counter() - t0
        if dt > seconds / 10 or n > 1 << 20:
            break
        n *= 2
    total, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        total += run(n)
    return total / (time.perf_counter() - t0)


def zel_single(bb: zel.Board):
    pattern = [zel.Symbol("job"), 1, PAYLOAD]
    query = [zel.Symbol("job"), zel.Var("n"), zel.Var("p")]

    def run(n: int) -> int:
        for _ in range(n):
            bb.put(pattern)
            if bb.get(query) is None:
                raise SystemExit("zel: get found nothing")
        return n

    return run


def zel_pipelined(bb: zel.Board, batch: int):
    pattern = [zel.Symbol("job"), 1, PAYLOAD]
    query = [zel.Symbol("job"), zel.Var("n"), zel.Var("p")]

    def run(n: int) -> int:
        done = 0
        while done < n:
            p = bb.pipeline()
            for _ in range(batch):
                p.put(pattern)
            for _ in range(batch):
                p.get(query)
            results = p.execute()
            if results[-1] is None:
                raise SystemExit("zel: pipelined get found nothing")
            done += batch
        return done

    return run


def redis_single(r):
    def run(n: int) -> int:
        for _ in range(n):
            r.lpush("job", PAYLOAD)
            if r.lpop("job") is None:
                raise SystemExit("redis: LPOP found nothing")
        return n

    return run


def redis_pipelined(r, batch: int):
    def run(n: int) -> int:
        done = 0
        while done < n:
            p = r.pipeline(transaction=False)
            for _ in range(batch):
                p.lpush("job", PAYLOAD)
            for _ in range(batch):
                p.lpop("job")
            results = p.execute()
            if results[-1] is None:
                raise SystemExit("redis: pipelined LPOP found nothing")
            done += batch
        return done

    return run


def wait_port(port: int, seconds: float = 10) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0, help="measuring time of each row in each round")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--batch", type=int, default=100, help="puts (pushes) and as many gets (pops) per pipeline")
    ap.add_argument("--cpus", default="auto",
                    help="CLIENT,SERVER: the CPU of this process and the one of every server "
                         "(default: the last two this process may use; 'none' leaves them free)")
    args = ap.parse_args()
    client_cpu = server_cpu = None
    if args.cpus != "none":
        allowed = sorted(os.sched_getaffinity(0))
        if args.cpus == "auto":
            if len(allowed) >= 2:
                client_cpu, server_cpu = allowed[-2], allowed[-1]
        else:
            client_cpu, server_cpu = (int(c) for c in args.cpus.split(","))
    if server_cpu is not None:
        os.sched_setaffinity(0, {server_cpu})  # the servers started below inherit it
    if os.environ.get("ZEL_IN_NETNS") != "1":
        raise SystemExit("run this through python/bench/bench.sh (it needs a private network namespace)")
    try:
        import redis
    except ImportError:
        raise SystemExit("redis-py is missing: scripts/deps.sh --bench installs python3-redis")
    tmp = tempfile.mkdtemp(prefix="zelpy-bench-")
    os.environ["ZEL_TMP_DIR"] = tmp
    os.environ["ZEL_SESSION"] = "bench"
    redis_server = shutil.which("redis-server")
    if not redis_server:
        raise SystemExit("redis-server is missing: scripts/deps.sh --bench installs it")
    rs = subprocess.Popen([redis_server, "--port", "6379", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bb = None
    try:
        wait_port(6379)
        r = redis.Redis(host="127.0.0.1", port=6379)
        r.delete("job")
        bb = zel.Board.connect()
        if client_cpu is not None:
            os.sched_setaffinity(0, {client_cpu})
        rows = {
            "zel put+get": zel_single(bb),
            "redis-py LPUSH+LPOP": redis_single(r),
            f"zel pipeline of {args.batch}+{args.batch}": zel_pipelined(bb, args.batch),
            f"redis-py pipeline of {args.batch}+{args.batch}": redis_pipelined(r, args.batch),
        }
        figures = {k: [] for k in rows}
        for _ in range(args.rounds):
            for name, run in rows.items():  # interleaved, so drift hits every row alike
                figures[name].append(rate(run, args.seconds))
        pinned = f"client on CPU {client_cpu}, servers on CPU {server_cpu}" if client_cpu is not None else "unpinned"
        print(f"# {platform.python_implementation()} {platform.python_version()}, redis-py {redis.__version__}, "
              f"{args.rounds} rounds of {args.seconds} s, {pinned}, load average {os.getloadavg()[0]:.1f}; "
              "median (min-max) pairs/s")
        print(f"{'':34} {'pairs/s':>10} {'min':>10} {'max':>10}")
        for name, f in figures.items():
            print(f"{name:34} {statistics.median(f):10.0f} {min(f):10.0f} {max(f):10.0f}")
        single = statistics.median(figures["zel put+get"]) / statistics.median(figures["redis-py LPUSH+LPOP"])
        names = list(figures)
        piped = statistics.median(figures[names[2]]) / statistics.median(figures[names[3]])
        print(f"zel / redis-py: {single:.2f} one at a time, {piped:.2f} pipelined")
    finally:
        if bb is not None:
            try:
                bb.exit(0)
            except zel.ZelError:
                pass
        try:
            zel.NameServer(timeout=2).die()
        except zel.ZelError:
            pass
        rs.terminate()
        rs.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

"""WorkQueue handing tasks from an owner process to 4 thief processes, against
what a Python user would otherwise use to fan work out.

Each transport hands out the same count of 8-byte tasks (the integers 0..N-1)
to 4 worker processes that sum them; the figure is tasks handed out per
second, from the start signal to the last worker's end. Also: one thread's
push+pop pair, in nanoseconds, against collections.deque under a lock.

    python bench/bench_workqueue.py [--items N]
"""

import argparse
import collections
import concurrent.futures
import multiprocessing as mp
import os
import struct
import tempfile
import threading
import time

import _quenzal

WORKERS = 4
RUN = 256
STEAL = 64


# ---------------------------------------------------------------- WorkQueue

def thief(path, go, done, out):
    q = _quenzal.WorkQueue.steal_from(path)
    unpack = struct.Struct("<Q").unpack
    total = 0
    go.wait()
    while True:
        got = q.steal_many(STEAL)
        if got:
            total += sum(unpack(g)[0] for g in got)
        elif done.is_set():
            got = q.steal_many(STEAL)
            if not got:
                break
            total += sum(unpack(g)[0] for g in got)
    out.put(total)


def workqueue_rate(ctx, n, tmp):
    path = os.path.join(tmp, "queue.bin")
    q = _quenzal.WorkQueue(path, capacity=4096, thieves=WORKERS)
    go, done, out = ctx.Event(), ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=thief, args=(path, go, done, out)) for _ in range(WORKERS)]
    for p in procs:
        p.start()
    pack = struct.Struct("<Q").pack
    tasks = [pack(i) for i in range(n)]
    time.sleep(0.5)
    start = time.perf_counter()
    go.set()
    at = 0
    while at < n:
        at += q.push_many(tasks[at:at + RUN])
    done.set()
    total = sum(out.get() for _ in procs)
    elapsed = time.perf_counter() - start
    for p in procs:
        p.join()
    assert total == n * (n - 1) // 2, total
    return n / elapsed


# ---------------------------------------------------------------- alternatives

def trivial(x):
    return x


def pool_rate(ctx, n):
    with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=ctx) as pool:
        list(pool.map(trivial, range(WORKERS)))  # workers up
        start = time.perf_counter()
        total = sum(pool.map(trivial, range(n), chunksize=STEAL))
        elapsed = time.perf_counter() - start
    assert total == n * (n - 1) // 2
    return n / elapsed


def queue_worker(tasks, out, joinable):
    total = 0
    while True:
        t = tasks.get()
        if joinable:
            tasks.task_done()
        if t is None:
            break
        total += t
    out.put(total)


def fanout_rate(ctx, n, joinable):
    tasks = ctx.JoinableQueue() if joinable else ctx.Queue()
    out = ctx.Queue()
    procs = [ctx.Process(target=queue_worker, args=(tasks, out, joinable)) for _ in range(WORKERS)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    start = time.perf_counter()
    for i in range(n):
        tasks.put(i)
    for _ in procs:
        tasks.put(None)
    total = sum(out.get() for _ in procs)
    elapsed = time.perf_counter() - start
    for p in procs:
        p.join()
    assert total == n * (n - 1) // 2
    return n / elapsed


# ---------------------------------------------------------------- one thread

def pair_ns(push, pop, rounds=300_000):
    item = b"12345678"
    start = time.perf_counter()
    for _ in range(rounds):
        push(item)
        pop()
    return (time.perf_counter() - start) / rounds * 1e9


def locked_deque_pair():
    d, lock = collections.deque(), threading.Lock()

    def push(x):
        with lock:
            d.append(x)

    def pop():
        with lock:
            return d.pop()
    return push, pop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=1_000_000)
    args = parser.parse_args()
    n = args.items
    ctx = mp.get_context("spawn")

    with tempfile.TemporaryDirectory() as tmp:
        run(ctx, n, tmp)


def run(ctx, n, tmp):
    ours = workqueue_rate(ctx, n, tmp)
    rows = [
        ("tasks/s, 4 thieves vs ProcessPoolExecutor.map(chunksize=64)", ours, pool_rate(ctx, n)),
        ("tasks/s, 4 thieves vs multiprocessing.Queue fan-out", ours, fanout_rate(ctx, n, False)),
        ("tasks/s, 4 thieves vs JoinableQueue fan-out", ours, fanout_rate(ctx, n, True)),
    ]
    q = _quenzal.WorkQueue(os.path.join(tmp, "q.bin"))
    d = _quenzal.Deque(os.path.join(tmp, "d.bin"), 1024, 8)
    base = pair_ns(*locked_deque_pair())
    one = [
        ("ns per push+pop, WorkQueue vs locked collections.deque", pair_ns(q.push, q.pop), base),
        ("ns per push+pop, Deque(8-byte) vs locked collections.deque", pair_ns(d.push, d.pop), base),
    ]
    print(f"{n} tasks, {WORKERS} workers; loky and mpire not measured (not installed)")
    print(f"{'operation':64} {'ours':>14} {'alternative':>14} {'ratio':>8}")
    for name, a, b in rows:
        print(f"{name:64} {a:14,.0f} {b:14,.0f} {a / b:7.1f}x")
    for name, a, b in one:
        print(f"{name:64} {a:14,.0f} {b:14,.0f} {a / b:7.2f}x")


if __name__ == "__main__":
    main()

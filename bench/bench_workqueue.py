"""WorkQueue handing tasks from an owner process to 4 thief processes, against
what a Python user would otherwise use to fan work out.

Each transport hands out the same count of 8-byte tasks (the integers 0..N-1)
to 4 worker processes that sum them; the figure is tasks handed out per
second, from the start signal to the last worker's end, the best of three
runs, ours and the peers' runs taken in turn. Also: one thread's
push+pop pair, in nanoseconds, against collections.deque under a lock.

    python bench/bench_workqueue.py [--items N]
"""

import collections
import concurrent.futures
import os
import struct
import tempfile
import threading
import time

import _quenzal
import harness

WORKERS = 4
RUN = 256
STEAL = 64


# ---------------------------------------------------------------- WorkQueue

def thief(path, done, start):
    q = _quenzal.WorkQueue.steal_from(path)
    unpack = struct.Struct("<Q").unpack
    total = 0
    start()
    while True:
        got = q.steal_many(STEAL)
        if got:
            total += sum(unpack(g)[0] for g in got)
        elif done.is_set():
            got = q.steal_many(STEAL)
            if not got:
                break
            total += sum(unpack(g)[0] for g in got)
    return total


def workqueue_rate(ctx, n, tmp):
    """This process owns the queue and pushes; the thieves take."""
    path = os.path.join(tmp, f"queue-{time.monotonic_ns()}.bin")
    q = _quenzal.WorkQueue(path, capacity=4096, thieves=WORKERS)
    done = ctx.Event()
    pack = struct.Struct("<Q").pack
    tasks = [pack(i) for i in range(n)]
    with harness.Group([(thief, (path, done))] * WORKERS, ctx) as group:
        group.ready()
        start = group.release()
        at = 0
        while at < n:
            at += q.push_many(tasks[at:at + RUN])
        done.set()
        total = sum(group.finish().values)
        elapsed = time.perf_counter() - start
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


def queue_worker(tasks, joinable, start):
    start()
    total = 0
    while True:
        t = tasks.get()
        if joinable:
            tasks.task_done()
        if t is None:
            break
        total += t
    return total


def fanout_rate(ctx, n, joinable):
    tasks = ctx.JoinableQueue() if joinable else ctx.Queue()
    with harness.Group([(queue_worker, (tasks, joinable))] * WORKERS, ctx) as group:
        group.ready()
        start = group.release()
        for i in range(n):
            tasks.put(i)
        for _ in range(WORKERS):
            tasks.put(None)
        total = sum(group.finish().values)
        elapsed = time.perf_counter() - start
    assert total == n * (n - 1) // 2
    return n / elapsed


# ---------------------------------------------------------------- one thread

def pair_ns(push, pop):
    """A measure: ns per push+pop pair over 300,000 pairs, after a warm-up."""
    item = b"12345678"

    def cycle():
        push(item)
        pop()
    for _ in range(10_000):
        cycle()
    return harness.ns_each(300_000, cycle)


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
    args = harness.parse(harness.parser(__doc__, items=1_000_000))
    n = args.items
    ctx = harness.context()
    with tempfile.TemporaryDirectory() as tmp:
        best = harness.side_by_side({"ours": lambda: workqueue_rate(ctx, n, tmp),
                                     "pool": lambda: pool_rate(ctx, n),
                                     "queue": lambda: fanout_rate(ctx, n, False),
                                     "joinable": lambda: fanout_rate(ctx, n, True)})
        table = harness.Table(f"WorkQueue, {n} tasks, {WORKERS} workers", "tasks/s",
                              note="loky and mpire not measured (not installed)")
        table.row("4 thieves", best["ours"], "ProcessPoolExecutor.map(chunksize=64)", best["pool"])
        table.row("4 thieves", best["ours"], "multiprocessing.Queue fan-out", best["queue"])
        table.row("4 thieves", best["ours"], "JoinableQueue fan-out", best["joinable"])
        table.show()
        q = _quenzal.WorkQueue(os.path.join(tmp, "q.bin"))
        d = _quenzal.Deque(os.path.join(tmp, "d.bin"), 1024, 8)
        best = harness.side_by_side({"deque": pair_ns(*locked_deque_pair()), "WorkQueue": pair_ns(q.push, q.pop),
                                     "Deque": pair_ns(d.push, d.pop)}, lower=True)
        table = harness.Table("one thread", "ns per push+pop", lower_is_better=True)
        table.row("WorkQueue", best["WorkQueue"], "locked collections.deque", best["deque"])
        table.row("Deque(8-byte)", best["Deque"], "locked collections.deque", best["deque"])
        table.show()


if __name__ == "__main__":
    main()

"""TopologyMap against what a Python user would otherwise count sends in:
a `multiprocessing.Array('Q', n*n)` under its lock and a
`multiprocessing.Manager().dict()` (4 processes recording at once), and a
`collections.Counter` behind a `threading.Lock` (one process, batches).

n = 64 participants. `record_send` from 4 processes, --sends calls each (the
Manager fewer); `record_many` of --batch pairs per call in one process
against the Counter's `update` under its lock; `recommend` at n = 64 (two
scans of the 4,096 counters). Best of --runs, ours and the peers
interleaved run by run.

    python bench/bench_topology.py [--sends N] [--batch N] [--runs N]
"""

import collections
import os
import random
import shutil
import tempfile
import threading
import time

import harness

N = 64
PROCESSES = 4


def scratch():
    return tempfile.mkdtemp(prefix="bench-topology-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def pairs(count, seed):
    rng = random.Random(seed)
    return [(rng.randrange(N), rng.randrange(N)) for _ in range(count)]


def send_ours(path, count, seed, start):
    import _quenzal
    t = _quenzal.TopologyMap.open(path, N)
    todo = pairs(count, seed)
    start()
    a = time.perf_counter()
    for s, r in todo:
        t.record_send(s, r)
    return a, time.perf_counter()


def send_array(array, count, seed, start):
    todo = pairs(count, seed)
    start()
    a = time.perf_counter()
    for s, r in todo:
        with array.get_lock():
            array[s * N + r] += 1
    return a, time.perf_counter()


def send_manager(shared, count, seed, start):
    todo = pairs(count, seed)
    start()
    a = time.perf_counter()
    for s, r in todo:
        # The Manager's dict has no atomic add: a shared lock would cost more
        # still, so this is the lower bound of what it takes.
        key = s * N + r
        shared[key] = shared.get(key, 0) + 1
    return a, time.perf_counter()


def batches_ours(path, batch, rounds, start):
    import _quenzal
    t = _quenzal.TopologyMap.open(path, N)
    todo = pairs(batch, 5)
    start()
    a = time.perf_counter()
    for _ in range(rounds):
        t.record_many(todo)
    return batch * rounds / (time.perf_counter() - a)


def batches_counter(batch, rounds, start):
    counts = collections.Counter()
    lock = threading.Lock()
    todo = pairs(batch, 5)
    start()
    a = time.perf_counter()
    for _ in range(rounds):
        with lock:
            counts.update(todo)
    return batch * rounds / (time.perf_counter() - a)


def main():
    args = harness.parse(harness.parser(__doc__, sends=100_000, array_sends=50_000, manager_sends=3_000,
                                        batch=10_000, rounds=50))
    where = scratch()
    try:
        import _quenzal
        path = os.path.join(where, "t")
        t = _quenzal.TopologyMap(path, N)
        ctx = harness.context()
        array = ctx.Array("Q", N * N)
        with ctx.Manager() as manager:
            shared = manager.dict()

            def run(worker, extra, count):
                done = harness.together([(worker, (*extra, count, p)) for p in range(PROCESSES)])
                return harness.rate_over(PROCESSES * count, done.values)

            sends = harness.side_by_side({
                "ours": lambda: run(send_ours, (path,), args.sends),
                "array": lambda: run(send_array, (array,), args.array_sends),
                "manager": lambda: run(send_manager, (shared,), args.manager_sends),
            })
        many = harness.side_by_side({
            "ours": lambda: harness.together([(batches_ours, (path, args.batch, args.rounds))]).values[0],
            "counter": lambda: harness.together([(batches_counter, (args.batch, args.rounds))]).values[0],
        })
        t.record_many([(s, r) for s in range(N) for r in range(N) if (s * 7 + r) % 5 == 0])
        recommend_ns = harness.ns_per(t.recommend, 200)

        table = harness.Table(f"TopologyMap, {N} participants", "sends/s")
        table.row(f"record_send, {PROCESSES} processes", sends["ours"], "Array('Q', n*n) under its lock",
                  sends["array"], goal=5)
        table.row(f"record_send, {PROCESSES} processes", sends["ours"], "Manager().dict()", sends["manager"],
                  goal=100)
        table.row("record_many, one process", many["ours"], "Counter.update under a Lock", many["counter"],
                  goal=0.5)
        table.show()
        table = harness.Table("TopologyMap.recommend, one thread", "us", lower_is_better=True)
        table.figure(f"recommend at n = {N}", recommend_ns / 1000)
        table.show()
    finally:
        shutil.rmtree(where)


if __name__ == "__main__":
    main()

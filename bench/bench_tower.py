"""Tower against what a Python user would otherwise use to reach a value by
number from several processes: sqlite3 (SELECT by rowid, WAL, on /dev/shm)
and a `multiprocessing.Manager().list()` indexed by position.

8-byte values; towers of depth 1 (the leaf alone) and 3 (two link levels);
--ops appends, then as many gets of random paths, one call each, in one
process; and `get_many` of 10,000 paths per call. Slow peers run fewer calls
(a rate is a rate). Best of --runs, ours and the peers interleaved.

    python bench/bench_tower.py [--ops N] [--runs N]
"""

import os
import random
import shutil
import sqlite3
import struct
import tempfile
import time

import harness

BATCH = 10_000


def scratch():
    return tempfile.mkdtemp(prefix="bench-tower-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def ours(depth, ops, start):
    import _quenzal
    where = scratch()
    try:
        levels = [(os.path.join(where, f"level{i}"), ops) for i in range(depth - 1)]
        t = _quenzal.Tower(os.path.join(where, "leaf"), ops, 8, levels)
        values = [struct.pack("<Q", n) for n in range(ops)]
        start()
        a = time.perf_counter()
        paths = [t.append(v) for v in values]
        b = time.perf_counter()
        random.Random(3).shuffle(paths)
        c = time.perf_counter()
        for p in paths:
            t.get(p)
        d = time.perf_counter()
        batch = paths[:BATCH]
        e = time.perf_counter()
        rounds = max(1, ops // BATCH)
        for _ in range(rounds):
            t.get_many(batch)
        f = time.perf_counter()
        return ops / (b - a), ops / (d - c), rounds * len(batch) / (f - e)
    finally:
        shutil.rmtree(where)


def lite(ops, start):
    where = scratch()
    try:
        db = sqlite3.connect(os.path.join(where, "t.db"), isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=OFF")
        db.execute("CREATE TABLE t (v BLOB)")
        values = [struct.pack("<Q", n) for n in range(ops)]
        start()
        a = time.perf_counter()
        rows = [db.execute("INSERT INTO t(v) VALUES (?)", (v,)).lastrowid for v in values]
        b = time.perf_counter()
        random.Random(3).shuffle(rows)
        c = time.perf_counter()
        for r in rows:
            db.execute("SELECT v FROM t WHERE rowid = ?", (r,)).fetchone()
        d = time.perf_counter()
        return ops / (b - a), ops / (d - c)
    finally:
        shutil.rmtree(where)


def managed(shared, ops, start):
    values = [struct.pack("<Q", n) for n in range(ops)]
    start()
    a = time.perf_counter()
    for v in values:
        shared.append(v)
    b = time.perf_counter()
    where = list(range(len(shared) - ops, len(shared)))
    random.Random(3).shuffle(where)
    c = time.perf_counter()
    for i in where:
        shared[i]
    d = time.perf_counter()
    return ops / (b - a), ops / (d - c)


def best(runs, k):
    return max(r[k] for r in runs)


def main():
    args = harness.parse(harness.parser(__doc__, ops=200_000, peer_ops=20_000, manager_ops=2_000))
    table = harness.Table("Tower, 8-byte values", "calls/s")
    with harness.context().Manager() as manager:
        shared = manager.list()
        for depth in (1, 3):
            runs = {"ours": [], "sqlite3": [], "manager": []}
            for _ in range(harness.RUNS):
                runs["ours"].append(harness.together([(ours, (depth, args.ops))]).values[0])
                runs["sqlite3"].append(harness.together([(lite, (args.peer_ops,))]).values[0])
                runs["manager"].append(harness.together([(managed, (shared, args.manager_ops))]).values[0])
            tag = f", depth {depth}"
            table.row("get" + tag, best(runs["ours"], 1), "sqlite3 SELECT by rowid", best(runs["sqlite3"], 1), goal=5)
            table.row("get" + tag, best(runs["ours"], 1), "Manager().list()[i]", best(runs["manager"], 1), goal=50)
            table.row("append" + tag, best(runs["ours"], 0), "sqlite3 INSERT", best(runs["sqlite3"], 0))
            table.row("append" + tag, best(runs["ours"], 0), "Manager().list().append", best(runs["manager"], 0))
            table.figure("get_many, paths per second" + tag, best(runs["ours"], 2), unit="paths/s")
    table.show()


if __name__ == "__main__":
    main()

"""Universal (the set of 64-bit integers, in its map form) against what a
Python user would otherwise share between processes.

100,000 random integers; every workload runs in a fresh spawned process that
attaches to a store made beforehand, best of three, the peers interleaved run
by run:

    Universal                              map form, capacity 2^18
    multiprocessing.Manager().dict()       a proxy call per operation (a
                                           tenth of the values)
    sqlite3, WAL, on /dev/shm              INTEGER PRIMARY KEY, INSERT OR
                                           IGNORE; executemany in one
                                           transaction for the batch
    set under a threading.Lock             one process: the floor

Besides: list against map lookups at 8, 64, 512 and 4096 values (where the
list stops paying), and the seconds of a 10^6-value move from the list form
to the map form.

    python bench/bench_universal.py [--values N] [--runs R]
"""

import os
import random
import shutil
import tempfile
import threading
import time

import harness

SHM = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
CAPACITY = 1 << 18


def values_of(n, seed=1):
    rng = random.Random(seed)
    return list({rng.getrandbits(64): None for _ in range(n)})


def clock(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def rates(n, insert, contains, insert_many, contains_many, values, fresh=None):
    """Calls per second of each workload on `values` (the batch workloads in
    values per second). `fresh()` empties the store between the two inserts."""
    out = {}
    out["insert"] = n / clock(lambda: [insert(v) for v in values])
    out["contains"] = n / clock(lambda: [contains(v) for v in values])
    out["contains_many"] = n / clock(lambda: contains_many(values))
    if fresh is not None:
        fresh()
    out["insert_many"] = n / clock(lambda: insert_many(values))
    return out


# ---------------------------------------------------------------- workers (fresh processes)

def ours(path, n, start):
    import _quenzal as qz
    values = values_of(n)
    s = qz.Universal.open(path, CAPACITY)
    start()
    got = rates(n, s.insert, s.contains, s.insert_many, s.contains_many, values, fresh=s.clear)
    assert len(s) == n
    return got


def manager(shared, n, start):
    values = values_of(n)
    start()

    def put(v):
        shared[v] = None

    return rates(n, put, shared.__contains__, lambda vs: shared.update(dict.fromkeys(vs)),
                 lambda vs: [v in shared for v in vs], values, fresh=shared.clear)


def lite(path, n, start):
    import sqlite3
    values = [v >> 1 for v in values_of(n)]  # INTEGER is signed 64-bit
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    start()
    put, get = "INSERT OR IGNORE INTO s (v) VALUES (?)", "SELECT 1 FROM s WHERE v = ?"

    def insert_many(vs):
        db.execute("BEGIN")
        db.executemany(put, ((v,) for v in vs))
        db.execute("COMMIT")

    got = rates(n, lambda v: db.execute(put, (v,)), lambda v: db.execute(get, (v,)).fetchone() is not None,
                insert_many, lambda vs: [db.execute(get, (v,)).fetchone() is not None for v in vs], values,
                fresh=lambda: db.execute("DELETE FROM s"))
    db.close()
    return got


def locked_set(n, start):
    values = values_of(n)
    lock = threading.Lock()
    s = set()
    start()

    def insert(v):
        with lock:
            s.add(v)

    def contains(v):
        with lock:
            return v in s

    def insert_many(vs):
        with lock:
            s.update(vs)

    def contains_many(vs):
        with lock:
            return [v in s for v in vs]

    return rates(n, insert, contains, insert_many, contains_many, values, fresh=s.clear)


def crossover(directory, sizes, runs, start):
    """ns per lookup, list and map forms, at each size (found and absent
    values alternating), the two forms' runs taken in turn."""
    import itertools
    import _quenzal as qz
    harness.RUNS = runs
    start()
    out = {}
    for size in sizes:
        measures = {}
        for form in ("list", "map"):
            s = qz.Universal(os.path.join(directory, f"x{size}{form}"), max(size * 2, 2))
            values = values_of(size, seed=size)
            s.insert_many(values)
            if form == "map":
                s.migrate_to("map")
            it = itertools.cycle([values[i % size] if i % 2 == 0 else i for i in range(1024)])
            contains = s.contains
            for _ in range(2_000):  # warm
                contains(next(it))
            measures[form] = harness.ns_each(2_000, lambda contains=contains, it=it: contains(next(it)))
        best = harness.side_by_side(measures, lower=True)
        out.update({(size, form): best[form] for form in measures})
    return out


def migration(directory, n, start):
    """Seconds of one move of n values from the list form to the map form,
    on a set of its own (its files removed afterwards)."""
    import _quenzal as qz
    path = os.path.join(directory, f"big{os.getpid()}")
    s = qz.Universal(path, n)
    s.insert_many(range(n))
    start()
    took = clock(lambda: s.migrate_to("map"))
    assert len(s) == n and s.strategy == "map"
    del s
    for name in os.listdir(directory):
        if name.startswith(f"big{os.getpid()}"):
            os.unlink(os.path.join(directory, name))
    return took


# ---------------------------------------------------------------- main

def fresh_stores(directory, n, shared):
    import _quenzal as qz
    import sqlite3
    for name in os.listdir(directory):
        os.unlink(os.path.join(directory, name))
    ours_path = os.path.join(directory, "set")
    qz.Universal(ours_path, CAPACITY).migrate_to("map")
    lite_path = os.path.join(directory, "set.db")
    db = sqlite3.connect(lite_path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE s (v INTEGER PRIMARY KEY)")
    db.commit()
    db.close()
    shared.clear()
    return ours_path, lite_path


def main():
    args = harness.parse(harness.parser(__doc__, values=100_000))
    n = args.values
    slow = max(n // 10, 1)
    directory = tempfile.mkdtemp(prefix="bench-universal-", dir=SHM)
    try:
        with harness.context().Manager() as m:
            shared = m.dict()

            def run(worker, *a):
                def measure():
                    ours_path, lite_path = fresh_stores(directory, n, shared)
                    paths = {"ours": ours_path, "lite": lite_path}
                    return harness.together([(worker, tuple(paths.get(x, x) for x in a))]).values[0]
                return measure

            results = harness.side_by_side({"ours": run(ours, "ours", n), "manager": run(manager, shared, slow),
                                            "sqlite3": run(lite, "lite", n), "set": run(locked_set, n)})

        table = harness.Table(f"Universal (map form), {n:,} values, one process attached", "calls/s")
        goals = {"contains": {"Manager().dict()": 100, "sqlite3": 10}, "insert_many": {"sqlite3": 5},
                 "contains_many": {"set + Lock": 1 / 3}}
        peers = {"Manager().dict()": "manager", "sqlite3": "sqlite3", "set + Lock": "set"}
        for work in ("insert", "contains", "insert_many", "contains_many"):
            for peer, key in peers.items():
                table.row(work, results["ours"][work], peer, results[key][work], goal=goals.get(work, {}).get(peer))
        table.show()

        sizes = (8, 64, 512, 4096)
        cross = harness.together([(crossover, (directory, sizes, harness.RUNS))]).values[0]
        t2 = harness.Table("Universal lookups, list form against map form", "ns per contains",
                           lower_is_better=True)
        for size in sizes:
            t2.row(f"{size} values", cross[(size, "map")], "list form", cross[(size, "list")],
                   note="map form first; ratio > 1: the map is quicker")
        t2.show()

        moved = harness.best_of(lambda: harness.together([(migration, (directory, 1_000_000))]).values[0],
                                lower=True)
        t3 = harness.Table("Universal move, list to map", "s", lower_is_better=True)
        t3.figure("1,000,000 values", moved, unit="s")
        t3.show()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

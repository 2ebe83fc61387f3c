"""HandleTable against what a Python user would otherwise use to hand small
values around by number between processes: a `multiprocessing.Manager().dict()`
and sqlite3 (a rowid table, WAL, on /dev/shm, a commit per insert and per
remove), with a dict behind a threading.Lock as the floor of one process.

44-byte values; each worker inserts --ops values, reads them back in random
order, then removes them, one call each; 1 and 4 processes. `get_many` reads
10,000 handles in one call. Rates are calls per second over all processes;
slow peers run fewer calls (a rate is a rate). Best of --runs, ours and the
peers interleaved.

    python bench/bench_handle_table.py [--ops N] [--runs N]
"""

import os
import random
import shutil
import sqlite3
import tempfile
import threading
import time

import harness

VALUE = b"v" * 44
BATCH = 10_000


class Ours:
    name = "HandleTable"

    def __init__(self, where, capacity):
        import _quenzal
        self.t = _quenzal.HandleTable(os.path.join(where, "table"), capacity)

    def insert(self, value):
        return self.t.insert(value)

    def get(self, handle):
        return self.t.get(handle)

    def remove(self, handle):
        return self.t.remove(handle)

    def get_many(self, handles):
        return self.t.get_many(handles)


class Sqlite:
    name = "sqlite3"

    def __init__(self, where, capacity):
        # The file is made, in WAL mode, before the workers start (make()):
        # switching the journal mode takes the whole file, and four workers
        # switching it at once answer "database is locked".
        self.db = sqlite3.connect(os.path.join(where, "table.db"), isolation_level=None, timeout=60)
        self.db.execute("PRAGMA synchronous=OFF")

    @staticmethod
    def make(where):
        db = sqlite3.connect(os.path.join(where, "table.db"), isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE t (v BLOB)")
        db.close()

    def insert(self, value):
        return self.db.execute("INSERT INTO t(v) VALUES (?)", (value,)).lastrowid

    def get(self, handle):
        row = self.db.execute("SELECT v FROM t WHERE rowid = ?", (handle,)).fetchone()
        return row and row[0]

    def remove(self, handle):
        self.db.execute("DELETE FROM t WHERE rowid = ?", (handle,))


class ManagerDict:
    name = "Manager().dict()"

    def __init__(self, where, capacity, shared):
        self.d = shared
        self.next = 0
        self.prefix = os.getpid() << 32

    def insert(self, value):
        self.next += 1
        key = self.prefix | self.next
        self.d[key] = value
        return key

    def get(self, handle):
        return self.d.get(handle)

    def remove(self, handle):
        return self.d.pop(handle, None)


class LockedDict:
    name = "dict + Lock"

    def __init__(self, where, capacity):
        self.d = {}
        self.lock = threading.Lock()
        self.next = 0

    def insert(self, value):
        with self.lock:
            self.next += 1
            self.d[self.next] = value
            return self.next

    def get(self, handle):
        with self.lock:
            return self.d.get(handle)

    def remove(self, handle):
        with self.lock:
            return self.d.pop(handle, None)

    def get_many(self, handles):
        with self.lock:
            get = self.d.get
            return [get(h) for h in handles]


def phases(store, where, ops, capacity, shared, start):
    """One worker: inserts, gets, removes; answers the three (start, end) spans."""
    if store == "Manager().dict()":
        s = ManagerDict(where, capacity, shared)
    else:
        s = {"HandleTable": Ours, "sqlite3": Sqlite}[store](where, capacity)
    order = list(range(ops))
    random.Random(os.getpid()).shuffle(order)
    start()
    t0 = time.perf_counter()
    handles = [s.insert(VALUE) for _ in range(ops)]
    t1 = time.perf_counter()
    for i in order:
        s.get(handles[i])
    t2 = time.perf_counter()
    for i in order:
        s.remove(handles[i])
    t3 = time.perf_counter()
    return (t0, t1), (t1, t2), (t2, t3)


def run(store, processes, ops, capacity, manager=None):
    """(insert, get, remove) calls per second of one run of `processes`
    workers on a fresh store."""
    where = tempfile.mkdtemp(prefix="bench-handles-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        if store == "HandleTable":
            import _quenzal
            _quenzal.HandleTable(os.path.join(where, "table"), capacity)
        elif store == "sqlite3":
            Sqlite.make(where)
        done = harness.together([(phases, (store, where, ops, capacity, manager)) for _ in range(processes)])
        spans = done.values
        return tuple(harness.rate_over(processes * ops, [s[k] for s in spans]) for k in range(3))
    finally:
        shutil.rmtree(where)


def one_process_floor(ops):
    s = LockedDict(None, 0)
    t0 = time.perf_counter()
    handles = [s.insert(VALUE) for _ in range(ops)]
    t1 = time.perf_counter()
    for h in handles:
        s.get(h)
    t2 = time.perf_counter()
    for h in handles:
        s.remove(h)
    t3 = time.perf_counter()
    return ops / (t1 - t0), ops / (t2 - t1), ops / (t3 - t2)


def get_many_rate(store):
    where = tempfile.mkdtemp(prefix="bench-handles-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        s = Ours(where, BATCH) if store == "HandleTable" else LockedDict(where, BATCH)
        handles = [s.insert(VALUE) for _ in range(BATCH)]
        random.Random(5).shuffle(handles)
        return BATCH * 1e9 / harness.ns_per(lambda: s.get_many(handles), 50)
    finally:
        shutil.rmtree(where)


def main():
    args = harness.parse(harness.parser(__doc__, ops=100_000, peer_ops=10_000, manager_ops=2_000))
    ops = args.ops
    table = harness.Table("HandleTable, 44-byte values", "calls/s")
    ctx = harness.context()
    with ctx.Manager() as manager:
        shared = manager.dict()
        for processes in (1, 4):
            # Run by run, ours and the peers interleaved; the best of each phase.
            measures = {"ours": lambda: run("HandleTable", processes, ops, processes * ops),
                        "sqlite3": lambda: run("sqlite3", processes, args.peer_ops, 0),
                        "manager": lambda: run("Manager().dict()", processes, args.manager_ops, 0, shared)}
            if processes == 1:
                measures["floor"] = lambda: one_process_floor(ops)
            best = harness.side_by_side(measures)
            ours, lite, mgr = best["ours"], best["sqlite3"], best["manager"]
            where = f", {processes} process{'es' if processes > 1 else ''}"
            table.row("get" + where, ours[1], "Manager().dict()", mgr[1], goal=100)
            table.row("get" + where, ours[1], "sqlite3", lite[1], goal=10)
            table.row("insert" + where, ours[0], "sqlite3", lite[0], goal=20)
            table.row("remove" + where, ours[2], "sqlite3", lite[2], goal=20)
            table.row("insert" + where, ours[0], "Manager().dict()", mgr[0])
            if processes == 1:
                table.row("get, 1 process", ours[1], "dict + Lock", best["floor"][1])
    many = harness.side_by_side({"ours": lambda: get_many_rate("HandleTable"),
                                 "floor": lambda: get_many_rate("dict + Lock")})
    table.row("get_many of 10,000", many["ours"], "dict + Lock", many["floor"], goal=1 / 3)
    table.show()


if __name__ == "__main__":
    main()

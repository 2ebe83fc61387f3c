"""BTreeMap against what a Python user would otherwise use for an ordered map
that several processes share: lmdb and sqlite3 (WAL, WITHOUT ROWID) on
/dev/shm, and, in one process only, sortedcontainers.SortedDict and a dict
behind a threading.Lock.

A store holds --entries entries (8-byte big-endian keys, 16-byte values);
each timed phase runs --ops single calls on a store already filled to
entries - ops, so every peer works at the same size:

  random inserts, sequential inserts (ascending keys past the filled ones),
  random lookups from a second process (the writer idle, then busy writing
  in a third), and an ordered drain (smallest key, then remove it).

lmdb turns the interpreter lock on when imported, so it is only ever
imported in processes of its own; every store is timed in a fresh process.
Best of --runs (3), ours and the peers interleaved run by run; goals
printed beside the ratios.

    python bench/bench_btree.py [--entries N] [--ops N] [--runs N]
"""

import os
import random
import shutil
import sqlite3
import struct
import tempfile
import threading
import time

import harness

VALUE = b"v" * 16


def k8(n):
    return struct.pack(">Q", n)


# ---------------------------------------------------------------- stores

class Ours:
    name = "BTreeMap"

    def __init__(self, path, entries, create):
        import _quenzal
        capacity = entries // 4 + 64
        self.m = (_quenzal.BTreeMap if create else _quenzal.BTreeMap.open)(path, capacity, 8, 16)

    def load(self, keys):
        for i in range(0, len(keys), 10_000):
            self.m.insert_many([(k, VALUE) for k in keys[i:i + 10_000]])

    def timed_inserts(self, keys):
        insert = self.m.insert
        t = time.perf_counter()
        for k in keys:
            insert(k, VALUE)
        return time.perf_counter() - t

    def timed_gets(self, keys):
        get = self.m.get
        t = time.perf_counter()
        for k in keys:
            get(k)
        return time.perf_counter() - t

    def timed_drain(self, n):
        first, remove = self.m.first, self.m.remove
        t = time.perf_counter()
        for _ in range(n):
            remove(first()[0])
        return time.perf_counter() - t

    def write_a_little(self, rng):
        k = k8(rng.randrange(1 << 62))
        self.m.insert(k, VALUE)
        self.m.remove(k)


class Lmdb:
    name = "lmdb"

    def __init__(self, path, entries, create):
        import lmdb
        self.env = lmdb.open(path, map_size=1 << 31, sync=False, metasync=False, lock=True,
                             readahead=False, max_dbs=0)

    def load(self, keys):
        with self.env.begin(write=True) as txn:
            for k in keys:
                txn.put(k, VALUE)

    def timed_inserts(self, keys):
        begin = self.env.begin
        t = time.perf_counter()
        for k in keys:
            with begin(write=True) as txn:
                txn.put(k, VALUE)
        return time.perf_counter() - t

    def timed_gets(self, keys):
        begin = self.env.begin
        t = time.perf_counter()
        for k in keys:
            with begin() as txn:
                txn.get(k)
        return time.perf_counter() - t

    def timed_drain(self, n):
        begin = self.env.begin
        t = time.perf_counter()
        for _ in range(n):
            with begin(write=True) as txn:
                cur = txn.cursor()
                cur.first()
                cur.delete()
        return time.perf_counter() - t

    def write_a_little(self, rng):
        k = k8(rng.randrange(1 << 62))
        with self.env.begin(write=True) as txn:
            txn.put(k, VALUE)
            txn.delete(k)


class Sqlite:
    name = "sqlite3"

    def __init__(self, path, entries, create):
        self.db = sqlite3.connect(path + ".db", isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=OFF")
        if create:
            self.db.execute("CREATE TABLE IF NOT EXISTS t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")

    def load(self, keys):
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO t VALUES (?, ?)", ((k, VALUE) for k in keys))
        self.db.execute("COMMIT")

    def timed_inserts(self, keys):
        ex = self.db.execute
        t = time.perf_counter()
        for k in keys:
            ex("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, VALUE))
        return time.perf_counter() - t

    def timed_gets(self, keys):
        ex = self.db.execute
        t = time.perf_counter()
        for k in keys:
            ex("SELECT v FROM t WHERE k = ?", (k,)).fetchone()
        return time.perf_counter() - t

    def timed_drain(self, n):
        ex = self.db.execute
        t = time.perf_counter()
        for _ in range(n):
            ex("DELETE FROM t WHERE k = (SELECT k FROM t ORDER BY k LIMIT 1) RETURNING k, v").fetchone()
        return time.perf_counter() - t

    def write_a_little(self, rng):
        k = k8(rng.randrange(1 << 62))
        self.db.execute("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, VALUE))
        self.db.execute("DELETE FROM t WHERE k = ?", (k,))


class Sorted:
    name = "SortedDict"

    def __init__(self, path, entries, create):
        from sortedcontainers import SortedDict
        self.d = SortedDict()

    def load(self, keys):
        self.d.update((k, VALUE) for k in keys)

    def timed_inserts(self, keys):
        d = self.d
        t = time.perf_counter()
        for k in keys:
            d[k] = VALUE
        return time.perf_counter() - t

    def timed_drain(self, n):
        popitem = self.d.popitem
        t = time.perf_counter()
        for _ in range(n):
            popitem(0)
        return time.perf_counter() - t


class LockedDict:
    name = "dict + Lock"

    def __init__(self, path, entries, create):
        self.d = {}
        self.lock = threading.Lock()

    def load(self, keys):
        self.d.update((k, VALUE) for k in keys)

    def timed_inserts(self, keys):
        d, lock = self.d, self.lock
        t = time.perf_counter()
        for k in keys:
            with lock:
                d[k] = VALUE
        return time.perf_counter() - t


STORES = {c.name: c for c in (Ours, Lmdb, Sqlite, Sorted, LockedDict)}


# ---------------------------------------------------------------- phases, each in a fresh process

def make_keys(entries, seed=7):
    rng = random.Random(seed)
    return [k8(n) for n in rng.sample(range(1 << 62), entries)]


def insert_phase(store, path, entries, ops, sequential):
    s = STORES[store](path, entries, True)
    keys = [k8(n) for n in range(entries)] if sequential else make_keys(entries)
    s.load(keys[:entries - ops])
    return ops / s.timed_inserts(keys[entries - ops:])


def fill_phase(store, path, entries):
    STORES[store](path, entries, True).load(make_keys(entries))
    return True


def lookup_phase(store, path, entries, ops, stop, start):
    s = STORES[store](path, entries, False)
    wanted = random.Random(11).sample(make_keys(entries), ops)
    start()
    rate = ops / s.timed_gets(wanted)
    stop.set()
    return rate


def busy_writer(store, path, entries, stop, start):
    s = STORES[store](path, entries, False)
    rng = random.Random(3)
    start()
    while not stop.is_set():
        s.write_a_little(rng)
    return None


def drain_phase(store, path, entries, ops):
    s = STORES[store](path, entries, True)
    s.load(make_keys(entries))
    return ops / s.timed_drain(ops)


class Scratch:
    """A directory on /dev/shm for one store, removed after."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="bench-btree-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        return os.path.join(self.dir, "store")

    def __exit__(self, *exc):
        shutil.rmtree(self.dir)


PEER_MODULES = {"lmdb": "lmdb", "SortedDict": "sortedcontainers"}


def measure(store, fn):
    """fn(path) in a fresh store, or why the store's peer is unavailable."""
    why = harness.missing(PEER_MODULES[store]) if store in PEER_MODULES else None
    if why:
        return lambda: why

    def once():
        with Scratch() as path:
            return fn(path)
    return once


def insert_rate(store, entries, ops, sequential):
    return measure(store, lambda path: harness.in_own_process(insert_phase, store, path, entries, ops, sequential))


def drain_rate(store, entries, ops):
    return measure(store, lambda path: harness.in_own_process(drain_phase, store, path, entries, ops))


def lookup_rate(store, entries, ops, busy):
    ctx = harness.context()

    def run(path):
        harness.in_own_process(fill_phase, store, path, entries)
        stop = ctx.Event()
        workers = [(lookup_phase, (store, path, entries, ops, stop))]
        if busy:
            workers.append((busy_writer, (store, path, entries, stop)))
        return harness.together(workers, ctx=ctx).values[0]
    return measure(store, run)


def main():
    args = harness.parse(harness.parser(__doc__, entries=1_000_000, ops=100_000))
    entries, ops = args.entries, args.ops
    table = harness.Table(f"BTreeMap, {entries:,} entries of 8-byte keys and 16-byte values, {ops:,} timed calls "
                          f"per phase", "calls/s")
    goals = {"lmdb": {"get": 2, "insert": 5, "drain": 5}, "sqlite3": {"get": 10, "insert": 10},
             "SortedDict": {"insert": 1}}

    def compare(workload, phase, peers, kind):
        best = harness.side_by_side({store: phase(store) for store in ("BTreeMap", *peers)})
        for store in peers:
            table.row(workload, best["BTreeMap"], store, best[store], goal=goals.get(store, {}).get(kind))
        return best["BTreeMap"]

    compare("insert, random keys", lambda s: insert_rate(s, entries, ops, False),
            ("lmdb", "sqlite3", "SortedDict", "dict + Lock"), "insert")
    compare("insert, ascending keys", lambda s: insert_rate(s, entries, ops, True),
            ("lmdb", "sqlite3", "SortedDict"), "insert")
    # The reads beside an idle and a busy writer, all six in turn: the
    # busy-against-idle row compares two of them.
    best = harness.side_by_side({(store, busy): lookup_rate(store, entries, ops, busy)
                                 for busy in (False, True) for store in ("BTreeMap", "lmdb", "sqlite3")})
    for busy, workload in ((False, "get from a second process, writer idle"),
                           (True, "get from a second process, writer busy")):
        for store in ("lmdb", "sqlite3"):
            table.row(workload, best[("BTreeMap", busy)], store, best[(store, busy)],
                      goal=goals.get(store, {}).get("busy" if busy else "get"))
    table.row("get beside a busy writer", best[("BTreeMap", True)], "the same, writer idle",
              best[("BTreeMap", False)], goal=0.5)
    compare("drain: first + remove", lambda s: drain_rate(s, entries, ops), ("lmdb", "sqlite3", "SortedDict"),
            "drain")
    table.show()


if __name__ == "__main__":
    main()

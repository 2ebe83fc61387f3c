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
Best of three; goals printed beside the ratios.

    python bench/bench_btree.py [--entries N] [--ops N]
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

def make_keys(entries, ops, seed=7):
    rng = random.Random(seed)
    numbers = rng.sample(range(1 << 62), entries)
    return [k8(n) for n in numbers]


def insert_phase(store, path, entries, ops, sequential):
    s = STORES[store](path, entries, True)
    if sequential:
        keys = [k8(n) for n in range(entries)]
    else:
        keys = make_keys(entries, ops)
    s.load(keys[:entries - ops])
    return ops / s.timed_inserts(keys[entries - ops:])


def fill_phase(store, path, entries, ops):
    s = STORES[store](path, entries, True)
    s.load(make_keys(entries, ops))
    return True


def lookup_phase(store, path, entries, ops):
    s = STORES[store](path, entries, False)
    keys = make_keys(entries, ops)
    wanted = random.Random(11).sample(keys, ops)
    return ops / s.timed_gets(wanted)


def busy_writer(store, path, entries, stop):
    s = STORES[store](path, entries, False)
    rng = random.Random(3)
    while not stop.is_set():
        s.write_a_little(rng)


def drain_phase(store, path, entries, ops):
    s = STORES[store](path, entries, True)
    s.load(make_keys(entries, ops))
    return ops / s.timed_drain(ops)


def in_child(target, *args):
    return harness.in_own_process(target, *args)


def fresh_dir():
    return tempfile.mkdtemp(prefix="bench-btree-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def best(fn):
    return harness.best_of(fn)


def measure_insert(store, entries, ops, sequential):
    def once():
        d = fresh_dir()
        try:
            return in_child(insert_phase, store, os.path.join(d, "store"), entries, ops, sequential)
        finally:
            shutil.rmtree(d)
    return best(once)


def measure_drain(store, entries, ops):
    def once():
        d = fresh_dir()
        try:
            return in_child(drain_phase, store, os.path.join(d, "store"), entries, ops)
        finally:
            shutil.rmtree(d)
    return best(once)


def measure_lookups(store, entries, ops, busy):
    d = fresh_dir()
    path = os.path.join(d, "store")
    ctx = harness.context()
    try:
        in_child(fill_phase, store, path, entries, ops)
        stop = ctx.Event()
        writer = None
        if busy:
            writer = ctx.Process(target=busy_writer, args=(store, path, entries, stop))
            writer.start()
            time.sleep(0.3)
        try:
            return best(lambda: in_child(lookup_phase, store, path, entries, ops))
        finally:
            stop.set()
            if writer is not None:
                writer.join()
    finally:
        shutil.rmtree(d)


def available(store):
    """None, or why the store cannot be measured here."""
    if store == "lmdb":
        return harness.missing("lmdb")
    if store == "SortedDict":
        return harness.missing("sortedcontainers")
    return None


def main():
    a = harness.parse(harness.parser(__doc__, entries=1_000_000, ops=100_000))
    entries, ops = a.entries, a.ops
    table = harness.Table(f"BTreeMap: {entries:,} entries, 8-byte keys, 16-byte values; {ops:,} timed calls per "
                          "phase", "calls/s")

    def peer(store, fn):
        return available(store) or fn(store)

    goals = {"lmdb": {"get": 2, "insert": 5, "drain": 5}, "sqlite3": {"get": 10, "insert": 10, "drain": None},
             "SortedDict": {"insert": 1, "drain": None}, "dict + Lock": {"insert": None}}

    ours = measure_insert("BTreeMap", entries, ops, False)
    for store in ("lmdb", "sqlite3", "SortedDict", "dict + Lock"):
        table.row("insert, random keys", ours, store, peer(store, lambda s: measure_insert(s, entries, ops, False)),
                  goal=goals[store]["insert"])
    ours = measure_insert("BTreeMap", entries, ops, True)
    for store in ("lmdb", "sqlite3", "SortedDict"):
        table.row("insert, ascending keys", ours, store, peer(store, lambda s: measure_insert(s, entries, ops, True)),
                  goal=goals[store]["insert"])
    idle = measure_lookups("BTreeMap", entries, ops, False)
    for store in ("lmdb", "sqlite3"):
        table.row("get, second process, writer idle", idle, store,
                  peer(store, lambda s: measure_lookups(s, entries, ops, False)), goal=goals[store]["get"])
    busy = measure_lookups("BTreeMap", entries, ops, True)
    for store in ("lmdb", "sqlite3"):
        table.row("get, second process, writer busy", busy, store,
                  peer(store, lambda s: measure_lookups(s, entries, ops, True)))
    table.row("get beside a busy writer", busy, "idle get", idle, goal=0.5)
    ours = measure_drain("BTreeMap", entries, ops)
    for store in ("lmdb", "sqlite3", "SortedDict"):
        table.row("drain: first + remove", ours, store, peer(store, lambda s: measure_drain(s, entries, ops)),
                  goal=goals[store]["drain"])
    table.show()


if __name__ == "__main__":
    main()

"""VersionedMap and MapPin against what a Python user would otherwise use.

A map of --keys u64 keys (1,000,000) to u64 values, and the same rows in lmdb
and in sqlite3 (WAL). Rows (operations per second, best of --runs runs, ours
and the peers interleaved):

- reads by 2 processes while a third writes: MapPin.get under one held pin
  against lmdb get in one held read transaction; pin + get + release against
  lmdb begin() + get + abort() and against a sqlite3 SELECT;
- MapPin.scan_from in pages of 1024 against an lmdb cursor and sqlite3
  "WHERE k BETWEEN ? AND ? LIMIT 1024" (entries per second);
- insert against lmdb put + commit and sqlite3 INSERT + commit, neither
  syncing to disk on commit (as the map does not); insert_many of 1000
  against lmdb putmulti in one transaction;
- one process, 100,000 keys: insert, and MapPin.get under a held pin,
  against what a Python user would write for reads at a version in one
  process: a dict of each key's (version, value) list and a version counter,
  under a threading.Lock (a reader's view is the version it took; a get
  walks the key's list back to it). No goal: the dict does nothing for
  another process.

lmdb turns the interpreter lock on when it is imported: its rows run in
processes of their own.

    python bench/bench_versioned_map.py [--keys N] [--ops N] [--runs N] [--json PATH]
"""

import os
import random
import shutil
import sqlite3
import struct
import tempfile
import threading
import time
import warnings

import harness

import _quenzal

PAGE = 1024


def capacity_for(keys):
    return keys // 3 + 1024  # nodes: the rows of writes grow the map to twice its keys


def key_bytes(k):
    return struct.pack(">Q", k)


def lmdb_env(path, keys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # its process runs with the interpreter lock on
        import lmdb
    return lmdb.open(path, map_size=max(1 << 30, keys * 1024), sync=False, metasync=False, max_readers=64)


def sqlite_connect(path):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    return db


# ---------------------------------------------------------------- filling

def map_fill(d, keys):
    path = os.path.join(d, "map")
    m = _quenzal.VersionedMap(path, capacity_for(keys), path + ".e")
    for i in range(0, keys, 10_000):
        m.insert_many([(k, k) for k in range(i, min(keys, i + 10_000))])
    return path


def lmdb_fill(path, keys):
    env = lmdb_env(path, keys)
    with env.begin(write=True) as txn:
        txn.cursor().putmulti([(key_bytes(k), key_bytes(k)) for k in range(keys)])
    env.close()


def sqlite_fill(d, keys):
    path = os.path.join(d, "map.db")
    db = sqlite_connect(path)
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO t VALUES (?, ?)", ((k, k) for k in range(keys)))
    db.execute("COMMIT")
    db.close()
    return path


# ---------------------------------------------------------------- writers beside the readers

def map_writer(path, keys, done, start):
    m = _quenzal.VersionedMap.open(path, capacity_for(keys), path + ".e")
    start()
    while done.value < 2:
        for _ in range(100):
            try:
                m.insert(random.randrange(keys), 1)
            except OSError:
                pass  # RebornUnderPin: never met here, nothing is removed


def lmdb_writer(path, keys, done, start):
    env = lmdb_env(path, keys)
    start()
    while done.value < 2:
        for _ in range(100):
            with env.begin(write=True) as txn:
                txn.put(key_bytes(random.randrange(keys)), key_bytes(1))


def sqlite_writer(path, keys, done, start):
    db = sqlite_connect(path)
    start()
    while done.value < 2:
        for _ in range(100):
            db.execute("BEGIN")
            db.execute("UPDATE t SET v = 1 WHERE k = ?", (random.randrange(keys),))
            db.execute("COMMIT")


def finished(done, t):
    end = time.perf_counter()
    with done.get_lock():
        done.value += 1
    return t, end


# ---------------------------------------------------------------- readers

def map_held_reader(path, keys, n, done, start):
    m = _quenzal.VersionedMap.open(path, capacity_for(keys), path + ".e")
    look = [random.randrange(keys) for _ in range(n)]
    start()
    t = time.perf_counter()
    with m.pin() as pin:
        get = pin.get
        for k in look:
            get(k)
    return finished(done, t)


def map_pinned_reader(path, keys, n, done, start):
    m = _quenzal.VersionedMap.open(path, capacity_for(keys), path + ".e")
    look = [random.randrange(keys) for _ in range(n)]
    pin = m.pin
    start()
    t = time.perf_counter()
    for k in look:
        p = pin()
        p.get(k)
        p.release()
    return finished(done, t)


def lmdb_held_reader(path, keys, n, done, start):
    env = lmdb_env(path, keys)
    look = [key_bytes(random.randrange(keys)) for _ in range(n)]
    start()
    t = time.perf_counter()
    with env.begin() as txn:
        get = txn.get
        for k in look:
            get(k)
    return finished(done, t)


def lmdb_txn_reader(path, keys, n, done, start):
    env = lmdb_env(path, keys)
    look = [key_bytes(random.randrange(keys)) for _ in range(n)]
    begin = env.begin
    start()
    t = time.perf_counter()
    for k in look:
        txn = begin()
        txn.get(k)
        txn.abort()
    return finished(done, t)


def sqlite_reader(path, keys, n, done, start):
    db = sqlite_connect(path)
    look = [random.randrange(keys) for _ in range(n)]
    q = "SELECT v FROM t WHERE k = ?"
    start()
    t = time.perf_counter()
    for k in look:
        db.execute(q, (k,)).fetchone()
    return finished(done, t)


def beside_a_writer(writer, reader, path, keys, n):
    done = harness.context().Value("i", 0)
    run = harness.together([(writer, (path, keys, done)), (reader, (path, keys, n, done)),
                            (reader, (path, keys, n, done))])
    if isinstance(run.values[0], harness.Unavailable):
        return run.values[0]
    return harness.rate_over(2 * n, run.values[1:])


def reads(files, kind, n):
    """Two readers of `kind` beside that kind's writer, on the filled files."""
    keys = files.keys
    if kind.startswith("map"):
        reader = map_held_reader if kind == "map held" else map_pinned_reader
        return lambda: beside_a_writer(map_writer, reader, files.map, keys, n)
    if kind.startswith("lmdb"):
        reader = lmdb_held_reader if kind == "lmdb held" else lmdb_txn_reader
        return lambda: files.lmdb_missing or beside_a_writer(lmdb_writer, reader, files.lmdb, keys, n)
    return lambda: beside_a_writer(sqlite_writer, sqlite_reader, files.sqlite, keys, n)


# ---------------------------------------------------------------- scans

def map_scans(path, keys, pages):
    m = _quenzal.VersionedMap.open(path, capacity_for(keys), path + ".e")
    starts = [random.randrange(keys - PAGE) for _ in range(pages)]
    with m.pin() as pin:
        scan_from = pin.scan_from
        return harness.timed(pages * PAGE, lambda: [scan_from(s, None, PAGE) for s in starts])


def lmdb_scans(path, keys, pages):
    env = lmdb_env(path, keys)
    starts = [key_bytes(random.randrange(keys - PAGE)) for _ in range(pages)]

    def go():
        with env.begin() as txn:
            cur = txn.cursor()
            for s in starts:
                cur.set_range(s)
                page = []
                for kv in cur:
                    page.append(kv)
                    if len(page) == PAGE:
                        break
    return harness.timed(pages * PAGE, go)


def sqlite_scans(path, keys, pages):
    db = sqlite_connect(path)
    starts = [random.randrange(keys - PAGE) for _ in range(pages)]
    q = "SELECT k, v FROM t WHERE k BETWEEN ? AND ? LIMIT 1024"
    return harness.timed(pages * PAGE, lambda: [db.execute(q, (s, s + 4 * PAGE)).fetchall() for s in starts])


# ---------------------------------------------------------------- writes

def map_inserts(path, keys, n):
    m = _quenzal.VersionedMap.open(path, capacity_for(keys), path + ".e")
    ks = [random.randrange(keys * 2) for _ in range(n)]
    insert = m.insert
    return harness.timed(n, lambda: [insert(k, 7) for k in ks])


def lmdb_inserts(path, keys, n):
    env = lmdb_env(path, keys)
    ks = [key_bytes(random.randrange(keys * 2)) for _ in range(n)]
    v = key_bytes(7)

    def go():
        for k in ks:
            with env.begin(write=True) as txn:
                txn.put(k, v)
    return harness.timed(n, go)


def sqlite_inserts(path, keys, n):
    db = sqlite_connect(path)
    ks = [random.randrange(keys * 2) for _ in range(n)]

    def go():
        for k in ks:
            db.execute("BEGIN")
            db.execute("INSERT OR REPLACE INTO t VALUES (?, 7)", (k,))
            db.execute("COMMIT")
    return harness.timed(n, go)


def map_insert_many(path, keys, batches):
    m = _quenzal.VersionedMap.open(path, capacity_for(keys), path + ".e")
    sets = [[(random.randrange(keys * 2), 7) for _ in range(1000)] for _ in range(batches)]
    return harness.timed(batches * 1000, lambda: [m.insert_many(s) for s in sets])


def lmdb_putmulti(path, keys, batches):
    env = lmdb_env(path, keys)
    sets = [[(key_bytes(random.randrange(keys * 2)), key_bytes(7)) for _ in range(1000)] for _ in range(batches)]

    def go():
        for s in sets:
            with env.begin(write=True) as txn:
                txn.cursor().putmulti(s)
    return harness.timed(batches * 1000, go)


# ---------------------------------------------------------------- one process, a small map

SMALL = 100_000


class VersionedDict:
    """Reads at a version in one process, as a Python user would write them:
    each key's (version, value) list, appended to under a lock, and a
    version counter; a reader's view is the version it took."""

    def __init__(self):
        self.entries = {}
        self.version = 0
        self.lock = threading.Lock()

    def insert(self, k, v):
        with self.lock:
            self.version += 1
            self.entries.setdefault(k, []).append((self.version, v))

    def get_at(self, k, version):
        for at, v in reversed(self.entries.get(k, ())):
            if at <= version:
                return v
        return None


def small_map(d, keys):
    path = os.path.join(d, "small")
    m = _quenzal.VersionedMap(path, capacity_for(keys), path + ".e")
    m.insert_many([(k, k) for k in range(SMALL)])
    return m


def small_dict():
    v = VersionedDict()
    for k in range(SMALL):
        v.insert(k, k)
    return v


def small_map_inserts(d, n):
    m = small_map(d, 2 * SMALL)
    ks = [random.randrange(SMALL) for _ in range(n)]
    insert = m.insert
    return harness.timed(n, lambda: [insert(k, 7) for k in ks])


def versioned_dict_inserts(d, n):
    v = small_dict()
    ks = [random.randrange(SMALL) for _ in range(n)]
    insert = v.insert
    return harness.timed(n, lambda: [insert(k, 7) for k in ks])


def small_pin_gets(d, n):
    m = small_map(d, SMALL)
    ks = [random.randrange(SMALL) for _ in range(n)]
    with m.pin() as pin:
        get = pin.get
        return harness.timed(n, lambda: [get(k) for k in ks])


def versioned_dict_gets(d, n):
    v = small_dict()
    version = v.version  # the reader's view, taken once as a held pin is
    for k in random.sample(range(SMALL), SMALL // 10):
        v.insert(k, 7)  # versions past the view, as writers leave them
    ks = [random.randrange(SMALL) for _ in range(n)]
    get_at = v.get_at
    return harness.timed(n, lambda: [get_at(k, version) for k in ks])


# ---------------------------------------------------------------- the run

def here(fn, *args):
    return lambda: harness.in_scratch(fn, *args)


class Files:
    """The map, the lmdb environment and the sqlite3 file, each filled once
    with `keys` keys (writes rows add keys up to twice as many)."""

    def __init__(self, d, keys):
        self.keys = keys
        self.map = map_fill(d, keys)
        self.sqlite = sqlite_fill(d, keys)
        self.lmdb = os.path.join(d, "lmdb")
        self.lmdb_missing = harness.missing("lmdb")
        if not self.lmdb_missing:
            harness.in_own_process(lmdb_fill, self.lmdb, keys)


def main():
    args = harness.parse(harness.parser(__doc__, keys=1_000_000, ops=100_000))
    keys, n = args.keys, args.ops
    d = tempfile.mkdtemp(prefix="qz-bench-vmap-")
    try:
        files = Files(d, keys)
        run_table(files, n)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def run_table(files, n):
    keys = files.keys

    def ours(fn, *args):
        return lambda: fn(files.map, keys, *args)

    def sqlite(fn, *args):
        return lambda: fn(files.sqlite, keys, *args)

    def lmdb(fn, *args):
        return lambda: files.lmdb_missing or harness.in_own_process(fn, files.lmdb, keys, *args)

    table = harness.Table(f"VersionedMap, {keys:,} keys", "ops/s")
    best = harness.side_by_side({"held": reads(files, "map held", n), "lmdb held": reads(files, "lmdb held", n)})
    table.row("MapPin.get under a held pin, 2 readers + a writer", best["held"],
              "lmdb get, one held read txn", best["lmdb held"], goal=1)
    best = harness.side_by_side({"ours": reads(files, "map pinned", n // 2), "lmdb": reads(files, "lmdb txn", n // 2),
                                 "sqlite": reads(files, "sqlite", n // 2)})
    table.row("pin + get + release, 2 readers + a writer", best["ours"], "lmdb begin + get + abort", best["lmdb"],
              goal=2)
    table.row("pin + get + release, 2 readers + a writer", best["ours"], "sqlite3 WAL SELECT", best["sqlite"], goal=10)
    pages = max(1, n // 1000)
    best = harness.side_by_side({"ours": ours(map_scans, pages), "lmdb": lmdb(lmdb_scans, pages),
                                 "sqlite": sqlite(sqlite_scans, pages)})
    table.row("MapPin.scan_from, pages of 1024 (entries/s)", best["ours"], "lmdb cursor", best["lmdb"], goal=2)
    table.row("MapPin.scan_from, pages of 1024 (entries/s)", best["ours"], "sqlite3 BETWEEN .. LIMIT 1024",
              best["sqlite"], goal=3)
    best = harness.side_by_side({"ours": ours(map_inserts, n), "lmdb": lmdb(lmdb_inserts, n),
                                 "sqlite": sqlite(sqlite_inserts, n)})
    table.row("insert", best["ours"], "lmdb put + commit (sync=False)", best["lmdb"], goal=3)
    table.row("insert", best["ours"], "sqlite3 WAL insert + commit", best["sqlite"], goal=20)
    batches = max(1, n // 1000)
    best = harness.side_by_side({"ours": ours(map_insert_many, batches), "lmdb": lmdb(lmdb_putmulti, batches)})
    table.row("insert_many of 1000 (entries/s)", best["ours"], "lmdb putmulti, one txn", best["lmdb"], goal=1)
    small_n = max(1, n // 10)
    best = harness.side_by_side({"ours": here(small_map_inserts, small_n),
                                 "peer": here(versioned_dict_inserts, small_n)})
    table.row(f"insert, {SMALL:,} keys, one process", best["ours"], "dict of (version, value) lists under a Lock",
              best["peer"])
    best = harness.side_by_side({"ours": here(small_pin_gets, n), "peer": here(versioned_dict_gets, n)})
    table.row(f"MapPin.get under a held pin, {SMALL:,} keys, one process", best["ours"],
              "the same dict, get at a version", best["peer"])
    table.show()


if __name__ == "__main__":
    main()

"""Epochs, the versioned slab, the fence clock, the version chain and the
time-point tile against what a Python user would otherwise use.

Rows (operations per second, best of --runs runs, all in one run):

- pin + release of a VersionedSlab against lmdb begin() + abort();
- Epochs.advance() from 4 processes against a multiprocessing.Value('Q')
  stepped under its lock;
- SlabPin.get of a 44-byte value, read by 2 processes while a third writes,
  against lmdb get() in one held read transaction and a sqlite3 SELECT
  (WAL), with the same writer beside them;
- VersionedSlab.set against lmdb put + commit and sqlite3 INSERT + commit
  (WAL); neither peer syncs to disk on commit (lmdb sync=False, sqlite3
  synchronous=OFF), as the slab does not;
- FenceClock.tick against hlcpy.HLC.sync() in one process, and from 4
  processes against an HLC step under a multiprocessing lock;
- VersionChain.read_at over 64 versions against sqlite3 "WHERE v <= ? ORDER
  BY v DESC LIMIT 1"; TimePointTile.visible against 16 tuples filtered under
  a threading.Lock;
- VersionChain.push (a chain of 4,096 entries, cleared when full, the clear
  counted in) against sqlite3 INSERT + commit (WAL) of rising versions;
  TimePointTile.insert + remove against a dict's insert and pop under a
  threading.Lock.

lmdb turns the interpreter lock on when it is imported, so every lmdb row
runs in a process of its own.

    python bench/bench_epochs.py [--ops N] [--runs N] [--json PATH]
"""

import os
import random
import sqlite3
import threading
import time
import warnings

import harness

import _quenzal

VALUE = b"v" * 44
SLOTS = 1024
CHAIN = 64
PUSHED = 4096


def sqlite_connect(path):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    return db


def lmdb_env(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # its process runs with the interpreter lock on
        import lmdb
    return lmdb.open(path, map_size=1 << 26, sync=False, metasync=False, max_readers=64)


# ================================================================ one process

def slab_pin_release(d, n):
    slab = _quenzal.VersionedSlab(os.path.join(d, "pins"), 4, os.path.join(d, "pins.e"), 16)
    pin = slab.pin

    def go():
        for _ in range(n):
            pin().release()
    return harness.timed(n, go)


def lmdb_begin_abort(d, n):
    env = lmdb_env(os.path.join(d, "lmdb-pins"))

    def go():
        for _ in range(n):
            env.begin().abort()
    return harness.timed(n, go)


def slab_set(d, n):
    slab = _quenzal.VersionedSlab(os.path.join(d, "sets"), SLOTS, os.path.join(d, "sets.e"), 16)
    slots = [random.randrange(SLOTS) for _ in range(n)]
    s = slab.set

    def go():
        for k in slots:
            s(k, VALUE)
    return harness.timed(n, go)


def lmdb_put_commit(d, n):
    env = lmdb_env(os.path.join(d, "lmdb-sets"))
    keys = [b"%08d" % random.randrange(SLOTS) for _ in range(n)]

    def go():
        for k in keys:
            with env.begin(write=True) as txn:
                txn.put(k, VALUE)
    return harness.timed(n, go)


def sqlite_insert(d, n):
    db = sqlite_connect(os.path.join(d, "ins.db"))
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    slots = [random.randrange(SLOTS) for _ in range(n)]

    def go():
        for k in slots:
            db.execute("BEGIN")
            db.execute("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, VALUE))
            db.execute("COMMIT")
    return harness.timed(n, go)


def tick_one(d, n):
    c = _quenzal.FenceClock(os.path.join(d, "clock1"), 4)
    slot = c.register()
    tick = c.tick

    def go():
        for _ in range(n):
            tick(slot)
    return harness.timed(n, go)


def hlcpy_sync(d, n):
    import hlcpy
    sync = hlcpy.HLC().sync

    def go():
        for _ in range(n):
            sync()
    return harness.timed(n, go)


def chain_read_at(d, n):
    c = _quenzal.VersionChain(os.path.join(d, "chain"), CHAIN)
    for v in range(CHAIN):
        c.push(v * 10, VALUE)
    versions = [random.randrange(CHAIN * 10) for _ in range(n)]
    read_at = c.read_at

    def go():
        for v in versions:
            read_at(v)
    return harness.timed(n, go)


def sqlite_chain(d, n):
    db = sqlite_connect(os.path.join(d, "chain.db"))
    db.execute("CREATE TABLE c (v INTEGER PRIMARY KEY, x BLOB)")
    db.executemany("INSERT INTO c VALUES (?, ?)", [(v * 10, VALUE) for v in range(CHAIN)])
    versions = [random.randrange(CHAIN * 10) for _ in range(n)]
    q = "SELECT x FROM c WHERE v <= ? ORDER BY v DESC LIMIT 1"

    def go():
        for v in versions:
            db.execute(q, (v,)).fetchone()
    return harness.timed(n, go)


def tile_visible(d, n):
    t = _quenzal.TimePointTile(os.path.join(d, "tile"))
    for i in range(16):
        t.insert(i * 10, VALUE[:16])
    versions = [random.randrange(160) for _ in range(n)]
    visible = t.visible

    def go():
        for v in versions:
            visible(v)
    return harness.timed(n, go)


def locked_tuples(d, n):
    points = [(i * 10, VALUE[:16]) for i in range(16)]
    lock = threading.Lock()
    versions = [random.randrange(160) for _ in range(n)]

    def go():
        for v in versions:
            with lock:
                [p for p in points if p[0] <= v]
    return harness.timed(n, go)


def chain_push(d, n):
    c = _quenzal.VersionChain(os.path.join(d, "pushed"), PUSHED)
    push, clear = c.push, c.clear

    def go():
        for v in range(1, n + 1):
            if v % PUSHED == 0:
                clear()
            push(v, VALUE)
    return harness.timed(n, go)


def sqlite_chain_push(d, n):
    db = sqlite_connect(os.path.join(d, "pushed.db"))
    db.execute("CREATE TABLE c (v INTEGER PRIMARY KEY, x BLOB)")

    def go():
        for v in range(1, n + 1):
            db.execute("BEGIN")
            db.execute("INSERT INTO c VALUES (?, ?)", (v, VALUE))
            db.execute("COMMIT")
    return harness.timed(n, go)


def tile_insert_remove(d, n):
    t = _quenzal.TimePointTile(os.path.join(d, "points"))
    insert, remove = t.insert, t.remove
    point = VALUE[:16]

    def go():
        for v in range(n):
            remove(insert(v, point))
    return harness.timed(n, go)


def locked_dict_insert_pop(d, n):
    points = {}
    lock = threading.Lock()
    point = VALUE[:16]

    def go():
        for v in range(n):
            with lock:
                points[v] = point
            with lock:
                points.pop(v)
    return harness.timed(n, go)


# ================================================================ several processes

def advance_worker(path, n, start):
    advance = _quenzal.Epochs.open(path, 4).advance
    start()
    t = time.perf_counter()
    for _ in range(n):
        advance()
    return t, time.perf_counter()


def value_worker(v, n, start):
    lock = v.get_lock()
    start()
    t = time.perf_counter()
    for _ in range(n):
        with lock:
            v.value += 1
    return t, time.perf_counter()


def tick_worker(path, n, start):
    c = _quenzal.FenceClock.open(path, 8)
    slot = c.register()
    tick = c.tick
    start()
    t = time.perf_counter()
    for _ in range(n):
        tick(slot)
    end = time.perf_counter()
    c.unregister(slot)
    return t, end


def locked_clock_worker(clock, n, start):
    lock = clock.get_lock()
    start()
    t = time.perf_counter()
    for _ in range(n):
        with lock:
            now = time.time_ns() // 1000
            if now > clock[0]:
                clock[0], clock[1] = now, 0
            else:
                clock[1] += 1
    return t, time.perf_counter()


def four(worker, shared, n):
    """Operations per second of four processes released at once."""
    return harness.rate_over(4 * n, harness.together([(worker, (shared, n))] * 4).values)


def advance_x4(d, n):
    path = os.path.join(d, "adv")
    _quenzal.Epochs(path, 4)
    return four(advance_worker, path, n)


def tick_x4(d, n):
    path = os.path.join(d, "clock4")
    _quenzal.FenceClock(path, 8)
    return four(tick_worker, path, n)


# ---- two readers beside a writer: the writer stops once both readers are done

def slab_writer(path, done, start):
    slab = _quenzal.VersionedSlab.open(path, SLOTS, path + ".e", 16)
    start()
    while done.value < 2:
        for _ in range(200):
            try:
                slab.set(random.randrange(SLOTS), VALUE)
            except OSError:
                pass  # Pinned: every version of that slot may still be seen


def slab_reader(path, done, n, start):
    slab = _quenzal.VersionedSlab.open(path, SLOTS, path + ".e", 16)
    slots = [random.randrange(SLOTS) for _ in range(n)]
    start()
    t = time.perf_counter()
    for i in range(0, n, 1000):
        with slab.pin() as pin:
            get = pin.get
            for k in slots[i:i + 1000]:
                get(k)
    end = time.perf_counter()
    with done.get_lock():
        done.value += 1
    return t, end


def sqlite_writer(path, done, start):
    db = sqlite_connect(path)
    start()
    while done.value < 2:
        for _ in range(200):
            db.execute("BEGIN")
            db.execute("INSERT OR REPLACE INTO t VALUES (?, ?)", (random.randrange(SLOTS), VALUE))
            db.execute("COMMIT")


def sqlite_reader(path, done, n, start):
    db = sqlite_connect(path)
    slots = [random.randrange(SLOTS) for _ in range(n)]
    q = "SELECT v FROM t WHERE k = ?"
    start()
    t = time.perf_counter()
    for k in slots:
        db.execute(q, (k,)).fetchone()
    end = time.perf_counter()
    with done.get_lock():
        done.value += 1
    return t, end


def lmdb_writer(path, done, start):
    env = lmdb_env(path)
    start()
    while done.value < 2:
        for _ in range(200):
            with env.begin(write=True) as txn:
                txn.put(b"%08d" % random.randrange(SLOTS), VALUE)


def lmdb_reader(path, done, n, start):
    env = lmdb_env(path)
    keys = [b"%08d" % random.randrange(SLOTS) for _ in range(n)]
    start()
    t = time.perf_counter()
    with env.begin() as txn:
        get = txn.get
        for k in keys:
            get(k)
    end = time.perf_counter()
    with done.get_lock():
        done.value += 1
    return t, end


def beside_a_writer(writer, reader, path, n):
    done = harness.context().Value("i", 0)
    run = harness.together([(writer, (path, done)), (reader, (path, done, n)), (reader, (path, done, n))])
    if harness.unavailable(run.values[0]) and run.values[0] is not None:
        return run.values[0]
    return harness.rate_over(2 * n, run.values[1:])


def pin_get_x2(d, n):
    path = os.path.join(d, "read")
    slab = _quenzal.VersionedSlab(path, SLOTS, path + ".e", 16)
    for k in range(SLOTS):
        slab.set(k, VALUE)
    return beside_a_writer(slab_writer, slab_reader, path, n)


def sqlite_select_x2(d, n):
    path = os.path.join(d, "read.db")
    db = sqlite_connect(path)
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    db.executemany("INSERT INTO t VALUES (?, ?)", [(k, VALUE) for k in range(SLOTS)])
    db.close()
    return beside_a_writer(sqlite_writer, sqlite_reader, path, n)


def lmdb_fill(path):
    env = lmdb_env(path)
    with env.begin(write=True) as txn:
        for k in range(SLOTS):
            txn.put(b"%08d" % k, VALUE)
    env.close()


def lmdb_get_x2(d, n):
    missing = harness.missing("lmdb")
    if missing:
        return missing
    path = os.path.join(d, "lmdb-read")
    filled = harness.in_own_process(lmdb_fill, path)
    if harness.unavailable(filled) and filled is not None:
        return filled
    return beside_a_writer(lmdb_writer, lmdb_reader, path, n)


# ================================================================ the run

def here(fn, n):
    return lambda: harness.in_scratch(fn, n)


def own_process(fn, n):
    """A peer that turns the interpreter lock on when imported (lmdb)."""
    return lambda: harness.in_own_process(harness.in_scratch, fn, n)


def main():
    args = harness.parse(harness.parser(__doc__, ops=200_000))
    n = args.ops
    m = n // 4  # per process, in the rows of several processes

    table = harness.Table("Epochs and versioned structures", "ops/s")
    best = harness.side_by_side({"ours": here(slab_pin_release, n),
                                 "peer": own_process(lmdb_begin_abort, n)})
    table.row("VersionedSlab.pin() + release()", best["ours"], "lmdb begin() + abort()", best["peer"], goal=2)
    best = harness.side_by_side({"ours": here(advance_x4, m),
                                 "peer": lambda: four(value_worker, harness.context().Value("Q", 0), m)})
    table.row("Epochs.advance(), 4 processes", best["ours"], "mp.Value('Q') under its lock", best["peer"], goal=5)
    best = harness.side_by_side({"ours": here(pin_get_x2, m), "lmdb": here(lmdb_get_x2, m),
                                 "sqlite": here(sqlite_select_x2, m)})
    table.row("SlabPin.get 44 B, 2 readers + a writer", best["ours"], "lmdb get, one held read txn", best["lmdb"],
              goal=1)
    table.row("SlabPin.get 44 B, 2 readers + a writer", best["ours"], "sqlite3 WAL SELECT", best["sqlite"], goal=10)
    best = harness.side_by_side({"ours": here(slab_set, n), "lmdb": own_process(lmdb_put_commit, n),
                                 "sqlite": here(sqlite_insert, n)})
    table.row("VersionedSlab.set", best["ours"], "lmdb put + commit", best["lmdb"], goal=3)
    table.row("VersionedSlab.set", best["ours"], "sqlite3 WAL insert + commit", best["sqlite"], goal=20)
    best = harness.side_by_side({"ours": here(tick_one, n), "peer": here(hlcpy_sync, n)})
    table.row("FenceClock.tick, one process", best["ours"], "hlcpy.HLC.sync()", best["peer"], goal=5)
    best = harness.side_by_side({"ours": here(tick_x4, m),
                                 "peer": lambda: four(locked_clock_worker, harness.context().Array("Q", 2), m)})
    table.row("FenceClock.tick, 4 processes", best["ours"], "a clock in a locked mp.Array", best["peer"], goal=5)
    best = harness.side_by_side({"ours": here(chain_read_at, n), "peer": here(sqlite_chain, n)})
    table.row("VersionChain.read_at, 64 versions", best["ours"], "sqlite3 WHERE v <= ? ORDER BY v DESC LIMIT 1",
              best["peer"], goal=10)
    best = harness.side_by_side({"ours": here(tile_visible, n), "peer": here(locked_tuples, n)})
    table.row("TimePointTile.visible", best["ours"], "16 tuples under a threading.Lock", best["peer"], goal=1)
    best = harness.side_by_side({"ours": here(chain_push, n), "peer": here(sqlite_chain_push, n)})
    table.row("VersionChain.push, cleared when full", best["ours"], "sqlite3 WAL insert + commit", best["peer"],
              goal=10)
    best = harness.side_by_side({"ours": here(tile_insert_remove, n), "peer": here(locked_dict_insert_pop, n)})
    table.row("TimePointTile.insert + remove", best["ours"], "dict insert + pop under a threading.Lock",
              best["peer"], goal=1)
    table.show()


if __name__ == "__main__":
    main()

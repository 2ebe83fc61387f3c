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
  a threading.Lock.

lmdb turns the interpreter lock on when it is imported, so every lmdb row
runs in a process of its own.

    python bench/bench_epochs.py [--ops N] [--runs N]
"""

import argparse
import json
import multiprocessing as mp
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import _quenzal

VALUE = b"v" * 44
SLOTS = 1024

# (label, numerator row, denominator row, at least)
GOALS = [
    ("VersionedSlab.pin() + release() vs lmdb begin() + abort()", "slab pin+release", "lmdb begin+abort", 2.0),
    ("Epochs.advance() from 4 processes vs locked multiprocessing.Value('Q')",
     "advance x4", "mp.Value lock x4", 5.0),
    ("SlabPin.get 44 B, 2 readers + a writer vs lmdb get in a held read txn",
     "pin get x2", "lmdb get x2", 1.0),
    ("SlabPin.get 44 B, 2 readers + a writer vs sqlite3 WAL SELECT", "pin get x2", "sqlite select x2", 10.0),
    ("VersionedSlab.set vs lmdb put + commit", "slab set", "lmdb put+commit", 3.0),
    ("VersionedSlab.set vs sqlite3 WAL insert + commit", "slab set", "sqlite insert+commit", 20.0),
    ("FenceClock.tick vs hlcpy.HLC, one process", "tick", "hlcpy sync", 5.0),
    ("FenceClock.tick from 4 processes vs a clock in a locked mp.Value", "tick x4", "mp.Value clock x4", 5.0),
    ("VersionChain.read_at vs sqlite3 WHERE v <= ? ORDER BY v DESC LIMIT 1", "chain read_at", "sqlite chain", 10.0),
    ("TimePointTile.visible vs 16 tuples under a threading.Lock", "tile visible", "locked tuples", 1.0),
]


def rate(n, fn):
    t = time.perf_counter()
    fn()
    return n / (time.perf_counter() - t)


# ================================================================ one process

def slab_pin_release(d, n):
    slab = _quenzal.VersionedSlab(os.path.join(d, "pins"), 4, os.path.join(d, "pins.e"), 16)
    pin = slab.pin

    def go():
        for _ in range(n):
            pin().release()
    return rate(n, go)


def slab_set(d, n):
    slab = _quenzal.VersionedSlab(os.path.join(d, "sets"), SLOTS, os.path.join(d, "sets.e"), 16)
    slots = [random.randrange(SLOTS) for _ in range(n)]
    s = slab.set

    def go():
        for k in slots:
            s(k, VALUE)
    return rate(n, go)


def sqlite_connect(path):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    return db


def sqlite_insert(d, n):
    db = sqlite_connect(os.path.join(d, "ins.db"))
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    slots = [random.randrange(SLOTS) for _ in range(n)]

    def go():
        for k in slots:
            db.execute("BEGIN")
            db.execute("INSERT OR REPLACE INTO t VALUES (?, ?)", (k, VALUE))
            db.execute("COMMIT")
    return rate(n, go)


def tick_one(d, n):
    c = _quenzal.FenceClock(os.path.join(d, "clock1"), 4)
    slot = c.register()
    tick = c.tick

    def go():
        for _ in range(n):
            tick(slot)
    return rate(n, go)


def hlcpy_sync(d, n):
    import hlcpy
    h = hlcpy.HLC()
    sync = h.sync

    def go():
        for _ in range(n):
            sync()
    return rate(n, go)


CHAIN = 64


def chain_read_at(d, n):
    c = _quenzal.VersionChain(os.path.join(d, "chain"), CHAIN)
    for v in range(CHAIN):
        c.push(v * 10, VALUE)
    versions = [random.randrange(CHAIN * 10) for _ in range(n)]
    read_at = c.read_at

    def go():
        for v in versions:
            read_at(v)
    return rate(n, go)


def sqlite_chain(d, n):
    db = sqlite_connect(os.path.join(d, "chain.db"))
    db.execute("CREATE TABLE c (v INTEGER PRIMARY KEY, x BLOB)")
    db.executemany("INSERT INTO c VALUES (?, ?)", [(v * 10, VALUE) for v in range(CHAIN)])
    versions = [random.randrange(CHAIN * 10) for _ in range(n)]
    q = "SELECT x FROM c WHERE v <= ? ORDER BY v DESC LIMIT 1"

    def go():
        for v in versions:
            db.execute(q, (v,)).fetchone()
    return rate(n, go)


def tile_visible(d, n):
    t = _quenzal.TimePointTile(os.path.join(d, "tile"))
    for i in range(16):
        t.insert(i * 10, VALUE[:16])
    versions = [random.randrange(160) for _ in range(n)]
    visible = t.visible

    def go():
        for v in versions:
            visible(v)
    return rate(n, go)


def locked_tuples(d, n):
    points = [(i * 10, VALUE[:16]) for i in range(16)]
    lock = threading.Lock()
    versions = [random.randrange(160) for _ in range(n)]

    def go():
        for v in versions:
            with lock:
                [p for p in points if p[0] <= v]
    return rate(n, go)


# ================================================================ several processes

def advance_worker(path, n, go, out):
    e = _quenzal.Epochs.open(path, 4)
    advance = e.advance
    go.wait()
    t = time.perf_counter()
    for _ in range(n):
        advance()
    out.put((t, time.perf_counter()))


def value_worker(v, n, go, out):
    lock = v.get_lock()
    go.wait()
    t = time.perf_counter()
    for _ in range(n):
        with lock:
            v.value += 1
    out.put((t, time.perf_counter()))


def tick_worker(path, n, go, out):
    c = _quenzal.FenceClock.open(path, 8)
    slot = c.register()
    tick = c.tick
    go.wait()
    t = time.perf_counter()
    for _ in range(n):
        tick(slot)
    out.put((t, time.perf_counter()))
    c.unregister(slot)


def locked_clock_worker(clock, n, go, out):
    lock = clock.get_lock()
    go.wait()
    t = time.perf_counter()
    for _ in range(n):
        with lock:
            now = time.time_ns() // 1000
            if now > clock[0]:
                clock[0], clock[1] = now, 0
            else:
                clock[1] += 1
    out.put((t, time.perf_counter()))


def together(ctx, target, args, procs, n):
    """Aggregate operations per second of `procs` processes started at once."""
    go = ctx.Event()
    out = ctx.Queue()
    ps = [ctx.Process(target=target, args=(*args, n, go, out)) for _ in range(procs)]
    for p in ps:
        p.start()
    time.sleep(0.3)
    go.set()
    spans = [out.get() for _ in ps]
    for p in ps:
        p.join()
    return procs * n / (max(e for _, e in spans) - min(s for s, _ in spans))


def advance_x4(ctx, d, n):
    path = os.path.join(d, "adv")
    _quenzal.Epochs(path, 4)
    return together(ctx, advance_worker, (path,), 4, n)


def value_x4(ctx, d, n):
    return together(ctx, value_worker, (ctx.Value("Q", 0),), 4, n)


def tick_x4(ctx, d, n):
    path = os.path.join(d, "clock4")
    _quenzal.FenceClock(path, 8)
    return together(ctx, tick_worker, (path,), 4, n)


def locked_clock_x4(ctx, d, n):
    return together(ctx, locked_clock_worker, (ctx.Array("Q", 2),), 4, n)


# ---- readers beside a writer

def slab_writer(path, stop):
    slab = _quenzal.VersionedSlab.open(path, SLOTS, path + ".e", 16)
    while not stop.is_set():
        for _ in range(200):
            try:
                slab.set(random.randrange(SLOTS), VALUE)
            except OSError:
                pass  # Pinned: every version of that slot is still seen


def slab_reader(path, n, go, out):
    slab = _quenzal.VersionedSlab.open(path, SLOTS, path + ".e", 16)
    slots = [random.randrange(SLOTS) for _ in range(n)]
    go.wait()
    t = time.perf_counter()
    for i in range(0, n, 1000):
        with slab.pin() as pin:
            get = pin.get
            for k in slots[i:i + 1000]:
                get(k)
    out.put((t, time.perf_counter()))


def sqlite_writer(path, stop):
    db = sqlite_connect(path)
    while not stop.is_set():
        for _ in range(200):
            db.execute("BEGIN")
            db.execute("INSERT OR REPLACE INTO t VALUES (?, ?)", (random.randrange(SLOTS), VALUE))
            db.execute("COMMIT")


def sqlite_reader(path, n, go, out):
    db = sqlite_connect(path)
    slots = [random.randrange(SLOTS) for _ in range(n)]
    q = "SELECT v FROM t WHERE k = ?"
    go.wait()
    t = time.perf_counter()
    for k in slots:
        db.execute(q, (k,)).fetchone()
    out.put((t, time.perf_counter()))


def readers_beside_writer(ctx, writer, reader, path, n):
    stop = ctx.Event()
    w = ctx.Process(target=writer, args=(path, stop))
    w.start()
    try:
        return together(ctx, reader, (path,), 2, n)
    finally:
        stop.set()
        w.join()


def pin_get_x2(ctx, d, n):
    path = os.path.join(d, "read")
    slab = _quenzal.VersionedSlab(path, SLOTS, path + ".e", 16)
    for k in range(SLOTS):
        slab.set(k, VALUE)
    return readers_beside_writer(ctx, slab_writer, slab_reader, path, n)


def sqlite_select_x2(ctx, d, n):
    path = os.path.join(d, "read.db")
    db = sqlite_connect(path)
    db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
    db.executemany("INSERT INTO t VALUES (?, ?)", [(k, VALUE) for k in range(SLOTS)])
    db.close()
    return readers_beside_writer(ctx, sqlite_writer, sqlite_reader, path, n)


# ================================================================ lmdb, in processes of its own

def lmdb_env(path):
    import lmdb
    return lmdb.open(path, map_size=1 << 26, sync=False, metasync=False, max_readers=64)


def lmdb_begin_abort(d, n):
    env = lmdb_env(os.path.join(d, "lmdb-pins"))

    def go():
        for _ in range(n):
            env.begin().abort()
    return rate(n, go)


def lmdb_put_commit(d, n):
    env = lmdb_env(os.path.join(d, "lmdb-sets"))
    keys = [b"%08d" % random.randrange(SLOTS) for _ in range(n)]

    def go():
        for k in keys:
            with env.begin(write=True) as txn:
                txn.put(k, VALUE)
    return rate(n, go)


def lmdb_writer(path, stop):
    env = lmdb_env(path)
    while not stop.is_set():
        for _ in range(200):
            with env.begin(write=True) as txn:
                txn.put(b"%08d" % random.randrange(SLOTS), VALUE)


def lmdb_reader(path, n, go, out):
    env = lmdb_env(path)
    keys = [b"%08d" % random.randrange(SLOTS) for _ in range(n)]
    go.wait()
    t = time.perf_counter()
    with env.begin() as txn:
        get = txn.get
        for k in keys:
            get(k)
    out.put((t, time.perf_counter()))


def lmdb_get_x2(ctx, d, n):
    path = os.path.join(d, "lmdb-read")
    env = lmdb_env(path)
    with env.begin(write=True) as txn:
        for k in range(SLOTS):
            txn.put(b"%08d" % k, VALUE)
    env.close()
    return readers_beside_writer(ctx, lmdb_writer, lmdb_reader, path, n)


# ================================================================ the run

# name: (function, takes a multiprocessing context, runs where lmdb may load)
ROWS = {
    "slab pin+release": (slab_pin_release, False, False),
    "lmdb begin+abort": (lmdb_begin_abort, False, True),
    "advance x4": (advance_x4, True, False),
    "mp.Value lock x4": (value_x4, True, False),
    "pin get x2": (pin_get_x2, True, False),
    "lmdb get x2": (lmdb_get_x2, True, True),
    "sqlite select x2": (sqlite_select_x2, True, False),
    "slab set": (slab_set, False, False),
    "lmdb put+commit": (lmdb_put_commit, False, True),
    "sqlite insert+commit": (sqlite_insert, False, False),
    "tick": (tick_one, False, False),
    "hlcpy sync": (hlcpy_sync, False, False),
    "tick x4": (tick_x4, True, False),
    "mp.Value clock x4": (locked_clock_x4, True, False),
    "chain read_at": (chain_read_at, False, False),
    "sqlite chain": (sqlite_chain, False, False),
    "tile visible": (tile_visible, False, False),
    "locked tuples": (locked_tuples, False, False),
}


def measure(name, n):
    fn, wants_ctx, _ = ROWS[name]
    d = tempfile.mkdtemp(prefix="qz-bench-epochs-")
    try:
        if wants_ctx:
            return fn(mp.get_context("spawn"), d, n)
        return fn(d, n)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def measure_elsewhere(name, n):
    """One row in a fresh interpreter of its own (lmdb turns the GIL on)."""
    done = subprocess.run([sys.executable, __file__, "--row", name, "--ops", str(n)], capture_output=True, text=True)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["failed"])[-1]
        raise RuntimeError(last)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ops", type=int, default=200_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--row", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.row:
        print(json.dumps(measure(args.row, args.ops)))
        return

    best = {}
    for name, (_, _, own_process) in ROWS.items():
        n = args.ops // 4 if name.endswith(("x2", "x4")) else args.ops
        figures = []
        for _ in range(args.runs):
            try:
                figures.append(measure_elsewhere(name, n) if own_process else measure(name, n))
            except (ImportError, RuntimeError) as e:
                figures = f"unavailable ({e})"
                break
        best[name] = figures if isinstance(figures, str) else max(figures)
        shown = best[name] if isinstance(best[name], str) else f"{best[name]:>14,.0f}/s"
        print(f"  {name:<24}{shown}", flush=True)

    print()
    print(f"  {'ratio':<76}{'x':>7}  goal")
    for label, ours, peer, goal in GOALS:
        a, b = best.get(ours), best.get(peer)
        if isinstance(a, str) or isinstance(b, str):
            print(f"  {label:<76}{'n/a':>7}  >= {goal}x")
            continue
        r = a / b
        print(f"  {label:<76}{r:>6.1f}x  >= {goal}x {'met' if r >= goal else 'NOT met'}")


if __name__ == "__main__":
    main()

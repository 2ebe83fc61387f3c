"""LanedMap against one VersionedMap, lmdb and sqlite3.

Rows (operations per second, best of --runs runs, interleaved; the processor
count is printed, since the writers row wants 4 cores):

- 4 writer processes inserting distinct keys, each through its own lane,
  against the same 4 processes writing one VersionedMap through its writer
  lock, 4 lmdb writers (put + commit each, sync=False) and 4 sqlite3 WAL
  writers (insert + commit each, synchronous=OFF);
- LanedPin.scan_from in pages of 1024 over 4 lanes of --keys / 4 keys each,
  against an lmdb cursor reading 1024 and MapPin.scan_from over one map of
  the same keys (entries per second);
- LanedMap.get of a lane-0 key against VersionedMap.get (the goal: at most
  1.2 times the time, so a ratio of at least 0.83);
- claim_lane() + release() against fcntl.flock lock + unlock.

lmdb turns the interpreter lock on when it is imported: its rows run in
processes of their own.

    python bench/bench_laned_map.py [--keys N] [--ops N] [--runs N] [--json PATH]
"""

import fcntl
import os
import random
import sqlite3
import struct
import time
import warnings

import harness

import _quenzal

PAGE = 1024
WRITERS = 4


def nodes_for(keys):
    return keys // 3 + 1024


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
    db.execute("PRAGMA busy_timeout=60000")
    return db


# ---------------------------------------------------------------- 4 writers

def laned_writer(path, me, n, start):
    m = _quenzal.LanedMap.open(path, WRITERS, nodes_for(n))
    claim = m.claim_lane()
    insert = claim.insert
    keys = [k * WRITERS + me for k in range(n)]
    start()
    t = time.perf_counter()
    for k in keys:
        insert(k, k)
    end = time.perf_counter()
    claim.release()
    return t, end


def vmap_writer(path, me, n, start):
    m = _quenzal.VersionedMap.open(path, nodes_for(WRITERS * n), path + ".e")
    insert = m.insert
    keys = [k * WRITERS + me for k in range(n)]
    start()
    t = time.perf_counter()
    for k in keys:
        insert(k, k)
    return t, time.perf_counter()


def lmdb_writer(path, me, n, start):
    env = lmdb_env(path, WRITERS * n)
    keys = [key_bytes(k * WRITERS + me) for k in range(n)]
    start()
    t = time.perf_counter()
    for k in keys:
        with env.begin(write=True) as txn:
            txn.put(k, k)
    return t, time.perf_counter()


def sqlite_writer(path, me, n, start):
    db = sqlite_connect(path)
    keys = [k * WRITERS + me for k in range(n)]
    start()
    t = time.perf_counter()
    for k in keys:
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t VALUES (?, ?)", (k, k))
        db.execute("COMMIT")
    return t, time.perf_counter()


def four_writers(kind, n):
    def measure(d):
        path = os.path.join(d, kind)
        if kind == "laned":
            _quenzal.LanedMap(path, WRITERS, nodes_for(n))
            worker = laned_writer
        elif kind == "vmap":
            _quenzal.VersionedMap(path, nodes_for(WRITERS * n), path + ".e")
            worker = vmap_writer
        elif kind == "lmdb":
            missing = harness.missing("lmdb")
            if missing:
                return missing
            worker = lmdb_writer
        else:
            db = sqlite_connect(path)
            db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)")
            db.close()
            worker = sqlite_writer
        run = harness.together([(worker, (path, me, n)) for me in range(WRITERS)])
        if harness.unavailable(run.values[0]):
            return run.values[0]
        return harness.rate_over(WRITERS * n, run.values)
    return lambda: harness.in_scratch(measure)


# ---------------------------------------------------------------- scans

def laned_fill(path, keys):
    m = _quenzal.LanedMap(path, WRITERS, nodes_for(keys // WRITERS))
    held = [m.claim_lane() for _ in range(WRITERS)]  # lanes 0 .. 3, all at once
    for c in held:
        for i in range(0, keys // WRITERS, 10_000):
            c.insert_many([(k * WRITERS + c.index, k) for k in range(i, min(keys // WRITERS, i + 10_000))])
        c.release()
    return m


def laned_scans(d, keys, pages):
    m = laned_fill(os.path.join(d, "laned"), keys)
    starts = [random.randrange(keys - WRITERS * PAGE) for _ in range(pages)]
    # Each lane walks a quarter page: the merged answer is a page of 1024.
    with m.pin() as pin:
        scan_from = pin.scan_from
        answered = []
        rate = harness.timed(1, lambda: answered.extend(len(scan_from(s, None, PAGE // WRITERS)[0]) for s in starts))
        return rate * sum(answered)


def vmap_scans(d, keys, pages):
    path = os.path.join(d, "map")
    m = _quenzal.VersionedMap(path, nodes_for(keys), path + ".e")
    for i in range(0, keys, 10_000):
        m.insert_many([(k, k) for k in range(i, min(keys, i + 10_000))])
    starts = [random.randrange(keys - PAGE) for _ in range(pages)]
    with m.pin() as pin:
        scan_from = pin.scan_from
        return harness.timed(pages * PAGE, lambda: [scan_from(s, None, PAGE) for s in starts])


def lmdb_scans(d, keys, pages):
    env = lmdb_env(os.path.join(d, "lmdb"), keys)
    with env.begin(write=True) as txn:
        txn.cursor().putmulti([(key_bytes(k), key_bytes(k)) for k in range(keys)])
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


# ---------------------------------------------------------------- gets and claims

def laned_gets(d, n):
    m = _quenzal.LanedMap(os.path.join(d, "laned"), WRITERS, nodes_for(100_000))
    with m.claim_lane() as c:
        c.insert_many([(k, k) for k in range(100_000)])
    ks = [random.randrange(100_000) for _ in range(n)]
    get = m.get
    return harness.timed(n, lambda: [get(k) for k in ks])


def vmap_gets(d, n):
    path = os.path.join(d, "map")
    m = _quenzal.VersionedMap(path, nodes_for(100_000), path + ".e")
    m.insert_many([(k, k) for k in range(100_000)])
    ks = [random.randrange(100_000) for _ in range(n)]
    get = m.get
    return harness.timed(n, lambda: [get(k) for k in ks])


def claims(d, n):
    m = _quenzal.LanedMap(os.path.join(d, "laned"), WRITERS, 8)
    claim = m.claim_lane
    return harness.timed(n, lambda: [claim().release() for _ in range(n)])


def flocks(d, n):
    fd = os.open(os.path.join(d, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        def go():
            for _ in range(n):
                fcntl.flock(fd, fcntl.LOCK_EX)
                fcntl.flock(fd, fcntl.LOCK_UN)
        return harness.timed(n, go)
    finally:
        os.close(fd)


# ---------------------------------------------------------------- the run

def here(fn, *args):
    return lambda: harness.in_scratch(fn, *args)


def main():
    args = harness.parse(harness.parser(__doc__, keys=1_000_000, ops=100_000))
    keys, n = args.keys, args.ops
    print(f"processors: {len(os.sched_getaffinity(0))} of {os.cpu_count()}")
    table = harness.Table("LanedMap", "ops/s")
    per_writer = max(1000, n // 5)
    best = harness.side_by_side({k: four_writers(k, per_writer) for k in ("laned", "vmap", "lmdb", "sqlite")})
    table.row("insert, 4 writer processes on their lanes", best["laned"], "one VersionedMap, same 4 processes",
              best["vmap"], goal=2.5)
    table.row("insert, 4 writer processes on their lanes", best["laned"], "lmdb, 4 writers (put + commit)",
              best["lmdb"], goal=5)
    table.row("insert, 4 writer processes on their lanes", best["laned"], "sqlite3 WAL, 4 writers", best["sqlite"],
              goal=50)
    pages = max(1, n // 1000)

    def lmdb_row():
        return harness.missing("lmdb") or harness.in_own_process(harness.in_scratch, lmdb_scans, keys, pages)

    best = harness.side_by_side({"laned": here(laned_scans, keys, pages), "lmdb": lmdb_row,
                                 "vmap": here(vmap_scans, keys, pages)})
    table.row(f"LanedPin.scan_from, 4 lanes of {keys // WRITERS:,} (entries/s)", best["laned"],
              "lmdb cursor reading 1024", best["lmdb"], goal=1)
    table.row(f"LanedPin.scan_from, 4 lanes of {keys // WRITERS:,} (entries/s)", best["laned"],
              "MapPin.scan_from, one map", best["vmap"], goal=0.5)
    best = harness.side_by_side({"laned": here(laned_gets, n), "vmap": here(vmap_gets, n)})
    table.row("LanedMap.get of a lane-0 key", best["laned"], "VersionedMap.get", best["vmap"], goal=round(1 / 1.2, 2))
    best = harness.side_by_side({"ours": here(claims, n), "peer": here(flocks, n)})
    table.row("claim_lane() + release()", best["ours"], "fcntl.flock lock + unlock", best["peer"], goal=3)
    table.show()


if __name__ == "__main__":
    main()

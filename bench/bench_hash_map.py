"""HashMap (and KvMap's file) against what a Python user would otherwise share
between processes.

A map of 2^20 slots and 500,000 random 8-byte keys, with 8- and 32-byte
values. Each store is made by this process and timed in a second, spawned
process that attaches to it: puts of every key, then gets of every key.
Every figure is the best of three rounds, each on a fresh store, all in this
one run, every store's rounds taken in turn with ours; slow peers time a
smaller share of the keys (their count is printed).

    HashMap.insert / get / get_many(256)       vs
    multiprocessing.Manager().dict()           a proxy call per operation
    sqlite3, WAL, on /dev/shm                  primary key, one transaction per put
    lmdb on /dev/shm                           a write transaction per put, a read transaction
                                               per get, sync off (own process: it turns the GIL on)
    UltraDict                                  shared-memory dict streaming its changes
    shared-memory-dict                         pickled dict in shared memory
    dbm.sqlite3                                one process, for reference

    python bench/bench_hash_map.py [--quick]
"""

import multiprocessing as mp
import os
import random
import shutil
import sys
import tempfile
import time

import harness

import _quenzal as qz

CTX = mp.get_context("spawn")
SLOTS = 1 << 20
BATCH = 256
SHM = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def keys_and_values(n, value_size, seed=1):
    rng = random.Random(seed)
    keys = list({rng.randbytes(8): None for _ in range(n)})
    values = [rng.randbytes(value_size) for _ in keys]
    return keys, values


def clock(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# ---------------------------------------------------------------- timed workers (in the second process)

def per_op(put, get, keys, values):
    """Seconds per put of every key, then per get of every key."""
    def puts():
        for k, v in zip(keys, values):
            put(k, v)

    def gets():
        for k in keys:
            get(k)

    return {"put": clock(puts) / len(keys), "get": clock(gets) / len(keys)}


def time_hash_map(path, n, value_size):
    keys, values = keys_and_values(n, value_size)
    m = qz.HashMap.open(path, SLOTS, 8, value_size)
    result = per_op(m.insert, m.get, keys, values)
    batches = [keys[i:i + BATCH] for i in range(0, len(keys), BATCH)]

    def many():
        for b in batches:
            m.get_many(b)

    result["get_many"] = clock(many) / len(keys)
    assert m.get(keys[-1]) == values[-1] and len(m) == len(keys)
    return result


def time_manager_dict(shared, n, value_size):
    return per_op(shared.__setitem__, shared.get, *keys_and_values(n, value_size))


def time_sqlite(path, n, value_size):
    import sqlite3
    db = sqlite3.connect(path, isolation_level=None)  # autocommit: a transaction per statement
    db.execute("PRAGMA journal_mode=WAL")
    put_sql, get_sql = "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", "SELECT v FROM kv WHERE k = ?"
    result = per_op(lambda k, v: db.execute(put_sql, (k, v)), lambda k: db.execute(get_sql, (k,)).fetchone(),
                    *keys_and_values(n, value_size))
    db.close()
    return result


def time_lmdb(path, n, value_size):
    import lmdb
    env = lmdb.open(path, map_size=1 << 30, sync=False, metasync=False)

    def put(k, v):
        with env.begin(write=True) as txn:
            txn.put(k, v)

    def get(k):
        with env.begin() as txn:
            return txn.get(k)

    result = per_op(put, get, *keys_and_values(n, value_size))
    env.close()
    return result


def time_ultradict(name, n, value_size):
    from UltraDict import UltraDict
    d = UltraDict(name=name, create=False, shared_lock=True)
    return per_op(d.__setitem__, d.get, *keys_and_values(n, value_size))


def time_shared_memory_dict(name, n, value_size):
    from shared_memory_dict import SharedMemoryDict
    d = SharedMemoryDict(name=name, size=64 << 20)
    return per_op(d.__setitem__, d.get, *keys_and_values(n, value_size))


def time_dbm_sqlite3(path, n, value_size):
    import dbm.sqlite3
    db = dbm.sqlite3.open(path, "c")
    result = per_op(db.__setitem__, db.get, *keys_and_values(n, value_size))
    db.close()
    return result


def report(worker, args, out):
    out.put(worker(*args))


def in_second_process(worker, *args):
    out = CTX.Queue()
    p = CTX.Process(target=report, args=(worker, args, out))
    p.start()
    result = out.get()
    p.join()
    if p.exitcode != 0:
        raise RuntimeError(f"{worker.__name__} failed")
    return result


# ---------------------------------------------------------------- one round per peer (made here, timed there)

def round_hash_map(n, value_size, scratch):
    path = os.path.join(scratch, "map.bin")
    qz.HashMap(path, SLOTS, 8, value_size)
    try:
        return in_second_process(time_hash_map, path, n, value_size)
    finally:
        os.unlink(path)


def round_manager(n, value_size, scratch):
    with CTX.Manager() as manager:
        return in_second_process(time_manager_dict, manager.dict(), n, value_size)


def round_sqlite(n, value_size, scratch):
    import sqlite3
    path = os.path.join(scratch, "kv.sqlite")
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB)")
    db.commit()
    db.close()
    try:
        return in_second_process(time_sqlite, path, n, value_size)
    finally:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.unlink(path + suffix)


def round_lmdb(n, value_size, scratch):
    # lmdb is opened in the spawned process only: importing it here would
    # turn the interpreter lock back on for the rest of the run.
    path = os.path.join(scratch, "lmdb")
    os.mkdir(path)
    try:
        return in_second_process(time_lmdb, path, n, value_size)
    finally:
        shutil.rmtree(path)


def round_ultradict(n, value_size, scratch):
    from UltraDict import UltraDict
    name = f"qzbench{os.getpid()}"
    d = UltraDict(name=name, create=True, shared_lock=True, buffer_size=4 << 20)
    try:
        return in_second_process(time_ultradict, name, n, value_size)
    finally:
        d.unlink()


def round_shared_memory_dict(n, value_size, scratch):
    from shared_memory_dict import SharedMemoryDict
    name = f"qzsmd{os.getpid()}"
    d = SharedMemoryDict(name=name, size=64 << 20)
    try:
        return in_second_process(time_shared_memory_dict, name, n, value_size)
    finally:
        d.cleanup()


def round_dbm(n, value_size, scratch):
    path = os.path.join(scratch, "kv.dbm")
    try:
        return time_dbm_sqlite3(path, n, value_size)
    finally:
        if os.path.exists(path):
            os.unlink(path)


# name, module needed, round, most keys it times (a slow peer's round stays
# within seconds)
PEERS = [
    ("Manager().dict()", None, round_manager, 20_000),
    ("sqlite3 WAL /dev/shm", None, round_sqlite, 100_000),
    ("lmdb /dev/shm", "lmdb", round_lmdb, None),
    ("UltraDict", "UltraDict", round_ultradict, 20_000),
    ("shared-memory-dict", "shared_memory_dict", round_shared_memory_dict, 300),
    ("dbm.sqlite3 (1 process)", "dbm.sqlite3", round_dbm, 100_000),
]

GOALS = {
    ("get", "lmdb /dev/shm"): 3,
    ("get", "Manager().dict()"): 100,
    ("insert", "sqlite3 WAL /dev/shm"): 10,
    ("insert", "lmdb /dev/shm"): 3,
}


def main():
    p = harness.parser(__doc__)
    p.add_argument("--quick", action="store_true", help="a tenth of the keys, one round")
    args = harness.parse(p)
    n = 50_000 if args.quick else 500_000
    rounds = 1 if args.quick else args.runs
    scratch = tempfile.mkdtemp(prefix="qzbench-", dir=SHM)
    table = harness.Table(f"HashMap of {SLOTS} slots, {n} random 8-byte keys, timed in a second process, "
                          f"best of {rounds}", "ops/s")
    try:
        for value_size in (8, 32):
            # Every store's rounds in turn with ours, round by round; each
            # answers seconds per operation.
            measures = {"ours": lambda: round_hash_map(n, value_size, scratch)}
            counts = {}
            for name, module, fn, most in PEERS:
                why = harness.missing(module) if module else None
                counts[name] = n if most is None else min(n, most)
                measures[name] = ((lambda why=why: why) if why is not None else
                                  (lambda fn=fn, count=counts[name]: fn(count, value_size, scratch)))
            best = harness.side_by_side(measures, runs=rounds, lower=True)
            ours = best["ours"]
            table.row(f"get_many({BATCH}) per key vs get, {value_size}B", 1 / ours["get_many"],
                      "HashMap.get", 1 / ours["get"], goal=2)
            for name, _, _, _ in PEERS:
                theirs = best[name]
                for op, key in (("insert", "put"), ("get", "get")):
                    table.row(f"{op}, {value_size}B", 1 / ours[key], name,
                              theirs if harness.unavailable(theirs) else 1 / theirs[key],
                              goal=GOALS.get((op, name)),
                              note=None if harness.unavailable(theirs) else f"{counts[name]} keys timed")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    table.show()


if __name__ == "__main__":
    sys.exit(main())

"""Atomic, Cell, LazyValue, RateLimiter and the clock values against what a
Python user would otherwise write.

Atomic: fetch_add and load from one thread (ns/op), and fetch_add from 4
processes (adds/s), against a multiprocessing.Value('Q') under its lock,
with the `atomics` package over a SharedMemory buffer printed beside.
Cell: get and set of 32 bytes against a multiprocessing.Array('c', 32) under
its lock and a SharedMemory under a multiprocessing.Lock. LazyValue: get of
a ready value against Event.is_set plus an Array read. RateLimiter:
try_acquire from 4 processes (tries/s) against a token bucket in a
multiprocessing.Value under a lock, with pyrate-limiter's SQLiteBucket
beside. Clocks: Clock.merge, CausalClock.merge and compare against
pure-Python tuple versions and vectorclock's VectorClock. Best of three
runs, ours and the peers interleaved run by run.

    python bench/bench_cells.py [--ops N] [--process-ops N] [--sqlite-ops N] [--runs N] [--json PATH]
"""

import functools
import os
import tempfile
import time
from multiprocessing import shared_memory

import harness

import _quenzal

PROCESSES = 4


def cleanup(tmp):
    for name in os.listdir(tmp):
        os.unlink(os.path.join(tmp, name))
    os.rmdir(tmp)


# ---------------------------------------------------------------- Atomic

def atomics_view(buf):
    """An atomics view over the first 8 bytes of `buf`, or an Unavailable."""
    gone = harness.missing("atomics")
    if gone:
        return None, gone
    import atomics
    ctx = atomics.atomicview(buffer=buf[:8], atype=atomics.UINT)
    return ctx, ctx.__enter__()


def atomic_one_thread(table, n):
    tmp = tempfile.mkdtemp()
    ctx = harness.context()
    a = _quenzal.Atomic(os.path.join(tmp, "a"))
    v = ctx.Value("Q", 0)
    shm = shared_memory.SharedMemory(create=True, size=8)
    view_ctx, view = atomics_view(shm.buf)
    try:
        def value_add():
            with v.get_lock():
                v.value += 1

        def value_load():
            with v.get_lock():
                return v.value

        peers_add = {"mp.Value + lock": value_add}
        peers_load = {"mp.Value + lock": value_load}
        if isinstance(view, harness.Unavailable):
            peers_add["atomics"] = peers_load["atomics"] = view
        else:
            peers_add["atomics"] = view.fetch_inc
            peers_load["atomics"] = view.load
        goals = {"mp.Value + lock": 10}
        harness.compare(table, "fetch_add", n, a.fetch_add, peers_add, goals)
        harness.compare(table, "load", n, a.load, peers_load, goals)
    finally:
        if view_ctx is not None:
            view_ctx.__exit__(None, None, None)
        del view
        shm.close()
        shm.unlink()
        cleanup(tmp)


def ours_adds(path, n, start):
    a = _quenzal.Atomic.open(path)
    add = a.fetch_add
    start()
    t0 = time.perf_counter()
    for _ in range(n):
        add()
    return t0, time.perf_counter()


def value_adds(v, n, start):
    lock = v.get_lock()
    start()
    t0 = time.perf_counter()
    for _ in range(n):
        with lock:
            v.value += 1
    return t0, time.perf_counter()


def atomics_adds(name, n, start):
    import atomics
    shm = shared_memory.SharedMemory(name=name)
    with atomics.atomicview(buffer=shm.buf[:8], atype=atomics.UINT) as view:
        inc = view.fetch_inc
        start()
        t0 = time.perf_counter()
        for _ in range(n):
            inc()
        t1 = time.perf_counter()
    shm.close()
    return t0, t1


def atomic_processes(table, n):
    tmp = tempfile.mkdtemp()
    ctx = harness.context()
    path = os.path.join(tmp, "a")
    _quenzal.Atomic(path)
    v = ctx.Value("Q", 0)
    shm = shared_memory.SharedMemory(create=True, size=8)
    try:
        def run(worker, args, count=n):
            spans = harness.together([(worker, args)] * PROCESSES, ctx=ctx)
            return harness.rate_over(PROCESSES * count, spans)

        measures = {"ours": lambda: run(ours_adds, (path, n)),
                    "mp.Value + lock": lambda: run(value_adds, (v, n // 10), n // 10)}
        gone = harness.missing("atomics")
        measures["atomics"] = (lambda: gone) if gone else (lambda: run(atomics_adds, (shm.name, n)))
        best = harness.side_by_side(measures)
        table.row(f"fetch_add, {PROCESSES} processes", best["ours"], "mp.Value + lock", best["mp.Value + lock"],
                  goal=10)
        table.row(f"fetch_add, {PROCESSES} processes", best["ours"], "atomics", best["atomics"])
    finally:
        shm.close()
        shm.unlink()
        cleanup(tmp)


# ---------------------------------------------------------------- Cell and LazyValue

def cell_and_lazy(table, n):
    tmp = tempfile.mkdtemp()
    ctx = harness.context()
    c = _quenzal.Cell(os.path.join(tmp, "cell"), 32)
    value = os.urandom(32)
    c.set(value)
    arr = ctx.Array("c", 32)
    lock = ctx.Lock()
    shm = shared_memory.SharedMemory(create=True, size=32)
    event = ctx.Event()
    lazy = _quenzal.LazyValue(os.path.join(tmp, "lazy"), 32)
    lazy.claim()
    lazy.publish(value)
    try:
        def array_get():
            with arr.get_lock():
                return arr.raw

        def array_set():
            with arr.get_lock():
                arr.raw = value

        def shm_get():
            with lock:
                return bytes(shm.buf[:32])

        def shm_set():
            with lock:
                shm.buf[:32] = value

        goals = {"mp.Array('c', 32) + lock": 5, "SharedMemory + Lock": 5}
        harness.compare(table, "Cell.get 32 bytes", n, c.get,
                        {"mp.Array('c', 32) + lock": array_get, "SharedMemory + Lock": shm_get}, goals)
        harness.compare(table, "Cell.set 32 bytes", n, functools.partial(c.set, value),
                        {"mp.Array('c', 32) + lock": array_set, "SharedMemory + Lock": shm_set}, goals)

        arr.raw = value
        event.set()

        def event_get():
            if event.is_set():
                with arr.get_lock():
                    return arr.raw
            return None

        harness.compare(table, "LazyValue.get, ready", n, lazy.get, {"Event.is_set + Array": event_get},
                        {"Event.is_set + Array": 5})
    finally:
        shm.close()
        shm.unlink()
        del c, lazy
        cleanup(tmp)


# ---------------------------------------------------------------- RateLimiter

CAPACITY = 1_000_000
RATE = 1_000_000


def ours_tries(path, n, start):
    r = _quenzal.RateLimiter.open(path, CAPACITY, RATE)
    take = r.try_acquire
    start()
    t0 = time.perf_counter()
    for _ in range(n):
        take()
    return t0, time.perf_counter()


def value_tries(bucket, lock, n, start):
    """A token bucket in two shared doubles (tokens, stamp) under a lock."""
    start()
    t0 = time.perf_counter()
    for _ in range(n):
        with lock:
            now = time.monotonic()
            tokens = min(CAPACITY, bucket[0] + (now - bucket[1]) * RATE)
            bucket[1] = now
            if tokens >= 1:
                bucket[0] = tokens - 1
            else:
                bucket[0] = tokens
    return t0, time.perf_counter()


def pyrate_tries(db, n, start):
    from pyrate_limiter import Duration, Limiter, Rate, SQLiteBucket
    # The file lock keeps the processes' writes apart (without it SQLite
    # answers "database is locked"); with a rate this high no try waits for
    # tokens. A non-blocking try fails inside the file lock package installed
    # here, so the default (blocking) try is timed.
    bucket = SQLiteBucket.init_from_file([Rate(CAPACITY, Duration.SECOND)], db_path=db, use_file_lock=True)
    limiter = Limiter(bucket)
    start()
    t0 = time.perf_counter()
    for _ in range(n):
        limiter.try_acquire("bench")
    return t0, time.perf_counter()


def limiter_processes(table, n, sqlite_n):
    tmp = tempfile.mkdtemp()
    ctx = harness.context()
    path = os.path.join(tmp, "limiter")
    _quenzal.RateLimiter(path, CAPACITY, RATE)
    bucket = ctx.Array("d", [float(CAPACITY), time.monotonic()], lock=False)
    lock = ctx.Lock()
    db = os.path.join(tmp, "pyrate.sqlite")
    try:
        def run(worker, args, count):
            spans = harness.together([(worker, args)] * PROCESSES, ctx=ctx)
            return harness.rate_over(PROCESSES * count, spans)

        gone = harness.missing("pyrate_limiter")
        best = harness.side_by_side({
            "ours": lambda: run(ours_tries, (path, n), n),
            "mp.Value bucket + lock": lambda: run(value_tries, (bucket, lock, n // 10), n // 10),
            "pyrate-limiter SQLiteBucket": (lambda: gone) if gone else
            (lambda: run(pyrate_tries, (db, sqlite_n), sqlite_n)),
        })
        workload = f"try_acquire, {PROCESSES} processes"
        table.row(workload, best["ours"], "mp.Value bucket + lock", best["mp.Value bucket + lock"], goal=20)
        table.row(workload, best["ours"], "pyrate-limiter SQLiteBucket", best["pyrate-limiter SQLiteBucket"])
    finally:
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


# ---------------------------------------------------------------- clocks

def tuple_hlc_merge(mine, received, p):
    (pm, lm), (pr, lr) = mine, received
    m = max(pm, pr, p)
    if m == pm and m == pr:
        return m, max(lm, lr) + 1
    if m == pm:
        return m, lm + 1
    if m == pr:
        return m, lr + 1
    return m, 0


def tuple_vector_merge(a, b):
    return tuple(map(max, a, b))


def tuple_vector_compare(a, b):
    less = greater = False
    for x, y in zip(a, b):
        if x < y:
            less = True
        elif x > y:
            greater = True
    if less and greater:
        return "concurrent"
    return "before" if less else "after" if greater else "equal"


def clocks(table, n):
    ours_hlc = _quenzal.Clock(1_000_000, 3)
    received = _quenzal.Clock(1_000_000, 7)
    a = _quenzal.CausalClock().tick(1).tick(3).tick(3)
    b = _quenzal.CausalClock().tick(2).tick(3)
    ta = tuple(a.counts)
    tb = tuple(b.counts)
    harness.compare(table, "Clock.merge", n, functools.partial(ours_hlc.merge, received, 999_999),
                    {"tuple HLC": lambda: tuple_hlc_merge((1_000_000, 3), (1_000_000, 7), 999_999)}, {"tuple HLC": 3})
    peers_merge = {"tuple of 16": lambda: tuple_vector_merge(ta, tb)}
    peers_compare = {"tuple of 16": lambda: tuple_vector_compare(ta, tb)}
    gone = harness.missing("vectorclock")
    if gone:
        peers_merge["vectorclock.VectorClock"] = peers_compare["vectorclock.VectorClock"] = gone
    else:
        from vectorclock.vectorclock import VectorClock
        va = VectorClock({str(i): c for i, c in enumerate(ta)})
        vb = VectorClock({str(i): c for i, c in enumerate(tb)})
        keys = [str(i) for i in range(16)]

        def vector_merge():
            return VectorClock({k: max(va.get_clock(k, 0), vb.get_clock(k, 0)) for k in keys})

        peers_merge["vectorclock.VectorClock"] = vector_merge
        peers_compare["vectorclock.VectorClock"] = lambda: va.compare(vb, False)
    goals = {"tuple of 16": 3, "vectorclock.VectorClock": 3}
    harness.compare(table, "CausalClock.merge", n, functools.partial(a.merge, b), peers_merge, goals)
    harness.compare(table, "CausalClock.compare", n, functools.partial(a.compare, b), peers_compare, goals)


def main():
    args = harness.parse(harness.parser(__doc__, ops=200_000, process_ops=200_000, sqlite_ops=1_000))
    table = harness.Table("Atomic, one thread", "ns/op", lower_is_better=True)
    atomic_one_thread(table, args.ops)
    table.show()

    table = harness.Table("Atomic, processes", "adds/s")
    atomic_processes(table, args.process_ops)
    table.show()

    table = harness.Table("Cell and LazyValue, one thread", "ns/op", lower_is_better=True)
    cell_and_lazy(table, args.ops)
    table.show()

    table = harness.Table("RateLimiter, processes", "tries/s")
    limiter_processes(table, args.process_ops, args.sqlite_ops)
    table.show()

    table = harness.Table("Clock values, one thread", "ns/op", lower_is_better=True)
    clocks(table, args.ops)
    table.show()


if __name__ == "__main__":
    main()

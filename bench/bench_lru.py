"""LruCache against what a Python user would otherwise use for a bounded cache.

A cache of --capacity entries (100,000), 16-byte keys and 64-byte values;
keys drawn from a Zipf law (exponent 1) over three times the capacity, so
the stream has hits and evictions. Each store is filled with one such stream
and timed on another, --ops calls per phase (slow peers a tenth of them; a
rate is a rate).

Across processes (the store filled here, the calls timed in a second,
spawned process that attaches to it):

    LruCache.get / get_and_touch / put           vs
    diskcache.Cache on /dev/shm                  eviction_policy="least-recently-used"
                                                 (its get writes the access time, as
                                                 get_and_touch does: the goal is there)
    multiprocessing.Manager().dict()             no eviction: a reference

In one process (each timed in a fresh process of its own):

    LruCache.get_and_touch / put                 vs
    cachetools.LRUCache, cachebox.LRUCache, lru-dict (it turns the
    interpreter lock on when imported), and a functools.lru_cache hit (the
    floor of a Python call)

And LruCache.get in a second process beside a third that puts without a
pause, against the same reads beside an idle cache and beside a third that
only loops (its share of the processors, without its writes).

Best of --runs (3), the stores interleaved run by run; goals beside ratios.

    python bench/bench_lru.py [--capacity N] [--ops N] [--runs N]
"""

import bisect
import os
import random
import shutil
import tempfile
import time

import harness

SHM = "/dev/shm" if os.path.isdir("/dev/shm") else None
KEY, VALUE = 16, 64


def zipf_stream(n, universe, seed):
    """n keys (16 bytes each) drawn from a Zipf law of exponent 1 over
    `universe` keys."""
    cum, total = [], 0.0
    for i in range(1, universe + 1):
        total += 1.0 / i
        cum.append(total)
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        i = bisect.bisect_left(cum, rng.random() * total)
        out.append(i.to_bytes(KEY, "little"))
    return out


def value_of(key):
    return (key * 4)[:VALUE]


def timed(call, keys, with_value):
    if with_value:
        pairs = [(k, value_of(k)) for k in keys]
        t = time.perf_counter()
        for k, v in pairs:
            call(k, v)
    else:
        t = time.perf_counter()
        for k in keys:
            call(k)
    return len(keys) / (time.perf_counter() - t)


# ---------------------------------------------------------------- stores

def open_store(store, where, capacity):
    """(get, get_and_touch, put) of a store made by fill_store."""
    if store == "LruCache":
        import _quenzal
        c = _quenzal.LruCache.open(where, capacity, KEY, VALUE)
        return c.get, c.get_and_touch, c.put
    if store == "diskcache":
        import diskcache
        c = diskcache.Cache(where, eviction_policy="least-recently-used", size_limit=capacity * VALUE)
        return c.get, c.get, c.set
    if store == "Manager().dict()":
        return where.get, where.get, where.__setitem__
    raise ValueError(store)


def fill_store(store, where, capacity, universe):
    get, touch, put = open_store(store, where, capacity)
    for k in zipf_stream(capacity * 2, universe, seed=1):
        put(k, value_of(k))


def cross_phase(store, where, capacity, universe, phase, ops, stop, start):
    calls = dict(zip(("get", "get_and_touch", "put"), open_store(store, where, capacity)))
    keys = zipf_stream(ops, universe, seed=2)
    start()
    rate = timed(calls[phase], keys, phase == "put")
    stop.set()
    return rate


def busy_neighbour(where, capacity, universe, writes, stop, start):
    """Puts without a pause (or, with writes=False, only loops: the share of
    the processor a busy neighbour takes, for reference)."""
    import _quenzal
    c = _quenzal.LruCache.open(where, capacity, KEY, VALUE)
    keys = zipf_stream(100_000, universe, seed=3)
    pairs = [(k, value_of(k)) for k in keys]
    put = c.put if writes else (lambda k, v: None)
    start()
    while not stop.is_set():
        for k, v in pairs[:1000]:
            put(k, v)
        pairs = pairs[1000:] + pairs[:1000]


class Place:
    """Where a store lives for one run: a directory on /dev/shm, or a
    manager's dict; given back after."""

    def __init__(self, store, ctx):
        self.store, self.ctx = store, ctx

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="bench-lru-", dir=SHM)
        if self.store == "Manager().dict()":
            self.manager = self.ctx.Manager()
            return self.manager.dict()
        if self.store == "LruCache":
            return os.path.join(self.dir, "cache")
        return self.dir

    def __exit__(self, *exc):
        if self.store == "Manager().dict()":
            self.manager.shutdown()
        shutil.rmtree(self.dir, ignore_errors=True)


def create(store, where, capacity):
    if store == "LruCache":
        import _quenzal
        _quenzal.LruCache(where, capacity, KEY, VALUE)


def cross_rate(store, phase, capacity, universe, ops, busy=None):
    why = harness.missing("diskcache") if store == "diskcache" else None
    if why:
        return lambda: why
    ctx = harness.context()

    def once():
        with Place(store, ctx) as where:
            create(store, where, capacity)
            fill_store(store, where, capacity, universe)
            stop = ctx.Event()
            workers = [(cross_phase, (store, where, capacity, universe, phase, ops, stop))]
            if busy is not None:
                workers.append((busy_neighbour, (where, capacity, universe, busy == "writer", stop)))
            return harness.together(workers, ctx=ctx).values[0]
    return once


# ---------------------------------------------------------------- in one process

def local_phase(store, phase, capacity, universe, ops):
    if store == "LruCache":
        import _quenzal
        where = tempfile.mkdtemp(prefix="bench-lru-", dir=SHM)
        try:
            c = _quenzal.LruCache(os.path.join(where, "cache"), capacity, KEY, VALUE)
            get, put = c.get_and_touch, c.put
            return local_timing(get, put, phase, capacity, universe, ops)
        finally:
            shutil.rmtree(where, ignore_errors=True)
    if store == "cachetools.LRUCache":
        import cachetools
        c = cachetools.LRUCache(maxsize=capacity)
        return local_timing(c.get, c.__setitem__, phase, capacity, universe, ops)
    if store == "cachebox.LRUCache":
        import cachebox
        c = cachebox.LRUCache(capacity)
        return local_timing(c.get, c.insert, phase, capacity, universe, ops)
    if store == "lru-dict":
        from lru import LRU
        c = LRU(capacity)
        return local_timing(c.get, c.__setitem__, phase, capacity, universe, ops)
    if store == "functools.lru_cache hit":
        import functools

        @functools.lru_cache(maxsize=capacity)
        def f(key):
            return value_of(key)
        keys = zipf_stream(ops, universe, seed=2)
        for k in keys:
            f(k)
        return timed(f, keys, False)
    raise ValueError(store)


def local_timing(get, put, phase, capacity, universe, ops):
    for k in zipf_stream(capacity * 2, universe, seed=1):
        put(k, value_of(k))
    keys = zipf_stream(ops, universe, seed=2)
    return timed(get if phase == "get_and_touch" else put, keys, phase == "put")


LOCAL_MODULES = {"cachetools.LRUCache": "cachetools", "cachebox.LRUCache": "cachebox", "lru-dict": "lru"}


def local_rate(store, phase, capacity, universe, ops):
    why = harness.missing(LOCAL_MODULES[store]) if store in LOCAL_MODULES else None
    if why:
        return lambda: why
    return lambda: harness.in_own_process(local_phase, store, phase, capacity, universe, ops)


def main():
    args = harness.parse(harness.parser(__doc__, capacity=100_000, ops=200_000))
    capacity, ops = args.capacity, args.ops
    universe = 3 * capacity
    slow = max(ops // 10, 1000)
    table = harness.Table(f"LruCache of {capacity:,} entries, 16-byte keys, 64-byte values, Zipf keys over "
                          f"{universe:,}", "calls/s")

    # diskcache's get under its least-recently-used policy writes the entry's
    # access time: the like of get_and_touch, which the get goal is set on.
    # LruCache.get only reads.
    cross_goals = {("get_and_touch", "diskcache"): 20, ("put", "diskcache"): 20}
    cross_notes = {("get", "diskcache"): "ours only reads; diskcache's get writes an access time (its "
                                         "least-recently-used policy): the goal is on get_and_touch"}
    for phase in ("get", "get_and_touch", "put"):
        best = harness.side_by_side({
            "LruCache": cross_rate("LruCache", phase, capacity, universe, ops),
            "diskcache": cross_rate("diskcache", phase, capacity, universe, slow),
            "Manager().dict()": cross_rate("Manager().dict()", phase, capacity, universe, slow),
        })
        for peer in ("diskcache", "Manager().dict()"):
            table.row(f"{phase}, from a second process", best["LruCache"], peer, best[peer],
                      goal=cross_goals.get((phase, peer)), note=cross_notes.get((phase, peer)))

    for phase in ("get_and_touch", "put"):
        peers = ("cachetools.LRUCache", "cachebox.LRUCache", "lru-dict")
        if phase == "get_and_touch":
            peers += ("functools.lru_cache hit",)
        best = harness.side_by_side({s: local_rate(s, phase, capacity, universe, ops) for s in ("LruCache",) + peers})
        for peer in peers:
            table.row(f"{phase}, one process", best["LruCache"], peer, best[peer],
                      goal=1 if peer == "cachetools.LRUCache" else None)

    reads = harness.side_by_side({
        "idle": cross_rate("LruCache", "get", capacity, universe, ops),
        "writer": cross_rate("LruCache", "get", capacity, universe, ops, busy="writer"),
        "spinner": cross_rate("LruCache", "get", capacity, universe, ops, busy="spinner"),
    })
    table.row("get beside a busy writer process", reads["writer"], "the same, writer idle", reads["idle"], goal=0.5)
    table.row("get beside a busy writer process", reads["writer"], "the same, beside a process that only loops",
              reads["spinner"], note="what the writer's changes cost, apart from its share of the processors")
    table.show()


if __name__ == "__main__":
    main()

"""The counting sketches against what a Python user would otherwise use.

Random 16-byte keys (Zipf-distributed for counting), fed in batches of 100k
(cut before timing) to the bulk calls; figures are items per second in one run, and the ratio.
Slow peers run over the first --peer-keys items only (a rate is a rate).
Also: two processes updating one structure at once (aggregate rate).

    python bench/bench_sketches.py [--keys N] [--peer-keys N]
"""

import argparse
import collections
import multiprocessing as mp
import os
import random
import sys
import tempfile
import time

import _quenzal

BATCH = 100_000


def batches(items):
    """The items cut into the bulk calls' batches, before any clock starts."""
    return [items[i:i + BATCH] for i in range(0, len(items), BATCH)]


def rate(n, fn):
    t = time.perf_counter()
    fn()
    return n / (time.perf_counter() - t)


def row(name, ours, peer_name, peer):
    if isinstance(peer, str):
        print(f"  {name:<34}{ours:>14,.0f}/s   {peer_name}: {peer}")
    else:
        print(f"  {name:<34}{ours:>14,.0f}/s   {peer_name}: {peer:>12,.0f}/s   ratio {ours / peer:6.1f}x")


def optional(fn):
    try:
        return fn()
    except ImportError as e:
        return f"unavailable ({e})"


# ---------------------------------------------------------------- two processes

def feed(kind, path, items, go, out):
    if kind == "cms":
        s = _quenzal.CountMinSketch(path, 5, 2719)
        call = s.insert_many
    elif kind == "hll":
        s = _quenzal.HyperLogLog(path, 14)
        call = s.insert_many
    elif kind == "hist":
        s = _quenzal.Histogram(path, BOUNDS)
        call = s.record_many
    else:
        s = _quenzal.Reservoir(path, 1000)
        call = s.record_many
    item_batches = batches(items)
    go.wait()
    t = time.perf_counter()
    for b in item_batches:
        call(b)
    out.put(time.perf_counter() - t)


def manager_feed(counter, lock, items, go, out):
    go.wait()
    t = time.perf_counter()
    for k in items:
        with lock:
            counter[k] = counter.get(k, 0) + 1
    out.put(time.perf_counter() - t)


def two_processes(target, args_of, n):
    ctx = mp.get_context("spawn")
    go, out = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=target, args=(*args_of(i), go, out)) for i in range(2)]
    for p in procs:
        p.start()
    time.sleep(1.0)
    go.set()
    slowest = max(out.get() for _ in procs)
    for p in procs:
        p.join()
    return n / slowest


BOUNDS = [int(1.5 ** i) + i for i in range(64)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=10_000_000)
    ap.add_argument("--peer-keys", type=int, default=200_000)
    args = ap.parse_args()
    n, pk = args.keys, args.peer_keys
    rng = random.Random(1)
    print(f"making {n:,} keys ...", flush=True)
    distinct = [os.urandom(16) for _ in range(min(n, 1_000_000))]
    weights = [1 / (i + 1) for i in range(len(distinct))]
    zipf = rng.choices(distinct, weights, k=n)
    uniq = [os.urandom(16) for _ in range(n)]
    values = [int(rng.expovariate(1 / 5000)) for _ in range(n)]
    d = tempfile.mkdtemp()
    p = os.path.join(d, "s")

    print("\nCountMinSketch 5 x 2719, Zipf keys")
    cms = _quenzal.CountMinSketch(p + ".cms", 5, 2719)
    zipf_batches = batches(zipf)
    ins = rate(n, lambda: [cms.insert_many(b) for b in zipf_batches])
    est = rate(n, lambda: [cms.estimate_many(b) for b in zipf_batches])

    def probables():
        from probables import CountMinSketch
        c = CountMinSketch(width=2719, depth=5)
        return rate(pk, lambda: [c.add(k) for k in zipf[:pk]]), rate(pk, lambda: [c.check(k) for k in zipf[:pk]])

    def bounter_rate():
        from bounter import bounter
        b = bounter(size_mb=1, need_iteration=False)
        return rate(n, lambda: [b.update(x) for x in zipf_batches])

    pr = optional(probables)
    row("insert_many", ins, "pyprobables add", pr[0] if isinstance(pr, tuple) else pr)
    row("estimate_many", est, "pyprobables check", pr[1] if isinstance(pr, tuple) else pr)
    row("insert_many", ins, "bounter update", optional(bounter_rate))
    row("insert_many", ins, "collections.Counter (exact)", rate(n, lambda: collections.Counter(zipf)))
    two = two_processes(feed, lambda i: ("cms", p + ".cms2", zipf[i * (n // 2):(i + 1) * (n // 2)]), n // 2 * 2)
    ctx = mp.get_context("spawn")
    with ctx.Manager() as m:
        counter, lock = m.dict(), m.Lock()
        share = min(pk, 20_000)
        mgr = two_processes(manager_feed, lambda i: (counter, lock, zipf[i * share:(i + 1) * share]), 2 * share)
    row("insert_many, two processes", two, "Manager().dict(), two processes", mgr)

    print("\nHyperLogLog p=14, distinct keys")
    hll = _quenzal.HyperLogLog(p + ".hll", 14)
    uniq_batches = batches(uniq)
    ins = rate(n, lambda: [hll.insert_many(b) for b in uniq_batches])

    def datasketch_rate():
        from datasketch import HyperLogLog
        h = HyperLogLog(p=14)
        return rate(pk, lambda: h.update_batch(uniq[:pk]) if hasattr(h, "update_batch") else [h.update(k) for k in uniq[:pk]])
    row("insert_many", ins, "datasketch update", optional(datasketch_rate))
    row("insert_many", ins, "datasketches hll_sketch", optional(lambda: __import__("datasketches") and 0))
    print(f"  relative error at {n:,}: {abs(hll.estimate() - n) / n:.4f}; memory 64 + 16384 bytes, "
          f"a set of the keys {sys.getsizeof(set(uniq[:1_000_000])) / 1e6:.1f} MB per million")
    two = two_processes(feed, lambda i: ("hll", p + ".hll2", uniq[i * (n // 2):(i + 1) * (n // 2)]), n // 2 * 2)
    print(f"  two processes: {two:,.0f}/s")

    print("\nHistogram, 64 log-spaced boundaries, Python lists of ints")
    h = _quenzal.Histogram(p + ".hist", BOUNDS)
    value_batches = batches(values)
    rec = rate(n, lambda: [h.record_many(b) for b in value_batches])

    def hdr_rate():
        from hdrh.histogram import HdrHistogram
        hh = HdrHistogram(1, 10**9, 2)
        return rate(pk, lambda: [hh.record_value(v) for v in values[:pk]])

    def numpy_rate():
        import numpy as np
        edges = np.array(BOUNDS, dtype=np.uint64)

        def go():
            for b in value_batches:
                a = np.array(b, dtype=np.uint64)
                np.bincount(np.searchsorted(edges, a, side="right"), minlength=len(BOUNDS) + 1)
        return rate(n, go)
    row("record_many", rec, "hdrhistogram record_value", optional(hdr_rate))
    row("record_many", rec, "numpy searchsorted+bincount", optional(numpy_rate))
    two = two_processes(feed, lambda i: ("hist", p + ".hist2", values[i * (n // 2):(i + 1) * (n // 2)]), n // 2 * 2)
    print(f"  two processes: {two:,.0f}/s")

    print("\nReservoir, capacity 1000, short values")
    short = [v[:8] for v in uniq[: min(n, 2_000_000)]]
    r = _quenzal.Reservoir(p + ".res", 1000)
    short_batches = batches(short)
    rec = rate(len(short), lambda: [r.record_many(b) for b in short_batches])

    def algorithm_r():
        sample, seen = [], 0
        rnd = random.Random(5)
        for v in short[:pk * 5]:
            if seen < 1000:
                sample.append(v)
            else:
                j = rnd.randrange(seen + 1)
                if j < 1000:
                    sample[j] = v
            seen += 1
    row("record_many", rec, "pure-Python Algorithm R", rate(pk * 5, algorithm_r))
    two = two_processes(feed, lambda i: ("res", p + ".res2", short[i * (len(short) // 2):(i + 1) * (len(short) // 2)]),
                        len(short) // 2 * 2)
    print(f"  two processes: {two:,.0f}/s")


if __name__ == "__main__":
    main()

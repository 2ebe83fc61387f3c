"""The counting sketches against what a Python user would otherwise use.

Random 16-byte keys (Zipf-distributed for counting), fed in batches of 100k
(cut before timing) to the bulk calls; figures are items per second, the best
of three runs in one run, and the ratio.
Slow peers run over the first --peer-keys items only (a rate is a rate).
Also: two processes updating one structure at once (aggregate rate).

    python bench/bench_sketches.py [--keys N] [--peer-keys N]
"""

import collections
import os
import random
import sys
import tempfile
import time

import _quenzal
import harness

BATCH = 100_000


def batches(items):
    """The items cut into the bulk calls' batches, before any clock starts."""
    return [items[i:i + BATCH] for i in range(0, len(items), BATCH)]


def rate(n, fn):
    """n items over the best time of the runs of fn()."""
    def once():
        t = time.perf_counter()
        fn()
        return time.perf_counter() - t
    return n / harness.best_of(once, lower=True)


def optional(fn):
    try:
        return fn()
    except ImportError as e:
        return harness.Unavailable(f"does not import here: {e}")


# ---------------------------------------------------------------- two processes

def feed(kind, path, items, start):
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
    start()
    t = time.perf_counter()
    for b in item_batches:
        call(b)
    return time.perf_counter() - t


def manager_feed(counter, lock, items, start):
    start()
    t = time.perf_counter()
    for k in items:
        with lock:
            counter[k] = counter.get(k, 0) + 1
    return time.perf_counter() - t


def two_processes(target, args_of, n):
    """n items over the slower of two processes released together, the best
    of the runs."""
    return harness.best_of(lambda: n / max(harness.together([(target, args_of(i)) for i in range(2)]).values))


BOUNDS = [int(1.5 ** i) + i for i in range(64)]



def main():
    args = harness.parse(harness.parser(__doc__, keys=10_000_000, peer_keys=200_000))
    n, pk = args.keys, args.peer_keys
    rng = random.Random(1)
    print(f"making {n:,} keys ...", flush=True)
    distinct = [os.urandom(16) for _ in range(min(n, 1_000_000))]
    weights = [1 / (i + 1) for i in range(len(distinct))]
    zipf = rng.choices(distinct, weights, k=n)
    uniq = [os.urandom(16) for _ in range(n)]
    values = [int(rng.expovariate(1 / 5000)) for _ in range(n)]
    short = [v[:8] for v in uniq[: min(n, 2_000_000)]]
    zipf_batches, uniq_batches = batches(zipf), batches(uniq)
    value_batches, short_batches = batches(values), batches(short)
    half = n // 2
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "s")
        # Ours first, all of them: a peer's module may turn the interpreter
        # lock on in this process.
        cms = _quenzal.CountMinSketch(p + ".cms", 5, 2719)
        cms_ins = rate(n, lambda: [cms.insert_many(b) for b in zipf_batches])
        cms_est = rate(n, lambda: [cms.estimate_many(b) for b in zipf_batches])
        cms_two = two_processes(feed, lambda i: ("cms", p + ".cms2", zipf[i * half:(i + 1) * half]), half * 2)
        hll = _quenzal.HyperLogLog(p + ".hll", 14)
        hll_ins = rate(n, lambda: [hll.insert_many(b) for b in uniq_batches])
        hll_error = abs(hll.estimate() - n) / n
        hll_two = two_processes(feed, lambda i: ("hll", p + ".hll2", uniq[i * half:(i + 1) * half]), half * 2)
        h = _quenzal.Histogram(p + ".hist", BOUNDS)
        hist_rec = rate(n, lambda: [h.record_many(b) for b in value_batches])
        hist_two = two_processes(feed, lambda i: ("hist", p + ".hist2", values[i * half:(i + 1) * half]), half * 2)
        r = _quenzal.Reservoir(p + ".res", 1000)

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

        # Both loops are one thread's work: interleaved run by run, so that a
        # neighbour's burst of load does not fall on one of them only.
        res = harness.side_by_side({
            "ours": lambda: harness.timed(len(short), lambda: [r.record_many(b) for b in short_batches]),
            "peer": lambda: harness.timed(pk * 5, algorithm_r)})
        res_rec = res["ours"]
        sh = len(short) // 2
        res_two = two_processes(feed, lambda i: ("res", p + ".res2", short[i * sh:(i + 1) * sh]), sh * 2)

        # The peers.
        def probables():
            from probables import CountMinSketch
            c = CountMinSketch(width=2719, depth=5)
            return (rate(pk, lambda: [c.add(k) for k in zipf[:pk]]),
                    rate(pk, lambda: [c.check(k) for k in zipf[:pk]]))

        def bounter_rate():
            from bounter import bounter
            b = bounter(size_mb=1, need_iteration=False)
            return rate(n, lambda: [b.update(x) for x in zipf_batches])

        table = harness.Table("CountMinSketch 5 x 2719, Zipf keys", "items/s")
        pr = optional(probables)
        table.row("insert_many", cms_ins, "pyprobables add", pr if harness.unavailable(pr) else pr[0])
        table.row("estimate_many", cms_est, "pyprobables check", pr if harness.unavailable(pr) else pr[1])
        table.row("insert_many", cms_ins, "bounter update", optional(bounter_rate))
        table.row("insert_many", cms_ins, "collections.Counter (exact)", rate(n, lambda: collections.Counter(zipf)))
        ctx = harness.context()
        with ctx.Manager() as m:
            counter, lock = m.dict(), m.Lock()
            share = min(pk, 20_000)
            mgr = two_processes(manager_feed, lambda i: (counter, lock, zipf[i * share:(i + 1) * share]), 2 * share)
        table.row("insert_many, two processes", cms_two, "Manager().dict(), two processes", mgr)
        table.show()

        def datasketch_rate():
            from datasketch import HyperLogLog
            hh = HyperLogLog(p=14)
            return rate(pk, lambda: hh.update_batch(uniq[:pk]) if hasattr(hh, "update_batch")
                        else [hh.update(k) for k in uniq[:pk]])

        table = harness.Table("HyperLogLog p=14, distinct keys", "items/s")
        table.row("insert_many", hll_ins, "datasketch update", optional(datasketch_rate))
        table.row("insert_many", hll_ins, "datasketches hll_sketch",
                  harness.missing("datasketches") or harness.Unavailable("not measured"))
        table.figure("insert_many, two processes", hll_two)
        table.figure(f"relative error at {n:,}", hll_error, "",
                     note=f"memory 64 + 16384 bytes, a set of the keys "
                          f"{sys.getsizeof(set(uniq[:1_000_000])) / 1e6:.1f} MB per million")
        table.show()

        def hdr_rate():
            from hdrh.histogram import HdrHistogram
            hh = HdrHistogram(1, 10**9, 2)
            return rate(pk, lambda: [hh.record_value(v) for v in values[:pk]])

        def numpy_rate():
            import numpy as np
            edges = np.array(BOUNDS, dtype=np.uint64)

            def search():
                for b in value_batches:
                    a = np.array(b, dtype=np.uint64)
                    np.bincount(np.searchsorted(edges, a, side="right"), minlength=len(BOUNDS) + 1)
            return rate(n, search)

        table = harness.Table("Histogram, 64 log-spaced boundaries, Python lists of ints", "items/s")
        table.row("record_many", hist_rec, "hdrhistogram record_value", optional(hdr_rate))
        table.row("record_many", hist_rec, "numpy searchsorted+bincount", optional(numpy_rate))
        table.figure("record_many, two processes", hist_two)
        table.show()

        table = harness.Table("Reservoir, capacity 1000, short values", "items/s")
        table.row("record_many", res_rec, "pure-Python Algorithm R", res["peer"], goal=30)
        table.figure("record_many, two processes", res_two)
        table.show()


if __name__ == "__main__":
    main()

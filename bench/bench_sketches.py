"""The counting sketches against what a Python user would otherwise use.

Random 16-byte keys (Zipf-distributed for counting; from seeded generators,
so every process makes the same ones), fed in batches of 100k (cut before
timing) to the bulk calls; figures are items per second, the best of three
runs in one run, ours and the peers' runs taken in turn, and the ratio. Each
run of ours fills a fresh structure. Peers whose module turns the
interpreter lock on (bounter, datasketch) run in processes of their own.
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
    """A measure: n items over the seconds of one fn()."""
    return lambda: harness.timed(n, fn)


def optional(fn):
    try:
        return fn()
    except ImportError as e:
        return harness.Unavailable(f"does not import here: {e}")


# ---------------------------------------------------------------- the items, the same in every process

def zipf_keys(n):
    """n 16-byte keys drawn from a Zipf law over a million (or n) keys."""
    rng = random.Random(1)
    distinct = [rng.randbytes(16) for _ in range(min(n, 1_000_000))]
    weights = [1 / (i + 1) for i in range(len(distinct))]
    return rng.choices(distinct, weights, k=n)


def distinct_keys(n):
    rng = random.Random(2)
    return [rng.randbytes(16) for _ in range(n)]


def values_of(n):
    rng = random.Random(3)
    return [int(rng.expovariate(1 / 5000)) for _ in range(n)]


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
    """A measure: n items over the slower of two processes released
    together, one run."""
    return lambda: n / max(harness.together([(target, args_of(i)) for i in range(2)]).values)


BOUNDS = [int(1.5 ** i) + i for i in range(64)]


# ---------------------------------------------------------------- peers that turn the interpreter lock on: own processes

def bounter_rate(n):
    from bounter import bounter
    b = bounter(size_mb=1, need_iteration=False)
    zipf_batches = batches(zipf_keys(n))
    return harness.timed(n, lambda: [b.update(x) for x in zipf_batches])


def datasketch_rate(n):
    from datasketch import HyperLogLog
    keys = distinct_keys(n)
    hh = HyperLogLog(p=14)
    return harness.timed(n, lambda: hh.update_batch(keys) if hasattr(hh, "update_batch")
                         else [hh.update(k) for k in keys])


def own_process(module, fn, n):
    why = harness.missing(module)
    return (lambda: why) if why else (lambda: harness.in_own_process(fn, n))


def main():
    args = harness.parse(harness.parser(__doc__, keys=10_000_000, peer_keys=200_000))
    n, pk = args.keys, args.peer_keys
    print(f"making {n:,} keys ...", flush=True)
    zipf = zipf_keys(n)
    uniq = distinct_keys(n)
    values = values_of(n)
    short = [v[:8] for v in uniq[: min(n, 2_000_000)]]
    zipf_batches, uniq_batches = batches(zipf), batches(uniq)
    value_batches, short_batches = batches(values), batches(short)
    half = n // 2
    ctx = harness.context()
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "s")

        def fresh(cls, *shape):
            """A new structure of ours for one run."""
            return cls(f"{p}.{cls.__name__}.{time.monotonic_ns()}", *shape)

        def cms_inserts():
            cms = fresh(_quenzal.CountMinSketch, 5, 2719)
            return harness.timed(n, lambda: [cms.insert_many(b) for b in zipf_batches])

        looked_up = _quenzal.CountMinSketch(p + ".cms", 5, 2719)
        for b in zipf_batches:
            looked_up.insert_many(b)

        def probables():
            from probables import CountMinSketch
            c = CountMinSketch(width=2719, depth=5)
            return (harness.timed(pk, lambda: [c.add(k) for k in zipf[:pk]]),
                    harness.timed(pk, lambda: [c.check(k) for k in zipf[:pk]]))

        best = harness.side_by_side({
            "ours insert": cms_inserts,
            "ours estimate": rate(n, lambda: [looked_up.estimate_many(b) for b in zipf_batches]),
            "pyprobables": lambda: optional(probables),
            "bounter": own_process("bounter", bounter_rate, n),
            "Counter": rate(n, lambda: collections.Counter(zipf)),
        })
        table = harness.Table("CountMinSketch 5 x 2719, Zipf keys", "items/s")
        pr = best["pyprobables"]
        table.row("insert_many", best["ours insert"], "pyprobables add", pr if harness.unavailable(pr) else pr[0])
        table.row("estimate_many", best["ours estimate"], "pyprobables check", pr if harness.unavailable(pr) else pr[1])
        table.row("insert_many", best["ours insert"], "bounter update", best["bounter"])
        table.row("insert_many", best["ours insert"], "collections.Counter (exact)", best["Counter"])
        with ctx.Manager() as m:
            counter, lock = m.dict(), m.Lock()
            share = min(pk, 20_000)
            two = harness.side_by_side({
                "ours": two_processes(feed, lambda i: ("cms", p + ".cms2", zipf[i * half:(i + 1) * half]), half * 2),
                "manager": two_processes(manager_feed, lambda i: (counter, lock, zipf[i * share:(i + 1) * share]),
                                         2 * share)})
        table.row("insert_many, two processes", two["ours"], "Manager().dict(), two processes", two["manager"])
        table.show()

        errors = []

        def hll_inserts():
            hll = fresh(_quenzal.HyperLogLog, 14)
            got = harness.timed(n, lambda: [hll.insert_many(b) for b in uniq_batches])
            errors.append(abs(hll.estimate() - n) / n)
            return got

        best = harness.side_by_side({"ours": hll_inserts, "datasketch": own_process("datasketch", datasketch_rate, pk)})
        hll_two = harness.best_of(two_processes(feed, lambda i: ("hll", p + ".hll2", uniq[i * half:(i + 1) * half]),
                                                half * 2))
        table = harness.Table("HyperLogLog p=14, distinct keys", "items/s")
        table.row("insert_many", best["ours"], "datasketch update", best["datasketch"])
        table.row("insert_many", best["ours"], "datasketches hll_sketch",
                  harness.missing("datasketches") or harness.Unavailable("not measured"))
        table.figure("insert_many, two processes", hll_two)
        table.show()
        table = harness.Table("HyperLogLog p=14, accuracy", "relative error", lower_is_better=True)
        table.figure(f"estimate after {n:,} distinct keys", errors[-1],
                     note=f"memory 64 + 16384 bytes, a set of the keys "
                          f"{sys.getsizeof(set(uniq[:1_000_000])) / 1e6:.1f} MB per million")
        table.show()

        def histogram_records():
            h = fresh(_quenzal.Histogram, BOUNDS)
            return harness.timed(n, lambda: [h.record_many(b) for b in value_batches])

        def hdr_rate():
            from hdrh.histogram import HdrHistogram
            hh = HdrHistogram(1, 10**9, 2)
            return harness.timed(pk, lambda: [hh.record_value(v) for v in values[:pk]])

        def numpy_rate():
            import numpy as np
            edges = np.array(BOUNDS, dtype=np.uint64)

            def search():
                for b in value_batches:
                    a = np.array(b, dtype=np.uint64)
                    np.bincount(np.searchsorted(edges, a, side="right"), minlength=len(BOUNDS) + 1)
            return harness.timed(n, search)

        best = harness.side_by_side({"ours": histogram_records, "hdr": lambda: optional(hdr_rate),
                                     "numpy": lambda: optional(numpy_rate)})
        hist_two = harness.best_of(two_processes(feed, lambda i: ("hist", p + ".hist2",
                                                                  values[i * half:(i + 1) * half]), half * 2))
        table = harness.Table("Histogram, 64 log-spaced boundaries, Python lists of ints", "items/s")
        table.row("record_many", best["ours"], "hdrhistogram record_value", best["hdr"])
        table.row("record_many", best["ours"], "numpy searchsorted+bincount", best["numpy"])
        table.figure("record_many, two processes", hist_two)
        table.show()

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

        r = _quenzal.Reservoir(p + ".res", 1000)
        res = harness.side_by_side({"ours": rate(len(short), lambda: [r.record_many(b) for b in short_batches]),
                                    "peer": rate(pk * 5, algorithm_r)})
        sh = len(short) // 2
        res_two = harness.best_of(two_processes(feed, lambda i: ("res", p + ".res2", short[i * sh:(i + 1) * sh]),
                                                sh * 2))
        table = harness.Table("Reservoir, capacity 1000, short values", "items/s")
        table.row("record_many", res["ours"], "pure-Python Algorithm R", res["peer"], goal=30)
        table.figure("record_many, two processes", res_two)
        table.show()


if __name__ == "__main__":
    main()

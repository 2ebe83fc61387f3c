"""Bloom filters against what a Python user would otherwise use.

Random 16-byte keys (from a seeded generator, so every process makes the
same ones), filters sized for a 1% false-positive rate. Bulk calls run in
batches of 100k (`insert_many`, then `contains_many` over keys half of which
are present); peers use their own bulk call where they have one, else a
loop. Each filter, ours and the peers', is timed in a fresh process of its
own (a peer's module may turn the interpreter lock on where it is
imported), their runs taken in turn. The figures are items per second,
each the best of three runs; single calls in ns. Slow pure-Python peers run
over the first --peer-keys keys only (a rate is a rate). Also: a second
process opening the filter and answering one look-up, against loading a
saved copy; two processes inserting disjoint halves; the small in-memory
filters beside a frozenset.

    python bench/bench_bloom.py [--keys N] [--peer-keys N]
"""

import os
import random
import subprocess
import sys
import tempfile
import textwrap
import time

import _quenzal
import harness

BATCH = 100_000
RATE = 0.01


def batches(keys):
    """The keys cut into the bulk calls' batches, before any clock starts."""
    return [keys[i:i + BATCH] for i in range(0, len(keys), BATCH)]


def make_keys(n, seed):
    """n random 16-byte keys, the same for a seed in every process."""
    rng = random.Random(seed)
    return [rng.randbytes(16) for _ in range(n)]


def workload(count):
    """The first `count` keys and the probes over them: the first half of
    the keys, then as many keys that were never inserted."""
    keys = make_keys(count, 1)
    return keys, keys[: count - count // 2] + make_keys(count // 2, 2)


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


# ---------------------------------------------------------------- the filters under test

def ours_blocked(path, n):
    bits, hashes = _quenzal.BlockedBloomFilter.suggest(n, RATE)
    f = _quenzal.BlockedBloomFilter.reset(path + ".blocked", bits, hashes)
    return f.insert_many, f.contains_many


def ours_plain(path, n):
    bits, hashes = _quenzal.BloomFilter.suggest_config(n, RATE)
    f = _quenzal.BloomFilter(path + ".plain", bits, hashes)
    f.clear()
    return f.insert_many, f.contains_many


def peer_set(_path, _n):
    s = set()
    return s.update, lambda keys: [k in s for k in keys]


def peer_rbloom(_path, n):
    import rbloom
    f = rbloom.Bloom(n, RATE)
    return f.update, lambda keys: [k in f for k in keys]


def peer_pybloomfiltermmap3(path, n):
    import pybloomfilter
    f = pybloomfilter.BloomFilter(n, RATE, path + ".pbfm")
    return f.update, lambda keys: [k in f for k in keys]


def peer_pyprobables(_path, n):
    from probables import BloomFilter
    f = BloomFilter(est_elements=n, false_positive_rate=RATE)

    def add(keys):
        for k in keys:
            f.add(k)
    return add, lambda keys: [f.check(k) for k in keys]


def peer_pybloom_live(_path, n):
    import pybloom_live
    f = pybloom_live.BloomFilter(capacity=n, error_rate=RATE)

    def add(keys):
        for k in keys:
            f.add(k)
    return add, lambda keys: [k in f for k in keys]


FILTERS = {"BlockedBloomFilter": ours_blocked, "BloomFilter": ours_plain, "set": peer_set, "rbloom": peer_rbloom,
           "pybloomfiltermmap3": peer_pybloomfiltermmap3, "pyprobables": peer_pyprobables,
           "pybloom-live": peer_pybloom_live}
MODULES = {"rbloom": "rbloom", "pybloomfiltermmap3": "pybloomfilter", "pyprobables": "probables",
           "pybloom-live": "pybloom_live"}


def bulk(name, path, count):
    """(insert_many items/s, contains_many items/s) of one fresh filter, in
    the process this runs in (a fresh one: see bulk_rate)."""
    keys, probes = workload(count)
    insert_many, contains_many = FILTERS[name](path, len(keys))
    key_batches, probe_batches = batches(keys), batches(probes)
    t_insert = timed(lambda: [insert_many(b) for b in key_batches])
    t_lookup = timed(lambda: [contains_many(b) for b in probe_batches])
    return rate(len(keys), t_insert), rate(len(probes), t_lookup)


def bulk_rate(name, path, count):
    """A measure: one run of bulk() in a fresh process, or why the filter's
    module is not here."""
    why = harness.missing(MODULES[name]) if name in MODULES else None
    return (lambda: why) if why else (lambda: harness.in_own_process(bulk, name, path, count))


# ---------------------------------------------------------------- processes

OPEN_AND_LOOK = """
import sys, time, _quenzal
t = time.perf_counter()
f = _quenzal.{cls}.open(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
found = f.contains(b"probe")
print(time.perf_counter() - t)
"""

# rbloom's save_bytes/load_bytes where it installs; else pybloom-live's
# tofile/fromfile, the same road: the whole bit array read into the process.
LOAD_AND_LOOK = """
import sys, time
t = time.perf_counter()
try:
    import rbloom
    f = rbloom.Bloom.load_bytes(open(sys.argv[1], "rb").read(), hash)
except ImportError:
    import pybloom_live
    with open(sys.argv[1], "rb") as fh:
        f = pybloom_live.BloomFilter.fromfile(fh)
found = b"probe" in f
print(time.perf_counter() - t)
"""


def save_peer_copy(path, n, count):
    """A saved filter of the same size for LOAD_AND_LOOK, holding the first
    `count` keys; its name, or None. Run in a process of its own."""
    keys = make_keys(count, 1)
    try:
        import rbloom
        f = rbloom.Bloom(n, RATE, hash)
        f.update(keys)
        with open(path, "wb") as fh:
            fh.write(f.save_bytes())
        return "rbloom load_bytes"
    except ImportError:
        pass
    try:
        import pybloom_live
    except ImportError:
        return None
    f = pybloom_live.BloomFilter(capacity=n, error_rate=RATE)
    for k in keys:
        f.add(k)
    with open(path, "wb") as fh:
        f.tofile(fh)
    return "pybloom-live fromfile"


def child_seconds(code, *args):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def insert_half(path, bits, hashes, keys, start):
    f = _quenzal.BlockedBloomFilter(path, bits, hashes)
    key_batches = batches(keys)
    start()
    t = time.perf_counter()
    for b in key_batches:
        f.insert_many(b)
    return time.perf_counter() - t


def parallel_inserts(path, keys, workers):
    """A measure: items per second of one run of `workers` processes
    inserting disjoint shares."""
    bits, hashes = _quenzal.BlockedBloomFilter.suggest(len(keys), RATE)
    share = len(keys) // workers

    def once():
        _quenzal.BlockedBloomFilter.reset(path, bits, hashes)
        seconds = harness.together([(insert_half, (path, bits, hashes, keys[i * share:(i + 1) * share]))
                                    for i in range(workers)]).values
        return rate(share * workers, max(seconds))
    return once


# ---------------------------------------------------------------- main

def main():
    args = harness.parse(harness.parser(__doc__, keys=10_000_000, peer_keys=1_000_000))
    n = args.keys
    bulk_table = harness.Table(f"Bloom filters, {n:,} random 16-byte keys, 1% false positives", "items/s")
    single = harness.Table("single calls", "ns per call", lower_is_better=True)
    with tempfile.TemporaryDirectory() as d:
        base = os.path.join(d, "f")
        have_plain = hasattr(_quenzal, "BloomFilter")
        ours = ["BlockedBloomFilter"] + (["BloomFilter"] if have_plain else [])
        counts = {"pyprobables": args.peer_keys, "pybloom-live": args.peer_keys}
        rates = harness.side_by_side({name: bulk_rate(name, base, counts.get(name, n))
                                      for name in ours + ["rbloom", "pybloomfiltermmap3", "pyprobables",
                                                          "pybloom-live", "set"]})
        print(f"making {n:,} random 16-byte keys here ...", flush=True)
        keys, probes = workload(n)
        if have_plain:
            # The goal's two figures side by side: both filters full of the
            # same keys, their look-ups over the same probes.
            looked = {}
            for name in ours:
                insert_many, contains_many = FILTERS[name](base + ".goal", n)
                for b in batches(keys):
                    insert_many(b)
                looked[name] = (contains_many, batches(probes))
            goal = harness.side_by_side({
                name: (lambda c=c, pb=pb: harness.timed(n, lambda: [c(b) for b in pb]))
                for name, (c, pb) in looked.items()})
            del looked
        inserts = harness.side_by_side({"one": parallel_inserts(base + ".par1", keys, 1),
                                        "two": parallel_inserts(base + ".par2", keys, 2)})
        f = _quenzal.BlockedBloomFilter.reset(os.path.join(d, "single"), 1 << 20, 7)
        f.insert(b"present-key-0001")
        single.figure("BlockedBloomFilter.insert", harness.ns_per(lambda: f.insert(b"k" * 16), 200_000))
        single.figure("BlockedBloomFilter.contains", harness.ns_per(lambda: f.contains(b"present-key-0001"), 200_000))
        for cls, size in (("TinyBloom", 8), ("FineBloom", 32)):
            ks = [os.urandom(8) for _ in range(size)]
            small = getattr(_quenzal, cls)(ks)
            fs = frozenset(ks)
            harness.compare(single, f"{cls} of {size} keys: contains", 200_000, lambda: small.contains(ks[0]),
                            {"frozenset": lambda: ks[0] in fs}, {})

        for ours_name in ours:
            for peer in ("rbloom", "pybloomfiltermmap3", "pyprobables", "pybloom-live", "set"):
                theirs = rates[peer]
                for col, call in ((0, "insert_many"), (1, "contains_many")):
                    bulk_table.row(f"{ours_name} {call}", rates[ours_name][col], peer,
                                   theirs if harness.unavailable(theirs) else theirs[col])
        if have_plain:
            bulk_table.row("BlockedBloomFilter contains_many", goal["BlockedBloomFilter"],
                           "BloomFilter contains_many", goal["BloomFilter"], goal=1.5)
        bulk_table.row("two processes inserting disjoint halves", inserts["two"], "one process inserting all",
                       inserts["one"], goal=1.5)

        # A second process: open and answer one look-up, against loading a copy.
        bits, hashes = _quenzal.BlockedBloomFilter.suggest(n, RATE)
        opened = _quenzal.BlockedBloomFilter.reset(base + ".open", bits, hashes)
        for b in batches(keys):
            opened.insert_many(b)
        del opened, keys, probes
        peer = harness.in_own_process(save_peer_copy, base + ".saved", n, args.peer_keys)
        measures = {"ours": lambda: child_seconds(OPEN_AND_LOOK.format(cls="BlockedBloomFilter"), base + ".open",
                                                  bits, hashes),
                    "peer": ((lambda: child_seconds(LOAD_AND_LOOK, base + ".saved")) if peer else
                             (lambda: harness.Unavailable("neither rbloom nor pybloom-live is installed")))}
        opening_s = harness.side_by_side(measures, lower=True)
    bulk_table.show()
    opening = harness.Table("a second process: open the filter and answer one look-up", "ms", lower_is_better=True)
    opening.row("BlockedBloomFilter open + contains", opening_s["ours"] * 1e3, peer or "a saved copy loaded",
                opening_s["peer"] if harness.unavailable(opening_s["peer"]) else opening_s["peer"] * 1e3, goal=100)
    opening.show()
    single.show()


if __name__ == "__main__":
    main()

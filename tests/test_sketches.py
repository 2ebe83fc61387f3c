"""Counting sketches in shared files: CountMinSketch, HyperLogLog, Histogram
and Reservoir."""

import os
import random
import signal
import struct
import subprocess

import pytest

from helpers import killed_when, run, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "sketch")


@pytest.mark.parametrize("make, message", [
    (lambda q, p: q.CountMinSketch.open(p, 4, 8), "attaching to the sketch: IoError(NotFound)"),
    (lambda q, p: q.HyperLogLog.open(p), "attaching to the counter: IoError(NotFound)"),
    (lambda q, p: q.Histogram.open(p, [1]), "attaching to the histogram: IoError(NotFound)"),
    (lambda q, p: q.Histogram.open(p, []), "attaching to the histogram: EmptyBoundaries"),
    (lambda q, p: q.Reservoir.open(p, 4), "attaching to the reservoir: IoError(NotFound)"),
    (lambda q, p: q.CountMinSketch(p + "\0", 4, 8), "opening the sketch: IoError(InvalidInput)"),
    (lambda q, p: q.HyperLogLog(p + "\0"), "opening the counter: IoError(InvalidInput)"),
])
def test_missing_files_and_bad_paths(qz, path, make, message):
    with pytest.raises(OSError) as raised:
        make(qz, path)
    assert str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("make, message", [
    (lambda q, p: q.CountMinSketch(p, 0, 5), "depth and width must both be at least one"),
    (lambda q, p: q.CountMinSketch(p, 5, 0), "depth and width must both be at least one"),
    (lambda q, p: q.HyperLogLog(p, 3), "precision must lie between 4 and 16"),
    (lambda q, p: q.HyperLogLog(p, 17), "precision must lie between 4 and 16"),
    (lambda q, p: q.Histogram(p, []), "a histogram needs at least one boundary"),
    (lambda q, p: q.Histogram(p, [5, 5]), "the boundaries must rise"),
    (lambda q, p: q.Histogram(p, [5, 4]), "the boundaries must rise"),
    (lambda q, p: q.Reservoir(p, 0), "a reservoir holds at least one item"),
    (lambda q, p: q.CountMinSketch.suggest_config(1.0, 0.5), "epsilon must lie between zero and one"),
    (lambda q, p: q.CountMinSketch.suggest_config(0.5, 0.0), "delta must lie between zero and one"),
])
def test_argument_refusals_touch_no_file(qz, path, make, message):
    with pytest.raises(ValueError) as raised:
        make(qz, path)
    assert str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("first, second, message", [
    (lambda q, p: q.CountMinSketch(p, 4, 256), lambda q, p: q.CountMinSketch(p, 4, 272),
     "opening the sketch: LayoutMismatch"),
    (lambda q, p: q.CountMinSketch(p, 4, 256), lambda q, p: q.CountMinSketch.open(p, 3, 256),
     "attaching to the sketch: LayoutMismatch"),
    (lambda q, p: q.HyperLogLog(p, 10), lambda q, p: q.HyperLogLog(p, 11), "opening the counter: LayoutMismatch"),
    (lambda q, p: q.HyperLogLog(p, 10), lambda q, p: q.HyperLogLog.open(p), "attaching to the counter: LayoutMismatch"),
    (lambda q, p: q.Histogram(p, [1, 3]), lambda q, p: q.Histogram(p, [1, 2]), "opening the histogram: LayoutMismatch"),
    (lambda q, p: q.Histogram(p, [1, 3]), lambda q, p: q.Histogram.open(p, [1, 3, 5]),
     "attaching to the histogram: LayoutMismatch"),
    (lambda q, p: q.Reservoir(p, 5), lambda q, p: q.Reservoir(p, 4), "opening the reservoir: LayoutMismatch"),
    (lambda q, p: q.Reservoir(p, 5), lambda q, p: q.Reservoir.open(p, 4), "attaching to the reservoir: LayoutMismatch"),
])
def test_geometry_is_checked_on_attach(qz, path, first, second, message):
    first(qz, path)
    with pytest.raises(OSError) as raised:
        second(qz, path)
    assert str(raised.value) == message


# ================================================================ CountMinSketch

def test_count_min_counts(qz, path):
    s = qz.CountMinSketch(path, 1, 1)
    assert os.path.getsize(path) == 72
    assert s.estimate_count(b"x") == 0 and repr(s) == "<quenzal.CountMinSketch 1x1, 0 inserts>"
    s.insert_n(b"x", 5)
    s.insert(b"x")
    s.insert_n(b"y", 0)
    assert (s.estimate_count(b"x"), s.total_inserts) == (6, 6)
    assert s.estimate_count(b"anything") == 6  # one shared counter
    assert s.insert_many([b"a", bytearray(b"b"), [1, 2]]) == 3 and s.insert_many([]) == 0
    assert s.estimate_many([b"a", b"a"]) == [9, 9] and s.estimate_many([]) == []
    s.reset()
    assert s.total_inserts == 0 and s.estimate_count(b"x") == 0
    with pytest.raises(TypeError):
        s.insert_n("x", 1)
    with pytest.raises(OverflowError):
        s.insert_n(b"x", -1)


def test_count_min_saturates_instead_of_wrapping(qz, path):
    s = qz.CountMinSketch(path, 4, 272)
    s.insert_n(b"x", 2**64 - 1)
    s.insert(b"x")
    assert s.estimate_count(b"x") == 2**64 - 1 and s.total_inserts == 2**64 - 1


def test_count_min_suggestions(qz):
    assert qz.CountMinSketch.suggest_config(0.01, 0.01) == (5, 272)
    assert qz.CountMinSketch.suggest_config(0.001, 0.05) == (3, 2719)
    assert qz.CountMinSketch.suggest_config(0.5, 0.5) == (1, 6)


def test_count_min_accuracy_on_a_skewed_stream(qz, path):
    depth, width = qz.CountMinSketch.suggest_config(0.001, 0.01)
    s = qz.CountMinSketch(path, depth, width)
    rng = random.Random(3)
    keys = [b"k%d" % i for i in range(20000)]
    weights = [1 / (i + 1) for i in range(len(keys))]
    stream = rng.choices(keys, weights, k=300_000)
    s.insert_many(stream)
    truth = {}
    for k in stream:
        truth[k] = truth.get(k, 0) + 1
    estimates = s.estimate_many(list(truth))
    over = [e - truth[k] for k, e in zip(truth, estimates)]
    assert min(over) >= 0  # never undercounts
    assert sum(o > 0.001 * len(stream) for o in over) <= 0.01 * len(over)


# ================================================================ HyperLogLog

def test_hll_basics(qz, path):
    h = qz.HyperLogLog(path)
    assert (h.precision, h.n_registers, h.estimate()) == (14, 16384, 0)
    assert repr(h) == "<quenzal.HyperLogLog precision=14 about 0 distinct>"
    for _ in range(5):
        h.insert(b"same")
    assert h.estimate() == 1
    assert h.insert_many([]) == 0
    h.reset()
    assert h.estimate() == 0
    assert h.flush() is None
    small = qz.HyperLogLog(path + ".4", 4)
    assert os.path.getsize(path + ".4") == 80
    qz.HyperLogLog(path + ".16", 16)
    assert os.path.getsize(path + ".16") == 65600
    with pytest.raises(OverflowError):
        qz.HyperLogLog(path, 256)
    with pytest.raises(TypeError):
        qz.HyperLogLog(path, None)
    assert small.n_registers == 16


@pytest.mark.parametrize("n, bound", [(1000, 0.025), (1_000_000, 3 * 1.04 / 128)])
def test_hll_accuracy(qz, path, n, bound):
    # Seeded items: the estimate is the same on every run, so a bound of
    # three standard errors is met or missed for good.
    items = random.Random(n)
    h = qz.HyperLogLog(path)
    for i in range(0, n, 100_000):
        h.insert_many([items.randbytes(16) for _ in range(min(100_000, n - i))])
    assert abs(h.estimate() - n) / n <= bound


# ================================================================ Histogram

def test_histogram_buckets_and_percentiles(qz, path):
    h = qz.Histogram(path, [10, 20, 30])
    assert os.path.getsize(path) == 72 + 16 * 3
    assert h.percentile(50) == 0
    assert [h.record(v) for v in (9, 10, 29, 30)] == [0, 1, 2, 3]
    assert (h.n_buckets, h.boundaries, h.total_count) == (4, [10, 20, 30], 4)
    assert h.count(3) == 1
    with pytest.raises(OSError) as raised:
        h.count(4)
    assert str(raised.value) == "reading a bucket: OutOfBounds"
    g = qz.Histogram(path + ".g", [10, 20, 30])
    assert g.record_many([1, 2, 10, 11, 12, 13, 20, 21, 22, 23]) == 10
    assert g.counts == [2, 4, 4, 0]
    assert (g.percentile(50), g.percentile(100), g.percentile(0)) == (17, 30, 0)
    assert repr(g) == "<quenzal.Histogram 4 buckets, 10 recorded>"
    one = qz.Histogram(path + ".one", [10])
    one.record_many([15, 15])
    assert (one.percentile(50), one.percentile(25)) == (15, 15)
    for bad in (-0.1, 100.5, float("nan")):
        with pytest.raises(ValueError, match=r"^a percentile lies between 0 and 100$"):
            g.percentile(bad)
    assert g.record_many([]) == 0
    with pytest.raises(TypeError):
        g.record_many("12")


# ================================================================ Reservoir

def test_reservoir_basics(qz, path):
    r = qz.Reservoir(path, 3)
    assert os.path.getsize(path) == 64 + 64 * 3
    assert [r.record(v) for v in (b"", b"b", b"c")] == [0, 1, 2]
    assert r.snapshot() == [b"", b"b", b"c"] and len(r) == 3
    assert r.record(b"x" * 52) in (0, 1, 2, None)
    with pytest.raises(ValueError) as raised:
        r.record(b"x" * 53)
    assert str(raised.value) == "a value here is at most 52 bytes, got 53"
    assert r.total_seen == 4
    with pytest.raises(ValueError):
        r.record_many([b"a", b"x" * 60, b"c"])
    assert r.total_seen == 4
    assert repr(r) == "<quenzal.Reservoir 3 of 3 seen 4>"
    assert qz.Reservoir.max_value_bytes == 52
    r.reset()
    assert (r.total_seen, r.snapshot(), len(r)) == (0, [], 0)
    assert r.record(b"z") == 0
    with r as same:
        assert same is r
    assert r.flush() is None and r.flush_async() is None


def first_as_bytearray(values):
    return [bytearray(v) if i == 0 else v for i, v in enumerate(values)]


# A list or tuple of bytes is offered in place and its values read only when
# kept; any other element takes the converting road. Both keep each value at
# its place, and offer nothing of a batch with a bad element.
@pytest.mark.parametrize("make", [list, tuple, first_as_bytearray], ids=["list", "tuple", "with a bytearray"])
def test_reservoir_record_many_by_sequence_kind(qz, path, make):
    r = qz.Reservoir(path, 4)
    values = [b"a", b"bb", b"", b"d" * 52]
    assert r.record_many(make(values)) == 4
    assert r.snapshot() == values
    with pytest.raises(ValueError) as raised:
        r.record_many(make([b"e", b"x" * 53, b"f"]))
    assert str(raised.value) == "a value here is at most 52 bytes, got 53"
    assert r.total_seen == 4
    with pytest.raises(TypeError):
        r.record_many(make([b"g", 7]))
    with pytest.raises(TypeError):
        r.record_many(make([b"g", b"x" * 53, "h"]))
    assert (r.total_seen, r.snapshot()) == (4, values)


def test_reservoir_observe_counts_each_offer(qz, path):
    r = qz.Reservoir(path, 4)
    with r.observe() as reg:
        r.record_many([b"%d" % i for i in range(300)])  # 300 offers, kind 1
        with pytest.raises(ValueError):
            r.record_many((b"a", b"x" * 53))            # refused whole: nothing offered
        r.record(b"x")                                  # 1
        len(r), r.snapshot()                            # 2, 2
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:3] == [0, 301, 2]
    assert r.total_seen == 301


def test_reservoir_is_uniform(qz, path):
    r = qz.Reservoir(path, 100)
    tenths = [0] * 10
    for _ in range(200):
        r.reset()
        r.record_many([b"%d" % i for i in range(10_000)])
        for v in r.snapshot():
            tenths[int(v) // 1000] += 1
    for kept in tenths:
        assert abs(kept / (200 * 100) - 0.1) <= 0.015


def test_reservoir_values_stay_whole_across_threads_and_processes(qz, path):
    code = """
        import sys, threading, _quenzal as q
        r = q.Reservoir(sys.argv[1], 1)
        n = int(sys.argv[2])
        bad = []
        def work(t):
            v = bytes([65 + (n * 8 + t) % 26]) * 52
            for i in range(2000):
                r.record(v)
                if i % 50 == 0:
                    for s in r.snapshot():
                        if len(s) != 52 or s != s[:1] * 52:
                            bad.append(s)
        ts = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        sys.exit(1 if bad else 0)
        """
    procs = [spawn(code, path, n) for n in range(2)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0], [p.stderr.read()[-2000:] for p in procs]


def test_killed_recorders_leave_whole_values(qz, path):
    qz.Reservoir(path, 8)
    code = """
        import sys, time, _quenzal as q
        r = q.Reservoir(sys.argv[1], 8)
        v = b"v" * 52
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            r.record_many([v] * 1000)
        """
    rng = random.Random(11)
    for _ in range(5):
        p = spawn(code, path)
        try:
            p.wait(timeout=0.2 + rng.random() * 0.3)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
        assert all(v == b"v" * 52 for v in qz.Reservoir(path, 8).snapshot())


# A writer that offers four times the capacity in one call, numbered values
# b"B0", b"B1", ..., once the parent has let it go.
FILLER = """
    import sys, _quenzal as q
    r = q.Reservoir.open(sys.argv[1], int(sys.argv[2]))
    values = [b"B%d" % i for i in range(4 * int(sys.argv[2]))]
    print("ready", flush=True)
    sys.stdin.readline()
    r.record_many(values)
    """


@pytest.mark.parametrize("after_reset", [False, True], ids=["fresh", "after a reset"])
def test_a_writer_killed_as_the_sample_fills(qz, path, after_reset):
    # The writer is killed as soon as its offers count. It leaves at most a
    # short run of slots unwritten (a run takes at most 16 positions while
    # the sample fills), which the next offers fill; and after a reset no
    # snapshot shows a value offered before it, whatever the writer left.
    capacity = 20_000
    r = qz.Reservoir(path, capacity)
    if after_reset:
        r.record_many([b"A"] * capacity)
        r.reset()
    writer = spawn(FILLER, path, capacity)
    assert writer.stdout.readline() == "ready\n"
    writer.stdin.write("go\n")
    writer.stdin.flush()
    with open(path, "rb") as f:
        seen = lambda: struct.unpack("<Q", os.pread(f.fileno(), 8, 16))[0]
        assert killed_when([writer], lambda: seen() > 0, seen)
    snapshot = r.snapshot()
    assert all(v.startswith(b"B") for v in snapshot)
    assert len(snapshot) >= len(r) - 16, (len(snapshot), len(r))
    r.record_many([b"C"] * capacity)
    snapshot = r.snapshot()
    assert b"A" not in snapshot and len(snapshot) >= capacity - 16, len(snapshot)


# ================================================================ across processes

def test_updates_and_resets_are_seen_across_processes(qz, path):
    c = qz.CountMinSketch(path + ".c", 3, 64)
    h = qz.HyperLogLog(path + ".h", 8)
    g = qz.Histogram(path + ".g", [5])
    c.insert(b"mine")
    done = run("""
        import sys, _quenzal as q
        p = sys.argv[1]
        c = q.CountMinSketch.open(p + ".c", 3, 64)
        assert c.estimate_count(b"mine") >= 1
        c.insert_n(b"theirs", 7)
        q.HyperLogLog.open(p + ".h", 8).insert(b"one")
        q.Histogram.open(p + ".g", [5]).record_many([1, 9, 9])
        """, path)
    assert done.returncode == 0, done.stderr
    assert c.estimate_count(b"theirs") >= 7 and h.estimate() == 1 and g.counts == [1, 2]
    assert run("""
        import sys, _quenzal as q
        q.CountMinSketch(sys.argv[1] + ".c", 3, 64).reset()
        q.HyperLogLog(sys.argv[1] + ".h", 8).reset()
        """, path).returncode == 0
    assert c.total_inserts == 0 and c.estimate_count(b"theirs") == 0 and h.estimate() == 0


def test_observed_sketch_operations(qz, path):
    h = qz.Histogram(path, [10])
    with h.observe() as reg:
        h.record_many([1, 20])
        h.count(1)
        h.percentile(50)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:4] == [0, 2, 1, 1]

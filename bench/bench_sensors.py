"""The path sensors against what a Python user would otherwise write.

Per sample: each sensor's feeding call from a Python loop against the same
estimator written in pure Python (the same formulas, as a user would write
them). Bulk: LossBursts.observe_many and RoundTripShape.observe_many of one
list against a Python loop over it and against numpy on the same list (the
list's conversion included). Timing.clock_skew over a skew history of 1,024
samples beside numpy.polyfit of the same points (reported, no goal).
Best of three runs, ours and the peer interleaved run by run.

    python bench/bench_sensors.py [--samples N] [--bulk N] [--runs N] [--json PATH]
"""

import collections
import math
import random
import time

import harness

import _quenzal


def ns_each(n, fn):
    """Nanoseconds per item of one fn() call over n items."""
    def measure():
        t = time.perf_counter_ns()
        fn()
        return (time.perf_counter_ns() - t) / n
    return measure


def compare(table, workload, n, ours, peer_name, peer, goal=None, peer_n=None):
    """ours and peer (callables over n items, the peer's over peer_n when
    given), interleaved, best of the runs."""
    if harness.unavailable(peer):
        table.row(workload, harness.best_of(ns_each(n, ours), lower=True), peer_name, peer, goal=goal)
        return
    best = harness.side_by_side({"ours": ns_each(n, ours), "peer": ns_each(peer_n or n, peer)}, lower=True)
    table.row(workload, best["ours"], peer_name, best["peer"], goal=goal)


# ---------------------------------------------------------------- pure-Python estimators

class PyTiming:
    def __init__(self, window=64):
        self.prev = None
        self.spacing = 0.0
        self.jitter = 0.0
        self.window = collections.deque(maxlen=window)
        self.history = collections.deque(maxlen=max(16 * window, 256))

    def observe(self, sent, received):
        if self.prev is not None:
            ps, pr = self.prev
            gap = received - pr
            self.spacing += (max(gap, 0) - self.spacing) * 0.0625
            self.jitter += (abs(gap - (sent - ps)) - self.jitter) * 0.0625
        self.prev = (sent, received)
        sample = (received, float(received - sent))
        self.window.append(sample)
        self.history.append(sample)

    def clock_skew(self):
        h = self.history
        if len(h) < 3:
            return 0.0
        x0 = h[0][0]
        hull = []
        sx = 0.0
        for r, y in h:
            x = float(r - x0)
            sx += x
            while len(hull) >= 2:
                (ax, ay), (bx, by) = hull[-2], hull[-1]
                if (bx - ax) * (y - ay) - (by - ay) * (x - ax) > 0:
                    break
                hull.pop()
            hull.append((x, y))
        m = sx / len(h)
        k = next((i for i in range(1, len(hull)) if hull[i][0] >= m), len(hull) - 1)
        dx = hull[k][0] - hull[k - 1][0]
        return 0.0 if abs(dx) < 2.220446049250313e-16 else (hull[k][1] - hull[k - 1][1]) / dx


class PyPeriodicity:
    def __init__(self):
        self.bins = collections.deque(maxlen=120)
        self.start = 0
        self.sum = 0.0
        self.count = 0
        self.started = False

    def observe(self, delay, at):
        if not self.started:
            self.start = at
            self.started = True
        if at < self.start + 500_000:
            self.sum += delay
            self.count += 1
            return
        value = self.sum / self.count if self.count else (self.bins[-1] if self.bins else delay)
        self.bins.append(value)
        self.start += 500_000
        while at >= self.start + 500_000:
            self.bins.append(self.bins[-1])
            self.start += 500_000
        self.sum = delay
        self.count = 1


class PyCapacity:
    def __init__(self, probe_bytes=1400):
        self.pending = None
        self.dispersions = []
        self.train_first = None
        self.train_last = 0.0
        self.train_count = 0
        self.bits = probe_bytes * 8

    def observe_pair(self, index, arrived):
        if index == 0:
            self.pending = arrived
            return
        first, self.pending = self.pending, None
        if first is not None and arrived - first > 0.5:
            self.dispersions.append(arrived - first)

    def observe_train(self, arrived):
        if self.train_first is None:
            self.train_first = arrived
        self.train_last = arrived
        self.train_count += 1


class PyForecast:
    def __init__(self):
        self.estimate = 0.0
        self.variance = 0.0
        self.initialised = False

    def observe(self, nbytes, seconds):
        z = nbytes * 8 / seconds
        r = (0.15 * z) ** 2
        if not self.initialised:
            self.estimate, self.variance, self.initialised = z, r, True
            return
        g = self.variance + (0.25 * self.estimate) ** 2
        k = g / (max(r, 1.0) + g)
        self.estimate += (z - self.estimate) * k
        self.variance = g * (1 - k)


class PyLossBursts:
    def __init__(self):
        self.items = self.losses = self.pairs = 0
        self.prev = None

    def observe(self, lost):
        self.items += 1
        if lost:
            self.losses += 1
            if self.prev:
                self.pairs += 1
        self.prev = lost


class PyLossKind:
    def __init__(self):
        self.recent = collections.deque(maxlen=32)
        self.lowest = math.inf
        self.queue = False

    def observe_delay(self, d):
        if d < self.lowest:
            self.lowest = d
        self.recent.append(d)
        rise = min(self.recent) - self.lowest
        if rise > 1000:
            self.queue = True
        elif rise < 500:
            self.queue = False
        return rise


class PyRoundTrips:
    def __init__(self):
        self.n = 0
        self.mean = self.m2 = self.m3 = self.m4 = 0.0

    def observe(self, x):
        k = self.n
        self.n += 1
        n = self.n
        delta = x - self.mean
        dn = delta / n
        dn2 = dn * dn
        t = delta * dn * k
        self.m4 += t * dn2 * (n * n - 3 * n + 3) + 6 * dn2 * self.m2 - 4 * dn * self.m3
        self.m3 += t * dn * (n - 2) - 3 * dn * self.m2
        self.m2 += t
        self.mean += dn


class PyPathChanges:
    def __init__(self):
        self.prev_hops = None
        self.movement = 0.0
        self.marked = 0.0
        self.last = None

    def observe(self, ttl, mark, hops):
        if self.prev_hops is not None and self.prev_hops != hops:
            self.movement = 1.0
        else:
            self.movement *= 0.85
        self.prev_hops = hops
        self.marked += ((1.0 if mark & 3 == 3 else 0.0) - self.marked) * 0.2
        self.last = (ttl, mark, hops)


# ---------------------------------------------------------------- main

def per_sample(n):
    rng = random.Random(1)
    sent = [1000 * i for i in range(n)]
    received = [s + 20_000 + rng.randrange(2000) for s in sent]
    delays = [float(r - s) for s, r in zip(sent, received)]
    arrivals = [float(r) for r in received]
    losses = [rng.random() < 0.05 for _ in range(n)]
    marks = [rng.choice((0, 1, 2, 3)) for _ in range(n)]
    hops = [10 + (i // 1000) % 2 for i in range(n)]
    indices = [i % 2 for i in range(n)]
    pairs = list(zip(sent, received))

    table = harness.Table(f"per sample from a Python loop, {n:,} samples", "ns per sample", lower_is_better=True)

    def both(name, ours_make, peer_make, feed):
        compare(table, name, n, lambda: feed(ours_make()), "pure Python", lambda: feed(peer_make()), goal=10)

    both("Timing.observe", _quenzal.Timing, PyTiming, lambda t: [t.observe(s, r) for s, r in pairs])
    both("Periodicity.observe", _quenzal.Periodicity, PyPeriodicity,
         lambda p: [p.observe(d, r) for d, r in zip(delays, received)])
    both("Capacity.observe_pair", _quenzal.Capacity, PyCapacity,
         lambda c: [c.observe_pair(i, a) for i, a in zip(indices, arrivals)])
    both("Capacity.observe_train", _quenzal.Capacity, PyCapacity, lambda c: [c.observe_train(a) for a in arrivals])
    both("Forecast.observe", _quenzal.Forecast, PyForecast, lambda f: [f.observe(r, 0.25) for r in received])
    both("LossBursts.observe", _quenzal.LossBursts, PyLossBursts, lambda s: [s.observe(x) for x in losses])
    both("LossKind.observe_delay", _quenzal.LossKind, PyLossKind, lambda k: [k.observe_delay(d) for d in delays])
    both("RoundTripShape.observe", _quenzal.RoundTripShape, PyRoundTrips, lambda s: [s.observe(d) for d in delays])
    both("PathChanges.observe", _quenzal.PathChanges, PyPathChanges,
         lambda p: [p.observe(64, m, h) for m, h in zip(marks, hops)])
    table.show()


def bulk(n):
    rng = random.Random(2)
    losses = [rng.random() < 0.05 for _ in range(n)]
    trips = [rng.choice((1000.0, 5000.0)) + rng.random() * 100 for _ in range(n)]
    no_numpy = harness.missing("numpy")
    np = None if no_numpy else __import__("numpy")
    table = harness.Table(f"bulk feeding, one list of {n:,} values (conversion included)", "ns per value",
                          lower_is_better=True)

    def py_bursts():
        s = PyLossBursts()
        for x in losses:
            s.observe(x)

    def np_bursts():
        a = np.asarray(losses, dtype=bool)
        return a.size, int(a.sum()), int(np.count_nonzero(a[1:] & a[:-1]))

    def ours_bursts():
        _quenzal.LossBursts().observe_many(losses)

    compare(table, "LossBursts.observe_many", n, ours_bursts, "Python loop", py_bursts, goal=50)
    compare(table, "LossBursts.observe_many", n, ours_bursts, "numpy asarray + counts", no_numpy or np_bursts, goal=2)

    def py_trips():
        s = PyRoundTrips()
        for x in trips:
            s.observe(x)

    def np_trips():
        a = np.asarray(trips, dtype=np.float64)
        d = a - a.mean()
        d2 = d * d
        return d2.sum(), (d2 * d).sum(), (d2 * d2).sum()

    def ours_trips():
        _quenzal.RoundTripShape().observe_many(trips)

    compare(table, "RoundTripShape.observe_many", n, ours_trips, "Python loop", py_trips, goal=50)
    compare(table, "RoundTripShape.observe_many", n, ours_trips, "numpy asarray + moments",
            no_numpy or np_trips, goal=2)
    table.show()

    table = harness.Table("Timing.clock_skew over a history of 1,024 samples", "ns per call", lower_is_better=True)
    t = _quenzal.Timing(window=64)
    py = PyTiming(window=64)
    for i in range(1024):
        s, r = 1000 * i, 1000 * i + 20_000 + rng.randrange(2000) + i
        t.observe(s, r)
        py.observe(s, r)
    reps = 2000
    compare(table, "Timing.clock_skew", reps, lambda: [t.clock_skew for _ in range(reps)],
            "pure Python hull", lambda: [py.clock_skew() for _ in range(50)], peer_n=50)
    polyfit = no_numpy
    if np is not None:
        xs = np.array([float(r - py.history[0][0]) for r, _ in py.history])
        ys = np.array([y for _, y in py.history])
        polyfit = lambda: [np.polyfit(xs, ys, 1) for _ in range(reps)]  # noqa: E731
    compare(table, "Timing.clock_skew", reps, lambda: [t.clock_skew for _ in range(reps)],
            "numpy.polyfit, 1,024 points", polyfit)
    table.show()


def main():
    args = harness.parse(harness.parser(__doc__, samples=100_000, bulk=1_000_000))
    per_sample(args.samples)
    bulk(args.bulk)


if __name__ == "__main__":
    main()

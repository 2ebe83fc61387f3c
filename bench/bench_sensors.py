"""The path sensors against what a Python user would otherwise write.

Per sample: each sensor's feeding call from a Python loop against the same
estimator written in pure Python (the same formulas, as a user would write
them). Bulk: LossBursts.observe_many and RoundTripShape.observe_many of one
list against a Python loop over it and against numpy on the same list (the
list's conversion included). Timing.clock_skew over a skew history of 1,024
samples beside numpy.polyfit of the same points (reported, no goal).
Best of three runs, measured side by side in one run.

    python bench/bench_sensors.py [--samples N] [--bulk N]
"""

import argparse
import collections
import math
import random
import time

import _quenzal


def best_of_three(fn):
    best = math.inf
    for _ in range(3):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def row(name, ours, peer_name, peer, goal):
    if isinstance(peer, str):
        print(f"  {name:<38}{ours * 1e9:>9.0f} ns   {peer_name:<24} {peer}")
        return
    ratio = peer / ours
    print(f"  {name:<38}{ours * 1e9:>9.0f} ns   {peer_name:<24}{peer * 1e9:>10.0f} ns   "
          f"ratio {ratio:6.1f}x   goal {goal}")


def per_item(n, fn):
    return best_of_three(fn) / n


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

    def both(name, ours_make, ours_feed, peer_make, peer_feed):
        def ours():
            ours_feed(ours_make())

        def peer():
            peer_feed(peer_make())

        row(name, per_item(n, ours), "pure Python", per_item(n, peer), ">= 10x")

    print(f"\nper sample from Python ({n:,} samples, time per call)")
    both("Timing.observe", lambda: _quenzal.Timing(), lambda t: [t.observe(s, r) for s, r in pairs],
         PyTiming, lambda t: [t.observe(s, r) for s, r in pairs])
    both("Periodicity.observe", _quenzal.Periodicity,
         lambda p: [p.observe(d, r) for d, r in zip(delays, received)],
         PyPeriodicity, lambda p: [p.observe(d, r) for d, r in zip(delays, received)])
    both("Capacity.observe_pair", _quenzal.Capacity,
         lambda c: [c.observe_pair(i, a) for i, a in zip(indices, arrivals)],
         PyCapacity, lambda c: [c.observe_pair(i, a) for i, a in zip(indices, arrivals)])
    both("Capacity.observe_train", _quenzal.Capacity, lambda c: [c.observe_train(a) for a in arrivals],
         PyCapacity, lambda c: [c.observe_train(a) for a in arrivals])
    both("Forecast.observe", _quenzal.Forecast, lambda f: [f.observe(r, 0.25) for r in received],
         PyForecast, lambda f: [f.observe(r, 0.25) for r in received])
    both("LossBursts.observe", _quenzal.LossBursts, lambda s: [s.observe(x) for x in losses],
         PyLossBursts, lambda s: [s.observe(x) for x in losses])
    both("LossKind.observe_delay", _quenzal.LossKind, lambda k: [k.observe_delay(d) for d in delays],
         PyLossKind, lambda k: [k.observe_delay(d) for d in delays])
    both("RoundTripShape.observe", _quenzal.RoundTripShape, lambda s: [s.observe(d) for d in delays],
         PyRoundTrips, lambda s: [s.observe(d) for d in delays])
    both("PathChanges.observe", _quenzal.PathChanges,
         lambda p: [p.observe(64, m, h) for m, h in zip(marks, hops)],
         PyPathChanges, lambda p: [p.observe(64, m, h) for m, h in zip(marks, hops)])


def bulk(n):
    rng = random.Random(2)
    losses = [rng.random() < 0.05 for _ in range(n)]
    trips = [rng.choice((1000.0, 5000.0)) + rng.random() * 100 for _ in range(n)]
    try:
        import numpy as np
    except ImportError as e:
        np = None
        missing = f"unavailable ({e})"

    print(f"\nbulk feeding, one list of {n:,} values (time per value)")

    def py_bursts():
        s = PyLossBursts()
        for x in losses:
            s.observe(x)

    def np_bursts():
        a = np.asarray(losses, dtype=bool)
        return a.size, int(a.sum()), int(np.count_nonzero(a[1:] & a[:-1]))

    ours = per_item(n, lambda: _quenzal.LossBursts().observe_many(losses))
    row("LossBursts.observe_many", ours, "Python loop", per_item(n, py_bursts), ">= 50x")
    row("LossBursts.observe_many", ours, "numpy (asarray + counts)",
        per_item(n, np_bursts) if np else missing, ">= 2x")

    def py_trips():
        s = PyRoundTrips()
        for x in trips:
            s.observe(x)

    def np_trips():
        a = np.asarray(trips, dtype=np.float64)
        d = a - a.mean()
        d2 = d * d
        return d2.sum(), (d2 * d).sum(), (d2 * d2).sum()

    ours = per_item(n, lambda: _quenzal.RoundTripShape().observe_many(trips))
    row("RoundTripShape.observe_many", ours, "Python loop", per_item(n, py_trips), ">= 50x")
    row("RoundTripShape.observe_many", ours, "numpy (asarray + moments)",
        per_item(n, np_trips) if np else missing, ">= 2x")

    print("\nTiming.clock_skew over 1,024 samples (time per call)")
    t = _quenzal.Timing(window=64)
    py = PyTiming(window=64)
    for i in range(1024):
        s, r = 1000 * i, 1000 * i + 20_000 + rng.randrange(2000) + i
        t.observe(s, r)
        py.observe(s, r)
    reps = 2000
    ours = per_item(reps, lambda: [t.clock_skew for _ in range(reps)])
    row("Timing.clock_skew", ours, "pure Python hull", per_item(50, lambda: [py.clock_skew() for _ in range(50)]),
        "report")
    if np:
        xs = np.array([float(r - py.history[0][0]) for r, _ in py.history])
        ys = np.array([y for _, y in py.history])
        row("Timing.clock_skew", ours, "numpy.polyfit (1,024)",
            per_item(reps, lambda: [np.polyfit(xs, ys, 1) for _ in range(reps)]), "report")
    else:
        row("Timing.clock_skew", ours, "numpy.polyfit (1,024)", missing, "report")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=100_000)
    ap.add_argument("--bulk", type=int, default=1_000_000)
    args = ap.parse_args()
    per_sample(args.samples)
    bulk(args.bulk)


if __name__ == "__main__":
    main()

"""What every benchmark repeats: processes released at one moment, the best
of several runs, peers that are missing, and the table of ratios with each
goal beside its ratio.

A benchmark keeps only its workloads and hands the rest to this module:

    import harness

    def sender(path, count, start):             # runs in a fresh process
        ring = open_it(path)                     # set up first, off the clock
        start()                                  # returns once every worker is set up
        ...
        return time.perf_counter()               # any picklable value goes back

    def main():
        args = harness.parse(harness.parser(__doc__, items=200_000))
        table = harness.Table("Ring, one producer -> one consumer", "items/s")
        best = harness.side_by_side({     # ours and each peer's runs in turn, run by run
            "ours": lambda: rate_of(harness.together([(sender, (path, n)), (receiver, (path, n))])),
            "queue": lambda: ...,
            "fifo": (lambda: why) if (why := harness.missing("faster_fifo")) else lambda: ...})
        table.row("send/recv", best["ours"], "multiprocessing.Queue", best["queue"], goal=20)
        table.row("send/recv", best["ours"], "faster-fifo", best["fifo"])
        table.show()

Pieces:

- `parser(doc, **defaults)` / `parse(parser)`: the common flags, `--runs`
  (how many runs `best_of` keeps the best of; 3) and `--json PATH`, beside a
  benchmark's own (`items=N` adds `--items` with that default).
- `together(workers)`: each `(function, args)` runs in its own spawned process
  as `function(*args, start)`; a worker calls `start()` once it is set up, and
  all are released together once every one has. Answers the workers' return
  values in order (`.values`) and the `time.perf_counter()` of the release
  (`.released`, comparable with a worker's own clock: one clock per machine).
  A worker that raises or dies ends the run with its error; one whose import
  of a peer fails answers an `Unavailable` instead of a value.
- `Group(workers)`: the same, for a run this process takes part in (an
  owner that hands work to worker processes): `ready()`, `release()`, then
  its own part, then `finish()`.
- `in_own_process(function, *args)`: one call in a fresh process, for a peer
  that turns the interpreter lock back on when imported (posix_ipc,
  faster-fifo, lmdb, lru-dict...), so that neither this process nor the
  other rows run with the lock on.
- `best_of(measure)`: the best of `--runs` calls (the highest rate, or the
  lowest time with `lower=True`), for a figure of ours that nothing is
  compared with; `side_by_side({name: measure})` interleaves several
  measures run by run, so a neighbour's burst of load does not fall on one
  of them only: every comparison is made this way. A measure may answer
  several figures at once, as a dict or a tuple: each keeps its own best.
- `missing(module)`: None when the module can be imported here, else an
  `Unavailable` with the reason (checked without importing it).
- `rate_over(count, spans)`: items per second from the earliest start to
  the latest end of `(start, end, ...)` spans; `ns_per(fn, iterations)`: one
  thread's best time per call; `timed(n, body)`: items per second of one
  call of `body()` that handles `n` items; `ns_each(n, fn)`: a measure (for
  `best_of` or `side_by_side` with `lower=True`) of the time per call over
  `n` calls of `fn()`.
- `compare(table, workload, n, ours, peers, goals)`: a row per peer of
  `{name: fn or an Unavailable}`, ns per call of ours against it, the
  measures interleaved (`side_by_side`); `goals` is `{name: goal}`.
- `in_scratch(fn, *args)`: `fn(directory, *args)` in a fresh scratch
  directory, removed afterwards.
- `Table(title, unit, lower_is_better=False)`: `row(workload, ours, peer,
  theirs, goal=None, note=None, goal_dropped=None)` adds a comparison
  (`goal_dropped`: why this run cannot judge the goal, printed in place of
  the verdict), `figure(workload, value,
  unit=None, at_most=None, at_least=None)` a figure of our own, `show()`
  prints it. The ratio always reads "how many times better ours is" (ours /
  theirs for rates, theirs / ours for times); a goal is the least ratio
  wanted, printed beside it with "met" or "NOT MET". A figure or a peer that
  is an `Unavailable` (or None) prints as unavailable, with its reason.

Collecting rows as data: with `--json PATH`, or the environment variable
QZ_BENCH_JSON=PATH (for a whole `./run bench`), every shown table appends
its rows to PATH as JSON lines, one object per row:

    {"bench": "bench_ring", "table": ..., "unit": ..., "lower_is_better": false,
     "workload": ..., "ours": 9.3e6, "peer": ..., "theirs": 3.1e6 | null,
     "ratio": 3.0 | null, "goal": 3.0 | null, "met": true | null,
     "goal_dropped": null | "why the goal is not judged in this run",
     "unavailable": null | "reason", "note": null | "...", "run": {...}}

A figure has "peer" and "theirs" null, its goal as "at_most" or
"at_least", and its own "unit" where it is not the table's.

"run" says what the benchmark ran under, the same for all its rows: the
load average (1, 5 and 15 minutes) when this module was imported
("load_start", at the benchmark's start) and when the table was shown
("load_end"; the last table's is the benchmark's end), the times of both
("started", "ended", UTC), the processors it may run on ("cpus", from
os.sched_getaffinity, e.g. "4-7"), the pinning asked for ("pinned", the
QZ_BENCH_CPUS of `./run bench`, or null), and the machine, its processor
count and the Python version. bench/report.py builds the report from these
rows alone.

One benchmark, or a few, and their report:

    ./run bench cells spsc          # rows in build/bench/rows.jsonl, report
                                    # in build/bench/REPORT.md
    python bench/report.py build/bench/rows.jsonl --out /some/where

A run of every benchmark (`./run bench`, one benchmark at a time; with
QZ_BENCH_CPUS=4-7 each runs under `taskset -c 4-7`) keeps its rows as
bench/rows.jsonl and writes bench/REPORT.md, bench/ratios.png and the
README's generated blocks from them; a partial run never writes there.
"""

import argparse
import importlib.util
import json
import math
import multiprocessing as mp
import os
import platform
import queue as queue_module
import shutil
import sys
import tempfile
import time
import traceback

RUNS = 3
JSON_PATH = os.environ.get("QZ_BENCH_JSON") or None
SETUP_SECONDS = 120.0  # a worker not set up by then has hung
RUN_SECONDS = 900.0


# ---------------------------------------------------------------- what a run ran under

def load_average():
    """The 1, 5 and 15 minute load averages, or None where there are none."""
    try:
        return [round(x, 2) for x in os.getloadavg()]
    except OSError:
        return None


def cpu_list(cpus):
    """Processor numbers as ranges: [0, 1, 2, 3, 6] -> "0-3,6"."""
    parts, cpus = [], sorted(cpus)
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def processors():
    """The processors this process may run on, as cpu_list() writes them."""
    try:
        return cpu_list(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


# Taken when a benchmark imports this module, before it does anything else.
STARTED = {"at": time.time(), "load": load_average(), "cpus": processors()}


def run_info():
    """What the rows of a table shown now carry as their "run"."""
    return {"started": utc(STARTED["at"]), "ended": utc(time.time()), "load_start": STARTED["load"],
            "load_end": load_average(), "cpus": STARTED["cpus"], "pinned": os.environ.get("QZ_BENCH_CPUS") or None,
            "machine": platform.machine(), "processors": os.cpu_count(), "python": platform.python_version()}


def context():
    """The start method of every benchmark process: a fresh interpreter."""
    return mp.get_context("spawn")


# ---------------------------------------------------------------- flags

def parser(doc=None, **defaults):
    """An argument parser with --runs and --json, and `--name` (int) for each
    keyword given, with its value as default."""
    p = argparse.ArgumentParser(description=(doc or "").strip().splitlines()[0] if doc else None)
    p.add_argument("--runs", type=int, default=RUNS, help="runs per figure; the best is kept (default %(default)s)")
    p.add_argument("--json", metavar="PATH", default=JSON_PATH,
                   help="append every row to PATH as a JSON line (also: QZ_BENCH_JSON)")
    for name, default in defaults.items():
        p.add_argument("--" + name.replace("_", "-"), type=type(default), default=default)
    return p


def parse(p, argv=None):
    """Parses the flags and sets the module's runs and JSON destination."""
    global RUNS, JSON_PATH
    args = p.parse_args(argv)
    RUNS = max(1, args.runs)
    JSON_PATH = args.json
    return args


# ---------------------------------------------------------------- peers

class Unavailable(str):
    """Why a figure could not be measured here (a peer that is not installed,
    or does not import on this interpreter)."""


def missing(module):
    """None when `module` can be imported, else an Unavailable saying why.
    Looks without importing: an import may turn the interpreter lock on in
    this process."""
    try:
        found = importlib.util.find_spec(module) is not None
    except (ImportError, ValueError) as e:
        return Unavailable(f"{module} does not load here ({e})")
    return None if found else Unavailable(f"{module} is not installed for this interpreter")


def unavailable(value):
    return value is None or isinstance(value, Unavailable)


# ---------------------------------------------------------------- processes

class Finished:
    """What `together` answers: the workers' values in order, and the
    perf_counter() at which they were released. When a worker's import
    failed, `unavailable` says why, and every value is that Unavailable."""

    def __init__(self, values, released, unavailable=None):
        self.values = values
        self.released = released
        self.unavailable = unavailable

    def __iter__(self):
        return iter(self.values)


def _worker(function, args, index, ready, go, out, exit_at_once):
    started = []

    def start():
        if not started:
            started.append(True)
            ready.release()
            go.wait()

    try:
        value = ("value", function(*args, start))
    except ImportError as e:
        value = ("unavailable", f"does not import here: {e}")
    except BaseException:
        value = ("error", traceback.format_exc())
    if value[0] != "error":
        start()  # a worker that never called it must not hold the others
    out.put((index, *value))
    out.close()
    out.join_thread()
    if exit_at_once:
        # A library's sockets or threads left open would hold the exit.
        os._exit(0)


class Group:
    """Worker processes this process takes part with: made set up by
    `ready()`, let go by `release()` (answers the perf_counter() of the
    release), their values collected by `finish()`. A `with` block ends any
    left running. `together` is ready + release + finish."""

    def __init__(self, workers, ctx=None, exit_at_once=()):
        ctx = ctx or context()
        self.workers = workers
        self.ready_count, self.go, self.out = ctx.Semaphore(0), ctx.Event(), ctx.Queue()
        self.procs = [ctx.Process(target=_worker, args=(f, tuple(a), i, self.ready_count, self.go, self.out,
                                                        f in exit_at_once))
                      for i, (f, a) in enumerate(workers)]
        self.answers = {}
        self.released = None
        for p in self.procs:
            p.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop(self.procs)

    def _collect(self, wait):
        try:
            index, kind, value = self.out.get(timeout=wait)
        except queue_module.Empty:
            return
        name = self.workers[index][0].__name__
        if kind == "error":
            stop(self.procs)
            raise RuntimeError(f"benchmark worker {name} failed:\n{value}")
        self.answers[index] = Unavailable(f"{name} {value}") if kind == "unavailable" else value

    def _check_alive(self):
        for p, (f, _) in zip(self.procs, self.workers):
            if p.exitcode not in (None, 0):
                self._collect(1.0)  # its error, if it sent one
                stop(self.procs)
                raise RuntimeError(f"benchmark worker {f.__name__} ended with exit code {p.exitcode}")

    def ready(self, timeout=SETUP_SECONDS):
        """Returns once every worker has called start()."""
        deadline = time.monotonic() + timeout
        pending = len(self.procs)
        while pending:
            if self.ready_count.acquire(timeout=0.2):
                pending -= 1
                continue
            self._collect(0)
            self._check_alive()
            if time.monotonic() > deadline:
                stop(self.procs)
                raise RuntimeError(f"benchmark workers not set up within {timeout:.0f} s")

    def release(self):
        self.released = time.perf_counter()
        self.go.set()
        return self.released

    def finish(self, timeout=RUN_SECONDS):
        """The workers' values in order, as a Finished."""
        deadline = time.monotonic() + timeout
        try:
            while len(self.answers) < len(self.procs):
                self._collect(0.5)
                why = next((v for v in self.answers.values() if isinstance(v, Unavailable)), None)
                if why is not None:  # the others would wait for it forever
                    return Finished([why] * len(self.procs), self.released, why)
                if len(self.answers) < len(self.procs):
                    self._check_alive()
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"benchmark workers did not finish within {timeout:.0f} s")
            for p in self.procs:
                p.join(timeout=60)
        finally:
            stop(self.procs)
        return Finished([self.answers[i] for i in range(len(self.procs))], self.released)


def together(workers, ctx=None, exit_at_once=(), timeout=RUN_SECONDS):
    """Runs each (function, args) of `workers` in its own process as
    function(*args, start) and releases them at one moment, once every one
    has called start(). Answers a Finished (values in the workers' order;
    every value an Unavailable when a worker's import failed).

    The processes of the functions named in `exit_at_once` leave through
    os._exit once their value is sent, for a library whose sockets or threads
    would hold the exit; never name one that still has items queued in a
    multiprocessing queue, whose feeder thread would not flush them."""
    with Group(workers, ctx, exit_at_once) as group:
        group.ready()
        group.release()
        return group.finish(timeout)


def stop(procs):
    for p in procs:
        if p.is_alive():
            p.kill()
            p.join(timeout=10)


def _solo(function, args, start):
    start()
    return function(*args)


def in_own_process(function, *args, ctx=None):
    """function(*args) in a fresh process; its value, or an Unavailable when
    an import in it failed."""
    return together([(_solo, (function, args))], ctx=ctx).values[0]


# ---------------------------------------------------------------- measures

def best_of(measure, runs=None, lower=False):
    """The best of `runs` (default --runs) calls of measure(): the highest,
    or the lowest with lower=True. An Unavailable answer ends the runs."""
    best = None
    for _ in range(runs or RUNS):
        value = measure()
        if unavailable(value):
            return value
        best = better(best, value, lower)
    return best


def better(old, value, lower=False):
    """The better of two answers of a measure: the higher (the lower with
    lower=True), figure by figure for answers that are dicts or tuples."""
    if old is None or unavailable(old):
        return value
    if isinstance(value, dict):
        return {k: better(old.get(k), v, lower) for k, v in value.items()}
    if isinstance(value, tuple):
        return tuple(better(o, v, lower) for o, v in zip(old, value))
    if value is None or unavailable(value):
        return old
    return min(old, value) if lower else max(old, value)


def side_by_side(measures, runs=None, lower=False):
    """{name: measure} -> {name: best}, the measures interleaved run by run.
    A measure that answers an Unavailable is not called again; one that
    answers a dict or a tuple keeps the best of each of its figures."""
    best = {}
    for _ in range(runs or RUNS):
        for name, measure in measures.items():
            if unavailable(best.get(name, 0)):
                continue
            value = measure()
            best[name] = value if unavailable(value) else better(best.get(name), value, lower)
    return best


def rate_over(count, spans):
    """Items per second over the spans' union: `count` items from the
    earliest span start to the latest span end (spans are (start, end, ...))."""
    return count / (max(s[1] for s in spans) - min(s[0] for s in spans))


def ns_per(fn, iterations, runs=None):
    """One thread's best time per fn() call over `runs` timings of
    `iterations` calls, after a warm-up."""
    for _ in range(min(iterations, 10_000)):
        fn()
    best = math.inf
    for _ in range(runs or RUNS):
        start = time.perf_counter_ns()
        for _ in range(iterations):
            fn()
        best = min(best, (time.perf_counter_ns() - start) / iterations)
    return best


def timed(n, body):
    """Items per second of one call of body(), which handles `n` items."""
    start = time.perf_counter()
    body()
    return n / (time.perf_counter() - start)


def ns_each(n, fn):
    """A measure of fn(): nanoseconds per call, over `n` calls."""
    def measure():
        start = time.perf_counter_ns()
        for _ in range(n):
            fn()
        return (time.perf_counter_ns() - start) / n
    return measure


def compare(table, workload, n, ours, peers, goals):
    """Adds to `table` a row per peer of {name: fn or an Unavailable}: ns
    per call of ours() against the peer's, `n` calls each, the measures
    interleaved run by run, best of the runs; `goals` is {name: goal}."""
    measures = {"ours": ns_each(n, ours)}
    for name, fn in peers.items():
        measures[name] = (lambda why=fn: why) if unavailable(fn) else ns_each(n, fn)
    best = side_by_side(measures, lower=True)
    for name in peers:
        table.row(workload, best["ours"], name, best[name], goal=goals.get(name))


def in_scratch(fn, *args):
    """fn(directory, *args) in a fresh scratch directory, removed afterwards."""
    directory = tempfile.mkdtemp(prefix="qz-bench-")
    try:
        return fn(directory, *args)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# ---------------------------------------------------------------- the table

def number(value):
    if unavailable(value):
        return "unavailable"
    a = abs(value)
    if a >= 1000:
        return f"{value:,.0f}"
    if a >= 100:
        return f"{value:.0f}"
    if a >= 10:
        return f"{value:.1f}"
    if a >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


class Table:
    """Rows of ours against a peer, with the ratio and its goal."""

    def __init__(self, title, unit, lower_is_better=False, note=None):
        self.title = title
        self.unit = unit
        self.lower_is_better = lower_is_better
        self.note = note
        self.rows = []

    def ratio(self, ours, theirs):
        if unavailable(ours) or unavailable(theirs) or not ours or not theirs:
            return None
        return theirs / ours if self.lower_is_better else ours / theirs

    def row(self, workload, ours, peer, theirs, goal=None, note=None, goal_dropped=None):
        """A comparison. `goal_dropped` says why this run cannot judge the
        goal (a condition it needs is absent): the row keeps its goal and
        says so in place of a verdict."""
        ratio = self.ratio(ours, theirs)
        why = next((v for v in (ours, theirs) if isinstance(v, Unavailable)), None)
        if why is None and ratio is None:
            why = Unavailable("not measured")
        self.rows.append({
            "workload": workload, "ours": None if unavailable(ours) else ours, "peer": peer,
            "theirs": None if unavailable(theirs) else theirs, "ratio": ratio, "goal": goal,
            "met": None if goal is None or ratio is None or goal_dropped else ratio >= goal,
            "goal_dropped": goal_dropped, "unavailable": None if why is None else str(why), "note": note})

    def figure(self, workload, value, unit=None, at_most=None, at_least=None, note=None):
        met = None
        if not unavailable(value):
            if at_most is not None:
                met = value <= at_most
            if at_least is not None:
                met = (met is not False) and value >= at_least
        self.rows.append({
            "workload": workload, "ours": None if unavailable(value) else value, "peer": None, "theirs": None,
            "ratio": None, "goal": None, "at_most": at_most, "at_least": at_least, "met": met,
            "unit": unit, "unavailable": str(value) if unavailable(value) and value is not None else None,
            "note": note})

    def _cells(self, r):
        ours = number(r["ours"]) if r["ours"] is not None else "unavailable"
        if r["peer"] is None:  # a figure
            unit = f" {r['unit']}" if r.get("unit") else ""
            goal = ""
            if r.get("at_most") is not None:
                goal = f"<= {number(r['at_most'])}{unit}"
            if r.get("at_least") is not None:
                goal = (goal + ", " if goal else "") + f">= {number(r['at_least'])}{unit}"
            return [r["workload"], ours + unit, "", "", "", goal, self._verdict(r)]
        theirs = number(r["theirs"]) if r["theirs"] is not None else "unavailable"
        ratio = f"{r['ratio']:.2f}x" if r["ratio"] is not None else "-"
        goal = f">= {r['goal']:.3g}x" if r["goal"] is not None else ""
        return [r["workload"], ours, r["peer"], theirs, ratio, goal, self._verdict(r)]

    @staticmethod
    def _verdict(r):
        words = []
        if r["met"] is not None:
            words.append("met" if r["met"] else "NOT MET")
        if r.get("goal_dropped"):
            words.append(r["goal_dropped"])
        if r["unavailable"]:
            words.append(f"({r['unavailable']})")
        if r["note"]:
            words.append(f"({r['note']})")
        return " ".join(words)

    def show(self):
        better = "lower" if self.lower_is_better else "higher"
        print()
        if any(r["peer"] is not None for r in self.rows):
            print(f"{self.title} ({self.unit}; ratio = how many times better ours is, {better} figures better)")
        else:
            print(f"{self.title} ({self.unit})")
        if self.note:
            print(self.note)
        run = run_info()
        load = lambda at: "unknown" if run[at] is None else f"{run[at][0]:.2f}"  # noqa: E731
        print(f"(load {load('load_start')} at the start, {load('load_end')} now; processors {run['cpus']}"
              + (f", pinned by QZ_BENCH_CPUS={run['pinned']}" if run["pinned"] else "") + ")")
        head = ["workload", "ours", "alternative", "theirs", "ratio", "goal", ""]
        cells = [self._cells(r) for r in self.rows]
        # Columns no row fills (a table of figures only) are left out.
        keep = [i for i in range(len(head)) if i < 2 or any(c[i] for c in cells)]
        widths = {i: max(len(c[i]) for c in [head] + cells) for i in keep}
        right = {1, 3, 4}
        for line in [head] + cells:
            print("  ".join(line[i].rjust(widths[i]) if i in right else line[i].ljust(widths[i])
                            for i in keep).rstrip())
        sys.stdout.flush()
        if JSON_PATH:
            bench = os.path.splitext(os.path.basename(sys.argv[0]))[0]
            with open(JSON_PATH, "a") as f:
                for r in self.rows:
                    f.write(json.dumps({"bench": bench, "table": self.title, "unit": r.pop("unit", None)
                                        or self.unit, "table_unit": self.unit,
                                        "lower_is_better": self.lower_is_better, **r,
                                        "run": run}) + "\n")

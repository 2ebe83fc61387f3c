"""Waits with and without the wait calibration, against an os.pipe pair.

Round trips between two fresh processes: a Semaphore hand-over (each side
gives back its permit and takes the other's) and a Condvar ping-pong on a
shared counter, once with QUENZAL_WAIT_CALIBRATION=off (settings plans) and
once calibrated (a cache warmed first, so the band's entry is complete
shortly after start); the alternative is a byte sent back and forth over two
pipes. The Condvar's waits are bounded (half a second, then the predicate
is asked again) so that a lost wake-up shows as a slow chunk, not a hang;
each figure is the median of 20 chunks, the best of three runs, the
settings' and the calibrated runs taken in turn. Figures are
microseconds per round trip; ratio = the alternative's
time / ours (above 1: ours is faster), and for the calibrated rows also
settings / calibrated; when no band record keeps a calibrated plan for
tables shared between processes, both runs follow the settings' plan, and
that row says "no calibrated plan kept" in place of its verdict (its ratio
is the noise between two runs of one configuration). The pipe pair's runs
are taken in turn with the two plans'. Also: the CPU time of the calibration (its thread and
its window threads: every thread but the main one, whose polling is the
script's) on a host's first run and on a cached start, each beside the
whole process's.

    python bench/bench_wait_calibration.py [--trips N]
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time

import harness

CHILD = textwrap.dedent(
    """
    import mmap, os, struct, sys, time
    import _quenzal as qz

    CHUNKS = 20   # the figure is the median chunk's, so a band measured meanwhile does not count
    kind, role, base, trips = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    settle = float(sys.argv[5])

    # CPU clocks at the start: the whole process's (threads that ended
    # included) and the main thread's.
    start_process, start_main = time.process_time_ns(), time.thread_time_ns()
    cache = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"), "quenzal")

    def records():
        try:
            return {n: os.stat(os.path.join(cache, n)).st_mtime_ns for n in os.listdir(cache)
                    if n.startswith("wait-all-")}
        except OSError:
            return {}
    start_records = records()
    # The first park starts the calibration; give it the first load sample.
    probe = qz.Semaphore(base + ".probe" + role, 1)
    held = probe.acquire()
    probe.acquire_for(0.001)
    held.release()
    time.sleep(settle)

    def measuring():
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    if f.read().strip() in ("quenzal-wait-st", "quenzal-wait-wa"):
                        return True
            except OSError:
                pass
        return False

    # Calibrated runs time settled waits: no band measurement under way for a
    # whole load sample (bounded).
    saw_measuring = False
    if settle:
        quiet_since, deadline = time.monotonic(), time.monotonic() + 30
        while time.monotonic() - quiet_since < 1.2 and time.monotonic() < deadline:
            if measuring():
                quiet_since, saw_measuring = time.monotonic(), True
            time.sleep(0.02)

    def ready(name):
        open(base + ".ready." + name, "w").close()
        other = "b" if name == "a" else "a"
        while not os.path.exists(base + ".ready." + other):
            time.sleep(0.001)

    if kind == "semaphore":
        s1, s2 = qz.Semaphore(base + ".s1", 1), qz.Semaphore(base + ".s2", 1)
        if role == "a":
            h, mine, theirs = s1.acquire(), s1, s2
            ready("a")
            chunks = []
            for _ in range(CHUNKS):
                start = time.perf_counter()
                for _ in range(trips // CHUNKS):
                    h.release()
                    h = theirs.acquire()
                    mine, theirs = theirs, mine
                chunks.append((time.perf_counter() - start) / (trips // CHUNKS) * 1e6)
            print(sorted(chunks)[CHUNKS // 2])
            h.release()
        else:
            h, mine, theirs = s2.acquire(), s2, s1
            ready("b")
            for _ in range(trips // CHUNKS * CHUNKS):
                n = theirs.acquire()
                h.release()
                h, mine, theirs = n, theirs, mine
            h.release()
    elif kind == "condvar":
        cv = qz.Condvar(base + ".cv")
        fd = os.open(base + ".counter", os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, 8)
        word = mmap.mmap(fd, 8)
        get = lambda: struct.unpack_from("<Q", word, 0)[0]
        ready(role)
        if role == "a":
            chunks, per = [], trips // CHUNKS
            for c in range(CHUNKS):
                start = time.perf_counter()
                for i in range(c * per, (c + 1) * per):
                    struct.pack_into("<Q", word, 0, 2 * i + 1)
                    cv.notify_all()
                    while not cv.wait_for(lambda: get() == 2 * i + 2, timeout=0.5):
                        pass
                chunks.append((time.perf_counter() - start) / per * 1e6)
            print(sorted(chunks)[CHUNKS // 2])
        else:
            for i in range(trips // CHUNKS * CHUNKS):
                while not cv.wait_for(lambda: get() == 2 * i + 1, timeout=0.5):
                    pass
                struct.pack_into("<Q", word, 0, 2 * i + 2)
                cv.notify_all()
    elif kind == "cpu":
        # The calibration's CPU is what every thread but the main one spent:
        # the calibration thread and its window threads (storer, waiter),
        # those that ended included. The main thread's polling of /proc and
        # of the cache is this script's, not the calibration's; on a loaded
        # machine it is the larger part of the whole process's figure, which
        # is printed beside it.
        def cpu_ms():
            whole = (time.process_time_ns() - start_process) / 1e6
            return whole - (time.thread_time_ns() - start_main) / 1e6, whole
        if role == "first":
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if any(n.startswith("wait-all-band-") and n.endswith(".txt") for n in os.listdir(cache)):
                    break
                time.sleep(0.05)
            time.sleep(0.2)
            print(*cpu_ms())
        else:
            # Whether this start found its band cached: it measured nothing
            # (no window ran, no record was written) over its first load
            # samples and a quiet second after them.
            print(*cpu_ms(), not saw_measuring and records() == start_records and not measuring())
    """
)

PIPE_CHILD = textwrap.dedent(
    """
    import os, sys, time
    r, w, trips, lead = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "a"
    if lead:
        start = time.perf_counter()
        for _ in range(trips):
            os.write(w, b"x")
            os.read(r, 1)
        print((time.perf_counter() - start) / trips * 1e6)
    else:
        for _ in range(trips):
            os.read(r, 1)
            os.write(w, b"x")
    """
)


def env_for(cache, calibration):
    env = dict(os.environ, XDG_RUNTIME_DIR=cache)
    env["QUENZAL_WAIT_CALIBRATION"] = calibration
    return env


def pair(kind, cache, calibration, trips, settle):
    with tempfile.TemporaryDirectory() as d:
        base = os.path.join(d, "x")
        env = env_for(cache, calibration)
        args = lambda role: [sys.executable, "-c", CHILD, kind, role, base, str(trips), str(settle)]
        b = subprocess.Popen(args("b"), env=env)
        a = subprocess.run(args("a"), env=env, capture_output=True, text=True, check=True, timeout=600)
        b.wait(timeout=60)
        return float(a.stdout.strip())


def pipe_pair(trips):
    ab_r, ab_w = os.pipe()
    ba_r, ba_w = os.pipe()
    fds = (ab_r, ab_w, ba_r, ba_w)
    b = subprocess.Popen([sys.executable, "-c", PIPE_CHILD, str(ab_r), str(ba_w), str(trips), "b"], pass_fds=fds)
    a = subprocess.run([sys.executable, "-c", PIPE_CHILD, str(ba_r), str(ab_w), str(trips), "a"], pass_fds=fds,
                       capture_output=True, text=True, check=True)
    b.wait(timeout=120)
    for fd in fds:
        os.close(fd)
    return float(a.stdout.strip())


def cpu_ms(cache, role):
    with tempfile.TemporaryDirectory() as d:
        out = subprocess.run([sys.executable, "-c", CHILD, "cpu", role, os.path.join(d, "p"), "0", "1.5"],
                             env=env_for(cache, "on"), capture_output=True, text=True, check=True)
    return out.stdout.split()


def cached_start_ms(cache, tries=6):
    """The CPU of a start whose load band was cached: a start that finds its
    band missing measures it (and caches it for the next; unless its spin
    wake's windows spread past their median, when it keeps nothing and the
    next start measures again), so the figures are taken from the first start
    that measured nothing; (the calibration's ms, the whole process's ms,
    starts made)."""
    for n in range(1, tries + 1):
        calibration, whole, cached = cpu_ms(cache, "cached")
        if cached == "True":
            return float(calibration), float(whole), n
    missing = harness.Unavailable(f"no start in {tries} found its load band cached")
    return missing, missing, tries


def calibrated_cross_plans(cache):
    """Whether any band record in the cache keeps a calibrated plan for
    tables shared between processes. A record without one gives waits on
    such tables the settings' plan in that band (the calibration leaves a
    plan out when it lost to the settings' plan under the band's load)."""
    folder = os.path.join(cache, "quenzal")
    try:
        names = [n for n in os.listdir(folder) if n.startswith("wait-all-band-") and n.endswith(".txt")]
    except OSError:
        return False
    for name in names:
        with open(os.path.join(folder, name)) as f:
            if any(line.split()[:2] == ["park", "cross-process"] for line in f):
                return True
    return False


def main():
    opts = harness.parse(harness.parser(__doc__, trips=20000))
    waits = harness.Table("waits between two processes", "us per round trip", lower_is_better=True)
    with tempfile.TemporaryDirectory() as cache:
        first, first_whole = map(float, cpu_ms(cache, "first"))   # also warms the cache
        cached, cached_whole, starts = cached_start_ms(cache)
        for kind, name in (("semaphore", "Semaphore hand-over"), ("condvar", "Condvar ping-pong")):
            # The first calibrated run measures the band the pair sees, if
            # the warm-up did not; the next ones find it cached. The two kinds
            # of plan and the pipes then run in turn, so a burst of load falls
            # on all three.
            pair(kind, cache, "on", opts.trips, 1.5)
            runs = harness.side_by_side({
                "off": lambda: pair(kind, cache, "off", opts.trips, 1.5),
                "on": lambda: pair(kind, cache, "on", opts.trips, 1.5),
                "pipes": lambda: pipe_pair(opts.trips),
            }, lower=True)
            off, on, pipes = runs["off"], runs["on"], runs["pipes"]
            waits.row(f"{name}, settings", off, "os.pipe pair", pipes)
            waits.row(f"{name}, calibrated", on, "os.pipe pair", pipes)
            # Without a calibrated plan for tables shared between processes,
            # both runs followed the settings' plan: their ratio is how far
            # two runs of one configuration differ, and the goal is not judged.
            kept = calibrated_cross_plans(cache)
            waits.row(f"{name}, calibrated", on, "settings", off, goal=1.0,
                      goal_dropped=None if kept else "no calibrated plan kept",
                      note=None if kept else "both runs followed the settings' plan: the ratio is run-to-run noise")
    waits.show()
    cpu = harness.Table("the calibration's CPU time", "ms", lower_is_better=True)
    cpu.figure("first run", first, "ms", at_most=5000.0)
    cpu.figure("first run, whole process", first_whole, "ms", note="the script's own polling included")
    cpu.figure(f"start with its band cached (start {starts})", cached, "ms", at_most=50.0)
    cpu.figure(f"start with its band cached (start {starts}), whole process", cached_whole, "ms",
               note="the script's own polling included")
    cpu.show()


if __name__ == "__main__":
    main()

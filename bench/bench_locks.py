"""Cross-process locks and waits against what a Python user would otherwise use.

Uncontended hold+release: one thread takes and gives back a hold many times;
the figure is nanoseconds per hold. Ping-pong: two fresh processes hand a turn
back and forth; the figure is microseconds per round trip. Every row is
measured in this one run; ratio = the alternative's time / ours (above 1: ours
is faster).

fasteners and posix_ipc are used when they are installed; posix_ipc turns the
GIL on when it is imported, so its row is measured in a process of its own.

    python bench/bench_locks.py [--holds N] [--trips N]
"""

import argparse
import fcntl
import multiprocessing as mp
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import _quenzal


def per_op_ns(fn, n):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter_ns()
        fn(n)
        best = min(best, (time.perf_counter_ns() - start) / n)
    return best


# ---------------------------------------------------------------- uncontended

def loop_with(cm_factory):
    def run(n):
        for _ in range(n):
            with cm_factory():
                pass
    return run


def loop_with_object(obj):
    def run(n):
        for _ in range(n):
            with obj:
                pass
    return run


def ours_write(lock):
    write = lock.write
    return loop_with(write)


def ours_try_read(lock):
    def run(n):
        try_read = lock.try_read
        for _ in range(n):
            try_read().release()
    return run


def ours_try_acquire(sem):
    def run(n):
        try_acquire = sem.try_acquire
        for _ in range(n):
            try_acquire().release()
    return run


def flock_loop(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)

    def run(n):
        flock = fcntl.flock
        for _ in range(n):
            flock(fd, fcntl.LOCK_EX)
            flock(fd, fcntl.LOCK_UN)
    return run


def fasteners_loop(path):
    try:
        import fasteners
    except ImportError:
        return None
    rw = fasteners.InterProcessReaderWriterLock(path)
    return loop_with(rw.write_lock)


POSIX_IPC_CODE = """
import sys, time
try:
    import posix_ipc
except ImportError:
    print("skip posix_ipc is not installed")
    sys.exit(0)
n = int(sys.argv[1])
s = posix_ipc.Semaphore(None, posix_ipc.O_CREX, initial_value=1)
best = float("inf")
for _ in range(3):
    start = time.perf_counter_ns()
    for _ in range(n):
        s.acquire()
        s.release()
    best = min(best, (time.perf_counter_ns() - start) / n)
s.unlink()
print(best)
"""


def posix_ipc_ns(n):
    out = subprocess.run([sys.executable, "-c", POSIX_IPC_CODE, str(n)], capture_output=True, text=True)
    line = out.stdout.strip()
    if out.returncode != 0 or not line:
        lines = out.stderr.strip().splitlines()
        return None, "posix_ipc failed: " + (lines[-1] if lines else "no output")
    if line.startswith("skip"):
        return None, line[5:]
    return float(line), None


# ---------------------------------------------------------------- ping-pong

def condvar_side(path, side, trips, out):
    cv = _quenzal.Condvar.open(path)
    start = time.perf_counter()
    for r in range(trips):
        if side == 0:
            cv.notify_all()
            cv.wait_for(lambda: cv.generation >= 2 * r + 2)
        else:
            cv.wait_for(lambda: cv.generation >= 2 * r + 1)
            cv.notify_all()
    if side == 0:
        out.put(time.perf_counter() - start)


def notifier_side(path, side, trips, out):
    mine = _quenzal.NotifierSet(path + (".a" if side == 0 else ".b"))
    other = _quenzal.NotifierSet(path + (".b" if side == 0 else ".a"))
    n = mine.attach()
    while other.attached == 0:
        time.sleep(0.001)
    start = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            other.signal()
            n.wait()
            n.drain()
        else:
            n.wait()
            n.drain()
            other.signal()
    if side == 0:
        out.put(time.perf_counter() - start)


def mp_condition_side(cond, value, side, trips, out):
    start = time.perf_counter()
    for r in range(trips):
        with cond:
            if side == 0:
                value.value += 1
                cond.notify_all()
                cond.wait_for(lambda: value.value >= 2 * r + 2)
            else:
                cond.wait_for(lambda: value.value >= 2 * r + 1)
                value.value += 1
                cond.notify_all()
    if side == 0:
        out.put(time.perf_counter() - start)


def mp_event_side(ping, pong, side, trips, out):
    start = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            ping.set()
            pong.wait()
            pong.clear()
        else:
            ping.wait()
            ping.clear()
            pong.set()
    if side == 0:
        out.put(time.perf_counter() - start)


def pipe_side(rfd, wfd, side, trips, out):
    start = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            os.write(wfd, b"x")
            os.read(rfd, 1)
        else:
            os.read(rfd, 1)
            os.write(wfd, b"x")
    if side == 0:
        out.put(time.perf_counter() - start)


def run_pair(ctx, target, args_for_side, trips):
    out = ctx.Queue()
    procs = [ctx.Process(target=target, args=(*args_for_side(side), trips, out)) for side in (0, 1)]
    for p in procs:
        p.start()
    seconds = out.get(timeout=600)
    for p in procs:
        p.join(60)
    return seconds / trips * 1e6


def ping_pongs(trips, tmp):
    ctx = mp.get_context("spawn")
    rows = {}
    path = os.path.join(tmp, "cv")
    _quenzal.Condvar(path)
    rows["condvar"] = run_pair(ctx, condvar_side, lambda s: (path, s), trips)

    npath = os.path.join(tmp, "ns")
    rows["notifier"] = run_pair(ctx, notifier_side, lambda s: (npath, s), trips)

    cond, value = ctx.Condition(), ctx.Value("q", 0, lock=False)
    rows["mp.Condition"] = run_pair(ctx, mp_condition_side, lambda s: (cond, value, s), trips)

    ping, pong = ctx.Event(), ctx.Event()
    rows["mp.Event"] = run_pair(ctx, mp_event_side, lambda s: (ping, pong, s), trips)

    a_r, a_w = os.pipe()
    b_r, b_w = os.pipe()
    # Spawned children inherit no descriptors: they reopen the pipes through
    # this process's /proc entries.
    rows["os.pipe"] = run_pair(ctx, pipe_via_proc, lambda s: (os.getpid(), (b_r, a_w) if s == 0 else (a_r, b_w), s),
                               trips)
    return rows


def pipe_via_proc(parent, fds, side, trips, out):
    rfd = os.open(f"/proc/{parent}/fd/{fds[0]}", os.O_RDONLY)
    wfd = os.open(f"/proc/{parent}/fd/{fds[1]}", os.O_WRONLY)
    pipe_side(rfd, wfd, side, trips, out)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--holds", type=int, default=200_000)
    ap.add_argument("--trips", type=int, default=2_000)
    args = ap.parse_args()
    n = args.holds
    with tempfile.TemporaryDirectory() as tmp:
        lock = _quenzal.RWLock(os.path.join(tmp, "lock"))
        sem = _quenzal.Semaphore(os.path.join(tmp, "sem"), 1)
        ours = {
            "with lock.write()": per_op_ns(ours_write(lock), n),
            "try_read + release": per_op_ns(ours_try_read(lock), n),
            "try_acquire + release": per_op_ns(ours_try_acquire(sem), n),
        }
        alternatives = {
            "threading.Lock": per_op_ns(loop_with_object(threading.Lock()), n),
            "multiprocessing.Lock": per_op_ns(loop_with_object(mp.get_context("spawn").Lock()), n),
            "multiprocessing.Semaphore": per_op_ns(loop_with_object(mp.get_context("spawn").Semaphore(1)), n),
            "fcntl.flock": per_op_ns(flock_loop(os.path.join(tmp, "flock")), n),
        }
        skipped = {}
        fl = fasteners_loop(os.path.join(tmp, "fasteners"))
        if fl is None:
            skipped["fasteners.InterProcessReaderWriterLock"] = "fasteners is not installed"
        else:
            alternatives["fasteners.InterProcessReaderWriterLock"] = per_op_ns(fl, n // 10)
        ns, why = posix_ipc_ns(n)
        if ns is None:
            skipped["posix_ipc.Semaphore"] = why
        else:
            alternatives["posix_ipc.Semaphore"] = ns

        print(f"Uncontended hold+release, ns per hold ({n} holds, best of 3)")
        print(f"{'operation':<24}{'ours':>9}  {'alternative':<40}{'theirs':>9}{'ratio':>8}")
        pairs = [
            ("with lock.write()", "threading.Lock"), ("with lock.write()", "multiprocessing.Lock"),
            ("with lock.write()", "fcntl.flock"), ("with lock.write()", "fasteners.InterProcessReaderWriterLock"),
            ("try_read + release", "fcntl.flock"), ("try_read + release", "multiprocessing.Lock"),
            ("try_acquire + release", "multiprocessing.Semaphore"), ("try_acquire + release", "posix_ipc.Semaphore"),
        ]
        for op, alt in pairs:
            if alt in skipped:
                print(f"{op:<24}{ours[op]:>9.0f}  {alt:<40}{'skipped':>9}  ({skipped[alt]})")
                continue
            print(f"{op:<24}{ours[op]:>9.0f}  {alt:<40}{alternatives[alt]:>9.0f}{alternatives[alt] / ours[op]:>8.2f}")

        rows = ping_pongs(args.trips, tmp)
        print()
        print(f"Cross-process ping-pong, microseconds per round trip ({args.trips} trips)")
        print(f"{'operation':<24}{'ours':>9}  {'alternative':<40}{'theirs':>9}{'ratio':>8}")
        for op, alt in [("condvar", "mp.Condition"), ("condvar", "os.pipe"), ("notifier", "mp.Event"),
                        ("notifier", "os.pipe")]:
            label = "Condvar" if op == "condvar" else "two NotifierSets"
            print(f"{label:<24}{rows[op]:>9.1f}  {alt:<40}{rows[alt]:>9.1f}{rows[alt] / rows[op]:>8.2f}")


if __name__ == "__main__":
    main()

"""Cross-process locks and waits against what a Python user would otherwise use.

Uncontended hold+release: one thread takes and gives back a hold many times;
the figure is nanoseconds per hold, ours and the peers' loops taken in turn
run by run. Ping-pong: two fresh processes hand a turn back and forth; the
figure is microseconds per round trip, every pair's runs taken in turn. Every row is
measured in this one run, the best of three; ratio = the alternative's time /
ours (above 1: ours is faster).

fasteners and posix_ipc are used when they are installed; posix_ipc turns the
GIL on when it is imported, so its row is measured in a process of its own.

    python bench/bench_locks.py [--holds N] [--trips N]
"""

import fcntl
import os
import tempfile
import threading
import time

import _quenzal
import harness


def per_op(fn, n):
    """A measure: fn(n) holds and releases n times; ns per hold."""
    def once():
        start = time.perf_counter_ns()
        fn(n)
        return (time.perf_counter_ns() - start) / n
    return once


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


def posix_ipc_ns(n):
    """ns per acquire+release of a posix_ipc.Semaphore, one run; run in a
    process of its own, as the import turns the interpreter lock on."""
    import posix_ipc
    s = posix_ipc.Semaphore(None, posix_ipc.O_CREX, initial_value=1)

    def run(count):
        for _ in range(count):
            s.acquire()
            s.release()
    try:
        return per_op(run, n)()
    finally:
        s.unlink()


# ---------------------------------------------------------------- ping-pong

def condvar_side(path, side, trips, start):
    cv = _quenzal.Condvar.open(path)
    start()
    began = time.perf_counter()
    for r in range(trips):
        if side == 0:
            cv.notify_all()
            cv.wait_for(lambda: cv.generation >= 2 * r + 2)
        else:
            cv.wait_for(lambda: cv.generation >= 2 * r + 1)
            cv.notify_all()
    return time.perf_counter() - began


def notifier_side(path, side, trips, start):
    mine = _quenzal.NotifierSet(path + (".a" if side == 0 else ".b"))
    other = _quenzal.NotifierSet(path + (".b" if side == 0 else ".a"))
    n = mine.attach()
    while other.attached == 0:
        time.sleep(0.001)
    start()
    began = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            other.signal()
            n.wait()
            n.drain()
        else:
            n.wait()
            n.drain()
            other.signal()
    return time.perf_counter() - began


def mp_condition_side(cond, value, side, trips, start):
    start()
    began = time.perf_counter()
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
    return time.perf_counter() - began


def mp_event_side(ping, pong, side, trips, start):
    start()
    began = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            ping.set()
            pong.wait()
            pong.clear()
        else:
            ping.wait()
            ping.clear()
            pong.set()
    return time.perf_counter() - began


def pipe_side(rfd, wfd, side, trips, start):
    start()
    began = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            os.write(wfd, b"x")
            os.read(rfd, 1)
        else:
            os.read(rfd, 1)
            os.write(wfd, b"x")
    return time.perf_counter() - began


def run_pair(target, setup, trips):
    """A measure: microseconds per round trip of one run of two processes.
    setup() makes a run's fresh objects and answers the arguments of a side."""
    def once():
        args_for_side = setup()
        seconds = harness.together([(target, (*args_for_side(side), trips)) for side in (0, 1)]).values[0]
        return seconds / trips * 1e6
    return once


def ping_pongs(trips, tmp):
    """Microseconds per round trip of each pair, their runs taken in turn."""
    ctx = harness.context()

    def condvar():
        path = os.path.join(tmp, f"cv-{time.monotonic_ns()}")
        _quenzal.Condvar(path)
        return lambda s: (path, s)

    def notifier():
        path = os.path.join(tmp, f"ns-{time.monotonic_ns()}")
        return lambda s: (path, s)

    def condition():
        cond, value = ctx.Condition(), ctx.Value("q", 0, lock=False)
        return lambda s: (cond, value, s)

    def events():
        ping, pong = ctx.Event(), ctx.Event()
        return lambda s: (ping, pong, s)

    a_r, a_w = os.pipe()
    b_r, b_w = os.pipe()
    try:
        # Spawned children inherit no descriptors: they reopen the pipes
        # through this process's /proc entries.
        return harness.side_by_side({
            "condvar": run_pair(condvar_side, condvar, trips),
            "notifier": run_pair(notifier_side, notifier, trips),
            "mp.Condition": run_pair(mp_condition_side, condition, trips),
            "mp.Event": run_pair(mp_event_side, events, trips),
            "os.pipe": run_pair(pipe_via_proc, lambda: lambda s: (os.getpid(), (b_r, a_w) if s == 0 else (a_r, b_w), s),
                                trips),
        }, lower=True)
    finally:
        for fd in (a_r, a_w, b_r, b_w):
            os.close(fd)


def pipe_via_proc(parent, fds, side, trips, start):
    rfd = os.open(f"/proc/{parent}/fd/{fds[0]}", os.O_RDONLY)
    wfd = os.open(f"/proc/{parent}/fd/{fds[1]}", os.O_WRONLY)
    return pipe_side(rfd, wfd, side, trips, start)


# ---------------------------------------------------------------- main

def main():
    args = harness.parse(harness.parser(__doc__, holds=200_000, trips=2_000))
    n = args.holds
    with tempfile.TemporaryDirectory() as tmp:
        lock = _quenzal.RWLock(os.path.join(tmp, "lock"))
        sem = _quenzal.Semaphore(os.path.join(tmp, "sem"), 1)
        ctx = harness.context()
        # One thread's loops, interleaved run by run: a neighbour's burst of
        # load then falls on ours and the peers alike.
        mine = {
            "with lock.write()": per_op(ours_write(lock), n),
            "try_read + release": per_op(ours_try_read(lock), n),
            "try_acquire + release": per_op(ours_try_acquire(sem), n),
        }
        theirs = {
            "threading.Lock": per_op(loop_with_object(threading.Lock()), n),
            "multiprocessing.Lock": per_op(loop_with_object(ctx.Lock()), n),
            "multiprocessing.Semaphore": per_op(loop_with_object(ctx.Semaphore(1)), n),
            "fcntl.flock": per_op(flock_loop(os.path.join(tmp, "flock")), n),
        }
        fl = fasteners_loop(os.path.join(tmp, "fasteners"))
        why = harness.missing("fasteners") or (harness.Unavailable("fasteners does not import here") if fl is None
                                                 else None)
        theirs["fasteners.InterProcessReaderWriterLock"] = (lambda: why) if why else per_op(fl, n // 10)
        why = harness.missing("posix_ipc")
        theirs["posix_ipc.Semaphore"] = (lambda: why) if why else (lambda: harness.in_own_process(posix_ipc_ns, n))
        best = harness.side_by_side({**mine, **theirs}, lower=True)
        ours = {name: best[name] for name in mine}
        alternatives = {name: best[name] for name in theirs}

        table = harness.Table(f"Uncontended hold+release, {n} holds", "ns per hold", lower_is_better=True)
        pairs = [
            ("with lock.write()", "threading.Lock"), ("with lock.write()", "multiprocessing.Lock"),
            ("with lock.write()", "fcntl.flock"), ("with lock.write()", "fasteners.InterProcessReaderWriterLock"),
            ("try_read + release", "fcntl.flock"), ("try_read + release", "multiprocessing.Lock"),
            ("try_acquire + release", "multiprocessing.Semaphore"), ("try_acquire + release", "posix_ipc.Semaphore"),
        ]
        goals = {("with lock.write()", "fcntl.flock"): 4.0}
        for op, alt in pairs:
            table.row(op, ours[op], alt, alternatives[alt], goal=goals.get((op, alt)))
        table.show()

        rows = ping_pongs(args.trips, tmp)
        table = harness.Table(f"Cross-process ping-pong, {args.trips} trips", "us per round trip",
                              lower_is_better=True)
        for op, alt, goal in [("condvar", "mp.Condition", None), ("condvar", "os.pipe", 1.5),
                              ("notifier", "mp.Event", None), ("notifier", "os.pipe", 1.5)]:
            label = "Condvar" if op == "condvar" else "two NotifierSets"
            table.row(label, rows[op], alt, rows[alt], goal=goal)
        table.show()


if __name__ == "__main__":
    main()

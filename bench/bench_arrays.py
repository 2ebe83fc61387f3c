"""The shared arrays against what a Python user would otherwise use.

Every figure is operations per second, measured in this one run: for the
cross-process rows, spawned processes wait on one start signal and the time
runs from that signal until the last one finishes.

    Vec      push then get from 4 processes   vs Manager().list(); vs Array + length Value under its lock
    Slab     get/set of 64-byte slots, 2 procs vs Array locked per access; read_range(0, 10000) vs a locked copy
    Stack    push/pop from 4 processes        vs Manager().list() append/pop
    Arena    intern then get                  vs Manager().list() append/index of str
    BitVec   get/set in one process           vs bitarray; across 2 processes vs Array('Q') under its lock;
             set_range(0, 10**7)              vs a bitarray slice assignment

    python bench/bench_arrays.py [--quick]
"""

import argparse
import multiprocessing as mp
import os
import struct
import sys
import tempfile
import time

import _quenzal as qz

try:
    import bitarray
except ImportError:  # reported as missing in the table
    bitarray = None

CTX = mp.get_context("spawn")
ROWS = []


def row(operation, ours, theirs, peer):
    ROWS.append((operation, ours, theirs, peer))


def race(worker, arg_lists):
    """Runs worker(*args, go, done) in one spawned process per argument list;
    answers the seconds from the start signal to the last finish."""
    go = CTX.Event()
    done = CTX.Queue()
    procs = [CTX.Process(target=worker, args=(*args, go, done)) for args in arg_lists]
    for p in procs:
        p.start()
    ready = [done.get() for _ in procs]
    assert all(r == "ready" for r in ready)
    start = time.perf_counter()
    go.set()
    ends = [done.get() for _ in procs]
    for p in procs:
        p.join()
        assert p.exitcode == 0
    return max(ends) - start


def timed(fn, *args):
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


# ================================================================ Vec

def vec_worker(path, capacity, proc, n, go, done):
    v = qz.Vec.open(path, capacity, 8)
    done.put("ready")
    go.wait()
    push, get = v.push, v.get
    indices = [push(struct.pack("<II", proc, i)) for i in range(n)]
    for i in indices:
        get(i)
    done.put(time.perf_counter())


def manager_list_worker(shared, proc, n, go, done):
    done.put("ready")
    go.wait()
    for i in range(n):
        shared.append(struct.pack("<II", proc, i))
    for i in range(n):
        shared[i]
    done.put(time.perf_counter())


def array_vec_worker(arr, length, proc, n, go, done):
    done.put("ready")
    go.wait()
    lock = arr.get_lock()
    raw = arr.get_obj()
    indices = []
    for i in range(n):
        with lock:
            at = length.value
            raw[at * 8:at * 8 + 8] = struct.pack("<II", proc, i)
            length.value = at + 1
        indices.append(at)
    for at in indices:
        with lock:
            bytes(raw[at * 8:at * 8 + 8])
    done.put(time.perf_counter())


def bench_vec(directory, n, n_manager):
    procs = 4
    capacity = procs * n
    path = os.path.join(directory, "vec")
    qz.Vec(path, capacity, 8)
    ours = 2 * procs * n / race(vec_worker, [(path, capacity, p, n) for p in range(procs)])
    with CTX.Manager() as manager:
        shared = manager.list()
        theirs = 2 * procs * n_manager / race(manager_list_worker, [(shared, p, n_manager) for p in range(procs)])
    row("Vec push then get, 4 processes", ours, theirs, "Manager().list()")
    arr = CTX.Array("B", capacity * 8)
    length = CTX.Value("Q", 0, lock=False)
    theirs = 2 * procs * n / race(array_vec_worker, [(arr, length, p, n) for p in range(procs)])
    row("Vec push then get, 4 processes", ours, theirs, "Array + length under its lock")


# ================================================================ Slab

def slab_worker(path, proc, n, go, done):
    s = qz.Slab.open(path, 64, 64)
    done.put("ready")
    go.wait()
    value = bytes([proc]) * 64
    for i in range(n):
        slot = proc * 32 + i % 32
        s.set(slot, value)
        s.get(slot)
    done.put(time.perf_counter())


def array_slab_worker(arr, proc, n, go, done):
    done.put("ready")
    go.wait()
    lock = arr.get_lock()
    raw = arr.get_obj()
    value = bytes([proc]) * 64
    for i in range(n):
        at = (proc * 32 + i % 32) * 64
        with lock:
            raw[at:at + 64] = value
        with lock:
            bytes(raw[at:at + 64])
    done.put(time.perf_counter())


def bench_slab(directory, n, rounds):
    path = os.path.join(directory, "slab")
    qz.Slab(path, 64, 64)
    ours = 2 * 2 * n / race(slab_worker, [(path, p, n) for p in range(2)])
    arr = CTX.Array("B", 64 * 64)
    theirs = 2 * 2 * n / race(array_slab_worker, [(arr, p, n) for p in range(2)])
    row("Slab get/set of 64-byte slots, 2 processes", ours, theirs, "Array locked per access")

    big = qz.Slab(os.path.join(directory, "slab-big"), 10_000, 64)
    big.write_range(0, os.urandom(64) * 10_000)
    ours = rounds / timed(lambda: [big.read_range(0, 10_000) for _ in range(rounds)])
    arr = CTX.Array("B", 10_000 * 64)
    lock, raw = arr.get_lock(), memoryview(arr.get_obj()).cast("B")

    def locked_copies():
        for _ in range(rounds):
            with lock:
                bytes(raw)
    theirs = rounds / timed(locked_copies)
    row("Slab read_range of 10,000 x 64 bytes", ours, theirs, "a locked copy of an Array")


# ================================================================ Stack

def stack_worker(path, n, go, done):
    s = qz.Stack.open(path, 64, 8)
    done.put("ready")
    go.wait()
    push, pop = s.push, s.pop
    item = b"12345678"
    for _ in range(n):
        push(item)
        pop()
    done.put(time.perf_counter())


def manager_stack_worker(shared, n, go, done):
    done.put("ready")
    go.wait()
    item = b"12345678"
    for _ in range(n):
        shared.append(item)
        try:
            shared.pop()
        except IndexError:
            pass
    done.put(time.perf_counter())


def bench_stack(directory, n, n_manager):
    path = os.path.join(directory, "stack")
    qz.Stack(path, 64, 8)
    ours = 2 * 4 * n / race(stack_worker, [(path, n)] * 4)
    with CTX.Manager() as manager:
        shared = manager.list()
        theirs = 2 * 4 * n_manager / race(manager_stack_worker, [(shared, n_manager)] * 4)
    row("Stack push/pop, 4 processes", ours, theirs, "Manager().list() append/pop")


# ================================================================ Arena

def bench_arena(directory, n, n_manager):
    arena = qz.Arena(os.path.join(directory, "arena"), 64 * n)
    words = [f"word-{i}" for i in range(n)]

    def ours_run():
        refs = [arena.intern(w) for w in words]
        for r in refs:
            arena.get(r)
    ours = 2 * n / timed(ours_run)
    with CTX.Manager() as manager:
        shared = manager.list()

        def theirs_run():
            for w in words[:n_manager]:
                shared.append(w)
            for i in range(n_manager):
                shared[i]
        theirs = 2 * n_manager / timed(theirs_run)
    row("Arena intern then get", ours, theirs, "Manager().list() append/index")


# ================================================================ BitVec

def bitvec_worker(path, proc, n, go, done):
    b = qz.BitVec.open(path, 1 << 16)
    done.put("ready")
    go.wait()
    set_bit, get_bit = b.set, b.get
    for i in range(n):
        bit = (i * 2 + proc) & 0xFFFF
        set_bit(bit)
        get_bit(bit)
    done.put(time.perf_counter())


def array_bits_worker(arr, proc, n, go, done):
    done.put("ready")
    go.wait()
    lock = arr.get_lock()
    raw = arr.get_obj()
    for i in range(n):
        bit = (i * 2 + proc) & 0xFFFF
        with lock:
            raw[bit >> 6] |= 1 << (bit & 63)
        with lock:
            raw[bit >> 6] >> (bit & 63) & 1
    done.put(time.perf_counter())


def bench_bitvec(directory, n, n_cross):
    b = qz.BitVec(os.path.join(directory, "bits"), 1 << 16)

    def ours_run():
        set_bit, get_bit = b.set, b.get
        for i in range(n):
            set_bit(i & 0xFFFF)
            get_bit(i & 0xFFFF)
    ours = 2 * n / timed(ours_run)
    if bitarray is None:
        row("BitVec get/set, one process", ours, None, "bitarray (missing)")
    else:
        a = bitarray.bitarray(1 << 16)
        a.setall(0)

        def theirs_run():
            for i in range(n):
                a[i & 0xFFFF] = 1
                a[i & 0xFFFF]
        row("BitVec get/set, one process", ours, 2 * n / timed(theirs_run), "bitarray")

    path = os.path.join(directory, "bits-cross")
    qz.BitVec(path, 1 << 16)
    ours = 2 * 2 * n_cross / race(bitvec_worker, [(path, p, n_cross) for p in range(2)])
    arr = CTX.Array("Q", 1 << 10)
    theirs = 2 * 2 * n_cross / race(array_bits_worker, [(arr, p, n_cross) for p in range(2)])
    row("BitVec get/set, 2 processes", ours, theirs, "Array('Q') under its lock")

    big = qz.BitVec(os.path.join(directory, "bits-big"), 10**7)
    ours = 20 / timed(lambda: [big.set_range(0, 10**7) for _ in range(20)])
    if bitarray is None:
        row("BitVec set_range(0, 10**7)", ours, None, "bitarray (missing)")
    else:
        a = bitarray.bitarray(10**7)

        def theirs_run():
            for _ in range(20):
                a[0:10**7] = 1
        row("BitVec set_range(0, 10**7)", ours, 20 / timed(theirs_run), "bitarray slice assignment")


# ================================================================ table

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller counts, for a smoke run")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    with tempfile.TemporaryDirectory() as directory:
        bench_vec(directory, 200_000 // scale, 10_000 // scale)
        bench_slab(directory, 200_000 // scale, 200 // scale)
        bench_stack(directory, 200_000 // scale, 10_000 // scale)
        bench_arena(directory, 200_000 // scale, 5_000 // scale)
        bench_bitvec(directory, 1_000_000 // scale, 200_000 // scale)
    print(f"{'operation':<44} {'ours ops/s':>14} {'theirs ops/s':>14} {'ratio':>8}  alternative")
    for operation, ours, theirs, peer in ROWS:
        if theirs is None:
            print(f"{operation:<44} {ours:>14,.0f} {'-':>14} {'-':>8}  {peer}")
        else:
            print(f"{operation:<44} {ours:>14,.0f} {theirs:>14,.0f} {ours / theirs:>7.1f}x  {peer}")


if __name__ == "__main__":
    sys.exit(main())

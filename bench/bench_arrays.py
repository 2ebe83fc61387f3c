"""The shared arrays against what a Python user would otherwise use.

Every figure is operations per second, the best of three runs in this one
run, ours and the peers' runs taken in turn: for the cross-process rows,
spawned processes are released together and the time runs from their
release until the last one finishes.

    Vec      push then get from 4 processes   vs Manager().list(); vs Array + length Value under its lock
    Slab     get/set of 64-byte slots, 2 procs vs Array locked per access; read_range(0, 10000) vs a locked copy
    Stack    push/pop from 4 processes        vs Manager().list() append/pop
    Arena    intern then get                  vs Manager().list() append/index of str
    BitVec   get/set in one process           vs bitarray; across 2 processes vs Array('Q') under its lock;
             set_range(0, 10**7)              vs a bitarray slice assignment
    create   a Vec of 4 KiB and of 16 MiB made at a fresh path (every byte
             given storage), dropped and removed, in microseconds
                                              vs SharedMemory(create=True) of the size, closed and unlinked

    python bench/bench_arrays.py [--quick]
"""

import os
import struct
import sys
import tempfile
import time
from multiprocessing import shared_memory

import _quenzal as qz
import harness

try:
    import bitarray
except ImportError:  # reported as unavailable in the table
    bitarray = None

CTX = harness.context()
TABLE = harness.Table("The shared arrays", "ops/s")


def row(operation, ours, theirs, peer, goal=None):
    TABLE.row(operation, ours, peer, theirs, goal=goal)


def race(worker, arg_lists, ops):
    """A measure: `ops` operations over the seconds of one run of
    worker(*args, start) in one spawned process per argument list, from
    their release to the last finish (each answers its perf_counter() at
    the end). `arg_lists` may be a function that makes them afresh."""
    def once():
        lists = arg_lists() if callable(arg_lists) else arg_lists
        finished = harness.together([(worker, args) for args in lists], ctx=CTX)
        return ops / (max(finished.values) - finished.released)
    return once


def timed(ops, fn, *args):
    """A measure: `ops` operations over the seconds of one fn(*args)."""
    return lambda: harness.timed(ops, lambda: fn(*args))


def interleaved(**measures):
    """The best of each measure, their runs taken in turn."""
    return harness.side_by_side(measures)


# ================================================================ Vec

def vec_worker(path, capacity, proc, n, start):
    v = qz.Vec.open(path, capacity, 8)
    start()
    push, get = v.push, v.get
    indices = [push(struct.pack("<II", proc, i)) for i in range(n)]
    for i in indices:
        get(i)
    return time.perf_counter()


def manager_list_worker(shared, proc, n, start):
    start()
    for i in range(n):
        shared.append(struct.pack("<II", proc, i))
    for i in range(n):
        shared[i]
    return time.perf_counter()


def array_vec_worker(arr, length, proc, n, start):
    start()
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
    return time.perf_counter()


def bench_vec(directory, n, n_manager):
    procs = 4
    capacity = procs * n

    def fresh_vec():  # a run fills the Vec: each gets its own
        path = os.path.join(directory, f"vec-{time.monotonic_ns()}")
        qz.Vec(path, capacity, 8)
        return [(path, capacity, p, n) for p in range(procs)]

    def fresh_array():
        arr = CTX.Array("B", capacity * 8)
        length = CTX.Value("Q", 0, lock=False)
        return [(arr, length, p, n) for p in range(procs)]

    with CTX.Manager() as manager:
        shared = manager.list()
        best = interleaved(
            ours=race(vec_worker, fresh_vec, 2 * procs * n),
            manager=race(manager_list_worker, [(shared, p, n_manager) for p in range(procs)], 2 * procs * n_manager),
            array=race(array_vec_worker, fresh_array, 2 * procs * n))
    row("Vec push then get, 4 processes", best["ours"], best["manager"], "Manager().list()")
    row("Vec push then get, 4 processes", best["ours"], best["array"], "Array + length under its lock")


# ================================================================ Slab

def slab_worker(path, proc, n, start):
    s = qz.Slab.open(path, 64, 64)
    start()
    value = bytes([proc]) * 64
    for i in range(n):
        slot = proc * 32 + i % 32
        s.set(slot, value)
        s.get(slot)
    return time.perf_counter()


def array_slab_worker(arr, proc, n, start):
    start()
    lock = arr.get_lock()
    raw = arr.get_obj()
    value = bytes([proc]) * 64
    for i in range(n):
        at = (proc * 32 + i % 32) * 64
        with lock:
            raw[at:at + 64] = value
        with lock:
            bytes(raw[at:at + 64])
    return time.perf_counter()


def bench_slab(directory, n, rounds):
    path = os.path.join(directory, "slab")
    qz.Slab(path, 64, 64)
    arr = CTX.Array("B", 64 * 64)
    best = interleaved(ours=race(slab_worker, [(path, p, n) for p in range(2)], 2 * 2 * n),
                       array=race(array_slab_worker, [(arr, p, n) for p in range(2)], 2 * 2 * n))
    row("Slab get/set of 64-byte slots, 2 processes", best["ours"], best["array"], "Array locked per access")

    big = qz.Slab(os.path.join(directory, "slab-big"), 10_000, 64)
    big.write_range(0, os.urandom(64) * 10_000)

    def reads():
        # Each answer is dropped at once, as the peer's copy is: a list of
        # them would measure the first touch of every page of 128 MB of
        # fresh answers, not the reads.
        read_range = big.read_range
        for _ in range(rounds):
            read_range(0, 10_000)
    big_arr = CTX.Array("B", 10_000 * 64)
    lock, raw = big_arr.get_lock(), memoryview(big_arr.get_obj()).cast("B")

    def locked_copies():
        for _ in range(rounds):
            with lock:
                bytes(raw)
    best = interleaved(ours=timed(rounds, reads), array=timed(rounds, locked_copies))
    row("Slab read_range of 10,000 x 64 bytes", best["ours"], best["array"], "a locked copy of an Array", goal=1.0)


# ================================================================ Stack

def stack_worker(path, n, start):
    s = qz.Stack.open(path, 64, 8)
    start()
    push, pop = s.push, s.pop
    item = b"12345678"
    for _ in range(n):
        push(item)
        pop()
    return time.perf_counter()


def manager_stack_worker(shared, n, start):
    start()
    item = b"12345678"
    for _ in range(n):
        shared.append(item)
        try:
            shared.pop()
        except IndexError:
            pass
    return time.perf_counter()


def bench_stack(directory, n, n_manager):
    path = os.path.join(directory, "stack")
    qz.Stack(path, 64, 8)
    with CTX.Manager() as manager:
        shared = manager.list()
        best = interleaved(ours=race(stack_worker, [(path, n)] * 4, 2 * 4 * n),
                           manager=race(manager_stack_worker, [(shared, n_manager)] * 4, 2 * 4 * n_manager))
    row("Stack push/pop, 4 processes", best["ours"], best["manager"], "Manager().list() append/pop")


# ================================================================ Arena

def bench_arena(directory, n, n_manager):
    words = [f"word-{i}" for i in range(n)]

    def ours_run():
        # A fresh arena each run: every intern of the run stores its word.
        arena = qz.Arena(os.path.join(directory, f"arena-{time.monotonic_ns()}"), 64 * n)
        intern, get = arena.intern, arena.get
        start = time.perf_counter()
        refs = [intern(w) for w in words]
        for r in refs:
            get(r)
        return 2 * n / (time.perf_counter() - start)

    with CTX.Manager() as manager:
        shared = manager.list()

        def theirs_run():
            for w in words[:n_manager]:
                shared.append(w)
            for i in range(n_manager):
                shared[i]
        best = interleaved(ours=ours_run, manager=timed(2 * n_manager, theirs_run))
    row("Arena intern then get", best["ours"], best["manager"], "Manager().list() append/index")


# ================================================================ BitVec

def bitvec_worker(path, proc, n, start):
    b = qz.BitVec.open(path, 1 << 16)
    start()
    set_bit, get_bit = b.set, b.get
    for i in range(n):
        bit = (i * 2 + proc) & 0xFFFF
        set_bit(bit)
        get_bit(bit)
    return time.perf_counter()


def array_bits_worker(arr, proc, n, start):
    start()
    lock = arr.get_lock()
    raw = arr.get_obj()
    for i in range(n):
        bit = (i * 2 + proc) & 0xFFFF
        with lock:
            raw[bit >> 6] |= 1 << (bit & 63)
        with lock:
            raw[bit >> 6] >> (bit & 63) & 1
    return time.perf_counter()


def bench_bitvec(directory, n, n_cross):
    b = qz.BitVec(os.path.join(directory, "bits"), 1 << 16)

    def ours_run():
        set_bit, get_bit = b.set, b.get
        for i in range(n):
            set_bit(i & 0xFFFF)
            get_bit(i & 0xFFFF)
    if bitarray is None:
        best = interleaved(ours=timed(2 * n, ours_run), bitarray=lambda: harness.missing("bitarray"))
    else:
        a = bitarray.bitarray(1 << 16)
        a.setall(0)

        def theirs_run():
            for i in range(n):
                a[i & 0xFFFF] = 1
                a[i & 0xFFFF]
        best = interleaved(ours=timed(2 * n, ours_run), bitarray=timed(2 * n, theirs_run))
    row("BitVec get/set, one process", best["ours"], best["bitarray"], "bitarray")

    path = os.path.join(directory, "bits-cross")
    qz.BitVec(path, 1 << 16)
    arr = CTX.Array("Q", 1 << 10)
    best = interleaved(ours=race(bitvec_worker, [(path, p, n_cross) for p in range(2)], 2 * 2 * n_cross),
                       array=race(array_bits_worker, [(arr, p, n_cross) for p in range(2)], 2 * 2 * n_cross))
    row("BitVec get/set, 2 processes", best["ours"], best["array"], "Array('Q') under its lock")

    big = qz.BitVec(os.path.join(directory, "bits-big"), 10**7)

    def ours_fill():
        set_range = big.set_range
        for _ in range(20):
            set_range(0, 10**7)
    if bitarray is None:
        best = interleaved(ours=timed(20, ours_fill), bitarray=lambda: harness.missing("bitarray"))
    else:
        a = bitarray.bitarray(10**7)

        def theirs_fill():
            for _ in range(20):
                a[0:10**7] = 1

        # Two fills of 1.25 MB each: more runs than the others, as a
        # neighbour's burst of memory traffic moves them most.
        best = harness.side_by_side({"ours": timed(20, ours_fill), "bitarray": timed(20, theirs_fill)},
                                    runs=max(7, harness.RUNS))
    row("BitVec set_range(0, 10**7)", best["ours"], best["bitarray"], "bitarray slice assignment", goal=1.0)


# ================================================================ table

# ================================================================ creation

def vec_made(directory, capacity, n):
    """A measure: microseconds of one Vec of `capacity` 64-byte elements made
    at a fresh path (the road: marker, private image, link), dropped at once
    and its file removed."""
    def measure():
        start = time.perf_counter()
        for i in range(n):
            path = os.path.join(directory, f"made-{i}")
            qz.Vec(path, capacity, 64)
            os.unlink(path)
        return (time.perf_counter() - start) / n * 1e6
    return measure


def shm_made(size, n):
    """A measure: microseconds of one SharedMemory of `size` bytes created,
    closed and unlinked."""
    def measure():
        start = time.perf_counter()
        for _ in range(n):
            m = shared_memory.SharedMemory(create=True, size=size)
            m.close()
            m.unlink()
        return (time.perf_counter() - start) / n * 1e6
    return measure


def bench_create(directory, n):
    table = harness.Table("Making a Vec at a fresh path, dropping it and removing its file", "us",
                          lower_is_better=True)
    for label, capacity, runs in (("4 KiB", 64, n), ("16 MiB", 1 << 18, max(n // 20, 5))):
        best = harness.side_by_side({"ours": vec_made(directory, capacity, runs),
                                     "shm": shm_made(capacity * 64, runs)}, lower=True)
        table.row(f"Vec of {label}", best["ours"], "SharedMemory(create=True)", best["shm"])
    table.show()


def main():
    p = harness.parser(__doc__)
    p.add_argument("--quick", action="store_true", help="smaller counts, for a smoke run")
    args = harness.parse(p)
    scale = 10 if args.quick else 1
    with tempfile.TemporaryDirectory() as directory:
        bench_vec(directory, 200_000 // scale, 10_000 // scale)
        bench_slab(directory, 200_000 // scale, 200 // scale)
        bench_stack(directory, 200_000 // scale, 10_000 // scale)
        bench_arena(directory, 200_000 // scale, 5_000 // scale)
        bench_bitvec(directory, 1_000_000 // scale, 200_000 // scale)
    TABLE.show()
    with tempfile.TemporaryDirectory() as directory:
        bench_create(directory, 2_000 // scale)


if __name__ == "__main__":
    sys.exit(main())

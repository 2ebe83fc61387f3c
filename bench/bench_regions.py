"""The slot pools against what a Python user would otherwise use.

    Region        numpy over the buffer vs numpy over SharedMemory.buf;
                  get/set of 64-byte slots vs slicing SharedMemory.buf
    LinkedList    push_back in one process, pop_front in another, vs a
                  multiprocessing.Manager().list() with append and pop(0)
    FrameRegion   4 KiB payloads: write_new, index through an SpscRing,
                  take_block, vs SharedMemory blocks with the indices passed
                  through multiprocessing queues

Every pair runs in this one invocation on this machine; the ratio is ours
over theirs (higher is better for us).

    python bench/bench_regions.py [--quick]
"""

import argparse
import multiprocessing as mp
import os
import queue
import struct
import sys
import tempfile
import time
from multiprocessing import shared_memory

import _quenzal

try:
    import numpy as np
except ImportError:  # the numpy row is left out
    np = None

SLOT = 64
BLOCK = 4096
BLOCKS = 256


def scratch_dir():
    # The region files live where SharedMemory objects live (tmpfs), so both
    # sides read the same kind of memory.
    return tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ---------------------------------------------------------------- Region

def numpy_sum(directory, size):
    region = _quenzal.Region(os.path.join(directory, "sum.bin"), size // SLOT, SLOT)
    ours = np.frombuffer(region, dtype=np.uint64)  # a read-only view of the mapped slots
    shm = shared_memory.SharedMemory(create=True, size=size)
    try:
        theirs = np.frombuffer(shm.buf, dtype=np.uint64)
        theirs[:] = 0  # touched, as the region's pages are once summed
        ours.sum()
        t_ours = best_of(5, lambda: ours.sum())
        t_theirs = best_of(5, lambda: theirs.sum())
        del theirs
    finally:
        shm.close()
        shm.unlink()
    return size / t_ours, size / t_theirs


def get_set(directory, n):
    region = _quenzal.Region(os.path.join(directory, "slots.bin"), 4096, SLOT)
    shm = shared_memory.SharedMemory(create=True, size=4096 * SLOT)
    buf = shm.buf
    value = b"v" * SLOT
    get, put = region.get, region.set
    unpack_from, pack_into = struct.unpack_from, struct.pack_into

    def ours():
        for i in range(n):
            k = i & 4095
            put(k, value)
            get(k)

    def theirs():
        for i in range(n):
            off = (i & 4095) * SLOT
            pack_into("64s", buf, off, value)
            unpack_from("64s", buf, off)

    try:
        return 2 * n / best_of(3, ours), 2 * n / best_of(3, theirs)
    finally:
        del buf
        shm.close()
        shm.unlink()


# ---------------------------------------------------------------- LinkedList

def list_producer(path, count, go):
    nodes = _quenzal.LinkedList(path, 1024, 16)
    item = b"i" * 16
    go.wait()
    push = nodes.push_back
    sent = 0
    while sent < count:
        try:
            push(item)
            sent += 1
        except OSError:  # full: the consumer is behind
            os.sched_yield()


def list_consumer(path, count, go, out):
    nodes = _quenzal.LinkedList(path, 1024, 16)
    go.wait()
    t0 = time.perf_counter()
    pop = nodes.pop_front
    got = 0
    while got < count:
        if pop() is not None:
            got += 1
        else:  # empty: give the processor to the producer
            os.sched_yield()
    out.put(count / (time.perf_counter() - t0))


def manager_producer(shared, count, go):
    go.wait()
    item = b"i" * 16
    for _ in range(count):
        shared.append(item)


def manager_consumer(shared, count, go, out):
    go.wait()
    t0 = time.perf_counter()
    got = 0
    while got < count:
        try:
            shared.pop(0)
            got += 1
        except IndexError:
            pass
    out.put(count / (time.perf_counter() - t0))


# ---------------------------------------------------------------- FrameRegion

def frames_producer(directory, count, go):
    frames = _quenzal.FrameRegion(os.path.join(directory, "frames.bin"), BLOCK, BLOCKS)
    ring = _quenzal.SpscRing(os.path.join(directory, "indices.bin"), BLOCKS)
    payload = b"p" * BLOCK
    go.wait()
    for _ in range(count):
        index = frames.write_new(payload)
        while index is None:
            os.sched_yield()
            index = frames.write_new(payload)
        record = struct.pack("<I", index)
        while not ring.push(record):
            os.sched_yield()


def frames_consumer(directory, count, go, out):
    frames = _quenzal.FrameRegion(os.path.join(directory, "frames.bin"), BLOCK, BLOCKS)
    ring = _quenzal.SpscRing(os.path.join(directory, "indices.bin"), BLOCKS)
    go.wait()
    t0 = time.perf_counter()
    got = 0
    while got < count:
        record = ring.pop()
        if record is None:
            os.sched_yield()
            continue
        frames.take_block(struct.unpack_from("<I", record)[0], BLOCK)
        got += 1
    out.put(count / (time.perf_counter() - t0))


def blocks_producer(name, free, full, count, go):
    shm = shared_memory.SharedMemory(name=name)
    payload = b"p" * BLOCK
    go.wait()
    for _ in range(count):
        index = free.get()
        shm.buf[index * BLOCK:(index + 1) * BLOCK] = payload
        full.put(index)
    shm.close()


def blocks_consumer(name, free, full, count, go, out):
    shm = shared_memory.SharedMemory(name=name)
    go.wait()
    t0 = time.perf_counter()
    for _ in range(count):
        index = full.get()
        bytes(shm.buf[index * BLOCK:(index + 1) * BLOCK])
        free.put(index)
    out.put(count / (time.perf_counter() - t0))
    shm.close()


# ---------------------------------------------------------------- running pairs

def pair(ctx, producer, pargs, consumer, cargs):
    go = ctx.Event()
    out = ctx.Queue()
    procs = [ctx.Process(target=producer, args=(*pargs, go)), ctx.Process(target=consumer, args=(*cargs, go, out))]
    for p in procs:
        p.start()
    time.sleep(0.5)  # both started and attached
    go.set()
    while True:  # a child that died never answers: stop waiting for it
        try:
            rate = out.get(timeout=1)
            break
        except queue.Empty:
            dead = [p for p in procs if p.exitcode not in (None, 0)]
            if dead:
                raise RuntimeError(f"{dead[0].name} ended with exit code {dead[0].exitcode}")
    for p in procs:
        p.join(timeout=60)
    return rate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller counts, for a smoke run")
    args = parser.parse_args()
    quick = args.quick
    ctx = mp.get_context("spawn")
    directory = scratch_dir()
    rows = []

    if np is not None:
        size = (8 if quick else 64) << 20
        ours, theirs = numpy_sum(directory, size)
        rows.append((f"numpy sum of {size >> 20} MiB (bytes/s)", ours, "SharedMemory.buf", theirs))
    ours, theirs = get_set(directory, 50_000 if quick else 500_000)
    rows.append(("Region.get/set of 64 B (ops/s)", ours, "struct on SharedMemory.buf", theirs))

    count = 2_000 if quick else 20_000
    path = os.path.join(directory, "list.bin")
    ours = pair(ctx, list_producer, (path, count * 10), list_consumer, (path, count * 10))
    with ctx.Manager() as manager:
        shared = manager.list()
        theirs = pair(ctx, manager_producer, (shared, count), manager_consumer, (shared, count))
    rows.append(("LinkedList push_back/pop_front, 2 processes (items/s)", ours, "Manager().list() append/pop(0)",
                 theirs))

    count = 20_000 if quick else 200_000
    ours = pair(ctx, frames_producer, (directory, count), frames_consumer, (directory, count))
    shm = shared_memory.SharedMemory(create=True, size=BLOCK * BLOCKS)
    try:
        free, full = ctx.Queue(), ctx.Queue()
        for i in range(BLOCKS):
            free.put(i)
        n = count // 10
        theirs = pair(ctx, blocks_producer, (shm.name, free, full, n), blocks_consumer, (shm.name, free, full, n))
    finally:
        shm.close()
        shm.unlink()
    rows.append(("FrameRegion 4 KiB through an SpscRing (frames/s)", ours, "SharedMemory + Queue of indices",
                 theirs))

    print(f"{'operation':<56} {'ours':>14}  {'alternative':<32} {'theirs':>14} {'ratio':>8}")
    for name, ours, other, theirs in rows:
        print(f"{name:<56} {ours:>14,.0f}  {other:<32} {theirs:>14,.0f} {ours / theirs:>7.1f}x")


if __name__ == "__main__":
    sys.exit(main())

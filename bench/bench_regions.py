"""The slot pools against what a Python user would otherwise use.

    Region        numpy over the buffer vs numpy over SharedMemory.buf;
                  get/set of 64-byte slots vs slicing SharedMemory.buf
    LinkedList    push_back in one process, pop_front in another, vs a
                  multiprocessing.Manager().list() with append and pop(0)
    FrameRegion   4 KiB payloads: write_new, index through an SpscRing,
                  take_block, vs SharedMemory blocks with the indices passed
                  through multiprocessing queues

Every pair runs in this one invocation on this machine, each figure the best
of three runs, ours and the peer's runs taken in turn; the ratio is ours
over theirs (higher is better for us).

    python bench/bench_regions.py [--quick]
"""

import os
import struct
import sys
import tempfile
import time
from multiprocessing import shared_memory

import _quenzal
import harness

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
    return tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def seconds(fn):
    """A measure: the seconds of one fn()."""
    def once():
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    return once


def interleaved(runs, ours, theirs):
    """The best seconds of ours() and theirs() (at least `runs` runs each),
    their runs taken in turn."""
    best = harness.side_by_side({"ours": seconds(ours), "theirs": seconds(theirs)}, runs=max(runs, harness.RUNS),
                                lower=True)
    return best["ours"], best["theirs"]


# ---------------------------------------------------------------- Region

def numpy_sum(directory, size):
    region = _quenzal.Region(os.path.join(directory, "sum.bin"), size // SLOT, SLOT)
    ours = np.frombuffer(region, dtype=np.uint64)  # a read-only view of the mapped slots
    shm = shared_memory.SharedMemory(create=True, size=size)
    try:
        theirs = np.frombuffer(shm.buf, dtype=np.uint64)
        theirs[:] = 0  # touched, as the region's pages are once summed
        ours.sum()
        t_ours, t_theirs = interleaved(5, lambda: ours.sum(), lambda: theirs.sum())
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
        t_ours, t_theirs = interleaved(3, ours, theirs)
        return 2 * n / t_ours, 2 * n / t_theirs
    finally:
        del buf
        shm.close()
        shm.unlink()


# ---------------------------------------------------------------- LinkedList

def list_producer(path, count, start):
    nodes = _quenzal.LinkedList(path, 1024, 16)
    item = b"i" * 16
    start()
    push = nodes.push_back
    sent = 0
    while sent < count:
        try:
            push(item)
            sent += 1
        except OSError:  # full: the consumer is behind
            os.sched_yield()


def list_consumer(path, count, start):
    nodes = _quenzal.LinkedList(path, 1024, 16)
    start()
    t0 = time.perf_counter()
    pop = nodes.pop_front
    got = 0
    while got < count:
        if pop() is not None:
            got += 1
        else:  # empty: give the processor to the producer
            os.sched_yield()
    return count / (time.perf_counter() - t0)


def manager_producer(shared, count, start):
    start()
    item = b"i" * 16
    for _ in range(count):
        shared.append(item)


def manager_consumer(shared, count, start):
    start()
    t0 = time.perf_counter()
    got = 0
    while got < count:
        try:
            shared.pop(0)
            got += 1
        except IndexError:
            pass
    return count / (time.perf_counter() - t0)


# ---------------------------------------------------------------- FrameRegion

def frames_producer(directory, count, start):
    frames = _quenzal.FrameRegion(os.path.join(directory, "frames.bin"), BLOCK, BLOCKS)
    ring = _quenzal.SpscRing(os.path.join(directory, "indices.bin"), BLOCKS)
    payload = b"p" * BLOCK
    start()
    for _ in range(count):
        index = frames.write_new(payload)
        while index is None:
            os.sched_yield()
            index = frames.write_new(payload)
        record = struct.pack("<I", index)
        while not ring.push(record):
            os.sched_yield()


def frames_consumer(directory, count, start):
    frames = _quenzal.FrameRegion(os.path.join(directory, "frames.bin"), BLOCK, BLOCKS)
    ring = _quenzal.SpscRing(os.path.join(directory, "indices.bin"), BLOCKS)
    start()
    t0 = time.perf_counter()
    got = 0
    while got < count:
        record = ring.pop()
        if record is None:
            os.sched_yield()
            continue
        frames.take_block(struct.unpack_from("<I", record)[0], BLOCK)
        got += 1
    return count / (time.perf_counter() - t0)


def blocks_producer(name, free, full, count, start):
    shm = shared_memory.SharedMemory(name=name)
    payload = b"p" * BLOCK
    start()
    for _ in range(count):
        index = free.get()
        shm.buf[index * BLOCK:(index + 1) * BLOCK] = payload
        full.put(index)
    shm.close()


def blocks_consumer(name, free, full, count, start):
    shm = shared_memory.SharedMemory(name=name)
    start()
    t0 = time.perf_counter()
    for _ in range(count):
        index = full.get()
        bytes(shm.buf[index * BLOCK:(index + 1) * BLOCK])
        free.put(index)
    rate = count / (time.perf_counter() - t0)
    shm.close()
    return rate


# ---------------------------------------------------------------- running pairs

def pair(producer, pargs, consumer, cargs):
    """A measure: the consumer's rate in one run of the two processes."""
    return lambda: harness.together([(producer, pargs), (consumer, cargs)]).values[1]


def main():
    p = harness.parser(__doc__)
    p.add_argument("--quick", action="store_true", help="smaller counts, for a smoke run")
    quick = harness.parse(p).quick
    ctx = harness.context()
    table = harness.Table("the slot pools", "per second")
    with scratch_dir() as directory:
        if np is not None:
            size = (8 if quick else 64) << 20
            ours, theirs = numpy_sum(directory, size)
            table.row(f"numpy sum of {size >> 20} MiB (bytes/s)", ours, "SharedMemory.buf", theirs)
        else:
            table.row("numpy sum (bytes/s)", harness.missing("numpy"), "SharedMemory.buf", None)
        ours, theirs = get_set(directory, 50_000 if quick else 500_000)
        table.row("Region.get/set of 64 B (ops/s)", ours, "struct on SharedMemory.buf", theirs)

        count = 2_000 if quick else 20_000
        path = os.path.join(directory, "list.bin")
        with ctx.Manager() as manager:
            shared = manager.list()
            best = harness.side_by_side({
                "ours": pair(list_producer, (path, count * 10), list_consumer, (path, count * 10)),
                "theirs": pair(manager_producer, (shared, count), manager_consumer, (shared, count))})
        table.row("LinkedList push_back/pop_front, 2 processes (items/s)", best["ours"],
                  "Manager().list() append/pop(0)", best["theirs"])

        count = 20_000 if quick else 200_000
        shm = shared_memory.SharedMemory(create=True, size=BLOCK * BLOCKS)
        try:
            free, full = ctx.Queue(), ctx.Queue()
            for i in range(BLOCKS):
                free.put(i)
            n = count // 10
            best = harness.side_by_side({
                "ours": pair(frames_producer, (directory, count), frames_consumer, (directory, count)),
                "theirs": pair(blocks_producer, (shm.name, free, full, n), blocks_consumer,
                               (shm.name, free, full, n))})
        finally:
            shm.close()
            shm.unlink()
        table.row("FrameRegion 4 KiB through an SpscRing (frames/s)", best["ours"],
                  "SharedMemory + Queue of indices", best["theirs"])
    table.show()


if __name__ == "__main__":
    sys.exit(main())

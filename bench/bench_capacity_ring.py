"""CapacityRing between two processes, against the in-house Ring of the same
capacity and multiprocessing.Queue.

One producer process and one consumer process ("spawn"), items of 56 bytes;
the figure is items per second from the first item the consumer took to the
last. Rows:

    send/recv            one item per call
    send_many/recv_many  batches of 256
    managed ring         send/recv with the capacity scanner running in both
                         processes (every millisecond), against the same ring
                         strict (no scanner), started at 4096 and at 64 slots

and the time of one morph_to (64 -> 4096 slots) with and without a backing
prewarmed first, in one process. Each row keeps the best of its runs.

    python bench/bench_capacity_ring.py [--items N] [--runs N]
"""

import argparse
import multiprocessing as mp
import os
import statistics
import sys
import tempfile
import time

import _quenzal

ITEM = b"c" * 56
CAPACITY = 4096
BATCH = 256


def make(kind, path, managed=False, capacity=CAPACITY):
    if kind == "ring":
        return _quenzal.Ring(path, capacity)
    if managed:
        return _quenzal.CapacityRing(path, capacity, managed=True, scan_interval_us=1000)
    return _quenzal.CapacityRing(path, capacity)


def producer(kind, path, managed, batch, count, go, capacity=CAPACITY):
    if kind == "queue":
        q = path
        go.wait()
        if batch:
            block = [ITEM] * BATCH
            for _ in range(count // BATCH):
                q.put(block)
        else:
            for _ in range(count):
                q.put(ITEM)
        return
    r = make(kind, path, managed, capacity)
    me = r.register_producer()
    go.wait()
    if batch:
        block = [ITEM] * BATCH
        left = count
        while left:
            n = r.send_many(me, block[: min(BATCH, left)])
            if not n:
                os.sched_yield()
            left -= n
    else:
        send = r.send
        for _ in range(count):
            while not send(me, ITEM):
                os.sched_yield()


def consumer(kind, path, managed, batch, count, go, out, capacity=CAPACITY):
    if kind == "queue":
        q = path
        go.wait()
        got, first = 0, None
        while got < count:
            item = q.get()
            first = first or time.perf_counter()
            got += len(item) if batch else 1
        out.put(got / (time.perf_counter() - first))
        return
    r = make(kind, path, managed, capacity)
    me = r.register_consumer()
    go.wait()
    got, first = 0, None
    if batch:
        recv_many = r.recv_many
        while got < count:
            n = len(recv_many(me, BATCH))
            if n and first is None:
                first = time.perf_counter()
            got += n
    else:
        recv = r.recv
        while got < count:
            if recv(me) is not None:
                if first is None:
                    first = time.perf_counter()
                got += 1
    out.put(got / (time.perf_counter() - first))


def rate(ctx, kind, batch, count, managed=False, capacity=CAPACITY):
    with tempfile.TemporaryDirectory() as d:
        path = ctx.Queue(maxsize=CAPACITY) if kind == "queue" else os.path.join(d, "r")
        if kind != "queue":
            make(kind, path, False, capacity)  # the files exist before either side opens them
        go, out = ctx.Event(), ctx.Queue()
        c = ctx.Process(target=consumer, args=(kind, path, managed, batch, count, go, out, capacity))
        p = ctx.Process(target=producer, args=(kind, path, managed, batch, count, go, capacity))
        c.start()
        p.start()
        time.sleep(0.5)
        go.set()
        result = out.get(timeout=300)
        p.join()
        c.join()
        return result


def best(runs, f):
    return max(f() for _ in range(runs))


def morph_seconds(prewarmed, rounds=20):
    times = []
    with tempfile.TemporaryDirectory() as d:
        r = _quenzal.CapacityRing(os.path.join(d, "m"), 64)
        r.register_producer()
        r.register_consumer()
        for i in range(rounds):
            target = 4096 if i % 2 == 0 else 64
            if prewarmed:
                r.prewarm(target)
            start = time.perf_counter()
            r.morph_to(target)
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    ctx = mp.get_context("spawn")
    n = args.items - args.items % BATCH
    rows = []
    for label, batch in (("send/recv", False), ("send_many/recv_many", True)):
        ours = best(args.runs, lambda: rate(ctx, "cap", batch, n))
        ring = best(args.runs, lambda: rate(ctx, "ring", batch, n))
        queue = best(args.runs, lambda: rate(ctx, "queue", batch, n))
        rows.append((f"{label} (items/s)", ours, "Ring", ring, ours / ring))
        rows.append((f"{label} (items/s)", ours, "multiprocessing.Queue", queue, ours / queue))
    # The scanner halves a ring that stays under 10 percent full and doubles
    # one over 85: started large it spends the run smaller, started small
    # it grows.
    for start in (CAPACITY, 64):
        strict = best(args.runs + 1, lambda: rate(ctx, "cap", False, n, capacity=start))
        managed = best(args.runs + 1, lambda: rate(ctx, "cap", False, n, managed=True, capacity=start))
        rows.append((f"managed from {start} (items/s)", managed, "strict CapacityRing", strict, managed / strict))
    cold = morph_seconds(False)
    warm = morph_seconds(True)
    rows.append(("morph_to 64<->4096 prewarmed (us)", warm * 1e6, "not prewarmed", cold * 1e6, warm / cold))

    print(f"CapacityRing, {n} items of {len(ITEM)} bytes, capacity {CAPACITY}, best of {args.runs}")
    print(f"{'operation':36} {'ours':>14} {'alternative':>24} {'theirs':>14} {'ratio':>8}")
    for op, ours, alt, theirs, ratio in rows:
        print(f"{op:36} {ours:14,.0f} {alt:>24} {theirs:14,.0f} {ratio:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

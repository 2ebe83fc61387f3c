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
prewarmed first, in one process; then a consumer (recv_many of 64) while
three processes resize the ring as fast as they can, all on two processors,
files on the temporary folder's file system (capacity_storm.py): its rate
against the same consumer with no resizes (the best of the runs), and how
long it waited under the resizes, the worst of the runs: its longest
receive call, the most processor time one call took, the 99.9th percentile of a
call, and its longest stretch without an item. Each row keeps the best of its runs (3),
ours and its peers interleaved.

    python bench/bench_capacity_ring.py [--items N] [--runs N]
"""

import os
import statistics
import sys
import tempfile
import time

import _quenzal
import capacity_storm
import harness

ITEM = b"c" * 56
CAPACITY = 4096
BATCH = 256
STORM_SECONDS = 5.0


def make(kind, path, managed=False, capacity=CAPACITY):
    if kind == "ring":
        return _quenzal.Ring(path, capacity)
    if managed:
        return _quenzal.CapacityRing(path, capacity, managed=True, scan_interval_us=1000)
    return _quenzal.CapacityRing(path, capacity)


def producer(kind, path, managed, batch, count, capacity, start):
    if kind == "queue":
        q = path
        start()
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
    start()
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


def consumer(kind, path, managed, batch, count, capacity, start):
    if kind == "queue":
        q = path
        start()
        got, first = 0, None
        while got < count:
            item = q.get()
            first = first or time.perf_counter()
            got += len(item) if batch else 1
        return got / (time.perf_counter() - first)
        return
    r = make(kind, path, managed, capacity)
    me = r.register_consumer()
    start()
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
    return got / (time.perf_counter() - first)


def rate(kind, batch, count, managed=False, capacity=CAPACITY):
    """Items per second of one producer process to one consumer process."""
    with tempfile.TemporaryDirectory() as d:
        path = harness.context().Queue(maxsize=CAPACITY) if kind == "queue" else os.path.join(d, "r")
        if kind != "queue":
            make(kind, path, False, capacity)  # the files exist before either side opens them
        args = (kind, path, managed, batch, count, capacity)
        return harness.together([(consumer, args), (producer, args)]).values[0]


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
    args = harness.parse(harness.parser(__doc__, items=200_000))
    n = args.items - args.items % BATCH
    best = harness.side_by_side
    table = harness.Table(f"CapacityRing, {n} items of {len(ITEM)} bytes, capacity {CAPACITY}", "items/s")
    for label, batch in (("send/recv", False), ("send_many/recv_many", True)):
        got = best({"ours": lambda: rate("cap", batch, n), "ring": lambda: rate("ring", batch, n),
                    "queue": lambda: rate("queue", batch, n)})
        table.row(label, got["ours"], "Ring", got["ring"])
        table.row(label, got["ours"], "multiprocessing.Queue", got["queue"])
    # The scanner halves a ring that stays under 10 percent full and doubles
    # one over 85: started large it spends the run smaller, started small
    # it grows.
    for start in (CAPACITY, 64):
        got = best({"strict": lambda: rate("cap", False, n, capacity=start),
                    "managed": lambda: rate("cap", False, n, managed=True, capacity=start)})
        table.row(f"managed from {start}", got["managed"], "strict CapacityRing", got["strict"],
                  goal=0.9 if start == CAPACITY else None)
    table.show()
    moves = best({"prewarmed": lambda: morph_seconds(True) * 1e6, "cold": lambda: morph_seconds(False) * 1e6},
                 lower=True)
    morph = harness.Table("CapacityRing.morph_to 64 <-> 4096 slots, the median of 20 moves, best of the runs", "us",
                          lower_is_better=True)
    morph.row("prewarmed", moves["prewarmed"], "not prewarmed", moves["cold"])
    morph.show()
    # better() keeps the highest of each figure: the best rate, the worst wait.
    pin = capacity_storm.two_processors()
    runs = best({"storm": lambda: capacity_storm.storm(None, STORM_SECONDS, 3, False, 0.0, pin),
                 "quiet": lambda: capacity_storm.storm(None, STORM_SECONDS, 0, False, 0.0, pin)})
    storm, quiet = runs["storm"], runs["quiet"]
    where = f"processors {pin[-1]}" if pin else "all processors"
    rates = harness.Table(f"CapacityRing consumer while 3 processes resize it, {STORM_SECONDS:g} s on {where}",
                          "items/s", note=f"{storm['morphs/s']:,.0f} resizes a second at most")
    rates.row("recv_many(64) under the resizes", storm["items/s"], "no resizes", quiet["items/s"])
    rates.show()
    waits = harness.Table("The same consumer's waits under the resizes, the worst of the runs", "ms",
                          lower_is_better=True)
    waits.figure("longest recv_many call", storm["call ms"], at_most=50)
    waits.figure("most processor time one call took", storm["call cpu ms"])
    waits.figure("99.9th percentile of a call", storm["p999 ms"])
    waits.figure("longest stretch without an item", storm["gap ms"], at_most=100)
    waits.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())

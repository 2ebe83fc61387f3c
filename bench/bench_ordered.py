"""Receiving in sender order against what a Python user would otherwise use.

The reorder window in one thread against `heapq` over (stamp, seq, payload)
tuples: the bulk path (`push_many` then `flush_all`) and one item at a time
(`push` then `take`, then the rest flushed). Stamps are a counter shuffled
within blocks of 64, as items from a few producers arrive; 16-byte payloads.

Across processes: 4 producer processes sending --ring-items items each into
a Ring with counter stamps, one consumer draining an OrderedReceiver, against
a multiprocessing.Queue carrying (counter from a shared Value, payload) with
heapq reordering in the consumer. And one thread sending then receiving on a
Ring with and without counter stamps (the stamp's cost).

Figures are items per second, best of --repeat runs.

    python bench/bench_ordered.py [--items N] [--ring-items N] [--repeat N]
"""

import argparse
import heapq
import multiprocessing as mp
import os
import random
import tempfile
import time

import _quenzal

PRODUCERS = 4


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def stream(n):
    rng = random.Random(1)
    stamps = list(range(n))
    for i in range(0, n, 64):
        block = stamps[i:i + 64]
        rng.shuffle(block)
        stamps[i:i + 64] = block
    return [(s, s.to_bytes(16, "little")) for s in stamps]


def window_bulk(items):
    w = _quenzal.ReorderWindow(floor=64, cap=1024)
    w.push_many(items)
    return w.flush_all()


def heap_bulk(items):
    h = []
    push = heapq.heappush
    for seq, (stamp, payload) in enumerate(items):
        push(h, (stamp, seq, payload))
    pop = heapq.heappop
    return [pop(h) for _ in range(len(h))]


def window_single(items):
    w = _quenzal.ReorderWindow(floor=64, cap=1024)
    push, take = w.push, w.take
    out = []
    for stamp, payload in items:
        push(stamp, payload)
        got = take()
        if got is not None:
            out.append(got)
    out.extend(w.flush_all())
    return out


def heap_single(items):
    h = []
    push, pop = heapq.heappush, heapq.heappop
    out = []
    for seq, (stamp, payload) in enumerate(items):
        push(h, (stamp, seq, payload))
        if len(h) > 64:
            out.append(pop(h))
    while h:
        out.append(pop(h))
    return out


# ---------------------------------------------------------------- across processes

def ring_producer(path, n, start):
    r = _quenzal.Ring.open(path, 1024, max_producers=PRODUCERS, stamps="counter")
    p = r.register_producer()
    start.wait()
    payload = b"p" * 16
    for _ in range(n):
        while not r.send(p, payload):
            pass


def ours_processes(n):
    ctx = mp.get_context("spawn")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "ring")
        r = _quenzal.Ring(path, 1024, max_producers=PRODUCERS, stamps="counter")
        o = r.ordered_receiver(r.register_consumer())
        start = ctx.Event()
        procs = [ctx.Process(target=ring_producer, args=(path, n, start)) for _ in range(PRODUCERS)]
        for p in procs:
            p.start()
        time.sleep(0.5)  # the producers open the ring before the clock starts
        t = time.perf_counter()
        start.set()
        got = 0
        while got < n * PRODUCERS:
            got += len(o.drain(4096))
        elapsed = time.perf_counter() - t
        for p in procs:
            p.join()
        return elapsed


def queue_producer(q, counter, n, start):
    start.wait()
    payload = b"p" * 16
    for _ in range(n):
        with counter.get_lock():
            counter.value += 1
            stamp = counter.value
        q.put((stamp, payload))


def theirs_processes(n):
    ctx = mp.get_context("spawn")
    q = ctx.Queue(maxsize=1024)
    counter = ctx.Value("Q", 0)
    start = ctx.Event()
    procs = [ctx.Process(target=queue_producer, args=(q, counter, n, start)) for _ in range(PRODUCERS)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    t = time.perf_counter()
    start.set()
    h, out, seq = [], [], 0
    for _ in range(n * PRODUCERS):
        stamp, payload = q.get()
        heapq.heappush(h, (stamp, seq, payload))
        seq += 1
        if len(h) > 8:
            out.append(heapq.heappop(h))
    while h:
        out.append(heapq.heappop(h))
    elapsed = time.perf_counter() - t
    for p in procs:
        p.join()
    return elapsed


def send_recv(stamps, n):
    with tempfile.TemporaryDirectory() as d:
        r = _quenzal.Ring(os.path.join(d, "ring"), 1024, stamps=stamps)
        p, c = r.register_producer(), r.register_consumer()
        send, recv = r.send, r.recv
        item = b"x" * 16
        t = time.perf_counter()
        for _ in range(n // 512):
            for _ in range(512):
                send(p, item)
            for _ in range(512):
                recv(c)
        return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--items", type=int, default=200_000)
    ap.add_argument("--ring-items", type=int, default=25_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    items = stream(args.items)
    assert [s for _, s in window_bulk(items)] == [t[0] for t in heap_bulk(items)]

    rows = [
        ("push_many + flush_all", window_bulk, "heapq push/pop of tuples", heap_bulk),
        ("push + take, one at a time", window_single, "heapq push/pop, one at a time", heap_single),
    ]
    print(f"{'operation':30} {'ours (items/s)':>16} {'alternative':32} {'theirs (items/s)':>17} {'ratio':>7}")
    for name, ours, peer_name, peer in rows:
        a = args.items / best(lambda: ours(items), args.repeat)
        b = args.items / best(lambda: peer(items), args.repeat)
        print(f"{name:30} {a:16,.0f} {peer_name:32} {b:17,.0f} {a / b:6.2f}x")

    total = args.ring_items * PRODUCERS
    a = total / min(ours_processes(args.ring_items) for _ in range(2))
    b = total / min(theirs_processes(args.ring_items) for _ in range(2))
    print(f"{'4 procs -> OrderedReceiver':30} {a:16,.0f} {'mp.Queue + Value + heapq':32} {b:17,.0f} {a / b:6.2f}x")
    n = 200_192
    a = n / best(lambda: send_recv("counter", n), args.repeat)
    b = n / best(lambda: send_recv(None, n), args.repeat)
    print(f"{'stamped send+recv, 1 thread':30} {a:16,.0f} {'the same ring without stamps':32} {b:17,.0f} {a / b:6.2f}x")


if __name__ == "__main__":
    main()

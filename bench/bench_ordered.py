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

Figures are items per second, best of --runs runs (3), ours and the peer's
runs taken in turn.

    python bench/bench_ordered.py [--items N] [--ring-items N] [--runs N]
"""

import heapq
import os
import random
import tempfile
import time

import _quenzal
import harness

PRODUCERS = 4


def rate(n, fn, *args):
    """A measure: n items over the seconds of one fn(*args)."""
    return lambda: harness.timed(n, lambda: fn(*args))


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
    start()
    payload = b"p" * 16
    for _ in range(n):
        while not r.send(p, payload):
            pass


def ordered_consumer(path, total, start):
    r = _quenzal.Ring.open(path, 1024, max_producers=PRODUCERS, stamps="counter")
    o = r.ordered_receiver(r.register_consumer())
    start()
    got = 0
    while got < total:
        got += len(o.drain(4096))
    return time.perf_counter()


def ours_processes(n):
    """Seconds from the release of 4 producers and the ordered consumer to
    the consumer's last item."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "ring")
        _quenzal.Ring(path, 1024, max_producers=PRODUCERS, stamps="counter")
        run = harness.together([(ordered_consumer, (path, n * PRODUCERS))] +
                               [(ring_producer, (path, n))] * PRODUCERS)
        return run.values[0] - run.released


def queue_producer(q, counter, n, start):
    start()
    payload = b"p" * 16
    for _ in range(n):
        with counter.get_lock():
            counter.value += 1
            stamp = counter.value
        q.put((stamp, payload))


def heap_consumer(q, total, start):
    start()
    h, out, seq = [], [], 0
    for _ in range(total):
        stamp, payload = q.get()
        heapq.heappush(h, (stamp, seq, payload))
        seq += 1
        if len(h) > 8:
            out.append(heapq.heappop(h))
    while h:
        out.append(heapq.heappop(h))
    return time.perf_counter()


def theirs_processes(n):
    ctx = harness.context()
    q = ctx.Queue(maxsize=1024)
    counter = ctx.Value("Q", 0)
    run = harness.together([(heap_consumer, (q, n * PRODUCERS))] + [(queue_producer, (q, counter, n))] * PRODUCERS)
    return run.values[0] - run.released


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
    args = harness.parse(harness.parser(__doc__, items=200_000, ring_items=25_000))
    items = stream(args.items)
    assert [s for _, s in window_bulk(items)] == [t[0] for t in heap_bulk(items)]

    table = harness.Table("receiving in sender order", "items/s")
    for name, ours, peer_name, peer in (
            ("push_many + flush_all", window_bulk, "heapq push/pop of tuples", heap_bulk),
            ("push + take, one at a time", window_single, "heapq push/pop, one at a time", heap_single)):
        got = harness.side_by_side({"ours": rate(args.items, ours, items), "peer": rate(args.items, peer, items)})
        table.row(name, got["ours"], peer_name, got["peer"])

    total = args.ring_items * PRODUCERS
    got = harness.side_by_side({"ours": lambda: ours_processes(args.ring_items),
                                "theirs": lambda: theirs_processes(args.ring_items)}, lower=True)
    table.row("4 procs -> OrderedReceiver", total / got["ours"], "mp.Queue + Value + heapq", total / got["theirs"])
    n = 200_192
    got = harness.side_by_side({"stamped": lambda: n / send_recv("counter", n),
                                "plain": lambda: n / send_recv(None, n)})
    table.row("stamped send+recv, 1 thread", got["stamped"], "the same ring without stamps", got["plain"])
    table.show()


if __name__ == "__main__":
    main()

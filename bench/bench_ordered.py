"""Receiving in sender order against what a Python user would otherwise use.

The reorder window in one thread against `heapq` over (stamp, seq, payload)
tuples: the bulk path (`push_many` then `flush_all`) and one item at a time
(`push` then `take`, then the rest flushed). Stamps are a counter shuffled
within blocks of 64, as items from a few producers arrive; 16-byte payloads.
Figures are items per second, best of --repeat runs.

    python bench/bench_ordered.py [--items N] [--repeat N]
"""

import argparse
import heapq
import random
import time

import _quenzal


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--items", type=int, default=200_000)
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


if __name__ == "__main__":
    main()

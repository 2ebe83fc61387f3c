"""Lamport pairs, MPSC pools and MPMC grids against what a Python user would otherwise use.

Every transport moves 64-byte records between freshly spawned processes; each
consumer notes the time of its first record and of its last, and the figure is
records per second from the earliest first to the latest last. Peers that do
not install on this interpreter are printed as unavailable.

    python bench/bench_lanes.py [--items N]

Tables:
  pair   one producer process -> one consumer process: the Lamport pair beside
         SpscRing in the same call shapes, each the best of three runs (target: at
         least 0.9x SpscRing); in every table, ours and the peers' runs are
         taken in turn
  pool   4 producer processes -> 1 consumer (targets: 20x mp.Queue, 5x PUSH/PULL,
         2x faster-fifo)
  grid   4 producer processes -> 2 consumers (targets: 20x mp.Queue, 5x PUSH/PULL)
  one thread: LamportProducer.push + LamportConsumer.pop against SpscRing push+pop
         (at most 1.2x), MpscConsumer.pop over 8 lanes with one busy against
         SpscRing.pop (at most 2x)
"""

import os
import sys
import tempfile
import time

import _quenzal
import harness

RECORD = 64
CAPACITY = 4096
BATCH = 256
PRODUCERS = 4


def yield_cpu():
    """What a polling side does when it finds nothing to do: give the processor
    to another thread (this matters on a loaded machine, where spinning readers
    take the time the slow one needs)."""
    os.sched_yield()


def record_block():
    return b"r" * (RECORD * BATCH)


# ---------------------------------------------------------------- our producers and consumers

def ring_push_loop(end, mode, count):
    """Pushes `count` records through an SpscRing or a producer end."""
    record = b"r" * RECORD
    if mode == "one":
        push = end.push
        for _ in range(count):
            while not push(record):
                yield_cpu()
        return
    left = count
    if mode == "many":
        batch = [record] * BATCH
        while left:
            todo = batch[: min(BATCH, left)]
            while todo:
                n = end.push_many(todo)
                if n == 0:
                    yield_cpu()
                todo = todo[n:]
                left -= n
        return
    block = record_block()
    while left:
        data = block[: min(BATCH, left) * RECORD]
        while data:
            n = end.push_buffer(data, RECORD)
            if n == 0:
                yield_cpu()
            data = data[n * RECORD:]
            left -= n


def ring_pop_loop(end, mode, count):
    """Pops `count` records; answers (first, last) times."""
    got = 0
    first = None
    if mode == "one":
        pop = end.pop
        while got < count:
            if pop() is not None:
                if first is None:
                    first = time.perf_counter()
                got += 1
            else:
                yield_cpu()
    else:
        pop_many = end.pop_many
        while got < count:
            items = pop_many(BATCH)
            if items:
                if first is None:
                    first = time.perf_counter()
                got += len(items)
            else:
                yield_cpu()
    return first, time.perf_counter()


def spsc_producer(path, mode, count, start):
    ring = _quenzal.SpscRing(path, CAPACITY)
    start()
    ring_push_loop(ring, mode, count)


def spsc_consumer(path, mode, count, start):
    ring = _quenzal.SpscRing(path, CAPACITY)
    start()
    return ring_pop_loop(ring, mode, count)


def pair_producer(path, mode, count, start):
    producer, _ = _quenzal.lamport_pair_open(path, CAPACITY)
    start()
    ring_push_loop(producer, mode, count)


def pair_consumer(path, mode, count, start):
    _, consumer = _quenzal.lamport_pair_open(path, CAPACITY)
    start()
    return ring_pop_loop(consumer, mode, count)


def pool_producer(path, lane, count, start):
    producers, _ = _quenzal.mpsc_pool_open(path, PRODUCERS, CAPACITY)
    start()
    ring_push_loop(producers[lane], "buffer", count)


def pool_consumer(path, count, start):
    _, consumer = _quenzal.mpsc_pool_open(path, PRODUCERS, CAPACITY)
    start()
    return ring_pop_loop(consumer, "many", count)


def grid_producer(path, lane, count, start):
    producers, _ = _quenzal.mpmc_grid_open(path, PRODUCERS, 2, CAPACITY)
    start()
    ring_push_loop(producers[lane], "many", count)


def grid_consumer(path, k, count, start):
    _, consumers = _quenzal.mpmc_grid_open(path, PRODUCERS, 2, CAPACITY)
    start()
    return ring_pop_loop(consumers[k], "many", count)


# ---------------------------------------------------------------- peers

def queue_producer(q, count, start):
    record = b"r" * RECORD
    start()
    for _ in range(count):
        q.put(record)


def queue_consumer(q, count, start):
    start()
    q.get()
    first = time.perf_counter()
    for _ in range(count - 1):
        q.get()
    return (first, time.perf_counter())


def pipe_producer(conn, count, start):
    record = b"r" * RECORD
    start()
    for _ in range(count):
        conn.send_bytes(record)


def pipes_consumer(conns, count, start):
    from multiprocessing.connection import wait

    start()
    got = 0
    first = None
    live = list(conns)
    while got < count:
        for conn in wait(live):
            conn.recv_bytes()
            if first is None:
                first = time.perf_counter()
            got += 1
    return (first, time.perf_counter())


def fifo_producer(q, count, start):
    batch = [b"r" * RECORD] * BATCH
    start()
    left = count
    while left:
        k = min(BATCH, left)
        q.put_many(batch[:k], block=True, timeout=60)
        left -= k


def fifo_consumer(q, count, start):
    start()
    got = 0
    first = None
    while got < count:
        items = q.get_many(block=True, timeout=60, max_messages_to_get=BATCH)
        if first is None:
            first = time.perf_counter()
        got += len(items)
    return (first, time.perf_counter())


def zmq_producer(endpoints, count, start):
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUSH)
    for e in endpoints:
        sock.connect(e)
    record = b"r" * RECORD
    start()
    send = sock.send
    for _ in range(count):
        send(record)
    # Closing at once loses queued records here (pyzmq 27 on this
    # interpreter); the consumer's clock stops at its last record, so
    # waiting costs the figure nothing.
    time.sleep(3)
    sock.close(linger=-1)
    ctx.term()


def zmq_consumer(endpoint, count, start):
    """PUSH deals records to its connected PULLs as they are ready, so a
    consumer's share is not known in advance: it receives until half a
    second passes with none, and reports its count with its times."""
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.PULL)
    sock.bind(endpoint)
    start()
    recv = sock.recv
    recv()
    first = last = time.perf_counter()
    got = 1
    sock.setsockopt(zmq.RCVTIMEO, 500)
    try:
        while True:
            recv()
            got += 1
            if got == count:
                last = time.perf_counter()
                break
            if got & 1023 == 0:
                last = time.perf_counter()
    except zmq.Again:
        pass
    return (first, last, got)
    sock.close()
    ctx.term()


# ---------------------------------------------------------------- runs

def run(ctx, producers, consumers, total):
    """Records per second of the producers' and consumers' processes
    ([(target, args)]), released together: from the consumers' earliest
    first record to their latest last."""
    spans = harness.together(consumers + producers, ctx=ctx).values[:len(consumers)]
    if len(spans[0]) == 3:  # consumers that count what they got
        assert sum(s[2] for s in spans) == total, spans
    return harness.rate_over(total, spans)


def pair_table(ctx, tmp, n):
    rows = []
    for mode, label in (("one", "push/pop"), ("many", "push_many/pop_many"), ("buffer", "push_buffer/pop_many")):
        ring_path = os.path.join(tmp, f"ring-{mode}")
        _quenzal.SpscRing(ring_path, CAPACITY)
        pair_path = os.path.join(tmp, f"pair-{mode}")
        _quenzal.lamport_pair(pair_path, CAPACITY)
        # Both sides alike, alternating runs: on a shared machine one run of
        # either can lose half its rate to a neighbour.
        best = harness.side_by_side({
            "ring": lambda: run(ctx, [(spsc_producer, (ring_path, mode, n))], [(spsc_consumer, (ring_path, mode, n))], n),
            "pair": lambda: run(ctx, [(pair_producer, (pair_path, mode, n))], [(pair_consumer, (pair_path, mode, n))], n)})
        rows.append((label, best["pair"], best["ring"]))
    return rows


def pool_table(ctx, tmp, n):
    each = n // PRODUCERS
    total = each * PRODUCERS
    path = os.path.join(tmp, "pool")
    _quenzal.mpsc_pool(path, PRODUCERS, CAPACITY)
    q = ctx.Queue()
    sq = ctx.SimpleQueue()
    pipes = [ctx.Pipe(duplex=False) for _ in range(PRODUCERS)]
    best = harness.side_by_side({
        "ours": lambda: run(ctx, [(pool_producer, (path, i, each)) for i in range(PRODUCERS)],
                            [(pool_consumer, (path, total))], total),
        "one multiprocessing.Queue": lambda: run(ctx, [(queue_producer, (q, each))] * PRODUCERS,
                                                 [(queue_consumer, (q, total))], total),
        "one multiprocessing.SimpleQueue": lambda: run(ctx, [(queue_producer, (sq, each))] * PRODUCERS,
                                                       [(queue_consumer, (sq, total))], total),
        "four Pipes through connection.wait": lambda: run(ctx, [(pipe_producer, (w, each)) for _, w in pipes],
                                                          [(pipes_consumer, ([r for r, _ in pipes], total))], total),
        "faster-fifo put_many/get_many": fifo_rate(ctx, each, total, 1),
        "pyzmq PUSH/PULL over ipc://": zmq_rate(ctx, tmp, "pool", each, total, 1),
    })
    return best.pop("ours"), list(best.items())


def grid_table(ctx, tmp, n):
    each = n // PRODUCERS
    total = each * PRODUCERS
    path = os.path.join(tmp, "grid")
    _quenzal.mpmc_grid(path, PRODUCERS, 2, CAPACITY)
    q = ctx.Queue()
    best = harness.side_by_side({
        "ours": lambda: run(ctx, [(grid_producer, (path, i, each)) for i in range(PRODUCERS)],
                            [(grid_consumer, (path, k, total // 2)) for k in range(2)], total),
        "two consumers on one multiprocessing.Queue": lambda: run(ctx, [(queue_producer, (q, each))] * PRODUCERS,
                                                                  [(queue_consumer, (q, total // 2))] * 2, total),
        "pyzmq PUSH to two PULLs over ipc://": zmq_rate(ctx, tmp, "grid", each, total, 2),
    })
    return best.pop("ours"), list(best.items())


def fifo_rate(ctx, each, total, consumers):
    """A measure: one run through faster-fifo queues, or why there is none."""
    why = harness.missing("faster_fifo")
    if why:
        return lambda: why
    import faster_fifo

    def once():
        q = faster_fifo.Queue(max_size_bytes=64 * 1024 * 1024)
        return run(ctx, [(fifo_producer, (q, each))] * PRODUCERS,
                   [(fifo_consumer, (q, total // consumers))] * consumers, total)
    return once


def zmq_rate(ctx, tmp, name, each, total, consumers):
    """A measure: one run through pyzmq PUSH/PULL, or why there is none."""
    why = harness.missing("zmq")
    if why:
        return lambda: why

    def once():
        stamp = time.monotonic_ns()
        endpoints = [f"ipc://{tmp}/{name}-{stamp}-{k}.sock" for k in range(consumers)]
        # PUSH deals round-robin over its connected PULLs: each consumer gets
        # an equal share of every producer's records.
        return run(ctx, [(zmq_producer, (endpoints, each))] * PRODUCERS,
                   [(zmq_consumer, (e, total)) for e in endpoints], total)
    return once


# ---------------------------------------------------------------- one thread

def one_thread(tmp, iterations=1_000_000):
    record = b"r" * RECORD
    ring = _quenzal.SpscRing(os.path.join(tmp, "solo-ring"), 1024)
    producer, consumer = _quenzal.lamport_pair(os.path.join(tmp, "solo-pair"), 1024)
    rpush, rpop, ppush, ppop = ring.push, ring.pop, producer.push, consumer.pop

    def ring_cycle():
        rpush(record)
        rpop()

    def pair_cycle():
        ppush(record)
        ppop()

    # pops alone: a ring of 1024 items, and a pool of 8 lanes where only the
    # last holds items, so every pop probes the seven empty lanes first
    producers, pool = _quenzal.mpsc_pool(os.path.join(tmp, "solo-pool"), 8, 1024)
    busy = producers[7]
    block = record * 1024

    def timed_pops(fill, pop, rounds=200):
        def measure():
            spent = 0
            for _ in range(rounds):
                fill(block, RECORD)
                start = time.perf_counter_ns()
                for _ in range(1024):
                    pop()
                spent += time.perf_counter_ns() - start
            return spent / (rounds * 1024)
        return measure

    for cycle in (ring_cycle, pair_cycle):  # warm
        for _ in range(10_000):
            cycle()
    best = harness.side_by_side({"ring": harness.ns_each(iterations, ring_cycle),
                                 "pair": harness.ns_each(iterations, pair_cycle),
                                 "ring pop": timed_pops(ring.push_buffer, rpop),
                                 "pool pop": timed_pops(busy.push_buffer, pool.pop)}, lower=True)
    return best["ring"], best["pair"], best["ring pop"], best["pool pop"]


# ---------------------------------------------------------------- report

def start_run(default_items):
    """The item count from --items and the spawn context of a run. faster-fifo
    turns the interpreter lock on in every process that loads it and warns;
    that is its cost, measured here, not news."""
    items = harness.parse(harness.parser(__doc__, items=default_items)).items
    os.environ["PYTHONWARNINGS"] = "ignore::RuntimeWarning"
    return items, harness.context()


def main():
    n, ctx = start_run(400_000)
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        # First, before any peer's module is imported here.
        ring_ns, pair_ns, ring_pop_ns, pool_pop_ns = one_thread(tmp)
        pair = pair_table(ctx, tmp, n)
        pool, pool_peers = pool_table(ctx, tmp, n)
        grid, grid_peers = grid_table(ctx, tmp, n)

    table = harness.Table(f"Lamport pair, 1 -> 1, {n:,} records of {RECORD} bytes between spawned processes",
                          "records/s")
    for label, ours, ring in pair:
        table.row(label, ours, "SpscRing, the same calls", ring, goal=0.9)
    table.show()
    goals = {"one multiprocessing.Queue": 20, "two consumers on one multiprocessing.Queue": 20,
             "pyzmq PUSH/PULL over ipc://": 5, "pyzmq PUSH to two PULLs over ipc://": 5,
             "faster-fifo put_many/get_many": 2}
    for title, ours, peers in (("MPSC pool, 4 -> 1 (push_buffer/pop_many)", pool, pool_peers),
                               ("MPMC grid, 4 -> 2 (push_many/pop_many)", grid, grid_peers)):
        table = harness.Table(f"{title}, {n:,} records of {RECORD} bytes", "records/s")
        for name, theirs in peers:
            table.row("quenzal", ours, name, theirs, goal=goals.get(name))
        table.show()
    table = harness.Table("one thread", "ns per call", lower_is_better=True)
    table.row("LamportProducer.push + LamportConsumer.pop", pair_ns, "SpscRing push+pop", ring_ns, goal=1 / 1.2,
              note="at most 1.2x its time")
    table.row("MpscConsumer.pop over 8 lanes, one busy", pool_pop_ns, "SpscRing.pop", ring_pop_ns, goal=0.5,
              note="at most 2x its time")
    table.show()


if __name__ == "__main__":
    sys.exit(main())

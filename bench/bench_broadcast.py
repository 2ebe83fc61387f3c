"""BroadcastRing and PubSub, one producer to four readers, against what a Python user would otherwise use.

One producer process hands every record to each of N = 4 reader processes
(all spawned fresh); the figure is deliveries per second (records x N) from
the first record any reader got to the last record the last reader got.
Records are 52 bytes (56 for PubSub, which is sized so nobody lags). Best
of three runs, ours and the peers' runs taken in turn.

    python bench/bench_broadcast.py [--items N]

Targets: bulk forms (push_many/recv_many, publish_many/next_many) at least 20x
four multiprocessing queues and 3x pyzmq PUB/SUB; single forms at least 5x the
four queues. One thread: BroadcastRing push+recv at most 2x SpscRing push+pop,
PubSub publish+next at most 1.5x.
"""

import os
import sys
import tempfile
import time

import _quenzal
import harness
from bench_lanes import fifo_consumer, run, start_run

READERS = 4
BATCH = 256
RING = 4096
IDLE_SLEEP = 50e-6


def idle():
    """What a side does when it finds nothing to do (a reader caught up, the
    producer a lap ahead): sleep for a moment, as a pyzmq subscriber blocks in
    its receive. The ring holds 4096 records, far more than the other side
    moves meanwhile; a side that polls instead, even with a yield, takes the
    processor the others need on a busy machine (five processes here)."""
    time.sleep(IDLE_SLEEP)


# ---------------------------------------------------------------- ours

def broadcast_producer(path, bulk, count, start):
    ring = _quenzal.BroadcastRing.open(path, RING)
    ring.wait_for_consumers(READERS, 60.0)
    record = b"b" * 52
    start()
    if not bulk:
        push = ring.push
        for _ in range(count):
            while not push(record):
                idle()
        return
    batch = [record] * BATCH
    left = count
    while left:
        todo = batch[: min(BATCH, left)]
        while todo:
            n = ring.push_many(todo)
            if n == 0:
                idle()
            todo = todo[n:]
            left -= n


def broadcast_reader(path, bulk, count, start):
    ring = _quenzal.BroadcastRing.open(path, RING)
    me = ring.register_consumer()
    start()
    got = 0
    first = None
    while got < count:
        if bulk:
            n = len(ring.recv_many(me, BATCH))
        else:
            n = ring.recv(me) is not None
        if n:
            if first is None:
                first = time.perf_counter()
            got += n
        else:
            idle()  # a polling reader that finds nothing gives way
    ring.unregister_consumer(me)
    return first, time.perf_counter()


def pubsub_producer(path, capacity, bulk, count, start):
    ps = _quenzal.PubSub.open(path, capacity)
    record = b"p" * 56
    start()
    if not bulk:
        publish = ps.publish
        for _ in range(count):
            publish(record)
        return
    batch = [record] * BATCH
    for start in range(0, count, BATCH):
        ps.publish_many(batch[: min(BATCH, count - start)])


def pubsub_reader(path, capacity, bulk, count, start):
    ps = _quenzal.PubSub.open(path, capacity)
    sub = ps.subscribe_from(0)
    start()
    first = None
    while sub.position < count:
        if bulk:
            n = len(sub.next_many(BATCH))
        else:
            n = sub.next() is not None
        if n and first is None:
            first = time.perf_counter()
        elif not n:
            idle()
    return (first, time.perf_counter())


# ---------------------------------------------------------------- peers

def fan_producer(ends, method, count, start):
    send = [getattr(e, method) for e in ends]
    record = b"q" * 52
    start()
    for _ in range(count):
        for s in send:
            s(record)


def fan_reader(end, method, count, start):
    receive = getattr(end, method)
    start()
    receive()
    first = time.perf_counter()
    for _ in range(count - 1):
        receive()
    return (first, time.perf_counter())


def fifo_fan_producer(queues, count, start):
    batch = [b"f" * 52] * BATCH
    start()
    for start in range(0, count, BATCH):
        part = batch[: min(BATCH, count - start)]
        for q in queues:
            q.put_many(part, block=True, timeout=60)


def zmq_publisher(endpoint, count, start):
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUB)
    sock.setsockopt(zmq.SNDHWM, 0)
    sock.bind(endpoint)
    record = b"z" * 52
    start()
    # A PUB drops what no subscriber has asked for yet: give the readers'
    # subscriptions time to arrive (the rate is timed from the first record).
    time.sleep(1.0)
    send = sock.send
    for _ in range(count):
        send(record)
    time.sleep(3)  # closing at once can lose queued records (see bench_lanes)
    sock.close(linger=-1)
    ctx.term()


def zmq_subscriber(endpoint, count, start):
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.SUB)
    sock.setsockopt(zmq.RCVHWM, 0)
    sock.setsockopt(zmq.SUBSCRIBE, b"")
    sock.connect(endpoint)
    start()
    recv = sock.recv
    sock.setsockopt(zmq.RCVTIMEO, 60_000)
    recv()  # a subscriber that got nothing at all ends the run with zmq.Again
    first = last = time.perf_counter()
    got = 1
    sock.setsockopt(zmq.RCVTIMEO, 2000)
    try:
        while got < count:
            recv()
            got += 1
        last = time.perf_counter()
    except zmq.Again:
        pass
    sock.close()
    ctx.term()
    return first, last, got


# ---------------------------------------------------------------- runs

def ours(ctx, tmp, n):
    """{(class, bulk): measure} of ours."""
    measures = {}
    for bulk in (False, True):
        path = os.path.join(tmp, f"broadcast-{bulk}")
        _quenzal.BroadcastRing(path, RING)
        measures[("BroadcastRing", bulk)] = (
            lambda path=path, bulk=bulk: run(ctx, [(broadcast_producer, (path, bulk, n))],
                                             [(broadcast_reader, (path, bulk, n))] * READERS, n * READERS))
        capacity = 1 << (n - 1).bit_length()

        def pubsub(bulk=bulk):
            p = os.path.join(tmp, f"pubsub-{bulk}-{time.monotonic_ns()}")
            _quenzal.PubSub(p, capacity)
            return run(ctx, [(pubsub_producer, (p, capacity, bulk, n))],
                       [(pubsub_reader, (p, capacity, bulk, n))] * READERS, n * READERS)
        measures[("PubSub", bulk)] = pubsub
    return measures


def peers(ctx, tmp, n):
    """{name: measure} of the peers."""
    out = {}
    queues = [ctx.Queue() for _ in range(READERS)]
    out["four multiprocessing.Queues"] = lambda: run(ctx, [(fan_producer, (queues, "put", n))],
                                                     [(fan_reader, (q, "get", n)) for q in queues], n * READERS)
    pipes = [ctx.Pipe(duplex=False) for _ in range(READERS)]
    out["four Pipes"] = lambda: run(ctx, [(fan_producer, ([w for _, w in pipes], "send_bytes", n))],
                                    [(fan_reader, (r, "recv_bytes", n)) for r, _ in pipes], n * READERS)

    def zmq_run():
        endpoint = f"ipc://{tmp}/pubsub-{time.monotonic_ns()}.sock"
        return run(ctx, [(zmq_publisher, (endpoint, n))], [(zmq_subscriber, (endpoint, n))] * READERS, n * READERS)
    why = harness.missing("zmq")
    out["pyzmq PUB/SUB over ipc://"] = (lambda: why) if why else zmq_run
    why = harness.missing("faster_fifo")
    if why is None:
        import faster_fifo

        def fifo_run():
            fifos = [faster_fifo.Queue(max_size_bytes=64 * 1024 * 1024) for _ in range(READERS)]
            return run(ctx, [(fifo_fan_producer, (fifos, n))], [(fifo_consumer, (q, n)) for q in fifos], n * READERS)
        out["four faster-fifo queues"] = fifo_run
    else:
        out["four faster-fifo queues"] = lambda: why
    return out


def one_thread(tmp, iterations=500_000):
    """ns per call of each one-thread cycle, their runs taken in turn."""
    record = b"r" * 52
    ring = _quenzal.SpscRing(os.path.join(tmp, "solo-spsc"), 1024)
    broadcast = _quenzal.BroadcastRing(os.path.join(tmp, "solo-broadcast"), 1024)
    me = broadcast.register_consumer()
    ps = _quenzal.PubSub(os.path.join(tmp, "solo-pubsub"), 1024)
    sub = ps.subscribe()

    def spsc():
        ring.push(record)
        ring.pop()

    def bcast():
        broadcast.push(record)
        broadcast.recv(me)

    def pubsub():
        ps.publish(record)
        sub.next()

    for cycle in (spsc, bcast, pubsub):  # warm
        for _ in range(10_000):
            cycle()
    return harness.side_by_side({"spsc": harness.ns_each(iterations, spsc),
                                 "broadcast": harness.ns_each(iterations, bcast),
                                 "pubsub": harness.ns_each(iterations, pubsub)}, lower=True)


def main():
    n, ctx = start_run(200_000)
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        solo = one_thread(tmp)  # before any peer's module is loaded here
        mine = ours(ctx, tmp, n)
        theirs = peers(ctx, tmp, n)
        best = harness.side_by_side({**mine, **theirs})

    table = harness.Table(f"{n:,} records, one producer process -> {READERS} reader processes", "deliveries/s")
    for (cls, bulk) in mine:
        label = f"{cls} {'bulk' if bulk else 'single'}"
        for name in theirs:
            goal = None
            if name == "four multiprocessing.Queues":
                goal = 20 if bulk else 5
            elif name == "pyzmq PUB/SUB over ipc://":
                goal = 3
            table.row(label, best[(cls, bulk)], name, best[name], goal=goal)
    table.show()
    table = harness.Table("one thread", "ns per call", lower_is_better=True)
    table.row("BroadcastRing push+recv", solo["broadcast"], "SpscRing push+pop", solo["spsc"], goal=0.5,
              note="at most 2x its time")
    table.row("PubSub publish+next", solo["pubsub"], "SpscRing push+pop", solo["spsc"], goal=1 / 1.5,
              note="at most 1.5x its time")
    table.show()


if __name__ == "__main__":
    sys.exit(main())

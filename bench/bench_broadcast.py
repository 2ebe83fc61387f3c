"""BroadcastRing and PubSub, one producer to four readers, against what a Python user would otherwise use.

One producer process hands every record to each of N = 4 reader processes
(all spawned fresh); the figure is deliveries per second (records x N) from
the first record any reader got to the last record the last reader got.
Records are 52 bytes (56 for PubSub, which is sized so nobody lags).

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
from bench_lanes import available, fifo_consumer, ns_per, run, start_run, yield_cpu

READERS = 4
BATCH = 256
RING = 4096


# ---------------------------------------------------------------- ours

def broadcast_producer(path, bulk, count, go):
    ring = _quenzal.BroadcastRing.open(path, RING)
    ring.wait_for_consumers(READERS, 60.0)
    record = b"b" * 52
    go.wait()
    if not bulk:
        push = ring.push
        for _ in range(count):
            while not push(record):
                yield_cpu()
        return
    batch = [record] * BATCH
    left = count
    while left:
        todo = batch[: min(BATCH, left)]
        while todo:
            n = ring.push_many(todo)
            if n == 0:
                yield_cpu()
            todo = todo[n:]
            left -= n


def broadcast_reader(path, bulk, count, go, out):
    ring = _quenzal.BroadcastRing.open(path, RING)
    me = ring.register_consumer()
    go.wait()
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
            yield_cpu()  # a polling reader gives way when it finds nothing
    out.put((first, time.perf_counter()))
    ring.unregister_consumer(me)


def pubsub_producer(path, capacity, bulk, count, go):
    ps = _quenzal.PubSub.open(path, capacity)
    record = b"p" * 56
    go.wait()
    if not bulk:
        publish = ps.publish
        for _ in range(count):
            publish(record)
        return
    batch = [record] * BATCH
    for start in range(0, count, BATCH):
        ps.publish_many(batch[: min(BATCH, count - start)])


def pubsub_reader(path, capacity, bulk, count, go, out):
    ps = _quenzal.PubSub.open(path, capacity)
    sub = ps.subscribe_from(0)
    go.wait()
    first = None
    while sub.position < count:
        if bulk:
            n = len(sub.next_many(BATCH))
        else:
            n = sub.next() is not None
        if n and first is None:
            first = time.perf_counter()
        elif not n:
            yield_cpu()
    out.put((first, time.perf_counter()))


# ---------------------------------------------------------------- peers

def fan_producer(ends, method, count, go):
    send = [getattr(e, method) for e in ends]
    record = b"q" * 52
    go.wait()
    for _ in range(count):
        for s in send:
            s(record)


def fan_reader(end, method, count, go, out):
    receive = getattr(end, method)
    go.wait()
    receive()
    first = time.perf_counter()
    for _ in range(count - 1):
        receive()
    out.put((first, time.perf_counter()))


def fifo_fan_producer(queues, count, go):
    batch = [b"f" * 52] * BATCH
    go.wait()
    for start in range(0, count, BATCH):
        part = batch[: min(BATCH, count - start)]
        for q in queues:
            q.put_many(part, block=True, timeout=60)


def zmq_publisher(endpoint, count, go):
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.PUB)
    sock.setsockopt(zmq.SNDHWM, 0)
    sock.bind(endpoint)
    record = b"z" * 52
    go.wait()
    send = sock.send
    for _ in range(count):
        send(record)
    time.sleep(3)  # closing at once can lose queued records (see bench_lanes)
    sock.close(linger=-1)
    ctx.term()


def zmq_subscriber(endpoint, count, go, out):
    import zmq

    ctx = zmq.Context()
    sock = ctx.socket(zmq.SUB)
    sock.setsockopt(zmq.RCVHWM, 0)
    sock.setsockopt(zmq.SUBSCRIBE, b"")
    sock.connect(endpoint)  # joined before the publisher starts: the harness waits a second
    go.wait()
    recv = sock.recv
    recv()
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
    out.put((first, last, got))
    sock.close()
    ctx.term()


# ---------------------------------------------------------------- runs

def ours(ctx, tmp, n):
    rows = {}
    for bulk in (False, True):
        path = os.path.join(tmp, f"broadcast-{bulk}")
        _quenzal.BroadcastRing(path, RING)
        rows[("BroadcastRing", bulk)] = run(ctx, [(broadcast_producer, (path, bulk, n))],
                                            [(broadcast_reader, (path, bulk, n))] * READERS, n * READERS)
        capacity = 1 << (n - 1).bit_length()
        path = os.path.join(tmp, f"pubsub-{bulk}")
        _quenzal.PubSub(path, capacity)
        rows[("PubSub", bulk)] = run(ctx, [(pubsub_producer, (path, capacity, bulk, n))],
                                     [(pubsub_reader, (path, capacity, bulk, n))] * READERS, n * READERS)
    return rows


def peers(ctx, tmp, n):
    out = []
    queues = [ctx.Queue() for _ in range(READERS)]
    out.append(("four multiprocessing.Queues", run(ctx, [(fan_producer, (queues, "put", n))],
                                                   [(fan_reader, (q, "get", n)) for q in queues], n * READERS)))
    pipes = [ctx.Pipe(duplex=False) for _ in range(READERS)]
    out.append(("four Pipes", run(ctx, [(fan_producer, ([w for _, w in pipes], "send_bytes", n))],
                                  [(fan_reader, (r, "recv_bytes", n)) for r, _ in pipes], n * READERS)))
    if available("zmq"):
        endpoint = f"ipc://{tmp}/pubsub.sock"
        out.append(("pyzmq PUB/SUB over ipc://", run(ctx, [(zmq_publisher, (endpoint, n))],
                                                     [(zmq_subscriber, (endpoint, n))] * READERS, n * READERS)))
    else:
        out.append(("pyzmq PUB/SUB over ipc://", None))
    if available("faster_fifo"):
        import faster_fifo

        fifos = [faster_fifo.Queue(max_size_bytes=64 * 1024 * 1024) for _ in range(READERS)]
        out.append(("four faster-fifo queues", run(ctx, [(fifo_fan_producer, (fifos, n))],
                                                   [(fifo_consumer, (q, n)) for q in fifos], n * READERS)))
    else:
        out.append(("four faster-fifo queues", None))
    return out


def one_thread(tmp, iterations=500_000):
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

    return ns_per(spsc, iterations), ns_per(bcast, iterations), ns_per(pubsub, iterations)


def main():
    n, ctx = start_run(200_000)
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        spsc_ns, broadcast_ns, pubsub_ns = one_thread(tmp)  # before any peer's module is loaded here
        mine = ours(ctx, tmp, n)
        theirs = peers(ctx, tmp, n)

    print(f"{n:,} records, one producer process -> {READERS} reader processes, deliveries/s")
    print()
    names = [name for name, _ in theirs]
    print(f"{'':<34} {'deliveries/s':>14}" + "".join(f" {'/ ' + nm[:22]:>25}" for nm in names))
    for (cls, bulk), rate in mine.items():
        label = f"{cls} {'bulk' if bulk else 'single'}"
        ratios = "".join(f" {'unavailable' if r is None else f'{rate / r:.1f}x':>25}" for _, r in theirs)
        print(f"{label:<34} {rate:>14,.0f}{ratios}")
    print()
    for name, rate in theirs:
        print(f"{name:<34} {'unavailable' if rate is None else f'{rate:,.0f}':>14}")
    print()
    print(f"one thread: BroadcastRing push+recv {broadcast_ns:.0f} ns, SpscRing push+pop {spsc_ns:.0f} ns: "
          f"{broadcast_ns / spsc_ns:.2f}x")
    print(f"one thread: PubSub publish+next {pubsub_ns:.0f} ns: {pubsub_ns / spsc_ns:.2f}x SpscRing push+pop")


if __name__ == "__main__":
    sys.exit(main())

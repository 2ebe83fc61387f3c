"""Ring between processes, against what a Python user would otherwise use.

Items of 64 bytes (56 where a transport frames its own length is not needed:
every transport carries the same 64-byte record). Producers and consumers are
fresh processes ("spawn"); the figure is records per second from the first
record any consumer took to the last. Workloads:

    1P1C  send/recv one at a time      (Ring in its Spsc shape)
    1P1C  send_buffer + recv_many      (batches of 256)
    4P1C  four producers, one consumer (Ring in its Mpsc shape)
    4P4C  four producers, four consumers (Ring in its Mpmc shape)

and one thread's send+recv on one Ring, in nanoseconds. Then payloads of 4 KiB
and 8 KiB (the most a frame carries), 1P1C: send_frame/recv_frame against
multiprocessing.Queue and Pipe with the same bytes, pyzmq ipc://, and a
multiprocessing.shared_memory block per payload with a Queue of their names;
and 1P1C send/recv on a managed ring (its shape scanner running in each
process) against the same ring unmanaged. Every figure is the best of
three runs, ours and each workload's peers taken in turn, run by run; a
transport that lost records in a run says how many in its row's note.

    python bench/bench_ring.py [--items N] [--frames N]
"""

from multiprocessing import shared_memory
import os
import queue as queue_module
import sys
import tempfile
import time

import _quenzal
import harness

RECORD = 64
CAPACITY = 4096
BATCH = 256
REPORT_EVERY = 512
IDLE_SECONDS = 2.0
FULL_SLEEP = 50e-6  # a ring of 4096 records is far more than a consumer takes meanwhile
LOST = {}


def wait_for_room():
    """What a producer does when its ring answers full: the consumer is a whole
    ring of records behind, so a short sleep costs it nothing, while a
    producer that polls (even with a yield) takes a processor the consumer
    may need on a busy machine, and pulls the ring's consumer index away from
    the consumer's cache at every look. A pyzmq pusher at its high-water mark
    blocks in the same way."""
    time.sleep(FULL_SLEEP)


def record_of(mode, fill=b"r"):
    """The bytes each record carries: RECORD, or the payload size a frame
    workload names as its mode."""
    return fill * (mode if isinstance(mode, int) else RECORD)


# ---------------------------------------------------------------- runs

def consumer_main(kind, endpoint, index, mode, total, counts, start):
    """Takes records until all consumers together have `total`; answers the
    time of its first and last record and how many it took. `take(budget)`
    takes up to `budget` records in the transport's own tight loop and stops
    at the first empty answer, so the loop costs nothing per record."""
    take = CONSUMERS[kind](endpoint, mode)
    start()
    got = 0
    first = last = None
    while True:
        n = take(1 if first is None else REPORT_EVERY)
        now = time.perf_counter()
        if n:
            if first is None:
                first = now
            last = now
            got += n
            if n == REPORT_EVERY:
                counts[index] = got
                continue
        counts[index] = got
        if sum(counts) >= total:
            break
        if not n:
            os.sched_yield()  # nothing to take: let the producers run
        # A transport that lost records never reaches the total: stop once
        # nothing has come for two seconds and report what did.
        if last is not None and now - last > IDLE_SECONDS:
            break
    return first, last, got


def producer_main(kind, endpoint, index, mode, count, start):
    put = PRODUCERS[kind](endpoint, mode)
    start()
    put(count)


def run(ctx, kind, endpoint, producers, consumers, total, mode="one", consumer_endpoints=None):
    """Records per second of `producers` processes to `consumers` processes,
    all released at once. `consumer_endpoints` gives each consumer its own
    endpoint; otherwise all share `endpoint`. A consumer leaves at once when
    done (a library's sockets left open would hold its exit)."""
    counts = ctx.RawArray("q", consumers)
    per = total // producers
    total = per * producers
    endpoints = consumer_endpoints or [endpoint] * consumers
    workers = [(consumer_main, (kind, endpoints[i], i, mode, total, counts)) for i in range(consumers)]
    workers += [(producer_main, (kind, endpoint, i, mode, per)) for i in range(producers)]
    results = harness.together(workers, ctx=ctx, exit_at_once=(consumer_main,)).values[:consumers]
    return rate(kind, results, total)


def rate(kind, results, total):
    """Records per second from the first record to the last; records a
    transport lost are noted in LOST."""
    got = sum(n for _, _, n in results)
    if got < total:
        LOST[kind] = total - got
    return harness.rate_over(got, [r for r in results if r[2]])


# ---------------------------------------------------------------- Ring

def open_ring(path, managed=False):
    return _quenzal.Ring(path, CAPACITY, max_producers=4, max_consumers=4, managed=managed)


def ring_producer(path, mode, managed=False):
    ring = open_ring(path, managed)
    me = ring.register_producer()
    record = b"r" * RECORD

    def put(count):
        send = ring.send
        if mode == "one":
            for _ in range(count):
                while not send(me, record):
                    wait_for_room()
        else:
            block = record * BATCH
            left = count
            while left:
                data = block[: min(BATCH, left) * RECORD]
                while data:
                    n = ring.send_buffer(me, data, RECORD)
                    if not n:
                        wait_for_room()
                    data = data[n * RECORD:]
                    left -= n
    return put


def ring_consumer(path, mode, managed=False):
    ring = open_ring(path, managed)
    me = ring.register_consumer()
    if mode == "one":
        recv = ring.recv

        def take(budget):
            for i in range(budget):
                if recv(me) is None:
                    return i
            return budget
        return take
    recv_many = ring.recv_many

    def take_many(budget):
        got = 0
        while got < budget:
            n = len(recv_many(me, min(BATCH, budget - got)))
            if not n:
                break
            got += n
        return got
    return take_many


def managed_producer(path, mode):
    return ring_producer(path, mode, managed=True)


def managed_consumer(path, mode):
    return ring_consumer(path, mode, managed=True)


def frame_producer(path, size):
    ring = open_ring(path)
    me = ring.register_producer()
    payload = record_of(size)

    def put(count):
        send_frame = ring.send_frame
        for _ in range(count):
            while not send_frame(me, payload):
                pass
    return put


def frame_consumer(path, size):
    ring = open_ring(path)
    me = ring.register_consumer()
    recv_frame = ring.recv_frame

    def take(budget):
        for i in range(budget):
            if recv_frame(me) is None:
                return i
        return budget
    return take


def shm_producer(q, size):
    """A shared-memory block per payload, its name through a Queue."""
    payload = record_of(size)

    def put(count):
        for _ in range(count):
            block = shared_memory.SharedMemory(create=True, size=size, track=False)
            block.buf[:size] = payload
            q.put(block.name)
            block.close()
    return put


def shm_consumer(q, size):
    get = q.get

    def take(budget):
        for i in range(budget):
            try:
                name = get(timeout=0.02)
            except queue_module.Empty:
                return i
            block = shared_memory.SharedMemory(name=name, track=False)
            bytes(block.buf[:size])
            block.close()
            block.unlink()
        return budget
    return take


def spsc_producer(path, mode):
    ring = _quenzal.SpscRing(path, CAPACITY)
    record = b"r" * RECORD

    def put(count):
        push = ring.push
        for _ in range(count):
            while not push(record):
                wait_for_room()
    return put


def spsc_consumer(path, mode):
    pop = _quenzal.SpscRing(path, CAPACITY).pop

    def take(budget):
        for i in range(budget):
            if pop() is None:
                return i
        return budget
    return take


# ---------------------------------------------------------------- the alternatives

def queue_producer(q, mode):
    record = record_of(mode)

    def put(count):
        for _ in range(count):
            q.put(record)
    return put


def getter_consumer(get, empty):
    """take(budget) over a queue's get(timeout), whose emptiness raises `empty`."""
    def take(budget):
        for i in range(budget):
            try:
                get(timeout=0.02)
            except empty:
                return i
        return budget
    return take


def queue_consumer(q, mode):
    return getter_consumer(q.get, queue_module.Empty)


def pipe_producer(ends, mode):
    send = ends[1].send_bytes
    record = record_of(mode)

    def put(count):
        for _ in range(count):
            send(record)
    return put


def pipe_consumer(ends, mode):
    poll, recv_bytes = ends[0].poll, ends[0].recv_bytes

    def take(budget):
        for i in range(budget):
            if not poll(0.02):
                return i
            recv_bytes()
        return budget
    return take


def fifo_producer(q, mode):
    return queue_producer(q, mode)


def fifo_consumer(q, mode):
    import faster_fifo
    return getter_consumer(q.get, faster_fifo.Empty)


def zmq_producer(endpoints, mode):
    import zmq
    sock = zmq.Context.instance().socket(zmq.PUSH)
    for e in endpoints:
        sock.connect(e)
    record = record_of(mode)

    def put(count):
        send = sock.send
        for _ in range(count):
            send(record)
        # A spawned child leaves through os._exit: terminate the context so
        # that what is queued is delivered first.
        sock.close(linger=-1)
        zmq.Context.instance().term()
    return put


def zmq_consumer(endpoint, mode):
    import zmq
    sock = zmq.Context.instance().socket(zmq.PULL)
    sock.bind(endpoint)
    sock.setsockopt(zmq.RCVTIMEO, 20)
    recv = sock.recv

    def take(budget):
        for i in range(budget):
            try:
                recv()
            except zmq.Again:
                return i
        return budget
    return take


PRODUCERS = {"ring": ring_producer, "spsc": spsc_producer, "queue": queue_producer, "pipe": pipe_producer,
             "fifo": fifo_producer, "zmq": zmq_producer, "managed": managed_producer, "frame": frame_producer,
             "shm": shm_producer}
CONSUMERS = {"ring": ring_consumer, "spsc": spsc_consumer, "queue": queue_consumer, "pipe": pipe_consumer,
             "fifo": fifo_consumer, "zmq": zmq_consumer, "managed": managed_consumer, "frame": frame_consumer,
             "shm": shm_consumer}


def zmq_run(ctx, tmp, name, producers, consumers, total, mode="one"):
    """pyzmq PUSH/PULL over ipc://: each puller binds its own endpoint, and
    every pusher connects to all of them and round-robins over them."""
    run_id = time.monotonic_ns()
    endpoints = [f"ipc://{tmp}/{name}.{run_id}.{i}" for i in range(consumers)]
    return run(ctx, "zmq", endpoints, producers, consumers, total, mode, consumer_endpoints=endpoints)


# ---------------------------------------------------------------- table

def one_thread_cost(iterations=1_000_000):
    with tempfile.TemporaryDirectory() as tmp:
        ring = _quenzal.Ring(os.path.join(tmp, "solo"), 1024)
        p, c = ring.register_producer(), ring.register_consumer()
        record = b"r" * RECORD
        send, recv = ring.send, ring.recv

        def cycle():
            send(p, record)
            recv(c)
        return harness.ns_per(cycle, iterations)


def main():
    args = harness.parse(harness.parser(__doc__, items=400_000, frames=40_000))
    n = args.items
    ctx = harness.context()
    no_fifo = harness.missing("faster_fifo")
    no_zmq = harness.missing("zmq")
    ring_cost = one_thread_cost()  # before a peer's module turns the interpreter lock on here
    lost = {}  # (workload, contender) -> the most records a run of it lost

    def noting(workload, name, kind, measure):
        """measure(), noting the records a run of the transport lost."""
        def once():
            LOST.pop(kind, None)
            value = measure()
            if kind in LOST:
                lost[(workload, name)] = max(lost.get((workload, name), 0), LOST.pop(kind))
            return value
        return once

    def compare(workload, ours_kind, ours, peers):
        """{name: best} of ours and the peers ({name: (kind, measure)}), their
        runs taken in turn."""
        measures = {"ours": noting(workload, "ours", ours_kind, ours)}
        for name, (kind, measure) in peers.items():
            measures[name] = (lambda why=kind: why) if harness.unavailable(kind) else noting(workload, name, kind,
                                                                                              measure)
        return workload, harness.side_by_side(measures)

    rows, frame_rows = [], []
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        def ring(name, p, c, mode="one"):
            return lambda: run(ctx, "ring", os.path.join(tmp, f"{name}-{time.monotonic_ns()}"), p, c, n, mode)

        def others(name, p, c):
            figures = {"multiprocessing.Queue": ("queue", lambda: run(ctx, "queue", ctx.Queue(), p, c, n))}
            if p == 1 and c == 1:
                figures["multiprocessing.Pipe send_bytes"] = (
                    "pipe", lambda: run(ctx, "pipe", ctx.Pipe(duplex=False), 1, 1, n))
            if no_fifo is None:
                import faster_fifo
                figures["faster-fifo"] = (
                    "fifo", lambda: run(ctx, "fifo", faster_fifo.Queue(max_size_bytes=1 << 22), p, c, n))
            else:
                figures["faster-fifo"] = (no_fifo, None)
            figures["pyzmq PUSH/PULL ipc://"] = (no_zmq, None) if no_zmq else (
                "zmq", lambda: zmq_run(ctx, tmp, name, p, c, n))
            return figures

        spsc = ("spsc", lambda: run(ctx, "spsc", os.path.join(tmp, f"spsc-{time.monotonic_ns()}"), 1, 1, n))
        rows.append(compare("1P1C send/recv", "ring", ring("one", 1, 1),
                            {**others("one", 1, 1), "SpscRing push/pop": spsc}))
        rows.append(compare("1P1C send_buffer+recv_many", "ring", ring("buffer", 1, 1, "buffer"),
                            {"multiprocessing.Queue": ("queue", lambda: run(ctx, "queue", ctx.Queue(), 1, 1, n))}))
        rows.append(compare("4P1C (Mpsc)", "ring", ring("mpsc", 4, 1), others("mpsc", 4, 1)))
        rows.append(compare("4P4C (Mpmc)", "ring", ring("mpmc", 4, 4), others("mpmc", 4, 4)))
        # The scanner's cost is smaller than the run-to-run spread of a loaded
        # machine: the two runs in turn, each one's best kept.
        rows.append(compare("1P1C send/recv, managed", "managed",
                            lambda: run(ctx, "managed", os.path.join(tmp, f"managed-{time.monotonic_ns()}"), 1, 1, n),
                            {"the same Ring unmanaged": ("ring", ring("plain", 1, 1))}))

        f = args.frames
        for size in (4096, 8192):
            def frames(kind, endpoint_of, size=size):
                return kind, lambda: run(ctx, kind, endpoint_of(), 1, 1, f, size)

            peers = {"multiprocessing.Queue": frames("queue", ctx.Queue),
                     "multiprocessing.Pipe send_bytes": frames("pipe", lambda: ctx.Pipe(duplex=False)),
                     "shared_memory block + Queue of names": frames("shm", ctx.Queue),
                     "pyzmq PUSH/PULL ipc://": (no_zmq, None) if no_zmq else (
                         "zmq", lambda size=size: zmq_run(ctx, tmp, f"frames{size}", 1, 1, f, size))}
            frame_rows.append(compare(f"1P1C frames of {size // 1024} KiB", "frame",
                                      frames("frame", lambda size=size: os.path.join(
                                          tmp, f"frames{size}.{time.monotonic_ns()}"))[1], peers))

    def note(workload, name):
        """Whose records were lost, where a run lost some."""
        said = [f"{who} lost {lost[(workload, key)]:,} records in a run"
                for who, key in (("ours", "ours"), (name, name)) if (workload, key) in lost]
        return "; ".join(said) or None

    goals = {("4P1C (Mpsc)", "pyzmq PUSH/PULL ipc://"): 3.0}
    table = harness.Table(f"Ring, {n:,} records of {RECORD} bytes between processes", "records/s")
    for workload, best in rows:
        for name, theirs in best.items():
            if name != "ours":
                table.row(workload, best["ours"], name, theirs, goal=goals.get((workload, name)),
                          note=note(workload, name))
    table.show()
    table = harness.Table(f"Ring frames, {f:,} payloads between processes", "payloads/s")
    for workload, best in frame_rows:
        for name, theirs in best.items():
            if name != "ours":
                table.row(workload, best["ours"], name, theirs, note=note(workload, name))
    table.show()
    table = harness.Table("Ring, one thread", "ns", lower_is_better=True)
    table.figure("send+recv on one Ring", ring_cost)
    table.show()


if __name__ == "__main__":
    sys.exit(main())

"""SpscRing between two processes, against what a Python user would otherwise use.

Like is compared with like:

- blocks: 256 records of 64 bytes per call. The ring's push_buffer/pop_buffer
  against the same 16 KiB blocks written to and read from an os.pipe; the
  ring's push_many/pop_many (lists of 256) beside them; and the ring's
  push_buffer/pop_buffer on one thread, as the ceiling two processes aim at.
- single records: the ring's push/pop against a Ring of one producer and
  one consumer (send/recv, interleaved with it run by run), and against
  multiprocessing.Queue, SimpleQueue and Pipe, one 64-byte record per call.

Every cross-process rate is records per second measured by the consumer from
the first record it receives to the last (process start-up left out). Each
figure is the best of --runs runs (3), the runs of each comparison taken in
turn.

    python bench/bench_spsc.py [--records N] [--singles N] [--runs N]
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import time

import _quenzal
import harness

RECORD = 64
BATCH = 256
BLOCK = RECORD * BATCH  # 16 KiB
CAPACITY = 4096  # slots: 256 KiB of records; the pipe is given as large a buffer

# ---------------------------------------------------------------- the ring

# A side with nothing to do (an empty ring, a full one) gives the processor
# up, so the other side runs even when the two share one.
idle = os.sched_yield


def ring_producer(path, mode, count, start):
    ring = _quenzal.SpscRing(path, CAPACITY)
    record = bytes(range(RECORD))
    start()
    if mode == "one":
        push = ring.push
        for _ in range(count):
            while not push(record):
                idle()
    elif mode == "many":
        push_many = ring.push_many
        batch = [record] * BATCH
        for _ in range(count // BATCH):
            todo = batch
            while todo:
                n = push_many(todo)
                if n:
                    todo = todo[n:]
                else:
                    idle()
    else:
        push_buffer = ring.push_buffer
        block = record * BATCH
        for _ in range(count // BATCH):
            n = push_buffer(block, RECORD)
            if n != BATCH:  # the ring filled part-way: the rest follows
                data = block[n * RECORD:]
                while data:
                    n = push_buffer(data, RECORD)
                    if n:
                        data = data[n * RECORD:]
                    else:
                        idle()


def ring_consumer(path, mode, count, start):
    ring = _quenzal.SpscRing(path, CAPACITY)
    start()
    got = 0
    if mode == "one":
        pop = ring.pop
        while pop() is None:
            idle()
        began = time.perf_counter()
        got = first = 1
        while got < count:
            if pop() is not None:
                got += 1
            else:
                idle()
    elif mode == "many":
        pop_many = ring.pop_many
        while not got:
            got = len(pop_many(BATCH))
        began = time.perf_counter()
        first = got
        while got < count:
            k = len(pop_many(BATCH))
            got += k
            if not k:
                idle()
    else:
        pop_buffer = ring.pop_buffer
        while not got:
            got = pop_buffer(BATCH)[1]
        began = time.perf_counter()
        first = got
        while got < count:
            k = pop_buffer(BATCH)[1]
            got += k
            if not k:
                idle()
    return got - first, time.perf_counter() - began


def mpmc_producer(path, count, start):
    """One record per send through a Ring of one producer and one consumer."""
    ring = _quenzal.Ring(path, CAPACITY, max_producers=1, max_consumers=1)
    me = ring.register_producer()
    send = ring.send
    record = bytes(range(RECORD))
    start()
    for _ in range(count):
        while not send(me, record):
            idle()


def mpmc_consumer(path, count, start):
    ring = _quenzal.Ring(path, CAPACITY, max_producers=1, max_consumers=1)
    me = ring.register_consumer()
    recv = ring.recv
    start()
    while recv(me) is None:
        idle()
    began = time.perf_counter()
    got = 1
    while got < count:
        if recv(me) is not None:
            got += 1
        else:
            idle()
    return got - 1, time.perf_counter() - began


def ring_one_thread(count):
    """push_buffer then pop_buffer of the same blocks on one thread."""
    with tempfile.TemporaryDirectory() as tmp:
        ring = _quenzal.SpscRing(os.path.join(tmp, "solo"), CAPACITY)
        block = bytes(range(RECORD)) * BATCH
        push_buffer, pop_buffer = ring.push_buffer, ring.pop_buffer
        for _ in range(1000):
            push_buffer(block, RECORD)
            pop_buffer(BATCH)
        rounds = count // BATCH
        start = time.perf_counter()
        for _ in range(rounds):
            push_buffer(block, RECORD)
            pop_buffer(BATCH)
        return rounds * BATCH / (time.perf_counter() - start)


# ---------------------------------------------------------------- multiprocessing

def sender(end, method, count, start):
    """Sends `count` records through `end.<method>` (Queue.put, Connection.send_bytes)."""
    send = getattr(end, method)
    record = bytes(range(RECORD))
    start()
    for _ in range(count):
        send(record)


def receiver(end, method, count, start):
    """Receives `count` records through `end.<method>`, timing from the first."""
    receive = getattr(end, method)
    start()
    receive()
    began = time.perf_counter()
    for _ in range(count - 1):
        receive()
    return count - 1, time.perf_counter() - began


def timed(producer, pargs, consumer, cargs, count):
    records, seconds = harness.together([(consumer, (*cargs, count)), (producer, (*pargs, count))]).values[0]
    return records / seconds


# ---------------------------------------------------------------- os.pipe

PIPE_WRITER = """\
import os, sys
w, blocks = int(sys.argv[1]), int(sys.argv[2])
block = bytes(range(64)) * 256
sys.stdin.read(1)
for _ in range(blocks):
    os.write(w, block)
"""


def read_block(fd):
    """One whole 16 KiB block from `fd`, as a reader of blocks would take it."""
    data = os.read(fd, BLOCK)
    while len(data) < BLOCK:
        more = os.read(fd, BLOCK - len(data))
        if not more:
            raise EOFError("the writer stopped part-way through a block")
        data += more
    return data


def os_pipe_blocks(count):
    """A writer process sends `count` records as 16 KiB blocks down an os.pipe;
    this process reads them back block by block."""
    blocks = count // BATCH
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, CAPACITY * RECORD)
    child = subprocess.Popen([sys.executable, "-c", PIPE_WRITER, str(w), str(blocks)],
                             pass_fds=(w,), stdin=subprocess.PIPE)
    os.close(w)
    time.sleep(0.3)
    child.stdin.write(b"g")
    child.stdin.flush()
    read_block(r)
    start = time.perf_counter()
    for _ in range(blocks - 1):
        read_block(r)
    seconds = time.perf_counter() - start
    child.wait()
    os.close(r)
    return (blocks - 1) * BATCH / seconds


# ---------------------------------------------------------------- the table

def main():
    args = harness.parse(harness.parser(__doc__, records=8_000_000, singles=1_000_000))
    blocks_n = args.records // BATCH * BATCH
    singles_n = args.singles
    slow_n = max(1000, singles_n // 10)  # the multiprocessing transports are far slower
    ctx = harness.context()
    rates = {}
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        def ring(mode, n):
            def measure():
                path = os.path.join(tmp, f"{mode}-{time.monotonic_ns()}.ring")
                return timed(ring_producer, (path, mode), ring_consumer, (path, mode), n)
            return measure

        def mpmc(n):
            def measure():
                path = os.path.join(tmp, f"mpmc-{time.monotonic_ns()}.ring")
                _quenzal.Ring(path, CAPACITY, max_producers=1, max_consumers=1)
                return timed(mpmc_producer, (path,), mpmc_consumer, (path,), n)
            return measure

        def transport(make, send, receive):
            def measure():
                a, b = make()
                return timed(sender, (b, send), receiver, (a, receive), slow_n)
            return measure

        # Each comparison's runs in turn, run by run, so that a neighbour's
        # burst of load does not fall on one of them only.
        rates.update(harness.side_by_side({
            "ring blocks": ring("buffer", blocks_n),
            "ring lists of 256": ring("many", blocks_n // 4 // BATCH * BATCH),
            "ring blocks, one thread": lambda: ring_one_thread(blocks_n),
            "os.pipe blocks": lambda: os_pipe_blocks(blocks_n)}))
        rates.update(harness.side_by_side({
            "ring push/pop": ring("one", singles_n),
            "Ring send/recv": mpmc(singles_n),
            "multiprocessing.Queue": transport(lambda: (ctx.Queue(),) * 2, "put", "get"),
            "multiprocessing.SimpleQueue": transport(lambda: (ctx.SimpleQueue(),) * 2, "put", "get"),
            "multiprocessing.Pipe": transport(lambda: ctx.Pipe(duplex=False), "send_bytes", "recv_bytes")}))

    figures = harness.Table(
        f"SpscRing, 64-byte records, two processes; ring capacity {CAPACITY} slots and pipe buffer "
        f"{CAPACITY * RECORD // 1024} KiB; rates timed by the consumer from the first record received", "records/s")
    for key, label in (("ring blocks", "SpscRing push_buffer/pop_buffer, two processes"),
                       ("ring lists of 256", "SpscRing push_many/pop_many, two processes"),
                       ("ring blocks, one thread", "SpscRing push_buffer/pop_buffer, one thread"),
                       ("os.pipe blocks", "os.write/os.read of the same blocks, two processes"),
                       ("ring push/pop", "SpscRing push/pop, one record per call"),
                       ("Ring send/recv", "Ring send/recv, one record per call"),
                       ("multiprocessing.Queue", "multiprocessing.Queue put/get"),
                       ("multiprocessing.SimpleQueue", "multiprocessing.SimpleQueue put/get"),
                       ("multiprocessing.Pipe", "multiprocessing.Pipe send_bytes/recv_bytes")):
        figures.figure(label, rates[key], note=f"{rates[key] * RECORD / 1e6:,.0f} MB/s")
    figures.show()

    table = harness.Table("SpscRing against the alternatives, 64-byte records", "records/s")
    blocks = "blocks of 256 records (16 KiB) per call"
    table.row(blocks, rates["ring blocks"], "os.write/os.read of the same blocks", rates["os.pipe blocks"], goal=2.0)
    table.row(blocks, rates["ring blocks"], "the same calls on one thread", rates["ring blocks, one thread"],
              goal=0.5)
    table.row("push_many/pop_many, lists of 256", rates["ring lists of 256"], "os.pipe blocks",
              rates["os.pipe blocks"])
    table.row("push/pop, one record per call", rates["ring push/pop"], "Ring send/recv, one producer and consumer",
              rates["Ring send/recv"], goal=1.0)
    for other, goal in (("multiprocessing.Queue", 20.0), ("multiprocessing.SimpleQueue", None),
                        ("multiprocessing.Pipe", None)):
        table.row("push/pop, one record per call", rates["ring push/pop"], other, rates[other], goal=goal)
    table.show()


if __name__ == "__main__":
    sys.exit(main())

"""SpscRing between two processes, against what a Python user would otherwise use.

Every transport moves the same count of 64-byte records from a producer
process to a consumer process (both spawned fresh); the figure is records per
second measured by the consumer from the first record to the last. Also: one
thread's push+pop cost on a ring, in nanoseconds.

    python bench/bench_spsc.py [--items N]
"""

import argparse
import multiprocessing as mp
import os
import sys
import tempfile
import time

import _quenzal

RECORD = 64
CAPACITY = 4096
BATCH = 256


# ---------------------------------------------------------------- producers

def ring_producer(path, mode, count, go):
    ring = _quenzal.SpscRing(path, CAPACITY)
    record = b"r" * RECORD
    go.wait()
    if mode == "one":
        push = ring.push
        for _ in range(count):
            while not push(record):
                pass
    elif mode == "many":
        batch = [record] * BATCH
        left = count
        while left:
            todo = batch[: min(BATCH, left)]
            while todo:
                n = ring.push_many(todo)
                todo = todo[n:]
                left -= n
    else:
        block = record * BATCH
        left = count
        while left:
            k = min(BATCH, left)
            data = block[: k * RECORD]
            while data:
                n = ring.push_buffer(data, RECORD)
                data = data[n * RECORD:]
                left -= n


def ring_consumer(path, mode, count, go, out):
    ring = _quenzal.SpscRing(path, CAPACITY)
    go.wait()
    got = 0
    start = None
    if mode == "one":
        pop = ring.pop
        while got < count:
            if pop() is not None:
                if start is None:
                    start = time.perf_counter()
                got += 1
    elif mode == "many":
        while got < count:
            items = ring.pop_many(BATCH)
            if items:
                if start is None:
                    start = time.perf_counter()
                got += len(items)
    else:
        while got < count:
            _, k = ring.pop_buffer(BATCH)
            if k:
                if start is None:
                    start = time.perf_counter()
                got += k
    out.put(time.perf_counter() - start)


def sender(end, method, count, go):
    """Sends `count` records through `end.<method>` (Queue.put, Connection.send_bytes)."""
    send = getattr(end, method)
    record = b"r" * RECORD
    go.wait()
    for _ in range(count):
        send(record)


def receiver(end, method, count, go, out):
    """Receives `count` records through `end.<method>`, timing from the first."""
    receive = getattr(end, method)
    go.wait()
    receive()
    start = time.perf_counter()
    for _ in range(count - 1):
        receive()
    out.put(time.perf_counter() - start)


def os_pipe_consumer(fd, count):
    """Reads `count` fixed records from `fd`, splitting them as a reader of
    records would; answers the seconds from the first byte to the last."""
    start = None
    left = count * RECORD
    pending = b""
    while left:
        chunk = os.read(fd, min(left, 65536))
        if start is None:
            start = time.perf_counter()
        left -= len(chunk)
        pending += chunk
        # split into fixed records, as a reader of records would
        whole = len(pending) // RECORD * RECORD
        for off in range(0, whole, RECORD):
            pending[off:off + RECORD]
        pending = pending[whole:]
    return time.perf_counter() - start


# ---------------------------------------------------------------- runs

def timed(ctx, producer, pargs, consumer, cargs, count):
    go = ctx.Event()
    out = ctx.Queue()
    c = ctx.Process(target=consumer, args=(*cargs, count, go, out))
    p = ctx.Process(target=producer, args=(*pargs, count, go))
    c.start()
    p.start()
    time.sleep(0.5)
    go.set()
    seconds = out.get(timeout=600)
    p.join()
    c.join()
    return count / seconds


def one_thread_cost(iterations=1_000_000):
    with tempfile.TemporaryDirectory() as tmp:
        ring = _quenzal.SpscRing(os.path.join(tmp, "solo"), 1024)
        record = b"r" * RECORD
        push, pop = ring.push, ring.pop
        for _ in range(10_000):
            push(record)
            pop()
        start = time.perf_counter_ns()
        for _ in range(iterations):
            push(record)
            pop()
        return (time.perf_counter_ns() - start) / iterations


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=500_000)
    args = parser.parse_args()
    n = args.items
    ctx = mp.get_context("spawn")
    rows = []
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        for mode, label in (("one", "push/pop"), ("many", "push_many/pop_many"), ("buffer", "push_buffer/pop_buffer")):
            path = os.path.join(tmp, f"{mode}.ring")
            rows.append((f"SpscRing {label}", timed(ctx, ring_producer, (path, mode), ring_consumer, (path, mode), n)))
    q = ctx.Queue()
    base_queue = timed(ctx, sender, (q, "put"), receiver, (q, "get"), n)
    sq = ctx.SimpleQueue()
    base_simple = timed(ctx, sender, (sq, "put"), receiver, (sq, "get"), n)
    a, b = ctx.Pipe(duplex=False)
    base_pipe = timed(ctx, sender, (b, "send_bytes"), receiver, (a, "recv_bytes"), n)
    base_os = timed_fds(n)
    baselines = [
        ("multiprocessing.Queue", base_queue),
        ("multiprocessing.SimpleQueue", base_simple),
        ("multiprocessing.Pipe send_bytes/recv_bytes", base_pipe),
        ("os.pipe, 64-byte records", base_os),
    ]
    print(f"{n:,} records of {RECORD} bytes, producer process -> consumer process, records/s")
    header = f"{'other transport':<44} {'records/s':>12}" + "".join(f" {'ring ' + m + ' / it':>22}" for m in ("one", "many", "buffer"))
    print()
    for name, rate in rows:
        print(f"{name:<44} {rate:>12,.0f}")
    print()
    print(header)
    for name, rate in baselines:
        print(f"{name:<44} {rate:>12,.0f}" + "".join(f" {ours / rate:>21.1f}x" for _, ours in rows))
    print(f"one thread, push+pop on one SpscRing: {one_thread_cost():.0f} ns")


def timed_fds(n):
    """os.pipe: a producer subprocess writes to an inherited descriptor; this
    process reads and splits fixed records."""
    import subprocess

    r, w = os.pipe()
    child = subprocess.Popen(
        [sys.executable, "-c",
         "import os, sys; w = int(sys.argv[1]); n = int(sys.argv[2]); rec = b'r' * 64\n"
         "sys.stdin.read(1)\n"
         "for _ in range(n): os.write(w, rec)\n",
         str(w), str(n)],
        pass_fds=(w,), stdin=subprocess.PIPE)
    os.close(w)
    time.sleep(0.5)
    child.stdin.write(b"g")
    child.stdin.flush()
    seconds = os_pipe_consumer(r, n)
    child.wait()
    os.close(r)
    return n / seconds


if __name__ == "__main__":
    sys.exit(main())

"""AdaptiveQueue between two processes, against what a Python user would
otherwise use.

A sender process moves N items of 52 bytes to a receiver process (both
spawned fresh); the figure is items per second measured by the receiver from
the first item to the last. Single items (send/recv), then batches of 256
(send_many/recv_many), in each shape of the queue; against
multiprocessing.Queue (put/get), multiprocessing.JoinableQueue
(put/get/task_done), faster-fifo when it imports here, and the in-house
Channel, all measured in this one run, each the best of three runs, every
transport's runs taken in turn with ours, run by run.

    python bench/bench_adaptive_queue.py [--items N]
"""

import os
import tempfile
import time

import _quenzal
import harness
from bench_channel import drain, rate_of  # the receiver's timing loop and the two-process run

ITEM = b"m" * 52
BATCH = 256
CAPACITY = 4096


# ---------------------------------------------------------------- senders

def send_items(send, send_many, mode, count):
    if mode == "one":
        for _ in range(count):
            while not send(ITEM):
                pass
        return
    batch = [ITEM] * BATCH
    left = count
    while left:
        k = min(BATCH, left)
        send_many(batch[:k])
        left -= k


def queue_send(path, mode, count, start):
    q = _quenzal.AdaptiveQueue(path, CAPACITY)
    start()
    send_items(q.send, q.send_many, mode, count)


def chan_send(path, mode, count, start):
    ch = _quenzal.Channel.open(path, CAPACITY)
    start()

    def send_many(items):
        while items:
            items = items[ch.send_many(items):]

    send_items(ch.send, send_many, mode, count)


def other_send(kind, end, mode, count, start):
    start()
    if kind == "faster_fifo" and mode == "many":
        left = count
        while left:
            k = min(BATCH, left)
            end.put_many([ITEM] * k, timeout=60)
            left -= k
        return
    put = end.put
    for _ in range(count):
        put(ITEM)


# ---------------------------------------------------------------- receivers

def queue_recv(path, mode, count, start):
    q = _quenzal.AdaptiveQueue(path, CAPACITY)
    return drain(q.recv if mode == "one" else lambda: q.recv_many(BATCH), count, start)


def chan_recv(path, mode, count, start):
    ch = _quenzal.Channel.open(path, CAPACITY)
    return drain(ch.recv if mode == "one" else lambda: ch.recv_many(BATCH), count, start)


def other_recv(kind, end, mode, count, start):
    start()
    if kind == "faster_fifo" and mode == "many":
        got = len(end.get_many(max_messages_to_get=BATCH, timeout=60))
        began = time.perf_counter()
        while got < count:
            got += len(end.get_many(max_messages_to_get=BATCH, timeout=60))
        return time.perf_counter() - began
    get = end.get
    done = end.task_done if kind == "joinable" else None
    get()
    if done:
        done()
    began = time.perf_counter()
    for _ in range(count - 1):
        get()
        if done:
            done()
    return time.perf_counter() - began


def main():
    args = harness.parse(harness.parser(__doc__, items=200_000))
    n = args.items
    ctx = harness.context()
    measures = {}
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        holders = []  # keep each queue's files and its shape while the runs go on
        for shape in ("ring", "work_stealing"):
            for mode in ("one", "many"):
                path = os.path.join(tmp, f"{shape}-{mode}")
                holder = _quenzal.AdaptiveQueue(path, CAPACITY)
                holder.change_shape_to(shape)
                holders.append(holder)
                measures[(shape, mode)] = rate_of(queue_send, (path, mode), queue_recv, (path, mode), n)
        for mode in ("one", "many"):
            path = os.path.join(tmp, f"chan-{mode}")
            _quenzal.Channel(path, CAPACITY)
            measures[("channel", mode)] = rate_of(chan_send, (path, mode), chan_recv, (path, mode), n)
        q = ctx.Queue()
        measures[("queue", "one")] = rate_of(other_send, ("queue", q, "one"), other_recv, ("queue", q, "one"), n)
        jq = ctx.JoinableQueue()
        measures[("joinable", "one")] = rate_of(other_send, ("joinable", jq, "one"), other_recv,
                                                ("joinable", jq, "one"), n)
        why = harness.missing("faster_fifo")
        for mode in ("one", "many"):
            if why is None:
                import faster_fifo
                ff = faster_fifo.Queue(max_size_bytes=16 * 1024 * 1024)
                measures[("faster_fifo", mode)] = rate_of(other_send, ("faster_fifo", ff, mode), other_recv,
                                                          ("faster_fifo", ff, mode), n)
            else:
                measures[("faster_fifo", mode)] = lambda why=why: why
        rates = harness.side_by_side(measures)
        del holders

    table = harness.Table(f"AdaptiveQueue, {n:,} items of 52 bytes, sender process -> receiver process", "items/s")
    for shape in ("ring", "work_stealing"):
        one, many = (shape, "one"), (shape, "many")
        for name, ours, other, theirs in (
                (f"{shape} send/recv", one, "multiprocessing.Queue put/get", ("queue", "one")),
                (f"{shape} send/recv", one, "JoinableQueue put/get/task_done", ("joinable", "one")),
                (f"{shape} send/recv", one, "Channel send/recv", ("channel", "one")),
                (f"{shape} send/recv", one, "faster-fifo put/get", ("faster_fifo", "one")),
                (f"{shape} send_many/recv_many({BATCH})", many, "multiprocessing.Queue put/get", ("queue", "one")),
                (f"{shape} send_many/recv_many({BATCH})", many, "Channel send_many/recv_many", ("channel", "many")),
                (f"{shape} send_many/recv_many({BATCH})", many, "faster-fifo put_many/get_many",
                 ("faster_fifo", "many"))):
            table.row(name, rates[ours], other, rates[theirs])
    table.row(f"work_stealing send_many/recv_many({BATCH})", rates[("work_stealing", "many")],
              f"ring send_many/recv_many({BATCH})", rates[("ring", "many")])
    table.show()


if __name__ == "__main__":
    main()

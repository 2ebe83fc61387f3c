"""Channel between two processes, against what a Python user would otherwise use.

A sender process moves N items of 52 bytes to a receiver process (both
spawned fresh); the figure is items per second measured by the receiver
from the first item to the last. Single items, then batches of 256. Also a
ping-pong of one item over two channels with recv_for(None), in microseconds
a round trip, against a multiprocessing Pipe ping-pong and against a byte
sent back and forth over two os.pipe pipes (the bare wake-up the other
ping-pong rows of these benchmarks are measured against). Transports that
do not import on this interpreter are printed as unavailable. Best of three
runs, every transport's runs taken in turn with ours, run by run.

    python bench/bench_channel.py [--items N] [--trips N]
"""

import os
import tempfile
import time

import _quenzal
import harness
from bench_locks import pipe_via_proc  # the pipes reopened through the parent's /proc entries

ITEM = b"m" * 52
BATCH = 256
CAPACITY = 4096


# ---------------------------------------------------------------- our sides

def chan_send(path, mode, count, start):
    ch = _quenzal.Channel.open(path, CAPACITY)
    start()
    if mode == "one":
        send = ch.send
        for _ in range(count):
            while not send(ITEM):
                pass
    else:
        batch = [ITEM] * BATCH
        left = count
        while left:
            todo = batch[: min(BATCH, left)]
            while todo:
                n = ch.send_many(todo)
                todo = todo[n:]
                left -= n


def drain(take, count, start):
    """Calls `take` (an item, a list of items, or None) until `count` items
    came; answers the seconds from the first."""
    start()
    got, began = 0, None
    while got < count:
        items = take()
        if items:
            if began is None:
                began = time.perf_counter()
            got += len(items) if isinstance(items, list) else 1
    return time.perf_counter() - began


def chan_recv(path, mode, count, start):
    ch = _quenzal.Channel.open(path, CAPACITY)
    return drain(ch.recv if mode == "one" else lambda: ch.recv_many(BATCH), count, start)


def spsc_send(path, mode, count, start):
    ring = _quenzal.SpscRing(path, CAPACITY)
    start()
    push = ring.push
    for _ in range(count):
        while not push(ITEM):
            pass


def spsc_recv(path, mode, count, start):
    return drain(_quenzal.SpscRing(path, CAPACITY).pop, count, start)


# ---------------------------------------------------------------- other sides

def make_end(kind, endpoint):
    """The process's end of a transport that is named, not inherited."""
    if kind == "zmq":
        import zmq
        ctx = zmq.Context.instance()
        push, addr = endpoint
        sock = ctx.socket(zmq.PUSH if push else zmq.PULL)
        sock.bind(addr) if not push else sock.connect(addr)
        return sock
    if kind == "posix_ipc":
        import posix_ipc
        return posix_ipc.MessageQueue(endpoint)
    return endpoint


def other_send(kind, endpoint, mode, count, start):
    end = make_end(kind, (True, endpoint) if kind == "zmq" else endpoint)
    start()
    if mode == "many" and kind == "faster_fifo":
        left = count
        while left:
            k = min(BATCH, left)
            end.put_many([ITEM] * k, timeout=60)
            left -= k
        return
    send = {"queue": lambda e: e.put, "pipe": lambda e: e.send_bytes, "zmq": lambda e: e.send,
            "posix_ipc": lambda e: e.send, "faster_fifo": lambda e: e.put}[kind](end)
    for _ in range(count):
        send(ITEM)


def other_recv(kind, endpoint, mode, count, start):
    end = make_end(kind, (False, endpoint) if kind == "zmq" else endpoint)
    start()
    if mode == "many" and kind == "faster_fifo":
        got = len(end.get_many(max_messages_to_get=BATCH, timeout=60))
        began = time.perf_counter()
        while got < count:
            got += len(end.get_many(max_messages_to_get=BATCH, timeout=60))
        return time.perf_counter() - began
    recv = {"queue": lambda e: e.get, "pipe": lambda e: e.recv_bytes, "zmq": lambda e: e.recv,
            "posix_ipc": lambda e: e.receive,
            # faster-fifo's get gives up after a tenth of a second by default:
            # a sender slow to start on a busy machine is waited for, as
            # the other receivers wait.
            "faster_fifo": lambda e: lambda: e.get(timeout=60)}[kind](end)
    recv()
    began = time.perf_counter()
    for _ in range(count - 1):
        recv()
    return time.perf_counter() - began


def rate_of(sender, sargs, receiver, rargs, count):
    """A measure: items per second of one run of a sender process to a
    receiver process."""
    def once():
        seconds = harness.together([(receiver, (*rargs, count)), (sender, (*sargs, count))]).values[0]
        return seconds if harness.unavailable(seconds) else count / seconds
    return once


def others(ctx, tmp):
    """(name, kind, ends, modes) of every other transport; the kind of one
    that is not here is an Unavailable."""
    rows = [("multiprocessing.Queue", "queue", lambda: ctx.Queue(), ("one",)),
            ("multiprocessing.SimpleQueue", "queue", lambda: ctx.SimpleQueue(), ("one",))]
    a, b = ctx.Pipe(duplex=False)
    pipe = [("multiprocessing.Pipe send_bytes/recv_bytes", "pipe", None, ("one",), (b, a))]
    out = []
    for name, kind, make, modes in rows:
        q = make()
        out.append((name, kind, (q, q), modes))
    out += [(name, kind, ends, modes) for name, kind, _, modes, ends in pipe]
    why = harness.missing("faster_fifo")
    if why is None:
        import faster_fifo
        q = faster_fifo.Queue(max_size_bytes=16 * 1024 * 1024)
        out.append(("faster-fifo", "faster_fifo", (q, q), ("one", "many")))
    else:
        out.append(("faster-fifo", why, None, ()))
    # posix_ipc turns the interpreter lock on where it is imported: the
    # queue is made in a process of its own.
    name = f"/qzbench{os.getpid()}"
    made = harness.missing("posix_ipc") or harness.in_own_process(make_message_queue, name)
    if harness.unavailable(made):
        out.append(("posix-ipc MessageQueue", made, None, ()))
    else:
        out.append(("posix-ipc MessageQueue", "posix_ipc", (name, name), ("one",)))
    why = harness.missing("zmq")
    if why is None:
        addr = "ipc://" + os.path.join(tmp, "zmq.sock")
        out.append(("pyzmq PUSH/PULL ipc://", "zmq", (addr, addr), ("one",)))
    else:
        out.append(("pyzmq PUSH/PULL ipc://", why, None, ()))
    return out


def make_message_queue(name):
    import posix_ipc
    mq = posix_ipc.MessageQueue(name, posix_ipc.O_CREX, max_messages=10, max_message_size=64)
    mq.close()
    return name


def unlink_message_queue(name):
    import posix_ipc
    posix_ipc.unlink_message_queue(name)


# ---------------------------------------------------------------- ping-pong

def chan_pong(paths, side, trips, start):
    a = _quenzal.Channel.open(paths[0], 16)
    b = _quenzal.Channel.open(paths[1], 16)
    mine, theirs = (a, b) if side == 0 else (b, a)
    start()
    began = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            theirs.send(ITEM)
            mine.recv_for(None)
        else:
            mine.recv_for(None)
            theirs.send(ITEM)
    return (time.perf_counter() - began) / trips


def pipe_pong(end, side, trips, start):
    start()
    began = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            end.send_bytes(ITEM)
            end.recv_bytes()
        else:
            end.recv_bytes()
            end.send_bytes(ITEM)
    return (time.perf_counter() - began) / trips


def os_pipe_pong(ends, side, trips, start):
    """One side of a byte sent back and forth over two os.pipe pipes of the
    parent: `ends` is (the parent's pid, (read fd, write fd)); seconds per
    round trip."""
    parent, fds = ends
    return pipe_via_proc(parent, fds, side, trips, start) / trips


def pong(target, args0, args1, trips):
    """A measure: seconds per round trip of one run of two processes."""
    return lambda: harness.together([(target, (args0, 0, trips)), (target, (args1, 1, trips))]).values[0]


def main():
    args = harness.parse(harness.parser(__doc__, items=300_000, trips=20_000))
    n = args.items
    ctx = harness.context()
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        measures = {}
        for mode in ("one", "many"):
            path = os.path.join(tmp, f"{mode}.chan")
            _quenzal.Channel(path, CAPACITY)
            measures[("ours", mode)] = rate_of(chan_send, (path, mode), chan_recv, (path, mode), n)
        spsc = os.path.join(tmp, "spsc")
        measures[("SpscRing push/pop", "one")] = rate_of(spsc_send, (spsc, "one"), spsc_recv, (spsc, "one"), n)
        transports = []
        message_queues = []
        for name, kind, ends, modes in others(ctx, tmp):
            transports.append((name, kind))
            if harness.unavailable(kind):
                continue
            if kind == "posix_ipc":
                message_queues.append(ends[0])
            for mode in modes:
                measures[(name, mode)] = rate_of(other_send, (kind, ends[0], mode), other_recv, (kind, ends[1], mode), n)
        # Every transport's runs in turn with ours, run by run.
        rates = harness.side_by_side(measures)
        for name in message_queues:
            harness.in_own_process(unlink_message_queue, name)

        paths = (os.path.join(tmp, "ping.chan"), os.path.join(tmp, "pong.chan"))
        for p in paths:
            _quenzal.Channel(p, 16)
        a, b = ctx.Pipe()
        ab_r, ab_w = os.pipe()
        ba_r, ba_w = os.pipe()
        parent = os.getpid()
        try:
            trips = harness.side_by_side({
                "ours": pong(chan_pong, paths, paths, args.trips),
                "Pipe": pong(pipe_pong, a, b, args.trips),
                "os.pipe": pong(os_pipe_pong, (parent, (ba_r, ab_w)), (parent, (ab_r, ba_w)), args.trips),
            }, lower=True)
        finally:
            for fd in (ab_r, ab_w, ba_r, ba_w):
                os.close(fd)

    ours = {"one": rates[("ours", "one")], "many": rates[("ours", "many")]}
    table = harness.Table(f"Channel, {n:,} items of 52 bytes, sender process -> receiver process", "items/s")
    table.figure("Channel send/recv", ours["one"])
    table.figure("Channel send_many/recv_many", ours["many"], note=f"batches of {BATCH}")
    table.row("send/recv", ours["one"], "SpscRing push/pop", rates[("SpscRing push/pop", "one")])
    for name, kind in transports:
        if harness.unavailable(kind):
            table.row("send/recv", ours["one"], name, kind)
            continue
        one, many = rates.get((name, "one")), rates.get((name, "many"))
        label = "put_many/get_many" if name == "faster-fifo" else "single item"
        if one is not None:
            table.row("send/recv", ours["one"], name, one)
            if name.startswith("multiprocessing.Queue"):
                table.row(f"send_many/recv_many of {BATCH}", ours["many"], name, one)
        if many is not None:
            table.row(f"send_many/recv_many of {BATCH}", ours["many"], f"{name} {label}", many)
    table.show()
    table = harness.Table("ping-pong between two processes, a round trip", "us", lower_is_better=True)
    us = {k: v if harness.unavailable(v) else v * 1e6 for k, v in trips.items()}
    table.row("Channel recv_for(None)", us["ours"], "multiprocessing Pipe send_bytes/recv_bytes", us["Pipe"],
              goal=1.5)
    table.row("Channel recv_for(None)", us["ours"], "a byte over two os.pipe pipes", us["os.pipe"], goal=1.5,
              note="the bare wake-up between two processes")
    table.show()


if __name__ == "__main__":
    main()

"""Channel between two processes, against what a Python user would otherwise use.

A sender process moves N items of 52 bytes to a receiver process (both
spawned fresh); the figure is items per second measured by the receiver
from the first item to the last. Single items, then batches of 256. Also a
ping-pong of one item over two channels with recv_for(None), against a Pipe
ping-pong, in microseconds a round trip. Transports that do not import on
this interpreter are printed as unavailable.

    python bench/bench_channel.py [--items N] [--trips N]
"""

import os
import tempfile
import time

import _quenzal
import harness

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


def timed(sender, sargs, receiver, rargs, count):
    """Items per second of one sender process to one receiver process, the
    best of the runs."""
    def once():
        seconds = harness.together([(receiver, (*rargs, count)), (sender, (*sargs, count))]).values[0]
        return seconds if harness.unavailable(seconds) else count / seconds
    return harness.best_of(once)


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


def pong(target, args0, args1, trips):
    """Seconds per round trip, the best of the runs."""
    return harness.best_of(lambda: harness.together([(target, (args0, 0, trips)), (target, (args1, 1, trips))])
                           .values[0], lower=True)


def main():
    args = harness.parse(harness.parser(__doc__, items=300_000, trips=20_000))
    n = args.items
    ctx = harness.context()
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        ours = {}
        for mode in ("one", "many"):
            path = os.path.join(tmp, f"{mode}.chan")
            _quenzal.Channel(path, CAPACITY)
            ours[mode] = timed(chan_send, (path, mode), chan_recv, (path, mode), n)
        spsc = timed(spsc_send, (os.path.join(tmp, "spsc"), "one"), spsc_recv, (os.path.join(tmp, "spsc"), "one"), n)
        transports = []
        for name, kind, ends, modes in others(ctx, tmp):
            if harness.unavailable(kind):
                transports.append((name, kind, kind))
                continue
            rates = {}
            for mode in modes:
                rates[mode] = timed(other_send, (kind, ends[0], mode), other_recv, (kind, ends[1], mode), n)
            if kind == "posix_ipc":
                harness.in_own_process(unlink_message_queue, ends[0])
            transports.append((name, rates.get("one"), rates.get("many")))
        paths = (os.path.join(tmp, "ping.chan"), os.path.join(tmp, "pong.chan"))
        for p in paths:
            _quenzal.Channel(p, 16)
        ours_rt = pong(chan_pong, paths, paths, args.trips)
        a, b = ctx.Pipe()
        pipe_rt = pong(pipe_pong, a, b, args.trips)

    table = harness.Table(f"Channel, {n:,} items of 52 bytes, sender process -> receiver process", "items/s")
    table.figure("Channel send/recv", ours["one"])
    table.figure("Channel send_many/recv_many", ours["many"], note=f"batches of {BATCH}")
    table.row("send/recv", ours["one"], "SpscRing push/pop", spsc)
    for name, one, many in transports:
        if isinstance(one, harness.Unavailable):
            table.row("send/recv", ours["one"], name, one)
            continue
        label = "put_many/get_many" if name == "faster-fifo" else "single item"
        if one is not None:
            table.row("send/recv", ours["one"], name, one)
            if name.startswith("multiprocessing.Queue"):
                table.row(f"send_many/recv_many of {BATCH}", ours["many"], name, one)
        if many is not None:
            table.row(f"send_many/recv_many of {BATCH}", ours["many"], f"{name} {label}", many)
    table.show()
    trips = harness.Table("ping-pong between two processes, a round trip", "us", lower_is_better=True)
    trips.row("Channel recv_for(None)", ours_rt * 1e6, "multiprocessing Pipe", pipe_rt * 1e6, goal=1.5)
    trips.show()


if __name__ == "__main__":
    main()

"""Channel between two processes, against what a Python user would otherwise use.

A sender process moves N items of 52 bytes to a receiver process (both
spawned fresh); the figure is items per second measured by the receiver
from the first item to the last. Single items, then batches of 256. Also a
ping-pong of one item over two channels with recv_for(None), against a Pipe
ping-pong, in microseconds a round trip. Transports that do not import on
this interpreter are printed as unavailable.

    python bench/bench_channel.py [--items N] [--trips N]
"""

import argparse
import multiprocessing as mp
import os
import tempfile
import time

import _quenzal

ITEM = b"m" * 52
BATCH = 256
CAPACITY = 4096


# ---------------------------------------------------------------- our sides

def chan_send(path, mode, count, go):
    ch = _quenzal.Channel.open(path, CAPACITY)
    go.wait()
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


def drain(take, count, go, out):
    """Calls `take` (an item, a list of items, or None) until `count` items
    came; times from the first."""
    go.wait()
    got, start = 0, None
    while got < count:
        items = take()
        if items:
            if start is None:
                start = time.perf_counter()
            got += len(items) if isinstance(items, list) else 1
    out.put(time.perf_counter() - start)


def chan_recv(path, mode, count, go, out):
    ch = _quenzal.Channel.open(path, CAPACITY)
    drain(ch.recv if mode == "one" else lambda: ch.recv_many(BATCH), count, go, out)


def spsc_send(path, mode, count, go):
    ring = _quenzal.SpscRing(path, CAPACITY)
    go.wait()
    push = ring.push
    for _ in range(count):
        while not push(ITEM):
            pass


def spsc_recv(path, mode, count, go, out):
    drain(_quenzal.SpscRing(path, CAPACITY).pop, count, go, out)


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


def other_send(kind, endpoint, mode, count, go):
    end = make_end(kind, (True, endpoint) if kind == "zmq" else endpoint)
    go.wait()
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


def other_recv(kind, endpoint, mode, count, go, out):
    end = make_end(kind, (False, endpoint) if kind == "zmq" else endpoint)
    go.wait()
    if mode == "many" and kind == "faster_fifo":
        got = len(end.get_many(max_messages_to_get=BATCH, timeout=60))
        start = time.perf_counter()
        while got < count:
            got += len(end.get_many(max_messages_to_get=BATCH, timeout=60))
        out.put(time.perf_counter() - start)
        return
    recv = {"queue": lambda e: e.get, "pipe": lambda e: e.recv_bytes, "zmq": lambda e: e.recv,
            "posix_ipc": lambda e: e.receive, "faster_fifo": lambda e: e.get}[kind](end)
    recv()
    start = time.perf_counter()
    for _ in range(count - 1):
        recv()
    out.put(time.perf_counter() - start)


def timed(ctx, sender, sargs, receiver, rargs, count):
    go = ctx.Event()
    out = ctx.Queue()
    r = ctx.Process(target=receiver, args=(*rargs, count, go, out))
    s = ctx.Process(target=sender, args=(*sargs, count, go))
    r.start()
    s.start()
    time.sleep(0.5)
    go.set()
    seconds = out.get(timeout=600)
    s.join()
    r.join()
    return count / seconds


def others(ctx, tmp, n):
    """(name, kind, endpoint maker, modes) of every other transport."""
    rows = [("multiprocessing.Queue", "queue", lambda: ctx.Queue(), ("one",)),
            ("multiprocessing.SimpleQueue", "queue", lambda: ctx.SimpleQueue(), ("one",))]
    a, b = ctx.Pipe(duplex=False)
    pipe = [("multiprocessing.Pipe send_bytes/recv_bytes", "pipe", None, ("one",), (b, a))]
    out = []
    for name, kind, make, modes in rows:
        q = make()
        out.append((name, kind, (q, q), modes))
    out += [(name, kind, ends, modes) for name, kind, _, modes, ends in pipe]
    try:
        import faster_fifo
        q = faster_fifo.Queue(max_size_bytes=16 * 1024 * 1024)
        out.append(("faster-fifo", "faster_fifo", (q, q), ("one", "many")))
    except ImportError:
        out.append(("faster-fifo", None, None, ()))
    try:
        import posix_ipc
        name = f"/qzbench{os.getpid()}"
        mq = posix_ipc.MessageQueue(name, posix_ipc.O_CREX, max_messages=10, max_message_size=64)
        mq.close()
        out.append(("posix-ipc MessageQueue", "posix_ipc", (name, name), ("one",)))
    except (ImportError, OSError):
        out.append(("posix-ipc MessageQueue", None, None, ()))
    try:
        import zmq  # noqa: F401
        addr = "ipc://" + os.path.join(tmp, "zmq.sock")
        out.append(("pyzmq PUSH/PULL ipc://", "zmq", (addr, addr), ("one",)))
    except ImportError:
        out.append(("pyzmq PUSH/PULL ipc://", None, None, ()))
    return out


# ---------------------------------------------------------------- ping-pong

def chan_pong(paths, side, trips, go, out):
    a = _quenzal.Channel.open(paths[0], 16)
    b = _quenzal.Channel.open(paths[1], 16)
    mine, theirs = (a, b) if side == 0 else (b, a)
    go.wait()
    start = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            theirs.send(ITEM)
            mine.recv_for(None)
        else:
            mine.recv_for(None)
            theirs.send(ITEM)
    out.put((time.perf_counter() - start) / trips)


def pipe_pong(end, side, trips, go, out):
    go.wait()
    start = time.perf_counter()
    for _ in range(trips):
        if side == 0:
            end.send_bytes(ITEM)
            end.recv_bytes()
        else:
            end.recv_bytes()
            end.send_bytes(ITEM)
    out.put((time.perf_counter() - start) / trips)


def pong(ctx, target, args0, args1, trips):
    go = ctx.Event()
    out = ctx.Queue()
    ps = [ctx.Process(target=target, args=(args0, 0, trips, go, out)),
          ctx.Process(target=target, args=(args1, 1, trips, go, out))]
    for p in ps:
        p.start()
    time.sleep(0.5)
    go.set()
    first = out.get(timeout=600)
    out.get(timeout=600)
    for p in ps:
        p.join()
    return first


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=300_000)
    parser.add_argument("--trips", type=int, default=20_000)
    args = parser.parse_args()
    n = args.items
    ctx = mp.get_context("spawn")
    with tempfile.TemporaryDirectory(prefix="quenzal-bench-") as tmp:
        ours = {}
        for mode in ("one", "many"):
            path = os.path.join(tmp, f"{mode}.chan")
            _quenzal.Channel(path, CAPACITY)
            ours[mode] = timed(ctx, chan_send, (path, mode), chan_recv, (path, mode), n)
        spsc = timed(ctx, spsc_send, (os.path.join(tmp, "spsc"), "one"), spsc_recv,
                     (os.path.join(tmp, "spsc"), "one"), n)
        table = []
        for name, kind, ends, modes in others(ctx, tmp, n):
            if kind is None:
                table.append((name, None, None))
                continue
            rates = {}
            for mode in ("one", "many"):
                if mode in modes:
                    rates[mode] = timed(ctx, other_send, (kind, ends[0], mode), other_recv, (kind, ends[1], mode), n)
            table.append((name, rates.get("one"), rates.get("many")))
        paths = (os.path.join(tmp, "ping.chan"), os.path.join(tmp, "pong.chan"))
        for p in paths:
            _quenzal.Channel(p, 16)
        ours_rt = pong(ctx, chan_pong, paths, paths, args.trips)
        a, b = ctx.Pipe()
        pipe_rt = pong(ctx, pipe_pong, a, b, args.trips)

    print(f"{n:,} items of 52 bytes, sender process -> receiver process, items/s")
    print(f"  Channel send/recv           {ours['one']:>14,.0f}")
    print(f"  Channel send_many/recv_many {ours['many']:>14,.0f}   (batches of {BATCH})")
    print(f"  SpscRing push/pop           {spsc:>14,.0f}   Channel one / SpscRing = {ours['one'] / spsc:.2f}")
    print()
    print(f"{'operation':<34} {'other transport':<44} {'ours items/s':>14} {'theirs items/s':>15} {'ratio':>8}")
    for name, one, many in table:
        if one is None and many is None:
            print(f"{'-':<34} {name:<44} {'unavailable':>14}")
            continue
        label = "put_many/get_many" if name == "faster-fifo" else "single item"
        if one is not None:
            print(f"{'send/recv':<34} {name:<44} {ours['one']:>14,.0f} {one:>15,.0f} {ours['one'] / one:>7.1f}x")
            if name.startswith("multiprocessing.Queue"):
                print(f"{'send_many/recv_many of 256':<34} {name:<44} {ours['many']:>14,.0f} {one:>15,.0f} "
                      f"{ours['many'] / one:>7.1f}x")
        if many is not None:
            print(f"{'send_many/recv_many of 256':<34} {name + ' ' + label:<44} {ours['many']:>14,.0f} "
                  f"{many:>15,.0f} {ours['many'] / many:>7.1f}x")
    print()
    print(f"ping-pong round trip: Channel recv_for(None) {ours_rt * 1e6:.1f} us, Pipe {pipe_rt * 1e6:.1f} us, "
          f"ratio {ours_rt / pipe_rt:.2f}")


if __name__ == "__main__":
    main()

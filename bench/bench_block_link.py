"""The block code end to end against what a Python user would write.

1,200-byte items from the sending half in one process to the receiving
half (the bridge over a receiver's link end) in another, across 127.0.0.1,
k=8, r=2: delivered items per second, from the moment both processes are
released to the last item delivered. Against two Python processes that do
the same with zfec and `socket` (the sender packs each block, encodes it and
sends every shard behind the same 13-byte header; the receiver collects the
shards by block and decodes once 8 of the 10 are in), and against bare UDP
of the items (sendto, recv). The Python pairs do not recover what the
kernel drops; they count what they delivered until the path goes quiet.
Best of three runs, the contenders interleaved run by run.

The halves have no Python class yet: this reaches them through the
test-only probe module, built here on first use (as the tests build it).

    python bench/bench_block_link.py [--items N] [--runs N] [--json PATH]
"""

import socket
import time

import harness
import probe_module

ITEM = 1200
K, R = 8, 2
QUIET = 0.5  # seconds without a datagram that end a Python receiver


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def items(n):
    return [i.to_bytes(4, "little") + bytes([i % 251]) * (ITEM - 4) for i in range(n)]


def receiving_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", port))
    s.settimeout(QUIET)
    return s


# ---------------------------------------------------------------- ours

def our_receiver(port, n, start):
    import _quenzal_probe
    bridge = _quenzal_probe.BlockBridgeEnd(("127.0.0.1", port))
    try:
        start()
        got = 0
        last = time.perf_counter()
        deadline = time.monotonic() + 120
        while got < n and time.monotonic() < deadline:
            served = bridge.serve()
            if served:
                got += len(served)
                last = time.perf_counter()
        return got, last
    finally:
        bridge.close()


def our_sender(port, n, start):
    import _quenzal_probe
    end = _quenzal_probe.BlockSenderEnd(("127.0.0.1", port), k=K, r=R, shard_size=ITEM + 2)
    work = items(n)
    try:
        start()
        for item in work:
            end.send(item)
        end.flush()
        # Serve the receiver's NAKs until every block is acknowledged.
        deadline = time.monotonic() + 60
        while end.acked_below != end.next_block and time.monotonic() < deadline:
            end.pump()
            time.sleep(0.0002)
        return end.acked_below == end.next_block
    finally:
        end.close()


# ---------------------------------------------------------------- zfec and socket

def zfec_receiver(port, n, start):
    import zfec
    s = receiving_socket(port)
    decoder = zfec.Decoder(K, K + R)
    blocks, done = {}, set()
    got, last = 0, time.perf_counter()
    buffer = bytearray(2048)
    start()
    try:
        while got < n:
            try:
                size = s.recv_into(buffer)
            except TimeoutError:
                break
            if size < 13 or buffer[0] != 1:
                continue
            block = int.from_bytes(buffer[1:5], "little")
            if block in done:
                continue
            shards = blocks.setdefault(block, {})
            shards[buffer[5]] = bytes(buffer[13:size])
            if len(shards) < K:
                continue
            indexes = sorted(shards)[:K]
            if indexes == list(range(K)):
                data = [shards[i] for i in indexes]
            else:
                data = decoder.decode([shards[i] for i in indexes], indexes)
            for shard in data:
                length = int.from_bytes(shard[:2], "little")
                if length:
                    _ = bytes(shard[2:2 + length])
                    got += 1
            del blocks[block]
            done.add(block)
            last = time.perf_counter()
    finally:
        s.close()
    return got, last


def zfec_sender(port, n, start):
    import zfec
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to = ("127.0.0.1", port)
    encoder = zfec.Encoder(K, K + R)
    work = items(n)
    start()
    block = 0
    for at in range(0, n, K):
        shards = [len(i).to_bytes(2, "little") + i for i in work[at:at + K]]
        length = max(len(s) for s in shards)
        shards = [s.ljust(length, b"\0") for s in shards] + [bytes(length)] * (K - len(shards))
        for index, shard in enumerate(shards + encoder.encode(shards, list(range(K, K + R)))):
            head = bytes([1]) + block.to_bytes(4, "little") + bytes([index, K, R, int(index >= K)]) + b"\1\0\0\0"
            out.sendto(head + shard, to)
        block += 1
    out.close()
    return True


# ---------------------------------------------------------------- bare UDP

def bare_receiver(port, n, start):
    s = receiving_socket(port)
    got, last = 0, time.perf_counter()
    start()
    try:
        while got < n:
            try:
                s.recv(2048)
            except TimeoutError:
                break
            got += 1
            last = time.perf_counter()
    finally:
        s.close()
    return got, last


def bare_sender(port, n, start):
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to = ("127.0.0.1", port)
    work = items(n)
    start()
    for item in work:
        out.sendto(item, to)
    out.close()
    return True


# ---------------------------------------------------------------- the table

def pair(receiver, sender, n):
    """Delivered items per second of one run, and the share delivered."""
    port = free_port()
    done = harness.together([(receiver, (port, n)), (sender, (port, n))])
    if done.unavailable:
        return done.unavailable, None
    (got, last), _ = done.values
    return got / (last - done.released), got / n


def main():
    args = harness.parse(harness.parser(__doc__, items=100_000))
    probe_module.load()
    n = args.items
    shares = {}

    def measure(name, receiver, sender):
        def run():
            rate, share = pair(receiver, sender, n)
            if share is not None:
                shares[name] = min(shares.get(name, 1.0), share)
            return rate
        return run

    no_zfec = harness.missing("zfec")
    measures = {
        "ours": measure("ours", our_receiver, our_sender),
        "zfec": (lambda: no_zfec) if no_zfec else measure("zfec", zfec_receiver, zfec_sender),
        "bare": measure("bare", bare_receiver, bare_sender),
    }
    best = harness.side_by_side(measures)
    table = harness.Table(f"{n:,} items of {ITEM} bytes, k={K}, r={R}, one process to another on 127.0.0.1",
                          "items/s")
    table.row("delivered", best["ours"], "zfec + socket in two Python processes", best["zfec"], goal=3)
    table.row("delivered", best["ours"], "bare UDP of the items (no parity, no recovery)", best["bare"], goal=0.5)
    table.show()
    delivered = harness.Table("the share of the items delivered, the lowest of the runs", "share of the items")
    for name in ("ours", "zfec", "bare"):
        if name in shares:
            delivered.figure(f"share delivered, {name}", shares[name])
    delivered.show()


if __name__ == "__main__":
    main()

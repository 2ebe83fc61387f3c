"""The block code's sending half against what a Python user would write.

1,200-byte items through the half (k=8, r=2; interleaving depth 1 and 4) to
a socket on 127.0.0.1, against a Python program that packs the same blocks
(the item's 16-bit length, the item, zero padding), encodes them with zfec
and sends each shard behind the same 13-byte header with socket.sendto, and
against bare sendto of the items (no parity at all). Items per second and
microseconds per item, best of three runs, each contender in a fresh
process of its own (zfec turns the interpreter lock back on), interleaved
run by run.

The half has no Python class yet: this reaches it through the test-only
probe module, built here on first use (as the tests build it).

    python bench/bench_block_send.py [--items N] [--runs N] [--json PATH]
"""

import socket
import threading
import time

import harness
import probe_module

ITEM = 1200
K, R = 8, 2


def sink():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def items(n):
    return [bytes([i % 251]) * ITEM for i in range(n)]


def acknowledge(probe, peer, tag, to, stop):
    """The receiving side, as little as the half needs: it reads what it can
    and acknowledges every block up to the newest it has seen, so the block
    window never holds the sender back."""
    peer.settimeout(0.05)
    buffer = bytearray(2048)
    newest, since = -1, 0
    while not stop.is_set():
        try:
            n = peer.recv_into(buffer)
        except TimeoutError:
            continue
        if n >= 13 and buffer[0] == 1:
            newest = max(newest, int.from_bytes(buffer[1:5], "little"))
            since += 1
            if since >= 32:
                since = 0
                peer.sendto(probe.control_encode({"session_tag": tag, "acked_below": newest + 1}), to)


def ours(n, depth):
    import _quenzal_probe
    peer = sink()
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    end = _quenzal_probe.BlockSenderEnd(peer.getsockname(), k=K, r=R, shard_size=ITEM + 2)
    stop = threading.Event()
    acker = threading.Thread(target=acknowledge, args=(_quenzal_probe, peer, end.tag, end.local_addr, stop))
    try:
        if depth > 1:
            # The receiver's burstiness asks for the depth: round(16 * b / 255).
            burst = round(depth * 255 / 16)
            peer.sendto(_quenzal_probe.control_encode({"session_tag": end.tag,
                                                       "path_summary": bytes([0, burst, 1, 0])}), end.local_addr)
            deadline = time.monotonic() + 5
            while end.levels[2] != depth and time.monotonic() < deadline:
                end.pump()
        if end.levels[2] != depth:
            return harness.Unavailable(f"the half did not take depth {depth}")
        work = items(n)
        acker.start()
        start = time.perf_counter()
        for item in work:
            end.send(item)
        end.flush()
        return n / (time.perf_counter() - start)
    finally:
        stop.set()
        if acker.is_alive():
            acker.join()
        end.close()
        peer.close()


def zfec_program(n):
    import zfec
    peer = sink()
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to = peer.getsockname()
    encoder = zfec.Encoder(K, K + R)
    work = items(n)
    start = time.perf_counter()
    block = 0
    for at in range(0, n, K):
        shards = [len(i).to_bytes(2, "little") + i for i in work[at:at + K]]
        length = max(len(s) for s in shards)
        shards = [s.ljust(length, b"\0") for s in shards] + [bytes(length)] * (K - len(shards))
        for index, shard in enumerate(shards + encoder.encode(shards, list(range(K, K + R)))):
            head = bytes([1]) + block.to_bytes(4, "little") + bytes([index, K, R, int(index >= K)]) + b"\1\0\0\0"
            out.sendto(head + shard, to)
        block += 1
    rate = n / (time.perf_counter() - start)
    out.close()
    peer.close()
    return rate


def bare_sendto(n):
    peer = sink()
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    to = peer.getsockname()
    work = items(n)
    start = time.perf_counter()
    for item in work:
        out.sendto(item, to)
    rate = n / (time.perf_counter() - start)
    out.close()
    peer.close()
    return rate


def main():
    args = harness.parse(harness.parser(__doc__, items=100_000))
    probe_module.load()
    n = args.items
    no_zfec = harness.missing("zfec")
    measures = {
        "depth 1": lambda: harness.in_own_process(ours, n, 1),
        "depth 4": lambda: harness.in_own_process(ours, n, 4),
        "zfec": (lambda: no_zfec) if no_zfec else (lambda: harness.in_own_process(zfec_program, n)),
        "sendto": lambda: harness.in_own_process(bare_sendto, n),
    }
    best = harness.side_by_side(measures)
    table = harness.Table(f"{n:,} items of {ITEM} bytes, k={K}, r={R}, to 127.0.0.1", "items/s")
    per_item = harness.Table("the same, time per item", "us per item", lower_is_better=True)
    for depth in ("depth 1", "depth 4"):
        table.row(f"send, {depth}", best[depth], "zfec + sendto in Python", best["zfec"], goal=3)
        table.row(f"send, {depth}", best[depth], "bare sendto (no parity)", best["sendto"], goal=0.5)
        per_item.figure(f"send, {depth}", best[depth] if harness.unavailable(best[depth]) else 1e6 / best[depth])
    table.show()
    per_item.show()


if __name__ == "__main__":
    main()

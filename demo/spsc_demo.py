"""Two processes, one ring file.

A producer process and a consumer process open the same SpscRing file by its
path and move numbered items through it: first one item per call, then packed
buffers of many items per call. The consumer checks that every number arrives
once and in order, and each phase prints its rate.

    python demo/spsc_demo.py [SCALE]     (the item counts divided by SCALE, 1 unless given)
"""

import multiprocessing as mp
import os
import struct
import sys
import tempfile
import time

import _quenzal

CAPACITY = 1024
SINGLE_ITEMS = 200_000
BUFFER_ITEMS = 2_000_000
BATCH = 256
SLOT = 64


def produce(path, mode, count, ready):
    ring = _quenzal.SpscRing(path, CAPACITY)
    ready.wait()
    if mode == "single":
        pack = struct.Struct("<Q").pack
        for n in range(count):
            item = pack(n)
            while not ring.push(item):
                pass
    else:
        n = 0
        while n < count:
            k = min(BATCH, count - n)
            data = struct.pack(f"<{k}Q", *range(n, n + k))
            off = 0
            while off < k:
                off += ring.push_buffer(data[off * 8:], 8)
            n += k


def consume(path, mode, count, ready, result):
    ring = _quenzal.SpscRing(path, CAPACITY)
    ready.wait()
    start = time.perf_counter()
    expected = 0
    unpack_from = struct.Struct("<Q").unpack_from
    if mode == "single":
        while expected < count:
            item = ring.pop()
            if item is None:
                continue
            if unpack_from(item)[0] != expected:
                result.put(("mismatch", expected, unpack_from(item)[0]))
                return
            expected += 1
    else:
        while expected < count:
            data, k = ring.pop_buffer(BATCH)
            for i in range(k):
                got = unpack_from(data, i * SLOT)[0]
                if got != expected:
                    result.put(("mismatch", expected, got))
                    return
                expected += 1
    result.put(("ok", expected, time.perf_counter() - start))


def run_phase(path, mode, count):
    ctx = mp.get_context("spawn")
    ready = ctx.Event()
    result = ctx.Queue()
    consumer = ctx.Process(target=consume, args=(path, mode, count, ready, result))
    producer = ctx.Process(target=produce, args=(path, mode, count, ready))
    consumer.start()
    producer.start()
    time.sleep(0.5)  # both sides have opened the ring by now
    ready.set()
    outcome = result.get(timeout=300)
    producer.join()
    consumer.join()
    if outcome[0] != "ok":
        print(f"{mode}: item {outcome[1]} expected, {outcome[2]} arrived", file=sys.stderr)
        return False
    _, moved, seconds = outcome
    print(f"{mode:>7}: {moved:>9,} items in order, none lost, {moved / seconds:>12,.0f} items/s")
    return True


def main():
    print(f"_quenzal {'free-threaded' if _quenzal.free_threaded else ''}; "
          f"interpreter lock {'on' if sys._is_gil_enabled() else 'off'}")
    with tempfile.TemporaryDirectory(prefix="quenzal-demo-") as tmp:
        ok = True
        scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
        for mode, count in (("single", SINGLE_ITEMS // scale), ("buffer", BUFFER_ITEMS // scale)):
            path = os.path.join(tmp, f"{mode}.ring")
            print(f"{mode:>7}: producer and consumer processes share {path}")
            ok = run_phase(path, mode, count) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

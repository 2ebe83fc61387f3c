"""Per-call costs of the calls this round's mends guard, timed the same way
in both trees: best of 5 runs of 100,000 calls (or round trips), one
process, no peer. Prints one JSON object: call -> nanoseconds."""
import json
import os
import sys
import tempfile
import time

import _quenzal as q

N = 100_000


def best(fn, runs=5, calls=N):
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return round(min(out) / calls * 1e9, 1)


def round_trips(send, recv):
    def go():
        for _ in range(N):
            send()
            recv()
    return go


def main():
    d = tempfile.mkdtemp(dir="/dev/shm")
    res = {}
    item = b"12345678"
    try:
        ring = q.Ring(os.path.join(d, "ring"), 1024)
        p, c = ring.register_producer(), ring.register_consumer()
        res["Ring.send + recv"] = best(round_trips(lambda: ring.send(p, item), lambda: ring.recv(c)))

        cap = q.CapacityRing(os.path.join(d, "cap"), 1024)
        p2, c2 = cap.register_producer(), cap.register_consumer()
        res["CapacityRing.send + recv"] = best(round_trips(lambda: cap.send(p2, item), lambda: cap.recv(c2)))
        cap.morph_to(2048)
        res["CapacityRing.send + recv, after a resize"] = best(
            round_trips(lambda: cap.send(p2, item), lambda: cap.recv(c2)))

        loc = q.LocaleRing(os.path.join(d, "loc"), 1024)
        p3, c3 = loc.register_producer(), loc.register_consumer()
        res["LocaleRing.send + recv (file)"] = best(round_trips(lambda: loc.send(p3, item), lambda: loc.recv(c3)))
        loc.migrate_to("anon")
        res["LocaleRing.send + recv (anon)"] = best(round_trips(lambda: loc.send(p3, item), lambda: loc.recv(c3)))

        aq = q.AdaptiveQueue(os.path.join(d, "aq"), capacity=1024)
        res["AdaptiveQueue.send + recv"] = best(round_trips(lambda: aq.send(item), aq.recv))

        arc = q.SharedArc(os.path.join(d, "arc"), b"value\0\0\0")
        res["SharedArc.get"] = best(lambda: [arc.get() for _ in range(N)])
        spot = os.path.join(d, "arc2")

        def make_and_drop():
            for _ in range(N // 20):
                a = q.SharedArc(spot, b"value\0\0\0")
                del a
        res["SharedArc made and dropped"] = best(make_and_drop, calls=N // 20)

        sem = q.Semaphore(os.path.join(d, "sem"), 2)

        def permits():
            for _ in range(N):
                with sem.acquire_for(5.0):
                    pass
        res["Semaphore.acquire_for + release"] = best(permits)

        topo = q.TopologyMap(os.path.join(d, "topo"), 8)
        res["TopologyMap.record_send"] = best(lambda: [topo.record_send(0, 1) for _ in range(N)])

        h = q.HandleTable(os.path.join(d, "handles"), 1024)
        res["HandleTable.insert + remove"] = best(lambda: [h.remove(h.insert(b"v")) for _ in range(N)])
        del ring, cap, loc, aq, arc, sem, topo, h
    finally:
        import shutil
        shutil.rmtree(d, ignore_errors=True)
    print(json.dumps(res))


if __name__ == "__main__":
    sys.exit(main())

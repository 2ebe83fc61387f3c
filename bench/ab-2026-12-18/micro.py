"""Per-call costs of the calls this round's mends guard, timed the same way
in both trees: best of 5 runs of 200,000 calls, one process, no peer."""
import os, tempfile, time, json
import _quenzal as q

N = 200_000

def best(fn, runs=5):
    out = []
    for _ in range(runs):
        t = time.perf_counter(); fn(); out.append(time.perf_counter() - t)
    return min(out) / N * 1e9

def main():
    d = tempfile.mkdtemp(dir="/dev/shm")
    res = {}
    try:
        v = q.Vec(os.path.join(d, "vec"), N, 8)
        item = b"12345678"
        def pushes():
            v.clear()
            p = v.push
            for _ in range(N):
                p(item)
        res["Vec.push"] = best(pushes)
        g = v.get
        res["Vec.get"] = best(lambda: [g(i) for i in range(N)])
        s = v.set
        res["Vec.set"] = best(lambda: [s(i, item) for i in range(N)])
        h = q.HandleTable(os.path.join(d, "handles"), 1024)
        def insrem():
            ins, rem = h.insert, h.remove
            for _ in range(N):
                rem(ins(b"v"))
        res["HandleTable.insert + remove"] = best(insrem)
        hs = [h.insert(b"v") for _ in range(512)]
        def gets():
            hg = h.get
            for i in range(N):
                hg(hs[i & 511])
        res["HandleTable.get"] = best(gets)
        t = q.TopologyMap(os.path.join(d, "topo"), 16)
        rs = t.record_send
        res["TopologyMap.record_send"] = best(lambda: [rs(i & 15, (i >> 4) & 15) for i in range(N)])
        r = q.Ring(os.path.join(d, "ring"), 1024)
        pr, co = r.register_producer(), r.register_consumer()
        def ring():
            sd, rv = r.send, r.recv
            for _ in range(N):
                sd(pr, item); rv(co)
        res["Ring.send + recv"] = best(ring)
        lr = q.LocaleRing(os.path.join(d, "loc"), 1024)
        lp, lc = lr.register_producer(), lr.register_consumer()
        def loc():
            sd, rv = lr.send, lr.recv
            for _ in range(N):
                sd(lp, item); rv(lc)
        res["LocaleRing.send + recv"] = best(loc)
    finally:
        import shutil; shutil.rmtree(d, ignore_errors=True)
    print(json.dumps(res))

main()

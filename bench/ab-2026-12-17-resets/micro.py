"""Per-call costs of the calls a reset gate or a layout check now guards,
timed the same way in both trees: best of 5 runs of 200,000 calls."""
import os, sys, tempfile, time, json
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
        f = q.BlockedBloomFilter(os.path.join(d, "bloom"), 1 << 20, 7)
        keys = [b"k%d" % i for i in range(N)]
        ins, con = f.insert, f.contains
        res["BlockedBloomFilter.insert"] = best(lambda: [ins(k) for k in keys])
        res["BlockedBloomFilter.contains"] = best(lambda: [con(k) for k in keys])
        ch = q.VersionChain(os.path.join(d, "chain"), 4096)
        def pushes():
            ch.clear()
            for v in range(1, N + 1):
                if v % 4096 == 0:
                    ch.clear()
                ch.push(v, b"v" * 44)
        res["VersionChain.push"] = best(pushes)
        t = q.TimePointTile(os.path.join(d, "tile"))
        p = b"p" * 16
        res["TimePointTile.insert + remove"] = best(lambda: [t.remove(t.insert(v, p)) for v in range(N)])
        h = q.HandleTable(os.path.join(d, "handles"), 1024)
        def insrem():
            for v in range(N):
                h.remove(h.insert(b"v"))
        res["HandleTable.insert + remove"] = best(insrem)
        hs = [h.insert(b"v") for v in range(512)]
        def gets():
            g = h.get
            for i in range(N):
                g(hs[i & 511])
        res["HandleTable.get"] = best(gets)
    finally:
        import shutil; shutil.rmtree(d, ignore_errors=True)
    print(json.dumps(res))

main()

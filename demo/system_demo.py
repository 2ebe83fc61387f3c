"""Several processes sharing several structures at once, by path.

Two producer processes feed numbered jobs through one `Ring` to three worker
processes. Each worker squares its jobs and writes every result into its own
slot of a `Slab`, records each job in a `Histogram` (whose total is the count
of jobs done) and its number in a `HyperLogLog`, and wakes the coordinator
through a `Condvar` after every batch. The coordinator shows the progress
while it waits, tells every worker to stop through a `BroadcastRing`, and then
checks the work: every result present and right (nothing lost), the total
exactly the number of jobs (nothing done twice), the distinct count within
the sketch's error. Every file lives in a temporary directory removed at the
end.

    python demo/system_demo.py [JOBS]     (500,000 jobs unless given)
"""

import multiprocessing as mp
import struct
import sys
import tempfile
import time

import _quenzal as qz

# Read at import, so the spawned processes (given this one's arguments) agree.
JOBS = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
PRODUCERS = 2
WORKERS = 3
BATCH = 256
RING_CAPACITY = 4096
COST_BOUNDS = [100, 1_000, 10_000, 100_000]


def paths(d):
    return {name: f"{d}/{name}" for name in ("jobs", "results", "costs", "seen", "done", "control")}


def producer(p, k):
    ring = qz.Ring(p["jobs"], RING_CAPACITY, max_producers=PRODUCERS, max_consumers=WORKERS)
    me = ring.register_producer()
    ids = range(k, JOBS, PRODUCERS)  # producer k sends every PRODUCERS-th job
    data = b"".join(struct.pack("<Q", n) for n in ids)
    off = 0
    while off < len(data):
        sent = ring.send_buffer(me, data[off:off + 8 * BATCH], 8)
        if sent == 0:
            time.sleep(0)  # the ring is full: let the workers run
        off += 8 * sent


def worker(p):
    ring = qz.Ring(p["jobs"], RING_CAPACITY, max_producers=PRODUCERS, max_consumers=WORKERS)
    me = ring.register_consumer()
    results = qz.Slab(p["results"], JOBS, 8)
    costs = qz.Histogram(p["costs"], COST_BOUNDS)
    seen = qz.HyperLogLog(p["seen"])
    done = qz.Condvar(p["done"])
    control = qz.BroadcastRing(p["control"], 16)
    stop = control.register_consumer()
    unpack = struct.Struct("<Q").unpack_from
    while True:
        items = ring.recv_many(me, BATCH)
        if not items:
            if control.recv(stop) is not None:  # the coordinator says every job is done
                return
            time.sleep(0.0002)
            continue
        ids = [unpack(item)[0] for item in items]
        for n in ids:
            results.set(n, struct.pack("<Q", n * n))
        costs.record_many([n % 100_001 for n in ids])
        seen.insert_many([item[:8] for item in items])
        done.notify_all()


def main():
    ctx = mp.get_context("spawn")
    with tempfile.TemporaryDirectory(prefix="quenzal-demo-") as d:
        p = paths(d)
        qz.Ring(p["jobs"], RING_CAPACITY, max_producers=PRODUCERS, max_consumers=WORKERS)
        results = qz.Slab(p["results"], JOBS, 8)
        costs = qz.Histogram(p["costs"], COST_BOUNDS)
        seen = qz.HyperLogLog(p["seen"])
        done = qz.Condvar(p["done"])
        control = qz.BroadcastRing(p["control"], 16)

        print(f"{PRODUCERS} producers -> Ring -> {WORKERS} workers -> Slab, Histogram, HyperLogLog; "
              f"{JOBS:,} jobs", flush=True)
        workers = [ctx.Process(target=worker, args=(p,), daemon=True) for _ in range(WORKERS)]
        for w in workers:
            w.start()
        try:
            run(p, ctx, workers, results, costs, seen, done, control)
        finally:
            for w in workers:  # on a failure, no worker outlives the demo
                if w.is_alive():
                    w.terminate()
                    w.join()


def run(p, ctx, workers, results, costs, seen, done, control):
    if control.wait_for_consumers(WORKERS, 60.0) < WORKERS:
        sys.exit("the workers did not start")
    start = time.perf_counter()
    producers = [ctx.Process(target=producer, args=(p, k), daemon=True) for k in range(PRODUCERS)]
    for q in producers:
        q.start()

    deadline = time.monotonic() + 120
    shown = 0.0
    while costs.total_count < JOBS:
        done.wait_for(lambda: costs.total_count >= JOBS, timeout=0.2)
        now = time.monotonic()
        if now - shown >= 0.2:
            shown = now
            n = costs.total_count
            print(f"\r  {n:>9,} of {JOBS:,} jobs done ({n / (time.perf_counter() - start):,.0f} jobs/s)",
                  end="", flush=True)
        if now > deadline or any(proc.exitcode not in (None, 0) for proc in producers + workers):
            sys.exit("\na process failed before the end")
    elapsed = time.perf_counter() - start
    print(f"\r  {JOBS:>9,} of {JOBS:,} jobs done{' ' * 20}")

    control.push(b"stop")  # every registered worker reads it
    for proc in producers + workers:
        proc.join(30)
        if proc.exitcode != 0:
            sys.exit(f"a process ended with {proc.exitcode}")

    started = time.perf_counter()
    raw = results.read_range(0, JOBS)
    wrong = sum(1 for n, (r,) in enumerate(struct.iter_unpack("<Q", raw)) if r != n * n)
    check_s = time.perf_counter() - started
    estimate = seen.estimate()
    print(f"jobs through the Ring into the Slab: {JOBS / elapsed:>12,.0f} jobs/s "
          f"({JOBS:,} in {elapsed:.2f} s, {PRODUCERS} producers, {WORKERS} workers)")
    print(f"results read back from the Slab:      {JOBS / check_s:>12,.0f} results/s; "
          f"{JOBS - wrong:,} of {JOBS:,} right" + ("" if wrong == 0 else "  <-- LOST OR WRONG"))
    print(f"jobs counted by the Histogram:        {costs.total_count:>12,} "
          + ("(each exactly once)" if costs.total_count == JOBS else "<-- NOT EACH ONCE"))
    print(f"distinct jobs by the HyperLogLog:     {estimate:>12,.0f} "
          f"({abs(estimate - JOBS) / JOBS:.2%} from the truth)")
    ok = wrong == 0 and costs.total_count == JOBS and abs(estimate - JOBS) < 0.03 * JOBS
    print("nothing lost, nothing twice" if ok else "CHECK FAILED")
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()

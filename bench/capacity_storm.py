"""A CapacityRing's consumers under a storm of resizes: what they receive, and
how long they can go without an item.

PRODUCERS producer processes, CONSUMERS consumer processes and MORPHERS
processes that call morph_to (128, 256, 64 in turn, or --sizes) as fast as
they can for SECONDS, all pinned to two processors (the first two this process
may use, or QZ_STORM_CPUS); with --busy, two more processes spin on those
processors the whole time; with --slow MS, consumer 0 sleeps MS milliseconds
between its calls (the others loop); with --lag L, consumer 0 turns away for
L seconds every two seconds (other work of its own, not counted below) and
comes back behind the resizes made meanwhile; with --batch B, each producer
sends with send_many of B items. The ring's files are made in --dir (the
file system matters: each resize creates and removes a family of files).
Printed, for the storm only:

    items/s              items each consumer received per second (consumer 0 first)
    morphs/s             resize calls per second
    full                 the share of the resize calls answered "Ring(Full)"
                         (64 superseded backings wait to be drained)
    longest call         consumer 0's longest recv_many, wall clock and processor time
                         (the rest of the wall time is time off the processor)
    p99, p99.9 call      the 99th and 99.9th percentiles of its calls' wall time
    longest gap          its longest stretch between two calls that took items
    longest send         the longest send (send_many), wall clock, and where
                         its time went: processor time, the times the thread
                         gave the processor up (blocked) or had it taken
                         (preempted), and the resizes made meanwhile (a send
                         follows each to the current backing, attaching it)

A run in which an item is lost, repeated, or taken by a consumer after a
later item of the same producer fails. The report's figures
(bench_capacity_ring.py) come from storm() with one producer, one consumer,
no spinners and no lag; the flags here try the harder cases by hand:

    python bench/capacity_storm.py [--seconds S] [--producers N] [--consumers N] [--morphers N]
        [--slow MS] [--batch B] [--sizes 128,256,64,32] [--busy] [--lag L] [--dir D] [--runs N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

# Each item: the producer's id and its sequence number.
# The record's resize count (a u64 at offset 16 of P.cap.gen.bin) before and
# after each call tells how many resizes the longest one had to follow.
PRODUCER = """
import os, resource, struct, sys, time, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 64, int(sys.argv[4]), int(sys.argv[5]))
record = os.open(sys.argv[1] + ".cap.gen.bin", os.O_RDONLY)
resizes = lambda: struct.unpack("<Q", os.pread(record, 8, 16))[0]
index, batch = int(sys.argv[3]), int(sys.argv[6])
me = r.register_producer()  # ids belong to the process that registers them
end = time.monotonic() + float(sys.argv[2])
i = 0
longest = (0.0, 0.0, 0, 0, 0)
while time.monotonic() < end:
    items = [struct.pack("<QQ", index, i + k) for k in range(batch)]
    u0, m0, t0, c0 = resource.getrusage(resource.RUSAGE_THREAD), resizes(), time.monotonic(), time.thread_time()
    n = r.send_many(me, items) if batch > 1 else int(r.send(me, items[0]))
    t1, c1, m1, u1 = time.monotonic(), time.thread_time(), resizes(), resource.getrusage(resource.RUSAGE_THREAD)
    if t1 - t0 > longest[0]:
        longest = (t1 - t0, c1 - c0, u1.ru_nvcsw - u0.ru_nvcsw, u1.ru_nivcsw - u0.ru_nivcsw, m1 - m0)
    i += n
    if n < batch:
        time.sleep(0.00005)
print(i, *longest)
"""

# Runs through the storm, then until the parent has written what every
# producer sent (SENT) and nothing has come for a second.
CONSUMER = """
import os, struct, sys, time, _quenzal
path, storm, deadline, lag, slow = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
producers, consumers = int(sys.argv[7]), int(sys.argv[8])
r = _quenzal.CapacityRing.open(path, 64, producers, consumers)
me = r.register_consumer()  # ids belong to the process that registers them
start = time.monotonic()
next_lag = start + 2
got = in_storm = out_of_order = 0
last = [-1] * producers
count, total = [0] * producers, [0] * producers
longest_call = longest_cpu = longest_gap = 0.0
last_item = start
calls = []
done_at = None
while time.monotonic() < start + deadline:
    if lag and time.monotonic() >= next_lag:
        time.sleep(lag)
        next_lag = time.monotonic() + 2
        last_item = time.monotonic()
    t0, c0 = time.monotonic(), time.thread_time()
    items = r.recv_many(me, 64)
    t1, c1 = time.monotonic(), time.thread_time()
    storming = t1 - start < storm
    if storming:
        longest_call = max(longest_call, t1 - t0)
        longest_cpu = max(longest_cpu, c1 - c0)
        calls.append(t1 - t0)
    if items:
        if storming:
            longest_gap = max(longest_gap, t1 - last_item)
        last_item = t1
        for item in items:
            p, seq = struct.unpack_from("<QQ", item)
            out_of_order += seq <= last[p]
            last[p] = seq
            count[p] += 1
            total[p] += seq
            got += 1
        if storming:
            in_storm = got
    elif done_at is None and os.path.exists(path + ".sent"):
        done_at = t1
    if done_at is not None and t1 - last_item > 1.0 and t1 - done_at > 1.0:
        break
    if slow:
        time.sleep(slow)
    elif not items:
        time.sleep(0.00005)
calls.sort()
p99, p999 = calls[int(len(calls) * 0.99)], calls[int(len(calls) * 0.999)]
print(in_storm, out_of_order, longest_call, longest_cpu, longest_gap, p99, p999)
print(*count)
print(*total)
"""

MORPHER = """
import sys, time, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
sizes = [int(s) for s in sys.argv[3].split(",")]
end = time.monotonic() + float(sys.argv[2])
i = full = failed = 0
while time.monotonic() < end:
    try:
        r.morph_to(sizes[i % len(sizes)])
    except OSError as e:
        full += str(e) == "resizing: Ring(Full)"
        failed += str(e) != "resizing: Ring(Full)"
    i += 1
print(i, full, failed)
"""


def two_processors():
    """The command prefix that pins a process to the first two processors this
    one may use (none without taskset)."""
    if subprocess.run(["which", "taskset"], capture_output=True).returncode != 0:
        return []
    cpus = sorted(os.sched_getaffinity(0))[:2]
    return ["taskset", "-c", ",".join(map(str, cpus))]


def spawn(code, *args, pin):
    return subprocess.Popen([*pin, sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def storm(directory, seconds, morphers, busy, lag, pin, producers=1, consumers=1, slow_ms=0.0, batch=1,
          sizes=(128, 256, 64), check=True):
    """One storm's figures; an item lost, repeated or out of order ends the
    run (SystemExit), or with check=False is described under "fault"."""
    import _quenzal

    with tempfile.TemporaryDirectory(dir=directory) as d:
        path = os.path.join(d, "ring")
        ring = _quenzal.CapacityRing(path, 64, producers, consumers)
        procs = [spawn("while True: pass", pin=pin) for _ in range(2 if busy else 0)]
        spinning = len(procs)
        try:
            # The consumers run until every item sent has come out, once, and
            # in each producer's order.
            cons = [spawn(CONSUMER, path, seconds, seconds + 300, lag if c == 0 else 0.0,
                          slow_ms / 1e3 if c == 0 else 0.0, c, producers, consumers, pin=pin)
                    for c in range(consumers)]
            prods = [spawn(PRODUCER, path, seconds, p, producers, consumers, batch, pin=pin)
                     for p in range(producers)]
            morphs = [spawn(MORPHER, path, seconds, ",".join(map(str, sizes)), pin=pin) for _ in range(morphers)]
            procs += cons + prods + morphs

            def outputs(group):
                outs = []
                for p in group:
                    out, err = p.communicate(timeout=seconds + 600)
                    if p.returncode != 0:
                        raise SystemExit(f"a process failed:\n{err}")
                    outs.append(out.split("\n"))
                return outs

            sent = [out[0].split() for out in outputs(prods)]
            with open(path + ".sent", "w") as f:
                f.write("\n")
            got = [[line.split() for line in out[:3]] for out in outputs(cons)]
            morphed = [out[0].split() for out in outputs(morphs)]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
    out_of_order = sum(int(g[0][1]) for g in got)
    faults = []
    for p in range(producers):
        n = int(sent[p][0])
        count = sum(int(g[1][p]) for g in got)
        total = sum(int(g[2][p]) for g in got)
        if count != n or total != n * (n - 1) // 2:
            faults.append(f"producer {p}: {n} items sent, {count} received (their numbers add up to {total}, "
                          f"{n * (n - 1) // 2} sent)")
    if out_of_order:
        faults.append(f"{out_of_order} items taken after a later one of their producer")
    if faults and check:
        raise SystemExit("; ".join(faults))
    calls = sum(int(m[0]) for m in morphed)
    first = [float(x) for x in got[0][0][2:]]
    longest_send = max((tuple(float(x) for x in s[1:]) for s in sent), default=(0.0, 0.0, 0, 0, 0))
    return {
        "items/s": int(got[0][0][0]) / seconds,
        "consumers items/s": [int(g[0][0]) / seconds for g in got],
        "morphs/s": calls / seconds,
        "full": sum(int(m[1]) for m in morphed) / calls if calls else 0.0,
        "call ms": first[0] * 1e3, "call cpu ms": first[1] * 1e3, "gap ms": first[2] * 1e3,
        "p99 ms": first[3] * 1e3, "p999 ms": first[4] * 1e3,
        "send ms": longest_send[0] * 1e3, "send cpu ms": longest_send[1] * 1e3,
        "send blocked": int(longest_send[2]), "send preempted": int(longest_send[3]),
        "send resizes": int(longest_send[4]),
        "fault": "; ".join(faults),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--producers", type=int, default=1)
    parser.add_argument("--consumers", type=int, default=1)
    parser.add_argument("--morphers", type=int, default=3)
    parser.add_argument("--slow", type=float, default=0.0, help="consumer 0's sleep between calls, in ms")
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--sizes", default="128,256,64")
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--lag", type=float, default=0.0)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    pin = two_processors()
    if pin and os.environ.get("QZ_STORM_CPUS"):
        pin[-1] = os.environ["QZ_STORM_CPUS"]
    sizes = tuple(int(s) for s in args.sizes.split(","))
    print(f"{args.producers} producers (batches of {args.batch}), {args.consumers} consumers"
          f"{f' (consumer 0 sleeping {args.slow:g} ms between calls)' if args.slow else ''}, "
          f"{args.morphers} morphers ({args.sizes}) for {args.seconds:g} s on processors "
          f"{pin[-1] if pin else '(all)'}{', two of them kept busy' if args.busy else ''}"
          f"{f', consumer 0 away {args.lag:g} s in every 2' if args.lag else ''}; "
          f"files in {args.dir or tempfile.gettempdir()}")
    print(f"{'run':>3} {'items/s':>21} {'morphs/s':>9} {'full':>6} {'longest call ms':>16} {'(cpu ms)':>9} "
          f"{'p99 ms':>7} {'p99.9 ms':>9} {'longest gap ms':>15} {'longest send ms':>16} {'(cpu ms':>8} "
          f"{'blocked':>8} {'preempted':>10} {'resizes)':>9}")
    faults = 0
    for run in range(1, args.runs + 1):
        r = storm(args.dir, args.seconds, args.morphers, args.busy, args.lag, pin, args.producers, args.consumers,
                  args.slow, args.batch, sizes, check=False)
        rates = " ".join(f"{x:,.0f}" for x in r["consumers items/s"])
        print(f"{run:>3} {rates:>21} {r['morphs/s']:>9,.0f} {r['full']:>6.1%} {r['call ms']:>16.1f} "
              f"{r['call cpu ms']:>9.1f} {r['p99 ms']:>7.2f} {r['p999 ms']:>9.2f} {r['gap ms']:>15.1f} "
              f"{r['send ms']:>16.1f} {r['send cpu ms']:>8.1f} {r['send blocked']:>8} {r['send preempted']:>10} "
              f"{r['send resizes']:>9}")
        if r["fault"]:
            print(f"    FAILED: {r['fault']}")
            faults += 1
    if faults:
        raise SystemExit(f"{faults} of {args.runs} runs lost, repeated or reordered items")


if __name__ == "__main__":
    main()

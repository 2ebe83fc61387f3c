"""A CapacityRing consumer under a storm of resizes: what it receives, and how
long it can go without an item.

One producer, one consumer and MORPHERS processes that call morph_to (128,
256, 64 in turn) as fast as they can for SECONDS, all pinned to two
processors (the first two this process may use, or QZ_STORM_CPUS); with --busy, two more processes spin
on those processors the whole time; with --lag L, the consumer turns away
for L seconds every two seconds (other work of its own, not counted below)
and comes back behind the resizes made meanwhile. The ring's files are made in --dir (the
file system matters: each resize creates and removes a family of files).
Printed, for the storm only:

    consumer items/s     items received per second
    morphs/s             resizes installed or refused, per second
    longest call         the longest recv_many, wall clock and processor time
                         (the rest of the wall time is time off the processor)
    p99, p99.9 call      the 99th and 99.9th percentiles of a call's wall time
    longest gap          the longest stretch between two calls that took items

A run in which an item is lost, repeated or out of order fails. The
report's figures (bench_capacity_ring.py) come from storm() with no spinners
and no lag; the flags here try the harder cases by hand:

    python bench/capacity_storm.py [--seconds S] [--morphers N] [--busy] [--lag L] [--dir D] [--runs N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap

PRODUCER = """
import struct, sys, time, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
end = time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < end:
    if r.send(0, struct.pack("<Q", i)):
        i += 1
    else:
        time.sleep(0.00005)
print(i)
"""

CONSUMER = """
import struct, sys, time, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
storm, tail, lag = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
start = time.monotonic()
next_lag = start + 2
got = in_storm = out_of_order = 0
longest_call = longest_cpu = longest_gap = 0.0
last_item = start
calls = []
while time.monotonic() < start + storm + tail:
    if lag and time.monotonic() >= next_lag:
        time.sleep(lag)
        next_lag = time.monotonic() + 2
        last_item = time.monotonic()
    t0, c0 = time.monotonic(), time.thread_time()
    items = r.recv_many(0, 64)
    t1, c1 = time.monotonic(), time.thread_time()
    storming = t1 - start < storm
    if storming:
        longest_call = max(longest_call, t1 - t0)
        longest_cpu = max(longest_cpu, c1 - c0)
        calls.append(t1 - t0)
    if not items:
        time.sleep(0.00005)
        continue
    if storming:
        longest_gap = max(longest_gap, t1 - last_item)
    last_item = t1
    for item in items:
        out_of_order += struct.unpack_from("<Q", item)[0] != got
        got += 1
    if storming:
        in_storm = got
calls.sort()
p99, p999 = calls[int(len(calls) * 0.99)], calls[int(len(calls) * 0.999)]
print(in_storm, got, out_of_order, longest_call, longest_cpu, longest_gap, p99, p999)
"""

MORPHER = """
import sys, time, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
end = time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < end:
    try:
        r.morph_to((128, 256, 64)[i % 3])
    except OSError:
        pass
    i += 1
print(i)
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


def storm(directory, seconds, morphers, busy, lag, pin):
    import _quenzal

    tail = 3.0
    with tempfile.TemporaryDirectory(dir=directory) as d:
        path = os.path.join(d, "ring")
        ring = _quenzal.CapacityRing(path, 64)
        ring.register_producer()
        ring.register_consumer()
        procs = [spawn("while True: pass", pin=pin) for _ in range(2 if busy else 0)]
        spinning = len(procs)
        try:
            # The producer stops a second before the consumer, which takes
            # the rest: every item sent must come out, once, in order.
            procs.append(spawn(CONSUMER, path, seconds, tail, lag, pin=pin))
            procs.append(spawn(PRODUCER, path, seconds + tail - 1, pin=pin))
            procs += [spawn(MORPHER, path, seconds, pin=pin) for _ in range(morphers)]
            outs = []
            for p in procs[spinning:]:
                out, err = p.communicate(timeout=seconds + 300)
                if p.returncode != 0:
                    raise SystemExit(f"a process failed:\n{err}")
                outs.append(out.split())
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
    in_storm, got, out_of_order = (int(x) for x in outs[0][:3])
    call, cpu, gap, p99, p999 = (float(x) for x in outs[0][3:])
    sent = int(outs[1][0])
    if got != sent or out_of_order:
        raise SystemExit(f"{sent} items sent, {got} received, {out_of_order} out of order")
    morphs = sum(int(o[0]) for o in outs[2:])
    return {
        "items/s": in_storm / seconds, "morphs/s": morphs / seconds, "call ms": call * 1e3,
        "call cpu ms": cpu * 1e3, "gap ms": gap * 1e3, "p99 ms": p99 * 1e3, "p999 ms": p999 * 1e3,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--morphers", type=int, default=3)
    parser.add_argument("--busy", action="store_true")
    parser.add_argument("--lag", type=float, default=0.0)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    pin = two_processors()
    if pin and os.environ.get("QZ_STORM_CPUS"):
        pin[-1] = os.environ["QZ_STORM_CPUS"]
    print(f"{args.morphers} morphers for {args.seconds:g} s on processors {pin[-1] if pin else '(all)'}"
          f"{', two of them kept busy' if args.busy else ''}"
          f"{f', the consumer away {args.lag:g} s in every 2' if args.lag else ''}; "
          f"files in {args.dir or tempfile.gettempdir()}")
    print(f"{'run':>3} {'items/s':>10} {'morphs/s':>9} {'longest call ms':>16} {'(cpu ms)':>9} "
          f"{'p99 ms':>7} {'p99.9 ms':>9} {'longest gap ms':>15}")
    for run in range(1, args.runs + 1):
        r = storm(args.dir, args.seconds, args.morphers, args.busy, args.lag, pin)
        print(f"{run:>3} {r['items/s']:>10,.0f} {r['morphs/s']:>9,.0f} {r['call ms']:>16.1f} "
              f"{r['call cpu ms']:>9.1f} {r['p99 ms']:>7.2f} {r['p999 ms']:>9.2f} {r['gap ms']:>15.1f}")


if __name__ == "__main__":
    main()

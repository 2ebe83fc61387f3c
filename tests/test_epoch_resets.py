"""Resets of a VersionChain and a TimePointTile in place, under callers that
push, insert and remove on threads and in other processes, with callers
and resetters stopped (SIGSTOP) and killed (SIGKILL) meanwhile: every call
acknowledged after a reset reads back as made, and the structure stays
whole."""

import os
import random
import signal
import struct
import time

import pytest

from helpers import Patience, SharedCount, end_processes, finish, oserror, rounds, spawn, together

CAPACITY = 4096
MINE_TILE = (7, b"mine")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "f")


# One caller's loop, run on a thread until the file `stop` exists. A pusher
# pushes the monotonic clock's reading (so that pushers of every process race
# for the front); an inserter inserts, reads its place a while and removes
# it again, and opens the tile again when a reset refused its handle. An
# open that meets a reset under way waits for it. `wrong` gets what a call
# raised that it may not.
CALLERS = """
import os, time, _quenzal as q

def pusher(path, stop, wrong):
    c = q.VersionChain.open(path, {capacity})
    allowed = ("writing a version: NonMonotonicVersion", "writing a version: Full")
    n = 0
    while n % 64 or not os.path.exists(stop):
        n += 1
        try:
            c.push(time.monotonic_ns(), b"pushed")
        except OSError as e:
            if str(e) not in allowed:
                wrong(str(e))

def inserter(path, stop, wrong):
    t = q.TimePointTile.open(path)
    n = 0
    while n % 64 or not os.path.exists(stop):
        n += 1
        try:
            lane = t.insert(1, b"theirs")
            for _ in range(8):  # held a while: a reset may come meanwhile
                t.at(lane)
            t.remove(lane)
        except OSError as e:
            if "LayoutMismatch" in str(e):  # a reset since this handle was opened
                t = q.TimePointTile.open(path)
            elif str(e) != "inserting: Full":
                wrong(str(e))
""".format(capacity=CAPACITY)

# One reset and one call acknowledged after it, read back at once: None when
# it read back as made (or the call found no room), else what it read back.
RESET_ONCE = """
def chain_once(q, path):
    r = q.VersionChain.reset(path, {capacity})
    while True:
        v = time.monotonic_ns()
        try:
            r.push(v, b"mine")
            break
        except OSError as e:
            if str(e) == "writing a version: Full":
                return None
            if str(e) != "writing a version: NonMonotonicVersion":
                return str(e)
    try:
        got = r.read_at(v)
    except OSError as e:
        return str(e)
    return None if got == b"mine" else repr(got)

def tile_once(q, path):
    r = q.TimePointTile.reset(path)
    try:
        lane = r.insert(*{mine})
    except OSError as e:
        return None if str(e) == "inserting: Full" else str(e)
    time.sleep(0.0002)  # the callers go on meanwhile
    got = r.at(lane)
    r.remove(lane)
    return None if got == {mine} else repr(got)
""".format(capacity=CAPACITY, mine=MINE_TILE)

CALLER_PROCESS = CALLERS + """
import sys, threading
kind, path, stop = sys.argv[1], sys.argv[2], sys.argv[3]
def wrong(text):
    print(text, flush=True)
def calling():
    try:
        (pusher if kind == "chain" else inserter)(path, stop, wrong)
    except BaseException as e:
        wrong(repr(e))
threads = [threading.Thread(target=calling) for _ in range(2)]
for t in threads:
    t.start()
print("go", flush=True)
for t in threads:
    t.join()
"""

# Resets again and again until `stop` exists, each followed by a call read
# back; prints what read back wrong, and counts the resets in a file.
RESETTER_PROCESS = """
import mmap, os, struct, sys, time, _quenzal as q
""" + RESET_ONCE + """
kind, path, stop = sys.argv[1], sys.argv[2], sys.argv[3]
with open(sys.argv[4], "r+b") as f:
    count = mmap.mmap(f.fileno(), 8)
once = chain_once if kind == "chain" else tile_once
print("go", flush=True)
n = struct.unpack_from("<Q", count)[0]
while not os.path.exists(stop):
    wrong = once(q, path)
    if wrong is not None:
        print(wrong, flush=True)
    n += 1
    struct.pack_into("<Q", count, 0, n)
"""


def make(qz, kind, path):
    return qz.VersionChain(path, CAPACITY) if kind == "chain" else qz.TimePointTile(path)


def chain_lists(path):
    """The chain's entries from the front and the free list's from its
    head, as the file holds them, each walk stopped at its first repeat."""
    with open(path, "rb") as f:
        data = f.read()
    front, free = struct.unpack_from("<I", data, 16)[0], struct.unpack_from("<Q", data, 24)[0] & 0xFFFFFFFF
    walks = []
    for first, link in ((front, 8), (free, 12)):
        seen, i = [], first
        while i != 0xFFFFFFFF and i not in seen and len(seen) <= CAPACITY:
            seen.append(i)
            i = struct.unpack_from("<I", data, 128 + 64 * i + link)[0]
        walks.append((seen, i))
    return walks, [struct.unpack_from("<Q", data, 128 + 64 * i)[0] for i in walks[0][0]]


def check_whole(qz, kind, path, leaked=0):
    """With nothing running: every place is in the structure or free, once
    (at most `leaked` out of use, held by callers killed inside), and the
    structure takes as many new values as it has room for, each read back
    as made."""
    if kind == "chain":
        c = qz.VersionChain.open(path, CAPACITY)
        ((chain, chain_end), (free, free_end)), versions = chain_lists(path)
        assert (chain_end, free_end) == (0xFFFFFFFF, 0xFFFFFFFF)  # no cycle, no index past the capacity
        assert not set(chain) & set(free) and len(chain) == len(c)
        assert CAPACITY - leaked <= len(chain) + len(free) <= CAPACITY
        assert versions == sorted(versions, reverse=True) and len(set(versions)) == len(versions)
        c.clear()
        pushed = list(range(1, CAPACITY + 1))
        for v in pushed:
            c.push(v, b"%d" % v)
        assert oserror(c.push, CAPACITY + 1, b"") == "writing a version: Full"
        assert [c.read_at(v) for v in pushed] == [b"%d" % v for v in pushed]
        return
    t = qz.TimePointTile.open(path)
    lanes = {}
    while True:
        try:
            lane = t.insert(100 + len(lanes), b"%d" % len(lanes))
        except OSError as e:
            assert str(e) == "inserting: Full"
            break
        assert lane not in lanes
        lanes[lane] = (100 + len(lanes), b"%d" % len(lanes))
    assert {lane: t.at(lane) for lane in lanes} == lanes
    assert len(t) == 16
    assert 16 - leaked <= len(lanes)


@pytest.mark.parametrize("kind", ["chain", "tile"])
def test_resets_beside_callers_on_threads_lose_nothing_acknowledged_after_them(qz, path, tmp_path, kind):
    make(qz, kind, path)
    namespace = {}
    exec("import time\n" + CALLERS + RESET_ONCE, namespace)
    caller = namespace["pusher" if kind == "chain" else "inserter"]
    once = namespace["chain_once" if kind == "chain" else "tile_once"]
    stop = str(tmp_path / "stop")
    wrong, resets = [], []

    def resetter():
        for _ in range(rounds(3000, 150)):
            resets.append(once(qz, path))
        open(stop, "w").close()

    together(resetter, *[lambda: caller(path, stop, wrong.append) for _ in range(2)])
    assert [r for r in resets if r is not None] == [] and wrong == []
    check_whole(qz, kind, path)


def stop_briefly(proc):
    """Stops `proc` and lets it go on a moment later."""
    try:
        os.kill(proc.pid, signal.SIGSTOP)
        time.sleep(0.005)
        os.kill(proc.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


@pytest.mark.parametrize("kind", ["chain", "tile"])
def test_resets_beside_callers_stopped_and_killed_in_other_processes_stay_whole(qz, path, tmp_path, kind):
    # Two processes call on two threads each while a third resets again
    # and again; meanwhile this one stops callers and the resetter for a
    # moment, and kills them (a resetter killed part way is finished by the
    # next caller that meets it), starting others in their place.
    make(qz, kind, path)
    stop = str(tmp_path / "stop")
    rng = random.Random(1)
    callers, resetters, dead = [], [], []
    counted = str(tmp_path / "count")
    with SharedCount(counted) as count:
        def start(code):
            p = spawn(code, kind, path, stop, counted)
            assert p.stdout.readline() == "go\n", p.stderr.read()
            return p

        try:
            callers += [start(CALLER_PROCESS) for _ in range(2)]
            resetters.append(start(RESETTER_PROCESS))
            want = rounds(600, 60)
            patience = Patience(f"{want} resets")
            kills, most = 0, rounds(8, 2)
            while count.value < want:
                patience.wait(lambda: f"{count.value} resets")
                time.sleep(0.01)
                action = rng.randrange(6)
                if action == 0:
                    stop_briefly(rng.choice(callers))
                elif action == 1:
                    stop_briefly(resetters[-1])
                elif action == 2 and kills < most:
                    kills += 1
                    victim = callers.pop(rng.randrange(len(callers)))
                    victim.kill()
                    victim.wait()
                    dead.append(victim)
                    callers.append(start(CALLER_PROCESS))
                elif action == 3 and kills < most:
                    kills += 1
                    resetters[-1].kill()
                    resetters[-1].wait()
                    resetters.append(start(RESETTER_PROCESS))
            open(stop, "w").close()
            outs = [finish(p) for p in callers + resetters[-1:]]
            outs += [p.stdout.read() for p in dead + resetters[:-1]]
        finally:
            end_processes(callers + resetters + dead)
    assert [line for out in outs for line in out.splitlines() if line != "go"] == []
    # Each thread of a caller killed inside a call, and a resetter killed
    # inside its own, leaves at most one place out of use until the next
    # reset.
    check_whole(qz, kind, path, leaked=2 * kills)

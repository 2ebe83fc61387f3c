"""Holder tables, heartbeats, the epoch barrier and the shared value against
what a Python user would otherwise write.

Slots: HolderTable claim+release and Heartbeat.beat from one thread, against
a slot table in a multiprocessing.Array under its lock and against a
Manager().dict() (nanoseconds per operation). Barrier: rounds per second of
2 and 4 processes meeting at an EpochBarrier (a quorum of all of them)
against multiprocessing.Barrier. Shared value: SharedArc read_at and
write_at of 64 bytes and get of 1 MiB against multiprocessing.shared_memory
under a multiprocessing.Lock; attaching and dropping a holder beside opening
and closing a SharedMemory (printed, no goal). Best of three runs, ours and
the peer interleaved run by run.

    python bench/bench_holders.py [--ops N] [--rounds N] [--runs N] [--json PATH]
"""

import functools
import os
import tempfile
import time
from multiprocessing import shared_memory

import harness

import _quenzal

SLOTS = 64


# ---------------------------------------------------------------- slot tables

def array_claim_release(arr):
    pid = os.getpid()

    def op():
        with arr.get_lock():
            for i in range(SLOTS):
                if arr[i] == 0:
                    arr[i] = pid
                    break
        with arr.get_lock():
            arr[i] = 0
    return op


def manager_claim_release(d):
    pid = os.getpid()

    def op():
        slot = next(i for i in range(SLOTS) if d.setdefault(i, pid) == pid)
        del d[slot]
    return op


def slots(table, n, manager_n):
    tmp = tempfile.mkdtemp()
    ctx = harness.context()
    t = _quenzal.HolderTable(os.path.join(tmp, "table"), SLOTS)
    arr = ctx.Array("q", SLOTS)
    manager = ctx.Manager()
    d = manager.dict()
    try:
        def ours():
            t.release(t.claim(7))
        harness.compare(table, "HolderTable claim+release", n, ours,
                        {"mp.Array + lock": array_claim_release(arr)}, {"mp.Array + lock": 10})
        harness.compare(table, "HolderTable claim+release", manager_n, ours,
                        {"Manager().dict()": manager_claim_release(d)}, {"Manager().dict()": 100})

        h = _quenzal.Heartbeat(os.path.join(tmp, "hb"), SLOTS)
        slot = h.register()

        def array_beat():
            with arr.get_lock():
                arr[slot] = 1

        def manager_beat():
            d[slot] = 1

        ours_beat = functools.partial(h.beat, slot)
        harness.compare(table, "Heartbeat.beat", n, ours_beat, {"mp.Array + lock": array_beat}, {"mp.Array + lock": 10})
        harness.compare(table, "Heartbeat.beat", manager_n, ours_beat, {"Manager().dict()": manager_beat},
                        {"Manager().dict()": 100})
    finally:
        manager.shutdown()
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


# ---------------------------------------------------------------- barrier rounds

def ours_rounds(hb_path, barrier_path, parties, rounds, start):
    h = _quenzal.Heartbeat.open(hb_path, 8)
    b = _quenzal.EpochBarrier.open(barrier_path, h)
    epoch = b.current_epoch
    start()
    t0 = time.perf_counter()
    for e in range(epoch, epoch + rounds):
        b.wait(e, quorum=parties)
    return t0, time.perf_counter()


def their_rounds(barrier, rounds, start):
    start()
    t0 = time.perf_counter()
    for _ in range(rounds):
        barrier.wait()
    return t0, time.perf_counter()


def barrier_rounds(table, rounds):
    tmp = tempfile.mkdtemp()
    hb_path = os.path.join(tmp, "hb")
    barrier_path = os.path.join(tmp, "barrier")
    h = _quenzal.Heartbeat(hb_path, 8)
    _quenzal.EpochBarrier(barrier_path, h)
    try:
        for parties in (2, 4):
            ctx = harness.context()

            def ours():
                spans = harness.together([(ours_rounds, (hb_path, barrier_path, parties, rounds))] * parties)
                return rounds / (max(s[1] for s in spans) - min(s[0] for s in spans))

            def theirs():
                barrier = ctx.Barrier(parties)
                spans = harness.together([(their_rounds, (barrier, rounds))] * parties, ctx=ctx)
                return rounds / (max(s[1] for s in spans) - min(s[0] for s in spans))

            best = harness.side_by_side({"ours": ours, "theirs": theirs})
            table.row(f"{parties} processes", best["ours"], "multiprocessing.Barrier", best["theirs"], goal=3)
    finally:
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


# ---------------------------------------------------------------- the shared value

def shared_value(table, figures, n):
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "value")
    big_path = os.path.join(tmp, "big")
    ctx = harness.context()
    lock = ctx.Lock()
    small = os.urandom(64)
    big = os.urandom(1 << 20)
    a = _quenzal.SharedArc(path, bytes(4096))
    g = _quenzal.SharedArc(big_path, big)
    shm = shared_memory.SharedMemory(create=True, size=4096)
    shm_big = shared_memory.SharedMemory(create=True, size=1 << 20)
    try:
        shm_big.buf[:] = big

        def their_read():
            with lock:
                return bytes(shm.buf[128:192])

        def their_write():
            with lock:
                shm.buf[128:192] = small

        def their_get():
            with lock:
                return bytes(shm_big.buf)

        harness.compare(table, "read_at 64 bytes", n, lambda: a.read_at(128, 64),
                        {"SharedMemory + Lock": their_read}, {"SharedMemory + Lock": 3})
        harness.compare(table, "write_at 64 bytes", n, lambda: a.write_at(128, small),
                        {"SharedMemory + Lock": their_write}, {"SharedMemory + Lock": 3})
        harness.compare(table, "get 1 MiB", max(n // 1000, 50), g.get,
                        {"SharedMemory + Lock": their_get}, {"SharedMemory + Lock": 1})

        def ours_attach():
            _quenzal.SharedArc.open(path, 4096)

        def their_attach():
            s = shared_memory.SharedMemory(name=shm.name)
            s.close()

        attach = harness.side_by_side({"ours": harness.ns_each(n // 10, ours_attach),
                                       "theirs": harness.ns_each(n // 10, their_attach)}, lower=True)
        figures.figure("SharedArc.open + drop", attach["ours"], unit="ns")
        figures.figure("SharedMemory(name) + close", attach["theirs"], unit="ns")
    finally:
        del a, g
        shm.close()
        shm.unlink()
        shm_big.close()
        shm_big.unlink()
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


def main():
    args = harness.parse(harness.parser(__doc__, ops=200_000, manager_ops=5_000, rounds=5_000))
    table = harness.Table("HolderTable and Heartbeat, one thread", "ns/op", lower_is_better=True)
    slots(table, args.ops, args.manager_ops)
    table.show()

    table = harness.Table("EpochBarrier rounds", "rounds/s")
    barrier_rounds(table, args.rounds)
    table.show()

    table = harness.Table("SharedArc value, one thread", "ns/op", lower_is_better=True)
    figures = harness.Table("Attaching and dropping, one thread", "ns/op", lower_is_better=True)
    shared_value(table, figures, args.ops)
    table.show()
    figures.show()


if __name__ == "__main__":
    main()

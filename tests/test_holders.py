"""Holder tables, heartbeat tables, the epoch barrier and the shared value:
HolderTable, Heartbeat, EpochBarrier and SharedArc."""

import math
import multiprocessing
import os
import pathlib
import random
import signal
import struct
import threading
import time

import pytest

from helpers import (DEADLINE, FORK_WAYS, FORKED_INSIDE_WAYS, PAUSE, Patience, finish, forked_inside, forking_holder,
                     forking_inside, oserror, raised, rounds, run, spawn, start_process, what_stands_at)

MAX = 2**64 - 1


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "table")


# ================================================================ HolderTable


def test_holder_table_claims_reserves_publishes_and_releases(qz, path):
    t = qz.HolderTable(path, 2)
    assert repr(t) == "<quenzal.HolderTable 0 of 2 held>"
    assert (t.claim(5), t.claim(6), t.claim(7)) == (0, 1, None)
    t.release(0)
    assert t.claim(8) == 0
    assert (t.payload(0), t.payload(1), t.live, t.capacity) == (8, 6, 2, 2)
    t.release(0)
    t.release(1)
    slot = t.reserve()
    assert (slot, t.payload(slot), t.live) == (0, None, 1)
    t.publish(slot, 7)
    assert t.payload(slot) == 7
    t.publish(slot, 9)
    assert t.payload(slot) == 9
    other = qz.HolderTable.open(pathlib.Path(path), 2)
    assert other.payload(slot) == 9 and repr(other) == "<quenzal.HolderTable 1 of 2 held>"


@pytest.mark.parametrize("call, kind, message", [
    (lambda t: t.claim(0), ValueError, "payload 0 collides with a reserved state"),
    (lambda t: t.claim(MAX), ValueError, f"payload {MAX} collides with a reserved state"),
    (lambda t: t.publish(0, 0), ValueError, "payload 0 collides with a reserved state"),
    (lambda t: t.publish(1, 3), ValueError, "slot 1 is not held"),
    (lambda t: t.publish(4, 3), IndexError, "slot index 4 out of range 4"),
    (lambda t: t.payload(4), IndexError, "slot index 4 out of range 4"),
    (lambda t: t.release(2**63), IndexError, f"slot index {2**63} out of range 4"),
])
def test_holder_table_refusals_change_nothing(qz, path, call, kind, message):
    t = qz.HolderTable(path, 4)
    t.claim(3)
    assert raised(kind, lambda: call(t)) == message
    assert (t.live, t.payload(0), t.payload(1)) == (1, 3, None)


def test_holder_table_argument_conversions(qz, path):
    t = qz.HolderTable(path, 4)
    assert raised(ValueError, lambda: qz.HolderTable(path + "0", 0)) == "capacity must be at least one"
    assert not os.path.exists(path + "0")
    with pytest.raises(OverflowError):
        t.claim(-1)
    with pytest.raises(OverflowError):
        t.payload(2**64)
    with pytest.raises(TypeError):
        t.claim("1")


@pytest.mark.parametrize("make, message", [
    (lambda q, p: q.HolderTable(p, 8), "opening the holder table: LayoutMismatch"),
    (lambda q, p: q.HolderTable(p, 2), "opening the holder table: LayoutMismatch"),
    (lambda q, p: q.HolderTable.open(p, 8), "attaching to the holder table: LayoutMismatch"),
    (lambda q, p: q.HolderTable.open(p, 2), "attaching to the holder table: LayoutMismatch"),
    (lambda q, p: q.HolderTable.open(p, 0), "attaching to the holder table: EmptyCapacity"),
    (lambda q, p: q.HolderTable.open(p + ".missing", 4), "attaching to the holder table: IoError(NotFound)"),
    (lambda q, p: q.HolderTable(p, 2**58), "opening the holder table: IoError(InvalidInput)"),
])
def test_holder_table_file_errors(qz, path, make, message):
    qz.HolderTable(path, 4)
    size = os.path.getsize(path)
    assert raised(OSError, lambda: make(qz, path)) == message
    assert os.path.getsize(path) == size == 64 + 4 * 64


@pytest.mark.parametrize("tag", [0, 1])
def test_holder_table_left_unfinished_is_refused(qz, path, tag):
    image = struct.pack("<QQ", tag, 4) + bytes(48 + 4 * 64)
    with open(path, "wb") as f:
        f.write(image)
    assert raised(OSError, lambda: qz.HolderTable(path, 4)) == "opening the holder table: IoError(TimedOut)"
    assert raised(OSError, lambda: qz.HolderTable.open(path, 4)) == "attaching to the holder table: LayoutMismatch"
    with open(path, "rb") as f:
        assert f.read() == image


def test_holder_table_slots_of_exited_holders_come_back_when_full(qz, path):
    t = qz.HolderTable(path, 4)
    done = run("""
        import sys, _quenzal
        t = _quenzal.HolderTable.open(sys.argv[1], 4)
        print([t.claim(10 + i) for i in range(3)])
    """, path)
    assert done.stdout.strip() == "[0, 1, 2]", done.stderr
    assert t.live == 3, "an exited holder's slots stay held"
    assert t.claim(20) == 3
    assert t.live == 4
    assert t.claim(21) == 0, "a full table frees the exited holder's slots and claims one"
    assert (t.live, t.payload(0), t.payload(1), t.payload(3)) == (2, 21, None, 20)


def claim_and_release(path, rounds, results):
    import _quenzal
    t = _quenzal.HolderTable.open(path, 3)
    me = os.getpid()
    for i in range(rounds):
        slot = t.claim(me * 1000 + i)
        if slot is None:
            continue
        if t.payload(slot) != me * 1000 + i:
            results.put("foreign payload")
            return
        t.release(slot)
    results.put("ok")


def test_holder_table_processes_and_threads_never_share_a_slot(qz, path):
    t = qz.HolderTable(path, 3)
    results = multiprocessing.get_context("spawn").Queue()
    n = rounds(3000, 500)
    procs = [start_process(claim_and_release, path, n, results) for _ in range(2)]
    bad = []

    def churn(k):
        for i in range(n):
            value = (k + 1) << 40 | i
            slot = t.claim(value)
            if slot is not None:
                if t.payload(slot) != value:
                    bad.append(slot)
                t.release(slot)

    threads = [threading.Thread(target=churn, args=(k,)) for k in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert [results.get(timeout=DEADLINE) for _ in procs] == ["ok", "ok"]
    for p in procs:
        p.join(timeout=60)
    assert bad == []
    assert t.live == 0


# ================================================================ Heartbeat


def test_heartbeat_registers_beats_and_unregisters(qz, path):
    h = qz.Heartbeat(path, 4)
    assert repr(h) == "<quenzal.Heartbeat capacity=4 epoch=0>"
    assert [h.register(), h.register(), h.register()] == [0, 1, 2]
    h.unregister(1)
    assert h.register() == 1
    assert h.snapshot(3) is None
    assert h.tick_global_epoch() == 1
    assert (h.global_epoch, repr(h)) == (1, "<quenzal.Heartbeat capacity=4 epoch=1>")
    assert h.register(pid=1234) == 3
    snap = h.snapshot(3)
    assert snap == {"pid": 1234, "last_seen_epoch": 1, "in_flight": 0, "role": 0}
    assert list(snap) == ["pid", "last_seen_epoch", "in_flight", "role"]
    assert h.snapshot(0) == {"pid": os.getpid(), "last_seen_epoch": 0, "in_flight": 0, "role": 0}
    h.tick_global_epoch()
    h.tick_global_epoch()
    h.beat(0)
    assert h.snapshot(0)["last_seen_epoch"] == h.global_epoch == 3
    h.unregister(0)
    assert h.snapshot(0) is None
    with open(path, "rb") as f:
        f.seek(64)
        slot = f.read(64)
    pid, _seq, last_seen, in_flight, role = struct.unpack_from("<IIQQI", slot)
    assert (pid, last_seen, in_flight, role) == (0, 3, 0, 0), "the stamp stays in the file"
    assert qz.Heartbeat.open(path, 4).snapshot(3)["pid"] == 1234


def test_heartbeat_full_table_refuses_and_keeps_its_slots(qz, path):
    h = qz.Heartbeat(path, 2)
    h.register()
    h.register()
    assert raised(OSError, h.register) == "registering: TableFull"
    assert [h.snapshot(i)["pid"] for i in range(2)] == [os.getpid()] * 2


def test_heartbeat_full_table_frees_slots_of_exited_processes(qz, path):
    h = qz.Heartbeat(path, 2)
    done = run("""
        import sys, _quenzal
        h = _quenzal.Heartbeat.open(sys.argv[1], 2)
        print(h.register(), h.register())
    """, path)
    assert done.stdout.split() == ["0", "1"], done.stderr
    assert h.snapshot(0) is not None, "an exited process stays registered"
    assert h.register() == 0
    assert h.snapshot(1) is None, "one pass freed every slot of a gone process"


@pytest.mark.parametrize("call, kind, message", [
    (lambda q, d, h: h.register(pid=0), ValueError, "pid 0 names no process"),
    (lambda q, d, h: h.beat(2), IndexError, "slot index 2 out of range 2"),
    (lambda q, d, h: h.unregister(2), IndexError, "slot index 2 out of range 2"),
    (lambda q, d, h: h.snapshot(5), IndexError, "slot index 5 out of range 2"),
    (lambda q, d, h: q.Heartbeat(d + "/none", 0), ValueError, "capacity must be at least one"),
    (lambda q, d, h: q.Heartbeat(d + "/one", 4), OSError, "opening the heartbeat table: LayoutMismatch"),
    (lambda q, d, h: q.Heartbeat.open(d + "/one", 4), OSError, "attaching to the heartbeat table: LayoutMismatch"),
    (lambda q, d, h: q.Heartbeat.open(d + "/none", 4), OSError,
     "attaching to the heartbeat table: IoError(NotFound)"),
    (lambda q, d, h: q.Heartbeat(d + "/none", 2**58), OSError, "opening the heartbeat table: IoError(InvalidInput)"),
])
def test_heartbeat_refusals(qz, tmp_path, call, kind, message):
    d = str(tmp_path)
    h = qz.Heartbeat(d + "/one", 2)
    assert raised(kind, lambda: call(qz, d, h)) == message
    assert not os.path.exists(d + "/none")
    assert h.snapshot(0) is None and h.snapshot(1) is None


def test_heartbeat_pid_conversion(qz, path):
    h = qz.Heartbeat(path, 2)
    with pytest.raises(OverflowError):
        h.register(pid=2**32)
    assert h.register(pid=2**32 - 1) == 0


def test_heartbeat_odd_sequence_of_a_gone_writer_is_repaired(qz, path):
    h = qz.Heartbeat(path, 1)
    h.register(pid=4321)
    gone = run("import os; print(os.getpid())").stdout.strip()
    with open(path, "r+b") as f:  # a writer that died inside register or unregister
        f.seek(64 + 4)
        f.write(struct.pack("<I", 7))
        f.seek(64 + 28)
        f.write(struct.pack("<I", int(gone)))
    assert h.snapshot(0) is None, "its slot reads as free"
    assert h.register(pid=99) == 0, "and the next register repairs it"
    assert h.snapshot(0)["pid"] == 99


# A thread per table registers, beats and unregisters in a loop until the
# process is killed: a kill may land between any two stores of register or
# unregister.
HEARTBEAT_CHURNERS = """
import os, sys, threading, time, _quenzal
tables = [_quenzal.Heartbeat(p, 2) for p in sys.argv[1:]]
parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or gone with the test
go = threading.Event()
def churn(h):
    go.wait()
    while os.getppid() == parent and time.monotonic() < end:
        slot = h.register()
        h.beat(slot)
        h.unregister(slot)
for h in tables:
    threading.Thread(target=churn, args=(h,), daemon=True).start()
go.set()
print("running", flush=True)
time.sleep(300)
"""


def test_heartbeat_slots_of_writers_killed_inside_register_or_unregister_come_back(qz, tmp_path):
    rng = random.Random(17)
    paths = [str(tmp_path / f"hb.{k}") for k in range(6)]
    tables = [qz.Heartbeat(p, 2) for p in paths]
    for round_ in range(rounds(16, 4)):
        churners = spawn(HEARTBEAT_CHURNERS, *paths)
        assert churners.stdout.readline() == "running\n"
        time.sleep(rng.uniform(0.03, 0.08))
        churners.send_signal(signal.SIGKILL)
        churners.wait(timeout=60)
        for h in tables:
            mine = sorted([h.register(), h.register()])  # the second raised TableFull
            assert mine == [0, 1], round_
            assert [h.snapshot(i)["pid"] for i in mine] == [os.getpid()] * 2
            for i in mine:
                h.unregister(i)


def test_heartbeat_observed_operations(qz, path):
    h = qz.Heartbeat(path, 1)
    with h.observe() as reg:
        slot = h.register()
        with pytest.raises(OSError):
            h.register()
        h.beat(slot)
        h.tick_global_epoch()
        h.snapshot(slot)
        h.unregister(slot)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:5] == [0, 1, 2, 0, 1]
    assert stats.contention_ops == 1


def churn_registrations(path, rounds, results):
    import _quenzal
    h = _quenzal.Heartbeat.open(path, 4)
    me = os.getpid()
    mixed = 0
    for _ in range(rounds):
        slot = h.register()
        snap = h.snapshot(slot)
        if snap is None or snap["pid"] != me:
            mixed += 1
        h.unregister(slot)
    results.put(mixed)


def test_heartbeat_churn_from_processes_and_threads_under_snapshots(qz, path):
    h = qz.Heartbeat(path, 4)
    results = multiprocessing.get_context("spawn").Queue()
    procs = [start_process(churn_registrations, path, 2500, results) for _ in range(2)]
    stop = threading.Event()
    torn = []

    def read():  # a moment between passes: the churning threads get the processor
        while not stop.is_set():
            for i in range(4):
                s = h.snapshot(i)
                if s is not None and (s["in_flight"], s["role"]) != (0, 0):
                    torn.append(s)
            time.sleep(PAUSE)

    def churn():
        for _ in range(2500):
            slot = h.register(pid=77)
            if h.snapshot(slot)["pid"] != 77:
                torn.append(slot)
            h.unregister(slot)

    readers = [threading.Thread(target=read) for _ in range(2)]
    churners = [threading.Thread(target=churn) for _ in range(2)]
    for th in readers + churners:
        th.start()
    for th in churners:
        th.join()
    assert [results.get(timeout=60) for _ in procs] == [0, 0]
    stop.set()
    for th in readers:
        th.join()
    for p in procs:
        p.join(timeout=60)
    assert torn == []
    assert [h.snapshot(i) for i in range(4)] == [None] * 4


# ================================================================ EpochBarrier


@pytest.fixture
def table(qz, tmp_path):
    return qz.Heartbeat(str(tmp_path / "hb"), 4)


@pytest.fixture
def barrier_path(tmp_path):
    return str(tmp_path / "barrier")


def test_barrier_meets_two_participants(qz, table, barrier_path):
    table.register()
    table.register()
    b = qz.EpochBarrier(barrier_path, table)
    assert os.path.getsize(barrier_path + ".state.bin") == 64 and not os.path.exists(barrier_path)
    answers = []
    first = threading.Thread(target=lambda: answers.append(b.wait(0)))
    first.start()
    patience = Patience("the waiting thread's arrival")
    while b.arrived == 0:
        patience.wait()
    assert answers == [] and b.snapshot() == (0, 1)
    other = qz.EpochBarrier.open(barrier_path, table)
    assert other.wait(0) is True
    first.join()
    assert answers == [True]
    assert (b.current_epoch, b.arrived, b.snapshot()) == (1, 0, (1, 0))
    assert repr(b) == "<quenzal.EpochBarrier epoch=1 arrived=0 live=2>"


def test_barrier_epochs_already_open_and_not_yet_reached(qz, table, barrier_path):
    b = qz.EpochBarrier(barrier_path, table)
    for e in range(4):
        assert b.wait(e, quorum=1) is True
    assert b.wait(0) is True and b.snapshot() == (4, 0), "an epoch already open answers at once, uncounted"
    answers = []
    later = threading.Thread(target=lambda: answers.append(b.wait(5, quorum=2)))
    later.start()
    time.sleep(0.02)
    assert b.snapshot() == (4, 0), "no arrival before epoch 4 opens"
    assert b.wait(4, quorum=1) is True
    patience = Patience("the later thread's arrival")
    while b.arrived == 0:
        patience.wait()
    assert b.snapshot() == (5, 1)
    assert b.wait(5, quorum=2) is True
    later.join()
    assert answers == [True] and b.snapshot() == (6, 0)


@pytest.mark.parametrize("quorum", [0, 1])
def test_barrier_small_quorum_opens_at_once_without_the_table(qz, table, barrier_path, quorum):
    b = qz.EpochBarrier(barrier_path, table)
    assert b.wait(0, quorum=quorum) is True
    assert b.snapshot() == (1, 0)


def test_barrier_no_live_peers_takes_the_arrival_back(qz, table, barrier_path):
    b = qz.EpochBarrier(barrier_path, table)
    assert raised(OSError, lambda: b.wait(0)) == "waiting at the barrier: NoLivePeers"
    assert b.snapshot() == (0, 0)
    gone = run("import os; print(os.getpid())").stdout.strip()
    table.register(pid=int(gone))
    assert b.live_peers == 0, "a fresh stamp of a gone process is no peer"


def test_barrier_live_peers_age_out_by_grace(qz, table, barrier_path):
    slots = [table.register() for _ in range(4)]
    b = qz.EpochBarrier(barrier_path, table, grace_epochs=3)
    for _ in range(4):
        table.tick_global_epoch()
    for s in slots[:3]:
        table.beat(s)
    assert b.live_peers == 3, "one slot is four epochs behind"
    assert qz.EpochBarrier(barrier_path, table, grace_epochs=4).live_peers == 4


@pytest.mark.parametrize("other", [
    pytest.param(lambda qz, b: qz.Universal(b, 64), id="universal-at-the-same-path"),
    pytest.param(lambda qz, b: qz.Cell(b + ".state.bin", 8), id="cell"),
])
def test_barrier_where_another_kind_keeps_its_state_name_is_refused_at_once(qz, table, tmp_path, other):
    """A Universal keeps its state at the barrier's name too: the barrier
    names the clash, where it timed out before, and leaves the file."""
    b = str(tmp_path / "b")
    kept = other(qz, b)
    before = {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)}
    assert oserror(qz.EpochBarrier, b, table) == "opening the barrier: Atomic(LayoutMismatch)"
    assert {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)} == before
    del kept


def test_barrier_silent_participant_is_waited_out(qz, table, barrier_path):
    mine = table.register()
    table.register()  # a participant that never beats
    b = qz.EpochBarrier(barrier_path, table, grace_epochs=2)
    answers = []
    waiter = threading.Thread(target=lambda: answers.append(b.wait(0)))
    waiter.start()
    patience = Patience("the waiting thread's arrival")
    while b.arrived == 0:
        patience.wait()
    for _ in range(3):
        table.tick_global_epoch()
        table.beat(mine)
    waiter.join(timeout=30)
    assert answers == [True] and b.snapshot() == (1, 0)


def test_barrier_time_outs_take_their_arrival_back(qz, table, barrier_path):
    table.register()
    table.register()
    b = qz.EpochBarrier(barrier_path, table)
    start = time.monotonic()
    assert b.wait(0, timeout=0.05) is False
    assert time.monotonic() - start >= 0.05
    assert b.arrived == 0
    for _ in range(5):
        assert b.wait(0, timeout=0.01) is False, "a lone retrier never opens a barrier of two"
    assert b.snapshot() == (0, 0)
    assert b.wait(0, timeout=1e-10) is False and b.arrived == 0


@pytest.mark.parametrize("timeout, kind, message", [
    (0, ValueError, "the timeout must be positive"),
    (-1, ValueError, "the timeout must be positive"),
    (math.nan, ValueError, "the timeout must be positive"),
    (1e30, OverflowError, None),
])
def test_barrier_timeout_refusals(qz, table, barrier_path, timeout, kind, message):
    b = qz.EpochBarrier(barrier_path, table)
    text = raised(kind, lambda: b.wait(0, timeout=timeout))
    if message is not None:
        assert text == message
    assert b.snapshot() == (0, 0)


def test_barrier_last_epoch_opens_to_zero(qz, table, barrier_path):
    b = qz.EpochBarrier(barrier_path, table)
    with open(barrier_path + ".state.bin", "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<Q", (2**32 - 1) << 32))
    assert b.snapshot() == (2**32 - 1, 0)
    assert b.wait(2**32 - 1, quorum=1) is True
    assert b.snapshot() == (0, 0)
    assert b.wait(2**32 - 1) is True, "epoch 0 follows 2**32 - 1"


@pytest.mark.parametrize("make, kind, message", [
    (lambda q, p, t: q.EpochBarrier.open(p, t), OSError, "attaching to the barrier: Atomic(IoError(NotFound))"),
    (lambda q, p, t: q.EpochBarrier("/", t), ValueError, "/ does not name a region file"),
    (lambda q, p, t: q.EpochBarrier(p + "/..", t), ValueError, None),
    (lambda q, p, t: q.EpochBarrier(p, 5), TypeError, "'int' object is not an instance of 'Heartbeat'"),
    (lambda q, p, t: q.EpochBarrier(p, t, grace_epochs=-1), OverflowError, None),
])
def test_barrier_construction_refusals(qz, table, barrier_path, make, kind, message):
    text = raised(kind, lambda: make(qz, barrier_path, table))
    if message is not None:
        assert text == message
    assert not os.path.exists(barrier_path + ".state.bin")


def test_barrier_state_file_of_another_width(qz, table, barrier_path):
    with open(barrier_path + ".state.bin", "wb") as f:
        f.write(struct.pack("<II", 0x41505443, 4) + bytes(56))
    for make, context in ((qz.EpochBarrier, "opening"), (qz.EpochBarrier.open, "attaching to")):
        assert raised(OSError, lambda: make(barrier_path, table)) == f"{context} the barrier: Atomic(LayoutMismatch)"


def test_barrier_wait_ends_on_ctrl_c(qz, tmp_path):
    child = spawn("""
        import signal, sys, _quenzal
        # Ctrl-C raises here even when the run was started in the background,
        # where the shell leaves SIGINT ignored for what it starts.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        h = _quenzal.Heartbeat(sys.argv[1], 2)
        h.register(); h.register()
        b = _quenzal.EpochBarrier(sys.argv[2], h)
        print("waiting", flush=True)
        try:
            b.wait(0)
        except KeyboardInterrupt:
            print("interrupted", b.snapshot(), flush=True)
    """, tmp_path / "hb", tmp_path / "b")
    assert child.stdout.readline().strip() == "waiting"
    deadline = time.monotonic() + 120
    while child.poll() is None and time.monotonic() < deadline:
        child.send_signal(signal.SIGINT)
        time.sleep(0.05)
    out, err = child.communicate(timeout=30)
    assert out.strip() == "interrupted (0, 0)", err


# A wait of a quorum of two whose signal handler forks once the wait has
# arrived: the child leaves as argv[2] says, and the arrival stays the
# parent's, so one more participant opens the epoch.
ARRIVED_FORKS = forking_inside(setup="""
    b = qz.EpochBarrier.open(path, qz.Heartbeat.open(path + "-hb", 2))
    fork_on_alarm(lambda frame: b.snapshot() == (0, 1))  # arrived: inside the wait
""", call="b.wait(0, 60, 2)")


@pytest.mark.parametrize("way", FORKED_INSIDE_WAYS)
def test_barrier_a_child_forked_inside_a_wait_withdraws_nothing_of_its_parents(qz, barrier_path, way):
    b = qz.EpochBarrier(barrier_path, qz.Heartbeat(barrier_path + "-hb", 2))
    with forked_inside(ARRIVED_FORKS, barrier_path, way) as parent:
        assert b.snapshot() == (0, 1), "the parent's arrival stands"
        assert b.wait(0, timeout=60, quorum=2) is True
    assert parent.out == "answer True\n"
    assert b.snapshot() == (1, 0)


def test_barrier_a_handler_that_raises_as_the_epoch_opens_raises_its_exception(qz, barrier_path):
    """The handler waits, once the wait has arrived, until another process
    has opened the epoch with that arrival, then raises: the wait raises the
    handler's exception, and the arrival stays counted in the opening."""
    b = qz.EpochBarrier(barrier_path, qz.Heartbeat(barrier_path + "-hb", 2))
    waiter = spawn("""
        import signal, sys, time, _quenzal as qz
        path = sys.argv[1]
        b = qz.EpochBarrier.open(path, qz.Heartbeat.open(path + "-hb", 2))

        def on_alarm(signum, frame):
            if b.snapshot() != (0, 1):
                return
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("arrived", flush=True)
            end = time.monotonic() + 120
            while b.current_epoch == 0 and time.monotonic() < end:
                time.sleep(0.001)
            raise KeyboardInterrupt("raised as the epoch opened")

        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        try:
            print("answer", b.wait(0, 60, 2), flush=True)
        except KeyboardInterrupt as e:
            print("raised", e, b.snapshot(), flush=True)
    """, barrier_path)
    assert waiter.stdout.readline() == "arrived\n"
    assert b.wait(0, timeout=60, quorum=2) is True
    assert finish(waiter) == "raised raised as the epoch opened (1, 0)\n"
    assert b.wait(1, timeout=60, quorum=1) is True, "the barrier goes on"


def keep_epochs(hb_path, barrier_path, epochs, results):
    import _quenzal
    h = _quenzal.Heartbeat.open(hb_path, 4)
    slot = h.register()
    stop = threading.Event()

    def beat():
        while not stop.is_set():
            h.beat(slot)
            time.sleep(0.001)

    beater = threading.Thread(target=beat)
    beater.start()
    b = _quenzal.EpochBarrier.open(barrier_path, h)
    answers = [b.wait(e, quorum=3) for e in range(epochs)]
    stop.set()
    beater.join()
    results.put(answers.count(True))


def test_barrier_across_processes(qz, table, barrier_path):
    qz.EpochBarrier(barrier_path, table)
    results = multiprocessing.get_context("spawn").Queue()
    hb_path = os.path.join(os.path.dirname(barrier_path), "hb")
    procs = [start_process(keep_epochs, hb_path, barrier_path, 100, results) for _ in range(3)]
    assert [results.get(timeout=120) for _ in procs] == [100, 100, 100]
    for p in procs:
        p.join(timeout=60)
    assert qz.EpochBarrier.open(barrier_path, table).snapshot() == (100, 0)


def test_barrier_observed_waits(qz, table, barrier_path):
    b = qz.EpochBarrier(barrier_path, table)
    with b.observe() as reg:
        b.wait(0, quorum=1)
        with pytest.raises(OSError):
            b.wait(1)
        b.wait(1, timeout=1.0, quorum=1)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:4] == [0, 0, 0, 2], "waits without a timeout are recorded"
    assert stats.contention_ops == 1


# ================================================================ SharedArc


@pytest.fixture
def arc_path(tmp_path):
    return str(tmp_path / "value")


def test_shared_arc_holders_and_the_last_one_removes_the_file(qz, arc_path):
    a = qz.SharedArc(arc_path, b"abcd")
    assert (a.holders, a.value_size, a.get()) == (1, 4, b"abcd")
    assert repr(a) == "<quenzal.SharedArc 4 bytes, 1 holders>"
    assert os.path.getsize(arc_path) == 64 + 16 * 64 + 4
    b = qz.SharedArc(arc_path, b"wxyz")
    assert (a.holders, b.get()) == (2, b"abcd")
    del a
    assert b.holders == 1
    with b as same:
        assert same is b
    assert b.__exit__(None, None, None) is False and b.holders == 1
    del b, same
    assert not os.path.exists(arc_path)
    assert os.listdir(os.path.dirname(arc_path)) == []


def test_shared_arc_keep_on_last(qz, arc_path):
    keeper = qz.SharedArc(arc_path, b"abcd", keep_on_last=True)
    del keeper
    assert os.path.exists(arc_path)
    later = qz.SharedArc(arc_path, b"zzzz")
    assert later.get() == b"abcd"
    del later
    assert not os.path.exists(arc_path)


def test_shared_arc_reads_and_writes_ranges(qz, arc_path):
    a = qz.SharedArc(arc_path, b"abcd")
    assert a.read_at(4, 0) == b"" and a.read_at(1, 2) == b"bc"
    a.write_at(2, b"XY")
    assert a.get() == b"abXY"
    for call, message in [
        (lambda: a.read_at(4, 1), "reading: LayoutMismatch"),
        (lambda: a.read_at(0, 2**62), "reading: LayoutMismatch"),
        (lambda: a.read_at(2**64 - 1, 2), "reading: LayoutMismatch"),
        (lambda: a.write_at(3, b"12"), "writing: LayoutMismatch"),
    ]:
        assert raised(OSError, call) == message
    assert a.get() == b"abXY"
    with pytest.raises(TypeError):
        a.write_at(0, "ab")
    empty = qz.SharedArc(arc_path + "0", b"")
    assert (empty.get(), empty.value_size) == (b"", 0)


@pytest.mark.parametrize("make, kind, message", [
    (lambda q, p: q.SharedArc(p, b"abc"), OSError, "opening the shared value: LayoutMismatch"),
    (lambda q, p: q.SharedArc.open(p, 4, 8), OSError, "attaching to the shared value: LayoutMismatch"),
    (lambda q, p: q.SharedArc.open(p, 5), OSError, "attaching to the shared value: LayoutMismatch"),
    (lambda q, p: q.SharedArc.open(p + "x", 4), OSError, "attaching to the shared value: IoError(NotFound)"),
    (lambda q, p: q.SharedArc(p + "x", b"ab", max_holders=0), ValueError, "max_holders must be at least one"),
    (lambda q, p: q.SharedArc.open(p, 4, max_holders=0), ValueError, "max_holders must be at least one"),
    (lambda q, p: q.SharedArc(p + "x", bytearray(b"ab")), TypeError, None),
    (lambda q, p: q.SharedArc(p + "x", b"", max_holders=2**58), OSError,
     "opening the shared value: IoError(InvalidInput)"),
])
def test_shared_arc_refusals(qz, arc_path, make, kind, message):
    a = qz.SharedArc(arc_path, b"abcd")
    text = raised(kind, lambda: make(qz, arc_path))
    if message is not None:
        assert text == message
    assert a.holders == 1 and not os.path.exists(arc_path + "x")


def test_shared_arc_full_table_reaps_a_dead_holder(qz, arc_path):
    a = qz.SharedArc(arc_path, b"abcd", max_holders=1)
    assert raised(OSError, lambda: qz.SharedArc(arc_path, b"abcd", max_holders=1)) == \
        "opening the shared value: HoldersExhausted"
    del a
    done = run("""
        import os, sys, _quenzal
        a = _quenzal.SharedArc(sys.argv[1], b"abcd", max_holders=1)
        os._exit(0)  # dies without letting go
    """, arc_path)
    assert done.returncode == 0, done.stderr
    assert os.path.exists(arc_path)
    b = qz.SharedArc(arc_path, b"abcd", max_holders=1)
    assert b.holders == 1


def attach_write_drop(path, index, rounds, results):
    import _quenzal
    bad = 0
    for i in range(rounds):
        a = _quenzal.SharedArc(path, bytes(16))
        a.write_at(index * 4, struct.pack("<I", i))
        if struct.unpack_from("<I", a.read_at(index * 4, 4))[0] != i:
            bad += 1
        del a
    results.put(bad)


def test_shared_arc_processes_attach_write_and_drop(qz, arc_path):
    results = multiprocessing.get_context("spawn").Queue()
    procs = [start_process(attach_write_drop, arc_path, k, 300, results) for k in range(3)]
    local = []
    for i in range(300):
        a = qz.SharedArc(arc_path, bytes(16))
        a.write_at(12, struct.pack("<I", i))
        local.append(a.read_at(12, 4) == struct.pack("<I", i))
        del a
    assert [results.get(timeout=120) for _ in procs] == [0, 0, 0]
    for p in procs:
        p.join(timeout=60)
    assert all(local)
    assert not os.path.exists(arc_path), "the file went with the last holder"


@pytest.mark.parametrize("survivor", [True, False], ids=["beside-a-survivor", "alone"])
def test_shared_arc_killed_holder(qz, arc_path, survivor):
    """A holder killed beside another gives its lock back with it, so the
    survivor's drop removes the file; the only holder killed leaves the file
    and its value for the next process that opens the path, whose drop
    removes it."""
    child = spawn("""
        import sys, time, _quenzal
        a = _quenzal.SharedArc(sys.argv[1], b"abcd")
        print("holding", flush=True)
        time.sleep(60)
    """, arc_path)
    assert child.stdout.readline().strip() == "holding"
    a = qz.SharedArc(arc_path, b"wxyz") if survivor else None
    child.kill()
    child.wait()
    child.stdout.close()
    if not survivor:
        assert os.path.exists(arc_path), "nothing removes the file of a holder killed alone"
        a = qz.SharedArc.open(arc_path, 4)
    assert a.get() == b"abcd" and a.holders == 2, "the killed holder's slot counts until it is reaped"
    del a
    assert not os.path.exists(arc_path), "the killed holder's lock went with it"


def test_shared_arc_large_value_round_trip(qz, arc_path):
    big = os.urandom(1 << 20)
    a = qz.SharedArc(arc_path, big)
    assert a.get() == big
    a.write_at(1000, b"\0" * 10)
    assert a.read_at(995, 20) == big[995:1000] + b"\0" * 10 + big[1010:1015]


@pytest.mark.parametrize("keeper", [False, True], ids=["alone", "kept"])
@pytest.mark.parametrize("way", FORK_WAYS)
def test_shared_arc_a_forked_childs_copy_holds_nothing(qz, arc_path, way, keeper):
    """The child's copy neither gives the parent's slot back nor takes part
    in deciding who is last: its drop or exit, with or without another
    holder beside the parent, leaves the file, the value and the count as
    they were, and the parent's own drop still removes the file."""
    parent = spawn(forking_holder('_quenzal.SharedArc(path, b"abcd")', parent_then="print(held.holders, held.get(), flush=True)"),
                   arc_path, way)
    assert parent.stdout.readline().strip() == "holding"
    kept = qz.SharedArc.open(arc_path, 4) if keeper else None
    parent.stdin.write("fork\n")
    parent.stdin.flush()
    holders = 2 if keeper else 1
    assert parent.stdout.readline().strip() == f"{holders} b'abcd'"
    look = qz.SharedArc.open(arc_path, 4)
    assert (look.holders, look.get()) == (holders + 1, b"abcd")
    del look, kept
    assert os.path.exists(arc_path), "the parent still holds the file"
    parent.stdin.write("drop\n")
    assert finish(parent).splitlines() == ["dropped"]
    assert os.listdir(os.path.dirname(arc_path)) == []

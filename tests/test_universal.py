"""Universal: a set of 64-bit integers shared by path, in a list or a map
form; refusals and texts, moves between the forms while other processes
insert, damaged files, killed appenders, and reset under a running peer."""

import os
import random
import signal
import struct
import threading
import time

import pytest

from helpers import Patience, finish, oserror, rounds, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "seen")


def panic(call):
    try:
        call()
    except BaseException as e:  # noqa: BLE001 - the panic exception is a BaseException
        assert type(e).__name__ == "PanicException"
        return str(e)
    pytest.fail("no panic")


def go(procs):
    """Waits for every process's "ready", then lets them all go at once."""
    for p in procs:
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()


def poke(file, offset, fmt, value):
    with open(file, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


def strays(tmp_path):
    return [n for n in os.listdir(tmp_path) if ".staging." in n or n.endswith(".building")]


# ================================================================ construction

@pytest.mark.parametrize("make, capacity, error, text", [
    ("Universal", 0, ValueError, "a set holds at least one value"),
    ("open", 0, ValueError, "a set holds at least one value"),
    ("reset", 0, ValueError, "assertion failed: capacity >= 1"),
    ("Universal", 2 ** 32, OverflowError, "number too large to fit in target type"),
    ("reset", 2 ** 32, OverflowError, "number too large to fit in target type"),
])
def test_capacity_refusals_touch_no_file(qz, tmp_path, path, make, capacity, error, text):
    call = qz.Universal if make == "Universal" else getattr(qz.Universal, make)
    with pytest.raises(error) as raised:
        call(path, capacity)
    assert type(raised.value) is error and str(raised.value) == text
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("bad", ["", "/", "..", "a/.."])
def test_a_path_without_a_name_is_refused(qz, bad):
    with pytest.raises(ValueError) as raised:
        qz.Universal(bad, 4)
    assert str(raised.value) == f"{bad} does not name a region file"


def test_a_new_set_and_its_files(qz, tmp_path, path):
    s = qz.Universal(path, 10)
    assert (s.strategy, s.migrations, s.generation, s.op_counts, len(s)) == ("list", 0, 0, (0, 0), 0)
    assert repr(s) == "<quenzal.Universal stored as a list>"
    assert sorted(os.listdir(tmp_path)) == ["seen-g0-v0-vec.bin", "seen.state.bin"]
    assert os.path.getsize(path + ".state.bin") == 64
    assert os.path.getsize(path + "-g0-v0-vec.bin") == 64 + 64 * 10
    with s as same:
        assert same is s
    assert s.__exit__(None, None, None) is False
    with pytest.raises(KeyError):
        with s:
            raise KeyError("goes through")


def test_open_shares_the_set_and_checks_it(qz, tmp_path, path):
    s = qz.Universal(path, 10)
    s.insert(3)
    other = qz.Universal.open(path, 10)
    assert other.contains(3)
    assert oserror(qz.Universal.open, path, 11) == "attaching to the set: LayoutMismatch"
    assert oserror(qz.Universal, path, 11) == "opening the set: LayoutMismatch"
    missing = str(tmp_path / "nothing")
    assert oserror(qz.Universal.open, missing, 10) == "attaching to the set: IoError(NotFound)"
    assert not os.path.exists(missing + ".state.bin")


# ================================================================ the operations

def test_list_keeps_repeats_and_the_map_does_not(qz, path):
    s = qz.Universal(path, 8)
    assert s.insert_many([5, 5, 7]) == 3
    assert (len(s), s.snapshot()) == (3, [5, 5, 7])
    s.migrate_to("map")
    assert (len(s), s.strategy, s.migrations, s.generation) == (2, "map", 1, 0)
    assert repr(s) == "<quenzal.Universal stored as a map>"
    assert sorted(s.snapshot()) == [5, 7]
    s.insert(5)
    assert len(s) == 2
    s.migrate_to("map")  # already there
    assert s.migrations == 1
    s.clear()
    assert (len(s), s.strategy, s.migrations, s.snapshot()) == (0, "map", 1, [])


def test_lookups_and_counts(qz, path):
    s = qz.Universal(path, 4)
    assert s.contains_many([1, 2]) == [False, False]
    assert s.op_counts == (0, 2)
    assert s.insert_many([]) == 0 and s.contains_many([]) == []
    assert s.op_counts == (0, 2)
    s.insert_many([0, 2 ** 64 - 1])
    assert s.contains_many([2 ** 64 - 1, 1, 0]) == [True, False, True]
    assert (0 in s, 1 in s) == (True, False)
    assert s.op_counts == (2, 7)


def test_a_full_set(qz, path):
    s = qz.Universal(path, 2)
    s.insert_many([1, 2])
    assert oserror(s.insert, 2) == "inserting: Full"
    assert oserror(s.insert_many, [3]) == "inserting: Full"
    assert s.op_counts[0] == 4
    s.migrate_to("map")
    assert oserror(s.insert, 3) == "inserting: Full"
    s.insert(2)  # already there: no error


@pytest.mark.parametrize("call, args, error, text", [
    ("migrate_to", ("List",), ValueError, "unknown strategy List, expected list or map"),
    ("migrate_to", ("",), ValueError, "unknown strategy , expected list or map"),
    ("insert", (-1,), OverflowError, None),
    ("insert", ("1",), TypeError, None),
    ("contains_many", ("12",), TypeError, None),
])
def test_argument_refusals(qz, path, call, args, error, text):
    s = qz.Universal(path, 4)
    with pytest.raises(error) as raised:
        getattr(s, call)(*args)
    if text is not None:
        assert str(raised.value) == text
    assert s.op_counts == (0, 0)


@pytest.mark.parametrize("item", ["1", -1, 2 ** 64, 1.0])
def test_membership_of_a_non_integer_raises(qz, path, item):
    s = qz.Universal(path, 4)
    with pytest.raises((TypeError, OverflowError)):
        item in s  # noqa: B015


def test_the_map_form_needs_two_places(qz, tmp_path, path):
    s = qz.Universal(path, 1)
    s.insert(4)
    with pytest.raises(ValueError) as raised:
        s.migrate_to("map")
    assert str(raised.value) == "assertion failed: capacity >= 2"
    assert (s.strategy, s.migrations) == ("list", 0)
    assert sorted(os.listdir(tmp_path)) == ["seen-g0-v0-vec.bin", "seen.state.bin"]


def test_reset_moves_every_holder_forward(qz, tmp_path, path):
    s = qz.Universal(path, 8)
    s.insert_many([1, 2, 3])
    s.migrate_to("map")
    r = qz.Universal.reset(path, 8)
    assert (r.strategy, r.generation, r.migrations, r.op_counts, len(r)) == ("list", 0, 2, (0, 0), 0)
    assert len(s) == 0 and s.strategy == "list"
    s.insert(9)
    assert r.snapshot() == [9]
    assert os.path.exists(path + "-g0-v1-map.bin")  # left as it was
    assert strays(tmp_path) == []


def test_observed_operations_are_recorded(qz, path):
    s = qz.Universal(path, 2)
    with s.observe() as reg:
        s.insert_many([1, 2])
        with pytest.raises(OSError):
            s.insert(3)                  # failed: still an insert
        s.contains_many([1, 9])
        assert 2 in s
        s.migrate_to("map")
        s.migrate_to("map")              # nothing to do: still a move
        with pytest.raises(ValueError):
            s.migrate_to("tree")         # refused before the move: nothing
        len(s), s.snapshot(), s.clear(), s.strategy, repr(s)
        qz.sidecar_scan_now()
        stats = reg.stats()
    # kinds: 1 insert, 2 lookup, 4 move; nothing else records
    assert stats.op_kind_counts[:6] == [0, 3, 3, 0, 2, 0]


# ================================================================ damaged files

def test_damaged_state_file(qz, path):
    s = qz.Universal(path, 4)
    poke(path + ".state.bin", 8, "<B", 2)
    assert panic(lambda: s.strategy) == "invalid strategy byte in state header"
    assert panic(lambda: repr(s)) == "invalid strategy byte in state header"
    assert oserror(s.insert, 1) == "inserting: InvalidStrategy"
    assert oserror(s.migrate_to, "map") == "migrating: InvalidStrategy"
    assert oserror(qz.Universal.open, path, 4) == "attaching to the set: InvalidStrategy"
    assert s.op_counts == (0, 0) and s.migrations == 0
    poke(path + ".state.bin", 8, "<B", 0)
    os.truncate(path + ".state.bin", 40)
    assert oserror(qz.Universal, path, 4) == "opening the set: LayoutMismatch"
    assert oserror(qz.Universal.open, path, 4) == "attaching to the set: LayoutMismatch"


@pytest.mark.parametrize("offset, value, text", [
    (16, 5, "VecError"),   # len past the capacity
    (32, 32, "VecError"),  # stride 32
    (48, 1, "LayoutMismatch"),  # user tag: a vec that names no set
    (32, 0, None),         # stride 0 is accepted
])
def test_damaged_list_backing(qz, path, offset, value, text):
    s = qz.Universal(path, 4)
    s.insert(1)
    del s
    poke(path + "-g0-v0-vec.bin", offset, "<I" if offset != 16 else "<Q", value)
    if text is None:
        assert qz.Universal.open(path, 4).snapshot() == [1]
    else:
        assert oserror(qz.Universal.open, path, 4) == f"attaching to the set: {text}"
        assert oserror(qz.Universal, path, 4) == f"opening the set: {text}"


# ================================================================ processes

MOVER = """
    import sys, _quenzal
    s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
    print("ready", flush=True)
    sys.stdin.readline()
    lost = 0
    for i in range(int(sys.argv[3])):
        try:
            s.migrate_to("map" if i % 2 == 0 else "list")
        except OSError as e:
            assert str(e) == "migrating: VecError", str(e)
            lost += 1
    print(lost)
"""

WRITER = """
    import sys, threading, _quenzal
    s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
    me, per = int(sys.argv[3]), int(sys.argv[4])
    acked = {}
    def run(t):
        base = (me * 4 + t) << 32
        for k in range(per):
            s.insert(base | k)
            acked[t] = k + 1
    print("ready", flush=True)
    sys.stdin.readline()
    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(" ".join(str(acked.get(t, 0)) for t in range(4)))
"""


def test_inserts_while_two_processes_move_the_set(qz, tmp_path, path):
    writers, per, moves = 4, rounds(1500, 400), rounds(100, 30)
    capacity = writers * 4 * per + 64
    qz.Universal(path, capacity)
    procs = [spawn(WRITER, path, capacity, w, per) for w in range(writers)]
    procs += [spawn(MOVER, path, capacity, moves) for _ in range(2)]
    go(procs)
    results = [finish(p) for p in procs]
    s = qz.Universal.open(path, capacity)
    have = set(s.snapshot())
    for w, out in enumerate(results[:writers]):
        for t, acked in enumerate(map(int, out.split())):
            assert acked == per
            base = (w * 4 + t) << 32
            missing = [k for k in range(acked) if base | k not in have]
            assert missing == []
    assert all(v >> 32 < writers * 4 and v & 0xFFFFFFFF < per for v in have)
    assert strays(tmp_path) == []
    assert s.strategy in ("list", "map") and len(s) >= writers * 4 * per


# Moves the set between its forms until killed.
RESTLESS_MOVER = """
    import os, sys, time, _quenzal
    s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
    print("ready", flush=True)
    parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
    i = 0
    while os.getppid() == parent and time.monotonic() < end:
        try:
            s.migrate_to("map" if i % 2 == 0 else "list")
        except OSError as e:
            assert str(e) == "migrating: VecError", str(e)
        i += 1
"""


def test_movers_killed_inside_a_move_leave_no_image(qz, tmp_path, path):
    """Movers killed at random moments of their moves leave no image: after
    a fresh move the folder holds the state file and published backings."""
    capacity = 1 << 16
    s = qz.Universal(path, capacity)
    s.insert_many(range(capacity // 2))
    chance = random.Random(64)
    for _ in range(rounds(12, 3)):
        mover = spawn(RESTLESS_MOVER, path, capacity)
        assert mover.stdout.readline() == "ready\n", mover.stderr.read()
        time.sleep(chance.uniform(0.002, 0.015))
        mover.send_signal(signal.SIGKILL)
        mover.wait()
    s.migrate_to("list" if s.strategy == "map" else "map")
    assert strays(tmp_path) == []
    assert len(set(s.snapshot())) == capacity // 2


APPENDER = """
    import sys, _quenzal
    s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
    me = int(sys.argv[3])
    print("ready", flush=True)
    sys.stdin.readline()
    for k in range(0, 100_000, 1000):
        s.insert_many(range((me << 32) | k, (me << 32) | (k + 1000)))
        print(k + 1000, flush=True)
    sys.stdin.readline()
"""


def test_killed_appenders_lose_no_returned_value(qz, path):
    capacity = 1 << 19
    qz.Universal(path, capacity)
    procs = [spawn(APPENDER, path, capacity, me) for me in range(3)]
    go(procs)
    # Each line is a batch insert_many returned from; two appenders are
    # killed after their first, most likely inside a later one.
    for p in procs:
        assert int(p.stdout.readline()) == 1000
    procs[0].send_signal(signal.SIGKILL)
    procs[1].send_signal(signal.SIGKILL)
    returned = {}
    for me, p in enumerate(procs):
        if me == 2:
            p.stdin.write("done\n")
            p.stdin.flush()
        out, err = p.communicate(timeout=120)
        assert me < 2 or p.returncode == 0, err
        returned[me] = max([1000] + [int(line) for line in out.split()])
    assert returned[2] == 100_000
    survivor = spawn("""
        import sys, _quenzal
        s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
        s.insert_many(range(10))
        s.migrate_to("map")
        print(len(s))
    """, path, capacity, env={"QUENZAL_WAIT_BOUND_MS": "200"})
    survivor.stdin.close()
    finish(survivor)
    have = set(qz.Universal.open(path, capacity).snapshot())
    for me, n in returned.items():
        assert [k for k in range(n) if (me << 32) | k not in have] == []
    assert set(range(10)) <= have


def test_reset_while_another_process_inserts(qz, path):
    capacity = 1 << 20
    qz.Universal(path, capacity)
    inserter = spawn("""
        import sys, threading, _quenzal
        s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
        stop = threading.Event()
        print("ready", flush=True)
        sys.stdin.readline()
        threading.Thread(target=lambda: (sys.stdin.readline(), stop.set())).start()
        k = 0
        while not stop.is_set():
            s.insert(k % 50_000)
            k += 1
        s.insert(1 << 40)
        print(s.generation, s.migrations, len(s))
    """, path, capacity)
    go([inserter])
    for _ in range(5):
        qz.Universal.reset(path, capacity)
    inserter.stdin.write("stop\n")
    inserter.stdin.flush()
    out = finish(inserter).split()
    s = qz.Universal.open(path, capacity)
    assert out[:2] == ["0", "5"] and (s.generation, s.migrations) == (0, 5)
    assert (1 << 40) in s
    assert len(s) == int(out[2])


# ================================================================ movers killed, clears during a move

MOVE_ONCE = """
    import sys, _quenzal
    s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
    print("ready", flush=True)
    sys.stdin.readline()
    print("moving", flush=True)
    s.migrate_to(sys.argv[3])
    print("moved", flush=True)
    sys.stdin.readline()
"""

MOVE_ON = """
    import os, sys, time, _quenzal
    s = _quenzal.Universal(sys.argv[1], int(sys.argv[2]))
    print("ready", flush=True)
    parent, end = os.getppid(), time.monotonic() + 300
    for i in range(1_000_000):
        if os.getppid() != parent or time.monotonic() > end:
            break
        s.migrate_to("map" if i % 2 == 0 else "list")
"""


def state_word(fd):
    return struct.unpack("<Q", os.pread(fd, 8, 8))[0]


class Inserter:
    """Inserts 1 << 40, 1 << 40 + 1, ... (`most` at most) into its own
    handle on a thread of this process until stopped, `pace` seconds apart;
    `acked` counts the inserts that returned."""

    def __init__(self, qz, path, capacity, most, pace=0.0):
        self.s = qz.Universal(path, capacity)
        self.most, self.pace = most, pace
        self.acked, self.stop, self.error = 0, threading.Event(), None
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        try:
            while not self.stop.wait(self.pace) and self.acked < self.most:
                self.s.insert((1 << 40) + self.acked)
                self.acked += 1
        except BaseException as e:  # noqa: BLE001 - raised again on the test's thread
            self.error = e

    def finish(self):
        """Stops it; answers how many inserts returned."""
        self.stop.set()
        self.thread.join()
        if self.error is not None:
            raise self.error
        return self.acked


def missing_after(qz, path, capacity, first, acked):
    """What is missing of 0 .. first - 1 and of the inserter's acked values."""
    have = set(qz.Universal.open(path, capacity).snapshot())
    return ([v for v in range(first) if v not in have],
            [k for k in range(acked) if (1 << 40) + k not in have])


def test_a_mover_killed_at_its_switch_loses_no_insert(qz, path):
    first, capacity = rounds(100_000, 10_000), 1 << 18
    for _ in range(rounds(3, 1)):
        qz.Universal.reset(path, capacity).insert_many(range(first))
        mover = spawn(MOVE_ONCE, path, capacity, "map")
        fd = os.open(path + ".state.bin", os.O_RDONLY)
        try:
            before, patience = state_word(fd), Patience("the mover's switch")
            assert mover.stdout.readline().strip() == "ready"
            # Inserting all through the move, from before its snapshot on.
            inserter = Inserter(qz, path, capacity, capacity - first - 1000)
            while inserter.acked < 1000:
                patience.wait()
            mover.stdin.write("go\n")
            mover.stdin.flush()
            while state_word(fd) == before:
                patience.check()
            mover.send_signal(signal.SIGKILL)
        finally:
            os.close(fd)
        mover.wait()
        # Inserts after the kill, from a handle that still holds the old form.
        inserter.s.insert_many(range(first, first + 1000))
        acked = inserter.finish()
        assert missing_after(qz, path, capacity, first + 1000, acked) == ([], [])
        assert qz.Universal.open(path, capacity).strategy == "map"


def test_movers_killed_anywhere_lose_no_insert(qz, path):
    first, capacity = 20_000, 1 << 16
    qz.Universal(path, capacity).insert_many(range(first))
    inserter = Inserter(qz, path, capacity, capacity - first - 1000, pace=0.0002)
    rng = random.Random(70)
    for _ in range(rounds(12, 3)):
        mover = spawn(MOVE_ON, path, capacity)
        assert mover.stdout.readline().strip() == "ready"
        threading.Event().wait(rng.uniform(0, 0.05))
        mover.send_signal(signal.SIGKILL)
        mover.wait()
    acked = inserter.finish()
    assert missing_after(qz, path, capacity, first, acked) == ([], [])
    # The set goes on moving: what a killed mover left is no obstacle.
    s = qz.Universal.open(path, capacity)
    s.migrate_to("list" if s.strategy == "map" else "map")
    assert missing_after(qz, path, capacity, first, acked) == ([], [])


@pytest.mark.parametrize("start, target", [("list", "map"), ("map", "list")])
def test_a_clear_during_a_move_is_kept(qz, path, start, target):
    capacity = 1 << 20
    for _ in range(rounds(3, 1)):
        s = qz.Universal.reset(path, capacity)
        s.insert_many(range(rounds(300_000, 30_000)))
        s.migrate_to(start)
        mover = spawn(MOVE_ONCE, path, capacity, target)
        go([mover])
        assert mover.stdout.readline().strip() == "moving"
        s.clear()
        assert len(s) == 0
        assert mover.stdout.readline().strip() == "moved"
        mover.stdin.write("end\n")
        mover.stdin.flush()
        finish(mover)
        assert (s.strategy, len(s), s.snapshot()) == (target, 0, [])

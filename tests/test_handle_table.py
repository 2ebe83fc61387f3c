"""HandleTable: small values reached by handles that never name another value."""

import ast
import os
import pathlib
import random
import signal
import threading
import time

import pytest

from helpers import killed_inside_a_reset, refused_beside_resets, released_together, rounds, run, spawn

SLOT0 = 1 << 32  # the first handle of a new table: count 1, slot 0


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "table")


def test_handles_name_slot_and_reuse_count(qz, path):
    t = qz.HandleTable(path, 2)
    a = t.insert(b"a")
    assert (a, t.insert(b"b")) == (SLOT0, SLOT0 + 1)
    with pytest.raises(OSError) as raised:
        t.insert(b"c")
    assert str(raised.value) == "inserting: Full"
    assert t.remove(a) == b"a"
    again = t.insert(b"c")
    assert again == 3 * SLOT0
    assert t.get(a) is None and not t.contains(a) and a not in t and t.remove(a) is None
    assert t.get(again) == b"c" and again in t
    for nothing in (0, SLOT0 + 2, (1 << 64) - 1):
        assert t.get(nothing) is None and t.remove(nothing) is None and not t.contains(nothing)
    assert len(t) == 2 and repr(t) == "<quenzal.HandleTable 2 of 2>"
    assert t.capacity == 2 and qz.HandleTable.max_value_bytes == 44


def test_values_and_batches(qz, path):
    t = qz.HandleTable(path, 8)
    assert t.get(t.insert(b"x" * 44)) == b"x" * 44
    assert t.get(t.insert(b"")) == b""
    with pytest.raises(ValueError) as raised:
        t.insert(b"x" * 45)
    assert str(raised.value) == "a value here is at most 44 bytes, got 45"
    handles = t.insert_many([b"one", [116, 119, 111], bytearray(b"three")])
    assert t.get_many(handles + [0]) == [b"one", b"two", b"three", None]
    assert len(t) == 5
    # A long value raises, and none of the batch goes in.
    with pytest.raises(ValueError):
        t.insert_many([b"four", b"y" * 45, b"five"])
    assert len(t) == 5
    # One free slot left and then some: a list of one handle, no error.
    t.insert_many([b"six", b"seven"])
    assert len(t.insert_many([b"a", b"b", b"c"])) == 1


@pytest.mark.parametrize("call, error", [
    (lambda t: t.insert(bytearray(b"x")), TypeError),
    (lambda t: t.insert("x"), TypeError),
    (lambda t: t.get(-1), OverflowError),
    (lambda t: t.get(1 << 64), OverflowError),
    (lambda t: t.get("1"), TypeError),
    (lambda t: t.insert_many("ab"), TypeError),
    (lambda t: t.get_many([1, "2"]), TypeError),
])
def test_bad_arguments(qz, path, call, error):
    t = qz.HandleTable(path, 2)
    with pytest.raises(error):
        call(t)
    assert len(t) == 0


@pytest.mark.parametrize("make, error, message", [
    (lambda q, p: q.HandleTable(p, 0), ValueError, "a table holds at least one value"),
    (lambda q, p: q.HandleTable(p, 4294967295), ValueError, "a table holds at most 4294967294 values"),
    (lambda q, p: q.HandleTable.reset(p, 0), ValueError, "a table holds at least one value"),
    (lambda q, p: q.HandleTable.reset(p, 1 << 40), ValueError, "a table holds at most 4294967294 values"),
    (lambda q, p: q.HandleTable.open(p, 4), OSError, "attaching to the table: IoError(NotFound)"),
    (lambda q, p: q.HandleTable(p + "\0", 4), OSError, "opening the table: IoError(InvalidInput)"),
    (lambda q, p: q.HandleTable.reset(p + "\0", 4), OSError, "resetting the table: IoError(InvalidInput)"),
])
def test_refusals(qz, path, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, path)
    assert str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("capacity", [3, 5, 0, 1 << 32])
def test_another_capacity_is_layout_mismatch(qz, path, capacity):
    t = qz.HandleTable(path, 4)
    h = t.insert(b"kept")
    with pytest.raises(OSError) as raised:
        qz.HandleTable.open(path, capacity)
    assert str(raised.value) == "attaching to the table: LayoutMismatch"
    if 0 < capacity < 1 << 32:
        with pytest.raises(OSError) as raised:
            qz.HandleTable(path, capacity)
        assert str(raised.value) == "opening the table: LayoutMismatch"
    assert os.path.getsize(path) == 64 + 64 * 4
    assert qz.HandleTable.open(path, 4).get(h) == b"kept"


def test_reset_starts_over_and_never_shortens(qz, path):
    t = qz.HandleTable(path, 8)
    for n in range(5):
        t.insert(b"%d" % n)
    fresh = qz.HandleTable.reset(path, 2)
    assert len(fresh) == 0 and fresh.insert(b"new") == 3 * SLOT0  # slot 0 keeps its reuse count
    assert os.path.getsize(path) == 64 + 64 * 8
    assert t.get(3 * SLOT0) == b"new" and t.get(SLOT0) is None  # the old holder sees the same file
    with t as same:
        assert same is t
    assert pathlib.Path(path).exists()


def test_flushes_and_observation(qz, path):
    t = qz.HandleTable(path, 4)
    with t.observe() as reg:
        h = t.insert(b"v")
        t.get(h)
        t.get(0)
        t.remove(h)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:4] == [0, 1, 1, 2]
    assert t.flush() is None and t.flush_async() is None


# ---------------------------------------------------------------- processes

def churn(path, p, go, out):
    import _quenzal as qz
    t = qz.HandleTable.open(path, 128)
    wrong = []
    stale = []

    def work(th):
        rng = random.Random(p * 10 + th)
        mine = []
        for i in range(1500):
            if len(mine) < 4 and rng.random() < 0.5:
                value = b"%d:%d:%d" % (os.getpid(), th, i)
                try:
                    mine.append((t.insert(value), value))
                except OSError:
                    pass
            elif mine:
                h, value = mine.pop(rng.randrange(len(mine)))
                if t.get(h) != value:
                    wrong.append(("get", h))
                if t.remove(h) != value or t.remove(h) is not None:
                    wrong.append(("remove", h))
                stale.append(h)
            if stale:
                old = stale[rng.randrange(len(stale))]
                if t.get(old) is not None or old in t or t.remove(old) is not None:
                    wrong.append(("stale", old))
        for h, value in mine:
            if t.remove(h) != value:
                wrong.append(("last", h))

    go.wait()
    threads = [threading.Thread(target=work, args=(th,)) for th in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    out.put(wrong)


def test_processes_and_threads_never_see_anothers_value(qz, path):
    t = qz.HandleTable(path, 128)
    assert released_together(churn, [(path, p) for p in range(4)]) == [[]] * 4
    assert len(t) == 0
    assert len(t.insert_many([b"x"] * 200)) == 128


VICTIM = """
import sys, time, _quenzal as qz
t = qz.HandleTable.open(sys.argv[1], 256)
print("go", flush=True)
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    h = t.insert(b"victim")
    t.get(h)
    t.remove(h)
"""


def test_killed_processes_leak_at_most_one_slot_each(qz, path):
    t = qz.HandleTable(path, 256)
    rng = random.Random(1)
    victims = 8
    for _ in range(victims):
        p = spawn(VICTIM, path)
        assert p.stdout.readline().strip() == "go"
        time.sleep(rng.random() * 0.01)
        h = t.insert(b"survivor")  # survivors go on meanwhile
        p.send_signal(signal.SIGKILL)
        p.wait()
        assert t.remove(h) == b"survivor"
    landed = len(t.insert_many([b"x"] * 300))
    assert 256 - victims <= landed <= 256


def test_reset_to_a_smaller_table_under_a_working_process(qz, path):
    qz.HandleTable(path, 512)
    worker = spawn("""
import sys, _quenzal as qz
t = qz.HandleTable.open(sys.argv[1], 512)
print("go", flush=True)
for _ in range(20000):
    try:
        h = t.insert(b"busy")
    except OSError as e:
        assert str(e) in ("inserting: Full", "inserting: LayoutMismatch"), e
        continue
    t.get(h)
    t.remove(h)
print("done", flush=True)
""", path)
    assert worker.stdout.readline().strip() == "go"
    for capacity in (8, 300, 1, 2):
        qz.HandleTable.reset(path, capacity)
    assert worker.stdout.readline().strip() == "done"
    assert worker.wait(timeout=60) == 0


RESET_AND_FILL = """
import sys, _quenzal as qz
path = sys.argv[1]
for capacity in sys.argv[2:]:
    qz.HandleTable.reset(path, int(capacity))
t = qz.HandleTable.open(path, int(capacity))
print(t.insert_many([b"B%d" % i for i in range(int(capacity))]))
"""


@pytest.mark.parametrize("through", [[4], [2, 4], [1, 8]])
def test_a_handle_from_before_a_reset_never_names_a_value_inserted_after_it(qz, path, through):
    """Holder A keeps its handles while another process resets the table to
    each capacity of `through` and then fills it: none of A's handles names
    one of those values, A's gets answer None and its removes take nothing,
    and every value inserted after the resets stays."""
    a = qz.HandleTable(path, 4)
    old = a.insert_many([b"A0", b"A1", b"A2", b"A3"])
    assert a.remove(old[2]) == b"A2"
    old.append(a.insert(b"A4"))  # slot 2 at its second use
    made = run(RESET_AND_FILL, path, *through)
    assert made.returncode == 0, made.stderr
    new = ast.literal_eval(made.stdout)
    assert not set(old) & set(new)
    assert [a.get(h) for h in old] == [None] * 5 and not any(h in a for h in old)
    assert [a.remove(h) for h in old] == [None] * 5
    values = [b"B%d" % i for i in range(through[-1])]
    b = qz.HandleTable.open(path, through[-1])
    assert b.get_many(new) == values and len(b) == through[-1]


@pytest.mark.parametrize("call", ["open", "constructor", "reset"])
def test_attaching_beside_another_processes_resets_waits_for_them(qz, path, tmp_path, call):
    qz.HandleTable(path, 64)
    assert refused_beside_resets(qz.HandleTable, call, path, [64], tmp_path / "stop", rounds(3000, 300)) == []


def test_reset_never_follows_a_planted_link(qz, path, tmp_path):
    target = tmp_path / "elsewhere"
    target.write_bytes(b"keep me")
    os.symlink(target, path)
    with pytest.raises(OSError) as raised:
        qz.HandleTable.reset(path, 4)
    assert str(raised.value) == "resetting the table: IoError(FilesystemLoop)"
    assert target.read_bytes() == b"keep me"


CHURN = """
import os, random, sys, _quenzal as qz
import threading
t = qz.HandleTable.open(sys.argv[1], int(sys.argv[2]))
stop = sys.argv[3]
wrong = []

def churn(seed):
    rng = random.Random(seed)
    mine = []
    n = 0
    while n % 64 or not os.path.exists(stop):
        n += 1
        if len(mine) < 300 and rng.random() < 0.5:
            try:
                mine.append(t.insert(b"churn"))
            except OSError as e:
                wrong.append(str(e))
        elif mine:
            t.remove(mine.pop(rng.randrange(len(mine))))
    for h in mine:
        t.remove(h)

threads = [threading.Thread(target=churn, args=(os.getpid() * 10 + i,)) for i in range(2)]
print("go", flush=True)
for th in threads:
    th.start()
for th in threads:
    th.join()
print(wrong, flush=True)
"""


def test_resets_under_holders_that_insert_and_remove_leave_a_whole_table(qz, path, tmp_path):
    # Two processes insert and remove on two threads each while this one
    # resets the table again and again; then they remove all they hold.
    # Every insert and remove ran whole on one table: what is left is an
    # empty table whose every slot takes one value and gives it back.
    capacity = 4096
    qz.HandleTable(path, capacity)
    stop = str(tmp_path / "stop")
    churners = [spawn(CHURN, path, capacity, stop) for _ in range(2)]
    for c in churners:
        assert c.stdout.readline() == "go\n", c.stderr.read()
    for _ in range(rounds(300, 30)):
        qz.HandleTable.reset(path, capacity)
    open(stop, "w").close()
    for c in churners:
        assert c.stdout.readline() == "[]\n", c.stderr.read()
        assert c.wait(timeout=60) == 0
    t = qz.HandleTable.open(path, capacity)
    assert len(t) == 0
    values = [b"%d" % i for i in range(capacity)]
    handles = t.insert_many(values)
    assert len({h & 0xFFFFFFFF for h in handles}) == capacity
    assert t.get_many(handles) == values and len(t) == capacity
    with pytest.raises(OSError) as raised:
        t.insert(b"one more")
    assert str(raised.value) == "inserting: Full"


CAPACITY_LARGE = 1 << 18  # 16 MiB: a reset takes long enough to be stopped inside


@pytest.mark.parametrize("first", ["open", "constructor", "old holder"])
def test_a_reset_killed_part_way_is_finished_by_the_next_caller(qz, path, tmp_path, first):
    old = qz.HandleTable(path, CAPACITY_LARGE)
    before = old.insert_many([b"before"] * 10)
    killed_inside_a_reset(f"qz.HandleTable.reset(path, {CAPACITY_LARGE})", path, str(tmp_path / "count"))
    if first == "open":
        met = qz.HandleTable.open(path, CAPACITY_LARGE)
    elif first == "constructor":
        met = qz.HandleTable(path, CAPACITY_LARGE)
    else:
        met = old
    handles = met.insert_many([b"a", b"b", b"c"])
    assert handles == [3 * SLOT0, 3 * SLOT0 + 1, 3 * SLOT0 + 2]  # the table was emptied, reuse counts kept
    fresh = qz.HandleTable.open(path, CAPACITY_LARGE)
    assert len(fresh) == 3 and fresh.get_many(handles) == [b"a", b"b", b"c"]
    assert old.insert(b"d") == 3 * SLOT0 + 3 and fresh.get(3 * SLOT0 + 3) == b"d"
    assert old.get_many(before) == [None] * 10 and fresh.remove(before[0]) is None

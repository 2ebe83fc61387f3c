"""The work-stealing deque: Deque, its owner's end and thieves in other processes."""

import json
import os
import random
import signal
import struct
import sys
import threading
import time

import pytest

from helpers import Patience, beside, oserror, rounds, run, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "deque.bin")


def item(n):
    return struct.pack("<Q", n)


# ================================================================ arguments


@pytest.mark.parametrize("args, kwargs, text", [
    ((3, 8), {}, "capacity must be a power of two"),
    ((0, 8), {}, "capacity must be a power of two"),
    ((8, 0), {}, "element_size must be at least one byte"),
    ((8, 4), {"alignment": 3}, "alignment must be a power of two"),
    ((8, 4), {"alignment": 0}, "alignment must be a power of two"),
    ((3, 0), {"alignment": 3}, "capacity must be a power of two"),  # the capacity is checked first
])
def test_constructor_refuses_arguments_before_touching_the_file(qz, path, args, kwargs, text):
    with pytest.raises(ValueError) as raised:
        qz.Deque(path, *args, **kwargs)
    assert str(raised.value) == text
    assert not os.path.exists(path)


@pytest.mark.parametrize("args, error, text", [
    ((8, 2**32), ValueError, "element_size must fit in 32 bits once rounded up to 8"),
    ((8, 8, 2**32), ValueError, "alignment must fit in 32 bits"),
    ((2**62, 8), OSError, "opening the deque: InvalidCapacity"),
])
def test_sizes_past_the_file_format(qz, path, args, error, text):
    with pytest.raises(error) as raised:
        qz.Deque(path, *args)
    assert type(raised.value) is error and str(raised.value) == text
    assert not os.path.exists(path)


@pytest.mark.parametrize("args", [(-1, 8), (8, -1), (2**64, 8)])
def test_negative_or_huge_numbers_raise_as_the_interpreter_would(qz, path, args):
    with pytest.raises((OverflowError, ValueError)):
        qz.Deque(path, *args)


def test_thief_argument_checks(qz, path):
    with pytest.raises(ValueError, match="^element_size must be at least one byte$"):
        qz.Deque.open_as_thief(path, 0)
    with pytest.raises(ValueError, match="^alignment must be a power of two$"):
        qz.Deque.open_as_thief(path, 8, alignment=6)


# ================================================================ owner and thief ends


def test_short_elements_fill_with_zeros_and_long_ones_are_refused(qz, path):
    d = qz.Deque(path, 4, 5)
    assert os.path.getsize(path) == 64 + 8 * 4
    assert d.push(b"ab") is True
    assert d.pop() == b"ab\0\0\0"
    assert oserror(d.push, b"abcdef") == "pushing: Marshal(ShortBuffer { expected: 5, got: 6 })"
    with pytest.raises(TypeError):
        d.push("ab")
    assert d.approx_len == 0


def test_owner_takes_the_newest_and_thieves_the_oldest(qz, path):
    d = qz.Deque(path, 4, 8)
    assert [d.push(item(i)) for i in range(5)] == [True, True, True, True, False]
    assert (d.capacity, d.element_size, d.approx_len) == (4, 8, 4)
    assert repr(d) == "<quenzal.Deque about 4 of 4>"
    assert d.pop() == item(3)
    thief = qz.Deque.open_as_thief(path, 8)
    assert thief.capacity == 4
    assert thief.steal() == item(0)
    assert thief.steal_many(10) == [item(1), item(2)]
    assert d.pop() is None and thief.steal() is None and thief.steal_many(3) == []


def test_one_slot_deque(qz, path):
    d = qz.Deque(path, 1, 8)
    for i in range(3):
        assert d.push(item(i)) and not d.push(item(i))
        assert d.steal() == item(i)


def test_push_many_stops_when_full_and_refuses_a_long_item_whole(qz, path):
    d = qz.Deque(path, 4, 2)
    assert d.push_many([b"a", b"b", b"c", b"d", b"e"]) == 4
    assert d.steal_many(2**64 - 1) == [b"a\0", b"b\0", b"c\0", b"d\0"]
    assert oserror(d.push_many, [b"x", b"yyy", b"z"]) == "pushing: Marshal(ShortBuffer { expected: 2, got: 3 })"
    assert d.steal_many(4) == []
    with pytest.raises(TypeError):
        d.push_many("ab")


def test_context_manager_drains_nothing_and_flush_returns_none(qz, path):
    with qz.Deque(path, 8, 8) as d:
        d.push(item(7))
        assert d.flush() is None
    assert d.__exit__(None, None, None) is False
    assert qz.Deque.open_as_thief(path, 8).steal() == item(7)


# ================================================================ opening


def test_second_owner_keeps_the_live_deque(qz, path):
    d = qz.Deque(path, 8, 8, alignment=4, tag=9)
    d.push_many([item(1), item(2)])
    again = qz.Deque(path, 8, 8, alignment=4, tag=9)
    assert again.approx_len == 2
    assert again.pop() == item(2)


@pytest.mark.parametrize("args, kwargs, text", [
    ((16, 8), {}, "CapacityMismatch { file_capacity: 8, requested: 16 }"),
    ((4, 8), {}, "CapacityMismatch { file_capacity: 8, requested: 4 }"),
    ((8, 16), {}, "SlotBytesMismatch { file_slot_bytes: 8, type_slot_bytes: 16 }"),
    ((8, 8), {"tag": 1}, "InvalidMagic"),
    ((8, 8), {"alignment": 8}, "InvalidMagic"),
])
def test_owner_over_another_geometry_is_refused(qz, path, args, kwargs, text):
    qz.Deque(path, 8, 8).push(item(1))
    assert oserror(qz.Deque, path, *args, **kwargs) == "opening the deque: " + text
    assert qz.Deque.open_as_thief(path, 8).approx_len == 1


@pytest.mark.parametrize("args, kwargs, text", [
    ((16,), {}, "SlotBytesMismatch { file_slot_bytes: 8, type_slot_bytes: 16 }"),
    ((8,), {"tag": 1}, "InvalidMagic"),
    ((8,), {"alignment": 2}, "InvalidMagic"),
])
def test_thief_over_another_geometry_is_refused(qz, path, args, kwargs, text):
    qz.Deque(path, 8, 8)
    assert oserror(qz.Deque.open_as_thief, path, *args, **kwargs) == "attaching to the deque: " + text


@pytest.mark.parametrize("content", [b"hello", bytes(range(256)) * 16])
def test_owner_over_a_file_of_another_kind_leaves_it(qz, path, content):
    with open(path, "wb") as f:
        f.write(content)
    assert oserror(qz.Deque, path, 8, 8) == "opening the deque: InvalidMagic"
    with open(path, "rb") as f:
        assert f.read() == content


def test_thief_of_a_missing_file(qz, path):
    assert oserror(qz.Deque.open_as_thief, path, 8) == \
        'attaching to the deque: Io("No such file or directory (os error 2)")'
    assert not os.path.exists(path)


@pytest.mark.parametrize("offset, fmt, value, text", [
    (8, "<Q", 0, "InvalidMagic"),
    (8, "<Q", 3, "InvalidMagic"),
    (8, "<Q", 2**62, "InvalidMagic"),
    (16, "<I", 0, "SlotBytesMismatch { file_slot_bytes: 0, type_slot_bytes: 8 }"),
    (0, "<Q", 0, "InvalidMagic"),
])
def test_damaged_files_are_refused(qz, path, offset, fmt, value, text):
    qz.Deque(path, 8, 8)
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))
    assert oserror(qz.Deque.open_as_thief, path, 8) == "attaching to the deque: " + text


def test_a_file_shorter_than_its_header_says_is_refused(qz, path):
    qz.Deque(path, 8, 8)
    os.truncate(path, 64 + 8 * 3)
    assert oserror(qz.Deque.open_as_thief, path, 8) == "attaching to the deque: InvalidMagic"


@pytest.mark.parametrize("top, bottom", [(10, 2), (2**63 - 1, -2**63), (-2**63, 2**63 - 1), (0, 2**63 - 1)])
def test_wild_positions_give_answers(qz, path, top, bottom):
    d = qz.Deque(path, 4, 8)
    with open(path, "r+b") as f:
        f.seek(32)
        f.write(struct.pack("<qq", top, bottom))
    thief = qz.Deque.open_as_thief(path, 8)
    for call in (thief.steal, d.pop, lambda: d.push(item(1)), lambda: thief.steal_many(100), lambda: d.approx_len):
        call()


# ================================================================ threads and processes


THIEF = r"""
import os, struct, sys, time, _quenzal
path, stop = sys.argv[1], sys.argv[2]
d = _quenzal.Deque.open_as_thief(path, 8)
print("running", flush=True)
deadline = time.monotonic() + 300
while True:
    got = d.steal_many(16)
    if got:
        print(" ".join(str(struct.unpack("<Q", g)[0]) for g in got), flush=True)
    elif os.path.exists(stop) and d.approx_len == 0:
        break
    else:
        assert time.monotonic() < deadline, "the owner stopped"
        time.sleep(0.0002)  # nothing to take: the owner gets the processor
print("done", flush=True)
"""


def collect(out):
    return [int(v) for line in out.splitlines() for v in line.split() if v.isdigit()]


def test_thieves_in_processes_and_threads_take_each_item_once_even_with_one_killed(qz, path, tmp_path):
    n = 20000
    stop = str(tmp_path / "stop")
    d = qz.Deque(path, 64, 8)
    procs = [spawn(THIEF, path, stop, env={"PYTHONPATH": os.pathsep.join(sys.path)}) for _ in range(3)]
    for p in procs:
        assert p.stdout.readline().strip() == "running"
    taken = []
    lock = threading.Lock()

    # A side with nothing to do (an empty deque for a thief, a full one for
    # the owner) sleeps a moment: the others get the processor.
    def thread_thief():
        t = qz.Deque.open_as_thief(path, 8)
        patience = Patience("the owner's items and its stop")
        while not os.path.exists(stop) or t.approx_len:
            got = t.steal_many(8)
            with lock:
                taken.extend(struct.unpack("<Q", g)[0] for g in got)
            if not got:
                patience.wait(lambda: f"{len(taken)} taken")

    with beside(thread_thief, thread_thief):
        patience = Patience("room in the deque")
        pushed = 0
        while pushed < n:
            if d.push(item(pushed)):
                pushed += 1
            else:
                patience.wait(lambda: f"{pushed} of {n} pushed")
            if pushed == n // 4:
                procs[0].send_signal(signal.SIGKILL)
            if pushed % 5 == 0 and (v := d.pop()) is not None:
                taken.append(struct.unpack("<Q", v)[0])
        open(stop, "w").close()
        patience = Patience("the thieves' last steals")
        while (v := d.pop()) is not None or d.approx_len:
            if v is not None:
                taken.append(struct.unpack("<Q", v)[0])
            else:
                patience.wait(lambda: f"{d.approx_len} left")
    killed = procs[0].communicate(timeout=60)[0]
    taken += collect(killed)
    for p in procs[1:]:
        out = p.communicate(timeout=60)[0]
        assert out.split()[-1] == "done"
        taken += collect(out)
    assert len(taken) == len(set(taken))  # nothing taken twice
    # The killed thief loses at most the steals it had claimed and not yet printed.
    assert n - 16 <= len(taken) <= n


# ================================================================ WorkQueue


@pytest.fixture
def queue_path(tmp_path):
    return str(tmp_path / "queue.bin")


@pytest.mark.parametrize("capacity, holds", [(3, 4), (0, 2), (1, 2), (1000, 1024)])
def test_queue_capacity_is_rounded_up(qz, queue_path, capacity, holds):
    q = qz.WorkQueue(queue_path, capacity=capacity)
    assert q.push_many([b"x"] * (holds + 1)) == holds
    assert os.path.getsize(queue_path) == 64 + holds * 56


def test_queue_defaults_and_refusals(qz, queue_path):
    q = qz.WorkQueue(queue_path)
    assert os.path.getsize(queue_path) == 64 + 1024 * 56
    assert repr(q) == "<quenzal.WorkQueue>" and qz.WorkQueue.max_item_size == 52
    with pytest.raises(ValueError) as raised:
        qz.WorkQueue(queue_path + "2", thieves=0)
    assert str(raised.value) == "a queue needs at least one thief"
    assert oserror(qz.WorkQueue, queue_path + "3", capacity=2**64 - 1) == "opening the queue: transport: Other"
    assert q.push(b"y" * 52)
    for call in (q.push, lambda x: q.push_many([b"a", x])):
        with pytest.raises(ValueError) as raised:
            call(b"z" * 53)
        assert str(raised.value) == "a value here is at most 52 bytes, got 53"
    assert q.steal_many() == [b"y" * 52]
    with pytest.raises(TypeError):
        q.push(bytearray(b"a"))
    with q as same:
        assert same is q


def test_queue_owner_pops_newest_thief_steals_oldest(qz, queue_path):
    q = qz.WorkQueue(queue_path, thieves=3)
    assert q.push_many([b"1", b"2", b"", b"3"]) == 4
    thief = qz.WorkQueue.steal_from(queue_path)
    assert q.pop() == b"3"
    assert thief.steal() == b"1"
    assert thief.steal_many(0) == []
    assert thief.steal_many() == [b"2", b""]
    assert thief.steal_many() == [] and q.pop() is None and thief.steal() is None


def test_a_second_owner_keeps_the_live_queue(qz, queue_path):
    qz.WorkQueue(queue_path, capacity=8).push(b"kept")
    assert qz.WorkQueue(queue_path, capacity=8).pop() == b"kept"
    assert oserror(qz.WorkQueue, queue_path, capacity=16) == "opening the queue: transport: Other"


def test_steal_from_refuses_other_files(qz, path, queue_path):
    qz.Deque(path, 8, 8)
    assert oserror(qz.WorkQueue.steal_from, path) == "attaching to the queue: transport: Other"
    with open(queue_path, "wb") as f:
        f.write(b"\0" * 40)
    assert oserror(qz.WorkQueue.steal_from, queue_path) == "attaching to the queue: transport: Other"
    assert oserror(qz.WorkQueue.steal_from, queue_path + "-missing") == "attaching to the queue: transport: Other"


def test_a_damaged_frame_is_taken_and_answers_none(qz, queue_path):
    q = qz.WorkQueue(queue_path, capacity=4)
    q.push_many([b"a", b"b"])
    with open(queue_path, "r+b") as f:
        f.seek(64)
        f.write(struct.pack("<I", 200))
    thief = qz.WorkQueue.steal_from(queue_path)
    assert thief.steal() is None
    assert thief.steal() == b"b"


OWNER = r"""
import struct, sys, time, _quenzal
q = _quenzal.WorkQueue(sys.argv[1], capacity=64)
print("running", flush=True)
i = 0
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    if q.push(struct.pack("<Q", i)):
        i += 1
    else:
        time.sleep(0.0002)  # full: the thief gets the processor
"""


def test_owner_killed_mid_loop_leaves_a_queue_a_new_owner_attaches(qz, queue_path):
    for _ in range(3):
        owner = spawn(OWNER, queue_path, env={"PYTHONPATH": os.pathsep.join(sys.path)})
        assert owner.stdout.readline().strip() == "running"
        thief = qz.WorkQueue.steal_from(queue_path)
        seen = []
        patience = Patience("the owner's first 200 items")
        while len(seen) < 200:
            got = thief.steal_many(8)
            seen += [struct.unpack("<Q", v)[0] for v in got]
            if not got:
                patience.wait(lambda: f"{len(seen)} came")
        owner.kill()
        owner.communicate(timeout=30)
        again = qz.WorkQueue(queue_path, capacity=64)
        rest = []
        while got := thief.steal_many(8):
            rest += got
        while (v := again.pop()) is not None:
            rest.append(v)
        values = seen + [struct.unpack("<Q", v)[0] for v in rest]
        assert len(values) == len(set(values))  # each item taken once
        assert seen == sorted(seen)  # a thief takes the owner's oldest first
        assert again.push(b"on") and thief.steal() == b"on"
        os.unlink(queue_path)


# An owner per queue (a thread each) popping in a loop and pushing back what
# it got, until the process is killed: inside a pop it may stop between its
# two stores to bottom.
POPPING_OWNERS = r"""
import os, sys, threading, time, _quenzal
kind = sys.argv[1]
make = (lambda p: _quenzal.Deque(p, 8, 8)) if kind == "deque" else (lambda p: _quenzal.WorkQueue(p, capacity=8))
queues = [make(p) for p in sys.argv[2:]]
parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or gone with the test
go = threading.Event()
def own(q):
    go.wait()
    while os.getppid() == parent and time.monotonic() < end:
        got = q.pop()
        if got is not None:
            q.push(got)  # a kill before this loses the item, as a pop it finished would
for q in queues:
    threading.Thread(target=own, args=(q,), daemon=True).start()
go.set()
print("running", flush=True)
time.sleep(300)
"""


@pytest.mark.parametrize("kind", ["deque", "queue"])
@pytest.mark.parametrize("held", [0, 1])
def test_owners_killed_inside_pop_leave_a_queue_the_next_owner_uses(qz, tmp_path, kind, held):
    rng = random.Random(held * 2 + (kind == "queue"))
    paths = [str(tmp_path / f"{kind}.{k}") for k in range(6)]

    def owner(path):
        return qz.Deque(path, 8, 8) if kind == "deque" else qz.WorkQueue(path, capacity=8)

    def value(n):
        return item(n) if kind == "deque" else b"item %d" % n

    fresh = iter(range(10**6))
    expected = {path: set() for path in paths}
    for path in paths:
        q = owner(path)
        for _ in range(held):
            expected[path].add(v := value(next(fresh)))
            assert q.push(v)
        del q
    for round_ in range(rounds(12, 3)):
        owners = spawn(POPPING_OWNERS, kind, *paths)
        assert owners.stdout.readline() == "running\n"
        time.sleep(rng.uniform(0.02, 0.06))
        owners.send_signal(signal.SIGKILL)
        owners.wait(timeout=60)
        for path in paths:
            q = owner(path)
            left = []
            while (got := q.pop()) is not None:
                left.append(got)
            assert len(left) == len(set(left)) and set(left) <= expected[path], (round_, left)
            assert len(left) >= held - 1, (round_, "more than the killed pop's item is gone")
            probe = value(next(fresh))
            assert q.push(probe), (round_, path)  # answered False for good before
            assert q.pop() == probe and q.pop() is None
            expected[path] = set(left)
            while len(expected[path]) < held:
                expected[path].add(v := value(next(fresh)))
                assert q.push(v)


# ================================================================ forked copies

FORKED_OWNER = r"""
import json, os, sys, _quenzal as qz
kind, path = sys.argv[1], sys.argv[2]
if kind == "Deque":
    owner, item = qz.Deque(path, 8, 8), lambda n: n.to_bytes(8, "little")
else:
    owner, item = qz.WorkQueue(path, 8), lambda n: b"job %d" % n
owner.push_many([item(n) for n in range(4)])
child = os.fork()
if child == 0:
    refused = []
    for call in (lambda: owner.push(item(9)), lambda: owner.push_many([item(9)]), owner.pop):
        try:
            call()
            refused.append("answered")
        except OSError as e:
            refused.append(str(e))
    stolen = owner.steal()  # a thief's call: anyone's
    print(json.dumps([refused, stolen == item(0)]), flush=True)
    os._exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
left = []
while (got := owner.pop()) is not None:
    left.append(got)
print(json.dumps(left == [item(3), item(2), item(1)]))
"""

NOT_THE_OWNER = "the owner's end is not held by this process"


@pytest.mark.parametrize("kind, refusals", [
    ("Deque", [f'{doing}: Io("{NOT_THE_OWNER}")' for doing in ("pushing", "pushing", "popping")]),
    ("WorkQueue", [f"{doing}: io: {NOT_THE_OWNER}" for doing in ("pushing", "pushing", "popping")]),
])
def test_a_forked_childs_copy_of_the_owner_neither_pushes_nor_pops(tmp_path, kind, refusals):
    done = run(FORKED_OWNER, kind, tmp_path / "owned")
    assert done.returncode == 0, done.stderr
    child, parent = map(json.loads, done.stdout.splitlines())
    assert child == [refusals, True]
    assert parent is True  # the parent's items, less the one stolen, and nothing of the child's

"""Shared arrays: Vec, Slab, Stack, Arena and BitVec; their files, refusals, and
processes and threads sharing them, killed ones included."""

import json
import mmap
import os
import random
import signal
import struct
import time

import pytest

from helpers import Patience, SharedCount, finish, finish_all, oserror, rounds, run, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "array.bin")


def run_then_kill(code, argument_lists, seconds):
    """Starts one process per argument list, lets them run `seconds` after
    each said "ready", then kills them all with SIGKILL."""
    procs = [spawn(code, *args) for args in argument_lists]
    for proc in procs:
        assert proc.stdout.readline() == "ready\n"
    time.sleep(seconds)
    for proc in procs:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


# ================================================================ Vec

@pytest.fixture
def vec(qz, path):
    return qz.Vec(path, 3, 8)


def e8(n):
    return struct.pack("<Q", n)


@pytest.mark.parametrize("capacity, element_size, alignment, size", [
    (4, 8, 1, 320),
    (4, 8, 128, 128 + 4 * 256),
    (2, 57, 1, 64 + 2 * 128),
])
def test_vec_file_length_follows_the_slot_rule(qz, path, capacity, element_size, alignment, size):
    qz.Vec(path, capacity, element_size, alignment)
    assert os.path.getsize(path) == size


def test_vec_appends_pops_reads_and_writes(vec):
    assert vec.pop() is None
    assert [vec.push(e8(i)) for i in range(4)] == [0, 1, 2, None]
    assert len(vec) == 3 and vec.capacity == 3 and vec.element_size == 8 and vec.writable is True
    assert vec.get(1) == e8(1) and vec.get(3) is None
    vec.set(2, e8(20))
    assert vec.read_range(1, 10) == e8(1) + e8(20)
    assert vec.read_range(3, 2) == b"" and vec.read_range(2**64 - 1, 2**64 - 1) == b""
    assert vec.write_range(1, e8(7) * 5) == 2
    assert vec.pop() == e8(7) and len(vec) == 2
    assert repr(vec) == "<quenzal.Vec len=2 capacity=3 element_size=8>"
    vec.clear()
    assert len(vec) == 0 and vec.get(0) is None
    assert vec.push(e8(9)) == 0
    vec.flush()
    with vec as same:
        assert same is vec
    assert vec.__exit__(None, None, None) is False


def test_vec_bulk_appends(vec):
    assert vec.push_many([e8(i) for i in range(5)]) == 3
    vec.clear()
    with pytest.raises(OSError) as raised:
        vec.push_many([e8(1), e8(2), b"short", e8(4)])
    assert str(raised.value) == "appending: PayloadTooLarge"
    assert len(vec) == 0


@pytest.mark.parametrize("call, message", [
    (lambda v: v.push(b"x" * 9), "appending: PayloadTooLarge"),
    (lambda v: v.set(0, e8(1)), "writing: OutOfBounds"),
    (lambda v: v.set(0, b"x"), "writing: PayloadTooLarge"),
])
def test_vec_refusals(vec, call, message):
    assert oserror(call, vec) == message
    assert len(vec) == 0


def test_vec_write_range_refuses_part_elements_and_writes_nothing(vec):
    vec.push(e8(1))
    with pytest.raises(ValueError) as raised:
        vec.write_range(0, b"x" * 12)
    assert str(raised.value) == "the data must be a whole number of elements"
    assert vec.get(0) == e8(1)


@pytest.mark.parametrize("method, args, note", [
    ("push", ("abc",), "value"),
    ("set", (0, bytearray(8)), "value"),
    ("write_range", (0, "x"), "data"),
])
def test_vec_values_must_be_bytes(vec, method, args, note):
    with pytest.raises(TypeError) as raised:
        getattr(vec, method)(*args)
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_vec_push_many_refuses_a_str(vec):
    with pytest.raises(TypeError) as raised:
        vec.push_many("abcdefgh")
    assert str(raised.value) == "Can't extract `str` to `Vec`"


@pytest.mark.parametrize("args, error, message", [
    ((4, 16), OSError, "opening the vec: LayoutMismatch"),
    ((4, 8, 1, 5), OSError, "opening the vec: LayoutMismatch"),
    ((0, 8), ValueError, "capacity must be at least one"),
    ((4, 0), ValueError, "element_size must be at least one byte"),
    ((4, 8, 3), ValueError, "alignment must be a power of two"),
    ((2**60, 8), ValueError, "1152921504606846976 elements of 8 bytes do not fit a signed 64-bit length"),
])
def test_vec_opening_refusals(qz, path, args, error, message):
    qz.Vec(path, 4, 8)
    with pytest.raises(error) as raised:
        qz.Vec(path, *args)
    assert type(raised.value) is error and str(raised.value) == message


@pytest.mark.parametrize("alignment, attaches", [(1, True), (2, True), (8, True), (16, False)])
def test_vec_open_compares_layout_not_alignment(qz, path, alignment, attaches):
    qz.Vec(path, 4, 8).push(e8(5))
    if attaches:
        assert qz.Vec.open(path, 4, 8, alignment).get(0) == e8(5)
    else:
        assert oserror(qz.Vec.open, path, 4, 8, alignment) == "attaching to the vec: LayoutMismatch"


def test_vec_open_of_nothing_and_of_a_short_file(qz, path):
    assert oserror(qz.Vec.open, path, 4, 8) == "attaching to the vec: IoError(NotFound)"
    with open(path, "wb") as f:
        f.write(b"\1" * 100)
    assert oserror(qz.Vec.open, path, 4, 8) == "attaching to the vec: LayoutMismatch"
    assert oserror(qz.Vec, path, 4, 8) == "opening the vec: IoError(InvalidData)"
    assert oserror(qz.Vec, path + "\0x", 4, 8) == "opening the vec: IoError(InvalidInput)"


@pytest.mark.parametrize("offset, value", [(16, 9), (24, 9)])
def test_vec_length_past_the_capacity_is_a_mismatch(qz, path, offset, value):
    qz.Vec(path, 4, 8)
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<Q", value))
    assert oserror(qz.Vec, path, 4, 8) == "opening the vec: LayoutMismatch"


def test_vec_length_damaged_while_attached(qz, path):
    v = qz.Vec(path, 4, 8)
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", 99))
    assert oserror(len, v) == "reading: LayoutMismatch"
    assert oserror(v.get, 0) == "reading: LayoutMismatch"
    assert oserror(v.pop) == "popping: LayoutMismatch"
    assert oserror(v.push, e8(1)) == "appending: LayoutMismatch"


VEC_WORKER = """
import struct, sys, threading, _quenzal as qz
path, proc, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
v = qz.Vec.open(path, 4 * 4 * per, 8)
popped, bad = [], []
def work(t):
    for i in range(per):
        assert v.push(struct.pack("<HHI", proc, t, i)) is not None
        if i % 3 == 0:
            e = v.pop()
            if e is not None:
                popped.append(e)
        n = len(v)
        if n:
            e = v.get(n - 1)
            if e is not None and struct.unpack("<HHI", e)[0] > 3:
                bad.append(e)
threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
for t in threads: t.start()
for t in threads: t.join()
assert not bad
print(b"".join(popped).hex())
"""


def test_vec_four_processes_of_four_threads(qz, path):
    per = 400
    qz.Vec(path, 16 * per, 8)
    procs = [spawn(VEC_WORKER, path, p, per) for p in range(4)]
    seen = []
    for out in finish_all(procs):  # no thread of theirs raised either
        data = bytes.fromhex(out.strip())
        seen += [data[i:i + 8] for i in range(0, len(data), 8)]
    v = qz.Vec.open(path, 16 * per, 8)
    live = v.read_range(0, len(v))
    kept = [live[i:i + 8] for i in range(0, len(live), 8)]
    last = {}
    for e in kept:  # in each writer's order
        p, t, i = struct.unpack("<HHI", e)
        assert i > last.get((p, t), -1)
        last[(p, t)] = i
    assert sorted(seen + kept) == sorted(struct.pack("<HHI", p, t, i)
                                         for p in range(4) for t in range(4) for i in range(per))


VEC_LOOP = """
import struct, sys, time, _quenzal as qz
path, proc = sys.argv[1], int(sys.argv[2])
v = qz.Vec.open(path, 1 << 16, 8)
print("ready", flush=True)
i = 0
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    i += 1
    if v.push(struct.pack("<II", proc, i)) is None:
        v.clear()
    if i % 4 == 0:
        v.pop()
"""


def test_vec_survivors_go_on_after_kill_9(qz, path):
    qz.Vec(path, 1 << 16, 8)
    run_then_kill(VEC_LOOP, [(path, p + 1) for p in range(3)], 0.3)
    v = qz.Vec.open(path, 1 << 16, 8)
    started = time.monotonic()
    index = v.push(struct.pack("<II", 9, 9))
    if index is None:  # killed between a refused push and its clear: full, not stuck
        assert len(v) == 1 << 16
        v.clear()
        index = v.push(struct.pack("<II", 9, 9))
    # Survivors go on: a wait stuck on the dead would raise TimedOut, so the
    # clock only guards against a hang (a busy machine may take seconds).
    assert index is not None and time.monotonic() - started < 60
    assert len(v) == index + 1
    data = v.read_range(0, len(v))
    for at in range(0, len(data), 8):
        proc, i = struct.unpack("<II", data[at:at + 8])
        assert (1 <= proc <= 3 and i >= 1) or (proc, i) in ((0, 0), (9, 9))



# Appends numbered batches of 200 until the clears are over (the file named
# by its third argument exists), then one batch more; full answers are
# waited out while clears still come.
VEC_BATCHER = """
import os, struct, sys, _quenzal as qz
path, proc, over = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v = qz.Vec.open(path, 1024, 8)
print("ready", flush=True)
i, last_round = 0, False
while True:
    last_round = os.path.exists(over)
    batch = [struct.pack("<II", proc, i + k) for k in range(200)]
    i += v.push_many(batch)
    if last_round:
        break
print(i, flush=True)
"""

VEC_CLEARER = """
import sys, _quenzal as qz
v = qz.Vec.open(sys.argv[1], 1024, 8)
for _ in range(300):
    v.clear()
open(sys.argv[2], "w").close()
"""


@pytest.mark.parametrize("round_", range(rounds(3, 1)))
def test_vec_clears_beside_appending_processes_leave_it_appendable(qz, path, tmp_path, round_):
    # Every append lands whole before a clear or after it, and none leaves
    # len above the claimed count: no call waits out its bound, and a handle
    # mapped before it all (so no attach mends what they left) pops and
    # appends at the end.
    v = qz.Vec(path, 1024, 8)
    over = str(tmp_path / "over")
    appenders = [spawn(VEC_BATCHER, path, p + 1, over) for p in range(2)]
    for proc in appenders:
        assert proc.stdout.readline() == "ready\n"
    finish(spawn(VEC_CLEARER, path, over))
    pushed = [int(finish(proc)) for proc in appenders]
    data = v.read_range(0, len(v))
    kept = [struct.unpack("<II", data[at:at + 8]) for at in range(0, len(data), 8)]
    for p in (1, 2):
        mine = [i for proc, i in kept if proc == p]
        assert mine == list(range(pushed[p - 1] - len(mine), pushed[p - 1]))  # a run of its last
    assert all(proc in (1, 2) for proc, _ in kept)
    assert v.pop() == (data[-8:] or None)  # the last batch may have filled it
    assert v.push(e8(7)) == max(len(kept) - 1, 0)


VEC_APPENDER = """
import os, struct, sys, time, _quenzal as qz
path, proc, report = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v = qz.Vec.open(path, 1 << 18, 8)
out = os.open(report, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
i = 0
while i < 60000:  # three of them leave room in the vec however late the kill
    i += 1
    index = v.push(struct.pack("<II", proc, i))
    os.write(out, f"{index} {i}\\n".encode())
    if i == 20:  # the kill comes once each has reported appends
        print("ready", flush=True)
parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
while os.getppid() == parent and time.monotonic() < end:
    time.sleep(1)
"""


def test_vec_len_covers_every_append_a_killed_process_finished(qz, path, tmp_path):
    qz.Vec(path, 1 << 18, 8)
    reports = [str(tmp_path / f"report{p}") for p in range(3)]
    run_then_kill(VEC_APPENDER, [(path, p + 1, reports[p]) for p in range(3)], 0.1)
    v = qz.Vec.open(path, 1 << 18, 8)
    assert v.push(e8(0)) is not None  # goes on within the bound
    for p, report in enumerate(reports):
        with open(report) as f:
            lines = f.read().split("\n")[:-1]  # the last may be cut
        assert lines
        for line in lines:
            index, i = map(int, line.split())
            assert index < len(v) and v.get(index) == struct.pack("<II", p + 1, i)


# An appender that pops whenever its small vec is full, its copies long
# (elements of a quarter mebibyte): most of the time it is inside a push
# into the last slot, between its claim and its length step.
VEC_FILLER = """
import sys, time, _quenzal as qz
path, capacity, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
v = qz.Vec(path, capacity, size)
elements = [bytes([b]) * size for b in (1, 2, 3)]
end = time.monotonic() + 300  # killed long before
i = 0
while time.monotonic() < end:
    i += 1
    if v.push(elements[i % 3]) is None:
        v.pop()
    if i == 20:
        print("ready", flush=True)
"""


def test_vec_push_answers_full_only_at_capacity_after_an_appender_is_killed(qz, tmp_path):
    capacity, size = 2, 1 << 18
    for round_ in range(4):
        paths = [str(tmp_path / f"vec{round_}.{p}") for p in range(8)]
        run_then_kill(VEC_FILLER, [(path, capacity, size) for path in paths], 0.02)
        for path in paths:
            v = qz.Vec.open(path, capacity, size)
            index = v.push(bytes(size))
            # A claim the dead appender held is published (as zeros when its
            # copy never ended) before a push answers full.
            assert (index, len(v)) in ((None, capacity), (len(v) - 1, len(v))), path
            data = v.read_range(0, len(v))
            elements = [data[at:at + size] for at in range(0, len(data), size)]
            assert all(e == e[:1] * size and e[0] in (0, 1, 2, 3) for e in elements), path


# An appender whose copies are long (elements of a mebibyte), popping what it
# pushed: most of the time it is inside a push, between its claim and its
# length step. It counts its rounds in a shared count.
VEC_CYCLER = """
import mmap, os, struct, sys, time, _quenzal as qz
path, count = sys.argv[1], sys.argv[2]
v = qz.Vec.open(path, 8, 1 << 20)
with open(count, "r+b") as f:
    rounds = mmap.mmap(f.fileno(), 8)
element = b"\\x01" * (1 << 20)
print("ready", flush=True)
parent, end, i = os.getppid(), time.monotonic() + 300, 0  # stopped and killed long before
while os.getppid() == parent and time.monotonic() < end:
    v.push(element)
    v.pop()
    i += 1
    struct.pack_into("<Q", rounds, 0, i)
"""

# Pushes behind the stopped appender until its push times out (its bound,
# QUENZAL_WAIT_BOUND_MS, short) and gives its claim back, pauses, and claims
# again, moving the vec's claimed count back and forth; once it has done so,
# says "churning" and goes on until a line comes, or a minute has passed.
VEC_CHURNER = """
import sys, threading, time, _quenzal as qz
v = qz.Vec.open(sys.argv[1], 8, 1 << 20)
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
end, said = time.monotonic() + 60, False
while not stop.is_set() and time.monotonic() < end:
    try:
        v.push(bytes(1 << 20))
    except OSError:
        if not said:
            print("churning", flush=True)
            said = True
    time.sleep(0.005)
print("stopped" if stop.is_set() else "a minute passed", flush=True)
"""

# One push behind the stopped appender, with a bound of a second.
VEC_WAITER = """
import sys, time, _quenzal as qz
v = qz.Vec.open(sys.argv[1], 8, 1 << 20)
try:
    v.push(bytes(1 << 20))
    print("pushed")
except OSError as e:
    print(e)
"""


def test_vec_a_push_behind_a_stopped_appender_ends_at_its_bound_whatever_others_do(qz, path, tmp_path):
    # Pushes that time out behind the same stopped appender give their
    # claims back and take them again: the claimed count moves, but nothing
    # moves past the stopped append, so a waiter's bound does not start
    # again. The waiter ends while the churner still churns.
    qz.Vec(path, 8, 1 << 20)
    with SharedCount(tmp_path / "rounds") as done, open(path, "rb") as f, \
            mmap.mmap(f.fileno(), 64, access=mmap.ACCESS_READ) as header:
        appender = spawn(VEC_CYCLER, path, tmp_path / "rounds")
        assert appender.stdout.readline() == "ready\n"
        try:
            for look in range(2000):
                os.kill(appender.pid, signal.SIGSTOP)
                os.waitpid(appender.pid, os.WUNTRACED)
                length, claimed = struct.unpack_from("<QQ", header, 16)
                if claimed > length:  # stopped between its claim and its length step
                    break
                seen = done.value
                os.kill(appender.pid, signal.SIGCONT)
                patience = Patience("the appender to go on")
                while done.value == seen:
                    patience.wait()
            else:
                pytest.fail("the appender was never stopped inside a push")
            churner = spawn(VEC_CHURNER, path, env={"QUENZAL_WAIT_BOUND_MS": "20"})
            assert churner.stdout.readline() == "churning\n", churner.stderr.read()
            waiter = run(VEC_WAITER, path, env={"QUENZAL_WAIT_BOUND_MS": "1000"})
            assert churner.poll() is None, "the waiter outlasted the churner's minute"
            churner.stdin.write("\n")
            churner.stdin.flush()
            assert (waiter.stdout, finish(churner)) == ("appending: IoError(TimedOut)\n", "stopped\n")
        finally:
            os.kill(appender.pid, signal.SIGCONT)
            appender.kill()
            appender.wait()


# ================================================================ Slab

@pytest.fixture
def slab(qz, path):
    return qz.Slab(path, 4, 8)


def test_slab_fresh_slots_read_zeros_at_version_zero(qz, path):
    s = qz.Slab(path, 3, 20)
    assert os.path.getsize(path) == 64 + 3 * 64
    assert [s.get(i) for i in range(3)] == [bytes(20)] * 3
    assert [s.slot_version(i) for i in range(3)] == [0, 0, 0]
    assert len(s) == 3 and s.capacity == 3 and s.element_size == 20 and s.writable
    assert repr(s) == "<quenzal.Slab capacity=3 element_size=20>"


def test_slab_writes_and_ranges(slab):
    slab.set(1, e8(5))
    assert slab.slot_version(1) == 2 and slab.get(1) == e8(5) and slab.get(0) == bytes(8)
    assert slab.write_range(2, e8(6) + e8(7)) == 2
    assert slab.read_range(0, 4) == bytes(8) + e8(5) + e8(6) + e8(7)
    assert slab.read_range(4, 0) == b""
    slab.flush()


@pytest.mark.parametrize("call, message", [
    (lambda s: s.get(4), "reading a slot: OutOfBounds"),
    (lambda s: s.slot_version(4), "reading a slot version: OutOfBounds"),
    (lambda s: s.read_range(3, 2), "reading a range: OutOfBounds"),
    (lambda s: s.read_range(2**64 - 1, 2**64 - 1), "reading a range: OutOfBounds"),
    (lambda s: s.set(4, e8(1)), "writing a slot: OutOfBounds"),
    (lambda s: s.set(0, b"x"), "writing a slot: PayloadTooLarge"),
])
def test_slab_refusals(slab, call, message):
    assert oserror(call, slab) == message


def test_slab_write_range_past_the_end_writes_nothing(slab):
    assert oserror(slab.write_range, 3, e8(1) + e8(2)) == "writing a range: OutOfBounds"
    assert slab.get(3) == bytes(8) and slab.slot_version(3) == 0
    with pytest.raises(ValueError) as raised:
        slab.write_range(0, b"x" * 9)
    assert str(raised.value) == "the data must be a whole number of elements"


def test_slab_read_only_handle(qz, slab, path):
    slab.set(0, e8(3))
    ro = qz.Slab.open_read_only(path, 4, 8)
    assert ro.writable is False and ro.get(0) == e8(3)
    assert oserror(ro.set, 0, e8(1)) == "writing a slot: ReadOnly"
    assert oserror(ro.set, 4, e8(1)) == "writing a slot: OutOfBounds"
    assert oserror(ro.write_range, 0, e8(1)) == "writing a range: ReadOnly"
    assert ro.write_range(0, b"") == 0
    ro.flush()


@pytest.mark.parametrize("opener", ["open", "open_read_only"])
@pytest.mark.parametrize("args, attaches", [
    ((4, 8, 1, 0), True), ((4, 8, 4, 0), True), ((4, 8, 16, 0), False),
    ((4, 8, 1, 1), False), ((5, 8), False), ((4, 9), False),
])
def test_slab_open_compares_the_geometry(qz, slab, path, opener, args, attaches):
    if attaches:
        assert getattr(qz.Slab, opener)(path, *args).capacity == 4
    else:
        assert oserror(getattr(qz.Slab, opener), path, *args) == "attaching to the slab: LayoutMismatch"


def test_slab_opening_refusals(qz, path):
    with pytest.raises(ValueError, match="^capacity must be at least one$"):
        qz.Slab(path, 0, 8)
    assert oserror(qz.Slab.open, path, 4, 8) == "attaching to the slab: IoError(NotFound)"
    assert oserror(qz.Slab.open_read_only, path, 4, 8) == "attaching to the slab: IoError(NotFound)"
    assert not os.path.exists(path)


SLAB_READER = """
import sys, _quenzal as qz
s = qz.Slab.open_read_only(sys.argv[1], 2, 256)
last = 0
for _ in range(20000):
    e = s.get(0)
    assert e == bytes([e[0]]) * 256, e
    v = s.slot_version(0)
    assert v >= last and v % 2 == 0 or v > last
    last = v
print(last)
"""


def test_slab_readers_in_other_processes_never_see_a_torn_slot(qz, path):
    s = qz.Slab(path, 2, 256)
    readers = [spawn(SLAB_READER, path) for _ in range(2)]
    writes = 0
    patience = Patience("the readers' 20000 reads each")
    while any(r.poll() is None for r in readers):
        s.set(0, bytes([writes % 256]) * 256)
        writes += 1
        patience.check(lambda: f"{writes} writes made")
    for r in readers:
        finish(r)
    assert s.slot_version(0) == 2 * writes


# ================================================================ Stack

@pytest.fixture
def stack(qz, path):
    return qz.Stack(path, 3, 8)


def test_stack_file_length(qz, path):
    qz.Stack(path, 5, 10, 64)
    assert os.path.getsize(path) == 64 + 5 * 14


def test_stack_last_in_first_out(stack):
    assert [stack.push(bytes([i])) for i in range(4)] == [True, True, True, False]
    assert stack.peek() == b"\x02" + bytes(7)
    assert stack.approx_len == 3 and repr(stack) == "<quenzal.Stack about 3 of 3>"
    assert stack.pop() == b"\x02" + bytes(7)
    assert stack.pop_many(10) == [b"\x01" + bytes(7), b"\x00" + bytes(7)]
    assert stack.pop() is None and stack.peek() is None and stack.pop_many(0) == []
    assert stack.is_empty() and stack.approx_len == 0
    assert repr(stack) == "<quenzal.Stack about 0 of 3>"
    assert stack.capacity == 3 and stack.element_size == 8
    stack.flush()


def test_stack_items_up_to_element_size(stack):
    assert stack.push(b"abc") and stack.pop() == b"abc" + bytes(5)
    assert stack.push(b"12345678")
    assert oserror(stack.push, b"123456789") == "pushing: LayoutMismatch"
    assert stack.approx_len == 1


def test_stack_push_many(stack):
    stack.push(b"x")
    assert stack.push_many([b"a", bytearray(b"b"), [99], b"d", b"e"]) == 2
    assert stack.pop() == b"b" + bytes(7)
    stack.pop_many(5)
    with pytest.raises(OSError) as raised:
        stack.push_many([b"a", b"too long!", b"c"])
    assert str(raised.value) == "pushing: LayoutMismatch"
    assert stack.pop_many(5) == []
    with pytest.raises(TypeError) as raised:
        stack.push_many("ab")
    assert str(raised.value) == "Can't extract `str` to `Vec`"


@pytest.mark.parametrize("args, message", [
    ((0, 8), "capacity must be at least one"),
    ((0, 0), "capacity must be at least one"),
    ((1, 0, 3), "element_size must be at least one byte"),
    ((1, 2**32, 3), "element_size must fit in 32 bits"),
    ((1, 8, 0), "alignment must be a power of two"),
    ((1, 8, 6), "alignment must be a power of two"),
    ((2**32 - 1, 8), "capacity must be < u32::MAX"),
    ((2**40, 8), "capacity must be < u32::MAX"),
])
@pytest.mark.parametrize("opener", ["Stack", "open"])
def test_stack_argument_refusals(qz, path, args, message, opener):
    make = qz.Stack if opener == "Stack" else qz.Stack.open
    with pytest.raises(ValueError) as raised:
        make(path, *args)
    assert str(raised.value) == message
    assert not os.path.exists(path)


def test_stack_largest_capacity_passes_the_checks(qz, path):
    assert oserror(qz.Stack.open, path, 2**32 - 2, 8) == "attaching to the stack: IoError(NotFound)"


@pytest.mark.parametrize("args", [(3, 8, 2), (3, 8, 1, 1), (4, 8), (3, 9)])
def test_stack_open_repeats_every_argument(qz, stack, path, args):
    assert oserror(qz.Stack.open, path, *args) == "attaching to the stack: LayoutMismatch"
    assert oserror(qz.Stack, path, *args) == "opening the stack: LayoutMismatch"


def test_stack_damaged_top(stack, path):
    stack.push(b"a")
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", 5))
    assert oserror(stack.pop) == "popping: LayoutMismatch"
    assert oserror(stack.push, b"b") == "pushing: LayoutMismatch"
    assert stack.approx_len == 0


# A full stack waits for a pop elsewhere: the pusher sleeps a moment, and
# gives up after 100 s, inside the two minutes the test waits for it.
STACK_WORKER = """
import struct, sys, threading, time, _quenzal as qz
path, proc, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = qz.Stack.open(path, 5, 8)
popped = []
deadline = time.monotonic() + 100
def work(t):
    for i in range(per):
        while not s.push(struct.pack("<HHI", proc, t, i)):
            assert time.monotonic() < deadline, ("no room came", proc, t, i)
            time.sleep(0.0002)
        e = s.pop()
        if e is not None:
            popped.append(e)
threads = [threading.Thread(target=work, args=(t,)) for t in range(3)]
for t in threads: t.start()
for t in threads: t.join()
print(b"".join(popped).hex())
"""


def test_stack_processes_and_threads_lose_and_double_nothing(qz, path):
    per = 1500
    s = qz.Stack(path, 5, 8)
    procs = [spawn(STACK_WORKER, path, p, per) for p in range(3)]
    seen = []
    for out in finish_all(procs):  # no thread of theirs raised either
        data = bytes.fromhex(out.strip())
        seen += [data[i:i + 8] for i in range(0, len(data), 8)]
    seen += s.pop_many(10)
    assert sorted(seen) == sorted(struct.pack("<HHI", p, t, i)
                                  for p in range(3) for t in range(3) for i in range(per))
    assert s.push_many([b"x"] * 6) == 5


STACK_LOOP = """
import sys, time, _quenzal as qz
s = qz.Stack.open(sys.argv[1], 6, 8)
print("ready", flush=True)
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    s.push(b"x")
    s.pop()
"""


def test_stack_kill_9_loses_at_most_the_nodes_the_dead_held(qz, path):
    s = qz.Stack(path, 6, 8)
    run_then_kill(STACK_LOOP, [(path,)] * 3, 0.2)
    s.pop_many(10)
    assert s.push_many([b"y"] * 6) >= 3


# ================================================================ Arena

@pytest.fixture
def arena(qz, path):
    return qz.Arena(path, 100)


def test_arena_interns_back_to_back(qz, arena, path):
    assert os.path.getsize(path) == 164
    assert arena.intern("abc") == 3
    assert arena.intern("de") == 3 * 2**24 + 2
    assert arena.used_bytes == 5 and arena.remaining_bytes == 95 and arena.capacity_bytes == 100
    assert arena.get(3) == "abc" and arena.get_bytes(3 * 2**24 + 2) == b"de"
    twice = [arena.intern("same"), arena.intern("same")]
    assert twice[0] != twice[1] and arena.used_bytes == 13
    assert arena.intern("") == 13 * 2**24 and arena.get(13 * 2**24) == ""
    assert arena.intern("é€😀") == 13 * 2**24 + 9 and arena.get(13 * 2**24 + 9) == "é€😀"
    assert repr(arena) == "<quenzal.Arena used=22 of 100 bytes>"
    assert arena.writable is True


def test_arena_full_is_an_answer(qz, path):
    a = qz.Arena(path, 10)
    assert a.intern_bytes(b"0123456789") is not None and a.remaining_bytes == 0
    assert a.intern("x") is None and a.used_bytes == 10
    b = qz.Arena(path + "2", 2**24 + 10)
    assert b.intern_bytes(bytes(2**24)) is None and b.used_bytes == 0


def test_arena_intern_many_stops_at_the_first_that_does_not_fit(qz, path):
    a = qz.Arena(path, 8)
    assert a.intern_many(["abc", "def", "ghi"]) == [3, 3 * 2**24 + 3]
    assert a.get_many([3, 3 * 2**24 + 3]) == ["abc", "def"]
    with pytest.raises(TypeError) as raised:
        a.intern_many(["a", b"b"])
    assert raised.value.__notes__ == ["while processing 'values'"]
    with pytest.raises(TypeError) as raised:
        a.intern_many("ab")
    assert str(raised.value) == "Can't extract `str` to `Vec`"
    assert a.used_bytes == 6


def test_arena_resolving_refusals(arena):
    ref = arena.intern_bytes(b"\xff\xfe")
    assert arena.get_bytes(ref) == b"\xff\xfe"
    assert oserror(arena.get, ref) == "resolving: InvalidUtf8"
    assert oserror(arena.get, 2 * 2**24 + 1) == "resolving: InvalidRef"
    assert oserror(arena.get_bytes, 100 * 2**24) == "resolving: InvalidRef"
    assert oserror(arena.get_many, [ref - 2, 5 * 2**24]) == "resolving: InvalidRef"
    with pytest.raises(TypeError):
        arena.intern_bytes("text")


def test_arena_read_only(qz, arena, path):
    ref = arena.intern("shared")
    ro = qz.Arena.open_read_only(path, 100)
    assert ro.writable is False and ro.get(ref) == "shared"
    assert oserror(ro.intern, "x") == "interning: ReadOnly"
    assert oserror(ro.intern_many, ["x"]) == "interning: ReadOnly"
    assert qz.Arena.open(path, 100).get(ref) == "shared"


@pytest.mark.parametrize("capacity, message", [
    (0, "capacity_bytes must be at least one"),
    (2**40, "capacity_bytes must be at most 1099511627775"),
])
def test_arena_capacity_limits(qz, path, capacity, message):
    for make in (qz.Arena, qz.Arena.open, qz.Arena.open_read_only):
        with pytest.raises(ValueError) as raised:
            make(path, capacity)
        assert str(raised.value) == message
    assert not os.path.exists(path)


def test_arena_largest_capacity_passes_the_check(qz, path):
    # Creating it would reserve a terabyte of disk; attaching reaches the file
    # system only once the capacity has passed.
    assert oserror(qz.Arena.open, path, 2**40 - 1) == "attaching to the arena: IoError(NotFound)"


def test_arena_opening_refusals(qz, arena, path, tmp_path):
    assert oserror(qz.Arena, path, 99) == "opening the arena: LayoutMismatch"
    assert oserror(qz.Arena.open, path, 101) == "attaching to the arena: LayoutMismatch"
    missing = str(tmp_path / "none")
    assert oserror(qz.Arena.open, missing, 10) == "attaching to the arena: IoError(NotFound)"
    assert oserror(qz.Arena.open_read_only, missing, 10) == "attaching to the arena: IoError(NotFound)"
    old = str(tmp_path / "old")
    with open(old, "wb") as f:
        f.write(struct.pack("<Q", 0x41505341524E4131) + bytes(100))
    started = time.monotonic()
    assert oserror(qz.Arena, old, 36) == "opening the arena: LayoutMismatch"
    assert time.monotonic() - started < 4  # refused at once, not after the 5 s marker wait
    assert oserror(qz.Arena.open, old, 36) == "attaching to the arena: LayoutMismatch"


ARENA_WORKER = """
import sys, _quenzal as qz
a = qz.Arena.open(sys.argv[1], 1 << 20)
print(" ".join(str(a.intern(f"{sys.argv[2]}:{i}")) for i in range(2000)))
"""


def test_arena_interns_from_processes_get_disjoint_ranges(qz, path):
    a = qz.Arena(path, 1 << 20)
    procs = [spawn(ARENA_WORKER, path, p) for p in range(3)]
    spans = []
    for p, proc in enumerate(procs):
        refs = [int(r) for r in finish(proc).split()]
        assert a.get_many(refs) == [f"{p}:{i}" for i in range(2000)]
        spans += [(r >> 24, (r >> 24) + (r & 0xFFFFFF)) for r in refs]
    spans.sort()
    assert all(a_end <= b_start for (_, a_end), (b_start, _) in zip(spans, spans[1:]))


def test_arena_observation_reaches_instance_stats(qz, arena):
    with arena.observe() as reg:
        arena.intern("a")
        arena.intern_bytes(bytes(200))      # full: flags 1
        arena.get(0)
        with pytest.raises(OSError):
            arena.get(50 * 2**24)           # InvalidRef: flags 1
        qz.sidecar_scan_now()
        s = reg.stats()
    assert s.op_kind_counts[:3] == [0, 2, 2]
    assert s.ops_observed == 4 and s.contention_ops == 2


# ================================================================ BitVec

@pytest.fixture
def bits(qz, path):
    return qz.BitVec(path, 100)


def test_bitvec_file_and_bits(bits, path):
    assert os.path.getsize(path) == 80
    assert bits.set(5) is False and bits.set(5) is True
    assert bits.clear(5) is True and bits.get(5) is False and bits[5] is False
    assert bits.toggle(7) is True and bits[7] is True and bits.toggle(7) is False
    assert bits.get(99) is False and len(bits) == 100 and bits.capacity_bits == 100
    assert repr(bits) == "<quenzal.BitVec 100 bits>"
    bits.set(99)
    with open(path, "rb") as f:
        f.seek(72)
        assert struct.unpack("<Q", f.read(8))[0] == 1 << 35


@pytest.mark.parametrize("call, message", [
    (lambda b: b.get(100), "reading a bit: OutOfBounds"),
    (lambda b: b[100], "reading a bit: OutOfBounds"),
    (lambda b: b.set(100), "setting a bit: OutOfBounds"),
    (lambda b: b.clear(2**64 - 1), "clearing a bit: OutOfBounds"),
    (lambda b: b.toggle(100), "toggling a bit: OutOfBounds"),
    (lambda b: b.set_range(5, 4), "setting a range: OutOfBounds"),
    (lambda b: b.set_range(0, 101), "setting a range: OutOfBounds"),
])
def test_bitvec_out_of_bounds(bits, call, message):
    assert oserror(call, bits) == message


def test_bitvec_negative_index_is_a_conversion_error(bits):
    with pytest.raises(OverflowError):
        bits[-1]
    with pytest.raises(TypeError):
        bits.get("1")


def test_bitvec_set_range(qz, path):
    b = qz.BitVec(path, 200)
    b.set_range(3, 3)
    assert not any(b[i] for i in range(200))
    b.set_range(60, 130)
    assert [i for i in range(200) if b[i]] == list(range(60, 130))
    b.set_range(0, 200)
    assert all(b[i] for i in range(200))


def test_bitvec_opening(qz, bits, path, tmp_path):
    with pytest.raises(ValueError) as raised:
        qz.BitVec(str(tmp_path / "zero"), 0)
    assert str(raised.value) == "capacity_bits must be at least one"
    assert not os.path.exists(tmp_path / "zero")
    assert oserror(qz.BitVec.open, path, 101) == "attaching to the bit vector: LayoutMismatch"
    assert oserror(qz.BitVec.open, path, 0) == "attaching to the bit vector: LayoutMismatch"
    assert oserror(qz.BitVec, path, 64) == "opening the bit vector: LayoutMismatch"
    assert oserror(qz.BitVec.open, str(tmp_path / "none"), 8) == "attaching to the bit vector: IoError(NotFound)"
    bits.set(3)
    assert qz.BitVec.open(path, 100)[3] is True


def test_bitvec_wrong_word_count_is_refused(qz, bits, path):
    with open(path, "r+b") as f:
        f.seek(16)
        f.write(struct.pack("<Q", 3))
    assert oserror(qz.BitVec.open, path, 100) == "attaching to the bit vector: LayoutMismatch"


BITVEC_WORKER = """
import sys, _quenzal as qz
b = qz.BitVec.open(sys.argv[1], 256)
p = int(sys.argv[2])
for _ in range(201):
    for bit in range(p, 256, 4):
        b.toggle(bit)
"""


def test_bitvec_processes_flip_bits_of_one_word_without_loss(qz, path):
    b = qz.BitVec(path, 256)
    for proc in [spawn(BITVEC_WORKER, path, p) for p in range(4)]:
        finish(proc)
    assert all(b[i] for i in range(256))


def test_bitvec_observation_reaches_instance_stats(qz, bits):
    with bits.observe() as reg:
        bits.set(1)
        bits.clear(1)
        bits[1]
        bits.toggle(1)
        bits.set_range(0, 3)
        with pytest.raises(OSError):
            bits.get(100)
        qz.sidecar_scan_now()
        s = reg.stats()
    assert s.op_kind_counts[:6] == [0, 1, 1, 2, 1, 1]
    assert s.contention_ops == 1


# ================================================================ waits

def poke(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


def test_waits_on_a_live_holder_end_after_the_bound_with_the_interpreter_released(tmp_path):
    # In a fresh interpreter whose wait bound is 400 ms.
    code = """
        import gc, json, os, struct, sys, threading, time
        import _quenzal as qz

        def poke(path, offset, fmt, value):
            with open(path, "r+b") as f:
                f.seek(offset)
                f.write(struct.pack(fmt, value))

        me = os.getpid()
        vec_path, slab_path = sys.argv[1] + "/vec", sys.argv[1] + "/slab"
        v, s = qz.Vec(vec_path, 4, 8), qz.Slab(slab_path, 4, 8)
        poke(vec_path, 24, "<Q", 1)                      # slot 0 claimed...
        poke(vec_path, 64 + 4, "<I", (1 << 29) | me)     # ...by this live process, never finished
        poke(slab_path, 64, "<I", 1)                     # slot 0's sequence odd...
        poke(slab_path, 64 + 4, "<I", (3 << 29) | me)    # ...under a live writer
        errors = {}

        def wait(name, call):
            try:
                call()
            except OSError as e:
                errors[name] = (str(e), time.monotonic() - started)

        started = time.monotonic()
        threads = [threading.Thread(target=wait, args=("push", lambda: v.push(struct.pack("<Q", 1)))),
                   threading.Thread(target=wait, args=("get", lambda: s.get(0)))]
        for t in threads:
            t.start()
        time.sleep(0.15)
        collected = time.monotonic()
        gc.collect()  # stops the world: the waiting threads must have let go
        errors["collect"] = ("", time.monotonic() - collected)
        for t in threads:
            t.join()
        print(json.dumps(errors))
    """
    done = run(code, tmp_path, timeout=60, env={"QUENZAL_WAIT_BOUND_MS": "400"})
    assert done.returncode == 0, done.stderr
    errors = json.loads(done.stdout)
    assert errors["collect"][1] < 2
    assert errors["push"][0] == "appending: IoError(TimedOut)"
    assert errors["get"][0] == "reading a slot: IoError(TimedOut)"
    assert all(0.4 <= errors[name][1] < 10 for name in ("push", "get"))


# Makes vecs of 16 MiB one after another, each at a fresh path and removed
# once made: most of the maker's time goes into building one.
VEC_MAKER = """
import os, sys, time, _quenzal as qz
folder, name = sys.argv[1], sys.argv[2]
print("ready", flush=True)
parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
i = 0
while os.getppid() == parent and time.monotonic() < end:
    path = os.path.join(folder, f"{name}.{i}")
    qz.Vec(path, 1 << 18, 64)
    os.unlink(path)
    i += 1
"""

# Makes each path again whose maker was killed while it held the marker (a
# vec its maker had published already is removed first, as a user would).
VEC_REMAKER = """
import os, sys, _quenzal as qz
for path in sys.argv[1:]:
    if os.path.exists(path):
        os.unlink(path)
    qz.Vec(path, 1 << 18, 64)
"""


def test_makers_killed_inside_a_create_leave_no_image(tmp_path):
    """A maker killed at a random moment of a create leaves at most its
    marker, which the next maker of the path takes over; never an image."""
    chance = random.Random(64)
    for r in range(rounds(12, 3)):
        maker = spawn(VEC_MAKER, tmp_path, f"v{r}")
        assert maker.stdout.readline() == "ready\n", maker.stderr.read()
        time.sleep(chance.uniform(0.002, 0.03))
        maker.send_signal(signal.SIGKILL)
        maker.wait()
    left = os.listdir(tmp_path)
    assert [n for n in left if ".staging." in n] == []
    markers = [n for n in left if n.endswith(".building")]
    again = [n.removesuffix(".building") for n in markers]
    finish(spawn(VEC_REMAKER, *(tmp_path / n for n in again), env={"QUENZAL_WAIT_BOUND_MS": "20"}))
    # Each marker was taken over, its vec made, and nothing else is there.
    assert sorted(os.listdir(tmp_path)) == sorted(set(left) - set(markers) | set(again))

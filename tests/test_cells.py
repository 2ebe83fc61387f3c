"""The cells: Atomic, Cell, LazyValue, RateLimiter, and the Clock and
CausalClock values."""

import gc
import math
import os
import signal
import struct
import sys
import threading
import time

import pytest

from helpers import (FORKED_INSIDE_WAYS, Patience, beside, forked_inside, forking_inside, oserror, popen, raised, rounds,
                     run, spawn, together, what_stands_at)

MAX = 2**64 - 1
TIMEOUT = 120  # subprocess joins: generous for sanitizer builds


def short_bound():
    """The environment of an interpreter whose bounded waits last 50 ms."""
    return dict(os.environ, QUENZAL_WAIT_BOUND_MS="50")


def gone_pid():
    """The id of a process that has exited and been reaped."""
    child = popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "cell")


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def read_bytes(path, offset, n):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(n)


# ================================================================ Atomic


@pytest.mark.parametrize("start_value, call, answer, after", [
    (MAX, lambda a: a.fetch_add(1), MAX, 0),
    (0, lambda a: a.fetch_sub(1, "relaxed"), 0, MAX),
    (0b1010, lambda a: a.fetch_or(0b0101, "release"), 0b1010, 0b1111),
    (0b1110, lambda a: a.fetch_and(0b0111, "acquire"), 0b1110, 0b0110),
    (0b1100, lambda a: a.fetch_xor(0b1010, "acq_rel"), 0b1100, 0b0110),
    (5, lambda a: a.swap(9), 5, 9),
    (7, lambda a: a.compare_exchange(7, 9), 7, 9),
    (8, lambda a: a.compare_exchange(7, 9, "relaxed"), 8, 8),
    (42, lambda a: a.fetch_add_many(0), 0, 42),
    (10, lambda a: a.fetch_add_many(3, 2), 10, 16),
    (10, lambda a: a.fetch_add_many(5000, 1, "relaxed"), 10, 5010),
])
def test_atomic_operations_answer_the_value_before(qz, path, start_value, call, answer, after):
    a = qz.Atomic(path)
    a.store(start_value)
    assert call(a) == answer
    assert a.load() == after


def test_atomic_file_value_and_attach(qz, path):
    a = qz.Atomic(path, init=5)
    assert os.path.getsize(path) == 64
    assert read_bytes(path, 0, 16) == struct.pack("<IIQ", 0x41505443, 8, 5)
    a.store(11, "release")
    assert qz.Atomic(path, init=99).load("relaxed") == 11, "an existing value is left alone"
    assert qz.Atomic.open(path).load("acquire") == 11
    assert repr(a) == "<quenzal.Atomic value=11>"
    with a as same:
        assert same is a
    assert a.__exit__(None, None, None) is False
    assert a.fetch_add() == 11


@pytest.mark.parametrize("call, text", [
    (lambda a: a.load("Relaxed"),
     "Relaxed is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst"),
    (lambda a: a.fetch_add(1, "sequential"),
     "sequential is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst"),
    (lambda a: a.load("release"), "there is no release load; use relaxed, acquire or seq_cst"),
    (lambda a: a.load("acq_rel"), "there is no acq_rel load; use relaxed, acquire or seq_cst"),
    (lambda a: a.store(1, "acquire"), "there is no acquire store; use relaxed, release or seq_cst"),
    (lambda a: a.store(1, "acq_rel"), "there is no acq_rel store; use relaxed, release or seq_cst"),
])
def test_atomic_refuses_orderings_it_cannot_have(qz, path, call, text):
    a = qz.Atomic(path, 3)
    assert raised(ValueError, lambda: call(a)) == text
    assert a.load() == 3, "nothing was touched"
    assert a.fetch_add(1) == 3, "the object stays usable"


@pytest.mark.parametrize("call", [
    lambda a: a.store(-1), lambda a: a.store(2**64), lambda a: a.fetch_add_many(-1),
])
def test_atomic_integers_are_unsigned_64_bit(qz, path, call):
    a = qz.Atomic(path)
    with pytest.raises(OverflowError):
        call(a)
    with pytest.raises(TypeError):
        a.store("1")


@pytest.mark.parametrize("contents, text", [
    (struct.pack("<II", 0x41505443, 4) + bytes(56), "LayoutMismatch"),  # a 32-bit typed cell
    (b"\x01" * 32, "LayoutMismatch"),  # short
])
def test_atomic_refuses_other_files(qz, path, contents, text):
    write_file(path, contents)
    assert raised(OSError, lambda: qz.Atomic(path)) == f"opening the atomic: {text}"
    assert raised(OSError, lambda: qz.Atomic.open(path)) == f"attaching to the atomic: {text}"
    assert read_bytes(path, 0, len(contents)) == contents, "the file is left as it was"


# ---------------------------------------------------------------- a structure's cell at an Atomic's name
#
# A Semaphore, an EpochBarrier and a LocaleRing keep counters in files of the
# Atomic's very format beside their path. Each file records whose it is.

def a_locale_ring(qz, p, aside):
    ring = qz.LocaleRing(p, 64)
    producer, consumer = ring.register_producer(), ring.register_consumer()
    ring.send(producer, b"kept")
    ring.migrate_to("file")
    return ring, lambda: ring.locale_generation == 1 and ring.recv(consumer).rstrip(b"\0") == b"kept"


def a_barrier(qz, p, aside):
    barrier = qz.EpochBarrier(p, qz.Heartbeat(os.path.join(aside, os.path.basename(p)), 8))
    assert barrier.wait(0, quorum=1) is True
    return barrier, lambda: barrier.snapshot() == (1, 0) and barrier.wait(1, quorum=1) and barrier.snapshot() == (2, 0)


def a_semaphore(qz, p, aside):
    semaphore = qz.Semaphore(p, 2)
    held = semaphore.acquire()

    def works():
        if semaphore.available != 1:
            return False
        held.release()
        return semaphore.available == 2
    return semaphore, works


STRUCTURE_CELLS = [
    pytest.param(a_locale_ring, ".locale.gen.bin", "opening the ring: LayoutMismatch", id="locale-ring-gen"),
    pytest.param(a_locale_ring, ".locale.left.bin", "opening the ring: LayoutMismatch", id="locale-ring-left"),
    pytest.param(a_locale_ring, ".locale.lock.bin", "opening the ring: LayoutMismatch", id="locale-ring-lock"),
    pytest.param(a_barrier, ".state.bin", "opening the barrier: Atomic(LayoutMismatch)", id="barrier-state"),
    pytest.param(a_semaphore, ".wakeup.bin", "opening the semaphore: Semaphore(Atomic(LayoutMismatch))",
                 id="semaphore-wakeup"),
]


def folders(tmp_path):
    """The folder the structures are made in, and one for what they are given (a heartbeat table)."""
    d, aside = tmp_path / "d", tmp_path / "aside"
    d.mkdir()
    aside.mkdir()
    return d, str(aside)


def standing(d):
    return {n: what_stands_at(d / n) for n in os.listdir(d)}


@pytest.mark.parametrize("make, suffix, refusal", STRUCTURE_CELLS)
def test_an_atomic_is_refused_a_structures_cell(qz, tmp_path, make, suffix, refusal):
    d, aside = folders(tmp_path)
    made, works = make(qz, str(d / "p"), aside)
    before = standing(d)
    at = str(d / "p") + suffix
    assert oserror(qz.Atomic, at, 7) == "opening the atomic: LayoutMismatch"
    assert oserror(qz.Atomic.open, at) == "attaching to the atomic: LayoutMismatch"
    assert standing(d) == before, "nothing written, nothing made"
    assert works(), "the structure's state is its own"


@pytest.mark.parametrize("make, suffix, refusal", STRUCTURE_CELLS)
def test_a_structure_is_refused_an_atomic_at_its_cells_name(qz, tmp_path, make, suffix, refusal):
    d, aside = folders(tmp_path)
    at = str(d / "p") + suffix
    a = qz.Atomic(at, 7)
    before = what_stands_at(at)
    assert oserror(make, qz, str(d / "p"), aside) == refusal
    assert os.listdir(d) == [os.path.basename(at)], "nothing made beside it"
    assert what_stands_at(at) == before
    assert a.fetch_add(1) == 7
    # Both kinds keep working at paths of their own, and no drop takes the Atomic's file.
    made, works = make(qz, str(d / "q"), aside)
    assert works()
    del made, works
    gc.collect()
    assert qz.Atomic.open(at).load() == 8 and qz.Atomic(str(d / "r"), 3).load() == 3


def test_a_locale_rings_drop_leaves_an_atomic_at_its_cells_name(qz, tmp_path):
    """An Atomic a user put where the ring's generation cell was (the cell
    removed under the live ring) is not the ring's to remove."""
    d, aside = folders(tmp_path)
    ring, _ = a_locale_ring(qz, str(d / "feed"), aside)
    at = str(d / "feed.locale.gen.bin")
    os.unlink(at)
    qz.Atomic(at, 7)
    del ring, _
    gc.collect()
    assert os.listdir(d) == ["feed.locale.gen.bin"], "every file of the ring went, and only those"
    assert qz.Atomic.open(at).load() == 7


def owner_of(at):
    return read_bytes(at, 16, 4)


def locale_ring_opened_elsewhere(qz, p, aside):
    """A fresh interpreter attaches to the ring this one holds, and finds its state."""
    code = "import sys; from _quenzal import LocaleRing; print(LocaleRing.open(sys.argv[1], 64).locale_generation)"
    return run(code, p).stdout == "1\n"


@pytest.mark.parametrize("make, reopen, owner", [
    pytest.param(a_locale_ring, locale_ring_opened_elsewhere, b"RCOL", id="locale-ring"),
    pytest.param(a_barrier, lambda qz, p, aside: qz.EpochBarrier.open(
        p, qz.Heartbeat(os.path.join(aside, "p"), 8)).snapshot() == (1, 0), b"RABE", id="barrier"),
    pytest.param(a_semaphore, lambda qz, p, aside: qz.Semaphore.open(p, 2).available == 1, b"AMES", id="semaphore"),
])
def test_a_structures_cells_of_the_previous_release_open_and_become_its_own(qz, tmp_path, make, reopen, owner):
    """The previous release recorded no owner (0): the structure that opens
    such a cell takes it, and an Atomic is refused it from then on."""
    d, aside = folders(tmp_path)
    made, works = make(qz, str(d / "p"), aside)
    cells = sorted(str(d / n) for n in os.listdir(d) if read_bytes(str(d / n), 0, 4) == b"CTPA")
    assert cells and all(owner_of(c) == owner for c in cells)
    for c in cells:
        patch(c, 16, bytes(4))
    assert reopen(qz, str(d / "p"), aside)
    assert [owner_of(c) for c in cells] == [owner] * len(cells)
    assert oserror(qz.Atomic, cells[-1]) == "opening the atomic: LayoutMismatch"
    assert works()


def test_an_atomic_of_the_previous_release_opens_as_it_is(qz, path):
    qz.Atomic(path, 5)
    assert owner_of(path) == b"MOTA"
    patch(path, 16, bytes(4))
    assert qz.Atomic(path, 9).load() == 5 and qz.Atomic.open(path).fetch_add(1) == 5
    assert read_bytes(path, 0, 64) == struct.pack("<IIQ", 0x41505443, 8, 6) + bytes(48), "nothing recorded in it"


@pytest.mark.parametrize("other", [
    pytest.param(lambda qz, at: qz.Universal(at[:-len(".state.bin")], 64), id="universal-state"),
    pytest.param(lambda qz, at: qz.Cell(at, 8), id="cell"),
    pytest.param(lambda qz, at: qz.RateLimiter(at, 10, 1), id="rate-limiter"),
])
def test_an_atomic_at_another_kinds_file_is_refused_at_once(qz, tmp_path, other):
    at = str(tmp_path / "x.state.bin")
    kept = other(qz, at)
    before = standing(tmp_path)
    assert oserror(qz.Atomic, at) == "opening the atomic: LayoutMismatch"
    assert standing(tmp_path) == before
    del kept


def test_atomic_open_of_a_missing_file(qz, path):
    assert raised(OSError, lambda: qz.Atomic.open(path)) == "attaching to the atomic: IoError(NotFound)"


def test_atomic_observed_operations(qz, path):
    a = qz.Atomic(path)
    with a.observe() as reg:
        a.load()
        repr(a)
        a.store(7)
        a.fetch_add(1)
        a.fetch_add_many(3)
        a.fetch_add_many(0)
        a.swap(1)
        a.compare_exchange(1, 2)
        a.compare_exchange(1, 2)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:5] == [0, 2, 1, 4, 3]
    assert stats.contention_ops == 1, "the failed exchange"


def test_atomic_long_run_lets_the_interpreter_go(qz, path):
    """A stop-the-world pause (a collection) completes while a long run of
    adds is under way on another thread."""
    a = qz.Atomic(path)
    count = rounds(100_000_000, 20_000_000)  # seconds of adds, either way
    with beside(lambda: a.fetch_add_many(count, 1, "relaxed")):
        patience = Patience("the run of adds to start")
        while a.load("relaxed") == 0:
            patience.wait()
        gc.collect()
        seen = a.load("relaxed")
    assert seen < count, "the collection waited for the whole run"
    assert a.load() == count


def test_atomic_endless_run_of_adds_ends_on_ctrl_c_keeping_its_adds(qz, path):
    """2**64 - 1 adds would run for years: a SIGINT ends the call with
    KeyboardInterrupt, and the adds made before it stay made."""
    a = qz.Atomic(path)
    child = spawn("""
        import signal, sys, _quenzal as qz
        signal.alarm(300)  # interrupted long before; else the alarm ends it, years before the run would
        a = qz.Atomic.open(sys.argv[1])
        try:
            a.fetch_add_many(2**64 - 1, 1, "relaxed")
        except KeyboardInterrupt:
            print("interrupted at", a.load())
        """, path)
    try:
        patience = Patience("the run of adds to start")
        while a.load() == 0:
            assert child.poll() is None, child.stderr.read()
            patience.wait()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    made = a.load()
    assert out == f"interrupted at {made}\n"
    assert 0 < made < 2**64 - 1


# A run of adds too long to end, whose signal handler forks once the run has
# begun: the child leaves as argv[2] says, and adds nothing of its parent's
# run; the parent's handler then says how much the value moved while it was
# inside and ends the run with KeyboardInterrupt.
ADDS_FORK = forking_inside(setup="""
    a = qz.Atomic.open(path)

    def moved(before):
        say("moved", a.load() - before)
        raise KeyboardInterrupt

    def adds():
        try:
            a.fetch_add_many(2**64 - 1, 1, "relaxed")
        except KeyboardInterrupt:
            return "interrupted"

    fork_on_alarm(lambda frame: a.load(), moved)  # the run has begun: the handler runs inside it
""", call="adds()")


@pytest.mark.parametrize("way", FORKED_INSIDE_WAYS)
def test_atomic_a_child_forked_inside_a_run_of_adds_adds_nothing_of_it(qz, path, way):
    a = qz.Atomic(path)
    with forked_inside(ADDS_FORK, path, way) as parent:
        made = a.load()
    assert parent.out == "moved 0\nanswer interrupted\n"
    assert a.load() == made


def test_atomic_processes_and_threads_add_to_an_exact_total(qz, path):
    qz.Atomic(path)
    code = """
        import sys, threading, _quenzal as qz
        a = qz.Atomic.open(sys.argv[1])
        def adds():
            for _ in range(100_000):
                a.fetch_add(1)
        threads = [threading.Thread(target=adds) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
    """
    children = [spawn(code, path) for _ in range(4)]
    for child in children:
        assert child.wait(timeout=TIMEOUT) == 0, child.stderr.read()
    assert qz.Atomic.open(path).load() == 4 * 4 * 100_000


# ================================================================ Cell


def test_cell_sizes_versions_and_values(qz, path, tmp_path):
    for bad, text in ((0, "value_size must be at least one"), (53, "a value here is at most 52 bytes, got 53")):
        other = str(tmp_path / f"bad{bad}")
        assert raised(ValueError, lambda: qz.Cell(other, bad)) == text
        assert raised(ValueError, lambda: qz.Cell.open(other, bad)) == text
        assert not os.path.exists(other)
    c = qz.Cell(path, 52)
    assert os.path.getsize(path) == 128
    assert (c.get(), c.version, c.value_size) == (bytes(52), 0, 52)
    assert repr(c) == "<quenzal.Cell value_size=52 version=0>"
    c.set(b"a" * 52)
    assert c.version == 2
    c.set(b"b" * 52)
    assert (c.get(), c.version) == (b"b" * 52, 4)
    assert repr(c) == "<quenzal.Cell value_size=52 version=4>"
    assert read_bytes(path, 0, 16) == struct.pack("<IIII", 0x43504D46, 52, 4, 0)
    assert c.flush() is None
    with c as same:
        assert same is c
    assert c.__exit__() is False


@pytest.mark.parametrize("value", [b"abc", b"abcde", b""])
def test_cell_set_of_another_length_changes_nothing(qz, path, value):
    c = qz.Cell(path, 4)
    c.set(b"wxyz")
    assert raised(OSError, lambda: c.set(value)) == "writing the cell: PayloadTooLarge"
    assert (c.get(), c.version) == (b"wxyz", 2)


def test_cell_set_takes_bytes_only(qz, path):
    c = qz.Cell(path, 4)
    with pytest.raises(TypeError):
        c.set(bytearray(b"abcd"))
    with pytest.raises(TypeError):
        c.set("abcd")


@pytest.mark.parametrize("contents, text", [
    (struct.pack("<II", 0x43504D46, 16) + bytes(120), "LayoutMismatch"),  # another value_size
    (struct.pack("<II", 0x43504D46, 8) + bytes(60), "LayoutMismatch"),  # short
])
def test_cell_refuses_other_files(qz, path, contents, text):
    write_file(path, contents)
    assert raised(OSError, lambda: qz.Cell(path, 8)) == f"opening the cell: {text}"
    assert raised(OSError, lambda: qz.Cell.open(path, 8)) == f"attaching to the cell: {text}"


def test_cell_open_refuses_a_foreign_tag_and_a_missing_file(qz, path, tmp_path):
    qz.Atomic(path)
    assert raised(OSError, lambda: qz.Cell.open(path, 8)) == "attaching to the cell: LayoutMismatch"
    missing = str(tmp_path / "missing")
    assert raised(OSError, lambda: qz.Cell.open(missing, 8)) == "attaching to the cell: IoError(NotFound)"


def test_cell_value_reaches_another_process_without_flush(qz, path):
    c = qz.Cell(path, 8)
    done = run("""
        import sys, _quenzal as qz
        qz.Cell.open(sys.argv[1], 8).set(b"12345678")
    """, path)
    assert done.returncode == 0, done.stderr
    assert (c.get(), c.version) == (b"12345678", 2)


def owner_word(act, pid):
    return struct.pack("<I", (act << 29) | pid)


CLAIM, WRITE = 1, 3


@pytest.mark.parametrize("act", [CLAIM, WRITE])
def test_cell_writer_that_died_inside_is_undone(qz, path, act):
    """The file as a killed writer leaves it: odd version, the dead writer
    named, a torn value (or a torn spare copy). The last whole value comes
    back; the next set succeeds."""
    c = qz.Cell(path, 20)
    c.set(b"A" * 20)
    patch(path, 8, struct.pack("<I", 3) + owner_word(act, gone_pid()))
    if act == WRITE:
        patch(path, 16, b"B" * 9)  # the new value cut short; the spare holds the old one
        patch(path, 68, b"A" * 20)
    else:
        patch(path, 68, b"C" * 5)  # the spare copy cut short; the value is whole
    assert c.get() == b"A" * 20
    assert c.version == 4
    c.set(b"D" * 20)
    assert (c.get(), c.version) == (b"D" * 20, 6)


@pytest.mark.parametrize("call, text", [
    ("c.get()", "reading the cell: IoError(TimedOut)"),
    ("c.set(b'x' * 8)", "writing the cell: IoError(TimedOut)"),
])
def test_cell_live_writer_inside_past_the_bound(qz, path, call, text):
    c = qz.Cell(path, 8)
    patch(path, 8, struct.pack("<I", 1) + owner_word(WRITE, os.getpid()))
    done = run(f"""
        import sys, _quenzal as qz
        c = qz.Cell.open(sys.argv[1], 8)
        try:
            {call}
        except OSError as e:
            print(e)
    """, path, env=short_bound())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == text
    assert c.version == 1, "a live writer is not stepped over"


def test_cell_self_checking_values_from_processes_and_threads(qz, path):
    qz.Cell(path, 52)
    sets = 2_000
    code = """
        import sys, threading, _quenzal as qz
        c = qz.Cell.open(sys.argv[1], 52)
        me = int(sys.argv[2])
        torn = []
        def work(t):
            mine = bytes([1 + me * 4 + t]) * 52
            for _ in range(int(sys.argv[3])):
                c.set(mine)
                v = c.get()
                if v != v[:1] * 52:
                    torn.append(v)
        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        sys.exit(1 if torn else 0)
    """
    children = [spawn(code, path, p, sets) for p in range(4)]
    for child in children:
        assert child.wait(timeout=TIMEOUT) == 0, child.stderr.read()
    assert qz.Cell.open(path, 52).version == 2 * 4 * 4 * sets


def test_cell_writer_killed_in_a_set_loop(qz, path):
    c = qz.Cell(path, 52)
    code = """
        import sys, time, _quenzal as qz
        c = qz.Cell.open(sys.argv[1], 52)
        print("go", flush=True)
        b = 1
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            c.set(bytes([b]) * 52)
            b = b % 250 + 1
    """
    for round in range(20):
        writer = spawn(code, path)
        assert writer.stdout.readline().strip() == "go"
        begun, want = c.version, 200 + 37 * round
        patience = Patience(f"round {round}: the writer's sets")
        while c.version - begun < want:
            patience.wait(lambda: f"the version moved {c.version - begun} of {want}")
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=TIMEOUT)  # reaped, so nothing of it is left
        writer.stdout.close()
        writer.stderr.close()
        value = c.get()
        assert value == value[:1] * 52, f"round {round}: a mixed value"
        assert c.version % 2 == 0
        c.set(b"\xfb" * 52)
        assert c.get() == b"\xfb" * 52


# ================================================================ LazyValue


def test_lazy_value_sizes(qz, path, tmp_path):
    assert raised(ValueError, lambda: qz.LazyValue(path, 0)) == "value_bytes must be at least one"
    assert raised(ValueError, lambda: qz.LazyValue(path, 57)) == "a value here is at most 56 bytes, got 57"
    assert not os.path.exists(path)
    assert raised(ValueError, lambda: qz.LazyValue.open(path, 0)) == "value_bytes must be at least one"
    assert qz.LazyValue(path, 56).value_size == 56
    assert os.path.getsize(path) == 128
    assert raised(OSError, lambda: qz.LazyValue(path, 8)) == "opening the lazy value: LayoutMismatch"
    assert raised(OSError, lambda: qz.LazyValue.open(path, 8)) == "attaching to the lazy value: LayoutMismatch"
    missing = str(tmp_path / "missing")
    assert raised(OSError, lambda: qz.LazyValue.open(missing, 8)) == \
        "attaching to the lazy value: IoError(NotFound)"
    write_file(missing, struct.pack("<II", 0x4F4E4346, 8) + bytes(40))
    assert raised(OSError, lambda: qz.LazyValue(missing, 8)) == "opening the lazy value: LayoutMismatch"


def test_lazy_value_claim_publish_get(qz, path):
    v = qz.LazyValue(path, 8)
    assert (v.get(), v.ready) == (None, False)
    assert repr(v) == "<quenzal.LazyValue not yet published of 8 bytes>"
    assert v.publish(b"12345678") is False, "nothing claimed"
    assert v.claim() is True
    assert v.claim() is False
    assert read_bytes(path, 8, 8) == struct.pack("<BxxxI", 1, os.getpid())
    assert v.publish(b"12345678", pid=os.getpid() + 1) is False, "not the claimant"
    assert raised(ValueError, lambda: v.publish(b"abc")) == "the value must be exactly 8 bytes"
    assert v.publish(b"12345678") is True
    assert v.publish(b"87654321") is False
    assert (v.get(), v.ready, v.wait(0.05)) == (b"12345678", True, b"12345678")
    assert repr(v) == "<quenzal.LazyValue ready of 8 bytes>"
    assert read_bytes(path, 8, 8) == struct.pack("<BxxxI", 2, 0)
    assert qz.LazyValue.open(path, 8).get() == b"12345678"
    assert v.claim() is False


@pytest.mark.parametrize("call", [lambda v: v.claim(pid=0), lambda v: v.publish(b"12345678", pid=0)])
def test_lazy_value_pid_zero_names_no_process(qz, path, call):
    v = qz.LazyValue(path, 8)
    assert raised(ValueError, lambda: call(v)) == "pid 0 names no process"
    assert read_bytes(path, 8, 8) == bytes(8)


@pytest.mark.parametrize("timeout, kind, text", [
    (0, ValueError, "the timeout must be positive"),
    (-1.0, ValueError, "the timeout must be positive"),
    (math.nan, ValueError, "the timeout must be positive"),
])
def test_lazy_value_wait_refuses_timeouts(qz, path, timeout, kind, text):
    v = qz.LazyValue(path, 8)
    assert raised(kind, lambda: v.wait(timeout)) == text


def test_lazy_value_wait_past_the_clock(qz, path):
    v = qz.LazyValue(path, 8)
    with pytest.raises(OverflowError):
        v.wait(1e30)


@pytest.mark.parametrize("claimed", [False, True])
def test_lazy_value_wait_times_out(qz, path, claimed):
    v = qz.LazyValue(path, 8)
    if claimed:
        assert v.claim()  # a live claimant: waited for
    assert raised(OSError, lambda: v.wait(0.05)) == "waiting for the value: TimedOut"


def test_lazy_value_dead_claimant(qz, path):
    v = qz.LazyValue(path, 4)
    assert v.claim(pid=gone_pid()) is True
    assert raised(OSError, lambda: v.wait(30)) == "waiting for the value: ClaimantGone"
    assert (v.get(), v.ready) == (None, False)
    assert v.claim() is True, "a claim whose process is gone is taken over"
    assert v.publish(b"abcd") is True
    assert v.wait() == b"abcd"


def test_lazy_value_two_publishers_of_one_claim(qz, tmp_path):
    for round in range(30):
        v = qz.LazyValue(str(tmp_path / f"v{round}"), 56)
        assert v.claim()
        meet = threading.Barrier(2)
        won = []

        def publish(b):
            meet.wait()
            won.append(v.publish(bytes([b]) * 56))

        together(lambda: publish(1), lambda: publish(2))
        assert sorted(won) == [False, True]
        value = v.get()
        assert value == value[:1] * 56


def test_lazy_value_ctrl_c_ends_a_wait(qz, path):
    qz.LazyValue(path, 8)
    waiter = spawn("""
        import sys, _quenzal as qz
        v = qz.LazyValue.open(sys.argv[1], 8)
        try:
            print("waiting", flush=True)
            v.wait(60)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """, path)
    assert waiter.stdout.readline().strip() == "waiting"
    waiter.send_signal(signal.SIGINT)
    out, err = waiter.communicate(timeout=TIMEOUT)
    assert out.strip() == "interrupted", err


def test_lazy_value_claim_race_whose_winner_dies(qz, path):
    """Four processes race to claim; the winner is killed before it
    publishes; a later claim wins and publishes, and every waiter gets its
    value."""
    v = qz.LazyValue(path, 8)
    racer = """
        import os, sys, time, _quenzal as qz
        v = qz.LazyValue.open(sys.argv[1], 8)
        won = v.claim()
        print(won, flush=True)
        parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
        while won and os.getppid() == parent and time.monotonic() < end:
            time.sleep(1)
    """
    racers = [spawn(racer, path) for _ in range(4)]
    answers = [r.stdout.readline().strip() for r in racers]
    assert sorted(answers) == ["False"] * 3 + ["True"]
    for r in racers:
        r.kill()
        r.communicate(timeout=TIMEOUT)
    assert v.claim() is True, "the dead winner's claim is taken over"
    waiter = """
        import sys, _quenzal as qz
        print(qz.LazyValue.open(sys.argv[1], 8).wait(60).hex(), flush=True)
    """
    waiters = [spawn(waiter, path) for _ in range(3)]
    assert v.publish(b"computed")
    for w in waiters:
        out, err = w.communicate(timeout=TIMEOUT)
        assert out.strip() == b"computed".hex(), err


def test_lazy_value_a_computation_that_raises_gives_its_claim_back(qz, path):
    v = qz.LazyValue(path, 8)
    with pytest.raises(KeyError):
        v.get_or_compute(lambda: {}["missing"])
    assert (v.ready, v.claim()) == (False, True), "the failed computation's claim is claimed again"
    assert v.abandon(pid=os.getpid() + 1) is False, "only the claimant gives a claim back"
    assert (v.abandon(), v.abandon()) == (True, False)
    assert v.get_or_compute(lambda: b"computed") == b"computed"
    assert v.get_or_compute(lambda: pytest.fail("computed twice"), 5) == b"computed"
    assert (v.abandon(), v.publish(b"computed")) == (False, False), "a published value stays"


@pytest.mark.parametrize("made, kind, text", [
    (b"short", ValueError, "the value must be exactly 8 bytes"),
    ("8 chars!", TypeError, "'str' object is not an instance of 'bytes'"),
])
def test_lazy_value_a_computed_value_of_the_wrong_kind_gives_the_claim_back(qz, path, made, kind, text):
    v = qz.LazyValue(path, 8)
    assert raised(kind, lambda: v.get_or_compute(lambda: made)) == text
    assert v.claim() is True


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan")])
def test_lazy_value_get_or_compute_refuses_timeouts(qz, path, timeout):
    v = qz.LazyValue(path, 8)
    assert raised(ValueError, lambda: v.get_or_compute(lambda: pytest.fail("computed"), timeout)) == \
        "the timeout must be positive"
    assert v.claim() is True


def test_lazy_value_waiters_are_told_of_a_claim_given_back(qz, path):
    # A process whose computation failed gives its claim back: a waiter in
    # another process is told at once, and one that computes when it must
    # takes the claim over and publishes.
    v = qz.LazyValue(path, 8)
    assert v.claim()
    waiter = spawn("""
        import sys, _quenzal as qz
        v = qz.LazyValue.open(sys.argv[1], 8)
        print("waiting", flush=True)
        try:
            v.wait(120)
        except OSError as e:
            print(e, flush=True)
    """, path)
    assert waiter.stdout.readline() == "waiting\n"
    assert v.abandon() is True
    out, err = waiter.communicate(timeout=TIMEOUT)
    assert out == "waiting for the value: ClaimAbandoned\n", err
    computer = spawn("""
        import sys, _quenzal as qz
        print(qz.LazyValue.open(sys.argv[1], 8).get_or_compute(lambda: b"by child", 120).decode(), flush=True)
    """, path)
    out, err = computer.communicate(timeout=TIMEOUT)
    assert out == "by child\n", err
    assert v.get() == b"by child"


# A forked child's copy of get_or_compute: a child forked inside compute()
# leaves as argv[2] says, and nothing of its parent's claim moves: the claim
# stays the parent's, unpublished, until the parent publishes its own value.
COMPUTE_FORKS = forking_inside(setup="""
    v = qz.LazyValue.open(path, 8)

    def compute():
        return b"by child" if fork_inside() else b"parent!!"
""", call="v.get_or_compute(compute, 60)")


@pytest.mark.parametrize("way", FORKED_INSIDE_WAYS)
def test_lazy_value_a_child_forked_inside_compute_acts_as_nothing_of_its_parents(qz, path, way):
    v = qz.LazyValue(path, 8)
    with forked_inside(COMPUTE_FORKS, path, way) as parent:
        assert read_bytes(path, 8, 8) == struct.pack("<BxxxI", 1, parent.pid), "the parent's claim stands"
        assert (v.claim(), v.get()) == (False, None)
    assert parent.out == "answer b'parent!!'\n"
    assert v.get() == b"parent!!"


# The same for a child forked by a signal handler that get_or_compute's wait
# runs, while another process holds the claim: once that claimant is gone,
# the claim is the parent's to take, never the child's in its parent's name.
WAIT_FORKS = forking_inside(setup="""
    v = qz.LazyValue.open(path, 8)

    def compute():
        return b"parent!!" if os.getpid() == ENTERED else b"by child"

    fork_on_alarm(lambda frame: frame.f_lineno == CALL_LINE)  # the call's wait runs the handler
""", call="v.get_or_compute(compute, 60)")


@pytest.mark.parametrize("way", FORKED_INSIDE_WAYS)
def test_lazy_value_a_child_forked_inside_a_wait_claims_nothing_in_its_parents_name(qz, path, way):
    v = qz.LazyValue(path, 8)
    claimant = popen([sys.executable, "-c", "import time; time.sleep(300)"])
    assert v.claim(pid=claimant.pid)
    # Once the child is forked, the claimant ends: the claim is free to be
    # taken over while the parent is still inside the handler.
    with forked_inside(WAIT_FORKS, path, way, on_forked=lambda: (claimant.kill(), claimant.wait())):
        assert read_bytes(path, 8, 8) == struct.pack("<BxxxI", 1, claimant.pid), "nobody took the claim over"
    assert v.get() == b"parent!!"


# ================================================================ RateLimiter


@pytest.mark.parametrize("capacity, rate", [(0, 5), (5, 0), (0, 0)])
def test_rate_limiter_refuses_zero(qz, path, capacity, rate):
    assert raised(ValueError, lambda: qz.RateLimiter(path, capacity, rate)) == \
        "capacity and refill_per_second must both be at least one"
    assert not os.path.exists(path)


def test_rate_limiter_takes_and_refuses(qz, path):
    r = qz.RateLimiter(path, 10, 1)
    assert os.path.getsize(path) == 64
    assert (r.capacity, r.refill_per_second, r.available) == (10, 1, 10)
    assert [r.try_acquire() for _ in range(11)] == [True] * 10 + [False]
    assert r.try_acquire(0) is True
    assert r.try_acquire(11) is False
    bucket = read_bytes(path, 16, 8)
    assert r.try_acquire(3) is False
    assert read_bytes(path, 16, 8) == bucket, "a refused take writes nothing"
    r.reset()
    assert r.available == 10
    assert r.try_acquire(10) is True
    assert r.flush() is None


def test_rate_limiter_refills_with_time(qz, path):
    r = qz.RateLimiter(path, 5, 1000)
    assert r.try_acquire(5)
    time.sleep(0.01)
    assert r.available >= 1
    assert r.try_acquire()


def test_rate_limiter_repr_and_file(qz, path):
    r = qz.RateLimiter(path, 10, 5)
    assert repr(r) == "<quenzal.RateLimiter 10 of 10 tokens, 5/s>"
    assert read_bytes(path, 0, 16) == struct.pack("<QII", 0x415052464C4D5452, 10, 5)


def test_rate_limiter_stamps_follow_the_monotonic_clock(qz, path):
    before = time.monotonic_ns() // 1000
    qz.RateLimiter(path, 3, 1)
    after = time.monotonic_ns() // 1000
    tokens, stamp = struct.unpack("<II", read_bytes(path, 16, 8))
    assert tokens == 3
    assert (stamp - before) % 2**32 <= (after - before) + 1000


def test_rate_limiter_refill_keeps_the_part_of_a_token_it_did_not_add(qz, path):
    """A refill moves the stamp on by the time its whole tokens account for
    (a millisecond each at 1000/s), not to now, so the part of a token
    earned since counts at the next refill."""
    r = qz.RateLimiter(path, 2**32 - 1, 1000)     # a capacity no refill here reaches
    start = (time.monotonic_ns() // 1000 - 2500) % 2**32
    with open(path, "r+b") as f:                  # empty, stamped 2.5 ms ago
        f.seek(16)
        f.write(struct.pack("<II", 0, start))
    assert r.try_acquire() is True
    tokens, stamp = struct.unpack("<II", read_bytes(path, 16, 8))
    assert (stamp - start) % 2**32 == (tokens + 1) * 1000


def test_rate_limiter_time_spent_full_earns_nothing(qz, path):
    """A burst after the bucket idled full, and after it idled holding all
    but one token, gets at most the capacity plus what the rate earned while
    the burst ran, not a second capacity for the time it sat full."""
    capacity, rate = 10, 100                      # full again 0.1 s after emptied

    def burst():
        begun = time.monotonic()
        granted = sum(r.try_acquire() for _ in range(30))
        return granted, time.monotonic() - begun

    r = qz.RateLimiter(path, capacity, rate)
    time.sleep(0.2)
    bursts = [burst()]
    time.sleep(0.2)
    r.try_acquire()                               # all but one held
    time.sleep(0.2)
    bursts.append(burst())
    for granted, elapsed in bursts:
        assert granted <= capacity + rate * elapsed + 1, bursts


@pytest.mark.parametrize("capacity, rate", [(10, 2), (11, 1)])
def test_rate_limiter_refuses_other_files(qz, path, capacity, rate):
    qz.RateLimiter(path, 10, 1)
    assert raised(OSError, lambda: qz.RateLimiter(path, capacity, rate)) == "opening the limiter: LayoutMismatch"
    assert raised(OSError, lambda: qz.RateLimiter.open(path, capacity, rate)) == \
        "attaching to the limiter: LayoutMismatch"


def test_rate_limiter_open_and_short_files(qz, path, tmp_path):
    missing = str(tmp_path / "missing")
    assert raised(OSError, lambda: qz.RateLimiter.open(missing, 1, 1)) == "attaching to the limiter: IoError(NotFound)"
    write_file(path, struct.pack("<QII", 0x415052464C4D5452, 10, 1))
    assert raised(OSError, lambda: qz.RateLimiter(path, 10, 1)) == "opening the limiter: LayoutMismatch"
    assert raised(OSError, lambda: qz.RateLimiter.open(path, 10, 1)) == "attaching to the limiter: LayoutMismatch"
    with pytest.raises(OverflowError):
        qz.RateLimiter(str(tmp_path / "big"), 2**32, 1)


def test_rate_limiter_observed(qz, path):
    r = qz.RateLimiter(path, 1, 1)
    with r.observe() as reg:
        r.try_acquire()
        r.try_acquire()
        r.available
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:3] == [0, 2, 1]
    assert stats.contention_ops == 1, "the refused take"


def test_rate_limiter_processes_never_take_more_than_earned(qz, path):
    capacity, rate = 50, 2000
    qz.RateLimiter(path, capacity, rate)
    code = """
        import sys, _quenzal as qz
        r = qz.RateLimiter.open(sys.argv[1], 50, 2000)
        print(sum(r.try_acquire() for _ in range(20_000)))
    """
    begun = time.monotonic()
    children = [spawn(code, path) for _ in range(4)]
    granted = 0
    for child in children:
        out, err = child.communicate(timeout=TIMEOUT)
        assert child.returncode == 0, err
        granted += int(out)
    elapsed = time.monotonic() - begun
    assert capacity <= granted <= capacity + rate * elapsed + 1


# ================================================================ Clock


@pytest.mark.parametrize("made, expected", [
    (lambda qz: qz.Clock(), (0, 0)),
    (lambda qz: qz.Clock(5, 2).advance(7), (7, 0)),
    (lambda qz: qz.Clock(5, 2).advance(5), (5, 3)),
    (lambda qz: qz.Clock(5, 2).advance(3), (5, 3)),
    (lambda qz: qz.Clock(5, 2).merge(qz.Clock(5, 7), 4), (5, 8)),
    (lambda qz: qz.Clock(5, 2).merge(qz.Clock(6, 7), 4), (6, 8)),
    (lambda qz: qz.Clock(5, 2).merge(qz.Clock(4, 7), 9), (9, 0)),
    (lambda qz: qz.Clock(5, 2).merge(qz.Clock(3, 7), 5), (5, 3)),
    (lambda qz: qz.Clock(MAX, 1).merge(qz.Clock(2, 7), 3), (MAX, 2)),
])
def test_clock_readings(qz, made, expected):
    c = made(qz)
    assert (c.physical, c.logical) == expected


def test_clock_compares_hashes_and_shows(qz):
    assert qz.Clock(1, 9) < qz.Clock(2, 0)
    assert qz.Clock(2, 1) == qz.Clock(2, 1) and hash(qz.Clock(2, 1)) == hash(qz.Clock(2, 1))
    assert qz.Clock(2, 1) >= qz.Clock(2, 1) and qz.Clock(2, 2) > qz.Clock(2, 1)
    assert qz.Clock(2, 1) != qz.Clock(2, 2)
    assert hash(qz.Clock(7, 1)) == 7 ^ (1 << 32)
    assert hash(qz.Clock(MAX, 0)) == -2, "-1 is the interpreter's error mark"
    assert (qz.Clock(1, 0) == 1) is False and (qz.Clock(1, 0) != 1) is True
    with pytest.raises(TypeError):
        qz.Clock(1, 0) < 1
    assert repr(qz.Clock(5, 2)) == "<quenzal.Clock 5.2>"
    with pytest.raises(TypeError):
        qz.Clock().merge((5, 2), 1)
    with pytest.raises(OverflowError):
        qz.Clock(-1)


@pytest.mark.parametrize("call", [
    lambda qz: qz.Clock(5, MAX).advance(5),
    lambda qz: qz.Clock(5, 1).merge(qz.Clock(5, MAX), 4),
    lambda qz: qz.Clock(5, MAX).merge(qz.Clock(3, 0), 5),
])
def test_clock_counts_never_wrap(qz, call):
    assert raised(OverflowError, lambda: call(qz)) == "a clock count cannot pass 18446744073709551615"


def test_clock_now(qz):
    first, second = qz.Clock.now(), qz.Clock.now()
    assert first.logical == second.logical == 0
    assert first.physical <= second.physical
    assert abs(first.physical - time.time_ns() // 1000) < 60_000_000


# ================================================================ CausalClock


def test_causal_clock_orders(qz):
    fresh = qz.CausalClock()
    assert (fresh.compare(qz.CausalClock()), fresh.happened_before(qz.CausalClock())) == ("equal", False)
    three = fresh.tick(3)
    assert (three.compare(fresh), fresh.compare(three), fresh.happened_before(three)) == ("after", "before", True)
    one, two = fresh.tick(1), fresh.tick(2)
    assert (one.compare(two), two.compare(one), one.concurrent_with(two)) == ("concurrent", "concurrent", True)
    both = one.merge(two)
    assert both.counts == [0, 1, 1] + [0] * 13
    assert (both.compare(one), both.compare(two), both.count(1)) == ("after", "after", 1)
    assert fresh.counts == [0] * 16, "values are never changed"
    assert fresh.tick(15).count(15) == 1
    assert repr(fresh.tick(0).tick(0)) == "<quenzal.CausalClock [2" + ", 0" * 15 + "]>"
    assert qz.CausalClock.nodes == 16


def test_causal_clock_refusals(qz):
    c = qz.CausalClock()
    text = "a causal clock counts for 16 participants, numbered from zero"
    assert raised(ValueError, lambda: c.tick(16)) == text
    assert raised(ValueError, lambda: c.count(16)) == text
    with pytest.raises(OverflowError):
        c.tick(-1)
    with pytest.raises(TypeError):
        c.compare([0] * 16)
    with pytest.raises(TypeError):
        c.merge(qz.Clock())
    assert c != qz.CausalClock(), "equality is identity"

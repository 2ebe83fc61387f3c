"""Cross-process waits and locks from Python: RWLock and Hold, Semaphore and
PermitHold, Condvar, NotifierSet and Notifier."""
import gc
import os
import resource
import signal
import stat
import struct
import threading
import time

import pytest

from helpers import (FORKED_INSIDE_WAYS, Patience, beside, ended_unreaped, finish, forked_inside, forking_inside,
                     gone_pid, no_kill_landed, raised_elsewhere, rounds, run, spawn, together)


def drained(qz, reg):
    qz.sidecar_scan_now()
    return reg.stats()


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "w")


# ================================================================ RWLock

def test_lock_holds_and_their_texts(qz, path):
    lock = qz.RWLock(path)
    assert repr(lock) == "<quenzal.RWLock readers=0>"
    r1, r2 = lock.read(), lock.try_read()
    assert lock.readers == 2 and repr(lock) == "<quenzal.RWLock readers=2>"
    assert lock.try_write() is None and lock.write_for(0) is None and lock.write_for(0.01) is None
    assert lock.try_read() is not None  # a bounded writer that timed out holds no reader back
    assert repr(r1) == "<quenzal.Hold read held>"
    r1.release()
    r1.release()                      # a second release does nothing
    assert not r1.held and repr(r1) == "<quenzal.Hold read released>"
    assert lock.readers == 1
    with r2 as entered:
        assert entered is r2
    assert lock.readers == 0
    with lock.write() as w:
        assert repr(w) == "<quenzal.Hold write held>" and lock.try_read() is None
        w.release()                   # released inside the block: the exit changes nothing more
    assert lock.readers == 0
    held = lock.write_for(0)
    assert held.held
    del held                          # dropping a hold gives it back
    assert lock.try_write() is not None


def test_a_waiting_plain_writer_goes_before_new_readers(qz, path):
    lock = qz.RWLock(path)
    reader = lock.read()
    wrote = threading.Event()

    def writer():
        with lock.write():
            wrote.set()
    t = threading.Thread(target=writer)
    t.start()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        probe = lock.try_read()
        if probe is None:
            break
        probe.release()
        time.sleep(0.001)
    assert lock.try_read() is None and not wrote.is_set()
    reader.release()
    t.join(10)
    assert wrote.is_set() and lock.readers == 0
    assert lock.try_write() is not None


@pytest.mark.parametrize("call, error, text", [
    ("read_for(-1.0)", ValueError, "a latency is a number of seconds that is not negative"),
    ("write_for(float('nan'))", ValueError, "a latency is a number of seconds that is not negative"),
    ("read_for(1e19)", OverflowError, "overflow when adding duration to instant"),
    ("write_for(2.0**64)", OverflowError, "a latency of 2**64 seconds or more is too big for a duration"),
])
def test_lock_timeouts_are_refused_before_anything(qz, path, call, error, text):
    lock = qz.RWLock(path)
    with pytest.raises(error) as raised:
        eval("lock." + call)
    assert str(raised.value).startswith(text)
    assert lock.readers == 0 and lock.try_write() is not None


def test_lock_open_refuses_missing_and_foreign_files(qz, path):
    with pytest.raises(OSError) as raised:
        qz.RWLock.open(path)
    assert str(raised.value) == "attaching to the lock: Lock(IoError(NotFound))"
    with open(path + ".rwlock.bin", "wb") as f:
        f.write(b"NOTALOCK" + bytes(56))
    with pytest.raises(OSError) as raised:
        qz.RWLock.open(path)
    assert str(raised.value) == "attaching to the lock: Lock(LayoutMismatch)"


def test_lock_events_mark_refused_attempts(qz, path):
    lock = qz.RWLock(path)
    with lock.observe() as reg:
        held = lock.read()              # kind 1
        assert lock.try_write() is None  # kind 4, contended
        assert lock.try_read() is not None  # kind 3
        s = drained(qz, reg)
    assert s.op_kind_counts[:5] == [0, 1, 0, 1, 1]
    assert s.contention_ops == 1
    held.release()


def test_a_hold_is_bound_to_its_thread(qz, path):
    lock = qz.RWLock(path)
    hold = lock.write()
    assert type(raised_elsewhere(hold.release)).__name__ == "PanicException"
    assert lock.try_read() is None  # still held
    hold.release()


def test_holds_after_with_blocks_keep_their_kind_their_thread_and_kept_references(qz, path):
    # Back-to-back with blocks on one lock; each new hold must be of the kind
    # asked, bound to its own thread, and never revive a Hold still referred to.
    lock = qz.RWLock(path)
    with lock.read():
        pass
    with lock.write() as w:
        assert repr(w) == "<quenzal.Hold write held>" and lock.try_read() is None
    assert lock.readers == 0 and lock.try_write() is not None
    with lock.read() as kept:
        assert lock.readers == 1 and lock.try_write() is None
    again = lock.write()
    assert again is not kept and again.held
    assert not kept.held and repr(kept) == "<quenzal.Hold read released>"
    kept.release()                        # still does nothing
    assert lock.try_read() is None
    del again                             # dropped while held: given back
    seen = []

    def other_thread():
        with lock.write() as h:
            seen.append(repr(h))
        with lock.read() as h:
            seen.append(lock.readers)
    t = threading.Thread(target=other_thread)
    t.start()
    t.join(60)
    assert seen == ["<quenzal.Hold write held>", 1]
    with lock.write():
        pass
    assert lock.try_write() is not None


def test_a_release_in_another_process_wakes_a_bounded_writer(qz, path):
    lock = qz.RWLock(path)
    child = spawn(f"""
        import _quenzal as q, time
        lock = q.RWLock.open({path!r})
        hold = lock.read()
        print("held", flush=True)
        time.sleep(0.2)
        hold.release()
        """)
    assert child.stdout.readline() == "held\n"
    start = time.monotonic()
    w = lock.write_for(20)
    assert w is not None and time.monotonic() - start < 10
    w.release()
    assert child.wait(30) == 0


@pytest.mark.parametrize("reaped", [True, False], ids=["reaped", "not_yet_waited_for"])
def test_a_writer_killed_mid_hold_does_not_wedge_the_lock(qz, path, reaped):
    # A killed child that its parent has not waited for is a zombie, which
    # kill(pid, 0) still finds: its hold is taken over all the same, well
    # before the bound a live holder would make a waiter wait out.
    lock = qz.RWLock(path)
    child = spawn(f"""
        import _quenzal as q, time
        hold = q.RWLock.open({path!r}).write()
        print("held", flush=True)
        time.sleep(60)
        """)
    assert child.stdout.readline() == "held\n"
    assert lock.try_read() is None
    child.send_signal(signal.SIGKILL)
    if reaped:
        child.wait(30)
    else:
        ended_unreaped(child)
    w = lock.write_for(60)
    assert w is not None
    w.release()
    r = lock.read_for(10)
    assert r is not None and lock.readers == 1


# ================================================================ Semaphore

def test_semaphore_permits_and_their_texts(qz, path):
    s = qz.Semaphore(path, 2)
    assert (s.available, s.max_permits, s.waiters) == (2, 2, 0)
    assert repr(s) == "<quenzal.Semaphore available=2 of 2>"
    a, b = s.try_acquire(), s.acquire()
    assert s.try_acquire() is None and s.acquire_for(0.01) is None and s.available == 0
    assert repr(a) == "<quenzal.Permit held>"
    a.release()
    a.release()
    assert s.available == 1 and repr(a) == "<quenzal.Permit released>"
    with b:
        pass
    assert s.available == 2 and not b.held
    with s.observe() as reg:
        p = s.try_acquire()
        p.release()
        st = drained(qz, reg)
    assert st.op_kind_counts[:4] == [0, 0, 1, 1]


def test_a_release_past_the_ceiling_is_refused(qz, path, capfd):
    qz.Semaphore(path, 2)
    narrow = qz.Semaphore.open(path, 1)
    p = narrow.try_acquire()
    with pytest.raises(OSError) as raised:
        p.release()
    assert str(raised.value) == "releasing the permit: Semaphore(ReleaseOverflow)"
    assert not p.held and narrow.available == 1
    qz.Semaphore(path + "2", 2)
    dropped = qz.Semaphore.open(path + "2", 1).try_acquire()
    del dropped
    assert capfd.readouterr().err == "quenzal: releasing a permit on drop failed: Semaphore(ReleaseOverflow)\n"
    assert narrow.available == 1


def test_semaphore_reopened_keeps_its_count(qz, path):
    s = qz.Semaphore(path, 3, None)
    assert s.max_permits == 3
    p = s.try_acquire()
    wide = qz.Semaphore(path, 10)
    assert wide.available == 2 and wide.max_permits == 10
    p.release()


@pytest.mark.parametrize("args, error, text", [
    (("/", 1), ValueError, "/ does not name a region file"),
    (("{p}", 3, 2), ValueError, "the initial count cannot exceed max_permits"),
    (("{p}", -1), OverflowError, None),
    (("{p}", 2**32), OverflowError, None),
])
def test_semaphore_arguments_are_refused(qz, path, args, error, text):
    args = tuple(a.format(p=path) if isinstance(a, str) else a for a in args)
    with pytest.raises(error) as raised:
        qz.Semaphore(*args)
    if text is not None:
        assert str(raised.value) == text
    assert not os.path.exists(path + ".count.bin")


def test_semaphore_open_names_the_missing_cell(qz, path):
    with pytest.raises(OSError) as raised:
        qz.Semaphore.open(path, 1)
    assert str(raised.value) == "attaching to the semaphore: Semaphore(Atomic(IoError(NotFound)))"


def test_a_plain_acquire_is_a_waiter_until_a_release(qz, path):
    s = qz.Semaphore(path, 1)
    mine = s.acquire()
    got = threading.Event()

    def taker():
        with s.acquire():
            got.set()
    t = threading.Thread(target=taker)
    t.start()
    deadline = time.monotonic() + 120
    while s.waiters != 1 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert s.waiters == 1 and not got.is_set()
    mine.release()
    t.join(10)
    assert got.is_set() and s.waiters == 0 and s.available == 1


def test_a_release_in_another_process_hands_the_permit_over(qz, path):
    s = qz.Semaphore(path, 1)
    mine = s.acquire()
    child = spawn(f"""
        import _quenzal as q
        s = q.Semaphore.open({path!r}, 1)
        p = s.acquire_for(20)
        print("got" if p is not None else "none", flush=True)
        """)
    deadline = time.monotonic() + 120
    while s.waiters == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    mine.release()
    assert child.stdout.readline() == "got\n"
    assert child.wait(30) == 0


# ================================================================ Condvar

def test_condvar_answers_and_texts(qz, path):
    cv = qz.Condvar(path)
    calls = []
    assert cv.wait_for(lambda: calls.append(1) or True) is True and calls == [1]
    assert repr(cv) == "<quenzal.Condvar generation=0>"
    assert cv.notify_one() == 0 and cv.generation == 1
    assert cv.notify_all() == 0 and cv.generation == 2
    start = time.monotonic()
    calls.clear()
    assert cv.wait_for(lambda: calls.append(1) and False, timeout=0.05) is False
    # Looked at before the wait sleeps, then once its time is up; a thread
    # kept off the processor past the deadline before it sleeps is done
    # without the last look.
    assert time.monotonic() - start >= 0.05 and len(calls) >= 2


@pytest.mark.parametrize("timeout, error, text", [
    (0, ValueError, "the timeout must be positive"),
    (-1.0, ValueError, "the timeout must be positive"),
    (float("nan"), ValueError, "the timeout must be positive"),
    (1e19, OverflowError, "overflow when adding duration to instant"),
    (2.0**64, OverflowError, "a latency of 2**64 seconds or more is too big for a duration"),
])
def test_condvar_timeouts_are_refused(qz, path, timeout, error, text):
    cv = qz.Condvar(path)
    with pytest.raises(error) as raised:
        cv.wait_for(lambda: False, timeout)
    assert str(raised.value) == text


def test_a_raising_predicate_ends_the_wait_and_frees_its_slot(qz, path):
    cv = qz.Condvar(path)
    calls = []

    def predicate():
        calls.append(1)
        if len(calls) == 2:
            raise KeyError("second")
        return False
    with pytest.raises(KeyError):
        cv.wait_for(predicate)
    assert cv.notify_all() == 0
    with pytest.raises(TypeError) as raised:
        cv.wait_for(3)
    assert str(raised.value) == "'int' object is not callable"


def test_a_thirty_third_waiter_keeps_its_time_out(qz, path):
    cv = qz.Condvar(path)
    go = threading.Event()
    parked = threading.Semaphore(0)
    answers = []

    def waiter():
        seen = []

        def predicate():
            seen.append(1)
            if len(seen) == 2:
                parked.release()
            return go.is_set()
        answers.append(cv.wait_for(predicate, timeout=30))
    threads = [threading.Thread(target=waiter) for _ in range(32)]
    for t in threads:
        t.start()
    for _ in range(32):
        assert parked.acquire(timeout=30)
    time.sleep(0.05)
    # The table is full: this waiter sleeps in spells, and its time runs out.
    calls = []
    assert cv.wait_for(lambda: calls.append(1) and False, timeout=0.05) is False and len(calls) >= 2
    go.set()
    assert cv.notify_all() == 32
    for t in threads:
        t.join(30)
    assert answers == [True] * 32


def test_condvar_open_refuses_what_is_missing(qz, path):
    with pytest.raises(OSError) as raised:
        qz.Condvar.open(path)
    assert str(raised.value) == "attaching to the condition: Io(NotFound)"


def test_condvar_ping_pong_across_processes(qz, path):
    cv = qz.Condvar(path)
    child = spawn(f"""
        import _quenzal as q
        cv = q.Condvar.open({path!r})
        for r in range(50):
            assert cv.wait_for(lambda: cv.generation >= 2 * r + 1, timeout=20)
            cv.notify_all()
        print("done", flush=True)
        """)
    for r in range(50):
        cv.notify_all()
        assert cv.wait_for(lambda: cv.generation >= 2 * r + 2, timeout=20)
    assert child.stdout.readline() == "done\n"
    assert child.wait(30) == 0
    assert cv.generation == 100


# ================================================================ names beside the path

def plant(kind, name, tmp_path):
    """Something of the user's at `name`: a FIFO, a file, or a link to a file."""
    if kind == "fifo":
        os.mkfifo(name, 0o600)
    elif kind == "file":
        with open(name, "w") as f:
            f.write("a note of the user's\n")
    else:
        (tmp_path / "target").write_text("keep")
        os.symlink(tmp_path / "target", name)


def folder(tmp_path, but=()):
    """Each name in the folder (but those given), with what it holds: a
    link's target, a FIFO's kind, a file's bytes."""
    seen = {}
    for entry in sorted(set(os.listdir(tmp_path)) - set(but)):
        name = os.path.join(tmp_path, entry)
        mode = os.lstat(name).st_mode
        if stat.S_ISLNK(mode):
            seen[entry] = ("link", os.readlink(name))
        elif stat.S_ISFIFO(mode):
            seen[entry] = ("fifo",)
        else:
            with open(name, "rb") as f:
                seen[entry] = ("file", f.read())
    return seen


MAKERS = {
    "condvar": (lambda qz, p: qz.Condvar(p), "opening the condition: {}"),
    "lock": (lambda qz, p: qz.RWLock(p), "opening the lock: {}"),
    "semaphore": (lambda qz, p: qz.Semaphore(p, 1), "opening the semaphore: {}"),
}
TABLE_REFUSED = {"condvar": "LayoutMismatch", "lock": "Waker(LayoutMismatch)", "semaphore": "Waker(LayoutMismatch)"}


@pytest.mark.parametrize("first, second", [(a, b) for a in MAKERS for b in MAKERS if a != b])
def test_a_second_kind_at_one_path_is_refused_before_it_makes_anything(qz, path, tmp_path, first, second):
    # The three kinds keep their waker tables at one name: sharing one, a
    # notify of the condition woke the semaphore's waiter and was lost.
    made = MAKERS[first][0](qz, path)
    before = folder(tmp_path)
    make, context = MAKERS[second]
    with pytest.raises(OSError) as raised:
        make(qz, path)
    assert str(raised.value) == context.format(TABLE_REFUSED[second])
    assert folder(tmp_path) == before
    assert MAKERS[first][0](qz, path) is not None and made is not None


@pytest.mark.parametrize("first, second", [("condvar", "semaphore"), ("semaphore", "condvar"), ("lock", "condvar")])
def test_a_table_of_the_previous_release_stays_its_makers(qz, path, first, second):
    # The previous release recorded no kind in the table: the kind whose own
    # files are beside it takes it, and the other is refused.
    MAKERS[first][0](qz, path)
    with open(path + ".waker.bin", "r+b") as f:
        f.seek(24)
        f.write(bytes(4))
    make, context = MAKERS[second]
    with pytest.raises(OSError) as raised:
        make(qz, path)
    assert str(raised.value) == context.format(TABLE_REFUSED[second])
    MAKERS[first][0](qz, path)
    with pytest.raises(OSError):
        make(qz, path)


def take_with_notes(qz, path):
    with open(path + ".holders.bin", "w") as f:
        f.write("a note of the user's\n")


@pytest.mark.parametrize("kind, refused", [("lock", "LayoutMismatch"), ("semaphore", "Semaphore(Atomic(LayoutMismatch))")])
@pytest.mark.parametrize("taker", [take_with_notes, lambda qz, p: qz.VersionChain(p, 4), lambda qz, p: qz.TopologyMap(p, 4)],
                         ids=["notes", "chain", "topology"])
def test_a_ledger_name_taken_refuses_the_lock_and_the_semaphore(qz, path, tmp_path, kind, refused, taker):
    # Without its ledger a lock or a semaphore would never take back the
    # holds of a process killed holding.
    kept = taker(qz, path)
    before = folder(tmp_path)
    make, context = MAKERS[kind]
    with pytest.raises(OSError) as raised:
        make(qz, path)
    assert str(raised.value) == context.format(refused)
    assert folder(tmp_path) == before
    del kept


# ================================================================ notifiers

def test_notifier_set_texts_and_signals(qz, path):
    ns = qz.NotifierSet(path)
    assert (ns.attached, ns.signal(), repr(ns)) == (0, 0, "<quenzal.NotifierSet 0 attached>")
    n = ns.attach()
    assert (n.index, n.is_signaled, repr(n)) == (0, False, "<quenzal.Notifier 0 quiet>")
    assert isinstance(n.native, int) and n.native >= 0
    assert ns.signal() == 1
    assert n.wait(0) is True and n.wait(0) is True and repr(n) == "<quenzal.Notifier 0 signaled>"
    assert n.drain() is None and n.wait(0) is False and n.wait(0.0004) is False
    fifo = path + ".notify.0"
    assert os.path.exists(fifo)
    del n
    assert not os.path.exists(fifo) and ns.attached == 0 and ns.signal() == 0
    assert ns.attach().index == 1


@pytest.mark.parametrize("timeout, error, text", [
    (-0.5, ValueError, "the timeout must not be negative"),
    (float("nan"), ValueError, "the timeout must not be negative"),
    ("soon", TypeError, None),
])
def test_notifier_wait_refuses_bad_timeouts(qz, path, timeout, error, text):
    n = qz.NotifierSet(path).attach()
    with pytest.raises(error) as raised:
        n.wait(timeout)
    if text is not None:
        assert str(raised.value) == text
    else:
        assert "while processing 'timeout'" in getattr(raised.value, "__notes__", [])[0]


@pytest.mark.parametrize("kind", ["fifo", "file", "link"])
def test_a_notifiers_name_taken_by_the_user_is_never_adopted(qz, path, tmp_path, kind):
    name = path + ".notify.0"
    plant(kind, name, tmp_path)
    ns = qz.NotifierSet(path)
    before = folder(tmp_path, but=["w.notify.bin"])
    for _ in range(2):  # the index went back: the next attach meets the same name
        with pytest.raises(OSError) as raised:
            ns.attach()
        assert str(raised.value) == ('attaching a notifier: Io(AlreadyExists, "the name of notifier 0 is taken by a '
                                     'file this set did not make")')
    assert (ns.signal(), ns.attached) == (0, 0)
    assert folder(tmp_path, but=["w.notify.bin"]) == before  # nothing written into it, nothing removed
    if kind == "fifo":
        reader = os.open(name, os.O_RDONLY | os.O_NONBLOCK)
        try:
            assert os.read(reader, 16) == b""
        finally:
            os.close(reader)
    os.remove(name)
    n = ns.attach()
    assert n.index == 0 and ns.signal() == 1


def test_a_notifier_removes_only_the_fifo_it_made(qz, path):
    ns = qz.NotifierSet(path)
    n = ns.attach()
    name = path + ".notify.0"
    os.remove(name)
    os.mkfifo(name, 0o600)  # the user's own now
    del n
    gc.collect()
    assert stat.S_ISFIFO(os.lstat(name).st_mode) and ns.attached == 0


def test_signals_reach_notifiers_of_other_processes(qz, path):
    ns = qz.NotifierSet(path)
    code = f"""
        import _quenzal as q
        n = q.NotifierSet({path!r}).attach()
        print("attached", flush=True)
        print("woke" if n.wait(20) else "quiet", flush=True)
        """
    children = [spawn(code) for _ in range(2)]
    for c in children:
        assert c.stdout.readline() == "attached\n"
    assert ns.signal() == 2
    for c in children:
        assert c.stdout.readline() == "woke\n"
        assert c.wait(30) == 0


def test_a_notifier_descriptor_works_with_a_selector(qz, path):
    import selectors
    ns = qz.NotifierSet(path)
    n = ns.attach()
    with selectors.DefaultSelector() as sel:
        sel.register(n.native, selectors.EVENT_READ)
        assert sel.select(timeout=0) == []
        ns.signal()
        ready = sel.select(timeout=5)
        assert [key.fd for key, _ in ready] == [n.native]
        sel.unregister(n.native)
    n.drain()
    assert not n.is_signaled


# ================================================================ dead holders

HOLDING_CHILD = """
    import _quenzal as q, os, sys, threading, time
    kind, path, takes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    handle = q.RWLock.open(path) if kind == "lock" else q.Semaphore.open(path, 16)
    kept = []
    def take():
        for _ in range(takes):
            kept.append(handle.read() if kind == "lock" else handle.acquire())
    threads = [threading.Thread(target=take) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(kept), flush=True)
    parent, end = os.getppid(), time.monotonic() + 600  # killed long before, or gone with the test
    while os.getppid() == parent and time.monotonic() < end:
        time.sleep(0.1)
    """


@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_holders_killed_while_holding_give_their_share_back(qz, path, kind):
    # Twenty processes, two threads each, killed at random moments while
    # they hold; the live hold of this process is never taken.
    import random
    rng = random.Random(29)
    if kind == "lock":
        thing = qz.RWLock(path)
    else:
        thing = qz.Semaphore(path, 16, 16)
    for _ in range(4):
        live = thing.read() if kind == "lock" else thing.try_acquire()
        children = [spawn(HOLDING_CHILD, kind, path, rng.randint(1, 2 if kind == "lock" else 1)) for _ in range(5)]
        dead = sum(int(c.stdout.readline()) for c in children)
        rng.shuffle(children)
        for c in children:
            time.sleep(rng.random() / 100)
            c.send_signal(signal.SIGKILL)
            c.wait(60)
        if kind == "lock":
            assert thing.readers == 1 + dead
            assert thing.write_for(0.05) is None  # the live reader is still in
            assert thing.readers == 1
            live.release()
            held = thing.write_for(10)
            assert held is not None
            held.release()
            assert thing.readers == 0
        else:
            assert thing.available == 15 - dead
            drained = [thing.try_acquire() for _ in range(15 - dead)]
            assert thing.try_acquire() is None
            extra = thing.acquire_for(10)
            assert extra is not None
            assert thing.available == dead - 1  # the live permit stays out
            for p in drained + [extra, live]:
                p.release()
            assert thing.available == 16


@pytest.mark.parametrize("call", ["write()", "write_for(120)"])
def test_a_writer_killed_while_waiting_lets_readers_in_again(qz, path, call):
    lock = qz.RWLock(path)
    reading = lock.read()
    child = spawn(f"""
        import _quenzal as q
        q.RWLock.open({path!r}).{call}
        """)
    patience = Patience("the child's writer to wait")
    while lock.try_read() is not None:  # answers None once the writer waits
        patience.wait()
    child.send_signal(signal.SIGKILL)
    child.wait(60)
    assert lock.try_read() is None
    again = lock.read_for(10)
    assert again is not None and lock.readers == 2


@pytest.fixture
def descriptors():
    """Room for a few thousand open files while the test runs: every handle
    of a lock or a semaphore keeps its files open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_a_killed_holders_share_comes_back_however_many_handles_a_process_keeps(qz, path, kind, descriptors):
    # Each handle has held once, so each has taken what it records its
    # holds in; a process past the table's 256 places kept none for its next
    # handles, and the killed child's holds were then never recorded.
    make = (lambda: qz.RWLock(path)) if kind == "lock" else (lambda: qz.Semaphore(path, 2, 16))
    handles = [make() for _ in range(300)]
    for h in handles:
        (h.read() if kind == "lock" else h.acquire()).release()
    child = spawn(HOLDING_CHILD, kind, path, 1)
    assert child.stdout.readline() == "2\n"
    child.send_signal(signal.SIGKILL)
    child.wait(60)
    if kind == "lock":
        held = handles[-1].write_for(120)
        assert held is not None and handles[0].readers == 0
    else:
        held = [handles[-1].acquire_for(120), handles[0].acquire_for(120)]
        assert None not in held and handles[0].available == 0


HOLDING_PAST = """
    import _quenzal as q, sys
    kind, path = sys.argv[1:]
    handle = q.RWLock.open(path) if kind == "lock" else q.Semaphore.open(path, 2)
    held = handle.read() if kind == "lock" else handle.acquire()
    print("held", flush=True)
    sys.stdin.readline()
    held.release()
    """

# The words of a ledger place of a process killed at the edge of a hold it
# never made (between marking it and taking it, or giving it back and
# settling it), per counter, as each release leaves them: the previous one
# counted the hold in the place before the lock or the count and after;
# this one marks it under way (bit 31 a word of this release, bits 29..20
# the steps under way).
EDGE_PLACES = {"previous release": (1, 0), "this release": ((1 << 31) | (1 << 20), 1 << 31)}


@pytest.mark.parametrize("left", EDGE_PLACES)
@pytest.mark.parametrize("kind", ["lock", "semaphore"])
def test_a_hold_past_the_places_stays_when_a_place_killed_at_the_edge_is_taken_back(qz, path, kind, left):
    # Every place of the ledger is a live process's, and one more process
    # holds past them: the lock's read, or one of two permits. One place is
    # then a process's killed at the edge of a hold it never made. A writer
    # never gets in beside the reader past the places, and a newcomer gets
    # the one permit it does not hold, never a second.
    handle = qz.RWLock(path) if kind == "lock" else qz.Semaphore(path, 2)
    counters = 2 if kind == "lock" else 1
    live = spawn("import os, time\nparent = os.getppid()\nwhile os.getppid() == parent: time.sleep(0.1)")
    with open(path + ".holders.bin", "r+b") as f:
        f.seek(64)
        f.write(struct.pack("<Q", live.pid << 32 | 1 << 31) * (256 * counters))
    past = spawn(HOLDING_PAST, kind, path)
    assert past.stdout.readline() == "held\n"
    dead = gone_pid()
    with open(path + ".holders.bin", "r+b") as f:
        f.seek(64 + 8 * counters * 77)
        f.write(b"".join(struct.pack("<Q", dead << 32 | low) for low in EDGE_PLACES[left][:counters]))
    if kind == "lock":
        assert handle.write_for(0.05) is None
        assert handle.readers == 1
    else:
        mine = handle.acquire_for(5)
        assert mine is not None
        assert handle.acquire_for(0.05) is None, "a third holder of two permits"
        assert handle.available == 0
    assert dead not in ledger(path)[1]
    past.stdin.write("\n")
    past.stdin.flush()
    finish(past)
    taken = handle.write_for(5) if kind == "lock" else handle.acquire_for(5)
    assert taken is not None
    taken.release()


def test_a_bounded_writer_keeps_its_time_out_beside_a_sweeper_stopped_inside(qz, path):
    # Every place of the lock's ledger is taken: this process's read and 255
    # processes killed at the edge of a read, whose places only a take-back
    # under the ledger's sweeper lock frees; the process holding that lock
    # is stopped inside its take-back. A writer in a process with no place
    # cannot be recorded meanwhile: its write_for ends at its time-out
    # leaving no waiting writer on the lock, and gets in once the read is
    # given back, the sweeper still stopped.
    lock = qz.RWLock(path)
    held = lock.read()
    dead = gone_pid()
    sweeper = spawn("import os, time\nparent = os.getppid()\nwhile os.getppid() == parent: time.sleep(0.1)")
    try:
        os.kill(sweeper.pid, signal.SIGSTOP)
        edge = EDGE_PLACES["this release"]
        with open(path + ".holders.bin", "r+b") as f:
            places = f.read()
            for slot in range(256):
                if struct.unpack_from("<Q", places, 64 + 16 * slot)[0] == 0:
                    f.seek(64 + 16 * slot)
                    f.write(b"".join(struct.pack("<Q", dead << 32 | low) for low in edge))
            f.seek(16)
            f.write(struct.pack("<I", sweeper.pid))
        writer = "import sys, _quenzal as q\nprint(q.RWLock.open(sys.argv[1]).write_for(float(sys.argv[2])) is None)"
        assert run(writer, path, 0.2, timeout=60).stdout == "True\n"
        assert lock.readers == 1
        again = lock.try_read()
        assert again is not None, "the writer that gave up still holds readers back"
        again.release()
        waiting = spawn(writer, path, 120)
        held.release()
        assert finish(waiting) == "False\n"
    finally:
        os.kill(sweeper.pid, signal.SIGKILL)
        sweeper.wait()


def parked(path):
    """How many waiters are parked in the waker table beside `path`."""
    with open(path + ".waker.bin", "rb") as f:
        f.seek(16)
        return bin(int.from_bytes(f.read(8), "little")).count("1")


@pytest.mark.parametrize("kind", ["lock", "semaphore", "condvar"])
def test_waiters_past_the_parking_table_wait_their_turn(qz, path, kind):
    # 40 waiters on one object whose table parks 32: the others wait too,
    # within their time-out, and every one gets through.
    if kind == "lock":
        lock = qz.RWLock(path)
        blocker = lock.write()

        def wait():
            hold = lock.read_for(120)
            hold.release()
            return hold is not None
    elif kind == "semaphore":
        sem = qz.Semaphore(path, 1)
        blocker = sem.acquire()

        def wait():
            permit = sem.acquire_for(120)
            permit.release()
            return permit is not None
    else:
        cv = qz.Condvar(path)
        go = threading.Event()

        def wait():
            return cv.wait_for(go.is_set, timeout=120)
    answers, errors = [], []

    def waiter():
        try:
            answers.append(wait())
        except OSError as e:
            errors.append(str(e))
    threads = [threading.Thread(target=waiter) for _ in range(40)]
    for t in threads:
        t.start()
    try:
        patience = Patience("32 parked waiters")
        while parked(path) < 32:
            patience.wait(lambda: f"{parked(path)} parked, {errors}")
        time.sleep(0.05)  # the rest find the table full meanwhile
    finally:
        if kind == "condvar":
            go.set()
            cv.notify_all()
        else:
            blocker.release()
        for t in threads:
            t.join(120)
    assert errors == [] and answers == [True] * 40


def test_a_bounded_writer_gets_in_beside_readers_that_come_and_go(qz, path):
    # Two readers that each take their next read before giving the last
    # back: a read is always out, unless new readers are held back.
    lock = qz.RWLock(path)
    stop = threading.Event()

    def churn():
        current = lock.read()
        while not stop.is_set():
            following = lock.try_read()
            current.release()
            current = following if following is not None else lock.read()
        current.release()
    with beside(churn, churn):
        try:
            patience = Patience("the readers to start")
            while lock.readers == 0:
                patience.wait()
            for _ in range(3):
                held = lock.write_for(120)
                assert held is not None and lock.readers == 0
                held.release()
        finally:
            stop.set()
    assert lock.readers == 0 and lock.try_write() is not None


def test_a_lock_used_on_one_thread_and_dropped_on_another_says_nothing(qz, path, unraisable):
    lock, sem = qz.RWLock(path), qz.Semaphore(path + ".s", 1)
    given_back = []

    def worker():
        with lock.read():
            pass
        with lock.write():
            pass
        with sem.acquire() as permit:
            given_back.append(permit)
    together(worker)
    del lock, sem, given_back[:]
    gc.collect()
    assert unraisable == []
    # A hold still out when it is dropped on another thread is reported,
    # and given back all the same.
    lock = qz.RWLock(path)
    kept = []
    together(lambda: kept.append(lock.write()))
    kept.clear()
    assert [str(e) for e in unraisable] == ["_quenzal::Hold is unsendable, but is being dropped on another thread"]
    assert lock.try_write() is not None


# ================================================================ forked copies

# Takes a write hold, a read hold (on two locks) and the only permit of a
# semaphore, then forks. The child leaves its copies as argv[2] says: drops
# them, or leaves a `with` block over them through sys.exit(). The parent
# says what the child saw, waits for a line on stdin (another process looks
# at the three meanwhile), then gives its own holds back and says how that
# went.
FORKING_HOLDER = """
    import gc, os, sys, _quenzal as q
    path, way = sys.argv[1], sys.argv[2]
    wh, rh = q.RWLock(path + "-w").write(), q.RWLock(path + "-r").read()
    p = q.Semaphore(path + "-s", 1).acquire()
    pid = os.fork()
    if pid == 0:
        print("child", wh.held, rh.held, p.held, repr(wh), repr(p), flush=True)
        if way == "drop":
            del wh, rh, p
            gc.collect()
            os._exit(0)
        with wh, rh, p:
            sys.exit(0)
    print("forked", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    sys.stdin.readline()
    for h in (wh, rh, p):
        try:
            h.release()
        except OSError as e:
            print(e, flush=True)
    print("released", wh.held, rh.held, p.held, flush=True)
    """


@pytest.mark.parametrize("way", ["drop", "exit"])
def test_a_forked_childs_copies_of_holds_and_permits_give_nothing_back(qz, path, way):
    parent = spawn(FORKING_HOLDER, path, way)
    assert parent.stdout.readline() == "child False False False <quenzal.Hold write released> <quenzal.Permit released>\n"
    assert parent.stdout.readline() == "forked 0\n"
    written, read, sem = qz.RWLock(path + "-w"), qz.RWLock(path + "-r"), qz.Semaphore(path + "-s", 1)
    assert written.try_read() is None and written.try_write() is None
    assert read.try_write() is None and read.readers == 1
    assert sem.try_acquire() is None and sem.available == 0
    parent.stdin.write("go\n")
    parent.stdin.flush()
    assert finish(parent) == "released False False False\n"
    assert written.try_write() is not None and read.try_write() is not None
    assert read.readers == 0 and sem.available == 1


# Attaches a notifier, signals it and forks; the child drains its copy, then
# drops it or ends through sys.exit() with it. The parent says whether its
# signal is still pending, drains it and waits for a line on stdin (another
# process signals meanwhile), then says whether that signal reached it.
FORKING_LISTENER = """
    import gc, os, sys, _quenzal as q
    path, way = sys.argv[1], sys.argv[2]
    s = q.NotifierSet(path)
    n = s.attach()
    s.signal()
    pid = os.fork()
    if pid == 0:
        n.drain()
        if way == "drop":
            del n
            gc.collect()
            os._exit(0)
        sys.exit(0)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    pending = n.wait(0)
    n.drain()  # before the line: the next signal comes once it is read
    print("forked", code, "signaled" if pending else "quiet", flush=True)
    sys.stdin.readline()
    print("signaled" if n.wait(0) else "quiet", flush=True)
    """


@pytest.mark.parametrize("way", ["drop", "exit"])
def test_a_forked_childs_copy_of_a_notifier_leaves_it_attached(qz, path, way):
    parent = spawn(FORKING_LISTENER, path, way)
    assert parent.stdout.readline() == "forked 0 signaled\n"
    ns = qz.NotifierSet(path)
    assert ns.attached == 1 and os.path.exists(path + ".notify.0")
    assert ns.signal() == 1
    parent.stdin.write("go\n")
    parent.stdin.flush()
    assert finish(parent) == "signaled\n"


# A wait whose predicate forks on its second call, after the wait has taken
# its park slot: the child leaves as argv[2] says, and the slot stays the
# parent's, so a notify still reaches it.
PREDICATE_FORKS = forking_inside(setup="""
    cv = qz.Condvar(path)
    start, calls = cv.generation, []

    def predicate():
        calls.append(None)
        if len(calls) == 2 and fork_inside():
            return True
        return cv.generation > start
""", call="cv.wait_for(predicate, 60)")


@pytest.mark.parametrize("way", FORKED_INSIDE_WAYS)
def test_a_child_forked_inside_a_condvar_predicate_frees_nothing_of_its_parents(qz, path, way):
    cv = qz.Condvar(path)
    with forked_inside(PREDICATE_FORKS, path, way) as parent:
        assert cv.notify_all() == 1, "the parent's slot is still taken"
    assert parent.out == "answer True\n"
    assert cv.notify_all() == 0


# ================================================================ killed inside a take-back

# For a lock or a semaphore of argv[4] permits at argv[2], forks argv[3]
# processes that each keep a place in its ledger (each took a hold and gave
# it back). Sent SIGUSR1, one takes a share of the kind argv[1] names: a
# "permit", a "reader", or a "writer" waiting behind the test's read hold. Prints
# "ready" and their pids, then forks a waiter for each line on stdin and
# prints its pid: it stops itself, then takes the dead holders' shares back
# as the wait it has to make, with a time-out of 0, does. Every child ends
# with this process, or with its own call.
TAKE_BACK_CROWD = """
    import os, signal, sys, threading, _quenzal as q
    kind, path, holders, permits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    end_r, end_w = os.pipe()
    ready_r, ready_w = os.pipe()

    def open_it():
        return q.Semaphore.open(path, permits) if kind == "permit" else q.RWLock.open(path)

    def forked(body):
        pid = os.fork()
        if pid == 0:
            os.close(end_w)
            body()
            os._exit(0)
        return pid

    def hold():
        h = open_it()
        (h.acquire() if kind == "permit" else h.read()).release()
        kept = []

        def take(*_):
            if kind == "writer":
                threading.Thread(target=h.write_for, args=(600,), daemon=True).start()
            else:
                kept.append(h.acquire() if kind == "permit" else h.read())
        signal.signal(signal.SIGUSR1, take)
        os.write(ready_w, b"r")
        os.read(end_r, 1)  # until the crowd is gone

    def wait():
        h = open_it()
        print(os.getpid(), flush=True)
        os.kill(os.getpid(), signal.SIGSTOP)  # the test lets it go on, a moment at a time
        got = getattr(h, {"permit": "acquire_for", "reader": "write_for", "writer": "read_for"}[kind])(0)
        if got is not None:
            got.release()

    pids = [forked(hold) for _ in range(holders)]
    for _ in pids:
        os.read(ready_r, 1)
    print("ready", *pids, flush=True)
    for line in sys.stdin:
        forked(wait)
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    """


def proc_state(pid):
    """The state letter /proc shows for `pid`; "X" once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return "X"


def ledger(path):
    """The ledger beside `path`: its sweeper word, and the pid that the first
    word of each of its slots names (0: free)."""
    with open(path + ".holders.bin", "rb") as f:
        data = f.read()
    counters = int.from_bytes(data[12:16], "little")
    firsts = [int.from_bytes(data[64 + 8 * counters * i:][:8], "little") for i in range(256)]
    return int.from_bytes(data[16:20], "little"), [w >> 32 for w in firsts]


def killed_inside_take_back(waiter, path, dead):
    """Lets `waiter` (stopped) go on a moment at a time, stopping it again
    after each, until it holds the ledger's sweeper lock having emptied some
    but not all of the slots of the `dead` pids; kills it there. False when
    it got past that first. The waiter shares this thread's one processor
    at the lowest priority: it runs while this thread sleeps, and this
    thread's wake takes the processor back from it, so a moment stays short
    on a busy machine too (elsewhere it would run on until this thread got
    a processor again, often through its whole take-back)."""
    mine = os.sched_getaffinity(0)
    cpu = min(mine)
    os.sched_setaffinity(0, {cpu})
    os.sched_setaffinity(waiter, {cpu})
    os.setpriority(os.PRIO_PROCESS, waiter, 19)
    try:
        patience = Patience(f"process {waiter} inside its take-back")
        # Its own stop first: one of this thread's stops could come before
        # it, and its own then after this thread's last go-on.
        while (state := proc_state(waiter)) not in "tTZX":
            patience.wait(lambda: f"its state is {state}")
        while True:
            os.kill(waiter, signal.SIGSTOP)
            while (state := proc_state(waiter)) not in "tTZX":
                patience.wait(lambda: f"its state is {state}")
            if state in "ZX":
                return False
            sweeper, pids = ledger(path)
            left = len(dead & set(pids))
            if sweeper == waiter and 0 < left < len(dead):
                os.kill(waiter, signal.SIGKILL)
                return True
            if left == 0:
                return False
            os.kill(waiter, signal.SIGCONT)
            time.sleep(0.00002)
    finally:
        os.sched_setaffinity(0, mine)
        try:
            os.kill(waiter, signal.SIGCONT)  # never left stopped, however this ends
        except ProcessLookupError:
            pass


def waiting_writers(path):
    """How many writers the lock word at `path` counts as waiting."""
    with open(path + ".rwlock.bin", "rb") as f:
        f.seek(8)
        return (int.from_bytes(f.read(8), "little") >> 32) & 0x7FFFFFFF


@pytest.mark.parametrize("kind", ["permit", "reader", "writer"])
def test_a_waiter_killed_while_it_takes_dead_holders_shares_back_loses_none(qz, path, kind):
    # Each round six holders, spread among live processes in the ledger,
    # take every share and are killed; then a waiter that takes their shares
    # back is killed inside that take-back, with some taken back and some
    # not. This process's own waits then take back every share that is
    # left. A dead writer's share is its waiting count: left on the lock, it
    # refuses every reader.
    shares = 6
    thing = qz.Semaphore(path, shares, shares) if kind == "permit" else qz.RWLock(path)
    live = thing.read() if kind == "writer" else None
    kept = []  # permits this process took back and keeps, so that its next wait has to wait
    taken = {"permit": lambda: shares - thing.available - len(kept), "reader": lambda: thing.readers,
             "writer": lambda: waiting_writers(path)}[kind]
    wait = getattr(thing, {"permit": "acquire_for", "reader": "write_for", "writer": "read_for"}[kind])

    # Whether a stop lands inside a take-back is the scheduler's doing: a
    # waiter may run through its whole take-back in one moment. A fresh
    # crowd of holders comes for more rounds while none has landed. A crowd
    # is never emptied: its last holders stay alive to its end.
    caught = 0
    for _ in range(rounds(10, 1)):
        if caught:
            break
        crowd = spawn(TAKE_BACK_CROWD, kind, path, 120, shares)
        first = crowd.stdout.readline().split()
        assert first[0] == "ready"
        alive = [int(p) for p in first[1:]]
        while len(alive) > shares and caught < 3:
            dead = set(alive[::len(alive) // shares][:shares])
            alive = [p for p in alive if p not in dead]
            for pid in dead:
                os.kill(pid, signal.SIGUSR1)
            patience = Patience("the holders to take every share")
            while taken() != shares:
                patience.wait(lambda: f"{taken()} taken")
            for pid in dead:
                os.kill(pid, signal.SIGKILL)
            for pid in dead:
                patience = Patience(f"holder {pid} to end")
                while proc_state(pid) not in "ZX":
                    patience.wait()
            crowd.stdin.write("wait\n")
            crowd.stdin.flush()
            caught += killed_inside_take_back(int(crowd.stdout.readline()), path, dead)
            # This process's own waits take back what is left.
            patience = Patience("every dead share back", seconds=30)
            while taken() != 0:
                got = wait(0)
                if kind == "permit" and got is not None:
                    kept.append(got)
                elif got is not None:
                    got.release()
                patience.wait(lambda: f"{taken()} shares of the dead are lost; {caught} waiters killed in a take-back")
            for permit in kept:
                permit.release()
            kept.clear()
        finish(crowd)  # its input closed: it ends, and its holders with it
    if caught == 0:
        no_kill_landed("inside a take-back")

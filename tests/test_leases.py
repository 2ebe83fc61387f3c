"""OwnerLease, LeaseHold and LeaderElection: the claim rule, fencing by term,
whole tokens across killed writers, the files' shapes, and races between
processes and threads."""

import mmap
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

from helpers import (DEADLINE, RESETTING_UNTIL, Patience, SharedCount, popen, raised, raised_elsewhere, rounds, run,
                     spawn, stopped_when)

VALUE_AT = 68  # the token's first byte in the lease file


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "lease")


@pytest.fixture
def live(tmp_path):
    """Three live processes' ids, lowest first: stand-ins for small pids
    (a claim takes over a stand-in that names no process)."""
    sleepers = [popen(["sleep", "600"]) for _ in range(3)]
    yield sorted(p.pid for p in sleepers)
    for p in sleepers:
        p.kill()
        p.wait()


def start(code, *args):
    """A child interpreter that prints one line once it is under way."""
    child = spawn(code, *args)
    assert child.stdout.readline().strip() == "ready"
    return child


def kill(child):
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=60)  # reaped, so nothing of it is left
    child.stdout.close()


# ================================================================ OwnerLease: claims


def test_claim_by_the_owner_changes_nothing(qz, path, live):
    lease = qz.OwnerLease(path)
    lease.tick_epoch()
    lease.tick_epoch()
    assert lease.try_acquire(pid=live[0])
    lease.tick_epoch()
    assert lease.try_acquire(pid=live[0])
    assert lease.term == 1
    with open(path, "rb") as f:
        assert struct.unpack_from("<Q", f.read(), 24)[0] == 2, "the last beat stays"


def test_quiet_owner_is_taken_by_a_higher_pid_a_lower_one_at_any_time(qz, path, live):
    low, owner, high = live
    lease = qz.OwnerLease(path)
    for _ in range(4):
        lease.tick_epoch()
    assert lease.try_acquire(pid=owner)  # last beat 4, epoch 4
    assert not lease.try_acquire(grace_epochs=0, pid=high)
    assert lease.tick_epoch() == 5
    assert lease.try_acquire(grace_epochs=0, pid=high)
    assert (lease.owner, lease.term) == (high, 2)
    assert lease.try_acquire(grace_epochs=2**64 - 1, pid=low)
    assert (lease.owner, lease.term) == (low, 3)


@pytest.mark.parametrize("epoch, taken", [(10, False), (11, False), (13, False), (14, True)])
def test_grace_of_three_epochs(qz, path, live, epoch, taken):
    lease = qz.OwnerLease(path)
    for _ in range(10):
        lease.tick_epoch()
    assert lease.try_acquire(pid=live[0])
    for _ in range(epoch - 10):
        lease.tick_epoch()
    assert lease.try_acquire(grace_epochs=3, pid=live[1]) is taken
    assert lease.owner == (live[1] if taken else live[0])


def test_release_keeps_the_term_and_tick_answers_the_new_epoch(qz, path, live):
    lease = qz.OwnerLease(path)
    assert lease.tick_epoch() == 1
    assert lease.tick_epoch() == 2
    assert lease.try_acquire(pid=live[1])
    assert not lease.release(pid=live[0])
    assert lease.owner == live[1]
    assert lease.release(pid=live[1])
    assert (lease.owner, lease.term) == (None, 1)
    assert not lease.held_by_me(pid=live[1])
    assert lease.try_acquire(pid=live[2])
    assert lease.term == 2


def test_a_dead_owner_is_taken_over_whatever_the_grace(qz, path):
    lease = qz.OwnerLease(path)
    gone = int(run("import os; print(os.getpid())").stdout)
    assert lease.try_acquire(pid=gone)
    assert lease.beat(pid=gone)
    assert lease.try_acquire(grace_epochs=2**64 - 1, pid=2**32 - 1)
    assert lease.owner == 2**32 - 1


def test_pid_none_is_this_process(qz, path):
    lease = qz.OwnerLease(path)
    assert lease.try_acquire()
    assert lease.owner == os.getpid()
    assert lease.held_by_me() and lease.held_by_me(pid=os.getpid())
    assert repr(lease) == f"<quenzal.OwnerLease held by {os.getpid()} term=1>"
    assert lease.release()
    assert repr(lease) == "<quenzal.OwnerLease unheld>"


# ================================================================ OwnerLease: the token


def test_token_is_the_owners_and_zero_filled(qz, path, live):
    lease = qz.OwnerLease(path)
    assert lease.try_acquire(pid=live[0])
    assert lease.read(pid=live[0]) == b""
    assert lease.read(pid=live[1]) is None
    assert not lease.write(b"xyz", pid=live[1])
    assert lease.write(b"a" * 44, pid=live[0])
    assert lease.write(b"abc", pid=live[0])
    assert lease.read(pid=live[0]) == b"abc"
    with open(path, "rb") as f:
        data = f.read()
    assert struct.unpack_from("<I", data, 64)[0] == 3
    assert data[VALUE_AT + 3:VALUE_AT + 44] == bytes(41)
    assert qz.OwnerLease.max_value_bytes == 44


def test_creation_value_is_written_only_by_the_creator(qz, path):
    first = qz.OwnerLease(path, b"first")
    second = qz.OwnerLease(path, b"second")
    assert second.try_acquire()
    assert second.read() == b"first"
    assert first.read() == b"first"


def test_bytes_subclasses_are_tokens(qz, path):
    class Token(bytes):
        pass

    lease = qz.OwnerLease(path, Token(b"sub"))
    assert lease.try_acquire()
    assert lease.read() == b"sub"
    assert lease.write(Token(b"again"))
    assert lease.read() == b"again"


# ================================================================ OwnerLease: refusals


def calls_taking_a_pid(qz, path):
    lease = qz.OwnerLease(path)
    return [
        lambda: lease.try_acquire(pid=0),
        lambda: lease.hold(pid=0),
        lambda: lease.release(pid=0),
        lambda: lease.beat(pid=0),
        lambda: lease.read(pid=0),
        lambda: lease.write(b"v", pid=0),
        lambda: lease.held_by_me(pid=0),
    ]


def test_pid_zero_is_refused_everywhere(qz, path):
    lease = qz.OwnerLease(path)
    for call in calls_taking_a_pid(qz, path):
        assert raised(ValueError, call) == "PID 0 reserved for NO_OWNER"
    assert lease.owner is None and lease.term == 0
    election = qz.LeaderElection(path + ".election")
    for call in (lambda: election.try_claim(pid=0), lambda: election.beat(pid=0),
                 lambda: election.step_down(pid=0), lambda: election.am_i_leader(pid=0)):
        assert raised(ValueError, call) == "PID 0 is reserved for NO_LEADER sentinel"
    assert election.leader is None and election.term == 0


@pytest.mark.parametrize("call", [
    lambda qz, p: qz.OwnerLease(p, b"x" * 45),
    lambda qz, p: qz.OwnerLease.reset(p, b"x" * 45),
    lambda qz, p: qz.OwnerLease(p).write(b"x" * 45),
    lambda qz, p: qz.OwnerLease(p).write(b"x" * 45, pid=1),
    lambda qz, p: qz.OwnerLease(p).hold(pid=os.getpid()).write(b"x" * 45),
])
def test_a_token_past_44_bytes_is_refused_whoever_owns(qz, path, call):
    assert raised(ValueError, lambda: call(qz, path)) == "a value here is at most 44 bytes, got 45"


@pytest.mark.parametrize("call, kind, text, name", [
    (lambda lease: lease.write("text"), TypeError, "'str' object is not an instance of 'bytes'", "value"),
    (lambda lease: lease.write(bytearray(b"x")), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "value"),
    (lambda lease: lease.try_acquire(pid=2**32), OverflowError, "number too large to fit in target type", "pid"),
    (lambda lease: lease.hold(grace_epochs=-1), OverflowError, "can't convert negative int to unsigned",
     "grace_epochs"),
])
def test_argument_conversions(qz, path, call, kind, text, name):
    lease = qz.OwnerLease(path)
    with pytest.raises(kind) as caught:
        call(lease)
    assert str(caught.value) == text
    assert caught.value.__notes__ == [f"while processing '{name}'"]
    assert lease.owner is None


# ================================================================ OwnerLease: files


def test_file_errors(qz, path):
    assert raised(OSError, lambda: qz.OwnerLease.open(path)) == "attaching to the lease: entity not found"
    with open(path, "wb") as f:
        f.write(bytes(64))
    assert raised(ValueError, lambda: qz.OwnerLease.open(path)) == \
        "attaching to the lease: the file is a lease of another shape"
    assert raised(ValueError, lambda: qz.OwnerLease(path)) == \
        "opening the lease: the file is a lease of another shape"
    os.remove(path)
    qz.OwnerLease(path)
    with open(path, "r+b") as f:  # a record size other than 48
        f.seek(8)
        f.write(struct.pack("<I", 40))
    assert raised(ValueError, lambda: qz.OwnerLease.open(path)) == \
        "attaching to the lease: the file is a lease of another shape"
    assert raised(ValueError, lambda: qz.OwnerLease(path)) == \
        "opening the lease: the file is a lease of another shape"


def test_a_file_that_never_shows_the_tag_times_the_constructor_out(path):
    with open(path, "wb") as f:
        f.write(b"z" * 128)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, _quenzal
            try:
                _quenzal.OwnerLease(sys.argv[1])
            except OSError as e:
                print(e)
        """), path],
        capture_output=True, text=True, timeout=60, env={**os.environ, "QUENZAL_WAIT_BOUND_MS": "50"})
    assert done.stdout.strip() == "opening the lease: timed out"


def test_reset_strips_the_lease_and_keeps_the_term_rising(qz, path, live):
    lease = qz.OwnerLease(path, b"old")
    h = lease.hold(pid=live[0])
    lease.tick_epoch()
    fresh = qz.OwnerLease.reset(path, b"new")
    assert (lease.owner, lease.term) == (None, 2)
    assert repr(fresh) == "<quenzal.OwnerLease unheld>"
    h.release()
    assert fresh.try_acquire(pid=live[0])
    assert not h.write(b"stale"), "a hold from before the reset never acts again"
    assert (fresh.term, fresh.read(pid=live[0])) == (3, b"new")
    assert fresh.tick_epoch() == 1


def test_reset_makes_a_missing_file_and_never_shrinks_a_longer_one(qz, tmp_path):
    made = qz.OwnerLease.reset(str(tmp_path / "new"), b"v")
    assert made.term == 0 and os.path.getsize(tmp_path / "new") == 128
    longer = tmp_path / "longer"
    qz.OwnerLease(str(longer), b"old").try_acquire()
    with open(longer, "ab") as f:
        f.write(b"q" * (4096 - 128))
    lease = qz.OwnerLease.reset(str(longer), b"v")
    assert os.path.getsize(longer) == 4096
    assert lease.try_acquire() and lease.read() == b"v"


def test_reset_refuses_a_link_and_a_fifo(qz, tmp_path):
    target = tmp_path / "target"
    target.write_bytes(b"untouched")
    (tmp_path / "link").symlink_to(target)
    assert raised(OSError, lambda: qz.OwnerLease.reset(str(tmp_path / "link"))) == \
        "resetting the lease: filesystem loop or indirection limit (e.g. symlink loop)"
    assert target.read_bytes() == b"untouched"
    os.mkfifo(tmp_path / "fifo")
    assert raised(OSError, lambda: qz.OwnerLease.reset(str(tmp_path / "fifo"))) == \
        "resetting the lease: invalid input parameter"


def test_flush(qz, path):
    lease = qz.OwnerLease(path)
    assert lease.flush() is None
    assert lease.flush_async() is None


# ================================================================ LeaseHold


def test_hold_gives_the_lease_back_when_its_block_raises(qz, path):
    lease = qz.OwnerLease(path)
    with pytest.raises(KeyError):
        with lease.hold() as h:
            assert h.held and lease.owner == os.getpid()
            assert h.write(b"in block") and h.read() == b"in block" and h.beat()
            raise KeyError("out")
    assert not h.held
    assert lease.owner is None
    assert h.read() is None and not h.beat()


def test_hold_repr_and_a_second_release(qz, path):
    lease = qz.OwnerLease(path)
    with lease.observe() as reg:
        h = lease.hold(pid=42)
        assert repr(h) == "<quenzal.LeaseHold pid=42 held>"
        h.release()
        h.release()
        assert repr(h) == "<quenzal.LeaseHold pid=42 released>"
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[1:3] == [1, 1], "one claim, one give-back"
    assert stats.contention_ops == 0


def test_hold_deposed_by_a_lower_pid(qz, path, live):
    lease = qz.OwnerLease(path)
    with lease.observe() as reg:
        h = lease.hold(pid=live[1])
        assert lease.try_acquire(pid=live[0])
        assert not h.beat()
        h.release()
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert not h.held
    assert lease.owner == live[0]
    assert stats.op_kind_counts[1:5] == [2, 1, 0, 1]
    assert stats.contention_ops == 2, "the refused beat and the refused give-back"


def test_hold_refused_names_the_owner(qz, path, live):
    lease = qz.OwnerLease(path)
    assert lease.try_acquire(pid=live[0])
    assert raised(qz.Contended, lambda: lease.hold(pid=live[1])) == f"process {live[0]} holds this lease"
    assert lease.owner == live[0]


def test_hold_dropped_gives_the_lease_back_at_once(qz, path):
    lease = qz.OwnerLease(path)
    lease.hold()
    assert lease.owner is None
    h = lease.hold()
    del h
    assert lease.owner is None


def test_hold_dropped_on_another_thread_is_reported_and_gives_back(qz, path):
    lease = qz.OwnerLease(path)
    made = []
    t = threading.Thread(target=lambda: made.append(lease.hold()))
    t.start()
    t.join()
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        made.clear()
    finally:
        sys.unraisablehook = old
    assert lease.owner is None
    assert len(seen) == 1
    assert str(seen[0].exc_value) == "_quenzal::LeaseHold is unsendable, but is being dropped on another thread"


@pytest.mark.parametrize("call", [lambda h: h.release(), lambda h: h.write(b"x"), lambda h: h.beat()])
def test_a_hold_is_bound_to_its_thread(qz, path, call):
    lease = qz.OwnerLease(path)
    h = lease.hold()
    assert type(raised_elsewhere(call, h)).__name__ == "PanicException"
    assert h.held and lease.owner == os.getpid()
    h.release()


def test_hold_of_an_earlier_term_is_fenced_out(qz, path, live):
    lease = qz.OwnerLease(path, b"start")
    h = lease.hold()
    assert h.write(b"first")
    assert lease.try_acquire(pid=1)
    assert lease.release(pid=1)
    assert lease.try_acquire(), "the same pid under a later term"
    assert not h.write(b"stale") and h.read() is None and not h.beat()
    h.release()
    assert lease.owner == os.getpid(), "the give-back leaves the later claim alone"
    assert lease.read() == b"first"


def test_hold_write_after_a_lower_pid_took_over_in_another_process(qz, path, live):
    lease = qz.OwnerLease(path)
    h = lease.hold()
    taken = run("""
        import sys, _quenzal
        lease = _quenzal.OwnerLease.open(sys.argv[1])
        pid = int(sys.argv[2])
        print(lease.try_acquire(pid=pid), lease.write(b"new owner", pid=pid))
    """, path, 1)
    assert taken.stdout.split() == ["True", "True"], taken.stderr
    assert not h.write(b"old owner")
    assert lease.read(pid=1) == b"new owner"


FORKED_HOLD = """
    import gc, os, sys, _quenzal
    path, way_out = sys.argv[1], sys.argv[2]
    lease = _quenzal.OwnerLease(path, b"parent's")
    h = lease.hold()
    child = os.fork()
    if child == 0:
        print(h.held, h.write(b"child"), h.beat(), h.read(), repr(h), flush=True)
        if way_out == "drop":
            del h, lease
            gc.collect()
        else:
            with h:
                sys.exit(0)
        sys.exit(0)
    _, status = os.waitpid(child, 0)
    print(os.waitstatus_to_exitcode(status), h.held, flush=True)
    sys.stdin.readline()  # while a third process looks
    print(h.write(b"after"), h.read(), flush=True)
    h.release()
    print(lease.owner, flush=True)
"""


@pytest.mark.parametrize("way_out", ["drop", "sys.exit in its with block"])
def test_a_forked_childs_copy_of_a_hold_neither_writes_nor_gives_back(path, way_out):
    parent = spawn(FORKED_HOLD, path, "drop" if way_out == "drop" else "with")
    in_child = parent.stdout.readline().strip()
    child_and_held = parent.stdout.readline().split()
    third = run("""
        import sys, _quenzal
        lease = _quenzal.OwnerLease.open(sys.argv[1])
        print(lease.owner, lease.read(pid=lease.owner))
    """, path)
    out, err = parent.communicate("\n", timeout=DEADLINE)
    assert in_child == f"False False False None <quenzal.LeaseHold pid={parent.pid} released>", \
        "the copy holds nothing: it answers as a deposed hold and writes nothing"
    assert child_and_held == ["0", "True"], err
    assert third.stdout.split() == [str(parent.pid), "b\"parent's\""], third.stderr
    assert out.split() == ["True", "b'after'", "None"], err


# ================================================================ killed owners and writers

BEATER = """
    import sys, time, _quenzal
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "lease":
        x = _quenzal.OwnerLease.open(path)
        assert x.try_acquire()
    else:
        x = _quenzal.LeaderElection.open(path)
        assert x.try_claim()
    print("ready", flush=True)
    end = time.monotonic() + 300  # killed long before
    while time.monotonic() < end:
        x.beat()
"""


@pytest.mark.parametrize("kind", ["lease", "election"])
def test_killed_owner_is_taken_over_by_a_higher_pid_with_nobody_ticking(qz, path, kind):
    for attempt in range(5):  # a fresh file each time the pid numbers wrapped between the two
        where = f"{path}.{attempt}"
        x = qz.OwnerLease(where) if kind == "lease" else qz.LeaderElection(where)
        owner = start(BEATER, kind, where)
        higher = popen(["sleep", "600"])  # started after the owner: a higher pid
        if higher.pid > owner.pid:
            break
        higher.kill()
        higher.wait()
        kill(owner)
    try:
        assert higher.pid > owner.pid
        claim = (lambda: x.try_acquire(grace_epochs=5, pid=higher.pid)) if kind == "lease" else \
            (lambda: x.try_claim(pid=higher.pid, grace_epochs=5))
        assert not claim(), "a live owner within the grace keeps it"
        kill(owner)
        assert claim()
        assert (x.owner if kind == "lease" else x.leader) == higher.pid
    finally:
        higher.kill()
        higher.wait()
        if owner.poll() is None:
            kill(owner)


WRITER = """
    import sys, time, _quenzal
    lease = _quenzal.OwnerLease.open(sys.argv[1])
    pid = int(sys.argv[2])
    tokens = [bytes([65 + i]) * (4 + 4 * i) for i in range(10)]
    print("ready", flush=True)
    i = 0
    end = time.monotonic() + 300  # killed long before
    while time.monotonic() < end:
        assert lease.write(tokens[i % 10], pid=pid)
        i += 1
"""


def test_writers_killed_mid_write_leave_whole_tokens(qz, path):
    tokens = {bytes([65 + i]) * (4 + 4 * i) for i in range(10)} | {b"", b"start"}
    lease = qz.OwnerLease(path, b"start")
    assert lease.try_acquire()
    for round_ in range(20):
        writer = start(WRITER, path, os.getpid())
        for _ in range(round_ * 50):  # kill at different points of the loop
            assert lease.read() in tokens
        kill(writer)
        assert lease.read() in tokens
        assert lease.write(b"after %d" % round_)
        assert lease.read() == b"after %d" % round_
        tokens.add(b"after %d" % round_)


STAND_IN_WRITER = """
    import mmap, struct, sys, time, _quenzal
    lease = _quenzal.OwnerLease.open(sys.argv[1])
    pid = int(sys.argv[2])
    with open(sys.argv[3], "r+b") as f:
        calls = mmap.mmap(f.fileno(), 8)
    print("ready", flush=True)
    n = 0
    end = time.monotonic() + 300  # ended long before
    while time.monotonic() < end:
        lease.write(b"A-%d" % n, pid=pid)  # False once another owns the lease
        n += 1
        struct.pack_into("<Q", calls, 0, n)
"""

CLAIMANT = """
    import sys, _quenzal
    lease = _quenzal.OwnerLease.open(sys.argv[1])
    print("ready", flush=True)
    for line in sys.stdin:
        command, token = line.split()
        if command == "take":
            took = lease.try_acquire()
            print(took, took and lease.write(token.encode()), lease.read(), flush=True)
        else:
            print(lease.read(), lease.release(), flush=True)
"""


def test_a_reset_under_a_writer_stopped_inside_leaves_the_new_owners_token(qz, path, live, tmp_path):
    """A writer (here writing for a stand-in pid) is stopped inside a token
    write, past its odd step; the lease is reset and another process claims
    it, writes and reads its token; the writer goes on. The deposed write
    changes nothing of the new owner's: its next read is its own token."""
    lease = qz.OwnerLease(path)
    with open(path, "r+b") as f:
        record = mmap.mmap(f.fileno(), 128)  # the write sequence is read where both processes map it
    with SharedCount(tmp_path / "calls") as calls:
        writer = start(STAND_IN_WRITER, path, live[0], tmp_path / "calls")
        owner = start(CLAIMANT, path)

        def go_on(stopped_at):
            os.kill(writer.pid, signal.SIGCONT)
            patience = Patience("the writer to make two more calls")
            while calls.value < stopped_at + 2:
                patience.wait(lambda: f"{calls.value} calls")

        for n in range(rounds(5, 2)):
            qz.OwnerLease.reset(path)
            assert lease.try_acquire(pid=live[0])
            for look in range(5000):  # stopped again and again until it stands inside a write
                os.kill(writer.pid, signal.SIGSTOP)
                assert os.WIFSTOPPED(os.waitpid(writer.pid, os.WUNTRACED)[1])
                stopped_at = calls.value
                if struct.unpack_from("<I", record, 12)[0] % 2 == 1:
                    break
                go_on(stopped_at)
            else:
                pytest.fail("the writer was never stopped inside a write")
            qz.OwnerLease.reset(path)
            owner.stdin.write(f"take B-{n}\n")
            owner.stdin.flush()
            assert owner.stdout.readline().split() == ["True", "True", f"b'B-{n}'"]
            go_on(stopped_at)
            owner.stdin.write(f"read B-{n}\n")
            owner.stdin.flush()
            assert owner.stdout.readline().split() == [f"b'B-{n}'", "True"], f"round {n}"
    record.close()


# Each reset stores b"A" * 40 or b"B" * 40 by turns, A first.
ALTERNATE_RESETS = RESETTING_UNTIL.format(reset='qz.OwnerLease.reset(path, (b"B" if n % 2 else b"A") * 40)')


def inside_a_reset(record, term0):
    """Whether the lease `record` (a mapping) stands inside a reset: its
    resetter word (offset 44) held, or the record part way from one token to
    the next (ALTERNATE_RESETS's n-th reset stores b"A" * 40 for odd n, else
    b"B" * 40, and steps the term once from `term0`)."""
    resetting, = struct.unpack_from("<I", record, 44)
    term = struct.unpack_from("<Q", record, 16)[0] >> 32
    length, = struct.unpack_from("<I", record, 64)
    token = (b"A" if (term - term0) % 2 else b"B") * 40
    return resetting != 0 or (term != term0 and (length, record[VALUE_AT:VALUE_AT + 40]) != (40, token))


@pytest.mark.parametrize("then", ["continued", "killed"])
def test_a_reset_stopped_between_its_stores_lands_nothing_after_a_new_owners_write(qz, path, tmp_path, then):
    """Another process resets the lease again and again and is stopped
    inside a reset; a third claims the lease meanwhile. While the reset
    stands stopped the claim waits for it and is refused at its bound; once
    it goes on (or is killed, and then finished by the claim), the claimant
    writes its token and reads it back, and nothing the reset stores comes
    after."""
    qz.OwnerLease(path)
    with open(path, "r+b") as f:
        record = mmap.mmap(f.fileno(), 128)
    try:
        for n in range(rounds(3, 1)):
            term0 = qz.OwnerLease.open(path).term
            stop = tmp_path / f"stop{n}"
            with SharedCount(tmp_path / f"resets{n}") as resets:
                resetter = spawn(ALTERNATE_RESETS, path, stop, tmp_path / f"resets{n}")
                assert resetter.stdout.readline() == "go\n", resetter.stderr.read()
                claimant = spawn(CLAIMANT, path, env={"QUENZAL_WAIT_BOUND_MS": "100"})
                assert claimant.stdout.readline().strip() == "ready"
                assert stopped_when([resetter], lambda: inside_a_reset(record, term0), lambda: resets.value,
                                    looks=100_000), "the resetter was never stopped inside a reset"
            if then == "killed":
                kill(resetter)
            claimant.stdin.write(f"take N{n}\n")
            claimant.stdin.flush()
            took = claimant.stdout.readline().split()
            if then == "killed":
                assert took == ["True", "True", f"b'N{n}'"], "the claim finishes the dead reset"
            else:
                assert took == ["False", "False", "None"], "the claim waits for the stopped reset, to its bound"
                stop.touch()
                os.kill(resetter.pid, signal.SIGCONT)
                assert resetter.wait(timeout=60) == 0
                claimant.stdin.write(f"take N{n}\n")
                claimant.stdin.flush()
                assert claimant.stdout.readline().split() == ["True", "True", f"b'N{n}'"]
            claimant.stdin.write("read -\n")
            claimant.stdin.flush()
            assert claimant.stdout.readline().split() == [f"b'N{n}'", "True"], f"round {n}"
            claimant.stdin.close()
            assert claimant.wait(timeout=60) == 0
    finally:
        record.close()


CLAIMERS = """
    import os, sys, threading, _quenzal
    lease = _quenzal.OwnerLease.open(sys.argv[1])
    rounds = int(sys.argv[2])
    bad, read = [], [0]

    def work():
        for _ in range(rounds):
            try:
                h = lease.hold()
            except _quenzal.Contended:
                lease.tick_epoch()
                continue
            term = lease.term
            token = b"%d:%d" % (os.getpid(), term)
            if h.write(token):
                got = h.read()
                if got is not None:
                    read[0] += 1
                    if got != token:
                        bad.append(got)
            h.release()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(bad), read[0], bad[:3])
"""


def test_processes_and_threads_read_only_their_own_terms_tokens(qz, path):
    qz.OwnerLease(path)
    children = [spawn(CLAIMERS, path, 500) for _ in range(4)]
    reads = 0
    for c in children:
        out, err = c.communicate(timeout=120)
        assert c.returncode == 0, err
        bad, count, _ = out.split(maxsplit=2)
        assert bad == "0", out
        reads += int(count)
    assert reads > 0


# ================================================================ LeaderElection


@pytest.mark.parametrize("first", ["low", "high"])
def test_election_lower_pid_ends_leader_whatever_the_order(qz, path, live, first):
    low, _, high = live
    order = [low, high] if first == "low" else [high, low]
    e = qz.LeaderElection(path)
    swaps = sum(e.try_claim(pid=pid) for pid in order)
    assert e.leader == low
    assert (swaps, e.term) == ((1, 1) if first == "low" else (2, 2))
    assert not e.try_claim(pid=high)


def test_election_grace_and_term(qz, path, live):
    e = qz.LeaderElection(path)
    assert e.tick_epoch() == 1
    for _ in range(4):
        e.tick_epoch()
    assert e.try_claim(pid=live[1])  # last beat 5
    for _ in range(3):
        e.tick_epoch()
    assert e.global_epoch == 8
    assert not e.try_claim(pid=live[2])
    e.tick_epoch()
    assert e.try_claim(pid=live[2])
    assert (e.leader, e.term) == (live[2], 2)
    assert repr(e) == f"<quenzal.LeaderElection leader={live[2]} term=2>"


def test_election_step_down_and_deposed_leader(qz, path, live):
    e = qz.LeaderElection(path)
    assert repr(e) == "<quenzal.LeaderElection no leader>"
    with e.observe() as reg:
        assert e.try_claim(pid=live[1])
        assert e.am_i_leader(pid=live[1])
        assert e.step_down(pid=live[1])
        assert not e.step_down(pid=live[1])
        assert (e.leader, e.term) == (None, 1)
        assert e.try_claim(pid=live[2])
        assert e.term == 2
        assert e.try_claim(pid=live[0])
        assert not e.am_i_leader(pid=live[2])
        assert not e.beat(pid=live[2])
        assert e.beat(pid=live[0])
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:6] == [0, 0, 2, 0, 2, 3]
    assert stats.contention_ops == 2


def test_election_pid_none_is_this_process(qz, path):
    e = qz.LeaderElection(path)
    assert e.try_claim()
    assert e.leader == os.getpid() and e.am_i_leader() and e.beat()
    assert e.step_down()


def test_election_file_errors(qz, path):
    assert raised(OSError, lambda: qz.LeaderElection.open(path)) == "attaching to the election: IoError(NotFound)"
    with open(path, "wb") as f:
        f.write(bytes(32))
    assert raised(OSError, lambda: qz.LeaderElection.open(path)) == "attaching to the election: LayoutMismatch"
    assert raised(OSError, lambda: qz.LeaderElection(path)) == "opening the election: LayoutMismatch"

"""Epochs and the structures that keep versions: Epochs, VersionedSlab and
SlabPin, FenceClock, TimePointTile and VersionChain."""

import os
import signal
import textwrap

import pytest

from helpers import (Patience, end_processes, finish, finish_all, killed_inside_a_reset, raised_elsewhere,
                     refused_beside_resets, rounds, run, spawn, together)

MAX = 2**64 - 1


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "f")


# ================================================================ refusals and files

@pytest.mark.parametrize("make, message", [
    (lambda q, p: q.Epochs(p, 0), "capacity must be at least one"),
    (lambda q, p: q.VersionedSlab(p, 0, p + ".e"), "a slab holds at least one slot"),
    (lambda q, p: q.VersionedSlab(p, 0, p + ".e", 0), "a slab holds at least one slot"),
    (lambda q, p: q.VersionedSlab(p, 4, p + ".e", max_pins=0), "at least one reader must be able to pin"),
    (lambda q, p: q.FenceClock(p, 0), "capacity must be at least one"),
    (lambda q, p: q.VersionChain(p, 0), "a chain holds at least one version"),
    (lambda q, p: q.VersionChain(p, 2**32 - 2), "a chain holds at most 4294967293 versions"),
    (lambda q, p: q.VersionChain.reset(p, 0), "a chain holds at least one version"),
    (lambda q, p: q.VersionChain.reset(p, 2**32 - 2), "a chain holds at most 4294967293 versions"),
])
def test_argument_refusals_touch_no_file(qz, path, make, message):
    with pytest.raises(ValueError) as raised:
        make(qz, path)
    assert str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("make, message", [
    (lambda q, p: q.Epochs.open(p, 4), "attaching to the epochs: IoError(NotFound)"),
    (lambda q, p: q.VersionedSlab.open(p, 4, p + ".e"), "attaching to the slab: Slab(IoError(NotFound))"),
    (lambda q, p: q.FenceClock.open(p, 4), "attaching to the clock: IoError(NotFound)"),
    (lambda q, p: q.TimePointTile.open(p), "attaching to the tile: IoError(NotFound)"),
    (lambda q, p: q.VersionChain.open(p, 4), "attaching to the chain: IoError(NotFound)"),
    (lambda q, p: q.TimePointTile(p + "\0"), "opening the tile: IoError(InvalidInput)"),
    (lambda q, p: q.VersionChain.reset(p + "\0", 4), "resetting the chain: IoError(InvalidInput)"),
])
def test_missing_files_and_bad_paths(qz, path, make, message):
    with pytest.raises(OSError) as raised:
        make(qz, path)
    assert str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("first, second, message", [
    (lambda q, p: q.Epochs(p, 4), lambda q, p: q.Epochs.open(p, 8), "attaching to the epochs: LayoutMismatch"),
    (lambda q, p: q.Epochs(p, 4), lambda q, p: q.Epochs(p, 2), "opening the epochs: LayoutMismatch"),
    (lambda q, p: q.VersionedSlab(p, 4, p + ".e"), lambda q, p: q.VersionedSlab(p, 2, p + ".e"),
     "opening the slab: Slab(LayoutMismatch)"),
    (lambda q, p: q.VersionedSlab(p, 4, p + ".e"), lambda q, p: q.VersionedSlab(p, 8, p + ".e"),
     "opening the slab: Slab(IoError(InvalidData))"),
    (lambda q, p: q.VersionedSlab(p, 4, p + ".e"), lambda q, p: q.VersionedSlab(p, 4, p + ".e", 8),
     "opening the slab: Epochs(LayoutMismatch)"),
    (lambda q, p: q.VersionedSlab(p, 4, p + ".e"), lambda q, p: q.VersionedSlab.open(p, 8, p + ".e"),
     "attaching to the slab: Slab(LayoutMismatch)"),
    (lambda q, p: q.VersionedSlab(p, 4, p + ".e"), lambda q, p: q.VersionedSlab.open(p, 4, p + ".x"),
     "attaching to the slab: Epochs(IoError(NotFound))"),
    (lambda q, p: q.Slab(p, 4, 8), lambda q, p: q.VersionedSlab.open(p, 4, p + ".e"),
     "attaching to the slab: Slab(LayoutMismatch)"),
    (lambda q, p: q.FenceClock(p, 4), lambda q, p: q.FenceClock.open(p, 8), "attaching to the clock: LayoutMismatch"),
    (lambda q, p: q.FenceClock(p, 4), lambda q, p: q.FenceClock(p, 2), "opening the clock: LayoutMismatch"),
    (lambda q, p: q.VersionChain(p, 4), lambda q, p: q.VersionChain.open(p, 8),
     "attaching to the chain: LayoutMismatch"),
    (lambda q, p: q.VersionChain(p, 4), lambda q, p: q.VersionChain(p, 2), "opening the chain: LayoutMismatch"),
    (lambda q, p: open(p, "wb").write(b"\0" * 2000), lambda q, p: q.TimePointTile.open(p),
     "attaching to the tile: LayoutMismatch"),
    (lambda q, p: open(p, "wb").write(b"x" * 100), lambda q, p: q.TimePointTile.open(p),
     "attaching to the tile: LayoutMismatch"),
])
def test_geometry_is_checked_on_attach(qz, path, first, second, message):
    first(qz, path)
    with pytest.raises(OSError) as raised:
        second(qz, path)
    assert str(raised.value) == message


# ================================================================ Epochs

def test_epochs_counter_tickets_and_published_epoch(qz, path):
    e = qz.Epochs(path, 4)
    assert (e.now, e.capacity, e.open_tickets) == (0, 4, 0)
    assert os.path.getsize(path) == 64 + 4 * 128
    assert e.advance() == 1 and e.now == 1
    f = qz.Epochs(path + "2", 4)
    assert f.claim_ticket() == (0, 1)
    for _ in range(5):
        f.advance()
    assert f.now == 0 and repr(f) == "<quenzal.Epochs at 0 with 1 open tickets>"
    assert f.publish_ticket(0) is None
    assert f.now == 6
    g = qz.Epochs(path + "3", 4)
    g.advance(), g.advance()
    assert g.claim_ticket() == (0, 3)
    g.advance()
    assert g.claim_ticket() == (1, 5)
    while g.advance() < 9:
        pass
    assert g.now == 2
    g.publish_ticket(0)
    assert g.now == 4
    with pytest.raises(ValueError) as raised:
        g.publish_ticket(4)
    assert str(raised.value) == "ticket slot 4 is not below the capacity 4"
    with pytest.raises(OSError) as raised:
        for _ in range(5):
            g.claim_ticket()
    assert str(raised.value) == "claiming a ticket: TicketsExhausted"


def test_dead_tickets_are_listed_and_freed(qz, path):
    e = qz.Epochs(path, 2)
    mine = e.claim_ticket()
    done = run("""
        import os, sys, _quenzal as q
        print(q.Epochs.open(sys.argv[1], 2).claim_ticket()[1], flush=True)
        os._exit(0)
        """, path)
    assert done.returncode == 0, done.stderr
    dead = int(done.stdout)
    assert e.dead_tickets() == [dead] and e.open_tickets == 2
    with pytest.raises(OSError):
        e.claim_ticket()
    assert [e.free_dead_ticket(x) for x in (mine[1], 99)] == [False, False]
    assert e.free_dead_ticket(dead) is True
    assert e.dead_tickets() == [] and e.open_tickets == 1
    assert e.claim_ticket()[0] == 1


def test_advance_from_processes_takes_each_epoch_once(qz, path):
    qz.Epochs(path, 2)
    code = """
        import sys, _quenzal as q
        e = q.Epochs.open(sys.argv[1], 2)
        print(" ".join(str(e.advance()) for _ in range(2000)))
        """
    outs = finish_all([spawn(code, path) for _ in range(4)])
    taken = sorted(int(x) for o in outs for x in o.split())
    assert taken == list(range(1, 8001))


# ================================================================ a damaged counter

STEP_LIMIT = 2**63 - 2**32 - 2      # no step starts from a counter here or above
LARGEST_EPOCH = 2**63 - 2           # a slot's state, the epoch + 1, keeps bit 63 clear


def write_counter(table, value):
    with open(table, "r+b") as f:
        f.seek(16)
        f.write(value.to_bytes(8, "little"))


def read_counter(table):
    with open(table, "rb") as f:
        f.seek(16)
        return int.from_bytes(f.read(8), "little")


def epochs_user(qz, path):
    e = qz.Epochs(path, 2)
    return dict(
        table=path, first=e.advance,
        steps=[(e.advance, "advancing the epochs: IoError(InvalidData)"),
               (e.claim_ticket, "claiming a ticket: IoError(InvalidData)")],
        pin=None, kept=lambda: e.open_tickets == 0,
        attach=[(lambda: qz.Epochs.open(path, 2), "attaching to the epochs: LayoutMismatch"),
                (lambda: qz.Epochs(path, 2), "opening the epochs: LayoutMismatch")])


def slab_user(qz, path):
    s = qz.VersionedSlab(path, 4, path + ".e", 2)
    return dict(
        table=path + ".e", first=lambda: s.set(0, b"a"),
        steps=[(lambda: s.set(0, b"b"), "writing a slot: Epochs(IoError(InvalidData))"),
               (lambda: s.retire(0), "retiring a slot: Epochs(IoError(InvalidData))")],
        pin=(s.pin, "taking a pin: Epochs(LayoutMismatch)"), kept=lambda: s.history(0) == [(b"a", STEP_LIMIT, None)],
        attach=[(lambda: qz.VersionedSlab.open(path, 4, path + ".e", 2), "attaching to the slab: Epochs(LayoutMismatch)"),
                (lambda: qz.VersionedSlab(path, 4, path + ".e", 2), "opening the slab: Epochs(LayoutMismatch)")])


def map_user(qz, path):
    m = qz.VersionedMap(path, 4, path + ".e", 2)
    return dict(
        table=path + ".e", first=lambda: m.insert(1, 10),
        steps=[(lambda: m.insert(2, 20), "inserting: Epochs(IoError(InvalidData))"),
               (lambda: m.remove(1), "removing: Epochs(IoError(InvalidData))")],
        pin=(m.pin, "taking a pin: Epochs(LayoutMismatch)"), kept=lambda: (m.get(1), m.get(2), len(m)) == (10, None, 1),
        attach=[(lambda: qz.VersionedMap.open(path, 4, path + ".e", 2), "attaching to the map: Epochs(LayoutMismatch)"),
                (lambda: qz.VersionedMap(path, 4, path + ".e", 2), "opening the map: Epochs(LayoutMismatch)")])


def laned_user(qz, path):
    m = qz.LanedMap(path, lanes=2)
    lane = m.claim_lane()
    refused = "lane: epoch table: epoch table io error: InvalidData"
    damaged = "lane: epoch table: epoch table layout mismatch"
    return dict(
        table=path + "/shared.epochs", first=lambda: lane.insert(1, 10),
        steps=[(lambda: lane.insert(2, 20), refused), (lambda: lane.remove(1), refused)],
        pin=(m.pin, damaged), kept=lambda: (m.get(1), m.get(2), len(m)) == (10, None, 1),
        attach=[(lambda: qz.LanedMap.open(path, lanes=2), damaged), (lambda: qz.LanedMap(path, lanes=2), damaged)])


def refused(call):
    with pytest.raises(OSError) as raised:
        call()
    return str(raised.value)


@pytest.mark.parametrize("user", [epochs_user, slab_user, map_user, laned_user],
                         ids=["Epochs", "VersionedSlab", "VersionedMap", "LanedMap"])
def test_every_user_of_the_table_refuses_a_counter_with_no_step_left(qz, path, user):
    u = user(qz, path)
    table = u["table"]
    # The last step there is: then every step is refused, the counter stays,
    # and a reader still pins.
    write_counter(table, STEP_LIMIT - 1)
    u["first"]()
    assert read_counter(table) == STEP_LIMIT
    for call, message in u["steps"]:
        assert refused(call) == message
    assert read_counter(table) == STEP_LIMIT and u["kept"]()
    if u["pin"]:
        with u["pin"][0]() as pin:
            assert pin.epoch == STEP_LIMIT
    # Past the largest epoch a slot can hold (a damaged file): the same
    # refusals, and neither a pin nor an attach takes the file.
    for damaged in (LARGEST_EPOCH + 1, 2**63 - 1, 2**64 - 2):
        write_counter(table, damaged)
        for call, message in u["steps"]:
            assert refused(call) == message
        if u["pin"]:
            assert refused(u["pin"][0]) == u["pin"][1]
        for call, message in u["attach"]:
            assert refused(call) == message
        assert read_counter(table) == damaged and u["kept"]()
    write_counter(table, LARGEST_EPOCH)
    for call, message in u["attach"]:
        call()


# ================================================================ named epochs

# Each structure with something written, the table its counter is in, and
# what a reader can see of it.

def epochs_with_a_ticket(qz, path):
    e = qz.Epochs(path, 2)
    e.advance()
    e.claim_ticket()
    return e, path, lambda: (e.open_tickets, e.dead_tickets(), e.now)


def slab_with_versions(qz, path):
    s = qz.VersionedSlab(path, 2, path + ".e", 2)
    s.set(0, b"a"), s.set(0, b"b"), s.set(1, b"c"), s.retire(1)
    return s, path + ".e", lambda: [s.history(slot) for slot in range(2)]


def pinned_view(m, *more):
    with m.pin() as pin:
        return len(m), m.get_many([1, 2, 3]), pin.scan(), [f(m) for f in more]


def map_with_entries(qz, path):
    m = qz.VersionedMap(path, 4, path + ".e", 2)
    m.insert(1, 10), m.insert(2, 20), m.remove(2)
    return m, path + ".e", lambda: pinned_view(m)


def laned_with_entries(qz, path):
    m = qz.LanedMap(path, lanes=2)
    lane = m.claim_lane()
    lane.insert(1, 10), lane.insert(2, 20), lane.remove(2)
    return (m, lane), path + "/shared.epochs", lambda: pinned_view(m, lambda m: m.lane_of(1))


@pytest.mark.parametrize("make, call, at_largest", [
    pytest.param(epochs_with_a_ticket, lambda e, at: e.free_dead_ticket(at), False, id="Epochs.free_dead_ticket"),
    pytest.param(slab_with_versions, lambda s, at: s.set_at(0, b"x", at), None, id="VersionedSlab.set_at"),
    pytest.param(slab_with_versions, lambda s, at: s.retire_at(0, at), b"b", id="VersionedSlab.retire_at"),
    pytest.param(slab_with_versions, lambda s, at: s.void_epoch(at), 0, id="VersionedSlab.void_epoch"),
    pytest.param(map_with_entries, lambda m, at: m.insert_at(1, 11, at), 10, id="VersionedMap.insert_at"),
    pytest.param(map_with_entries, lambda m, at: m.remove_at(1, at), 10, id="VersionedMap.remove_at"),
    pytest.param(map_with_entries, lambda m, at: m.void_epoch(at), 0, id="VersionedMap.void_epoch"),
    pytest.param(laned_with_entries, lambda ml, at: ml[1].insert_at(1, 11, at), 10, id="LaneClaim.insert_at"),
    pytest.param(laned_with_entries, lambda ml, at: ml[1].remove_at(1, at), 10, id="LaneClaim.remove_at"),
    pytest.param(laned_with_entries, lambda ml, at: ml[0].void_epoch(at), 0, id="LanedMap.void_epoch"),
])
def test_every_call_naming_an_epoch_refuses_one_past_the_largest(qz, path, make, call, at_largest):
    # Past the largest epoch no slot holds the epoch, and u64::MAX is the
    # died of a current version: a version born there read as current, one
    # ended there stayed current, a void there revived what was current.
    target, table, state = make(qz, path)
    before = state(), read_counter(table)
    for epoch in (LARGEST_EPOCH + 1, MAX):
        with pytest.raises(ValueError) as raised:
            call(target, epoch)
        assert str(raised.value) == f"an epoch is at most {LARGEST_EPOCH}, got {epoch}"
        assert (state(), read_counter(table)) == before
    assert call(target, LARGEST_EPOCH) == at_largest


# ================================================================ VersionedSlab

@pytest.fixture
def slab(qz, path):
    return qz.VersionedSlab(path, 4, path + ".e", 2)


def test_slab_versions_and_pins(qz, path, slab):
    assert (slab.capacity, slab.depth, slab.max_value_bytes) == (4, 4, 44)
    assert os.path.getsize(path) == 64 + 320 * 4
    assert [slab.get(i) for i in range(4)] == [None] * 4 and slab.history(0) == []
    slab.set(0, b"a")
    pin = slab.pin()
    slab.set(0, b"b")
    slab.set(1, b"late")
    assert slab.get(0) == b"b"
    assert slab.history(0) == [(b"b", 2, None), (b"a", 1, 2)]
    assert (pin.epoch, pin.held, repr(pin)) == (1, True, "<quenzal.SlabPin at epoch 1>")
    assert pin.get(0) == b"a" and pin.get(1) is None
    assert pin.get_many([0, 1, 0]) == [b"a", None, b"a"]
    for call in (lambda: pin.get(4), lambda: pin.get_many([0, 4]), lambda: slab.get(4), lambda: slab.history(9)):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == "reading a slot: Slab(OutOfBounds)"
    assert pin.release() is None and pin.release() is None
    assert (pin.held, repr(pin)) == (False, "<quenzal.SlabPin given back>")
    for call in (lambda: pin.get(0), lambda: pin.get_many([0]), lambda: pin.epoch):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "this pin has been given back"
    with slab.pin() as p:
        assert p.get(1) == b"late"
    assert not p.held
    assert repr(slab) == "<quenzal.VersionedSlab capacity=4>"


def test_slab_keeps_what_a_pin_can_see(qz, slab):
    pin = slab.pin()
    for i in range(4):
        slab.set(2, b"v%d" % i)
    with pytest.raises(OSError) as raised:
        slab.set(2, b"v4")
    assert str(raised.value) == "writing a slot: Pinned"
    assert pin.get(2) is None and len(slab.history(2)) == 4
    pin.release()
    slab.set(2, b"v4")
    assert slab.history(2) == [(b"v4", 6, None)]    # nothing else can be seen now
    # With no pin, the fifth set leaves the new version alone; up to the
    # fourth nothing is dropped.
    for i in range(4):
        slab.set(3, b"w%d" % i)
    assert len(slab.history(3)) == 4
    slab.set(3, b"w4")
    assert [v for v, _, _ in slab.history(3)] == [b"w4"]


def test_slab_retire_sweep_and_void(qz, path, slab):
    slab.set(0, b"a")
    pin = slab.pin()
    assert slab.retire(0) == b"a" and slab.get(0) is None
    assert pin.get(0) == b"a" and slab.retire(0) is None
    pin.release()
    slab.set(1, b"x")
    slab.set(1, b"y")
    slab.set(1, b"z")
    assert slab.sweep_slot(1) == 2 and [v for v, _, _ in slab.history(1)] == [b"z"]
    slab.set(2, b"old")
    e = qz.Epochs.open(path + ".e", 2).advance() + 1
    slab.set_at(2, b"new", e)
    assert slab.history(2)[1][2] == e and slab.void_epoch(e) == 2
    assert slab.get(2) == b"old" and slab.history(2)[0][2] is None
    assert slab.retire_at(2, 77) == b"old" and slab.history(2)[0][2] == 77
    with pytest.raises(ValueError) as raised:
        slab.set(0, b"x" * 45)
    assert str(raised.value) == "a value here is at most 44 bytes, got 45"
    slab.set(0, b"x" * 44)
    assert slab.get(0) == b"x" * 44
    for call, context in ((lambda: slab.set(4, b"x"), "writing a slot"), (lambda: slab.retire(4), "retiring a slot"),
                          (lambda: slab.sweep_slot(4), "sweeping a slot")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == context + ": Slab(OutOfBounds)"
    slab.flush()


def test_slab_pins_run_out_and_a_dead_holders_pin_is_reaped(qz, path, slab):
    a, b = slab.pin(), slab.pin()
    with pytest.raises(OSError) as raised:
        slab.pin()
    assert str(raised.value) == "taking a pin: Epochs(PinsExhausted)"
    b.release()
    done = run("""
        import os, sys, _quenzal as q
        pin = q.VersionedSlab.open(sys.argv[1], 4, sys.argv[1] + ".e", 2).pin()
        os._exit(0)          # no clean-up: the pin stays held by a dead process
        """, path)
    assert done.returncode == 0, done.stderr
    c = slab.pin()
    assert c.held
    a.release(), c.release()


def test_pins_of_killed_readers_keep_no_slab_writer_out(qz, path):
    """Readers killed while they hold pins: a write that finds a slot's four
    versions kept only for them reaps their pins and goes on; what a live
    pin can see stays."""
    slab = qz.VersionedSlab(path, 4, path + ".e", 16)
    reader = """
        import sys, _quenzal as q
        pin = q.VersionedSlab.open(sys.argv[1], 4, sys.argv[1] + ".e", 16).pin()
        print(pin.epoch, flush=True)
        sys.stdin.readline()  # killed here, holding the pin
        """
    live = None
    for i in range(4):
        slab.set(0, b"v%d" % i)
        if i == 1:
            live = slab.pin()
        if i < 3:
            killed = spawn(reader, path)
            assert int(killed.stdout.readline()) > 0
            killed.send_signal(signal.SIGKILL)
            killed.communicate()
    slab.set(0, b"v4")
    assert slab.get(0) == b"v4"
    # v0 went (no live pin could see it); v1 stays for the live pin.
    assert [v for v, _, _ in slab.history(0)] == [b"v4", b"v3", b"v2", b"v1"]
    assert live.get(0) == b"v1"
    live.release()


def test_a_damaged_count_is_layout_mismatch(qz, path, slab):
    slab.set(1, b"a")
    with open(path, "r+b") as f:
        f.seek(64 + 320 + 8)
        f.write((5).to_bytes(4, "little"))
    for call, context in ((lambda: slab.get(1), "reading a slot"), (lambda: slab.set(1, b"b"), "writing a slot")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == context + ": Slab(LayoutMismatch)"


def test_a_pin_is_bound_to_its_thread_and_released_when_dropped_elsewhere(qz, slab, unraisable):
    pin = slab.pin()
    panic = raised_elsewhere(lambda: pin.get(0))
    assert type(panic).__name__ == "PanicException"
    assert panic.args[0].startswith("_quenzal::SlabPin is unsendable, but sent to another thread")
    pin.release()
    # A pin made on another thread and dropped here is reported, and its slot
    # is given back all the same.
    holder = []
    together(lambda: holder.extend([slab.pin(), slab.pin()]))
    holder.clear()
    assert [str(e) for e in unraisable] == ["_quenzal::SlabPin is unsendable, but is being dropped on another thread"] * 2
    pins = [slab.pin(), slab.pin()]
    assert all(p.held for p in pins)


def test_writers_of_shared_slots_lose_nothing(qz, path):
    qz.VersionedSlab(path, 8, path + ".e", 32)
    code = """
        import sys, threading, time, _quenzal as q
        path, me = sys.argv[1], int(sys.argv[2])
        slab = q.VersionedSlab.open(path, 8, path + ".e", 32)
        lost, unseen = [], []
        deadline = time.monotonic() + 100  # inside the two minutes the test waits
        def work(t):
            slot = (me * 4 + t) % 8          # two writers of another process share each slot
            for i in range(1000):
                if i % 4 == 3:
                    slab.retire(slot)
                    continue
                value = b"%d.%d.%d" % (me, t, i)
                # Every eighth set is checked under a pin: nothing born after
                # the pin is dropped while it is held, so the value must be
                # in the history unless a racing write lost it.
                check = i % 8 == 0
                while True:
                    pin = slab.pin() if check else None
                    try:
                        slab.set(slot, value)
                    except OSError as e:
                        assert str(e) == "writing a slot: Pinned", e
                        if pin:
                            pin.release()
                        # Another thread's pin holds the slot's history:
                        # that thread gets the processor to release it.
                        assert time.monotonic() < deadline, ("the slot stayed pinned", me, t, i)
                        time.sleep(0.0002)
                        continue
                    if check:
                        history = slab.history(slot)
                        if value not in [v for v, _, _ in history]:
                            lost.append(value)
                        # Writers stamp a slot in the order they write it, so
                        # no version dies before it is born.
                        unseen.extend(v for v, b, d in history if d is not None and d <= b)
                        pin.release()
                    break
        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        assert not lost and not unseen, (lost, unseen)
        """
    finish_all([spawn(code, path, me) for me in range(4)])
    slab = qz.VersionedSlab.open(path, 8, path + ".e", 32)
    for slot in range(8):
        history = slab.history(slot)
        assert 1 <= len(history) <= 4
        # The writers of a slot stamp it in the order they write it: every
        # version was seen at some epoch, and a superseded one died at or
        # before its successor's birth.
        for _, born, died in history:
            assert died is None or born < died, history
        for newer, older in zip(history, history[1:]):
            assert older[2] is not None and older[2] <= newer[1], history


def test_a_writer_killed_mid_set_holds_no_one_up(qz, path):
    slab = qz.VersionedSlab(path, 2, path + ".e")
    p = spawn("""
        import sys, time, _quenzal as q
        s = q.VersionedSlab.open(sys.argv[1], 2, sys.argv[1] + ".e")
        print("go", flush=True)
        i = 0
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            s.set(0, b"%d" % i)
            i += 1
        """, path)
    try:
        assert p.stdout.readline() == "go\n"
        patience = Patience("the writer's first 1000 sets")
        while (value := slab.get(0)) is None or int(value) < 1000:
            patience.wait(lambda: f"the slot holds {value}")
    finally:
        p.kill()
        p.communicate()
    for i in range(100):
        slab.set(0, b"after %d" % i)
        assert slab.get(0) == b"after %d" % i
    with slab.pin() as pin:
        assert pin.get(0) == b"after 99"


# ================================================================ forked copies

# A pin or lane claim taken, and then a child forked, for each kind: how the
# parent makes it (`hold`, over a first value), what the child tries through
# its copy, what a third process then finds while the parent still holds it,
# and what the parent reads through it after that.
FORKED_HOLDS = {
    "SlabPin": dict(
        make="""
            s = qz.VersionedSlab(d + '/s', 4, d + '/s.e')
            s.set(0, b'v0')
            hold = s.pin()
            """,
        use="hold.get(0)", given_back="this pin has been given back",
        # The slot keeps four versions: the pin holds every one of them, so
        # the fourth rewrite is refused, and a sweep takes none away.
        third="""
            s = qz.VersionedSlab(d + '/s', 4, d + '/s.e')
            refused = []
            for i in range(1, 9):
                try:
                    s.set(0, b'v%d' % i)
                except OSError as e:
                    refused.append(str(e))
            print(refused, s.sweep_slot(0))
            """,
        seen=f"{['writing a slot: Pinned'] * 5} 0\n",
        parent="hold.get(0) == b'v0'"),
    "MapPin": dict(
        make="""
            m = qz.VersionedMap(d + '/m', 4, d + '/m.e')
            m.insert(7, 1)
            hold = m.pin()
            """,
        use="hold.get(7)", given_back="this pin has been given back",
        third="""
            m = qz.VersionedMap(d + '/m', 4, d + '/m.e')
            print(m.remove(7), m.sweep())
            try:
                m.insert(7, 2)
            except OSError as e:
                print(e)
            """,
        seen="1 0\ninserting: RebornUnderPin\n",
        parent="hold.get(7) == 1"),
    "LanedPin": dict(
        make="""
            lm = qz.LanedMap(d + '/l', 1, 16)
            with lm.claim_lane() as lane:
                lane.insert(7, 1)
            hold = lm.pin()
            """,
        use="hold.get(7)", given_back="this pin has been given back",
        third="""
            lm = qz.LanedMap(d + '/l', 1, 16)
            with lm.claim_lane() as lane:
                print(lane.remove(7), lm.sweep())
            """,
        seen="1 0\n",
        parent="hold.get(7) == 1"),
    "LaneClaim": dict(
        make="""
            lm = qz.LanedMap(d + '/l', 1, 16)
            hold = lm.claim_lane()
            """,
        use="hold.insert(7, 1)", given_back="this lane claim has been given back",
        third="""
            lm = qz.LanedMap(d + '/l', 1, 16)
            try:
                lm.claim_lane()
            except qz.Contended as e:
                print(e)
            print(lm.held_lanes, lm.reap_dead_claims())
            """,
        seen="every lane is held by another writer\n1 0\n",
        parent="hold.insert(7, 1) is None and lm.get(7) == 1"),
}

FORKING_PARENT = """
    import gc, os, sys, textwrap, traceback
    import _quenzal as qz
    d, way, make, use, given_back, parent = sys.argv[1:]
    exec(textwrap.dedent(make))
    pid = os.fork()
    if pid == 0:
        try:
            # The copy holds nothing: it answers as given back.
            assert not hold.held and repr(hold).endswith(' given back>'), repr(hold)
            try:
                exec(use)
                raise AssertionError('the copy was used: ' + use)
            except ValueError as e:
                assert str(e) == given_back, e
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        if way == 'drop':
            del hold
            gc.collect()
            sys.exit(0)
        with hold:
            sys.exit(0)
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), hold.held, flush=True)
    sys.stdin.readline()
    print(eval(parent), hold.held, flush=True)
    hold.release()
    print(hold.held)
    """


@pytest.mark.parametrize("way", ["drop", "exit"])
@pytest.mark.parametrize("kind", FORKED_HOLDS)
def test_a_forked_childs_copy_gives_nothing_back(tmp_path, kind, way):
    """The child drops its copy of the parent's pin or claim (or leaves a
    with block on it through sys.exit()): a third process still finds it
    held by the parent, and the parent still reads and writes through it."""
    h = FORKED_HOLDS[kind]
    parent = spawn(FORKING_PARENT, tmp_path, way, h["make"], h["use"], h["given_back"], h["parent"])
    try:
        forked = parent.stdout.readline()
        if forked != "0 True\n":
            parent.kill()
            pytest.fail(forked + parent.communicate()[1])
        third = run("import sys, textwrap, _quenzal as qz\nd = sys.argv[1]\n" + textwrap.dedent(h["third"]),
                    tmp_path)
        assert third.returncode == 0, third.stderr
        assert third.stdout == h["seen"]
        parent.stdin.write("go\n")
        parent.stdin.flush()
        assert finish(parent) == "True True\nFalse\n"
    finally:
        end_processes([parent])


# ================================================================ FenceClock

def test_fence_clock_slots_and_fence(qz, path):
    c = qz.FenceClock(path, 2)
    assert (c.capacity, c.shared_clock_us, c.global_fence()) == (2, 0, (0, 0))
    assert os.path.getsize(path) == 64 + 2 * 64
    assert c.register() == 0
    assert c.register(pid=12345) == 1
    with pytest.raises(OSError) as raised:
        c.register()
    assert str(raised.value) == "registering: Full"
    with pytest.raises(ValueError) as raised:
        c.register(pid=0)
    assert str(raised.value) == "pid must be != EMPTY_PID"

    a, b = c.tick(0), c.tick(0)
    assert b > a and c.shared_clock_us >= a[0]
    assert c.get_local(0) == b and c.global_fence() == b
    assert repr(c) == f"<quenzal.FenceClock fence at {b[0]}us/{b[1]}>"
    shared = c.shared_clock_us
    assert c.unregister(0) is None and c.unregister(7) is None
    assert c.global_fence() == (0, 0) and c.shared_clock_us == shared
    for call in (lambda: c.tick(2), lambda: c.merge(2, 1, 1), lambda: c.get_local(2)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "slot index 2 out of range 2"


def test_fence_clock_merge_rules(qz, path):
    c = qz.FenceClock(path, 1)
    slot = c.register()
    far = 2**62
    assert c.merge(slot, far, 7) == (far, 8)     # ahead of the slot and the wall clock
    assert c.merge(slot, far, 3) == (far, 9)     # same physical: the larger logical + 1
    assert c.merge(slot, far, 20) == (far, 21)
    assert c.merge(slot, 5, 99) == (far, 22)     # behind: like a tick
    assert c.tick(slot) == (far, 23)
    assert c.merge(slot, far + 1, MAX) == (far + 2, 0)   # the logical part carries
    with pytest.raises(OverflowError) as raised:
        c.merge(slot, MAX, MAX)
    assert str(raised.value) == "the clock cannot move past its largest reading"
    assert c.get_local(slot) == (far + 2, 0)


def test_fence_clock_orders_events_across_processes(qz, path):
    qz.FenceClock(path, 4)
    code = """
        import sys, _quenzal as q
        c = q.FenceClock.open(sys.argv[1], 4)
        s = c.register()
        last = (0, 0)
        for i in range(3000):
            r = c.merge(s, *c.global_fence()) if i % 3 == 0 else c.tick(s)
            assert r > last, (r, last)
            last = r
        fence = c.global_fence()
        assert fence >= last
        print(*last)
        """
    outs = finish_all([spawn(code, path) for _ in range(3)])
    c = qz.FenceClock.open(path, 4)
    assert c.global_fence() == max(tuple(map(int, o.split())) for o in outs)


def test_cached_clock_starts_with_the_first_clock(qz, path):
    done = run("""
        import os, sys, _quenzal as q
        def names():
            out = []
            for t in os.listdir('/proc/self/task'):
                with open(f'/proc/self/task/{t}/comm') as f:
                    out.append(f.read().strip())
            return out
        assert 'quenzal-cached-' not in names()
        c = q.FenceClock(sys.argv[1], 1)
        q.FenceClock.open(sys.argv[1], 1)
        assert names().count('quenzal-cached-') == 1, names()
        """, path)
    assert done.returncode == 0, done.stderr


# ================================================================ TimePointTile

def test_tile_places_and_visibility(qz, path):
    t = qz.TimePointTile(path)
    assert (len(t), t.full, t.visible_mask(MAX), t.at(0)) == (0, False, 0, None)
    assert os.path.getsize(path) == 1088 and qz.TimePointTile.lanes == 16 and t.max_value_bytes == 52
    assert t.insert(5, b"x") == 0
    assert [t.visible_mask(v) for v in (4, 5, 6)] == [0, 1, 1]
    assert t.insert(9, b"n" * 52) == 1 and t.insert(2, b"") == 2
    assert t.visible_mask(5) == 0b101 and t.visible_count(9) == 3
    assert t.visible(5) == [(5, b"x"), (2, b"")]
    assert t.at(1) == (9, b"n" * 52)
    assert t.remove(1) is None and t.remove(3) is None
    assert t.at(1) is None and len(t) == 2
    assert t.insert(1, b"again") == 1
    for _ in range(13):
        t.insert(1, b"f")
    assert t.full and len(t) == 16 and repr(t) == "<quenzal.TimePointTile 16 of 16>"
    with pytest.raises(OSError) as raised:
        t.insert(1, b"z")
    assert str(raised.value) == "inserting: Full"
    with pytest.raises(ValueError) as raised:
        t.insert(1, b"z" * 53)
    assert str(raised.value) == "a value here is at most 52 bytes, got 53"
    for call in (lambda: t.remove(16), lambda: t.at(16)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "a tile has 16 places, numbered from zero"
    with pytest.raises(TypeError):
        t.insert(1, "text")
    with t as same:
        assert same is t
    t.flush()
    t.flush_async()


def test_tile_reset_empties_every_mapping_and_refuses_places_named_before_it(qz, path):
    t = qz.TimePointTile(path)
    t.insert(1, b"a")
    done = run("""
        import sys, _quenzal as q
        t = q.TimePointTile.open(sys.argv[1])
        assert t.at(0) == (1, b"a")
        assert q.TimePointTile.reset(sys.argv[1]).insert(2, b"b") == 0
        """, path)
    assert done.returncode == 0, done.stderr
    # Whole-tile reads see the tile as it is; place 0 is another's value
    # now, so what names or takes a place is refused until the tile is
    # opened again.
    assert len(t) == 1 and t.visible(MAX) == [(2, b"b")] and t.visible_mask(MAX) == 1
    for call, message in ((lambda: t.at(0), "reading a place: LayoutMismatch"),
                          (lambda: t.remove(0), "removing: LayoutMismatch"),
                          (lambda: t.insert(3, b"c"), "inserting: LayoutMismatch")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == message
    assert len(t) == 1 and qz.TimePointTile.open(path).at(0) == (2, b"b")


def test_tile_values_stay_with_their_versions_across_processes(qz, path):
    qz.TimePointTile(path)
    code = """
        import sys, _quenzal as q
        t = q.TimePointTile.open(sys.argv[1])
        me, role, n = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
        def names(version, value):
            return value == str(version).encode() * (1 + version % 4)
        if role == "write":
            for i in range(n):
                v = me * 100_000 + i
                try:
                    t.insert(v, str(v).encode() * (1 + v % 4))
                except OSError:
                    pass
                t.remove((i * 7 + me) % 16)
        else:
            for _ in range(n):
                assert all(names(v, x) for v, x in t.visible(2**64 - 1))
                for lane in range(16):
                    p = t.at(lane)
                    assert p is None or names(*p), p
        """
    turns = {"write": rounds(4000, 800), "read": rounds(1500, 300)}
    finish_all([spawn(code, path, n, role, turns[role]) for n, role in enumerate(["write", "write", "read", "read"])])


# ================================================================ VersionChain

def test_chain_reads_the_value_as_it_stood(qz, path):
    c = qz.VersionChain(path, 3)
    assert (len(c), c.current, c.read_at(MAX), c.capacity) == (0, None, None, 3)
    assert os.path.getsize(path) == 128 + 3 * 64 and c.max_value_bytes == 44
    c.push(10, b"a")
    c.push(20, b"b")
    assert [c.read_at(v) for v in (9, 10, 19, 20, MAX)] == [None, b"a", b"a", b"b", b"b"]
    assert c.current == (20, b"b") and len(c) == 2 and repr(c) == "<quenzal.VersionChain 2 of 3>"
    for version in (20, 15):
        with pytest.raises(OSError) as raised:
            c.push(version, b"c")
        assert str(raised.value) == "writing a version: NonMonotonicVersion"
    with pytest.raises(ValueError) as raised:
        c.push(30, b"x" * 45)
    assert str(raised.value) == "a value here is at most 44 bytes, got 45"
    c.push(30, b"x" * 44)
    assert c.read_at(30) == b"x" * 44
    with pytest.raises(OSError) as raised:
        c.push(40, b"d")
    assert str(raised.value) == "writing a version: Full"
    with c:
        c.clear()
    assert len(c) == 0 and c.current is None
    c.push(0, b"")
    assert c.read_at(0) == b""
    c.flush()
    c.flush_async()


def test_chain_reset_keeps_the_file_and_empties_other_handles(qz, path):
    c = qz.VersionChain(path, 8)
    c.push(1, b"a")
    small = qz.VersionChain.reset(path, 4)
    assert os.path.getsize(path) == 128 + 8 * 64
    assert (small.capacity, len(small), len(c), c.read_at(MAX)) == (4, 0, 0, None)
    small.push(5, b"x")
    assert c.read_at(5) == b"x"
    assert qz.VersionChain.reset(path, 16).capacity == 16
    assert os.path.getsize(path) == 128 + 16 * 64
    # The chain is now longer than `c` maps it: refused.
    for call, message in ((lambda: c.push(6, b"y"), "writing a version: LayoutMismatch"),
                          (lambda: c.read_at(6), "reading a version: LayoutMismatch"),
                          (lambda: c.clear(), "clearing: LayoutMismatch")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == message


@pytest.mark.parametrize("first", ["open", "constructor", "old holder"])
def test_a_chain_reset_killed_part_way_is_finished_by_the_next_caller(qz, path, tmp_path, first):
    capacity = 1 << 18  # 16 MiB: a reset takes long enough to be stopped inside
    old = qz.VersionChain(path, capacity)
    old.push(1, b"before")
    killed_inside_a_reset(f"qz.VersionChain.reset(path, {capacity})", path, str(tmp_path / "count"))
    assert old.current is None and old.read_at(1) is None  # reads see it emptied at once
    if first == "open":
        met = qz.VersionChain.open(path, capacity)
    elif first == "constructor":
        met = qz.VersionChain(path, capacity)
    else:
        met = old
    met.push(2, b"after")  # an old holder's push finishes the reset first
    assert (len(met), met.current) == (1, (2, b"after"))
    assert old.read_at(2) == b"after" and old.read_at(1) is None


@pytest.mark.parametrize("call", ["open", "constructor", "reset"])
def test_attaching_to_a_chain_beside_another_processes_resets_waits_for_them(qz, path, tmp_path, call):
    qz.VersionChain(path, 64)
    assert refused_beside_resets(qz.VersionChain, call, path, [64], tmp_path / "stop", rounds(3000, 300)) == []


def test_chain_damage_is_layout_mismatch(qz, path):
    c = qz.VersionChain(path, 4)
    c.push(1, b"a")
    c.push(2, b"b")
    with open(path, "r+b") as f:          # entry 0 points back at entry 1: a cycle
        f.seek(128 + 8)
        f.write((1).to_bytes(4, "little"))
    with pytest.raises(OSError) as raised:
        c.read_at(0)
    assert str(raised.value) == "reading a version: LayoutMismatch"
    with open(path, "r+b") as f:          # a front past the capacity
        f.seek(16)
        f.write((9).to_bytes(4, "little"))
    with pytest.raises(OSError) as raised:
        c.push(3, b"c")
    assert str(raised.value) == "writing a version: LayoutMismatch"


# ================================================================ observation

@pytest.mark.parametrize("make, calls, kinds, contended", [
    (lambda q, p: q.FenceClock(p, 1),
     lambda o: (o.register(), o.tick(0), o.merge(0, 1, 1), o.get_local(0), o.global_fence(), repr(o)),
     [0, 1, 1, 1, 2], 0),
    (lambda q, p: q.TimePointTile(p),
     lambda o: (o.insert(1, b"a"), o.at(0), o.at(1), o.visible_mask(1), o.visible(1), len(o)),
     [0, 1, 3, 0, 2], 0),
    (lambda q, p: q.VersionChain(p, 1),
     lambda o: (o.push(1, b"a"), pytest.raises(OSError, o.push, 2, b"b"), o.read_at(0), o.current),
     [0, 2, 1, 1, 0], 1),
])
def test_observed_operations_reach_the_statistics(qz, path, make, calls, kinds, contended):
    o = make(qz, path)
    with o.observe() as reg:
        calls(o)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:5] == kinds
    assert stats.contention_ops == contended

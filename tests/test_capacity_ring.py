"""CapacityRing: a ring resized while in use, by hand or by its own scanner, shared by path across processes."""

import os
import signal
import struct
import threading
import time

import pytest

from helpers import (DEADLINE, ConsumerElsewhere, Patience, finish_all, openers_come_and_go, order_consumer, order_producer,
                     rings_come_and_go, rounds, spawn, taken_in_order)


def slot(item, size=64):
    return item + bytes(size - len(item))


def family(path):
    base = os.path.basename(path)
    return sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith(base))


def backings(path):
    """The base names of the backings on disk (one peer directory each)."""
    return sorted(n[: -len(".peers.bin")] for n in family(path) if n.endswith(".peers.bin"))


def backings_named(path):
    """The base names of the backings the record names, and the first's."""
    with open(path + ".cap.gen.bin", "rb") as f:
        record = f.read(64 + 2 * 2112)
    first, morphs = struct.unpack_from("<QQ", record, 8)
    table = 64 + 2112 * (morphs % 2)
    count = struct.unpack_from("<I", record, table)[0]
    entries = [struct.unpack_from("<QQ", record, table + 32 * (1 + i)) for i in range(count + 1)]
    name = os.path.basename(path)

    def base(capacity, generation):
        return f"{name}.cap_{capacity}.bin" if generation == 2**64 - 1 else f"{name}.cap_{capacity}_g{generation}.bin"

    return sorted({base(first, 2**64 - 1)} | {base(c, g) for c, g in entries})


def backings_with_files(path):
    """The base names of the backings with any file on disk."""
    prefix = os.path.basename(path) + ".cap_"
    return sorted({n[: n.index(".bin", len(prefix)) + 4] for n in family(path) if n.startswith(prefix)})


@pytest.fixture
def ring(qz, ring_path):
    return qz.CapacityRing(ring_path, 8)


@pytest.fixture
def ends(ring):
    """The ring with one producer and one consumer registered."""
    return ring, ring.register_producer(), ring.register_consumer()


# ---------------------------------------------------------------- construction

def test_a_new_ring_makes_its_first_backing_and_record(qz, ring_path):
    r = qz.CapacityRing(ring_path, 64)
    assert family(ring_path) == ["ring.bin.cap.gen.bin", "ring.bin.cap_64.bin.mpmc.0.bin",
                                 "ring.bin.cap_64.bin.mpsc.0.bin", "ring.bin.cap_64.bin.peers.bin",
                                 "ring.bin.cap_64.bin.spsc.bin", "ring.bin.cap_64.bin.vyukov.bin"]
    assert (r.capacity, r.managed, r.stamped, r.ordering_mode, r.inversions) == (64, False, False, None, 0)
    assert (r.warm_capacity, r.warm_hits, r.stale_pops, r.pin_generation) == (None, 0, 0, 0)
    assert (r.sidecar_morphs, r.sidecar_prewarms) == (0, 0)
    assert repr(r) == "<quenzal.CapacityRing capacity=64>"
    with r as same:
        assert same is r
    assert r.capacity == 64


CAPACITY = "capacity must be a power of two and at least two"
COUNTS = "a ring needs at least one producer and one consumer"
NO_DEFAULT = "a managed capacity ring needs scan_interval_us; the library names no default"
NOT_MANAGED = "scan_interval_us is a managed ring's cadence; pass managed=True with it"
TOO_SHORT = "scan_interval_us must be at least one microsecond"

# Words of the record (path.cap.gen.bin): its morph count, and the pid of the
# process holding its lock (0: free).
MORPHS_AT, LOCK_AT = 16, 32


@pytest.mark.parametrize("kwargs, text", [
    ({"capacity": 3}, CAPACITY),
    ({"capacity": 0}, CAPACITY),
    ({"capacity": 1, "max_consumers": 0}, CAPACITY),
    ({"capacity": 8, "max_consumers": 0}, COUNTS),
    ({"capacity": 8, "max_producers": 0}, COUNTS),
    ({"capacity": 8, "managed": True}, NO_DEFAULT),
    ({"capacity": 8, "scan_interval_us": 100}, NOT_MANAGED),
    ({"capacity": 8, "scan_interval_us": 0}, NOT_MANAGED),
    ({"capacity": 8, "managed": True, "scan_interval_us": 0}, TOO_SHORT),
])
@pytest.mark.parametrize("how", ["constructor", "open"])
def test_impossible_rings_are_refused_before_any_file(qz, ring_path, kwargs, text, how):
    make = qz.CapacityRing if how == "constructor" else qz.CapacityRing.open
    with pytest.raises(ValueError) as raised:
        make(ring_path, **kwargs)
    assert str(raised.value) == text
    assert family(ring_path) == []


def test_open_attaches_only_and_follows_the_current_capacity(qz, ring_path):
    with pytest.raises(OSError) as raised:
        qz.CapacityRing.open(ring_path, 8)
    assert str(raised.value) == "attaching to the ring: Ring(IoError(NotFound))"
    r = qz.CapacityRing(ring_path, 8)
    r.morph_to(16)
    assert qz.CapacityRing.open(ring_path, 8).capacity == 16
    assert qz.CapacityRing(ring_path, 8).capacity == 16


def test_a_constructor_of_another_capacity_joins_the_ring_and_its_drop_leaves_nothing(qz, ring_path):
    # The record names the first backing (capacity 8): a constructor asking
    # for 16 attaches that one rather than build another beside it, which no
    # drop would remove; `open` of 16 finds no ring of that first capacity.
    r = qz.CapacityRing(ring_path, 8)
    p = r.register_producer()
    other = qz.CapacityRing(ring_path, 16)
    assert other.capacity == 8
    c = other.register_consumer()
    assert r.send(p, b"job")
    assert other.recv(c) == slot(b"job")
    assert backings_with_files(ring_path) == ["ring.bin.cap_8.bin"]
    with pytest.raises(OSError) as raised:
        qz.CapacityRing.open(ring_path, 16)
    assert str(raised.value) == "attaching to the ring: Ring(IoError(NotFound))"
    del r, other
    assert family(ring_path) == []


HOLDER = """
import sys, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 8)
print(r.capacity, flush=True)
sys.stdin.readline()  # killed before, or told to drop the ring
"""


def test_the_last_holder_anywhere_removes_every_file(qz, ring_path):
    # The first backing, the record, the current backing and superseded
    # ones (one still holding an item) stay while any handle in any process
    # holds the ring, a killed one's hold going with it; the last live
    # handle to go removes them all.
    r = qz.CapacityRing(ring_path, 8)
    p = r.register_producer()
    assert r.send(p, b"left behind")
    for capacity in (16, 32, 16):
        r.morph_to(capacity)
    holders = [spawn(HOLDER, ring_path) for _ in range(2)]
    assert [h.stdout.readline().strip() for h in holders] == ["16", "16"]
    named = backings_named(ring_path)
    assert len(named) >= 3 and set(named) <= set(backings(ring_path))
    del r
    holders[0].kill()
    holders[0].wait()
    # (A superseded backing no holder left holds may have gone with this
    # process's handle, as at any time.)
    assert backings_named(ring_path) == named and set(named) <= set(backings(ring_path))
    holders[1].stdin.write("\n")
    holders[1].stdin.flush()
    finish_all(holders[1:])
    assert family(ring_path) == []
    assert os.listdir(os.path.dirname(ring_path)) == []


# Names beside ring `jobs` that the ring never made, by what is planted there:
# a user's note, a symbolic link to a user's file, a FIFO, or another
# structure's live file (a HashMap holding one key). Some are names the ring's
# patterns would suggest: a capacity or generation the ring never had, a lane
# past its lane count, a part its backings lack, a marker or staging name
# that is no marker or image of it.
PLANTED = [
    ("jobs", "note"),
    ("jobs.cap.gen.bin.staging.1.1", "note"),
    ("jobs.cap.gen.bin.building", "note"),
    ("jobs.cap.gen.bin.old", "note"),
    ("jobs.cap_8.bin", "note"),
    ("jobs.cap_8.bin.frames.bin", "note"),
    ("jobs.cap_8.bin.ordering.bin", "note"),
    ("jobs.cap_8.bin.mpsc.7.bin", "note"),
    ("jobs.cap_8.bin.spsc.bin.building", "note"),
    ("jobs.cap_8.bin.peers.bin.bak", "note"),
    ("jobs.cap_128_g0.bin.vyukov.bin.staging.1.2", "note"),
    ("jobs.cap_128_g5.bin.peers.bin", "note"),
    ("jobs.cap_16_g0.bin.spsc.bin", "note"),
    ("jobs.cap_4096.bin.vyukov.bin", "link"),
    ("jobs.cap_128_g0.bin.mpmc.3.bin", "link"),
    ("jobs.cap_32_g0.bin.mpsc.0.bin", "fifo"),
    ("jobs.cap_999_g7.bin.spsc.bin", "map"),
    ("jobs.cap_64_g0.bin.peers.bin", "map"),
]


def plant(folder, name, kind):
    path = os.path.join(folder, name)
    if kind == "note":
        with open(path, "wb") as f:
            f.write(b"the user's own " + name.encode())
    elif kind == "link":
        os.symlink(os.path.join(folder, "user.txt"), path)
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        return path


def what_is_at(folder):
    """Every name in `folder`, with its link's target, or its bytes."""
    seen = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            seen[name] = ("link", os.readlink(path))
        elif not os.path.isfile(path):
            seen[name] = ("other",)
        else:
            with open(path, "rb") as f:
                seen[name] = ("file", f.read())
    return seen


def test_a_resize_and_the_last_drop_leave_every_file_the_ring_did_not_make(qz, tmp_path):
    folder = str(tmp_path)
    path = os.path.join(folder, "jobs")
    ring = qz.CapacityRing(path, 8)
    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send(p, b"job")
    ring.morph_to(128)
    assert ring.recv(c) == slot(b"job")
    ours = set(os.listdir(folder))
    with open(os.path.join(folder, "user.txt"), "wb") as f:
        f.write(b"the user's file")
    maps = []
    for name, kind in PLANTED:
        if map_path := plant(folder, name, kind):
            maps.append((map_path, qz.HashMap(map_path, 64, 8, 8)))
            maps[-1][1].insert(b"k" * 8, name[:8].encode())
    theirs = {name: seen for name, seen in what_is_at(folder).items() if name not in ours}
    # Another handle's first resize looks for what killed processes left;
    # then the last holder goes.
    other = qz.CapacityRing.open(path, 8)
    other.morph_to(256)
    other.morph_to(8)
    other.clear_warm()
    del ring, other
    assert what_is_at(folder) == theirs
    for map_path, _ in maps:
        assert qz.HashMap.open(map_path, 64, 8, 8).get(b"k" * 8) == os.path.basename(map_path)[:8].encode()


# What sits at one of the first backing's names refuses the constructor
# there (the files before it in the build are made first), by what it is.
REFUSING = [
    ("jobs.cap_8.bin.spsc.bin", "note", "opening the ring: Ring(LayoutMismatch)"),
    ("jobs.cap_8.bin.mpsc.0.bin", "link", "opening the ring: Ring(IoError(FilesystemLoop))"),
    ("jobs.cap_8.bin.vyukov.bin", "note", "opening the ring: Ring(LayoutMismatch)"),
    ("jobs.cap_8.bin.peers.bin", "map", "opening the ring: Ring(LayoutMismatch)"),
]


@pytest.mark.parametrize("name, kind, text", REFUSING)
def test_a_refused_constructor_leaves_nothing_it_made(qz, tmp_path, name, kind, text):
    folder = str(tmp_path)
    with open(os.path.join(folder, "user.txt"), "wb") as f:
        f.write(b"the user's file")
    held = plant(folder, name, kind) and qz.HashMap(os.path.join(folder, name), 64, 8, 8)
    before = what_is_at(folder)
    with pytest.raises(OSError) as raised:
        qz.CapacityRing(os.path.join(folder, "jobs"), 8)
    assert str(raised.value) == text
    assert what_is_at(folder) == before
    del held


def test_a_retired_backing_goes_without_what_is_not_its_own(ring, ring_path):
    # Backing g0 is drained and held by nobody after the second resize: the
    # third retires it and the housekeeping removes its files, not the names
    # beside them that its family has no file at.
    ring.morph_to(16)
    base = ring_path + ".cap_16_g0.bin"
    with open(base + ".frames.bin", "wb") as f:
        f.write(b"the user's own")
    os.symlink(ring_path + ".cap_8.bin.spsc.bin", base + ".ordering.bin")
    ring.morph_to(32)
    ring.morph_to(64)
    ring.clear_warm()
    assert [n for n in family(ring_path) if n.startswith("ring.bin.cap_16_g0.bin")] == [
        "ring.bin.cap_16_g0.bin.frames.bin", "ring.bin.cap_16_g0.bin.ordering.bin"]
    assert os.readlink(base + ".ordering.bin") == ring_path + ".cap_8.bin.spsc.bin"


# ---------------------------------------------------------------- resizing

def test_morphs_and_prewarms_name_their_backings_by_generation(ring, ring_path):
    ring.morph_to(8)  # the current capacity: nothing built, nothing counted
    assert (ring.pin_generation, backings(ring_path)) == (0, ["ring.bin.cap_8.bin"])
    ring.morph_to(16)
    ring.prewarm(32)
    assert ring.warm_capacity == 32
    assert backings(ring_path) == ["ring.bin.cap_16_g0.bin", "ring.bin.cap_32_g1.bin", "ring.bin.cap_8.bin"]
    ring.morph_to(32)
    assert (ring.capacity, ring.warm_hits, ring.warm_capacity, ring.pin_generation) == (32, 1, None, 2)
    assert repr(ring) == "<quenzal.CapacityRing capacity=32>"
    # Both superseded backings were empty: the next morph retires the one
    # nobody holds, whose files go at the next housekeeping (here
    # clear_warm), and the first stays on disk for open.
    ring.morph_to(64)
    assert "ring.bin.cap_16_g0.bin" in backings(ring_path)
    ring.clear_warm()
    assert backings(ring_path) == ["ring.bin.cap_32_g1.bin", "ring.bin.cap_64_g2.bin", "ring.bin.cap_8.bin"]


def test_a_warm_backing_never_used_goes_with_its_files(ring, ring_path):
    ring.prewarm(16)
    ring.prewarm(16)
    assert backings(ring_path) == ["ring.bin.cap_16_g0.bin", "ring.bin.cap_8.bin"]
    ring.prewarm(32)
    assert (ring.warm_capacity, backings(ring_path)) == (32, ["ring.bin.cap_32_g1.bin", "ring.bin.cap_8.bin"])
    ring.clear_warm()
    assert (ring.warm_capacity, backings(ring_path)) == (None, ["ring.bin.cap_8.bin"])


@pytest.mark.parametrize("method", ["morph_to", "prewarm"])
@pytest.mark.parametrize("capacity", [24, 3, 1, 0])
def test_a_capacity_that_is_no_power_of_two_is_refused(ring, method, capacity):
    with pytest.raises(ValueError) as raised:
        getattr(ring, method)(capacity)
    assert str(raised.value) == CAPACITY
    assert ring.capacity == 8


def test_items_sent_before_a_morph_come_out_first(ends):
    r, p, c = ends
    assert r.send_many(p, [bytes([i]) for i in range(5)]) == 5
    r.morph_to(32)
    assert r.send_many(p, [bytes([i]) for i in range(5, 40)]) == 32  # stops at the first refusal
    got = r.recv_many(c, 100)
    assert got == [slot(bytes([i])) for i in range(37)]
    assert r.stale_pops == 5
    assert r.recv(c) is None and r.recv_many(c, 4) == []


def test_every_handle_follows_a_morph_and_keeps_its_ids(qz, ring_path):
    a = qz.CapacityRing(ring_path, 8)
    b = qz.CapacityRing(ring_path, 8)
    p, c = b.register_producer(), a.register_consumer()
    assert b.send(p, b"old")
    a.morph_to(64)
    assert b.capacity == 64
    assert all(b.send(p, bytes([i])) for i in range(40))
    assert a.recv(c) == slot(b"old")
    assert a.recv_many(c, 64) == [slot(bytes([i])) for i in range(40)]


def test_a_resize_leaves_each_lane_with_its_consumer(qz, ring_path):
    # Once each consumer has received, consumer 0 drains producer 0's lane
    # and consumer 1 producer 1's: after each resize consumer 1 takes what
    # producer 1 sent though consumer 0 makes no call.
    r = qz.CapacityRing(ring_path, 8, 2, 2)
    producers = [r.register_producer(), r.register_producer()]
    consumers = [r.register_consumer(), r.register_consumer()]

    def three_each(k):
        for p in producers:
            assert r.send_many(p, [struct.pack("<QQ", p, k + i) for i in range(3)]) == 3

    def taken(q):
        return [struct.unpack_from("<QQ", x) for x in r.recv_many(q, 64)]

    three_each(0)
    assert [taken(q) for q in consumers] == [[(0, 0), (0, 1), (0, 2)], [(1, 0), (1, 1), (1, 2)]]
    for k, capacity in ((3, 16), (6, 32), (9, 8)):
        r.morph_to(capacity)
        three_each(k)
        assert taken(consumers[1]) == [(1, k), (1, k + 1), (1, k + 2)]
    assert taken(consumers[0]) == [(0, k) for k in range(3, 12)]


# ---------------------------------------------------------------- items and registrations

def test_send_refuses_what_no_slot_holds(ends):
    r, p, _ = ends
    with pytest.raises(OSError) as raised:
        r.send(p, bytes(65))
    assert str(raised.value) == "sending: PayloadTooLarge"
    with pytest.raises(OSError) as raised:
        r.send_many(p, [b"x", bytes(65)])
    assert str(raised.value) == "sending: PayloadTooLarge"
    with pytest.raises(TypeError) as raised:
        r.send(p, "text")
    assert str(raised.value) == "'str' object is not an instance of 'bytes'"


def test_ids_grow_the_lanes_and_consumers_run_out(qz, ring_path):
    r = qz.CapacityRing(ring_path, 8, max_producers=2)
    assert [r.register_producer() for _ in range(3)] == [0, 1, 2]
    assert "ring.bin.cap_8.bin.mpsc.2.bin" in family(ring_path)
    assert [r.register_consumer() for _ in range(256)] == list(range(256))
    with pytest.raises(OSError) as raised:
        r.register_consumer()
    assert str(raised.value) == "registering a consumer: TooManyConsumers"


def test_ordering_mode_needs_stamps_and_survives_a_morph(qz, ring_path, ring):
    with pytest.raises(OSError) as raised:
        ring.set_ordering_mode("merge_strict")
    assert str(raised.value) == "setting the ordering mode: NotStamped"
    with pytest.raises(ValueError) as raised:
        ring.set_ordering_mode("merge")
    assert str(raised.value) == "unknown ordering mode merge, expected unordered, merge_by_stamp or merge_strict"
    s = qz.CapacityRing(ring_path + ".s", 8, stamped=True)
    assert (s.stamped, s.ordering_mode, s.inversions) == (True, "unordered", 0)
    s.set_ordering_mode("merge_by_stamp")
    p, c = s.register_producer(), s.register_consumer()
    assert s.send(p, b"a")
    s.morph_to(16)
    assert (s.ordering_mode, s.inversions) == ("merge_by_stamp", 0)
    assert s.send(p, b"b")
    assert [s.recv(c), s.recv(c)] == [slot(b"a", 56), slot(b"b", 56)]
    assert qz.CapacityRing.open(ring_path + ".s", 8, stamped=True).ordering_mode == "merge_by_stamp"


@pytest.mark.parametrize("join", ["open", "constructor"])
def test_a_handle_asking_no_stamps_of_a_stamped_ring_keeps_to_its_stamps(qz, ring_path, join):
    # A handle made without stamped=True on a ring built stamped attaches
    # its stamps: the backings its resizes build carry them too, so the
    # stamped handles follow them, and its items reach them whole.
    s = qz.CapacityRing(ring_path, 8, 2, 2, stamped=True)
    plain = (qz.CapacityRing.open if join == "open" else qz.CapacityRing)(ring_path, 8, 2, 2)
    assert (plain.stamped, plain.ordering_mode) == (True, "unordered")
    p, q, c = s.register_producer(), plain.register_producer(), s.register_consumer()
    assert plain.send(q, b"before")
    for capacity in (16, 32):
        plain.morph_to(capacity)
        assert s.send(p, b"%d" % capacity) and plain.send(q, b"plain %d" % capacity)
    with pytest.raises(OSError) as raised:
        plain.send(q, bytes(57))
    assert str(raised.value) == "sending: PayloadTooLarge"
    assert s.capacity == 32
    assert sorted(s.recv(c) for _ in range(5)) == sorted(
        slot(x, 56) for x in (b"before", b"16", b"plain 16", b"32", b"plain 32"))
    assert s.recv(c) is None


def test_a_damaged_record_raises_instead_of_crashing(qz, ring_path, ends):
    r, p, _ = ends
    with open(ring_path + ".cap.gen.bin", "r+b") as f:
        # Both tables: an entry count of 200; then a new morph count.
        for table in (64, 64 + 2112):
            f.seek(table)
            f.write(struct.pack("<I", 200))
        f.seek(16)
        f.write(struct.pack("<Q", 1))
    with pytest.raises(OSError) as raised:
        r.send(p, b"x")
    assert str(raised.value) == "sending: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        r.morph_to(16)
    assert str(raised.value) == "resizing: Ring(LayoutMismatch)"
    with pytest.raises(OSError) as raised:
        qz.CapacityRing.open(ring_path, 8)
    assert str(raised.value) == "attaching to the ring: Ring(LayoutMismatch)"


# ---------------------------------------------------------------- processes

# Children sleep a moment when the ring is full (or empty) for them. The
# morphing phase ends when the test writes the file P + ".morphed"; a
# receiver's bound (minutes) counts from then, and every child stops after
# ten minutes, or once the test that started it is gone.
CHILD = """
import os, struct, sys, time, _quenzal
parent = os.getppid()
started = time.monotonic()

def go_on(what):
    assert os.getppid() == parent and time.monotonic() - started < 600, ("gave up", what)

seen_morphed = None

def morphed_for(path):
    # Seconds since this child first saw the morphing phase over (0 before).
    global seen_morphed
    if seen_morphed is None and os.path.exists(path + ".morphed"):
        seen_morphed = time.monotonic()
    return 0.0 if seen_morphed is None else max(time.monotonic() - seen_morphed, 1e-9)
"""

PRODUCER = CHILD + """
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
me = r.register_producer()
n = int(sys.argv[2])
# With a count file (the morpher's attempts so far), the items go in twenty
# stages, each once the morpher is two attempts further: the morphs meet the
# stream however the processes are scheduled.
count = os.open(sys.argv[3], os.O_RDONLY) if len(sys.argv) > 3 else None
step = n // 20
print("ready", flush=True)
i = 0
while i < n:
    if count is not None and i % step == 0:
        while struct.unpack("<Q", os.pread(count, 8, 0))[0] < 2 * (i // step) and morphed_for(sys.argv[1]) == 0:
            go_on(("stage", i))
            time.sleep(0.0005)
    if r.send(me, struct.pack("<Q", i)):
        i += 1
    else:
        go_on(("sent", i))
        time.sleep(0.0002)
print("done", flush=True)
"""

CONSUMER = CHILD + """
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
me = r.register_consumer()  # before anything is sent
n = int(sys.argv[2])
print("ready", flush=True)
got = []
while len(got) < n and morphed_for(sys.argv[1]) < 180:
    go_on(("received", len(got)))
    items = r.recv_many(me, 64)
    got.extend(struct.unpack_from("<Q", item)[0] for item in items)
    if not items:
        time.sleep(0.0002)
print("ok" if got == list(range(n)) else "bad %d %r" % (len(got), got[:20]), flush=True)
"""

MORPHER = CHILD + """
r = _quenzal.CapacityRing.open(sys.argv[1], 64)
print("ready", flush=True)
i = 0
while morphed_for(sys.argv[1]) == 0:
    go_on(("morphs", i))
    try:
        r.morph_to((128, 256, 64)[i % 3])
    except OSError as e:  # a consumer far behind keeps the table full
        # (or the record's lock is held by morphers kept off the processor)
        assert str(e) in ("resizing: Ring(Full)", "resizing: Ring(IoError(TimedOut))"), e
    i += 1
"""


def end_morphing(path):
    """Ends the morphing phase: morphers stop, receivers' bounds start."""
    with open(path + ".morphed", "wb"):
        pass


def test_processes_lose_nothing_while_a_third_morphs(qz, ring_path):
    r = qz.CapacityRing(ring_path, 64)
    n = 60000
    count = ring_path + ".morphs"
    with open(count, "wb") as f:
        f.write(bytes(8))
    consumer = spawn(CONSUMER, ring_path, n)
    assert consumer.stdout.readline().strip() == "ready"
    producer = spawn(PRODUCER, ring_path, n, count)
    assert producer.stdout.readline().strip() == "ready"
    morphs = 0
    fd = os.open(count, os.O_WRONLY)
    patience = Patience("the producer's twenty stages")
    try:
        while morphs < 2 * 20 and producer.poll() is None:
            try:
                r.morph_to((128, 256, 64)[morphs % 3])
            except OSError as e:  # a consumer far behind keeps the table full
                assert str(e) == "resizing: Ring(Full)"
            morphs += 1
            os.pwrite(fd, struct.pack("<Q", morphs), 0)
            patience.wait(lambda: f"{morphs} morphs")
    finally:
        os.close(fd)
        end_morphing(ring_path)
    out, err = consumer.communicate(timeout=DEADLINE + 180)
    # Whether a receive met a superseded backing depends on scheduling (a
    # consumer that keeps up never does): only the items are checked here.
    assert out.strip() == "ok", err
    assert producer.wait(timeout=DEADLINE) == 0
    # On disk: the backings the record lists, and the first.
    r.morph_to(64)
    r.morph_to(128)
    r.clear_warm()
    assert len(backings(ring_path)) <= 3 and "ring.bin.cap_64.bin" in backings(ring_path)


def test_a_morpher_killed_again_and_again_loses_nothing(qz, ring_path):
    r = qz.CapacityRing(ring_path, 64)
    n = 20000
    consumer = spawn(CONSUMER, ring_path, n)
    assert consumer.stdout.readline().strip() == "ready"
    producer = spawn(PRODUCER, ring_path, n)
    try:
        for round in range(20):
            morpher = spawn(MORPHER, ring_path)
            assert morpher.stdout.readline().strip() == "ready"
            time.sleep(0.005 + 0.001 * round)
            os.kill(morpher.pid, signal.SIGKILL)
            morpher.wait()
        try:
            r.morph_to(64)  # takes the record's lock over if the last one died holding it
        except OSError as e:  # a consumer far behind keeps the table full
            assert str(e) == "resizing: Ring(Full)"
    finally:
        end_morphing(ring_path)
    # The consumer may have taken every item before this test read "ready"
    # (a busy machine): its result then waits in the reader that read that
    # line, where communicate() does not look.
    result = consumer.stdout.readline().strip()
    _, err = consumer.communicate(timeout=DEADLINE + 180)
    assert result.startswith("ok"), (result, err)
    assert producer.wait(timeout=DEADLINE) == 0
    # What the killed morphers built, held or cut short goes with a fresh
    # handle's first morph: the backings the record names stay, and the first.
    r.clear_warm()
    fresh = qz.CapacityRing.open(ring_path, 64)
    fresh.morph_to(256)
    fresh.clear_warm()
    assert backings_with_files(ring_path) == backings_named(ring_path)


IDLER = """
import os, sys, time, _quenzal
r = _quenzal.CapacityRing.open(sys.argv[1], 8)
print(r.capacity, flush=True)  # followed: it holds the current backing
parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
while os.getppid() == parent and time.monotonic() < end:
    time.sleep(0.05)
"""


def test_a_backing_a_killed_idle_handle_held_goes_with_the_next_morph(qz, ring_path):
    r = qz.CapacityRing(ring_path, 8)
    r.morph_to(16)
    idler = spawn(IDLER, ring_path)
    assert idler.stdout.readline() == "16\n", idler.stderr.read()
    # The backing it holds leaves the record by the grace, its files kept
    # while it lives.
    for i in range(34):
        r.morph_to((32, 64)[i % 2])
    r.clear_warm()
    held = "ring.bin.cap_16_g0.bin"
    assert held not in backings_named(ring_path) and held in backings(ring_path)
    idler.send_signal(signal.SIGKILL)
    idler.wait()
    # A later morph removes it: a handle's first, or one at every sixteenth
    # count of the record.
    qz.CapacityRing.open(ring_path, 8).morph_to(128)
    r.clear_warm()
    assert backings_with_files(ring_path) == backings_named(ring_path)


def test_a_consumer_takes_everything_while_morphers_keep_coming(qz, ring_path):
    # Three processes morph as fast as they can until the consumer has every
    # item: it must get them all while the morphs go on, in order.
    r = qz.CapacityRing(ring_path, 64)
    n = 20000
    morphers = [spawn(MORPHER, ring_path) for _ in range(3)]
    for m in morphers:
        assert m.stdout.readline().strip() == "ready"
    consumer = spawn(CONSUMER, ring_path, n)
    producer = None
    try:
        assert consumer.stdout.readline().strip() == "ready"
        producer = spawn(PRODUCER, ring_path, n)
        out = consumer.stdout.readline().strip()
        assert out == "ok" and all(m.poll() is None for m in morphers), (out, [m.poll() for m in morphers])
    finally:
        end_morphing(ring_path)
    for p in (consumer, producer, *morphers):
        _, err = p.communicate(timeout=DEADLINE)
        assert p.returncode == 0, err


MORPHER_2X2 = CHILD + """
r = _quenzal.CapacityRing.open(sys.argv[1], 64, 2, 2)
print("ready", flush=True)
i = 0
while morphed_for(sys.argv[1]) == 0:
    go_on(("morphs", i))
    try:
        r.morph_to((128, 256, 64, 32)[i % 4])
    except OSError as e:  # a consumer far behind keeps the table full
        assert str(e) in ("resizing: Ring(Full)", "resizing: Ring(IoError(TimedOut))"), e
    i += 1
"""


def test_each_consumer_takes_each_producers_items_in_order_while_a_process_resizes(qz, ring_path):
    # Two producers, two consumers (consumer 0 sleeps 2 ms between its
    # calls) and a morpher, each a process.
    geometry = (64, 2, 2)
    r = qz.CapacityRing(ring_path, *geometry)
    consumers = [order_consumer("CapacityRing", ring_path, geometry, "consumer", pause) for pause in (0.002, 0.0)]
    morpher = spawn(MORPHER_2X2, ring_path)
    assert morpher.stdout.readline().strip() == "ready"
    n = rounds(6000, 600)
    producers = [order_producer("CapacityRing", ring_path, geometry, p, n) for p in (0, 1)]
    try:
        taken_in_order(ring_path, consumers, {0: n, 1: n})
    finally:
        end_morphing(ring_path)
    finish_all([*producers, morpher])


def test_producers_that_come_and_go_or_are_killed_while_a_process_resizes(qz, ring_path):
    # Openers register a producer each, send and drop the ring or are
    # killed holding their id; ids are handed out again, on backings a
    # resize makes, past the lanes the ring was built with. Every item
    # acknowledged arrives once, each producer's in order.
    geometry = (64, 2, 2)
    r = qz.CapacityRing(ring_path, *geometry)
    consumers = [order_consumer("CapacityRing", ring_path, geometry) for _ in range(2)]
    morpher = spawn(MORPHER_2X2, ring_path)
    assert morpher.stdout.readline().strip() == "ready"
    openers, per_tag = openers_come_and_go("CapacityRing", ring_path, geometry)
    try:
        taken_in_order(ring_path, consumers, per_tag, while_waiting=openers)
    finally:
        end_morphing(ring_path)
    finish_all([morpher])


STEPPED_PRODUCER = CHILD + """
# One step a line, answered with the same line once done: "open" opens the
# ring and registers a producer, "send" sends the next two items (tag, seq),
# "drop" drops the ring, which gives the id back on every backing.
tag, seq, r = int(sys.argv[2]), 0, None
for line in sys.stdin:
    go_on(line)
    if line == "open\\n":
        r = _quenzal.CapacityRing.open(sys.argv[1], 8)
        me = r.register_producer()
    elif line == "send\\n":
        assert r.send_many(me, [struct.pack("<QQ", tag, seq + k) for k in range(2)]) == 2
        seq += 2
    else:
        r = None
    print(line, end="", flush=True)
"""


def test_producers_that_leave_a_backing_a_resize_then_removes_report_nothing(qz, ring_path, capfd):
    # Each round: two producer processes open the ring and send into the
    # current backing, the second publishing a lane there after the first
    # last looked; a resize moves both onto a newer backing; the consumer
    # drains the one they left, which the next resize retires and the
    # housekeeping removes; then they drop the ring, giving their ids back
    # on every backing they reached. Every item arrives once and in order,
    # and no process says items may not be received.
    r = qz.CapacityRing(ring_path, 8)
    c = r.register_consumer()
    producers = [spawn(STEPPED_PRODUCER, ring_path, tag) for tag in range(2)]
    got = {0: [], 1: []}
    sizes = iter([16, 32, 64, 128] * 3)

    def step(what, children=producers):
        for child in children:
            child.stdin.write(what + "\n")
            child.stdin.flush()
            if child.stdout.readline() != what + "\n":
                child.wait(DEADLINE)
                pytest.fail(f"producer {producers.index(child)} failed to {what}: {child.stderr.read()}")

    def take():
        for item in r.recv_many(c, 64):
            tag, seq = struct.unpack_from("<QQ", item)
            got[tag].append(seq)

    for _ in range(3):
        r.morph_to(next(sizes))
        for child in producers:
            step("open", [child])
            step("send", [child])
        r.morph_to(next(sizes))
        step("send")
        take()
        r.morph_to(next(sizes))
        r.clear_warm()
        step("drop")
    for child in producers:
        child.stdin.close()
    errs = [child.communicate(timeout=DEADLINE)[1] for child in producers]
    assert [child.returncode for child in producers] == [0, 0] and errs == ["", ""], errs
    take()
    assert got == {0: list(range(12)), 1: list(range(12))}
    assert "quenzal: " not in capfd.readouterr().err


def register(handle, ids):
    try:
        ids.append(handle.register_producer())
    except OSError as e:
        ids.append(e)


def test_producers_registered_while_a_resize_is_under_way_share_no_id_and_give_theirs_back(qz, ring_path):
    # The morpher is stopped while it holds the record's lock, inside a
    # resize, before or after it read the ids it carries onto the backing it
    # installs. A producer registers meanwhile (in a thread: it may wait for
    # the lock), the morpher goes on, and a handle opened after the resize
    # registers another, before any other handle follows the record: the
    # two live producers never hold one id. Both handles are dropped each
    # round, and their ids come free on every backing, also those the
    # resizes carried them onto: ids stay low.
    geometry = (64, 2, 2)
    r = qz.CapacityRing(ring_path, *geometry)
    q = r.register_consumer()
    morpher = spawn(MORPHER_2X2, ring_path)
    assert morpher.stdout.readline().strip() == "ready"
    record = os.open(ring_path + ".cap.gen.bin", os.O_RDONLY)
    word = lambda offset: struct.unpack("<Q", os.pread(record, 8, offset))[0]
    draining, round_on, caught = threading.Event(), threading.Lock(), 0

    def drain():  # between rounds: resizes need the superseded backings drained
        while not draining.is_set():
            with round_on:
                r.recv_many(q, 64)
            time.sleep(0.001)

    drainer = threading.Thread(target=drain)
    drainer.start()
    try:
        patience = Patience("the morpher caught inside a resize")
        while caught < rounds(40, 4):
            with round_on:  # the drainer's handle would carry the first id itself
                os.kill(morpher.pid, signal.SIGSTOP)
                os.waitpid(morpher.pid, os.WUNTRACED)
                at = word(MORPHS_AT)
                if word(LOCK_AT) == 0:  # the record's lock is free: not inside a resize
                    os.kill(morpher.pid, signal.SIGCONT)
                    patience.wait(lambda: f"caught {caught}")
                    continue
                caught += 1
                patience = Patience("the morpher caught inside a resize")
                a, ids = qz.CapacityRing.open(ring_path, *geometry), []
                registering = threading.Thread(target=register, args=(a, ids))
                registering.start()
                time.sleep(0.005)  # a registration that does not wait is done by now
                os.kill(morpher.pid, signal.SIGCONT)
                registering.join()
                assert isinstance(ids[0], int), ids[0]
                while word(LOCK_AT) != 0 and word(MORPHS_AT) == at:  # the resize ends
                    patience.wait(lambda: f"caught {caught}")
                b = qz.CapacityRing.open(ring_path, *geometry)
                ids.append(b.register_producer())
            for handle, me in zip((a, b), ids):
                assert handle.send(me, struct.pack("<Q", me))
            assert ids[0] != ids[1], f"round {caught}: both producers hold id {ids[0]}"
            assert max(ids) < 16, f"round {caught}: ids {ids}: dropped handles' ids were not given back"
            del a, b
    finally:
        draining.set()
        drainer.join()
        os.kill(morpher.pid, signal.SIGCONT)
        os.close(record)
        end_morphing(ring_path)
    finish_all([morpher])


@pytest.mark.parametrize("holder", ["live", "killed"])
def test_a_registration_waits_for_the_records_lock_within_its_bound(qz, ring_path, holder):
    # A resizer holds the record's lock while it carries the ids: one that
    # stays alive past the bound makes a registration fail, nothing taken;
    # one killed -9 inside a resize has its lock taken over.
    r = qz.CapacityRing(ring_path, 8)
    other = spawn("import sys; sys.stdin.readline()")
    if holder == "killed":
        other.kill()
        other.wait()
    record = os.open(ring_path + ".cap.gen.bin", os.O_RDWR)
    try:
        os.pwrite(record, struct.pack("<Q", other.pid), LOCK_AT)
        if holder == "live":
            with pytest.raises(OSError, match=r"^registering a producer: Ring\(IoError\(TimedOut\)\)$"):
                r.register_producer()
            os.pwrite(record, struct.pack("<Q", 0), LOCK_AT)  # the resizer lets go
        assert r.register_producer() == 0
    finally:
        os.close(record)
        if holder == "live":
            finish_all([other])


def plant_lane_markers(path, capacity, producer, builder):
    """The creation markers of `producer`'s two lane files on the first
    backing, as a registrant that built them leaves them, naming
    `builder`."""
    for shape in ("mpsc", "mpmc"):
        with open(f"{path}.cap_{capacity}.bin.{shape}.{producer}.bin.building", "wb") as f:
            f.write(builder)


REGISTERS = """
import sys, _quenzal
ring = _quenzal.CapacityRing.open(sys.argv[1], 8)
print("registering", flush=True)
print(ring.register_producer(), flush=True)
"""

OTHERS_CALLS = """
import sys, _quenzal
ring = _quenzal.CapacityRing.open(sys.argv[1], 8)
held = _quenzal.CapacityRing.open(sys.argv[1], 8)
held.register_consumer()
del held  # its give-back takes the record's lock too
print(ring.register_consumer(), flush=True)
ring.morph_to(16)
print(ring.capacity, flush=True)
"""


def test_a_registration_waiting_on_lane_files_under_construction_holds_nobody_else_up(qz, ring_path):
    # The markers name a live builder that never finishes, so the registrant
    # waits them out (its bound, twice). It waits without the record's lock:
    # another process's registrations, give-back and resize, whose own bound
    # is shorter than that wait, go through meanwhile.
    ring = qz.CapacityRing(ring_path, 8)
    assert ring.register_producer() == 0
    plant_lane_markers(ring_path, 8, 1, str(os.getpid()).encode())
    registrant = spawn(REGISTERS, ring_path, env={"QUENZAL_WAIT_BOUND_MS": "1000"})
    assert registrant.stdout.readline() == "registering\n"
    time.sleep(0.3)  # the registrant meets the markers
    others = spawn(OTHERS_CALLS, ring_path, env={"QUENZAL_WAIT_BOUND_MS": "400"})
    outs = finish_all([others, registrant])
    assert outs[0].split() == ["0", "16"]
    assert outs[1].split() == ["1"]


def test_a_lane_marker_whose_builder_is_gone_is_taken_over_at_once(qz, ring_path):
    ring = qz.CapacityRing(ring_path, 8)
    assert ring.register_producer() == 0
    gone = spawn("pass")
    finish_all([gone])
    plant_lane_markers(ring_path, 8, 1, str(gone.pid).encode())
    start = time.monotonic()
    assert ring.register_producer() == 1
    assert time.monotonic() - start < 4  # not the 5-second bound twice
    assert not [n for n in family(ring_path) if n.endswith(".building")]


# ---------------------------------------------------------------- the scanner

def test_a_managed_ring_kept_full_doubles_after_the_gap(qz, ring_path):
    # Filled before a scanner looks at it: a scan of the empty ring after the
    # gap (a test thread kept off the processor) would halve it first.
    filler = qz.CapacityRing(ring_path, 64)
    p = filler.register_producer()
    filler.register_consumer()
    assert filler.send_many(p, [b"x"] * 58) == 58  # 90 percent
    start = time.monotonic()  # the gap runs from the scanner's start
    r = qz.CapacityRing.open(ring_path, 64, managed=True, scan_interval_us=2000)
    assert r.managed
    while r.sidecar_morphs == 0 and time.monotonic() - start < 60:
        time.sleep(0.005)
    assert time.monotonic() - start >= 0.09
    # The items stay in the first backing, so 100 ms after the doubling the
    # scanner halves the empty new one: a test kept off the processor that
    # long sees that too (and nothing after it: 64 slots are not halved).
    # Resizes are 100 ms apart: two readings in a row that agree are one state.
    while True:
        seen = (r.capacity, r.sidecar_morphs)
        if seen == (r.capacity, r.sidecar_morphs):
            break
    assert seen in ((128, 1), (64, 2))


def test_dropping_a_managed_ring_stops_its_scanner_at_once(qz, ring_path):
    r = qz.CapacityRing(ring_path, 64, managed=True, scan_interval_us=60_000_000)
    time.sleep(0.01)
    start = time.monotonic()
    del r
    assert time.monotonic() - start < 30  # not a wait for the minute-long scan


# ---------------------------------------------------------------- consumers that come and go

def resizing(ring, capacities=(16, 32, 8, 64)):
    """A resizer for consumers_come_and_go: `ring` through `capacities` in
    turn, a moment apart, until `stop` is set."""

    def resize(stop):
        i = 0
        while not stop.is_set():
            try:
                ring.morph_to(capacities[i % len(capacities)])
            except OSError as e:  # consumers far behind keep the table full
                assert str(e) == "resizing: Ring(Full)"
            i += 1
            time.sleep(0.0005)

    return resize


@pytest.mark.parametrize("elsewhere", [False, True], ids=["threads", "a consumer process"])
def test_consumers_coming_and_going_beside_resizes_take_each_item_once_in_order(qz, ring_path, elsewhere):
    # Consumers registered after a resize drain the backings older than
    # them beside each other (on threads here, or one of them in a process
    # of its own): each item comes out once, and each registration takes
    # each producer's items in the order sent.
    keeper = qz.CapacityRing(ring_path, 8, 2, 2)
    other = ConsumerElsewhere(ring_path, """
        def begin():
            return ring_session(lambda: _quenzal.CapacityRing.open(path, 8, 2, 2))
    """) if elsewhere else None
    rings_come_and_go(lambda: qz.CapacityRing.open(ring_path, 8, 2, 2), rounds(6000, 1000), beside=resizing(keeper),
                      consumers=1 if elsewhere else 2, elsewhere=other)


def test_consumers_coming_and_going_while_scanners_resize_take_each_item_once_in_order(qz, ring_path):
    # The same with the resizes the scanners of the producers' and
    # consumers' own handles make: consumers that take less than the
    # producers send fill the ring, which doubles every 100 ms.
    keeper = qz.CapacityRing(ring_path, 64, 2, 2)
    rings_come_and_go(lambda: qz.CapacityRing.open(ring_path, 64, 2, 2, managed=True, scan_interval_us=200),
                      rounds(3000, 600), pause=0.0005)
    assert keeper.capacity > 64

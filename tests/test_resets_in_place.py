"""What the kinds that a static reset rewrites in place (HandleTable,
VersionChain, TimePointTile, TopologyMap, BlockedBloomFilter, OwnerLease,
and Universal's state file) meet at a path: a file of another kind, or of
no kind, is refused by the constructor, open and reset with the whole error
text, nothing written into it and no side file left; so is anything at the
name of the calls' ledger beside the path that is no ledger of those calls;
a damaged file of the kind's own (its tag read right) is still mended by a
reset; and a reset that races another process's resets answers the
structure it made."""

import os
import signal
import struct

import pytest

from helpers import FOREIGN as USERS_FILES, finish, gone_pid, plant_foreign, raised, refused_beside_resets, rounds, \
    run, spawn, stop_inside, what_stands_at

SLOT0 = 1 << 32  # a new table's first handle


class Kind:
    """One kind: how it is made, opened and reset at a path, the file it
    keeps there (the path, or the state file beside it), that file's length,
    the noun of its error contexts, and a call that shows a structure works
    (answering what an empty one answers)."""

    def __init__(self, name, args, noun, length, works, suffix=""):
        self.name, self.args, self.noun, self.length, self.works, self.suffix = name, args, noun, length, works, suffix

    def cls(self, qz):
        return getattr(qz, self.name)

    def make(self, qz, path):
        return self.cls(qz)(path, *self.args)

    def open(self, qz, path):
        return self.cls(qz).open(path, *self.args)

    def reset(self, qz, path):
        return self.cls(qz).reset(path, *self.args)

    def __repr__(self):
        return self.name


def lease_works(lease):
    return lease.try_acquire() and lease.read() == b""


KINDS = [
    Kind("HandleTable", [64], "table", 64 + 64 * 64, lambda t: t.insert(b"x") == SLOT0),
    Kind("VersionChain", [8], "chain", 128 + 8 * 64, lambda c: c.push(1, b"x") is None and c.current == (1, b"x")),
    Kind("TimePointTile", [], "tile", 1088, lambda t: t.insert(1, b"x") == 0),
    Kind("TopologyMap", [8], "topology", 64 + 8 * 8 * 8, lambda t: t.record_send(1, 2) == 1 and t.total_sends == 1),
    Kind("BlockedBloomFilter", [1024, 3], "filter", 64 + 2 * 64, lambda f: f.insert(b"x") is None and b"x" in f),
    Kind("OwnerLease", [], "lease", 128, lease_works),
    Kind("Universal", [8], "set", 64, lambda s: s.insert(7) is None and s.snapshot() == [7], ".state.bin"),
]
GATED = KINDS[:5]  # the kinds whose calls pass the reset gate and keep a resetter word


def text_file(size):
    def make(qz, path):
        with open(path, "wb") as f:
            f.write((b"my notes, one line after another\n" * (size // 33 + 1))[:size])
        return lambda: None
    return make


# Live structures of other kinds, each answering what its own handle reads.
def live_cell(qz, path):
    c = qz.Cell(path, 8)
    c.set(b"cccccccc")
    return c.get


def live_region(qz, path):
    r = qz.Region(path, 4, 16)
    slot = r.allocate(b"r" * 16)
    return lambda: (slot, r.get(slot))


def live_hash_map(qz, path):
    m = qz.HashMap(path, 64, 8, 8)
    m.insert(b"k" * 8, b"v" * 8)
    return lambda: (m.get(b"k" * 8), len(m))


def live_btree(qz, path):
    m = qz.BTreeMap(path, 8, 8, 4)
    m.insert(b"k" * 8, b"vvvv")
    return lambda: (m.get(b"k" * 8), len(m))


# A user's text shorter than the kind's file, as long, and longer; live
# structures of other kinds, their handles kept open.
FOREIGN = {
    "text, half as long": lambda kind: text_file(kind.length // 2),
    "text, as long": lambda kind: text_file(kind.length),
    "text, three times as long": lambda kind: text_file(kind.length * 3),
    "a live Cell": lambda kind: live_cell,
    "a live Region": lambda kind: live_region,
    "a live HashMap": lambda kind: live_hash_map,
    "a live BTreeMap": lambda kind: live_btree,
}


def contents(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


@pytest.mark.parametrize("foreign", FOREIGN)
@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_a_file_of_another_kind_is_refused_and_left_byte_for_byte(qz, tmp_path, kind, foreign):
    path = str(tmp_path / "x")
    at = path + kind.suffix
    reads = FOREIGN[foreign](kind)(qz, at)
    before, read = contents(tmp_path), reads()
    shorter = len(before[os.path.basename(at)]) < kind.length
    if kind.name == "OwnerLease":
        made = (ValueError, "opening the lease: the file is a lease of another shape") if shorter else \
            (OSError, "opening the lease: timed out")
        opened = (ValueError, "attaching to the lease: the file is a lease of another shape")
        reset = (ValueError, "resetting the lease: the file is a lease of another shape")
    else:
        # The road waits out a longer file of another kind; a set looks at its
        # state file's name before it takes the road, and refuses it at once.
        waits = not shorter and kind.name != "Universal"
        made = (OSError, f"opening the {kind.noun}: " + ("IoError(TimedOut)" if waits else "LayoutMismatch"))
        opened = (OSError, f"attaching to the {kind.noun}: LayoutMismatch")
        reset = (OSError, f"resetting the {kind.noun}: LayoutMismatch")
    for call, (error, text) in [(kind.make, made), (kind.open, opened), (kind.reset, reset)]:
        assert raised(error, call, qz, path) == text
        assert contents(tmp_path) == before, f"{call.__name__} wrote or left a file"
    assert reads() == read


RESETTER_AT = {"HandleTable": 32, "VersionChain": 20, "TimePointTile": 24, "TopologyMap": 36, "BlockedBloomFilter": 20}


@pytest.mark.parametrize("kind", GATED, ids=repr)
def test_zeros_at_the_tag_beside_a_dead_pid_at_the_resetter_word_are_no_reset_under_way(qz, tmp_path, kind):
    # What a reset of an earlier release left when it was killed part way,
    # and what any file whose first eight bytes are zero may hold: nothing
    # tells it from a file of no kind, so no call takes the pid over or
    # finishes anything there.
    path = str(tmp_path / "x")
    kind.make(qz, path)
    with open(path, "r+b") as f:
        f.write(bytes(8))
        f.seek(RESETTER_AT[kind.name])
        f.write(struct.pack("<I", gone_pid()))
    before = contents(tmp_path)
    assert raised(OSError, kind.open, qz, path) == f"attaching to the {kind.noun}: LayoutMismatch"
    assert raised(OSError, kind.make, qz, path) == f"opening the {kind.noun}: IoError(TimedOut)"
    assert raised(OSError, kind.reset, qz, path) == f"resetting the {kind.noun}: LayoutMismatch"
    assert contents(tmp_path) == before


def damage_layout(kind, at, size):
    """Overwrites the words after the tag that say how the file is laid out
    (capacity, widths, counts, geometry: bytes up to 16), then cuts the file
    to `size`."""
    with open(at, "r+b") as f:
        start = 4 if kind.name == "Universal" else 8
        f.seek(start)
        f.write(b"\xa5" * (16 - start))
        f.truncate(size)


@pytest.mark.parametrize("cut", [False, True], ids=["damaged header", "cut to its tag"])
@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_a_reset_mends_a_damaged_file_whose_tag_reads_right(qz, tmp_path, kind, cut):
    path = str(tmp_path / "x")
    at = path + kind.suffix
    kind.make(qz, path)
    tag_bytes = 4 if kind.name == "Universal" else 8
    damage_layout(kind, at, tag_bytes if cut else os.path.getsize(at))
    assert kind.works(kind.reset(qz, path))
    kind.open(qz, path)
    assert os.path.getsize(at) >= kind.length


# Two sizes of each kind that has one.
SIZES = {
    "HandleTable": ([64], [4096]),
    "VersionChain": ([64], [4096]),
    "TopologyMap": ([8], [64]),
    "BlockedBloomFilter": ([1024, 3], [1 << 16, 3]),
}


@pytest.mark.parametrize("name", SIZES)
def test_a_reset_raced_by_another_processes_resets_answers_what_it_made(qz, tmp_path, name):
    # This process resets the file to one size while another resets it to
    # the other, back to back: each reset is made, and answers its own
    # structure, never a refusal met once another reset came between.
    cls, (mine, theirs) = getattr(qz, name), SIZES[name]
    path = str(tmp_path / "x")
    cls(path, *mine)
    assert refused_beside_resets(cls, "reset", path, mine, tmp_path / "stop", rounds(2000, 200), theirs) == []


# What may stand at the calls' ledger name beside a gated kind's path: a
# file of the user's, or the ledger of a lock or a semaphore made at the same
# path, holding a hold of its own.
def semaphores_ledger(qz, path):
    s = qz.Semaphore(path, 2)
    return s, s.acquire()


def locks_ledger(qz, path):
    lock = qz.RWLock(path)
    return lock, lock.read()


LEDGER_TAKEN = {name: (lambda name: lambda qz, path: plant_foreign(name, path + ".holders.bin"))(name)
                for name in USERS_FILES}
LEDGER_TAKEN.update({"a live Semaphore's ledger": semaphores_ledger, "a live RWLock's ledger": locks_ledger})
CONTEXTS = {"make": "opening", "open": "attaching to", "reset": "resetting"}


def standing(folder):
    return {name: what_stands_at(folder / name) for name in sorted(os.listdir(folder))}


@pytest.mark.parametrize("made_before", [False, True], ids=["no file yet", "its file made"])
@pytest.mark.parametrize("taken", LEDGER_TAKEN)
@pytest.mark.parametrize("kind", GATED[:4], ids=repr)
def test_a_ledger_name_that_is_no_ledger_of_the_calls_is_refused_before_anything_is_made(
        qz, tmp_path, kind, taken, made_before):
    # Made beside it, the structure answered every call with an error while
    # its constructor, open and reset had answered a handle.
    path = str(tmp_path / "x")
    if made_before:
        kind.make(qz, path)
        os.unlink(path + ".holders.bin")
    kept = LEDGER_TAKEN[taken](qz, path)
    before = standing(tmp_path)
    for call, context in CONTEXTS.items():
        assert raised(OSError, getattr(kind, call), qz, path) == f"{context} the {kind.noun}: LayoutMismatch"
        assert standing(tmp_path) == before, f"{call} wrote, made or took a file"
    del kept


def plant_at_marker(what, at):
    if what == "folder":
        os.mkdir(at)
    else:
        plant_foreign(what, at)


@pytest.mark.parametrize("made_before", [False, True], ids=["no file yet", "its file made"])
@pytest.mark.parametrize("what", ["text", "zeros", "fifo", "symlink", "folder"])
@pytest.mark.parametrize("kind", GATED[:4], ids=repr)
def test_anything_at_the_ledgers_marker_name_that_is_no_marker_is_refused_before_anything_is_made(
        qz, tmp_path, kind, what, made_before):
    # The ledger could not be built there: the constructor, open and reset
    # answered a handle whose every call then failed.
    path = str(tmp_path / "x")
    if made_before:
        kind.make(qz, path)
        os.unlink(path + ".holders.bin")
    plant_at_marker(what, path + ".holders.bin.building")
    before = standing(tmp_path)
    for call, context in CONTEXTS.items():
        assert raised(OSError, getattr(kind, call), qz, path) == f"{context} the {kind.noun}: IoError(AlreadyExists)"
        assert standing(tmp_path) == before, f"{call} wrote, made or took a file"


# A call of each kind that passes the reset gate, the n-th on a structure.
GATED_CALL = {
    "HandleTable": lambda t, n: t.insert(b"x"),
    "VersionChain": lambda c, n: c.push(n, b"x"),
    "TimePointTile": lambda t, n: t.insert(n, b"x"),
    "TopologyMap": lambda t, n: t.record_send(1, 2),
}


@pytest.mark.parametrize("kind", GATED[:4], ids=repr)
def test_a_calls_ledger_of_the_previous_release_is_taken_for_the_calls(qz, tmp_path, kind):
    # The previous release recorded no use in its ledgers (bytes 20..24).
    path = str(tmp_path / "x")
    kind.make(qz, path)
    for n, call in enumerate((kind.make, kind.open, kind.reset), 1):
        with open(path + ".holders.bin", "r+b") as f:
            f.seek(20)
            f.write(bytes(4))
        GATED_CALL[kind.name](call(qz, path), n)
        with open(path + ".holders.bin", "rb") as f:
            assert f.read()[20:24] == struct.pack("<I", 3)


# Where each gated kind counts its calls inside (a u32 of its header).
INSIDE_AT = {"HandleTable": 36, "VersionChain": 40, "TimePointTile": 28, "TopologyMap": 20}


def calls_inside(kind, path):
    with open(path, "rb") as f:
        f.seek(INSIDE_AT[kind.name])
        return struct.unpack("<I", f.read(4))[0]


@pytest.mark.parametrize("kind", GATED[:4], ids=repr)
def test_a_count_of_calls_inside_that_no_process_made_holds_a_reset_back_for_its_bound_only(qz, tmp_path, kind):
    # Three calls counted in the file and nowhere in its ledger: a damaged
    # file, or calls of a process of the previous release that ran
    # unrecorded and were killed inside. No process is inside, so a reset
    # (in a fresh interpreter with a short wait bound) goes on once its bound
    # has passed, and the structure works after it.
    path = str(tmp_path / "x")
    kind.make(qz, path)
    with open(path, "r+b") as f:
        f.seek(INSIDE_AT[kind.name])
        f.write(struct.pack("<I", 3))
    done = run("""
        import sys, _quenzal as q
        name, path, *args = sys.argv[1:]
        getattr(q, name).reset(path, *map(int, args))
    """, kind.name, path, *kind.args, env={"QUENZAL_WAIT_BOUND_MS": "50"})
    assert (done.returncode, done.stderr) == (0, "")
    assert calls_inside(kind, path) == 0
    assert kind.works(kind.open(qz, path))
    assert calls_inside(kind, path) == 0


# A caller of each kind that loops on calls until a file appears.
CALLING = """
import os, sys, time, _quenzal as q
name, path, done, *args = sys.argv[1:]
s = getattr(q, name).open(path, *map(int, args))
n, parent, end = 0, os.getppid(), time.monotonic() + 300
print("go", flush=True)
while os.getppid() == parent and time.monotonic() < end and not os.path.exists(done):
    n += 1
    if name == "HandleTable":
        s.remove(s.insert(b"x"))
    elif name == "VersionChain":
        if len(s) >= 1 << 14:
            s.clear()  # half the room is always left for a newcomer's push, however long the stop takes to land
        try:
            s.push((s.current or (0, b""))[0] + 1, b"x")
        except OSError:
            pass  # the newcomer pushed that version while this one was stopped
    elif name == "TimePointTile":
        s.remove(s.insert(n, b"x"))
    else:
        s.record_many([(1, 7)] * 100)
"""

# A ledger place of a process killed at the edge of a call (its pid in the
# high half), as each release leaves it, and what each adds to the file's
# count of calls inside: the previous release counted the call in its place
# before the file's count and after it (killed between, either way, it
# counts one the file does not show); this one marks it under way in its
# place around the file's step (bit 31 a word of this release, bits 29..20
# the steps under way).
DEAD_PLACES = {
    "previous release, counted off the count": (1, 0),
    "under way off the count": ((1 << 31) | (1 << 20), 0),
    "under way on the count": ((1 << 31) | (1 << 20), 1),
}


def ledger_places(path):
    with open(path + ".holders.bin", "rb") as f:
        data = f.read()
    return [struct.unpack_from("<Q", data, 64 + 8 * slot)[0] for slot in range(256)]


@pytest.mark.parametrize("left", DEAD_PLACES)
@pytest.mark.parametrize("kind", GATED[:4], ids=repr)
def test_a_call_takes_a_place_of_the_dead_beside_a_live_caller_stopped_inside(qz, tmp_path, kind, left):
    # 255 places of ended processes each count one call, and one live caller
    # is stopped inside a call: a newcomer's call (in a fresh interpreter,
    # with a short wait bound) takes a dead one's place and goes in. Once the
    # live caller has gone on, a reset finds no call inside and frees the
    # rest, and the structure works.
    path, done = str(tmp_path / "x"), str(tmp_path / "done")
    args = [1 << 15] if kind.name == "VersionChain" else kind.args  # room for a newcomer beside the caller
    kind.cls(qz)(path, *args)
    caller = spawn(CALLING, kind.name, path, done, *args)
    assert caller.stdout.readline() == "go\n"
    stop_inside(caller, lambda: calls_inside(kind, path) == 1)
    low, on_count = DEAD_PLACES[left]
    dead = gone_pid()
    places = ledger_places(path)
    assert sum(1 for p in places if p >> 32 == caller.pid) == 1
    with open(path + ".holders.bin", "r+b") as f:
        for slot, word in enumerate(places):
            if word == 0:
                f.seek(64 + 8 * slot)
                f.write(struct.pack("<Q", dead << 32 | low))
    with open(path, "r+b") as f:
        f.seek(INSIDE_AT[kind.name])
        f.write(struct.pack("<I", 1 + 255 * on_count))
    newcomer = run("""
        import sys, _quenzal as q
        name, path, *args = sys.argv[1:]
        s = getattr(q, name).open(path, *map(int, args))
        {"HandleTable": lambda: s.insert(b"y"), "VersionChain": lambda: s.push((s.current or (0, b""))[0] + 1, b"y"),
         "TimePointTile": lambda: s.insert(1 << 40, b"y"), "TopologyMap": lambda: s.record_send(2, 3)}[name]()
    """, kind.name, path, *args, env={"QUENZAL_WAIT_BOUND_MS": "2000"})
    assert (newcomer.returncode, newcomer.stderr) == (0, "")
    assert calls_inside(kind, path) == 1
    places = ledger_places(path)
    assert [p >> 32 for p in places if p != 0] == [caller.pid]
    os.kill(caller.pid, signal.SIGCONT)
    open(done, "w").close()
    finish(caller)
    assert calls_inside(kind, path) == 0
    GATED_CALL[kind.name](kind.cls(qz).reset(path, *args), 1)
    assert calls_inside(kind, path) == 0 and not any(ledger_places(path))

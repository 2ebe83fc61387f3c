"""What the kinds that a static reset rewrites in place (HandleTable,
VersionChain, TimePointTile, TopologyMap, BlockedBloomFilter, OwnerLease,
and Universal's state file) meet at a path: a file of another kind, or of
no kind, is refused by the constructor, open and reset with the whole error
text, nothing written into it and no side file left; a damaged file of the
kind's own (its tag read right) is still mended by a reset; and a reset that
races another process's resets answers the structure it made."""

import os
import struct

import pytest

from helpers import gone_pid, raised, refused_beside_resets, rounds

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

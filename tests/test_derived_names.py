"""Names that a structure of several files derives from its path, met by
another kind or by something of the user's.

A universal set's backings, an LRU cache's key map, a Bloom filter's bits
and a laned map's lanes have the format of a file a user makes with another
kind (a Vec, a HashMap, a BitVec, a VersionedMap). Each records what it is
for, so the two kinds at one such name refuse each other, in either order,
before the second makes or writes anything; a file of the previous release,
which records nothing, still opens. And a constructor of several files
looks at every one of its names before it makes one, so anything standing
at a later name refuses it with nothing made."""

import gc
import os
import re
import struct
from dataclasses import dataclass

import pytest

import _quenzal as qz
from helpers import FOREIGN, oserror, plant_foreign, what_stands_at


def everything_in(folder):
    """{name: what stands there} of everything under `folder`."""
    out = {}
    for top, dirs, files in os.walk(folder):
        for n in dirs + files:
            at = os.path.join(top, n)
            out[os.path.relpath(at, folder)] = what_stands_at(at)
    return out


def poke(file, offset, fmt, value):
    with open(file, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


# ---------------------------------------------------------------- two kinds at one name


@dataclass
class Meeting:
    name: str             # where they meet, in the folder
    owner: object         # (folder) -> the structure whose name it is, an item put in
    owner_items: object   # (structure) -> what it holds
    other: object         # (folder) -> the other kind made at the name, an item put in
    other_items: object
    owner_refused: str    # what the owner's step raises when the other came first
    other_refused: str    # what the other's constructor raises when the owner came first
    setup: object = None  # (folder) -> made before either, when the owner's step needs it


def ready(m, folder):
    os.makedirs(folder, exist_ok=True)
    if m.setup:
        m.setup(folder)


def set_of_five(folder):
    s = qz.Universal(f"{folder}/u", 64)
    if len(s) == 0:
        s.insert(5)
    return s


def set_moved(folder):
    s = qz.Universal(f"{folder}/u", 64)
    s.migrate_to("map")
    return s


def vec_at(folder, name):
    v = qz.Vec(f"{folder}/{name}", 64, 8)
    v.push(b"\x07" * 8)
    return v


def map_at(folder, name, capacity, value_size):
    m = qz.HashMap(f"{folder}/{name}", capacity, 8, value_size)
    m.insert(b"\x09" * 8, b"\x01" * value_size)
    return m


def cache(folder):
    c = qz.LruCache(f"{folder}/c", 64, 8, 4)
    c.put(b"k" * 8, b"v" * 4)
    return c


def filter_(folder):
    f = qz.BloomFilter(f"{folder}/f", 1024, 3)
    f.insert(b"seen")
    return f


def bits_at(folder):
    b = qz.BitVec(f"{folder}/f.bits.bin", 1024)
    b.set(3)
    return b


def laned(folder):
    m = qz.LanedMap(f"{folder}/m", 2, 64, 16)
    with m.claim_lane() as lane:
        lane.insert(1, 10)
    return m


def versioned_at_lane(folder):
    os.makedirs(f"{folder}/m", exist_ok=True)
    v = qz.VersionedMap(f"{folder}/m/lane0.bin", 64, f"{folder}/m/shared.epochs", 16)
    v.insert(2, 20)
    return v


MEETINGS = {
    "a Vec at a set's list backing": Meeting(
        "u-g0-v0-vec.bin", set_of_five, lambda s: (s.strategy, s.snapshot()),
        lambda d: vec_at(d, "u-g0-v0-vec.bin"), lambda v: [v.get(i) for i in range(len(v))],
        "opening the set: LayoutMismatch", "opening the vec: LayoutMismatch"),
    "a HashMap at a set's map backing": Meeting(
        "u-g0-v1-map.bin", set_moved, lambda s: (s.strategy, s.snapshot()),
        lambda d: map_at(d, "u-g0-v1-map.bin", 64, 0), lambda m: (len(m), m.get(b"\x09" * 8)),
        "migrating: LayoutMismatch", "opening the map: LayoutMismatch", set_of_five),
    "a HashMap at an LruCache's keys": Meeting(
        "c.lrumap.bin", cache, lambda c: (len(c), c.get(b"k" * 8)),
        lambda d: map_at(d, "c.lrumap.bin", 512, 4), lambda m: (len(m), m.get(b"\x09" * 8)),
        "opening the cache: Map(LayoutMismatch)", "opening the map: LayoutMismatch"),
    "a BitVec at a BloomFilter's bits": Meeting(
        "f.bits.bin", filter_, lambda f: (f.contains(b"seen"), f.false_positive_rate),
        bits_at, lambda b: [i for i in range(1024) if b.get(i)],
        "opening the filter: BitVec(LayoutMismatch)", "opening the bit vector: LayoutMismatch"),
    "a VersionedMap at a LanedMap's lane": Meeting(
        "m/lane0.bin", laned, lambda m: (len(m), m.get(1), m.lane_of(1)),
        versioned_at_lane, lambda v: (len(v), v.get(2)),
        "lane: versioned map layout mismatch", "opening the map: LayoutMismatch"),
}


@pytest.mark.parametrize("first", ["owner", "other"])
@pytest.mark.parametrize("meeting", MEETINGS)
def test_two_kinds_at_one_derived_name_refuse_each_other(tmp_path, meeting, first):
    """The second of the two, in either order, is refused with the clash
    named before it makes or writes anything; the first keeps its items, and
    its file stays after its drop. The refused kind works at a path of its
    own beside it."""
    m = MEETINGS[meeting]
    folder = str(tmp_path / "here")
    ready(m, folder)
    if first == "owner":
        held, items_of = m.owner(folder), m.owner_items
        second, refused = m.other, m.other_refused
    else:
        held, items_of = m.other(folder), m.other_items
        second, refused = m.owner, m.owner_refused
    items = items_of(held)
    before = everything_in(folder)
    assert oserror(second, folder) == refused
    assert everything_in(folder) == before, "the refused call made or wrote something"
    assert items_of(held) == items
    del held
    gc.collect()
    assert os.path.exists(os.path.join(folder, m.name))
    elsewhere = str(tmp_path / "elsewhere")
    ready(m, elsewhere)
    own = second(elsewhere)
    assert (m.other_items if first == "owner" else m.owner_items)(own)


# A file as the previous release made it, which records no use: the words
# that record one, zeroed ((name, offset, struct format) for the owner's
# files, then for the other's), how each kind opens it again, and what the
# other kind's step then gets there: "opens" where nothing can tell whose
# the file is, else its refusal.
@dataclass
class Previous:
    owner_words: list
    other_words: list
    owner_open: object   # (folder) -> the owner, attached only
    other_open: object
    stranger_to_owner: str  # the other kind at the owner's file
    stranger_to_other: str  # the owner's step at the other's file


PREVIOUS = {
    "a Vec at a set's list backing": Previous(
        [("u.state.bin", 36, "<I"), ("u-g0-v0-vec.bin", 48, "<Q")], [],
        lambda d: qz.Universal.open(f"{d}/u", 64), lambda d: qz.Vec.open(f"{d}/u-g0-v0-vec.bin", 64, 8),
        "opens", "opening the set: LayoutMismatch"),
    "a HashMap at a set's map backing": Previous(
        [("u.state.bin", 36, "<I"), ("u-g0-v1-map.bin", 48, "<I")], [("u-g0-v1-map.bin", 48, "<I")],
        lambda d: qz.Universal.open(f"{d}/u", 64), lambda d: qz.HashMap.open(f"{d}/u-g0-v1-map.bin", 64, 8, 0),
        "opens", "migrating: LayoutMismatch"),
    "a HashMap at an LruCache's keys": Previous(
        [("c.lrumap.bin", 48, "<I")], [("c.lrumap.bin", 48, "<I")],
        lambda d: qz.LruCache.open(f"{d}/c", 64, 8, 4), lambda d: qz.HashMap.open(f"{d}/c.lrumap.bin", 512, 8, 4),
        "opens", "opens"),
    "a BitVec at a BloomFilter's bits": Previous(
        [("f.bits.bin", 24, "<I")], [("f.bits.bin", 24, "<I")],
        lambda d: qz.BloomFilter.open(f"{d}/f", 1024, 3), lambda d: qz.BitVec.open(f"{d}/f.bits.bin", 1024),
        "opens", "opens"),
    "a VersionedMap at a LanedMap's lane": Previous(
        [("m/lane0.bin", 56, "<Q"), ("m/lane1.bin", 56, "<Q")], [("m/lane0.bin", 56, "<Q")],
        lambda d: qz.LanedMap.open(f"{d}/m", 2, 64, 16),
        lambda d: qz.VersionedMap.open(f"{d}/m/lane0.bin", 64, f"{d}/m/shared.epochs", 16),
        "opens", "opens"),
}


@pytest.mark.parametrize("maker", ["owner", "other"])
@pytest.mark.parametrize("meeting", MEETINGS)
def test_a_file_of_the_previous_release_opens_for_the_kind_that_made_it(tmp_path, meeting, maker):
    """A file that records no use (the previous release wrote none) opens
    for its own kind, items and all. Where nothing else tells whose it is,
    the other kind opens it too: that meeting is the one left."""
    m, p = MEETINGS[meeting], PREVIOUS[meeting]
    folder = str(tmp_path)
    ready(m, folder)
    if maker == "owner":
        make, items_of, reopen, words = m.owner, m.owner_items, p.owner_open, p.owner_words
        stranger, gets = m.other, p.stranger_to_owner
    else:
        make, items_of, reopen, words = m.other, m.other_items, p.other_open, p.other_words
        stranger, gets = m.owner, p.stranger_to_other
    made = make(folder)
    items = items_of(made)
    del made
    gc.collect()
    for name, offset, fmt in words:
        poke(os.path.join(folder, name), offset, fmt, 0)
    assert items_of(reopen(folder)) == items
    if gets == "opens":
        stranger(folder)
    else:
        assert oserror(stranger, folder) == gets


# ---------------------------------------------------------------- anything at a name, before anything is made

# Each kind of several files and the context of its refusals (`x` its path,
# `o/` the folder of the other paths it is given).
SEVERAL = {
    "Universal": (lambda x, o: qz.Universal(x, 64), "opening the set: {}"),
    "LruCache": (lambda x, o: qz.LruCache(x, 64, 8, 8), "opening the cache: {}"),
    "Graph": (lambda x, o: qz.Graph(x, 8, 8), "opening the graph: {}"),
    "BloomFilter": (lambda x, o: qz.BloomFilter(x, 1024, 3), "opening the filter: {}"),
    "LanedMap": (lambda x, o: qz.LanedMap(x, 2, 64), "{}"),
    "VersionedSlab": (lambda x, o: qz.VersionedSlab(x, 8, f"{o}/epochs"), "opening the slab: {}"),
    "VersionedMap": (lambda x, o: qz.VersionedMap(x, 64, f"{o}/epochs"), "opening the map: {}"),
    "Tower": (lambda x, o: qz.Tower(x, 64, 8, [(f"{o}/top", 4)]), "opening the tower: {}"),
}

# What each refusal reads after the context: (kind, name) -> (for a link,
# for anything else); a short file where the kind's road reads it as one.
LOOP = "IoError(FilesystemLoop)"
ANSWERS = {
    ("Universal", "x.state.bin"): (LOOP, "LayoutMismatch"),
    ("Universal", "x-g0-v0-vec.bin"): ("LayoutMismatch", "LayoutMismatch"),
    ("LruCache", "x.lrumap.bin"): (f"Map({LOOP})", "Map(LayoutMismatch)"),
    ("LruCache", "x.lrulist.bin"): (f"List(Region({LOOP}))", "List(Region(LayoutMismatch))"),
    ("Graph", "x.nodes.bin"): (f"Region({LOOP})", "Region(LayoutMismatch)"),
    ("Graph", "x.edges.bin"): (f"Region({LOOP})", "Region(LayoutMismatch)"),
    ("BloomFilter", "x.bloom.bin"): (LOOP, "LayoutMismatch"),
    ("BloomFilter", "x.bits.bin"): (f"BitVec({LOOP})", "BitVec(LayoutMismatch)"),
    ("LanedMap", "x/lane0.bin"): ("lane: versioned map io error: FilesystemLoop", "lane: versioned map layout mismatch"),
    ("LanedMap", "x/lane1.bin"): ("lane: versioned map io error: FilesystemLoop", "lane: versioned map layout mismatch"),
    ("LanedMap", "x/shared.epochs"): ("lane: epoch table: epoch table io error: FilesystemLoop",
                                      "lane: epoch table: epoch table layout mismatch"),
    ("LanedMap", "x/lanes.claims"): ("claims file: Too many levels of symbolic links (os error 40)",
                                     "the claims file was laid out for a different lane count"),
    ("VersionedSlab", "x"): (f"Slab({LOOP})", "Slab(IoError(InvalidData))"),
    ("VersionedSlab", "o/epochs"): (f"Epochs({LOOP})", "Epochs(LayoutMismatch)"),
    ("VersionedMap", "x"): (LOOP, "IoError(InvalidData)"),
    ("VersionedMap", "o/epochs"): (f"Epochs({LOOP})", "Epochs(LayoutMismatch)"),
    ("Tower", "x"): (f"Region({LOOP})", "Region(LayoutMismatch)"),
    ("Tower", "o/top"): (f"Region({LOOP})", "Region(LayoutMismatch)"),
}
# A file as long as the slab's or the tree's that is not one (zeros) is one
# of another layout rather than a short one.
LONG_ENOUGH = {("VersionedSlab", "x"): "Slab(LayoutMismatch)", ("VersionedMap", "x"): "LayoutMismatch"}


def plant(what, at):
    if what == "a cell":  # another structure's file: what an EpochBarrier keeps at path.state.bin
        qz.Atomic(at)
    else:
        plant_foreign(what, at)


@pytest.mark.parametrize("what", FOREIGN + ["a cell"])
@pytest.mark.parametrize("kind, name", list(ANSWERS))
def test_anything_at_one_of_its_names_refuses_a_constructor_before_it_makes_a_file(tmp_path, kind, name, what):
    """Refused at once (not after the road's 5 s wait), with the clash named,
    nothing made, and what stood there left as it was."""
    make, context = SEVERAL[kind]
    (tmp_path / "o").mkdir()
    if name.startswith("x/"):
        (tmp_path / "x").mkdir()
    at = str(tmp_path / name)
    plant(what, at)
    before = everything_in(tmp_path)
    link, other = ANSWERS[(kind, name)]
    if what == "symlink":
        answer = link
    elif what == "zeros":
        answer = LONG_ENOUGH.get((kind, name), other)
    else:
        answer = other
    assert oserror(make, str(tmp_path / "x"), str(tmp_path / "o")) == context.format(answer)
    assert everything_in(tmp_path) == before


# ---------------------------------------------------------------- names too long

# The kinds that make several files beside their path: the longest final
# part the path may have in a folder of 255-byte names (the longest name
# with its creation marker, ".building", fits), and what longer ones get.
TOO_LONG = {
    "AdaptiveQueue": (lambda p: qz.AdaptiveQueue(p, capacity=64), 222, {
        223: "opening the queue: io: ring: IoError(InvalidFilename)",  # .queue-ring.ordering.bin.building
        231: "opening the queue: io: ring: IoError(InvalidFilename)",
        247: "opening the queue: io: control: IoError(InvalidFilename)",  # .ctl.bin.building
        255: "opening the queue: io: control: IoError(InvalidFilename)"}),
    "Channel": (lambda p: qz.Channel(p, 64), 243, {
        244: "opening the channel: io: invalid filename",  # .cw.building
        246: "opening the channel: io: invalid filename",
        255: "opening the channel: io: invalid filename"}),
    "Universal": (lambda p: qz.Universal(p, 64), 232, {
        233: "opening the set: IoError(InvalidFilename)",  # -g0-v0-vec.bin.building
        242: "opening the set: IoError(InvalidFilename)",
        255: "opening the set: IoError(InvalidFilename)"}),
    "Ring": (lambda p: qz.Ring(p, 8, 1, 1), 235, {
        236: "opening the ring: IoError(InvalidFilename)",  # .vyukov.bin.building
        237: "opening the ring: IoError(InvalidFilename)",
        255: "putting stamps on the ring: IoError(InvalidFilename)"}),  # .ordering.bin, looked at first
}


@pytest.mark.parametrize("kind", TOO_LONG)
def test_a_name_too_long_refuses_a_constructor_of_several_files_with_nothing_made(tmp_path, kind):
    # Refused once the road met the first name it could not build, the
    # names made before stayed, and no constructor at the path could remove
    # them; a name only too long read as another structure's file.
    make, longest, answers = TOO_LONG[kind]
    held = make(str(tmp_path / ("n" * longest)))
    del held
    gc.collect()
    for length, text in answers.items():
        folder = tmp_path / str(length)
        folder.mkdir()
        assert oserror(make, str(folder / ("n" * length))) == text
        assert os.listdir(folder) == []


# ---------------------------------------------------------------- something at a creation marker's name

MARKED = {
    "AdaptiveQueue": (lambda p: qz.AdaptiveQueue(p, capacity=64),
                      r"opening the queue: io: (control|pingen|recv lock|pins|deque|ring): IoError\(AlreadyExists\)"),
    "Channel": (lambda p: qz.Channel(p, 64), r"opening the channel: (io: entity already exists|transport: Other)"),
}


def names_a_build_makes(make, folder):
    folder.mkdir()
    held = make(str(folder / "x"))
    names = sorted(os.listdir(folder))
    del held
    gc.collect()
    return names


@pytest.mark.parametrize("what", ["text", "zeros", "fifo", "symlink"])
@pytest.mark.parametrize("kind", MARKED)
def test_something_at_a_creation_markers_name_refuses_a_constructor_of_several_files_with_nothing_made(
        tmp_path, kind, what):
    # The road met it at that file only, after making the ones before it,
    # which then stayed.
    make, answer = MARKED[kind]
    for name in names_a_build_makes(make, tmp_path / "made"):
        folder = tmp_path / name
        folder.mkdir()
        plant_foreign(what, str(folder / (name + ".building")))
        before = everything_in(folder)
        with pytest.raises(OSError) as refused:
            make(str(folder / "x"))
        assert re.fullmatch(answer, str(refused.value)), (name, str(refused.value))
        assert everything_in(folder) == before, name

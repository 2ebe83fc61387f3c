"""The README's "Names beside the path" table is what the module does.

Each kind that takes a path is made in a folder of its own, with the calls
that make more names (registrations, framed sends, resizes, moves, notifiers),
and what it made there, and in /dev/shm, is compared with its row: every name
matches one of the row's patterns and every pattern is met; what its last
holder leaves is what the row says. A file of the user's put at each name the
constructor makes gets one of the row's answers and is left as it was. The
table is read from README.md, so neither can drift from the other.
"""

import gc
import inspect
import os
import pathlib
import re
import stat
from dataclasses import dataclass, field

import pytest

import _quenzal as qz

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
SECTION = "## Names beside the path"
NUMBER = "[0-9]+"
# Where a lane number stands in a shared-memory name, the lanes looked for.
LANES = range(64)


# ---------------------------------------------------------------- the table


@dataclass
class Row:
    files: list  # (pattern text, compiled) of the names beside the path
    objects: list  # shared-memory names, S_...
    left: str  # "all", "none", or the names that stay
    left_files: list
    answers: list  # (exception class, compiled text) a file of the user's gets
    goes_on_at: list  # names at which the constructor goes on over a file of the user's


def name_pattern(token):
    """A table name as a regex over names relative to the kind's folder, its
    path being `x`: `{k}` is a number, `[...]` an optional part."""
    out = []
    for piece in re.split(r"(\{\w+\}|\[|\])", token):
        if re.fullmatch(r"\{\w+\}", piece):
            out.append(NUMBER)
        elif piece == "[":
            out.append("(?:")
        elif piece == "]":
            out.append(")?")
        else:
            out.append(re.escape(piece))
    return re.compile("".join(out))


def names_in(cell, prefix):
    return [t for t in re.findall(r"`([^`]+)`", cell) if t == prefix or t.startswith(prefix)]


def file_patterns(cell):
    return [(t, name_pattern("x" + t[len("path"):])) for t in names_in(cell, "path")]


def answer(cls, text):
    return cls, re.compile(".*".join(re.escape(part) for part in text.split("...")), re.S)


def read_table():
    text = README.read_text(encoding="utf-8")
    start = text.index("\n" + SECTION + "\n")
    end = text.index("\n## ", start + 1)
    rows = {}
    for line in text[start:end].splitlines():
        if not line.startswith("| `"):
            continue
        kind_cell, names, left, taken = (c.strip() for c in line.strip().strip("|").split("|"))
        kind = re.fullmatch(r"`(\w+)`", kind_cell).group(1)
        assert kind not in rows, f"{kind} has two rows"
        answers = [answer(ValueError if cls else OSError, said)
                   for cls, said in re.findall(r'(ValueError\()?"([^"]*)"', taken)]
        rows[kind] = Row(files=file_patterns(names), objects=names_in(names, "S_"), left=left,
                         left_files=file_patterns(left), answers=answers, goes_on_at=file_patterns(taken))
    return rows


TABLE = read_table()


# ---------------------------------------------------------------- shared memory


def siphash13(data):
    """SipHash-1-3 with both keys zero."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def round_():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask
        v1 = rotl(v1, 13) ^ v0
        v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask
        v3 = rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & mask
        v3 = rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & mask
        v1 = rotl(v1, 17) ^ v2
        v2 = rotl(v2, 32)

    whole = len(data) & ~7
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, whole, 8)]
    blocks.append(int.from_bytes(data[whole:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v3 ^= m
        round_()
        v0 ^= m
    v2 ^= 0xFF
    for _ in range(3):
        round_()
    return v0 ^ v1 ^ v2 ^ v3


def hex16(data):
    return "%016x" % siphash13(data + b"\xff")


def locale_ring_base(p):
    """None while no ring records its number (before it is made, or after
    its last holder removed it)."""
    try:
        with open(p + ".locale.pins.bin", "rb") as pins:
            pins.seek(8)
            return "locale_%016x" % int.from_bytes(pins.read(8), "little")
    except FileNotFoundError:
        return None


# How a kind's S is made from its path.
OBJECT_BASES = {"LocaleRing": locale_ring_base}


def object_names(kind, row, p):
    """{object name in /dev/shm: its table name} of every name the row's
    shared-memory names can take at path `p`."""
    if not row.objects:
        return {}
    base = OBJECT_BASES[kind](p)
    if base is None:
        return {}
    out = {}
    for token in row.objects:
        for n in (LANES if re.search(r"\{\w+\}", token) else [None]):
            logical = re.sub(r"\{\w+\}", str(n), token).replace("S", base, 1)
            out["qz_" + hex16(logical.encode())] = token
    return out


def mapped_objects():
    """The shared-memory objects this process maps."""
    out = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            where = line.split(None, 5)
            if len(where) == 6 and where[5].startswith("/dev/shm/"):
                out.add(where[5].strip().removesuffix(" (deleted)")[len("/dev/shm/"):])
    return out


def remove_objects(names):
    for name in names:
        try:
            os.unlink("/dev/shm/" + name)
        except FileNotFoundError:
            pass


# ---------------------------------------------------------------- the kinds


@dataclass
class Kind:
    make: object  # (path, other folder) -> the structure, from its constructor alone
    more: list = field(default_factory=list)  # ways that make more names: (path, other) -> what to hold


def ring_with_lanes_and_frames(p, o):
    ring = qz.Ring(p, 64, max_producers=2)
    ids = [ring.register_producer() for _ in range(3)]
    ring.send_frame(ids[0], b"f" * 100)
    return [ring]


def resized_ring(p, o):
    ring = qz.CapacityRing(p, 64, stamped=True)
    ring.register_producer()
    ring.register_producer()
    ring.send(0, b"kept across")
    ring.morph_to(128)
    return [ring]


def moved_locale_ring(p, o):
    ring = qz.LocaleRing(p, 64, stamped=True)
    ids = [ring.register_producer() for _ in range(2)]
    ring.migrate_to("file")
    ring.migrate_to("shmfs")
    ring.send(ids[1], b"there")
    return [ring]


def queue_of_two_readers(p, o):
    first = qz.AdaptiveQueue(p, readers=2)
    second = qz.AdaptiveQueue(p, readers=2)
    third = qz.AdaptiveQueue(p, readers=2)
    second.send(b"one")
    return [first, second, third]


def moved_set(p, o):
    one = qz.Universal(p, 64)
    one.insert(7)
    one.migrate_to("map")
    return [one, qz.Universal.reset(p, 64)]


def notifiers(p, o):
    notifier_set = qz.NotifierSet(p)
    return [notifier_set, notifier_set.attach(), notifier_set.attach()]


KINDS = {
    "SpscRing": Kind(lambda p, o: qz.SpscRing(p, 64)),
    "Ring": Kind(lambda p, o: qz.Ring(p, 64),
                 [ring_with_lanes_and_frames, lambda p, o: [qz.Ring(p, 64, stamps="monotonic")]]),
    "lamport_pair": Kind(lambda p, o: qz.lamport_pair(p, 64)),
    "mpsc_pool": Kind(lambda p, o: qz.mpsc_pool(p, 3, 64)),
    "mpmc_grid": Kind(lambda p, o: qz.mpmc_grid(p, 3, 2, 64)),
    "Channel": Kind(lambda p, o: qz.Channel(p, 64)),
    "CapacityRing": Kind(lambda p, o: qz.CapacityRing(p, 64), [resized_ring]),
    "LocaleRing": Kind(lambda p, o: qz.LocaleRing(p, 64), [moved_locale_ring]),
    "BroadcastRing": Kind(lambda p, o: qz.BroadcastRing(p, 64)),
    "PubSub": Kind(lambda p, o: qz.PubSub(p, 64)),
    "Deque": Kind(lambda p, o: qz.Deque(p, 64, 8)),
    "WorkQueue": Kind(lambda p, o: qz.WorkQueue(p)),
    "AdaptiveQueue": Kind(lambda p, o: qz.AdaptiveQueue(p), [queue_of_two_readers]),
    "Vec": Kind(lambda p, o: qz.Vec(p, 64, 8)),
    "Slab": Kind(lambda p, o: qz.Slab(p, 64, 8)),
    "Stack": Kind(lambda p, o: qz.Stack(p, 64, 8)),
    "Arena": Kind(lambda p, o: qz.Arena(p, 4096)),
    "BitVec": Kind(lambda p, o: qz.BitVec(p, 64)),
    "Region": Kind(lambda p, o: qz.Region(p, 64, 8)),
    "LinkedList": Kind(lambda p, o: qz.LinkedList(p, 64, 8)),
    "FrameRegion": Kind(lambda p, o: qz.FrameRegion(p, 64, 8)),
    "HashMap": Kind(lambda p, o: qz.HashMap(p, 64, 8, 8)),
    "KvMap": Kind(lambda p, o: qz.KvMap(p)),
    "Universal": Kind(lambda p, o: qz.Universal(p, 64), [moved_set]),
    "BTreeMap": Kind(lambda p, o: qz.BTreeMap(p, 64, 8, 8)),
    "LruCache": Kind(lambda p, o: qz.LruCache(p, 64, 8, 8)),
    "Epochs": Kind(lambda p, o: qz.Epochs(p, 8)),
    "VersionedSlab": Kind(lambda p, o: qz.VersionedSlab(p, 8, f"{o}/epochs")),
    "FenceClock": Kind(lambda p, o: qz.FenceClock(p, 8)),
    "VersionChain": Kind(lambda p, o: qz.VersionChain(p, 8)),
    "TimePointTile": Kind(lambda p, o: qz.TimePointTile(p)),
    "VersionedMap": Kind(lambda p, o: qz.VersionedMap(p, 64, f"{o}/epochs")),
    "LanedMap": Kind(lambda p, o: qz.LanedMap(p, lanes=2, nodes_per_lane=64)),
    "HandleTable": Kind(lambda p, o: qz.HandleTable(p, 8)),
    "Tower": Kind(lambda p, o: qz.Tower(p, 64, 8, [(f"{o}/top", 4)])),
    "Graph": Kind(lambda p, o: qz.Graph(p, 8, 8)),
    "TopologyMap": Kind(lambda p, o: qz.TopologyMap(p, 4)),
    "BloomFilter": Kind(lambda p, o: qz.BloomFilter(p, 1024, 3)),
    "BlockedBloomFilter": Kind(lambda p, o: qz.BlockedBloomFilter(p, 4096, 3)),
    "CountMinSketch": Kind(lambda p, o: qz.CountMinSketch(p, 4, 64)),
    "HyperLogLog": Kind(lambda p, o: qz.HyperLogLog(p)),
    "Histogram": Kind(lambda p, o: qz.Histogram(p, [10, 20])),
    "Reservoir": Kind(lambda p, o: qz.Reservoir(p, 8)),
    "RWLock": Kind(lambda p, o: qz.RWLock(p)),
    "Semaphore": Kind(lambda p, o: qz.Semaphore(p, 1)),
    "Condvar": Kind(lambda p, o: qz.Condvar(p)),
    "NotifierSet": Kind(lambda p, o: qz.NotifierSet(p), [notifiers]),
    "HolderTable": Kind(lambda p, o: qz.HolderTable(p, 8)),
    "Heartbeat": Kind(lambda p, o: qz.Heartbeat(p, 8)),
    "EpochBarrier": Kind(lambda p, o: qz.EpochBarrier(p, qz.Heartbeat(f"{o}/peers", 8))),
    "SharedArc": Kind(lambda p, o: qz.SharedArc(p, b"value")),
    "OwnerLease": Kind(lambda p, o: qz.OwnerLease(p)),
    "LeaderElection": Kind(lambda p, o: qz.LeaderElection(p)),
    "Atomic": Kind(lambda p, o: qz.Atomic(p)),
    "Cell": Kind(lambda p, o: qz.Cell(p, 8)),
    "LazyValue": Kind(lambda p, o: qz.LazyValue(p, 8)),
    "RateLimiter": Kind(lambda p, o: qz.RateLimiter(p, 8, 8)),
}


def takes_a_path(name):
    """A class or function of the module that makes a structure at a path
    (the `_open` forms only open what theirs made)."""
    try:
        params = list(inspect.signature(getattr(qz, name)).parameters)
    except (TypeError, ValueError):
        return False
    return bool(params) and params[0] in ("path", "directory") and not name.endswith("_open")


PATH_KINDS = {name for name in dir(qz) if not name.startswith("_") and takes_a_path(name)}
EVERY_KIND = sorted(PATH_KINDS | set(TABLE) | set(KINDS))


def listing(folder):
    """Every name under `folder`, folders included, relative to it."""
    out = []
    for top, folders, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(top, n), folder) for n in folders + files]
    return sorted(out)


def places(tmp, label):
    """A folder for the kind (its path is `x` there) and one for the other
    paths a constructor is given."""
    kind_dir, other = tmp / label / "kind", tmp / label / "other"
    kind_dir.mkdir(parents=True)
    other.mkdir()
    return kind_dir, str(kind_dir / "x"), str(other)


def unmatched(names, patterns):
    return [n for n in names if not any(rx.fullmatch(n) for _, rx in patterns)]


def described(kind):
    assert kind in PATH_KINDS, f"{kind} has a row or a maker, but the module has no such kind that takes a path"
    assert kind in TABLE, f"the README's table has no row for {kind}"
    assert kind in KINDS, f"this test does not know how to make {kind}"
    return TABLE[kind], KINDS[kind]


# ---------------------------------------------------------------- the tests


@pytest.mark.parametrize("kind", EVERY_KIND)
def test_a_kind_makes_the_names_its_row_says_and_leaves_what_it_says(kind, tmp_path):
    row, how = described(kind)
    met_files, met_objects = set(), set()
    for n, scenario in enumerate([lambda p, o: [how.make(p, o)]] + how.more):
        kind_dir, p, other = places(tmp_path, f"way{n}")
        objects = {}
        try:
            before = mapped_objects()
            held = scenario(p, other)
            objects = object_names(kind, row, p)
            made = listing(kind_dir)
            made_objects = mapped_objects() - before
            del held
            gc.collect()

            assert unmatched(made, row.files) == [], f"{kind} made names its row does not list"
            met_files |= {t for t, rx in row.files if any(rx.fullmatch(m) for m in made)}
            assert sorted(made_objects - set(objects)) == [], f"{kind} made shared memory its row does not list"
            met_objects |= {objects[o] for o in made_objects}

            left = listing(kind_dir)
            if row.left == "all":
                assert left == made
            elif row.left.startswith("none"):
                assert left == []
            else:
                assert unmatched(left, row.left_files) == [] and set(left) <= set(made)
                assert all(any(rx.fullmatch(n) for n in left) for _, rx in row.left_files)
            assert sorted(o for o in objects if os.path.exists("/dev/shm/" + o)) == [], \
                f"{kind}'s last holder left shared memory"
        finally:
            gc.collect()
            remove_objects(objects)
    assert sorted(t for t, _ in row.files if t not in met_files) == [], f"{kind} never made these names of its row"
    assert sorted(set(row.objects) - met_objects) == [], f"{kind} never made these objects of its row"


@pytest.mark.parametrize("kind", EVERY_KIND)
def test_a_file_of_yours_at_a_kinds_name_gets_its_rows_answer_and_stays(kind, tmp_path):
    row, how = described(kind)
    kind_dir, p, other = places(tmp_path, "names")
    made = how.make(p, other)
    names = listing(kind_dir)
    del made
    gc.collect()

    yours = b"shopping list\n"
    for name in sorted(set(names) | {"x"}):
        kind_dir, p, other = places(tmp_path, "at-" + name.replace("/", "-"))
        at = kind_dir / name
        at.parent.mkdir(parents=True, exist_ok=True)
        at.write_bytes(yours)
        try:
            try:
                made = how.make(p, other)
            except Exception as e:  # its class is checked against the row's
                assert any(type(e) is cls and rx.fullmatch(str(e)) for cls, rx in row.answers), \
                    f"{kind} with a file at {name}: {type(e).__name__}({str(e)!r}) is none of its row's answers"
            else:
                del made
                gc.collect()
                assert name not in names or unmatched([name], row.goes_on_at) == [], \
                    f"{kind} went on over a file at {name}, which its row does not say"
            assert stat.S_ISREG(os.lstat(at).st_mode) and at.read_bytes() == yours, f"{kind} changed {name}"
        finally:
            remove_objects(object_names(kind, row, p))

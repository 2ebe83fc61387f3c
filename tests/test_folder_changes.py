"""Calls a structure makes after it was made, and its last drop, when the
folder its path named has changed since: the process changed its working
folder (the path was relative), the folder was renamed and a new one made at
its old name, or a link on the way was switched to another folder. Each call
makes, opens and removes names in the folder the structure was made in: the
other structure of its kind that now stands where the path points, in this
process or in another, keeps every file and item of its own. A structure
made at a copy of a folder is another structure, whose drop leaves the
original alone."""

import gc
import os
import shutil
import threading
from dataclasses import dataclass

import pytest

import _quenzal as qz
from helpers import finish, run, spawn


def names_in(folder):
    return sorted(os.listdir(folder))


def item(raw):
    return None if raw is None else raw.rstrip(b"\0")


# ---------------------------------------------------------------- the changes


@dataclass
class Change:
    name: str
    ready: object   # (tmp, monkeypatch) -> the path the structure is made at
    change: object  # (tmp, monkeypatch) -> None
    there: str      # where the path points after the change, under tmp
    home: str       # where the structure's files are, under tmp


def chdir_ready(tmp, monkeypatch):
    (tmp / "a").mkdir()
    (tmp / "b").mkdir()
    monkeypatch.chdir(tmp / "a")
    return "x"


def renamed_ready(tmp, monkeypatch):
    (tmp / "d").mkdir()
    return str(tmp / "d" / "x")


def renamed(tmp, monkeypatch):
    os.rename(tmp / "d", tmp / "d-old")
    (tmp / "d").mkdir()


def link_ready(tmp, monkeypatch):
    (tmp / "r1").mkdir()
    (tmp / "r2").mkdir()
    os.symlink("r1", tmp / "cur")
    return str(tmp / "cur" / "x")


def link_switched(tmp, monkeypatch):
    os.symlink("r2", tmp / "cur.next")
    os.replace(tmp / "cur.next", tmp / "cur")


CHANGES = [
    Change("chdir", chdir_ready, lambda tmp, mp: mp.chdir(tmp / "b"), "b/x", "a/x"),
    Change("renamed", renamed_ready, renamed, "d/x", "d-old/x"),
    Change("link", link_ready, link_switched, "r2/x", "r1/x"),
]

# The other structure of the kind, made at the path's new meaning in this
# process or held by another: `path` is where, `held` keeps it.
HOLDER = """
import sys
import _quenzal as qz
path = sys.argv[1]
exec(sys.argv[2])
print("ready", flush=True)
sys.stdin.readline()
"""


class Other:
    def __init__(self, code, path, where):
        self.proc = None
        if where == "here":
            scope = {"qz": qz, "path": path}
            exec(code, scope)
            self.held = scope
        else:
            self.proc = spawn(HOLDER, path, code)
            assert self.proc.stdout.readline() == "ready\n", self.proc.stderr.read()

    def let_go(self):
        if self.proc is not None:
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
            finish(self.proc)
        self.held = None
        gc.collect()


# ---------------------------------------------------------------- the kinds
#
# Each kind: `make` (path) -> what the structure is, before the change (a
# dict: the structure at "s", what the calls after need beside it); `other`,
# the code that makes the other structure at the path's new meaning; `after`
# (mine, there, home), the calls after the change (the structure's drop
# included, by taking "s" out) and what they must leave.


def dropped(mine):
    del mine["s"]
    gc.collect()


def arc_after(mine, there, home):
    dropped(mine)
    assert qz.SharedArc.open(there, 5).get() == b"other"
    assert not os.path.exists(home)


def arc_after_user(mine, there, home):
    dropped(mine)
    with open(there) as f:
        assert f.read() == "a line of the user"
    assert not os.path.exists(home)


def queue_make(path):
    q = qz.AdaptiveQueue(path, capacity=64)
    assert q.send(b"m1")
    return {"s": q}


def queue_after(mine, there, home):
    theirs = names_in(os.path.dirname(there))
    q = mine["s"]
    assert q.recv() == b"m1"
    q.change_shape_to("work_stealing")
    assert q.send(b"m2") and q.recv() == b"m2"
    del q
    dropped(mine)
    assert names_in(os.path.dirname(home)) == []
    assert names_in(os.path.dirname(there)) == theirs
    assert qz.AdaptiveQueue(there, capacity=64).recv() == b"o1"


def set_make(path):
    s = qz.Universal(path, 64)
    s.insert(1)
    s.migrate_to("map")
    return {"s": s}


def set_after(mine, there, home):
    mine["s"].migrate_to("list")
    mine["s"].insert(3)
    assert sorted(qz.Universal.open(there, 64).snapshot()) == [2]
    assert sorted(qz.Universal.open(home, 64).snapshot()) == [1, 3]


def capacity_make(path):
    r = qz.CapacityRing(path, 4)
    p, c = r.register_producer(), r.register_consumer()
    assert r.send(p, b"m1")
    return {"s": r, "p": p, "c": c}


def capacity_after(mine, there, home):
    theirs = names_in(os.path.dirname(there))
    r, p, c = mine["s"], mine["p"], mine["c"]
    r.morph_to(8)
    assert r.send(p, b"m2")
    assert [item(r.recv(c)), item(r.recv(c)), r.recv(c)] == [b"m1", b"m2", None]
    newcomer = qz.CapacityRing.open(there, 4)
    c2 = newcomer.register_consumer()
    assert [item(newcomer.recv(c2)), newcomer.recv(c2)] == [b"o1", None]
    del newcomer, r
    gc.collect()
    assert names_in(os.path.dirname(there)) == theirs
    dropped(mine)
    assert names_in(os.path.dirname(there)) == theirs
    assert names_in(os.path.dirname(home)) == []


def ring_make(path):
    r = qz.Ring(path, 8, max_producers=1, max_consumers=1)
    return {"s": r, "p": r.register_producer(), "c": r.register_consumer()}


def ring_after(mine, there, home):
    theirs = names_in(os.path.dirname(there))
    r, p, c = mine["s"], mine["p"], mine["c"]
    p2 = r.register_producer()  # past max_producers: a lane of its own is made
    assert r.send(p2, b"mine")
    assert item(r.recv(c)) == b"mine"
    assert r.send_frame(p, b"f" * 100)  # the ring's frames region is made
    assert r.recv_frame(c) == b"f" * 100
    assert names_in(os.path.dirname(there)) == theirs
    assert {"x.mpsc.1.bin", "x.frames.bin"} <= set(names_in(os.path.dirname(home)))


def locale_make(path):
    r = qz.LocaleRing(path, 64, 1, 1)
    mine = {"s": r, "p": r.register_producer(), "c": r.register_consumer()}
    r.migrate_to("file")
    return mine


def locale_after(mine, there, home):
    theirs = names_in(os.path.dirname(there))
    r, c = mine["s"], mine["c"]
    p2 = r.register_producer()  # past max_producers: a lane of its own is made
    assert r.send(p2, b"sent on MY ring")
    assert item(r.recv(c)) == b"sent on MY ring"
    assert names_in(os.path.dirname(there)) == theirs
    assert "x.locale.file.ring.mpsc.1.bin" in names_in(os.path.dirname(home))
    del r
    dropped(mine)
    assert names_in(os.path.dirname(there)) == theirs
    assert names_in(os.path.dirname(home)) == []


def notifier_make(path):
    s = qz.NotifierSet(path)
    return {"s": s, "first": s.attach()}


def notifier_after(mine, there, home):
    theirs = names_in(os.path.dirname(there))
    s, first = mine["s"], mine["first"]
    second = s.attach()
    assert s.signal() == 2
    assert first.is_signaled and second.is_signaled
    assert names_in(os.path.dirname(there)) == theirs
    first.drain()
    second.drain()
    newcomer = qz.NotifierSet(there)
    listener = newcomer.attach()
    assert newcomer.signal() == 2
    assert listener.is_signaled and not first.is_signaled and not second.is_signaled
    del listener, newcomer, first, second, mine["first"]
    gc.collect()
    assert names_in(os.path.dirname(home)) == ["x.notify.bin"]


@dataclass
class Kind:
    name: str
    make: object
    other: str
    after: object


def arc_make(path):
    return {"s": qz.SharedArc(path, b"mine!")}


KINDS = [
    Kind("SharedArc", arc_make, "held = qz.SharedArc(path, b'other')", arc_after),
    Kind("SharedArc at a file of the user's", arc_make, "open(path, 'w').write('a line of the user')",
         arc_after_user),
    Kind("AdaptiveQueue", queue_make, "held = qz.AdaptiveQueue(path, capacity=64); assert held.send(b'o1')",
         queue_after),
    Kind("Universal", set_make,
         "held = qz.Universal(path, 64); held.insert(2); held.migrate_to('map'); held.migrate_to('list')", set_after),
    Kind("CapacityRing", capacity_make,
         "held = qz.CapacityRing(path, 4); assert held.send(held.register_producer(), b'o1')", capacity_after),
    Kind("Ring", ring_make, "held = qz.Ring(path, 8, 1, 1); held.register_consumer()", ring_after),
    Kind("LocaleRing", locale_make, "held = qz.LocaleRing(path, 64, 1, 1); held.migrate_to('file')", locale_after),
    Kind("NotifierSet", notifier_make, "held = qz.NotifierSet(path); listener = held.attach()", notifier_after),
]


@pytest.mark.parametrize("where", ["here", "elsewhere"])
@pytest.mark.parametrize("change", CHANGES, ids=lambda c: c.name)
@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.name)
def test_calls_after_a_folder_change_act_in_the_folder_the_structure_was_made_in(tmp_path, monkeypatch, kind,
                                                                                    change, where):
    mine = kind.make(change.ready(tmp_path, monkeypatch))
    change.change(tmp_path, monkeypatch)
    there, home = str(tmp_path / change.there), str(tmp_path / change.home)
    other = Other(kind.other, there, where)
    try:
        kind.after(mine, there, home)
    finally:
        other.let_go()


# ---------------------------------------------------------------- a chdir in another thread

# Kinds of one file, built through a creation marker, and kinds of several
# files whose constructor names each of them in turn (a `LanedMap`: a folder
# and the files in it; a stamped `Ring`: a look at its stamps' name before
# its files): with another thread changing the working folder between two
# of those names, a relative path once made files in both folders, left
# creation markers of this live process behind, and the next constructor at
# those names waited them out or found half a structure.
SPREAD = {
    "Atomic": lambda p: qz.Atomic(p),
    "HashMap": lambda p: qz.HashMap(p, 64, 8, 8),
    "RWLock": lambda p: qz.RWLock(p),
    "Semaphore": lambda p: qz.Semaphore(p, 1),
    "Condvar": lambda p: qz.Condvar(p),
    "Channel": lambda p: qz.Channel(p, 64),
    "BloomFilter": lambda p: qz.BloomFilter(p, 1024, 3),
    "Graph": lambda p: qz.Graph(p, 8, 8),
    "HandleTable": lambda p: qz.HandleTable(p, 16),
    "LruCache": lambda p: qz.LruCache(p, 16, 8, 8),
    "TimePointTile": lambda p: qz.TimePointTile(p),
    "TopologyMap": lambda p: qz.TopologyMap(p, 4),
    "VersionChain": lambda p: qz.VersionChain(p, 16),
    "mpsc_pool": lambda p: qz.mpsc_pool(p, 2, 8),
    "mpmc_grid": lambda p: qz.mpmc_grid(p, 2, 2, 8),
    "LanedMap": lambda p: qz.LanedMap(p, lanes=2, nodes_per_lane=16, max_pins=2),
    "Ring": lambda p: qz.Ring(p, 8, max_producers=2, stamps="counter"),
}


def names_of(folder, stem):
    """The names under `folder` of the structure `stem`: its files beside
    it, and what a folder of its own holds."""
    found = []
    for name in os.listdir(folder):
        if name.split(".")[0] != stem:
            continue
        found.append(name)
        if os.path.isdir(os.path.join(folder, name)):
            found += [f"{name}/{inner}" for inner in os.listdir(os.path.join(folder, name))]
    return sorted(found)


@pytest.mark.parametrize("kind", SPREAD)
def test_a_constructor_makes_every_file_in_one_folder_while_another_thread_changes_folder(tmp_path, monkeypatch,
                                                                                           kind):
    make = SPREAD[kind]
    folders = [tmp_path / "a", tmp_path / "b"]
    for folder in folders:
        folder.mkdir()
    monkeypatch.chdir(folders[0])
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            os.chdir(folders[1])
            os.chdir(folders[0])

    held = []
    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for i in range(40):
            held.append(make(f"s{i}"))
    finally:
        stop.set()
        flipper.join()
    for i in range(40):
        homes = [names_of(f, f"s{i}") for f in folders]
        assert [] in homes, (i, homes)
        assert not any(n.endswith(".building") for n in homes[0] + homes[1]), (i, homes)
        # The next constructor at the name, in either folder, finds a whole
        # structure or nothing.
        for folder in folders:
            held.append(make(str(folder / f"s{i}")))
    del held
    gc.collect()


# ---------------------------------------------------------------- a resize's sweep

# A capacity ring whose only holder is killed keeps its files, and the items
# in them, for its next opener.
KILLED_KEEPER = """
import os, signal, sys
import _quenzal as qz
r = qz.CapacityRing(sys.argv[1], 4)
p = r.register_producer()
r.morph_to(8)
assert r.send_many(p, [b"k1", b"k2", b"k3"]) == 3
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("change", CHANGES, ids=lambda c: c.name)
def test_a_resizes_sweep_leaves_what_a_killed_ring_kept_where_the_path_now_points(tmp_path, monkeypatch, change):
    mine = qz.CapacityRing(change.ready(tmp_path, monkeypatch), 4)
    mine.prewarm(16)  # backing numbers drawn: the sweep looks at names numbered below them
    mine.prewarm(32)
    change.change(tmp_path, monkeypatch)
    there = str(tmp_path / change.there)
    assert run(KILLED_KEEPER, there).returncode == -9
    mine.morph_to(8)  # the first resize sweeps what killed holders of the ring left
    newcomer = qz.CapacityRing.open(there, 4)
    c = newcomer.register_consumer()
    assert [item(x) for x in newcomer.recv_many(c, 8)] == [b"k1", b"k2", b"k3"]


# ---------------------------------------------------------------- a copied folder


def queue_round(q):
    assert q.send(b"i") and q.recv() == b"i"


def capacity_round(r):
    p, c = r.register_producer(), r.register_consumer()
    assert r.send(p, b"i") and item(r.recv(c)) == b"i"


COPIED = {
    "SharedArc": (lambda p: qz.SharedArc(p, b"mine!"), lambda a: a.get() == b"mine!"),
    "AdaptiveQueue": (lambda p: qz.AdaptiveQueue(p, capacity=64), queue_round),
    "CapacityRing": (lambda p: qz.CapacityRing(p, 4), capacity_round),
}


@pytest.mark.parametrize("kind", COPIED)
def test_a_structure_made_at_a_copy_of_its_folder_leaves_the_original_alone(tmp_path, kind):
    make, use = COPIED[kind]
    (tmp_path / "d").mkdir()
    mine = make(str(tmp_path / "d" / "x"))
    use(mine)
    original = names_in(tmp_path / "d")
    shutil.copytree(tmp_path / "d", tmp_path / "copy")
    copied = make(str(tmp_path / "copy" / "x"))
    use(copied)
    del copied
    gc.collect()
    assert names_in(tmp_path / "copy") == []
    assert names_in(tmp_path / "d") == original
    use(mine)

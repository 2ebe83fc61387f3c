"""Epochs and the structures that keep versions: Epochs, VersionedSlab and
SlabPin, FenceClock, TimePointTile and VersionChain."""

import os
import subprocess
import sys
import textwrap

import pytest

MAX = 2**64 - 1


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "f")


def run(code, *args, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


def spawn(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(procs, timeout=120):
    """Each process's output once all have ended well; a failure ends the rest."""
    try:
        outs = []
        for p in procs:
            out, errs = p.communicate(timeout=timeout)
            assert p.returncode == 0, errs
            outs.append(out)
        return outs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()


# ================================================================ refusals and files

@pytest.mark.parametrize("make, message", [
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
    outs = finish([spawn(code, path) for _ in range(3)])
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


def test_tile_reset_empties_every_mapping(qz, path):
    t = qz.TimePointTile(path)
    t.insert(1, b"a")
    done = run("""
        import sys, _quenzal as q
        t = q.TimePointTile.open(sys.argv[1])
        assert t.at(0) == (1, b"a")
        q.TimePointTile.reset(sys.argv[1])
        """, path)
    assert done.returncode == 0, done.stderr
    assert len(t) == 0 and t.at(0) is None


def test_tile_values_stay_with_their_versions_across_processes(qz, path):
    qz.TimePointTile(path)
    code = """
        import sys, _quenzal as q
        t = q.TimePointTile.open(sys.argv[1])
        me, role = int(sys.argv[2]), sys.argv[3]
        def names(version, value):
            return value == str(version).encode() * (1 + version % 4)
        if role == "write":
            for i in range(4000):
                v = me * 100_000 + i
                try:
                    t.insert(v, str(v).encode() * (1 + v % 4))
                except OSError:
                    pass
                t.remove((i * 7 + me) % 16)
        else:
            for _ in range(1500):
                assert all(names(v, x) for v, x in t.visible(2**64 - 1))
                for lane in range(16):
                    p = t.at(lane)
                    assert p is None or names(*p), p
        """
    finish([spawn(code, path, n, role) for n, role in enumerate(["write", "write", "read", "read"])])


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

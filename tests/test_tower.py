"""Tower: values reached by paths that check themselves level by level."""

import os
import struct

import pytest

from helpers import released_together


@pytest.fixture
def files(tmp_path):
    return lambda name: str(tmp_path / name)


def tower(qz, files, links=(4, 4), capacity=16, value_size=8):
    return qz.Tower(files("leaf"), capacity, value_size, [(files(f"level{i}"), c) for i, c in enumerate(links)])


def w(n):
    return struct.pack("<Q", n)


def test_paths_check_themselves(qz, files):
    t = tower(qz, files)
    assert (t.depth, t.value_size, len(t)) == (3, 8, 0)
    assert repr(t) == "<quenzal.Tower 3 deep, 0 values of 8 bytes>"
    assert t.get([0, 0, 0]) == bytes(8)  # a fresh tower: every link is 0
    first = t.append(w(1))
    assert len(first) == 3 and t.get(first) == w(1)
    second = t.insert_at_top(first[0], w(2))
    assert second[0] == first[0] and t.get(second) == w(2)
    with pytest.raises(OSError) as raised:
        t.get(first)
    assert str(raised.value) == "reading a value: BrokenAtLevel(1)"
    with pytest.raises(OSError) as raised:
        t.get_many([second, first])
    assert str(raised.value) == "reading path 1: BrokenAtLevel(1)"
    assert t.get_many([second, tuple(second)]) == [w(2), w(2)]
    paths = t.append_many([w(3), [4, 0, 0, 0, 0, 0, 0, 0]])
    assert t.get_many(paths) == [w(3), w(4)] and len(t) == 4
    assert t.flush() is None


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.get([0, 0]), ValueError, "reading a value: this tower wants 3 where 2 was given"),
    (lambda t: t.get([9, 0xFFFFFFFF, 0]), OSError, "reading a value: NilAtLevel(1)"),
    (lambda t: t.get([4, 0, 0]), OSError, "reading a value: Region(InvalidPtr)"),
    (lambda t: t.get_many([[0, 0, 0], [0, 0]]), ValueError, "reading path 1: this tower wants 3 where 2 was given"),
    (lambda t: t.append(b"abc"), ValueError, "storing a value: this tower wants 8 where 3 was given"),
    (lambda t: t.insert_at_top(4, w(1)), OSError, "storing a value: Region(InvalidPtr)"),
    (lambda t: t.get([0, 0, 1 << 32]), OverflowError, None),
    (lambda t: t.get("abc"), TypeError, None),
    (lambda t: t.append(bytearray(8)), TypeError, None),
])
def test_refusals(qz, files, call, error, message):
    t = tower(qz, files)
    with pytest.raises(error) as raised:
        call(t)
    if message is not None:
        assert str(raised.value) == message
    assert len(t) == 0  # a refused width or top takes no place


def test_append_many_with_a_value_of_the_wrong_size_stores_nothing(qz, files):
    t = tower(qz, files)
    with pytest.raises(ValueError) as raised:
        t.append_many([w(1), b"abc", w(2)])
    assert str(raised.value) == "storing a value: this tower wants 8 where 3 was given"
    assert len(t) == 0


def test_full_levels_and_a_tower_of_one_level(qz, files):
    flat = qz.Tower(files("flat"), 2, 3, [])
    assert flat.depth == 1 and flat.get(flat.append(b"abc")) == b"abc"
    flat.append(b"def")
    with pytest.raises(OSError) as raised:
        flat.append(b"ghi")
    assert str(raised.value) == "storing a value: Region(Full)"
    with pytest.raises(ValueError) as raised:
        flat.insert_at_top(0, b"xyz")
    assert str(raised.value) == "storing a value: a tower has at least one level"
    assert len(flat) == 2 and flat.get([0]) == b"abc"


@pytest.mark.parametrize("make, error, message", [
    (lambda q, f: q.Tower(f("leaf"), 4, 0, []), ValueError, "opening the tower: this tower wants 1 where 0 was given"),
    (lambda q, f: q.Tower(f("leaf"), 4, 8, [(f("l0"), 0)]), OSError, "opening the tower: Region(LayoutMismatch)"),
    (lambda q, f: q.Tower(f("leaf"), 0, 8, []), OSError, "opening the tower: Region(LayoutMismatch)"),
    (lambda q, f: q.Tower.open(f("leaf"), 4, 8, []), OSError, "attaching to the tower: Region(IoError(NotFound))"),
    (lambda q, f: q.Tower(f("leaf"), 4, 8, "ab"), TypeError, None),
    (lambda q, f: q.Tower(f("leaf"), 4, 8, [(f("l0"), 2, 3)]), (TypeError, ValueError), None),
])
def test_making_and_attaching(qz, files, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, files)
    if message is not None:
        assert str(raised.value) == message


def test_another_shape_is_refused_and_with_closes_nothing(qz, files):
    levels = [(files("l0"), 4)]
    with qz.Tower(files("leaf"), 8, 8, levels) as t:
        path = t.append(w(7))
    with pytest.raises(OSError) as raised:
        qz.Tower.open(files("leaf"), 8, 16, levels)
    assert str(raised.value) == "attaching to the tower: Region(LayoutMismatch)"
    with pytest.raises(OSError) as raised:
        qz.Tower(files("leaf"), 8, 8, [(files("l0"), 5)])
    assert str(raised.value) == "opening the tower: Region(LayoutMismatch)"
    assert qz.Tower.open(files("leaf"), 8, 8, levels).get(path) == w(7)
    with pytest.raises(KeyError):
        with t:
            raise KeyError("passes through")


def append_and_read(leaf, levels, p, go, out):
    import _quenzal as qz
    t = qz.Tower.open(leaf, 4096, 8, levels)
    go.wait()
    paths = []
    wrong = 0
    for i in range(300):
        value = struct.pack("<II", p, i)
        path = t.append(value)
        paths.append((path, value))
        if t.get(path) != value:
            wrong += 1
    out.put((paths, wrong))


def test_processes_append_and_read_each_others_paths(qz, files):
    levels = [(files("l0"), 4096), (files("l1"), 4096)]
    t = qz.Tower(files("leaf"), 4096, 8, levels)
    results = released_together(append_and_read, [(files("leaf"), levels, p) for p in range(4)])
    assert [wrong for _, wrong in results] == [0] * 4
    every = [entry for paths, _ in results for entry in paths]
    assert t.get_many([path for path, _ in every]) == [value for _, value in every]
    assert len(t) == 1200

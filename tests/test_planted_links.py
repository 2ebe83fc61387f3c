"""A symbolic link planted at a sibling file of a resizable, movable or
switching queue is refused, never followed; counts out of range are the
interpreter's OverflowError."""

import os

import pytest

import _quenzal as qz

CASES = [
    (qz.CapacityRing, ".cap.gen.bin", "opening the ring: Ring(IoError(FilesystemLoop))"),
    (qz.LocaleRing, ".locale.tag.bin", "opening the ring: IoError(FilesystemLoop)"),
    (qz.LocaleRing, ".locale.pins.bin", "opening the ring: IoError(FilesystemLoop)"),
    (qz.AdaptiveQueue, ".ctl.bin", "opening the queue: io: control: LayoutMismatch"),
]


def make(cls, path, capacity=64):
    return cls(path, capacity=capacity) if cls is qz.AdaptiveQueue else cls(path, capacity)


@pytest.mark.parametrize("cls, suffix, text", CASES, ids=lambda c: getattr(c, "__name__", None))
def test_a_planted_link_is_refused_and_its_target_kept(tmp_path, cls, suffix, text):
    target = tmp_path / "target"
    target.write_bytes(b"keep")
    path = str(tmp_path / "q")
    os.symlink(target, path + suffix)
    with pytest.raises(OSError) as raised:
        make(cls, path)
    assert str(raised.value) == text
    assert target.read_bytes() == b"keep"


@pytest.mark.parametrize("cls", [qz.CapacityRing, qz.LocaleRing, qz.AdaptiveQueue], ids=lambda c: c.__name__)
@pytest.mark.parametrize("capacity", [-1, 2**64])
def test_a_capacity_out_of_range_is_an_overflow_error(tmp_path, cls, capacity):
    with pytest.raises(OverflowError):
        make(cls, str(tmp_path / "q"), capacity)
    assert os.listdir(tmp_path) == []

"""Rings built with stamps: the ordering file, 56-byte items, and attaching
a stamped ring from another handle or process."""

import os

import pytest


def family(path):
    base = os.path.basename(path)
    return sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith(base))


@pytest.mark.parametrize("kind", ["tsc", "counter", "monotonic"])
def test_a_stamped_ring_carries_56_byte_items(qz, ring_path, kind):
    r = qz.Ring(ring_path, 4, stamps=kind)
    assert (r.stamps, r.stamped) == (kind, True)
    assert "ring.bin.ordering.bin" in family(ring_path)
    assert os.path.getsize(ring_path + ".ordering.bin") == 262272
    p, c = r.register_producer(), r.register_consumer()
    assert r.send(p, b"x" * 56) is True
    with pytest.raises(OSError) as raised:
        r.send(p, b"x" * 57)
    assert str(raised.value) == "sending: PayloadTooLarge"
    assert r.send(p, b"ab") is True
    assert r.recv(c) == b"x" * 56
    assert r.recv(c) == b"ab" + bytes(54)
    assert r.recv(c) is None
    assert r.recv_many(c, 10) == []


def test_an_unknown_kind_is_refused_after_the_files_exist(qz, ring_path):
    with pytest.raises(ValueError) as raised:
        qz.Ring(ring_path, 8, stamps="clock")
    assert str(raised.value) == "unknown stamp kind clock, expected tsc, counter or monotonic"
    assert "ring.bin.spsc.bin" in family(ring_path)
    assert "ring.bin.ordering.bin" not in family(ring_path)


@pytest.mark.parametrize("opener", ["Ring", "Ring.open"])
def test_a_stamped_ring_is_attached_with_its_own_kind(qz, ring_path, opener):
    made = qz.Ring(ring_path, 8, stamps="counter")
    make = qz.Ring if opener == "Ring" else qz.Ring.open
    with pytest.raises(OSError) as raised:
        make(ring_path, 8, stamps="tsc")
    assert str(raised.value) == "putting stamps on the ring: LayoutMismatch"
    assert make(ring_path, 8, stamps="counter").stamps == "counter"
    # Without a kind the layer found is attached: a handle that sent
    # unstamped items would hand its peers payload bytes as stamps.
    other = make(ring_path, 8)
    assert (other.stamps, other.stamped) == ("counter", True)
    p, c = other.register_producer(), made.register_consumer()
    assert other.send(p, b"hi")
    assert made.recv(c) == b"hi" + bytes(54)


@pytest.mark.parametrize("damage", ["short", "tag", "kind"])
def test_a_damaged_ordering_file_is_an_error(qz, ring_path, damage):
    qz.Ring(ring_path, 8, stamps="counter")
    name = ring_path + ".ordering.bin"
    if damage == "short":
        os.truncate(name, 262271)
    else:
        with open(name, "r+b") as f:
            f.seek(0 if damage == "tag" else 12)
            f.write(b"\xff\xff\xff\xff")
    with pytest.raises(OSError) as raised:
        qz.Ring.open(ring_path, 8, stamps="counter")
    assert str(raised.value) == "putting stamps on the ring: LayoutMismatch"


def test_frames_travel_only_on_unstamped_rings(qz, ring_path):
    r = qz.Ring(ring_path, 8, stamps="counter")
    p, c = r.register_producer(), r.register_consumer()
    for call, args, context in [(r.send_frame, (p, b"short"), "sending a frame"),
                                (r.recv_frame, (c,), "receiving a frame")]:
        with pytest.raises(OSError) as raised:
            call(*args)
        assert str(raised.value) == f"{context}: LayoutMismatch"

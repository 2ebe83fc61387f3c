"""Ring files that other ring kinds meet at.

Several ring kinds keep their items in files of one format (the SPSC ring's,
the cell ring's, the frame region's), and a ring's side files have the names
another kind takes at a path of its own. A structure made at a name another
kind's files hold is refused before it makes or writes anything, in either
order, and the first keeps its items; a constructor refused at a later name
has made nothing at the earlier ones; files of the previous release, which
record no form and no owner, still open for the kinds that could have made
them.
"""

import gc
import os
import struct
from dataclasses import dataclass

import pytest

from helpers import plant_foreign

ITEM = b"first one's item"


@dataclass
class Held:
    """A structure and what puts an item into it and takes one out."""

    put: object
    take: object
    keep: object = None  # what must stay alive meanwhile


def spsc_ring(qz, p):
    r = qz.SpscRing(p, 64)
    return Held(lambda: r.push(ITEM), r.pop, r)


def lamport_pair(qz, p):
    producer, consumer = qz.lamport_pair(p, 64)
    return Held(lambda: producer.push(ITEM), consumer.pop, (producer, consumer))


def mpsc_pool(lanes):
    def make(qz, p):
        producers, consumer = qz.mpsc_pool(p, lanes, 64)
        return Held(lambda: producers[0].push(ITEM), consumer.pop, (producers, consumer))
    return make


def mpmc_grid(lanes):
    def make(qz, p):
        producers, consumers = qz.mpmc_grid(p, lanes, lanes, 64)
        return Held(lambda: producers[0].push(ITEM), consumers[0].pop, (producers, consumers))
    return make


def registered(r):
    producer, consumer = r.register_producer(), r.register_consumer()
    return Held(lambda: r.send(producer, ITEM), lambda: r.recv(consumer), r)


def ring(qz, p):
    return registered(qz.Ring(p, 64))


def capacity_ring(qz, p):
    return registered(qz.CapacityRing(p, 64))


def locale_ring(qz, p):
    return registered(qz.LocaleRing(p, 64))


def channel(qz, p):
    c = qz.Channel(p, 64)
    return Held(lambda: c.send(ITEM), c.recv, c)


def adaptive_queue(qz, p):
    q = qz.AdaptiveQueue(p, 64)
    return Held(lambda: q.send(ITEM), q.recv, q)


def framed_ring(qz, p):
    """A Ring whose items travel through its frames region (made by the
    first framed send)."""
    r = qz.Ring(p, 64)
    producer, consumer = r.register_producer(), r.register_consumer()
    return Held(lambda: r.send_frame(producer, ITEM * 8), lambda: r.recv_frame(consumer), r)


def frame_region(qz, p):
    region = qz.FrameRegion(p, 8192, 64)
    blocks = []
    return Held(lambda: blocks.append(region.write_new(ITEM)) or True,
                lambda: region.read_block(blocks[0], len(ITEM)), region)


# What each kind raises when it meets another's file, made second.
REFUSED = {
    spsc_ring: "opening the ring: LayoutMismatch",
    lamport_pair: "building the pair: LayoutMismatch",
    ring: "opening the ring: LayoutMismatch",
    capacity_ring: "opening the ring: Ring(LayoutMismatch)",
    locale_ring: "opening the ring: LayoutMismatch",
    adaptive_queue: "opening the queue: io: ring: LayoutMismatch",
    channel: "opening the channel: transport: LayoutMismatch",
    frame_region: "opening the frame region: LayoutMismatch",
    framed_ring: "sending a frame: LayoutMismatch",  # refused at the send that makes the region
}


def refused_text(kind):
    name = getattr(kind, "__qualname__", "")
    if name.startswith("mpsc_pool"):
        return "building the pool: LayoutMismatch"
    if name.startswith("mpmc_grid"):
        return "building the grid: LayoutMismatch"
    return REFUSED[kind]


# Two kinds and the paths that make them meet: the second's path is a name
# the first keeps its items at, or both keep lanes at one set of names.
MEETINGS = [
    pytest.param(mpsc_pool(2), "p", mpmc_grid(2), "p", id="pool-grid"),
    pytest.param(ring, "p", spsc_ring, "p.spsc.bin", id="Ring-SpscRing"),
    pytest.param(ring, "p", lamport_pair, "p.mpsc.0.bin", id="Ring-pair"),
    pytest.param(ring, "p", mpsc_pool(1), "p.mpsc", id="Ring-pool"),
    pytest.param(ring, "p", mpmc_grid(1), "p.mpmc", id="Ring-grid"),
    pytest.param(capacity_ring, "cr", ring, "cr.cap_64.bin", id="CapacityRing-Ring"),
    pytest.param(capacity_ring, "cr", spsc_ring, "cr.cap_64.bin.mpsc.0.bin", id="CapacityRing-SpscRing"),
    pytest.param(locale_ring, "feed", lamport_pair, "feed.locale.file.ring.spsc.bin", id="LocaleRing-pair"),
    pytest.param(adaptive_queue, "jobs", spsc_ring, "jobs.queue-ring.mpsc.0.bin", id="AdaptiveQueue-SpscRing"),
    pytest.param(ring, "rg", channel, "rg.vyukov.bin", id="Ring-Channel"),
    pytest.param(adaptive_queue, "jobs", channel, "jobs.queue-ring.vyukov.bin", id="AdaptiveQueue-Channel"),
    pytest.param(framed_ring, "p", frame_region, "p.frames.bin", id="Ring frames-FrameRegion"),
]


def folder(d):
    """Every name in the folder and its bytes."""
    out = {}
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name), "rb") as f:
            out[name] = f.read()
    return out


def item_of(got):
    """An item as it comes out: whole, in a slot padded with zeros."""
    return None if got is None else got.rstrip(b"\0")


@pytest.mark.parametrize("first_made", ["first", "second"])
@pytest.mark.parametrize("a, a_at, b, b_at", MEETINGS)
def test_a_kind_at_a_name_another_kind_keeps_items_at_is_refused(qz, tmp_path, a, a_at, b, b_at, first_made):
    first, first_at, second, second_at = (a, a_at, b, b_at) if first_made == "first" else (b, b_at, a, a_at)
    held = first(qz, str(tmp_path / first_at))
    assert held.put()  # True, or a block index
    if second is framed_ring:
        # The ring's own files are made; its frames region's name is the
        # other's: the send that would make it is refused.
        other = second(qz, str(tmp_path / second_at))
        before = folder(tmp_path)
        with pytest.raises(OSError) as raised:
            other.put()
    else:
        before = folder(tmp_path)
        with pytest.raises(OSError) as raised:
            second(qz, str(tmp_path / second_at))
    assert raised.value.args == (refused_text(second),)
    assert folder(tmp_path) == before  # nothing made, nothing written
    assert item_of(held.take()) == (ITEM * 8 if first is framed_ring else ITEM)
    del held
    gc.collect()
    # Each goes on working at a path of its own.
    os.mkdir(tmp_path / "alone")
    alone = second(qz, str(tmp_path / "alone" / second_at))
    assert alone.put()
    assert item_of(alone.take()) == (ITEM * 8 if second is framed_ring else ITEM)


def test_the_pair_and_the_spsc_ring_are_one_ring_with_two_faces(qz, tmp_path):
    p = str(tmp_path / "p")
    producer, consumer = qz.lamport_pair(p, 8)
    ring = qz.SpscRing(p, 8)
    assert producer.push(b"from the pair") and ring.pop().rstrip(b"\0") == b"from the pair"
    assert ring.push(b"from the ring") and consumer.pop().rstrip(b"\0") == b"from the ring"


def test_a_ring_at_a_later_backings_name_refuses_that_resize_alone(qz, tmp_path):
    cr = qz.CapacityRing(str(tmp_path / "cr"), 64)
    producer, consumer = cr.register_producer(), cr.register_consumer()
    assert cr.send(producer, ITEM)
    squatter = registered(qz.Ring(str(tmp_path / "cr.cap_128_g0.bin"), 128))
    assert squatter.put()
    with pytest.raises(OSError) as raised:
        cr.morph_to(128)
    assert raised.value.args == ("resizing: Ring(LayoutMismatch)",)
    assert item_of(squatter.take()) == ITEM
    cr.morph_to(128)  # the next number is the ring's own
    assert cr.capacity == 128 and item_of(cr.recv(consumer)) == ITEM
    with pytest.raises(OSError) as raised:
        qz.Ring(str(tmp_path / "cr.cap_128_g1.bin"), 128)
    assert raised.value.args == ("opening the ring: LayoutMismatch",)
    # The ring's last drop removes its own files and none of the Ring's.
    squatter.put()
    del cr
    gc.collect()
    assert sorted(os.listdir(tmp_path)) == sorted(f"cr.cap_128_g0.bin.{part}.bin" for part in
                                                  ("spsc", "mpsc.0", "mpmc.0", "vyukov", "peers"))
    assert item_of(squatter.take()) == ITEM


# ---------------------------------------------------------------- refused constructors


# A constructor and what stands at one of its later names: refused before
# it has made a file at any name.
@pytest.mark.parametrize("make, at, kind, text", [
    (lambda qz, p: qz.Ring(p, 64, max_producers=2), "p.mpmc.1.bin", "text", "opening the ring: LayoutMismatch"),
    (lambda qz, p: qz.Ring(p, 64), "p.vyukov.bin", "fifo", "opening the ring: IoError(TimedOut)"),
    (lambda qz, p: qz.Ring(p, 64), "p.peers.bin", "text", "opening the ring: LayoutMismatch"),
    (lambda qz, p: qz.Ring(p, 64, stamps="counter"), "p.ordering.bin", "text",
     "putting stamps on the ring: LayoutMismatch"),
    (lambda qz, p: qz.Ring(p, 64), "p.ordering.bin", "text", "putting stamps on the ring: LayoutMismatch"),
    (lambda qz, p: qz.mpsc_pool(p, 3, 64), "p.2.bin", "text", "building the pool: LayoutMismatch"),
    (lambda qz, p: qz.mpmc_grid(p, 3, 2, 64), "p.1.bin", "fifo", "building the grid: IoError(TimedOut)"),
    (lambda qz, p: qz.CapacityRing(p, 64), "p.cap.gen.bin", "text", "opening the ring: Ring(LayoutMismatch)"),
    (lambda qz, p: qz.CapacityRing(p, 64), "p.cap_64.bin.vyukov.bin", "text",
     "opening the ring: Ring(LayoutMismatch)"),
    (lambda qz, p: qz.CapacityRing(p, 64, stamped=True), "p.cap_64.bin.ordering.bin", "text",
     "opening the ring: Ring(LayoutMismatch)"),
], ids=["Ring lane", "Ring cell ring", "Ring directory", "Ring stamps", "Ring adopting stamps", "pool lane",
        "grid lane", "CapacityRing record", "CapacityRing backing", "CapacityRing stamps"])
def test_a_refused_constructor_has_made_nothing(qz, tmp_path, make, at, kind, text):
    plant_foreign(kind, str(tmp_path / at))
    before = folder(tmp_path) if kind == "text" else None
    with pytest.raises(OSError) as raised:
        make(qz, str(tmp_path / "p"))
    assert raised.value.args == (text,)
    assert os.listdir(tmp_path) == [at]
    if before is not None:
        assert folder(tmp_path) == before


def test_an_unknown_stamp_kind_is_refused_once_the_files_are_made(qz, tmp_path):
    with pytest.raises(ValueError) as raised:
        qz.Ring(str(tmp_path / "p"), 64, stamps="clock")
    assert raised.value.args == ("unknown stamp kind clock, expected tsc, counter or monotonic",)
    assert sorted(os.listdir(tmp_path)) == ["p.mpmc.0.bin", "p.mpsc.0.bin", "p.peers.bin", "p.spsc.bin",
                                            "p.vyukov.bin"]


# ---------------------------------------------------------------- the previous release


def unmark(path, offset, width=4):
    """What a file of the previous release holds where this one says whose it
    is: zeros."""
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(bytes(width))


SPSC_FORM, CELL_FORM, FRAMES_FORM, DIRECTORY_OWNER, RECORD_OWNER = 24, 24, 32, 4, 48


def ring_family(d, base):
    """The files of a ring at `base` and where each says whose it is."""
    out = []
    for name in os.listdir(d):
        if not name.startswith(base + "."):
            continue
        suffix = name[len(base):]
        if suffix.endswith(".peers.bin"):
            out.append((name, DIRECTORY_OWNER))
        elif suffix in (".vyukov.bin",):
            out.append((name, CELL_FORM))
        elif suffix == ".frames.bin":
            out.append((name, FRAMES_FORM))
        elif suffix != ".ordering.bin":
            out.append((name, SPSC_FORM))
    return out


def test_a_ring_of_the_previous_release_opens_with_its_items(qz, tmp_path):
    p = str(tmp_path / "p")
    r = qz.Ring(p, 64, max_producers=2)
    producer, consumer = r.register_producer(), r.register_consumer()
    assert r.send(producer, b"inline") and r.send_frame(producer, b"framed" * 20)
    del r
    gc.collect()
    for name, offset in ring_family(tmp_path, "p"):
        unmark(tmp_path / name, offset)
    again = qz.Ring(p, 64, max_producers=2)
    producer, consumer = again.register_producer(), again.register_consumer()
    assert item_of(again.recv(consumer)) == b"inline"
    assert again.recv_frame(consumer) == b"framed" * 20
    assert again.send_frame(producer, b"framed again" * 10) and again.recv_frame(consumer) == b"framed again" * 10


def test_a_capacity_ring_of_the_previous_release_opens_with_its_items(qz, tmp_path):
    p = str(tmp_path / "cr")
    cr = qz.CapacityRing(p, 64)
    producer, consumer = cr.register_producer(), cr.register_consumer()
    assert cr.send(producer, b"before the resize")
    cr.morph_to(128)
    assert cr.send(producer, b"after the resize")
    families = [f for f in os.listdir(tmp_path) if f.endswith(".peers.bin")]
    for directory in families:
        base = directory[:-len(".peers.bin")]
        for name, offset in ring_family(tmp_path, base):
            unmark(tmp_path / name, offset)
    unmark(tmp_path / "cr.cap.gen.bin", RECORD_OWNER, 8)
    # Attached beside the live handle, which keeps the files from its last drop.
    opened = qz.CapacityRing.open(p, 64)
    made = qz.CapacityRing(p, 64)
    assert opened.capacity == made.capacity == 128
    assert [item_of(made.recv(consumer)) for _ in range(3)] == [b"before the resize", b"after the resize", None]
    made.morph_to(256)
    assert made.send(producer, b"and after the next") and item_of(opened.recv(consumer)) == b"and after the next"
    # Its last holder removes every file of it, those that name no owner too.
    del cr, opened, made
    gc.collect()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("build, attach, name, offset", [
    (lambda qz, p: qz.SpscRing(p, 8), lambda qz, p: qz.lamport_pair_open(p, 8)[1], "p", SPSC_FORM),
    (lambda qz, p: qz.mpsc_pool(p, 2, 8)[0][1], lambda qz, p: qz.mpsc_pool(p, 2, 8)[1], "p.1.bin", SPSC_FORM),
    (lambda qz, p: qz.mpmc_grid(p, 2, 1, 8)[0][1], lambda qz, p: qz.mpmc_grid_open(p, 2, 1, 8)[1][0], "p.1.bin",
     SPSC_FORM),
    (lambda qz, p: qz.Channel(p, 8), lambda qz, p: qz.Channel.open(p, 8), "p", CELL_FORM),
], ids=["SpscRing", "pool", "grid", "Channel"])
def test_a_file_of_the_previous_release_opens_as_before(qz, tmp_path, build, attach, name, offset):
    p = str(tmp_path / "p")
    first = build(qz, p)
    assert first.push(b"kept") if hasattr(first, "push") else first.send(b"kept")
    del first
    gc.collect()
    unmark(tmp_path / name, offset)
    reader = attach(qz, p)
    got = reader.pop() if hasattr(reader, "pop") else reader.recv()
    assert item_of(got) == b"kept"

"""OrderedReceiver: items of a stamped ring back in their senders' order,
with their stamps, through a reorder window or directly."""

import os
import struct

import pytest

from helpers import Patience, killed_when, no_kill_landed, raised_elsewhere, rounds, run, spawn


def padded(item):
    return item + bytes(56 - len(item))


def mode_of(ring_path):
    with open(ring_path + ".ordering.bin", "rb") as f:
        f.seek(8)
        return int.from_bytes(f.read(4), "little")


@pytest.fixture
def counter_ring(qz, ring_path):
    r = qz.Ring(ring_path, 64, stamps="counter")
    return r, r.register_producer(), r.register_consumer()


def test_the_window_holds_a_short_stream_until_flushed(qz, ring_path, counter_ring):
    r, p, c = counter_ring
    o = r.ordered_receiver(c)
    assert (o.strategy, o.corrections) == ("reorder", 0)
    assert repr(o) == "<quenzal.OrderedReceiver reorder corrections=0>"
    assert mode_of(ring_path) == 1
    for i in range(3):
        assert r.send(p, b"item%d" % i)
    assert [o.recv() for _ in range(3)] == [None, None, None]
    assert o.flush_all() == [(padded(b"item%d" % i), i + 1) for i in range(3)]
    assert o.flush() is None and o.flush_all() == []


def test_drain_reads_the_ring_then_releases_the_window(qz, counter_ring):
    r, p, c = counter_ring
    o = r.ordered_receiver(c)
    for i in range(20):
        assert r.send(p, b"%d" % i)
    # max_items=0 reads nothing from the ring.
    assert o.drain(0) == []
    got = o.drain()
    assert [stamp for _, stamp in got] == list(range(1, 21))
    assert got[0][0] == padded(b"0")
    # A huge max_items stops at the first step that finds the ring empty.
    assert o.drain(2**64 - 1) == []
    with pytest.raises(OverflowError) as raised:
        o.drain(-1)
    assert raised.value.__notes__ == ["while processing 'max_items'"]


@pytest.mark.parametrize("kind", ["tsc", "monotonic"])
def test_clock_stamps_are_read_directly_merged_across_producers(qz, ring_path, kind):
    # One producer sends four items, then another four: they come back in
    # that order, not a lane at a time.
    r = qz.Ring(ring_path, 8, stamps=kind)
    a, b, c = r.register_producer(), r.register_producer(), r.register_consumer()
    o = r.ordered_receiver(c)
    assert (o.strategy, o.corrections) == ("direct", 0)
    assert mode_of(ring_path) == 1
    sent = [(a, b"a%d" % i) for i in range(4)] + [(b, b"b%d" % i) for i in range(4)]
    for p, item in sent:
        assert r.send(p, item)
    got = [o.recv() for _ in sent]
    assert [payload for payload, _ in got] == [padded(item) for _, item in sent]
    stamps = [stamp for _, stamp in got]
    assert stamps == sorted(stamps) and stamps[0] > 0
    assert o.recv() is None and o.flush() is None and o.flush_all() == []


@pytest.mark.parametrize("kind", ["tsc", "monotonic"])
def test_clock_stamps_merge_across_the_backings_producers_come_and_go_through(qz, ring_path, kind):
    # A visiting producer sends into its lane and leaves; the ring goes back
    # to one producer, whose later items go into the Spsc backing. Its item
    # is older than theirs and comes out first, on every round.
    r = qz.Ring(ring_path, 64, stamps=kind)
    a, c = r.register_producer(), r.register_consumer()
    o = r.ordered_receiver(c)
    sent = []
    for i in range(3):
        visitor = qz.Ring.open(ring_path, 64)
        assert visitor.send(visitor.register_producer(), b"visit%d" % i)
        del visitor  # gives its id back: one producer again
        for j in range(2):
            assert r.send(a, b"a%d.%d" % (i, j))
        assert r.shape == "Spsc"
        sent += [b"visit%d" % i, b"a%d.0" % i, b"a%d.1" % i]
    got = [o.recv() for _ in sent]
    assert [payload for payload, _ in got] == [padded(item) for item in sent]
    stamps = [stamp for _, stamp in got]
    assert stamps == sorted(stamps)
    assert o.recv() is None


def test_a_ring_without_stamps_has_no_ordered_receiver(qz, ring_path):
    with pytest.raises(ValueError) as raised:
        qz.Ring(ring_path, 8).ordered_receiver(0)
    assert str(raised.value) == ("an ordered receiver needs a ring built with stamps, "
                                 "such as Ring(path, capacity, stamps='counter')")
    with pytest.raises(TypeError):
        qz.OrderedReceiver()


def test_many_producers_merge_strictly_and_a_receiver_never_lowers_the_mode(qz, ring_path):
    r = qz.Ring(ring_path, 2, max_producers=257, stamps="counter")
    assert r.ordered_receiver(0).strategy == "strict"
    assert mode_of(ring_path) == 2
    # A second handle with fewer producers reorders, but the ring stays strict.
    other = qz.Ring.open(ring_path, 2, max_producers=1)
    assert other.ordered_receiver(1).strategy == "strict"  # the directory counts 257 lanes
    assert mode_of(ring_path) == 2


def test_a_ninth_producer_widens_the_window(qz, ring_path):
    r = qz.Ring(ring_path, 8, max_producers=8, stamps="counter")
    ids = [r.register_producer() for _ in range(8)]
    c = r.register_consumer()
    o = r.ordered_receiver(c)
    for p in ids:
        assert r.send(p, b"a")
    # Eight held by a window of 8: nothing released yet.
    assert all(o.recv() is None for _ in range(8))
    ninth = r.register_producer()
    assert r.send(ninth, b"b")
    # The window is 9 now: the ninth item is held too.
    assert o.recv() is None
    assert len(o.flush_all()) == 9


def test_bound_to_its_thread_and_its_borrow(qz, counter_ring):
    r, p, c = counter_ring
    o = r.ordered_receiver(c)
    panic = raised_elsewhere(o.recv)
    assert type(panic).__name__ == "PanicException"
    assert "OrderedReceiver is unsendable" in str(panic)
    # The receiver keeps its Ring alive.
    del r
    assert o.drain() == []


def test_another_consumer_holding_the_lease_answers_nothing(qz, ring_path):
    r = qz.Ring(ring_path, 8, max_consumers=2, stamps="counter")
    p, c0, c1 = r.register_producer(), r.register_consumer(), r.register_consumer()
    first, second = r.ordered_receiver(c0), r.ordered_receiver(c1)
    assert r.send(p, b"a")
    assert first.drain() == [(padded(b"a"), 1)]
    assert r.send(p, b"b")
    assert second.recv() is None  # NotDrainer: nothing, not an error
    assert first.drain() == [(padded(b"b"), 2)]


@pytest.mark.parametrize("reader", ["Ring.recv", "OrderedReceiver.recv"])
def test_a_damaged_mode_refuses_every_receive(qz, ring_path, counter_ring, reader):
    r, p, c = counter_ring
    recv = r.ordered_receiver(c).recv if reader == "OrderedReceiver.recv" else (lambda: r.recv(c))
    assert r.send(p, b"a")
    with open(ring_path + ".ordering.bin", "r+b") as f:
        f.seek(8)
        f.write((7).to_bytes(4, "little"))
    with pytest.raises(OSError) as raised:
        recv()
    assert str(raised.value) == "receiving: LayoutMismatch"


PRODUCER = """
    import sys, time, _quenzal as qz
    r = qz.Ring.open(sys.argv[1], 64, max_producers=4, stamps="counter")
    p = r.register_producer()
    deadline = time.monotonic() + 300
    for i in range(200):
        while not r.send(p, b"%s:%d" % (sys.argv[2].encode(), i)):
            assert time.monotonic() < deadline, ("the consumer stopped", i)
            time.sleep(0.0002)  # full: the consumer gets the processor
"""


def test_four_producer_processes_arrive_once_in_stamp_order(qz, ring_path):
    r = qz.Ring(ring_path, 64, max_producers=4, stamps="counter")
    c = r.register_consumer()
    o = r.ordered_receiver(c)
    children = [spawn(PRODUCER, ring_path, k) for k in range(4)]
    got = []
    patience = Patience("the producers to end")
    while any(child.poll() is None for child in children):
        drained = o.drain(256)
        got.extend(drained)
        if not drained:
            patience.wait(lambda: f"{len(got)} of 800 came")
    for child in children:
        assert child.wait(timeout=60) == 0, child.stderr.read()
    got.extend(o.drain())
    stamps = [s for _, s in got]
    assert len(got) == 800 and len(set(stamps)) == 800
    items = [payload.rstrip(b"\0").split(b":") for payload, _ in got]
    assert {p for p, _ in items} == {b"0", b"1", b"2", b"3"}
    for producer in {p for p, _ in items}:
        assert [int(i) for p, i in items if p == producer] == list(range(200))
    # Counter stamps merged by stamp: steady producers cause no inversion.
    assert stamps == sorted(stamps) and o.corrections == 0


HOLDER = """
    import sys, time, _quenzal as qz
    r = qz.Ring.open(sys.argv[1], 64, max_consumers=2, stamps="counter")
    o = r.ordered_receiver(r.register_consumer())
    print(o.recv(), flush=True)   # the first merged receive takes the lease
    time.sleep(60)
"""


def test_a_killed_lease_holder_loses_the_lease_and_the_ring_keeps_the_rest(qz, ring_path):
    r = qz.Ring(ring_path, 64, max_consumers=2, stamps="counter")
    p = r.register_producer()
    for i in range(5):
        assert r.send(p, b"%d" % i)
    holder = spawn(HOLDER, ring_path)
    try:
        assert holder.stdout.readline().strip() == "None"  # held in its window, not delivered
    finally:
        holder.kill()
        holder.wait(timeout=30)
    for i in range(5, 10):
        assert r.send(p, b"%d" % i)
    o = r.ordered_receiver(r.register_consumer())
    got = o.drain()
    # The holder's process took one item into its own window; the rest are here, in order.
    assert [s for _, s in got] == list(range(2, 11))


FLOODER = """
    import sys, threading, time, _quenzal as qz
    r = qz.Ring.open(sys.argv[1], 16, max_producers=3, stamps="counter")
    ids = [r.register_producer() for _ in range(2)]

    def flood(p):
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            r.send(p, b"dead")  # into a full lane: refused, its stamp used up

    threads = [threading.Thread(target=flood, args=(p,)) for p in ids]
    for t in threads:
        t.start()
    print(*ids, flush=True)
    for t in threads:
        t.join()
"""


def stamp_words(ring_path, producer):
    with open(ring_path + ".ordering.bin", "rb") as f:
        f.seek(128 + 64 * producer)
        return struct.unpack("<QQ", f.read(16))  # issued, published


def test_a_producer_killed_inside_a_send_holds_no_ordered_receive(qz, tmp_path):
    # A producer process of two threads sends into full lanes and is killed
    # with a stamp issued and not yet published (stopped, as often as it
    # takes, until its slot in the ordering file reads so): that must not
    # keep the live producer's items from the ordered receiver, which answers
    # them after the dead one's, in stamp order.
    for attempt in range(rounds(10, 3)):
        ring_path = str(tmp_path / f"r{attempt}")
        r = qz.Ring(ring_path, 16, max_producers=3, stamps="counter")
        live, c = r.register_producer(), r.register_consumer()
        o = r.ordered_receiver(c)
        child = spawn(FLOODER, ring_path)
        dead = [int(p) for p in child.stdout.readline().split()]
        got = o.drain(1)  # this handle has seen the two register: no later change of peers

        def mid_send():
            return any(issued != published for issued, published in (stamp_words(ring_path, p) for p in dead))

        if not killed_when([child], mid_send, lambda: [stamp_words(ring_path, p) for p in dead]):
            continue
        for i in range(10):
            assert r.send(live, b"live %d" % i)
        got += o.drain()
        stamps = [stamp for _, stamp in got]
        assert stamps == sorted(stamps)
        live_items = [payload.rstrip(b"\0") for payload, _ in got if payload.startswith(b"live")]
        assert live_items == [b"live %d" % i for i in range(10)], (attempt, len(got))
        assert all(payload.startswith(b"dead") for payload, _ in got[:-10])
        return
    no_kill_landed("between a send's two stamp stores")


# The parent's receiver holds three items in its window when it forks. The
# child's copy of the receiver, and a receiver the child makes for the
# parent's consumer, read nothing and hand nothing out; the parent then
# hands out every item once.
FORKED_RECEIVER = """
import os, sys, _quenzal
ring = _quenzal.Ring(sys.argv[1], 64, stamps="counter")
p, c = ring.register_producer(), ring.register_consumer()
reader = ring.ordered_receiver(c)
for i in range(3):
    assert ring.send(p, b"held%d" % i)
assert [reader.recv() for _ in range(3)] == [None] * 3
for i in range(3):
    assert ring.send(p, b"sent%d" % i)
child = os.fork()
if child == 0:
    expected = f"consumer {c} is not registered to this process"
    for r in (reader, ring.ordered_receiver(c)):
        for call, *args in ((r.recv,), (r.drain, 8), (r.flush,), (r.flush_all,)):
            try:
                call(*args)
            except ValueError as e:
                assert str(e) == expected, str(e)
            else:
                raise AssertionError(f"{call.__name__} read as the parent's consumer")
    os._exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
got = [item.rstrip(bytes(1)) for item, _ in reader.drain()]
assert got == [b"held0", b"held1", b"held2", b"sent0", b"sent1", b"sent2"], got
print("ok")
"""


def test_a_forked_childs_receivers_read_nothing_as_the_parents_consumer(ring_path):
    done = run(FORKED_RECEIVER, ring_path)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr

"""LocaleRing: a ring whose bytes move between private memory, files and
shared memory while producers and consumers in several processes use it."""

import os
import random
import shutil
import signal
import struct
import threading
import time

import pytest

from _quenzal import LocaleRing

from helpers import (DEADLINE, Patience, finish, finish_all, openers_come_and_go, order_consumer, order_producer,
                     oserror, rounds, run, spawn, taken_in_order, together)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "ring")


def seq_of(item):
    return struct.unpack_from("<Q", item)[0]


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("kwargs, text", [
    (dict(capacity=3), "capacity must be a power of two and at least two"),
    (dict(capacity=1), "capacity must be a power of two and at least two"),
    (dict(capacity=8, max_consumers=0), "a ring needs at least one producer and one consumer"),
    (dict(capacity=8, managed=True), "a managed locale ring needs scan_interval_us; the library names no default"),
    (dict(capacity=8, scan_interval_us=100), "scan_interval_us is a managed ring's cadence; pass managed=True with it"),
    (dict(capacity=8, scan_interval_us=0), "scan_interval_us is a managed ring's cadence; pass managed=True with it"),
    (dict(capacity=8, managed=True, scan_interval_us=0), "scan_interval_us must be at least one microsecond"),
])
@pytest.mark.parametrize("build", [LocaleRing, LocaleRing.open])
def test_arguments_are_refused_before_anything_is_built(path, build, kwargs, text):
    with pytest.raises(ValueError) as e:
        build(path, **kwargs)
    assert str(e.value) == text
    assert not os.listdir(os.path.dirname(path))


def test_open_with_a_zero_count_on_a_built_ring_is_the_constructors_refusal(path):
    ring = LocaleRing(path, 8)
    with pytest.raises(ValueError) as e:
        LocaleRing.open(path, 8, max_producers=0)
    assert str(e.value) == "a ring needs at least one producer and one consumer"
    assert ring.locale == "anon"


def test_open_where_no_ring_was_built(path):
    with pytest.raises(OSError) as e:
        LocaleRing.open(path, 8)
    assert str(e.value) == "attaching to the ring: IoError(NotFound)"


@pytest.mark.parametrize("call, text", [
    (lambda r: r.request_locale("file"),
     "request_locale asks a managed ring's sidecar; a strict ring moves with migrate_to"),
    (lambda r: r.request_locale("disk"), "unknown locale disk, expected anon, file or shmfs"),
    (lambda r: r.migrate_to("shm"), "unknown locale shm, expected anon, file or shmfs"),
    (lambda r: r.set_ordering_mode("merge"),
     "unknown ordering mode merge, expected unordered, merge_by_stamp or merge_strict"),
])
def test_refused_names(path, call, text):
    ring = LocaleRing(path, 8)
    with pytest.raises(ValueError) as e:
        call(ring)
    assert str(e.value) == text
    assert ring.locale_generation == 0


def test_operation_errors_raise_with_their_context(path):
    ring = LocaleRing(path, 8)
    p = ring.register_producer()
    with pytest.raises(OSError) as e:
        ring.send(p, b"x" * 100)
    assert str(e.value) == "sending: PayloadTooLarge"
    with pytest.raises(TypeError):
        ring.send(p, "text")
    assert ring.ordering_mode is None
    with pytest.raises(OSError) as e:
        ring.set_ordering_mode("merge_strict")
    assert str(e.value) == "setting the ordering mode: NotStamped"


# ---------------------------------------------------------------- moving

def test_a_fresh_ring_and_its_moves(path):
    ring = LocaleRing(path, 8)
    assert (ring.locale, ring.locale_generation, ring.stamped, ring.managed, ring.sidecar_migrations) == \
        ("anon", 0, False, False, 0)
    assert repr(ring) == "<quenzal.LocaleRing locale=anon>"
    ring.migrate_to("anon")
    assert ring.locale_generation == 0
    ring.migrate_to("file")
    assert (ring.locale, ring.locale_generation) == ("file", 1)
    assert repr(ring) == "<quenzal.LocaleRing locale=file>"
    with ring as same:
        assert same is ring
        same.migrate_to("shmfs")
    assert (ring.locale, ring.locale_generation) == ("shmfs", 2)


@pytest.mark.parametrize("walk", [["file", "shmfs", "anon"], ["shmfs", "file"], ["shmfs", "anon", "file"]])
@pytest.mark.parametrize("stamped", [False, True])
def test_items_in_flight_follow_every_move_in_order(path, stamped, walk):
    ring = LocaleRing(path, 16, stamped=stamped)
    p, c = ring.register_producer(), ring.register_consumer()
    seq = 0
    for locale in walk:
        assert ring.send_many(p, [struct.pack("<Q", seq + i) for i in range(3)]) == 3
        seq += 3
        ring.migrate_to(locale)
    got = ring.recv_many(c, 100)
    assert [seq_of(x) for x in got] == list(range(seq))
    assert {len(x) for x in got} == {56 if stamped else 64}
    assert ring.recv(c) is None


def test_a_move_back_onto_an_unread_locale_waits_for_its_readers(path):
    ring = LocaleRing(path, 8)
    p, c = ring.register_producer(), ring.register_consumer()
    ring.migrate_to("file")
    ring.send(p, struct.pack("<Q", 0))
    ring.migrate_to("shmfs")
    with pytest.raises(OSError) as e:
        ring.migrate_to("file")
    assert str(e.value) == "migrating: StaleBacklog"
    assert ring.locale == "shmfs"
    assert seq_of(ring.recv(c)) == 0
    ring.migrate_to("file")
    assert ring.locale == "file"


def items_of(ring, consumer):
    return [struct.unpack_from("<QQ", x) for x in ring.recv_many(consumer, 64)]


def test_a_move_leaves_each_lane_with_its_consumer(path):
    # Each consumer has received, so consumer 1 drains producer 1's lane at
    # file; it takes that lane's items at shmfs as soon as they come, and
    # before what the same producer sends after the ring is back at file.
    ring = LocaleRing(path, 64, 4, 4)
    ring.migrate_to("file")
    producers = [ring.register_producer(), ring.register_producer()]
    consumers = [ring.register_consumer(), ring.register_consumer()]
    for _ in range(2):
        for q in consumers:
            assert items_of(ring, q) == []
    ring.migrate_to("shmfs")
    assert ring.send_many(producers[1], [struct.pack("<QQ", 1, i) for i in range(3)]) == 3
    got = items_of(ring, consumers[1])
    ring.migrate_to("file")
    assert ring.send_many(producers[1], [struct.pack("<QQ", 1, i) for i in range(3, 6)]) == 3
    got += items_of(ring, consumers[1])
    assert got == [(1, i) for i in range(6)]


def test_a_lane_whose_handover_waits_holds_the_same_lane_back_after_a_move(path):
    # Consumer 1 has not received yet: at file, producer 1's lane is still
    # consumer 0's until its next receive hands it over. What producer 1
    # sends after the move waits behind what it sent before.
    ring = LocaleRing(path, 64, 4, 4)
    ring.migrate_to("file")
    producers = [ring.register_producer(), ring.register_producer()]
    consumers = [ring.register_consumer(), ring.register_consumer()]
    assert ring.send_many(producers[1], [struct.pack("<QQ", 1, i) for i in range(3)]) == 3
    ring.migrate_to("shmfs")
    assert ring.send_many(producers[1], [struct.pack("<QQ", 1, i) for i in range(3, 6)]) == 3
    assert items_of(ring, consumers[1]) == []
    assert items_of(ring, consumers[0]) == []
    assert items_of(ring, consumers[1]) == [(1, i) for i in range(6)]


def test_stamped_ring_moves_its_ordering_mode_with_it(path):
    ring = LocaleRing(path, 8, stamped=True)
    assert ring.ordering_mode == "unordered"
    ring.set_ordering_mode("merge_by_stamp")
    ring.migrate_to("shmfs")
    assert ring.ordering_mode == "merge_by_stamp"
    assert ring.inversions == 0


def test_a_second_object_on_the_path_shares_the_ring_and_other_geometry_is_refused(path):
    ring = LocaleRing(path, 8)
    p, c = ring.register_producer(), ring.register_consumer()
    other = LocaleRing.open(path, 8)
    other.send(p, b"shared")  # at anon: the same process's ring
    assert ring.recv(c).rstrip(b"\0") == b"shared"
    with pytest.raises(OSError) as e:
        LocaleRing(path, 16)
    assert str(e.value) == "opening the ring: LayoutMismatch"


@pytest.mark.parametrize("locale", ["anon", "file", "shmfs"])
def test_ids_registered_through_an_object_go_back_when_it_is_dropped(path, locale):
    # The process keeps one object on the path, as a server keeps its
    # receiver; others open it, register, send and go, each giving its ids
    # back while the ring lives on. What they sent stays for the consumer.
    keeper = LocaleRing(path, 32)
    if locale != "anon":
        keeper.migrate_to(locale)
    c = keeper.register_consumer()
    taken = []
    for i in range(30):
        other = LocaleRing.open(path, 32)
        p, q = other.register_producer(), other.register_consumer()
        assert other.send(p, struct.pack("<Q", i))
        taken.append((p, q))
        del other
    assert taken == [(0, 1)] * 30
    assert [seq_of(x) for x in keeper.recv_many(c, 64)] == list(range(30))
    assert keeper.register_producer() == 0


# ---------------------------------------------------------------- the scanner

def test_scanner_moves_to_the_requested_locale_after_its_gap(path):
    start = time.monotonic()  # the gap runs from the scanner's start
    ring = LocaleRing(path, 8, managed=True, scan_interval_us=1000)
    assert ring.managed
    ring.request_locale("shmfs")
    while ring.locale != "shmfs" and time.monotonic() - start < 60:
        time.sleep(0.005)
    assert ring.locale == "shmfs"
    assert time.monotonic() - start >= 0.249  # 250 ms, less a float rounding
    assert ring.sidecar_migrations == 1
    # A caller's move holds: the scanner does not move it back.
    ring.migrate_to("file")
    time.sleep(0.4)
    assert ring.locale == "file"
    assert ring.sidecar_migrations == 1
    del ring  # the scanner is stopped and joined


# ---------------------------------------------------------------- processes

SENDER_AT_ANON = """
import sys, _quenzal
ring = _quenzal.LocaleRing(sys.argv[1], 8)
assert ring.locale == "anon"
print(ring.send(ring.register_producer(), b"mine"))
"""


def test_anon_items_stay_in_their_process(path):
    ring = LocaleRing(path, 8)
    ring.register_producer()
    c = ring.register_consumer()
    assert finish(spawn(SENDER_AT_ANON, path)).strip() == "True"
    assert ring.recv(c) is None


MOVE_ONCE = """
import sys, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 64, 2, 2)
ring.migrate_to(sys.argv[2])
print(ring.locale)
"""


@pytest.mark.parametrize("then", ["receive", "send", "move"])
def test_anon_items_of_a_stay_before_another_processs_moves_away_and_back_come_first(path, then):
    # Another process's moves carry none of this process's anon items: with
    # the ring moved off anon and back, they are still older than what went
    # to the shared locale meanwhile, and are read first; a send or a move
    # off anon here waits for them.
    ring = LocaleRing(path, 64, 2, 2)
    p, c = ring.register_producer(), ring.register_consumer()
    for i in range(3):
        assert ring.send(p, struct.pack("<Q", i))
    assert finish(spawn(MOVE_ONCE, path, "file")).strip() == "file"
    for i in range(3, 5):
        assert ring.send(p, struct.pack("<Q", i))
    assert finish(spawn(MOVE_ONCE, path, "anon")).strip() == "anon"
    if then == "send":
        assert not ring.send(p, struct.pack("<Q", 5))
    elif then == "move":
        assert oserror(ring.migrate_to, "shmfs") == "migrating: StaleBacklog"
    assert [seq_of(x) for x in ring.recv_many(c, 16)] == [0, 1, 2, 3, 4]
    assert ring.send(p, struct.pack("<Q", 5))
    ring.migrate_to("shmfs")
    assert [seq_of(x) for x in ring.recv_many(c, 16)] == [5]


# The producer and the consumer sleep a moment on a full or empty ring (the
# other gets the processor) and give up after 100 s, inside the two minutes
# the test waits for them, saying where they stood.
PRODUCER = """
import struct, sys, time, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 64)
me = ring.register_producer()
n, start = int(sys.argv[2]), int(sys.argv[3])
# Ten stages, each sent once the migrator has moved the ring once more:
# the moves meet the stream however the processes are scheduled.
step = n // 10
deadline = time.monotonic() + 100
i = 0
while i < n:
    if i % step == 0:
        while ring.locale_generation < start + i // step:
            assert time.monotonic() < deadline, ("the migrator stopped", i, ring.locale_generation - start)
            time.sleep(0.0005)
    if ring.send(me, struct.pack("<Q", i)):
        i += 1
    else:
        assert time.monotonic() < deadline, ("the consumer stopped", i)
        time.sleep(0.0002)
"""

CONSUMER = """
import struct, sys, time, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 64)
me = ring.register_consumer()  # before anything is sent
print("ready", flush=True)
n = int(sys.argv[2])
got = []
deadline = time.monotonic() + 100
while len(got) < n and time.monotonic() < deadline:
    items = ring.recv_many(me, 64)
    got.extend(struct.unpack_from("<Q", x)[0] for x in items)
    if not items:
        time.sleep(0.0002)
assert got == list(range(n)), (len(got), next((i for i, v in enumerate(got) if v != i), None))
print(len(got))
"""

PING_PONG = """
import sys, time, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], int(sys.argv[2]), managed=True, scan_interval_us=500)
print("ready", flush=True)
k = 0
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    try:
        ring.migrate_to("shmfs" if k % 2 else "file")
    except OSError:
        pass
    ring.request_locale("file" if k % 2 else "shmfs")
    k += 1
    time.sleep(0.002)
"""


def test_producer_consumer_and_migrator_processes_deliver_exactly_once_in_order(path):
    items = 20000
    ring = LocaleRing(path, 64)
    ring.migrate_to("file")
    migrator = spawn(PING_PONG, path, 64)
    assert migrator.stdout.readline().strip() == "ready"
    start = ring.locale_generation
    consumer = spawn(CONSUMER, path, items)
    producer = None
    try:
        assert consumer.stdout.readline().strip() == "ready"
        producer = spawn(PRODUCER, path, items, start)
        finish(producer)
        assert finish(consumer).strip() == str(items)
    finally:
        migrator.kill()
        migrator.wait()
    assert ring.locale_generation >= start + 9  # the producer's last stage waited for it


def test_killed_migrators_lose_and_repeat_nothing(path):
    ring = LocaleRing(path, 256)
    p, c = ring.register_producer(), ring.register_consumer()
    ring.migrate_to("file")
    sent, got = 0, []
    for _ in range(20):
        migrator = spawn(PING_PONG, path, 256)
        assert migrator.stdout.readline().strip() == "ready"
        until = time.monotonic() + 0.02
        while time.monotonic() < until:
            sent += ring.send_many(p, [struct.pack("<Q", sent + i) for i in range(8)])
            got.extend(seq_of(x) for x in ring.recv_many(c, 8))
        os.kill(migrator.pid, signal.SIGKILL)
        migrator.wait()
    ring.migrate_to("shmfs" if ring.locale == "file" else "file")
    while more := ring.recv_many(c, 256):
        got.extend(seq_of(x) for x in more)
    assert got == list(range(sent))


MOVER = """
import os, sys, time, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 64, 2, 2)
parent, started = os.getppid(), time.monotonic()
print("ready", flush=True)
k = 0
while not os.path.exists(sys.argv[1] + ".stop"):
    assert os.getppid() == parent and time.monotonic() - started < 600, "gave up"
    try:
        ring.migrate_to("shmfs" if k % 2 else "file")
    except OSError as e:  # back onto a locale whose items are not all read yet, or
        # operations under way kept off the processor past the bound
        assert str(e) in ("migrating: StaleBacklog", "migrating: IoError(TimedOut)"), e
    k += 1
    time.sleep(0.001)
"""


# A consumer process that registers through an object of its own, receives
# for up to 30 ms and drops the object, again and again, keeping another
# object of the ring all along; it takes part as slot argv[2] of
# P + ".taken" and says so first, then behaves as a consumer of ORDER_CHILD
# (helpers.py) does: it starts once a line comes, counts what it took there,
# and stops, printing all it took in order, once P + ".stop" exists.
CONSUMERS_COMING_AND_GOING = """
import json, os, random, struct, sys, time, _quenzal
parent, started = os.getppid(), time.monotonic()
path, me = sys.argv[1], int(sys.argv[2])
kept = _quenzal.LocaleRing.open(path, 64, 2, 2)
rng = random.Random(me)
print(me, flush=True)
sys.stdin.readline()
taken = os.open(path + ".taken", os.O_RDWR)
got = []
while not os.path.exists(path + ".stop"):
    ring = _quenzal.LocaleRing.open(path, 64, 2, 2)
    c = ring.register_consumer()
    until = time.monotonic() + rng.uniform(0, 0.03)
    while time.monotonic() < until:
        assert os.getppid() == parent and time.monotonic() - started < 600, ("gave up", len(got))
        items = ring.recv_many(c, 64)
        got.extend(struct.unpack_from("<QQ", x) for x in items)
        os.pwrite(taken, struct.pack("<Q", len(got)), 8 * me)
        if not items:
            time.sleep(0.0002)
    del ring
print(json.dumps(got), flush=True)
"""


@pytest.mark.parametrize("consumers", ["staying", "coming and going"])
def test_each_consumer_takes_each_producers_items_in_order_while_a_process_moves_the_ring(path, consumers):
    # Two producers, two consumers and a mover, each a process. Staying, the
    # consumers keep their ids (consumer 0 sleeps 2 ms between its calls);
    # coming and going, they register and drop again and again: the slots
    # they take are claimed in every locale, so no lane of a locale left
    # behind has two readers.
    geometry = (64, 2, 2)
    ring = LocaleRing(path, *geometry)
    if consumers == "staying":
        consumers = [order_consumer("LocaleRing", path, geometry, "consumer", pause) for pause in (0.002, 0.0)]
    else:
        consumers = [spawn(CONSUMERS_COMING_AND_GOING, path, me) for me in (0, 1)]
        consumers = [(child, int(child.stdout.readline())) for child in consumers]
    ring.migrate_to("file")
    mover = spawn(MOVER, path)
    assert mover.stdout.readline().strip() == "ready"
    n = rounds(6000, 600)
    producers = [order_producer("LocaleRing", path, geometry, p, n) for p in (0, 1)]
    taken_in_order(path, consumers, {0: n, 1: n})
    finish_all([*producers, mover])


TAKER = """
import sys, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 64, *map(int, sys.argv[3:]))
print(getattr(ring, "register_" + sys.argv[2])(), flush=True)
sys.stdin.readline()  # killed long before
"""


def killed_taker(path, role, *counts):
    """A child that takes an id as `role` at the ring (opened with `counts`
    producers and consumers) and is killed; answers the id."""
    taker = spawn(TAKER, path, role, *counts)
    taken = int(taker.stdout.readline())
    taker.kill()
    taker.wait()
    return taken


def test_a_producer_id_a_killed_process_held_is_the_new_registrants_in_every_locale(path):
    # A process takes producer id 0 at the file locale and is killed; a
    # receive there frees it, and this process registers it again. At shmfs
    # the killed process's entry is still there: the id is this process's
    # there too, so a sweep at shmfs leaves it and its sends go in.
    ring = LocaleRing(path, 64)
    ring.migrate_to("file")
    c = ring.register_consumer()
    assert killed_taker(path, "producer") == 0
    assert ring.recv(c) is None
    p = ring.register_producer()
    assert p == 0
    got = []
    for k, where in enumerate(["shmfs", "file", "shmfs"]):
        ring.migrate_to(where)
        for i in range(10):
            assert ring.send(p, struct.pack("<Q", 10 * k + i))
        got.extend(seq_of(x) for x in ring.recv_many(c, 64))
    assert got == list(range(30))


def test_a_consumer_slot_a_killed_process_held_is_the_new_registrants_in_every_locale(path):
    # The same with consumer slot 1: at shmfs the new consumer keeps the
    # lane dealt to it (producer 1's), which the other consumer would take
    # over from a slot a sweep freed.
    ring = LocaleRing(path, 64, 2, 2)
    ring.migrate_to("file")
    producers = [ring.register_producer(), ring.register_producer()]
    first = ring.register_consumer()
    assert killed_taker(path, "consumer", 2, 2) == 1
    assert ring.recv(first) is None
    second = ring.register_consumer()
    assert (first, second) == (0, 1)
    ring.migrate_to("shmfs")
    for p in producers:
        assert ring.send_many(p, [struct.pack("<QQ", p, i) for i in range(10)]) == 10
    taken = [[struct.unpack_from("<QQ", x) for x in ring.recv_many(q, 64)] for q in (first, second)]
    assert taken == [[(p, i) for i in range(10)] for p in producers]


def test_producers_that_come_and_go_or_are_killed_while_a_process_moves_the_ring(path):
    # Openers register a producer each, send and drop the ring or are
    # killed holding their id, while the ring moves between file and
    # shmfs; ids a killed opener held are handed out again. Every item
    # acknowledged arrives once, each producer's in order.
    geometry = (64, 2, 2)
    ring = LocaleRing(path, *geometry)
    consumers = [order_consumer("LocaleRing", path, geometry) for _ in range(2)]
    ring.migrate_to("file")
    mover = spawn(MOVER, path)
    assert mover.stdout.readline().strip() == "ready"
    openers, per_tag = openers_come_and_go("LocaleRing", path, geometry)
    taken_in_order(path, consumers, per_tag, while_waiting=openers)
    finish_all([mover])


HOLDER = """
import sys, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 8)
print("held", flush=True)
sys.stdin.readline()
del ring
print("dropped", flush=True)
"""


def test_only_the_last_holder_removes_the_ring(path):
    directory = os.path.dirname(path)
    ring = LocaleRing(path, 8)
    ring.migrate_to("shmfs")
    holder = spawn(HOLDER, path)
    assert holder.stdout.readline().strip() == "held"
    names = sorted(os.listdir(directory))
    del ring
    assert sorted(os.listdir(directory)) == names
    # The other holder still reaches every part.
    again = LocaleRing.open(path, 8)
    assert again.locale == "shmfs"
    del again
    holder.stdin.write("\n")
    holder.stdin.flush()
    assert finish(holder).split() == ["dropped"]
    assert os.listdir(directory) == []
    with pytest.raises(OSError) as e:
        LocaleRing.open(path, 8)
    assert str(e.value) == "attaching to the ring: IoError(NotFound)"


@pytest.mark.parametrize("other", ["a/b", "a\\b"])
def test_paths_that_differ_only_in_separators_and_underscores_keep_their_rings_apart(tmp_path, other):
    # "a_b" beside a folder "a" holding "b", or beside a file named "a\b":
    # both rings in shared memory, each takes only its own items, and the
    # drop of one leaves the other whole.
    (tmp_path / "a").mkdir()
    one, two = LocaleRing(str(tmp_path / "a_b"), 8), LocaleRing(str(tmp_path / other), 8)
    ids = [(r.register_producer(), r.register_consumer()) for r in (one, two)]
    for ring in (one, two):
        ring.migrate_to("shmfs")
    for i in range(3):
        assert one.send(ids[0][0], b"one %d" % i)
    assert two.send(ids[1][0], b"two")
    assert [x[:5] for x in one.recv_many(ids[0][1], 8)] == [b"one 0", b"one 1", b"one 2"]
    assert [x[:3] for x in two.recv_many(ids[1][1], 8)] == [b"two"]
    del two
    assert one.send(ids[0][0], b"one 3")
    assert one.recv(ids[0][1])[:5] == b"one 3"


@pytest.mark.parametrize("first", ["Ring", "LocaleRing"])
def test_a_ring_at_the_file_rings_name_and_the_locale_ring_keep_apart(path, first):
    # A Ring at the name of a LocaleRing's file ring: whichever comes second
    # is refused, and the first keeps its files, byte for byte, and works.
    from _quenzal import Ring
    directory = os.path.dirname(path)
    makers = {"Ring": lambda: Ring(path + ".locale.file.ring", 8), "LocaleRing": lambda: LocaleRing(path, 8)}
    held = makers[first]()
    if first == "LocaleRing":
        held.migrate_to("file")
    p, c = held.register_producer(), held.register_consumer()
    assert held.send(p, b"first")

    def files():
        return {n: open(os.path.join(directory, n), "rb").read() for n in os.listdir(directory)}

    before = files()
    second = "LocaleRing" if first == "Ring" else "Ring"
    assert oserror(makers[second]) == "opening the ring: LayoutMismatch"
    assert files() == before
    assert held.recv(c)[:5] == b"first"
    del held
    if first == "LocaleRing":
        assert os.listdir(directory) == []


KILLED_HOLDER = """
import sys, _quenzal
ring = _quenzal.LocaleRing(sys.argv[1], 64, 2, 2)
p, c = ring.register_producer(), ring.register_consumer()
ring.migrate_to("shmfs")
for i in range(5):
    ring.send(p, b"left %d" % i)
print("holding", flush=True)
sys.stdin.readline()  # killed long before
"""


def killed_holding(path):
    holder = spawn(KILLED_HOLDER, path)
    assert holder.stdout.readline().strip() == "holding"
    holder.kill()
    holder.wait()


def test_a_ring_whose_last_holder_was_killed_is_taken_back_by_the_next_opener(path):
    # Nobody holds what the killed process left: an open finds no ring and
    # removes it, a constructor builds a fresh one at its first try, and the
    # drop of either leaves nothing.
    directory = os.path.dirname(path)
    killed_holding(path)
    assert oserror(LocaleRing.open, path, 64, 2, 2) == "attaching to the ring: IoError(NotFound)"
    assert os.listdir(directory) == []
    killed_holding(path)
    ring = LocaleRing(path, 64, 2, 2)
    assert (ring.locale, ring.locale_generation) == ("anon", 0)
    p, c = ring.register_producer(), ring.register_consumer()
    ring.migrate_to("shmfs")
    assert ring.send(p, b"new")
    assert [x[:3] for x in ring.recv_many(c, 8)] == [b"new"]
    del ring
    assert os.listdir(directory) == []


SENDER_AT_SHMFS = """
import sys, _quenzal
ring = _quenzal.LocaleRing.open(sys.argv[1], 64, 2, 2)
assert ring.locale == "shmfs"
print(ring.send(ring.register_producer(), b"other"))
"""


def mapped_objects():
    """The shared-memory objects this process maps (their names in /dev/shm)."""
    with open("/proc/self/maps") as maps:
        return {where[5].strip().removesuffix(" (deleted)")[len("/dev/shm/"):]
                for where in (line.split(None, 5) for line in maps)
                if len(where) == 6 and where[5].startswith("/dev/shm/")}


def existing(objects):
    return sorted(o for o in objects if os.path.exists("/dev/shm/" + o))


@pytest.mark.parametrize("at_copy", ["constructor", "open"])
def test_a_ring_at_a_copy_of_a_live_rings_folder_leaves_the_live_ring_whole(tmp_path, at_copy):
    # The copy carries the pins, and the number in them that names the live
    # ring's shared memory: a ring made at the copy is a fresh one with
    # shared memory of its own, `open` there finds no ring, and neither
    # removes or reaches the live ring's, which another process still joins.
    d1, d2 = tmp_path / "d1", tmp_path / "d2"
    d1.mkdir()
    before = mapped_objects()
    a = LocaleRing(str(d1 / "r"), 64, 2, 2)
    p, c = a.register_producer(), a.register_consumer()
    a.migrate_to("shmfs")
    assert a.send(p, b"before")
    live = mapped_objects() - before
    assert len(live) >= 5
    shutil.copytree(d1, d2)
    if at_copy == "constructor":
        b = LocaleRing(str(d2 / "r"), 64, 2, 2)
        assert b.locale == "anon"
        b.migrate_to("shmfs")
        own = mapped_objects() - before - live
        assert len(own) >= 5
        bp, bc = b.register_producer(), b.register_consumer()
        assert b.send(bp, b"copy")
        assert [x[:4] for x in b.recv_many(bc, 8)] == [b"copy"]
        del b
        assert existing(own) == []
    else:
        assert oserror(LocaleRing.open, str(d2 / "r"), 64, 2, 2) == "attaching to the ring: IoError(NotFound)"
    assert os.listdir(d2) == []
    assert existing(live) == sorted(live)
    assert finish(spawn(SENDER_AT_SHMFS, str(d1 / "r"))).strip() == "True"
    assert [x[:6] for x in a.recv_many(c, 8)] == [b"before", b"other\0"]
    del a
    assert os.listdir(d1) == []
    assert existing(live) == []


@pytest.mark.parametrize("suffix", [".locale.gen.bin", ".locale.lock.bin", ".locale.pins.bin",
                                    ".locale.file.ring.spsc.bin", ".locale.file.ring.mpsc.0.bin",
                                    ".locale.file.ring.vyukov.bin", ".locale.file.ring.peers.bin"])
def test_a_refused_constructor_leaves_no_file_it_made(path, suffix):
    # A file of the user's at one of the ring's names refuses the ring; the
    # files the constructor made before it met that one go again, and the
    # user's is left byte for byte.
    notes = path + suffix
    with open(notes, "wb") as f:
        f.write(b"the user's notes\n" * 5000)
    with pytest.raises(OSError) as e:
        LocaleRing(path, 64)
    assert str(e.value).startswith("opening the ring: ")
    assert os.listdir(os.path.dirname(path)) == [os.path.basename(notes)]
    with open(notes, "rb") as f:
        assert f.read() == b"the user's notes\n" * 5000


ATTACHER = """
import sys, _quenzal
try:
    _quenzal.LocaleRing.open(sys.argv[1], 8)
except OSError as e:
    print(e)
"""


def test_damaged_cells_raise_never_crash(path):
    ring = LocaleRing(path, 8)
    p, c = ring.register_producer(), ring.register_consumer()
    tag = path + ".locale.tag.bin"
    with open(tag, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<I", 7))
    for call, text in [(lambda: ring.send(p, b"x"), "sending: LayoutMismatch"),
                       (lambda: ring.recv(c), "receiving: LayoutMismatch"),
                       (lambda: ring.migrate_to("file"), "migrating: LayoutMismatch"),
                       (lambda: ring.locale, "reading the locale: LayoutMismatch")]:
        with pytest.raises(OSError) as e:
            call()
        assert str(e.value) == text
    with open(tag, "r+b") as f:
        f.seek(8)
        f.write(struct.pack("<I", 0))
    # A generation cell of the wrong width, met by another process.
    gen = path + ".locale.gen.bin"
    os.unlink(gen)
    with open(gen, "wb") as f:
        f.write(struct.pack("<II", 0x41505443, 4) + bytes(56))
    assert finish(spawn(ATTACHER, path)).strip() == "attaching to the ring: LayoutMismatch"


# ---------------------------------------------------------------- threads

def test_threads_around_a_migrating_thread_deliver_each_item_once(path):
    side, each, stages = 4, 1500, 10
    ring = LocaleRing(path, 64, max_producers=side, max_consumers=side)
    producers = [ring.register_producer() for _ in range(side)]
    consumers = [ring.register_consumer() for _ in range(side)]
    seen = [[] for _ in range(side)]
    sending = [side]
    attempts = [0]
    lock = threading.Lock()

    def received():
        return sum(map(len, seen))

    # A side with nothing to do (a full ring, an empty one, a stage the
    # migrator has not reached) sleeps a moment, so the others get the
    # processor; only a hang ends the race, after two minutes.
    def produce(p):
        # Ten stages, each sent once the migrator has tried one more move:
        # the moves meet the stream however the threads are scheduled.
        step = each // stages
        patience = Patience(f"producer {p}'s stages and room")
        i = 0
        try:
            while i < each:
                if i % step == 0:
                    while attempts[0] <= i // step:
                        patience.wait(lambda: f"{i} of {each} sent, {attempts[0]} moves tried")
                if ring.send(p, struct.pack("<QQ", p, i)):
                    i += 1
                else:
                    patience.wait(lambda: f"{i} of {each} sent, {received()} received")
        finally:  # a producer that failed holds the migrator no longer
            with lock:
                sending[0] -= 1

    def consume(k):
        patience = Patience(f"consumer {k}'s items")
        while received() < side * each:
            items = ring.recv_many(consumers[k], 32)
            seen[k].extend(struct.unpack_from("<QQ", x) for x in items)
            if not items:
                patience.wait(lambda: f"{received()} of {side * each} received")

    def migrate():
        patience = Patience("the producers' last items")
        k = 0
        while sending[0]:
            patience.check(lambda: f"{sending[0]} producers still sending after {k} moves")
            try:
                ring.migrate_to(["file", "shmfs", "anon"][k % 3])
            except OSError:
                pass
            k += 1
            attempts[0] = k
            time.sleep(0.001)

    together(*[lambda p=p: produce(p) for p in producers], *[lambda k=k: consume(k) for k in range(side)], migrate)
    everything = [x for s in seen for x in s]
    assert len(everything) == len(set(everything)) == side * each
    assert attempts[0] >= stages  # the last stage waited for it


def test_registrations_that_come_and_go_while_a_thread_moves_the_ring_keep_each_senders_order(path):
    # A producer thread registers through an object of its own, sends a run
    # of numbered items and drops the object, again and again; two consumer
    # threads each register, receive for a while and drop theirs, again and
    # again; a mover thread moves the ring through anon, file and shmfs every
    # few milliseconds. Every item comes once, and each consumer thread takes
    # each run's items in the order sent.
    ring = LocaleRing(path, 64, 2, 2)
    sizes = [random.Random(run).randint(1, 300) for run in range(rounds(800, 80))]
    total = sum(sizes)
    seen = [[], []]
    producing = [True]

    def received():
        return sum(map(len, seen))

    def produce():
        patience = Patience("room to send")
        try:
            for run, n in enumerate(sizes):
                mine = LocaleRing(path, 64, 2, 2)
                p = mine.register_producer()
                i = 0
                while i < n:
                    sent = mine.send_many(p, [struct.pack("<QQ", run, i + k) for k in range(min(16, n - i))])
                    i += sent
                    if not sent:
                        patience.wait(lambda: f"run {run}: {i} of {n} sent, {received()} received")
                del mine
        finally:
            producing[0] = False

    def consume(k):
        rng = random.Random(100 + k)
        patience = Patience(f"consumer {k}'s items")
        while producing[0] or received() < total:
            mine = LocaleRing(path, 64, 2, 2)
            c = mine.register_consumer()
            until = time.monotonic() + rng.uniform(0, 0.05)
            while time.monotonic() < until:
                items = mine.recv_many(c, 32)
                seen[k].extend(struct.unpack_from("<QQ", x) for x in items)
                if not items:
                    patience.wait(lambda: f"{received()} of {total} received")
            del mine

    def move():
        rng = random.Random(7)
        k = 0
        while producing[0]:
            try:
                ring.migrate_to(["file", "anon", "shmfs", "anon"][k % 4])
            except OSError as e:  # back onto a locale not read yet, a carry the target cannot hold
                assert str(e) in ("migrating: StaleBacklog", "migrating: Full", "migrating: IoError(TimedOut)"), e
            k += 1
            time.sleep(rng.uniform(0, 0.003))

    together(produce, move, *[lambda k=k: consume(k) for k in range(2)])
    assert sorted(seen[0] + seen[1]) == [(run, i) for run, n in enumerate(sizes) for i in range(n)]
    for k in range(2):
        last = {}
        for run, i in seen[k]:
            assert i > last.get(run, -1), f"consumer {k} took item {i} of run {run} after item {last[run]}"
            last[run] = i


def test_a_move_out_of_anon_that_cannot_carry_all_it_holds_raises_full_and_loses_nothing(path):
    # Anon holds more than the target's first backing takes: the move raises
    # and the ring stays at anon; every item is still received, in order, and
    # the move goes through once they are read.
    ring = LocaleRing(path, 4, 2, 1)
    producers, c = [ring.register_producer(), ring.register_producer()], ring.register_consumer()
    for i in range(4):
        for p in producers:
            assert ring.send(p, struct.pack("<QQ", p, i))
    assert oserror(ring.migrate_to, "file") == "migrating: Full"
    assert ring.locale == "anon"
    got = [struct.unpack_from("<QQ", x) for x in ring.recv_many(c, 16)]
    assert sorted(got) == sorted((p, i) for p in producers for i in range(4))
    assert all([i for q, i in got if q == p] == list(range(4)) for p in producers)
    ring.migrate_to("file")
    assert ring.locale == "file"


# ---------------------------------------------------------------- forked children

# Forks (argv[3]: by os.fork() or by multiprocessing's fork context) while
# another thread is inside a call (argv[2]): a constructor that a creation
# marker holds on its road for the wait bound, a loop making and dropping a
# ring, or a loop moving a ring between file and shmfs. Each child makes and
# uses a ring of its own, refuses to move its copy of the moving ring and
# receives through it as a consumer of its own, and drops its copies. The
# parent waits for each child at most argv[4] seconds, kills it past that,
# and prints each child's exit code ("hung" for one it killed).
FORKED_BESIDE_A_CALL = """
import multiprocessing, os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # a fork while threads run
import _quenzal
folder, call, how, bound = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
before = _quenzal.LocaleRing(f"{folder}/before", 64)
moving = _quenzal.LocaleRing(f"{folder}/moving", 64)
moving.migrate_to("file")
inside, stop = threading.Event(), threading.Event()

def constructor():
    open(f"{folder}/held.locale.tag.bin.building", "wb").close()
    inside.set()
    held = _quenzal.LocaleRing(f"{folder}/held", 64)  # once the marker is taken for stale
    del held

def churn():
    while not stop.is_set():
        ring = _quenzal.LocaleRing(f"{folder}/churn", 64)
        inside.set()
        del ring

def migrate():
    while not stop.is_set():
        moving.migrate_to("shmfs")
        inside.set()
        moving.migrate_to("file")

def child():
    global before, moving
    mine = _quenzal.LocaleRing(f"{folder}/child-{os.getpid()}", 64)
    p, c = mine.register_producer(), mine.register_consumer()
    assert mine.send(p, b"own") and mine.recv(c)[:3] == b"own"
    del mine
    try:
        moving.migrate_to("anon")
        raise AssertionError("a copy moved the ring")
    except ValueError:
        pass
    assert moving.recv(moving.register_consumer()) is None
    del before, moving

if how == "multiprocessing":
    # The modules a first start loads, loaded before the thread maps and
    # unmaps files: the thread sanitizer takes a module mapped where one of
    # the thread's mappings was for memory the thread wrote.
    warm = multiprocessing.get_context("fork").Process(target=lambda: None)
    warm.start()
    warm.join()
thread = threading.Thread(target={"constructor": constructor, "churn": churn, "migrate": migrate}[call])
thread.start()
inside.wait()
codes = []
for _ in range(3 if call == "constructor" else 8):
    time.sleep(0.05)
    if how == "fork":
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                child()
                code = 0
            finally:
                os._exit(code)
        end = time.monotonic() + bound
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < end:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        codes.append(os.waitstatus_to_exitcode(done[1]) if done[0] else "hung")
    else:
        proc = multiprocessing.get_context("fork").Process(target=child)
        proc.start()
        proc.join(bound)
        if proc.exitcode is None:
            proc.kill()
            proc.join()
            codes.append("hung")
        else:
            codes.append(proc.exitcode)
stop.set()
thread.join()
print(*codes)
"""


@pytest.mark.parametrize("how", ["fork", "multiprocessing"])
@pytest.mark.parametrize("call", ["constructor", "churn", "migrate"])
def test_a_child_forked_while_another_thread_is_inside_a_call_uses_the_module(tmp_path, call, how):
    done = run(FORKED_BESIDE_A_CALL, tmp_path, call, how, DEADLINE / 4, env={"QUENZAL_WAIT_BOUND_MS": "3000"})
    assert done.returncode == 0, done.stderr
    assert set(done.stdout.split()) == {"0"}, done.stdout + done.stderr


# A ring at anon holds five of the parent's items when it forks. The child
# tries to move its copy (and, on a managed ring, to ask the scanner to),
# then sends and receives through the copy as a producer and a consumer of
# its own, and drops it. The parent then reads its items.
COPY_AT_ANON = """
import os, sys, _quenzal
path, target, managed = sys.argv[1], sys.argv[2], sys.argv[3] == "managed"
options = dict(managed=True, scan_interval_us=60_000_000) if managed else {}
ring = _quenzal.LocaleRing(path, 64, max_producers=2, max_consumers=2, **options)
p, c = ring.register_producer(), ring.register_consumer()
for i in range(5):
    assert ring.send(p, b"item%d" % i)
pid = os.fork()
if pid == 0:
    code = 1
    try:
        refused = []
        for call in (ring.migrate_to, ring.request_locale) if managed else (ring.migrate_to,):
            try:
                call(target)
            except ValueError as e:
                refused.append(str(e))
        q, d = ring.register_producer(), ring.register_consumer()
        assert ring.send(q, b"child")
        print(*refused, [x[:5] for x in ring.recv_many(d, 16)], sep="\\n", flush=True)
        del ring
        code = 0
    finally:
        os._exit(code)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
print(ring.locale, ring.locale_generation, [x[:5] for x in ring.recv_many(c, 16)])
del ring
"""

COPY_REFUSAL = ("this object belongs to the process that opened it; a forked child opens the path itself to move "
                "the ring")


@pytest.mark.parametrize("target, managed", [("file", "strict"), ("shmfs", "managed")])
def test_a_forked_childs_copy_at_anon_moves_nothing_and_reads_none_of_its_parents_items(path, target, managed):
    done = run(COPY_AT_ANON, path, target, managed)
    assert done.returncode == 0, done.stderr
    *refused, child, parent = done.stdout.splitlines()
    assert refused == [COPY_REFUSAL] * (2 if managed == "managed" else 1)
    # The child's own anon ring, empty at the fork, holds only what it sent.
    assert child == "[b'child']"
    assert parent == "anon 0 " + str([b"item%d" % i for i in range(5)])

"""Ring: the adaptive ring shared by path, its shapes, refusals and processes."""

import mmap
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers import (PAUSE, AckedCount, Patience, order_consumer, rings_come_and_go, rounds, spawn, taken_around_a_kill,
                     taken_in_order)


def slot(item, size=64):
    return item + bytes(size - len(item))


@pytest.fixture
def ring(qz, ring_path):
    return qz.Ring(ring_path, 8)


def family(path):
    base = os.path.basename(path)
    return sorted(n for n in os.listdir(os.path.dirname(path)) if n.startswith(base))


# ---------------------------------------------------------------- construction

def test_a_new_ring_makes_its_family_of_files(qz, ring_path):
    r = qz.Ring(ring_path, 8, max_producers=2)
    assert family(ring_path) == ["ring.bin.mpmc.0.bin", "ring.bin.mpmc.1.bin", "ring.bin.mpsc.0.bin",
                                 "ring.bin.mpsc.1.bin", "ring.bin.peers.bin", "ring.bin.spsc.bin",
                                 "ring.bin.vyukov.bin"]
    assert (r.shape, r.capacity, r.total_capacity, r.approx_len) == ("Spsc", 8, 8, 0)
    assert (r.max_producers, r.max_consumers) == (2, 1)
    assert (r.stamps, r.stamped, r.managed, r.sidecar_morphs, r.morph_refusals) == (None, False, False, 0, 0)
    assert repr(r) == "<quenzal.Ring Spsc about 0 of 8>"
    with r as same:
        assert same is r


@pytest.mark.parametrize("kwargs, text", [
    ({"capacity": 8, "max_producers": 0}, "a ring needs at least one producer and one consumer"),
    ({"capacity": 8, "max_consumers": 0}, "a ring needs at least one producer and one consumer"),
    ({"capacity": 3}, "capacity must be pow2 >= 2"),
    ({"capacity": 1}, "capacity must be pow2 >= 2"),
    ({"capacity": 0, "max_producers": 0}, "a ring needs at least one producer and one consumer"),
])
def test_impossible_rings_are_refused_before_any_file(qz, ring_path, kwargs, text):
    with pytest.raises(ValueError) as raised:
        qz.Ring(ring_path, **kwargs)
    assert str(raised.value) == text
    assert family(ring_path) == []


def test_open_attaches_only(qz, ring_path):
    with pytest.raises(OSError) as raised:
        qz.Ring.open(ring_path, 8)
    assert str(raised.value) == "attaching to the ring: IoError(NotFound)"
    assert family(ring_path) == []
    a = qz.Ring(ring_path, 8)
    a.register_producer()
    a.register_consumer()
    assert a.send(0, b"hello")
    b = qz.Ring.open(ring_path, 8)
    assert b.recv(0) == slot(b"hello")
    with pytest.raises(OSError) as raised:
        qz.Ring.open(ring_path, 16)
    assert str(raised.value) == "attaching to the ring: LayoutMismatch"
    with pytest.raises(OSError) as raised:
        qz.Ring(ring_path, 16)
    assert str(raised.value) == "opening the ring: LayoutMismatch"


# ---------------------------------------------------------------- shapes

def test_the_shape_follows_registrations(ring):
    assert ring.register_producer() == 0
    assert ring.register_consumer() == 0
    assert ring.shape == "Spsc"
    assert ring.register_producer() == 1
    assert ring.shape == "Mpsc"
    assert ring.register_consumer() == 1
    assert ring.shape == "Mpmc"
    assert ring.total_capacity == 16


def test_a_registration_in_another_handle_moves_this_one_at_its_next_call(qz, ring_path, ring):
    ring.register_producer()
    ring.register_consumer()
    other = qz.Ring(ring_path, 8)
    assert other.register_producer() == 1
    assert ring.shape == "Spsc"
    assert ring.recv(0) is None
    assert ring.shape == "Mpsc"


def test_items_of_the_old_shape_come_out_first(ring):
    ring.register_producer()
    ring.register_consumer()
    assert ring.send(0, b"a") and ring.send(0, b"b")
    ring.register_producer()
    assert ring.send(1, b"c")
    assert ring.approx_len == 3
    assert repr(ring) == "<quenzal.Ring Mpsc about 3 of 8>"
    assert ring.recv_many(0, 10) == [slot(b"a"), slot(b"b"), slot(b"c")]
    assert ring.is_empty()


# ---------------------------------------------------------------- items

@pytest.fixture
def spsc(ring):
    ring.register_producer()
    ring.register_consumer()
    return ring


@pytest.mark.parametrize("item", [b"", b"ab", bytes(range(64))])
def test_an_item_comes_back_as_its_whole_slot(spsc, item):
    assert spsc.send(0, item) is True
    assert spsc.recv(0) == slot(item)
    assert spsc.recv(0) is None


def test_full_is_an_answer(spsc):
    assert [spsc.send(0, bytes([i])) for i in range(9)] == [True] * 8 + [False]
    assert spsc.send_many(0, [b"x"]) == 0
    assert spsc.recv_many(0, 3) == [slot(bytes([i])) for i in range(3)]


@pytest.mark.parametrize("call", [
    lambda r: r.send(0, b"x" * 65),
    lambda r: r.send_many(0, [b"ok", b"x" * 65]),
    lambda r: r.send_buffer(0, b"x" * 70, 65),
])
def test_an_item_too_long_raises(spsc, call):
    with pytest.raises(OSError) as raised:
        call(spsc)
    assert type(raised.value) is OSError and str(raised.value) == "sending: PayloadTooLarge"


def test_a_producer_id_nobody_registered_raises(ring):
    ring.register_producer()
    ring.register_producer()
    ring.register_consumer()
    with pytest.raises(ValueError) as raised:
        ring.send(2, b"x")
    assert str(raised.value) == "producer 2 is not registered on this ring"


def test_bulk_forms(spsc):
    assert spsc.send_buffer(0, b"abcdefg", 3) == 3
    assert spsc.send_buffer(0, b"", 3) == 0
    assert spsc.recv_many(0, 10) == [slot(b"abc"), slot(b"def"), slot(b"g")]
    with pytest.raises(ValueError) as raised:
        spsc.send_buffer(0, b"abc", 0)
    assert str(raised.value) == "item_len must not be zero"
    assert spsc.send_many(0, (b"1", b"2", b"3")) == 3
    assert spsc.recv_many(0, 10) == [slot(b"1"), slot(b"2"), slot(b"3")]
    assert spsc.recv_many(0, 0) == []
    with pytest.raises(TypeError) as raised:
        spsc.send_many(0, "abc")
    assert str(raised.value).startswith("Can't extract `str` to `Vec`")
    with pytest.raises(TypeError):
        spsc.send(0, bytearray(b"x"))


def test_recv_many_answers_the_items_taken_before_an_error(qz, ring_path):
    # Items left in the cell ring by an earlier user of the files: the ring
    # walks that backing because it holds items. Consumer 300 may drain the
    # cell ring but has no cursor in the Mpmc shape, whose receive refuses it.
    r = qz.Ring(ring_path, 8)
    with open(ring_path + ".vyukov.bin", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        for n, item in enumerate([b"left", b"over"]):
            m[200 + 64 * n:200 + 64 * n + len(item)] = item
            struct.pack_into("<Q", m, 192 + 64 * n, n + 1)
        struct.pack_into("<Q", m, 64, 2)
    r.register_producer()
    r.register_consumer()
    r.register_consumer()
    assert r.shape == "Mpmc"
    assert r.recv_many(300, 10) == [slot(b"left", 56), slot(b"over", 56)]
    with pytest.raises(OSError) as raised:
        r.recv_many(300, 10)
    assert str(raised.value) == "receiving: PayloadTooLarge"
    with pytest.raises(OSError) as raised:
        r.recv(300)
    assert str(raised.value) == "receiving: PayloadTooLarge"


def test_observe_records_sends_and_receives(qz, spsc):
    with spsc.observe() as reg:
        spsc.send(0, b"x")
        spsc.recv(0)
        spsc.recv(0)
        qz.sidecar_scan_now()
        s = reg.stats()
    assert s.op_kind_counts[1] == 1 and s.op_kind_counts[2] == 2


# ---------------------------------------------------------------- threads and processes

PRODUCER = """
import sys, os, struct, time, _quenzal
path, acked = sys.argv[1], int(sys.argv[2])
r = _quenzal.Ring(path, 64)
me = r.register_producer()
print(me, flush=True)
i = 0
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    if r.send(me, struct.pack("<Q", i)):
        i += 1
        os.write(acked, struct.pack("<Q", i))
    else:
        time.sleep(0.0002)  # full: the consumer gets the processor
"""


def test_a_producer_killed_mid_stream_loses_and_repeats_nothing(qz, ring_path):
    with AckedCount() as count:
        r = qz.Ring(ring_path, 64)
        assert r.register_consumer() == 0
        producer = spawn(PRODUCER, ring_path, count.fd, pass_fds=count.passed)
        count.started()
        assert producer.stdout.readline().strip() == "0"
        got = [struct.unpack_from("<Q", item)[0] for item in taken_around_a_kill(producer, lambda: r.recv(0), 20000)]
        acknowledged = count.value
    assert got == list(range(len(got)))
    assert acknowledged <= len(got) <= acknowledged + 1
    # The dead producer's id is swept at the next change and taken again.
    assert r.register_producer() == 1
    assert r.register_producer() == 0


CONSUMER = """
import sys, time, _quenzal
r = _quenzal.Ring(sys.argv[1], 64, max_producers=2)
print(r.register_consumer(), flush=True)
time.sleep(60)
"""


def test_the_lanes_of_a_killed_consumer_are_taken_over(qz, ring_path):
    r = qz.Ring(ring_path, 64, max_producers=2)
    assert [r.register_producer(), r.register_producer()] == [0, 1]
    consumer = spawn(CONSUMER, ring_path)
    assert consumer.stdout.readline().strip() == "0"
    assert r.register_consumer() == 1
    assert r.shape == "Mpmc"
    sent = [(p, i) for i in range(10) for p in (0, 1)]
    for p, i in sent:
        assert r.send(p, bytes([p, i]))
    os.kill(consumer.pid, signal.SIGKILL)
    consumer.wait()
    got = []
    for _ in range(5000):
        item = r.recv(1)
        if item is not None:
            got.append((item[0], item[1]))
        if len(got) == len(sent):
            break
    assert sorted(got) == sorted(sent)
    for p in (0, 1):
        assert [i for q, i in got if q == p] == list(range(10))


def test_consumers_that_die_and_come_leave_no_lane_undrained(qz, ring_path):
    # B and A (processes) take consumer slots 0 and 1; B dies, and the next
    # catch-up frees its slot: one consumer is left, the ring goes Mpsc. C
    # takes slot 0 later. Whatever each of them last saw, the processes
    # agree on who drains each lane: all 18 items come out, once, and each
    # consumer takes each producer's items in the order sent.
    geometry = (64, 4, 4)
    r = qz.Ring(ring_path, *geometry)
    producers = [r.register_producer(), r.register_producer()]
    b, b_id = order_consumer("Ring", ring_path, geometry)
    a, a_id = order_consumer("Ring", ring_path, geometry)
    assert (b_id, a_id) == (0, 1)
    sent = 0

    def three_each():
        nonlocal sent
        for p in producers:
            assert r.send_many(p, [struct.pack("<QQ", p, sent + i) for i in range(3)]) == 3
        sent += 3

    three_each()
    os.kill(b.pid, signal.SIGKILL)
    b.wait()
    r.register_producer()
    assert r.shape == "Mpsc"
    three_each()
    c, c_id = order_consumer("Ring", ring_path, geometry, "producer,consumer")
    assert c_id == 0
    three_each()
    taken_in_order(ring_path, [(a, a_id), (c, c_id)], {p: 9 for p in producers})


# A visitor on a (64, 4, 4) ring in a process of its own: "producer"
# registers a producer and sends n items (100 + its id, i); "consumer"
# registers a consumer; both then stay until a line comes on stdin. "bump"
# registers a consumer and ends at once: the next catch-up of every handle
# sweeps it, and the visitors gone before it, out of the counts.
VISITOR = """
import sys, struct, _quenzal
path, role, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = _quenzal.Ring.open(path, 64, 4, 4)
if role == "producer":
    me = r.register_producer()
    assert r.send_many(me, [struct.pack("<QQ", 100 + me, i) for i in range(n)]) == n
    print(me, flush=True)
else:
    print(r.register_consumer(), flush=True)
if role != "bump":
    sys.stdin.readline()
"""


def visit(path, role, n=0):
    """A visitor (see VISITOR) that has registered; answers it and its id."""
    child = spawn(VISITOR, path, role, n)
    return child, int(child.stdout.readline())


def leave(child):
    try:
        child.stdin.write("\n")
        child.stdin.flush()
    except BrokenPipeError:
        pass  # a visitor that does not wait for the line (a bump) may be gone
    assert child.wait(timeout=60) == 0, child.stderr.read()


@pytest.mark.parametrize("visitor, middle", [("producer", "Mpsc"), ("consumer", "Mpmc")])
def test_a_producers_items_keep_their_order_through_a_shape_left_and_entered_again(qz, ring_path, visitor, middle):
    # Items 0-2 go into the Spsc backing, 3-5 into the producer's lane while
    # a visitor makes the ring Mpsc or Mpmc; the visitor leaves and the ring
    # is Spsc again with both still unread; 6-8 follow. The consumer, in a
    # process that saw none of it, takes 0-8 in order.
    geometry = (64, 4, 4)
    r = qz.Ring(ring_path, *geometry)
    me = r.register_producer()
    consumer, c_id = order_consumer("Ring", ring_path, geometry)

    def three(first):
        assert r.send_many(me, [struct.pack("<QQ", me, first + i) for i in range(3)]) == 3

    three(0)
    assert r.shape == "Spsc"
    child, child_id = visit(ring_path, visitor, 3)
    three(3)
    assert r.shape == middle
    leave(child)
    leave(visit(ring_path, "bump")[0])
    three(6)
    assert r.shape == "Spsc"
    per_producer = {me: 9, **({100 + child_id: 3} if visitor == "producer" else {})}
    taken_in_order(ring_path, [(consumer, c_id)], per_producer)


def test_each_producers_order_holds_while_producers_come_and_go(qz, ring_path):
    # This process sends 16 items, a producer comes (the ring goes Mpsc) and
    # sends, this process sends 16 more, sometimes a consumer comes and goes
    # (Mpmc) with 16 more sent, the producer is killed and swept (Spsc), and
    # this process sends 16 more; again and again, under a consumer that
    # receives all along but slowly, so that items wait in the backings each
    # shape left. Every item comes out once, each producer's in the order sent.
    geometry = (64, 4, 4)
    r = qz.Ring(ring_path, *geometry)
    me = r.register_producer()
    consumer, c_id = order_consumer("Ring", ring_path, geometry, pause=0.1)
    visits = rounds(12, 4)
    per_producer = {me: 16 * sum(4 if k % 3 == 2 else 3 for k in range(visits))}
    per_producer.update({1000 + k: 20 for k in range(visits)})
    sent = 0
    done = 0

    def sixteen():
        nonlocal sent
        items = [struct.pack("<QQ", me, sent + i) for i in range(16)]
        patience = Patience("room for 16 items")
        while items:
            n = r.send_many(me, items)
            items, sent = items[n:], sent + n
            if items:
                patience.wait(lambda: f"{sent} sent")

    def churn():
        # One visit per look. The visiting producer tags its items 1000 + k
        # rather than its id: ids are reused.
        nonlocal done
        if done == visits:
            return
        sixteen()
        child = spawn(CHURN_PRODUCER, ring_path, 1000 + done, 20)
        assert child.stdout.readline().strip() == "sent", child.stderr.read()
        sixteen()
        if done % 3 == 2:
            visitor, _ = visit(ring_path, "consumer")
            sixteen()
            leave(visitor)
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        leave(visit(ring_path, "bump")[0])
        sixteen()
        done += 1

    taken_in_order(ring_path, [(consumer, c_id)], per_producer, churn)
    assert (done, sent) == (visits, per_producer[me])


@pytest.mark.parametrize("managed", [False, True])
def test_consumers_coming_and_going_take_each_item_once_in_order(qz, ring_path, managed):
    # Two producers; two consumers that register, receive a few times, drop
    # their object and come again: the ring goes Mpsc and Mpmc (its scanner
    # too, when managed) as they come and go, and each registration drains
    # lanes its slot number's earlier holders left. Each item comes out
    # once, and each registration takes each producer's items in the order
    # sent.
    geometry = (16, 4, 4)
    keeper = qz.Ring(ring_path, *geometry)  # noqa: F841 - holds the files
    options = {"managed": True, "scan_interval_us": 200} if managed else {}
    rings_come_and_go(lambda: qz.Ring.open(ring_path, *geometry, **options), rounds(8000, 1200))


CHURN_PRODUCER = """
import sys, struct, time, _quenzal
path, tag, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
r = _quenzal.Ring.open(path, 64, 4, 4)
me = r.register_producer()
end = time.monotonic() + 120
i = 0
while i < n:
    assert time.monotonic() < end, ("the consumer stopped", i)
    if r.send(me, struct.pack("<QQ", tag, i)):
        i += 1
    else:
        time.sleep(0.0002)  # full: the consumer gets the processor
print("sent", flush=True)
sys.stdin.readline()  # killed long before, or its parent is gone
"""


def test_building_the_ring_again_while_another_process_sends_loses_nothing(qz, ring_path):
    code = """
        import sys, struct, time, _quenzal
        r = _quenzal.Ring(sys.argv[1], 64)
        me = r.register_producer()
        deadline = time.monotonic() + 300
        for i in range(5000):
            while not r.send(me, struct.pack("<Q", i)):
                assert time.monotonic() < deadline, ("the consumer stopped", i)
                time.sleep(0.0002)  # full: the consumer gets the processor
    """
    r = qz.Ring(ring_path, 64)
    r.register_consumer()
    producer = spawn(code, ring_path)
    got = []
    patience = Patience("the producer's 5000 items")
    while len(got) < 5000:
        r = qz.Ring(ring_path, 64)  # a new handle over the live files
        items = r.recv_many(0, 100)
        for item in items:
            got.append(struct.unpack_from("<Q", item)[0])
        assert producer.poll() in (None, 0), producer.stderr.read()
        if not items:
            patience.wait(lambda: f"{len(got)} came")
    assert producer.wait() == 0
    assert got == list(range(5000))


def test_producers_sending_at_once_before_any_consumer_lose_nothing(qz, ring_path):
    # Each producer through a handle of its own, as processes have them.
    per = 1024
    handles = [qz.Ring(ring_path, 2 * per) for _ in range(2)]
    ids = [h.register_producer() for h in handles]
    start = threading.Barrier(2)
    sent = [0, 0]

    def produce(k):
        start.wait()
        sent[k] = handles[k].send_many(ids[k], [struct.pack("<QQ", ids[k], i) for i in range(per)])

    threads = [threading.Thread(target=produce, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sent == [per, per]
    assert [h.shape for h in handles] == ["Mpsc", "Mpsc"]  # a lane each, no consumer yet
    consumer = qz.Ring(ring_path, 2 * per)
    me = consumer.register_consumer()
    got = {p: [] for p in ids}
    while items := consumer.recv_many(me, 256):
        for item in items:
            p, i = struct.unpack_from("<QQ", item)
            got.setdefault(p, []).append(i)
    assert got == {p: list(range(per)) for p in ids}


def test_threads_and_processes_registering_at_once_get_distinct_ids(qz, ring_path):
    code = """
        import sys, threading, _quenzal
        r = _quenzal.Ring(sys.argv[1], 8)
        ids = []
        def take():
            for _ in range(4):
                ids.append(r.register_producer())
        threads = [threading.Thread(target=take) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(" ".join(map(str, ids)), flush=True)
        sys.stdin.read()  # alive until every process has its ids: a gone one's are swept
    """
    qz.Ring(ring_path, 8)
    procs = [spawn(code, ring_path) for _ in range(3)]
    ids = []
    for p in procs:
        ids += [int(x) for x in p.stdout.readline().split()]
    for p in procs:
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
    assert sorted(ids) == list(range(48))


# ---------------------------------------------------------------- damaged files

def test_a_directory_claiming_every_lane_gives_an_error_not_a_crash(qz, ring_path):
    r = qz.Ring(ring_path, 8)
    with open(ring_path + ".peers.bin", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        struct.pack_into("<I", m, 16, 0xFFFFFFFF)
        struct.pack_into("<Q", m, 8, 99)
    with pytest.raises(OSError) as raised:
        qz.Ring.open(ring_path, 8)
    assert str(raised.value) == "attaching to the ring: IoError(NotFound)"
    r.register_consumer()
    assert r.recv(0) is None


@pytest.mark.parametrize("suffix, damage", [
    (".spsc.bin", lambda f: f.truncate(100)),
    (".spsc.bin", lambda f: f.write(b"XXXXXXXX")),
    (".mpsc.0.bin", lambda f: f.write(b"XXXXXXXX")),
    (".vyukov.bin", lambda f: f.truncate(100)),
    (".vyukov.bin", lambda f: f.write(b"XXXXXXXX")),
])
def test_damaged_backings_are_refused(qz, ring_path, suffix, damage):
    qz.Ring(ring_path, 8)
    with open(ring_path + suffix, "r+b") as f:
        damage(f)
    with pytest.raises(OSError) as raised:
        qz.Ring.open(ring_path, 8)
    assert str(raised.value) == "attaching to the ring: LayoutMismatch"


@pytest.mark.parametrize("value, shown", [("", True), ("1", True), (None, False)])
def test_debug_lines_follow_the_environment(ring_path, value, shown):
    code = """
        import sys, _quenzal
        r = _quenzal.Ring(sys.argv[1], 8)
        r.register_producer(); r.register_consumer()
        r.send(0, b"x")
        r.register_producer()
    """
    env = {k: v for k, v in os.environ.items() if k != "QUENZAL_RING_DEBUG"}
    if value is not None:
        env["QUENZAL_RING_DEBUG"] = value
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), ring_path], capture_output=True,
                          text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    # The morph the second producer makes (the ids given back when the ring
    # is dropped at the end make another).
    pid_line = [line for line in done.stderr.splitlines() if "morph Spsc -> Mpsc" in line]
    if not shown:
        assert done.stderr == ""
        return
    assert len(pid_line) == 1
    assert pid_line[0].endswith("]: morph Spsc -> Mpsc; walked shapes now 0b0011, spsc 1 mpsc [0, 0] "
                                "mpmc [0, 0] vyukov 0")
    assert pid_line[0].startswith("quenzal ring [pid ")
    assert "quenzal ring [pid " in done.stderr and "rebalance over slots [0], 1 published ring(s)" in done.stderr

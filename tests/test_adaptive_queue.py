"""AdaptiveQueue: items in both shapes, moves, the traffic decision, refusals,
files and their damage, removal by the last holder, waits, threads and
processes (killed senders included)."""

import os
import signal
import struct
import threading
import time

import pytest

from helpers import (FOREIGN, FORK_WAYS, PAUSE, ConsumerElsewhere, Patience, beside, consumers_come_and_go, finish,
                     forking_holder, oserror, plant_foreign, push_numbers, rounds, run, spawn, together, what_stands_at)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "q")


@pytest.fixture
def queue(qz, path):
    return qz.AdaptiveQueue(path, 8)


def patch(file, offset, fmt, value):
    with open(file, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


SHAPES = ["ring", "work_stealing"]


# ---------------------------------------------------------------- surface

def test_a_new_queue(qz, queue):
    assert queue.shape == "ring"
    assert queue.shape_generation == 0
    assert queue.traffic == (1, 0.0)
    assert queue.ordering == "per_producer"
    assert queue.inversions == 0
    assert qz.AdaptiveQueue.max_item_size == 52
    assert repr(queue) == "<quenzal.AdaptiveQueue shaped as a ring>"
    with queue as q:
        assert q is queue
    assert queue.__exit__(None, None, None) is False


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("item", [b"", b"abc", bytes(range(52))])
def test_an_item_comes_back_unchanged(queue, shape, item):
    queue.change_shape_to(shape)
    assert queue.send(item) is True
    assert queue.recv() == item
    assert queue.recv() is None


@pytest.mark.parametrize("shape", SHAPES)
def test_full_and_bulk_forms(queue, shape):
    queue.change_shape_to(shape)
    assert repr(queue) == f"<quenzal.AdaptiveQueue shaped as a {shape}>"
    assert queue.send_many([]) == 0
    assert queue.traffic == (1, 0.0)
    assert queue.send_many([b"%d" % i for i in range(8)]) == 8
    assert queue.send(b"over") is False
    assert queue.send_for(b"over", 0.01) is False
    assert queue.recv_many(3) == [b"0", b"1", b"2"]
    assert queue.recv_many(2 ** 64 - 1) == [b"%d" % i for i in range(3, 8)]
    assert queue.recv_many() == []


def test_a_move_keeps_what_is_queued_and_each_senders_order(qz, path):
    q = qz.AdaptiveQueue(path, capacity=64)
    q.send(b"1")
    q.send(b"2")
    q.change_shape_to("work_stealing")
    q.send(b"3")
    q.send(b"4")
    # 1 and 2 are still in the ring: entered again, it would hold 5 beside
    # them, and the deque's 3 and 4 would come out first.
    assert oserror(q.change_shape_to, "ring") == "changing shape: transport: StaleBacklog"
    assert (q.shape, q.shape_generation) == ("work_stealing", 1)
    q.send(b"5")
    assert q.recv_many(64) == [b"1", b"2", b"3", b"4", b"5"]
    q.change_shape_to("ring")  # both stores empty
    assert q.shape_generation == 2
    q.change_shape_to("ring")
    assert q.shape_generation == 2

    q.send(b"6")
    q.change_shape_to("work_stealing")
    q.send(b"7")
    assert oserror(q.change_shape_to, "ring") == "changing shape: transport: StaleBacklog"
    reader = qz.AdaptiveQueue(path, capacity=64)
    assert [reader.recv(), reader.recv(), reader.recv()] == [b"6", b"7", None]
    q.change_shape_to("ring")
    assert q.shape_generation == 4


def test_a_move_the_traffic_calls_for_waits_for_the_older_items(qz, path):
    q = qz.AdaptiveQueue(path, capacity=64)
    q.send(b"old")
    q.change_shape_to("work_stealing")
    for _ in range(8):
        q.send(b"single")
    assert q.maybe_change_shape() is None  # back to the ring, where "old" waits
    assert q.recv() == b"old"
    assert q.maybe_change_shape() == "ring"
    assert q.recv_many() == [b"single"] * 8


def test_ordering_setter(queue):
    queue.ordering = "global_fifo"
    assert queue.ordering == "global_fifo"
    assert queue.send(b"x") and queue.recv() == b"x"
    queue.ordering = "per_producer"
    assert queue.ordering == "per_producer"
    with pytest.raises(ValueError, match=r"^unknown ordering fifo, expected per_producer or global_fifo$"):
        queue.ordering = "fifo"


# ---------------------------------------------------------------- traffic

def test_seven_single_sends_decide_nothing(queue):
    for _ in range(7):
        queue.send(b"x")
    assert queue.maybe_change_shape() is None


def test_batches_move_to_the_deque_and_singles_back(qz, path):
    q = qz.AdaptiveQueue(path, 128)
    q.send(b"first")
    for _ in range(8):
        assert q.send_many([b"b"] * 10) == 10
    assert q.traffic == (10, 8 / 9)
    assert q.maybe_change_shape() == "work_stealing"
    assert q.shape_generation == 1
    q.send_many([b"after"] * 2)
    assert q.recv() == b"first"
    assert q.maybe_change_shape() is None

    other = qz.AdaptiveQueue(path + "2", 64)
    other.change_shape_to("work_stealing")
    for _ in range(8):
        other.send(b"s")
    assert other.maybe_change_shape() == "ring"
    assert other.shape_generation == 2


def test_several_readers_answer_work_stealing_without_a_step(qz, path):
    q = qz.AdaptiveQueue(path, 128, readers=3)
    for _ in range(8):
        q.send_many([b"b"] * 10)
    assert q.traffic == (10, 1.0)
    assert q.maybe_change_shape() == "work_stealing"
    assert q.maybe_change_shape() == "work_stealing"
    assert q.shape_generation == 1


def test_auto_order_turns_to_global_fifo(qz, path):
    q = qz.AdaptiveQueue(path, 8, auto_order=0)
    q.maybe_change_shape()
    assert q.ordering == "per_producer"
    patch(path + ".queue-ring.ordering.bin", 16, "<Q", 3)  # inversions
    assert q.maybe_change_shape() is None
    assert q.ordering == "global_fifo"
    assert q.inversions == 3


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("kwargs, text", [
    ({"senders": 0}, "a queue needs at least one sender and one reader"),
    ({"readers": 0}, "a queue needs at least one sender and one reader"),
    ({"auto_order": -1.0}, "auto_order is a number of inversions a second that is not negative"),
    ({"auto_order": float("nan")}, "auto_order is a number of inversions a second that is not negative"),
    ({"auto_order": float("inf")}, "auto_order is a number of inversions a second that is not negative"),
    ({"ordering": "fifo"}, "unknown ordering fifo, expected per_producer or global_fifo"),
    ({"capacity": 3}, "capacity must be pow2 >= 2"),
])
def test_constructor_refusals(qz, path, kwargs, text):
    with pytest.raises(ValueError) as caught:
        qz.AdaptiveQueue(path, **kwargs)
    assert str(caught.value) == text


def test_constructor_takes_paths_and_minus_zero(qz, tmp_path):
    q = qz.AdaptiveQueue(tmp_path / "p", auto_order=-0.0)
    assert q.send(b"x") and q.recv() == b"x"
    assert qz.AdaptiveQueue(tmp_path / "i", auto_order=5).shape == "ring"


@pytest.mark.parametrize("call, exc, text", [
    (lambda q: q.send(b"x" * 53), ValueError, "a value here is at most 52 bytes, got 53"),
    (lambda q: q.send_for(b"x" * 60), ValueError, "a value here is at most 52 bytes, got 60"),
    (lambda q: q.send_many([b"a", b"x" * 53, b"b"]), ValueError, "a value here is at most 52 bytes, got 53"),
    (lambda q: q.change_shape_to("deque"), ValueError, "unknown shape deque, expected ring or work_stealing"),
    (lambda q: q.recv_for(1e19), OverflowError, "overflow when adding duration to instant"),
])
def test_call_refusals(queue, call, exc, text):
    with pytest.raises(exc) as caught:
        call(queue)
    assert str(caught.value) == text
    assert queue.recv() is None  # nothing was sent


@pytest.mark.parametrize("call, exc", [
    (lambda q: q.send("text"), TypeError),
    (lambda q: q.send_many("text"), TypeError),
    (lambda q: q.recv_for(-1.0), ValueError),
])
def test_bad_argument_types(queue, call, exc):
    with pytest.raises(exc):
        call(queue)


# ---------------------------------------------------------------- files

def test_the_last_object_removes_the_files(qz, path, tmp_path):
    a = qz.AdaptiveQueue(path, 8)
    b = qz.AdaptiveQueue(path, 8)
    a.change_shape_to("work_stealing")
    a.send(b"kept")
    del b
    assert os.path.exists(path + ".ctl.bin")
    c = qz.AdaptiveQueue(path, 8)  # attaches: shape and items stay
    assert c.shape == "work_stealing"
    assert c.recv() == b"kept"
    del a, c
    assert os.listdir(tmp_path) == []


HOLDER = """
    import sys, _quenzal
    q = _quenzal.AdaptiveQueue(sys.argv[1], 8)
    q.send(b"from holder")
    print("ready", flush=True)
    sys.stdin.readline()
    print(q.recv(), flush=True)
"""


def test_a_holder_in_another_process_keeps_the_files(qz, path, tmp_path):
    holder = spawn(HOLDER, path)
    assert holder.stdout.readline().strip() == "ready"
    q = qz.AdaptiveQueue(path, 8)
    assert q.recv() == b"from holder"
    q.send(b"to holder")
    del q
    assert os.path.exists(path + ".ctl.bin")
    out, err = holder.communicate("go\n", timeout=30)
    assert out.strip() == "b'to holder'", err
    assert os.listdir(tmp_path) == []


FORKING_SENDER = forking_holder("_quenzal.AdaptiveQueue(path, 8)", child_first="""
    try:
        print(held.send(b"child"), flush=True)
    except OSError as e:
        print(e, flush=True)
""", parent_then='print(held.send(b"ab"), flush=True)')


@pytest.mark.parametrize("keeper", [False, True], ids=["alone", "kept"])
@pytest.mark.parametrize("way", FORK_WAYS)
def test_a_forked_childs_copy_sends_nothing_and_gives_nothing_back(qz, path, tmp_path, way, keeper):
    """The child's copy refuses to send on its parent's producer id, and its
    drop or exit, with or without another holder beside the parent, neither
    withdraws that id nor takes part in deciding who is last: the files stay,
    the parent's later sends reach a receiver, and the parent's own drop
    still removes the files."""
    parent = spawn(FORKING_SENDER, path, way)
    assert parent.stdout.readline().strip() == "holding"
    kept = qz.AdaptiveQueue(path, 8) if keeper else None
    parent.stdin.write("fork\n")
    parent.stdin.flush()
    assert parent.stdout.readline().strip() == "sending: io: producer id 0 is not registered to this process"
    assert parent.stdout.readline().strip() == "True"
    receiver = kept if keeper else qz.AdaptiveQueue(path, 8)
    assert receiver.recv_many() == [b"ab"]
    del receiver, kept
    assert os.path.exists(path + ".ctl.bin"), "the parent still holds the files"
    parent.stdin.write("drop\n")
    assert finish(parent).splitlines() == ["dropped"]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("damage, exc, text", [
    (lambda p: patch(p + ".pingen.bin", 4, "<I", 4), OSError, "opening the queue: io: pingen: LayoutMismatch"),
    (lambda p: patch(p + ".ctl.bin", 4, "<I", 8), OSError, "opening the queue: io: control: LayoutMismatch"),
    (lambda p: patch(p + ".deque.bin", 8, "<Q", 3), OSError, "opening the queue: io: deque: LayoutMismatch"),
])
def test_damaged_files_refuse_a_new_object(qz, path, damage, exc, text):
    keep = qz.AdaptiveQueue(path, 8)
    damage(path)
    with pytest.raises(exc) as caught:
        qz.AdaptiveQueue(path, 8)
    assert str(caught.value) == text
    del keep


def test_damaged_values_in_use(qz, path):
    q = qz.AdaptiveQueue(path, 8, auto_order=1.0)
    patch(path + ".ctl.bin", 8, "<I", 7)
    assert q.shape == "ring"
    with pytest.raises(OSError, match=r"^sending: transport: Other$"):
        q.send(b"x")
    with pytest.raises(OSError, match=r"^receiving: transport: Other$"):
        q.recv()
    q.change_shape_to("work_stealing")
    q.send(b"x")
    patch(path + ".deque.bin", 64, "<I", 200)
    with pytest.raises(OSError, match=r"^receiving: marshal: InvalidEncoding$"):
        q.recv()
    assert q.recv() is None
    patch(path + ".queue-ring.ordering.bin", 8, "<I", 9)
    with pytest.raises(OSError, match=r"^changing shape: transport: Other$"):
        q.maybe_change_shape()


def test_a_send_on_a_producer_id_withdrawn_under_it_says_so(qz, path):
    q = qz.AdaptiveQueue(path, 8)
    patch(path + ".queue-ring.peers.bin", 32, "<Q", 0)  # the producer bitmap's first word: no id claimed
    assert oserror(q.send, b"ab") == "sending: io: producer id 0 is not registered to this process"
    assert q.recv() is None


def test_recv_many_answers_what_it_took_before_a_damaged_frame(qz, path, capfd):
    q = qz.AdaptiveQueue(path, 8)
    q.change_shape_to("work_stealing")
    q.send_many([b"a", b"b", b"c"])
    patch(path + ".deque.bin", 64 + 56, "<I", 200)  # b's frame
    assert q.recv_many() == [b"a"]
    assert capfd.readouterr().err == "quenzal: receiving: marshal: InvalidEncoding\n"
    assert q.recv_many() == [b"c"]


# ---------------------------------------------------------------- names beside the path

@pytest.mark.parametrize("first", ["queue", "ring"])
def test_a_ring_at_the_queues_path_dot_ring_is_a_ring_of_its_own(qz, path, tmp_path, first):
    """`jobs` and `jobs.ring` are two structures, whichever was made first:
    nothing sent through one reaches the other, and the queue's last drop
    leaves the ring's files."""
    def make_queue():
        q = qz.AdaptiveQueue(path, 8)
        q.send(b"queued")
        return q

    def make_ring():
        r = qz.Ring(path + ".ring", 8)
        r.send(r.register_producer(), b"ringed")
        return r

    if first == "queue":
        q, r = make_queue(), make_ring()
    else:
        r, q = make_ring(), make_queue()
    assert q.recv_many() == [b"queued"]
    consumer = r.register_consumer()
    assert r.recv(consumer)[:6] == b"ringed"
    assert r.recv(consumer) is None
    ring_files = sorted(n for n in os.listdir(tmp_path) if n.startswith("q.ring."))
    del q
    assert sorted(os.listdir(tmp_path)) == ring_files


def test_a_ring_at_the_queues_own_ring_name_is_refused_either_way(qz, path, tmp_path):
    q = qz.AdaptiveQueue(path, 8)
    q.send(b"mine")
    before = {n: open(tmp_path / n, "rb").read() for n in os.listdir(tmp_path)}
    assert oserror(qz.Ring, path + ".queue-ring", 8) == "opening the ring: LayoutMismatch"
    assert oserror(qz.Ring.open, path + ".queue-ring", 8) == "attaching to the ring: LayoutMismatch"
    assert {n: open(tmp_path / n, "rb").read() for n in os.listdir(tmp_path)} == before
    assert q.recv() == b"mine"
    del q
    assert os.listdir(tmp_path) == []

    r = qz.Ring(path + ".queue-ring", 8)
    ring_files = sorted(os.listdir(tmp_path))
    assert oserror(qz.AdaptiveQueue, path, 8) == "opening the queue: io: ring: LayoutMismatch"
    assert sorted(os.listdir(tmp_path)) == ring_files, "nothing made beside the ring"
    del r


QUEUE_NAMES = [
    (".ctl.bin", "control"), (".pingen.bin", "pingen"), (".recv.bin", "recv lock"), (".pins.bin", "pins"),
    (".deque.bin", "deque"), (".queue-ring.peers.bin", "ring"), (".queue-ring.spsc.bin", "ring"),
    (".queue-ring.vyukov.bin", "ring"), (".queue-ring.ordering.bin", "ring"), (".queue-ring.mpsc.0.bin", "ring"),
]


@pytest.mark.parametrize("kind", FOREIGN)
@pytest.mark.parametrize("suffix, role", QUEUE_NAMES)
def test_a_file_of_another_kind_at_a_queues_name_is_refused_and_left(qz, path, tmp_path, suffix, role, kind):
    at = path + suffix
    plant_foreign(kind, at)
    before = what_stands_at(at)
    assert oserror(qz.AdaptiveQueue, path, 8) == f"opening the queue: io: {role}: LayoutMismatch"
    assert what_stands_at(at) == before
    assert os.listdir(tmp_path) == [os.path.basename(at)], "no file made beside it"


def an_atomic(qz, at):
    cell = qz.Atomic(at, 5)
    return lambda: cell.fetch_add() == 5 and cell.load() == 6


def a_deque(qz, at):
    deque = qz.Deque(at, 1024, 56, 8)
    deque.push(b"mine".ljust(56, b"\0"))
    return lambda: deque.pop() == b"mine".ljust(56, b"\0")


def a_channel(qz, at):
    channel = qz.Channel(at, 1024)
    channel.send(b"mine")
    return lambda: channel.recv() == b"mine"


@pytest.mark.parametrize("suffix, role, make", [
    (".pingen.bin", "pingen", an_atomic), (".recv.bin", "recv lock", an_atomic), (".deque.bin", "deque", a_deque),
    (".queue-ring.vyukov.bin", "ring", a_channel),
], ids=["atomic-pingen", "atomic-recv", "deque", "channel"])
def test_a_live_structure_at_a_queues_name_is_refused_and_left(qz, path, tmp_path, suffix, role, make):
    """An Atomic or a Deque of the very format the queue keeps there is
    another structure: the queue is refused before it makes a file, never
    sends through it, and no drop removes it."""
    at = path + suffix
    still_works = make(qz, at)
    before = {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)}
    assert oserror(qz.AdaptiveQueue, path, 1024) == f"opening the queue: io: {role}: LayoutMismatch"
    assert {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)} == before, "nothing made or changed"
    assert still_works()


@pytest.mark.parametrize("suffix, make, refusal", [
    (".pingen.bin", lambda qz, at: qz.Atomic(at), "opening the atomic: LayoutMismatch"),
    (".recv.bin", lambda qz, at: qz.Atomic(at), "opening the atomic: LayoutMismatch"),
    (".deque.bin", lambda qz, at: qz.Deque(at, 1024, 56, 8), "opening the deque: InvalidMagic"),
], ids=["atomic-pingen", "atomic-recv", "deque"])
def test_a_queues_files_are_refused_to_another_structure(qz, path, tmp_path, suffix, make, refusal):
    q = qz.AdaptiveQueue(path, 1024)
    q.send(b"queued")
    before = {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)}
    assert oserror(make, qz, path + suffix) == refusal
    assert {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)} == before
    assert q.recv() == b"queued"


def test_a_queue_of_the_previous_release_is_refused(qz, path, tmp_path):
    """Its pins carry the previous release's tag (its ring is elsewhere)."""
    old = qz.AdaptiveQueue(path, 8)
    patch(path + ".pins.bin", 0, "<Q", 0x415150494E533031)  # AQPINS01
    assert oserror(qz.AdaptiveQueue, path, 8) == \
        "opening the queue: io: pins: LayoutMismatch (a queue of the previous release is at this path)"
    del old


# ---------------------------------------------------------------- waits

def test_waits(qz, path, queue):
    start = time.monotonic()
    assert queue.recv_for(0) is None
    other = qz.AdaptiveQueue(path, 8)

    def late():
        time.sleep(0.05)
        assert other.send(b"late")

    with beside(late):
        assert queue.recv_for(None) == b"late"
    assert time.monotonic() - start < 5
    queue.send_many([b"x"] * 8)
    done = []
    with beside(lambda: done.append(queue.send_for(b"y", 120))):  # room comes below
        time.sleep(0.02)
        assert queue.recv() == b"x"
    assert done == [True]


@pytest.mark.parametrize("shape", SHAPES)
def test_threads_through_one_object_exactly_once(queue, shape):
    queue.change_shape_to(shape)
    n = 500
    got = []
    lock = threading.Lock()

    def send(me):  # the takers make room: two minutes for each item is only a hang
        for i in range(n):
            assert queue.send_for(struct.pack("<II", me, i), 120), f"sender {me} waited for room at item {i}"

    sent = threading.Event()

    def take():
        # A taker stops at an empty queue once every sender is done; a quiet
        # spell before then is a sender the scheduler has not run.
        mine = []
        while True:
            item = queue.recv_for(0.2)
            if item is None:
                if sent.is_set():
                    break
                continue
            mine.append(item)
        with lock:
            got.extend(mine)

    with beside(*[take] * 4):
        try:
            together(*[lambda me=me: send(me) for me in range(8)])
        finally:  # the takers stop at the next empty queue, whether the senders failed or not
            sent.set()
    assert sorted(got) == sorted(struct.pack("<II", s, i) for s in range(8) for i in range(n))


# ---------------------------------------------------------------- processes

SENDER = """
    import signal, struct, sys, _quenzal
    signal.alarm(300)  # ended long before; the alarm ends it even inside a wait for room
    q = _quenzal.AdaptiveQueue(sys.argv[1], 64)
    me, n = int(sys.argv[2]), int(sys.argv[3])
    for i in range(0, n, 16):
        q.send_many([struct.pack("<II", me, j) for j in range(i, min(i + 16, n))])
    print("done", flush=True)
    sys.stdin.readline()
"""

SWITCH_LOOP = """
    import os, sys, time, _quenzal
    q = _quenzal.AdaptiveQueue(sys.argv[1], 64)
    stop = sys.argv[2]
    q.change_shape_to("work_stealing")
    print("switching", flush=True)
    parent, end = os.getppid(), time.monotonic() + 300  # until told, or the test is gone
    while not os.path.exists(stop) and os.getppid() == parent and time.monotonic() < end:
        time.sleep(0.0005)
        try:
            q.change_shape_to("work_stealing" if q.shape == "ring" else "ring")
        except OSError as e:  # the store it would enter still holds older items
            assert str(e) == "changing shape: transport: StaleBacklog", e
    print(q.shape_generation, flush=True)
"""


def test_two_senders_one_receiver_and_a_switcher(qz, path, tmp_path):
    q = qz.AdaptiveQueue(path, 64)
    n = 3000
    stop = str(tmp_path / "stop")
    switcher = spawn(SWITCH_LOOP, path, stop)
    # The senders start once the switcher is moving the queue.
    assert switcher.stdout.readline().strip() == "switching", switcher.stderr.read()
    senders = [spawn(SENDER, path, me, n) for me in range(2)]
    got = []
    patience = Patience(f"the senders' {2 * n} items")
    while len(got) < 2 * n:
        items = q.recv_many()
        got += items
        if not items:  # the senders get the processor
            patience.wait(lambda: f"{len(got)} came; senders' exit codes {[s.poll() for s in senders]}")
    open(stop, "w").close()
    moves, err = switcher.communicate(timeout=30)
    assert switcher.returncode == 0, err
    for s in senders:
        out, err = s.communicate("\n", timeout=30)
        assert s.returncode == 0, err
    assert int(moves) > 0
    assert sorted(got) == sorted(struct.pack("<II", s, i) for s in range(2) for i in range(n))
    for sender in range(2):  # each sender's items in the order sent
        mine = [i for s, i in (struct.unpack("<II", g) for g in got) if s == sender]
        assert mine == list(range(n)), sender
    assert q.recv() is None


BATCHER = """
    import signal, struct, sys, _quenzal
    signal.alarm(300)  # killed long before; the alarm ends it even inside a wait for room
    q = _quenzal.AdaptiveQueue(sys.argv[1], 64)
    me = int(sys.argv[2])
    print("ready", flush=True)
    i = 0
    while True:
        q.send_many([struct.pack("<II", me, j) for j in range(i, i + 32)])
        i += 32
"""


def test_killed_senders_inside_send_many(qz, path):
    q = qz.AdaptiveQueue(path, 64)
    q.change_shape_to("work_stealing")
    got = []
    for round in range(rounds(20, 5)):
        p = spawn(BATCHER, path, str(round))
        assert p.stdout.readline().strip() == "ready"
        # Receiving meanwhile keeps the sender pushing rather than parked.
        end = time.monotonic() + 0.002 * (1 + round % 5)
        while time.monotonic() < end:
            items = q.recv_many()
            got += items
            if not items:
                time.sleep(PAUSE)  # the sender gets the processor
        p.kill()
        p.wait()
        got += q.recv_many(1 << 20)
        mark = struct.pack("<II", 1000, round)
        assert q.send(mark)  # the push lock of the killed sender is taken over
        got += q.recv_many(1 << 20)
        assert mark in got
    assert len(got) == len(set(got))


# ---------------------------------------------------------------- receivers that come and go

@pytest.mark.parametrize("elsewhere", [False, True], ids=["threads", "a receiver process"])
def test_receivers_coming_and_going_beside_moves_take_each_item_once_in_order(qz, path, elsewhere):
    # Two senders; a mover that turns the shape back and forth; receivers
    # that open the queue, receive a few times, drop it and come again (on
    # threads here, or one of them in a process of its own). Each item
    # comes out once, and each receiver's object takes each sender's items
    # in the order sent.
    keeper = qz.AdaptiveQueue(path, 16, readers=4)

    def send_all(tag, n):
        q = qz.AdaptiveQueue(path, 16, readers=4)
        push_numbers(lambda item: q.send(struct.pack("<QQ", tag, struct.unpack("<Q", item)[0])), n)

    def mover(stop):
        while not stop.is_set():
            try:
                keeper.change_shape_to("work_stealing" if keeper.shape == "ring" else "ring")
            except OSError as e:  # the store it would enter still holds older items
                assert str(e) == "changing shape: transport: StaleBacklog", e
            time.sleep(0.0005)

    other = ConsumerElsewhere(path, """
        def begin():
            return _quenzal.AdaptiveQueue(path, 16, readers=4).recv_many
    """) if elsewhere else None
    consumers_come_and_go(lambda: qz.AdaptiveQueue(path, 16, readers=4).recv_many, send_all, rounds(3000, 500),
                          consumers=1 if elsewhere else 2, beside=mover, elsewhere=other,
                          rest=lambda: [struct.unpack("<QQ", x) for x in keeper.recv_many(1 << 20)])
    assert keeper.shape_generation > 0


# ---------------------------------------------------------------- a stopped lock holder

IDLE_HOLDER = """
    import os, sys, time, _quenzal
    q = _quenzal.AdaptiveQueue(sys.argv[1], 8)
    print("ready", flush=True)
    parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
    while os.getppid() == parent and time.monotonic() < end:
        time.sleep(0.05)
"""

# Each call of argv[2:] on a queue at argv[1], one line each: what it
# answered (or the OSError it raised) and after how many seconds.
CALLS = """
    import sys, time, _quenzal
    q = _quenzal.AdaptiveQueue(sys.argv[1], 8)
    for call in sys.argv[2:]:
        start = time.monotonic()
        try:
            answer = repr(eval(call))
        except OSError as e:
            answer = f"OSError({str(e)!r})"
        print(answer, time.monotonic() - start, flush=True)
"""


def answers(path, calls, bound_ms):
    """What CALLS answered for each call, with the queue's wait bound set to
    `bound_ms`, and the longest any took."""
    done = run(CALLS, path, *calls, env={"QUENZAL_WAIT_BOUND_MS": str(bound_ms)})
    assert done.returncode == 0, done.stderr
    lines = [line.rsplit(" ", 1) for line in done.stdout.splitlines()]
    return [answer for answer, _ in lines], max(float(seconds) for _, seconds in lines)


def test_a_stopped_lock_holder_costs_a_call_its_own_bound(qz, path):
    # A process stopped inside its receive holds the receive lock; one
    # stopped while it pushes into the deque, the push lock: each as its id
    # in the lock's word. A call with a bound waits for the lock that long
    # (never the queue's bound, a minute here), one without waits the
    # queue's bound (200 ms here); then each raises IoError(TimedOut)
    # having done nothing.
    q = qz.AdaptiveQueue(path, 8)
    q.change_shape_to("work_stealing")
    assert q.send(b"queued")
    holder = spawn(IDLE_HOLDER, path)
    assert holder.stdout.readline().strip() == "ready", holder.stderr.read()
    holder.send_signal(signal.SIGSTOP)
    patch(path + ".recv.bin", 8, "<Q", holder.pid)
    patch(path + ".deque.bin", 48, "<Q", holder.pid)
    try:
        timed, longest = answers(path, ["q.recv_for(0.05)", "q.send_for(b'm', 0.05)"], 60000)
        assert timed == ["OSError('receiving: io: timed out')", "OSError('sending: io: timed out')"]
        assert longest < 30, "a call waited for the queue's bound"
        untimed, _ = answers(path, ["q.recv()", "q.recv_many(4)", "q.send(b'm')", "q.change_shape_to('ring')"], 200)
        assert untimed == ["OSError('receiving: io: timed out')", "OSError('receiving: io: timed out')",
                           "OSError('sending: io: timed out')", "OSError('changing shape: io: timed out')"]
    finally:
        holder.send_signal(signal.SIGCONT)
    # The holders go on and let go: nothing was taken, added or moved.
    patch(path + ".recv.bin", 8, "<Q", 0)
    patch(path + ".deque.bin", 48, "<Q", 0)
    assert (q.shape, q.recv_many(), q.recv()) == ("work_stealing", [b"queued"], None)

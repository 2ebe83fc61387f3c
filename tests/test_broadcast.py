"""BroadcastRing and PubSub with Subscriber: one producer, many readers."""

import gc
import inspect
import json
import mmap
import os
import signal
import struct
import threading
import time
import zlib

import pytest

from helpers import (DEADLINE, PAUSE, Patience, killed_when, no_kill_landed, oserror, push_numbers, rounds, run, spawn,
                     together)


def payload(item, size):
    return item + bytes(size - len(item))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "ring")


# ================================================================ BroadcastRing

def test_the_slowest_registered_consumer_holds_the_producer(qz, path):
    ring = qz.BroadcastRing(path, 4)
    assert os.path.getsize(path) == 4 * 64 + 256
    assert (ring.capacity, ring.payload_size, ring.active_consumers, ring.producer_position) == (4, 52, 0, 0)
    c = ring.register_consumer()
    assert [ring.push(b"abc") for _ in range(5)] == [True, True, True, True, False]
    assert ring.recv(c) == payload(b"abc", 52)
    assert ring.push(b"next") is True
    assert ring.lag(c) == 4
    assert ring.recv_many(c, 10) == [payload(b"abc", 52)] * 3 + [payload(b"next", 52)]
    assert ring.recv(c) is None and ring.recv_many(c, 10) == [] and ring.lag(c) == 0


def test_nobody_registered_never_fills_and_late_consumers_start_at_the_head(qz, path):
    ring = qz.BroadcastRing(path, 2)
    assert all(ring.push(bytes([i])) for i in range(3))
    c = ring.register_consumer()
    assert ring.producer_position == 3 and ring.lag(c) == 0 and ring.recv(c) is None
    assert ring.push_many([b"a", b"b", b"c"]) == 2  # the third would lap the consumer
    assert ring.recv_many(c, 5) == [payload(b"a", 52), payload(b"b", 52)]


def test_capacity_three_takes_slots_by_remainder(qz, path):
    ring = qz.BroadcastRing(path, 3)
    c = ring.register_consumer()
    for i in range(5):
        assert ring.push(b"n%d" % i)
        assert ring.recv(c) == payload(b"n%d" % i, 52)


def test_positions_are_taken_freed_and_taken_again(qz, path):
    ring = qz.BroadcastRing(path, 8)
    assert [ring.register_consumer() for _ in range(16)] == list(range(16))
    with pytest.raises(OSError) as raised:
        ring.register_consumer()
    assert raised.value.args == ("registering a consumer: NoConsumerSlot",)
    assert repr(ring) == "<quenzal.BroadcastRing capacity=8 consumers=16>"
    assert ring.unregister_consumer(99) is None and ring.active_consumers == 16
    ring.push(b"x")
    ring.unregister_consumer(5)
    assert ring.lag(5) is None and ring.lag(16) is None
    for consumer in (5, 16):
        with pytest.raises(OSError) as raised:
            ring.recv(consumer)
        assert raised.value.args == ("receiving: InvalidConsumer",)
    with pytest.raises(OSError):
        ring.recv_many(16, 1)
    assert ring.register_consumer() == 5 and ring.lag(5) == 0  # back at the head
    for k in range(2, 16):
        ring.unregister_consumer(k)
    assert repr(ring) == "<quenzal.BroadcastRing capacity=8 consumers=2>"


def test_a_stalled_consumer_blocks_until_unregistered(qz, path):
    ring = qz.BroadcastRing(path, 2)
    stalled = ring.register_consumer()
    ring.push_many([b"1", b"2"])
    assert ring.push(b"3") is False
    ring.unregister_consumer(stalled)
    assert ring.push(b"3") is True


@pytest.mark.parametrize("call, args, text", [
    ("push", (b"x" * 53,), "publishing: PayloadTooLarge"),
    ("push_many", ([b"ok", b"x" * 53],), "publishing: PayloadTooLarge"),
])
def test_an_item_too_long_raises(qz, path, call, args, text):
    ring = qz.BroadcastRing(path, 4)
    c = ring.register_consumer()
    with pytest.raises(OSError) as raised:
        getattr(ring, call)(*args)
    assert raised.value.args == (text,)
    assert ring.producer_position == 0  # nothing of a batch with a bad item went in
    ring.unregister_consumer(c)


@pytest.mark.parametrize("capacity", [0, 1, 2**32])
def test_capacity_refusal(qz, tmp_path, capacity):
    with pytest.raises(ValueError) as raised:
        qz.BroadcastRing(str(tmp_path / "b"), capacity)
    assert raised.value.args == ("capacity must be between 2 and 4294967295",)
    assert os.listdir(tmp_path) == []


def test_files_of_another_shape(qz, tmp_path, path):
    with pytest.raises(OSError) as raised:
        qz.BroadcastRing.open(path, 8)
    assert raised.value.args == ("attaching to the broadcast ring: IoError(NotFound)",)
    qz.BroadcastRing(path, 8)
    for capacity in (4, 16):
        with pytest.raises(OSError) as raised:
            qz.BroadcastRing.open(path, capacity)
        assert raised.value.args == ("attaching to the broadcast ring: LayoutMismatch",)
    with pytest.raises(OSError) as raised:
        qz.BroadcastRing(path, 4)
    assert raised.value.args == ("opening the broadcast ring: LayoutMismatch",)
    short = str(tmp_path / "short")
    with open(short, "wb") as f:
        f.write(b"CBPA" + bytes(100))
    for call, text in [(qz.BroadcastRing, "opening the broadcast ring: LayoutMismatch"),
                       (qz.BroadcastRing.open, "attaching to the broadcast ring: LayoutMismatch")]:
        with pytest.raises(OSError) as raised:
            call(short, 8)
        assert raised.value.args == (text,)
    other = qz.BroadcastRing.open(path, 8)
    c = other.register_consumer()
    assert qz.BroadcastRing(path, 8).push(b"shared") and other.recv(c) == payload(b"shared", 52)


def test_wait_for_consumers(qz, path):
    ring = qz.BroadcastRing(path, 4)
    assert ring.wait_for_consumers(0) == 0
    ring.register_consumer()
    started = time.monotonic()
    assert ring.wait_for_consumers(2, 0.05) == 1
    assert 0.04 <= time.monotonic() - started < 10
    assert ring.wait_for_consumers(1, float("inf")) == 1  # no deadline, and none needed
    for timeout in (0, -1.0, float("nan")):
        with pytest.raises(ValueError) as raised:
            ring.wait_for_consumers(1, timeout)
        assert raised.value.args == ("the timeout must be positive",)
    # another thread registering ends the wait
    threading.Timer(0.05, ring.register_consumer).start()
    assert ring.wait_for_consumers(2, float(DEADLINE)) == 2


def test_the_with_block_keeps_positions(qz, path):
    with qz.BroadcastRing(path, 4) as ring:
        c = ring.register_consumer()
    assert ring.active_consumers == 1 and ring.lag(c) == 0


def test_observe_counts_the_kinds_and_flags(qz, path):
    ring = qz.BroadcastRing(path, 2)
    with ring.observe() as reg:
        c = ring.register_consumer()         # 3
        ring.push_many([b"a", b"b", b"c"])   # 1, 1, 1 contended
        ring.recv_many(c, 5)                 # 2, 2, 2 empty
        for _ in range(15):
            ring.register_consumer()         # 3 x 15
        with pytest.raises(OSError):
            ring.register_consumer()         # 3 contended
        ring.unregister_consumer(c)          # 4
        ring.unregister_consumer(99)         # nothing
        ring.lag(0), ring.producer_position  # nothing
        qz.sidecar_scan_now()
        stats = reg.stats()
        qz.sidecar_scan_now()
        assert reg.stats().ops_observed == stats.ops_observed  # counted once
    assert stats.op_kind_counts[:5] == [0, 3, 3, 17, 1]
    assert stats.ops_observed == 24 and stats.contention_ops == 2


def test_threads_each_with_their_own_id_never_read_an_item_twice(qz, path):
    ring = qz.BroadcastRing(path, 64)
    ids = [ring.register_consumer() for _ in range(4)]
    total = 3000
    seen = {c: [] for c in ids}

    # Each side sleeps a moment when the ring is empty (or full) for it: on
    # two busy processors four readers spinning beside it kept the pusher
    # off the processor for minutes.
    def read(c):
        patience = Patience(f"consumer {c}'s items")
        while len(seen[c]) < total:
            items = ring.recv_many(c, 32)
            if not items:
                patience.wait(lambda: f"{len(seen[c])} of {total} read")
            for item in items:
                seen[c].append(struct.unpack_from("<Q", item)[0])

    def push():
        push_numbers(ring.push, total, lambda: f"lags {[ring.lag(c) for c in ids]}")

    together(push, *[lambda c=c: read(c) for c in ids])
    assert all(seen[c] == list(range(total)) for c in ids)


def join_while_publishing(ring, path, deadline):
    """Registers a reader of `ring` (at `path`) once its producer position
    moves between two looks: a run of push_many is publishing (it converts
    the whole run first, publishing nothing meanwhile)."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 16, access=mmap.ACCESS_READ) as header:
        before = struct.unpack_from("<Q", header, 8)[0]
        while struct.unpack_from("<Q", header, 8)[0] == before:
            assert time.monotonic() < deadline, "the runs stopped"
            os.sched_yield()
        return ring.register_consumer()


JOINING_READER = inspect.getsource(join_while_publishing) + r"""
import _quenzal as qz, json, mmap, os, struct, sys, time
ring = qz.BroadcastRing.open(sys.argv[1], int(sys.argv[2]))
sys.stdin.readline()
c = join_while_publishing(ring, sys.argv[1], time.monotonic() + 120)
print(c, flush=True)
sys.stdin.readline()  # the producer is held back: reads what it is owed
got = [struct.unpack_from("<Q", item)[0] for item in ring.recv_many(c, 10**6)]
print(json.dumps([got, ring.recv(c) is None]), flush=True)
"""


@pytest.mark.parametrize("joiner", ["thread", "process"])
def test_a_reader_joining_a_push_many_in_progress_gets_each_item_once_from_its_start(qz, tmp_path, joiner):
    # Runs of push_many one after another into a ring nobody reads (item q
    # of the ring's stream is q mod the run's length), and a reader that
    # registers while a run publishes, once slot 0 was written three times
    # (a peek at the file): the reader is owed the items from its start on,
    # and the runs stop a lap past that start, however late in a run, or
    # how many runs later, the reader was let in. A reader that came
    # between two runs tests nothing, nor one whose place was seen with the
    # position its last holder left before its start was stored (one
    # refusal the ring allows, the reader then owed nothing): made again,
    # for as long as the test's patience lasts.
    capacity, total = 1024, 300_000
    items = [struct.pack("<Q", i) for i in range(total)]
    tries = Patience("a reader joining a run in progress")
    for attempt in range(rounds(2000, 200)):
        if time.monotonic() > tries.end:
            break
        for name in os.listdir(tmp_path):  # the last attempt's ring
            os.remove(tmp_path / name)
        path = str(tmp_path / f"joined{attempt}")
        ring = qz.BroadcastRing(path, capacity)
        child = spawn(JOINING_READER, path, capacity) if joiner == "process" else None
        held, given_up = [], threading.Event()

        def produce():
            runs = Patience("a registered reader to hold a run back")
            while not given_up.is_set() and time.monotonic() < runs.end:
                if ring.push_many(items) < total:
                    held.append(True)
                    return

        t = threading.Thread(target=produce)
        try:
            with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as seen:
                t.start()
                patience = Patience("three laps of the first run")
                while struct.unpack_from("<I", seen, 256)[0] < 6 and t.is_alive():
                    patience.check()
            if child is None:
                c = join_while_publishing(ring, path, time.monotonic() + DEADLINE)
            else:
                child.stdin.write("go\n")
                child.stdin.flush()
                c = int(child.stdout.readline())
        except BaseException:
            given_up.set()  # the runs end with the test
            raise
        finally:
            t.join()
        end = ring.producer_position
        if child is None:
            got = [struct.unpack_from("<Q", item)[0] for item in ring.recv_many(c, 10**6)]
            caught_up = ring.recv(c) is None
        else:
            child.stdin.write("read\n")
            child.stdin.flush()
            got, caught_up = json.loads(child.stdout.readline())
            child.wait(DEADLINE)
        assert held, "the reader never held the producer back"
        assert len(got) <= capacity and got == [q % total for q in range(end - len(got), end)], got[:20]
        assert caught_up
        if got and got[0] > 0:
            return
    pytest.fail("no reader joined a run in progress")


def record(seq):
    body = struct.pack("<Q", seq) + bytes((seq * 5 + k) & 0xFF for k in range(40))
    return body + struct.pack("<I", zlib.crc32(body))  # 52 bytes


DEAD_CONSUMER = r"""
import _quenzal as qz, sys
ring = qz.BroadcastRing.open(sys.argv[1], 4)
print(ring.register_consumer(), flush=True)
sys.stdin.readline()  # killed before
"""


def test_a_killed_consumer_stops_holding_the_producer(qz, path):
    ring = qz.BroadcastRing(path, 4)
    child = spawn(DEAD_CONSUMER, path)
    try:
        held = int(child.stdout.readline())
        assert ring.push_many([b"x"] * 5) == 4
        assert ring.push(b"x") is False  # its process is alive: held
    finally:
        child.kill()
        child.wait()
    patience = Patience("the dead consumer's position to be freed")
    while not ring.push(b"after"):
        patience.wait()
    assert ring.register_consumer() == held


FORKED_READER = r"""
import gc, json, os, sys, _quenzal as qz
ring = qz.BroadcastRing(sys.argv[1], 8)
c = ring.register_consumer()
ring.push_many([b"a", b"b", b"c"])
child = os.fork()
if child == 0:
    refused = []
    for call in (lambda: ring.recv(c), lambda: ring.recv_many(c, 8), lambda: ring.unregister_consumer(c)):
        try:
            call()
            refused.append("answered")
        except OSError as e:
            refused.append(str(e))
    mine = ring.register_consumer()  # a reader of its own, through the copy
    print(json.dumps([refused, ring.lag(c), mine, ring.recv(mine)]), flush=True)
    del ring  # gives back the child's reader, never the parent's
    gc.collect()
    os._exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
print(json.dumps([ring.active_consumers, [item[:1].decode() for item in ring.recv_many(c, 8)]]))
"""


def test_a_forked_childs_copy_neither_reads_nor_gives_back_its_parents_reader(path):
    done = run(FORKED_READER, path)
    assert done.returncode == 0, done.stderr
    child, parent = map(json.loads, done.stdout.splitlines())
    assert child == [["receiving: InvalidConsumer"] * 2 + ["unregistering a consumer: InvalidConsumer"], 3, 1, None]
    assert parent == [1, ["a", "b", "c"]]  # the parent's reader kept its place and every item


HOLDING_READER = r"""
import _quenzal as qz, sys
ring = qz.BroadcastRing.open(sys.argv[1], 4)
print(ring.register_consumer(), flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("holder", ["object", "process"])
def test_unregister_gives_back_only_a_position_this_object_holds(qz, path, holder):
    # The position goes back, then to another reader (another object of this
    # process, or another process): a second, stale call must not take it
    # from that reader.
    ring = qz.BroadcastRing(path, 4)
    first = ring.register_consumer()
    assert ring.unregister_consumer(first) is None and ring.unregister_consumer(first) is None
    if holder == "object":
        other = qz.BroadcastRing(path, 4)
        taken = other.register_consumer()
    else:
        child = spawn(HOLDING_READER, path)
        taken = int(child.stdout.readline())
    assert taken == first
    assert ring.push(b"x")
    assert oserror(ring.unregister_consumer, first) == "unregistering a consumer: InvalidConsumer"
    assert ring.active_consumers == 1 and ring.lag(first) == 1
    if holder == "object":
        assert other.recv(first) == payload(b"x", 52)
        return
    assert oserror(ring.recv, first) == "receiving: InvalidConsumer"  # another process's reader
    child.kill()
    child.wait()
    assert ring.unregister_consumer(first) is None  # a dead holder's position is freed
    assert ring.active_consumers == 0


def test_a_reader_dropped_without_unregistering_gives_its_place_back(qz, path):
    ring = qz.BroadcastRing(path, 2)
    kept = ring.register_consumer()
    reader = qz.BroadcastRing(path, 2)
    dropped = reader.register_consumer()
    assert ring.push_many([b"1", b"2", b"3"]) == 2
    del reader
    gc.collect()
    assert ring.active_consumers == 1 and ring.lag(dropped) is None
    assert ring.recv_many(kept, 2) == [payload(b"1", 52), payload(b"2", 52)]
    assert ring.push_many([b"3", b"4"]) == 2  # held back by nobody but `kept`
    assert ring.register_consumer() == dropped


KILLED_PRODUCER = r"""
import _quenzal as qz, struct, sys, time, zlib
def record(seq):
    body = struct.pack("<Q", seq) + bytes((seq * 5 + k) & 0xFF for k in range(40))
    return body + struct.pack("<I", zlib.crc32(body))
ring = qz.BroadcastRing.open(sys.argv[1], 16)
seq = ring.producer_position
print("ready", flush=True)
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    pushed = ring.push_many([record(seq + k) for k in range(8)])
    seq += pushed
    if not pushed:
        time.sleep(0.0002)  # the ring is full: the reader gets the processor
"""


def test_a_producer_killed_inside_push_many_leaves_every_published_item_whole(qz, path):
    ring = qz.BroadcastRing(path, 16)
    consumers = [ring.register_consumer() for _ in range(2)]
    got = {c: 0 for c in consumers}

    def drain(limit):
        for c in consumers:
            for item in ring.recv_many(c, limit):
                assert item == record(got[c]), (c, got[c])
                got[c] += 1

    for _ in range(2):  # a producer, killed; then another goes on where it stopped
        child = spawn(KILLED_PRODUCER, path)
        try:
            assert child.stdout.readline().strip() == "ready"
            # Eight laps of the ring, however slowly the two processes are
            # scheduled: the producer is then in its loop of push_many calls,
            # and the kill right after a drain meets it with room to write.
            start = min(got.values())
            patience = Patience("eight laps of the ring")
            while min(got.values()) < start + 8 * 16:
                before = sum(got.values())
                drain(16)
                if sum(got.values()) == before:
                    patience.wait(lambda: f"{min(got.values()) - start} items arrived")
        finally:
            child.kill()
            child.wait()
        drain(100)
        assert got[consumers[0]] == got[consumers[1]] == ring.producer_position
        assert ring.recv(consumers[0]) is None


# ================================================================ PubSub

def test_publishing_reading_and_lapping(qz, path):
    ps = qz.PubSub(path, 4)
    assert os.path.getsize(path) == 128 + 4 * 64
    assert (ps.head, ps.capacity, ps.payload_size) == (0, 4, 56)
    assert ps.read_at(0) is None
    assert repr(ps) == "<quenzal.PubSub head=0 capacity=4>"
    late = ps.subscribe_from(0)
    for i in range(6):
        assert ps.publish(b"item %d" % i) == i
    with pytest.raises(qz.Lagged) as raised:
        ps.read_at(1)
    assert raised.value.args == ("position 1 has been overwritten; the publisher is at 6",)
    assert ps.read_at(2) == payload(b"item 2", 56) and ps.read_at(6) is None
    with pytest.raises(qz.Lagged) as raised:
        late.next()
    assert raised.value.args == ("fell behind by 6 items; skipped to 6",)
    assert late.next() is None and late.position == 6
    fresh = ps.subscribe()
    assert fresh.next() is None and fresh.lag() == 0 and repr(fresh) == "<quenzal.Subscriber at 6>"
    assert ps.publish(b"ab") == 6 and fresh.lag() == 1
    assert fresh.next() == payload(b"ab", 56)
    assert ps.publish(b"x" * 56) == 7
    assert ps.publish_many([]) is None and ps.publish_many([b"p", b"q"]) == 9
    assert fresh.next_many(10) == [b"x" * 56, payload(b"p", 56), payload(b"q", 56)]
    behind = ps.subscribe_from(3)
    with pytest.raises(qz.Lagged) as raised:
        behind.next_many(10)
    assert raised.value.args == ("fell behind by 7 items; skipped to 10",)
    assert behind.position == 10
    ahead = ps.subscribe_from(100)
    assert ahead.lag() == 0 and ahead.next() is None


def test_a_fresh_ring_publishes_from_zero(qz, path):
    ps = qz.PubSub(path, 8)
    assert ps.publish_many([b"a", b"b"]) == 1


@pytest.mark.parametrize("items", [[b"x" * 57], [b"ok", b"x" * 57, b"never"]])
def test_an_item_too_long_is_a_value_error(qz, path, items):
    ps = qz.PubSub(path, 4)
    with pytest.raises(ValueError) as raised:
        ps.publish_many(items)
    assert raised.value.args == ("an item of 57 bytes does not fit a 56-byte slot",)
    assert ps.head == 0  # nothing of a batch with a bad item was published
    with pytest.raises(ValueError):
        ps.publish(b"x" * 57)
    with pytest.raises(TypeError):
        ps.publish("text")


@pytest.mark.parametrize("capacity", [0, 1, 3, 6])
def test_pubsub_capacity_refusal(qz, tmp_path, capacity):
    with pytest.raises(ValueError) as raised:
        qz.PubSub(str(tmp_path / "p"), capacity)
    assert raised.value.args == ("capacity must be pow2 >= 2",)
    assert os.listdir(tmp_path) == []


def test_pubsub_files_of_another_shape(qz, tmp_path, path):
    with pytest.raises(OSError) as raised:
        qz.PubSub.open(path, 8)
    assert raised.value.args == ('attaching to the pubsub ring: Os { code: 2, kind: NotFound, '
                                 'message: "No such file or directory" }',)
    qz.PubSub(path, 8)
    cases = [(qz.PubSub.open, 16, 'attaching to the pubsub ring: Custom { kind: InvalidData, '
                                  'error: "pubsub file too small for expected capacity" }'),
             (qz.PubSub.open, 4, 'attaching to the pubsub ring: Custom { kind: InvalidData, '
                                 'error: "pubsub file layout mismatch" }'),
             (qz.PubSub.open, 3, 'attaching to the pubsub ring: Custom { kind: InvalidData, '
                                 'error: "pubsub file layout mismatch" }'),
             (qz.PubSub, 4, 'opening the pubsub ring: Custom { kind: InvalidData, '
                            'error: "pubsub file layout mismatch" }')]
    for call, capacity, text in cases:
        with pytest.raises(OSError) as raised:
            call(path, capacity)
        assert raised.value.args == (text,)
    with pytest.raises(OSError) as raised:
        qz.PubSub(path, 16)
    assert raised.value.args[0].startswith("opening the pubsub ring: Custom { kind: InvalidData, error: SizeMismatch")
    assert qz.PubSub.open(path, 8).publish(b"z") == 0 and qz.PubSub(path, 8).read_at(0) == payload(b"z", 56)


def test_pubsub_class_face(qz, path):
    ps = qz.PubSub(path, 4)
    with pytest.raises(TypeError):
        qz.Subscriber()
    sub = ps.subscribe()
    del ps
    assert sub.next() is None  # the subscriber keeps its PubSub alive


def test_threads_sharing_one_subscriber_only_meet_the_borrow_refusal(qz, path):
    # Room for every item: the readers may start late on a loaded machine,
    # and this test is about the borrow, not about lagging.
    ps = qz.PubSub(path, 4096)
    sub = ps.subscribe()
    errors, got = [], []
    stop = threading.Event()

    def read():
        while not stop.is_set():
            try:
                items = sub.next_many(8)
            except RuntimeError as e:
                errors.append(str(e))
                continue
            got.extend(items)
            if not items:
                time.sleep(PAUSE)  # the publisher gets the processor

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(2000):
        ps.publish(struct.pack("<Q", i))
    # Until every item was read, however late the readers run.
    deadline = time.monotonic() + 120
    while len(got) < 2000 and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join()
    assert set(errors) <= {"Already borrowed"}
    assert sorted(struct.unpack_from("<Q", x)[0] for x in got) == list(range(2000))


PUBLISHER = r"""
import _quenzal as qz, os, struct, sys, time, zlib
ps = qz.PubSub.open(sys.argv[1], 4)
me, count, readers, subscribers = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
deadline = time.monotonic() + 120
for i in range(count):
    body = struct.pack("<QQ", me, i) + bytes((me + i + k) & 0xFF for k in range(36))
    ps.publish(body + struct.pack("<I", zlib.crc32(body)))
    # The rest once every subscriber has read an item: four publishers' first
    # items fit the ring, so none is overwritten before all have begun.
    while i == 0 and len(os.listdir(readers)) < subscribers and time.monotonic() < deadline:
        time.sleep(0.001)
"""

SUBSCRIBER = r"""
import _quenzal as qz, os, struct, sys, time, zlib
ps = qz.PubSub.open(sys.argv[1], 4)
end, readers = int(sys.argv[2]), sys.argv[3]
sub = ps.subscribe_from(0)
read = skipped = 0
deadline = time.monotonic() + 300
while sub.position < end:
    before = sub.position
    try:
        items = sub.next_many(16)
    except qz.Lagged:
        assert sub.position > before
        skipped += sub.position - before
        continue
    if not items:  # nothing published yet: the publishers get the processor
        assert time.monotonic() < deadline, ("the publishers stopped", sub.position, read, skipped)
        time.sleep(0.0002)
    for item in items:
        assert zlib.crc32(item[:52]) == struct.unpack_from("<I", item, 52)[0], item
        read += 1
    assert sub.position == before + len(items)
    if read and not os.path.exists(os.path.join(readers, str(os.getpid()))):
        open(os.path.join(readers, str(os.getpid())), "w").close()
assert sub.position == end and read + skipped == end, (sub.position, read, skipped)
print(read, skipped)
"""


def test_many_publishers_and_subscribers_on_a_tiny_ring(qz, path, tmp_path):
    qz.PubSub(path, 4)
    each = rounds(3000, 500)  # a thousand laps of the ring at least
    readers = tmp_path / "readers"
    readers.mkdir()
    subs = [spawn(SUBSCRIBER, path, 4 * each, readers) for _ in range(4)]
    pubs = [spawn(PUBLISHER, path, k, each, readers, 4) for k in range(4)]
    outs = [p.communicate(timeout=120) for p in pubs + subs]
    assert [p.returncode for p in pubs + subs] == [0] * 8, [err[-2000:] for _, err in outs]
    for out, _ in outs[4:]:
        read, skipped = map(int, out.split())
        assert read > 0  # each read the first items before the publishers went on


STOPPED_PUBLISHER = r"""
import _quenzal as qz, sys, time
ps = qz.PubSub.open(sys.argv[1], 4)
print("ready", flush=True)
end = time.monotonic() + 300  # stopped or killed long before
while time.monotonic() < end:
    ps.publish(b"from the stopped one")
"""


@pytest.mark.parametrize("how", [signal.SIGSTOP, signal.SIGKILL])
def test_a_stopped_or_killed_publisher_wedges_nobody_past_the_take_over(qz, path, how):
    ps = qz.PubSub(path, 4)
    child = spawn(STOPPED_PUBLISHER, path)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.05)
        os.kill(child.pid, how)
        time.sleep(0.05)
        # Two laps, so any slot it held is met, on a thread of their own: the
        # slot is taken over after a second, and only a wedge outlasts the
        # generous bound, however busy the machine.
        laps = threading.Thread(target=lambda: [ps.publish(b"mine %d" % i) for i in range(8)], daemon=True)
        laps.start()
        laps.join(DEADLINE)
        assert not laps.is_alive(), "a publish is wedged behind the stopped publisher"
        head = ps.head
        assert ps.read_at(head - 1) == payload(b"mine 7", 56)
    finally:
        if how == signal.SIGSTOP:
            os.kill(child.pid, signal.SIGCONT)
        child.kill()
        child.wait()


KILLED_PUBLISHER = r"""
import _quenzal as qz, struct, sys, threading, time
ps = qz.PubSub.open(sys.argv[1], int(sys.argv[2]))

def publish(items):
    end = time.monotonic() + 300  # killed long before
    while time.monotonic() < end:
        ps.publish_many(items)

threads = [threading.Thread(target=publish, args=([struct.pack("<QQ", t, k) for k in range(256)],))
           for t in range(2)]
for t in threads:
    t.start()
print("ready", flush=True)
for t in threads:
    t.join()
"""


def unfilled_positions(path, capacity):
    """Positions of the last lap up to the head (its own slot included:
    claimed, the head not moved yet) whose slot holds neither their item nor
    a later lap's: what a publisher killed inside its call left."""
    with open(path, "rb") as f:
        data = f.read()
    head = struct.unpack_from("<Q", data, 64)[0]
    left = []
    for q in range(max(0, head - capacity + 1), head + 1):
        seq = struct.unpack_from("<Q", data, 128 + 64 * (q % capacity))[0]
        if seq != q + 1 and not q + 1 < seq < 2**63 and (q < head or seq >= 2**63):
            left.append(q)
    return left


def test_a_publisher_killed_inside_its_call_stops_no_subscriber(qz, path):
    # A process of two threads publishing runs of 256, killed with a publish
    # half done (stopped, as often as it takes, until a claimed position
    # reads unfilled): a subscriber reading from the first such position
    # passes over each (no item, no Lagged) and goes on with the items
    # published after.
    capacity = 1 << 12
    ps = qz.PubSub(path, capacity)
    for attempt in range(rounds(10, 3)):
        start = ps.head
        child = spawn(KILLED_PUBLISHER, path, capacity)
        assert child.stdout.readline().strip() == "ready"
        patience = Patience("the publishers to begin")
        while ps.head == start:
            patience.wait(lambda: f"child {child.poll()}")
        killed_when([child], lambda: bool(unfilled_positions(path, capacity)), lambda: ps.head)
        holes = unfilled_positions(path, capacity)
        sub = ps.subscribe_from(min(holes, default=ps.head - capacity // 2))
        got = []
        while items := sub.next_many(4096):
            got += [struct.unpack_from("<QQ", item) for item in items]
        assert {k for _, k in got} <= set(range(256)) and {t for t, _ in got} <= {0, 1}
        mine = [b"after %d" % i for i in range(10)]
        ps.publish_many(mine)
        assert sub.next_many(100) == [payload(item, 56) for item in mine], (attempt, holes)
        assert sub.position == ps.head and sub.lag() == 0
        if holes:
            return
    no_kill_landed("between a publish's claim and its completion")

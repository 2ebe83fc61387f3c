"""Lamport pairs, MPSC pools and MPMC grids: thread-bound ends over SPSC lanes."""

import os
import re
import signal
import struct
import threading
import zlib

import pytest

from helpers import Patience, run, spawn


def slot(item):
    return item + bytes(64 - len(item))


def lane_files(directory):
    return sorted(os.listdir(directory))


def mappings_under(directory):
    """This process's mappings of files in `directory` (a builder's mapping
    shows its staging name, so lanes are counted by folder)."""
    with open("/proc/self/maps") as maps:
        return sum(1 for line in maps if str(directory) + "/" in line)


@pytest.fixture
def base(tmp_path):
    return str(tmp_path / "q")


# ---------------------------------------------------------------- the pair

def test_a_pair_is_an_spsc_ring_file_both_ways(qz, tmp_path):
    path = str(tmp_path / "ring")
    producer, consumer = qz.lamport_pair(path, 8)
    assert type(producer) is qz.LamportProducer and type(consumer) is qz.LamportConsumer
    assert os.path.getsize(path) == 704
    assert (producer.capacity, producer.payload_size, consumer.capacity) == (8, 64, 8)
    assert repr(producer) == "<quenzal.LamportProducer capacity=8>"
    assert repr(consumer) == "<quenzal.LamportConsumer capacity=8>"
    assert producer.push(b"one") and producer.push_many([b"two", b"three"]) == 2
    assert producer.push_buffer(b"fourfive", 4) == 2
    ring = qz.SpscRing(path, 8)
    assert ring.pop() == slot(b"one")
    assert ring.pop_many(2) == [slot(b"two"), slot(b"three")]
    # and the other way: what the SpscRing pushes, the pair pops
    ring.push(b"back")
    assert consumer.pop_many(5) == [slot(b"four"), slot(b"five"), slot(b"back")]
    assert consumer.pop() is None and consumer.pop_many(5) == []
    other_producer, other_consumer = qz.lamport_pair_open(path=path, capacity=8)
    assert other_producer.push(b"again") and consumer.pop() == slot(b"again")


def test_the_ends_carry_only_their_own_side(qz, base):
    producer, consumer = qz.lamport_pair(base, 4)
    assert not hasattr(producer, "pop") and not hasattr(producer, "observe")
    assert not any(hasattr(consumer, name) for name in ("push", "pop_buffer", "payload_size", "observe"))
    assert not hasattr(producer, "__enter__")
    for cls in (qz.LamportProducer, qz.LamportConsumer, qz.MpscProducer, qz.MpscConsumer, qz.MpmcProducer,
                qz.MpmcConsumer):
        with pytest.raises(TypeError):
            cls()
    assert qz.lamport_pair.__text_signature__ == "(path, capacity)"
    assert qz.mpmc_grid_open.__text_signature__ == "(path, producers, consumers, capacity)"


def test_ends_outlive_each_other_and_items_stay_in_the_file(qz, base):
    producer, consumer = qz.lamport_pair(base, 8)
    producer.push(b"a")
    del consumer
    assert producer.push(b"b")
    del producer
    _, consumer = qz.lamport_pair_open(base, 8)
    assert consumer.pop_many(5) == [slot(b"a"), slot(b"b")]


def test_item_refusals_are_the_rings(qz, base):
    producer, _ = qz.lamport_pair(base, 4)
    (pool_producer,), _ = qz.mpsc_pool(base + "p", 1, 4)
    (grid_producer,), _ = qz.mpmc_grid(base + "g", 1, 1, 4)
    for end in (producer, pool_producer, grid_producer):
        with pytest.raises(OSError) as raised:
            end.push(b"x" * 65)
        assert raised.value.args == ("pushing: PayloadTooLarge",)
        with pytest.raises(OSError) as raised:
            end.push_many([b"ok", b"x" * 65])
        assert raised.value.args == ("pushing: PayloadTooLarge",)
    for end in (producer, pool_producer):
        with pytest.raises(ValueError) as raised:
            end.push_buffer(b"abc", 0)
        assert raised.value.args == ("item_len must not be zero",)


# ---------------------------------------------------------------- refusals and failures

@pytest.mark.parametrize("call, args, text", [
    ("lamport_pair", (6,), "capacity must be pow2 >= 2"),
    ("mpsc_pool", (2, 6), "capacity must be pow2 >= 2"),
    ("mpmc_grid", (2, 2, 6), "capacity must be pow2 >= 2"),
    ("mpsc_pool", (0, 8), "a pool needs at least one producer"),
    ("mpsc_pool_open", (0, 8), "a pool needs at least one producer"),
    ("mpsc_pool", (4097, 8), "a pool has at most 4096 producers"),
    ("mpsc_pool_open", (2**64 - 1, 8), "a pool has at most 4096 producers"),
    ("mpmc_grid", (0, 0, 8), "a grid needs at least one consumer"),
    ("mpmc_grid", (2, 3, 8), "a grid needs at least as many producers as consumers"),
    ("mpmc_grid_open", (2, 3, 8), "a grid needs at least as many producers as consumers"),
    ("mpmc_grid", (4097, 2, 8), "a grid has at most 4096 producers"),
])
def test_counts_and_capacities_are_refused_before_any_file(qz, tmp_path, call, args, text):
    with pytest.raises(ValueError) as raised:
        getattr(qz, call)(str(tmp_path / "q"), *args)
    assert raised.value.args == (text,)
    assert lane_files(tmp_path) == []


@pytest.mark.parametrize("call, args, text", [
    ("lamport_pair_open", (8,), "attaching to the pair: IoError(NotFound)"),
    ("mpsc_pool_open", (1, 8), "attaching to the pool: IoError(NotFound)"),
    ("mpmc_grid_open", (2, 1, 8), "attaching to the grid: IoError(NotFound)"),
])
def test_open_never_creates(qz, tmp_path, call, args, text):
    with pytest.raises(OSError) as raised:
        getattr(qz, call)(str(tmp_path / "q"), *args)
    assert raised.value.args == (text,)
    assert lane_files(tmp_path) == []


def test_open_checks_each_lane_header_only(qz, tmp_path, base):
    qz.mpsc_pool(base, 3, 8)
    producers, consumer = qz.mpsc_pool_open(base, 3, 8)
    assert len(producers) == 3 and consumer.producers == 3
    # fewer producers simply ignore the higher lanes
    assert qz.mpsc_pool_open(base, 2, 8)[1].producers == 2
    cases = [((4, 8), "attaching to the pool: IoError(NotFound)"),
             ((3, 16), "attaching to the pool: LayoutMismatch"),
             ((3, 6), "attaching to the pool: LayoutMismatch")]
    for args, text in cases:
        with pytest.raises(OSError) as raised:
            qz.mpsc_pool_open(base, *args)
        assert raised.value.args == (text,)
    with pytest.raises(OSError) as raised:
        qz.lamport_pair_open(base + ".0.bin", 16)
    assert raised.value.args == ("attaching to the pair: LayoutMismatch",)
    # the grid's consumer count is compared with nothing on disk
    qz.mpmc_grid(base + "g", 3, 1, 8)
    _, consumers = qz.mpmc_grid_open(base + "g", 3, 3, 8)
    assert [c.rings for c in consumers] == [1, 1, 1]


@pytest.mark.parametrize("damage", ["short", "capacity"])
def test_a_damaged_lane_fails_the_build_and_leaves_nothing_mapped(qz, tmp_path, base, damage):
    qz.mpsc_pool(base, 2, 8)
    if damage == "short":
        with open(base + ".2.bin", "wb") as f:
            f.write(bytes(100))
    else:
        qz.SpscRing(base + ".2.bin", 4)
    assert mappings_under(tmp_path) == 0
    for call, args, text in [(qz.mpsc_pool, (4, 8), "building the pool: LayoutMismatch"),
                             (qz.mpmc_grid, (4, 2, 8), "building the grid: LayoutMismatch")]:
        with pytest.raises(OSError) as raised:
            call(base, *args)
        assert raised.value.args == (text,)
        assert mappings_under(tmp_path) == 0
    assert not os.path.exists(base + ".3.bin")  # the lanes after the failing one are not made


def test_a_stale_marker_on_a_lane_is_waited_out(qz, base):
    qz.mpsc_pool(base, 2, 8)
    with open(base + ".2.bin.building", "wb") as f:
        f.write(str(os.getpid()).encode())  # a live builder's, never finished
    # The wait bound of a fresh interpreter: 100 ms.
    code = """
import _quenzal as qz, sys, time
started = time.monotonic()
producers, consumer = qz.mpsc_pool(sys.argv[1], 3, 8)
waited = time.monotonic() - started
assert producers[2].push(b"late lane") and consumer.pop() == b"late lane" + bytes(55)
print(waited)
"""
    done = run(code, base, timeout=60, env={"QUENZAL_WAIT_BOUND_MS": "100"})
    assert done.returncode == 0, done.stderr
    assert 0.1 <= float(done.stdout) < 10


def test_a_symlink_planted_at_a_lane_is_never_followed(qz, tmp_path, base):
    target = tmp_path / "elsewhere"
    os.symlink(target, base + ".1.bin")
    with pytest.raises(OSError) as raised:
        qz.mpsc_pool(base, 2, 8)
    assert raised.value.args[0].startswith("building the pool: IoError(")
    assert not target.exists()
    assert mappings_under(tmp_path) == 0


# ---------------------------------------------------------------- pools and grids

def test_the_pool_consumer_takes_one_item_from_each_lane_in_turn(qz, tmp_path, base):
    producers, consumer = qz.mpsc_pool(base, 3, 8)
    assert lane_files(tmp_path) == ["q.0.bin", "q.1.bin", "q.2.bin"]
    assert [type(p) for p in producers] == [qz.MpscProducer] * 3
    assert repr(producers[0]) == "<quenzal.MpscProducer capacity=8>"
    assert repr(consumer) == "<quenzal.MpscConsumer producers=3>"
    assert (producers[0].capacity, producers[0].payload_size) == (8, 64)
    producers[0].push(b"A1")
    producers[0].push(b"A2")
    producers[2].push(b"C1")
    assert consumer.approx_len == 3
    assert [consumer.pop(), consumer.pop(), consumer.pop(), consumer.pop()] == [
        slot(b"A1"), slot(b"C1"), slot(b"A2"), None]
    producers[1].push_buffer(b"B1B2", 2)
    producers[2].push_many([b"C2"])
    assert consumer.pop_many(10) == [slot(b"B1"), slot(b"C2"), slot(b"B2")]
    assert consumer.approx_len == 0


def test_a_full_lane_refuses_only_its_own_producer(qz, base):
    producers, _ = qz.mpsc_pool(base, 2, 2)
    assert [producers[0].push(b"x") for _ in range(3)] == [True, True, False]
    assert producers[1].push(b"y") is True


def test_the_grid_shares_lane_i_to_consumer_i_mod_c(qz, tmp_path, base):
    producers, consumers = qz.mpmc_grid(base, 5, 2, 8)
    assert lane_files(tmp_path) == [f"q.{i}.bin" for i in range(5)]
    assert [type(p) for p in producers] == [qz.MpmcProducer] * 5
    assert [type(c) for c in consumers] == [qz.MpmcConsumer] * 2
    assert [c.rings for c in consumers] == [3, 2]
    assert [repr(c) for c in consumers] == ["<quenzal.MpmcConsumer rings=3>", "<quenzal.MpmcConsumer rings=2>"]
    assert repr(producers[4]) == "<quenzal.MpmcProducer capacity=8>"
    assert not hasattr(producers[0], "push_buffer") and not hasattr(producers[0], "payload_size")
    for i, p in enumerate(producers):
        p.push(b"lane %d" % i)
    producers[1].push_many([b"more"] * 3)
    assert consumers[0].approx_len == 3 and consumers[1].approx_len == 5
    assert consumers[0].pop_many(10) == [slot(b"lane 0"), slot(b"lane 2"), slot(b"lane 4")]
    assert consumers[0].pop() is None  # its own lanes are empty; the grid is not
    assert consumers[1].pop_many(2) == [slot(b"lane 1"), slot(b"lane 3")]


def test_results_are_tuples_of_lists_in_index_order(qz, base):
    result = qz.mpsc_pool(base, 1, 8)
    assert type(result) is tuple and type(result[0]) is list and type(result[1]) is qz.MpscConsumer
    result = qz.mpmc_grid(base + "g", 3, 2, 8)
    assert type(result) is tuple and [len(result[0]), len(result[1])] == [3, 2]
    for i, p in enumerate(result[0]):
        p.push(bytes([i]))
    # Three consumers over the same lanes: consumer i drains lane i alone.
    _, readers = qz.mpmc_grid_open(base + "g", 3, 3, 8)
    assert [reader.pop()[0] for reader in readers] == [0, 1, 2]


# ---------------------------------------------------------------- threads

def ends_and_members(qz, base):
    producer, consumer = qz.lamport_pair(base + "pair", 4)
    (pool_producer,), pool_consumer = qz.mpsc_pool(base + "pool", 1, 4)
    (grid_producer,), (grid_consumer,) = qz.mpmc_grid(base + "grid", 1, 1, 4)
    calls = {
        "push": lambda e: e.push(b"x"), "push_many": lambda e: e.push_many([b"x"]),
        "push_buffer": lambda e: e.push_buffer(b"x", 1), "pop": lambda e: e.pop(),
        "pop_many": lambda e: e.pop_many(1), "capacity": lambda e: e.capacity,
        "payload_size": lambda e: e.payload_size, "producers": lambda e: e.producers,
        "rings": lambda e: e.rings, "approx_len": lambda e: e.approx_len, "repr": repr,
        # arguments that are also wrong: the thread check comes first
        "bad push": lambda e: e.push("not bytes"), "bad pop_many": lambda e: e.pop_many(-1),
    }
    ends = [producer, consumer, pool_producer, pool_consumer, grid_producer, grid_consumer]
    return ends, [(e, name, call) for e in ends for name, call in calls.items()
                  if name == "repr" or hasattr(e, name.split()[-1])]


def test_every_member_refuses_another_thread_and_touches_no_lane(qz, base):
    ends, cases = ends_and_members(qz, base)
    assert len(cases) == 36  # every member of the six classes, and two wrong calls
    caught = []

    def elsewhere():
        for end, name, call in cases:
            try:
                call(end)
                caught.append((type(end).__name__, name, None))
            except BaseException as e:  # noqa: BLE001 - the panic exception is a BaseException
                caught.append((type(end).__name__, name, e))

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    for cls, name, error in caught:
        assert error is not None, (cls, name)
        assert type(error).__name__ == "PanicException" and not isinstance(error, Exception), (cls, name)
        assert re.fullmatch(rf"_quenzal::{cls} is unsendable, but sent to another thread "
                            r"\(made on thread \d+, called on thread \d+\)", error.args[0]), error.args[0]
    # nothing was pushed and nothing popped
    readers = [qz.SpscRing.open(base + "pair", 4), qz.mpsc_pool_open(base + "pool", 1, 4)[1],
               qz.mpmc_grid_open(base + "grid", 1, 1, 4)[1][0]]
    assert [reader.pop() for reader in readers] == [None, None, None]
    assert ends[0].push(b"home") and ends[1].pop() == slot(b"home")


def test_an_end_dropped_on_another_thread_is_reported_and_releases_its_lane(qz, tmp_path, base, unraisable):
    holder = []
    maker = threading.Thread(target=lambda: holder.append(qz.mpsc_pool(base, 2, 4)))
    maker.start()
    maker.join()
    assert mappings_under(tmp_path) == 2
    holder.clear()
    assert mappings_under(tmp_path) == 0
    assert sorted(str(e) for e in unraisable) == sorted(
        ["_quenzal::MpscProducer is unsendable, but is being dropped on another thread"] * 2
        + ["_quenzal::MpscConsumer is unsendable, but is being dropped on another thread"])


def test_threads_building_their_own_ends_over_one_pool_at_once(qz, tmp_path, base):
    errors = []
    barrier = threading.Barrier(8)

    def build(k):
        try:
            barrier.wait()
            for i in range(20):
                # after this thread's first build every lane exists
                build_or_open = qz.mpsc_pool if i == 0 or k % 2 else qz.mpsc_pool_open
                producers, consumer = build_or_open(base, 4, 8)
                assert consumer.producers == 4 and len(producers) == 4
                consumer.approx_len
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=build, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert lane_files(tmp_path) == [f"q.{i}.bin" for i in range(4)]
    assert mappings_under(tmp_path) == 0


# ---------------------------------------------------------------- failed allocations

@pytest.mark.parametrize("call, args, objects", [
    ("lamport_pair", (4,), 2),
    ("mpsc_pool", (3, 4), 4),
    ("mpmc_grid", (3, 2, 4), 5),
])
def test_a_failed_object_in_a_builder_leaves_no_end_alive(qz, tmp_path, monkeypatch, call, args, objects):
    build = getattr(qz, call)
    path = str(tmp_path / "q")
    build(path, *args)
    for k in range(1, objects + 1):
        monkeypatch.setenv("QUENZAL_TEST_FAIL_OBJECT", str(k))
        with pytest.raises(MemoryError):
            build(path, *args)
        assert mappings_under(tmp_path) == 0, k
    monkeypatch.setenv("QUENZAL_TEST_FAIL_OBJECT", str(objects + 1))
    result = build(path, *args)
    assert mappings_under(tmp_path) > 0
    del result
    assert mappings_under(tmp_path) == 0


# ---------------------------------------------------------------- processes

def record(seq):
    """64 bytes: a sequence number, a checksum of it, and filler derived from it."""
    body = struct.pack("<Q", seq) + bytes((seq * 7 + k) & 0xFF for k in range(52))
    return body + struct.pack("<I", zlib.crc32(body))


def check_record(item, seq):
    assert item == record(seq), (seq, item)


KILLED_PRODUCER = r"""
import _quenzal as qz, struct, sys, time, zlib
def record(seq):
    body = struct.pack("<Q", seq) + bytes((seq * 7 + k) & 0xFF for k in range(52))
    return body + struct.pack("<I", zlib.crc32(body))
producer, _ = qz.lamport_pair_open(sys.argv[1], 64)
seq = 0
print("ready", flush=True)
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    block = b"".join(record(seq + k) for k in range(16))
    pushed = producer.push_buffer(block, 64)
    seq += pushed
    if not pushed:
        time.sleep(0.0002)  # full: the consumer gets the processor
"""


def test_a_producer_killed_inside_push_buffer_loses_no_published_item(qz, tmp_path):
    path = str(tmp_path / "ring")
    _, consumer = qz.lamport_pair(path, 64)
    child = spawn(KILLED_PRODUCER, path)
    try:
        assert child.stdout.readline().strip() == "ready"
        seq = 0
        # The kill comes once 20,000 items went through, however slowly a
        # busy machine or a sanitizer lets the producer run; the bound only
        # stops a hang.
        patience = Patience("20,000 items", 300)
        while seq < 20_000:
            items = consumer.pop_many(64)
            for item in items:
                check_record(item, seq)
                seq += 1
            if not items:
                patience.wait(lambda: f"{seq} came")
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    for item in consumer.pop_many(1000):  # what it had published before it died
        check_record(item, seq)
        seq += 1
    producer, _ = qz.lamport_pair_open(path, 64)
    assert producer.push(record(seq))
    check_record(consumer.pop(), seq)
    assert consumer.pop() is None


# A side that finds its lanes full (or empty) sleeps a moment, and gives up
# after five minutes of peers that stopped.
GRID_PRODUCER = r"""
import _quenzal as qz, struct, sys, time
base, lane, items = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
producers, _ = qz.mpmc_grid_open(base, 4, 2, 16)
own = producers[lane]
seq = 0
deadline = time.monotonic() + 300
while seq < items:
    pushed = own.push_many([struct.pack("<QQ", lane, seq + k) for k in range(min(16, items - seq))])
    seq += pushed
    if not pushed:
        assert time.monotonic() < deadline, ("the consumer stopped", seq)
        time.sleep(0.0002)
"""

GRID_CONSUMER = r"""
import _quenzal as qz, struct, sys, time
base, k, items = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
_, consumers = qz.mpmc_grid_open(base, 4, 2, 16)
mine = consumers[k]
next_seq = {lane: 0 for lane in range(k, 4, 2)}
got = 0
deadline = time.monotonic() + 300
while got < items * len(next_seq):
    popped = mine.pop_many(64)
    for item in popped:
        lane, seq = struct.unpack_from("<QQ", item)
        assert lane in next_seq and seq == next_seq[lane], (lane, seq, next_seq)
        assert item[16:] == bytes(48)
        next_seq[lane] += 1
        got += 1
    if not popped:
        assert time.monotonic() < deadline, ("the producers stopped", next_seq)
        time.sleep(0.0002)
assert mine.pop() is None
print(got)
"""


def test_a_grid_across_processes_delivers_every_item_once_in_lane_order(qz, base):
    items = 5000
    qz.mpmc_grid(base, 4, 2, 16)
    procs = [spawn(GRID_CONSUMER, base, k, items) for k in range(2)]
    procs += [spawn(GRID_PRODUCER, base, lane, items) for lane in range(4)]
    outs = [p.communicate(timeout=120) for p in procs]
    assert [p.returncode for p in procs] == [0] * 6, [err[-2000:] for _, err in outs]
    assert [outs[k][0].strip() for k in range(2)] == [str(2 * items)] * 2


# The parent's ends each hold an item when it forks: the child's copies
# refuse every push and pop as a call from another thread is refused, and the
# parent then finds its items alone.
FORKED_ENDS = r"""
import os, re, sys, _quenzal
base = sys.argv[1]
tx, rx = _quenzal.lamport_pair(base + "pair", 4)
(pp,), pc = _quenzal.mpsc_pool(base + "pool", 1, 4)
(gp,), (gc,) = _quenzal.mpmc_grid(base + "grid", 1, 1, 4)
pairs = [(tx, rx), (pp, pc), (gp, gc)]
for p, _ in pairs:
    assert p.push(b"parent")
calls = [(call, *args) for p, c in pairs
         for call, *args in [(p.push, b"copy"), (p.push_many, [b"copy"]), (c.pop,), (c.pop_many, 4)]]
calls += [(tx.push_buffer, b"copy", 4), (pp.push_buffer, b"copy", 4)]
child = os.fork()
if child == 0:
    for call, *args in calls:
        try:
            call(*args)
        except BaseException as e:
            kind = type(call.__self__).__name__
            assert type(e).__name__ == "PanicException", repr(e)
            assert re.fullmatch(rf"_quenzal::{kind} is unsendable, but sent to another process "
                                rf"\(made in process {os.getppid()}, called in process {os.getpid()}\)", e.args[0]), e.args[0]
        else:
            os._exit(3)
    os._exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0, "a copy pushed or popped"
for _, c in pairs:
    assert c.pop()[:6] == b"parent" and c.pop() is None
print("ok")
"""


def test_a_forked_childs_copies_of_the_ends_neither_push_nor_pop(tmp_path):
    done = run(FORKED_ENDS, f"{tmp_path}/")
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr

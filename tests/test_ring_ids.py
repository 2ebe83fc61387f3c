"""Producer ids and consumer slots of the ring families (Ring, CapacityRing,
LocaleRing): given back when the handle that registered them goes, never by
a forked child's copy of it."""

import json
import os
import struct

import pytest

from helpers import run

FAMILIES = ["Ring", "CapacityRing", "LocaleRing"]


def lane_files(path):
    folder, base = os.path.split(path)
    return sorted(n for n in os.listdir(folder) if n.startswith(base) and ".mpsc." in n)


def shared(qz, family, path):
    """A ring of `family` at `path` whose items go through files or shared
    memory (a LocaleRing starts in this process's private memory)."""
    ring = getattr(qz, family)(path, 32)
    if family == "LocaleRing":
        ring.migrate_to("file")
    return ring


OPEN_SEND_DROP = """
import json, struct, sys, _quenzal
family = getattr(_quenzal, sys.argv[1])
ids = []
for i in range(int(sys.argv[3])):
    ring = family.open(sys.argv[2], 32)
    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send(p, struct.pack("<Q", i))
    ids.append((p, c))
    del ring
print(json.dumps(ids))
"""


@pytest.mark.parametrize("family", FAMILIES)
def test_a_process_that_opens_registers_and_drops_again_and_again_takes_the_same_ids(qz, ring_path, family):
    # No other handle of the ring in that process: each drop gives its ids
    # back, so each open takes the same ones and makes no lane; what each
    # sent stays for the consumer.
    ring = shared(qz, family, ring_path)
    c = ring.register_consumer()
    lanes = lane_files(ring_path)
    n = 20
    done = run(OPEN_SEND_DROP, family, ring_path, n)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [[0, 1]] * n
    assert lane_files(ring_path) == lanes
    assert [struct.unpack_from("<Q", x)[0] for x in ring.recv_many(c, 64)] == list(range(n))
    assert ring.register_producer() == 0


FORKED = """
import gc, os, sys, _quenzal
family, path, leaving = getattr(_quenzal, sys.argv[1]), sys.argv[2], sys.argv[3]
ring = family(path, 8)
if sys.argv[1] == "LocaleRing":
    ring.migrate_to("file")
if sys.argv[1] == "CapacityRing":
    ring.morph_to(16)
    ring.prewarm(32)
p, c = ring.register_producer(), ring.register_consumer()
folder, base = os.path.split(path)
names = lambda: sorted(n for n in os.listdir(folder) if n.startswith(base))
before = names()
child = os.fork()
if child == 0:
    if leaving == "drop":
        del ring
        gc.collect()
        os._exit(0)
    sys.exit(0)  # the interpreter's end drops the copy
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
assert names() == before, (before, names())
# The parent's ids are still its own: another handle takes the next ones.
other = family.open(path, 8)
assert (other.register_producer(), other.register_consumer()) == (p + 1, c + 1)
assert ring.send(p, b"still mine")
assert ring.recv(c)[:10] == b"still mine"
print("ok")
"""


@pytest.mark.parametrize("leaving", ["drop", "exit"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_forked_childs_copy_gives_back_no_id_and_removes_no_file(ring_path, family, leaving):
    done = run(FORKED, family, ring_path, leaving)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


# The parent registers a producer and a consumer and sends one item; its
# child's copy refuses every call that would act as those ids, then
# registers ids of its own through the copy and sends on them. The parent
# then receives its own item and the child's, each once, and its ids still
# work.
COPY_ACTS_FOR_NOBODY = """
import os, sys, _quenzal
family, path = sys.argv[1], sys.argv[2]
ring = getattr(_quenzal, family)(path, 8)
if family == "LocaleRing":
    ring.migrate_to("file")
p, c = ring.register_producer(), ring.register_consumer()
assert ring.send(p, b"parent")
child = os.fork()
if child == 0:
    def refused(call, *args):
        try:
            call(*args)
        except ValueError as e:
            return str(e)
        raise AssertionError(f"{call.__name__} acted as its parent's id")
    calls = [(ring.send, p, b"copy"), (ring.send_many, p, [b"copy"]), (ring.recv, c), (ring.recv_many, c, 4)]
    if family == "Ring":
        calls += [(ring.send_buffer, p, b"copy", 4), (ring.send_frame, p, b"copy" * 30), (ring.recv_frame, c)]
    for call, who, *rest in calls:
        kind = "producer" if call.__name__.startswith("send") else "consumer"
        assert refused(call, who, *rest) == f"{kind} {who} is not registered to this process", call
    mine = ring.register_producer()
    assert mine != p
    assert ring.send(mine, b"child")
    os._exit(0)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
got = sorted(item.rstrip(bytes(1)) for item in ring.recv_many(c, 8))
assert got == [b"child", b"parent"], got
assert ring.send(p, b"again") and ring.recv(c).rstrip(bytes(1)) == b"again"
print("ok")
"""


@pytest.mark.parametrize("family", FAMILIES)
def test_a_forked_childs_copy_refuses_to_act_as_its_parents_ids(ring_path, family):
    done = run(COPY_ACTS_FOR_NOBODY, family, ring_path)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


# Parent and child send on the parent's producer id at once: every send the
# parent made is received once and in order, and the child's all refuse.
BOTH_SEND_ON_ONE_ID = """
import os, struct, sys, _quenzal
family, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
ring = getattr(_quenzal, family)(path, 64)
if family == "LocaleRing":
    ring.migrate_to("file")
p, c = ring.register_producer(), ring.register_consumer()
child = os.fork()
if child == 0:
    sent = 0
    for i in range(n):
        try:
            sent += ring.send(p, struct.pack("<Q", 1 << 40 | i))
        except ValueError:
            pass
    os._exit(sent)
got, i = [], 0
while i < n:
    if ring.send(p, struct.pack("<Q", i)):
        i += 1
    got += [struct.unpack_from("<Q", x)[0] for x in ring.recv_many(c, 64)]
_, status = os.waitpid(child, 0)
got += [struct.unpack_from("<Q", x)[0] for x in ring.recv_many(c, 64)]
assert os.waitstatus_to_exitcode(status) == 0, "the copy sent"
assert got == list(range(n)), (len(got), [x for x in got if x >> 40][:3])
print("ok")
"""


@pytest.mark.parametrize("family", FAMILIES)
def test_a_parent_sending_beside_its_childs_copy_loses_nothing(ring_path, family):
    done = run(BOTH_SEND_ON_ONE_ID, family, ring_path, 3000)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


# Where the ring's directory (`path.peers.bin`) keeps what a claim changes:
# the count of producers and of consumers (u32), the bits of claimed
# producer ids and consumer slots, and the pid word of each consumer slot.
PRODUCERS_AT, CONSUMERS_AT, PRODUCER_BITS_AT, CONSUMER_BITS_AT, CONSUMER_PIDS_AT = 20, 24, 32, 544, 576

# What a process of the previous release killed half way left on a slot:
# its claim (the count raised and the bit set, no pid stored yet: 0 on a
# slot never used) or its release (the pid word moved to all ones first).
HALF_DONE = {"a claim never finished": 0, "a release never finished": (1 << 64) - 1}

CONSUME_ALL = """
import struct, sys, time, _quenzal
ring = _quenzal.Ring(sys.argv[1], 1024)
me = ring.register_consumer()
got, end = [], time.monotonic() + 5
while len(got) < int(sys.argv[2]) and time.monotonic() < end:
    got += [struct.unpack_from("<Q", x)[0] for x in ring.recv_many(me, 64)]
print(sorted(got))
"""


def write_at(path, offset, fmt, value):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack(fmt, value))


@pytest.mark.parametrize("left", HALF_DONE)
def test_a_consumer_slot_left_half_done_strands_no_item(qz, ring_path, left):
    # Two producers are registered; consumer slot 0 is as a kill half way
    # through taking or giving it back left it. The producers send 20 items
    # each, and a consumer in another process registers: it gets all 40 (the
    # half-done slot is judged gone within a bound, and the lanes dealt to it
    # go to the living).
    ring = qz.Ring(ring_path, 1024)
    producers = [qz.Ring(ring_path, 1024) for _ in range(2)]
    ids = [p.register_producer() for p in producers]
    write_at(ring_path + ".peers.bin", CONSUMERS_AT, "<I", 1)
    write_at(ring_path + ".peers.bin", CONSUMER_BITS_AT, "<Q", 1)
    write_at(ring_path + ".peers.bin", CONSUMER_PIDS_AT, "<Q", HALF_DONE[left])
    for n, (p, me) in enumerate(zip(producers, ids)):
        for i in range(20):
            assert p.send(me, struct.pack("<Q", 100 * n + i))
    done = run(CONSUME_ALL, ring_path, 40)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{sorted(100 * n + i for n in range(2) for i in range(20))}\n"
    assert ring.register_consumer() in (0, 1)


def test_a_producer_id_left_half_claimed_is_freed_for_the_next_producer(qz, ring_path):
    # Producer id 0 counted and its bit set, no pid stored (a producer of the
    # previous release killed half way through its claim, or its release):
    # the next producer takes id 1, catching up frees id 0 (judged gone
    # within a bound), and the producer after takes it.
    qz.Ring(ring_path, 32)
    write_at(ring_path + ".peers.bin", PRODUCERS_AT, "<I", 1)
    write_at(ring_path + ".peers.bin", PRODUCER_BITS_AT, "<Q", 1)
    first = qz.Ring(ring_path, 32)
    assert first.register_producer() == 1
    assert qz.Ring(ring_path, 32).register_producer() == 0

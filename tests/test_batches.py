"""Batch calls across the families: every item is checked before the first
goes in, so one bad item (too long, of the wrong width, naming what is not
there, or not an item at all) raises what the single call raises for it and
leaves the structure as it was: its count and its contents."""

from dataclasses import dataclass
from typing import Any, Callable

import pytest

import _quenzal as qz


@dataclass
class Batch:
    single: Callable[[Any], Any]  # the one-item call
    batch: Callable[[list], Any]  # the batch call
    contents: Callable[[], Any]  # what the structure holds (may take it out)
    before: Any  # what contents() answers for the structure as it was built
    good: list  # three items each call takes
    bad: Any  # an item the single call refuses for its length or its place
    keep: Any = None  # what must stay alive meanwhile


def stripped(items):
    return [bytes(i).rstrip(b"\0") for i in items]


def adaptive_ring(cls, long, **kwargs):
    def make(tmp_path):
        ring = cls(str(tmp_path / "r"), 64, **kwargs)
        me, them = ring.register_producer(), ring.register_consumer()
        ring.send(me, b"before")
        return Batch(lambda i: ring.send(me, i), lambda items: ring.send_many(me, items),
                     lambda: stripped(ring.recv_many(them, 100)), [b"before"],
                     [b"a" * 8, b"b" * 8, b"c" * 8], b"x" * long, ring)
    return make


def spsc(tmp_path):
    ring = qz.SpscRing(str(tmp_path / "r"), 8)
    ring.push(b"before")
    return Batch(ring.push, ring.push_many, lambda: stripped(ring.pop_many(100)), [b"before"],
                 [b"a", b"b", b"c"], b"x" * 65)


def lane_ends(build):
    def make(tmp_path):
        producer, consumer = build(str(tmp_path / "l"))
        producer.push(b"before")
        return Batch(producer.push, producer.push_many, lambda: stripped(consumer.pop_many(100)), [b"before"],
                     [b"a", b"b", b"c"], b"x" * 65, (producer, consumer))
    return make


def lamport(path):
    return qz.lamport_pair(path, 8)


def mpsc(path):
    producers, consumer = qz.mpsc_pool(path, 2, 8)
    return producers[0], consumer


def mpmc(path):
    producers, consumers = qz.mpmc_grid(path, 2, 2, 8)
    return producers[0], consumers[0]  # lane 0 is consumer 0's


def queue(cls, drain, long, *args):
    def make(tmp_path):
        q = cls(str(tmp_path / "q"), *args)
        q.send(b"before") if hasattr(q, "send") else q.push(b"before")
        single, batch = (q.send, q.send_many) if hasattr(q, "send") else (q.push, q.push_many)
        return Batch(single, batch, lambda: stripped(drain(q)), [b"before"], [b"a", b"b", b"c"], b"x" * long)
    return make


def broadcast(tmp_path):
    ring = qz.BroadcastRing(str(tmp_path / "b"), 8)
    them = ring.register_consumer()
    ring.push(b"before")
    return Batch(ring.push, ring.push_many, lambda: stripped(ring.recv_many(them, 100)), [b"before"],
                 [b"a", b"b", b"c"], b"x" * 53)


def pubsub(tmp_path):
    ps = qz.PubSub(str(tmp_path / "p"), 8)
    ps.publish(b"before")
    return Batch(ps.publish, ps.publish_many,
                 lambda: (ps.head, stripped(ps.read_at(q) for q in range(ps.head))), (1, [b"before"]),
                 [b"a", b"b", b"c"], b"x" * 57)


def vec(tmp_path):
    v = qz.Vec(str(tmp_path / "v"), 8, 4)
    v.push(b"bfor")
    return Batch(v.push, v.push_many, lambda: (len(v), v.read_range(0, 8)), (1, b"bfor"),
                 [b"aaaa", b"bbbb", b"cccc"], b"xxx")


def linked_list(tmp_path):
    lst = qz.LinkedList(str(tmp_path / "l"), 8, 4)
    lst.push_back(b"bfor")
    return Batch(lst.push_back, lst.push_back_many, lambda: [lst.pop_front() for _ in range(len(lst))], [b"bfor"],
                 [b"aaaa", b"bbbb", b"cccc"], b"xxxxx")


def keyed(cls, single_name, batch_name, *args):
    keys = [b"kbef", b"kaaa", b"kbbb", b"kccc"]

    def make(tmp_path):
        m = cls(str(tmp_path / "m"), 16, 4, 4, *args)
        getattr(m, single_name)(b"kbef", b"vbef")
        return Batch(lambda pair: getattr(m, single_name)(*pair), getattr(m, batch_name),
                     lambda: (len(m), [m.get(k) for k in keys]), (1, [b"vbef", None, None, None]),
                     [(b"kaaa", b"vaaa"), (b"kbbb", b"vbbb"), (b"kccc", b"vccc")], (b"kxxx", b"vxxxx"))
    return make


def handle_table(tmp_path):
    t = qz.HandleTable(str(tmp_path / "h"), 16)
    t.insert(b"before")
    return Batch(t.insert, t.insert_many, lambda: len(t), 1, [b"a", b"b", b"c"], b"x" * 45)


def tower(tmp_path):
    t = qz.Tower(str(tmp_path / "t"), 16, 4, [(str(tmp_path / "t1"), 16)])
    t.append(b"bfor")
    return Batch(t.append, t.append_many, lambda: len(t), 1, [b"aaaa", b"bbbb", b"cccc"], b"xxxxx")


def topology(tmp_path):
    t = qz.TopologyMap(str(tmp_path / "t"), 4)
    t.record_send(0, 1)
    return Batch(lambda pair: t.record_send(*pair), t.record_many, lambda: [t.fan_out(s) for s in range(4)],
                 [1, 0, 0, 0], [(1, 2), (2, 3), (3, 0)], (4, 0))


def graph(tmp_path):
    g = qz.Graph(str(tmp_path / "g"), 8, 8)
    g.add_nodes([10, 11, 12])
    g.add_edge(0, 1, 5)
    return Batch(lambda e: g.add_edge(*e), g.add_edges, lambda: (g.edge_count, [g.out_degree(n) for n in range(3)]),
                 (1, [1, 0, 0]), [(1, 2, 1), (2, 0, 1), (1, 0, 1)], (0, 7, 1))


def reservoir(tmp_path):
    r = qz.Reservoir(str(tmp_path / "r"), 8)
    r.record(b"before")
    return Batch(r.record, r.record_many, lambda: (r.total_seen, r.snapshot()), (1, [b"before"]),
                 [b"a", b"b", b"c"], b"x" * 53)


CASES = {
    "SpscRing": spsc,
    "lamport_pair": lane_ends(lamport),
    "mpsc_pool": lane_ends(mpsc),
    "mpmc_grid": lane_ends(mpmc),
    "Ring": adaptive_ring(qz.Ring, 65),
    "Ring stamped": adaptive_ring(qz.Ring, 57, stamps="counter"),
    "CapacityRing": adaptive_ring(qz.CapacityRing, 65),
    "CapacityRing stamped": adaptive_ring(qz.CapacityRing, 57, stamped=True),
    "LocaleRing": adaptive_ring(qz.LocaleRing, 65),
    "LocaleRing stamped": adaptive_ring(qz.LocaleRing, 57, stamped=True),
    "Channel": queue(qz.Channel, lambda q: q.recv_many(100), 53, 8),
    "AdaptiveQueue": queue(qz.AdaptiveQueue, lambda q: q.recv_many(100), 53, 8),
    "WorkQueue": queue(qz.WorkQueue, lambda q: q.steal_many(100), 53, 8),
    "Deque": queue(qz.Deque, lambda q: q.steal_many(100), 9, 8, 8),
    "Stack": queue(qz.Stack, lambda q: q.pop_many(100), 9, 8, 8),
    "BroadcastRing": broadcast,
    "PubSub": pubsub,
    "Vec": vec,
    "LinkedList": linked_list,
    "HashMap": keyed(qz.HashMap, "insert", "insert_many"),
    "BTreeMap": keyed(qz.BTreeMap, "insert", "insert_many"),
    "LruCache": keyed(qz.LruCache, "put", "put_many"),
    "HandleTable": handle_table,
    "Tower": tower,
    "TopologyMap": topology,
    "Graph": graph,
    "Reservoir": reservoir,
}


def refusal(call, *args):
    with pytest.raises(Exception) as caught:
        call(*args)
    return type(caught.value), str(caught.value)


@pytest.mark.parametrize("name", CASES)
def test_a_bad_item_refuses_the_whole_batch(tmp_path, name):
    b = CASES[name](tmp_path)
    alone = refusal(b.single, b.bad)
    assert refusal(b.batch, [*b.good[:2], b.bad, b.good[2]]) == alone
    assert refusal(b.batch, [*b.good, 42])[0] is TypeError  # not an item at all: the conversion's refusal
    assert b.contents() == b.before

"""Uses of _quenzal that a type checker must refuse, beside some it must take.

scripts/check_types.py runs mypy --strict over this file against the installed
module: each line marked `# E` must be reported, and no other line. The
unmarked lines pin what the stubs answer (assert_type fails on any other type).
Nothing here runs: the functions are only checked.
"""

from typing import Literal, assert_type

import _quenzal as qz


def bytes_and_none(d: str) -> None:
    ring = qz.SpscRing(f"{d}/ring", 8)
    ring.push("text")  # E
    ring.push(5)  # E
    ring.push(bytearray(b"x"))  # E
    ring.push_many("abc")  # E
    ring.push_many(b"abc")  # E
    assert_type(ring.push(b"x"), bool)
    assert_type(ring.pop(), bytes | None)
    assert_type(ring.pop_buffer(4), tuple[bytes, int])
    count: int = ring.pop()  # E
    item: bytes = ring.pop()  # E
    ring.pop()[:5]  # E
    popped = ring.pop()
    if popped is not None:
        assert_type(popped[:5], bytes)
    ring.size  # E
    ring.capacity = 16  # E

    ch = qz.Channel(f"{d}/ch", 8)
    assert_type(ch.recv_for(0.5), bytes | None)
    assert_type(ch.recv_many(), list[bytes])
    ch.send_for(b"x", timeout="1")  # E
    qz.Channel(f"{d}/ch", 8, senders=None)  # E
    qz.SpscRing(f"{d}/ring")  # E


def numbers(d: str) -> None:
    a = qz.Atomic(f"{d}/a")
    assert_type(a.fetch_add(1), int)
    a.fetch_add("1")  # E
    qz.Atomic(f"{d}/b", init=1.5)  # E
    name: str = qz.Atomic.open(f"{d}/a")  # E

    h = qz.Histogram(f"{d}/h", [10, 20])
    assert_type(h.record(15), int)
    assert_type(h.percentile(50.0), int)
    h.record(b"x")  # E
    h.record_many([b"x"])  # E

    kv = qz.KvMap(f"{d}/kv")
    assert_type(kv.get(1), int | None)
    kv.insert(b"k", b"v")  # E
    vm = qz.VersionedMap(f"{d}/vm", 8, f"{d}/vm.epochs")
    vm.get(b"k")  # E
    with vm.pin() as pin:
        assert_type(pin.scan(), list[tuple[int, int]])
        assert_type(pin.scan_from(1, 9, 100), tuple[list[tuple[int, int]], int | None])

    m = qz.HashMap(f"{d}/m", 16, 4, 4)
    assert_type(m.insert(b"keys", b"vals"), Literal["inserted", "updated"] | None)
    m.get_many([b"keys"])[0].hex()  # E
    total: int = qz.BloomFilter(f"{d}/bf", 1024, 3).insert_many([b"x"])  # E


def holds_and_policies(d: str) -> int:
    lock = qz.RWLock(f"{d}/lock")
    assert_type(lock.try_write(), qz.Hold | None)
    sem = qz.Semaphore(f"{d}/sem", 2)
    permit: qz.PermitHold = sem.try_acquire()  # E
    sem.acquire_for(None)  # E
    lease = qz.OwnerLease(f"{d}/lease", b"token")
    lease.hold(pid="me")  # E
    with lease.hold() as held:
        assert_type(held, qz.LeaseHold)
        assert_type(held.read(), bytes | None)

    reg = qz.Atomic(f"{d}/a").observe(lambda stats, tag: tag + 1)
    assert_type(reg, qz.Registration)
    qz.Atomic(f"{d}/b").observe(lambda stats: None)  # E
    reg.stats().ops_observed = 3  # E
    with lock.write():  # a block that raises passes the exception on
        return 1

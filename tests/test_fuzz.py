"""Hostile callers and damaged files: the whole surface fuzzed in a fresh
interpreter (fuzz_surface.py), and the faults such runs found, each as its
reproducer. A hang is caught by the subprocess's time limit, a crash by its
exit status."""

import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest

from helpers import spawn

DRIVER = pathlib.Path(__file__).with_name("fuzz_surface.py")


def run(code, tmp_path, timeout=60):
    """Runs `code` in a fresh interpreter in `tmp_path`; its stdout."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=tmp_path, env={**os.environ, "QUENZAL_WAIT_BOUND_MS": "50"})
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---------------------------------------------------------------- the fuzz

def test_the_surface_meets_hostile_arguments_and_damaged_files(tmp_path):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    log = tmp_path / "calls.log"
    try:
        done = subprocess.run([sys.executable, str(DRIVER), str(scratch), str(log), "29", "30"], capture_output=True,
                              text=True, timeout=120, env={**os.environ, "QUENZAL_WAIT_BOUND_MS": "50"})
    except subprocess.TimeoutExpired:
        pytest.fail("hung in " + log.read_text().splitlines()[-1])
    last = log.read_text().splitlines()[-1:]
    assert done.returncode == 0, f"exit status {done.returncode} in {last}: {done.stderr[-2000:]}"
    findings = [line for line in done.stdout.splitlines() if line.startswith("FINDING")]
    assert findings == []


# ---------------------------------------------------------------- reproducers

def test_pop_many_on_a_damaged_lane_ends(tmp_path):
    # The lane's head is put more than a ring ahead of its tail: the sighting
    # counts items the pop refuses, and a round that takes nothing must end
    # the call rather than look again for ever.
    out = run("""
        import os, struct, _quenzal as q
        producers, consumer = q.mpsc_pool("pool", 2, 8)
        producers[1].push(b"kept")
        del producers, consumer
        for name in sorted(os.listdir(".")):
            with open(name, "r+b") as f:
                f.seek(128)
                (tail,) = struct.unpack("<Q", f.read(8))
                f.seek(64)
                f.write(struct.pack("<Q", tail + 8 * 3 + 1))
        producers, consumer = q.mpsc_pool_open("pool", 2, 8)
        print(len(consumer.pop_many(1000)) <= 16)
        """, tmp_path, timeout=30)
    assert out == "True\n"


class ClaimsAHugeLength:
    """Claims 2**62 items and gives two."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i < 2:
            return self.item
        raise IndexError(i)


@pytest.mark.parametrize("call, item", [
    (lambda qz, p, s: qz.ReorderWindow().push_many(s), (1, b"x")),
    (lambda qz, p, s: qz.Arena(p, 4096).get_many(s), 0),
    (lambda qz, p, s: qz.PubSub(p, 8).publish_many(s), b"x"),
    (lambda qz, p, s: qz.Histogram(p, s), 1),
    (lambda qz, p, s: qz.Histogram(p, [1, 2]).record_many(s), 1),
    (lambda qz, p, s: qz.Vec(p, 8, 8).push_many(s), b"x" * 8),
    (lambda qz, p, s: qz.InstanceStats().ratio_of(s, 2), 1),
], ids=["ReorderWindow.push_many", "Arena.get_many", "PubSub.publish_many", "Histogram", "Histogram.record_many",
        "Vec.push_many", "InstanceStats.ratio_of"])
def test_a_sequence_that_claims_a_huge_length_is_read_as_it_comes(qz, tmp_path, call, item):
    try:
        call(qz, str(tmp_path / "o"), ClaimsAHugeLength(item))
    except (ValueError, TypeError, OverflowError, MemoryError, OSError):
        pass  # an ordinary refusal; the panic exception is no Exception and goes through


@pytest.mark.parametrize("open_it", [
    "q.Arena('fifo', 4096)",
    "q.Arena.open_read_only('fifo', 4096)",
    "q.Slab.open_read_only('fifo', 4, 8)",
])
def test_a_fifo_at_the_path_is_refused_at_once(tmp_path, open_it):
    os.mkfifo(tmp_path / "fifo")
    out = run(f"""
        import _quenzal as q
        try:
            {open_it}
        except OSError as e:
            print(e)
        """, tmp_path, timeout=30)
    assert out.endswith(": IoError(InvalidInput)\n")


def test_pubsub_reads_nothing_at_the_last_position(qz, tmp_path):
    ps = qz.PubSub(str(tmp_path / "ps"), 8)
    ps.publish(b"a")
    ps.publish(b"b")
    assert ps.read_at(2**64 - 1) is None
    sub = ps.subscribe_from(2**64 - 1)
    assert sub.next() is None
    ps.publish(b"c")
    assert sub.next() is None and sub.position == 2**64 - 1


@pytest.mark.parametrize("make, text", [
    (lambda qz, p: qz.Ring(p, 8, max_producers=4097), "a ring has at most 4096 producers"),
    (lambda qz, p: qz.Ring(p, 8, max_producers=2**63), "a ring has at most 4096 producers"),
    (lambda qz, p: qz.Ring.open(p, 8, max_producers=2**63), "a ring has at most 4096 producers"),
    (lambda qz, p: qz.CapacityRing(p, 8, max_producers=4097), "a ring has at most 4096 producers"),
    (lambda qz, p: qz.LocaleRing(p, 8, max_producers=4097), "a ring has at most 4096 producers"),
    (lambda qz, p: qz.AdaptiveQueue(p, 8, readers=4097), "a queue has at most 4096 readers"),
])
def test_counts_past_the_producer_ids_are_refused_before_any_file(qz, tmp_path, make, text):
    with pytest.raises(ValueError) as raised:
        make(qz, str(tmp_path / "r"))
    assert str(raised.value) == text
    assert os.listdir(tmp_path) == []


RINGS = {
    "Ring": lambda qz, p: qz.Ring(p, 8, max_producers=2),
    "stamped Ring": lambda qz, p: qz.Ring(p, 8, max_producers=2, stamps="counter"),
    "CapacityRing": lambda qz, p: qz.CapacityRing(p, 8, max_producers=2),
    "LocaleRing": lambda qz, p: qz.LocaleRing(p, 8, max_producers=2),
}

SENDS = {
    "send": lambda r, p: r.send(p, b"x"),
    "send too long": lambda r, p: r.send(p, bytes(100)),
    "send_many": lambda r, p: r.send_many(p, [b"x", b"y"]),
    "send_buffer": lambda r, p: r.send_buffer(p, b"xyz", 1),
    "send_frame inline": lambda r, p: r.send_frame(p, b"x"),
    "send_frame in a block": lambda r, p: r.send_frame(p, bytes(1000)),
}

# send_buffer and the frames are the plain Ring's.
SEND_PATHS = [(ring, send) for ring in RINGS for send in SENDS
              if ring == "Ring" or send in ("send", "send too long", "send_many")]


@pytest.mark.parametrize("ring_kind, send_kind", SEND_PATHS, ids=[f"{r}-{s}" for r, s in SEND_PATHS])
def test_a_producer_id_nobody_registered_is_refused_by_name(qz, tmp_path, ring_kind, send_kind):
    ring = RINGS[ring_kind](qz, str(tmp_path / "r"))
    send = SENDS[send_kind]
    mine = ring.register_producer()
    ring.register_consumer()
    for stranger in (mine + 1, 7, 4095, 4096, 2**63):
        with pytest.raises(ValueError) as raised:
            send(ring, stranger)
        assert str(raised.value) == f"producer {stranger} is not registered on this ring"
    assert ring.recv(0) is None
    assert ring.send(mine, b"mine") is True
    assert ring.recv(0)[:4] == b"mine"


@pytest.mark.parametrize("ring_kind", ["Ring", "CapacityRing", "LocaleRing"])
def test_a_producer_another_process_registered_is_refused_by_name(qz, tmp_path, ring_kind):
    # The id is the other process's: a send here would share its lane.
    path = str(tmp_path / "r")
    ring = RINGS[ring_kind](qz, path)
    mine = ring.register_producer()
    ring.register_consumer()
    child = spawn("""
        import sys, _quenzal as qz
        ring = getattr(qz, sys.argv[2])(sys.argv[1], 8, max_producers=2)
        print(ring.register_producer(), flush=True)
        sys.stdin.readline()          # held until the other process has sent
        """, path, ring_kind)
    try:
        theirs = int(child.stdout.readline())
        assert theirs != mine
        with pytest.raises(ValueError) as raised:
            ring.send(theirs, b"theirs")
        assert str(raised.value) == f"producer {theirs} is not registered to this process"
        assert ring.recv(0) is None
        with pytest.raises(ValueError) as raised:
            ring.send(5, b"x")
        assert str(raised.value) == "producer 5 is not registered on this ring"
        _, err = child.communicate("\n", timeout=60)
        assert child.returncode == 0, err
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()

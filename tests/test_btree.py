"""BTreeMap: an ordered map of fixed-width byte keys in one shared file."""

import multiprocessing as mp
import os
import pathlib
import random
import signal
import struct
import subprocess
import threading
import time

import pytest

from helpers import PAUSE, released_together, rounds, run, spawn, start_process


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "map")


def k8(n):
    return struct.pack(">Q", n)


# ---------------------------------------------------------------- the surface

def test_insert_get_replace_remove(qz, path):
    m = qz.BTreeMap(path, 8, 8, 4)
    assert m.insert(k8(5), b"five") is None
    assert m.insert(k8(5), b"FIVE") == b"five"
    assert len(m) == 1
    assert m.get(k8(5)) == b"FIVE" and m.get(k8(6)) is None
    assert k8(5) in m and k8(6) not in m
    assert m.remove(k8(5)) == b"FIVE" and m.remove(k8(5)) is None
    assert len(m) == 0 and m.first() is None and m.last() is None
    assert (m.capacity, m.key_size, m.value_size) == (8, 8, 4)
    assert repr(m) == "<quenzal.BTreeMap len=0 capacity=8>"
    with m as same:
        assert same is m


def test_a_zero_width_value(qz, path):
    m = qz.BTreeMap(path, 2, 1, 0)
    assert m.insert(b"a", b"") is None
    assert m.get(b"a") == b"" and m.first() == (b"a", b"") and m.remove(b"a") == b""


def test_keys_sort_as_unsigned_bytes(qz, path):
    m = qz.BTreeMap(path, 4, 1, 1)
    m.insert(b"\xff", b"x")
    m.insert(b"\x02", b"y")
    assert m.first() == (b"\x02", b"y") and m.last() == (b"\xff", b"x")
    wide = qz.BTreeMap(path + "2", 64, 8, 8)
    keys = random.Random(1).sample(range(1 << 40), 500)
    for n in keys:
        wide.insert(k8(n), k8(n))
    assert wide.first() == (k8(min(keys)), k8(min(keys))) and wide.last() == (k8(max(keys)), k8(max(keys)))


@pytest.mark.parametrize("call, message", [
    (lambda m: m.get(b"1234567"), "reading: InvalidConfig"),
    (lambda m: m.get(b"123456789"), "reading: InvalidConfig"),
    (lambda m: m.insert(b"1234567", b"valu"), "inserting: InvalidConfig"),
    (lambda m: m.insert(k8(1), b"val"), "inserting: InvalidConfig"),
    (lambda m: m.insert(k8(0), b"value"), "inserting: InvalidConfig"),  # the key is present
    (lambda m: m.insert_many([(k8(9), b"valu"), (k8(10), b"v")]), "inserting: InvalidConfig"),
    (lambda m: m.remove(b"1234567"), "removing: InvalidConfig"),
    (lambda m: b"1234567" in m, "looking up: InvalidConfig"),
])
def test_wrong_widths_are_refused(qz, path, call, message):
    m = qz.BTreeMap(path, 8, 8, 4)
    m.insert(k8(0), b"zero")
    with pytest.raises(OSError) as raised:
        call(m)
    assert str(raised.value) == message
    # insert_many's pairs before the refused one stay.
    assert len(m) in (1, 2) and m.get(k8(0)) == b"zero"


@pytest.mark.parametrize("call", [
    lambda m: m.get("12345678"),
    lambda m: m.insert(k8(1), bytearray(b"valu")),
    lambda m: m.remove(1),
    lambda m: "12345678" in m,
    lambda m: m.insert_many("ab"),
    lambda m: m.insert_many([(k8(1), b"valu"), k8(2)]),
    lambda m: m.insert_many([(k8(1), b"valu"), (k8(2), "valu")]),
])
def test_wrong_types_raise_type_error_and_write_nothing(qz, path, call):
    m = qz.BTreeMap(path, 8, 8, 4)
    with pytest.raises(TypeError):
        call(m)
    assert len(m) == 0


def test_insert_many_takes_sequences_of_small_ints_and_stops_at_full(qz, path):
    m = qz.BTreeMap(path, 1, 1, 1)
    assert m.insert_many([([n], bytes([n])) for n in range(13)]) == 13
    assert m.insert_many([(b"\x20", b"a"), (b"\x21", b"b"), (b"\x22", b"c"), (b"\x23", b"d")]) == 2
    with pytest.raises(OSError) as raised:
        m.insert(b"\x22", b"c")
    assert str(raised.value) == "inserting: Full"
    assert len(m) == 15 and m.get(b"\x21") == b"b"


def test_nodes_count_the_carved_pool(qz, path):
    m = qz.BTreeMap(path, 64, 8, 8)
    assert m.nodes == 0
    m.insert(k8(1), k8(1))
    assert m.nodes == 1
    for n in range(200):
        m.insert(k8(n), k8(n))
    carved = m.nodes
    assert carved > 1
    for n in range(200):
        m.remove(k8(n))
    assert m.nodes == carved and len(m) == 0  # given back, still counted
    m.clear()
    assert m.nodes == 0
    m.insert(k8(3), k8(3))
    assert m.nodes == 1


def test_len_past_the_signed_size_is_overflow_error(qz, path):
    m = qz.BTreeMap(path, 1, 8, 8)
    with open(path, "r+b") as f:
        f.seek(24)
        f.write(struct.pack("<Q", 1 << 63))
    with pytest.raises(OverflowError):
        len(m)


# ---------------------------------------------------------------- making and attaching

@pytest.mark.parametrize("args, message", [
    ((0, 8, 8), "a map needs a capacity of at least one"),
    ((1 << 32, 8, 8), "a map holds at most 4294967294 nodes"),
])
def test_capacities_refused_as_value_error(qz, path, args, message):
    with pytest.raises(ValueError) as raised:
        qz.BTreeMap(path, *args)
    assert str(raised.value) == message
    assert not os.path.exists(path)


WIDTHS = "a map holds keys and values of at most 4294967295 bytes"


@pytest.mark.parametrize("make, error, message", [
    (lambda q, p: q.BTreeMap(p, 4, 0, 8), ValueError, "a map needs keys of at least one byte"),
    (lambda q, p: q.BTreeMap(p, 4, 1 << 32, 8), ValueError, WIDTHS),
    (lambda q, p: q.BTreeMap(p, 4, 8, 1 << 32), ValueError, WIDTHS),
    (lambda q, p: q.BTreeMap.open(p, 4, 0, 8), ValueError, "a map needs keys of at least one byte"),
    (lambda q, p: q.BTreeMap.open(p, 4, 8, 8), OSError, "attaching to the map: IoError(NotFound)"),
    (lambda q, p: q.BTreeMap(p + "\0", 4, 8, 8), OSError, "opening the map: IoError(InvalidInput)"),
    (lambda q, p: q.BTreeMap.open(p + "\0", 4, 8, 8), OSError, "attaching to the map: IoError(InvalidInput)"),
    (lambda q, p: q.BTreeMap(p, 4_000_000_000, 1 << 31, 8), OSError, "opening the map: IoError(InvalidInput)"),
])
def test_refusals_of_the_road(qz, path, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, path)
    assert type(raised.value) is error and str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("args", [(5, 8, 8, 7), (4, 9, 8, 7), (4, 8, 9, 7), (4, 8, 8, 8), (0, 8, 8, 7)])
def test_another_layout_is_refused_and_the_file_kept(qz, path, args):
    made = qz.BTreeMap(path, 4, 8, 8, 7)
    made.insert(k8(1), k8(2))
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(OSError) as raised:
        qz.BTreeMap.open(path, *args)
    assert str(raised.value) == "attaching to the map: LayoutMismatch"
    if args[0]:
        with pytest.raises(OSError) as raised:
            qz.BTreeMap(path, *args)
        assert str(raised.value) == "opening the map: LayoutMismatch"
    assert pathlib.Path(path).read_bytes() == before
    assert qz.BTreeMap.open(path, 4, 8, 8, 7).get(k8(1)) == k8(2)


def test_files_that_are_not_maps(qz, path):
    pathlib.Path(path).write_bytes(b"\0" * 10)
    with pytest.raises(OSError) as raised:
        qz.BTreeMap.open(path, 1, 8, 8)
    assert str(raised.value) == "attaching to the map: LayoutMismatch"
    other = qz.BTreeMap(path + "2", 1, 8, 8)
    del other
    with open(path + "2", "r+b") as f:
        f.write(b"NOTATREE")
    with pytest.raises(OSError) as raised:
        qz.BTreeMap.open(path + "2", 1, 8, 8)
    assert str(raised.value) == "attaching to the map: LayoutMismatch"


def test_tags_path_likes_and_other_processes(qz, path):
    tag = (1 << 64) - 1
    with qz.BTreeMap(pathlib.Path(path), 4, 8, 8, tag) as m:
        m.insert(k8(1), b"from one")
    # Leaving the block closed nothing; another process finds the entry.
    done = run("""
        import sys, _quenzal as qz
        m = qz.BTreeMap.open(sys.argv[1], 4, 8, 8, tag=(1 << 64) - 1)
        print(m.get((1).to_bytes(8, "big")).decode(), len(m))
        m.insert((2).to_bytes(8, "big"), b"from two")
    """, path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["from", "one", "1"]
    assert m.get(k8(2)) == b"from two" and len(m) == 2
    with pytest.raises(OverflowError):
        qz.BTreeMap(path, 4, 8, 8, 1 << 64)


def test_flush(qz, path):
    m = qz.BTreeMap(path, 4, 8, 8)
    m.insert(k8(1), k8(1))
    assert m.flush() is None


# ---------------------------------------------------------------- many writers

WRITERS = 4
THREADS = 2
OPS = 1500
KEYS = 300


def write_and_log(path, p, go, out):
    import _quenzal as qz
    m = qz.BTreeMap.open(path, 512, 8, 8)
    logs = [[] for _ in range(THREADS)]
    bad = []

    def work(t):
        rng = random.Random(p * 10 + t)
        log = logs[t]
        for i in range(OPS):
            key = k8(rng.randrange(KEYS))
            if rng.random() < 0.65:
                value = struct.pack(">HHI", p, t, i)
                log.append(("i", key, value, m.insert(key, value)))
            else:
                log.append(("r", key, None, m.remove(key)))

    def look():  # a moment between looks: the writing threads get the processor
        rng = random.Random(p)
        while not done.is_set():
            time.sleep(PAUSE)
            key = rng.randrange(KEYS)
            value = m.get(k8(key))
            # every value a reader sees is one a writer stored
            if value is not None:
                wp, wt, wi = struct.unpack(">HHI", value)
                if not (wp < WRITERS and wt < THREADS and wi < OPS):
                    bad.append(value)

    done = threading.Event()
    go.wait()
    reader = threading.Thread(target=look)
    reader.start()
    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    reader.join()
    out.put((p, [e for log in logs for e in log], bad))


def test_writers_in_processes_and_threads_lose_nothing(qz, path):
    """Every value a writer put in is taken out at most once (by the insert
    that replaced it or the remove that answered it), and what is left is
    exactly what the map holds."""
    m = qz.BTreeMap(path, 512, 8, 8)
    results = released_together(write_and_log, [(path, p) for p in range(WRITERS)])
    history = {}
    for _, log, bad in results:
        assert bad == []
        for op, key, value, answer in log:
            history.setdefault(key, []).append((op, value, answer))
    expected = {}
    for key, ops in history.items():
        put = [value for op, value, _ in ops if op == "i"]
        taken = [answer for _, _, answer in ops if answer is not None]
        assert len(taken) == len(set(taken)), "a value was taken out twice"
        assert set(taken) <= set(put), "an answer no writer put in"
        left = set(put) - set(taken)
        assert len(left) <= 1, "two values left for one key"
        # every insert that found the key absent starts a run that a remove
        # ends, but for the run still open
        fresh = sum(1 for op, _, answer in ops if op == "i" and answer is None)
        removed = sum(1 for op, _, answer in ops if op == "r" and answer is not None)
        assert fresh == removed + len(left)
        if left:
            expected[key] = left.pop()
    assert len(m) == len(expected)
    for n in range(KEYS):
        assert m.get(k8(n)) == expected.get(k8(n))
    if expected:
        assert m.first() == min(expected.items())
        assert m.last() == max(expected.items())


# ---------------------------------------------------------------- killed writers

VALUE = 1024  # a rewrite of this many bytes takes a writer a while: kills land inside it


def whole(n, gen):
    """Key n's value at generation gen: the key and gen, over and over, so
    that a value mixing two writes is seen for what it is."""
    return (k8(n) + k8(gen)) * (VALUE // 16)


def is_whole(n, value):
    return value[:8] == k8(n) and value == value[:16] * (VALUE // 16)


WRITER = """
import random, sys, time, _quenzal as qz
m = qz.BTreeMap.open(sys.argv[1], 256, 8, 1024)
rng = random.Random(int(sys.argv[2]))
gen = int(sys.argv[2]) << 32
whole = lambda n: (n.to_bytes(8, "big") + gen.to_bytes(8, "big")) * 64
print("go", flush=True)
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    base = rng.randrange(400)
    gen += 1
    m.insert_many([(n.to_bytes(8, "big"), whole(n)) for n in range(base, base + 40)])  # new keys, and rewrites
    for n in range(base, base + 40, 3):
        m.remove(n.to_bytes(8, "big"))
    if len(sys.argv) > 3:  # killed between two writes, once this is read
        print("between", flush=True)
        sys.stdin.readline()
"""


def look_up(path, stop, reading, out):
    import _quenzal as qz
    m = qz.BTreeMap.open(path, 256, 8, VALUE)
    counts = {"read": 0, "torn": 0, "failed": []}
    rng = random.Random(os.getpid())
    parent, end = os.getppid(), time.monotonic() + 300  # until told, or the test is gone
    while not stop.is_set() and os.getppid() == parent and time.monotonic() < end:
        if counts["read"] == 1:
            reading.release()
        n = rng.randrange(440)
        try:
            value = m.get(k8(n))
        except OSError as e:
            counts["failed"].append(str(e))
            continue
        counts["read"] += 1
        if value is not None and not is_whole(n, value):
            counts["torn"] += 1
    out.put(counts)


def test_writers_killed_mid_write(qz, path):
    """A writer killed anywhere in its loop, inside a split, a merge or the
    rewrite of a 1 KB value included: the next caller finds the tree whole,
    with every value whole (the key a killed rewrite was writing is gone or
    whole), and writing goes on. Readers meanwhile never wait past the bound
    nor read a value no writer stored whole."""
    m = qz.BTreeMap(path, 256, 8, VALUE)
    ctx = mp.get_context("spawn")
    stop = ctx.Event()
    reading = ctx.Semaphore(0)
    out = ctx.Queue()
    readers = [start_process(look_up, path, stop, reading, out) for _ in range(2)]
    for _ in readers:  # the writers start once both readers are reading
        assert reading.acquire(timeout=60)
    rng = random.Random(5)
    try:
        for round_ in range(rounds(50, 8)):
            # The first writer is killed between two writes, the others anywhere.
            between = ["between"] if round_ == 0 else []
            writer = spawn(WRITER, path, round_, *between, stderr=subprocess.DEVNULL)
            assert writer.stdout.readline().strip() == "go"
            if between:
                assert writer.stdout.readline().strip() == "between"
            time.sleep(rng.random() * 0.02)
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            writer.stdout.close()
            writer.stdin.close()
            m.insert(k8(1000), whole(1000, 1))  # the killed writer's lock is taken over
            m.remove(k8(1000))
            values = [m.get(k8(n)) for n in range(440)]
            assert [n for n, v in enumerate(values) if v is not None and not is_whole(n, v)] == []
            assert sum(v is not None for v in values) == len(m)
    finally:
        stop.set()
        counts = [out.get(timeout=60) for _ in readers]
        for r in readers:
            r.join(timeout=60)
    for c in counts:
        assert c["failed"] == [] and c["torn"] == 0
        assert c["read"] > 0

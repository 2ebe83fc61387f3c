"""HashMap and KvMap: one lock-free hash-map file shared by path; refusals,
texts, the file's sizes, processes and threads sharing it, killed writers,
and waits that let the interpreter go."""

import mmap
import os
import signal
import threading
import time

import pytest

from helpers import Patience, finish, killed_when, oserror, paused_while_waiting, rounds, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "map.bin")


def home(key, n):
    """The home slot of `key` in a map of n slots (FNV-1a 64, 0 read as 1)."""
    h = 0xCBF29CE484222325
    for b in key:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    h = h or 1
    return h & (n - 1) if n & (n - 1) == 0 else h % n


def keys_at(slot, n, count, width=8):
    out, x = [], 0
    while len(out) < count:
        k = x.to_bytes(width, "little")
        if home(k, n) == slot:
            out.append(k)
        x += 1
    return out


# ================================================================ HashMap: construction

WIDTHS = "assertion failed: key_size >= 1 && key_size + value_size <= 48"


@pytest.mark.parametrize("capacity, key_size, value_size, error, text", [
    (2, 1, 48, ValueError, WIDTHS),
    (2, 0, 8, ValueError, WIDTHS),
    (2, 49, 0, ValueError, WIDTHS),
    (1, 0, 8, ValueError, WIDTHS),  # widths are checked first
    (1, 8, 8, ValueError, "assertion failed: capacity >= 2"),
    (0, 8, 8, ValueError, "assertion failed: capacity >= 2"),
    (2 ** 32, 8, 8, OverflowError, "number too large to fit in target type"),
])
def test_construction_refusals_make_no_file(qz, path, capacity, key_size, value_size, error, text):
    with pytest.raises(error) as raised:
        qz.HashMap(path, capacity, key_size, value_size)
    assert type(raised.value) is error and str(raised.value) == text
    assert not os.path.exists(path)


def test_widest_key_and_empty_values(qz, path, tmp_path):
    m = qz.HashMap(tmp_path / "wide.bin", 2, 48, 0)  # a path object is a path too
    assert os.path.getsize(tmp_path / "wide.bin") == 64 + 64 * 2
    assert m.insert(b"k" * 48, b"") == "inserted"
    assert m.get(b"k" * 48) == b""
    assert (m.capacity, m.key_size, m.value_size) == (2, 48, 0)


@pytest.mark.parametrize("args, text", [
    ((64, 4, 8), "opening the map: LayoutMismatch"),    # another key width
    ((64, 8, 4), "opening the map: LayoutMismatch"),    # another value width
    ((128, 8, 8), "opening the map: LayoutMismatch"),   # the file is too short
    ((32, 8, 8), "opening the map: LayoutMismatch"),    # the slot count differs
])
def test_a_second_process_attaches_with_the_same_numbers_only(qz, path, args, text):
    m = qz.HashMap(path, 64, 8, 8)
    m.insert(b"k" * 8, b"v" * 8)
    out = finish(spawn("""
        import sys, _quenzal as qz
        path = sys.argv[1]
        print(qz.HashMap(path, 64, 8, 8).get(b"k" * 8))
        try:
            qz.HashMap(path, *map(int, sys.argv[2:]))
        except OSError as e:
            print(e)
    """, path, *args))
    assert out.splitlines() == ["b'vvvvvvvv'", text]


def test_open_attaches_only(qz, path, tmp_path):
    assert oserror(qz.HashMap.open, path, 64, 8, 8) == "attaching to the map: IoError(NotFound)"
    assert not os.path.exists(path)
    qz.HashMap(path, 64, 8, 8).insert(b"a" * 8, b"b" * 8)
    assert qz.HashMap.open(path, 64, 8, 8).get(b"a" * 8) == b"b" * 8
    assert oserror(qz.HashMap.open, path, 32, 8, 8) == "attaching to the map: LayoutMismatch"
    assert oserror(qz.HashMap.open, path, 1, 8, 8) == "attaching to the map: LayoutMismatch"
    with pytest.raises(ValueError) as raised:
        qz.HashMap.open(path, 64, 1, 48)
    assert str(raised.value) == WIDTHS
    with pytest.raises(OverflowError, match="^number too large to fit in target type$"):
        qz.HashMap.open(path, 2 ** 32, 8, 8)


# ================================================================ HashMap: methods

@pytest.fixture
def m(qz, path):
    return qz.HashMap(path, 64, 4, 8)


@pytest.mark.parametrize("call, text", [
    (lambda m: m.get(b"abc"), "reading: PayloadTooLarge"),
    (lambda m: m.get_many([b"abcd", b"abc"]), "reading: PayloadTooLarge"),
    (lambda m: b"abc" in m, "looking up: PayloadTooLarge"),
    (lambda m: m.insert(b"abc", b"v" * 8), "inserting: PayloadTooLarge"),
    (lambda m: m.insert(b"abcd", b"v" * 7), "inserting: PayloadTooLarge"),
    (lambda m: m.remove(b"abcde"), "removing: PayloadTooLarge"),
    (lambda m: m.compare_exchange(b"abcd", b"v" * 7, b"v" * 7), "comparing and exchanging: PayloadTooLarge"),
    (lambda m: m.compare_exchange(b"abcd", b"v" * 8, b"v" * 7), "comparing and exchanging: PayloadTooLarge"),
    (lambda m: m.compare_exchange(b"abcd", b"v" * 8, b"v" * 8), "comparing and exchanging: KeyAbsent"),
])
def test_structure_errors_read_context_then_error(m, call, text):
    assert oserror(call, m) == text


@pytest.mark.parametrize("call, name", [
    (lambda m: m.get("abcd"), "key"),
    (lambda m: m.insert(b"abcd", bytearray(8)), "value"),
    (lambda m: m.compare_exchange(b"abcd", None, b"v" * 8), "expected"),
    (lambda m: m.compare_exchange(b"abcd", b"v" * 8, 5), "new"),
    (lambda m: 5 in m, None),
    (lambda m: m.get_many("abcd"), None),
    (lambda m: m.get_many([b"abcd", 3.5]), None),
])
def test_wrong_types_are_type_errors(m, call, name):
    with pytest.raises(TypeError) as raised:
        call(m)
    if name is not None:
        assert any(name in note for note in getattr(raised.value, "__notes__", [])), raised.value


def test_insert_get_remove_and_counts(m):
    assert repr(m) == "<quenzal.HashMap len=0 capacity=64>"
    assert m.insert(b"abcd", b"1" * 8) == "inserted"
    assert m.insert(b"abcd", b"2" * 8) == "updated"
    assert len(m) == 1 and b"abcd" in m and b"dcba" not in m
    assert m.get(b"abcd") == b"2" * 8 and m.get(b"dcba") is None
    assert m.get_many([b"abcd", bytearray(b"dcba"), [97, 98, 99, 100]]) == [b"2" * 8, None, b"2" * 8]
    assert m.compare_exchange(b"abcd", b"9" * 8, b"3" * 8) == (False, b"2" * 8)
    assert m.compare_exchange(b"abcd", b"2" * 8, b"3" * 8) == (True, b"2" * 8)
    assert m.remove(b"abcd") == b"3" * 8
    assert m.remove(b"abcd") is None
    assert len(m) == 0
    with m as same:
        assert same is m
    with pytest.raises(KeyError):
        with m:
            raise KeyError("goes on")


def test_tombstones_rise_beside_a_live_slot_and_clear_resets(qz, path):
    m = qz.HashMap(path, 8, 8, 8)
    a, b = keys_at(3, 8, 2)  # slots 3 and 4
    assert m.insert(a, b"a" * 8) == m.insert(b, b"b" * 8) == "inserted"
    assert m.remove(a) == b"a" * 8
    assert (len(m), m.tombstones) == (1, 1)
    # Removing b, whose successor is empty, empties the tombstone before it too.
    assert m.remove(b) == b"b" * 8
    assert (len(m), m.tombstones) == (0, 0)
    m.insert(a, b"a" * 8)
    m.insert(b, b"b" * 8)
    m.remove(a)
    m.clear()
    assert (len(m), m.tombstones, m.get(b)) == (0, 0, None)
    assert m.insert_many([(k, b"x" * 8) for k in keys_at(0, 8, 8)]) == 8


def test_a_full_map(qz, path):
    m = qz.HashMap(path, 4, 8, 8)
    keys = [bytes([i]) * 8 for i in range(7)]
    assert m.insert_many([(k, k) for k in keys[:3]]) == 3
    assert m.insert_many([(k, k) for k in keys[3:6]]) == 1
    assert m.insert(keys[6], keys[6]) is None
    assert m.insert(keys[0], b"z" * 8) == "updated"
    assert len(m) == 4
    # A pair of the wrong widths raises, and none of the batch is stored.
    m.clear()
    with pytest.raises(OSError, match="^inserting: PayloadTooLarge$"):
        m.insert_many([(keys[0], keys[0]), (b"short", keys[1]), (keys[2], keys[2])])
    assert m.get_many([keys[0], keys[2]]) == [None, None]


def test_observed_operations_are_counted(qz, m):
    with m.observe() as reg:
        m.insert(b"abcd", b"v" * 8)
        m.insert_many([(b"efgh", b"v" * 8)])
        m.get(b"abcd")
        m.get(b"zzzz")
        m.remove(b"abcd")
        assert b"efgh" in m
        m.clear()
        qz.sidecar_scan_now()
        stats = reg.stats()
    # kinds: 1 insert, 2 get, 3 remove, 4 contains, 5 clear
    assert stats.op_kind_counts[:6] == [0, 2, 2, 1, 1, 1]


# ================================================================ KvMap

@pytest.mark.parametrize("capacity, slots", [(None, 1024), (1000, 1024), (0, 2), (1, 2), (2, 2), (3, 4)])
def test_kv_map_file_sizes(qz, path, capacity, slots):
    kv = qz.KvMap(path) if capacity is None else qz.KvMap(path, capacity=capacity)
    assert os.path.getsize(path) == 64 + 64 * slots
    assert repr(kv) == "<quenzal.KvMap holding 0>"


@pytest.mark.parametrize("kwargs, error, text", [
    ({"readers": 0}, ValueError, "a map needs at least one reader and one writer"),
    ({"writers": 0}, ValueError, "a map needs at least one reader and one writer"),
    ({"capacity": 2 ** 31 + 1}, OverflowError, "number too large to fit in target type"),
])
def test_kv_map_refusals_make_no_file(qz, path, kwargs, error, text):
    with pytest.raises(error) as raised:
        qz.KvMap(path, **kwargs)
    assert type(raised.value) is error and str(raised.value) == text
    assert not os.path.exists(path)


def test_kv_map_insert_get_and_full(qz, path):
    kv = qz.KvMap(path, capacity=2)
    assert kv.get_many([1, 2]) == [None, None]
    assert kv.insert(5, 1) is True and kv.insert(5, 2) is False
    assert kv.get(5) == 2 and len(kv) == 1 and 5 in kv and 6 not in kv
    assert kv.insert(2 ** 64 - 1, 0) is True
    assert oserror(kv.insert, 7, 7) == "inserting: map: Full"
    assert repr(kv) == "<quenzal.KvMap holding 2>"
    other = qz.KvMap(str(path) + ".2", capacity=2)
    assert oserror(other.insert_many, [(1, 1), (2, 2), (3, 3)]) == "inserting: map: Full"
    assert other.get_many([1, 2, 3]) == [1, 2, None]
    assert other.insert_many([(1, 5), (2, 6)]) == [False, False]
    with pytest.raises(TypeError):
        "5" in kv
    with pytest.raises(OverflowError):
        kv.get(-1)


def kv_path(tmp_path, planted):
    """The path of a KvMap where something that is no map stands, or whose
    folder is missing (`planted` None)."""
    if planted is None:
        return str(tmp_path / "missing" / "kv.bin")
    path = str(tmp_path / "kv.bin")
    planted(path)
    return path


@pytest.mark.parametrize("planted, text", [
    (None, "opening the map: map: IoError(NotFound)"),
    (lambda p: open(p, "w").close(), "opening the map: map: IoError(TimedOut)"),
    (lambda p: os.mkfifo(p), "opening the map: map: IoError(TimedOut)"),
    (lambda p: open(p, "w").write("x" * 100), "opening the map: map: LayoutMismatch"),
], ids=["no folder", "an empty file", "a FIFO", "a short file"])
def test_a_kv_map_refused_says_so_only_in_what_it_raises(qz, tmp_path, capfd, planted, text):
    assert oserror(qz.KvMap, kv_path(tmp_path, planted), 2) == text
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("capacity, text", [
    (700, None),                                      # rounds to the same 1024
    (1025, "opening the map: map: LayoutMismatch"),   # 2048: the file is too short
    (512, "opening the map: map: LayoutMismatch"),    # 512: the slot count differs
])
def test_kv_map_attach_by_rounded_capacity(qz, path, capacity, text):
    qz.KvMap(path, capacity=1000).insert(1, 2)
    out = finish(spawn("""
        import sys, _quenzal as qz
        try:
            print(qz.KvMap(sys.argv[1], capacity=int(sys.argv[2])).get(1))
        except OSError as e:
            print(e)
    """, path, capacity))
    assert out.strip() == (text or "2")


def test_kv_map_and_hash_map_of_eights_read_each_other(qz, path):
    kv = qz.KvMap(path, capacity=64)
    kv.insert(0x0102030405060708, 42)
    out = finish(spawn("""
        import sys, _quenzal as qz
        m = qz.HashMap(sys.argv[1], 64, 8, 8)
        print(m.get((0x0102030405060708).to_bytes(8, "little")).hex())
        m.insert((9).to_bytes(8, "little"), (77).to_bytes(8, "little"))
    """, path))
    assert out.strip() == (42).to_bytes(8, "little").hex()
    assert kv.get(9) == 77


# ================================================================ processes and threads

CAS_WORKER = """
    import sys, threading, struct, _quenzal as qz
    m = qz.HashMap.open(sys.argv[1], 64, 8, 8)
    counters, each = int(sys.argv[2]), int(sys.argv[3])
    def bump():
        for c in range(counters):
            key = c.to_bytes(8, "little")
            for _ in range(each):
                seen = m.get(key)
                while True:
                    swapped, seen = m.compare_exchange(key, seen, (int.from_bytes(seen, "little") + 1).to_bytes(8, "little"))
                    if swapped:
                        break
    threads = [threading.Thread(target=bump) for _ in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
"""


def test_compare_exchange_counters_end_exact(qz, path):
    m = qz.HashMap(path, 64, 8, 8)
    for c in range(3):
        m.insert(c.to_bytes(8, "little"), bytes(8))
    procs = [spawn(CAS_WORKER, path, 3, 300) for _ in range(4)]
    for proc in procs:
        finish(proc)
    assert [int.from_bytes(m.get(c.to_bytes(8, "little")), "little") for c in range(3)] == [4 * 4 * 300] * 3


CHURN_WORKER = """
    import sys, threading, random, struct, time, _quenzal as qz
    path, seed, rounds, clears = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
    m = qz.HashMap.open(path, 2048, 8, 24)
    HOT = 1000
    def value(k, serial):
        return struct.pack("<QQQ", k, serial, (k * 0x9E3779B97F4A7C15 ^ serial) & 0xFFFFFFFFFFFFFFFF)
    def whole(k, v):
        return v is None or value(k, struct.unpack("<QQQ", v)[1]) == v
    bad = []
    end = time.monotonic() + 300  # the writers killed mid-churn are killed long before
    def churn(t):
        rng = random.Random(seed * 16 + t)
        for _ in range(rounds):
            if time.monotonic() > end:
                break
            k = rng.randrange(HOT)
            key = k.to_bytes(8, "little")
            op = rng.randrange(8)
            if op < 3:
                m.insert(key, value(k, rng.getrandbits(63)))
            elif op < 5:
                if not whole(k, m.remove(key)): bad.append(k)
            elif op == 5 and clears and rng.randrange(200) == 0:
                m.clear()
            else:
                if not whole(k, m.get(key)): bad.append(k)
            len(m)
    print("ready", flush=True)
    threads = [threading.Thread(target=churn, args=(t,)) for t in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(len(bad))
"""


def test_threads_in_processes_churn_hot_keys_with_clears(qz, path):
    m = qz.HashMap(path, 2048, 8, 24)
    procs = [spawn(CHURN_WORKER, path, p, 3000, 1) for p in range(4)]
    assert [finish(proc).split() for proc in procs] == [["ready", "0"]] * 4
    found = m.get_many([k.to_bytes(8, "little") for k in range(1000)])
    # A key stored twice would count twice.
    assert len(m) == sum(v is not None for v in found)


READER = """
    import os, sys, struct, time, _quenzal as qz
    path = sys.argv[1]
    m = qz.HashMap.open(path, 2048, 8, 24)
    print("ready", flush=True)
    bad = 0
    parent, end = os.getppid(), time.monotonic() + 300  # until told, or the test is gone
    while not os.path.exists(path + ".stop") and os.getppid() == parent and time.monotonic() < end:
        for k in range(1000):
            v = m.get(k.to_bytes(8, "little"))
            if v is not None:
                kk, serial, check = struct.unpack("<QQQ", v)
                bad += kk != k or check != (k * 0x9E3779B97F4A7C15 ^ serial) & 0xFFFFFFFFFFFFFFFF
    print(bad)
"""


def test_killed_writers_leave_whole_values_and_true_counts(qz, path):
    m = qz.HashMap(path, 2048, 8, 24)
    reader = spawn(READER, path)
    assert reader.stdout.readline() == "ready\n"
    for kill in range(rounds(50, 8)):
        writer = spawn(CHURN_WORKER, path, 100 + kill, 10 ** 9, 0)
        assert writer.stdout.readline() == "ready\n"
        time.sleep(0.002 * (kill % 7))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        writer.stderr.close()
    open(path + ".stop", "w").close()
    try:
        assert finish(reader).strip() == "0"
    finally:
        os.unlink(path + ".stop")
    found = m.get_many([k.to_bytes(8, "little") for k in range(1000)])
    assert len(m) == sum(v is not None for v in found)


def test_a_wait_on_a_held_slot_lets_the_interpreter_go(qz, path):
    m = qz.HashMap(path, 8, 8, 8)
    key = (3).to_bytes(8, "little")
    slot = home(key, 8)
    # A helper process claims key's home slot (live, no hash, its pid in the
    # word) and stays; a look-up waits on it.
    holder = spawn("""
        import mmap, os, struct, sys, time
        with open(sys.argv[1], "r+b") as f:
            mm = mmap.mmap(f.fileno(), 0)
            at = 64 + 64 * int(sys.argv[2])
            mm[at:at + 4] = struct.pack("<I", 1 | os.getpid() << 8)
        print("held", flush=True)
        time.sleep(60)
    """, path, slot)
    try:
        assert holder.stdout.readline() == "held\n"
        # A stop-the-world pause completes while the look-up waits.
        t, answers, errors = paused_while_waiting(lambda: m.get(key))
        assert answers == [] and errors == []
    finally:
        holder.kill()
        holder.communicate()
    # The holder is gone: the waiter takes the slot over and finds no key.
    t.join(timeout=60)
    assert errors == [] and answers == [None]
    assert m.tombstones == 1 and len(m) == 0


# ================================================================ a clearer killed inside clear()

# The key-only map of HashMap and the map form of Universal (the same file,
# by another face): a child clears it and refills it, over and over.
CLEARER = """
    import os, sys, time, _quenzal as qz
    family, path, n, keys = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if family == "HashMap":
        m = qz.HashMap.open(path, n, 8, 0)
        refill = lambda: m.insert_many([(k.to_bytes(8, "little"), b"") for k in range(keys)])
    else:
        m = qz.Universal.open(path, n)
        refill = lambda: m.insert_many(range(keys))
    print("ready", flush=True)
    parent, end = os.getppid(), time.monotonic() + 300  # killed long before
    while os.getppid() == parent and time.monotonic() < end:
        m.clear()
        refill()
"""

# Inserts 200 keys from `first` on, then again and again until told to stop.
INSERTER = """
    import itertools, os, sys, time, _quenzal as qz
    family, path, n, first = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    if family == "HashMap":
        m = qz.HashMap.open(path, n, 8, 0)
        insert = lambda k: m.insert(k.to_bytes(8, "little"), b"")
    else:
        m = qz.Universal.open(path, n)
        insert = m.insert
    print("ready", flush=True)
    sys.stdin.readline()
    parent, end = os.getppid(), time.monotonic() + 300
    for i, k in enumerate(itertools.cycle(range(first, first + 200))):
        if i >= 200 and os.path.exists(path + ".stop") or os.getppid() != parent or time.monotonic() > end:
            break
        insert(k)
"""


@pytest.mark.parametrize("family", ["HashMap", "Universal"])
def test_a_clearer_killed_inside_clear_holds_no_one_up(qz, tmp_path, family):
    # A clear holds every slot before it empties them. Killed inside, the
    # clearer leaves half the map held under its pid. The next callers, in
    # two processes, take all of it back at once: neither waits on the other
    # past its bound (5 seconds) meanwhile, and every key stays stored at
    # most once.
    n, keys = 40_000, 2_000
    path = str(tmp_path / "map")
    if family == "HashMap":
        m = qz.HashMap(path, n, 8, 0)
        insert = lambda k: m.insert(k.to_bytes(8, "little"), b"")
        file = path
    else:
        m = qz.Universal(path, n)
        m.migrate_to("map")
        insert = m.insert
        (file,) = [str(p) for p in tmp_path.glob("map-*-map.bin")]
    clearer = spawn(CLEARER, family, path, n, keys)
    assert clearer.stdout.readline() == "ready\n"
    with open(file, "r+b") as f, mmap.mmap(f.fileno(), 0) as mm:
        words = memoryview(mm).cast("I")
        try:
            held = lambda: sum(1 for w in words[16::16] if w >> 8 == clearer.pid)
            assert killed_when([clearer], lambda: held() >= n // 2, lambda: (words[2], held()))
            dead = clearer.pid
            other = spawn(INSERTER, family, path, n, 10 ** 9)
            assert other.stdout.readline() == "ready\n"
            other.stdin.write("go\n")
            other.stdin.flush()
            for k in range(2 * 10 ** 9, 2 * 10 ** 9 + 200):
                insert(k)
            patience = Patience("the dead clearer's slots to be taken back")
            while left := [i for i, w in enumerate(words[16::16]) if w >> 8 == dead]:
                patience.wait(lambda: f"{len(left)} slots left, from {left[0]}")
        finally:
            open(path + ".stop", "w").close()
            words.release()
    finish(other)
    for k in range(keys):
        insert(k)
    assert len(m) == keys + 400

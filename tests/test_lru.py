"""LruCache: a least-recently-used cache in two files shared by path; its
refusals and texts, eviction order, argument types, processes sharing it,
killed writers, and waits on the writers' lock that let the interpreter go."""

import os
import signal
import struct
import threading
import time

import pytest

from helpers import finish, oserror, paused_while_waiting, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "cache")


def k(i, width=8):
    return i.to_bytes(width, "little")


def files(path):
    return [p for p in (path + ".lrumap.bin", path + ".lrulist.bin") if os.path.exists(p)]


# ================================================================ construction

@pytest.mark.parametrize("capacity, key_size, value_size, error, text", [
    (0, 8, 8, ValueError, "capacity must be at least one"),
    (4, 0, 8, ValueError, "key_size must be 1 to 44"),
    (4, 8, 0, ValueError, "value_size must be at least one byte"),
    (4, 45, 8, ValueError, "key_size must be 1 to 44"),
    (2 ** 29, 8, 8, ValueError, "capacity must be at most 536870911"),
    (4, 8, 2 ** 40, ValueError, "key_size + value_size and the links of an entry must fit in 32 bits"),
    (2 ** 32, 8, 8, OverflowError, "number too large to fit in target type"),
    (-1, 8, 8, OverflowError, "number too small to fit in target type"),
    (4, -1, 8, OverflowError, "can't convert negative int to unsigned"),
])
def test_construction_refusals_make_no_file(qz, path, capacity, key_size, value_size, error, text):
    with pytest.raises(error) as raised:
        qz.LruCache(path, capacity, key_size, value_size)
    assert type(raised.value) is error and str(raised.value).startswith(text)
    assert files(path) == []


@pytest.mark.parametrize("capacity, key_size, value_size, error, text", [
    (0, 8, 8, ValueError, "capacity must be at least one"),
    (4, 0, 8, ValueError, "key_size must be 1 to 44"),
    (4, 45, 8, ValueError, "key_size must be 1 to 44"),
    (4, 8, 8, OSError, "attaching to the cache: Map(IoError(NotFound))"),
])
def test_open_refusals(qz, path, capacity, key_size, value_size, error, text):
    with pytest.raises(error) as raised:
        qz.LruCache.open(path, capacity, key_size, value_size)
    assert type(raised.value) is error and str(raised.value) == text
    assert files(path) == []


def test_open_attaches_only(qz, path):
    c = qz.LruCache(path, 4, 8, 8)
    c.put(k(1), b"v" * 8)
    o = qz.LruCache.open(path, 4, 8, 8)
    assert o.get(k(1)) == b"v" * 8
    assert (o.capacity, o.key_size, o.value_size) == (4, 8, 8)
    os.unlink(path + ".lrulist.bin")
    assert oserror(qz.LruCache.open, path, 4, 8, 8) == "attaching to the cache: List(Region(IoError(NotFound)))"
    assert not os.path.exists(path + ".lrulist.bin")


@pytest.mark.parametrize("args, text", [
    ((4, 9, 8), "Map(LayoutMismatch)"),
    ((8, 8, 8), "Map(LayoutMismatch)"),   # 64 map slots against 32
    ((4, 8, 9), "List(Region(LayoutMismatch))"),
    ((3, 8, 8), "List(Region(LayoutMismatch))"),  # both maps have 32 slots
])
def test_a_second_process_attaches_with_the_same_numbers_only(qz, path, args, text):
    c = qz.LruCache(path, 4, 8, 8)
    c.put(k(1), b"a" * 8)
    out = finish(spawn("""
        import sys, _quenzal
        path, *nums = sys.argv[1:]
        nums = [int(n) for n in nums]
        for make, phrase in ((_quenzal.LruCache, "opening"), (_quenzal.LruCache.open, "attaching to")):
            try:
                make(path, *nums)
            except OSError as e:
                print(e)
        same = _quenzal.LruCache(path, 4, 8, 8)
        print(same.get((1).to_bytes(8, "little")))
    """, path, *args))
    assert out.splitlines() == [f"opening the cache: {text}", f"attaching to the cache: {text}", repr(b"a" * 8)]


def test_a_short_list_file_is_a_layout_mismatch(qz, path):
    qz.LruCache(path, 4, 8, 8)
    size = os.path.getsize(path + ".lrulist.bin")
    os.truncate(path + ".lrulist.bin", size - 8)
    assert oserror(qz.LruCache, path, 4, 8, 8) == "opening the cache: List(Region(LayoutMismatch))"
    assert oserror(qz.LruCache.open, path, 4, 8, 8) == "attaching to the cache: List(Region(LayoutMismatch))"
    assert os.path.getsize(path + ".lrulist.bin") == size - 8


# ================================================================ operations

@pytest.fixture
def c(qz, path):
    return qz.LruCache(path, 3, 8, 16)


def test_a_fresh_cache(qz, path, c):
    assert len(c) == 0 and repr(c) == "<quenzal.LruCache 0 of 3>"
    assert repr(qz.LruCache(path + "2", 100, 8, 8)) == "<quenzal.LruCache 0 of 100>"
    assert c.get(k(1)) is None and c.touch(k(1)) is False and c.remove(k(1)) is None
    assert k(1) not in c
    assert c.get_and_touch(k(1)) is None and c.get_many([k(1), k(2)]) == [None, None]


def test_put_replace_and_remove(c):
    v = [bytes([i]) * 16 for i in range(5)]
    assert [c.put(k(i), v[i]) for i in range(3)] == [False, False, False]
    assert c.put(k(0), v[4]) is True  # a present key on a full cache: nothing evicted
    assert len(c) == 3 and c.get_many([k(0), k(1), k(2)]) == [v[4], v[1], v[2]]
    assert c.put(k(3), v[3]) is False  # evicts 1, the least recently used
    assert c.get(k(1)) is None and k(1) not in c and k(3) in c
    assert c.remove(k(2)) == v[2] and c.remove(k(2)) is None
    assert c.put(k(4), v[4]) is False  # into the freed room: nothing evicted
    assert c.get_many([k(0), k(3), k(4)]) == [v[4], v[3], v[4]]
    assert repr(c) == "<quenzal.LruCache 3 of 3>"


@pytest.mark.parametrize("use, evicted", [
    ("get", 1),            # a read does not count as use
    ("in", 1),
    ("get_many", 1),
    ("get_and_touch", 2),  # a read that touches does
    ("touch", 2),
])
def test_which_key_goes_next(qz, path, use, evicted):
    c = qz.LruCache(path, 2, 8, 8)
    c.put(k(1), b"a" * 8)
    c.put(k(2), b"b" * 8)
    answer = {"get": lambda: c.get(k(1)), "in": lambda: k(1) in c, "get_many": lambda: c.get_many([k(1)]),
              "get_and_touch": lambda: c.get_and_touch(k(1)), "touch": lambda: c.touch(k(1))}[use]()
    assert answer in (b"a" * 8, True, [b"a" * 8])
    c.put(k(3), b"c" * 8)
    assert c.get(k(evicted)) is None
    assert c.get(k(3 - evicted)) is not None


def test_put_many_evicts_its_own_earliest_pairs(c):
    pairs = [(k(i), bytes([i]) * 16) for i in range(4)]
    assert c.put_many(pairs) == 4
    assert c.get_many([k(i) for i in range(4)]) == [None] + [bytes([i]) * 16 for i in range(1, 4)]
    assert c.put_many([]) == 0
    # A pair of the wrong widths raises, and none of the batch is put.
    assert oserror(c.put_many, [(k(7), b"x" * 16), (k(8), b"x" * 5)]) == \
        "inserting: WrongSize { expected: 16, found: 5 }"
    assert c.get(k(7)) is None and c.get(k(8)) is None


@pytest.mark.parametrize("call, text", [
    (lambda c: c.get(b"k" * 7), "reading: WrongSize { expected: 8, found: 7 }"),
    (lambda c: c.get_and_touch(b"k" * 9), "reading: WrongSize { expected: 8, found: 9 }"),
    (lambda c: c.get_many([k(1), b"k"]), "reading: WrongSize { expected: 8, found: 1 }"),
    (lambda c: c.touch(b""), "touching: WrongSize { expected: 8, found: 0 }"),
    (lambda c: c.put(k(1), b"v" * 5), "inserting: WrongSize { expected: 16, found: 5 }"),
    (lambda c: c.put(b"k", b"v"), "inserting: WrongSize { expected: 8, found: 1 }"),  # key first
    (lambda c: c.remove(b"k" * 3), "removing: WrongSize { expected: 8, found: 3 }"),
    (lambda c: b"k" * 3 in c, "looking up: WrongSize { expected: 8, found: 3 }"),
])
def test_width_mismatches_change_nothing(c, call, text):
    c.put(k(1), b"v" * 16)
    with pytest.raises(OSError) as raised:
        call(c)
    assert str(raised.value) == text
    assert len(c) == 1 and c.get(k(1)) == b"v" * 16


@pytest.mark.parametrize("call, name", [
    (lambda c: c.get(bytearray(8)), "key"),
    (lambda c: c.get_and_touch("12345678"), "key"),
    (lambda c: c.touch(memoryview(bytes(8))), "key"),
    (lambda c: c.put(bytearray(8), bytes(16)), "key"),
    (lambda c: c.put(bytes(8), bytearray(16)), "value"),
    (lambda c: c.remove(None), "key"),
    (lambda c: bytearray(8) in c, None),
])
def test_single_keys_and_values_must_be_bytes(c, call, name):
    with pytest.raises(TypeError) as raised:
        call(c)
    if name is not None:
        assert f"while processing '{name}'" in getattr(raised.value, "__notes__", [])


def test_batches_take_byte_strings_but_not_str(c):
    c.put(k(1), bytes(range(16)))
    assert c.get_many([bytearray(k(1)), list(k(1)), k(2)]) == [bytes(range(16)), bytes(range(16)), None]
    assert c.put_many([(bytearray(k(2)), list(range(16)))]) == 1 and c.get(k(2)) == bytes(range(16))
    for bad in ("keys", [k(1), "12345678"]):
        with pytest.raises(TypeError) as raised:
            c.get_many(bad)
        assert "Can't extract `str` to `Vec`" in str(raised.value)
    # Each pair is a 2-tuple; the whole batch is converted before any put.
    for pairs, error, text in (([(k(3), bytes(16)), (k(4), bytes(16), b"")], ValueError,
                                "expected tuple of length 2, but got tuple of length 3"),
                               ([(k(3), bytes(16)), [k(4), bytes(16)]], TypeError,
                                "'list' object is not an instance of 'tuple'")):
        with pytest.raises(error) as raised:
            c.put_many(pairs)
        assert str(raised.value) == text
    assert k(3) not in c


def test_with_block_answers_the_object_and_lets_exceptions_through(c):
    with pytest.raises(KeyError):
        with c as same:
            assert same is c
            same.put(k(1), bytes(16))
            raise KeyError("inside")
    assert c.__exit__(None, None, None) is False
    assert c.get(k(1)) == bytes(16)  # nothing closed


# ================================================================ processes

# A process that churns: random put/touch/remove/get_and_touch on 64 keys,
# values carrying (key, serial, check); it counts torn or foreign values.
CHURN = """
    import random, struct, sys, time, _quenzal
    path, seed, ops = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    c = _quenzal.LruCache(path, 32, 8, 24)
    def value(key, serial):
        return struct.pack("<QQQ", key, serial, (key * 0x9E3779B97F4A7C15 ^ serial) & 0xFFFFFFFFFFFFFFFF)
    def whole(key, v):
        kk, serial, check = struct.unpack("<QQQ", v)
        return kk == key and check == (key * 0x9E3779B97F4A7C15 ^ serial) & 0xFFFFFFFFFFFFFFFF
    rng = random.Random(seed)
    print("ready", flush=True)
    bad = 0
    end = time.monotonic() + 300  # the writers killed mid-churn are killed long before
    for n in range(ops):
        if time.monotonic() > end:
            break
        key = rng.randrange(64)
        kb = key.to_bytes(8, "little")
        op = rng.randrange(4)
        if op == 0:
            c.put(kb, value(key, rng.getrandbits(60)))
        elif op == 1:
            c.touch(kb)
        elif op == 2:
            v = c.remove(kb)
            bad += v is not None and not whole(key, v)
        else:
            v = c.get_and_touch(kb)
            bad += v is not None and not whole(key, v)
    print(bad)
"""

READER = """
    import os, struct, sys, time, _quenzal
    path = sys.argv[1]
    c = _quenzal.LruCache.open(path, 32, 8, 24)
    print("ready", flush=True)
    bad = 0
    parent, end = os.getppid(), time.monotonic() + 300  # until told, or the test is gone
    while not os.path.exists(path + ".stop") and os.getppid() == parent and time.monotonic() < end:
        for v, key in zip(c.get_many([i.to_bytes(8, "little") for i in range(64)]), range(64)):
            if v is not None:
                kk, serial, check = struct.unpack("<QQQ", v)
                bad += kk != key or check != (key * 0x9E3779B97F4A7C15 ^ serial) & 0xFFFFFFFFFFFFFFFF
    print(bad)
"""


def at_rest(c):
    found = c.get_many([k(i) for i in range(64)])
    assert len(c) == sum(v is not None for v in found) <= c.capacity


def test_processes_and_threads_share_one_cache(qz, path):
    c = qz.LruCache(path, 32, 8, 24)
    reader = spawn(READER, path)
    assert reader.stdout.readline() == "ready\n"
    writers = [spawn(CHURN, path, p, 1500) for p in range(3)]
    # Threads of this process beside them, on the same object.
    errors = []

    def churn(seed):
        try:
            import random
            rng = random.Random(seed)
            for _ in range(1500):
                key = rng.randrange(64)
                if rng.randrange(2):
                    c.put(k(key), struct.pack("<QQQ", key, 0, key * 0x9E3779B97F4A7C15 & 0xFFFFFFFFFFFFFFFF))
                else:
                    c.get_and_touch(k(key))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=churn, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [finish(w).splitlines()[-1] for w in writers] == ["0"] * 3
    open(path + ".stop", "w").close()
    try:
        assert finish(reader).strip() == "0"
    finally:
        os.unlink(path + ".stop")
    assert errors == []
    at_rest(c)
    for i in range(64):
        c.remove(k(i))
    assert len(c) == 0
    c.put_many([(k(100 + i), bytes(24)) for i in range(32)])
    assert all(v is not None for v in c.get_many([k(100 + i) for i in range(32)]))


def test_killed_writers_leave_a_whole_cache(qz, path):
    c = qz.LruCache(path, 32, 8, 24)
    reader = spawn(READER, path)
    assert reader.stdout.readline() == "ready\n"
    for kill in range(10):
        writer = spawn(CHURN, path, 100 + kill, 10 ** 9)
        assert writer.stdout.readline() == "ready\n"
        time.sleep(0.002 * (kill % 5))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
        writer.stderr.close()
        # The next writer gets the lock, from the dead holder if it held it.
        c.put(k(7), struct.pack("<QQQ", 7, 0, 7 * 0x9E3779B97F4A7C15 & 0xFFFFFFFFFFFFFFFF))
        at_rest(c)
    open(path + ".stop", "w").close()
    try:
        assert finish(reader).strip() == "0"
    finally:
        os.unlink(path + ".stop")


# ================================================================ waits on the writers' lock

# A helper that marks itself as the writers' lock holder (its pid in the
# anchor's payload, the list's lock word) and, with "odd", marks a change
# under way (the sequence word at header byte 48 odd); then stays.
HOLDER = """
    import mmap, os, struct, sys, time
    path, capacity, odd = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "odd"
    data_offset = (64 + 4 * (capacity + 2) + 7) // 8 * 8
    with open(path + ".lrulist.bin", "r+b") as f:
        mm = mmap.mmap(f.fileno(), 0)
        mm[data_offset:data_offset + 4] = struct.pack("<I", os.getpid())
        if odd:
            mm[48:52] = struct.pack("<I", struct.unpack("<I", mm[48:52])[0] | 1)
    print("held", flush=True)
    time.sleep(60)
"""


@pytest.mark.parametrize("odd, call", [
    (False, lambda c: c.put(k(2), bytes(8))),
    (False, lambda c: c.touch(k(1))),
    (True, lambda c: c.get(k(1))),
])
def test_a_wait_on_the_writers_lock_lets_the_interpreter_go(qz, path, odd, call):
    c = qz.LruCache(path, 4, 8, 8)
    c.put(k(1), b"a" * 8)
    holder = spawn(HOLDER, path, 4, "odd" if odd else "even")
    try:
        assert holder.stdout.readline() == "held\n"
        # A stop-the-world pause completes while the call waits.
        t, answers, errors = paused_while_waiting(lambda: call(c))
        assert answers == [] and errors == []
    finally:
        holder.kill()
        holder.communicate()
    # The holder is gone: the waiter takes the lock over and goes on.
    t.join(timeout=30)
    assert errors == [] and len(answers) == 1 and answers[0] in (False, True, b"a" * 8)
    assert c.get(k(1)) == b"a" * 8 and len(c) == len([x for x in c.get_many([k(1), k(2)]) if x])


def test_a_live_holder_past_the_bound_times_out(qz, path):
    c = qz.LruCache(path, 4, 8, 8)
    c.put(k(1), b"a" * 8)
    holder = spawn(HOLDER, path, 4, "odd")
    try:
        assert holder.stdout.readline() == "held\n"
        out = finish(spawn("""
            import sys, _quenzal
            c = _quenzal.LruCache.open(sys.argv[1], 4, 8, 8)
            key = (1).to_bytes(8, "little")
            for call in (lambda: c.put(key, bytes(8)), lambda: c.touch(key), lambda: c.get(key),
                         lambda: c.get_and_touch(key), lambda: key in c, lambda: c.remove(key)):
                try:
                    call()
                except OSError as e:
                    print(e)
        """, path, env={"QUENZAL_WAIT_BOUND_MS": "40"}))
    finally:
        holder.kill()
        holder.communicate()
    assert out.splitlines() == [
        "inserting: List(IoError(TimedOut))", "touching: List(IoError(TimedOut))",
        "reading: List(IoError(TimedOut))", "reading: List(IoError(TimedOut))",
        "looking up: List(IoError(TimedOut))", "removing: List(IoError(TimedOut))",
    ]
    assert c.get(k(1)) == b"a" * 8

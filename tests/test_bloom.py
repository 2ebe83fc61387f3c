"""Bloom filters: the blocked filter in a file shared by processes, and the
small in-memory filters."""

import os
import random
import signal
import subprocess
import threading
import time

import pytest

from helpers import (PAUSE, Patience, SharedCount, finish, killed_inside_a_reset, raised, refused_beside_resets, rounds,
                     run, spawn)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "seen")


# ================================================================ BloomFilter

def test_bloom_files_and_first_answers(qz, path):
    f = qz.BloomFilter(path, 1, 1)
    assert os.path.getsize(path + ".bloom.bin") == 64 and os.path.getsize(path + ".bits.bin") == 72
    assert not os.path.exists(path)  # the path itself is never opened
    assert (f.contains(b"x"), f.false_positive_rate) == (False, 0.0)
    assert repr(f) == "<quenzal.BloomFilter 1 bits, 1 hashes, about 0.0000 false positive>"
    f.insert(b"")
    assert b"anything" in f and f.false_positive_rate == 1.0
    g = qz.BloomFilter(path + ".100", 100, 3)
    assert os.path.getsize(path + ".100.bits.bin") == 80
    g.insert_many([b"%d" % i for i in range(500)])
    assert g.false_positive_rate <= 1.0  # divides by 100 bits, not 128
    h = qz.BloomFilter(path + ".more", 8, 40)  # more hashes than bits
    h.insert(b"k")
    assert b"k" in h


def test_bloom_trailing_slash_names_the_same_files(qz, tmp_path):
    base = str(tmp_path / "seen")
    qz.BloomFilter(base + "/", 64, 2).insert(b"a")
    assert b"a" in qz.BloomFilter.open(base, 64, 2)


def test_bloom_bulk_forms(qz, path):
    f = qz.BloomFilter(path, 9586, 7)
    assert f.insert_many([]) is None and f.contains_many([]) == []
    f.insert_many([b"a", bytearray(b"b"), [99]])
    assert f.contains_many([b"a", b"b", b"c", b"zz"]) == [True, True, True, False]
    assert f.contains_many([bytearray(b"a")]) == [True]
    with pytest.raises(TypeError):
        f.contains_many([b"a", "b"])
    with pytest.raises(TypeError):
        f.contains(bytearray(b"a"))
    f.clear()
    assert f.contains_many([b"a", b"b"]) == [False, False] and f.false_positive_rate == 0.0


@pytest.mark.parametrize("args, message", [
    ((1000, 0.01), (9586, 7)), ((10, 0.1), (64, 3)), ((1, 0.5), (64, 1)), ((1000000, 0.001), (14377588, 10)),
])
def test_bloom_suggest_config(qz, args, message):
    assert qz.BloomFilter.suggest_config(*args) == message


@pytest.mark.parametrize("call, message", [
    (lambda q, p: q.BloomFilter(p, 0, 3), "n_bits and n_hashes must both be at least one"),
    (lambda q, p: q.BloomFilter(p, 10, 0), "n_bits and n_hashes must both be at least one"),
    (lambda q, p: q.BloomFilter.suggest_config(0, 0.1), "n_items must be at least one"),
    (lambda q, p: q.BloomFilter.suggest_config(5, 1.0), "the false positive rate must lie between zero and one"),
])
def test_bloom_value_errors(qz, path, call, message):
    with pytest.raises(ValueError) as raised:
        call(qz, path)
    assert str(raised.value) == message


@pytest.mark.parametrize("path_text, message", [
    ("", "opening the filter: IoError(InvalidInput)"),
    ("/", "opening the filter: IoError(InvalidInput)"),
    ("x/..", "opening the filter: IoError(InvalidInput)"),
    ("a\0b", "opening the filter: IoError(InvalidInput)"),
])
def test_bloom_paths_without_a_name(qz, path_text, message):
    with pytest.raises(OSError) as raised:
        qz.BloomFilter(path_text, 64, 2)
    assert str(raised.value) == message
    with pytest.raises(OSError) as raised:
        qz.BloomFilter.open(path_text, 64, 2)
    assert str(raised.value) == message.replace("opening", "attaching to")


def test_bloom_attach_checks(qz, path):
    with pytest.raises(OSError, match=r"^attaching to the filter: IoError\(NotFound\)$"):
        qz.BloomFilter.open(path, 64, 2)
    assert os.listdir(os.path.dirname(path)) == []
    qz.BloomFilter(path, 64, 2)
    with pytest.raises(OSError, match=r"^opening the filter: LayoutMismatch$"):
        qz.BloomFilter(path, 64, 3)
    with pytest.raises(OSError, match=r"^attaching to the filter: LayoutMismatch$"):
        qz.BloomFilter.open(path, 128, 2)
    # A header without its bits: open refuses, the next constructor builds them.
    os.remove(path + ".bits.bin")
    with pytest.raises(OSError, match=r"^attaching to the filter: BitVec\(IoError\(NotFound\)\)$"):
        qz.BloomFilter.open(path, 64, 2)
    qz.BloomFilter(path, 64, 2).insert(b"back")
    assert b"back" in qz.BloomFilter.open(path, 64, 2)


@pytest.mark.parametrize("damage, message", [
    (lambda p: open(p + ".bloom.bin", "r+b").truncate(40), "attaching to the filter: LayoutMismatch"),
    (lambda p: open(p + ".bits.bin", "r+b").truncate(70), "attaching to the filter: BitVec(LayoutMismatch)"),
    (lambda p: _poke(p + ".bits.bin", 0, b"NOTAVEC!"), "attaching to the filter: BitVec(LayoutMismatch)"),
    (lambda p: _poke(p + ".bits.bin", 16, (2**62).to_bytes(8, "little")), "attaching to the filter: BitVec(LayoutMismatch)"),
    (lambda p: _poke(p + ".bloom.bin", 16, (5).to_bytes(4, "little")), "attaching to the filter: LayoutMismatch"),
])
def test_bloom_damaged_files(qz, path, damage, message):
    qz.BloomFilter(path, 256, 3)
    damage(path)
    with pytest.raises(OSError) as raised:
        qz.BloomFilter.open(path, 256, 3)
    assert str(raised.value) == message


def _poke(name, offset, data):
    with open(name, "r+b") as f:
        f.seek(offset)
        f.write(data)


def test_bloom_accuracy(qz, path):
    bits, hashes = qz.BloomFilter.suggest_config(1_000_000, 0.01)
    f = qz.BloomFilter(path, bits, hashes)
    for _ in range(10):
        keys = [os.urandom(16) for _ in range(100_000)]
        f.insert_many(keys)
    assert all(f.contains_many(keys))
    others = [os.urandom(16) for _ in range(1_000_000)]
    rate = sum(f.contains_many(others)) / len(others)
    assert rate <= 0.011
    assert abs(rate - f.false_positive_rate) <= 0.1 * f.false_positive_rate


def test_bloom_processes_share_inserts_and_clear(qz, path):
    f = qz.BloomFilter(path, 4096, 4)
    f.insert(b"mine")
    done = run("""
        import sys, _quenzal as q
        f = q.BloomFilter.open(sys.argv[1], 4096, 4)
        assert b"mine" in f and b"" not in f
        f.insert(b"")
        """, path)
    assert done.returncode == 0, done.stderr
    assert b"" in f
    assert run("import sys, _quenzal as q; q.BloomFilter(sys.argv[1], 4096, 4).clear()", path).returncode == 0
    assert b"mine" not in f and b"" not in f


# ================================================================ BlockedBloomFilter

@pytest.mark.parametrize("bits, blocks", [(1, 1), (512, 1), (513, 2), (11023, 22)])
def test_blocks_and_file_size(qz, path, bits, blocks):
    f = qz.BlockedBloomFilter(path, bits, 3)
    assert (f.blocks, f.hashes) == (blocks, 3)
    assert os.path.getsize(path) == 64 + 64 * blocks
    assert repr(f) == f"<quenzal.BlockedBloomFilter {blocks} blocks, 3 hashes>"


def test_items_and_bulk_forms(qz, path):
    f = qz.BlockedBloomFilter(path, 11023, 7)
    assert f.contains(b"a") is False and (b"a" in f) is False
    assert f.insert(b"a") is None
    assert f.insert(b"") is None
    assert f.insert_many([bytearray(b"b"), [99], b"d"]) == 3
    assert f.insert_many([]) == 0
    assert f.contains_many([b"a", b"", b"b", b"c", b"d"]) == [True] * 5
    assert f.contains_many([]) == []
    assert b"a" in f


@pytest.mark.parametrize("n", [1, 15, 16, 17, 31, 32, 33, 40, 1000])
def test_bulk_calls_answer_each_item_in_order(qz, path, n):
    # Runs shorter and longer than the bulk calls' look-ahead: every item of
    # an insert_many is found, and contains_many answers item by item as
    # contains does, in the order given.
    f = qz.BlockedBloomFilter(path, 1 << 16, 5)
    keys = [b"key-%d" % i for i in range(n)]
    f.insert_many(keys)
    assert f.contains_many(keys) == [True] * n
    probes = [k for pair in zip(keys, (b"other-%d" % i for i in range(n))) for k in pair]
    assert f.contains_many(probes) == [f.contains(k) for k in probes]
    assert sum(f.contains_many(probes[1::2])) < n / 2 + 1


@pytest.mark.parametrize("call, arg, message", [
    ("insert", "abc", "'str' object is not an instance of 'bytes'"),
    ("contains", bytearray(b"a"), "'bytearray' object is not an instance of 'bytes'"),
    ("insert_many", "ab", "Can't extract `str` to `Vec`"),
    ("contains_many", [b"a", "b"], None),
    ("insert_many", [b"a", [256]], None),
])
def test_bad_items_are_refused_before_anything_happens(qz, path, call, arg, message):
    f = qz.BlockedBloomFilter(path, 1000, 3)
    with pytest.raises((TypeError, OverflowError)) as raised:
        getattr(f, call)(arg)
    if message is not None:
        assert str(raised.value) == message
    assert f.contains(b"a") is False


@pytest.mark.parametrize("make, error, message", [
    (lambda q, p: q.BlockedBloomFilter(p, 0, 3), ValueError, "bits and hashes must both be at least one"),
    (lambda q, p: q.BlockedBloomFilter(p, 10, 0), ValueError, "bits and hashes must both be at least one"),
    (lambda q, p: q.BlockedBloomFilter.reset(p, 0, 3), ValueError, "bits and hashes must both be at least one"),
    (lambda q, p: q.BlockedBloomFilter.open(p, 10, 3), OSError, "attaching to the filter: IoError(NotFound)"),
    (lambda q, p: q.BlockedBloomFilter(p + "\0x", 10, 3), OSError, "opening the filter: IoError(InvalidInput)"),
    (lambda q, p: q.BlockedBloomFilter("", 10, 3), OSError, "opening the filter: IoError(InvalidInput)"),
])
def test_refusals_touch_no_file(qz, path, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, path)
    assert type(raised.value) is error and str(raised.value) == message
    assert not os.path.exists(path)


def test_attach_checks_geometry(qz, path):
    qz.BlockedBloomFilter(path, 600, 3).insert(b"k")
    with pytest.raises(OSError, match=r"^opening the filter: LayoutMismatch$"):
        qz.BlockedBloomFilter(path, 600, 4)
    with pytest.raises(OSError, match=r"^attaching to the filter: LayoutMismatch$"):
        qz.BlockedBloomFilter.open(path, 2000, 3)
    assert b"k" in qz.BlockedBloomFilter.open(path, 1000, 3)  # the same two blocks
    one = path + ".one"
    qz.BlockedBloomFilter(one, 5, 2)
    assert qz.BlockedBloomFilter.open(one, 0, 2).blocks == 1


def test_suggest(qz):
    assert qz.BlockedBloomFilter.suggest(1000, 0.01) == (11023, 7)
    assert qz.BlockedBloomFilter.suggest(0, 0.5) == (512, 1)
    assert qz.BlockedBloomFilter.suggest(1000000, 0.001) == (16534226, 10)
    for p in (0.0, 1.0, float("nan")):
        with pytest.raises(ValueError, match=r"^the false positive rate must be above zero and below one$"):
            qz.BlockedBloomFilter.suggest(10, p)


def test_clear_flush_and_with(qz, path):
    with qz.BlockedBloomFilter(path, 1000, 3) as f:
        f.insert(b"x")
        assert f.flush() is None
    assert b"x" in f  # leaving the block closed nothing
    f.clear()
    assert b"x" not in f


def test_reset_empties_for_every_handle_and_never_shrinks(qz, path):
    big = qz.BlockedBloomFilter(path, 512 * 100, 3)
    big.insert(b"x")
    small = qz.BlockedBloomFilter.reset(path, 10, 3)
    assert small.blocks == 1
    assert os.path.getsize(path) == 64 + 64 * 100
    assert raised(OSError, big.contains, b"x") == "looking up: LayoutMismatch"
    assert b"x" not in small
    small.insert(b"y")
    other = qz.BlockedBloomFilter.reset(path, 10, 3)
    assert b"y" not in small and b"y" not in other
    fresh = qz.BlockedBloomFilter.reset(path + ".new", 600, 2)
    assert fresh.blocks == 2


@pytest.mark.parametrize("first", ["open", "constructor"])
def test_a_reset_killed_part_way_is_finished_by_the_next_caller(qz, path, tmp_path, first):
    bits = 1 << 27  # 16 MiB: a reset takes long enough to be stopped inside
    old = qz.BlockedBloomFilter(path, bits, 3)
    old.insert_many([b"%d" % i for i in range(1000)])
    killed_inside_a_reset(f"qz.BlockedBloomFilter.reset(path, {bits}, 3)", path, str(tmp_path / "count"))
    met = qz.BlockedBloomFilter.open(path, bits, 3) if first == "open" else qz.BlockedBloomFilter(path, bits, 3)
    assert not any(met.contains_many([b"%d" % i for i in range(1000)]))  # emptied
    met.insert(b"after")
    assert b"after" in old


@pytest.mark.parametrize("call", ["open", "reset"])
def test_attaching_beside_another_processes_resets_waits_for_them(qz, path, tmp_path, call):
    qz.BlockedBloomFilter(path, 1 << 20, 3)
    assert refused_beside_resets(qz.BlockedBloomFilter, call, path, [1 << 20, 3], tmp_path / "stop",
                                 rounds(3000, 300)) == []


def test_accuracy_of_a_suggested_size(qz, path):
    bits, hashes = qz.BlockedBloomFilter.suggest(20000, 0.01)
    f = qz.BlockedBloomFilter(path, bits, hashes)
    keys = [os.urandom(16) for _ in range(20000)]
    f.insert_many(keys)
    assert all(f.contains_many(keys))
    others = [os.urandom(16) for _ in range(50000)]
    assert sum(f.contains_many(others)) / len(others) <= 0.01


def test_processes_share_inserts_clear_and_reset(qz, path):
    f = qz.BlockedBloomFilter(path, 4096, 4)
    f.insert(b"mine")
    done = run("""
        import sys, _quenzal as q
        f = q.BlockedBloomFilter.open(sys.argv[1], 4096, 4)
        assert b"mine" in f
        f.insert(b"theirs")
        """, path)
    assert done.returncode == 0, done.stderr
    assert b"theirs" in f
    assert run("import sys, _quenzal as q; q.BlockedBloomFilter(sys.argv[1], 4096, 4).clear()",
               path).returncode == 0
    assert b"mine" not in f and b"theirs" not in f
    f.insert(b"again")
    assert run("import sys, _quenzal as q; q.BlockedBloomFilter.reset(sys.argv[1], 4096, 4)",
               path).returncode == 0
    assert b"again" not in f


def test_lookups_survive_a_reset_to_one_block_and_back(qz, path):
    f = qz.BlockedBloomFilter(path, 512 * 1000, 3)
    stop = threading.Event()
    errors = []

    def look():  # a moment between looks: the resetting thread gets the processor
        while not stop.is_set():
            try:
                f.contains_many([b"a", b"b", b"c"])
            except OSError as e:  # refused while the file stands at one block
                if str(e) != "looking up: LayoutMismatch":
                    errors.append(e)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)
            time.sleep(PAUSE)

    t = threading.Thread(target=look)
    t.start()
    for _ in range(20):
        qz.BlockedBloomFilter.reset(path, 1, 3)
        qz.BlockedBloomFilter.reset(path, 512 * 1000, 3)
    stop.set()
    t.join()
    assert errors == []


GEOMETRIES = [((1 << 16, 4), (1 << 14, 4)), ((1 << 16, 2), (1 << 16, 8)), ((600, 3), (1 << 20, 5))]


@pytest.mark.parametrize("made, remade", GEOMETRIES)
def test_a_holder_from_before_a_reset_to_another_geometry_is_refused(qz, path, made, remade):
    """A holder opened before another process resets the filter to another
    size or hash count: every call of it is refused, none answered and then
    missed by the holders of the new filter, until a reset brings the filter
    back to the holder's geometry, which it then follows."""
    a = qz.BlockedBloomFilter(path, *made)
    a.insert(b"before")
    done = run("import sys, _quenzal as q; q.BlockedBloomFilter.reset(sys.argv[1], *map(int, sys.argv[2:]))",
               path, *remade)
    assert done.returncode == 0, done.stderr
    for call, context in [(lambda: a.insert(b"k"), "inserting"), (lambda: a.insert_many([b"k"]), "inserting"),
                          (lambda: a.contains(b"k"), "looking up"), (lambda: b"k" in a, "looking up"),
                          (lambda: a.contains_many([b"k"]), "looking up"), (a.clear, "clearing")]:
        assert raised(OSError, call) == f"{context}: LayoutMismatch"
    keys = [b"%d" % i for i in range(1000)]
    qz.BlockedBloomFilter.open(path, *remade).insert_many(keys)
    assert all(qz.BlockedBloomFilter.open(path, *remade).contains_many(keys))
    qz.BlockedBloomFilter.reset(path, *made)
    assert b"before" not in a
    a.insert_many(keys)
    assert all(qz.BlockedBloomFilter.open(path, *made).contains_many(keys))


INSERTER = """
import mmap, os, struct, sys, _quenzal as q
f = q.BlockedBloomFilter.open(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
with open(sys.argv[4], "r+b") as c:
    count = mmap.mmap(c.fileno(), 8)
stop = sys.argv[5]
print("go", flush=True)
n, why = 0, "stopped"
try:
    while n % 256 or not os.path.exists(stop):
        f.insert(b"k%d" % n)
        n += 1
        struct.pack_into("<Q", count, 0, n)
except OSError as e:
    why = str(e)
print(n, why, flush=True)
"""


@pytest.mark.parametrize("made, remade", GEOMETRIES[:2])
def test_inserts_after_a_reset_under_a_live_inserter_are_found_or_refused(qz, path, tmp_path, made, remade):
    """Another process inserts one key after another while this one resets
    the filter to another geometry: every insert it has acknowledged that
    began after the reset returned is found by the holders of the new
    filter, or it was refused."""
    qz.BlockedBloomFilter(path, *made)
    stop = tmp_path / "stop"
    with SharedCount(tmp_path / "count") as count:
        child = spawn(INSERTER, path, *made, tmp_path / "count", stop)
        assert child.stdout.readline() == "go\n", child.stderr.read()
        patience = Patience("the inserter's first keys")
        while count.value < 2000:
            patience.wait(lambda: f"{count.value} keys")
        qz.BlockedBloomFilter.reset(path, *remade)
        after = count.value + 1  # the first insert that began after the reset returned
        patience = Patience("the inserter to be refused or go on")
        while child.poll() is None and count.value < after + 2000:
            patience.wait(lambda: f"{count.value} keys")
        stop.touch()
        n, why = finish(child).split(maxsplit=1)
    assert why.strip() == "inserting: LayoutMismatch"
    keys = [b"k%d" % i for i in range(after, int(n))]
    assert all(qz.BlockedBloomFilter.open(path, *remade).contains_many(keys))


def test_observed_operations_are_counted(qz, path):
    f = qz.BlockedBloomFilter(path, 1000, 3)
    with f.observe() as reg:
        f.insert(b"a")
        f.contains_many([b"a", b"zz"])
        f.clear()
        qz.sidecar_scan_now()
        stats = reg.stats()
    # One insert, two look-ups (one absent); clear records nothing here.
    assert stats.op_kind_counts[:4] == [0, 1, 2, 0] and stats.ops_observed == 3


# ================================================================ both filters in files

@pytest.mark.parametrize("cls, bits, kills", [("BloomFilter", 500000, 20), ("BlockedBloomFilter", 200000, 5)])
def test_killed_inserters_leave_every_finished_batch(qz, path, tmp_path, cls, bits, kills):
    log = tmp_path / "done"
    child = f"""
        import sys, time, _quenzal as q
        f = q.{cls}(sys.argv[1], {bits}, 5)
        out = open(sys.argv[2], "a", buffering=1)
        n = int(sys.argv[3])
        end = time.monotonic() + 300  # killed long before
        for batch in range(10**6):
            if time.monotonic() > end:
                break
            f.insert_many([b"%d-%d-%d" % (n, batch, i) for i in range(100)])
            out.write("%d %d\\n" % (n, batch))
        """
    rng = random.Random(9)
    for n in range(kills):
        p = spawn(child, path, log, n)
        try:
            p.wait(timeout=0.15 + rng.random() * 0.3)
        except subprocess.TimeoutExpired:
            p.send_signal(signal.SIGKILL)
            p.wait()
    check = f"""
        import sys, _quenzal as q
        f = q.{cls}.open(sys.argv[1], {bits}, 5)
        for line in open(sys.argv[2]):
            n, batch = map(int, line.split())
            assert all(f.contains_many([b"%d-%d-%d" % (n, batch, i) for i in range(100)])), line
        """
    if log.exists():
        done = run(check, path, log)
        assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("cls, bits", [("BloomFilter", 200000), ("BlockedBloomFilter", 100000)])
def test_threads_and_processes_insert_disjoint_keys(qz, path, cls, bits):
    code = f"""
        import sys, threading, _quenzal as q
        f = q.{cls}(sys.argv[1], {bits}, 5)
        n = int(sys.argv[2])
        def work(t):
            for i in range(0, 2000, 100):
                f.insert_many([b"%d/%d/%d" % (n, t, j) for j in range(i, i + 100)])
        ts = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        """
    procs = [spawn(code, path, n) for n in range(4)]
    assert [p.wait(timeout=120) for p in procs] == [0] * 4, [p.stderr.read()[-2000:] for p in procs]
    f = getattr(qz, cls).open(path, bits, 5)
    assert all(f.contains_many([b"%d/%d/%d" % (n, t, i) for n in range(4) for t in range(4) for i in range(2000)]))


# ================================================================ TinyBloom and FineBloom

def test_tiny_worked_values(qz):
    t = qz.TinyBloom()
    assert (t.bits, t.set_bits, b"abc" in t) == (0, 0, False)
    t.insert(b"abc")
    assert (t.bits, t.set_bits, b"abc" in t) == (0x0040000040000060, 4, True)
    assert repr(t) == "<quenzal.TinyBloom 4 of 64 bits set>"
    assert qz.TinyBloom.suggested_capacity == 8 and qz.FineBloom.suggested_capacity == 32
    assert qz.TinyBloom.false_positive_rate(0) == 0.0
    assert abs(qz.TinyBloom.false_positive_rate(8) - 0.0240) < 1e-4


def test_tiny_travels_as_an_int(qz):
    keys = [os.urandom(5) for _ in range(8)]
    a = qz.TinyBloom(keys)
    b = qz.TinyBloom.from_bits(a.bits)
    probes = keys + [os.urandom(5) for _ in range(200)]
    assert a.contains_many(probes) == b.contains_many(probes)
    assert qz.TinyBloom.from_bits(0).bits == 0
    with pytest.raises(OverflowError):
        qz.TinyBloom.from_bits(2**64)
    with pytest.raises(OverflowError):
        qz.TinyBloom.false_positive_rate(-1)


@pytest.mark.parametrize("cls", ["TinyBloom", "FineBloom"])
def test_small_filters_keys(qz, cls):
    f = getattr(qz, cls)([b"abc", bytearray(b"x")])
    assert f.contains_many([b"abc", b"x"]) == [True, True]
    assert f.insert_many([b"a", b"b"]) == 2
    assert f.insert_many([]) == 0 and f.contains_many([]) == []
    with pytest.raises(TypeError):
        f.insert("abc")
    with pytest.raises(TypeError):
        f.insert(bytearray(b"q"))
    with pytest.raises(TypeError):
        f.insert_many("ab")
    with pytest.raises(TypeError):
        f.insert_many([b"ok", [1, 2]])
    assert b"ok" not in f  # the whole sequence is converted first
    with pytest.raises(TypeError):
        getattr(qz, cls)("abc")
    assert getattr(qz, cls)(None).contains(b"abc") is False


def test_fine_worked_values(qz):
    f = qz.FineBloom([b"abc"])
    assert repr(f) == "<quenzal.FineBloom>"
    assert b"abc" in f
    assert not hasattr(f, "bits") and not hasattr(qz.FineBloom, "from_bits")


@pytest.mark.parametrize("cls", ["TinyBloom", "FineBloom"])
def test_small_filters_under_eight_threads(qz, cls):
    f = getattr(qz, cls)()
    inserted, errors = [], []
    barrier = threading.Barrier(8)

    def work(t):
        barrier.wait()
        for i in range(300):
            key = b"%d-%d" % (t, i)
            try:
                if i % 2:
                    f.insert(key)
                    inserted.append(key)
                else:
                    f.contains(key)
            except RuntimeError as e:
                errors.append(str(e))

    ts = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert all(f.contains_many(inserted))

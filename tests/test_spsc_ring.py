"""SpscRing: items, bulk forms, refusals, files, processes and threads."""

import os
import struct
import subprocess
import time

import pytest

from helpers import UNDER_TSAN, Patience, push_numbers, rounds, spawn, together

ZERO = bytes(64)


@pytest.fixture
def ring(qz, ring_path):
    return qz.SpscRing(ring_path, 4)


def slot(item):
    return item + bytes(64 - len(item))


# ---------------------------------------------------------------- items

@pytest.mark.parametrize("item", [b"abc", b"", bytes(range(64)), b"\xff" * 63])
def test_an_item_pops_as_its_whole_slot(ring, item):
    assert ring.push(item) is True
    assert ring.pop() == slot(item)
    assert ring.pop() is None


def test_a_slot_is_zero_filled_after_a_shorter_item(ring):
    for _ in range(4):
        assert ring.push(b"\xff" * 64)
    for _ in range(4):
        ring.pop()
    assert ring.push(b"ab")  # reuses a slot that held 64 bytes of 0xff
    assert ring.pop() == slot(b"ab")


def test_full_is_an_answer_not_an_error(ring):
    assert [ring.push(bytes([i])) for i in range(5)] == [True, True, True, True, False]
    assert ring.pop() == slot(b"\x00")
    assert ring.push(b"\x05") is True
    assert [ring.pop()[0] for _ in range(4)] == [1, 2, 3, 5]


def test_an_item_too_long_raises_and_changes_nothing(ring):
    ring.push(b"a")
    with pytest.raises(OSError) as raised:
        ring.push(b"x" * 65)
    e = raised.value
    assert type(e) is OSError
    assert str(e) == "pushing: PayloadTooLarge"
    assert e.args == ("pushing: PayloadTooLarge",) and e.errno is None
    assert ring.pop() == slot(b"a")
    assert ring.pop() is None


def test_a_bytes_subclass_is_an_item(ring):
    ring.push(type("Blob", (bytes,), {})(b"q"))
    assert ring.pop() == slot(b"q")


@pytest.mark.parametrize("method, argument, note", [
    ("push", "abc", "'str' object is not an instance of 'bytes'"),
    ("push", bytearray(b"x"), "'bytearray' object is not an instance of 'bytes'"),
    ("push_buffer", bytearray(b"x"), "'bytearray' object is not an instance of 'bytes'"),
])
def test_single_items_must_be_bytes(ring, method, argument, note):
    with pytest.raises(TypeError) as raised:
        getattr(ring, method)(argument, *([1] if method == "push_buffer" else []))
    assert str(raised.value) == note
    assert raised.value.__notes__ == [f"while processing '{'item' if method == 'push' else 'data'}'"]
    assert ring.pop() is None


# ---------------------------------------------------------------- bulk forms

def test_push_many_stops_where_the_ring_is_full(ring):
    assert ring.push_many([bytes([i]) for i in range(6)]) == 4
    assert [item[0] for item in ring.pop_many(10)] == [0, 1, 2, 3]
    assert ring.push_many([]) == 0


def test_push_many_takes_any_byte_string(ring):
    assert ring.push_many([bytearray(b"x"), [120], (121,)]) == 3
    assert ring.pop_many(3) == [slot(b"x"), slot(b"x"), slot(b"y")]


def test_push_many_with_an_item_too_long_pushes_nothing(ring):
    with pytest.raises(OSError) as raised:
        ring.push_many([b"a", b"x" * 65, b"b"])
    assert str(raised.value) == "pushing: PayloadTooLarge"
    assert ring.pop_many(10) == []


def test_push_many_converts_everything_first(ring):
    with pytest.raises(TypeError) as raised:
        ring.push_many([b"a", "b"])
    assert str(raised.value) == "Can't extract `str` to `Vec`"
    assert raised.value.__notes__ == ["while processing 'items'"]
    with pytest.raises(TypeError) as raised:
        ring.push_many("ab")
    assert str(raised.value) == "Can't extract `str` to `Vec`"
    assert ring.pop() is None


@pytest.mark.parametrize("data, item_len, pushed, items", [
    (b"0123456789", 4, 3, [b"0123", b"4567", b"89"]),
    (b"", 4, 0, []),
    (b"x" * 50, 100, 1, [b"x" * 50]),
    (bytes(range(64)) * 6, 64, 4, [bytes(range(64))] * 4),  # stops at full
])
def test_push_buffer(ring, data, item_len, pushed, items):
    assert ring.push_buffer(data, item_len) == pushed
    assert ring.pop_many(10) == [slot(i) for i in items]


@pytest.mark.parametrize("data, item_len, exc, text", [
    (b"", 0, ValueError, "item_len must not be zero"),
    (b"abc", 0, ValueError, "item_len must not be zero"),
    (b"x" * 80, 100, OSError, "pushing: PayloadTooLarge"),
])
def test_push_buffer_refusals_push_nothing(ring, data, item_len, exc, text):
    with pytest.raises(exc) as raised:
        ring.push_buffer(data, item_len)
    assert type(raised.value) is exc and str(raised.value) == text
    assert ring.pop() is None


def test_pop_buffer_and_pop_many(ring):
    assert ring.pop_buffer(10) == (b"", 0)
    assert ring.pop_many(10) == []
    ring.push_many([b"a", b"b", b"c"])
    assert ring.pop_buffer(0) == (b"", 0)
    assert ring.pop_many(0) == []
    data, count = ring.pop_buffer(10)
    assert count == 3 and data == slot(b"a") + slot(b"b") + slot(b"c")
    ring.push_many([b"d", b"e"])
    assert ring.pop_buffer(1) == (slot(b"d"), 1)
    assert ring.pop_buffer(2**64 - 1) == (slot(b"e"), 1)  # no room is reserved past a ring's worth


# ---------------------------------------------------------------- the object

def test_getters_repr_and_context_manager(qz, ring, ring_path):
    assert (ring.capacity, ring.payload_size) == (4, 64)
    assert repr(ring) == "<quenzal.SpscRing capacity=4>"
    with pytest.raises(KeyError):
        with ring as r:
            assert r is ring
            r.push(b"kept")
            raise KeyError("goes through")
    assert ring.__exit__(None, None, None) is False
    assert ring.pop() == slot(b"kept")  # leaving the block closed nothing


def test_constructor_and_open_answer_distinct_handles(qz, ring_path):
    made = qz.SpscRing(ring_path, 8)
    first, second = qz.SpscRing.open(ring_path, 8), qz.SpscRing.open(ring_path, 8)
    assert type(made) is type(first) is type(second) is qz.SpscRing
    assert first is not second
    made.push(b"shared")
    assert second.pop() == slot(b"shared")


@pytest.mark.parametrize("capacity", [0, 1, 3, 6, 2**64 - 1])
def test_capacity_must_be_a_power_of_two(qz, tmp_path, capacity):
    path = str(tmp_path / "r")
    with pytest.raises(ValueError) as raised:
        qz.SpscRing(path, capacity)
    assert str(raised.value) == "capacity must be pow2 >= 2"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("capacity, text", [
    (0, "LayoutMismatch"), (1, "LayoutMismatch"), (3, "LayoutMismatch"), (6, "LayoutMismatch"),
    (2**64 - 1, "IoError(InvalidData)"),   # the length does not fit a signed 64-bit size
])
def test_open_has_no_capacity_rule_of_its_own(qz, tmp_path, capacity, text):
    path = str(tmp_path / "r")
    with pytest.raises(OSError) as raised:
        qz.SpscRing.open(path, capacity)
    expected_missing = "IoError(InvalidData)" if text == "IoError(InvalidData)" else "IoError(NotFound)"
    assert str(raised.value) == "attaching to the ring: " + expected_missing
    qz.SpscRing(path, 4)
    with pytest.raises(OSError) as raised:
        qz.SpscRing.open(path, capacity)
    assert str(raised.value) == "attaching to the ring: " + text


OPEN_FAILURES = [
    # (made with, how it is reached, capacity, text)
    (None, "open", 4, "attaching to the ring: IoError(NotFound)"),
    (8, "open", 16, "attaching to the ring: LayoutMismatch"),   # file too short
    (8, "open", 4, "attaching to the ring: LayoutMismatch"),    # header capacity differs
    (8, "new", 4, "opening the ring: LayoutMismatch"),
    (8, "new", 16, "opening the ring: LayoutMismatch"),
    (None, "new", 2**62, "opening the ring: IoError(InvalidInput)"),
    (None, "open", 2**62, "attaching to the ring: IoError(InvalidData)"),
]


@pytest.mark.parametrize("made, how, capacity, text", OPEN_FAILURES)
def test_opening_failures(qz, ring_path, made, how, capacity, text):
    if made is not None:
        qz.SpscRing(ring_path, made)
    make = qz.SpscRing if how == "new" else qz.SpscRing.open
    with pytest.raises(OSError) as raised:
        make(ring_path, capacity)
    assert type(raised.value) is OSError
    assert str(raised.value) == text


def test_a_file_of_another_kind_is_a_layout_mismatch(qz, ring_path):
    with open(ring_path, "wb") as f:
        f.write(b"not a ring".ljust(4 * 64 + 192, b"\0"))
    with pytest.raises(OSError) as raised:
        qz.SpscRing.open(ring_path, 4)
    assert str(raised.value) == "attaching to the ring: LayoutMismatch"


def test_a_nul_byte_in_the_path(qz, tmp_path):
    for make, context in ((qz.SpscRing, "opening the ring"), (qz.SpscRing.open, "attaching to the ring")):
        with pytest.raises(OSError) as raised:
            make(str(tmp_path / "a\0b"), 4)
        assert str(raised.value) == f"{context}: IoError(InvalidInput)"


def test_a_symbolic_link_at_the_path_is_never_followed(qz, tmp_path, ring_path):
    victim = tmp_path / "victim"
    os.symlink(victim, ring_path)
    for make, context in ((qz.SpscRing, "opening the ring"), (qz.SpscRing.open, "attaching to the ring")):
        with pytest.raises(OSError) as raised:
            make(ring_path, 4)
        assert str(raised.value) == f"{context}: IoError(FilesystemLoop)"
    assert sorted(os.listdir(tmp_path)) == ["ring.bin"]   # nothing made through the link, nothing left


@pytest.fixture
def small_tmpfs(tmp_path):
    """An 8 MiB tmpfs mounted on a scratch directory; skips where mounting is not permitted."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(tmp_path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("this process may not mount a tmpfs: " + mounted.stderr.strip())
    yield tmp_path
    subprocess.run(["umount", "-l", str(tmp_path)], check=True)


def test_a_full_file_system_is_an_error_and_leaves_nothing_behind(fresh_python, small_tmpfs):
    # In a fresh interpreter: a process killed by the full file system must
    # not take the test run with it.
    done = fresh_python(f"""
    import os, _quenzal as q
    path = {str(small_tmpfs / "ring.bin")!r}
    try:
        q.SpscRing(path, 2**18)   # 16 MiB on 8
    except OSError as e:
        print(e)
    print(os.listdir({str(small_tmpfs)!r}))
    q.SpscRing(path, 2**16)       # 4 MiB still fits
    print(os.listdir({str(small_tmpfs)!r}))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["opening the ring: IoError(StorageFull)", "[]", "['ring.bin']"]


def test_the_path_must_be_a_str(qz, tmp_path):
    with pytest.raises(TypeError) as raised:
        qz.SpscRing(tmp_path / "r", 4)
    assert str(raised.value) == "'PosixPath' object is not an instance of 'str'"
    assert raised.value.__notes__ == ["while processing 'path'"]


def test_indices_wrap_past_two_to_the_64(qz, ring_path):
    qz.SpscRing(ring_path, 4)
    start = 2**64 - 3
    with open(ring_path, "r+b") as f:  # head at 64 and tail at 128, little-endian
        f.seek(64)
        f.write(struct.pack("<Q", start))
        f.seek(128)
        f.write(struct.pack("<Q", start))
    ring = qz.SpscRing.open(ring_path, 4)
    moved = []
    for round_ in range(5):
        assert ring.push_many([bytes([round_, i]) for i in range(4)]) == 4
        assert ring.push(b"x") is False
        moved += ring.pop_many(10)
    assert moved == [slot(bytes([r, i])) for r in range(5) for i in range(4)]
    with open(ring_path, "rb") as f:
        f.seek(64)
        head = struct.unpack("<Q", f.read(8))[0]
        f.seek(128)
        tail = struct.unpack("<Q", f.read(8))[0]
    assert head == tail == (start + 20) % 2**64


# ---------------------------------------------------------------- processes

# Each side sleeps a moment when the ring is full (or empty) for it, and
# gives up after five minutes of a peer that stopped.
PRODUCER = """
import struct, sys, time, _quenzal
path, total, batch = sys.argv[1], int(sys.argv[2]), 256
ring = _quenzal.SpscRing(path, 1024)
sent = 0
deadline = time.monotonic() + 300
while sent < total:
    n = min(batch, total - sent)
    data = b"".join(struct.pack("<Q", i) for i in range(sent, sent + n))
    pushed = ring.push_buffer(data, 8)
    sent += pushed
    if not pushed:
        assert time.monotonic() < deadline, ("the consumer stopped", sent)
        time.sleep(0.0002)
print("sent", sent)
"""

CONSUMER = """
import struct, sys, time, _quenzal
path, total = sys.argv[1], int(sys.argv[2])
ring = _quenzal.SpscRing(path, 1024)
expected = 0
pad = bytes(56)
deadline = time.monotonic() + 300
while expected < total:
    data, count = ring.pop_buffer(512)
    if not count:
        assert time.monotonic() < deadline, ("the producer stopped", expected)
        time.sleep(0.0002)
    for k in range(count):
        piece = data[k * 64:(k + 1) * 64]
        value = struct.unpack_from("<Q", piece)[0]
        if value != expected or piece[8:] != pad:
            print("out of order at", expected, "got", value)
            sys.exit(1)
        expected += 1
print("received", expected, ring.pop())
"""


def test_a_million_items_between_two_processes(ring_path):
    total = rounds(1_000_000, 100_000)
    consumer = spawn(CONSUMER, ring_path, total)
    producer = spawn(PRODUCER, ring_path, total)
    out_p, err_p = producer.communicate(timeout=600)
    out_c, err_c = consumer.communicate(timeout=600)
    assert producer.returncode == 0, err_p
    assert consumer.returncode == 0, out_c + err_c
    assert out_p.split() == ["sent", str(total)]
    assert out_c.split() == ["received", str(total), "None"]


def test_items_wait_in_the_file_for_a_later_process(fresh_python, ring_path):
    pushed = fresh_python(f"""
        import _quenzal
        ring = _quenzal.SpscRing({ring_path!r}, 8)
        print(ring.push_many([b"one", b"two", b"three"]))
    """)
    assert pushed.stdout.strip() == "3", pushed.stderr
    popped = fresh_python(f"""
        import _quenzal
        ring = _quenzal.SpscRing.open({ring_path!r}, 8)
        print([item.rstrip(bytes(1)) for item in ring.pop_many(10)])
    """)
    assert popped.stdout.strip() == "[b'one', b'two', b'three']", popped.stderr


def test_many_processes_race_to_create_one_ring(ring_path):
    code = "import _quenzal, sys; r = _quenzal.SpscRing(sys.argv[1], 16); print(r.capacity)"
    procs = [spawn(code, ring_path) for _ in range(6)]
    outs = [p.communicate(timeout=120) for p in procs]
    assert all(p.returncode == 0 for p in procs), outs
    assert [o.strip() for o, _ in outs] == ["16"] * 6
    assert sorted(os.listdir(os.path.dirname(ring_path))) == ["ring.bin"]


# ---------------------------------------------------------------- threads

def test_one_producer_thread_and_one_consumer_thread_share_an_object(qz, ring_path):
    ring = qz.SpscRing(ring_path, 64)
    total = 200_000
    received = []

    # A side that finds the ring full (or empty) sleeps a moment: the other
    # gets the processor on a busy machine.
    def consume():
        patience = Patience("items to pop")
        while len(received) < total:
            data, count = ring.pop_buffer(64)
            if not count:
                patience.wait(lambda: f"{len(received)} of {total} popped")
            received.extend(struct.unpack_from("<Q", data, k * 64)[0] for k in range(count))

    together(lambda: push_numbers(ring.push, total), consume)
    assert received == list(range(total))


# The threads copy payloads into and out of the same slots at once, by
# design: ThreadSanitizer rightly reports that race, so this test alone is
# left out of its run; every other run keeps it.
@pytest.mark.skipif(UNDER_TSAN, reason="races on payload copies by design: the contract is broken on purpose")
def test_threads_misusing_one_object_never_touch_memory_outside_the_ring(qz, ring_path):
    # Several pushers and poppers at once break the protocol (items may be
    # lost or repeated) but must not crash or write outside the ring.
    qz.SpscRing(ring_path, 8)
    ring_len = 8 * 64 + 192
    canary = bytes(range(256)) * 16
    with open(ring_path, "ab") as f:  # a longer file: only the ring is mapped
        f.write(canary)
    ring = qz.SpscRing.open(ring_path, 8)
    end = time.monotonic() + 2  # each thread stops by itself: none waits for another
    errors = []

    def hammer(kind):
        try:
            while time.monotonic() < end:
                if kind == 0:
                    ring.push_many([b"\xaa" * 64] * 4)
                elif kind == 1:
                    for item in ring.pop_many(8):
                        assert len(item) == 64
                elif kind == 2:
                    ring.push_buffer(b"\xbb" * 640, 64)
                else:
                    data, count = ring.pop_buffer(8)
                    assert len(data) == 64 * count
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    together(*[lambda k=k: hammer(k % 4) for k in range(8)])
    assert errors == []
    with open(ring_path, "rb") as f:
        content = f.read()
    assert len(content) == ring_len + len(canary)
    assert content[ring_len:] == canary
    magic, capacity, slot_size = struct.unpack_from("<QQQ", content, 0)
    assert (magic, capacity, slot_size) == (0x5350534300000001, 8, 64)
    assert content[24:28] == b"CSPS"  # the form word, an SpscRing's own
    assert content[28:64] == bytes(36) and content[72:128] == bytes(56) and content[136:192] == bytes(56)

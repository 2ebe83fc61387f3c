"""Errors to exceptions: the classes, their arguments, and the texts of
structure and I/O failures."""

import errno
import os

import pytest

from helpers import oserror, plant_foreign


@pytest.mark.parametrize("cls", ["OSError", "ValueError", "TypeError", "RuntimeError", "KeyError",
                                 "OverflowError", "Lagged", "Contended", "WrongLane"])
def test_pending_error_raises_its_class_with_one_text(qz, probe, cls):
    expected = getattr(qz, cls) if hasattr(qz, cls) else getattr(__import__("builtins"), cls)
    with pytest.raises(BaseException) as raised:
        probe.raise_as(cls, "what happened")
    e = raised.value
    assert type(e).__name__ == cls
    if cls in ("Lagged", "Contended", "WrongLane"):
        # the probe makes its own copies of the module's classes
        assert type(e).__module__ == "quenzal" and type(e).__bases__ == (Exception,)
        assert type(e).__doc__ == expected.__doc__
    else:
        assert type(e) is expected
    assert e.args == ("what happened",)


def test_os_error_carries_no_number(probe):
    with pytest.raises(OSError) as raised:
        probe.raise_as("OSError", "opening the ring: IoError(NotFound)")
    e = raised.value
    assert type(e) is OSError  # never FileNotFoundError, whatever the text says
    assert (e.errno, e.strerror, e.filename) == (None, None, None)
    assert str(e) == "opening the ring: IoError(NotFound)"


def test_overflow_without_text(probe):
    with pytest.raises(OverflowError) as raised:
        probe.overflow_without_text()
    assert raised.value.args == () and str(raised.value) == ""


@pytest.mark.parametrize("call, exc, text", [
    (lambda p: p.refuse("value", "capacity must be pow2 >= 2"), ValueError, "capacity must be pow2 >= 2"),
    (lambda p: p.refuse("overflow", "count too large"), OverflowError, "count too large"),
    (lambda p: p.refuse_result(0), ValueError, "capacity must not be zero"),
])
def test_an_engines_refusal_raises_as_a_bad_argument(probe, call, exc, text):
    with pytest.raises(exc) as raised:
        call(probe)
    assert type(raised.value) is exc and raised.value.args == (text,)
    assert not hasattr(raised.value, "__notes__")
    assert probe.refuse("none", "") == 7 and probe.refuse_result(4) == 8  # no refusal: the value


def test_structured_forms_of_io_failures(probe):
    assert probe.os_failure(errno.ENOENT) == (
        'Os { code: 2, kind: NotFound, message: "' + os.strerror(errno.ENOENT) + '" }')
    assert probe.os_failure(errno.EACCES) == (
        'Os { code: 13, kind: PermissionDenied, message: "' + os.strerror(errno.EACCES) + '" }')
    assert probe.message_failure('say "hi"\n') == 'Custom { kind: InvalidInput, error: "say \\"hi\\"\\n" }'
    assert probe.size_failure("/tmp/r", 0, 256) == (
        'Custom { kind: InvalidData, error: SizeMismatch { path: "/tmp/r", on_disk: 0, requested: 256 } }')


def test_io_failure_as_os_error(probe):
    with pytest.raises(OSError) as raised:
        probe.raise_os_failure(errno.ENOENT)
    assert str(raised.value) == (
        'reading: Os { code: 2, kind: NotFound, message: "' + os.strerror(errno.ENOENT) + '" }')
    assert type(raised.value) is OSError


def test_the_one_formatted_context(probe):
    assert probe.context_text(3) == "reading path 3"


# A size or width no file of the family can have is a bad argument: the
# constructor (or open, or reset) raises ValueError before any file is made,
# never the OSError of a damaged or mismatched file.
@pytest.mark.parametrize("make, text", [
    (lambda q, p: q.HashMap(p, 16, 0, 8), "assertion failed: key_size >= 1 && key_size + value_size <= 48"),
    (lambda q, p: q.HashMap.open(p, 16, 8, 41), "assertion failed: key_size >= 1 && key_size + value_size <= 48"),
    (lambda q, p: q.Region(p, 0, 16), "capacity must be at least one"),
    (lambda q, p: q.Region(p, 8, 0), "slot_size must be at least one byte"),
    (lambda q, p: q.Region(p, 8, 2 ** 32), "slot_size must fit in 32 bits"),
    (lambda q, p: q.Region(p, 8, 16, alignment=3), "alignment must be a power of two"),
    (lambda q, p: q.Region(p, 2 ** 32 - 1, 16), "capacity must be < u32::MAX"),
    (lambda q, p: q.LinkedList(p, 1, 8), "capacity must be at least two (the anchor and one node)"),
    (lambda q, p: q.LinkedList.open(p, 8, 0), "element_size must be at least one byte"),
    (lambda q, p: q.FrameRegion(p, 12, 8), "block_size must be a multiple of 8, at least 8"),
    (lambda q, p: q.FrameRegion(p, 64, 0), "block_count must be at least one"),
    (lambda q, p: q.FrameRegion.open(p, 64, 2 ** 32 - 1), "block_count must be < u32::MAX"),
    (lambda q, p: q.Vec(p, 0, 8), "capacity must be at least one"),
    (lambda q, p: q.Vec(p, 8, 0), "element_size must be at least one byte"),
    (lambda q, p: q.Vec.open(p, 8, 8, alignment=3), "alignment must be a power of two"),
    (lambda q, p: q.Vec(p, 2 ** 62, 8), "4611686018427387904 elements of 8 bytes do not fit a signed 64-bit length"),
    (lambda q, p: q.Slab(p, 8, 2 ** 32), "element_size must fit in 32 bits"),
    (lambda q, p: q.Stack(p, 8, 8, alignment=2 ** 32), "alignment must fit in 32 bits"),
    (lambda q, p: q.Arena(p, 0), "capacity_bytes must be at least one"),
    (lambda q, p: q.Arena.open_read_only(p, 2 ** 40), "capacity_bytes must be at most 1099511627775"),
    (lambda q, p: q.Deque(p, 16, 2 ** 32 - 4), "element_size must fit in 32 bits once rounded up to 8"),
    (lambda q, p: q.Deque(p, 16, 8, alignment=2 ** 32), "alignment must fit in 32 bits"),
    (lambda q, p: q.LruCache(p, 16, 0, 8), "key_size must be 1 to 44"),
    (lambda q, p: q.LruCache(p, 16, 45, 8), "key_size must be 1 to 44"),
    (lambda q, p: q.LruCache.open(p, 16, 8, 0), "value_size must be at least one byte"),
    (lambda q, p: q.LruCache(p, 2 ** 29, 8, 8), "capacity must be at most 536870911"),
    (lambda q, p: q.LruCache(p, 16, 8, 2 ** 32), "key_size + value_size and the links of an entry must fit in 32 bits"),
    (lambda q, p: q.BTreeMap(p, 16, 0, 8), "a map needs keys of at least one byte"),
    (lambda q, p: q.BTreeMap.open(p, 16, 8, 2 ** 32), "a map holds keys and values of at most 4294967295 bytes"),
    (lambda q, p: q.BlockedBloomFilter(p, 0, 3), "bits and hashes must both be at least one"),
    (lambda q, p: q.BlockedBloomFilter.reset(p, 4096, 0), "bits and hashes must both be at least one"),
    (lambda q, p: q.Cell(p, 0), "value_size must be at least one"),
    (lambda q, p: q.Cell.open(p, 53), "a value here is at most 52 bytes, got 53"),
    (lambda q, p: q.LazyValue(p, 57), "a value here is at most 56 bytes, got 57"),
])
def test_a_size_no_file_can_have_is_a_bad_argument(qz, tmp_path, make, text):
    with pytest.raises(ValueError) as raised:
        make(qz, str(tmp_path / "structure"))
    assert type(raised.value) is ValueError and str(raised.value) == text
    assert os.listdir(tmp_path) == []


# No error text names the path, in the families whose texts carry what the
# file road says: what it says of the file there is given by its kind
# alone, and a size mismatch by its sizes.
@pytest.mark.parametrize("make, kind, at, text", [
    ("PubSub", "text", "p",
     "opening the pubsub ring: Custom { kind: InvalidData, error: SizeMismatch { on_disk: 14, requested: 4224 } }"),
    ("PubSub", "empty", "p", "opening the pubsub ring: Kind(TimedOut)"),
    ("PubSub", "fifo", "p", "opening the pubsub ring: Kind(TimedOut)"),
    ("PubSub", "text", "p.building", "opening the pubsub ring: Kind(AlreadyExists)"),
    ("PubSub", None, "..", "opening the pubsub ring: Kind(InvalidInput)"),
    ("Deque", "empty", "p", 'opening the deque: Io("timed out")'),
    ("Deque", "fifo", "p", 'opening the deque: Io("timed out")'),
    ("Deque", "text", "p.building", 'opening the deque: Io("entity already exists")'),
    ("Deque", None, "..", 'opening the deque: Io("invalid input parameter")'),
    ("NotifierSet", "text", "p.notify.bin.building", 'opening the notifier set: Io(AlreadyExists, "entity already exists")'),
    ("NotifierSet", "fifo", "p.notify.bin.building", 'opening the notifier set: Io(AlreadyExists, "entity already exists")'),
    ("LanedMap", "text", "p/lanes.claims.building", "claims file: entity already exists"),
    ("LanedMap", "symlink", "p/lanes.claims.building", "claims file: entity already exists"),
])
def test_errors_that_carry_the_roads_words_name_no_path(qz, tmp_path, make, kind, at, text):
    if kind:
        os.makedirs(os.path.dirname(tmp_path / at), exist_ok=True)
        plant_foreign(kind, str(tmp_path / at))
    p = str(tmp_path / ("p" if kind else at))
    args = {"PubSub": (64,), "Deque": (8, 8), "NotifierSet": (), "LanedMap": (2, 16)}[make]
    assert oserror(getattr(qz, make), p, *args) == text

"""The slot pools: Region and its buffer views, LinkedList, FrameRegion."""

import gc
import io
import os
import signal
import struct
import sys
import time
import zlib

import pytest

from helpers import ended_unreaped, finish, finish_all, oserror, run, spawn, together, what_stands_at


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "region.bin")


@pytest.fixture
def region(qz, path):
    return qz.Region(path, 4, 16)


def write_at(region, offset, data):
    """Writes through a buffer requested writable (as struct.pack_into asks)."""
    struct.pack_into(f"{len(data)}s", region, offset, data)


# ================================================================ Region

# ---------------------------------------------------------------- the pool

def test_allocations_are_counted_and_handed_out_in_order(qz, path):
    region = qz.Region(path, 3, 4)
    assert len(region) == 0
    assert [region.allocate(bytes([i]) * 4) for i in range(3)] == [0, 1, 2]
    assert len(region) == 3
    assert [region.get(i) for i in range(3)] == [b"\x00" * 4, b"\x01" * 4, b"\x02" * 4]
    assert oserror(region.allocate, b"abcd") == "allocating a slot: Full"
    assert len(region) == 3


@pytest.mark.parametrize("size", [15, 17, 0])
def test_a_value_of_another_length_takes_no_slot(region, size):
    assert oserror(region.allocate, b"v" * size) == "allocating a slot: PayloadTooLarge"
    assert oserror(region.set, 0, b"v" * size) == "writing a slot: PayloadTooLarge"
    assert len(region) == 0
    assert region.get(0) == bytes(16)


def test_get_and_set_work_on_any_slot_and_leave_the_count(region):
    assert region.get(3) == bytes(16)
    region.set(3, b"s" * 16)
    assert region.get(3) == b"s" * 16
    assert len(region) == 0
    assert region.allocate(b"a" * 16) == 0


@pytest.mark.parametrize("index", [4, 4294967295])
def test_an_index_past_the_pool(region, index):
    assert oserror(region.get, index) == "reading a slot: InvalidPtr"
    # the index is refused before the value's length
    assert oserror(region.set, index, b"short") == "writing a slot: InvalidPtr"


@pytest.mark.parametrize("index, text", [(-1, "number too small to fit in target type"),
                                          (2**32, "number too large to fit in target type")])
def test_an_index_outside_32_bits_is_a_conversion_error(region, index, text):
    for call in (lambda: region.get(index), lambda: region.set(index, bytes(16))):
        with pytest.raises(OverflowError) as raised:
            call()
        assert str(raised.value) == text
        assert raised.value.__notes__ == ["while processing 'index'"]


@pytest.mark.parametrize("value", ["a" * 16, bytearray(16), None])
def test_a_value_must_be_bytes(region, value):
    for call in (lambda: region.allocate(value), lambda: region.set(99, value)):
        with pytest.raises(TypeError) as raised:
            call()
        assert raised.value.__notes__ == ["while processing 'value'"]
    assert len(region) == 0


# ---------------------------------------------------------------- the file

MISMATCH = "opening the region: LayoutMismatch"
SHORT = "opening the region: IoError(InvalidData)"


@pytest.mark.parametrize("args, kwargs, refusal", [
    ((8, 16), {"alignment": 64}, None),
    ((8, 16), {"alignment": 128}, None),  # 64 + 32 rounds up to 128 either way
    ((8, 16), {"alignment": 64, "tag": 1}, MISMATCH),
    ((8, 12), {"alignment": 64}, MISMATCH),
    ((8, 16), {}, MISMATCH),  # the data would start at 96, not 128
    ((7, 16), {"alignment": 64}, MISMATCH),
    ((8, 16), {"alignment": 256}, SHORT),  # the data would start at 256: past the file's end
])
def test_a_second_constructor_must_name_the_files_layout(qz, path, args, kwargs, refusal):
    first = qz.Region(path, 8, 16, alignment=64)
    first.allocate(b"k" * 16)
    if refusal is None:
        again = qz.Region(path, *args, **kwargs)
        assert len(again) == 1 and again.get(0) == b"k" * 16
    else:
        assert oserror(qz.Region, path, *args, **kwargs) == refusal


@pytest.mark.parametrize("args, kwargs, text", [
    ((0, 16), {}, "capacity must be at least one"),
    ((8, 0), {}, "slot_size must be at least one byte"),
    ((8, 16), {"alignment": 3}, "alignment must be a power of two"),
    ((8, 16), {"alignment": 0}, "alignment must be a power of two"),
    ((8, 16), {"alignment": 2**32}, "alignment must fit in 32 bits"),
    ((2**32 - 1, 16), {}, "capacity must be < u32::MAX"),
    ((8, 2**32), {}, "slot_size must fit in 32 bits"),
    ((2**31, 16), {}, "64 + 4 * capacity, rounded up to the alignment, must fit in 32 bits"),
])
def test_geometry_rule(qz, path, args, kwargs, text):
    with pytest.raises(ValueError) as raised:
        qz.Region(path, *args, **kwargs)
    assert str(raised.value) == text
    assert not os.path.exists(path)


def test_file_length_and_data_offset(qz, path):
    region = qz.Region(path, 10, 24, alignment=64)
    assert os.path.getsize(path) == 128 + 10 * 24
    region.set(0, b"\xab" * 24)
    with open(path, "rb") as f:
        assert f.read()[128:152] == b"\xab" * 24


def test_opening_failures(qz, path, tmp_path):
    with open(path, "wb") as f:
        f.write(b"x" * 50)
    assert oserror(qz.Region, path, 4, 16) == "opening the region: IoError(InvalidData)"
    samples = struct.pack("<512d", *range(512))  # long enough, and no region
    with open(path, "wb") as f:
        f.write(samples)
    assert oserror(qz.Region, path, 16, 64) == "opening the region: IoError(TimedOut)"
    with open(path, "rb") as f:
        assert f.read() == samples
    assert oserror(qz.Region, str(tmp_path / "a\0b"), 4, 16) == "opening the region: IoError(InvalidInput)"
    assert oserror(qz.Region, str(tmp_path / "no" / "dir"), 4, 16) == "opening the region: IoError(NotFound)"


@pytest.mark.parametrize("offset, word, fmt", [(24, 9, "<Q"), (64 + 4 * 0, 77, "<I")])
def test_a_free_list_naming_no_slot_is_refused(qz, path, offset, word, fmt):
    region = qz.Region(path, 4, 8)
    for _ in range(4):
        region.allocate(bytes(8))
    with open(path, "r+b") as f:  # give slot 0 back by hand: head 0, link end
        f.seek(24)
        f.write(struct.pack("<Q", (1 << 32) | 0))
        f.seek(64)
        f.write(struct.pack("<I", 0xFFFFFFFF))
        f.seek(offset)
        f.write(struct.pack(fmt, word))
    assert oserror(region.allocate, bytes(8)) == "allocating a slot: LayoutMismatch"
    assert 0 <= len(region) <= 4


def test_getters_repr_and_context_manager(qz, path):
    with qz.Region(path, 3, 5) as region:
        assert region.capacity == 3
        assert repr(region) == "<quenzal.Region capacity=3 slot_size=5 bytes=15>"
        assert region.__exit__(None, None, None) is False
    region.allocate(b"12345")  # __exit__ closed nothing


# ---------------------------------------------------------------- buffer views

def test_a_view_is_read_only_bytes_over_every_slot(region):
    view = memoryview(region)
    assert (view.format, view.itemsize, view.ndim, view.nbytes, view.readonly) == ("B", 1, 1, 64, True)
    region.set(1, b"z" * 16)
    assert view[16:32] == b"z" * 16
    with pytest.raises(TypeError):
        view[0] = 1


def test_a_writable_request_gets_a_writable_view(region):
    write_at(region, 32, b"w" * 16)
    assert region.get(2) == b"w" * 16
    assert io.BytesIO(b"r" * 20).readinto(region) == 20
    assert region.get(0) == b"r" * 16 and region.get(1) == b"r" * 4 + bytes(12)
    assert memoryview(region)[32:48] == b"w" * 16


def test_writes_through_a_view_are_seen_by_another_process(qz, path, fresh_python):
    region = qz.Region(path, 4, 8)
    write_at(region, 8, b"crossing")
    done = fresh_python(f"""
        import _quenzal as qz
        r = qz.Region({path!r}, 4, 8)
        assert r.get(1) == b"crossing", r.get(1)
        import struct
        struct.pack_into("8s", r, 0, b"answered")
    """)
    assert done.returncode == 0, done.stderr
    assert region.get(0) == b"answered"


def test_a_view_outlives_with_and_del(qz, path):
    with qz.Region(path, 2, 4) as region:
        region.set(1, b"live")
        view = memoryview(region)
    del region
    gc.collect()
    assert view[4:8] == b"live"
    assert view.obj is not None


def test_views_taken_and_released_leave_no_reference_behind(region):
    before = sys.getrefcount(region)
    views = [memoryview(region) for _ in range(100)]
    assert sys.getrefcount(region) == before + 100
    for v in views:
        v.release()
    del views
    assert sys.getrefcount(region) == before
    region.set(0, b"q" * 16)  # the object is free for every kind of call


class CallsBack:
    """An index whose conversion runs while the region's call holds it."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 0


def test_a_request_while_a_call_is_inside_is_refused(region):
    def take_view():
        with pytest.raises(RuntimeError) as raised:
            memoryview(region)
        assert str(raised.value) == "Already borrowed"
    assert region.get(CallsBack(take_view)) == bytes(16)
    memoryview(region).release()


def test_a_release_while_a_call_is_inside_is_reported(region, unraisable):
    view = memoryview(region)
    assert region.get(CallsBack(view.release)) == bytes(16)
    assert len(unraisable) == 1
    assert type(unraisable[0]) is RuntimeError and str(unraisable[0]) == "Already borrowed"


# ================================================================ LinkedList

@pytest.fixture
def list_path(tmp_path):
    return str(tmp_path / "list.bin")


def v(text, size=8):
    return text.encode().ljust(size, b"\0")


def test_both_ends(qz, list_path):
    nodes = qz.LinkedList(list_path, 8, 8)
    assert [nodes.push_back(v("a")), nodes.push_back(v("b")), nodes.push_front(v("c"))] == [1, 2, 3]
    assert len(nodes) == 3
    assert nodes.pop_front() == v("c")
    assert nodes.pop_back() == v("b")
    assert len(nodes) == 1
    assert nodes.get(1) == v("a")
    assert nodes.pop_back() == v("a")
    assert nodes.pop_front() is None and nodes.pop_back() is None
    assert len(nodes) == 0


def test_capacity_counts_the_anchor(qz, list_path):
    with pytest.raises(ValueError, match=r"^capacity must be at least two \(the anchor and one node\)$"):
        qz.LinkedList(list_path, 1, 8)
    nodes = qz.LinkedList(list_path, 2, 8)
    nodes.push_back(v("only"))
    assert oserror(nodes.push_back, v("more")) == "adding at the back: Region(Full)"
    assert oserror(nodes.push_front, v("more")) == "adding at the front: Region(Full)"
    assert len(nodes) == 1


def test_remove_any_node_and_its_index_comes_back_first(qz, list_path):
    nodes = qz.LinkedList(list_path, 8, 8)
    for x in "abc":
        nodes.push_back(v(x))
    assert nodes.remove(2) == v("b")
    assert nodes.push_front(v("d")) == 2
    assert [nodes.pop_front() for _ in range(3)] == [v("d"), v("a"), v("c")]


@pytest.mark.parametrize("index", [0, 2, 5, 8, 2**32 - 1])
def test_an_index_not_linked_is_refused_and_nothing_changes(qz, list_path, index):
    nodes = qz.LinkedList(list_path, 8, 8)
    for x in "abc":
        nodes.push_back(v(x))
    nodes.remove(2)
    assert oserror(nodes.remove, index) == "removing a node: InvalidHandle"
    assert len(nodes) == 2
    assert [nodes.pop_front(), nodes.pop_front(), nodes.pop_front()] == [v("a"), v("c"), None]


@pytest.mark.parametrize("index", [0, 8, 2**32 - 1])
def test_get_refuses_the_anchor_and_indices_past_the_pool(qz, list_path, index):
    nodes = qz.LinkedList(list_path, 8, 8)
    assert oserror(nodes.get, index) == "reading a node: InvalidHandle"


def test_push_back_many_keeps_what_went_in(qz, list_path):
    nodes = qz.LinkedList(list_path, 3, 4)
    assert nodes.push_back_many([b"1111", bytearray(b"2222")]) == [1, 2]
    nodes.pop_front()
    nodes.pop_front()
    assert oserror(nodes.push_back_many, [b"aaaa", b"bbbb", b"cccc"]) == "adding at the back: Region(Full)"
    assert len(nodes) == 2
    assert oserror(nodes.push_back_many, [b"x"]) == "adding at the back: Region(PayloadTooLarge)"
    with pytest.raises(TypeError) as raised:
        nodes.push_back_many("abcd")
    assert str(raised.value) == "Can't extract `str` to `Vec`"


@pytest.mark.parametrize("size", [7, 9])
def test_a_value_of_another_length(qz, list_path, size):
    nodes = qz.LinkedList(list_path, 4, 8)
    assert oserror(nodes.push_back, b"x" * size) == "adding at the back: Region(PayloadTooLarge)"
    assert oserror(nodes.push_front, b"x" * size) == "adding at the front: Region(PayloadTooLarge)"
    with pytest.raises(TypeError) as raised:
        nodes.push_back("x" * 8)
    assert raised.value.__notes__ == ["while processing 'value'"]
    assert len(nodes) == 0


def test_layout_of_a_node(qz, list_path):
    qz.LinkedList(list_path, 4, 10)
    # link offset 12, slot size 20, slot alignment 4: data at round_up(64 + 16, 4)
    assert os.path.getsize(list_path) == 80 + 4 * 20
    with pytest.raises(ValueError, match="^element_size must be at least one byte$"):
        qz.LinkedList(list_path, 4, 0)


def test_files_are_shared_and_never_reset(qz, list_path):
    first = qz.LinkedList(list_path, 8, 8, tag=7)
    first.push_back(v("kept"))
    assert qz.LinkedList(list_path, 8, 8, tag=7).pop_front() == v("kept")
    first.push_back(v("again"))
    assert qz.LinkedList.open(list_path, 8, 8, tag=7).get(1) == v("again")
    assert oserror(qz.LinkedList, list_path, 8, 8) == "opening the list: Region(LayoutMismatch)"
    assert oserror(qz.LinkedList.open, list_path, 8, 16, tag=7) == "attaching to the list: Region(LayoutMismatch)"


def test_open_failures(qz, list_path):
    assert oserror(qz.LinkedList.open, list_path, 4, 8) == "attaching to the list: Region(IoError(NotFound))"


# A Region with the geometry of LinkedList(path, 8, 16): 24-byte slots whose
# data starts at 96.
def region_beside_a_list(qz, path, first_slot):
    region = qz.Region(path, 8, 24)
    if first_slot is not None:
        region.allocate(first_slot)
    return region


@pytest.mark.parametrize("first_slot", [None, b"R" * 24, bytes(24)],
                         ids=["nothing allocated", "slot 0 written", "slot 0 zeros"])
def test_a_list_never_takes_a_regions_file(qz, list_path, first_slot):
    region = region_beside_a_list(qz, list_path, first_slot)
    with open(list_path, "rb") as f:
        before = f.read()
    assert oserror(qz.LinkedList, list_path, 8, 16) == "opening the list: Region(LayoutMismatch)"
    assert oserror(qz.LinkedList.open, list_path, 8, 16) == "attaching to the list: Region(LayoutMismatch)"
    with open(list_path, "rb") as f:
        assert f.read() == before
    assert region.allocate(b"n" * 24) == (0 if first_slot is None else 1)


def test_a_region_never_takes_a_lists_file(qz, list_path):
    nodes = qz.LinkedList(list_path, 8, 16)
    nodes.push_back(v("first", 16))
    with open(list_path, "rb") as f:
        before = f.read()
    assert oserror(qz.Region, list_path, 8, 24) == "opening the region: LayoutMismatch"
    with open(list_path, "rb") as f:
        assert f.read() == before
    assert nodes.pop_front() == v("first", 16)


def test_a_pool_and_a_graph_never_take_each_others_files(qz, tmp_path):
    """A graph keeps its nodes and edges in pools of 16-byte slots with tag 0,
    the very layout a Region of that slot size makes: each file says whose
    it is, so neither attaches to the other's, and each goes on as it was."""
    graph = qz.Graph(str(tmp_path / "g"), 8, 8)
    assert graph.add_node(7) == 0
    nodes = str(tmp_path / "g.nodes.bin")
    with open(nodes, "rb") as f:
        before = f.read()
    assert oserror(qz.Region, nodes, 8, 16) == "opening the region: LayoutMismatch"
    assert oserror(qz.LinkedList, nodes, 8, 8) == "opening the list: Region(LayoutMismatch)"
    with open(nodes, "rb") as f:
        assert f.read() == before
    assert graph.add_node(9) == 1

    pools = [qz.Region(str(tmp_path / "h.nodes.bin"), 8, 16), qz.Region(str(tmp_path / "h.edges.bin"), 8, 16)]
    pools[0].allocate(b"R" * 16)
    assert oserror(qz.Graph, str(tmp_path / "h"), 8, 8) == "opening the graph: Region(LayoutMismatch)"
    assert pools[0].allocate(b"S" * 16) == 1


def as_the_previous_release_left_it(path):
    """Clears the header word (offset 12) where lists and regions now say
    which they are: the previous release left it zero."""
    with open(path, "r+b") as f:
        f.seek(12)
        f.write(bytes(4))


def test_lists_of_the_previous_release_still_open(qz, list_path):
    nodes = qz.LinkedList(list_path, 8, 16)
    for x in "ab":
        nodes.push_back(v(x, 16))
    del nodes
    as_the_previous_release_left_it(list_path)
    assert qz.LinkedList.open(list_path, 8, 16).get(1) == v("a", 16)
    again = qz.LinkedList(list_path, 8, 16)
    assert len(again) == 2
    assert [again.pop_front(), again.pop_front(), again.pop_front()] == [v("a", 16), v("b", 16), None]


def test_regions_of_the_previous_release_still_open(qz, path):
    region = qz.Region(path, 8, 24)
    region.allocate(b"R" * 24)
    del region
    as_the_previous_release_left_it(path)
    again = qz.Region(path, 8, 24)
    assert again.get(0) == b"R" * 24
    assert again.allocate(b"S" * 24) == 1
    assert oserror(qz.LinkedList, path, 8, 16) == "opening the list: Region(LayoutMismatch)"


@pytest.mark.parametrize("offset, word", [(16, 0), (24, 0)], ids=["nothing handed out", "anchor on the free list"])
def test_a_damaged_pool_never_hands_the_anchor_out(qz, list_path, offset, word):
    """A list whose pool reads as if its anchor (slot 0) were free is
    refused at the push that would take it, and the anchor is not written."""
    nodes = qz.LinkedList(list_path, 8, 8)
    nodes.push_back(v("kept"))
    with open(list_path, "r+b") as f:
        f.seek(offset)
        f.write(struct.pack("<Q", word))
        f.seek(96)  # slot 0: 64 + 4 × 8 bytes of header and links
        anchor = f.read(16)
    assert oserror(nodes.push_back, v("new")) == "adding at the back: Region(LayoutMismatch)"
    with open(list_path, "rb") as f:
        f.seek(96)
        assert f.read(16) == anchor
    assert nodes.pop_front() == v("kept")


def test_list_getters_repr_and_context_manager(qz, list_path):
    with qz.LinkedList(list_path, 5, 3) as nodes:
        nodes.push_back(b"abc")
        assert (nodes.capacity, nodes.element_size) == (5, 3)
        assert repr(nodes) == "<quenzal.LinkedList len=1 capacity=5>"
        assert nodes.__exit__(None, None, None) is False
    assert nodes.get(1) == b"abc"


def test_threads_of_one_process_share_a_list(qz, list_path):
    nodes = qz.LinkedList(list_path, 64, 8)
    popped = []

    def work(t):
        for i in range(2000):
            if i % 2 == 0:
                try:
                    nodes.push_back(struct.pack("<HxxI", t, i))
                except OSError as e:
                    assert str(e) == "adding at the back: Region(Full)"
            else:
                got = nodes.pop_front()
                if got is not None:
                    popped.append(got)

    together(*[lambda t=t: work(t) for t in range(4)])
    rest = drain_from_both_ends(nodes)
    assert len(set(popped + rest)) == len(popped + rest)


def drain_from_both_ends(nodes):
    out = []
    n = len(nodes)
    while True:
        got = nodes.pop_front() if len(out) % 2 == 0 else nodes.pop_back()
        if got is None:
            break
        out.append(got)
    assert len(out) == n
    return out


# A worker of `rounds` < 0 goes on until it is killed, five minutes at most.
LIST_WORKER = """
    import struct, sys, threading, time, zlib, _quenzal as qz
    path, me, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    nodes = qz.LinkedList(path, 128, 16)
    end = time.monotonic() + 300
    def element(t, i):
        body = struct.pack("<HHI", me, t, i)
        return body + struct.pack("<Q", zlib.crc32(body))
    def work(t):
        i = 0
        while i < rounds or (rounds < 0 and time.monotonic() < end):
            try:
                if i % 3 == 2:
                    nodes.pop_front() if i % 2 else nodes.pop_back()
                elif i % 2:
                    nodes.push_front(element(t, i))
                else:
                    nodes.push_back(element(t, i))
            except OSError as e:
                assert str(e).endswith("Region(Full)"), e
            i += 1
            if i == 100 and t == 0:
                print("running", flush=True)
    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    print("done", flush=True)
"""


def test_processes_and_threads_with_one_killed_leave_a_whole_list(qz, list_path):
    nodes = qz.LinkedList(list_path, 128, 16)
    doomed = spawn(LIST_WORKER, list_path, 9, -1)
    assert doomed.stdout.readline().strip() == "running"
    workers = [spawn(LIST_WORKER, list_path, p, 1500) for p in range(3)]
    time.sleep(0.1)
    doomed.send_signal(signal.SIGKILL)
    doomed.wait(timeout=30)  # reaped: its lock can be taken over
    for out in finish_all(workers):  # no thread of theirs raised either
        assert out.split()[-1] == "done"
    # The workers may have finished before the kill, leaving the doomed one's
    # half-done change (a slot taken or unlinked, not yet linked or given
    # back) and its lock: len, read before anything else takes the lock,
    # repairs that change and counts exactly the nodes linked.
    counted = len(nodes)
    started = time.monotonic()
    first = nodes.pop_front()  # the lock comes back within its bound
    assert time.monotonic() - started < 6
    assert first is not None
    rest = [first] + drain_from_both_ends(nodes)
    assert len(rest) == counted
    assert len(nodes) == 0
    assert len(set(rest)) == len(rest)
    for element in rest:
        assert struct.unpack("<Q", element[8:])[0] == zlib.crc32(element[:8])


# A pusher whose copies are long (elements of a quarter mebibyte) spends
# most of its time inside a push, between taking its slot and linking it.
LIST_PUSHER = """
import sys, time, _quenzal as qz
path, size = sys.argv[1], int(sys.argv[2])
nodes = qz.LinkedList(path, 4, size)
elements = [bytes([b]) * size for b in (1, 2, 3)]
end = time.monotonic() + 300  # killed long before
i = 0
while time.monotonic() < end:
    if i % 4 < 2:
        nodes.push_back(elements[i % 3])
    else:
        nodes.pop_front()
    i += 1
    if i == 20:
        print("ready", flush=True)
"""


def test_len_read_first_after_a_kill_counts_what_a_drain_finds(qz, tmp_path):
    size = 1 << 18
    for round_ in range(4):
        paths = [str(tmp_path / f"list{round_}.{p}") for p in range(8)]
        pushers = [spawn(LIST_PUSHER, path, size) for path in paths]
        try:
            for proc in pushers:
                assert proc.stdout.readline() == "ready\n"
            time.sleep(0.02)
        finally:
            for proc in pushers:
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=60)
        for path in paths:
            nodes = qz.LinkedList(path, 4, size)
            counted = len(nodes)  # before anything else takes the dead pusher's lock
            drained = drain_from_both_ends(nodes)
            assert (counted, len(nodes)) == (len(drained), 0), path
            assert all(e == e[:1] * size and e[0] in (1, 2, 3) for e in drained)


def test_a_pusher_killed_and_not_yet_waited_for_gives_the_list_up_at_once(qz, tmp_path):
    # Killed inside long pushes (most of its time holds the lock) and left
    # unreaped: a zombie, which kill(pid, 0) still finds, holds nothing.
    size = 1 << 18
    paths = [str(tmp_path / f"list.{p}") for p in range(4)]
    pushers = [spawn(LIST_PUSHER, path, size) for path in paths]
    for proc in pushers:
        assert proc.stdout.readline() == "ready\n"
    time.sleep(0.02)
    for proc in pushers:
        proc.send_signal(signal.SIGKILL)
    for proc in pushers:
        ended_unreaped(proc)
    for path in paths:
        nodes = qz.LinkedList(path, 4, size)
        drained = drain_from_both_ends(nodes)  # raised IoError(TimedOut) at the bound
        assert all(e == e[:1] * size and e[0] in (1, 2, 3) for e in drained)
        assert nodes.push_back(b"\x04" * size) is not None


# ================================================================ FrameRegion

@pytest.fixture
def frames(qz, path):
    return qz.FrameRegion(path, 64, 8)


# ---------------------------------------------------------------- the pool

def test_blocks_are_handed_out_in_order_then_newest_freed_first(frames):
    assert [frames.allocate() for _ in range(9)] == [0, 1, 2, 3, 4, 5, 6, 7, None]
    assert frames.free(6) is None
    assert frames.allocate() == 6
    frames.free(3)
    frames.free(5)
    assert [frames.allocate(), frames.allocate(), frames.allocate()] == [5, 3, None]


def test_write_read_and_take(frames):
    payload = bytes(range(64))
    i = frames.write_new(payload)
    assert frames.read_block(i, 64) == payload
    frames.write_block(i, b"head")
    assert frames.read_block(i, 8) == b"head" + payload[4:8]
    assert frames.take_block(i, 10) == b"head" + payload[4:10]
    # the block is on the free list now: its first 4 bytes are the old head
    assert frames.read_block(i, 8) == struct.pack("<I", 0xFFFFFFFF) + payload[4:8]
    assert frames.allocate() == i


@pytest.mark.parametrize("call, args, text", [
    ("write_new", (b"x" * 65,), "the payload is longer than a block"),
    ("write_block", (0, b"x" * 65), "the payload is longer than a block"),
    ("read_block", (0, 65), "the length asked for is longer than a block"),
    ("take_block", (0, 65), "the length asked for is longer than a block"),
])
def test_lengths_past_a_block_are_refused_before_anything(frames, call, args, text):
    frames.allocate()
    with pytest.raises(ValueError) as raised:
        getattr(frames, call)(*args)
    assert str(raised.value) == text
    assert frames.allocate() == 1  # nothing taken, nothing given back


def test_a_payload_of_a_whole_block(frames):
    assert frames.write_new(b"\xee" * 64) == 0
    assert frames.read_block(0, 64) == b"\xee" * 64


def test_an_index_past_the_pool_touches_nothing(frames):
    assert frames.read_block(8, 4) == b""
    assert frames.take_block(2**32 - 1, 64) == b""
    assert frames.write_block(8, b"nowhere") is None
    assert frames.free(8) is None
    assert frames.allocate() == 0


def test_repeats_the_pool_can_tell_are_ignored(frames):
    frames.allocate()
    frames.free(5)  # never handed out
    frames.free(0)
    frames.free(0)  # already the first free block
    assert [frames.allocate(), frames.allocate()] == [0, 1]


def test_write_new_answers_none_when_exhausted(qz, path):
    frames = qz.FrameRegion(path, 8, 2)
    assert [frames.write_new(b"a"), frames.write_new(b"b"), frames.write_new(b"c")] == [0, 1, None]


@pytest.mark.parametrize("call, args, name, exc", [
    ("write_new", ("text",), "payload", TypeError),
    ("write_block", (0, bytearray(1)), "payload", TypeError),
    ("free", (-1,), "index", OverflowError),
    ("read_block", (2**32, 1), "index", OverflowError),
    ("take_block", (0, -1), "length", OverflowError),
])
def test_arguments_are_converted_first(frames, call, args, name, exc):
    with pytest.raises(exc) as raised:
        getattr(frames, call)(*args)
    assert raised.value.__notes__ == [f"while processing '{name}'"]
    assert frames.allocate() == 0


# ---------------------------------------------------------------- the file

@pytest.mark.parametrize("block_size, block_count, text", [
    (12, 8, "block_size must be a multiple of 8, at least 8"),
    (0, 8, "block_size must be a multiple of 8, at least 8"),
    (64, 0, "block_count must be at least one"),
    (64, 2**32 - 1, "block_count must be < u32::MAX"),
])
def test_frames_geometry_rule(qz, path, block_size, block_count, text):
    for make in (qz.FrameRegion, qz.FrameRegion.open):
        with pytest.raises(ValueError) as raised:
            make(path, block_size, block_count)
        assert str(raised.value) == text
    assert not os.path.exists(path)


def test_the_largest_block_count_passes_the_rule(qz, path):
    assert oserror(qz.FrameRegion.open, path, 8, 2**32 - 2) == "attaching to the frame region: IoError(NotFound)"


def test_reattaching_and_other_geometries(qz, path, frames):
    frames.write_new(b"kept")
    again = qz.FrameRegion(path, 64, 8)
    opened = qz.FrameRegion.open(path, 64, 8)
    assert again.read_block(0, 4) == opened.read_block(0, 4) == b"kept"
    assert opened.allocate() == 1
    assert os.path.getsize(path) == 192 + 64 * 8
    for args in ((32, 8), (64, 4)):
        assert oserror(qz.FrameRegion, path, *args) == "opening the frame region: LayoutMismatch"
        assert oserror(qz.FrameRegion.open, path, *args) == "attaching to the frame region: LayoutMismatch"


def test_frames_opening_failures(qz, path, tmp_path):
    assert oserror(qz.FrameRegion.open, path, 8, 8) == "attaching to the frame region: IoError(NotFound)"
    assert oserror(qz.FrameRegion, str(tmp_path / "a\0b"), 8, 8) == \
        "opening the frame region: IoError(InvalidInput)"
    with open(path, "wb") as f:
        f.write(bytes(100))
    assert oserror(qz.FrameRegion.open, path, 8, 8) == "attaching to the frame region: LayoutMismatch"


# Files at the path of FrameRegion(path, 64, 16), a region of 1,216 bytes,
# that are no frame region of that geometry.
FRAMES_SHORT = "opening the frame region: IoError(InvalidData)"
FRAMES_FOREIGN = "opening the frame region: LayoutMismatch"


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def half_a_region(qz, path):
    frames = qz.FrameRegion(path, 64, 16)
    frames.write_new(b"made")
    del frames
    with open(path, "r+b") as f:
        f.truncate((192 + 64 * 16) // 2)


def another_structures_file(qz, path):
    qz.Region(path, 32, 64).allocate(bytes(64))  # 2,240 bytes


@pytest.mark.parametrize("make, refusal", [
    pytest.param(lambda qz, path: write_file(path, b""), FRAMES_SHORT, id="empty"),
    pytest.param(lambda qz, path: write_file(path, bytes(10)), FRAMES_SHORT, id="ten zero bytes"),
    pytest.param(half_a_region, FRAMES_SHORT, id="a region cut short"),
    pytest.param(lambda qz, path: write_file(path, struct.pack("<512d", *range(512))), FRAMES_FOREIGN,
                 id="float64 samples from 0.0"),
    pytest.param(lambda qz, path: write_file(path, bytes(192 + 64 * 16)), FRAMES_FOREIGN, id="zeros"),
    pytest.param(lambda qz, path: write_file(path, struct.pack("<Q", 1) + bytes(192 + 64 * 16)), FRAMES_FOREIGN,
                 id="a header claimed and never finished"),
    pytest.param(another_structures_file, FRAMES_FOREIGN, id="a Region's file"),
])
def test_a_file_that_is_no_frame_region_is_refused_and_left_as_it_was(qz, path, make, refusal):
    make(qz, path)
    with open(path, "rb") as f:
        before = f.read()
    assert oserror(qz.FrameRegion, path, 64, 16) == refusal
    assert oserror(qz.FrameRegion.open, path, 64, 16) == "attaching to the frame region: LayoutMismatch"
    with open(path, "rb") as f:
        assert f.read() == before
    assert os.listdir(os.path.dirname(path)) == ["region.bin"]  # nothing made beside it


def test_a_damaged_free_list_is_refused_when_taking(qz, path, frames):
    frames.allocate()
    frames.free(0)
    with open(path, "r+b") as f:
        f.seek(192)
        f.write(struct.pack("<I", 77))  # block 0's link, past the pool
    assert oserror(frames.allocate) == "taking a block: LayoutMismatch"
    assert oserror(frames.write_new, b"x") == "taking a block: LayoutMismatch"


def test_frames_getters_repr_and_context_manager(qz, path):
    with qz.FrameRegion(path, 64, 8) as frames:
        assert (frames.block_size, frames.block_count) == (64, 8)
        assert repr(frames) == "<quenzal.FrameRegion 8 blocks of 64 bytes>"
        frames.write_new(b"stays")
    assert frames.__exit__(None, None, None) is False
    assert qz.FrameRegion.open(path, 64, 8).read_block(0, 5) == b"stays"


# ---------------------------------------------------------------- processes

STARTER = """
import sys, _quenzal as qz
path, block_size = sys.argv[1], int(sys.argv[2])
try:
    qz.FrameRegion(path, block_size, 16)
    print("ok")
except OSError as e:
    print(e)
"""


def test_processes_constructing_at_once_agree_on_one_geometry(path):
    procs = [spawn(STARTER, path, 64) for _ in range(4)]
    assert [out.strip() for out in finish_all(procs)] == ["ok"] * 4
    late = run(STARTER, path, 32)
    assert late.stdout.strip() == "opening the frame region: LayoutMismatch"


# A worker of `rounds` < 0 goes on until it is killed, five minutes at most.
WORKER = """
    import struct, sys, threading, time, _quenzal as qz
    path, me, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    frames = qz.FrameRegion(path, 64, 64)
    end = time.monotonic() + 300
    bad = []
    def work(t):
        stamp = struct.pack("<QQ", me, t)
        i = 0
        while i < rounds or (rounds < 0 and time.monotonic() < end):
            held = [frames.write_new(bytes(8) + stamp) for _ in range(3)]
            for b in held:
                if b is not None:
                    if frames.read_block(b, 24)[8:] != stamp:
                        bad.append(b)
                    frames.free(b)
            i += 1
            if i == 50 and t == 0:  # one line: prints from several threads interleave
                print("running", flush=True)
    threads = [threading.Thread(target=work, args=(t,)) for t in range(3)]
    for t in threads: t.start()
    for t in threads: t.join()
    print("bad" if bad else "clean", flush=True)
"""


def test_processes_and_threads_never_share_a_block_and_a_kill_loses_only_its_own(qz, path):
    frames = qz.FrameRegion(path, 64, 64)
    doomed = spawn(WORKER, path, 99, -1)
    assert doomed.stdout.readline().strip() == "running"
    workers = [spawn(WORKER, path, p, 3000) for p in range(3)]
    time.sleep(0.2)
    doomed.send_signal(signal.SIGKILL)
    doomed.wait(timeout=30)
    for out in finish_all(workers):  # no thread of theirs raised either
        assert out.split()[-1] == "clean"
    taken = []
    while (b := frames.allocate()) is not None:
        taken.append(b)
    assert len(set(taken)) == len(taken)
    assert 64 - len(taken) <= 3 * 4  # at most what the dead threads held or were taking


# ================================================================ the creation marker's name

# Each pool's constructor, its refusal of a name it cannot use beside `path`.
POOLS = [
    pytest.param(lambda qz, p: qz.Region(p, 8, 64), "opening the region: IoError(AlreadyExists)", id="Region"),
    pytest.param(lambda qz, p: qz.LinkedList(p, 8, 16), "opening the list: Region(IoError(AlreadyExists))",
                 id="LinkedList"),
    pytest.param(lambda qz, p: qz.FrameRegion(p, 64, 16), "opening the frame region: IoError(AlreadyExists)",
                 id="FrameRegion"),
]


def notes(qz, at):
    write_file(at, b"minutes of the meeting\n")


def a_live_frame_region(qz, at):
    frames = qz.FrameRegion(at, 64, 16)
    assert frames.write_new(b"still mine") == 0
    return frames


def a_fifo(qz, at):
    os.mkfifo(at)


@pytest.mark.parametrize("make, refusal", POOLS)
@pytest.mark.parametrize("beside", [notes, a_live_frame_region, a_fifo])
def test_a_file_at_the_creation_markers_name_is_refused_and_left(qz, tmp_path, make, refusal, beside):
    """Whatever a user keeps at `path.building` is no creation marker: the
    constructor names the clash at once, makes nothing and leaves it, and a
    live structure there goes on as it was."""
    path = str(tmp_path / "jobs")
    held = beside(qz, path + ".building")
    before = what_stands_at(path + ".building")
    assert oserror(make, qz, path) == refusal
    assert what_stands_at(path + ".building") == before
    assert os.listdir(tmp_path) == ["jobs.building"]
    if held is not None:
        assert held.read_block(0, 10) == b"still mine"


def test_an_empty_file_at_the_creation_markers_name_is_refused_after_the_wait(tmp_path):
    """An empty file is what the previous release's marker looked like before
    its builder wrote its pid: it is waited for, then left and named."""
    path = str(tmp_path / "jobs")
    write_file(path + ".building", b"")
    out = finish(spawn("""
        import sys, _quenzal
        try:
            _quenzal.Region(sys.argv[1], 8, 64)
        except OSError as e:
            print(e)
    """, path, env={"QUENZAL_WAIT_BOUND_MS": "50"}))
    assert out == "opening the region: IoError(AlreadyExists)\n"
    assert os.listdir(tmp_path) == ["jobs.building"]

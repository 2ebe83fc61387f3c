"""Region: the slot pool, its refusals, its file and its buffer views."""

import gc
import io
import os
import struct
import sys

import pytest


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "region.bin")


@pytest.fixture
def region(qz, path):
    return qz.Region(path, 4, 16)


def write_at(region, offset, data):
    """Writes through a buffer requested writable (as struct.pack_into asks)."""
    struct.pack_into(f"{len(data)}s", region, offset, data)


def oserror(call, *args, **kwargs):
    with pytest.raises(OSError) as raised:
        call(*args, **kwargs)
    assert type(raised.value) is OSError
    return str(raised.value)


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

@pytest.mark.parametrize("args, kwargs, attaches", [
    ((8, 16), {}, True),
    ((8, 16), {"tag": 1}, False),
    ((8, 12), {}, False),
    ((8, 16), {"alignment": 64}, False),  # moves the data: a longer file than is there
    ((8, 16), {"alignment": 32}, True),   # 64 + 32 rounds to 96 either way
    ((7, 16), {}, False),
])
def test_a_second_constructor_must_name_the_files_layout(qz, path, args, kwargs, attaches):
    first = qz.Region(path, 8, 16, alignment=32)
    first.allocate(b"k" * 16)
    if attaches:
        again = qz.Region(path, *args, **kwargs)
        assert len(again) == 1 and again.get(0) == b"k" * 16
    else:
        text = oserror(qz.Region, path, *args, **kwargs)
        assert text in ("opening the region: LayoutMismatch", "opening the region: IoError(InvalidData)")


@pytest.mark.parametrize("args, kwargs", [
    ((0, 16), {}), ((8, 0), {}), ((8, 16), {"alignment": 3}), ((8, 16), {"alignment": 0}),
    ((2**32 - 1, 16), {}), ((8, 2**32), {}),
])
def test_geometry_rule(qz, path, args, kwargs):
    assert oserror(qz.Region, path, *args, **kwargs) == "opening the region: LayoutMismatch"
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
    assert oserror(qz.Region, str(tmp_path / "a\0b"), 4, 16) == "opening the region: IoError(InvalidInput)"
    assert oserror(qz.Region, str(tmp_path / "no" / "dir"), 4, 16) == "opening the region: IoError(NotFound)"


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

"""The reorder window: items put in out of order come back smallest stamp
first once more than the window are held."""

import heapq
import random

import pytest


def test_holds_back_window_items_and_releases_on_the_next(qz):
    w = qz.ReorderWindow()
    assert w.window == 8 and len(w) == 0
    for s in [9, 3, 7, 1, 8, 2, 6, 5]:
        assert w.push(s, b"%d" % s) is None
    assert w.take() is None and len(w) == 8
    w.push(4, b"4")
    assert w.take() == (b"1", 1)
    assert w.take() is None
    assert repr(w) == "<quenzal.ReorderWindow holding 8 window=8>"
    assert w.flush_all() == [(b"%d" % s, s) for s in [2, 3, 4, 5, 6, 7, 8, 9]]


@pytest.mark.parametrize("floor, cap, window", [
    (16, 4, 16),    # the cap is never below the floor
    (8, 1024, 16),  # one correction doubles
    (0, 1024, 1),   # a window of 0 grows to 1
])
def test_a_late_item_is_released_and_widens_the_window(qz, floor, cap, window):
    w = qz.ReorderWindow(floor=floor, cap=cap)
    w.push(5, b"a")
    w.push(7, b"b")
    assert w.flush() == (b"a", 5)
    w.push(3, b"c")
    assert w.flush() == (b"c", 3)
    assert w.corrections == 1 and w.window == window
    # Growth never passes the cap however often it happens.
    for _ in range(20):
        w.push(100, b"")
        w.flush()
        w.push(0, b"")
        w.flush()
    assert w.window == max(cap, floor)


def test_floor_zero_releases_as_soon_as_one_is_held(qz):
    w = qz.ReorderWindow(floor=0)
    assert w.take() is None
    w.push(1, b"x")
    assert w.take() == (b"x", 1)


def test_equal_stamps_keep_arrival_order_and_56_bytes_go_whole(qz):
    w = qz.ReorderWindow()
    w.push_many([(4, b"a"), (4, b"b"), (4, b"c")])
    whole = bytes(range(56))
    w.push(4, whole)
    assert w.flush_all() == [(b"a", 4), (b"b", 4), (b"c", 4), (whole, 4)]


@pytest.mark.parametrize("call, args, length", [
    ("push", (1, b"x" * 100), 100),
    ("push", (1, b"x" * 57), 57),
    ("push_many", ([(2, b"a"), (3, b"y" * 57)],), 57),
    ("push_many", ([(2, b"a"), (3, bytearray(60))],), 60),
    ("push_many", ([(3, [0] * 57)],), 57),
])
def test_a_payload_past_56_bytes_is_refused_and_nothing_goes_in(qz, call, args, length):
    w = qz.ReorderWindow()
    w.push(1, b"kept")
    with pytest.raises(ValueError) as raised:
        getattr(w, call)(*args)
    assert str(raised.value) == f"a value here is at most 56 bytes, got {length}"
    assert w.flush_all() == [(b"kept", 1)]


def test_widen_to_only_raises(qz):
    w = qz.ReorderWindow()
    w.widen_to(4)
    assert w.window == 8
    w.widen_to(2000)
    assert w.window == 2000
    # The cap rose with it: a correction may now double past 1024.
    w.push(2, b"")
    w.flush()
    w.push(1, b"")
    w.flush()
    assert w.window == 2000


def test_empty_window_answers_nothing(qz):
    w = qz.ReorderWindow()
    assert w.flush() is None and w.take() is None and w.flush_all() == []
    assert w.corrections == 0


def test_push_many_takes_any_byte_sequence_and_answers_the_count(qz):
    w = qz.ReorderWindow()
    assert w.push_many(((2, bytearray(b"b")), (1, [97]), (3, b"c"))) == 3
    assert w.push_many([]) == 0
    assert w.flush_all() == [(b"a", 1), (b"b", 2), (b"c", 3)]


def test_matches_a_heap_of_tuples(qz):
    rng = random.Random(3)
    w = qz.ReorderWindow(floor=0, cap=0)
    expected = []
    for seq in range(2000):
        stamp = rng.randrange(50)
        w.push(stamp, seq.to_bytes(4, "little"))
        heapq.heappush(expected, (stamp, seq))
    got = [(s, int.from_bytes(p, "little")) for p, s in w.flush_all()]
    assert got == [heapq.heappop(expected) for _ in range(len(got))]


@pytest.mark.parametrize("call, args, error, message, note", [
    ("push", (-1, b""), OverflowError, "can't convert negative int to unsigned", "stamp"),
    ("push", (2**64, b""), OverflowError, "int too big to convert", "stamp"),
    ("push", (1, "s"), TypeError, "'str' object is not an instance of 'bytes'", "payload"),
    ("push", (1, bytearray(b"s")), TypeError, "'bytearray' object is not an instance of 'bytes'", "payload"),
    ("push_many", ("ab",), TypeError, "Can't extract `str` to `Vec`", "items"),
    ("push_many", ([(1, b""), (1,)],), ValueError,
     "expected tuple of length 2, but got tuple of length 1", "items"),
    ("push_many", ([(1, b""), [1, b""]],), TypeError, "'list' object is not an instance of 'tuple'", "items"),
    ("push_many", ([(1, b""), (1, "x")],), TypeError, "Can't extract `str` to `Vec`", "items"),
    ("push_many", ([(1, b""), (-1, b"")],), OverflowError, "can't convert negative int to unsigned", "items"),
    ("widen_to", (-1,), OverflowError, "can't convert negative int to unsigned", "window"),
])
def test_bad_arguments_name_their_parameter_and_change_nothing(qz, call, args, error, message, note):
    w = qz.ReorderWindow()
    with pytest.raises(error) as raised:
        getattr(w, call)(*args)
    assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{note}'"]
    assert len(w) == 0 and w.window == 8


@pytest.mark.parametrize("kwargs, note", [({"floor": -1}, "floor"), ({"cap": 2**64}, "cap")])
def test_bad_sizes_are_refused(qz, kwargs, note):
    with pytest.raises(OverflowError) as raised:
        qz.ReorderWindow(**kwargs)
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_a_call_made_inside_a_changing_call_gets_the_borrow_error(qz):
    w = qz.ReorderWindow()
    seen = []

    class Stamp:
        def __index__(self):
            for attempt in (lambda: w.push(1, b"x"), lambda: len(w), lambda: w.window):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return 3

    assert w.push_many([(Stamp(), b"a")]) == 1
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed"]
    assert w.flush_all() == [(b"a", 3)]

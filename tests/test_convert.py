"""Argument conversion: what each parameter kind accepts, and every refusal
with its exception type, its whole text and the note naming the parameter."""

import math
import threading

import pytest


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 2.5


def numpy_bool(truth, *, with_bool=True):
    """A stand-in for numpy's boolean scalar: a type named bool_ in module numpy."""
    body = {"__module__": "numpy"}
    if with_bool:
        body["__bool__"] = lambda self: truth
    return type("bool_", (), body)()


ACCEPTED = [
    ("u64", 0, 0),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", True, 1),
    ("u64", Index(5), 5),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u32", Index(7), 7),
    ("u16", 65535, 65535),
    ("u8", 255, 255),
    ("f64", 1.5, 1.5),
    ("f64", 3, 3.0),
    ("f64", Floaty(), 2.5),
    ("f64", Index(4), 4.0),
    ("flag", True, True),
    ("flag", False, False),
    ("flag", numpy_bool(True), True),
    ("flag", numpy_bool(False), False),
    ("text", "héllo", "héllo"),
    ("item", b"abc", b"abc"),
    ("item", b"", b""),
    ("byte_strings", [b"a", bytearray(b"b"), [120, 121], (1,)], [b"a", b"b", b"xy", b"\x01"]),
    ("byte_strings", (), []),
    ("byte_pairs", [(b"k", b"v"), (b"k2", bytearray(b"v")), (b"k3", [118])],
     [(b"k", b"v"), (b"k2", b"v"), (b"k3", b"v")]),
    ("levels", [("a", 1), ("b", Index(2))], [("a", 1), ("b", 2)]),
    ("u64_pairs", [(1, 2), (3, 4)], [(1, 2), (3, 4)]),
    ("u64_list", [1, 2, 2**64 - 1], [1, 2, 2**64 - 1]),
    ("u64_list", range(3), [0, 1, 2]),
    ("bool_list", [True, False, numpy_bool(True)], [1, 0, 1]),
    ("bool_list", (), []),
    ("f64_list", [1.5, 2, -0.0, Floaty(), Index(3)], [1.5, 2.0, -0.0, 2.5, 3.0]),
]


@pytest.mark.parametrize("fn, value, expected", ACCEPTED)
def test_accepted(probe, fn, value, expected):
    assert getattr(probe, fn)(value) == expected


bytes_subclass = type("Blob", (bytes,), {})


def test_subclasses_are_accepted(probe):
    assert probe.item(bytes_subclass(b"ab")) == b"ab"
    assert probe.text(type("Name", (str,), {})("n")) == "n"


REFUSED = [
    # (function, argument, exception, text, parameter)
    ("u64", -1, OverflowError, "can't convert negative int to unsigned", "value"),
    ("u64", 2**64, OverflowError, "int too big to convert", "value"),
    ("u64", 2.0, TypeError, "'float' object cannot be interpreted as an integer", "value"),
    ("u64", "1", TypeError, "'str' object cannot be interpreted as an integer", "value"),
    ("u32", 2**32, OverflowError, "number too large to fit in target type", "value"),
    ("u32", -1, OverflowError, "number too small to fit in target type", "value"),
    ("u16", 65536, OverflowError, "number too large to fit in target type", "value"),
    ("u8", 256, OverflowError, "number too large to fit in target type", "value"),
    ("u8", -1, OverflowError, "number too small to fit in target type", "value"),
    ("u32", 2**63, OverflowError, "int too big to convert", "value"),
    ("u32", 1.0, TypeError, "'float' object cannot be interpreted as an integer", "value"),
    ("f64", "1.0", TypeError, "must be real number, not str", "value"),
    ("flag", 1, TypeError, "'int' object is not an instance of 'bool'", "value"),
    ("flag", 0, TypeError, "'int' object is not an instance of 'bool'", "value"),
    ("flag", None, TypeError, "'None' is not an instance of 'bool'", "value"),
    ("flag", numpy_bool(True, with_bool=False), TypeError,
     "object of type 'bool_' does not define a '__bool__' conversion", "value"),
    ("text", b"x", TypeError, "'bytes' object is not an instance of 'str'", "value"),
    ("text", None, TypeError, "'None' is not an instance of 'str'", "value"),
    ("item", "abc", TypeError, "'str' object is not an instance of 'bytes'", "value"),
    ("item", bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'", "value"),
    ("item", memoryview(b"x"), TypeError, "'memoryview' object is not an instance of 'bytes'", "value"),
    ("byte_strings", "ab", TypeError, "Can't extract `str` to `Vec`", "items"),
    ("byte_strings", 5, TypeError, "'int' object is not an instance of 'Sequence'", "items"),
    ("byte_strings", [b"a", "b"], TypeError, "Can't extract `str` to `Vec`", "items"),
    ("byte_strings", [b"a", 5], TypeError, "'int' object is not an instance of 'Sequence'", "items"),
    ("byte_strings", [[256]], OverflowError, "number too large to fit in target type", "items"),
    ("byte_strings", [[-1]], OverflowError, "number too small to fit in target type", "items"),
    ("byte_strings", {b"a"}, TypeError, "'set' object is not an instance of 'Sequence'", "items"),
    ("byte_pairs", "ab", TypeError, "Can't extract `str` to `Vec`", "pairs"),
    ("byte_pairs", [(b"k", b"v", b"x")], ValueError, "expected tuple of length 2, but got tuple of length 3", "pairs"),
    ("byte_pairs", [[b"k", b"v"]], TypeError, "'list' object is not an instance of 'tuple'", "pairs"),
    ("byte_pairs", [(b"k", "v")], TypeError, "Can't extract `str` to `Vec`", "pairs"),
    ("levels", [(b"a", 1)], TypeError, "'bytes' object is not an instance of 'str'", "levels"),
    ("levels", [("a", -1)], OverflowError, "can't convert negative int to unsigned", "levels"),
    ("u64_pairs", [(1,)], ValueError, "expected tuple of length 2, but got tuple of length 1", "entries"),
    ("u64_pairs", [(1, None)], TypeError, "'NoneType' object cannot be interpreted as an integer", "entries"),
    ("u64_list", {1, 2}, TypeError, "'set' object is not an instance of 'Sequence'", "values"),
    ("u64_list", "12", TypeError, "Can't extract `str` to `Vec`", "values"),
    ("u64_list", [1, -2], OverflowError, "can't convert negative int to unsigned", "values"),
    ("bool_list", "ab", TypeError, "Can't extract `str` to `Vec`", "losses"),
    ("bool_list", 5, TypeError, "'int' object is not an instance of 'Sequence'", "losses"),
    ("bool_list", [True, 1], TypeError, "'int' object is not an instance of 'bool'", "losses"),
    ("f64_list", "1", TypeError, "Can't extract `str` to `Vec`", "microseconds"),
    ("f64_list", [1.0, "2"], TypeError, "must be real number, not str", "microseconds"),
    ("maybe", -1, OverflowError, "can't convert negative int to unsigned", "value"),
]


@pytest.mark.parametrize("fn, value, exc, text, name", REFUSED)
def test_refused(probe, fn, value, exc, text, name):
    with pytest.raises(exc) as raised:
        getattr(probe, fn)(value)
    assert type(raised.value) is exc
    assert str(raised.value) == text
    assert raised.value.__notes__ == [f"while processing '{name}'"]


def test_lone_surrogate_keeps_the_interpreters_error(probe):
    with pytest.raises(UnicodeEncodeError) as raised:
        probe.text("\udc80")
    assert raised.value.__notes__ == ["while processing 'value'"]


def test_iteration_error_ends_the_conversion(probe):
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("second")
            return 1

    with pytest.raises(KeyError) as raised:
        probe.u64_list(Broken())
    assert raised.value.__notes__ == ["while processing 'values'"]


@pytest.mark.parametrize("claimed", [0, 2**62, 2**63 - 1])
def test_a_lying_length_sizes_nothing(probe, claimed):
    class Liar:
        def __len__(self):
            return claimed

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return 0.5 * i

    assert probe.f64_list(Liar()) == [0.0, 0.5, 1.0]
    assert probe.u64_list(type("Ints", (Liar,), {"__getitem__": lambda self, i: [7, 8][i]})()) == [7, 8]


def test_sequences_that_change_under_other_threads(probe):
    # A list mutated by another thread while it is converted: the interpreter's
    # list semantics, never a crash.
    items = [b"x" * 8] * 1000
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            items.append(b"y")
            if len(items) > 2000:
                del items[1000:]

    t = threading.Thread(target=mutate)
    t.start()
    try:
        for _ in range(200):
            got = probe.byte_strings(items)
            assert 1000 <= len(got) and all(len(g) in (1, 8) for g in got)
    finally:
        stop.set()
        t.join()


def test_bytearray_is_copied_whole_under_its_lock(probe):
    data = bytearray(b"a" * 4096)
    stop = threading.Event()

    def rewrite():
        flip = b"b"
        while not stop.is_set():
            data[:] = flip * 4096
            flip = b"a" if flip == b"b" else b"b"

    t = threading.Thread(target=rewrite)
    t.start()
    try:
        for _ in range(500):
            (copy,) = probe.byte_strings([data])
            assert copy in (b"a" * 4096, b"b" * 4096)
    finally:
        stop.set()
        t.join()


LATENCIES = [
    (0.0, (0, 0)),
    (-0.0, (0, 0)),
    (1e-10, (0, 0)),
    (2.0**-32, (0, 0)),
    (0.1, (0, 100000000)),
    (1.5, (1, 500000000)),
    (0.9999999999, (1, 0)),
    (1.9999999999, (2, 0)),
    (1e-9, (0, 1)),
    (123.456789, (123, 456789000)),
    (2.0**52, (2**52, 0)),
    (2.0**52 + 1, (2**52 + 1, 0)),
    (2.0**63, (2**63, 0)),
    (2.0**64 - 2048, (2**64 - 2048, 0)),
]


@pytest.mark.parametrize("seconds, expected", LATENCIES)
def test_latency_from_seconds(probe, seconds, expected):
    assert probe.latency(seconds) == expected


def test_latency_rounding_is_exact(probe):
    from fractions import Fraction
    for seconds in (5e-10, 2.5e-9, 1.5e-9, 0.3, 0.7, 2.675, 1e-7, 0.123456789123, 4503599627370495.5, 1234567.8901234):
        exact = Fraction(seconds) * 1_000_000_000
        whole = round(exact)  # Fraction rounds ties to even
        assert probe.latency(seconds) == divmod(whole, 1_000_000_000)


@pytest.mark.parametrize("seconds", [-1e-300, -1.0, math.nan, math.inf, -math.inf])
def test_latency_refused(probe, seconds):
    with pytest.raises(ValueError) as raised:
        probe.latency(seconds)
    assert str(raised.value) == "a latency is a number of seconds that is not negative"


@pytest.mark.parametrize("seconds", [2.0**64, 1e20])
def test_latency_too_long_is_an_overflow_not_a_fault(probe, seconds):
    with pytest.raises(OverflowError) as raised:
        probe.latency(seconds)
    assert str(raised.value) == "a latency of 2**64 seconds or more is too big for a duration"


def test_an_argument_of_one_of_the_modules_classes(probe):
    assert probe.Counter(2).absorb(probe.Counter(3)) == 5
    for other, name in ((5, "int"), (None, None), (probe.Point(1, 2), "Point")):
        with pytest.raises(TypeError) as raised:
            probe.Counter(2).absorb(other)
        expected = "'None' is not an instance of 'Counter'" if other is None else \
            f"'{name}' object is not an instance of 'Counter'"
        assert str(raised.value) == expected
        assert raised.value.__notes__ == ["while processing 'other'"]

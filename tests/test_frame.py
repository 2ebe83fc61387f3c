"""The frame around every call: argument parsing, borrows, thread binding,
faults and the panic exception, the class registry's guarantees, and
object release."""

import gc
import re
import sys
import threading
import weakref

import pytest

from helpers import raised_elsewhere


# ---------------------------------------------------------------- argument parsing

PARSING = [
    # (call, message)
    (lambda r: r.push(), "SpscRing.push() missing 1 required positional argument: 'item'"),
    (lambda r: r.push(itme=b"x"), "SpscRing.push() got an unexpected keyword argument 'itme'"),
    (lambda r: r.push(b"x", item=b"y"), "SpscRing.push() got multiple values for argument 'item'"),
    (lambda r: r.push(b"x", b"y"), "SpscRing.push() takes 1 positional arguments but 2 were given"),
    (lambda r: r.push_buffer(), "SpscRing.push_buffer() missing 2 required positional arguments: 'data' and 'item_len'"),
    (lambda r: r.push_buffer(item_len=1), "SpscRing.push_buffer() missing 1 required positional argument: 'data'"),
    (lambda r: r.pop_many(), "SpscRing.pop_many() missing 1 required positional argument: 'max_items'"),
    (lambda r: r.pop(1), "SpscRing.pop() takes no arguments (1 given)"),
    (lambda r: type(r).open("p"), "SpscRing.open() missing 1 required positional argument: 'capacity'"),
    (lambda r: type(r).open("p", 4, 5), "SpscRing.open() takes 2 positional arguments but 3 were given"),
    (lambda r: type(r)(), "SpscRing.__new__() missing 2 required positional arguments: 'path' and 'capacity'"),
    (lambda r: type(r)("p", 4, x=1), "SpscRing.__new__() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("call, message", PARSING)
def test_argument_errors_on_a_ring(qz, ring_path, call, message):
    ring = qz.SpscRing(ring_path, 4)
    with pytest.raises(TypeError) as raised:
        call(ring)
    assert str(raised.value) == message
    assert ring.pop() is None  # nothing ran


PROBE_PARSING = [
    # shape(a, b, /, c, d=4, *, e, f=6)
    (lambda p: p.shape(1), "shape() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda p: p.shape(e=1), "shape() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda p: p.shape(1, 2, 3, 4, 5), "shape() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda p: p.shape(1, 2, 3, 4, 5, 6, e=1), "shape() takes from 3 to 4 positional arguments but 6 were given"),
    (lambda p: p.shape(1, b=2, c=3, e=4), "shape() got some positional-only arguments passed as keyword arguments: 'b'"),
    (lambda p: p.shape(a=1, b=2, c=3, e=4),
     "shape() got some positional-only arguments passed as keyword arguments: 'a' and 'b'"),
    (lambda p: p.shape(1, 2, 3, e=1, c=3), "shape() got multiple values for argument 'c'"),
    (lambda p: p.shape(1, 2, 3), "shape() missing 1 required keyword argument: 'e'"),
    (lambda p: p.u64(), "u64() missing 1 required positional argument: 'value'"),
    (lambda p: p.u64(1, 2), "u64() takes 1 positional arguments but 2 were given"),
    (lambda p: p.std_failure(1), "_quenzal_probe.std_failure() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("call, message", PROBE_PARSING)
def test_argument_errors_of_every_parameter_kind(probe, call, message):
    with pytest.raises(TypeError) as raised:
        call(probe)
    assert str(raised.value) == message


def test_defaults_and_keywords_fill_parameters(probe):
    assert probe.shape(1, 2, 3, e=5) == (1, 2, 3, 4, 5, 6)
    assert probe.shape(1, 2, c=3, d=7, f=8, e=5) == (1, 2, 3, 7, 5, 8)
    assert probe.defaults() == ("x", True, 0.25, None)
    assert probe.defaults(limit=None, rate=1, on=False, name="y") == ("y", False, 1.0, None)
    assert probe.maybe() is None and probe.maybe(None) is None and probe.maybe(3) == 3
    assert probe.gather(1) == 0 and probe.gather(1, 2, 3) == 2


class Name(str):
    pass


@pytest.mark.parametrize("make_name", [
    lambda text: "".join(list(text)),  # equal text, another object than the interned name
    Name,                              # a str subclass
])
def test_keywords_match_by_text_whatever_object_names_them(probe, make_name):
    keywords = {make_name("c"): 3, make_name("e"): 5, make_name("f"): 8}
    assert probe.shape(1, 2, **keywords) == (1, 2, 3, 4, 5, 8)
    assert probe.Counter(**{make_name("start"): 4}).read() == 4  # a constructor's keywords come in a dict
    with pytest.raises(TypeError) as raised:
        probe.shape(1, 2, 3, **{make_name("g"): 1})
    assert str(raised.value) == "shape() got an unexpected keyword argument 'g'"


def test_a_refused_conversion_runs_nothing(qz, ring_path):
    ring = qz.SpscRing(ring_path, 4)
    with pytest.raises(TypeError) as raised:
        ring.push(5)
    assert str(raised.value) == "'int' object is not an instance of 'bytes'"
    assert raised.value.__notes__ == ["while processing 'item'"]
    assert ring.pop() is None


# ---------------------------------------------------------------- borrows

def test_exclusive_call_refuses_others_at_once(probe):
    counter = probe.Counter(1)
    seen = []

    def inside():
        for call in (counter.read, counter.bump, lambda: len(counter), lambda: counter.level):
            try:
                call()
            except RuntimeError as e:
                seen.append(str(e))
        return "done"

    assert counter.while_exclusive(inside) == "done"
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already mutably borrowed",
                    "Already mutably borrowed"]
    counter.bump()  # the word is free again
    assert counter.read() == 2


def test_shared_calls_run_side_by_side(probe):
    counter = probe.Counter(1)
    assert counter.while_shared(lambda: counter.while_shared(counter.read)) == 1
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        counter.while_shared(counter.bump)
    # A failure inside gives the borrow back.
    with pytest.raises(ZeroDivisionError):
        counter.while_exclusive(lambda: 1 / 0)
    counter.bump()
    assert counter.read() == 2


def test_enter_answers_the_object_and_respects_borrows(qz, probe, ring_path):
    ring = qz.SpscRing(ring_path, 4)
    with ring as bound:
        assert bound is ring
    counter = probe.Counter(0)
    with counter as bound:
        assert bound is counter
    assert counter.__exit__(None, None, None) is False
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        counter.while_exclusive(counter.__enter__)


def test_many_threads_share_one_object(probe):
    counter = probe.Counter(7)
    barrier = threading.Barrier(8)
    failures = []

    def work():
        barrier.wait()
        for _ in range(20000):
            if counter.read() != 7:
                failures.append("read")

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    counter.bump()  # every shared borrow was given back
    assert counter.read() == 8


# ---------------------------------------------------------------- faults

FAULTS = [
    # (call, text, the report on standard error)
    (lambda p: p.fault_with("the invariant broke"), "the invariant broke",
     r"faulted at \S*probe_module\.cpp:\d+: the invariant broke"),  # a fault names where it was raised
    # Any other exception carries no position: the report names the routine
    # whose frame caught it.
    (lambda p: p.std_failure(), "a standard library failure", r"faulted in std_failure: a standard library failure"),
    (lambda p: p.textless_failure(), "native code faulted with an exception that carries no text",
     r"faulted in textless_failure: native code faulted with an exception that carries no text"),
    (lambda p: p.Counter(1).std_failure(), "a standard library failure",
     r"faulted in Counter\.std_failure: a standard library failure"),
]


class ClaimsAHugeLength:
    """A sequence whose __len__ claims 2**62 items and that holds none."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        raise IndexError(i)


def test_a_length_that_lies_sizes_nothing(qz, ring_path, capfd):
    # The length is only a hint: the items are what counts, and nothing is
    # reserved for a claimed 2**62 of them (a fault would name the method;
    # the probe's Counter.std_failure shows that report).
    ring = qz.SpscRing(ring_path, 4)
    capfd.readouterr()
    assert ring.push_many(ClaimsAHugeLength()) == 0
    assert capfd.readouterr().err == ""
    assert ring.push(b"x") is True


@pytest.mark.parametrize("call, text, report", FAULTS)
def test_a_fault_is_the_panic_exception(probe, capfd, call, text, report):
    with pytest.raises(BaseException) as raised:
        try:
            call(probe)
        except Exception:  # must not catch it
            pytest.fail("the panic exception was caught by `except Exception`")
    panic = raised.value
    assert type(panic) is probe.PanicException
    assert type(panic).__bases__ == (BaseException,)
    assert panic.args == (text,)
    assert re.search(r"^quenzal: thread '[^']*' " + report + "$", capfd.readouterr().err, re.M)
    assert probe.u64(3) == 3  # the process goes on


def test_panic_exception_is_one_documented_class(probe):
    cls = probe.PanicException
    assert cls.__module__ == "quenzal"
    assert "BaseException" in cls.__doc__ and "faults" in cls.__doc__


def test_a_fault_resumes_through_native_callers(probe, capfd):
    # A fault raised in Python code that native code called is not an
    # ordinary error: it goes on as a fault to the next frame out.
    with pytest.raises(probe.PanicException) as raised:
        probe.call_back(lambda: probe.fault_with("deep"))
    assert raised.value.args == ("deep",)
    assert "goes on: deep" in capfd.readouterr().err
    with pytest.raises(KeyError):  # ordinary errors pass unchanged
        probe.call_back(lambda: {}["k"])


# ---------------------------------------------------------------- thread binding

def test_thread_bound_object_refuses_other_threads(probe):
    bound = probe.Bound()
    assert bound.touch()
    panic = raised_elsewhere(bound.touch)
    assert type(panic) is probe.PanicException
    assert "_quenzal::Bound is unsendable, but sent to another thread" in panic.args[0]
    assert bound.touch()


def test_thread_bound_object_dropped_elsewhere_is_reported_and_released(probe, unraisable):
    # Made on a thread that then ends, dropped here: the drop runs on a thread
    # the object is not bound to.
    holder = []
    maker = threading.Thread(target=lambda: holder.append(probe.Bound()))
    maker.start()
    maker.join()
    gc.collect()  # earlier tests' objects are released first
    before = probe.Bound.releases()
    holder.clear()
    gc.collect()
    assert [type(e) for e in unraisable] == [RuntimeError]
    assert str(unraisable[0]) == "_quenzal::Bound is unsendable, but is being dropped on another thread"
    # What it held is given back all the same.
    assert probe.Bound.releases() == before + 1


def test_thread_bound_object_dropped_at_home_is_released_quietly(probe, unraisable):
    gc.collect()
    before = probe.Bound.releases()
    bound = probe.Bound()
    del bound
    assert probe.Bound.releases() == before + 1
    assert unraisable == []


# ---------------------------------------------------------------- releasing the interpreter

def test_frame_depth_reads_zero_while_released(probe):
    assert probe.depth_across_release() == (0, 1)


def test_references_given_up_while_released_are_deferred_then_dropped(probe):
    class Thing:
        pass

    thing = Thing()
    gone = weakref.ref(thing)
    before = sys.getrefcount(thing)
    probe.drop_released(thing)
    assert sys.getrefcount(thing) == before
    del thing
    assert gone() is None


# ---------------------------------------------------------------- classes

def test_class_record_of_a_ring(qz):
    cls = qz.SpscRing
    assert cls.__module__ == "quenzal"
    assert cls.__name__ == cls.__qualname__ == "SpscRing"
    assert cls.__text_signature__ == "(path, capacity)"
    assert cls.__doc__.startswith("A bounded ring")
    assert cls.push.__text_signature__ == "($self, item)"
    assert cls.open.__text_signature__ == "(path, capacity)"


def test_classes_are_closed(qz, probe, ring_path):
    ring = qz.SpscRing(ring_path, 4)
    for cls in (qz.SpscRing, probe.Counter, probe.Bound, probe.Point):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        ring.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(ring)


def module_classes(module):
    return [c for c in map(module.__dict__.get, dir(module)) if isinstance(c, type)]


def test_every_class_is_immutable(qz, probe):
    # As on the interpreter's own types: no attribute of a class can be set,
    # replaced or deleted, so no code patches a class for the whole process.
    classes = module_classes(qz) + module_classes(probe)
    assert {"SpscRing", "Adaptive", "Registration", "InstanceStats", "Lagged", "PanicException",
            "Counter", "Point", "Bound"} <= {c.__name__ for c in classes}
    for cls in classes:
        name = f"quenzal.{cls.__name__}"
        for attribute in ("extra", "__repr__", "__doc__"):
            with pytest.raises(TypeError) as raised:
                setattr(cls, attribute, 5)
            assert str(raised.value) == f"cannot set '{attribute}' attribute of immutable type '{name}'"
        with pytest.raises(TypeError) as raised:
            del cls.__doc__
        assert str(raised.value) == f"cannot set '__doc__' attribute of immutable type '{name}'"  # as int's
    assert probe.Counter.limit == 52  # class attributes made once are in place
    # The exception classes may still be subclassed and raised.
    class Mine(qz.Lagged):
        pass
    with pytest.raises(qz.Lagged):
        raise Mine("behind")


def test_a_class_declaring_its_references_is_collected(probe):
    class Thing:
        pass

    assert gc.is_tracked(probe.Holder(1)) and not gc.is_tracked(probe.Counter(1))
    thing = Thing()
    holder = probe.Holder(thing)
    thing.back = holder  # a cycle through the native value
    assert holder.held is thing
    gone = weakref.ref(thing)
    del thing, holder
    gc.collect()
    assert gone() is None


def test_class_without_constructor_and_its_maker(probe):
    leaf = probe.Counter(9).spawn()
    assert type(leaf).__qualname__ == "Leaf" and leaf.value == 9
    with pytest.raises(TypeError) as raised:
        type(leaf)()
    assert str(raised.value) == "cannot create 'quenzal.Leaf' instances"


def test_class_attributes_and_special_entries(probe):
    assert probe.Counter.limit == 52
    counter = probe.Counter(3)
    assert repr(counter) == "<quenzal.Counter value=3>"
    assert (3 in counter, 4 in counter) == (True, False)
    assert counter[2] == 5
    counter.level = 10
    assert counter.level == 10
    with pytest.raises(AttributeError) as raised:
        del counter.level
    assert str(raised.value) == "property has no deleter"
    counter.set_length(2**63)
    with pytest.raises(OverflowError) as raised:
        len(counter)
    assert raised.value.args == ()


def test_comparison_with_another_type_is_not_implemented(probe):
    a, b = probe.Point(1, 2), probe.Point(1, 3)
    assert a == probe.Point(1, 2) and a != b and a < b and b >= a
    assert hash(a) == hash(probe.Point(1, 2))
    assert (a == 5) is False and (a != 5) is True
    with pytest.raises(TypeError) as raised:
        a < 5
    assert str(raised.value) == "'<' not supported between instances of 'quenzal.Point' and 'int'"


def test_a_type_that_cannot_be_built(probe, unraisable):
    with pytest.raises(RuntimeError) as raised:
        probe.broken_type()
    outer = raised.value
    assert str(outer) == "An error occurred while initializing class Broken"
    assert str(outer.__cause__) == "An error occurred while initializing `Broken.bad`"
    assert type(outer.__cause__.__cause__) is ValueError
    assert str(outer.__cause__.__cause__) == "the attribute cannot be computed"
    # A maker that needs the type faults instead, after reporting the error.
    with pytest.raises(probe.PanicException) as raised:
        probe.broken_instance()
    assert raised.value.args == ("An error occurred while initializing class Broken",)
    assert [str(e) for e in unraisable] == ["An error occurred while initializing class Broken"]


def test_types_built_at_once_by_many_threads_are_one(fresh_python, probe):
    done = fresh_python(f"""
        import sys, threading
        sys.path.insert(0, {str(probe.__file__.rsplit('/', 1)[0])!r})
        # Leaf is not added at import: its type is built on first need, here
        # by eight threads at once.
        import _quenzal_probe as p
        barrier = threading.Barrier(8)
        types = []
        def make():
            barrier.wait()
            types.append(type(p.Counter(1).spawn()))
        threads = [threading.Thread(target=make) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(types) == 8 and all(t is types[0] for t in types)
        assert type(p.Counter(2).spawn()) is types[0]
        print('ok')
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"

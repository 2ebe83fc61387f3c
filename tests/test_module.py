"""Module start-up: what `import _quenzal` adds, in which order, and what it does not do."""

import sys

import pytest

CLASSES = [
    "Atomic", "Region", "SpscRing", "BroadcastRing", "MpscProducer", "MpscConsumer", "MpmcProducer",
    "MpmcConsumer", "Cell", "Vec", "HashMap", "Slab", "BTreeMap", "Arena", "LinkedList", "RWLock", "Hold",
    "Semaphore", "PermitHold", "FrameRegion", "LamportProducer", "LamportConsumer", "PubSub", "Subscriber",
    "Stack", "Deque", "Ring", "BloomFilter", "Histogram", "RateLimiter", "HyperLogLog", "CountMinSketch",
    "BitVec", "LazyValue", "FenceClock", "Condvar", "Heartbeat", "EpochBarrier", "LeaderElection",
    "HolderTable", "SharedArc", "NotifierSet", "Notifier", "LruCache", "Epochs", "CapacityRing", "LocaleRing",
    "OrderedReceiver", "ReorderWindow", "OwnerLease", "LeaseHold", "Reservoir", "BlockedBloomFilter",
    "HandleTable", "TimePointTile", "VersionChain", "VersionedSlab", "SlabPin", "VersionedMap", "MapPin",
    "LanedMap", "LaneClaim", "LanedPin", "TopologyMap", "Graph", "Universal", "Tower", "QosPolicy",
    "QosSnapshot", "Channel", "KvMap", "WorkQueue", "AdaptiveQueue", "TinyBloom", "FineBloom", "Clock",
    "CausalClock", "LossKind", "LossBursts", "Timing", "RoundTripShape", "Periodicity", "Capacity", "Forecast",
    "PathChanges", "SensSender", "SensReceiver", "InstanceStats", "Registration", "Adaptive",
]

# Every name the module adds once all of it is built, in the order of adding.
FULL_ORDER = (
    CLASSES[:63] + ["WrongLane"] + CLASSES[63:]
    + ["sidecar_scan_now", "sidecar_instance_count", "sidecar_max_instances", "sidecar_set_max_instances",
       "sidecar_node_count", "transports", "free_threaded", "Lagged", "Contended",
       "lamport_pair", "lamport_pair_open", "mpsc_pool", "mpsc_pool_open", "mpmc_grid", "mpmc_grid_open",
       "boundary_note", "__doc__"]
)

# What must be there already.
BUILT = ["Region", "SpscRing", "BroadcastRing", "MpscProducer", "MpscConsumer", "MpmcProducer", "MpmcConsumer",
         "LinkedList", "LruCache", "FrameRegion", "LamportProducer", "LamportConsumer", "PubSub", "Subscriber", "Ring", "CapacityRing", "Channel",
         "WrongLane", "InstanceStats", "Registration", "Adaptive", "sidecar_scan_now",
         "sidecar_instance_count", "sidecar_max_instances", "sidecar_set_max_instances", "sidecar_node_count",
         "transports", "free_threaded", "Lagged", "Contended", "lamport_pair", "lamport_pair_open", "mpsc_pool",
         "mpsc_pool_open", "mpmc_grid", "mpmc_grid_open", "boundary_note", "__doc__"]

BOUNDARY_NOTE = ("a call from Python costs tens to hundreds of nanoseconds; "
                 "the C ABI boundary underneath costs about 7")


def test_import_keeps_the_interpreter_lock_off(fresh_python):
    done = fresh_python("""
        import sys, threading, os
        threads = len(os.listdir('/proc/self/task'))
        import _quenzal
        assert not sys._is_gil_enabled()
        # no thread starts at import
        assert len(os.listdir('/proc/self/task')) == threads, 'a thread started at import'
        print('ok')
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_all_follows_the_order_of_adding(qz):
    assert len(FULL_ORDER) == 108 and len(set(FULL_ORDER)) == 108
    names = qz.__all__
    assert type(names) is list
    assert set(BUILT) <= set(names)
    # Names land in their places as their classes are built; whatever is there
    # stands in the one fixed order.
    assert names == [n for n in FULL_ORDER if n in names]
    assert "stop_python_policies" not in names
    assert not hasattr(qz, "stop_python_policies")
    for name in names:
        assert hasattr(qz, name)


def test_attributes(qz):
    assert qz.__doc__ == "Quenzal: shared memory between processes, bound to the native code directly."
    assert qz.free_threaded is True
    assert qz.transports == ["sens"]
    assert qz.boundary_note() == BOUNDARY_NOTE
    assert len(qz.boundary_note()) == 101
    assert qz.boundary_note() == qz.boundary_note()
    assert qz.boundary_note.__self__ is qz
    assert qz.boundary_note.__module__ == "_quenzal"
    assert qz.boundary_note.__text_signature__ == "()"
    assert qz.boundary_note.__doc__ == (
        "What this binding costs, reported by the binding itself so a caller\n"
        "can check the claim on its own machine rather than take the number in\n"
        "the documentation.")
    with pytest.raises(TypeError) as raised:
        qz.boundary_note(1)
    assert str(raised.value) == "_quenzal.boundary_note() takes no arguments (1 given)"


EXCEPTIONS = [
    ("Lagged", "A subscriber fell so far behind that what it asked for had already been overwritten. Raised "
               "rather than answered with `None`, because losing items is not the same as having none yet."),
    ("Contended", "Another live process holds the lease and its grace period has not run out, so this process "
                  "cannot take it."),
    ("WrongLane", "The key belongs to a different lane of the laned map, and must be written through that lane "
                  "rather than this one."),
]


@pytest.mark.parametrize("name, doc", EXCEPTIONS)
def test_exception_classes(qz, name, doc):
    cls = getattr(qz, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__module__ == "quenzal"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert str(cls("why")) == "why"


def test_second_import_shares_types_and_makes_new_objects(fresh_python):
    done = fresh_python("""
        import sys
        import _quenzal as first
        first.transports.append('x')
        del sys.modules['_quenzal']
        import _quenzal as second
        assert second is not first
        assert second.transports == ['sens'], second.transports
        assert first.transports == ['sens', 'x']
        assert second.SpscRing is first.SpscRing
        assert second.Lagged is first.Lagged and second.WrongLane is first.WrongLane
        assert second.boundary_note is not first.boundary_note
        assert second.__all__ == first.__all__
        print('ok')
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_an_all_already_on_the_module_is_kept_or_refused(fresh_python):
    # The execution slot appends to an __all__ it finds when it is a list (a
    # subclass included) and refuses anything else.
    done = fresh_python("""
        import importlib.util
        found = importlib.util.find_spec('_quenzal')
        Names = type('Names', (list,), {})
        kept = importlib.util.module_from_spec(found)
        kept.__all__ = Names(['mine'])
        found.loader.exec_module(kept)
        assert type(kept.__all__) is Names, type(kept.__all__)
        assert kept.__all__[:2] == ['mine', 'Atomic'] and kept.__all__[-1] == '__doc__', kept.__all__
        refused = importlib.util.module_from_spec(found)
        refused.__all__ = ('mine',)
        try:
            found.loader.exec_module(refused)
        except TypeError as e:
            print(e)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "'tuple' object is not an instance of 'list'"


def test_a_subinterpreter_cannot_import_it(fresh_python):
    # Types are process-wide, so a second interpreter is refused cleanly.
    done = fresh_python("""
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec('import _quenzal')
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__, '|', e.excinfo.msg)
        else:
            print('imported')
        import _quenzal
        print(_quenzal.free_threaded)
    """)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.strip().splitlines()
    assert first == "ImportError | module _quenzal does not support loading in subinterpreters"
    assert second == "True"


def test_interpreter_exit_is_clean(fresh_python, tmp_path):
    done = fresh_python(f"""
        import _quenzal
        ring = _quenzal.SpscRing({str(tmp_path / 'r')!r}, 4)
        ring.push(b'x')
    """)
    assert done.returncode == 0
    assert done.stderr == ""

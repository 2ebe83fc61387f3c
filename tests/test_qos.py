"""QosPolicy and QosSnapshot: presets, setters and their refusals, snapshots
and their recommendations, and one policy set and read from eight threads."""

import math
import threading

import pytest

FIELDS = ("durability", "reliability", "keep_last", "max_latency", "ordering")


def settings(obj):
    return tuple(getattr(obj, f) for f in FIELDS)


@pytest.mark.parametrize("make, expected", [
    (lambda q: q.QosPolicy(), ("volatile", "best_effort", 1024, 0.1, "per_producer")),
    (lambda q: q.QosPolicy.streaming(), ("volatile", "best_effort", 1024, 0.1, "per_producer")),
    (lambda q: q.QosPolicy.persistent_log(), ("persistent", "reliable", None, 5.0, "per_producer")),
    (lambda q: q.QosPolicy.reliable_pubsub(), ("transient", "reliable", None, 1.0, "per_producer")),
    (lambda q: q.QosPolicy("transient", reliability="reliable", keep_last=0, max_latency=2),
     ("transient", "reliable", 0, 2.0, "per_producer")),
])
def test_presets_and_constructor(qz, make, expected):
    policy = make(qz)
    assert settings(policy) == expected
    assert settings(policy.snapshot()) == expected
    assert repr(policy) == f"<quenzal.QosPolicy {expected[0]} {expected[1]} ordering=per_producer>"
    assert repr(policy.snapshot()) == f"<quenzal.QosSnapshot {expected[0]} {expected[1]} ordering=per_producer>"


def test_setters(qz):
    p = qz.QosPolicy()
    p.keep_last = 0
    assert p.keep_last == 0  # not None
    p.keep_last = 2**32 - 1
    assert p.keep_last == 2**32 - 1
    p.keep_last = None
    assert p.keep_last is None and p.snapshot().keep_last is None
    p.max_latency = -0.0
    assert p.max_latency == 0.0 and math.copysign(1, p.max_latency) == 1
    p.max_latency = 3
    assert p.max_latency == 3.0
    p.max_latency = 1e12  # past 2**64 nanoseconds: the largest duration held
    assert p.max_latency == pytest.approx(18446744073.709551615)
    p.durability = "persistent"
    p.reliability = "reliable"
    p.ordering = "global_fifo"
    assert settings(p)[::2] == ("persistent", None, "global_fifo")
    assert repr(p) == "<quenzal.QosPolicy persistent reliable ordering=global_fifo>"
    with pytest.raises(AttributeError):
        del p.ordering


@pytest.mark.parametrize("field, value, exc, text, note", [
    ("durability", "Volatile", ValueError, "unknown durability Volatile, expected volatile, transient or persistent",
     None),
    ("durability", "volatile ", ValueError,
     "unknown durability volatile , expected volatile, transient or persistent", None),
    ("reliability", "Reliable", ValueError, "unknown reliability Reliable, expected best_effort or reliable", None),
    ("ordering", "fifo", ValueError, "unknown ordering fifo, expected per_producer or global_fifo", None),
    ("max_latency", -1.0, ValueError, "a latency is a number of seconds that is not negative", None),
    ("max_latency", math.nan, ValueError, "a latency is a number of seconds that is not negative", None),
    ("max_latency", 2.0**64, OverflowError, "a latency of 2**64 seconds or more is too big for a duration", None),
    ("max_latency", "1", TypeError, "must be real number, not str", "seconds"),
    ("keep_last", 2**32, OverflowError, "number too large to fit in target type", "keep_last"),
    ("keep_last", -1, OverflowError, "number too small to fit in target type", "keep_last"),
    ("keep_last", 1.0, TypeError, "'float' object cannot be interpreted as an integer", "keep_last"),
    ("durability", 1, TypeError, "'int' object is not an instance of 'str'", "durability"),
    ("ordering", None, TypeError, "'None' is not an instance of 'str'", "ordering"),
])
def test_refused_values_change_nothing(qz, field, value, exc, text, note):
    p = qz.QosPolicy.reliable_pubsub()
    before = settings(p)
    with pytest.raises(exc) as raised:
        setattr(p, field, value)
    assert type(raised.value) is exc and str(raised.value) == text
    assert getattr(raised.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert settings(p) == before
    if field != "ordering":  # the constructor takes the other four, with the same texts
        with pytest.raises(exc) as raised:
            qz.QosPolicy(**{field: value})
        assert str(raised.value) == text


def test_recommendations(qz):
    log = qz.QosPolicy.persistent_log().snapshot()
    assert log.recommends_locale_change("anon") == "file"
    assert log.recommends_locale_change("file") is None
    assert qz.QosPolicy.reliable_pubsub().snapshot().recommends_locale_change("file") == "shmfs"
    assert qz.QosPolicy().snapshot().recommends_locale_change("shmfs") == "anon"
    p = qz.QosPolicy()
    before = p.snapshot()
    p.ordering = "global_fifo"
    p.durability = "transient"
    assert before.recommends_ordering_change("global_fifo") == "per_producer"
    assert before.recommends_ordering_change("per_producer") is None
    assert settings(before) == ("volatile", "best_effort", 1024, 0.1, "per_producer")
    after = p.snapshot()
    assert after.recommends_ordering_change("per_producer") == "global_fifo"
    with pytest.raises(ValueError) as raised:
        after.recommends_locale_change("ANON")
    assert str(raised.value) == "unknown locale ANON, expected anon, file or shmfs"
    with pytest.raises(ValueError) as raised:
        after.recommends_ordering_change("fifo")
    assert str(raised.value) == "unknown ordering fifo, expected per_producer or global_fifo"
    with pytest.raises(TypeError):
        qz.QosSnapshot()
    with pytest.raises(AttributeError):
        after.ordering = "per_producer"


def test_eight_threads_set_and_read_one_policy(qz):
    """Every value a getter answers is one some thread set."""
    p = qz.QosPolicy()
    keeps = {1024} | {k * 1000 + i for k in range(8) for i in range(200)}
    latencies = {0.1} | {float(k) for k in range(8)}
    names = {"durability": {"volatile", "transient", "persistent"},
             "reliability": {"best_effort", "reliable"}, "ordering": {"per_producer", "global_fifo"}}
    start = threading.Barrier(8)
    bad = []
    done = []

    def worker(k):
        start.wait()
        for i in range(200):
            p.keep_last = k * 1000 + i
            p.max_latency = float(k)
            p.durability = ("volatile", "transient", "persistent")[(k + i) % 3]
            p.ordering = ("per_producer", "global_fifo")[i % 2]
            s = p.snapshot()
            for view in (p, s):
                if view.keep_last not in keeps or view.max_latency not in latencies:
                    bad.append((view.keep_last, view.max_latency))
                for field, allowed in names.items():
                    if getattr(view, field) not in allowed:
                        bad.append(getattr(view, field))
        done.append(k)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(done) == list(range(8)) and not bad

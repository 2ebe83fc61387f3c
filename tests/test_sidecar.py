"""The process sidecar from Python: observe and Registration, InstanceStats,
Python policies, Adaptive, the sidecar functions and the exit path.

The pytest process shares one sidecar between its tests, so counts of
registrations are read as differences; what needs a process of its own (no
thread yet, the exact cap, the exit path, anything that could hang) runs in a
fresh interpreter with a time-out.
"""

import gc
import threading
import time

import pytest

from helpers import UNDER_TSAN

LARGEST_TAG = 2**32 - 1
BAD_ANSWER = "a policy answers a tag, an int from 0 to 4294967295, or None; it answered "
CAP_TEXT = ("quenzal-sidecar: instance cap ({}) exceeded. Likely cause: observe() is being called inside a loop, "
            "registering an object on every pass. Register once and reuse the registration, or call "
            "quenzal.sidecar.set_max_instances() if the load is intentional.")


def ran_cleanly(done, expected="ok"):
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.split() == expected.split()


@pytest.fixture
def cap_restored(qz):
    cap = qz.sidecar_max_instances()
    yield
    qz.sidecar_set_max_instances(cap)


def drained(qz, reg):
    """The registration's stats once everything recorded so far is drained."""
    qz.sidecar_scan_now()
    return reg.stats()


# ---------------------------------------------------------------- threads and start-up

# The module's own threads, by name: a sanitizer's runtime may start threads
# of its own (ThreadSanitizer starts one at the first thread created).
THREAD_NAMES = """
    import os, time
    def names():
        every = (open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task'))
        return sorted(n for n in every if n.startswith('quenzal'))
"""


@pytest.mark.parametrize("trigger", [
    "a.observe()",
    "q.sidecar_scan_now()",
    "q.sidecar_instance_count()",
    "q.sidecar_max_instances()",
    "q.sidecar_set_max_instances(50)",
    "q.sidecar_node_count()",
])
def test_no_sidecar_thread_until_something_is_observed_or_asked_for(fresh_python, trigger):
    done = fresh_python(THREAD_NAMES + f"""
    before = names()
    import _quenzal as q
    a = q.Adaptive()
    assert a.record(1) is False          # nothing in the process is observed
    a.set_tag(3); a.tag; repr(a)
    assert names() == before, names()
    {trigger}
    after = names()    # named before the call that made it returned: no waiting
    for n in before:
        after.remove(n)
    assert after == ['quenzal-sidecar'], after   # 'quenzal-sidecar-node0' cut to 15 bytes
    assert q.sidecar_node_count() == 1
    print('ok')
    """, timeout=60)
    ran_cleanly(done)


def test_stop_python_policies_is_registered_with_atexit_only(fresh_python):
    done = fresh_python("""
        import atexit
        n = atexit._ncallbacks()
        import _quenzal as q
        assert atexit._ncallbacks() == n + 1
        assert not hasattr(q, 'stop_python_policies') and 'stop_python_policies' not in q.__all__
        print('ok')
    """, timeout=60)
    ran_cleanly(done)


# ---------------------------------------------------------------- what a scan counts

def test_a_fresh_registration_reads_all_zeros(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        s = reg.stats()
        assert (s.ops_observed, s.total_latency_ticks, s.contention_ops, s.last_drain_us,
                s.migrations_triggered) == (0, 0, 0, 0, 0)
        assert s.op_kind_counts == [0] * 8
        assert s.per_op_kind_distinct_threads == [[0] * 4] * 8
        assert s.per_op_kind_distinct_count == bytes(8)
        assert s.contention_rate() == 0.0 and s.average_latency_ticks() == 0 and s.op_kind_total() == 0
        assert s.ratio_of(1, [1, 2]) == 0.0
        assert repr(s) == "<quenzal.InstanceStats ops_observed=0 contention_rate=0.000 migrations_triggered=0>"
        # Nothing recorded: a scan changes nothing.
        assert drained(qz, reg).ops_observed == 0


def test_a_scan_counts_kinds_latencies_contention_and_threads(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        before = reg.stats()
        assert a.record(3, latency_ticks=10, contended=True) is True
        assert a.record(3, latency_ticks=10, contended=True) is True
        assert a.record(9) is True               # kinds of 7 and above share row 7
        assert a.record(0, empty=True) is True   # the empty flag is not counted
        s = drained(qz, reg)
    assert s.op_kind_counts == [1, 0, 0, 2, 0, 0, 0, 1]
    assert s.ops_observed == 4 and s.op_kind_total() == 4
    assert s.contention_ops == 2 and s.contention_rate() == 0.5
    assert s.total_latency_ticks == 20 and s.average_latency_ticks() == 5
    assert s.distinct_threads_for(3) == 1 and not s.is_multi_thread_for(3)
    assert s.distinct_threads_for(9) == s.distinct_threads_for(7) == s.distinct_threads_for(65535) == 1
    assert s.per_op_kind_distinct_count == bytes([1, 0, 0, 1, 0, 0, 0, 1])
    me = s.per_op_kind_distinct_threads[3][0]
    assert me >= 1
    assert s.per_op_kind_distinct_threads[3] == s.per_op_kind_distinct_threads[7] == [me, 0, 0, 0]
    assert 0 < s.last_drain_us < 600_000_000
    assert s.migrations_triggered == 0
    assert repr(s) == "<quenzal.InstanceStats ops_observed=4 contention_rate=0.500 migrations_triggered=0>"
    # A snapshot is a copy: the one taken before the records never changes.
    assert before.ops_observed == 0 and before.op_kind_counts == [0] * 8


def test_the_two_records_of_one_kind_average_their_latency(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        a.record(3, latency_ticks=10, contended=True)
        a.record(3, latency_ticks=10, contended=True)
        s = drained(qz, reg)
    assert (s.op_kind_counts[3], s.contention_ops, s.total_latency_ticks) == (2, 2, 20)
    assert s.average_latency_ticks() == 10 and s.distinct_threads_for(3) == 1


def test_distinct_threads_keep_the_first_four_and_count_five_for_more(qz):
    a = qz.Adaptive()
    numbers = []
    with a.observe() as reg:
        for _ in range(7):
            # Thread after thread, each scanned before the next records.
            t = threading.Thread(target=a.record, args=(2,))
            t.start()
            t.join()
            s = drained(qz, reg)
            numbers.append(s.per_op_kind_distinct_threads[2])
    assert s.ops_observed == 7
    assert s.distinct_threads_for(2) == 5 and s.is_multi_thread_for(2)
    first_four = numbers[3]
    assert 0 not in first_four and len(set(first_four)) == 4
    assert numbers[:4] == [first_four[:k] + [0] * (4 - k) for k in range(1, 5)]
    assert numbers[4:] == [first_four] * 3   # later threads change neither the ids nor the count
    assert s.per_op_kind_distinct_count[2] == 5


@pytest.mark.parametrize("kind, total_kinds, expected", [
    (1, [1, 2], 0.75),
    (1, [], 0.0),
    (2, [1], 1 / 3),          # the kind need not be among the totals
    (1, [1, 1], 0.5),         # a repeated kind adds its row twice
    (7, [7, 200], 0.5),       # two kinds of row 7 add it twice
    (1, (1, 2), 0.75),        # any sequence
    (5, [1, 2], 0.0),
])
def test_ratio_of(qz, kind, total_kinds, expected):
    a = qz.Adaptive()
    with a.observe() as reg:
        for k in (1, 1, 1, 2, 9):
            a.record(k)
        s = drained(qz, reg)
    assert s.op_kind_counts == [0, 3, 1, 0, 0, 0, 0, 1]
    assert s.ratio_of(kind, total_kinds) == pytest.approx(expected)


def test_instance_stats_refusals_and_class_face(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        s = reg.stats()
    with pytest.raises(TypeError) as raised:
        s.ratio_of(1, "12")
    assert str(raised.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(OverflowError):
        s.distinct_threads_for(65536)
    # total_kinds holds kinds too: each from 0 to 65535.
    assert s.ratio_of(65535, [65535, 0]) == 0.0
    for kinds in ([1, 65536], [2**63], [-1]):
        with pytest.raises(OverflowError) as raised:
            s.ratio_of(1, kinds)
        assert raised.value.__notes__ == ["while processing 'total_kinds'"]
    with pytest.raises(TypeError):
        qz.InstanceStats()
    assert qz.InstanceStats.N_OP_KINDS == 8 and qz.InstanceStats.MAX_TRACKED_THREADS_PER_KIND == 4
    with pytest.raises(TypeError):
        qz.Registration()


# ---------------------------------------------------------------- records from many threads

@pytest.mark.parametrize("threads", [1, 8])
def test_every_record_answered_true_is_counted_once(qz, threads):
    """Threads record while the node thread drains; a full ring refuses (the
    record answers False) and nothing else is lost or made up."""
    per_thread = 30_000
    a = qz.Adaptive()
    accepted = [[0] * 8 for _ in range(threads)]
    contended = [0] * threads
    start = threading.Barrier(threads + 1)
    stop_readers = threading.Event()
    seen = []

    def producer(i):
        start.wait()
        mine = accepted[i]
        for n in range(per_thread):
            kind = (n + i) % 9
            busy = n % 3 == 0
            if a.record(kind, latency_ticks=1, contended=busy):
                mine[min(kind, 7)] += 1
                contended[i] += busy

    def reader():
        last = 0
        while not stop_readers.is_set():
            ops = reg.stats().ops_observed
            seen.append(ops >= last)
            last = ops
            qz.sidecar_scan_now()

    with a.observe() as reg:
        workers = [threading.Thread(target=producer, args=(i,)) for i in range(threads)]
        watcher = threading.Thread(target=reader)
        for t in workers:
            t.start()
        watcher.start()
        start.wait()
        for t in workers:
            t.join()
        stop_readers.set()
        watcher.join()
        s = drained(qz, reg)

    rows = [sum(col) for col in zip(*accepted)]
    assert s.op_kind_counts == rows
    assert s.ops_observed == sum(rows) == s.total_latency_ticks
    assert s.contention_ops == sum(contended)
    assert sum(rows) > 0 and all(seen)
    # A drain keeps at most 32 (kind, thread) pairs and a full ring refuses
    # records, so how many threads show depends on how the drains fell
    # between them: one at least (when any went in), at most those whose
    # kind-1 records went in (5 stands for more than four).
    recorders = sum(mine[1] > 0 for mine in accepted)
    assert min(recorders, 1) <= s.distinct_threads_for(1) <= min(recorders, 5)


# ---------------------------------------------------------------- policies

class Tagged:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadRepr:
    def __repr__(self):
        raise ValueError("boom")


@pytest.mark.parametrize("answer, tag", [
    (None, 0),
    (7, 7),
    (True, 1),
    (LARGEST_TAG, LARGEST_TAG),
    (Tagged(5), 5),
    (0, 0),                 # the current tag: no move
])
def test_a_policy_answer_that_is_a_tag_or_none(qz, answer, tag):
    a = qz.Adaptive()
    handed = []

    def policy(stats, current):
        handed.append((type(stats).__name__, stats.ops_observed, stats.migrations_triggered, current))
        return answer

    with a.observe(policy) as reg:
        assert a.record(1)
        first = drained(qz, reg)
        assert a.tag == reg.tag == tag
        assert reg.policy_errors == 0 and reg.last_policy_error is None
        assert handed == [("InstanceStats", 1, 0, 0)]
        moved = int(tag != 0)
        # The snapshot handed to the policy had not counted the move yet.
        assert first.migrations_triggered == moved
        a.record(1)
        assert drained(qz, reg).migrations_triggered == moved
        assert handed[1] == ("InstanceStats", 2, moved, tag)


@pytest.mark.parametrize("answer, shown, cause", [
    (-1, "-1", OverflowError),
    (2**32, "4294967296", OverflowError),
    (2**70, str(2**70), OverflowError),
    (1.5, "1.5", TypeError),
    (7.0, "7.0", TypeError),
    ("x", "'x'", TypeError),
    ([3], "[3]", TypeError),
    (BadRepr(), "an object whose repr raised boom", TypeError),
])
def test_a_policy_answer_that_is_not_a_tag_is_a_recorded_failure(qz, answer, shown, cause):
    a = qz.Adaptive()
    a.set_tag(4)
    with a.observe(lambda stats, tag: answer) as reg:
        a.record(1)
        s = drained(qz, reg)
        error = reg.last_policy_error
        assert type(error) is TypeError
        assert str(error) == BAD_ANSWER + shown
        assert type(error.__cause__) is cause
        assert reg.last_policy_error is error       # every read answers the same object
        assert reg.policy_errors == 1
        assert a.tag == 4 and s.migrations_triggered == 0
        a.record(1)
        qz.sidecar_scan_now()
        assert reg.policy_errors == 2
        assert reg.last_policy_error is not error   # the next failure replaces it


@pytest.mark.parametrize("exception", [KeyError("x"), ZeroDivisionError("d"), SystemExit(3), KeyboardInterrupt()])
def test_a_raising_policy_is_a_recorded_failure_with_its_traceback(qz, exception):
    a = qz.Adaptive()

    def policy(stats, tag):
        raise exception

    with a.observe(policy) as reg:
        a.record(1)
        drained(qz, reg)
        error = reg.last_policy_error
        assert error is exception
        assert error.__traceback__ is not None
        assert error.__traceback__.tb_frame.f_code.co_name == "policy"
        assert reg.policy_errors == 1 and a.tag == 0


def test_a_policy_that_faults_is_recorded_and_the_others_go_on(qz, probe, capfd):
    """A policy calling native code that faults raises the panic exception;
    it is recorded like any other failure and the node thread goes on."""
    faulty, steady = qz.Adaptive(), qz.Adaptive()

    def faulting(stats, tag):
        probe.fault_with("the policy faulted")

    with faulty.observe(faulting) as bad, steady.observe(lambda stats, tag: tag + 1) as good:
        for _ in range(3):
            faulty.record(1)
            steady.record(1)
            qz.sidecar_scan_now()
        error = bad.last_policy_error
        assert type(error) is probe.PanicException and error.args == ("the policy faulted",)
        assert bad.policy_errors == 3 and faulty.tag == 0
        assert steady.tag == good.tag == 3
        assert good.policy_errors == 0
    assert "the policy faulted" in capfd.readouterr().err


def test_a_policy_is_handed_a_copy_it_may_keep(qz):
    a = qz.Adaptive()
    kept = []
    with a.observe(lambda stats, tag: kept.append(stats)) as reg:
        a.record(2, latency_ticks=3)
        drained(qz, reg)
        a.record(2)
        drained(qz, reg)
    assert [s.ops_observed for s in kept] == [1, 2]
    assert kept[0].total_latency_ticks == 3 and kept[0].op_kind_counts[2] == 1


def test_a_policy_answering_8_moves_the_tag_after_the_next_drained_scan(qz):
    a = qz.Adaptive()
    a.set_tag(5)
    assert a.tag == 5 and repr(a) == "<quenzal.Adaptive tag=5>"
    with a.observe(lambda stats, tag: 8) as reg:
        assert reg.tag == 5
        qz.sidecar_scan_now()
        assert a.tag == 5             # nothing drained: the policy was not asked
        a.record(1)
        qz.sidecar_scan_now()
        assert a.tag == reg.tag == 8
        a.set_tag(2)                  # the caller's own move; the policy's next answer moves it again
        assert reg.tag == 2
        a.record(1)
        qz.sidecar_scan_now()
        assert a.tag == 8


def test_a_failing_policy_leaves_other_registrations_alone(qz):
    objects = [qz.Adaptive() for _ in range(4)]

    def raising(stats, tag):
        raise RuntimeError("no")

    policies = [raising, lambda s, t: 11, lambda s, t: "eleven", lambda s, t: None]
    regs = [o.observe(p) for o, p in zip(objects, policies)]
    try:
        for o in objects:
            o.record(1)
        qz.sidecar_scan_now()
        assert [o.tag for o in objects] == [0, 11, 0, 0]
        assert [r.policy_errors for r in regs] == [1, 0, 1, 0]
        assert all(r.stats().ops_observed == 1 for r in regs)
    finally:
        for r in regs:
            r.close()


# ---------------------------------------------------------------- registrations

def test_a_registration_as_a_context_manager(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        assert reg.closed is False
        assert repr(reg) == f"<quenzal.Registration id={reg.id}>"
        assert reg.__enter__() is reg
    assert reg.closed is True
    assert repr(reg) == f"<quenzal.Registration id={reg.id} closed>"
    for read in (lambda: reg.tag, reg.stats):
        with pytest.raises(ValueError) as raised:
            read()
        assert str(raised.value) == "the registration is closed"
    assert reg.policy_errors == 0 and reg.last_policy_error is None
    assert reg.close() is None and reg.closed
    with pytest.raises(KeyError):
        with a.observe() as again:
            raise KeyError("goes on")
    assert again.closed


def test_one_registration_per_object_at_a_time(qz):
    a = qz.Adaptive()
    first = a.observe()
    with pytest.raises(ValueError) as raised:
        a.observe(lambda s, t: None)
    assert str(raised.value) == f"this object is already observed by registration {first.id}; close that one first"
    first_id = first.id
    first.close()
    with a.observe() as second:
        assert second.id == first_id   # the freed slot is the first free one again


@pytest.mark.parametrize("policy, name", [(42, "int"), ("f", "str"), ([print], "list"), (Tagged(1), "Tagged")])
def test_a_policy_that_is_not_callable_is_refused(qz, policy, name):
    a = qz.Adaptive()
    count = qz.sidecar_instance_count()
    with pytest.raises(TypeError) as raised:
        a.observe(policy)
    assert str(raised.value) == f"a policy is a callable taking (stats, tag); got {name}"
    assert qz.sidecar_instance_count() == count
    with a.observe(policy=None):    # still observable
        pass


def test_dropping_the_last_reference_unregisters(qz):
    a = qz.Adaptive()
    count = qz.sidecar_instance_count()
    reg = a.observe()
    assert qz.sidecar_instance_count() == count + 1
    del reg
    assert qz.sidecar_instance_count() == count
    a.observe().close()


def test_a_registration_keeps_its_object_alive(qz):
    reg = qz.Adaptive().observe(lambda stats, tag: 6)
    gc.collect()
    assert reg.tag == 0
    qz.sidecar_scan_now()
    assert reg.stats().ops_observed == 0
    reg.close()


def test_closing_leaves_the_object_observed_for_its_next_registration(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        a.record(1)
        assert drained(qz, reg).ops_observed == 1
    recorded = sum(a.record(4) for _ in range(5000))
    assert recorded == 4096                 # nobody drains: the ring fills and refuses
    with a.observe() as again:
        assert drained(qz, again).op_kind_counts[4] == 4096
        assert a.record(4) is True


def test_an_unobserved_object_records_nothing_while_another_is_observed(qz):
    observed, idle = qz.Adaptive(), qz.Adaptive()
    with observed.observe():
        assert idle.record(1) is False
        assert observed.record(1) is True


def test_close_waits_for_the_policy_under_way(qz):
    a = qz.Adaptive()
    entered, finished = threading.Event(), threading.Event()

    def slow(stats, tag):
        entered.set()
        finished.wait(0.3) or finished.set()
        return None

    reg = a.observe(slow)
    a.record(1)
    assert entered.wait(60)
    reg.close()                      # the interpreter is released while it waits
    assert finished.is_set()
    assert reg.closed


def test_a_registration_closed_or_dropped_by_its_own_policy(fresh_python):
    done = fresh_python("""
        import _quenzal as q
        count = q.sidecar_instance_count()

        # Closed from inside its own policy: the close does not wait for itself.
        holder = []
        def closing(stats, tag):
            holder[0].close()
            q.sidecar_scan_now()     # from the node thread: returns without waiting for it
            return 5
        a = q.Adaptive()
        holder.append(a.observe(closing))
        a.record(1)
        q.sidecar_scan_now()
        assert holder[0].closed and q.sidecar_instance_count() == count
        assert a.tag == 0            # the close came first: no move
        with a.observe() as again:   # observable again
            pass

        # Dropped from inside its own policy, which lets the object go as well.
        def dropping(stats, tag):
            holder.clear()
            return 6
        b = q.Adaptive()
        holder[:] = [b.observe(dropping)]
        b.record(1)
        del b
        q.sidecar_scan_now()
        q.sidecar_scan_now()
        assert holder == [] and q.sidecar_instance_count() == count

        # Left open with a policy that closes it at exit time: exit still works.
        c = q.Adaptive()
        holder[:] = [c.observe(closing)]
        c.record(1)
        print('ok')
    """, timeout=120)
    ran_cleanly(done)


# ---------------------------------------------------------------- the instance cap

def test_cap_zero_refuses_every_observe(qz, cap_restored):
    a = qz.Adaptive()
    qz.sidecar_set_max_instances(0)
    assert qz.sidecar_max_instances() == 0
    with pytest.raises(RuntimeError) as raised:
        a.observe(lambda s, t: None)
    assert type(raised.value) is RuntimeError and str(raised.value) == CAP_TEXT.format(0)
    qz.sidecar_set_max_instances(10000)
    with a.observe():
        pass


def test_cap_of_one(fresh_python):
    done = fresh_python(f"""
        import _quenzal as q
        assert q.sidecar_max_instances() == 10000
        q.sidecar_set_max_instances(1)
        a, b = q.Adaptive(), q.Adaptive()
        first = a.observe()
        try:
            b.observe()
        except RuntimeError as e:
            assert str(e) == {CAP_TEXT!r}.format(1), str(e)
        else:
            raise AssertionError('past the cap')
        assert q.sidecar_instance_count() == 1
        first.close()
        assert q.sidecar_instance_count() == 0
        with b.observe():
            assert q.sidecar_instance_count() == 1
        print('ok')
    """, timeout=60)
    ran_cleanly(done)


def test_racing_for_the_last_place_raises_the_ordinary_refusal(qz, cap_restored):
    gc.collect()
    for _ in range(20):
        qz.sidecar_set_max_instances(qz.sidecar_instance_count() + 1)
        objects = [qz.Adaptive() for _ in range(8)]
        start = threading.Barrier(len(objects))
        outcomes = [None] * len(objects)

        def observe(i):
            start.wait()
            try:
                outcomes[i] = objects[i].observe()
            except BaseException as e:  # noqa: B036 - the panic exception must not slip by
                outcomes[i] = e

        threads = [threading.Thread(target=observe, args=(i,)) for i in range(len(objects))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        won = [o for o in outcomes if type(o).__name__ == "Registration"]
        refused = [o for o in outcomes if o not in won]
        assert len(won) == 1
        assert all(type(e) is RuntimeError and str(e) == CAP_TEXT.format(qz.sidecar_max_instances())
                   for e in refused), refused
        won[0].close()


@pytest.mark.parametrize("cap, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError)])
def test_the_cap_is_an_unsigned_64_bit_int(qz, cap_restored, cap, error):
    with pytest.raises(error):
        qz.sidecar_set_max_instances(cap)
    qz.sidecar_set_max_instances(2**64 - 1)
    assert qz.sidecar_max_instances() == 2**64 - 1


# ---------------------------------------------------------------- Adaptive

def test_adaptive_face(qz):
    a = qz.Adaptive()
    assert a.tag == 0 and repr(a) == "<quenzal.Adaptive tag=0>"
    a.set_tag(LARGEST_TAG)
    assert a.tag == LARGEST_TAG
    with pytest.raises(TypeError):
        qz.Adaptive(1)
    with pytest.raises(TypeError):
        type("Mine", (qz.Adaptive,), {})


@pytest.mark.parametrize("call, error, note", [
    (lambda a: a.record(65536), OverflowError, "op_kind"),
    (lambda a: a.record(-1), OverflowError, "op_kind"),
    (lambda a: a.record(1, latency_ticks=-1), OverflowError, "latency_ticks"),
    (lambda a: a.record(1, contended=1), TypeError, "contended"),
    (lambda a: a.record(1, empty=None), TypeError, "empty"),
    (lambda a: a.set_tag(2**32), OverflowError, "tag"),
    (lambda a: a.observe(policy=1, other=2), TypeError, None),
])
def test_adaptive_argument_errors(qz, call, error, note):
    with pytest.raises(error) as raised:
        call(qz.Adaptive())
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_record_takes_its_keywords(qz):
    a = qz.Adaptive()
    with a.observe() as reg:
        assert a.record(op_kind=6, latency_ticks=2**64 - 1, contended=True, empty=True)
        assert a.record(6, latency_ticks=5)
        s = drained(qz, reg)
    assert s.op_kind_counts[6] == 2 and s.contention_ops == 1
    assert s.total_latency_ticks == 2**64 - 1   # sums saturate


# ---------------------------------------------------------------- stopping policies and exit

def test_after_stop_python_policies_stats_grow_but_no_policy_is_called(fresh_python):
    done = fresh_python("""
        import atexit
        import _quenzal as q
        calls = []
        a = q.Adaptive()
        reg = a.observe(lambda stats, tag: calls.append(stats.ops_observed) or 3)
        a.record(1)
        q.sidecar_scan_now()
        assert calls == [1] and a.tag == 3
        atexit._run_exitfuncs()      # runs stop_python_policies
        a.record(1); a.record(2)
        q.sidecar_scan_now()
        assert calls == [1] and reg.stats().ops_observed == 3 and a.tag == 3
        b = q.Adaptive()
        with b.observe(lambda stats, tag: calls.append('b')) as other:
            b.record(1)
            q.sidecar_scan_now()
            assert other.stats().ops_observed == 1
        assert calls == [1]
        print('ok')
    """, timeout=60)
    ran_cleanly(done)


@pytest.mark.parametrize("then", ["del reg", "pass"])
def test_a_child_forked_while_a_policy_runs_exits_promptly(fresh_python, then):
    """The child has no node thread, yet the parent's was inside the policy
    when the child was made: closing the inherited registration and exiting
    wait for nothing, and the child's own registrations work."""
    done = fresh_python(f"""
        import os, sys, threading, time, warnings
        warnings.simplefilter('ignore', DeprecationWarning)   # fork with threads running
        import _quenzal as q
        inside, release = threading.Event(), threading.Event()

        def holding(stats, tag):
            inside.set()
            release.wait(30)

        a = q.Adaptive()
        reg = a.observe(holding)
        a.record(1)
        assert inside.wait(30)
        pid = os.fork()
        if pid == 0:
            {then}
            # ThreadSanitizer ends a child of a threaded process that starts a thread.
            import sysconfig
            if '--with-thread-sanitizer' in sysconfig.get_config_var('CONFIG_ARGS'):
                print('child', flush=True)
                sys.exit(0)
            b = q.Adaptive()
            with b.observe(lambda stats, tag: None) as mine:
                b.record(1)
                q.sidecar_scan_now()
                assert mine.stats().ops_observed == 1
            print('child', flush=True)
            sys.exit(0)
        deadline = time.monotonic() + 40
        while (waited := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if waited[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print('the child hung', flush=True)
        else:
            print('exit', os.waitstatus_to_exitcode(waited[1]), flush=True)
        release.set()
        q.sidecar_scan_now()
        assert reg.stats().ops_observed == 1
        del reg
    """, timeout=60)
    ran_cleanly(done, "child exit 0")


FORKING_POLICY = """
    import os, sys, time, warnings
    warnings.simplefilter('ignore', DeprecationWarning)   # fork with the node thread running
    import _quenzal as q
    way, calls_path = sys.argv[1], sys.argv[2]
    a = q.Adaptive()
    forked = []

    def policy(stats, tag):
        with open(calls_path, 'a') as calls:
            calls.write(f'{os.getpid()}\\n')
        if forked:
            return None
        forked.append(os.fork())
        if forked[0] != 0:
            return None
        a.record(1)   # drained on the next pass, were the child to run one
        print('child leaves', end=' ')   # left in the buffer: the child's end flushes it
        if way == 'sys.exit(0)':
            sys.exit(0)
        if way == 'sys.exit(3)':
            sys.exit(3)
        if way == 'raise':
            raise KeyError('x')
        return None

    reg = a.observe(policy)
    a.record(1)
    q.sidecar_scan_now()
    deadline = time.monotonic() + 40
    while (waited := os.waitpid(forked[0], os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if waited[0] == 0:
        os.kill(forked[0], 9)
        os.waitpid(forked[0], 0)
        print('the child hung', flush=True)
    else:
        print('exit', os.waitstatus_to_exitcode(waited[1]), flush=True)
    a.record(1)
    q.sidecar_scan_now()
    print(reg.closed, reg.stats().ops_observed, reg.policy_errors, flush=True)
    with open(calls_path) as calls:
        print('callers', *sorted({int(line) for line in calls} - {os.getpid()}), flush=True)
"""


@pytest.mark.parametrize("way, status", [("return", 0), ("sys.exit(0)", 0), ("sys.exit(3)", 3), ("raise", 1)])
def test_a_child_forked_by_a_policy_ends_as_its_code_says(fresh_python, tmp_path, way, status):
    """The fork is taken on the node thread, so the child's only thread is
    its copy of the node thread, inside the policy call: when the call is
    over the child ends with the status its code gave (an exception is
    printed, as an uncaught one is), its output flushed, and never runs a
    pass of the parent's sidecar. The parent's policy goes on."""
    done = fresh_python(FORKING_POLICY, way, tmp_path / "calls", timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == [f"child leaves exit {status}", "False 2 0", "callers"]
    if way == "raise":
        assert done.stderr.startswith("Traceback (most recent call last):\n")
        assert done.stderr.endswith("\nKeyError: 'x'\n")
    else:
        assert done.stderr == ""


def test_a_forked_childs_copy_of_a_registration_reads_as_closed(fresh_python):
    """The copy neither reads nor closes the parent's registration: it
    answers as a closed one, and the child may observe the object itself
    (the copy's drop leaves that registration alone)."""
    done = fresh_python("""
        import gc, os, sys, sysconfig, warnings
        warnings.simplefilter('ignore', DeprecationWarning)   # fork with the node thread running
        import _quenzal as q
        a = q.Adaptive()
        reg = a.observe(lambda stats, tag: 5)
        a.record(1)
        q.sidecar_scan_now()
        pid = os.fork()
        if pid == 0:
            print(reg.closed, repr(reg) == f'<quenzal.Registration id={reg.id} closed>')
            for call in (reg.stats, lambda: reg.tag):
                try:
                    call()
                except ValueError as e:
                    print(e)
            reg.close()
            # ThreadSanitizer ends a child of a threaded process that starts a thread.
            if '--with-thread-sanitizer' not in sysconfig.get_config_var('CONFIG_ARGS'):
                with a.observe() as mine:
                    del reg
                    gc.collect()
                    try:
                        a.observe()
                    except ValueError as e:
                        print(str(e) == f'this object is already observed by registration {mine.id}; '
                                        'close that one first')
                    a.record(1)
                    q.sidecar_scan_now()
                    print(mine.stats().ops_observed)
            sys.stdout.flush()
            os._exit(0)
        print('exit', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
        a.record(1)
        q.sidecar_scan_now()
        print(reg.closed, reg.stats().ops_observed, reg.tag)
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    lines = done.stdout.split("\n")
    assert lines[:3] == ["True True", "the registration is closed", "the registration is closed"]
    assert lines[-3:] == ["exit 0", "False 2 5", ""]
    assert lines[3:-3] == ([] if UNDER_TSAN else ["True", "1"])


def test_exit_with_live_registrations_and_a_slow_policy(fresh_python):
    """atexit stops the policies first (the handler registered before the
    import runs after it), finalization closes what it collects, and the
    C-library exit handler drops what was never collected."""
    done = fresh_python("""
        import atexit, ctypes, threading, time
        state = {'inside': 0, 'calls': 0}

        def after_stop():
            # atexit runs handlers last-registered first: stop_python_policies has run.
            assert state['inside'] == 0, 'a policy is still running'
            calls = state['calls']
            for o in objects:
                o.record(1)
            time.sleep(0.05)
            assert state['calls'] == calls, 'a policy was called after the stop'
            print('after-stop', flush=True)

        atexit.register(after_stop)
        import _quenzal as q

        def slow(stats, tag):
            state['inside'] += 1
            state['calls'] += 1
            time.sleep(0.3)
            state['inside'] -= 1
            return tag + 1

        objects = [q.Adaptive() for _ in range(4)]
        regs = [o.observe(slow) for o in objects]
        # One registration is never collected: the exit handler drops its policy.
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(regs[0]))
        recorder = threading.Thread(target=lambda: [o.record(2) for _ in range(1000) for o in objects], daemon=True)
        for o in objects:
            o.record(1)
        while state['calls'] == 0:
            time.sleep(0.001)
        recorder.start()
        print('exiting', flush=True)
    """, timeout=120)
    ran_cleanly(done, "exiting after-stop")


STUCK_AT_EXIT = ("quenzal: a sidecar policy call was still running 50 ms into the interpreter's exit; "
                 "the exit goes on without it\n")


@pytest.mark.parametrize("holds", [
    "threading.Event().wait()",  # blocked, the interpreter let go
    "while True: pass",          # running Python
    "time.sleep(60)",            # back long after the exit
])
def test_exit_waits_for_a_policy_that_does_not_return_only_its_bound(fresh_python, holds):
    """A policy call that does not come back holds the exit for the bound of
    a wait on another thread's work (here 50 ms), then the exit goes on and
    says so. After that neither a close of its registration nor a scan
    waits for it, and finalization and the process's exit handler end."""
    done = fresh_python(f"""
        import atexit, threading, time

        def after_stop():
            # atexit runs handlers last-registered first: stop_python_policies has run.
            stuck.close()        # returns: nothing waits for the call any more
            q.sidecar_scan_now()
            print('closed', flush=True)

        atexit.register(after_stop)
        import _quenzal as q
        inside = threading.Event()

        def holding(stats, tag):
            inside.set()
            {holds}

        a, b = q.Adaptive(), q.Adaptive()
        stuck = a.observe(holding)
        other = b.observe(lambda stats, tag: 4)  # collected at finalization
        a.record(1)
        assert inside.wait(60)
        b.record(1)
        print('exiting', flush=True)
    """, timeout=120, env={"QUENZAL_WAIT_BOUND_MS": "50"})
    assert (done.returncode, done.stdout.split(), done.stderr) == (0, ["exiting", "closed"], STUCK_AT_EXIT)


# ---------------------------------------------------------------- the cycle collector

@pytest.mark.parametrize("called, raises", [(False, False), (True, False), (True, True)])
def test_a_policy_whose_closure_reaches_its_own_registration_is_collected(qz, called, raises):
    # registration -> policy -> closure -> registration; a raising policy
    # adds registration -> last_policy_error -> traceback -> closure.
    # Collected by the collects below, not by an automatic pass on another
    # thread; a policy running on the sidecar's thread holds the cycle until
    # its call ends, so the collect is repeated for a while.
    gc.collect()
    qz.sidecar_scan_now()
    gc.disable()
    try:
        count = qz.sidecar_instance_count()
        seen = []

        def observe_in_a_cycle():
            a = qz.Adaptive()
            holder = {}

            def policy(stats, tag):
                seen.append(holder["reg"].id)
                if raises:
                    raise KeyError("x")
                return None

            holder["reg"] = a.observe(policy)
            a.record(1)
            return holder["reg"].id

        made = observe_in_a_cycle()
        if called:
            qz.sidecar_scan_now()
            assert seen == [made]
        assert qz.sidecar_instance_count() == count + 1  # only the cycle keeps it
        gc.collect()
        deadline = time.monotonic() + 120
        while qz.sidecar_instance_count() != count and time.monotonic() < deadline:
            time.sleep(0.01)
            gc.collect()
        assert qz.sidecar_instance_count() == count
        calls = len(seen)
        qz.sidecar_scan_now()  # the node thread no longer scans it
        assert len(seen) == calls and set(seen) <= {made}
    finally:
        gc.enable()

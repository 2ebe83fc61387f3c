"""TopologyMap: who sends to whom, and the shape the counts suggest."""

import os
import pathlib
import signal
import struct
import threading

import pytest

from helpers import (Patience, finish, killed_inside_a_reset, refused_beside_resets, released_together, rounds, run,
                     spawn, stop_inside)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "topology")


def test_counts_fans_and_recommendations(qz, path):
    t = qz.TopologyMap(path, 4)
    assert os.path.getsize(path) == 64 + 8 * 16
    assert repr(t) == "<quenzal.TopologyMap 4 participants, 0 sends, looks point_to_point>"
    assert (t.recommend(), t.published_recommendation(), t.recommendation_epoch, t.broadcast_root,
            t.busiest_sender, t.participants) == ("point_to_point", "point_to_point", 0, 0, (0, 0), 4)
    assert t.record_send(0, 1) == 1 and t.record_send(0, 1) == 2
    assert (t.total_sends, t.fan_out(0), t.fan_in(1), t.fan_out(4), t.fan_in(9)) == (2, 1, 1, 0, 0)
    assert t.record_many([(0, 2), (0, 3)]) == 2
    assert t.recommend() == "broadcast_tree" and t.published_recommendation() == "point_to_point"
    assert t.publish_recommendation() == "broadcast_tree"
    assert (t.recommendation_epoch, t.broadcast_root, t.published_recommendation()) == (1, 0, "broadcast_tree")
    assert repr(t) == "<quenzal.TopologyMap 4 participants, 4 sends, looks broadcast_tree>"
    t.record_many([(s, r) for s in range(4) for r in range(4) if s != r])
    assert (t.busiest_sender, t.busiest_receiver) == ((0, 3), (0, 3))
    assert t.publish_recommendation() == "all_to_all_mesh"
    assert (t.recommendation_epoch, t.broadcast_root) == (2, 0)
    assert t.record_many([]) == 0


def test_ties_thresholds_and_what_attaching_keeps(qz, path, tmp_path):
    t = qz.TopologyMap(path, 4)
    t.record_many([(1, 0), (1, 2), (2, 0), (2, 3)])
    assert t.busiest_sender == (1, 2) and t.busiest_receiver == (0, 2)
    # Attaching keeps the file's thresholds; 0 is met by every count.
    assert qz.TopologyMap(path, 4, fan_out_threshold=0).recommend() == "point_to_point"
    assert qz.TopologyMap(str(tmp_path / "z"), 4, 0).recommend() == "broadcast_tree"
    assert qz.TopologyMap(pathlib.Path(tmp_path / "b"), 4, 0, 0).recommend() == "all_to_all_mesh"


def test_out_of_range_sends_count_nothing(qz, path):
    t = qz.TopologyMap(path, 4)
    with pytest.raises(OSError) as raised:
        t.record_send(4, 0)
    assert str(raised.value) == "recording a send: NodeIndexOutOfBounds"
    with pytest.raises(OSError) as raised:
        t.record_many([(0, 1), (9, 9), (1, 0)])
    assert str(raised.value) == "recording a send: NodeIndexOutOfBounds"
    assert (t.total_sends, t.fan_out(0), t.fan_out(1)) == (0, 0, 0)
    for bad in ("ab", [(0, 1), (1,)], [(0, 1), (0, 1 << 32)], [(0, 1), [0, 1]], 5):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            t.record_many(bad)
    assert t.total_sends == 0  # a refused batch counts nothing


@pytest.mark.parametrize("make, error, message", [
    (lambda qz, p: qz.TopologyMap(p, 0), ValueError, "a topology has at least one participant"),
    (lambda qz, p: qz.TopologyMap.reset(p, 0), ValueError, "a topology has at least one participant"),
    (lambda qz, p: qz.TopologyMap(p, 1 << 32), ValueError, "a topology has at most 4294967295 participants"),
    (lambda qz, p: qz.TopologyMap.reset(p, 1 << 32), ValueError, "a topology has at most 4294967295 participants"),
    (lambda qz, p: qz.TopologyMap(p, 1 << 64), OverflowError, None),
    (lambda qz, p: qz.TopologyMap(p, 4, 1 << 32), OverflowError, None),
    (lambda qz, p: qz.TopologyMap(p, 1 << 30), OSError, "opening the topology: IoError(InvalidInput)"),
    (lambda qz, p: qz.TopologyMap(p, (1 << 32) - 1), OSError, "opening the topology: IoError(InvalidInput)"),
    (lambda qz, p: qz.TopologyMap.reset(p, 1 << 30), OSError, "resetting the topology: IoError(InvalidInput)"),
    (lambda qz, p: qz.TopologyMap.open(p, 1 << 30), OSError, "attaching to the topology: IoError(InvalidData)"),
    (lambda qz, p: qz.TopologyMap.open(p, 1 << 40), OSError, "attaching to the topology: IoError(InvalidData)"),
    (lambda qz, p: qz.TopologyMap.open(p, 4), OSError, "attaching to the topology: IoError(NotFound)"),
])
def test_refusals_make_no_file(qz, path, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, path)
    if message is not None:
        assert str(raised.value) == message
    assert os.listdir(os.path.dirname(path)) == []


@pytest.mark.parametrize("n", [0, 3, 5])
def test_another_participant_count_is_layout_mismatch(qz, path, n):
    qz.TopologyMap(path, 4)
    with pytest.raises(OSError) as raised:
        qz.TopologyMap.open(path, n)
    assert str(raised.value) == "attaching to the topology: LayoutMismatch"
    if n:
        with pytest.raises(OSError) as raised:
            qz.TopologyMap(path, n)
        assert str(raised.value) == "opening the topology: LayoutMismatch"


def test_reset_under_holders(qz, path):
    with qz.TopologyMap(path, 8) as holder:
        holder.record_many([(0, r) for r in range(8)])
        holder.publish_recommendation()
        fresh = qz.TopologyMap.reset(path, 8, 1, 9)
        assert (holder.total_sends, holder.recommendation_epoch, holder.fan_out(0)) == (0, 0, 0)
        holder.record_send(0, 1)
        assert fresh.recommend() == "broadcast_tree"  # the new thresholds hold for every holder
        small = qz.TopologyMap.reset(path, 2)
        assert os.path.getsize(path) == 64 + 8 * 64  # never shorter
        with pytest.raises(OSError) as raised:
            holder.record_send(1, 1)
        assert str(raised.value) == "recording a send: LayoutMismatch"
        assert holder.fan_out(7) == 0 and holder.busiest_sender == (0, 0)
        assert small.record_send(1, 1) == 1 and small.participants == 2


def test_observation_counts_each_scan(qz, path):
    t = qz.TopologyMap(path, 4)
    with t.observe() as reg:
        t.record_many([(0, 1), (0, 2), (0, 3)])
        t.fan_in(1)
        t.busiest_receiver
        t.publish_recommendation()  # a broadcast tree: a second sender scan
        t.total_sends
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:5] == [0, 3, 8, 9, 1]


# ---------------------------------------------------------------- processes

def sender(path, p, go, out):
    import _quenzal as qz
    t = qz.TopologyMap.open(path, 8)
    go.wait()
    for i in range(4000):
        t.record_send(p, i % 8)
    t.record_many([(p, r) for r in range(8)] * 100)
    out.put(p)


def test_sends_from_processes_are_all_counted(qz, path):
    t = qz.TopologyMap(path, 8)
    assert sorted(released_together(sender, [(path, p) for p in range(4)])) == [0, 1, 2, 3]
    assert t.total_sends == 4 * 4800
    assert [t.record_send(p, 3) for p in range(4)] == [601] * 4
    assert t.busiest_sender == (0, 8) and t.busiest_receiver == (0, 4)


def test_a_reset_to_fewer_participants_under_a_sender(qz, path):
    qz.TopologyMap(path, 64)
    worker = spawn("""
import sys, _quenzal as qz
t = qz.TopologyMap.open(sys.argv[1], 64)
print("go", flush=True)
for i in range(100000):
    try:
        t.record_send(63, i % 64)
    except OSError as e:
        assert str(e) == "recording a send: LayoutMismatch", e
t.recommend()
print("done", flush=True)
""", path)
    assert worker.stdout.readline().strip() == "go"
    for n in (2, 100, 1, 64):
        qz.TopologyMap.reset(path, n)
    assert worker.stdout.readline().strip() == "done"
    assert worker.wait(timeout=60) == 0


RECORDER = """
import os, sys, time, _quenzal as qz
t = qz.TopologyMap.open(sys.argv[1], 4)
parent, end = os.getppid(), time.monotonic() + 300
print("go", flush=True)
while os.getppid() == parent and time.monotonic() < end and not os.path.exists(sys.argv[2]):
    try:
        t.record_many([(3, 3)] * 1000)
    except OSError as e:
        assert str(e) == "recording a send: LayoutMismatch", e
print("done", flush=True)
"""


def test_holders_at_the_old_count_never_count_in_the_new_table(qz, path, tmp_path):
    # Holders at 4 send 3 -> 3 (counter 15), one by one on two threads and
    # in batches from another process, while the map goes to 8 (where
    # counter 15 is 1 -> 7, which no one sends) and back. Every send they
    # record lands in the table of 4, or is refused.
    qz.TopologyMap(path, 4)
    stop, done = threading.Event(), str(tmp_path / "done")
    errors = []

    def record(t):
        while not stop.is_set():
            try:
                t.record_send(3, 3)
            except OSError as e:
                if str(e) != "recording a send: LayoutMismatch":
                    errors.append(e)
                    return

    other = spawn(RECORDER, path, done)
    assert other.stdout.readline().strip() == "go"
    # Opened before the resets start: an open that meets the map at 8
    # nodes is rightly refused.
    threads = [threading.Thread(target=record, args=(qz.TopologyMap.open(path, 4),)) for _ in range(2)]
    for t in threads:
        t.start()
    phantoms = 0
    try:
        for _ in range(rounds(2000, 200)):
            wide = qz.TopologyMap.reset(path, 8)
            phantoms += wide.fan_out(1) != 0 or wide.total_sends != 0
            qz.TopologyMap.reset(path, 4)
    finally:
        stop.set()
        for t in threads:
            t.join()
        open(done, "w").close()
    assert other.stdout.readline().strip() == "done"
    assert other.wait(timeout=60) == 0
    assert errors == [] and phantoms == 0
    t = qz.TopologyMap.open(path, 4)
    t.record_send(3, 3)
    assert [t.fan_out(s) for s in range(4)] == [0, 0, 0, 1]


RUNS = """
import os, sys, time, _quenzal as qz
t = qz.TopologyMap.open(sys.argv[1], 8)
parent, end = os.getppid(), time.monotonic() + 300
print("go", flush=True)
runs = 0
while os.getppid() == parent and time.monotonic() < end and not os.path.exists(sys.argv[2]):
    t.record_many([(1, 7)] * 1000)
    runs += 1
print(runs, flush=True)
"""


def header_word(path, offset):
    with open(path, "rb") as f:
        return struct.unpack_from("<I", f.read(offset + 4), offset)[0]


def test_a_reset_never_takes_a_stopped_recorder_for_dead(qz, path, tmp_path):
    # A recorder at 8 is stopped inside a run of record_many. It is alive: a
    # reset to 4 waits its bound for it and raises TimedOut, the file left at
    # 8. Continued, the recorder's sends all land in the table of 8, and the
    # count of recorders inside comes back to 0, never below.
    t = qz.TopologyMap(path, 8)
    done = str(tmp_path / "done")
    recorder = spawn(RUNS, path, done)
    assert recorder.stdout.readline() == "go\n"

    def inside():
        with open(path, "rb") as f:
            return struct.unpack_from("<I", f.read(24), 20)[0]

    stop_inside(recorder, inside)
    reset = run("import sys, _quenzal as qz; qz.TopologyMap.reset(sys.argv[1], 4)", path,
                env={"QUENZAL_WAIT_BOUND_MS": "50"})
    assert reset.returncode == 1 and reset.stderr.endswith("OSError: resetting the topology: IoError(TimedOut)\n")
    os.kill(recorder.pid, signal.SIGCONT)
    open(done, "w").close()
    runs = int(finish(recorder))
    assert inside() == 0
    assert (t.total_sends, t.fan_out(1), t.fan_in(7)) == (1000 * runs, 1, 1)
    assert qz.TopologyMap.reset(path, 4).total_sends == 0 and inside() == 0


@pytest.mark.parametrize("call", ["open", "reset"])
def test_attaching_beside_another_processes_resets_waits_for_them(qz, path, tmp_path, call):
    qz.TopologyMap(path, 8)
    assert refused_beside_resets(qz.TopologyMap, call, path, [8], tmp_path / "stop", rounds(3000, 300)) == []


N_LARGE = 1448  # 16 MiB of counters: a reset takes long enough to be stopped inside


@pytest.mark.parametrize("first", ["open", "constructor"])
def test_a_reset_killed_part_way_is_finished_by_the_next_caller(qz, path, tmp_path, first):
    old = qz.TopologyMap(path, N_LARGE)
    old.record_many([(0, 1)] * 5)
    killed_inside_a_reset(f"qz.TopologyMap.reset(path, {N_LARGE})", path, str(tmp_path / "count"))
    met = qz.TopologyMap.open(path, N_LARGE) if first == "open" else qz.TopologyMap(path, N_LARGE)
    assert (met.total_sends, met.fan_out(0)) == (0, 0)  # emptied
    assert met.record_send(0, 1) == 1 and old.record_send(0, 1) == 2


MEETS_THE_DEAD_RESET = """
import sys, _quenzal as qz
first, path = sys.argv[1], sys.argv[2]
held = qz.TopologyMap.open(path, 8) if first == "send" else None
print("ready", flush=True)
sys.stdin.readline()
try:
    if first == "open":
        print(qz.TopologyMap.open(path, 8).participants)
    elif first == "reset":
        print(qz.TopologyMap.reset(path, 8).participants)
    else:
        print(held.record_send(4, 5))
except OSError as e:
    print(e)
"""


@pytest.mark.parametrize("first, answer", [
    ("open", "8"),
    ("reset", "resetting the topology: IoError(TimedOut)"),
    ("send", "1"),
])
@pytest.mark.parametrize("to", [4, 8])
def test_a_reset_killed_while_it_waits_for_a_stopped_recorder(qz, path, tmp_path, to, first, answer):
    # A reset from 8 to `to` (8 too: the same count) waits for a recorder
    # stopped inside a run, and is killed there. The next caller that meets
    # it (an opener, another reset, a holder's send) finishes what it can
    # within its own bound: the recorder is alive, so the file goes back to
    # 8 with its table, for old holders and new; the opener and the send go
    # on with it, and the reset answers TimedOut having changed nothing.
    # Once the recorder has left, a reset goes through.
    t = qz.TopologyMap(path, 8)
    done = str(tmp_path / "done")
    recorder = spawn(RUNS, path, done)
    assert recorder.stdout.readline() == "go\n"
    meets = spawn(MEETS_THE_DEAD_RESET, first, path, env={"QUENZAL_WAIT_BOUND_MS": "50"})
    assert meets.stdout.readline() == "ready\n", meets.stderr.read()
    stop_inside(recorder, lambda: header_word(path, 20))
    resetter = spawn(f"""
        import sys, _quenzal as qz
        qz.TopologyMap.reset(sys.argv[1], {to})
        """, path)
    patience = Patience("the reset waiting for the recorder")
    while header_word(path, 8) != to or header_word(path, 36) == 0 or header_word(path, 0) == 0x504F3031:
        patience.wait()
    resetter.kill()
    resetter.wait()
    meets.stdin.write("go\n")
    meets.stdin.flush()
    assert finish(meets) == answer + "\n"
    assert (header_word(path, 8), header_word(path, 36)) == (8, 0)
    assert t.fan_out(1) == 1 and t.record_send(2, 3) == 1  # the old holder's table, whole
    os.kill(recorder.pid, signal.SIGCONT)
    open(done, "w").close()
    runs = int(finish(recorder))
    assert (t.total_sends, header_word(path, 20)) == (1000 * runs + 1 + (first == "send"), 0)
    assert qz.TopologyMap.reset(path, 4).participants == 4

"""VersionedMap and MapPin: an ordered u64 map whose pins read one unchanging
view while writers go on."""

import mmap
import os
import random
import signal
import struct
import subprocess
import threading

import pytest

from helpers import finish, finish_all, raised_elsewhere, rounds, run, spawn, together

MAX = 2**64 - 1


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "map")


@pytest.fixture
def vmap(qz, path):
    return qz.VersionedMap(path, 4, path + ".e", 2)


# ================================================================ refusals and files

@pytest.mark.parametrize("make, error, message", [
    (lambda q, p: q.VersionedMap(p, 0, p + ".e"), ValueError, "a map holds at least one entry"),
    (lambda q, p: q.VersionedMap(p, 0, p + ".e", 0), ValueError, "a map holds at least one entry"),
    (lambda q, p: q.VersionedMap(p, 4, p + ".e", max_pins=0), ValueError, "at least one reader must be able to pin"),
    (lambda q, p: q.VersionedMap(p, 2**32 - 1, p + ".e"), ValueError, "a map holds at most 4294967294 nodes"),
    (lambda q, p: q.VersionedMap.open(p, 4, p + ".e"), OSError, "attaching to the map: IoError(NotFound)"),
    (lambda q, p: q.VersionedMap(p + "\0", 4, p + ".e"), OSError, "opening the map: IoError(InvalidInput)"),
])
def test_refusals_touch_no_file(qz, path, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, path)
    assert str(raised.value) == message
    assert not os.path.exists(path)


@pytest.mark.parametrize("second, message", [
    (lambda q, p: q.VersionedMap(p, 2, p + ".e"), "opening the map: LayoutMismatch"),
    (lambda q, p: q.VersionedMap(p, 8, p + ".e"), "opening the map: IoError(InvalidData)"),
    (lambda q, p: q.VersionedMap(p, 4, p + ".e", 4), "opening the map: Epochs(LayoutMismatch)"),
    (lambda q, p: q.VersionedMap.open(p, 8, p + ".e"), "attaching to the map: LayoutMismatch"),
    (lambda q, p: q.VersionedMap.open(p, 4, p + ".x"), "attaching to the map: Epochs(IoError(NotFound))"),
])
def test_files_of_another_shape(qz, path, second, message):
    qz.VersionedMap(path, 4, path + ".e")
    with pytest.raises(OSError) as raised:
        second(qz, path)
    assert str(raised.value) == message


# ================================================================ the map

def test_insert_get_remove_and_pins(qz, path, vmap):
    assert vmap.insert(7, 1) is None and vmap.insert(7, 2) == 1
    assert (vmap.get(7), vmap.get(8), len(vmap), vmap.capacity) == (2, None, 1, 4)
    assert repr(vmap) == "<quenzal.VersionedMap 1 of 4>"
    e = qz.Epochs.open(path + ".e", 2)
    pin = vmap.pin()
    vmap.insert(7, 3)
    assert pin.get(7) is None            # the entry born after the pin replaced the one it saw
    pin.release()
    pin = vmap.pin()
    counter = e.advance()
    assert vmap.remove(7) == 3 and vmap.get(7) is None and pin.get(7) == 3 and len(vmap) == 1
    assert vmap.remove(7) is None and vmap.remove(99) is None
    assert e.advance() == counter + 2    # one epoch for the removal, none for the two misses
    with pytest.raises(OSError) as raised:
        vmap.insert(7, 4)
    assert str(raised.value) == "inserting: RebornUnderPin"
    assert vmap.sweep() == 0
    pin.release()
    assert vmap.insert(7, 4) is None     # it replaced a tombstone
    vmap.remove(7)
    assert vmap.sweep() == 1 and len(vmap) == 0


def test_insert_many_get_many_void_and_at(qz, path):
    m = qz.VersionedMap(path, 8, path + ".e")
    assert m.insert_many([(1, 10), (2, 20), (1, 11)]) == [None, None, 10]
    assert m.get_many([1, 2, 3]) == [11, 20, None]
    with pytest.raises(TypeError):
        m.insert_many("12")
    with pytest.raises(TypeError):
        m.get_many([1, "2"])
    e = qz.Epochs.open(path + ".e", 16)
    born = e.advance()
    m.insert_at(5, 50, born)
    assert m.void_epoch(born) == 1 and m.get(5) is None
    died = e.advance()
    assert m.remove_at(2, died) == 20 and m.get(2) is None
    assert m.void_epoch(died) == 1 and m.get(2) == 20
    assert m.void_epoch(10**6) == 0
    with m as same:
        assert same is m
    m.flush()


def test_a_one_node_map(qz, path):
    m = qz.VersionedMap(path, 1, path + ".e")
    for k in range(15):
        m.insert(k, k)
    with pytest.raises(OSError) as raised:
        m.insert(100, 1)
    assert str(raised.value) == "inserting: Full"
    assert m.remove(3) == 3                  # marked in place: no node needed
    assert m.insert(100, 1) is None          # the sweep on Full makes room, the retry goes in
    assert m.get(100) == 1 and len(m) == 15


def test_each_insert_takes_one_epoch_whatever_comes_of_it(qz, path):
    """An insert, and each pair of insert_many, takes exactly one epoch whether
    its entry is written, refused under a pin or refused for want of a node,
    and when it first takes over a dead writer's lock."""
    m = qz.VersionedMap(path, 1, path + ".e", 2)
    e = qz.Epochs.open(path + ".e", 2)

    def outcome(call):
        """(epochs the call took, what it answered or the text it raised)"""
        before = e.advance()
        try:
            answer = call()
        except OSError as error:
            answer = str(error)
        return e.advance() - before - 1, answer

    assert outcome(lambda: m.insert(1, 1)) == (1, None)
    pin = m.pin()
    m.remove(1)
    assert outcome(lambda: m.insert(1, 2)) == (1, "inserting: RebornUnderPin")
    pin.release()
    assert outcome(lambda: m.insert(1, 3)) == (1, None)       # over the tombstone
    gone = spawn("pass")
    finish(gone)
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 64) as header:
        header[36:40] = struct.pack("<I", gone.pid)    # the writer lock, left by a process that is gone
    assert outcome(lambda: m.insert(1, 4)) == (1, 3)          # the lock taken over
    assert outcome(lambda: m.insert_many([(k, k) for k in range(2, 16)])) == (14, [None] * 14)
    assert outcome(lambda: m.insert(100, 1)) == (1, "inserting: Full")
    assert m.get(1) == 4 and len(m) == 15


def test_scans_count_entries_walked(qz, path):
    m = qz.VersionedMap(path, 8, path + ".e")
    for k in (1, 2, 3, 4):
        m.insert(k, k * 10)
    for k in (1, 2, 3):
        m.remove(k)
    with m.pin() as pin:
        assert pin.scan(limit=2) == []
        assert pin.scan_from(limit=2) == ([], 2)
        assert pin.scan_from(3, limit=2) == ([(4, 40)], 4)
        assert pin.scan_from(5) == ([], None)
        assert pin.scan(1, 4) == [(4, 40)] and pin.scan(high=3) == [] and pin.scan(limit=0) == []
    for k in range(10, 40):
        m.insert(k, k)
    with m.pin() as pin:
        assert pin.scan(12, 15) == [(k, k) for k in range(12, 16)]
        seen, low = [], None
        while True:                      # a whole range, page by page
            page, last = pin.scan_from(low, 35, limit=7)
            seen += page
            if last is None or last >= 35:
                break
            low = last + 1
        assert seen == [(4, 40)] + [(k, k) for k in range(10, 36)]


def test_pin_objects(qz, vmap, unraisable):
    vmap.insert(1, 1)
    pin = vmap.pin()
    assert (pin.held, repr(pin)) == (True, f"<quenzal.MapPin at epoch {pin.epoch}>")
    assert pin.get_many([1, 2]) == [1, None]
    a, b = pin, vmap.pin()
    with pytest.raises(OSError) as raised:
        vmap.pin()
    assert str(raised.value) == "taking a pin: Epochs(PinsExhausted)"
    a.release(), a.release(), b.release()
    assert repr(a) == "<quenzal.MapPin given back>"
    for call in (lambda: a.get(1), lambda: a.get_many([1]), lambda: a.scan(), lambda: a.scan_from(), lambda: a.epoch):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "this pin has been given back"
    pin = vmap.pin()
    assert type(raised_elsewhere(pin.scan)).__name__ == "PanicException"
    pin.release()
    holder = []
    together(lambda: holder.extend([vmap.pin(), vmap.pin()]))
    holder.clear()                       # collected here: reported, and given back
    assert [str(e) for e in unraisable] == ["_quenzal::MapPin is unsendable, but is being dropped on another thread"] * 2
    assert all(p.held for p in [vmap.pin(), vmap.pin()])


def test_a_dead_processes_pin_is_reaped_and_sweep_takes_back(qz, path, vmap):
    vmap.insert(1, 1)
    done = run("""
        import os, sys, _quenzal as q
        held = q.VersionedMap.open(sys.argv[1], 4, sys.argv[1] + ".e", 2).pin()
        os._exit(0)                      # the pin stays held by a dead process
        """, path)
    assert done.returncode == 0, done.stderr
    vmap.remove(1)
    assert vmap.sweep() == 0             # the dead reader's pin still holds the horizon
    pins = [vmap.pin(), vmap.pin()]      # the table fills: the dead pin is reaped
    for p in pins:
        p.release()
    assert vmap.sweep() == 1


def test_damage_is_layout_mismatch(qz, path, vmap):
    vmap.insert(1, 1)
    with open(path, "r+b") as f:          # a root outside the pool
        f.seek(8)
        f.write((1000).to_bytes(4, "little"))
    for call, context in ((lambda: vmap.get(1), "reading"), (lambda: vmap.pin().get(1), "reading"),
                          (lambda: vmap.insert(2, 2), "inserting"), (lambda: vmap.remove(1), "removing")):
        with pytest.raises(OSError) as raised:
            call()
        assert str(raised.value) == context + ": LayoutMismatch"


# ================================================================ across processes

def test_writers_of_two_processes_end_as_their_models(qz, path):
    qz.VersionedMap(path, 200, path + ".e")
    code = """
        import sys, threading, _quenzal as q
        m = q.VersionedMap.open(sys.argv[1], 200, sys.argv[1] + ".e")
        p = int(sys.argv[2])
        def work(t):
            me = p * 4 + t
            for rnd in range(4):
                for i in range(60):
                    key = i * 8 + me
                    if rnd == 3 and i % 3 == 0:
                        m.remove(key)
                    else:
                        m.insert(key, rnd * 1000 + key)
                m.sweep()
        ts = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        """
    finish_all([spawn(code, path, p) for p in range(2)])
    m = qz.VersionedMap.open(path, 200, path + ".e")
    want = [None if (k // 8) % 3 == 0 else 3000 + k for k in range(480)]
    assert m.get_many(range(480)) == want


def test_writers_of_one_key_stamp_it_in_the_order_they_write_it(qz, path):
    """Threads of three processes insert into one key while a reader in each
    pins and reads it. The writers stamp the key in the order they write it,
    so a pin that once finds the key empty (its entry born after the pin)
    never finds a value there again, and every value written is answered
    once as replaced or is the one left."""
    qz.VersionedMap(path, 8, path + ".e", 64).insert(7, 0)
    code = """
        import sys, threading, time, _quenzal as q
        m = q.VersionedMap.open(sys.argv[1], 8, sys.argv[1] + ".e", 64)
        me = int(sys.argv[2])
        counts, came_back = [[0, 0, 0, 0] for _ in range(3)], []
        def write(t):
            mine = counts[t]  # written, their sum, answered, their sum
            for i in range(20000):
                value = me << 40 | t << 20 | i + 1
                before = m.insert(7, value)
                mine[0] += 1
                mine[1] += value
                mine[2] += before is not None
                mine[3] += before or 0
        def read():  # a moment between passes: the writing threads get the processor
            while any(t.is_alive() for t in writers):
                with m.pin() as pin:
                    seen = [pin.get(7) for _ in range(6)]
                if None in seen and any(v is not None for v in seen[seen.index(None):]):
                    came_back.append(seen)
                time.sleep(0.0002)
        writers = [threading.Thread(target=write, args=(t,)) for t in range(3)]
        print("ready", flush=True)
        sys.stdin.readline()
        threads = writers + [threading.Thread(target=read)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        assert not came_back, came_back[:3]
        print(*(sum(c[i] for c in counts) for i in range(4)))
        """
    procs = [spawn(code, path, me) for me in range(3)]
    for p in procs:
        assert p.stdout.readline() == "ready\n"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    totals = [sum(x) for x in zip(*(map(int, out.split()) for out in finish_all(procs)))]
    written, written_sum, answered, answered_sum = totals
    # The key is never empty: each insert replaced a value, and the replaced
    # values with the one left are the seed and every value written.
    final = qz.VersionedMap.open(path, 8, path + ".e", 64).get(7)
    assert answered == written
    assert answered_sum + final == written_sum + 0


def test_pinned_scans_stay_whole_while_a_writer_is_killed(qz, path):
    """A writer killed anywhere in its loop, between two stores of a split
    or a merge included: pinned readers never see a torn entry nor wait past
    the bound, and the tree the killed writer left is mended whole: every
    read answers, and writing goes on."""
    m = qz.VersionedMap(path, 64, path + ".e")
    for k in range(100):
        m.insert(k, k << 20)
    writer = spawn("""
        import sys, random, time, _quenzal as q
        m = q.VersionedMap.open(sys.argv[1], 64, sys.argv[1] + ".e")
        print("go", flush=True)
        i = 1
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            k = random.randrange(100)
            try:
                m.insert(k, (k << 20) | (i & 0xFFFFF))
            except OSError as e:
                assert "RebornUnderPin" in str(e), e
            if i % 7 == 0:
                m.remove(random.randrange(100))
            if i % 50 == 0:
                m.sweep()
            i += 1
        """, path)
    readers = [spawn("""
        import sys, _quenzal as q
        m = q.VersionedMap.open(sys.argv[1], 64, sys.argv[1] + ".e")
        for _ in range(300):
            with m.pin() as pin:
                page = pin.scan(limit=200)
                assert all(v >> 20 == k for k, v in page), page
                assert [k for k, _ in page] == sorted(set(k for k, _ in page))
                assert all(v is None or v >> 20 == k for k, v in zip(range(100), pin.get_many(range(100))))
        """, path) for _ in range(2)]
    try:
        assert writer.stdout.readline() == "go\n"
        threading.Event().wait(random.uniform(0.05, 0.2))
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.communicate()
    finish_all(readers)
    assert all(v is None or v >> 20 == k for k, v in zip(range(100), m.get_many(range(100))))
    m.insert(1000, 1)                      # the killed writer's lock is taken over
    assert m.get(1000) == 1


# The writers of the race below: fresh keys, each removed 200 keys later,
# a sweep every 100, in an endless loop that a kill ends.
KILLED_WRITER = """
import sys, time, _quenzal as q
kind, where, run = sys.argv[1], sys.argv[2], int(sys.argv[3])  # a run of its own keys
if kind == "VersionedMap":
    m = q.VersionedMap.open(where + "/map", 4096, where + "/epochs", 64)
    insert, remove = m.insert, m.remove
else:
    m = q.LanedMap.open(where + "/lanes", 4, 4096, 64)
    while True:
        try:
            lane = m.claim_lane()
            break
        except q.Contended:  # a killed writer's lane comes back through the reap
            m.reap_dead_claims()
            time.sleep(0.001)
    insert, remove = lane.insert, lane.remove
print("go", flush=True)
i = first = run << 32
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    insert(i, i)
    if i - 200 >= first:
        remove(i - 200)
    if i % 100 == 0:
        m.sweep()
    i += 1
"""


@pytest.mark.parametrize("kind", ["VersionedMap", "LanedMap"])
def test_a_pins_view_holds_while_writers_are_killed(qz, tmp_path, kind):
    """Three writers put fresh keys in and take older ones out, killed at
    random and started again; readers scan the whole map twice under each
    pin. Both scans of a pin answer the same entries (a write whose epoch
    was taken before the pin is seen by both, one taken after by neither),
    and no read fails."""
    where = str(tmp_path)
    if kind == "VersionedMap":
        qz.VersionedMap(where + "/map", 4096, where + "/epochs", 64)
    else:
        qz.LanedMap(where + "/lanes", 4, 4096, 64)
    reader = """
        import os, sys, threading, _quenzal as q
        kind, where = sys.argv[1], sys.argv[2]
        if kind == "VersionedMap":
            m = q.VersionedMap.open(where + "/map", 4096, where + "/epochs", 64)
        else:
            m = q.LanedMap.open(where + "/lanes", 4, 4096, 64)
        stop = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.readline(), stop.set()), daemon=True).start()
        def whole(pin):
            seen, low = [], None
            while True:
                page, last = pin.scan_from(low, None, 1024)
                seen += page
                if last is None:
                    return seen
                low = last + 1
        changed, pins = [], 0
        print("reading", flush=True)
        while not stop.is_set():  # until told, or the test is gone (stdin closes)
            with m.pin() as pin:
                first, second = whole(pin), whole(pin)
                if first != second:
                    changed.append((pin.epoch, sorted(set(second) - set(first))[:3],
                                    sorted(set(first) - set(second))[:3]))
            pins += 1
        assert changed == [], changed
        print(pins)
        """
    # A reader waits up to two minutes, not 5 s, for a walk no write
    # overtakes: three writers that never pause can hold a walk of a page of
    # 1024 entries off that long on two busy processors.
    readers = [spawn(reader, kind, where, env={"QUENZAL_WAIT_BOUND_MS": "120000"}) for _ in range(2)]
    writers, runs = {}, iter(range(1, 1000))

    def start(place):
        writers[place] = spawn(KILLED_WRITER, kind, where, next(runs), stderr=subprocess.DEVNULL)
        assert writers[place].stdout.readline() == "go\n"

    rng = random.Random(7)
    try:
        for r in readers:
            assert r.stdout.readline() == "reading\n"
        for place in range(3):
            start(place)
        for kill in range(rounds(20, 4)):
            threading.Event().wait(rng.uniform(0.05, 0.2))
            writers[kill % 3].send_signal(signal.SIGKILL)
            writers[kill % 3].communicate()
            start(kill % 3)
    finally:
        for w in writers.values():
            w.send_signal(signal.SIGKILL)
            w.communicate()
        for r in readers:
            try:
                r.stdin.write("stop\n")
                r.stdin.flush()
            except BrokenPipeError:
                pass  # the reader has ended: finish_all() says how
    assert all(int(pins) > 0 for pins in finish_all(readers))

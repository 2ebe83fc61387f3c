"""LanedMap, LaneClaim and LanedPin: a versioned map split across lanes that
writers claim, read at one epoch across every lane."""

import os
import signal

import pytest

from helpers import Patience, run, spawn, together


@pytest.fixture
def d(tmp_path):
    return str(tmp_path / "laned")


# ================================================================ making and opening

@pytest.mark.parametrize("kwargs, message", [
    (dict(lanes=0), "a laned map has at least one lane"),
    (dict(lanes=0, nodes_per_lane=0, max_pins=0), "a laned map has at least one lane"),
    (dict(nodes_per_lane=0, max_pins=0), "a lane holds at least one entry"),
    (dict(max_pins=0), "at least one reader must be able to pin"),
    (dict(lanes=4097), "a laned map has at most 4096 lanes"),
    (dict(nodes_per_lane=2**32 - 1), "a map holds at most 4294967294 nodes"),
])
def test_refusals_create_nothing(qz, d, kwargs, message):
    with pytest.raises(ValueError) as raised:
        qz.LanedMap(d, **kwargs)
    assert str(raised.value) == message
    assert not os.path.exists(d)


@pytest.mark.parametrize("trailing", ["", "/", "/.", "//."])
@pytest.mark.parametrize("call", ["make", "open"])
def test_a_link_at_the_maps_own_name_is_refused_and_its_folder_never_reached(qz, tmp_path, call, trailing):
    # Followed, the lanes were made in the link's target.
    (tmp_path / "elsewhere").mkdir()
    os.symlink("elsewhere", tmp_path / "laned")
    make = qz.LanedMap if call == "make" else qz.LanedMap.open
    with pytest.raises(OSError) as raised:
        make(str(tmp_path / "laned") + trailing, 2, 16)
    assert str(raised.value) == "lane: versioned map io error: FilesystemLoop"
    assert os.listdir(tmp_path / "elsewhere") == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(lanes=2), "the claims file was laid out for a different lane count"),
    (dict(lanes=8), "lane: versioned map io error: NotFound"),
    (dict(nodes_per_lane=128), "lane: versioned map layout mismatch"),
    (dict(max_pins=8), "lane: epoch table: epoch table layout mismatch"),
])
def test_open_refuses_other_numbers(qz, d, kwargs, message):
    qz.LanedMap(d)
    with pytest.raises(OSError) as raised:
        qz.LanedMap.open(d, **kwargs)
    assert str(raised.value) == message


def test_the_directory_and_its_files(qz, d):
    m = qz.LanedMap(d + "/deeper/still", lanes=2, nodes_per_lane=8, max_pins=3)
    names = sorted(os.listdir(d + "/deeper/still"))
    assert names == ["lane0.bin", "lane1.bin", "lanes.claims", "shared.epochs"]
    assert os.path.getsize(d + "/deeper/still/lane1.bin") == 64 + 8 * 552
    assert os.path.getsize(d + "/deeper/still/lanes.claims") == 64 + 2 * 64
    with m.claim_lane() as c:
        c.insert(5, 50)
    # The table is an Epochs file (where compound writes take their tickets);
    # a lane file is a lane's, which no VersionedMap takes.
    assert qz.Epochs.open(d + "/deeper/still/shared.epochs", 3).now >= 1
    with pytest.raises(OSError) as raised:
        qz.VersionedMap.open(d + "/deeper/still/lane0.bin", 8, d + "/deeper/still/shared.epochs", 3)
    assert str(raised.value) == "attaching to the map: LayoutMismatch"
    assert m.get(5) == 50
    with pytest.raises(OSError) as raised:
        qz.LanedMap.open(d + "/absent")
    assert str(raised.value) == "lane: versioned map io error: NotFound"
    assert not os.path.exists(d + "/absent")
    # The constructor attaches with the same numbers, and fails on the
    # claims file with another lane count once every lane it asks for exists.
    assert qz.LanedMap(d + "/deeper/still", 2, 8, 3).get(5) == 50
    with pytest.raises(OSError) as raised:
        qz.LanedMap(d + "/deeper/still", 3, 8, 3)
    assert str(raised.value) == "the claims file was laid out for a different lane count"


@pytest.mark.parametrize("damage, message", [
    (lambda d: open(d + "/lanes.claims", "r+b").truncate(100), "the claims file was laid out for a different lane count"),
    (lambda d: open(d + "/lanes.claims", "r+b").write(b"LANECLM2"), "the claims file was laid out for a different lane count"),
    (lambda d: open(d + "/lanes.claims", "r+b").write(b"\x31\x4d\x4c\x43\x45\x4e\x41\x4c\x05"),
     "the claims file was laid out for a different lane count"),
    (lambda d: os.truncate(d + "/lane3.bin", 64 + 100 * 552), "lane: versioned map layout mismatch"),
])
def test_damaged_directories(qz, d, damage, message):
    qz.LanedMap(d, nodes_per_lane=256)
    damage(d)
    with pytest.raises(OSError) as raised:
        qz.LanedMap.open(d, nodes_per_lane=256)
    assert str(raised.value) == message


def test_a_link_planted_at_a_lane_file_is_refused(qz, d, tmp_path):
    qz.LanedMap(d)
    target = tmp_path / "target"
    target.write_bytes(b"keep")
    os.remove(d + "/lane2.bin")
    os.symlink(target, d + "/lane2.bin")
    for make in (lambda: qz.LanedMap(d), lambda: qz.LanedMap.open(d)):
        with pytest.raises(OSError) as raised:
            make()
        assert str(raised.value).startswith("lane: versioned map io error: ")
    assert target.read_bytes() == b"keep"


# ================================================================ claims

def test_claims(qz, d):
    m = qz.LanedMap(d)
    assert (m.lanes, len(m), m.held_lanes, m.get(1), m.lane_of(1), m.sweep()) == (4, 0, 0, None, None, 0)
    assert repr(m) == "<quenzal.LanedMap 0 entries across 4 lanes>"
    c = [m.claim_lane() for _ in range(4)]
    assert [x.index for x in c] == [0, 1, 2, 3] and repr(c[0]) == "<quenzal.LaneClaim on lane 0>"
    with pytest.raises(qz.Contended) as raised:
        m.claim_lane()
    assert str(raised.value) == "every lane is held by another writer"
    assert c[2].insert(9, 90) is None and c[2].insert(9, 91) == 90
    assert m.lane_of(9) == 2 and m.get(9) == 91
    with pytest.raises(qz.Contended) as raised:
        m.claim_lane_for(9)                 # held, by the caller itself
    assert str(raised.value) == "lane 2 is held by another writer"
    assert c[1].insert(7, 1) is None and c[3].insert(7, 3) is None
    assert (m.get(7), m.lane_of(7)) == (1, 1)
    with pytest.raises(qz.WrongLane) as raised:
        c[0].remove(7)
    assert str(raised.value) == "this key belongs to lane 1 and must be written through that lane"
    assert c[0].remove(12345) is None
    assert c[2].remove(9) == 91 and c[2].remove(9) is None
    assert (m.lane_of(9), m.get(9), len(m)) == (None, None, 3)
    with pytest.raises(KeyError) as raised:
        m.claim_lane_for(9)
    assert raised.value.args == ("no lane holds this key",)
    assert c[0].insert_many([]) == [] and c[0].insert_many([(1, 1), (1, 2)]) == [None, 1]
    c[2].release(), c[2].release()
    assert (c[2].held, repr(c[2])) == (False, "<quenzal.LaneClaim given back>")
    for call in (lambda: c[2].insert(1, 1), lambda: c[2].remove_at(1, 5), lambda: c[2].index):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "this lane claim has been given back"
    with pytest.raises(TypeError):
        c[2].insert("x", 1)                 # the argument is refused first
    assert m.claim_lane().index == 2
    assert m.sweep() == 1 and len(m) == 3
    with m as same:
        assert same is m


def test_a_dead_processes_lane_comes_back_only_through_the_reap(qz, d):
    m = qz.LanedMap(d)
    done = run("""
        import os, sys, _quenzal as q
        m = q.LanedMap.open(sys.argv[1])
        a, b = m.claim_lane(), m.claim_lane()
        b.insert(1, 1)
        os._exit(0)                          # lanes 0 and 1 stay held by a dead process
        """, d)
    assert done.returncode == 0, done.stderr
    live = spawn("""
        import sys, _quenzal as q
        c = q.LanedMap.open(sys.argv[1]).claim_lane()
        print(c.index, flush=True)
        sys.stdin.readline()
        """, d)
    try:
        assert live.stdout.readline().strip() == "2"
        assert m.held_lanes == 3
        assert m.reap_dead_claims() == 2 and m.reap_dead_claims() == 0
        claims = [m.claim_lane() for _ in range(3)]
        assert [c.index for c in claims] == [0, 1, 3]     # lane 2 stays with its live holder
    finally:
        live.communicate("\n")


def test_claims_and_pins_dropped_on_another_thread_are_given_back(qz, d, unraisable):
    m = qz.LanedMap(d, lanes=1, max_pins=1)
    holder = []
    together(lambda: holder.extend([m.claim_lane(), m.pin()]))
    holder.clear()
    assert sorted(str(e) for e in unraisable) == [
        "_quenzal::LaneClaim is unsendable, but is being dropped on another thread",
        "_quenzal::LanedPin is unsendable, but is being dropped on another thread"]
    assert m.claim_lane().held and m.pin().held


# ================================================================ pins

def test_pins_read_every_lane_at_one_epoch(qz, d):
    m = qz.LanedMap(d, max_pins=1)
    with m.claim_lane() as a, m.claim_lane() as b:
        a.insert_many([(10, 10), (20, 20)])
        b.insert_many([(k, k) for k in range(1, 101) if k not in (10, 20)])
        pin = m.pin()
        with pytest.raises(OSError) as raised:
            m.pin()
        assert str(raised.value) == "lane: epoch table: every pin slot is held"
        assert pin.scan() == [(k, k) for k in range(1, 21)]
        assert pin.scan_from() == ([(k, k) for k in range(1, 21)], 20)
        assert pin.scan_from(low=21) == ([(k, k) for k in range(21, 101)], 100)
        assert pin.scan_from(low=101) == ([], None)
        assert pin.scan(limit=0) == [] and pin.scan_from(limit=0) == ([], None)
        b.insert(500, 5)
        b.remove(50)
        assert pin.get(500) is None and m.get(500) == 5
        assert pin.get(50) == 50 and m.get(50) is None
        assert pin.get_many([10, 50, 500]) == [10, 50, None]
        assert repr(pin) == f"<quenzal.LanedPin at epoch {pin.epoch}>"
        pin.release(), pin.release()
        assert (pin.held, repr(pin)) == (False, "<quenzal.LanedPin given back>")
        for call in (lambda: pin.get(1), lambda: pin.scan(), lambda: pin.epoch):
            with pytest.raises(ValueError) as raised:
                call()
            assert str(raised.value) == "this pin has been given back"


def test_interleaved_lanes_merge_in_key_order(qz, d):
    m = qz.LanedMap(d, lanes=2)
    with m.claim_lane() as even, m.claim_lane() as odd:
        even.insert_many([(k, k) for k in range(0, 1000, 2)])
        odd.insert_many([(k, k) for k in range(1, 1000, 2)])
    with m.pin() as pin:
        page, last = pin.scan_from(limit=100)
        assert [k for k, _ in page] == list(range(0, 199)) and last == 198
        # The even lane stopped at 998: the odd lane's 999 waits for the next page.
        assert pin.scan(990, None) == [(k, k) for k in range(990, 999)]
        assert pin.scan_from(999) == ([(999, 999)], 999)


# ================================================================ across processes

def test_four_writers_and_pinned_readers(qz, d):
    qz.LanedMap(d, nodes_per_lane=4096)
    writer = """
        import sys, _quenzal as q
        m = q.LanedMap.open(sys.argv[1], nodes_per_lane=4096)
        me = int(sys.argv[2])          # a writer that ends frees its lane for a later one
        with m.claim_lane() as c:
            for i in range(0, 4000, 100):
                c.insert_many([(k * 4 + me, k) for k in range(i, i + 100)])
        """
    reader = """
        import sys, _quenzal as q
        m = q.LanedMap.open(sys.argv[1], nodes_per_lane=4096)
        for _ in range(30):
            with m.pin() as pin:
                seen, low = [], None
                while True:
                    page, last = pin.scan_from(low, None, 500)
                    seen += page
                    if last is None:
                        break
                    low = last + 1
                keys = [k for k, _ in seen]
                assert keys == sorted(set(keys))
                assert all(v == k // 4 for k, v in seen)
        """
    procs = [spawn(writer, d, me) for me in range(4)] + [spawn(reader, d) for _ in range(2)]
    for p in procs:
        out, errs = p.communicate(timeout=120)
        assert p.returncode == 0, errs
    m = qz.LanedMap.open(d, nodes_per_lane=4096)
    assert len(m) == 16000 and m.held_lanes == 0
    with m.pin() as pin:
        assert pin.get_many(range(0, 16000, 997)) == [k // 4 for k in range(0, 16000, 997)]


def test_a_writer_killed_inside_its_inserts(qz, d):
    qz.LanedMap(d, lanes=2, nodes_per_lane=256)
    p = spawn("""
        import sys, time, _quenzal as q
        m = q.LanedMap.open(sys.argv[1], 2, 256)
        keep = m.claim_lane()
        c = m.claim_lane()
        print(c.index, flush=True)
        i = 0
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            c.insert(i % 1000, i)
            i += 1
        """, d)
    try:
        assert p.stdout.readline().strip() == "1"
        m = qz.LanedMap.open(d, 2, 256)
        patience = Patience("the writer's first 1000 inserts")
        while m.get(999) is None:
            patience.wait(lambda: f"{len(m)} keys in")
    finally:
        p.send_signal(signal.SIGKILL)
        p.communicate()
    assert m.reap_dead_claims() == 2
    with m.claim_lane() as zero, m.claim_lane() as one:
        assert one.index == 1
        one.insert(5000, 1)
    assert m.get(5000) == 1

"""Channel: items, bulk forms, refusals, files, timed waits, threads and processes."""

import os
import pathlib
import struct
import threading
import time

import pytest

from helpers import FOREIGN, killed_when, no_kill_landed, plant_foreign, rounds, spawn, what_stands_at


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "chan")


@pytest.fixture
def chan(qz, path):
    return qz.Channel(path, 4)


# ---------------------------------------------------------------- items

@pytest.mark.parametrize("item", [b"", b"abc", bytes(range(52))])
def test_an_item_comes_back_unchanged(chan, item):
    assert chan.send(item) is True
    assert chan.recv() == bytes(item)
    assert chan.recv() is None


def test_capacity_two_takes_two_items(qz, path):
    c = qz.Channel(path, 2)
    assert c.send(b"1") and c.send(b"2")
    assert c.send(b"3") is False
    assert c.recv() == b"1"
    assert c.send(b"3") is True
    assert c.recv_many() == [b"2", b"3"]


def test_bulk_forms(chan):
    assert chan.send_many([]) == 0
    assert chan.recv_many(0) == []
    assert chan.send_many([b"a", b"b", b"c"]) == 3
    assert chan.send_many([b"d", b"e"]) == 1
    assert chan.recv_many(2) == [b"a", b"b"]
    assert chan.recv_many(2 ** 64 - 1) == [b"c", b"d"]


def test_the_class_and_its_context(qz, chan):
    assert qz.Channel.max_item_size == 52
    assert repr(chan) == "<quenzal.Channel>"
    with chan as c:
        assert c is chan
        c.send(b"x")
    assert chan.__exit__(None, None, None) is False
    assert chan.recv() == b"x"


def test_a_path_object_names_the_channel(qz, path):
    c = qz.Channel(pathlib.Path(path), 4)
    c.send(b"p")
    assert qz.Channel.open(path, 4).recv() == b"p"


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("capacity", [0, 1, 3, 6])
def test_a_bad_capacity_is_refused_before_any_file(qz, path, capacity):
    with pytest.raises(ValueError, match=r"^capacity must be pow2 >= 2$"):
        qz.Channel(path, capacity)
    assert os.listdir(os.path.dirname(path)) == []


@pytest.mark.parametrize("kw", [{"senders": 0}, {"readers": 0}])
def test_a_channel_needs_a_sender_and_a_reader(qz, path, kw):
    with pytest.raises(ValueError, match=r"^a channel needs at least one sender and one reader$"):
        qz.Channel(path, 4, **kw)


@pytest.mark.parametrize("call", [
    lambda c, item: c.send(item),
    lambda c, item: c.send_for(item, 0),
    lambda c, item: c.send_many([b"ok", item]),
])
def test_a_long_item_is_refused(chan, call):
    with pytest.raises(ValueError, match=r"^a value here is at most 52 bytes, got 53$"):
        call(chan, bytes(53))


def test_send_many_with_a_long_item_sends_nothing(chan):
    with pytest.raises(ValueError):
        chan.send_many([b"a", bytes(53), b"c"])
    assert chan.recv_many() == []


@pytest.mark.parametrize("call, exc", [
    (lambda c: c.send("text"), TypeError),
    (lambda c: c.send_many("text"), TypeError),
    (lambda c: c.recv_for("soon"), TypeError),
    (lambda c: c.recv_for(-1.0), ValueError),
    (lambda c: c.recv_for(float("nan")), ValueError),
    (lambda c: c.send_for(b"x", float("inf")), ValueError),
])
def test_bad_arguments(chan, call, exc):
    with pytest.raises(exc):
        call(chan)


def test_a_deadline_past_the_clock_overflows(chan):
    with pytest.raises(OverflowError, match=r"^overflow when adding duration to instant$"):
        chan.recv_for(1e19)


def test_open_refuses_another_capacity_or_no_file(qz, path, chan):
    for args, text in (((path, 8), "transport: LayoutMismatch"), ((path + ".none", 4), "transport: Other")):
        with pytest.raises(OSError) as caught:
            qz.Channel.open(*args)
        assert str(caught.value) == "attaching to the channel: " + text


def test_a_missing_waker_file_is_an_io_error(qz, path, chan):
    os.remove(path + ".cw")
    with pytest.raises(OSError) as caught:
        qz.Channel.open(path, 4)
    assert str(caught.value) == "attaching to the channel: io: entity not found"


@pytest.mark.parametrize("damage", ["short", "tag", "capacity"])
def test_a_damaged_ring_file_is_refused(qz, path, chan, damage):
    with open(path, "r+b") as f:
        if damage == "short":
            f.truncate(100)
        elif damage == "tag":
            f.write(b"\0" * 8)
        else:
            f.seek(8)
            f.write(struct.pack("<Q", 8))
    for make in (lambda: qz.Channel(path, 4), lambda: qz.Channel.open(path, 4)):
        with pytest.raises(OSError, match=r": transport: LayoutMismatch$"):
            make()


def test_a_second_build_keeps_the_items(qz, path, chan):
    chan.send(b"kept")
    assert qz.Channel(path, 4).recv() == b"kept"
    with pytest.raises(OSError) as caught:
        qz.Channel(path, 8)
    assert str(caught.value) == "opening the channel: transport: LayoutMismatch"


@pytest.mark.parametrize("kind", FOREIGN)
@pytest.mark.parametrize("suffix", ["", ".cw", ".pw"])
def test_a_file_of_another_kind_at_a_channels_name_is_refused_and_left(qz, path, tmp_path, suffix, kind):
    at = path + suffix
    plant_foreign(kind, at)
    before = what_stands_at(at)
    for make, context in ((qz.Channel, "opening"), (qz.Channel.open, "attaching to")):
        with pytest.raises(OSError) as caught:
            make(path, 4)
        assert str(caught.value) == f"{context} the channel: transport: LayoutMismatch"
    assert what_stands_at(at) == before
    assert os.listdir(tmp_path) == [os.path.basename(at)], "no file made beside it"


@pytest.mark.parametrize("make, backing, refusal", [
    (lambda qz, p: qz.Ring(p, 16), ".vyukov.bin", "opening the ring: LayoutMismatch"),
    (lambda qz, p: qz.AdaptiveQueue(p, 16), ".queue-ring.vyukov.bin", "opening the queue: io: ring: LayoutMismatch"),
], ids=["ring", "queue"])
def test_a_rings_backing_and_a_channel_never_take_each_others_file(qz, tmp_path, make, backing, refusal):
    """A Ring (and the ring an AdaptiveQueue keeps) holds one of its backings
    in the very format of a channel's ring file: a channel at that name is
    refused, nothing made or changed; a ring whose backing's name is a
    channel's is refused too, and the channel keeps its items."""
    held = make(qz, str(tmp_path / "x"))
    at = str(tmp_path / "x") + backing
    before = {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)}
    for channel, context in ((qz.Channel, "opening"), (qz.Channel.open, "attaching to")):
        with pytest.raises(OSError) as caught:
            channel(at, 16)
        assert str(caught.value) == f"{context} the channel: transport: LayoutMismatch"
    assert {n: what_stands_at(tmp_path / n) for n in os.listdir(tmp_path)} == before
    del held

    chan = qz.Channel(str(tmp_path / "y") + backing, 16)
    chan.send(b"mine")
    with pytest.raises(OSError) as caught:
        make(qz, str(tmp_path / "y"))
    assert str(caught.value) == refusal
    assert chan.recv() == b"mine"


def test_a_damaged_cell_length_is_consumed_and_told(chan, path, capfd):
    for item in (b"a", b"b", b"c"):
        chan.send(item)
    with open(path, "r+b") as f:
        for cell in (0, 2):
            f.seek(192 + cell * 64 + 8)
            f.write(struct.pack("<I", 60))
    with pytest.raises(OSError) as caught:
        chan.recv()
    assert str(caught.value) == "receiving: marshal: InvalidEncoding"
    assert chan.recv_many() == [b"b"]
    assert "quenzal: receiving: marshal: InvalidEncoding" in capfd.readouterr().err
    assert chan.recv() is None


# ---------------------------------------------------------------- waits

def test_timed_waits_at_zero_answer_at_once(qz, path):
    c = qz.Channel(path, 2)
    start = time.monotonic()
    assert c.recv_for(0) is None
    c.send(b"1"), c.send(b"2")
    assert c.send_for(b"3", 0) is False
    assert c.send_for(b"3", 0.02) is False
    assert time.monotonic() - start < 4  # at once, not after a 5 s bound; a busy machine may stall us
    assert c.recv_for(None) == b"1"


def test_a_waiting_reader_returns_when_another_thread_sends(chan):
    got = []
    reader = threading.Thread(target=lambda: got.append(chan.recv_for(None)))
    reader.start()
    time.sleep(0.05)
    chan.send(b"now")
    reader.join(5)
    assert got == [b"now"]


def test_a_waiting_sender_returns_when_another_thread_receives(qz, path):
    c = qz.Channel(path, 2)
    c.send_many([b"1", b"2"])
    done = []
    sender = threading.Thread(target=lambda: done.append(c.send_for(b"3", 5)))
    sender.start()
    time.sleep(0.05)
    assert c.recv() == b"1"
    sender.join(5)
    assert done == [True]
    assert c.recv_many() == [b"2", b"3"]


READER = """
    import sys, time, _quenzal
    c = _quenzal.Channel.open(sys.argv[1], 4)
    print("ready", flush=True)
    item = c.recv_for(10)
    print(repr(item), time.monotonic_ns(), flush=True)
"""


def test_a_reader_in_another_process_wakes_soon_after_a_send(qz, path, chan):
    reader = spawn(READER, path)
    assert reader.stdout.readline().strip() == "ready"
    for _ in range(500):
        time.sleep(0.002)
        with open(path + ".cw", "rb") as f:
            f.seek(16)
            if struct.unpack("<Q", f.read(8))[0]:
                break
    sent_at = time.monotonic_ns()
    chan.send(b"wake")
    out, err = reader.communicate(timeout=30)
    item, woke = out.split()
    assert item == "b'wake'", err
    # Woken by the send, not by its 10 s bound; how soon a busy machine runs
    # the woken process is the scheduler's, not the channel's.
    assert int(woke) - sent_at < 5_000_000_000


SENDER = """
    import struct, sys, _quenzal
    c = _quenzal.Channel.open(sys.argv[1], 64)
    me, n = int(sys.argv[2]), int(sys.argv[3])
    for i in range(n):
        assert c.send_for(struct.pack("<II", me, i), 30)
"""

RECEIVER = """
    import struct, sys, threading, _quenzal
    c = _quenzal.Channel.open(sys.argv[1], 64)
    total = int(sys.argv[2])
    seen = []
    def take():  # until an "end" comes; a receiver left two minutes without an item gives up
        mine = []
        while True:
            item = c.recv_for(120)
            if item is None or item == b"end":
                break
            mine.append(struct.unpack("<II", item))
        seen.append(mine)
    threads = [threading.Thread(target=take) for _ in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    for mine in seen:
        for stream in set(s for s, _ in mine):
            numbers = [i for s, i in mine if s == stream]
            assert numbers == sorted(numbers), "out of order"
    print(" ".join(f"{s}:{i}" for mine in seen for s, i in mine))
"""


def test_senders_and_receivers_across_processes_see_each_item_once(qz, path):
    qz.Channel(path, 64)
    n = 1000
    receivers = [spawn(RECEIVER, path, str(4 * n)) for _ in range(2)]
    senders = [spawn(SENDER, path, str(me), str(n)) for me in range(4)]
    for s in senders:
        assert s.wait(60) == 0, s.stderr.read()
    c = qz.Channel.open(path, 64)
    for _ in range(8):
        assert c.send_for(b"end", 30)
    got = []
    for r in receivers:
        out, err = r.communicate(timeout=60)
        assert r.returncode == 0, err
        got += out.split()
    assert sorted(got) == sorted(f"{s}:{i}" for s in range(4) for i in range(n))


KILLED = """
    import sys, _quenzal
    c = _quenzal.Channel.open(sys.argv[1], 2)
    print("ready", flush=True)
    c.recv_for(None) if sys.argv[2] == "recv" else c.send_for(b"x", None)
"""


def test_killed_waiters_leave_the_channel_usable(qz, path):
    c = qz.Channel(path, 2)
    for side in ("recv", "send"):
        if side == "send":
            c.send_many([b"1", b"2"])
        for _ in range(rounds(40, 6)):
            p = spawn(KILLED, path, side)
            assert p.stdout.readline().strip() == "ready"
            time.sleep(0.005)
            p.kill()
            p.wait()
    assert c.recv_many() == [b"1", b"2"]
    got = []
    reader = threading.Thread(target=lambda: got.append(c.recv_for(5)))
    reader.start()
    time.sleep(0.02)
    c.send(b"after")
    reader.join(10)
    assert got == [b"after"]
    assert c.recv() is None


# ---------------------------------------------------------------- the transports' exception

@pytest.mark.parametrize("which, cls, text", [
    ("other", OSError, "sending: transport: Other"),
    ("too large", ValueError, "sending: the item does not fit a slot"),
    ("short", OSError, "sending: marshal: ShortBuffer { expected: 56, got: 16 }"),
    ("family", OSError, "sending: wrong family: wanted SharedRing or SharedDeque, got SharedHashMap"),
    ("io", OSError, "sending: io: entity not found"),
    ("timeout", OSError, "sending: blocking op timed out"),
])
def test_transport_errors_raise_one_class_each(probe, which, cls, text):
    with pytest.raises(cls) as caught:
        probe.transport_error(which, "sending")
    assert type(caught.value) is cls
    assert str(caught.value) == text


# ---------------------------------------------------------------- killed inside a call

def stuck_cells(path, capacity):
    """The cells a send or a receive holds half done (a process killed or
    stopped inside its call), as (position, "send" or "recv"). A cell's
    sequence word, as a distance past the position: a lap or more once
    taken (the cell free for a later item), 1 while the item is in, 0 while
    free for it (a lap less while it holds the lap before); anything else is
    a claim. A claim that names its process lies 2^62 away or more and says
    which side holds it in its kind bit, above the position's low bits
    (sequence_claim.h); a bare claim (a position moved on, its cell not) is
    told by where it lies: below the dequeue position, a receive's."""
    with open(path, "rb") as f:
        words = memoryview(f.read()).cast("Q")
    enq, deq = words[8], words[16]
    cells = words[24::8]
    shift = capacity.bit_length()  # log2(capacity) + 1
    stuck = []
    for pos in range(max(0, deq - capacity), enq + 1):
        word = cells[pos % capacity]
        ahead = (word - pos) % 2**64
        moved_on = capacity <= ahead < 2**62
        if pos < deq:
            ok = moved_on
        elif pos < enq:
            ok = ahead == 1 or moved_on
        else:
            ok = ahead in (0, 2**64 + 1 - capacity)
        if ok:
            continue
        claim = (word - 2**63 - pos) % 2**64
        if claim < 2**62 and claim % (2 * capacity) == 0:
            stuck.append((pos, "recv" if (claim >> shift) & 1 else "send"))
        elif ahead < 2**62 or claim >= 2**62:
            stuck.append((pos, "recv" if pos < deq else "send"))
    return stuck


KILLED_INSIDE = """
    import struct, sys, threading, time, _quenzal as qz
    ch = qz.Channel.open(sys.argv[1], int(sys.argv[2]))
    tag = int(sys.argv[3])
    built = threading.Barrier(4)

    def send_and_receive(t):
        # Each thread receives about what it sends, so every call finds work
        # (room or items) and the threads' items stay in the channel a short
        # while. A run the channel took only part of goes on from where it
        # stopped. The items are built ahead, so that the calls, not the
        # building, fill the time.
        items = [struct.pack("<QQQ", tag, t, i) for i in range(1 << 14)]
        built.wait()
        end = time.monotonic() + 300  # killed long before
        while time.monotonic() < end:
            at = 0
            while at < len(items) and time.monotonic() < end:
                at += ch.send_many(items[at:at + 256])
                ch.recv_many(256)
            first = struct.unpack("<QQQ", items[-1])[2] + 1
            items = [struct.pack("<QQQ", tag, t, first + i) for i in range(1 << 14)]

    threads = [threading.Thread(target=send_and_receive, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    built.wait()
    print("ready", flush=True)
    for t in threads:
        t.join()
"""


def killed_inside(path, capacity, side, tag):
    """Starts two processes of three threads that send and receive on the
    channel (process k tags its items tag + k) and kills them once they are
    caught with a `side` call ("send" or "recv") half done: stopped, as
    often as it takes, until a cell reads so claimed. Answers the cells they
    left claimed, none when no look caught one."""
    children = [spawn(KILLED_INSIDE, path, capacity, tag + k) for k in range(2)]
    for child in children:
        assert child.stdout.readline().strip() == "ready"

    def moved():
        with open(path, "rb") as f:
            return os.pread(f.fileno(), 136, 0)[64:]  # the two positions

    killed_when(children, lambda: any(kind == side for _, kind in stuck_cells(path, capacity)), moved)
    return stuck_cells(path, capacity)


def items_left(ch):
    """What the channel holds, as (tag, thread, number), and that each
    sending thread's items are its latest, whole and in order."""
    got = []
    while batch := ch.recv_many(4096):
        got += [struct.unpack("<QQQ", item) for item in batch]
    for sender in {(t, thread) for t, thread, _ in got}:
        numbers = [i for t, thread, i in got if (t, thread) == sender]
        assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), (sender, numbers[:10])
    return got


@pytest.mark.parametrize("side", ["send", "recv"])
def test_a_sender_or_receiver_killed_inside_its_call_leaves_the_channel_working(qz, path, side):
    # Processes of three threads sending and receiving runs of 256, killed
    # with a send (or a receive) half done: what the killed call left must
    # not keep later items from a reader, nor refuse the sends that reach
    # its cell a lap on. What is left comes out whole and in order (a killed
    # send's item lost), a marker sent after the kill is received, and the
    # channel then takes a whole capacity of items and gives them back.
    capacity = 1 << 12
    ch = qz.Channel(path, capacity)
    for attempt in range(rounds(10, 3)):
        stuck = killed_inside(path, capacity, side, 2 * attempt)
        assert {t for t, _, _ in items_left(ch)} <= {2 * attempt, 2 * attempt + 1}, stuck
        assert ch.send(b"marker") is True
        assert ch.recv() == b"marker", stuck
        items = [struct.pack("<Q", i) for i in range(capacity)]
        assert ch.send_many(items) == capacity, stuck
        assert ch.recv_many(capacity) == items
        assert ch.recv() is None
        if any(kind == side for _, kind in stuck):
            return
    no_kill_landed("inside a send" if side == "send" else "inside a receive")

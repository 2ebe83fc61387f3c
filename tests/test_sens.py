"""SensSender and SensReceiver: construction and its refusals, getters and
reprs, sending and polling under each code, the switch a receiver applies at
the announced item, the thread binding, the environment switches, threads
and descriptors given back, traffic from strangers, and killed ends."""

import os
import re
import signal
import socket
import struct
import threading
import time

import pytest
from helpers import PAUSE, UNDER_TSAN, raised_elsewhere, run, spawn

LOOPBACK = ("127.0.0.1", 0)
MAX = 64


def item(i, size=12):
    return i.to_bytes(8, "little") + bytes([i % 251]) * (size - 8)


def poll_until(receiver, want, seconds=60.0, *, with_senders=False):
    """Everything `receiver` delivers until `want` items are in (or time is up)."""
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < want and time.monotonic() < deadline:
        polled = receiver.poll_from() if with_senders else receiver.poll()
        got.extend(polled)
        if not polled:
            time.sleep(PAUSE)  # the sender gets the processor
    return got


FILLER = b"~"  # every item of these tests is 8 bytes or more


class Sending:
    """A sender on a thread of its own (an end is bound to its thread): it
    sends `items` fifty at a time, waiting at `hold_at` until `go` is set,
    then fillers until stopped, as a live sender does; it serves the
    receiver's challenge, NACKs and NAKs only inside its calls."""

    def __init__(self, qz, peer, items, code=None, local=LOOPBACK, hold_at=None, pace=0.0):
        self.go = threading.Event()
        self.stop = threading.Event()
        self.up = threading.Event()
        self.error = None
        self.address = None
        self.final = None
        self.thread = threading.Thread(target=self.run, args=(qz, peer, items, code, local, hold_at, pace))
        self.thread.start()

    def run(self, qz, peer, items, code, local, hold_at, pace):
        try:
            sender = qz.SensSender(local, peer, MAX, code)
            self.address = sender.local_addr
            self.up.set()
            for i in range(0, len(items), 50):
                if i == hold_at:
                    self.go.wait(60)
                sender.send_many(items[i:i + 50])
                time.sleep(pace)
            while not self.stop.wait(0.001):
                sender.send(FILLER)
            self.final = (sender.datagrams, sender.code, sender.switches)
        except BaseException as e:  # noqa: BLE001 - reported by join
            self.error = e

    def join(self):
        self.stop.set()
        self.go.set()
        self.thread.join(90)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error


def collect(receiver, want, *, keep=lambda x: x != FILLER, with_senders=False, seconds=60.0):
    """The first `want` items `receiver` delivers that `keep` accepts."""
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < want and time.monotonic() < deadline:
        polled = receiver.poll_from() if with_senders else receiver.poll()
        for x in polled:
            if keep(x[1] if with_senders else x):
                got.append(x)
        if not polled:
            time.sleep(PAUSE)  # the sending thread gets the processor
    return got[:want]


@pytest.fixture
def pair(qz):
    """A receiver and a sender towards it, for each `code`."""
    def make(code=None, max_item_size=MAX):
        receiver = qz.SensReceiver(LOOPBACK, max_item_size, code)
        sender = qz.SensSender(LOOPBACK, receiver.local_addr, max_item_size, code)
        return sender, receiver
    return make


@pytest.fixture
def stranger():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(LOOPBACK)
        yield s


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("code, name", [(None, "rlc"), ("rlc", "rlc"), ("rs", "rs")])
def test_fresh_ends_and_their_getters(qz, stranger, code, name):
    receiver = qz.SensReceiver(LOOPBACK, 1, code)
    host, port = receiver.local_addr
    assert host == "127.0.0.1" and port > 0
    assert (receiver.code, receiver.switches, receiver.alive, receiver.send_failures, receiver.max_item_size) == (
        name, 0, True, 0, 1)
    assert repr(receiver) == f"<quenzal.SensReceiver on {name} after 0 switches>"
    assert receiver.poll() == [] and receiver.poll_from() == []

    sender = qz.SensSender(LOOPBACK, stranger.getsockname(), 1200, code)
    host, port = sender.local_addr
    assert host == "127.0.0.1" and port > 0
    assert (sender.code, sender.switches, sender.loss, sender.datagrams, sender.max_item_size) == (
        name, 0, None, (0, 0), 1200)
    assert repr(sender) == f"<quenzal.SensSender on {name} after 0 switches>"


def test_ipv6_address_without_brackets(qz):
    try:
        receiver = qz.SensReceiver(("::1", 0), MAX)
    except OSError as e:
        pytest.skip(f"no IPv6 loopback here: {e}")
    host, port = receiver.local_addr
    assert host == "::1" and port > 0
    sender = qz.SensSender(("::1", 0), receiver.local_addr, MAX)
    assert sender.local_addr[0] == "::1"
    sender.send_many([item(i) for i in range(20)])
    assert poll_until(receiver, 20) == [item(i) for i in range(20)]


BAD_PEER = ("no.such.host.invalid", 9)


@pytest.mark.parametrize("make, error, text", [
    # the peer is resolved before anything else is looked at
    (lambda qz, p: qz.SensSender(LOOPBACK, BAD_PEER, 0), ValueError,
     r"no\.such\.host\.invalid:9 is not an address: .+"),
    (lambda qz, p: qz.SensSender(LOOPBACK, p, 0), ValueError, r"an item is at least one byte"),
    (lambda qz, p: qz.SensSender(LOOPBACK, p, 2027), ValueError,
     r"an item on this link is at most 2026 bytes, got 2027"),
    (lambda qz, p: qz.SensSender(LOOPBACK, p, 0, "fec"), ValueError, r"an item is at least one byte"),
    (lambda qz, p: qz.SensSender(LOOPBACK, p, 8, "fec"), ValueError,
     r"unknown code fec, expected rlc or rs, or None to choose from the loss"),
    (lambda qz, p: qz.SensSender(("8.8.8.8", 0), p, 8), OSError, r"opening the link: .+"),
    (lambda qz, p: qz.SensReceiver(LOOPBACK, 0), ValueError, r"an item is at least one byte"),
    (lambda qz, p: qz.SensReceiver(LOOPBACK, 2027, "rs"), ValueError,
     r"an item on this link is at most 2026 bytes, got 2027"),
    (lambda qz, p: qz.SensReceiver(LOOPBACK, 8, "RS"), ValueError,
     r"unknown code RS, expected rlc or rs, or None to choose from the loss"),
    (lambda qz, p: qz.SensReceiver(("8.8.8.8", 0), 8), OSError, r"opening the link: .+"),
    (lambda qz, p: qz.SensReceiver(BAD_PEER, 8), OSError, r"opening the link: .+"),
    # the binding's conversions, naming the argument
    (lambda qz, p: qz.SensReceiver(["127.0.0.1", 0], 8), TypeError, r".*tuple.*"),
    (lambda qz, p: qz.SensReceiver(("127.0.0.1", 0, 1), 8), ValueError,
     r"expected tuple of length 2, but got tuple of length 3"),
    (lambda qz, p: qz.SensReceiver((1, 0), 8), TypeError, r".*str.*"),
    (lambda qz, p: qz.SensReceiver(("127.0.0.1", 65536), 8), OverflowError, r".*"),
    (lambda qz, p: qz.SensReceiver(LOOPBACK, -1), OverflowError, r".*"),
    (lambda qz, p: qz.SensSender(LOOPBACK, p, 8, b"rs"), TypeError, r".*str.*"),
])
def test_constructor_refusals(qz, stranger, make, error, text):
    with pytest.raises(error) as raised:
        make(qz, stranger.getsockname())
    assert re.fullmatch(text, str(raised.value)), str(raised.value)


def test_the_docstrings_say_how_to_read(qz):
    doc = " ".join(qz.SensReceiver.__doc__.split())
    assert qz.SensReceiver.__text_signature__ == "(local, max_item_size, code=None)"
    assert qz.SensSender.__text_signature__ == "(local, peer, max_item_size, code=None)"
    for phrase in ("Items do not arrive one at a time", "answers everything it could rebuild this time round",
                   "calls it in a loop", "an empty answer is ordinary",
                   "a reader whose thread has stopped looks like a healthy process that nobody is sending to"):
        assert phrase in doc


# ---------------------------------------------------------------- sending


def test_send_checks_every_length_before_sending_any(qz, stranger):
    sender = qz.SensSender(LOOPBACK, stranger.getsockname(), 8)
    with pytest.raises(ValueError) as raised:
        sender.send(b"x" * 9)
    assert str(raised.value) == "an item on this link is at most 8 bytes, got 9"
    with pytest.raises(ValueError) as raised:
        sender.send_many([b"a", b"y" * 9])
    assert str(raised.value) == "an item on this link is at most 8 bytes, got 9"
    with pytest.raises(TypeError):
        sender.send("text")
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        sender.send_many("ab")
    assert sender.send_many([]) == 0
    assert sender.datagrams == (0, 0)
    stranger.settimeout(0.05)
    with pytest.raises(TimeoutError):
        stranger.recv(4096)
    # then a good one goes
    assert sender.send(b"z" * 8) is None
    assert sender.datagrams[0] >= 1
    # Dropped here (its drop waits for the silent peer), not by a later
    # collection of the cycle the caught exceptions make with this frame.
    del sender


@pytest.mark.parametrize("code", [None, "rlc", "rs"])
def test_items_arrive_once_in_order(qz, code):
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    items = [item(i, 8 + i % (MAX - 7)) for i in range(1203)]
    sending = Sending(qz, receiver.local_addr, items, code)
    got = collect(receiver, len(items), with_senders=True)
    sending.join()
    assert [x for _, x in got] == items
    senders = {s for s, _ in got}
    assert len(senders) == 1
    if code == "rs":
        assert senders.pop() % 2 == 1  # a block session's tag is odd
    assert receiver.switches == 0 and receiver.code == (code or "rlc")


def test_a_reader_polling_every_50_ms_still_gets_everything(qz):
    receiver = qz.SensReceiver(LOOPBACK, MAX)
    address = receiver.local_addr
    items = [item(i) for i in range(2000)]
    finished = threading.Event()

    def send():  # a sender of its own thread, kept until the reader is done
        sender = qz.SensSender(LOOPBACK, address, MAX)
        for i in range(0, len(items), 100):
            sender.send_many(items[i:i + 100])
        finished.wait(90)

    t = threading.Thread(target=send)
    t.start()
    got = []
    deadline = time.monotonic() + 60
    while len(got) < len(items) and time.monotonic() < deadline:
        got.extend(receiver.poll())
        time.sleep(0.05)
    finished.set()
    t.join(90)
    assert got == items


def send_then_drop(qz, peer, items, code="rs"):
    """On a thread of its own (an end is bound to its thread), a sender sends
    `items` in one call and is then dropped there. Answers the started thread
    and a dict that gets how long the drop took, or the error."""
    out = {}

    def run():
        try:
            sender = qz.SensSender(LOOPBACK, peer, MAX, code)
            sender.send_many(items)
            started = time.monotonic()
            del sender
            out["drop"] = time.monotonic() - started
        except BaseException as e:  # noqa: BLE001 - checked by the test
            out["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    return thread, out


GAVE_UP = re.compile(r"quenzal: dropping an RS sender, \d+ block\(s\) were still unacknowledged after 1000 ms - "
                     r"the receiver may lack their items")
# What a drop that gave up says.
DROP_GAVE_UP = re.compile(r"quenzal: dropping an (RS sender, \d+ block\(s\)|RLC sender, \d+ item\(s\)) were "
                          r"still unacknowledged after 1000 ms - the receiver may lack (their items|them)")


def drops_gave_up(err):
    """The lines of drops that gave up: `err` holds no other line."""
    lines = err.splitlines()
    for line in lines:
        assert DROP_GAVE_UP.fullmatch(line), line
    return lines


@pytest.mark.parametrize("count", [8, 13, 300])
def test_a_block_code_sender_dropped_after_a_burst_delivers_all_of_it(qz, count, capfd):
    # The receiver admits the sender only once it answers a challenge, and
    # drops what came before; the drop answers it and serves the NAKs. It
    # has a second for that: only a machine that keeps this receiving thread
    # from running that long sees it give up, and then it says so, having
    # delivered a part in order.
    receiver = qz.SensReceiver(LOOPBACK, MAX, "rs")
    items = [item(i) for i in range(count)]
    thread, out = send_then_drop(qz, receiver.local_addr, items)
    got = []
    deadline = time.monotonic() + 60
    while (len(got) < count or thread.is_alive()) and time.monotonic() < deadline:
        polled = receiver.poll()
        got.extend(polled)
        if not polled:
            time.sleep(PAUSE)  # the dropping thread gets the processor
    thread.join(60)
    got.extend(receiver.poll())
    assert out.keys() == {"drop"}, out
    told = drops_gave_up(capfd.readouterr().err)
    assert len(told) <= 1, told
    if told:
        assert GAVE_UP.fullmatch(told[0]) and got == items[:len(got)]
    else:
        assert got == items


@pytest.mark.parametrize("code", [None, "rlc", "rs"])
def test_a_second_sender_dropped_after_its_sends_delivers_them_all(qz, code, capfd):
    """A sender that is not the receiver's first is admitted only once it
    answers the receiver's probe (or challenge), and what it sent before is
    dropped there: its drop answers it and sends again what the receiver
    asks for, until every item is acknowledged. As above, only a machine
    that keeps the receiving thread from running for a second sees it give
    up, and then it says so."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    first = Sending(qz, receiver.local_addr, [b"first" + item(0)], code)
    try:
        assert collect(receiver, 1) == [b"first" + item(0)]
        items = [item(i) for i in range(10)]
        thread, out = send_then_drop(qz, receiver.local_addr, items, code)
        got = []
        deadline = time.monotonic() + 60
        while (len(got) < len(items) or thread.is_alive()) and time.monotonic() < deadline:
            polled = receiver.poll()
            got.extend(x for x in polled if x != FILLER)
            if not polled:
                time.sleep(PAUSE)  # the dropping thread gets the processor
        thread.join(60)
        got.extend(x for x in receiver.poll() if x != FILLER)
        assert out.keys() == {"drop"}, out
        told = drops_gave_up(capfd.readouterr().err)
    finally:
        first.join()
    assert len(told) <= 1, told
    if told:
        assert got == items[:len(got)]
    else:
        assert got == items


@pytest.mark.parametrize("code", [None, "rlc", "rs"])
def test_a_receiver_outlives_many_more_short_lived_senders_than_it_has_places(qz, code, capfd):
    """A service that hears reports from short-lived processes: senders
    three at a time, each sending sixteen items in one call and then
    dropped, 72 in all against a receiver that serves 64 at once. The places
    of senders that are gone go to those that come: each is delivered whole,
    once, in order, or (on a machine that keeps the receiving thread from
    running for a second) its drop says so; and a receiver that has heard
    well over 64 senders still serves the last ones."""
    receiver = qz.SensReceiver(LOOPBACK, MAX)
    peer = receiver.local_addr
    workers, lives_each, count = 3, 24, 16
    lives = [[b"%02d " % (w * lives_each + n) + item(i) for i in range(count)]
             for w in range(workers) for n in range(lives_each)]
    errors = []

    def live(w):
        try:
            for n in range(lives_each):
                sender = qz.SensSender(LOOPBACK, peer, MAX, code)
                sender.send_many(lives[w * lives_each + n])
                del sender
        except BaseException as e:  # noqa: BLE001 - checked by the test
            errors.append(e)

    threads = [threading.Thread(target=live, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    got = {}
    err = ""

    def short():
        return sum(len(got.get(i, [])) < count for i in range(len(lives)))

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        polled = receiver.poll()
        for x in polled:
            got.setdefault(int(x[:2]), []).append(x)
        if not any(t.is_alive() for t in threads):
            err += capfd.readouterr().err
            if short() <= len(drops_gave_up(err)):
                break
        if not polled:
            time.sleep(PAUSE)  # the senders' threads get the processor
    for t in threads:
        t.join(60)
    assert errors == []
    err += capfd.readouterr().err
    for i, items in enumerate(lives):
        assert got.get(i, []) == items[:len(got.get(i, []))], i
    assert short() <= len(drops_gave_up(err))
    last = [(w + 1) * lives_each - 1 for w in range(workers)]
    assert any(len(got.get(i, [])) == count for i in last)


SILENT_PEER_LINES = {
    "rs": "quenzal: dropping an RS sender, 2 block(s) were still unacknowledged after 1000 ms - the receiver may lack "
          "their items",
    "rlc": "quenzal: dropping an RLC sender, 13 item(s) were still unacknowledged after 1000 ms - the receiver may "
           "lack them",
}


@pytest.mark.parametrize("code", ["rs", "rlc"])
def test_a_sender_dropped_with_a_silent_peer_gives_up_at_its_limit(qz, stranger, capfd, code):
    thread, out = send_then_drop(qz, stranger.getsockname(), [item(i) for i in range(13)], code)
    thread.join(60)
    assert out.keys() == {"drop"}, out
    assert out["drop"] < 30  # the limit is a second; the rest is room for a busy machine
    assert drops_gave_up(capfd.readouterr().err) == [SILENT_PEER_LINES[code]]


FINALIZED_SENDER_SCRIPT = """
    import socket, sys, _quenzal as qz
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    sender = qz.SensSender(("127.0.0.1", 0), peer.getsockname(), 64, sys.argv[1])
    sender.send_many([bytes([i]) * 12 for i in range(13)])
    # left for the interpreter's finalization to drop
"""


@pytest.mark.parametrize("code", ["rs", "rlc"])
def test_a_sender_left_to_finalization_is_dropped_there(code):
    done = run(FINALIZED_SENDER_SCRIPT, code)
    assert done.returncode == 0, done.stderr
    assert drops_gave_up(done.stderr) == [SILENT_PEER_LINES[code]]


# ---------------------------------------------------------------- the switch at its point


class FakeSender:
    """A sliding-code sender played from Python: source frames, and echoes of
    the receiver's probes so that its address is proved."""

    def __init__(self, to, max_item_size):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(LOOPBACK)
        self.sock.setblocking(False)
        self.to = to
        self.symbol = max_item_size + 2
        self.session = 0x5EED_0000_0000_0001
        self.seq = 0

    def send(self, payload):
        symbol = struct.pack("<H", len(payload)) + payload
        symbol += bytes(self.symbol - len(symbol))
        self.sock.sendto(struct.pack("<BQII", 10, self.session, self.seq, 0) + symbol, self.to)
        self.seq += 1

    def announce(self, point, code):
        self.sock.sendto(struct.pack("<BQB", 9, point, code), self.to)

    def echo(self):
        while True:
            try:
                d = self.sock.recv(4096)
            except BlockingIOError:
                return
            if d[0] == 18 and len(d) >= 17:
                self.sock.sendto(bytes([19]) + d[1:17], self.to)

    def close(self):
        self.sock.close()


def drive(receiver, fake, until, seconds=30.0):
    """Polls (echoing probes) until `until(delivered)` holds; answers the items."""
    got = []
    deadline = time.monotonic() + seconds
    while not until(got) and time.monotonic() < deadline:
        fake.echo()
        polled = receiver.poll()
        got.extend(polled)
        if not polled:
            time.sleep(PAUSE)
    return got


@pytest.fixture
def faked(qz):
    """A receiver, and a sliding-code sender played from Python towards it."""
    receiver = qz.SensReceiver(LOOPBACK, MAX)
    fake = FakeSender(receiver.local_addr, MAX)
    yield receiver, fake
    fake.close()


def test_a_switch_applies_at_its_point_and_once(faked):
    receiver, fake = faked
    for i in range(7):
        fake.send(item(i))
    got = drive(receiver, fake, lambda g: len(g) == 7)
    # the announcement comes while 7 are delivered: nothing changes yet
    fake.announce(10, 1)
    got += drive(receiver, fake, lambda g: False, seconds=0.2)
    assert (receiver.code, receiver.switches, len(got)) == ("rlc", 0, 7)
    for i in range(7, 10):
        fake.send(item(i))
    got += drive(receiver, fake, lambda g: len(g) == 3 and receiver.code == "rs")
    assert got == [item(i) for i in range(10)]
    assert (receiver.code, receiver.switches) == ("rs", 1)
    # a second copy changes nothing and is not counted
    fake.announce(10, 1)
    drive(receiver, fake, lambda g: False, seconds=0.2)
    assert (receiver.code, receiver.switches) == ("rs", 1)
    assert repr(receiver) == "<quenzal.SensReceiver on rs after 1 switches>"


def test_replayed_block_items_already_delivered_are_dropped(qz, faked):
    receiver, fake = faked
    for i in range(12):
        fake.send(item(i))
    got = drive(receiver, fake, lambda g: len(g) == 12)
    assert got == [item(i) for i in range(12)]
    # the switch to the block code at 10 while 12 are delivered
    fake.announce(10, 1)
    drive(receiver, fake, lambda g: receiver.code == "rs")
    assert (receiver.code, receiver.switches) == ("rs", 1)
    address = fake.sock.getsockname()
    fake.close()
    # the block code's items come from the same address: items 10 and 11
    # again, then new ones
    replay = [item(i) for i in range(10, 18)]
    sending = Sending(qz, receiver.local_addr, replay, "rs", local=address)
    got = collect(receiver, 6)
    sending.join()
    assert got == replay[2:]


# ---------------------------------------------------------------- threads


def test_a_call_from_another_thread_raises_the_panic_exception(qz, pair):
    sender, receiver = pair()
    calls = [
        ("SensSender", lambda: sender.send(b"x")),
        ("SensSender", lambda: sender.send_many([b"x"])),
        ("SensSender", lambda: sender.code),
        ("SensSender", lambda: repr(sender)),
        ("SensReceiver", lambda: receiver.poll()),
        ("SensReceiver", lambda: receiver.poll_from()),
        ("SensReceiver", lambda: receiver.alive),
    ]
    for cls, call in calls:
        error = raised_elsewhere(call)
        assert type(error).__name__ == "PanicException" and not isinstance(error, Exception), cls
        assert re.fullmatch(rf"_quenzal::{cls} is unsendable, but sent to another thread "
                            r"\(made on thread \d+, called on thread \d+\)", error.args[0]), error.args[0]
    assert sender.datagrams == (0, 0)  # nothing was sent from there


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_pairs_made_and_dropped_give_back_threads_and_descriptors(qz, unraisable):
    before = counts()

    def pairs(n):
        for i in range(n):
            receiver = qz.SensReceiver(LOOPBACK, MAX, "rs" if i % 2 else None)
            sender = qz.SensSender(LOOPBACK, receiver.local_addr, MAX, "rs" if i % 2 else None)
            sender.send_many([item(j) for j in range(9)])
            del sender, receiver

    threads = [threading.Thread(target=pairs, args=(10,)) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counts() == before
    # one made on another thread and dropped here is reported, and released
    made = []
    t = threading.Thread(target=lambda: made.append(qz.SensReceiver(LOOPBACK, MAX)))
    t.start()
    t.join()
    made.clear()
    assert counts() == before
    assert [str(e) for e in unraisable] == ["_quenzal::SensReceiver is unsendable, but is being dropped on another thread"]


# ---------------------------------------------------------------- the environment


SENDER_SCRIPT = """
    import os, socket, sys, tempfile, time, _quenzal as qz
    # The module's lines go to a file this script reads, then to stderr.
    lines = tempfile.TemporaryFile()
    stderr = os.dup(2)
    os.dup2(lines.fileno(), 2)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    s = qz.SensSender(("127.0.0.1", 0), peer.getsockname(), 64)
    for i in range(40):
        s.send(b"abc")
    # Reports asking for more protection change the sliding code's levels.
    # Where a line is awaited, until it came (a starved reader may miss the
    # first reports); ten rounds otherwise.
    awaited = sys.argv[1] == "1"
    end = time.monotonic() + 60
    for n in range(10**6):
        if n >= 10 and not (awaited and b"FECDEC" not in os.pread(lines.fileno(), 1 << 20, 0)):
            break
        if time.monotonic() > end:
            break
        peer.sendto(bytes([14, 200, 0, 0, 0, 0, 0, 0]), s.local_addr)
        time.sleep(0.02)
        s.send(b"abc")
    del s
    os.dup2(stderr, 2)
    os.write(2, os.pread(lines.fileno(), 1 << 20, 0))
"""


@pytest.mark.parametrize("env, trace, fec", [
    ({}, 0, False),
    ({"QUENZAL_SEND_TRACE": "1"}, 32, False),
    ({"QUENZAL_SEND_TRACE": "1", "QUENZAL_FEC_DEBUG": "\udcff"}, 32, False),  # not text
    ({"QUENZAL_SEND_TRACE": "yes"}, 0, False),
    ({"QUENZAL_FEC_DEBUG": ""}, 0, True),
    ({"QUENZAL_SEND_TRACE": "1", "QUENZAL_FEC_DEBUG": "on"}, 32, True),
])
def test_send_trace_and_fec_debug(env, trace, fec):
    done = run(SENDER_SCRIPT, "1" if fec else "0", env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    traced = [x for x in lines if x.startswith("quenzal: send_item enter ")]
    assert len(traced) == trace
    for n, line in enumerate(traced, 1):
        assert re.fullmatch(rf"quenzal: send_item enter self=0x[0-9a-f]+ len=3 calls={n}", line), line
    levels = [x for x in lines if x.startswith("FECDEC ")]
    assert bool(levels) == fec
    for line in levels:
        assert re.fullmatch(r"FECDEC loss=0\.784 burst=0\.000 cong=0\.000 -> win=\d+ step=\d+ dt=\d+ "
                            r"coding=(true|false)", line), line


def test_pair_debug_prints_the_gap_summary():
    code = """
        import _quenzal as qz
        r = qz.SensReceiver(("127.0.0.1", 0), 64)
        s = qz.SensSender(("127.0.0.1", 0), r.local_addr, 64, "rlc")
        got = 0
        for i in range(0, 4400, 100):
            s.send_many([b"p" * 64] * 100)
            got += len(r.poll())
        import time
        end = time.monotonic() + 60
        while got < 4400 and time.monotonic() < end:
            got += len(r.poll())
        for _ in range(50):
            r.poll()
            time.sleep(0.002)
        print(got)
    """
    # 4,400 items through one thread that both sends and polls: minutes
    # under a sanitizer on a busy machine.
    quiet = run(code, timeout=600)
    loud = run(code, env={"QUENZAL_PAIR_DEBUG": "1"}, timeout=600)
    assert quiet.returncode == 0 and loud.returncode == 0, quiet.stderr + loud.stderr
    assert "PAIRGAP" not in quiet.stderr
    assert re.search(r"^PAIRGAP n=\d+ us\[min=", loud.stderr, re.M), loud.stderr


# ---------------------------------------------------------------- strangers


def test_forged_switches_beacons_and_acks_from_other_ports_change_nothing(qz, stranger):
    receiver = qz.SensReceiver(LOOPBACK, MAX)
    items = [item(i) for i in range(3000)]
    sending = Sending(qz, receiver.local_addr, items, hold_at=1000)
    got = collect(receiver, 1000)
    assert sending.up.wait(60)
    sender_address = sending.address
    # from a port that is neither end: a switch to the block code, a beacon
    # claiming a huge count, an ACK past everything
    stranger.sendto(struct.pack("<BQB", 9, 0, 1), receiver.local_addr)
    stranger.sendto(struct.pack("<BQ", 8, 10**12), sender_address)
    stranger.sendto(struct.pack("<BIQ", 13, 2**31, 2**64 - 1), sender_address)
    time.sleep(0.05)
    sending.go.set()
    got += collect(receiver, 2000)
    sending.join()
    assert got == items
    assert receiver.code == "rlc" and receiver.switches == 0
    (sent, heard), code, switches = sending.final
    assert heard <= sent and (code, switches) == ("rlc", 0)


# ---------------------------------------------------------------- a forked child's copies


FORKED_ENDS = """
    import gc, os, sys, time, traceback, _quenzal as qz
    code = None if sys.argv[1] == "None" else sys.argv[1]
    receiver = qz.SensReceiver(("127.0.0.1", 0), 64, code)
    sender = qz.SensSender(("127.0.0.1", 0), receiver.local_addr, 64, code)

    def deliver(items):
        # One thread drives both ends: fillers keep the sender serving the
        # receiver (the block code's challenge, a block not yet full).
        got = []
        for x in items:
            sender.send(x)
            got += receiver.poll()
        end = time.monotonic() + 60
        while len([x for x in got if x != b"~"]) < len(items) and time.monotonic() < end:
            sender.send(b"~")
            got += receiver.poll()
        for _ in range(20):
            got += receiver.poll()
        return [x for x in got if x != b"~"]

    first = [b"parent %d" % i for i in range(10)]
    assert deliver(first) == first
    parent = os.getpid()
    child = os.fork()
    if child == 0:
        try:
            for call, doing in [(lambda: sender.send(b"child"), "sending"),
                                (lambda: sender.send_many([b"child"] * 5000), "sending"),
                                (lambda: sender.send_many([]), "sending"),
                                (receiver.poll, "reading"), (receiver.poll_from, "reading")]:
                try:
                    call()
                    raise AssertionError(f"{doing} through a copy raised nothing")
                except OSError as e:
                    assert str(e) == f"{doing}: the link end belongs to process {parent}, not to this one", e
            assert receiver.alive is False
            assert (sender.code, receiver.code) == (code or "rlc",) * 2
            if sys.argv[2] == "drop":
                del sender, receiver
                gc.collect()
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0) if sys.argv[2] == "drop" else sys.exit(0)  # the end drops the copies
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
    after = [b"after %d" % i for i in range(10)]
    assert deliver(after) == after
    assert receiver.alive
    print("ok")
"""


@pytest.mark.parametrize("leaving", ["drop", "end"])
@pytest.mark.parametrize("code", [None, "rlc", "rs"])
def test_a_forked_childs_copies_of_the_ends_refuse_and_leave_the_link_alone(code, leaving):
    """A child's copy of a sender would send in its parent's session and
    sequence, and a copy of a receiver would poll a queue no reader fills:
    both refuse, whatever the child sends, and neither its calls nor its
    drop take anything from the link, whose next items all arrive once, in
    order."""
    done = run(FORKED_ENDS, str(code), leaving)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


# ---------------------------------------------------------------- killed ends


KILLED_SENDER = """
    import sys, time, _quenzal as qz
    s = qz.SensSender(("127.0.0.1", 0), ("127.0.0.1", int(sys.argv[1])), 64)
    print("up", flush=True)
    i = 0
    end = time.monotonic() + 300  # killed long before
    while time.monotonic() < end:
        s.send(i.to_bytes(8, "little"))
        i += 1
"""


def test_a_killed_sender_leaves_the_receiver_polling(qz):
    receiver = qz.SensReceiver(LOOPBACK, MAX)
    child = spawn(KILLED_SENDER, receiver.local_addr[1])
    try:
        assert child.stdout.readline().strip() == "up"
        first = poll_until(receiver, 100)
        assert len(first) >= 100
    finally:
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=120)
    receiver.poll()
    assert receiver.alive
    fresh = [b"new" + item(i) for i in range(300)]  # longer than the killed sender's items
    sending = Sending(qz, receiver.local_addr, fresh)
    mine = collect(receiver, 300, keep=lambda x: len(x) > 8 and x.startswith(b"new"))
    sending.join()
    assert mine == fresh
    assert receiver.alive


KILLED_RECEIVER = """
    import time, _quenzal as qz
    r = qz.SensReceiver(("127.0.0.1", 0), 64)
    print(r.local_addr[1], flush=True)
    end = time.monotonic() + 300  # killed long before
    while time.monotonic() < end:
        if not r.poll():
            time.sleep(0.0002)
"""


def test_a_killed_receiver_leaves_the_senders_calls_returning(qz):
    child = spawn(KILLED_RECEIVER)
    try:
        port = int(child.stdout.readline())
        sender = qz.SensSender(LOOPBACK, ("127.0.0.1", port), MAX)
        sender.send_many([item(i) for i in range(500)])
    finally:
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=120)
    # within the sliding window nothing waits for the dead peer
    for i in range(500, 1500):
        sender.send(item(i))
    assert sender.code == "rlc"


# ---------------------------------------------------------------- an end again at the same address


@pytest.mark.parametrize("code", [None, "rlc", "rs"])
def test_a_sender_on_the_port_an_ended_sender_used_is_delivered_whole(qz, code):
    """A sender restarted on a fixed port is a new link from a known address:
    admitted as one from a new address is, and delivered whole, whatever the
    ended link had left behind at the receiver."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    first_items = [item(i) for i in range(300)]
    first = Sending(qz, receiver.local_addr, first_items, code)
    got = collect(receiver, 300, with_senders=True)
    first.join()  # dropped: its port is free again
    second_items = [b"second" + item(i) for i in range(300)]
    second = Sending(qz, receiver.local_addr, second_items, code, local=("127.0.0.1", first.address[1]))
    again = collect(receiver, 300, keep=lambda x: x.startswith(b"second"), with_senders=True)
    assert second.up.wait(60) and second.address == first.address
    second.join()
    assert [x for _, x in got] == first_items
    assert [x for _, x in again] == second_items
    # A link of its own: no sender number carries items of both. Under one
    # code each link is one number; the automatic code names a link by
    # another number once it goes over to the block code.
    assert not {s for s, _ in got} & {s for s, _ in again}
    if code is not None:
        assert len({s for s, _ in got}) == len({s for s, _ in again}) == 1


def polled_until(receiver, done, seconds=60.0):
    """Every item (fillers left out) `receiver` delivers until done(items)."""
    got = []
    deadline = time.monotonic() + seconds
    while not done(got) and time.monotonic() < deadline:
        polled = receiver.poll()
        got.extend(x for x in polled if x != FILLER)
        if not polled:
            time.sleep(PAUSE)  # the sending thread gets the processor
    return got


@pytest.mark.parametrize("code", [None, "rlc", "rs"])
def test_a_receiver_restarted_at_its_address_gets_the_rest_of_the_stream(qz, code, capfd):
    """The receiver is dropped mid-stream and a new one opened at its
    address: the new one delivers, in order, from the oldest item its sender
    still held (what the old one had not acknowledged) to the end, and no
    send waits on it."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    address = receiver.local_addr
    items = [item(i) for i in range(800)]
    # The sender holds its second half until the restart, so that the
    # restart comes mid-stream however little processor the polls get.
    sending = Sending(qz, address, items, code, hold_at=400, pace=0.02)
    before = polled_until(receiver, lambda got: len(got) >= 240)
    del receiver
    receiver = qz.SensReceiver(address, MAX, code)
    sending.go.set()
    after = polled_until(receiver, lambda got: items[-1] in got)
    sending.join()
    assert before == items[:len(before)]
    assert after, f"nothing after the restart; {len(before)} before"
    start = items.index(after[0])
    assert start <= len(before) and after == items[start:], (len(before), start, len(after))
    assert "cannot be served" not in capfd.readouterr().err


# ---------------------------------------------------------------- a sender with nothing to send, a receiver opened again


CODES = [None, "rlc", "rs"]


def marked_items(count):
    """Items that carry this test's mark: a sender of another test, still
    serving a receiver that had this port before, sends items without it."""
    mark = os.getpid().to_bytes(4, "little") + os.urandom(4)
    return mark, [mark + i.to_bytes(4, "little") + bytes([i % 251]) * 8 for i in range(count)]


def application(receiver, mark, every, until, got):
    """A receiving application: polls `receiver` until `until()` holds (or a
    minute has passed), doing other work for `every` seconds between polls,
    and keeps the items that carry `mark`."""
    deadline = time.monotonic() + 60
    while not until() and time.monotonic() < deadline:
        polled = receiver.poll()
        got.extend(x for x in polled if x.startswith(mark))
        time.sleep(every or (0 if polled else PAUSE))


@pytest.mark.parametrize("code", CODES)
def test_an_empty_send_many_serves_the_link(qz, code):
    """A sender that is not the receiver's first is admitted only once it
    answers the receiver's probe or challenge, and what it sent before
    comes again only when it is asked for: a sender with nothing more to
    send that calls `send_many([])` now and then is served all the same, and
    its items arrive while it lives (on the block code those of full
    blocks: a block not yet full waits for more items)."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    first = Sending(qz, receiver.local_addr, [b"first" + item(0)], code)
    mark, items = marked_items(16)
    peer = receiver.local_addr
    done = threading.Event()
    errors = []

    def second():
        try:
            sender = qz.SensSender(LOOPBACK, peer, MAX, code)
            sender.send_many(items)
            while not done.wait(0.05):
                assert sender.send_many([]) == 0
            del sender
        except BaseException as e:  # noqa: BLE001 - checked by the test
            errors.append(e)

    thread = threading.Thread(target=second)
    got = []
    try:
        assert collect(receiver, 1) == [b"first" + item(0)]
        thread.start()
        application(receiver, mark, 0.0, lambda: len(got) >= len(items), got)
    finally:
        done.set()
        if thread.ident is not None:
            thread.join(60)
        first.join()
    assert errors == []
    assert got == items


# Every pair of (sender code, receiver code); a pair that never meets (a
# fixed code at one end that the other end does not run) delivers nothing,
# and its sender's drop says so.
CODE_PAIRS = [(s, r) for s in CODES for r in CODES]
PAIR_IDS = [f"{s or 'auto'}-to-{r or 'auto'}" for s, r in CODE_PAIRS]
# How often the receiving application polls: at once again, or every 0.2 s
# with other work between.
POLL_EVERY = [0.0, 0.2]
POLL_IDS = ["busy", "every-0.2s"]
# How many items a drop's line says may be lacking: a block holds eight.
DROP_COUNT = re.compile(r"quenzal: dropping an (RS|RLC) sender, (\d+) (block|item)\(s\)")


def check_whole(items, got, err, *, may_give_up=False):
    """Every item arrived once, in order, and no drop gave up. Only under
    the sanitizer's interpreter, or where the caller says a drop may run out
    of its second (`may_give_up`), is a drop that gave up taken instead:
    then the drop's line counts every item that did not arrive, and what
    did is in order. A drop may run out of its second beside a receiver
    that polls seldom: on the block code one polled only every second or so
    may not answer a drop within its second (the items of the block not yet
    full leave only at the drop, and a sender the receiver had not admitted
    yet is admitted only by an answer the drop gives); on the sliding code a
    sender dropped before the receiver admitted it needs three of its polls
    (the probe, the request for what it lacks, the acknowledgement), which
    at 0.3 s apart leave a busy machine little of the second."""
    told = drops_gave_up(err)
    if (UNDER_TSAN or may_give_up) and told:
        assert len(told) == 1, told
        assert got == items[:len(got)]
        code, count, _ = DROP_COUNT.match(told[0]).groups()
        assert len(items) - len(got) <= int(count) * (8 if code == "RS" else 1), told
        return
    assert told == []
    assert got == items, (len(got), len(items), next((i for i, x in enumerate(got) if x != items[i]), None))


class Staged:
    """A sender on a thread of its own that sends each stage of items one at
    a time, keeps its link served between stages with empty `send_many`
    calls until `go` is set for the next, and is dropped on its thread after
    the last; `dropped` is set once the drop is over."""

    def __init__(self, qz, peer, stages, code):
        self.go = [threading.Event() for _ in stages[1:]]
        self.dropped = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self.run, args=(qz, peer, stages, code))
        self.thread.start()

    def run(self, qz, peer, stages, code):
        try:
            sender = qz.SensSender(LOOPBACK, peer, MAX, code)
            for n, stage in enumerate(stages):
                if n:
                    while not self.go[n - 1].wait(0.01):
                        sender.send_many([])
                for x in stage:
                    sender.send(x)
            del sender
        except BaseException as e:  # noqa: BLE001 - reported by join
            self.error = e
        finally:
            self.dropped.set()

    def join(self):
        for go in self.go:
            go.set()
        self.thread.join(90)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error


def soon_after(event, seconds):
    """A condition that holds `seconds` after `event` was first seen set."""
    seen = []

    def done():
        if not seen and event.is_set():
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() - seen[0] >= seconds
    return done


def check_delivered(items, runs, err):
    """What each receiver delivered (a run each, in its order) is a stretch
    of the items in order, the first from item 0; an item no receiver
    delivered is one the sender's drop counted as possibly lacking (a
    restarted receiver may deliver again what the closed one delivered but
    whose acknowledgement had not reached the sender)."""
    for n, run in enumerate(runs):
        if run:
            start = items.index(run[0])
            assert run == items[start:start + len(run)], (n, [items.index(x) for x in run])
            assert n or start == 0, start
    told = drops_gave_up(err)
    assert len(told) <= 1, told
    lacking = [items.index(x) for x in items if not any(x in run for run in runs)]
    said = 0
    for line in told:
        code, count, _ = DROP_COUNT.match(line).groups()
        said += int(count) * (8 if code == "RS" else 1)
    assert len(lacking) <= said, (lacking, told)


@pytest.mark.parametrize("every", POLL_EVERY, ids=POLL_IDS)
@pytest.mark.parametrize("sender_code, receiver_code", CODE_PAIRS, ids=PAIR_IDS)
def test_a_receiver_closed_and_opened_again_under_a_live_sender_loses_nothing_unsaid(
        qz, capfd, sender_code, receiver_code, every):
    """The sender sends ten items; once the receiver has delivered eight (or
    two seconds have passed, for a pair that never meets) the application
    closes it and opens another at its port; the sender sends three more
    and is dropped, and the new receiver is closed a third of a second
    later. Every item reaches the application, or the drop's line counts
    it: on the block code the three go in a block not yet full, which the
    sender began again for the new receiver."""
    mark, items = marked_items(13)
    receiver = qz.SensReceiver(LOOPBACK, MAX, receiver_code)
    address = receiver.local_addr
    sender = Staged(qz, address, [items[:10], items[10:]], sender_code)
    first, second = [], []
    try:
        until = time.monotonic() + 2
        application(receiver, mark, every, lambda: len(first) >= 8 or time.monotonic() > until, first)
        del receiver
        receiver = qz.SensReceiver(address, MAX, receiver_code)
        sender.go[0].set()
        application(receiver, mark, every, soon_after(sender.dropped, 0.3), second)
    finally:
        sender.join()
    check_delivered(items, [first, second], capfd.readouterr().err)


@pytest.mark.parametrize("every", POLL_EVERY, ids=POLL_IDS)
@pytest.mark.parametrize("sender_code, receiver_code", CODE_PAIRS, ids=PAIR_IDS)
def test_a_receiver_closed_soon_after_the_senders_drop_has_delivered_what_it_acknowledged(
        qz, capfd, sender_code, receiver_code, every):
    """The sender sends a few items and is dropped; its drop serves the
    receiver until every item is acknowledged, or says what may be lacking.
    The application closes the receiver a third of a second after the drop
    and opens another at its port: whatever the drop saw acknowledged was
    handed to the application before the close."""
    mark, items = marked_items(8)
    receiver = qz.SensReceiver(LOOPBACK, MAX, receiver_code)
    address = receiver.local_addr
    sender = Staged(qz, address, [items], sender_code)
    first, second = [], []
    try:
        application(receiver, mark, every, soon_after(sender.dropped, 0.3), first)
        del receiver
        receiver = qz.SensReceiver(address, MAX, receiver_code)
        application(receiver, mark, every, soon_after(sender.dropped, 0.3), second)
    finally:
        sender.join()
    check_delivered(items, [first, second], capfd.readouterr().err)

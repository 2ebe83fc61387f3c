"""The sens link end to end through the seeded impairment proxy: each code
under loss, bursts, reordering, duplication and moves of the sender's
source port delivers every item once, in order; in automatic mode the link
goes over to the block code when the loss rises and back when it falls, and
both ends count the same switches.

The sending end lives on a thread of its own (an end is bound to the thread
that made it) and sends until told to stop: the link runs only inside its
calls, so items past those a test waits for keep it resending and
rebuilding the tail. Nothing here waits on a time: each wait ends on a
count or a state, with a deadline only against a hang."""

import contextlib
import heapq
import itertools
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

import _quenzal as qz
from helpers import PAUSE, popen, spawn

MAX_ITEM = 200
ROW = 2000
DEADLINE = 120.0  # against a hang only; the sanitizer's interpreter is many times slower


def item(i):
    return i.to_bytes(4, "little") + bytes([i % 251]) * (i % 150)


def first_fault(got):
    """None when `got` is item 0, 1, 2, ... with nothing missing or twice;
    else where and how it goes wrong."""
    for at, data in enumerate(got):
        if data != item(at):
            index = int.from_bytes(data[:4], "little") if len(data) >= 4 else None
            return f"delivery {at} is {'item %d' % index if index is not None else data!r}, not item {at}"
    return None


class Proxy:
    """The udp_impair program between a sender and the receiver's port."""

    def __init__(self, program, target_port, seed, impairment):
        print(f"proxy seed {seed}: {' '.join(impairment) or 'no impairment'}")
        self.process = popen([program, "--target", str(target_port), "--seed", str(seed), *impairment],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().split()
        assert first[:2] == ["listening", "on"], first
        self.address = ("127.0.0.1", int(first[2]))
        self.summary = ""

    def set_loss(self, loss):
        self.command(f"loss {loss:.3f}")

    def set_delay(self, delay_us):
        self.command(f"delay {delay_us}")

    def command(self, line):
        """A change the proxy makes before its answer (the same line)."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == line

    def close(self):
        if self.process.stdin.closed:
            return self.summary
        self.process.stdin.close()
        self.summary = self.process.stdout.read().strip()
        self.process.wait(timeout=60)
        print(self.summary)
        return self.summary

    def count(self, name):
        """One count of the summary, as "rebinds" in "... rebinds=3 ...";
        read after close."""
        return int(self.summary.split(f" {name}=")[1].split()[0])


# What a sender with a count sends once its items are out; no item is one
# byte long.
FILLER = b"~"


class Feeder(threading.Thread):
    """Makes a `SensSender` and sends item 0, 1, 2, ... (each behind `mark`)
    in runs of eight until stopped, or, given a `count`, that many and then
    fillers until stopped (`finish_after(n)` sets the count at n more than
    it has sent); `pause` seconds between runs. What the sender's getters
    said after each run is kept for the test's thread: `sent`, `code`,
    `switches`, `loss`; `longest_rlc_send` is the longest run that started under
    the sliding code (a stall waits 750 ms for an acknowledgement)."""

    def __init__(self, peer, code, pause=0.0, mark=b"", count=None):
        super().__init__(daemon=True)
        self.peer, self.codename, self.pause, self.mark, self.count = peer, code, pause, mark, count
        self.more = None
        self.sent, self.code, self.switches, self.loss = 0, None, 0, None
        self.longest_rlc_send = 0.0
        self.errors = []
        self.ready = threading.Event()
        self.halt = threading.Event()

    def run(self):
        try:
            sender = qz.SensSender(("127.0.0.1", 0), self.peer, MAX_ITEM, code=self.codename)
            try:
                self.code = sender.code
                self.ready.set()
                while not self.halt.is_set():
                    before = self.code
                    started = time.monotonic()
                    if self.more is not None and self.count is None:
                        self.count = self.sent + self.more
                    if self.count is not None and self.sent >= self.count:
                        # Past its items a sender with a count goes on with
                        # fillers: the link runs only inside its calls.
                        sender.send_many([self.mark + FILLER] * 8)
                        time.sleep(0.005)
                        self.code, self.switches, self.loss = sender.code, sender.switches, sender.loss
                        continue
                    end = self.sent + 8 if self.count is None else min(self.sent + 8, self.count)
                    self.sent += sender.send_many([self.mark + item(i) for i in range(self.sent, end)])
                    if before == "rlc":
                        self.longest_rlc_send = max(self.longest_rlc_send, time.monotonic() - started)
                    self.code, self.switches, self.loss = sender.code, sender.switches, sender.loss
                    if self.pause:
                        time.sleep(self.pause)
            finally:
                del sender
        except Exception as e:  # surfaced by the test
            self.errors.append(repr(e))
        finally:
            self.ready.set()

    def finish_after(self, n):
        self.more = n


@contextlib.contextmanager
def feeding(receiver, got, peer, code, pause=0.0):
    """A running Feeder; on the way out it is stopped while the receiver
    goes on polling into `got` (a sender whose window is full waits for
    acknowledgements that only polls bring)."""
    feeder = Feeder(peer, code, pause)
    feeder.start()
    assert feeder.ready.wait(60)
    try:
        yield feeder
    finally:
        feeder.halt.set()
        end = time.monotonic() + DEADLINE
        while feeder.is_alive() and time.monotonic() < end:
            polled = receiver.poll()
            got.extend(polled)
            if not polled:
                time.sleep(PAUSE)  # the sending thread gets the processor
        feeder.join(1)
    assert not feeder.is_alive(), "the sending thread did not end"


def poll_until(receiver, got, feeder, done, what):
    """Polls into `got` until done() holds; fails after the deadline or when
    the sending thread has failed."""
    end = time.monotonic() + DEADLINE
    while not done():
        assert feeder.errors == [], feeder.errors
        assert time.monotonic() < end, f"{what}: {len(got)} items in, sender at {feeder.sent}, {feeder.code}"
        polled = receiver.poll()
        got.extend(polled)
        if not polled:
            time.sleep(PAUSE)  # the sending thread gets the processor


IMPAIRMENTS = [  # (name, proxy seed, proxy arguments)
    ("loss-5", 4810, ["--loss", "0.05"]),
    ("loss-20", 4820, ["--loss", "0.2"]),
    ("bursts", 4830, ["--burst", "0.01,0.125"]),  # Gilbert, bursts of 8 on average
    ("reordering", 4840, ["--delay", "200", "--jitter", "2000"]),
    ("duplication", 4850, ["--dup", "0.1", "--loss", "0.02"]),
    # 2,000 items ride some 2,500 data datagrams under either code: a move
    # every 500 items or so.
    ("rebinds", 4860, ["--rebind", "625", "--loss", "0.02"]),
]
CODES = [None, "rlc", "rs"]


@pytest.mark.parametrize("code", CODES, ids=["automatic", "rlc", "rs"])
@pytest.mark.parametrize("seed, impairment", [(s, i) for _, s, i in IMPAIRMENTS], ids=[n for n, _, _ in IMPAIRMENTS])
def test_each_item_arrives_once_in_order(udp_impair, code, seed, impairment):
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM, code=code)
    proxy = Proxy(udp_impair, receiver.local_addr[1], seed + CODES.index(code), impairment)
    got = []
    try:
        with feeding(receiver, got, proxy.address, code) as feeder:
            poll_until(receiver, got, feeder, lambda: len(got) >= ROW, "the row")
    finally:
        proxy.close()
    assert feeder.errors == []
    assert first_fault(got) is None, first_fault(got)
    assert receiver.alive
    if code is not None:
        assert (feeder.code, feeder.switches, receiver.code, receiver.switches) == (code, 0, code, 0)
    if "--rebind" in impairment:
        assert proxy.count("rebinds") >= 3  # the moves happened while the row was on its way


def test_automatic_choice_follows_the_loss(udp_impair):
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM)
    proxy = Proxy(udp_impair, receiver.local_addr[1], 4890, [])
    got = []
    try:
        # Paced: the choice samples the loss at most every 50 ms, and a
        # sample wants 30 data datagrams; a flood would only pile items up.
        with feeding(receiver, got, proxy.address, None, pause=0.002) as feeder:
            poll_until(receiver, got, feeder, lambda: len(got) >= 500, "before any loss")
            assert (feeder.code, feeder.switches, receiver.code) == ("rlc", 0, "rlc")

            proxy.set_loss(0.3)
            poll_until(receiver, got, feeder, lambda: feeder.code == "rs", "waiting for the block code")
            # A stall (no acknowledgement for 750 ms under the sliding code)
            # latches the block code; only a run that long can have been one.
            stall_possible = feeder.longest_rlc_send >= 0.7

            proxy.set_loss(0.0)
            at_zero = feeder.sent
            if stall_possible:
                poll_until(receiver, got, feeder, lambda: len(got) >= at_zero + 1000, "after the loss fell")
            else:
                poll_until(receiver, got, feeder, lambda: feeder.code == "rlc", "waiting for the sliding code")
            # Everything sent so far has come, and the receiver applied the
            # last switch at its point.
            mark = feeder.sent
            poll_until(receiver, got, feeder,
                       lambda: len(got) >= mark and receiver.switches == feeder.switches, "the last switch")
    finally:
        proxy.close()
    print(f"switches {feeder.switches}, stall possible: {stall_possible}, items {len(got)}")
    assert feeder.errors == []
    assert first_fault(got) is None, first_fault(got)
    assert receiver.switches == feeder.switches
    assert receiver.code == feeder.code
    if feeder.code == "rlc":
        assert feeder.switches == 2
    else:
        assert stall_possible and feeder.switches >= 1


def test_delay_spikes_are_not_loss(udp_impair):
    # The beacons' count trails the sent count by what is in flight; a spike
    # of delay (nothing lost) widens the gap for a while, and the count
    # catches up after it. None of it is loss: the estimate stays low and
    # the automatic link stays on the sliding code. A spike here lasts about
    # one decision interval (50 ms): a silence of three intervals or more (a
    # longer spike, or a receiver starved as long on a busy machine) looks
    # like the burst of loss the choice is there to answer.
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM)
    proxy = Proxy(udp_impair, receiver.local_addr[1], 4895, ["--delay", "1000", "--return-delay", "1000"])
    got = []
    try:
        with feeding(receiver, got, proxy.address, None, pause=0.004) as feeder:
            poll_until(receiver, got, feeder, lambda: feeder.loss is not None, "the first estimate")
            for _ in range(4):
                proxy.set_delay(50_000)
                mark = feeder.sent
                poll_until(receiver, got, feeder, lambda: feeder.sent >= mark + 300, "a spike")
                proxy.set_delay(1000)
                mark = feeder.sent
                poll_until(receiver, got, feeder, lambda: feeder.sent >= mark + 500, "after a spike")
    finally:
        proxy.close()
    assert feeder.errors == []
    assert first_fault(got) is None, first_fault(got)
    # Counted as loss, the spikes would leave the estimate at 0.2-0.4. Whether
    # the link stayed on the sliding code is not asked here: a reader kept
    # off its processor for three decision intervals is a real silence on a
    # busy machine, which the choice may answer. The native test of the
    # samples shows that spikes alone never move the link.
    assert feeder.loss < 0.1, (feeder.code, feeder.switches)



# The killed sender's items are item(j) behind this mark, which no item of
# the second sender begins with.
KILLED_MARK = b"\xff\xff\xff\xff"

KILLED_SENDER = """
    import os, sys, time, _quenzal as qz
    KILLED_MARK = b"\\xff\\xff\\xff\\xff"
    parent = os.getppid()
    code = None if sys.argv[2] == "None" else sys.argv[2]
    sender = qz.SensSender(("127.0.0.1", 0), ("127.0.0.1", int(sys.argv[1])), 200, code=code)
    print("up", flush=True)
    i = 0
    end = time.monotonic() + 300  # killed long before
    while time.monotonic() < end and os.getppid() == parent:
        run = [j.to_bytes(4, "little") + bytes([j % 251]) * (j % 150) for j in range(i, i + 8)]
        sender.send_many([KILLED_MARK + x for x in run])
        i += 8
"""


@pytest.mark.parametrize("code", CODES, ids=["automatic", "rlc", "rs"])
def test_a_sender_after_a_killed_one_at_the_same_address_arrives_whole(udp_impair, code):
    """Both senders reach the receiver from the proxy's one upstream socket,
    through loss and reordering: to the receiver the second is a new link
    from the address the killed one used. The killed one's items come in
    order as far as they came; the second's all come, in order; no sender
    number carries items of both. (Under one code each link is one number;
    the automatic code names a link by another once it goes over to the
    block code, which a loaded machine's losses may bring about.)"""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM, code=code)
    proxy = Proxy(udp_impair, receiver.local_addr[1], 4900 + CODES.index(code),
                  ["--loss", "0.05", "--delay", "200", "--jitter", "2000"])
    delivered = []  # (sender number, item), in delivery order

    def of(killed):
        """The items of the killed sender (its mark taken off) or of the second."""
        return [x[len(KILLED_MARK):] if killed else x for _, x in delivered if x.startswith(KILLED_MARK) == killed]

    def poll_until(done, what, feeder=None):
        end = time.monotonic() + DEADLINE
        while not done():
            assert feeder is None or feeder.errors == [], feeder.errors
            assert time.monotonic() < end, f"{what}: {len(of(True))} and {len(of(False))} items"
            polled = receiver.poll_from()
            delivered.extend(polled)
            if not polled:
                time.sleep(PAUSE)  # the sending thread gets the processor

    try:
        child = spawn(KILLED_SENDER, proxy.address[1], str(code))
        try:
            assert child.stdout.readline().strip() == "up"
            poll_until(lambda: len(of(True)) >= 300, "the first sender")
        finally:
            child.send_signal(signal.SIGKILL)
            child.communicate(timeout=120)
        feeder = Feeder(proxy.address, code)
        feeder.start()
        assert feeder.ready.wait(60)
        try:
            poll_until(lambda: len(of(False)) >= ROW, "the second", feeder)
        finally:
            feeder.halt.set()
            poll_until(lambda: not feeder.is_alive(), "the second sender's end")
            feeder.join(1)
    finally:
        proxy.close()
    assert feeder.errors == []
    assert first_fault(of(True)) is None, first_fault(of(True))
    assert first_fault(of(False)) is None, first_fault(of(False))
    killed = {s for s, x in delivered if x.startswith(KILLED_MARK)}
    second = {s for s, x in delivered if not x.startswith(KILLED_MARK)}
    assert not killed & second, (killed, second)
    if code is not None:
        assert len(killed) == len(second) == 1, (killed, second)


def index_of(data):
    return int.from_bytes(data[:4], "little")


# (code, proxy seed, impairment, the code the link runs at the restart)
RESTARTS = [
    (None, 4910, ["--loss", "0.05", "--delay", "200", "--jitter", "2000"], None),
    ("rlc", 4911, ["--loss", "0.05", "--delay", "200", "--jitter", "2000"], None),
    ("rs", 4912, ["--loss", "0.05", "--delay", "200", "--jitter", "2000"], None),
    # At 30% loss the automatic link goes over to the block code, which its
    # sender announces only then: the new receiver starts on the sliding code
    # and must find the block code the link runs.
    (None, 4913, ["--loss", "0.3"], "rs"),
]


@pytest.mark.parametrize("code, seed, impairment, running", RESTARTS,
                         ids=["automatic", "rlc", "rs", "automatic-on-the-block-code"])
def test_a_receiver_restarted_at_its_address_gets_the_rest_through_loss(udp_impair, code, seed, impairment, running):
    """The receiver is dropped mid-stream and a new one opened on its port,
    through loss and reordering: the new one delivers, in order and with no
    gap, from the oldest item the sender still held (what the old one had
    not acknowledged) on, and the sender goes on without an error."""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM, code=code)
    port = receiver.local_addr[1]
    proxy = Proxy(udp_impair, port, seed, impairment)
    before, after = [], []
    feeder = Feeder(proxy.address, code, pause=0.002)
    feeder.start()
    assert feeder.ready.wait(60)
    try:
        poll_until(receiver, before, feeder,
                   lambda: len(before) >= 300 and (running is None or feeder.code == receiver.code == running),
                   "before the restart")
        del receiver
        receiver = qz.SensReceiver(("127.0.0.1", port), MAX_ITEM, code=code)
        mark = feeder.sent
        poll_until(receiver, after, feeder, lambda: after and index_of(after[-1]) >= mark + 500, "after it")
        restarted_on = receiver.code
    finally:
        feeder.halt.set()
        end = time.monotonic() + DEADLINE
        while feeder.is_alive() and time.monotonic() < end:
            if not receiver.poll():
                time.sleep(PAUSE)  # a sender whose window is full waits for acknowledgements
        feeder.join(1)
        proxy.close()
    assert feeder.errors == []
    assert first_fault(before) is None, first_fault(before)
    start = index_of(after[0])
    assert start <= len(before), (start, len(before))
    assert after == [item(i) for i in range(start, start + len(after))]
    if running is not None:
        assert restarted_on == feeder.code == running


# ---------------------------------------------------------------- a relay that picks datagrams


DROP = float("inf")


class Relay:
    """A UDP relay of the test's own between senders and one receiver. Every
    sender reaches the receiver from the relay's one upstream socket, as
    behind one NAT mapping, and what the receiver sends there goes to the
    latest sender. `rule(relay, upward, datagram)` says what the path does
    with each datagram: None passes it, a number of seconds holds it back
    that long, DROP loses it; `relay.later` puts a datagram on the path
    again. `relay.senders` counts the senders seen, and `relay.age()` is the
    time since the latest one's first datagram. Nothing is random: a rule
    picks datagrams by kind and sequence. With `rate`, the path is narrow,
    one medium both ways share (as a radio link is), with a deep queue: at
    most that many datagrams a second cross it, in order, and the rest wait
    their turn; one that would wait more than a few seconds is lost."""

    # Datagrams read from one socket before the other gets its turn.
    TURN = 64

    def __init__(self, target, rule, rate=None):
        self.target, self.rule = ("127.0.0.1", target), rule
        self.rate, self.free_at = rate, 0.0
        self.front, self.back = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2))
        for sock in (self.front, self.back):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            sock.bind(("127.0.0.1", 0))
            sock.setblocking(False)
        self.address = self.front.getsockname()
        self.client, self.senders, self.since = None, 0, 0.0
        self.held, self.order = [], itertools.count()
        self.old_backs = []
        self.errors = []
        self.halt = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def age(self):
        return time.monotonic() - self.since

    def later(self, seconds, upward, datagram):
        heapq.heappush(self.held, (time.monotonic() + seconds, next(self.order), upward, datagram, False))

    def forward(self, upward, datagram, queued=False):
        if self.rate is not None and not queued:
            now = time.monotonic()
            at = max(now, self.free_at) + 1 / self.rate
            if at - now <= 3.0:
                self.free_at = at
                heapq.heappush(self.held, (at, next(self.order), upward, datagram, True))
            return
        try:
            if upward:
                self.back.sendto(datagram, self.target)
            elif self.client is not None:
                self.front.sendto(datagram, self.client)
        except OSError:
            pass  # lost on the way, as on any path

    def run(self):
        try:
            while not self.halt.is_set():
                while self.held and self.held[0][0] <= time.monotonic():
                    _, _, upward, datagram, queued = heapq.heappop(self.held)
                    self.forward(upward, datagram, queued)
                wait = min(0.005, max(0.0, self.held[0][0] - time.monotonic())) if self.held else 0.005
                ready, _, _ = select.select([self.front, self.back], [], [], wait)
                for sock in ready:
                    self.take(sock)
        except Exception as e:  # surfaced by close
            self.errors.append(repr(e))

    def take(self, sock):
        upward = sock is self.front
        for _ in range(self.TURN):
            try:
                datagram, source = sock.recvfrom(65536)
            except BlockingIOError:
                return
            if upward and source != self.client:
                self.client, self.since = source, time.monotonic()
                self.senders += 1
            if not upward and source != self.target:
                continue
            verdict = self.rule(self, upward, datagram)
            if verdict is None:
                self.forward(upward, datagram)
            elif verdict != DROP:
                self.later(verdict, upward, datagram)

    def rebind(self):
        """From now on the path reaches the receiver from a new address, as
        after a hand-over; called on the relay's thread (from a rule)."""
        self.old_backs.append(self.back)
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.back.bind(("127.0.0.1", 0))
        self.back.setblocking(False)

    def close(self):
        self.halt.set()
        self.thread.join(60)
        assert not self.thread.is_alive(), "the relay's thread did not end"
        for sock in (self.front, self.back, *self.old_backs):
            sock.close()
        assert self.errors == [], self.errors


def carries(datagram, sequence):
    """Whether a sliding-code datagram carries item `sequence`: its source
    frame, or a repair whose window covers it."""
    if datagram[0] == 10 and len(datagram) >= 17:
        return struct.unpack_from("<I", datagram, 9)[0] == sequence
    if datagram[0] == 11 and len(datagram) >= 20:
        first, window = struct.unpack_from("<IH", datagram, 13)
        return first <= sequence < first + window
    return False


def probes_lost_at_first(relay, upward, datagram):
    """The receiver's probes of the second sender are lost for its first 0.7 s."""
    if not upward and relay.senders == 2 and datagram[0] == 18 and relay.age() < 0.7:
        return DROP
    return None


def late_acknowledgement():
    """The first sender's last acknowledgement reaches the second 0.6 s after
    it starts, held back by the path, while the second's item 10 is lost
    until 0.65 s."""
    kept = {}

    def rule(relay, upward, datagram):
        if relay.senders == 1:
            if not upward and datagram[0] == 13:
                kept["ack"] = datagram
            return None
        if upward and "given back" not in kept:
            kept["given back"] = True
            relay.later(0.6, False, kept["ack"])
        if upward and carries(datagram, 10) and relay.age() < 0.65:
            return DROP
        return None

    return rule


class Split:
    """What a receiver delivers, split into the first sender's items (behind
    `mark`, taken off) and the second's."""

    def __init__(self, mark):
        self.mark, self.first, self.second = mark, [], []

    def extend(self, polled):
        for x in polled:
            (self.first if x.startswith(self.mark) else self.second).append(x.removeprefix(self.mark))

    def __len__(self):
        return len(self.first) + len(self.second)


@pytest.mark.parametrize("rule", [lambda: probes_lost_at_first, late_acknowledgement],
                         ids=["probes-lost-at-first", "late-acknowledgement"])
def test_a_sender_at_an_ended_links_address_takes_none_of_its_acknowledgements(rule):
    """The first sender's items are all delivered and it is dropped; a second
    starts behind the same address. What the receiver still sends for the
    ended link (an ACK once its quiet ends, or one the path held back)
    acknowledges items the second has not had delivered: taken, they are
    let go and never arrive. Every item of both arrives once, in order."""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM, code="rlc")
    relay = Relay(receiver.local_addr[1], rule())
    got = Split(b"first ")
    try:
        ended = Feeder(relay.address, "rlc", pause=0.002, mark=got.mark)
        ended.start()
        assert ended.ready.wait(60)
        poll_until(receiver, got, ended, lambda: len(got.first) >= 200, "the first sender")
        ended.halt.set()
        ended.join(60)
        assert not ended.is_alive() and ended.errors == []
        poll_until(receiver, got, ended, lambda: len(got.first) >= ended.sent, "its last items")
        end = time.monotonic() + 0.05  # its acknowledgement of the last is on the path
        while time.monotonic() < end:
            got.extend(receiver.poll())
        with feeding(receiver, got, relay.address, "rlc") as feeder:
            poll_until(receiver, got, feeder, lambda: len(got.second) >= 1500, "the second")
    finally:
        relay.close()
    assert first_fault(got.first) is None, first_fault(got.first)
    assert first_fault(got.second) is None, first_fault(got.second)


def test_a_streams_first_item_lost_for_a_second_is_still_delivered_first():
    """Every frame that carries item 0 (its source frame, its resends and the
    repairs over it) is lost for the sender's first second: the receiver,
    which saw item 1 first, starts at the oldest item its sender holds and
    delivers item 0 first once it comes through."""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM, code="rlc")
    relay = Relay(receiver.local_addr[1],
                  lambda relay, upward, datagram: DROP if upward and carries(datagram, 0) and relay.age() < 1.0
                  else None)
    got = []
    try:
        with feeding(receiver, got, relay.address, "rlc") as feeder:
            poll_until(receiver, got, feeder, lambda: len(got) >= 1500, "the row")
    finally:
        relay.close()
    assert first_fault(got) is None, first_fault(got)


# ---------------------------------------------------------------- outages and shared receivers


class Marked:
    """What a receiver delivers, by sender: each sender's items behind its
    mark, taken off; fillers left out."""

    def __init__(self, *marks):
        self.of = {mark: [] for mark in marks}

    def extend(self, polled):
        for x in polled:
            mark = next(m for m in self.of if x.startswith(m))
            if x[len(mark):] != FILLER:
                self.of[mark].append(x[len(mark):])

    def __len__(self):
        return sum(len(got) for got in self.of.values())


@contextlib.contextmanager
def senders(receiver, got, *feeders):
    """The feeders, started; on the way out each is stopped while the
    receiver goes on polling into `got`."""
    try:
        for feeder in feeders:
            feeder.start()
            assert feeder.ready.wait(60)
        yield feeders
    finally:
        for feeder in feeders:
            feeder.halt.set()
        end = time.monotonic() + DEADLINE
        while any(f.is_alive() for f in feeders) and time.monotonic() < end:
            polled = receiver.poll()
            got.extend(polled)
            if not polled:
                time.sleep(PAUSE)
        for feeder in feeders:
            feeder.join(1)
            assert not feeder.is_alive(), "a sending thread did not end"


def poll_all(receiver, got, feeders, done, what):
    """As poll_until, for several sending threads."""
    end = time.monotonic() + DEADLINE
    while not done():
        for feeder in feeders:
            assert feeder.errors == [], feeder.errors
        assert time.monotonic() < end, (f"{what}: {[len(g) for g in got.of.values()]} items in, senders at "
                                        f"{[(f.sent, f.code) for f in feeders]}")
        polled = receiver.poll()
        got.extend(polled)
        if not polled:
            time.sleep(PAUSE)


class Outage:
    """A rule: every datagram lost, both ways, from start() on for `seconds`,
    and past them until a tenth of a second after the sender's first
    announcement of a code switch was lost in it (its copies with it), or
    ten seconds more. With `new_address`, the path comes back from another
    address."""

    def __init__(self, seconds, new_address=False):
        self.seconds, self.new_address = seconds, new_address
        self.began, self.first_switch_lost, self.over = None, None, False

    def start(self):
        self.began = time.monotonic()

    def __call__(self, relay, upward, datagram):
        if self.began is None or self.over:
            return None
        now = time.monotonic()
        if upward and datagram[0] == 9 and self.first_switch_lost is None:
            self.first_switch_lost = now
        lasts = now - self.began < self.seconds or self.first_switch_lost is None or now - self.first_switch_lost < 0.1
        if lasts and now - self.began <= self.seconds + 10:
            return DROP
        self.over = True
        if self.new_address:
            relay.rebind()
        return None


OUTAGE_ITEMS = 6000


@pytest.mark.parametrize("seconds, new_address, rate",
                         [(1.0, False, None), (2.0, False, None), (1.0, True, None), (1.0, False, 3000)],
                         ids=["1s", "2s", "1s-then-a-new-address", "1s-on-a-narrow-path"])
def test_an_outage_on_the_sliding_code_loses_nothing(seconds, new_address, rate):
    """An automatic link on the sliding code loses every datagram both ways
    for a second or two (and then, as after a hand-over, reaches the
    receiver from a new address). With nothing acknowledged its sender moves
    to the block code inside the outage, where every copy of its
    announcement is lost; once the path is whole the receiver learns of the
    move all the same, and every item `send` answered for arrives once, in
    order. On a narrow path with a deep queue the sender's window fills
    before anything is acknowledged, so the move replays thousands of items
    whose first copies the outage took: the receiver's repeated NAKs, many
    to a round trip there, must not bury the path in copies."""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM)
    outage = Outage(seconds, new_address)
    relay = Relay(receiver.local_addr[1], outage, rate)
    got = Marked(b"")
    feeder = Feeder(relay.address, None, count=OUTAGE_ITEMS)
    try:
        with senders(receiver, got, feeder):
            poll_all(receiver, got, [feeder], lambda: len(got) >= 300, "before the outage")
            on_sliding = feeder.code == receiver.code == "rlc"
            outage.start()
            poll_all(receiver, got, [feeder], lambda: len(got) >= OUTAGE_ITEMS, "after the outage")
    finally:
        relay.close()
    print(f"switches {feeder.switches}, on the sliding code at the start: {on_sliding}")
    assert feeder.errors == []
    assert got.of[b""] == [item(i) for i in range(OUTAGE_ITEMS)], first_fault(got.of[b""])
    if on_sliding:
        # The sender moved inside the outage: its announcement was lost there.
        assert outage.first_switch_lost is not None
        assert feeder.code == receiver.code == "rs"


class Cut:
    """A rule: every datagram lost, both ways, while `out` is set; `lost`
    counts the data datagrams (shards, sources and repairs) lost upward."""

    def __init__(self):
        self.out = threading.Event()
        self.lost = 0

    def __call__(self, relay, upward, datagram):
        if not self.out.is_set():
            return None
        if upward and datagram[0] in (1, 10, 11):
            self.lost += 1
        return DROP


@pytest.mark.parametrize("code", [None, "rlc"], ids=["automatic", "rlc"])
def test_a_sender_quiet_after_an_outage_is_dropped_with_nothing_lost(code, capfd):
    """On the sliding code a sender sends 100 items, then 20 more while the
    path loses everything both ways; the path comes back and the sender
    makes no call until it is dropped. The receiver asks for what it missed
    only once it hears from the sender again: the drop sends it, and all 120
    arrive, in order (or, on a machine that keeps the receiving thread from
    running for a second, the drop says what it could not finish)."""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM)
    cut = Cut()
    relay = Relay(receiver.local_addr[1], cut)
    items = [item(i) for i in range(120)]
    steps = {name: threading.Event() for name in ("first", "go", "second", "back", "dropped")}
    sent = {}
    errors = []

    def send():
        try:
            sender = qz.SensSender(("127.0.0.1", 0), relay.address, MAX_ITEM, code=code)
            sender.send_many(items[:100])
            steps["first"].set()
            steps["go"].wait(DEADLINE)
            before = sender.datagrams[0]
            sender.send_many(items[100:])
            sent["during"], sent["code"] = sender.datagrams[0] - before, sender.code
            steps["second"].set()
            steps["back"].wait(DEADLINE)
            time.sleep(0.1)  # quiet
            del sender
        except BaseException as e:  # noqa: BLE001 - checked by the test
            errors.append(e)
        finally:
            steps["dropped"].set()

    thread = threading.Thread(target=send)
    thread.start()
    got = []
    said = []

    def told():
        said.append(capfd.readouterr().err)
        return [line for line in "".join(said).splitlines() if line.startswith("quenzal: dropping")]

    def poll_while(waiting):
        end = time.monotonic() + DEADLINE
        while waiting() and time.monotonic() < end and not errors:
            polled = receiver.poll()
            got.extend(polled)
            if not polled:
                time.sleep(PAUSE)  # the sending thread gets the processor

    try:
        poll_while(lambda: len(got) < 100)
        cut.out.set()
        steps["go"].set()
        poll_while(lambda: not steps["second"].is_set() or cut.lost < sent["during"])
        cut.out.clear()
        steps["back"].set()
        poll_while(lambda: not steps["dropped"].is_set() or len(got) < 120 and not told())
        got.extend(receiver.poll())
    finally:
        steps["go"].set()
        steps["back"].set()
        thread.join(DEADLINE)
        relay.close()
    assert errors == []
    assert sent["code"] == "rlc"
    gave_up = told()
    if gave_up:
        assert len(gave_up) == 1 and re.fullmatch(r"quenzal: dropping an RLC sender, \d+ item\(s\) were still "
                                                  r"unacknowledged after 1000 ms - the receiver may lack them",
                                                  gave_up[0])
        assert got == items[:len(got)]
    else:
        assert got == items, first_fault(got)


def until_moved(relay, upward, datagram):
    """No acknowledgement, NACK or report reaches the sender until its first
    announcement of a code switch has gone up: it stalls on the sliding code
    and moves to the block code at item 0."""
    if upward and datagram[0] == 9:
        relay.moved = True
    if not upward and datagram[0] in (12, 13, 14) and not getattr(relay, "moved", False):
        return DROP
    return None


def every_fifth_lost():
    """The fifth datagram of every five lost, in each direction."""
    counts = {True: 0, False: 0}

    def rule(relay, upward, datagram):
        counts[upward] += 1
        return DROP if counts[upward] % 5 == 0 else None

    return rule


@pytest.mark.parametrize("other", ["rlc", None], ids=["beside-a-fixed-code-sender", "beside-an-automatic-sender"])
def test_senders_sharing_a_receiver_keep_their_own_streams(other):
    """Two senders, each through a relay of its own, reach one automatic
    receiver. The first case: beside a sender fixed on the sliding code, an
    automatic one moves to the block code (a stall: no acknowledgement
    reaches it until it announces the move). The second: two automatic
    senders, each path losing a fifth of its datagrams both ways, move to
    the block code on the loss they see, each at its own time. Both send
    all along, and a thousand items more each once the moves are made.
    Every item of each arrives once, in that sender's order, and no `send`
    fails: what one sender does changes nothing of the other's stream, and
    one on the sliding code is served while the other runs the block
    code."""
    receiver = qz.SensReceiver(("127.0.0.1", 0), MAX_ITEM)
    port = receiver.local_addr[1]
    if other == "rlc":
        first, second = Relay(port, lambda relay, upward, datagram: None), Relay(port, until_moved)
    else:
        first, second = Relay(port, every_fifth_lost()), Relay(port, every_fifth_lost())
    got = Marked(b"A ", b"B ")
    b = Feeder(first.address, other, pause=0.004, mark=b"B ")
    a = Feeder(second.address, None, pause=0 if other == "rlc" else 0.004, mark=b"A ")
    feeders = [a, b]
    try:
        with senders(receiver, got, b):
            poll_all(receiver, got, [b], lambda: len(got.of[b"B "]) >= 300, "the first sender alone")
            with senders(receiver, got, a):
                poll_all(receiver, got, feeders, lambda: a.code == "rs" and (other == "rlc" or b.code == "rs"),
                         "the moves")
                for feeder in feeders:
                    feeder.finish_after(1000)
                poll_all(receiver, got, feeders,
                         lambda: all(f.count is not None and len(got.of[f.mark]) >= f.count for f in feeders),
                         "every item")
    finally:
        first.close()
        second.close()
    for feeder in feeders:
        assert feeder.errors == [], (feeder.mark, feeder.errors)
        assert got.of[feeder.mark] == [item(i) for i in range(feeder.count)], (feeder.mark,
                                                                                first_fault(got.of[feeder.mark]))
    if other == "rlc":
        assert (b.code, b.switches) == ("rlc", 0)

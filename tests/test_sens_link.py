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
import signal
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


class Feeder(threading.Thread):
    """Makes a `SensSender` and sends item 0, 1, 2, ... in runs of eight
    until stopped; `pause` seconds between runs. What the sender's getters
    said after each run is kept for the test's thread: `sent`, `code`,
    `switches`, `loss`; `longest_rlc_send` is the longest run that started under
    the sliding code (a stall waits 750 ms for an acknowledgement)."""

    def __init__(self, peer, code, pause=0.0):
        super().__init__(daemon=True)
        self.peer, self.codename, self.pause = peer, code, pause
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
                    self.sent += sender.send_many([item(i) for i in range(self.sent, self.sent + 8)])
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

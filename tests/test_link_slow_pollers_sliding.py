"""The sliding code beside receiving applications that poll every 0.1 to
1 s: a second sender's burst dropped at once, an outage, and a lost probe.
What the receiver has not seen is asked for and sent again in bulk, and
the receiver's probes go again on a time basis, whatever the poll rate:
every item `send` answered for reaches the application once, in order.

Each sender lives on a thread of its own (an end is bound to the thread
that made it); the paths are the test's own relay, which loses chosen
datagrams. Waits end on a state or a count, with deadlines only against a
hang; the drop's second is the one bound a busy machine can beat, and only
under the sanitizer's interpreter, or where a drop needs several of the
receiver's polls, is a drop that says what it could not finish taken
instead."""

import threading
import time

import pytest
from helpers import OnItsThread
from test_sens import LOOPBACK, MAX, Sending, check_whole, collect, item, send_then_drop
from test_sens_link import DROP, Relay

CODES = [None, "rlc"]
CODE_IDS = ["automatic", "rlc"]


def polled(receiver, every, done, got, seconds=60.0):
    """An application that polls `receiver` every `every` seconds (doing
    other work between) and keeps in `got` what it delivers, fillers left
    out, until done() (or a minute has passed)."""
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        got.extend(x for x in receiver.poll() if x != b"~")
        time.sleep(every)


def settled(thread, grace):
    """A condition that holds `grace` seconds after `thread` has ended."""
    seen = []

    def done():
        if not seen and not thread.is_alive():
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() - seen[0] >= grace
    return done


def first_probe_lost():
    """A rule: the receiver's first probe of the link is lost."""
    seen = []

    def rule(relay, upward, datagram):
        if not upward and datagram[0] == 18 and not seen:
            seen.append(datagram)
            return DROP
        return None
    return rule


@pytest.mark.parametrize("code", CODES, ids=CODE_IDS)
@pytest.mark.parametrize("every, lost_probe", [(0.1, False), (0.3, False), (0.1, True)],
                         ids=["every-0.1s", "every-0.3s", "every-0.1s-first-probe-lost"])
def test_a_second_senders_burst_dropped_at_once_reaches_a_slow_poller(qz, capfd, code, every, lost_probe):
    """With one sender linked, a second sends 200 items in one call and is
    dropped at once. The receiver drops what it sends before it answers the
    receiver's probe (with `lost_probe`, the first is lost on the path): its
    drop sends all of it again once probed, the receiver asks for what it
    still lacks, and all 200 arrive in order, or the drop's line counts
    what did not: that takes three polls, a busy machine may stretch them
    past the drop's second."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    first = Sending(qz, receiver.local_addr, [b"first" + item(0)], code)
    relay = Relay(receiver.local_addr[1], first_probe_lost()) if lost_probe else None
    try:
        assert collect(receiver, 1) == [b"first" + item(0)]
        items = [item(i) for i in range(200)]
        thread, out = send_then_drop(qz, relay.address if relay else receiver.local_addr, items, code)
        got = []
        polled(receiver, every, settled(thread, 0.5), got)
        thread.join(60)
        assert out.keys() == {"drop"}, out
        err = capfd.readouterr().err  # before the first sender's drop
    finally:
        # Its window may be full: it stops while the application polls on.
        first.stop.set()
        polled(receiver, 0.01, lambda: not first.thread.is_alive(), [], seconds=90.0)
        first.join()
        if relay:
            relay.close()
    check_whole(items, [x for x in got if not x.startswith(b"first")], err, may_give_up=True)


class Outage:
    """A rule: every datagram lost, both ways, while `out` is set."""

    def __init__(self):
        self.out = threading.Event()

    def __call__(self, relay, upward, datagram):
        return DROP if self.out.is_set() else None


class Calling(OnItsThread):
    """A sender on a thread of its own that sends one item every 10 ms, the
    items of `send` when its turn comes, then calls on with empty
    `send_many` every 10 ms until `stop` is set, and is dropped there."""

    def __init__(self, qz, peer, items, code):
        self.sent = 0
        self.final = None
        super().__init__(qz, peer, items, code)

    def body(self, qz, peer, items, code):
        sender = qz.SensSender(LOOPBACK, peer, MAX, code)
        for x in items:
            sender.send(x)
            self.sent += 1
            time.sleep(0.01)
        while not self.stop.wait(0.01):
            sender.send_many([])
        self.final = (sender.code, sender.switches)
        del sender


@pytest.mark.parametrize("code", CODES, ids=CODE_IDS)
def test_a_three_second_outage_beside_a_one_second_poller_is_made_good(qz, capfd, code):
    """A sender calls every 10 ms; the path loses everything both ways for
    3 s in the middle of its 500 items. The receiver, polled every second,
    asks for every item it missed at once, not sixteen a poll: all of them
    arrive while the sender calls on, and its drop has nothing left to
    serve."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, code)
    outage = Outage()
    relay = Relay(receiver.local_addr[1], outage)
    items = [item(i) for i in range(500)]
    sender = Calling(qz, relay.address, items, code)
    try:
        got = []
        polled(receiver, 1.0, lambda: sender.sent >= 100, got)
        outage.out.set()
        polled(receiver, 1.0, lambda: sender.sent >= 400, got)
        outage.out.clear()
        # Then the sender calls on for 4 s after its last item.
        polled(receiver, 1.0, lambda: sender.sent >= 500, got)
        until = time.monotonic() + 4
        polled(receiver, 1.0, lambda: time.monotonic() > until, got)
        sender.stop.set()
        polled(receiver, 1.0, settled(sender.thread, 0.5), got)
    finally:
        sender.join()
        relay.close()
    check_whole(items, got, capfd.readouterr().err, may_give_up=sender.final[0] == "rs")


class FirstProbeLostThenOutage:
    """A rule: the receiver's first probe is lost, and from `out` on
    everything both ways for 2 s."""

    def __init__(self):
        self.out_at = None
        self.probe_lost = False

    def __call__(self, relay, upward, datagram):
        if not upward and datagram[0] == 18 and not self.probe_lost:
            self.probe_lost = True
            return DROP
        if self.out_at is not None and self.out_at <= time.monotonic() < self.out_at + 2.0:
            return DROP
        return None

    def start_outage(self):
        self.out_at = time.monotonic()


class OutageOverFirstFeedback:
    """A rule: everything both ways lost for 1.5 s from the first datagram
    the receiver sends back."""

    def __init__(self):
        self.out_at = None

    def __call__(self, relay, upward, datagram):
        if not upward and self.out_at is None:
            self.out_at = time.monotonic()
        if self.out_at is not None and time.monotonic() < self.out_at + 1.5:
            return DROP
        return None

    def start_outage(self):
        pass


@pytest.mark.parametrize("every", [0.6, 1.0], ids=["every-0.6s", "every-1s"])
@pytest.mark.parametrize("path", [FirstProbeLostThenOutage, OutageOverFirstFeedback],
                         ids=["first-probe-lost-then-outage", "outage-over-first-feedback"])
def test_a_lost_probe_is_sent_again_beside_a_slow_poller(qz, capfd, path, every):
    """Both ends automatic; the receiver's first probe of its first sender
    never arrives (lost, or sent into an outage) while the application
    polls less often than a probe lives. The probe goes again at the next
    poll all the same, the path is proved, and when an outage moves the
    sender to the block code the receiver takes its announcement: every
    item arrives, once, in order."""
    receiver = qz.SensReceiver(LOOPBACK, MAX)
    rule = path()
    relay = Relay(receiver.local_addr[1], rule)
    items = [item(i) for i in range(600)]
    sender = Calling(qz, relay.address, items, None)
    try:
        got = []
        polled(receiver, every, lambda: sender.sent >= 300, got)
        rule.start_outage()
        # All but a block not yet full, which leaves at the drop.
        polled(receiver, every, lambda: len(got) >= len(items) - 7 or sender.error is not None, got)
        sender.stop.set()
        polled(receiver, every, settled(sender.thread, 0.5), got)
    finally:
        sender.join()
        relay.close()
    check_whole(items, got, capfd.readouterr().err, may_give_up=sender.final[0] == "rs")

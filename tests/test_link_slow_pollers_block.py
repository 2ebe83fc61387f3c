"""The block code beside a receiving application that polls every 0.1 to
1 s, with other work between its polls: a head block held in part is asked
for and sent again whatever the poll rate, what a sender sent before the
receiver admitted it is kept and delivered, what a path lost is sent again
in bulk, and a dropped sender's burst reaches the application whole.

The paths are relays of the test's own (a UDP forwarder thread) that lose
chosen datagrams; each test asserts what reaches the application (every
item once, in order), never how soon."""

import random
import threading
import time

import pytest
from helpers import OnItsThread
from test_sens import FILLER, MAX, Sending, check_whole, collect, item, marked_items
from test_sens_link import DROP, Relay

LOOPBACK = ("127.0.0.1", 0)
EVERY = [0.1, 0.3, 1.0]
EVERY_IDS = ["every-0.1s", "every-0.3s", "every-1s"]
SHARD, RESENT = 1, 4  # the shard frame's type, and its flag for a copy sent again


def shard(datagram):
    """(block, index, first copy) of a shard frame; None for anything else."""
    if len(datagram) < 13 or datagram[0] != SHARD:
        return None
    return int.from_bytes(datagram[1:5], "little"), datagram[5], not datagram[8] & RESENT


def polled(receiver, mark, every, until, got, seconds=60.0):
    """A receiving application: polls `receiver`, keeping the items that
    carry `mark`, then does other work for `every` seconds, until `until()`
    holds (or `seconds` have passed)."""
    deadline = time.monotonic() + seconds
    while not until() and time.monotonic() < deadline:
        got.extend(x for x in receiver.poll() if x.startswith(mark))
        time.sleep(every)


def stopped(sender, receiver, mark, got):
    """Stops `sender` (a sender on its own thread) while the application
    polls on: one whose window is full waits inside its call for the
    receiver's acknowledgements, which only polls give. What the polls
    deliver meanwhile goes to `got`, where an item delivered twice shows."""
    sender.stop.set()
    polled(receiver, mark, 0.01, lambda: not sender.thread.is_alive(), got, seconds=90.0)
    sender.join()


class Serving(OnItsThread):
    """A sender on a thread of its own (an end is bound to its thread): it
    sends each stage of items in one call once `go` is set for it, calling
    `send_many([])` every 10 ms while it waits, and after the last a filler
    (an item without the test's mark) every 10 ms, as a live sender does,
    until stopped; then it is dropped on its thread."""

    def __init__(self, qz, peer, stages, code="rs"):
        self.go = [threading.Event() for _ in stages[1:]]
        super().__init__(qz, peer, stages, code)

    def body(self, qz, peer, stages, code):
        sender = qz.SensSender(LOOPBACK, peer, MAX, code)
        for n, stage in enumerate(stages):
            if n:
                while not self.go[n - 1].wait(0.01) and not self.stop.is_set():
                    sender.send_many([])
            sender.send_many(stage)
        while not self.stop.wait(0.01):
            sender.send(FILLER)
        del sender


@pytest.mark.parametrize("every", EVERY, ids=EVERY_IDS)
def test_a_head_block_held_in_part_is_asked_for_again(qz, every):
    """The path loses the first copies of block 2's shards but seven (its
    parity follows the loss the receiver reports), so the receiver holds it
    with seven of the eight it needs, and the first
    copies of every later block, so it sees none after it; the sender's
    status frames keep every poll busy. The receiver asks for the block
    again on its own clock, the sender sends what it asks for, and the
    blocks after it go again once overdue: block 2 reaches the application
    (the later blocks hold only fillers)."""
    def rule(relay, upward, datagram):
        s = shard(datagram) if upward else None
        return DROP if s is not None and s[2] and (s[0] > 2 or s[0] == 2 and s[1] >= 7) else None

    receiver = qz.SensReceiver(LOOPBACK, MAX, "rs")
    relay = Relay(receiver.local_addr[1], rule)
    mark, items = marked_items(24)
    sender = Serving(qz, relay.address, [items[:8], items[8:]])
    got = []
    try:
        # Block 0 while the application polls at once again: the sender is
        # admitted; then blocks 1 and 2 beside the slow poller.
        polled(receiver, mark, 0.0, lambda: len(got) >= 8, got)
        sender.go[0].set()
        polled(receiver, mark, every, lambda: len(got) >= len(items), got, seconds=30.0)
    finally:
        stopped(sender, receiver, mark, got)
        relay.close()
    assert got == items


@pytest.mark.parametrize("second", [False, True], ids=["first-sender", "second-sender"])
@pytest.mark.parametrize("every", EVERY, ids=EVERY_IDS)
def test_a_dropped_senders_burst_reaches_a_slow_poller_whole(qz, capfd, every, second):
    """A block-code sender sends 120 items in one call and is dropped at
    once, beside an application that polls every 0.1 to 1 s (and, as the
    second sender, beside a first one sending all along). The receiver keeps
    what came before it admitted the sender, and the drop sends again in
    bulk what the receiver lacks: every item reaches the application, in
    order. A drop that saw no acknowledgement of all of it within its second
    says so, and nothing else is said: an application that polls once a
    second may not poll within the drop's second at all (its poll just
    after the burst may come before the end's reader has taken the burst
    in), and then what did not arrive is what the drop's line counts."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, "rs")
    first = Sending(qz, receiver.local_addr, [b"first" + item(0)], "rs") if second else None
    mark, items = marked_items(120)
    peer = receiver.local_addr
    sent, dropped = threading.Event(), threading.Event()
    errors = []

    def burst():
        try:
            sender = qz.SensSender(LOOPBACK, peer, MAX, "rs")
            sender.send_many(items)
            sent.set()
            del sender
        except BaseException as e:  # noqa: BLE001 - checked by the test
            errors.append(e)
        finally:
            sent.set()
            dropped.set()

    thread = threading.Thread(target=burst)
    got = []
    try:
        if first is not None:
            assert collect(receiver, 1) == [b"first" + item(0)]
        thread.start()
        assert sent.wait(60)
        polled(receiver, mark, every, lambda: len(got) >= len(items) and dropped.is_set(), got)
    finally:
        if thread.ident is not None:
            thread.join(60)
        if first is not None:
            stopped(first, receiver, mark, got)
    assert errors == []
    check_whole(items, got, capfd.readouterr().err, may_give_up=True)


@pytest.mark.parametrize("receiver_code", [None, "rs"], ids=["auto-receiver", "rs-receiver"])
@pytest.mark.parametrize("every", [0.1, 0.3], ids=["every-0.1s", "every-0.3s"])
def test_a_block_sender_through_loss_reaches_a_slow_poller_whole(qz, every, receiver_code):
    """A path that loses a fifth of the datagrams each way (seeded), a
    sender that sends 480 items in bursts of 40 and then calls on with
    nothing more to send: every item reaches the application once, in
    order."""
    chance = random.Random(103)

    def rule(relay, upward, datagram):
        return DROP if chance.random() < 0.2 else None

    receiver = qz.SensReceiver(LOOPBACK, MAX, receiver_code)
    relay = Relay(receiver.local_addr[1], rule)
    mark, items = marked_items(480)
    sender = Serving(qz, relay.address, [items[i:i + 40] for i in range(0, len(items), 40)])
    for go in sender.go:
        go.set()
    got = []
    try:
        polled(receiver, mark, every, lambda: len(got) >= len(items), got)
    finally:
        stopped(sender, receiver, mark, got)
        relay.close()
    assert got == items


@pytest.mark.parametrize("every", [0.3, 1.0], ids=["every-0.3s", "every-1s"])
def test_items_sent_into_an_outage_reach_a_slow_poller(qz, every):
    """The path loses everything both ways for 1.5 s while the sender goes on
    sending; then it comes back. What the outage took is sent again: every
    item reaches the application once, in order."""
    start = []

    def rule(relay, upward, datagram):
        if not start:
            start.append(time.monotonic())
        return DROP if 1.0 <= time.monotonic() - start[0] < 2.5 else None

    receiver = qz.SensReceiver(LOOPBACK, MAX, "rs")
    relay = Relay(receiver.local_addr[1], rule)
    mark, items = marked_items(640)
    sender = Serving(qz, relay.address, [items[i:i + 8] for i in range(0, len(items), 8)])
    got = []
    stop = threading.Event()

    def pace():
        for go in sender.go:
            if stop.wait(0.03):
                return
            go.set()

    pacer = threading.Thread(target=pace)
    pacer.start()
    try:
        polled(receiver, mark, every, lambda: len(got) >= len(items), got)
    finally:
        stop.set()
        pacer.join(60)
        stopped(sender, receiver, mark, got)
        relay.close()
    assert got == items


@pytest.mark.parametrize("receiver_code", [None, "rs"], ids=["auto-receiver", "rs-receiver"])
def test_a_sender_that_calls_every_three_seconds_reaches_a_one_second_poller(qz, receiver_code):
    """A block-code sender sends four full blocks in one call and then calls (with
    nothing to send) only every 3 s, beside an application that polls every
    second: it reads the receiver's challenge only inside its calls, so its
    answer comes after the challenge has lapsed, and still proves its
    address. Every item reaches the application while the sender lives."""
    receiver = qz.SensReceiver(LOOPBACK, MAX, receiver_code)
    peer = receiver.local_addr
    mark, items = marked_items(32)
    stop = threading.Event()
    errors = []

    def seldom():
        try:
            sender = qz.SensSender(LOOPBACK, peer, MAX, "rs")
            sender.send_many(items)
            while not stop.wait(3.0):
                sender.send_many([])
            del sender
        except BaseException as e:  # noqa: BLE001 - checked by the test
            errors.append(e)

    thread = threading.Thread(target=seldom)
    thread.start()
    got = []
    try:
        polled(receiver, mark, 1.0, lambda: len(got) >= len(items), got)
    finally:
        stop.set()
        thread.join(60)
        assert not thread.is_alive()
    assert errors == []
    assert got == items

"""The sliding code's two halves from Python, through the test-only probe
module: items across 127.0.0.1, directly and through the seeded impairment
proxy, several sending links at one receiver, and the errors."""

import subprocess
import threading
import time

import pytest

from helpers import PAUSE, popen

MAX_ITEM = 200


def item(i):
    return i.to_bytes(4, "little") + bytes([i % 251]) * (i % 150)


def collect(receiver, want, seconds=30.0, *, with_sessions=False):
    """Polls until `want` items came (or the time runs out)."""
    got = []
    end = time.monotonic() + seconds
    while len(got) < want and time.monotonic() < end:
        polled = receiver.poll_from() if with_sessions else receiver.poll()
        got.extend(polled)
        if not polled:
            time.sleep(PAUSE)  # the sending thread gets the processor
    return got


def send_and_collect(sender, receiver, items):
    """Sends from a thread while this one polls: the halves need both."""
    failures = []

    def send():
        try:
            for i in items:
                sender.send(item(i))
            if not sender.wait_acked(30.0):
                failures.append("not acknowledged")
        except Exception as e:  # surfaced by the assertion below
            failures.append(repr(e))

    t = threading.Thread(target=send)
    t.start()
    got = collect(receiver, len(items))
    t.join()
    assert failures == []
    return got


@pytest.fixture
def ends(probe):
    made = []

    def make(kind, *args, **kwargs):
        end = getattr(probe, kind)(*args, **kwargs)
        made.append(end)
        return end

    yield make
    for end in made:
        end.close()


def test_items_arrive_in_order(ends):
    receiver = ends("RlcReceiverEnd", ("127.0.0.1", 0), MAX_ITEM)
    host, port = receiver.local_addr
    assert host == "127.0.0.1" and port > 0
    sender = ends("RlcSenderEnd", receiver.local_addr, MAX_ITEM)
    assert sender.local_addr[0] == "127.0.0.1" and sender.local_addr[1] not in (0, port)
    assert send_and_collect(sender, receiver, range(3000)) == [item(i) for i in range(3000)]
    assert receiver.sessions == 1


@pytest.mark.parametrize("impairment", [
    ["--loss", "0.1"],
    ["--burst", "0.01,0.125", "--jitter", "2000", "--dup", "0.02"],
    ["--rebind", "1500", "--loss", "0.02"],
], ids=["loss", "bursts-reordering-duplicates", "rebinds"])
def test_through_the_impairment_proxy(ends, udp_impair, impairment):
    receiver = ends("RlcReceiverEnd", ("127.0.0.1", 0), MAX_ITEM)
    proxy = popen([udp_impair, "--target", str(receiver.local_addr[1]), "--seed", "7", *impairment],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = proxy.stdout.readline().split()
        assert first[:2] == ["listening", "on"], first
        sender = ends("RlcSenderEnd", ("127.0.0.1", int(first[2])), MAX_ITEM)
        got = send_and_collect(sender, receiver, range(5000))
    finally:
        proxy.stdin.close()
        summary = proxy.stdout.read()
        proxy.wait(timeout=30)
    print(summary)
    assert summary.startswith("impair seed=7")
    assert got == [item(i) for i in range(5000)]


def test_each_sending_link_is_its_own_session(ends):
    receiver = ends("RlcReceiverEnd", ("127.0.0.1", 0), MAX_ITEM)
    first = ends("RlcSenderEnd", receiver.local_addr, MAX_ITEM)
    second = ends("RlcSenderEnd", receiver.local_addr, MAX_ITEM)
    assert first.session_id != second.session_id
    results = []

    def send(sender, items):
        # What a link sends before its receiver has admitted it is dropped
        # there, and comes back only by the sender's resends of its oldest
        # symbols: a sender waits for its first item to be taken.
        sender.send(item(items[0]))
        results.append(sender.wait_acked(30.0))
        for i in items[1:]:
            sender.send(item(i))
        results.append(sender.wait_acked(30.0))

    threads = [threading.Thread(target=send, args=(first, range(0, 1000))),
               threading.Thread(target=send, args=(second, range(1000, 2000)))]
    for t in threads:
        t.start()
    got = collect(receiver, 2000, with_sessions=True)
    for t in threads:
        t.join()
    assert results == [True] * 4
    # The second link is admitted once it echoes a probe; the head of its
    # stream is searched back for, so nothing of it is lost either.
    by_session = {}
    for session, data in got:
        by_session.setdefault(session, []).append(data)
    assert by_session == {first.session_id: [item(i) for i in range(1000)],
                          second.session_id: [item(i) for i in range(1000, 2000)]}
    assert receiver.sessions == 2


def test_errors(probe, ends):
    receiver = ends("RlcReceiverEnd", ("127.0.0.1", 0), 10)
    sender = ends("RlcSenderEnd", receiver.local_addr, 10)
    with pytest.raises(OSError) as raised:
        sender.send(b"x" * 11)
    assert str(raised.value) == ("an item of 11 bytes does not fit a symbol of 12, "
                                 "which holds a 2 byte length prefix as well")
    sender.close()
    sender.close()  # once is enough; twice does nothing
    with pytest.raises(OSError) as raised:
        sender.send(b"x")
    assert str(raised.value) == "the end is closed"
    receiver.close()
    with pytest.raises(OSError) as raised:
        receiver.poll()
    assert str(raised.value) == "the end is closed"
    with pytest.raises(ValueError) as raised:
        probe.RlcReceiverEnd(("127.0.0.1", 0), 2027)
    assert str(raised.value) == "max_item_size is at most 2026"
    with pytest.raises(TypeError):
        probe.RlcSenderEnd("127.0.0.1", 10)

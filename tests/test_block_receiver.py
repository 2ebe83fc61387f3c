"""The block code's receiving half through the probe module: the sending
half and the bridge end to end across 127.0.0.1, directly and through the
seeded impairment proxy; a sender played from Python (challenge, frames,
feedback, damaged frames); floods; a killed sender; the bare receiver and
the reorder-guard variable."""

import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from helpers import PAUSE, popen, rounds, spawn

LOOPBACK = ("127.0.0.1", 0)
TAG = 0x1235


def item(i):
    return i.to_bytes(4, "little") + bytes([i % 251]) * (i * 7 % 1190)


@pytest.fixture
def bridges(probe):
    made = []

    def make(**kw):
        end = probe.BlockBridgeEnd(**kw)
        made.append(end)
        return end

    yield make
    for end in made:
        end.close()


def send_all(probe, peer, items, outcome, pause=None, **kw):
    """A sending half made on this thread sends `items` and waits until every
    block is acknowledged; `outcome` receives True or the failure. With
    `pause` = (index, event), the item of that index waits for the event."""
    try:
        end = probe.BlockSenderEnd(peer, **kw)
    except Exception as e:  # surfaced by the caller's assertion
        outcome.append(repr(e))
        return
    try:
        for i in items:
            if pause is not None and i == pause[0]:
                deadline = time.monotonic() + 60
                while not pause[1].is_set():  # serving NAKs meanwhile
                    assert time.monotonic() < deadline
                    end.pump()
                    time.sleep(0.001)
            end.send(item(i))
        end.flush()
        deadline = time.monotonic() + 60
        while end.acked_below != end.next_block and time.monotonic() < deadline:
            end.pump()
            time.sleep(0.0005)
        outcome.append(end.acked_below == end.next_block or "not acknowledged")
    except Exception as e:
        outcome.append(repr(e))
    finally:
        end.close()


def collect(bridge, want, seconds=60.0):
    """What the bridge delivers until `want` items came, or none came for
    `seconds`."""
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < want and time.monotonic() < deadline:
        served = bridge.serve()
        got.extend(served)
        if served:
            deadline = time.monotonic() + seconds
        else:
            time.sleep(0.0002)
    return got


def carry(probe, bridge, peer, items, **kw):
    """Sends from a thread while this one serves the bridge."""
    outcome = []
    t = threading.Thread(target=send_all, args=(probe, peer, items, outcome), kwargs=kw)
    t.start()
    got = collect(bridge, len(items))
    t.join(120)
    assert outcome == [True]
    return got


# ---------------------------------------------------------------- end to end

def test_items_arrive_exactly_once_in_order(probe, bridges):
    bridge = bridges()
    got = carry(probe, bridge, bridge.local_addr, range(3000))
    assert [data for _, data, _ in got] == [item(i) for i in range(3000)]
    tags = {tag for tag, _, _ in got}
    assert len(tags) == 1 and tags.pop() % 2 == 1
    assert {addr for _, _, addr in got} == {("127.0.0.1", got[0][2][1])}
    counters = bridge.counters()
    assert counters["sessions"] == 1 and counters["sessions_validated"] == 1


@pytest.mark.parametrize("impairment", [
    ["--burst", "0.037,0.333", "--jitter", "300", "--dup", "0.02"],
    ["--rebind", "4000", "--loss", "0.02"],
], ids=["loss-bursts-reordering-duplicates", "rebinds"])
def test_through_the_impairment_proxy(probe, bridges, udp_impair, impairment):
    n = rounds(20000, 8000)  # a rebind every 4000 datagrams: several either way
    bridge = bridges(nak_spacing=0.004)
    proxy = popen([udp_impair, "--target", str(bridge.local_addr[1]), "--seed", "7", *impairment],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        first = proxy.stdout.readline().split()
        assert first[:2] == ["listening", "on"], first
        # A sanitized sender can stall past the default 30 s window wait while
        # the proxy moves its address: the bound is generous, not the check.
        got = carry(probe, bridge, ("127.0.0.1", int(first[2])), range(n), window_timeout=120)
    finally:
        proxy.stdin.close()
        summary = proxy.stdout.read()
        proxy.wait(timeout=60)
    print(summary)
    assert summary.startswith("impair seed=7")
    assert [data for _, data, _ in got] == [item(i) for i in range(n)]
    counters = bridge.counters()
    assert counters["sessions"] == 1
    if "--rebind" in impairment:
        # Each move was answered from the new address; the session went on.
        assert len({addr for _, _, addr in got}) > 1
        assert counters["sessions_validated"] == 1


# ---------------------------------------------------------------- a sender played from Python

def shard_frame(block, index, k, r, shard, tag=TAG, flags=0):
    return struct.pack("<BIBBBBI", 1, block, index, k, r, flags | (1 if index >= k else 0), tag) + shard


def block_frames(probe, block, items, k=8, r=2, tag=TAG):
    shards = [len(i).to_bytes(2, "little") + i for i in items]
    length = max(len(s) for s in shards)
    shards = [s.ljust(length, b"\0") for s in shards] + [bytes(length)] * (k - len(items))
    shards += probe.rs_encode(k, r, shards)
    return [shard_frame(block, i, k, r, s, tag) for i, s in enumerate(shards)]


class PlayedSender:
    """A socket that plays a sending half by hand."""

    def __init__(self, probe, bridge):
        self.probe, self.bridge = probe, bridge
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(LOOPBACK)

    def send(self, frame):
        self.sock.sendto(frame, self.bridge.local_addr)

    def controls(self, quiet=0.05):
        """The control frames that come within `quiet` seconds (the end's
        beacons, type 8, come too and are left out)."""
        out = []
        deadline = time.monotonic() + quiet
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                d = self.sock.recv(4096)
            except TimeoutError:
                break
            f = self.probe.control_decode(d)
            if f is not None:
                out.append(f)
        return out

    def admit(self, first_frame):
        got = []
        for _ in range(200):
            self.send(first_frame)
            got.extend(self.bridge.serve())
            challenges = [f["challenge"] for f in self.controls() if "challenge" in f]
            if challenges:
                self.send(self.probe.control_encode({"challenge_answer": challenges[0]}))
                deadline = time.monotonic() + 120
                while self.bridge.counters()["sessions_validated"] == 0 and time.monotonic() < deadline:
                    served = self.bridge.serve()
                    got.extend(served)
                    if not served:
                        time.sleep(PAUSE)
                return got
        raise AssertionError("no challenge came")

    def close(self):
        self.sock.close()


def serve_until(bridge, want, seconds=60.0):
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < want and time.monotonic() < deadline:
        served = bridge.serve()
        got.extend(data for _, data, _ in served)
        if not served:
            time.sleep(PAUSE)
    return got


def test_a_played_sender_is_admitted_fed_and_told_what_is_missing(probe, bridges):
    bridge = bridges()
    sender = PlayedSender(probe, bridge)
    try:
        frames = {b: block_frames(probe, b, [bytes([b, i]) * (i + 1) for i in range(8)]) for b in range(3)}
        assert sender.admit(frames[0][0]) == []  # the challenged frame waits, and is one shard of eight
        for b in (0, 2):
            for f in frames[b][1:9]:
                sender.send(f)
        got = serve_until(bridge, 8)
        assert got == [bytes([0, i]) * (i + 1) for i in range(8)]
        # Block 1 is missing entirely: NAKed with every shard, acknowledged below 1.
        feedback = []
        deadline = time.monotonic() + 120
        while not any(f.get("nak") == (1, 0xFFFFFFFF) for f in feedback) and time.monotonic() < deadline:
            bridge.serve()
            # (a repeat of the answered challenge may still be on its way)
            feedback.extend(f for f in sender.controls() if "challenge" not in f)
        assert any(f.get("nak") == (1, 0xFFFFFFFF) for f in feedback)
        assert all(f.get("session_tag") == TAG for f in feedback)
        assert max(f["acked_below"] for f in feedback) == 1
        for f in frames[1][2:10]:
            sender.send(f)
        assert serve_until(bridge, 16) == [bytes([b, i]) * (i + 1) for b in (1, 2) for i in range(8)]
    finally:
        sender.close()


def test_damaged_frames_into_a_live_session_never_fault(probe, bridges):
    bridge = bridges()
    sender = PlayedSender(probe, bridge)
    rng = random.Random(31)
    try:
        # Admitted with the first frame of the block that proves the session
        # alive at the end: a copy of it sent before the answer may be taken
        # once the address is proved (the answer goes ahead of queued data),
        # and a sender never sends two different blocks under one number.
        still = block_frames(probe, 0, [b"still"] * 8)[:8]
        sender.admit(still[0])
        good = [f for b in range(1, 20) for f in block_frames(probe, b, [bytes([b]) * 40] * 4, k=4, r=3)]
        for n in range(3000):
            d = bytearray(rng.choice(good))
            kind = n % 4
            if kind == 0:
                d = d[:rng.randrange(len(d) + 1)]
            elif kind == 1:
                d[rng.randrange(len(d))] ^= rng.randrange(1, 256)
            elif kind == 2:
                d = bytearray([4]) + bytes(rng.randrange(256) for _ in range(rng.randrange(60)))
            else:
                d[5] = rng.randrange(256)  # any shard index, any k
            if d:
                sender.send(bytes(d))
            if n % 50 == 0:
                bridge.serve()
        bridge.serve()
        # The session still takes a good block.
        for f in still:
            sender.send(f)
        assert serve_until(bridge, 8)[-8:] == [b"still"] * 8
    finally:
        sender.close()


def test_a_flood_of_foreign_frames_stays_within_the_caps(probe, bridges):
    bridge = bridges(held_bytes=4 << 20)
    target = bridge.local_addr
    stop, flooding = threading.Event(), threading.Event()
    sent = [0]

    def flood():
        rng = random.Random(9)
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
        try:
            while not stop.is_set():
                s = rng.choice(socks)
                if rng.random() < 0.8:
                    frame = shard_frame(rng.randrange(2**32), rng.randrange(10), 8, 2, bytes(1000),
                                        tag=rng.randrange(2**32))
                else:
                    frame = probe.control_encode({"challenge_answer": (rng.randrange(2**32), rng.randrange(2**62)),
                                                  "frame_counts": (1, 1)})
                s.sendto(frame, target)
                sent[0] += 1
                if sent[0] == 500:
                    flooding.set()
                if sent[0] % 32 == 0:
                    time.sleep(0.001)
        finally:
            for s in socks:
                s.close()

    # The session is admitted first; the flood starts while it delivers.
    outcome = []
    sender = threading.Thread(target=send_all, args=(probe, target, range(3000), outcome),
                              kwargs={"pause": (1000, flooding)})
    sender.start()
    got = collect(bridge, 1000)
    t = threading.Thread(target=flood)
    t.start()
    try:
        got += collect(bridge, 2000)
    finally:
        stop.set()
        t.join(30)
        sender.join(120)
    assert outcome == [True]
    assert [data for _, data, _ in got] == [item(i) for i in range(3000)]
    c = bridge.counters()
    assert c["sessions"] == 1
    assert c["bytes_held"] <= 4 << 20
    assert c["pending_challenges"] <= 16
    assert c["challenge_bytes"] <= 3 * c["unvalidated_bytes"]


SENDER_FOREVER = """
import sys, time
import _quenzal_probe as probe
end = probe.BlockSenderEnd(("127.0.0.1", int(sys.argv[1])))
i = 0
deadline = time.monotonic() + 300  # killed long before
while time.monotonic() < deadline:
    end.send(i.to_bytes(4, "little") * 50)
    i += 1
    if i == 200:
        print("sending", flush=True)
"""


def test_a_killed_sender_leaves_the_bridge_serving_a_new_one(probe, bridges):
    bridge = bridges()
    victim = spawn(SENDER_FOREVER, bridge.local_addr[1], env={"PYTHONPATH": os.path.dirname(probe.__file__)})
    try:
        got = []
        deadline = time.monotonic() + 60
        while len(got) < 400 and time.monotonic() < deadline:
            served = bridge.serve()
            got.extend(served)
            if not served:
                time.sleep(PAUSE)  # the sender gets the processor
        assert len(got) >= 400
        victim.kill()  # mid-block: its partial block never leaves
    finally:
        victim.kill()
        victim.wait(60)
    first = [data for _, data, _ in got]
    assert first == [i.to_bytes(4, "little") * 50 for i in range(len(first))]
    quiet = time.monotonic() + 0.3  # what the victim left in flight
    while time.monotonic() < quiet:
        if not bridge.serve():
            time.sleep(PAUSE)
    later = carry(probe, bridge, bridge.local_addr, range(500))
    assert [data for _, data, _ in later] == [item(i) for i in range(500)]
    assert later[0][0] != got[0][0]
    assert bridge.counters()["sessions"] == 2


# ---------------------------------------------------------------- the bare receiver

def test_the_bare_receiver(probe):
    core = probe.BlockReceiverCore()
    items = [bytes([i]) * (i + 1) for i in range(8)]
    frames = block_frames(probe, 0, items)
    assert core.on_datagram(frames[0]) == []
    for f in frames[1:7]:
        assert core.on_datagram(f) == []
    assert core.on_datagram(frames[8]) == items
    assert (core.next_block, core.total, core.lost) == (1, 8, 1)
    # Block 2 waits for block 1 until it is given up.
    for f in block_frames(probe, 2, [b"two"])[:8]:
        assert core.on_datagram(f) == []
    assert core.skip_head() == [b"two"]
    assert core.next_block == 3
    core.reset(TAG + 2)
    assert core.next_block == 0
    assert core.on_datagram(block_frames(probe, 0, [b"y"], tag=TAG)[0]) == []  # the old tag: only noted
    with pytest.raises(OverflowError):
        core.reset(2**32)


@pytest.mark.parametrize("value, on", [
    (None, True), (b"0", False), (b"00", True), (b"false", True), (b"", True), (b"\xff", True),
])
def test_the_reorder_guard_variable(probe, value, on):
    env = {k: v for k, v in os.environb.items() if k != b"QUENZAL_REORDER_GUARD"}
    if value is not None:
        env[b"QUENZAL_REORDER_GUARD"] = value
    env[b"PYTHONPATH"] = os.path.dirname(probe.__file__).encode()
    done = subprocess.run([sys.executable, "-c", "import _quenzal_probe as p; print(p.reorder_guard())"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == str(on), done.stderr

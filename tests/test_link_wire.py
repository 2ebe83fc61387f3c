"""The link's wire through the probe module: GF(2^8) and the Reed-Solomon
coder, varints and control frames, the datagram demultiplexer and the
network-events watcher."""

import itertools
import os
import random
import shutil
import socket
import subprocess
import sys
import time

import pytest

from helpers import DEADLINE


# ---------------------------------------------------------------- GF(2^8) and the coder

def slow_mul(a, b):
    acc = 0
    for bit in range(8):
        if b >> bit & 1:
            acc ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
    return acc


def test_field_values(probe):
    assert probe.gf_mul(0x80, 2) == 0x1D
    assert probe.gf_inv(2) == 0x8E
    assert probe.gf_inv(1) == 1
    rng = random.Random(3)
    for _ in range(500):
        a, b = rng.randrange(256), rng.randrange(256)
        assert probe.gf_mul(a, b) == slow_mul(a, b)
    with pytest.raises(ValueError, match="^0 has no inverse$"):
        probe.gf_inv(0)
    with pytest.raises(OverflowError):
        probe.gf_mul(256, 1)


@pytest.mark.parametrize("c", [0, 1, 2, 0x53, 0xFF])
def test_mul_acc_kernels_agree(probe, c):
    rng = random.Random(c)
    dst = bytes(rng.randrange(256) for _ in range(1000))
    src = bytes(rng.randrange(256) for _ in range(997))
    want = bytes(d ^ slow_mul(c, s) for d, s in zip(dst, src)) + dst[997:]
    assert probe.gf_mul_acc(dst, src, c) == want
    assert probe.gf_mul_acc(dst, src, c, kernel=0) == want
    if c == 0:
        assert want == dst


@pytest.mark.parametrize("k, r, valid", [(255, 1, True), (128, 128, True), (8, 2, True),
                                         (200, 57, False), (0, 4, False), (8, 0, False)])
def test_shapes(probe, k, r, valid):
    assert probe.rs_valid(k, r) is valid
    if not valid:
        with pytest.raises(ValueError, match="^BadParams$"):
            probe.rs_encode(k, r, [b"x"] * k)


def test_encode_then_lose_any_r_shards(probe):
    rng = random.Random(8)
    k, r = 6, 3
    data = [bytes(rng.randrange(256) for _ in range(40)) for _ in range(k)]
    parity = probe.rs_encode(k, r, data)
    assert len(parity) == r and all(len(p) == 40 for p in parity)
    shards = data + parity
    for lost in itertools.combinations(range(k + r), r):
        slots = [None if i in lost else s for i, s in enumerate(shards)]
        assert probe.rs_reconstruct(k, r, slots) == data


def test_parity_row_of_k8_r1(probe):
    for j in range(8):
        unit = [bytes([1 if i == j else 0]) for i in range(8)]
        assert probe.rs_encode(8, 1, unit) == [bytes([probe.gf_inv(8 ^ j)])]


@pytest.mark.parametrize("slots, error", [
    ([b"aa", None, None, b"cc", None], "TooFewShards"),        # k - 1 present
    ([b"", None, b"", b"", None], "TooFewShards"),              # length 0
    ([b"aa", None, b"bbb", b"cc", None], "BadShardLen"),        # two lengths
    ([b"aa", b"bb", b"cc", None], "BadParams"),                 # k + r - 1 slots
])
def test_reconstruct_errors(probe, slots, error):
    with pytest.raises(ValueError, match=f"^{error}$"):
        probe.rs_reconstruct(3, 2, slots)


def test_encode_errors(probe):
    with pytest.raises(ValueError, match="^BadParams$"):
        probe.rs_encode(3, 2, [b"ab", b"cd"])
    with pytest.raises(ValueError, match="^BadShardLen$"):
        probe.rs_encode(2, 1, [b"ab", b"c"])
    with pytest.raises(ValueError, match="^BadShardLen$"):
        probe.rs_encode(2, 1, [b"", b""])


# ---------------------------------------------------------------- varints and control frames

@pytest.mark.parametrize("value, encoded", [
    (63, b"\x3f"), (64, b"\x40\x40"), (16383, b"\x7f\xff"), (16384, b"\x80\x00\x40\x00"),
    (2**62, b"\xff" * 8), (2**62 - 1, b"\xff" * 8), (0, b"\x00"),
])
def test_varint(probe, value, encoded):
    assert probe.varint(value) == encoded


def test_control_edges(probe):
    assert probe.control_decode(b"") is None
    assert probe.control_decode(b"\x05\x01\x01\x00") is None
    assert probe.control_decode(b"\x04") == {}
    assert probe.control_decode(bytes([4, 1, 1])) == {}
    assert probe.control_encode({"challenge": (7, 1)}) == bytes([4, 15, 2, 7, 1])
    assert probe.control_decode(bytes([4, 3, 3, 1, 2, 3])) == {"path_summary": bytes([1, 2, 3, 0])}
    assert probe.control_decode(bytes([4, 200, 2, 9, 9, 17, 1, 5])) == {"session_tag": 5}
    three = {"probe": [(1, 0, 10), (1, 1, 20), (1, 2, 70000)]}
    assert probe.control_decode(probe.control_encode(three)) == three


def test_control_round_trip_of_every_field(probe):
    frame = {
        "acked_below": 12, "nak": (12, 0xFFFFFFFF), "path_summary": b"\x10\x20\x02\x03",
        "sender_clock": (123456789, 0), "sender_status": bytes([3, 0, 1, 1, 1, 0]),
        "route_marks": (57, 3, 7, 10, 20), "rtt_shape": b"\x03\x00", "frame_counts": (5, 4),
        "path_mtu": 1500, "probe": [(2, 0, 1), (2, 1, 2)], "pair": [b"ab", b"cd"],
        "bandwidth": (5000, 10000), "receive_rate": 99, "periodicity": (100, 3, 200),
        "challenge": (9, 2**40), "challenge_answer": (9, 2**40), "session_tag": 0x1235,
    }
    encoded = probe.control_encode(frame)
    assert probe.control_decode(encoded) == frame
    for cut in range(1, len(encoded)):
        assert isinstance(probe.control_decode(encoded[:cut]), dict)
    with pytest.raises(ValueError, match="^no control field bogus$"):
        probe.control_encode({"bogus": 1})


def test_control_decode_takes_random_bytes(probe):
    rng = random.Random(44)
    for _ in range(3000):
        data = bytes([4]) + bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
        assert isinstance(probe.control_decode(data), dict)


# ---------------------------------------------------------------- the demultiplexer

LOOPBACK = ("127.0.0.1", 0)


def wait_for(ready, timeout=DEADLINE):
    deadline = time.monotonic() + timeout
    while not ready():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


@pytest.fixture
def peer():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(LOOPBACK)
        s.settimeout(5)
        yield s


@pytest.fixture
def ends(probe):
    made = []

    def make(*args):
        end = probe.DemuxEnd(*args)
        made.append(end)
        return end

    yield make
    for end in made:
        end.close()


class Stderr:
    """Lines the process writes to standard error, gathered while a test waits."""

    def __init__(self, capfd):
        self.capfd, self.lines = capfd, []

    def wait_for(self, line):
        def seen():
            self.lines += self.capfd.readouterr().err.splitlines()
            return line in self.lines
        return wait_for(seen)


@pytest.fixture
def stderr(capfd):
    return Stderr(capfd)


def drained(end, queue, count):
    got = []
    assert wait_for(lambda: got.extend(end.drain(queue)) or len(got) >= count)
    return got


def test_probes_are_echoed_and_short_ones_routed(ends, peer):
    end = ends("sender", LOOPBACK, ("127.0.0.1", 9))
    probe_bytes = bytes([18]) + bytes(range(1, 17))
    peer.sendto(probe_bytes, end.local_addr)
    echo, source = peer.recvfrom(64)
    assert echo == bytes([19]) + probe_bytes[1:] and source == end.local_addr
    peer.sendto(probe_bytes[:16], end.local_addr)
    assert drained(end, "sliding", 1) == [(probe_bytes[:16], peer.getsockname())]


def test_routing_and_the_once_only_no_route_line(ends, peer, stderr):
    end = ends("receiver", LOOPBACK)
    for first in (2, 2, 1, 4, 10, 19):
        peer.sendto(bytes([first]) + b"xyz", end.local_addr)
    peer.sendto(bytes([10]) * 3000, end.local_addr)
    host, port = peer.getsockname()
    assert stderr.wait_for(f"quenzal: demux has no route for a datagram from {host}:{port}, first byte 2, "
                           "4 bytes - it is being discarded")
    assert [d for d, _ in drained(end, "block", 2)] == [b"\x01xyz", b"\x04xyz"]
    sliding = [d for d, _ in drained(end, "sliding", 3)]
    assert sliding == [b"\x0axyz", b"\x13xyz", bytes([10]) * 2049]
    assert sum("no route" in line for line in stderr.lines) == 1
    assert end.counters()["beacon_source"] == 3
    with pytest.raises(ValueError):
        end.drain("bogus")


def test_code_switch_frames(ends, peer, stderr):
    receiver = ends("receiver", LOOPBACK)
    frame = bytes([9]) + (1234).to_bytes(8, "little") + bytes([7])
    peer.sendto(frame[:9], receiver.local_addr)
    peer.sendto(frame, receiver.local_addr)
    got = []
    assert wait_for(lambda: got.extend(receiver.take_switches()) or got)
    assert got == [(1234, 1, peer.getsockname())]
    assert receiver.take_switches() == []
    host, port = peer.getsockname()
    assert stderr.wait_for(f"quenzal: demux has no route for a datagram from {host}:{port}, first byte 9, "
                           "9 bytes - it is being discarded")


def test_a_sender_and_a_receiver_end(ends):
    receiver = ends("receiver", LOOPBACK)
    sender = ends("sender", LOOPBACK, receiver.local_addr)
    with pytest.raises(OSError, match="^demux send before connect$"):
        receiver.send("block", b"\x04")
    for i in range(20):
        sender.send("sliding", bytes([10]) + i.to_bytes(4, "little"))
    sender.send("block", b"\x04control")
    got = drained(receiver, "sliding", 20)
    assert [d for d, _ in got] == [bytes([10]) + i.to_bytes(4, "little") for i in range(20)]
    assert {a for _, a in got} == {sender.local_addr}
    assert sender.counters()["data_sent"] == 20
    # The receiving end beacons its count back every 50 ms.
    assert wait_for(lambda: sender.counters()["beacon_sink"] == 20)
    assert receiver.counters()["beacon_source"] == 20
    assert receiver.counters()["send_failures"] == 0


def test_ipv6_sources_are_written_in_brackets(ends, stderr):
    try:
        end = ends("receiver", ("::1", 0))
    except OSError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.bind(("::1", 0))
        s.sendto(b"\x05", end.local_addr)
        port = s.getsockname()[1]
    assert stderr.wait_for(f"quenzal: demux has no route for a datagram from [::1]:{port}, first byte 5, "
                           "1 bytes - it is being discarded")


def test_close_ends_the_reader(ends):
    end = ends("receiver", LOOPBACK)
    assert end.alive
    end.close()
    assert not end.alive
    end.close()


# ---------------------------------------------------------------- the network-events watcher

def test_watcher_runs_and_stops(probe):
    w = probe.NetEvents()
    assert w.running
    assert 0 <= w.mtu <= 65535
    started = time.monotonic()
    w.close()
    # The watcher looks for the stop after each 250 ms receive time-out; the
    # bound leaves room for a busy or sanitized machine (2 s was once missed).
    assert time.monotonic() - started < 30.0
    assert not w.running


NAMESPACE_SCRIPT = """
import subprocess, sys, time
sys.path.insert(0, {path!r})
import _quenzal_probe as probe
w = probe.NetEvents()
assert w.running and w.events == 0 and not w.seen
assert w.mtu == 0, w.mtu                      # only the loopback, and it is down
for cmd in (["ip", "link", "set", "lo", "up"],
            ["ip", "link", "add", "qz0", "type", "veth", "peer", "name", "qz1"]):
    subprocess.run(cmd, check=True)
deadline = time.monotonic() + 120
while not w.seen and time.monotonic() < deadline:
    time.sleep(0.01)
before = w.events
subprocess.run(["ip", "route", "add", "10.77.0.0/24", "dev", "lo"], check=True)
while w.events == before and time.monotonic() < deadline:
    time.sleep(0.01)
print(before, w.events, w.seen, w.last_event > 0)
w.close()
"""


def test_watcher_counts_events_in_a_namespace(probe):
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("unshare and ip are needed to make a network namespace")
    trial = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True)
    if trial.returncode != 0:
        pytest.skip(f"network namespaces are refused here: {trial.stderr.strip()}")
    script = NAMESPACE_SCRIPT.format(path=os.path.dirname(probe.__file__))
    done = subprocess.run(["unshare", "-rn", sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    before, after, seen, stamped = done.stdout.split()
    assert int(before) >= 1 and int(after) > int(before)
    assert seen == "True" and stamped == "True"

"""Ring frames (payloads up to 8192 bytes) and managed rings with their shape scanner."""

import os
import struct
import threading
import time

import pytest

from helpers import AckedCount, Patience, spawn, taken_around_a_kill


def payload(n, seed):
    return bytes((seed * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(n))


@pytest.fixture
def ring(qz, ring_path):
    r = qz.Ring(ring_path, 8)
    assert (r.register_producer(), r.register_consumer()) == (0, 0)
    return r


# ---------------------------------------------------------------- frames

@pytest.mark.parametrize("n, framed", [(0, False), (51, False), (52, True), (4096, True), (8192, True)])
def test_a_payload_comes_back_as_sent(ring, ring_path, n, framed):
    p = payload(n, n)
    assert ring.send_frame(0, p) is True
    assert os.path.exists(ring_path + ".frames.bin") == framed
    assert ring.recv_frame(0) == p
    assert ring.recv_frame(0) is None


def test_frame_refusals(ring):
    with pytest.raises(OSError) as raised:
        ring.send_frame(0, bytes(8193))
    assert str(raised.value) == "sending a frame: PayloadTooLarge"
    with pytest.raises(TypeError):
        ring.send_frame(0, bytearray(100))
    # An item no frame sender makes: consumed, and the next frame comes through.
    assert ring.send(0, b"\x00" + struct.pack("<I", 60))
    with pytest.raises(OSError) as raised:
        ring.recv_frame(0)
    assert str(raised.value) == "receiving a frame: LayoutMismatch"
    assert ring.send_frame(0, b"x" * 1000)
    assert ring.recv_frame(0) == b"x" * 1000


def test_full_is_an_answer(qz, ring_path):
    r = qz.Ring(ring_path, 8)
    assert r.register_producer() == 0
    sent = 0
    while r.send_frame(0, payload(100, sent)):
        sent += 1
    assert sent == 8
    assert [r.recv_frame(0) for _ in range(8)] == [payload(100, i) for i in range(8)]


SENDER = """
import sys, time, _quenzal
r = _quenzal.Ring(sys.argv[1], 64)
assert r.register_producer() == 0
def payload(n, seed):
    return bytes((seed * 131 + i * 7 + (i >> 8)) & 0xFF for i in range(n))
sent = 0
count = int(sys.argv[2])
deadline = time.monotonic() + 300
while sent < count:
    if r.send_frame(0, payload(sent * 37 % 8193, sent)):
        sent += 1
    else:
        assert time.monotonic() < deadline, ("the receiver stopped", sent)
        time.sleep(0.0002)  # full: the receiver gets the processor
print(sent, flush=True)
"""


def test_frames_across_processes_to_a_handle_that_never_sent_one(qz, ring_path):
    r = qz.Ring(ring_path, 64)
    assert r.register_consumer() == 0
    sender = spawn(SENDER, ring_path, 300)
    got = []
    patience = Patience("the sender's 300 frames")
    while len(got) < 300:
        item = r.recv_frame(0)
        if item is not None:
            got.append(item)
        else:
            patience.wait(lambda: f"{len(got)} came; the sender's exit code {sender.poll()}")
    assert sender.wait(timeout=30) == 0, sender.stderr.read()
    assert got == [payload(i * 37 % 8193, i) for i in range(300)]


KILLED_SENDER = """
import os, struct, sys, time, _quenzal
r = _quenzal.Ring(sys.argv[1], 64)
acked = int(sys.argv[2])
print(r.register_producer(), flush=True)
i = 0
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    body = struct.pack("<Q", i) * (1 + i % 1000)
    if r.send_frame(0, body):
        i += 1
        os.write(acked, struct.pack("<Q", i))
    else:
        time.sleep(0.0002)  # full: the receiver gets the processor
"""


def test_a_sender_killed_mid_frame_leaves_every_received_frame_whole(qz, ring_path):
    with AckedCount() as count:
        r = qz.Ring(ring_path, 64)
        assert r.register_consumer() == 0
        sender = spawn(KILLED_SENDER, ring_path, count.fd, pass_fds=count.passed)
        count.started()
        assert sender.stdout.readline().strip() == "0"
        got = taken_around_a_kill(sender, lambda: r.recv_frame(0), 3000)
        acknowledged = count.value
    assert acknowledged <= len(got) <= acknowledged + 1
    assert got == [struct.pack("<Q", i) * (1 + i % 1000) for i in range(len(got))]


def test_a_region_made_again_refuses_old_items_and_carries_new_ones(qz, ring_path):
    old = qz.Ring(ring_path, 8)
    assert old.register_producer() == 0
    assert old.send_frame(0, b"o" * 100)
    os.remove(ring_path + ".frames.bin")
    new = qz.Ring(ring_path, 8)
    assert new.send_frame(0, b"n" * 100)
    receiver = qz.Ring(ring_path, 8)
    with pytest.raises(OSError) as raised:
        receiver.recv_frame(0)
    assert str(raised.value) == "receiving a frame: IoError(NotFound)"
    assert receiver.recv_frame(0) == b"n" * 100
    assert receiver.send(0, b"plain") and receiver.recv(0)[:5] == b"plain"


# ---------------------------------------------------------------- managed rings

@pytest.mark.parametrize("kwargs, text", [
    ({"scan_interval_us": 100}, "scan_interval_us is a managed ring's cadence; pass managed=True with it"),
    ({"managed": True, "scan_interval_us": 0}, "scan_interval_us must be at least one microsecond"),
    ({"managed": True, "max_consumers": 0}, "a ring needs at least one producer and one consumer"),
    ({"managed": True, "capacity": 3}, "capacity must be pow2 >= 2"),
])
@pytest.mark.parametrize("how", ["new", "open"])
def test_managed_refusals(qz, ring_path, kwargs, text, how):
    kwargs = {"capacity": 8, **kwargs}
    if how == "open":
        if kwargs["capacity"] == 3:
            pytest.skip("open has no capacity rule")
        qz.Ring(ring_path, 8)
    with pytest.raises(ValueError) as raised:
        (qz.Ring.open if how == "open" else qz.Ring)(ring_path, **kwargs)
    assert str(raised.value) == text


def test_managed_and_its_getters(qz, ring_path):
    with pytest.raises(TypeError):
        qz.Ring(ring_path, 8, managed="yes")
    plain = qz.Ring(ring_path, 8)
    plain.register_producer()
    plain.register_consumer()
    plain.register_producer()
    assert (plain.shape, plain.managed, plain.sidecar_morphs) == ("Mpsc", False, 0)
    managed = qz.Ring.open(ring_path, 8, managed=True)
    assert (managed.managed, managed.sidecar_morphs) == (True, 0)
    assert qz.Ring(ring_path, 8, managed=True, scan_interval_us=1000).managed


REGISTRANT = """
import sys, time, _quenzal
r = _quenzal.Ring(sys.argv[1], 8)
print(r.register_producer(), flush=True)
sys.stdin.readline()
"""


def test_a_registration_elsewhere_reaches_a_managed_handle_with_no_call(qz, ring_path):
    r = qz.Ring(ring_path, 8, managed=True, scan_interval_us=1000)
    assert (r.register_producer(), r.register_consumer(), r.shape) == (0, 0, "Spsc")
    other = spawn(REGISTRANT, ring_path)
    try:
        assert other.stdout.readline().strip() == "1"
        deadline = time.monotonic() + 120
        while r.shape != "Mpsc" and time.monotonic() < deadline:
            time.sleep(0.001)  # the getter reads the shape; it catches nothing up
        assert r.shape == "Mpsc"
        assert r.sidecar_morphs == 0  # the catch-up's morph is the ring's own
    finally:
        other.stdin.close()
        other.wait()


def test_dropping_managed_rings_from_threads_at_once_returns_promptly(qz, ring_path):
    before = len(os.listdir("/proc/self/task"))
    rings = [qz.Ring(ring_path, 8, managed=True, scan_interval_us=10_000_000) for _ in range(6)]
    assert len(os.listdir("/proc/self/task")) == before + 6
    time.sleep(0.05)
    barrier = threading.Barrier(len(rings))
    took = []

    def drop(i):
        barrier.wait()
        start = time.monotonic()
        rings[i] = None
        took.append(time.monotonic() - start)

    threads = [threading.Thread(target=drop, args=(i,)) for i in range(len(rings))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert max(took) < 5  # not a wait for the 10 s scan
    assert len(os.listdir("/proc/self/task")) == before

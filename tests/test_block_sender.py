"""The block code's sending half through the probe module, against a Python
peer socket on 127.0.0.1: its frames, its answers to feedback, its level
function and policy, and its window wait."""

import gc
import socket
import threading
import time

import pytest

LOOPBACK = ("127.0.0.1", 0)


@pytest.fixture
def peer():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(LOOPBACK)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        yield s


@pytest.fixture
def half(probe, peer):
    made = []

    def make(**kw):
        end = probe.BlockSenderEnd(peer.getsockname(), **kw)
        made.append(end)
        return end

    yield make
    for end in made:
        end.close()


def received(sock, quiet=0.1):
    """Every datagram that reaches `sock` until it has been quiet a while."""
    out = []
    sock.settimeout(quiet)
    while True:
        try:
            out.append(sock.recv(4096))
        except TimeoutError:
            return out


def shard_frames(datagrams):
    return [d for d in datagrams if d[0] == 1]


def header(frame):
    return {"block": int.from_bytes(frame[1:5], "little"), "index": frame[5], "k": frame[6], "r": frame[7],
            "flags": frame[8], "tag": int.from_bytes(frame[9:13], "little"), "shard": frame[13:]}


def feedback(probe, peer, end, **fields):
    peer.sendto(probe.control_encode(fields), end.local_addr)


def pump_until(end, ready, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not ready():
        assert time.monotonic() < deadline
        end.pump()
        time.sleep(0.001)


def test_a_block_leaves_on_its_eighth_item_with_the_coders_parity(probe, half, peer):
    # No stall resend of the held block however slowly the test runs.
    end = half(stall_floor=60.0)
    items = [bytes([i]) * (10 + i) for i in range(8)]
    for item in items[:7]:
        end.send(item)
    first = received(peer)
    assert first and not shard_frames(first)
    status = probe.control_decode(first[0])
    assert status["session_tag"] == end.tag and end.tag % 2 == 1
    assert status["sender_status"] == bytes([0, 0, 1, 1, 1, 0])
    assert status["frame_counts"] == (1, 0)
    end.send(items[7])
    frames = [header(f) for f in shard_frames(received(peer))]
    assert [f["index"] for f in frames] == list(range(10))
    assert [f["flags"] for f in frames] == [0] * 8 + [1, 1]
    length = max(len(i) for i in items) + 2
    data = [f["shard"] for f in frames[:8]]
    assert data == [len(i).to_bytes(2, "little") + i + bytes(length - 2 - len(i)) for i in items]
    assert probe.rs_encode(8, 2, data) == [f["shard"] for f in frames[8:]]
    assert end.next_block == 1 and end.held == 1


def test_feedback_acknowledges_repairs_and_raises_parity(probe, half, peer):
    # No stall resend however slowly the test runs: only the NAK resends.
    end = half(stall_floor=60.0)
    for i in range(8 * 4):
        end.send(bytes([i]))
    received(peer)
    # Not this session's frame, then a NAK for shards 0 and 2 of block 3.
    feedback(probe, peer, end, session_tag=end.tag + 2, acked_below=4)
    feedback(probe, peer, end, session_tag=end.tag, acked_below=3, nak=(3, 0b101))
    pump_until(end, lambda: end.acked_below == 3)
    assert end.held == 1
    resent = [header(f) for f in shard_frames(received(peer))]
    assert [(f["block"], f["index"], f["flags"]) for f in resent] == [(3, 0, 4), (3, 2, 4)]
    feedback(probe, peer, end, session_tag=end.tag, path_summary=bytes([64, 0, 1, 0]))
    pump_until(end, lambda: end.r >= 4)
    assert end.levels[1] >= 2
    feedback(probe, peer, end, session_tag=end.tag, acked_below=4)
    pump_until(end, lambda: end.held == 0)


def test_a_challenge_naming_the_tag_is_answered_alone(probe, half, peer):
    end = half()
    end.send(b"x")
    received(peer)
    feedback(probe, peer, end, challenge=(end.tag ^ 2, 9))  # another session's
    feedback(probe, peer, end, challenge=(end.tag, 5))
    deadline = time.monotonic() + 120
    answers = []
    while not answers and time.monotonic() < deadline:
        end.pump()
        answers = [probe.control_decode(d) for d in received(peer, 0.01)]
        answers = [a for a in answers if a and "challenge_answer" in a]
    assert answers == [{"challenge_answer": (end.tag, 5)}]


def test_closing_sends_the_partial_block(probe, half, peer):
    end = half(stall_floor=60.0)
    for item in (b"a", b"bc", b"def"):
        end.send(item)
    received(peer)
    end.close()
    frames = [header(f) for f in shard_frames(received(peer))]
    assert [f["index"] for f in frames] == list(range(10))


@pytest.mark.parametrize("obs, levels", [
    ({}, (0, 0, 1)),
    ({"loss": 0.25}, (1, 3, 1)),
    ({"loss": 0.1, "burstiness": 0.2}, (2, 2, 3)),
    ({"loss": 1.0, "burstiness": 2.0}, (2, 6, 16)),
    ({"delay_trend": 0.1, "queueing_delay": 30.0}, (1, 1, 1)),
    ({"marks": 0.5}, (1, 2, 1)),
    ({"headroom_steps": 3}, (1, 2, 1)),
    ({"path_change": 0.6}, (1, 2, 1)),
])
def test_block_level_function(probe, obs, levels):
    assert probe.block_levels_for(**obs) == levels


def test_level_policy_hysteresis(probe):
    policy = probe.LevelPolicy()
    assert policy.name == "immediate-up-conservative-down"
    assert policy.decide(loss=0.25) == (1, 3, 1)  # up at once
    for _ in range(7):
        assert policy.decide(loss=0.1) == (1, 3, 1)
    assert policy.decide(loss=0.1) == (1, 2, 1)  # the eighth lower answer
    for _ in range(31):
        assert policy.decide() == (1, 2, 1)
    assert policy.decide() == (0, 0, 1)  # mode 0 only after 32
    with pytest.raises(TypeError):
        policy.decide(bogus=1.0)


def test_a_peer_that_never_acknowledges(probe, half):
    end = half(window_timeout=0.05)
    for i in range(256 * 8):
        end.send(bytes([i % 256]))
    assert end.next_block - end.acked_below == 256
    with pytest.raises(OSError, match="^the peer acknowledged no block in time$"):
        end.send(b"one more")


def test_the_window_wait_releases_the_interpreter(probe, peer):
    started, outcome, session = threading.Event(), [], {}

    def sender():  # the end is bound to the thread that makes it
        end = probe.BlockSenderEnd(peer.getsockname(), window_timeout=60.0)
        try:
            session.update(tag=end.tag, addr=end.local_addr)
            for i in range(256 * 8):
                end.send(bytes([i % 256]))
            started.set()
            end.send(b"waits")
            outcome.append("sent")
        except OSError as e:
            outcome.append(str(e))
        finally:
            end.close()

    t = threading.Thread(target=sender)
    t.start()
    assert started.wait(30)
    time.sleep(0.05)
    gc.collect()  # stops the world: it returns only while the sender is released
    waiting = not outcome
    # Then an acknowledgement makes room, and the waiting item goes out.
    peer.sendto(probe.control_encode({"session_tag": session["tag"], "acked_below": 256}), session["addr"])
    t.join(90)
    assert waiting and outcome == ["sent"]

"""The link's wire through the probe module: GF(2^8) and the Reed-Solomon
coder, varints and control frames, the datagram demultiplexer and the
network-events watcher."""

import itertools
import random

import pytest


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

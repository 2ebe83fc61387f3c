"""FrameRegion: the block pool, its refusals, its file, and processes and threads sharing it."""

import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "frames.bin")


@pytest.fixture
def frames(qz, path):
    return qz.FrameRegion(path, 64, 8)


def oserror(call, *args):
    with pytest.raises(OSError) as raised:
        call(*args)
    assert type(raised.value) is OSError
    return str(raised.value)


# ---------------------------------------------------------------- the pool

def test_blocks_are_handed_out_in_order_then_newest_freed_first(frames):
    assert [frames.allocate() for _ in range(9)] == [0, 1, 2, 3, 4, 5, 6, 7, None]
    assert frames.free(6) is None
    assert frames.allocate() == 6
    frames.free(3)
    frames.free(5)
    assert [frames.allocate(), frames.allocate(), frames.allocate()] == [5, 3, None]


def test_write_read_and_take(frames):
    payload = bytes(range(64))
    i = frames.write_new(payload)
    assert frames.read_block(i, 64) == payload
    frames.write_block(i, b"head")
    assert frames.read_block(i, 8) == b"head" + payload[4:8]
    assert frames.take_block(i, 10) == b"head" + payload[4:10]
    # the block is on the free list now: its first 4 bytes are the old head
    assert frames.read_block(i, 8) == struct.pack("<I", 0xFFFFFFFF) + payload[4:8]
    assert frames.allocate() == i


@pytest.mark.parametrize("call, args, text", [
    ("write_new", (b"x" * 65,), "the payload is longer than a block"),
    ("write_block", (0, b"x" * 65), "the payload is longer than a block"),
    ("read_block", (0, 65), "the length asked for is longer than a block"),
    ("take_block", (0, 65), "the length asked for is longer than a block"),
])
def test_lengths_past_a_block_are_refused_before_anything(frames, call, args, text):
    frames.allocate()
    with pytest.raises(ValueError) as raised:
        getattr(frames, call)(*args)
    assert str(raised.value) == text
    assert frames.allocate() == 1  # nothing taken, nothing given back


def test_a_payload_of_a_whole_block(frames):
    assert frames.write_new(b"\xee" * 64) == 0
    assert frames.read_block(0, 64) == b"\xee" * 64


def test_an_index_past_the_pool_touches_nothing(frames):
    assert frames.read_block(8, 4) == b""
    assert frames.take_block(2**32 - 1, 64) == b""
    assert frames.write_block(8, b"nowhere") is None
    assert frames.free(8) is None
    assert frames.allocate() == 0


def test_repeats_the_pool_can_tell_are_ignored(frames):
    frames.allocate()
    frames.free(5)  # never handed out
    frames.free(0)
    frames.free(0)  # already the first free block
    assert [frames.allocate(), frames.allocate()] == [0, 1]


def test_write_new_answers_none_when_exhausted(qz, path):
    frames = qz.FrameRegion(path, 8, 2)
    assert [frames.write_new(b"a"), frames.write_new(b"b"), frames.write_new(b"c")] == [0, 1, None]


@pytest.mark.parametrize("call, args, name, exc", [
    ("write_new", ("text",), "payload", TypeError),
    ("write_block", (0, bytearray(1)), "payload", TypeError),
    ("free", (-1,), "index", OverflowError),
    ("read_block", (2**32, 1), "index", OverflowError),
    ("take_block", (0, -1), "length", OverflowError),
])
def test_arguments_are_converted_first(frames, call, args, name, exc):
    with pytest.raises(exc) as raised:
        getattr(frames, call)(*args)
    assert raised.value.__notes__ == [f"while processing '{name}'"]
    assert frames.allocate() == 0


# ---------------------------------------------------------------- the file

@pytest.mark.parametrize("block_size, block_count", [(12, 8), (0, 8), (64, 0), (64, 2**32 - 1)])
def test_geometry_rule(qz, path, block_size, block_count):
    assert oserror(qz.FrameRegion, path, block_size, block_count) == "opening the frame region: LayoutMismatch"
    assert oserror(qz.FrameRegion.open, path, block_size, block_count) == \
        "attaching to the frame region: LayoutMismatch"
    assert not os.path.exists(path)


def test_the_largest_block_count_passes_the_rule(qz, path):
    assert oserror(qz.FrameRegion.open, path, 8, 2**32 - 2) == "attaching to the frame region: IoError(NotFound)"


def test_reattaching_and_other_geometries(qz, path, frames):
    frames.write_new(b"kept")
    again = qz.FrameRegion(path, 64, 8)
    opened = qz.FrameRegion.open(path, 64, 8)
    assert again.read_block(0, 4) == opened.read_block(0, 4) == b"kept"
    assert opened.allocate() == 1
    assert os.path.getsize(path) == 192 + 64 * 8
    for args in ((32, 8), (64, 4)):
        assert oserror(qz.FrameRegion, path, *args) == "opening the frame region: LayoutMismatch"
        assert oserror(qz.FrameRegion.open, path, *args) == "attaching to the frame region: LayoutMismatch"


def test_opening_failures(qz, path, tmp_path):
    assert oserror(qz.FrameRegion.open, path, 8, 8) == "attaching to the frame region: IoError(NotFound)"
    assert oserror(qz.FrameRegion, str(tmp_path / "a\0b"), 8, 8) == \
        "opening the frame region: IoError(InvalidInput)"
    with open(path, "wb") as f:
        f.write(bytes(100))
    assert oserror(qz.FrameRegion.open, path, 8, 8) == "attaching to the frame region: LayoutMismatch"


@pytest.mark.parametrize("magic", [1, 2])
def test_open_refuses_a_region_not_ready_at_once(qz, path, magic):
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", magic) + bytes(192 + 64 - 8))
    started = time.monotonic()
    assert oserror(qz.FrameRegion.open, path, 8, 8) == "attaching to the frame region: LayoutMismatch"
    if magic == 2:  # neither 0, 1 nor the tag: the constructor does not wait either
        assert oserror(qz.FrameRegion, path, 8, 8) == "opening the frame region: LayoutMismatch"
    assert time.monotonic() - started < 1


def test_a_damaged_free_list_is_refused_when_taking(qz, path, frames):
    frames.allocate()
    frames.free(0)
    with open(path, "r+b") as f:
        f.seek(192)
        f.write(struct.pack("<I", 77))  # block 0's link, past the pool
    assert oserror(frames.allocate) == "taking a block: LayoutMismatch"
    assert oserror(frames.write_new, b"x") == "taking a block: LayoutMismatch"


def test_getters_repr_and_context_manager(qz, path):
    with qz.FrameRegion(path, 64, 8) as frames:
        assert (frames.block_size, frames.block_count) == (64, 8)
        assert repr(frames) == "<quenzal.FrameRegion 8 blocks of 64 bytes>"
        frames.write_new(b"stays")
    assert frames.__exit__(None, None, None) is False
    assert qz.FrameRegion.open(path, 64, 8).read_block(0, 5) == b"stays"


# ---------------------------------------------------------------- processes

STARTER = """
import sys, _quenzal as qz
path, block_size = sys.argv[1], int(sys.argv[2])
try:
    qz.FrameRegion(path, block_size, 16)
    print("ok")
except OSError as e:
    print(e)
"""


def test_processes_constructing_at_once_agree_on_one_geometry(path):
    procs = [subprocess.Popen([sys.executable, "-c", STARTER, path, "64"], stdout=subprocess.PIPE, text=True)
             for _ in range(4)]
    assert [p.communicate(timeout=60)[0].strip() for p in procs] == ["ok"] * 4
    late = subprocess.run([sys.executable, "-c", STARTER, path, "32"], capture_output=True, text=True, timeout=60)
    assert late.stdout.strip() == "opening the frame region: LayoutMismatch"


WORKER = textwrap.dedent("""
    import struct, sys, threading, _quenzal as qz
    path, me, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    frames = qz.FrameRegion(path, 64, 64)
    bad = []
    def work(t):
        stamp = struct.pack("<QQ", me, t)
        i = 0
        while rounds < 0 or i < rounds:
            held = [frames.write_new(bytes(8) + stamp) for _ in range(3)]
            for b in held:
                if b is not None:
                    if frames.read_block(b, 24)[8:] != stamp:
                        bad.append(b)
                    frames.free(b)
            i += 1
            if i == 50:
                print("running", flush=True)
    threads = [threading.Thread(target=work, args=(t,)) for t in range(3)]
    for t in threads: t.start()
    for t in threads: t.join()
    print("bad" if bad else "clean", flush=True)
""")


def test_processes_and_threads_never_share_a_block_and_a_kill_loses_only_its_own(qz, path):
    frames = qz.FrameRegion(path, 64, 64)
    doomed = subprocess.Popen([sys.executable, "-c", WORKER, path, "99", "-1"], stdout=subprocess.PIPE, text=True)
    assert doomed.stdout.readline().strip() == "running"
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, path, str(p), "3000"], stdout=subprocess.PIPE,
                                text=True) for p in range(3)]
    time.sleep(0.2)
    doomed.send_signal(signal.SIGKILL)
    doomed.wait(timeout=30)
    doomed.stdout.close()
    for w in workers:
        out, _ = w.communicate(timeout=120)
        assert out.split()[-1] == "clean"
    taken = []
    while (b := frames.allocate()) is not None:
        taken.append(b)
    assert len(set(taken)) == len(taken)
    assert 64 - len(taken) <= 3 * 4  # at most what the dead threads held or were taking

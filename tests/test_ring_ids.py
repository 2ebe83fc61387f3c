"""Producer ids and consumer slots of the ring families (Ring, CapacityRing,
LocaleRing): given back when the handle that registered them goes, never by
a forked child's copy of it."""

import json
import os
import struct

import pytest

from helpers import run

FAMILIES = ["Ring", "CapacityRing", "LocaleRing"]


def lane_files(path):
    folder, base = os.path.split(path)
    return sorted(n for n in os.listdir(folder) if n.startswith(base) and ".mpsc." in n)


def shared(qz, family, path):
    """A ring of `family` at `path` whose items go through files or shared
    memory (a LocaleRing starts in this process's private memory)."""
    ring = getattr(qz, family)(path, 32)
    if family == "LocaleRing":
        ring.migrate_to("file")
    return ring


OPEN_SEND_DROP = """
import json, struct, sys, _quenzal
family = getattr(_quenzal, sys.argv[1])
ids = []
for i in range(int(sys.argv[3])):
    ring = family.open(sys.argv[2], 32)
    p, c = ring.register_producer(), ring.register_consumer()
    assert ring.send(p, struct.pack("<Q", i))
    ids.append((p, c))
    del ring
print(json.dumps(ids))
"""


@pytest.mark.parametrize("family", FAMILIES)
def test_a_process_that_opens_registers_and_drops_again_and_again_takes_the_same_ids(qz, ring_path, family):
    # No other handle of the ring in that process: each drop gives its ids
    # back, so each open takes the same ones and makes no lane; what each
    # sent stays for the consumer.
    ring = shared(qz, family, ring_path)
    c = ring.register_consumer()
    lanes = lane_files(ring_path)
    n = 20
    done = run(OPEN_SEND_DROP, family, ring_path, n)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [[0, 1]] * n
    assert lane_files(ring_path) == lanes
    assert [struct.unpack_from("<Q", x)[0] for x in ring.recv_many(c, 64)] == list(range(n))
    assert ring.register_producer() == 0


FORKED = """
import gc, os, sys, _quenzal
family, path, leaving = getattr(_quenzal, sys.argv[1]), sys.argv[2], sys.argv[3]
ring = family(path, 8)
if sys.argv[1] == "LocaleRing":
    ring.migrate_to("file")
if sys.argv[1] == "CapacityRing":
    ring.morph_to(16)
    ring.prewarm(32)
p, c = ring.register_producer(), ring.register_consumer()
folder, base = os.path.split(path)
names = lambda: sorted(n for n in os.listdir(folder) if n.startswith(base))
before = names()
child = os.fork()
if child == 0:
    if leaving == "drop":
        del ring
        gc.collect()
        os._exit(0)
    sys.exit(0)  # the interpreter's end drops the copy
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0
assert names() == before, (before, names())
# The parent's ids are still its own: another handle takes the next ones.
other = family.open(path, 8)
assert (other.register_producer(), other.register_consumer()) == (p + 1, c + 1)
assert ring.send(p, b"still mine")
assert ring.recv(c)[:10] == b"still mine"
print("ok")
"""


@pytest.mark.parametrize("leaving", ["drop", "exit"])
@pytest.mark.parametrize("family", FAMILIES)
def test_a_forked_childs_copy_gives_back_no_id_and_removes_no_file(ring_path, family, leaving):
    done = run(FORKED, family, ring_path, leaving)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr

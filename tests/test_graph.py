"""Graph: a directed graph of numbered nodes and edges in two shared files."""

import mmap
import os
import pathlib
import random
import signal
import struct
import threading

import pytest

from helpers import released_together, run, spawn


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "g")


def whole(g):
    """Every list walks exactly its out-degree edges, no edge is in two
    lists, and the edge count is the sum of the out-degrees. Answers the
    lists by source."""
    lists = {n: g.neighbors(n) for n in range(g.node_count)}
    for n, edges in lists.items():
        assert len(edges) == g.out_degree(n), n
    numbers = [e for edges in lists.values() for e, _, _ in edges]
    assert len(numbers) == len(set(numbers))
    assert g.edge_count == len(numbers)
    return lists


@pytest.mark.parametrize("max_nodes", [4, 5])
def test_numbers_lists_and_removals(qz, path, max_nodes):
    g = qz.Graph(path, max_nodes, 4)
    assert repr(g) == "<quenzal.Graph 0 nodes, 0 edges>"
    assert g.add_nodes([]) == [] and g.add_edges([]) == []
    assert g.add_nodes([10, 11]) == [0, 1] and g.add_node(12) == 2
    assert (g.node_count, g.node_value(2), g.max_nodes, g.max_edges) == (3, 12, max_nodes, 4)
    assert g.add_edge(0, 1, 7) == 0 and g.add_edges([(0, 2, 8)]) == [1]
    assert g.neighbors(0) == [(1, 2, 8), (0, 1, 7)] and g.out_degree(0) == 2
    assert repr(g) == "<quenzal.Graph 3 nodes, 2 edges>"
    assert g.remove_edge(0, 0) == 7
    assert g.neighbors(0) == [(1, 2, 8)] and g.out_degree(0) == 1
    assert g.add_edge(0, 1, 9) == 0  # the freed number comes back first
    assert g.remove_edge(0, 0) == 9 and g.neighbors(0) == [(1, 2, 8)]
    assert g.add_edge(1, 2, 5) == 0
    assert g.remove_edge(0, 0) is None  # node 1's edge
    assert g.remove_edge(2, 0) is None and g.out_degree(2) == 0
    assert g.remove_edge(0, 1) == 8 and g.neighbors(0) == []
    assert g.out_degree(0) == 0
    whole(g)


def test_numbers_that_name_no_node(qz, path):
    g = qz.Graph(path, 4, 4)
    g.add_nodes([1, 2])
    for n in (2, 3, 4, 0xFFFFFFFF):  # never handed out, or out of range
        assert g.node_value(n) is None and g.out_degree(n) is None
        assert g.neighbors(n) == [] and g.remove_edge(n, 0) is None
        for source, target in ((0, n), (n, 0)):
            with pytest.raises(OSError) as raised:
                g.add_edge(source, target, 1)
            assert str(raised.value) == "adding an edge: InvalidNode"
    assert g.edge_count == 0 and g.remove_edge(0, 0xFFFFFFFF) is None


def test_full_files_change_nothing(qz, path):
    g = qz.Graph(path, 2, 2)
    g.add_nodes([0, 0])
    with pytest.raises(OSError) as raised:
        g.add_node(0)
    assert str(raised.value) == "adding a node: Region(Full)"
    with pytest.raises(OSError) as raised:
        g.add_edges([(0, 1, 1), (0, 1, 2), (0, 1, 3)])
    assert str(raised.value) == "adding an edge: Region(Full)"
    assert g.neighbors(0) == [(1, 1, 2), (0, 1, 1)] and g.edge_count == 2
    with pytest.raises(OSError) as raised:
        g.add_nodes([5])
    assert str(raised.value) == "adding a node: Region(Full)"


def test_batches_are_converted_and_checked_whole_before_anything(qz, path):
    g = qz.Graph(path, 4, 8)
    g.add_nodes([0] * 4)
    with pytest.raises(OSError) as raised:
        g.add_edges([(0, 2, 7), (0, 99, 6), (0, 3, 8)])
    assert str(raised.value) == "adding an edge: InvalidNode"
    assert g.edge_count == 0 and g.neighbors(0) == []
    g.add_edge(0, 1, 5)
    for bad in ("abc", [(0, 1, 5), (0, 1)], [(0, 1, 5), [0, 1, 2]], [(0, 1, 5), (0, 1, -1)],
                [(0, 1, 5), (1 << 32, 1, 0)], 7):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            g.add_edges(bad)
    assert g.edge_count == 1  # nothing of a refused batch was added
    with pytest.raises(OverflowError):
        g.add_nodes([1, 1 << 64])
    assert g.node_count == 4


@pytest.mark.parametrize("make, error, message", [
    (lambda qz, p: qz.Graph(p, 0, 5), ValueError, "a graph holds at least one node and one edge"),
    (lambda qz, p: qz.Graph(p, 5, 0), ValueError, "a graph holds at least one node and one edge"),
    (lambda qz, p: qz.Graph(p, 1073741808, 1), ValueError,
     "a graph holds at most 1073741807 nodes and 1073741807 edges"),
    (lambda qz, p: qz.Graph(p, 1, 1 << 63), ValueError,
     "a graph holds at most 1073741807 nodes and 1073741807 edges"),
    (lambda qz, p: qz.Graph(p, 1 << 64, 1), OverflowError, None),
    (lambda qz, p: qz.Graph("/", 1, 1), ValueError, "/ does not name a region file"),
    (lambda qz, p: qz.Graph.open(p + "/..", 1, 1), ValueError, None),
    (lambda qz, p: qz.Graph(p + "\0x", 1, 1), OSError, "opening the graph: Region(IoError(InvalidInput))"),
    (lambda qz, p: qz.Graph.open(p, 1, 1), OSError, "attaching to the graph: Region(IoError(NotFound))"),
    (lambda qz, p: qz.Graph(3, 1, 1), TypeError, None),
])
def test_refusals_make_no_file(qz, path, make, error, message):
    with pytest.raises(error) as raised:
        make(qz, path)
    if message is not None:
        assert str(raised.value) == message
    assert os.listdir(os.path.dirname(path)) == []


@pytest.mark.parametrize("call", [
    lambda g: g.node_value(1 << 32), lambda g: g.neighbors(-1), lambda g: g.add_edge(0, 0, 1 << 64),
    lambda g: g.remove_edge(0, 1 << 32), lambda g: g.out_degree("0"),
])
def test_numbers_that_do_not_fit_are_refused_by_conversion(qz, path, call):
    g = qz.Graph(path, 2, 2)
    g.add_node(0)
    with pytest.raises((OverflowError, TypeError)):
        call(g)


def test_files_sizes_and_attaching(qz, path, tmp_path):
    with qz.Graph(pathlib.Path(path), 5, 8) as g:  # a path-like works too
        g.add_node(0x1122334455667788)
    assert sorted(os.listdir(tmp_path)) == ["g.edges.bin", "g.nodes.bin"]
    assert os.path.getsize(path + ".nodes.bin") == 64 + 20 * 5
    assert os.path.getsize(path + ".edges.bin") == 64 + 20 * 8
    assert qz.Graph.open(path, 5, 8).node_value(0) == 0x1122334455667788
    for sizes in ((4, 8), (5, 9), (0, 8), (1073741808, 8)):
        with pytest.raises(OSError) as raised:
            qz.Graph.open(path, *sizes)
        assert str(raised.value) == "attaching to the graph: Region(LayoutMismatch)"
    with pytest.raises(OSError) as raised:
        qz.Graph(path, 5, 9)
    assert str(raised.value) == "opening the graph: Region(LayoutMismatch)"


def test_an_exception_leaves_the_with_block_and_the_graph(qz, path):
    with pytest.raises(KeyError):
        with qz.Graph(path, 4, 4) as g:
            g.add_nodes([1, 2])
            g.add_edge(0, 1, 3)
            raise KeyError("out")
    again = qz.Graph.open(path, 4, 4)
    assert again.neighbors(0) == [(0, 1, 3)]
    assert again.flush() is None and again.flush_async() is None


def test_observation_counts_each_call(qz, path):
    g = qz.Graph(path, 4, 4)
    with g.observe() as reg:
        g.add_nodes([1, 2])
        g.add_edges([(0, 1, 1), (0, 1, 2)])
        with pytest.raises(OSError):
            g.add_edge(0, 9, 1)
        g.neighbors(0)
        g.neighbors(9)
        g.remove_edge(0, 0)
        g.remove_edge(0, 0)
        g.node_value(0)
        qz.sidecar_scan_now()
        stats = reg.stats()
    assert stats.op_kind_counts[:5] == [0, 2, 3, 2, 2]


# ---------------------------------------------------------------- processes

def churn(path, max_nodes, p, go, out):
    import _quenzal as qz
    g = qz.Graph.open(path, max_nodes, 4096)
    wrong = []

    def work(t):
        rng = random.Random(p * 10 + t)
        mine = []
        for i in range(400):
            source = rng.randrange(3)
            value = (p << 40) | (t << 32) | i
            mine.append((source, g.add_edge(source, (source + 1) % 3, value), value))
            if rng.random() < 0.4:
                s, e, v = mine.pop(rng.randrange(len(mine)))
                if g.remove_edge(s, e) != v:
                    wrong.append((s, e, v))
            g.neighbors(source)
        out.put(("kept", [v for _, _, v in mine]))

    go.wait()
    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    out.put(("wrong", wrong))


@pytest.mark.parametrize("max_nodes", [4, 5])
def test_processes_and_threads_add_and_remove_on_few_nodes(qz, path, max_nodes):
    g = qz.Graph(path, max_nodes, 4096)
    g.add_nodes([0, 0, 0])
    kept, wrong = [], []
    for kind, items in released_together(churn, [(path, max_nodes, p) for p in range(4)], answers=4 * 4 + 4):
        (kept if kind == "kept" else wrong).extend(items)
    assert wrong == []
    lists = whole(g)
    listed = sorted(v for edges in lists.values() for _, _, v in edges)
    assert listed == sorted(kept)


VICTIM = """
import sys, time, _quenzal as qz
g = qz.Graph.open(sys.argv[1], int(sys.argv[2]), 64)
print("go", flush=True)
end = time.monotonic() + 300  # killed long before
while time.monotonic() < end:
    e = g.add_edge(1, 0, 7)
    g.remove_edge(1, e)
"""


@pytest.mark.parametrize("max_nodes", [4, 5])
def test_killed_writers_leave_whole_lists(qz, path, max_nodes):
    g = qz.Graph(path, max_nodes, 64)
    g.add_nodes([0, 0])
    rng = random.Random(max_nodes)
    victims = 6
    for _ in range(victims):
        p = spawn(VICTIM, path, max_nodes)
        try:
            assert p.stdout.readline().strip() == "go"
            for _ in range(rng.randrange(200)):  # the survivor goes on meanwhile
                g.remove_edge(1, g.add_edge(1, 0, 1))
        finally:  # a failure above leaves no victim writing on
            p.send_signal(signal.SIGKILL)
            p.wait()
        assert g.remove_edge(1, g.add_edge(1, 0, 2)) == 2  # takes a dead writer's lock over
    lists = {n: g.neighbors(n) for n in range(2)}
    assert len(lists[1]) == g.out_degree(1) <= victims  # a victim's last add may stay
    assert all(value == 7 for _, _, value in lists[1])
    # A slot per victim at most is lost (taken, or given back, when it died).
    assert len(lists[1]) <= g.edge_count <= len(lists[1]) + victims


HOLDER_TIMED_OUT = """
import sys, _quenzal as qz
g = qz.Graph.open(sys.argv[1], 5, 8)
for call in (lambda: g.remove_edge(0, 0), lambda: g.add_edge(0, 0, 1)):
    try:
        call()
    except OSError as e:
        print(e)
"""


def test_a_live_holder_of_the_writer_lock_times_waits_out(qz, path):
    g = qz.Graph(path, 5, 8)  # an odd node count: adds take the lock too
    g.add_node(0)
    g.add_edge(0, 0, 9)
    holder = spawn("import time; time.sleep(60)")
    try:
        with open(path + ".nodes.bin", "r+b") as f, mmap.mmap(f.fileno(), 64) as m:
            m[48:52] = struct.pack("<I", holder.pid)  # the lock word, held by a live process
            done = run(HOLDER_TIMED_OUT, path, timeout=60, env={"QUENZAL_WAIT_BOUND_MS": "50"})
            assert done.stdout.splitlines() == ["removing an edge: IoError(TimedOut)",
                                                "adding an edge: IoError(TimedOut)"]
    finally:
        holder.kill()
        holder.wait()
    assert g.remove_edge(0, 0) == 9  # the holder is gone: its lock is taken over
    assert g.edge_count == 0 and g.neighbors(0) == []

"""Graph against what a Python user would otherwise keep a directed graph in:
networkx `DiGraph` and rustworkx `PyDiGraph` (one process, in memory),
sqlite3 (an edge table indexed on its source, WAL, on /dev/shm) and, across
processes, a `multiprocessing.Manager().dict()` of neighbour lists.

--nodes nodes and --edges edges between random nodes, each edge carrying an
integer, added in one batch (`add_nodes`, `add_edges`; `add_weighted_edges_from`,
`add_edges_from`, `executemany` in one transaction); then `neighbors` of
--lookups random nodes, each answer a list of (target, value) pairs or more;
then --walks two-hop walks (the neighbours of every neighbour of a random
node). Across processes: 4 processes each read the neighbours of random
nodes (--remote calls each; the Manager fewer). Best of --runs, ours and the
peers interleaved run by run.

    python bench/bench_graph.py [--nodes N] [--edges N] [--lookups N] [--walks N] [--runs N]
"""

import os
import random
import shutil
import sqlite3
import tempfile
import time

import harness

PROCESSES = 4


def scratch():
    return tempfile.mkdtemp(prefix="bench-graph-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def workload(nodes, edges, lookups, walks):
    rng = random.Random(7)
    triples = [(rng.randrange(nodes), rng.randrange(nodes), i) for i in range(edges)]
    return triples, [rng.randrange(nodes) for _ in range(lookups)], [rng.randrange(nodes) for _ in range(walks)]


def timed(build, neighbors, two_hop, triples, lookups, walks):
    """(edges added/s, neighbour lists/s, two-hop walks/s)."""
    a = time.perf_counter()
    build(triples)
    b = time.perf_counter()
    for n in lookups:
        neighbors(n)
    c = time.perf_counter()
    for n in walks:
        two_hop(n)
    d = time.perf_counter()
    return len(triples) / (b - a), len(lookups) / (c - b), len(walks) / (d - c)


def ours(nodes, edges, lookups, walks, start):
    import _quenzal
    where = scratch()
    try:
        g = _quenzal.Graph(os.path.join(where, "g"), nodes, edges)
        g.add_nodes(range(nodes))
        triples, look, walk = workload(nodes, edges, lookups, walks)
        start()

        def two_hop(n):
            for _, t, _ in g.neighbors(n):
                g.neighbors(t)

        return timed(g.add_edges, g.neighbors, two_hop, triples, look, walk)
    finally:
        shutil.rmtree(where)


def nx(nodes, edges, lookups, walks, start):
    import networkx
    g = networkx.DiGraph()
    g.add_nodes_from(range(nodes))
    triples, look, walk = workload(nodes, edges, lookups, walks)
    start()

    def neighbors(n):
        return [(t, d["value"]) for t, d in g._adj[n].items()]

    def two_hop(n):
        for t in g._adj[n]:
            neighbors(t)

    return timed(lambda es: g.add_weighted_edges_from(es, weight="value"), neighbors, two_hop, triples, look, walk)


def rx(nodes, edges, lookups, walks, start):
    import rustworkx
    g = rustworkx.PyDiGraph(multigraph=True)
    g.add_nodes_from(range(nodes))
    triples, look, walk = workload(nodes, edges, lookups, walks)
    start()

    def two_hop(n):
        for _, t, _ in g.out_edges(n):
            g.out_edges(t)

    return timed(g.add_edges_from, g.out_edges, two_hop, triples, look, walk)


def lite(nodes, edges, lookups, walks, start):
    where = scratch()
    try:
        db = sqlite3.connect(os.path.join(where, "g.db"), isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=OFF")
        db.execute("CREATE TABLE e (src INTEGER, dst INTEGER, val INTEGER)")
        db.execute("CREATE INDEX e_src ON e(src)")
        triples, look, walk = workload(nodes, edges, lookups, walks)
        start()

        def build(es):
            db.execute("BEGIN")
            db.executemany("INSERT INTO e VALUES (?, ?, ?)", es)
            db.execute("COMMIT")

        def neighbors(n):
            return db.execute("SELECT rowid, dst, val FROM e WHERE src = ?", (n,)).fetchall()

        def two_hop(n):
            for _, t, _ in neighbors(n):
                neighbors(t)

        return timed(build, neighbors, two_hop, triples, look, walk)
    finally:
        shutil.rmtree(where)


# ---------------------------------------------------------------- across processes

def remote_ours(path, nodes, edges, calls, seed, start):
    import _quenzal
    g = _quenzal.Graph.open(path, nodes, edges)
    look = [random.Random(seed).randrange(nodes) for _ in range(calls)]
    start()
    a = time.perf_counter()
    for n in look:
        g.neighbors(n)
    return a, time.perf_counter()


def remote_manager(shared, nodes, calls, seed, start):
    look = [random.Random(seed).randrange(nodes) for _ in range(calls)]
    start()
    a = time.perf_counter()
    for n in look:
        shared[n]
    return a, time.perf_counter()


def main():
    args = harness.parse(harness.parser(__doc__, nodes=100_000, edges=1_000_000, lookups=100_000, walks=10_000,
                                        remote=100_000, manager_remote=3_000))
    sizes = (args.nodes, args.edges, args.lookups, args.walks)
    one = harness.side_by_side({
        "ours": lambda: harness.together([(ours, sizes)]).values[0],
        "networkx": lambda: harness.together([(nx, sizes)]).values[0],
        "rustworkx": lambda: harness.together([(rx, sizes)]).values[0],
        "sqlite3": lambda: harness.together([(lite, sizes)]).values[0],
    })
    for name in ("networkx", "rustworkx"):
        if harness.missing(name):
            one[name] = harness.missing(name)

    def pick(name, k):
        v = one[name]
        return v if harness.unavailable(v) else v[k]

    table = harness.Table(f"Graph, {args.nodes:,} nodes and {args.edges:,} edges, one process", "calls/s")
    table.row("add_edges, edges per second", pick("ours", 0), "networkx DiGraph", pick("networkx", 0), goal=3)
    table.row("add_edges, edges per second", pick("ours", 0), "rustworkx PyDiGraph", pick("rustworkx", 0))
    table.row("add_edges, edges per second", pick("ours", 0), "sqlite3 executemany", pick("sqlite3", 0))
    for k, what in ((1, "neighbors of a random node"), (2, "two-hop walk")):
        table.row(what, pick("ours", k), "networkx DiGraph", pick("networkx", k), goal=0.5)
        table.row(what, pick("ours", k), "rustworkx PyDiGraph", pick("rustworkx", k))
        table.row(what, pick("ours", k), "sqlite3 indexed on source", pick("sqlite3", k), goal=10)
    table.show()

    # Across processes: one graph, read by 4 processes at once.
    where = scratch()
    try:
        import _quenzal
        path = os.path.join(where, "g")
        g = _quenzal.Graph(path, args.nodes, args.edges)
        g.add_nodes(range(args.nodes))
        triples, _, _ = workload(args.nodes, args.edges, 0, 0)
        g.add_edges(triples)
        lists = {}
        for s, t, v in triples:
            lists.setdefault(s, []).append((t, v))
        with harness.context().Manager() as manager:
            shared = manager.dict()
            shared.update(lists)
            del lists

            def ours_remote():
                run = harness.together([(remote_ours, (path, args.nodes, args.edges, args.remote, p))
                                        for p in range(PROCESSES)])
                return harness.rate_over(PROCESSES * args.remote, run.values)

            def manager_remote():
                run = harness.together([(remote_manager, (shared, args.nodes, args.manager_remote, p))
                                        for p in range(PROCESSES)])
                return harness.rate_over(PROCESSES * args.manager_remote, run.values)

            best = harness.side_by_side({"ours": ours_remote, "manager": manager_remote})
        table = harness.Table(f"Graph, neighbours read by {PROCESSES} processes at once", "calls/s")
        table.row("neighbors of a random node", best["ours"], "Manager().dict() of lists", best["manager"], goal=50)
        table.show()
    finally:
        shutil.rmtree(where)


if __name__ == "__main__":
    main()

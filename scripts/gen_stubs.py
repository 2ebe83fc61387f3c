"""Writes python/_quenzal.pyi from the built module.

    .venv/bin/python scripts/gen_stubs.py [--check]

Every class, method, getter, static method and function of `_quenzal`, with
the parameters its text signature gives (names, order, defaults, keywords),
and the types the tables below give them:

- MEMBERS, class by class, and FUNCTIONS: each member's parameter and result
  types, as its docstring states them, written `name(param: type, ...) ->
  type` for a callable and `name: type` for a getter;
- COMMON: the members many classes share (`observe`, `__enter__`, `flush`,
  `capacity`...), wherever a class's own entry does not name them;
- PARAMS: a parameter's type by its name (a `timeout` is a float or None...),
  wherever neither names it.

A parameter or result none of them types is written unannotated and named on
standard error, and so is an entry that names a member or parameter the module
does not have: mypy --strict on the stub (./run test) refuses the first. Rerun
it when a class lands or changes; `--check` answers 1 when the file on disk
differs from what it would write. ./run test also checks the stub against the
module with mypy's stubtest. The package installs the file as the stub-only
package `_quenzal-stubs` (cmake/module.cmake), where type checkers look.
"""

import pathlib
import re
import sys

import _quenzal

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "python" / "_quenzal.pyi"

PATH_LIKE = "str | PathLike[str]"
POLICY = "Callable[[InstanceStats, int], int | None] | None"

# Parameter names and the types they stand for, wherever an entry does not
# type them. A default of None adds "| None".
PARAMS = {
    "path": "str", "directory": "str", "epochs_path": "str", "capacity": "int", "element_size": "int",
    "alignment": "int", "slot_size": "int", "block_size": "int", "block_count": "int", "tag": "int",
    "item": "bytes", "items": "Sequence[bytes]", "data": "bytes", "payload": "bytes", "value": "bytes",
    "values": "Sequence[bytes]", "item_len": "int", "max_items": "int", "index": "int", "timeout": "float | None",
    "pid": "int | None", "slot": "int", "epoch": "int", "producer": "int", "consumer": "int",
    "max_producers": "int", "max_consumers": "int", "readers": "int", "senders": "int", "thieves": "int",
    "managed": "bool", "stamped": "bool", "scan_interval_us": "int | None", "policy": POLICY,
    "key_size": "int", "value_size": "int", "key": "bytes", "keys": "Sequence[bytes]", "max_pins": "int",
    "order": "str", "grace_epochs": "int", "version": "int", "born": "int", "died": "int",
    "participants": "int", "value_bytes": "int", "max_holders": "int", "keep_on_last": "bool",
    "max_item_size": "int", "code": "str | None", "local": "tuple[str, int]", "peer": "tuple[str, int]",
    "n": "int", "count": "int", "start": "int", "length": "int", "offset": "int", "mode": "str",
    "locale": "str", "current": "str", "microseconds": "float", "other": "Self",
}

# The classes whose `path` also takes a path object (os.PathLike); the others
# take a str only.
PATH_LIKE_CLASSES = {
    "AdaptiveQueue", "Atomic", "BTreeMap", "Cell", "Channel", "EpochBarrier", "Graph", "HashMap", "Heartbeat",
    "HolderTable", "KvMap", "LazyValue", "LeaderElection", "LruCache", "OwnerLease", "RateLimiter", "SharedArc",
    "TopologyMap",
}

# Members many classes share, wherever a class's entry does not name them;
# `{cls}` stands for the class.
COMMON = """
    __enter__() -> Self
    __exit__(_args: object) -> Literal[False]
    observe() -> Registration
    flush() -> None
    flush_async() -> None
    release() -> None
    open() -> {cls}
    pop() -> bytes | None
    pop_many() -> list[bytes]
    push() -> bool
    push_many() -> int
    push_buffer() -> int
    recv() -> bytes | None
    recv_for() -> bytes | None
    recv_many() -> list[bytes]
    send() -> bool
    send_for() -> bool
    send_many() -> int
    steal() -> bytes | None
    steal_many() -> list[bytes]
    register_consumer() -> int
    register_producer() -> int
    set_ordering_mode() -> None
    clear() -> None
    set() -> None
    contains() -> bool
    contains_many() -> list[bool]
    capacity: int
    element_size: int
    value_size: int
    key_size: int
    payload_size: int
    approx_len: int
    held: bool
    epoch: int
    writable: bool
    managed: bool
    stamped: bool
"""

# Entries several classes share.
WORD_READS = """
    get(key: int) -> int | None
    get_many(keys: Sequence[int]) -> list[int | None]
"""
WORD_WRITES = """
    insert(key: int, value: int) -> int | None
    insert_at(key: int, value: int) -> int | None
    insert_many(entries: Sequence[tuple[int, int]]) -> list[int | None]
    remove(key: int) -> int | None
    remove_at(key: int) -> int | None
"""
PIN_SCANS = """
    scan(low: int | None, high: int | None, limit: int) -> list[tuple[int, int]]
    scan_from(low: int | None, high: int | None, limit: int) -> tuple[list[tuple[int, int]], int | None]
"""
REORDERED = """
    flush() -> tuple[bytes, int] | None
    flush_all() -> list[tuple[bytes, int]]
    corrections: int
"""
QOS_SETTINGS = """
    durability: str
    keep_last: int | None
    max_latency: float
    ordering: str
    reliability: str
"""
SENS_END = """
    code: Literal["rlc", "rs"]
    local_addr: tuple[str, int]
    max_item_size: int
    switches: int
"""

# Each class's members: "name(param: type, ...) -> type" for a method or
# static method, "name: type" for a getter. A parameter not named takes its
# type from PARAMS; a dunder method not named takes SPECIALS' line.
MEMBERS = {
    "Adaptive": """
        record(op_kind: int, latency_ticks: int, contended: bool, empty: bool) -> bool
        set_tag(tag: int) -> None
        tag: int
    """,
    "AdaptiveQueue": """
        __init__(ordering: str, auto_order: float | None)
        change_shape_to(shape: str) -> None
        maybe_change_shape() -> Literal["ring", "work_stealing"] | None
        inversions: int
        ordering: Literal["per_producer", "global_fifo"]
        shape: Literal["ring", "work_stealing"]
        shape_generation: int
        traffic: tuple[float, float]
    """,
    "Arena": """
        __init__(capacity_bytes: int)
        get(reference: int) -> str
        get_bytes(reference: int) -> bytes
        get_many(references: Sequence[int]) -> list[str]
        intern(value: str) -> int | None
        intern_bytes(value: bytes) -> int | None
        intern_many(values: Sequence[str]) -> list[int]
        open(capacity_bytes: int) -> Arena
        open_read_only(capacity_bytes: int) -> Arena
        capacity_bytes: int
        remaining_bytes: int
        used_bytes: int
    """,
    "Atomic": """
        __init__(init: int)
        load() -> int
        store(value: int) -> None
        fetch_add(value: int) -> int
        fetch_sub(value: int) -> int
        fetch_or(value: int) -> int
        fetch_and(value: int) -> int
        fetch_xor(value: int) -> int
        fetch_add_many(value: int) -> int
        swap(value: int) -> int
        compare_exchange(expected: int, new: int) -> int
    """,
    "BTreeMap": """
        __contains__(key: bytes) -> bool
        first() -> tuple[bytes, bytes] | None
        last() -> tuple[bytes, bytes] | None
        get() -> bytes | None
        insert() -> bytes | None
        insert_many(pairs: Sequence[tuple[bytes, bytes]]) -> int
        remove() -> bytes | None
        nodes: int
    """,
    "BitVec": """
        __init__(capacity_bits: int)
        __getitem__(key: int) -> bool
        clear() -> bool
        get() -> bool
        set() -> bool
        toggle() -> bool
        set_range(lo: int, hi: int) -> None
        open(capacity_bits: int) -> BitVec
        capacity_bits: int
    """,
    "BlockedBloomFilter": """
        __init__(bits: int, hashes: int)
        __contains__(key: bytes) -> bool
        insert() -> None
        insert_many() -> int
        reset() -> BlockedBloomFilter
        suggest(items: int, false_positive_rate: float) -> tuple[int, int]
        blocks: int
        hashes: int
    """,
    "BloomFilter": """
        __init__(n_bits: int, n_hashes: int)
        __contains__(key: bytes) -> bool
        insert() -> None
        insert_many() -> None
        open(n_bits: int, n_hashes: int) -> BloomFilter
        suggest_config(n_items: int, false_positive_rate: float) -> tuple[int, int]
        false_positive_rate: float
        n_bits: int
        n_hashes: int
    """,
    "BroadcastRing": """
        lag() -> int | None
        unregister_consumer() -> None
        wait_for_consumers(want: int, timeout: float) -> int
        active_consumers: int
        producer_position: int
    """,
    "Capacity": """
        __init__(probe_bytes: int)
        observe_pair(arrived_microseconds: float) -> None
        observe_train(arrived_microseconds: float) -> None
        reset() -> None
        available: float | None
        link_capacity: float | None
        samples: tuple[int, int]
        train_rate: float | None
    """,
    "CapacityRing": """
        clear_warm() -> None
        morph_to() -> None
        prewarm() -> None
        inversions: int
        ordering_mode: Literal["unordered", "merge_by_stamp", "merge_strict"] | None
        pin_generation: int
        sidecar_morphs: int
        sidecar_prewarms: int
        stale_pops: int
        warm_capacity: int | None
        warm_hits: int
    """,
    "CausalClock": """
        compare() -> Literal["before", "after", "equal", "concurrent"]
        concurrent_with() -> bool
        count(node: int) -> int
        happened_before() -> bool
        merge() -> CausalClock
        tick(node: int) -> CausalClock
        counts: list[int]
    """,
    "Cell": """
        get() -> bytes
        version: int
    """,
    "Channel": """
    """,
    "Clock": """
        __init__(physical: int, logical: int)
        __lt__(value: Clock) -> bool
        __le__(value: Clock) -> bool
        __gt__(value: Clock) -> bool
        __ge__(value: Clock) -> bool
        advance(physical: int) -> Clock
        merge(received: Clock, physical: int) -> Clock
        now() -> Clock
        logical: int
        physical: int
    """,
    "Condvar": """
        notify_all() -> int
        notify_one() -> int
        wait_for(predicate: Callable[[], object]) -> bool
        generation: int
    """,
    "CountMinSketch": """
        __init__(depth: int, width: int)
        estimate_count() -> int
        estimate_many() -> list[int]
        insert() -> None
        insert_many() -> int
        insert_n() -> None
        open(depth: int, width: int) -> CountMinSketch
        reset() -> None
        suggest_config(epsilon: float, delta: float) -> tuple[int, int]
        depth: int
        total_inserts: int
        width: int
    """,
    "Deque": """
        open_as_thief() -> Deque
    """,
    "EpochBarrier": """
        __init__(heartbeat: Heartbeat)
        open(heartbeat: Heartbeat) -> EpochBarrier
        snapshot() -> tuple[int, int]
        wait(quorum: int | None) -> bool
        arrived: int
        current_epoch: int
        live_peers: int
    """,
    "Epochs": """
        advance() -> int
        claim_ticket() -> tuple[int, int]
        dead_tickets() -> list[int]
        free_dead_ticket() -> bool
        publish_ticket() -> None
        now: int
        open_tickets: int
    """,
    "FenceClock": """
        get_local() -> tuple[int, int]
        global_fence() -> tuple[int, int]
        merge(physical_us: int, logical: int) -> tuple[int, int]
        register() -> int
        tick() -> tuple[int, int]
        unregister() -> None
        shared_clock_us: int
    """,
    "FineBloom": """
        __init__(keys: Sequence[bytes | bytearray] | None)
        __contains__(key: bytes) -> bool
        insert() -> None
        insert_many() -> int
    """,
    "Forecast": """
        observe(bytes: int, seconds: float) -> None
        mean_rate: float
        next_rate: float
    """,
    "FrameRegion": """
        allocate() -> int | None
        free() -> None
        read_block() -> bytes
        take_block() -> bytes
        write_block() -> None
        write_new() -> int | None
        block_count: int
        block_size: int
    """,
    "Graph": """
        __init__(max_nodes: int, max_edges: int)
        add_edge(source: int, target: int, value: int) -> int
        add_edges(edges: Sequence[tuple[int, int, int]]) -> list[int]
        add_node(value: int) -> int
        add_nodes(values: Sequence[int]) -> list[int]
        neighbors(source: int) -> list[tuple[int, int, int]]
        node_value(node: int) -> int | None
        open(max_nodes: int, max_edges: int) -> Graph
        out_degree(source: int) -> int | None
        remove_edge(source: int, edge: int) -> int | None
        edge_count: int
        max_edges: int
        max_nodes: int
        node_count: int
    """,
    "HandleTable": """
        __contains__(key: int) -> bool
        contains(handle: int) -> bool
        get(handle: int) -> bytes | None
        get_many(handles: Sequence[int]) -> list[bytes | None]
        insert() -> int
        insert_many() -> list[int]
        remove(handle: int) -> bytes | None
        reset() -> HandleTable
    """,
    "HashMap": """
        __contains__(key: bytes) -> bool
        compare_exchange(expected: bytes, new: bytes) -> tuple[bool, bytes]
        get() -> bytes | None
        get_many() -> list[bytes | None]
        insert() -> Literal["inserted", "updated"] | None
        insert_many(pairs: Sequence[tuple[bytes, bytes]]) -> int
        remove() -> bytes | None
        tombstones: int
    """,
    "Heartbeat": """
        beat() -> None
        register() -> int
        snapshot() -> dict[str, int] | None
        tick_global_epoch() -> int
        unregister() -> None
        global_epoch: int
    """,
    "Histogram": """
        __init__(boundaries: Sequence[int])
        count(bucket: int) -> int
        open(boundaries: Sequence[int]) -> Histogram
        percentile(p: float) -> int
        record(value: int) -> int
        record_many(values: Sequence[int]) -> int
        boundaries: list[int]
        counts: list[int]
        n_buckets: int
        total_count: int
    """,
    "HolderTable": """
        claim(payload: int) -> int | None
        payload() -> int | None
        publish(payload: int) -> None
        release() -> None
        reserve() -> int | None
        live: int
    """,
    "HyperLogLog": """
        __init__(precision: int)
        estimate() -> int
        insert() -> None
        insert_many() -> int
        open(precision: int) -> HyperLogLog
        reset() -> None
        n_registers: int
        precision: int
    """,
    "InstanceStats": """
        average_latency_ticks() -> int
        contention_rate() -> float
        distinct_threads_for(kind: int) -> int
        is_multi_thread_for(kind: int) -> bool
        op_kind_total() -> int
        ratio_of(kind: int, total_kinds: Sequence[int]) -> float
        contention_ops: int
        last_drain_us: int
        migrations_triggered: int
        op_kind_counts: list[int]
        ops_observed: int
        per_op_kind_distinct_count: bytes
        per_op_kind_distinct_threads: list[list[int]]
        total_latency_ticks: int
    """,
    "KvMap": WORD_READS + """
        __init__(writers: int)
        __contains__(key: int) -> bool
        insert(key: int, value: int) -> bool
        insert_many(entries: Sequence[tuple[int, int]]) -> list[bool]
    """,
    "LamportConsumer": """
    """,
    "LamportProducer": """
    """,
    "LaneClaim": WORD_WRITES + """
        index: int
    """,
    "LanedMap": WORD_READS + """
        __init__(lanes: int, nodes_per_lane: int)
        claim_lane() -> LaneClaim
        claim_lane_for(key: int) -> LaneClaim
        lane_of(key: int) -> int | None
        open(lanes: int, nodes_per_lane: int) -> LanedMap
        pin() -> LanedPin
        reap_dead_claims() -> int
        sweep() -> int
        void_epoch() -> int
        held_lanes: int
        lanes: int
    """,
    "LanedPin": WORD_READS + PIN_SCANS,
    "LazyValue": """
        abandon() -> bool
        claim() -> bool
        get() -> bytes | None
        get_or_compute(compute: Callable[[], bytes], timeout: float) -> bytes
        publish() -> bool
        wait(timeout: float) -> bytes
        ready: bool
    """,
    "LeaderElection": """
        am_i_leader() -> bool
        beat() -> bool
        step_down() -> bool
        tick_epoch() -> int
        try_claim() -> bool
        global_epoch: int
        leader: int | None
        term: int
    """,
    "LeaseHold": """
        beat() -> bool
        read() -> bytes | None
        write() -> bool
    """,
    "LinkedList": """
        get() -> bytes
        pop_back() -> bytes | None
        pop_front() -> bytes | None
        push_back() -> int
        push_back_many() -> list[int]
        push_front() -> int
        remove() -> bytes
    """,
    "LocaleRing": """
        migrate_to() -> None
        request_locale() -> None
        inversions: int
        locale: Literal["anon", "file", "shmfs"]
        locale_generation: int
        ordering_mode: Literal["unordered", "merge_by_stamp", "merge_strict"] | None
        sidecar_migrations: int
    """,
    "LossBursts": """
        observe(lost: bool) -> None
        observe_many(losses: Sequence[bool]) -> int
        mean_run_length: float | None
        samples: int
        steady_loss: float | None
        transition_rates: tuple[float, float] | None
    """,
    "LossKind": """
        classify(gap: int, spacing_microseconds: float) -> Literal["wireless", "congestion"]
        observe_delay() -> None
        observe_spacing() -> None
        congestion_share: float
        delay_spread: float
    """,
    "LruCache": """
        __contains__(key: bytes) -> bool
        get() -> bytes | None
        get_and_touch() -> bytes | None
        get_many() -> list[bytes | None]
        put() -> bool
        put_many(pairs: Sequence[tuple[bytes, bytes]]) -> int
        remove() -> bytes | None
        touch() -> bool
    """,
    "MapPin": WORD_READS + PIN_SCANS,
    "MpmcConsumer": """
        rings: int
    """,
    "MpmcProducer": """
    """,
    "MpscConsumer": """
        producers: int
    """,
    "MpscProducer": """
    """,
    "Notifier": """
        drain() -> None
        wait() -> bool
        index: int
        is_signaled: bool
        native: int
    """,
    "NotifierSet": """
        attach() -> Notifier
        signal() -> int
        attached: int
    """,
    "OrderedReceiver": REORDERED + """
        drain() -> list[tuple[bytes, int]]
        recv() -> tuple[bytes, int] | None
        strategy: Literal["reorder", "strict", "direct"]
    """,
    "OwnerLease": """
        beat() -> bool
        held_by_me() -> bool
        hold() -> LeaseHold
        read() -> bytes | None
        release() -> bool
        reset() -> OwnerLease
        tick_epoch() -> int
        try_acquire() -> bool
        write() -> bool
        owner: int | None
        term: int
    """,
    "PathChanges": """
        observe(ttl: int, congestion_mark: int, hops: int) -> None
        last: tuple[int, int, int] | None
        marked_share: float
        route_movement: float
    """,
    "Periodicity": """
        observe(delay_microseconds: float, at_microseconds: int) -> None
        period: tuple[float, float] | None
        seconds_to_next: float | None
    """,
    "PubSub": """
        publish() -> int
        publish_many() -> int | None
        read_at(position: int) -> bytes | None
        subscribe() -> Subscriber
        subscribe_from(position: int) -> Subscriber
        head: int
    """,
    "QosPolicy": """
        __init__(durability: str, reliability: str, keep_last: int | None, max_latency: float)
        persistent_log() -> QosPolicy
        reliable_pubsub() -> QosPolicy
        snapshot() -> QosSnapshot
        streaming() -> QosPolicy
    """ + QOS_SETTINGS,
    "QosSnapshot": QOS_SETTINGS + """
        recommends_locale_change() -> Literal["anon", "shmfs", "file"] | None
        recommends_ordering_change() -> str | None
    """,
    "RWLock": """
        read() -> Hold
        read_for(timeout: float) -> Hold | None
        try_read() -> Hold | None
        try_write() -> Hold | None
        write() -> Hold
        write_for(timeout: float) -> Hold | None
        readers: int
    """,
    "RateLimiter": """
        __init__(refill_per_second: int)
        open(refill_per_second: int) -> RateLimiter
        reset() -> None
        try_acquire() -> bool
        available: int
        refill_per_second: int
    """,
    "Region": """
        allocate() -> int
        get() -> bytes
    """,
    "Registration": """
        close() -> None
        stats() -> InstanceStats
        closed: bool
        id: int
        last_policy_error: BaseException | None
        policy_errors: int
        tag: int
    """,
    "ReorderWindow": REORDERED + """
        __init__(floor: int, cap: int)
        push(stamp: int) -> None
        push_many(items: Sequence[tuple[int, bytes]]) -> int
        take() -> tuple[bytes, int] | None
        widen_to(window: int) -> None
        window: int
    """,
    "Reservoir": """
        record() -> int | None
        record_many() -> int
        reset() -> None
        snapshot() -> list[bytes]
        total_seen: int
    """,
    "Ring": """
        __init__(stamps: str | None)
        is_empty() -> bool
        open(stamps: str | None) -> Ring
        ordered_receiver() -> OrderedReceiver
        recv_frame() -> bytes | None
        send_buffer() -> int
        send_frame() -> bool
        max_consumers: int
        max_producers: int
        morph_refusals: int
        shape: Literal["Spsc", "Mpsc", "Mpmc", "Vyukov"]
        sidecar_morphs: int
        stamps: Literal["tsc", "counter", "monotonic"] | None
        total_capacity: int
    """,
    "RoundTripShape": """
        observe() -> None
        observe_many(microseconds: Sequence[float]) -> int
        samples: int
        two_groups: float | None
        wireless_confidence: float
    """,
    "Semaphore": """
        __init__(initial: int, max_permits: int | None)
        acquire() -> PermitHold
        acquire_for(timeout: float) -> PermitHold | None
        open(max_permits: int) -> Semaphore
        try_acquire() -> PermitHold | None
        available: int
        max_permits: int
        waiters: int
    """,
    "SensReceiver": SENS_END + """
        poll() -> list[bytes]
        poll_from() -> list[tuple[int, bytes]]
        alive: bool
        send_failures: int
    """,
    "SensSender": SENS_END + """
        send() -> None
        datagrams: tuple[int, int]
        loss: float | None
    """,
    "SharedArc": """
        get() -> bytes
        read_at() -> bytes
        write_at() -> None
        holders: int
    """,
    "Slab": """
        get() -> bytes
        open_read_only() -> Slab
        read_range() -> bytes
        slot_version() -> int
        write_range() -> int
    """,
    "SlabPin": """
        get() -> bytes | None
        get_many(slots: Sequence[int]) -> list[bytes | None]
    """,
    "SpscRing": """
        pop_buffer() -> tuple[bytes, int]
    """,
    "Stack": """
        is_empty() -> bool
        peek() -> bytes | None
    """,
    "Subscriber": """
        lag() -> int
        next() -> bytes | None
        next_many() -> list[bytes]
        position: int
    """,
    "TimePointTile": """
        at(lane: int) -> tuple[int, bytes] | None
        insert() -> int
        remove(lane: int) -> None
        reset() -> TimePointTile
        visible() -> list[tuple[int, bytes]]
        visible_count() -> int
        visible_mask() -> int
        full: bool
    """,
    "Timing": """
        __init__(window: int)
        observe(sent: int, received: int) -> None
        clock_skew: float
        jitter: float
        samples: int
        spacing: float
        trend: float
        trend_debiased: float
    """,
    "TinyBloom": """
        __init__(keys: Sequence[bytes | bytearray] | None)
        __contains__(key: bytes) -> bool
        false_positive_rate(keys: int) -> float
        from_bits(bits: int) -> TinyBloom
        insert() -> None
        insert_many() -> int
        bits: int
        set_bits: int
    """,
    "TopologyMap": """
        __init__(fan_out_threshold: int | None, fan_in_threshold: int | None)
        fan_in(receiver: int) -> int
        fan_out(sender: int) -> int
        publish_recommendation() -> str
        published_recommendation() -> str
        recommend() -> str
        record_many(sends: Sequence[tuple[int, int]]) -> int
        record_send(sender: int, receiver: int) -> int
        reset(fan_out_threshold: int | None, fan_in_threshold: int | None) -> TopologyMap
        broadcast_root: int
        busiest_receiver: tuple[int, int]
        busiest_sender: tuple[int, int]
        participants: int
        recommendation_epoch: int
        total_sends: int
    """,
    "Tower": """
        __init__(levels: Sequence[tuple[str, int]])
        append() -> list[int]
        append_many() -> list[list[int]]
        get(path: Sequence[int]) -> bytes
        get_many(paths: Sequence[Sequence[int]]) -> list[bytes]
        insert_at_top(top: int) -> list[int]
        open(levels: Sequence[tuple[str, int]]) -> Tower
        depth: int
    """,
    "Universal": """
        __contains__(key: int) -> bool
        contains(value: int) -> bool
        contains_many(values: Sequence[int]) -> list[bool]
        insert(value: int) -> None
        insert_many(values: Sequence[int]) -> int
        migrate_to(strategy: str) -> None
        reset() -> Universal
        snapshot() -> list[int]
        generation: int
        migrations: int
        op_counts: tuple[int, int]
        strategy: Literal["list", "map"]
    """,
    "Vec": """
        get() -> bytes | None
        push() -> int | None
        read_range() -> bytes
        write_range() -> int
    """,
    "VersionChain": """
        push() -> None
        read_at() -> bytes | None
        reset() -> VersionChain
        current: tuple[int, bytes] | None
    """,
    "VersionedMap": WORD_READS + WORD_WRITES + """
        pin() -> MapPin
        sweep() -> int
        void_epoch() -> int
    """,
    "VersionedSlab": """
        get() -> bytes | None
        history() -> list[tuple[bytes, int, int | None]]
        pin() -> SlabPin
        retire() -> bytes | None
        retire_at() -> bytes | None
        set_at() -> None
        sweep_slot() -> int
        void_epoch() -> int
    """,
    "WorkQueue": """
        steal_from() -> WorkQueue
    """,
}

# The module's functions, as MEMBERS gives a class's.
FUNCTIONS = """
    boundary_note() -> str
    lamport_pair() -> tuple[LamportProducer, LamportConsumer]
    lamport_pair_open() -> tuple[LamportProducer, LamportConsumer]
    mpmc_grid(producers: int, consumers: int) -> tuple[list[MpmcProducer], list[MpmcConsumer]]
    mpmc_grid_open(producers: int, consumers: int) -> tuple[list[MpmcProducer], list[MpmcConsumer]]
    mpsc_pool(producers: int) -> tuple[list[MpscProducer], MpscConsumer]
    mpsc_pool_open(producers: int) -> tuple[list[MpscProducer], MpscConsumer]
    sidecar_instance_count() -> int
    sidecar_max_instances() -> int
    sidecar_node_count() -> int
    sidecar_scan_now() -> None
    sidecar_set_max_instances(cap: int) -> None
"""

# Getters that also set, with the type the setter takes (None: the getter's).
SETTABLE = {
    "AdaptiveQueue": {"ordering": "str"},
    "QosPolicy": {"durability": None, "reliability": None, "keep_last": None, "max_latency": None, "ordering": None},
}

# The slot methods' lines where a class's entry does not give one.
SPECIALS = {
    "__repr__": "def __repr__(self) -> str: ...",
    "__len__": "def __len__(self) -> int: ...",
    "__hash__": "def __hash__(self) -> int: ...",
    "__eq__": "def __eq__(self, value: object, /) -> bool: ...",
    "__ne__": "def __ne__(self, value: object, /) -> bool: ...",
    "__buffer__": "def __buffer__(self, flags: int, /) -> memoryview: ...",
    "__release_buffer__": "def __release_buffer__(self, buffer: memoryview, /) -> None: ...",
    "__del__": "def __del__(self) -> None: ...",
}

BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE: the class may be subclassed
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
ENTRY = re.compile(r"^(?P<name>\w+)(?:\((?P<params>.*)\))?\s*(?:->\s*(?P<ret>.+))?$")
problems = []  # what the tables leave untyped or name in vain, for standard error


def split_top(text):
    """Splits at the commas outside brackets."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        depth += ch in "[(" and 1 or ch in "])" and -1 or 0
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return [p.strip() for p in parts if p.strip()]


def parse_table(text, where):
    """{name: ("call", {param: type}, return) or ("get", type)} of one table."""
    members = {}
    for line in text.strip().splitlines():
        line = line.strip()
        if not line:
            continue
        head = line.split("->")[0]
        if ":" in head and "(" not in head:
            name, t = (x.strip() for x in line.split(":", 1))
            members[name] = ("get", t)
            continue
        m = ENTRY.match(line)
        assert m, f"{where}: cannot read the entry {line!r}"
        params = {}
        for p in split_top(m["params"] or ""):
            pname, ptype = (x.strip() for x in p.split(":", 1))
            params[pname] = ptype
        members[m["name"]] = ("call", params, m["ret"] and m["ret"].strip())
    return members


COMMON_TABLE = parse_table(COMMON, "COMMON")
MEMBER_TABLES = {cls: parse_table(text, cls) for cls, text in MEMBERS.items()}
FUNCTION_TABLE = parse_table(FUNCTIONS, "FUNCTIONS")


class Typing:
    """The types one class's members (or the module's functions) take."""

    def __init__(self, cls_name, table):
        self.cls = cls_name
        self.table = table
        self.used = set()
        self.statics = set()

    def entry(self, member, kind):
        own = self.table.get(member)
        if own is not None:
            self.used.add(member)
            if own[0] != kind:
                problems.append(f"{self.where(member)}: the table gives a {own[0]} entry to a {kind}")
            return own
        if self.cls is not None:
            common = COMMON_TABLE.get(member)
            if common is not None and common[0] == kind:
                return common
        return None

    def where(self, member):
        return f"{self.cls}.{member}" if self.cls else member

    def fill(self, t):
        return t.replace("{cls}", self.cls) if self.cls else t

    def param(self, member, name, entry):
        if entry and name in entry[1]:
            return self.fill(entry[1][name])
        # A static method (open, reset...) takes the constructor's arguments.
        own_init = self.table.get("__init__") if member == "__init__" or member in self.statics else None
        if own_init and name in own_init[1]:
            self.used.add("__init__")
            return own_init[1][name]
        if name == "path" and self.cls in PATH_LIKE_CLASSES:
            return PATH_LIKE
        return PARAMS.get(name)

    def unused(self):
        for member in sorted(set(self.table) - self.used):
            problems.append(f"{self.where(member)}: in the table, not in the module")


def parameters(text_signature, typing, member, entry, drop_first):
    """The parameter list of a text signature, annotated; None when it has none."""
    if not text_signature:
        return None
    sig = text_signature.strip()
    assert sig.startswith("(") and sig.endswith(")"), sig
    parts = [p.strip() for p in sig[1:-1].split(",") if p.strip()]
    out, named = [], set()
    for i, p in enumerate(parts):
        if i == 0 and drop_first and p.startswith("$"):
            continue
        if p in ("/", "*"):
            out.append(p)
            continue
        star = ""
        while p.startswith("*"):
            star += "*"
            p = p[1:]
        default = None
        if "=" in p:
            p, default = (x.strip() for x in p.split("=", 1))
        named.add(p)
        t = typing.param(member, p, entry)
        if t is None:
            problems.append(f"{typing.where(member)}: no type for the parameter {p}")
        elif default == "None" and not re.search(r"\bNone\b", t):
            t += " | None"
        text = star + p + (f": {t}" if t else "")
        if default is not None:
            text += " = ..."
        out.append(text)
    if entry:
        for p in sorted(set(entry[1]) - named):
            problems.append(f"{typing.where(member)}: the table types {p}, which the signature lacks")
    return out


def signature_of(obj, typing, member, entry, method):
    sig = getattr(obj, "__text_signature__", None)
    params = parameters(sig, typing, member, entry, drop_first=method)
    if params is None:
        problems.append(f"{typing.where(member)}: no text signature")
        params = ["*args: Any", "**kwargs: Any"]
    return (["self"] if method else []) + params


def result(typing, member, entry):
    ret = entry and entry[0] == "call" and entry[2]
    if not ret:
        problems.append(f"{typing.where(member)}: no result type")
        return ""
    return f" -> {typing.fill(ret)}"


def function_line(name, obj, typing, method, indent=""):
    entry = typing.entry(name, "call")
    params = signature_of(obj, typing, name, entry, method)
    return f"{indent}def {name}({', '.join(params)}){result(typing, name, entry)}: ..."


def special_line(name, obj, typing):
    """A slot method: its class's entry when there is one, else SPECIALS'."""
    entry = typing.table.get(name)
    if entry is None and name in SPECIALS:
        return "    " + SPECIALS[name]
    if entry is None:
        problems.append(f"{typing.where(name)}: no entry for the slot method")
    return function_line(name, obj, typing, method=True, indent="    ")


def getter_lines(name, typing, setter):
    entry = typing.entry(name, "get")
    t = typing.fill(entry[1]) if entry else None
    if t is None:
        problems.append(f"{typing.where(name)}: no type for the getter")
    ret = f" -> {t}" if t else ""
    lines = ["    @property", f"    def {name}(self){ret}: ..."]
    if setter is not False:
        lines += [f"    @{name}.setter", f"    def {name}(self, value: {setter or t or 'Any'}) -> None: ..."]
    return lines


SKIP = ("__new__", "__doc__", "__module__", "__init__", "__dict__", "__weakref__", "__text_signature__")


def class_block(name, cls):
    typing = Typing(name, MEMBER_TABLES.get(name, {}))
    typing.statics = {a for a, v in cls.__dict__.items() if isinstance(v, staticmethod)}
    bases = [b.__name__ for b in cls.__bases__ if b is not object]
    head = f"class {name}({', '.join(bases)}):" if bases else f"class {name}:"
    lines = []
    if not cls.__flags__ & BASETYPE:
        lines.append("@final")
    elif cls.__base__ is object and cls.__basicsize__ > object.__basicsize__:
        lines.append("@disjoint_base")  # a layout of its own: no class derives from it and another
    lines.append(head)
    if issubclass(cls, BaseException):
        lines.append("    ...")
        typing.unused()
        return lines
    if getattr(cls, "__text_signature__", None):
        ctor = parameters(cls.__text_signature__, typing, "__init__", typing.entry("__init__", "call"), False)
        lines.append(f"    def __new__(cls{''.join(', ' + p for p in ctor)}) -> Self: ...")
    for attr, value in sorted(cls.__dict__.items()):
        if attr in SKIP:
            continue
        kind = type(value).__name__
        if isinstance(value, staticmethod):
            lines.append("    @staticmethod")
            lines.append(function_line(attr, value.__func__, typing, method=False, indent="    "))
        elif kind == "getset_descriptor":
            lines += getter_lines(attr, typing, SETTABLE.get(name, {}).get(attr, False))
        elif kind == "wrapper_descriptor":
            lines.append(special_line(attr, value, typing))
        elif callable(value):
            lines.append(function_line(attr, value, typing, method=True, indent="    "))
        elif isinstance(value, int) and not isinstance(value, bool) and IDENT.match(attr):
            lines.append(f"    {attr}: Final = {value!r}")
        else:
            problems.append(f"{name}.{attr}: a member of a kind the generator does not know ({kind})")
    typing.unused()
    return lines


IMPORTS = [
    ("collections.abc", ("Callable", "Sequence")),
    ("os", ("PathLike",)),
    ("typing", ("Any", "Final", "Literal", "Self", "final")),
    ("typing_extensions", ("disjoint_base",)),
]


def header(body):
    """The docstring and the imports the body uses."""
    out = ['"""Type stubs of _quenzal, written by scripts/gen_stubs.py from the built module."""', ""]
    for module, names in IMPORTS:
        used = [n for n in names if re.search(rf"(?<![\w.]){n}\b", body)]
        if used:
            out.append(f"from {module} import {', '.join(used)}")
    return out + [""]


def main():
    names = [n for n in dir(_quenzal) if not n.startswith("__")]
    classes = [n for n in names if isinstance(getattr(_quenzal, n), type)]
    unknown = sorted(set(MEMBERS) - set(classes))
    problems.extend(f"{n}: in the table, not in the module" for n in unknown)
    out = []
    if hasattr(_quenzal, "__all__"):
        out += ["__all__ = ["] + [f"    {n!r}," for n in _quenzal.__all__] + ["]", ""]
    functions = Typing(None, FUNCTION_TABLE)
    for n in names:
        v = getattr(_quenzal, n)
        if n in classes:
            continue
        if callable(v):
            out.append(function_line(n, v, functions, method=False))
        elif isinstance(v, bool):
            out.append(f"{n}: bool")
        elif isinstance(v, list):
            out.append(f"{n}: list[str]")
    functions.unused()
    out.append("")
    for n in classes:
        out += class_block(n, getattr(_quenzal, n)) + [""]
    body = "\n".join(out).rstrip() + "\n"
    text = "\n".join(header(body)) + "\n" + body
    for p in problems:
        print(f"gen_stubs: {p}", file=sys.stderr)
    if "--check" in sys.argv:
        same = OUT.exists() and OUT.read_text() == text
        if not same:
            print(f"{OUT.relative_to(ROOT)} is not what scripts/gen_stubs.py writes; rerun it", file=sys.stderr)
        sys.exit(0 if same else 1)
    OUT.write_text(text)
    print(f"wrote {OUT.relative_to(ROOT)}: {len(classes)} classes")


if __name__ == "__main__":
    main()

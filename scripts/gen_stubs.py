"""Writes python/_quenzal.pyi from the built module.

    .venv/bin/python scripts/gen_stubs.py [--check]

Every class, method, getter, static method and function of `_quenzal`, with
the parameters its text signature gives. Types come from two places: the
parameter names the module uses throughout (a `path` is a str, a `timeout` a
float or None...), and the table TYPES below, for what a docstring states and
a name does not tell. What neither says stays unannotated (Any). Rerun it when
a class lands or changes; `--check` answers 1 when the file on disk differs
from what it would write. CI checks the stub against the module with mypy's
stubtest, so a stub cannot drift from the code.
"""

import inspect
import pathlib
import re
import sys

import _quenzal

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "python" / "_quenzal.pyi"

# Parameter names and the types they stand for, wherever they appear.
PARAMS = {
    "path": "str", "name": "str", "directory": "str", "capacity": "int", "element_size": "int",
    "alignment": "int", "slot_size": "int", "block_size": "int", "block_count": "int", "tag": "int",
    "item": "bytes", "items": "Sequence[bytes]", "data": "bytes", "value": "bytes", "values": "Sequence[bytes]",
    "item_len": "int", "max_items": "int", "max": "int", "n": "int", "count": "int", "index": "int",
    "indices": "Sequence[int]", "start": "int", "end": "int", "stop": "int", "limit": "int",
    "timeout": "float | None", "seconds": "float", "pid": "int", "slot": "int", "epoch": "int",
    "version": "int", "producer": "int", "consumer": "int", "me": "int", "max_producers": "int",
    "max_consumers": "int", "readers": "int", "thieves": "int", "managed": "bool", "locale": "str",
    "stamps": "str | None", "ordering": "str", "policy": "Callable[[InstanceStats], int | None] | None",
    "scan_interval_us": "int", "key_size": "int", "value_size": "int", "key": "bytes", "keys": "Sequence[bytes]",
    "hashes": "int", "bits": "int", "floor": "int", "cap": "int", "width": "int", "depth": "int",
    "levels": "Sequence[int]", "participants": "int", "window": "int", "keep_on_last": "bool",
    "initial": "int", "order": "str", "lanes": "int", "lane": "int", "nodes_per_lane": "int",
    "max_item_size": "int", "at_microseconds": "int", "shape": "str", "target": "str", "expected": "int",
    "desired": "int", "delta": "int", "kernel": "int", "k": "int", "r": "int",
}

# Return and parameter types a docstring states, by "Class.member" (or a
# function's name): a string is the return type; a dict gives parameters too,
# with "return" for the return type.
TYPES = {
    "SpscRing.push": "bool", "SpscRing.pop": "bytes | None", "SpscRing.push_many": "int",
    "SpscRing.push_buffer": "int", "SpscRing.pop_many": "list[bytes]", "SpscRing.pop_buffer": "tuple[bytes, int]",
    "SpscRing.capacity": "int", "SpscRing.payload_size": "int",
    "HashMap.get": "bytes | None", "HashMap.get_many": "list[bytes | None]", "HashMap.insert": "str | None",
    "HashMap.insert_many": {"pairs": "Sequence[tuple[bytes, bytes]]", "return": "int"},
    "HashMap.remove": "bytes | None", "HashMap.clear": "None", "HashMap.tombstones": "int",
    "HashMap.open": "HashMap", "KvMap.__init__": {"writers": "int"},
    "HashMap.compare_exchange": {"expected": "bytes", "new": "bytes", "return": "tuple[bool, bytes]"},
    "KvMap.get": {"key": "int", "return": "int | None"},
    "KvMap.get_many": {"keys": "Sequence[int]", "return": "list[int | None]"},
    "KvMap.insert": {"key": "int", "value": "int", "return": "bool"},
    "KvMap.insert_many": {"entries": "Sequence[tuple[int, int]]", "return": "list[bool]"},
    "HolderTable.claim": {"payload": "int", "return": "int | None"}, "HolderTable.reserve": "int | None",
    "HolderTable.publish": {"payload": "int", "return": "None"}, "HolderTable.payload": "int | None",
    "HolderTable.release": "None", "HolderTable.live": "int", "HolderTable.open": "HolderTable",
    "Heartbeat.register": "int", "Heartbeat.beat": "None", "Heartbeat.unregister": "None",
    "Heartbeat.snapshot": "dict[str, int] | None", "Heartbeat.tick_global_epoch": "int",
    "Heartbeat.global_epoch": "int", "Heartbeat.open": "Heartbeat",
    "EpochBarrier.__init__": {"heartbeat": "Heartbeat", "grace_epochs": "int"},
    "EpochBarrier.open": {"heartbeat": "Heartbeat", "grace_epochs": "int", "return": "EpochBarrier"},
    "EpochBarrier.wait": {"quorum": "int | None", "return": "bool"}, "EpochBarrier.snapshot": "tuple[int, int]",
    "EpochBarrier.current_epoch": "int", "EpochBarrier.arrived": "int", "EpochBarrier.live_peers": "int",
    "SharedArc.__init__": {"max_holders": "int"},
    "SharedArc.open": {"value_bytes": "int", "max_holders": "int", "return": "SharedArc"},
    "SharedArc.get": "bytes", "SharedArc.read_at": {"offset": "int", "length": "int", "return": "bytes"},
    "SharedArc.write_at": {"offset": "int", "return": "None"}, "SharedArc.holders": "int",
    "Graph.__init__": {"max_nodes": "int", "max_edges": "int"},
    "Graph.open": {"max_nodes": "int", "max_edges": "int", "return": "Graph"},
    "Graph.add_node": {"value": "int", "return": "int"},
    "Graph.add_nodes": {"values": "Sequence[int]", "return": "list[int]"},
    "Graph.add_edge": {"source": "int", "target": "int", "value": "int", "return": "int"},
    "Graph.add_edges": {"edges": "Sequence[tuple[int, int, int]]", "return": "list[int]"},
    "Graph.node_value": {"node": "int", "return": "int | None"},
    "Graph.neighbors": {"source": "int", "return": "list[tuple[int, int, int]]"},
    "Graph.out_degree": {"source": "int", "return": "int | None"},
    "Graph.remove_edge": {"source": "int", "edge": "int", "return": "int | None"},
    "Graph.flush": "None", "Graph.flush_async": "None", "Graph.max_nodes": "int", "Graph.max_edges": "int",
    "TopologyMap.__init__": {"fan_out_threshold": "int | None", "fan_in_threshold": "int | None"},
    "TopologyMap.open": "TopologyMap",
    "TopologyMap.reset": {"fan_out_threshold": "int | None", "fan_in_threshold": "int | None",
                          "return": "TopologyMap"},
    "TopologyMap.record_send": {"sender": "int", "receiver": "int", "return": "int"},
    "TopologyMap.record_many": {"sends": "Sequence[tuple[int, int]]", "return": "int"},
    "TopologyMap.fan_out": {"sender": "int", "return": "int"},
    "TopologyMap.fan_in": {"receiver": "int", "return": "int"},
    "TopologyMap.recommend": "str", "TopologyMap.publish_recommendation": "str",
    "TopologyMap.published_recommendation": "str", "TopologyMap.busiest_sender": "tuple[int, int]",
    "TopologyMap.busiest_receiver": "tuple[int, int]", "TopologyMap.recommendation_epoch": "int",
    "TopologyMap.broadcast_root": "int", "TopologyMap.total_sends": "int", "TopologyMap.participants": "int",
    "Universal.insert": {"value": "int", "return": "None"},
    "Universal.insert_many": {"values": "Sequence[int]", "return": "int"},
    "Universal.contains": {"value": "int", "return": "bool"},
    "Universal.contains_many": {"values": "Sequence[int]", "return": "list[bool]"},
    "Universal.snapshot": "list[int]", "Universal.clear": "None",
    "Universal.migrate_to": {"strategy": "str", "return": "None"},
    "Universal.open": "Universal", "Universal.reset": "Universal", "Universal.strategy": "str",
    "Universal.migrations": "int", "Universal.generation": "int", "Universal.op_counts": "tuple[int, int]",
    "boundary_note": "str", "sidecar_scan_now": "None", "sidecar_instance_count": "int",
    "sidecar_max_instances": "int", "sidecar_set_max_instances": "None", "sidecar_node_count": "int",
}

# Getters whose docstrings state what they hold.
TYPES.update({
    "AdaptiveQueue.inversions": "int", "AdaptiveQueue.shape_generation": "int",
    "AdaptiveQueue.traffic": "tuple[float, float]", "Arena.writable": "bool", "Slab.writable": "bool",
    "BitVec.capacity_bits": "int", "BlockedBloomFilter.blocks": "int",
    "BloomFilter.false_positive_rate": "float", "BloomFilter.n_bits": "int", "BloomFilter.n_hashes": "int",
    "BroadcastRing.active_consumers": "int", "BroadcastRing.producer_position": "int",
    "Capacity.available": "float | None", "Capacity.samples": "tuple[int, int]", "Capacity.train_rate": "float | None",
    "CapacityRing.inversions": "int", "CapacityRing.ordering_mode": "str | None", "CapacityRing.pin_generation": "int",
    "CapacityRing.sidecar_morphs": "int", "CapacityRing.sidecar_prewarms": "int", "CapacityRing.stale_pops": "int",
    "CapacityRing.warm_hits": "int", "CountMinSketch.total_inserts": "int",
    "Epochs.now": "int", "Epochs.open_tickets": "int",
    "Forecast.mean_rate": "float", "Forecast.next_rate": "float",
    "Histogram.boundaries": "list[int]", "Histogram.counts": "list[int]", "Histogram.n_buckets": "int",
    "Hold.held": "bool", "PermitHold.held": "bool", "LaneClaim.held": "bool", "LanedPin.held": "bool",
    "MapPin.held": "bool", "SlabPin.held": "bool",
    "HyperLogLog.n_registers": "int", "HyperLogLog.precision": "int",
    "InstanceStats.contention_ops": "int", "InstanceStats.migrations_triggered": "int",
    "InstanceStats.op_kind_counts": "list[int]", "InstanceStats.ops_observed": "int",
    "InstanceStats.per_op_kind_distinct_threads": "list[list[int]]", "InstanceStats.total_latency_ticks": "int",
    "LaneClaim.index": "int", "LanedMap.held_lanes": "int", "LanedMap.lanes": "int",
    "LocaleRing.inversions": "int", "LocaleRing.locale_generation": "int", "LocaleRing.ordering_mode": "str | None",
    "LocaleRing.sidecar_migrations": "int",
    "LossBursts.mean_run_length": "float | None", "LossBursts.samples": "int", "LossBursts.steady_loss": "float | None",
    "LossBursts.transition_rates": "tuple[float, float] | None",
    "LossKind.congestion_share": "float", "LossKind.delay_spread": "float",
    "MpmcConsumer.rings": "int", "MpscConsumer.producers": "int",
    "Notifier.index": "int", "Notifier.native": "int", "NotifierSet.attached": "int",
    "OrderedReceiver.corrections": "int", "OrderedReceiver.strategy": "str",
    "PathChanges.last": "tuple[int, int, int] | None", "PathChanges.marked_share": "float",
    "PathChanges.route_movement": "float",
    "Periodicity.period": "tuple[float, float] | None", "Periodicity.seconds_to_next": "float | None",
    "QosPolicy.durability": "str", "QosPolicy.keep_last": "int | None", "QosPolicy.max_latency": "float",
    "QosPolicy.reliability": "str", "QosSnapshot.durability": "str", "QosSnapshot.keep_last": "int | None",
    "QosSnapshot.max_latency": "float", "QosSnapshot.reliability": "str",
    "RWLock.readers": "int", "Registration.id": "int", "Registration.last_policy_error": "BaseException | None",
    "Registration.policy_errors": "int", "ReorderWindow.corrections": "int", "ReorderWindow.window": "int",
    "Reservoir.total_seen": "int", "Ring.max_consumers": "int", "Ring.max_producers": "int",
    "Ring.morph_refusals": "int", "Ring.sidecar_morphs": "int", "Ring.stamps": "str | None",
    "RoundTripShape.samples": "int", "RoundTripShape.two_groups": "float | None",
    "RoundTripShape.wireless_confidence": "float",
    "Semaphore.available": "int", "Semaphore.max_permits": "int", "Semaphore.waiters": "int",
    "Subscriber.position": "int", "Timing.clock_skew": "float", "Timing.jitter": "float", "Timing.samples": "int",
    "Timing.spacing": "float", "Timing.trend": "float", "Timing.trend_debiased": "float",
    "TinyBloom.set_bits": "int", "VersionChain.current": "tuple[int, bytes] | None",
})
# The versioned maps' keys and values are machine words, not bytes.
_WORDS = {"key": "int", "value": "int", "keys": "Sequence[int]", "low": "int | None", "high": "int | None"}
for _member in ("VersionedMap.insert", "VersionedMap.insert_at", "VersionedMap.get", "VersionedMap.get_many",
                "VersionedMap.remove", "VersionedMap.remove_at", "MapPin.get", "MapPin.get_many", "MapPin.scan",
                "MapPin.scan_from", "LanedMap.claim_lane_for", "LanedMap.lane_of", "LanedMap.get",
                "LanedMap.get_many", "LaneClaim.insert", "LaneClaim.insert_at", "LaneClaim.remove",
                "LaneClaim.remove_at", "LanedPin.get", "LanedPin.get_many", "LanedPin.scan", "LanedPin.scan_from"):
    TYPES[_member] = dict(_WORDS)

# The atomic's values are unsigned 64-bit integers; the cells answer bytes,
# the clocks new clocks.
for _member in ("Atomic.store", "Atomic.fetch_add", "Atomic.fetch_sub", "Atomic.fetch_or", "Atomic.fetch_and",
                "Atomic.fetch_xor", "Atomic.fetch_add_many", "Atomic.swap"):
    TYPES[_member] = {"value": "int", "return": "None" if _member == "Atomic.store" else "int"}
TYPES.update({
    "Atomic.__init__": {"init": "int"}, "Atomic.load": "int", "Atomic.open": "Atomic",
    "Atomic.compare_exchange": {"new": "int", "return": "int"},
    "Cell.get": "bytes", "Cell.set": "None", "Cell.flush": "None", "Cell.version": "int", "Cell.open": "Cell",
    "LazyValue.__init__": {"value_bytes": "int"}, "LazyValue.open": {"value_bytes": "int", "return": "LazyValue"},
    "LazyValue.claim": {"pid": "int | None", "return": "bool"},
    "LazyValue.publish": {"pid": "int | None", "return": "bool"}, "LazyValue.get": "bytes | None",
    "LazyValue.wait": {"timeout": "float", "return": "bytes"}, "LazyValue.ready": "bool",
    "LazyValue.value_size": "int",
    "RateLimiter.__init__": {"refill_per_second": "int"},
    "RateLimiter.open": {"refill_per_second": "int", "return": "RateLimiter"},
    "RateLimiter.try_acquire": "bool", "RateLimiter.reset": "None", "RateLimiter.flush": "None",
    "RateLimiter.available": "int", "RateLimiter.capacity": "int", "RateLimiter.refill_per_second": "int",
    "Clock.__init__": {"physical": "int", "logical": "int"}, "Clock.now": "Clock",
    "Clock.advance": {"physical": "int", "return": "Clock"},
    "Clock.merge": {"received": "Clock", "physical": "int", "return": "Clock"},
    "Clock.physical": "int", "Clock.logical": "int",
    "CausalClock.tick": {"node": "int", "return": "CausalClock"}, "CausalClock.count": {"node": "int", "return": "int"},
    "CausalClock.merge": {"other": "CausalClock", "return": "CausalClock"},
    "CausalClock.compare": {"other": "CausalClock", "return": "str"},
    "CausalClock.happened_before": {"other": "CausalClock", "return": "bool"},
    "CausalClock.concurrent_with": {"other": "CausalClock", "return": "bool"},
    "CausalClock.counts": "list[int]", "CausalClock.nodes": "int",
})

BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE: the class may be subclassed
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def annotation(owner, param):
    spec = TYPES.get(owner)
    if isinstance(spec, dict) and param in spec:
        return spec[param]
    return PARAMS.get(param)


def returns(owner, default=None, doc=None):
    spec = TYPES.get(owner)
    if isinstance(spec, dict):
        return spec.get("return", default)
    if spec is not None:
        return spec
    return stated(doc) or default


# What a docstring's first paragraph states plainly enough to be typed.
def stated(doc):
    if not doc:
        return None
    first = doc.split("\n\n")[0].replace("\n", " ")
    if re.search(r"\bTrue (when|if|while|once)\b", first) and "False" in first:
        return "bool"
    if re.match(r"(Whether|True when|True if)\b", first):
        return "bool"
    return None


COUNTS = re.compile(r"^(len|capacity|count|size|.*_(count|size|len|bytes|capacity|slots|items|us|ns|id)|"
                    r"generation|epoch|version|head|tail|pending|nodes|depth|width|hashes|bits|tag|pid)$")
NAMES = re.compile(r"^(shape|locale|ordering|name|path|kind|mode|code|order)$")


def getter_type(name, attr, doc):
    t = returns(f"{name}.{attr}", doc=doc)
    if t:
        return t
    if COUNTS.match(attr):
        return "int"
    if NAMES.match(attr):
        return "str"
    return "Any"


def parameters(text_signature, owner, drop_first):
    """The parameter list of a text signature, annotated; None when it has none."""
    if not text_signature:
        return None
    sig = text_signature.strip()
    assert sig.startswith("(") and sig.endswith(")"), sig
    parts = [p.strip() for p in sig[1:-1].split(",") if p.strip()]
    out = []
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
        t = annotation(owner, p)
        if t and default == "None" and "None" not in t:
            t += " | None"
        text = star + p + (f": {t}" if t and not star else "")
        if default is not None:
            text += " = ..."
        out.append(text)
    return out


def signature_of(obj, owner, method):
    params = parameters(getattr(obj, "__text_signature__", None), owner, drop_first=method)
    if params is None:
        try:
            s = inspect.signature(obj)
            params = [str(p) for p in s.parameters.values()]
            if method and params and params[0] in ("self", "type"):
                params = params[1:]
        except (TypeError, ValueError):
            params = ["*args: Any", "**kwargs: Any"]
    if method:
        params = ["self"] + params
    return params


def function_line(name, obj, owner, method, indent=""):
    params = signature_of(obj, owner, method)
    ret = returns(owner, doc=getattr(obj, "__doc__", None))
    return f"{indent}def {name}({', '.join(params)})" + (f" -> {ret}" if ret else "") + ": ..."


def class_block(name, cls):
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
        return lines
    ctor = parameters(cls.__text_signature__, f"{name}.__init__", drop_first=False) \
        if getattr(cls, "__text_signature__", None) else None
    if cls.__dict__.get("__new__") is not None or ctor is not None:
        if ctor is not None:
            lines.append(f"    def __new__(cls, {', '.join(ctor)}) -> Self: ..." if ctor else
                         "    def __new__(cls) -> Self: ...")
    for attr, value in sorted(cls.__dict__.items()):
        owner = f"{name}.{attr}"
        if attr in ("__new__", "__doc__", "__module__", "__init__", "__dict__", "__weakref__", "__text_signature__"):
            continue
        if isinstance(value, staticmethod):
            lines.append("    @staticmethod")
            lines.append(function_line(attr, value.__func__, owner, method=False, indent="    "))
        elif type(value).__name__ == "getset_descriptor":
            t = getter_type(name, attr, value.__doc__)
            writable = value.__set__ is not None and "setter" in (value.__doc__ or "") or attr in SETTABLE.get(name, ())
            if writable:
                lines += ["    @property", f"    def {attr}(self) -> {t}: ...", f"    @{attr}.setter",
                          f"    def {attr}(self, value: {t}) -> None: ..."]
            else:
                lines += ["    @property", f"    def {attr}(self) -> {t}: ..."]
        elif type(value).__name__ == "wrapper_descriptor":
            lines.append(special(attr, name))
        elif callable(value):
            lines.append(function_line(attr, value, owner, method=True, indent="    "))
        elif isinstance(value, int) and not isinstance(value, bool) and IDENT.match(attr):
            lines.append(f"    {attr}: int")
    return lines


SPECIALS = {
    "__repr__": "def __repr__(self) -> str: ...",
    "__len__": "def __len__(self) -> int: ...",
    "__contains__": "def __contains__(self, item: object, /) -> bool: ...",
    "__hash__": "def __hash__(self) -> int: ...",
    "__iter__": "def __iter__(self) -> Iterator[Any]: ...",
    "__next__": "def __next__(self) -> Any: ...",
    "__eq__": "def __eq__(self, other: object, /) -> bool: ...",
    "__ne__": "def __ne__(self, other: object, /) -> bool: ...",
    "__lt__": "def __lt__(self, other: Any, /) -> bool: ...",
    "__le__": "def __le__(self, other: Any, /) -> bool: ...",
    "__gt__": "def __gt__(self, other: Any, /) -> bool: ...",
    "__ge__": "def __ge__(self, other: Any, /) -> bool: ...",
    "__buffer__": "def __buffer__(self, flags: int, /) -> memoryview: ...",
    "__release_buffer__": "def __release_buffer__(self, buffer: memoryview, /) -> None: ...",
    "__getitem__": "def __getitem__(self, key: Any, /) -> Any: ...",
    "__setitem__": "def __setitem__(self, key: Any, value: Any, /) -> None: ...",
    "__delitem__": "def __delitem__(self, key: Any, /) -> None: ...",
    "__bool__": "def __bool__(self) -> bool: ...",
    "__del__": "def __del__(self) -> None: ...",
}

# Getters that also set, where the getset descriptor's docstring does not say.
SETTABLE = {}


def special(attr, cls_name):
    line = SPECIALS.get(attr)
    if line is None:
        return f"    def {attr}(self, *args: Any) -> Any: ..."
    return "    " + line


def main():
    names = [n for n in dir(_quenzal) if not n.startswith("__")]
    out = ['"""Type stubs of _quenzal, written by scripts/gen_stubs.py from the built module."""', "",
           "from collections.abc import Callable, Iterator, Sequence", "from typing import Any, Self, final", "",
           "from typing_extensions import disjoint_base", ""]
    classes = [n for n in names if isinstance(getattr(_quenzal, n), type)]
    if hasattr(_quenzal, "__all__"):
        out += ["__all__ = ["] + [f"    {n!r}," for n in _quenzal.__all__] + ["]", ""]
    for n in names:
        v = getattr(_quenzal, n)
        if n in classes:
            continue
        if callable(v):
            out.append(function_line(n, v, n, method=False))
        elif isinstance(v, bool):
            out.append(f"{n}: bool")
        elif isinstance(v, list):
            out.append(f"{n}: list[str]")
    out.append("")
    for n in classes:
        out += class_block(n, getattr(_quenzal, n)) + [""]
    text = "\n".join(out).rstrip() + "\n"
    if "--check" in sys.argv:
        same = OUT.exists() and OUT.read_text() == text
        if not same:
            print(f"{OUT.relative_to(ROOT)} is not what scripts/gen_stubs.py writes; rerun it", file=sys.stderr)
        sys.exit(0 if same else 1)
    OUT.write_text(text)
    print(f"wrote {OUT.relative_to(ROOT)}: {len(classes)} classes")


if __name__ == "__main__":
    main()

"""A seeded, bounded fuzz of the module's Python surface, run in a fresh
interpreter by test_fuzz.py (a crash or a hang must not take the test run
with it).

    python fuzz_surface.py SCRATCH_DIR LOG_FILE SEED BUDGET_SECONDS

Phase one calls every public function, constructor, static method and method
of the module with arguments drawn from sane and hostile pools; phase two
builds each object the first phase could build, copies its files while it
lives, damages the copies (flipped bytes, hostile words, cut or emptied
files) and attaches to them, calling every method once. An ordinary
exception is an answer; SystemError and the module's panic exception are
findings, printed as lines beginning "FINDING". Before each call the call is
written to LOG_FILE, so that the test names the call a crash or a hang
stopped at. Work stops at the budget, whatever is left.
"""

import gc
import inspect
import math
import os
import random
import resource
import shutil
import signal
import sys
import sysconfig
import time

import _quenzal as q

scratch, log_path, seed, budget = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
os.chdir(scratch)
started = time.monotonic()
rng = random.Random(seed)
log = open(log_path, "w", buffering=1)
findings = []
slow = []
calls = 0

# Files past 64 MiB are refused (EFBIG) rather than written: a hostile
# capacity must not fill the disk. The address space is bounded too, except
# under a sanitizer, whose shadow memory needs all of it.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))
if "sanitize" not in (sysconfig.get_config_var("CONFIG_ARGS") or ""):
    resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))

# ---------------------------------------------------------------- pools


class LyingLength:
    """A sequence that claims far more items than it gives."""

    def __init__(self, claim, item):
        self.claim, self.item = claim, item

    def __len__(self):
        return self.claim

    def __getitem__(self, i):
        if i < 2:
            return self.item
        raise IndexError(i)


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("no index")


class RaisingLength:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        raise IndexError(i)


class FsPath:
    def __init__(self, p):
        self.p = p

    def __fspath__(self):
        return self.p


INTS = [0, 1, 2, 3, 7, 8, 63, 64, 65, 255, 256, 4097, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53 + 1,
        2**63 - 1, 2**63, 2**64 - 1, 2**64, 2**100, -1, -2**63, -2**63 - 1]
FLOATS = [0.0, -0.0, 1e-12, 0.5, 1.0, 1e18, 1e308, math.nan, math.inf, -math.inf, -1.0]
TIMEOUTS = [0.0, 0.002, -1.0, -0.0, math.nan, "1", []]
OTHERS = [None, True, False, "", "x", "\udcff", b"", b"x", b"x" * 52, b"x" * 53, b"x" * 56, b"x" * 57,
          b"x" * 64, b"x" * 65, b"\xff" * 4096, bytearray(b"ab"), memoryview(b"abcdefgh"), [], [b"a"],
          [b"a" * 70], [b"a", "b"], (1, 2), [(1, 2)], [(b"k", b"v")], [(1, 2, 3)], [1, -1, 2**64],
          [0.5, math.nan], [True, 2], {}, object(), RaisingIndex(), [RaisingIndex()], RaisingLength(),
          LyingLength(2**62, b"x" * 8), LyingLength(sys.maxsize, 1), LyingLength(2**40, (1, 2)), "abc",
          lambda *a: None, lambda *a: 1 / 0, FsPath("fs-path"), FsPath(7)]
HOSTILE = INTS + FLOATS + OTHERS


def hostile_path():
    fifo = os.path.join(scratch, "fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    link = os.path.join(scratch, "link")
    if not os.path.lexists(link):
        os.symlink(os.path.join(scratch, "elsewhere"), link)
    return rng.choice(["", "/", scratch, fifo, link, "x", "a\0b", "p" * 5000, os.path.join(scratch, "no", "dir"),
                       FsPath(os.path.join(scratch, "fspath")), 17, b"bytes-path", None])


counter = 0


def fresh_path():
    global counter
    counter += 1
    d = os.path.join(scratch, f"o{counter}")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, "obj")


# Values a parameter of this name takes when the call is meant to work.
SANE = {
    "capacity": [8, 16, 4], "capacity_bytes": [4096], "element_size": [8, 16], "slot_size": [8, 16],
    "value_size": [8], "key_size": [8], "key_width": [8], "value_width": [8], "block_size": [64, 256],
    "block_count": [4], "max_producers": [2, 1], "max_consumers": [2, 1], "producers": [2, 1], "consumers": [1],
    "senders": [1, 2], "readers": [1, 2], "initial": [1, 2], "max_permits": [2, None], "precision": [8, 4],
    "width": [64], "depth": [4], "expected_items": [100], "false_positive_rate": [0.01], "fp_rate": [0.01],
    "boundaries": [[1, 10, 100]], "max_nodes": [8], "max_edges": [16], "participants": [4], "lanes": [2],
    "levels": [[("a", 4), ("b", 4)]], "item": [b"item"], "items": [[b"a", b"b"]], "value": [b"v" * 8, 3],
    "values": [[b"a", b"b"], [1, 2]], "key": [b"k" * 8, 5], "keys": [[b"k" * 8], [1, 2]], "index": [0, 1],
    "start": [0], "count": [1, 2], "data": [b"x" * 16], "payload": [b"p" * 8], "producer": [0], "consumer": [0],
    "max_items": [4], "timeout": [0.0, 0.002], "window": [8, 64], "epoch": [0, 1], "position": [0], "slot": [0],
    "node": [0, 1], "source": [0], "target": [1], "policy": [None], "grace": [1], "quorum": [1], "tag": [0],
    "alignment": [1, 8], "stamps": [None, "counter"], "managed": [False], "ordering": ["per_producer"],
    "shape": ["ring", "Mpsc"], "length": [8], "offset": [0], "reference": [0], "references": [[0]],
    "entries": [[(1, 2)]], "pairs": [[(b"k" * 8, b"v" * 8)]], "path_": [[0, 1]], "paths": [[[0, 1]]],
    "stamp": [1], "name": ["n"], "cap": [64], "want": [1], "seconds": [0.5], "weight": [1],
}
SANE["heartbeat"] = [q.Heartbeat(fresh_path(), 8)]
GENERIC = [1, 8, 0, b"x" * 8, 0.5, "x", [1, 2], [b"x" * 8], True, None, (1, b"x")]

# Calls that wait without a deadline by contract, or until another party
# acts, or run as many steps as their argument asks: not made here.
BLOCKING = {"RWLock.read", "RWLock.write", "Semaphore.acquire", "AdaptiveQueue.send_many",
            "Atomic.fetch_add_many"}


def candidates(name, hostile_share):
    if name == "path":
        return None
    if name == "timeout" or name.endswith("_timeout"):
        return TIMEOUTS if rng.random() < hostile_share else SANE["timeout"]
    if rng.random() < hostile_share:
        return HOSTILE
    return SANE.get(name, GENERIC)


def arguments(sig, hostile_share, path=None):
    args = []
    for p in sig.parameters.values():
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        # A timeout's default may be "no limit": always given.
        if p.default is not p.empty and "timeout" not in p.name and rng.random() < 0.5:
            break  # the rest take their defaults
        if p.name.endswith("_path") and rng.random() >= hostile_share:
            args.append(fresh_path())
            continue
        if p.name == "path":
            args.append(path if path is not None and rng.random() >= hostile_share else
                        (hostile_path() if rng.random() < hostile_share else fresh_path()))
            continue
        args.append(rng.choice(candidates(p.name, hostile_share)))
    return args


def signature(f):
    try:
        return inspect.signature(f)
    except (TypeError, ValueError):
        return None


def is_panic(e):
    return type(e).__name__ == "PanicException" or isinstance(e, SystemError)


def call(label, f, args):
    """Calls f(*args); answers the result or None. Findings are kept."""
    global calls
    calls += 1
    try:
        shown = ", ".join(repr(a)[:60] for a in args)
    except Exception:
        shown = "?"
    log.write(f"{label}({shown})\n")
    began = time.monotonic()
    try:
        return f(*args)
    except BaseException as e:  # the panic exception derives from BaseException
        if is_panic(e) or not isinstance(e, Exception):
            findings.append(f"FINDING {label}({shown}): {type(e).__name__}: {e}")
        return None
    finally:
        took = time.monotonic() - began
        if took > 0.5:
            slow.append(f"slow ({took:.1f} s): {label}({shown})")


def module_objects(result, into):
    """The module's objects inside a call's answer (lists and tuples opened)."""
    if isinstance(result, (list, tuple)):
        for r in result[:8]:
            module_objects(r, into)
    elif type(result).__module__ == "quenzal" and not isinstance(result, BaseException):
        into.append(result)


def public_methods(obj):
    names = [n for n in dir(type(obj)) if not n.startswith("_")]
    return [n for n in names if callable(getattr(type(obj), n, None)) and not isinstance(getattr(type(obj), n), type)]


def exercise(obj, rounds, hostile_share, made):
    """Calls each method of obj `rounds` times; objects answered go to `made`."""
    cls = type(obj).__name__
    call(f"repr {cls}", repr, [obj])
    if hasattr(type(obj), "__len__"):
        call(f"len {cls}", len, [obj])
    for name in public_methods(obj):
        if f"{cls}.{name}" in BLOCKING:
            continue
        method = getattr(obj, name, None)
        if method is None or isinstance(inspect.getattr_static(type(obj), name), staticmethod):
            continue
        sig = signature(method)
        for _ in range(rounds):
            args = arguments(sig, hostile_share) if sig else rng.sample(HOSTILE, rng.randint(0, 2))
            module_objects(call(f"{cls}.{name}", method, args), made)
    for attr in dir(type(obj)):
        if not attr.startswith("_") and isinstance(inspect.getattr_static(type(obj), attr), type(type.__dict__["__name__"])):
            call(f"{cls}.{attr} (get)", getattr, [obj, attr])


def out_of_budget():
    return time.monotonic() - started > budget


# ---------------------------------------------------------------- phase one

classes = [getattr(q, n) for n in sorted(dir(q)) if not n.startswith("_") and isinstance(getattr(q, n), type)
           and not issubclass(getattr(q, n), BaseException)]
functions = [getattr(q, n) for n in sorted(dir(q)) if not n.startswith("_") and not isinstance(getattr(q, n), type)
             and callable(getattr(q, n))]
# What built each kind (callable, arguments), for phase two.
recipes = []


def build(label, make, sig, attempts=40):
    """Tries sane arguments until `make` answers; hostile ones in between."""
    for k in range(attempts):
        hostile_call = k % 3 == 2
        path = fresh_path()
        args = arguments(sig, 0.9 if hostile_call else 0.0, path)
        if not hostile_call and "path" in sig.parameters:
            args = [path if p == "path" else a for p, a in zip(sig.parameters, args)]
        made = call(label, make, args)
        if made is not None and not hostile_call:
            return made, args
    return None, None


for f in functions:
    if out_of_budget():
        break
    sig = signature(f)
    if sig is None:
        continue
    if f.__name__ in ("sidecar_set_max_instances",):
        continue  # process-wide: a hostile cap would hold up every later registration
    made, args = build(f.__name__, f, sig)
    if made is not None:
        objects = []
        module_objects(made, objects)
        for o in objects:
            exercise(o, 3, 0.5, [])
        recipes.append((f.__name__, f, args))

for cls in classes:
    if out_of_budget():
        break
    sig = signature(cls)
    if sig is None or not sig.parameters:
        if sig is None:
            continue
    obj, args = build(cls.__name__, cls, sig)
    if obj is None:
        continue
    recipes.append((cls.__name__, cls, args))
    made = []
    exercise(obj, 10, 0.6, made)
    for o in made[:6]:
        exercise(o, 3, 0.6, [])
    opener = inspect.getattr_static(cls, "open", None)
    if isinstance(opener, staticmethod):
        osig = signature(cls.open)
        if osig is not None:
            for _ in range(4):
                call(f"{cls.__name__}.open", cls.open, arguments(osig, 0.7, args[0] if args else None))
    del obj, made
    gc.collect()

# ---------------------------------------------------------------- phase two


def damage(path):
    data = bytearray(open(path, "rb").read())
    style = rng.randrange(5)
    if style == 0 and data:
        for _ in range(8):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif style == 1 and len(data) >= 8:
        for _ in range(3):
            at = rng.randrange(min(len(data), 1024) // 8) * 8
            word = rng.choice([0, 1, 2, 3, 64, 2**31, 2**32, 2**32 - 1, 2**63, 2**64 - 1, len(data), len(data) * 4])
            data[at:at + 8] = word.to_bytes(8, "little")
    elif style == 2:
        data = data[:rng.randrange(len(data) + 1)]
    elif style == 3:
        data = bytearray(len(data))
    else:
        for _ in range(4):
            if len(data) >= 8:
                at = rng.randrange(len(data) - 7)
                data[at:at + 8] = rng.getrandbits(64).to_bytes(8, "little")
    with open(path, "wb") as f:
        f.write(data)


for label, make, args in recipes:
    if out_of_budget():
        break
    sig = signature(make)
    names = list(sig.parameters)
    if "path" not in names:
        continue
    at = names.index("path")
    source = fresh_path()
    live = call(f"{label} (to copy)", make, args[:at] + [source] + args[at + 1:])
    if live is None:
        continue
    objects = []
    module_objects(live, objects)
    for o in objects:
        exercise(o, 1, 0.0, [])
    folder = os.path.dirname(source)
    files = sorted(os.listdir(folder))
    copies = []
    for k in range(10):
        target = fresh_path()
        for name in files:
            try:
                shutil.copyfile(os.path.join(folder, name), os.path.join(os.path.dirname(target), name))
            except OSError:
                pass  # a file the structure removed meanwhile
        copies.append(target)
    del live, objects
    gc.collect()
    opener = getattr(make, "open", None) if isinstance(make, type) else getattr(q, label + "_open", None)
    for target in copies:
        if out_of_budget():
            break
        d = os.path.dirname(target)
        for name in os.listdir(d):
            if rng.random() < 0.7:
                damage(os.path.join(d, name))
        again = args[:at] + [target] + args[at + 1:]
        for road in (make, opener):
            if road is None:
                continue
            attached = call(f"{label} (damaged, {getattr(road, '__name__', '?')})", road, again)
            objects = []
            module_objects(attached, objects)
            for o in objects:
                exercise(o, 1, 0.2, [])
            del attached, objects
            gc.collect()

for line in findings + slow:
    print(line)
built = {label for label, _, _ in recipes}
print("not built:", " ".join(c.__name__ for c in classes if c.__name__ not in built))
print(f"calls {calls}, seconds {time.monotonic() - started:.1f}, budget left: {not out_of_budget()}")
log.write("done\n")

"""Reed-Solomon RS(k=8, r=2) against what a Python user would otherwise use.

A block of 1 MiB or 64 KiB split into eight data shards: encode computes the
two parity shards; rebuild restores two lost data shards from the six left
and the parity. Figures are megabytes of data per second on one core, best of
three runs, every contender in a fresh process of its own (zfec turns the
interpreter lock back on when imported), the contenders interleaved run by
run. Slow peers (galois, reedsolo) run over a sample of the block's byte
columns (a rate is a rate). Also: the split-nibble kernel (AVX2 or SSSE3,
whichever this processor runs) against the log/antilog reference kernel on
64 KiB.

The link has no Python class yet: this reaches the coder through the
test-only probe module, built here on first use (as the tests build it).

    python bench/bench_fec.py [--runs N] [--json PATH]
"""

import os
import time

import harness
import probe_module

K, R = 8, 2
SIZES = {"1 MiB": 1 << 20, "64 KiB": 64 << 10}
LOST = (0, 1)
SAMPLE_COLUMNS = 2048
MIN_SECONDS = 0.2


def shards_of(size):
    block = os.urandom(size)
    n = size // K
    return [block[i * n:(i + 1) * n] for i in range(K)]


def rate(nbytes, fn):
    """Megabytes per second of fn(), looped for at least MIN_SECONDS."""
    calls, start = 0, time.perf_counter()
    while True:
        fn()
        calls += 1
        spent = time.perf_counter() - start
        if spent >= MIN_SECONDS:
            return nbytes * calls / spent / 1e6


# ---------------------------------------------------------------- each contender, in its own process

def ours():
    import _quenzal_probe as p
    out = {}
    for name, size in SIZES.items():
        data = shards_of(size)
        parity = p.rs_encode(K, R, data)
        slots = [None if i in LOST else s for i, s in enumerate(data + parity)]
        assert p.rs_reconstruct(K, R, slots) == data
        out[f"encode {name}"] = rate(size, lambda: p.rs_encode(K, R, data))
        out[f"rebuild {name}"] = rate(size, lambda: p.rs_reconstruct(K, R, slots))
    dst, src = os.urandom(64 << 10), os.urandom(64 << 10)
    for kernel in (0, 7):
        out[f"kernel {kernel}"] = rate(len(src), lambda: p.gf_mul_acc(dst, src, 0x53, kernel))
    return out


def zfec():
    import zfec
    out = {}
    enc, dec = zfec.Encoder(K, K + R), zfec.Decoder(K, K + R)
    for name, size in SIZES.items():
        data = shards_of(size)
        parity = enc.encode(data, list(range(K, K + R)))
        kept = [data[i] for i in range(K) if i not in LOST] + parity
        nums = [i for i in range(K) if i not in LOST] + list(range(K, K + R))
        assert dec.decode(kept, nums) == data
        out[f"encode {name}"] = rate(size, lambda: enc.encode(data, list(range(K, K + R))))
        out[f"rebuild {name}"] = rate(size, lambda: dec.decode(kept, nums))
    return out


def pyeclib(backend):
    from pyeclib.ec_iface import ECDriver
    driver = ECDriver(k=K, m=R, ec_type=backend)
    out = {}
    for name, size in SIZES.items():
        payload = os.urandom(size)
        fragments = driver.encode(payload)
        kept = [f for i, f in enumerate(fragments) if i not in LOST]
        assert driver.decode(kept) == payload
        out[f"encode {name}"] = rate(size, lambda: driver.encode(payload))
        out[f"rebuild {name}"] = rate(size, lambda: driver.decode(kept))
    return out


def galois():
    import galois
    import numpy as np
    rs = galois.ReedSolomon(255, 253)  # shortened to (10, 8) by its messages
    gf = rs.field
    generator = rs.encode(gf(np.eye(K, dtype=np.uint8)))
    kept = [i for i in range(K + R) if i not in LOST]
    inverse = np.linalg.inv(generator[:, kept])
    # Column j of a block's shards is one codeword: a sample of columns.
    message = gf(np.frombuffer(os.urandom(SAMPLE_COLUMNS * K), dtype=np.uint8).reshape(SAMPLE_COLUMNS, K))
    codewords = rs.encode(message)
    received = codewords[:, kept]
    assert np.array_equal(received @ inverse, message)
    nbytes = SAMPLE_COLUMNS * K
    rate_encode = rate(nbytes, lambda: rs.encode(message, output="parity"))
    rate_rebuild = rate(nbytes, lambda: received @ inverse)
    return {f"{op} {name}": rate for name in SIZES
            for op, rate in (("encode", rate_encode), ("rebuild", rate_rebuild))}


def reedsolo():
    import reedsolo
    codec = reedsolo.RSCodec(R, nsize=K + R)
    columns = [os.urandom(K) for _ in range(SAMPLE_COLUMNS // 8)]
    encoded = [codec.encode(c) for c in columns]
    erased = [bytearray(bytes(len(LOST)) + bytes(c[len(LOST):])) for c in encoded]
    assert bytes(codec.decode(erased[0], erase_pos=list(LOST))[0]) == columns[0]
    nbytes = len(columns) * K
    rate_encode = rate(nbytes, lambda: [codec.encode(c) for c in columns])
    rate_rebuild = rate(nbytes, lambda: [codec.decode(e, erase_pos=list(LOST)) for e in erased])
    return {f"{op} {name}": rate for name in SIZES
            for op, rate in (("encode", rate_encode), ("rebuild", rate_rebuild))}


CONTENDERS = {
    "ours": (None, ours, ()),
    "zfec": ("zfec", zfec, ()),
    "pyeclib liberasurecode_rs_vand": ("pyeclib", pyeclib, ("liberasurecode_rs_vand",)),
    "pyeclib isa_l_rs_cauchy": ("pyeclib", pyeclib, ("isa_l_rs_cauchy",)),
    "galois": ("galois", galois, ()),
    "reedsolo": ("reedsolo", reedsolo, ()),
}


def main():
    harness.parse(harness.parser(__doc__))
    probe_module.load()
    best = {}
    for _ in range(harness.RUNS):
        for name, (module, fn, args) in CONTENDERS.items():
            if harness.unavailable(best.get(name, {})):
                continue
            why = harness.missing(module) if module else None
            got = why or harness.in_own_process(fn, *args)
            if harness.unavailable(got):
                best[name] = got
                continue
            kept = best.setdefault(name, {})
            for op, value in got.items():
                kept[op] = max(kept.get(op, 0.0), value)

    mine = best["ours"]
    table = harness.Table(f"RS(k={K}, r={R}), one core", "MB/s of data")
    for op in [f"{o} {s}" for s in SIZES for o in ("encode", "rebuild")]:
        for name in CONTENDERS:
            if name == "ours":
                continue
            theirs = best[name] if harness.unavailable(best[name]) else best[name][op]
            goal = 3 if name == "zfec" and op.startswith("encode") else None
            table.row(op, mine[op], name, theirs, goal=goal)
        if op == "encode 1 MiB":
            table.figure("encode 1 MiB", mine[op], unit="MB/s", at_least=2000)
    table.row("multiply-accumulate 64 KiB", mine["kernel 7"], "log/antilog kernel", mine["kernel 0"], goal=4)
    table.show()


if __name__ == "__main__":
    main()

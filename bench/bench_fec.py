"""Reed-Solomon RS(k=8, r=2) against what a Python user would otherwise use.

A block of 1 MiB or 64 KiB split into eight data shards: encode computes the
two parity shards; rebuild restores two lost data shards from the six left
and the parity. Figures are bytes of data per second on one core, best of
three; every peer is timed in its own process (zfec turns the interpreter
lock back on when imported). Slow peers (galois, reedsolo) run over a
sample of the block's byte columns (a rate is a rate). Also: the split-nibble
kernel (AVX2 or SSSE3, whichever this processor runs) against the log/antilog
reference kernel on 64 KiB.

The link has no Python class yet: this reaches the coder through the
test-only probe module, built here on first use (as the tests build it).

    python bench/bench_fec.py [--rounds N]
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROBE_BUILD = ROOT / "build-binding-probe"
K, R = 8, 2
SIZES = {"1 MiB": 1 << 20, "64 KiB": 64 << 10}
LOST = (0, 1)
SAMPLE_COLUMNS = 2048


def tool(name):
    beside = pathlib.Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def load_probe():
    try:
        import _quenzal_probe
        return _quenzal_probe
    except ImportError:
        pass
    subprocess.run([tool("cmake"), "-S", str(ROOT), "-B", str(PROBE_BUILD), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}", "-DQZ_BUILD_MODULE=ON", "-DQZ_BUILD_TESTS=OFF",
                    "-DQZ_BUILD_PROBE=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    subprocess.run([tool("cmake"), "--build", str(PROBE_BUILD), "--target", "_quenzal_probe", "-j", "8"],
                   check=True, capture_output=True)
    sys.path.insert(0, str(PROBE_BUILD))
    import _quenzal_probe
    return _quenzal_probe


def shards_of(size):
    block = os.urandom(size)
    n = size // K
    return [block[i * n:(i + 1) * n] for i in range(K)]


def best_rate(nbytes, fn, rounds, min_time=0.2):
    """Bytes per second of `fn`, the best of `rounds` timings, each looping
    until it has run at least `min_time` seconds."""
    best = 0.0
    for _ in range(rounds):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            spent = time.perf_counter() - start
            if spent >= min_time:
                break
        best = max(best, nbytes * calls / spent)
    return best


# ---------------------------------------------------------------- each contender, in its own process

def ours(rounds):
    p = load_probe()
    out = {}
    for name, size in SIZES.items():
        data = shards_of(size)
        parity = p.rs_encode(K, R, data)
        slots = [None if i in LOST else s for i, s in enumerate(data + parity)]
        assert p.rs_reconstruct(K, R, slots) == data
        out[f"encode {name}"] = best_rate(size, lambda: p.rs_encode(K, R, data), rounds)
        out[f"rebuild {name}"] = best_rate(size, lambda: p.rs_reconstruct(K, R, slots), rounds)
    dst, src = os.urandom(64 << 10), os.urandom(64 << 10)
    for kernel in (0, 7):
        out[f"kernel {kernel}"] = best_rate(len(src), lambda: p.gf_mul_acc(dst, src, 0x53, kernel), rounds)
    return out


def zfec(rounds):
    import zfec
    out = {}
    enc, dec = zfec.Encoder(K, K + R), zfec.Decoder(K, K + R)
    for name, size in SIZES.items():
        data = shards_of(size)
        parity = enc.encode(data, list(range(K, K + R)))
        kept = [data[i] for i in range(K) if i not in LOST] + parity
        nums = [i for i in range(K) if i not in LOST] + list(range(K, K + R))
        assert dec.decode(kept, nums) == data
        out[f"encode {name}"] = best_rate(size, lambda: enc.encode(data, list(range(K, K + R))), rounds)
        out[f"rebuild {name}"] = best_rate(size, lambda: dec.decode(kept, nums), rounds)
    return out


def pyeclib(rounds, backend):
    from pyeclib.ec_iface import ECDriver
    driver = ECDriver(k=K, m=R, ec_type=backend)
    out = {}
    for name, size in SIZES.items():
        payload = os.urandom(size)
        fragments = driver.encode(payload)
        kept = [f for i, f in enumerate(fragments) if i not in LOST]
        assert driver.decode(kept) == payload
        out[f"encode {name}"] = best_rate(size, lambda: driver.encode(payload), rounds)
        out[f"rebuild {name}"] = best_rate(size, lambda: driver.decode(kept), rounds)
    return out


def galois(rounds):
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
    rate_encode = best_rate(nbytes, lambda: rs.encode(message, output="parity"), rounds)
    rate_rebuild = best_rate(nbytes, lambda: received @ inverse, rounds)
    return {f"{op} {name}": rate for name in SIZES
            for op, rate in (("encode", rate_encode), ("rebuild", rate_rebuild))}


def reedsolo(rounds):
    import reedsolo
    codec = reedsolo.RSCodec(R, nsize=K + R)
    columns = [os.urandom(K) for _ in range(SAMPLE_COLUMNS // 8)]
    encoded = [codec.encode(c) for c in columns]
    erased = [bytearray(bytes(len(LOST)) + bytes(c[len(LOST):])) for c in encoded]
    assert bytes(codec.decode(erased[0], erase_pos=list(LOST))[0]) == columns[0]
    nbytes = len(columns) * K
    rate_encode = best_rate(nbytes, lambda: [codec.encode(c) for c in columns], rounds)
    rate_rebuild = best_rate(nbytes, lambda: [codec.decode(e, erase_pos=list(LOST)) for e in erased], rounds)
    return {f"{op} {name}": rate for name in SIZES
            for op, rate in (("encode", rate_encode), ("rebuild", rate_rebuild))}


CONTENDERS = {
    "ours": ours,
    "zfec": zfec,
    "pyeclib liberasurecode_rs_vand": lambda rounds: pyeclib(rounds, "liberasurecode_rs_vand"),
    "pyeclib isa_l_rs_cauchy": lambda rounds: pyeclib(rounds, "isa_l_rs_cauchy"),
    "galois": galois,
    "reedsolo": reedsolo,
}


def measure(name, rounds):
    """Runs one contender in a fresh interpreter; its rates, or the reason
    it could not run."""
    done = subprocess.run([sys.executable, "-W", "ignore", __file__, "--contender", name, "--rounds", str(rounds)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["failed"])[-1]
        return f"unavailable ({last})"
    return json.loads(done.stdout)


def gbps(rate):
    mb = rate / 1e6
    return f"{mb:10.1f} MB/s" if mb >= 10 else f"{mb:10.4f} MB/s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--contender")
    args = parser.parse_args()
    if args.contender:
        print(json.dumps(CONTENDERS[args.contender](args.rounds)))
        return

    print(f"RS(k={K}, r={R}): data bytes per second on one core, best of {args.rounds}")
    results = {name: measure(name, args.rounds) for name in CONTENDERS}
    mine = results["ours"]
    if isinstance(mine, str):
        sys.exit(f"the coder could not be measured: {mine}")
    for op in [f"{o} {s}" for s in SIZES for o in ("encode", "rebuild")]:
        print(f"  {op:<16} ours {gbps(mine[op])}")
        for name, theirs in results.items():
            if name == "ours":
                continue
            if isinstance(theirs, str):
                print(f"      {name:<32} {theirs}")
                continue
            goal = "   goal >= 3x" if name == "zfec" and op.startswith("encode") else ""
            print(f"      {name:<32} {gbps(theirs[op])}   ratio {mine[op] / theirs[op]:10.1f}x{goal}")
        if op == "encode 1 MiB":
            met = "met" if mine[op] >= 2e9 else "NOT met"
            print(f"      {'goal >= 2 GB/s of data per core':<32} {met}")
    ratio = mine["kernel 7"] / mine["kernel 0"]
    print(f"  multiply-accumulate, 64 KiB: split-nibble {gbps(mine['kernel 7'])}, log/antilog "
          f"{gbps(mine['kernel 0'])}   ratio {ratio:6.1f}x   goal >= 4x")


if __name__ == "__main__":
    main()

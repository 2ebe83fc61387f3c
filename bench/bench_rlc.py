"""The sliding code's encoder and decoder against what a Python user would
otherwise reach for to protect a stream.

Ours: the native program rlc_bench (built with the native tests), which
times the encoder at win 32 and 64 (step 4, density 15, S = 1,202 bytes) and
a decoder fed the same stream at 5% loss, a pass after every repair. Peers on
the same bytes and the same overhead (one repair per four sources): zfec
(k = 4, m = 5) and reedsolo (pure Python; 51 parity bytes per 204). zfec
turns the interpreter lock on when imported, so each peer runs in a process
of its own. Ours and the peers are interleaved run by run; best of three.

    python bench/bench_rlc.py [--symbols N] [--peer-symbols N] [--runs N] [--json PATH]
"""

import os
import pathlib
import subprocess
import time

import harness

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "native"
S = 1202


def native_program():
    """The rlc_bench program, built into build/native when missing."""
    program = BUILD / "rlc_bench"
    if not program.exists():
        subprocess.run(["cmake", "-Wno-dev", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DQZ_WERROR=ON"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(BUILD), "--target", "rlc_bench"], check=True,
                       stdout=subprocess.DEVNULL)
    return program


def ours(program, symbols):
    """One run of the native program: {figure name: value}."""
    out = subprocess.run([str(program), "--symbols", str(symbols), "--runs", "1", "--symbol-bytes", str(S)],
                         check=True, capture_output=True, text=True).stdout
    return {name: float(value) for name, value in (line.split() for line in out.splitlines())}


def stream(symbols):
    return [os.urandom(S) for _ in range(symbols)]


def zfec_mbps(symbols):
    """Source megabytes a second through zfec, four sources per call."""
    import zfec
    data = stream(symbols)
    encoder = zfec.Encoder(4, 5)
    groups = [data[i:i + 4] for i in range(0, symbols - symbols % 4, 4)]
    t = time.perf_counter()
    for group in groups:
        encoder.encode(group)
    return len(groups) * 4 * S / (time.perf_counter() - t) / 1e6


def reedsolo_mbps(symbols):
    """Source megabytes a second through reedsolo at the same overhead."""
    import reedsolo
    codec = reedsolo.RSCodec(51)  # 204 data bytes and 51 parity per 255-byte codeword: 25%
    blob = b"".join(stream(symbols))
    t = time.perf_counter()
    codec.encode(blob)
    return len(blob) / (time.perf_counter() - t) / 1e6


def main():
    args = harness.parse(harness.parser(__doc__, symbols=200_000, peer_symbols=40_000))
    program = native_program()
    zfec_missing = harness.missing("zfec")
    reedsolo_missing = harness.missing("reedsolo")

    runs = {"ours": lambda: ours(program, args.symbols)}
    if not zfec_missing:
        runs["zfec"] = lambda: harness.in_own_process(zfec_mbps, args.peer_symbols)
    if not reedsolo_missing:
        runs["reedsolo"] = lambda: harness.in_own_process(reedsolo_mbps, max(args.peer_symbols // 200, 20))
    # Interleaved run by run; ours keeps each figure's best over the runs.
    best = {}
    for _ in range(harness.RUNS):
        for name, measure in runs.items():
            value = measure()
            if name == "ours":
                old = best.setdefault("ours", {})
                for key, v in value.items():
                    better = min if key.endswith("_ns") else max
                    old[key] = better(old.get(key, v), v)
            elif not harness.unavailable(value):
                best[name] = max(best.get(name, 0.0), value)
            else:
                best[name] = value
    mine = best["ours"]

    table = harness.Table(f"sliding code, S = {S} bytes, step 4, density 15", "source MB/s")
    for w in (32, 64):
        workload = f"encode win {w}"
        table.row(workload, mine[f"encode_w{w}_mbps"], "zfec k=4 m=5", zfec_missing or best.get("zfec"), goal=0.25)
        table.row(workload, mine[f"encode_w{w}_mbps"], "reedsolo, 25% parity",
                  reedsolo_missing or best.get("reedsolo"))
        table.figure(workload, mine[f"encode_w{w}_mbps"], unit="MB/s", at_least=1000)
    table.show()

    table = harness.Table("decoding at 5% loss, a pass after every repair", "ns per source symbol",
                          lower_is_better=True)
    for w in (32, 64):
        ratio = mine[f"decode_w{w}_ns"] / mine[f"encode_w{w}_ns"]
        table.figure(f"decode win {w}", mine[f"decode_w{w}_ns"], unit="ns")
        table.figure(f"decode / encode cost, win {w}", ratio, unit="x", at_most=2,
                     note=f"{mine[f'recovered_w{w}']:.1%} of the lost rebuilt")
    table.show()


if __name__ == "__main__":
    main()

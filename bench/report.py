"""One report of every benchmark: bench/REPORT.md and bench/ratios.png.

    python bench/report.py rows.jsonl [--out bench]

reads the rows that the benchmarks wrote as JSON lines (QZ_BENCH_JSON, see
harness.py) and writes a Markdown table per benchmark (ours, theirs, ratio,
goal, met or not) and one chart of the ratios: a bar per comparison, on a
log scale, with the goal marked where the row has one. `./run bench` runs
every benchmark with the rows collected, then this.
"""

import argparse
import collections
import datetime
import json
import math
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                rows.append(json.loads(line))
    return rows


def number(value):
    if value is None:
        return "unavailable"
    magnitude = abs(value)
    if magnitude >= 100:
        return f"{value:,.0f}"
    if magnitude >= 1:
        return f"{value:.3g}" if magnitude < 10 else f"{value:.1f}"
    return f"{value:.3g}"


def verdict(r):
    if r.get("met") is True:
        return "met"
    if r.get("met") is False:
        return "**not met**"
    return ""


def goal_text(r):
    if r.get("peer") is None:
        parts = []
        if r.get("at_most") is not None:
            parts.append(f"<= {number(r['at_most'])}")
        if r.get("at_least") is not None:
            parts.append(f">= {number(r['at_least'])}")
        return ", ".join(parts)
    return f">= {r['goal']:.3g}x" if r.get("goal") is not None else ""


def cell(text):
    return str(text).replace("|", "\\|")


def markdown(rows, chart_name):
    by_bench = collections.OrderedDict()
    for r in rows:
        by_bench.setdefault(r["bench"], collections.OrderedDict()).setdefault(r["table"], []).append(r)
    compared = [r for r in rows if r.get("ratio") is not None]
    with_goal = [r for r in rows if r.get("met") is not None]
    met = sum(1 for r in with_goal if r["met"])
    out = [
        "# Benchmark report",
        "",
        f"Made by `./run bench` on {datetime.date.today().isoformat()}, {platform.machine()}, "
        f"{os.cpu_count()} processors, load {', '.join(f'{x:.1f}' for x in os.getloadavg())} at the end; "
        f"Python {platform.python_version()}. Each figure is the best of the runs a benchmark makes "
        "(three by default), ours and the peer's measured side by side in one run. A ratio reads how many "
        "times better ours is; a goal is the least ratio wanted.",
        "",
        f"{len(compared)} comparisons; {met} of {len(with_goal)} rows with a goal meet it. "
        f"![ratios]({chart_name})",
        "",
    ]
    for bench, tables in by_bench.items():
        out += [f"## {bench}", ""]
        for title, trs in tables.items():
            unit = trs[0].get("unit") or ""
            better = "lower" if trs[0].get("lower_is_better") else "higher"
            out += [f"**{cell(title)}** ({cell(unit)}, {better} is better)", ""]
            out += ["| workload | ours | alternative | theirs | ratio | goal | |", "|---|---:|---|---:|---:|---|---|"]
            for r in trs:
                note = []
                if r.get("unavailable"):
                    note.append(f"unavailable: {r['unavailable']}")
                if r.get("note"):
                    note.append(r["note"])
                ratio = f"{r['ratio']:.2f}x" if r.get("ratio") is not None else ""
                out.append("| " + " | ".join(cell(x) for x in [
                    r["workload"], number(r.get("ours")) if r.get("ours") is not None else "",
                    r.get("peer") or "", number(r.get("theirs")) if r.get("theirs") is not None else "",
                    ratio, goal_text(r), " ".join(filter(None, [verdict(r)] + note))]) + " |")
            out.append("")
    return "\n".join(out) + "\n"


def chart(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        print(f"no chart: {e}", file=sys.stderr)
        return False
    bars = [r for r in rows if r.get("ratio")]
    if not bars:
        return False
    labels = [f"{r['bench'].removeprefix('bench_')}: {r['workload']} vs {r['peer']}"[:90] for r in bars]
    ratios = [r["ratio"] for r in bars]
    colours = ["#2b8a3e" if r.get("met") else "#c92a2a" if r.get("met") is False else "#868e96" for r in bars]
    height = max(4.0, 0.22 * len(bars) + 1.5)
    fig, ax = plt.subplots(figsize=(12, height))
    ys = range(len(bars))
    ax.barh(list(ys), ratios, color=colours, height=0.7)
    for y, r in zip(ys, bars):
        if r.get("goal"):
            ax.plot([r["goal"], r["goal"]], [y - 0.42, y + 0.42], color="black", linewidth=1.6)
    ax.axvline(1.0, color="#495057", linewidth=0.8, linestyle="--")
    ax.set_xscale("log")
    ax.set_yticks(list(ys))
    ax.set_yticklabels(labels, fontsize=7)
    ax.invert_yaxis()
    low = min(ratios + [r["goal"] for r in bars if r.get("goal")])
    high = max(ratios + [r["goal"] for r in bars if r.get("goal")])
    ax.set_xlim(10 ** math.floor(math.log10(low)) / 2, 10 ** math.ceil(math.log10(high)) * 2)
    ax.set_xlabel("how many times better ours is (log scale); black mark: the goal; green met, red not met, grey no goal")
    ax.set_title("quenzal against what a Python user would otherwise use")
    fig.tight_layout()
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return True


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("rows", help="the JSON lines the benchmarks wrote")
    p.add_argument("--out", default=HERE, help="where REPORT.md and ratios.png go")
    a = p.parse_args()
    rows = load(a.rows)
    drawn = chart(rows, os.path.join(a.out, "ratios.png"))
    with open(os.path.join(a.out, "REPORT.md"), "w") as f:
        f.write(markdown(rows, "ratios.png" if drawn else "ratios.png (not drawn: no matplotlib)"))
    print(f"wrote {os.path.join(a.out, 'REPORT.md')}" + (" and ratios.png" if drawn else ""))


if __name__ == "__main__":
    main()

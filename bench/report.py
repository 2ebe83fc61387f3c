"""The report of the benchmarks' rows: REPORT.md, the chart ratios.png, and
the README's generated blocks, all made from the rows alone.

    python bench/report.py ROWS [--out DIR] [--readme README.md] [--force]
    python bench/report.py ROWS --check [--out DIR] [--readme README.md]

ROWS are the JSON lines the benchmarks wrote (QZ_BENCH_JSON, see
harness.py). The first form writes DIR/REPORT.md (a Markdown table per
benchmark: ours, theirs, ratio, goal, met or not, and the load each
benchmark ran under) and DIR/ratios.png (the rows with a goal, grouped by
benchmark, on a clipped log scale); DIR is the folder of ROWS unless --out
names another. With --readme it also rewrites, in that file, every block
between a line `<!-- report: bench_NAME -->` (or `<!-- report: summary -->`)
and a line `<!-- /report -->`: a benchmark's rows with a goal (its first row
of each table when it has none) and its load; the summary, how many rows
meet their goals, the load over the run and the date.

`--check` writes nothing and needs no matplotlib: it exits with status 1
when DIR/REPORT.md, or a block of the --readme file, is not what the rows
give (so a figure cannot be changed by hand, or left behind by a new run).

Where the rows go:
- `./run bench` (every benchmark, one at a time) keeps its rows as
  bench/rows.jsonl, then runs `report.py bench/rows.jsonl --readme
  README.md`: the committed report, chart and README blocks.
- `./run bench cells spsc` (some) keeps its rows in build/bench/rows.jsonl
  and writes build/bench/REPORT.md from them; `python bench/report.py
  build/bench/rows.jsonl --out /some/where` writes another copy elsewhere.
  A report is written into bench/ only from rows of every benchmark there,
  unless --force asks for it; the README's blocks only beside bench/'s
  report (their figures are that report's).
"""

import argparse
import collections
import difflib
import glob
import json
import math
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHART = "ratios.png"
BLOCK_START = re.compile(r"^<!-- report: (\S+) -->$")
BLOCK_END = "<!-- /report -->"


class Refused(Exception):
    """What this script will not do with these rows; the message says why."""


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                rows.append(json.loads(line))
    return rows


# ---------------------------------------------------------------- cells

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


def table_unit(r):
    return r.get("table_unit") or r.get("unit") or ""


def ours_cell(r):
    if r.get("ours") is None:
        return ""
    # A figure in a unit of its own says it.
    own = r.get("unit") if r.get("peer") is None and r.get("unit") and r.get("unit") != table_unit(r) else None
    return number(r["ours"]) + (f" {own}" if own else "")


def row_cells(r):
    notes = []
    if r.get("goal_dropped"):
        notes.append(r["goal_dropped"])
    if r.get("unavailable"):
        notes.append(f"unavailable: {r['unavailable']}")
    if r.get("note"):
        notes.append(r["note"])
    ratio = f"{r['ratio']:.2f}x" if r.get("ratio") is not None else ""
    return [r["workload"], ours_cell(r), r.get("peer") or "",
            number(r.get("theirs")) if r.get("theirs") is not None else "",
            ratio, goal_text(r), "; ".join(filter(None, [verdict(r)] + notes))]


def markdown_row(cells):
    return "| " + " | ".join(cell(x) for x in cells) + " |"


HEAD = ["| workload | ours | alternative | theirs | ratio | goal | |", "|---|---:|---|---:|---:|---|---|"]


# ---------------------------------------------------------------- runs and load

class Bench:
    """One benchmark's rows by table, what it ran under, and whether it failed."""

    def __init__(self, name):
        self.name = name
        self.tables = collections.OrderedDict()
        self.runs = []
        self.failed = None

    def add(self, r):
        if r.get("failed"):
            self.failed = r["failed"]
            return
        self.tables.setdefault(r["table"], []).append(r)
        if r.get("run"):
            self.runs.append(r["run"])

    def rows(self):
        return [r for trs in self.tables.values() for r in trs]

    def start(self):
        return min(self.runs, key=lambda x: x["started"]) if self.runs else None

    def end(self):
        return max(self.runs, key=lambda x: x["ended"]) if self.runs else None

    def loads(self):
        """The 1-minute load averages at the start and the end, those known."""
        out = []
        if self.runs:
            out += [x for x in (self.start()["load_start"], self.end()["load_end"]) if x]
        return [x[0] for x in out]

    def load_text(self):
        if not self.runs:
            return "load not recorded"
        start, end = self.start(), self.end()

        def at(x):
            return "unknown" if not x else f"{x[0]:.2f}"
        where = f"processors {start['cpus']}" if start.get("cpus") else "processors not recorded"
        return f"1-minute load average {at(start['load_start'])} at the start, {at(end['load_end'])} at the end; {where}"


def by_bench(rows):
    benches = collections.OrderedDict()
    for r in rows:
        benches.setdefault(r["bench"], Bench(r["bench"])).add(r)
    return benches


def clock(stamp):
    return stamp[11:16]


def span(benches):
    runs = [x for b in benches.values() for x in b.runs]
    if not runs:
        return None
    return min(x["started"] for x in runs), max(x["ended"] for x in runs), runs


def load_range(benches):
    loads = [x for b in benches.values() for x in b.loads()]
    return (min(loads), max(loads)) if loads else None


def counts(rows):
    compared = [r for r in rows if r.get("ratio") is not None]
    judged = [r for r in rows if r.get("met") is not None]
    dropped = [r for r in rows if r.get("goal_dropped")]
    return len(compared), sum(1 for r in judged if r["met"]), len(judged), len(dropped)


# ---------------------------------------------------------------- REPORT.md

def header(benches, rows):
    when = span(benches)
    compared, met, judged, dropped = counts(rows)
    out = ["# Benchmark report", ""]
    if when is None:
        out += ["Made by `./run bench` from rows that do not say when or where they ran.", ""]
    else:
        first, last, runs = when
        machine = runs[0]
        pinned = sorted({x["pinned"] for x in runs if x.get("pinned")})
        cpus = sorted({x["cpus"] for x in runs if x.get("cpus")})
        where = f"on processors {', '.join(cpus)}" if cpus else "on processors not recorded"
        if pinned:
            where += f" (pinned: QZ_BENCH_CPUS={', '.join(pinned)})"
        load = load_range(benches)
        load = (f"The load average (1 minute) ran from {load[0]:.2f} to {load[1]:.2f} over the run"
                if load else "The load was not recorded")
        out += [f"Made by `./run bench`: {len(benches)} benchmarks run one at a time, {first[:10]} "
                f"{clock(first)}-{clock(last)} UTC, {machine['machine']}, {machine['processors']} processors, "
                f"{where}; Python {machine['python']}. {load}; each benchmark's, at its start and its end, is "
                "beside its section. Each figure is the best of the runs a benchmark makes (three by default), "
                "ours and the peers' runs taken in turn, run by run. A ratio reads how many times better ours "
                "is; a goal is the least ratio wanted.", ""]
    summary = f"{compared} comparisons; {met} of {judged} rows with a goal meet it"
    if dropped:
        summary += f"; {dropped} more keep a goal this run could not judge (each says why)"
    out += [summary + ".", "", f"![the ratios of the rows with a goal, by benchmark]({CHART})", ""]
    return out


def markdown(rows):
    benches = by_bench(rows)
    out = header(benches, rows)
    for bench in benches.values():
        ran = f"Ran {clock(bench.start()['started'])}-{clock(bench.end()['ended'])} UTC, " if bench.runs else ""
        text = bench.load_text()
        out += [f"## {bench.name}", "", (ran + text if ran else text[0].upper() + text[1:]) + ".", ""]
        if bench.failed:
            out += [f"**This benchmark failed in this run ({bench.failed}); rows it did not show are missing.**",
                    ""]
        for title, trs in bench.tables.items():
            better = "lower" if trs[0].get("lower_is_better") else "higher"
            out += [f"**{cell(title)}** ({cell(table_unit(trs[0]))}, {better} is better)", ""]
            out += HEAD + [markdown_row(row_cells(r)) for r in trs]
            out.append("")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- README blocks

def goal_rows(bench):
    return [r for r in bench.rows() if r.get("goal") is not None or r.get("at_most") is not None
            or r.get("at_least") is not None]


def bench_block(bench):
    anchor = bench.name.lower()
    shown = goal_rows(bench)
    what = "its rows with a goal"
    if not shown:
        shown = [trs[0] for trs in bench.tables.values()]
        what = "the first row of each of its tables"
    lines = [f"From [bench/REPORT.md](bench/REPORT.md#{anchor}), {what} ({bench.load_text()}):", ""]
    if bench.failed:
        lines += [f"The benchmark failed in that run ({bench.failed}).", ""]
    lines += HEAD
    for r in shown:
        cells = row_cells(r)
        cells[0] = f"{r['workload']} ({table_unit(r)})"
        lines.append(markdown_row(cells))
    return lines


def summary_block(benches, rows):
    compared, met, judged, dropped = counts(rows)
    when = span(benches)
    load = load_range(benches)
    date = f" on {when[0][:10]}" if when else ""
    text = (f"Every figure in this README is from [bench/REPORT.md](bench/REPORT.md), made by `./run bench`{date}: "
            f"{len(benches)} benchmarks run one at a time, {compared} comparisons, and {met} of the {judged} rows "
            "with a goal meet it")
    text += f" ({dropped} more keep a goal that run could not judge). " if dropped else ". "
    if load:
        text += (f"The machine's load average (1 minute) ran from {load[0]:.2f} to {load[1]:.2f} over the run; "
                 "the report gives each benchmark's beside its section.")
    else:
        text += "The run did not record its load."
    return [text]


def blocks_of(text):
    """[(name, first line of the body, end line)] of the README's blocks."""
    lines = text.split("\n")
    found, i = [], 0
    while i < len(lines):
        m = BLOCK_START.match(lines[i].strip())
        if m:
            j = i + 1
            while j < len(lines) and lines[j].strip() != BLOCK_END:
                if BLOCK_START.match(lines[j].strip()):
                    raise Refused(f"README block {m.group(1)} (line {i + 1}) has no {BLOCK_END} before the next block")
                j += 1
            if j == len(lines):
                raise Refused(f"README block {m.group(1)} (line {i + 1}) has no {BLOCK_END}")
            found.append((m.group(1), i + 1, j))
            i = j
        i += 1
    return found


def readme_with_blocks(text, rows):
    """The README's text with every block as the rows give it."""
    benches = by_bench(rows)
    lines = text.split("\n")
    out, at = [], 0
    for name, body, end in blocks_of(text):
        if name == "summary":
            new = summary_block(benches, rows)
        elif name in benches:
            new = bench_block(benches[name])
        else:  # the marker is line `body` counted from 1
            raise Refused(f"README block {name} (line {body}): the rows have no benchmark of that name")
        out += lines[at:body] + [""] + new + [""]
        at = end
    return "\n".join(out + lines[at:])


# ---------------------------------------------------------------- the chart

def chart(rows, path):
    """The rows with a goal, grouped by benchmark in panels side by side, on
    a log scale clipped to [LOW, HIGH] (a clipped bar ends in an arrow and
    says its ratio); answers False when matplotlib is not here."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Patch
        from matplotlib.lines import Line2D
    except ImportError as e:
        print(f"no chart: {e}", file=sys.stderr)
        return False
    low, high = 0.02, 1000.0
    groups = [(b.name.removeprefix("bench_"), [r for r in b.rows() if r.get("goal") is not None and r.get("peer")])
              for b in by_bench(rows).values()]
    groups = [g for g in groups if g[1]]
    if not groups:
        return False
    total = sum(1 + len(g) for _, g in groups)
    columns = max(2, math.ceil(total / 110))
    per_column = math.ceil(total / columns)
    panels, current = [[]], 0
    for name, group in groups:
        if current and current + 1 + len(group) > per_column * 1.06 and len(panels) < columns:
            panels.append([])
            current = 0
        panels[-1].append((name, group))
        current += 1 + len(group)
    tallest = max(sum(1 + len(g) for _, g in p) for p in panels)
    line = min(0.25, 26.0 / tallest)  # inches a line: the whole chart stays under about 3,000 px at 100 dpi
    fig, axes = plt.subplots(1, len(panels), figsize=(8.2 * len(panels), line * tallest + 1.6), squeeze=False)
    colours = {True: "#2b8a3e", False: "#c92a2a", None: "#868e96"}
    for ax, panel in zip(axes[0], panels):
        labels, y = [], 0
        for name, group in panel:
            ax.axhspan(y - 0.5, y + 0.5, color="#e9ecef", zorder=0)
            labels.append((y, name, True))
            y += 1
            for r in group:
                label = f"{r['workload']} vs {r['peer']}"
                labels.append((y, label if len(label) <= 62 else label[:61] + "…", False))
                ratio = r.get("ratio")
                if ratio is None:
                    ax.text(low * 1.1, y, "unavailable", va="center", fontsize=7, color="#868e96")
                else:
                    shown = min(max(ratio, low), high)
                    ax.barh(y, shown - low, left=low, color=colours[r.get("met")], height=0.72, zorder=2)
                    text = f"{ratio:.3g}x" if ratio < 1000 else f"{ratio:,.0f}x"
                    if ratio > high:
                        ax.plot([high], [y], marker=">", color="black", markersize=6, zorder=3, clip_on=False)
                        ax.text(high / 1.15, y, text, va="center", ha="right", fontsize=6.5, color="white",
                                zorder=4)
                    elif ratio < low:
                        ax.plot([low], [y], marker="<", color="black", markersize=6, zorder=3, clip_on=False)
                        ax.text(low * 1.6, y, text, va="center", ha="left", fontsize=6.5, zorder=4)
                    else:  # beyond the bar and its goal mark, whichever ends further right
                        ax.text(max(shown, r["goal"]) * 1.1, y, text, va="center", ha="left", fontsize=6.5, zorder=4)
                goal = r["goal"]
                ax.plot([goal, goal], [y - 0.45, y + 0.45], color="black", linewidth=1.8, zorder=3)
                y += 1
        ax.axvline(1.0, color="#495057", linewidth=0.8, linestyle="--", zorder=1)
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.set_ylim(tallest - 0.5, -0.5)
        ax.set_yticks([t[0] for t in labels])
        ax.set_yticklabels([t[1] for t in labels], fontsize=7.5)
        for tick, (_, _, bold) in zip(ax.get_yticklabels(), labels):
            if bold:
                tick.set_fontweight("bold")
                tick.set_fontsize(8.5)
        ax.tick_params(axis="y", length=0)
        ax.tick_params(axis="x", labelsize=8, top=True, labeltop=True)
        ax.grid(axis="x", which="major", color="#dee2e6", linewidth=0.6, zorder=1)
        for side in ("right", "left"):
            ax.spines[side].set_visible(False)
    handles = [Patch(color=colours[True], label="goal met"), Patch(color=colours[False], label="goal not met"),
               Patch(color=colours[None], label="goal not judged in this run"),
               Line2D([], [], color="black", linewidth=1.8, label="the goal (least ratio wanted)"),
               Line2D([], [], color="#495057", linewidth=0.8, linestyle="--", label="as fast as the peer"),
               Line2D([], [], color="black", marker=">", linestyle="", label=f"clipped at {low:g}x or {high:g}x")]
    height = fig.get_figheight()
    fig.suptitle("How many times better ours is than the peer, the rows with a goal (log scale; every row is in "
                 "bench/REPORT.md)", y=1.0 - 0.12 / height, fontsize=12)
    fig.legend(handles=handles, loc="upper center", ncol=len(handles), fontsize=10, frameon=False,
               bbox_to_anchor=(0.5, 1.0 - 0.38 / height))
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.75 / height))
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


# ---------------------------------------------------------------- main

def benchmarks_here():
    return {os.path.basename(p)[:-3] for p in glob.glob(os.path.join(HERE, "bench_*.py"))}


def same_place(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def check_or_write(path, want, check):
    """Whether `path` holds `want`; writes it unless checking."""
    try:
        with open(path) as f:
            have = f.read()
    except FileNotFoundError:
        have = None
    if check:
        if have == want:
            return True
        print(f"{path} is not what the rows give:", file=sys.stderr)
        diff = difflib.unified_diff((have or "").splitlines(), want.splitlines(), "as committed", "from the rows",
                                    lineterm="", n=1)
        for n, line in enumerate(diff):
            if n == 60:
                print("...", file=sys.stderr)
                break
            print(line, file=sys.stderr)
        return False
    if have != want:
        with open(path, "w") as f:
            f.write(want)
    return True


def run(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("rows", help="the JSON lines the benchmarks wrote")
    p.add_argument("--out", help="where REPORT.md and ratios.png go (default: the folder of ROWS)")
    p.add_argument("--readme", help="a README whose generated blocks to write (or check) from the rows")
    p.add_argument("--check", action="store_true", help="write nothing; exit 1 if a file differs from the rows")
    p.add_argument("--force", action="store_true", help="write into bench/ from rows of only some benchmarks")
    a = p.parse_args(argv)
    rows = load(a.rows)
    out = a.out or os.path.dirname(os.path.abspath(a.rows))
    committed = same_place(out, HERE)
    if a.readme and not committed:
        raise Refused("the README's figures are bench/REPORT.md's: --readme goes with the report in bench/")
    left_out = benchmarks_here() - {r["bench"] for r in rows}
    if committed and left_out and not a.check and not a.force:
        raise Refused(f"bench/REPORT.md is the report of every benchmark, and these rows have none of "
                      f"{', '.join(sorted(left_out))}: name another --out (or ask with --force)")
    report = os.path.join(out, "REPORT.md")
    readme = None
    if a.readme:  # made before anything is written: a block the rows cannot fill stops the whole
        with open(a.readme) as f:
            readme = readme_with_blocks(f.read(), rows)
    if not a.check:
        os.makedirs(out, exist_ok=True)
    good = check_or_write(report, markdown(rows), a.check)
    if readme is not None:
        good = check_or_write(a.readme, readme, a.check) and good
    if a.check:
        if good:
            print(f"{report}" + (f" and {a.readme}'s blocks" if a.readme else "") + " match the rows")
        return 0 if good else 1
    drawn = chart(rows, os.path.join(out, CHART))
    print(f"wrote {report}" + (f" and {CHART}" if drawn else f" ({CHART} not drawn)")
          + (f"; the blocks of {a.readme}" if a.readme else ""))
    return 0


def main():
    try:
        sys.exit(run())
    except Refused as e:
        print(f"report.py: {e}", file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()

"""The README's figures are the benchmark report's, and the report is its rows'.

bench/report.py makes bench/REPORT.md and the README's generated blocks from
the rows a run of every benchmark keeps (bench/rows.jsonl); `--check` says
whether the committed files are still what those rows give.
"""

import importlib.util
import json
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROWS = ROOT / "bench" / "rows.jsonl"


def test_committed_report_and_readme_blocks_are_the_committed_rows():
    if not ROWS.exists():
        pytest.skip("no bench/rows.jsonl committed yet: the report predates kept rows")
    done = subprocess.run([sys.executable, str(ROOT / "bench" / "report.py"), str(ROWS), "--check",
                           "--readme", str(ROOT / "README.md")], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------- report.py on rows of its own

@pytest.fixture
def report(tmp_path, monkeypatch):
    """bench/report.py as a module whose bench/ folder is a scratch one with
    two benchmarks."""
    spec = importlib.util.spec_from_file_location("bench_report", ROOT / "bench" / "report.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    bench = tmp_path / "bench"
    bench.mkdir()
    for name in ("bench_alpha.py", "bench_beta.py"):
        (bench / name).write_text("")
    monkeypatch.setattr(module, "HERE", str(bench))
    return module


def run_info(started, ended, load_start, load_end):
    return {"started": started, "ended": ended, "load_start": [load_start, 1.0, 1.0],
            "load_end": [load_end, 1.0, 1.0], "cpus": "4-7", "pinned": "4-7", "machine": "x86_64",
            "processors": 8, "python": "3.14.0"}


ROW_ALPHA = {"bench": "bench_alpha", "table": "Alpha, processes", "unit": "ops/s", "table_unit": "ops/s",
             "lower_is_better": False, "workload": "put", "ours": 2_000_000.0, "peer": "a dict", "theirs": 500_000.0,
             "ratio": 4.0, "goal": 5, "met": False, "goal_dropped": None, "unavailable": None, "note": None,
             "run": run_info("2026-01-02T10:00:00Z", "2026-01-02T10:01:00Z", 0.52, 1.25)}
ROW_ALPHA_FREE = dict(ROW_ALPHA, workload="get", ours=3.0e6, theirs=1.0e6, ratio=3.0, goal=None, met=None)
ROW_BETA = {"bench": "bench_beta", "table": "Beta, one thread", "unit": "ns", "table_unit": "ns",
            "lower_is_better": True, "workload": "take", "ours": 40.0, "peer": None, "theirs": None, "ratio": None,
            "goal": None, "at_most": None, "at_least": None, "met": None, "unavailable": None, "note": None,
            "run": run_info("2026-01-02T10:01:00Z", "2026-01-02T10:02:00Z", 1.25, 2.5)}

README = """# Project

<!-- report: summary -->
old words
<!-- /report -->

## Alpha

<!-- report: bench_alpha -->
<!-- /report -->

<!-- report: bench_beta -->
stale
<!-- /report -->
"""

ALPHA_BLOCK = """<!-- report: bench_alpha -->

From [bench/REPORT.md](bench/REPORT.md#bench_alpha), its rows with a goal (1-minute load average 0.52 at the \
start, 1.25 at the end; processors 4-7):

| workload | ours | alternative | theirs | ratio | goal | |
|---|---:|---|---:|---:|---|---|
| put (ops/s) | 2,000,000 | a dict | 500,000 | 4.00x | >= 5x | **not met** |

<!-- /report -->"""

BETA_BLOCK = """<!-- report: bench_beta -->

From [bench/REPORT.md](bench/REPORT.md#bench_beta), the first row of each of its tables (1-minute load average \
1.25 at the start, 2.50 at the end; processors 4-7):

| workload | ours | alternative | theirs | ratio | goal | |
|---|---:|---|---:|---:|---|---|
| take (ns) | 40.0 |  |  |  |  |  |

<!-- /report -->"""

SUMMARY = ("Every figure in this README is from [bench/REPORT.md](bench/REPORT.md), made by `./run bench` on "
           "2026-01-02: 2 benchmarks run one at a time, 2 comparisons, and 0 of the 1 rows with a goal meet it. "
           "The machine's load average (1 minute) ran from 0.52 to 2.50 over the run; the report gives each "
           "benchmark's beside its section.")


def write_rows(path, rows):
    path.write_text("".join(json.dumps(r) + "\n" for r in rows))


def test_readme_blocks_carry_the_goal_rows_the_first_rows_and_the_summary(report):
    text = report.readme_with_blocks(README, [ROW_ALPHA, ROW_ALPHA_FREE, ROW_BETA])
    assert ALPHA_BLOCK in text
    assert BETA_BLOCK in text
    assert f"<!-- report: summary -->\n\n{SUMMARY}\n\n<!-- /report -->" in text
    assert text.startswith("# Project\n\n") and "\n## Alpha\n\n" in text
    # Written once, the blocks come back the same.
    assert report.readme_with_blocks(text, [ROW_ALPHA, ROW_ALPHA_FREE, ROW_BETA]) == text


@pytest.mark.parametrize("edit, drifted", [
    (lambda readme, rep: (readme.replace("| 4.00x |", "| 4.10x |"), rep), "README.md"),
    (lambda readme, rep: (readme.replace("**not met**", "met"), rep), "README.md"),
    (lambda readme, rep: (readme, rep.replace("average 0.52 at the start", "average 0.40 at the start")),
     "REPORT.md"),
])
def test_check_fails_when_a_figure_drifts_from_the_rows(report, tmp_path, capsys, edit, drifted):
    rows = [ROW_ALPHA, ROW_ALPHA_FREE, ROW_BETA]
    write_rows(tmp_path / "bench" / "rows.jsonl", rows)
    readme, rep = report.readme_with_blocks(README, rows), report.markdown(rows)
    (tmp_path / "README.md").write_text(readme)
    (tmp_path / "bench" / "REPORT.md").write_text(rep)
    argv = [str(tmp_path / "bench" / "rows.jsonl"), "--check", "--readme", str(tmp_path / "README.md")]
    assert report.run(argv) == 0
    readme, rep = edit(readme, rep)
    (tmp_path / "README.md").write_text(readme)
    (tmp_path / "bench" / "REPORT.md").write_text(rep)
    assert report.run(argv) == 1
    assert f"{tmp_path / drifted if drifted == 'README.md' else tmp_path / 'bench' / drifted} is not what the rows " \
           "give:" in capsys.readouterr().err


def test_partial_rows_never_replace_the_committed_report(report, tmp_path):
    rows = tmp_path / "partial.jsonl"
    write_rows(rows, [ROW_ALPHA])
    with pytest.raises(report.Refused) as refused:
        report.run([str(rows), "--out", str(tmp_path / "bench")])
    assert str(refused.value) == ("bench/REPORT.md is the report of every benchmark, and these rows have none of "
                                  "bench_beta: name another --out (or ask with --force)")
    assert not (tmp_path / "bench" / "REPORT.md").exists()
    with pytest.raises(report.Refused) as refused:
        report.run([str(rows), "--readme", str(tmp_path / "README.md")])
    assert str(refused.value) == ("the README's figures are bench/REPORT.md's: --readme goes with the report in "
                                  "bench/")
    # Beside the rows, the partial report is written (its chart only where
    # matplotlib is here).
    report.chart = lambda rows, path: False
    assert report.run([str(rows)]) == 0
    assert (tmp_path / "REPORT.md").read_text() == report.markdown([ROW_ALPHA])
    assert not (tmp_path / "bench" / "REPORT.md").exists()


def test_a_block_naming_a_benchmark_without_rows_is_refused(report):
    with pytest.raises(report.Refused) as refused:
        report.readme_with_blocks(README, [ROW_BETA])
    assert str(refused.value) == "README block bench_alpha (line 9): the rows have no benchmark of that name"


def test_a_goal_the_run_could_not_judge_says_why_and_is_not_counted_as_met(report):
    dropped = dict(ROW_ALPHA, workload="calibrated", ours=5.51, theirs=10.4, ratio=1.88, goal=1.0, met=None,
                   goal_dropped="no calibrated plan kept")
    text = report.markdown([ROW_ALPHA, dropped])
    assert "| calibrated | 5.51 | a dict | 10.4 | 1.88x | >= 1x | no calibrated plan kept |" in text
    assert ("2 comparisons; 0 of 1 rows with a goal meet it; 1 more keep a goal this run could not judge (each "
            "says why).") in text

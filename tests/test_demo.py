"""`./run demo`'s programs run to the end and find nothing lost."""

import os
import pathlib
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parent.parent / "demo"


@pytest.mark.parametrize("script, last_word", [
    ("system_demo.py", "nothing lost, nothing twice"),
    ("spsc_demo.py", "none lost"),
])
def test_demo_runs_and_checks_its_work(script, last_word, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(DEMO / script)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert last_word in done.stdout
    assert list(tmp_path.iterdir()) == [], "the demo left files behind"

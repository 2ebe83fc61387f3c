"""`./run demo`'s programs run to the end and find nothing lost."""

import os
import pathlib
import subprocess
import sys

import pytest

from helpers import UNDER_TSAN

DEMO = pathlib.Path(__file__).resolve().parent.parent / "demo"


# Under the ThreadSanitizer interpreter a fifth of the work: the same program.
@pytest.mark.parametrize("script, smaller, last_word", [
    ("system_demo.py", "100000", "nothing lost, nothing twice"),
    ("spsc_demo.py", "5", "none lost"),
])
def test_demo_runs_and_checks_its_work(script, smaller, last_word, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(DEMO / script), *([smaller] if UNDER_TSAN else [])], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert last_word in done.stdout
    assert list(tmp_path.iterdir()) == [], "the demo left files behind"

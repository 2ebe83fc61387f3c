"""The processes a test starts end with the test, however it ends: a run of
pytest of its own, with this folder's conftest, whose tests start children
that would run for minutes and then fail, error or are interrupted. Each
child's identity (pid and start time) is written down when it starts; once
that run is over, none of them may still exist."""

import os
import pathlib
import subprocess
import sys

import pytest

from helpers import DEADLINE, UNDER_TSAN

TESTS = pathlib.Path(__file__).resolve().parent

# The inner run starts a dozen interpreters and pytest in three of them; under
# ThreadSanitizer one import of pytest takes seconds on an idle processor, and
# the run as a whole a few minutes on a busy one. The bound is against a hang.
INNER_RUN_BOUND = (8 if UNDER_TSAN else 2) * DEADLINE

# The tests of the inner run. Each writes down the children it started, then
# ends badly; TAKEN names the folder the identities go to.
INNER = r'''
import os, signal, sys, time
import pytest
from helpers import popen, released_together, spawn, start_process

FOREVER = """
import signal, sys, time
if sys.argv[1] == "deaf":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # only SIGKILL ends it
end = time.monotonic() + 300
while time.monotonic() < end:
    time.sleep(0.01)
"""


def taken(*pids):
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            start = f.read().rpartition(")")[2].split()[19]
        with open(os.path.join(os.environ["TAKEN"], str(pid)), "w") as f:
            f.write(start)


def waits_or_fails(fail, go, out):
    taken(os.getpid())
    go.wait()
    if fail:
        sys.exit(3)
    time.sleep(300)


def test_fails():
    procs = [spawn(FOREVER, "plain"), spawn(FOREVER, "deaf"), popen(["sleep", "300"]), start_process(time.sleep, 300)]
    taken(*(p.pid for p in procs))
    assert False, "failing on purpose"


@pytest.fixture
def started():
    taken(spawn(FOREVER, "plain").pid)
    raise RuntimeError("a fixture erring on purpose")


def test_errors(started):
    pass


def test_released_together_with_one_failing():
    released_together(waits_or_fails, [(False,), (False,), (True,)])


def test_interrupted():
    taken(spawn(FOREVER, "plain").pid)
    raise KeyboardInterrupt
'''


def still_there(folder):
    """The children written down in `folder` that still exist (the same pid
    and start time, not a zombie)."""
    left = []
    for name in os.listdir(folder):
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except FileNotFoundError:
            continue
        with open(os.path.join(folder, name)) as f:
            if fields[19] == f.read() and fields[0] != "Z":
                left.append((name, fields[0]))
    return left


@pytest.mark.parametrize("mode", [["-p", "no:xdist"], ["-p", "xdist", "-n", "2"]], ids=["alone", "xdist"])
def test_the_children_of_failing_and_interrupted_tests_are_gone_when_the_run_ends(tmp_path, mode):
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "test_inner.py").write_text(INNER)
    folder = tmp_path / "taken"
    folder.mkdir()
    env = {**os.environ, "TAKEN": str(folder),
           "PYTHONPATH": os.pathsep.join([str(TESTS), *filter(None, [os.environ.get("PYTHONPATH")])])}
    # The run's output goes to a file: a child left alive would hold a pipe
    # open, and the wait would be for the child rather than for the run.
    with open(tmp_path / "output", "w+") as output:
        done = subprocess.run([sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider", *mode,
                               "-q", "--basetemp", str(tmp_path / "runs"), "test_inner.py"],
                              cwd=tmp_path, env=env, stdout=output, stderr=subprocess.STDOUT, timeout=INNER_RUN_BOUND)
        output.seek(0)
        summary = output.read()
    assert done.returncode in (1, 2), summary  # failures, or interrupted
    assert "failing on purpose" in summary and "a fixture erring on purpose" in summary, summary
    assert "a process failed: exit codes" in summary, summary
    # At least four in the failing test, one in the erring fixture and the
    # failing one of those released together, which writes itself down before
    # it fails; its two peers, and the interrupted test's child, only where
    # they got that far before the failure ended them (a slow start under
    # ThreadSanitizer may not).
    assert len(os.listdir(folder)) >= 6, summary
    assert still_there(folder) == [], summary

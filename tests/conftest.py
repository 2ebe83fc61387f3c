"""Shared fixtures of the Python tests.

`_quenzal` is the installed module (``pip install .``). `probe` is the
test-only module `_quenzal_probe`, built here on first use from the same
binding code with CMake into ``build-binding-probe/`` and never installed:
it reaches conversions and frame paths that no class of `_quenzal` uses yet.
`./run test` builds it beside the module and puts it on PYTHONPATH.
"""

import atexit
import fcntl
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

import helpers
from helpers import run

ROOT = pathlib.Path(__file__).resolve().parent.parent

# A wait that parks starts the wait calibration, which caches its figures per
# user under XDG_RUNTIME_DIR (else TMPDIR, else /tmp). Each test process, and
# every process it starts, keeps them in a directory of its own under
# build/test-runtime (named after the process id), removed at exit; one that
# a killed run left behind is removed by the next run. Nothing goes to /tmp
# unless build/ cannot be written.
_RUNTIME_PARENT = ROOT / "build" / "test-runtime"


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_left_by_the_dead(parent):
    """Removes the folders in `parent` named after a process that has ended."""
    for left in parent.iterdir():
        pid = left.name.partition("-")[0]
        if pid.isdigit() and not _pid_alive(int(pid)):
            shutil.rmtree(left, True)


def _runtime_dir():
    try:
        _RUNTIME_PARENT.mkdir(parents=True, exist_ok=True)
    except OSError:
        return tempfile.mkdtemp(prefix="quenzal-tests-runtime-")
    _remove_left_by_the_dead(_RUNTIME_PARENT)
    return tempfile.mkdtemp(prefix=f"{os.getpid()}-", dir=_RUNTIME_PARENT)


_RUNTIME_DIR = _runtime_dir()
os.environ["XDG_RUNTIME_DIR"] = _RUNTIME_DIR
atexit.register(shutil.rmtree, _RUNTIME_DIR, True)

# The tests' scratch folders (tmp_path) of a run given no --basetemp (`./run
# test` gives build/pytest-tmp) live in build/pytest-runs/<pid>, not under
# /tmp: removed after a green run, kept after a failing one until the next
# run starts. Workers of `pytest -n` get folders inside their controller's.
_RUNS_PARENT = ROOT / "build" / "pytest-runs"
_MY_RUN = str(_RUNS_PARENT / str(os.getpid()))


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    if config.option.basetemp or hasattr(config, "workerinput"):
        return
    try:
        _RUNS_PARENT.mkdir(parents=True, exist_ok=True)
    except OSError:
        return  # pytest's own place, then
    _remove_left_by_the_dead(_RUNS_PARENT)
    config.option.basetemp = _MY_RUN


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    helpers.end_owned()  # what the tests' teardowns left, or what a fixture of wider scope started
    if exitstatus == 0 and session.config.option.basetemp == _MY_RUN:
        shutil.rmtree(_MY_RUN, True)


# A run started in the background (a shell's `&`, nohup) inherits SIGINT
# ignored, and every interpreter a test starts would keep it ignored, so a
# test that interrupts a child's wait with Ctrl-C would wait out its timeout.
# Handled here, the signal is back at its default in what the tests start.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# Every process a test starts through the helpers (spawn, popen,
# start_process, released_together) is ended when the test ends, whether it
# passed, failed, errored or was interrupted: SIGTERM, a few seconds, SIGKILL,
# then reaped. A process left running would go on taking a processor from
# every later test, and from later runs. Each xdist worker owns its own.
# Processes a fixture of wider scope started before the test began are that
# fixture's, and are ended with the rest when the session finishes.
@pytest.fixture(autouse=True)
def _ends_what_the_test_started():
    mark = helpers.owned_mark()
    yield
    helpers.end_owned(mark)


# A run cut short (Ctrl-C, an internal error) ends what is left at the end of
# the session (pytest_sessionfinish above) and, failing that, at exit.
atexit.register(helpers.end_owned)

PROBE_BUILD = ROOT / "build-binding-probe"


def _tool(name):
    beside = pathlib.Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    found = shutil.which(name)
    if found is None:
        pytest.fail(f"{name} is needed to build the test-only probe module")
    return found


def _build_in_probe_tree(target):
    """Configures the probe build tree (once) and builds `target` in it."""
    configure = [
        _tool("cmake"), "-S", str(ROOT), "-B", str(PROBE_BUILD), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
        "-DQZ_BUILD_MODULE=ON", "-DQZ_BUILD_TESTS=OFF", "-DQZ_BUILD_PROBE=ON",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    build = [_tool("cmake"), "--build", str(PROBE_BUILD), "--target", target,
             "-j", str(os.cpu_count() or 2)]
    PROBE_BUILD.mkdir(exist_ok=True)
    # Workers of one run (pytest -n) build it one at a time: the later ones
    # find it built.
    with open(PROBE_BUILD / "build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for command in (configure, build):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                pytest.fail(f"building {target} failed:\n" + done.stdout[-4000:] + done.stderr[-4000:])


@pytest.fixture(scope="session")
def probe():
    try:  # already importable, for instance from a sanitizer build on PYTHONPATH
        import _quenzal_probe
        return _quenzal_probe
    except ImportError:
        pass
    _build_in_probe_tree("_quenzal_probe")
    sys.path.insert(0, str(PROBE_BUILD))
    try:
        import _quenzal_probe
    finally:
        sys.path.remove(str(PROBE_BUILD))
    return _quenzal_probe


@pytest.fixture(scope="session")
def udp_impair():
    """The path of the seeded UDP impairment proxy program, built on first use."""
    _build_in_probe_tree("udp_impair")
    return str(PROBE_BUILD / "udp_impair")


@pytest.fixture(scope="session")
def qz():
    import _quenzal
    return _quenzal


@pytest.fixture
def ring_path(tmp_path):
    return str(tmp_path / "ring.bin")


@pytest.fixture
def fresh_python():
    """Runs `code` in a fresh interpreter; answers the finished process."""
    return run


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what goes to sys.unraisablehook during a test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen

"""The test-only probe module for benchmarks of engines that have no Python
class yet: built here on first use, the way the tests build it, into
build-binding-probe/, and put on sys.path (spawned workers inherit it).

    import probe_module
    probe_module.load()          # in the parent, before any worker starts
    import _quenzal_probe        # anywhere after
    probe_module.program("udp_impair")   # the path of a test-only program
"""

import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-binding-probe"


def _tool(name):
    beside = pathlib.Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def _build(target):
    subprocess.run([_tool("cmake"), "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}", "-DQZ_BUILD_MODULE=ON", "-DQZ_BUILD_TESTS=OFF",
                    "-DQZ_BUILD_PROBE=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or "8"
    subprocess.run([_tool("cmake"), "--build", str(BUILD), "--target", target, "-j", jobs],
                   check=True, capture_output=True)


def program(name):
    """The path of a program of the probe tree (udp_impair), built first."""
    _build(name)
    return str(BUILD / name)


def load():
    _build("_quenzal_probe")
    if str(BUILD) not in sys.path:
        sys.path.insert(0, str(BUILD))
    import _quenzal_probe
    return _quenzal_probe

"""The wait calibration from Python: it has no class of its own; its marks are
the thread the first park starts and the records it caches per user."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import popen, run

CHILD = textwrap.dedent(
    """
    import json, os, sys, time
    import _quenzal as qz

    def calibration_threads():
        names = []
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        return names.count("quenzal-wait-ca")

    cache, path = sys.argv[1], sys.argv[2]
    report = {"after_import": calibration_threads()}
    s = qz.Semaphore(path, 1)
    held = s.acquire()
    report["timed_out"] = s.acquire_for(0.05) is None   # parks: no permit is free
    deadline = time.monotonic() + 5
    while calibration_threads() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    report["after_park"] = calibration_threads()
    intrinsic = os.path.join(cache, "quenzal", "wait-all-intrinsic.txt")
    if sys.argv[3] == "wait":
        deadline = time.monotonic() + 60
        while not os.path.exists(intrinsic) and time.monotonic() < deadline:
            time.sleep(0.02)
    report["cached"] = os.path.exists(intrinsic)
    held.release()
    print(json.dumps(report))
    """
)


def run_child(tmp_path, setting, wait):
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    env.pop("QUENZAL_WAIT_CALIBRATION", None)
    if setting is not None:
        env["QUENZAL_WAIT_CALIBRATION"] = setting
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path), str(tmp_path / "sem"), "wait" if wait else "no"],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def run_child_until_cached(tmp_path, setting, tries=5):
    """A process that parks and waits for the cache, again while none cached:
    on a busy machine a measurement can fail its spread check, and the next
    process measures afresh."""
    for _ in range(tries):
        report = run_child(tmp_path, setting, wait=True)
        if report["cached"]:
            break
    return report


@pytest.mark.parametrize("setting", [None, "on", "Off"])
def test_the_first_park_starts_one_calibration_thread_that_caches(tmp_path, setting):
    report = run_child_until_cached(tmp_path, setting)
    assert report == {"after_import": 0, "timed_out": True, "after_park": 1, "cached": True}
    text = (tmp_path / "quenzal" / "wait-all-intrinsic.txt").read_text()
    assert text.splitlines()[0] == "quenzal-wait 3"
    assert text.splitlines()[2] == f"processors {os.sysconf('SC_NPROCESSORS_ONLN')}"
    assert [line.split()[0] for line in text.splitlines()[6:]] == ["rate", "tick", "pause"]
    assert (tmp_path / "quenzal").stat().st_mode & 0o777 == 0o700


def test_switched_off_no_thread_starts_and_nothing_is_written(tmp_path):
    report = run_child(tmp_path, " off ", wait=False)
    assert report == {"after_import": 0, "timed_out": True, "after_park": 0, "cached": False}
    assert not (tmp_path / "quenzal").exists()


def test_processes_ending_mid_calibration_leave_nothing_that_refuses_the_next(tmp_path):
    # One exits while its calibration thread measures: no crash, no hang.
    report = run_child(tmp_path, None, wait=False)
    assert report["after_park"] == 1
    # One is killed while it measures.
    env = dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))
    env.pop("QUENZAL_WAIT_CALIBRATION", None)
    victim = popen(
        [sys.executable, "-c", CHILD, str(tmp_path), str(tmp_path / "sem2"), "wait"], env=env,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    time.sleep(0.4)
    victim.kill()
    victim.wait(timeout=30)
    # Leftovers of processes killed mid-write or mid-measurement.
    cache = tmp_path / "quenzal"
    (cache / "wait-all-intrinsic.txt.999999.0.tmp").write_text("half a rec")
    (cache / "wait-calibration-999999.waker").write_bytes(b"\0" * 7)
    report = run_child_until_cached(tmp_path, None)
    assert report["cached"] and report["after_park"] == 1


# Leaves what a process killed while it measures a cross-process park, or
# while it writes a record, leaves: files named after itself.
LEAVER = textwrap.dedent(
    """
    import os, sys, time
    cache, me = sys.argv[1], os.getpid()
    for name in (f"wait-calibration-{me}.waker", f"wait-all-band-under-25.txt.{me}.3.tmp"):
        with open(os.path.join(cache, name), "w") as f:
            f.write("half")
    print("ready", flush=True)
    parent, end = os.getppid(), time.monotonic() + 300  # killed long before, or the test is gone
    while os.getppid() == parent and time.monotonic() < end:
        time.sleep(0.05)
    """
)

# Parks, which starts the calibration, then waits (a minute at most) until
# the names given are gone from the cache; prints those still there.
SWEPT = textwrap.dedent(
    """
    import os, sys, time
    import _quenzal as qz
    cache, path, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    s = qz.Semaphore(path, 1)
    held = s.acquire()
    assert s.acquire_for(0.05) is None
    there = lambda: [n for n in names if os.path.exists(os.path.join(cache, n))]
    end = time.monotonic() + 60
    while there() and time.monotonic() < end:
        time.sleep(0.01)
    held.release()
    print(there())
    """
)


def test_a_calibration_removes_what_killed_processes_left(tmp_path):
    cache = tmp_path / "quenzal"
    cache.mkdir(mode=0o700)
    victim = popen([sys.executable, "-c", LEAVER, str(cache)], stdout=subprocess.PIPE, text=True)
    assert victim.stdout.readline() == "ready\n"
    victim.kill()
    victim.wait(timeout=30)
    left = sorted(os.listdir(cache))
    assert left == sorted([f"wait-calibration-{victim.pid}.waker", f"wait-all-band-under-25.txt.{victim.pid}.3.tmp"])
    # A live process's files stay: this one's.
    live = [f"wait-calibration-{os.getpid()}.waker", f"wait-all-intrinsic.txt.{os.getpid()}.0.tmp"]
    for name in live:
        (cache / name).write_text("in use")
    env = {"XDG_RUNTIME_DIR": str(tmp_path), "QUENZAL_WAIT_CALIBRATION": "on"}
    out = run(SWEPT, cache, tmp_path / "sem", *left, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[]\n"
    assert all((cache / name).read_text() == "in use" for name in live)

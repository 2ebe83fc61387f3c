"""Helpers the Python tests share: fresh interpreters running a piece of a
test's code, workers released together in spawned processes, the text of
what a call raises, what it raises on another thread, and how many rounds a
race runs.

A test module imports what it needs (`from helpers import run, spawn`); the
tests folder is on sys.path while pytest collects it. Arguments after `code`
reach the child as strings in sys.argv[1:]; `env` names variables set on top
of this process's environment. Every wait on a child is bounded: generously
(two minutes), since a ThreadSanitizer interpreter runs several times slower.
"""

import gc
import multiprocessing
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

DEADLINE = 120  # seconds a child may take before the test fails

# Under an interpreter built with ThreadSanitizer (./run sanitize): Python code
# runs ten to twenty times slower there, and a fresh interpreter takes seconds
# to start.
UNDER_TSAN = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")


def rounds(n, sanitized):
    """How many rounds a race that repeats to meet a narrow window runs: `n`,
    or `sanitized` (fewer) under the ThreadSanitizer interpreter, where each
    round costs many times more and the sanitizer watches every access of the
    rounds that do run."""
    return sanitized if UNDER_TSAN else n


def _command(code, args):
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def _environment(env):
    return None if env is None else {**os.environ, **env}


def run(code, *args, env=None, timeout=DEADLINE):
    """Runs `code` in a fresh interpreter to its end; answers the finished
    process (text output captured)."""
    return subprocess.run(_command(code, args), capture_output=True, text=True, timeout=timeout,
                          env=_environment(env))


def spawn(code, *args, env=None):
    """Starts `code` in a fresh interpreter; its stdin, stdout and stderr are
    text pipes."""
    return subprocess.Popen(_command(code, args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=_environment(env))


def finish(proc, timeout=DEADLINE):
    """The output of a spawned process, once it has ended well."""
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return out


def finish_all(procs, timeout=DEADLINE):
    """Each process's output once all have ended well (no traceback either);
    a failure kills the rest."""
    try:
        outs = []
        for p in procs:
            out, errs = p.communicate(timeout=timeout)
            assert p.returncode == 0 and "Traceback" not in errs, errs
            outs.append(out)
        return outs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()


def released_together(target, arg_lists, answers=None):
    """Runs target(*args, go, out) in a spawned process for each `args` of
    `arg_lists`; once all are started, sets the event `go` that releases them
    together. Answers what they put on the queue `out` (`answers` items, one
    per process unless told), in the order it came, once every process has
    ended well."""
    ctx = multiprocessing.get_context("spawn")
    go, out = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=target, args=(*args, go, out)) for args in arg_lists]
    for p in procs:
        p.start()
    go.set()
    got = [out.get(timeout=DEADLINE) for _ in range(len(procs) if answers is None else answers)]
    for p in procs:
        p.join(timeout=60)
        assert p.exitcode == 0
    return got


def raised(kind, call, *args, **kwargs):
    """The text of the `kind` exception call(*args, **kwargs) raises."""
    with pytest.raises(kind) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def oserror(call, *args, **kwargs):
    """The text of the OSError (exactly that class) the call raises."""
    with pytest.raises(OSError) as caught:
        call(*args, **kwargs)
    assert type(caught.value) is OSError
    return str(caught.value)


def raised_elsewhere(call, *args):
    """What call(*args) raises when made on another thread, None when it
    raises nothing: how a thread-bound object refuses a stranger (the panic
    exception is a BaseException, not an Exception)."""
    caught = []

    def elsewhere():
        try:
            call(*args)
        except BaseException as e:  # noqa: BLE001 - the panic exception is a BaseException
            caught.append(e)

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    return caught[0] if caught else None


def paused_while_waiting(call, attempts=5):
    """Starts call() on a thread that is to wait on a hold another process
    keeps, and stops the world (gc.collect) while it waits: such a pause can
    only complete when the waiting thread has let the interpreter go. Answers
    (thread, answers, errors) of the first attempt whose call still waited
    after the pause. The call's wait is bounded (seconds); on a machine too
    busy to run the pause within that bound the call times out first, and the
    attempt is made again."""
    for _ in range(attempts):
        answers, errors = [], []

        def body():
            try:
                answers.append(call())
            except OSError as e:
                errors.append(e)

        t = threading.Thread(target=body)
        t.start()
        time.sleep(0.05)
        gc.collect()
        if t.is_alive():
            return t, answers, errors
        t.join()
        assert answers == [] and "TimedOut" in str(errors), (answers, errors)
    raise AssertionError(f"the call's wait ran out before the pause in each of {attempts} attempts")

"""Helpers the Python tests share: fresh interpreters running a piece of a
test's code, workers released together in spawned processes, the processes
a test owns, threads run together, how a loop waits on a live peer, the text
of what a call raises, what it raises on another thread, and how many rounds
a race runs.

A test module imports what it needs (`from helpers import run, spawn`); the
tests folder is on sys.path while pytest collects it. Arguments after `code`
reach the child as strings in sys.argv[1:]; `env` names variables set on top
of this process's environment. Every wait on a child is bounded: generously
(two minutes), since a ThreadSanitizer interpreter runs several times slower.

Every process a test starts goes through `spawn`, `popen`, `start_process`
or `released_together`, which own it: when the test ends, however it ends,
conftest.py ends each one still alive (`end_owned`). Child code whose loop
has no natural end stops by itself too, after five minutes or once its
parent is gone, so that nothing outlives a run that was killed.
"""

import contextlib
import gc
import mmap
import multiprocessing
import os
import queue
import signal
import stat
import struct
import subprocess
import sys
import sysconfig
import textwrap
import threading
import time

import pytest

DEADLINE = 120  # seconds a child may take before the test fails
PAUSE = 0.0002  # seconds a side that finds nothing to do sleeps: the peer it waits for gets the processor
ENDING_GRACE = 5  # seconds an owned process has to end on SIGTERM before SIGKILL

# Under an interpreter built with ThreadSanitizer (./run sanitize): Python code
# runs ten to twenty times slower there, and a fresh interpreter takes seconds
# to start.
UNDER_TSAN = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")


class SharedCount:
    """An eight-byte count in a file at `path` that a child stores into
    through its own mapping of the file (`mmap.mmap(f.fileno(), 8)`), read
    with `value`. The test maps the file before the child starts and keeps
    that mapping until it closes the count, as each process keeps its mapping
    of a region file: it reads the child's stores from the pages both
    mappings share, and never opens or maps the file again after the child
    has stored (or been killed), which some file systems answer from what
    has been written back rather than from those pages."""

    def __init__(self, path):
        with open(path, "w+b") as f:
            f.write(bytes(8))
            f.flush()
            self._map = mmap.mmap(f.fileno(), 8)

    @property
    def value(self):
        return struct.unpack_from("<Q", self._map)[0]

    def close(self):
        self._map.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AckedCount:
    """The count a child acknowledges, each value written as eight bytes to
    the pipe end whose number the child is given (`fd`, passed to `spawn`
    with `pass_fds=count.passed`). A thread drains the pipe as the child
    writes, so the child never waits on it; `value` is the last whole value
    written, once the child has ended (killed or not). The kernel keeps what
    a killed child wrote to the pipe, so the count is exact up to its kill."""

    def __init__(self):
        self._read, self.fd = os.pipe()
        self.passed = (self.fd,)
        self._last = 0
        self._thread = None

    def started(self):
        """The child has the pipe: the parent's copy of its end is closed and
        the drain starts."""
        os.close(self.fd)
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        pending = b""
        try:
            while chunk := os.read(self._read, 1 << 16):
                pending += chunk
                whole = len(pending) // 8 * 8
                if whole:
                    self._last = struct.unpack_from("<Q", pending, whole - 8)[0]
                    pending = pending[whole:]
        finally:
            os.close(self._read)

    @property
    def value(self):
        """The last value the child wrote; waits (bounded) for the pipe's
        end, which comes once the child has ended."""
        self._thread.join(DEADLINE)
        assert not self._thread.is_alive(), "the child's count pipe never ended"
        return self._last

    def close(self):
        # Once started, the drain closes its end when the child's has gone.
        if self._thread is None:
            os.close(self._read)
            os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def taken_around_a_kill(child, take, n):
    """What `take()` answers (None: nothing yet) until `n` items have come or
    two minutes have passed; then `child` is killed (SIGKILL) and what it had
    put in before it died is taken too."""
    got = []
    deadline = time.monotonic() + DEADLINE
    while len(got) < n and time.monotonic() < deadline:
        item = take()
        if item is not None:
            got.append(item)
        else:
            time.sleep(PAUSE)  # nothing yet: the child gets the processor
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    while (item := take()) is not None:
        got.append(item)
    return got


def rounds(n, sanitized):
    """How many rounds a race that repeats to meet a narrow window runs: `n`,
    or `sanitized` (fewer) under the ThreadSanitizer interpreter, where each
    round costs many times more and the sanitizer watches every access of the
    rounds that do run."""
    return sanitized if UNDER_TSAN else n


# ---------------------------------------------------------------- owned processes

# Processes started for the test that runs now (and, below a test's mark,
# for the fixtures of wider scope): subprocess.Popen or multiprocessing
# Process objects, in the order they started.
_owned = []


def own(proc):
    """Registers `proc` (a Popen or a started multiprocessing Process) to be
    ended when the test that started it ends; answers it."""
    _owned.append(proc)
    return proc


def owned_mark():
    """Where the processes started from now on begin in the owned list."""
    return len(_owned)


def _alive(proc):
    if isinstance(proc, subprocess.Popen):
        return proc.poll() is None
    try:
        return proc.is_alive()
    except ValueError:  # closed by the test, so ended and reaped
        return False


def _wait(proc, timeout):
    """Whether `proc` ended (and was reaped) within `timeout` seconds."""
    if isinstance(proc, subprocess.Popen):
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return False
        return True
    proc.join(timeout)
    return proc.exitcode is not None


def _signal(proc, how):
    try:
        os.kill(proc.pid, how)
    except ProcessLookupError:
        pass  # ended since it was last looked at; reaped below


def end_processes(procs, grace=ENDING_GRACE):
    """Ends each of `procs` still alive: SIGTERM (and SIGCONT, for one that
    was stopped), up to `grace` seconds for all of them together, SIGKILL
    for the rest, then reaps them; closes the pipes of every Popen."""
    alive = [p for p in procs if _alive(p)]
    for p in alive:
        _signal(p, signal.SIGTERM)
        _signal(p, signal.SIGCONT)
    end = time.monotonic() + grace
    for p in alive:
        if not _wait(p, max(0.0, end - time.monotonic())):
            _signal(p, signal.SIGKILL)
            _wait(p, None)
    for p in procs:
        if isinstance(p, subprocess.Popen):
            for pipe in (p.stdin, p.stdout, p.stderr):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass  # a write end whose reader has gone


def end_owned(mark=0):
    """Ends the owned processes from `mark` on (see end_processes) and
    forgets them."""
    procs = _owned[mark:]
    del _owned[mark:]
    end_processes(procs)


def _command(code, args):
    return [sys.executable, "-c", textwrap.dedent(code), *map(str, args)]


def _environment(env):
    return None if env is None else {**os.environ, **env}


def run(code, *args, env=None, timeout=DEADLINE):
    """Runs `code` in a fresh interpreter to its end; answers the finished
    process (text output captured). The wait is bounded: at `timeout` the
    child is killed and the test fails."""
    return subprocess.run(_command(code, args), capture_output=True, text=True, timeout=timeout,
                          env=_environment(env))


def popen(argv, **kwargs):
    """subprocess.Popen(argv, **kwargs), owned by the running test."""
    return own(subprocess.Popen(argv, **kwargs))


def spawn(code, *args, env=None, **kwargs):
    """Starts `code` in a fresh interpreter, owned by the running test; its
    stdin, stdout and stderr are text pipes unless `kwargs` (Popen's) say
    otherwise."""
    streams = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "text": True}
    return popen(_command(code, args), **{**streams, **kwargs}, env=_environment(env))


def gone_pid():
    """The id of a process that has exited and been reaped."""
    child = popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def start_process(target, *args):
    """A multiprocessing Process (the "spawn" context) running target(*args),
    started and owned by the running test."""
    proc = multiprocessing.get_context("spawn").Process(target=target, args=args)
    proc.start()
    return own(proc)


def finish(proc, timeout=DEADLINE):
    """The output of a spawned process, once it has ended well."""
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return out


FORK_WAYS = ["drop", "with", "end"]


def forking_holder(make, child_first="pass", parent_then="pass"):
    """The code of a fresh interpreter for a test about os.fork(), run with
    a path and one of FORK_WAYS as its arguments. It binds `held` to the
    expression `make` (over `path`), prints "holding" and waits for a line,
    then forks. The child runs `child_first` and leaves by the way named:
    "drop" (del and garbage collection, then os._exit), "with" (sys.exit()
    inside a with block over its copy) or "end" (on to the end of the script,
    whose finalization drops the copy). The parent waits for the child to end
    well, runs `parent_then`, waits for a line, drops `held` and prints
    "dropped"."""
    def placed(code):
        return textwrap.indent(textwrap.dedent(code).strip(), " " * 4)

    return f"""
import gc, os, sys, _quenzal
path, way = sys.argv[1], sys.argv[2]
held = {make}
print("holding", flush=True)
sys.stdin.readline()
pid = os.fork()
if pid == 0:
{placed(child_first)}
    if way == "drop":
        del held
        gc.collect()
        os._exit(0)
    if way == "with":
        with held:
            sys.exit(0)
else:
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
{placed(parent_then)}
    sys.stdin.readline()
    del held
    print("dropped", flush=True)
"""


def finish_all(procs, timeout=DEADLINE):
    """Each process's output once all have ended well (no traceback either);
    a failure ends the rest."""
    try:
        outs = []
        for p in procs:
            out, errs = p.communicate(timeout=timeout)
            assert p.returncode == 0 and "Traceback" not in errs, errs
            outs.append(out)
        return outs
    finally:
        end_processes(procs)


# How a child forked inside a call's Python code (a callback, a predicate, a
# signal handler the call's wait runs) leaves that code: by sys.exit(0), by
# raising, by returning into its copy of the call, or killed there by its
# parent.
FORKED_INSIDE_WAYS = ["exit", "raise", "return", "killed"]


def forking_inside(setup, call):
    """The code of a fresh interpreter for a test about a fork inside a call,
    run by forked_inside() with a path and one of FORKED_INSIDE_WAYS. `setup`
    (over `path`, `way` and `qz`) prepares the expression `call`, whose
    Python code forks once, by fork_inside() or fork_on_alarm(). The script
    says "calling", evaluates `call` (its line is CALL_LINE) and says
    "answer" and what it answered; say() writes a line to stdout at once.

    fork_inside() forks. The child leaves as `way` says; one that returns
    gets True, and the RuntimeError its copy of the call then raises is
    printed ("in the copy: ...") before the child ends with status 3. The
    parent gets False once it has printed "forked" and the child's pid,
    killed the child ("killed"), reaped it (one still running after a minute
    is killed and reported "stuck") and printed "child", its pid and exit
    code; it then waits for a line on stdin before it goes on.

    fork_on_alarm(inside, after) makes SIGALRM ring every 20 ms; the first
    time its handler finds `inside(frame)` true (the handler runs from the
    call's wait) it stops the alarm and calls fork_inside(); the parent
    then calls after(what inside answered) there."""
    return f"""
import os, signal, sys, time, _quenzal as qz
path, way = sys.argv[1], sys.argv[2]
ENTERED = os.getpid()
CALL_LINE = None


def say(*words):
    # One write a line: the parent's and the child's lines never mix.
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())


def fork_inside():
    pid = os.fork()
    if pid == 0:
        if way == "exit":
            sys.exit(0)
        if way == "raise":
            raise LookupError("raised in the child")
        if way == "killed":
            end = time.monotonic() + 300  # killed long before, or its parent is gone
            while os.getppid() == ENTERED and time.monotonic() < end:
                time.sleep(0.01)
            os._exit(4)
        return True
    say("forked", pid)
    if way == "killed":
        os.kill(pid, signal.SIGKILL)
    end = time.monotonic() + 60
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < end:
        time.sleep(0.005)
    if ended[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        say("child", pid, "stuck")
    else:
        say("child", pid, os.waitstatus_to_exitcode(ended[1]))
    sys.stdin.readline()
    return False


def fork_on_alarm(inside, after=lambda seen: None):
    forked = []

    def on_alarm(signum, frame):
        seen = not forked and inside(frame)
        if not seen:
            return
        forked.append(signal.setitimer(signal.ITIMER_REAL, 0))
        if not fork_inside():
            after(seen)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)


{textwrap.dedent(setup).strip()}
say("calling")
CALL_LINE = sys._getframe().f_lineno + 2
try:
    answer = {call}
except RuntimeError as e:
    if os.getpid() == ENTERED:
        raise
    say("in the copy:", e)
    os._exit(3)
say("answer", answer)
"""


class ForkedInside:
    """What forked_inside() saw: the parent's pid, its child's, and what the
    parent printed once it went on (`out`, set when the block is over)."""

    def __init__(self, pid, child):
        self.pid, self.child, self.out = pid, child, None


@contextlib.contextmanager
def forked_inside(code, path, way, on_forked=lambda: None):
    """Runs `code` (a forking_inside() script) with `path` and `way` in a
    fresh interpreter that leads a process group of its own, and checks
    that the child it forks leaves its copy of the call as `way` says: by
    its own exit, with the exception it raised, with the copy's RuntimeError
    when it returned into the call, or killed; `on_forked()` runs once the
    child's pid is known. The block runs while the parent is still inside
    its call; the parent then goes on, and must end well. However the test
    ends, no process of the group outlives it: a parent not yet reaped is
    killed with every child it has. The group is made in the test's own
    session: a session of its own would be a scheduling group of its own
    too, which a loaded machine may leave without a processor for minutes."""
    proc = spawn(code, path, way, process_group=0)
    try:
        assert proc.stdout.readline() == "calling\n"
        said = {}
        while "child" not in said:
            line = proc.stdout.readline()
            if not line:
                out, err = proc.communicate(timeout=DEADLINE)
                pytest.fail(f"the script ended early: {said} {out!r} {err}")
            word = "in the copy" if line.startswith("in the copy: ") else line.split()[0]
            said[word] = line
            if word == "forked":
                on_forked()
        child = int(said["forked"].split()[1])
        code = {"exit": 0, "raise": 1, "return": 3, "killed": -9}[way]
        assert said["child"] == f"child {child} {code}\n", said
        copy = f"in the copy: process {child} was forked inside a call of process {proc.pid}, and cannot go on with that call\n"
        assert said.get("in the copy") == (copy if way == "return" else None), said
        seen = ForkedInside(proc.pid, child)
        yield seen
        proc.stdin.write("go\n")
        proc.stdin.flush()
        seen.out = finish(proc)
    finally:
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def released_together(target, arg_lists, answers=None):
    """Runs target(*args, go, out) in a spawned process for each `args` of
    `arg_lists`; once all are started, sets the event `go` that releases them
    together. Answers what they put on the queue `out` (`answers` items, one
    per process unless told), in the order it came, once every process has
    ended well. A process that fails, or answers too little in DEADLINE
    seconds, fails the test at once; every process is ended either way."""
    ctx = multiprocessing.get_context("spawn")
    go, out = ctx.Event(), ctx.Queue()
    want = len(arg_lists) if answers is None else answers
    procs = []
    try:
        procs += [start_process(target, *args, go, out) for args in arg_lists]
        go.set()
        got = []
        patience = Patience(f"{want} answers from {len(procs)} processes")
        while len(got) < want:
            try:
                got.append(out.get(timeout=0.1))
            except queue.Empty:
                codes = [p.exitcode for p in procs]
                assert all(c in (None, 0) for c in codes), f"a process failed: exit codes {codes}, {len(got)} answers"
                patience.check(lambda: f"{len(got)} came; exit codes {codes}")
        for p in procs:
            p.join(timeout=60)
        assert [p.exitcode for p in procs] == [0] * len(procs)
        return got
    finally:
        end_processes(procs)


# ---------------------------------------------------------------- threads and waiting on peers

class Patience:
    """How long a loop that waits on a live peer (a thread or a process) may
    go on, counted from when it was made. `wait(where)` sleeps a moment, so
    the peer gets the processor on a busy machine; `check(where)` only looks.
    Either fails the test once `seconds` have passed, saying what was awaited
    and where the loop stood: `where` is text or a callable answering it."""

    def __init__(self, what, seconds=DEADLINE):
        self.what, self.seconds = what, seconds
        self.end = time.monotonic() + seconds

    def check(self, where=""):
        if time.monotonic() > self.end:
            stood = where() if callable(where) else where
            raise AssertionError(f"waited {self.seconds} s for {self.what}; {stood}")

    def wait(self, where=""):
        self.check(where)
        time.sleep(PAUSE)


def stop_inside(caller, inside):
    """Stops `caller` (SIGSTOP) where `inside()` reads it inside a call."""
    patience = Patience("a look that finds the caller inside a call")
    while True:
        os.kill(caller.pid, signal.SIGSTOP)
        os.waitpid(caller.pid, os.WUNTRACED)
        if inside():
            break
        os.kill(caller.pid, signal.SIGCONT)
        patience.wait()


@contextlib.contextmanager
def beside(*bodies, timeout=DEADLINE + 60):
    """Runs each of `bodies` (callables) on a thread of its own while the
    with block runs on this thread, then waits for them, `timeout` seconds at
    most: raises the first error a body raised (a failed assertion on a
    thread fails the test), else fails if one is still running. A body that
    waits on a peer bounds its wait (Patience): when the block itself fails,
    its error is raised at once and the threads end by their own bounds."""
    errors = []

    def guarded(body):
        try:
            body()
        except BaseException as e:  # noqa: BLE001 - raised again below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(body,), daemon=True) for body in bodies]
    for t in threads:
        t.start()
    yield
    end = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    if errors:
        raise errors[0]
    running = [n for n, t in enumerate(threads) if t.is_alive()]
    assert not running, f"threads {running} still ran after {timeout} s"


def push_numbers(push, total, where=lambda: ""):
    """Pushes 0, 1, ..., total - 1, each as 8 little-endian bytes, through
    `push` (which answers whether the item went in), sleeping a moment
    whenever the structure is full; fails once that has taken DEADLINE
    seconds, saying how far it got and `where()`."""
    patience = Patience("room to push")
    i = 0
    while i < total:
        if push(struct.pack("<Q", i)):
            i += 1
        else:
            patience.wait(lambda: f"{i} of {total} pushed; {where()}")


def together(*bodies, timeout=DEADLINE + 60):
    """Runs each of `bodies` on a thread of its own and waits for all of
    them, as `beside` does with an empty block."""
    with beside(*bodies, timeout=timeout):
        pass


# What a user may keep at a name a structure derives from its path.
FOREIGN = ["text", "empty", "zeros", "fifo", "symlink"]


def plant_foreign(kind, at):
    """Puts at `at` something that is no structure's file: a line of text,
    an empty file, 128 KiB of zeros, a FIFO, or a symbolic link to a name
    where nothing is."""
    if kind == "text":
        with open(at, "w") as f:
            f.write("shopping list\n")
    elif kind == "empty":
        open(at, "w").close()
    elif kind == "zeros":
        with open(at, "wb") as f:
            f.write(bytes(1 << 17))
    elif kind == "fifo":
        os.mkfifo(at)
    else:
        os.symlink(os.path.join(os.path.dirname(at), "nowhere"), at)


def what_stands_at(at):
    """What is at `at`, to compare before and after a call: a regular file's
    bytes, else its mode (the file type included); a link is never followed."""
    st = os.lstat(at)
    if not stat.S_ISREG(st.st_mode):
        return st.st_mode
    with open(at, "rb") as f:
        return f.read()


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


def ended_unreaped(proc):
    """Waits until `proc` (a Popen this process has killed, or that ended,
    and has not waited for) has ended: /proc shows it as a zombie, which
    kill(pid, 0) still finds. Fails the test if /proc cannot show it."""
    patience = Patience(f"process {proc.pid} to end")
    while True:
        with open(f"/proc/{proc.pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
        if state in ("Z", "X"):
            return
        patience.wait(lambda: f"its state is {state}")


# ---------------------------------------------------------------- each producer's order, per consumer

import json  # noqa: E402 - kept with the helpers that use it

# A child on a ring of the family named in argv[1] (Ring, CapacityRing or
# LocaleRing), attached as `family.open(path, capacity, max_producers,
# max_consumers)`. A producer registers an id of its own and sends (its tag,
# 0), (its tag, 1), ... as two little-endian u64 in batches of 16, sleeping a
# moment on a full ring. A
# consumer takes the ids argv[6] names ("consumer", or "producer,consumer"
# to register a producer first, or a number: an id registered already) and
# prints the consumer id; once a line comes on stdin it receives (sleeping
# argv[7] seconds between calls, or a moment when nothing came), writes how
# many items it has at offset 8 x id of P + ".taken", and stops once P +
# ".stop" exists, printing what it took in order as JSON. Either stops after
# ten minutes, or once its parent is gone.
ORDER_CHILD = """
import json, os, struct, sys, time, _quenzal
parent, started = os.getppid(), time.monotonic()

def go_on(what):
    assert os.getppid() == parent and time.monotonic() - started < 600, ("gave up", what)

family, path = getattr(_quenzal, sys.argv[1]), sys.argv[2]
ring = family.open(path, *map(int, sys.argv[3:6]))
role = sys.argv[6]
if role == "producer":
    tag, n = int(sys.argv[7]), int(sys.argv[8])
    me = ring.register_producer()
    i = 0
    while i < n:
        go_on(("sent", i))
        sent = ring.send_many(me, [struct.pack("<QQ", tag, i + k) for k in range(min(16, n - i))])
        i += sent
        if sent < 16:
            time.sleep(0.0002)
    sys.exit(0)
if role.isdigit():
    me = int(role)
else:
    if role.startswith("producer,"):
        ring.register_producer()
    me = ring.register_consumer()
print(me, flush=True)
sys.stdin.readline()
pause = float(sys.argv[7])
taken = os.open(path + ".taken", os.O_RDWR)
got = []
while not os.path.exists(path + ".stop"):
    go_on(("taken", len(got)))
    items = ring.recv_many(me, 64)
    got.extend(struct.unpack_from("<QQ", x) for x in items)
    os.pwrite(taken, struct.pack("<Q", len(got)), 8 * me)
    time.sleep(pause if pause or items else 0.0002)
print(json.dumps(got), flush=True)
"""


def order_producer(family, path, geometry, tag, n):
    """A child registering a producer and sending n items tagged `tag` (see
    ORDER_CHILD)."""
    return spawn(ORDER_CHILD, family, path, *geometry, "producer", tag, n)


def order_consumer(family, path, geometry, role="consumer", pause=0.0):
    """A child that takes a consumer id as `role` says (see ORDER_CHILD);
    answers it and the id it printed."""
    child = spawn(ORDER_CHILD, family, path, *geometry, role, pause)
    return child, int(child.stdout.readline())


def taken_in_order(path, consumers, per_producer, while_waiting=lambda: None):
    """Lets the `consumers` (from order_consumer) receive until they hold
    every item of the producers `per_producer` maps to their item counts,
    calling `while_waiting()` between looks; then stops them and checks that
    each item came out once and that every consumer took each producer's
    items in the order sent. Answers each consumer's items."""
    with open(path + ".taken", "wb") as f:
        f.write(bytes(8 * 256))
    for child, _ in consumers:
        child.stdin.write("go\n")
        child.stdin.flush()
    want = sum(per_producer.values())
    taken = os.open(path + ".taken", os.O_RDONLY)
    try:
        counts = lambda: [struct.unpack_from("<Q", os.pread(taken, 8, 8 * me))[0] for _, me in consumers]
        patience = Patience(f"{want} items")
        while sum(counts()) < want:
            while_waiting()
            patience.wait(lambda: f"taken {counts()}")
    finally:
        os.close(taken)
        with open(path + ".stop", "wb"):
            pass
    lists = [[tuple(x) for x in json.loads(out)] for out in finish_all([child for child, _ in consumers])]
    everything = sorted(x for items in lists for x in items)
    assert everything == sorted((p, i) for p, n in per_producer.items() for i in range(n))
    for (_, me), items in zip(consumers, lists):
        for p in per_producer:
            seqs = [i for q, i in items if q == p]
            assert seqs == sorted(seqs), f"consumer {me} took producer {p}'s items out of order"
    return lists


def each_once_in_order(sessions, per_producer):
    """Checks that the items of `sessions` (one list of (tag, seq) a
    registration took) are every item of the producers `per_producer` maps
    to their item counts, each once, and that each registration took each
    producer's items in the order sent."""
    sessions = [[tuple(x) for x in items] for items in sessions]
    for n, items in enumerate(sessions):
        for p in per_producer:
            seqs = [i for q, i in items if q == p]
            assert seqs == sorted(seqs), f"registration {n} took producer {p}'s items out of order: {seqs}"
    everything = sorted(x for items in sessions for x in items)
    twice = sorted({x for x, y in zip(everything, everything[1:]) if x == y})
    assert not twice, f"{len(twice)} items came out twice, the first {twice[:5]}"
    assert everything == sorted((p, i) for p, n in per_producer.items() for i in range(n))


def receive_sessions(begin, done, k=0, pause=0.0, taken=lambda n: None):
    """A consumer that comes and goes until done(): each time, begin()
    opens the structure, registers and answers a receive(max_items) function
    holding what it opened (None when no registration is free now), which is
    called a few times (fewer items than a resize or two leave behind), with
    `pause` seconds after each call, then dropped; taken(n) hears how many
    items each time took. `k` varies the number of calls between consumers.
    Answers the items of each registration, as (tag, seq) from "<QQ"."""
    sessions = []
    patience = Patience("the other side's items")
    round = 0
    while not done():
        patience.check(lambda: f"{sum(map(len, sessions))} taken")
        receive = begin()
        if receive is None:
            continue
        got = []
        for call in range(1 + (7 * round + k) % 12):
            got.extend(struct.unpack_from("<QQ", x) for x in receive(1 + call % 3))
            if pause:
                time.sleep(pause)
        del receive
        sessions.append(got)
        taken(len(got))
        round += 1
    return sessions


def ring_session(open_ring):
    """begin() for receive_sessions over a ring kind: a handle from
    open_ring() with a consumer registered on it."""
    ring = open_ring()
    try:
        me = ring.register_consumer()
    except OSError:  # every slot held a moment longer by registrations on their way out
        return None
    return lambda max_items: ring.recv_many(me, max_items)


# A consumer in a process of its own for consumers_come_and_go:
# receive_sessions with the begin() argv[3] defines (code run with path =
# argv[2]), its count of items kept at offset 0 of path + ".taken", until
# path + ".stop" exists; then it prints each registration's items as JSON.
SESSIONS_CHILD = """
import json, os, struct, sys
sys.path.insert(0, sys.argv[1])
import _quenzal
from helpers import receive_sessions, ring_session
path = sys.argv[2]
exec(sys.argv[3])
fd, count = os.open(path + ".taken", os.O_RDWR), [0]

def taken(n):
    count[0] += n
    os.pwrite(fd, struct.pack("<Q", count[0]), 0)

print("ready", flush=True)
print(json.dumps(receive_sessions(begin, lambda: os.path.exists(path + ".stop"), taken=taken)), flush=True)
"""


class ConsumerElsewhere:
    """A consumer that comes and goes in a process of its own (see
    SESSIONS_CHILD): `begin_code` defines its begin(), with the structure's
    path as `path`."""

    def __init__(self, path, begin_code):
        self.path = path
        with open(path + ".taken", "wb") as f:
            f.write(bytes(8))
        self.child = spawn(SESSIONS_CHILD, os.path.dirname(os.path.abspath(__file__)), path, textwrap.dedent(begin_code))
        assert self.child.stdout.readline().strip() == "ready", self.child.stderr.read()

    def taken(self):
        with open(self.path + ".taken", "rb") as f:
            return struct.unpack("<Q", f.read(8))[0]

    def sessions(self):
        """Stops it; answers its registrations' items."""
        with open(self.path + ".stop", "wb"):
            pass
        out, err = self.child.communicate(timeout=DEADLINE)
        assert self.child.returncode == 0, err
        return json.loads(out)


def consumers_come_and_go(begin, send_all, n, consumers=2, beside=None, elsewhere=None, pause=0.0,
                          rest=lambda: []):
    """Two producer threads, send_all(tag, n) each, send `n` items each,
    (tag, seq) packed as "<QQ"; `consumers` threads come and go (see
    receive_sessions, with `begin` and `pause`) until every item is out,
    counting what the ConsumerElsewhere `elsewhere` took. `beside(stop)`
    runs on a thread of its own until the event `stop` is set (a resizer).
    Then the consumer elsewhere stops, rest() answers what is left, and
    each_once_in_order checks the items of every registration."""
    stop = threading.Event()
    sessions, lock, taken = [], threading.Lock(), [0]
    taken_elsewhere = elsewhere.taken if elsewhere is not None else lambda: 0

    def count(k):
        with lock:
            taken[0] += k

    def consumer(k):
        mine = receive_sessions(begin, lambda: taken[0] + taken_elsewhere() >= 2 * n, k, pause, count)
        with lock:
            sessions.extend(mine)

    def run_beside():
        if beside is not None:
            beside(stop)

    with beside_threads(run_beside, stop):
        together(*(lambda t=t: send_all(t, n) for t in range(2)), *(lambda k=k: consumer(k) for k in range(consumers)))
    if elsewhere is not None:
        sessions.extend(elsewhere.sessions())
    each_once_in_order([*sessions, rest()], {0: n, 1: n})


def ring_senders(open_ring):
    """send_all(tag, n) for consumers_come_and_go over a ring kind: a handle
    of its own and a producer registered on it."""

    def send_all(tag, n):
        ring = open_ring()
        me = ring.register_producer()
        push_numbers(lambda item: ring.send(me, struct.pack("<QQ", tag, struct.unpack("<Q", item)[0])), n)

    return send_all


def ring_rest(open_ring):
    """rest() for consumers_come_and_go over a ring kind: what a last
    consumer takes."""

    def rest():
        ring = open_ring()
        me = ring.register_consumer()
        items = []
        for _ in range(50):
            items.extend(struct.unpack_from("<QQ", x) for x in ring.recv_many(me, 256))
        return items

    return rest


def rings_come_and_go(open_ring, n, **kwargs):
    """consumers_come_and_go over a ring kind, every handle from open_ring()."""
    consumers_come_and_go(lambda: ring_session(open_ring), ring_senders(open_ring), n, rest=ring_rest(open_ring),
                          **kwargs)


@contextlib.contextmanager
def beside_threads(body, stop):
    """Runs `body` on a thread of its own while the with block runs, then
    sets `stop` and waits for it (see `beside`)."""
    with beside(body):
        try:
            yield
        finally:
            stop.set()


OPENER_CHILD = """
import os, struct, sys, time, _quenzal
parent, started = os.getppid(), time.monotonic()
family = getattr(_quenzal, sys.argv[1])
ring = family.open(sys.argv[2], *map(int, sys.argv[3:6]))
tag = int(sys.argv[6])
me = ring.register_producer()
sent = 0
for _ in sys.stdin:  # a batch of 8 for each line, its count printed once sent
    batch = [struct.pack("<QQ", tag, sent + k) for k in range(8)]
    while batch:
        assert os.getppid() == parent and time.monotonic() - started < 600, ("gave up", sent)
        k = ring.send_many(me, batch)
        sent += k
        del batch[:k]
        if batch:
            time.sleep(0.0002)
    print(sent, flush=True)
"""


def openers_come_and_go(family, path, geometry, openers=rounds(120, 12), at_once=4, batches=2):
    """Producers that come and go while others run: `openers` children of
    `family` at `path`, `at_once` at a time, each registering a producer and
    sending `batches` batches of 8 items (tag, seq) acknowledged one by one;
    then every third is killed (SIGKILL) while it holds its id, the others
    drop the ring and end. Answers (run, per_tag): run() does all of it
    (pass it to taken_in_order as while_waiting; it runs once), per_tag maps
    each tag to the items it sent."""
    done = []

    def run():
        if done:
            return
        done.append(True)
        for first in range(0, openers, at_once):
            wave = [spawn(OPENER_CHILD, family, path, *geometry, tag) for tag in range(first, first + at_once)]
            for b in range(batches):
                for child in wave:
                    child.stdin.write("\n")
                    child.stdin.flush()
                for child in wave:
                    line = child.stdout.readline()
                    if line.strip() != str(8 * (b + 1)):
                        child.wait(DEADLINE)
                        pytest.fail(f"opener {wave.index(child) + first} answered {line!r}: {child.stderr.read()}")
            for tag, child in zip(range(first, first + at_once), wave):
                if tag % 3 == 2:
                    child.kill()
                    child.wait()
                else:
                    finish(child)  # its input closed: it drops the ring and ends

    return run, {tag: 8 * batches for tag in range(openers)}


def no_kill_landed(where):
    """Ends a test whose kills, as many as it made, all missed the window it
    is after (`where`, as in "inside a send"): a failure; under the
    ThreadSanitizer interpreter, whose rounds cost many times more and are
    fewer, a skip."""
    if UNDER_TSAN:
        pytest.skip(f"no kill landed {where} in the rounds made under ThreadSanitizer")
    pytest.fail(f"no kill landed {where}")


def stopped_when(procs, caught, progress, looks=2000):
    """Stops `procs` (SIGSTOP) where they stand once they stand where a test
    wants them, say with a call half done: stops them all again and again,
    asks `caught()` each time (it reads their files), and when it answers no
    lets them go on (SIGCONT) until `progress()` (a reading of their files,
    such as a position) has changed, so that each look finds them somewhere
    new however little processor they get; `looks` times at most. Answers
    whether they were caught, and leaves them stopped if so. A process that
    ended meanwhile ends the looking (the others are left stopped)."""
    for look in range(looks):
        for p in procs:
            os.kill(p.pid, signal.SIGSTOP)
        ended = False
        for p in procs:
            _, status = os.waitpid(p.pid, os.WUNTRACED)  # every thread stopped
            if not os.WIFSTOPPED(status):
                p.returncode = os.waitstatus_to_exitcode(status)
                ended = True
        if ended:
            return False
        if caught():
            return True
        seen = progress()
        for p in procs:
            os.kill(p.pid, signal.SIGCONT)
        patience = Patience("the stopped processes to go on")
        while progress() == seen:
            patience.wait(lambda: f"look {look}; {[p.poll() for p in procs]}")
    return False


def killed_when(procs, caught, progress, looks=2000):
    """Kills `procs` (SIGKILL) where they stand once they stand where a test
    wants them (see stopped_when); reaps them either way and answers whether
    they were caught."""
    caught_them = stopped_when(procs, caught, progress, looks)
    for p in procs:
        if p.returncode is None:
            p.kill()
    for p in procs:
        p.wait(DEADLINE)
    return caught_them


RESETTING = """
import mmap, struct, sys, _quenzal as qz
path = sys.argv[1]
with open(sys.argv[2], "r+b") as f:
    count = mmap.mmap(f.fileno(), 8)
print("go", flush=True)
n = 0
while True:
    {reset}
    n += 1
    struct.pack_into("<Q", count, 0, n)
"""


RESETTING_UNTIL = """
import mmap, os, struct, sys, _quenzal as qz
path, stop = sys.argv[1], sys.argv[2]
with open(sys.argv[3], "r+b") as f:
    count = mmap.mmap(f.fileno(), 8)
print("go", flush=True)
n = 0
while not os.path.exists(stop):
    {reset}
    n += 1
    struct.pack_into("<Q", count, 0, n)
"""


def refused_beside_resets(cls, call, path, args, stop, n, other_args=None):
    """Makes `call` of the class `cls` on `path` and `args` ("open", "reset",
    or "constructor": the class itself) again and again while a fresh
    interpreter resets the same file again and again (cls.reset(path,
    *other_args), `args` unless named), until `n` calls have been made and
    the other side has made `n` resets meanwhile; then makes the file `stop`
    (its end). Answers the texts of the OSErrors the calls raised."""
    reset = f"qz.{cls.__name__}.reset(path, {', '.join(map(repr, other_args or args))})"
    attach = cls if call == "constructor" else getattr(cls, call)
    refused = []
    with SharedCount(f"{stop}.count") as resets:
        child = spawn(RESETTING_UNTIL.format(reset=reset), path, stop, f"{stop}.count")
        try:
            assert child.stdout.readline() == "go\n", child.stderr.read()
            first = resets.value
            made = 0
            patience = Patience(f"{n} resets beside the calls")
            while made < n or resets.value - first < n:
                try:
                    attach(path, *args)
                except OSError as e:
                    refused.append(str(e))
                made += 1
                assert child.poll() is None, child.stderr.read()
                patience.check(lambda: f"{made} calls, {resets.value - first} resets")
        finally:
            open(stop, "w").close()
        finish(child)
    return refused


def killed_inside_a_reset(reset, path, counter_path):
    """Starts a fresh interpreter that runs the statement `reset` (over `qz`
    and `path`) again and again, and kills it (SIGKILL) where it stands
    inside one with the file's tag (its first eight bytes) not the kind's
    (the reset's own in its place): a reset killed part way. The file must
    exist, with the kind's tag. Fails the test when no look finds the
    resetter there."""
    with SharedCount(counter_path) as count, open(path, "rb") as f:
        tag = mmap.mmap(f.fileno(), 8, access=mmap.ACCESS_READ)
        kinds = tag[:8]
        try:
            child = spawn(RESETTING.format(reset=reset), path, counter_path)
            assert child.stdout.readline() == "go\n", child.stderr.read()
            caught = killed_when([child], lambda: tag[:8] != kinds, lambda: count.value)
        finally:
            tag.close()
    assert caught, "no look found the resetter part way"


class OnItsThread:
    """Runs `self.body(*args)` on a thread of its own (a sens end belongs to
    the thread that made it); `join` sets `stop`, waits for the thread and
    raises what the body raised. A subclass sets its own fields before
    calling `__init__`, which starts the thread."""

    def __init__(self, *args):
        self.stop = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._run, args=args)
        self.thread.start()

    def _run(self, *args):
        try:
            self.body(*args)
        except BaseException as e:  # noqa: BLE001 - reported by join
            self.error = e

    def join(self):
        self.stop.set()
        self.thread.join(90)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error

"""Owner leases and leader elections against the file locks a Python user
would otherwise take.

Claim+release: OwnerLease.try_acquire then release, against fcntl.flock
(LOCK_EX|LOCK_NB, LOCK_UN) on an open file, filelock.FileLock,
fasteners.InterProcessLock and portalocker.Lock. beat against os.utime on a
file (the stamp a Python user writes). read and write of a 32-byte token,
`with lease.hold()` and LeaderElection.try_claim+beat as figures beside the
flock rows. Takeover after a SIGKILLed owner: from the kill to the lease
claimed by a waiting process, against a flock blocked on the dead owner's
lock (both wait for the dead process to be reaped; printed, lower is
better). Nanoseconds per operation, best of three runs, ours and each peer
interleaved run by run.

    python bench/bench_leases.py [--ops N] [--kills N] [--runs N] [--json PATH]
"""

import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import harness
from harness import ns_each

import _quenzal


def peer_locks(tmp):
    """{name: (acquire+release function, goal)}, a missing peer as an Unavailable."""
    path = os.path.join(tmp, "flock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)

    def flock():
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)

    peers = {"fcntl.flock": (flock, 3)}
    if (why := harness.missing("filelock")) is None:
        import filelock
        fl = filelock.FileLock(os.path.join(tmp, "filelock.lock"))

        def file_lock():
            fl.acquire(timeout=0)
            fl.release()
        peers["filelock.FileLock"] = (file_lock, 50)
    else:
        peers["filelock.FileLock"] = (why, 50)
    if (why := harness.missing("fasteners")) is None:
        import fasteners
        fa = fasteners.InterProcessLock(os.path.join(tmp, "fasteners.lock"))

        def fasteners_lock():
            fa.acquire(blocking=False)
            fa.release()
        peers["fasteners.InterProcessLock"] = (fasteners_lock, None)
    else:
        peers["fasteners.InterProcessLock"] = (why, None)
    if (why := harness.missing("portalocker")) is None:
        import portalocker
        pl = portalocker.Lock(os.path.join(tmp, "portalocker.lock"), timeout=0)

        def portalocker_lock():
            pl.acquire()
            pl.release()
        peers["portalocker.Lock"] = (portalocker_lock, None)
    else:
        peers["portalocker.Lock"] = (why, None)
    return peers, fd


def compare(table, workload, n, ours, peers):
    measures = {"ours": ns_each(n, ours)}
    measures.update({name: ns_each(n, fn) for name, (fn, _) in peers.items() if not harness.unavailable(fn)})
    best = harness.side_by_side(measures, lower=True)
    for name, (fn, goal) in peers.items():
        table.row(workload, best["ours"], name, best.get(name, fn), goal=goal)


OWNER = """
    import fcntl, os, sys, _quenzal
    lease = _quenzal.OwnerLease.open(sys.argv[1])
    fd = os.open(sys.argv[2], os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX)
    assert lease.try_acquire()
    print("ready", flush=True)
    while True:
        lease.beat()
"""


def takeover(tmp, kills):
    """Seconds from the kill to the lease claimed, and to a blocked flock taken."""
    lease_path = os.path.join(tmp, "takeover")
    lock_path = os.path.join(tmp, "takeover.flock")
    lease = _quenzal.OwnerLease(lease_path)
    open(lock_path, "w").close()
    higher = 2**32 - 1  # outranked by every owner: only death passes it over
    ours, theirs = [], []
    for _ in range(kills):
        lease.reset(lease_path)
        owner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(OWNER), lease_path, lock_path],
                                 stdout=subprocess.PIPE, text=True)
        assert owner.stdout.readline().strip() == "ready"
        fd = os.open(lock_path, os.O_RDWR)
        taken = []
        blocked = threading.Thread(target=lambda: (fcntl.flock(fd, fcntl.LOCK_EX),
                                                   taken.append(time.perf_counter())))
        blocked.start()
        assert not lease.try_acquire(grace_epochs=2**64 - 1, pid=higher)
        t0 = time.perf_counter()
        owner.send_signal(signal.SIGKILL)
        owner.wait()
        while not lease.try_acquire(grace_epochs=2**64 - 1, pid=higher):
            pass
        ours.append(time.perf_counter() - t0)
        blocked.join()
        theirs.append(taken[0] - t0)
        os.close(fd)
        owner.stdout.close()
    return min(ours), min(theirs)


def main():
    args = harness.parse(harness.parser(__doc__, ops=200_000, kills=5))
    n = args.ops
    tmp = tempfile.mkdtemp()
    fd = None
    try:
        table = harness.Table("OwnerLease and LeaderElection, one thread", "ns/op", lower_is_better=True)
        lease = _quenzal.OwnerLease(os.path.join(tmp, "lease"))
        peers, fd = peer_locks(tmp)

        def claim_release():
            lease.try_acquire()
            lease.release()
        compare(table, "try_acquire+release", n, claim_release, peers)

        assert lease.try_acquire()
        stamp = os.path.join(tmp, "stamp")
        open(stamp, "w").close()
        best = harness.side_by_side({"ours": ns_each(n, lease.beat), "theirs": ns_each(n, lambda: os.utime(stamp))},
                                    lower=True)
        table.row("beat", best["ours"], "os.utime", best["theirs"], goal=5)

        token = os.urandom(32)
        flock, _ = peers["fcntl.flock"]
        best = harness.side_by_side({"read": ns_each(n, lease.read), "write": ns_each(n, lambda: lease.write(token)),
                                     "flock": ns_each(n, flock)}, lower=True)
        table.row("read 32 bytes", best["read"], "fcntl.flock alone", best["flock"])
        table.row("write 32 bytes", best["write"], "fcntl.flock alone", best["flock"])
        lease.release()

        def with_hold():
            with lease.hold():
                pass
        election = _quenzal.LeaderElection(os.path.join(tmp, "election"))

        def claim_beat():
            election.try_claim()
            election.beat()
        best = harness.side_by_side({"hold": ns_each(n, with_hold), "election": ns_each(n, claim_beat),
                                     "flock": ns_each(n, flock)}, lower=True)
        table.row("with hold()", best["hold"], "fcntl.flock", best["flock"])
        table.row("LeaderElection try_claim+beat", best["election"], "fcntl.flock", best["flock"])
        table.show()

        latency = harness.Table("Takeover after a SIGKILLed owner", "s", lower_is_better=True)
        ours, theirs = takeover(tmp, args.kills)
        latency.row("kill -> claimed", ours, "blocked fcntl.flock", theirs)
        latency.show()
    finally:
        if fd is not None:
            os.close(fd)
        for name in os.listdir(tmp):
            os.unlink(os.path.join(tmp, name))
        os.rmdir(tmp)


if __name__ == "__main__":
    main()

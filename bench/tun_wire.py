"""A seeded user-space wire between two network namespaces, for benchmarks
that must compare a protocol of the kernel's (TCP) with the link on the same
impaired path.

The wire makes two fresh network namespaces, "a" and "b", each with a TUN
device (10.77.0.1 in a, 10.77.0.2 in b, a /30 between them) and its loopback
up, and copies every IP packet from one device to the other: packets from
a to b lose as seeded (independent loss, Gilbert bursts), and both ways are
delayed by the same fixed time. Every random choice comes from one
generator seeded by the settings.

    python bench/tun_wire.py [--seed N] [--loss P] [--burst ENTER,LEAVE] [--delay-us US]

prints "ready PID FD_A FD_B" once the namespaces are up (the descriptors of
the two namespaces in process PID), or "unavailable REASON" and exits 0
when the system refuses namespaces or TUN devices; then runs until its
standard input closes, and prints a summary line of what it did. A line
"loss P" on standard input changes the independent loss; it answers "loss P".

A process joins a namespace with `enter(pid, fd)` before it makes its
sockets, from the thread that will make them.
"""

import argparse
import fcntl
import heapq
import os
import random
import select
import struct
import subprocess
import sys
import time

ADDRESS = {"a": "10.77.0.1", "b": "10.77.0.2"}
_TUNSETIFF = 0x400454CA
_IFF_TUN = 0x0001
_IFF_NO_PI = 0x1000


def enter(pid, fd):
    """Moves the calling thread into the namespace held by descriptor `fd` of
    process `pid` (its sockets made afterwards live there)."""
    ns = os.open(f"/proc/{pid}/fd/{fd}", os.O_RDONLY)
    try:
        os.setns(ns, os.CLONE_NEWNET)
    finally:
        os.close(ns)


def _ip(*args):
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise OSError(f"ip {' '.join(args)}: {done.stderr.strip()}")


def _namespace(name):
    """A new namespace for this thread with a TUN device up in it: (the
    namespace's descriptor, the device's descriptor)."""
    os.unshare(os.CLONE_NEWNET)
    ns = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    tun = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    device = f"qzwire{name}"
    fcntl.ioctl(tun, _TUNSETIFF, struct.pack("16sH", device.encode(), _IFF_TUN | _IFF_NO_PI))
    _ip("link", "set", "lo", "up")
    _ip("addr", "add", f"{ADDRESS[name]}/30", "dev", device)
    _ip("link", "set", device, "up")
    return ns, tun


def _device_drops(ns, name):
    """What the kernel dropped at the namespace's TUN device (sent and
    received), from its /proc/net/dev line."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        os.setns(ns, os.CLONE_NEWNET)
        with open("/proc/thread-self/net/dev") as f:
            for line in f:
                if line.strip().startswith(f"qzwire{name}:"):
                    fields = line.split(":", 1)[1].split()
                    return int(fields[3]) + int(fields[11])
        return 0
    finally:
        os.setns(home, os.CLONE_NEWNET)
        os.close(home)


class Impairment:
    """Independent loss and Gilbert bursts, as the UDP impairment proxy."""

    def __init__(self, seed, loss, enter, leave):
        self.random = random.Random(seed)
        self.loss, self.enter, self.leave = loss, enter, leave
        self.in_burst = False

    def lost(self):
        lost = self.loss > 0 and self.random.random() < self.loss
        if self.enter > 0:
            if self.in_burst:
                self.in_burst = not self.random.random() < self.leave
            else:
                self.in_burst = self.random.random() < self.enter
            lost = lost or self.in_burst
        return lost


def serve(tun_a, tun_b, impairment, delay_ns, control):
    """Copies packets between the devices until `control` (standard input)
    closes: a to b impaired, both ways delayed. Answers the counts."""
    counts = {"a_to_b": 0, "b_to_a": 0, "dropped": 0, "unwritten": 0}
    pending = []  # (due, order, device, packet)
    order = 0
    line = b""
    watch = [tun_a, tun_b, control]
    while True:
        now = time.monotonic_ns()
        while pending and pending[0][0] <= now:
            _, _, device, packet = heapq.heappop(pending)
            try:
                os.write(device, packet)
            except OSError:
                counts["unwritten"] += 1
        timeout = 0.05 if not pending else max(0.0, (pending[0][0] - now) / 1e9)
        ready, _, _ = select.select(watch, [], [], timeout)
        for fd in ready:
            if fd == control:
                chunk = os.read(control, 256)
                if not chunk:
                    return counts
                line += chunk
                while b"\n" in line:
                    command, line = line.split(b"\n", 1)
                    words = command.split()
                    if len(words) == 2 and words[0] == b"loss":
                        impairment.loss = float(words[1])
                        print(f"loss {impairment.loss:.3f}", flush=True)
                continue
            forward = fd == tun_a
            for _ in range(64):
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if forward:
                    counts["a_to_b"] += 1
                    if impairment.lost():
                        counts["dropped"] += 1
                        continue
                else:
                    counts["b_to_a"] += 1
                heapq.heappush(pending, (time.monotonic_ns() + delay_ns, order, tun_b if forward else tun_a, packet))
                order += 1


def main():
    p = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--burst", default="0,1", help="ENTER,LEAVE: Gilbert bursts (0: none)")
    p.add_argument("--delay-us", type=int, default=0)
    args = p.parse_args()
    enter_chance, leave_chance = (float(x) for x in args.burst.split(","))
    try:
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        ns_a, tun_a = _namespace("a")
        os.setns(home, os.CLONE_NEWNET)
        ns_b, tun_b = _namespace("b")
        os.setns(home, os.CLONE_NEWNET)
    except (OSError, AttributeError) as e:
        print(f"unavailable {e}", flush=True)
        return
    print(f"ready {os.getpid()} {ns_a} {ns_b}", flush=True)
    impairment = Impairment(args.seed, args.loss, enter_chance, leave_chance)
    counts = serve(tun_a, tun_b, impairment, args.delay_us * 1000, sys.stdin.fileno())
    drops = _device_drops(ns_a, "a") + _device_drops(ns_b, "b")
    print(f"wire seed={args.seed} loss={impairment.loss:.3f} burst={args.burst} delay={args.delay_us}us: "
          f"a_to_b={counts['a_to_b']} b_to_a={counts['b_to_a']} dropped={counts['dropped']} "
          f"unwritten={counts['unwritten']} device_drops={drops}", flush=True)


if __name__ == "__main__":
    main()

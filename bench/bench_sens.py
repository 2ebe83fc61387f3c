"""The sens link (`SensSender` to `SensReceiver`) across a lossy path,
against what a Python user would otherwise send items with.

Ours: sender and receiver in two processes, through the seeded impairment
proxy (udp_impair, built here on first use) on 127.0.0.1 with 1 ms of delay
each way, 1,200- and 64-byte items, loss 0, 1, 5 and 20% and Gilbert bursts
(8 datagrams on average, 5% lost), the code chosen from the loss (the
default). Each item carries its index and the monotonic clock of its send.
Per row: the share of the run's items delivered once and in order (the
least of the runs), goodput (item bytes a second from the release to the
run's last item), data datagrams sent per item, and the one-way latency
p50/p99 of a run paced at 2,000 items/s, timed after 500 items that bring
the link to its steady state (the first item's latency, on the fresh link,
is a row of its own). The link works only inside its
calls, so the sender goes on sending items past the run's until the
receiver has all of them; those count in the datagrams per item.

Peers in the same run:
- a plain `socket` UDP send loop through the same proxy (no code, nothing
  resent): share delivered in order and goodput;
- TCP (`socket`) between two network namespaces joined by a seeded
  user-space TUN wire (bench/tun_wire.py) with the same loss and delay, the
  link measured on that wire too: one-way latency at 2,000 items/s. Where the
  system refuses namespaces or TUN devices, those rows say why.

Datagrams the kernel dropped at a full socket buffer (this machine's load,
not the path's loss) are printed apart. Best of three runs, ours and the
peers interleaved run by run.

    python bench/bench_sens.py [--items N] [--paced N] [--runs N] [--json PATH]
"""

import os
import pathlib
import socket
import subprocess
import sys
import time

import harness
import probe_module

ROOT = pathlib.Path(__file__).resolve().parent.parent
WIRE = pathlib.Path(__file__).resolve().parent / "tun_wire.py"
SIZES = (1200, 64)
RATE = 2000  # items a second in the paced runs
WARM = 500  # items of a paced run before the timed ones: a link, or a connection, in its steady state
DELAY_US = 1000
SEED = 48
RUN_DEADLINE = 120.0  # against a hang only
QUIET = 0.5  # seconds without a datagram that end the plain UDP receiver once its sender is done
# Gilbert bursts of 8 datagrams on average (leave 1/8), 5% lost overall.
BURST = (0.05 * 0.125 / 0.95, 0.125)
LOSSES = [  # (row, udp_impair arguments, tun_wire arguments)
    ("0%", [], []),
    ("1%", ["--loss", "0.01"], ["--loss", "0.01"]),
    ("5%", ["--loss", "0.05"], ["--loss", "0.05"]),
    ("20%", ["--loss", "0.2"], ["--loss", "0.2"]),
    ("bursts of 8", ["--burst", "%.5f,%.3f" % BURST], ["--burst", "%.5f,%.3f" % BURST]),
]
TUN_LOSSES = ("0%", "5%")


# ---------------------------------------------------------------- items and sockets

def make_item(index, size):
    """`size` bytes: the index and the monotonic clock in nanoseconds, then padding."""
    head = index.to_bytes(4, "little") + time.monotonic_ns().to_bytes(8, "little")
    return head + bytes(size - len(head)) if size > len(head) else head[:size]


class Tally:
    """What a receiver saw of a run, the items `first` to `end` - 1: those
    delivered once and in order (an item counts when its index is above
    every one before it), the time of the last of them, and each one's
    one-way latency; and the latency of item 0, the first of a fresh link."""

    def __init__(self, span):
        first, count = span
        self.first, self.end = first, first + count
        self.top, self.in_order, self.out_of_order = first - 1, 0, 0
        self.highest = -1  # of every index, the run's or past it
        self.last = None
        self.latencies = []
        self.fresh = None

    def done(self):
        return self.highest >= self.end - 1

    def take(self, data, now_ns, now):
        index = int.from_bytes(data[:4], "little")
        self.highest = max(self.highest, index)
        latency = (now_ns - int.from_bytes(data[4:12], "little")) / 1e6
        if index == 0:
            self.fresh = latency
        if not self.first <= index < self.end:
            return
        if index <= self.top:
            self.out_of_order += 1
            return
        self.top = index
        self.in_order += 1
        self.last = now
        self.latencies.append(latency)

    def result(self, **more):
        return {"in_order": self.in_order, "out_of_order": self.out_of_order, "last": self.last,
                "latencies": self.latencies, "fresh": self.fresh, "drops": socket_drops(os.getpid()), **more}


def socket_drops(pid):
    """Datagrams the kernel dropped at the receive buffers of process `pid`'s
    UDP sockets, from /proc/net/udp of the namespace the caller is in."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return 0
    drops = 0
    for table in ("udp", "udp6"):
        try:
            with open(f"/proc/thread-self/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) >= 13 and fields[9] in inodes:
                        drops += int(fields[12])
        except OSError:
            pass
    return drops


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def pace(t0, i):
    """Waits for item `i`'s moment in a run paced at RATE from `t0`."""
    due = t0 + i / RATE
    left = due - time.monotonic()
    if left > 0.0003:
        time.sleep(left - 0.0002)
    while time.monotonic() < due:
        pass


def enter(namespace):
    if namespace is not None:
        import tun_wire
        tun_wire.enter(*namespace)


# ---------------------------------------------------------------- ours

def our_receiver(local, size, span, signals, namespace, start):
    enter(namespace)
    import _quenzal
    done, sender_done = signals
    receiver = _quenzal.SensReceiver(local, size)
    tally = Tally(span)
    start()
    deadline = time.monotonic() + RUN_DEADLINE
    # Polls on after the run's last item until the sender has stopped: a
    # sender with a full window waits for acknowledgements only polls bring.
    while not sender_done.is_set() and time.monotonic() < deadline:
        items = receiver.poll()
        if items:
            now_ns, now = time.monotonic_ns(), time.perf_counter()
            for data in items:
                tally.take(data, now_ns, now)
            if tally.done():
                done.set()
    return tally.result(code=receiver.code, switches=receiver.switches)


def our_sender(local, peer, size, span, paced, signals, namespace, start):
    enter(namespace)
    import _quenzal
    done, sender_done = signals
    sender = _quenzal.SensSender(local, peer, size)
    start()
    t0 = time.monotonic()
    sent = 0
    deadline = t0 + RUN_DEADLINE
    # The run's items, then more until the receiver has the run's: the link
    # resends and rebuilds only inside its calls.
    while not done.is_set() and time.monotonic() < deadline:
        if paced:
            pace(t0, sent)
            sender.send(make_item(sent, size))
            sent += 1
        else:
            sent += sender.send_many([make_item(i, size) for i in range(sent, sent + 32)])
    sender_done.set()
    return {"items": sent, "datagrams": sender.datagrams[0], "code": sender.code, "switches": sender.switches,
            "drops": socket_drops(os.getpid())}


# ---------------------------------------------------------------- plain UDP loop

def udp_receiver(local, size, span, signals, namespace, start):
    enter(namespace)
    _, sender_done = signals
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(local)
    s.settimeout(0.05)
    tally = Tally(span)
    start()
    deadline = time.monotonic() + RUN_DEADLINE
    heard = time.monotonic()
    try:
        # Until the run's last item, or QUIET seconds without a datagram once
        # the sender is done (what the proxy still holds comes in that time).
        while not tally.done() and time.monotonic() < deadline:
            try:
                data = s.recv(2048)
            except TimeoutError:
                if sender_done.is_set() and time.monotonic() - heard > QUIET:
                    break
                continue
            heard = time.monotonic()
            tally.take(data, time.monotonic_ns(), time.perf_counter())
        return tally.result()
    finally:
        s.close()


def udp_sender(local, peer, size, span, paced, signals, namespace, start):
    enter(namespace)
    _, sender_done = signals
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    s.bind(local)
    start()
    t0 = time.monotonic()
    for i in range(sum(span)):
        if paced:
            pace(t0, i)
        s.sendto(make_item(i, size), peer)
    sender_done.set()
    drops = socket_drops(os.getpid())
    s.close()
    return {"items": sum(span), "datagrams": sum(span), "drops": drops}


# ---------------------------------------------------------------- TCP

def tcp_receiver(local, size, span, signals, namespace, start):
    enter(namespace)
    done, _ = signals
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(local)
    listener.listen(1)
    listener.settimeout(RUN_DEADLINE)
    tally = Tally(span)
    start()
    connection, _ = listener.accept()
    connection.settimeout(RUN_DEADLINE)
    pending = b""
    try:
        while not tally.done():
            chunk = connection.recv(1 << 16)
            if not chunk:
                break
            now_ns, now = time.monotonic_ns(), time.perf_counter()
            pending += chunk
            whole = len(pending) - len(pending) % size
            for at in range(0, whole, size):
                tally.take(pending[at:at + size], now_ns, now)
            pending = pending[whole:]
        done.set()
        return tally.result()
    finally:
        connection.close()
        listener.close()


def tcp_sender(local, peer, size, span, paced, signals, namespace, start):
    enter(namespace)
    done, _ = signals
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.bind(local)
    start()
    s.settimeout(RUN_DEADLINE)
    s.connect(peer)
    t0 = time.monotonic()
    for i in range(sum(span)):
        if paced:
            pace(t0, i)
        s.sendall(make_item(i, size))
    done.wait(RUN_DEADLINE)
    s.close()
    return {"items": sum(span), "datagrams": None, "drops": 0}


# ---------------------------------------------------------------- paths

class Proxy:
    """udp_impair in front of `target_port`: 1 ms each way, the row's loss."""

    def __init__(self, program, target_port, impairment, seed):
        self.process = subprocess.Popen(
            [program, "--target", str(target_port), "--seed", str(seed), "--delay", str(DELAY_US),
             "--return-delay", str(DELAY_US), *impairment],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().split()
        if first[:2] != ["listening", "on"]:
            self.process.kill()
            raise RuntimeError(f"udp_impair did not start: {first}")
        self.port = int(first[2])

    def close(self):
        """Its own sockets' kernel drops, then the summary."""
        drops = socket_drops(self.process.pid)
        self.process.stdin.close()
        summary = self.process.stdout.read().strip()
        self.process.wait(timeout=60)
        return drops, summary


class Wire:
    """bench/tun_wire.py: two namespaces joined by an impaired TUN wire, or
    `unavailable` saying why not."""

    A, B = "10.77.0.1", "10.77.0.2"

    def __init__(self, impairment, seed):
        self.process = subprocess.Popen(
            [sys.executable, str(WIRE), "--seed", str(seed), "--delay-us", str(DELAY_US), *impairment],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        words = self.process.stdout.readline().split()
        self.unavailable = None
        if words[:1] != ["ready"]:
            self.process.stdin.close()
            why = " ".join(words[1:]) if words[:1] == ["unavailable"] else self.process.stderr.read().strip()
            self.process.wait(timeout=60)
            self.unavailable = harness.Unavailable(f"no namespaces joined by a TUN wire here: {why or 'no answer'}")
            return
        pid, fd_a, fd_b = (int(w) for w in words[1:4])
        self.a, self.b = (pid, fd_a), (pid, fd_b)

    def close(self):
        if self.unavailable:
            return ""
        self.process.stdin.close()
        summary = self.process.stdout.read().strip()
        self.process.wait(timeout=60)
        return summary


def run_pair(receiver, sender, local, sender_local, peer, size, n, paced, namespaces=(None, None)):
    """One run of a receiver and a sender in two processes: (receiver's
    result, sender's result, release time), or an Unavailable. A paced run
    is timed from its WARM-th item on."""
    span = (WARM if paced else 0, n)
    signals = (harness.context().Event(), harness.context().Event())  # the receiver has the run; the sender stopped
    finished = harness.together([(receiver, (local, size, span, signals, namespaces[1])),
                                 (sender, (sender_local, peer, size, span, paced, signals, namespaces[0]))])
    if finished.unavailable:
        return finished.unavailable
    got, sent = finished.values
    return got, sent, finished.released


def measure_proxy(program, receiver, sender, size, n, paced, impairment, seed, drops):
    """One run through the proxy; the kernel drops of the run's sockets are
    added to `drops`."""
    port = free_port()
    proxy = Proxy(program, port, impairment, seed)
    try:
        answer = run_pair(receiver, sender, ("127.0.0.1", port), ("127.0.0.1", 0), ("127.0.0.1", proxy.port),
                          size, n, paced)
    finally:
        proxy_drops, _ = proxy.close()
    if harness.unavailable(answer):
        return answer
    got, sent, _ = answer
    drops.append(got["drops"] + sent["drops"] + proxy_drops)
    return answer


def measure_wire(wire, receiver, sender, size, n):
    if wire.unavailable:
        return wire.unavailable
    port = free_port()  # a free port here is as good a guess as any in a fresh namespace
    return run_pair(receiver, sender, (Wire.B, port), (Wire.A, 0), (Wire.B, port), size, n, True, (wire.a, wire.b))


# ---------------------------------------------------------------- figures

def percentile(values, q):
    if not values:
        return harness.Unavailable("nothing delivered")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class Best:
    """The figures of one row over its runs: the best of each rate and time,
    the least delivered share."""

    def __init__(self):
        self.values = {}

    def keep(self, name, value, better):
        if harness.unavailable(value):
            self.values.setdefault(name, value)
            return
        old = self.values.get(name)
        self.values[name] = value if old is None or harness.unavailable(old) else better(old, value)

    def get(self, name):
        return self.values.get(name, harness.Unavailable("not measured"))


def record_throughput(best, answer, n, size):
    if harness.unavailable(answer):
        best.keep("delivered", answer, min)
        best.keep("goodput", answer, max)
        return
    got, sent, released = answer
    best.keep("delivered", got["in_order"] / n, min)
    if got["last"] is not None and got["in_order"]:
        best.keep("goodput", got["in_order"] * size / (got["last"] - released) / 1e6, max)
    if sent.get("datagrams") is not None and sent["items"]:
        best.keep("per_item", sent["datagrams"] / sent["items"], min)
    if "code" in sent:
        best.values["code"] = f"{sent['code']}, {sent['switches']} switches"


def record_paced(best, answer, n):
    if harness.unavailable(answer):
        for name in ("p50", "p99", "fresh"):
            best.keep(name, answer, min)
        return
    got, _, _ = answer
    best.keep("delivered", got["in_order"] / n, min)
    best.keep("fresh", got["fresh"] if got["fresh"] is not None else harness.Unavailable("item 0 never came"), max)
    best.keep("p50", percentile(got["latencies"], 0.50), min)
    best.keep("p99", percentile(got["latencies"], 0.99), min)


def main():
    args = harness.parse(harness.parser(__doc__, items=10_000, paced=2_000))
    program = probe_module.program("udp_impair")
    n, paced_n = args.items, args.paced
    rows = [(size, loss, udp_args) for size in SIZES for loss, udp_args, _ in LOSSES]
    ours = {(size, loss): Best() for size, loss, _ in rows}
    plain = {(size, loss): Best() for size, loss, _ in rows}
    drops = {(who, size, loss): [] for size, loss, _ in rows for who in ("ours", "udp")}
    for run in range(harness.RUNS):
        for size, loss, impairment in rows:
            seed = SEED + 100 * run
            k = (size, loss)
            record_throughput(ours[k], measure_proxy(program, our_receiver, our_sender, size, n, False, impairment,
                                                     seed, drops[("ours", size, loss)]), n, size)
            record_paced(ours[k], measure_proxy(program, our_receiver, our_sender, size, paced_n, True,
                                                impairment, seed + 1, drops[("ours", size, loss)]), paced_n)
            record_throughput(plain[k], measure_proxy(program, udp_receiver, udp_sender, size, n, False,
                                                      impairment, seed, drops[("udp", size, loss)]), n, size)

    tun = {}
    wire_notes = []
    for loss, _, wire_args in LOSSES:
        if loss not in TUN_LOSSES:
            continue
        tun[loss] = {"ours": Best(), "tcp": Best()}
        for run in range(harness.RUNS):
            for who, pair in (("ours", (our_receiver, our_sender)), ("tcp", (tcp_receiver, tcp_sender))):
                wire = Wire(wire_args, SEED + 100 * run)
                try:
                    record_paced(tun[loss][who], measure_wire(wire, *pair, 1200, paced_n), paced_n)
                finally:
                    summary = wire.close()
                if summary and run == 0 and who == "tcp":
                    wire_notes.append(summary)

    title = f"through the impairment proxy on 127.0.0.1, {DELAY_US / 1000:g} ms each way"
    table = harness.Table(f"sens link {title}: delivered once and in order", "share of the run's items",
                          note="the least of the runs; the plain UDP loop's share in the note")
    for size, loss, _ in rows:
        table.figure(f"{size} B, loss {loss}", ours[(size, loss)].get("delivered"), at_least=1.0,
                     note=f"plain UDP loop {number_share(plain[(size, loss)].get('delivered'))}")
    table.show()

    table = harness.Table(f"goodput {title}", "MB of items/s")
    for size, loss, _ in rows:
        table.row(f"{size} B, loss {loss}", ours[(size, loss)].get("goodput"), "plain UDP loop (socket)",
                  plain[(size, loss)].get("goodput"), goal=0.3 if loss == "0%" else None,
                  note=ours[(size, loss)].values.get("code"))
    table.show()

    table = harness.Table(f"data datagrams sent per item {title}", "datagrams", lower_is_better=True)
    for size, loss, _ in rows:
        table.figure(f"{size} B, loss {loss}", ours[(size, loss)].get("per_item"),
                     at_most=1.35 if loss == "5%" else None)
    table.show()

    table = harness.Table(f"one-way latency at {RATE:,} items/s {title}", "ms", lower_is_better=True)
    for size, loss, _ in rows:
        table.figure(f"{size} B, loss {loss}, p50", ours[(size, loss)].get("p50"), unit="ms")
        table.figure(f"{size} B, loss {loss}, p99", ours[(size, loss)].get("p99"), unit="ms")
        table.figure(f"{size} B, loss {loss}, item 0 of a fresh link", ours[(size, loss)].get("fresh"), unit="ms",
                     note="the worst of the runs")
    table.show()

    table = harness.Table(f"one-way latency at {RATE:,} items/s, 1,200 B, between two network namespaces on a "
                          f"seeded TUN wire, {DELAY_US / 1000:g} ms each way", "ms", lower_is_better=True,
                          note="; ".join(wire_notes) or None)
    for loss in TUN_LOSSES:
        for q in ("p50", "p99"):
            table.row(f"loss {loss}, {q}", tun[loss]["ours"].get(q), "TCP (socket)", tun[loss]["tcp"].get(q),
                      goal=3 if (loss, q) == ("5%", "p99") else None)
        table.row(f"loss {loss}, item 0", tun[loss]["ours"].get("fresh"), "TCP (socket)", tun[loss]["tcp"].get("fresh"),
                  note="the worst of the runs; TCP's once connected")
    table.show()

    table = harness.Table("kernel socket-buffer drops, apart from the path's loss (all runs of a row)", "datagrams",
                          lower_is_better=True, note="this machine's load, not the link's: no goal")
    for size, loss, _ in rows:
        table.figure(f"{size} B, loss {loss}", sum(drops[("ours", size, loss)]),
                     note=f"plain UDP loop {sum(drops[('udp', size, loss)])}")
    table.show()


def number_share(value):
    return harness.number(value) if harness.unavailable(value) else f"{value:.1%}"


if __name__ == "__main__":
    main()

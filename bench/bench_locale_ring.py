"""LocaleRing between two processes, against the in-house Ring and
multiprocessing.Queue, and the time its moves take.

One producer and one consumer process ("spawn"), 56-byte items, the figure
items per second from the consumer's first item to its last:

    send/recv           one item per call
    send_many/recv_many batches of 256

at the file locale and at the shmfs locale, against Ring (its files: the
class has no shared-memory form) and multiprocessing.Queue (put/get, and
lists of 256 per put for the bulk rows). Then migrate_to in microseconds:
file <-> shmfs with the ring empty and with 1,000 items in flight, and anon
-> file carrying 1,000 items.

    python bench/bench_locale_ring.py [--items N]
"""

import os
import tempfile
import time

import _quenzal
import harness

ITEM = b"i" * 56
CAPACITY = 4096
BATCH = 256


# ---------------------------------------------------------------- endpoints

def open_end(kind, path, role):
    """The worker's end and the id it registered as `role` ("producer" or
    "consumer"): ids belong to the process that registers them."""
    if kind == "queue":
        return path, None  # the Queue itself
    if kind == "ring":
        end = _quenzal.Ring.open(path, CAPACITY)
    else:
        end = _quenzal.LocaleRing.open(path, CAPACITY)
    return end, getattr(end, f"register_{role}")()


def producer(kind, path, bulk, total, start):
    end, me = open_end(kind, path, "producer")
    start()
    if kind == "queue":
        if bulk:
            for _ in range(total // BATCH):
                end.put([ITEM] * BATCH)
        else:
            for _ in range(total):
                end.put(ITEM)
        return
    if bulk:
        batch = [ITEM] * BATCH
        left = total
        while left:
            n = end.send_many(me, batch[:min(BATCH, left)])
            if not n:
                os.sched_yield()
            left -= n
    else:
        send = end.send
        for _ in range(total):
            while not send(me, ITEM):
                os.sched_yield()


def consumer(kind, path, bulk, total, start):
    end, me = open_end(kind, path, "consumer")
    start()
    got = 0
    first = None
    if kind == "queue":
        while got < total:
            x = end.get()
            first = first or time.perf_counter()
            got += len(x) if bulk else 1
    elif bulk:
        recv_many = end.recv_many
        while got < total:
            n = len(recv_many(me, BATCH))
            if n and first is None:
                first = time.perf_counter()
            got += n
    else:
        recv = end.recv
        while got < total:
            if recv(me) is not None:
                if first is None:
                    first = time.perf_counter()
                got += 1
    return first, time.perf_counter()


def rate(kind, endpoint, bulk, total):
    """Items per second of one producer process to one consumer process."""
    args = (kind, endpoint, bulk, total)
    return harness.rate_over(total, harness.together([(consumer, args), (producer, args)]).values[:1])


def build(kind, path, locale=None):
    """The parent's object, kept while the children run: it keeps the files
    alive (each child registers its own id)."""
    if kind == "ring":
        ring = _quenzal.Ring(path, CAPACITY)
    else:
        ring = _quenzal.LocaleRing(path, CAPACITY)
    if locale:
        ring.migrate_to(locale)
    return ring


# ---------------------------------------------------------------- moves

def move_time(locales, in_flight, rounds=200):
    """Median microseconds of migrate_to over rounds that each fill the ring
    with `in_flight` items at the first locale and move it to the second."""
    times = []
    with tempfile.TemporaryDirectory() as d:
        for r in range(rounds):
            ring = _quenzal.LocaleRing(os.path.join(d, f"m{r}"), CAPACITY)
            p, c = ring.register_producer(), ring.register_consumer()
            if locales[0] != "anon":
                ring.migrate_to(locales[0])
            ring.send_many(p, [ITEM] * in_flight)
            t = time.perf_counter()
            ring.migrate_to(locales[1])
            times.append(time.perf_counter() - t)
            assert len(ring.recv_many(c, in_flight + 1)) == in_flight
            del ring
    times.sort()
    return times[len(times) // 2] * 1e6


# ---------------------------------------------------------------- table

def main():
    args = harness.parse(harness.parser(__doc__, items=200_000))
    ctx = harness.context()
    n = args.items // BATCH * BATCH
    table = harness.Table(f"LocaleRing, {n:,} items of {len(ITEM)} bytes (x4 in batches), one producer process -> "
                          "one consumer process", "items/s")
    with tempfile.TemporaryDirectory() as d:
        for bulk in (False, True):
            form = "send_many/recv_many" if bulk else "send/recv"
            total = n * 4 if bulk else n
            # The parent's objects claim producer 0 and consumer 0 for the
            # children and keep the files alive while they run.
            keep = [build("ring", os.path.join(d, f"base{bulk}"))]
            measures = {"ring": lambda: rate("ring", os.path.join(d, f"base{bulk}"), bulk, total),
                        "queue": lambda: rate("queue", ctx.Queue(), bulk, total)}
            for locale in ("file", "shmfs"):
                path = os.path.join(d, f"{locale}{bulk}")
                keep.append(build("locale", path, locale))
                measures[locale] = lambda path=path: rate("locale", path, bulk, total)
            got = harness.side_by_side(measures)
            del keep
            for locale in ("file", "shmfs"):
                table.row(f"{form} at {locale}", got[locale], "Ring", got["ring"])
                table.row(f"{form} at {locale}", got[locale], "multiprocessing.Queue", got["queue"])
    table.show()
    moves = harness.Table("LocaleRing.migrate_to, median of 200", "us", lower_is_better=True)
    for locales, in_flight in ((("file", "shmfs"), 0), (("file", "shmfs"), 1000), (("shmfs", "file"), 1000),
                               (("anon", "file"), 1000)):
        moves.figure(f"{locales[0]} -> {locales[1]}, {in_flight} in flight", move_time(locales, in_flight))
    moves.show()


if __name__ == "__main__":
    main()

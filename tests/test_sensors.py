"""Path sensors fed from Python: Timing, Periodicity, Capacity, Forecast,
LossBursts, LossKind, RoundTripShape and PathChanges; their figures, their
refusals, and one object fed and read from several threads."""

import math
import random
import threading

import pytest

U64_MAX = 2**64 - 1


def raises(exc, text, call, note=None):
    with pytest.raises(exc) as raised:
        call()
    assert type(raised.value) is exc
    assert str(raised.value) == text
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]
    return raised.value


# ---------------------------------------------------------------- Timing

def test_timing_spacing_jitter_and_trend(qz):
    t = qz.Timing()
    assert (t.jitter, t.spacing, t.trend, t.clock_skew, t.samples) == (0.0, 0.0, 0.0, 0.0, 0)
    t.observe(0, 100)
    assert t.spacing == 0.0
    t.observe(1000, 1100)
    assert t.spacing == 62.5
    t.observe(2000, 2100)
    assert t.spacing == 121.09375
    assert t.jitter == 0.0 and t.trend == 0.0
    assert repr(t) == "<quenzal.Timing jitter 0.0us over 3 samples>"
    t.observe(3100, 3100)  # 100 us later sent, same arrival gap: jitter 100 / 16
    assert repr(t) == "<quenzal.Timing jitter 6.2us over 4 samples>"


def test_timing_hull_separates_skew_from_trend(qz):
    t = qz.Timing()
    for sent, received in [(9900, 10000), (10910, 11000), (11880, 12000), (12900, 13000)]:
        t.observe(sent, received)
    assert t.clock_skew == pytest.approx(0.005, abs=1e-15)
    assert t.trend == pytest.approx(0.003, abs=1e-15)
    assert t.trend_debiased == pytest.approx(-0.002, abs=1e-15)


def test_timing_linear_delay_is_all_skew(qz):
    t = qz.Timing()
    for i in range(40):
        t.observe(100_000 + 1000 * i - 10 * i, 100_000 + 1000 * i)
    assert t.trend == pytest.approx(0.01)
    assert t.clock_skew == pytest.approx(0.01)
    assert t.trend_debiased == pytest.approx(0.0, abs=1e-12)


def test_timing_window(qz):
    for window in (0, 1):
        raises(ValueError, "a window covers at least two items", lambda: qz.Timing(window=window))
    t = qz.Timing(window=2)
    for sent, received in [(0, 0), (1000, 1500), (2000, 2600)]:
        t.observe(sent, received)
    assert t.samples == 2
    assert t.trend == pytest.approx(100 / 1100)
    assert t.clock_skew != 0.0
    # A window of 2**64 - 1 holds what is fed and nothing more.
    huge = qz.Timing(window=U64_MAX)
    for i in range(300):
        huge.observe(i, i + 7)
    assert huge.samples == 300 and huge.trend == 0.0


def test_timing_hostile_times(qz):
    t = qz.Timing()
    base = U64_MAX - 10_000
    for k in range(3):
        t.observe(base - 100 + 1000 * k, base + 1000 * k)
    assert t.spacing == 121.09375 and t.jitter == 0.0 and t.trend == 0.0
    back = qz.Timing()
    back.observe(0, 5000)
    back.observe(1000, 4000)  # received before the previous one
    assert back.spacing == 0.0 and back.jitter == 125.0
    assert back.trend == pytest.approx(2.0)
    for bad, text in [(-1, "can't convert negative int to unsigned"), (2**64, "int too big to convert")]:
        raises(OverflowError, text, lambda: t.observe(bad, 0), note="sent")
    raises(TypeError, "'float' object cannot be interpreted as an integer", lambda: t.observe(0, 1.5),
           note="received")


# ---------------------------------------------------------------- Periodicity

def feed_beat(p, seconds=60):
    for i in range(seconds * 10 + 1):
        t = i * 100_000
        p.observe(1000.0 if t % 8_000_000 == 0 else 10.0, t)


def test_periodicity_finds_the_beat(qz):
    p = qz.Periodicity()
    assert p.period is None and p.seconds_to_next is None
    assert repr(p) == "<quenzal.Periodicity no beat found>"
    feed_beat(p)
    period, strength = p.period
    assert period == 8.0 and strength == pytest.approx(0.874, abs=5e-4)
    assert p.seconds_to_next == 4.5
    assert repr(p) == "<quenzal.Periodicity every 8.000s>"


@pytest.mark.parametrize("feed", [
    pytest.param(lambda p: [p.observe(10, i * 100_000) for i in range(400)], id="constant"),
    pytest.param(lambda p: [p.observe(1000 if i % 20 == 0 else 10, i * 100_000) for i in range(79)],
                 id="under-8-seconds"),
])
def test_periodicity_no_beat(qz, feed):
    p = qz.Periodicity()
    feed(p)
    assert p.period is None and p.seconds_to_next is None


@pytest.mark.parametrize("delay", [-1.0, math.nan, math.inf, -math.inf])
def test_periodicity_refuses_bad_delays(qz, delay):
    p = qz.Periodicity()
    raises(ValueError, "a delay is a number of microseconds that is not negative", lambda: p.observe(delay, 0))


def test_periodicity_time_range_and_long_gaps(qz):
    p = qz.Periodicity()
    p.observe(-0.0, 0)
    p.observe(0, 0)  # an int delay is a float
    # A million carried-forward bins close in one step.
    p.observe(5.0, 1_000_000 * 500_000)
    p.observe(5.0, 2**64 - 1_000_001)
    assert p.period is None
    raises(OverflowError, "at_microseconds must be less than 18446744073708551616",
           lambda: p.observe(1.0, 2**64 - 1_000_000))
    raises(OverflowError, "at_microseconds must be less than 18446744073708551616", lambda: p.observe(1.0, U64_MAX))
    raises(OverflowError, "int too big to convert", lambda: p.observe(1.0, 2**64), note="at_microseconds")
    raises(TypeError, "must be real number, not str", lambda: p.observe("1", 0), note="delay_microseconds")


# ---------------------------------------------------------------- Capacity

def capacity_with(qz, dispersions, probe_bytes=1250):
    c = qz.Capacity(probe_bytes=probe_bytes)
    for k, g in enumerate(dispersions):
        c.observe_pair(0, 10_000.0 * k)
        c.observe_pair(1, 10_000.0 * k + g)
    return c


def test_capacity_median(qz):
    assert capacity_with(qz, [100, 200, 400]).link_capacity == 50_000_000.0
    assert capacity_with(qz, [100, 200, 400, 50]).link_capacity == 75_000_000.0
    c = qz.Capacity()
    assert (c.link_capacity, c.available, c.train_rate, c.samples) == (None, None, None, (0, 0))
    assert repr(c) == "<quenzal.Capacity not enough yet>"


@pytest.mark.parametrize("capacity, available", [
    (15_000_000, 7_500_000.0),
    (30_000_000, 0.0),  # A below 0
    (5_000_000, 5_000_000.0),  # A above C: C
])
def test_capacity_available(qz, capacity, available):
    c = capacity_with(qz, [10_000 * 1e6 / capacity])
    for i in range(5):
        c.observe_train(1000.0 * i)
    assert c.train_rate == 10_000_000.0
    assert c.available == pytest.approx(available, abs=1e-6)
    assert c.samples == (1, 5)
    assert repr(c) == f"<quenzal.Capacity {available:.0f} bits a second free>"


def test_capacity_pairs_that_do_not_count_and_reset(qz):
    c = qz.Capacity(probe_bytes=1250)
    c.observe_pair(1, 5.0)  # no first pending
    c.observe_pair(0, 10.0)
    c.observe_pair(255, 10.5)  # 0.5 us: dropped
    c.observe_pair(0, 20.0)
    c.observe_pair(0, 30.0)  # the later first wins
    c.observe_pair(1, 130.0)
    assert c.samples == (1, 0) and c.link_capacity == 100_000_000.0
    c.observe_train(7.0)
    assert c.train_rate is None
    c.observe_train(7.0)
    assert c.train_rate is None and c.available is None  # all at one time
    c.reset()
    assert c.samples == (0, 0) and c.link_capacity is None
    assert capacity_with(qz, [100] * 4100).samples == (4096, 0)


def test_capacity_refusals(qz):
    raises(ValueError, "a probe is at least one byte", lambda: qz.Capacity(probe_bytes=0))
    c = qz.Capacity()
    for arrival in (-1.0, math.nan, math.inf):
        for call in (lambda: c.observe_pair(0, arrival), lambda: c.observe_train(arrival)):
            raises(ValueError, "an arrival is a number of microseconds that is not negative", call)
    c.observe_train(-0.0)
    raises(OverflowError, "number too large to fit in target type", lambda: c.observe_pair(256, 1.0), note="index")


# ---------------------------------------------------------------- Forecast

def test_forecast_figures(qz):
    f = qz.Forecast()
    assert (f.mean_rate, f.next_rate) == (0.0, 0.0)
    assert repr(f) == "<quenzal.Forecast next 0 bits a second>"
    f.observe(1000, 1.0)
    assert f.mean_rate == 8000.0 and f.next_rate == pytest.approx(4163.2, abs=0.05)
    f.observe(1000, 1.0)
    assert f.mean_rate == 8000.0 and f.next_rate == pytest.approx(4271.0, abs=0.05)
    assert repr(f) == "<quenzal.Forecast next 4271 bits a second>"
    f.observe(2000, 1.0)
    assert f.mean_rate == pytest.approx(11_771.9, abs=0.05)


MBIT = 1e6  # 6,250 bytes over 50 ms


@pytest.mark.parametrize("before, empties", [(0, 3), (50, 1), (50, 20)],
                         ids=["before-the-first-bytes", "one-in-a-stream", "a-pause-in-a-stream"])
def test_forecast_comes_back_after_empty_intervals(qz, before, empties):
    f = qz.Forecast()
    for _ in range(before):
        f.observe(6250, 0.05)
    for _ in range(empties):
        f.observe(0, 0.05)
    if before == 0:
        assert (f.mean_rate, f.next_rate) == (0.0, 0.0)  # nothing started
    else:
        assert f.mean_rate < MBIT / 2  # the pause shows
    for _ in range(3):
        f.observe(6250, 0.05)
    assert f.mean_rate > MBIT / 2
    for _ in range(7):
        f.observe(6250, 0.05)
    assert f.mean_rate == pytest.approx(MBIT, rel=0.01)
    assert f.next_rate > MBIT / 2


@pytest.mark.parametrize("steady, slow, count", [
    ((10_000, 0.1), (1, 10.0), 1),
    ((10_000, 0.1), (10, 1.0), 1),
    ((10_000, 0.1), (100, 1.0), 1),
    ((10_000, 0.1), (1_000, 1.0), 1),
    ((125_000, 0.05), (40, 0.05), 1),
    ((10_000, 0.1), (10, 0.1), 50),
], ids=["a-byte-in-10-s", "10-bytes-in-1-s", "100-bytes-in-1-s", "1000-bytes-in-1-s",
        "one-datagram-in-50-ms-at-20-mbit", "fifty-of-10-bytes-in-100-ms"])
def test_forecast_comes_back_after_slow_intervals(qz, steady, slow, count):
    """Intervals of a few bytes drive the estimate to about their rate; the
    ordinary ones after them bring next_rate back within 10% of its steady
    value within 20 intervals, however slow they were."""
    f = qz.Forecast()
    for _ in range(30):
        f.observe(*steady)
    before = f.next_rate
    for _ in range(count):
        f.observe(*slow)
    assert f.next_rate < before / 2  # the slow intervals show
    for _ in range(20):
        f.observe(*steady)
    assert f.next_rate == pytest.approx(before, rel=0.1)


@pytest.mark.parametrize("seconds", [0.0, -0.0, -1.0, math.nan, math.inf])
def test_forecast_refuses_bad_intervals(qz, seconds):
    f = qz.Forecast()
    raises(ValueError, "an interval is a number of seconds above zero", lambda: f.observe(1, seconds))
    assert f.mean_rate == 0.0


def test_forecast_stays_finite_on_absurd_rates(qz):
    f = qz.Forecast()
    for _ in range(3):
        f.observe(U64_MAX, 5e-324)
        f.observe(0, 1.0)
        assert math.isfinite(f.mean_rate) and math.isfinite(f.next_rate)


# ---------------------------------------------------------------- LossBursts

def test_loss_bursts_lone_and_runs(qz):
    lone = qz.LossBursts()
    assert lone.observe_many([i % 10 == 0 for i in range(1000)]) == 1000
    a, b = lone.transition_rates
    assert a == pytest.approx(0.1) and b == pytest.approx(0.9)
    assert lone.steady_loss == pytest.approx(0.1)
    assert lone.mean_run_length == pytest.approx(1.11, abs=5e-3)
    assert repr(lone) == "<quenzal.LossBursts runs of 1.1>"

    runs = qz.LossBursts()
    for _ in range(10):
        for lost in [True] * 10 + [False] * 90:
            runs.observe(lost)
    a, b = runs.transition_rates
    assert a == pytest.approx(0.011, abs=5e-4) and b == pytest.approx(0.099, abs=5e-4)
    assert runs.mean_run_length == pytest.approx(10.09, abs=5e-3)
    assert runs.steady_loss == pytest.approx(0.1)
    assert runs.samples == 1000


def test_loss_bursts_not_enough_yet(qz):
    s = qz.LossBursts()
    s.observe_many([i % 2 == 0 for i in range(99)])
    assert (s.steady_loss, s.mean_run_length, s.transition_rates) == (None, None, None)
    assert repr(s) == "<quenzal.LossBursts not enough yet>"
    s.observe(False)
    assert s.steady_loss is not None
    every = qz.LossBursts()
    every.observe_many([True] * 200)
    assert every.transition_rates is None  # p = 1


def test_loss_bursts_observe_many_feeds_all_or_nothing(qz):
    s = qz.LossBursts()
    raises(TypeError, "'int' object is not an instance of 'bool'", lambda: s.observe_many([True] * 50 + [1]),
           note="losses")
    raises(TypeError, "Can't extract `str` to `Vec`", lambda: s.observe_many("TF"), note="losses")
    raises(TypeError, "'int' object is not an instance of 'bool'", lambda: s.observe(1), note="lost")
    assert s.samples == 0

    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return True

    assert s.observe_many(Liar()) == 3 and s.samples == 3


# ---------------------------------------------------------------- LossKind

@pytest.mark.parametrize("gap, spacing, cause", [
    (1, 2300, "congestion"),  # threshold 2250
    (1, 2200, "wireless"),
    (0, 2200, "wireless"),  # gap 0 counts as 1
    (3, 4300, "congestion"),  # threshold 4250
    (3, 4200, "wireless"),
    (2**32 - 1, 1e12, "wireless"),
])
def test_loss_kind_spacing_thresholds(qz, gap, spacing, cause):
    k = qz.LossKind()
    k.observe_spacing(1000)
    k.observe_spacing(0)
    assert k.classify(gap, spacing) == cause
    assert k.congestion_share == (0.125 if cause == "congestion" else 0.0)


def test_loss_kind_delay_floor(qz):
    k = qz.LossKind()
    assert k.classify(5, 1e9) == "wireless"  # no spacing, no queue
    for d in [10_000] * 32 + [11_200]:
        k.observe_delay(d)
    assert k.classify(1, 0) == "wireless"  # one high delay leaves the floor
    for _ in range(32):
        k.observe_delay(11_200)
    assert k.classify(1, 0) == "congestion"
    for _ in range(32):
        k.observe_delay(10_400)
    assert k.classify(1, 0) == "wireless"
    assert k.congestion_share == pytest.approx(0.125 * 0.875, rel=1e-7)
    assert repr(k) == "<quenzal.LossKind congestion share 0.11>"
    spread = qz.LossKind()
    spread.observe_delay(5)
    assert spread.delay_spread == 0.0
    spread.observe_delay(9)
    assert spread.delay_spread == 4.0


@pytest.mark.parametrize("call, text", [
    (lambda k, v: k.observe_spacing(v), "a spacing is a number of microseconds that is not negative"),
    (lambda k, v: k.classify(1, v), "a spacing is a number of microseconds that is not negative"),
    (lambda k, v: k.observe_delay(v), "a delay is a number of microseconds that is not negative"),
])
@pytest.mark.parametrize("value", [-1.0, math.nan, -math.inf, math.inf])
def test_loss_kind_refusals(qz, call, text, value):
    k = qz.LossKind()
    raises(ValueError, text, lambda: call(k, value))
    call(k, -0.0)


def test_loss_kind_gap_range(qz):
    raises(OverflowError, "number too large to fit in target type", lambda: qz.LossKind().classify(2**32, 1.0),
           note="gap")


# ---------------------------------------------------------------- RoundTripShape

def test_round_trip_shape(qz):
    s = qz.RoundTripShape()
    s.observe_many([1000.0, 5000.0] * 14 + [1000.0])
    assert s.samples == 29 and s.two_groups is None and s.wireless_confidence == 0.0
    two = qz.RoundTripShape()
    two.observe_many([1000] * 15)
    for _ in range(15):
        two.observe(5000)
    assert two.two_groups == pytest.approx(1.0) and two.wireless_confidence == 1.0
    assert repr(two) == "<quenzal.RoundTripShape wireless confidence 1.00>"
    rng = random.Random(7)
    one = qz.RoundTripShape()
    one.observe_many([rng.gauss(10_000, 1000) for _ in range(20_000)])
    assert one.two_groups == pytest.approx(1 / 3, abs=0.02) and one.wireless_confidence == 0.0


@pytest.mark.parametrize("bad", [-1.0, math.nan, math.inf])
def test_round_trip_one_bad_value_feeds_nothing(qz, bad):
    s = qz.RoundTripShape()
    text = "a round trip is a number of microseconds that is not negative"
    raises(ValueError, text, lambda: s.observe_many([1.0] * 40 + [bad]))
    raises(ValueError, text, lambda: s.observe(bad))
    raises(TypeError, "must be real number, not str", lambda: s.observe_many([1.0, "2"]), note="microseconds")
    assert s.samples == 0
    s.observe(-0.0)
    assert s.samples == 1


def test_round_trip_overflowing_moments_say_nothing(qz):
    s = qz.RoundTripShape()
    s.observe_many([0.0, 1.7e308] * 20)
    assert s.two_groups is None and s.wireless_confidence == 0.0


# ---------------------------------------------------------------- PathChanges

def test_path_changes(qz):
    p = qz.PathChanges()
    assert p.last is None and p.route_movement == 0.0
    for _ in range(3):
        p.observe(60, 0, 10)
    assert p.route_movement == 0.0
    p.observe(60, 0, 11)
    assert p.route_movement == 1.0
    p.observe(60, 0, 11)
    assert p.route_movement == pytest.approx(0.85, rel=1e-7)
    assert repr(p) == "<quenzal.PathChanges movement 0.85>"
    m = qz.PathChanges()
    for mark, share in zip([3, 0, 2, 1], [0.2, 0.16, 0.128, 0.1024]):
        m.observe(64, mark, 5)
        assert m.marked_share == pytest.approx(share, rel=1e-6)
    assert m.last == (64, 1, 5)
    raises(OverflowError, "number too large to fit in target type", lambda: m.observe(256, 0, 0), note="ttl")
    raises(OverflowError, "number too small to fit in target type", lambda: m.observe(0, 0, -1), note="hops")


# ---------------------------------------------------------------- threads

# (make, one feeding call, items fed so far, items one call feeds)
SENSORS = [
    pytest.param(lambda qz: qz.LossBursts(), lambda s, i: s.observe_many([i % 3 == 0] * 10),
                 lambda s: s.samples, 10, id="LossBursts"),
    pytest.param(lambda qz: qz.RoundTripShape(), lambda s, i: s.observe_many([float(i)] * 10),
                 lambda s: s.samples, 10, id="RoundTripShape"),
    pytest.param(lambda qz: qz.Capacity(), lambda s, i: s.observe_train(float(i)),
                 lambda s: s.samples[1], 1, id="Capacity"),
    pytest.param(lambda qz: qz.Timing(window=2**40), lambda s, i: s.observe(i, i + 5),
                 lambda s: s.samples, 1, id="Timing"),
]


@pytest.mark.parametrize("make, feed, fed, per_call", SENSORS)
def test_eight_threads_feed_one_sensor(qz, make, feed, fed, per_call):
    """Each feed completes or is refused at once; readers never see half a feed."""
    sensor = make(qz)
    start = threading.Barrier(8)
    done = []
    torn = []

    def worker(k):
        start.wait()
        completed = 0
        for i in range(300):
            if k % 2 == 0:
                try:
                    feed(sensor, i)
                    completed += 1
                except RuntimeError as e:
                    assert str(e) == "Already borrowed"
            else:
                try:
                    n = fed(sensor)
                    if n % per_call:
                        torn.append(n)
                    repr(sensor)
                except RuntimeError as e:
                    assert str(e) == "Already mutably borrowed"
        done.append(completed)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(done) == 8 and not torn
    assert fed(sensor) == per_call * sum(done)

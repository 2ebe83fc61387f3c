/*
 * Carries Python calls to four native sketches and turns their answers into Python objects. For
 * each sketch, small free functions check arguments and call the native type, and the `declare`
 * tables at the end bind those functions to Python names, signatures and help text. Constructors
 * and `open` do their file work with the interpreter released, then raise a failure once it is
 * attached again. Bulk calls get their items as one run of views through `visit_items`, except
 * that a reservoir first tries to read an exact list or tuple in place. The functions keep no
 * state of their own: it all lives in the sketch they are handed.
 */
#include "binding/families/sketches.h"

#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/families/item_run.h"
#include "binding/observe.h"

namespace qz::py {

namespace {

// A list of ints, one per count.
PyObject* int_list(const uint64_t* values, size_t n) {
  // The list belongs to a `Ref` while it fills, so an exception part-way drops it with the ints
  // already placed. Slots not yet filled are null, which a list's deallocation accepts.
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(n))));
  // PyList_SET_ITEM takes over the new int's reference and checks no bounds; both suit a fresh
  // list of exactly n slots that no other code has seen yet.
  for (size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), made(PyLong_FromUnsignedLongLong(values[i])));
  // Ownership passes to the caller; without the release, the `Ref` would drop the list on return.
  return list.release();
}

// ================================================================ CountMinSketch

constexpr ErrorContext kOpeningTheSketch = opening(noun::kCountMinSketch);
// Each sketch has two contexts, so the message tells a failed constructor call from a failed
// `open`.
constexpr ErrorContext kAttachingToTheSketch = attaching(noun::kCountMinSketch);

// Behind the Python constructor: answers the native sketch by value, where `open_count_min` has to
// build the Python object itself. Zero sizes are refused before the path is touched, so a refused
// call leaves no file behind.
CountMinSketch make_count_min(Text path, uint32_t depth, uint32_t width) {
  if (depth == 0 || width == 0) throw value_error("depth and width must both be at least one");
  // Only native values are used inside the lambda, as it runs without the interpreter. The error
  // is carried out in `s` and thrown on the next line, because making a Python exception needs the
  // interpreter back.
  auto s = without_interpreter([&] { return CountMinSketch::create_or_attach(path.utf8, depth, width); });
  if (!s) throw to_os_error(kOpeningTheSketch, s.error());
  return std::move(s).value();
}

// Makes no size check of its own: `depth` and `width` go to the native `open` as given, and what
// that refuses is raised under the attaching context.
PyObject* open_count_min(Text path, uint32_t depth, uint32_t width) {
  auto s = without_interpreter([&] { return CountMinSketch::open(path.utf8, depth, width); });
  if (!s) throw to_os_error(kAttachingToTheSketch, s.error());
  return CountMinSketchClass::new_object(std::move(s).value());
}

// The pair comes back in the order the constructor takes its sizes, so Python can unpack it
// straight into CountMinSketch(path, depth, width).
std::tuple<uint32_t, uint32_t> count_min_suggest(double epsilon, double delta) {
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // Both ends are excluded: 0.0 and 1.0 raise.
  if (!(epsilon > 0.0 && epsilon < 1.0)) throw value_error("epsilon must lie between zero and one");
  if (!(delta > 0.0 && delta < 1.0)) throw value_error("delta must lie between zero and one");
  auto [depth, width] = CountMinSketch::suggest_config(epsilon, delta);
  return {depth, width};
}

// A single insert is `insert_n` with a count of 1, so the two share one native path. Calls on
// single items keep the interpreter attached, unlike the file work above.
void count_min_insert(CountMinSketch& s, Bytes item) { s.insert_n(item.data, item.size, 1); }
void count_min_insert_n(CountMinSketch& s, Bytes item, uint64_t count) { s.insert_n(item.data, item.size, count); }
uint64_t count_min_estimate(CountMinSketch& s, Bytes item) { return s.estimate(item.data, item.size); }

// The answer is the length of the run, not the number of different items: [b"a", b"a", b"b"]
// answers 3.
uint64_t count_min_insert_many(CountMinSketch& s, Items items) {
  return visit_items(items, false, "items", [&](const ItemView* views, size_t n) {
    s.insert_many(views, n);
    return uint64_t{n};
  });
}

// Relies on the callback being run at most once, with the whole sequence: a second run would
// replace `out` and `count` and lose the earlier estimates. If it never ran, `count` would still
// be 0 and the list empty.
PyObject* count_min_estimate_many(CountMinSketch& s, Items items) {
  std::unique_ptr<uint64_t[]> out;  // turned into a list outside the sequence's lock
  size_t count = 0;
  visit_items(items, false, "items", [&](const ItemView* views, size_t n) {
    // The array starts uninitialised, so `estimate_many` has to write all n places before
    // `int_list` reads them. The unique_ptr frees it if anything throws on the way.
    out.reset(new uint64_t[n]);
    count = n;
    s.estimate_many(views, n, out.get());
  });
  return int_list(out.get(), count);
}

void count_min_reset(CountMinSketch& s) { s.reset(); }
uint32_t count_min_depth(CountMinSketch& s) { return s.depth(); }
uint32_t count_min_width(CountMinSketch& s) { return s.width(); }
uint64_t count_min_total(CountMinSketch& s) { return s.total(); }

// With 4 rows, 1024 columns and one `insert_n` of 5 this gives "<quenzal.CountMinSketch 4x1024, 5
// inserts>": the last number sums the counts, not the calls.
std::string describe_count_min(CountMinSketch& s) {
  return "<quenzal.CountMinSketch " + std::to_string(s.depth()) + "x" + std::to_string(s.width()) + ", " +
         std::to_string(s.total()) + " inserts>";
}

// ================================================================ HyperLogLog

constexpr ErrorContext kOpeningTheCounter = opening(noun::kHyperLogLog);
constexpr ErrorContext kAttachingToTheCounter = attaching(noun::kHyperLogLog);

// The range is tested against the native constants but spelled out as 4 and 16 in the message and
// in the class's help text, so a change to the constants has to reach those as well.
HyperLogLog make_hll(Text path, uint8_t precision) {
  if (precision < HyperLogLog::kMinPrecision || precision > HyperLogLog::kMaxPrecision)
    throw value_error("precision must lie between 4 and 16");
  auto h = without_interpreter([&] { return HyperLogLog::create_or_attach(path.utf8, precision); });
  if (!h) throw to_os_error(kOpeningTheCounter, h.error());
  return std::move(h).value();
}

// Leaves the range of `precision` to the native `open`, so a value outside it is not met by the
// ValueError that `make_hll` raises.
PyObject* open_hll(Text path, uint8_t precision) {
  auto h = without_interpreter([&] { return HyperLogLog::open(path.utf8, precision); });
  if (!h) throw to_os_error(kAttachingToTheCounter, h.error());
  return HyperLogLogClass::new_object(std::move(h).value());
}

void hll_insert(HyperLogLog& h, Bytes item) { h.insert(item.data, item.size); }

// Counts what was handed in, repeats included: three equal items answer 3, though they add at most
// one to the distinct estimate.
uint64_t hll_insert_many(HyperLogLog& h, Items items) {
  return visit_items(items, false, "items", [&](const ItemView* views, size_t n) {
    h.insert_many(views, n);
    return uint64_t{n};
  });
}

uint64_t hll_estimate(HyperLogLog& h) { return h.estimate(); }
void hll_reset(HyperLogLog& h) { h.reset(); }

// Waits for the file, so other Python threads may run meanwhile. A failure is raised after the
// interpreter is attached again, under the same context the reservoir's flush uses.
void hll_flush(HyperLogLog& h) {
  auto done = without_interpreter([&] { return h.flush(); });
  if (!done) throw to_os_error(ctx::kFlushing, done.error());
}

uint64_t hll_precision(HyperLogLog& h) { return h.precision(); }
uint64_t hll_registers(HyperLogLog& h) { return h.registers(); }

// Calls `estimate()` afresh, so printing the object does the same work as asking for an estimate.
std::string describe_hll(HyperLogLog& h) {
  return "<quenzal.HyperLogLog precision=" + std::to_string(h.precision()) + " about " +
         std::to_string(h.estimate()) + " distinct>";
}

// ================================================================ Histogram

constexpr ErrorContext kOpeningTheHistogram = opening(noun::kHistogram);
constexpr ErrorContext kAttachingToTheHistogram = attaching(noun::kHistogram);

// Emptiness is tested first, which gives it a message of its own and means `rising` is asked only
// about lists with at least one boundary. Both tests come before the file is touched.
Histogram make_histogram(Text path, U64List boundaries) {
  if (boundaries.empty()) throw value_error("a histogram needs at least one boundary");
  if (!Histogram::rising(boundaries)) throw value_error("the boundaries must rise");
  auto h = without_interpreter([&] { return Histogram::create_or_attach(path.utf8, boundaries); });
  if (!h) throw to_os_error(kOpeningTheHistogram, h.error());
  return std::move(h).value();
}

// Repeats neither of the constructor's tests; the boundaries go to the native `open` as they are,
// and its refusal is raised as an attaching error.
PyObject* open_histogram(Text path, U64List boundaries) {
  auto h = without_interpreter([&] { return Histogram::open(path.utf8, boundaries); });
  if (!h) throw to_os_error(kAttachingToTheHistogram, h.error());
  return HistogramClass::new_object(std::move(h).value());
}

// Answers the bucket's index, counted from 0. With boundaries 10, 20, 30 the value 9 answers 0, 20
// answers 2 (an edge belongs to the bucket above it) and 30 or more answers 3.
uint64_t histogram_record(Histogram& h, uint64_t value) { return h.record(value); }

// The argument is already a complete native list when this runs, so an element that fails to
// convert leaves the histogram as it was. An empty list records nothing and answers 0.
uint64_t histogram_record_many(Histogram& h, const U64List& values) {
  h.record_many(values.data(), values.size());
  return values.size();
}

// Unlike the whole-histogram read below, a single bucket's read can be refused, so its result is
// checked before the value is taken.
uint64_t histogram_count(Histogram& h, uint64_t bucket) {
  auto c = h.count(bucket);
  if (!c) throw to_os_error(ctx::kReadingABucket, c.error());
  return c.value();
}

// The Python list is built from a copy of the counts, so values recorded afterwards do not show in
// a list already handed out.
PyObject* histogram_counts(Histogram& h) {
  const std::vector<uint64_t> counts = h.counts();
  return int_list(counts.data(), counts.size());
}

// Here both ends are allowed, 0 and 100 included; the negated form again turns NaN away.
uint64_t histogram_percentile(Histogram& h, double p) {
  if (!(p >= 0.0 && p <= 100.0)) throw value_error("a percentile lies between 0 and 100");
  return h.percentile(p);
}

// The extra bucket is the open-ended one above the last boundary: three boundaries make buckets 0
// to 3, so 4. `describe_histogram` adds the same one by itself.
uint64_t histogram_buckets(Histogram& h) { return h.boundary_count() + 1; }
std::vector<uint64_t> histogram_boundaries(Histogram& h) { return h.boundaries(); }
uint64_t histogram_total(Histogram& h) { return h.total(); }

std::string describe_histogram(Histogram& h) {
  return "<quenzal.Histogram " + std::to_string(h.boundary_count() + 1) + " buckets, " + std::to_string(h.total()) +
         " recorded>";
}

// ================================================================ Reservoir

constexpr ErrorContext kOpeningTheReservoir = opening(noun::kReservoir);
constexpr ErrorContext kAttachingToTheReservoir = attaching(noun::kReservoir);

// Shared by the single offer, the in-place road and the converting road, so all three word the
// refusal alike. It takes just the length so that `check_lengths` can call it too, and it never
// returns, so callers need no branch after it.
[[noreturn]] void refuse_long_value(size_t len) {
  throw value_error("a value here is at most " + std::to_string(Reservoir::kMaxValueBytes) + " bytes, got " +
                    std::to_string(len));
}

// A capacity of zero is refused before the path is touched; `open_reservoir` passes its capacity
// on untested.
Reservoir make_reservoir(Text path, uint64_t capacity) {
  if (capacity == 0) throw value_error("a reservoir holds at least one item");
  auto r = without_interpreter([&] { return Reservoir::create_or_attach(path.utf8, capacity); });
  if (!r) throw to_os_error(kOpeningTheReservoir, r.error());
  return std::move(r).value();
}

PyObject* open_reservoir(Text path, uint64_t capacity) {
  auto r = without_interpreter([&] { return Reservoir::open(path.utf8, capacity); });
  if (!r) throw to_os_error(kAttachingToTheReservoir, r.error());
  return ReservoirClass::new_object(std::move(r).value());
}

// None means the value was not kept. Slot 0 is a real answer but false in Python, so callers have
// to compare with None rather than test for truth.
std::optional<uint64_t> reservoir_record(Reservoir& r, Bytes value) {
  // Has to come before the offer, because `.value()` on the next line takes the result without
  // looking for an error. A value of exactly `kMaxValueBytes` passes.
  if (value.size > Reservoir::kMaxValueBytes) refuse_long_value(value.size);
  return r.record(value.data, value.size).value();
}

// A list or tuple of bytes, under its lock: each element's type and length
// are checked in the loop that draws its slot (the checks wait on memory,
// the draws on the generator: in one loop they overlap, which is why this
// road makes the batch check in that loop and not in a pass of its own),
// and only once all passed is anything offered: a value too long offers
// nothing of the batch (`too_long` names its length, and 0 is answered); a
// value is read again only when its offer is kept, which in a long stream
// is rare. Answers nothing when an element is not bytes: the converting
// road then takes the whole sequence.
std::optional<uint64_t> record_bytes_in_place(Reservoir& r, PyObject* seq, size_t* too_long) {
  // Held until the function returns, so it still covers the commit, which reads the kept elements
  // through the same pointer. The caller must pass an exact list or tuple, since the size macros
  // below check no types.
  SequenceLock lock(seq);
  // Read only once the lock is held: a length taken earlier could be stale if another thread had
  // changed the list in between.
  const auto n = static_cast<size_t>(PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq));
  PyObject* const* elements = sequence_items(seq);
  // The draws gather on the side and reach the reservoir only through `commit`. Each return before
  // that simply abandons them.
  Reservoir::Draws draws(r);
  // Each pick pairs an element's index with the number its draw gave; elements that were not kept
  // take no room here.
  std::vector<Reservoir::Pick> picks;
  size_t offered = n;  // up to the first value too long
  // Headers are fetched early: toward the second-level cache far ahead, into
  // the first close ahead (one level alone ran out of room for the misses
  // in flight, or came too late).
  constexpr size_t kFar = 64, kNear = 16;
  // Example: for [b"ab", a value of 60 bytes, b"c"] the first element is drawn, the second sets
  // `offered` to 1 and `*too_long` to 60, the third is only checked for its type, and 0 is
  // answered with nothing committed.
  for (size_t i = 0; i < n; ++i) {
    // The guards keep the look-ahead inside the array: with n = 100 the last far fetch is made at
    // i = 35, for element 99. Only the pointer is read here; the object behind it is merely hinted
    // to the cache.
    if (i + kFar < n) __builtin_prefetch(elements[i + kFar], 0, 1);
    if (i + kNear < n) __builtin_prefetch(elements[i + kNear], 0, 3);
    PyObject* o = elements[i];
    // Can happen after `*too_long` has been set, when a later element is not bytes. The caller
    // therefore looks at that length only if an answer came back.
    if (!is_bytes(o)) return std::nullopt;
    // Past the first value too long nothing more is drawn, but the loop goes on, because a later
    // element that is not bytes must still send the whole sequence down the converting road.
    if (i >= offered) continue;
    if (static_cast<size_t>(PyBytes_GET_SIZE(o)) > Reservoir::kMaxValueBytes) {
      // Set once at most: every later index is at or above `offered` and stops at the test above,
      // so the length reported is that of the first value too long.
      offered = i;
      *too_long = static_cast<size_t>(PyBytes_GET_SIZE(o));
      continue;
    }
    // The draw is made for every element that passed, kept or not, and in sequence order; only its
    // outcome decides whether a pick is stored.
    if (const uint64_t k = draws.next(); k != Reservoir::kNotKept) picks.push_back({i, k});
  }
  if (offered < n) return 0;  // given up before the commit: nothing changed
  // Reached only when every element passed, so `offered` equals n here. An empty sequence arrives
  // with no draws and no picks.
  return r.commit(draws, offered, picks, &bytes_element, elements);
}

// Tries the in-place road first and falls back to converting the sequence. The type tests are
// exact, so subclasses of list and tuple go straight to the second road.
uint64_t reservoir_record_many(Reservoir& r, Items values) {
  if (PyList_CheckExact(values.seq) || PyTuple_CheckExact(values.seq)) {
    size_t long_size = 0;
    // Tests whether there is an answer, not whether it is above zero: a batch of which nothing was
    // kept answers 0 and must not be offered again below.
    if (auto kept = record_bytes_in_place(r, values.seq, &long_size)) {
      // Zero can stand for "none too long" because a refused length exceeds `kMaxValueBytes` and
      // so is at least 1. The sequence's lock is already released when this throws.
      if (long_size != 0) refuse_long_value(long_size);
      return *kept;
    }
  }
  // Every value is checked before any is offered.
  return visit_items(values, false, "values", [&](const ItemView* views, size_t n) {
    // Throws out of the callback at a value too long, before `record_many` has seen any of the
    // run, which gives this road the same all-or-nothing rule as the in-place one.
    check_lengths(std::span(views, n), Reservoir::kMaxValueBytes, refuse_long_value);
    return r.record_many(views, n).kept;
  });
}

// A held slot may make the read wait a little: the interpreter is let go.
PyObject* reservoir_snapshot(Reservoir& r) {
  // The values are copied into native strings while the interpreter is away; Python objects are
  // made only after it is back.
  std::vector<std::string> values = without_interpreter([&] { return r.snapshot(); });
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  // Each bytes object is made from pointer and length, so zero bytes inside a value survive. The
  // list is as long as the snapshot, which may be less than the capacity.
  for (size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), bytes_object(values[i].data(), values[i].size()));
  return list.release();
}

// Python's `len()` is the number kept, not the number offered: after 250 offers to a full
// reservoir of 100 it is 100 while `total_seen` is 250.
uint64_t reservoir_len(Reservoir& r) { return r.kept_count(); }
uint64_t reservoir_seen(Reservoir& r) { return r.seen(); }
uint64_t reservoir_capacity(Reservoir& r) { return r.capacity(); }
void reservoir_reset(Reservoir& r) { r.reset(); }

// Both flushes come through here and differ only in `wait`. Even the one that does not wait
// releases the interpreter and raises if the flush reports an error.
void reservoir_flush_with(Reservoir& r, bool wait) {
  auto done = without_interpreter([&] { return r.flush(wait); });
  if (!done) throw to_os_error(ctx::kFlushing, done.error());
}
void reservoir_flush(Reservoir& r) { reservoir_flush_with(r, true); }
void reservoir_flush_async(Reservoir& r) { reservoir_flush_with(r, false); }

// Cannot throw, so a failed allocation comes back as null with Python's error set, for the caller
// to notice.
PyObject* reservoir_max_value_bytes() noexcept { return PyLong_FromSize_t(Reservoir::kMaxValueBytes); }

// A full reservoir of 100 after 250 offers reads "<quenzal.Reservoir 100 of 100 seen 250>".
std::string describe_reservoir(Reservoir& r) {
  const uint64_t kept = r.kept_count();
  return "<quenzal.Reservoir " + std::to_string(kept) + " of " + std::to_string(r.capacity()) + " seen " +
         std::to_string(r.seen()) + ">";
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord CountMinSketchClass::record = CountMinSketchClass::declare({
    .constructor = constructor<CountMinSketchClass,
        "CountMinSketch(path, depth, width)\n--\n\n"
        "How often each item has been seen, estimated in fixed memory: `depth` rows\n"
        "of `width` counters in a file every process naming `path` shares. An\n"
        "estimate is never below the true count and sometimes above it; counters\n"
        "stop at 2**64 - 1 rather than wrap. Makes the file or attaches to it.\n\n"
        "The rows are not independent: row r counts an item in column h1 + r*h2\n"
        "(modulo `width`), so two items whose (h1, h2) agree modulo `width` share a\n"
        "cell in every row. An estimate can therefore exceed the true count by more\n"
        "than epsilon times the inserts for roughly 1/width**2 of item pairs,\n"
        "whatever the depth: size the width for that, not for a delta.",
        &make_count_min>(),
    .methods = {
        static_method<CountMinSketchClass, "open(path, depth, width)\n--\n\n"
            "Attaches to a sketch that already exists; `depth` and `width` must be the\n"
            "ones it was made with, since together they decide which cells an item\n"
            "touches.", &open_count_min>(),
        static_method<CountMinSketchClass, "suggest_config(epsilon, delta)\n--\n\n"
            "The (depth, width) the textbook bounds give for an error of `epsilon` (a\n"
            "share of all inserts) with confidence 1 - `delta`. The rows share cells\n"
            "for about 1/width**2 of item pairs (see the class), so a `delta` below\n"
            "that is not reached.", &count_min_suggest>(),
        method<CountMinSketchClass, "insert($self, item)\n--\n\n"
            "Records one occurrence of `item` (bytes).", &count_min_insert>(),
        method<CountMinSketchClass, "insert_n($self, item, count)\n--\n\n"
            "Adds `count` occurrences at once instead of calling insert that many times.",
            &count_min_insert_n>(),
        method<CountMinSketchClass, "insert_many($self, items)\n--\n\n"
            "Records one occurrence of each item in one crossing; answers how many were\n"
            "handed in.", &count_min_insert_many>(),
        method<CountMinSketchClass, "estimate_count($self, item)\n--\n\n"
            "How often `item` has been seen: never less than the truth, sometimes more.",
            &count_min_estimate>(),
        method<CountMinSketchClass, "estimate_many($self, items)\n--\n\n"
            "One estimate per item, in order, from a single crossing.", &count_min_estimate_many>(),
        method<CountMinSketchClass, "reset($self)\n--\n\n"
            "Zeroes every cell and the insert total, for every process mapping the file.",
            &count_min_reset>(),
        observe_method<CountMinSketchClass>(),
    },
    .attributes = {
        getter<CountMinSketchClass, "depth", &count_min_depth>("The number of rows."),
        getter<CountMinSketchClass, "width", &count_min_width>("The number of counters in a row."),
        getter<CountMinSketchClass, "total_inserts", &count_min_total>(
            "The sum of every count added since the file was made or last reset."),
    },
    .slots = {repr<CountMinSketchClass, &describe_count_min>()},
});

// The default of 14 stands in the signature texts of the constructor and of `open`; `make_hll` and
// `open_hll` have none, so the two texts must be changed together.
ClassRecord HyperLogLogClass::record = HyperLogLogClass::declare({
    .constructor = constructor<HyperLogLogClass,
        "HyperLogLog(path, precision=14)\n--\n\n"
        "How many distinct items have been seen, estimated in 2**precision bytes\n"
        "whatever the stream's size: nothing of the items is kept, which is why it\n"
        "can only estimate. Inserting the same item twice changes nothing. Every\n"
        "process naming `path` shares the counter. `precision` lies from 4 to 16.",
        &make_hll>(),
    .methods = {
        static_method<HyperLogLogClass, "open(path, precision=14)\n--\n\n"
            "Attaches to a counter that already exists; `precision` must be the one it\n"
            "was made with.", &open_hll>(),
        method<HyperLogLogClass, "insert($self, item)\n--\n\nRecords having seen `item` (bytes).",
               &hll_insert>(),
        method<HyperLogLogClass, "insert_many($self, items)\n--\n\n"
            "Records a run of items in one crossing (the usual way to feed it); answers\n"
            "how many were handed in.", &hll_insert_many>(),
        method<HyperLogLogClass, "estimate($self)\n--\n\n"
            "The estimated number of distinct items: an estimate, not a count.", &hll_estimate>(),
        method<HyperLogLogClass, "reset($self)\n--\n\n"
            "Zeroes every register, for every process mapping the file.", &hll_reset>(),
        method<HyperLogLogClass, "flush($self)\n--\n\n"
            "Writes the registers back to the file and waits; only surviving a machine\n"
            "that stops needs it.", &hll_flush>(),
        observe_method<HyperLogLogClass>(),
    },
    .attributes = {
        getter<HyperLogLogClass, "precision", &hll_precision>("p: the counter has 2**p registers."),
        getter<HyperLogLogClass, "n_registers", &hll_registers>("The register count, 2**precision."),
    },
    .slots = {repr<HyperLogLogClass, &describe_hll>()},
});

// `count` is a method because it takes a bucket, while `counts` is an attribute that builds a new
// list at each read; a loop should read it once and keep the result.
ClassRecord HistogramClass::record = HistogramClass::declare({
    .constructor = constructor<HistogramClass,
        "Histogram(path, boundaries)\n--\n\n"
        "Counts of values in buckets whose edges the caller chooses, in a file every\n"
        "process naming `path` records into at once, without a lock. B rising\n"
        "`boundaries` make B + 1 buckets; a value equal to a boundary goes into the\n"
        "bucket above it.",
        &make_histogram>(),
    .methods = {
        static_method<HistogramClass, "open(path, boundaries)\n--\n\n"
            "Attaches to a histogram that already exists; `boundaries` must be the ones\n"
            "it was made with, the bucket edges written into the file.", &open_histogram>(),
        method<HistogramClass, "record($self, value)\n--\n\n"
            "Counts one value; answers the bucket it fell in.", &histogram_record>(),
        method<HistogramClass, "record_many($self, values)\n--\n\n"
            "Counts every value of a sequence in one crossing; answers how many.",
            &histogram_record_many>(),
        method<HistogramClass, "count($self, bucket)\n--\n\nThat bucket's count.", &histogram_count>(),
        method<HistogramClass, "percentile($self, p)\n--\n\n"
            "The estimated value at percentile `p` (0 to 100), interpolated inside the\n"
            "bucket where the rank falls: as precise as the buckets are.", &histogram_percentile>(),
        observe_method<HistogramClass>(),
    },
    .attributes = {
        getter<HistogramClass, "counts", &histogram_counts>(
            "Every bucket's count, bucket 0 first: one crossing instead of one call per bucket."),
        getter<HistogramClass, "n_buckets", &histogram_buckets>("The bucket count, boundaries + 1."),
        getter<HistogramClass, "boundaries", &histogram_boundaries>("The bucket edges."),
        getter<HistogramClass, "total_count", &histogram_total>("How many values have been recorded."),
    },
    .slots = {repr<HistogramClass, &describe_histogram>()},
});

// The only one of the four tables with context-manager entries, a length slot and a class
// attribute. The 52 in the help text is written by hand, whereas the checks and `max_value_bytes`
// use `Reservoir::kMaxValueBytes`, so the two have to be kept in step.
ClassRecord ReservoirClass::record = ReservoirClass::declare({
    .constructor = constructor<ReservoirClass,
        "Reservoir(path, capacity)\n--\n\n"
        "A uniform sample of `capacity` short values (at most 52 bytes each) from a\n"
        "stream of any length, in a file every process naming `path` offers into at\n"
        "once: every value offered has the same chance of being kept.",
        &make_reservoir>(),
    .methods = {
        static_method<ReservoirClass, "open(path, capacity)\n--\n\n"
            "Attaches to a reservoir that already exists, made with `capacity`.", &open_reservoir>(),
        method<ReservoirClass, "record($self, value)\n--\n\n"
            "Offers `value` (bytes); answers the slot it was kept in, or None when the\n"
            "sample kept what it had. Neither is a failure: refusing is how the sample\n"
            "stays unbiased.", &reservoir_record>(),
        method<ReservoirClass, "record_many($self, values)\n--\n\n"
            "Offers each value of a sequence in order; answers how many were kept.",
            &reservoir_record_many>(),
        method<ReservoirClass, "snapshot($self)\n--\n\n"
            "The kept values, slot 0 first, each whole; a value still being written\n"
            "is left out.", &reservoir_snapshot>(),
        method<ReservoirClass, "reset($self)\n--\n\nEmpties the sample for every process.", &reservoir_reset>(),
        method<ReservoirClass, "flush($self)\n--\n\n"
            "Writes the sample back to the file and waits; only surviving a machine that\n"
            "stops needs it.", &reservoir_flush>(),
        method<ReservoirClass, "flush_async($self)\n--\n\n"
            "Starts writing the sample back; nothing is on disk yet when it returns.",
            &reservoir_flush_async>(),
        enter<ReservoirClass>(),
        exit_false<ReservoirClass>(),
        observe_method<ReservoirClass>(),
    },
    .attributes = {
        getter<ReservoirClass, "total_seen", &reservoir_seen>(
            "How many values have been offered: not how many are kept. A count drawn\n"
            "from the sample scales by total_seen / len."),
        getter<ReservoirClass, "capacity", &reservoir_capacity>("The most values kept."),
    },
    .slots = {
        repr<ReservoirClass, &describe_reservoir>(),
        length<ReservoirClass, &reservoir_len>(),
    },
    .class_attributes = {class_attribute<"max_value_bytes", &reservoir_max_value_bytes>()},
});

}  // namespace qz::py

// The option parsers of the adaptive rings and the managed-options rule.
#include <gtest/gtest.h>

#include "shared/ring/options.h"

namespace qz {
namespace {

// Takes a result of whatever value type and gives back its error text. If the parse succeeded, the
// check fails and an empty string comes back, so the error is not read when there is none.
template <class R>
std::string refusal(const R& r) {
  // EXPECT, not ASSERT: a fatal assertion returns void, which does not compile in a function that
  // returns a string.
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().text;
}

TEST(RingOptions, NamesParseToTheirValues) {
  EXPECT_EQ(parse_stamp_kind("tsc").value(), StampKind::Tsc);
  EXPECT_EQ(parse_stamp_kind("counter").value(), StampKind::Counter);
  EXPECT_EQ(parse_stamp_kind("monotonic").value(), StampKind::Monotonic);
  EXPECT_EQ(parse_ordering_mode("merge_strict").value(), OrderingMode::MergeStrict);
  EXPECT_EQ(parse_ordering_mode("unordered").value(), OrderingMode::Unordered);
  EXPECT_EQ(parse_queue_ordering("global_fifo").value(), QueueOrdering::GlobalFifo);
  EXPECT_EQ(parse_queue_ordering("per_producer").value(), QueueOrdering::PerProducer);
  EXPECT_EQ(parse_ring_locale("shmfs").value(), RingLocale::Shmfs);
  // Pins the numbers themselves; the round trips below would still pass if the enumerators were
  // renumbered.
  EXPECT_EQ(static_cast<int>(parse_stamp_kind("counter").value()), 1);
  EXPECT_EQ(static_cast<int>(parse_ordering_mode("merge_strict").value()), 2);
  for (auto k : {StampKind::Tsc, StampKind::Counter, StampKind::Monotonic})
    EXPECT_EQ(parse_stamp_kind(stamp_kind_name(k)).value(), k);
  for (auto l : {RingLocale::Anon, RingLocale::File, RingLocale::Shmfs})
    EXPECT_EQ(parse_ring_locale(ring_locale_name(l)).value(), l);
}

TEST(RingOptions, OnlyTheExactNameParsesAndTheRefusalQuotesTheTextAsGiven) {
  // Near misses: wrong case, leading space, a bare prefix, trailing space and empty text, which
  // leaves nothing between "kind " and the comma.
  for (const char* text : {"Counter", " counter", "count", "counter ", ""}) {
    EXPECT_EQ(refusal(parse_stamp_kind(text)),
              std::string("unknown stamp kind ") + text + ", expected tsc, counter or monotonic");
  }
  EXPECT_EQ(refusal(parse_ordering_mode("merge")),
            "unknown ordering mode merge, expected unordered, merge_by_stamp or merge_strict");
  EXPECT_EQ(refusal(parse_queue_ordering("fifo")), "unknown ordering fifo, expected per_producer or global_fifo");
  EXPECT_EQ(refusal(parse_ring_locale("shm")), "unknown locale shm, expected anon, file or shmfs");
}

TEST(ManagedOptions, TheRule) {
  using O = std::optional<uint64_t>;
  // Success with an empty optional inside: value() unwraps the result, and nullopt is compared
  // with what it holds.
  EXPECT_EQ(ManagedOptions::parse(false, O{}, true, "ring").value(), std::nullopt);
  // Unmanaged with an interval, 0 included, is the "pass managed=True" refusal.
  for (O given : {O{0}, O{100}}) {
    EXPECT_EQ(refusal(ManagedOptions::parse(false, given, true, "ring")),
              "scan_interval_us is a managed ring's cadence; pass managed=True with it");
  }
  // With the third argument true, a missing interval becomes 0 s and 250,000 ns, which is 250
  // microseconds.
  EXPECT_EQ(ManagedOptions::parse(true, O{}, true, "ring").value(), (ScanInterval{0, 250'000}));
  EXPECT_EQ(refusal(ManagedOptions::parse(true, O{}, false, "capacity ring")),
            "a managed capacity ring needs scan_interval_us; the library names no default");
  // An explicit 0 is refused even where a default exists; it does not count as missing.
  EXPECT_EQ(refusal(ManagedOptions::parse(true, O{0}, true, "ring")),
            "scan_interval_us must be at least one microsecond");
  // 1,500,000 microseconds split into 1 s and a remainder of 500,000 microseconds, held as
  // 500,000,000 ns.
  EXPECT_EQ(ManagedOptions::parse(true, O{1'500'000}, false, "locale ring").value(),
            (ScanInterval{1, 500'000'000}));
}

}  // namespace
}  // namespace qz

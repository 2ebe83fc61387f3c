/*
 * Turns option names into enumeration values and back through one table per enumeration, and
 * checks the managed pair of settings. Parsing and naming share the tables, so a name that parses
 * is the name answered later. Bad input comes back as an OptionRefusal value.
 */
#include "shared/ring/options.h"

#include <array>
#include <utility>

namespace qz {

namespace {

// Each table follows the numeric order of its enumeration, because parsing casts the index found
// to the enumerator: "counter" at index 1 becomes StampKind::Counter. A new name also needs its
// refusal text and the divisor below changed.
constexpr std::array<std::string_view, 3> kStampNames = {"tsc", "counter", "monotonic"};
constexpr std::array<std::string_view, 3> kModeNames = {"unordered", "merge_by_stamp", "merge_strict"};
constexpr std::array<std::string_view, 2> kQueueNames = {"per_producer", "global_fifo"};
constexpr std::array<std::string_view, 3> kLocaleNames = {"anon", "file", "shmfs"};

}  // namespace

Result<StampKind, OptionRefusal> parse_stamp_kind(std::string_view text) {
  return parse_option_name<StampKind>(text, kStampNames, "unknown stamp kind ", ", expected tsc, counter or monotonic");
}

Result<OrderingMode, OptionRefusal> parse_ordering_mode(std::string_view text) {
  return parse_option_name<OrderingMode>(text, kModeNames, "unknown ordering mode ",
                                  ", expected unordered, merge_by_stamp or merge_strict");
}

Result<QueueOrdering, OptionRefusal> parse_queue_ordering(std::string_view text) {
  return parse_option_name<QueueOrdering>(text, kQueueNames, "unknown ordering ", ", expected per_producer or global_fifo");
}

Result<RingLocale, OptionRefusal> parse_ring_locale(std::string_view text) {
  return parse_option_name<RingLocale>(text, kLocaleNames, "unknown locale ", ", expected anon, file or shmfs");
}

// The remainder keeps the index inside the table for a value outside the enumeration: 5 % 3
// answers "monotonic".
std::string_view stamp_kind_name(StampKind k) noexcept { return kStampNames[static_cast<size_t>(k) % 3]; }
std::string_view ordering_mode_name(OrderingMode m) noexcept { return kModeNames[static_cast<size_t>(m) % 3]; }
std::string_view queue_ordering_name(QueueOrdering q) noexcept { return kQueueNames[static_cast<size_t>(q) % 2]; }
std::string_view ring_locale_name(RingLocale l) noexcept { return kLocaleNames[static_cast<size_t>(l) % 3]; }

Result<std::optional<ScanInterval>, OptionRefusal> ManagedOptions::parse(bool managed,
                                                                        std::optional<uint64_t> scan_interval_us,
                                                                        bool has_default,
                                                                        std::string_view class_words) {
  if (!managed) {
    // Presence alone is refused here, so even an interval of 0 gets this text.
    if (scan_interval_us) {
      return err(OptionRefusal{"scan_interval_us is a managed ring's cadence; pass managed=True with it"});
    }
    // Success without an interval: the outer result holds a value, the inner optional is empty.
    return std::optional<ScanInterval>{};
  }
  uint64_t us = 0;
  if (!scan_interval_us) {
    if (!has_default) {
      return err(OptionRefusal{"a managed " + std::string(class_words) +
                               " needs scan_interval_us; the library names no default"});
    }
    us = kDefaultScanIntervalUs;
  } else {
    us = *scan_interval_us;
    if (us == 0) return err(OptionRefusal{"scan_interval_us must be at least one microsecond"});
  }
  // Splits microseconds into seconds and a remainder in nanoseconds: 1,500,000 gives 1 s and
  // 500,000,000 ns, the default 250 gives 0 s and 250,000 ns. The remainder is at most 999,999, so
  // the product fits 32 bits.
  return std::optional<ScanInterval>{ScanInterval{us / 1'000'000, static_cast<uint32_t>((us % 1'000'000) * 1000)}};
}

}  // namespace qz

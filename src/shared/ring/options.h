// The settings of the adaptive rings that come from Python as short names,
// and the rule for the managed pair (`managed`, `scan_interval_us`).
//
// Each parser takes the name exactly, byte for byte: same length, same case,
// no blank trimmed, no prefix. A refusal is a value carrying the whole text
// the caller raises (as ValueError), the given name standing in the braces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace qz {

// A refused option: the text of the ValueError to raise.
struct OptionRefusal {
  std::string text;
  bool operator==(const OptionRefusal&) const = default;
};

// The value whose name is `text` (the index of its name in `names`), or the
// refusal `before` + text + `after`. Other option families share it.
template <class E, size_t N>
Result<E, OptionRefusal> parse_option_name(std::string_view text, const std::array<std::string_view, N>& names,
                                           std::string_view before, std::string_view after) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  std::string refusal(before);
  refusal += text;
  refusal += after;
  return err(OptionRefusal{std::move(refusal)});
}

// Each enumeration keeps its value small: stored as a u32 in the files that
// record it.
enum class StampKind : uint8_t { Tsc = 0, Counter = 1, Monotonic = 2 };
enum class OrderingMode : uint8_t { Unordered = 0, MergeByStamp = 1, MergeStrict = 2 };
enum class QueueOrdering : uint8_t { PerProducer = 0, GlobalFifo = 1 };
enum class RingLocale : uint8_t { Anon = 0, File = 1, Shmfs = 2 };

// "unknown stamp kind {}, expected tsc, counter or monotonic"
Result<StampKind, OptionRefusal> parse_stamp_kind(std::string_view text);
// "unknown ordering mode {}, expected unordered, merge_by_stamp or merge_strict"
Result<OrderingMode, OptionRefusal> parse_ordering_mode(std::string_view text);
// "unknown ordering {}, expected per_producer or global_fifo"
Result<QueueOrdering, OptionRefusal> parse_queue_ordering(std::string_view text);
// "unknown locale {}, expected anon, file or shmfs"
Result<RingLocale, OptionRefusal> parse_ring_locale(std::string_view text);

// The names the getters answer.
std::string_view stamp_kind_name(StampKind k) noexcept;
std::string_view ordering_mode_name(OrderingMode m) noexcept;
std::string_view queue_ordering_name(QueueOrdering q) noexcept;
std::string_view ring_locale_name(RingLocale l) noexcept;

// A scan interval: whole seconds and the nanoseconds past them.
struct ScanInterval {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const ScanInterval&) const = default;
};

struct ManagedOptions {
  // The cadence of a class that names a default.
  static constexpr uint64_t kDefaultScanIntervalUs = 250;

  // The scan interval the options ask for, none when the object runs no
  // scanner, or the refusal. `class_words` names the class in the refusal of
  // a class without a default ("capacity ring", "locale ring").
  static Result<std::optional<ScanInterval>, OptionRefusal> parse(bool managed,
                                                                  std::optional<uint64_t> scan_interval_us,
                                                                  bool has_default,
                                                                  std::string_view class_words);
};

}  // namespace qz

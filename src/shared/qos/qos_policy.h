// A stream's needs written down: durability, reliability, how many items to
// hold, how long an item may take and whose order a reader needs; and a
// frozen snapshot of them that recommends a memory locale and an ordering.
//
// A QosPolicy lives in process memory only. Every field is one atomic word
// (acquire loads, release stores), so any thread may read and set it while
// others do; a snapshot is five separate loads and may see a concurrent
// setter's change in some fields and not in others.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/ring/options.h"

namespace qz {

enum class Durability : uint32_t { Volatile = 0, Transient = 1, Persistent = 2 };
enum class Reliability : uint32_t { BestEffort = 0, Reliable = 1 };

// "unknown durability {}, expected volatile, transient or persistent"
Result<Durability, OptionRefusal> parse_durability(std::string_view text);
// "unknown reliability {}, expected best_effort or reliable"
Result<Reliability, OptionRefusal> parse_reliability(std::string_view text);
std::string_view durability_name(Durability d) noexcept;
std::string_view reliability_name(Reliability r) noexcept;

// A latency as whole seconds and the nanoseconds past them.
struct QosLatency {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const QosLatency&) const = default;
};

// Every setting read at one moment. Never changes.
struct QosSnapshot {
  Durability durability = Durability::Volatile;
  Reliability reliability = Reliability::BestEffort;
  std::optional<uint32_t> keep_last;  // none: hold everything there is room for
  QosLatency max_latency;
  QueueOrdering ordering = QueueOrdering::PerProducer;

  // The locale the durability asks for (volatile anon, transient shmfs,
  // persistent file), or none when `current` is it already.
  std::optional<RingLocale> recommends_locale_change(RingLocale current) const noexcept;
  // The snapshot's ordering, or none when `current` is it already.
  std::optional<QueueOrdering> recommends_ordering_change(QueueOrdering current) const noexcept;
};

class QosPolicy {
 public:
  static constexpr uint32_t kDefaultKeepLast = 1024;
  static constexpr QosLatency kDefaultMaxLatency{0, 100'000'000};

  QosPolicy(Durability durability, Reliability reliability, std::optional<uint32_t> keep_last,
            QosLatency max_latency) noexcept;
  // For handing a new policy over before any other thread sees it.
  QosPolicy(QosPolicy&& other) noexcept;
  QosPolicy& operator=(QosPolicy&&) = delete;

  static QosPolicy streaming() noexcept;
  static QosPolicy persistent_log() noexcept;
  static QosPolicy reliable_pubsub() noexcept;

  Durability durability() const noexcept;
  Reliability reliability() const noexcept;
  std::optional<uint32_t> keep_last() const noexcept;
  // A latency too long for 64 bits of nanoseconds reads back as the largest.
  QosLatency max_latency() const noexcept;
  QueueOrdering ordering() const noexcept;

  void set_durability(Durability d) noexcept;
  void set_reliability(Reliability r) noexcept;
  void set_keep_last(std::optional<uint32_t> n) noexcept;
  void set_max_latency(QosLatency latency) noexcept;
  void set_ordering(QueueOrdering o) noexcept;

  QosSnapshot snapshot() const noexcept;

 private:
  // keep_last_: 0 for none, else 2^32 + n. max_latency_ns_: saturating.
  std::atomic<uint64_t> keep_last_;
  std::atomic<uint64_t> max_latency_ns_;
  std::atomic<uint32_t> durability_;
  std::atomic<uint32_t> reliability_;
  std::atomic<uint32_t> ordering_;
};

}  // namespace qz

/*
 * Packs a stream's settings into independent atomic words and unpacks them again. The constructor
 * and the setters encode through the same two helpers, keep_last_word and latency_word, and the
 * getters undo that encoding, so a word's format must change on both sides together. A snapshot is
 * built from the getters, and its recommendations then work on plain values without touching the
 * atomics. No lock is held and no setter waits for another: the last store to a word wins.
 */
#include "shared/qos/qos_policy.h"

#include <limits>

namespace qz {

namespace {

// Position is the enumeration's value, since durability_name indexes by it: Transient is 1 and
// finds "transient". Reordering either table or its enumeration alone would give wrong names.
constexpr std::array<std::string_view, 3> kDurabilityNames = {"volatile", "transient", "persistent"};
constexpr std::array<std::string_view, 2> kReliabilityNames = {"best_effort", "reliable"};
constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kKeepLastTag = uint64_t{1} << 32;

// The tag keeps a count of zero apart from none: none is 0, while a count of 0 is stored as 2^32.
// A 32-bit count can't carry into the tag bit.
uint64_t keep_last_word(std::optional<uint32_t> n) noexcept { return n ? kKeepLastTag + *n : 0; }

uint64_t latency_word(QosLatency l) noexcept {
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
  // Taking the nanoseconds off first keeps the test itself from overflowing. With 18446744073
  // seconds, 709551615 nanoseconds still fit exactly; one more lowers the quotient to 18446744072
  // and the result saturates.
  if (l.seconds > (most - l.nanoseconds) / kNanosPerSecond) return most;
  return l.seconds * kNanosPerSecond + l.nanoseconds;
}

// The stored enumerations are only ever written from parsed values; the
// modulo keeps a name lookup in its table all the same.
template <class E, size_t N>
E stored(uint32_t word) noexcept {
  // N must be the number of enumerators, numbered from 0 without gaps: with N of 2, Persistent (2)
  // would read back as Volatile.
  return static_cast<E>(word % N);
}

}  // namespace

Result<Durability, OptionRefusal> parse_durability(std::string_view text) {
  return parse_option_name<Durability>(text, kDurabilityNames, "unknown durability ",
                                       ", expected volatile, transient or persistent");
}

Result<Reliability, OptionRefusal> parse_reliability(std::string_view text) {
  return parse_option_name<Reliability>(text, kReliabilityNames, "unknown reliability ",
                                        ", expected best_effort or reliable");
}

std::string_view durability_name(Durability d) noexcept { return kDurabilityNames[static_cast<size_t>(d) % 3]; }
std::string_view reliability_name(Reliability r) noexcept { return kReliabilityNames[static_cast<size_t>(r) % 2]; }

std::optional<RingLocale> QosSnapshot::recommends_locale_change(RingLocale current) const noexcept {
  // Volatile keeps this initial value, so a volatile stream now on File is told to go to Anon.
  RingLocale wanted = RingLocale::Anon;
  if (durability == Durability::Transient) wanted = RingLocale::Shmfs;
  else if (durability == Durability::Persistent) wanted = RingLocale::File;
  if (wanted == current) return std::nullopt;
  return wanted;
}

std::optional<QueueOrdering> QosSnapshot::recommends_ordering_change(QueueOrdering current) const noexcept {
  if (ordering == current) return std::nullopt;
  return ordering;
}

// Ordering is not a parameter: every policy built here, the presets included, starts as
// PerProducer until set_ordering is called.
QosPolicy::QosPolicy(Durability durability, Reliability reliability, std::optional<uint32_t> keep_last,
                     QosLatency max_latency) noexcept
    : keep_last_(keep_last_word(keep_last)),
      max_latency_ns_(latency_word(max_latency)),
      durability_(static_cast<uint32_t>(durability)),
      reliability_(static_cast<uint32_t>(reliability)),
      ordering_(static_cast<uint32_t>(QueueOrdering::PerProducer)) {}

// Atomics can't be moved, so each word is loaded and copied in its encoded form; the source keeps
// its values.
QosPolicy::QosPolicy(QosPolicy&& o) noexcept
    : keep_last_(o.keep_last_.load(std::memory_order_acquire)),
      max_latency_ns_(o.max_latency_ns_.load(std::memory_order_acquire)),
      durability_(o.durability_.load(std::memory_order_acquire)),
      reliability_(o.reliability_.load(std::memory_order_acquire)),
      ordering_(o.ordering_.load(std::memory_order_acquire)) {}

QosPolicy QosPolicy::streaming() noexcept {
  return QosPolicy(Durability::Volatile, Reliability::BestEffort, kDefaultKeepLast, kDefaultMaxLatency);
}

QosPolicy QosPolicy::persistent_log() noexcept {
  return QosPolicy(Durability::Persistent, Reliability::Reliable, std::nullopt, QosLatency{5, 0});
}

QosPolicy QosPolicy::reliable_pubsub() noexcept {
  return QosPolicy(Durability::Transient, Reliability::Reliable, std::nullopt, QosLatency{1, 0});
}

// Each field stands alone: acquire loads pair with the setters' release
// stores, so a reader that sees a value sees it whole.
Durability QosPolicy::durability() const noexcept {
  return stored<Durability, 3>(durability_.load(std::memory_order_acquire));
}
Reliability QosPolicy::reliability() const noexcept {
  return stored<Reliability, 2>(reliability_.load(std::memory_order_acquire));
}
QueueOrdering QosPolicy::ordering() const noexcept {
  return stored<QueueOrdering, 2>(ordering_.load(std::memory_order_acquire));
}

std::optional<uint32_t> QosPolicy::keep_last() const noexcept {
  const uint64_t word = keep_last_.load(std::memory_order_acquire);
  if (word == 0) return std::nullopt;
  // The cast drops the tag in bit 32 and leaves the count.
  return static_cast<uint32_t>(word);
}

QosLatency QosPolicy::max_latency() const noexcept {
  const uint64_t ns = max_latency_ns_.load(std::memory_order_acquire);
  // Nanoseconds come back below one second whatever was set: 1 s and 1,500,000,000 ns reads as 2 s
  // and 500,000,000 ns.
  return QosLatency{ns / kNanosPerSecond, static_cast<uint32_t>(ns % kNanosPerSecond)};
}

void QosPolicy::set_durability(Durability d) noexcept {
  durability_.store(static_cast<uint32_t>(d), std::memory_order_release);
}
void QosPolicy::set_reliability(Reliability r) noexcept {
  reliability_.store(static_cast<uint32_t>(r), std::memory_order_release);
}
void QosPolicy::set_keep_last(std::optional<uint32_t> n) noexcept {
  // Presence and count travel in one store, so a reader can't pair one call's presence with
  // another's count.
  keep_last_.store(keep_last_word(n), std::memory_order_release);
}
void QosPolicy::set_max_latency(QosLatency latency) noexcept {
  max_latency_ns_.store(latency_word(latency), std::memory_order_release);
}
void QosPolicy::set_ordering(QueueOrdering o) noexcept {
  ordering_.store(static_cast<uint32_t>(o), std::memory_order_release);
}

QosSnapshot QosPolicy::snapshot() const noexcept {
  // Values are matched to QosSnapshot's members by position, so this order must follow their
  // declaration.
  return QosSnapshot{durability(), reliability(), keep_last(), max_latency(), ordering()};
}

}  // namespace qz

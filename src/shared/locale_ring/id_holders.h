// The producer ids and consumer slots registered through a locale ring's
// composite, each with the process that took it and the holder it was
// taken for: an object of that process (a tag from new_holder), or 0 for
// the composite itself. Each holder gives back its own when it goes, while
// the composite lives on for the process's other objects.
//
// One word per id, (pid << 32) | holder, 0 when free, read and written with
// atomics only: a forked child's copy meets no lock a thread of its parent
// held, and finds its parent's ids under another pid, never its own to give
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/region_files.h"
#include "shared/ring/peer_directory.h"

namespace qz {

class IdHolders {
 public:
  // A tag for a new holder of this composite: never 0, distinct from every
  // other living holder's (a 32-bit count).
  uint32_t new_holder() noexcept {
    uint32_t tag = 0;
    while (tag == 0) tag = next_holder_.fetch_add(1, std::memory_order_relaxed) + 1;
    return tag;
  }

  // Records `id` (a consumer slot when `consumer`) as taken by this process
  // for `holder`. Ids past the tables are never handed out.
  void add(uint64_t id, bool consumer, uint32_t holder) noexcept {
    if (id < count(consumer)) (consumer ? consumers_ : producers_)[id].store(here(holder), std::memory_order_release);
  }

  // Whether this process took `id` and has not given it back: one relaxed
  // load and a compare with this process's id.
  bool holds(uint64_t id, bool consumer) const noexcept {
    if (id >= count(consumer)) return false;
    return ((consumer ? consumers_ : producers_)[id].load(std::memory_order_relaxed) >> 32) == own_pid();
  }

  // An id (a consumer slot when `consumer`) this process took for `holder`
  // (for any holder when none) and has not given back, the lowest; none
  // when it holds no such id.
  std::optional<uint64_t> first_held(std::optional<uint32_t> holder, bool consumer) const noexcept {
    const std::atomic<uint64_t>* words = consumer ? consumers_ : producers_;
    for (uint64_t id = 0; id < count(consumer); ++id) {
      const uint64_t w = words[id].load(std::memory_order_acquire);
      if ((w >> 32) == own_pid() && (!holder || static_cast<uint32_t>(w) == *holder)) return id;
    }
    return std::nullopt;
  }

  // Hands each id this process took for `holder` (for any holder when none)
  // to give(id, is_consumer), once: its word is cleared first.
  template <class Give>
  void give_back(std::optional<uint32_t> holder, Give&& give) {
    auto each = [&](std::atomic<uint64_t>* words, bool consumer) {
      for (uint64_t id = 0; id < count(consumer); ++id) {
        uint64_t w = words[id].load(std::memory_order_acquire);
        if ((w >> 32) != own_pid() || (holder && static_cast<uint32_t>(w) != *holder)) continue;
        if (words[id].compare_exchange_strong(w, 0, std::memory_order_acq_rel)) give(id, consumer);
      }
    };
    each(consumers_, true);
    each(producers_, false);
  }

 private:
  static uint64_t own_pid() noexcept { return static_cast<uint32_t>(platform::own_process_id()); }
  static uint64_t here(uint32_t holder) noexcept { return (own_pid() << 32) | holder; }
  static uint64_t count(bool consumer) noexcept { return consumer ? kMaxConsumerSlots : kMaxProducerIds; }

  std::atomic<uint64_t> producers_[kMaxProducerIds] = {};
  std::atomic<uint64_t> consumers_[kMaxConsumerSlots] = {};
  std::atomic<uint32_t> next_holder_{0};
};

}  // namespace qz

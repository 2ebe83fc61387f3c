// Change-counted list heads: a lock-free singly linked list of node indices
// (Treiber's stack) whose head word carries a change count, so that it is
// safe between processes that share the nodes.
//
// Head word (u64): bits 0..31 the first node's index (kEnd for an empty
// list), bits 32..63 a change count raised by one on every successful
// change, wrapping modulo 2^32. A head taken and put back between a caller's
// load and its compare-and-swap compares unequal, so a stale link is never
// installed. Links are a dense u32 array: link i names the node after node
// i, or kEnd.
//
// Every index read from the head or a link is range-checked against the
// node count: one past it (other than kEnd) can only come from a damaged
// file and is answered as `Damaged`, never followed.
#pragma once

#include <atomic>
#include <cstdint>

namespace qz::arrays {

class CountedList {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFF;
  static constexpr uint64_t kEmptyHead = kEnd;  // index kEnd, count 0

  static constexpr uint32_t index_of(uint64_t head) noexcept { return static_cast<uint32_t>(head); }
  static constexpr uint32_t count_of(uint64_t head) noexcept { return static_cast<uint32_t>(head >> 32); }
  static constexpr uint64_t head(uint32_t index, uint32_t count) noexcept {
    return (static_cast<uint64_t>(count) << 32) | index;
  }

  CountedList(uint64_t* head_word, uint32_t* links, uint64_t nodes) noexcept
      : head_(head_word), links_(links), nodes_(nodes) {}

  enum class Pop : uint8_t { Taken, Empty, Damaged };
  struct Popped {
    Pop what;
    uint32_t node;
  };

  // Takes the first node.
  Popped pop() noexcept {
    // Acquire: the node's link and contents, published by the push that
    // put it first, are visible.
    uint64_t seen = head_word().load(std::memory_order_acquire);
    for (;;) {
      const uint32_t first = index_of(seen);
      if (first == kEnd) return {Pop::Empty, 0};
      if (first >= nodes_) return {Pop::Damaged, 0};
      const uint32_t next = link(first).load(std::memory_order_acquire);
      if (next != kEnd && next >= nodes_) return {Pop::Damaged, 0};
      // Acquire-release: a winner owns the node; the count defeats ABA.
      if (head_word().compare_exchange_weak(seen, head(next, count_of(seen) + 1), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        return {Pop::Taken, first};
    }
  }

  // Puts `node` (owned by the caller) first. False when the head read is
  // damaged; nothing changes then.
  bool push(uint32_t node) noexcept {
    uint64_t seen = head_word().load(std::memory_order_acquire);
    for (;;) {
      const uint32_t first = index_of(seen);
      if (first != kEnd && first >= nodes_) return false;
      // Release: the link is visible to whoever takes the node.
      link(node).store(first, std::memory_order_release);
      // Release (in acq_rel): the node's contents go with it.
      if (head_word().compare_exchange_weak(seen, head(node, count_of(seen) + 1), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        return true;
    }
  }

  // The first node, or kEnd; nodes_ or more for a damaged head.
  uint32_t first() const noexcept { return index_of(head_word().load(std::memory_order_acquire)); }

  // Nodes reached from the head, at most `limit`; a walk racing with changes
  // is kept finite by the limit and ends at a damaged link.
  uint64_t walk(uint64_t limit) const noexcept {
    uint64_t n = 0;
    uint32_t at = first();
    while (at != kEnd && at < nodes_ && n < limit) {
      ++n;
      at = link(at).load(std::memory_order_acquire);
    }
    return n;
  }

 private:
  std::atomic_ref<uint64_t> head_word() const noexcept { return std::atomic_ref<uint64_t>(*head_); }
  std::atomic_ref<uint32_t> link(uint32_t i) const noexcept { return std::atomic_ref<uint32_t>(links_[i]); }

  uint64_t* head_;
  uint32_t* links_;
  uint64_t nodes_;
};

}  // namespace qz::arrays

// A reorder window: items arriving out of order, each with its sender's
// stamp, held in a binary min-heap and released smallest stamp first once
// more than `window` are held. An item released with a stamp below the one
// released before it came further out of order than the window covered: the
// window then doubles (up to `cap`) and a correction is counted.
//
// Plain process memory used by one caller at a time; no locking inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/refusal.h"

namespace qz::reorder {

// Payload bytes one entry holds.
inline constexpr size_t kPayloadBytes = 56;

// A payload longer than an entry holds: ValueError "a value here is at most
// 56 bytes, got {length}". Callers refuse it before anything goes in.
std::optional<Refusal> refuse_payload(size_t length);

// One held item: a fixed record with its payload inline.
struct Entry {
  uint64_t stamp;
  uint64_t arrival;  // unique, in the order items were put in
  uint64_t length;   // 0 to kPayloadBytes
  uint8_t payload[kPayloadBytes];
};
static_assert(sizeof(Entry) == 80);

// What a release answers: the stamp and the payload's full length as held
// (the caller's buffer may have taken fewer bytes).
struct Released {
  uint64_t stamp;
  uint64_t length;
};

class ReorderWindow {
 public:
  // `window` starts at `floor`; `cap` is the larger of `cap` and `floor`.
  explicit ReorderWindow(uint64_t floor = 8, uint64_t cap = 1024) noexcept;

  // Puts one item in; never releases anything. The caller has refused a
  // payload longer than kPayloadBytes (of which only the first
  // kPayloadBytes would be kept).
  void push(uint64_t stamp, const void* payload, size_t length);

  // Removes the smallest item, copying at most `capacity` payload bytes to
  // `out`, and applies the growth rule; nothing when empty.
  std::optional<Released> pop_min(void* out, size_t capacity) noexcept;

  // The smallest item when more than `window` are held; nothing otherwise.
  std::optional<Released> take(void* out, size_t capacity) noexcept {
    if (held() <= window_) return std::nullopt;
    return pop_min(out, capacity);
  }

  // Raises the window (and the cap with it) to `window`; a smaller or equal
  // value changes nothing.
  void widen_to(uint64_t window) noexcept;

  uint64_t held() const noexcept { return heap_.size(); }
  uint64_t window() const noexcept { return window_; }
  uint64_t cap() const noexcept { return cap_; }
  uint64_t corrections() const noexcept { return corrections_; }

 private:
  static bool before(const Entry& a, const Entry& b) noexcept {
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.arrival < b.arrival;
  }
  void sift_up(size_t i) noexcept;
  void sift_down(size_t i) noexcept;

  std::vector<Entry> heap_;
  uint64_t window_;
  uint64_t cap_;
  uint64_t last_stamp_ = 0;
  uint64_t next_arrival_ = 0;
  uint64_t corrections_ = 0;
  bool released_ = false;
};

}  // namespace qz::reorder

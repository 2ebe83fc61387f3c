/*
 * Sorts late items by stamp in a heap kept in a vector, and learns how many to hold back. push
 * appends an entry and sifts it up; pop_min refills the root from the tail and sifts down. Each
 * release is compared with the one before it to set the window.
 */
#include "shared/ring/reorder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace qz::reorder {

std::optional<Refusal> refuse_payload(size_t length) {
  if (length <= kPayloadBytes) return std::nullopt;
  return Refusal::too_long(kPayloadBytes, length);
}

ReorderWindow::ReorderWindow(uint64_t floor, uint64_t cap) noexcept : window_(floor), cap_(std::max(cap, floor)) {}

void ReorderWindow::push(uint64_t stamp, const void* payload, size_t length) {
  Entry e;
  e.stamp = stamp;
  // Breaks ties: items with equal stamps leave in push order.
  e.arrival = next_arrival_++;
  e.length = std::min(length, kPayloadBytes);
  if (e.length != 0) std::memcpy(e.payload, payload, e.length);
  heap_.push_back(e);
  sift_up(heap_.size() - 1);
}

std::optional<Released> ReorderWindow::pop_min(void* out, size_t capacity) noexcept {
  if (heap_.empty()) return std::nullopt;
  const Entry& top = heap_.front();
  Released r{top.stamp, top.length};
  size_t n = std::min<size_t>(capacity, top.length);
  if (n != 0) std::memcpy(out, top.payload, n);
  // The stamp and payload must be copied out by now, since this overwrites the entry top refers
  // to.
  heap_.front() = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) sift_down(0);

  if (released_ && r.stamp < last_stamp_) {
    ++corrections_;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // From 8 a late item gives 16. From 2^63 up, doubling would wrap, so it saturates; the minimum
    // of 1 lets a window of 0 grow.
    uint64_t doubled = window_ >= (uint64_t{1} << 63) ? kMax : window_ * 2;
    window_ = std::max<uint64_t>(1, std::min(cap_, doubled));
  }
  last_stamp_ = r.stamp;
  released_ = true;
  return r;
}

void ReorderWindow::widen_to(uint64_t window) noexcept {
  if (window <= window_) return;
  window_ = window;
  // Keeps window_ within cap_; otherwise the next correction would shrink the window to the cap.
  cap_ = std::max(cap_, window);
}

void ReorderWindow::sift_up(size_t i) noexcept {
  Entry e = heap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!before(e, heap_[parent])) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = e;
}

void ReorderWindow::sift_down(size_t i) noexcept {
  const size_t n = heap_.size();
  Entry e = heap_[i];
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], e)) break;
    heap_[i] = heap_[child];
    i = child;
  }
  heap_[i] = e;
}

}  // namespace qz::reorder

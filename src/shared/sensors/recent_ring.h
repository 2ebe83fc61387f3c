// RecentRing: the last `limit` values fed, oldest first, in process memory.
//
// The ring grows as it fills (doubling, never past the limit), so a limit
// taken from a caller (a window of 2^63 items) allocates nothing until
// values arrive; once full, each push overwrites the oldest value. One
// owner thread; no atomics.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz::sensors {

template <class T>
class RecentRing {
 public:
  explicit RecentRing(uint64_t limit) : limit_(limit < 1 ? 1 : limit) {}

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  uint64_t limit() const noexcept { return limit_; }

  // The i-th value, 0 the oldest; i < size().
  const T& operator[](size_t i) const noexcept {
    size_t at = head_ + i;
    if (at >= buf_.size()) at -= buf_.size();
    return buf_[at];
  }
  const T& newest() const noexcept { return (*this)[count_ - 1]; }

  void push(const T& value) {
    if (count_ < buf_.size()) {
      size_t at = head_ + count_;
      if (at >= buf_.size()) at -= buf_.size();
      buf_[at] = value;
      ++count_;
    } else if (count_ < limit_) {
      grow();
      buf_[count_++] = value;
    } else {
      // Full at the limit: the oldest value gives way.
      buf_[head_] = value;
      if (++head_ == buf_.size()) head_ = 0;
    }
  }

  // Makes the ring `limit` copies of `value`, as `limit` pushes would.
  void fill(const T& value) {
    buf_.assign(static_cast<size_t>(limit_), value);
    head_ = 0;
    count_ = buf_.size();
  }

  void clear() noexcept {
    head_ = 0;
    count_ = 0;
  }

  // Calls f(value) for every value, oldest first, over at most two
  // contiguous runs (no index arithmetic per value).
  template <class F>
  void for_each(F&& f) const {
    const size_t first = std::min(count_, buf_.size() - head_);
    for (size_t i = 0; i < first; ++i) f(buf_[head_ + i]);
    for (size_t i = 0; i < count_ - first; ++i) f(buf_[i]);
  }

 private:
  // Only called while the values sit in order from index 0 (the ring has
  // not wrapped: it wraps only once full at the limit).
  void grow() {
    const uint64_t doubled = buf_.empty() ? 8 : static_cast<uint64_t>(buf_.size()) * 2;
    buf_.resize(static_cast<size_t>(std::min(doubled, limit_)));
  }

  uint64_t limit_;
  std::vector<T> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace qz::sensors

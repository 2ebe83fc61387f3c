// Operation pins: two words in a shared file by which an operation under way
// names the generation (or count) it began at, so that a process about to
// change what that generation names can wait for it, and the process that
// pinned it, so that the pin of a process gone is cleared instead.
//
//   at    the value + 1 while the operation is under way, else 0
//   pid   the process that last pinned it
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qz {

struct OpPin {
  uint64_t at;
  uint64_t pid;
};
static_assert(sizeof(OpPin) == 16);

// Names `value`: the pid first (when it changed), then at, both sequentially
// consistent, so a scan that misses the pin comes after the pinner's next
// sequentially consistent read.
void pin_at(OpPin& pin, uint64_t value) noexcept;
void unpin(OpPin& pin) noexcept;

// Pins the value `counter` holds: pins it, then reads the counter again
// until the two agree, all sequentially consistent. A process that steps the
// counter and then scans the pins sees this pin, or this pinner sees the
// step. Answers the value pinned.
uint64_t pin_current(OpPin& pin, std::atomic_ref<uint64_t> counter) noexcept;

// A pin held for one operation, given back when dropped; an empty one holds
// none.
class HeldPin {
 public:
  HeldPin() = default;
  explicit HeldPin(OpPin* pin) noexcept : pin_(pin) {}
  HeldPin(HeldPin&& o) noexcept : pin_(std::exchange(o.pin_, nullptr)) {}
  HeldPin& operator=(HeldPin&&) = delete;
  HeldPin(const HeldPin&) = delete;
  ~HeldPin();

 private:
  OpPin* pin_ = nullptr;
};

// The index, from `from` on, of the first pin naming a value below `before`,
// or the table's size; a pin of another process that is gone is cleared on
// the way.
size_t first_pin_before(std::span<OpPin> pins, uint64_t before, size_t from = 0) noexcept;

// The lowest value a pin names, or UINT64_MAX when none is set; a pin of
// another process that is gone is cleared on the way. Every pin set before
// the scan began and still set is seen; one set during it names at least
// what its pinner read then.
uint64_t lowest_pin(std::span<OpPin> pins) noexcept;

}  // namespace qz

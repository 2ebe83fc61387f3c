// Operation pins: two words in a shared file by which an operation under way
// names the generation (or count) it began at, so that a process about to
// change what that generation names can wait for it, and the process that
// pinned it, so that the pin of a process gone is cleared instead.
//
//   at    the value + 1 while the operation is under way, else 0
//   pid   the process that last pinned it
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

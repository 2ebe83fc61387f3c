// The shared atomic: an unsigned 64-bit integer in a typed cell of width 8
// (services/typed_cell.h) that every process maps, marked as an Atomic's
// (cell_owner::kAtomic), so that it never opens a structure's side cell of
// the same format, nor a structure its file. Each operation is one
// atomic instruction on the mapped word, with the memory order the caller
// names; there is no lock and no retry loop. The handle carries an
// observable (strategy tag and observation block): while the process
// observes anything, each operation records one event after its atomic step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/services/patience.h"
#include "shared/services/typed_cell.h"

namespace qz::cells {

// The order an operation is asked for, by its name.
enum class MemoryOrder : uint8_t { Relaxed = 0, Release = 1, Acquire = 2, AcqRel = 3, SeqCst = 4 };

// "relaxed", "release", "acquire", "acq_rel" or "seq_cst", exactly; any other
// text is refused (ValueError).
Result<MemoryOrder, Refusal> parse_memory_order(std::string_view name);

// Refuses the orders a load or a store cannot have (ValueError): a load is
// relaxed, acquire or seq_cst; a store relaxed, release or seq_cst.
std::optional<Refusal> refuse_load_order(MemoryOrder order);
std::optional<Refusal> refuse_store_order(MemoryOrder order);

class SharedAtomic {
 public:
  // Event kinds: a load (and the repr's reading), a store, an arithmetic or
  // bitwise read-modify-write, an exchange.
  static constexpr uint16_t kLoadEvent = 1;
  static constexpr uint16_t kStoreEvent = 2;
  static constexpr uint16_t kModifyEvent = 3;
  static constexpr uint16_t kExchangeEvent = 4;

  // Creates the cell with `init`, or attaches to the one at `path` and
  // leaves its value alone. Another width, a short file, a cell another
  // structure keeps, a file of another kind: LayoutMismatch.
  static Result<SharedAtomic, AtomicError> create_or_attach(std::string_view path, uint64_t init);
  // Attaches only: a missing file is IoError(NotFound), the rest as above.
  static Result<SharedAtomic, AtomicError> open(std::string_view path);

  // The orders below must be ones the operation can have (refuse_*_order).
  uint64_t load(MemoryOrder order) noexcept;
  void store(uint64_t value, MemoryOrder order) noexcept;
  uint64_t fetch_add(uint64_t value, MemoryOrder order) noexcept;
  uint64_t fetch_sub(uint64_t value, MemoryOrder order) noexcept;
  uint64_t fetch_or(uint64_t value, MemoryOrder order) noexcept;
  uint64_t fetch_and(uint64_t value, MemoryOrder order) noexcept;
  uint64_t fetch_xor(uint64_t value, MemoryOrder order) noexcept;
  uint64_t swap(uint64_t value, MemoryOrder order) noexcept;
  // One strong compare-and-swap; its failure order is acquire. Answers the
  // value read, which equals `expected` exactly when `desired` went in. A
  // failed exchange records its event as contended.
  uint64_t compare_exchange(uint64_t expected, uint64_t desired, MemoryOrder order) noexcept;
  // `count` separate adds of `value`, one event each: what the first read
  // (0, touching nothing, when `count` is 0) and how many were made. The
  // cost grows with `count` (2^64 - 1 adds run for years), so a long run
  // asks `interrupt` after every kAddsPerLook adds and stops when it answers
  // true; the adds made stay made.
  struct ManyAdds {
    uint64_t first = 0;
    uint64_t made = 0;
  };
  static constexpr uint64_t kAddsPerLook = uint64_t{1} << 20;
  ManyAdds fetch_add_many(uint64_t count, uint64_t value, MemoryOrder order,
                          WaitInterrupt* interrupt = nullptr) noexcept;
  // A relaxed load, recorded as a load: what the repr shows.
  uint64_t peek() noexcept;

  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  explicit SharedAtomic(TypedCell&& cell);
  std::atomic_ref<uint64_t> word() const noexcept { return cell_.u64(); }

  TypedCell cell_;
  std::unique_ptr<sidecar::Observable> observable_;
};

}  // namespace qz::cells

/*
 * Gives one 64-bit cell, reached by path, the atomic operations of the standard library, with the
 * memory order chosen at run time. A caller turns an order's name into a MemoryOrder, has it
 * checked for a plain load or store, then passes it to an operation. Operations act on the cell
 * through word() and afterwards record an event in the object's own Observable. Creating and
 * opening ask for the same width and owner, so both lead to the same kind of cell.
 */
#include "shared/cells/atomic.h"

#include <string>

namespace qz::cells {

namespace {

// SeqCst leaves the switch for the last return, so a value outside the enum also gets the
// strongest order.
constexpr std::memory_order to_std(MemoryOrder o) noexcept {
  switch (o) {
    case MemoryOrder::Relaxed: return std::memory_order_relaxed;
    case MemoryOrder::Release: return std::memory_order_release;
    case MemoryOrder::Acquire: return std::memory_order_acquire;
    case MemoryOrder::AcqRel: return std::memory_order_acq_rel;
    case MemoryOrder::SeqCst: break;
  }
  return std::memory_order_seq_cst;
}

// A read-modify-write whose order is known only at run time: one switch,
// then the instruction with a constant order (a run-time order argument
// compiles to the strongest form on some compilers).
template <class Op>
decltype(auto) with_order(MemoryOrder o, Op&& op) noexcept {
  // The order reaches op as a type, so o() inside op is a constant expression and each branch
  // instantiates its own copy of the operation.
  switch (o) {
    case MemoryOrder::Relaxed: return op(std::integral_constant<std::memory_order, std::memory_order_relaxed>{});
    case MemoryOrder::Release: return op(std::integral_constant<std::memory_order, std::memory_order_release>{});
    case MemoryOrder::Acquire: return op(std::integral_constant<std::memory_order, std::memory_order_acquire>{});
    case MemoryOrder::AcqRel: return op(std::integral_constant<std::memory_order, std::memory_order_acq_rel>{});
    case MemoryOrder::SeqCst: break;
  }
  return op(std::integral_constant<std::memory_order, std::memory_order_seq_cst>{});
}

}  // namespace

Result<MemoryOrder, Refusal> parse_memory_order(std::string_view name) {
  if (name == "seq_cst") return MemoryOrder::SeqCst;
  if (name == "relaxed") return MemoryOrder::Relaxed;
  if (name == "acquire") return MemoryOrder::Acquire;
  if (name == "release") return MemoryOrder::Release;
  if (name == "acq_rel") return MemoryOrder::AcqRel;
  // Matching is exact and case-sensitive: an empty name or "SeqCst" ends here.
  return err(Refusal::value(std::string(name) +
                            " is not a memory ordering; use relaxed, acquire, release, acq_rel or seq_cst"));
}

// The standard gives a load no release half. load() passes its order on unchecked, so this has to
// be asked first; nullopt means the order may be used.
std::optional<Refusal> refuse_load_order(MemoryOrder order) {
  if (order == MemoryOrder::Release) return Refusal::value("there is no release load; use relaxed, acquire or seq_cst");
  if (order == MemoryOrder::AcqRel) return Refusal::value("there is no acq_rel load; use relaxed, acquire or seq_cst");
  return std::nullopt;
}

std::optional<Refusal> refuse_store_order(MemoryOrder order) {
  if (order == MemoryOrder::Acquire)
    return Refusal::value("there is no acquire store; use relaxed, release or seq_cst");
  if (order == MemoryOrder::AcqRel) return Refusal::value("there is no acq_rel store; use relaxed, release or seq_cst");
  return std::nullopt;
}

// The Observable is allocated apart from the object, so its address stays the same when the
// SharedAtomic is moved into a Result.
SharedAtomic::SharedAtomic(TypedCell&& cell)
    : cell_(std::move(cell)), observable_(std::make_unique<sidecar::Observable>()) {}

Result<SharedAtomic, AtomicError> SharedAtomic::create_or_attach(std::string_view path, uint64_t init) {
  auto cell =
      TypedCellHeader::create_or_attach(path, CellWidth::U64, init, default_wait_bound_ns(), cell_owner::kAtomic);
  if (!cell) return err(cell.error());
  return SharedAtomic(std::move(cell).value());
}

Result<SharedAtomic, AtomicError> SharedAtomic::open(std::string_view path) {
  auto cell = TypedCellHeader::open(path, CellWidth::U64, cell_owner::kAtomic);
  if (!cell) return err(cell.error());
  return SharedAtomic(std::move(cell).value());
}

uint64_t SharedAtomic::load(MemoryOrder order) noexcept {
  const uint64_t v = word().load(to_std(order));
  observable_->record(kLoadEvent);
  return v;
}

void SharedAtomic::store(uint64_t value, MemoryOrder order) noexcept {
  word().store(value, to_std(order));
  observable_->record(kStoreEvent);
}

// The name serves both as the method and as the atomic member it calls. Each returns the value
// before the change, and unsigned arithmetic wraps: fetch_add of 1 on 2^64-1 returns 2^64-1 and
// leaves 0.
#define QZ_ATOMIC_RMW(name, kind)                                                              \
  uint64_t SharedAtomic::name(uint64_t value, MemoryOrder order) noexcept {                    \
    const uint64_t before = with_order(order, [&](auto o) { return word().name(value, o()); }); \
    observable_->record(kind);                                                                 \
    return before;                                                                             \
  }
QZ_ATOMIC_RMW(fetch_add, kModifyEvent)
QZ_ATOMIC_RMW(fetch_sub, kModifyEvent)
QZ_ATOMIC_RMW(fetch_or, kModifyEvent)
QZ_ATOMIC_RMW(fetch_and, kModifyEvent)
QZ_ATOMIC_RMW(fetch_xor, kModifyEvent)
#undef QZ_ATOMIC_RMW

uint64_t SharedAtomic::swap(uint64_t value, MemoryOrder order) noexcept {
  const uint64_t before = with_order(order, [&](auto o) { return word().exchange(value, o()); });
  observable_->record(kExchangeEvent);
  return before;
}

uint64_t SharedAtomic::compare_exchange(uint64_t expected, uint64_t desired, MemoryOrder order) noexcept {
  // The failure order is acquire whatever the caller asks: a relaxed
  // request therefore behaves as acquire, release as acquire-release.
  uint64_t seen = expected;
  bool swapped = false;
  switch (order) {
    case MemoryOrder::Relaxed:
    case MemoryOrder::Acquire:
      swapped = word().compare_exchange_strong(seen, desired, std::memory_order_acquire, std::memory_order_acquire);
      break;
    case MemoryOrder::Release:
    case MemoryOrder::AcqRel:
      swapped = word().compare_exchange_strong(seen, desired, std::memory_order_acq_rel, std::memory_order_acquire);
      break;
    case MemoryOrder::SeqCst:
      swapped = word().compare_exchange_strong(seen, desired, std::memory_order_seq_cst, std::memory_order_acquire);
      break;
  }
  // The strong form never fails spuriously, so the result equals expected exactly when the swap
  // happened. With 5 in the cell, expected 5 and desired 9 return 5 and leave 9; expected 4 also
  // returns 5, but leaves 5 and flags the event as contended.
  observable_->record(kExchangeEvent, swapped ? 0 : sidecar::kFlagContended);
  return seen;
}

SharedAtomic::ManyAdds SharedAtomic::fetch_add_many(uint64_t count, uint64_t value, MemoryOrder order,
                                                    WaitInterrupt* interrupt) noexcept {
  // Without this, the unconditional first add below would change the cell for a count of zero.
  if (count == 0) return {};
  return with_order(order, [&](auto o) {
    // Only the first add's previous value is kept. The adds are separate operations, so other
    // writers may come between them. One add is made even if the interrupt is already raised.
    ManyAdds run{word().fetch_add(value, o()), 1};
    observable_->record(kModifyEvent);
    // In runs of kAddsPerLook, with a look at the interrupt between them.
    for (;;) {
      // Comparing the remainder keeps the sum from overflowing near the top of the range. If
      // kAddsPerLook were 4, a count of 10 would stop at 5, 9 and 10.
      const uint64_t stop = count - run.made > kAddsPerLook ? run.made + kAddsPerLook : count;
      for (; run.made < stop; ++run.made) {
        word().fetch_add(value, o());
        observable_->record(kModifyEvent);
      }
      // A finished run returns without asking the interrupt; an interrupted one returns made below
      // count, which tells the caller how many adds took effect.
      if (run.made == count || (interrupt != nullptr && interrupt->interrupted())) return run;
    }
  });
}

// Goes through load, so a peek is recorded as a load event too.
uint64_t SharedAtomic::peek() noexcept { return load(MemoryOrder::Relaxed); }

}  // namespace qz::cells

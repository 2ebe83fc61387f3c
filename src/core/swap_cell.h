// Swap cells: a shared value that writers replace whole while any number of
// readers, on any thread, read it without a lock and without writing a shared
// reference count on their fast path.
//
//   SwapCell<Table> table;                        // starts with Table{}
//   { auto g = table.borrow(); use(g->rows); }    // read in place
//   Arc<Table> snapshot = table.load();           // keep a counted reference
//   table.store(make_arc<Table>(...));            // replace; the old value is
//                                                 // destroyed after its last reader
//   table.update([&](const Table& t) {            // read-modify-write retry loop
//     auto next = make_arc<Table>(t); next->add(row); return next; });
//
// How it works. A reader records the address of the value it is about to use
// in a slot of its own thread (a debt), then reads the cell again: if the
// value is still there, no writer can have missed the debt. A writer that
// takes a value out of a cell walks every thread's slots and, for each slot
// still holding that value, takes a counted reference on the reader's behalf
// and marks the slot free (pays the debt). The reader's release then either
// withdraws its own debt or gives back the reference a writer paid it. So a
// value is destroyed exactly once, after the last reader that could see it.
//
// The slots live in the SlotRegistry: one process-wide list of per-thread
// 128-byte nodes of seven slots each, shared by every cell of every value
// type. A node is claimed by a thread on its first read and given back when
// the thread ends (and its last guard is released), for the next new thread
// to reuse. Nodes and their extension blocks are never freed.
//
// Values are held through Arc<T>, an atomically counted reference whose
// strong count sits just before the payload, so that cells, slots and guards
// carry nothing but the payload's address. A value is destroyed on whichever
// thread gives back its last reference: a writer, or a reader releasing a
// guard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/cache_line.h"
#include "core/result.h"

#if defined(__SANITIZE_THREAD__)
#define QZ_SWAP_CELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_SWAP_CELL_TSAN 1
#endif
#endif
#ifndef QZ_SWAP_CELL_TSAN
#define QZ_SWAP_CELL_TSAN 0
#endif

namespace qz {

// ================================================================ Arc<T>

namespace detail {

using StrongCount = std::atomic<uint64_t>;
static_assert(StrongCount::is_always_lock_free);
static_assert(sizeof(StrongCount) == 8);

// The strong count of the value whose payload starts at `payload`.
inline StrongCount& strong_count(uintptr_t payload) noexcept {
  return *std::launder(reinterpret_cast<StrongCount*>(payload - sizeof(StrongCount)));
}

// Takes one counted reference. Relaxed: a new reference is only ever made
// from an existing one, which already keeps the value alive. A count past the
// largest signed 64-bit value means references are leaking without bound;
// the process ends at once rather than wrap the count.
void retain(uintptr_t payload) noexcept;

// Gives back one reference; answers true when it was the last one and the
// caller must destroy the value.
inline bool release_is_last(uintptr_t payload) noexcept {
  StrongCount& count = strong_count(payload);
  // Release: this thread's uses of the value happen before its destruction.
  if (count.fetch_sub(1, std::memory_order_release) != 1) return false;
#if QZ_SWAP_CELL_TSAN
  // ThreadSanitizer does not model fences; an acquire load of the same
  // count gives the same ordering and is understood by it.
  (void)count.load(std::memory_order_acquire);
#else
  // Acquire: every other holder's uses happen before the destruction below.
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return true;
}

// Where a value of type T lives: its strong count in the eight bytes before
// the payload, at the end of a header as wide as the payload's alignment, so
// that the payload is aligned to at least 8 and its address is never 0 or 1.
template <class T>
struct ArcLayout {
  static constexpr size_t kAlign = alignof(T) > alignof(StrongCount) ? alignof(T) : alignof(StrongCount);
  static constexpr size_t kHeader = kAlign;
  static_assert(kHeader >= sizeof(StrongCount));
};

}  // namespace detail

// An atomically counted reference to a value of type T (nullable, like a
// shared pointer). Copying takes a reference, destruction gives one back,
// and the last one destroys the value. Made by make_arc. Use Arc<const T>
// for values that are never changed after they are shared.
template <class T>
class Arc {
 public:
  Arc() noexcept = default;
  Arc(std::nullptr_t) noexcept {}  // NOLINT: null converts implicitly, as for pointers
  Arc(const Arc& other) noexcept : p_(other.p_) {
    if (p_ != nullptr) detail::retain(address());
  }
  Arc(Arc&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Arc<X> to Arc<const X>: the same value, seen read-only.
  template <class U>
    requires std::is_same_v<const U, T> && (!std::is_same_v<U, T>)
  Arc(const Arc<U>& other) noexcept : p_(other.p_) {  // NOLINT: as for pointers
    if (p_ != nullptr) detail::retain(address());
  }
  template <class U>
    requires std::is_same_v<const U, T> && (!std::is_same_v<U, T>)
  Arc(Arc<U>&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}  // NOLINT: as for pointers
  Arc& operator=(const Arc& other) noexcept {
    Arc(other).swap(*this);
    return *this;
  }
  Arc& operator=(Arc&& other) noexcept {
    Arc(std::move(other)).swap(*this);
    return *this;
  }
  ~Arc() { reset(); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) give_back(p);
  }
  void swap(Arc& other) noexcept { std::swap(p_, other.p_); }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // The number of references at this instant; exact only when no other
  // thread can take or give back one. For tests and diagnostics.
  uint64_t use_count() const noexcept {
    return p_ == nullptr ? 0 : detail::strong_count(address()).load(std::memory_order_relaxed);
  }

  friend bool operator==(const Arc& a, const Arc& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const Arc& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

  // Low-level road for the swap cell: a payload address with one counted
  // reference that this Arc takes over, and the reverse.
  static Arc adopt(uintptr_t payload) noexcept {
    Arc a;
    a.p_ = reinterpret_cast<T*>(payload);
    return a;
  }
  uintptr_t leak() && noexcept { return reinterpret_cast<uintptr_t>(std::exchange(p_, nullptr)); }

 private:
  template <class U, class... A>
  friend Arc<U> make_arc(A&&... args);
  template <class U>
  friend class Arc;

  uintptr_t address() const noexcept { return reinterpret_cast<uintptr_t>(p_); }

  static void give_back(T* p) noexcept {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (!detail::release_is_last(a)) return;
    using L = detail::ArcLayout<T>;
    p->~T();
    std::destroy_at(&detail::strong_count(a));
    ::operator delete(reinterpret_cast<void*>(a - L::kHeader), std::align_val_t{L::kAlign});
  }

  T* p_ = nullptr;
};

// Makes a value of type T from `args` with a strong count of 1.
template <class T, class... A>
Arc<T> make_arc(A&&... args) {
  using L = detail::ArcLayout<T>;
  auto* base = static_cast<std::byte*>(::operator new(L::kHeader + sizeof(T), std::align_val_t{L::kAlign}));
  std::byte* payload = base + L::kHeader;
  ::new (static_cast<void*>(payload - sizeof(detail::StrongCount))) detail::StrongCount(1);
  Arc<T> a;
  try {
    a.p_ = ::new (static_cast<void*>(payload)) T(std::forward<A>(args)...);
  } catch (...) {
    ::operator delete(base, std::align_val_t{L::kAlign});
    throw;
  }
  return a;
}

// ================================================================ slot registry

inline constexpr int kSlotsPerLine = 7;
// A slot holding this word is free; any other word is the payload address of
// one outstanding debt.
inline constexpr uintptr_t kFreeSlot = 1;

using SlotWord = std::atomic<uintptr_t>;
static_assert(SlotWord::is_always_lock_free);

// An extension of one node, made when its thread holds more reads at once
// than the node and its existing blocks have slots. Stays with its node for
// the life of the process and serves every later owner of the node. Its 64
// bytes are padded to the false-sharing range, so no other thread's words
// share its line.
struct alignas(kFalseSharingRange) SlotBlock {
  SlotWord slots[kSlotsPerLine];
  std::atomic<SlotBlock*> chain{nullptr};  // next block; null at the end

  SlotBlock() noexcept;
};
static_assert(sizeof(SlotBlock) == kFalseSharingRange);
static_assert(offsetof(SlotBlock, chain) == 56);

// One thread's slots. The seven slots and the chain fill the first 64 bytes,
// which writers read; the list link and the owner's bookkeeping lie in the
// next 64. A node spans one false-sharing range, so two threads' nodes never
// share a line.
struct alignas(kFalseSharingRange) SlotNode {
  SlotWord slots[kSlotsPerLine];
  std::atomic<SlotBlock*> chain{nullptr};  // first block; null when none
  std::atomic<SlotNode*> next{nullptr};    // next node of the registry list
  std::atomic<uint8_t> in_use{1};          // 1 while a thread owns the node
  // The fields below are touched only by the owning thread (and its guards,
  // which live on that thread); ownership passes to the next owner through
  // the release store and acquire compare-and-swap of `in_use`.
  uint8_t owner_gone = 0;  // the owner has run its thread-exit destructors
  uint32_t guards = 0;     // reads begun on this node and not yet released

  SlotNode() noexcept;
};
static_assert(sizeof(SlotNode) == kFalseSharingRange);
static_assert(offsetof(SlotNode, chain) == 56);
static_assert(offsetof(SlotNode, next) == 64);
static_assert(offsetof(SlotNode, in_use) == 72);
static_assert(offsetof(SlotNode, owner_gone) == 73);
static_assert(std::atomic<SlotBlock*>::is_always_lock_free);
static_assert(std::atomic<SlotNode*>::is_always_lock_free);
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// What the registry holds at one instant; exact only while no thread claims
// or gives back a node. For tests and diagnostics.
struct SlotCensus {
  size_t nodes = 0;
  size_t free_nodes = 0;
  size_t blocks = 0;
};

// The process-wide list of slot nodes.
class SlotRegistry {
 public:
  // The calling thread's node, claimed (a free one from the list, else a new
  // one) on the thread's first call and kept until the thread ends. Reads go
  // through this; a node claimed by a thread that is already past its
  // thread-exit destructors is not kept, and only a read's guard gives it
  // back, so outside a read call this on live threads only.
  static SlotNode* current_node() noexcept;

  // The thread-exit destructor registered by current_node: gives the node
  // back, or, while a guard on it is still out, leaves that to the guard.
  static void thread_exit() noexcept;

  static SlotCensus census() noexcept;
};

namespace detail {

// One read in progress: the node and slot holding its debt, and the payload
// address read. `slot` null means a writer already paid the debt and the
// reader owns one counted reference. `node` null means no read (the cell was
// empty).
struct Read {
  SlotNode* node = nullptr;
  uintptr_t payload = 0;
  SlotWord* slot = nullptr;
};

// Begins a read of `cell`: publishes a debt on its current value in a slot
// of the calling thread's node. Answers a Read without a node when the cell
// holds 0.
Read begin_read(const std::atomic<uintptr_t>& cell) noexcept;

// Ends a read on the thread that began it; answers true when the reader owns
// one counted reference to the payload that the caller must give back.
bool end_read(const Read& read) noexcept;

// The writer's step after `old` has left a cell, taken while the writer
// still holds a reference to it: settles every slot that holds `old`.
void pay_debts(uintptr_t old) noexcept;

// The fault of a SwapCell found without a value.
[[noreturn]] void empty_swap_cell();

template <class T>
class CellCore;

}  // namespace detail

// ================================================================ guards

// A read of a cell's value in place, made by borrow(); the value lives at
// least until the guard is released (destroyed, or release()). Empty when
// the cell was empty (optional cells) or after a move. A guard belongs to
// the thread that made it: move it around freely, but release it on that
// thread.
template <class T>
class SwapCellGuard {
 public:
  SwapCellGuard() noexcept = default;
  SwapCellGuard(SwapCellGuard&& other) noexcept : read_(std::exchange(other.read_, {})) {}
  SwapCellGuard& operator=(SwapCellGuard&& other) noexcept {
    if (this != &other) {
      release();
      read_ = std::exchange(other.read_, {});
    }
    return *this;
  }
  SwapCellGuard(const SwapCellGuard&) = delete;
  SwapCellGuard& operator=(const SwapCellGuard&) = delete;
  ~SwapCellGuard() { release(); }

  T* get() const noexcept { return reinterpret_cast<T*>(read_.payload); }
  T& operator*() const noexcept { return *get(); }
  T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return read_.node != nullptr; }

  // A counted reference to the value read (null for an empty guard).
  Arc<T> share() const noexcept {
    if (read_.node == nullptr) return {};
    detail::retain(read_.payload);
    return Arc<T>::adopt(read_.payload);
  }

  // Ends the read now.
  void release() noexcept {
    if (read_.node == nullptr) return;
    detail::Read r = std::exchange(read_, {});
    if (detail::end_read(r)) Arc<T>::adopt(r.payload).reset();
  }

 private:
  template <class U>
  friend class detail::CellCore;

  explicit SwapCellGuard(const detail::Read& r) noexcept : read_(r) {}

  detail::Read read_;
};

// What a compare-and-swap answers: whether it installed the new value, and
// on failure the new value handed back untouched, for reuse.
template <class T>
struct [[nodiscard]] CasOutcome {
  bool swapped = false;
  Arc<T> rejected;
  explicit operator bool() const noexcept { return swapped; }
};

// ================================================================ cells

namespace detail {

// What SwapCell and OptionalSwapCell share: the word and the protocol.
// `value_` holds the payload address of the current value, on which the cell
// owns one counted reference, or 0 for no value.
template <class T>
class CellCore {
 protected:
  CellCore() noexcept = default;
  explicit CellCore(Arc<T> initial) noexcept : value_(std::move(initial).leak()) {}
  // Moving a cell is not a concurrent operation: only move a cell that no
  // other thread can reach. The source is left empty.
  CellCore(CellCore&& other) noexcept : value_(other.value_.exchange(0, std::memory_order_relaxed)) {}
  CellCore& operator=(CellCore&& other) noexcept {
    if (this != &other) {
      give_back(value_.exchange(other.value_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed));
    }
    return *this;
  }
  // No thread can be reading a cell that is being destroyed: no debts to pay.
  ~CellCore() { give_back(value_.load(std::memory_order_relaxed)); }

  SwapCellGuard<T> borrow_or_empty() const noexcept { return SwapCellGuard<T>(begin_read(value_)); }

  // Puts `next` (0 allowed) in the cell and answers the previous word, with
  // the cell's reference, after paying the readers' debts on it.
  uintptr_t exchange(uintptr_t next) noexcept {
    // Sequentially consistent: a reader's publish-then-reread and this
    // exchange-then-scan must not both miss each other.
    uintptr_t old = value_.exchange(next, std::memory_order_seq_cst);
    if (old != 0) pay_debts(old);
    return old;
  }

  // Installs `next` if the cell holds `expected`; on success `next` is
  // consumed and the cell's reference to the old value given back.
  bool compare_exchange(uintptr_t expected, Arc<T>& next) noexcept {
    uintptr_t seen = expected;
    uintptr_t want = reinterpret_cast<uintptr_t>(next.get());
    // Sequentially consistent on both outcomes, for the same reason as the
    // exchange above.
    if (!value_.compare_exchange_strong(seen, want, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
      return false;
    }
    (void)std::move(next).leak();
    if (seen != 0) {
      pay_debts(seen);
      give_back(seen);
    }
    return true;
  }

  bool holds_value() const noexcept {
    // Acquire: a caller that sees a value may go on to read it through a guard.
    return value_.load(std::memory_order_acquire) != 0;
  }

  static void give_back(uintptr_t payload) noexcept {
    if (payload != 0) Arc<T>::adopt(payload).reset();
  }

  std::atomic<uintptr_t> value_{0};
  static_assert(std::atomic<uintptr_t>::is_always_lock_free);
};

}  // namespace detail

// A value that writers replace atomically while readers load it without
// locks. Always holds a value: a null Arc is refused, and a cell found empty
// (only a moved-from cell can be) is a fault.
template <class T>
class SwapCell : private detail::CellCore<T> {
  using Core = detail::CellCore<T>;

 public:
  // A cell holding T{}.
  SwapCell()
    requires std::is_default_constructible_v<T>
      : SwapCell(make_arc<T>()) {}
  explicit SwapCell(Arc<T> initial) : Core(checked(std::move(initial))) {}
  // A cell holding T(args...).
  template <class... A>
  explicit SwapCell(std::in_place_t, A&&... args) : Core(make_arc<T>(std::forward<A>(args)...)) {}
  SwapCell(SwapCell&&) noexcept = default;
  SwapCell& operator=(SwapCell&&) noexcept = default;

  // Reads the current value in place for the guard's lifetime. Never blocks;
  // writes only a slot of the calling thread.
  SwapCellGuard<T> borrow() const {
    SwapCellGuard<T> g = Core::borrow_or_empty();
    if (!g) detail::empty_swap_cell();
    return g;
  }

  // A counted reference to the current value.
  Arc<T> load() const { return borrow().share(); }

  // Puts `next` in the cell and answers the previous value (the cell's
  // reference passes to the caller). Readers still on the previous value
  // keep it alive until they release it.
  Arc<T> swap(Arc<T> next) {
    uintptr_t old = Core::exchange(checked(std::move(next)).leak());
    if (old == 0) detail::empty_swap_cell();
    return Arc<T>::adopt(old);
  }

  // A swap whose answer is given back at once.
  void store(Arc<T> next) { swap(std::move(next)); }

  // Installs `next` if the cell still holds `expected` (compared by
  // address; `expected` is as a rule a value loaded from this cell, and the
  // caller's reference to it is not affected). On failure `next` comes back
  // untouched in the outcome.
  CasOutcome<T> compare_and_swap(const Arc<T>& expected, Arc<T> next) {
    return cas(reinterpret_cast<uintptr_t>(expected.get()), checked(std::move(next)));
  }
  CasOutcome<T> compare_and_swap(const SwapCellGuard<T>& expected, Arc<T> next) {
    return cas(reinterpret_cast<uintptr_t>(expected.get()), checked(std::move(next)));
  }

  // Read-modify-write: loads the value, calls `make_next(const T&)` for its
  // replacement and compare-and-swaps it in, starting again while other
  // writers get in first (so `make_next` may run more than once; only its
  // last run counts). A null answer leaves the cell as it is and makes
  // update answer false.
  template <class F>
  bool update(F&& make_next) {
    for (;;) {
      Arc<T> current = load();
      Arc<T> next = make_next(static_cast<const T&>(*current));
      if (!next) return false;
      if (compare_and_swap(current, std::move(next))) return true;
    }
  }

 private:
  static Arc<T> checked(Arc<T> a) {
    if (!a) detail::empty_swap_cell();
    return a;
  }
  CasOutcome<T> cas(uintptr_t expected, Arc<T> next) {
    if (Core::compare_exchange(expected, next)) return {true, {}};
    return {false, std::move(next)};
  }
};

// A SwapCell that may be empty: borrow answers an empty guard and load a
// null Arc for an empty cell; swap, store and compare_and_swap accept a null
// Arc as the new value, and swap answers null when the cell was empty.
template <class T>
class OptionalSwapCell : private detail::CellCore<T> {
  using Core = detail::CellCore<T>;

 public:
  OptionalSwapCell() noexcept = default;
  explicit OptionalSwapCell(Arc<T> initial) noexcept : Core(std::move(initial)) {}
  OptionalSwapCell(OptionalSwapCell&&) noexcept = default;
  OptionalSwapCell& operator=(OptionalSwapCell&&) noexcept = default;

  SwapCellGuard<T> borrow() const noexcept { return Core::borrow_or_empty(); }
  Arc<T> load() const noexcept { return borrow().share(); }
  Arc<T> swap(Arc<T> next) noexcept { return Arc<T>::adopt(Core::exchange(std::move(next).leak())); }
  void store(Arc<T> next) noexcept { swap(std::move(next)); }
  // Empties the cell and answers what it held.
  Arc<T> take() noexcept { return swap(nullptr); }

  // As SwapCell::compare_and_swap; a null `expected` matches an empty cell.
  CasOutcome<T> compare_and_swap(const Arc<T>& expected, Arc<T> next) noexcept {
    return cas(reinterpret_cast<uintptr_t>(expected.get()), std::move(next));
  }
  CasOutcome<T> compare_and_swap(const SwapCellGuard<T>& expected, Arc<T> next) noexcept {
    return cas(reinterpret_cast<uintptr_t>(expected.get()), std::move(next));
  }

  // Whether the cell held a value at this instant.
  bool has_value() const noexcept { return Core::holds_value(); }

 private:
  CasOutcome<T> cas(uintptr_t expected, Arc<T> next) noexcept {
    if (Core::compare_exchange(expected, next)) return {true, {}};
    return {false, std::move(next)};
  }
};

}  // namespace qz

// The slot registry and the reader and writer halves of the swap-cell
// protocol. See swap_cell.h for the protocol as a whole.
#include "core/swap_cell.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qz {

namespace {

[[noreturn]] void die(const char* what) noexcept {
  std::fprintf(stderr, "quenzal: %s; aborting\n", what);
  std::fflush(stderr);
  std::abort();
}

// The head of the registry list. Nodes are only ever pushed at the head and
// never freed, so a walk never meets a node that goes away under it.
std::atomic<SlotNode*> g_head{nullptr};

enum class ExitState : uint8_t { kNotRegistered, kRegistered, kRun };

// Trivially destructible, so both stay readable while the thread tears down
// its other thread-local objects.
thread_local SlotNode* t_node = nullptr;
thread_local ExitState t_exit_state = ExitState::kNotRegistered;

// Its destructor is the thread-exit destructor. Touching `armed` on the
// thread's first claim registers it with the C++ runtime for that thread.
// A thread whose first read comes after the runtime has run its C++
// thread-local destructors (from a POSIX thread-key destructor) registers it
// too late for it to run, and keeps its node claimed: one node lost, nothing
// unsafe.
struct ExitHook {
  bool armed = false;
  ~ExitHook() {
    if (armed) SlotRegistry::thread_exit();
  }
};
thread_local ExitHook t_exit_hook;

// The owner gives a node back once its thread is gone and no read on it is
// still out. Release: the owner's slot writes, and the debts writers paid
// that the owner saw settled, happen before the next owner's claim.
void give_back_if_done(SlotNode* node) noexcept {
  if (node->owner_gone != 0 && node->guards == 0) node->in_use.store(0, std::memory_order_release);
}

SlotNode* claim_or_make() noexcept {
  // Acquire on the head and each link: a node's fields are initialised
  // before the release push that made it reachable.
  for (SlotNode* n = g_head.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire)) {
    // Relaxed peek first; the claim itself is the compare-and-swap.
    if (n->in_use.load(std::memory_order_relaxed) != 0) continue;
    uint8_t expected = 0;
    // Acquire: pairs with the release give-back, so the previous owner's
    // bookkeeping and slot writes are visible to the new owner.
    if (n->in_use.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      n->owner_gone = 0;
      return n;
    }
  }
  auto* n = new (std::nothrow) SlotNode();
  if (n == nullptr) die("out of memory allocating a swap-cell slot node");
  SlotNode* head = g_head.load(std::memory_order_relaxed);  // only a first guess for the CAS
  do {
    n->next.store(head, std::memory_order_relaxed);  // published by the release CAS below
    // Release: the node's initialised fields are visible to any walker that
    // reaches it through the head.
  } while (!g_head.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
  return n;
}

// A free slot of `node` or of one of its blocks, adding a block when all are
// taken. Only the owning thread writes a free slot, and writers only ever
// turn a slot to free, so a slot seen free stays free until this thread
// writes it.
SlotWord* free_slot(SlotNode* node) noexcept {
  for (SlotWord& s : node->slots) {
    if (s.load(std::memory_order_relaxed) == kFreeSlot) return &s;
  }
  std::atomic<SlotBlock*>* link = &node->chain;
  // Acquire, as for every chain read: a block's slots are initialised before
  // it is linked.
  for (SlotBlock* b = link->load(std::memory_order_acquire); b != nullptr; b = link->load(std::memory_order_acquire)) {
    for (SlotWord& s : b->slots) {
      if (s.load(std::memory_order_relaxed) == kFreeSlot) return &s;
    }
    link = &b->chain;
  }
  auto* b = new (std::nothrow) SlotBlock();
  if (b == nullptr) die("out of memory allocating a swap-cell slot block");
  // Release: writers that follow the link see the block's slots as free.
  link->store(b, std::memory_order_release);
  return &b->slots[0];
}

// Pays the debts on `old` among one line of seven slots.
void pay_line(SlotWord (&slots)[kSlotsPerLine], uintptr_t old) noexcept {
  for (SlotWord& s : slots) {
    // Sequentially consistent: orders this read after the writer's exchange
    // of the cell, against the reader's publish and re-read.
    if (s.load(std::memory_order_seq_cst) != old) continue;
    detail::retain(old);
    uintptr_t expected = old;
    // The reader may withdraw or release the debt meanwhile; whichever
    // compare-and-swap wins settles it, and the loser here gives back.
    if (!s.compare_exchange_strong(expected, kFreeSlot, std::memory_order_seq_cst)) {
      // Not the last: the writer still holds its own reference to `old`.
      if (detail::release_is_last(old)) die("a swap-cell value lost its last reference while a writer held one");
    }
  }
}

}  // namespace

SlotBlock::SlotBlock() noexcept {
  for (SlotWord& s : slots) s.store(kFreeSlot, std::memory_order_relaxed);  // published with the block
}

SlotNode::SlotNode() noexcept {
  for (SlotWord& s : slots) s.store(kFreeSlot, std::memory_order_relaxed);  // published with the node
}

SlotNode* SlotRegistry::current_node() noexcept {
  if (t_node != nullptr) return t_node;
  SlotNode* node = claim_or_make();
  switch (t_exit_state) {
    case ExitState::kNotRegistered:
      t_exit_hook.armed = true;
      t_exit_state = ExitState::kRegistered;
      t_node = node;
      break;
    case ExitState::kRegistered:
      t_node = node;
      break;
    case ExitState::kRun:
      // The thread is tearing down its thread-local storage: the node serves
      // the one read that asked for it and is given back when that read ends.
      node->owner_gone = 1;
      break;
  }
  return node;
}

void SlotRegistry::thread_exit() noexcept {
  t_exit_state = ExitState::kRun;
  SlotNode* node = std::exchange(t_node, nullptr);
  if (node == nullptr) return;
  node->owner_gone = 1;
  // A read still out (a guard held by a thread-local object destroyed
  // later) keeps the node; its release gives the node back.
  give_back_if_done(node);
}

SlotCensus SlotRegistry::census() noexcept {
  // Acquire on every read, as on any walk of the list; a census is only a
  // snapshot and orders nothing else.
  SlotCensus c;
  for (SlotNode* n = g_head.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire)) {
    ++c.nodes;
    if (n->in_use.load(std::memory_order_acquire) == 0) ++c.free_nodes;
    for (SlotBlock* b = n->chain.load(std::memory_order_acquire); b != nullptr;
         b = b->chain.load(std::memory_order_acquire)) {
      ++c.blocks;
    }
  }
  return c;
}

namespace detail {

void retain(uintptr_t payload) noexcept {
  // Relaxed: see the declaration.
  uint64_t before = strong_count(payload).fetch_add(1, std::memory_order_relaxed);
  if (before > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    die("a swap-cell value's reference count overflowed");
  }
}

Read begin_read(const std::atomic<uintptr_t>& cell) noexcept {
  // Acquire: the value's contents, written before it was put in the cell,
  // are visible once its address is. An empty cell claims no node.
  uintptr_t p = cell.load(std::memory_order_acquire);
  if (p == 0) return {};
  SlotNode* node = SlotRegistry::current_node();
  ++node->guards;
  for (;;) {
    SlotWord* slot = free_slot(node);
    // Publish the debt, then read the cell again. Both sequentially
    // consistent: the store must not pass the load, so that a writer that
    // swapped p out before our re-read sees the debt in its scan.
    slot->store(p, std::memory_order_seq_cst);
    uintptr_t q = cell.load(std::memory_order_seq_cst);
    if (q == p) return {node, p, slot};
    uintptr_t expected = p;
    if (!slot->compare_exchange_strong(expected, kFreeSlot, std::memory_order_seq_cst)) {
      // A writer paid the debt first and took a reference for us: read p,
      // which was the cell's value when we read it.
      return {node, p, nullptr};
    }
    if (q == 0) {
      // An optional cell emptied meanwhile: no read, no guard.
      --node->guards;
      give_back_if_done(node);
      return {};
    }
    p = q;
  }
}

bool end_read(const Read& read) noexcept {
  bool owns_reference = true;
  if (read.slot != nullptr) {
    uintptr_t expected = read.payload;
    // Sequentially consistent, against the writers' scan. Failure means a
    // writer paid the debt in the meantime and the reference is ours.
    owns_reference = !read.slot->compare_exchange_strong(expected, kFreeSlot, std::memory_order_seq_cst);
  }
  SlotNode* node = read.node;
  --node->guards;
  give_back_if_done(node);
  return owns_reference;
}

void pay_debts(uintptr_t old) noexcept {
  // Free nodes are visited too; their slots are all free.
  for (SlotNode* n = g_head.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire)) {
    pay_line(n->slots, old);
    // Acquire: a block's slot words are initialised before it is linked.
    for (SlotBlock* b = n->chain.load(std::memory_order_acquire); b != nullptr;
         b = b->chain.load(std::memory_order_acquire)) {
      pay_line(b->slots, old);
    }
  }
}

void empty_swap_cell() { fault("internal error: entered unreachable code: a SwapCell always holds a value"); }

}  // namespace detail

}  // namespace qz

#include "shared/regions/shared_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/store_hook.h"

namespace qz {

namespace {

constexpr LinkedListError kInvalidPtr{RegionError::InvalidPtr};
constexpr LinkedListError kInvalidHandle{LinkedListError::InvalidHandle};

// Polls of the lock word before a caller that holds the interpreter lets it
// go and waits: link changes hold the lock for a few hundred nanoseconds.
constexpr uint32_t kBriefPolls = 256;

// n rounded up to a multiple of m (m ≥ 1), or nothing when it wraps.
std::optional<uint64_t> round_up(uint64_t n, uint64_t m) {
  auto sum = checked_add(n, m - 1);
  if (!sum) return std::nullopt;
  return *sum / m * m;
}

struct NodeGeometry {
  uint64_t link_offset = 0;
  SharedRegion::Layout region;
};

Result<NodeGeometry, LinkedListError> node_geometry(uint64_t capacity, const SharedList::Layout& layout) {
  const LinkedListError mismatch(RegionError::LayoutMismatch);
  if (capacity < 2 || layout.element_size == 0) return err(mismatch);
  const uint64_t slot_alignment = std::max<uint64_t>(layout.alignment, 4);
  auto link = round_up(layout.element_size, 4);
  if (!link) return err(mismatch);
  auto end = checked_add(*link, 8);
  if (!end) return err(mismatch);
  auto slot_size = round_up(*end, slot_alignment);
  if (!slot_size) return err(mismatch);
  return NodeGeometry{*link, {*slot_size, slot_alignment, layout.tag, SharedRegion::kListForm, true}};
}

}  // namespace

std::optional<Refusal> SharedList::refuse_geometry(uint64_t capacity, const Layout& layout) {
  if (capacity < 2) return Refusal::value("capacity must be at least two (the anchor and one node)");
  if (layout.element_size == 0) return Refusal::value("element_size must be at least one byte");
  auto geo = node_geometry(capacity, layout);
  if (!geo) return Refusal::value("element_size and its links must fit in 32 bits");
  return SharedRegion::refuse_geometry(capacity, geo->region, "element_size and its links");
}

namespace {

bool names_no_slot(uint64_t link, uint64_t capacity) noexcept { return link == SharedList::kEnd || link >= capacity; }

StoreHook g_store_hook;

// After each store of a holder.
void stored() noexcept { g_store_hook.stored(); }

}  // namespace

void list_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

// ---------------------------------------------------------------- opening

Result<SharedList, LinkedListError> SharedList::adopt(SharedRegion&& region, uint64_t element_size,
                                                      uint64_t link_offset, uint64_t wait_bound_ns) {
  SharedList list(std::move(region), element_size, link_offset, wait_bound_ns);
  // A list's header names its form; one of the previous release names none
  // and is told from a pool of the same layout by its anchor. Nothing of a
  // file that is no list is written.
  if (list.region_.form() == SharedRegion::kListForm || list.anchor_reads_as_a_lists()) return list;
  return err(LinkedListError(RegionError::LayoutMismatch));
}

bool SharedList::anchor_reads_as_a_lists() const noexcept {
  // Every list's builder took slot 0 for the anchor before publishing the
  // file, and no list gives it back. Its lock word holds 0 or a process id,
  // and its ends name slots handed out (0: none).
  const uint64_t handed_out = region_.high_water();
  if (handed_out == 0 || region_.on_free_list(0)) return false;
  const uint32_t holder = shared_word(*lock_word()).load(std::memory_order_relaxed);
  if (holder > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  return next_of(0) < handed_out && prev_of(0) < handed_out;
}

Result<SharedList, LinkedListError> SharedList::create_or_attach(std::string_view path, uint64_t capacity,
                                                                 const Layout& layout, uint64_t wait_bound_ns) {
  auto geo = node_geometry(capacity, layout);
  if (!geo) return err(geo.error());
  // The builder takes slot 0: its links and lock word are the zeros of a
  // fresh file.
  auto region =
      SharedRegion::create_or_attach(path, capacity, geo->region, 1, wait_bound_ns, layout.short_is_mismatch);
  if (!region) return err(LinkedListError(region.error()));
  return adopt(std::move(region).value(), layout.element_size, geo->link_offset, wait_bound_ns);
}

Result<SharedList, LinkedListError> SharedList::open(std::string_view path, uint64_t capacity,
                                                     const Layout& layout, uint64_t wait_bound_ns) {
  auto geo = node_geometry(capacity, layout);
  if (!geo) return err(geo.error());
  auto region = SharedRegion::open_checked(path, capacity, geo->region);
  if (!region) return err(LinkedListError(region.error()));
  return adopt(std::move(region).value(), layout.element_size, geo->link_offset, wait_bound_ns);
}

// ---------------------------------------------------------------- links

// Links are changed only under the lock, whose acquire and release order
// them; relaxed atomics keep unlocked readers of the same words defined.
uint32_t SharedList::next_of(uint32_t index) const noexcept {
  return shared_word(*next_word(index)).load(std::memory_order_relaxed);
}

uint32_t SharedList::prev_of(uint32_t index) const noexcept {
  return shared_word(*prev_word(index)).load(std::memory_order_relaxed);
}

void SharedList::store_link(uint32_t* word, uint32_t value) noexcept {
  shared_word(*word).store(value, std::memory_order_relaxed);
  stored();
}

void SharedList::set_links(uint32_t index, uint32_t next, uint32_t prev) const noexcept {
  store_link(next_word(index), next);
  store_link(prev_word(index), prev);
}

Result<uint32_t, RegionError> SharedList::take_slot() noexcept {
  auto taken = region_.allocate();
  stored();
  return taken;
}

void SharedList::give_back(uint32_t index) noexcept {
  (void)region_.free(index);  // index < capacity: cannot be refused
  stored();
}

// ---------------------------------------------------------------- the lock

SharedList::Held::~Held() {
  if (list_ != nullptr) list_->unlock();
}

void SharedList::unlock() noexcept {
  // Release: every link change is visible to the next holder.
  (void)lock_of().release();
}

SharedList::Held SharedList::held_after(PidLockTaken how) {
  if (how == PidLockTaken::TakenOver) {
    // The holder died: this taker repairs what it may have left half done.
    try {
      repair();
    } catch (...) {
      unlock();  // a fault while repairing leaves the lock free for the next taker to try again
      throw;
    }
  }
  return Held(this, how == PidLockTaken::TakenOver);
}

std::optional<SharedList::Held> SharedList::try_lock_briefly() {
  auto how = lock_of().try_briefly(kBriefPolls);
  if (!how) return std::nullopt;
  return held_after(*how);
}

Result<SharedList::Held, LinkedListError> SharedList::lock() {
  // Acquire: the last holder's link changes are visible. No host: callers
  // that hold an interpreter let it go before they wait.
  switch (lock_of().acquire(nullptr, wait_bound_ns_)) {
    case PidLockAnswer::Taken: return held_after(PidLockTaken::Free);
    case PidLockAnswer::TakenOver: return held_after(PidLockTaken::TakenOver);
    case PidLockAnswer::TimedOut: break;
  }
  return err(LinkedListError::io(IoErrorKind::TimedOut));
}

// Rebuilds the list from its forward chain. A chain that meets a link naming
// no slot, or a node seen before, ends at the last good node. Slots that are
// live but off the chain are given back, unless the region's free list is
// itself damaged (then nothing can tell a live slot from a free one, and a
// leak is kept rather than a slot given out twice).
void SharedList::repair() {
  const uint64_t capacity = region_.slot_count();
  std::vector<uint8_t> linked(capacity, 0);
  linked[0] = 1;
  uint32_t last = 0;
  uint32_t i = next_of(0);
  while (i != 0) {
    if (names_no_slot(i, capacity) || linked[i]) {
      store_link(next_word(last), 0);
      break;
    }
    linked[i] = 1;
    store_link(prev_word(i), last);
    last = i;
    i = next_of(i);
  }
  store_link(prev_word(0), last);

  std::vector<uint8_t> free_slots;
  if (!region_.mark_free_slots(free_slots)) return;
  const uint64_t handed_out = region_.high_water();
  for (uint64_t s = 1; s < handed_out; ++s) {
    if (linked[s] || free_slots[s]) continue;
    set_links(static_cast<uint32_t>(s), kEnd, kEnd);
    give_back(static_cast<uint32_t>(s));
  }
}

// ---------------------------------------------------------------- changes

Result<uint32_t, LinkedListError> SharedList::push(bool back, const uint8_t* value, size_t len) {
  if (len != element_size_) return err(LinkedListError(RegionError::PayloadTooLarge));
  const uint64_t capacity = region_.slot_count();
  // The end node and the link that must name nothing past it: checked before
  // a slot is taken, so a damaged list leaks nothing.
  const uint32_t end = back ? prev_of(0) : next_of(0);
  if (names_no_slot(end, capacity)) return err(kInvalidPtr);
  uint32_t* outward = back ? (end == 0 ? next_word(0) : next_word(end)) : (end == 0 ? prev_word(0) : prev_word(end));
  if (shared_word(*outward).load(std::memory_order_relaxed) != 0) return err(kInvalidPtr);

  auto taken = take_slot();
  if (!taken) return err(LinkedListError(taken.error()));
  const uint32_t g = taken.value();
  // The anchor is handed out once, at build, and never given back: a pool
  // that hands it out again (its count of slots handed out, or its free
  // list, damaged) is no list's. The slot stays the anchor, unwritten.
  if (g == 0) return err(LinkedListError(RegionError::LayoutMismatch));
  // Readers that guard their copies with a sequence word may read this slot
  // meanwhile.
  arrays::sequenced_copy_in(region_.slot_at(g), value, len);
  if (back) {
    set_links(g, 0, end);
  } else {
    set_links(g, end, 0);
  }
  // The forward chain is what a repair trusts: at the back the node joins it
  // with this store; at the front with the sentinel's store below.
  store_link(outward, g);
  store_link(back ? prev_word(0) : next_word(0), g);
  return g;
}

Result<uint32_t, LinkedListError> SharedList::push_back(const Held&, const uint8_t* value, size_t len) {
  return push(true, value, len);
}

Result<uint32_t, LinkedListError> SharedList::push_front(const Held&, const uint8_t* value, size_t len) {
  return push(false, value, len);
}

// Unlinks `node` (1 .. capacity − 1) and gives its slot back. Both
// neighbours are checked before any store: a link naming no slot is
// Region(InvalidPtr); links that do not agree with the neighbours' (a node
// not linked) are InvalidHandle for a caller's index and Region(InvalidPtr)
// for an end node read from the list.
Result<SharedList::Neighbours, LinkedListError> SharedList::neighbours(uint32_t node, Misuse misuse) const {
  const uint64_t capacity = region_.slot_count();
  const LinkedListError disagree = misuse == Misuse::StaleIndex ? kInvalidHandle : kInvalidPtr;
  const uint32_t p = prev_of(node);
  const uint32_t n = next_of(node);
  if (p == kEnd && n == kEnd) return err(disagree);  // given back already
  if (names_no_slot(p, capacity) || names_no_slot(n, capacity)) return err(kInvalidPtr);
  uint32_t* forward = p == 0 ? next_word(0) : next_word(p);
  uint32_t* backward = n == 0 ? prev_word(0) : prev_word(n);
  if (shared_word(*forward).load(std::memory_order_relaxed) != node ||
      shared_word(*backward).load(std::memory_order_relaxed) != node) {
    return err(disagree);
  }
  return Neighbours{forward, backward, p, n};
}

Status<LinkedListError> SharedList::detach_node(uint32_t node, Misuse misuse) {
  auto around = neighbours(node, misuse);
  if (!around) return err(around.error());
  store_link(around->forward, around->next);  // off the forward chain first
  store_link(around->backward, around->prev);
  set_links(node, kEnd, kEnd);
  give_back(node);
  return ok_unit;
}

Result<bool, LinkedListError> SharedList::pop(bool back, uint8_t* out, size_t out_len) {
  if (out_len < element_size_) return err(LinkedListError(RegionError::PayloadTooLarge));
  const uint32_t e = back ? prev_of(0) : next_of(0);
  if (e == 0) return false;
  if (names_no_slot(e, region_.slot_count())) return err(kInvalidPtr);
  // The end node has nothing beyond it.
  if ((back ? next_of(e) : prev_of(e)) != 0) return err(kInvalidPtr);
  std::memcpy(out, region_.slot_at(e), element_size_);
  auto unlinked = detach_node(e, Misuse::Damage);
  if (!unlinked) return err(unlinked.error());
  return true;
}

Result<bool, LinkedListError> SharedList::pop_back(const Held&, uint8_t* out, size_t out_len) {
  return pop(true, out, out_len);
}

Result<bool, LinkedListError> SharedList::pop_front(const Held&, uint8_t* out, size_t out_len) {
  return pop(false, out, out_len);
}

Status<LinkedListError> SharedList::remove(const Held&, uint64_t index, uint8_t* out) {
  if (index == 0 || index >= region_.slot_count()) return err(kInvalidHandle);
  const auto node = static_cast<uint32_t>(index);
  std::memcpy(out, region_.slot_at(node), element_size_);
  return detach_node(node, Misuse::StaleIndex);
}

Status<LinkedListError> SharedList::move_to_front(const Held&, uint64_t index) {
  if (index == 0 || index >= region_.slot_count()) return err(kInvalidHandle);
  const auto node = static_cast<uint32_t>(index);
  auto around = neighbours(node, Misuse::StaleIndex);
  if (!around) return err(around.error());
  if (around->prev == 0) return ok_unit;  // the front already
  // Not the front, so the list has another node there, with nothing before it.
  const uint32_t front = next_of(0);
  if (names_no_slot(front, region_.slot_count()) || front == 0 || front == node || prev_of(front) != 0) {
    return err(kInvalidPtr);
  }
  store_link(around->forward, around->next);
  store_link(around->backward, around->prev);
  set_links(node, front, 0);
  store_link(prev_word(front), node);
  store_link(next_word(0), node);  // back on the forward chain
  return ok_unit;
}

// ---------------------------------------------------------------- reads

Result<const uint8_t*, LinkedListError> SharedList::get(uint64_t index) const {
  if (index == 0 || index >= region_.slot_count()) return err(kInvalidHandle);
  return static_cast<const uint8_t*>(region_.slot_at(static_cast<uint32_t>(index)));
}

uint64_t SharedList::len() {
  // The region counts the slot a change has taken and not linked yet, or
  // unlinked and not given back yet. A live holder finishes its change; a
  // dead one's is repaired here, as its next taker would, so that the count
  // is the nodes linked.
  if (lock_of().take_over_dead_holder()) {
    Held repaired = held_after(PidLockTaken::TakenOver);  // given back at once
  }
  const uint64_t live = region_.live_count();
  return live > 0 ? live - 1 : 0;
}

}  // namespace qz

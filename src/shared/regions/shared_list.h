// The shared list: a doubly linked list of equal-sized elements in the slots
// of a shared region, so every process mapping the file sees one list. A node
// is named by its slot index, valid from the push that answers it until the
// pop or remove that takes it.
//
// Node layout (one region slot; the slot size is round_up(link + 8, slot
// alignment), the slot alignment max(alignment, 4), link = round_up(element
// size, 4)):
//
//   offset        width         field
//   0             element_size  payload
//   link          u32           next: toward the back; 0 none
//   link + 4      u32           prev: toward the front; 0 none
//
// Slot 0 is the sentinel: its next is the front node, its prev the back
// node, so the list is circular through index 0. The builder of a list file
// takes slot 0 for it before the file is published, and names the file's
// form a list's (SharedRegion::kListForm) in its header, so that a Region of
// the same geometry never attaches to it, nor a list to a Region's file. A
// list of the previous release names no form: it is told from a pool by its
// anchor (slot 0 handed out, a lock word that is 0 or a pid, ends naming
// slots handed out), which a Region of that release whose slot 0 holds
// zeros also passes. A node given back has
// both links kEnd, so a stale index is told from a linked one: a node's links
// must also agree with its neighbours'.
//
// Link changes (pushes, pops, remove) are serialised across threads and
// processes by a lock word in the sentinel's payload (slot 0, offset 0): the
// holder's process id, 0 when free (a pid lock word). A wait is bounded (the
// bound the list was opened with, then IoError(TimedOut)); a holder that died
// is detected and its lock taken over, after the list is repaired from its
// forward chain: prev links and the back end are rebuilt, and slots that are
// live but unlinked (taken by a push, or unlinked by a pop, that never
// finished) are given back. Reads by index and the length wait for no lock
// and may see a list in the middle of a live holder's change; the length
// takes a dead holder's lock over and repairs the list first. A push writes
// the element with the sequenced copy, so a structure that guards its
// readers with a sequence word of its own may copy nodes beside a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/regions/errors.h"
#include "shared/regions/shared_region.h"
#include "shared/services/patience.h"
#include "shared/services/pid_lock.h"

namespace qz {

namespace list_testing {
// Called in the changing thread after each store a lock holder makes to the
// list (links, the sentinel's ends, a slot taken or given back), repairs
// included: a test stops a holder there to see what a stop leaves. Null:
// none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace list_testing

class SharedList {
 public:
  static constexpr uint32_t kEnd = SharedRegion::kEnd;

  struct Layout {
    uint64_t element_size = 0;
    uint64_t alignment = 1;
    uint64_t tag = 0;
    // A file shorter than the geometry asks: Region(LayoutMismatch) rather
    // than Region(IoError(InvalidData)) from create_or_attach.
    bool short_is_mismatch = false;
  };

  // The geometry rule below as bad arguments (ValueError), for a
  // constructor to raise before any file is touched.
  static std::optional<Refusal> refuse_geometry(uint64_t capacity, const Layout& layout);
  // Creates the list file through the region-file road, or attaches to the
  // list there. capacity (slots, the sentinel included) below 2, an element
  // size of 0 (no room for the lock word), a node geometry the region
  // refuses, or a file that is no list: Region(LayoutMismatch). Region
  // errors come back as Region(...).
  // `wait_bound_ns` bounds the lock's waits and the road's.
  static Result<SharedList, LinkedListError> create_or_attach(std::string_view path, uint64_t capacity,
                                                              const Layout& layout,
                                                              uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches only; a file that is no list is Region(LayoutMismatch).
  static Result<SharedList, LinkedListError> open(std::string_view path, uint64_t capacity, const Layout& layout,
                                                  uint64_t wait_bound_ns = default_wait_bound_ns());

  // ---- the lock

  // Proof that this caller holds the list's lock; gives it back when dropped.
  class Held {
   public:
    Held(Held&& o) noexcept : list_(std::exchange(o.list_, nullptr)), taken_over_(o.taken_over_) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

    // The lock came from a holder that died: the list was repaired before
    // this proof was made; a structure that keeps more state beside the
    // list mends its own part now.
    bool taken_over() const noexcept { return taken_over_; }

   private:
    friend class SharedList;
    Held(SharedList* list, bool taken_over) noexcept : list_(list), taken_over_(taken_over) {}
    SharedList* list_;
    bool taken_over_;
  };

  // Takes the lock if it comes within a short spin (a dead holder's lock is
  // taken over and the list repaired); never sleeps.
  std::optional<Held> try_lock_briefly();
  // Takes the lock, waiting at most the list's wait bound behind a live
  // holder: then IoError(TimedOut). Sleeps: callers that hold an interpreter release
  // it first.
  Result<Held, LinkedListError> lock();

  // ---- changes, under the lock

  // Adds at the back (front) and answers the node's index. A value whose
  // length is not element_size: Region(PayloadTooLarge); a damaged end link:
  // Region(InvalidPtr); both before a slot is taken. No slot:
  // Region(Full).
  Result<uint32_t, LinkedListError> push_back(const Held&, const uint8_t* value, size_t len);
  Result<uint32_t, LinkedListError> push_front(const Held&, const uint8_t* value, size_t len);

  // Copies the back (front) element into `out` (at least element_size bytes),
  // unlinks it and gives its slot back. false: the list is empty. A buffer
  // too short: Region(PayloadTooLarge), checked first; a damaged link:
  // Region(InvalidPtr).
  Result<bool, LinkedListError> pop_back(const Held&, uint8_t* out, size_t out_len);
  Result<bool, LinkedListError> pop_front(const Held&, uint8_t* out, size_t out_len);

  // Copies node `index`'s element into `out` (element_size bytes), unlinks
  // it and gives its slot back. Index 0 or past the pool, or a node that is
  // not linked: InvalidHandle, changing nothing. A neighbour link naming no
  // slot: Region(InvalidPtr).
  Status<LinkedListError> remove(const Held&, uint64_t index, uint8_t* out);

  // Moves node `index` to the front without giving its slot back: its
  // payload stays where it is and its links never read as a given-back
  // node's. Refusals as for remove, and Region(InvalidPtr) for a damaged
  // front link; each before any link changes.
  Status<LinkedListError> move_to_front(const Held&, uint64_t index);

  // ---- reads, without the lock

  // Node `index`'s element (element_size bytes), linked or not; index 0 or
  // past the pool: InvalidHandle.
  Result<const uint8_t*, LinkedListError> get(uint64_t index) const;
  // The region's live slots less the sentinel. A live holder's change in
  // progress counts the slot it has taken or not yet given back. A lock word
  // naming a process that is gone is taken over first and the list repaired
  // (then the lock given back), as a waiter would: so the count equals the
  // nodes linked whenever no live process is inside a change. A structure
  // that keeps state of its own beside the list mends that state when its
  // own taker finds the lock taken over, so it does not ask the list its
  // length (the LRU cache never does).
  uint64_t len();

  // A node's links as stored (relaxed loads); the index must be below
  // capacity.
  uint32_t next_of(uint32_t index) const noexcept;
  uint32_t prev_of(uint32_t index) const noexcept;

  uint64_t capacity() const noexcept { return region_.slot_count(); }
  uint64_t element_size() const noexcept { return element_size_; }
  uint64_t link_offset() const noexcept { return link_offset_; }
  const SharedRegion& region() const noexcept { return region_; }
  SharedRegion& region() noexcept { return region_; }

  SharedList(SharedList&&) noexcept = default;
  SharedList& operator=(SharedList&&) noexcept = default;
  SharedList(const SharedList&) = delete;
  SharedList& operator=(const SharedList&) = delete;

 private:
  SharedList(SharedRegion&& region, uint64_t element_size, uint64_t link_offset, uint64_t wait_bound_ns) noexcept
      : region_(std::move(region)),
        element_size_(element_size),
        link_offset_(link_offset),
        wait_bound_ns_(wait_bound_ns) {}

  static Result<SharedList, LinkedListError> adopt(SharedRegion&& region, uint64_t element_size,
                                                   uint64_t link_offset, uint64_t wait_bound_ns);
  // Slot 0 of a file with no form reads as a list's anchor: handed out, a
  // lock word that is 0 or a process id, ends naming slots handed out.
  bool anchor_reads_as_a_lists() const noexcept;

  uint32_t* lock_word() const noexcept { return reinterpret_cast<uint32_t*>(region_.slot_at(0)); }
  PidLockWord<uint32_t> lock_of() const noexcept { return PidLockWord<uint32_t>(lock_word()); }
  uint32_t* next_word(uint32_t index) const noexcept {
    return reinterpret_cast<uint32_t*>(region_.slot_at(index) + link_offset_);
  }
  uint32_t* prev_word(uint32_t index) const noexcept { return next_word(index) + 1; }
  // Every link store of a holder goes through here.
  static void store_link(uint32_t* word, uint32_t value) noexcept;
  void set_links(uint32_t index, uint32_t next, uint32_t prev) const noexcept;
  // A slot taken or given back under the lock.
  Result<uint32_t, RegionError> take_slot() noexcept;
  void give_back(uint32_t index) noexcept;

  // The proof of a lock just taken; a dead holder's list is repaired first.
  Held held_after(PidLockTaken how);
  void unlock() noexcept;
  void repair();

  enum class Misuse : uint8_t { Damage, StaleIndex };
  // The places whose links name `node`: its neighbours' (the sentinel's for
  // an end); a refusal when its links and theirs disagree.
  struct Neighbours {
    uint32_t* forward;
    uint32_t* backward;
    uint32_t prev;
    uint32_t next;
  };
  Result<Neighbours, LinkedListError> neighbours(uint32_t node, Misuse misuse) const;
  Status<LinkedListError> detach_node(uint32_t node, Misuse misuse);
  Result<uint32_t, LinkedListError> push(bool back, const uint8_t* value, size_t len);
  Result<bool, LinkedListError> pop(bool back, uint8_t* out, size_t out_len);

  SharedRegion region_;
  uint64_t element_size_ = 0;
  uint64_t link_offset_ = 0;
  uint64_t wait_bound_ns_ = kDefaultWaitBoundNs;
};

}  // namespace qz

// The versioned tree: an ordered map of u64 keys to u64 values whose entries
// carry the epochs they were current between, in one B-tree file (the
// engine's BTREEMAP kind, btree/tree.h) beside an epoch table (epochs.h). It
// is the engine of the versioned map and of each lane of the laned map.
//
// Each key holds one VersionedEntry, the tree's 24-byte value:
//
//   0 u64 born   8 u64 died (u64::MAX while current)   16 u64 value
//
// An entry is current (died u64::MAX), marked (a tombstone: pins with born
// <= P < died still see it) or reclaimable (marked, died <= the reclaim
// horizon: no pin can see it, and a sweep takes it out). Writing a key that
// holds a current entry overwrites it in place; a key whose tombstone a pin
// may still see is refused (RebornUnderPin) until the horizon passes it.
//
// Writers take turns through the tree's writer lock (a pid word in the
// header), held across each look-up and the store that depends on it: an
// insert with its horizon test (and, when the pool is spent, its sweep and
// retry), a marking, each page of 4096 entries of a sweep or a void. An
// insert or a marking at the next epoch takes that epoch under the lock,
// with the tree's version odd until the entry it stamps has landed, so a pin
// at that epoch sees the entry from its first read (Writer::Step). Marking
// and reviving store one word of the entry in place (the engine's update),
// never splitting, so they need no node. Readers take no lock.
//
// An epoch a caller names (insert's born, remove_at's died, the epoch to
// void) is at most Epochs::kMaxEpoch: the caller refuses a larger one
// (Epochs::refuse_epoch); here it is a fault, raised before anything is
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "shared/btree/tree.h"
#include "shared/epochs/epochs.h"
#include "shared/epochs/errors.h"
#include "shared/services/patience.h"

namespace qz::epochs {

struct VersionedEntry {
  uint64_t born;
  uint64_t died;
  uint64_t value;
};
static_assert(sizeof(VersionedEntry) == btree::kMapValueSize);
static_assert(offsetof(VersionedEntry, died) == 8);
static_assert(offsetof(VersionedEntry, value) == 16);

// The message form of an error (what the laned map prints after "lane: ").
std::string versioned_map_display(const VersionedMapError& e);

// What a pinned scan answers: the visible entries in key order, and the key
// of the last entry the walk read (nothing when it read none).
struct ScanPage {
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  std::optional<uint64_t> last;
};

class VersionedTree {
 public:
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kCurrent = ~uint64_t{0};
  // What a tree file is for, in its header (btree/tree.h: the BTREEMAP
  // file's use), so that a VersionedMap never takes a laned map's lane nor
  // a lane a VersionedMap's file. A file that records none (the previous
  // release's) is taken for either.
  static constexpr uint64_t kMapUse = 0x564D415054524545ull;   // "VMAPTREE": a VersionedMap's
  static constexpr uint64_t kLaneUse = 0x4C414E4554524545ull;  // "LANETREE": a LanedMap's lane

  // The tree file of a VersionedMap, then the epoch table (its own handle).
  // Whatever stands at either name is looked at before either is made
  // (services/look_first.h).
  static Result<VersionedTree, VersionedMapError> create_or_attach(std::string_view path, uint64_t capacity,
                                                                   std::string_view epochs_path, uint64_t max_pins,
                                                                   uint64_t bound_ns = kDefaultWaitBoundNs);
  static Result<VersionedTree, VersionedMapError> open(std::string_view path, uint64_t capacity,
                                                       std::string_view epochs_path, uint64_t max_pins,
                                                       uint64_t bound_ns = kDefaultWaitBoundNs);
  // A lane's tree file beside an epoch table the lanes share (the laned
  // map).
  static Result<VersionedTree, VersionedMapError> create_or_attach(std::string_view path, uint64_t capacity,
                                                                   std::shared_ptr<Epochs> epochs,
                                                                   uint64_t bound_ns = kDefaultWaitBoundNs);
  static Result<VersionedTree, VersionedMapError> open(std::string_view path, uint64_t capacity,
                                                       std::shared_ptr<Epochs> epochs,
                                                       uint64_t bound_ns = kDefaultWaitBoundNs);

  // Writes {born, current, value} for `key`: the previous value when the
  // key held a current entry. RebornUnderPin when its tombstone may still be
  // seen; Full (after one sweep and one retry) when the pool is spent.
  Result<std::optional<uint64_t>, VersionedMapError> insert(uint64_t key, uint64_t value, uint64_t born,
                                                            WaitHost* host = nullptr);
  // The same at the next epoch, taken under the writer lock: writers of one
  // key stamp it in the order they write it, so no entry is born before the
  // one it replaces. Exactly one epoch is taken whatever happens (put into
  // `born_out` when given), unless the table has none left: its refusal
  // (Epochs(IoError(InvalidData))), nothing written.
  Result<std::optional<uint64_t>, VersionedMapError> insert_next(uint64_t key, uint64_t value,
                                                                 WaitHost* host = nullptr,
                                                                 uint64_t* born_out = nullptr);
  // Marks the key's current entry as dead at the next epoch (`remove`: taken
  // under the writer lock, only when there is one, and put into `died_out`
  // when given) or at `died`; answers its value, nothing when the key holds
  // no current entry.
  Result<std::optional<uint64_t>, VersionedMapError> remove(uint64_t key, WaitHost* host = nullptr,
                                                            uint64_t* died_out = nullptr);
  Result<std::optional<uint64_t>, VersionedMapError> remove_at(uint64_t key, uint64_t died, WaitHost* host = nullptr);
  // Takes out every entry no pin can see; Full when nothing was.
  Result<uint64_t, VersionedMapError> sweep(WaitHost* host = nullptr);
  // Undoes every write stamped at `epoch`; answers how many entries it
  // touched (0 included).
  Result<uint64_t, VersionedMapError> void_epoch(uint64_t epoch, WaitHost* host = nullptr);

  // The value of the key's current entry.
  Result<std::optional<uint64_t>, VersionedMapError> get(uint64_t key, WaitHost* host = nullptr) const;
  // The value of the key's entry when visible at `epoch`.
  Result<std::optional<uint64_t>, VersionedMapError> get_at(uint64_t key, uint64_t epoch,
                                                            WaitHost* host = nullptr) const;
  // At most `limit` entries of [low, high] walked (visible or not); those
  // visible at `epoch` answered.
  Result<ScanPage, VersionedMapError> scan_at(std::optional<uint64_t> low, std::optional<uint64_t> high,
                                              uint64_t limit, uint64_t epoch, WaitHost* host = nullptr) const;

  Result<EpochSlot, VersionedMapError> pin(WaitHost* host = nullptr);
  void unpin(uint64_t pin_slot) noexcept { epochs_->unpin(pin_slot); }

  uint64_t entries() const noexcept { return tree_.entries(); }
  uint64_t capacity() const noexcept { return tree_.capacity(); }
  Status<VersionedMapError> flush() const noexcept;
  Epochs& epochs() noexcept { return *epochs_; }
  btree::BTree& tree() noexcept { return tree_; }
  // Puts the tree beside an epoch table (a laned map opens its first lane
  // before the table it shares).
  void share_epochs(std::shared_ptr<Epochs> epochs) noexcept { epochs_ = std::move(epochs); }

 private:
  VersionedTree(btree::BTree&& tree, std::shared_ptr<Epochs> epochs) noexcept
      : tree_(std::move(tree)), epochs_(std::move(epochs)) {}
  Result<std::optional<VersionedEntry>, VersionedMapError> entry_of(uint64_t key, WaitHost* host) const;
  // Inserts under a held lock: the horizon test, then the store.
  Result<std::optional<uint64_t>, VersionedMapError> insert_locked(btree::Writer& w, uint64_t key, uint64_t value,
                                                                   uint64_t born, WaitHost* host);
  // Inserts at the epoch `born()` answers, called once, under the lock (or
  // after failing to take it).
  template <class Stamp>
  Result<std::optional<uint64_t>, VersionedMapError> write(uint64_t key, uint64_t value, Stamp&& born,
                                                           WaitHost* host);
  template <class Mark>
  Result<std::optional<uint64_t>, VersionedMapError> mark(uint64_t key, Mark&& died, WaitHost* host);
  // Runs `each(writer, entry key, entry)` over every entry, a page of 4096
  // at a time under the lock (`held`, or taken for each page); answers how
  // many `each` counted.
  template <class Each>
  Result<uint64_t, VersionedMapError> pages(WaitHost* host, btree::Writer* held, Each&& each);
  Result<uint64_t, VersionedMapError> sweep_with(btree::Writer* held, WaitHost* host);

  btree::BTree tree_;
  std::shared_ptr<Epochs> epochs_;
};

}  // namespace qz::epochs

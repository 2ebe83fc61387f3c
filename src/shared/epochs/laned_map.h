// The laned map: the versioned map split across several B-tree files, its
// lanes, in one directory, so that several writers write at once, one to
// each lane. All lanes share one epoch table; a claims file holds one claim
// slot per lane, and a writer writes a lane only while it holds that lane's
// slot.
//
//   directory/shared.epochs   the epoch table (epochs.h), max_pins slots
//   directory/lane{i}.bin     lane i: a versioned tree file (versioned_tree.h)
//                             of the lanes' use
//   directory/lanes.claims    the claims file:
//                               0 u64 tag "LANECLM1"   8 u64 lanes
//                               slot i at 64 + 64 i: a HolderSlot
//
// A key lives in the lane it was written through: its lane is the lowest
// lane whose tree holds a current entry for it. Claim slots follow the epoch
// table's claim protocol (holders/holder_slot.h): the claiming
// compare-and-swap writes the claimer's mark (bit 63, claim number, pid), the
// held state is 1; a reap frees a dead claimer's mark, and takes a dead
// holder's slot with its own mark, freeing it only if the pid is still the
// one it judged, so a reap never frees a slot under a new claimer.
//
// Sweeps and voids hold each lane tree's writer lock per page (the tree's
// own), so they run beside a claim holder without tearing its tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/epochs/epochs.h"
#include "shared/epochs/errors.h"
#include "shared/epochs/versioned_tree.h"
#include "shared/holders/holder_slot.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"

namespace qz::epochs {

struct LaneClaimsHeader {
  uint64_t tag;
  uint64_t lanes;
  uint8_t reserved[48];
};
static_assert(sizeof(LaneClaimsHeader) == 64);
static_assert(offsetof(LaneClaimsHeader, lanes) == 8);

class LanedMap {
 public:
  static constexpr uint64_t kClaimsTag = 0x4C414E45434C4D31ULL;  // "LANECLM1"
  static constexpr uint64_t kMaxLanes = 4096;
  static constexpr uint64_t kHeld = 1;

  // lanes 0, nodes 0, pins 0 (the Part's order), then lanes past 4096 and
  // nodes past the pool's limit.
  static std::optional<Refusal> refuse(uint64_t lanes, uint64_t nodes_per_lane, uint64_t max_pins);

  // Makes the directory and whatever files are missing; attaches the rest.
  // Whatever stands at the map's names is looked at first, before the
  // directory or any file is made: it must be what `open` takes (a lane
  // file records its use, so a VersionedMap's file is no lane).
  // The epoch table is shared by design: an Epochs opened on
  // directory/shared.epochs takes the tickets of compound writes.
  static Result<LanedMap, LaneError> create_or_attach(std::string_view directory, uint64_t lanes,
                                                      uint64_t nodes_per_lane, uint64_t max_pins,
                                                      uint64_t bound_ns = kDefaultWaitBoundNs);
  // Attaches only; creates nothing.
  static Result<LanedMap, LaneError> open(std::string_view directory, uint64_t lanes, uint64_t nodes_per_lane,
                                          uint64_t max_pins, uint64_t bound_ns = kDefaultWaitBoundNs);

  // ---- claims
  // The lowest free lane, now held; NoFreeLane.
  Result<uint64_t, LaneError> claim_lane() noexcept;
  // The key's lane, now held; KeyAbsent, or LaneHeld.
  Result<uint64_t, LaneError> claim_lane_for(uint64_t key, WaitHost* host = nullptr);
  void release_lane(uint64_t lane) noexcept;
  uint64_t held_lanes() const noexcept { return claims_.held(); }
  uint64_t reap_dead_claims() noexcept;

  // ---- writes through a held lane
  // A named `born` or `died`, and the epoch to void, are at most
  // Epochs::kMaxEpoch, as the lanes' own calls take them (versioned_tree.h).
  // `born`: nothing to take the next epoch (under the lane's writer lock).
  Result<std::optional<uint64_t>, LaneError> insert(uint64_t lane, uint64_t key, uint64_t value,
                                                    std::optional<uint64_t> born, WaitHost* host = nullptr);
  // `died`: nothing to take the next epoch (only when the lane holds the key
  // current). WrongLane when the key's lane is another.
  Result<std::optional<uint64_t>, LaneError> remove(uint64_t lane, uint64_t key, std::optional<uint64_t> died,
                                                    WaitHost* host = nullptr);

  // ---- reads
  Result<std::optional<uint64_t>, LaneError> lane_of(uint64_t key, WaitHost* host = nullptr) const;
  Result<std::optional<uint64_t>, LaneError> get(uint64_t key, WaitHost* host = nullptr) const;
  Result<std::optional<uint64_t>, LaneError> get_at(uint64_t key, uint64_t epoch, WaitHost* host = nullptr) const;
  // Every lane walked between low and high (inclusive) for at most `limit`
  // entries each, cut at the smallest last key walked, merged in (key, lane)
  // order.
  Result<ScanPage, LaneError> scan_at(std::optional<uint64_t> low, std::optional<uint64_t> high, uint64_t limit,
                                      uint64_t epoch, WaitHost* host = nullptr) const;

  // ---- pins and upkeep
  Result<EpochSlot, LaneError> pin(WaitHost* host = nullptr);
  void unpin(uint64_t slot) noexcept { epochs_->unpin(slot); }
  Result<uint64_t, LaneError> sweep(WaitHost* host = nullptr);
  Result<uint64_t, LaneError> void_epoch(uint64_t epoch, WaitHost* host = nullptr);
  Status<LaneError> flush() const noexcept;

  uint64_t lanes() const noexcept { return lanes_.size(); }
  uint64_t entries() const noexcept;
  Epochs& epochs() noexcept { return *epochs_; }
  VersionedTree& lane(uint64_t i) noexcept { return lanes_[i]; }

 private:
  LanedMap(std::vector<VersionedTree>&& lanes, std::shared_ptr<Epochs> epochs, RegionFile&& claims) noexcept;
  // A claim on one slot; false when it is not free.
  bool claim_slot(uint64_t lane) noexcept;

  std::vector<VersionedTree> lanes_;
  std::shared_ptr<Epochs> epochs_;
  RegionFile claims_file_;
  holders::HolderSlots claims_;
};

}  // namespace qz::epochs

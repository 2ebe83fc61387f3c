// The versioned slab: a fixed number of numbered slots in a slab file, each
// keeping up to four recent versions of a value of at most 44 bytes, newest
// first, with an epoch table beside it. A writer takes the next epoch when it
// writes; a reader holding a pin reads every slot as it stood at the pin's
// epoch while writers go on; a version stays until no pin that could see it
// is left (the versioned-structure rule of epochs.h).
//
// The file is a slab (arrays/slab.h) of 320-byte slots: the sequence word at
// slot offset 0, the owner word at 4, the 264-byte VersionedSlot at 8:
//
//   VersionedSlot   0  u32 count (0-4)   8  four SlabVersion, newest first
//   SlabVersion     0  u64 born   8  u64 died (u64::MAX while current)
//                  16  u32 length (0-44)   20  44 value bytes
//
// Reads copy the slot under its sequence word (a changed word starts over).
// Writers of one slot take turns on the same word: each write is one
// read-modify-write under an odd sequence taken by compare-and-swap (the
// owner word names the writer; a dead writer's odd word is stepped even by
// whoever waits on it), so no write is lost however many processes write
// one slot. `set` and `retire` take their epoch inside that turn, so one
// slot's versions are stamped in the order they were written. A live
// writer that stays inside past the bound ends the wait as
// Slab(IoError(TimedOut)). A count above 4 read from the file is
// Slab(LayoutMismatch); lengths are clamped to 44.
//
// An epoch a caller names (set_at's born, retire_at's died, the epoch to
// void) is at most Epochs::kMaxEpoch: the caller refuses a larger one
// (Epochs::refuse_epoch); here it is a fault, raised before anything is
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/arrays/shared_vec.h"
#include "shared/epochs/epochs.h"
#include "shared/epochs/errors.h"
#include "shared/services/patience.h"

namespace qz::epochs {

struct SlabVersion {
  uint64_t born;
  uint64_t died;
  uint32_t length;
  uint8_t value[44];
};
static_assert(sizeof(SlabVersion) == 64);
static_assert(offsetof(SlabVersion, died) == 8);
static_assert(offsetof(SlabVersion, length) == 16);
static_assert(offsetof(SlabVersion, value) == 20);

struct VersionedSlot {
  uint32_t count;
  uint32_t unused;
  SlabVersion versions[4];
};
static_assert(sizeof(VersionedSlot) == 264);
static_assert(offsetof(VersionedSlot, versions) == 8);

// One version as history answers it: died is nothing while current.
struct HistoryEntry {
  std::string value;
  uint64_t born = 0;
  std::optional<uint64_t> died;
};

class VersionedSlab {
 public:
  static constexpr uint32_t kDepth = 4;
  static constexpr size_t kMaxValueBytes = 44;
  static constexpr uint64_t kStride = 320;
  static constexpr uint64_t kCurrent = ~uint64_t{0};

  // Refusals of the constructor, in this order.
  static std::optional<Refusal> refuse(uint64_t capacity, uint64_t max_pins);

  // The slab file, then the epoch table with `max_pins` slots.
  static Result<VersionedSlab, VersionedSlabError> create_or_attach(std::string_view path, uint64_t capacity,
                                                                    std::string_view epochs_path, uint64_t max_pins,
                                                                    uint64_t bound_ns = kDefaultWaitBoundNs);
  static Result<VersionedSlab, VersionedSlabError> open(std::string_view path, uint64_t capacity,
                                                        std::string_view epochs_path, uint64_t max_pins,
                                                        uint64_t bound_ns = kDefaultWaitBoundNs);

  // Writes `value` (at most 44 bytes, the caller's check) as the slot's new
  // current version born at the next epoch, or at `born`. Pinned when four
  // versions are held and every one may still be seen by a live pin (the
  // pins of processes that are gone are reaped before that answer); the table's
  // refusal (Epochs(IoError(InvalidData))) when it has no epoch left to
  // give, nothing written.
  Status<VersionedSlabError> set(uint64_t slot, const uint8_t* value, size_t len, WaitHost* host = nullptr);
  Status<VersionedSlabError> set_at(uint64_t slot, const uint8_t* value, size_t len, uint64_t born,
                                    WaitHost* host = nullptr);
  // Ends the current version at the next epoch, or at `died`; answers its
  // bytes, nothing when the slot has no current version.
  Result<std::optional<std::string>, VersionedSlabError> retire(uint64_t slot, WaitHost* host = nullptr);
  Result<std::optional<std::string>, VersionedSlabError> retire_at(uint64_t slot, uint64_t died,
                                                                   WaitHost* host = nullptr);
  // Throws away the slot's versions nothing can still see; answers how many.
  Result<uint64_t, VersionedSlabError> sweep_slot(uint64_t slot, WaitHost* host = nullptr);
  // Undoes every write stamped at exactly `epoch`, slot after slot; answers
  // how many versions were touched. Stops at the first failure.
  Result<uint64_t, VersionedSlabError> void_epoch(uint64_t epoch, WaitHost* host = nullptr);

  // The current version's bytes.
  Result<std::optional<std::string>, VersionedSlabError> get(uint64_t slot, WaitHost* host = nullptr) const;
  // Every version held, newest first.
  Result<std::vector<HistoryEntry>, VersionedSlabError> history(uint64_t slot, WaitHost* host = nullptr) const;
  // The newest version visible at `epoch`.
  Result<std::optional<std::string>, VersionedSlabError> read_at(uint64_t slot, uint64_t epoch,
                                                                 WaitHost* host = nullptr) const;

  Result<EpochSlot, VersionedSlabError> pin(WaitHost* host = nullptr);
  void unpin(uint64_t pin_slot) noexcept { epochs_.unpin(pin_slot); }

  Status<VersionedSlabError> flush() const;

  uint64_t capacity() const noexcept { return file_.capacity; }
  Epochs& epochs() noexcept { return epochs_; }

 private:
  VersionedSlab(arrays::SlotFile&& file, Epochs&& epochs, uint64_t bound_ns) noexcept
      : file_(std::move(file)), epochs_(std::move(epochs)), bound_ns_(bound_ns) {}
  arrays::SeqlockSlot slot_view(uint64_t slot) const noexcept;
  Result<VersionedSlot, VersionedSlabError> read_slot(uint64_t slot, WaitHost* host) const;
  // Runs `build` on the slot's contents under its sequence word; `build`
  // answers whether to write them back, and may set the error.
  template <class Build>
  Status<VersionedSlabError> modify(uint64_t slot, WaitHost* host, Build&& build);
  // Runs `write(stamp)` with a stamp that takes the next epoch (or answers
  // the table's refusal); a write that never stamped (a refused slot, a
  // wait past the bound) still takes one.
  template <class Write>
  auto with_next_epoch(Write&& write);
  // A set and a retire, stamped with what `stamp` answers inside the slot's
  // turn.
  template <class Stamp>
  Status<VersionedSlabError> write_version(uint64_t slot, const uint8_t* value, size_t len, Stamp&& stamp,
                                           WaitHost* host);
  template <class Stamp>
  Result<std::optional<std::string>, VersionedSlabError> end_version(uint64_t slot, Stamp&& stamp, WaitHost* host);

  arrays::SlotFile file_;
  Epochs epochs_;
  uint64_t bound_ns_;
};

}  // namespace qz::epochs

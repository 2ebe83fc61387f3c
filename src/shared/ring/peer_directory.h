// The peer directory of an adaptive ring: who takes part in it. Which
// producer ids and consumer slots are claimed and by which process, how many
// per-producer lanes exist, which consumer owns each lane in the Mpmc shape,
// and a generation word raised after every change, so that handles in other
// processes know when to catch up.
//
// Layout (68,160 bytes; little-endian; every word read and written
// atomically: loads acquire, single stores release, read-modify-writes
// acquire-release):
//
//   offset  width       field            meaning
//        0  u32         magic            kTag when ready; 0 before; 1 while an
//                                        initialiser over a shared mapping writes
//        4  u32         owner            the structure a file directory was built
//                                        for: kOwnRing (0) a ring of its own, else
//                                        the value its owner gave (kQueueRing for
//                                        an adaptive queue's); set at build, never
//                                        changed
//        8  u64         generation       +1 after every change below
//       16  u32         lane_count       producer ids with lanes; only grows
//       20  u32         producers        claimed producer ids (P)
//       24  u32         consumers        claimed consumer slots (C)
//       28  u32         reserved
//       32  64 × u64    producer bitmap  bit p % 64 of word p / 64: id p claimed
//      544  4 × u64     consumer bitmap  bit c % 64 of word c / 64: slot c claimed
//      576  256 × u64   consumer pids    0 never claimed, all ones released
//     2624  4096 × u64  producer pids    0 while free
//    35392  4096 × u64  lane owners      a LaneOwnerWord per lane
//
// LaneOwnerWord: bits 0-15 the owning consumer slot, bits 16-31 the handover
// target, 0xFFFF for none; an unowned lane holds 0x00000000FFFFFFFF.
//
// Counts and bits are separate: a claim raises the count before it sets the
// bit, and a failed claim lowers it again, so a count may for a moment exceed
// its bits. The counts choose the shape; the bits make the lists.
//
// A claim names its claimer from its first store: its pid word moves from a
// marker (0, or all ones) to its pid, then the count rises, then the bit is
// set. A release clears the bit, lowers the count, then moves the pid word
// to the marker. So a process killed part way through either leaves its pid
// in a word whose bit is clear (a claim or release under way): the next
// claim of the id, or a sweep for a consumer slot, finds that process gone
// and sets the word back to the marker (the count stays one high when the
// kill came after its step: a shape with lanes where one would do). A bit
// set with a marker in its pid word is only ever a claim or a release of the
// previous release half done (it set the bit first and the pid after, and
// moved the pid word first on the way out): a look waits for it within a
// bound (100 ms), and past it judges its process gone and frees the id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "shared/ring/errors.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz {

inline constexpr uint32_t kMaxProducerIds = 4096;
inline constexpr uint32_t kMaxConsumerSlots = 256;
inline constexpr uint16_t kNoSlot = 0xFFFF;
inline constexpr uint64_t kUnownedLane = 0x00000000FFFFFFFFull;
inline constexpr uint64_t kReleasedPid = ~uint64_t{0};

struct PeerDirectoryHeader {
  uint32_t magic;
  uint32_t owner;
  uint64_t generation;
  uint32_t lane_count;
  uint32_t producers;
  uint32_t consumers;
  uint32_t reserved1;
  uint64_t producer_bits[kMaxProducerIds / 64];
  uint64_t consumer_bits[kMaxConsumerSlots / 64];
  uint64_t consumer_pids[kMaxConsumerSlots];
  uint64_t producer_pids[kMaxProducerIds];
  uint64_t lane_owners[kMaxProducerIds];
};
static_assert(sizeof(PeerDirectoryHeader) == 68160);
static_assert(offsetof(PeerDirectoryHeader, magic) == 0);
static_assert(offsetof(PeerDirectoryHeader, owner) == 4);
static_assert(offsetof(PeerDirectoryHeader, generation) == 8);
static_assert(offsetof(PeerDirectoryHeader, lane_count) == 16);
static_assert(offsetof(PeerDirectoryHeader, producers) == 20);
static_assert(offsetof(PeerDirectoryHeader, consumers) == 24);
static_assert(offsetof(PeerDirectoryHeader, reserved1) == 28);
static_assert(offsetof(PeerDirectoryHeader, producer_bits) == 32);
static_assert(offsetof(PeerDirectoryHeader, consumer_bits) == 544);
static_assert(offsetof(PeerDirectoryHeader, consumer_pids) == 576);
static_assert(offsetof(PeerDirectoryHeader, producer_pids) == 2624);
static_assert(offsetof(PeerDirectoryHeader, lane_owners) == 35392);

// Whose directory an attach asks for: the owner word a build writes and an
// attach must find, and, with `or_unrecorded`, also 0 there: a directory of
// the previous release, which recorded no owner (for an owner whose
// structure could have made it then).
struct RingOwner {
  uint32_t word = 0;
  bool or_unrecorded = false;
  RingOwner(uint32_t w = 0, bool unrecorded = false) noexcept : word(w), or_unrecorded(unrecorded) {}  // NOLINT
  bool accepts(uint32_t found) const noexcept { return found == word || (or_unrecorded && found == 0); }
};

// The fields of a LaneOwnerWord.
struct LaneOwner {
  uint16_t owner = kNoSlot;
  uint16_t target = kNoSlot;
  static LaneOwner of(uint64_t word) noexcept {
    return {static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>((word >> 16) & 0xFFFF)};
  }
  uint64_t word() const noexcept { return uint64_t{owner} | (uint64_t{target} << 16); }
};

// A mapped directory. Owns its backing; movable.
class PeerDirectory {
 public:
  static constexpr uint32_t kTag = 0x50454552;  // PEER
  static constexpr uint32_t kClaimed = 1;
  // Whose ring a directory's files are: a ring's own (Ring, CapacityRing,
  // LocaleRing, and every ring of the previous release), or an adaptive
  // queue's. An attach asks for one, and a directory of the other is
  // another kind's: LayoutMismatch.
  static constexpr uint32_t kOwnRing = 0;
  static constexpr uint32_t kQueueRing = 0x41515545;  // AQUE
  static constexpr uint64_t kSize = sizeof(PeerDirectoryHeader);
  static constexpr uint64_t kOwnersOffset = offsetof(PeerDirectoryHeader, lane_owners);

  // path + ".peers.bin" through the region-file road (built once, for
  // `owner`, then attached as it is). A directory built for another owner is
  // LayoutMismatch: two structures whose names meet there keep apart.
  static Result<PeerDirectory, AdaptiveRingError> create_or_attach(std::string_view ring_path, RingOwner owner = {});
  // path + ".peers.bin" attach only: missing IoError(kind); short, another
  // tag or another owner LayoutMismatch; never creates, never waits.
  static Result<PeerDirectory, AdaptiveRingError> try_attach(std::string_view ring_path, RingOwner owner = {});
  // A directory in private memory.
  static Result<PeerDirectory, AdaptiveRingError> new_anon();
  // Over a shared mapping: the caller that moves the tag word 0 → 1 builds,
  // the others wait up to 5 seconds, yielding. Short mapping or no tag in
  // time: LayoutMismatch; the mapping is given back.
  static Result<PeerDirectory, AdaptiveRingError> init_or_wait(ShmFile&& shm,
                                                               uint64_t wait_bound_ns = default_wait_bound_ns());
  // name + "_peers": created or opened, then init_or_wait. `created` tells
  // whether this call made the object.
  static Result<PeerDirectory, AdaptiveRingError> create_or_open_shm(std::string_view ring_name, bool* created);
  // name + "_peers": an existing object only, then init_or_wait.
  static Result<PeerDirectory, AdaptiveRingError> open_shm(std::string_view ring_name);
  // name + "_peers" as it is: missing IoError(kind); short, or not tagged
  // yet, LayoutMismatch. Never writes, never waits.
  static Result<PeerDirectory, AdaptiveRingError> try_open_shm(std::string_view ring_name);

  // Writes a fresh directory over `base` (68,160 bytes): zeros, `owner`,
  // the lane owner pattern, the tag last with release.
  static void build(uint8_t* base, uint32_t owner = kOwnRing) noexcept;

  // ---- readings (acquire loads)
  uint64_t generation() const noexcept;
  // The lane count, counted as at most 4096 whatever the word holds.
  uint32_t lane_count() const noexcept;
  uint32_t producers() const noexcept;
  uint32_t consumers() const noexcept;
  bool consumer_claimed(uint64_t slot) const noexcept;
  uint64_t consumer_pid(uint64_t slot) const noexcept;
  uint64_t producer_pid(uint64_t id) const noexcept;
  // Claimed consumer slots, ascending.
  std::vector<uint16_t> consumer_slots() const;
  // Claimed producer ids, ascending.
  std::vector<uint32_t> producer_ids() const;

  // ---- writes
  void bump_generation() noexcept;
  // Atomic unsigned maximum of lane_count with n (n ≤ 4096), then +1 on the
  // generation when the word grew.
  void raise_lane_count(uint32_t n) noexcept;
  // Claims the lowest free producer id for `pid` (a claim a process that is
  // gone left half done is free); nothing when all are taken (the count is
  // restored).
  std::optional<uint32_t> claim_producer(uint64_t pid) noexcept;
  // Claims id k (< 4096) for `pid`: true newly claimed, false already set.
  bool claim_producer_id(uint32_t id, uint64_t pid) noexcept;
  // What holding a given id for a process found.
  enum class Hold : uint8_t {
    Claimed,    // free: claimed now
    Ours,       // recorded under the process already
    TakenOver,  // recorded under a process that is gone: recorded under this one now
    Taken       // another live process holds it (or a claim or a release of it
                // stayed half done past the bound)
  };
  // Holds id k (< 4096) for `pid`: claimed when free, taken over from a
  // holder that is gone (never shared with it: its sweep then finds a live
  // holder). A live process's claim or release under way is waited for
  // within a bound (Taken past it); one the previous release left half done
  // too, and past the bound the id is freed and claimed.
  Hold hold_producer_id(uint32_t id, uint64_t pid) noexcept;
  // The hold changed the id's holder (it was claimed or taken over).
  static bool newly(Hold h) noexcept { return h == Hold::Claimed || h == Hold::TakenOver; }
  // The same for consumer slot `slot` (< 256).
  Hold hold_consumer_slot(uint16_t slot, uint64_t pid) noexcept;
  // Withdraws a producer claim: bit cleared, count and generation adjusted
  // when the bit was set, pid word 0.
  void withdraw_producer(uint32_t id) noexcept;
  // Gives id k back when `pid` holds it (its bit cleared, the count
  // lowered, then its pid word moved from `pid` to 0); false when another
  // holds it.
  bool give_back_producer(uint32_t id, uint64_t pid) noexcept;
  // The same for consumer slot `slot`, its pid word moving to all ones.
  bool give_back_consumer_slot(uint16_t slot, uint64_t pid) noexcept;
  std::optional<uint16_t> claim_consumer(uint64_t pid) noexcept;
  // Claims slot `slot` (< 256) for `pid` when it is clear: true newly
  // claimed, false already claimed or another claim of it under way (the
  // count is restored).
  bool claim_consumer_slot(uint16_t slot, uint64_t pid) noexcept;
  void release_consumer_slot(uint16_t slot) noexcept;
  // Frees the claims of processes that are gone (never this process's), and
  // the consumer slots such a process left half claimed or half released;
  // one the previous release left half done is waited for within the bound
  // and then freed.
  void sweep_dead(int32_t self_pid) noexcept;

  // The lane owner word of lane k (k < 4096).
  std::atomic_ref<uint64_t> lane_owner(uint32_t lane) const noexcept {
    return shared_word(header()->lane_owners[lane]);
  }

  PeerDirectoryHeader* header() const noexcept { return reinterpret_cast<PeerDirectoryHeader*>(backing_.base()); }
  const RingBacking& backing() const noexcept { return backing_; }

  PeerDirectory(PeerDirectory&&) noexcept = default;
  PeerDirectory& operator=(PeerDirectory&&) noexcept = default;

 private:
  friend struct PeerDirectoryKind;
  explicit PeerDirectory(RingBacking&& backing) noexcept : backing_(std::move(backing)) {}
  // Claims id `id` of one kind (its count, bitmap and pid words, `marker`
  // its released pid word) for `pid`; false when it is claimed, or another
  // claim of it is under way.
  bool claim_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t pid,
                 uint64_t marker) noexcept;
  // Claims the lowest id of one kind that claim_one takes.
  std::optional<uint32_t> claim_lowest(uint32_t& count, uint64_t* bits, size_t words, uint64_t* pids, uint64_t pid,
                                       uint64_t marker) noexcept;
  Hold hold_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t pid,
                uint64_t marker) noexcept;
  // Gives id back for its holder `from`: its bit cleared (count and
  // generation adjusted), then its pid word moved to `marker`; false when
  // the word did not read `from`.
  bool free_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t from,
                uint64_t marker) noexcept;
  // Frees an id a process of the previous release left half done, from the
  // marker `seen` in its pid word; false when the word moved meanwhile.
  bool free_half_done(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t seen,
                      uint64_t marker) noexcept;
  // Frees an id held by `dead`, a process that is gone, through `self`.
  bool free_dead(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t dead, uint64_t self,
                 uint64_t marker) noexcept;
  RingBacking backing_;
};

// A shared-memory object that failed to open: one shorter than the backing
// needs (InvalidData) is another layout; anything else its I/O kind.
inline AdaptiveRingError shm_open_failure(const IoFailure& f) {
  if (f.kind() == IoErrorKind::InvalidData) return AdaptiveRingError(AdaptiveRingError::LayoutMismatch);
  return AdaptiveRingError::from_io_failure(f);
}

// A process counts as alive when its 32-bit id is positive and
// platform::process_alive says so (kill(id, 0) finds it and it has not
// ended). The marker values 0 and all ones are not processes.
bool recorded_process_alive(uint64_t pid_word) noexcept;

struct PeerDirectoryKind {
  using Handle = PeerDirectory;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = false;

  RingOwner owner;

  RegionTag tag() const noexcept { return registered_tag(PeerDirectory::kTag).region_tag(); }
  uint64_t size() const noexcept { return PeerDirectory::kSize; }
  void init(uint8_t* base) const noexcept { PeerDirectory::build(base, owner.word); }
  Result<PeerDirectory, AdaptiveRingError> check(RegionFile&& rf) const;
};

}  // namespace qz

// The broadcast ring: one producer, up to 16 registered consumers in any
// processes, each reading every item at its own pace from a position of its
// own. The producer never overwrites an item a registered consumer has not
// read: while the slowest is a full lap behind, a push answers Full.
//
// Layout (little-endian; capacity × 64 + 256 bytes):
//
//   offset        width  field               meaning
//        0        u32    magic               kTag when ready
//        4        u32    capacity            slots, 2 to 2^32 − 1 (any count)
//        8        u64    producer_position   items ever published
//       16        48     reserved            zero
//   64 + 8k       u64    consumer_position k the next item consumer k reads
//  192 + 4k       u32    active k            the holder's process id, 0 free
//  256 + 64i      64     slot i              item n lies in slot n mod capacity
//
// Slot: u32 sequence at 0 (odd while the producer writes it), 4 reserved
// bytes, the 52-byte payload at 8, 4 reserved bytes. A slot carries no
// length: a received item is the whole payload, zero-filled after the item.
//
// A position is held by the process that registered it, and only that
// process reads with it: a receive naming a position another process holds
// (a forked child's copy of the handle among them) is InvalidConsumer and
// moves nothing. The handle that registered a position gives it back, when
// asked or when it is dropped, and no other handle does. When a push finds
// the ring a lap ahead, or a registration finds no free position, positions
// whose holder's process is gone are freed (by compare-and-swap of that id
// to 0) and the check runs again, at most once a millisecond per handle; a
// live holder, this process included, stays held.
//
// Contract: one publisher at a time (in one thread of one process), one
// reader per consumer id. Nothing enforces either; breaking them can lose or
// repeat items but never touches memory outside the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/cache_line.h"
#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/broadcast/errors.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/tag_registry.h"

namespace qz {

inline constexpr size_t kBroadcastConsumers = 16;

struct BroadcastRingHeader {
  uint32_t magic;
  uint32_t capacity;
  uint64_t producer_position;
  uint8_t reserved0[48];
  uint64_t consumer_position[kBroadcastConsumers];
  uint32_t active[kBroadcastConsumers];
};
static_assert(sizeof(BroadcastRingHeader) == 256);
static_assert(offsetof(BroadcastRingHeader, magic) == 0);
static_assert(offsetof(BroadcastRingHeader, capacity) == 4);
static_assert(offsetof(BroadcastRingHeader, producer_position) == 8);
static_assert(offsetof(BroadcastRingHeader, reserved0) == 16);
static_assert(offsetof(BroadcastRingHeader, consumer_position) == 64);
static_assert(offsetof(BroadcastRingHeader, active) == 192);

struct BroadcastSlot {
  uint32_t sequence;
  uint32_t reserved0;
  uint32_t payload[13];  // 52 bytes, copied word by word
  uint32_t reserved1;
};
static_assert(sizeof(BroadcastSlot) == 64);
static_assert(offsetof(BroadcastSlot, sequence) == 0);
static_assert(offsetof(BroadcastSlot, payload) == 8);
static_assert(offsetof(BroadcastSlot, reserved1) == 60);

class BroadcastRing {
 public:
  static constexpr uint32_t kTag = 0x41504243;  // APBC
  static constexpr uint64_t kSlotSize = 64, kHeaderSize = 256, kPayloadSize = 52;
  static constexpr uint64_t kMinCapacity = 2, kMaxCapacity = 0xFFFFFFFFull;

  // Observation kinds and flags.
  static constexpr uint16_t kOpPush = 1, kOpRecv = 2, kOpRegister = 3, kOpUnregister = 4;

  // The capacity rule of the constructor, and its refusal.
  static bool valid_capacity(uint64_t c) noexcept { return c >= kMinCapacity && c <= kMaxCapacity; }
  static std::optional<Refusal> refuse_capacity(uint64_t c) {
    if (!valid_capacity(c)) return Refusal::value("capacity must be between 2 and 4294967295");
    return std::nullopt;
  }
  // capacity × 64 + 256, or nothing when it passes the signed size.
  static std::optional<uint64_t> ring_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, kSlotSize, kHeaderSize);
  }

  // Creates the ring file through the region-file road, or attaches to the
  // one there. The caller has checked the capacity (a bad one is a fault).
  static Result<BroadcastRing, BroadcastRingError> create_or_attach(std::string_view path, uint64_t capacity);
  // Attaches to an existing ring file; never creates, never waits. Missing:
  // IoError(NotFound); short, another tag or another capacity: LayoutMismatch.
  static Result<BroadcastRing, BroadcastRingError> open(std::string_view path, uint64_t capacity);

  // A free position for a new consumer, started at the head; NoConsumerSlot
  // when all 16 are held (after freeing those of dead processes). The
  // position is this handle's, in this process.
  Result<uint64_t, BroadcastRingError> register_consumer() noexcept;
  // Gives back a position this handle registered in this process. An id
  // above 15 is ignored, and so is a position nobody holds or whose holder
  // has died (then freed); a position another handle or a live process
  // holds is InvalidConsumer and stays held.
  Status<BroadcastRingError> unregister_consumer(uint64_t consumer) noexcept;

  // Publishes one item for every registered consumer. Full while the slowest
  // registered consumer is a lap behind; PayloadTooLarge past 52 bytes.
  Status<BroadcastRingError> push(const uint8_t* data, size_t n) noexcept;
  // The next item of `consumer` (the whole payload into `out52`). Empty when
  // it has caught up, or when its slot stays mid-write past a short spin (a
  // producer killed while writing); InvalidConsumer for an id above 15 or
  // one this process does not hold.
  Status<BroadcastRingError> recv(uint64_t consumer, uint8_t* out52) noexcept;
  // Runs of items in one call: what happened to each item is what push and
  // recv answer, but the producer publishes its position at the end of the
  // run and whenever it reads the consumers' positions (at most once a lap
  // while nobody holds it back), and a consumer raises its own once per run.
  struct Piece {
    const uint8_t* data;
    size_t size;
  };
  struct Run {
    uint64_t count = 0;                      // items published or read
    std::optional<BroadcastRingError> stop;  // why the run ended early
  };
  Run push_run(const Piece* pieces, size_t count) noexcept;
  // Up to `max` items into consecutive 52-byte places of `out`.
  Run recv_run(uint64_t consumer, uint8_t* out, uint64_t max) noexcept;

  // Items waiting for `consumer`; nothing for an id above 15 or not held.
  std::optional<uint64_t> lag(uint64_t consumer) const noexcept;
  // Registered positions now.
  uint64_t active_consumers() const noexcept;
  // Waits until at least `want` consumers are registered or the deadline
  // (monotonic nanoseconds; none: no deadline) passes; answers the count.
  // Blocks: call it with the interpreter released.
  uint64_t wait_for_consumers(uint64_t want, std::optional<uint64_t> timeout_ns) const noexcept;

  uint64_t producer_position() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  static constexpr uint64_t payload_size() noexcept { return kPayloadSize; }
  uint8_t* base() const noexcept { return backing_.base(); }
  sidecar::Observable& observable() noexcept { return local_->observable; }

  BroadcastRing(BroadcastRing&&) noexcept = default;
  BroadcastRing& operator=(BroadcastRing&& o) noexcept;
  // Gives back the positions this handle registered in this process.
  ~BroadcastRing();

 private:
  friend struct BroadcastRingKind;
  BroadcastRing(RegionBacking&& backing, uint64_t capacity);

  // What this handle keeps beside the mapping, at a stable address.
  struct Local {
    sidecar::Observable observable;
    std::atomic<uint64_t> last_sweep_ns{0};
    // The producer position up to which this handle may publish without
    // reading the consumers' positions again (relaxed: only this handle's
    // publisher uses it).
    std::atomic<uint64_t> publish_limit{0};
    // The producer position as this handle's readers last read it. Positions
    // only rise, so every item below it is published: a reader reads the
    // shared word, which the producer rewrites at every push, only once it
    // has caught up with this sighting. Its own line: readers write it while
    // a publisher of this handle writes the limit above.
    alignas(kFalseSharingRange) std::atomic<uint64_t> produced_seen{0};
    // The process that registered each position through this handle, 0 for
    // none: a forked child's copy names its parent here, and gives none of
    // those back.
    std::atomic<int32_t> registered_by[kBroadcastConsumers] = {};
  };

  BroadcastSlot& slot(uint64_t n) const noexcept;
  // The slowest registered consumer's lag, or 0 with none registered.
  uint64_t slowest_lag(uint64_t produced) const noexcept;
  // Frees the positions of dead holders, at most once a millisecond; answers
  // whether it freed any.
  bool sweep_dead_holders() noexcept;
  // Gives back `consumer` when this handle registered it in this process;
  // answers whether it did.
  bool give_back(uint64_t consumer) noexcept;
  // Gives back every position this handle registered in this process.
  void give_back_registered() noexcept;

  RegionBacking backing_;
  BroadcastRingHeader* header_ = nullptr;
  BroadcastSlot* slots_ = nullptr;
  uint64_t capacity_ = 0;
  std::unique_ptr<Local> local_;
};

// The broadcast ring as a header kind of the region-file road.
struct BroadcastRingKind {
  using Handle = BroadcastRing;
  using Error = BroadcastRingError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 0;
  uint64_t bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(BroadcastRing::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  // The capacity, then the tag; the staging image reads as zeros already.
  void init(uint8_t* base) const noexcept;
  Result<BroadcastRing, BroadcastRingError> check(RegionFile&& rf) const;
};

}  // namespace qz

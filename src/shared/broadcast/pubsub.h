// The publish/subscribe ring: publishers in any processes, any number of
// readers, none of which holds a publisher up. The ring keeps the last
// `capacity` items; a reader that falls behind loses what it missed and is
// told so. Readers are plain positions kept by their owners; the file knows
// nothing of them.
//
// Layout (little-endian; 128 + capacity × 64 bytes):
//
//   offset  width  field      meaning
//        0  u64    magic      kTag, written last by the builder
//        8  u64    capacity   slots; a power of two, at least 2
//       16  u64    slot_size  64
//       24  40     reserved   zero
//       64  u64    head       the next position to be published
//       72  56     reserved   zero
//      128  C×64   slots      position p in slot p & (C − 1)
//
// Slot: u64 sequence, then 56 payload bytes. The sequence of the slot of
// position p reads
//   0      never written
//   q + 1  holds the item of position q, complete (q ≡ p mod C)
//   q      the item of position q is being written: "not yet" for q,
//          "overwritten" for q − C
// The two readings never collide: a complete value is one past the slot's
// residue, a mark is on it. Every store to a sequence is a compare-and-swap
// from the value its writer expects, so a late or dead publisher cannot
// overwrite a newer item; its own item then reads as overwritten. A reader
// re-reads the sequence after its copy and takes a change as overwritten,
// never a mixed payload.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/services/backing.h"
#include "shared/services/io_failure.h"
#include "shared/services/layout.h"
#include "shared/services/tag_registry.h"

namespace qz {

struct PubSubHeader {
  uint64_t magic;
  uint64_t capacity;
  uint64_t slot_size;
  uint8_t reserved0[40];
  uint64_t head;
  uint8_t reserved1[56];
};
static_assert(sizeof(PubSubHeader) == 128);
static_assert(offsetof(PubSubHeader, capacity) == 8);
static_assert(offsetof(PubSubHeader, slot_size) == 16);
static_assert(offsetof(PubSubHeader, head) == 64);

struct PubSubSlot {
  uint64_t sequence;
  uint64_t payload[7];  // 56 bytes, copied word by word
};
static_assert(sizeof(PubSubSlot) == 64);
static_assert(offsetof(PubSubSlot, payload) == 8);

class PubSubRing {
 public:
  static constexpr uint64_t kTag = 0xE7E7E7E750554253ull;
  static constexpr uint64_t kSlotSize = 64, kHeaderSize = 128, kPayloadSize = 56;
  // A publisher waiting for the previous lap's occupant of its slot takes the
  // slot over after this long.
  static constexpr uint64_t kTakeOverNs = 1'000'000'000;

  static bool valid_capacity(uint64_t c) noexcept { return c >= 2 && (c & (c - 1)) == 0; }
  static std::optional<Refusal> refuse_capacity(uint64_t c) {
    if (!valid_capacity(c)) return Refusal::value("capacity must be pow2 >= 2");
    return std::nullopt;
  }
  // An item longer than a slot: "an item of {} bytes does not fit a 56-byte slot".
  static std::optional<Refusal> refuse_item(size_t n) {
    if (n <= kPayloadSize) return std::nullopt;
    return Refusal::value("an item of " + std::to_string(n) + " bytes does not fit a " +
                          std::to_string(kPayloadSize) + "-byte slot");
  }
  static std::optional<uint64_t> ring_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, kSlotSize, kHeaderSize);
  }

  // Creates the file through the region-file road or attaches to it. The
  // caller has checked the capacity (a bad one is a fault). Another header:
  // InvalidData "pubsub file layout mismatch".
  static Result<PubSubRing, IoFailure> create_or_attach(std::string_view path, uint64_t capacity);
  // Attaches to an existing file; never creates, never waits. Short:
  // InvalidData "pubsub file too small for expected capacity".
  static Result<PubSubRing, IoFailure> open(std::string_view path, uint64_t capacity);

  // ---- publishing, in three steps so a caller can let go of what it holds
  // while it waits: claim a position, take its slot, fill it.

  // Claims the next position.
  uint64_t claim() noexcept;
  enum class Take : uint8_t { Taken, Busy, Lost };
  // Takes the slot of position p once its previous lap's occupant is done.
  // Without `may_block` it spins briefly and answers Busy if the occupant is
  // still writing; with it, it yields, then sleeps, and after kTakeOverNs
  // takes the slot over. Lost: a later publisher has the slot already; p's
  // item reads as overwritten and nothing is written.
  Take take(uint64_t p, bool may_block) noexcept;
  // Writes the item (at most 56 bytes) into the taken slot and publishes it;
  // writes nothing when the slot was taken over meanwhile.
  void fill(uint64_t p, const uint8_t* data, size_t n) noexcept;

  // ---- reading
  enum class Read : uint8_t { Item, NotYet, Overwritten };
  // The 56 payload bytes of position q into `out56`, or why not.
  Read read(uint64_t q, uint8_t* out56) const noexcept;

  uint64_t head() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  static constexpr uint64_t payload_size() noexcept { return kPayloadSize; }
  uint8_t* base() const noexcept { return backing_.base(); }

 private:
  friend struct PubSubKind;
  PubSubRing(RegionBacking&& backing, uint64_t capacity) noexcept;
  PubSubSlot& slot(uint64_t p) const noexcept { return slots_[p & (capacity_ - 1)]; }

  RegionBacking backing_;
  PubSubHeader* header_ = nullptr;
  PubSubSlot* slots_ = nullptr;
  uint64_t capacity_ = 0;
};

struct PubSubKind {
  using Handle = PubSubRing;
  using Error = IoFailure;
  static constexpr bool kWarm = false;

  uint64_t capacity = 0;
  uint64_t bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(PubSubRing::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<PubSubRing, IoFailure> check(RegionFile&& rf) const;
  IoFailure from_io_failure(const IoFailure& f) const { return f; }
};

}  // namespace qz

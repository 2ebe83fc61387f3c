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
//   0                 never written
//   q + 1             holds the item of position q, complete (q ≡ p mod C)
//   a claim of q      the item of position q is being written by the process
//                     the claim names (sequence_claim.h): "not yet" for q,
//                     "overwritten" for q − C
//   a void mark of q  its kind bit set: no item will ever be at q. Of no
//                     process (pid 0), the slot is free for the next lap;
//                     naming a process, the slot is left to a publisher of
//                     it that was taken over alive and may still store into
//                     the payload: nobody writes the slot until it gives the
//                     slot back (or is gone)
//   q                 a mark of an earlier build's publisher writing q
// A publisher claims the position at the head by a compare-and-swap of the
// slot's sequence from the previous lap's complete value to its claim, then
// moves the head on (whoever finds the head's slot claimed moves it on too,
// so a publisher that dies in between stops nobody), writes and completes.
// A claim always names a position within a lap of the head, which is how a
// reader tells whose it is. A reader that finds the position it wants
// claimed by a process that is gone, or voided, passes over it: no item,
// no loss of the items after it. A publisher that finds the previous lap
// still being written waits, and takes the slot over at once when that
// writer is gone. After kTakeOverNs of a writer alive but stopped, it leaves
// the slot to that writer instead: a void mark naming the writer's process
// passes the position over and moves the head on, and each later lap passes
// the slot over the same way, without a wait, while that process lives, so
// the writer's late stores (it looks at its claim, then stores seven payload
// words, and may be stopped in between) land where no item is ever read.
// The writer, once it goes on, finds the mark and gives the slot back (a
// void mark of no process); a gone writer's slot is taken at once. Only when
// every slot is left so, or in a ring whose claims name no process, is a
// stopped writer's slot taken over and written: its copy may then run into
// the newer item, which it voids once it finds its claim gone, and a reader
// may take the mixed item before that. Every store to a sequence is a
// compare-and-swap from the value its writer expects, so a late publisher
// never overwrites a newer sequence. Positions stay below 2^62.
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
#include "shared/services/sequence_claim.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace pubsub_testing {
// Called in the publishing thread after each store a publish makes (its
// claim, the head, each of the seven payload words, the completion; a mark
// that passes a slot over or gives it back, and the head it moves): a test
// stops a publisher there to see what a stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace pubsub_testing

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
  // A publisher waiting for the previous lap's occupant of its slot leaves
  // the slot to it and passes it over after this long.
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

  // ---- publishing, in two steps so a caller can let go of what it holds
  // while it waits: claim a position, fill it.

  // Claims the position at the head once the previous lap's occupant of its
  // slot is done. Without `may_block` it spins briefly and answers nothing
  // (nothing claimed) if the occupant is still writing; with it, it yields,
  // then sleeps, and after kTakeOverNs leaves the slot to the occupant and
  // claims the next position. An occupant whose process is gone is taken
  // over at once either way; a slot left to a live one is passed over at
  // once either way, until the call has passed a whole lap over: then it is
  // waited for as an occupant still writing, and taken over after the wait.
  std::optional<uint64_t> claim(bool may_block) noexcept;
  // Writes the item (at most 56 bytes) into the claimed slot and publishes
  // it; writes nothing when the slot was taken over meanwhile, and gives
  // back a slot left to this publisher.
  void fill(uint64_t p, const uint8_t* data, size_t n) noexcept;

  // ---- reading
  // Hole: the publisher of the position died before filling it, or the
  // item there was voided; there will never be an item: pass over it.
  enum class Read : uint8_t { Item, NotYet, Overwritten, Hole };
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
  // The claim in `seen`, the sequence of position q's slot, read against the
  // head: nothing when the word is not a claim or moved meanwhile (`moved`).
  std::optional<SequenceClaim::Claim> claim_in(uint64_t q, uint64_t seen, bool* moved) const noexcept;
  // Leaves the slot of h, whose sequence read `seen`, to the publisher of
  // process `writer`: h is voided with a mark naming it, and the head moved
  // past h. False when the word moved meanwhile.
  bool pass_over(uint64_t h, uint64_t seen, uint32_t writer) noexcept;
  // Gives back p's slot (its sequence `seen`) when it is left to this
  // process, once this publisher's stores into it are done: a void mark of
  // no process. False when it is not.
  bool let_go(uint64_t p, uint64_t seen) noexcept;
  // Voids the newer item in p's slot (`seen`), which a late copy into that
  // slot may have run into.
  void void_newer(uint64_t p, uint64_t seen) noexcept;

  RegionBacking backing_;
  PubSubHeader* header_ = nullptr;
  PubSubSlot* slots_ = nullptr;
  uint64_t capacity_ = 0;
  SequenceClaim claims_{2};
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

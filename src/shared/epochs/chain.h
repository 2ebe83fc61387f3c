// One value's history in a file: every version it has had, newest first, in
// a linked chain of fixed entries. A push adds an entry at the front without
// overwriting anything, so a reader holding an old version number keeps
// reading the value as it stood then. Version numbers grow strictly from one
// push to the next; nothing is reclaimed entry by entry (clear or reset
// empties the chain).
//
// Pushers meet at two compare-and-swaps: the free-list head, tagged with a
// change counter so that a head popped and pushed back between a load and a
// swap is not taken for unchanged, and the front, whose swap publishes a
// filled entry. Entries in the chain never change until it is cleared, so a
// reader that loads the front with acquire reads complete entries all along.
// `clear` is a reset at the chain's own capacity (below), ordered against
// the pushes and reads as a reset is.
//
// Every index read from the file is checked against the capacity, and every
// walk is bounded by it: a damaged index or a cycle is LayoutMismatch.
//
// File, little-endian, 128 + 64 C bytes:
//   0  u64 tag "APMFVCNH"   8  u32 capacity   12  u32 record bytes (48)
//   16 u32 front (u32::MAX: empty)   20 u32 resetter: the pid of the process
//   resetting the file (0: none)   24 u64 free head (low half: index, high
//   half: change counter)   32 u64 count   40 u32 pushes and clears inside
//   44 u32 the capacity the reset under way makes   48 u32 resets made
//   (wraps)   52 zero to 128
//   entry i at 128 + 64 i: u64 version, u32 next, u32 free next, u32 length
//   (0-44), 44 value bytes
//
// Resets in place, under other holders (reset_gate.h): a push changes the
// free list, an entry and the front in several steps, so none may run while
// a reset (or a clear, which is one) lays the chain out again; a clear of
// an earlier release counted itself in as a push does. Each counts itself in at
// offset 40 (with a hold ledger beside the file, P.holders.bin) and then
// looks at the resetter word; a reset takes that word (a pid-owned lock,
// rewrite_in_place.h), records the capacity it makes, waits until no call
// is inside, and only then stores the resetting tag "APMFVCN~" in place of
// the tag, lays out the empty chain and steps the resets made before its
// tag; it gives the word back last. A push
// that meets a reset under way waits for it (a live resetter held up past
// the bound: TimedOut) and goes on in the new chain; a live push inside
// past the bound makes the reset answer TimedOut, the chain as it was. Words
// 40 to 52 were zero in files made before they were used: such a file reads
// as one with no call inside and no reset made.
//
// Reads take no part in the gate: a read brackets its walk with the resets
// made and the tag, and one that a reset's layout overlapped answers the
// empty chain (the layout empties it first), never entries of two chains.
//
// Holders opened before a reset follow the chain it makes: at the capacity
// they opened or a smaller one, whose entries their mapping holds; one whose
// mapping is shorter than the chain now is refused (LayoutMismatch).
//
// A reset whose resetter died is finished by the next caller that meets it
// (an opener, a push or clear, another reset, which redoes it at its own
// capacity), at the capacity it recorded: the file is emptied either way and
// never stays refused. Its phase is the tag: still the chain's, the dead
// resetter may not have waited the calls out yet, and the finisher waits
// them out; the resetting tag, it had, and the finisher lays out at once.
// The reset is recognised by those tags alone: a file whose first eight
// bytes are neither (another kind's, or a reset of an earlier release that
// left 0 there) is never taken for one, and a reset refuses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/epochs/errors.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"
#include "shared/services/reset_gate.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz::epochs {

struct VersionChainHeader {
  uint64_t tag;
  uint32_t capacity;
  uint32_t record_bytes;
  uint32_t front;
  uint32_t resetter;
  uint64_t free_head;
  uint64_t count;
  uint32_t inside;
  uint32_t target;
  uint32_t resets;
  uint8_t reserved[76];
};
static_assert(sizeof(VersionChainHeader) == 128);
static_assert(offsetof(VersionChainHeader, capacity) == 8);
static_assert(offsetof(VersionChainHeader, record_bytes) == 12);
static_assert(offsetof(VersionChainHeader, front) == 16);
static_assert(offsetof(VersionChainHeader, resetter) == 20);
static_assert(offsetof(VersionChainHeader, free_head) == 24);
static_assert(offsetof(VersionChainHeader, count) == 32);
static_assert(offsetof(VersionChainHeader, inside) == 40);
static_assert(offsetof(VersionChainHeader, target) == 44);
static_assert(offsetof(VersionChainHeader, resets) == 48);
static_assert(offsetof(VersionChainHeader, reserved) == 52);

struct ChainEntry {
  uint64_t version;
  uint32_t next;
  uint32_t free_next;
  uint32_t length;
  uint8_t value[44];
};
static_assert(sizeof(ChainEntry) == 64);
static_assert(offsetof(ChainEntry, next) == 8);
static_assert(offsetof(ChainEntry, free_next) == 12);
static_assert(offsetof(ChainEntry, length) == 16);
static_assert(offsetof(ChainEntry, value) == 20);

class VersionChain {
 public:
  static constexpr uint64_t kTag = 0x41504D4656434E48ULL;  // "APMFVCNH"
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint32_t kRecordBytes = 48;
  static constexpr size_t kMaxValueBytes = 44;
  static constexpr uint64_t kMaxCapacity = 4'294'967'293ull;

  // Operation kinds recorded while observed.
  static constexpr uint16_t kPushEvent = 1;
  static constexpr uint16_t kReadAtEvent = 2;
  static constexpr uint16_t kCurrentEvent = 3;

  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, sizeof(ChainEntry), sizeof(VersionChainHeader));
  }
  // 0, or above kMaxCapacity: ValueError.
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);

  // A reset under way is waited for, or finished when its resetter is
  // gone, first (also by open); the handle's waits are bounded by
  // `wait_bound_ns`.
  static Result<VersionChain, ChainError> create_or_attach(std::string_view path, uint64_t capacity,
                                                           uint64_t wait_bound_ns = default_wait_bound_ns());
  static Result<VersionChain, ChainError> open(std::string_view path, uint64_t capacity,
                                               uint64_t wait_bound_ns = default_wait_bound_ns());
  // Empties the chain and rewrites it in place at `capacity` (refused as the
  // constructor refuses it); the file is never made shorter. Waits for
  // another reset under way (redoing it when its resetter is gone) and for
  // the pushes and clears inside: IoError(TimedOut), the chain as it was,
  // when a live one stays past the bound.
  static Result<VersionChain, ChainError> reset(std::string_view path, uint64_t capacity,
                                                uint64_t wait_bound_ns = default_wait_bound_ns());

  // PayloadTooLarge before anything, NonMonotonicVersion, Full;
  // IoError(TimedOut) when a reset under way stays past the bound.
  Status<ChainError> push(uint64_t version, const uint8_t* value, size_t len, WaitHost* host = nullptr) noexcept;
  // The value as it stood at `version`, or nothing before the first push.
  Result<std::optional<std::string>, ChainError> read_at(uint64_t version);
  // (version, value) of the front entry.
  Result<std::optional<std::pair<uint64_t, std::string>>, ChainError> current();
  // Empties the chain in place at its capacity, as a reset does: waits for
  // a reset or clear under way (redoing it when its resetter is gone) and
  // for the pushes inside, IoError(TimedOut), the chain as it was, when a
  // live one stays past the bound. Pushes run whole before it or after it.
  Status<ChainError> clear(WaitHost* host = nullptr) noexcept;

  uint64_t count() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  // 0 or the error number.
  int flush(bool wait) const noexcept { return file_.sync(wait); }
  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct ChainKind;
  VersionChain(RegionFile&& file, uint32_t capacity) : file_(std::move(file)), capacity_(capacity) {}
  static Result<VersionChain, ChainError> attach_after_resets(std::string_view path, uint64_t capacity, bool create,
                                                              uint64_t bound_ns);
  VersionChainHeader& header() const noexcept { return *reinterpret_cast<VersionChainHeader*>(file_.base()); }
  // Counts a push in once no reset is under way (waited for, or
  // finished); then refuses a chain whose entries this mapping does not
  // hold.
  Result<ResetGate::Inside, ChainError> enter(WaitHost* host) noexcept;
  // A read's bracket: what the resets made and the tag read before the
  // walk, and whether they still read so after it.
  struct Bracket {
    uint32_t resets = 0;
    bool laying_out = false;
  };
  Result<Bracket, ChainError> bracket_open() const noexcept;
  bool bracket_held(const Bracket& b) const noexcept;
  ChainEntry& entry(uint32_t i) const noexcept {
    return *reinterpret_cast<ChainEntry*>(file_.base() + sizeof(VersionChainHeader) + uint64_t{i} * sizeof(ChainEntry));
  }
  bool bad_index(uint32_t i) const noexcept { return i != kNone && i >= capacity_; }
  Status<ChainError> try_push(uint64_t version, const uint8_t* record) noexcept;
  // Takes an entry off the free list: its index, kNone when none is free.
  Result<uint32_t, ChainError> take_free() noexcept;
  void give_back(uint32_t e) noexcept;
  std::string value_of(ChainEntry& e) const;

  MappedSketch file_;
  uint32_t capacity_ = 1;
  ResetGate gate_;
};

struct ChainKind {
  using Handle = VersionChain;
  using Error = ChainError;
  static constexpr bool kWarm = false;

  uint32_t capacity = 1;
  uint64_t bytes = 192;

  RegionTag tag() const noexcept { return registered_tag(VersionChain::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<VersionChain, ChainError> check(RegionFile&& rf) const;
};

namespace chain_testing {
// Called by a push between taking its entry off the free list and its swap
// of the front, in the pushing thread: a test stops or kills the pusher
// there. Null: none.
void set_push_hook(void (*hook)()) noexcept;
}  // namespace chain_testing

}  // namespace qz::epochs

// The shared vec: equal-sized seqlocked elements, appended at the end and
// taken from the end, growable up to a fixed capacity, in one region file.
//
// File layout (little-endian):
//
//   offset  width  field         meaning
//        0  u32    magic         0x41505656 "APVV", written last
//        4  u32    slot_room     stride − data offset; never read
//        8  u64    capacity      slots
//       16  u64    len           published length: elements 0 .. len − 1 live
//       24  u64    reserved      slots claimed: len plus appends in flight
//                                (one below len while a pop is taking the last)
//       32  u32    stride
//       36  u32    data_offset
//       40  u32    element_size
//       44  u32    alignment     not compared on attach
//       48  u64    tag           the creator's tag; every attach repeats it
//       56  u64    pop_holder    process id of the pop or clear inside, 0
//                                when none (zero in every file at rest)
//       64  ...    zero up to the header size
//   header size    slots         seqlock.h; slot i at header + i × stride
//
// Appends name themselves in slot r's owner word (seqlock.h), then claim it
// by moving `reserved` from r to r + 1 (compare-and-swap, only while no pop
// has moved it below len), write it under its seqlock and
// publish in index order by moving `len` from r to r + 1. Pops take turns
// through `pop_holder`; a pop moves `reserved` from len to len − 1 only when
// no append is in flight (reserved = len), reads the slot, then stores
// len − 1. An append whose claim names the slot a pop is still reading waits
// for that pop's length store before it writes, and no append publishes
// while a pop is inside; so an append and a pop never share a slot. A clear
// takes its turn through `pop_holder` too, and goes in as a pop does, only
// while no append is in flight: it moves `reserved` from len to 0, then
// stores 0 into `len`; between the two no append claims (reserved is below
// len) and no pop starts. Every append lands whole before a clear (which
// waits for those in flight) or after it.
//
// Waits (an append behind earlier ones, a pop behind appends, anything
// behind a pop, a read of a slot a writer holds) spin briefly, then sleep
// through the caller's WaitHost, and end as IoError(TimedOut) when a live
// process holds the state unchanged for 5 seconds. The state a wait on the
// vec watches is len and the owner word of slot len, the oldest claim in
// flight: claims behind that one coming and going (appends that time out
// there give their claims back and claim again) are no progress. A dead process's work is
// finished by whoever waits on it: its claim completed (an unfinished copy
// published as zero bytes), its pop or half-made clear undone, its odd
// sequence stepped to even. An append that fails after its claim (a wait
// timed out) publishes nothing of its element: as the newest claim it moves
// `reserved` back, else it marks its slot Dropped and the waiters publish
// that slot as a dead process's unfinished copy (zero bytes). An append that
// finds every slot claimed waits for nothing, but it completes dead (or
// dropped) claims, oldest first, before it answers full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/arrays/errors.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/pid_lock.h"
#include "shared/services/tag_registry.h"

namespace qz::arrays {

namespace vec_testing {
// Called in the writing thread after each store an append makes (its owner
// word, its claim, its copy, its length step) and each store a clear makes
// to the header: a test stops an appender or a clearer there to see what a
// stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace vec_testing

struct SharedVecHeader {
  uint32_t magic;
  uint32_t slot_room;
  uint64_t capacity;
  uint64_t len;
  uint64_t reserved;
  uint32_t stride;
  uint32_t data_offset;
  uint32_t element_size;
  uint32_t alignment;
  uint64_t tag;
  uint64_t pop_holder;
};
static_assert(sizeof(SharedVecHeader) == 64);
static_assert(offsetof(SharedVecHeader, magic) == 0);
static_assert(offsetof(SharedVecHeader, slot_room) == 4);
static_assert(offsetof(SharedVecHeader, capacity) == 8);
static_assert(offsetof(SharedVecHeader, len) == 16);
static_assert(offsetof(SharedVecHeader, reserved) == 24);
static_assert(offsetof(SharedVecHeader, stride) == 32);
static_assert(offsetof(SharedVecHeader, data_offset) == 36);
static_assert(offsetof(SharedVecHeader, element_size) == 40);
static_assert(offsetof(SharedVecHeader, alignment) == 44);
static_assert(offsetof(SharedVecHeader, tag) == 48);
static_assert(offsetof(SharedVecHeader, pop_holder) == 56);

// What a vec or slab handle holds: the mapping and the geometry asked for,
// fixed at construction.
struct SlotFile {
  RegionFile file;
  bool read_only = false;
  uint64_t capacity = 0;
  uint64_t element_size = 0;
  uint64_t alignment = 0;
  uint64_t tag = 0;
  SlotLayout layout{};
  // How long a wait on another thread's or process's unfinished slot lasts.
  uint64_t wait_bound_ns = kDefaultWaitBoundNs;

  // Slot `index`, which the caller checked against the capacity.
  SeqlockSlot slot(uint64_t index) const noexcept {
    return SeqlockSlot(file.base() + layout.header_size + index * layout.stride, layout.data_offset, element_size,
                       !read_only, wait_bound_ns);
  }
};

// The geometry a request asks for, with the file length; nothing when the
// rule refuses it or the length does not fit a signed 64-bit value.
struct SlotGeometry {
  uint64_t capacity = 0;
  uint64_t element_size = 0;
  uint64_t alignment = 0;
  uint64_t tag = 0;
  SlotLayout layout{};
  uint64_t length = 0;
};
std::optional<SlotGeometry> slot_geometry(uint64_t capacity, uint64_t element_size, uint64_t alignment,
                                          uint64_t tag) noexcept;

class SharedVec {
 public:
  static constexpr uint32_t kMagic = 0x41505656;

  // Creates the file through the region-file road or attaches to it. A
  // geometry the rule refuses (capacity 0 included): LayoutMismatch before
  // the file system is touched; a short file: IoError(InvalidData).
  // `wait_bound_ns` bounds every wait on another's unfinished work (then
  // IoError(TimedOut)), the road's included.
  static Result<SharedVec, SharedVecError> create_or_attach(std::string_view path, uint64_t capacity,
                                                            uint64_t element_size, uint64_t alignment,
                                                            uint64_t tag,
                                                            uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches only: a missing file is IoError(NotFound), a short one or one
  // made with another geometry LayoutMismatch.
  static Result<SharedVec, SharedVecError> open(std::string_view path, uint64_t capacity, uint64_t element_size,
                                                uint64_t alignment, uint64_t tag,
                                                uint64_t wait_bound_ns = default_wait_bound_ns());

  // A set's list: a vec whose caller has checked the header itself (its own
  // attach rule) and that behaves as a vec with three differences. The top
  // bit of `reserved` is its seal: once seal() sets it, every append answers
  // Sealed. A claim whose process died before its copy ended is published
  // as a hole (owner word Act::Hole) instead of as zero bytes: readers tell
  // it from an element with is_hole(). Its clear waits for the appends in
  // flight and never meets one halfway (clear_list).
  static SharedVec adopt_set_list(RegionFile&& file, const SlotGeometry& g, uint64_t wait_bound_ns);
  static constexpr uint64_t kSealBit = uint64_t{1} << 63;

  // The header template of a geometry: every field but len and reserved.
  static void layout(const SlotGeometry& g, uint8_t* base) noexcept;
  // The attach test: magic, capacity, stride, data offset, element size and
  // tag equal to the request, len and reserved within the capacity; then,
  // for a writable handle, unless a live pop or clear is inside, reserved
  // raised to len (under the pop word). A mismatch releases the file and
  // answers LayoutMismatch.
  static Result<SharedVec, SharedVecError> check_header(RegionFile&& file, const SlotGeometry& g, bool read_only);

  // Appends; the new element's index, or nothing when the vec is full:
  // every slot claimed, once the claims of processes that died are
  // published (so len is the capacity unless live appends are in flight).
  Result<std::optional<uint64_t>, SharedVecError> push(const uint8_t* data, size_t size, WaitHost* host = nullptr);
  // Takes the last element into `out` (element_size bytes); false when empty.
  Result<bool, SharedVecError> pop(uint8_t* out, WaitHost* host = nullptr);
  // Reads element `index` into `out`; false when it is not below len.
  Result<bool, SharedVecError> get(uint64_t index, uint8_t* out, WaitHost* host = nullptr) const;
  // Overwrites a live element: ReadOnly, PayloadTooLarge, OutOfBounds in order.
  Status<SharedVecError> set(uint64_t index, const uint8_t* data, size_t size, WaitHost* host = nullptr);
  // Reads up to `count` elements from `start` into `out`, stopping at the
  // first index not below len; answers how many.
  Result<uint64_t, SharedVecError> read_range(uint64_t start, uint64_t count, uint8_t* out,
                                              WaitHost* host = nullptr) const;
  // Writes `count` elements from `data`, stopping at the first index not
  // below len; answers how many.
  Result<uint64_t, SharedVecError> write_range(uint64_t start, const uint8_t* data, uint64_t count,
                                               WaitHost* host = nullptr);
  // Length to zero; the slots keep their bytes. Takes its turn with the
  // pops and waits for the appends in flight (a dead appender's claim
  // finished first): IoError(TimedOut), with nothing cleared, when a live
  // pop or append holds it past the bound. A clear whose process died
  // inside is undone whole by the next that waits or attaches.
  Status<SharedVecError> clear(WaitHost* host = nullptr);

  // ---- a set's list only (adopt_set_list)

  // Closes the list to appends: sequentially consistent with the claims, so
  // a claim either went in before it (and settle_claims waits for it) or
  // answers Sealed.
  void seal() noexcept;
  // Opens it again (a move that gave up, or whose mover died before it
  // switched).
  void unseal() noexcept;
  bool sealed() const noexcept;
  // Waits until every claim taken so far is published (a dead claimer's as
  // a hole) and a clear between its two stores has made its second (a dead
  // clearer's finished): then len is what the list holds. IoError(TimedOut)
  // when a live one holds it past the bound.
  Status<SharedVecError> settle_claims(WaitHost* host) noexcept;
  // Waits until no append is in flight, then takes `reserved` and `len` to
  // 0 (reserved first, by compare-and-swap, so that no claim is lost
  // between the two); Sealed when the list is sealed.
  Status<SharedVecError> clear_list(WaitHost* host) noexcept;
  // Reads element `index` (below a published length the caller loaded) into
  // `out`; false for a hole.
  Result<bool, SharedVecError> read_member(uint64_t index, uint8_t* out, WaitHost* host) const noexcept;
  Status<SharedVecError> flush() const;

  // The published length (acquire); LayoutMismatch when it reads above the
  // capacity.
  Result<uint64_t, SharedVecError> len() const noexcept;
  // The slots claimed, for tests and diagnostics (acquire).
  uint64_t reserved() const noexcept;

  uint64_t capacity() const noexcept { return f_.capacity; }
  uint64_t element_size() const noexcept { return f_.element_size; }
  bool writable() const noexcept { return !f_.read_only; }
  const SlotFile& file() const noexcept { return f_; }

 private:
  explicit SharedVec(SlotFile&& f, bool set_list = false) noexcept : f_(std::move(f)), set_list_(set_list) {}
  SharedVecHeader* header() const noexcept { return reinterpret_cast<SharedVecHeader*>(f_.file.base()); }
  std::atomic_ref<uint64_t> len_word() const noexcept { return shared_word(header()->len); }
  std::atomic_ref<uint64_t> reserved_word() const noexcept { return shared_word(header()->reserved); }

  // Element `index` while it is below len (looked at again inside the
  // slot's turn): true once read or overwritten, false when it is not live.
  bool live(uint64_t index) const noexcept;
  Result<bool, SharedVecError> read_live(uint64_t index, uint8_t* out, WaitHost* host) const;
  Result<bool, SharedVecError> write_live(uint64_t index, const uint8_t* data, WaitHost* host);
  // One look at a wait on slot `len_seen` (the oldest claim in flight):
  // finishes and publishes it when its claimer is dead or gave it up.
  void help_claim(uint64_t len_seen, WaitHost* host) noexcept;
  // A push that failed after claiming slot r (its owner word `claim` or
  // `done`) gives the claim up: back to free when it is the newest claim,
  // else marked Dropped, for the waiters to publish holding no element.
  void withdraw(uint64_t r, uint32_t claim, uint32_t done) noexcept;
  // A pop or clear whose process died inside: undone when it had not
  // stored its length, a pop finished when an append already claimed its
  // slot. Reserved below len with no pop or clear inside (what a clear of
  // an earlier release left beside an append) is raised back to len.
  void recover_pop() noexcept;
  // The mending itself, by the holder of the pop word: reserved below len
  // raised back to it; with `holder_died` (the word taken from the dead),
  // a pop whose slot an append claimed is finished.
  void mend_pop(bool holder_died) noexcept;
  // What a waiter finishes for a process that died inside: its pop, its
  // claim, a set's list's clear.
  void recover(uint64_t len, uint64_t reserved, WaitHost* host) noexcept;
  // What a wait last saw of the work it waits behind: len, and the owner
  // word of slot len (0 past the capacity).
  struct WaitMark {
    uint64_t len = ~0ull;
    uint32_t front = 0;
  };
  uint32_t front_word(uint64_t len) const noexcept;
  // One pause of a wait on (len, reserved): the bound starts again only when
  // len or slot len's owner word moved; dead processes' work is recovered
  // once the state has held, and once more before the bound ends the wait.
  bool wait_step(Patience& patience, uint64_t len, uint64_t reserved, WaitMark& mark, WaitHost* host) noexcept;
  // Pops and clears take turns through this pid lock word.
  PidLockWord<uint64_t> pop_lock() const noexcept { return PidLockWord<uint64_t>(&header()->pop_holder); }
  // Publishes claim r once every earlier claim is published; the owner
  // word goes from `done_word` back to 0 unless `keep_word` (a hole).
  bool publish(uint64_t r, uint32_t done_word, WaitHost* host, bool keep_word = false) noexcept;
  // A set's list whose reserved count fell below len: a clear between its
  // two steps; finished once the state has held (its clearer may be dead).
  void help_clear(uint64_t len_seen, uint64_t reserved_seen) noexcept;

  SlotFile f_;
  bool set_list_ = false;
};

// The vec as a header kind of the region-file road.
struct SharedVecKind {
  using Handle = SharedVec;
  using Error = SharedVecError;
  static constexpr bool kWarm = false;

  SlotGeometry geometry;

  RegionTag tag() const noexcept { return registered_tag(SharedVec::kMagic).region_tag(); }
  uint64_t size() const noexcept { return geometry.length; }
  void init(uint8_t* base) const noexcept { SharedVec::layout(geometry, base); }
  Result<SharedVec, SharedVecError> check(RegionFile&& rf) const {
    return SharedVec::check_header(std::move(rf), geometry, false);
  }
  // On the create road a short file prints as the I/O failure it is.
  SharedVecError from_io_failure(const IoFailure& f) const { return SharedVecError::io(f.kind()); }
};

}  // namespace qz::arrays

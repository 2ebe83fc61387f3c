// A uniform sample of a stream (Algorithm R) in one mapped file: a fixed
// number of 64-byte slots, each holding a value of up to 52 bytes under a
// sequence word.
//
// Writers of one slot exclude each other: a writer claims the slot with one
// 64-bit compare-and-swap over its sequence word and the owner word beside it,
// from {even, generation} to {odd, its pid}, and gives it back with one store
// of {even + 2, the generation of its value}. A writer that finds the slot
// held by a live writer does not wait: its offer is not kept (an outcome the
// interleaving allowed anyway). A slot held under a dead pid is taken over by
// the next writer. Readers wait a bounded time on a held slot and leave it
// out rather than spin. A slot's sequence is 0 only until its first write (a
// release skips 0 as the word wraps): a reader leaves such a slot out, since
// an offer counts in `seen` before it claims its slot.
//
// Generations. reset() steps the generation before it sets `seen` back to
// 0, and an offer reads the generation after it has taken its positions: a
// value is dated with the generation of the sample it was offered to, and a
// snapshot reads only the slots dated with the current one. An offer that
// overlaps a reset may count on either side of it; one made before a reset
// began never shows after it, and one made after it ended never counts
// before it. A writer never overwrites a value of a later generation.
//
// Positions. While the sample fills (`seen` below the capacity), a run of
// offers takes at most kFillRun positions at a time: a writer killed
// between taking its positions and writing them leaves at most that many
// slots unwritten, which later offers replace as they draw them. Past the
// fill, a run takes its positions at once; a killed writer's positions
// there are offers lost, and no slot is left empty but the one it held.
//
// File, little-endian, 64 + 64 C bytes:
//   0   u64 tag "APRSMPL1"
//   8   u32 capacity (low 32 bits)   12  u32 item size, 56
//   16  u64 seen
//   24  u32 generation: +1 by each reset (0 in a file made before resets
//       stepped it, whose values are all dated 0)
//   28  zeros to 64
//   64 + 64 k   slot k: u32 sequence, u32 owner pid while held (the
//               sequence odd), else the generation of its value; u32
//               length, 52 bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/sketches/errors.h"
#include "shared/services/layout.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/item_view.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz {

struct ReservoirHeader {
  uint64_t tag;
  uint32_t capacity;
  uint32_t item_size;
  uint64_t seen;
  uint32_t generation;
  uint8_t zero[36];
};
static_assert(sizeof(ReservoirHeader) == 64);
static_assert(offsetof(ReservoirHeader, capacity) == 8);
static_assert(offsetof(ReservoirHeader, item_size) == 12);
static_assert(offsetof(ReservoirHeader, seen) == 16);
static_assert(offsetof(ReservoirHeader, generation) == 24);

struct ReservoirSlot {
  // Low half: the sequence word; high half: the writer's pid while the
  // sequence is odd, the value's generation while it is even.
  uint64_t claim;
  uint32_t length;
  uint8_t bytes[52];
};
static_assert(sizeof(ReservoirSlot) == 64);
static_assert(offsetof(ReservoirSlot, length) == 8);
static_assert(offsetof(ReservoirSlot, bytes) == 12);

class Reservoir {
 public:
  static constexpr uint64_t kTag = 0x415052534D504C31ULL;  // "APRSMPL1"
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint32_t kItemSize = 56;
  static constexpr size_t kMaxValueBytes = 52;
  // The most positions one run takes while the sample fills.
  static constexpr uint64_t kFillRun = 16;

  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, sizeof(ReservoirSlot), kHeaderSize);
  }

  // The constructor refuses a capacity of 0 before calling this.
  static Result<Reservoir, ReservoirError> create_or_attach(std::string_view path, uint64_t capacity);
  static Result<Reservoir, ReservoirError> open(std::string_view path, uint64_t capacity);

  // The slot the value went to, or nothing when it was not kept; a value of
  // more than 52 bytes is PayloadTooLarge and changes nothing.
  Result<std::optional<uint64_t>, ReservoirError> record(const uint8_t* value, size_t len) noexcept;
  // Offers each value in order; answers how many were kept, or stops at the
  // first value too long (those before it stay offered): (kept, failed at).
  struct Offered {
    uint64_t kept = 0;
    std::optional<size_t> too_long;  // index of the value refused
  };
  Offered record_many(const ItemView* values, size_t n) noexcept;
  // The offers of record_many for values the caller hands over only when they
  // are kept: `n` values of at most 52 bytes each (the caller has checked),
  // offered in order, value i answered by value_of(context, i). Most offers
  // of a long stream are refused after one draw and one division and never
  // look at their value. Answers how many were kept.
  using ValueOf = ItemView (*)(const void* context, size_t i) noexcept;
  uint64_t offer_run(size_t n, ValueOf value_of, const void* context) noexcept;

  // The same offers split in two, so that a caller can check each value (a
  // Python object's type and length) in the loop that draws its slot: the
  // checks wait on memory and the draws on the generator, and in one loop
  // they overlap. Draws are made for the positions `seen` shows when the
  // run starts; nothing is offered until commit(), and a run given up
  // before it changes nothing, the thread's generator included.
  // One step of xorshift64 (shifts 13, 7, 17).
  static uint64_t xorshift_step(uint64_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }

  static constexpr uint64_t kNotKept = UINT64_MAX;
  // The slot of the offer at `position`: the position itself while the
  // sample fills, then a draw from `x` that keeps it with probability
  // capacity / (position + 1); kNotKept when it is not kept.
  static uint64_t slot_for(uint64_t position, uint64_t capacity, uint64_t& x) noexcept {
    if (position < capacity) return position;
    x = xorshift_step(x);
    const uint64_t k = position == UINT64_MAX ? x : x % (position + 1);
    return k < capacity ? k : kNotKept;
  }
  class Draws {
   public:
    explicit Draws(const Reservoir& r) noexcept;
    // The slot of the next value of the run, or kNotKept.
    uint64_t next() noexcept { return slot_for(first_ + count_++, capacity_, x_); }

   private:
    friend class Reservoir;
    // The generator's state after the draws of the first `count` values.
    uint64_t state_after(uint64_t count) const noexcept;
    uint64_t first_, capacity_, start_state_, x_;
    uint64_t count_ = 0;
  };
  // A value the draws kept: its index in the run and its slot.
  struct Pick {
    size_t index;
    uint64_t slot;
  };
  // Offers the first `n` values drawn (n at most the draws made): takes
  // their positions, run by run; from the first run that another offer (or
  // a reset) moved off the positions drawn for, draws again for the
  // positions taken; writes the values picked (value_of as for offer_run)
  // and moves the thread's generator on. Answers how many were kept.
  uint64_t commit(Draws& draws, size_t n, std::vector<Pick>& picks, ValueOf value_of, const void* context) noexcept;

  // The kept values, slot 0 first, each read whole; a slot never written yet
  // (its offer still on the way to it) is left out, and so is one still held
  // by a dead or stuck writer after a bounded wait.
  std::vector<std::string> snapshot();
  // min(capacity, seen).
  uint64_t kept_count() noexcept;
  uint64_t seen() const noexcept;
  void reset() noexcept;
  Status<ReservoirError> flush(bool wait) const noexcept;

  uint64_t capacity() const noexcept { return capacity_; }
  sidecar::Observable& observable() noexcept { return file_.observable(); }

  // The calling thread's generator: xorshift64 seeded from the wall clock on
  // its first draw.
  static uint64_t next_random() noexcept;

 private:
  friend struct ReservoirKind;
  Reservoir(RegionFile&& file, uint64_t capacity) : file_(std::move(file)), capacity_(capacity) {}
  ReservoirSlot& slot(uint64_t k) const noexcept {
    return *reinterpret_cast<ReservoirSlot*>(file_.base() + kHeaderSize + k * sizeof(ReservoirSlot));
  }
  // Positions first .. first + count - 1, taken for values offered to the
  // sample of `generation`.
  struct Run {
    uint64_t first;
    uint64_t count;
    uint32_t generation;
  };
  // Takes the positions of at most `most` offers: kFillRun at most while
  // the sample fills, else all of them.
  Run take_run(uint64_t most) noexcept;
  // Offers values [from, from + run.count) at the run's positions, drawing
  // from `x`; answers how many were kept.
  uint64_t place_run(const Run& run, size_t from, uint64_t& x, ValueOf value_of, const void* context) noexcept;
  // Offers values [from, n) run by run; answers how many were kept.
  uint64_t offer_runs(size_t from, size_t n, uint64_t& x, ValueOf value_of, const void* context) noexcept;
  bool write_slot(uint64_t k, const uint8_t* value, size_t len, uint32_t generation) noexcept;
  bool read_slot(uint64_t k, std::string& out, uint32_t generation) const noexcept;

  MappedSketch file_;
  uint64_t capacity_ = 1;
};

struct ReservoirKind {
  using Handle = Reservoir;
  using Error = ReservoirError;
  static constexpr bool kWarm = true;

  uint64_t capacity = 1;
  uint64_t bytes = 128;

  RegionTag tag() const noexcept { return registered_tag(Reservoir::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<Reservoir, ReservoirError> check(RegionFile&& rf) const;
};

}  // namespace qz

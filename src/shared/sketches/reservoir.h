// A uniform sample of a stream (Algorithm R) in one mapped file: a fixed
// number of 64-byte slots, each holding a value of up to 52 bytes under a
// sequence word.
//
// Writers of one slot exclude each other: a writer claims the slot with one
// 64-bit compare-and-swap over its sequence word and the owner word beside it,
// from {even, 0} to {odd, its pid}, and gives it back with one store of
// {even + 2, 0}. A writer that finds the slot held by a live writer does not
// wait: its offer is not kept (an outcome the interleaving allowed anyway).
// A slot held under a dead pid is taken over by the next writer. Readers
// wait a bounded time on a held slot and leave it out rather than spin. A
// slot's sequence is 0 only until its first write (a release skips 0 as the
// word wraps): a reader leaves such a slot out, since an offer counts in
// `seen` before it claims its slot.
//
// File, little-endian, 64 + 64 C bytes:
//   0   u64 tag "APRSMPL1"
//   8   u32 capacity (low 32 bits)   12  u32 item size, 56
//   16  u64 seen
//   24  zeros to 64
//   64 + 64 k   slot k: u32 sequence, u32 owner pid, u32 length, 52 bytes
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
  uint8_t zero[40];
};
static_assert(sizeof(ReservoirHeader) == 64);
static_assert(offsetof(ReservoirHeader, capacity) == 8);
static_assert(offsetof(ReservoirHeader, item_size) == 12);
static_assert(offsetof(ReservoirHeader, seen) == 16);

struct ReservoirSlot {
  uint64_t claim;  // low half: the sequence word; high half: the writer's pid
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
  static constexpr uint64_t kNotKept = UINT64_MAX;
  class Draws {
   public:
    explicit Draws(const Reservoir& r) noexcept;
    // The slot of the next value of the run, or kNotKept.
    uint64_t next() noexcept {
      const uint64_t position = first_ + count_++;
      if (position < capacity_) return position;
      x_ = xorshift_step(x_);
      const uint64_t k = position == UINT64_MAX ? x_ : x_ % (position + 1);
      return k < capacity_ ? k : kNotKept;
    }

   private:
    friend class Reservoir;
    uint64_t first_, capacity_, start_state_, x_;
    uint64_t count_ = 0;
  };
  // A value the draws kept: its index in the run and its slot.
  struct Pick {
    size_t index;
    uint64_t slot;
  };
  // Offers the first `n` values drawn (n at most the draws made): takes
  // their positions, draws again when another offer moved `seen` since the
  // run started, writes the values picked (value_of as for offer_run) and
  // moves the thread's generator on. Answers how many were kept.
  uint64_t commit(Draws& draws, size_t n, std::vector<Pick>& picks, ValueOf value_of, const void* context) noexcept;

  // One step of xorshift64 (shifts 13, 7, 17).
  static uint64_t xorshift_step(uint64_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }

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
  uint64_t take_positions(uint64_t count) noexcept;
  // The calling thread's generator, looked up once per call.
  struct Draw {
    void* generator;
    uint64_t next() const noexcept;
  };
  std::optional<uint64_t> place(uint64_t n, const uint8_t* value, size_t len, Draw draw) noexcept;
  bool write_slot(uint64_t k, const uint8_t* value, size_t len) noexcept;
  bool read_slot(uint64_t k, std::string& out) const noexcept;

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

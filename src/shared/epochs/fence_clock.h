// A hybrid logical clock shared between processes: a fixed number of
// participant slots in one file, each advancing its own reading, and a shared
// clock word, the latest wall-clock time any step has read.
//
// A reading is (physical_us, logical): microseconds of wall-clock time, and a
// counter ordering events that share a microsecond. Every tick or merge of a
// slot makes its reading strictly greater (physical first, logical on a tie)
// whatever the wall clock does; a merge also leaves it above the reading
// merged in. A logical part that would pass 2^64 - 1 carries into the
// physical part; a reading that cannot grow at all is refused.
//
// There is no lock: a slot is taken by one compare-and-swap of its pid, the
// shared clock only rises (fetch-maximum), every other change is a release
// store read with acquire. One participant's slot is advanced by one thread
// at a time; a reader of another slot may pair the physical part of one step
// with the logical part of the previous.
//
// File, little-endian, 64 + 64 C bytes:
//   header   0  u64 tag "APUFCLK0"    8  u64 capacity
//           40  u64 shared clock (microseconds since the Unix epoch)
//   slot i at 64 + 64 i:
//            0  u32 pid (0: free)     8  u64 physical_us    16  u64 logical
//           24  u64 last wall (the wall value of its last step; written only)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/epochs/errors.h"
#include "shared/services/layout.h"
#include "shared/services/tag_registry.h"
#include "shared/sketches/mapped_sketch.h"

namespace qz::epochs {

struct FenceClockHeader {
  uint64_t tag;
  uint64_t capacity;
  uint8_t reserved0[24];
  uint64_t shared_clock;
  uint8_t reserved1[16];
};
static_assert(sizeof(FenceClockHeader) == 64);
static_assert(offsetof(FenceClockHeader, capacity) == 8);
static_assert(offsetof(FenceClockHeader, shared_clock) == 40);

struct FenceSlot {
  uint32_t pid;
  uint32_t reserved0;
  uint64_t physical_us;
  uint64_t logical;
  uint64_t last_wall;
  uint8_t reserved1[32];
};
static_assert(sizeof(FenceSlot) == 64);
static_assert(offsetof(FenceSlot, physical_us) == 8);
static_assert(offsetof(FenceSlot, logical) == 16);
static_assert(offsetof(FenceSlot, last_wall) == 24);

struct Reading {
  uint64_t physical_us = 0;
  uint64_t logical = 0;
  bool operator==(const Reading&) const = default;
};

class FenceClock {
 public:
  static constexpr uint64_t kTag = 0x41505546434C4B30ULL;  // "APUFCLK0"
  static constexpr uint32_t kEmptyPid = 0;

  // Operation kinds recorded while observed.
  static constexpr uint16_t kTickEvent = 1;
  static constexpr uint16_t kMergeEvent = 2;
  static constexpr uint16_t kGetLocalEvent = 3;
  static constexpr uint16_t kFenceEvent = 4;

  static std::optional<uint64_t> file_bytes(uint64_t capacity) noexcept {
    return checked_length(capacity, sizeof(FenceSlot), sizeof(FenceClockHeader));
  }
  static std::optional<Refusal> refuse_capacity(uint64_t capacity);

  // Both start the process's cached clock first.
  static Result<FenceClock, FenceClockError> create_or_attach(std::string_view path, uint64_t capacity);
  static Result<FenceClock, FenceClockError> open(std::string_view path, uint64_t capacity);

  static std::optional<Refusal> refuse_pid(uint32_t pid);
  // The first free slot, taken for `pid`; Full when none is free. No
  // liveness test is made: a dead participant's slot stays taken.
  Result<uint64_t, FenceClockError> register_slot(uint32_t pid) noexcept;
  // A slot at or past the capacity is ignored.
  void unregister(uint64_t slot) noexcept;

  // Refused: a slot at or past the capacity (ValueError), a reading that
  // cannot grow (OverflowError).
  Result<Reading, Refusal> tick(uint64_t slot) noexcept;
  Result<Reading, Refusal> merge(uint64_t slot, Reading remote) noexcept;
  Result<Reading, Refusal> get_local(uint64_t slot) noexcept;
  // The greatest reading over registered slots; (0, 0) when none is.
  Reading global_fence() noexcept;

  uint64_t shared_clock_us() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  sidecar::Observable& observable() noexcept { return file_.observable(); }

 private:
  friend struct FenceClockKind;
  FenceClock(RegionFile&& file, uint64_t capacity) : file_(std::move(file)), capacity_(capacity) {}
  FenceClockHeader& header() const noexcept { return *reinterpret_cast<FenceClockHeader*>(file_.base()); }
  FenceSlot& slot(uint64_t i) const noexcept {
    return *reinterpret_cast<FenceSlot*>(file_.base() + sizeof(FenceClockHeader) + i * sizeof(FenceSlot));
  }
  std::optional<Refusal> refuse_slot(uint64_t slot) const;
  // max(shared clock, the cached wall clock), raising the shared clock.
  uint64_t wall_value() noexcept;
  void store(FenceSlot& s, Reading r, uint64_t wall) noexcept;

  MappedSketch file_;
  uint64_t capacity_ = 1;
};

struct FenceClockKind {
  using Handle = FenceClock;
  using Error = FenceClockError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 1;
  uint64_t bytes = 128;

  RegionTag tag() const noexcept { return registered_tag(FenceClock::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<FenceClock, FenceClockError> check(RegionFile&& rf) const;
};

}  // namespace qz::epochs

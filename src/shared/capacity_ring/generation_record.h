// The generation record of a capacity ring: one small file beside the ring's
// path, P + ".cap.gen.bin", that every handle in every process reads to know
// which backing sends go to and which superseded backings still drain.
//
// Layout (69,824 bytes; little-endian; every word read and written
// atomically):
//
//   offset  width            field             meaning
//        0  u64              magic             kTag
//        8  u64              first_capacity    names the first backing P.cap_{c}.bin
//       16  u64              morph_count       +1 by every installed morph; picks the
//                                              live table (morph_count % 2)
//       24  u64              next_generation   taken (+1) by every later backing's build
//       32  u64              lock              the writer's pid, 0 when free
//       40  u64              removing          1 once the ring's last holder began to
//                                              remove its files, 0 before
//       48  u64              owner             kBackingOwner: every backing's peer
//                                              directory this ring builds names it;
//                                              0 in a record of the previous release,
//                                              whose backings name no owner
//       56  u64              reserved
//       64  2 × Table        tables            the live one and the one a writer fills
//     4288  4096 × Pin       pins              a sending producer's morph count
//
//   Table (2,112 bytes): u32 count (superseded entries, at most 64), u32 and
//   3 × u64 reserved, the current Entry, then 64 superseded Entries oldest
//   first.
//   Entry (32 bytes): capacity, generation (kFirstGeneration for the first
//   backing), retired_at (the morph count that superseded it), reserved.
//   Pin (16 bytes): at (morph count + 1 while a send is under way, else 0),
//   pid (the sender's process).
//
// Writing: under the lock a writer fills the table the live count does not
// pick, then publishes it with one store of morph_count + 1. A writer killed
// at any point leaves the live table whole; whoever takes its lock over goes
// on from it. Readers copy the live table and read the count again: a copy
// made while the count stayed put is whole (a writer only ever rewrites the
// table a reader may hold after it has moved the count past it).
//
// Removal: the last holder of the ring (under its exclusive hold on the ring
// and the record's own exclusive flock) stores 1 into `removing`, removes
// every other file of the ring, and the record last. A holder killed part way
// leaves the record saying so: the next open finishes the removal
// (ring_files.h) before it looks at any other file of the path. Files of the
// earlier release hold 0 there.
//
// Pins: a producer stores its count in its pin, reads the count again and
// only then sends; a receiver leaves a superseded backing behind only once no
// pin names a count from before that backing was superseded, so a send that
// began before a morph can no longer land in a backing readers moved past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/ring/errors.h"
#include "shared/ring/op_pins.h"
#include "shared/ring/peer_directory.h"
#include "shared/services/backing.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz {

inline constexpr uint64_t kFirstGeneration = ~uint64_t{0};
// The owner a capacity ring's backings' peer directories name (CAPR).
inline constexpr uint32_t kCapacityBackingOwner = 0x43415052;
inline constexpr uint32_t kMaxSuperseded = 64;

struct GenerationEntry {
  uint64_t capacity;
  uint64_t generation;
  uint64_t retired_at;
  uint64_t reserved;
};
static_assert(sizeof(GenerationEntry) == 32);

struct GenerationTable {
  uint32_t count;
  uint32_t reserved0;
  uint64_t reserved1[3];
  GenerationEntry current;
  GenerationEntry superseded[kMaxSuperseded];
};
static_assert(sizeof(GenerationTable) == 2112);
static_assert(offsetof(GenerationTable, current) == 32);
static_assert(offsetof(GenerationTable, superseded) == 64);

using SendPin = OpPin;

struct GenerationFile {
  uint64_t magic;
  uint64_t first_capacity;
  uint64_t morph_count;
  uint64_t next_generation;
  uint64_t lock;
  uint64_t removing;
  uint64_t owner;
  uint64_t reserved;
  GenerationTable tables[2];
  SendPin pins[kMaxProducerIds];
};
static_assert(sizeof(GenerationFile) == 69824);
static_assert(offsetof(GenerationFile, first_capacity) == 8);
static_assert(offsetof(GenerationFile, morph_count) == 16);
static_assert(offsetof(GenerationFile, next_generation) == 24);
static_assert(offsetof(GenerationFile, lock) == 32);
static_assert(offsetof(GenerationFile, removing) == 40);
static_assert(offsetof(GenerationFile, owner) == 48);
static_assert(offsetof(GenerationFile, tables) == 64);
static_assert(offsetof(GenerationFile, pins) == 4288);

// One backing as the record names it.
struct BackingEntry {
  uint64_t capacity = 0;
  uint64_t generation = kFirstGeneration;
  uint64_t retired_at = 0;
  bool operator==(const BackingEntry&) const = default;
  bool same_backing(const BackingEntry& o) const noexcept {
    return capacity == o.capacity && generation == o.generation;
  }
};

// A whole, checked copy of the live table.
struct RecordView {
  uint64_t morph_count = 0;
  BackingEntry current;
  std::vector<BackingEntry> superseded;  // oldest first, at most 64
};

class GenerationRecord {
 public:
  static constexpr uint64_t kTag = 0x43415047454E5331;  // CAPGENS1
  static constexpr uint64_t kSize = sizeof(GenerationFile);

  // The record's first words as its file holds them, read without mapping
  // it (no symbolic link followed): none when there is no record at the
  // path, or the file there is no record.
  struct Head {
    uint64_t first_capacity = 0;
    uint64_t next_generation = 0;
    uint64_t removing = 0;  // 0 or 1; any other value is damage
    bool owned = false;     // the ring's backings name it as their owner
  };
  static std::optional<Head> read_head(const std::string& record_path);

  // ring_path + ".cap.gen.bin", built (first backing of `first_capacity`
  // current, nothing superseded) or attached as it is. `wait_bound_ns`
  // bounds the road's wait and the lock's.
  static Result<GenerationRecord, AdaptiveRingError> create_or_attach(
      std::string_view ring_path, uint64_t first_capacity, uint64_t wait_bound_ns = default_wait_bound_ns());
  // The record attached as it is, nothing created: IoError(NotFound) when
  // there is none.
  static Result<GenerationRecord, AdaptiveRingError> attach(std::string_view ring_path,
                                                            uint64_t wait_bound_ns = default_wait_bound_ns());
  static std::string record_path(std::string_view ring_path);
  // Whether a capacity read from the record is one a backing can have: a
  // power of two of at least two whose ring fits a file. Any other is damage.
  static bool sound_capacity(uint64_t capacity) noexcept;
  // The base name of a backing: P.cap_{c}.bin, or P.cap_{c}_g{g}.bin.
  static std::string backing_base(std::string_view ring_path, uint64_t capacity, uint64_t generation);

  // Acquire: a count seen brings the table it published.
  uint64_t morph_count() const noexcept;
  // The live table, copied whole and checked: more than 64 entries, a
  // capacity no backing can have, or a generation number never handed out
  // is LayoutMismatch.
  Result<RecordView, AdaptiveRingError> read() const;
  uint64_t take_generation_number() noexcept;
  // How many generation numbers were drawn: every later backing's is below.
  uint64_t next_generation() const noexcept;
  uint64_t first_capacity() const noexcept;
  // Whether the ring's backings name it as their owner (a record of this
  // release); a record of the previous release says no, and its backings'
  // directories name none.
  bool owned_backings() const noexcept;
  uint64_t wait_bound_ns() const noexcept { return wait_bound_ns_; }
  // Whether the record path of the ring at `ring_path` still names the file
  // mapped here (a last holder removes it, and a constructor may build
  // another).
  bool still_named(std::string_view ring_path) const noexcept;

  // ---- removal by the ring's last holder
  // Sequentially consistent: stored before the first file goes.
  void mark_removing() noexcept;
  // Takes back a mark that turned out to stand beside a handle holding the
  // ring; only under the record's exclusive flock, by the one that marked.
  void clear_removing() noexcept;
  bool removing() const noexcept;

  // ---- the writer's lock, a pid lock word: a holder found dead is taken
  // over (it left the live table whole: nothing to repair); a live one held
  // past the wait bound is IoError(TimedOut).
  Status<AdaptiveRingError> lock();
  void unlock() noexcept;
  // Under the lock: publishes `next` (its count is ignored) as the live
  // table and answers the new count.
  uint64_t install(const RecordView& next) noexcept;

  // ---- pins of producer ids below 4096
  void pin(uint64_t producer, uint64_t count) noexcept;
  void unpin(uint64_t producer) noexcept;
  // True when no pin names a count below `retired_at` (a pin of a process
  // that is gone is cleared on the way). `from` is where the scan starts and
  // is left where it stopped.
  bool pins_clear_before(uint64_t retired_at, uint32_t* from) noexcept;
  // The lowest count a send under way is pinned at (UINT64_MAX when none
  // is): a backing superseded at a count not above it can take no more
  // sends. Pins of processes that are gone are cleared on the way.
  uint64_t lowest_pin() noexcept;

  GenerationFile* file() const noexcept { return reinterpret_cast<GenerationFile*>(backing_.base()); }

  GenerationRecord(GenerationRecord&&) noexcept = default;
  GenerationRecord& operator=(GenerationRecord&&) noexcept = default;

 private:
  friend struct GenerationRecordKind;
  explicit GenerationRecord(RingBacking&& backing) noexcept : backing_(std::move(backing)) {}
  RingBacking backing_;
  uint64_t wait_bound_ns_ = kDefaultWaitBoundNs;
};

struct GenerationRecordKind {
  using Handle = GenerationRecord;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = false;
  uint64_t first_capacity;

  RegionTag tag() const noexcept { return registered_tag(GenerationRecord::kTag).region_tag(); }
  uint64_t size() const noexcept { return GenerationRecord::kSize; }
  void init(uint8_t* base) const noexcept;
  Result<GenerationRecord, AdaptiveRingError> check(RegionFile&& rf) const;
};

}  // namespace qz

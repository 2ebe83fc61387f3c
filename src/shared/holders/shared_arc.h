// A shared value counted by its holders: a fixed-size byte value in one
// region file that several processes hold at once. Every handle is a holder
// with a slot in the file; the file goes with the last holder, unless that
// holder asked for it to stay.
//
// File (little-endian), 64 + 64 × max_holders + value_bytes bytes, at the
// path itself:
//   0   u64  tag "SHAREDAR"
//   8   u64  max_holders
//   16  u64  value_bytes
//   24  u32  the value's sequence word   } this code's own use of reserved
//   28  u32  the value's owner word      } bytes (arrays/seqlock.h)
//   32  32 bytes reserved, zero
//   64  max_holders HolderSlots: 0 free, all ones being claimed, 1 held
//   64 + 64 × max_holders  the value
//
// Who is last is decided by the kernel's file locks (services/last_holder.h):
// each handle holds a shared lock on a descriptor of its own, and a handle
// that lets go and is granted the exclusive lock at once removes the file. A
// process that dies gives its lock back with it, so a crashed holder never
// keeps the file for ever, though a file whose only holder died stays until
// a process opens the path and lets go (it cannot be told from one a
// keep_on_last holder left). The holder slots count the holders (a dead one
// until its slot is reaped) and bound them: a full table reaps the slots of
// gone processes once before it refuses.
//
// A handle holds for the process that made it. Its copy in a forked child is
// no holder: letting it go gives back no slot, asks nothing of the locks and
// removes nothing; it only unmaps and closes the child's descriptor.
//
// The value is read and written under the sequence word with SeqlockSlot's
// protocol: writers take turns by compare-and-swap, a reader copies between
// two equal even readings (and, after 16 lost races, holds the word itself),
// and a writer that died inside is stepped even by the next that waits; what
// it had written of its range stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/arrays/seqlock.h"
#include "shared/holders/errors.h"
#include "shared/holders/holder_slot.h"
#include "shared/services/anchored_path.h"
#include "shared/services/last_holder.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"
#include "shared/services/taken_here.h"

namespace qz::holders {

struct SharedArcHeader {
  uint64_t tag;
  uint64_t max_holders;
  uint64_t value_bytes;
  uint32_t sequence;
  uint32_t owner;
  uint8_t reserved[32];
};
static_assert(sizeof(SharedArcHeader) == 64);
static_assert(offsetof(SharedArcHeader, max_holders) == 8);
static_assert(offsetof(SharedArcHeader, value_bytes) == 16);
static_assert(offsetof(SharedArcHeader, sequence) == 24);
static_assert(offsetof(SharedArcHeader, owner) == 28);

class SharedArc {
 public:
  static constexpr uint64_t kTag = 0x5348415245444152ULL;  // "SHAREDAR"
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kHeld = 1;

  // 64 + 64 × max_holders + value_bytes, or nothing past a signed 64-bit
  // length.
  static std::optional<uint64_t> file_bytes(uint64_t max_holders, uint64_t value_bytes) noexcept;
  // ValueError "max_holders must be at least one".
  static std::optional<Refusal> refuse_max_holders(uint64_t max_holders);

  // Creates the file with `value` as its contents, or attaches to the one
  // there (whose value stays; `value` serves only for its length), then
  // takes a holder slot. `bound_ns` bounds the waits on a last holder's
  // removal and on a writer inside the value.
  static Result<SharedArc, SharedArcError> create_or_attach(std::string_view path, const uint8_t* value,
                                                            uint64_t value_bytes, uint64_t max_holders,
                                                            bool keep_on_last, uint64_t bound_ns = kDefaultWaitBoundNs);
  // Attaches only, then takes a holder slot.
  static Result<SharedArc, SharedArcError> open(std::string_view path, uint64_t value_bytes, uint64_t max_holders,
                                                bool keep_on_last, uint64_t bound_ns = kDefaultWaitBoundNs);

  // Lets go: gives the slot back and, as the last holder without
  // keep_on_last, removes the file. In another process (a forked copy):
  // only unmaps and closes.
  ~SharedArc();
  SharedArc(SharedArc&& o) noexcept;
  SharedArc& operator=(SharedArc&&) = delete;
  SharedArc(const SharedArc&) = delete;
  SharedArc& operator=(const SharedArc&) = delete;

  // A range [offset, offset + length) past the value: LayoutMismatch; a
  // live writer inside past the bound: IoError(TimedOut).
  Result<Unit, SharedArcError> read_at(uint64_t offset, uint8_t* out, uint64_t length, WaitHost* host) noexcept;
  Result<Unit, SharedArcError> write_at(uint64_t offset, const uint8_t* in, uint64_t length, WaitHost* host) noexcept;
  // Whether [offset, offset + length) lies inside the value.
  bool in_value(uint64_t offset, uint64_t length) const noexcept;

  uint64_t holders() const noexcept { return slots_.held(); }
  uint64_t value_size() const noexcept { return value_bytes_; }
  uint64_t slot_index() const noexcept { return slot_; }
  // The descriptor the value is mapped through.
  int descriptor() const noexcept { return file_.fd(); }

 private:
  friend struct SharedArcKind;
  SharedArc(AnchoredPath path, RegionFile&& file, uint64_t max_holders, uint64_t value_bytes, bool keep_on_last,
            uint64_t bound_ns) noexcept;
  // The road, the lock and a slot, again from the road when a last holder
  // removed the file under us.
  template <class Road>
  static Result<SharedArc, SharedArcError> hold(const AnchoredPath& path, bool keep_on_last, uint64_t bound_ns,
                                                Road&& road);
  arrays::SeqlockSlot value_lock() noexcept;
  void let_go() noexcept;
  // This process's hold: the slot, and the file when it is the last.
  void give_back_slot() noexcept;

  AnchoredPath path_;  // the file's name in the folder it was made in
  RegionFile file_;
  LastHolder lock_;
  HolderSlots slots_;
  uint64_t value_bytes_ = 0;
  uint64_t slot_ = 0;
  bool keep_on_last_ = false;
  bool holding_ = false;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
  TakenHere taken_;  // the process whose hold this is
};

struct SharedArcKind {
  using Handle = RegionFile;
  using Error = SharedArcError;
  static constexpr bool kWarm = true;

  const uint8_t* value = nullptr;  // the contents when this call builds the file
  uint64_t max_holders = 0;
  uint64_t value_bytes = 0;
  uint64_t bytes = 0;

  RegionTag tag() const noexcept { return registered_tag(SharedArc::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept;
  Result<RegionFile, SharedArcError> check(RegionFile&& rf) const;
};

}  // namespace qz::holders

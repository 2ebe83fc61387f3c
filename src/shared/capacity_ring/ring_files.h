// The files of a capacity ring, found by name in its folder and removed only
// when each is the ring's own; and the removal of a whole ring by its last
// holder, finished by the next open when that holder was killed part way.
//
// Beside the ring's path P (never a file itself) lie:
//
//   P.cap.gen.bin            the generation record
//   P.cap_{c}.bin.*          the first backing, c the record's first capacity
//   P.cap_{c}_g{g}.bin.*     a later backing, g a number the record drew
//
// each backing an adaptive ring family (.spsc.bin, .vyukov.bin, .mpsc.{k}.bin,
// .mpmc.{k}.bin, .peers.bin, and .ordering.bin when stamped), and beside any
// of these files the road's companions a builder killed while it built the
// file leaves: its creation marker (.building) and its staging names
// (.staging.{pid}.{n}).
//
// A name of that form is only a candidate: a user's note, a symbolic link, a
// FIFO or another structure's live file may sit there. A file goes only when
// it begins with its kind's tag (opened without following a link, read
// before it is unlinked) and, a backing's, when its backing is the ring's: its
// peer directory, when there is one, names the ring as its owner, and the
// file names no other structure (an SpscRing's form, a Channel's owner), so
// a Ring whose names meet a backing's, made before the ring drew that
// backing's number, keeps its files (a ring of the previous release, whose
// backings name nothing, has them taken as its own); a marker only when it is one a builder that is gone
// left (a regular file naming a process that is gone, or none: a builder
// killed inside the create of its marker leaves it empty); a staging name
// only when the process it names is gone (the road's own rule). Names of no other form are never looked at: a first capacity the
// record does not hold, a number it never drew, a part no backing has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shared/capacity_ring/generation_record.h"
#include "shared/services/io_failure.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/store_hook.h"

namespace qz {

struct RingFile {
  enum class Kind : uint8_t { File, Marker, Staging };
  std::string path;
  Kind kind = Kind::File;
  RegionTag tag;                 // what a File begins with
  uint64_t capacity = 0;         // the backing's (0 for the record's names)
  uint64_t generation = kFirstGeneration;
  bool record = false;           // the record, or one of its companions
  bool peers = false;            // a backing's peer directory itself
  std::string base;              // the backing's base name (a backing's names only)
  bool unowned = false;          // RingNames::unowned, for this name
};

// Which backings' names are candidates: the first one's (at the record's
// first capacity) when there is one, and later ones numbered below `drawn`.
// `unowned`: the record is of the previous release, so a backing whose
// files name no owner or form is the ring's too.
struct RingNames {
  std::optional<uint64_t> first_capacity;
  uint64_t drawn = 0;
  bool unowned = false;
};

// The candidates in the folder of the ring at `ring_path`, in folder order.
Result<std::vector<RingFile>, IoFailure> list_ring_files(const std::string& ring_path, const RingNames& names);

// Whether the candidate is the ring's own now (above).
bool is_own(const RingFile& f) noexcept;
// Removes it when it is the ring's own; answers whether it went.
bool remove_if_own(const RingFile& f) noexcept;

class RingRemoval {
 public:
  // By the ring's last holder, its exclusive hold on the ring granted. Under
  // the record's own exclusive flock it marks the record (removing), then
  // removes every later backing's files, the first backing's, the road's
  // companions, and the record last: a holder killed at any step leaves a
  // record that says so while any file of the ring is left. Nothing is
  // removed when the flock cannot be had or the record path no longer names
  // the record mapped here (the files stay for the next last holder).
  static void by_last_holder(const std::string& ring_path, GenerationRecord& record) noexcept;

  // By a constructor refused after it made the record (what it made of the
  // first backing before the refusal goes with it), the same way, once the
  // record is marked: only while no handle holds the ring, or no file of the
  // ring is there to hold (another constructor that made a ring of the
  // record meanwhile keeps it, and the mark is taken back).
  static void by_refused_builder(const std::string& ring_path, GenerationRecord& record) noexcept;

  // Run by every open and constructor before it touches a file of the path:
  // a removal a killed last holder left under way is finished, under the
  // record's exclusive flock (so by one process at a time) and the ring's
  // exclusive hold (as its last holder: none holds the ring). While another
  // process holds either (a last holder still at work, another finisher, an
  // opener on its way back out) it waits, at most `bound_ns` (then
  // IoError(TimedOut)). A record whose removal word is neither 0 nor 1, or
  // that says a removal is under way and names no valid first capacity, is
  // damaged: LayoutMismatch, nothing removed.
  static Status<AdaptiveRingError> finish_left(const std::string& ring_path, uint64_t bound_ns);

  // Run before each step of a removal (the mark, each file): a test kills
  // the remover there.
  static inline StoreHook step;
};

}  // namespace qz

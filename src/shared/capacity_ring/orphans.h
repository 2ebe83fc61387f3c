// Backings of a capacity ring that nothing can reach any more, and the lock
// that keeps a backing being built out of their number.
//
// A later backing's family (P.cap_{c}_g{g}.bin.*) leaves the disk with the
// process that lets go of it last. A process killed -9 lets go without
// removing: a morpher or prewarmer killed while it built a backing (whole,
// or cut short before its peer directory), or before it installed or
// removed one, and a handle killed while it held, as its current one, a
// backing that left the record meanwhile. Their families stay, named by no
// record and held by nobody.
//
// A morph finds them while it holds the record's lock, and only when no
// backing is being built anywhere: every build holds the build lock (a
// shared flock on the record's file, taken before the build draws its
// generation number and kept until the backing is held through its peer
// directory), and the sweep asks for it exclusively, without waiting. A
// family with a peer directory whose exclusive flock is granted is held by
// no handle and no unfinished morph; one without a peer directory, with no
// build under way, is a build cut short. Nothing can name either again: a
// generation number is drawn once, and the record names only backings a
// morph installed from a finished, held build. Each file found goes only
// when it is the ring's own (ring_files.h): what else sits at such a name
// stays.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "shared/capacity_ring/generation_record.h"
#include "shared/capacity_ring/ring_files.h"
#include "shared/services/io_failure.h"
#include "shared/services/last_holder.h"

namespace qz {

class OrphanFamilies {
 public:
  // The build lock of the ring at `ring_path`, waited for at most
  // `bound_ns` behind a sweep (IoError(TimedOut) past it).
  static Result<LastHolder, IoFailure> lock_building(const std::string& ring_path, uint64_t bound_ns);

  // Under the record's lock: the families no record names and nothing can
  // reach, each but a cut-short build held under its peer directory's
  // exclusive flock until it is removed. None while a build is under way
  // or the record cannot be read.
  static OrphanFamilies find(const std::string& ring_path, const GenerationRecord& record);

  // Removes every family found, its peer directory last, then lets go of
  // its lock. Failures are not reported: a family left is found again.
  void remove() noexcept;
  size_t size() const noexcept { return families_.size(); }

  OrphanFamilies() = default;
  OrphanFamilies(OrphanFamilies&&) noexcept = default;
  OrphanFamilies& operator=(OrphanFamilies&&) noexcept = default;

 private:
  struct Family {
    std::vector<RingFile> files;  // the peer directory last, when it is there
    LastHolder exclusive;         // on the peer directory; none for a build cut short
  };
  std::vector<Family> families_;
};

}  // namespace qz

// The file under a static `reset(path, ...)`: a structure rewritten in place
// rather than built through the create-or-attach road, while other processes
// may still map it.
//
// The path is opened read-write without following a link at its final
// component (created exclusively when absent; a racer that created it first
// is opened instead), refused unless it is a regular file, given at least
// the length asked with every byte backed by storage, and mapped whole. It
// is never made shorter: another process may map its old length, and a cut
// would turn that process's next access into a fault.
//
// Who rewrites it: a structure that records its resetter keeps a 32-bit
// word in its header (0 at rest), a pid-owned lock word (pid_lock.h) that a
// reset takes before its first change and gives back after its last. A
// reset killed part way leaves the word naming a process that is gone; the
// next caller that meets it (an opener, a holder's call, another reset)
// takes the word over and finishes the reset, or redoes it, so the file
// ends up emptied either way and never stays refused to everyone. A live
// resetter held up past the caller's bound ends the caller's wait in
// TimedOut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"

namespace qz {

// The file at `path`, at least `len` bytes long, mapped shared read-write
// for its whole length (which may exceed `len`). A NUL in the path is
// InvalidInput.
Result<RegionFile, IoFailure> map_for_rewrite(std::string_view path, uint64_t len);

// Finishes a reset whose resetter is gone, on the whole file mapped at
// `base` for `len` bytes, with the resetter word taken over by the caller.
using FinishReset = std::function<Status<IoFailure>(uint8_t* base, uint64_t len)>;

// What a caller that met the resetter word found.
enum class ResetMet : uint8_t {
  None,      // no reset under way
  Waited,    // a live resetter's, waited out
  Finished,  // a dead resetter's, finished here
};

// Waits while the resetter word `word` (in a mapping of the file open at
// `fd`) names a live process, up to the patience's bound (TimedOut); when
// it names a process that is gone, takes it over, maps the whole file,
// calls `finish`, and gives the word back.
Result<ResetMet, IoFailure> meet_reset(int fd, uint32_t* word, Patience& patience, const FinishReset& finish);

// The same for a caller about to attach to the file at `path`, whose
// resetter word lies at `word_offset`. A file that is missing, or too short
// to hold the word, has no reset under way (the attach answers for it).
Result<ResetMet, IoFailure> meet_reset_at(std::string_view path, uint64_t word_offset, uint64_t bound_ns,
                                          const FinishReset& finish);

// Attaches to the file at `path` on the road of `kind` (`create`: the
// create-or-attach road, else attach only) once a reset under way there is
// met (meet_reset_at). A reset that begins between the meeting and the
// attach refuses the attach (LayoutMismatch, or the road's TimedOut): it is
// met again, and the attach tried again.
template <RegionKind K>
Result<typename K::Handle, typename K::Error> attach_meeting_resets(std::string_view path, const K& kind, bool create,
                                                                   uint64_t word_offset, uint64_t bound_ns,
                                                                   const FinishReset& finish) {
  using Error = typename K::Error;
  std::optional<Error> refused;
  for (int round = 0; round < 3; ++round) {
    auto met = meet_reset_at(path, word_offset, bound_ns, finish);
    if (!met) return err(region_failure(kind, met.error()));
    if (refused && *met == ResetMet::None) break;
    auto t = create ? create_or_attach(path, kind, bound_ns) : attach_only(path, kind);
    if (t || !(t.error() == Error(Error::LayoutMismatch) || t.error() == Error::io(IoErrorKind::TimedOut))) return t;
    refused = t.error();
  }
  return err(std::move(*refused));
}

}  // namespace qz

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
#include "platform/platform.h"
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

// Where a file's header keeps the words a reset changes: the resetter word
// (u32, a pid-owned lock held for the whole reset) and, when the file has
// one, a count of the resets made (u32, stepped by each reset while it
// holds the word). Made from the resetter word's offset alone for a file
// with no such count.
struct ResetWords {
  constexpr ResetWords(uint64_t resetter) noexcept : resetter_at(resetter) {}  // NOLINT: an offset alone is common
  constexpr ResetWords(uint64_t resetter, uint64_t resets) noexcept : resetter_at(resetter), resets_at(resets) {}

  // The bytes from offset 0 that hold the words and an 8-byte tag.
  uint64_t span() const noexcept;

  uint64_t resetter_at;
  std::optional<uint64_t> resets_at;
};

// What an attach refused by its file finds once the reset under way there
// (if any) is met: whether there was one, and whether the file now carries
// `tag` (read with no reset under way; a reset that begins meanwhile counts
// as met).
struct ResetLook {
  ResetMet met = ResetMet::None;
  bool tagged = false;
};

// meet_reset for a caller about to attach to the file at `path`, then the
// look above. A file that is missing, or too short to hold the words, has
// no reset under way and no tag (the attach answers for it).
Result<ResetLook, IoFailure> meet_resets_at(std::string_view path, const ResetWords& words, const RegionTag& tag,
                                            uint64_t bound_ns, const FinishReset& finish);

// The reset words of the file whose attach check runs, read just before
// the check and just after it through a mapping of the header of its own
// (the check gives the file's mapping back when it refuses): a refusal
// with a reset under way at either reading, or a count of resets that
// moved between them, may be the reset's half-made header, not the file's.
// Without a count, a reset that began and ended wholly between the two
// readings goes unseen: the second comes after the check has given the
// file back (a few system calls), time enough for a small file's reset.
class ResetBracket {
 public:
  ResetBracket(int fd, const ResetWords& words) noexcept;
  ~ResetBracket();
  ResetBracket(const ResetBracket&) = delete;
  ResetBracket& operator=(const ResetBracket&) = delete;

  // After the check (whose loads come before these): whether a reset ran
  // across it. Without a mapping of its own, a reset is never seen.
  bool reset_across() const noexcept;

 private:
  struct Reading {
    uint32_t resetter;
    uint32_t resets;
  };
  uint32_t resetter() const noexcept;
  uint32_t resets() const noexcept;

  const ResetWords& words_;
  uint8_t* header_ = nullptr;
  Reading before_{};
};

// A kind on the region-file road whose attach check is bracketed by a
// ResetBracket: after a refusal, `refused()` tells whether the check was
// reached and, if so, whether a reset ran across it.
template <RegionKind K>
class BracketedKind {
 public:
  using Handle = typename K::Handle;
  using Error = typename K::Error;
  static constexpr bool kWarm = K::kWarm;

  // What refused the last attach.
  enum class Refused : uint8_t {
    BeforeCheck,  // the road, at the file's tag (or failing): the check was never reached
    ByTheFile,    // the check, with no reset across it
    ByAReset,     // the check, with a reset across it
  };

  BracketedKind(const K& kind, const ResetWords& words) noexcept : kind_(kind), words_(words) {}

  RegionTag tag() const noexcept { return kind_.tag(); }
  uint64_t size() const noexcept { return kind_.size(); }
  void init(uint8_t* base) const noexcept { kind_.init(base); }
  std::optional<Error> refuse() const {
    if constexpr (requires { kind_.refuse(); }) return kind_.refuse();
    return std::nullopt;
  }
  // A file shorter than the kind asks is the file's own refusal: a reset
  // never makes a file shorter.
  Error from_io_failure(const IoFailure& f) const {
    if (f.is_size_mismatch()) refused_ = Refused::ByTheFile;
    return region_failure(kind_, f);
  }
  Result<Handle, Error> check(RegionFile&& rf) const {
    ResetBracket bracket(rf.fd(), words_);
    auto t = kind_.check(std::move(rf));
    if (!t) refused_ = bracket.reset_across() ? Refused::ByAReset : Refused::ByTheFile;
    return t;
  }

  Refused refused() const noexcept { return refused_; }

 private:
  const K& kind_;
  const ResetWords& words_;
  mutable Refused refused_ = Refused::BeforeCheck;
};

// Attaches to the file at `path` on the road of `kind` (`create`: the
// create-or-attach road, else attach only) once a reset under way there is
// met (meet_resets_at). An attach refused (LayoutMismatch, or the road's
// TimedOut) while a reset was under way is tried again once that reset is
// met: a check that a reset ran across, or a tag refused while a reset ran
// (met afterwards, or the file tagged again by the time it is looked at).
// A refusal of the file itself is answered: at once for a file that counts
// its resets, after a few more tries for one that does not (a reset that
// ran wholly inside one is unseen; each try is another chance to miss every
// reset). Resets that keep meeting the attach past `bound_ns` end it in the
// road's TimedOut.
template <RegionKind K>
Result<typename K::Handle, typename K::Error> attach_meeting_resets(std::string_view path, const K& kind, bool create,
                                                                   const ResetWords& words, uint64_t bound_ns,
                                                                   const FinishReset& finish) {
  using Error = typename K::Error;
  using Bracketed = BracketedKind<K>;
  const uint64_t deadline = platform::monotonic_ns() + bound_ns;
  std::optional<Error> refused;
  std::optional<typename Bracketed::Refused> why;
  int unseen_retries = words.resets_at ? 0 : 3;
  for (;;) {
    const uint64_t now = platform::monotonic_ns();
    const uint64_t left = now < deadline ? deadline - now : 0;
    if (refused && left == 0) {
      return err(region_failure(kind, IoFailure::fixed(IoErrorKind::TimedOut, "resets kept meeting the attach")));
    }
    auto look = meet_resets_at(path, words, kind.tag(), left, finish);
    if (!look) return err(region_failure(kind, look.error()));
    if (why == Bracketed::Refused::BeforeCheck && look->met == ResetMet::None && !look->tagged) {
      return err(std::move(*refused));
    }
    const Bracketed bracketed(kind, words);
    auto t = create ? create_or_attach(path, bracketed, bound_ns) : attach_only(path, bracketed);
    if (t || !(t.error() == Error(Error::LayoutMismatch) || t.error() == Error::io(IoErrorKind::TimedOut))) return t;
    if (bracketed.refused() == Bracketed::Refused::ByTheFile && unseen_retries-- == 0) return t;
    refused = t.error();
    why = bracketed.refused();
  }
}

}  // namespace qz

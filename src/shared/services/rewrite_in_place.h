// A structure rewritten in place by a static `reset(path, ...)` rather than
// built through the create-or-attach road, while other processes may still
// map it.
//
// Whose file it is: the reset writes, takes over or finishes nothing before
// it has read the file's tag at offset 0 and found it the kind's own: the
// kind's tag, or the tag a reset of the kind under way leaves in its place
// (its "resetting" tag). A missing file is made through the road (whole or
// not at all) and then reset as any other; a file of another kind, or of
// none (a user's text, zeros, a file too short for a tag), is refused as
// LayoutMismatch with every byte left as it was. A damaged file whose tag
// reads right is the kind's own, and a reset mends it.
//
// The path is opened read-write without following a link at its final
// component, refused unless it is a regular file, given at least the length
// asked with every byte backed by storage, and mapped whole. It is never
// made shorter: another process may map its old length, and a cut would
// turn that process's next access into a fault.
//
// Who rewrites it: a structure that records its resetter keeps a 32-bit
// word in its header (0 at rest), a pid-owned lock word (pid_lock.h) that a
// reset takes before its first change and gives back after its last. A
// reset killed part way leaves the word naming a process that is gone, and
// the file with the kind's tag or its resetting tag; the next caller that
// meets it (an opener, a holder's call, another reset) takes the word over
// and finishes the reset, or redoes it, so the file ends up emptied either
// way and never stays refused to everyone. A live resetter held up past the
// caller's bound ends the caller's wait in TimedOut.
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
#include "shared/services/pid_lock.h"

namespace qz {

// What tells a file of the kind at hand, and where its header keeps the
// words a reset changes: the kind's 64-bit tag at offset 0 and the tag a
// reset under way leaves there (the same tag for a kind whose reset leaves
// it as it is), the resetter word (u32, a pid-owned lock held for the whole
// reset) and, when the file has one, a count of the resets made (u32,
// stepped by each reset while it holds the word).
struct ResetWords {
  constexpr ResetWords(uint64_t tag_value, uint64_t resetting_tag, uint64_t resetter,
                       std::optional<uint64_t> resets = std::nullopt) noexcept
      : tag(tag_value), resetting(resetting_tag), resetter_at(resetter), resets_at(resets) {}

  // Whether `first`, the first eight bytes of a file read as a tag, makes
  // the file this kind's own.
  constexpr bool own(uint64_t first) const noexcept { return first == tag || first == resetting; }
  // The bytes from offset 0 that hold the words and the tag.
  uint64_t span() const noexcept;

  uint64_t tag;
  uint64_t resetting;
  uint64_t resetter_at;
  std::optional<uint64_t> resets_at;
};

// The tag at offset 0 of a mapping at least eight bytes long (acquire: what
// the reset or the builder that stored it wrote before is seen).
uint64_t first_word(const uint8_t* base) noexcept;

// Finishes a reset whose resetter is gone, on the whole file mapped at
// `base` for `len` bytes, with the resetter word taken over by the caller;
// waits for calls inside for at most `bound_ns`.
using FinishReset = std::function<Status<IoFailure>(uint8_t* base, uint64_t len, uint64_t bound_ns)>;

// What a caller that met the resetter word found.
enum class ResetMet : uint8_t {
  None,      // no reset under way
  Waited,    // a live resetter's, waited out
  Finished,  // a dead resetter's, finished here
};

// Waits while the resetter word `word` (in a mapping of the file open at
// `fd`, a file the caller knows to be the kind's own) names a live process,
// up to the patience's bound (TimedOut); when it names a process that is
// gone, takes it over, maps the whole file, calls `finish` with what is
// left of the bound, and gives the word back.
Result<ResetMet, IoFailure> meet_reset(int fd, uint32_t* word, Patience& patience, const FinishReset& finish);

// What an attach refused by its file finds once the reset under way there
// (if any) is met: whether there was one, and whether the file now carries
// the kind's tag (read with no reset under way; a reset that begins
// meanwhile counts as met).
struct ResetLook {
  ResetMet met = ResetMet::None;
  bool tagged = false;
};

// meet_reset for a caller about to attach to the file at `path`, then the
// look above. A file that is missing, too short to hold the words, or not
// the kind's own (its first eight bytes neither of its tags) has no reset
// under way and no tag, and is left untouched: the attach answers for it.
Result<ResetLook, IoFailure> meet_resets_at(std::string_view path, const ResetWords& words, uint64_t bound_ns,
                                            const FinishReset& finish);

// One bound for all the waits of a call: what is left of it.
class Deadline {
 public:
  explicit Deadline(uint64_t bound_ns) noexcept : at_(platform::monotonic_ns() + bound_ns) {}
  uint64_t left() const noexcept {
    const uint64_t now = platform::monotonic_ns();
    return now < at_ ? at_ - now : 0;
  }

 private:
  uint64_t at_;
};

// What a static reset finds at its path.
enum class ResetTarget : uint8_t {
  Missing,  // nothing there
  Foreign,  // a file that is not the kind's own, left untouched
  Own,      // the kind's own file, mapped whole
};

struct FoundForReset {
  ResetTarget target = ResetTarget::Missing;
  RegionFile file;  // Own: the whole file, at least `len` bytes long
};

// Opens the file at `path` for a reset in place, once its tag says it is
// the kind's own; grows it to `len` bytes when it is shorter. A NUL in the
// path is InvalidInput, as is a path that holds no regular file.
Result<FoundForReset, IoFailure> find_for_reset(std::string_view path, uint64_t len, const ResetWords& words);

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
// road's TimedOut: every wait of the attach (the meetings, a finisher's,
// the road's marker) is bounded by what is left of `bound_ns` all told.
template <RegionKind K>
Result<typename K::Handle, typename K::Error> attach_meeting_resets(std::string_view path, const K& kind, bool create,
                                                                   const ResetWords& words, uint64_t bound_ns,
                                                                   const FinishReset& finish) {
  using Error = typename K::Error;
  using Bracketed = BracketedKind<K>;
  const Deadline deadline(bound_ns);
  std::optional<Error> refused;
  std::optional<typename Bracketed::Refused> why;
  int unseen_retries = words.resets_at ? 0 : 3;
  for (;;) {
    if (refused && deadline.left() == 0) {
      return err(region_failure(kind, IoFailure::fixed(IoErrorKind::TimedOut, "resets kept meeting the attach")));
    }
    auto look = meet_resets_at(path, words, deadline.left(), finish);
    if (!look) return err(region_failure(kind, look.error()));
    if (why == Bracketed::Refused::BeforeCheck && look->met == ResetMet::None && !look->tagged) {
      return err(std::move(*refused));
    }
    const Bracketed bracketed(kind, words);
    auto t = create ? create_or_attach(path, bracketed, deadline.left()) : attach_only(path, bracketed);
    if (t || !(t.error() == Error(Error::LayoutMismatch) || t.error() == Error::io(IoErrorKind::TimedOut))) return t;
    if (bracketed.refused() == Bracketed::Refused::ByTheFile && unseen_retries-- == 0) return t;
    refused = t.error();
    why = bracketed.refused();
  }
}

// The static reset of the file at `path` as the kind `kind` lays it out,
// with waits bounded by `bound_ns` all told:
//   - nothing at the path: the file is made through the create-or-attach
//     road (whole or not at all, so a reset killed there leaves nothing
//     half made), then reset in place as below (another process may have
//     made it first, at another size, and used it already);
//   - a file that is not the kind's own: LayoutMismatch, nothing written;
//   - the kind's own file: the resetter word taken (a live resetter waited
//     for, TimedOut past the bound; a dead one's word taken over, its reset
//     redone by this one), then `work(base, len, bound_ns)` on the whole
//     file with what is left of the bound: false when it gave up with the
//     file as it was (a live call inside past the bound), which answers
//     TimedOut. Then the kind's check makes the handle on this very file
//     while the word is still held: a reset that comes between the two can
//     never refuse a reset that was made; its holder meets the later one as
//     every holder does.
template <RegionKind K, class Work>
Result<typename K::Handle, typename K::Error> reset_in_place(std::string_view path, const K& kind,
                                                            const ResetWords& words, uint64_t bound_ns,
                                                            Work&& work) {
  using Error = typename K::Error;
  const Deadline deadline(bound_ns);
  for (bool made = false;; made = true) {
    auto found = find_for_reset(path, kind.size(), words);
    if (!found) return err(region_failure(kind, found.error()));
    if (found->target == ResetTarget::Foreign) return err(Error(Error::LayoutMismatch));
    if (found->target == ResetTarget::Missing) {
      // Gone again after it was made (removed meanwhile): tried until the
      // bound runs out.
      if (made && deadline.left() == 0) return err(Error::io(IoErrorKind::TimedOut));
      auto built = create_or_attach(path, kind, deadline.left());
      // Refused: what is at the path now is met on the next look.
      if (!built && !(built.error() == Error(Error::LayoutMismatch) || built.error() == Error::io(IoErrorKind::TimedOut)))
        return err(std::move(built).error());
      continue;
    }
    RegionFile file = std::move(found->file);
    PidLockWord<uint32_t> resetter(reinterpret_cast<uint32_t*>(file.base() + words.resetter_at));
    Patience patience(nullptr, deadline.left());
    if (resetter.acquire(patience) == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
    typename PidLockWord<uint32_t>::Held held(resetter);
    if (!work(file.base(), file.len(), deadline.left())) return err(Error::io(IoErrorKind::TimedOut));
    return kind.check(std::move(file));
  }
}

}  // namespace qz

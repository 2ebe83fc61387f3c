// Calls under way in a file that a reset rewrites in place under its
// holders: each call counts itself in a 32-bit word of the file's header
// before it looks whether the file may be used and out after its last
// access, so a reset that first stops new calls (by a word of its own that
// they look at) can wait until those already inside have left.
//
// Whose calls are inside: the file has no room to name them, so each
// process counts its own in a hold ledger beside the file (P.holders.bin,
// one counter, of the calls-inside use): a call is marked under way in its
// place before it counts itself in the file's word and counted there after,
// and on the way out it is under way again until it has counted itself out
// of the word. A call holds its place in the ledger only while it is inside
// (a passing place, hold_ledger.h), so the 256 places are for processes
// inside at once, not for every process that keeps a handle. A reset that
// waits, and a call that finds every place taken, take back the places of
// processes that are gone, whatever step they died at and whatever else is
// inside: their counted calls come off the word, and a call under way comes
// off only as far as the word shows calls beyond every place's most, so a
// call killed inside holds no reset back and a live one is never taken off.
//
// Every call is recorded: one that finds every place held by a live process
// inside waits for a place, bounded, and ends in TimedOut without having
// counted itself in. A file at the ledger's name that is no ledger of these
// calls is found by a look that reads it only (usable_beside), which a maker
// of the structure takes before it makes or writes anything, and refuses
// with; one put there after that look refuses every call (the ledger's
// error). So with no caller alive, the word holds only counts the take-back
// finds, and a reset always proceeds.
//
// What the word shows beyond every call the ledger counts, live or dead, is
// no call of a process that counts there: a damaged word, or calls of a
// process of the previous release that ran unrecorded (it found every place
// held) and were killed inside. A reset takes it off once its wait has run
// out, never a live counted call's share (the ledger's look caps it), and
// goes on when no counted call is inside. A live unrecorded call of the
// previous release cannot be told from that damage: it holds the reset
// back for the bound, as a live call does, and then the reset goes on
// under it; its count out leaves the word one below the calls inside until
// a later reset takes the difference off.
//
// Memory order: counting in is sequentially consistent, so that a call
// that counts in and then looks at the reset's word, and a reset that
// stores its word and then looks at the count, cannot both miss the other.
// Counting out is a release: the call's accesses come before a reset sees
// it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/services/hold_ledger.h"
#include "shared/services/io_failure.h"
#include "shared/services/patience.h"

namespace qz {

class CallsInside {
 public:
  // Counts nothing beside the file's word.
  CallsInside() = default;
  // With the ledger beside the file at `path`; one that cannot be named,
  // made or used is remembered as the refusal of every call.
  static CallsInside beside(std::string_view path, uint64_t wait_bound_ns);

  // Whether the ledger's name beside `path` may be used, looked at without
  // writing, taking or making anything: true when nothing is there, or a
  // ledger of these calls (of this release, or of the previous one, which
  // records no use and goes to its first user); false for anything else (a
  // file of the user's, the ledger of a lock or a semaphore at the same
  // path, a link, a FIFO, a directory). A name that cannot be formed, or a
  // file that cannot be read: the failure; with no ledger there, something
  // at its creation marker's name that is no marker: AlreadyExists.
  static Result<bool, IoFailure> usable_beside(std::string_view path);

  // Why the ledger beside the file cannot be used (a file at its name of
  // another kind or use, or one that cannot be made), if it cannot: what a
  // maker of the structure answers rather than a handle whose calls fail.
  const std::optional<IoFailure>& refusal() const noexcept { return refusal_; }

  // How a call was counted in: its place in the ledger (kUnrecorded with no
  // ledger), and the process that counted it.
  struct Entry {
    static constexpr uint32_t kUnrecorded = UINT32_MAX;
    uint32_t place = kUnrecorded;
    int32_t pid = 0;
  };
  // Counts a call in: its place in the ledger first, then the word. A place
  // is waited for while every one is held by a live process inside, up to
  // the bound (TimedOut, nothing counted); a refused ledger answers its
  // refusal.
  Result<Entry, IoFailure> count_in(uint32_t& word, WaitHost* host) noexcept;
  // Counts the call out: the word, then its place. In a process other than
  // the one that counted it in (a child forked while the call was inside),
  // nothing: the call is the parent's.
  void count_out(uint32_t& word, Entry entry) noexcept;

  // Waits until `word` shows no call inside, taking back the places of
  // processes that are gone (at once, whatever the word shows, and while it
  // waits), and once the bound has run out what no place of the ledger
  // counts; false when a live call stays inside for `bound_ns` (the bound
  // starts again after each take-back of the dead).
  bool wait_out(uint32_t& word, uint64_t bound_ns) noexcept;

 private:
  std::optional<HoldLedger> ledger_;
  std::optional<IoFailure> refusal_;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
};

namespace calls_inside::testing {
// Where a call is between the steps of its counting in or out, for tests
// that stop or kill the process there.
enum class Step : int {
  Entering = 1,  // under way in its place, not yet on the word
  Entered = 2,   // on the word, not yet counted in its place
  Leaving = 3,   // under way again in its place, still on the word
  Left = 4,      // off the word, still under way in its place
};
void set_step_hook(void (*hook)(int step)) noexcept;
}  // namespace calls_inside::testing

}  // namespace qz

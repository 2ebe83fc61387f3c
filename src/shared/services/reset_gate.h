// The gate between the calls of a structure that a reset rewrites in place
// (rewrite_in_place.h) and that reset: each call that changes the file
// counts itself in a word of the header (calls_inside.h) and then looks at
// the resetter word; a reset takes the resetter word and then waits until
// no call is inside before it changes anything a call inside may touch. So
// a call runs whole before the reset or whole after it, never across it.
//
// A call that meets a reset under way is counted out again and waits for
// it (a dead resetter's reset finished, through the structure's finisher),
// then tries again; a live resetter held up past the bound ends the call in
// TimedOut. A reset that a live call inside holds up past the bound gives
// up before it changes anything.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "shared/services/calls_inside.h"
#include "shared/services/io_failure.h"
#include "shared/services/patience.h"
#include "shared/services/rewrite_in_place.h"

namespace qz {

class ResetGate {
 public:
  // Counts calls in the file's word alone.
  ResetGate() = default;
  // With the hold ledger beside the file at `path` (calls_inside.h); waits
  // bounded by `bound_ns`.
  static ResetGate beside(std::string_view path, uint64_t bound_ns);

  // What a maker of the structure at `path` (its constructor, open or
  // static reset) answers before it makes, writes or takes over anything
  // when the ledger's name beside `path` holds something that is no ledger
  // of its calls (CallsInside::usable_beside): the family's LayoutMismatch,
  // or the look's failure. Nothing when the name may be used; a file put
  // there after this look refuses the calls instead.
  template <class Error>
  static std::optional<Error> refusal_beside(std::string_view path) {
    auto usable = CallsInside::usable_beside(path);
    if (!usable) return Error::from_io_failure(usable.error());
    if (!*usable) return Error(Error::LayoutMismatch);
    return std::nullopt;
  }

  // Why the ledger beside the file cannot count the calls, when it cannot,
  // as a maker of the structure answers it rather than a handle whose
  // every call would fail: a file at its name that is no ledger of the
  // calls (one put there after refusal_beside looked) is the family's
  // LayoutMismatch; one that could not be made (a creation marker's name
  // taken by something that is no marker: AlreadyExists), its failure.
  template <class Error>
  std::optional<Error> refusal() const {
    const std::optional<IoFailure>& refused = calls_.refusal();
    if (!refused) return std::nullopt;
    if (refused->kind() == IoErrorKind::InvalidData) return Error(Error::LayoutMismatch);
    return Error::from_io_failure(*refused);
  }

  // A call counted in; counted out when it goes.
  class Inside {
   public:
    Inside(Inside&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), word_(other.word_), entry_(other.entry_) {}
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    Inside& operator=(Inside&&) = delete;
    ~Inside() {
      if (gate_ != nullptr) gate_->calls_.count_out(*word_, entry_);
    }

   private:
    friend class ResetGate;
    Inside(ResetGate* gate, uint32_t* word, CallsInside::Entry entry) noexcept
        : gate_(gate), word_(word), entry_(entry) {}
    ResetGate* gate_;
    uint32_t* word_;
    CallsInside::Entry entry_;
  };

  // Counts a call in on `inside` once no reset is under way on `resetter`
  // (both words of the file mapped at `fd`). A reset met is waited for, or
  // finished by `make_finish()`'s finisher when its resetter is gone;
  // TimedOut (or the finisher's failure) when it does not end.
  template <class MakeFinish>
  Result<Inside, IoFailure> enter(uint32_t& inside, uint32_t& resetter, int fd, WaitHost* host,
                                  MakeFinish&& make_finish) noexcept {
    auto in = enter_unless_emptied(inside, resetter, fd, host, make_finish, [] { return false; });
    if (!in) return err(std::move(in).error());
    return std::move(**in);
  }

  // As enter, but a call that meets a reset under way while `emptied()`
  // holds (the reset has begun to empty what the call would act on) does
  // not wait for it: nothing, counted out again.
  template <class MakeFinish, class Emptied>
  Result<std::optional<Inside>, IoFailure> enter_unless_emptied(uint32_t& inside, uint32_t& resetter, int fd,
                                                                WaitHost* host, MakeFinish&& make_finish,
                                                                Emptied&& emptied) noexcept {
    for (;;) {
      auto in = try_enter(inside, resetter, host);
      if (!in) return err(std::move(in).error());
      if (*in) return std::move(*in);
      if (emptied()) return std::optional<Inside>();
      try {
        if (auto met = await(fd, resetter, host, make_finish()); !met) return err(met.error());
      } catch (const std::bad_alloc&) {
        return err(IoFailure::kind_only(IoErrorKind::OutOfMemory));
      }
    }
  }

  // The reset's side, with the resetter word held and before its first
  // change that a call inside may meet: the calls inside are waited out
  // for at most `bound_ns`, unless `laid_out_already` (a finisher of a
  // reset that had waited them out already and begun its work). False when
  // a live call stays inside past the bound: nothing they may meet may
  // change then.
  bool calls_left(uint32_t& inside, uint32_t& resetter, bool laid_out_already, uint64_t bound_ns) noexcept;

  CallsInside& calls() noexcept { return calls_; }
  uint64_t bound_ns() const noexcept { return bound_ns_; }

 private:
  // The call counted in, or nothing (counted out again) while a reset is
  // under way; the ledger's refusal, or TimedOut when no place in it came
  // free within the bound.
  Result<std::optional<Inside>, IoFailure> try_enter(uint32_t& inside, uint32_t& resetter, WaitHost* host) noexcept;
  // Waits for the reset under way to end (meet_reset).
  Status<IoFailure> await(int fd, uint32_t& resetter, WaitHost* host, const FinishReset& finish) noexcept;

  CallsInside calls_;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
};

}  // namespace qz

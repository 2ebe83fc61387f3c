// The host of a bounded wait inside a binding call: lets the interpreter go
// the first time a wait on another thread's or process's work outlasts its
// spin, and takes it back when the call's native part ends.
#pragma once

#include <optional>

#include "binding/frame.h"
#include "shared/services/patience.h"

namespace qz::py {

// Declare it after every Python object the call holds, so that those are
// released with the interpreter attached.
class InterpreterGate final : public WaitHost {
 public:
  InterpreterGate() = default;
  InterpreterGate(const InterpreterGate&) = delete;
  InterpreterGate& operator=(const InterpreterGate&) = delete;
  void before_sleep() noexcept override {
    if (!released_) released_.emplace();
  }
  // Takes the interpreter back now, before the call builds its answer.
  void retake() noexcept { released_.reset(); }

 private:
  std::optional<Unlocked> released_;
};

// Looks at the interpreter's signals from a wait that let it go: takes it
// back for the look, lets it go again unless a handler raised, or forked
// and this is the child, back in its copy of the wait (the call's process
// is the one that made the check): the wait then stops, and the call ends
// with that exception (raise_if_interrupted) whatever the wait answers.
class SignalCheck final : public WaitInterrupt {
 public:
  explicit SignalCheck(InterpreterGate& gate) noexcept : gate_(gate) {}
  bool interrupted() noexcept override {
    gate_.retake();
    if (PyErr_CheckSignals() != 0 || entered_.refused()) {
      interrupted_ = true;
      return true;
    }
    gate_.before_sleep();
    return false;
  }
  // Call with the interpreter taken back. A wait that was interrupted as it
  // ended may answer what it found then (a barrier opened with its
  // arrival): the exception goes on all the same, never beside an answer.
  void raise_if_interrupted() const {
    if (interrupted_) throw ErrorAlreadySet{};
  }

 private:
  InterpreterGate& gate_;
  EnteringProcess entered_;
  bool interrupted_ = false;
};

}  // namespace qz::py

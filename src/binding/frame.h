// The frame around every call the interpreter makes into this module.
//
// Every entry point is noexcept and runs its body inside `guarded`, which
//   - counts the frames the thread is inside and empties the deferred list;
//   - turns a thrown PendingError into the interpreter's current exception,
//     passes ErrorAlreadySet through, and turns every other C++ exception
//     (qz::Fault and anything else) into the panic exception, its report
//     naming the routine the frame belongs to;
//   - answers the entry kind's error sentinel on every failure.
// No C++ exception ever leaves an entry point. `restore_caught_exception` is
// that one ladder, for any other place that catches (a thread the
// interpreter did not start, a destructor).
//
// Borrow word (one signed 64-bit word per instance of a class that has an
// entry holding the object alone): 0 free, n > 0 held shared by n calls, -1
// held by one exclusive call. Neither kind of borrow waits: a conflicting
// call fails at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "binding/errors.h"
#include "binding/py.h"
#include "core/result.h"
#include "shared/services/taken_here.h"

namespace qz::py {

// ---------------------------------------------------------------- threads

namespace detail {

// The calling thread's words that every call into the module reads, in one
// thread-local block. The module is a library loaded at run time, where each
// access to a thread-local variable is a call into the dynamic loader: a
// frame finds the block once and keeps its address. constinit: the block
// needs no initialisation, so an access goes through no wrapper either.
struct ThreadWords {
  int64_t frame_count = 0;        // frames this thread is inside, interpreter attached
  int64_t releases_deferred = 0;  // DeferredReleases scopes open on this thread
  uint64_t identity = 0;          // thread_identity(); 0 until first asked
};
extern constinit thread_local ThreadWords thread_words;

// The next identity, never given before.
uint64_t next_thread_identity() noexcept;

}  // namespace detail

// This thread's identity: a number unique for the life of the process and
// never reused, given the first time the thread asks.
inline uint64_t thread_identity() noexcept {
  detail::ThreadWords& words = detail::thread_words;
  if (words.identity == 0) [[unlikely]]
    words.identity = detail::next_thread_identity();
  return words.identity;
}

// ---------------------------------------------------------------- panic

// The panic exception class: derives directly from BaseException; made once
// per process on first need. Answers a borrowed reference, or null with the
// interpreter's error set.
PyObject* panic_exception_type() noexcept;

// Sets the panic exception with `message` as the interpreter's current
// exception. Aborts the process if even that fails.
void set_panic(std::string_view message) noexcept;

// The routine a frame belongs to, as fault reports name it:
// "SpscRing.push_many", or "boundary_note" for a module function. Empty for
// a frame of no routine.
struct RoutineName {
  std::string_view owner;  // the class name; empty for a module function
  std::string_view name;   // the routine's Python name
  bool empty() const noexcept { return name.empty(); }
  std::string text() const;
};

// Call from inside a catch block: writes the fault report to standard error
// and sets the panic exception carrying the caught exception's text. The
// report of a qz::Fault names where it was raised:
//   quenzal: thread 'python' faulted at src/...cpp:42: {text}
// any other exception carries no position, so the report names the routine
// whose frame caught it, when known:
//   quenzal: thread 'python' faulted in SpscRing.push_many: vector::reserve
//   quenzal: thread 'python' faulted: {text}
void panic_from_current_exception(RoutineName where = {}) noexcept;

// Call from inside a catch block. An ordinary error (PendingError, or
// ErrorAlreadySet) is made the interpreter's current exception and true
// answered; for anything else (a fault) nothing is set and false answered.
bool restore_ordinary_error() noexcept;

// Call from inside a catch block: the caught exception becomes the
// interpreter's current one, an ordinary error as itself and anything else
// as the panic exception (reported as panic_from_current_exception does).
inline void restore_caught_exception(RoutineName where = {}) noexcept {
  if (!restore_ordinary_error()) panic_from_current_exception(where);
}

// The interpreter failed to make an object this code must have: its error is
// written as unraisable and a fault is thrown (the frame raises the panic).
[[noreturn]] void fault_from_interpreter_error(std::string_view what);

// Fetches back the interpreter's current exception after an interpreter call
// failed. A panic exception is not an ordinary error: a notice and its
// traceback go to standard error and the fault resumes (thrown as qz::Fault).
// Anything else is left set and ErrorAlreadySet is thrown.
[[noreturn]] void rethrow_interpreter_error();

// ---------------------------------------------------------------- frame

namespace detail {
extern std::atomic<bool> deferred_pending;
void drain_deferred() noexcept;
}  // namespace detail

// The frames this thread is inside while it has the interpreter attached.
inline int64_t frame_depth() noexcept { return detail::thread_words.frame_count; }

// Entering and leaving a frame. Inlined, so that a method's frame and its
// thread check find this thread's words with one call into the loader.
class FrameScope {
 public:
  [[gnu::always_inline]] FrameScope() noexcept : words_(detail::thread_words) {
    ++words_.frame_count;
    if (detail::deferred_pending.load(std::memory_order_acquire)) detail::drain_deferred();
  }
  ~FrameScope() { --words_.frame_count; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  detail::ThreadWords& words_;  // this thread's: the scope never changes thread
};

// Drops a strong reference. With the interpreter attached it goes at once;
// without it (a drop on a thread that let the interpreter go), or inside a
// DeferredReleases scope, the reference goes to the deferred list, released
// at the next frame entry or retake.
void release_reference(PyObject* object) noexcept;

// For the life of the object, release_reference on this thread defers even
// with the interpreter attached: for code that must not touch a reference
// count, such as a cycle collector's visit that shares a native value with
// other threads (the last holder of a shared value may be the visit).
class DeferredReleases {
 public:
  DeferredReleases() noexcept { ++detail::thread_words.releases_deferred; }
  ~DeferredReleases() { --detail::thread_words.releases_deferred; }
  DeferredReleases(const DeferredReleases&) = delete;
  DeferredReleases& operator=(const DeferredReleases&) = delete;
};

// Runs `body` inside the frame of the routine `where`; answers its value,
// or `sentinel` with the interpreter's exception set.
template <class R, class F>
R guarded(R sentinel, RoutineName where, F&& body) noexcept {
  FrameScope scope;
  try {
    return body();
  } catch (...) {
    restore_caught_exception(where);
  }
  return sentinel;
}

// The same for a frame of no named routine (module start-up).
template <class R, class F>
R guarded(R sentinel, F&& body) noexcept {
  return guarded<R>(sentinel, RoutineName{}, std::forward<F>(body));
}

// ---------------------------------------------------------------- blocking

// Lets the interpreter go for the life of the object and takes it back at
// the end, restoring the frame count and releasing deferred references.
// Between the two no Python object and no reference count may be touched;
// keep the objects the wait needs alive by references taken before.
//
//   {
//     Unlocked unlocked;
//     result = native_wait(...);
//   }
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
  int64_t saved_count_;
};

// Runs `wait` with the interpreter released and answers its result.
template <class F>
auto without_interpreter(F&& wait) {
  Unlocked unlocked;
  return wait();
}

// ---------------------------------------------------------------- forks inside a call

// The process that entered a call which runs Python code in its middle: a
// callback (compute()), a predicate, or the signal handlers a wait runs.
// That code may fork, and the child then comes back into its copy of the
// call, amid what the call has taken: a claim, a park slot, an arrival, a
// run of adds, all its parent's. After each piece of Python code the call
// asks; a copy in a child gives back, publishes, frees, withdraws and wakes
// nothing, and ends: with what the code raised there, else with the
// RuntimeError below. The look is one relaxed load of a per-process value.
class EnteringProcess {
 public:
  int32_t pid() const noexcept { return entered_.pid(); }
  // In a forked child: sets the RuntimeError the copy of the call ends
  // with as the interpreter's current exception and answers true.
  bool refused() const noexcept;
  // In a forked child: throws that RuntimeError.
  void check() const;

 private:
  TakenHere entered_;
};

// ---------------------------------------------------------------- borrows

// Counts one shared call on the object for the life of the guard.
class SharedBorrow {
 public:
  explicit SharedBorrow(std::atomic<int64_t>& word) : word_(word) {
    int64_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == -1) throw runtime_error("Already mutably borrowed");
      // acq_rel: acquire what the last exclusive call wrote; release keeps
      // the count ordered with the gives-back of other shared calls.
      if (word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
        return;
    }
  }
  ~SharedBorrow() { word_.fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  std::atomic<int64_t>& word_;
};

// Holds the object alone for the life of the guard.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<int64_t>& word) : word_(word) {
    int64_t expected = 0;
    if (!word_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
      throw runtime_error("Already borrowed");
  }
  // release: what this call wrote is seen by the next call that takes it.
  ~ExclusiveBorrow() { word_.store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  std::atomic<int64_t>& word_;
};

// A call on an object bound to another thread is a fault.
// `qualified` is "_quenzal::" and the class name.
// The same two borrows on the word of an unsendable object. Only its owner
// thread ever reaches the word (the thread check comes first), so a borrow
// is a relaxed load and store, not a locked read-modify-write: a `with`
// block's __enter__ and __exit__ each took and gave back one.
class OwnerSharedBorrow {
 public:
  explicit OwnerSharedBorrow(std::atomic<int64_t>& word) : word_(word) {
    const int64_t seen = word_.load(std::memory_order_relaxed);
    if (seen == -1) throw runtime_error("Already mutably borrowed");
    word_.store(seen + 1, std::memory_order_relaxed);
  }
  ~OwnerSharedBorrow() { word_.store(word_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }
  OwnerSharedBorrow(const OwnerSharedBorrow&) = delete;
  OwnerSharedBorrow& operator=(const OwnerSharedBorrow&) = delete;

 private:
  std::atomic<int64_t>& word_;
};

class OwnerExclusiveBorrow {
 public:
  explicit OwnerExclusiveBorrow(std::atomic<int64_t>& word) : word_(word) {
    if (word_.load(std::memory_order_relaxed) != 0) throw runtime_error("Already borrowed");
    word_.store(-1, std::memory_order_relaxed);
  }
  ~OwnerExclusiveBorrow() { word_.store(0, std::memory_order_relaxed); }
  OwnerExclusiveBorrow(const OwnerExclusiveBorrow&) = delete;
  OwnerExclusiveBorrow& operator=(const OwnerExclusiveBorrow&) = delete;

 private:
  std::atomic<int64_t>& word_;
};

void check_owner_thread(uint64_t owner, std::string_view qualified);

}  // namespace qz::py

/*
 * Puts a lock, a semaphore, a condition and a notifier set, shared between processes, behind
 * Python classes. A plain take tries at once and, if that fails, waits with the interpreter
 * released; the share taken is then wrapped in a Hold or PermitHold that owns it. The share goes
 * back once, through release, the end of a with block or destruction, and a forked child's copy
 * gives back nothing. The lock also keeps one given-back Hold for reuse by the same thread. A
 * condition wait calls back into Python, so it releases the interpreter only around its sleeps.
 */
#include "binding/families/waits.h"

#include <cstdio>
#include <string>

#include "binding/contexts.h"
#include "binding/observe.h"

namespace qz::py {
namespace {

// ================================================================ shared

constexpr ErrorContext kOpeningTheCondition = opening(noun::kCondvar);
constexpr ErrorContext kAttachingToTheCondition = attaching(noun::kCondvar);
// There is no attaching counterpart, because NotifierSet is only ever reached here through
// create_or_attach.
constexpr ErrorContext kOpeningTheNotifierSet = opening(noun::kNotifierSet);

// A time-out in seconds as the waits take it: the latency conversion's
// refusals, then a deadline the clock can represent.
WaitTime wait_time(double seconds) {
  // The time is split into whole seconds and nanoseconds, so 1.5 becomes 1 and 500000000. Callers
  // convert before they touch the lock, semaphore or condition, so a refused time-out has taken
  // nothing.
  Duration d = latency_from_seconds(seconds);
  return WaitTime{d.seconds, d.nanoseconds};
}

// deadline_overflow() gives a refusal unconditionally, so raise_refusal throws. The noreturn mark
// lets take_for and acquire_for end on this call with no return value.
[[noreturn]] void refuse_deadline() { raise_refusal(deadline_overflow()); }

// ================================================================ RWLock

LockValue make_lock(Text path) {
  auto lock = without_interpreter([&] { return RwLock::create_or_attach(path.utf8); });
  if (!lock) throw to_os_error(ctx::kOpeningTheLock, lock.error());
  return LockValue(std::move(lock).value());
}

// The static method wraps the lock itself, while make_lock returns the bare value for the
// constructor entry to wrap.
PyObject* open_lock(Text path) {
  auto lock = without_interpreter([&] { return RwLock::open(path.utf8); });
  if (!lock) throw to_os_error(ctx::kAttachingToTheLock, lock.error());
  return RWLockClass::new_object(LockValue(std::move(lock).value()));
}

// The lock is taken; a Hold that cannot be made gives it back as it goes.
// The lock's kept Hold is taken over when this thread kept it and nothing
// else refers to it: no one can tell it from a new one.
PyObject* new_hold(PyObject* lock, bool write) {
  // Precondition: the caller has just taken the lock in the mode that `write` names. The flag is
  // what HoldValue::release later uses to choose how to give it back, so a wrong one would release
  // the wrong kind of share.
  LockValue& v = RWLockClass::value(lock);
  const uint64_t me = thread_identity();
  // Relaxed: only thread `me` ever stores `spare` (see LockValue).
  if (v.spare_thread.load(std::memory_order_relaxed) == me) {
    if (PyObject* kept = v.spare.load(std::memory_order_relaxed)) {
      // The slot is emptied before the test below, so the lock's reference now belongs to this
      // function, which either returns it to the caller or drops it.
      v.spare.store(nullptr, std::memory_order_relaxed);
      // After `with lock.read():` the block's Hold is referenced only from here and can be reused.
      // After `h = lock.read(); h.release()` the name h still refers to it, and reuse would make
      // that released h look held again, so a new Hold is made.
      if (PyUnstable_Object_IsUniquelyReferenced(kept)) {
        HoldValue& hold = HoldClass::value(kept);
        // give_back emptied this Ref when it stored the Hold. It must be set again, or release()
        // would see no lock and never give the new hold back.
        hold.lock = Ref::borrow(lock);
        hold.write = write;
        hold.released = false;
        // Marks the hold as taken by the process running now. A Hold kept before a fork and reused
        // in the child would otherwise fail the taken.here() test in release(), and the child's
        // own hold would stay out.
        hold.taken.retake();
        return kept;
      }
      Py_DECREF(kept);  // still referred to elsewhere: it stays given back
    }
  }
  return HoldClass::new_object(HoldValue(Ref::borrow(lock), write));
}

PyObject* read(PyObject* self) {
  RwLock& lock = RWLockClass::value(self).lock;
  // The first try keeps the interpreter, which spares an uncontended take the cost of letting it
  // go and getting it back. Only a failed try goes on to the wait, which must not hold the
  // interpreter: the thread that has the lock may need it to release.
  if (!lock.read_at_once()) without_interpreter([&] { lock.read_waiting(); });
  return new_hold(self, false);
}

PyObject* write(PyObject* self) {
  RwLock& lock = RWLockClass::value(self).lock;
  if (!lock.write_at_once()) without_interpreter([&] { lock.write_waiting(); });
  return new_hold(self, true);
}

// A lock that cannot be had now is an ordinary answer, None, and not an exception. No wait is
// involved, so the interpreter is kept throughout.
PyObject* try_read(PyObject* self) {
  if (!RWLockClass::value(self).lock.try_read()) return Py_NewRef(Py_None);
  return new_hold(self, false);
}

PyObject* try_write(PyObject* self) {
  if (!RWLockClass::value(self).lock.try_write()) return Py_NewRef(Py_None);
  return new_hold(self, true);
}

// One body for both timed takes; Write picks the lock call, the error context and the Hold's mode
// together, so the three cannot disagree.
template <bool Write>
PyObject* take_for(PyObject* self, double timeout) {
  const WaitTime t = wait_time(timeout);
  RwLock& lock = RWLockClass::value(self).lock;
  auto taken = without_interpreter([&] { return Write ? lock.write_for(t) : lock.read_for(t); });
  if (!taken) throw to_os_error(Write ? ctx::kTakingTheWriteHold : ctx::kTakingTheReadHold, taken.error());
  // A timed take has three ordinary outcomes besides an error: a Hold, None when time ran out, or
  // a deadline past what the clock can represent, which breaks out of the switch to the refusal
  // below.
  switch (*taken) {
    case Take::Taken: return new_hold(self, Write);
    case Take::TimedOut: return Py_NewRef(Py_None);
    case Take::DeadlineOverflow: break;
  }
  refuse_deadline();
}

uint64_t readers(LockValue& v) { return v.lock.readers(); }

std::string describe_lock(LockValue& v) { return "<quenzal.RWLock readers=" + std::to_string(v.lock.readers()) + ">"; }

// ================================================================ Hold

// Gives the hold back and, on the thread whose Hold the lock keeps (the
// first to get here), keeps this one for the lock's next hold.
void give_back(PyObject* self) {
  // Works on the Python object, not just its value, because the object itself may be stored for
  // reuse.
  HoldValue& hold = HoldClass::value(self);
  // A second call stops here, so a Hold cannot be given back or stored twice.
  if (hold.released) return;
  // The lock is freed before any of the bookkeeping for reuse, and `released` is set by the time
  // the Hold can be stored.
  hold.release();
  // Moving the Ref out keeps a stored Hold from referring to the lock that refers to it, a cycle
  // that would keep both alive. The local Ref also holds the lock until this function is done with
  // v.
  const Ref lock = std::move(hold.lock);
  if (!lock) return;
  LockValue& v = RWLockClass::value(lock.get());
  const uint64_t me = thread_identity();
  uint64_t keeper = v.spare_thread.load(std::memory_order_relaxed);
  // 0 means no thread has claimed the slot yet. When the exchange succeeds, keeper still holds 0
  // and is set to me; when another thread wins, the failed exchange loads that thread's identity
  // into keeper, and the next line turns this one away.
  if (keeper == 0 && v.spare_thread.compare_exchange_strong(keeper, me, std::memory_order_relaxed)) keeper = me;
  // One Hold is kept at most. If the keeper thread gives back two read holds in a row, the first
  // is stored and the second is left to its other references.
  if (keeper != me || v.spare.load(std::memory_order_relaxed) != nullptr) return;
  // The new reference belongs to the lock; new_hold takes it over, or ~LockValue drops it.
  v.spare.store(Py_NewRef(self), std::memory_order_relaxed);
}

void release_hold(PyObject* self) { give_back(self); }
bool hold_held(HoldValue& hold) { return hold.holds(); }
// Answering False tells Python not to suppress an exception raised in the block.
bool hold_exit(PyObject* self, VarArgs) {
  give_back(self);
  return false;
}
std::string describe_hold(HoldValue& hold) {
  return std::string("<quenzal.Hold ") + (hold.write ? "write " : "read ") + (hold.holds() ? "held>" : "released>");
}

// ================================================================ Semaphore

Semaphore make_semaphore(Text path, uint32_t initial, std::optional<uint32_t> max_permits) {
  raise_refusal(Semaphore::refuse_path(path.utf8));
  // Without a ceiling the initial count serves as one: initial 3 and None give a maximum of 3. It
  // is settled before refuse_counts, which needs both numbers.
  const uint32_t max = max_permits.value_or(initial);
  raise_refusal(Semaphore::refuse_counts(initial, max));
  auto sem = without_interpreter([&] { return Semaphore::create_or_attach(path.utf8, initial, max); });
  if (!sem) throw to_os_error(ctx::kOpeningTheSemaphore, sem.error());
  return std::move(sem).value();
}

// Takes no initial count, since the semaphore already exists and has its own; the ceiling is still
// the caller's to supply.
PyObject* open_semaphore(Text path, uint32_t max_permits) {
  raise_refusal(Semaphore::refuse_path(path.utf8));
  auto sem = without_interpreter([&] { return Semaphore::open(path.utf8, max_permits); });
  if (!sem) throw to_os_error(ctx::kAttachingToTheSemaphore, sem.error());
  return SemaphoreClass::new_object(std::move(sem).value());
}

// Called only once a permit has been taken. The PermitValue owns it from here, so if the object
// cannot be made, its destructor gives the permit back.
PyObject* new_permit(PyObject* sem) { return PermitHoldClass::new_object(PermitValue(Ref::borrow(sem))); }

PyObject* acquire(PyObject* self) {
  Semaphore& sem = SemaphoreClass::value(self);
  // The same two steps as for the lock: a try with the interpreter held, then a wait without it,
  // so that a Python thread holding a permit can run and release it.
  if (!sem.acquire_at_once()) without_interpreter([&] { sem.acquire_waiting(); });
  return new_permit(self);
}

PyObject* try_acquire(PyObject* self) {
  if (!SemaphoreClass::value(self).try_acquire()) return Py_NewRef(Py_None);
  return new_permit(self);
}

PyObject* acquire_for(PyObject* self, double timeout) {
  // Converted first, so a bad time-out raises before the semaphore is asked for anything.
  const WaitTime t = wait_time(timeout);
  Semaphore& sem = SemaphoreClass::value(self);
  auto taken = without_interpreter([&] { return sem.acquire_for(t); });
  if (!taken) throw to_os_error(ctx::kTakingAPermit, taken.error());
  // Mirrors take_for: a permit, None on time-out, or a break to the refusal when the deadline
  // cannot be represented.
  switch (*taken) {
    case Take::Taken: return new_permit(self);
    case Take::TimedOut: return Py_NewRef(Py_None);
    case Take::DeadlineOverflow: break;
  }
  refuse_deadline();
}

uint64_t available(Semaphore& sem) { return sem.available(); }
uint64_t waiters(Semaphore& sem) { return sem.waiters(); }
uint64_t max_permits(Semaphore& sem) { return sem.max_permits(); }
// Two separate reads make up the text, and the first may already be out of date when it is
// printed; it is for display, not for deciding whether a take will succeed.
std::string describe_semaphore(Semaphore& sem) {
  return "<quenzal.Semaphore available=" + std::to_string(sem.available()) + " of " +
         std::to_string(sem.max_permits()) + ">";
}

// ================================================================ PermitHold

const BlockingSemaphoreError kReleaseOverflow{SemaphoreError(SemaphoreError::ReleaseOverflow)};

// release() answers false only when the semaphore itself refuses. The permit is marked released
// before that, so after this exception a second release, or the drop, does nothing and reports
// nothing more.
void release_permit(PermitValue& permit) {
  if (!permit.release()) throw to_os_error(ctx::kReleasingThePermit, kReleaseOverflow);
}
bool permit_held(PermitValue& permit) { return permit.holds(); }
// Unlike hold_exit, this can throw: a refused give-back is raised from the end of the with block.
bool permit_exit(PermitValue& permit, VarArgs) {
  release_permit(permit);
  return false;
}
std::string describe_permit(PermitValue& permit) {
  return std::string("<quenzal.Permit ") + (permit.holds() ? "held>" : "released>");
}

// ================================================================ Condvar

Condvar make_condvar(Text path) {
  auto cv = without_interpreter([&] { return Condvar::create_or_attach(path.utf8); });
  if (!cv) throw to_os_error(kOpeningTheCondition, cv.error());
  return std::move(cv).value();
}

PyObject* open_condvar(Text path) {
  auto cv = without_interpreter([&] { return Condvar::open(path.utf8); });
  if (!cv) throw to_os_error(kAttachingToTheCondition, cv.error());
  return CondvarClass::new_object(std::move(cv).value());
}

// Calls the predicate (the interpreter is held: the wait lets it go only
// while it sleeps), keeps the first exception the call or its truth test
// raises (a later one is dropped) and then answers true, so the wait ends.
// A child forked inside the predicate ends its copy of the wait so too,
// with what it raised or the refusal of a copy: the park slot the wait
// holds is its parent's, and the wait frees only a slot of its own process.
class PredicateCall {
 public:
  // Keeps the bare pointer and takes no reference, so the object must not outlive the call whose
  // argument the predicate is; wait_for keeps it on its own stack.
  explicit PredicateCall(PyObject* predicate) noexcept : predicate_(predicate) {}

  // Marked noexcept because it runs in the middle of the wait: a Python error must be carried out
  // through kept_ and the return value, not thrown through the wait's own code.
  bool operator()() noexcept {
    Ref result = Ref::steal(PyObject_CallNoArgs(predicate_));
    // A failed call gives a null result, which is mapped to -1, the same value PyObject_IsTrue
    // answers when the truth test raises. Both failures then take one path.
    const int truth = result ? PyObject_IsTrue(result.get()) : -1;
    if (truth >= 0 && !entered_.refused()) return truth == 1;
    // Fetching the exception also clears Python's error indicator, so the wait finishes with no
    // error pending; raise_kept sets it again afterwards.
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (!kept_) kept_ = std::move(raised);
    return true;
  }

  // Raises the kept exception, if any.
  void raise_kept() {
    if (!kept_) return;
    // PyErr_SetRaisedException takes over the reference, hence release(). ErrorAlreadySet then
    // carries no message of its own: the Python error is already in place.
    PyErr_SetRaisedException(kept_.release());
    throw ErrorAlreadySet{};
  }

 private:
  PyObject* predicate_;
  // Built together with the call object, before the predicate first runs, so it belongs to the
  // process that began the wait.
  EnteringProcess entered_;
  Ref kept_;
};

bool wait_for(Condvar& cv, PyObject* predicate, std::optional<double> timeout) {
  // Stays empty when no time-out is given, and the wait then has no limit.
  std::optional<platform::MonoTime> deadline;
  if (timeout) {
    raise_refusal(Condvar::refuse_timeout(*timeout));
    // Turned into a fixed point in time once, before the wait, so wakes and predicate calls that
    // lead nowhere do not stretch it: with a time-out of 2 seconds, a wake after 1.5 leaves half a
    // second.
    deadline = value_or_raise(deadline_or_refusal(wait_time(*timeout)));
  }
  PredicateCall call(predicate);
  // The wait itself runs with the interpreter held, because it calls the predicate. It is handed a
  // wrapper for its sleeps, and only what goes through that wrapper runs without the interpreter.
  auto answer = cv.wait_for(call, deadline, [](auto&& sleep) { return without_interpreter(sleep); });
  // Must come before the answer is read: a predicate that raised answered true to end the wait,
  // and without this the caller would get True in place of the exception.
  call.raise_kept();
  if (!answer) throw to_os_error(ctx::kWaitingOnTheCondition, answer.error());
  return *answer;
}

uint64_t notify_one(Condvar& cv) { return cv.notify_one(); }
uint64_t notify_all(Condvar& cv) { return cv.notify_all(); }
uint64_t generation(Condvar& cv) { return cv.generation(); }
std::string describe_condvar(Condvar& cv) {
  return "<quenzal.Condvar generation=" + std::to_string(cv.generation()) + ">";
}

// ================================================================ NotifierSet

NotifierSet make_set(Text path) {
  auto set = without_interpreter([&] { return NotifierSet::create_or_attach(path.utf8); });
  if (!set) throw to_os_error(kOpeningTheNotifierSet, set.error());
  return std::move(set).value();
}

// Runs with the interpreter held, unlike make_set, which releases it for the file work. The new
// notifier is moved into its Python object.
PyObject* attach(NotifierSet& set) {
  auto n = set.attach();
  if (!n) throw to_os_error(ctx::kAttachingANotifier, n.error());
  return NotifierClass::new_object(std::move(n).value());
}

uint64_t signal(NotifierSet& set) { return set.signal(); }
uint64_t attached(NotifierSet& set) { return set.attached(); }
std::string describe_set(NotifierSet& set) {
  return "<quenzal.NotifierSet " + std::to_string(set.attached()) + " attached>";
}

// ================================================================ Notifier

bool wait(Notifier& n, std::optional<double> timeout) {
  // -1 stands for no limit, and is kept when timeout is None. A given time-out is converted to
  // milliseconds, or refused, before the interpreter is let go.
  int ms = -1;
  if (timeout) ms = value_or_raise(Notifier::timeout_ms(*timeout));
  return without_interpreter([&] { return n.wait(ms); });
}

void drain(Notifier& n) { n.drain(); }
bool is_signaled(Notifier& n) { return n.is_signaled(); }
uint64_t index(Notifier& n) { return n.index(); }
// Answers the descriptor's number only: descriptor 7 reads as 7, with no new descriptor made here.
uint64_t native(Notifier& n) { return static_cast<uint64_t>(n.descriptor()); }
std::string describe_notifier(Notifier& n) {
  return "<quenzal.Notifier " + std::to_string(n.index()) + (n.is_signaled() ? " signaled>" : " quiet>");
}

}  // namespace

// ================================================================ values

// A forked child's copy gives nothing back: the hold is its parent's.
void HoldValue::release() noexcept {
  // Also returns when there is no lock, so an empty value can be destroyed without effect.
  if (released || !lock) return;
  // Set before the process check, so a forked child's copy counts as released too and does not
  // come back here.
  released = true;
  if (!taken.here()) return;
  RwLock& l = RWLockClass::value(lock.get()).lock;
  // The mode recorded when the hold was made decides which share goes back.
  if (write) l.release_write();
  else l.release_read();
}

// After an explicit release this does nothing. A Hold that is merely dropped gives the lock back
// here but is not kept for reuse, since only give_back stores one.
HoldValue::~HoldValue() { release(); }

// The last reference to the lock is gone: no thread reaches `spare` now.
LockValue::~LockValue() {
  // The kept Hold is already released and its Ref to this lock was moved out by give_back, so
  // dropping it does not reach back into the lock being destroyed.
  if (PyObject* kept = spare.exchange(nullptr, std::memory_order_relaxed)) Py_DECREF(kept);
}

// True means there is nothing to report: the permit went back, had gone back before, or was not
// this process's to give. False means the semaphore refused it, and each caller must say so in its
// own way, release_permit by throwing and the destructor by printing.
bool PermitValue::release() noexcept {
  if (released || !semaphore) return true;
  // Set before the attempt, so a refused release is not tried again when the object is destroyed.
  released = true;
  if (!taken.here()) return true;  // a forked child's copy: the permit is its parent's
  return SemaphoreClass::value(semaphore.get()).release();
}

PermitValue::~PermitValue() {
  // A destructor cannot let an exception out without ending the program, so a refusal is written
  // to standard error.
  if (!release()) {
    std::string text = "quenzal: releasing a permit on drop failed: " + printed_form(kReleaseOverflow) + "\n";
    std::fputs(text.c_str(), stderr);
  }
}

// ================================================================ tables

ClassRecord RWLockClass::record = RWLockClass::declare({
    .constructor = constructor<RWLockClass,
        "RWLock(path)\n--\n\n"
        "A reader/writer lock shared by every process that names the same path:\n"
        "any number of read holds at once, or one write hold. Four files beside\n"
        "the path carry it (.waker.bin, .rwlock.bin, .wakeup.bin, .holders.bin);\n"
        "they are made if no process has made them, and a path whose files are\n"
        "another kind's (a Condvar or Semaphore there) is refused. Writers\n"
        "waiting in write() or write_for() go before new readers. A process that\n"
        "dies holding the lock, or waiting for its write hold, is detected and its\n"
        "share taken back.",
        &make_lock>(),
    .methods = {
        method<RWLockClass, "read($self)\n--\n\n"
                            "Takes a read hold, waiting as long as it takes (other threads run\n"
                            "meanwhile); answers the Hold.", &read>(),
        method<RWLockClass, "write($self)\n--\n\n"
                            "Takes the write hold, waiting as long as it takes; answers the Hold.", &write>(),
        method<RWLockClass, "try_read($self)\n--\n\n"
                            "A read hold now, or None when the lock is contended.", &try_read>(),
        method<RWLockClass, "try_write($self)\n--\n\n"
                            "The write hold now, or None when the lock is contended.", &try_write>(),
        method<RWLockClass, "read_for($self, timeout)\n--\n\n"
                            "A read hold, waiting at most `timeout` seconds; None when the time ran\n"
                            "out.", &take_for<false>>(),
        method<RWLockClass, "write_for($self, timeout)\n--\n\n"
                            "The write hold, waiting at most `timeout` seconds; None when the time\n"
                            "ran out.", &take_for<true>>(),
        static_method<RWLockClass, "open(path)\n--\n\n"
                                   "Attaches to an existing lock; takes nothing.", &open_lock>(),
        observe_method<RWLockClass>(),
    },
    .attributes = {getter<RWLockClass, "readers", &readers>("The number of read holds out now.")},
    .slots = {repr<RWLockClass, &describe_lock>()},
});

// No constructor entry: a Hold comes from the lock's own methods, through new_hold. release and
// exit are bound to functions taking the Python object, because give_back may store that object in
// the lock.
ClassRecord HoldClass::record = HoldClass::declare({
    .doc = "A read or write hold on an RWLock, answered by its read and write methods.\n"
           "Bound to the thread that took it. Leaving its `with` block, release(), or\n"
           "dropping it gives the lock back.",
    .methods = {
        method<HoldClass, "release($self)\n--\n\n"
                          "Gives the hold back now; a second call does nothing.", &release_hold>(),
        enter<HoldClass>(),
        method<HoldClass, "__exit__($self, *_args)\n--\n\n"
                          "Gives the hold back and answers False, so an exception goes on.", &hold_exit>(),
    },
    .attributes = {getter<HoldClass, "held", &hold_held>("True until the hold is given back.")},
    .slots = {repr<HoldClass, &describe_hold>()},
});

ClassRecord SemaphoreClass::record = SemaphoreClass::declare({
    .constructor = constructor<SemaphoreClass,
        "Semaphore(path, initial, max_permits=None)\n--\n\n"
        "A counting semaphore shared by every process that names the same path,\n"
        "starting with `initial` permits when this call makes it. `max_permits`\n"
        "(default: `initial`) is this handle's ceiling: a release that would pass\n"
        "it is refused. Every process should pass the value the semaphore was made\n"
        "with; nothing stores or checks it. Five files beside the path carry it\n"
        "(.waker.bin, .count.bin, .wakeup.bin, .waiters.bin, .holders.bin), and a\n"
        "path whose files are another kind's is refused. A process that dies\n"
        "holding permits is detected and its permits given back.",
        &make_semaphore>(),
    .methods = {
        method<SemaphoreClass, "acquire($self)\n--\n\n"
                               "Takes a permit, waiting as long as it takes; answers the PermitHold.",
               &acquire>(),
        method<SemaphoreClass, "try_acquire($self)\n--\n\n"
                               "A permit now, or None when none is free.", &try_acquire>(),
        method<SemaphoreClass, "acquire_for($self, timeout)\n--\n\n"
                               "A permit, waiting at most `timeout` seconds; None when the time ran out.",
               &acquire_for>(),
        static_method<SemaphoreClass, "open(path, max_permits)\n--\n\n"
                                      "Attaches to an existing semaphore; takes no permit.", &open_semaphore>(),
        observe_method<SemaphoreClass>(),
    },
    .attributes = {
        getter<SemaphoreClass, "available", &available>("Permits free now."),
        getter<SemaphoreClass, "waiters", &waiters>("Threads waiting for a permit now, in every process."),
        getter<SemaphoreClass, "max_permits", &max_permits>("This handle's ceiling."),
    },
    .slots = {repr<SemaphoreClass, &describe_semaphore>()},
});

// No constructor entry here either: new_permit makes these objects. Its release and exit work on
// the value alone, since a given-back permit object is not kept for reuse.
ClassRecord PermitHoldClass::record = PermitHoldClass::declare({
    .doc = "A permit of a Semaphore, answered by its acquire methods. Bound to the\n"
           "thread that took it. Leaving its `with` block, release(), or dropping it\n"
           "gives the permit back; a give-back past the ceiling is refused (raised, or\n"
           "written to standard error on drop).",
    .methods = {
        method<PermitHoldClass, "release($self)\n--\n\n"
                                "Gives the permit back now; a second call does nothing.", &release_permit>(),
        enter<PermitHoldClass>(),
        method<PermitHoldClass, "__exit__($self, *_args)\n--\n\n"
                                "Gives the permit back and answers False, so an exception goes on.",
               &permit_exit>(),
    },
    .attributes = {getter<PermitHoldClass, "held", &permit_held>("True until the permit is given back.")},
    .slots = {repr<PermitHoldClass, &describe_permit>()},
});

ClassRecord CondvarClass::record = CondvarClass::declare({
    .constructor = constructor<CondvarClass,
        "Condvar(path)\n--\n\n"
        "A condition variable shared by every process that names the same path,\n"
        "kept in two files beside it (.waker.bin, .gen.bin); a path whose files\n"
        "are another kind's (an RWLock or Semaphore there) is refused. Make the\n"
        "condition true, then notify; waiters check it with their predicate.",
        &make_condvar>(),
    .methods = {
        method<CondvarClass, "wait_for($self, predicate, timeout=None)\n--\n\n"
                             "Waits until predicate() is true (True) or `timeout` seconds pass\n"
                             "(False). The predicate is called before parking, after the park slot\n"
                             "is taken and after every wake; other threads run meanwhile. An\n"
                             "exception it raises ends the wait and is raised here.", &wait_for>(),
        method<CondvarClass, "notify_one($self)\n--\n\n"
                             "Wakes at most one waiter; answers 1 if it woke one, else 0.", &notify_one>(),
        method<CondvarClass, "notify_all($self)\n--\n\n"
                             "Wakes every waiter; answers how many.", &notify_all>(),
        static_method<CondvarClass, "open(path)\n--\n\n"
                                    "Attaches to an existing condition.", &open_condvar>(),
    },
    .attributes = {getter<CondvarClass, "generation", &generation>(
        "How many notifies there have been. Reading the same value twice means\n"
        "nothing was announced between the two readings.")},
    .slots = {repr<CondvarClass, &describe_condvar>()},
});

ClassRecord NotifierSetClass::record = NotifierSetClass::declare({
    .constructor = constructor<NotifierSetClass,
        "NotifierSet(path)\n--\n\n"
        "A set of notifiers on one file: any process can signal it, and every\n"
        "attached notifier wakes.",
        &make_set>(),
    .methods = {
        method<NotifierSetClass, "attach($self)\n--\n\n"
                                 "Attaches a notifier of this process's own and answers it: a FIFO\n"
                                 "it makes beside the set's file (path.notify.N). Anything already at\n"
                                 "that name is left alone and the attach raises OSError.", &attach>(),
        method<NotifierSetClass, "signal($self)\n--\n\n"
                                 "Wakes every attached notifier; answers how many were signaled.", &signal>(),
    },
    .attributes = {getter<NotifierSetClass, "attached", &attached>(
        "How many notifiers are attached, across all processes.")},
    .slots = {repr<NotifierSetClass, &describe_set>()},
});

// Made only by attach on a NotifierSet, so there is no constructor entry. Waiting and draining are
// separate calls: a caller that waits again without draining finds the same signal still pending.
ClassRecord NotifierClass::record = NotifierClass::declare({
    .doc = "One process's end of a notifier set: it waits, and a signal from any\n"
           "process wakes it. Its `native` descriptor can be watched by an event\n"
           "loop's reader registration; hand it only to something that knows what to\n"
           "do with a descriptor. wait() blocks, while quenzal.aio.wait does not.",
    .methods = {
        method<NotifierClass, "wait($self, timeout=None)\n--\n\n"
                              "Waits for a signal for up to `timeout` seconds (None: no limit) and\n"
                              "answers whether one arrived; the signal stays pending. Other threads\n"
                              "run meanwhile.", &wait>(),
        method<NotifierClass, "drain($self)\n--\n\n"
                              "Clears a pending signal, so the next wait blocks (in a forked\n"
                              "child's copy, does nothing: the signals are the parent's).", &drain>(),
    },
    .attributes = {
        getter<NotifierClass, "is_signaled", &is_signaled>("Whether a signal is pending now."),
        getter<NotifierClass, "index", &index>("This notifier's place in the set."),
        getter<NotifierClass, "native", &native>("The FIFO's read descriptor."),
    },
    .slots = {repr<NotifierClass, &describe_notifier>()},
});

}  // namespace qz::py

// The Python classes of cross-process waits and locks.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "binding/class.h"
#include "shared/services/taken_here.h"
#include "shared/waits/condvar.h"
#include "shared/waits/notifier.h"
#include "shared/waits/rwlock.h"
#include "shared/waits/semaphore.h"

namespace qz::py {

// The lock, and one given-back Hold kept for this lock's next hold to take
// over: a `with lock.write():` block then makes and frees no object. The
// kept Hold belongs to one thread (a Hold is bound to its thread), the first
// that gave one back; only that thread reads or writes `spare`, so keeping
// and taking it back are plain stores, and other threads make their Holds
// as before. The kept Hold no longer refers to the lock: it makes no cycle.
struct LockValue {
  RwLock lock;
  std::atomic<uint64_t> spare_thread{0};  // the thread whose Hold is kept; 0: none yet
  std::atomic<PyObject*> spare{nullptr};  // a strong reference, or null
  LockValue(RwLock&& l) noexcept : lock(std::move(l)) {}
  LockValue(LockValue&& o) noexcept
      : lock(std::move(o.lock)),
        spare_thread(o.spare_thread.load(std::memory_order_relaxed)),
        spare(o.spare.exchange(nullptr, std::memory_order_relaxed)) {}
  ~LockValue();
  sidecar::Observable& observable() const noexcept { return lock.observable(); }
};

struct RWLockClass : Class<RWLockClass, LockValue, Kind::Frozen> {
  static constexpr std::string_view kName = "RWLock";
  static ClassRecord record;
};

// A hold on an RWLock: the lock's Python object (which keeps the lock
// mapped), the kind, whether it has been given back, and the process that
// took it. Dropping a hold still out gives it back. A forked child's copy
// holds nothing: it gives nothing back and answers as given back.
struct HoldValue {
  Ref lock;
  bool write = false;
  bool released = false;
  TakenHere taken;
  HoldValue(Ref l, bool w) noexcept : lock(std::move(l)), write(w) {}
  HoldValue(HoldValue&& o) noexcept
      : lock(std::move(o.lock)), write(o.write), released(std::exchange(o.released, true)), taken(o.taken) {}
  ~HoldValue();
  void release() noexcept;
  bool holds() const noexcept { return !released && lock && taken.here(); }
  // Given back, or a forked copy: dropping it on any thread releases nothing.
  bool holds_nothing() const noexcept { return !holds(); }
};

struct HoldClass : Class<HoldClass, HoldValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "Hold";
  static ClassRecord record;
};

struct SemaphoreClass : Class<SemaphoreClass, Semaphore, Kind::Frozen> {
  static constexpr std::string_view kName = "Semaphore";
  static ClassRecord record;
};

// A permit of a Semaphore; dropping one still out gives it back, and a
// refused give-back is written to standard error. A forked child's copy
// holds nothing, as a hold's does.
struct PermitValue {
  Ref semaphore;
  bool released = false;
  TakenHere taken;
  explicit PermitValue(Ref s) noexcept : semaphore(std::move(s)) {}
  PermitValue(PermitValue&& o) noexcept
      : semaphore(std::move(o.semaphore)), released(std::exchange(o.released, true)), taken(o.taken) {}
  ~PermitValue();
  // False when the release was refused; the permit counts as released.
  bool release() noexcept;
  bool holds() const noexcept { return !released && semaphore && taken.here(); }
  bool holds_nothing() const noexcept { return !holds(); }
};

struct PermitHoldClass : Class<PermitHoldClass, PermitValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "PermitHold";
  static ClassRecord record;
};

struct CondvarClass : Class<CondvarClass, Condvar> {
  static constexpr std::string_view kName = "Condvar";
  static ClassRecord record;
};

struct NotifierSetClass : Class<NotifierSetClass, NotifierSet> {
  static constexpr std::string_view kName = "NotifierSet";
  static ClassRecord record;
};

struct NotifierClass : Class<NotifierClass, Notifier> {
  static constexpr std::string_view kName = "Notifier";
  static ClassRecord record;
};

}  // namespace qz::py

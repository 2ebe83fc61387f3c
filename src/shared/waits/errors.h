// The error enumerations of the waits family: the cross-process waker, the
// reader/writer lock, the condition variable, the semaphore and the notifier
// sets, each with its printed form. The lock and the semaphore wrap the
// waker's error as their Waker(...) variant, and the semaphore the typed
// cell's AtomicError.
#pragma once

#include <string>

#include "shared/services/error_family.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

// The condition's from_waker switches over these codes with no default, so a code added here
// without a case there would come out as an Io error.
QZ_ERROR_FAMILY(WakerError, Full, Timeout, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(RwLockError, WouldBlock, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(CondvarError, WakerFull, Timeout, LayoutMismatch, Io);

// The code selects which member counts: lock for Lock, waker for Waker, kind for Io. The others
// stay at their defaults and mean nothing.
struct BlockingRwLockError : CompositeError<BlockingRwLockError> {
  enum class Code : uint8_t { Lock, Waker, Timeout, LayoutMismatch, Io };
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  // Zero is Lock, so a default-made value reads as a lock error, not as "no error".
  Code code{};
  RwLockError lock{};
  WakerError waker{};
  IoErrorKind kind = IoErrorKind::Other;

  BlockingRwLockError() = default;
  // Fits the codes without a payload; Lock, Waker or Io given this way would carry only a default
  // one.
  BlockingRwLockError(Code c) : code(c) {}  // NOLINT
  BlockingRwLockError(RwLockError e) : code(Code::Lock), lock(e) {}  // NOLINT
  // A waker's time-out wrapped here has code Waker and waker.code Timeout, so a test for
  // Code::Timeout alone misses it.
  BlockingRwLockError(WakerError e) : code(Code::Waker), waker(e) {}  // NOLINT
  // Each code needs its entry here, paired with the member that holds its payload.
  static constexpr auto variants() {
    using E = BlockingRwLockError;
    return std::tuple(value_variant(Code::Lock, "Lock", &E::lock), value_variant(Code::Waker, "Waker", &E::waker),
                      unit_variant(Code::Timeout, "Timeout"), unit_variant(Code::LayoutMismatch, "LayoutMismatch"),
                      io_variant(Code::Io, "Io", &E::kind));
  }
};

struct SemaphoreError : CompositeError<SemaphoreError> {
  enum class Code : uint8_t { Atomic, WouldBlock, Timeout, ReleaseOverflow };
  static constexpr Code WouldBlock = Code::WouldBlock;
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code ReleaseOverflow = Code::ReleaseOverflow;
  Code code{};
  // Read only while code is Atomic.
  AtomicError atomic{};

  SemaphoreError() = default;
  SemaphoreError(Code c) : code(c) {}  // NOLINT
  SemaphoreError(AtomicError e) : code(Code::Atomic), atomic(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = SemaphoreError;
    return std::tuple(value_variant(Code::Atomic, "Atomic", &E::atomic), unit_variant(Code::WouldBlock, "WouldBlock"),
                      unit_variant(Code::Timeout, "Timeout"), unit_variant(Code::ReleaseOverflow, "ReleaseOverflow"));
  }
};

struct BlockingSemaphoreError : CompositeError<BlockingSemaphoreError> {
  enum class Code : uint8_t { Semaphore, Waker, Timeout };
  static constexpr Code Timeout = Code::Timeout;
  Code code{};
  SemaphoreError semaphore{};
  WakerError waker{};

  BlockingSemaphoreError() = default;
  BlockingSemaphoreError(Code c) : code(c) {}  // NOLINT
  // Errors nest: a failed cell gives code Semaphore, then semaphore.code Atomic, then the cell's
  // error in semaphore.atomic. An AtomicError does not convert implicitly in one step, since C++
  // chains no two user-defined conversions.
  BlockingSemaphoreError(SemaphoreError e) : code(Code::Semaphore), semaphore(e) {}  // NOLINT
  BlockingSemaphoreError(WakerError e) : code(Code::Waker), waker(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = BlockingSemaphoreError;
    return std::tuple(value_variant(Code::Semaphore, "Semaphore", &E::semaphore),
                      value_variant(Code::Waker, "Waker", &E::waker), unit_variant(Code::Timeout, "Timeout"));
  }
};

// Io keeps the kind and the failure's display text.
struct NotifierError : CompositeError<NotifierError> {
  enum class Code : uint8_t { Io, LayoutMismatch };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;
  // Tells apart failures of one kind, such as the notifier's own message when a turn to attach
  // times out. Stays empty for LayoutMismatch.
  std::string text;

  NotifierError() = default;
  NotifierError(Code c) : code(c) {}  // NOLINT
  static constexpr auto variants() {
    using E = NotifierError;
    // Io is listed with its text as well as its kind, unlike the lock's Io, which has a kind
    // alone.
    return std::tuple(io_variant(Code::Io, "Io", &E::kind, &E::text), unit_variant(Code::LayoutMismatch, "LayoutMismatch"));
  }
};

}  // namespace qz

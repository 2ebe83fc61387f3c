// The waits family's error enumerations: printed forms and conversions.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "shared/capacity_ring/errors.h"
#include "shared/deque/errors.h"
#include "shared/services/family_errors.h"
#include "shared/waits/errors.h"

namespace qz {
namespace {

// Checks that the error types of the waits family turn an IoFailure into the right variant, print
// as fixed text and compare by value. Conversion tests build an IoFailure, from a size mismatch or
// an errno value, and pass it through each type's from_io_failure. The printed-form table skips
// that route and constructs the values directly, nesting one error inside another where a type
// wraps a lower layer's failure. The equality tests then vary one carried value at a time. The
// tests share no state, so their order does not matter.
TEST(WaitsErrors, FromIoFailureReadsASizeMismatchAsLayoutMismatch) {
  auto size = IoFailure::size_mismatch({"p", 1, 2});
  EXPECT_EQ(printed_form(WakerError::from_io_failure(size)), "LayoutMismatch");
  EXPECT_EQ(printed_form(WakerError::from_io_failure(IoFailure::os(ENOENT))), "IoError(NotFound)");
  EXPECT_EQ(printed_form(CondvarError::from_io_failure(IoFailure::os(EACCES))), "Io(PermissionDenied)");
  EXPECT_EQ(printed_form(BlockingRwLockError::from_io_failure(IoFailure::os(EACCES))), "Io(PermissionDenied)");
  EXPECT_EQ(printed_form(BlockingRwLockError::from_io_failure(size)), "LayoutMismatch");
  EXPECT_EQ(printed_form(NotifierError::from_io_failure(size)), "LayoutMismatch");
  // Unlike the other types here, the notifier's error carries message text as well as the kind, so
  // the expectation depends on the platform's wording for ENOENT, whose number is 2 on Linux.
  EXPECT_EQ(printed_form(NotifierError::from_io_failure(IoFailure::os(ENOENT))),
            "Io(NotFound, \"No such file or directory (os error 2)\")");
}

// Both texts are held as plain strings, so that values of unrelated error types fit one parameter
// type.
struct FormCase {
  std::string name;
  std::string printed;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the source expression when a case
// fails, instead of the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const FormCase& c) { return os << c.name; }

class WaitsPrintedForms : public ::testing::TestWithParam<FormCase> {};
TEST_P(WaitsPrintedForms, MatchesExpectedText) { EXPECT_EQ(GetParam().printed, GetParam().expected); }

// The value's source text becomes the case name. Commas in the value must sit inside parentheses,
// as in a call, or the preprocessor splits them into extra arguments.
#define CASE(value, text) FormCase{#value, printed_form(value), text}

INSTANTIATE_TEST_SUITE_P(
    Families, WaitsPrintedForms,
    ::testing::Values(
        CASE(WakerError(WakerError::Full), "Full"),
        CASE(WakerError::io(IoErrorKind::NotFound), "IoError(NotFound)"),
        CASE(CondvarError(CondvarError::WakerFull), "WakerFull"),
        CASE(CondvarError::io(IoErrorKind::PermissionDenied), "Io(PermissionDenied)"),
        CASE(BlockingRwLockError(RwLockError::io(IoErrorKind::PermissionDenied)), "Lock(IoError(PermissionDenied))"),
        CASE(BlockingRwLockError(RwLockError(RwLockError::LayoutMismatch)), "Lock(LayoutMismatch)"),
        CASE(BlockingRwLockError(WakerError(WakerError::Full)), "Waker(Full)"),
        CASE(BlockingRwLockError(BlockingRwLockError::Timeout), "Timeout"),
        CASE(BlockingRwLockError::io(IoErrorKind::NotFound), "Io(NotFound)"),
        CASE(SemaphoreError(SemaphoreError::ReleaseOverflow), "ReleaseOverflow"),
        CASE(BlockingSemaphoreError(SemaphoreError(SemaphoreError::ReleaseOverflow)), "Semaphore(ReleaseOverflow)"),
        CASE(BlockingSemaphoreError(SemaphoreError(AtomicError::io(IoErrorKind::NotFound))),
             "Semaphore(Atomic(IoError(NotFound)))"),
        CASE(BlockingSemaphoreError(SemaphoreError(AtomicError(AtomicError::LayoutMismatch))),
             "Semaphore(Atomic(LayoutMismatch))"),
        CASE(BlockingSemaphoreError(WakerError(WakerError::Full)), "Waker(Full)"),
        CASE(BlockingSemaphoreError(BlockingSemaphoreError::Timeout), "Timeout"),
        CASE(NotifierError::io(IoErrorKind::BrokenPipe, "gone"), "Io(BrokenPipe, \"gone\")")));

// Two composite values are equal when their variants are and so is every
// value the variant carries; values a variant does not carry never count.
TEST(CompositeErrors, EqualityFollowsTheActiveVariant) {
  const auto lock = [](IoErrorKind k) { return BlockingRwLockError(RwLockError::io(k)); };
  EXPECT_EQ(lock(IoErrorKind::NotFound), lock(IoErrorKind::NotFound));
  EXPECT_NE(lock(IoErrorKind::NotFound), lock(IoErrorKind::PermissionDenied));
  // The inner kind is NotFound on both sides; only the wrapped type differs, so equality has to
  // look at the outer variant too.
  EXPECT_NE(lock(IoErrorKind::NotFound), BlockingRwLockError(WakerError::io(IoErrorKind::NotFound)));
  EXPECT_NE(BlockingRwLockError::io(IoErrorKind::NotFound), BlockingRwLockError::io(IoErrorKind::BrokenPipe));
  EXPECT_EQ(CapacityRingError::cannot_shrink_in_flight(12, 8), CapacityRingError::cannot_shrink_in_flight(12, 8));
  // The first number matches and only the second differs, 8 against 9, so comparing just one of
  // them would fail here.
  EXPECT_NE(CapacityRingError::cannot_shrink_in_flight(12, 8), CapacityRingError::cannot_shrink_in_flight(12, 9));
  EXPECT_NE(NotifierError::io(IoErrorKind::Other, "a"), NotifierError::io(IoErrorKind::Other, "b"));
  EXPECT_NE(DequeError::io("a"), DequeError(DequeError::Full));
  // A unit variant compares by its code alone, whatever other fields hold.
  BlockingRwLockError timeout = lock(IoErrorKind::NotFound);
  // Overwriting only the code leaves the lock error with NotFound behind, which a freshly built
  // Timeout does not have.
  timeout.code = BlockingRwLockError::Timeout;
  EXPECT_EQ(timeout, BlockingRwLockError(BlockingRwLockError::Timeout));
}

TEST(WaitsErrors, CondvarNamesItsIoVariantIo) {
  // Ties the index constant to the name table: reordering the names without moving kIoIndex would
  // label I/O failures with another variant's name.
  EXPECT_EQ(CondvarError::kNames[static_cast<int>(CondvarError::kIoIndex)], "Io");
}

}  // namespace
}  // namespace qz

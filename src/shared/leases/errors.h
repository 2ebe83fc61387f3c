// The error enumerations of the owner lease and the leader election. Both
// are file errors only: a refused claim, beat, read, write or release is an
// answer, never an error.
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/services/error_family.h"

namespace qz {

// The lease's errors. The binding raises LayoutMismatch as ValueError "{}:
// the file is a lease of another shape" and an I/O kind as OSError with the
// kind's description, not with the printed forms below.
struct LeaseError : CompositeError<LeaseError> {
  enum class Code : uint8_t { IoError, LayoutMismatch };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;

  LeaseError() = default;
  LeaseError(Code c) : code(c) {}  // NOLINT: a variant converts to its family
  static constexpr auto variants() {
    using E = LeaseError;
    return std::tuple(io_variant(Code::IoError, "IoError", &E::kind),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"));
  }
};

// The election's errors, raised as OSError "{}: {}" with the printed form:
// "LayoutMismatch", "IoError(NotFound)".
struct ElectionError : CompositeError<ElectionError> {
  enum class Code : uint8_t { IoError, LayoutMismatch };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;

  ElectionError() = default;
  ElectionError(Code c) : code(c) {}  // NOLINT: a variant converts to its family
  static constexpr auto variants() {
    using E = ElectionError;
    return std::tuple(io_variant(Code::IoError, "IoError", &E::kind),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"));
  }
};

}  // namespace qz

// The error enumerations of the owner lease and the leader election. Both
// are file errors only: a refused claim, beat, read, write or release is an
// answer, never an error.
#pragma once

#include <cstdint>
#include <tuple>

#include "shared/services/error_family.h"

namespace qz {

namespace leases_detail {

// An I/O kind or a file of another shape; one type per family (`Family`
// tells them apart).
template <int Family>
struct FileError : CompositeError<FileError<Family>> {
  enum class Code : uint8_t { IoError, LayoutMismatch };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;

  FileError() = default;
  FileError(Code c) : code(c) {}  // NOLINT: a variant converts to its family
  static constexpr auto variants() {
    using E = FileError;
    return std::tuple(io_variant(Code::IoError, "IoError", &E::kind),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"));
  }
};

}  // namespace leases_detail

// The lease's errors. The binding raises LayoutMismatch as ValueError "{}:
// the file is a lease of another shape" and an I/O kind as OSError with the
// kind's description, not with the printed forms.
using LeaseError = leases_detail::FileError<0>;

// The election's errors, raised as OSError "{}: {}" with the printed form:
// "LayoutMismatch", "IoError(NotFound)".
using ElectionError = leases_detail::FileError<1>;

}  // namespace qz

// The error enumerations of the epoch table and the structures that keep
// versions: the fence clock, the time-point tile, the version chain, the
// versioned slab and the versioned map. Each prints by its variant name; the
// I/O variant prints "IoError(" the kind's name ")", a wrapped family's error
// prints inside its variant's parentheses ("Epochs(PinsExhausted)").
#pragma once

#include <string>

#include "shared/arrays/errors.h"
#include "shared/services/error_family.h"

namespace qz {

QZ_ERROR_FAMILY(EpochsError, PinsExhausted, TicketsExhausted, LayoutMismatch, IoError);

// The display text the laned map's errors put after "epoch table: ".
inline std::string epochs_display(const EpochsError& e) {
  switch (e.code) {
    case EpochsError::Code::PinsExhausted: return "every pin slot is held";
    case EpochsError::Code::TicketsExhausted: return "every ticket slot is held";
    case EpochsError::Code::LayoutMismatch: return "epoch table layout mismatch";
    case EpochsError::Code::IoError: return "epoch table io error: " + std::string(kind_name(e.kind));
  }
  return {};
}

QZ_ERROR_FAMILY(FenceClockError, Full, LayoutMismatch, InvalidSlot, IoError);
QZ_ERROR_FAMILY(TileError, IoError, LayoutMismatch, PayloadTooLarge, Full);
QZ_ERROR_FAMILY(ChainError, LayoutMismatch, PayloadTooLarge, Full, NonMonotonicVersion, IoError);

struct VersionedSlabError : CompositeError<VersionedSlabError> {
  enum class Code : uint8_t { Pinned, Slab, Epochs };
  static constexpr Code Pinned = Code::Pinned;
  Code code{};
  SlabError slab{};
  EpochsError epochs{};

  VersionedSlabError() = default;
  VersionedSlabError(Code c) : code(c) {}  // NOLINT
  VersionedSlabError(SlabError e) : code(Code::Slab), slab(e) {}  // NOLINT
  VersionedSlabError(EpochsError e) : code(Code::Epochs), epochs(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = VersionedSlabError;
    return std::tuple(unit_variant(Code::Pinned, "Pinned"), value_variant(Code::Slab, "Slab", &E::slab),
                      value_variant(Code::Epochs, "Epochs", &E::epochs));
  }
};

struct VersionedMapError : CompositeError<VersionedMapError> {
  enum class Code : uint8_t { RebornUnderPin, Full, LayoutMismatch, Epochs, IoError };
  static constexpr Code RebornUnderPin = Code::RebornUnderPin;
  static constexpr Code Full = Code::Full;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  EpochsError epochs{};
  IoErrorKind kind = IoErrorKind::Other;

  VersionedMapError() = default;
  VersionedMapError(Code c) : code(c) {}  // NOLINT
  VersionedMapError(EpochsError e) : code(Code::Epochs), epochs(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = VersionedMapError;
    return std::tuple(unit_variant(Code::RebornUnderPin, "RebornUnderPin"), unit_variant(Code::Full, "Full"),
                      unit_variant(Code::LayoutMismatch, "LayoutMismatch"), value_variant(Code::Epochs, "Epochs", &E::epochs),
                      io_variant(Code::IoError, "IoError", &E::kind));
  }
};

}  // namespace qz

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

// The laned map's failures. Each case becomes one exception with the text
// message() gives (no context phrase): Contended for NoFreeLane and
// LaneHeld, KeyError for KeyAbsent, WrongLane for WrongLane, OSError for the
// rest.
struct LaneError : CompositeError<LaneError> {
  enum class Code : uint8_t { NoFreeLane, LaneHeld, KeyAbsent, WrongLane, ClaimsLayout, Lane, Claims };
  static constexpr Code NoFreeLane = Code::NoFreeLane;
  static constexpr Code KeyAbsent = Code::KeyAbsent;
  static constexpr Code ClaimsLayout = Code::ClaimsLayout;
  // What the attach-only road answers for a claims file of another tag.
  static constexpr Code LayoutMismatch = Code::ClaimsLayout;
  Code code{};
  uint64_t lane = 0;
  VersionedMapError map{};
  std::string text;  // the I/O error's printed text (Claims)

  LaneError() = default;
  LaneError(Code c) : code(c) {}  // NOLINT
  LaneError(VersionedMapError e) : code(Code::Lane), map(e) {}  // NOLINT
  static LaneError held(uint64_t lane) { return of<Code::LaneHeld>(lane); }
  static LaneError wrong_lane(uint64_t lane) { return of<Code::WrongLane>(lane); }
  static constexpr auto variants() {
    using E = LaneError;
    return std::tuple(unit_variant(Code::NoFreeLane, "NoFreeLane"), value_variant(Code::LaneHeld, "LaneHeld", &E::lane),
                      unit_variant(Code::KeyAbsent, "KeyAbsent"), value_variant(Code::WrongLane, "WrongLane", &E::lane),
                      unit_variant(Code::ClaimsLayout, "ClaimsLayout"), value_variant(Code::Lane, "Lane", &E::map),
                      io_variant(Code::Claims, "Claims", &E::text));
  }
  // The text the exception carries.
  std::string message() const;
};

}  // namespace qz

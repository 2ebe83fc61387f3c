// The error enumerations of the holder tables, the heartbeat table, the epoch
// barrier and the shared value. Variant order is declaration order; names
// appear in OSError texts.
#pragma once

#include "shared/services/error_family.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

QZ_ERROR_FAMILY(HolderTableError, LayoutMismatch, EmptyCapacity, IoError);
QZ_ERROR_FAMILY(HeartbeatError, LayoutMismatch, TableFull, IoError);
QZ_ERROR_FAMILY(SharedArcError, HoldersExhausted, LayoutMismatch, IoError);

// The barrier's errors: its state cell's (Atomic), or the waits'. Only Atomic
// and NoLivePeers are produced: a wait that times out answers False.
struct BarrierError : CompositeError<BarrierError> {
  enum class Code : uint8_t { Atomic, EpochTooFarBehind, Timeout, NoLivePeers };
  static constexpr Code EpochTooFarBehind = Code::EpochTooFarBehind;
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code NoLivePeers = Code::NoLivePeers;
  Code code{};
  AtomicError atomic{};

  BarrierError() = default;
  BarrierError(Code c) : code(c) {}  // NOLINT
  BarrierError(AtomicError e) : code(Code::Atomic), atomic(e) {}  // NOLINT
  static constexpr auto variants() {
    using E = BarrierError;
    return std::tuple(value_variant(Code::Atomic, "Atomic", &E::atomic),
                      unit_variant(Code::EpochTooFarBehind, "EpochTooFarBehind"), unit_variant(Code::Timeout, "Timeout"),
                      unit_variant(Code::NoLivePeers, "NoLivePeers"));
  }
};

}  // namespace qz

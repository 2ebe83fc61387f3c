// The error enumerations of the work-stealing deque: MarshalError (an item
// that does not fit its slot, or a frame that does not decode) and
// DequeError, each with its printed form. Variant order is declaration
// order; names and field names appear in OSError texts.
#pragma once

#include <cstdint>
#include <string>

#include "shared/services/error_family.h"

namespace qz {

struct MarshalError : CompositeError<MarshalError> {
  enum class Code : uint8_t { ShortBuffer, InvalidEncoding };
  static constexpr Code InvalidEncoding = Code::InvalidEncoding;
  Code code{};
  uint64_t expected = 0;
  uint64_t got = 0;

  MarshalError() = default;
  MarshalError(Code c) : code(c) {}  // NOLINT
  static MarshalError short_buffer(uint64_t expected, uint64_t got) { return of<Code::ShortBuffer>(expected, got); }
  static constexpr auto variants() {
    using E = MarshalError;
    return std::tuple(fields_variant(Code::ShortBuffer, "ShortBuffer", named_field("expected", &E::expected),
                                     named_field("got", &E::got)),
                      unit_variant(Code::InvalidEncoding, "InvalidEncoding"));
  }
};

// Io keeps only the failure's display text; every I/O failure becomes Io.
struct DequeError : CompositeError<DequeError> {
  enum class Code : uint8_t {
    Io, InvalidCapacity, InvalidMagic, CapacityMismatch, SlotBytesMismatch, Full, Marshal
  };
  static constexpr Code InvalidCapacity = Code::InvalidCapacity;
  static constexpr Code InvalidMagic = Code::InvalidMagic;
  static constexpr Code Full = Code::Full;
  Code code{};
  std::string text;
  uint64_t file_capacity = 0;
  uint64_t requested = 0;
  uint32_t file_slot_bytes = 0;
  uint32_t type_slot_bytes = 0;
  MarshalError marshal{};

  DequeError() = default;
  DequeError(Code c) : code(c) {}  // NOLINT
  DequeError(MarshalError e) : code(Code::Marshal), marshal(e) {}  // NOLINT
  static DequeError capacity_mismatch(uint64_t file_capacity, uint64_t requested) {
    return of<Code::CapacityMismatch>(file_capacity, requested);
  }
  static DequeError slot_bytes_mismatch(uint32_t file_slot_bytes, uint32_t type_slot_bytes) {
    return of<Code::SlotBytesMismatch>(file_slot_bytes, type_slot_bytes);
  }
  static constexpr auto variants() {
    using E = DequeError;
    return std::tuple(io_variant(Code::Io, "Io", &E::text), unit_variant(Code::InvalidCapacity, "InvalidCapacity"),
                      unit_variant(Code::InvalidMagic, "InvalidMagic"),
                      fields_variant(Code::CapacityMismatch, "CapacityMismatch",
                                     named_field("file_capacity", &E::file_capacity),
                                     named_field("requested", &E::requested)),
                      fields_variant(Code::SlotBytesMismatch, "SlotBytesMismatch",
                                     named_field("file_slot_bytes", &E::file_slot_bytes),
                                     named_field("type_slot_bytes", &E::type_slot_bytes)),
                      unit_variant(Code::Full, "Full"), value_variant(Code::Marshal, "Marshal", &E::marshal));
  }
};

}  // namespace qz

// The send pins of an adaptive queue: P + ".pins.bin", an epoch and one pin
// per producer id. A send pins the epoch before it reads the shape and keeps
// the pin until its items are in; a shape change stores the new shape, steps
// the epoch and waits until no pin names an earlier one. So once a change
// is over, no send that read the shape before it can still land: a store
// that is left receives nothing more, and one about to be entered nothing
// from an earlier stay.
//
// Layout (65,600 bytes, native byte order, every word read and written
// atomically):
//
//   offset  width         field     meaning
//        0  u64           tag       kTag
//        8  u64           epoch     stepped by every shape change
//       16  6 x u64       reserved
//       64  4096 x Pin    sends     per producer id
//
//   Pin: an OpPin (shared/ring/op_pins.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "shared/ring/errors.h"
#include "shared/ring/op_pins.h"
#include "shared/ring/peer_directory.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz {

struct SendPinsFile {
  uint64_t tag;
  uint64_t epoch;
  uint64_t reserved[6];
  OpPin sends[kMaxProducerIds];
};
static_assert(sizeof(SendPinsFile) == 65600);
static_assert(offsetof(SendPinsFile, epoch) == 8);
static_assert(offsetof(SendPinsFile, sends) == 64);

class SendPins {
 public:
  static constexpr uint64_t kTag = 0x415150494E533032;  // AQPINS02
  // The pins of a queue of the previous release, which kept its ring at
  // path.ring: such a queue is refused, never joined.
  static constexpr uint64_t kEarlierTag = 0x415150494E533031;  // AQPINS01
  static constexpr uint64_t kSize = sizeof(SendPinsFile);

  // A short file is LayoutMismatch; other failures IoError with their kind.
  static Result<SendPins, AdaptiveRingError> create_or_attach(std::string_view path);

  // A send's pin, given back when dropped; empty for ids past the table
  // (never handed out).
  using Held = HeldPin;
  // Pins the current epoch for producer `producer`'s send.
  Held pin_send(uint64_t producer) noexcept;

  // Steps the epoch, then waits (as `patience` does) until no send pinned an
  // earlier one; the pin of a process that is gone is cleared on the way.
  // False when a live sender kept its pin past the bound.
  bool step_and_settle(Patience& patience) noexcept;

  SendPins(SendPins&&) noexcept = default;
  SendPins& operator=(SendPins&&) noexcept = default;

  const RegionFile& file() const noexcept { return file_; }

 private:
  friend struct SendPinsKind;
  explicit SendPins(RegionFile&& file) noexcept : file_(std::move(file)) {}
  SendPinsFile* pins() const noexcept { return reinterpret_cast<SendPinsFile*>(file_.base()); }
  RegionFile file_;
};

struct SendPinsKind {
  using Handle = SendPins;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = false;

  RegionTag tag() const noexcept { return registered_tag(SendPins::kTag).region_tag(); }
  uint64_t size() const noexcept { return SendPins::kSize; }
  void init(uint8_t* base) const noexcept;
  Result<SendPins, AdaptiveRingError> check(RegionFile&& rf) const;
};

}  // namespace qz

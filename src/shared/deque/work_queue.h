// WorkQueue: work one process owns and others steal when idle. A SharedDeque
// of 56-byte slots (alignment 4, tag 0), each holding one frame: a u32 length
// n (0 to 52), then the item's n bytes and zeros. The owner's calls (push,
// pop) answer Io(kNotTheOwner) in any process but the one that made the
// handle; steals are anyone's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/deque/shared_deque.h"
#include "shared/services/taken_here.h"
#include "shared/transport/errors.h"

namespace qz {

class WorkQueue {
 public:
  static constexpr uint32_t kSlotBytes = 56;
  static constexpr uint32_t kMaxItem = kSlotBytes - 4;
  static constexpr DequeGeometry kGeometry{kSlotBytes, 4, 0};

  static std::optional<Refusal> refuse_thieves(uint64_t thieves);
  static std::optional<Refusal> refuse_item(uint64_t n);
  // The smallest power of two at least `capacity` and at least 2; nothing
  // when that does not fit 64 bits.
  static std::optional<uint64_t> round_capacity(uint64_t capacity) noexcept;

  // The owner: builds the queue, or attaches to the live one with its items
  // when its capacity and geometry match. Every failure is Transport(Other).
  static Result<WorkQueue, TransportError> create(std::string_view path, uint64_t capacity, uint64_t thieves);
  // A thief: attaches to an existing queue (alignment and tag not compared).
  static Result<WorkQueue, TransportError> steal_from(std::string_view path);

  // Io(kNotTheOwner) in a process other than the handle's maker, else
  // nothing: one load of the process's id and a compare.
  std::optional<TransportError> refuse_owner() const;
  // `n` ≤ 52 (refuse_item). False when full.
  Result<bool, TransportError> push(const uint8_t* data, uint64_t n) noexcept;
  // The item's length, its bytes in `out` (room for 56); nothing when there
  // was nothing to take, a race was lost, or the frame taken was damaged.
  Result<std::optional<uint32_t>, TransportError> pop(uint8_t* out) noexcept;
  std::optional<uint32_t> steal(uint8_t* out) noexcept { return unframe(deque_.steal(out), out); }

  SharedDeque& deque() noexcept { return deque_; }
  TransportFamily family() const noexcept { return family_; }

 private:
  WorkQueue(SharedDeque&& d, TransportFamily f) noexcept : deque_(std::move(d)), family_(f) {}
  // A taken frame's length, its item moved to the start of `frame`.
  static std::optional<uint32_t> unframe(bool taken, uint8_t* frame) noexcept;

  SharedDeque deque_;
  TransportFamily family_;
  TakenHere made_;  // the process whose owner's end this handle is
};

}  // namespace qz

/*
 * Carries byte items of varying length through the fixed-size slots of a SharedDeque by putting a
 * 4-byte length in front of each. The process that made the handle pushes and pops; a thief
 * attaches to the same path and takes the capacity from the file. A taken slot is turned back into
 * bare item bytes in place, in the caller's buffer.
 */
#include "shared/deque/work_queue.h"

#include <bit>
#include <cstring>
#include <string>

namespace qz {

std::optional<Refusal> WorkQueue::refuse_thieves(uint64_t thieves) {
  if (thieves < 1) return Refusal::value("a queue needs at least one thief");
  return std::nullopt;
}

std::optional<Refusal> WorkQueue::refuse_item(uint64_t n) {
  if (n > kMaxItem) {
    return Refusal::value("a value here is at most " + std::to_string(kMaxItem) + " bytes, got " + std::to_string(n));
  }
  return std::nullopt;
}

// 0 and 1 become 2, 5 becomes 8; past 2^63 no 64-bit power of two is left, and std::bit_ceil would
// be undefined.
std::optional<uint64_t> WorkQueue::round_capacity(uint64_t capacity) noexcept {
  if (capacity <= 2) return 2;
  if (capacity > (uint64_t{1} << 63)) return std::nullopt;
  return std::bit_ceil(capacity);
}

Result<WorkQueue, TransportError> WorkQueue::create(std::string_view path, uint64_t capacity, uint64_t thieves) {
  QZ_ASSERT(thieves >= 1);
  const auto rounded = round_capacity(capacity);
  if (!rounded) return err(TransportError::other());
  auto d = SharedDeque::create(path, *rounded, kGeometry);
  if (!d) return err(TransportError::other());
  // The thief count only picks the kind; it is not recorded in the file.
  const DequeKind kind = thieves == 1 ? DequeKind::Khl : DequeKind::Urd;
  return WorkQueue(std::move(d).value(), TransportFamily::shared_deque(kind));
}

Result<WorkQueue, TransportError> WorkQueue::steal_from(std::string_view path) {
  DequeGeometry any_marks = kGeometry;
  // Attach still checks magic, capacity and slot size.
  any_marks.compare_marks = false;
  auto d = SharedDeque::attach(path, any_marks);
  if (!d) return err(TransportError::other());
  return WorkQueue(std::move(d).value(), TransportFamily::shared_deque(DequeKind::ChaseLev));
}

std::optional<TransportError> WorkQueue::refuse_owner() const {
  if (made_.here()) return std::nullopt;
  return TransportError::io(IoFailure::message(IoErrorKind::Other, std::string(kNotTheOwner)));
}

Result<bool, TransportError> WorkQueue::push(const uint8_t* data, uint64_t n) noexcept {
  QZ_ASSERT(n <= kMaxItem);
  if (auto refused = refuse_owner()) return err(*refused);
  uint8_t frame[kSlotBytes];
  const auto length = static_cast<uint32_t>(n);
  std::memcpy(frame, &length, 4);
  if (n > 0) std::memcpy(frame + 4, data, n);
  // A 5-byte item passes 9 bytes; write_slot zeroes the rest.
  return deque_.push(frame, 4 + n);
}

Result<std::optional<uint32_t>, TransportError> WorkQueue::pop(uint8_t* out) noexcept {
  if (auto refused = refuse_owner()) return err(*refused);
  // The whole slot lands in `out` before unframing, so it needs room for the slot, not just the
  // item.
  return unframe(deque_.pop(out), out);
}

std::optional<uint32_t> WorkQueue::unframe(bool taken, uint8_t* frame) noexcept {
  if (!taken) return std::nullopt;
  uint32_t length = 0;
  std::memcpy(&length, frame, 4);
  if (length > kMaxItem) return std::nullopt;  // not an item; it is off the deque all the same
  // Source and destination overlap once length exceeds 4, hence memmove.
  std::memmove(frame, frame + 4, length);
  return length;
}

}  // namespace qz

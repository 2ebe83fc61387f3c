#include "shared/locale_ring/move_pins.h"

#include <string>

#include "core/memory_orders.h"
#include "platform/file_reads.h"
#include "shared/services/shm_file.h"

namespace qz {

void MovePinsKind::init(uint8_t* base) const noexcept {
  // Published by the tag's store after it.
  shared_word(reinterpret_cast<MovePinsFile*>(base)->shm_token).store(shm_token, kRelaxed);
  store_tag(base, tag());
}

Result<MovePins, AdaptiveRingError> MovePinsKind::check(RegionFile&& rf) const {
  if (rf.len() < MovePins::kSize || load_tag(rf.base(), tag()) != MovePins::kTag) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return MovePins(std::move(rf));
}

bool MovePins::earlier_at(std::string_view path) {
  uint64_t head = 0;
  const std::string p(path);
  auto read = platform::read_prefix(p.c_str(), &head, sizeof head, platform::Links::NoFollow);
  return read.ok() && read.value == sizeof head && head == kLocalePinsEarlierTag;
}

std::optional<uint64_t> MovePins::shm_token_at(std::string_view path) {
  uint64_t head[2] = {};
  const std::string p(path);
  auto read = platform::read_prefix(p.c_str(), head, sizeof head, platform::Links::NoFollow);
  if (!read.ok() || read.value != sizeof head || head[0] != kTag) return std::nullopt;
  return head[1];
}

uint64_t MovePins::shm_token() const noexcept { return shared_word(pins()->shm_token).load(kRelaxed); }

bool MovePins::built() const noexcept { return shared_word(pins()->built).load(kAcquire) != 0; }

void MovePins::mark_built() noexcept { shared_word(pins()->built).store(1, kRelease); }

Result<MovePins, AdaptiveRingError> MovePins::create_or_attach(std::string_view path) {
  if (earlier_at(path)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return qz::create_or_attach(path, MovePinsKind{.shm_token = unique_token()});
}

Result<MovePins, AdaptiveRingError> MovePins::attach(std::string_view path) {
  if (earlier_at(path)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return qz::attach_only(path, MovePinsKind{});
}

MovePins::Held MovePins::pin(OpPin& p, std::atomic_ref<uint64_t> generation) noexcept {
  (void)pin_current(p, generation);
  return Held(&p);
}

MovePins::Held MovePins::pin_receive(uint64_t consumer, std::atomic_ref<uint64_t> generation) noexcept {
  if (consumer >= kMaxConsumerSlots) return Held();
  return pin(pins()->receives[consumer], generation);
}

MovePins::Held MovePins::pin_send(uint64_t producer, std::atomic_ref<uint64_t> generation) noexcept {
  if (producer >= kMaxProducerIds) return Held();
  return pin(pins()->sends[producer], generation);
}

bool MovePins::clear_before(uint64_t generation) noexcept {
  MovePinsFile* f = pins();
  return first_pin_before(f->receives, generation) == kMaxConsumerSlots &&
         first_pin_before(f->sends, generation) == kMaxProducerIds;
}

}  // namespace qz

#include "shared/adaptive_queue/send_pins.h"

#include "core/memory_orders.h"
#include "shared/services/layout.h"

namespace qz {

void SendPinsKind::init(uint8_t* base) const noexcept { store_tag(base, tag()); }

Result<SendPins, AdaptiveRingError> SendPinsKind::check(RegionFile&& rf) const {
  if (rf.len() < SendPins::kSize || load_tag(rf.base(), tag()) != SendPins::kTag) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return SendPins(std::move(rf));
}

Result<SendPins, AdaptiveRingError> SendPins::create_or_attach(std::string_view path) {
  return qz::create_or_attach(path, SendPinsKind{});
}

SendPins::Held SendPins::pin_send(uint64_t producer) noexcept {
  if (producer >= kMaxProducerIds) return Held();
  OpPin& pin = pins()->sends[producer];
  (void)pin_current(pin, shared_word(pins()->epoch));
  return Held(&pin);
}

bool SendPins::step_and_settle(Patience& patience) noexcept {
  // Sequentially consistent: a send that pinned before this step is seen by
  // the scan below, and one that pins after it reads what came before it.
  const uint64_t epoch = shared_word(pins()->epoch).fetch_add(1, kSeqCst) + 1;
  // A send takes microseconds: spin, yield a while, then sleep.
  uint32_t from = 0;
  for (;;) {
    from = static_cast<uint32_t>(first_pin_before(pins()->sends, epoch, from));
    if (from == kMaxProducerIds) return true;
    if (!patience.pause()) return false;
  }
}

}  // namespace qz

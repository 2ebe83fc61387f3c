/*
 * Publishes in a shared slot the value an operation works under, and scans such slots for values
 * still in use. A pin set by pin_at or pin_current lasts until unpin, which HeldPin calls when
 * dropped. Both scans ask standing whether a pin that matters still counts.
 */
#include "shared/ring/op_pins.h"

#include "core/memory_orders.h"
#include "platform/region_files.h"
#include "shared/ring/peer_directory.h"
#include "shared/services/layout.h"

namespace qz {

namespace {

uint64_t own_pid() noexcept { return static_cast<uint64_t>(static_cast<uint32_t>(platform::own_process_id())); }

}  // namespace

void pin_at(OpPin& pin, uint64_t value) noexcept {
  const uint64_t me = own_pid();
  if (shared_word(pin.pid).load(kRelaxed) != me) shared_word(pin.pid).store(me, kSeqCst);
  shared_word(pin.at).store(value + 1, kSeqCst);
}

void unpin(OpPin& pin) noexcept { shared_word(pin.at).store(0, kRelease); }

HeldPin::~HeldPin() {
  if (pin_ != nullptr) unpin(*pin_);
}

uint64_t pin_current(OpPin& pin, std::atomic_ref<uint64_t> counter) noexcept {
  uint64_t value = counter.load(kSeqCst);
  for (;;) {
    pin_at(pin, value);
    const uint64_t again = counter.load(kSeqCst);
    if (again == value) return value;
    value = again;
  }
}

namespace {

// Whether pin `pin`, seen naming `seen` (+ 1), stands: a pin of another
// process that is gone is cleared instead (killed inside its operation, it
// does nothing more).
bool standing(OpPin& pin, uint64_t seen) noexcept {
  const uint64_t pid = shared_word(pin.pid).load(kSeqCst);
  // The exchange expects the word the scan read, so a pin changed since then is left as it is.
  if (pid == own_pid() || recorded_process_alive(pid)) return true;
  (void)shared_word(pin.at).compare_exchange_strong(seen, 0, kAcqRel, kRelaxed);
  return false;
}

}  // namespace

size_t first_pin_before(std::span<OpPin> pins, uint64_t before, size_t from) noexcept {
  for (size_t k = from; k < pins.size(); ++k) {
    const uint64_t seen = shared_word(pins[k].at).load(kSeqCst);
    // Zero is tested first, as 0 - 1 would wrap. With before = 5, a word of 6 names 5 and is
    // passed over; 5 names 4 and is judged.
    if (seen == 0 || seen - 1 >= before) continue;
    if (standing(pins[k], seen)) return k;
  }
  return pins.size();
}

uint64_t lowest_pin(std::span<OpPin> pins) noexcept {
  uint64_t lowest = UINT64_MAX;
  for (OpPin& pin : pins) {
    const uint64_t seen = shared_word(pin.at).load(kSeqCst);
    // Only a pin that would lower the result is judged; a dead one above it stays set.
    if (seen == 0 || seen - 1 >= lowest) continue;
    if (standing(pin, seen)) lowest = seen - 1;
  }
  return lowest;
}

}  // namespace qz

#include "shared/locale_ring/move_pins.h"

#include <span>

#include "core/memory_orders.h"
#include "platform/region_files.h"
#include "shared/services/layout.h"

namespace qz {

namespace {

uint64_t own_pid() noexcept { return static_cast<uint64_t>(static_cast<uint32_t>(platform::own_process_id())); }

// True when no pin of `table` names a generation below `generation`.
bool table_clear_before(std::span<MovePin> table, uint64_t generation) noexcept {
  for (MovePin& p : table) {
    auto at = shared_word(p.at);
    uint64_t seen = at.load(kSeqCst);
    if (seen == 0 || seen - 1 >= generation) continue;
    const uint64_t pid = shared_word(p.pid).load(kSeqCst);
    if (pid != own_pid() && !recorded_process_alive(pid)) {
      // Killed inside its operation: it takes or puts nothing more.
      (void)at.compare_exchange_strong(seen, 0, kAcqRel, kRelaxed);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

void MovePinsKind::init(uint8_t* base) const noexcept { store_tag(base, tag()); }

Result<MovePins, AdaptiveRingError> MovePinsKind::check(RegionFile&& rf) const {
  if (rf.len() < MovePins::kSize || load_tag(rf.base(), tag()) != MovePins::kTag) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return MovePins(std::move(rf));
}

Result<MovePins, AdaptiveRingError> MovePins::create_or_attach(std::string_view path) {
  return qz::create_or_attach(path, MovePinsKind{});
}

Result<MovePins, AdaptiveRingError> MovePins::attach(std::string_view path) {
  return qz::attach_only(path, MovePinsKind{});
}

MovePins::Held::~Held() {
  if (pin_ != nullptr) shared_word(pin_->at).store(0, kRelease);
}

MovePins::Held MovePins::pin(MovePin& p, std::atomic_ref<uint64_t> generation) noexcept {
  const uint64_t me = own_pid();
  if (shared_word(p.pid).load(kRelaxed) != me) shared_word(p.pid).store(me, kSeqCst);
  uint64_t g = generation.load(kSeqCst);
  for (;;) {
    shared_word(p.at).store(g + 1, kSeqCst);
    const uint64_t again = generation.load(kSeqCst);
    if (again == g) return Held(&p);
    g = again;
  }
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
  return table_clear_before(f->receives, generation) && table_clear_before(f->sends, generation);
}

}  // namespace qz

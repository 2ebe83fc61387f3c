#include "shared/epochs/epochs.h"

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/store_hook.h"

namespace qz::epochs {

namespace {

using Error = EpochsError;
using holders::HolderSlots;

constexpr uint64_t kReapEvery = 64;

// Claim numbers of this process (bits 32-62 of its marks); a forked child
// goes on from its parent's number under its own pid.
std::atomic<uint32_t> claim_numbers{0};

StoreHook advance_hook;

// The held state of a slot at `epoch`. Every caller has refused an epoch
// above kMaxEpoch first: one here is a broken check.
uint64_t held_state(uint64_t epoch) {
  if (epoch > Epochs::kMaxEpoch)
    fault("payload " + std::to_string(epoch + 1) + " collides with a reserved state");
  return epoch + 1;
}

}  // namespace

uint64_t EpochsMark::mine() const noexcept {
  const uint64_t number = claim_numbers.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
  return kMarkBit | (number << 32) | static_cast<uint32_t>(platform::own_process_id());
}

uint64_t EpochsMark::releasing() noexcept {
  return kMarkBit | static_cast<uint32_t>(platform::own_process_id());
}

// ---------------------------------------------------------------- the road

void EpochsKind::init(uint8_t* base) const noexcept {
  auto* h = reinterpret_cast<EpochsHeader*>(base);
  shared_word(h->count).store(capacity, std::memory_order_relaxed);
  shared_word(h->tag).store(Epochs::kTag, std::memory_order_release);
}

Result<Epochs, Error> EpochsKind::check(RegionFile&& rf) const {
  auto* h = reinterpret_cast<EpochsHeader*>(rf.base());
  // A counter above the largest epoch is a damaged file: no step leads
  // there.
  if (shared_word(h->tag).load(std::memory_order_acquire) != Epochs::kTag ||
      shared_word(h->count).load(std::memory_order_relaxed) != capacity ||
      shared_word(h->counter).load(std::memory_order_acquire) > Epochs::kMaxEpoch) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return Epochs(std::move(rf), capacity, bound_ns);
}

Epochs::Epochs(RegionFile&& file, uint64_t capacity, uint64_t bound_ns) noexcept
    : file_(std::move(file)), capacity_(capacity), bound_ns_(bound_ns) {
  auto* first = reinterpret_cast<holders::HolderSlot*>(file_.base() + sizeof(EpochsHeader));
  pins_ = HolderSlots(first, capacity);
  tickets_ = HolderSlots(first + capacity, capacity);
}

std::optional<Refusal> Epochs::refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  return std::nullopt;
}

std::optional<Refusal> Epochs::refuse_epoch(uint64_t epoch) {
  if (epoch > kMaxEpoch)
    return Refusal::value("an epoch is at most " + std::to_string(kMaxEpoch) + ", got " + std::to_string(epoch));
  return std::nullopt;
}

void assert_named_epoch(uint64_t epoch) {
  if (auto refused = Epochs::refuse_epoch(epoch)) fault("a named epoch was not refused: " + refused->text);
}

Result<Epochs, Error> Epochs::create_or_attach(std::string_view path, uint64_t capacity, uint64_t bound_ns) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error::io(IoErrorKind::FileTooLarge));
  return qz::create_or_attach(path, EpochsKind{capacity, *bytes, bound_ns});
}

Result<Epochs, Error> Epochs::open(std::string_view path, uint64_t capacity, uint64_t bound_ns) {
  auto bytes = file_bytes(capacity);
  if (!bytes) return err(Error(Error::LayoutMismatch));
  return qz::attach_only(path, EpochsKind{capacity, *bytes, bound_ns});
}

// ---------------------------------------------------------------- the counter

Result<uint64_t, Error> Epochs::advance() noexcept {
  auto word = shared_word(header().counter);
  // The check comes before the step, so a refused step leaves the counter
  // as it is. Relaxed: it decides only whether to step, and a later check of
  // this thread reads at least what its own step left (coherence).
  if (word.load(std::memory_order_relaxed) >= kStepLimit) return err(Error::io(IoErrorKind::InvalidData));
  // One fetch-and-add, no compare-and-swap loop, and still the counter
  // never passes kMaxEpoch: every step that lands at kStepLimit or above was
  // checked below it, and a thread has at most one step between its check
  // and its add (its next check reads what that add left), so at most one
  // step per thread alive lands there, fewer than kStepRoom.
  // Acquire-release: what an earlier writer did before its step is visible
  // to whoever takes a later epoch.
  const uint64_t old = word.fetch_add(1, std::memory_order_acq_rel);
  // Only a counter written by another hand between the check and the add
  // gets here: a damaged file.
  if (old >= kMaxEpoch) return err(Error(Error::LayoutMismatch));
  advance_hook.stored();
  return old + 1;
}

void Epochs::set_advance_hook(void (*hook)()) noexcept { advance_hook.set(hook); }

uint64_t Epochs::counter() const noexcept { return shared_word(header().counter).load(std::memory_order_acquire); }

// ---------------------------------------------------------------- scans

template <class Start>
Result<uint64_t, Error> Epochs::lowest(const HolderSlots& slots, uint64_t drop, Start&& start,
                                       WaitHost* host) noexcept {
  const EpochsMark mark;
  const int32_t me = platform::own_process_id();
  Patience patience(host, bound_ns_);
  uint64_t retries = 0;
  uint64_t waited_slot = ~uint64_t{0};
  uint64_t waited_state = 0;
  for (;;) {
    auto first = start();
    if (!first) return first;
    uint64_t r = first.value();
    uint64_t i = 0;
    uint64_t s = 0;
    for (; i < slots.count(); ++i) {
      s = slots.state(i).load(std::memory_order_acquire);
      if (s == holders::kFreeState) continue;
      if (EpochsMark::is_mark(s)) break;
      if (s - drop < r) r = s - drop;
    }
    if (i == slots.count()) return r;
    // Slot i is being claimed. A claimer of another process is looked at
    // when first met and once the wait has spun: a dead one's mark is
    // reaped at once.
    const bool new_wait = i != waited_slot || s != waited_state;
    if (new_wait) {
      waited_slot = i;
      waited_state = s;
      patience.progress();
    }
    if (EpochsMark::claimer(s) != me && (new_wait || patience.spun()) && slots.reap_slot(i, mark)) continue;
    if (++retries % kReapEvery == 0) (void)slots.reap(mark);
    if (!patience.pause()) return err(Error::io(IoErrorKind::TimedOut));
  }
}

Result<uint64_t, Error> Epochs::published_epoch(WaitHost* host) noexcept {
  // A ticket's state is its epoch + 1: one below its epoch is state - 2.
  return lowest(tickets_, 2, [this]() -> Result<uint64_t, Error> { return counter(); }, host);
}

Result<uint64_t, Error> Epochs::reclaim_horizon(WaitHost* host) noexcept {
  return lowest(pins_, 1, [this, host] { return published_epoch(host); }, host);
}

// ---------------------------------------------------------------- pins

Result<EpochSlot, Error> Epochs::pin(WaitHost* host) {
  const EpochsMark mark;
  auto slot = pins_.claim_reaping(mark);
  if (!slot) return err(Error(Error::PinsExhausted));
  // The epoch is taken only once the slot is marked: a horizon computed
  // meanwhile waits for the state below.
  auto e = published_epoch(host);
  if (!e) {
    pins_.release_marked(*slot, EpochsMark::releasing());
    return err(e.error());
  }
  // The published epoch is at most the counter: above kMaxEpoch only when
  // the counter was damaged since the file was attached.
  if (e.value() > kMaxEpoch) {
    pins_.release_marked(*slot, EpochsMark::releasing());
    return err(Error(Error::LayoutMismatch));
  }
  pins_.set(*slot, held_state(e.value()));
  return EpochSlot{*slot, e.value()};
}

void Epochs::unpin(uint64_t slot) noexcept {
  if (pins_.in_range(slot)) pins_.release_marked(slot, EpochsMark::releasing());
}

uint64_t Epochs::reap_dead_pins() noexcept { return pins_.reap(EpochsMark{}); }

// ---------------------------------------------------------------- tickets

Result<EpochSlot, Error> Epochs::claim_ticket() {
  const EpochsMark mark;
  auto slot = tickets_.claim(mark);
  // Every slot held: the claims of writers killed before they took their
  // epoch (a mark naming a dead claimer) come back; a dead writer's ticket
  // stays for free_dead_ticket.
  if (!slot && tickets_.reap_marks(mark) != 0) slot = tickets_.claim(mark);
  if (!slot) return err(Error(Error::TicketsExhausted));
  auto e = advance();
  if (!e) {
    tickets_.release_marked(*slot, EpochsMark::releasing());
    return err(e.error());
  }
  tickets_.set(*slot, held_state(e.value()));
  return EpochSlot{*slot, e.value()};
}

std::optional<Refusal> Epochs::refuse_ticket_slot(uint64_t slot) const {
  if (slot >= capacity_)
    return Refusal::value("ticket slot " + std::to_string(slot) + " is not below the capacity " +
                          std::to_string(capacity_));
  return std::nullopt;
}

void Epochs::publish_ticket(uint64_t slot) noexcept {
  if (tickets_.in_range(slot)) tickets_.release_marked(slot, EpochsMark::releasing());
}

std::vector<uint64_t> Epochs::dead_tickets() const {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < capacity_; ++i) {
    const uint64_t s = tickets_.state(i).load(std::memory_order_acquire);
    if (s == holders::kFreeState || EpochsMark::is_mark(s)) continue;
    const int32_t pid = tickets_.pid(i).load(std::memory_order_acquire);
    if (pid == 0) continue;
    if (pid < 0 || !platform::process_alive(pid)) out.push_back(s - 1);
  }
  return out;
}

bool Epochs::free_dead_ticket(uint64_t epoch) noexcept {
  if (epoch > kMaxEpoch) return false;
  for (uint64_t i = 0; i < capacity_; ++i) {
    if (tickets_.state(i).load(std::memory_order_acquire) != epoch + 1) continue;
    // The reap judges the holder and frees the slot only when it is dead,
    // clearing the pid first.
    return tickets_.reap_slot(i, EpochsMark{});
  }
  return false;
}

uint64_t Epochs::open_tickets() const noexcept { return tickets_.held(); }

}  // namespace qz::epochs

#include "shared/ring/peer_directory.h"

#include <bit>
#include <cstring>
#include <string>

#include "core/memory_orders.h"
#include "platform/platform.h"
#include "shared/ring/init_claim.h"
#include "shared/services/mmf_attach.h"

namespace qz {

namespace {

constexpr const char* kPeersSuffix = ".peers.bin";
constexpr const char* kPeersShmSuffix = "_peers";

Result<std::string, AdaptiveRingError> peers_path(std::string_view ring_path) {
  auto p = RegionFile::sibling_path(ring_path, kPeersSuffix);
  if (!p) return err(AdaptiveRingError::from_io_failure(p.error()));
  return std::move(p).value();
}

// Sets the lowest clear bit of one of `words` by compare-and-swap; answers
// its index over all words, or nothing when every bit is set.
template <size_t N>
std::optional<uint32_t> take_lowest_clear(uint64_t (&words)[N]) noexcept {
  for (size_t w = 0; w < N; ++w) {
    uint64_t seen = shared_word(words[w]).load(kAcquire);
    while (seen != ~uint64_t{0}) {
      const unsigned bit = static_cast<unsigned>(std::countr_one(seen));
      if (shared_word(words[w]).compare_exchange_weak(seen, seen | (uint64_t{1} << bit), kAcqRel, kAcquire)) {
        return static_cast<uint32_t>(w * 64 + bit);
      }
    }
  }
  return std::nullopt;
}

// Clears bit `index`; answers whether it was set.
template <size_t N>
bool clear_bit(uint64_t (&words)[N], uint32_t index) noexcept {
  const uint64_t mask = uint64_t{1} << (index % 64);
  return (shared_word(words[index / 64]).fetch_and(~mask, kAcqRel) & mask) != 0;
}

template <size_t N, class T>
std::vector<T> set_bits(uint64_t (&words)[N]) {
  std::vector<T> out;
  for (size_t w = 0; w < N; ++w) {
    uint64_t bits = shared_word(words[w]).load(kAcquire);
    while (bits != 0) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(bits));
      out.push_back(static_cast<T>(w * 64 + bit));
      bits &= bits - 1;
    }
  }
  return out;
}

}  // namespace

bool recorded_process_alive(uint64_t pid_word) noexcept {
  if (pid_word == 0 || pid_word == kReleasedPid) return false;
  return platform::process_alive(static_cast<int32_t>(static_cast<uint32_t>(pid_word)));
}

// ---------------------------------------------------------------- building

void PeerDirectory::build(uint8_t* base, uint32_t owner) noexcept {
  std::memset(base + 4, 0, kOwnersOffset - 4);
  auto* h = reinterpret_cast<PeerDirectoryHeader*>(base);
  shared_word(h->owner).store(owner, std::memory_order_relaxed);
  for (uint64_t& owner : h->lane_owners) shared_word(owner).store(kUnownedLane, std::memory_order_relaxed);
  // Release: everything above is seen by whoever sees the tag.
  shared_word(h->magic).store(kTag, kRelease);
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectoryKind::check(RegionFile&& rf) const {
  // The owner is read after the tag's acquire: it was stored before it.
  auto* h = reinterpret_cast<PeerDirectoryHeader*>(rf.base());
  if (load_tag(rf.base(), tag()) != PeerDirectory::kTag ||
      !owner.accepts(shared_word(h->owner).load(std::memory_order_relaxed))) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return PeerDirectory(RingBacking(std::move(rf)));
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::create_or_attach(std::string_view ring_path, RingOwner owner) {
  auto path = peers_path(ring_path);
  if (!path) return err(path.error());
  return qz::create_or_attach(*path, PeerDirectoryKind{owner});
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::try_attach(std::string_view ring_path, RingOwner owner) {
  auto path = peers_path(ring_path);
  if (!path) return err(path.error());
  return qz::attach_only(*path, PeerDirectoryKind{owner});
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::new_anon() {
  auto mapped = AnonymousMapping::map(kSize);
  if (!mapped) return err(AdaptiveRingError::from_io_failure(mapped.error()));
  build(mapped->base());
  return PeerDirectory(RingBacking(std::move(mapped).value()));
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::init_or_wait(ShmFile&& shm, uint64_t wait_bound_ns) {
  ShmFile mapping = std::move(shm);  // given back on every failure below
  if (mapping.len() < kSize) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto* h = reinterpret_cast<PeerDirectoryHeader*>(mapping.base());
  InitClaim claim =
      claim_or_wait<uint32_t>(h->magic, kClaimed, kTag, [&] { build(mapping.base()); }, wait_bound_ns);
  if (claim == InitClaim::Refused) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return PeerDirectory(RingBacking(std::move(mapping)));
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::create_or_open_shm(std::string_view ring_name, bool* created) {
  // Never owned: unlinking the directory under live peers would split the
  // ring in two (a later constructor would make a second directory).
  auto shm = ShmFile::create_or_open(std::string(ring_name) + kPeersShmSuffix, kSize,
                                     ShmFile::CreateOptions{.may_grow = false, .sizes_empty = true});
  if (!shm) return err(shm_open_failure(shm.error()));
  if (created != nullptr) *created = shm->owner();
  shm->set_owner(false);
  return init_or_wait(std::move(shm).value());
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::open_shm(std::string_view ring_name) {
  auto shm = ShmFile::open(std::string(ring_name) + kPeersShmSuffix, kSize);
  if (!shm) return err(shm_open_failure(shm.error()));
  return init_or_wait(std::move(shm).value());
}

Result<PeerDirectory, AdaptiveRingError> PeerDirectory::try_open_shm(std::string_view ring_name) {
  auto shm = ShmFile::open(std::string(ring_name) + kPeersShmSuffix, kSize);
  if (!shm) return err(shm_open_failure(shm.error()));
  auto* h = reinterpret_cast<PeerDirectoryHeader*>(shm->base());
  // Acquire: the fields read next were written before the tag.
  if (shared_word(h->magic).load(kAcquire) != kTag) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return PeerDirectory(RingBacking(std::move(shm).value()));
}

// ---------------------------------------------------------------- readings

uint64_t PeerDirectory::generation() const noexcept { return shared_word(header()->generation).load(kAcquire); }

uint32_t PeerDirectory::lane_count() const noexcept {
  const uint32_t n = shared_word(header()->lane_count).load(kAcquire);
  return n > kMaxProducerIds ? kMaxProducerIds : n;
}

uint32_t PeerDirectory::producers() const noexcept { return shared_word(header()->producers).load(kAcquire); }
uint32_t PeerDirectory::consumers() const noexcept { return shared_word(header()->consumers).load(kAcquire); }

bool PeerDirectory::consumer_claimed(uint64_t slot) const noexcept {
  if (slot >= kMaxConsumerSlots) return false;
  return (shared_word(header()->consumer_bits[slot / 64]).load(kAcquire) >> (slot % 64)) & 1;
}

uint64_t PeerDirectory::consumer_pid(uint64_t slot) const noexcept {
  if (slot >= kMaxConsumerSlots) return 0;
  return shared_word(header()->consumer_pids[slot]).load(kAcquire);
}

uint64_t PeerDirectory::producer_pid(uint64_t id) const noexcept {
  if (id >= kMaxProducerIds) return 0;
  return shared_word(header()->producer_pids[id]).load(kAcquire);
}

std::vector<uint16_t> PeerDirectory::consumer_slots() const {
  return set_bits<kMaxConsumerSlots / 64, uint16_t>(header()->consumer_bits);
}

std::vector<uint32_t> PeerDirectory::producer_ids() const {
  return set_bits<kMaxProducerIds / 64, uint32_t>(header()->producer_bits);
}

// ---------------------------------------------------------------- writes

void PeerDirectory::bump_generation() noexcept { shared_word(header()->generation).fetch_add(1, kAcqRel); }

void PeerDirectory::raise_lane_count(uint32_t n) noexcept {
  if (n > kMaxProducerIds) n = kMaxProducerIds;
  auto word = shared_word(header()->lane_count);
  uint32_t seen = word.load(kAcquire);
  while (seen < n && !word.compare_exchange_weak(seen, n, kAcqRel, kAcquire)) {
  }
  // The generation follows the growth, so a reader of the new generation
  // sees the new count.
  bump_generation();
}

std::optional<uint32_t> PeerDirectory::claim_producer(uint64_t pid) noexcept {
  PeerDirectoryHeader* h = header();
  shared_word(h->producers).fetch_add(1, kAcqRel);
  auto id = take_lowest_clear(h->producer_bits);
  if (!id) {
    shared_word(h->producers).fetch_sub(1, kAcqRel);
    return std::nullopt;
  }
  shared_word(h->producer_pids[*id]).store(pid, kRelease);
  bump_generation();
  return id;
}

// Claims id `id` of one kind (its count, bitmap and pid words): the count
// first, then the bit; a bit already set restores the count.
bool PeerDirectory::claim_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t pid) noexcept {
  shared_word(count).fetch_add(1, kAcqRel);
  const uint64_t mask = uint64_t{1} << (id % 64);
  if (shared_word(bits[id / 64]).fetch_or(mask, kAcqRel) & mask) {
    shared_word(count).fetch_sub(1, kAcqRel);
    return false;
  }
  shared_word(pids[id]).store(pid, kRelease);
  bump_generation();
  return true;
}

bool PeerDirectory::claim_producer_id(uint32_t id, uint64_t pid) noexcept {
  PeerDirectoryHeader* h = header();
  return claim_one(h->producers, h->producer_bits, h->producer_pids, id, pid);
}

namespace {

// How long a hold waits on a claim or a release another process has half
// done (its bit set, no process in its pid word yet or any more).
constexpr uint64_t kHalfDoneBoundNs = 100'000'000;

bool is_marker(uint64_t pid_word) noexcept { return pid_word == 0 || pid_word == kReleasedPid; }

}  // namespace

PeerDirectory::Hold PeerDirectory::hold_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id,
                                            uint64_t pid) noexcept {
  Patience patience(nullptr, kHalfDoneBoundNs);
  const uint64_t mask = uint64_t{1} << (id % 64);
  for (;;) {
    // A claim of an id already set would raise the count for a moment, and
    // a handle choosing its shape meanwhile would count one producer more.
    if (!(shared_word(bits[id / 64]).load(kAcquire) & mask)) {
      if (claim_one(count, bits, pids, id, pid)) return Hold::Claimed;
      continue;
    }
    auto word = shared_word(pids[id]);
    uint64_t seen = word.load(kAcquire);
    if (seen == pid) return Hold::Ours;
    if (!is_marker(seen)) {
      if (recorded_process_alive(seen)) return Hold::Taken;
      // One step from the dead holder's pid to this one: a sweep freeing
      // the id moves the same word from the same pid, so one of the two
      // wins and the other leaves the id alone.
      if (word.compare_exchange_strong(seen, pid, kAcqRel, kAcquire)) {
        bump_generation();
        return Hold::TakenOver;
      }
      continue;
    }
    // A claim whose pid is not stored yet, or a release or sweep whose bit
    // is not cleared yet: wait for it to end.
    if (!patience.pause()) return Hold::Taken;
  }
}

PeerDirectory::Hold PeerDirectory::hold_producer_id(uint32_t id, uint64_t pid) noexcept {
  PeerDirectoryHeader* h = header();
  return hold_one(h->producers, h->producer_bits, h->producer_pids, id, pid);
}

PeerDirectory::Hold PeerDirectory::hold_consumer_slot(uint16_t slot, uint64_t pid) noexcept {
  if (slot >= kMaxConsumerSlots) return Hold::Taken;
  PeerDirectoryHeader* h = header();
  return hold_one(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid);
}

bool PeerDirectory::free_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t from,
                             uint64_t marker) noexcept {
  // Acquire-release: a holder taking the id over moves the same word.
  if (!shared_word(pids[id]).compare_exchange_strong(from, marker, kAcqRel, kAcquire)) return false;
  const uint64_t mask = uint64_t{1} << (id % 64);
  if (shared_word(bits[id / 64]).fetch_and(~mask, kAcqRel) & mask) {
    shared_word(count).fetch_sub(1, kAcqRel);
    bump_generation();
  }
  return true;
}

bool PeerDirectory::give_back_producer(uint32_t id, uint64_t pid) noexcept {
  if (id >= kMaxProducerIds || is_marker(pid)) return false;
  PeerDirectoryHeader* h = header();
  return free_one(h->producers, h->producer_bits, h->producer_pids, id, pid, 0);
}

bool PeerDirectory::give_back_consumer_slot(uint16_t slot, uint64_t pid) noexcept {
  if (slot >= kMaxConsumerSlots || is_marker(pid)) return false;
  PeerDirectoryHeader* h = header();
  return free_one(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid, kReleasedPid);
}

void PeerDirectory::withdraw_producer(uint32_t id) noexcept {
  PeerDirectoryHeader* h = header();
  shared_word(h->producer_pids[id]).store(0, kRelease);
  if (clear_bit(h->producer_bits, id)) {
    shared_word(h->producers).fetch_sub(1, kAcqRel);
    bump_generation();
  }
}

std::optional<uint16_t> PeerDirectory::claim_consumer(uint64_t pid) noexcept {
  PeerDirectoryHeader* h = header();
  shared_word(h->consumers).fetch_add(1, kAcqRel);
  auto slot = take_lowest_clear(h->consumer_bits);
  if (!slot) {
    shared_word(h->consumers).fetch_sub(1, kAcqRel);
    return std::nullopt;
  }
  shared_word(h->consumer_pids[*slot]).store(pid, kRelease);
  bump_generation();
  return static_cast<uint16_t>(*slot);
}

bool PeerDirectory::claim_consumer_slot(uint16_t slot, uint64_t pid) noexcept {
  if (slot >= kMaxConsumerSlots) return false;
  PeerDirectoryHeader* h = header();
  return claim_one(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid);
}

void PeerDirectory::release_consumer_slot(uint16_t slot) noexcept {
  if (slot >= kMaxConsumerSlots) return;
  PeerDirectoryHeader* h = header();
  shared_word(h->consumer_pids[slot]).store(kReleasedPid, kRelease);
  if (clear_bit(h->consumer_bits, slot)) {
    shared_word(h->consumers).fetch_sub(1, kAcqRel);
    bump_generation();
  }
}

void PeerDirectory::sweep_dead(int32_t self_pid) noexcept {
  PeerDirectoryHeader* h = header();
  const auto self = static_cast<uint64_t>(static_cast<uint32_t>(self_pid));
  auto gone = [&](uint64_t pid) { return !is_marker(pid) && pid != self && !recorded_process_alive(pid); };
  // Each freed from the pid it was read under, in one step: a live process
  // that took the id over meanwhile keeps it.
  for (uint32_t p : producer_ids()) {
    const uint64_t pid = shared_word(h->producer_pids[p]).load(kAcquire);
    if (gone(pid)) (void)free_one(h->producers, h->producer_bits, h->producer_pids, p, pid, 0);
  }
  for (uint16_t c : consumer_slots()) {
    const uint64_t pid = shared_word(h->consumer_pids[c]).load(kAcquire);
    if (gone(pid)) (void)free_one(h->consumers, h->consumer_bits, h->consumer_pids, c, pid, kReleasedPid);
  }
}

}  // namespace qz

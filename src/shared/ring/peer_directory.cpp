#include "shared/ring/peer_directory.h"

#include <algorithm>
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

// Clears bit `index`; answers whether it was set.
bool clear_bit_of(uint64_t* words, uint32_t index) noexcept {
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

namespace {

// How long a look waits on a claim or a release that a process of the
// previous release has half done (its bit set, no process in its pid word
// yet or any more) before it judges that process gone.
constexpr uint64_t kHalfDoneBoundNs = 100'000'000;

bool is_marker(uint64_t pid_word) noexcept { return pid_word == 0 || pid_word == kReleasedPid; }

bool bit_set(const uint64_t* bits, uint32_t id) noexcept {
  return (shared_word(bits[id / 64]).load(kAcquire) >> (id % 64)) & 1;
}

}  // namespace

// A claim names its claimer from its first store: the pid word moves from a
// marker to the claimer's pid, then the count rises, then the bit is set.
// A process killed after the first store leaves its pid in a word whose bit
// is clear, which the next claim of the id (or a sweep) finds gone and sets
// back to the marker; killed after the count, it leaves the count one high
// (a shape with lanes where one would do, never fewer lanes than peers).
// A bit set meanwhile by a claimer of the previous release (bit first, pid
// after) is that claimer's: this claim is undone.
bool PeerDirectory::claim_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t pid,
                              uint64_t marker) noexcept {
  if (bit_set(bits, id)) return false;
  auto word = shared_word(pids[id]);
  uint64_t seen = word.load(kAcquire);
  if (!is_marker(seen)) {
    // A claim or a release under way: a live process's is its own; a dead
    // one's is undone (its bit looked at once it is known gone, so it can
    // no longer be set by it).
    if (recorded_process_alive(seen) || bit_set(bits, id)) return false;
    if (!word.compare_exchange_strong(seen, marker, kAcqRel, kAcquire)) return false;
    seen = marker;
  }
  // Acquire-release: another claimer, a sweep and a take-over move the
  // same word; one of them wins.
  if (!word.compare_exchange_strong(seen, pid, kAcqRel, kAcquire)) return false;
  shared_word(count).fetch_add(1, kAcqRel);
  const uint64_t mask = uint64_t{1} << (id % 64);
  if (shared_word(bits[id / 64]).fetch_or(mask, kAcqRel) & mask) {
    shared_word(count).fetch_sub(1, kAcqRel);
    uint64_t mine = pid;
    (void)word.compare_exchange_strong(mine, seen, kAcqRel, kAcquire);
    return false;
  }
  bump_generation();
  return true;
}

std::optional<uint32_t> PeerDirectory::claim_lowest(uint32_t& count, uint64_t* bits, size_t words, uint64_t* pids,
                                                    uint64_t pid, uint64_t marker) noexcept {
  for (size_t w = 0; w < words; ++w) {
    uint64_t clear = ~shared_word(bits[w]).load(kAcquire);
    for (; clear != 0; clear &= clear - 1) {
      const auto id = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(clear)));
      if (claim_one(count, bits, pids, id, pid, marker)) return id;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> PeerDirectory::claim_producer(uint64_t pid) noexcept {
  if (is_marker(pid)) return std::nullopt;
  PeerDirectoryHeader* h = header();
  return claim_lowest(h->producers, h->producer_bits, kMaxProducerIds / 64, h->producer_pids, pid, 0);
}

bool PeerDirectory::claim_producer_id(uint32_t id, uint64_t pid) noexcept {
  if (id >= kMaxProducerIds || is_marker(pid)) return false;
  PeerDirectoryHeader* h = header();
  return claim_one(h->producers, h->producer_bits, h->producer_pids, id, pid, 0);
}

PeerDirectory::Hold PeerDirectory::hold_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id,
                                            uint64_t pid, uint64_t marker) noexcept {
  Patience patience(nullptr, kHalfDoneBoundNs);
  for (;;) {
    auto word = shared_word(pids[id]);
    uint64_t seen = word.load(kAcquire);
    if (!bit_set(bits, id)) {
      if (claim_one(count, bits, pids, id, pid, marker)) return Hold::Claimed;
      // A live process's claim or release under way (this one's included):
      // waited for within the bound.
      if (!is_marker(seen) && recorded_process_alive(seen) && !patience.pause()) return Hold::Taken;
      continue;
    }
    if (seen == pid) return Hold::Ours;
    if (!is_marker(seen)) {
      if (recorded_process_alive(seen)) return Hold::Taken;
      // One step from the dead holder's pid to this one: a sweep freeing
      // the id takes the same word from the same pid first, so one of the
      // two wins and the other leaves the id alone.
      if (word.compare_exchange_strong(seen, pid, kAcqRel, kAcquire)) {
        bump_generation();
        return Hold::TakenOver;
      }
      continue;
    }
    // A claim or a release of the previous release half done (its bit set,
    // its pid word a marker): waited for, and past the bound its process
    // is judged gone and the id freed.
    if (!patience.pause()) (void)free_half_done(count, bits, pids, id, seen, marker);
  }
}

PeerDirectory::Hold PeerDirectory::hold_producer_id(uint32_t id, uint64_t pid) noexcept {
  PeerDirectoryHeader* h = header();
  return hold_one(h->producers, h->producer_bits, h->producer_pids, id, pid, 0);
}

PeerDirectory::Hold PeerDirectory::hold_consumer_slot(uint16_t slot, uint64_t pid) noexcept {
  if (slot >= kMaxConsumerSlots) return Hold::Taken;
  PeerDirectoryHeader* h = header();
  return hold_one(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid, kReleasedPid);
}

// A release clears the bit first, then lowers the count, then moves the pid
// word to the marker, and only its holder makes it: a process killed part
// way leaves its pid in a word whose bit is clear, as a claim killed part
// way does (the count one high at worst), and never a bit nobody is named
// for.
bool PeerDirectory::free_one(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t from,
                             uint64_t marker) noexcept {
  auto word = shared_word(pids[id]);
  if (is_marker(from) || word.load(kAcquire) != from) return false;
  if (clear_bit_of(bits, id)) {
    shared_word(count).fetch_sub(1, kAcqRel);
    bump_generation();
  }
  (void)word.compare_exchange_strong(from, marker, kAcqRel, kAcquire);
  return true;
}

// Judged gone: the pid word moves from the marker it was seen at to the
// kind's marker, then the bit is cleared (the count lowered with it).
bool PeerDirectory::free_half_done(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t seen,
                                   uint64_t marker) noexcept {
  if (!shared_word(pids[id]).compare_exchange_strong(seen, marker, kAcqRel, kAcquire)) return false;
  if (clear_bit_of(bits, id)) {
    shared_word(count).fetch_sub(1, kAcqRel);
    bump_generation();
  }
  return true;
}

// A holder that is gone: this process takes the id over (one step, as a
// hold does) and gives it back as its holder; killed between, it leaves an
// id held by a process that is gone, which the next sweep frees.
bool PeerDirectory::free_dead(uint32_t& count, uint64_t* bits, uint64_t* pids, uint32_t id, uint64_t dead,
                              uint64_t self, uint64_t marker) noexcept {
  if (!shared_word(pids[id]).compare_exchange_strong(dead, self, kAcqRel, kAcquire)) return false;
  return free_one(count, bits, pids, id, self, marker);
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
  if (id >= kMaxProducerIds) return;
  PeerDirectoryHeader* h = header();
  (void)free_one(h->producers, h->producer_bits, h->producer_pids, id,
                 shared_word(h->producer_pids[id]).load(kAcquire), 0);
}

std::optional<uint16_t> PeerDirectory::claim_consumer(uint64_t pid) noexcept {
  if (is_marker(pid)) return std::nullopt;
  PeerDirectoryHeader* h = header();
  auto slot =
      claim_lowest(h->consumers, h->consumer_bits, kMaxConsumerSlots / 64, h->consumer_pids, pid, kReleasedPid);
  if (!slot) return std::nullopt;
  return static_cast<uint16_t>(*slot);
}

bool PeerDirectory::claim_consumer_slot(uint16_t slot, uint64_t pid) noexcept {
  if (slot >= kMaxConsumerSlots || is_marker(pid)) return false;
  PeerDirectoryHeader* h = header();
  return claim_one(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid, kReleasedPid);
}

void PeerDirectory::release_consumer_slot(uint16_t slot) noexcept {
  if (slot >= kMaxConsumerSlots) return;
  PeerDirectoryHeader* h = header();
  const uint64_t pid = shared_word(h->consumer_pids[slot]).load(kAcquire);
  // A slot a process of the previous release half claimed or released (its
  // pid word a marker) is freed from that marker.
  if (!free_one(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid, kReleasedPid) && is_marker(pid))
    (void)free_half_done(h->consumers, h->consumer_bits, h->consumer_pids, slot, pid, kReleasedPid);
}

void PeerDirectory::sweep_dead(int32_t self_pid) noexcept {
  PeerDirectoryHeader* h = header();
  const auto self = static_cast<uint64_t>(static_cast<uint32_t>(self_pid));
  auto gone = [&](uint64_t pid) { return !is_marker(pid) && pid != self && !recorded_process_alive(pid); };
  struct Kind {
    uint32_t& count;
    uint64_t* bits;
    uint64_t* pids;
    uint32_t ids;
    uint64_t marker;
  };
  const Kind kinds[] = {{h->producers, h->producer_bits, h->producer_pids, kMaxProducerIds, 0},
                        {h->consumers, h->consumer_bits, h->consumer_pids, kMaxConsumerSlots, kReleasedPid}};
  // A claim or a release of the previous release half done, as it was seen.
  struct HalfDone {
    const Kind* kind;
    uint32_t id;
    uint64_t seen;
  };
  std::vector<HalfDone> half_done;
  for (const Kind& k : kinds) {
    for (uint32_t w = 0; w < k.ids / 64; ++w) {
      // Each freed from the pid it was read under: a live process that took
      // the id over meanwhile keeps it.
      for (uint64_t set = shared_word(k.bits[w]).load(kAcquire); set != 0; set &= set - 1) {
        const auto id = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(set)));
        const uint64_t pid = shared_word(k.pids[id]).load(kAcquire);
        if (gone(pid)) {
          (void)free_dead(k.count, k.bits, k.pids, id, pid, self, k.marker);
        } else if (is_marker(pid)) {
          try {
            half_done.push_back({&k, id, pid});
          } catch (...) {
            // No room to note it: a later sweep judges it.
          }
        }
      }
    }
  }
  // A consumer slot whose claim or release a process that is gone left half
  // done (bit clear, its pid in the word) may still own lanes: its word goes
  // to the released marker, so the next consumer takes them. A producer id
  // in that state is set back by the next claim of it.
  for (uint32_t slot = 0; slot < kMaxConsumerSlots; ++slot) {
    uint64_t pid = shared_word(h->consumer_pids[slot]).load(kAcquire);
    if (!gone(pid) || bit_set(h->consumer_bits, slot)) continue;
    if (shared_word(h->consumer_pids[slot]).compare_exchange_strong(pid, kReleasedPid, kAcqRel, kAcquire))
      bump_generation();
  }
  if (half_done.empty()) return;
  // Waited for within a bound; what is still half done after it is judged
  // gone and freed.
  auto unchanged = [](const HalfDone& d) {
    return bit_set(d.kind->bits, d.id) && shared_word(d.kind->pids[d.id]).load(kAcquire) == d.seen;
  };
  Patience patience(nullptr, kHalfDoneBoundNs);
  while (std::any_of(half_done.begin(), half_done.end(), unchanged) && patience.pause()) {
  }
  for (const HalfDone& d : half_done) {
    if (unchanged(d)) (void)free_half_done(d.kind->count, d.kind->bits, d.kind->pids, d.id, d.seen, d.kind->marker);
  }
}

}  // namespace qz

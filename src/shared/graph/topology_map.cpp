#include "shared/graph/topology_map.h"

#include <algorithm>
#include <atomic>

#include "platform/files.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"
#include "shared/services/rewrite_in_place.h"
#include "shared/services/store_hook.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

using Error = TopologyMapError;

// The operation kinds and flags recorded while observed.
constexpr uint16_t kSendEvent = 1;
constexpr uint16_t kFanOutEvent = 2;
constexpr uint16_t kFanInEvent = 3;
constexpr uint16_t kRecommendEvent = 4;
constexpr uint16_t kOutOfRange = 1;

// Where a test stops a recorder (topology_testing).
StoreHook g_record_hook;

Error timed_out() { return Error::io(IoErrorKind::TimedOut); }

// The ledger of whose recorders are inside, beside the file at `path`;
// nothing, or one that records nothing, when it cannot be named or made.
std::optional<HoldLedger> recorders_ledger(std::string_view path, uint64_t wait_bound_ns) {
  auto name = RegionFile::sibling_path(path, ".holders.bin");
  if (!name) return std::nullopt;
  return HoldLedger::create_or_attach(*name, 1, wait_bound_ns);
}

// Waits until no recorder is inside; true once none is. Recorders that read
// the new n leave at once; past the spin, what processes that are gone still
// count in the ledger comes off the count. The bound runs from the start (a
// count that falls and rises again is recorders coming and going, no
// progress of the one that stays), and again after each take-back: a count
// that stays above zero for it is a live recorder that does not move.
bool wait_for_recorders(uint32_t& inside, std::optional<HoldLedger>& ledger, uint64_t bound_ns) noexcept {
  // Sequentially consistent with the recorders' counting in and their
  // reading of n, and with the reset's exchange of n.
  auto shown = [](const void* word) noexcept -> uint64_t {
    return shared_word(*static_cast<uint32_t*>(const_cast<void*>(word))).load(std::memory_order_seq_cst);
  };
  auto held = [](const void* word) noexcept -> HoldLedger::Shares {
    return {shared_word(*static_cast<uint32_t*>(const_cast<void*>(word))).load(std::memory_order_seq_cst), 0};
  };
  auto take_off = [](void* word, const HoldLedger::Shares& dead) noexcept {
    shared_word(*static_cast<uint32_t*>(word)).fetch_sub(static_cast<uint32_t>(dead[0]), std::memory_order_seq_cst);
  };
  const HoldLedger::Owner owner{held, take_off, &inside};
  auto taken_back = [&] { return ledger && ledger->take_dead_shares_held(owner); };
  Patience patience(nullptr, bound_ns);
  for (;;) {
    if (shown(&inside) == 0) return true;
    if (patience.spun() && taken_back()) {
      patience.progress();
      continue;
    }
    if (!patience.pause()) {
      // A last look: the recorders may have left, or died, in the last sleep.
      (void)taken_back();
      return shown(&inside) == 0;
    }
  }
}

void write_header(uint8_t* base, uint64_t n, uint32_t fan_out, uint32_t fan_in) noexcept {
  auto* h = reinterpret_cast<TopologyHeader*>(base);
  shared_word(h->participants).store(static_cast<uint32_t>(n), std::memory_order_relaxed);
  shared_word(h->fan_out_threshold).store(fan_out, std::memory_order_relaxed);
  shared_word(h->fan_in_threshold).store(fan_in, std::memory_order_relaxed);
  shared_word(h->shape).store(0, std::memory_order_relaxed);
  shared_word(h->tag).store(TopologyMap::kTag, std::memory_order_release);
}

}  // namespace

namespace topology_testing {
void set_record_hook(void (*hook)()) noexcept { g_record_hook.set(hook); }
}  // namespace topology_testing

std::string_view shape_name(TopologyShape shape) noexcept {
  switch (shape) {
    case TopologyShape::BroadcastTree:
      return "broadcast_tree";
    case TopologyShape::AllToAllMesh:
      return "all_to_all_mesh";
    case TopologyShape::PointToPoint:
      break;
  }
  return "point_to_point";
}

// ---------------------------------------------------------------- the road

struct TopologyKind {
  using Handle = TopologyMap;
  using Error = TopologyMapError;
  static constexpr bool kWarm = false;  // the topology file is not warmed

  uint64_t n = 0;
  uint64_t bytes = 0;
  uint32_t fan_out = TopologyMap::kDefaultThreshold;
  uint32_t fan_in = TopologyMap::kDefaultThreshold;

  RegionTag tag() const noexcept { return registered_tag(TopologyMap::kTag).region_tag(); }
  uint64_t size() const noexcept { return bytes; }
  void init(uint8_t* base) const noexcept { write_header(base, n, fan_out, fan_in); }
  Result<TopologyMap, Error> check(RegionFile&& rf) const {
    auto* h = reinterpret_cast<TopologyHeader*>(rf.base());
    if (shared_word(h->tag).load(std::memory_order_acquire) != TopologyMap::kTag ||
        uint64_t{shared_word(h->participants).load(std::memory_order_relaxed)} != n || rf.len() < bytes) {
      rf.release();
      return err(Error(Error::LayoutMismatch));
    }
    return TopologyMap(std::move(rf), n);
  }
};

TopologyMap::TopologyMap(RegionFile&& file, uint64_t n)
    : file_(std::move(file)), n_(n), observable_(std::make_unique<sidecar::Observable>()) {}

std::optional<Refusal> TopologyMap::refuse_participants(uint64_t n) {
  if (n == 0) return Refusal::value("a topology has at least one participant");
  if (n > 0xFFFFFFFFull) return Refusal::value("a topology has at most 4294967295 participants");
  return std::nullopt;
}

std::optional<uint64_t> TopologyMap::file_length(uint64_t n) noexcept {
  auto squared = checked_mul(n, n);
  if (!squared) return std::nullopt;
  return checked_length(*squared, 8, sizeof(TopologyHeader));
}

Result<TopologyMap, Error> TopologyMap::create_or_attach(std::string_view path, uint64_t n, uint32_t fan_out,
                                                         uint32_t fan_in) {
  const auto bytes = file_length(n);
  if (!bytes || n == 0 || n > 0xFFFFFFFFull) return err(Error::io(IoErrorKind::InvalidInput));
  auto t = qz::create_or_attach(path, TopologyKind{n, *bytes, fan_out, fan_in});
  if (t) t->recorders_ = recorders_ledger(path, default_wait_bound_ns());
  return t;
}

Result<TopologyMap, Error> TopologyMap::open(std::string_view path, uint64_t n) {
  const auto bytes = file_length(n);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidData));
  auto t = qz::attach_only(path, TopologyKind{n, *bytes});
  if (t) t->recorders_ = recorders_ledger(path, default_wait_bound_ns());
  return t;
}

Result<TopologyMap, Error> TopologyMap::reset(std::string_view path, uint64_t n, uint32_t fan_out, uint32_t fan_in,
                                              uint64_t wait_bound_ns) {
  const auto bytes = file_length(n);
  if (!bytes || n == 0 || n > 0xFFFFFFFFull) return err(Error::io(IoErrorKind::InvalidInput));
  auto mapped = map_for_rewrite(path, *bytes);
  if (!mapped) return err(Error::from_io_failure(mapped.error()));
  RegionFile file = std::move(mapped).value();
  std::optional<HoldLedger> ledger = recorders_ledger(path, wait_bound_ns);
  // Holders may be counting: the tag goes to zero first, so no attacher
  // trusts the header meanwhile; then the participant count, so a holder at
  // another count stops adding, and, when the count changed, the recorders
  // that read the old one are waited out before the counters are laid out
  // anew (one at this count never sees it change). A live one that stays
  // past the bound puts the old count and the tag back: the reset answers
  // TimedOut with the table as it was (holders at the old count that
  // recorded during the wait were refused). Then every other byte but the
  // recorders' count, which those inside still step down; the rest of the
  // header last, the tag at the very end.
  auto* h = reinterpret_cast<TopologyHeader*>(file.base());
  std::atomic_ref<uint32_t> participants = shared_word(h->participants);
  const auto count = static_cast<uint32_t>(n);
  const uint64_t tag = shared_word(h->tag).exchange(0, std::memory_order_acq_rel);
  const uint32_t was = participants.exchange(count, std::memory_order_seq_cst);
  if (was != count && !wait_for_recorders(h->recorders, ledger, wait_bound_ns)) {
    // Unless another reset has stored its count since.
    uint32_t expected = count;
    if (participants.compare_exchange_strong(expected, was, std::memory_order_seq_cst))
      shared_word(h->tag).store(tag, std::memory_order_release);
    return err(timed_out());
  }
  constexpr uint64_t kFrom = offsetof(TopologyHeader, fan_out_threshold);
  constexpr uint64_t kRecorders = offsetof(TopologyHeader, recorders);
  constexpr uint64_t kAfter = kRecorders + sizeof(uint32_t);
  arrays::relaxed_zero(file.base() + kFrom, kRecorders - kFrom);
  arrays::relaxed_zero(file.base() + kAfter, file.len() - kAfter);
  write_header(file.base(), n, fan_out, fan_in);
  file.release();
  auto t = qz::attach_only(path, TopologyKind{n, *bytes, fan_out, fan_in});
  if (t) t->recorders_ = std::move(ledger);
  return t;
}

// ---------------------------------------------------------------- counting

TopologyMap::Entry TopologyMap::enter() noexcept {
  TopologyHeader* h = header();
  // This process's place in the ledger counts the call before the file's
  // count does, and after it no longer does (leave): what a process's calls
  // add to the file's count never passes what its place shows, which caps
  // what a reset takes back for a process that is gone.
  const bool counted = recorders_ && recorders_->count(0) == HoldLedger::Counted::Yes;
  const Entry entry = counted ? Entry::In : Entry::InUnrecorded;
  // In before n is read, out after the adds (sequentially consistent with a
  // reset's exchange of n and its look at the count): a reset to another n
  // waits until this call is out, or this call reads the new n.
  shared_word(h->recorders).fetch_add(1, std::memory_order_seq_cst);
  // A file remade at another size under this handle: its counters are no
  // longer where this handle would add.
  if (uint64_t{shared_word(h->participants).load(std::memory_order_seq_cst)} == n_) return entry;
  leave(entry);
  return Entry::Refused;
}

void TopologyMap::leave(Entry entry) noexcept {
  // Release: the adds come before a reset sees this call out.
  shared_word(header()->recorders).fetch_sub(1, std::memory_order_release);
  if (entry == Entry::In) recorders_->uncount(0);
}

Result<uint64_t, Error> TopologyMap::record_send(uint32_t sender, uint32_t receiver) noexcept {
  if (sender >= n_ || receiver >= n_) {
    observable_->record(kSendEvent, kOutOfRange);
    return err(Error(Error::NodeIndexOutOfBounds));
  }
  const Entry entry = enter();
  if (entry == Entry::Refused) return err(Error(Error::LayoutMismatch));
  g_record_hook.stored();
  const uint64_t before = shared_word(*counter(sender, receiver)).fetch_add(1, std::memory_order_acq_rel);
  shared_word(header()->total).fetch_add(1, std::memory_order_acq_rel);
  leave(entry);
  observable_->record(kSendEvent);
  return before + 1;
}

Status<Error> TopologyMap::record_many(const std::pair<uint32_t, uint32_t>* sends, size_t count) noexcept {
  for (size_t done = 0; done < count;) {
    const size_t end = std::min(count, done + kRun);
    const bool in_range = sends[done].first < n_ && sends[done].second < n_;
    const Entry entry = in_range ? enter() : Entry::Refused;
    if (in_range && entry == Entry::Refused) return err(Error(Error::LayoutMismatch));
    uint64_t added = 0;
    for (; done < end; ++done) {
      const auto [sender, receiver] = sends[done];
      if (sender >= n_ || receiver >= n_) break;
      g_record_hook.stored();
      shared_word(*counter(sender, receiver)).fetch_add(1, std::memory_order_acq_rel);
      ++added;
      observable_->record(kSendEvent);
    }
    if (added != 0) {
      shared_word(header()->total).fetch_add(added, std::memory_order_acq_rel);
      leave(entry);
    }
    if (done < end) {
      observable_->record(kSendEvent, kOutOfRange);
      return err(Error(Error::NodeIndexOutOfBounds));
    }
  }
  return ok_unit;
}

uint64_t TopologyMap::count_nonzero(uint64_t i, bool row) const noexcept {
  uint64_t count = 0;
  for (uint64_t j = 0; j < n_; ++j) {
    uint64_t* c = row ? counter(i, j) : counter(j, i);
    count += shared_word(*c).load(std::memory_order_acquire) != 0;
  }
  return count;
}

uint64_t TopologyMap::fan_out(uint32_t sender) noexcept {
  if (sender >= n_) {
    observable_->record(kFanOutEvent, kOutOfRange);
    return 0;
  }
  const uint64_t count = count_nonzero(sender, true);
  observable_->record(kFanOutEvent);
  return count;
}

uint64_t TopologyMap::fan_in(uint32_t receiver) noexcept {
  if (receiver >= n_) {
    observable_->record(kFanInEvent, kOutOfRange);
    return 0;
  }
  const uint64_t count = count_nonzero(receiver, false);
  observable_->record(kFanInEvent);
  return count;
}

std::pair<uint32_t, uint64_t> TopologyMap::busiest(bool senders) noexcept {
  std::pair<uint32_t, uint64_t> best{0, 0};
  for (uint64_t i = 0; i < n_; ++i) {
    const uint64_t count = count_nonzero(i, senders);
    observable_->record(senders ? kFanOutEvent : kFanInEvent);
    if (count > best.second) best = {static_cast<uint32_t>(i), count};
  }
  return best;
}

std::pair<uint32_t, uint64_t> TopologyMap::busiest_sender() noexcept { return busiest(true); }
std::pair<uint32_t, uint64_t> TopologyMap::busiest_receiver() noexcept { return busiest(false); }

TopologyShape TopologyMap::decide(uint64_t busiest_out, uint64_t busiest_in) const noexcept {
  TopologyHeader* h = header();
  const uint32_t t_out = shared_word(h->fan_out_threshold).load(std::memory_order_acquire);
  const uint32_t t_in = shared_word(h->fan_in_threshold).load(std::memory_order_acquire);
  if (busiest_out < t_out) return TopologyShape::PointToPoint;
  if (busiest_in < t_in) return TopologyShape::BroadcastTree;
  return TopologyShape::AllToAllMesh;
}

TopologyShape TopologyMap::recommend() noexcept {
  const uint64_t out = busiest(true).second;
  const uint64_t in = busiest(false).second;
  observable_->record(kRecommendEvent);
  return decide(out, in);
}

TopologyShape TopologyMap::publish_recommendation() noexcept {
  const TopologyShape shape = recommend();
  TopologyHeader* h = header();
  // The shape and its root first, then the epoch with release: a reader that
  // sees the new epoch sees what came with it.
  if (shape == TopologyShape::BroadcastTree) {
    shared_word(h->root).store(busiest(true).first, std::memory_order_release);
  }
  shared_word(h->shape).store(static_cast<uint32_t>(shape), std::memory_order_release);
  shared_word(h->epoch).fetch_add(1, std::memory_order_release);
  return shape;
}

TopologyShape TopologyMap::published() const noexcept {
  const uint32_t code = shared_word(header()->shape).load(std::memory_order_acquire);
  return code == 1 ? TopologyShape::BroadcastTree : code == 2 ? TopologyShape::AllToAllMesh : TopologyShape::PointToPoint;
}

uint64_t TopologyMap::epoch() const noexcept { return shared_word(header()->epoch).load(std::memory_order_acquire); }
uint32_t TopologyMap::root() const noexcept { return shared_word(header()->root).load(std::memory_order_acquire); }
uint64_t TopologyMap::total_sends() const noexcept {
  return shared_word(header()->total).load(std::memory_order_acquire);
}

}  // namespace qz

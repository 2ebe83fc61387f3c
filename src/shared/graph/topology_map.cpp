#include "shared/graph/topology_map.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/files.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"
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

void write_header(uint8_t* base, uint64_t n, uint32_t fan_out, uint32_t fan_in) noexcept {
  auto* h = reinterpret_cast<TopologyHeader*>(base);
  shared_word(h->participants).store(static_cast<uint32_t>(n), std::memory_order_relaxed);
  shared_word(h->fan_out_threshold).store(fan_out, std::memory_order_relaxed);
  shared_word(h->fan_in_threshold).store(fan_in, std::memory_order_relaxed);
  shared_word(h->shape).store(0, std::memory_order_relaxed);
  shared_word(h->tag).store(TopologyMap::kTag, std::memory_order_release);
}

constexpr uint64_t kResetterAt = offsetof(TopologyHeader, resetter);
constexpr uint64_t kResetting = resetting_tag(TopologyMap::kTag);
constexpr ResetWords kResetWords(TopologyMap::kTag, kResetting, kResetterAt, offsetof(TopologyHeader, resets));

// Whether the `len` bytes of the file hold a table of n participants.
bool fits(uint64_t n, uint64_t len) noexcept {
  const auto bytes = TopologyMap::file_length(n);
  return n != 0 && bytes && *bytes <= len;
}

// A reset's work on the whole file (`len` bytes at `base`, the topology's
// own file), with the resetter word held: the table remade empty at n with
// these thresholds. False when a live recorder stays inside past
// `bound_ns`: the table is put back at the count it stood at, as it was.
//
// Holders may be counting: the tag goes to the resetting tag first, so no
// attacher trusts the header meanwhile; then the participant count; then
// the recorders inside are waited out before the counters are laid out
// anew, at this count too (a send whose two adds straddled the emptying
// would leave the total counting it and no counter). The count the table
// stood at is recorded first, and the emptying marked once the wait is
// over: a caller that finishes this reset after its resetter died knows
// from the mark whether the table still stands (and waits again) or was
// being emptied (and empties it without waiting). A recorder inside adds
// to the counters and the total alone, which change only after the wait:
// those that counted themselves in before the resetter word was taken are
// waited out (calls_left), and later ones see the word held and wait for
// the reset.
bool remake(uint8_t* base, uint64_t len, uint64_t n, uint32_t fan_out, uint32_t fan_in, ResetGate& gate,
            uint64_t bound_ns) noexcept {
  auto* h = reinterpret_cast<TopologyHeader*>(base);
  std::atomic_ref<uint32_t> participants = shared_word(h->participants);
  std::atomic_ref<uint32_t> from = shared_word(h->from);
  std::atomic_ref<uint32_t> emptying = shared_word(h->emptying);
  shared_word(h->resets).fetch_add(1, std::memory_order_relaxed);
  if (shared_word(h->tag).load(std::memory_order_acquire) == TopologyMap::kTag) {
    // Standing: a table no reset has begun on (or a file that stands at 0,
    // damaged, which nothing but a reset may use).
    from.store(participants.load(std::memory_order_relaxed), std::memory_order_release);
    emptying.store(0, std::memory_order_release);
    shared_word(h->tag).store(kResetting, std::memory_order_release);
  }
  const uint32_t stood = from.load(std::memory_order_acquire);
  const bool begun = emptying.load(std::memory_order_acquire) != 0;
  participants.exchange(static_cast<uint32_t>(n), std::memory_order_seq_cst);
  if (!gate.calls_left(h->recorders, h->resetter, begun, bound_ns)) {
    // The table as it was; holders at the old count that recorded during
    // the wait were refused. A count the file cannot hold (damage) has no
    // table to go back to: left under the resetting tag, for a reset.
    if (!fits(stood, len)) return false;
    participants.store(stood, std::memory_order_seq_cst);
    shared_word(h->tag).store(TopologyMap::kTag, std::memory_order_release);
    return false;
  }
  emptying.store(1, std::memory_order_release);
  from.store(static_cast<uint32_t>(n), std::memory_order_release);
  // Every other byte but the recorders' count (which those inside still
  // step down), the resetter's words, the resets made and the mark; the
  // rest of the header last, the tag at the end.
  constexpr uint64_t kTotal = offsetof(TopologyHeader, total);
  constexpr uint64_t kResetter = offsetof(TopologyHeader, resetter);
  constexpr uint64_t kEpoch = offsetof(TopologyHeader, epoch);
  constexpr uint64_t kFrom = offsetof(TopologyHeader, from);
  arrays::relaxed_zero(base + kTotal, kResetter - kTotal);
  arrays::relaxed_zero(base + kEpoch, kFrom - kEpoch);
  arrays::relaxed_zero(base + sizeof(TopologyHeader), len - sizeof(TopologyHeader));
  write_header(base, n, fan_out, fan_in);
  // After the tag: a finisher that meets the tag still under reset finds
  // the emptying marked, and finishes it without a wait. The next reset
  // clears a mark left here by one killed after its tag.
  emptying.store(0, std::memory_order_release);
  return true;
}

// Finishes a dead resetter's reset (meet_reset's work): at the count it
// stored (else the one the table stood at), with the thresholds there,
// waiting out the recorders inside through `gate` (made beside `path` when
// the caller has none) unless the emptying had begun. One that cannot wait
// out a live recorder inside leaves the table as it stood: the caller goes
// on with it. A file that is not the topology's own is never written:
// InvalidData.
FinishReset finisher(std::string_view path, ResetGate* gate) {
  return [path, gate](uint8_t* base, uint64_t len, uint64_t bound_ns) -> Status<IoFailure> {
    if (len < sizeof(TopologyHeader) || !kResetWords.own(first_word(base)))
      return err(IoFailure::kind_only(IoErrorKind::InvalidData));
    auto* h = reinterpret_cast<TopologyHeader*>(base);
    uint64_t n = shared_word(h->participants).load(std::memory_order_acquire);
    if (!fits(n, len)) n = shared_word(h->from).load(std::memory_order_acquire);
    if (!fits(n, len)) return err(IoFailure::kind_only(IoErrorKind::InvalidData));
    ResetGate made;
    if (gate == nullptr) made = ResetGate::beside(path, bound_ns);
    (void)remake(base, len, n, shared_word(h->fan_out_threshold).load(std::memory_order_relaxed),
                 shared_word(h->fan_in_threshold).load(std::memory_order_relaxed), gate != nullptr ? *gate : made,
                 bound_ns);
    return ok_unit;
  };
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

Result<TopologyMap, Error> TopologyMap::attach_after_resets(std::string_view given, const TopologyKind& kind,
                                                            bool create, uint64_t bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  // Nothing is met, made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  auto t = attach_meeting_resets(path, kind, create, kResetWords, bound_ns, finisher(path, nullptr));
  // Made once the file is there: a refused attach leaves no ledger.
  if (t) t->gate_ = ResetGate::beside(path, bound_ns);
  // A ledger that cannot be made or used refuses the maker, not every call.
  if (t) {
    if (auto refused = t->gate_.refusal<Error>()) return err(std::move(*refused));
  }
  return t;
}

Result<TopologyMap, Error> TopologyMap::create_or_attach(std::string_view path, uint64_t n, uint32_t fan_out,
                                                         uint32_t fan_in, uint64_t wait_bound_ns) {
  const auto bytes = file_length(n);
  if (!bytes || n == 0 || n > 0xFFFFFFFFull) return err(Error::io(IoErrorKind::InvalidInput));
  return attach_after_resets(path, TopologyKind{n, *bytes, fan_out, fan_in}, true, wait_bound_ns);
}

Result<TopologyMap, Error> TopologyMap::open(std::string_view path, uint64_t n, uint64_t wait_bound_ns) {
  const auto bytes = file_length(n);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidData));
  return attach_after_resets(path, TopologyKind{n, *bytes}, false, wait_bound_ns);
}

Result<TopologyMap, Error> TopologyMap::reset(std::string_view given, uint64_t n, uint32_t fan_out, uint32_t fan_in,
                                              uint64_t wait_bound_ns) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  const auto bytes = file_length(n);
  if (!bytes || n == 0 || n > 0xFFFFFFFFull) return err(Error::io(IoErrorKind::InvalidInput));
  // Nothing is made or written while the ledger's name beside the
  // path holds something that cannot count the calls.
  if (auto refused = ResetGate::refusal_beside<Error>(path)) return err(std::move(*refused));
  // The gate is made once the file is known to be the topology's own: a
  // refused reset leaves no ledger.
  std::optional<ResetGate> gate;
  auto t = reset_in_place(path, TopologyKind{n, *bytes, fan_out, fan_in}, kResetWords, wait_bound_ns,
                          [&](uint8_t* base, uint64_t len, uint64_t left) {
                            gate.emplace(ResetGate::beside(path, wait_bound_ns));
                            return remake(base, len, n, fan_out, fan_in, *gate, left);
                          });
  if (t) t->gate_ = std::move(*gate);
  return t;
}

// ---------------------------------------------------------------- counting

Result<ResetGate::Inside, Error> TopologyMap::enter(WaitHost* host) noexcept {
  TopologyHeader* h = header();
  // In before the resetter word and n are read, out after the adds: a
  // reset waits until this call is out, or this call sees the word held
  // and waits for the reset.
  auto in = gate_.enter(h->recorders, h->resetter, file_.fd(), host, [&] { return finisher({}, &gate_); });
  if (!in) return err(Error::from_io_failure(in.error()));
  // A file remade at another size under this handle: its counters are no
  // longer where this handle would add. Sequentially consistent with the
  // reset's exchange of n, as the look at the resetter word is.
  if (uint64_t{shared_word(h->participants).load(std::memory_order_seq_cst)} != n_)
    return err(Error(Error::LayoutMismatch));
  return std::move(in).value();
}

Result<uint64_t, Error> TopologyMap::record_send(uint32_t sender, uint32_t receiver, WaitHost* host) noexcept {
  if (sender >= n_ || receiver >= n_) {
    observable_->record(kSendEvent, kOutOfRange);
    return err(Error(Error::NodeIndexOutOfBounds));
  }
  uint64_t before = 0;
  {
    auto inside = enter(host);
    if (!inside) return err(inside.error());
    g_record_hook.stored();
    before = shared_word(*counter(sender, receiver)).fetch_add(1, std::memory_order_acq_rel);
    shared_word(header()->total).fetch_add(1, std::memory_order_acq_rel);
  }
  observable_->record(kSendEvent);
  return before + 1;
}

Status<Error> TopologyMap::record_many(const std::pair<uint32_t, uint32_t>* sends, size_t count,
                                       WaitHost* host) noexcept {
  for (size_t done = 0; done < count;) {
    const size_t end = std::min(count, done + kRun);
    const bool in_range = sends[done].first < n_ && sends[done].second < n_;
    std::optional<ResetGate::Inside> inside;
    if (in_range) {
      auto entered = enter(host);
      if (!entered) return err(entered.error());
      inside.emplace(std::move(entered).value());
    }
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
      inside.reset();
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

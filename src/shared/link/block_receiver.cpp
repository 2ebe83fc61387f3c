/*
 * Turns shard datagrams back into an ordered stream of items and tracks the loss and timing seen
 * on the way. Shards gather in blocks_ until a block has enough to decode; receive_block() then
 * delivers strictly from next_block_ upwards and moves each block to decoded_. Outer parity,
 * itself sent as coded blocks, gathers in outer_ and then groups_, and can rebuild a whole block
 * that blocks delivery. Stored bytes are charged to a budget that may be shared, so whatever
 * leaves one of these maps must be given back. A foreign session tag is only noted; reset() is
 * what adopts a new one.
 */
#include "shared/link/block_receiver.h"

#include <algorithm>
#include <bit>

#include "core/result.h"
#include "platform/platform.h"
#include "shared/link/sequence.h"

namespace qz::link {

namespace {

// The 64-bit group number whose low 16 bits are `wire`, nearest `reference`.
uint64_t extend_group(uint64_t reference, uint16_t wire) noexcept {
  constexpr uint64_t kSpan = uint64_t{1} << 16;
  // Borrows the high bits of the reference, then shifts by one span if that lands more than half a
  // span away. Reference 65,530 with wire 4 first gives 4, then 65,540. Reference 65,540 with wire
  // 65,530 gives 131,066, then 65,530. A shift down that would go below zero is not made.
  const uint64_t candidate = (reference & ~(kSpan - 1)) | wire;
  if (candidate > reference && candidate - reference > kSpan / 2 && candidate >= kSpan) return candidate - kSpan;
  if (candidate < reference && reference - candidate >= kSpan / 2) return candidate + kSpan;
  return candidate;
}

}  // namespace

bool reorder_guard_flag() noexcept {
  // Static, so the environment is read once and a later change has no effect on the running
  // process.
  static const bool on = !platform::environment_is("QUENZAL_REORDER_GUARD", "0");
  return on;
}

std::optional<OuterNumber> outer_number(uint32_t block, uint8_t flags) noexcept {
  if ((flags & kShardOuter) == 0 || (block >> 31) == 0) return std::nullopt;
  // With the top bit set, the 32-bit block number is read as fields: 4 and 3 bits for depth and
  // parity, 16 for the group and 8 for the index.
  OuterNumber n{static_cast<uint8_t>(block >> 27 & 15), static_cast<uint8_t>(block >> 24 & 7),
                static_cast<uint16_t>(block >> 8), static_cast<uint8_t>(block)};
  if (n.depth == 0 || n.parity == 0) return std::nullopt;
  return n;
}

// ================================================================ the receiver

BlockReceiver::BlockReceiver(uint64_t start_ns, BlockReceiverConfig config, ByteBudget* budget)
    : config_(config),
      budget_(budget != nullptr ? budget : &own_budget_),
      start_ns_(start_ns),
      next_block_(config.first_block),
      highest_seen_(config.first_block),
      highest_decoded_(config.first_block) {}

// The budget may belong to the caller and outlive this receiver, so everything still charged is
// given back.
BlockReceiver::~BlockReceiver() { clear_blocks(); }

uint64_t BlockReceiver::extend(uint32_t wire) const noexcept { return extend_sequence(next_block_, wire); }

double BlockReceiver::micros_since_start(uint64_t now_ns) const noexcept {
  return now_ns > start_ns_ ? static_cast<double>(now_ns - start_ns_) / 1000.0 : 0.0;
}

void BlockReceiver::on_datagram(ByteView d, uint64_t now_ns, std::vector<Item>& out) {
  if (d.empty()) return;
  if (d[0] == kControlType) {
    if (auto f = ControlFrame::decode(d)) on_control(*f, now_ns);
    return;
  }
  // Counts every datagram that is not a control frame, whether or not it parses as a shard.
  bytes_received_ += d.size();
  if (d[0] != kShardType) return;
  if (auto f = parse_shard_frame(d)) on_shard(*f, now_ns, out);
}

// ---------------------------------------------------------------- control frames

void BlockReceiver::on_control(const ControlFrame& f, uint64_t now_ns) {
  const double a = micros_since_start(now_ns);
  ++control_received_;
  if (f.frame_counts) highest_reported_ = std::max(highest_reported_, f.frame_counts->accepted);
  if (f.session_tag && tag_ && *f.session_tag != *tag_) pending_tag_ = *f.session_tag;
  if (f.sender_clock) {
    const uint64_t t = f.sender_clock->micros;
    const auto a_us = static_cast<uint64_t>(a);
    const double delay = a - static_cast<double>(t);
    sensors::Timing::observe_core(timing_, t, a_us);
    sensors::LossKind::classify_delay(loss_kind_, delay);
    sensors::Periodicity::observe_core(periodicity_, a_us, delay);
  }
  if (!f.probes.empty()) {
    for (const ProbeRecord& p : f.probes) {
      // Measurements of different trains must not mix, so a new train number starts the capacity
      // estimate afresh.
      if (!train_ || *train_ != p.train) {
        sensors::Capacity::reset(capacity_);
        train_ = p.train;
      }
      if (p.index > 15) {
        sensors::Capacity::observe_train(capacity_, a);
      } else {
        // An even index starts a pair, an odd one ends it.
        sensors::Capacity::observe_pair(capacity_, p.index & 1, a);
      }
    }
    if (const auto c = sensors::wbest_link_capacity(capacity_)) {
      capacity_kbps_ = static_cast<uint64_t>(*c / 1000.0);
      if (const auto avail = sensors::Capacity::available(capacity_))
        available_kbps_ = static_cast<uint64_t>(*avail / 1000.0);
    }
  }
  // The share of this end's feedback frames the sender did not count.
  const uint32_t sent = feedback_sent_ - sent_at_check_;
  const uint32_t counted = highest_reported_ - reported_at_check_;
  sent_at_check_ = feedback_sent_;
  reported_at_check_ = highest_reported_;
  if (sent > 9) {
    // With 20 frames sent and 15 counted since the last check the loss is 0.25, above 0.2, so
    // feedback speeds up. Fewer than ten frames leave the estimate alone. The maximum covers a
    // sender that counted more than were sent in this stretch, because its reports lag.
    feedback_loss_ = std::max(0.0, (static_cast<double>(sent) - counted) / sent);
    feedback_interval_us_ = feedback_loss_ > 0.2 ? kFastFeedbackIntervalUs : kFeedbackIntervalUs;
  }
}

// ---------------------------------------------------------------- shard frames

const BlockCoder& BlockReceiver::coder_for(size_t k, size_t r) {
  // One coder is cached and replaced when the shape changes, so the returned reference holds only
  // until the next call with another k or r. Callers must pass a valid shape: k and r at least 1
  // and together at most 256.
  if (!coder_ || coder_->k() != k || coder_->r() != r) {
    coder_ = BlockCoder::make(k, r);
    if (!coder_) fault("valid k,r");
  }
  return *coder_;
}

// Keeps a shard once and answers false for a duplicate or a refused budget. The index must be
// below 32 for the shift to be defined, which on_shard() checks.
bool BlockReceiver::store(BlockEntry& e, const ShardFrame& f) {
  const uint32_t bit = uint32_t{1} << f.header.index;
  const bool resend = (f.header.flags & kShardResent) != 0;
  if ((e.received & bit) != 0) {
    // The first copy arrived after its own resend, so it was delayed and not lost; receive_block()
    // can leave it out of the loss.
    if (!resend && (e.resent & bit) != 0) e.late_first |= bit;
    return false;
  }
  // Asked before anything changes, so a refusal leaves the entry as it was.
  if (!budget_->take(f.shard.size())) return false;
  e.bytes += f.shard.size();
  e.slots[f.header.index].emplace(f.shard.begin(), f.shard.end());
  e.received |= bit;
  if (resend) e.resent |= bit;
  return true;
}

bool BlockReceiver::complete(BlockEntry& e) {
  size_t missing = 0;
  for (size_t i = 0; i < e.k; ++i) missing += e.slots[i] ? 0 : 1;
  if (missing == 0) return true;
  if (e.r == 0) return false;
  if (!coder_for(e.k, e.r).reconstruct(e.slots)) return false;
  // The rebuilt shards already exist, so their bytes are charged afterwards. e.received is left
  // alone on purpose of the loss count: receive_block() tells rebuilt shards from arrived ones by
  // it.
  budget_->charge(missing * e.shard_len);
  e.bytes += missing * e.shard_len;
  return true;
}

// Every data slot must be filled, as after complete() has succeeded, because the slots are
// dereferenced unchecked.
std::vector<uint8_t> BlockReceiver::data_of(const BlockEntry& e) {
  std::vector<uint8_t> data;
  data.reserve(size_t{e.k} * e.shard_len);
  for (size_t i = 0; i < e.k; ++i) data.insert(data.end(), e.slots[i]->begin(), e.slots[i]->end());
  return data;
}

void BlockReceiver::on_shard(const ShardFrame& f, uint64_t now_ns, std::vector<Item>& out) {
  const ShardHeader& h = f.header;
  // The first shard decides the session; afterwards a shard with another tag is dropped and its
  // tag kept as pending.
  if (!tag_) {
    tag_ = h.session_tag;
  } else if (h.session_tag != *tag_) {
    pending_tag_ = h.session_tag;
    return;
  }
  // The bound of 32 lets one 32-bit mask describe a block and keeps the loss array in
  // receive_block() large enough.
  if (h.k == 0 || uint32_t{h.k} + h.r > 32 || h.index >= uint32_t{h.k} + h.r) return;
  if (const auto n = outer_number(h.block, h.flags)) {
    on_outer(f, *n);
    receive_block(out);
    return;
  }
  const double a = micros_since_start(now_ns);
  if (last_arrival_us_) {
    last_gap_us_ = a - *last_arrival_us_;
    sensors::LossKind::observe_spacing(loss_kind_, last_gap_us_);
  }
  last_arrival_us_ = a;
  if (!first_k_) {
    first_k_ = h.k;
    first_shard_len_ = static_cast<uint32_t>(f.shard.size());
  }
  const uint64_t b = extend(h.block);
  // The lower bound is tested first, since the unsigned difference would wrap for a block already
  // passed.
  if (b < next_block_ || b - next_block_ >= kWindow) return;
  highest_seen_ = std::max(highest_seen_, b);
  auto [it, made] = blocks_.try_emplace(b);
  BlockEntry& e = it->second;
  if (made) {
    e.slots.resize(size_t{h.k} + h.r);
    e.k = h.k;
    e.r = h.r;
    e.shard_len = static_cast<uint32_t>(f.shard.size());
  } else if (e.shard_len != f.shard.size() || e.k != h.k || e.r != h.r) {
    return;
  }
  if (!store(e, f)) {
    // A new entry whose only shard was refused is removed, so no empty block stays behind.
    if (made) blocks_.erase(it);
    return;
  }
  e.last_ns = now_ns;
  // Any k shards are enough, whether data or parity. Shards that come after decoding are still
  // stored above, which keeps the resend marks accurate.
  if (!e.decoded && static_cast<size_t>(std::popcount(e.received)) >= e.k && complete(e)) {
    e.decoded = true;
    highest_decoded_ = std::max(highest_decoded_, b);
  }
  receive_block(out);
}

// Collects one outer parity shard. It travels as a block of its own, with inner shards and parity,
// and only when that block is complete does its joined data enter the group under n.index.
void BlockReceiver::on_outer(const ShardFrame& f, const OuterNumber& n) {
  if (n.index >= n.parity) return;
  const uint64_t depth = std::max<uint64_t>(outer_depth_, n.depth);
  const uint64_t group = extend_group(next_block_ / depth, n.group);
  const uint64_t first = group * depth;
  // Only groups inside the block window are kept.
  if (first + n.depth <= next_block_ || first >= next_block_ + kWindow) return;
  outer_depth_ = depth;
  outer_parity_ = n.parity;
  OuterGroup& g = groups_[group];
  g.blocks = n.depth;
  g.parity = n.parity;
  if (g.parity_data.count(n.index) != 0) return;
  const ShardHeader& h = f.header;
  auto [it, made] = outer_.try_emplace({group, n.index});
  BlockEntry& e = it->second.entry;
  if (made) {
    e.slots.resize(size_t{h.k} + h.r);
    e.k = h.k;
    e.r = h.r;
    e.shard_len = static_cast<uint32_t>(f.shard.size());
    it->second.number = n;
  } else if (e.shard_len != f.shard.size() || e.k != h.k || e.r != h.r) {
    return;
  }
  if (!store(e, f) || static_cast<size_t>(std::popcount(e.received)) < e.k || !complete(e)) {
    if (made && e.received == 0) outer_.erase(it);
    return;
  }
  std::vector<uint8_t> data = data_of(e);
  // The joined copy is charged before the inner shards are given back, as both exist at this
  // point.
  budget_->charge(data.size());
  g.parity_data.emplace(n.index, std::move(data));
  budget_->give(e.bytes);
  outer_.erase(it);
}

// ---------------------------------------------------------------- delivery

void BlockReceiver::deliver(BlockEntry& e, std::vector<Item>& out) {
  for (size_t i = 0; i < e.k; ++i)
    if (const auto item = data_shard_item(*e.slots[i])) out.emplace_back(item->begin(), item->end());
}

// Rebuilds the block at next_block_ from its group, treating each block's joined data as one shard
// of the outer code. With depth 4, block 10 is index 2 of group 2, which spans blocks 8 to 11. As
// many blocks and parity shards as the group has blocks must be at hand.
bool BlockReceiver::rebuild_from_outer() {
  if (outer_depth_ == 0 || outer_parity_ == 0 || !first_k_ || *first_k_ == 0) return false;
  const uint64_t depth = outer_depth_;
  const uint64_t group = next_block_ / depth;
  const uint64_t index = next_block_ % depth;
  auto git = groups_.find(group);
  if (git == groups_.end() || index >= git->second.blocks) return false;
  const OuterGroup& g = git->second;
  const size_t k = *first_k_;
  const size_t len = *first_shard_len_;
  std::vector<std::optional<std::vector<uint8_t>>> slots(size_t{g.blocks} + g.parity);
  size_t present = 0;
  for (size_t i = 0; i < g.blocks; ++i) {
    const uint64_t b = group * depth + i;
    const BlockEntry* e = nullptr;
    // Delivered blocks are found in decoded_, later ones that are waiting in blocks_; undecoded
    // ones stay empty slots.
    if (auto d = decoded_.find(b); d != decoded_.end()) e = &d->second;
    if (auto h = blocks_.find(b); h != blocks_.end() && h->second.decoded) e = &h->second;
    if (e != nullptr) {
      slots[i] = data_of(*e);
      ++present;
    }
  }
  for (const auto& [j, data] : g.parity_data) {
    slots[g.blocks + j] = data;
    ++present;
  }
  if (present < g.blocks || slots[index]) return false;
  if (!coder_for(g.blocks, g.parity).reconstruct(slots)) return false;
  const std::vector<uint8_t>& data = *slots[index];
  // The data is cut into k shards of the first shard's length below, so any other size cannot be
  // used.
  if (data.size() != k * len) return false;
  auto [it, made] = blocks_.try_emplace(next_block_);
  BlockEntry& e = it->second;
  // The entry's old shards are about to be replaced, so their charge is returned before e.bytes is
  // overwritten.
  budget_->give(e.bytes);
  if (made || e.k != k) {
    e = BlockEntry{};
    e.k = static_cast<uint8_t>(k);
  }
  // Only the slots are cleared. An entry of the same k keeps its received bits, so shards that did
  // arrive are not counted as lost.
  e.slots.assign(k + e.r, std::nullopt);
  e.shard_len = static_cast<uint32_t>(len);
  for (size_t i = 0; i < k; ++i) e.slots[i].emplace(data.begin() + i * len, data.begin() + (i + 1) * len);
  e.bytes = data.size();
  e.decoded = true;
  budget_->charge(e.bytes);
  highest_decoded_ = std::max(highest_decoded_, next_block_);
  return true;
}

void BlockReceiver::receive_block(std::vector<Item>& out) {
  for (;;) {
    auto it = blocks_.find(next_block_);
    if (it == blocks_.end() || !it->second.decoded) {
      // Success leaves next_block_ decoded in blocks_, so the next turn finds and delivers it.
      if (rebuild_from_outer()) continue;
      break;
    }
    BlockEntry& e = it->second;
    const uint32_t data_mask = low_bits(e.k);
    const uint32_t got = static_cast<uint32_t>(std::popcount(e.received & data_mask));
    // With k = 8 and six data shards arrived, two were rebuilt; if one of the six came only as a
    // resend, three count as lost. The older sums shrink by 1/32 per block, so recent blocks weigh
    // more.
    const uint32_t rebuilt = e.k - got;
    const uint32_t counted_resent = config_.reorder_guard ? e.resent & ~e.late_first : e.resent;
    const uint32_t resent_only = static_cast<uint32_t>(std::popcount(counted_resent & data_mask));
    total_ = total_ * 31 / 32 + e.k;
    lost_ = lost_ * 31 / 32 + rebuilt + resent_only;
    if (rebuilt + resent_only > 0) sensors::LossKind::classify(loss_kind_, rebuilt + resent_only, last_gap_us_);
    // The loss runs over every shard index: lost unless first sent and had.
    uint8_t lost[32];
    const uint32_t had = e.received & ~e.resent;
    const size_t n = size_t{e.k} + e.r;
    for (size_t i = 0; i < n; ++i) lost[i] = (had >> i & 1) == 0 ? 1 : 0;
    sensors::LossBursts::observe_run(runs_, lost, n);
    // Must come before the entry is moved into decoded_, since the move empties its slots.
    deliver(e, out);
    // Kept (its bytes still charged) while the outer code may want it.
    decoded_.insert_or_assign(next_block_, std::move(e));
    blocks_.erase(it);
    ++next_block_;
  }
  prune();
}

// Gives up on the block that holds up delivery; its items are not delivered, and decoded blocks
// right behind it follow at once.
void BlockReceiver::skip_head(std::vector<Item>& out) {
  if (auto it = blocks_.find(next_block_); it != blocks_.end()) drop_entry(it);
  ++next_block_;
  receive_block(out);
}

// Drops all stored blocks and restarts at `at`, or at the configured first block. The loss and
// timing estimates are kept.
void BlockReceiver::reset(uint32_t tag, std::optional<uint64_t> at) {
  tag_ = tag;
  pending_tag_.reset();
  clear_blocks();
  next_block_ = highest_seen_ = highest_decoded_ = at.value_or(config_.first_block);
}

// ---------------------------------------------------------------- bookkeeping

void BlockReceiver::drop_entry(std::map<uint64_t, BlockEntry>::iterator it) {
  budget_->give(it->second.bytes);
  blocks_.erase(it);
}

void BlockReceiver::prune() {
  // Delivered blocks stay as long as an outer group could still need them. The comparison avoids
  // wrapping near block 0.
  const uint64_t keep = next_block_ > kMaxOuterDepth ? next_block_ - kMaxOuterDepth : 0;
  while (!decoded_.empty() && decoded_.begin()->first < keep) {
    budget_->give(decoded_.begin()->second.bytes);
    decoded_.erase(decoded_.begin());
  }
  const uint64_t floor = next_block_ > kWindow ? next_block_ - kWindow : 0;
  if (groups_.empty() || outer_depth_ == 0) return;
  // A group whose blocks all lie below the floor serves nothing more.
  while (!groups_.empty() && (groups_.begin()->first + 1) * outer_depth_ <= floor) {
    // The number is copied because the group is erased before its unfinished parity blocks are
    // looked up. Keys sort by group, then index, so they lie together from {group, 0} on.
    const uint64_t group = groups_.begin()->first;
    for (const auto& [j, data] : groups_.begin()->second.parity_data) budget_->give(data.size());
    groups_.erase(groups_.begin());
    for (auto o = outer_.lower_bound({group, 0}); o != outer_.end() && o->first.first == group;) {
      budget_->give(o->second.entry.bytes);
      o = outer_.erase(o);
    }
  }
}

// All four maps are given back before they are cleared, because the sizes are read from the
// entries themselves.
void BlockReceiver::clear_blocks() {
  for (auto& [b, e] : blocks_) budget_->give(e.bytes);
  for (auto& [b, e] : decoded_) budget_->give(e.bytes);
  for (auto& [g, group] : groups_)
    for (auto& [j, d] : group.parity_data) budget_->give(d.size());
  for (auto& [key, o] : outer_) budget_->give(o.entry.bytes);
  blocks_.clear();
  decoded_.clear();
  groups_.clear();
  outer_.clear();
  outer_depth_ = 0;
  outer_parity_ = 0;
}

}  // namespace qz::link

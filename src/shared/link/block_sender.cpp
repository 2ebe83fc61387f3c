/*
 * Collects items into Reed-Solomon blocks, sends them as shard frames and keeps each block until
 * the receiver acknowledges it. send_item hands an item to add_item; the item that fills the block
 * makes encode_block build the shards, store them in session_.held and return frames, which wait
 * in held_lists_ until enough blocks are there to interleave. serve_nak releases acknowledged
 * blocks and rebuilds requested shards from the held ones. Status frames, source samples and probe
 * trains have no timer of their own: they go out from the same calls once their interval has
 * passed. close keeps serving the receiver for a limited time, while the destructor alone sends
 * the remainder once.
 */
#include "shared/link/block_sender.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/cycle_counter.h"
#include "platform/platform.h"
#include "shared/link/formats.h"
#include "shared/link/sequence.h"

namespace qz::link {

uint64_t LinkClock::now() const { return now_ns ? now_ns() : platform::monotonic_ns(); }

void LinkClock::sleep(uint64_t ns) const {
  if (sleep_ns) {
    sleep_ns(ns);
  } else {
    platform::sleep_ns(ns);
  }
}

// ================================================================ levels

uint32_t ImmediateUpConservativeDown::decide(const LevelObservation& o) {
  return apply(block_levels_for(o)).packed();
}

// Raises at once and lowers only after a run of lower observations. A rise is taken field by
// field: current mode 1, parity 4, depth 2 with fresh 2, 3, 2 becomes 2, 4, 2, so a mixed
// observation lowers nothing. An equal or higher observation restarts the run.
BlockLevels ImmediateUpConservativeDown::apply(BlockLevels fresh) noexcept {
  const bool higher = fresh.mode > current.mode || fresh.parity > current.parity || fresh.depth > current.depth;
  if (higher) {
    current.mode = std::max(current.mode, fresh.mode);
    current.parity = std::max(current.parity, fresh.parity);
    current.depth = std::max(current.depth, fresh.depth);
    run = 0;
  } else if (fresh == current) {
    run = 0;
  } else {
    ++run;
    // The observations of a run need not agree with each other; the one that completes it is
    // adopted. Mode 0 has its own run length, because it is judged by run_to_stop instead of
    // run_to_lower.
    if (run >= (fresh.mode == 0 ? run_to_stop : run_to_lower)) {
      current = fresh;
      run = 0;
    }
  }
  return current;
}

// ================================================================ the session

BlockSession BlockSession::make(uint32_t k, uint32_t r, size_t shard_size, uint32_t first_block, uint32_t tag) {
  // Needs k no larger than kMaxBlockShards, which BlockSender::open checks: r_max is an unsigned
  // difference and would wrap. A parity count that does not fit beside k is cut to r_max.
  BlockSession s;
  s.k = k;
  s.r_max = kMaxBlockShards - k;
  s.r = std::min(r, s.r_max);
  s.shard_size = shard_size;
  // The low bit is forced, so a tag is never zero; a configured tag of 6 is used as 7.
  s.tag = tag | 1;
  s.next_block = first_block;
  // Starting level with next_block means that no block counts as unacknowledged yet.
  s.acked_below = first_block;
  s.pending.reserve(k);
  return s;
}

// Wire numbers have 32 bits and are resolved to the value nearest next_block. With next_block at
// 2^32 + 5, wire 0xFFFFFFFE means the block seven before it, not one almost 2^32 ahead.
uint64_t BlockSession::extend(uint32_t wire) const noexcept { return extend_sequence(next_block, wire); }

uint32_t new_session_tag() noexcept {
  uint32_t tag = 0;
  if (platform::random_bytes(&tag, sizeof tag)) return tag | 1;
  // No random source: the counter, the wall clock and the process id mixed
  // by the SplitMix64 finaliser.
  const platform::WallTime wall = platform::realtime_now();
  // A wall clock before the epoch counts as zero, so a negative second is never converted to a
  // huge unsigned one.
  const uint64_t wall_ns = wall.sec < 0 ? 0 : static_cast<uint64_t>(wall.sec) * 1'000'000'000 + wall.nsec;
  uint64_t z = platform::cycle_counter() ^ std::rotl(wall_ns, 32) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id())) << 16);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<uint32_t>(z) | 1;
}

// ================================================================ the half

Result<std::unique_ptr<BlockSender>, IoFailure> BlockSender::open(BlockSenderConfig config) {
  // Checked before a socket is opened, since the block arithmetic further on relies on this range.
  if (config.k == 0 || config.k > kMaxBlockShards) {
    return err(IoFailure::message(IoErrorKind::InvalidInput,
                                  "RS data-shard count k=" + std::to_string(config.k) +
                                      " out of range: need 1 <= k <= " + std::to_string(kMaxBlockShards)));
  }
  // The socket the half starts with, until the link gives it its own: of
  // the peer's family, so that an IPv6 peer connects too.
  auto bound = config.peer.family == SocketAddress::kIpv6 ? bind_udp("::", 0) : bind_any_udp();
  if (!bound) return err(std::move(bound.error()));
  if (int e = bound.value().connect(config.peer)) return err(IoFailure::os(e));
  // The send loops recognise a full socket by WouldBlock and back off themselves, so the socket
  // must not block.
  if (int e = bound.value().set_nonblocking(true)) return err(IoFailure::os(e));
  std::unique_ptr<BlockSender> half(new BlockSender(std::move(config)));
  half->socket_.emplace(open_datagram_socket(std::move(bound.value())));
  return half;
}

BlockSender::BlockSender(BlockSenderConfig config) : config_(std::move(config)) {
  // Reads config_ and not the parameter, which has been moved from by now. A tag of 0 in the
  // configuration asks for a generated one.
  const uint32_t tag = config_.tag != 0 ? config_.tag : new_session_tag();
  session_ = BlockSession::make(config_.k, config_.r, config_.shard_size, config_.first_block, tag);
  depth_in_use_ = std::max<size_t>(levels_.depth, 1);
  start_ns_ = config_.clock.now();
  // Setting these two a full interval back makes the first sample and the first status frame due
  // at once; the unsigned difference still comes out right if the subtraction wraps. The probe
  // train starts from now and waits its whole interval.
  last_sample_ns_ = start_ns_ - config_.timings.sample_interval_ns;
  last_status_ns_ = start_ns_ - config_.timings.status_interval_ns;
  last_train_ns_ = start_ns_;
  last_feedback_ns_ = start_ns_;
  last_tail_ns_ = start_ns_;
  last_window_update_ns_ = start_ns_;
  window_x_ = session_.window;
  window_ceiling_ = session_.window;
  // Item bytes a full block can carry, without the two length bytes of each shard: k = 10 and
  // shard_size 1200 give 11980. The inner test stops the subtraction from wrapping, and the floor
  // of 1 keeps the value from being zero.
  rate_.bytes_per_block =
      std::max<uint64_t>(1, uint64_t{config_.k} * (config_.shard_size > 2 ? config_.shard_size - 2 : 0));
  if (config_.watch_network) watcher_.emplace(NetEventsWatcher::start(std::nullopt, {}, config_.say));
}

BlockSender::~BlockSender() { close_out(); }

void BlockSender::use_socket(DemuxSocket socket) { socket_.emplace(std::move(socket)); }

void BlockSender::say(const std::string& line) const {
  if (config_.say) {
    config_.say(line);
  } else {
    write_error_line(line);
  }
}

// Microseconds since this half started; the send log, the probe records and the status clock share
// this base.
uint64_t BlockSender::now_us() const { return (config_.clock.now() - start_ns_) / 1000; }

const NetEvents* BlockSender::net_events() const noexcept { return watcher_ ? watcher_->events().get() : nullptr; }

// ---------------------------------------------------------------- blocks

std::vector<Frame> BlockSender::add_item(std::span<const uint8_t> item) {
  // Each pending shard is the item behind its little-endian length. Frames come back only when
  // this item is the k-th; otherwise the result is empty and the item waits for more items or for
  // flush_session.
  std::vector<uint8_t> shard(kSymbolLengthBytes + item.size());
  put_le<uint16_t>(shard.data(), static_cast<uint16_t>(item.size()));
  if (!item.empty()) std::copy(item.begin(), item.end(), shard.begin() + kSymbolLengthBytes);
  // An empty item is marked, so a receiver tells it from a filler (zeros).
  if (item.empty()) shard.push_back(1);
  session_.pending.push_back(std::move(shard));
  if (session_.pending.size() < session_.k) return {};
  return encode_block();
}

std::vector<Frame> BlockSender::flush_session() {
  if (session_.pending.empty()) return {};
  return encode_block();
}

std::vector<Frame> BlockSender::encode_block() {
  BlockSession& s = session_;
  // Shards of a block must have equal length for the coder, so the longest pending one sets it and
  // the others are padded with zeros. With k = 4 and two pending shards of 12 and 302 bytes, the
  // block gets four data shards of 302 bytes, two of them fillers. The length prefix lets the
  // padding be told from the item.
  size_t len = 2;
  for (const auto& p : s.pending) len = std::max(len, p.size());
  HeldBlock block;
  block.shard_len = len;
  block.k = static_cast<uint8_t>(s.k);
  block.r = static_cast<uint8_t>(s.r);
  block.shards = std::move(s.pending);
  // A moved-from vector has no guaranteed content, so it is cleared before it is used again, and
  // its capacity is reserved anew.
  s.pending.clear();
  s.pending.reserve(s.k);
  for (auto& shard : block.shards) shard.resize(len, 0);
  while (block.shards.size() < s.k) block.shards.emplace_back(len, 0);
  if (s.r > 0) {
    // The coder is kept between blocks and rebuilt only when k or r has changed since the last
    // one.
    if (!coder_ || coder_->k() != s.k || coder_->r() != s.r) {
      coder_ = BlockCoder::make(s.k, s.r);
      if (!coder_) fault("valid k,r");
    }
    for (uint32_t j = 0; j < s.r; ++j) block.shards.emplace_back(len, 0);
    std::vector<std::span<const uint8_t>> data(block.shards.begin(), block.shards.begin() + s.k);
    std::vector<std::span<uint8_t>> parity(block.shards.begin() + s.k, block.shards.end());
    if (!coder_->encode(data, parity)) fault("encode");
  }
  const uint64_t number = s.next_block++;
  block.sent_ns = config_.clock.now();
  std::vector<Frame> frames;
  frames.reserve(block.shards.size());
  for (size_t i = 0; i < block.shards.size(); ++i) frames.push_back(shard_frame(block, number, i, 0));
  // The shards are held, not the finished frames, so that a resend can be built with other flags.
  // The block must be in held before its frames leave, or a NAK for it could not be served.
  s.held[number] = std::move(block);
  return frames;
}

Frame BlockSender::shard_frame(const HeldBlock& block, uint64_t number, size_t index, uint8_t flags) const {
  QZ_ASSERT(index < block.shards.size());
  // Parity is derived from the index here, so callers pass only the flags that concern the
  // transmission. The number is cut to its low 32 bits, and the tag is the session's at the time
  // of building.
  if (index >= block.k) flags |= kShardParity;
  ShardHeader h{static_cast<uint32_t>(number), static_cast<uint8_t>(index), block.k, block.r, flags, session_.tag};
  return build_shard_frame(h, block.shards[index]);
}

std::vector<Frame> BlockSender::serve_nak(const NakRecord& nak) {
  // Applies the acknowledgement first and then answers the request, so a block acknowledged by the
  // same record is no longer resent. The frames are returned for the caller to send.
  BlockSession& s = session_;
  if (nak.acked_below) {
    // Never back, never past what was produced.
    const uint64_t acked = std::min(s.extend(*nak.acked_below), s.next_block);
    if (acked > s.acked_below) s.acked_below = acked;
  }
  // acked_below is exclusive: a value of 7 releases blocks up to 6 and keeps 7.
  s.held.erase(s.held.begin(), s.held.lower_bound(s.acked_below));
  if (!nak.block) return {};
  const uint64_t b = s.extend(*nak.block);
  auto it = s.held.find(b);
  std::vector<Frame> frames;
  if (it != s.held.end()) {
    // The receiver NAKs a block every few milliseconds until it has it, so
    // over a path slower than that it asks again for shards already on
    // their way: a shard sent again less than a round trip ago is not sent
    // once more (the copies would only fill the path's queue and stretch
    // the round trip further).
    HeldBlock& held = it->second;
    const uint64_t now = config_.clock.now();
    const uint64_t round_trip_ns = rate_.srtt_us * 1000;
    const size_t shards = held.shards.size();
    uint32_t sent = 0;
    // Bit j of the mask asks for shard j, and the bound of 32 keeps the shifts inside a 32-bit
    // mask.
    for (size_t j = 0; j < shards && j < 32; ++j) {
      if ((nak.missing >> j & 1) == 0) continue;
      // A time of 0 means never resent, so the first transmission does not hold back a request.
      // With a smoothed round trip of 40 ms, a shard resent 15 ms ago is skipped and one resent 45
      // ms ago goes again. While srtt_us is 0 nothing is skipped.
      if (!held.resent_ns.empty() && held.resent_ns[j] != 0 && now - held.resent_ns[j] < round_trip_ns) continue;
      frames.push_back(shard_frame(held, b, j, kShardResent));
      sent |= uint32_t{1} << j;
    }
    if (sent != 0) note_resent(b, held, sent);
    return frames;
  }
  // Reports a block once, however often its NAK is repeated; a NAK for another unservable block
  // replaces the remembered number. A request for exactly next_block, which is not yet produced,
  // gets neither frames nor a message.
  if (s.last_reported_nak == b) return frames;
  const std::string state = "(acked through " + std::to_string(static_cast<uint32_t>(s.acked_below)) + ", " +
                            std::to_string(s.held.size()) + " pending, next block " +
                            std::to_string(static_cast<uint32_t>(s.next_block)) + ")";
  if (b < s.next_block) {
    s.last_reported_nak = b;
    say("quenzal: NAK for block " + std::to_string(*nak.block) +
        " cannot be served - it was sent and is no longer held " + state);
  } else if (b > s.next_block) {
    s.last_reported_nak = b;
    say("quenzal: NAK for block " + std::to_string(*nak.block) + " is above anything produced " + state);
  }
  return frames;
}

std::vector<Frame> BlockSender::resend_block(uint64_t number) {
  std::vector<Frame> frames;
  auto it = session_.held.find(number);
  if (it == session_.held.end()) return frames;
  // Sends the data shards only and without the round-trip test of serve_nak. Recording them
  // afterwards makes a NAK that arrives soon after hold them back.
  for (size_t j = 0; j < it->second.k; ++j) frames.push_back(shard_frame(it->second, number, j, kShardResent));
  note_resent(number, it->second, low_bits(it->second.k));
  return frames;
}

std::vector<Frame> BlockSender::resend_held() {
  std::vector<Frame> frames;
  for (auto& [number, block] : session_.held) {
    for (size_t j = 0; j < block.k; ++j) frames.push_back(shard_frame(block, number, j, kShardResent));
    note_resent(number, block, low_bits(block.k));
  }
  return frames;
}

// Records the resend time of the marked shards and flags the block's log entries. Once a block has
// been resent, an acknowledgement may answer either transmission, so the time since the first one
// is no measure of the round trip.
void BlockSender::note_resent(uint64_t number, HeldBlock& block, uint32_t shards) {
  // The times are allocated at the first resend; an empty vector means that nothing of this block
  // was resent.
  if (block.resent_ns.empty()) block.resent_ns.assign(block.shards.size(), 0);
  const uint64_t now = config_.clock.now();
  block.sent_ns = now;
  for (size_t j = 0; j < block.resent_ns.size() && j < 32; ++j)
    if (shards >> j & 1) block.resent_ns[j] = now;
  // The log is in block order: the block's entries lose their round trip.
  const auto block_number = static_cast<int64_t>(number);
  auto at = std::lower_bound(send_log_.begin(), send_log_.end(), block_number,
                             [](const SendLogEntry& e, int64_t b) { return e.block < b; });
  // Several items can be logged under one block number, so the whole run of equal entries is
  // marked, not just the first.
  for (; at != send_log_.end() && at->block == block_number; ++at) at->resent = true;
}

Result<Unit, IoFailure> BlockSender::send_with_backoff(std::span<const uint8_t> datagram) {
  auto sent = send_paced(*socket_, datagram, nullptr, config_.timings.paced_limit_ns);
  // An unreachable peer counts as a dropped datagram and not as a failure: the session goes on as
  // it would after a loss on the path. Other errors, including WouldBlock once the pacing limit is
  // used up, reach the caller.
  if (sent || !peer_unreachable(sent.error().kind())) return sent;
  ++dropped_unreachable_;
  return Unit{};
}

// ---------------------------------------------------------------- the send path

std::vector<Frame> interleave_frames(std::vector<std::vector<Frame>>& lists) {
  // Takes one frame from each list in turn: A0 A1 A2 and B0 B1 become A0 B0 A1 B1 A2. A burst of
  // losses is then spread over several blocks, each of which may still have enough shards. The
  // frames are moved out and the lists emptied.
  std::vector<Frame> out;
  size_t longest = 0;
  for (const auto& l : lists) longest = std::max(longest, l.size());
  for (size_t i = 0; i < longest; ++i)
    for (auto& l : lists)
      if (i < l.size()) out.push_back(std::move(l[i]));
  lists.clear();
  return out;
}

Result<Unit, IoFailure> BlockSender::send_frames(const std::vector<Frame>& frames) {
  // As send_with_backoff does for each, but many to a system call.
  std::vector<std::span<const uint8_t>> views(frames.begin(), frames.end());
  size_t at = 0;
  uint64_t pause = 20'000;
  uint64_t blocked_since = 0;
  while (at < views.size()) {
    auto sent = socket_->send_many(std::span(views).subspan(at));
    if (sent) {
      // A call may accept only part of the batch, so the position advances by the number taken.
      // Progress also resets the pause and the limit, which therefore bounds one stretch of
      // waiting and not the whole batch.
      at += sent.value();
      pause = 20'000;
      blocked_since = 0;
      continue;
    }
    if (peer_unreachable(sent.error().kind())) {
      ++dropped_unreachable_;
      // Skips a single frame and tries the ones behind it, so an unreachable report does not
      // discard the batch.
      ++at;
      continue;
    }
    if (sent.error().kind() != IoErrorKind::WouldBlock) return err(std::move(sent.error()));
    const uint64_t now = platform::monotonic_ns();
    if (blocked_since == 0) {
      blocked_since = now;
    } else if (now - blocked_since > config_.timings.paced_limit_ns) {
      return err(std::move(sent.error()));
    }
    platform::sleep_ns(pause);
    // The pause doubles from 20 microseconds to at most 1 ms: 20, 40, 80, 160, 320, 640, 1000.
    pause = std::min<uint64_t>(pause * 2, 1'000'000);
  }
  return Unit{};
}

// held_lists_ is emptied before the sending starts, so frames lost to an error are not queued
// again; their blocks remain in session_.held and can be served from there.
Result<Unit, IoFailure> BlockSender::send_interleaved() { return send_frames(interleave_frames(held_lists_)); }

Result<Unit, IoFailure> BlockSender::send_item(std::span<const uint8_t> item) {
  // Checked before the item is touched, so a refusal leaves the session unchanged. Once add_item
  // has run, the item belongs to the session even if a later step here returns an error.
  if (item.size() + kSymbolLengthBytes > session_.shard_size) {
    return err(IoFailure::message(IoErrorKind::InvalidInput,
                                  "an item of " + std::to_string(item.size()) + " bytes is larger than " +
                                      std::to_string(session_.shard_size - kSymbolLengthBytes) +
                                      ", the link's max_item_size"));
  }
  const size_t depth = std::max<size_t>(levels_.depth, 1);
  if (depth != depth_in_use_) {
    // Blocks gathered under the old depth leave first, so that one interleaved group is not built
    // under two depths. With three blocks waiting for a depth of 4, a change to 2 sends those
    // three before the new item is added.
    if (!held_lists_.empty()) {
      auto sent = send_interleaved();
      if (!sent) return sent;
    }
    depth_in_use_ = depth;
  }
  std::vector<Frame> frames = add_item(item);
  if (!frames.empty()) {
    held_lists_.push_back(std::move(frames));
    if (held_lists_.size() >= depth_in_use_) {
      auto sent = send_interleaved();
      if (!sent) return sent;
    }
  }
  // The oldest entry makes room, which bounds the log. The number appended is that of the last
  // block produced, so entries stay in ascending order, as the binary search in note_resent needs.
  if (send_log_.size() >= kSendLogCap) send_log_.pop_front();
  send_log_.push_back(SendLogEntry{static_cast<int64_t>(session_.next_block) - 1, now_us(), false});
  sample_source();
  if (auto status = send_status(); !status) return status;
  const uint64_t now = config_.clock.now();
  if (now - last_train_ns_ >= config_.timings.train_interval_ns) {
    if (auto train = send_probe_train(); !train) return train;
  }
  return pump();
}

Result<Unit, IoFailure> BlockSender::send_probe_train() {
  const uint8_t train = train_++;
  std::vector<Frame> frames;
  // The whole train is built before any of it is sent, so that encoding puts no gaps between the
  // frames: the receiver estimates capacity from their spacing. Short frames are padded to a
  // common size for the same reason.
  for (size_t i = 0; i < kProbeTrainFrames; ++i) {
    ControlFrame f;
    f.probes.push_back(ProbeRecord{train, static_cast<uint8_t>(i), now_us()});
    Frame bytes = f.encode();
    if (bytes.size() <= kProbePadUpTo) pad_control_frame(bytes, kProbeFrameBytes);
    frames.push_back(std::move(bytes));
  }
  if (auto sent = send_frames(frames); !sent) return sent;  // back to back
  // Set only after a successful send, so a failed train is due again at the next item.
  last_train_ns_ = config_.clock.now();
  return Unit{};
}

Result<Unit, IoFailure> BlockSender::flush() {
  // Closes a partly filled block with fillers and sends what is held without waiting for the
  // interleaving depth. With nothing pending and nothing held it does nothing.
  std::vector<Frame> frames = flush_session();
  if (!frames.empty()) {
    held_lists_.push_back(std::move(frames));
    if (held_lists_.size() >= depth_in_use_) {
      auto sent = send_interleaved();
      if (!sent) return sent;
    }
  }
  if (held_lists_.empty()) return Unit{};
  return send_interleaved();
}

Result<Unit, IoFailure> BlockSender::drain(uint64_t limit_ns, uint64_t pause_ns) {
  const uint64_t start = config_.clock.now();
  for (;;) {
    // Every pass flushes: a session started anew for a restarted receiver
    // re-encodes what was held into full blocks and leaves the rest in a
    // block not yet full again, with frames that may wait to be
    // interleaved; they leave, and are served, as the first flush's did.
    if (auto flushed = flush(); !done_or_would_block(flushed)) return flushed;
    // Running out of time is also a success here, so a caller that must know whether everything
    // was acknowledged has to look at session_.held, as close does. The test follows the flush, so
    // even a zero limit sends the last items.
    if (session_.held.empty() || config_.clock.now() - start > limit_ns) return Unit{};
    for (auto duty : {&BlockSender::send_status, &BlockSender::pump}) {
      auto done = (this->*duty)();
      if (!done_or_would_block(done)) return done;
    }
    if (config_.waiting) config_.waiting();
    config_.clock.sleep(pause_ns);
  }
}

Result<Unit, IoFailure> BlockSender::send_when_window(std::span<const uint8_t> item) {
  uint64_t mark = session_.acked_below;
  uint64_t since = config_.clock.now();
  // Waits while the unacknowledged blocks fill the window: with a window of 64, acked_below 100
  // and next_block 164 it waits until block 100 is acknowledged. Pumping inside the loop is what
  // lets acked_below advance.
  while (session_.next_block - session_.acked_below >= session_.window) {
    sample_source();
    for (auto duty : {&BlockSender::send_status, &BlockSender::pump}) {
      auto done = (this->*duty)();
      if (!done_or_would_block(done)) return done;
    }
    const uint64_t now = config_.clock.now();
    // Each advance restarts the timeout, so it measures time without progress. A slow peer that
    // keeps acknowledging does not trip it.
    if (session_.acked_below != mark) {
      mark = session_.acked_below;
      since = now;
    } else if (now - since >= config_.timings.window_timeout_ns) {
      return err(IoFailure::fixed(IoErrorKind::TimedOut, "the peer acknowledged no block in time"));
    }
    if (config_.waiting) config_.waiting();
    config_.clock.sleep(config_.timings.window_pause_ns);
  }
  return send_item(item);
}

Result<Unit, IoFailure> BlockSender::send_status() {
  const uint64_t now = config_.clock.now();
  if (now - last_status_ns_ < config_.timings.status_interval_ns) return Unit{};
  ControlFrame f;
  f.session_tag = session_.tag;
  f.sender_clock = SenderClock{now_us(), 0};
  const uint64_t unacked = session_.next_block - session_.acked_below;
  // The count has one byte on the wire and stays at 255 when more blocks are open; 300 is reported
  // as 255.
  f.sender_status = std::array<uint8_t, 6>{static_cast<uint8_t>(std::min<uint64_t>(unacked, 255)), 0, 1, 1, 1, 0};
  // The counter rises before the send, so a frame that fails to leave still uses up its number.
  f.frame_counts = FrameCounts{++status_count_, frames_accepted_};
  // A tag from the source takes precedence; the bimodal test is consulted only when the source
  // gives 0.
  const uint8_t hint = source_tag_ != 0 ? source_tag_ : moments_.bimodal() ? 3 : 0;
  f.rtt_shape = std::array<uint8_t, 2>{hint, source_percentage_};
  if (const NetEvents* ev = net_events()) {
    const uint32_t mtu = ev->mtu.load(std::memory_order_relaxed);
    // The field is left out while the watcher has no value, so a zero is not reported as a path
    // MTU.
    if (mtu != 0) f.path_mtu = static_cast<uint16_t>(mtu);
  }
  auto sent = send_with_backoff(f.encode());
  if (!sent) return sent;
  last_status_ns_ = now;
  return Unit{};
}

void BlockSender::sample_source() {
  const uint64_t now = config_.clock.now();
  if (now - last_sample_ns_ >= config_.timings.sample_interval_ns) {
    const LevelSourceRecord rec = source_->record();
    auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    // The worst of the indicators present decides, with percentage and share2 turned round because
    // high values are good there. A percentage of 80, share1 of 0.25 and share2 of 0.9 give 0.2,
    // 0.25 and about 0.1, so badness is 0.25. Without a percentage, 75 would be reported in its
    // place.
    float bad = 0;
    if (rec.present) bad = std::max(bad, 1.0f - rec.percentage / 100.0f);
    if (rec.share1) bad = std::max(bad, clamp01(*rec.share1));
    if (rec.share2) bad = std::max(bad, 1.0f - clamp01(*rec.share2));
    if (rec.share3) bad = std::max(bad, clamp01(*rec.share3));
    badness_ = bad;
    // The pulse needs an earlier nonzero tag, so the first tag seen does not count as a change.
    if (source_tag_ != 0 && rec.tag != source_tag_) change_pulse_ = 1.0f;
    source_tag_ = rec.tag;
    source_percentage_ =
        rec.present ? rec.percentage : static_cast<uint8_t>(std::min((1.0f - badness_) * 100.0f, 255.0f));
    source_count_ = rec.count.value_or(0);
    source_share2_ = rec.share2.value_or(0.0f);
    last_sample_ns_ = now;
  }
  // Decays on each call and not per interval, so the speed follows how often items are sent or the
  // window is polled. A fresh pulse already leaves this call at 0.9 and is near 0.35 after ten
  // calls.
  change_pulse_ *= 0.9f;
  mtu_drop_ *= 0.9f;
}

// ---------------------------------------------------------------- dropping the half

// The receiver admits this sender only once it answers a challenge, which
// the pump does; what left before that was dropped there and comes back only
// through the NAKs the pump serves. So what `send` accepted is delivered by
// serving the receiver, not by sending it once.
void BlockSender::close(uint64_t pause_ns) noexcept {
  if (closed_ || !socket_) return;
  // Set before draining, so that a second close and the destructor's close_out return at once,
  // even when the drain fails or throws.
  closed_ = true;
  try {
    auto drained = drain(config_.timings.close_limit_ns, pause_ns);
    if (!drained) {
      say("quenzal: dropping an RS sender, its last blocks could not be served: " + drained.error().display() +
          " - the receiver may lack their items");
    } else if (!session_.held.empty()) {
      say("quenzal: dropping an RS sender, " + std::to_string(session_.held.size()) +
          " block(s) were still unacknowledged after " + std::to_string(config_.timings.close_limit_ns / 1'000'000) +
          " ms - the receiver may lack their items");
    }
  } catch (...) {
    try {
      // Building or writing the message can itself throw, and an exception leaving a noexcept
      // function would end the process.
      say("quenzal: dropping an RS sender stopped on an internal fault - the receiver may lack its last items");
    } catch (...) {
    }
  }
}

void BlockSender::close_out() noexcept {
  if (!socket_ || closed_) return;
  try {
    // Without close (a half on its own, or a link on the sliding code): what
    // `send` accepted leaves once, within the close limit; nothing waits for
    // acknowledgements.
    std::vector<Frame> frames = flush_session();
    if (!frames.empty()) held_lists_.push_back(std::move(frames));
    const std::vector<Frame> rest = interleave_frames(held_lists_);
    // One deadline covers all the remaining frames, so the destructor's wait does not grow with
    // their number.
    const uint64_t until = platform::monotonic_ns() + config_.timings.close_limit_ns;
    for (const Frame& f : rest) {
      for (uint64_t pause = 20'000;;) {
        auto sent = socket_->send(f);
        // An error other than WouldBlock gives up this frame only; the loop goes on with the next
        // while time remains.
        if (sent || sent.error().kind() != IoErrorKind::WouldBlock || platform::monotonic_ns() >= until) break;
        platform::sleep_ns(pause);
        pause = std::min<uint64_t>(pause * 2, 1'000'000);
      }
      if (platform::monotonic_ns() >= until) break;
    }
  } catch (...) {
  }
}

// ================================================================ with its link end

Result<BlockSenderEnd, IoFailure> BlockSenderEnd::open(BlockSenderConfig config, const std::string& host,
                                                       uint16_t port, DemuxConfig demux) {
  // The shared end is bound first, because the half's socket is taken from it. BlockSender::open
  // gives the half a socket of its own, which use_socket then replaces. The peer and the say
  // callback are copied out of config before it is moved into the half.
  demux.role = DemuxRole::Sender;
  demux.peer = config.peer;
  if (!demux.say) demux.say = config.say;
  auto started = DemuxEnd::bind(host, port, std::move(demux));
  if (!started) return err(std::move(started.error()));
  BlockSenderEnd e;
  e.end = std::move(started.value());
  DemuxSocket socket = e.end->socket(DemuxQueue::Block, true);
  if (auto c = socket.connect(config.peer); !c) return err(std::move(c.error()));
  auto half = BlockSender::open(std::move(config));
  if (!half) return err(std::move(half.error()));
  e.half = std::move(half.value());
  e.half->use_socket(std::move(socket));
  return e;
}

}  // namespace qz::link

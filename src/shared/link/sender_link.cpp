#include "shared/link/sender_link.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/platform.h"
#include "shared/link/formats.h"
#include "shared/link/rlc_ends.h"

namespace qz::link {

bool send_trace_flag() noexcept {
  static const bool on = platform::environment_is("QUENZAL_SEND_TRACE", "1");
  return on;
}

SenderLink::SenderLink(SenderLinkConfig config) : config_(std::move(config)) {}

Result<std::unique_ptr<SenderLink>, IoFailure> SenderLink::open(SenderLinkConfig config) {
  std::unique_ptr<SenderLink> link(new SenderLink(std::move(config)));
  const SenderLinkConfig& c = link->config_;
  const SensTimings& t = c.timings;

  const uint64_t session = new_session_id();
  DemuxConfig demux;
  demux.role = DemuxRole::Sender;
  demux.peer = c.peer;  // the only source of beacons
  demux.session = session;
  demux.timings = t.demux;
  demux.say = c.say;
  auto end = DemuxEnd::bind(c.host, c.port, std::move(demux));
  if (!end) return err(std::move(end.error()));
  link->end_ = std::move(end.value());

  RlcSenderConfig rc;
  rc.session_id = session;
  rc.wait_for_probe = true;
  rc.max_item_size = c.max_item_size;
  rc.peer = c.peer;
  rc.window = kWindow;
  rc.debug = environment_flag("QUENZAL_FEC_DEBUG");
  rc.timings = t.rlc_sender;
  rc.say = c.say;
  DemuxSocket sliding = link->end_->socket(DemuxQueue::Sliding, true);
  if (auto connected = sliding.connect(c.peer); !connected) return err(std::move(connected.error()));
  link->rlc_ = std::make_unique<RlcSender>(std::move(sliding), std::move(rc));

  BlockSenderConfig bc;
  bc.peer = c.peer;
  bc.k = kDataShards;
  bc.r = kParityShards;
  bc.shard_size = symbol_size(c.max_item_size);
  bc.timings = t.block_sender;
  bc.say = c.say;
  bc.waiting = [l = link.get()] { l->repeat_announcement(); };
  auto block = BlockSender::open(std::move(bc));
  if (!block) return err(std::move(block.error()));
  link->block_ = std::move(block.value());
  DemuxSocket blocks = link->end_->socket(DemuxQueue::Block, true);
  if (auto connected = blocks.connect(c.peer); !connected) return err(std::move(connected.error()));
  link->block_->use_socket(std::move(blocks));

  const uint64_t now = platform::monotonic_ns();
  link->last_decision_ns_ = now;
  link->estimate_start_ns_ = now;
  if (c.code.mode == CodeMode::Block) {
    link->wants_block_ = true;
    link->code_ = 1;
  }
  link->block_->set_latest_switch(CodeSwitch{0, link->code_, SwitchingLink{session, 0, 0}});
  return link;
}

SenderLink::~SenderLink() {
  // The receiver is served until it has acknowledged every item, within the
  // block half's close limit, while the reader still fills the queues the
  // halves read: on the block code every held block, on the sliding code
  // every symbol. A forked child's copy (no reader, its parent's session
  // and blocks) sends nothing, not even the block not yet full.
  if (block_ && !taken_.here()) block_->abandon();
  if (end_ && block_ && rlc_ && taken_.here()) {
    if (code_ == 1) {
      block_->close(config_.timings.drain_pause_ns);
    } else {
      close_sliding();
    }
  }
  // Then the reader, so nothing is queued for halves that are going.
  if (end_) end_->stop();
  rlc_.reset();
  block_.reset();
  end_.reset();
}

// The receiver may have dropped what the link sent before it was proved
// (a second link, or one whose place it gave up), or lost it on the path:
// its probe, its NACKs and the oldest sent again bring it back. Never throws.
void SenderLink::close_sliding() noexcept {
  const uint64_t limit = config_.timings.block_sender.close_limit_ns;
  try {
    const uint64_t start = platform::monotonic_ns();
    auto acked = rlc_->wait_acked(rlc_->next_sequence(), limit, [this] {
      repeat_announcement();
      if (block_backlog_) (void)serve_block_backlog();
    });
    if (!acked) {
      say("quenzal: dropping an RLC sender, its last items could not be served: " + acked.error().display() +
          " - the receiver may lack them");
      return;
    }
    // Blocks the link left the block code with, when no item since has
    // shown that the receiver has them all: served for the rest of the
    // limit, and their items counted with the rest when they are not all
    // acknowledged.
    while (block_backlog_ && platform::monotonic_ns() - start <= limit) {
      repeat_announcement();
      if (auto served = serve_block_backlog(); !served) break;
      if (block_backlog_) platform::sleep_ns(1'000'000);
    }
    const uint64_t lacking = rlc_->next_sequence() - rlc_->ack_point() +
                             (block_backlog_ ? block_->session().held.size() * uint64_t{kDataShards} : 0);
    if (lacking != 0) {
      say("quenzal: dropping an RLC sender, " + std::to_string(lacking) + " item(s) were still unacknowledged after " +
          std::to_string(limit / 1'000'000) + " ms - the receiver may lack them");
    }
  } catch (...) {
    try {
      say("quenzal: dropping an RLC sender stopped on an internal fault - the receiver may lack its last items");
    } catch (...) {
    }
  }
}

void SenderLink::say(const std::string& line) const {
  if (config_.say) {
    config_.say(line);
  } else {
    write_error_line(line);
  }
}

// ---------------------------------------------------------------- sending

Result<Unit, IoFailure> SenderLink::send_item(std::span<const uint8_t> item) {
  if (!taken_.here()) return err(not_this_process(taken_));
  ++send_calls_;
  if (send_calls_ <= kTracedCalls && send_trace_flag()) {
    char line[128];
    std::snprintf(line, sizeof line, "quenzal: send_item enter self=%p len=%zu calls=%llu", static_cast<void*>(this),
                  item.size(), static_cast<unsigned long long>(send_calls_));
    say(line);
  }
  std::vector<uint8_t> buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  buffer.assign(item.begin(), item.end());

  Result<Unit, IoFailure> sent = code_ == 1 ? block_->send_when_window(buffer) : send_sliding(buffer);
  if (!sent) {
    recycle(std::move(buffer));
    return sent;
  }
  retain(std::move(buffer));
  repeat_announcement();
  if (code_ == 0 && block_backlog_) {
    if (auto served = serve_block_backlog(); !served) return served;
  }
  return update_code_choice();
}

Result<Unit, IoFailure> SenderLink::serve() {
  if (!taken_.here()) return err(not_this_process(taken_));
  repeat_announcement();
  if (code_ == 0) {
    if (auto fed = rlc_->read_feedback(); !fed) return fed;
    if (block_backlog_) return serve_block_backlog();
    return Unit{};
  }
  block_->sample_source();
  for (auto duty : {&BlockSender::send_status, &BlockSender::pump}) {
    auto done = ((*block_).*duty)();
    if (!done_or_would_block(done)) return done;
  }
  return Unit{};
}

Result<Unit, IoFailure> SenderLink::send_sliding(std::span<const uint8_t> item) {
  const SensTimings& t = config_.timings;
  uint64_t mark = rlc_->ack_point();
  uint64_t since = platform::monotonic_ns();
  for (;;) {
    // A full window reads the feedback waiting before it answers false.
    auto sent = rlc_->try_send_symbol(item);
    if (!sent) return err(std::move(sent.error()));
    if (sent.value()) return Unit{};
    const uint64_t now = platform::monotonic_ns();
    if (rlc_->ack_point() != mark) {
      mark = rlc_->ack_point();
      since = now;
    }
    if (now - since <= t.stall_ns) {
      repeat_announcement();
      platform::sleep_ns(t.stall_pause_ns);
      continue;
    }
    // A stall: nothing acknowledged for the stall bound.
    if (config_.code.mode != CodeMode::Automatic || wants_block_) return rlc_->send_blocking(item);
    wants_block_ = true;
    stall_latch_ = true;
    ++switches_;
    up_run_ = 0;
    down_run_ = 0;
    if (auto replayed = replay_retained(); !replayed) return replayed;
    return block_->send_when_window(item);
  }
}

// Blocks still unacknowledged when the link left the block code keep being
// served: the receiver changes code only once it has every item up to the
// switch, so a lost one must still be resent. Once the receiver
// acknowledges an item of the sliding code past the switch it has them
// all, and what the block half still holds is let go (its receiver no
// longer answers for them).
Result<Unit, IoFailure> SenderLink::serve_block_backlog() {
  BlockSession& session = block_->session();
  if (session.held.empty() || rlc_->ack_point() > *block_backlog_) {
    session.held.clear();
    session.acked_below = session.next_block;
    block_backlog_.reset();
    return Unit{};
  }
  for (auto duty : {&BlockSender::send_status, &BlockSender::pump}) {
    auto done = ((*block_).*duty)();
    if (!done_or_would_block(done)) return done;
  }
  return Unit{};
}

void SenderLink::retain(std::vector<uint8_t> buffer) {
  retained_.push_back(std::move(buffer));
  ++items_sent_;
  if (code_ == 0) {
    const uint64_t acked = rlc_->ack_point();
    while (!retained_.empty() && first_retained_ < acked) {
      recycle(std::move(retained_.front()));
      retained_.pop_front();
      ++first_retained_;
    }
  }
  while (retained_.size() > kRetainedItems) {
    recycle(std::move(retained_.front()));
    retained_.pop_front();
    ++first_retained_;
  }
}

void SenderLink::recycle(std::vector<uint8_t> buffer) {
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

// ---------------------------------------------------------------- the choice of code

Result<Unit, IoFailure> SenderLink::update_code_choice() {
  const SensTimings& t = config_.timings;
  const uint64_t now = platform::monotonic_ns();
  if (now - last_decision_ns_ < t.decision_interval_ns) return Unit{};
  last_decision_ns_ = now;
  const uint64_t sent = data_sent();
  const uint64_t received = peer_received();
  if (received == 0) return Unit{};
  if (now - estimate_start_ns_ < t.estimate_delay_ns || baseline_received_ == 0 || received < baseline_received_) {
    // Too early, or the peer's count restarted (a new receiver at the same
    // address): a new baseline, no sample.
    baseline_sent_ = sent;
    baseline_received_ = received;
    return Unit{};
  }
  if (received == baseline_received_) return Unit{};
  const uint64_t gone = sent > baseline_sent_ ? sent - baseline_sent_ : 0;
  if (gone < kLeastSampleDatagrams) return Unit{};
  const uint64_t heard = received - baseline_received_;
  baseline_sent_ = sent;
  baseline_received_ = received;
  // The beacon counts what had arrived when it left, the sent count is read
  // now: the difference holds the datagrams in flight and in queues as well
  // as the lost ones, and that part goes up and down from sample to sample.
  // Kept signed, a sample that sees the count catch up takes back what an
  // earlier one counted as lost; only the estimate is held at 0.
  const double lost = static_cast<double>(gone) - static_cast<double>(heard);
  lost_sum_ = 0.95 * lost_sum_ + lost;
  sent_sum_ = 0.95 * sent_sum_ + static_cast<double>(gone);
  loss_ = sent_sum_ > 0 ? std::clamp(lost_sum_ / sent_sum_, 0.0, 1.0) : 0.0;
  if (loss_samples_ < kSamplesBeforeChoice) {
    ++loss_samples_;
    return Unit{};
  }
  const auto v = static_cast<uint8_t>(std::clamp(loss_ * 256.0, 0.0, 255.0));
  if (config_.code.mode != CodeMode::Automatic) return Unit{};

  bool to_block = false;
  if (!wants_block_) {
    if (v < config_.code.up_threshold) {
      up_run_ = 0;
      return Unit{};
    }
    ++up_run_;
    down_run_ = 0;
    if (up_run_ < kUpSamples) return Unit{};
    wants_block_ = true;
    up_run_ = 0;
    to_block = true;
  } else {
    // A receiver restarted on the block code cannot tell where in the
    // stream it stands (that code numbers no item as the stream does), so
    // it could not place a switch: once the block half has carried its
    // items to such a receiver, the link keeps the block code.
    if (v > config_.code.down_threshold || stall_latch_ || block_->restarts() != 0) {
      down_run_ = 0;
      return Unit{};
    }
    ++down_run_;
    up_run_ = 0;
    if (down_run_ < kDownSamples) return Unit{};
    wants_block_ = false;
    down_run_ = 0;
  }
  ++switches_;
  return switch_code(to_block);
}

// ---------------------------------------------------------------- switches

Result<Unit, IoFailure> SenderLink::switch_code(bool to_block) {
  const SensTimings& t = config_.timings;
  if (code_ == 0 && to_block) return replay_retained();
  if (code_ == 1) {
    if (auto drained = block_->drain(t.drain_ns, t.drain_pause_ns); !drained) return drained;
  } else {
    auto acked = rlc_->wait_acked(rlc_->next_sequence(), t.switch_acked_ns);
    if (!acked) return err(std::move(acked.error()));
  }
  const bool from_block = code_ == 1;
  announce(items_sent_, to_block);
  code_ = to_block ? 1 : 0;
  if (!to_block) rlc_->reset_to(items_sent_);
  if (from_block && !to_block && !block_->session().held.empty()) block_backlog_ = items_sent_;
  return Unit{};
}

Result<Unit, IoFailure> SenderLink::replay_retained() {
  const uint64_t point = rlc_->ack_point();
  announce(point, true);
  code_ = 1;
  block_backlog_.reset();  // the block half is served again as it sends
  if (point < first_retained_) {
    // What the receiver lacks is no longer here to replay: the sliding code
    // gets its chance to finish instead.
    auto acked = rlc_->wait_acked(rlc_->next_sequence(), config_.timings.replay_acked_ns);
    if (!acked) return err(std::move(acked.error()));
    return Unit{};
  }
  for (size_t i = static_cast<size_t>(point - first_retained_); i < retained_.size(); ++i) {
    auto sent = block_->send_when_window(retained_[i]);
    if (!sent) return sent;
  }
  return Unit{};
}

void SenderLink::announce(uint64_t point, bool block_code) {
  const SensTimings& t = config_.timings;
  const SwitchingLink link{rlc_->session_id(), session_tag(), ++announcements_};
  const auto frame = build_code_switch(point, block_code, link);
  block_->set_latest_switch(CodeSwitch{point, static_cast<uint8_t>(block_code ? 1 : 0), link});
  uint32_t reached = 0;
  for (uint32_t i = 0; i < t.announce_copies; ++i) {
    if (end_->link()->send_to(frame.data(), frame.size(), config_.peer).ok()) ++reached;
    platform::sleep_ns(t.announce_gap_ns);
  }
  // The blocks of the new code start at the next block: the partial one
  // was sent when the link last left that code.
  unconfirmed_ = Unconfirmed{frame, block_code, point, block_->session().next_block, block_->restarts(),
                             platform::monotonic_ns()};
  if (reached != 0) return;
  if (failed_announcements_++ == 0) {
    say("quenzal: no code-switch announcement reached " + config_.peer.display() + " in " +
        std::to_string(t.announce_copies) + " attempts - this sender is changing code and its peer has not been told");
  }
}

void SenderLink::repeat_announcement() {
  if (!unconfirmed_) return;
  Unconfirmed& u = *unconfirmed_;
  // A receiver on the block code answers for that code's blocks, and one on
  // the sliding code acknowledges its items: either says it took the
  // switch. (A receiver restarted at the address, on the block code, makes
  // the half start a new session; such a receiver is on that code.)
  const bool taken = u.block_code ? block_->restarts() != u.restarts || block_->session().acked_below > u.first_block
                                  : rlc_->ack_point() > u.point;
  if (taken) {
    unconfirmed_.reset();
    return;
  }
  const uint64_t now = platform::monotonic_ns();
  if (now - u.sent_ns < config_.timings.announce_repeat_ns) return;
  u.sent_ns = now;
  (void)end_->link()->send_to(u.frame.data(), u.frame.size(), config_.peer);
}

}  // namespace qz::link

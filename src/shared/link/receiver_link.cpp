#include "shared/link/receiver_link.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace qz::link {

ReceiverLink::ReceiverLink(ReceiverLinkConfig config) : config_(std::move(config)) {}

Result<std::unique_ptr<ReceiverLink>, IoFailure> ReceiverLink::open(ReceiverLinkConfig config) {
  std::unique_ptr<ReceiverLink> link(new ReceiverLink(std::move(config)));
  const ReceiverLinkConfig& c = link->config_;
  const SensTimings& t = c.timings;

  DemuxConfig demux;
  demux.role = DemuxRole::Receiver;
  demux.timings = t.demux;
  demux.say = c.say;
  auto end = DemuxEnd::bind(c.host, c.port, std::move(demux));
  if (!end) return err(std::move(end.error()));
  link->end_ = std::move(end.value());

  RlcReceiverConfig rc;
  rc.max_item_size = c.max_item_size;
  rc.pair_debug = environment_flag("QUENZAL_PAIR_DEBUG");
  rc.timings = t.rlc_receiver;
  rc.say = c.say;
  link->rlc_ = std::make_unique<RlcReceiver>(link->end_->socket(DemuxQueue::Sliding, false), std::move(rc));

  link->watcher_.emplace(NetEventsWatcher::start(std::nullopt, t.watcher, c.say));
  BridgeConfig bc;
  bc.timings = t.bridge;
  bc.say = c.say;
  bc.mtu = [events = link->watcher_->events()] { return events->mtu.load(std::memory_order_relaxed); };
  link->bridge_ = std::make_unique<UdpBridge>(link->end_->socket(DemuxQueue::Block, false), std::move(bc));

  if (c.code.mode == CodeMode::Block) link->code_ = 1;
  return link;
}

ReceiverLink::~ReceiverLink() {
  if (end_) end_->stop();
  bridge_.reset();
  watcher_.reset();
  rlc_.reset();
  end_.reset();
}

bool ReceiverLink::proved(const SocketAddress& from) const {
  return rlc_->is_validated(from) || bridge_->is_validated(from);
}

void ReceiverLink::take_announcement(uint64_t now) {
  if (pending_) return;  // an announcement stored meanwhile waits in the cell
  // An end that joined the block code late cannot place a switch in the
  // stream, and stays on that code. Its sender keeps the block code once it
  // has carried its items to it in a new session; one that leaves the code
  // all the same finds the sliding code unacknowledged and comes back.
  if (unplaced_) return;
  if (auto a = end_->take_switch()) {
    // The latest from each address; the oldest goes when the list is full.
    std::erase_if(unproven_, [&](const Unproven& u) { return u.announcement.from == a->from; });
    if (unproven_.size() >= kUnprovenAnnouncements) unproven_.pop_front();
    unproven_.push_back(Unproven{*a, now});
  }
  std::erase_if(unproven_, [&](const Unproven& u) { return now - u.taken_ns > config_.timings.unproven_switch_ns; });
  for (auto it = unproven_.rbegin(); it != unproven_.rend(); ++it) {
    if (!proved(it->announcement.from)) continue;
    pending_ = Pending{it->announcement.point, it->announcement.code};
    unproven_.erase(std::next(it).base());
    return;
  }
}

bool ReceiverLink::joining() const {
  return config_.code.mode == CodeMode::Automatic && code_ == 0 && next_item_ == 0 && !pending_;
}

bool ReceiverLink::sliding_quiet(uint64_t now) const {
  const std::optional<uint64_t> heard = rlc_->last_heard_ns();
  return !heard || (now > *heard && now - *heard >= config_.timings.sliding_silence_ns);
}

bool ReceiverLink::may_join(uint64_t now) const {
  // A sliding session that still speaks is the link's own: its sender
  // serves the block code only to finish blocks it had sent before.
  return bridge_->session_count() != 0 && sliding_quiet(now);
}

void ReceiverLink::take_block_items(std::vector<BridgeItem>& items, std::vector<LinkItem>& out) {
  for (BridgeItem& b : items) {
    // After a move to the block code the sender replays from the switch
    // point; what this end delivered already is dropped.
    if (block_seen_ >= next_item_) {
      out.push_back(LinkItem{b.tag, std::move(b.item)});
      ++next_item_;
    }
    ++block_seen_;
  }
}

Result<std::vector<LinkItem>, IoFailure> ReceiverLink::poll_items() {
  if (!taken_.here()) return err(not_this_process(taken_));
  take_announcement(platform::monotonic_ns());
  std::vector<LinkItem> out;
  // An automatic end that has delivered nothing may have been made (or made
  // again at its address) while its link runs the block code, or while it
  // moves there. Its sender announces a code only when it changes it, and
  // admits a receiver only through the challenge the bridge makes; so while
  // block frames come, the bridge is served too, and once one of its
  // sessions has answered its challenge (its address proved) the end takes
  // the block code, unless a sliding session still speaks: a sliding frame
  // or two the path held back past the move admits a session that never
  // delivers, and says nothing of the code the link runs. The bridge goes
  // first: a sliding frame its sender sent before the answer is then in the
  // sliding queue when it is drained. Once a block session is admitted, the
  // bridge waits (its frames in the queue) while a sliding session speaks;
  // what it delivered before then is kept for the join.
  const uint64_t now = platform::monotonic_ns();
  const bool joining = this->joining();
  if (next_item_ != 0) joined_.clear();
  if (joining && (bridge_->session_count() == 0 || may_join(now)) &&
      (end_->queue(DemuxQueue::Block).size() != 0 || bridge_->pending_challenges() != 0)) {
    auto items = bridge_->serve_sessions();
    if (!items) return err(std::move(items.error()));
    for (BridgeItem& b : items.value()) joined_.push_back(std::move(b));
  }
  if (code_ == 1) {
    auto items = bridge_->serve_sessions();
    if (!items) return err(std::move(items.error()));
    take_block_items(items.value(), out);
    if (items.value().empty() && end_->queue(DemuxQueue::Block).size() == 0)
      platform::sleep_ns(config_.timings.rlc_receiver.idle_sleep_ns);
  } else {
    auto items = rlc_->drive_link();
    if (!items) return err(std::move(items.error()));
    for (DeliveredItem& d : items.value()) {
      // The sliding code numbers items as the stream does: an end that
      // joined the stream late counts from the first item it delivers.
      if (next_item_ == 0) next_item_ = d.sequence;
      out.push_back(LinkItem{d.session, std::move(d.item)});
      ++next_item_;
    }
    if (joining && this->joining() && may_join(now)) {
      // The block code numbers no item as the stream does: where this end
      // stands in it is not known, and a switch announced at an item
      // number cannot be placed.
      code_ = 1;
      unplaced_ = true;
      take_block_items(joined_, out);
      joined_.clear();
    }
  }
  // A move to the block code whose point this end has not delivered up to
  // applies all the same once the sliding code has gone quiet. The point is
  // the sender's acknowledgement point: the items before it that this end
  // lacks were acknowledged by another receiver (an earlier one at this
  // address), and the sender, now on the block code, sends them no more.
  const bool gone_to_block = pending_ && pending_->code == 1 && code_ == 0 && sliding_quiet(now);
  if (pending_ && (next_item_ >= pending_->point || gone_to_block)) {
    if (pending_->code != code_) {
      if (pending_->code == 1) {
        // What the bridge delivered while the end was joining starts the
        // block code's stream.
        block_seen_ = pending_->point;
        next_item_ = std::max(next_item_, pending_->point);
        take_block_items(joined_, out);
        joined_.clear();
      } else {
        rlc_->rebase(pending_->point);
      }
      code_ = pending_->code;
      ++switches_;
    }
    pending_.reset();
  }
  return out;
}

}  // namespace qz::link

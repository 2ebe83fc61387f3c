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
  return config_.code.mode == CodeMode::Automatic && code_ == 0 && next_item_ == 0 && !pending_ &&
         rlc_->session_count() == 0;
}

Result<std::vector<LinkItem>, IoFailure> ReceiverLink::poll_items() {
  if (!taken_.here()) return err(not_this_process(taken_));
  take_announcement(platform::monotonic_ns());
  std::vector<LinkItem> out;
  // An automatic end that has delivered nothing may have been made (or made
  // again at its address) while its link runs the block code. Its sender
  // announces a code only when it changes it, and admits a receiver only
  // through the challenge the bridge makes; so while block frames come and
  // no sliding session is admitted, the bridge is served too, and once one
  // of its sessions has answered its challenge (its address proved) the end
  // takes the block code. The bridge goes first: a sliding frame its sender
  // sent before the answer is then in the sliding queue when it is drained.
  const bool joining = this->joining();
  std::vector<BridgeItem> joined;
  if (joining && (end_->queue(DemuxQueue::Block).size() != 0 || bridge_->pending_challenges() != 0)) {
    auto items = bridge_->serve_sessions();
    if (!items) return err(std::move(items.error()));
    joined = std::move(items.value());
  }
  if (code_ == 1) {
    auto items = bridge_->serve_sessions();
    if (!items) return err(std::move(items.error()));
    for (BridgeItem& b : items.value()) {
      // After a move to the block code the sender replays from the switch
      // point; what this end delivered already is dropped.
      if (block_seen_ >= next_item_) {
        out.push_back(LinkItem{b.tag, std::move(b.item)});
        ++next_item_;
      }
      ++block_seen_;
    }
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
    if (joining && bridge_->session_count() != 0 && this->joining()) {
      // The block code numbers no item as the stream does: where this end
      // stands in it is not known, and a switch announced at an item
      // number cannot be placed.
      code_ = 1;
      unplaced_ = true;
      for (BridgeItem& b : joined) out.push_back(LinkItem{b.tag, std::move(b.item)});
      next_item_ = block_seen_ = joined.size();
    }
  }
  if (pending_ && next_item_ >= pending_->point) {
    if (pending_->code != code_) {
      if (pending_->code == 1) {
        block_seen_ = pending_->point;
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

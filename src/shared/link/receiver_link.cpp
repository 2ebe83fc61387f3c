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

Result<std::vector<LinkItem>, IoFailure> ReceiverLink::poll_items() {
  take_announcement(platform::monotonic_ns());
  std::vector<LinkItem> out;
  if (code_ == 1) {
    auto items = bridge_->serve_sessions();
    if (!items) return err(std::move(items.error()));
    for (BridgeItem& b : items.value()) {
      // After a move to the block code the sender replays from the switch
      // point; what this end delivered already is dropped.
      if (block_seen_ >= delivered_) {
        out.push_back(LinkItem{b.tag, std::move(b.item)});
        ++delivered_;
      }
      ++block_seen_;
    }
    if (items.value().empty() && end_->queue(DemuxQueue::Block).size() == 0)
      platform::sleep_ns(config_.timings.rlc_receiver.idle_sleep_ns);
  } else {
    auto items = rlc_->drive_link();
    if (!items) return err(std::move(items.error()));
    for (DeliveredItem& d : items.value()) out.push_back(LinkItem{d.session, std::move(d.item)});
    delivered_ += items.value().size();
  }
  if (pending_ && delivered_ >= pending_->point) {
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

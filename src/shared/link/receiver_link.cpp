#include "shared/link/receiver_link.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace qz::link {

namespace {

// The block sessions a stream keeps (a sender begins a new one when a
// receiver restarted at its address).
constexpr size_t kStreamTags = 4;

}  // namespace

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

// ---------------------------------------------------------------- streams

ReceiverLink::Stream* ReceiverLink::by_session(uint64_t id) {
  for (auto& s : streams_)
    if (s->session == id) return s.get();
  return nullptr;
}

ReceiverLink::Stream* ReceiverLink::by_tag(uint32_t tag) {
  for (auto& s : streams_)
    if (std::find(s->tags.begin(), s->tags.end(), tag) != s->tags.end()) return s.get();
  return nullptr;
}

void ReceiverLink::add_tag(Stream& s, uint32_t tag) {
  if (std::find(s.tags.begin(), s.tags.end(), tag) != s.tags.end()) return;
  if (s.tags.size() >= kStreamTags) s.tags.erase(s.tags.begin());
  s.tags.push_back(tag);
}

ReceiverLink::Stream& ReceiverLink::add_stream() {
  streams_.push_back(std::make_unique<Stream>());
  Stream& s = *streams_.back();
  s.made_ns = now_ns_;
  // An end on the block code fixed takes every stream up on that code.
  if (config_.code.mode == CodeMode::Block) s.code = 1;
  return s;
}

ReceiverLink::Stream& ReceiverLink::stream_of_session(uint64_t id) {
  if (Stream* s = by_session(id)) return *s;
  Stream& s = add_stream();
  s.session = id;
  return s;
}

bool ReceiverLink::tag_present(uint32_t tag) const { return bridge_->find(tag) != nullptr || bridge_->challenging(tag); }

std::optional<SocketAddress> ReceiverLink::address_of(const Stream& s) const {
  if (s.session) {
    if (const RlcSession* r = rlc_->session(*s.session); r != nullptr && r->peer) return r->peer;
  }
  return s.address;
}

bool ReceiverLink::known_at(const SocketAddress& address, const Stream* except, uint64_t made_before) const {
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) {
    return s.get() != except && !s->joining && s->made_ns < made_before && (s->placed || s->pending) &&
           address_of(*s) == address;
  });
}

bool ReceiverLink::sliding_quiet(const Stream& s, uint64_t now) const {
  std::optional<uint64_t> heard;
  if (s.session) {
    heard = rlc_->last_heard(*s.session);  // also when the session gave its place up
  } else if (const auto at = address_of(s)) {
    heard = rlc_->last_heard_at(*at);
  }
  return !heard || (now > *heard && now - *heard >= config_.timings.sliding_silence_ns);
}

// ---------------------------------------------------------------- what each half serves

bool ReceiverLink::serves_sliding(uint64_t id) {
  const Stream* s = by_session(id);
  if (s == nullptr) return config_.code.mode != CodeMode::Block;
  return s->code == 0;
}

bool ReceiverLink::joinable(const Stream& s, const SocketAddress& from) const {
  // A sender that does not say where its session stands (an end of the
  // previous format) is served only once it can be taken up as a stream at
  // once: the sliding silence after its admission has passed, no sliding
  // session at its address speaks (one that speaks is the link's own, and
  // the sender serves the block code only to finish blocks it had sent
  // before), and no announcement from there waits to be proved. Until then
  // what it sends is dropped, and nothing of it acknowledged: an
  // announcement of its move, which that much time brings, claims the
  // session for its sender's stream first.
  if (now_ns_ - s.found_ns < config_.timings.sliding_silence_ns) return false;
  if (std::any_of(unproven_.begin(), unproven_.end(), [&](const Unproven& u) { return u.announcement.from == from; }))
    return false;
  const std::optional<uint64_t> heard = rlc_->last_heard_at(from);
  return !heard || (now_ns_ > *heard && now_ns_ - *heard >= config_.timings.sliding_silence_ns);
}

bool ReceiverLink::serves_block(uint32_t tag, const SocketAddress& from) {
  if (const Stream* s = by_tag(tag)) return s->joining ? joinable(*s, from) : s->code == 1;
  // A stream on the block code whose move named no block session, or one
  // joined on that code whose sender began a new session (as it does for a
  // receiver restarted at its address): the session at its address is its.
  for (auto& s : streams_) {
    if (s->code == 1 && !s->joining && (s->tags.empty() || s->unplaced) && address_of(*s) == from) {
      add_tag(*s, tag);
      return true;
    }
  }
  // An end on the block code fixed serves every sender. In automatic mode
  // a block session no stream claims is served until it is admitted (its
  // challenge), and its sender's answer says where it stands in its link.
  if (config_.code.mode == CodeMode::Block) return true;
  if (config_.code.mode != CodeMode::Automatic) return false;
  const BridgeSession* b = bridge_->find(tag);
  if (b == nullptr || !b->address) return true;
  const SwitchingLink* says = b->latest_switch && b->latest_switch->link ? &*b->latest_switch->link : nullptr;
  if (known_at(from, nullptr)) {
    // From where a stream has delivered: that sender's move, or a new
    // sender at the address of one that has gone (a port the system gave
    // again). A sender that says its link is told apart at once: a link
    // with no stream here is another one, and the streams there have ended
    // (an address is one sending socket). One that does not say is that
    // sender's move, served once its announcement comes, unless none comes
    // for the unproven switch time.
    if (says == nullptr) {
      if (!ended_at(from)) return false;
    } else if (by_session(says->session) == nullptr) {
      end_streams_at(from);
    }
  }
  const Stream& s = take_up(tag, *b);
  return s.joining ? joinable(s, from) : s.code == 1;
}

ReceiverLink::Stream& ReceiverLink::take_up(uint32_t tag, const BridgeSession& b) {
  const SocketAddress& from = *b.address;
  if (b.latest_switch && b.latest_switch->link) {
    const CodeSwitch& latest = *b.latest_switch;
    if (latest.link->number == 0 && by_session(latest.link->session) == nullptr) {
      // Its link has run the block code from its first item: a stream of
      // its own, whose items are delivered as they come.
      Stream& s = add_stream();
      s.session = latest.link->session;
      add_tag(s, tag);
      s.code = 1;
      s.unplaced = true;
      s.address = from;
      return s;
    }
    if (latest.link->number == 0) {
      // Its stream is here: the link began a new session (its receiver
      // lost the one before).
      Stream& s = *by_session(latest.link->session);
      add_tag(s, tag);
      return s;
    }
    if (latest.code == 1) {
      // Its link moved to the block code: the move, as its announcement
      // would place it (in its sender's stream at this end, or in a stream
      // of its own starting at the move's point), applied at once when it
      // is due, so that the session is served from its first items.
      place(CodeSwitchAnnouncement{latest.point, latest.code, from,
                                   SwitchingLink{latest.link->session, tag, latest.link->number}});
      if (Stream* s = by_tag(tag)) {
        apply_switch(*s, now_ns_);
        return *s;
      }
    }
  }
  // An end of the previous format, or a session left serving the block
  // code's last blocks after its link went back to the sliding code: a
  // stream joining, taken up once it may be.
  Stream& s = add_stream();
  add_tag(s, tag);
  s.joining = true;
  s.found_ns = now_ns_;
  s.address = from;
  return s;
}

bool ReceiverLink::ended_at(const SocketAddress& from) {
  const uint64_t wait = config_.timings.unproven_switch_ns;
  auto it = std::find_if(unannounced_.begin(), unannounced_.end(), [&](const Unannounced& u) { return u.from == from; });
  if (it == unannounced_.end()) {
    if (unannounced_.size() >= kUnannouncedAddresses) unannounced_.pop_front();
    unannounced_.push_back(Unannounced{from, now_ns_, now_ns_});
    return false;
  }
  // Refusals in a run, each within the wait of the one before.
  if (now_ns_ - it->last_ns > wait) it->since_ns = now_ns_;
  it->last_ns = now_ns_;
  const bool moving =
      std::any_of(unproven_.begin(), unproven_.end(), [&](const Unproven& u) { return u.announcement.from == from; }) ||
      std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) {
        return !s->joining && address_of(*s) == from && (s->pending || !sliding_quiet(*s, now_ns_));
      });
  if (moving) it->since_ns = now_ns_;
  if (moving || now_ns_ - it->since_ns < wait) return false;
  unannounced_.erase(it);
  end_streams_at(from);
  return true;
}

void ReceiverLink::end_streams_at(const SocketAddress& from) {
  std::erase_if(streams_, [&](const auto& s) { return !s->joining && address_of(*s) == from; });
}

// ---------------------------------------------------------------- announcements

bool ReceiverLink::proved(const CodeSwitchAnnouncement& a) const {
  if (a.link) {
    const RlcSession* r = rlc_->session(a.link->session);
    if (r != nullptr && r->validated && r->peer == a.from) return true;
    const BridgeSession* b = bridge_->find(a.link->tag);
    return b != nullptr && b->address == a.from;
  }
  return rlc_->is_validated(a.from) || bridge_->is_validated(a.from);
}

void ReceiverLink::take_announcements(uint64_t now) {
  for (CodeSwitchAnnouncement& a : end_->take_switches()) {
    // The latest from each address; the oldest goes when the list is full.
    std::erase_if(unproven_, [&](const Unproven& u) { return u.announcement.from == a.from; });
    if (unproven_.size() >= kUnprovenAnnouncements) unproven_.pop_front();
    unproven_.push_back(Unproven{std::move(a), now});
  }
  std::erase_if(unproven_, [&](const Unproven& u) { return now - u.taken_ns > config_.timings.unproven_switch_ns; });
  for (auto it = unproven_.begin(); it != unproven_.end();) {
    if (!proved(it->announcement)) {
      ++it;
      continue;
    }
    place(it->announcement);
    it = unproven_.erase(it);
  }
}

void ReceiverLink::place(const CodeSwitchAnnouncement& a) {
  Stream* s = nullptr;
  if (a.link) {
    const SwitchingLink& link = *a.link;
    s = by_session(link.session);
    Stream* block = by_tag(link.tag);
    if (s == nullptr && block != nullptr && !block->session) {
      s = block;  // its block session came first
      s->session = link.session;
    } else if (s == nullptr) {
      s = &add_stream();
      s->session = link.session;
    }
    if (block != nullptr && block != s) {
      // The link's block session was taken for a sender joining, which it
      // is no more. Another stream's session is not this link's to take.
      if (!block->joining) return;
      std::erase_if(streams_, [&](const auto& other) { return other.get() == block; });
    }
    s->joining = false;
    add_tag(*s, link.tag);
  } else {
    // An older sender names no link: the stream of the session that speaks
    // from its address.
    for (uint64_t id : rlc_->session_ids()) {
      const RlcSession* r = rlc_->session(id);
      if (r != nullptr && r->validated && r->peer == a.from) {
        s = &stream_of_session(id);
        break;
      }
    }
    for (size_t i = 0; s == nullptr && i < streams_.size(); ++i)
      if (address_of(*streams_[i]) == a.from) s = streams_[i].get();
    if (s == nullptr) return;
  }
  s->address = a.from;
  // A stream joined on the block code cannot place a switch in its stream,
  // and stays on that code. Its sender keeps the block code once it has
  // carried its items to it in a new session; one that leaves the code all
  // the same finds the sliding code unacknowledged and comes back.
  if (s->unplaced) return;
  const Switch sw{a.point, a.code};
  if (a.link) {
    if (a.link->number <= s->number) return;  // a copy, or older than one taken
    s->number = a.link->number;
  } else if (s->pending == sw || s->next == sw) {
    return;
  }
  if (s->pending) {
    s->next = sw;
  } else {
    s->pending = sw;
  }
}

// ---------------------------------------------------------------- switches

void ReceiverLink::take_block_item(Stream& s, BridgeItem& b, std::vector<LinkItem>& out) {
  // After a move to the block code the sender replays from the switch
  // point; what the stream delivered already is dropped.
  if (s.block_seen >= s.next_item) {
    out.push_back(LinkItem{b.tag, std::move(b.item)});
    ++s.next_item;
    s.placed = true;
    code_ = 1;
  }
  ++s.block_seen;
}

void ReceiverLink::apply_switch(Stream& s, uint64_t now) {
  if (!s.pending) return;
  // A move to the block code whose point the stream has not delivered up
  // to applies all the same once its sliding code has gone quiet. The
  // point is the sender's acknowledgement point: the items before it that
  // this end lacks were acknowledged by another receiver (an earlier one at
  // this address), and the sender, now on the block code, sends them no
  // more.
  const Switch p = *s.pending;
  const bool gone_to_block = p.code == 1 && s.code == 0 && sliding_quiet(s, now);
  if (s.next_item < p.point && !gone_to_block) return;
  if (p.code != s.code) {
    if (p.code == 1) {
      // The block code's items count from the point; those the stream
      // delivered already are dropped as they come again.
      s.block_seen = p.point;
      s.next_item = std::max(s.next_item, p.point);
      s.joining = false;
    } else if (s.session) {
      rlc_->rebase(*s.session, p.point);
    }
    s.placed = true;
    s.code = p.code;
    code_ = p.code;
    ++switches_;
  }
  s.pending = s.next;
  s.next.reset();
}

void ReceiverLink::prune() {
  std::erase_if(streams_, [&](const auto& s) {
    // A sender joining on the block code where another stream spoke before
    // it is that stream's (a frame or two the path held back), not a sender
    // of its own: forgotten, and nothing of it was taken. One joining before
    // the stream there is an earlier sender at that address (a port given
    // again), and goes on.
    if (const auto at = address_of(*s); s->joining && !s->pending && at && known_at(*at, s.get(), s->found_ns))
      return true;
    // A stream neither of whose halves has a session any more (ended by a
    // newer link at its address, or given up silent) is gone.
    if (s->pending) return false;
    if (s->session && rlc_->session(*s->session) != nullptr) return false;
    return std::none_of(s->tags.begin(), s->tags.end(), [&](uint32_t tag) { return tag_present(tag); });
  });
}

// ---------------------------------------------------------------- a poll

Result<std::vector<LinkItem>, IoFailure> ReceiverLink::poll_items() {
  if (!taken_.here()) return err(not_this_process(taken_));
  if (deferred_) {
    IoFailure e = std::move(*deferred_);
    deferred_.reset();
    return err(std::move(e));
  }
  now_ns_ = platform::monotonic_ns();
  std::vector<LinkItem> out;
  // The bridge goes first: a sliding frame its sender sent before it
  // answered a challenge is then in the sliding queue when it is drained.
  auto block = bridge_->serve_sessions(
      [this](uint32_t tag, const SocketAddress& from) { return serves_block(tag, from); });
  if (!block) return err(std::move(block.error()));
  for (BridgeItem& b : block.value()) {
    Stream* s = by_tag(b.tag);
    if (s == nullptr) {
      // A sender no stream claims (served by an end on the block code
      // fixed, or whose stream ended while the pass took its frames): a
      // stream of its own from now on.
      s = &add_stream();
      add_tag(*s, b.tag);
      s->code = 1;
      s->unplaced = config_.code.mode != CodeMode::Block;
    }
    s->address = b.from;
    // A session is served only once its stream is on the block code, or
    // may take it up: what the bridge has acknowledged is handed out now.
    if (s->joining) {
      s->joining = false;
      s->code = 1;
      s->unplaced = true;
    }
    take_block_item(*s, b, out);
  }
  const bool idle = block.value().empty() && end_->queue(DemuxQueue::Block).size() == 0;
  auto sliding = rlc_->drive_link([this](uint64_t id) { return serves_sliding(id); }, idle);
  if (!sliding) {
    // The block items taken are acknowledged already: they are answered,
    // and the next poll answers the error.
    if (out.empty()) return err(std::move(sliding.error()));
    deferred_.emplace(std::move(sliding.error()));
    sliding = std::vector<DeliveredItem>{};
  }
  for (DeliveredItem& d : sliding.value()) {
    Stream& s = stream_of_session(d.session);
    if (s.code != 0) continue;
    // The sliding code numbers items as the stream does: a stream joined
    // late counts from the first item it delivers, and one that delivered
    // items under the block code drops what it has.
    if (!s.placed) {
      s.next_item = d.sequence;
      s.placed = true;
    }
    if (d.sequence < s.next_item) continue;
    s.next_item = d.sequence + 1;
    out.push_back(LinkItem{d.session, std::move(d.item)});
    code_ = 0;
  }
  const uint64_t now = platform::monotonic_ns();
  take_announcements(now);
  for (auto& s : streams_) apply_switch(*s, now);
  prune();
  return out;
}

}  // namespace qz::link

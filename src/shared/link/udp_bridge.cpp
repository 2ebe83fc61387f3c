#include "shared/link/udp_bridge.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>

#include "platform/platform.h"

namespace qz::link {

namespace {

constexpr uint64_t kNonceMask = (uint64_t{1} << 62) - 1;

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// The missing mask of block `b`: nothing when it is decoded, its shards not
// received when it is held, all ones when nothing of it is.
std::optional<uint32_t> missing_of(const BlockReceiver& r, uint64_t b) {
  auto it = r.blocks().find(b);
  if (it == r.blocks().end()) return ~uint32_t{0};
  if (it->second.decoded) return std::nullopt;
  return low_bits(uint32_t{it->second.k} + it->second.r) & ~it->second.received;
}

}  // namespace

// ================================================================ sessions

BridgeSession::BridgeSession(uint32_t session_tag, uint64_t now, const BridgeConfig& config, ByteBudget* budget)
    : tag(session_tag),
      receiver(now, BlockReceiverConfig{config.reorder_guard, config.first_block}, budget),
      last_heard_ns(now),
      last_feedback_ns(now),
      last_rate_ns(now),
      watch_block(config.first_block),
      watch_since_ns(now) {}

UdpBridge::UdpBridge(DemuxSocket socket, BridgeConfig config)
    : socket_(std::move(socket)), config_(std::move(config)), start_ns_(config_.clock.now()) {
  budget_.limit = config_.limits.held_bytes;
}

UdpBridge::~UdpBridge() {
  sessions_.clear();  // each receiver gives its bytes back before the budget goes
}

void UdpBridge::say(const std::string& line) const {
  if (config_.say) {
    config_.say(line);
  } else {
    write_error_line(line);
  }
}

const BridgeSession* UdpBridge::find(uint32_t tag) const {
  auto it = sessions_.find(tag);
  return it == sessions_.end() ? nullptr : it->second.get();
}

bool UdpBridge::is_validated(const SocketAddress& address) const {
  for (const auto& [tag, s] : sessions_)
    if (s->address && *s->address == address) return true;
  return false;
}

uint64_t UdpBridge::new_nonce(uint32_t tag, uint64_t now) {
  uint64_t v = 0;
  if (platform::random_bytes(&v, sizeof v)) return v & kNonceMask;
  // No random source: the tag, the counter and the clock, mixed by the
  // SplitMix64 finaliser.
  uint64_t z = tag ^ std::rotl(challenge_counter_, 32) ^ (now - start_ns_);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return (z ^ (z >> 31)) & kNonceMask;
}

bool UdpBridge::replaceable(const BridgeSession& s, uint64_t now) const {
  if (config_.keeps_place && config_.keeps_place(s.tag)) return false;
  const uint64_t silent = now > s.last_heard_ns ? now - s.last_heard_ns : 0;
  if (silent >= config_.timings.session_silence_ns) return true;
  if (silent < config_.timings.spent_silence_ns || !s.receiver.drained()) return false;
  // Frames from a new address wait for its answer: undelivered too.
  auto p = pending_.find(s.tag);
  return p == pending_.end() || p->second.held.empty();
}

void UdpBridge::retire(const BridgeSession& s) {
  if (config_.limits.retired == 0) return;
  retired_[s.tag] = s.receiver.next_block();
  std::erase(retired_order_, s.tag);
  retired_order_.push_back(s.tag);
  while (retired_order_.size() > config_.limits.retired) {
    retired_.erase(retired_order_.front());
    retired_order_.pop_front();
  }
}

BridgeSession* UdpBridge::session(uint32_t tag) {
  if (auto it = sessions_.find(tag); it != sessions_.end()) return it->second.get();
  const uint64_t now = config_.clock.now();
  if (sessions_.size() >= config_.limits.sessions) {
    // The session silent longest among those that may give their place up.
    auto quiet = order_.end();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      const BridgeSession& other = *sessions_.at(*it);
      if (!replaceable(other, now)) continue;
      if (quiet == order_.end() || other.last_heard_ns < sessions_.at(*quiet)->last_heard_ns) quiet = it;
    }
    if (quiet == order_.end()) return nullptr;
    retire(*sessions_.at(*quiet));
    sessions_.erase(*quiet);
    order_.erase(quiet);
    ++counters_.sessions_replaced;
  }
  auto made = std::make_unique<BridgeSession>(tag, now, config_, &budget_);
  BridgeSession* s = made.get();
  sessions_.emplace(tag, std::move(made));
  order_.push_back(tag);
  return s;
}

// ================================================================ a pass

Result<std::vector<BridgeItem>, IoFailure> UdpBridge::serve_sessions(const SessionFilter& serves) {
  if (deferred_) {
    IoFailure e = std::move(*deferred_);
    deferred_.reset();
    return err(std::move(e));
  }
  std::vector<BridgeItem> out;
  bool found = false;
  for (size_t i = 0; i < config_.limits.intake_per_pass; ++i) {
    auto got = socket_.recv_from(buffer_);
    if (!got) {
      const IoErrorKind k = got.error().kind();
      if (k != IoErrorKind::WouldBlock && k != IoErrorKind::TimedOut && k != IoErrorKind::ConnectionReset)
        deferred_.emplace(std::move(got.error()));
      break;
    }
    found = true;
    const size_t n = std::min(got.value().length, buffer_.size());
    const uint64_t at = config_.clock.now();
    take(ByteView(buffer_.data(), n), got.value().from, at, serves, out);
    // A challenge made now leaves now, not after the rest of the intake.
    if (challenge_made_) send_challenges(at);
  }
  if (deferred_ && out.empty()) {
    IoFailure e = std::move(*deferred_);
    deferred_.reset();
    return err(std::move(e));
  }
  const uint64_t now = config_.clock.now();
  send_challenges(now);
  for (uint32_t tag : order_) {
    BridgeSession& s = *sessions_.at(tag);
    if (!s.address || (serves && !serves(tag, *s.address))) continue;
    auto served = service(s, now, !found, out);
    if (served) continue;
    ++counters_.service_failures;
    if (!service_failed_) {
      service_failed_ = true;
      say("quenzal: RS session " + std::to_string(tag) + " could not be serviced: " + served.error().display() +
          " - its peer has not been told what this receiver is missing");
    }
  }
  return out;
}

void UdpBridge::take(ByteView d, const SocketAddress& from, uint64_t now, const SessionFilter& serves,
                     std::vector<BridgeItem>& out) {
  if (d.empty()) return;
  if (d[0] == kControlType) {
    const auto f = ControlFrame::decode(d);
    if (!f) return;
    if (f->challenge_answer && on_answer(*f, from, now, serves, out)) return;
    // Only the session whose recorded address this is, and whose tag the
    // frame names when it names one.
    BridgeSession* s = nullptr;
    if (f->session_tag) {
      auto it = sessions_.find(*f->session_tag);
      if (it != sessions_.end() && it->second->address == from) s = it->second.get();
    } else {
      for (uint32_t tag : order_) {
        BridgeSession* candidate = sessions_.at(tag).get();
        if (candidate->address == from) {
          s = candidate;
          break;
        }
      }
    }
    if (s == nullptr) {
      ++counters_.control_dropped;
      return;
    }
    if (serves && !serves(s->tag, from)) {
      ++counters_.unserved_dropped;
      return;
    }
    s->last_heard_ns = now;
    s->receiver.on_control(*f, now);
    return;
  }
  if (d[0] != kShardType || d.size() < kShardHeaderBytes) return;
  const uint32_t tag = get_le<uint32_t>(d.data() + 9);
  if (serves && !serves(tag, from)) {
    ++counters_.unserved_dropped;
    return;
  }
  auto it = sessions_.find(tag);
  if (it != sessions_.end() && it->second->address && *it->second->address == from) {
    feed(*it->second, d, now, out);
    return;
  }
  // A sender not yet admitted, one that moved, or someone else using its
  // tag: what comes from that address waits for it to answer.
  if (Pending* p = challenge(tag, from, d.size(), now)) hold(*p, d);
}

void UdpBridge::hold(Pending& p, ByteView d) {
  if (p.held.size() >= config_.limits.held_frames || !budget_.take(d.size())) {
    ++counters_.held_dropped;
    return;
  }
  p.held.emplace_back(d.begin(), d.end());
  p.held_bytes += d.size();
  ++counters_.frames_held;
}

UdpBridge::Pending* UdpBridge::challenge(uint32_t tag, const SocketAddress& from, size_t bytes, uint64_t now) {
  auto it = pending_.find(tag);
  if (it != pending_.end() && it->second.address == from) {
    it->second.bytes_in = saturating_add(it->second.bytes_in, bytes);
    counters_.unvalidated_bytes += bytes;
    return &it->second;
  }
  if (it == pending_.end()) {
    if (pending_.size() >= config_.limits.pending_challenges) {
      ++counters_.challenges_dropped;
      return nullptr;
    }
    if (sessions_.count(tag) == 0 && sessions_.size() >= config_.limits.sessions) {
      // A session that may give its place up does, and so does one at this
      // address once this one is proved there.
      const bool room = std::any_of(order_.begin(), order_.end(), [&](uint32_t t) {
        const BridgeSession& other = *sessions_.at(t);
        return other.address == from || replaceable(other, now);
      });
      if (!room) {
        ++counters_.sessions_refused;
        return nullptr;
      }
    }
  } else {
    release(it->second);  // renewed towards the new address
  }
  ++challenge_counter_;
  challenge_made_ = true;
  Pending& p = pending_[tag];
  p = Pending{};
  p.address = from;
  p.nonce = new_nonce(tag, now);
  p.created_ns = now;
  p.bytes_in = bytes;
  counters_.unvalidated_bytes += bytes;
  ++counters_.challenges_made;
  return &p;
}

void UdpBridge::release(Pending& p) {
  counters_.held_dropped += p.held.size();
  budget_.give(p.held_bytes);
  p.held.clear();
  p.held_bytes = 0;
}

bool UdpBridge::on_answer(const ControlFrame& f, const SocketAddress& from, uint64_t now, const SessionFilter& serves,
                          std::vector<BridgeItem>& out) {
  const Challenge& answer = *f.challenge_answer;
  const uint32_t tag = answer.session_tag;
  auto it = pending_.find(tag);
  if (it == pending_.end() || !(it->second.address == from) || it->second.nonce != answer.nonce) {
    // A late answer to a challenge that lapsed, from the address it went
    // to, while no other address is challenged for the tag.
    auto late = std::find_if(lapsed_.begin(), lapsed_.end(), [&](const Lapsed& l) {
      return l.tag == tag && l.address == from && l.nonce == answer.nonce;
    });
    if (late == lapsed_.end() || (it != pending_.end() && !(it->second.address == from))) return false;
    if (it == pending_.end()) {
      Pending p;
      p.address = from;
      p.nonce = answer.nonce;
      p.created_ns = now;
      it = pending_.emplace(tag, std::move(p)).first;
    }
  }
  std::erase_if(lapsed_, [&](const Lapsed& l) { return l.tag == tag; });
  std::vector<std::vector<uint8_t>> held = std::move(it->second.held);
  budget_.give(it->second.held_bytes);
  pending_.erase(it);
  auto sit = sessions_.find(tag);
  if (sit != sessions_.end() && sit->second->address) {
    // A move: the address changes, the receiver keeps its place, and what
    // waited is taken in the order it came.
    BridgeSession& s = *sit->second;
    s.address = from;
    s.latest_switch = f.latest_switch;
    end_others_at(tag, from);
    for (const auto& d : held) feed(s, d, now, out);
    return true;
  }
  end_others_at(tag, from);  // first: their places are free for it
  BridgeSession* s = session(tag);
  if (s == nullptr) {
    ++counters_.sessions_refused;
    counters_.held_dropped += held.size();
    return true;
  }
  s->address = from;
  s->last_heard_ns = now;
  s->latest_switch = f.latest_switch;
  // A sender that had a place before goes on from the block its session
  // had delivered up to.
  std::optional<uint64_t> resume;
  if (auto back = retired_.find(tag); back != retired_.end()) {
    resume = back->second;
    retired_.erase(back);
    std::erase(retired_order_, tag);
    ++counters_.sessions_resumed;
  }
  s->receiver.reset(tag, resume);
  s->watch_block = s->receiver.next_block();
  s->watch_since_ns = now;
  ++counters_.sessions_validated;
  // What it sent before it answered is taken now, in the order it came,
  // when the session is served at all.
  if (serves && !serves(tag, from)) {
    counters_.held_dropped += held.size();
  } else {
    for (const auto& d : held) feed(*s, d, now, out);
  }
  return true;
}

void UdpBridge::end_others_at(uint32_t tag, const SocketAddress& address) {
  std::erase_if(order_, [&](uint32_t other) {
    if (other == tag || !(sessions_.at(other)->address == address)) return false;
    sessions_.erase(other);
    ++counters_.sessions_ended;
    return true;
  });
}

void UdpBridge::feed(BridgeSession& s, ByteView d, uint64_t now, std::vector<BridgeItem>& out) {
  s.last_heard_ns = now;
  items_.clear();
  s.receiver.on_datagram(d, now, items_);
  for (Item& item : items_) out.push_back(BridgeItem{s.tag, std::move(item), *s.address});
}

void UdpBridge::send_challenges(uint64_t now) {
  const BridgeTimings& t = config_.timings;
  challenge_made_ = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    if (now - p.created_ns > t.challenge_lifetime_ns) {
      ++counters_.challenges_expired;
      lapsed_.push_back(Lapsed{it->first, p.address, p.nonce});
      if (lapsed_.size() > config_.limits.lapsed) lapsed_.pop_front();
      release(p);
      it = pending_.erase(it);
      continue;
    }
    const bool due = p.sends < config_.limits.challenge_sends &&
                     (!p.last_sent_ns || now - *p.last_sent_ns >= t.challenge_spacing_ns);
    if (due) {
      ControlFrame f;
      f.challenge = Challenge{it->first, p.nonce};
      const std::vector<uint8_t> bytes = f.encode();
      // An address that has not answered gets at most a few times what it sent.
      if (saturating_add(p.bytes_out, bytes.size()) <= saturating_mul(p.bytes_in, config_.limits.reply_factor)) {
        p.last_sent_ns = now;
        ++p.sends;
        auto sent = socket_.send_to(bytes, p.address);
        if (sent) {
          p.bytes_out += bytes.size();
          counters_.challenge_bytes += bytes.size();
        } else {
          ++counters_.challenge_send_failures;
          if (!challenge_failed_) {
            challenge_failed_ = true;
            say("quenzal: a session challenge to " + p.address.display() + " could not be sent: " +
                sent.error().display() + " - that sender is not admitted until one reaches it");
          }
        }
      }
    }
    ++it;
  }
}

// ================================================================ feedback

Result<Unit, IoFailure> UdpBridge::service(BridgeSession& s, uint64_t now, bool force, std::vector<BridgeItem>& out) {
  const BridgeTimings& t = config_.timings;
  BlockReceiver& r = s.receiver;
  std::optional<IoFailure> failure;
  // While the sender's new address is being proved, NAKs still go to the
  // recorded one, and what they bring back comes from the new address,
  // where it can only wait: a block is NAKed once per challenge spacing
  // then, not once per NAK spacing, so that the resends never swamp the
  // challenge's round trip.
  const uint64_t spacing =
      pending_.count(s.tag) != 0 ? std::max(t.nak_spacing_ns, t.challenge_spacing_ns) : t.nak_spacing_ns;
  // Whether block `b` may be NAKed now (at most once per spacing), and if
  // so, the note that it is.
  auto nak_now = [&](uint64_t b) {
    auto [last, fresh] = s.last_nak_ns.try_emplace(b, now);
    if (fresh) return true;
    if (now - last->second < spacing) return false;
    last->second = now;
    return true;
  };
  // The summary is made only for a pass that sends something: its path
  // statistics are not free.
  std::optional<FeedbackSummary> made;
  auto base = [&]() -> const FeedbackSummary& {
    if (!made) made = summary(r, force);
    return *made;
  };
  const uint64_t since = now - s.last_feedback_ns;
  const bool due = force ? since >= t.idle_feedback_ns : since >= r.feedback_interval_us() * 1000;
  if (due) {
    // The head NAK a feedback frame carries keeps the NAK spacing too.
    FeedbackSummary feedback = base();
    if (feedback.nak_block && !nak_now(r.next_block())) {
      feedback.nak_block.reset();
      feedback.missing = 0;
    }
    if (auto sent = tick(s, feedback); !sent) failure.emplace(std::move(sent.error()));
    s.last_feedback_ns = now;
  }
  // Every block the session lacks is asked for, each once per spacing,
  // whatever the poll rate: one never seen below the highest seen, the
  // next one to come, and one held in part that has taken no shard for a
  // spacing (the rest of a block just begun is still on its way).
  for (const NakEntry& e : nak_list(r, config_.limits.nak_list, now, spacing)) {
    if (e.missing == 0 || !nak_now(e.block)) continue;
    FeedbackSummary nak = base();
    nak.nak_block = static_cast<uint32_t>(e.block);
    nak.missing = e.missing;
    ++counters_.naks_sent;
    if (auto sent = tick(s, nak); !sent && !failure) failure.emplace(std::move(sent.error()));
  }
  if (s.last_nak_ns.size() > 2 * config_.limits.nak_list)
    std::erase_if(s.last_nak_ns, [&](const auto& kv) { return kv.first < r.next_block(); });
  // The head of line: a block missing this long, whose sender has gone
  // quiet (one that speaks is asked for it all along), is given up, and
  // that is said.
  if (r.next_block() != s.watch_block) {
    s.watch_block = r.next_block();
    s.watch_since_ns = now;
  } else if (now - s.watch_since_ns > t.head_skip_ns && !r.blocks().empty() &&
             now - s.last_heard_ns >= t.spent_silence_ns) {
    const uint64_t head = r.next_block();
    items_.clear();
    r.skip_head(items_);
    ++counters_.heads_skipped;
    say("quenzal: RS session " + std::to_string(s.tag) + " gave up block " +
        std::to_string(static_cast<uint32_t>(head)) + ", missing for " +
        std::to_string((now - s.watch_since_ns) / 1'000'000'000) +
        " s with its sender silent - the items of that block are lost, the " + std::to_string(items_.size()) +
        " item(s) after it are delivered");
    for (Item& item : items_) out.push_back(BridgeItem{s.tag, std::move(item), *s.address});
    s.watch_block = r.next_block();
    s.watch_since_ns = now;
  }
  if (failure) return err(std::move(*failure));
  return Unit{};
}

FeedbackSummary UdpBridge::summary(const BlockReceiver& r, bool force) const {
  FeedbackSummary f;
  const uint64_t c = r.next_block();
  f.acked_below = static_cast<uint32_t>(c);
  if (force || c < r.highest_seen()) {
    if (const auto missing = missing_of(r, c)) {
      f.nak_block = static_cast<uint32_t>(c);
      f.missing = *missing;
    }
  }
  // Loss: the decayed share, in 255ths.
  const uint64_t total = r.decayed_total();
  f.path[0] = total == 0 ? 0 : static_cast<uint8_t>(std::min<uint64_t>(255, saturating_mul(r.decayed_lost(), 255) / total));
  // Burstiness: the jitter over the spacing, or the mean loss run over 16.
  const sensors::TimingState& timing = r.timing();
  double u = std::clamp(timing.jitter / std::max(timing.spacing, 1.0), 0.0, 1.0);
  if (const auto run = sensors::LossBursts::mean_run_length(r.loss_runs())) u = std::min(1.0, *run / 16.0);
  f.path[1] = static_cast<uint8_t>(std::min(255.0, u * 255.0));
  // Delay trend, free of the clocks' skew.
  const double slope = sensors::Timing::trend_debiased(timing);
  f.path[2] = slope > 0.02 ? 2 : slope < -0.02 ? 0 : 1;
  // Loss kind.
  const sensors::LossKindState& kind = r.loss_kind();
  const double share = kind.congestion_share;
  f.path[3] = kind.classified == 0 ? 0 : share < 0.25 ? 1 : share > 0.75 ? 2 : 3;
  return f;
}

std::vector<NakEntry> UdpBridge::nak_list(const BlockReceiver& r, size_t limit, uint64_t now, uint64_t wait) const {
  std::vector<NakEntry> list;
  const uint64_t top = std::max(r.next_block(), r.highest_seen());
  for (uint64_t b = r.next_block(); b <= top && list.size() < limit; ++b) {
    auto it = r.blocks().find(b);
    if (it != r.blocks().end() && !it->second.decoded && now - it->second.last_ns < wait) continue;
    if (const auto missing = missing_of(r, b)) list.push_back({b, *missing});
  }
  return list;
}

Result<Unit, IoFailure> UdpBridge::tick(BridgeSession& s, const FeedbackSummary& summary) {
  BlockReceiver& r = s.receiver;
  const uint64_t now = config_.clock.now();
  if (now - s.last_rate_ns >= config_.timings.rate_interval_ns) {
    const double seconds = static_cast<double>(now - s.last_rate_ns) / 1e9;
    sensors::Forecast::observe(s.rate, r.take_bytes_received(), seconds);
    s.last_rate_ns = now;
  }
  r.count_feedback();
  ControlFrame f;
  f.acked_below = summary.acked_below;
  if (summary.nak_block) f.nak = ControlNak{*summary.nak_block, summary.missing};
  f.path_summary = summary.path;
  if (config_.mtu) {
    if (const uint32_t mtu = config_.mtu(); mtu != 0) f.path_mtu = static_cast<uint16_t>(std::min<uint32_t>(mtu, 65535));
  }
  f.frame_counts = FrameCounts{r.feedback_sent(), r.control_received()};
  if (r.capacity_kbps() != 0) f.bandwidth = Bandwidth{r.available_kbps(), r.capacity_kbps()};
  if (const auto rate = static_cast<uint64_t>(sensors::Forecast::next_rate(s.rate) / 1000.0); rate != 0)
    f.receive_rate = rate;
  if (const auto beat = sensors::Periodicity::estimate_period(r.periodicity())) {
    const auto next = sensors::Periodicity::seconds_to_next(r.periodicity());
    f.periodicity = PeriodicityRecord{static_cast<uint64_t>(std::llround(beat->period_seconds * 10)),
                                      next ? static_cast<uint64_t>(std::llround(*next * 10)) : 0,
                                      static_cast<uint8_t>(std::min(255.0, std::clamp(beat->strength, 0.0, 1.0) * 255))};
  }
  if (r.tag()) f.session_tag = *r.tag();
  return send_feedback(s, f.encode());
}

Result<Unit, IoFailure> UdpBridge::send_feedback(BridgeSession& s, std::span<const uint8_t> datagram) {
  Result<size_t, IoFailure> sent = datagram.size() >= platform::kMaxDatagramSend
                                       ? Result<size_t, IoFailure>(err(IoFailure::os(EMSGSIZE)))
                                       : socket_.send_to(datagram, *s.address);
  if (sent) {
    ++counters_.feedback_sent;
    return Unit{};
  }
  ++counters_.feedback_failures;
  if (!s.feedback_failed) {
    s.feedback_failed = true;
    say("quenzal: feedback to " + s.address->display() + " could not be sent: " + sent.error().display() +
        " - the peer will not learn what this receiver is missing");
  }
  return err(std::move(sent.error()));
}

// ================================================================ with its link end

Result<BlockBridgeEnd, IoFailure> BlockBridgeEnd::open(BridgeConfig config, const std::string& host, uint16_t port,
                                                       DemuxConfig demux) {
  demux.role = DemuxRole::Receiver;
  if (!demux.say) demux.say = config.say;
  auto started = DemuxEnd::bind(host, port, std::move(demux));
  if (!started) return err(std::move(started.error()));
  BlockBridgeEnd e;
  e.end = std::move(started.value());
  e.bridge = std::make_unique<UdpBridge>(e.end->socket(DemuxQueue::Block, false), std::move(config));
  return e;
}

}  // namespace qz::link

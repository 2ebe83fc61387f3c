#include "shared/link/rlc_sender.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "shared/link/formats.h"
#include "shared/link/sequence.h"

namespace qz::link {

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr size_t kFeedbackBytes = 256;
constexpr size_t kResendOldest = 8;
constexpr size_t kResendInBulk = 1024;                 // held symbols sent again in one pass, at most
constexpr uint64_t kHeardLatelyNs = 2'000'000'000;     // feedback this recent: the receiver answers
constexpr uint8_t kUnaskedDoublings = 3;               // a NACKed symbol's tail resends: hold-off x 1, 2, 4, 8

uint64_t clamp_ns(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(std::max(v, lo), hi); }

bool is_quiet_end(IoErrorKind k) {
  return k == IoErrorKind::WouldBlock || k == IoErrorKind::TimedOut || k == IoErrorKind::ConnectionReset;
}

}  // namespace

// ================================================================ levels

// In single precision throughout, as the observation is: 1 / 0.2f is 5
// there, where a double quotient falls just short and floors a step lower.
RlcLevels rlc_levels_for(const LevelObservation& o, float factor) noexcept {
  if (o.loss <= 0 && o.burstiness <= 0 && o.delay_trend <= 0.02f && o.radio_share < 0.02f &&
      o.path_change < 0.02f && o.marks < 0.02f && o.feedback_loss < 0.02f && o.headroom_steps == 0)
    return RlcLevels{8, 16, 15, 0};
  float step = std::floor(1.0f / (std::max(factor, 1.0f) * std::max(o.loss, 0.001f)) - 1.0f);
  if (step < 2) step = 1;
  step = std::min(step, 16.0f);
  float win = std::max(std::ceil(1.5f * step * std::max(16.0f * o.burstiness, 1.0f)), 2.0f * step);
  win = std::clamp(win, 8.0f, 64.0f);
  float dt = std::round(15.0f * std::min(std::max(0.5f + o.burstiness / 2.0f, 0.0f), 1.0f));
  dt = std::clamp(dt, 4.0f, 15.0f);
  return RlcLevels{static_cast<uint16_t>(win), static_cast<uint16_t>(step), static_cast<uint8_t>(dt), 1};
}

RlcLevels RlcLevelPolicy::decide(const LevelObservation& o) noexcept {
  const float x = std::min(0.8f * std::max(rtt_ms, 0.0f) + 1.4f, 2.8f);
  RlcLevels n = rlc_levels_for(o, x);
  if (step_cap != 0) {
    n.step = std::min(n.step, step_cap);
    n.win = std::max(n.win, window_floor);
  } else if (n.coding == 0) {
    if (current.coding == 0 && current.win == n.win && current.step == n.step && current.dt == n.dt) {
      run = 0;
      return current;
    }
    if (++run >= run_to_stop) {
      current = n;
      run = 0;
    }
    return current;
  }
  if (current.coding == 0 || n.step < current.step || n.win > current.win || n.dt > current.dt) {
    current = RlcLevels{std::max(n.win, current.win), std::min(n.step, current.step), std::max(n.dt, current.dt), 1};
    run = 0;
    return current;
  }
  const RlcLevels wanted{n.win, n.step, n.dt, 1};
  if (wanted == current) {
    run = 0;
  } else if (++run >= run_to_lower) {
    current = wanted;
    run = 0;
  }
  return current;
}

// ================================================================ send_paced

Result<Unit, IoFailure> send_paced(DemuxSocket& socket, std::span<const uint8_t> datagram, const SocketAddress* to,
                                   uint64_t limit_ns) {
  const uint64_t start = platform::monotonic_ns();
  uint64_t backoff = 20'000;
  for (;;) {
    auto sent = to ? socket.send_to(datagram, *to) : socket.send(datagram);
    if (sent) return Unit{};
    if (sent.error().kind() != IoErrorKind::WouldBlock) return err(std::move(sent.error()));
    if (platform::monotonic_ns() - start > limit_ns) return err(std::move(sent.error()));
    platform::sleep_ns(backoff);
    backoff = std::min<uint64_t>(backoff * 2, 1'000'000);
  }
}

// ================================================================ the sender

RlcSender::RlcSender(DemuxSocket socket, RlcSenderConfig config)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      symbol_bytes_(symbol_size(config_.max_item_size)),
      encoder_(symbol_bytes_),
      start_ns_(platform::monotonic_ns()),
      last_ack_ns_(start_ns_),
      last_tail_ns_(start_ns_) {
  policy_.current = config_.levels;
  policy_.step_cap = config_.step_cap;
  encoder_.window_limit = config_.levels.win;
  encoder_.step = config_.levels.step;
  encoder_.density = config_.levels.dt;
  encoder_.coding = config_.levels.coding != 0;
  reset_to(config_.start_sequence);
}

void RlcSender::say(const std::string& line) const {
  if (config_.say) config_.say(line);
  else write_error_line(line);
}

RlcLevels RlcSender::levels() const noexcept {
  return RlcLevels{encoder_.window_limit, encoder_.step, encoder_.density, static_cast<uint8_t>(encoder_.coding)};
}

std::optional<uint64_t> RlcSender::min_rtt_us() const noexcept {
  if (min_rtt_us_ == UINT64_MAX) return std::nullopt;
  return min_rtt_us_;
}

RlcSender::Retained* RlcSender::servable(uint64_t sequence) noexcept {
  if (sequence < base_ || sequence - base_ >= retention_.size()) return nullptr;
  Retained& r = retention_[static_cast<size_t>(sequence - base_)];
  return r.symbol.empty() ? nullptr : &r;
}

RlcSender::Retained* RlcSender::entry(uint64_t sequence) noexcept {
  Retained* r = servable(sequence);
  return r != nullptr && r->held ? r : nullptr;
}

bool RlcSender::is_retained(uint64_t sequence) const noexcept {
  return const_cast<RlcSender*>(this)->entry(sequence) != nullptr;
}

void RlcSender::release(Retained& r) noexcept {
  if (!r.held) return;
  r.held = false;
  --held_;
}

void RlcSender::reset_to(uint64_t sequence) {
  encoder_.restart_at(sequence);
  ack_point_ = sequence;
  base_ = sequence;
  retention_.clear();
  held_ = 0;
}

uint64_t rlc_holdoff_ns(std::optional<uint64_t> min_rtt_us, const RlcSenderTimings& t) noexcept {
  if (!min_rtt_us) return t.holdoff_without_rtt_ns;
  return 6 * clamp_ns(*min_rtt_us * 1000, t.holdoff_floor_ns, t.holdoff_ceiling_ns) / 5;
}

uint64_t rlc_tail_ns(std::optional<uint64_t> min_rtt_us, const RlcSenderTimings& t) noexcept {
  if (!min_rtt_us) return t.tail_without_rtt_ns;
  return std::max(t.tail_floor_ns, 3 * clamp_ns(*min_rtt_us * 1000, kMs, 100 * kMs));
}

Result<Unit, IoFailure> RlcSender::send_source(uint64_t sequence, std::span<const uint8_t> symbol) {
  const uint64_t now = platform::monotonic_ns();
  const uint64_t micros = now > start_ns_ ? (now - start_ns_) / 1000 : 0;
  frame_.resize(kSourceHeaderBytes + symbol.size() + kHeldFromBytes);
  frame_[0] = kSourceType;
  put_le<uint64_t>(frame_.data() + 1, config_.session_id);
  put_le<uint32_t>(frame_.data() + 9, wire_sequence(sequence));
  put_le<uint32_t>(frame_.data() + 13, static_cast<uint32_t>(micros));
  std::memcpy(frame_.data() + kSourceHeaderBytes, symbol.data(), symbol.size());
  // Everything from the acknowledgement point on is held.
  put_le<uint32_t>(frame_.data() + kSourceHeaderBytes + symbol.size(), wire_sequence(ack_point_));
  return send_paced(socket_, frame_, nullptr, config_.timings.paced_limit_ns);
}

Result<bool, IoFailure> RlcSender::try_send_symbol(std::span<const uint8_t> item) {
  if (held_ < config_.window) {
    auto sent = send_symbol(item);
    if (!sent) return err(std::move(sent.error()));
    return true;
  }
  auto fed = read_feedback();
  if (!fed) return err(std::move(fed.error()));
  return false;
}

Result<Unit, IoFailure> RlcSender::send_symbol(std::span<const uint8_t> item) {
  if (symbol_bytes_ < item.size() + kSymbolLengthBytes) {
    return err(IoFailure::message(IoErrorKind::InvalidInput,
                                  "an item of " + std::to_string(item.size()) + " bytes does not fit a symbol of " +
                                      std::to_string(symbol_bytes_) + ", which holds a 2 byte length prefix as well"));
  }
  symbol_.assign(symbol_bytes_, 0);
  write_symbol(symbol_, item);
  const EncodedSource e = encoder_.add_source(symbol_);
  const uint64_t sequence = e.sequence;
  // Retain: the entry of `sequence` sits at the back of the retention.
  while (base_ + retention_.size() <= sequence) retention_.emplace_back();
  Retained& r = retention_[static_cast<size_t>(sequence - base_)];
  if (!r.held) ++held_;
  r.held = true;
  r.nacked = false;
  r.unasked = 0;
  r.symbol = symbol_;
  const uint64_t now = platform::monotonic_ns();
  if (!rtt_probe_) rtt_probe_ = std::pair{sequence, now};
  auto sent = send_source(sequence, symbol_);
  if (!sent) return sent;
  if (!first_send_ns_) first_send_ns_ = now;
  r.ever_sent = true;
  r.sent_ns = platform::monotonic_ns();
  if (e.repair) {
    const RepairSymbol& rs = *e.repair;
    std::vector<uint8_t> repair = build_repair(config_.session_id, rs.repair_index, wire_sequence(rs.first),
                                               rs.window, rs.flags & 15, rs.payload);
    auto out = send_paced(socket_, repair, nullptr, config_.timings.paced_limit_ns);
    if (!out) return out;
  }
  return read_feedback();
}

Result<Unit, IoFailure> RlcSender::send_blocking(std::span<const uint8_t> item) {
  const uint64_t start = platform::monotonic_ns();
  for (;;) {
    if (held_ < config_.window) return send_symbol(item);
    auto fed = read_feedback();
    if (!fed) return fed;
    if (held_ < config_.window) continue;
    if (platform::monotonic_ns() - start > config_.timings.room_limit_ns) return send_symbol(item);
    platform::sleep_ns(config_.timings.room_pause_ns);
  }
}

Result<bool, IoFailure> RlcSender::retransmit(uint64_t sequence) {
  Retained* r = servable(sequence);
  if (r == nullptr) return false;
  const uint64_t now = platform::monotonic_ns();
  if (r->ever_sent && now - r->sent_ns < rlc_holdoff_ns(min_rtt_us(), config_.timings)) return false;
  auto sent = send_source(sequence, r->symbol);
  if (!sent) return err(std::move(sent.error()));
  r = servable(sequence);
  r->ever_sent = true;
  r->sent_ns = platform::monotonic_ns();
  return true;
}

Result<Unit, IoFailure> RlcSender::resend_oldest() { return resend_held(kResendOldest, Pick::Any); }

// The `count` oldest held symbols, and the newest: a receiver that lost the
// end of what was sent (the last items before a pause, or all of it) learns
// from it how far the stream goes, and asks for every gap below it at once.
Result<Unit, IoFailure> RlcSender::resend_held(size_t count, Pick pick) {
  auto due = [&](const Retained& r) {
    if (!r.held) return false;
    switch (pick) {
      case Pick::Any:
        return true;
      case Pick::Answered:
        // The receiver has spoken since it last went: one that polls
        // seldom has not read it yet otherwise.
        return !r.ever_sent || (last_heard_ns_ && r.sent_ns < *last_heard_ns_);
      case Pick::Nacked:
        // Each such resend waits twice as long as the one before it (a
        // narrow path may still hold the last), until a NACK names it again.
        return r.nacked && (!r.ever_sent || platform::monotonic_ns() - r.sent_ns >=
                                                 rlc_holdoff_ns(min_rtt_us(), config_.timings) << r.unasked);
    }
    return false;
  };
  constexpr size_t kNone = SIZE_MAX;
  size_t resent = 0;
  size_t newest = kNone;
  for (size_t i = retention_.size(); i-- > 0;)
    if (retention_[i].held) {
      if (due(retention_[i])) newest = i;
      break;
    }
  for (size_t i = 0; i < retention_.size() && resent < count; ++i) {
    if (!due(retention_[i])) continue;
    ++resent;
    if (i == newest) newest = kNone;
    if (pick == Pick::Nacked && retention_[i].unasked < kUnaskedDoublings) ++retention_[i].unasked;
    auto r = retransmit(base_ + i);
    if (!r) return err(std::move(r.error()));
  }
  if (newest != kNone) {
    auto r = retransmit(base_ + newest);
    if (!r) return err(std::move(r.error()));
  }
  return Unit{};
}

void RlcSender::on_ack(const AckFrame& ack, uint64_t now) {
  // The receiver may still be acknowledging an ended link's stream to this
  // address, and the path may hold such an ACK back; taken, it would
  // release symbols the receiver never had. An ACK that names its link says
  // whose it is. One that names none: the receiver probes a link before it
  // serves it, so one before the probe, or one of sequences not yet sent,
  // is another link's.
  if (ack.session) {
    if (*ack.session != config_.session_id) return;
  } else if (config_.wait_for_probe && !probed_) {
    if (!first_send_ns_ || now - *first_send_ns_ < config_.timings.probe_wait_ns) return;
    probed_ = true;  // the probe was displaced; the ended link has long been told apart
  }
  const uint64_t next = encoder_.next_sequence();
  const uint64_t a = extend_sequence(next, ack.next);
  if (a > next) return;
  reproof_ns_.reset();  // the receiver knows this link
  if (rtt_probe_ && rtt_probe_->first < a) {
    const uint64_t sample = (now - rtt_probe_->second) / 1000;
    min_rtt_us_ = std::min(min_rtt_us_, sample);
    rtt_probe_.reset();
  }
  if (a > ack_point_) {
    ack_point_ = a;
    encoder_.drop_below(a);
    while (!retention_.empty() && base_ < a) {
      release(retention_.front());
      retention_.pop_front();
      ++base_;
    }
    if (retention_.empty()) base_ = std::max(base_, a);
    last_ack_ns_ = now;
  }
  if (ack.bitmap) {
    for (unsigned k = 0; k < 64; ++k) {
      if (!((*ack.bitmap >> k) & 1)) continue;
      const uint64_t s = a + k + 1;
      if (s >= next) break;  // nothing at or past the next sequence was sent
      if (Retained* r = entry(s)) release(*r);
    }
  }
}

void RlcSender::on_report(const ReceiverReport& report) {
  LevelObservation o;
  o.loss = static_cast<float>(report.loss) / 255.0f;
  o.burstiness = static_cast<float>(report.burstiness) / 255.0f;
  o.congestion_share = static_cast<float>(report.congestion) / 255.0f;
  if (min_rtt_us_ != UINT64_MAX) policy_.rtt_ms = std::max(static_cast<float>(min_rtt_us_) / 1000.0f, 0.0f);
  const RlcLevels n = policy_.decide(o);
  if (n == levels()) return;
  encoder_.window_limit = std::max<uint16_t>(n.win, 1);
  encoder_.step = std::max<uint16_t>(n.step, 1);
  encoder_.density = std::min<uint8_t>(n.dt, 15);
  encoder_.coding = n.coding != 0;
  encoder_.trim_to(encoder_.window_limit);
  if (config_.debug) {
    char line[160];
    std::snprintf(line, sizeof line, "FECDEC loss=%.3f burst=%.3f cong=%.3f -> win=%u step=%u dt=%u coding=%s",
                  static_cast<double>(o.loss), static_cast<double>(o.burstiness),
                  static_cast<double>(o.congestion_share), encoder_.window_limit, encoder_.step,
                  static_cast<unsigned>(encoder_.density), encoder_.coding ? "true" : "false");
    say(line);
  }
}

Result<Unit, IoFailure> RlcSender::read_feedback() {
  uint8_t buf[kFeedbackBytes];
  for (;;) {
    auto got = socket_.recv_from(std::span<uint8_t>(buf, sizeof buf));
    if (!got) {
      if (!is_quiet_end(got.error().kind())) return err(std::move(got.error()));
      break;
    }
    const size_t n = got.value().length;
    // Feedback counts only from the peer the items go to.
    if (n == 0 || !(got.value().from == config_.peer)) continue;
    const ByteView d(buf, n);
    const uint64_t now = platform::monotonic_ns();
    if (buf[0] == kNackType || buf[0] == kAckType || buf[0] == kReportType) last_heard_ns_ = now;
    switch (buf[0]) {
      case kNackType: {
        auto listed = parse_nack(d);
        if (!listed) break;
        for (uint32_t wire : *listed) {
          const uint64_t s = extend_sequence(encoder_.next_sequence(), wire);
          if (Retained* named = servable(s)) {
            named->nacked = true;
            named->unasked = 0;
          }
          auto r = retransmit(s);
          if (!r) return err(std::move(r.error()));
        }
        break;
      }
      case kAckType:
        if (auto ack = parse_ack(d)) on_ack(*ack, now);
        break;
      case kReportType:
        if (auto report = parse_report(d)) on_report(*report);
        break;
      case kProbeType:
        // The reader has answered it and passes on only the receiver's
        // probes of this link: everything after it comes from a receiver
        // that knows this link.
        if (auto probe = parse_probe(d, kProbeType); probe && probe->session == config_.session_id) {
          probed_ = true;
          if (held_ != 0 && !reproof_ns_) reproof_ns_ = now;
        }
        break;
      default:
        break;
    }
  }
  return tail_rule(platform::monotonic_ns());
}

Result<Unit, IoFailure> RlcSender::tail_rule(uint64_t now) {
  if (held_ == 0) {
    reproof_ns_.reset();
    return Unit{};
  }
  if (reproof_ns_) {
    // Two round trips (held to 1..100 ms), at least the floor: the ACK of
    // a receiver that knows the link comes right behind its probe.
    const uint64_t rtt = min_rtt_us_ == UINT64_MAX ? 0 : clamp_ns(min_rtt_us_ * 1000, kMs, 100 * kMs);
    if (now - *reproof_ns_ >= std::max(config_.timings.reproof_floor_ns, 2 * rtt)) {
      const uint64_t probed = *reproof_ns_;
      reproof_ns_.reset();
      return resend_unheard(probed, now);
    }
  }
  const uint64_t tail = rlc_tail_ns(min_rtt_us(), config_.timings);
  if (now - last_ack_ns_ < tail || now - last_tail_ns_ < tail) return Unit{};
  last_tail_ns_ = now;
  if (auto sent = resend_oldest(); !sent) return sent;
  // What the receiver asked for and has not acknowledged since goes again
  // too: a receiver that polls seldom asks only at its polls, and a resend
  // lost on the path would otherwise wait for the next.
  return resend_held(kResendInBulk, Pick::Nacked);
}

Result<Unit, IoFailure> RlcSender::resend_unheard(uint64_t probed_ns, uint64_t now) {
  for (Retained& r : retention_)
    if (r.ever_sent && r.sent_ns < probed_ns) r.ever_sent = false;
  last_tail_ns_ = now;
  if (auto sent = resend_held(kResendInBulk, Pick::Any); !sent) return sent;
  // A round trip measured across the admission would count its wait: the
  // next sample is taken from the oldest, sent again just now.
  if (rtt_probe_ && rtt_probe_->second < probed_ns) {
    rtt_probe_.reset();
    for (size_t i = 0; i < retention_.size(); ++i) {
      if (!retention_[i].held) continue;
      rtt_probe_ = std::pair{base_ + i, now};
      break;
    }
  }
  return Unit{};
}

bool RlcSender::heard_lately(uint64_t now) const noexcept {
  return last_heard_ns_ && now - *last_heard_ns_ <= kHeardLatelyNs;
}

Result<bool, IoFailure> RlcSender::wait_acked(uint64_t target, uint64_t limit_ns,
                                              const std::function<void()>& waiting) {
  const uint64_t start = platform::monotonic_ns();
  uint64_t last_resend = start;
  while (ack_point_ < target) {
    const uint64_t now = platform::monotonic_ns();
    if (now - start > limit_ns) return false;
    auto fed = read_feedback();
    if (!fed) return err(std::move(fed.error()));
    // No sample yet counts as the ceiling.
    const uint64_t rtt = min_rtt_us_ == UINT64_MAX ? 100 * kMs : clamp_ns(min_rtt_us_ * 1000, kMs, 100 * kMs);
    const uint64_t spacing = std::max(config_.timings.acked_resend_floor_ns, 2 * rtt);
    const uint64_t at = platform::monotonic_ns();
    if (at - last_resend >= spacing) {
      // A receiver that answers but acknowledges nothing more may lack any
      // of it (its polls come seldom, or it dropped what came before it
      // knew the link): everything held goes again, each symbol no more
      // often than its hold-off and only once the receiver has spoken since
      // its last send. Otherwise the oldest and the newest.
      const bool bulk = heard_lately(at) && at - last_ack_ns_ >= spacing;
      auto r = resend_held(bulk ? kResendInBulk : kResendOldest, bulk ? Pick::Answered : Pick::Any);
      if (!r) return err(std::move(r.error()));
      last_resend = platform::monotonic_ns();
    }
    if (waiting) waiting();
    platform::sleep_ns(kMs);
  }
  return true;
}

}  // namespace qz::link

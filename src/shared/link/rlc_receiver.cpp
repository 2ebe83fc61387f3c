#include "shared/link/rlc_receiver.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "shared/link/formats.h"
#include "shared/link/rlc_sender.h"
#include "shared/link/sequence.h"

namespace qz::link {

namespace {

constexpr size_t kExtraBufferBytes = 64;
constexpr int kResetsPerDrive = 64;
constexpr size_t kPairSamples = 512;
constexpr double kPairFloorUs = 12.0;
constexpr size_t kLossWindow = 1024;
constexpr size_t kNackScan = 1024;
constexpr size_t kNackListed = 16;        // named in every round
constexpr double kRelistUs = 20'000.0;    // the rest named again no sooner, doubling each time
constexpr uint32_t kRelistDoublings = 4;  // ... up to 320 ms
constexpr size_t kNackEntries = 57;       // per NACK: 229 bytes, as a head NACK's longest
constexpr uint64_t kMaxHeadSpan = 55;
constexpr size_t kDebugGaps = 4000;
constexpr double kShareGain = 0.125;
constexpr double kWaitFloorUs = 1000.0;
constexpr double kWaitCeilingUs = 50000.0;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// x * 255, rounded half away from zero, as a byte.
uint8_t byte_of(double share) {
  return static_cast<uint8_t>(std::round(std::clamp(share, 0.0, 1.0) * 255.0));
}

// May `n` more bytes go to an address that sent `in` and was sent `out`?
// An unproven address gets at most `factor` times what it sent.
bool within_reply_budget(uint64_t in, uint64_t out, uint64_t n, uint64_t factor) {
  const uint64_t budget = in > UINT64_MAX / factor ? UINT64_MAX : in * factor;
  return budget >= saturating_add(out, n);
}

// The shortest text that reads back as `v`, without an exponent: "118",
// "117.76".
std::string shortest(double v) {
  char buf[400];
  auto done = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, done.ptr);
}

uint64_t random_nonce() {
  uint64_t v = 0;
  if (!platform::random_bytes(&v, sizeof v)) fault("no random bytes for a probe nonce");
  return v;
}

}  // namespace

uint8_t report_loss_byte(uint32_t lost, size_t outcomes) noexcept {
  return byte_of(std::min(1.0, lost / static_cast<double>(std::max<size_t>(256, outcomes))));
}

uint16_t report_capacity(std::vector<double> gaps_us, size_t symbol_bytes, double* exact) {
  if (exact != nullptr) *exact = 0;
  if (gaps_us.size() < 32) return 0;
  std::sort(gaps_us.begin(), gaps_us.end());
  const size_t at = std::min(gaps_us.size() - 1, gaps_us.size() * 25 / 100);
  const double capacity = static_cast<double>((symbol_bytes + 70) * 8) / std::max(gaps_us[at], kPairFloorUs);
  if (exact != nullptr) *exact = capacity;
  return static_cast<uint16_t>(std::min(std::round(capacity), 65535.0));
}

// ================================================================ session

RlcSession::RlcSession(uint64_t session_id, size_t s, size_t max_rows, uint64_t now_ns)
    : id(session_id),
      symbol_bytes(s),
      last_heard_ns(now_ns),
      smallest_gap_us(std::numeric_limits<double>::infinity()),
      decoder(s, max_rows),
      last_nack_ns(now_ns),
      last_ack_ns(now_ns),
      last_report_ns(now_ns) {}

double RlcSession::wait_time_us() const noexcept {
  if (delay.recent_delays.size() < 2) return kWaitFloorUs;
  return std::clamp(2.0 * sensors::LossKind::delay_spread(delay), kWaitFloorUs, kWaitCeilingUs);
}

// ================================================================ receiver

RlcReceiver::RlcReceiver(DemuxSocket socket, RlcReceiverConfig config)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      symbol_bytes_(symbol_size(config_.max_item_size)),
      start_ns_(platform::monotonic_ns()),
      buffer_(symbol_bytes_ + kExtraBufferBytes) {}

RlcReceiver::~RlcReceiver() = default;

void RlcReceiver::say(const std::string& line) const {
  if (config_.say) config_.say(line);
  else write_error_line(line);
}

uint64_t RlcReceiver::new_nonce() { return random_nonce(); }

const RlcSession* RlcReceiver::session(uint64_t id) const noexcept {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void RlcReceiver::install_socket(DemuxSocket socket) { socket_ = std::move(socket); }

void RlcReceiver::rebase(uint64_t id, uint64_t point) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  RlcSession& s = *it->second;
  if (point >= s.next_expected) {
    // Frames of the link's new run that came while it was on the other
    // code wait in the decoder: they are its items from the point on.
    start_at(s, point);
    return;
  }
  s.head = RlcSession::Head::Resolved;
  s.next_expected = point;
  s.highest = point;
  s.decoder.reset(point);
  s.missing.erase(s.missing.begin(), s.missing.lower_bound(point));
  std::erase_if(s.received, [&](uint64_t q) { return q < point; });
  std::erase_if(s.recovered, [&](uint64_t q) { return q < point; });
  std::erase_if(s.nacked, [&](uint64_t q) { return q < point; });
  std::erase_if(s.log, [&](const RlcSession::Delivery& d) { return d.sequence < point; });
}

bool RlcReceiver::spent(const RlcSession& s) noexcept {
  // What waits from a new address is undelivered too.
  if (s.challenge && !s.challenge->held.empty()) return false;
  if (s.head == RlcSession::Head::Resolved) return s.highest < s.next_expected;
  return !s.seen_source;  // nothing came to deliver
}

bool RlcReceiver::replaceable(const RlcSession& s, uint64_t now) const noexcept {
  const uint64_t silent = now > s.last_heard_ns ? now - s.last_heard_ns : 0;
  const RlcReceiverTimings& t = config_.timings;
  return silent >= t.session_silence_ns || (silent >= t.spent_silence_ns && spent(s));
}

bool RlcReceiver::has_place(const SocketAddress& from, uint64_t now) const noexcept {
  if (sessions_.size() < config_.limits.sessions) return true;
  // A session at the address ends when the new link is proved there.
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& kv) { return kv.second->peer == from || replaceable(*kv.second, now); });
}

void RlcReceiver::retire(const RlcSession& s) {
  if (config_.limits.retired == 0) return;
  Retired r;
  r.last_heard_ns = s.last_heard_ns;
  if (s.head == RlcSession::Head::Resolved) r.next_expected = s.next_expected;
  retired_[s.id] = r;
  std::erase(retired_order_, s.id);
  retired_order_.push_back(s.id);
  while (retired_order_.size() > config_.limits.retired) {
    retired_.erase(retired_order_.front());
    retired_order_.pop_front();
  }
}

RlcSession* RlcReceiver::admit(uint64_t id, uint64_t now) {
  if (sessions_.size() >= config_.limits.sessions) {
    auto quiet = order_.end();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      const RlcSession& other = *sessions_.at(*it);
      if (!replaceable(other, now)) continue;
      if (quiet == order_.end() || other.last_heard_ns < sessions_.at(*quiet)->last_heard_ns) quiet = it;
    }
    if (quiet == order_.end()) {
      ++refused_;
      return nullptr;
    }
    retire(*sessions_.at(*quiet));
    sessions_.erase(*quiet);
    order_.erase(quiet);
  }
  auto made = std::make_unique<RlcSession>(id, symbol_bytes_, config_.limits.decoder_rows, now);
  RlcSession* s = made.get();
  sessions_.emplace(id, std::move(made));
  order_.push_back(id);
  if (auto back = retired_.find(id); back != retired_.end()) {
    // A link that had a place before: what it had delivered is not
    // delivered again, though its sender, which may not have heard of it,
    // sends it again.
    if (back->second.next_expected) start_at(*s, *back->second.next_expected);
    retired_.erase(back);
    std::erase(retired_order_, id);
  }
  return s;
}

void RlcReceiver::end_others_at(uint64_t id, const SocketAddress& address) {
  std::erase_if(order_, [&](uint64_t other) {
    if (other == id || !(sessions_.at(other)->peer == address)) return false;
    sessions_.erase(other);
    if (ended_.size() >= config_.limits.ended) ended_.pop_front();
    ended_.push_back(other);
    return true;
  });
}

bool RlcReceiver::ended(uint64_t id) const { return std::find(ended_.begin(), ended_.end(), id) != ended_.end(); }

std::optional<uint64_t> RlcReceiver::last_heard(uint64_t id) const noexcept {
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second->last_heard_ns;
  if (auto it = retired_.find(id); it != retired_.end()) return it->second.last_heard_ns;
  return std::nullopt;
}

bool RlcReceiver::displaced(const RlcSession& s) const noexcept {
  return s.displaced_ns && s.last_heard_ns <= *s.displaced_ns + config_.timings.probe_lifetime_ns;
}

void RlcReceiver::start_at(RlcSession& s, uint64_t at) {
  s.head = RlcSession::Head::Resolved;
  s.next_expected = at;
  s.next_at_last_report = std::max(s.next_at_last_report, at);
  s.highest = std::max(s.highest, at);
  s.decoder.prune(at);
  std::erase_if(s.received, [&](uint64_t q) { return q < at; });
  std::erase_if(s.recovered, [&](uint64_t q) { return q < at; });
  std::erase_if(s.nacked, [&](uint64_t q) { return q < at; });
  s.missing.erase(s.missing.begin(), s.missing.lower_bound(at));
}

std::optional<uint64_t> RlcReceiver::last_heard_at(const SocketAddress& address) const noexcept {
  std::optional<uint64_t> latest;
  for (const auto& [id, s] : sessions_)
    if (s->peer == address) latest = std::max(latest.value_or(0), s->last_heard_ns);
  return latest;
}

bool RlcReceiver::is_validated(const SocketAddress& address) const {
  for (const auto& [id, s] : sessions_)
    if (s->validated && s->peer && *s->peer == address) return true;
  return false;
}

Result<std::vector<DeliveredItem>, IoFailure> RlcReceiver::drive_link(const SessionFilter& serves, bool may_sleep) {
  std::vector<DeliveredItem> out;
  bool touched = false;
  // Phase 1: drain the sliding queue.
  int resets = 0;
  for (;;) {
    auto got = socket_.recv(buffer_);
    if (!got) {
      const IoErrorKind k = got.error().kind();
      if (k == IoErrorKind::WouldBlock || k == IoErrorKind::TimedOut) break;
      if (k == IoErrorKind::ConnectionReset) {
        if (++resets >= kResetsPerDrive) break;
        continue;
      }
      return err(std::move(got.error()));
    }
    const size_t n = got.value().length;
    if (n == 0) continue;
    const uint64_t now = platform::monotonic_ns();
    // When it came: the reader queued it then (an application that polls
    // seldom drains what came over its whole interval at once).
    const uint64_t queued = got.value().queued_ns;
    const uint64_t came = queued >= start_ns_ && queued <= now ? queued : now;
    const double arrival_us = static_cast<double>(came - start_ns_) / 1000.0;
    take_datagram(buffer_.data(), n, got.value().from, arrival_us, now, &touched);
  }
  // Phase 2: the admission probes due.
  if (auto sent = send_probes(platform::monotonic_ns()); !sent) return err(std::move(sent.error()));
  // Phase 3: every session, in the order they came.
  for (uint64_t id : order_)
    if (!serves || serves(id)) serve(*sessions_.at(id), platform::monotonic_ns(), out);
  if (may_sleep && !touched && out.empty()) platform::sleep_ns(config_.timings.idle_sleep_ns);
  return out;
}

void RlcReceiver::take_datagram(const uint8_t* d, size_t n, const SocketAddress& from, double arrival_us,
                                uint64_t now, bool* touched) {
  const uint8_t type = d[0];
  if (type == kProbeEchoType && n >= kProbeBytes) {
    on_echo(d, n, from, now);
    *touched = true;
    return;
  }
  if ((type != kSourceType && type != kRepairType) || n < 9) return;
  const uint64_t id = get_le<uint64_t>(d + 1);
  auto it = sessions_.find(id);
  RlcSession* s = it == sessions_.end() ? nullptr : it->second.get();
  if (s == nullptr) {
    if (ended(id)) return;  // a straggler of a link a newer one at its address ended
    if (!sessions_.empty()) {
      on_unknown_session(id, n, from, now);
      return;
    }
    // The first link is taken at once; its address is challenged all the
    // same, and until the echo it gets no more than the reply budget.
    s = admit(id, now);
    if (s == nullptr) return;
    s->peer = from;
    s->validated = false;
    s->challenge = RlcSession::Challenge{from, new_nonce(), now, {}, 0, 0, 0, {}};
  }
  *touched = true;
  on_path(*s, d, n, from, arrival_us, now);
}

void RlcReceiver::on_unknown_session(uint64_t id, size_t n, const SocketAddress& from, uint64_t now) {
  // The sessions at this address have most likely ended: what they would
  // send names no link, or is read by a sender that does not read names.
  for (auto& [other, session] : sessions_)
    if (session->peer == from) session->displaced_ns = now;
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second.address == from) {
    PendingProbe& p = it->second;
    p.bytes_in = saturating_add(p.bytes_in, n);
    // A probe past its lifetime whose link still sends lives on, and goes
    // again: a receiver polled less often than a probe lives would
    // otherwise drop it unsent at every other drive. Its nonce stays, so
    // that an echo of its first send still read behind this frame counts.
    if (now - p.created_ns >= config_.timings.probe_lifetime_ns) {
      p.created_ns = now;
      p.last_sent_ns.reset();
      p.sends = 0;
    }
    return;
  }
  // A link that would find no place is not probed: its echo would admit
  // nothing, and nothing it sends is acknowledged.
  if (!has_place(from, now)) {
    ++refused_;
    return;
  }
  if (it == pending_.end() && pending_.size() >= config_.limits.pending_probes) return;
  ++probes_started_;
  pending_[id] = PendingProbe{from, new_nonce(), now, std::nullopt, 0, n, 0};
}

void RlcReceiver::on_echo(const uint8_t* d, size_t n, const SocketAddress& from, uint64_t now) {
  const auto echo = parse_probe(ByteView(d, n), kProbeEchoType);
  if (!echo) return;
  auto pit = pending_.find(echo->session);
  if (pit != pending_.end() && pit->second.address == from && pit->second.nonce == echo->nonce) {
    pending_.erase(pit);
    if (sessions_.count(echo->session) == 0) {
      end_others_at(echo->session, from);  // first: their places are free for it
      RlcSession* s = admit(echo->session, now);
      if (s != nullptr) s->peer = from;  // proved by the echo
    }
    return;
  }
  auto sit = sessions_.find(echo->session);
  if (sit == sessions_.end()) return;
  RlcSession& s = *sit->second;
  if (!s.challenge || !(s.challenge->address == from) || s.challenge->nonce != echo->nonce) return;
  RlcSession::Challenge c = std::move(*s.challenge);
  s.challenge.reset();
  s.validated = true;
  if (s.peer && *s.peer == c.address) return;  // the first address, proved
  // The sender moved: serve it at the new address, then take what waited.
  s.peer = c.address;
  end_others_at(s.id, c.address);
  s.path_changes += 1;
  s.bytes_received = 0;
  s.bytes_sent = 0;
  const double arrival_us = static_cast<double>(now - start_ns_) / 1000.0;
  for (auto& held : c.held) on_path(s, held.data(), held.size(), c.address, arrival_us, now);
}

void RlcReceiver::on_path(RlcSession& s, const uint8_t* d, size_t n, const SocketAddress& from, double arrival_us,
                          uint64_t now) {
  if (!s.peer) s.peer = from;
  if (!(from == *s.peer)) {
    // A new address: it is challenged, and what comes from it waits for the
    // echo. A later address replaces the one being challenged.
    if (!s.challenge || !(s.challenge->address == from))
      s.challenge = RlcSession::Challenge{from, new_nonce(), now, {}, 0, 0, 0, {}};
    RlcSession::Challenge& c = *s.challenge;
    c.bytes_in = saturating_add(c.bytes_in, n);
    if (c.held.size() < config_.limits.held_datagrams) c.held.emplace_back(d, d + n);
    return;
  }
  s.last_heard_ns = now;
  if (!s.validated) s.bytes_received = saturating_add(s.bytes_received, n);
  on_frame(s, d, n, arrival_us, now);
}

void RlcReceiver::passed_over(RlcSession& s, uint64_t below, double arrival_us) {
  if (s.head != RlcSession::Head::Resolved || below <= s.highest + 1) return;
  const uint64_t from = std::max(s.highest + 1, s.next_expected);
  const uint64_t to = std::min(below, s.next_expected + kNackScan + 1);
  for (uint64_t k = from; k < to; ++k) s.missing.emplace(k, RlcSession::Missing{arrival_us, -1e18, 0});
}

void RlcReceiver::on_frame(RlcSession& s, const uint8_t* d, size_t n, double arrival_us, uint64_t now) {
  (void)now;
  const ByteView view(d, n);
  if (d[0] == kRepairType) {
    const auto r = parse_repair(view);
    if (!r || r->symbol.size() != symbol_bytes_) return;
    if (r->window == 0 || r->window > config_.limits.repair_window) return;
    const uint64_t first = extend_sequence(s.origin(), r->first);
    const uint64_t last = first + r->window - 1;
    if (last > saturating_add(s.origin(), config_.limits.ahead)) return;
    if (first == 0) s.head = RlcSession::Head::Resolved;
    passed_over(s, last + 1, arrival_us);
    s.highest = std::max(s.highest, last);
    if (r->scheme() != kRepairScheme) return;
    s.decoder.add_row(RepairRow{std::vector<uint8_t>(r->symbol.begin(), r->symbol.end()), r->repair_index, first,
                                r->window, r->flags});
    return;
  }
  const auto src = parse_source(view, symbol_bytes_);
  if (!src) return;
  if (src->held_from) {
    // The sender holds every item from `held` on: a stream joined late
    // starts there at once.
    const uint64_t at = extend_sequence(s.origin(), src->sequence);
    const uint64_t held = extend_sequence(at, *src->held_from);
    if (held <= at) {
      s.sender_holds_from = std::max(s.sender_holds_from.value_or(0), held);
      if (s.head != RlcSession::Head::Resolved) start_at(s, held);
    }
  }
  const uint64_t origin = s.origin();
  const uint64_t q = extend_sequence(origin, src->sequence);
  // The first source of a stream joined late starts the search for its
  // head, however far into the stream that is; the search then takes
  // sources less far behind that one than the limit ahead of it: twice the
  // limit in all, the span a decoder holds.
  const bool starts_search = s.head != RlcSession::Head::Resolved && !s.seen_source;
  const bool too_far_behind = s.searching() && saturating_add(q, config_.limits.ahead) <= origin;
  if (!starts_search && (q > saturating_add(origin, config_.limits.ahead) || too_far_behind)) return;
  // Arrivals are tracked while their delivery can still come due.
  if (q >= s.accounting_floor()) s.received.insert(q);
  const std::optional<double> previous = s.last_arrival_us;
  const double since = previous ? arrival_us - *previous : 0.0;
  if (previous && since > 0 && since < s.smallest_gap_us) s.smallest_gap_us = since;
  sensors::LossKind::classify_delay(s.delay, arrival_us - static_cast<double>(src->send_time));
  if (previous) {
    // The sequence gap: a jump past the highest seen, from queueing or not.
    if (s.highest + 1 < q) {
      const double skipped = static_cast<double>(q - s.highest - 1);
      const double g = s.smallest_gap_us;
      double x = s.delay.queue_building ? 1.0 : 0.0;
      if (g > 0 && std::isfinite(g) && since >= g * (1.25 + skipped)) x = 1.0;
      s.congestion_share += kShareGain * (x - s.congestion_share);
      s.congestion_fed += 1;
    }
    // The packet pair: two consecutive sequences back to back.
    if (s.last_source && q == *s.last_source + 1) {
      if (since >= kPairFloorUs) {
        if (s.pair_samples.size() < kPairSamples) {
          s.pair_samples.push_back(since);
        } else {
          s.pair_samples[s.pair_write] = since;
          s.pair_write = (s.pair_write + 1) % kPairSamples;
        }
      }
      if (config_.pair_debug && since > 0) s.debug_gaps.push_back(since);
    }
  }
  if (s.head != RlcSession::Head::Resolved) {
    if (!s.seen_source) {
      s.seen_source = true;
      s.lowest = q;
      s.lowest_send_time = src->send_time;
      s.anchor = q;
      s.first_seen = q;
    } else if (q < s.lowest) {
      s.lowest = q;
      s.lowest_send_time = src->send_time;
      s.head = RlcSession::Head::Unknown;
      s.expiries = 0;
    } else if (q == s.lowest && src->send_time > s.lowest_send_time) {
      // The lowest again, sent later: the sender resent it.
      s.lowest_send_time = src->send_time;
      if (s.head == RlcSession::Head::Unknown) {
        s.head = RlcSession::Head::Candidate;
        s.candidate_us = arrival_us;
      }
    }
  }
  passed_over(s, q, arrival_us);
  s.last_source = q;
  s.last_arrival_us = arrival_us;
  s.highest = std::max(s.highest, q);
  s.decoder.add_source(q, src->symbol);
}

Result<Unit, IoFailure> RlcReceiver::send_probes(uint64_t now) {
  const RlcReceiverTimings& t = config_.timings;
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.created_ns >= t.probe_lifetime_ns; });
  for (auto& [id, p] : pending_) {
    if (p.sends >= config_.limits.probe_sends) continue;
    if (p.last_sent_ns && now - *p.last_sent_ns < t.probe_spacing_ns) continue;
    if (!within_reply_budget(p.bytes_in, p.bytes_out, kProbeBytes, config_.limits.reply_factor)) continue;
    p.last_sent_ns = now;
    p.sends += 1;
    p.bytes_out += kProbeBytes;
    const auto probe = build_probe(id, p.nonce);
    auto sent = send_paced(socket_, probe, &p.address);
    if (!sent) return sent;
  }
  return Unit{};
}

void RlcReceiver::serve(RlcSession& s, uint64_t now, std::vector<DeliveredItem>& out) {
  const double now_us = static_cast<double>(now - start_ns_) / 1000.0;
  // 1. Decode.
  for (uint64_t q : s.decoder.decode())
    if (q >= s.accounting_floor()) s.recovered.insert(q);
  // 2. The head of a stream joined late, from a sender that does not say
  // from where it holds items: where the search settles.
  if (s.head != RlcSession::Head::Resolved) {
    if (s.decoder.holds(0)) {
      s.head = RlcSession::Head::Resolved;
    } else if (s.head == RlcSession::Head::Candidate && now_us - s.candidate_us >= s.wait_time_us()) {
      s.head = RlcSession::Head::Unknown;
      if (++s.expiries >= 2) start_at(s, s.lowest);
    }
  }
  // 3. Delivery, in order. Items the sender no longer holds, and this
  // session lacks, were acknowledged to it by another receiver (an earlier
  // one at this address): nobody sends them again, and delivery goes on
  // from the oldest the sender holds.
  if (s.head == RlcSession::Head::Resolved) {
    const double wait = s.wait_time_us();
    bool delivered = false;
    for (;;) {
      if (!s.decoder.holds(s.next_expected)) {
        if (!s.sender_holds_from || *s.sender_holds_from <= s.next_expected) break;
        start_at(s, *s.sender_holds_from);
        continue;
      }
      const auto symbol = s.decoder.symbol(s.next_expected);
      size_t len = 0;
      if (symbol.size() >= kSymbolLengthBytes) {
        len = std::min<size_t>(get_le<uint16_t>(symbol.data()), symbol.size() - kSymbolLengthBytes);
      }
      const uint64_t q = s.next_expected;
      DeliveredItem item{s.id, {}, q};
      if (len > 0) item.item.assign(symbol.data() + kSymbolLengthBytes, symbol.data() + kSymbolLengthBytes + len);
      out.push_back(std::move(item));
      s.log.push_back({now_us + wait, q, s.recovered.count(q) > 0, s.nacked.count(q) > 0});
      s.next_expected += 1;
      delivered = true;
    }
    // Delivered symbols stay as far back as a repair window reaches: the
    // repairs in flight combine them.
    if (delivered) s.decoder.prune(s.next_expected, config_.limits.repair_window);
  }
  // 4. Outcomes that have come due.
  while (!s.log.empty() && s.log.front().deadline_us <= now_us) {
    const RlcSession::Delivery d = s.log.front();
    s.log.pop_front();
    const bool lost = d.nacked || (d.recovered && s.received.count(d.sequence) == 0);
    sensors::LossBursts::observe(s.outcomes, lost);
    s.loss_window.push_back(lost ? 1 : 0);
    s.loss_window_lost += lost ? 1 : 0;
    if (s.loss_window.size() > kLossWindow) {
      s.loss_window_lost -= s.loss_window.front();
      s.loss_window.pop_front();
    }
    s.received.erase(d.sequence);
    s.recovered.erase(d.sequence);
    s.nacked.erase(d.sequence);
  }
  // 5 and 6. The challenge and the feedback; a failed send ends them. A
  // link not yet admitted at this session's address has taken its place
  // there: what this session would send would reach that one, which may
  // take it as its own.
  if (displaced(s)) return;
  if (auto fed = feedback(s, now); !fed) {
    ++feedback_failures_;
    if (feedback_failures_ == 1) {
      say("quenzal: RLC session " + std::to_string(s.id) + " could not be serviced: " + fed.error().display() +
          " - its peer has not been told what this receiver is missing");
    }
  }
}

// Sends to the session's peer, or to the address it is challenging. An
// address not yet proved gets no more than the reply budget of what it sent;
// a datagram past the budget is not sent, and the step counts as done.
Result<Unit, IoFailure> RlcReceiver::guarded_send(RlcSession& s, const SocketAddress& to,
                                                  std::span<const uint8_t> datagram) {
  const uint64_t factor = config_.limits.reply_factor;
  uint64_t* in = nullptr;
  uint64_t* out = nullptr;
  if (s.peer && *s.peer == to) {
    if (!s.validated) in = &s.bytes_received, out = &s.bytes_sent;
  } else if (s.challenge && s.challenge->address == to) {
    in = &s.challenge->bytes_in, out = &s.challenge->bytes_out;
  }
  if (in != nullptr) {
    if (!within_reply_budget(*in, *out, datagram.size(), factor)) return Unit{};
    *out = saturating_add(*out, datagram.size());
  }
  return send_paced(socket_, datagram, &to);
}

Result<Unit, IoFailure> RlcReceiver::feedback(RlcSession& s, uint64_t now) {
  const RlcReceiverTimings& t = config_.timings;
  const double now_us = static_cast<double>(now - start_ns_) / 1000.0;
  // The challenge: failed after the probe lifetime, else its probe, spaced.
  if (s.challenge) {
    RlcSession::Challenge& c = *s.challenge;
    const bool first_path = s.peer && *s.peer == c.address;
    if (now - c.started_ns > t.probe_lifetime_ns) {
      if (first_path) {
        // The first address never answered: challenge it again, and send
        // the new probe at once (a receiver polled less often than a probe
        // lives would otherwise make a new one at every drive and send
        // none); until an echo its feedback stays within the reply budget.
        s.challenge = RlcSession::Challenge{c.address, new_nonce(), now, {}, 0, 0, 0, {}};
      } else {
        s.challenge.reset();  // what waited from the new address is dropped
      }
    }
    if (s.challenge && s.challenge->sends < config_.limits.probe_sends &&
        (!s.challenge->last_sent_ns || now - *s.challenge->last_sent_ns >= t.probe_spacing_ns)) {
      RlcSession::Challenge& fresh = *s.challenge;
      fresh.last_sent_ns = now;
      fresh.sends += 1;
      const auto probe = build_probe(s.id, fresh.nonce);
      const SocketAddress to = fresh.address;
      if (auto sent = guarded_send(s, to, probe); !sent) return sent;
    }
  }
  if (!s.peer) return Unit{};
  const SocketAddress peer = *s.peer;
  const uint64_t n = s.next_expected;
  const double wait = s.wait_time_us();
  if (s.head == RlcSession::Head::Resolved) {
    // Gap NACKs: every sequence missing for at least the wait time (from
    // the arrival of the frame that passed over it), in as many NACKs as it
    // takes. The sixteen lowest are named in every round; the rest again
    // only once a spacing has passed that doubles with each time (20 to
    // 320 ms), so that a long run of gaps is asked for in bulk without
    // burying a narrow path in copies while what was asked for is queued.
    if (now - s.last_nack_ns >= t.nack_round_ns) {
      std::vector<uint32_t> listed;
      const uint64_t last = std::min(n + kNackScan, s.highest);
      for (uint64_t q = n; q <= last && s.highest >= n; ++q) {
        if (s.decoder.holds(q)) {
          s.missing.erase(q);
          continue;
        }
        auto [it, fresh] = s.missing.emplace(q, RlcSession::Missing{now_us, -1e18, 0});
        RlcSession::Missing& m = it->second;
        if (now_us - m.since_us < wait) continue;
        if (listed.size() >= kNackListed) {
          if (now_us - m.listed_us < kRelistUs * static_cast<double>(1u << m.relisted)) continue;
          if (m.listed_us >= 0 && m.relisted < kRelistDoublings) ++m.relisted;
        }
        m.listed_us = now_us;
        listed.push_back(wire_sequence(q));
      }
      s.missing.erase(s.missing.begin(), s.missing.lower_bound(n));
      if (!listed.empty()) {
        s.last_nack_ns = now;
        for (uint32_t w : listed) s.nacked.insert(extend_sequence(n, w));
        for (size_t at = 0; at < listed.size(); at += kNackEntries) {
          const size_t count = std::min(kNackEntries, listed.size() - at);
          const auto nack = build_nack(std::span<const uint32_t>(listed.data() + at, count));
          if (auto sent = guarded_send(s, peer, nack); !sent) return sent;
        }
      }
    }
    // The ACK: at once when the next expected moved, else every interval.
    if (n != s.next_at_last_ack || now - s.last_ack_ns >= t.ack_interval_ns) {
      uint64_t bitmap = 0;
      for (unsigned k = 0; k < 64; ++k)
        if (s.decoder.holds(n + 1 + k)) bitmap |= uint64_t{1} << k;
      s.last_ack_ns = now;
      s.next_at_last_ack = n;
      if (auto sent = guarded_send(s, peer, build_ack(wire_sequence(n), bitmap, s.id)); !sent) return sent;
    }
  } else if (s.seen_source && now - s.last_nack_ns >= t.nack_round_ns) {
    // Head NACKs: 0, then the run up to the lowest sequence seen.
    const bool run_held = [&] {
      for (uint64_t q = s.lowest; q < s.anchor; ++q)
        if (!s.decoder.holds(q)) return false;
      return true;
    }();
    if (s.anchor - s.lowest >= s.span && (s.lowest == s.anchor || run_held)) {
      s.span = std::min(s.span * 2, kMaxHeadSpan);
      s.anchor = s.lowest;
    }
    std::vector<uint32_t> listed{0};
    if (s.lowest != 0) {
      const uint64_t from = s.lowest > s.span ? std::max<uint64_t>(1, s.lowest - s.span) : 1;
      for (uint64_t q = from; q <= s.lowest; ++q) listed.push_back(wire_sequence(q));
    }
    s.last_nack_ns = now;
    if (auto sent = guarded_send(s, peer, build_nack(listed)); !sent) return sent;
  }
  // The report, every interval.
  if (now - s.last_report_ns >= t.report_interval_ns) {
    const uint8_t loss = report_loss_byte(s.loss_window_lost, s.loss_window.size());
    uint8_t burstiness = 0;
    if (auto run = sensors::LossBursts::mean_run_length(s.outcomes)) burstiness = byte_of(std::min(1.0, *run / 16.0));
    const uint8_t congestion = s.congestion_fed == 0 ? 0 : byte_of(s.congestion_share);
    const double seconds = std::max(static_cast<double>(now - s.last_report_ns) / 1e9, 0.001);
    const double delivered = n >= s.next_at_last_report ? static_cast<double>(n - s.next_at_last_report) : 0.0;
    const double rate = std::min(std::round(delivered * static_cast<double>(symbol_bytes_) * 8.0 / seconds / 1e6), 65535.0);
    s.next_at_last_report = n;
    double capacity_exact = 0;
    const uint16_t capacity = report_capacity(s.pair_samples, symbol_bytes_, &capacity_exact);
    if (config_.pair_debug && s.debug_gaps.size() >= kDebugGaps) {
      std::vector<double> g = std::move(s.debug_gaps);
      s.debug_gaps.clear();
      std::sort(g.begin(), g.end());
      auto at = [&](double q) { return g[std::min(g.size() - 1, static_cast<size_t>(std::floor(g.size() * q)))]; };
      const double p25 = at(0.25);
      const double cap_at_p25 = p25 > 0 ? static_cast<double>((symbol_bytes_ + 70) * 8) / p25 : 0.0;
      char line[256];
      std::snprintf(line, sizeof line,
                    "PAIRGAP n=%zu us[min=%.1f p1=%.1f p5=%.1f p10=%.1f p25=%.1f p50=%.1f p75=%.1f] cap_at_p25=%s "
                    "EST_FED=%s Mbit (floored p25, ring=%zu)",
                    g.size(), g.front(), at(0.01), at(0.05), at(0.10), p25, at(0.50), at(0.75),
                    shortest(cap_at_p25).c_str(), shortest(capacity_exact).c_str(), s.pair_samples.size());
      say(line);
    }
    s.last_report_ns = now;
    const auto report = build_report(loss, burstiness, congestion, static_cast<uint16_t>(rate), capacity);
    if (auto sent = guarded_send(s, peer, report); !sent) return sent;
  }
  return Unit{};
}

}  // namespace qz::link

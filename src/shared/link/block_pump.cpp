// The block-code sender's feedback pump, its round-trip and delivery-rate
// estimates, and the block code's level function.

#include <algorithm>
#include <cmath>

#include "shared/link/block_sender.h"
#include "shared/link/formats.h"

namespace qz::link {

// ================================================================ the level function

BlockLevels block_levels_for(const LevelObservation& o) noexcept {
  // Each reading has its own dead band of 0.02, but any loss, burstiness or headroom step at all
  // ends the quiet case. Queueing delay and congestion share are not tested, so they alone never
  // bring parity.
  const bool quiet = o.loss <= 0 && o.burstiness <= 0 && o.delay_trend <= 0.02f && o.radio_share < 0.02f &&
                     o.path_change < 0.02f && o.marks < 0.02f && o.feedback_loss < 0.02f && o.headroom_steps == 0;
  if (quiet) return {0, 0, 1};
  // Loss is the base of the score and the other signs only add to it. Loss put down to congestion
  // weighs up to half as much again: a loss of 0.2 with a congestion share of 1 scores 0.3.
  float score = o.loss + o.loss * o.congestion_share * 0.5f;
  if (o.delay_trend > 0.02f && o.queueing_delay <= 25) score += 0.05f;
  if (o.path_change > 0.5f) score += 0.05f;
  score += 0.03f * o.headroom_steps;
  score += 0.1f * (o.radio_share + o.marks + o.feedback_loss);
  score = std::min(score, 1.0f);
  // As an unsigned byte: below 0 counts as 0.
  const float p = std::clamp(std::ceil(8 * score) + 1, 0.0f, 255.0f);
  // With loss 0.1 and nothing else the score is 0.1, ceil(0.8) is 1, and the parity is 2. Any
  // score above 0.5 reaches the limit of 6 applied below.
  uint8_t parity = static_cast<uint8_t>(p);
  if (parity == 0) parity = 1;
  parity = std::min<uint8_t>(parity, 6);
  // A burstiness of 0.2 gives 3.2, so depth 3; 0.05 gives 0.8, which rounds to depth 1, meaning no
  // interleaving. The level returned first is 2 only when the depth exceeds 1.
  const float d = std::round(16 * o.burstiness);  // half away from zero
  uint8_t depth = d <= 0 ? 0 : static_cast<uint8_t>(std::min(d, 255.0f));
  if (depth == 0) depth = 1;
  depth = std::min<uint8_t>(depth, 16);
  return {static_cast<uint8_t>(depth > 1 ? 2 : 1), parity, depth};
}

// ================================================================ estimates

void RttMoments::add(double x) noexcept {
  // The count before this sample is needed for `term`, so it is saved before n grows.
  const double n1 = n;
  n += 1;
  const double delta = x - mean;
  const double delta_n = delta / n;
  const double delta_n2 = delta_n * delta_n;
  const double term = delta * delta_n * n1;
  mean += delta_n;
  // The sums must be updated from the highest power down: m4 reads the old m2 and m3, and m3 reads
  // the old m2. Changing m2 first would corrupt both.
  m4 += term * delta_n2 * (n * n - 3 * n + 3) + 6 * delta_n2 * m2 - 4 * delta_n * m3;
  m3 += term * delta_n * (n - 2) - 3 * delta_n * m2;
  m2 += term;
}

// Tests the bimodality coefficient, (skewness² + 1) / kurtosis. It is 5/9 for a uniform
// distribution and 1 for two equal spikes, and the excess is scaled to 0..1, so the 0.15 threshold
// means b above about 0.622. Fewer than 30 samples, or samples without spread, answer false
// because the moments say nothing yet.
bool RttMoments::bimodal() const noexcept {
  if (n < 30 || m2 <= 0) return false;
  const double kurtosis = m4 * n / (m2 * m2);
  if (kurtosis <= 0) return false;
  const double skewness = std::sqrt(n) * m3 / std::pow(m2, 1.5);
  const double b = (skewness * skewness + 1) / kurtosis;
  return b > 5.0 / 9.0 && std::clamp((b - 5.0 / 9.0) / (4.0 / 9.0), 0.0, 1.0) > 0.15;
}

// Takes in one acknowledgement. An rtt_us of 0 means no round-trip sample, and then only the
// delivery side is updated. Both queues are monotone: a new entry first removes the ones at the
// back it makes irrelevant, so the front of min_rtt is the smallest round trip in its span and the
// front of delivery the highest rate in its window.
void RateEstimator::update(uint64_t acked_below, uint64_t now_us, uint64_t rtt_us, uint64_t send_time_us) {
  constexpr uint64_t kMinRttSpan = 10'000'000;
  // The test of now against span comes first because the subtraction is unsigned and would wrap
  // while the clock is still below the span.
  auto drop_older = [](auto& q, uint64_t now, uint64_t span) {
    while (!q.empty() && now >= span && q.front().first < now - span) q.pop_front();
  };
  if (rtt_us != 0) {
    while (!min_rtt.empty() && min_rtt.back().second >= rtt_us) min_rtt.pop_back();
    min_rtt.emplace_back(now_us, rtt_us);
    drop_older(min_rtt, now_us, kMinRttSpan);
    // Moves an eighth of the way to the new sample: 80,000 with a sample of 40,000 becomes 80,000
    // + 5,000 - 10,000 = 75,000. The two divisions are kept apart so that no unsigned difference
    // goes below zero.
    srtt_us = srtt_us == 0 ? rtt_us : srtt_us + rtt_us / 8 - srtt_us / 8;
    // Delivery rates are remembered for ten minimum round trips, held between 0.2 and 10 seconds,
    // so a slow path keeps its samples longer.
    window_us = std::clamp<uint64_t>(10 * min_rtt_us(), 200'000, 10'000'000);
    drop_older(delivery, now_us, window_us);
  }
  if (previous && acked_below > previous->acked &&
      now_us >= previous->time + std::max<uint64_t>(20'000, min_rtt_us())) {
    const uint64_t delivered = (acked_below - previous->acked) * bytes_per_block;
    const uint64_t by_ack = now_us - previous->time;
    const uint64_t by_send = send_time_us > previous->send_time ? send_time_us - previous->send_time : 0;
    // The longer of the two spacings is used, so acknowledgements that arrive bunched together do
    // not inflate the rate. The 1 keeps the division below defined. For example, 80,000 bytes over
    // 40,000 µs give 2,000,000 bytes a second.
    const uint64_t interval = std::max<uint64_t>({by_ack, by_send, 1});
    const uint64_t r = delivered * 1'000'000 / interval;
    while (!delivery.empty() && delivery.back().second <= r) delivery.pop_back();
    delivery.emplace_back(now_us, r);
    drop_older(delivery, now_us, window_us);
  }
  previous = Point{acked_below, now_us, send_time_us};
}

// ================================================================ the pump

Result<Unit, IoFailure> BlockSender::pump() {
  // One clock reading serves the whole call. The loop drains the socket first and reaches egress()
  // only when nothing is left to read, so stall and overdue decisions already know the latest
  // feedback. An unreachable peer counts as an empty socket; other receive errors end the call.
  const uint64_t now = config_.clock.now();
  for (;;) {
    auto got = socket_->recv_from(feedback_buffer_);
    if (!got) {
      const IoErrorKind k = got.error().kind();
      if (k == IoErrorKind::WouldBlock || k == IoErrorKind::TimedOut || peer_unreachable(k)) return egress(now);
      return err(std::move(got.error()));
    }
    // Only the peer's frames are read at all.
    if (got.value().from != config_.peer) continue;
    auto f = ControlFrame::decode(std::span<const uint8_t>(feedback_buffer_.data(), got.value().length));
    // Frames of another session are dropped before they are counted. frames_accepted_ is compared
    // with the receiver's own sent count, so it must rise only for frames that got this far.
    if (!f || (f->session_tag && *f->session_tag != session_.tag)) continue;
    ++frames_accepted_;
    if (f->challenge && f->challenge->session_tag == session_.tag) {
      // Admitted already: the receiver has lost the session, or this
      // sender moved.
      if (heard_) rechallenged_ = true;
      if (auto answered = answer_challenge(*f->challenge); !answered) return answered;
    }
    // A frame that does not name this session serves only its challenge.
    if (!f->session_tag) continue;
    if (rechallenged_) {
      // The frames must match in an unbroken run; one that does not match sets the count back to
      // 0. A single stale frame therefore cannot throw the session away.
      restart_run_ = from_restarted_receiver(*f) ? restart_run_ + 1 : 0;
      if (restart_run_ >= kRestartRun) {
        if (auto restarted = restart_session(now); !restarted) return restarted;
        // The frame belongs to the session just replaced and must not reach take_feedback().
        // Frames still queued under the old tag now fail the tag check above.
        continue;
      }
      // What such a receiver asks for is acknowledged and gone.
      if (restart_run_ != 0) continue;
    }
    heard_ = true;
    if (auto taken = take_feedback(*f, now); !taken) return taken;
  }
}

// The last condition matters at the start: until something has been acknowledged, a receiver still
// at the first block is normal and no sign of a restart.
bool BlockSender::from_restarted_receiver(const ControlFrame& f) const {
  // A receiver's session starts at the first block and cannot pass it once
  // the block is gone; a stale frame of a receiver that kept its place
  // acknowledges more.
  return f.acked_below && *f.acked_below == config_.first_block && session_.acked_below > config_.first_block;
}

// Starts over under a new tag with the same undelivered items. They are copied out first because
// replacing session_ destroys the shards they lie in. Only data shards are read; the parity is
// made anew as the items are added again.
Result<Unit, IoFailure> BlockSender::restart_session(uint64_t now) {
  std::vector<std::vector<uint8_t>> items;
  for (const auto& [number, block] : session_.held)
    for (size_t i = 0; i < block.k; ++i)
      if (const auto item = data_shard_item(block.shards[i])) items.emplace_back(item->begin(), item->end());
  for (const auto& shard : session_.pending)
    if (const auto item = data_shard_item(shard)) items.emplace_back(item->begin(), item->end());
  uint32_t tag = new_session_tag();
  while (tag == session_.tag) tag = new_session_tag();
  // Parity count and window carry over, while block numbers begin again at first_block.
  BlockSession fresh = BlockSession::make(config_.k, session_.r, config_.shard_size, config_.first_block, tag);
  fresh.window = session_.window;
  session_ = std::move(fresh);
  held_lists_.clear();
  egress_.clear();
  send_log_.clear();
  // Block numbers go backwards here, so the old point must not be compared with new
  // acknowledgements. The round-trip and rate samples themselves stay.
  rate_.previous.reset();
  heard_ = rechallenged_ = stalled_ = false;
  last_overdue_ns_ = now;
  restart_run_ = 0;
  highest_reported_ = 0;
  frames_accepted_ = 0;
  // Counting silence from now keeps egress() from taking the new session for a stalled one
  // straight away.
  last_feedback_ns_ = last_tail_ns_ = now;
  ++restarts_;
  // Sent at once, like a new sender's first blocks: the receiver
  // challenges the new tag, then asks again for what it dropped meanwhile.
  for (const auto& item : items) {
    std::vector<Frame> frames = add_item(item);
    if (frames.empty()) continue;
    held_lists_.push_back(std::move(frames));
    if (held_lists_.size() >= depth_in_use_)
      if (auto sent = send_interleaved(); !sent) return sent;
  }
  return Unit{};
}

// A failed send is reported once and counted, but never returned as an error, so pump() goes on
// reading.
Result<Unit, IoFailure> BlockSender::answer_challenge(const Challenge& c) {
  ControlFrame answer;
  answer.challenge_answer = c;
  if (latest_switch_) {
    answer.latest_switch = latest_switch_;
    // The stored switch may carry the tag of an earlier session, so the copy sent always gets the
    // current one.
    SwitchingLink& link = answer.latest_switch->link.emplace(latest_switch_->link.value_or(SwitchingLink{}));
    link.tag = session_.tag;
  }
  auto sent = socket_->send(answer.encode());
  if (!sent) {
    if (challenge_failures_++ == 0) {
      say("quenzal: could not answer the session challenge for epoch " + std::to_string(c.session_tag) + ": " +
          sent.error().display() + " - this sender will not be admitted");
    }
  }
  return Unit{};
}

// Applies one frame in a fixed order: plain readings, the NAK, the round-trip sample, then the
// observation and the levels decided from it, and adapt() last, since it uses the queueing delay
// computed here.
Result<Unit, IoFailure> BlockSender::take_feedback(const ControlFrame& f, uint64_t now) {
  const bool was_stalled = stalled_;
  last_feedback_ns_ = now;
  stalled_ = false;

  if (f.frame_counts) {
    // The maximum is kept because frames can arrive out of order. With 100 sent by the receiver
    // and 90 accepted here, the feedback loss is 0.1.
    highest_reported_ = std::max(highest_reported_, f.frame_counts->sent);
    feedback_loss_ = highest_reported_ > frames_accepted_
                         ? std::min(1.0f, float(highest_reported_ - frames_accepted_) /
                                              float(std::max<uint32_t>(highest_reported_, 1)))
                         : 0.0f;
  }
  if (f.route_marks) {
    const RouteMarks& m = *f.route_marks;
    if (last_hops_ && *last_hops_ != m.hops) {
      // A changed hop count raises the sign to 1, and each later frame with an unchanged count
      // multiplies it by 0.85, so it falls below 0.5 after five of them.
      route_change_ = 1;
    } else {
      route_change_ *= 0.85f;
    }
    marked_share_ += ((m.ecn == 3 ? 1.0f : 0.0f) - marked_share_) / 5;
    last_hops_ = m.hops;
    if (m.ecn_marked != 0)
      marked_ratio_ = std::min(1.0f, float(m.congestion_marked) / float(m.ecn_marked));
  }
  if (f.path_mtu && *f.path_mtu != 0) {
    if (*f.path_mtu < last_mtu_) mtu_drop_ = 1;
    last_mtu_ = *f.path_mtu;
  }
  if (f.receive_rate) peer_rate_ = *f.receive_rate * 125;
  if (f.periodicity) {
    period_ = float(f.periodicity->period) / 10;
    period_next_ = float(f.periodicity->next_spike) / 10;
    period_confidence_ = float(f.periodicity->strength) / 255;
  }
  if (f.path_summary) summary_ = *f.path_summary;

  // NAK service.
  NakRecord nak;
  nak.acked_below = f.acked_below;
  if (f.nak) {
    nak.block = f.nak->block;
    nak.missing = f.nak->missing;
  }
  const std::vector<Frame> resend = serve_nak(nak);
  for (const Frame& frame : resend) {
    auto sent = send_with_backoff(frame);
    if (!sent) {
      // Only the first failure is announced; later ones are still returned to the caller.
      if (!resend_failure_) {
        say("quenzal: retransmit egress failed for " + std::to_string(resend.size()) +
            " datagram(s): " + sent.error().display());
        resend_failure_ = sent.error().display();
      }
      return sent;
    }
  }
  const uint64_t t = now_us();
  if (was_stalled && resend_on_recovery_) {
    for (Frame& frame : resend_held()) egress_.push_back(std::move(frame));
    last_pacing_us_ = t;
    // The held blocks leave through the paced queue. Restarting the pacing clock with an empty
    // budget keeps the silent stretch from being credited as a burst.
    budget_ = 0;
  }

  // RTT sample: the send log's entries the acknowledgement passed; none
  // when the latest of them was sent again, whose acknowledgement may
  // answer either copy (a block resent after an outage would otherwise
  // count the outage as a round trip).
  uint64_t sample = 0, sent_at = 0;
  bool consumed = false, ambiguous = false;
  // One acknowledgement may pass several entries; the last one removed supplies both the send time
  // and the resent mark.
  while (!send_log_.empty() && send_log_.front().block < static_cast<int64_t>(session_.acked_below)) {
    sent_at = send_log_.front().sent_us;
    ambiguous = send_log_.front().resent;
    consumed = true;
    send_log_.pop_front();
  }
  if (consumed && !ambiguous) sample = t > sent_at ? t - sent_at : 0;
  rate_.update(session_.acked_below, t, sample, sent_at);
  if (sample != 0) moments_.add(double(sample));

  // summary_ keeps its last value, so a frame without a new summary pulls the share the same way
  // again, an eighth of the remaining distance each time.
  switch (summary_[3]) {
    case 0: break;
    case 3: congestion_share_ += (0.5f - congestion_share_) / 8; break;
    case 2: congestion_share_ += (1.0f - congestion_share_) / 8; break;
    default: congestion_share_ += (0.0f - congestion_share_) / 8; break;
  }

  float recency = 0;
  if (const NetEvents* ev = net_events(); ev && ev->seen.load(std::memory_order_relaxed)) {
    const uint64_t at = ev->start_ns + ev->last_event_ns.load(std::memory_order_relaxed);
    const double seconds = now > at ? double(now - at) / 1e9 : 0.0;
    // Halves every two seconds: 1 at the event, 0.5 after two seconds, 0.25 after four.
    recency = seconds <= 0 ? 1.0f : float(std::exp2(-seconds / 2));
  }

  uint8_t headroom = 0;
  const double d8 = 8.0 * double(rate_.delivery_rate());
  const double r = double(source_count_) * 1000;
  if (d8 != 0 && d8 < r) {
    // Counts how many doublings the delivery rate lies below the source rate, 3 at most. With r at
    // 8,000,000 and d8 at 2,000,000 the ratio is 4, so two steps. A congested path gets none,
    // since the shortfall is then no spare room.
    const double s = std::clamp(std::round(std::log2(r / d8)), 0.0, 3.0);
    if (s != 0 && source_share2_ > 0.5f && congestion_share_ < 0.5f) headroom = static_cast<uint8_t>(s);
  }

  LevelObservation& o = observation_;
  o.loss = summary_[0] / 255.0f;
  o.burstiness = summary_[1] / 255.0f;
  o.delay_trend = summary_[2] == 2 ? 0.1f : summary_[2] == 0 ? -0.1f : 0.0f;
  o.radio_share = badness_;
  float change = std::max({change_pulse_, route_change_, recency, mtu_drop_});
  if (period_ > 0 && period_confidence_ >= 0.4f && period_next_ <= 2) change = std::max(change, period_confidence_);
  o.path_change = change;
  o.marks = std::max(marked_share_, marked_ratio_);
  o.congestion_share = congestion_share_;
  o.feedback_loss = feedback_loss_;
  const uint64_t min_rtt = rate_.min_rtt_us();
  // The excess over the smallest round trip, in milliseconds: 62,000 against 50,000 µs gives 12.
  // The comparison guards the unsigned subtraction.
  o.queueing_delay = rate_.srtt_us > min_rtt ? float(rate_.srtt_us - min_rtt) / 1000 : 0.0f;
  o.headroom_steps = headroom;
  BlockLevels decided = BlockLevels::unpacked(policy_.decide(o));
  if (decided.depth < 2) decided.depth = 1;
  levels_ = decided;

  // Parity count.
  const float p = std::min(1.2f * o.loss, 0.95f);
  // Of k + q shards a share p is lost, and k must remain, hence q = p * k / (1 - p). With loss 0.1
  // and k = 8, p is 0.12 and 1.09 rounds up to 2. The cap of 0.95 keeps the divisor away from
  // zero.
  const uint32_t q = static_cast<uint32_t>(std::ceil(p * float(session_.k) / (1 - p)));
  QZ_ASSERT(session_.r_max >= session_.r_min);
  session_.r = std::clamp(std::max<uint32_t>(levels_.parity, q), session_.r_min, session_.r_max);

  adapt(now);
  return Unit{};
}

// Steers the window towards 10 ms of queueing, at most once per smoothed round trip, and only when
// no paced frames wait and the pacing deadline has passed.
void BlockSender::adapt(uint64_t now) {
  const uint64_t t = now_us();
  const uint64_t spacing_ns = std::max<uint64_t>(1'000'000, rate_.srtt_us * 1000);
  if (!adapt_window_ || !egress_.empty() || t < next_deadline_us_ || now - last_window_update_ns_ < spacing_ns) return;
  last_window_update_ns_ = now;
  QZ_ASSERT(window_ceiling_ >= 4);
  const double d = observation_.queueing_delay;
  double& x = window_x_;
  // Grows by at most 1 and shrinks by at most half. From 20, a delay of 0 ms gives 21, 40 ms gives
  // 17, and 200 ms would take off 19 but is held to 10.
  x += std::min(x, std::max(-x / 2, (10 - d) / 10));
  x = std::clamp(x, 4.0, double(window_ceiling_));
  uint64_t w = static_cast<uint64_t>(std::round(x));
  const uint64_t front = rate_.delivery_rate();
  if (front != 0 && peer_rate_ != 0) {
    const double ratio = std::clamp(2.0 * double(peer_rate_) / (8.0 * double(front)), 0.1, 1.0);
    uint64_t cap = static_cast<uint64_t>(std::ceil(ratio * window_ceiling_));
    // A small ceiling could push the cap under the minimum window: 20 at a ratio of 0.1 gives 2,
    // which is raised to 4.
    if (cap < 5) cap = 4;
    w = std::min(w, cap);
  }
  if (w != session_.window) session_.window = static_cast<uint32_t>(std::max<uint64_t>(w, 1));
}

// Sends what is due without new feedback: a probe when stalled, overdue blocks when not, then the
// paced queue.
Result<Unit, IoFailure> BlockSender::egress(uint64_t now) {
  const uint64_t stall_ns = std::max(config_.timings.stall_floor_ns, 8 * rate_.srtt_us * 1000);
  if (now - last_feedback_ns_ > stall_ns) {
    stalled_ = true;
    if (now - last_tail_ns_ >= stall_ns && !session_.held.empty()) {
      // Only the oldest held block is sent, once per stall period, as a probe to draw feedback;
      // take_feedback() clears the stall.
      if (auto sent = send_frames(resend_block(session_.held.begin()->first)); !sent) return sent;
      last_tail_ns_ = now;
    }
  }
  // Overdue blocks, while feedback flows: held, unacknowledged three round
  // trips (at least the stall floor) after they last left. The receiver
  // may never have seen them (lost past the highest block it saw, or sent
  // before it admitted this sender by an end that drops those), and asks
  // only for what it knows of, once a poll of its application: they go
  // again all at once, paced.
  const uint64_t overdue_ns = std::max(config_.timings.stall_floor_ns, 3 * rate_.srtt_us * 1000);
  // The queue must be empty, or blocks already waiting in it would be queued twice. The scan runs
  // at most four times per overdue period.
  if (heard_ && !stalled_ && egress_.empty() && !session_.held.empty() && now >= last_overdue_ns_ + overdue_ns / 4) {
    last_overdue_ns_ = now;
    for (auto& [number, block] : session_.held) {
      if (now < block.sent_ns + overdue_ns) continue;
      for (size_t j = 0; j < block.k; ++j) egress_.push_back(shard_frame(block, number, j, kShardResent));
      note_resent(number, block, low_bits(block.k));
    }
  }
  if (!egress_.empty()) {
    const uint64_t t = now_us();
    const double rate = std::max<double>(1'000'000, double(rate_.delivery_rate()));
    // Budget builds up with time at the delivery rate, taken as at least 1,000,000 bytes a second:
    // 2 ms add 2,000 bytes. The 8,192 limit bounds the burst after a pause, and a queued frame
    // must fit within it to leave.
    budget_ = std::min(8192.0, budget_ + rate * double(t > last_pacing_us_ ? t - last_pacing_us_ : 0) / 1e6);
    last_pacing_us_ = t;
    while (!egress_.empty() && double(egress_.front().size()) <= budget_) {
      Frame frame = std::move(egress_.front());
      egress_.pop_front();
      budget_ -= double(frame.size());
      // A shard of a block acknowledged while it waited is not sent.
      if (auto shard = parse_shard_frame(frame); shard && session_.extend(shard->header.block) < session_.acked_below)
        continue;
      if (auto sent = send_with_backoff(frame); !sent) return sent;
    }
    // Holds adapt() back for four smoothed round trips, at least 4 ms, after each pacing pass.
    next_deadline_us_ = t + 4 * std::max<uint64_t>(1000, rate_.srtt_us);
  }
  return Unit{};
}

}  // namespace qz::link

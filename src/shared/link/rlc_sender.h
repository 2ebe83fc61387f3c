// The sliding-code half of a sending end.
//
// Each item becomes a source symbol (its 16-bit length, the item, zeros to
// S bytes) and leaves at once as a source frame; after every `step` of them
// the encoder's repair frame follows. Every symbol sent is retained until an
// acknowledgement passes it or names it in its bitmap; NACKed symbols are
// sent again (not more often than a hold-off), and when acknowledgements
// stop, the oldest, the newest and what NACKs have named are resent on a
// tail timer (the newest tells a receiver that lost the end of the stream
// how far it goes; what was asked for may have been lost again). The receiver's reports set
// the redundancy through the level policy. Everything runs on the thread
// that sends: feedback is read after every send and while waiting for room.
//
// Every source frame says what the half still holds (its acknowledgement
// point), so that a receiver joining the stream starts there and never
// past an item it could still have.
//
// A receiver probes a link it does not know (a second link, or one whose
// place it gave up) before it serves it, and drops what the link sent
// meanwhile. A probe of this link that no ACK of it follows within a round
// trip or so therefore means that what was unacknowledged when it came was
// dropped: it is all as good as never sent (no hold-off holds it back), and
// it goes again at once (up to 1024 symbols, and the newest); the receiver,
// which starts where the frames say the half holds items from, asks for any
// rest. A probe that checks a
// link the receiver knows is followed by its ACK and changes nothing.
//
// Sequences are 64-bit here, their low 32 bits on the wire; feedback is
// taken back to 64 bits nearest the next sequence to send, and only from
// the peer. An ACK that names a link is taken only when it names this one:
// the receiver may still acknowledge a link that ended at this address, and
// the path may deliver such an ACK late. One that names none (a receiver
// that does not name them) is ignored when it comes before the receiver
// has probed this link, or acknowledges sequences not yet sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "shared/link/demux.h"
#include "shared/link/formats.h"
#include "shared/link/rlc_code.h"
#include "shared/services/io_failure.h"

namespace qz::link {

// ---------------------------------------------------------------- levels

struct RlcLevels {
  uint16_t win = 32;   // the encoder window
  uint16_t step = 4;   // sources per repair
  uint8_t dt = 15;     // density, 0..15
  uint8_t coding = 1;  // 1 when repairs are made
  bool operator==(const RlcLevels&) const = default;
};

// What the level functions of both codes read about the path. A receiver
// report fills loss, burstiness and the congestion share.
struct LevelObservation {
  float loss = 0;
  float burstiness = 0;
  float delay_trend = 0;
  float radio_share = 0;
  float path_change = 0;
  float marks = 0;
  float congestion_share = 0;
  float feedback_loss = 0;
  float queueing_delay = 0;  // milliseconds
  uint8_t headroom_steps = 0;
};

// Fresh levels for an observation, `factor` scaling the loss by the RTT.
RlcLevels rlc_levels_for(const LevelObservation& o, float factor) noexcept;

// Raises protection at once and lowers it only after a run of reports that
// all ask for less.
struct RlcLevelPolicy {
  uint32_t run = 0;
  uint32_t run_to_lower = 8;
  uint32_t run_to_stop = 32;
  float rtt_ms = 0;
  uint16_t step_cap = 0;  // 0: none; with a cap coding never stops
  uint16_t window_floor = 32;
  RlcLevels current;

  RlcLevels decide(const LevelObservation& o) noexcept;
};

// ---------------------------------------------------------------- sending

// One datagram through the half's socket (to `to`, or the socket's peer),
// retried while the socket would block: 20 us back-off doubling to 1 ms,
// the would-block error once `limit_ns` has passed. Other errors at once.
inline constexpr uint64_t kPacedLimitNs = 30'000'000'000;
Result<Unit, IoFailure> send_paced(DemuxSocket& socket, std::span<const uint8_t> datagram,
                                   const SocketAddress* to = nullptr, uint64_t limit_ns = kPacedLimitNs);

// Every time the sending half keeps; the defaults are the link's.
struct RlcSenderTimings {
  uint64_t tail_floor_ns = 30'000'000;          // no ACK this long: resend the oldest
  uint64_t tail_without_rtt_ns = 300'000'000;
  uint64_t holdoff_floor_ns = 15'000'000;       // a NACKed symbol is not resent sooner
  uint64_t holdoff_ceiling_ns = 200'000'000;
  uint64_t holdoff_without_rtt_ns = 240'000'000;
  uint64_t acked_resend_floor_ns = 20'000'000;  // wait_acked's resends
  uint64_t probe_wait_ns = 500'000'000;         // sending this long with no probe: ACKs naming no link are taken
  uint64_t reproof_floor_ns = 20'000'000;       // a probe of the link no ACK follows this long: what it held goes again
  uint64_t room_limit_ns = 60'000'000'000;      // send_blocking sends regardless after this
  uint64_t room_pause_ns = 50'000;
  uint64_t paced_limit_ns = kPacedLimitNs;
};

// A NACKed symbol is not sent again sooner than this after its last send:
// 6/5 of the RTT held to 15..200 ms, the no-sample figure without one.
uint64_t rlc_holdoff_ns(std::optional<uint64_t> min_rtt_us, const RlcSenderTimings& t) noexcept;
// With no ACK for this long the oldest symbols go again: three RTTs held to
// 1..100 ms, at least the floor; the no-sample figure without one.
uint64_t rlc_tail_ns(std::optional<uint64_t> min_rtt_us, const RlcSenderTimings& t) noexcept;

struct RlcSenderConfig {
  uint64_t session_id = 0;
  size_t max_item_size = 0;
  SocketAddress peer;
  uint32_t window = 4096;   // the most symbols retained at once
  RlcLevels levels;         // win 32, step 4, dt 15, coding 1
  uint16_t step_cap = 4;    // a sens sender never makes fewer repairs
  uint64_t start_sequence = 0;
  bool debug = false;       // the FECDEC line on every change of levels
  // ACKs that name no link are taken only once the receiver's probe of
  // this link has been read (the end's reader passes it on among the
  // feedback), or once the link has sent for the probe wait without one: a
  // receiver probes every link before it serves it, but traffic forged with
  // the link's id from other addresses can keep displacing that probe.
  bool wait_for_probe = false;
  RlcSenderTimings timings;
  LineSink say;             // empty: standard error
};

class RlcSender {
 public:
  RlcSender(DemuxSocket socket, RlcSenderConfig config);

  size_t symbol_bytes() const noexcept { return symbol_bytes_; }
  uint64_t session_id() const noexcept { return config_.session_id; }
  uint64_t next_sequence() const noexcept { return encoder_.next_sequence(); }
  uint64_t ack_point() const noexcept { return ack_point_; }
  size_t retained() const noexcept { return held_; }
  bool is_retained(uint64_t sequence) const noexcept;
  std::optional<uint64_t> min_rtt_us() const noexcept;
  RlcLevels levels() const noexcept;
  const RlcLevelPolicy& policy() const noexcept { return policy_; }
  DemuxSocket& socket() noexcept { return socket_; }

  // Sends when fewer than `window` symbols are retained (true); otherwise
  // reads feedback and answers false.
  Result<bool, IoFailure> try_send_symbol(std::span<const uint8_t> item);
  // Sends the item as the next source symbol, its repair when due, then
  // reads feedback. InvalidInput when the item does not fit a symbol.
  Result<Unit, IoFailure> send_symbol(std::span<const uint8_t> item);
  // Waits for room (reading feedback) up to the room limit, then sends.
  Result<Unit, IoFailure> send_blocking(std::span<const uint8_t> item);
  // Drains and applies the feedback waiting; then the tail rule.
  Result<Unit, IoFailure> read_feedback();
  // Resends a symbol whose bytes are kept unless it was sent within the
  // hold-off.
  Result<bool, IoFailure> retransmit(uint64_t sequence);
  // Resends the up to 8 oldest retained symbols, and the newest.
  Result<Unit, IoFailure> resend_oldest();
  // True once everything below `target` is acknowledged; false when
  // `limit_ns` passes first. Serves the receiver meanwhile (its feedback;
  // every few round trips, to a receiver heard lately that acknowledges
  // nothing more, everything held that it has not acknowledged since it
  // last went, else the oldest and the newest), and calls `waiting` on each
  // pass.
  Result<bool, IoFailure> wait_acked(uint64_t target, uint64_t limit_ns, const std::function<void()>& waiting = {});
  // Restarts at `sequence`: empty window and retention. Levels, min RTT and
  // the RTT probe stay.
  void reset_to(uint64_t sequence);

 private:
  // `held`: counted in the window. A symbol an ACK's bitmap names leaves
  // the count but keeps its bytes until the cumulative acknowledgement
  // passes it (at most 64 past that point): a receiver restarted before it
  // delivered the symbol asks for it again.
  struct Retained {
    bool held = false;
    bool ever_sent = false;
    bool nacked = false;  // a NACK has named it
    uint8_t unasked = 0;  // tail resends since a NACK last named it
    uint64_t sent_ns = 0;
    std::vector<uint8_t> symbol;
  };
  // The counted entry of `sequence`, or null.
  Retained* entry(uint64_t sequence) noexcept;
  // The entry of `sequence` whose bytes are kept, counted or not, or null.
  Retained* servable(uint64_t sequence) noexcept;
  void release(Retained& r) noexcept;
  Result<Unit, IoFailure> send_source(uint64_t sequence, std::span<const uint8_t> symbol);
  void on_ack(const AckFrame& ack, uint64_t now);
  void on_report(const ReceiverReport& report);
  Result<Unit, IoFailure> tail_rule(uint64_t now);
  // Everything sent before `probed_ns` is as good as never sent; the oldest
  // go again.
  Result<Unit, IoFailure> resend_unheard(uint64_t probed_ns, uint64_t now);
  // Which held symbols resend_held picks: any; those the receiver has
  // spoken since they last went; those a NACK has named.
  enum class Pick : uint8_t { Any, Answered, Nacked };
  // The `count` oldest held symbols `pick` takes and the newest (when it
  // takes it), each unless within its hold-off.
  Result<Unit, IoFailure> resend_held(size_t count, Pick pick);
  // Whether feedback of the receiver came lately.
  bool heard_lately(uint64_t now) const noexcept;
  void say(const std::string& line) const;

  DemuxSocket socket_;
  RlcSenderConfig config_;
  size_t symbol_bytes_;
  RlcEncoder encoder_;
  uint64_t start_ns_;
  // Retention: one entry per sequence from base_ (the acknowledgement
  // point) to the next sequence; bitmap releases leave holes.
  std::deque<Retained> retention_;
  uint64_t base_ = 0;
  size_t held_ = 0;
  uint64_t ack_point_ = 0;
  bool probed_ = false;  // the receiver's probe of this link has been read
  // When a probe of this link came while symbols were unacknowledged, until
  // an ACK of the link follows it.
  std::optional<uint64_t> reproof_ns_;
  std::optional<uint64_t> first_send_ns_;
  std::optional<uint64_t> last_heard_ns_;  // the receiver's latest NACK, ACK or report
  std::optional<std::pair<uint64_t, uint64_t>> rtt_probe_;  // (sequence, sent at)
  uint64_t min_rtt_us_ = UINT64_MAX;
  uint64_t last_ack_ns_;
  uint64_t last_tail_ns_;
  RlcLevelPolicy policy_;
  std::vector<uint8_t> symbol_;  // the symbol being built
  std::vector<uint8_t> frame_;
};

}  // namespace qz::link

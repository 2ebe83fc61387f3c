// The block-code half of a sending end.
//
// Items are collected into blocks of k data shards (each the item's 16-bit
// length, then the item); the Reed-Solomon coder adds r parity shards and
// every shard leaves in its own shard frame (type 1). A block stays held
// until the receiver's cumulative acknowledgement passes it; NAKs name the
// shards it lacks, which are sent again, each at most once a round trip
// (the receiver repeats its NAKs faster than a slow path answers them).
// With the interleaving depth above one, the frames of that many blocks
// leave interleaved. A status control
// frame goes out at most every 20 ms and a train of 28 padded probe frames
// at most every two seconds.
//
// The pump reads the receiving end's control frames after every item:
// acknowledgements and NAKs, path signals that make up a LevelObservation,
// challenges (answered at once); it paces resends after a stall through a
// byte budget, resends the oldest unacknowledged block when feedback stops,
// sets the parity count and adapts the block window. While feedback flows,
// every held block that stays unacknowledged for three round trips (at
// least the stall floor) after it last left goes again, all of them at
// once through the same pacing: the receiver asks only for blocks it knows
// of, and one whose application polls seldom answers once a poll.
//
// Block numbers are 32 bits on the wire and 64 bits here (a wire number is
// taken back to the value nearest the next block), so every order test is
// serial arithmetic and a session crosses 2^32 without a jump.
//
// Everything runs on the thread that sends. Feedback is taken only from the
// peer's address, and read only when it names this session's tag; the
// acknowledgement point never moves back nor past the next block.
//
// A receiver restarted at the peer's address admits this session afresh
// (by a challenge) and asks from its first block on, for blocks this half
// acknowledged and no longer holds. Nothing on the wire can move it to the
// blocks held, so the half starts a new session instead: a new tag, block
// numbers from the first again, and every item it had not seen
// acknowledged re-encoded in order. It knows the restart by a challenge
// after feedback had named this session, followed by a run of frames that
// all acknowledge nothing past the first block when it has seen more
// acknowledged. A move of this sender, which the receiver follows in place,
// makes no such run, nor do stale frames it delayed behind newer ones,
// however many: they acknowledge what the receiver had then, past the
// first block. (How many feedback frames a frame counts tells nothing: a
// receiver restarted soon after the session began soon counts past the few
// its predecessor sent.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/link/block_coder.h"
#include "shared/link/control_frame.h"
#include "shared/link/demux.h"
#include "shared/link/net_events.h"
#include "shared/link/rlc_sender.h"
#include "shared/services/io_failure.h"

namespace qz::link {

using Frame = std::vector<uint8_t>;

// The clock and sleep of a half: the platform's unless a test injects its own.
struct LinkClock {
  std::function<uint64_t()> now_ns;
  std::function<void(uint64_t)> sleep_ns;
  uint64_t now() const;
  void sleep(uint64_t ns) const;
};

// ---------------------------------------------------------------- levels

// The levels of the block code, each higher value protecting more: mode (0
// no redundancy, 1 plain, 2 interleaved), parity shards asked for, and the
// interleaving depth.
struct BlockLevels {
  uint8_t mode = 1;
  uint8_t parity = 2;
  uint8_t depth = 1;
  bool operator==(const BlockLevels&) const = default;
  uint32_t packed() const noexcept { return mode | uint32_t{parity} << 8 | uint32_t{depth} << 16; }
  static BlockLevels unpacked(uint32_t v) noexcept {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
  }
};

// The block code's level function: fresh levels for an observation.
BlockLevels block_levels_for(const LevelObservation& o) noexcept;

class LevelPolicy {
 public:
  virtual ~LevelPolicy() = default;
  virtual std::string_view name() const = 0;
  // The levels now in force, packed: mode in bits 0-7, parity 8-15, depth 16-23.
  virtual uint32_t decide(const LevelObservation& o) = 0;
};

// Raises any level at once; lowers only after a run of answers that ask for
// less (8, or 32 when the fresh mode is 0), and then to the latest answer.
class ImmediateUpConservativeDown final : public LevelPolicy {
 public:
  std::string_view name() const override { return "immediate-up-conservative-down"; }
  uint32_t decide(const LevelObservation& o) override;
  // The hysteresis alone, for fresh levels already computed.
  BlockLevels apply(BlockLevels fresh) noexcept;

  uint32_t run = 0;
  uint32_t run_to_lower = 8;
  uint32_t run_to_stop = 32;
  BlockLevels current{1, 2, 1};
};

// An outside record of link quality.
struct LevelSourceRecord {
  std::optional<float> share1;
  std::optional<float> share2;
  std::optional<float> share3;
  std::optional<uint32_t> count;
  uint8_t present = 0;
  uint8_t percentage = 0;
  uint8_t tag = 0;
};

class LevelSource {
 public:
  virtual ~LevelSource() = default;
  virtual LevelSourceRecord record() = 0;
  virtual std::string_view name() const = 0;
};

// The only source here: every outside input stays empty.
class StubPolicy final : public LevelSource {
 public:
  LevelSourceRecord record() override { return {}; }
  std::string_view name() const override { return "stub"; }
};

// ---------------------------------------------------------------- the session

struct HeldBlock {
  std::vector<std::vector<uint8_t>> shards;  // k data, then r parity, each shard_len bytes
  size_t shard_len = 0;
  uint8_t k = 0;
  uint8_t r = 0;
  std::vector<uint64_t> resent_ns;  // by shard, when it was last sent again (empty until one is)
  uint64_t sent_ns = 0;             // when any of it last left
};

inline constexpr uint32_t kMaxBlockShards = 32;

struct BlockSession {
  uint32_t k = 8;
  uint32_t r = 2;
  uint32_t r_min = 0;
  uint32_t r_max = 24;
  size_t shard_size = 0;  // the longest data shard: max_item_size + 2
  uint32_t tag = 1;       // odd
  uint64_t next_block = 0;
  uint64_t acked_below = 0;
  uint32_t window = 256;
  std::vector<std::vector<uint8_t>> pending;
  std::map<uint64_t, HeldBlock> held;  // by 64-bit block number
  std::optional<uint64_t> last_reported_nak;

  // k, r limited to 32 - k, the first block number, the tag (odd).
  static BlockSession make(uint32_t k, uint32_t r, size_t shard_size, uint32_t first_block, uint32_t tag);
  // The 64-bit block number of a wire number, nearest the next block.
  uint64_t extend(uint32_t wire) const noexcept;
};

// Errors that say the peer cannot be reached now (refused, reset,
// unreachable host or network): a datagram they stop is dropped, and the
// receiver's NAKs recover it.
constexpr bool peer_unreachable(IoErrorKind k) noexcept {
  return k == IoErrorKind::ConnectionRefused || k == IoErrorKind::ConnectionReset ||
         k == IoErrorKind::HostUnreachable || k == IoErrorKind::NetworkUnreachable;
}

// A duty of a wait that ended without this being an error: it was done,
// or the socket had no room, or the pump found nothing.
inline bool done_or_would_block(const Result<Unit, IoFailure>& r) {
  return r || r.error().kind() == IoErrorKind::WouldBlock;
}

// The session tag: 32 random bits with bit 0 set (the clock-and-counter mix
// only when no random bytes can be had).
uint32_t new_session_tag() noexcept;

// ---------------------------------------------------------------- the half

// Every time the half keeps; the defaults are the link's.
struct BlockSenderTimings {
  uint64_t status_interval_ns = 20'000'000;
  uint64_t sample_interval_ns = 200'000'000;
  uint64_t train_interval_ns = 2'000'000'000;
  uint64_t window_timeout_ns = 30'000'000'000;  // no acknowledgement this long ends a wait for room
  uint64_t window_pause_ns = 50'000;
  uint64_t stall_floor_ns = 250'000'000;        // feedback missing this long is a stall
  uint64_t paced_limit_ns = kPacedLimitNs;      // a datagram that would block this long fails
  uint64_t close_limit_ns = 1'000'000'000;      // what dropping the half may spend sending and serving
};

struct BlockSenderConfig {
  SocketAddress peer;
  uint32_t k = 8;
  uint32_t r = 2;
  size_t shard_size = 0;       // max_item_size + 2
  uint32_t first_block = 0;
  uint32_t tag = 0;            // 0: a new one
  bool watch_network = true;   // start a network-events watcher
  // Called on each pass of a wait for the receiver (room in the window, a
  // drain): what the link around the half does meanwhile.
  std::function<void()> waiting;
  BlockSenderTimings timings;
  LinkClock clock;
  LineSink say;                // empty: standard error
};

// A NAK record as the pump builds it from a control frame: the cumulative
// acknowledgement and the block it names, each when the frame has one.
struct NakRecord {
  std::optional<uint32_t> acked_below;
  std::optional<uint32_t> block;
  uint32_t missing = 0;  // bit i: shard i is missing
};

// The frames of several blocks in interleaved order (frame 0 of each list,
// then frame 1, ...); empties the lists.
std::vector<Frame> interleave_frames(std::vector<std::vector<Frame>>& lists);

// Welford's running moments of the RTT samples, to the fourth.
struct RttMoments {
  double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;
  void add(double x) noexcept;
  // The two-humped test of the status frame's shape byte.
  bool bimodal() const noexcept;
};

// Round-trip and delivery-rate estimates from the acknowledgements.
struct RateEstimator {
  uint64_t bytes_per_block = 1;
  uint64_t srtt_us = 0;  // 0: none yet
  std::deque<std::pair<uint64_t, uint64_t>> min_rtt;   // (time, rtt), increasing rtt
  std::deque<std::pair<uint64_t, uint64_t>> delivery;  // (time, bytes/s), decreasing rate
  uint64_t window_us = 200'000;
  struct Point {
    uint64_t acked = 0, time = 0, send_time = 0;
  };
  std::optional<Point> previous;

  void update(uint64_t acked_below, uint64_t now_us, uint64_t rtt_us, uint64_t send_time_us);
  uint64_t min_rtt_us() const noexcept { return min_rtt.empty() ? 0 : min_rtt.front().second; }
  uint64_t delivery_rate() const noexcept { return delivery.empty() ? 0 : delivery.front().second; }
};

class BlockSender {
 public:
  // k outside 1..32: InvalidInput "RS data-shard count k={} out of range:
  // need 1 <= k <= 32". Binds 0.0.0.0:0, connects to the peer; the link
  // replaces that socket with its queue-mode one (use_socket).
  static Result<std::unique_ptr<BlockSender>, IoFailure> open(BlockSenderConfig config);
  ~BlockSender();
  BlockSender(const BlockSender&) = delete;
  BlockSender& operator=(const BlockSender&) = delete;

  void use_socket(DemuxSocket socket);

  // ---- items
  // Waits for room in the block window (reading feedback), then send_item.
  // TimedOut "the peer acknowledged no block in time" when the
  // acknowledgement point stays put for the window time-out.
  Result<Unit, IoFailure> send_when_window(std::span<const uint8_t> item);
  Result<Unit, IoFailure> send_item(std::span<const uint8_t> item);
  // Sends the partial block and every held frame list.
  Result<Unit, IoFailure> flush();
  // flush, then serves the receiver as the waits do (status frames,
  // feedback with its challenges, NAKs and stall resends), `pause_ns` apart,
  // flushing again on each pass (a new session for a restarted receiver
  // leaves its last items in a block not yet full), until it has
  // acknowledged every held block or `limit_ns` has passed. A would-block
  // error of a duty is waited out; any other ends the drain.
  Result<Unit, IoFailure> drain(uint64_t limit_ns, uint64_t pause_ns);
  // What the drop of a sending end on the block code does while its reader
  // still fills the queue: drain within the close limit. An error, or blocks
  // still unacknowledged at the limit, is printed once; the half's own drop
  // then sends nothing more. Never throws.
  void close(uint64_t pause_ns) noexcept;
  // The half's drop sends nothing: how a forked child's copy of a link,
  // whose blocks are its parent's, is let go.
  void abandon() noexcept { closed_ = true; }
  // The link's latest code switch (number 0: none yet), which every answer
  // to a challenge carries, with the answering session's tag: a receiver
  // that admits the session knows from it where the session stands in the
  // link's stream before it takes any of its items. A half with none set
  // answers as an end of the previous format does.
  void set_latest_switch(const CodeSwitch& latest) { latest_switch_ = latest; }
  // Frames in a row that show a restarted receiver (see above) before the
  // half starts a new session.
  static constexpr uint32_t kRestartRun = 3;

  // The periodic duties; each does nothing when called too soon.
  Result<Unit, IoFailure> send_status();
  void sample_source();
  // Reads every waiting feedback frame and does the time-driven work once.
  Result<Unit, IoFailure> pump();

  // ---- blocks (the session's encoding and repair)
  std::vector<Frame> add_item(std::span<const uint8_t> item);
  std::vector<Frame> flush_session();
  std::vector<Frame> encode_block();
  Frame shard_frame(const HeldBlock& block, uint64_t number, size_t index, uint8_t flags) const;
  std::vector<Frame> serve_nak(const NakRecord& nak);
  std::vector<Frame> resend_block(uint64_t number);
  std::vector<Frame> resend_held();
  // The shards of held block `number` that `shards` names (bit j, shard j)
  // leave again now.
  void note_resent(uint64_t number, HeldBlock& block, uint32_t shards);
  // One datagram with back-off while the socket would block; a peer that is
  // unreachable or resets drops it (counted) and answers success.
  Result<Unit, IoFailure> send_with_backoff(std::span<const uint8_t> datagram);

  // ---- state
  const BlockSession& session() const noexcept { return session_; }
  BlockSession& session() noexcept { return session_; }
  BlockLevels levels() const noexcept { return levels_; }
  size_t depth_in_use() const noexcept { return depth_in_use_; }
  size_t held_lists() const noexcept { return held_lists_.size(); }
  const RateEstimator& rate() const noexcept { return rate_; }
  const RttMoments& moments() const noexcept { return moments_; }
  const LevelObservation& observation() const noexcept { return observation_; }
  const ImmediateUpConservativeDown& policy() const noexcept { return policy_; }
  bool stalled() const noexcept { return stalled_; }
  size_t egress_queued() const noexcept { return egress_.size(); }
  size_t send_log_size() const noexcept { return send_log_.size(); }
  uint32_t frames_accepted() const noexcept { return frames_accepted_; }
  // Sessions started anew for a restarted receiver.
  uint64_t restarts() const noexcept { return restarts_; }
  uint64_t dropped_unreachable() const noexcept { return dropped_unreachable_; }
  const NetEvents* net_events() const noexcept;
  DemuxSocket& socket() noexcept { return *socket_; }

  static constexpr size_t kSendLogCap = 65'536;
  static constexpr size_t kProbeTrainFrames = 28;
  static constexpr size_t kProbeFrameBytes = 1400;
  static constexpr size_t kProbePadUpTo = 1333;

 private:
  explicit BlockSender(BlockSenderConfig config);
  uint64_t now_us() const;
  Result<Unit, IoFailure> send_frames(const std::vector<Frame>& frames);
  Result<Unit, IoFailure> send_interleaved();
  Result<Unit, IoFailure> send_probe_train();
  Result<Unit, IoFailure> answer_challenge(const Challenge& c);
  // Whether `f` is one more frame of a receiver that has restarted.
  bool from_restarted_receiver(const ControlFrame& f) const;
  // A new session carrying every item not seen acknowledged, in order.
  Result<Unit, IoFailure> restart_session(uint64_t now);
  Result<Unit, IoFailure> take_feedback(const ControlFrame& f, uint64_t now);
  Result<Unit, IoFailure> egress(uint64_t now);
  void adapt(uint64_t now);
  void say(const std::string& line) const;
  void close_out() noexcept;

  BlockSenderConfig config_;
  std::optional<DemuxSocket> socket_;
  BlockSession session_;
  std::optional<BlockCoder> coder_;
  BlockLevels levels_{1, 2, 1};
  size_t depth_in_use_ = 1;
  std::vector<std::vector<Frame>> held_lists_;
  // What was sent when: a block number, µs since the start, and whether the
  // block has been sent again since (its acknowledgement then says nothing
  // of the round trip: it may answer either copy).
  struct SendLogEntry {
    int64_t block = 0;
    uint64_t sent_us = 0;
    bool resent = false;
  };
  std::deque<SendLogEntry> send_log_;
  ImmediateUpConservativeDown policy_;
  std::unique_ptr<LevelSource> source_ = std::make_unique<StubPolicy>();
  std::optional<NetEventsWatcher> watcher_;
  LevelObservation observation_;

  uint64_t start_ns_ = 0;
  uint64_t last_sample_ns_ = 0;
  uint64_t last_status_ns_ = 0;
  uint64_t last_train_ns_ = 0;
  uint32_t status_count_ = 0;
  uint8_t train_ = 0;

  // what the source sample leaves for the status frame and the pump
  float badness_ = 0;
  float change_pulse_ = 0;
  uint8_t source_tag_ = 0;
  uint8_t source_percentage_ = 100;
  uint32_t source_count_ = 0;
  float source_share2_ = 0;

  // the pump's state
  bool heard_ = false;           // feedback has named this session
  bool rechallenged_ = false;    // ... and a challenge came after it
  uint32_t restart_run_ = 0;     // frames in a row from a restarted receiver
  uint64_t restarts_ = 0;
  uint32_t frames_accepted_ = 0;
  uint64_t challenge_failures_ = 0;
  std::optional<std::string> resend_failure_;
  uint64_t last_feedback_ns_ = 0;
  bool stalled_ = false;
  uint64_t last_tail_ns_ = 0;
  uint64_t last_overdue_ns_ = 0;  // the latest look for blocks overdue
  uint32_t highest_reported_ = 0;
  float feedback_loss_ = 0;
  std::optional<uint8_t> last_hops_;
  float route_change_ = 0;
  float marked_share_ = 0;
  float marked_ratio_ = 0;
  uint16_t last_mtu_ = 0;
  float mtu_drop_ = 0;
  uint64_t peer_rate_ = 0;  // bytes per second
  float period_ = 0, period_confidence_ = 0, period_next_ = 0;
  float congestion_share_ = 0;
  std::array<uint8_t, 4> summary_{};
  RateEstimator rate_;
  RttMoments moments_;
  std::deque<Frame> egress_;
  double budget_ = 0;
  uint64_t last_pacing_us_ = 0;
  uint64_t next_deadline_us_ = 0;
  bool adapt_window_ = true;
  double window_x_ = 256;
  uint32_t window_ceiling_ = 256;
  uint64_t last_window_update_ns_ = 0;
  bool resend_on_recovery_ = true;
  uint64_t dropped_unreachable_ = 0;
  bool closed_ = false;  // close ran: the drop sends nothing more
  std::optional<CodeSwitch> latest_switch_;
  std::vector<uint8_t> feedback_buffer_ = std::vector<uint8_t>(256);
};

// A block-code sending half with its link end around it, as a sens end
// builds them: the link socket, its demultiplexer's reader (which takes
// beacons from the peer only and echoes probes), and the half over the
// block queue, counting the data datagrams it sends.
struct BlockSenderEnd {
  std::unique_ptr<DemuxEnd> end;
  std::unique_ptr<BlockSender> half;  // dropped before the end

  static Result<BlockSenderEnd, IoFailure> open(BlockSenderConfig config, const std::string& host = "127.0.0.1",
                                                uint16_t port = 0, DemuxConfig demux = {});
};

}  // namespace qz::link

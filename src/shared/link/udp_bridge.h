// The block-code sessions of a receiving end: one UDP socket, any number of
// sending sessions.
//
// UdpBridge keeps one session per sender, keyed by its session tag. A
// sender is admitted only once it answers a challenge (a random 62-bit
// nonce) sent to the address it sends from; until then its frames wait (at
// most 256, for as long as the challenge lives) and are fed in order once
// it answers, when the session is served; an answer that comes after its
// challenge lapsed (a sender reads challenges only inside its calls) still
// admits it, from the address challenged (64 lapsed challenges are kept).
// A session whose sender moves
// keeps its recorded address, and what arrives from the new address waits
// the same way until the new address answers its own challenge; then the
// address moves and the waiting frames are fed in order, without a restart.
// Control frames are taken only from a session's recorded address, and only
// by the session they name. An address is one sending socket, which speaks
// for one session at a time: a session proved at an address another one
// used (a sender restarted there, or one that began a new session) ends
// that one.
//
// Each pass (serve_sessions) drains the block queue, sends the challenges
// due and serves every admitted session: feedback (the cumulative
// acknowledgement, the head NAK, the path statistics) every feedback
// interval, or at most every 10 ms on a pass that found nothing; NAKs of
// every block from the head up that lacks shards (up to a block window, one
// per block per 12 ms; per 50 ms, the challenge spacing, while the
// session's sender is proving a new address): one never seen below the
// highest seen, the next to come, and one held in part that has taken no
// shard for that spacing, on the clock whatever the poll rate; and the
// skip, said on standard error, of a head block missing for 60 seconds
// whose sender has been silent for the spent silence (one that speaks is
// asked for it all along). A challenge made during the intake is sent at
// once.
//
// Bounds on what a peer can make the bridge hold or send: 64 sessions (a
// new sender at the cap takes the place of the session silent longest among
// those silent for the spent silence with nothing left to deliver, or
// silent for 60 seconds whatever they hold; with none, it is refused
// before it is challenged); 16 pending challenges, each sent at most three
// times, 50 ms apart, and never more than three times the bytes its address
// sent; 64 MiB of shards, decoded data and frames waiting, for the whole
// bridge; the next blocks of 1024 sessions that gave their place up. Such a
// session's sender, should it speak again, is challenged as a new one and
// goes on from the block its session had delivered up to: nothing comes
// twice, even when it never heard that those blocks were acknowledged.
//
// Everything runs on the thread that polls the receiving end; the
// demultiplexer's reader only fills the block queue.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "shared/link/block_receiver.h"
#include "shared/link/block_sender.h"
#include "shared/link/demux.h"
#include "shared/sensors/capacity.h"
#include "shared/services/io_failure.h"

namespace qz::link {

// Every time the bridge keeps; the defaults are the link's.
struct BridgeTimings {
  uint64_t challenge_lifetime_ns = 500'000'000;
  uint64_t challenge_spacing_ns = 50'000'000;
  uint64_t nak_spacing_ns = 12'000'000;
  uint64_t head_skip_ns = 60'000'000'000;
  uint64_t session_silence_ns = 60'000'000'000;  // a session this silent may give its place up
  uint64_t spent_silence_ns = 250'000'000;       // ... and one this silent with nothing left to deliver
  uint64_t idle_feedback_ns = 10'000'000;        // forced feedback on passes that found nothing
  uint64_t rate_interval_ns = 50'000'000;
};

// What a peer can make the bridge hold or send.
struct BridgeLimits {
  size_t sessions = 64;
  size_t pending_challenges = 16;
  uint32_t challenge_sends = 3;
  uint64_t reply_factor = 3;     // challenge bytes to an address: at most this many times its bytes
  size_t held_frames = 256;      // from an address not yet proved, per challenge
  uint64_t held_bytes = ByteBudget::kDefaultLimit;
  size_t nak_list = 256;         // a block window
  size_t intake_per_pass = 65'536;
  size_t retired = 1024;         // sessions that gave their place up, with their next block
  size_t lapsed = 64;            // challenges past their lifetime whose answer still admits
};

struct BridgeConfig {
  BridgeTimings timings;
  BridgeLimits limits;
  LinkClock clock;
  LineSink say;                       // empty: standard error
  std::function<uint32_t()> mtu;      // the interface MTU; empty or 0: unknown
  bool reorder_guard = reorder_guard_flag();
  uint64_t first_block = 0;           // where an admitted session starts
  // Sessions that keep their place however silent they are, by tag (what
  // they delivered still waits beside the bridge); empty: none.
  std::function<bool(uint32_t tag)> keeps_place;
};

// The record a feedback frame is built from. A NAK is named by an optional
// block rather than by an all-ones number, which is a block like any other
// once a session nears 2^32.
struct FeedbackSummary {
  uint32_t acked_below = 0;
  std::optional<uint32_t> nak_block;
  uint32_t missing = 0;
  std::array<uint8_t, 4> path{};  // loss, burstiness, delay trend, loss kind
};

struct NakEntry {
  uint64_t block = 0;
  uint32_t missing = 0;
  bool operator==(const NakEntry&) const = default;
};

// An item delivered, with its session tag and the sender's address.
struct BridgeItem {
  uint32_t tag = 0;
  Item item;
  SocketAddress from;
};

struct BridgeCounters {
  uint64_t sessions_validated = 0;
  uint64_t challenges_made = 0;
  uint64_t challenges_expired = 0;
  uint64_t challenges_dropped = 0;      // past the pending cap
  uint64_t challenge_send_failures = 0;
  uint64_t challenge_bytes = 0;         // challenge frames sent
  uint64_t unvalidated_bytes = 0;       // received from addresses being challenged
  uint64_t sessions_refused = 0;        // at the session cap
  uint64_t sessions_replaced = 0;
  uint64_t sessions_resumed = 0;        // admitted again after giving their place up
  uint64_t sessions_ended = 0;          // by a newer session proved at their address
  uint64_t service_failures = 0;
  uint64_t feedback_failures = 0;
  uint64_t feedback_sent = 0;
  uint64_t naks_sent = 0;
  uint64_t heads_skipped = 0;
  uint64_t frames_held = 0;             // from a new address, waiting
  uint64_t held_dropped = 0;            // waiting frames past the cap or expired
  uint64_t control_dropped = 0;         // not from a session's address
  uint64_t unserved_dropped = 0;        // of senders a pass did not serve
};

struct BridgeSession {
  BridgeSession(uint32_t tag, uint64_t now, const BridgeConfig& config, ByteBudget* budget);

  uint32_t tag;
  std::optional<SocketAddress> address;
  BlockReceiver receiver;
  uint64_t last_heard_ns;
  uint64_t last_feedback_ns;
  uint64_t last_rate_ns;
  sensors::ForecastState rate;
  std::unordered_map<uint64_t, uint64_t> last_nak_ns;  // by block
  uint64_t watch_block;
  uint64_t watch_since_ns;
  bool feedback_failed = false;
  // What its sender's answer to the latest challenge said of where the
  // session stands in its link; nothing from a sender that does not say.
  std::optional<CodeSwitch> latest_switch;
};

class UdpBridge {
 public:
  UdpBridge(DemuxSocket socket, BridgeConfig config);
  ~UdpBridge();
  UdpBridge(const UdpBridge&) = delete;
  UdpBridge& operator=(const UdpBridge&) = delete;

  // Which senders a pass serves, by session tag and the address a frame
  // came from: a frame of a sender left out is dropped (no challenge, no
  // delivery), and its admitted session is sent nothing.
  using SessionFilter = std::function<bool(uint32_t tag, const SocketAddress& from)>;

  // One pass, serving the senders `serves` takes (every one when it is
  // empty). An error of the intake ends the intake; the items collected
  // are answered, and the next call answers the error.
  Result<std::vector<BridgeItem>, IoFailure> serve_sessions(const SessionFilter& serves = {});

  // The session of `tag`, made when there is none (nothing at the cap).
  BridgeSession* session(uint32_t tag);
  FeedbackSummary summary(const BlockReceiver& r, bool force) const;
  // The blocks from the next one up to the highest seen that lack shards,
  // at most `limit`: those never seen, and those held in part that took no
  // shard in the `wait` before `now`.
  std::vector<NakEntry> nak_list(const BlockReceiver& r, size_t limit, uint64_t now, uint64_t wait) const;
  Result<Unit, IoFailure> tick(BridgeSession& s, const FeedbackSummary& summary);
  Result<Unit, IoFailure> send_feedback(BridgeSession& s, std::span<const uint8_t> datagram);

  // Whether `address` is the recorded address of an admitted session.
  bool is_validated(const SocketAddress& address) const;

  const BridgeCounters& counters() const noexcept { return counters_; }
  const ByteBudget& budget() const noexcept { return budget_; }
  size_t session_count() const noexcept { return sessions_.size(); }
  size_t pending_challenges() const noexcept { return pending_.size(); }
  // Whether a challenge to the sender of `tag` is pending.
  bool challenging(uint32_t tag) const { return pending_.count(tag) != 0; }
  const BridgeSession* find(uint32_t tag) const;
  std::vector<uint32_t> session_tags() const { return order_; }
  void install_socket(DemuxSocket socket) { socket_ = std::move(socket); }

 private:
  struct Pending {
    SocketAddress address;
    uint64_t nonce = 0;
    uint64_t created_ns = 0;
    std::optional<uint64_t> last_sent_ns;
    uint32_t sends = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    std::vector<std::vector<uint8_t>> held;  // a moved session's frames from this address
    uint64_t held_bytes = 0;
  };

  void take(ByteView d, const SocketAddress& from, uint64_t now, const SessionFilter& serves,
            std::vector<BridgeItem>& out);
  // True when the answer (the frame's) matched its pending challenge.
  // What waited from that address is fed to a session served.
  bool on_answer(const ControlFrame& f, const SocketAddress& from, uint64_t now, const SessionFilter& serves,
                 std::vector<BridgeItem>& out);
  // Keeps a frame from `p`'s address until it answers, within the caps.
  void hold(Pending& p, ByteView d);
  // Makes (or renews) the pending challenge of `tag` to `from`; null when
  // the caps refuse it.
  Pending* challenge(uint32_t tag, const SocketAddress& from, size_t bytes, uint64_t now);
  // Whether `s` may give its place up to a new session now.
  bool replaceable(const BridgeSession& s, uint64_t now) const;
  void retire(const BridgeSession& s);
  void feed(BridgeSession& s, ByteView d, uint64_t now, std::vector<BridgeItem>& out);
  // Session `tag` is proved at `address`: every other session there has ended.
  void end_others_at(uint32_t tag, const SocketAddress& address);
  void send_challenges(uint64_t now);
  Result<Unit, IoFailure> service(BridgeSession& s, uint64_t now, bool force, std::vector<BridgeItem>& out);
  void release(Pending& p);
  uint64_t new_nonce(uint32_t tag, uint64_t now);
  void say(const std::string& line) const;

  DemuxSocket socket_;
  BridgeConfig config_;
  uint64_t start_ns_;
  ByteBudget budget_;
  std::unordered_map<uint32_t, std::unique_ptr<BridgeSession>> sessions_;
  std::vector<uint32_t> order_;  // creation order: sessions are served in it
  std::unordered_map<uint32_t, Pending> pending_;
  // Challenges that lapsed unanswered, newest last: a sender reads them only
  // inside its calls, which may come further apart than a challenge lives,
  // so its late answer still proves the address (what waited is gone).
  struct Lapsed {
    uint32_t tag = 0;
    SocketAddress address;
    uint64_t nonce = 0;
  };
  std::deque<Lapsed> lapsed_;
  // Sessions that gave their place up: the block each had delivered up to.
  std::unordered_map<uint32_t, uint64_t> retired_;
  std::deque<uint32_t> retired_order_;  // oldest first
  uint64_t challenge_counter_ = 0;
  BridgeCounters counters_;
  std::optional<IoFailure> deferred_;  // an intake error, answered by the next pass
  bool service_failed_ = false;
  bool challenge_failed_ = false;
  bool challenge_made_ = false;  // a challenge made since the last send_challenges
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReceiveBufferBytes);
  std::vector<Item> items_;  // scratch for a receiver's answers
};

// A bridge over a receiver-role link end, as a receiving end builds them:
// the link socket, its demultiplexer's reader, and the bridge over the
// block queue.
struct BlockBridgeEnd {
  std::unique_ptr<DemuxEnd> end;
  std::unique_ptr<UdpBridge> bridge;  // dropped before the end

  static Result<BlockBridgeEnd, IoFailure> open(BridgeConfig config, const std::string& host = "127.0.0.1",
                                                uint16_t port = 0, DemuxConfig demux = {});
};

}  // namespace qz::link

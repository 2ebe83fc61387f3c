// The sliding-code half of a receiving end.
//
// One RlcSession per sending link, told apart by the session id every
// datagram carries. The first link is taken at once; another is admitted
// only after it echoes a probe sent to the address it sends from. A session
// whose sender moves to another address keeps being served at the old one
// until the new one echoes a challenge; what arrives from the new address
// meanwhile waits, and is dropped if the challenge fails.
//
// An address is one sending socket, which speaks for one link at a time:
// a link proved at the address of another (a sender restarted on a fixed
// port, or behind the same NAT mapping) means that the other has ended.
// ACKs name their link, but NACKs and reports do not, and a sender that
// does not read the name would take the ended link's ACKs as its own; so
// from the first datagram of an unknown link at its address the ended one
// is sent nothing, for good (it speaks again only if its own frames come
// from there once the unknown link has been silent a probe's lifetime),
// once the new one is proved it is removed, and what still comes of it
// later is dropped without a probe (the address echoes any probe, so one
// would bring it back). Lost source symbols are rebuilt by the session's
// decoder, and items are delivered strictly in sequence order from the
// stream's head: where the sender's frames say it holds items from, or,
// for a sender that does not say, where a search back from the first
// sequence seen settles. Each drive ends with the session's feedback:
// gap or head NACKs, an ACK with a 64-sequence bitmap, and a report every
// 10 ms; over a path that has not proved itself no more than three times
// the bytes received are sent back.
//
// The table of sessions is bounded. A link is given a place only when
// there is one: a free one, one whose link has been silent for the spent
// silence with nothing left to deliver (a sender that has gone, or waits
// between its calls), or one silent for the session silence whatever it
// holds; failing that, the unknown link is not probed, and nothing it sends
// is acknowledged. A session that gives its place up leaves its delivery
// point behind: should its link speak again, it is proved as a new one and
// goes on from that point, so that nothing it had delivered comes twice
// (its sender, having missed the acknowledgement, may send it again).
//
// Everything runs on the caller's thread inside drive_link (a receiving
// end's poll); the only other thread is the demultiplexer's reader, which
// fills the sliding queue. What a peer can make this half hold is bounded:
// sessions, pending probes, decoder rows, sequences ahead, held datagrams,
// the points of retired sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"
#include "shared/link/demux.h"
#include "shared/link/rlc_code.h"
#include "shared/sensors/loss.h"
#include "shared/services/io_failure.h"

namespace qz::link {

// Every time the receiving half keeps; the defaults are the link's.
struct RlcReceiverTimings {
  uint64_t probe_lifetime_ns = 500'000'000;   // a pending probe, then a challenge, lives this long
  uint64_t probe_spacing_ns = 50'000'000;     // between two sends of one probe
  uint64_t nack_round_ns = 1'000'000;
  uint64_t ack_interval_ns = 10'000'000;      // an unchanged ACK is repeated this often
  uint64_t report_interval_ns = 10'000'000;
  uint64_t idle_sleep_ns = 100'000;           // a drive that found nothing
  uint64_t session_silence_ns = 60'000'000'000;  // a session this silent may give its place up
  uint64_t spent_silence_ns = 250'000'000;       // ... and one this silent with nothing left to deliver
};

// What a peer can make the half hold or send.
struct RlcReceiverLimits {
  size_t sessions = 64;
  size_t pending_probes = 16;
  uint32_t probe_sends = 3;       // sends of one probe
  uint64_t reply_factor = 3;      // probes and feedback to an unproven address: at most this many times its bytes
  size_t decoder_rows = 256;
  uint16_t repair_window = 64;    // a repair window of 0 or more than this is dropped
  uint64_t ahead = 8192;          // sequences past the session's origin that are taken (and less behind it, in a search)
  size_t held_datagrams = 256;    // from a new address, waiting for its challenge
  size_t ended = 64;              // ids of links ended by a newer one at their address, remembered
  size_t retired = 1024;          // sessions that gave their place up, with where they had delivered to
};

struct RlcReceiverConfig {
  size_t max_item_size = 0;
  bool pair_debug = false;  // the PAIRGAP line
  RlcReceiverTimings timings;
  RlcReceiverLimits limits;
  LineSink say;  // empty: standard error
};

// An item delivered, with the session it came from.
struct DeliveredItem {
  uint64_t session = 0;
  std::vector<uint8_t> item;
  uint64_t sequence = 0;  // the item's number in its stream
};

struct RlcSession;

// The report's loss byte: `lost` of a window of `outcomes`, over at least
// 256, in 255ths.
uint8_t report_loss_byte(uint32_t lost, size_t outcomes) noexcept;
// The report's packet-pair capacity in Mbit/s: 0 below 32 samples, else
// (S + 70) * 8 bits over the gap at the 25th percentile (12 us at least).
// `exact` receives it unrounded.
uint16_t report_capacity(std::vector<double> gaps_us, size_t symbol_bytes, double* exact = nullptr);

class RlcReceiver {
 public:
  RlcReceiver(DemuxSocket socket, RlcReceiverConfig config);
  ~RlcReceiver();
  RlcReceiver(const RlcReceiver&) = delete;
  RlcReceiver& operator=(const RlcReceiver&) = delete;

  // Which sessions a drive serves: a session left out takes its frames
  // (they wait in its decoder) but delivers nothing and sends nothing back.
  using SessionFilter = std::function<bool(uint64_t session)>;

  // One drive: drain the sliding queue, send the probes due, then serve
  // each session `serves` takes (every one when it is empty): decode,
  // deliver in order, feedback. A drive that found nothing sleeps a little
  // when `may_sleep`. An error that ends the drive leaves the state
  // consistent for the next one.
  Result<std::vector<DeliveredItem>, IoFailure> drive_link(const SessionFilter& serves = {}, bool may_sleep = true);

  // Session `id` continues from `point` (its link's switch to the sliding
  // code): what it holds from there on stays.
  void rebase(uint64_t id, uint64_t point);
  void install_socket(DemuxSocket socket);

  // Whether `address` is the proved address of an admitted session.
  bool is_validated(const SocketAddress& address) const;

  size_t symbol_bytes() const noexcept { return symbol_bytes_; }
  size_t session_count() const noexcept { return sessions_.size(); }
  size_t pending_probes() const noexcept { return pending_.size(); }
  uint64_t probes_started() const noexcept { return probes_started_; }
  // When a frame of an admitted session whose link speaks from `address`
  // last came; nothing without one.
  std::optional<uint64_t> last_heard_at(const SocketAddress& address) const noexcept;
  // Whether `id` names a link ended by a newer one at its address.
  bool ended(uint64_t id) const;
  // When a frame of link `id` last came, to an admitted session or to one
  // that has given its place up; nothing when it is not known.
  std::optional<uint64_t> last_heard(uint64_t id) const noexcept;
  // Links that found no place (each unknown frame that found none counts).
  uint64_t refused() const noexcept { return refused_; }
  size_t retired_count() const noexcept { return retired_.size(); }
  uint64_t feedback_failures() const noexcept { return feedback_failures_; }
  // Read-only views for tests and the end's counters.
  const RlcSession* session(uint64_t id) const noexcept;
  std::vector<uint64_t> session_ids() const { return order_; }

 private:
  struct PendingProbe {
    SocketAddress address;
    uint64_t nonce = 0;
    uint64_t created_ns = 0;
    std::optional<uint64_t> last_sent_ns;
    uint32_t sends = 0;
    uint64_t bytes_in = 0;   // from its address, for this session id
    uint64_t bytes_out = 0;  // probes sent to it
  };

  void take_datagram(const uint8_t* d, size_t n, const SocketAddress& from, double arrival_us, uint64_t now,
                     bool* touched);
  void on_echo(const uint8_t* d, size_t n, const SocketAddress& from, uint64_t now);
  void on_unknown_session(uint64_t id, size_t n, const SocketAddress& from, uint64_t now);
  // Whether `s` may give its place up now, and whether it has nothing left
  // to deliver.
  bool replaceable(const RlcSession& s, uint64_t now) const noexcept;
  static bool spent(const RlcSession& s) noexcept;
  // Whether a link proved at `from` would find a place.
  bool has_place(const SocketAddress& from, uint64_t now) const noexcept;
  // A new session in the order of service, in the place of the session
  // silent longest that may give it up when the table is full; null when
  // none may. A link that had a place before goes on from where it had
  // delivered to.
  RlcSession* admit(uint64_t id, uint64_t now);
  void retire(const RlcSession& s);
  // Link `id` is proved at `address`: every other session there has ended.
  void end_others_at(uint64_t id, const SocketAddress& address);
  // Whether the session keeps quiet: a link not admitted has sent from its
  // address, and the session's own frames have not come since, that link
  // silent a probe's lifetime.
  bool displaced(const RlcSession& s) const noexcept;
  // The session delivers from `at` on: where its stream's head was found,
  // or the oldest item its sender holds once that is past the next expected.
  void start_at(RlcSession& s, uint64_t at);
  void on_path(RlcSession& s, const uint8_t* d, size_t n, const SocketAddress& from, double arrival_us,
               uint64_t now);
  void on_frame(RlcSession& s, const uint8_t* d, size_t n, double arrival_us, uint64_t now);
  // A frame that came at `arrival_us` shows that the sequences past the
  // highest seen and below `below` were sent: they are missing from then on
  // (as far as a NACK round scans).
  void passed_over(RlcSession& s, uint64_t below, double arrival_us);
  Result<Unit, IoFailure> send_probes(uint64_t now);
  void serve(RlcSession& s, uint64_t now, std::vector<DeliveredItem>& out);
  Result<Unit, IoFailure> feedback(RlcSession& s, uint64_t now);
  Result<Unit, IoFailure> guarded_send(RlcSession& s, const SocketAddress& to, std::span<const uint8_t> datagram);
  uint64_t new_nonce();
  void say(const std::string& line) const;

  DemuxSocket socket_;
  RlcReceiverConfig config_;
  size_t symbol_bytes_;
  uint64_t start_ns_;
  std::unordered_map<uint64_t, std::unique_ptr<RlcSession>> sessions_;
  std::vector<uint64_t> order_;  // creation order: sessions are served in it
  std::unordered_map<uint64_t, PendingProbe> pending_;
  std::deque<uint64_t> ended_;  // oldest first
  // Sessions that gave their place up: where they had delivered to (when
  // they had found their stream's head) and when they were last heard.
  struct Retired {
    std::optional<uint64_t> next_expected;
    uint64_t last_heard_ns = 0;
  };
  std::unordered_map<uint64_t, Retired> retired_;
  std::deque<uint64_t> retired_order_;  // oldest first; may name ids taken back since
  uint64_t refused_ = 0;
  uint64_t probes_started_ = 0;
  uint64_t feedback_failures_ = 0;
  std::vector<uint8_t> buffer_;
};

// One sending link as the receiver sees it.
struct RlcSession {
  enum class Head : uint8_t { Unknown = 0, Candidate = 1, Resolved = 2 };
  enum class Outcome : uint8_t { None, Kept, Lost };

  struct Challenge {
    SocketAddress address;
    uint64_t nonce = 0;
    uint64_t started_ns = 0;
    std::optional<uint64_t> last_sent_ns;
    uint32_t sends = 0;
    uint64_t bytes_in = 0;   // from the challenged address
    uint64_t bytes_out = 0;  // probes sent to it
    std::vector<std::vector<uint8_t>> held;  // datagrams from it, waiting
  };

  struct Delivery {
    double deadline_us = 0;
    uint64_t sequence = 0;
    bool recovered = false;
    bool nacked = false;
  };

  RlcSession(uint64_t id, size_t symbol_bytes, size_t max_rows, uint64_t now_ns);

  // identity
  uint64_t id;
  size_t symbol_bytes;
  // peer path
  std::optional<SocketAddress> peer;
  bool validated = true;
  uint64_t bytes_received = 0;  // on the peer path while it is not validated
  uint64_t bytes_sent = 0;
  uint64_t path_changes = 0;
  std::optional<Challenge> challenge;
  uint64_t last_heard_ns = 0;
  std::optional<uint64_t> displaced_ns;  // when a link not admitted last sent from the peer address
  // arrival tracking
  std::optional<double> last_arrival_us;
  std::optional<uint64_t> last_source;
  uint64_t highest = 0;
  double smallest_gap_us;
  // head search
  Head head = Head::Unknown;
  bool seen_source = false;
  uint64_t lowest = 0;
  uint32_t lowest_send_time = 0;
  uint64_t anchor = 0;
  uint64_t first_seen = 0;  // the first source sequence, while the head is sought
  uint64_t span = 16;
  double candidate_us = 0;
  uint32_t expiries = 0;
  // delivery
  uint64_t next_expected = 0;
  std::optional<uint64_t> sender_holds_from;  // the oldest item its sender says it holds, the latest said
  RlcDecoder decoder;
  std::unordered_set<uint64_t> received;
  std::unordered_set<uint64_t> recovered;
  std::unordered_set<uint64_t> nacked;
  sensors::LossKindState delay;  // the delay classifier; its spread sets the wait time
  // feedback and accounting
  std::deque<Delivery> log;
  sensors::LossBurstsState outcomes;  // outcomes, lost, lost after lost, the previous outcome
  std::deque<uint8_t> loss_window;    // the last 1024 outcomes, 1 lost
  uint32_t loss_window_lost = 0;
  // Sequences found missing: since when, when a NACK last named them (far
  // in the past: never), and how often past the sixteen lowest since then.
  struct Missing {
    double since_us = 0;
    double listed_us = -1e18;
    uint32_t relisted = 0;
  };
  std::map<uint64_t, Missing> missing;
  std::vector<double> pair_samples;  // at most 512 gaps, microseconds
  size_t pair_write = 0;
  std::vector<double> debug_gaps;
  double congestion_share = 0;
  uint64_t congestion_fed = 0;
  uint64_t last_nack_ns;
  uint64_t last_ack_ns;
  uint64_t last_report_ns;
  uint64_t next_at_last_ack = UINT64_MAX;
  uint64_t next_at_last_report = 0;

  // Twice the spread of the recent one-way delays, 1 to 50 ms, microseconds.
  double wait_time_us() const noexcept;
  // Whether the head of a stream joined late is sought from a first source.
  bool searching() const noexcept { return head != Head::Resolved && seen_source; }
  // What a frame's sequence is read against and how far ahead it may be is
  // measured from: the next expected, or, while the head is sought, the
  // first sequence seen (the next expected is 0 until the head is found,
  // and the stream may be far past it).
  uint64_t origin() const noexcept { return searching() ? first_seen : next_expected; }
  // Where the loss accounting stops tracking arrivals: the oldest delivery
  // not yet due, or the next expected.
  uint64_t accounting_floor() const noexcept { return log.empty() ? next_expected : log.front().sequence; }
};

}  // namespace qz::link

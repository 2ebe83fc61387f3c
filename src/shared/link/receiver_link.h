// ReceiverLink: the whole receiving end of a sens link.
//
// One UDP socket, its demultiplexer's reader thread (which counts and
// beacons the data datagrams of each source, echoes probes and keeps the
// latest code-switch frame of each source), and both code halves over that
// socket: the sliding-code receiver and the block-code bridge, with the
// network-events watcher the bridge reads the interface MTU from.
//
// Several senders may share the end. Each sending link has a stream of its
// own here: the code it is on, the number of its next item, its pending
// switch. What one sender does changes nothing of another's stream; each
// half serves the senders whose streams are on its code, and only those
// (a sender's session on the other code is sent nothing, and what it sends
// waits in the sliding decoder, or is dropped on the block code, whose
// sender sends it again once it is served).
//
// Nothing runs on the caller's side until poll_items: it drives both halves
// and answers every item it could rebuild, each stream in its order. A
// code-switch announcement names the item index at which its sender's new
// code starts; the stream changes code when it has delivered that many
// items, so the change falls between two items; a move to the block code
// applies also once the stream's sliding code has gone quiet, skipping to
// its point the items an end restarted at this address lacks (another
// receiver acknowledged them). After a move to the block code the sender
// replays items the stream may already have delivered; they are counted and
// dropped. An announcement names its link (its sliding session and block
// session) and numbers its switch; one that names none (an older sender)
// is the stream's whose session speaks from its address. It is taken only
// from the proved address of an admitted session (sliding or block): one
// from any other address waits a short while for its sender to be proved,
// then is forgotten. A switch numbered no later than one the stream took is
// a stale copy and changes nothing.
//
// A block session that no stream claims, from an address where no stream
// has delivered, is a sender running the block code already (a receiver
// restarted at its address, made while its link moves there, or reached
// from a new address): in automatic mode the end serves it until it is
// admitted, and its sender's answer to the challenge says where it stands
// in its link (its latest code switch). A link that has run the block code
// from its first item is a stream of its own; one that moved to that code
// is placed as the announcement of its move would place it, in its
// sender's stream here or in a stream of its own from the move's point.
// Either way what the session delivers is handed out in the poll that
// took it, never held: the bridge has acknowledged it. A sender that does
// not say (an end of the previous format) is not served at all until it
// can be taken up at once, a sliding silence after its admission with no
// sliding session at its address speaking, unless an announcement claims
// it for its sender's stream first. A block session from the address of a stream that has
// delivered is that sender's move, whose announcement has not come yet: it
// is not served until it comes. An announcement comes within the unproven
// switch time of the move's first block frames; when none has come by then,
// and the sliding code is quiet there, the block session is a new sender at
// the address of one that has gone (a port the system gave again): the
// streams there have ended, and it is served as above.
//
// Not thread-safe: one caller at a time, beside the reader and the watcher.
//
// The end is its opener's: in a forked child, which has neither of its
// threads, a copy's poll_items refuses and `alive` is false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shared/link/demux.h"
#include "shared/link/net_events.h"
#include "shared/link/rlc_receiver.h"
#include "shared/link/sens_link.h"
#include "shared/link/udp_bridge.h"
#include "shared/services/io_failure.h"
#include "shared/services/taken_here.h"

namespace qz::link {

struct ReceiverLinkConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  size_t max_item_size = 0;
  CodeChoice code;  // the block code fixed starts on it; otherwise the sliding code
  SensTimings timings;
  LineSink say;  // empty: standard error
};

// An item with its sender: the sliding code's session id or the block
// code's session tag.
struct LinkItem {
  uint64_t sender = 0;
  std::vector<uint8_t> item;
};

class ReceiverLink {
 public:
  static constexpr size_t kUnprovenAnnouncements = 8;
  static constexpr size_t kUnannouncedAddresses = 16;

  static Result<std::unique_ptr<ReceiverLink>, IoFailure> open(ReceiverLinkConfig config);
  // Stops and joins the reader, then releases both halves (the watcher is
  // stopped and joined with them).
  ~ReceiverLink();
  ReceiverLink(const ReceiverLink&) = delete;
  ReceiverLink& operator=(const ReceiverLink&) = delete;

  // One poll: drives both halves, takes the announcements proved, applies
  // the switches that have come due. An error leaves the end usable; one
  // of the sliding half after the block half's items were taken (and
  // acknowledged) is answered by the next poll, those items by this one. In a
  // process other than the opener's: "the link end belongs to process {},
  // not to this one", and nothing is read or sent.
  Result<std::vector<LinkItem>, IoFailure> poll_items();

  // The code of the stream that delivered or switched last (before any,
  // the starting code).
  bool block_code() const noexcept { return code_ == 1; }
  // Switches applied, over every stream.
  uint64_t switches() const noexcept { return switches_; }
  size_t streams() const noexcept { return streams_.size(); }
  // The reader runs, in the opener's process.
  bool alive() const noexcept { return taken_.here() && end_->alive(); }
  uint64_t send_failures() const noexcept { return end_->shared().send_failures.load(std::memory_order_relaxed); }
  const SocketAddress& local() const noexcept { return end_->local(); }
  size_t max_item_size() const noexcept { return config_.max_item_size; }
  const RlcReceiver& sliding() const noexcept { return *rlc_; }
  const UdpBridge& bridge() const noexcept { return *bridge_; }

 private:
  explicit ReceiverLink(ReceiverLinkConfig config);

  struct Switch {
    uint64_t point = 0;
    uint8_t code = 0;
    bool operator==(const Switch&) const = default;
  };
  // One sending link as this end sees it.
  struct Stream {
    std::optional<uint64_t> session;      // its sliding session
    std::vector<uint32_t> tags;           // its block sessions, the latest last
    std::optional<SocketAddress> address;  // where it was last heard from
    uint8_t code = 0;                     // 0 sliding, 1 block
    bool placed = false;                  // next_item is the stream's number of its next item
    uint64_t next_item = 0;
    uint64_t block_seen = 0;              // the block code's items counted, in the stream's numbers
    bool unplaced = false;                // joined on the block code: where it stands is not known
    bool joining = false;                 // a block session no stream claimed, not yet taken up
    uint64_t found_ns = 0;                // when such a session was admitted
    uint64_t made_ns = 0;                 // when this end first had the stream
    std::optional<Switch> pending;
    std::optional<Switch> next;           // announced behind the pending one
    uint32_t number = 0;                  // the latest switch number taken
  };
  struct Unproven {
    CodeSwitchAnnouncement announcement;
    uint64_t taken_ns = 0;
  };
  // Where block sessions are refused as moves not yet announced: since when,
  // and the latest refusal.
  struct Unannounced {
    SocketAddress from;
    uint64_t since_ns = 0;
    uint64_t last_ns = 0;
  };

  Stream* by_session(uint64_t id);
  Stream* by_tag(uint32_t tag);
  static void add_tag(Stream& s, uint32_t tag);
  // A tag the bridge has admitted, or is challenging.
  bool tag_present(uint32_t tag) const;
  Stream& add_stream();
  // The stream of sliding session `id`, made when there is none.
  Stream& stream_of_session(uint64_t id);
  std::optional<SocketAddress> address_of(const Stream& s) const;
  // A stream other than `except` at `address` that has delivered, or has a
  // switch coming: the sender there is mid-stream. With `made_before`, only
  // a stream this end had before that time.
  bool known_at(const SocketAddress& address, const Stream* except,
                uint64_t made_before = UINT64_MAX) const;
  // No sliding session of the stream (or at its address) heard for the
  // sliding silence.
  bool sliding_quiet(const Stream& s, uint64_t now) const;
  bool serves_sliding(uint64_t id);
  bool serves_block(uint32_t tag, const SocketAddress& from);
  // Whether the streams at `from`, where a block session is refused as a
  // move not yet announced, have ended instead (and are removed).
  bool ended_at(const SocketAddress& from);
  // The streams at `from` (none joining) have ended: another link speaks
  // from there.
  void end_streams_at(const SocketAddress& from);
  // The stream of admitted block session `tag`, which no stream claimed:
  // where its sender's answer says it stands, or, from a sender that does
  // not say, a stream joining.
  Stream& take_up(uint32_t tag, const BridgeSession& b);
  // Whether the session of `s`, a stream joining, is served now.
  bool joinable(const Stream& s, const SocketAddress& from) const;
  bool proved(const CodeSwitchAnnouncement& a) const;
  void take_announcements(uint64_t now);
  void place(const CodeSwitchAnnouncement& a);
  // The stream's pending switch, once it is due.
  void apply_switch(Stream& s, uint64_t now);
  void prune();
  // Counts one of the block code's items from the switch point, answering
  // it when it is past what the stream has delivered.
  void take_block_item(Stream& s, BridgeItem& b, std::vector<LinkItem>& out);

  ReceiverLinkConfig config_;
  TakenHere taken_;  // the process that opened the end
  std::unique_ptr<DemuxEnd> end_;
  std::unique_ptr<RlcReceiver> rlc_;
  std::optional<NetEventsWatcher> watcher_;
  std::unique_ptr<UdpBridge> bridge_;

  std::vector<std::unique_ptr<Stream>> streams_;
  std::deque<Unproven> unproven_;  // oldest first
  std::deque<Unannounced> unannounced_;  // oldest first
  std::optional<IoFailure> deferred_;  // a poll's error after it had taken block items, answered next
  uint64_t now_ns_ = 0;            // this poll's time, for the halves' filters
  uint64_t switches_ = 0;
  uint8_t code_ = 0;  // 0 sliding, 1 block
};

}  // namespace qz::link

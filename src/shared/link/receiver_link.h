// ReceiverLink: the whole receiving end of a sens link.
//
// One UDP socket, its demultiplexer's reader thread (which counts and
// beacons the data datagrams of each source, echoes probes and keeps the
// latest code-switch frame), and both code halves over that socket: the
// sliding-code receiver and the block-code bridge, with the network-events
// watcher the bridge reads the interface MTU from.
//
// Nothing runs on the caller's side until poll_items: it drives the half of
// the code in use and answers every item it could rebuild, in order. A
// code-switch announcement names the item index at which the sender's new
// code starts; the end changes code when it has delivered that many items,
// so the change falls between two items; a move to the block code applies
// also once the sliding code has gone quiet, skipping to its point the
// items an end restarted at this address lacks (another receiver
// acknowledged them). After a move to the block
// code the sender replays items the end may already have delivered; they
// are counted and dropped. An announcement is taken only from the proved address of an
// admitted session (sliding or block): one from any other address waits a
// short while for its sender to be proved, then is forgotten. An automatic
// end that has delivered nothing serves its block half as well while block
// frames come, and takes the block code once a block session is admitted
// and no sliding session speaks: its link may run that code already, or
// have moved there while the end was made.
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

  static Result<std::unique_ptr<ReceiverLink>, IoFailure> open(ReceiverLinkConfig config);
  // Stops and joins the reader, then releases both halves (the watcher is
  // stopped and joined with them).
  ~ReceiverLink();
  ReceiverLink(const ReceiverLink&) = delete;
  ReceiverLink& operator=(const ReceiverLink&) = delete;

  // One poll: takes an announcement, drives the half in use, applies a
  // switch that has come due. An error leaves the end usable. In a process
  // other than the opener's: "the link end belongs to process {}, not to
  // this one", and nothing is read or sent.
  Result<std::vector<LinkItem>, IoFailure> poll_items();

  bool block_code() const noexcept { return code_ == 1; }
  uint64_t switches() const noexcept { return switches_; }
  uint64_t next_item() const noexcept { return next_item_; }
  uint64_t block_items_seen() const noexcept { return block_seen_; }
  // The reader runs, in the opener's process.
  bool alive() const noexcept { return taken_.here() && end_->alive(); }
  uint64_t send_failures() const noexcept { return end_->shared().send_failures.load(std::memory_order_relaxed); }
  const SocketAddress& local() const noexcept { return end_->local(); }
  size_t max_item_size() const noexcept { return config_.max_item_size; }
  struct Pending {
    uint64_t point = 0;
    uint8_t code = 0;
  };
  std::optional<Pending> pending_switch() const noexcept { return pending_; }
  const RlcReceiver& sliding() const noexcept { return *rlc_; }
  const UdpBridge& bridge() const noexcept { return *bridge_; }

 private:
  explicit ReceiverLink(ReceiverLinkConfig config);

  struct Unproven {
    CodeSwitchAnnouncement announcement;
    uint64_t taken_ns = 0;
  };
  void take_announcement(uint64_t now);
  // Automatic, on the sliding code, nothing delivered and no switch
  // pending: the end may yet find its link on the block code.
  bool joining() const;
  // No admitted sliding session has been heard for the sliding silence.
  bool sliding_quiet(uint64_t now) const;
  // A joining end takes the block code: a block session is admitted and the
  // sliding code is quiet.
  bool may_join(uint64_t now) const;
  bool proved(const SocketAddress& from) const;
  // Counts the block code's items from the switch point, answering those
  // past what the end has delivered.
  void take_block_items(std::vector<BridgeItem>& items, std::vector<LinkItem>& out);

  ReceiverLinkConfig config_;
  TakenHere taken_;  // the process that opened the end
  std::unique_ptr<DemuxEnd> end_;
  std::unique_ptr<RlcReceiver> rlc_;
  std::optional<NetEventsWatcher> watcher_;
  std::unique_ptr<UdpBridge> bridge_;

  std::optional<Pending> pending_;
  std::vector<BridgeItem> joined_;  // what the bridge delivered to a joining end, kept for the join
  std::deque<Unproven> unproven_;  // oldest first
  // The stream's number of the next item this end delivers: the items it
  // delivered, and for an end that joined a sliding-code stream late, those
  // before its first.
  uint64_t next_item_ = 0;
  bool unplaced_ = false;  // joined the block code late: where it stands in the stream is not known
  uint64_t block_seen_ = 0;
  uint64_t switches_ = 0;
  uint8_t code_ = 0;  // 0 sliding, 1 block
};

}  // namespace qz::link

// SenderLink: the whole sending end of a sens link.
//
// One UDP socket, its demultiplexer's reader thread (which echoes the
// receiver's probes and takes beacons from the peer only), and both code
// halves over that socket: the sliding code (RlcSender), which sends each
// item at once, and the block code (BlockSender, with its network-events
// watcher), which sends items in blocks of eight with parity. An item's
// global index is its place in the stream; the sliding code's sequence is
// the same number, restarted at the items sent whenever the link goes over
// to it.
//
// The code in force changes while running. In automatic mode the link
// measures loss from the peer's beacons (how many data datagrams it has
// received) against the data datagrams it sent, and moves to the block code
// after three samples in a row at or above the up threshold, back after
// eight at or below the down threshold; a sliding window that stays full
// past the stall bound forces the block code and latches it. Each switch is
// announced in band: a code-switch frame carrying the item index at which
// the new code starts, this link's sliding session id and block session tag
// and the switch's number, sent six times, then once every repeat interval
// until the receiver shows it took it (on the block code, it acknowledges a
// block of the new code; on the sliding code, an item past the switch). A
// move made inside an outage of the path, whose copies are all lost, so
// reaches the receiver once the path is whole. Moving to the block code
// replays, under it, every retained item the receiver has not acknowledged,
// so the receiver (which switches when it has delivered up to the announced
// index) loses nothing; it drops the replayed items it already has.
//
// Every call runs on the caller's thread: sends, feedback, resends and
// switches happen inside send_item, and in the drop, which serves the
// receiver for at most a second. Only the reader and the watcher run beside
// it. Not thread-safe: one caller at a time.
//
// The link is its opener's: a forked child's copy carries the parent's
// session, sequence and blocks, so its send_item refuses (before it sends
// anything) and its drop sends nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "shared/link/block_sender.h"
#include "shared/link/demux.h"
#include "shared/link/formats.h"
#include "shared/link/rlc_sender.h"
#include "shared/link/sens_link.h"
#include "shared/services/io_failure.h"
#include "shared/services/taken_here.h"

namespace qz::link {

struct SenderLinkConfig {
  std::string host = "127.0.0.1";  // the address the link socket binds
  uint16_t port = 0;
  SocketAddress peer;
  size_t max_item_size = 0;
  CodeChoice code;
  SensTimings timings;
  LineSink say;  // empty: standard error
};

class SenderLink {
 public:
  static constexpr size_t kRetainedItems = 65'536;
  static constexpr size_t kSpareBuffers = 1'024;
  static constexpr uint32_t kDataShards = 8;
  static constexpr uint32_t kParityShards = 2;
  static constexpr uint32_t kWindow = 4'096;
  static constexpr uint32_t kUpSamples = 3;
  static constexpr uint32_t kDownSamples = 8;
  static constexpr uint32_t kSamplesBeforeChoice = 6;
  static constexpr uint64_t kLeastSampleDatagrams = 30;
  static constexpr uint32_t kTracedCalls = 32;

  // Binds the link socket, builds both halves towards the peer and starts
  // the reader; a failure releases what was built and answers its error.
  static Result<std::unique_ptr<SenderLink>, IoFailure> open(SenderLinkConfig config);
  // First serves the receiver until it has acknowledged every item, within
  // the block half's close limit (a second), as the waits of send do: on
  // the block code every held block (the partial one flushed), answering
  // the receiver's challenge and NAKs; on the sliding code every symbol,
  // answering its probe and NACKs and sending the oldest again. What is
  // still unacknowledged then is said in one line. Then stops and joins the
  // reader, and drops the sliding half and the block half (which joins its
  // watcher).
  ~SenderLink();
  SenderLink(const SenderLink&) = delete;
  SenderLink& operator=(const SenderLink&) = delete;

  // One item under the code in force; the caller has checked its length.
  // In a process other than the opener's: "the link end belongs to process
  // {}, not to this one", and nothing is sent.
  Result<Unit, IoFailure> send_item(std::span<const uint8_t> item);
  // Serves the receiver as a send does, sending no item: its probe or
  // challenge answered, its repair requests served, what it does not
  // acknowledge sent again, an announcement not yet taken repeated. The
  // items of a block not yet full still wait for more. Refused, as
  // send_item, in a process other than the opener's.
  Result<Unit, IoFailure> serve();

  // The automatic choice of code, at most every decision interval.
  Result<Unit, IoFailure> update_code_choice();
  // Changes to the block code (true) or the sliding code, announcing it.
  Result<Unit, IoFailure> switch_code(bool to_block);

  // ---- what the getters read
  bool block_code() const noexcept { return code_ == 1; }
  std::optional<double> loss() const noexcept { return loss_ < 0 ? std::nullopt : std::optional<double>(loss_); }
  uint64_t switches() const noexcept { return switches_; }
  uint64_t data_sent() const noexcept { return end_->data_sent(); }
  uint64_t peer_received() const noexcept { return end_->shared().beacon_sink.load(std::memory_order_relaxed); }
  const SocketAddress& local() const noexcept { return end_->local(); }
  const SocketAddress& peer() const noexcept { return config_.peer; }
  size_t max_item_size() const noexcept { return config_.max_item_size; }
  uint64_t items_sent() const noexcept { return items_sent_; }
  uint64_t session_id() const noexcept { return rlc_->session_id(); }
  uint32_t session_tag() const noexcept { return block_->session().tag; }
  size_t retained() const noexcept { return retained_.size(); }
  uint64_t first_retained() const noexcept { return first_retained_; }
  size_t spare_buffers() const noexcept { return spare_.size(); }
  uint64_t failed_announcements() const noexcept { return failed_announcements_; }
  // Switches announced so far; whether the latest waits for the receiver
  // to show it took it.
  uint32_t announcements() const noexcept { return announcements_; }
  bool announcement_unconfirmed() const noexcept { return unconfirmed_.has_value(); }
  bool stall_latched() const noexcept { return stall_latch_; }
  // The reader runs, in the opener's process.
  bool alive() const noexcept { return taken_.here() && end_->alive(); }
  uint64_t send_failures() const noexcept { return end_->shared().send_failures.load(std::memory_order_relaxed); }
  const RlcSender& sliding() const noexcept { return *rlc_; }
  const BlockSender& block() const noexcept { return *block_; }

 private:
  explicit SenderLink(SenderLinkConfig config);

  Result<Unit, IoFailure> send_sliding(std::span<const uint8_t> item);
  // The drop on the sliding code: the receiver served until it has every
  // symbol, or the close limit has passed.
  void close_sliding() noexcept;
  Result<Unit, IoFailure> replay_retained();
  Result<Unit, IoFailure> serve_block_backlog();
  void announce(uint64_t point, bool block_code);
  // Until the receiver shows it took the latest switch, one more copy once
  // the repeat interval has passed.
  void repeat_announcement();
  void retain(std::vector<uint8_t> buffer);
  void recycle(std::vector<uint8_t> buffer);
  void say(const std::string& line) const;

  SenderLinkConfig config_;
  TakenHere taken_;  // the process that opened the link
  std::unique_ptr<DemuxEnd> end_;
  std::unique_ptr<RlcSender> rlc_;
  std::unique_ptr<BlockSender> block_;

  std::deque<std::vector<uint8_t>> retained_;
  uint64_t first_retained_ = 0;
  std::vector<std::vector<uint8_t>> spare_;

  uint64_t last_decision_ns_ = 0;
  uint64_t estimate_start_ns_ = 0;
  uint64_t switches_ = 0;
  uint32_t up_run_ = 0;
  uint32_t down_run_ = 0;
  bool wants_block_ = false;
  bool stall_latch_ = false;
  uint8_t code_ = 0;  // 0 sliding, 1 block
  uint64_t items_sent_ = 0;
  uint64_t failed_announcements_ = 0;
  uint32_t announcements_ = 0;
  // The latest announcement, while the receiver has not shown it took it.
  struct Unconfirmed {
    std::array<uint8_t, kNamedCodeSwitchBytes> frame{};
    bool block_code = false;
    uint64_t point = 0;
    uint64_t first_block = 0;  // the block code's first block after the switch
    uint64_t restarts = 0;     // the block half's new sessions at the switch
    uint64_t sent_ns = 0;
  };
  std::optional<Unconfirmed> unconfirmed_;
  uint64_t send_calls_ = 0;
  // Set when the link left the block code with blocks unacknowledged: the
  // switch point.
  std::optional<uint64_t> block_backlog_;
  uint64_t baseline_sent_ = 0;
  uint64_t baseline_received_ = 0;
  double loss_ = -1.0;
  double lost_sum_ = 0;
  double sent_sum_ = 0;
  uint32_t loss_samples_ = 0;
};

// QUENZAL_SEND_TRACE, read once per process: exactly "1" turns on the trace
// line of the first calls of every sending end.
bool send_trace_flag() noexcept;

}  // namespace qz::link

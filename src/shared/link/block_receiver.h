// The block-code half of a receiving end, for one sending session.
//
// A BlockReceiver takes one sender's shard frames (type 1) and control
// frames (type 4). It keeps each block until k of its k + r shards are in,
// rebuilds the missing data shards with the Reed-Solomon coder, and delivers
// the items of complete blocks strictly in block order. It also keeps what
// the session's feedback reports: the decayed loss counts and the loss runs,
// the delay classifier, timing and periodicity of the sender's clock
// records, packet-pair capacity and available bandwidth from the probe
// trains, and the share of this end's feedback the sender did not count.
//
// Block numbers are 32 bits on the wire and 64 bits here: a wire number is
// taken back to the value nearest the next block (extend_sequence), so
// "late", "too far ahead", the highest seen and the pruning are serial
// arithmetic and a session crosses 2^32 without a jump.
//
// Memory: every shard kept, rebuilt or held for the outer code is charged to
// a ByteBudget (the bridge shares one among all its sessions); a frame that
// does not fit is dropped and counted, and comes back through a NAK.
//
// A receiver is used by one thread, the one that polls its receiving end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "shared/link/block_coder.h"
#include "shared/link/control_frame.h"
#include "shared/link/formats.h"
#include "shared/sensors/capacity.h"
#include "shared/sensors/loss.h"
#include "shared/sensors/periodicity.h"
#include "shared/sensors/timing.h"

namespace qz::link {

using Item = std::vector<uint8_t>;

// On unless QUENZAL_REORDER_GUARD is exactly "0"; read once per process.
bool reorder_guard_flag() noexcept;

// Bytes a receiver (or a whole bridge) may keep: shards waiting, decoded
// data and outer-code blocks.
struct ByteBudget {
  static constexpr uint64_t kDefaultLimit = uint64_t{64} << 20;

  uint64_t limit = kDefaultLimit;
  uint64_t used = 0;
  uint64_t refused = 0;  // frames dropped for want of room

  // Takes `n` bytes when they fit; counts a refusal when they do not.
  bool take(size_t n) noexcept {
    if (n > limit || used > limit - n) {
      ++refused;
      return false;
    }
    used += n;
    return true;
  }
  // Takes `n` bytes whether or not they fit (a block being rebuilt finishes).
  void charge(size_t n) noexcept { used += n; }
  void give(size_t n) noexcept { used = n > used ? 0 : used - n; }
};

// The parts of an outer-code block number: bit 31 set, bits 27-30 the blocks
// of its group, bits 24-26 the group's parity blocks, bits 8-23 the group,
// bits 0-7 this parity block's index in the group.
struct OuterNumber {
  uint8_t depth = 0;
  uint8_t parity = 0;
  uint16_t group = 0;
  uint8_t index = 0;
};
// The parts, when the frame is an outer-code block's: flag bit 1, bit 31 and
// both count fields set.
std::optional<OuterNumber> outer_number(uint32_t block, uint8_t flags) noexcept;

struct BlockEntry {
  std::vector<std::optional<std::vector<uint8_t>>> slots;  // k + r
  uint8_t k = 0;
  uint8_t r = 0;
  uint32_t shard_len = 0;
  uint32_t received = 0;
  uint32_t resent = 0;      // first had from a resent frame
  uint32_t late_first = 0;  // first transmission came after its resend
  bool decoded = false;
  uint64_t bytes = 0;       // charged to the budget
  uint64_t last_ns = 0;     // when it last took a shard
};

struct BlockReceiverConfig {
  bool reorder_guard = reorder_guard_flag();
  uint64_t first_block = 0;  // where a reset starts
};

class BlockReceiver {
 public:
  static constexpr uint64_t kWindow = 256;
  static constexpr uint64_t kMaxOuterDepth = 15;
  static constexpr double kProbeBits = 11'200;
  static constexpr uint64_t kFeedbackIntervalUs = 1'000;
  static constexpr uint64_t kFastFeedbackIntervalUs = 250;

  // `budget` is shared with the bridge; null: the receiver keeps its own.
  BlockReceiver(uint64_t start_ns, BlockReceiverConfig config = {}, ByteBudget* budget = nullptr);
  ~BlockReceiver();
  BlockReceiver(const BlockReceiver&) = delete;
  BlockReceiver& operator=(const BlockReceiver&) = delete;

  // A datagram of this session, arrived at `now_ns`: appends the items that
  // became deliverable, in order.
  void on_datagram(ByteView d, uint64_t now_ns, std::vector<Item>& out);
  // The same for a control frame already decoded.
  void on_control(const ControlFrame& f, uint64_t now_ns);
  // Delivers every block ready at the head (rebuilding it from the outer
  // code when it can), with the loss accounting.
  void receive_block(std::vector<Item>& out);
  // Gives up the block at the head and delivers what follows.
  void skip_head(std::vector<Item>& out);
  // Forgets every block and starts again at the configured first block
  // under `tag`, or at `at`.
  void reset(uint32_t tag, std::optional<uint64_t> at = std::nullopt);
  // Nothing seen is left to deliver: no block waits, none was seen past
  // the next.
  bool drained() const noexcept { return blocks_.empty() && highest_seen_ <= next_block_; }

  // ---- state the bridge reads
  std::optional<uint32_t> tag() const noexcept { return tag_; }
  std::optional<uint32_t> pending_tag() const noexcept { return pending_tag_; }
  uint64_t next_block() const noexcept { return next_block_; }
  uint64_t highest_seen() const noexcept { return highest_seen_; }
  uint64_t highest_decoded() const noexcept { return highest_decoded_; }
  const std::map<uint64_t, BlockEntry>& blocks() const noexcept { return blocks_; }
  // The 64-bit number of a wire block number, nearest the next block.
  uint64_t extend(uint32_t wire) const noexcept;

  uint64_t decayed_total() const noexcept { return total_; }
  uint64_t decayed_lost() const noexcept { return lost_; }
  const sensors::LossBurstsState& loss_runs() const noexcept { return runs_; }
  const sensors::LossKindState& loss_kind() const noexcept { return loss_kind_; }
  const sensors::TimingState& timing() const noexcept { return timing_; }
  const sensors::PeriodicityState& periodicity() const noexcept { return periodicity_; }
  double last_gap_us() const noexcept { return last_gap_us_; }
  uint64_t capacity_kbps() const noexcept { return capacity_kbps_; }
  uint64_t available_kbps() const noexcept { return available_kbps_; }
  uint32_t control_received() const noexcept { return control_received_; }
  uint32_t feedback_sent() const noexcept { return feedback_sent_; }
  void count_feedback() noexcept { ++feedback_sent_; }
  double feedback_loss() const noexcept { return feedback_loss_; }
  uint64_t feedback_interval_us() const noexcept { return feedback_interval_us_; }
  uint64_t outer_depth() const noexcept { return outer_depth_; }
  // Bytes of data datagrams since the last take.
  uint64_t take_bytes_received() noexcept {
    const uint64_t b = bytes_received_;
    bytes_received_ = 0;
    return b;
  }
  const ByteBudget& budget() const noexcept { return *budget_; }

 private:
  struct OuterBlock {
    BlockEntry entry;
    OuterNumber number;
  };
  struct OuterGroup {
    uint8_t blocks = 0;
    uint8_t parity = 0;
    std::map<uint8_t, std::vector<uint8_t>> parity_data;  // by index in the group
  };

  void on_shard(const ShardFrame& f, uint64_t now_ns, std::vector<Item>& out);
  void on_outer(const ShardFrame& f, const OuterNumber& n);
  // Stores the shard in its entry; false when it changed nothing.
  bool store(BlockEntry& e, const ShardFrame& f);
  // Rebuilds the entry's data shards when k are in; true once it is whole.
  bool complete(BlockEntry& e);
  const BlockCoder& coder_for(size_t k, size_t r);
  // The entry's k data shards, concatenated.
  static std::vector<uint8_t> data_of(const BlockEntry& e);
  bool rebuild_from_outer();
  void deliver(BlockEntry& e, std::vector<Item>& out);
  void drop_entry(std::map<uint64_t, BlockEntry>::iterator it);
  void prune();
  void clear_blocks();
  double micros_since_start(uint64_t now_ns) const noexcept;

  BlockReceiverConfig config_;
  ByteBudget own_budget_;
  ByteBudget* budget_;
  uint64_t start_ns_;

  std::optional<uint32_t> tag_;
  std::optional<uint32_t> pending_tag_;
  uint64_t next_block_;
  uint64_t highest_seen_;
  uint64_t highest_decoded_;
  std::map<uint64_t, BlockEntry> blocks_;
  // Delivered blocks, kept for the outer code: a group spans at most 15
  // blocks, so only the last 15 before the head can serve a rebuild.
  std::map<uint64_t, BlockEntry> decoded_;

  std::optional<BlockCoder> coder_;  // the last (k, r) used
  uint64_t outer_depth_ = 0;
  uint64_t outer_parity_ = 0;
  std::map<uint64_t, OuterGroup> groups_;      // by 64-bit group number
  std::map<std::pair<uint64_t, uint8_t>, OuterBlock> outer_;  // by 64-bit group and index

  uint64_t total_ = 0;
  uint64_t lost_ = 0;
  sensors::LossBurstsState runs_;
  sensors::LossKindState loss_kind_;
  double last_gap_us_ = 0;
  std::optional<double> last_arrival_us_;
  std::optional<uint8_t> first_k_;
  std::optional<uint32_t> first_shard_len_;

  sensors::TimingState timing_;
  sensors::PeriodicityState periodicity_;
  sensors::CapacityState capacity_{1'400};
  std::optional<uint8_t> train_;
  uint64_t capacity_kbps_ = 0;
  uint64_t available_kbps_ = 0;

  uint32_t control_received_ = 0;
  uint32_t feedback_sent_ = 0;
  uint32_t highest_reported_ = 0;
  uint32_t sent_at_check_ = 0;
  uint32_t reported_at_check_ = 0;
  double feedback_loss_ = 0;
  uint64_t feedback_interval_us_ = kFeedbackIntervalUs;
  uint64_t bytes_received_ = 0;
};

}  // namespace qz::link

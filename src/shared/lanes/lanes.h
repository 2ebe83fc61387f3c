// Lanes: SPSC rings handed out as thread-bound ends.
//
// A Lamport pair is one SPSC ring seen as two ends; an MPSC pool gives each
// of its producers one ring ("lane") of its own, all drained by one
// consumer; an MPMC grid shares the lanes of its producers out among several
// consumers, lane i to consumer i mod C. There is no file beyond the lanes
// themselves: every process that builds or opens a pool or grid computes
// the same lane names and the same shares from the counts it is given.
//
//   lane i of path q     q.{i}.bin, an SPSC ring file (spsc_ring.h) whose
//                        form says whose lane it is: a pool's (kFormPool)
//                        or a grid's (kFormGrid); a pair's ring is an
//                        SpscRing's own (kFormOwn)
//
// A pool and a grid at one path, or either at a name another structure's
// ring file has, refuse each other's files (LayoutMismatch): two consumers
// would drain one lane. Files of the previous release record no form and
// open for any of them.
//
// An end holds its lanes by shared pointer: a lane stays mapped in this
// process while any end over it lives, and is unmapped with the last.
//
// Contract: one pusher and one popper per lane, across every process. The
// ends cannot see each other; keeping to it is the callers' undertaking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/spsc/spsc_ring.h"

namespace qz::lanes {

using Lane = std::shared_ptr<SpscRing>;

// A file, a descriptor and a mapping per lane: the count a caller may ask
// for is bounded before any file is touched.
inline constexpr uint64_t kMaxProducers = 4096;

// Which road the lanes take: create-or-attach, or attach only.
enum class Road : uint8_t { Build, Attach };

// The checks of each shape, in the order they are made, answered as the
// refusal to raise (ValueError), before anything is opened:
//   "a pool needs at least one producer"      "a pool has at most 4096 producers"
//   "a grid needs at least one consumer"      "a grid has at most 4096 producers"
//   "a grid needs at least as many producers as consumers"
//   "capacity must be pow2 >= 2" (the build road only; the attach road has no
//   capacity rule: a capacity the lanes were not made with fails their
//   header check)
std::optional<Refusal> check_pair(uint64_t capacity, Road road);
std::optional<Refusal> check_pool(uint64_t producers, uint64_t capacity, Road road);
std::optional<Refusal> check_grid(uint64_t producers, uint64_t consumers, uint64_t capacity, Road road);

// "{path}.{i}.bin".
std::string lane_path(std::string_view path, uint64_t index);

// Opens one ring of `form` at `path` (a pair's).
Result<Lane, AdaptiveRingError> open_ring(std::string_view path, uint64_t capacity, Road road,
                                          uint32_t form = SpscRing::kFormOwn);

// Opens lanes 0 .. count − 1 of `form` (SpscRing::kFormPool or kFormGrid).
// Building, every lane already there is attached first and a lane name
// holding anything else refuses the call before a lane file is made
// (shared/ring/found_first.h); then the missing lanes are made in order.
// The first failure ends the call with its error and the lanes opened
// before it are unmapped again. The caller has run the shape's check.
Result<std::vector<Lane>, AdaptiveRingError> open_lanes(std::string_view path, uint64_t count, uint64_t capacity,
                                                        Road road, uint32_t form);

// A consumer's view: its lanes in order and a cursor into them. Used by one
// thread at a time (the binding binds it to one).
class LaneReader {
 public:
  explicit LaneReader(std::vector<Lane> lanes) noexcept : lanes_(std::move(lanes)) {}
  LaneReader(LaneReader&&) noexcept = default;
  LaneReader& operator=(LaneReader&&) noexcept = default;

  // Round robin: probes the lanes from the cursor on, each at most once; the
  // first that holds an item gives it (the whole 64-byte slot into `out64`)
  // and the cursor moves to the lane after it. False when every lane is
  // empty; the cursor stays.
  bool pop(uint8_t* out64) noexcept;

  // Up to `max` items, in the order pop would give them, into consecutive
  // 64-byte places of `out`; answers how many, fewer only once every lane is
  // empty. Works in rounds: each lane's waiting count is read once, the
  // round-robin order is laid out over those counts, and each lane gives its
  // share in one run. Its scratch grows with `max`: callers bound it.
  uint64_t pop_many(uint8_t* out, uint64_t max);

  // Items waiting across the lanes, read without stopping the producers: a
  // sighting, not a promise.
  uint64_t approx_len() const noexcept;

  size_t lane_count() const noexcept { return lanes_.size(); }
  size_t cursor() const noexcept { return cursor_; }

 private:
  size_t after(size_t at) const noexcept { return at + 1 == lanes_.size() ? 0 : at + 1; }

  std::vector<Lane> lanes_;
  size_t cursor_ = 0;
  // Scratch of pop_many, kept between calls: per lane its waiting count, its
  // share, what it gave, where its share starts and how much of it is out;
  // the round's lane order; the items popped lane by lane.
  std::vector<uint64_t> waiting_, share_, given_, start_, used_;
  std::vector<uint32_t> order_;
  std::vector<uint8_t> scratch_;
};

// The grid's shares: lane i goes to reader i mod `consumers`, in lane order.
// 1 ≤ consumers ≤ lanes.size() (checked by check_grid).
std::vector<LaneReader> share_lanes(const std::vector<Lane>& lanes, uint64_t consumers);

}  // namespace qz::lanes

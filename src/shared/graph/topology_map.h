// The topology map: who sends to whom among n participants, counted in an
// n × n table of 64-bit counters in one mapped file, with the shape the
// counts suggest (point to point, a broadcast tree, an all-to-all mesh) and a
// published recommendation every process reads.
//
// File (little-endian), 64 + 8 × n² bytes:
//   0 u64 tag "APTOPO01"   8 u32 participants n   12 u32 fan-out threshold
//  16 u32 fan-in threshold  20 u32 recorders inside (0 at rest)
//  24 u64 total sends    32 u32 published shape   36 u32 resetter (a pid)
//  40 u64 recommendation epoch   48 u32 broadcast root
//  52 u32 the count a reset under way found   56 u32 resets made (wraps; 0
//     in a file no reset has rewritten)   60 u32 1 from when a reset
//     begins to empty the table until its tag is back, else 0
//  64 + 8 × (s × n + r): the sends from s to r
//
// Counters and the total change by atomic adds; scans read counter by counter
// with acquire loads (exact only while no one records). A publication stores
// the shape (and for a broadcast tree its root) before it steps the epoch with
// release: a reader that sees an epoch (acquire) sees that publication's shape
// and root or a later one's.
//
// Each handle keeps the n it attached with and only ever addresses its own
// n² counters, inside its mapping; a reset to another n under it makes its
// record_send answer LayoutMismatch.
//
// A send lands whole in the table of the n it was recorded under, never in
// another's and never half emptied: record_send counts itself in at offset
// 20 (the recorders inside) before it reads the resetter word and n, and
// out after its adds, all sequentially consistent with a reset's taking of
// the word and its look at the count. A reset stores the new n, then waits
// until no recorder is inside before it zeroes the counters and the total:
// every recorder that counted in before it has added both by then, and
// every later one sees the resetter word held and waits for the reset
// (bounded: TimedOut), then reads the new n.
//
// Whose recorders are inside: each process counts its own in a hold ledger
// beside the file (P.holders.bin; reset_gate.h), so a reset that waits
// takes back at once what a recorder killed inside counted, and never a
// live one's. A live recorder still inside when the bound runs out (a
// stopped process) ends the reset in IoError(TimedOut): the reset stores
// the old n and the tag back, so the file stays at its count with its
// table (holders that came to record during the wait waited for it, and
// go on). A recorder never counts in offset 20 without a place in the
// ledger; what offset 20 shows beyond every place's count (damage, or a
// recorder of the previous release that ran unrecorded and was killed)
// holds a reset back for its bound only (calls_inside.h).
//
// One reset at a time: a reset takes the resetter word at offset 36 (a
// pid-owned lock, rewrite_in_place.h) before its first change and gives it
// back after its last, steps the resets made at offset 56 first (an attach
// that a reset ran across tells so by them), records at offset 52 the count
// the table stood at, and stores the resetting tag "APTOPO0~" in place of
// the tag while it works (the file stays recognisably a topology's at every
// step). Once the recorders are waited out it sets the word at offset 60
// before it empties anything, and clears it once the tag is back. A
// reset whose resetter died is finished by the next caller that meets it
// (an opener, a recorder, or another reset, which redoes it at its own n):
// from that word it knows whether the table still stands at the count
// recorded at 52 (the wait is done again, within the caller's bound, and on
// TimedOut that count and the tag put back: the table as it was) or was
// already being emptied (the emptying is finished at once, with no wait:
// every recorder was out, and later ones wait for the resetter word).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/graph/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/reset_gate.h"

namespace qz {

struct TopologyHeader {
  uint64_t tag;
  uint32_t participants;
  uint32_t fan_out_threshold;
  uint32_t fan_in_threshold;
  uint32_t recorders;
  uint64_t total;
  uint32_t shape;
  uint32_t resetter;
  uint64_t epoch;
  uint32_t root;
  uint32_t from;
  uint32_t resets;
  uint32_t emptying;
};
static_assert(sizeof(TopologyHeader) == 64);
static_assert(offsetof(TopologyHeader, participants) == 8);
static_assert(offsetof(TopologyHeader, fan_out_threshold) == 12);
static_assert(offsetof(TopologyHeader, fan_in_threshold) == 16);
static_assert(offsetof(TopologyHeader, recorders) == 20);
static_assert(offsetof(TopologyHeader, total) == 24);
static_assert(offsetof(TopologyHeader, shape) == 32);
static_assert(offsetof(TopologyHeader, resetter) == 36);
static_assert(offsetof(TopologyHeader, epoch) == 40);
static_assert(offsetof(TopologyHeader, root) == 48);
static_assert(offsetof(TopologyHeader, from) == 52);
static_assert(offsetof(TopologyHeader, resets) == 56);
static_assert(offsetof(TopologyHeader, emptying) == 60);

namespace topology_testing {
// Called in the recording thread between its reading of n and its add: a
// test stops a recorder there. Null: none.
void set_record_hook(void (*hook)()) noexcept;
}  // namespace topology_testing

enum class TopologyShape : uint32_t { PointToPoint = 0, BroadcastTree = 1, AllToAllMesh = 2 };
std::string_view shape_name(TopologyShape shape) noexcept;

struct TopologyKind;

class TopologyMap {
 public:
  static constexpr uint64_t kTag = 0x4150544F504F3031ull;  // APTOPO01
  static constexpr uint32_t kDefaultThreshold = 3;
  // How many sends of a record_many a reset may wait for.
  static constexpr size_t kRun = 256;

  // 0: "a topology has at least one participant"; above 4294967295: "a
  // topology has at most 4294967295 participants".
  static std::optional<Refusal> refuse_participants(uint64_t n);
  // 64 + 8 × n², or nothing when it passes the signed 64-bit range (wrapped
  // products included).
  static std::optional<uint64_t> file_length(uint64_t n) noexcept;

  // Both first meet a reset under way: waited for (IoError(TimedOut) past
  // `wait_bound_ns`), or finished when its resetter is gone.
  static Result<TopologyMap, TopologyMapError> create_or_attach(std::string_view path, uint64_t n,
                                                                uint32_t fan_out_threshold, uint32_t fan_in_threshold,
                                                                uint64_t wait_bound_ns = default_wait_bound_ns());
  static Result<TopologyMap, TopologyMapError> open(std::string_view path, uint64_t n,
                                                    uint64_t wait_bound_ns = default_wait_bound_ns());
  // Waits for another reset under way (redoing it when its resetter is
  // gone), then (`wait_bound_ns` at most) for the recorders inside to
  // leave, taking back what dead processes counted; IoError(TimedOut), the
  // file left at its count with its table, when live ones stay.
  static Result<TopologyMap, TopologyMapError> reset(std::string_view path, uint64_t n, uint32_t fan_out_threshold,
                                                     uint32_t fan_in_threshold,
                                                     uint64_t wait_bound_ns = default_wait_bound_ns());

  // The pair's count after this send. A reset under way is waited for
  // first (IoError(TimedOut) past the bound, the host told when the wait
  // grows long); LayoutMismatch once the file was remade at another n.
  Result<uint64_t, TopologyMapError> record_send(uint32_t sender, uint32_t receiver,
                                                 WaitHost* host = nullptr) noexcept;
  // record_send for each pair in order, counted in once per run of kRun
  // sends (the total stepped once per run, after its counters); the first
  // refusal ends it, the sends before it counted.
  Status<TopologyMapError> record_many(const std::pair<uint32_t, uint32_t>* sends, size_t count,
                                       WaitHost* host = nullptr) noexcept;
  uint64_t fan_out(uint32_t sender) noexcept;
  uint64_t fan_in(uint32_t receiver) noexcept;
  std::pair<uint32_t, uint64_t> busiest_sender() noexcept;
  std::pair<uint32_t, uint64_t> busiest_receiver() noexcept;
  TopologyShape recommend() noexcept;
  TopologyShape publish_recommendation() noexcept;
  TopologyShape published() const noexcept;
  uint64_t epoch() const noexcept;
  uint32_t root() const noexcept;
  uint64_t total_sends() const noexcept;
  uint64_t participants() const noexcept { return n_; }
  sidecar::Observable& observable() noexcept { return *observable_; }

  TopologyMap(TopologyMap&&) noexcept = default;
  TopologyMap& operator=(TopologyMap&&) noexcept = default;

 private:
  friend struct TopologyKind;
  TopologyMap(RegionFile&& file, uint64_t n);
  // Attaches (or, `create`, makes or attaches) once a reset under way is
  // met.
  static Result<TopologyMap, TopologyMapError> attach_after_resets(std::string_view path, const TopologyKind& kind,
                                                                   bool create, uint64_t bound_ns);
  TopologyHeader* header() const noexcept { return reinterpret_cast<TopologyHeader*>(file_.base()); }
  uint64_t* counter(uint64_t s, uint64_t r) const noexcept {
    return reinterpret_cast<uint64_t*>(file_.base() + sizeof(TopologyHeader)) + s * n_ + r;
  }
  // Counts this call among the recorders inside once no reset is under way
  // (one met is waited for, or finished when its resetter is gone), then
  // reads n: LayoutMismatch (counted out again) when the file was remade at
  // another n, IoError(TimedOut) when a reset stays past the bound.
  Result<ResetGate::Inside, TopologyMapError> enter(WaitHost* host) noexcept;
  // Fan-out (rows) or fan-in (columns) of i, without an event.
  uint64_t count_nonzero(uint64_t i, bool row) const noexcept;
  std::pair<uint32_t, uint64_t> busiest(bool senders) noexcept;
  TopologyShape decide(uint64_t busiest_out, uint64_t busiest_in) const noexcept;

  RegionFile file_;
  uint64_t n_ = 0;
  ResetGate gate_;
  std::unique_ptr<sidecar::Observable> observable_;
};

}  // namespace qz

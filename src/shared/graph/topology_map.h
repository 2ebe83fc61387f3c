// The topology map: who sends to whom among n participants, counted in an
// n × n table of 64-bit counters in one mapped file, with the shape the
// counts suggest (point to point, a broadcast tree, an all-to-all mesh) and a
// published recommendation every process reads.
//
// File (little-endian), 64 + 8 × n² bytes:
//   0 u64 tag "APTOPO01"   8 u32 participants n   12 u32 fan-out threshold
//  16 u32 fan-in threshold  20 u32 recorders inside (0 at rest)
//  24 u64 total sends    32 u32 published shape
//  40 u64 recommendation epoch   48 u32 broadcast root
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
// A send lands in the table of the n it was recorded under, never in
// another's: record_send counts itself in at offset 20 (the recorders
// inside) before it reads n, and out after its adds, both sequentially
// consistent with a reset's exchange of n. A reset to another n stores the
// new n, then waits until no recorder is inside before it zeroes the
// counters: every recorder that read the old n has added by then, and every
// later one reads the new n.
//
// Whose recorders are inside: the file has no room to name them, so each
// process counts its own in a hold ledger beside the file (P.holders.bin,
// one counter), before it counts itself in at offset 20 and after it counts
// itself out. A reset that waits takes back what processes that are gone
// (platform::process_alive) still count there, capped by what offset 20
// shows beyond the live processes' counts, so a recorder killed inside
// holds no reset back and a live one is never taken off. A live recorder
// still inside when the bound runs out (a stopped process) ends the reset
// in IoError(TimedOut): the reset stores the old n and the tag back, so the
// file stays at its count with its table (holders at that count that
// recorded during the wait were refused with LayoutMismatch).
// A recorder the ledger cannot record (every place taken by a live process,
// or no ledger) counts in offset 20 alone; killed inside, it keeps every
// reset to another n answering TimedOut.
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
#include "shared/services/hold_ledger.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"

namespace qz {

struct TopologyHeader {
  uint64_t tag;
  uint32_t participants;
  uint32_t fan_out_threshold;
  uint32_t fan_in_threshold;
  uint32_t recorders;
  uint64_t total;
  uint32_t shape;
  uint32_t reserved1;
  uint64_t epoch;
  uint32_t root;
  uint8_t reserved2[12];
};
static_assert(sizeof(TopologyHeader) == 64);
static_assert(offsetof(TopologyHeader, participants) == 8);
static_assert(offsetof(TopologyHeader, fan_out_threshold) == 12);
static_assert(offsetof(TopologyHeader, fan_in_threshold) == 16);
static_assert(offsetof(TopologyHeader, recorders) == 20);
static_assert(offsetof(TopologyHeader, total) == 24);
static_assert(offsetof(TopologyHeader, shape) == 32);
static_assert(offsetof(TopologyHeader, epoch) == 40);
static_assert(offsetof(TopologyHeader, root) == 48);

namespace topology_testing {
// Called in the recording thread between its reading of n and its add: a
// test stops a recorder there. Null: none.
void set_record_hook(void (*hook)()) noexcept;
}  // namespace topology_testing

enum class TopologyShape : uint32_t { PointToPoint = 0, BroadcastTree = 1, AllToAllMesh = 2 };
std::string_view shape_name(TopologyShape shape) noexcept;

class TopologyMap {
 public:
  static constexpr uint64_t kTag = 0x4150544F504F3031ull;  // APTOPO01
  static constexpr uint32_t kDefaultThreshold = 3;
  // How many sends of a record_many a reset to another n may wait for.
  static constexpr size_t kRun = 256;

  // 0: "a topology has at least one participant"; above 4294967295: "a
  // topology has at most 4294967295 participants".
  static std::optional<Refusal> refuse_participants(uint64_t n);
  // 64 + 8 × n², or nothing when it passes the signed 64-bit range (wrapped
  // products included).
  static std::optional<uint64_t> file_length(uint64_t n) noexcept;

  static Result<TopologyMap, TopologyMapError> create_or_attach(std::string_view path, uint64_t n,
                                                                uint32_t fan_out_threshold, uint32_t fan_in_threshold);
  static Result<TopologyMap, TopologyMapError> open(std::string_view path, uint64_t n);
  // At another n than the file's, waits (`wait_bound_ns` at most) for the
  // recorders inside to leave, taking back what dead processes counted;
  // IoError(TimedOut), the file left at its count, when live ones stay.
  static Result<TopologyMap, TopologyMapError> reset(std::string_view path, uint64_t n, uint32_t fan_out_threshold,
                                                     uint32_t fan_in_threshold,
                                                     uint64_t wait_bound_ns = default_wait_bound_ns());

  // The pair's count after this send.
  Result<uint64_t, TopologyMapError> record_send(uint32_t sender, uint32_t receiver) noexcept;
  // record_send for each pair in order, counted in once per run of kRun
  // sends (the total stepped once per run, after its counters); the first
  // refusal ends it, the sends before it counted.
  Status<TopologyMapError> record_many(const std::pair<uint32_t, uint32_t>* sends, size_t count) noexcept;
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
  TopologyHeader* header() const noexcept { return reinterpret_cast<TopologyHeader*>(file_.base()); }
  uint64_t* counter(uint64_t s, uint64_t r) const noexcept {
    return reinterpret_cast<uint64_t*>(file_.base() + sizeof(TopologyHeader)) + s * n_ + r;
  }
  // Counts this call among the recorders inside (in this process's place of
  // the ledger first), then reads n: Refused (counted out again) when the
  // file was remade at another n.
  enum class Entry : uint8_t { Refused, In, InUnrecorded };
  Entry enter() noexcept;
  void leave(Entry entry) noexcept;
  // Fan-out (rows) or fan-in (columns) of i, without an event.
  uint64_t count_nonzero(uint64_t i, bool row) const noexcept;
  std::pair<uint32_t, uint64_t> busiest(bool senders) noexcept;
  TopologyShape decide(uint64_t busiest_out, uint64_t busiest_in) const noexcept;

  RegionFile file_;
  uint64_t n_ = 0;
  std::optional<HoldLedger> recorders_;
  std::unique_ptr<sidecar::Observable> observable_;
};

}  // namespace qz

// A leader election: one process id holds the role in a 64-byte region
// file, by the owner lease's claim rule (claim_word.h) on the election's own
// words; a leader that stops beating for more than the grace, or dies, is
// replaced.
//
// File (little-endian), 64 bytes, at the path itself:
//   0   u64  tag "APMFLDRS"
//   8   u32  leader pid (0: no leader)   } one u64 word
//   12  u32  term                        }
//   16  u64  last beat
//   24  u64  global epoch, stepped by tick_epoch only
//   32  32 bytes reserved, zero
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/leases/claim_word.h"
#include "shared/leases/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz::leases {

struct ElectionRecord {
  uint64_t tag;
  uint64_t leader_term;
  uint64_t last_beat;
  uint64_t global_epoch;
  uint8_t reserved[32];
};
static_assert(sizeof(ElectionRecord) == 64);
static_assert(offsetof(ElectionRecord, leader_term) == 8);
static_assert(offsetof(ElectionRecord, last_beat) == 16);
static_assert(offsetof(ElectionRecord, global_epoch) == 24);
static_assert(offsetof(ElectionRecord, reserved) == 32);

// The observation events of the election.
enum class ElectionEvent : uint16_t { StepDown = 2, Beat = 4, Claim = 5 };

class LeaderElection {
 public:
  static constexpr uint64_t kTag = 0x41504D464C445253ULL;  // "APMFLDRS"
  static constexpr uint64_t kFileBytes = sizeof(ElectionRecord);

  // ValueError "PID 0 is reserved for NO_LEADER sentinel".
  static std::optional<Refusal> refuse_pid(uint32_t pid);

  // Creates the election or attaches to the one at `path`. A short file:
  // LayoutMismatch; a file that never shows the tag: IoError(TimedOut) once
  // `bound_ns` has passed.
  static Result<LeaderElection, ElectionError> create_or_attach(std::string_view path,
                                                                uint64_t bound_ns = default_wait_bound_ns());
  // Attaches only: a missing file is IoError(NotFound); a short file or
  // another tag LayoutMismatch.
  static Result<LeaderElection, ElectionError> open(std::string_view path);

  LeaderElection(LeaderElection&&) noexcept = default;
  LeaderElection& operator=(LeaderElection&&) noexcept = default;

  // One claim: the term `pid` leads under, or nothing.
  std::optional<uint32_t> try_claim(uint32_t pid, uint64_t grace) noexcept;
  bool beat(uint32_t pid) noexcept;
  bool step_down(uint32_t pid) noexcept;
  bool is_leader(uint32_t pid) const noexcept { return words().owned_by(Claimant{pid, std::nullopt}); }
  uint64_t tick() noexcept { return words().tick(); }

  uint32_t leader() const noexcept { return owner_of(words().word()); }
  uint32_t term() const noexcept { return term_of(words().word()); }
  uint64_t global_epoch() const noexcept { return words().epoch(); }
  uint64_t last_beat() const noexcept { return words().last_beat(); }
  // Owner (low half) and term (high half), read together.
  uint64_t owner_term() const noexcept { return words().word(); }

  sidecar::Observable& observable() noexcept { return *observable_; }

 private:
  friend struct LeaderElectionKind;
  explicit LeaderElection(RegionFile&& file);

  ClaimWord words() const noexcept;
  void record_event(ElectionEvent kind, bool refused) noexcept;

  RegionFile file_;
  std::unique_ptr<sidecar::Observable> observable_;
};

struct LeaderElectionKind {
  using Handle = LeaderElection;
  using Error = ElectionError;
  static constexpr bool kWarm = false;

  RegionTag tag() const noexcept { return registered_tag(LeaderElection::kTag).region_tag(); }
  uint64_t size() const noexcept { return LeaderElection::kFileBytes; }
  void init(uint8_t* base) const noexcept;
  Result<LeaderElection, ElectionError> check(RegionFile&& rf) const;
};

}  // namespace qz::leases

/*
 * Runs a leader election over one mapped 64-byte record. Opening a path goes through the shared
 * create or attach road, which uses the kind's init and check, and yields a handle that owns the
 * mapping. Claims, beats and step-downs then act on the record's words through a ClaimWord, and
 * each records an event, flagged when refused.
 */
#include "shared/leases/leader_election.h"

#include "core/memory_orders.h"
#include "core/observation.h"
#include "shared/services/layout.h"

namespace qz::leases {

namespace {

using Error = ElectionError;

ElectionRecord* record_at(uint8_t* base) noexcept { return reinterpret_cast<ElectionRecord*>(base); }

}  // namespace

std::optional<Refusal> LeaderElection::refuse_pid(uint32_t pid) {
  // A free word has owner 0, so a claim by pid 0 would match it and be answered as already held.
  if (pid == 0) return Refusal::value("PID 0 is reserved for NO_LEADER sentinel");
  return std::nullopt;
}

// ---------------------------------------------------------------- the road

// The staging image reads as zeros already: the tag is the only write
// (release: an attacher that loads it sees the zeroed record).
void LeaderElectionKind::init(uint8_t* base) const noexcept {
  shared_word(record_at(base)->tag).store(LeaderElection::kTag, kRelease);
}

Result<LeaderElection, Error> LeaderElectionKind::check(RegionFile&& rf) const {
  // Acquire pairs with the release store in init, so a matching tag means the zeroed record is
  // visible too.
  if (shared_word(record_at(rf.base())->tag).load(kAcquire) != LeaderElection::kTag) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return LeaderElection(std::move(rf));
}

LeaderElection::LeaderElection(RegionFile&& file)
    : file_(std::move(file)), observable_(std::make_unique<sidecar::Observable>()) {}

Result<LeaderElection, Error> LeaderElection::create_or_attach(std::string_view path, uint64_t bound_ns) {
  return qz::create_or_attach(path, LeaderElectionKind{}, bound_ns);
}

Result<LeaderElection, Error> LeaderElection::open(std::string_view path) {
  return qz::attach_only(path, LeaderElectionKind{});
}

// ---------------------------------------------------------------- claims

ClaimWord LeaderElection::words() const noexcept {
  ElectionRecord& r = *record_at(file_.base());
  // Holds bare pointers into the mapping, so it must not outlive file_.
  return ClaimWord(&r.leader_term, &r.last_beat, &r.global_epoch);
}

void LeaderElection::record_event(ElectionEvent kind, bool refused) noexcept {
  observable_->record(static_cast<uint16_t>(kind), refused ? sidecar::kFlagContended : 0);
}

std::optional<uint32_t> LeaderElection::try_claim(uint32_t pid, uint64_t grace) noexcept {
  // Refused only while a lower pid leads, has beaten within the grace and its process lives.
  auto term = words().claim(pid, grace);
  record_event(ElectionEvent::Claim, !term);
  return term;
}

bool LeaderElection::beat(uint32_t pid) noexcept {
  const bool done = words().beat(Claimant{pid, std::nullopt});
  record_event(ElectionEvent::Beat, !done);
  return done;
}

bool LeaderElection::step_down(uint32_t pid) noexcept {
  // From (7, term 3) the word becomes (0, term 3), and the next claim leads under term 4.
  const bool done = words().release(Claimant{pid, std::nullopt});
  record_event(ElectionEvent::StepDown, !done);
  return done;
}

}  // namespace qz::leases

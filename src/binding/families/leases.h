// The Python classes of the owner lease, its hold, and the leader election.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/class.h"
#include "shared/leases/leader_election.h"
#include "shared/leases/owner_lease.h"
#include "shared/services/taken_here.h"

namespace qz::py {

struct OwnerLeaseClass : Class<OwnerLeaseClass, leases::OwnerLease> {
  static constexpr std::string_view kName = "OwnerLease";
  static ClassRecord record;
};

// A hold on an OwnerLease: the lease's Python object (which keeps the lease
// mapped), the pid and the term of the claim, the process that took it, and
// whether it has been given back. Dropping a hold still out gives it back, on
// whatever thread the drop runs; the give-back is fenced by the term, so a
// lease taken over meanwhile stays with its new owner. A copy in another
// process (a forked child) holds nothing: it gives nothing back, and its
// beat, read and write answer as a deposed hold's.
struct LeaseHoldValue {
  Ref lease;
  uint32_t pid = 0;
  uint32_t term = 0;
  bool released = false;
  TakenHere taken;
  LeaseHoldValue(Ref l, uint32_t p, uint32_t t) noexcept : lease(std::move(l)), pid(p), term(t) {}
  LeaseHoldValue(LeaseHoldValue&& o) noexcept
      : lease(std::move(o.lease)),
        pid(o.pid),
        term(o.term),
        released(std::exchange(o.released, true)),
        taken(o.taken) {}
  ~LeaseHoldValue();
  leases::Claimant claimant() const noexcept { return {pid, term}; }
  leases::OwnerLease& owner_lease() const noexcept { return OwnerLeaseClass::value(lease.get()); }
  // Held by this process: taken here and not given back.
  bool held() const noexcept { return !released && taken.here(); }
  void give_back() noexcept;
};

struct LeaseHoldClass : Class<LeaseHoldClass, LeaseHoldValue, Kind::Unsendable> {
  static constexpr std::string_view kName = "LeaseHold";
  static ClassRecord record;
};

struct LeaderElectionClass : Class<LeaderElectionClass, leases::LeaderElection> {
  static constexpr std::string_view kName = "LeaderElection";
  static ClassRecord record;
};

}  // namespace qz::py

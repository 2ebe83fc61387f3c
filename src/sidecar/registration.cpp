/*
 * Ties an adaptive object to the process's sidecar and keeps a table of which observation blocks
 * are taken. Observing claims the block in the table, registers the object with the sidecar, then
 * replaces the claim with the registration's id; closing frees the sidecar's slot first and the
 * table entry after. The table is never edited in place: each change publishes a new copy by
 * compare-and-swap. Entries also name their sidecar, so those left from one set aside by a fork do
 * not block a new observe.
 */
#include "sidecar/registration.h"

namespace qz::sidecar {

namespace {

// The block's address is its identity, so an entry must be gone before another block can occupy
// the same address, or the newcomer would look observed.
uint64_t key_of(const ObservationBlock& block) noexcept { return reinterpret_cast<uintptr_t>(&block); }

}  // namespace

// ---------------------------------------------------------------- the registry

ObserveRegistry& ObserveRegistry::global() {
  // Never destroyed: registrations may still close while the process exits.
  static ObserveRegistry* registry = new ObserveRegistry();
  return *registry;
}

// `change` may run several times, each time on a newer table, so it must build its result afresh
// and overwrite what it captures. A null answer means nothing to publish.
template <class F>
void ObserveRegistry::rebuild(F&& change) {
  for (;;) {
    Arc<const Table> current = table_.load();
    Arc<const Table> next = change(*current);
    if (!next) return;
    if (table_.compare_and_swap(current, std::move(next))) return;
  }
}

// Looks up and claims in one published step, so of two racing calls only one gets Claimed. The
// loser's swap fails, and its rerun finds the winner's entry and answers Busy or Registered.
BeginAnswer ObserveRegistry::begin(const ObservationBlock& block, const Sidecar& sidecar) {
  const uint64_t key = key_of(block);
  BeginAnswer answer{BeginAnswer::Kind::Claimed, 0};
  rebuild([&](const Table& table) -> Arc<const Table> {
    Table next;
    next.reserve(table.size() + 1);
    for (const RegistryEntry& e : table) {
      if (e.block != key) {
        next.push_back(e);
      } else if (e.sidecar == &sidecar) {
        answer = e.state == EntryState::Registering ? BeginAnswer{BeginAnswer::Kind::Busy, 0}
                                                    : BeginAnswer{BeginAnswer::Kind::Registered, e.id};
        return nullptr;
      }
      // else: made for a sidecar set aside by a fork; replaced below
    }
    answer = BeginAnswer{BeginAnswer::Kind::Claimed, 0};
    next.push_back(RegistryEntry{key, &sidecar, EntryState::Registering, 0});
    return make_arc<const Table>(std::move(next));
  });
  return answer;
}

// Only rewrites an existing claim: without a matching entry, none is added.
void ObserveRegistry::set_registered(const ObservationBlock& block, const Sidecar& sidecar, RegistrationId id) {
  const uint64_t key = key_of(block);
  rebuild([&](const Table& table) -> Arc<const Table> {
    Table next = table;
    for (RegistryEntry& e : next) {
      if (e.block == key && e.sidecar == &sidecar) e = RegistryEntry{key, &sidecar, EntryState::Registered, id};
    }
    return make_arc<const Table>(std::move(next));
  });
}

void ObserveRegistry::remove(const ObservationBlock& block, const Sidecar& sidecar) {
  const uint64_t key = key_of(block);
  rebuild([&](const Table& table) -> Arc<const Table> {
    Table next;
    next.reserve(table.size());
    for (const RegistryEntry& e : table) {
      if (e.block != key || e.sidecar != &sidecar) next.push_back(e);
    }
    // Nothing matched, so the current table stays and no swap is needed; removing twice is
    // harmless.
    if (next.size() == table.size()) return nullptr;
    return make_arc<const Table>(std::move(next));
  });
}

// Matches on the block alone, so the copy returned may be a claim still at id 0 or belong to a
// sidecar set aside.
std::optional<RegistryEntry> ObserveRegistry::find(const ObservationBlock& block) const {
  const uint64_t key = key_of(block);
  auto table = table_.borrow();
  for (const RegistryEntry& e : *table) {
    if (e.block == key) return e;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- messages

std::string ObserveRefusal::message() const {
  // `value` is a registration id for AlreadyObserved and the cap for CapExceeded.
  switch (kind) {
    case Kind::Busy:
      return "this object is being observed by another call right now";
    case Kind::AlreadyObserved:
      return "this object is already observed by registration " + std::to_string(value) + "; close that one first";
    case Kind::CapExceeded:
      return "quenzal-sidecar: instance cap (" + std::to_string(value) +
             ") exceeded. Likely cause: observe() is being called inside a loop, registering an object on "
             "every pass. Register once and reuse the registration, or call quenzal.sidecar.set_max_instances() "
             "if the load is intentional.";
  }
  return {};
}

std::string RegistrationError::message() const {
  switch (kind) {
    case Kind::Closed:
      return "the registration is closed";
    case Kind::NotHeld:
      return "the sidecar holds no registration " + std::to_string(id);
  }
  return {};
}

// ---------------------------------------------------------------- observe and close

Result<std::unique_ptr<Registration>, ObserveRefusal> Registration::observe(AdaptiveInstance& object,
                                                                            std::unique_ptr<SidecarPolicy> policy) {
  ObservationBlock& block = object.observation_block();
  ObserveRegistry& registry = ObserveRegistry::global();
  Sidecar& sidecar = Sidecar::global();
  BeginAnswer begun = registry.begin(block, sidecar);
  // Both refusals leave before the guard below exists; otherwise it would remove an entry that
  // belongs to another call.
  if (begun.kind == BeginAnswer::Kind::Busy) return err(ObserveRefusal{ObserveRefusal::Kind::Busy, 0});
  if (begun.kind == BeginAnswer::Kind::Registered) {
    return err(ObserveRefusal{ObserveRefusal::Kind::AlreadyObserved, begun.id});
  }

  // From here on every way out but success gives the claim back.
  struct Unclaim {
    ObserveRegistry& registry;
    ObservationBlock& block;
    Sidecar& sidecar;
    bool armed = true;
    ~Unclaim() {
      if (armed) registry.remove(block, sidecar);
    }
  } unclaim{registry, block, sidecar};

  uint64_t cap = sidecar.max_instances();
  // With a cap of 4, a count of 3 passes and 4 is refused; a cap of 0 refuses every object.
  if (sidecar.instance_count() >= cap) return err(ObserveRefusal{ObserveRefusal::Kind::CapExceeded, cap});

  // Shared between the sidecar's slot and the handle, so failures recorded by one are readable
  // through the other.
  Arc<PolicyOutcome> outcome = make_arc<PolicyOutcome>();
  auto registered = sidecar.register_object(RegisterRequest{&object, std::move(policy), outcome});
  // Several observes may pass the check above at once; the one that loses
  // the race for the last place gets the same refusal.
  if (!registered) return err(ObserveRefusal{ObserveRefusal::Kind::CapExceeded, registered.error().cap});
  RegistrationId id = registered.value();
  std::unique_ptr<Registration> made;
  try {
    made.reset(new Registration(sidecar, object, std::move(outcome), id));
  } catch (...) {
    // No handle exists yet to close the slot, so it is closed here; the guard then drops the claim
    // during unwinding.
    sidecar.close_slot(id);
    throw;
  }
  // Until this is published a second observe gets Busy; afterwards it gets AlreadyObserved with
  // this id.
  registry.set_registered(block, sidecar, id);
  unclaim.armed = false;
  return made;
}

Result<uint32_t, RegistrationError> Registration::tag() const {
  if (closed()) return err(RegistrationError{RegistrationError::Kind::Closed, id_});
  // Read from the object itself, so it works even when the sidecar has been replaced.
  return object_.tag();
}

Result<InstanceStats, RegistrationError> Registration::stats() const {
  if (closed()) return err(RegistrationError{RegistrationError::Kind::Closed, id_});
  Sidecar* sidecar = own_sidecar();
  // An id means something only to the sidecar that issued it, so a replaced sidecar gives NotHeld
  // rather than another's figures.
  std::optional<InstanceStats> snapshot = sidecar != nullptr ? sidecar->stats_of(id_) : std::nullopt;
  if (!snapshot) return err(RegistrationError{RegistrationError::Kind::NotHeld, id_});
  return *snapshot;
}

void Registration::close() {
  // Acq_rel: of two closes, exactly one does the work.
  if (closed_.exchange(1, std::memory_order_acq_rel) != 0) return;
  // The slot goes before the table entry: in the other order, a new observe could claim the block
  // while the old slot was still open. After a fork the slot is skipped, but the entry is still
  // removed.
  if (Sidecar* sidecar = own_sidecar()) sidecar->close_slot(id_);
  ObserveRegistry::global().remove(block_, sidecar_);
}

Sidecar* Registration::own_sidecar() const noexcept {
  // A sidecar is never freed, so no later one can have the set-aside one's address.
  return Sidecar::if_made() == &sidecar_ ? &sidecar_ : nullptr;
}

}  // namespace qz::sidecar

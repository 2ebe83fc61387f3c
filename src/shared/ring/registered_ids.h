// The producer ids and consumer slots one handle registered, so that the
// handle gives them back when it goes.
//
// Each is recorded with the process that took it: a forked child's copy of
// the handle holds its parent's ids, and gives none of them back. A ring
// gives an id back only while its directory still names this process as
// its holder (one step from this pid to free), so an id a peer took over
// meanwhile stays the peer's.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "shared/services/fork_takeover_mutex.h"
#include "shared/services/taken_here.h"

namespace qz {

class RegisteredIds {
 public:
  void producer(uint64_t id) { add(id, false); }
  void consumer(uint64_t slot) { add(slot, true); }

  // Whether this process took `id` (a consumer slot when `consumer`)
  // through this handle and has not given it back.
  bool holds(uint64_t id, bool consumer) {
    std::lock_guard<ForkTakeoverMutex> held(lock_);
    for (const Entry& e : entries_)
      if (e.id == id && e.consumer == consumer && e.taken.here()) return true;
    return false;
  }

  // Hands every id this process took to `give(id, is_consumer)`, once: the
  // record is emptied. A copy in a forked child hands nothing.
  template <class Give>
  void give_back(Give&& give) {
    std::vector<Entry> taken;
    {
      std::lock_guard<ForkTakeoverMutex> held(lock_);
      taken.swap(entries_);
    }
    for (const Entry& e : taken)
      if (e.taken.here()) give(e.id, e.consumer);
  }

 private:
  struct Entry {
    uint64_t id;
    bool consumer;
    TakenHere taken;
  };
  void add(uint64_t id, bool consumer) {
    std::lock_guard<ForkTakeoverMutex> held(lock_);
    entries_.push_back(Entry{id, consumer, TakenHere()});
  }
  // Registrations only: never taken on a send or a receive. A forked child
  // registering through its copy takes it over from a parent thread that
  // held it at the fork.
  ForkTakeoverMutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace qz

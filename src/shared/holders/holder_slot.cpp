#include "shared/holders/holder_slot.h"

#include <algorithm>
#include <vector>

#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/patience.h"

namespace qz::holders {

namespace slot_detail {

int32_t own_pid() noexcept { return platform::own_process_id(); }

bool alive(int32_t pid) noexcept { return pid > 0 && platform::process_alive(pid); }

}  // namespace slot_detail

namespace {

// How long a full table waits on a slot the previous release left half done
// before it judges its process gone.
constexpr uint64_t kHalfDoneBoundNs = 100'000'000;

}  // namespace

bool HolderSlots::free_half_done() const noexcept {
  struct Seen {
    uint64_t index;
    uint64_t state;
  };
  std::vector<Seen> half_done;
  try {
    for (uint64_t i = 0; i < count_; ++i) {
      const uint64_t s = state(i).load(kAcquire);
      if (s != kFreeState && pid(i).load(kAcquire) == 0) half_done.push_back({i, s});
    }
  } catch (...) {
    return false;  // no room to note them: a later claim judges them
  }
  if (half_done.empty()) return false;
  auto unchanged = [&](const Seen& d) {
    return state(d.index).load(kAcquire) == d.state && pid(d.index).load(kAcquire) == 0;
  };
  // Each is waited for the whole bound: another one going on meanwhile says
  // nothing of a claimer still between its two stores.
  Patience patience(nullptr, kHalfDoneBoundNs);
  while (std::any_of(half_done.begin(), half_done.end(), unchanged)) {
    if (!patience.pause()) break;
  }
  bool any = false;
  const int32_t me = slot_detail::own_pid();
  for (const Seen& d : half_done) {
    if (!unchanged(d)) {
      any = true;  // it went on: a slot may be free now
      continue;
    }
    int32_t nobody = 0;
    if (!pid(d.index).compare_exchange_strong(nobody, me, kAcqRel, kAcquire)) continue;
    free_under(d.index, me);
    any = true;
  }
  return any;
}

}  // namespace qz::holders

#include "shared/lanes/lanes.h"

#include <cstring>
#include <utility>

#include "shared/ring/found_first.h"
#include "shared/services/anchored_path.h"

namespace qz::lanes {

std::optional<Refusal> check_pair(uint64_t capacity, Road road) {
  if (road == Road::Build && !SpscRing::valid_capacity(capacity)) return Refusal::value("capacity must be pow2 >= 2");
  return std::nullopt;
}

std::optional<Refusal> check_pool(uint64_t producers, uint64_t capacity, Road road) {
  if (producers == 0) return Refusal::value("a pool needs at least one producer");
  if (producers > kMaxProducers) return Refusal::value("a pool has at most 4096 producers");
  return check_pair(capacity, road);
}

std::optional<Refusal> check_grid(uint64_t producers, uint64_t consumers, uint64_t capacity, Road road) {
  if (consumers == 0) return Refusal::value("a grid needs at least one consumer");
  if (producers < consumers) return Refusal::value("a grid needs at least as many producers as consumers");
  if (producers > kMaxProducers) return Refusal::value("a grid has at most 4096 producers");
  return check_pair(capacity, road);
}

std::string lane_path(std::string_view path, uint64_t index) {
  std::string out(path);
  out += '.';
  out += std::to_string(index);
  out += ".bin";
  return out;
}

Result<Lane, AdaptiveRingError> open_ring(std::string_view path, uint64_t capacity, Road road, uint32_t form) {
  auto ring = road == Road::Build ? SpscRing::create_or_attach(path, capacity, form)
                                  : SpscRing::try_attach(path, capacity, form);
  if (!ring) return err(ring.error());
  return std::make_shared<SpscRing>(std::move(ring).value());
}

Result<std::vector<Lane>, AdaptiveRingError> open_lanes(std::string_view given, uint64_t count, uint64_t capacity,
                                                        Road road, uint32_t form) {
  // Every file in the folder the path names now, however a chdir in
  // another thread changes it meanwhile (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  QZ_ASSERT(count <= kMaxProducers);
  // Returning early drops what was opened so far, which unmaps it.
  std::vector<std::optional<SpscRing>> found;
  if (road == Road::Build) {
    found.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      const std::string lane = lane_path(path, i);
      auto first = found_first(SpscRing::try_attach(lane, capacity, form),
                               [&] { return SpscRing::create_or_attach(lane, capacity, form); });
      if (!first) return err(std::move(first).error());
      found.push_back(std::move(first).value());
    }
  }
  std::vector<Lane> lanes;
  lanes.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (i < found.size() && found[i]) {
      lanes.push_back(std::make_shared<SpscRing>(std::move(*found[i])));
      continue;
    }
    auto lane = open_ring(lane_path(path, i), capacity, road, form);
    if (!lane) return err(lane.error());
    lanes.push_back(std::move(lane).value());
  }
  return lanes;
}

bool LaneReader::pop(uint8_t* out64) noexcept {
  size_t at = cursor_;
  for (size_t probed = 0; probed < lanes_.size(); ++probed) {
    if (lanes_[at]->pop(out64)) {
      cursor_ = after(at);
      return true;
    }
    at = after(at);
  }
  return false;
}

uint64_t LaneReader::pop_many(uint8_t* out, uint64_t max) {
  constexpr size_t kSlot = SpscRing::kSlotSize;
  const size_t n = lanes_.size();
  uint64_t total = 0;
  while (total < max) {
    // One sighting per lane for the round; only this reader pops them, so
    // each lane holds at least that many until it does.
    waiting_.assign(n, 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) any |= (waiting_[i] = lanes_[i]->pending()) > 0;
    if (!any) break;
    // The order pop would take them in: from the cursor, one item from each
    // lane that still has one, until the budget or every share runs out.
    share_.assign(n, 0);
    order_.clear();
    const uint64_t budget = max - total;
    size_t at = cursor_;
    for (size_t idle = 0; order_.size() < budget && idle < n; at = after(at)) {
      if (share_[at] == waiting_[at]) {
        ++idle;
        continue;
      }
      idle = 0;
      ++share_[at];
      order_.push_back(static_cast<uint32_t>(at));
      cursor_ = after(at);
    }
    // Each lane gives its share in one run, then the items are laid out in
    // round-robin order. A lane that gave less (a second popper breaking the
    // contract) only shortens the answer.
    scratch_.resize(order_.size() * kSlot);
    start_.assign(n, 0);
    given_.assign(n, 0);
    used_.assign(n, 0);
    uint64_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
      start_[i] = offset;
      if (share_[i] > 0) given_[i] = lanes_[i]->pop_buffer(scratch_.data() + offset * kSlot, share_[i]);
      offset += share_[i];
    }
    const uint64_t before = total;
    for (uint32_t lane : order_) {
      if (used_[lane] == given_[lane]) continue;
      std::memcpy(out + total * kSlot, scratch_.data() + (start_[lane] + used_[lane]) * kSlot, kSlot);
      ++used_[lane];
      ++total;
    }
    // A round that took nothing ends the call: a lane whose sighting counts
    // items its pop refuses (a damaged head) would otherwise be sighted
    // again for ever.
    if (total == before) break;
  }
  return total;
}

uint64_t LaneReader::approx_len() const noexcept {
  uint64_t total = 0;
  // Each lane's sighting is at most its capacity, and every lane is mapped
  // here: the sum is below the address space's slot count and cannot wrap.
  for (const Lane& lane : lanes_) total += lane->pending();
  return total;
}

std::vector<LaneReader> share_lanes(const std::vector<Lane>& lanes, uint64_t consumers) {
  QZ_ASSERT(consumers >= 1 && consumers <= lanes.size());
  std::vector<std::vector<Lane>> shares(consumers);
  for (size_t i = 0; i < lanes.size(); ++i) shares[i % consumers].push_back(lanes[i]);
  std::vector<LaneReader> readers;
  readers.reserve(consumers);
  for (auto& share : shares) readers.emplace_back(std::move(share));
  return readers;
}

}  // namespace qz::lanes

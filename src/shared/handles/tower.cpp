/*
 * Builds a tower from one leaf region and a list of link regions, then reads and extends it by
 * paths of place numbers. Both ways of opening share one builder, which stops at the first level
 * that fails and hands the finished regions to the constructor. Writing takes fresh places from
 * the bottom up and publishes them with one release store into the top link, while reading walks
 * down with acquire loads and compares each link with the caller's path.
 */
#include "shared/handles/tower.h"

#include <atomic>
#include <string>
#include <utility>

#include "platform/files.h"
#include "shared/arrays/seqlock.h"
#include "shared/services/layout.h"
#include "shared/services/look_first.h"

namespace qz {

namespace {

constexpr uint64_t kAlignment = 8;
constexpr uint64_t kLinkSize = 4;

// The tag is what tells the two kinds apart when values are 4 bytes wide: size and alignment are
// then equal for leaf and link files.
SharedRegion::Layout leaf_layout(uint64_t value_size) { return {value_size, kAlignment, Tower::kLeafTag}; }
SharedRegion::Layout link_layout() { return {kLinkSize, kAlignment, Tower::kLinkTag}; }

// The caller checks place against slot_count() first. A const region still yields a writable word,
// since the constness covers the handle and not the mapped memory.
std::atomic_ref<uint32_t> link_at(const SharedRegion& level, uint32_t place) noexcept {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(level.slot_at(place)));
}

// Opens the leaf first, then the links in the order given, so links[0] is the top. For the leaf,
// open_level gets an empty path and capacity 0 as placeholders and must use its own when the flag
// is true.
template <class Open>
Result<Tower, TowerError> build(uint64_t value_size, const std::vector<Tower::Level>& levels, Open&& open_level,
                                auto&& make) {
  if (value_size == 0) return err(TowerError::wrong_size(1, 0));
  auto leaf = open_level(std::string_view{}, 0, true);
  if (!leaf) return err(TowerError(leaf.error()));
  std::vector<SharedRegion> links;
  links.reserve(levels.size());
  for (const Tower::Level& level : levels) {
    auto made = open_level(level.path, level.capacity, false);
    if (!made) return err(TowerError(made.error()));  // what was made is given back on the way out
    links.push_back(std::move(made).value());
  }
  return make(std::move(leaf).value(), std::move(links));
}

}  // namespace

// Two passes: the first only looks at every path, the second makes or attaches. A zero width skips
// the look and is refused by build before it opens a level.
Result<Tower, TowerError> Tower::create_or_attach(std::string_view path, uint64_t capacity, uint64_t value_size,
                                                  const std::vector<Level>& levels) {
  // Whatever stands at the leaf's or a level's path must be that level's
  // before any file is made (services/look_first.h).
  if (value_size != 0) {
    const std::string leaf(path);
    auto open_leaf = [&] { return SharedRegion::open_checked(leaf, capacity, leaf_layout(value_size)); };
    if (auto refused = refusal_at(leaf, open_leaf)) return err(TowerError(*refused));
    for (const Level& level : levels) {
      if (auto refused = refusal_at(
              level.path, [&] { return SharedRegion::open_checked(level.path, level.capacity, link_layout()); }))
        return err(TowerError(*refused));
    }
  }
  return build(
      value_size, levels,
      [&](std::string_view level_path, uint64_t level_capacity, bool leaf) {
        // A short file is LayoutMismatch here, as on the attach-only road.
        // Another kind's file linked in after the look is refused as the
        // look refuses it.
        const std::string name(leaf ? path : level_path);
        const uint64_t slots = leaf ? capacity : level_capacity;
        const SharedRegion::Layout layout = leaf ? leaf_layout(value_size) : link_layout();
        auto made = SharedRegion::create_or_attach(name, slots, layout, 0, default_wait_bound_ns(), true);
        return looked_at_again(name, std::move(made), [&] { return SharedRegion::open_checked(name, slots, layout); });
      },
      [&](SharedRegion&& leaf, std::vector<SharedRegion>&& links) -> Result<Tower, TowerError> {
        return Tower(std::move(leaf), std::move(links), value_size);
      });
}

Result<Tower, TowerError> Tower::open(std::string_view path, uint64_t capacity, uint64_t value_size,
                                      const std::vector<Level>& levels) {
  return build(
      value_size, levels,
      [&](std::string_view level_path, uint64_t level_capacity, bool leaf) {
        return leaf ? SharedRegion::open_checked(path, capacity, leaf_layout(value_size))
                    : SharedRegion::open_checked(level_path, level_capacity, link_layout());
      },
      [&](SharedRegion&& leaf, std::vector<SharedRegion>&& links) -> Result<Tower, TowerError> {
        return Tower(std::move(leaf), std::move(links), value_size);
      });
}

// With two link levels, path {5, 2, 9} needs place 5 of links_[0] to hold 2 and place 2 of
// links_[1] to hold 9, then copies leaf place 9. If place 5 held 7, the answer would be
// BrokenAtLevel(1). A refused path leaves out untouched.
Status<TowerError> Tower::get(const uint32_t* path, size_t n, uint8_t* out) const {
  if (n != depth()) return err(TowerError::wrong_size(depth(), n));
  // The whole path is searched for kNil before any link is read, so a link that holds kNil can
  // never match the path's next number.
  for (size_t i = 0; i < n; ++i) {
    if (path[i] == kNil) return err(TowerError::at_level(TowerError::NilAtLevel, i));
  }
  for (size_t k = 0; k < links_.size(); ++k) {
    // Each number is checked against its own level just before it is used as an index; the last
    // one is checked against the leaf below.
    if (path[k] >= links_[k].slot_count()) return err(TowerError(RegionError(RegionError::InvalidPtr)));
    // Acquire: pairs with the release store of a top link, so the links and
    // the value stored before it are seen.
    if (link_at(links_[k], path[k]).load(std::memory_order_acquire) != path[k + 1]) {
      return err(TowerError::at_level(TowerError::BrokenAtLevel, k + 1));
    }
  }
  const uint32_t place = path[n - 1];
  if (place >= leaf_.slot_count()) return err(TowerError(RegionError(RegionError::InvalidPtr)));
  arrays::relaxed_copy_out(out, leaf_.slot_at(place), value_size_);
  return Unit{};
}

// Reads value_size_ bytes, so callers check the width first. The copy is relaxed and orders
// nothing by itself; in a tower with links, the release store of the top link publishes it.
Result<uint32_t, TowerError> Tower::store_value(const uint8_t* value) {
  auto place = leaf_.allocate();
  if (!place) return err(TowerError(place.error()));
  arrays::relaxed_copy_in(leaf_.slot_at(*place), value, value_size_);
  return *place;
}

Result<std::vector<uint32_t>, TowerError> Tower::append(const uint8_t* value, size_t n) {
  if (n != value_size_) return err(TowerError::wrong_size(value_size_, n));
  if (links_.empty()) {
    auto place = store_value(value);
    if (!place) return err(place.error());
    return std::vector<uint32_t>{*place};
  }
  auto top = links_[0].allocate();
  if (!top) return err(TowerError(top.error()));
  // A fresh link reads 0, which would name place 0 below and let a path through it pass. kNil
  // keeps this top place unreachable until insert_at_top stores the real link, also when that call
  // fails midway.
  link_at(links_[0], *top).store(kNil, std::memory_order_relaxed);
  return insert_at_top(*top, value, n);
}

Result<std::vector<uint32_t>, TowerError> Tower::insert_at_top(uint64_t top, const uint8_t* value, size_t n) {
  // Without a link level there is no links_[0], and links_.size() - 1 below would wrap around.
  QZ_ASSERT(!links_.empty());
  if (n != value_size_) return err(TowerError::wrong_size(value_size_, n));
  if (top == kNil || top >= links_[0].slot_count()) return err(TowerError(RegionError(RegionError::InvalidPtr)));
  std::vector<uint32_t> path(depth());
  auto leaf = store_value(value);
  if (!leaf) return err(leaf.error());
  path.back() = *leaf;
  // The link levels below the top, lowest first: each names the place just
  // taken below it before anything above names it.
  for (size_t k = links_.size() - 1; k >= 1; --k) {
    auto place = links_[k].allocate();
    // A full level ends the call before the top link changes, so older paths through top still
    // read; the places already taken stay in use.
    if (!place) return err(TowerError(place.error()));
    link_at(links_[k], *place).store(path[k + 1], std::memory_order_relaxed);
    path[k] = *place;
  }
  path[0] = static_cast<uint32_t>(top);
  // The last store, with release: a reader that follows it sees everything
  // stored above.
  link_at(links_[0], path[0]).store(path[1], std::memory_order_release);
  return path;
}

Status<TowerError> Tower::flush() const noexcept {
  auto sync = [](const SharedRegion& level) -> Status<TowerError> {
    // A nonzero result is an OS error number, passed on as the matching I/O error kind.
    if (int e = platform::sync_mapping(level.base(), level.len(), true); e != 0) {
      return err(TowerError(RegionError::io(IoFailure::os(e).kind())));
    }
    return Unit{};
  };
  if (auto done = sync(leaf_); !done) return done;
  for (const SharedRegion& level : links_) {
    if (auto done = sync(level); !done) return done;
  }
  return Unit{};
}

}  // namespace qz

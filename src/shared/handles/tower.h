// The tower: fixed-width values reached by a path down through levels, the
// path checking itself on the way.
//
// The leaf level holds the values; each link level above holds one u32 link
// per place, naming a place on the level below. A path is one number per
// level, top first. Reading checks, level by level, that the place the path
// names still links to the path's next number, and refuses at the first
// level that does not (BrokenAtLevel(k): number k is not what level k − 1
// names). A path kept across a rewrite of a level thus comes back refused,
// never at whatever sits at its end now.
//
// Every level is a slot pool file of its own (regions/shared_region.h): the
// leaf at the tower's path (slot size the value width, alignment 8, user tag
// KTWORLEA), each link level at its own path (slot size 4, alignment 8, user
// tag KTWORLNK). Places are taken, never given back; a fresh place reads as
// zeros (a link 0 names place 0 below).
//
// Writers store the value first, then the links bottom up, the top link last
// with release; readers load each link with acquire. So a reader that follows
// a top link finds every link and the value below it stored. Values and links
// are relaxed atomic stores and loads, never plain accesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shared/handles/errors.h"
#include "shared/regions/shared_region.h"

namespace qz {

class Tower {
 public:
  static constexpr uint64_t kLeafTag = 0x4B54574F524C4541ull;  // KTWORLEA
  static constexpr uint64_t kLinkTag = 0x4B54574F524C4E4Bull;  // KTWORLNK
  static constexpr uint32_t kNil = 0xFFFFFFFFu;

  // One link level: its file and its place count.
  struct Level {
    std::string path;
    uint64_t capacity = 0;
  };

  // Makes or attaches the leaf at `path`, then each link level, top first,
  // once what stands at each of their paths was found to be that level's (a
  // refusal there makes nothing).
  // value_size 0: WrongSize { expected: 1, found: 0 } before any file. A
  // shape no file can have, another shape on disk, or a short file:
  // Region(LayoutMismatch).
  static Result<Tower, TowerError> create_or_attach(std::string_view path, uint64_t capacity, uint64_t value_size,
                                                    const std::vector<Level>& levels);
  // Attaches only: a missing file is Region(IoError(NotFound)).
  static Result<Tower, TowerError> open(std::string_view path, uint64_t capacity, uint64_t value_size,
                                        const std::vector<Level>& levels);

  // The value at the end of `path` (depth numbers) into `out` (value_size
  // bytes): WrongSize, NilAtLevel, BrokenAtLevel or Region(InvalidPtr) when
  // the path is refused.
  Status<TowerError> get(const uint32_t* path, size_t n, uint8_t* out) const;
  // A new value and the path that reaches it. The width is checked before
  // any place is taken.
  Result<std::vector<uint32_t>, TowerError> append(const uint8_t* value, size_t n);
  // A new value reached through top place `top`, whose link is rewritten
  // last: paths that went through `top` before now fail BrokenAtLevel(1).
  // Needs a link level (callers refuse depth 1 first); the width and `top`
  // are checked before any place is taken.
  Result<std::vector<uint32_t>, TowerError> insert_at_top(uint64_t top, const uint8_t* value, size_t n);
  // Writes every level's mapping back and waits: the leaf, then the links
  // top first; the first failure stops it.
  Status<TowerError> flush() const noexcept;

  uint64_t depth() const noexcept { return links_.size() + 1; }
  uint64_t value_size() const noexcept { return value_size_; }
  // The leaf's places in use.
  uint64_t len() const noexcept { return leaf_.slots_in_use(); }

  Tower(Tower&&) noexcept = default;
  Tower& operator=(Tower&&) noexcept = default;

 private:
  Tower(SharedRegion&& leaf, std::vector<SharedRegion>&& links, uint64_t value_size)
      : leaf_(std::move(leaf)), links_(std::move(links)), value_size_(value_size) {}
  // Takes a leaf place and stores the value in it.
  Result<uint32_t, TowerError> store_value(const uint8_t* value);

  SharedRegion leaf_;
  std::vector<SharedRegion> links_;  // top first
  uint64_t value_size_ = 0;
};

}  // namespace qz

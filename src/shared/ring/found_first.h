// Constructors of structures kept in several files (an adaptive ring's
// backings and lanes, a pool's or a grid's lanes) look at every name before
// they make a file at any: each file already there is attached (checked as
// the structure's own, of its geometry and form), and a name holding
// anything else is met by the create road at once, so that its refusal
// (LayoutMismatch for another structure's file, the road's own answer for
// a file of the user's, a link or a FIFO) comes before the constructor has
// made a file at another name. Only then are the names still free built, in
// the structure's order.
//
// A name that was free when looked at and holds something else once the
// road reaches it (another constructor made it meanwhile) still refuses the
// constructor after files were made at earlier names; those stay. No handle
// of these structures records that it holds a file, so a constructor cannot
// tell whether another attached what it made, and removing it could pull a
// live file from under that one.
#pragma once

#include <optional>
#include <utility>

#include "core/result.h"
#include "shared/ring/errors.h"

namespace qz {

// The first look at one name: `attached` is the attach-only road's answer
// there. The file when it is there; nothing when the name is free; else the
// answer of `build` (the create road) at once: its refusal, or the file
// when what stood there turned into one meanwhile.
template <class T, class Build>
Result<std::optional<T>, AdaptiveRingError> found_first(Result<T, AdaptiveRingError>&& attached, Build&& build) {
  if (attached) return std::optional<T>(std::move(attached).value());
  const AdaptiveRingError& e = attached.error();
  if (e.code == AdaptiveRingError::IoError && e.kind == IoErrorKind::NotFound) return std::optional<T>();
  auto built = build();
  if (!built) return err(std::move(built).error());
  return std::optional<T>(std::move(built).value());
}

// The file found first, or the create road's answer at a name that was free.
template <class T, class Build>
Result<T, AdaptiveRingError> found_or_built(std::optional<T>&& found, Build&& build) {
  if (found) return std::move(*found);
  return build();
}

}  // namespace qz

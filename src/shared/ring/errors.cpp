/*
 * Turns ring shapes into string literals, so the returned views never dangle.
 */
#include "shared/ring/errors.h"

namespace qz {

std::string_view ring_shape_name(RingShape s) noexcept {
  switch (s) {
    case RingShape::Spsc: return "Spsc";
    case RingShape::Mpsc: return "Mpsc";
    case RingShape::Mpmc: return "Mpmc";
    case RingShape::Vyukov: return "Vyukov";
  }
  // Reached only by values outside the enumerators, such as a cast 4.
  return "Spsc";
}

}  // namespace qz

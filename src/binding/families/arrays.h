// The Python classes of the shared arrays.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/arrays/arena.h"
#include "shared/arrays/bitvec.h"
#include "shared/arrays/shared_vec.h"
#include "shared/arrays/slab.h"
#include "shared/arrays/stack.h"

namespace qz::py {

// VecClass hands itself to its base as a template argument, so the base can be written against the
// wrapper's own kName and record.
struct VecClass : Class<VecClass, arrays::SharedVec> {
  static constexpr std::string_view kName = "Vec";
  // Only a declaration: a static member that is not inline needs one definition in a source file.
  // kName needs none, since constexpr makes it inline.
  static ClassRecord record;
};

struct SlabClass : Class<SlabClass, arrays::Slab> {
  static constexpr std::string_view kName = "Slab";
  static ClassRecord record;
};

struct StackClass : Class<StackClass, arrays::SharedStack> {
  static constexpr std::string_view kName = "Stack";
  static ClassRecord record;
};

struct ArenaClass : Class<ArenaClass, arrays::Arena> {
  static constexpr std::string_view kName = "Arena";
  static ClassRecord record;
};

struct BitVecClass : Class<BitVecClass, arrays::BitVec> {
  static constexpr std::string_view kName = "BitVec";
  static ClassRecord record;
};

}  // namespace qz::py

// The B-tree files' error enumerations. Variant order is declaration order;
// names appear in OSError texts.
#pragma once

#include "shared/services/error_family.h"

namespace qz {

// The tree engine's own answers, whichever file kind it runs on: the pool has
// no node to give (Full), the file is not the tree it should be
// (LayoutMismatch: a failed attach check, or damage met on a walk), or an
// operating-system kind (a road or flush failure; TimedOut for a wait on a
// live writer that outlasted its bound).
QZ_ERROR_FAMILY(SharedBTreeMapError, Full, LayoutMismatch, IoError);

// BTreeMap's errors: the engine's, and InvalidConfig for a key, value or
// output of the wrong length, or a width outside its range at construction.
QZ_ERROR_FAMILY(BTreeMapError, Full, LayoutMismatch, InvalidConfig, IoError);

}  // namespace qz

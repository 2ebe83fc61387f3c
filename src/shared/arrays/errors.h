// The error enumerations of the shared arrays: the vec, the slab, the stack,
// the arena and the bit vector. Each prints by its variant name; the I/O
// variant prints "IoError(" the kind's name ")".
#pragma once

#include "shared/services/error_family.h"

namespace qz {

// Sealed: only a set's list (SharedVec::adopt_set_list), once a move to
// another backing has closed it to appends.
QZ_ERROR_FAMILY(SharedVecError, Full, OutOfBounds, LayoutMismatch, PayloadTooLarge, ReadOnly, IoError, Sealed);
QZ_ERROR_FAMILY(SlabError, OutOfBounds, LayoutMismatch, ReadOnly, PayloadTooLarge, IoError);
QZ_ERROR_FAMILY(StackError, Full, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(ArenaError, Full, InvalidRef, InvalidUtf8, LayoutMismatch, ReadOnly, IoError);
QZ_ERROR_FAMILY(BitVecError, OutOfBounds, LayoutMismatch, IoError);

}  // namespace qz

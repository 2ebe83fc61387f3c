// The error enumeration of the hash-map file: the map of declared widths,
// the map of 64-bit keys under the key/value map and the universal set, and
// the LRU cache's map. Each variant prints by its name; the I/O variant
// prints "IoError(" the kind's name ")". Names appear in OSError texts.
#pragma once

#include "shared/services/error_family.h"

namespace qz {

// Full             no slot could take a new key
// PayloadTooLarge  a key or value of the wrong width, or widths the format cannot hold
// LayoutMismatch   the file's header, size or a slot's state does not match
// KeyAbsent        compare_exchange found no live entry for the key
// IoError(kind)    a file-system failure, or TimedOut behind a slot's holder
QZ_ERROR_FAMILY(HashMapError, Full, PayloadTooLarge, LayoutMismatch, KeyAbsent, IoError);

}  // namespace qz

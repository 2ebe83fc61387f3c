// The error enumerations of families not yet built, with their printed
// forms; each moves to its family's folder when the family is built.
// Variant order is declaration order; names and field names are part of the
// module's external interface (they appear in OSError texts).
#pragma once

#include <string>

#include "shared/services/error_family.h"
#include "shared/services/typed_cell_errors.h"

namespace qz {

// ====================================================================
// Rings and queues
// ====================================================================

// CapacityRingError lives with the capacity ring (shared/capacity_ring/errors.h).

// ====================================================================
// Sequences and regions
// ====================================================================

// SharedVecError, SlabError, StackError, ArenaError and BitVecError live with
// the shared arrays (shared/arrays/errors.h); RegionError and LinkedListError
// with the slot pools (shared/regions/errors.h). LruError, which wraps
// them, lives with the LRU cache (shared/lru/errors.h).

// MarshalError and DequeError live with the work-stealing deque
// (shared/deque/errors.h).

// ====================================================================
// Maps and graphs
// ====================================================================

// BTreeMapError lives with the B-tree files (shared/btree/errors.h);
// HashMapError with the hash map (shared/hash_map/errors.h), and
// UniversalError, which wraps it, with the universal set
// (shared/universal/errors.h);
// HandleTableError and TowerError with the handle table and the tower
// (shared/handles/errors.h); GraphError and TopologyMapError with the graph
// and the topology map (shared/graph/errors.h).

// ====================================================================
// Coordination objects
// ====================================================================

// CellError, LazyValueError, LazyWaitError and RateLimiterError live with
// the cells (shared/cells/errors.h); SharedArcError, HolderTableError,
// HeartbeatError and BarrierError with the holder tables
// (shared/holders/errors.h).

// ====================================================================
// Epoch-pinned and versioned structures
// ====================================================================

// EpochsError, FenceClockError, TileError, ChainError, VersionedSlabError and
// VersionedMapError live with the epoch table (shared/epochs/errors.h).

// ====================================================================
// Sketches
// ====================================================================

// BloomFilterError, BlockedBloomFilterError, CountMinSketchError, HyperLogLogError,
// HistogramError and ReservoirError live with the sketches
// (shared/sketches/errors.h).

}  // namespace qz

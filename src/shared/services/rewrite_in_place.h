// The file under a static `reset(path, ...)`: a structure rewritten in place
// rather than built through the create-or-attach road, while other processes
// may still map it.
//
// The path is opened read-write without following a link at its final
// component (created exclusively when absent; a racer that created it first
// is opened instead), refused unless it is a regular file, given at least
// the length asked with every byte backed by storage, and mapped whole. It
// is never made shorter: another process may map its old length, and a cut
// would turn that process's next access into a fault.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/mmf_attach.h"

namespace qz {

// The file at `path`, at least `len` bytes long, mapped shared read-write
// for its whole length (which may exceed `len`). A NUL in the path is
// InvalidInput.
Result<RegionFile, IoFailure> map_for_rewrite(std::string_view path, uint64_t len);

}  // namespace qz

// What the shared arrays add to the region-file road: attaching through a
// read-only descriptor and mapping, writing a mapping back to its file, and
// reading the first bytes of a file that may not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/mmf_attach.h"

namespace qz::arrays {

// Opens `path` for reading only and maps `size` bytes of it shared and
// read-only. A missing file is NotFound; a file shorter than `size` is a
// SizeMismatch failure (families read it as LayoutMismatch).
Result<RegionFile, IoFailure> attach_read_only_raw(std::string_view path, uint64_t size);

// The attach-only road, read-write or read-only.
inline Result<RegionFile, IoFailure> attach_raw(std::string_view path, uint64_t size, bool read_only) {
  return read_only ? attach_read_only_raw(path, size) : attach_only_raw(path, size);
}

// msync with the synchronous flag over the whole mapping.
Status<IoFailure> flush_mapping(const RegionFile& file);

// Up to `n` bytes from the start of `path`; a missing file reads as none.
Result<size_t, IoFailure> read_file_prefix(std::string_view path, void* out, size_t n);

}  // namespace qz::arrays

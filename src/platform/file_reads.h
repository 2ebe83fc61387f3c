// Reading files without the right to write them: a descriptor opened for
// reading only, a read-only shared mapping, and the first bytes of a file.
// Same conventions as files.h: close-on-exec, repeated while a signal
// interrupts, failures answered as the error number. Linux implementation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

namespace qz::platform {

// Opens an existing regular file for reading only. The open never blocks
// (a FIFO at the path would wait for a writer): anything but a regular file
// is refused with EINVAL.
SysAnswer<int> open_read_only(const char* path, Links links) noexcept;

// Maps `len` bytes of `fd` shared and read-only from offset 0.
SysAnswer<void*> map_shared_read_only(int fd, size_t len) noexcept;

// Reads up to `n` bytes from the start of the file at `path` into `out`;
// answers how many came (fewer for a shorter file). A missing file is ENOENT.
SysAnswer<size_t> read_prefix(const char* path, void* out, size_t n, Links links) noexcept;

// Reads up to `n` bytes from the start of the open file `fd` (a regular
// file: anything else is EINVAL), leaving it open; answers how many came.
SysAnswer<size_t> read_start(int fd, void* out, size_t n) noexcept;

// The first bytes of the shared-memory object `name` (read only), with the
// object's size and owning user. A missing object is ENOENT.
struct ObjectPrefix {
  uint64_t size = 0;   // bytes the object holds
  uint32_t owner = 0;  // the owning user's id
  size_t got = 0;      // bytes read into `out`: at most n, fewer for a shorter object
};
SysAnswer<ObjectPrefix> read_shared_memory_prefix(const char* name, void* out, size_t n) noexcept;

}  // namespace qz::platform

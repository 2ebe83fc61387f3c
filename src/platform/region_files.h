// Files and shared-memory objects as the slot pools open and size them:
// opening with creation but never truncation, growing that never shrinks,
// and the size of a named shared-memory object. Linux implementation.
//
// Every call answers a descriptor or size, or the negated error number.
#pragma once

#include <cstdint>

namespace qz::platform {

// Opens `path` read-write and close-on-exec, repeated while a signal
// interrupts it. `create`: a missing file is made with mode 0666 (an existing
// one is never truncated). `no_follow`: a symbolic link at the last component
// is refused (ELOOP), so a planted link never redirects a predictable name.
int open_region_file(const char* path, bool create, bool no_follow) noexcept;

// The size of an open file in bytes.
int64_t descriptor_size(int fd) noexcept;

// Makes the file at least `len` bytes long, its blocks reserved so that a
// later store into the mapping cannot fault for want of space; a longer file
// is left as it is. Answers 0. Where the file system cannot reserve, the file
// is extended by setting its length when it is still shorter.
int grow_file(int fd, uint64_t len) noexcept;

// This process's id, read from the system once per process (and again in a
// forked child): lock words that name their holder are taken on every call.
int32_t own_process_id() noexcept;

// The size of the shared-memory object `object_name` ("/name").
int64_t shm_object_size(const char* object_name) noexcept;

}  // namespace qz::platform

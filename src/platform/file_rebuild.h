// File operations for structures that rebuild a file in place rather than
// through the region-file road: opening a predictable name without following
// a link, growing a file that others may have mapped, and writing a mapping
// back synchronously. Failures answer the errno value.
#pragma once

#include <cstdint>
#include <string>

namespace qz::platform {

struct FdOrErrno {
  int fd = -1;
  int error = 0;  // errno when fd < 0
};

// Opens `path` read-write, close-on-exec, never through a symbolic link at its
// last component. When it does not exist it is created exclusively (mode
// 0666 less the umask); a racer that created it first is opened instead.
FdOrErrno open_or_create_no_follow(const std::string& path) noexcept;

// The length of an open file, or -errno.
int64_t file_length(int fd) noexcept;

// Makes the file at least `len` bytes long, never shorter: the blocks are
// reserved first (a full file system fails here, not as a fault on first
// touch) and the length set, retried when interrupted. 0 or errno.
int grow_file(int fd, uint64_t len) noexcept;

// Writes `len` bytes of a mapping starting at `base` back to its file,
// waiting for it when `wait`, else only starting it; the range starts at the
// page boundary at or below `base`. 0 or errno.
int sync_mapping(const void* base, uint64_t len, bool wait = true) noexcept;

}  // namespace qz::platform

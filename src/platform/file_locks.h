// Advisory whole-file locks (flock) and file identities, for structures that
// count their holders through a shared lock on one of their files. A lock
// belongs to the open file description: each holder opens its own
// descriptor, and a process that ends gives its locks back with it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace qz::platform {

// Takes the lock without waiting: shared (many holders) or exclusive (one).
// Asking for the other kind on a descriptor that holds one converts it;
// Linux drops the lock held first, so a refused conversion leaves none.
// Answers 0, EWOULDBLOCK while another description holds a conflicting lock,
// or the error.
int lock_shared_now(int fd) noexcept;
int lock_exclusive_now(int fd) noexcept;

// Which file a descriptor or a name stands for (device and inode).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
SysAnswer<FileIdentity> identity_of(int fd) noexcept;
// The name itself, never a symbolic link's target.
SysAnswer<FileIdentity> identity_at(const char* path) noexcept;
// Whether the name itself is a symbolic link; a missing name is ENOENT.
SysAnswer<bool> is_symbolic_link(const char* path) noexcept;

// The absolute path with every symbolic link, "." and ".." resolved; the
// file must exist.
SysAnswer<std::string> canonical_path(const char* path);

}  // namespace qz::platform

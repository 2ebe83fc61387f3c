// Files, mappings and named shared-memory objects: the system calls of the
// region-file road, the shared-memory objects and the backings, one small
// function each. Every call is repeated while a signal interrupts it, every
// descriptor is opened close-on-exec, and every failure comes back as the
// error number (never through errno). Linux implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz::platform {

// What a system call answered: `value` when `error` is 0, else the error
// number it failed with.
template <class T>
struct SysAnswer {
  T value{};
  int error = 0;

  bool ok() const noexcept { return error == 0; }
  static SysAnswer failed(int errnum) noexcept { return SysAnswer{T{}, errnum}; }
};

// Whether an open follows a symbolic link at the final component of the path.
// Names other processes can predict (a region file, its marker and staging
// siblings) are opened with `NoFollow`: a link planted there fails the open
// (ELOOP) instead of sending the caller's writes elsewhere.
enum class Links : uint8_t { Follow, NoFollow };

// ---------------------------------------------------------------- files

// Opens an existing file read-write; never creates it.
SysAnswer<int> open_existing(const char* path, Links links) noexcept;

// Creates a file read-write that must not exist yet (with permissions `mode`
// less the umask). A name already taken, a symbolic link included, is EEXIST.
SysAnswer<int> create_new(const char* path, uint32_t mode) noexcept;

void close_file(int fd) noexcept;

// A descriptor of the null device, read-only and close-on-exec.
SysAnswer<int> open_null_device() noexcept;

// Makes the descriptor number `fd` refer to what `with` refers to (dup3,
// close-on-exec): what `fd` referred to is let go of here (its open file
// description, with the flocks on it once no process keeps a descriptor of
// it), and the number stays taken, so that a later close of `fd` closes no
// other file. Answers 0 or the error.
int replace_descriptor(int fd, int with) noexcept;

// Writes the `n` bytes at `data` to `fd` at its current offset, again after
// a short write or a signal; answers 0 or the error number.
int write_all(int fd, const void* data, size_t n) noexcept;

struct FileFacts {
  uint64_t size = 0;   // bytes
  uint32_t owner = 0;  // the owning user's id
  bool regular = false;  // a regular file (not a directory, FIFO, device or socket)
};
SysAnswer<FileFacts> file_facts(int fd) noexcept;

// Gives the file at least `len` bytes, every one of them backed by storage
// now (posix_fallocate): a file system without room says ENOSPC here rather
// than with a SIGBUS at the first write through a mapping. Bytes that were
// not there before read as zeros; nothing is ever cut. Answers 0 or the error.
int reserve_space(int fd, uint64_t len) noexcept;

// Gives `existing` a second name `link` (a hard link); `link` must not exist
// (EEXIST), and a symbolic link at `existing` is linked as itself, never
// followed. Answers 0 or the error.
int link_file(const char* existing, const char* link) noexcept;

// Removes the name `path` (a symbolic link itself, never its target).
// Answers 0 or the error.
int unlink_file(const char* path) noexcept;

// Creates a file with no name in the directory `dir` (O_TMPFILE), read-write,
// with permissions `mode` less the umask. Until link_unnamed names it, the
// file lives only through its descriptors: the kernel frees it with the last
// one, however its maker ends. Fails (EOPNOTSUPP, EISDIR, ...) where the file
// system or the kernel cannot make one, and with EOPNOTSUPP where /proc is
// not there to name it through later.
SysAnswer<int> create_unnamed(const char* dir, uint32_t mode) noexcept;

// Gives the unnamed file open at `fd` the name `link` (linkat through
// /proc/self/fd): never over anything that exists there (EEXIST). Answers 0
// or the error.
int link_unnamed(int fd, const char* link) noexcept;

// Opens the file open at `fd` again, read-write and close-on-exec, on an open
// file description of its own (a file lock taken through it is its own),
// whether or not the file has a name.
SysAnswer<int> reopen(int fd) noexcept;

// ---------------------------------------------------------------- folders

// Opens the folder `path` names now (symbolic links on the way, a last one
// included, followed) for lookups only (O_PATH): nothing is read through the
// descriptor, and only search permission on the way is asked.
SysAnswer<int> open_folder(const char* path) noexcept;

// "/proc/self/fd/N": the name through which this process reaches what its
// descriptor `fd` stands for. A path that goes on from it ("/proc/self/fd/N/
// name") is looked up in the folder a descriptor of one stands for, whatever
// that folder is named now; in a forked child, through the child's copy of
// the descriptor.
std::string descriptor_name(int fd);

// Whether descriptor names reach what they stand for: /proc is there.
bool descriptors_have_names() noexcept;

// The longest name, in bytes, the folder `folder` takes for a file in it
// (NAME_MAX as its file system says; 255 when it cannot be asked).
uint64_t longest_name_in(const char* folder) noexcept;

// ---------------------------------------------------------------- mappings

// Maps `len` bytes of `fd` shared, read-write, from offset 0.
SysAnswer<void*> map_shared(int fd, size_t len) noexcept;

// Maps `len` bytes of zero-filled memory private to this process, read-write.
SysAnswer<void*> map_private_zeroed(size_t len) noexcept;

// Unmaps `len` bytes from `start`, which must lie on a page boundary.
// Results are not looked at.
void unmap(void* start, size_t len) noexcept;

// Tells the kernel the mapping will be read soon (MADV_WILLNEED). Answers
// whether the advice was accepted.
bool advise_will_need(void* base, size_t len) noexcept;

// Writes `len` bytes of a mapping starting at `base` back to its file:
// waiting for the write when `wait` (MS_SYNC), else only starting it
// (MS_ASYNC). The range is widened down to the page boundary at or below
// `base`. Answers 0 or the error.
int sync_mapping(const void* base, size_t len, bool wait) noexcept;

// ---------------------------------------------------------------- shared-memory objects

// Opens the named shared-memory object read-write. `create_new` makes it,
// with permissions `mode`, and fails with EEXIST when it exists; otherwise it
// must exist.
SysAnswer<int> open_shared_memory(const char* name, bool create_new, uint32_t mode) noexcept;

// Removes the object's name. Answers 0 or the error.
int unlink_shared_memory(const char* name) noexcept;

// ---------------------------------------------------------------- users

// The effective user id of this process.
uint32_t effective_user() noexcept;

}  // namespace qz::platform

// What the wait calibration asks of the machine and of the file system: the
// processor load since boot, the processor's identity, and the calls of its
// per-user cache directory that files.h does not have. Linux implementation.
// Every failure comes back as an error number, never through errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qz::platform {

// ---------------------------------------------------------------- load

// The four tick counters of the first line of /proc/stat, summed over every
// processor since boot.
struct ProcessorTicks {
  uint64_t user = 0, nice = 0, system = 0, idle = 0;
};
std::optional<ProcessorTicks> processor_ticks() noexcept;

// The parse of that first line ("cpu  user nice system idle ..."); nothing
// when it does not read. Exposed for tests.
std::optional<ProcessorTicks> parse_processor_ticks(const char* text, size_t len) noexcept;

// Logical processors online now (sysconf); nothing when it does not read.
std::optional<uint32_t> online_processors() noexcept;

// ---------------------------------------------------------------- identity

// The processor as CPUID names it: the brand text (as given, possibly empty),
// family, model and stepping in their displayed form, and the hypervisor's
// vendor text when the hypervisor bit is set (empty otherwise).
struct ProcessorIdentity {
  std::string brand;
  uint32_t family = 0, model = 0, stepping = 0;
  std::string hypervisor;
};
ProcessorIdentity processor_identity();

// ---------------------------------------------------------------- files

struct PathFacts {
  bool directory = false;  // false for a symbolic link, whatever it names
  uint32_t owner = 0;
  uint32_t mode = 0;       // permission bits
};

// mkdir with `mode` (less the umask), only the final component. 0 or errno.
int make_directory(const char* path, uint32_t mode) noexcept;

// lstat: the facts of the name itself, never of a link's target.
std::optional<PathFacts> path_facts(const char* path, int* error) noexcept;

// Reads the regular file `path` whole, refusing a symbolic link at its name
// (ELOOP) and anything that is not a regular file (EINVAL); never blocks on
// a FIFO. A file longer than `cap` bytes answers EFBIG. 0 or errno.
int read_small_file(const char* path, size_t cap, std::string& out);

// Writes all of `data` to `fd`. 0 or errno.
int write_all(int fd, const char* data, size_t len) noexcept;

// rename(2). 0 or errno.
int rename_path(const char* from, const char* to) noexcept;

// The value of an environment variable, nothing when unset.
std::optional<std::string> environment(const char* name);

}  // namespace qz::platform

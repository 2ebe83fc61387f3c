// Helpers of the shared-memory tests: unique object names that clean up
// after themselves, and counts of this process's descriptors and mappings.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/result.h"
#include "shared/services/shm_file.h"

namespace qz::testing {

// A logical name no other test run uses (the process id and a counter are in
// it), short enough for the plain object name; its object is removed when the
// test ends, whoever left it.
struct ShmName {
  explicit ShmName(const std::string& what) {
    static std::atomic<int> counter{0};
    logical = "t" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + what.substr(0, 6);
    object = ShmFile::object_name(logical);
  }
  ~ShmName() { ::shm_unlink(object.c_str()); }
  ShmName(const ShmName&) = delete;
  ShmName& operator=(const ShmName&) = delete;

  std::string logical;
  std::string object;
};

// Descriptors open in this process.
inline size_t open_descriptor_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// This process's mappings of `file`: a path, or a shared-memory object name
// (shown as /dev/shm/<name>), removed from its directory or not.
inline size_t mappings_of(const std::string& file) {
  const std::string shown = file.find('/', 1) == std::string::npos ? "/dev/shm" + file : file;
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(shown);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + shown.size());
    n += rest.empty() || rest == " (deleted)";
  }
  return n;
}

// True when some mapping of this process covers `addr`.
inline bool is_mapped(const void* addr) {
  unsigned char vec;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(addr) & ~(page - 1));
  return ::mincore(start, 1, &vec) == 0;
}

// Runs `call` and expects it to end in a fault with exactly `text`.
template <class F>
void expect_fault(F&& call, const char* text) {
  try {
    (void)call();
    ADD_FAILURE() << "no fault; expected \"" << text << "\"";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), text);
  }
}

// The whole contents of a file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Replaces a file's contents with `bytes`.
inline void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// True while `fd` names an open descriptor.
inline bool is_open(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

}  // namespace qz::testing

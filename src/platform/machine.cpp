/*
 * Asks the machine about its processors, and handles directories, small files and environment
 * variables. processor_ticks reads the head of /proc/stat and passes its first line to
 * parse_processor_ticks, which works on text alone. Load and processor-count questions that cannot
 * be answered give an empty optional, while processor_identity leaves the fields it cannot learn
 * at their defaults.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qz::platform {

// ---------------------------------------------------------------- load

std::optional<ProcessorTicks> parse_processor_ticks(const char* text, size_t len) noexcept {
  // "cpu  10 20 30 40 5" gives 10, 20, 30 and 40; what follows the fourth number is ignored, and a
  // line with fewer than four gives no value. The text needs no terminator, since len bounds each
  // look.
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  if (len < 3 || std::memcmp(text, "cpu", 3) != 0) return std::nullopt;
  i = 3;
  if (i >= len || (text[i] != ' ' && text[i] != '\t')) return std::nullopt;  // "cpu0" is not the sum
  uint64_t v[4] = {};
  for (uint64_t& field : v) {
    skip_blanks();
    if (i >= len || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint64_t n = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
      // A number too large for 64 bits refuses the line rather than yielding a wrapped count.
      if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(text[i] - '0'), &n))
        return std::nullopt;
      ++i;
    }
    field = n;
  }
  return ProcessorTicks{v[0], v[1], v[2], v[3]};
}

std::optional<ProcessorTicks> processor_ticks() noexcept {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  size_t got = 0;
  // The first line is all we need; it fits in the buffer.
  while (got < sizeof buf) {
    // One read may return only part of the line, so reading goes on until a newline arrives; an
    // error or end of file before that ends in no value below.
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::memchr(buf, '\n', got) != nullptr) break;
  }
  ::close(fd);
  const void* nl = std::memchr(buf, '\n', got);
  if (nl == nullptr) return std::nullopt;
  return parse_processor_ticks(buf, static_cast<size_t>(static_cast<const char*>(nl) - buf));
}

std::optional<uint32_t> online_processors() noexcept {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0 || n > static_cast<long>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------- identity

ProcessorIdentity processor_identity() {
  ProcessorIdentity id;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    const uint32_t base_family = (a >> 8) & 0xF, ext_family = (a >> 20) & 0xFF;
    const uint32_t base_model = (a >> 4) & 0xF, ext_model = (a >> 16) & 0xF;
    // The extended family counts only when the base is 0xF, the extended model only for 0x6 and
    // 0xF. A signature of 0x906EA gives family 6, model 0x9E, stepping 0xA; 0x800F11 gives family
    // 15 + 8 = 23, model 1, stepping 1.
    id.family = base_family == 0xF ? base_family + ext_family : base_family;
    id.model = (base_family == 0x6 || base_family == 0xF) ? (ext_model << 4) + base_model : base_model;
    id.stepping = a & 0xF;
    // Hypervisors set this bit. Their leaf lies outside the range __get_cpuid accepts, so __cpuid
    // is called directly, and only when the bit says the leaf means something.
    if ((c >> 31) & 1u) {
      unsigned ha = 0, hb = 0, hc = 0, hd = 0;
      __cpuid(0x40000000, ha, hb, hc, hd);
      char vendor[13] = {};
      std::memcpy(vendor, &hb, 4);
      std::memcpy(vendor + 4, &hc, 4);
      std::memcpy(vendor + 8, &hd, 4);
      id.hypervisor.assign(vendor, strnlen(vendor, 12));
    }
  }
  // The brand takes three leaves, up to 0x80000004, of 16 bytes each; the 49th byte of the buffer
  // stays zero.
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      unsigned r[4] = {};
      __cpuid(0x80000002 + leaf, r[0], r[1], r[2], r[3]);
      std::memcpy(brand + 16 * leaf, r, 16);
    }
    id.brand.assign(brand, strnlen(brand, 48));
  }
#endif
  return id;
}

// ---------------------------------------------------------------- files

int make_directory(const char* path, uint32_t mode) noexcept {
  return ::mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

std::optional<PathFacts> path_facts(const char* path, int* error) noexcept {
  struct stat st{};
  if (::lstat(path, &st) != 0) {
    // Written only on failure, and only if the caller gave a place for it; on success *error keeps
    // its old value.
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  return PathFacts{S_ISDIR(st.st_mode), static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_mode & 07777)};
}

int read_small_file(const char* path, size_t cap, std::string& out) {
  out.clear();
  int fd;
  do {
    // Non-blocking: a FIFO planted at the name must not hold the reader.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return e;
  }
  char buf[4096];
  int result = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds cap, and exactly cap bytes are accepted. With
    // cap 5000 and 6000 bytes read as 4096 and 1904, the second block gives EFBIG.
    if (out.size() + static_cast<size_t>(n) > cap) {
      result = EFBIG;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A failure part way through leaves out empty, never holding the start of a file.
  if (result != 0) out.clear();
  return result;
}

int write_all(int fd, const char* data, size_t len) noexcept {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// An existing file at the target is replaced in one step; both names must be on the same file
// system (else EXDEV).
int rename_path(const char* from, const char* to) noexcept { return ::rename(from, to) == 0 ? 0 : errno; }

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives no value, one set to nothing an empty string. The copy outlives later
  // changes to the environment.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace qz::platform

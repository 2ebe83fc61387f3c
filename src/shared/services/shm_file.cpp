#include "shared/services/shm_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/siphash.h"

namespace qz {

namespace {

constexpr size_t kPlainNameLimit = 31;
constexpr mode_t kObjectMode = 0600;

void require_size(uint64_t size) {
  if (size == 0) fault("ShmFile size must be > 0");
}

// A NUL byte cannot cross into the system's name; its position is told.
Status<IoFailure> refuse_nul(std::string_view name) {
  const size_t at = name.find('\0');
  if (at == std::string_view::npos) return ok_unit;
  return err(IoFailure::message(IoErrorKind::InvalidInput, "the shared-memory object name " + std::string(name) +
                                                               " holds a NUL byte at position " +
                                                               std::to_string(at)));
}

int shm_open_retry(const std::string& name, int flags) {
  int fd;
  do {
    fd = ::shm_open(name.c_str(), flags | O_CLOEXEC, kObjectMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Maps an opened descriptor; on every failure the descriptor is closed and no
// mapping survives.
struct ShmMapper {
  static Result<ShmFile, IoFailure> map(int fd, const std::string& name, uint64_t size, bool may_grow,
                                        bool owner) {
    auto fail = [fd](IoFailure e) {
      ::close(fd);
      return e;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(fail(IoFailure::last_os()));
    if (st.st_uid != ::geteuid()) {
      return err(fail(IoFailure::message(
          IoErrorKind::PermissionDenied, name + " belongs to user " + std::to_string(st.st_uid) +
                                             ", not to this process's user " + std::to_string(::geteuid()))));
    }
    const auto held = static_cast<uint64_t>(st.st_size);
    if (held < size && !may_grow) {
      return err(fail(IoFailure::message(IoErrorKind::InvalidData, name + " holds " + std::to_string(held) +
                                                                        " bytes where " + std::to_string(size) +
                                                                        " were expected")));
    }
    // Before any growth: a length past the signed size would reach ftruncate
    // as a negative offset.
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return err(fail(IoFailure::message(
          IoErrorKind::InvalidData, "the mapping length " + std::to_string(size) + " overflows the signed size type")));
    }
    if (held < size) {
      int rc;
      do {
        rc = ::ftruncate(fd, static_cast<off_t>(size));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return err(fail(IoFailure::last_os()));
    }
    auto base = RegionFile::map_shared(fd, size);
    if (!base) return err(fail(std::move(base).error()));
    RegionFile::warm(base.value(), size);
    return ShmFile(name, base.value(), size, fd, owner);
  }
};

// ---------------------------------------------------------------- names

std::string ShmFile::object_name(std::string_view logical) {
  std::string sanitised(logical);
  for (char& c : sanitised) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string plain = "/quenzal_" + sanitised;
  if (plain.size() <= kPlainNameLimit) return plain;
  sanitised.push_back('\xFF');
  const uint64_t h = siphash13(0, 0, sanitised.data(), sanitised.size());
  char hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  hex[16] = '\0';
  return std::string("/qz_") + hex;
}

// ---------------------------------------------------------------- roads

namespace {

Result<ShmFile, IoFailure> create_road(std::string_view object_name, uint64_t size, bool may_grow,
                                       bool own_if_existing) {
  require_size(size);
  if (auto refused = refuse_nul(object_name); !refused) return err(std::move(refused).error());
  const std::string name(object_name);
  // Goes round again only while another process removes the object between
  // the two opens.
  for (;;) {
    int fd = shm_open_retry(name, O_CREAT | O_EXCL | O_RDWR);
    if (fd >= 0) {
      // A new object is always sized, whatever `may_grow` says of found ones.
      auto mapped = ShmMapper::map(fd, name, size, true, true);
      if (!mapped) ::shm_unlink(name.c_str());  // a failed create leaves nothing behind
      return mapped;
    }
    if (errno != EEXIST) return err(IoFailure::last_os());
    fd = shm_open_retry(name, O_RDWR);
    if (fd >= 0) return ShmMapper::map(fd, name, size, may_grow, own_if_existing);
    if (errno != ENOENT) return err(IoFailure::last_os());
  }
}

}  // namespace

Result<ShmFile, IoFailure> ShmFile::create_exclusive(std::string_view object_name, uint64_t size,
                                                     bool own_if_existing) {
  return create_road(object_name, size, true, own_if_existing);
}

Result<ShmFile, IoFailure> ShmFile::create_or_open(std::string_view logical, uint64_t size) {
  auto made = create_road(object_name(logical), size, true, true);
  if (made) made->set_owner(false);
  return made;
}

Result<ShmFile, IoFailure> ShmFile::create_or_open(std::string_view logical, uint64_t size,
                                                   CreateOptions options) {
  return create_road(object_name(logical), size, options.may_grow, options.found_counts_as_created);
}

Result<ShmFile, IoFailure> ShmFile::open(std::string_view logical, uint64_t size) {
  require_size(size);
  const std::string name = object_name(logical);
  if (auto refused = refuse_nul(name); !refused) return err(std::move(refused).error());
  int fd = shm_open_retry(name, O_RDWR);
  if (fd < 0) return err(IoFailure::last_os());
  return ShmMapper::map(fd, name, size, false, false);
}

Status<IoFailure> ShmFile::remove(std::string_view logical) {
  const std::string name = object_name(logical);
  if (auto refused = refuse_nul(name); !refused) return refused;
  if (::shm_unlink(name.c_str()) != 0) return err(IoFailure::last_os());
  return ok_unit;
}

// ---------------------------------------------------------------- drop

ShmFile& ShmFile::operator=(ShmFile&& o) noexcept {
  if (this != &o) {
    release();
    name_ = std::move(o.name_);
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
    fd_ = std::exchange(o.fd_, -1);
    owner_ = std::exchange(o.owner_, false);
  }
  return *this;
}

void ShmFile::release() noexcept {
  if (owner_ && !name_.empty()) ::shm_unlink(name_.c_str());
  owner_ = false;
  name_.clear();
  name_.shrink_to_fit();
  if (base_ != nullptr) unmap_region(base_, len_);
  base_ = nullptr;
  len_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- tokens

uint64_t unique_token() {
  struct Keys {
    bool drawn = false;
    uint64_t k0 = 0, k1 = 0;
  };
  thread_local Keys keys;
  if (!keys.drawn) {
    uint64_t k[2];
    if (!platform::random_bytes(k, sizeof k)) fault("the system's random source cannot be read");
    keys = {true, k[0], k[1]};
  }
  const platform::WallTime now = platform::realtime_now();
  uint8_t input[16];
  const auto pid = static_cast<uint32_t>(platform::process_id());
  const auto sec = static_cast<uint64_t>(now.sec);
  for (int i = 0; i < 4; ++i) input[i] = static_cast<uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) input[4 + i] = static_cast<uint8_t>(sec >> (8 * i));
  for (int i = 0; i < 4; ++i) input[12 + i] = static_cast<uint8_t>(now.nsec >> (8 * i));
  const uint64_t h = siphash13(keys.k0, keys.k1, input, sizeof input);
  ++keys.k0;  // no two tokens of a thread share a key
  return h <= 1 ? 1 : h;
}

}  // namespace qz

/*
 * Turns logical names into shared-memory object names, and creates, opens, maps and unlinks those
 * objects. Each call that yields a mapped handle ends in ShmMapper::map, which takes over the open
 * descriptor, checks the object's user and size, grows it where allowed and builds the ShmFile.
 * The handle then carries name, mapping, descriptor and owner flag until release gives them up.
 * Removal works by name alone, without a handle. The token maker at the end shares only the
 * SipHash code with the naming.
 */
#include "shared/services/shm_file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/file_reads.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/siphash.h"

namespace qz {

namespace {

constexpr size_t kPlainNameLimit = 31;
constexpr std::string_view kPlainPrefix = "/quenzal_";
constexpr uint32_t kObjectMode = 0600;

// A zero size is treated as a caller's mistake: it goes to fault, not back as an IoFailure.
void require_size(uint64_t size) {
  if (size == 0) fault("ShmFile size must be > 0");
}

// A NUL byte cannot cross into the system's name; its position is told.
Status<IoFailure> refuse_nul(std::string_view name) {
  // The system calls get name.c_str(), which ends at the first NUL: unchecked, "/a" NUL "b" would
  // reach the object "/a".
  const size_t at = name.find('\0');
  if (at == std::string_view::npos) return ok_unit;
  return err(IoFailure::message(IoErrorKind::InvalidInput, "the shared-memory object name " + std::string(name) +
                                                               " holds a NUL byte at position " +
                                                               std::to_string(at)));
}

platform::SysAnswer<int> open_object(const std::string& name, bool create_new) {
  return platform::open_shared_memory(name.c_str(), create_new, kObjectMode);
}

}  // namespace

// Maps an opened descriptor; on every failure the descriptor is closed and no
// mapping survives.
struct ShmMapper {
  static Result<ShmFile, IoFailure> map(int fd, const std::string& name, uint64_t size, ShmFile::CreateOptions grow,
                                        bool owner) {
    // No ShmFile exists yet whose destructor would close fd, so the error returns below go through
    // here.
    auto fail = [fd](IoFailure e) {
      platform::close_file(fd);
      return e;
    };
    auto facts = platform::file_facts(fd);
    if (!facts.ok()) return err(fail(IoFailure::os(facts.error)));
    const uint32_t user = platform::effective_user();
    // Checked before any growth, so an object of another user is never resized.
    if (facts.value.owner != user) {
      return err(fail(IoFailure::message(
          IoErrorKind::PermissionDenied, name + " belongs to user " + std::to_string(facts.value.owner) +
                                             ", not to this process's user " + std::to_string(user))));
    }
    const uint64_t held = facts.value.size;
    // With size 4096, an object of 100 bytes passes only with may_grow, and one of 0 bytes also
    // with sizes_empty. One of 8192 bytes passes under any options, and 4096 bytes of it are
    // mapped.
    if (held < size && !grow.may_grow && !(held == 0 && grow.sizes_empty)) {
      return err(fail(IoFailure::message(IoErrorKind::InvalidData, name + " holds " + std::to_string(held) +
                                                                        " bytes where " + std::to_string(size) +
                                                                        " were expected")));
    }
    // Before any growth: a length past the signed size would reach the
    // system as a negative offset.
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return err(fail(IoFailure::message(
          IoErrorKind::InvalidData, "the mapping length " + std::to_string(size) + " overflows the signed size type")));
    }
    // Growth gives every byte storage before the mapping is made: a full
    // shared-memory file system is StorageFull here, not a SIGBUS when the
    // caller first writes past the old end. A failed growth leaves the
    // object at the size it had.
    if (held < size) {
      if (const int error = platform::reserve_space(fd, size); error != 0) return err(fail(IoFailure::os(error)));
    }
    // A failure here leaves a found object at its grown size; only one that create_road has just
    // made is unlinked again.
    auto base = RegionFile::map_shared(fd, size);
    if (!base) return err(fail(std::move(base).error()));
    RegionFile::warm(base.value(), size);
    return ShmFile(name, base.value(), size, fd, owner);
  }
};

// ---------------------------------------------------------------- names

std::string ShmFile::object_name(std::string_view logical) {
  const bool separated = logical.find_first_of("/\\") != std::string_view::npos;
  // The prefix takes 9 bytes, so a logical name of 22 bytes still stays plain and one of 23 is
  // hashed.
  if (!separated && kPlainPrefix.size() + logical.size() <= kPlainNameLimit) {
    return std::string(kPlainPrefix) + std::string(logical);
  }
  std::string hashed(logical);
  hashed.push_back('\xFF');
  // The keys must be the same in every process, or one logical name would lead to different
  // objects.
  const uint64_t h = siphash13(0, 0, hashed.data(), hashed.size());
  char hex[17];
  // Highest nibble first: i = 0 shifts by 60 and i = 15 by 0. Leading zeros are kept, so a hashed
  // name is always 4 + 16 = 20 bytes.
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  hex[16] = '\0';
  return std::string("/qz_") + hex;
}

// ---------------------------------------------------------------- roads

namespace {

// The exclusive create comes first because its answer tells for certain whether this call made the
// object, which decides both ownership and the clean-up after a failed mapping.
Result<ShmFile, IoFailure> create_road(std::string_view object_name, uint64_t size, ShmFile::CreateOptions grow,
                                       bool own_if_existing) {
  require_size(size);
  if (auto refused = refuse_nul(object_name); !refused) return err(std::move(refused).error());
  const std::string name(object_name);
  // Goes round again only while another process removes the object between
  // the two opens.
  for (;;) {
    auto made = open_object(name, true);
    if (made.ok()) {
      // A new object is always sized, whatever `grow` says of found ones.
      auto mapped = ShmMapper::map(made.value, name, size, {.may_grow = true}, true);
      if (!mapped) platform::unlink_shared_memory(name.c_str());  // a failed create leaves nothing behind
      return mapped;
    }
    if (made.error != EEXIST) return err(IoFailure::os(made.error));
    auto found = open_object(name, false);
    // If mapping fails here the object stays, since other processes may be using it.
    if (found.ok()) return ShmMapper::map(found.value, name, size, grow, own_if_existing);
    if (found.error != ENOENT) return err(IoFailure::os(found.error));
  }
}

}  // namespace

// Takes the object name as it stands, without prefix or hashing; a caller with a logical name
// passes it through object_name first.
Result<ShmFile, IoFailure> ShmFile::create_exclusive(std::string_view object_name, uint64_t size,
                                                     bool own_if_existing) {
  return create_road(object_name, size, {.may_grow = true}, own_if_existing);
}

Result<ShmFile, IoFailure> ShmFile::create_or_open(std::string_view logical, uint64_t size) {
  auto made = create_road(object_name(logical), size, {.may_grow = true}, true);
  // Cleared before the caller sees the handle, so dropping it leaves the object in place, whether
  // it was made or found.
  if (made) made->set_owner(false);
  return made;
}

Result<ShmFile, IoFailure> ShmFile::create_or_open(std::string_view logical, uint64_t size,
                                                   CreateOptions options) {
  return create_road(object_name(logical), size, options, options.found_counts_as_created);
}

Result<ShmFile, IoFailure> ShmFile::open(std::string_view logical, uint64_t size) {
  require_size(size);
  const std::string name = object_name(logical);
  // Only a plain name can still hold a NUL here; a hashed one is all hex digits after its prefix.
  if (auto refused = refuse_nul(name); !refused) return err(std::move(refused).error());
  auto found = open_object(name, false);
  if (!found.ok()) return err(IoFailure::os(found.error));
  return ShmMapper::map(found.value, name, size, {.may_grow = false}, false);
}

Status<IoFailure> ShmFile::remove(std::string_view logical) {
  const std::string name = object_name(logical);
  if (auto refused = refuse_nul(name); !refused) return refused;
  if (const int error = platform::unlink_shared_memory(name.c_str()); error != 0) return err(IoFailure::os(error));
  return ok_unit;
}

Result<ShmFile::Removal, IoFailure> ShmFile::remove_if(std::string_view logical,
                                                       const std::function<bool(uint64_t, uint64_t)>& ours) {
  const std::string name = object_name(logical);
  if (auto refused = refuse_nul(name); !refused) return err(std::move(refused).error());
  uint8_t bytes[8] = {};
  auto read = platform::read_shared_memory_prefix(name.c_str(), bytes, sizeof bytes);
  if (!read.ok()) {
    if (read.error == ENOENT) return Removal::Absent;
    return err(IoFailure::os(read.error));
  }
  uint64_t head = 0;
  // Goes from the last byte down, so bytes[0] ends up lowest on any host: 01 02 followed by zeros
  // gives 0x0201.
  for (int i = 7; i >= 0; --i) head = (head << 8) | bytes[i];
  // The user is compared first, so `ours` is never asked about another user's object.
  if (read.value.owner != platform::effective_user() || !ours(read.value.size, head)) return Removal::Kept;
  if (const int error = platform::unlink_shared_memory(name.c_str()); error != 0) {
    // Another process may have unlinked the name since the read; that counts the same as finding
    // nothing.
    if (error == ENOENT) return Removal::Absent;
    return err(IoFailure::os(error));
  }
  return Removal::Removed;
}

// ---------------------------------------------------------------- drop

ShmFile& ShmFile::operator=(ShmFile&& o) noexcept {
  // On a self-move, release would give up the very object that is to be kept.
  if (this != &o) {
    release();
    name_ = std::move(o.name_);
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
    fd_ = std::exchange(o.fd_, -1);
    // The moved-from name may hold anything, so this cleared flag is what keeps `o` from unlinking
    // the object.
    owner_ = std::exchange(o.owner_, false);
  }
  return *this;
}

void ShmFile::release() noexcept {
  // Must come before the name is cleared, as the unlink goes by name.
  if (owner_ && !name_.empty()) platform::unlink_shared_memory(name_.c_str());
  owner_ = false;
  name_.clear();
  name_.shrink_to_fit();
  // Needs the length that was mapped, so len_ is zeroed only afterwards.
  if (base_ != nullptr) unmap_region(base_, len_);
  base_ = nullptr;
  len_ = 0;
  platform::close_file(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- tokens

uint64_t unique_token() {
  struct Keys {
    bool drawn = false;
    uint64_t k0 = 0, k1 = 0;
  };
  // One set per thread, so drawing the keys and stepping k0 need no lock.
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
  // The 16 input bytes are the pid in 0 to 3, the seconds in 4 to 11 and the nanoseconds in 12 to
  // 15, each lowest byte first.
  for (int i = 0; i < 4; ++i) input[i] = static_cast<uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) input[4 + i] = static_cast<uint8_t>(sec >> (8 * i));
  for (int i = 0; i < 4; ++i) input[12 + i] = static_cast<uint8_t>(now.nsec >> (8 * i));
  const uint64_t h = siphash13(keys.k0, keys.k1, input, sizeof input);
  // The clock may give the same time twice or step back; the changed key still makes the next hash
  // a different one in all likelihood.
  ++keys.k0;  // no two tokens of a thread share a key
  // Hashes 0 and 1 both become 1, which keeps 0 from ever being a token.
  return h <= 1 ? 1 : h;
}

}  // namespace qz

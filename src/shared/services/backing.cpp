#include "shared/services/backing.h"

#include <sys/mman.h>

#include <limits>
#include <string>

namespace qz {

AnonymousMapping& AnonymousMapping::operator=(AnonymousMapping&& o) noexcept {
  if (this != &o) {
    release();
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Result<AnonymousMapping, IoFailure> AnonymousMapping::map(uint64_t len) {
  QZ_ASSERT(len > 0);
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return err(IoFailure::message(IoErrorKind::InvalidInput,
                                  "the mapping length " + std::to_string(len) + " overflows the signed size type"));
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return err(IoFailure::last_os());
  return AnonymousMapping(static_cast<uint8_t*>(p), len);
}

void AnonymousMapping::release() noexcept {
  unmap_region(base_, len_);
  base_ = nullptr;
  len_ = 0;
}

}  // namespace qz

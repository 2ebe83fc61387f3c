/*
 * Maps and unmaps private zeroed memory, with base and length moving together so that one object
 * at a time owns a range.
 */
#include "shared/services/backing.h"

#include <limits>
#include <string>

#include "platform/files.h"

namespace qz {

AnonymousMapping& AnonymousMapping::operator=(AnonymousMapping&& o) noexcept {
  if (this != &o) {
    // Unmapped first: the next lines overwrite the only record of the old range.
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
  auto p = platform::map_private_zeroed(static_cast<size_t>(len));
  if (!p.ok()) return err(IoFailure::os(p.error));
  return AnonymousMapping(static_cast<uint8_t*>(p.value), len);
}

void AnonymousMapping::release() noexcept {
  unmap_region(base_, len_);
  // Cleared so that a later release, such as the destructor's, no longer sees the old range.
  base_ = nullptr;
  len_ = 0;
}

}  // namespace qz

#include "shared/services/tag_registry.h"

namespace qz {

const TagEntry* find_tag(uint64_t value) noexcept {
  for (const TagEntry& e : kTagRegistry) {
    if (e.value == value) return &e;
  }
  return nullptr;
}

Result<std::optional<RegionFile>, IoFailure> try_attach_kind(std::string_view path, const TagEntry& kind,
                                                             uint64_t size) {
  if (kind.rule == AttachSize::Fixed) {
    QZ_ASSERT(size == 0 || size == kind.size);
    size = kind.size;
  }
  QZ_ASSERT(size > 0);
  return try_attach(path, kind.region_tag(), size);
}

}  // namespace qz

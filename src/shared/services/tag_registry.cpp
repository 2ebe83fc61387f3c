#include "shared/services/tag_registry.h"

#include <cerrno>
#include <cstring>

#include "platform/file_reads.h"

namespace qz {

const TagEntry* find_tag(uint64_t value) noexcept {
  for (const TagEntry& e : kTagRegistry) {
    if (e.value == value) return &e;
  }
  return nullptr;
}

TaggedFile tagged_file_at(const std::string& path, const RegionTag& tag) noexcept {
  if (path.find('\0') != std::string::npos) return TaggedFile::Other;
  uint8_t head[8] = {};
  const size_t width = tag.bits / 8;
  // Opened for reading only and never through a link; anything but a
  // regular file is refused before a byte is read (a FIFO never blocks).
  const auto read = platform::read_prefix(path.c_str(), head, width, platform::Links::NoFollow);
  if (!read.ok()) return read.error == ENOENT ? TaggedFile::Absent : TaggedFile::Other;
  if (read.value < width) return TaggedFile::Other;
  uint64_t value = 0;
  std::memcpy(&value, head, width);  // little-endian, as the mapping holds it
  return value == tag.value ? TaggedFile::Tagged : TaggedFile::Other;
}

const TagEntry* registered_kind_at(const std::string& path) noexcept {
  if (path.find('\0') != std::string::npos) return nullptr;
  uint8_t head[8] = {};
  // Opened for reading only and never through a link; anything but a
  // regular file is refused before a byte is read (a FIFO never blocks).
  const auto read = platform::read_prefix(path.c_str(), head, sizeof head, platform::Links::NoFollow);
  return read.ok() ? registered_kind_of(head, read.value) : nullptr;
}

const TagEntry* registered_kind_of(const uint8_t* head, size_t n) noexcept {
  uint64_t word = 0;
  std::memcpy(&word, head, n < sizeof word ? n : sizeof word);  // little-endian, as the mapping holds it
  auto holds = [&](uint64_t tag, unsigned bits) {
    return bits == 32 ? n >= 4 && (word & 0xFFFFFFFFu) == tag : n >= 8 && word == tag;
  };
  for (const TagEntry& e : kTagRegistry) {
    if (holds(e.value, e.bits)) return &e;
  }
  for (const ResettingTagEntry& e : kResettingTags) {
    if (holds(e.value, 64)) return find_tag(e.of);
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

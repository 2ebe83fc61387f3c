#include "shared/services/rewrite_in_place.h"

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace qz {

namespace {

Result<int, IoFailure> open_or_create_no_follow(const std::string& path) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto existing = platform::open_existing(path.c_str(), platform::Links::NoFollow);
    if (existing.ok()) return existing.value;
    if (existing.error != ENOENT) return err(IoFailure::os(existing.error));
    auto made = platform::create_new(path.c_str(), 0666);
    if (made.ok()) return made.value;
    if (made.error != EEXIST) return err(IoFailure::os(made.error));
  }
  return err(IoFailure::os(EAGAIN));
}

}  // namespace

Result<RegionFile, IoFailure> map_for_rewrite(std::string_view path, uint64_t len) {
  if (path.find('\0') != std::string_view::npos)
    return err(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  auto opened = open_or_create_no_follow(std::string(path));
  if (!opened) return err(opened.error());
  // Closes the descriptor on every way out.
  RegionFile file(opened.value(), nullptr, 0);
  auto facts = platform::file_facts(file.fd());
  if (!facts.ok()) return err(IoFailure::os(facts.error));
  // A FIFO, a device or a socket at the path is nothing to map and rewrite.
  if (!facts.value.regular) return err(IoFailure::fixed(IoErrorKind::InvalidInput, "not a regular file"));
  const uint64_t whole = facts.value.size > len ? facts.value.size : len;
  if (int e = platform::reserve_space(file.fd(), whole); e != 0) return err(IoFailure::os(e));
  auto mapped = RegionFile::map_shared(file.fd(), whole);
  if (!mapped) return err(mapped.error());
  return RegionFile(file.into_raw().first, *mapped, whole);
}

}  // namespace qz

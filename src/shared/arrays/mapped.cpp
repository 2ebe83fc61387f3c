/*
 * Read-only attachment, write-back and prefix reads for region files, with OS error numbers
 * returned as IoFailure values. An attach runs from name check to open, size check and mapping,
 * and RegionFile receives the descriptor only at the end. Until then each failure branch closes it
 * by hand.
 */
#include "shared/arrays/mapped.h"

#include <cerrno>
#include <limits>
#include <string>

#include "platform/file_reads.h"

namespace qz::arrays {

namespace {

// c_str() consumers stop at the first NUL, so "a\0b" would open "a", a different file.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

IoFailure nul_error() {
  return IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

}  // namespace

// A region file's name is one other processes can predict: a symbolic link
// planted there is refused, as on the road.
Result<RegionFile, IoFailure> attach_read_only_raw(std::string_view path, uint64_t size) {
  if (has_nul(path)) return err(nul_error());
  const std::string p(path);
  auto fd = platform::open_read_only(p.c_str(), platform::Links::NoFollow);
  if (!fd.ok()) return err(IoFailure::os(fd.error));
  auto facts = platform::file_facts(fd.value);
  if (!facts.ok()) {
    platform::close_file(fd.value);
    return err(IoFailure::os(facts.error));
  }
  // A longer file passes and only its first `size` bytes are mapped; touching mapped pages wholly
  // past a shorter file's end would raise SIGBUS.
  if (facts.value.size < size) {
    platform::close_file(fd.value);
    return err(IoFailure::size_mismatch({p, facts.value.size, size}));
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    platform::close_file(fd.value);
    return err(IoFailure::os(EOVERFLOW));
  }
  auto base = platform::map_shared_read_only(fd.value, static_cast<size_t>(size));
  if (!base.ok()) {
    platform::close_file(fd.value);
    return err(IoFailure::os(base.error));
  }
  return RegionFile(fd.value, static_cast<uint8_t*>(base.value), size);
}

Status<IoFailure> flush_mapping(const RegionFile& file) {
  if (int e = platform::sync_mapping(file.base(), static_cast<size_t>(file.len()), true)) return err(IoFailure::os(e));
  return ok_unit;
}

Result<size_t, IoFailure> read_file_prefix(std::string_view path, void* out, size_t n) {
  if (has_nul(path)) return err(nul_error());
  const std::string p(path);
  auto got = platform::read_prefix(p.c_str(), out, n, platform::Links::NoFollow);
  // Tested before ok() so that absence is no failure; callers cannot tell a missing file from an
  // empty one.
  if (got.error == ENOENT) return size_t{0};
  if (!got.ok()) return err(IoFailure::os(got.error));
  return got.value;
}

}  // namespace qz::arrays

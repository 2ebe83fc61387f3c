#include "shared/waits/side_files.h"

#include <cerrno>

#include "platform/files.h"
#include "shared/services/mmf_attach.h"

namespace qz {

namespace {

// The file only `user` keeps beside `path`.
std::string own_file(std::string_view path, WakerUser user) {
  switch (user) {
    case WakerUser::Condvar: return std::string(path) + ".gen.bin";
    case WakerUser::RwLock: return std::string(path) + ".rwlock.bin";
    case WakerUser::Semaphore: {
      auto count = RegionFile::sibling_path(path, ".count.bin");
      return count ? std::move(count).value() : std::string();
    }
    case WakerUser::Unrecorded: break;
  }
  return {};
}

bool named(const std::string& path) noexcept {
  return !path.empty() && platform::identity_at(path.c_str()).ok();
}

}  // namespace

bool unrecorded_table_may_be(std::string_view path, WakerUser user) {
  if (named(own_file(path, user))) return true;
  for (WakerUser other : {WakerUser::Condvar, WakerUser::RwLock, WakerUser::Semaphore}) {
    if (other != user && named(own_file(path, other))) return false;
  }
  return true;
}

namespace {
WakerOwner owner_at(std::string_view path, WakerUser user) {
  return WakerOwner{user, unrecorded_table_may_be(path, user)};
}
}  // namespace

Result<CrossProcessWaker, WakerError> user_table(MadeFiles& made, std::string_view path, WakerUser user,
                                                 uint64_t wait_bound_ns) {
  const std::string table = std::string(path) + ".waker.bin";
  return made.at(table,
                 [&] { return WakerTableHeader::create_or_attach(table, wait_bound_ns, owner_at(path, user)); });
}

Result<CrossProcessWaker, WakerError> existing_user_table(std::string_view path, WakerUser user) {
  return WakerTableHeader::try_attach(std::string(path) + ".waker.bin", owner_at(path, user));
}

bool MadeFiles::present(const std::string& path) noexcept {
  const auto seen = platform::identity_at(path.c_str());
  return seen.ok() || seen.error != ENOENT;
}

void MadeFiles::note(const std::string& path) {
  const auto seen = platform::identity_at(path.c_str());
  if (seen.ok()) made_.push_back(Made{path, seen.value});
}

MadeFiles::~MadeFiles() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    const auto seen = platform::identity_at(it->path.c_str());
    if (seen.ok() && seen.value == it->identity) (void)platform::unlink_file(it->path.c_str());
  }
}

}  // namespace qz

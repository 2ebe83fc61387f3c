#include "shared/waits/side_files.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/anchored_path.h"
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

namespace {

// Obtains the table (`obtain`) and a hold on its file, starting again while
// a refused constructor removes the table between the two: then the name
// no longer names the file mapped. Past `bound_ns` of that: Timeout.
template <class Obtain>
Result<HeldTable, WakerError> held_table(const std::string& table, uint64_t bound_ns, Obtain&& obtain) {
  const uint64_t start = platform::monotonic_ns();
  for (;;) {
    auto waker = obtain();
    if (!waker) return err(waker.error());
    auto taken = LastHolder::take(table, waker->file_descriptor(), bound_ns);
    if (!taken) return err(WakerError::io(taken.error().kind()));
    if (taken->first == LastHolder::Taken::Held) return HeldTable{std::move(waker).value(), std::move(taken->second)};
    if (platform::monotonic_ns() - start > bound_ns) return err(WakerError(WakerError::Timeout));
  }
}

}  // namespace

Result<HeldTable, WakerError> user_table(MadeFiles& made, std::string_view path, WakerUser user,
                                         uint64_t wait_bound_ns) {
  const std::string table = std::string(path) + ".waker.bin";
  made.table_is(table);
  return held_table(table, wait_bound_ns, [&] {
    return made.at(table,
                   [&] { return WakerTableHeader::create_or_attach(table, wait_bound_ns, owner_at(path, user)); });
  });
}

Result<HeldTable, WakerError> existing_user_table(std::string_view path, WakerUser user) {
  const std::string table = std::string(path) + ".waker.bin";
  return held_table(table, default_wait_bound_ns(),
                    [&] { return WakerTableHeader::try_attach(table, owner_at(path, user)); });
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
  if (made_.empty() || table_.empty()) return;
  // This constructor's own hold is given back by now: the table alone means
  // no other handle or constructor holds it, and none can take it until
  // this one has removed its files (one that tries finds them gone).
  auto alone = LastHolder::take_alone(table_);
  if (!alone) return;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)remove_if_file(it->path, it->identity);
}

}  // namespace qz

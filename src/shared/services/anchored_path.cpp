#include "shared/services/anchored_path.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "shared/services/fork_safe_mutex.h"

namespace qz {

// A folder kept open: its descriptor, what it stands for, and the name
// through which paths go on from it.
struct AnchoredPath::Folder {
  int fd = -1;
  platform::FileIdentity identity;
  std::string prefix;  // "/proc/self/fd/N/"

  Folder(int fd_, platform::FileIdentity identity_, std::string prefix_) noexcept
      : fd(fd_), identity(identity_), prefix(std::move(prefix_)) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
};

namespace {

struct IdentityOrder {
  bool operator()(const platform::FileIdentity& a, const platform::FileIdentity& b) const noexcept {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }
};

// The folders this process keeps, by what they stand for. A folder's own
// drop takes its entry off; the lock is never held while a folder may go.
struct Kept {
  ForkSafeMutex lock;
  std::map<platform::FileIdentity, std::weak_ptr<const AnchoredPath::Folder>, IdentityOrder> folders;

  static Kept& all() {
    static Kept* kept = new Kept;  // never destroyed: a fork or a late drop may come at any time
    return *kept;
  }
};

// The kept folder `fd` stands for: one this process keeps already (`fd` is
// closed then), or `fd` itself, kept from now on.
std::shared_ptr<const AnchoredPath::Folder> keep(int fd, const platform::FileIdentity& identity) {
  std::shared_ptr<const AnchoredPath::Folder> found;
  std::shared_ptr<const AnchoredPath::Folder> made;
  {
    Kept& k = Kept::all();
    std::lock_guard<ForkSafeMutex> held(k.lock);
    auto& entry = k.folders[identity];
    found = entry.lock();
    if (!found) {
      try {
        made = std::make_shared<const AnchoredPath::Folder>(fd, identity, platform::descriptor_name(fd) + "/");
      } catch (...) {
        platform::close_file(fd);
        throw;
      }
      entry = made;
    }
  }
  if (found) {
    platform::close_file(fd);
    return found;
  }
  return made;
}

}  // namespace

AnchoredPath::Folder::~Folder() {
  {
    Kept& k = Kept::all();
    std::lock_guard<ForkSafeMutex> held(k.lock);
    // Another resolve may have kept the folder anew meanwhile: its entry stays.
    if (auto at = k.folders.find(identity); at != k.folders.end() && at->second.expired()) k.folders.erase(at);
  }
  platform::close_file(fd);
}

AnchoredPath AnchoredPath::resolve(std::string_view path) {
  AnchoredPath out;
  out.path_ = std::string(path);
  out.given_ = out.path_;
  // A name with a NUL is refused by every open; the road says so.
  if (path.empty() || path.find('\0') != std::string_view::npos) return out;
  // The last name, read past the separators and "/." after it.
  const std::string_view named = without_trailing_separators(path);
  const size_t slash = named.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? named : named.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return out;
  const std::string folder = slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash + 1));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!platform::descriptors_have_names()) {
    auto absolute = platform::canonical_path(folder.c_str());
    if (absolute.ok()) out.path_ = absolute.value + (absolute.value.ends_with('/') ? "" : "/") + std::string(name);
    return out;
  }
  auto opened = platform::open_folder(folder.c_str());
  if (!opened.ok()) return out;
  const auto identity = platform::identity_of(opened.value);
  if (!identity.ok()) {
    platform::close_file(opened.value);
    return out;
  }
  out.folder_ = keep(opened.value, identity.value);
  out.path_ = out.folder_->prefix + std::string(name);
  return out;
}

std::string_view without_trailing_separators(std::string_view path) noexcept {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

std::string readable_name(std::string_view name) {
  constexpr std::string_view kDescriptors = "/proc/self/fd/";
  if (!name.starts_with(kDescriptors)) return std::string(name);
  const size_t slash = name.find('/', kDescriptors.size());
  if (slash == std::string_view::npos) return std::string(name);
  auto folder = platform::canonical_path(std::string(name.substr(0, slash)).c_str());
  if (!folder.ok()) return std::string(name);
  return folder.value + std::string(name.substr(slash));
}

// ---------------------------------------------------------------- the very file

bool names_file(const std::string& path, const platform::FileIdentity& file) noexcept {
  const auto named = platform::identity_at(path.c_str());
  return named.ok() && named.value == file;
}

bool names_open_file(const std::string& path, int fd) noexcept {
  if (fd < 0) return false;
  const auto open = platform::identity_of(fd);
  return open.ok() && names_file(path, open.value);
}

std::optional<HeldName> held_name(std::string path, int fd) {
  if (fd < 0) return std::nullopt;
  const auto open = platform::identity_of(fd);
  if (!open.ok()) return std::nullopt;
  return HeldName{std::move(path), open.value};
}

NameRemoval remove_if_file(const std::string& path, const platform::FileIdentity& file) noexcept {
  const auto named = platform::identity_at(path.c_str());
  if (!named.ok()) {
    if (named.error == ENOENT) return {NameRemoval::Absent, 0};
    return {NameRemoval::Failed, named.error};
  }
  if (!(named.value == file)) return {NameRemoval::Other, 0};
  const int e = platform::unlink_file(path.c_str());
  if (e == 0) return {NameRemoval::Removed, 0};
  if (e == ENOENT) return {NameRemoval::Absent, 0};
  return {NameRemoval::Failed, e};
}

NameRemoval remove_if_open_file(const std::string& path, int fd) noexcept {
  if (fd < 0) return {NameRemoval::Failed, EBADF};
  const auto open = platform::identity_of(fd);
  if (!open.ok()) return {NameRemoval::Failed, open.error};
  return remove_if_file(path, open.value);
}

}  // namespace qz

#include "shared/services/mmf_attach.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/fifo.h"
#include "platform/file_reads.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/services/anchored_path.h"

namespace qz {

namespace {

constexpr int kStagingTries = 64;

// A creation marker's name: the file's, and this.
constexpr std::string_view kMarkerSuffix = ".building";

// Process-wide staging counter: only its atomicity matters (two threads
// never draw the same n), so relaxed increments suffice.
std::atomic<uint64_t> g_staging_counter{0};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

IoFailure nul_error() {
  return IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

void close_fd(int fd) noexcept { platform::close_file(fd); }

Result<uint64_t, IoFailure> file_size(int fd) {
  auto facts = platform::file_facts(fd);
  if (!facts.ok()) return err(IoFailure::os(facts.error));
  return facts.value.size;
}

// The marker and staging names: created, never opened, and a name already
// taken (a planted symbolic link included) is AlreadyExists.
Result<int, IoFailure> create_exclusive(const std::string& path) {
  if (has_nul(path)) return err(nul_error());
  auto fd = platform::create_new(path.c_str(), 0666);
  if (!fd.ok()) return err(IoFailure::os(fd.error));
  return fd.value;
}

// How often a waiter reads the marker for its builder.
constexpr uint64_t kBuilderLookNs = 1'000'000;

thread_local bool t_builders_not_awaited = false;

IoFailure length_overflow(uint64_t len) {
  return IoFailure::message(IoErrorKind::InvalidData,
                            "the mapping length " + std::to_string(len) + " overflows the signed size type");
}

}  // namespace

// ---------------------------------------------------------------- RegionFile

RegionFile& RegionFile::operator=(RegionFile&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    base_ = std::exchange(o.base_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

void RegionFile::release() noexcept {
  if (base_ != nullptr) unmap_region(base_, len_);
  base_ = nullptr;
  len_ = 0;
  close_fd(fd_);
  fd_ = -1;
}

std::pair<int, std::pair<uint8_t*, uint64_t>> RegionFile::into_raw() noexcept {
  auto out = std::make_pair(fd_, std::make_pair(base_, len_));
  fd_ = -1;
  base_ = nullptr;
  len_ = 0;
  return out;
}

void unmap_region(void* base, uint64_t len) noexcept {
  if (base == nullptr) return;
  const uintptr_t page = platform::page_size();
  const uintptr_t addr = reinterpret_cast<uintptr_t>(base);
  const uintptr_t start = addr & ~(page - 1);
  uint64_t total = len + (addr - start);
  if (total == 0) total = 1;
  platform::unmap(reinterpret_cast<void*>(start), static_cast<size_t>(total));
}

namespace {

// A region path as its directory (with its separator, empty for the current
// directory) and its final component. Trailing separators and trailing "."
// components do not count; a path without a plain final component is
// InvalidInput.
struct PathParts {
  std::string_view directory;
  std::string_view name;
};

Result<PathParts, IoFailure> path_parts(std::string_view path) {
  const std::string_view p = without_trailing_separators(path);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return err(IoFailure::message(IoErrorKind::InvalidInput,
                                  std::string(path) + " does not name a region file"));
  }
  return PathParts{p.substr(0, p.size() - name.size()), name};
}

// The directory an opendir or an O_TMPFILE open takes.
std::string directory_name(const PathParts& parts) {
  return parts.directory.empty() ? std::string(".") : std::string(parts.directory);
}

// The number `text` spells in decimal, the whole of it.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [stop, failed] = std::from_chars(text.data(), end, v);
  if (text.empty() || failed != std::errc() || stop != end) return std::nullopt;
  return v;
}

// Tests only (RegionFile::name_images).
std::atomic<bool> g_named_images{false};

}  // namespace

Result<std::string, IoFailure> RegionFile::sibling_path(std::string_view path, std::string_view suffix) {
  auto parts = path_parts(path);
  if (!parts) return err(std::move(parts).error());
  std::string out(parts->directory);
  out += parts->name;
  out += suffix;
  return out;
}

Status<IoFailure> RegionFile::remove_marker(const std::string& marker) {
  if (has_nul(marker)) return err(nul_error());
  const int error = platform::unlink_file(marker.c_str());
  if (error == 0 || error == ENOENT) return ok_unit;
  return err(IoFailure::os(error));
}

Result<std::pair<std::string, int>, IoFailure> RegionFile::create_staging(std::string_view path) {
  const std::string pid = std::to_string(platform::process_id());
  for (int i = 0; i < kStagingTries; ++i) {
    uint64_t n = g_staging_counter.fetch_add(1, std::memory_order_relaxed);
    auto name = sibling_path(path, ".staging." + pid + "." + std::to_string(n));
    if (!name) return err(std::move(name).error());
    auto fd = create_exclusive(name.value());
    if (fd) return std::make_pair(std::move(name).value(), fd.value());
    if (fd.error().kind() != IoErrorKind::AlreadyExists) return err(std::move(fd).error());
  }
  return err(IoFailure::message(IoErrorKind::Other, "no free staging name for " + std::string(path) + " in " +
                                                        std::to_string(kStagingTries) + " tries"));
}

IoFailure RegionFile::discard_staging(const std::string& staging, const IoFailure& build_error) {
  auto removed = remove_staging(staging);
  if (removed) return build_error;
  const IoFailure& unlink_error = removed.error();
  return IoFailure::message(build_error.kind(), build_error.display() + "; the staging region at " + staging +
                                                    " was also left behind: " + unlink_error.display());
}

Status<IoFailure> RegionFile::remove_staging(const std::string& staging) {
  if (has_nul(staging)) return err(nul_error());
  const int error = platform::unlink_file(staging.c_str());
  if (error == 0) return ok_unit;
  return err(IoFailure::os(error));
}

Result<PrivateImage, IoFailure> RegionFile::create_image(std::string_view path, const StagingStems& ours) {
  if (has_nul(path)) return err(nul_error());
  auto parts = path_parts(path);
  if (!parts) return err(std::move(parts).error());
  if (!g_named_images.load(std::memory_order_relaxed)) {
    auto fd = platform::create_unnamed(directory_name(*parts).c_str(), 0666);
    if (fd.ok()) return PrivateImage{fd.value, {}};
    // Any refusal takes the named road, which answers what it meets there.
  }
  const std::string_view own = parts->name;
  remove_dead_staging(path, ours ? ours : StagingStems([own](std::string_view stem) { return stem == own; }));
  auto staging = create_staging(path);
  if (!staging) return err(std::move(staging).error());
  return PrivateImage{staging->second, std::move(staging->first)};
}

Status<IoFailure> RegionFile::publish_image(const PrivateImage& image, std::string_view path) {
  const std::string target(path);
  const int error = image.named() ? platform::link_file(image.staging.c_str(), target.c_str())
                                  : platform::link_unnamed(image.fd, target.c_str());
  if (error != 0) return err(IoFailure::os(error));
  return ok_unit;
}

IoFailure RegionFile::discard_image(const PrivateImage& image, const IoFailure& build_error) {
  return image.named() ? discard_staging(image.staging, build_error) : build_error;
}

void RegionFile::remove_dead_staging(std::string_view path, const StagingStems& ours) {
  auto parts = path_parts(path);
  if (!parts) return;
  constexpr std::string_view kStaging = ".staging.";
  std::vector<std::string> dead;
  (void)platform::list_directory(directory_name(*parts), [&](const char* entry) {
    const std::string_view name(entry);
    const size_t at = name.rfind(kStaging);
    if (at == std::string_view::npos || !ours(name.substr(0, at))) return;
    // <pid>.<n>, both decimal.
    const std::string_view tail = name.substr(at + kStaging.size());
    const size_t dot = tail.find('.');
    if (dot == std::string_view::npos || !decimal(tail.substr(dot + 1))) return;
    if (maker_gone(tail.substr(0, dot))) dead.emplace_back(name);
  });
  for (const std::string& name : dead) (void)platform::unlink_file((std::string(parts->directory) + name).c_str());
}

void RegionFile::name_images(bool on) noexcept { g_named_images.store(on, std::memory_order_relaxed); }

IoFailure RegionFile::never_readable_error(std::string_view path) {
  return IoFailure::message(
      IoErrorKind::TimedOut,
      "the region at " + std::string(path) +
          " never became readable: it is empty or unfinished, which a creator that died while building it in "
          "place leaves behind. Remove the file to let it be built again.");
}

bool no_mmf_warm_flag() noexcept {
  // Function-local static: concurrent first readers wait for one.
  static const bool flag = platform::environment_is("QUENZAL_NO_MMF_WARM", "1");
  return flag;
}

bool RegionFile::warm(void* base, uint64_t len) noexcept {
  if (len == 0) return true;
  if (no_mmf_warm_flag()) return false;
  return platform::advise_will_need(base, static_cast<size_t>(len));
}

Result<int, IoFailure> RegionFile::open_read_write(const std::string& path) {
  if (has_nul(path)) return err(nul_error());
  auto fd = platform::open_existing(path.c_str(), platform::Links::NoFollow);
  if (!fd.ok()) return err(IoFailure::os(fd.error));
  return fd.value;
}

Result<uint8_t*, IoFailure> RegionFile::map_shared(int fd, uint64_t len) {
  if (len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return err(length_overflow(len));
  auto p = platform::map_shared(fd, static_cast<size_t>(len));
  if (!p.ok()) return err(IoFailure::os(p.error));
  return static_cast<uint8_t*>(p.value);
}

// ---------------------------------------------------------------- tags

uint64_t load_tag(const uint8_t* base, const RegionTag& tag) noexcept {
  const auto order = tag.acquire ? std::memory_order_acquire : std::memory_order_relaxed;
  auto* p = const_cast<uint8_t*>(base);
  if (tag.bits == 32) return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p)).load(order);
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).load(order);
}

void store_tag(uint8_t* base, const RegionTag& tag) noexcept {
  const auto order = tag.acquire ? std::memory_order_release : std::memory_order_relaxed;
  if (tag.bits == 32) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base)).store(static_cast<uint32_t>(tag.value), order);
  } else {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base)).store(tag.value, order);
  }
}

// ---------------------------------------------------------------- the road

Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path, const RegionTag& tag,
                                                        uint64_t size) {
  if (has_nul(path)) return err(nul_error());
  const std::string p(path);
  auto opened = platform::open_existing(p.c_str(), platform::Links::NoFollow);
  if (!opened.ok()) {
    if (opened.error == ENOENT) return std::optional<RegionFile>{};
    return err(IoFailure::os(opened.error));
  }
  const int fd = opened.value;
  auto on_disk = file_size(fd);
  if (!on_disk) {
    close_fd(fd);
    return err(std::move(on_disk).error());
  }
  if (on_disk.value() == 0) {
    close_fd(fd);
    return std::optional<RegionFile>{};
  }
  if (on_disk.value() < size) {
    close_fd(fd);
    return err(IoFailure::size_mismatch({p, on_disk.value(), size}));
  }
  auto base = RegionFile::map_shared(fd, size);
  if (!base) {
    close_fd(fd);
    return err(std::move(base).error());
  }
  RegionFile rf(fd, base.value(), size);
  if (load_tag(rf.base(), tag) != tag.value) return std::optional<RegionFile>{};  // rf drops: unmap, close
  return std::optional<RegionFile>(std::move(rf));
}

namespace {

// ---------------------------------------------------------------- the marker
//
// A builder's marker is made whole under no name, as an image is, and linked
// into place, so that it is never seen without its text:
//
//   quenzal-building <pid> <n>\n
//
// the builder's process id and a number the process draws for this marker,
// both in decimal. A marker of the previous release is the process id alone,
// written after an exclusive create: an empty one is what that release's
// builder left when killed (or caught) between the two. Nothing else at the
// marker's name is a marker: it is never removed.

constexpr std::string_view kMarkerPrefix = "quenzal-building ";
// More than any marker holds: a longer file is none.
constexpr size_t kMarkerReadBytes = 64;

std::atomic<uint64_t> g_marker_counter{0};

enum class Seen : uint8_t {
  Gone,        // nothing at the name
  Marker,      // a marker naming its builder
  Empty,       // an empty file: a builder of the previous release before its pid, or no marker
  Unreadable,  // a file this process may not read
  Foreign,     // anything else: no marker
};

struct MarkerReading {
  Seen seen = Seen::Gone;
  std::string text;  // what was read (Marker)
  std::string pid;   // the builder's process id in decimal (Marker)
};

// The process id a marker's text names, or nothing when the text is no
// marker's.
std::optional<std::string> marker_pid(std::string_view text) {
  if (text.starts_with(kMarkerPrefix) && text.ends_with('\n')) {
    std::string_view rest = text.substr(kMarkerPrefix.size());
    rest.remove_suffix(1);
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view pid = rest.substr(0, space);
    if (!decimal(pid) || !decimal(rest.substr(space + 1))) return std::nullopt;
    return std::string(pid);
  }
  // The previous release's: the process id alone.
  if (text.size() <= 10 && decimal(text)) return std::string(text);
  return std::nullopt;
}

// Reads what stands at the marker's name, never through a symbolic link and
// never opening anything but a regular file.
MarkerReading read_marker(const std::string& marker) {
  char bytes[kMarkerReadBytes];
  auto read = platform::read_prefix(marker.c_str(), bytes, sizeof bytes, platform::Links::NoFollow);
  if (!read.ok()) {
    if (read.error == ENOENT) return {Seen::Gone, {}, {}};
    // ELOOP: a symbolic link; EINVAL: a directory, FIFO, socket or device.
    if (read.error == ELOOP || read.error == EINVAL) return {Seen::Foreign, {}, {}};
    return {Seen::Unreadable, {}, {}};
  }
  if (read.value == 0) return {Seen::Empty, {}, {}};
  if (read.value == sizeof bytes) return {Seen::Foreign, {}, {}};
  std::string text(bytes, read.value);
  auto pid = marker_pid(text);
  if (!pid) return {Seen::Foreign, {}, {}};
  return {Seen::Marker, std::move(text), std::move(*pid)};
}

// Removes the marker when it still reads `text`: a marker read a moment ago
// that another builder has taken over since, or a file put in its place, is
// left. Gone or changed counts as done.
Status<IoFailure> remove_marker_reading(const std::string& marker, const std::string& text) {
  const MarkerReading now = read_marker(marker);
  if (now.seen != Seen::Marker || now.text != text) return ok_unit;
  return RegionFile::remove_marker(marker);
}

IoFailure marker_clash(const std::string& marker) {
  return IoFailure::message(IoErrorKind::AlreadyExists,
                            marker + " is in the way: it is no marker of a builder, so it is left as it is; "
                                     "remove it or choose another path");
}

// This builder's marker: its image made once and placed by a hard link,
// which fails while anything has the marker's name.
class OwnMarker {
 public:
  OwnMarker() = default;
  OwnMarker(const OwnMarker&) = delete;
  OwnMarker& operator=(const OwnMarker&) = delete;
  ~OwnMarker() { let_go_of_image(); }

  bool made() const noexcept { return made_; }
  const std::string& text() const noexcept { return text_; }

  Status<IoFailure> make(std::string_view path) {
    auto made = RegionFile::create_image(path);
    if (!made) return err(std::move(made).error());
    image_ = std::move(made).value();
    text_ = std::string(kMarkerPrefix) + std::to_string(platform::own_process_id()) + " " +
            std::to_string(g_marker_counter.fetch_add(1, std::memory_order_relaxed)) + "\n";
    if (const int error = platform::write_all(image_.fd, text_.data(), text_.size()); error != 0) {
      let_go_of_image();
      return err(IoFailure::os(error));
    }
    made_ = true;
    marker_made.stored();
    return ok_unit;
  }

  // AlreadyExists while anything has the name.
  Status<IoFailure> place(const std::string& marker) {
    auto linked = RegionFile::publish_image(image_, marker);
    if (!linked) return linked;
    let_go_of_image();
    marker_placed.stored();
    return ok_unit;
  }

 private:
  void let_go_of_image() noexcept {
    if (image_.fd < 0) return;
    close_fd(image_.fd);
    image_.fd = -1;
    if (image_.named()) (void)platform::unlink_file(image_.staging.c_str());
  }

  PrivateImage image_;
  std::string text_;
  bool made_ = false;
};

// A creator killed once its file was linked in, before it removed its
// marker (and its staging name, where images take one), leaves them beside a
// finished file, where no creator waits on them: an attach takes them back.
void take_back_leftovers(std::string_view path, const std::string& marker) {
  const MarkerReading seen = read_marker(marker);
  if (seen.seen != Seen::Marker || !maker_gone(seen.pid)) return;
  (void)remove_marker_reading(marker, seen.text);
  auto parts = path_parts(path);
  if (!parts) return;
  const std::string_view own = parts->name;
  RegionFile::remove_dead_staging(path, [own](std::string_view stem) { return stem == own; });
}

// Step 5: build a private image and publish it with a hard link.
Result<RegionFile, IoFailure> build(std::string_view path, const RawKind& kind) {
  auto made = RegionFile::create_image(path);
  if (!made) return err(std::move(made).error());
  const PrivateImage image = std::move(made).value();
  const int fd = image.fd;

  auto fail = [&](const IoFailure& e, uint8_t* base) -> IoFailure {
    if (base != nullptr) unmap_region(base, kind.size);
    close_fd(fd);
    return RegionFile::discard_image(image, e);
  };

  if (kind.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return err(fail(IoFailure::message(IoErrorKind::InvalidInput,
                                       "the length " + std::to_string(kind.size) + " does not fit a file offset"),
                    nullptr));
  }
  // Every byte is given storage before anything is mapped: a full file
  // system is StorageFull here, not a SIGBUS at the first write. The new
  // bytes read as zeros, so the kind writes only its header.
  if (const int error = platform::reserve_space(fd, kind.size); error != 0) {
    return err(fail(IoFailure::os(error), nullptr));
  }

  auto base = RegionFile::map_shared(fd, kind.size);
  if (!base) return err(fail(base.error(), nullptr));

  // Every write lands before the file has a public name.
  kind.init(base.value());
  image_written.stored();

  if (auto linked = RegionFile::publish_image(image, path); !linked) return err(fail(linked.error(), base.value()));
  image_published.stored();
  RegionFile rf(fd, base.value(), kind.size);
  if (!image.named()) return rf;
  auto removed = RegionFile::remove_staging(image.staging);
  if (!removed) return err(std::move(removed).error());  // rf drops; the region stays published
  return rf;
}

}  // namespace

namespace {

Result<RegionFile, IoFailure> create_or_attach_at(std::string_view path, const RawKind& kind);

}  // namespace

Result<RegionFile, IoFailure> create_or_attach_raw(std::string_view given, const RawKind& kind) {
  // Every step in the folder the path names now: a chdir in another thread
  // between the marker, the file and the marker's removal would otherwise
  // build in one folder and leave a marker of this live process in the
  // other (anchored_path.h). A failure is told in the caller's spelling.
  // A path that names no file is refused as it was given.
  if (auto marker = RegionFile::sibling_path(given, kMarkerSuffix); !marker) return err(std::move(marker).error());
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string& path = anchored.path();
  auto road = create_or_attach_at(path, kind);
  if (road || path == given) return road;
  const size_t name = given.size() - given.substr(given.rfind('/') + 1).size();
  const std::string_view folder = given.substr(0, name);
  return err(road.error().respelt(std::string_view(path).substr(0, path.size() - (given.size() - name)), folder));
}

namespace {

// Between two looks at a name another builder holds: a few turns given up
// at once (a builder usually publishes within them), then naps that grow to
// 2 ms, so a wait of the whole bound neither keeps a processor busy nor
// crowds the builder it waits for.
void wait_a_turn(uint32_t turns) noexcept {
  constexpr uint32_t kSpins = 64;
  constexpr uint64_t kFirstNapNs = 50'000, kLongestNapNs = 2'000'000;
  if (turns < kSpins) {
    platform::yield_processor();
    return;
  }
  platform::sleep_ns(std::min(kLongestNapNs, kFirstNapNs << std::min<uint32_t>(turns - kSpins, 6)));
}

Result<RegionFile, IoFailure> create_or_attach_at(std::string_view path, const RawKind& kind) {
  // Step 1.
  auto marker_r = RegionFile::sibling_path(path, kMarkerSuffix);
  if (!marker_r) return err(std::move(marker_r).error());
  const std::string marker = std::move(marker_r).value();

  // Step 2.
  {
    auto first = try_attach(path, kind.tag, kind.size);
    if (!first) return err(std::move(first).error());
    if (first.value()) {
      take_back_leftovers(path, marker);
      return std::move(*first.value());
    }
  }

  // Step 3: elect a builder through the marker.
  const uint64_t bound = kind.marker_wait_ns;
  uint64_t deadline = platform::monotonic_ns() + bound;
  std::optional<uint64_t> denial_start;
  uint64_t looked = 0;  // when the marker was last read
  MarkerReading seen;
  OwnMarker own;
  uint32_t turns = 0;  // tries that found the name taken
  for (;;) {
    Status<IoFailure> placed = own.made() ? Status<IoFailure>(ok_unit) : own.make(path);
    if (placed) placed = own.place(marker);
    if (placed) break;
    const IoFailure cause = std::move(placed).error();
    if (cause.kind() == IoErrorKind::AlreadyExists) {
      denial_start.reset();
    } else if (cause.kind() != IoErrorKind::PermissionDenied) {
      return err(cause);
    }
    auto again = try_attach(path, kind.tag, kind.size);
    if (!again) return err(std::move(again).error());
    if (again.value()) return std::move(*again.value());

    const uint64_t now = platform::monotonic_ns();
    if (cause.kind() == IoErrorKind::AlreadyExists) {
      if (looked == 0 || now - looked >= kBuilderLookNs) {
        looked = now;
        seen = read_marker(marker);
      }
      if (seen.seen == Seen::Gone) {
        looked = 0;  // gone meanwhile: place ours
        platform::yield_processor();
        continue;
      }
      if (seen.seen == Seen::Foreign) return err(marker_clash(marker));
      const bool gone = seen.seen == Seen::Marker && maker_gone(seen.pid);
      if (!gone && t_builders_not_awaited) {
        return err(IoFailure::fixed(IoErrorKind::WouldBlock, "another process is building the file"));
      }
      if (gone || now >= deadline) {
        // An empty or unreadable file, waited out, is told apart from no
        // marker only by its builder: none is named, so it is left.
        if (seen.seen != Seen::Marker) return err(marker_clash(marker));
        // The marker is taken over: its builder is gone, or it is stale.
        auto removed = remove_marker_reading(marker, seen.text);
        if (!removed) return err(std::move(removed).error());
        deadline = now + bound;
        looked = 0;
        continue;
      }
    } else {
      if (!denial_start) denial_start = now;
      if (now - *denial_start >= bound) return err(cause);
    }
    wait_a_turn(++turns);
  }

  // Step 4: the marker is held; a racer may have published meanwhile.
  {
    auto held = try_attach(path, kind.tag, kind.size);
    if (!held) {
      (void)remove_marker_reading(marker, own.text());
      return err(std::move(held).error());
    }
    if (held.value()) {
      RegionFile rf = std::move(*held.value());
      auto removed = remove_marker_reading(marker, own.text());
      if (!removed) return err(std::move(removed).error());  // rf drops
      return rf;
    }
  }

  // Steps 5 and 6.
  auto built = build(path, kind);
  if (built) {
    auto removed = remove_marker_reading(marker, own.text());
    if (!removed) return err(std::move(removed).error());  // the built region drops
    return std::move(built).value();
  }
  if (built.error().kind() == IoErrorKind::AlreadyExists) {
    // Another builder published first.
    auto removed = remove_marker_reading(marker, own.text());
    if (!removed) return err(std::move(removed).error());
    auto late = try_attach(path, kind.tag, kind.size);
    if (!late) return err(std::move(late).error());
    if (late.value()) return std::move(*late.value());
    return err(RegionFile::never_readable_error(path));
  }
  (void)remove_marker_reading(marker, own.text());
  return err(std::move(built).error());
}

}  // namespace

Result<RegionFile, IoFailure> attach_only_raw(std::string_view path, uint64_t size) {
  const std::string p(path);
  auto fd = RegionFile::open_read_write(p);
  if (!fd) return err(std::move(fd).error());
  auto on_disk = file_size(fd.value());
  if (!on_disk) {
    close_fd(fd.value());
    return err(std::move(on_disk).error());
  }
  if (on_disk.value() < size) {
    close_fd(fd.value());
    return err(IoFailure::size_mismatch({p, on_disk.value(), size}));
  }
  auto base = RegionFile::map_shared(fd.value(), size);
  if (!base) {
    close_fd(fd.value());
    return err(std::move(base).error());
  }
  return RegionFile(fd.value(), base.value(), size);
}

uint64_t longest_name_beside(std::string_view path) {
  auto parts = path_parts(path);
  if (!parts) return 255;
  return platform::longest_name_in(directory_name(*parts).c_str());
}

bool builds_within(std::string_view name, uint64_t longest) noexcept {
  const size_t slash = name.rfind('/');
  const size_t length = slash == std::string_view::npos ? name.size() : name.size() - slash - 1;
  return length + kMarkerSuffix.size() <= longest;
}

bool marker_of_a_gone_builder(const std::string& marker) noexcept {
  try {
    const MarkerReading seen = read_marker(marker);
    return seen.seen == Seen::Marker && maker_gone(seen.pid);
  } catch (...) {
    return false;  // no memory for the reading: nothing is taken
  }
}

bool marker_name_taken(std::string_view path) noexcept {
  try {
    auto marker = RegionFile::sibling_path(path, kMarkerSuffix);
    return marker && read_marker(*marker).seen == Seen::Foreign;
  } catch (...) {
    return false;  // no memory for the name: the road meets it
  }
}

bool remove_gone_builders_marker(std::string_view path) noexcept {
  try {
    auto marker = RegionFile::sibling_path(path, kMarkerSuffix);
    if (!marker || !marker_of_a_gone_builder(*marker)) return false;
    return platform::unlink_file(marker->c_str()) == 0;
  } catch (...) {
    return false;  // no memory for the names: nothing is taken
  }
}

bool maker_gone(std::string_view pid) noexcept {
  const auto n = decimal(pid);
  if (!n || *n == 0 || *n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  return !platform::process_alive(static_cast<int32_t>(*n));
}

BuildersNotAwaited::BuildersNotAwaited() noexcept : before_(t_builders_not_awaited) { t_builders_not_awaited = true; }
BuildersNotAwaited::~BuildersNotAwaited() { t_builders_not_awaited = before_; }

uint64_t staging_counter_value() noexcept { return g_staging_counter.load(std::memory_order_relaxed); }

}  // namespace qz

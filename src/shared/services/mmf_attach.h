// Region files: the create-or-attach road and the attach-only road.
//
// A region file is an ordinary file that each process opens read-write and
// maps shared. Creation is coordinated through the file system alone:
//
//   P.building               marker, linked in whole (a link fails while
//                            anything has the name); elects one builder
//   private image            the builder's image of P: its space reserved
//                            (every byte backed by storage, reading as
//                            zeros), then its header written
//   link(image, P)           publication: before it P does not exist, after
//                            it P is complete
//
// The private image is a file with no name in P's directory (O_TMPFILE),
// linked at P through its descriptor: a builder killed before the link
// leaves nothing, since the kernel frees the file with its last descriptor.
// Where the file system cannot make such a file, the image is built under
// the staging name P.staging.<pid>.<n> instead, and the builder first
// removes the staging names of builders that are gone.
//
// P, the marker and the staging names are predictable, so none of them is
// ever opened through a symbolic link: P is opened without following one (a
// link planted there fails the open as FilesystemLoop), staging names are
// only ever created exclusively, and the marker is only ever linked in
// (which fails on a name taken) and read without following a link.
//
// The marker is made whole under no name, as an image is, and linked into
// place, so it is never seen without its text: "quenzal-building <pid>
// <n>\n", its builder's process id and a number. Waiters keep trying to
// attach, yielding between tries. A marker naming a process that is gone
// (killed while it built) is taken over at once; one naming a live process
// is taken for stale, removed and tried again once the waiter's own
// deadline passes (the wait bound the caller was made with, five seconds
// unless it names another). The previous release's marker, the process id
// alone, is read the same way. Anything else at the marker's name is no
// marker and is never removed: a directory, FIFO or symbolic link, a file
// of other text, at once, and an empty file (a builder of the previous
// release between its create and its pid, or a file of the user's) once the
// deadline passes, answer AlreadyExists naming it. A builder removes the
// marker only while it still reads as its own.
//
// A tag at offset 0 marks a finished file: a file whose tag is not
// the kind's reads as absent on the create road and as LayoutMismatch on the
// attach-only road; either way the kind's check only sees files with its tag.
//
// A header kind plugs into the road by providing (see RegionKind below):
//   using Handle, using Error              the structure's handle and family
//   RegionTag tag() const                  value, width, ordering
//   uint64_t size() const                  S: bytes mapped on every attach
//   void init(uint8_t* base) const         the header, tag included; the
//                                          rest of the image already reads
//                                          as zeros and is left untouched
//   Result<Handle, Error> check(RegionFile&&) const
//                                          validates the header; on mismatch
//                                          drops the file, answers LayoutMismatch
//   static constexpr bool kWarm            madvise(WILLNEED) before check
// and optionally:
//   std::optional<Error> refuse() const    parameters refused before any I/O
//   Error from_io_failure(const IoFailure&) const   (default: Error::from_io_failure)
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/patience.h"
#include "shared/services/store_hook.h"

namespace qz {

// Where a builder writes the image of a file before publishing it: a file
// with no name (`staging` empty), or one under a staging name. The builder
// owns `fd`.
struct PrivateImage {
  int fd = -1;
  std::string staging;

  bool named() const noexcept { return !staging.empty(); }
};

// Which staging names beside a path belong to a structure's images: the
// names' part before ".staging." (their stem).
using StagingStems = std::function<bool(std::string_view stem)>;

// One open, mapped region file. Owns its descriptor and its mapping.
class RegionFile {
 public:
  RegionFile() = default;
  RegionFile(int fd, uint8_t* base, uint64_t len) noexcept : fd_(fd), base_(base), len_(len) {}
  RegionFile(RegionFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), base_(std::exchange(o.base_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  RegionFile& operator=(RegionFile&& o) noexcept;
  RegionFile(const RegionFile&) = delete;
  RegionFile& operator=(const RegionFile&) = delete;
  ~RegionFile() { release(); }

  int fd() const noexcept { return fd_; }
  uint8_t* base() const noexcept { return base_; }
  uint64_t len() const noexcept { return len_; }
  bool valid() const noexcept { return base_ != nullptr; }

  // Unmaps and closes now; idempotent. Results are not looked at.
  void release() noexcept;
  // Gives up ownership of the descriptor and mapping without releasing them.
  std::pair<int, std::pair<uint8_t*, uint64_t>> into_raw() noexcept;

  // ---- shared operations of the road

  // The path with its final component followed by `suffix`; InvalidInput
  // "{} does not name a region file" when there is no plain final component.
  static Result<std::string, IoFailure> sibling_path(std::string_view path, std::string_view suffix);
  // Unlinks the marker; a marker already gone counts as removed.
  static Status<IoFailure> remove_marker(const std::string& marker);
  // Creates P.staging.<pid>.<n> exclusively; answers its path and descriptor.
  static Result<std::pair<std::string, int>, IoFailure> create_staging(std::string_view path);
  // Unlinks a staging file after a failed build; answers the error to report.
  static IoFailure discard_staging(const std::string& staging, const IoFailure& build_error);
  // Unlinks the staging name after publication; every failure is answered.
  static Status<IoFailure> remove_staging(const std::string& staging);

  // A private image to build `path` in: a file with no name in the path's
  // directory, or, where the file system cannot make one, a staging name
  // from create_staging, after the staging names of images of this
  // structure (those whose stem `ours` accepts; by default the path's own
  // name) whose makers are gone were removed.
  static Result<PrivateImage, IoFailure> create_image(std::string_view path, const StagingStems& ours = {});
  // Links the image at `path`, never over anything there (AlreadyExists).
  // A named image keeps its staging name: the caller removes it.
  static Status<IoFailure> publish_image(const PrivateImage& image, std::string_view path);
  // After a failed build (the descriptor closed): discard_staging for a
  // named image; an image with no name went with its descriptor.
  static IoFailure discard_image(const PrivateImage& image, const IoFailure& build_error);
  // Removes the staging names beside `path` whose stem `ours` accepts and
  // whose maker (the pid in the name) is gone. Nothing is answered: a name
  // that cannot be removed is met again by the next builder.
  static void remove_dead_staging(std::string_view path, const StagingStems& ours);
  // Tests only: every image takes a staging name, as on a file system that
  // cannot make a file with no name.
  static void name_images(bool on) noexcept;
  // TimedOut: the path exists but never became attachable.
  static IoFailure never_readable_error(std::string_view path);
  static bool is_size_mismatch(const IoFailure& e) noexcept { return e.is_size_mismatch(); }
  static bool is_permission_denied(const IoFailure& e) noexcept { return e.is_permission_denied(); }
  // madvise(WILLNEED) unless QUENZAL_NO_MMF_WARM is "1"; answers whether the
  // advice was given and accepted.
  static bool warm(void* base, uint64_t len) noexcept;
  // Opens an existing file read-write, close-on-exec, never through a
  // symbolic link at its final component.
  static Result<int, IoFailure> open_read_write(const std::string& path);

  // Maps `len` bytes of `fd` shared read-write from offset 0.
  static Result<uint8_t*, IoFailure> map_shared(int fd, uint64_t len);

 private:
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  uint64_t len_ = 0;
};

// Unmaps a mapping made at `base` for `len` bytes (start rounded down to the
// page, one byte when the length is 0). Results are not looked at.
void unmap_region(void* base, uint64_t len) noexcept;

// QUENZAL_NO_MMF_WARM is set to exactly "1"; read once per process.
bool no_mmf_warm_flag() noexcept;

// The tag at offset 0 of a kind.
struct RegionTag {
  uint64_t value = 0;
  unsigned bits = 64;         // 32 or 64
  bool acquire = false;       // acquire load at attach, release store at build
};

// Reads and stores a tag with its width and ordering.
uint64_t load_tag(const uint8_t* base, const RegionTag& tag) noexcept;
void store_tag(uint8_t* base, const RegionTag& tag) noexcept;

// ---- the road, independent of the kind's handle and family

struct RawKind {
  RegionTag tag;
  uint64_t size = 0;
  std::function<void(uint8_t*)> init;  // writes the header into the zero-reading staging mapping
  // How long a marker may stand before it is taken for stale, and how long a
  // refused marker create is retried.
  uint64_t marker_wait_ns = default_wait_bound_ns();
};

// Algorithm: open read-write, never through a symbolic link; missing →
// absent; empty → absent; shorter than `size` → InvalidData carrying
// SizeMismatch; map `size` bytes; tag equal → the region, tag different →
// absent.
Result<std::optional<RegionFile>, IoFailure> try_attach(std::string_view path, const RegionTag& tag, uint64_t size);

// The create-or-attach road up to (not including) warm-up and attach check.
Result<RegionFile, IoFailure> create_or_attach_raw(std::string_view path, const RawKind& kind);

// The attach-only road up to (not including) warm-up, tag and attach check: every
// open/fstat/map failure is the failure; a file shorter than `size` (0
// included) is a SizeMismatch failure, which families read as LayoutMismatch.
Result<RegionFile, IoFailure> attach_only_raw(std::string_view path, uint64_t size);

// A name a structure derives from its path, and the tag of the file it
// keeps there.
struct DerivedName {
  std::string path;
  RegionTag tag;
};

// The longest name the folder of the region path `path` takes for a file.
uint64_t longest_name_beside(std::string_view path);

// Whether the region file `name` (a path: its final component counts) can be
// built in a folder whose names are at most `longest` bytes: the name, and
// the creation marker the road links in beside it while it builds. A
// structure of several files asks this of each before it makes any, so that
// a name too long refuses it (InvalidFilename) with nothing made.
bool builds_within(std::string_view name, uint64_t longest) noexcept;

// The file at `marker` is a creation marker, of this release's form or the
// previous release's (the pid alone), whose builder is gone: one that a
// removal of a structure's leftovers may take as its own. Read without
// following a link; anything that is no marker (an empty file included)
// is not.
bool marker_of_a_gone_builder(const std::string& marker) noexcept;

// Something stands at the creation marker's name beside `path` that is no
// marker (a folder, a FIFO, a symbolic link, a file of other text): the road
// refuses to build `path` there at once (AlreadyExists), and leaves it.
bool marker_name_taken(std::string_view path) noexcept;

// Removes the creation marker beside `path` when it is one whose builder is
// gone (marker_of_a_gone_builder); answers whether it removed one. For a
// removal that holds its structure alone, so that no builder of the
// structure's files can be taking the marker over meanwhile.
bool remove_gone_builders_marker(std::string_view path) noexcept;

// A file a process names after itself is left by a process that is gone:
// the decimal process id `pid` names no live process (a text that is no
// process id is never gone).
bool maker_gone(std::string_view pid) noexcept;

// While one lives on a thread, the create-or-attach road on that thread
// waits for no other builder: a marker whose builder is not known to be gone
// (an empty file at the marker's name included) answers WouldBlock at once,
// nothing built. For callers that hold a lock
// other processes wait for, which wait for the builder after letting go of
// it. Scopes nest.
class BuildersNotAwaited {
 public:
  BuildersNotAwaited() noexcept;
  ~BuildersNotAwaited();
  BuildersNotAwaited(const BuildersNotAwaited&) = delete;
  BuildersNotAwaited& operator=(const BuildersNotAwaited&) = delete;

 private:
  bool before_;
};

// Observability for tests: how many staging names this process has tried.
uint64_t staging_counter_value() noexcept;

// Run by a builder once its private image is written, before it is
// published: a test stops a builder there.
inline StoreHook image_written;
// Run by a builder once its marker is written, before it is placed.
inline StoreHook marker_made;
// Run by a builder once its marker is in place: a test stops a builder there.
inline StoreHook marker_placed;
// Run by a builder once its image is linked at the path, before its staging
// name and its marker are removed.
inline StoreHook image_published;

// ---- the typed road

template <class K>
concept RegionKind = requires(const K& k, RegionFile&& rf, uint8_t* base) {
  typename K::Handle;
  typename K::Error;
  { k.tag() } -> std::convertible_to<RegionTag>;
  { k.size() } -> std::convertible_to<uint64_t>;
  k.init(base);
  { k.check(std::move(rf)) } -> std::same_as<Result<typename K::Handle, typename K::Error>>;
  { K::kWarm } -> std::convertible_to<bool>;
};

template <RegionKind K>
typename K::Error region_failure(const K& kind, const IoFailure& f) {
  if constexpr (requires { kind.from_io_failure(f); }) {
    return kind.from_io_failure(f);
  } else {
    return K::Error::from_io_failure(f);
  }
}

template <RegionKind K>
Result<typename K::Handle, typename K::Error> create_or_attach(std::string_view path, const K& kind,
                                                             uint64_t marker_wait_ns = default_wait_bound_ns()) {
  if constexpr (requires { kind.refuse(); }) {
    if (auto refused = kind.refuse()) return err(std::move(*refused));
  }
  RawKind raw{kind.tag(), kind.size(), [&kind](uint8_t* base) { kind.init(base); }, marker_wait_ns};
  auto attached = create_or_attach_raw(path, raw);
  if (!attached) return err(region_failure(kind, attached.error()));
  RegionFile rf = std::move(attached).value();
  if constexpr (K::kWarm) RegionFile::warm(rf.base(), rf.len());
  return kind.check(std::move(rf));
}

template <RegionKind K>
Result<typename K::Handle, typename K::Error> attach_only(std::string_view path, const K& kind) {
  if constexpr (requires { kind.refuse(); }) {
    if (auto refused = kind.refuse()) return err(std::move(*refused));
  }
  auto attached = attach_only_raw(path, kind.size());
  if (!attached) return err(region_failure(kind, attached.error()));
  RegionFile rf = std::move(attached).value();
  if constexpr (K::kWarm) RegionFile::warm(rf.base(), rf.len());
  // The tag check, with the kind's ordering, as try_attach makes it on the
  // create road: a file of another kind, or one never finished, is refused
  // here and never reaches the attach check.
  const RegionTag tag = kind.tag();
  if (load_tag(rf.base(), tag) != tag.value) {
    rf.release();
    return err(typename K::Error(K::Error::LayoutMismatch));
  }
  return kind.check(std::move(rf));
}

}  // namespace qz

#include "shared/regions/frame_region.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/shm_file.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

constexpr uint64_t kLow = 0xFFFFFFFFull;
constexpr uint64_t kCountStep = uint64_t{1} << 32;
constexpr FrameRegionError kMismatch{FrameRegionError::LayoutMismatch};

FrameRegionHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<FrameRegionHeader*>(base); }

FrameRegionError io(IoErrorKind kind) { return FrameRegionError::io(kind); }
FrameRegionError io_from_errno(int errnum) { return io(IoFailure::os(errnum).kind()); }

// The header's geometry, read once after the tag was seen with acquire.
bool geometry_is(FrameRegionHeader* h, uint64_t block_size, uint64_t block_count) noexcept {
  return shared_word(h->block_size).load(std::memory_order_relaxed) == block_size &&
         shared_word(h->block_count).load(std::memory_order_relaxed) == block_count;
}

// The header's form, read after the tag as the geometry is.
bool form_is(FrameRegionHeader* h, uint32_t form) noexcept {
  return FrameRegion::form_fits(shared_word(h->form).load(std::memory_order_relaxed), form);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// An open descriptor and the file's size when opened; closes unless kept.
struct Descriptor {
  int fd = -1;
  uint64_t size = 0;
  Descriptor(int f, uint64_t s) noexcept : fd(f), size(s) {}
  Descriptor(Descriptor&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  Descriptor(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) platform::close_file(fd);
  }
  int keep() { return std::exchange(fd, -1); }
};

Result<Descriptor, FrameRegionError> open_path(std::string_view path, bool no_follow) {
  if (has_nul(path)) return err(io(IoErrorKind::InvalidInput));
  const std::string p(path);
  const auto opened = platform::open_existing(p.c_str(), no_follow ? platform::Links::NoFollow : platform::Links::Follow);
  if (!opened.ok()) return err(io_from_errno(opened.error));
  Descriptor d(opened.value, 0);
  const auto facts = platform::file_facts(d.fd);
  if (!facts.ok()) return err(io_from_errno(facts.error));
  d.size = facts.value.size;
  return d;
}

// The size of a named shared-memory object, or nothing when it cannot be
// looked at.
std::optional<uint64_t> object_size(const std::string& object) {
  const auto opened = platform::open_shared_memory(object.c_str(), false, 0600);
  if (!opened.ok()) return std::nullopt;
  const auto facts = platform::file_facts(opened.value);
  platform::close_file(opened.value);
  if (!facts.ok()) return std::nullopt;
  return facts.value.size;
}

// Maps `len` bytes of the descriptor; on success the mapping owns it.
Result<RegionFile, FrameRegionError> map_file(Descriptor& d, uint64_t len) {
  auto base = RegionFile::map_shared(d.fd, len);
  if (!base) return err(io(base.error().kind()));
  return RegionFile(d.keep(), base.value(), len);
}

// The ready tag, read with acquire: every header word the initialiser wrote
// is visible once it is seen.
bool is_ready(FrameRegionHeader* h) noexcept {
  return shared_word(h->magic).load(std::memory_order_acquire) == FrameRegion::kTag;
}

}  // namespace

// ---------------------------------------------------------------- geometry

bool FrameRegion::valid_geometry(uint64_t block_size, uint64_t block_count) noexcept {
  return block_size >= 8 && block_size % 8 == 0 && block_count >= 1 && block_count <= 0xFFFFFFFEull;
}

std::optional<Refusal> FrameRegion::refuse_geometry(uint64_t block_size, uint64_t block_count) {
  if (block_size < 8 || block_size % 8 != 0) return Refusal::value("block_size must be a multiple of 8, at least 8");
  if (block_count < 1) return Refusal::value("block_count must be at least one");
  if (block_count > 0xFFFFFFFEull) return Refusal::value("block_count must be < u32::MAX");
  return std::nullopt;
}

std::optional<uint64_t> FrameRegion::region_bytes(uint64_t block_size, uint64_t block_count) noexcept {
  return checked_length(block_size, block_count, kHeaderSize);
}

// ---------------------------------------------------------------- start-up

namespace {

// The header of a region made now, all but the tag. Nobody reads past the
// magic before the tag, which its writer stores after these.
void write_header(FrameRegionHeader* h, uint64_t block_size, uint64_t block_count, uint32_t form) noexcept {
  shared_word(h->block_size).store(block_size, std::memory_order_relaxed);
  shared_word(h->block_count).store(block_count, std::memory_order_relaxed);
  shared_word(h->token).store(unique_token(), std::memory_order_relaxed);
  shared_word(h->form).store(form, std::memory_order_relaxed);
  shared_word(h->high_water).store(0, std::memory_order_relaxed);
  shared_word(h->free_head).store(FrameRegion::kEnd, std::memory_order_relaxed);
}

// The road's answer for a path it can neither attach nor link over: a file
// is there that holds no ready region (the road's own TimedOut, which no
// system call made).
bool found_no_region(const IoFailure& f) noexcept {
  return f.kind() == IoErrorKind::TimedOut && !f.raw_os_error();
}

// A frame-region file on the region-file road: the image is built with no
// name, reading as zeros, its header written and the tag stored last, then
// linked at the path whole. A file there already is attached when it holds
// the tag and this geometry; anything else there is never written.
struct FrameRegionFileKind {
  using Handle = RegionFile;
  using Error = FrameRegionError;
  static constexpr bool kWarm = false;

  std::string_view path;
  uint64_t block_size = 0;
  uint64_t block_count = 0;
  uint64_t length = 0;
  uint32_t form = FrameRegion::kFormOwn;

  RegionTag tag() const noexcept { return registered_tag(FrameRegion::kTag).region_tag(); }
  uint64_t size() const noexcept { return length; }

  void init(uint8_t* base) const noexcept {
    write_header(header_at(base), block_size, block_count, form);
    store_tag(base, tag());
  }

  Result<RegionFile, FrameRegionError> check(RegionFile&& rf) const {
    FrameRegionHeader* h = header_at(rf.base());
    if (!geometry_is(h, block_size, block_count) || !form_is(h, form)) return err(kMismatch);  // rf drops
    return std::move(rf);
  }

  // A file at the path that holds no region is refused by what it is: one
  // shorter than the region (an empty one included) as the data it holds,
  // InvalidData; a longer one as a header of another kind, LayoutMismatch.
  FrameRegionError from_io_failure(const IoFailure& f) const {
    if (!found_no_region(f)) return io(f.kind());  // a short file's SizeMismatch is InvalidData
    auto opened = open_path(path, true);
    if (opened && opened->size < length) return io(IoErrorKind::InvalidData);
    return kMismatch;
  }
};

}  // namespace

Status<FrameRegionError> FrameRegion::init_or_check(FrameRegionHeader* h, uint64_t block_size,
                                                    uint64_t block_count, uint64_t wait_bound_ns,
                                                    uint32_t form) noexcept {
  uint64_t seen = 0;
  // Acquire-release: the claim is ordered before this caller's header
  // writes, and a loser's acquire sees what the winner published.
  if (shared_word(h->magic).compare_exchange_strong(seen, kClaimed, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
    write_header(h, block_size, block_count, form);
    // Release: the header is complete for whoever sees the tag.
    shared_word(h->magic).store(kTag, std::memory_order_release);
    return ok_unit;
  }
  Patience patience(nullptr, wait_bound_ns);
  for (;;) {
    if (seen == kTag) break;
    if (seen != kClaimed && seen != 0) return err(kMismatch);  // another kind of content
    if (!patience.pause()) return err(kMismatch);
    seen = shared_word(h->magic).load(std::memory_order_acquire);
  }
  if (!geometry_is(h, block_size, block_count) || !form_is(h, form)) return err(kMismatch);
  return ok_unit;
}

FrameRegion::FrameRegion(RegionBacking&& backing, uint64_t block_size, uint64_t block_count) noexcept
    : backing_(std::move(backing)),
      header_(header_at(backing_.base())),
      data_(backing_.base() + kHeaderSize),
      block_size_(block_size),
      block_count_(block_count) {}

Result<FrameRegion, FrameRegionError> FrameRegion::new_anon(uint64_t block_size, uint64_t block_count,
                                                            uint32_t form) {
  if (!valid_geometry(block_size, block_count)) return err(kMismatch);
  auto len = region_bytes(block_size, block_count);
  if (!len) return err(io(IoErrorKind::InvalidInput));
  auto mapped = AnonymousMapping::map(*len);
  if (!mapped) return err(io(mapped.error().kind()));
  // Private zeroed memory: the protocol's claim always succeeds here.
  auto ready = init_or_check(header_at(mapped->base()), block_size, block_count, default_wait_bound_ns(), form);
  if (!ready) return err(ready.error());
  return FrameRegion(RegionBacking(std::move(mapped).value()), block_size, block_count);
}

Result<FrameRegion, FrameRegionError> FrameRegion::create_file(std::string_view path, uint64_t block_size,
                                                               uint64_t block_count, uint64_t wait_bound_ns,
                                                               uint32_t form) {
  if (!valid_geometry(block_size, block_count)) return err(kMismatch);
  auto len = region_bytes(block_size, block_count);
  if (!len) return err(io(IoErrorKind::InvalidInput));
  auto made =
      create_or_attach(path, FrameRegionFileKind{path, block_size, block_count, *len, form}, wait_bound_ns);
  if (!made) return err(made.error());
  return FrameRegion(RegionBacking(std::move(made).value()), block_size, block_count);
}

Result<FrameRegion, FrameRegionError> FrameRegion::open_file(std::string_view path, uint64_t block_size,
                                                             uint64_t block_count, bool no_follow, uint32_t form) {
  if (!valid_geometry(block_size, block_count)) return err(kMismatch);
  auto len = region_bytes(block_size, block_count);
  if (!len) return err(io(IoErrorKind::InvalidData));
  auto opened = open_path(path, no_follow);
  if (!opened) return err(opened.error());
  Descriptor& d = opened.value();
  if (d.size < *len) return err(kMismatch);
  auto file = map_file(d, *len);
  if (!file) return err(file.error());
  FrameRegionHeader* h = header_at(file->base());
  if (!is_ready(h) || !geometry_is(h, block_size, block_count) || !form_is(h, form)) return err(kMismatch);
  return FrameRegion(RegionBacking(std::move(file).value()), block_size, block_count);
}

Result<FrameRegion, FrameRegionError> FrameRegion::open_file_any(std::string_view path, bool no_follow,
                                                                 uint32_t form) {
  auto opened = open_path(path, no_follow);
  if (!opened) return err(opened.error());
  Descriptor& d = opened.value();
  if (d.size < kHeaderSize) return err(kMismatch);
  uint64_t block_size = 0, block_count = 0;
  {
    auto base = RegionFile::map_shared(d.fd, kHeaderSize);
    if (!base) return err(io(base.error().kind()));
    FrameRegionHeader* h = header_at(base.value());
    const bool ready = is_ready(h);
    block_size = shared_word(h->block_size).load(std::memory_order_relaxed);
    block_count = shared_word(h->block_count).load(std::memory_order_relaxed);
    const bool formed = form_is(h, form);
    unmap_region(base.value(), kHeaderSize);
    if (!ready || !formed || !valid_geometry(block_size, block_count)) return err(kMismatch);
  }
  auto len = region_bytes(block_size, block_count);
  if (!len || d.size < *len) return err(kMismatch);
  auto file = map_file(d, *len);
  if (!file) return err(file.error());
  FrameRegionHeader* h = header_at(file->base());
  if (!is_ready(h) || !geometry_is(h, block_size, block_count) || !form_is(h, form)) return err(kMismatch);
  return FrameRegion(RegionBacking(std::move(file).value()), block_size, block_count);
}

Result<FrameRegion, FrameRegionError> FrameRegion::create_or_open_shm(std::string_view name, uint64_t block_size,
                                                                      uint64_t block_count, ShmObject drop,
                                                                      uint64_t wait_bound_ns, uint32_t form) {
  if (!valid_geometry(block_size, block_count)) return err(kMismatch);
  auto len = region_bytes(block_size, block_count);
  if (!len) return err(kMismatch);
  const std::string object = ShmFile::object_name(name);
  Patience patience(nullptr, wait_bound_ns);
  bool sized_since = false;
  for (;;) {
    // A found object is never grown: only its creator sizes it.
    auto opened = ShmFile::create_or_open(name, *len, {.may_grow = false, .found_counts_as_created = false});
    if (opened) {
      ShmFile shm = std::move(opened).value();  // unlinked on failure when this call created it
      if (shm.len() < *len) return err(kMismatch);
      auto ready = init_or_check(header_at(shm.base()), block_size, block_count, wait_bound_ns, form);
      if (!ready) return err(kMismatch);
      if (drop == ShmObject::Keep) shm.set_owner(false);
      return FrameRegion(RegionBacking(std::move(shm)), block_size, block_count);
    }
    // A found object of 0 bytes is one its creator has not sized yet. One
    // found sized by now may have been sized just after the open above saw
    // it empty: it is opened once more before it counts as a mismatch.
    if (opened.error().kind() != IoErrorKind::InvalidData || has_nul(object)) return err(kMismatch);
    if (object_size(object) != 0u) {
      if (sized_since) return err(kMismatch);
      sized_since = true;
      continue;
    }
    if (!patience.pause()) return err(kMismatch);
  }
}

Result<FrameRegion, FrameRegionError> FrameRegion::open_shm(std::string_view name, uint32_t form) {
  auto reading = [](const IoFailure& f) {
    return f.kind() == IoErrorKind::InvalidData ? kMismatch : io(f.kind());
  };
  uint64_t block_size = 0, block_count = 0;
  {
    auto head = ShmFile::open(name, kHeaderSize);
    if (!head) return err(reading(head.error()));
    FrameRegionHeader* h = header_at(head->base());
    const bool ready = is_ready(h);
    block_size = shared_word(h->block_size).load(std::memory_order_relaxed);
    block_count = shared_word(h->block_count).load(std::memory_order_relaxed);
    if (!ready || !form_is(h, form) || !valid_geometry(block_size, block_count)) return err(kMismatch);
  }
  auto len = region_bytes(block_size, block_count);
  if (!len) return err(kMismatch);
  auto whole = ShmFile::open(name, *len);
  if (!whole) return err(reading(whole.error()));
  FrameRegionHeader* h = header_at(whole->base());
  if (!is_ready(h) || !geometry_is(h, block_size, block_count) || !form_is(h, form)) return err(kMismatch);
  return FrameRegion(RegionBacking(std::move(whole).value()), block_size, block_count);
}

uint64_t FrameRegion::token() const noexcept { return shared_word(header_->token).load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- the pool

Result<std::optional<uint32_t>, FrameRegionError> FrameRegion::allocate() noexcept {
  for (;;) {
    // Acquire: a block given back before this head was published has its
    // link stored (release) before the head's compare-and-swap.
    uint64_t head = shared_word(header_->free_head).load(std::memory_order_acquire);
    const auto index = static_cast<uint32_t>(head & kLow);
    if (index == kEnd) {
      const uint32_t old = shared_word(header_->high_water).fetch_add(1, std::memory_order_acq_rel);
      if (old < block_count_) return std::optional<uint32_t>(old);
      shared_word(header_->high_water).fetch_sub(1, std::memory_order_acq_rel);  // undo
      return std::optional<uint32_t>();
    }
    if (index >= block_count_) return err(kMismatch);
    // The link sits in the block itself; a stale read (the block taken and
    // written meanwhile) fails the compare-and-swap below.
    const uint32_t link =
        shared_word(*reinterpret_cast<uint32_t*>(block(index))).load(std::memory_order_acquire);
    if (link != kEnd && link >= block_count_) {
      if (shared_word(header_->free_head).load(std::memory_order_acquire) == head) return err(kMismatch);
      continue;
    }
    const uint64_t next = ((head & ~kLow) + kCountStep) | link;
    if (shared_word(header_->free_head)
            .compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return std::optional<uint32_t>(index);
    }
  }
}

bool FrameRegion::free(uint64_t index) noexcept {
  if (index >= block_count_) return false;
  if (index >= shared_word(header_->high_water).load(std::memory_order_acquire)) return false;  // never handed out
  uint8_t* link = block(index);
  uint64_t head = shared_word(header_->free_head).load(std::memory_order_acquire);
  for (;;) {
    if ((head & kLow) == index) return false;  // already the first free block
    // Release: the link is visible to whoever sees the head that names it.
    shared_word(*reinterpret_cast<uint32_t*>(link)).store(static_cast<uint32_t>(head & kLow),
                                                          std::memory_order_release);
    const uint64_t next = ((head & ~kLow) + kCountStep) | index;
    if (shared_word(header_->free_head)
            .compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

namespace {

// A payload's first four bytes are where the free list keeps a block's link,
// and another thread's allocate may still read that link (atomically) from a
// block this thread has just taken: those bytes are stored as one atomic word
// (merged with what is there when the payload is shorter), the rest copied.
void write_payload(uint8_t* at, const uint8_t* data, size_t len) noexcept {
  std::atomic_ref<uint32_t> link(*reinterpret_cast<uint32_t*>(at));
  uint32_t word = len >= 4 ? 0 : link.load(std::memory_order_relaxed);
  std::memcpy(&word, data, len < 4 ? len : 4);
  link.store(word, std::memory_order_relaxed);
  if (len > 4) std::memcpy(at + 4, data + 4, len - 4);
}

}  // namespace

Result<std::optional<uint32_t>, FrameRegionError> FrameRegion::write_new(const uint8_t* data, size_t len) noexcept {
  QZ_ASSERT(len <= block_size_);
  auto taken = allocate();
  if (taken && taken.value()) write_payload(block(*taken.value()), data, len);
  return taken;
}

bool FrameRegion::write_block(uint64_t index, const uint8_t* data, size_t len) noexcept {
  QZ_ASSERT(len <= block_size_);
  uint8_t* at = block(index);
  if (at == nullptr) return false;
  write_payload(at, data, len);
  return true;
}

bool FrameRegion::read_block(uint64_t index, uint8_t* out, size_t len) const noexcept {
  QZ_ASSERT(len <= block_size_);
  const uint8_t* at = block(index);
  if (at == nullptr) return false;
  std::memcpy(out, at, len);
  return true;
}

bool FrameRegion::take_block(uint64_t index, uint8_t* out, size_t len) noexcept {
  if (!read_block(index, out, len)) return false;
  free(index);
  return true;
}

}  // namespace qz

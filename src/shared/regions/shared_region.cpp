/*
 * Implements a fixed pool of equal-sized slots in a mapped file, shared by processes through
 * atomic words in its header. A request is first put through one geometry rule, which yields the
 * data offset and file length. The road then builds or attaches the file with the callbacks in
 * SharedRegionKind, and attach_check compares the header with the request before a handle is made.
 * From there, allocate pops the free list or bumps high_water, and free pushes onto the list. The
 * remaining walks only read, so while others take or give back slots their answers are snapshots.
 */
#include "shared/regions/shared_region.h"

#include <algorithm>
#include <string>

#include "shared/services/tag_registry.h"

namespace qz {

namespace {

constexpr uint64_t kLow = 0xFFFFFFFFull;
// One unit of the change count. Adding it touches only the high half of the head word, so the slot
// index in the low half is left alone.
constexpr uint64_t kCountStep = uint64_t{1} << 32;

// Clearing the lowest set bit leaves nothing only when one bit was set: 8 & 7 is 0, while 12 & 11
// is 8. Zero needs its own test because it would pass the mask.
bool is_power_of_two(uint64_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

// The head word after one more change: index `index`, change count + 1
// (wrapping modulo 2^32 as the high half of a 64-bit word does).
uint64_t next_head(uint64_t head, uint32_t index) noexcept { return ((head & ~kLow) + kCountStep) | index; }

constexpr RegionError kMismatch{RegionError::LayoutMismatch};

}  // namespace

// ---------------------------------------------------------------- the road

struct SharedRegionKind {
  using Handle = SharedRegion;
  using Error = RegionError;
  static constexpr bool kWarm = true;

  uint64_t slot_count = 0;
  SharedRegion::Layout layout;
  // Must come from the same slot_count and layout: the narrowing casts in init rely on the rule
  // having bounded these values to 32 bits.
  SharedRegion::Geometry geometry;
  // The high_water a build starts from. With 1, slot 0 is live from the outset and the first
  // allocate answers 1.
  uint32_t taken_at_build = 0;
  bool short_is_mismatch = false;  // the attach-only road's reading of a short file

  RegionTag tag() const noexcept { return registered_tag(SharedRegion::kTag).region_tag(); }
  uint64_t size() const noexcept { return geometry.length; }

  // The staging image reads as zeros: only the header is written, the magic
  // last (publication is the road's hard link).
  void init(uint8_t* base) const noexcept {
    auto* h = reinterpret_cast<SharedRegionHeader*>(base);
    shared_word(h->slot_count).store(static_cast<uint32_t>(slot_count), std::memory_order_relaxed);
    shared_word(h->slot_size).store(static_cast<uint32_t>(layout.slot_size), std::memory_order_relaxed);
    shared_word(h->form).store(layout.form, std::memory_order_relaxed);
    shared_word(h->high_water).store(taken_at_build, std::memory_order_relaxed);
    // An empty list sends the first allocate to the bump path. The link array needs no setup,
    // since a link is read only for a slot the list names, and free writes that link before the
    // head names the slot.
    shared_word(h->free_head).store(SharedRegion::kEnd, std::memory_order_relaxed);
    shared_word(h->data_offset).store(static_cast<uint32_t>(geometry.data_offset), std::memory_order_relaxed);
    shared_word(h->alignment).store(static_cast<uint32_t>(layout.alignment), std::memory_order_relaxed);
    shared_word(h->tag).store(layout.tag, std::memory_order_relaxed);
    store_tag(base, tag());
  }

  Result<SharedRegion, RegionError> check(RegionFile&& rf) const {
    return SharedRegion::attach_check(std::move(rf), slot_count, layout);
  }

  // The flag selects the mapping: without it the failure keeps its kind as an I/O error, with it
  // RegionError's own translation decides.
  RegionError from_io_failure(const IoFailure& f) const {
    if (short_is_mismatch) return RegionError::from_io_failure(f);
    return RegionError::io(f.kind());
  }
};

namespace {

// Where the data starts: after the header and the 4-byte links, at the
// alignment. No wrap for the counts and alignments the rule lets through
// (both factors below 2^32).
uint64_t data_offset_of(uint64_t slot_count, uint64_t alignment) noexcept {
  const uint64_t links_end = SharedRegion::kHeaderSize + 4 * slot_count;
  // Rounds up by mask, which works only for a power of two. For 10 slots at alignment 64,
  // links_end is 104, and 167 with its low six bits cleared gives 128.
  return (links_end + alignment - 1) & ~(alignment - 1);
}

// The first part of the geometry rule a request breaks, in the order they
// are tested.
enum class Broken : uint8_t { SlotSize0, SlotSizeWide, Alignment, AlignmentWide, Count0, CountWide, Offset, Length };

// The order matters: alignment and count must be known good before data_offset_of may use them,
// and the offset before the length is computed from it.
std::optional<Broken> broken_rule(uint64_t slot_count, const SharedRegion::Layout& layout) noexcept {
  if (layout.slot_size < 1) return Broken::SlotSize0;
  if (layout.slot_size > 0xFFFFFFFFull) return Broken::SlotSizeWide;
  if (!is_power_of_two(layout.alignment)) return Broken::Alignment;
  if (layout.alignment > 0xFFFFFFFFull) return Broken::AlignmentWide;
  if (slot_count < 1) return Broken::Count0;
  if (slot_count > 0xFFFFFFFEull) return Broken::CountWide;
  const uint64_t data_offset = data_offset_of(slot_count, layout.alignment);
  // In practice this bounds the count well before CountWide: 1073741807 slots end their links at
  // 4294967292, which fits at alignment 4, but one slot more reaches 2^32.
  if (data_offset > 0xFFFFFFFFull) return Broken::Offset;
  if (!checked_length(slot_count, layout.slot_size, data_offset)) return Broken::Length;
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> SharedRegion::refuse_geometry(uint64_t slot_count, const Layout& layout,
                                                     std::string_view size) {
  const auto broken = broken_rule(slot_count, layout);
  if (!broken) return std::nullopt;
  const std::string name(size);
  switch (*broken) {
    case Broken::SlotSize0:
      return Refusal::value(name + " must be at least one byte");
    case Broken::SlotSizeWide:
      return Refusal::value(name + " must fit in 32 bits");
    case Broken::Alignment:
      return Refusal::value("alignment must be a power of two");
    case Broken::AlignmentWide:
      return Refusal::value("alignment must fit in 32 bits");
    case Broken::Count0:
      return Refusal::value("capacity must be at least one");
    case Broken::CountWide:
      return Refusal::value("capacity must be < u32::MAX");
    case Broken::Offset:
      return Refusal::value("64 + 4 * capacity, rounded up to the alignment, must fit in 32 bits");
    case Broken::Length:
      break;
  }
  return Refusal::value(std::to_string(slot_count) + " slots of " + std::to_string(layout.slot_size) +
                        " bytes do not fit a signed 64-bit length");
}

Result<SharedRegion::Geometry, RegionError> SharedRegion::geometry(uint64_t slot_count,
                                                                   const Layout& layout) noexcept {
  if (broken_rule(slot_count, layout)) return err(kMismatch);
  const uint64_t data_offset = data_offset_of(slot_count, layout.alignment);
  // checked_length is dereferenced without a test because broken_rule has already obtained a value
  // from the same arguments.
  return Geometry{data_offset, *checked_length(slot_count, layout.slot_size, data_offset)};
}

Result<SharedRegion, RegionError> SharedRegion::create_or_attach(std::string_view path, uint64_t slot_count,
                                                                 const Layout& layout, uint32_t taken_at_build,
                                                                 uint64_t marker_wait_ns, bool short_is_mismatch) {
  auto geo = geometry(slot_count, layout);
  if (!geo) return err(geo.error());
  // A larger start would put high_water past the pool before anyone had taken a slot.
  QZ_ASSERT(taken_at_build <= slot_count);
  return qz::create_or_attach(path, SharedRegionKind{slot_count, layout, *geo, taken_at_build, short_is_mismatch},
                              marker_wait_ns);
}

Result<SharedRegion, RegionError> SharedRegion::open_checked(std::string_view path, uint64_t slot_count,
                                                             const Layout& layout) {
  auto geo = geometry(slot_count, layout);
  if (!geo) return err(geo.error());
  // The 0 is a filler, as only init reads taken_at_build. The true makes a short file a layout
  // mismatch here.
  return qz::attach_only(path, SharedRegionKind{slot_count, layout, *geo, 0, true});
}

Result<SharedRegion, RegionError> SharedRegion::attach_check(RegionFile&& file, uint64_t slot_count,
                                                             const Layout& layout) {
  RegionFile rf = std::move(file);  // given back on every failure below
  auto geo = geometry(slot_count, layout);
  // Tested left to right: the length is read only from a geometry that exists. Passing also
  // guarantees that the whole header is mapped before the loads below, since the length covers it.
  if (!geo || !rf.valid() || rf.len() < geo->length) return err(kMismatch);
  auto* h = reinterpret_cast<SharedRegionHeader*>(rf.base());
  const uint32_t form = shared_word(h->form).load(std::memory_order_relaxed);
  // A form of 0 in the file passes only if the layout asks for 0 or sets or_unformed; any other
  // form must match exactly.
  const bool same = shared_word(h->magic).load(std::memory_order_acquire) == kTag &&
                    (form == layout.form || (layout.or_unformed && form == 0)) &&
                    shared_word(h->slot_count).load(std::memory_order_relaxed) == slot_count &&
                    shared_word(h->slot_size).load(std::memory_order_relaxed) == (layout.slot_size & kLow) &&
                    shared_word(h->data_offset).load(std::memory_order_relaxed) == geo->data_offset &&
                    shared_word(h->tag).load(std::memory_order_relaxed) == layout.tag;
  if (!same) return err(kMismatch);
  return SharedRegion(std::move(rf), slot_count, layout, geo->data_offset);
}

SharedRegion::SharedRegion(RegionFile&& file, uint64_t slot_count, const Layout& layout,
                           uint64_t data_offset) noexcept
    : file_(std::move(file)),
      slot_count_(slot_count),
      slot_size_(layout.slot_size),
      alignment_(layout.alignment),
      tag_(layout.tag),
      data_offset_(data_offset),
      data_(file_.base() + data_offset) {}

// ---------------------------------------------------------------- the pool

Result<uint32_t, RegionError> SharedRegion::allocate() noexcept {
  // Neither path touches the slot's bytes, so a reused slot still holds what its last holder left
  // there.
  SharedRegionHeader* h = header();
  for (;;) {
    // Acquire: a slot given back before this head was published has its link
    // stored (release) before the head's compare-and-swap.
    uint64_t head = shared_word(h->free_head).load(std::memory_order_acquire);
    const auto index = static_cast<uint32_t>(head & kLow);
    if (index == kEnd) {
      // Acquire-release: bump counts are totally ordered among takers.
      const uint64_t old = shared_word(h->high_water).fetch_add(1, std::memory_order_acq_rel);
      // With 4 slots, an old value of 3 hands out slot 3 and an old value of 4 is refused. Each
      // undo takes back only its own bump, so once the count has reached slot_count it never drops
      // below it and no index is bumped out twice.
      if (old < slot_count_) return static_cast<uint32_t>(old);
      shared_word(h->high_water).fetch_sub(1, std::memory_order_acq_rel);  // undo; nothing changes
      return err(RegionError(RegionError::Full));
    }
    if (index >= slot_count_) return err(kMismatch);  // no state a taker or giver makes
    const uint32_t link = shared_word(next_free()[index]).load(std::memory_order_acquire);
    if (link != kEnd && link >= slot_count_) {
      // A link read after the head moved on may be another's; only a head
      // that still stands makes it damage.
      if (shared_word(h->free_head).load(std::memory_order_acquire) == head) return err(kMismatch);
      continue;
    }
    // A failed exchange, which the weak form may also report spuriously, starts over from the head
    // load: the link just read belongs to the old head and must not be reused.
    if (shared_word(h->free_head)
            .compare_exchange_weak(head, next_head(head, link), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return index;
    }
  }
}

Status<RegionError> SharedRegion::free(uint64_t index) noexcept {
  // Compared at 64 bits, before the cast below could cut a huge index down to a valid one.
  if (index >= slot_count_) return err(RegionError(RegionError::InvalidPtr));
  SharedRegionHeader* h = header();
  uint64_t head = shared_word(h->free_head).load(std::memory_order_acquire);
  for (;;) {
    // Release: the link is visible to whoever sees the head that names it.
    shared_word(next_free()[index]).store(static_cast<uint32_t>(head & kLow), std::memory_order_release);
    // On failure `head` is refreshed with the current value, so the next pass must store the link
    // again before retrying. If the slot were already first on the list, its link would name
    // itself and allocate would keep returning it.
    if (shared_word(h->free_head)
            .compare_exchange_weak(head, next_head(head, static_cast<uint32_t>(index)),
                                   std::memory_order_acq_rel, std::memory_order_acquire)) {
      return ok_unit;
    }
  }
}

// Relaxed is enough, as the form does not change after the build.
uint32_t SharedRegion::form() const noexcept { return shared_word(header()->form).load(std::memory_order_relaxed); }

uint64_t SharedRegion::high_water() const noexcept {
  return std::min(shared_word(header()->high_water).load(std::memory_order_acquire), slot_count_);
}

uint64_t SharedRegion::live_count() const noexcept {
  // Loaded before the walk, so slots taken and given back meanwhile can make n exceed it; the
  // final test then answers 0 instead of wrapping. Undisturbed, a count of 5 with two slots on the
  // list gives 3.
  const uint64_t handed_out = high_water();
  const uint64_t head = shared_word(header()->free_head).load(std::memory_order_acquire);
  uint64_t n = 0;
  uint64_t i = head & kLow;
  while (i != kEnd && i < slot_count_ && n < slot_count_) {
    ++n;
    i = shared_word(next_free()[i]).load(std::memory_order_acquire);
  }
  return handed_out > n ? handed_out - n : 0;
}

bool SharedRegion::on_free_list(uint32_t index) const noexcept {
  uint64_t i = shared_word(header()->free_head).load(std::memory_order_acquire) & kLow;
  // The step bound ends the walk on a cycle. An index at or past slot_count is never found,
  // because the walk stops before comparing such a value.
  for (uint64_t steps = 0; i != kEnd && i < slot_count_ && steps < slot_count_; ++steps) {
    if (i == index) return true;
    i = shared_word(next_free()[i]).load(std::memory_order_acquire);
  }
  return false;
}

bool SharedRegion::mark_free_slots(std::vector<uint8_t>& marks) const {
  marks.assign(slot_count_, 0);
  uint64_t i = shared_word(header()->free_head).load(std::memory_order_acquire) & kLow;
  while (i != kEnd) {
    // The range test must come first, as it guards the read of marks[i]. Every pass marks a new
    // slot, so the loop ends within slot_count passes even on a damaged list.
    if (i >= slot_count_ || marks[i]) return false;  // a link past the pool, or a cycle
    marks[i] = 1;
    i = shared_word(next_free()[i]).load(std::memory_order_acquire);
  }
  return true;
}

}  // namespace qz

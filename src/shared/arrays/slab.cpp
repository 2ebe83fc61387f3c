#include "shared/arrays/slab.h"

#include <cstring>

#include "core/thread_sanitizer.h"
#include "shared/arrays/mapped.h"

namespace qz::arrays {

namespace {
const SlabError kMismatch(SlabError::LayoutMismatch);
const SlabError kOutOfBounds(SlabError::OutOfBounds);
SlabError timed_out() { return SlabError::io(IoErrorKind::TimedOut); }
}  // namespace

// Only the header; plain stores into a staging image nobody else sees.
void Slab::layout(const SlotGeometry& g, uint8_t* base) noexcept {
  auto* h = reinterpret_cast<SlabHeader*>(base);
  shared_word(h->stride).store(static_cast<uint32_t>(g.layout.stride), std::memory_order_relaxed);
  shared_word(h->capacity).store(g.capacity, std::memory_order_relaxed);
  shared_word(h->data_offset).store(static_cast<uint32_t>(g.layout.data_offset), std::memory_order_relaxed);
  shared_word(h->element_size).store(static_cast<uint32_t>(g.element_size), std::memory_order_relaxed);
  shared_word(h->alignment).store(static_cast<uint32_t>(g.alignment), std::memory_order_relaxed);
  shared_word(h->tag).store(g.tag, std::memory_order_relaxed);
  shared_word(h->magic).store(kMagic, std::memory_order_relaxed);
}

Result<Slab, SlabError> Slab::attach_check(RegionFile&& file, const SlotGeometry& g, bool read_only) {
  RegionFile rf = std::move(file);  // released on a refusal
  auto* h = reinterpret_cast<SlabHeader*>(rf.base());
  auto rd32 = [](uint32_t& w) { return shared_word(w).load(std::memory_order_relaxed); };
  auto rd64 = [](uint64_t& w) { return shared_word(w).load(std::memory_order_relaxed); };
  if (rd32(h->magic) != kMagic || rd64(h->capacity) != g.capacity || rd32(h->stride) != g.layout.stride ||
      rd32(h->data_offset) != g.layout.data_offset || rd32(h->element_size) != g.element_size ||
      rd64(h->tag) != g.tag)
    return err(kMismatch);
  return Slab(SlotFile{std::move(rf), read_only, g.capacity, g.element_size, g.alignment, g.tag, g.layout});
}

Result<Slab, SlabError> Slab::create_or_attach(std::string_view path, uint64_t capacity, uint64_t element_size,
                                               uint64_t alignment, uint64_t tag, uint64_t wait_bound_ns) {
  auto g = slot_geometry(capacity, element_size, alignment, tag);
  if (!g || capacity == 0) return err(kMismatch);
  auto slab = qz::create_or_attach(path, SlabKind{*g}, wait_bound_ns);
  if (slab) slab->f_.wait_bound_ns = wait_bound_ns;
  return slab;
}

Result<Slab, SlabError> Slab::open(std::string_view path, uint64_t capacity, uint64_t element_size,
                                   uint64_t alignment, uint64_t tag, bool read_only, uint64_t wait_bound_ns) {
  auto g = slot_geometry(capacity, element_size, alignment, tag);
  if (!g) return err(kMismatch);
  auto rf = attach_raw(path, g->length, read_only);
  if (!rf) return err(SlabError::from_io_failure(rf.error()));
  auto slab = attach_check(std::move(rf).value(), *g, read_only);
  if (slab) slab->f_.wait_bound_ns = wait_bound_ns;
  return slab;
}

Status<SlabError> Slab::get(uint64_t index, uint8_t* out, WaitHost* host) const {
  if (index >= f_.capacity) return err(kOutOfBounds);
  if (!f_.slot(index).read(out, host)) return err(timed_out());
  return ok_unit;
}

Status<SlabError> Slab::set(uint64_t index, const uint8_t* data, size_t size, WaitHost* host) {
  if (index >= f_.capacity) return err(kOutOfBounds);
  if (f_.read_only) return err(SlabError(SlabError::ReadOnly));
  if (size != f_.element_size) return err(SlabError(SlabError::PayloadTooLarge));
  if (!f_.slot(index).write(data, owner::mine(owner::Act::Write), 0, host)) return err(timed_out());
  return ok_unit;
}

Result<uint32_t, SlabError> Slab::slot_version(uint64_t index) const {
  if (index >= f_.capacity) return err(kOutOfBounds);
  return f_.slot(index).version();
}

Status<SlabError> Slab::check_range(uint64_t start, uint64_t count) const {
  if (count > 0 && (start >= f_.capacity || count > f_.capacity - start)) return err(kOutOfBounds);
  return ok_unit;
}

namespace {

// The seqlock read of `count` slots from `at`, the common case written out so
// that the loop keeps its geometry in registers: a slot whose sequence reads
// the same even word before and after the copy is taken; any other (a writer
// inside) takes `slow(slot, out)`, the full read, and a false answer from it
// ends the run. kSize is the payload size when it is one of the common ones,
// so the copy is a few fixed block moves; 0 means `size`. The copy is the
// seqlock's block copy (sequenced_copy_out: plain moves, then an acquire
// fence before the second reading of the sequence; a torn copy is rejected
// there); under ThreadSanitizer, which does not model fences, it is the
// word-by-word acquire copy.
template <uint64_t kSize, class Slow>
bool read_slots(uint8_t* at, uint64_t stride, uint64_t offset, uint64_t size, uint64_t count, uint8_t* out,
                Slow&& slow) {
  const uint64_t n = kSize != 0 ? kSize : size;
  for (uint64_t i = 0; i < count; ++i, at += stride, out += n) {
    std::atomic_ref<uint32_t> sequence(*reinterpret_cast<uint32_t*>(at));
    const uint32_t first = sequence.load(std::memory_order_acquire);
    if ((first & 1) == 0) {
#if QZ_THREAD_SANITIZER
      acquire_copy_out(out, at + offset, n);
#else
      std::memcpy(out, at + offset, n);
      std::atomic_thread_fence(std::memory_order_acquire);
#endif
      if (sequence.load(std::memory_order_acquire) == first) continue;
    }
    if (!slow(at, out)) return false;
  }
  return true;
}

}  // namespace

Status<SlabError> Slab::read_range(uint64_t start, uint64_t count, uint8_t* out, WaitHost* host) const {
  if (auto ok = check_range(start, count); !ok) return ok;
  const uint64_t stride = f_.layout.stride, size = f_.element_size, offset = f_.layout.data_offset;
  uint8_t* at = f_.file.base() + f_.layout.header_size + start * stride;
  auto slow = [&](uint8_t* slot, uint8_t* into) {
    return SeqlockSlot(slot, offset, size, !f_.read_only, f_.wait_bound_ns).read(into, host);
  };
  bool done = false;
  switch (size) {
    case 8: done = read_slots<8>(at, stride, offset, size, count, out, slow); break;
    case 16: done = read_slots<16>(at, stride, offset, size, count, out, slow); break;
    case 32: done = read_slots<32>(at, stride, offset, size, count, out, slow); break;
    case 64: done = read_slots<64>(at, stride, offset, size, count, out, slow); break;
    default: done = read_slots<0>(at, stride, offset, size, count, out, slow); break;
  }
  if (!done) return err(timed_out());
  return ok_unit;
}

Status<SlabError> Slab::write_range(uint64_t start, const uint8_t* data, uint64_t count, WaitHost* host) {
  // The whole range is checked before the first slot is written: a refused
  // call changes nothing.
  if (auto ok = check_range(start, count); !ok) return ok;
  if (count > 0 && f_.read_only) return err(SlabError(SlabError::ReadOnly));
  const uint32_t word = owner::mine(owner::Act::Write);
  for (uint64_t i = 0; i < count; ++i) {
    if (!f_.slot(start + i).write(data + i * f_.element_size, word, 0, host)) return err(timed_out());
  }
  return ok_unit;
}

Status<SlabError> Slab::flush() const {
  auto done = flush_mapping(f_.file);
  if (!done) return err(SlabError::io(done.error().kind()));
  return ok_unit;
}

}  // namespace qz::arrays

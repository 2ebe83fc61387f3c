#include "shared/deque/shared_deque.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/layout.h"
#include "shared/services/store_hook.h"

namespace qz {
namespace {

constexpr RegionTag kDequeTag{SharedDeque::kMagic, 64, false};

SharedDequeHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<SharedDequeHeader*>(base); }

bool power_of_two(uint64_t v) noexcept { return v != 0 && std::has_single_bit(v); }

// Writes a fresh deque's header into the builder's staging image, the magic
// last, then writes the image back to its file. The image reads as zeros, so
// top, bottom and the slots are already right.
void write_fresh(uint8_t* base, uint64_t capacity, const DequeGeometry& g, uint64_t bytes) noexcept {
  SharedDequeHeader* h = header_at(base);
  shared_word(h->capacity).store(capacity, std::memory_order_relaxed);
  shared_word(h->slot_bytes).store(g.slot_bytes, std::memory_order_relaxed);
  shared_word(h->alignment).store(g.alignment, std::memory_order_relaxed);
  shared_word(h->owner).store(static_cast<uint64_t>(platform::process_id()), std::memory_order_relaxed);
  shared_word(h->tag).store(g.tag, std::memory_order_relaxed);
  shared_word(h->magic).store(SharedDeque::kMagic, std::memory_order_release);
  // Best effort: the file has no public name yet, and the owner's handle
  // flushes again (and reports a failure) once it holds the deque.
  (void)platform::sync_mapping(base, bytes, true);
}

// The header's disagreement with what the caller asked, if any, in the order
// capacity, slot size, alignment and tag. `capacity` 0 skips the capacity
// (a thief takes the file's).
std::optional<DequeError> disagreement(const SharedDequeHeader* h, uint64_t capacity, const DequeGeometry& g) {
  auto* w = const_cast<SharedDequeHeader*>(h);
  if (shared_word(w->magic).load(std::memory_order_acquire) != SharedDeque::kMagic) {
    return DequeError(DequeError::InvalidMagic);
  }
  const uint64_t file_capacity = shared_word(w->capacity).load(std::memory_order_relaxed);
  if (capacity != 0 && file_capacity != capacity) return DequeError::capacity_mismatch(file_capacity, capacity);
  if (!power_of_two(file_capacity)) return DequeError(DequeError::InvalidMagic);
  const uint32_t file_slot_bytes = shared_word(w->slot_bytes).load(std::memory_order_relaxed);
  if (file_slot_bytes != g.slot_bytes) return DequeError::slot_bytes_mismatch(file_slot_bytes, g.slot_bytes);
  if (g.compare_marks && (shared_word(w->alignment).load(std::memory_order_relaxed) != g.alignment ||
                          shared_word(w->tag).load(std::memory_order_relaxed) != g.tag)) {
    return DequeError(DequeError::InvalidMagic);
  }
  return std::nullopt;
}

DequeError io(const IoFailure& f) { return DequeError::io(f.display()); }
// A failure of the file at `path`, in a text that does not name it.
DequeError io(const IoFailure& f, std::string_view path) { return io(f.without_path(path)); }

// Opens the existing file at `path` and maps its header alone; a file shorter
// than the header is InvalidMagic.
Result<RegionFile, DequeError> open_header(std::string_view path) {
  auto opened = attach_only_raw(path, SharedDeque::kHeaderSize);
  if (!opened) {
    if (opened.error().is_size_mismatch()) return err(DequeError(DequeError::InvalidMagic));
    return err(io(opened.error(), path));
  }
  return std::move(opened).value();
}

}  // namespace

std::optional<uint64_t> SharedDeque::file_bytes(uint64_t capacity, uint64_t slot_bytes) noexcept {
  uint64_t slots = 0;
  uint64_t total = 0;
  if (__builtin_mul_overflow(capacity, slot_bytes, &slots) || __builtin_add_overflow(slots, kHeaderSize, &total) ||
      total > static_cast<uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return total;
}

SharedDeque::SharedDeque(RegionFile&& file, uint64_t capacity, uint32_t slot_bytes) noexcept
    : file_(std::move(file)),
      header_(header_at(file_.base())),
      slots_(file_.base() + kHeaderSize),
      capacity_(capacity),
      mask_(capacity - 1),
      slot_bytes_(slot_bytes) {}

Result<SharedDeque, DequeError> SharedDeque::create(std::string_view path, uint64_t capacity, DequeGeometry g) {
  QZ_ASSERT(power_of_two(capacity) && g.slot_bytes != 0 && g.slot_bytes % 8 == 0);
  const auto bytes = file_bytes(capacity, g.slot_bytes);
  if (!bytes) return err(DequeError(DequeError::InvalidCapacity));
  RawKind kind{kDequeTag, *bytes, [&](uint8_t* base) { write_fresh(base, capacity, g, *bytes); }};
  auto road = create_or_attach_raw(path, kind);
  if (!road) {
    // A file already there that is not this deque (another capacity, a
    // shorter one, another kind of file): name the difference from its
    // header when it has one.
    auto header = open_header(path);
    if (header) {
      if (auto differs = disagreement(header_at(header->base()), capacity, g)) return err(std::move(*differs));
    }
    if (road.error().is_size_mismatch()) return err(DequeError(DequeError::InvalidMagic));
    return err(io(road.error(), path));
  }
  RegionFile rf = std::move(road).value();
  if (auto differs = disagreement(header_at(rf.base()), capacity, g)) return err(std::move(*differs));
  SharedDeque deque(std::move(rf), capacity, g.slot_bytes);
  auto flushed = deque.flush();
  if (!flushed) return err(std::move(flushed).error());
  return deque;
}

Result<SharedDeque, DequeError> SharedDeque::attach(std::string_view path, DequeGeometry g) {
  auto opened = open_header(path);
  if (!opened) return err(std::move(opened).error());
  RegionFile head = std::move(opened).value();
  if (auto differs = disagreement(header_at(head.base()), 0, g)) return err(std::move(*differs));
  const uint64_t capacity = shared_word(header_at(head.base())->capacity).load(std::memory_order_relaxed);
  const auto bytes = file_bytes(capacity, g.slot_bytes);
  if (!bytes) return err(DequeError(DequeError::InvalidMagic));
  const auto facts = platform::file_facts(head.fd());
  if (!facts.ok()) return err(io(IoFailure::os(facts.error)));
  if (facts.value.size < *bytes) return err(DequeError(DequeError::InvalidMagic));
  // The header mapping gives way to the whole file's, on the same descriptor.
  auto mapped = RegionFile::map_shared(head.fd(), *bytes);
  if (!mapped) return err(io(mapped.error()));
  auto [fd, mapping] = head.into_raw();
  unmap_region(mapping.first, mapping.second);
  return SharedDeque(RegionFile(fd, mapped.value(), *bytes), capacity, g.slot_bytes);
}

// Slots are copied a word at a time with relaxed atomic accesses: a thief's
// copy may overlap an owner that wrapped around onto the same slot, and the
// copy is then thrown away when its claim fails; the words make that overlap
// a defined one.
void SharedDeque::write_slot(int64_t position, const uint8_t* data, uint64_t n) noexcept {
  auto* words = reinterpret_cast<uint64_t*>(slot(position));
  for (uint32_t i = 0; i < slot_bytes_ / 8; ++i) {
    uint64_t word = 0;
    const uint64_t at = uint64_t{i} * 8;
    if (at < n) std::memcpy(&word, data + at, n - at < 8 ? n - at : 8);
    shared_word(words[i]).store(word, std::memory_order_relaxed);
  }
}

void SharedDeque::read_slot(int64_t position, uint8_t* out) const noexcept {
  auto* words = reinterpret_cast<uint64_t*>(slot(position));
  for (uint32_t i = 0; i < slot_bytes_ / 8; ++i) {
    const uint64_t word = shared_word(words[i]).load(std::memory_order_relaxed);
    std::memcpy(out + uint64_t{i} * 8, &word, 8);
  }
}

StoreHook g_store_hook;

// After each store an owner's pop makes to the header.
static void stored() noexcept { g_store_hook.stored(); }

void deque_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

// Differences of positions wrap rather than overflow: a damaged file with
// top and bottom far apart gives a wrong count, never undefined behaviour.
static int64_t distance(int64_t from, int64_t to) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from));
}

bool SharedDeque::push(const uint8_t* data, uint64_t n) noexcept {
  QZ_ASSERT(n <= slot_bytes_);
  // Own end: only the owner writes bottom.
  int64_t b = shared_word(header_->bottom).load(std::memory_order_relaxed);
  // Acquire: a thief's copy of the slot about to be reused is done.
  const int64_t t = shared_word(header_->top).load(std::memory_order_acquire);
  const int64_t held = distance(t, b);
  // Bottom below top: a pop killed between its two stores to bottom left
  // it there (see pop). The deque is empty at top, and no thief moves top
  // while bottom is not above it: the push goes in at top.
  if (held < 0) b = t;
  else if (static_cast<uint64_t>(held) >= capacity_) return false;
  write_slot(b, data, n);
  // Release: the slot's words are visible to a thief that sees the new bottom.
  shared_word(header_->bottom).store(static_cast<int64_t>(static_cast<uint64_t>(b) + 1), std::memory_order_release);
  return true;
}

// A pop stores bottom − 1, then (on an empty deque, or after racing for the
// last item) stores bottom back: an owner killed between the two leaves
// bottom below top. That reads as empty to everyone, and the owner's next
// push or pop puts bottom back at top. An item a killed pop had taken
// (its bottom store made, the race for a last item won or not yet run) is
// gone with it; none is taken twice.
bool SharedDeque::pop(uint8_t* out) noexcept {
  const int64_t old_bottom = shared_word(header_->bottom).load(std::memory_order_relaxed);
  const int64_t b = static_cast<int64_t>(static_cast<uint64_t>(old_bottom) - 1);
  // Sequentially consistent store and load (in place of a fence, which the
  // thread sanitizer cannot follow): the bottom store is ordered before the
  // top load, so the owner and a thief cannot both see the last item as theirs.
  shared_word(header_->bottom).store(b, std::memory_order_seq_cst);
  stored();
  int64_t t = shared_word(header_->top).load(std::memory_order_seq_cst);
  const int64_t left = distance(t, b);
  if (left < 0) {
    // Empty. Bottom goes back, or up to top where a killed pop left it
    // below (no thief moves top meanwhile: bottom is not above it).
    shared_word(header_->bottom).store(distance(t, old_bottom) < 0 ? t : old_bottom, std::memory_order_relaxed);
    stored();
    return false;
  }
  read_slot(b, out);
  if (left > 0) return true;  // more than one item: no thief reaches this one
  // The last item: race the thieves for it.
  const bool won = shared_word(header_->top).compare_exchange_strong(
      t, static_cast<int64_t>(static_cast<uint64_t>(t) + 1), std::memory_order_seq_cst, std::memory_order_relaxed);
  stored();
  shared_word(header_->bottom).store(old_bottom, std::memory_order_relaxed);
  stored();
  return won;
}

bool SharedDeque::steal(uint8_t* out) noexcept {
  // Sequentially consistent loads, top then bottom: they order with the
  // owner's sequentially consistent bottom store and top load in pop.
  int64_t t = shared_word(header_->top).load(std::memory_order_seq_cst);
  const int64_t b = shared_word(header_->bottom).load(std::memory_order_seq_cst);
  if (distance(t, b) <= 0) return false;
  // Copy before the claim: a copy torn by an owner that wrapped around is
  // thrown away because the claim then fails.
  read_slot(t, out);
  return shared_word(header_->top).compare_exchange_strong(
      t, static_cast<int64_t>(static_cast<uint64_t>(t) + 1), std::memory_order_seq_cst, std::memory_order_relaxed);
}

uint64_t SharedDeque::approx_len() const noexcept {
  const int64_t t = shared_word(header_->top).load(std::memory_order_relaxed);
  const int64_t b = shared_word(header_->bottom).load(std::memory_order_relaxed);
  const int64_t held = distance(t, b);
  return held < 0 ? 0 : static_cast<uint64_t>(held);
}

Status<DequeError> SharedDeque::flush() const {
  if (const int error = platform::sync_mapping(file_.base(), file_.len(), true); error != 0) {
    return err(io(IoFailure::os(error)));
  }
  return Unit{};
}

// ---------------------------------------------------------------- elements

std::optional<Refusal> ElementDeque::refuse_capacity(uint64_t capacity) {
  if (!power_of_two(capacity)) return Refusal::value("capacity must be a power of two");
  return std::nullopt;
}

std::optional<Refusal> ElementDeque::refuse_element(uint64_t element_size, uint64_t alignment) {
  if (element_size < 1) return Refusal::value("element_size must be at least one byte");
  if (element_size > UINT32_MAX - 7) return Refusal::value("element_size must fit in 32 bits once rounded up to 8");
  if (!power_of_two(alignment)) return Refusal::value("alignment must be a power of two");
  if (alignment > UINT32_MAX) return Refusal::value("alignment must fit in 32 bits");
  return std::nullopt;
}

// An element past 32 bits, or one whose slot (rounded up to 8) would be, is
// InvalidCapacity; an alignment past 32 bits cannot be recorded, so no file
// can match it: InvalidMagic.
Result<DequeGeometry, DequeError> ElementDeque::geometry(uint64_t element_size, uint64_t alignment, uint64_t tag) {
  const uint64_t slot_bytes = (element_size + 7) / 8 * 8;
  if (element_size > UINT32_MAX || slot_bytes > UINT32_MAX) return err(DequeError(DequeError::InvalidCapacity));
  if (alignment > UINT32_MAX) return err(DequeError(DequeError::InvalidMagic));
  return DequeGeometry{static_cast<uint32_t>(slot_bytes), static_cast<uint32_t>(alignment), tag};
}

Result<ElementDeque, DequeError> ElementDeque::create(std::string_view path, uint64_t capacity, uint64_t element_size,
                                                      uint64_t alignment, uint64_t tag) {
  auto g = geometry(element_size, alignment, tag);
  if (!g) return err(std::move(g).error());
  auto d = SharedDeque::create(path, capacity, g.value());
  if (!d) return err(std::move(d).error());
  return ElementDeque(std::move(d).value(), static_cast<uint32_t>(element_size));
}

Result<ElementDeque, DequeError> ElementDeque::attach(std::string_view path, uint64_t element_size,
                                                      uint64_t alignment, uint64_t tag) {
  auto g = geometry(element_size, alignment, tag);
  if (!g) return err(std::move(g).error());
  auto d = SharedDeque::attach(path, g.value());
  if (!d) return err(std::move(d).error());
  return ElementDeque(std::move(d).value(), static_cast<uint32_t>(element_size));
}

std::optional<DequeError> ElementDeque::refuse_item(uint64_t n) const noexcept {
  if (n > element_size_) return DequeError(MarshalError::short_buffer(element_size_, n));
  return std::nullopt;
}

std::optional<DequeError> ElementDeque::refuse_owner() const {
  if (made_.here()) return std::nullopt;
  return DequeError::io(std::string(kNotTheOwner));
}

Result<bool, DequeError> ElementDeque::push(const uint8_t* data, uint64_t n) noexcept {
  if (auto refused = refuse_item(n)) return err(*refused);
  if (auto refused = refuse_owner()) return err(*refused);
  return deque_.push(data, n);
}

Result<bool, DequeError> ElementDeque::pop(uint8_t* out) noexcept {
  if (auto refused = refuse_owner()) return err(*refused);
  return deque_.pop(out);
}

}  // namespace qz

#include "shared/ring/frames.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "shared/ring/adaptive_ring.h"

namespace qz {

namespace {

using E = AdaptiveRingError;
const E kMismatch{E::LayoutMismatch};

// Item fields are little-endian and unaligned; this build runs only on
// little-endian machines.
static_assert(std::endian::native == std::endian::little);

uint32_t load_u32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t load_u64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_u32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, sizeof v); }
void store_u64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

// The first word of a block is the free list's link while the block is free;
// a thread popping a stale head may still read it, so it is written as a
// word, the rest plainly.
void write_payload(uint8_t* block, const uint8_t* data, size_t n) noexcept {
  uint8_t first[sizeof(uint32_t)] = {};
  if (n > 0) std::memcpy(first, data, std::min(n, sizeof first));
  shared_word(*reinterpret_cast<uint32_t*>(block)).store(load_u32(first), std::memory_order_relaxed);
  if (n > sizeof first) std::memcpy(block + sizeof first, data + sizeof first, n - sizeof first);
}

bool is_not_found(const E& e) noexcept { return e.code == E::IoError && e.kind == IoErrorKind::NotFound; }

// Copies the payload a framed item names out of `region` and gives its block
// back. An item whose length or block lies outside the region is consumed
// without reading anything.
Result<size_t, E> take_payload(FrameRegion& region, uint64_t n, uint64_t index, FrameSink& out) {
  if (n > region.block_size() || index >= region.block_count()) return err(kMismatch);
  uint8_t* to = out.room(static_cast<size_t>(n));
  if (n > 0) (void)region.read_block(index, to, static_cast<size_t>(n));
  (void)region.free(index);
  return static_cast<size_t>(n);
}

}  // namespace

// ================================================================ the slot

RingFrames::RingFrames() : held_(std::make_unique<Held[]>(kMaxConsumerSlots)) {}

RingFrames::~RingFrames() { delete region_.load(std::memory_order_acquire); }

FrameRegion* RingFrames::install(FrameRegion&& r) {
  auto fresh = std::make_unique<FrameRegion>(std::move(r));
  FrameRegion* seen = nullptr;
  // Release: the region's handle is complete before another thread sees it.
  if (region_.compare_exchange_strong(seen, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh.release();
  }
  return seen;  // ours is given back
}

bool RingFrames::hold(uint64_t consumer, const uint8_t* item) noexcept {
  if (consumer >= kMaxConsumerSlots) return false;
  Held& h = held_[consumer];
  std::memcpy(h.item, item, frames::kFramedBytes);
  h.full.store(true, std::memory_order_release);
  return true;
}

bool RingFrames::take_held(uint64_t consumer, uint8_t* item) noexcept {
  if (consumer >= kMaxConsumerSlots) return false;
  Held& h = held_[consumer];
  if (!h.full.load(std::memory_order_acquire)) return false;
  std::memcpy(item, h.item, frames::kFramedBytes);
  h.full.store(false, std::memory_order_relaxed);
  return true;
}

// ================================================================ the region

std::string AdaptiveRing::frames_name() const {
  switch (locale_) {
    case RingLocale::File: return name_ + ".frames.bin";
    case RingLocale::Shmfs: return name_ + "_frames";
    case RingLocale::Anon: break;
  }
  return {};
}

uint64_t AdaptiveRing::frames_block_count() const noexcept { return std::max(frames::kMinBlocks, capacity_); }

Result<FrameRegion, E> AdaptiveRing::build_frames() {
  constexpr uint32_t kForm = FrameRegion::kFormAdaptive;  // a FrameRegion's own region is refused
  const uint64_t count = frames_block_count();
  auto made = [&]() -> Result<FrameRegion, FrameRegionError> {
    switch (locale_) {
      case RingLocale::Anon: return FrameRegion::new_anon(frames::kBlockSize, count, kForm);
      case RingLocale::File:
        return FrameRegion::create_file(frames_name(), frames::kBlockSize, count, default_wait_bound_ns(), kForm);
      case RingLocale::Shmfs: break;
    }
    return FrameRegion::create_or_open_shm(frames_name(), frames::kBlockSize, count, FrameRegion::ShmObject::Keep,
                                           default_wait_bound_ns(), kForm);
  }();
  if (!made) return err(frames::ring_error(made.error()));
  // Other processes learn of a shared-memory region at their next catch-up.
  if (locale_ == RingLocale::Shmfs) directory_.bump_generation();
  return std::move(made).value();
}

// The region another handle made, by name; never creates. The geometry read
// from the header is checked by the region before it sizes the full mapping,
// and must be this ring's.
Result<FrameRegion, E> AdaptiveRing::open_frames() const {
  constexpr uint32_t kForm = FrameRegion::kFormAdaptive;
  auto opened = locale_ == RingLocale::File ? FrameRegion::open_file_any(frames_name(), true, kForm)
                                            : FrameRegion::open_shm(frames_name(), kForm);
  if (!opened) return err(frames::ring_error(opened.error()));
  if (opened->block_size() != frames::kBlockSize || opened->block_count() != frames_block_count()) {
    return err(kMismatch);
  }
  return std::move(opened).value();
}

void AdaptiveRing::open_peer_frames() {
  if (locale_ != RingLocale::Shmfs || frames_.region() != nullptr) return;
  auto opened = open_frames();
  if (opened) {
    (void)install_frames(std::move(opened).value());
    return;
  }
  const E& e = opened.error();
  if (e.code == E::LayoutMismatch || is_not_found(e)) return;  // none yet
  const std::string line =
      "quenzal: the payload region of " + display_name() + " could not be opened: " + printed_form(e) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// A sender builds the region once per handle: the first thread builds while
// the others wait for it.
static Result<FrameRegion*, E> frames_for_send(AdaptiveRing& ring, RingFrames& slot) {
  if (FrameRegion* r = slot.region()) return r;
  std::lock_guard<ForkTakeoverMutex> one(slot.build_lock());
  if (FrameRegion* r = slot.region()) return r;
  auto built = ring.build_frames();
  if (!built) return err(built.error());
  return slot.install(std::move(built).value());
}

// ================================================================ send

Status<E> AdaptiveRing::send_frame(uint64_t producer, const uint8_t* data, size_t n, uint8_t mode) {
  // Frames travel only on unstamped rings.
  if (stamped()) return err(kMismatch);
  // Refused before a block is taken, as send refuses it.
  if (!producer_held_here(producer)) return err(E(E::PayloadTooLarge));
  if (mode == frames::kInlineOnly && n > frames::kInlineMax) return err(E(E::PayloadTooLarge));
  if (mode == frames::kInlineOnly || (mode == frames::kAuto && n <= frames::kInlineMax)) {
    uint8_t image[kSlotSize] = {};
    image[0] = frames::kInline;
    store_u32(image + 1, static_cast<uint32_t>(n));
    if (n > 0) std::memcpy(image + frames::kHeaderBytes, data, n);
    return send(producer, image, n + frames::kHeaderBytes);
  }
  auto region = frames_for_send(*this, frames_);
  if (!region) return err(region.error());
  FrameRegion& r = *region.value();
  if (n > r.block_size()) return err(E(E::PayloadTooLarge));
  auto taken = r.allocate();
  if (!taken) return err(frames::ring_error(taken.error()));
  if (!taken.value()) return err(E(E::Full));
  const uint32_t index = *taken.value();
  write_payload(r.block(index), data, n);
  uint8_t item[frames::kFramedBytes];
  item[0] = frames::kFramed;
  store_u32(item + 1, static_cast<uint32_t>(n));
  store_u32(item + 5, index);
  store_u64(item + 9, r.token());
  // The item's release store publishes the block's bytes.
  auto sent = send(producer, item, sizeof item);
  if (!sent) (void)r.free(index);
  return sent;
}

// ================================================================ receive

Result<size_t, E> AdaptiveRing::recv_frame(uint64_t consumer, FrameSink& out) {
  if (stamped()) return err(kMismatch);
  // Refused before an item held for the consumer is handed out, as recv
  // refuses it.
  if (refuses_consumer(consumer)) return err(E(E::PayloadTooLarge));
  // A region another process made is opened before the receive, so that an
  // item naming it finds it.
  if (locale_ != RingLocale::Anon && frames_.region() == nullptr) {
    if (auto opened = open_frames()) (void)install_frames(std::move(opened).value());
  }
  uint8_t item[kSlotSize] = {};
  if (!frames_.take_held(consumer, item)) {
    auto got = recv(consumer, item, sizeof item);
    if (!got) return err(got.error());
  }
  const uint64_t n = load_u32(item + 1);
  if (item[0] == frames::kInline) {
    // The item ends with the slot: nothing past it is read.
    if (n > frames::kInlineLimit) return err(kMismatch);
    uint8_t* to = out.room(static_cast<size_t>(n));
    if (n > 0) std::memcpy(to, item + frames::kHeaderBytes, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  if (item[0] != frames::kFramed) return err(kMismatch);
  const uint64_t index = load_u32(item + 5);
  const uint64_t token = load_u64(item + 9);
  FrameRegion* region = frames_.region();
  if (region == nullptr) {
    auto opened = locale_ == RingLocale::Anon ? frames_for_send(*this, frames_) : [&]() -> Result<FrameRegion*, E> {
      auto o = open_frames();
      if (!o) return err(o.error());
      return install_frames(std::move(o).value());
    }();
    if (!opened) {
      // Kept for this consumer's next receive: the region may be there then.
      (void)frames_.hold(consumer, item);
      return err(opened.error());
    }
    region = opened.value();
  }
  if (token != 0 && token != region->token()) {
    // The region in the slot is not the item's. When the region under the
    // name was made again since the slot was filled, the item may name the
    // new one.
    if (locale_ != RingLocale::Anon) {
      if (auto now = open_frames(); now && now->token() == token) return take_payload(now.value(), n, index, out);
    }
    return err(E::io(IoErrorKind::NotFound));  // its block went with its region
  }
  return take_payload(*region, n, index, out);
}

}  // namespace qz

/*
 * Makes or finds the ordering layer that sits beside a ring, in private memory, a sibling file or
 * a shared memory object, and works on its shared words. A fresh layer is written by build(),
 * which stores the tag last. The file and shared memory roads end in check(), which trusts the
 * contents only after it has seen that tag. Afterwards the handle reads and changes the mode, the
 * stamp slots and the inversion count through atomic views of the mapping, while its cursors stay
 * local to the process.
 */
#include "shared/ring/ordering.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/memory_orders.h"
#include "shared/ring/init_claim.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/shm_file.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

const AdaptiveRingError kMismatch(AdaptiveRingError::LayoutMismatch);

// The default is for building only. The attach check gets the optional itself, so a caller who
// asked for nothing accepts whichever kind it finds.
StampKind fresh_kind(std::optional<StampKind> kind) { return kind.value_or(StampKind::Monotonic); }

Result<std::string, AdaptiveRingError> ordering_path(std::string_view ring_path) {
  auto p = RegionFile::sibling_path(ring_path, ".ordering.bin");
  if (!p) return err(AdaptiveRingError::from_io_failure(p.error()));
  return std::move(p).value();
}

std::string ordering_object(std::string_view ring_name) { return std::string(ring_name) + "_ordering"; }

}  // namespace

// The layer as a region-file kind: its tag, its size, a fresh header, and
// the attach check with the kind asked.
struct OrderingLayerKind {
  using Handle = OrderingLayer;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = false;
  std::optional<StampKind> asked;

  RegionTag tag() const noexcept { return registered_tag(OrderingLayer::kTag).region_tag(); }
  uint64_t size() const noexcept { return OrderingLayer::kSize; }
  void init(uint8_t* base) const noexcept { OrderingLayer::build(base, fresh_kind(asked)); }
  Result<OrderingLayer, AdaptiveRingError> check(RegionFile&& rf) const {
    return OrderingLayer::check(RingBacking(std::move(rf)), asked);
  }
  Error from_io_failure(const IoFailure& f) const {
    // A file shorter than the layer is another layout.
    if (f.kind() == IoErrorKind::InvalidData) return kMismatch;
    return AdaptiveRingError::from_io_failure(f);
  }
};

// The cursors are allocated per handle, not in the mapping, so two handles on one layer do not see
// each other's receive progress.
OrderingLayer::OrderingLayer(RingBacking&& backing, StampKind kind)
    : backing_(std::move(backing)), kind_(kind), cursors_(new OrderedCursor[kCursors]) {}

void OrderingLayer::build(uint8_t* base, StampKind kind) noexcept {
  // Starts 8 bytes in, past the tag word: on the shared memory road that word holds kClaimed
  // during the build, and zeroing it would let a second caller claim the layer and build over this
  // one.
  std::memset(base + sizeof(uint64_t), 0, kSize - sizeof(uint64_t));
  auto* h = reinterpret_cast<OrderingHeader*>(base);
  h->stamp_kind = static_cast<uint32_t>(kind);
  // Release: whoever sees the tag sees the zeros and the kind.
  shared_word(h->magic).store(kTag, kRelease);
}

Result<OrderingLayer, AdaptiveRingError> OrderingLayer::check(RingBacking&& mapping, std::optional<StampKind> kind) {
  RingBacking m = std::move(mapping);  // given back on every refusal below
  // The length comes first, since the reads below would otherwise run past a short mapping.
  if (m.len() < kSize) return err(kMismatch);
  auto* h = reinterpret_cast<OrderingHeader*>(m.base());
  // Acquire pairs with the release in build(), so the kind read next is the one the builder wrote.
  if (shared_word(h->magic).load(kAcquire) != kTag) return err(kMismatch);
  const uint32_t found = shared_word(h->stamp_kind).load(kAcquire);
  // The range is tested before the cast to StampKind: a stored 3 is refused even when no kind was
  // asked.
  if (found > static_cast<uint32_t>(StampKind::Monotonic)) return err(kMismatch);
  if (kind && static_cast<uint32_t>(*kind) != found) return err(kMismatch);
  return OrderingLayer(std::move(m), static_cast<StampKind>(found));
}

Result<OrderingLayer, AdaptiveRingError> OrderingLayer::new_anon(std::optional<StampKind> kind) {
  auto mapped = AnonymousMapping::map(kSize);
  if (!mapped) return err(AdaptiveRingError::from_io_failure(mapped.error()));
  build(mapped->base(), fresh_kind(kind));
  // No check is needed here, as the memory is private and was built just above with the same kind.
  return OrderingLayer(RingBacking(std::move(mapped).value()), fresh_kind(kind));
}

Result<OrderingLayer, AdaptiveRingError> OrderingLayer::create_or_attach_file(std::string_view ring_path,
                                                                             std::optional<StampKind> kind) {
  auto path = ordering_path(ring_path);
  if (!path) return err(path.error());
  return qz::create_or_attach(*path, OrderingLayerKind{kind});
}

Result<OrderingLayer, AdaptiveRingError> OrderingLayer::attach_file(std::string_view ring_path,
                                                                   std::optional<StampKind> kind) {
  auto path = ordering_path(ring_path);
  if (!path) return err(path.error());
  return qz::attach_only(*path, OrderingLayerKind{kind});
}

namespace {

// Over a shared mapping: the caller that claims the tag word builds the
// layer, the others wait for the tag; then the attach check.
Result<OrderingLayer, AdaptiveRingError> claim_or_attach(ShmFile&& shm, std::optional<StampKind> kind) {
  ShmFile mapping = std::move(shm);
  if (mapping.len() < OrderingLayer::kSize) return err(kMismatch);
  auto* h = reinterpret_cast<OrderingHeader*>(mapping.base());
  InitClaim claim = claim_or_wait<uint64_t>(h->magic, OrderingLayer::kClaimed, OrderingLayer::kTag,
                                            [&] { OrderingLayer::build(mapping.base(), fresh_kind(kind)); },
                                            default_wait_bound_ns());
  if (claim == InitClaim::Refused) return err(kMismatch);
  // The builder passes the check too. A caller that lost the claim may have asked for another kind
  // than the winner wrote, and is refused here.
  return OrderingLayer::check(RingBacking(std::move(mapping)), kind);
}

}  // namespace

Result<OrderingLayer, AdaptiveRingError> OrderingLayer::create_or_open_shm(std::string_view ring_name,
                                                                          std::optional<StampKind> kind) {
  // Never owned: the layer outlives every handle, like the ring's other
  // objects.
  auto shm = ShmFile::create_or_open(ordering_object(ring_name), kSize,
                                     ShmFile::CreateOptions{.may_grow = false, .sizes_empty = true});
  if (!shm) return err(shm_open_failure(shm.error()));
  shm->set_owner(false);
  return claim_or_attach(std::move(shm).value(), kind);
}

// Only the object has to exist already. If its tag word is still unclaimed, this caller builds the
// layer just as a creator would.
Result<OrderingLayer, AdaptiveRingError> OrderingLayer::open_shm(std::string_view ring_name,
                                                                std::optional<StampKind> kind) {
  auto shm = ShmFile::open(ordering_object(ring_name), kSize);
  if (!shm) return err(shm_open_failure(shm.error()));
  return claim_or_attach(std::move(shm).value(), kind);
}

std::optional<OrderingMode> OrderingLayer::mode() const noexcept {
  const uint32_t m = shared_word(header().mode).load(kAcquire);
  if (m > static_cast<uint32_t>(OrderingMode::MergeStrict)) return std::nullopt;
  return static_cast<OrderingMode>(m);
}

// A failed exchange reloads `seen`, so both tests run again on the fresh value. Raising 0 to 2
// while a peer stores 1 fails once, sees 1 and tries again; had the peer stored 2, the loop would
// answer 2 without writing.
std::optional<OrderingMode> OrderingLayer::raise_mode(OrderingMode to) noexcept {
  auto word = shared_word(header().mode);
  uint32_t seen = word.load(kAcquire);
  for (;;) {
    if (seen > static_cast<uint32_t>(OrderingMode::MergeStrict)) return std::nullopt;
    if (seen >= static_cast<uint32_t>(to)) return static_cast<OrderingMode>(seen);
    if (word.compare_exchange_weak(seen, static_cast<uint32_t>(to), kAcqRel, kAcquire)) return to;
  }
}

// Nothing is read first, so this can lower the mode and also replaces a word that mode() refuses.
void OrderingLayer::store_mode(OrderingMode m) noexcept {
  shared_word(header().mode).store(static_cast<uint32_t>(m), kRelease);
}

void OrderingLayer::settle(uint32_t p) noexcept {
  ProducerStampSlot& s = slot(p);
  // Issued is read before published: if a send completes in between, published is already at or
  // past `issued` and nothing is written. With issued 7 and published 5, the exchange moves 5 to
  // 7; if the word has left 5 by then, it fails and the newer value stays.
  const uint64_t issued = shared_word(s.issued_stamp).load(kAcquire);
  uint64_t published = shared_word(s.published_stamp).load(kAcquire);
  // Release: pairs with the merge's acquire, as the producer's own store.
  if (published < issued)
    shared_word(s.published_stamp).compare_exchange_strong(published, issued, kRelease, kRelaxed);
}

uint64_t OrderingLayer::inversions() const noexcept {
  return shared_word(header().inversions).load(std::memory_order_relaxed);
}

}  // namespace qz

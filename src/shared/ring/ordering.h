// The ordering layer of a stamped adaptive ring: the stamp kind and the
// ordering mode, the shared counter `counter` stamps come from, the drainer
// lease of the merged receive, and one 64-byte slot per producer id with the
// last stamp it issued and the last it published.
//
//   locale   place                 made by
//   anon     private memory        always fresh
//   file     P.ordering.bin        the region-file road (built once, then
//                                  attached as it is)
//   shm      N_ordering            the caller that claims the tag word
//                                  (0 → 1) builds; the others attach
//
// A layer is never rewritten under live peers: whoever finds one attaches it,
// and a stamp kind asked that differs from the layer's is LayoutMismatch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shared/ring/errors.h"
#include "shared/ring/options.h"
#include "shared/ring/peer_directory.h"
#include "shared/services/backing.h"
#include "shared/services/layout.h"
#include "shared/services/store_hook.h"

namespace qz {

struct OrderingHeader {
  uint64_t magic;
  uint32_t mode;
  uint32_t stamp_kind;
  uint64_t inversions;
  uint64_t stamp_counter;
  uint64_t drainer_token;  // pid << 32 | consumer id; 0 unleased
  uint64_t lease_acked;
  uint64_t lease_requests;
  uint64_t reserved0;
  uint64_t lease_epoch;
  uint8_t reserved1[56];
};
static_assert(sizeof(OrderingHeader) == 128);
static_assert(offsetof(OrderingHeader, mode) == 8);
static_assert(offsetof(OrderingHeader, stamp_kind) == 12);
static_assert(offsetof(OrderingHeader, inversions) == 16);
static_assert(offsetof(OrderingHeader, stamp_counter) == 24);
static_assert(offsetof(OrderingHeader, drainer_token) == 32);
static_assert(offsetof(OrderingHeader, lease_acked) == 40);
static_assert(offsetof(OrderingHeader, lease_requests) == 48);
static_assert(offsetof(OrderingHeader, lease_epoch) == 64);

// One per producer id; each has a single writer, its producer.
struct ProducerStampSlot {
  uint64_t issued_stamp;
  uint64_t published_stamp;
  uint8_t reserved[48];
};
static_assert(sizeof(ProducerStampSlot) == 64);

struct OrderingFile {
  OrderingHeader header;
  ProducerStampSlot slots[kMaxProducerIds];
};
static_assert(sizeof(OrderingFile) == 262272);
static_assert(offsetof(OrderingFile, slots) == 128);

namespace ordering_testing {
// Called in the sending thread after each store a stamped send makes (the
// issued stamp twice, the push, the published stamp): a test stops a
// producer there to see what a stop leaves. Unset, a look costs one relaxed
// load, inline in the send.
inline StoreHook store_hook;
inline void set_store_hook(void (*hook)()) noexcept { store_hook.set(hook); }
inline void stored() noexcept { store_hook.stored(); }
}  // namespace ordering_testing

// Per consumer slot, process-local: what the ordered receive of that
// consumer last saw.
struct alignas(64) OrderedCursor {
  std::atomic<uint64_t> last_stamp{0};
  std::atomic<uint64_t> epoch_seen{~uint64_t{0}};
  std::atomic<uint32_t> last_mode{0};
};
static_assert(sizeof(OrderedCursor) == 64);

class OrderingLayer {
 public:
  static constexpr uint64_t kTag = 0x4F52445200000001;  // ORDR, version 1
  static constexpr uint64_t kClaimed = 1;
  static constexpr uint64_t kSize = sizeof(OrderingFile);
  static constexpr uint32_t kSlots = kMaxProducerIds;
  static constexpr uint32_t kCursors = kMaxConsumerSlots;

  // `kind`: the stamp kind asked, or none (monotonic for a fresh layer, the
  // layer's own for one found).
  static Result<OrderingLayer, AdaptiveRingError> new_anon(std::optional<StampKind> kind);
  // path + ".ordering.bin": built or attached / attached only.
  static Result<OrderingLayer, AdaptiveRingError> create_or_attach_file(std::string_view ring_path,
                                                                       std::optional<StampKind> kind);
  static Result<OrderingLayer, AdaptiveRingError> attach_file(std::string_view ring_path,
                                                             std::optional<StampKind> kind);
  // name + "_ordering": created or opened / opened only.
  static Result<OrderingLayer, AdaptiveRingError> create_or_open_shm(std::string_view ring_name,
                                                                    std::optional<StampKind> kind);
  static Result<OrderingLayer, AdaptiveRingError> open_shm(std::string_view ring_name,
                                                          std::optional<StampKind> kind);

  // The attach check of a mapping: long enough, the tag, a stamp kind of at
  // most 2, and the kind asked when one was. LayoutMismatch otherwise (the
  // mapping is given back).
  static Result<OrderingLayer, AdaptiveRingError> check(RingBacking&& mapping, std::optional<StampKind> kind);
  // Writes a fresh layer over `base`: zeros, the kind, the tag last.
  static void build(uint8_t* base, StampKind kind) noexcept;

  StampKind stamp_kind() const noexcept { return kind_; }
  OrderingHeader& header() const noexcept { return file()->header; }
  // Producer p's slot; p below kSlots.
  ProducerStampSlot& slot(uint32_t p) const noexcept { return file()->slots[p]; }
  // Marks producer p's last issued stamp published, so that no merge waits
  // for it: by a producer that claims the id (a process that died mid-send
  // may have held it) and by a merge that found the process that issued it
  // gone. Only a sighting of `published` is replaced, so a send that
  // published meanwhile keeps its word. p below kSlots.
  void settle(uint32_t p) noexcept;
  OrderedCursor& cursor(uint32_t q) const noexcept { return cursors_[q]; }

  // The mode word; nothing when it holds a value above 2 (a damaged file).
  std::optional<OrderingMode> mode() const noexcept;
  // Raises the mode by compare-and-swap (unordered → anything, by_stamp →
  // strict); never lowers it. Answers the mode the layer holds afterwards,
  // or nothing when the word is damaged.
  std::optional<OrderingMode> raise_mode(OrderingMode to) noexcept;
  // Sets the mode whatever it was (the ring's own mode setters).
  void store_mode(OrderingMode m) noexcept;
  uint64_t inversions() const noexcept;

  const RingBacking& backing() const noexcept { return backing_; }

  OrderingLayer(OrderingLayer&&) noexcept = default;
  OrderingLayer& operator=(OrderingLayer&&) noexcept = default;

 private:
  friend struct OrderingLayerKind;
  OrderingLayer(RingBacking&& backing, StampKind kind);
  OrderingFile* file() const noexcept { return reinterpret_cast<OrderingFile*>(backing_.base()); }

  RingBacking backing_;
  StampKind kind_;
  std::unique_ptr<OrderedCursor[]> cursors_;
};

}  // namespace qz

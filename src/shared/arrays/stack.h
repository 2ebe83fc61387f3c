// The stack: a last-in first-out stack of fixed-size elements in one region
// file, lock-free for any number of pushers and poppers in any processes.
// Nodes come from a fixed pool in the same file; the stack and the free-node
// list are change-counted lists (counted_list.h) over one link array.
//
// File layout (little-endian; 64 + capacity × (element_size + 4) bytes):
//
//   offset  width  field         meaning
//        0  u32    magic         0x41505354 "APST", written last
//        4  u32    capacity      nodes, 1 to 2^32 − 2
//        8  u32    element_size
//       12  4      reserved      zero
//       16  u64    top           head of the stack (counted head)
//       24  u64    free_head     head of the free-node list (counted head)
//       32  u32    high_water    first node never handed out
//       36  4      reserved      zero
//       40  u64    tag           stored and compared, nothing more
//       48  u32    alignment     stored and compared; moves nothing
//       52  12     reserved      zero
//       64  C × u32 links
//   64 + 4C C × element_size     element i at 64 + 4C + i × element_size
//
// A node is untouched (at or past high_water), on the stack, on the free
// list, or held by the one push or pop copying it. A process killed while it
// holds a node loses that node (and a pop's element) and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/refusal.h"
#include "core/result.h"
#include "shared/arrays/counted_list.h"
#include "shared/arrays/errors.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz::arrays {

struct StackHeader {
  uint32_t magic;
  uint32_t capacity;
  uint32_t element_size;
  uint32_t reserved0;
  uint64_t top;
  uint64_t free_head;
  uint32_t high_water;
  uint32_t reserved1;
  uint64_t tag;
  uint32_t alignment;
  uint8_t reserved2[12];
};
static_assert(sizeof(StackHeader) == 64);
static_assert(offsetof(StackHeader, magic) == 0);
static_assert(offsetof(StackHeader, capacity) == 4);
static_assert(offsetof(StackHeader, element_size) == 8);
static_assert(offsetof(StackHeader, top) == 16);
static_assert(offsetof(StackHeader, free_head) == 24);
static_assert(offsetof(StackHeader, high_water) == 32);
static_assert(offsetof(StackHeader, tag) == 40);
static_assert(offsetof(StackHeader, alignment) == 48);

struct StackGeometry {
  uint32_t capacity = 0;
  uint32_t element_size = 0;
  uint64_t alignment = 0;
  uint64_t tag = 0;
  uint64_t length = 0;
};

class SharedStack {
 public:
  static constexpr uint32_t kMagic = 0x41505354;

  // The argument checks of the constructor and of open, in order: capacity
  // 0, the element check (seqlock.h), a capacity of 2^32 − 1 or more.
  static std::optional<Refusal> refuse_arguments(uint64_t capacity, uint64_t element_size, uint64_t alignment);

  // Both run refuse_arguments() first (a refused argument is a fault: the
  // caller checks it). A file length past the signed 64-bit range is
  // IoError(InvalidData); a short or different file LayoutMismatch.
  static Result<SharedStack, StackError> create_or_attach(std::string_view path, uint64_t capacity,
                                                          uint64_t element_size, uint64_t alignment, uint64_t tag);
  static Result<SharedStack, StackError> open(std::string_view path, uint64_t capacity, uint64_t element_size,
                                              uint64_t alignment, uint64_t tag);

  static void layout(const StackGeometry& g, uint8_t* base) noexcept;
  static Result<SharedStack, StackError> attach_check(RegionFile&& file, const StackGeometry& g);

  // Pushes `size` bytes (the rest of the element zeroed): true when pushed,
  // false when every node is in use; LayoutMismatch for an item longer than
  // element_size or a damaged head.
  Result<bool, StackError> push(const uint8_t* data, size_t size);
  // Takes the top element into `out` (element_size bytes); false when empty.
  Result<bool, StackError> pop(uint8_t* out);
  // Copies the top element without taking it; false when empty. The copy
  // is a snapshot a concurrent pop and push may change while it is made.
  Result<bool, StackError> peek(uint8_t* out) const;
  // Nodes reached from the top, at most the capacity.
  uint64_t approx_len() const noexcept;
  bool is_empty() const noexcept;
  Status<StackError> flush() const;

  uint64_t capacity() const noexcept { return g_.capacity; }
  uint64_t element_size() const noexcept { return g_.element_size; }
  const RegionFile& file() const noexcept { return file_; }

 private:
  SharedStack(RegionFile&& file, const StackGeometry& g) noexcept : file_(std::move(file)), g_(g) {}
  StackHeader* header() const noexcept { return reinterpret_cast<StackHeader*>(file_.base()); }
  uint32_t* links() const noexcept { return reinterpret_cast<uint32_t*>(file_.base() + 64); }
  uint8_t* element(uint32_t i) const noexcept {
    return file_.base() + 64 + 4 * static_cast<uint64_t>(g_.capacity) + static_cast<uint64_t>(i) * g_.element_size;
  }
  CountedList stack() const noexcept { return CountedList(&header()->top, links(), g_.capacity); }
  CountedList free_list() const noexcept { return CountedList(&header()->free_head, links(), g_.capacity); }

  RegionFile file_;
  StackGeometry g_;
};

struct SharedStackKind {
  using Handle = SharedStack;
  using Error = StackError;
  static constexpr bool kWarm = false;

  StackGeometry geometry;

  RegionTag tag() const noexcept { return registered_tag(SharedStack::kMagic).region_tag(); }
  uint64_t size() const noexcept { return geometry.length; }
  void init(uint8_t* base) const noexcept { SharedStack::layout(geometry, base); }
  Result<SharedStack, StackError> check(RegionFile&& rf) const {
    return SharedStack::attach_check(std::move(rf), geometry);
  }
};

}  // namespace qz::arrays

#include "binding/families/regions.h"

#include <cstring>
#include <string>

#include "binding/buffer.h"
#include "binding/contexts.h"

namespace qz::py {
namespace {

// ================================================================ Region

constexpr ErrorContext kOpeningTheRegion = opening(noun::kRegion);

// The region-file road may wait up to about 5 seconds on another process's
// marker, so it runs with the interpreter released; the path's bytes belong
// to the str the caller holds for the whole call.
RegionValue make_region(Text path, uint64_t capacity, uint64_t slot_size, uint64_t alignment, uint64_t tag) {
  auto made = without_interpreter([&] {
    return SharedRegion::create_or_attach(path.utf8, capacity, {slot_size, alignment, tag});
  });
  if (!made) throw to_os_error(kOpeningTheRegion, made.error());
  SharedRegion region = std::move(made).value();
  // After the attach check both slots exist; the buffer spans from the first
  // slot's start to the last one's end.
  auto first = region.slot(0);
  if (!first) throw to_os_error(ctx::kAddressingTheFirstSlot, first.error());
  auto last = region.slot(capacity - 1);
  if (!last) throw to_os_error(ctx::kAddressingTheLastSlot, last.error());
  const uint64_t len = static_cast<uint64_t>(last.value() - first.value()) + region.slot_size();
  return RegionValue{std::move(region), len, 0};
}

uint8_t* slot_or_raise(const SharedRegion& region, uint32_t index, const ErrorContext& context) {
  auto at = region.slot(index);
  if (!at) throw to_os_error(context, at.error());
  return at.value();
}

void require_slot_size(const SharedRegion& region, const Bytes& value, const ErrorContext& context) {
  if (value.size != region.slot_size()) throw to_os_error(context, RegionError(RegionError::PayloadTooLarge));
}

PyObject* get(RegionValue& v, uint32_t index) {
  const uint8_t* at = slot_or_raise(v.region, index, ctx::kReadingASlot);
  return bytes_object(at, v.region.slot_size());
}

void set(RegionValue& v, uint32_t index, Bytes value) {
  uint8_t* at = slot_or_raise(v.region, index, ctx::kWritingASlot);
  require_slot_size(v.region, value, ctx::kWritingASlot);
  std::memcpy(at, value.data, value.size);
}

uint64_t allocate(RegionValue& v, Bytes value) {
  require_slot_size(v.region, value, ctx::kAllocatingASlot);
  auto taken = v.region.allocate();
  if (!taken) throw to_os_error(ctx::kAllocatingASlot, taken.error());
  std::memcpy(v.region.slot_at(taken.value()), value.data, value.size);
  return taken.value();
}

uint64_t live_count(RegionValue& v) { return v.region.live_count(); }
uint64_t capacity(RegionValue& v) { return v.region.slot_count(); }

std::string describe_region(RegionValue& v) {
  return "<quenzal.Region capacity=" + std::to_string(v.region.slot_count()) +
         " slot_size=" + std::to_string(v.region.slot_size()) + " bytes=" + std::to_string(v.buffer_len) + ">";
}

BufferSpan request_buffer(RegionValue& v) {
  auto first = v.region.slot(0);
  if (!first) throw to_os_error(ctx::kAddressingTheFirstSlot, first.error());
  ++v.exports;
  return {first.value(), v.buffer_len};
}

void release_buffer(RegionValue& v) {
  if (v.exports > 0) --v.exports;
}

}  // namespace

using R = RegionClass;

ClassRecord RegionClass::record = RegionClass::declare({
    .constructor = constructor<R,
        "Region(path, capacity, slot_size, alignment=1, tag=0)\n--\n\n"
        "A fixed pool of `capacity` slots of `slot_size` bytes in a file that every\n"
        "process naming the same path maps; creates the file if no process has,\n"
        "else attaches to it (the geometry and `tag` must be the file's).\n\n"
        "memoryview(region) is a view over the mapped slots themselves: readers such\n"
        "as numpy see them in place, with no copy and no call per element. Slots have\n"
        "no protocol of their own: keeping writers of one slot apart is the caller's\n"
        "affair.",
        &make_region>(),
    .methods = {
        method<R, "get($self, index)\n--\n\n"
                  "A copy of the whole of slot `index`, allocated or not.", &get>(),
        method<R, "set($self, index, value)\n--\n\n"
                  "Copies `value` (bytes of exactly the slot size) over slot `index`.", &set>(),
        method<R, "allocate($self, value)\n--\n\n"
                  "Takes a slot from the pool, copies `value` (bytes of exactly the slot size)\n"
                  "into it and answers its index.", &allocate>(),
        enter<R>(),
        exit_false<R>(),
    },
    .attributes = {getter<R, "capacity", &capacity>("The slot count.")},
    .slots = {
        repr<R, &describe_region>(),
        length<R, &live_count>(),
        buffer_request<R, &request_buffer>(),
        buffer_release<R, &release_buffer>(),
    },
});

}  // namespace qz::py

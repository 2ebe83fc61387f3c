// The Python classes of the fixed rings.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/class.h"
#include "shared/spsc/spsc_ring.h"

namespace qz::py {

// The producer's and consumer's calls of an SPSC ring, shared by SpscRing
// and the classes that hand rings out as ends. Pop forms take anything that
// pops whole 64-byte slots: a ring, or a reader over several.
namespace spsc_ops {

bool push(SpscRing& ring, Bytes item);
uint64_t push_many(SpscRing& ring, std::vector<ByteString> items);
uint64_t push_buffer(SpscRing& ring, Bytes data, uint64_t item_len);

template <class Source>
PyObject* pop(Source& source) {
  uint8_t slot[SpscRing::kSlotSize];
  if (!source.pop(slot)) return Py_NewRef(Py_None);
  return bytes_object(slot, sizeof slot);
}

// Up to `max_items` items; the list grows as they come, so a huge count
// reserves nothing.
template <class Source>
PyObject* pop_many(Source& source, uint64_t max_items) {
  Ref list = Ref::steal(made(PyList_New(0)));
  uint8_t slot[SpscRing::kSlotSize];
  for (uint64_t i = 0; i < max_items && source.pop(slot); ++i) {
    Ref item = Ref::steal(bytes_object(slot, sizeof slot));
    if (PyList_Append(list.get(), item.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
  }
  return list.release();
}

}  // namespace spsc_ops

struct SpscRingClass : Class<SpscRingClass, SpscRing> {
  static constexpr std::string_view kName = "SpscRing";
  static ClassRecord record;
};

}  // namespace qz::py

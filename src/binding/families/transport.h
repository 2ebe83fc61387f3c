// What the message transports' front doors share: their error as the
// exception they raise, their path and time-out arguments, and the items of
// a bulk send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "platform/platform.h"
#include "shared/transport/errors.h"

namespace qz::py {

// PayloadTooLarge: ValueError "{context}: the item does not fit a slot";
// every other variant: OSError "{context}: {printed form}".
inline PendingError to_py_err(const ErrorContext& context, const TransportError& error) {
  if (error.code == TransportError::Code::PayloadTooLarge) {
    std::string text;
    context.append_to(text);
    text += ": the item does not fit a slot";
    return value_error(std::move(text));
  }
  return to_os_error(context, error);
}

// A str or a path object, as the file system spells it.
std::string transport_path(PyObject* path);

// A deadline `timeout` seconds from now; None is no deadline. A negative
// time-out is ValueError, one past the clock's range OverflowError.
std::optional<platform::MonoTime> deadline_of(std::optional<double> timeout);

// The items of a bulk send. A list or tuple of bytes objects is read in
// place from a tuple snapshot of it (no copy per item); anything else goes
// through the general byte-string conversion and its refusals.
struct ItemBatch {
  Ref snapshot;
  std::vector<ByteString> copied;

  size_t size() const {
    return snapshot ? static_cast<size_t>(PyTuple_GET_SIZE(snapshot.get())) : copied.size();
  }
  std::pair<const uint8_t*, size_t> item(size_t i) const {
    if (!snapshot) return {reinterpret_cast<const uint8_t*>(copied[i].bytes.data()), copied[i].bytes.size()};
    PyObject* b = PyTuple_GET_ITEM(snapshot.get(), static_cast<Py_ssize_t>(i));
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b)), static_cast<size_t>(PyBytes_GET_SIZE(b))};
  }
};

ItemBatch to_item_batch(PyObject* o);

// Item i of the batch, for the checks of binding/families/batch.h.
inline std::pair<const uint8_t*, size_t> batch_item(const ItemBatch& items, size_t i) { return items.item(i); }

template <>
struct Arg<ItemBatch> {
  static ItemBatch convert(PyObject* o) { return to_item_batch(o); }
};

}  // namespace qz::py

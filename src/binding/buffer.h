// The buffer protocol for a class whose value exposes bytes in place: two
// entries of the class table's special operations.
//
//   .slots = {buffer_request<RegionClass, &request>(),
//             buffer_release<RegionClass, &release>(), ...}
//
// `request(value)` answers the span to expose (and counts the export), or
// throws; `release(value)` undoes the count. Both run under the object's
// exclusive borrow, so a request while another call is inside the object
// fails with RuntimeError "Already borrowed".
//
// The view is one-dimensional unsigned bytes: item size 1, no shape, strides
// or sub-offsets (a consumer that wants them gets the defaults the
// interpreter derives from the length), format "B" only when the requester
// asks for a format, writable only when the requester asks for a writable
// buffer. It holds a strong reference to the object, so the bytes stay
// mapped while any view lives.
#pragma once

#include <cstdint>

#include "binding/class.h"

namespace qz::py {

struct BufferSpan {
  uint8_t* data = nullptr;
  uint64_t len = 0;
};

template <class C, auto Fn>
PyType_Slot buffer_request() {
  getbufferproc entry = [](PyObject* self, Py_buffer* view, int flags) noexcept -> int {
    return guarded<int>(-1, [&] {
      call_detail::Taken<C, Borrow::Exclusive> taken(self);
      if (view == nullptr) throw value_error("a buffer request with no view");
      const BufferSpan span = Fn(C::value(self));
      QZ_ASSERT(span.len <= static_cast<uint64_t>(PY_SSIZE_T_MAX));
      view->buf = span.data;
      view->obj = Py_NewRef(self);
      view->len = static_cast<Py_ssize_t>(span.len);
      view->itemsize = 1;
      view->readonly = (flags & PyBUF_WRITABLE) == PyBUF_WRITABLE ? 0 : 1;
      view->ndim = 1;
      view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("B") : nullptr;
      view->shape = nullptr;
      view->strides = nullptr;
      view->suboffsets = nullptr;
      view->internal = nullptr;
      return 0;
    });
  };
  return {Py_bf_getbuffer, reinterpret_cast<void*>(entry)};
}

// A release that cannot take the object is written as unraisable, naming the
// object, and changes nothing.
template <class C, auto Fn>
PyType_Slot buffer_release() {
  releasebufferproc entry = [](PyObject* self, Py_buffer*) noexcept {
    guarded<int>(0, [&] {
      try {
        call_detail::Taken<C, Borrow::Exclusive> taken(self);
        Fn(C::value(self));
      } catch (const PendingError& e) {
        e.restore();
        PyErr_WriteUnraisable(self);
      }
      return 0;
    });
  };
  return {Py_bf_releasebuffer, reinterpret_cast<void*>(entry)};
}

}  // namespace qz::py

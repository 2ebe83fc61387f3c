// Single and bulk item calls of the classes built on adaptive rings (Ring,
// LocaleRing, CapacityRing): one place for what Full and Empty mean to a
// caller and for what a bulk call answers when it fails half way.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "binding/contexts.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/families/batch.h"
#include "binding/py.h"
#include "binding/to_python.h"
#include "core/result.h"
#include "shared/ring/adaptive_ring.h"

namespace qz::py {

[[noreturn]] inline void raise_foreign_consumer(uint64_t consumer) {
  throw value_error("consumer " + std::to_string(consumer) + " is not registered to this process");
}

// Raises the error of a send by `producer` on `ring`. The rings refuse a
// producer id no process registered, and one another process holds (a
// forked child's copy names its parent's ids), as PayloadTooLarge (their
// error enumeration has no word of its own for it, and gains none), so those
// refusals are named here as ValueError: "producer {} is not registered on
// this ring" and "producer {} is not registered to this process". The ring
// is asked only once a send came back PayloadTooLarge, and looks at the
// directory its send looked at: a producer this process registered before
// the send is never refused here, and a payload too long for it keeps its
// own error.
template <class E, class Ring>
[[noreturn]] void raise_send_error(const E& e, const ErrorContext& context, Ring& ring, uint64_t producer) {
  if (e.code == E::PayloadTooLarge) {
    if (!ring.producer_registered(producer))
      throw value_error("producer " + std::to_string(producer) + " is not registered on this ring");
    if (!ring.producer_held_here(producer))
      throw value_error("producer " + std::to_string(producer) + " is not registered to this process");
  }
  throw to_os_error(context, e);
}

// Raises, for a receive by `consumer` on `ring` that came back with `e`, the
// refusal of a consumer id another process holds (a forked child's copy
// names its parent's), which the rings answer as PayloadTooLarge with
// nothing taken: ValueError "consumer {} is not registered to this process".
// Any other answer is left to the caller.
template <class E, class Ring>
void name_receive_refusal(const E& e, Ring& ring, uint64_t consumer) {
  if (e.code == E::PayloadTooLarge && ring.consumer_held_elsewhere(consumer)) raise_foreign_consumer(consumer);
}

// A receive on `ring` by `consumer` through `recv(slot, size)`, with a
// refusal of another process's consumer id raised by name.
template <class Ring, class Recv>
auto named_receive(Ring& ring, uint64_t consumer, Recv&& recv) {
  return [&ring, consumer, &recv](uint8_t* slot, size_t size) {
    auto got = recv(slot, size);
    if (!got) name_receive_refusal(got.error(), ring, consumer);
    return got;
  };
}

// True when the item went in, false on Full; any other error raises (see
// raise_send_error).
template <class E, class Ring>
bool sent_or_full(const Status<E>& s, const ErrorContext& context, Ring& ring, uint64_t producer) {
  if (s) return true;
  if (s.error().code == E::Full) return false;
  raise_send_error(s.error(), context, ring, producer);
}

// Checks every item of a batch of sends by `producer` before the first goes
// in: an item longer than the ring's slot takes (56 bytes on a stamped ring,
// which keeps 8 of the 64 for the stamp) raises what its own send would.
template <class Ring>
void check_sends(const std::vector<ByteString>& items, Ring& ring, uint64_t producer) {
  const size_t longest = ring.stamped() ? AdaptiveRing::kStampedPayload : AdaptiveRing::kSlotSize;
  check_lengths(items, longest, [&](size_t) {
    using E = AdaptiveRingError;
    raise_send_error(E(E::PayloadTooLarge), ctx::kSending, ring, producer);
  });
}

// Sends each item with `send(data, size)` (true: it went in) until one does
// not go in; answers how many went.
template <class Send>
uint64_t send_each(const std::vector<ByteString>& items, Send&& send) {
  uint64_t count = 0;
  for (const ByteString& item : items) {
    if (!send(reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size())) break;
    ++count;
  }
  return count;
}

// One item from `recv(slot, size)` (a Result of the length or an error
// with Empty) as bytes, or None when there is none.
template <size_t kSlot, class Recv>
PyObject* recv_one(const ErrorContext& context, Recv&& recv) {
  uint8_t slot[kSlot];
  auto n = recv(slot, sizeof slot);
  using E = std::remove_cvref_t<decltype(n.error())>;
  if (n) return bytes_object(slot, *n);
  if (n.error().code == E::Empty) return Py_NewRef(Py_None);
  throw to_os_error(context, n.error());
}

// Up to `max_items` items as a list. An error after some items were taken
// answers those items: they are out of the ring and would be lost to the
// caller otherwise. The next call meets the error again.
template <size_t kSlot, class Recv>
PyObject* recv_list(uint64_t max_items, const ErrorContext& context, Recv&& recv) {
  Ref list = Ref::steal(made(PyList_New(0)));
  uint8_t slot[kSlot];
  for (uint64_t i = 0; i < max_items; ++i) {
    auto n = recv(slot, sizeof slot);
    using E = std::remove_cvref_t<decltype(n.error())>;
    if (!n) {
      if (n.error().code == E::Empty || i > 0) break;
      throw to_os_error(context, n.error());
    }
    Ref item = Ref::steal(bytes_object(slot, *n));
    if (PyList_Append(list.get(), item.get()) < 0) fault_from_interpreter_error("could not grow the list of items");
  }
  return list.release();
}

}  // namespace qz::py

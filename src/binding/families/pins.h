// What the pin classes of the versioned structures share: the pin's value
// (the owner's Python object, which keeps its files mapped, the pin slot, the
// epoch, whether it is still held) and the routines every pin answers the
// same way. Dropping a pin still held gives it back, on whichever thread the
// drop happens.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "binding/class.h"
#include "binding/errors.h"
#include "binding/py.h"

namespace qz::py {

// `Owner` is the class of the object the pin was taken from; its value has
// unpin(slot).
template <class Owner>
struct HeldPin {
  Ref owner;
  uint64_t slot = 0;
  uint64_t epoch = 0;
  bool held = false;

  HeldPin(Ref o, uint64_t s, uint64_t e) noexcept : owner(std::move(o)), slot(s), epoch(e), held(true) {}
  HeldPin(HeldPin&& o) noexcept
      : owner(std::move(o.owner)), slot(o.slot), epoch(o.epoch), held(std::exchange(o.held, false)) {}
  HeldPin& operator=(HeldPin&&) = delete;
  ~HeldPin() { release(); }

  void release() noexcept {
    if (std::exchange(held, false)) Owner::value(owner.get()).unpin(slot);
  }
  typename Owner::Value& source() const noexcept { return Owner::value(owner.get()); }
};

namespace pins {

template <class P>
const P& held_or_raise(const P& p) {
  if (!p.held) throw value_error("this pin has been given back");
  return p;
}

template <class P>
void release(P& p) {
  p.release();
}

template <class P>
bool exit(P& p, VarArgs) {
  p.release();
  return false;
}

template <class P>
bool held(P& p) {
  return p.held;
}

template <class P>
uint64_t epoch(P& p) {
  return held_or_raise(p).epoch;
}

// "<quenzal.{name} at epoch {}>" while held, "<quenzal.{name} given back>" after.
template <class PinClass>
std::string describe(typename PinClass::Value& p) {
  const std::string name = "<quenzal." + std::string(PinClass::kName);
  if (!p.held) return name + " given back>";
  return name + " at epoch " + std::to_string(p.epoch) + ">";
}

}  // namespace pins

}  // namespace qz::py

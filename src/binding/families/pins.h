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
#include "shared/services/taken_here.h"

namespace qz::py {

// Whether a pin or a lane claim is held, for the process asking. A forked
// child's copy of the object holds nothing: it answers as given back, and
// giving it back there changes no shared word, since the slot is still its
// parent's.
class HeldHere {
 public:
  HeldHere() noexcept = default;
  HeldHere(HeldHere&& o) noexcept : held_(std::exchange(o.held_, false)), taken_(o.taken_) {}
  HeldHere& operator=(HeldHere&&) = delete;

  bool held() const noexcept { return held_ && taken_.here(); }
  // Marks it given back; true when the caller is to give the shared slot
  // back (it was held, by this process).
  bool give_back() noexcept { return std::exchange(held_, false) && taken_.here(); }

 private:
  bool held_ = true;
  TakenHere taken_;
};

// `Owner` is the class of the object the pin was taken from; its value has
// unpin(slot).
template <class Owner>
struct HeldPin {
  Ref owner;
  uint64_t slot = 0;
  uint64_t epoch = 0;
  HeldHere holding;

  HeldPin(Ref o, uint64_t s, uint64_t e) noexcept : owner(std::move(o)), slot(s), epoch(e) {}
  HeldPin(HeldPin&& o) noexcept = default;
  HeldPin& operator=(HeldPin&&) = delete;
  ~HeldPin() { release(); }

  bool held() const noexcept { return holding.held(); }
  void release() noexcept {
    if (holding.give_back()) Owner::value(owner.get()).unpin(slot);
  }
  typename Owner::Value& source() const noexcept { return Owner::value(owner.get()); }
};

namespace pins {

template <class P>
const P& held_or_raise(const P& p) {
  if (!p.held()) throw value_error("this pin has been given back");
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
  return p.held();
}

template <class P>
uint64_t epoch(P& p) {
  return held_or_raise(p).epoch;
}

// "<quenzal.{name} at epoch {}>" while held, "<quenzal.{name} given back>" after.
template <class PinClass>
std::string describe(typename PinClass::Value& p) {
  const std::string name = "<quenzal." + std::string(PinClass::kName);
  if (!p.held()) return name + " given back>";
  return name + " at epoch " + std::to_string(p.epoch) + ">";
}

}  // namespace pins

}  // namespace qz::py

// The Python class of the locale ring.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "binding/class.h"
#include "shared/locale_ring/locale_ring.h"
#include "shared/locale_ring/scanner.h"

namespace qz::py {

// What a LocaleRing object holds: the process's composite for its path,
// which other objects on the path share, its tag among the composite's
// holders of ids, and a managed ring's scanner. The drop stops and joins the
// scanner, gives back the ids registered through this object, then gives
// the composite back (the last holder removes the ring's files), all with
// the interpreter released.
struct LocaleRingObject {
  std::shared_ptr<LocaleAdaptiveRing> ring;
  std::unique_ptr<LocaleSidecar> scanner;
  uint32_t holder = 0;

  LocaleRingObject(std::shared_ptr<LocaleAdaptiveRing> r, std::unique_ptr<LocaleSidecar> s)
      : ring(std::move(r)), scanner(std::move(s)), holder(ring->new_holder()) {}
  LocaleRingObject(LocaleRingObject&& o) noexcept
      : ring(std::move(o.ring)), scanner(std::move(o.scanner)), holder(std::exchange(o.holder, 0)) {}
  LocaleRingObject& operator=(LocaleRingObject&&) = delete;
  ~LocaleRingObject();
};

struct LocaleRingClass : Class<LocaleRingClass, LocaleRingObject> {
  static constexpr std::string_view kName = "LocaleRing";
  static ClassRecord record;
};

}  // namespace qz::py

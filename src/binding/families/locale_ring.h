// The Python class of the locale ring.
#pragma once

#include <memory>
#include <string_view>

#include "binding/class.h"
#include "shared/locale_ring/locale_ring.h"
#include "shared/locale_ring/scanner.h"

namespace qz::py {

// What a LocaleRing object holds: the process's composite for its path,
// which other objects on the path share, and a managed ring's scanner. The
// drop stops and joins the scanner, then gives the composite back (the last
// holder removes the ring's files), both with the interpreter released.
struct LocaleRingObject {
  std::shared_ptr<LocaleAdaptiveRing> ring;
  std::unique_ptr<LocaleSidecar> scanner;

  LocaleRingObject(std::shared_ptr<LocaleAdaptiveRing> r, std::unique_ptr<LocaleSidecar> s)
      : ring(std::move(r)), scanner(std::move(s)) {}
  LocaleRingObject(LocaleRingObject&&) noexcept = default;
  LocaleRingObject& operator=(LocaleRingObject&&) noexcept = default;
  ~LocaleRingObject();
};

struct LocaleRingClass : Class<LocaleRingClass, LocaleRingObject> {
  static constexpr std::string_view kName = "LocaleRing";
  static ClassRecord record;
};

}  // namespace qz::py

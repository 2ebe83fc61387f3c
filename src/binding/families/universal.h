// The Python class of the universal set: Universal.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/universal/universal.h"

namespace qz::py {

struct UniversalClass : Class<UniversalClass, Universal> {
  static constexpr std::string_view kName = "Universal";
  static ClassRecord record;
};

}  // namespace qz::py

// The environment variables that turn debug lines and test switches on.
#pragma once

#include "core/utf8.h"
#include "platform/machine.h"

namespace qz {

// True when the variable is set to valid UTF-8 text, the empty value
// included; false when it is unset, not UTF-8, or there is no memory to
// read it.
inline bool environment_text_set(const char* name) noexcept {
  try {
    const auto value = platform::environment(name);
    return value && utf8::valid(*value);
  } catch (...) {
    return false;
  }
}

}  // namespace qz

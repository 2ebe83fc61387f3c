// The message transports' error as the exception their front doors raise.
#pragma once

#include <string>

#include "binding/errors.h"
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

}  // namespace qz::py

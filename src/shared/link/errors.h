// The errors of the link's coding layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace qz::link {

// The Reed-Solomon coder's error, printed as its variant name.
enum class FecError : uint8_t { BadParams = 0, TooFewShards = 1, BadShardLen = 2 };

constexpr std::string_view fec_error_name(FecError e) noexcept {
  switch (e) {
    case FecError::BadParams: return "BadParams";
    case FecError::TooFewShards: return "TooFewShards";
    case FecError::BadShardLen: return "BadShardLen";
  }
  return "BadParams";
}

}  // namespace qz::link

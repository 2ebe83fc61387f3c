// One item of a sketch's bulk call: bytes the caller keeps alive for the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz {

struct ItemView {
  const uint8_t* data;
  size_t size;
};

// Adds `n` to a shared counter, stopping at 2^64 - 1 instead of wrapping.
// Acquire-release, like the fetch-and-add it stands for.
uint64_t saturating_add(uint64_t& word, uint64_t n) noexcept;

}  // namespace qz

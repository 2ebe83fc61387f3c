// UTF-8 text read from outside (environment values, record files, names
// and texts stored in shared memory): code points, strict validity (no
// overlong forms, surrogates or code points past U+10FFFF) and Unicode
// white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz::utf8 {

// One code point of well-formed UTF-8 at s[i]: its value and length, or a
// length of 0 when the bytes there are not UTF-8.
struct CodePoint {
  uint32_t value = 0;
  size_t length = 0;
};

inline CodePoint decode(std::string_view s, size_t i) noexcept {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = 0;
  uint32_t v = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) n = 2, v = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, v = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, v = b0 & 0x07, min = 0x10000;
  else return {};
  if (i + n > s.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    v = (v << 6) | (b & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {};
  return {v, n};
}

inline bool valid(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode(s, i);
    if (c.length == 0) return false;
    i += c.length;
  }
  return true;
}

// Unicode's White_Space property.
inline bool white_space(uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace qz::utf8

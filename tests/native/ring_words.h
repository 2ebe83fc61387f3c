// Words through a ring in tests: any ring with `send(producer, data, n)`
// answering a status whose error has Full, and `recv(consumer, out, n)`
// answering a length or an error with Empty. Any other error fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "shared/services/printed_form.h"

namespace qz::testing {

template <class R>
bool send_word(R& r, uint64_t producer, uint64_t v) {
  auto s = r.send(producer, reinterpret_cast<const uint8_t*>(&v), sizeof v);
  using E = std::remove_cvref_t<decltype(s.error())>;
  if (!s && s.error().code != E::Full) ADD_FAILURE() << printed_form(s.error());
  return s.ok();
}

template <class R>
std::optional<uint64_t> recv_word(R& r, uint64_t consumer) {
  uint8_t out[64];
  auto got = r.recv(consumer, out, sizeof out);
  using E = std::remove_cvref_t<decltype(got.error())>;
  if (!got) {
    if (got.error().code != E::Empty) ADD_FAILURE() << printed_form(got.error());
    return std::nullopt;
  }
  uint64_t v = 0;
  std::memcpy(&v, out, sizeof v);
  return v;
}

}  // namespace qz::testing

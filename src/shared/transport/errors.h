// TransportError: the one error of the message-transport front doors, whatever
// store lies beneath them, with its printed form. Built here as far as the
// work queue needs it: the store-independent variants; the hash map's
// variant joins with the transports that run on a map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/deque/errors.h"

namespace qz {

enum class TransportErrorKind : uint8_t { Full, Empty, PayloadTooLarge, OutBufferTooSmall, Other };
std::string_view transport_kind_name(TransportErrorKind kind) noexcept;

// The variants of the work-stealing deque.
enum class DequeKind : uint8_t { ChaseLev, Khpd, Loh, Urd, Khl };

// The kind of store a transport runs on; prints as SharedRing,
// SharedDeque(ChaseLev) or SharedHashMap.
struct TransportFamily {
  enum class Store : uint8_t { SharedRing, SharedDeque, SharedHashMap };
  Store store = Store::SharedRing;
  DequeKind deque = DequeKind::ChaseLev;

  static TransportFamily shared_deque(DequeKind kind) noexcept { return {Store::SharedDeque, kind}; }
  std::string debug_form() const;
  bool operator==(const TransportFamily&) const = default;
};

struct TransportError {
  enum class Code : uint8_t { Transport, Marshal, Io, WrongFamily, PayloadTooLarge, Timeout };
  Code code = Code::Transport;
  TransportErrorKind kind = TransportErrorKind::Other;
  MarshalError marshal{};
  std::string text;              // Io: the error's own text
  std::string_view wanted;       // WrongFamily
  TransportFamily got{};         // WrongFamily

  static TransportError transport(TransportErrorKind k) {
    TransportError e;
    e.kind = k;
    return e;
  }
  static TransportError other() { return transport(TransportErrorKind::Other); }

  // "transport: Other", "marshal: ShortBuffer { expected: 56, got: 3 }",
  // "io: {text}", "wrong family: wanted {}, got {}",
  // "payload too large for transport", "blocking op timed out".
  std::string display() const;
};

}  // namespace qz

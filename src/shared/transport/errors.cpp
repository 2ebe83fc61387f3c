#include "shared/transport/errors.h"

namespace qz {

std::string_view transport_kind_name(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Full: return "Full";
    case TransportErrorKind::Empty: return "Empty";
    case TransportErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case TransportErrorKind::OutBufferTooSmall: return "OutBufferTooSmall";
    case TransportErrorKind::Other: return "Other";
  }
  return "Other";
}

namespace {

std::string_view deque_kind_name(DequeKind kind) noexcept {
  switch (kind) {
    case DequeKind::ChaseLev: return "ChaseLev";
    case DequeKind::Khpd: return "Khpd";
    case DequeKind::Loh: return "Loh";
    case DequeKind::Urd: return "Urd";
    case DequeKind::Khl: return "Khl";
  }
  return "ChaseLev";
}

}  // namespace

std::string TransportFamily::debug_form() const {
  switch (store) {
    case Store::SharedRing: return "SharedRing";
    case Store::SharedDeque: return "SharedDeque(" + std::string(deque_kind_name(deque)) + ")";
    case Store::SharedHashMap: return "SharedHashMap";
  }
  return {};
}

std::string TransportError::display() const {
  switch (code) {
    case Code::Transport: return "transport: " + std::string(transport_kind_name(kind));
    case Code::Marshal: {
      std::string out = "marshal: ";
      marshal.print(out);
      return out;
    }
    case Code::Io: return "io: " + text;
    case Code::WrongFamily: return "wrong family: wanted " + std::string(wanted) + ", got " + got.debug_form();
    case Code::PayloadTooLarge: return "payload too large for transport";
    case Code::Timeout: return "blocking op timed out";
  }
  return {};
}

}  // namespace qz

/*
 * Builds, prints and compares the error values of the transport layer, and turns ring and waker
 * errors into them. A TransportError is a tagged record: `code` says which of the other fields
 * count. Each factory starts from a default value and sets the code with that code's fields;
 * printing and equality switch on the code and read no field belonging to another. A new code
 * therefore needs a factory, a print case and, if it carries data, an equality case.
 */
#include "shared/transport/errors.h"

#include "shared/services/printed_form.h"

namespace qz {

std::string_view transport_kind_name(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::Full: return "Full";
    case TransportErrorKind::Empty: return "Empty";
    case TransportErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case TransportErrorKind::OutBufferTooSmall: return "OutBufferTooSmall";
    case TransportErrorKind::Other: return "Other";
    case TransportErrorKind::StaleBacklog: return "StaleBacklog";
    case TransportErrorKind::LayoutMismatch: return "LayoutMismatch";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers that check
  // enum switches can report a missing case.
  return "Other";
}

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

// Appends to `out` without clearing it, so TransportError::print can embed it in a longer message.
// `deque` is read only for SharedDeque: with Loh the result is "SharedDeque(Loh)".
void TransportFamily::print(std::string& out) const {
  switch (store) {
    case Store::SharedRing: out += "SharedRing"; return;
    case Store::SharedDeque:
      out += "SharedDeque(";
      out += deque_kind_name(deque);
      out += ')';
      return;
    case Store::SharedHashMap: out += "SharedHashMap"; return;
  }
}

std::string TransportFamily::debug_form() const {
  std::string out;
  print(out);
  return out;
}

TransportError TransportError::transport(TransportErrorKind k) {
  TransportError e;
  e.code = Code::Transport;
  e.kind = k;
  return e;
}

TransportError TransportError::of_marshal(MarshalError m) {
  TransportError e;
  e.code = Code::Marshal;
  e.marshal = m;
  return e;
}

// The text is rendered here, so the error does not need `failure` afterwards.
TransportError TransportError::io(const IoFailure& failure) {
  TransportError e;
  e.code = Code::Io;
  e.io_kind = failure.kind();
  e.text = failure.display();
  return e;
}

TransportError TransportError::of_map(HashMapError m) {
  TransportError e;
  e.code = Code::Map;
  e.map = m;
  return e;
}

TransportError TransportError::wrong_family(std::string_view wanted, TransportFamily got) {
  TransportError e;
  e.code = Code::WrongFamily;
  e.wanted = wanted;
  e.got = got;
  return e;
}

// Distinct from transport(TransportErrorKind::PayloadTooLarge), which from_ring yields: the two
// differ in code, so they compare unequal and print differently.
TransportError TransportError::payload_too_large() {
  TransportError e;
  e.code = Code::PayloadTooLarge;
  return e;
}

TransportError TransportError::timeout() {
  TransportError e;
  e.code = Code::Timeout;
  return e;
}

TransportError TransportError::from_ring(const AdaptiveRingError& r) {
  switch (r.code) {
    case AdaptiveRingError::Full: return transport(TransportErrorKind::Full);
    case AdaptiveRingError::Empty: return transport(TransportErrorKind::Empty);
    case AdaptiveRingError::PayloadTooLarge: return transport(TransportErrorKind::PayloadTooLarge);
    case AdaptiveRingError::LayoutMismatch: return transport(TransportErrorKind::LayoutMismatch);
    // Every other ring code collapses to Other, and nothing else of `r` is kept.
    default: return transport(TransportErrorKind::Other);
  }
}

TransportError TransportError::from_waker(const WakerError& w) {
  // Only the kind crosses over; the text is whatever a kind-only failure displays.
  if (w.code == WakerError::IoError) return io(IoFailure::kind_only(w.kind));
  if (w.code == WakerError::LayoutMismatch) return transport(TransportErrorKind::LayoutMismatch);
  return transport(TransportErrorKind::Other);
}

void TransportError::print(std::string& out) const {
  switch (code) {
    case Code::Transport:
      out += "transport: ";
      out += transport_kind_name(kind);
      return;
    case Code::Marshal:
      out += "marshal: ";
      marshal.print(out);
      return;
    case Code::Io:
      out += "io: ";
      out += text;
      return;
    case Code::Map:
      out += "map: ";
      map.print(out);
      return;
    case Code::WrongFamily:
      out += "wrong family: wanted ";
      out += wanted;
      out += ", got ";
      got.print(out);
      return;
    case Code::PayloadTooLarge: out += "payload too large for transport"; return;
    case Code::Timeout: out += "blocking op timed out"; return;
  }
}

std::string TransportError::display() const {
  std::string out;
  print(out);
  return out;
}

bool TransportError::operator==(const TransportError& o) const {
  if (code != o.code) return false;
  switch (code) {
    case Code::Transport: return kind == o.kind;
    case Code::Marshal: return marshal == o.marshal;
    // Two failures of the same kind with different texts are unequal.
    case Code::Io: return io_kind == o.io_kind && text == o.text;
    case Code::Map: return map == o.map;
    case Code::WrongFamily: return wanted == o.wanted && got == o.got;
    // PayloadTooLarge and Timeout carry no data, so equal codes suffice. A new code with fields
    // but no case here would ignore them.
    default: return true;
  }
}

}  // namespace qz

// The one error of the message transports (the channel, the adaptive queue,
// the work queue and the key/value map): the failure of whatever store lies
// underneath, in one shape with one printed form.
//
//   variant          payload                        printed form
//   Transport        a TransportErrorKind           transport: Full
//   Marshal          a MarshalError                 marshal: ShortBuffer { expected: 56, got: 16 }
//   Io               an I/O failure                 io: entity not found
//   Map              a HashMapError                 map: IoError(NotFound)
//   WrongFamily      wanted text, got a family      wrong family: wanted SharedRing or SharedDeque, got SharedHashMap
//   PayloadTooLarge  none                           payload too large for transport
//   Timeout          none                           blocking op timed out
//
// Transport(Empty) is how receivers say "nothing there"; their callers
// answer None for it and never raise it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/deque/errors.h"
#include "shared/hash_map/errors.h"
#include "shared/ring/errors.h"
#include "shared/services/family_errors.h"
#include "shared/services/io_failure.h"
#include "shared/waits/errors.h"

namespace qz {

// StaleBacklog: an adaptive queue's move refused while the store it would
// enter still holds items. LayoutMismatch: a file at a store's name that is
// not the store's (another kind, another geometry).
enum class TransportErrorKind : uint8_t {
  Full,
  Empty,
  PayloadTooLarge,
  OutBufferTooSmall,
  Other,
  StaleBacklog,
  LayoutMismatch,
};
std::string_view transport_kind_name(TransportErrorKind kind) noexcept;

// The variants of the work-stealing deque.
enum class DequeKind : uint8_t { ChaseLev, Khpd, Loh, Urd, Khl };
std::string_view deque_kind_name(DequeKind kind) noexcept;

// The kind of store a transport runs on: SharedRing, SharedDeque(ChaseLev),
// SharedHashMap.
struct TransportFamily {
  enum class Store : uint8_t { SharedRing, SharedDeque, SharedHashMap };
  Store store = Store::SharedRing;
  DequeKind deque = DequeKind::ChaseLev;  // SharedDeque only

  static constexpr TransportFamily shared_ring() noexcept { return {Store::SharedRing, DequeKind::ChaseLev}; }
  static constexpr TransportFamily shared_deque(DequeKind k) noexcept { return {Store::SharedDeque, k}; }
  static constexpr TransportFamily shared_hash_map() noexcept { return {Store::SharedHashMap, DequeKind::ChaseLev}; }

  void print(std::string& out) const;
  std::string debug_form() const;
  bool operator==(const TransportFamily& o) const noexcept {
    return store == o.store && (store != Store::SharedDeque || deque == o.deque);
  }
};

struct TransportError {
  enum class Code : uint8_t { Transport, Marshal, Io, Map, WrongFamily, PayloadTooLarge, Timeout };
  static constexpr std::string_view kWantedRingOrDeque = "SharedRing or SharedDeque";

  Code code = Code::Transport;
  TransportErrorKind kind = TransportErrorKind::Other;  // Transport
  MarshalError marshal{};                                // Marshal
  IoErrorKind io_kind = IoErrorKind::Other;              // Io
  std::string text;                                      // Io: the failure's own display
  HashMapError map{};                                    // Map
  std::string_view wanted;                               // WrongFamily (a fixed text)
  TransportFamily got{};                                 // WrongFamily

  static TransportError transport(TransportErrorKind k);
  static TransportError other() { return transport(TransportErrorKind::Other); }
  static TransportError of_marshal(MarshalError e);
  static TransportError io(const IoFailure& failure);
  static TransportError of_map(HashMapError e);
  static TransportError wrong_family(std::string_view wanted, TransportFamily got);
  static TransportError payload_too_large();
  static TransportError timeout();

  // Ring errors: Full, Empty, PayloadTooLarge and LayoutMismatch keep their
  // kind; every other error is Transport(Other).
  static TransportError from_ring(const AdaptiveRingError& e);
  // Waker-table errors: an I/O failure is Io with its kind, a wrong layout
  // Transport(LayoutMismatch), anything else Transport(Other).
  static TransportError from_waker(const WakerError& e);

  bool is_empty() const noexcept { return code == Code::Transport && kind == TransportErrorKind::Empty; }

  // The printed form (the table above).
  void print(std::string& out) const;
  std::string display() const;

  bool operator==(const TransportError& o) const;
};

}  // namespace qz

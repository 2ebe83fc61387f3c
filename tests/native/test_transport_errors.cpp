// The message transports' error: every variant's printed form and the
// conversions from the stores' errors.
#include <gtest/gtest.h>

#include "shared/transport/errors.h"

namespace qz {
namespace {

// One error and the exact text it must show; the text is part of what callers see, so a change of
// wording fails here.
struct PrintCase {
  TransportError error;
  const char* printed;
};

TEST(TransportError, EveryVariantPrintsItsForm) {
  // A wrapped error prints a short prefix and then the inner error's own form. I/O failures differ
  // by how they were made: a bare kind prints words, a message prints as given, and a system error
  // prints the platform's text with its number.
  const PrintCase cases[] = {
      {TransportError::transport(TransportErrorKind::Other), "transport: Other"},
      {TransportError::transport(TransportErrorKind::OutBufferTooSmall), "transport: OutBufferTooSmall"},
      {TransportError::of_marshal(MarshalError::short_buffer(56, 16)),
       "marshal: ShortBuffer { expected: 56, got: 16 }"},
      {TransportError::of_marshal(MarshalError(MarshalError::InvalidEncoding)), "marshal: InvalidEncoding"},
      {TransportError::io(IoFailure::kind_only(IoErrorKind::NotFound)), "io: entity not found"},
      {TransportError::io(IoFailure::message(IoErrorKind::Other, "control: Full")), "io: control: Full"},
      {TransportError::io(IoFailure::os(13)), "io: Permission denied (os error 13)"},
      {TransportError::of_map(HashMapError::io(IoErrorKind::NotFound)), "map: IoError(NotFound)"},
      {TransportError::of_map(HashMapError(HashMapError::KeyAbsent)), "map: KeyAbsent"},
      {TransportError::wrong_family(TransportError::kWantedRingOrDeque, TransportFamily::shared_hash_map()),
       "wrong family: wanted SharedRing or SharedDeque, got SharedHashMap"},
      {TransportError::wrong_family(TransportError::kWantedRingOrDeque, TransportFamily::shared_deque(DequeKind::Khl)),
       "wrong family: wanted SharedRing or SharedDeque, got SharedDeque(Khl)"},
      {TransportError::payload_too_large(), "payload too large for transport"},
      {TransportError::timeout(), "blocking op timed out"},
  };
  for (const PrintCase& c : cases) EXPECT_EQ(c.error.display(), c.printed);
}

// A ring's refusals keep their names as transport kinds. Its I/O error has no kind of its own
// there and becomes Other, so which I/O failure it was is lost.
TEST(TransportError, StoreErrorsConvert) {
  using K = TransportErrorKind;
  const std::pair<AdaptiveRingError, K> ring[] = {
      {AdaptiveRingError::Full, K::Full},
      {AdaptiveRingError::Empty, K::Empty},
      {AdaptiveRingError::PayloadTooLarge, K::PayloadTooLarge},
      {AdaptiveRingError::LayoutMismatch, K::LayoutMismatch},
      {AdaptiveRingError::io(IoErrorKind::NotFound), K::Other},
  };
  for (const auto& [from, kind] : ring) EXPECT_EQ(TransportError::from_ring(from), TransportError::transport(kind));

  // A waker's I/O error, unlike a ring's, stays an I/O error and keeps its kind; only the layout
  // mismatch turns into a transport kind.
  EXPECT_EQ(TransportError::from_waker(WakerError::io(IoErrorKind::NotFound)).display(), "io: entity not found");
  EXPECT_EQ(TransportError::from_waker(WakerError::LayoutMismatch), TransportError::transport(K::LayoutMismatch));
  // Full and Empty both mean that the operation could not go on now, but only Empty may answer yes
  // here.
  EXPECT_TRUE(TransportError::transport(K::Empty).is_empty());
  EXPECT_FALSE(TransportError::transport(K::Full).is_empty());
}

}  // namespace
}  // namespace qz

// Error kinds, I/O failures and printed forms.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "shared/capacity_ring/errors.h"
#include "shared/deque/errors.h"
#include "shared/epochs/errors.h"
#include "shared/holders/errors.h"
#include "shared/cells/errors.h"
#include "shared/services/family_errors.h"
#include "shared/sketches/errors.h"
#include "shared/graph/errors.h"
#include "shared/lru/errors.h"
#include "shared/universal/errors.h"

using namespace qz;

// The set holds views, not copies, so it relies on kind_name returning text that outlives the
// call. Two kinds sharing a name would collapse into one entry and leave the set smaller than the
// count. ErrnoMapping below compares kinds by name and depends on this distinctness.
TEST(IoErrorKind, NamesAreDistinctAndInDeclarationOrder) {
  std::set<std::string_view> seen;
  for (int i = 0; i < kIoErrorKindCount; ++i) seen.insert(kind_name(static_cast<IoErrorKind>(i)));
  EXPECT_EQ(seen.size(), 44u);
  EXPECT_EQ(kind_name(IoErrorKind::NotFound), "NotFound");
  EXPECT_EQ(kind_name(IoErrorKind::StaleNetworkFileHandle), "StaleNetworkFileHandle");
  EXPECT_EQ(kind_name(IoErrorKind::Uncategorized), "Uncategorized");
  // Values start at zero, so 43 is the last place among 44 kinds. A kind inserted ahead of
  // Uncategorized shifts this number and fails here.
  EXPECT_EQ(static_cast<int>(IoErrorKind::Uncategorized), 43);
}

// One row of the errno table: the number handed in and the kind expected back. The number is a
// plain int so that rows can also hold 0, a negative value or one far above the real errno range.
struct ErrnoCase {
  int errnum;
  IoErrorKind kind;
};

class ErrnoMapping : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapping, MapsBySymbolicName) {
  // Comparing names instead of enum values makes a failure print readable words. It is as strict
  // as comparing the kinds only while no two kinds share a name.
  EXPECT_EQ(kind_name(kind_of_os_error(GetParam().errnum)), kind_name(GetParam().kind))
      << "errno " << GetParam().errnum;
}

using K = IoErrorKind;
// The rows use errno macros so that the numbers come from the platform's header. Several numbers
// may share a kind, as EPERM and EACCES do, or ENFILE and EMFILE. On Linux EAGAIN equals
// EWOULDBLOCK and EOPNOTSUPP equals ENOTSUP, so those rows repeat a number. That is harmless,
// because the generated test names use the row's index and not its value.
INSTANTIATE_TEST_SUITE_P(
    Linux, ErrnoMapping,
    ::testing::Values(
        ErrnoCase{EPERM, K::PermissionDenied}, ErrnoCase{EACCES, K::PermissionDenied},
        ErrnoCase{ENOENT, K::NotFound}, ErrnoCase{EINTR, K::Interrupted},
        ErrnoCase{EIO, K::InputOutputError}, ErrnoCase{E2BIG, K::ArgumentListTooLong},
        ErrnoCase{EDEADLK, K::Deadlock}, ErrnoCase{ENOMEM, K::OutOfMemory},
        ErrnoCase{EBUSY, K::ResourceBusy}, ErrnoCase{EEXIST, K::AlreadyExists},
        ErrnoCase{EXDEV, K::CrossesDevices}, ErrnoCase{ENOTDIR, K::NotADirectory},
        ErrnoCase{EISDIR, K::IsADirectory}, ErrnoCase{EINVAL, K::InvalidInput},
        ErrnoCase{ENFILE, K::TooManyOpenFiles}, ErrnoCase{EMFILE, K::TooManyOpenFiles},
        ErrnoCase{ETXTBSY, K::ExecutableFileBusy}, ErrnoCase{EFBIG, K::FileTooLarge},
        ErrnoCase{ENOSPC, K::StorageFull}, ErrnoCase{ESPIPE, K::NotSeekable},
        ErrnoCase{EROFS, K::ReadOnlyFilesystem}, ErrnoCase{EMLINK, K::TooManyLinks},
        ErrnoCase{EPIPE, K::BrokenPipe}, ErrnoCase{EAGAIN, K::WouldBlock},
        ErrnoCase{EWOULDBLOCK, K::WouldBlock}, ErrnoCase{EINPROGRESS, K::InProgress},
        ErrnoCase{EADDRINUSE, K::AddrInUse}, ErrnoCase{EADDRNOTAVAIL, K::AddrNotAvailable},
        ErrnoCase{ENETDOWN, K::NetworkDown}, ErrnoCase{ENETUNREACH, K::NetworkUnreachable},
        ErrnoCase{ECONNABORTED, K::ConnectionAborted}, ErrnoCase{ECONNRESET, K::ConnectionReset},
        ErrnoCase{ENOTCONN, K::NotConnected}, ErrnoCase{ETIMEDOUT, K::TimedOut},
        ErrnoCase{ECONNREFUSED, K::ConnectionRefused}, ErrnoCase{ELOOP, K::FilesystemLoop},
        ErrnoCase{ENAMETOOLONG, K::InvalidFilename}, ErrnoCase{EHOSTUNREACH, K::HostUnreachable},
        ErrnoCase{ENOTEMPTY, K::DirectoryNotEmpty}, ErrnoCase{EDQUOT, K::QuotaExceeded},
        ErrnoCase{ESTALE, K::StaleNetworkFileHandle}, ErrnoCase{ENOSYS, K::Unsupported},
        ErrnoCase{EOPNOTSUPP, K::Unsupported}, ErrnoCase{ENOTSUP, K::Unsupported},
        // Numbers with no entry, and numbers outside the table.
        ErrnoCase{0, K::Uncategorized}, ErrnoCase{-1, K::Uncategorized},
        ErrnoCase{ENOTBLK, K::Uncategorized}, ErrnoCase{ERANGE, K::Uncategorized},
        ErrnoCase{EPROTO, K::Uncategorized}, ErrnoCase{100000, K::Uncategorized}));

TEST(IoFailure, DisplayOfEachSource) {
  IoFailure os = IoFailure::os(ENOENT);
  EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
  // The text joins the system's message for the number with the number itself. The literal 2 is
  // ENOENT's value on Linux, and the wording is the C library's English one, so this line is tied
  // to both.
  EXPECT_EQ(os.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.raw_os_error(), ENOENT);

  // Here the caller picks the kind and the text, and no errno is involved. The display is
  // therefore the bare text with no "(os error N)" ending, and raw_os_error() is empty instead of
  // zero.
  IoFailure msg = IoFailure::message(IoErrorKind::Other, "no free staging name for p in 64 tries");
  EXPECT_EQ(msg.kind(), IoErrorKind::Other);
  EXPECT_EQ(msg.display(), "no free staging name for p in 64 tries");
  EXPECT_FALSE(msg.raw_os_error().has_value());

  // A failure that is only its kind displays the kind's standard description.
  EXPECT_EQ(IoFailure::kind_only(IoErrorKind::NotFound).display(), "entity not found");
  EXPECT_EQ(IoFailure::kind_only(IoErrorKind::PermissionDenied).display(), "permission denied");
  EXPECT_EQ(IoFailure::kind_only(IoErrorKind::TimedOut).display(), "timed out");
  EXPECT_EQ(IoFailure::kind_only(IoErrorKind::AlreadyExists).display(), "entity already exists");
  EXPECT_EQ(IoFailure::kind_only(IoErrorKind::Uncategorized).display(), "uncategorized error");

  // The fields are the path, the bytes on disk and the bytes requested, in that order. The two
  // sizes differ, so swapping them would show in the sentence and in the payload's debug form.
  IoFailure sm = IoFailure::size_mismatch({"/tmp/r", 100, 256});
  EXPECT_EQ(sm.kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(sm.display(),
            "the region at /tmp/r is 100 bytes on disk, a different size than the 256 requested; "
            "it was created at another capacity");
  EXPECT_EQ(sm.size_mismatch_payload()->debug(),
            "SizeMismatch { path: \"/tmp/r\", on_disk: 100, requested: 256 }");
}

// The leading word tells how the failure was built: Os from an errno, Kind from a kind alone,
// Error from a fixed message, Custom from an owned message or a size mismatch. Fixed and owned
// text differ here although their displays are the same.
TEST(IoFailure, StructuredFormBySource) {
  EXPECT_EQ(IoFailure::os(ENOENT).structured(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(IoFailure::kind_only(IoErrorKind::NotFound).structured(), "Kind(NotFound)");
  EXPECT_EQ(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte").structured(),
            "Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" }");
  // The text is put in quotes and its own quotes gain a backslash. The literal needs a second
  // layer of escaping: each \\\" below stands for one backslash and one quote in the result.
  EXPECT_EQ(IoFailure::message(IoErrorKind::Other, "say \"no\"").structured(),
            "Custom { kind: Other, error: \"say \\\"no\\\"\" }");
  // The payload is nested as a structure, without quotes around it, unlike the text of an owned
  // message.
  EXPECT_EQ(IoFailure::size_mismatch({"/r", 1, 2}).structured(),
            "Custom { kind: InvalidData, error: SizeMismatch { path: \"/r\", on_disk: 1, requested: 2 } }");
  // A fixed message and an owned one display alike.
  EXPECT_EQ(IoFailure::fixed(IoErrorKind::Other, "x").display(), IoFailure::message(IoErrorKind::Other, "x").display());
}

// A text that names the path (or a name made from it) keeps its kind
// alone; one that only shares letters with it, as a short relative path's
// might, stays whole.
TEST(IoFailure, WithoutPathNamesNoFile) {
  // A size mismatch loses just its path field. Kind, payload and both sizes survive, so the result
  // is still a Custom failure and its display drops the words "at /tmp/r".
  EXPECT_EQ(IoFailure::size_mismatch({"/tmp/r", 1, 2}).without_path("/tmp/r").structured(),
            "Custom { kind: InvalidData, error: SizeMismatch { on_disk: 1, requested: 2 } }");
  EXPECT_EQ(IoFailure::size_mismatch({"/tmp/r", 1, 2}).without_path("/tmp/r").display(),
            "the region is 1 bytes on disk, a different size than the 2 requested; it was created at another "
            "capacity");
  struct Case {
    const char* path;
    const char* text;
    const char* structured;
  };
  // What follows the path decides. In "d/p.building" a dot comes after d/p, so the text counts as
  // naming the file and shrinks to its kind; in "d/pq" a letter follows, so the text stays.
  // Likewise "at p never" holds p as a word of its own, while "pubsub" merely begins with it.
  for (const Case& c : {Case{"p", "the region at p never became readable", "Kind(TimedOut)"},
                        Case{"d/p", "d/p.building is in the way", "Kind(TimedOut)"},
                        Case{"d/p", "no free staging name for d/p in 64 tries", "Kind(TimedOut)"},
                        Case{"d/p", "d/p does not name a region file", "Kind(TimedOut)"},
                        Case{"p", "pubsub file layout mismatch", "Custom { kind: TimedOut, error: \"pubsub file layout mismatch\" }"},
                        Case{"d/p", "d/pq is in the way", "Custom { kind: TimedOut, error: \"d/pq is in the way\" }"}}) {
    // All rows share one assertion, so the trace is what tells which text failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IoFailure::message(IoErrorKind::TimedOut, c.text).without_path(c.path).structured(), c.structured);
  }
  // An errno failure carries no path, so removing one has to leave its code, kind and message as
  // they were.
  EXPECT_EQ(IoFailure::os(ENOENT).without_path("p").structured(), IoFailure::os(ENOENT).structured());
}

TEST(IoFailure, SizeMismatchNeedsBothKindAndPayload) {
  EXPECT_TRUE(IoFailure::size_mismatch({"p", 1, 2}).is_size_mismatch());
  // This failure has the same kind as a size mismatch but carries only text, which shows that the
  // kind alone is not enough.
  EXPECT_FALSE(IoFailure::message(IoErrorKind::InvalidData, "bad").is_size_mismatch());
  EXPECT_FALSE(IoFailure::os(EACCES).is_size_mismatch());
  EXPECT_TRUE(IoFailure::os(EACCES).is_permission_denied());
}

TEST(FromIoFailure, SizeMismatchBecomesLayoutMismatchElseKind) {
  auto size = IoFailure::size_mismatch({"p", 1, 2});
  // Both failures have the kind InvalidData, so the pair shows that the payload makes the
  // difference: the first turns into LayoutMismatch, this one into IoError(InvalidData).
  auto other_invalid = IoFailure::message(IoErrorKind::InvalidData, "x");
  EXPECT_EQ(printed_form(AdaptiveRingError::from_io_failure(size)), "LayoutMismatch");
  EXPECT_EQ(printed_form(AdaptiveRingError::from_io_failure(other_invalid)), "IoError(InvalidData)");
  EXPECT_EQ(printed_form(AdaptiveRingError::from_io_failure(IoFailure::os(ENOENT))), "IoError(NotFound)");
  // The deque keeps every failure's text, size mismatches included.
  EXPECT_EQ(printed_form(DequeError::from_io_failure(size)),
            "Io(\"the region at p is 1 bytes on disk, a different size than the 2 requested; it was "
            "created at another capacity\")");
}

// The printed text is stored already made, which lets errors of unrelated types share one
// parameter type. As a result printed_form runs while the parameters are built, not inside the
// test body.
struct FormCase {
  std::string name;
  std::string printed;
  std::string expected;
};

// GoogleTest prints a parameter through this operator when it is found beside the type. Printing
// the name alone identifies the failing row by its source expression.
std::ostream& operator<<(std::ostream& os, const FormCase& c) { return os << c.name; }

class PrintedForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(PrintedForms, MatchesExpectedText) { EXPECT_EQ(GetParam().printed, GetParam().expected); }

// #value turns the expression into the row's name exactly as written. Commas inside the
// expression's parentheses do not split the macro's arguments, so a call such as wrong_size(8, 9)
// passes as one value.
#define CASE(value, text) FormCase{#value, printed_form(value), text}

// Each wrapping layer adds its variant's name and a pair of parentheses: a RegionError Full inside
// a LinkedListError inside an LruError prints List(Region(Full)). Variants with fields print them
// by name in argument order, so cannot_shrink_in_flight(12, 8) gives in_flight 12 and new_capacity
// 8. Unequal numbers make a swapped pair visible. In quoted text a double quote is escaped and an
// apostrophe is not.
INSTANTIATE_TEST_SUITE_P(
    Families, PrintedForms,
    ::testing::Values(
        CASE(AdaptiveRingError(AdaptiveRingError::Full), "Full"),
        CASE(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge), "PayloadTooLarge"),
        CASE(AdaptiveRingError::io(IoErrorKind::NotFound), "IoError(NotFound)"),
        CASE(AdaptiveError(AdaptiveError::GrowthFailed), "GrowthFailed"),
        CASE(CapacityRingError::cannot_shrink_in_flight(12, 8),
             "CannotShrinkInFlight { in_flight: 12, new_capacity: 8 }"),
        CASE(CapacityRingError(AdaptiveRingError(AdaptiveRingError::Full)), "Ring(Full)"),
        CASE(CapacityRingError(AdaptiveError(AdaptiveError::TooManyProducers)), "Adaptive(TooManyProducers)"),
        CASE(DequeError::capacity_mismatch(8, 16), "CapacityMismatch { file_capacity: 8, requested: 16 }"),
        CASE(DequeError::slot_bytes_mismatch(64, 128),
             "SlotBytesMismatch { file_slot_bytes: 64, type_slot_bytes: 128 }"),
        CASE(DequeError(MarshalError::short_buffer(16, 3)), "Marshal(ShortBuffer { expected: 16, got: 3 })"),
        CASE(DequeError::io("say \"hi\""), "Io(\"say \\\"hi\\\"\")"),
        CASE(DequeError::io("it's"), "Io(\"it's\")"),
        CASE(LinkedListError(RegionError(RegionError::InvalidPtr)), "Region(InvalidPtr)"),
        CASE(LruError(HashMapError::io(IoErrorKind::NotFound)), "Map(IoError(NotFound))"),
        CASE(LruError(LinkedListError(LinkedListError::LayoutMismatch)), "List(LayoutMismatch)"),
        CASE(LruError(LinkedListError(RegionError(RegionError::Full))), "List(Region(Full))"),
        CASE(LruError::wrong_size(8, 9), "WrongSize { expected: 8, found: 9 }"),
        CASE(GraphError(RegionError::io(IoErrorKind::StorageFull)), "Region(IoError(StorageFull))"),
        CASE(UniversalError(UniversalError::VecError), "VecError"),
        CASE(UniversalError(HashMapError(HashMapError::Full)), "MapError(Full)"),
        CASE(LazyWaitError(LazyWaitError::TimedOut), "TimedOut"),
        CASE(BarrierError(AtomicError::io(IoErrorKind::NotFound)), "Atomic(IoError(NotFound))"),
        CASE(RateLimiterError::insufficient_tokens(3, 5), "InsufficientTokens { available: 3, requested: 5 }"),
        CASE(EpochsError(EpochsError::TicketsExhausted), "TicketsExhausted"),
        CASE(VersionedMapError(EpochsError(EpochsError::TicketsExhausted)), "Epochs(TicketsExhausted)"),
        CASE(VersionedSlabError(EpochsError(EpochsError::TicketsExhausted)), "Epochs(TicketsExhausted)"),
        CASE(VersionedSlabError(SlabError(SlabError::ReadOnly)), "Slab(ReadOnly)"),
        CASE(BloomFilterError(BitVecError(BitVecError::OutOfBounds)), "BitVec(OutOfBounds)"),
        CASE(HistogramError(HistogramError::NonMonotonicBoundaries), "NonMonotonicBoundaries")));

// These are sentences for people, separate from the variant names that printed_form gives for the
// same errors. An I/O error ends with the name of its kind.
TEST(EpochsDisplay, Texts) {
  EXPECT_EQ(epochs_display(EpochsError::PinsExhausted), "every pin slot is held");
  EXPECT_EQ(epochs_display(EpochsError::TicketsExhausted), "every ticket slot is held");
  EXPECT_EQ(epochs_display(EpochsError::LayoutMismatch), "epoch table layout mismatch");
  EXPECT_EQ(epochs_display(EpochsError::io(IoErrorKind::PermissionDenied)),
            "epoch table io error: PermissionDenied");
}

TEST(Families, VariantNamesInDeclarationOrder) {
  EXPECT_EQ(AdaptiveRingError::kVariantCount, 8u);
  // With eight variants, index 7 is the last, so this pins IoError to the end of the table.
  EXPECT_EQ(AdaptiveRingError::kNames[7], "IoError");
  // A value of -1 is no position in a name table, so code shared between families has to test for
  // it before indexing with either constant.
  EXPECT_EQ(AdaptiveError::kIoIndex, -1);
  EXPECT_EQ(AdaptiveError::kLayoutIndex, -1);
  EXPECT_EQ(ring_shape_name(RingShape::Vyukov), "Vyukov");
}

// The input is a std::string and not a C string so that it can hold a NUL byte in its middle.
struct QuoteCase {
  std::string input;
  std::string expected;
};

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, Escapes) {
  std::string out;
  // The function appends, so the output starts empty and the comparison covers both the
  // surrounding quotes and the escaped text.
  pf::append_quoted(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Quoting,
    ::testing::Values(
        QuoteCase{"plain", "\"plain\""}, QuoteCase{"", "\"\""},
        QuoteCase{"a\"b", "\"a\\\"b\""}, QuoteCase{"a\\b", "\"a\\\\b\""},
        QuoteCase{"it's", "\"it's\""}, QuoteCase{"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        QuoteCase{std::string("nul\0end", 7), "\"nul\\0end\""},
        QuoteCase{"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // e-acute prints as itself
        QuoteCase{"e\xcc\x81", "\"e\\u{301}\""},                      // combining acute accent
        QuoteCase{"\xc2\xa0", "\"\\u{a0}\""},                          // no-break space
        QuoteCase{"\xe2\x80\x8b", "\"\\u{200b}\""},                    // zero-width space (format)
        QuoteCase{"\xe2\x80\xa8", "\"\\u{2028}\""},                    // line separator
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // emoji prints
        QuoteCase{"\xee\x80\x80", "\"\\u{e000}\""},                    // private use
        QuoteCase{"bad\xff", "\"bad\\x{ff}\""}));

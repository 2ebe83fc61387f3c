/*
 * Builds failure values from error numbers, kinds, messages or size mismatches, and turns them
 * into text. A factory sets the source tag together with the one field that tag stands for, and
 * later methods switch on the tag to decide which field to read, so tag and field must stay in
 * step. Text is made on request rather than stored: an error number is described by the platform,
 * a bare kind through a table indexed by the enumeration. The methods that hide or respell a path
 * return a changed copy and leave the original alone.
 */
#include "shared/services/io_failure.h"

#include <cerrno>

#include "platform/platform.h"
#include "shared/services/printed_form.h"

namespace qz {

namespace {
// Indexed by the numeric value of IoErrorKind, so the order must match the enumeration exactly.
// The compiler rejects too many entries but not too few or swapped ones: a missing entry leaves an
// empty name at the end. A new kind needs its place here, in kKindDescriptions and in
// kIoErrorKindCount.
constexpr std::string_view kKindNames[kIoErrorKindCount] = {
    "NotFound",           "PermissionDenied",   "ConnectionRefused",
    "ConnectionReset",    "HostUnreachable",    "NetworkUnreachable",
    "ConnectionAborted",  "NotConnected",       "AddrInUse",
    "AddrNotAvailable",   "NetworkDown",        "BrokenPipe",
    "AlreadyExists",      "WouldBlock",         "NotADirectory",
    "IsADirectory",       "DirectoryNotEmpty",  "ReadOnlyFilesystem",
    "FilesystemLoop",     "StaleNetworkFileHandle", "InvalidInput",
    "InvalidData",        "TimedOut",           "WriteZero",
    "StorageFull",        "NotSeekable",        "QuotaExceeded",
    "FileTooLarge",       "ResourceBusy",       "ExecutableFileBusy",
    "Deadlock",           "CrossesDevices",     "TooManyLinks",
    "InvalidFilename",    "ArgumentListTooLong", "Interrupted",
    "Unsupported",        "UnexpectedEof",      "OutOfMemory",
    "InProgress",         "TooManyOpenFiles",   "InputOutputError",
    "Other",              "Uncategorized",
};
// What a failure that is only its kind says of itself: the standard
// description of the kind, in the order of the enumeration.
constexpr std::string_view kKindDescriptions[kIoErrorKindCount] = {
    "entity not found",
    "permission denied",
    "connection refused",
    "connection reset",
    "host unreachable",
    "network unreachable",
    "connection aborted",
    "not connected",
    "address in use",
    "address not available",
    "network down",
    "broken pipe",
    "entity already exists",
    "operation would block",
    "not a directory",
    "is a directory",
    "directory not empty",
    "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)",
    "stale network file handle",
    "invalid input parameter",
    "invalid data",
    "timed out",
    "write zero",
    "no storage space",
    "seek on unseekable file",
    "quota exceeded",
    "file too large",
    "resource busy",
    "executable file busy",
    "deadlock",
    "cross-device link or rename",
    "too many links",
    "invalid filename",
    "argument list too long",
    "operation interrupted",
    "unsupported",
    "unexpected end of file",
    "out of memory",
    "in progress",
    "too many open files",
    "input/output error",
    "other error",
    "uncategorized error",
};

std::string_view kind_description(IoErrorKind kind) {
  auto i = static_cast<unsigned>(kind);
  // The enumeration is a byte wide, so a cast could yield 44 to 255; those values fall back to the
  // last entry, "uncategorized error", instead of reading past the table.
  return i < kIoErrorKindCount ? kKindDescriptions[i] : kKindDescriptions[kIoErrorKindCount - 1];
}

}  // namespace

std::string_view kind_name(IoErrorKind kind) noexcept {
  auto i = static_cast<unsigned>(kind);
  return i < kIoErrorKindCount ? kKindNames[i] : std::string_view("Uncategorized");
}

// Several numbers may share one kind, so the mapping cannot be reversed. Numbers without a case,
// zero and negatives included, reach the default.
IoErrorKind kind_of_os_error(int errnum) noexcept {
  using K = IoErrorKind;
  switch (errnum) {
    case EPERM:
    case EACCES: return K::PermissionDenied;
    case ENOENT: return K::NotFound;
    case EINTR: return K::Interrupted;
    case EIO: return K::InputOutputError;
    case E2BIG: return K::ArgumentListTooLong;
    case EDEADLK: return K::Deadlock;
    case ENOMEM: return K::OutOfMemory;
    case EBUSY: return K::ResourceBusy;
    case EEXIST: return K::AlreadyExists;
    case EXDEV: return K::CrossesDevices;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case EINVAL: return K::InvalidInput;
    case ENFILE:
    case EMFILE: return K::TooManyOpenFiles;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EFBIG: return K::FileTooLarge;
    case ENOSPC: return K::StorageFull;
    case ESPIPE: return K::NotSeekable;
    case EROFS: return K::ReadOnlyFilesystem;
    case EMLINK: return K::TooManyLinks;
    case EPIPE: return K::BrokenPipe;
    case EAGAIN: return K::WouldBlock;  // EWOULDBLOCK is the same number here
    case EINPROGRESS: return K::InProgress;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENETDOWN: return K::NetworkDown;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ECONNABORTED: return K::ConnectionAborted;
    case ECONNRESET: return K::ConnectionReset;
    case ENOTCONN: return K::NotConnected;
    case ETIMEDOUT: return K::TimedOut;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ELOOP: return K::FilesystemLoop;
    case ENAMETOOLONG: return K::InvalidFilename;
    case EHOSTUNREACH: return K::HostUnreachable;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EDQUOT: return K::QuotaExceeded;
    case ESTALE: return K::StaleNetworkFileHandle;
    case ENOSYS:
    case EOPNOTSUPP: return K::Unsupported;  // ENOTSUP is the same number here
    default: return K::Uncategorized;
  }
}

std::string SizeMismatch::display() const {
  // The word " at " is joined together with the path, so an empty path leaves "the region is ..."
  // with no stray space.
  return "the region" + (path.empty() ? std::string() : " at " + path) + " is " + std::to_string(on_disk) +
         " bytes on disk, a different size than the " + std::to_string(requested) +
         " requested; it was created at another capacity";
}

std::string SizeMismatch::debug() const {
  std::string out;
  // Without a path the field is left out altogether, rather than printed as an empty string.
  if (path.empty()) {
    pf::named(out, "SizeMismatch", pf::field("on_disk", on_disk), pf::field("requested", requested));
  } else {
    pf::named(out, "SizeMismatch", pf::field("path", pf::Quoted{path}), pf::field("on_disk", on_disk),
              pf::field("requested", requested));
  }
  return out;
}

namespace {

// Whether `text` names `path` or a name made from it: the path standing as
// a word of its own (at the start or after a space) and ending the text or
// followed by a space, a colon or a suffix's dot.
bool names_path(std::string_view text, std::string_view path) noexcept {
  // An empty search text is found at every position, so without this an empty message would count
  // as naming an empty path.
  if (path.empty()) return false;
  // A hit that fails the word test does not end the search. With path "/a/b" and text "open /a/bc:
  // /a/b.tmp", the hit at 5 is followed by 'c' and fails; the one at 12 follows a space and
  // precedes a dot, so it matches.
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    // The test for the start comes first so that text[at - 1] is never read at position 0; the
    // test against the size below guards text[end] likewise.
    const bool starts = at == 0 || text[at - 1] == ' ';
    const bool ends = end == text.size() || text[end] == ' ' || text[end] == ':' || text[end] == '.';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

IoFailure IoFailure::without_path(std::string_view path) const {
  switch (source_) {
    case Source::Os:
    case Source::KindOnly: return *this;
    case Source::Fixed:
    // The whole message is given up, not just the path within it; only the kind survives. A
    // message that does not name the path keeps its wording.
    case Source::Owned: return names_path(display(), path) ? kind_only(kind_) : *this;
    case Source::Payload: {
      // Works on a copy, since this failure keeps its own path. The path is cleared whatever the
      // argument was, and both sizes stay.
      SizeMismatch unnamed = *payload_;
      unnamed.path.clear();
      return size_mismatch(std::move(unnamed));
    }
  }
  return *this;
}

namespace {

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match again at each new position, and the loop would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: "/a" to "/a/a" turns "/a/x" into "/a/a/x" and goes on from position 4.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

IoFailure IoFailure::respelt(std::string_view from, std::string_view to) const {
  // Kind, error number and fixed text carry over unchanged. Matching is by plain substring,
  // without the word boundaries names_path asks for.
  IoFailure out = *this;
  if (source_ == Source::Owned) out.text_ = replaced(text_, from, to);
  if (source_ == Source::Payload) out.payload_->path = replaced(payload_->path, from, to);
  return out;
}

IoFailure IoFailure::os(int errnum) {
  IoFailure f(kind_of_os_error(errnum), Source::Os);
  // The number is kept beside the kind because the kind alone cannot give it back: EPERM and
  // EACCES both become PermissionDenied.
  f.errnum_ = errnum;
  return f;
}

IoFailure IoFailure::kind_only(IoErrorKind kind) { return IoFailure(kind, Source::KindOnly); }

IoFailure IoFailure::fixed(IoErrorKind kind, const char* text) {
  IoFailure f(kind, Source::Fixed);
  // Only the pointer is kept, so the text must outlive this failure and its copies, as a string
  // literal does. It must not be null, because display() builds a string from it.
  f.fixed_ = text;
  return f;
}

IoFailure IoFailure::message(IoErrorKind kind, std::string text) {
  IoFailure f(kind, Source::Owned);
  f.text_ = std::move(text);
  return f;
}

IoFailure IoFailure::size_mismatch(SizeMismatch payload) {
  IoFailure f(IoErrorKind::InvalidData, Source::Payload);
  // The Payload tag is set only here, along with the payload itself; that is what lets other
  // methods dereference payload_ after checking the tag alone.
  f.payload_ = std::move(payload);
  return f;
}

std::string IoFailure::display() const {
  switch (source_) {
    case Source::Os:
      return platform::error_description(errnum_) + " (os error " + std::to_string(errnum_) + ")";
    case Source::KindOnly: return std::string(kind_description(kind_));
    case Source::Fixed: return fixed_;
    case Source::Owned: return text_;
    case Source::Payload: return payload_->display();
  }
  return {};
}

std::string IoFailure::structured() const {
  std::string out;
  switch (source_) {
    case Source::Os: {
      // The code prints as a signed decimal, like the number it is.
      out += "Os { code: " + std::to_string(errnum_) + ", kind: ";
      out += kind_name(kind_);
      out += ", message: ";
      pf::append_quoted(out, platform::error_description(errnum_));
      out += " }";
      break;
    }
    case Source::KindOnly: pf::tuple(out, "Kind", kind_); break;
    case Source::Fixed:
      pf::named(out, "Error", pf::field("kind", kind_), pf::field("message", pf::Quoted{fixed_}));
      break;
    case Source::Owned:
      pf::named(out, "Custom", pf::field("kind", kind_), pf::field("error", pf::Quoted{text_}));
      break;
    case Source::Payload:
      out += "Custom { kind: ";
      out += kind_name(kind_);
      // The payload's debug form goes in unquoted, as a nested structure, whereas an owned message
      // is quoted: error: SizeMismatch { on_disk: 4096, requested: 8192 }.
      out += ", error: " + payload_->debug() + " }";
      break;
  }
  return out;
}

std::optional<int> IoFailure::raw_os_error() const noexcept {
  // The tag decides, not the number: errnum_ is 0 for the other sources, which must not be taken
  // for an error code.
  if (source_ == Source::Os) return errnum_;
  return std::nullopt;
}

const SizeMismatch* IoFailure::size_mismatch_payload() const noexcept {
  // The pointer leads into this object, so it is good only while this failure lives and is not
  // assigned to.
  return source_ == Source::Payload ? &*payload_ : nullptr;
}

bool IoFailure::is_size_mismatch() const noexcept {
  // The kind alone is not enough, since message() and fixed() can also make an InvalidData
  // failure, one that has no sizes to read.
  return kind_ == IoErrorKind::InvalidData && size_mismatch_payload() != nullptr;
}

}  // namespace qz

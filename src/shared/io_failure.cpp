/*
 * Describes an input or output failure as a kind plus a source, and prints it either for people or
 * in a structured form. The factories set both parts together: os derives the kind from the errno
 * value, the others take it from the caller, and size_mismatch fixes it. Printing and the
 * accessors then choose by which alternative source_ holds, falling back on the kind's name when
 * there is nothing else to say.
 */
#include "shared/io_failure.h"

#include <cerrno>

#include "platform/platform.h"
#include "shared/printed_form.h"

namespace qz {

namespace {
// Indexed by the numeric value of IoErrorKind, so the entries must stay in the order of the enum.
// Too many names would not compile, but too few would leave empty strings at the end.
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
// What a failure that is only its kind says of itself.
std::string kind_description(IoErrorKind kind) {
  // Each capital becomes a small letter, with a space before it unless it is the first: NotFound
  // gives "not found" and InputOutputError gives "input output error".
  std::string out;
  for (char c : kind_name(kind)) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view kind_name(IoErrorKind kind) noexcept {
  // The conversion to unsigned turns a negative value into a large one, so a single comparison
  // catches everything outside the table. The returned view points at a string literal and stays
  // valid for the life of the program.
  auto i = static_cast<unsigned>(kind);
  return i < kIoErrorKindCount ? kKindNames[i] : std::string_view("Uncategorized");
}

IoErrorKind kind_of_os_error(int errnum) noexcept {
  using K = IoErrorKind;
  // Several numbers can share a kind, such as EPERM and EACCES, so the kind cannot be turned back
  // into an errno value; os keeps the number beside it for that reason.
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
    // Naming both would be a duplicate case label and would not compile.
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
    // Numbers without a case here still reach the user, since display prints the errno value and
    // its description whatever the kind.
    default: return K::Uncategorized;
  }
}

std::string SizeMismatch::display() const {
  return "the region at " + path + " is " + std::to_string(on_disk) +
         " bytes on disk, a different size than the " + std::to_string(requested) +
         " requested; it was created at another capacity";
}

std::string SizeMismatch::debug() const {
  std::string out;
  // The path is printed quoted and the two sizes bare, in the same style that structured uses for
  // the failure around it.
  pf::named(out, "SizeMismatch", pf::field("path", pf::Quoted{path}),
            pf::field("on_disk", on_disk), pf::field("requested", requested));
  return out;
}

IoFailure IoFailure::os(int errnum) { return IoFailure(kind_of_os_error(errnum), Os{errnum}); }

// Call it straight after the failing call, before anything else can change errno.
IoFailure IoFailure::last_os() { return os(errno); }

IoFailure IoFailure::kind_only(IoErrorKind kind) { return IoFailure(kind, KindOnly{}); }

IoFailure IoFailure::fixed(IoErrorKind kind, const char* text) { return IoFailure(kind, Fixed{text}); }

IoFailure IoFailure::message(IoErrorKind kind, std::string text) {
  return IoFailure(kind, std::move(text));
}

IoFailure IoFailure::size_mismatch(SizeMismatch payload) {
  // The kind is always InvalidData here, which is_size_mismatch relies on.
  return IoFailure(IoErrorKind::InvalidData, std::move(payload));
}

std::string IoFailure::display() const {
  // At most one of these tests succeeds, because source_ holds one alternative at a time. An errno
  // value of 2 ends the text with "(os error 2)"; a failure made by kind_only matches none of them
  // and reaches the last line.
  if (auto* os = std::get_if<Os>(&source_)) {
    return platform::error_description(os->errnum) + " (os error " + std::to_string(os->errnum) + ")";
  }
  if (auto* text = std::get_if<std::string>(&source_)) return *text;
  if (auto* fixed = std::get_if<Fixed>(&source_)) return fixed->text;
  if (auto* payload = std::get_if<SizeMismatch>(&source_)) return payload->display();
  return kind_description(kind_);
}

std::string IoFailure::structured() const {
  std::string out;
  const std::string_view kind = kind_name(kind_);
  if (auto* os = std::get_if<Os>(&source_)) {
    const std::string message = platform::error_description(os->errnum);
    // The code prints as a signed decimal, like the number it is.
    const std::string code = std::to_string(os->errnum);
    // Built by hand, with the kind as a bare word and only the message quoted: Os { code: 2, kind:
    // NotFound, message: "..." } for ENOENT on Linux.
    out += "Os { code: " + code + ", kind: ";
    out += kind;
    out += ", message: ";
    pf::append_quoted(out, message);
    out += " }";
  } else if (std::holds_alternative<KindOnly>(source_)) {
    pf::tuple(out, "Kind", kind_);
  } else if (auto* fixed = std::get_if<Fixed>(&source_)) {
    pf::named(out, "Error", pf::field("kind", kind_), pf::field("message", pf::Quoted{fixed->text}));
  } else if (auto* text = std::get_if<std::string>(&source_)) {
    pf::named(out, "Custom", pf::field("kind", kind_), pf::field("error", pf::Quoted{*text}));
  } else {
    out += "Custom { kind: ";
    out += kind;
    // std::get throws if source_ holds anything but a SizeMismatch, so a new alternative needs its
    // own branch above. The payload's debug text goes in unquoted, as a nested structure and not
    // as a string.
    out += ", error: " + std::get<SizeMismatch>(source_).debug() + " }";
  }
  return out;
}

std::optional<int> IoFailure::raw_os_error() const noexcept {
  // Only a failure made from an errno value has a number: a TimedOut made by kind_only gives
  // nothing, not ETIMEDOUT.
  if (auto* os = std::get_if<Os>(&source_)) return os->errnum;
  return std::nullopt;
}

const SizeMismatch* IoFailure::size_mismatch_payload() const noexcept {
  // Null for every other source. The pointer leads into this object, so it must not be used after
  // the failure is destroyed or assigned to.
  return std::get_if<SizeMismatch>(&source_);
}

bool IoFailure::is_size_mismatch() const noexcept {
  // The kind alone would not do, since message and fixed can also be given InvalidData.
  return kind_ == IoErrorKind::InvalidData && size_mismatch_payload() != nullptr;
}

}  // namespace qz

// IoErrorKind and IoFailure: the failure value of every file, mapping and
// system call. A failure holds a kind and exactly one source: an
// operating-system error number, a message (fixed or owned), or a payload
// such as SizeMismatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

// The 44 kinds, in this order; each prints as its name.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  TooManyOpenFiles,
  InputOutputError,
  Other,
  Uncategorized,
};

inline constexpr int kIoErrorKindCount = 44;

std::string_view kind_name(IoErrorKind kind) noexcept;

// The kind of an operating-system error number, matched by symbolic name
// (EACCES, ENOENT, ...); a number with no entry is Uncategorized.
IoErrorKind kind_of_os_error(int errnum) noexcept;

// The payload of the InvalidData failure made when a region file on disk is
// shorter than the size its kind needs.
struct SizeMismatch {
  std::string path;  // empty once an error text must not name it
  uint64_t on_disk = 0;
  uint64_t requested = 0;

  // "the region at {} is {} bytes on disk, a different size than the {}
  // requested; it was created at another capacity" ("the region is {}
  // bytes on disk, ..." without a path)
  std::string display() const;
  // SizeMismatch { path: "...", on_disk: N, requested: N } (no path field
  // without a path)
  std::string debug() const;
  bool operator==(const SizeMismatch&) const = default;
};

class IoFailure {
 public:
  // From an operating-system error number; the kind follows the number.
  static IoFailure os(int errnum);
  // A failure that is its kind and nothing else.
  static IoFailure kind_only(IoErrorKind kind);
  // A fixed message (a text known when the code was written).
  static IoFailure fixed(IoErrorKind kind, const char* text);
  // An owned message, built at run time; both kinds of message display as
  // their text and differ only in the structured form.
  static IoFailure message(IoErrorKind kind, std::string text);
  // A SizeMismatch payload; its kind is InvalidData.
  static IoFailure size_mismatch(SizeMismatch payload);

  IoErrorKind kind() const noexcept { return kind_; }
  // "<description> (os error N)" for an OS error, the kind's standard
  // description ("entity not found") for a failure that is only its kind,
  // the message, or the payload's display text.
  std::string display() const;

  // The structured form, one line:
  //   Os { code: 2, kind: NotFound, message: "No such file or directory" }
  //   Kind(NotFound)
  //   Error { kind: InvalidInput, message: "..." }            a fixed message
  //   Custom { kind: Other, error: "..." }                    an owned message
  //   Custom { kind: InvalidData, error: SizeMismatch { ... } }
  std::string structured() const;

  // The same failure with a text that names no file: a SizeMismatch
  // without its path, and a message that names `path` (or a name made from
  // it, such as its creation marker) as its kind alone. For the families
  // whose errors print the failure's text: no error text names the path.
  IoFailure without_path(std::string_view path) const;
  // The same failure with every `from` in its text (and its SizeMismatch's
  // path) spelt `to`: a failure met through one spelling of a folder, told
  // in the caller's.
  IoFailure respelt(std::string_view from, std::string_view to) const;

  std::optional<int> raw_os_error() const noexcept;
  // The SizeMismatch payload, when there is one.
  const SizeMismatch* size_mismatch_payload() const noexcept;
  // Both tests of a size mismatch: kind InvalidData and a SizeMismatch payload.
  bool is_size_mismatch() const noexcept;
  bool is_permission_denied() const noexcept { return kind_ == IoErrorKind::PermissionDenied; }

 private:
  enum class Source : uint8_t { Os, KindOnly, Fixed, Owned, Payload };
  IoFailure(IoErrorKind kind, Source source) : kind_(kind), source_(source) {}

  IoErrorKind kind_;
  Source source_;
  int errnum_ = 0;                 // Os
  const char* fixed_ = nullptr;    // Fixed
  std::string text_;               // Owned
  std::optional<SizeMismatch> payload_;  // Payload
};

}  // namespace qz

// Named POSIX shared-memory objects, mapped read-write.
//
// Every object name comes from a logical name by one rule, so any process
// that knows the logical name reaches the same object, and two logical
// names reach two objects (short of a collision of the 64-bit hash):
//
//   plain      "/quenzal_" + the logical name, for a name that holds no '/'
//              and no backslash, while the whole is at most 31 bytes
//   hashed     "/qz_" + 16 lower-case hex digits of SipHash-1-3 (both keys
//              zero) over the logical bytes followed by one byte 0xFF, for
//              a longer name and for every name holding a separator
//
// A name with a separator is hashed as it is: turning separators into
// underscores would give 'a/b' and 'a_b' one object. Names without one keep
// the form earlier objects were made under.
//
// No object name reaches 32 bytes. Objects are created with mode 0600, and an
// existing object is used only when it belongs to this process's effective
// user: names under /dev/shm are predictable, and an object planted by
// another local user would otherwise be trusted as ours.
//
// A handle maps its object once and owns the mapping and the descriptor. It
// unlinks the object when dropped only when it owns it (`owner`); mappings of
// other handles and processes stay valid after an unlink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "shared/services/io_failure.h"

namespace qz {

class ShmFile {
 public:
  // The object name of a logical name.
  static std::string object_name(std::string_view logical);

  // Creates the object named `object_name` if no one has, else opens it; grows
  // it to `size` when it is smaller. `owner` is true when this call created
  // the object, and `own_if_existing` when it opened an existing one.
  static Result<ShmFile, IoFailure> create_exclusive(std::string_view object_name, uint64_t size,
                                                     bool own_if_existing);

  // create_exclusive on the logical name's object; the handle never owns the
  // object, whose user removes it by name (`remove`).
  static Result<ShmFile, IoFailure> create_or_open(std::string_view logical, uint64_t size);

  struct CreateOptions {
    // An existing object smaller than `size` is grown; otherwise it is refused
    // with "{} holds {} bytes where {} were expected".
    bool may_grow = true;
    // A found object is marked as created (owned) too.
    bool found_counts_as_created = false;
    // Without may_grow, an existing object of 0 bytes is sized all the same:
    // its creator has not sized it yet, or was killed before it did, and
    // sizes it to the same length. Nothing it holds is written over.
    bool sizes_empty = false;
  };
  // The same road with the caller's choices; the handle owns the object when
  // this call created it (or found it, with found_counts_as_created).
  static Result<ShmFile, IoFailure> create_or_open(std::string_view logical, uint64_t size, CreateOptions options);

  // Opens an object that must exist and hold at least `size` bytes; never
  // grows it, never owns it.
  static Result<ShmFile, IoFailure> open(std::string_view logical, uint64_t size);

  // Unlinks the logical name's object; a missing object is NotFound.
  static Status<IoFailure> remove(std::string_view logical);

  // What remove_if found at a name.
  enum class Removal : uint8_t { Removed, Absent, Kept };
  // Unlinks the logical name's object only when it belongs to this process's
  // user and `ours` accepts its size and its first eight bytes (little-endian;
  // zeros past a shorter object's end); any other object is Kept, untouched.
  static Result<Removal, IoFailure> remove_if(std::string_view logical,
                                              const std::function<bool(uint64_t size, uint64_t head)>& ours);

  ShmFile() = default;
  ShmFile(ShmFile&& o) noexcept
      : name_(std::move(o.name_)),
        base_(std::exchange(o.base_, nullptr)),
        len_(std::exchange(o.len_, 0)),
        fd_(std::exchange(o.fd_, -1)),
        owner_(std::exchange(o.owner_, false)) {}
  ShmFile& operator=(ShmFile&& o) noexcept;
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;
  ~ShmFile() { release(); }

  const std::string& name() const noexcept { return name_; }
  uint8_t* base() const noexcept { return base_; }
  // The bytes mapped: the size asked for (an object may be larger).
  uint64_t len() const noexcept { return len_; }
  int fd() const noexcept { return fd_; }
  bool owner() const noexcept { return owner_; }
  void set_owner(bool owner) noexcept { owner_ = owner; }

  // Unlinks the object when this handle owns it, then unmaps and closes;
  // idempotent. Results are not looked at.
  void release() noexcept;

 private:
  ShmFile(std::string name, uint8_t* base, uint64_t len, int fd, bool owner) noexcept
      : name_(std::move(name)), base_(base), len_(len), fd_(fd), owner_(owner) {}
  friend struct ShmMapper;

  std::string name_;  // the object name; NUL-terminated, as unlinking needs
  uint8_t* base_ = nullptr;
  uint64_t len_ = 0;
  int fd_ = -1;
  bool owner_ = false;
};

// A 64-bit value, never 0, that no two calls in any process are likely to
// share: SipHash-1-3 of the process id and the wall clock, keyed per thread
// with random keys whose first key steps by one after every token.
uint64_t unique_token();

}  // namespace qz

// The move pins of a locale ring: P + ".locale.pins.bin", one pin per
// consumer id and one per producer id. A receive or a send pins the
// generation it starts at; a move, after stepping the generation and before
// switching the live word, waits until no pin names an earlier generation.
// So while a receive runs no locale it read as left is entered again, and the
// locale it read as live is left at most once; and a move enters its target
// only once every send that could still land there from an earlier stay is
// over (the move then looks at the target again).
//
// Layout (69,696 bytes, native byte order, every word read and written
// atomically):
//
//   offset  width         field       meaning
//        0  u64           tag         kTag
//        8  u64           shm_token   the number the ring's shared-memory
//                                     name is made from, drawn by the file's
//                                     builder; 0 in files built before it
//                                     was recorded (named from the path)
//       16  u64           built       1 once a constructor has built every
//                                     part of the ring (0 before)
//       24  u64           home_device the ring the token was drawn for: the
//       32  u64           home_inode  device and inode of its tag file, the
//       40  u64           home_token  token again, and a check over the
//       48  u64           home_check  three (never 0); all 0 in files built
//                                     before the record was kept
//       56  u64           reserved
//       64  256 x Pin     receives    per consumer id
//     4160  4096 x Pin    sends       per producer id
//
//   Pin: an OpPin (op_pins.h).
//
// The record ties the token to the tag file whose ring drew it. A copy of
// the folder (cp -a, a backup put back) carries the pins, token and record,
// but its tag file is another file: its record names a tag file not its
// own, and its ring never reaches the shared memory the token names. A
// renamed folder, a hard link or a second mount reaches the same tag file,
// and the same shared memory. A token written over bytes 8-15 alone is
// passed by (the record keeps the ring's own); a record whose check fails
// names nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/file_locks.h"
#include "shared/ring/errors.h"
#include "shared/ring/op_pins.h"
#include "shared/ring/peer_directory.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz {

struct MovePinsFile {
  uint64_t tag;
  uint64_t shm_token;
  uint64_t built;
  uint64_t home_device;
  uint64_t home_inode;
  uint64_t home_token;
  uint64_t home_check;
  uint64_t reserved;
  OpPin receives[kMaxConsumerSlots];
  OpPin sends[kMaxProducerIds];
};
static_assert(sizeof(MovePinsFile) == 69696);
static_assert(offsetof(MovePinsFile, shm_token) == 8);
static_assert(offsetof(MovePinsFile, built) == 16);
static_assert(offsetof(MovePinsFile, home_device) == 24);
static_assert(offsetof(MovePinsFile, home_inode) == 32);
static_assert(offsetof(MovePinsFile, home_token) == 40);
static_assert(offsetof(MovePinsFile, home_check) == 48);
static_assert(offsetof(MovePinsFile, receives) == 64);
static_assert(offsetof(MovePinsFile, sends) == 4160);

class MovePins {
 public:
  static constexpr uint64_t kTag = 0x4C4F4350494E5332;  // LOCPINS2
  static constexpr uint64_t kSize = sizeof(MovePinsFile);

  // A file of the earlier format (kLocalePinsEarlierTag) is LayoutMismatch
  // on both roads, read before anything is built. A file built here records
  // a shared-memory token drawn for it, for the ring whose tag file is `home`.
  static Result<MovePins, AdaptiveRingError> create_or_attach(std::string_view path,
                                                              const platform::FileIdentity& home);
  // A missing file is IoError(NotFound), a short or foreign one LayoutMismatch.
  static Result<MovePins, AdaptiveRingError> attach(std::string_view path);
  // Whether the file at `path` begins with the earlier format's tag.
  static bool earlier_at(std::string_view path);
  // The shared-memory token the file at `path` holds at bytes 8-15, read
  // without attaching (no link followed): none when it holds no file of
  // this format, 0 when its builder recorded none.
  static std::optional<uint64_t> shm_token_at(std::string_view path);

  // What pins say of the shared-memory ring of the ring whose tag file is
  // `home`.
  struct Naming {
    enum class Kind : uint8_t {
      Own,         // the token recorded for this tag file: `token`
      Unrecorded,  // pins built before the record was kept: `token` as bytes 8-15 hold it
      Elsewhere,   // recorded for another tag file: a copy's pins
      Damaged,     // a record whose check fails
    };
    Kind kind = Kind::Unrecorded;
    uint64_t token = 0;
  };
  Naming naming(const platform::FileIdentity& home) const noexcept;
  // The same of the file at `path`, read without attaching (no link
  // followed): none when it holds no file of this format.
  static std::optional<Naming> naming_at(std::string_view path, const platform::FileIdentity& home);
  // Whether a constructor has built every part of the ring (acquire: what
  // it built is seen), and the mark it sets once it has (release).
  bool built() const noexcept;
  void mark_built() noexcept;

  // A pin of one operation, given back when dropped; empty for ids past the
  // tables (never handed out).
  using Held = HeldPin;
  // Pins at the value of `generation`: stores it, then reads the generation
  // again until the two agree, all sequentially consistent.
  Held pin_receive(uint64_t consumer, std::atomic_ref<uint64_t> generation) noexcept;
  Held pin_send(uint64_t producer, std::atomic_ref<uint64_t> generation) noexcept;

  // True when no pin names a generation below `generation`; a pin of a
  // process that is gone is cleared on the way.
  bool clear_before(uint64_t generation) noexcept;

  MovePins(MovePins&&) noexcept = default;
  MovePins& operator=(MovePins&&) noexcept = default;

 private:
  friend struct MovePinsKind;
  explicit MovePins(RegionFile&& file) noexcept : file_(std::move(file)) {}
  MovePinsFile* pins() const noexcept { return reinterpret_cast<MovePinsFile*>(file_.base()); }
  static Held pin(OpPin& p, std::atomic_ref<uint64_t> generation) noexcept;
  RegionFile file_;
};

struct MovePinsKind {
  using Handle = MovePins;
  using Error = AdaptiveRingError;
  static constexpr bool kWarm = false;

  uint64_t shm_token = 0;  // recorded by init, with the record of `home`
  platform::FileIdentity home;

  RegionTag tag() const noexcept { return registered_tag(MovePins::kTag).region_tag(); }
  uint64_t size() const noexcept { return MovePins::kSize; }
  void init(uint8_t* base) const noexcept;
  Result<MovePins, AdaptiveRingError> check(RegionFile&& rf) const;
};

}  // namespace qz

// The universal set: unsigned 64-bit values in files that any number of
// processes map at once, kept in one of two forms, and moved between them
// only when a caller asks (migrate_to):
//
//   list form   a vec of 8-byte elements (stride 64, data offset 8),
//               appended to in order, repeats kept, searched by scanning
//   map form    the key-only hash-map file (keys of 8 bytes, no values),
//               searched by hashing; a repeat changes nothing
//
// Files of a set named by a path P (P itself is never made), all beside P:
//
//   P.state.bin            the state file, 64 bytes, below
//   P-g{G}-v{V}-vec.bin    list backing number (G, V)
//   P-g{G}-v{V}-map.bin    map backing number (G, V)
//
// State file (little-endian):
//
//    0  u32  tag        0x41505556 "APUV", written last
//    4  u32  capacity   the low 32 bits of the capacity (it never has more)
//    8  u64  state      bits 0-7 the strategy (0 list, 1 map), 8-15 zero,
//                       16-31 the generation G, 32-63 the version V
//   16  u64  inserts    inserts attempted, every process (statistics)
//   24  u64  lookups    lookups made, every process (statistics)
//   32  u32  mover      the pid of the process between a publication and
//                       its switch (a move's or a reset's), 0 when none
//   36  u32  backings   kMarkedBackings: every backing of the set names it
//                       (below), and one that does not is no backing of
//                       its; 0 in a set of the previous release, whose
//                       backings name nothing
//   40       zero
//
// A backing names its set so that no Vec or HashMap of the user's is ever
// taken for one, nor one for theirs: a list backing carries kListTag as its
// vec's user tag, a map backing the set's use (hash_map::Use::SetForm).
// Anything else at a backing's name is LayoutMismatch, and no move or
// reset ever removes it; a backing this release makes always names its set.
//
// Backing numbers (G, V) only grow: (G, V + 1), then (G + 1, 0) after
// V = 2^32 - 1, and none after (65535, 2^32 - 1). A backing is made once,
// privately, and published under its number only before the state word
// names it; no backing is ever rewritten or reused under another state.
//
// How a move keeps every value (migrate_to):
//   1. copy a snapshot S of the current backing F into a private staging
//      file;
//   2. take the mover word (a pid-owned lock: a live process holding it is
//      another move under way, and this one gives up), then publish the
//      file at its number N with a hard link (never over a file; a file at
//      N that the state word does not name is a dead mover's, or one that
//      gave up, and is removed first);
//   3. seal F (top bit of the vec's reserved count, or of the map's removal
//      generation): an insert or clear that meets the seal waits for the
//      word to move on, then follows it to N;
//   4. wait for the claims on F taken before the seal (and a clear begun
//      before it), read F again, and bring N to what F holds: what S lacks,
//      or, when F was cleared since S, F alone;
//   5. switch the state word from the number of F to N by compare-and-swap
//      (the one point of agreement: of two moves from F only the one holding
//      the mover word gets this far), then let the mover word go.
// Every value an insert acknowledged is in the backing the word names, at
// every step: until the switch F holds them all, and from it N does. A
// move that gives up after its seal unseals F before its file goes. A mover
// is judged by its process: a caller that waits at the seal and finds the
// mover word naming a process that is gone (or free), with the state word
// still naming F, takes the word, takes the seal back and removes the file
// at N (holding the word, so no new mover publishes meanwhile). A child the
// mover forked holds nothing of the move: the word names the mover alone.
// Every handle follows the word on its next operation (current_form).
//
// Waits (a claim not yet published, a slot being written, a stale marker,
// a seal whose move has not switched) are bounded by the handle's wait
// bound; a dead appender's claim is published as a hole, which readers pass
// over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "core/swap_cell.h"
#include "shared/arrays/shared_vec.h"
#include "shared/hash_map/shared_hash_map.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/universal/errors.h"

namespace qz {

struct UniversalState {
  uint32_t tag;
  uint32_t capacity;
  uint64_t state;
  uint64_t inserts;
  uint64_t lookups;
  uint32_t mover;
  uint32_t backings;
  uint8_t zero[24];
};
static_assert(sizeof(UniversalState) == 64);
static_assert(offsetof(UniversalState, capacity) == 4);
static_assert(offsetof(UniversalState, state) == 8);
static_assert(offsetof(UniversalState, inserts) == 16);
static_assert(offsetof(UniversalState, lookups) == 24);
static_assert(offsetof(UniversalState, mover) == 32);
static_assert(offsetof(UniversalState, backings) == 36);
static_assert(offsetof(UniversalState, zero) == 40);

namespace universal_testing {
// Called in the moving thread after each step of a move that a stop there
// leaves behind: its snapshot read, its backing published, the old form
// sealed, the new backing caught up, the word switched; and in a resetting
// thread once it has switched the word, and again once it has given the
// mover word back. A test stops a mover or a resetter there (or inserts
// beside it at the snapshot). Null: none.
void set_move_hook(void (*hook)()) noexcept;
}  // namespace universal_testing

namespace universal {

inline constexpr uint32_t kStateTag = 0x41505556;  // "APUV"
inline constexpr uint64_t kMaxCapacity = 0xFFFFFFFFull;
// The state file's backings word of a set whose backings name it.
inline constexpr uint32_t kMarkedBackings = 0x424B4D4B;  // "BKMK"
// A list backing's vec user tag.
inline constexpr uint64_t kListTag = 0x415055564C495354ull;  // "APUVLIST"

enum class Kind : uint8_t { List = 0, Map = 1 };

// A backing's number; ordered generation first.
struct Number {
  uint16_t generation = 0;
  uint32_t version = 0;
  auto operator<=>(const Number&) const = default;
};

// The state word's fields.
struct Word {
  uint8_t strategy = 0;
  Number number;
};
constexpr Word decode(uint64_t w) noexcept {
  return Word{static_cast<uint8_t>(w & 0xFF),
              Number{static_cast<uint16_t>((w >> 16) & 0xFFFF), static_cast<uint32_t>(w >> 32)}};
}
constexpr uint64_t encode(Kind kind, Number n) noexcept {
  return static_cast<uint64_t>(kind) | (static_cast<uint64_t>(n.generation) << 16) |
         (static_cast<uint64_t>(n.version) << 32);
}
// The number after `n`; nothing after (65535, 2^32 - 1).
constexpr std::optional<Number> next_number(Number n) noexcept {
  if (n.version != 0xFFFFFFFFu) return Number{n.generation, n.version + 1};
  if (n.generation != 0xFFFF) return Number{static_cast<uint16_t>(n.generation + 1), 0};
  return std::nullopt;
}

// 64 + 64 × capacity: a vec of 8-byte elements and a map of `capacity`
// slots have the same length.
constexpr uint64_t backing_length(uint64_t capacity) noexcept { return 64 + 64 * capacity; }

// Refusals, before any file is touched (a capacity never passes 2^32 - 1,
// so no length overflows):
//   the constructor and open: ValueError "a set holds at least one value"
//   reset: ValueError "assertion failed: capacity >= 1"
//   either: OverflowError "number too large to fit in target type"
//   a path without a final component: ValueError "{} does not name a region file"
//   a move to the map form at capacity 1: ValueError "assertion failed: capacity >= 2"
std::optional<Refusal> refuse_capacity(uint64_t capacity);
std::optional<Refusal> refuse_reset_capacity(uint64_t capacity);
std::optional<Refusal> refuse_path(std::string_view path);
std::optional<Refusal> refuse_move(Kind target, uint64_t capacity);

// The file names (the path was checked by refuse_path).
std::string state_file_name(std::string_view path);
std::string backing_file_name(std::string_view path, Number n, Kind kind);

// The current form of a handle: the kind, the open backing and its number.
// Shared by the operations that took it; the backing closes with the last.
struct Form {
  Kind kind = Kind::List;
  Number number;
  std::optional<arrays::SharedVec> list;
  std::optional<SharedHashMap> map;
};

}  // namespace universal

class Universal {
 public:
  using Kind = universal::Kind;
  using Number = universal::Number;

  // The constructor's road: the state file and the backing its word names
  // are made when absent, else attached (refusals checked by the caller).
  // What stands at the state file's name, or with none there at the first
  // backing's, is looked at before anything is made: another kind's file,
  // a file of the user's or a backing that names no set is LayoutMismatch
  // at once, nothing made. Both roads first finish a reset to another
  // capacity killed between its switch and its store of the capacity (one
  // still live there is waited for, within `wait_bound_ns`: IoError
  // (TimedOut) past it).
  static Result<Universal, UniversalError> create_or_attach(std::string_view path, uint64_t capacity,
                                                            uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attach only; nothing is made.
  static Result<Universal, UniversalError> attach(std::string_view path, uint64_t capacity,
                                                  uint64_t wait_bound_ns = default_wait_bound_ns());
  // Empties the set: an empty list backing published at the next number and
  // the word switched to it (every holder follows; numbering never starts
  // again), counters zeroed. A missing state file is made as the
  // constructor makes it (an empty set found there is the answer); a file
  // at the state file's name that is not one (too short for a tag, or
  // another tag) is refused as LayoutMismatch, nothing written.
  static Result<Universal, UniversalError> reset(std::string_view path, uint64_t capacity,
                                                 uint64_t wait_bound_ns = default_wait_bound_ns());

  Universal(Universal&&) noexcept = default;
  Universal& operator=(Universal&&) noexcept = default;

  // In the list form a value already there is appended again.
  Status<UniversalError> insert(uint64_t value, WaitHost* host) noexcept;
  Result<bool, UniversalError> contains(uint64_t value, WaitHost* host) noexcept;
  // The list's published length (holes included) or the map's live count.
  Result<uint64_t, UniversalError> len(WaitHost* host) noexcept;
  // The list's values in order with repeats, or the map's keys in slot order.
  Result<std::vector<uint64_t>, UniversalError> snapshot(WaitHost* host) noexcept;
  Status<UniversalError> clear(WaitHost* host) noexcept;
  // Moves the set to `target` (the caller refused the map form at capacity
  // 1); nothing to do when it is there already.
  Status<UniversalError> migrate_to(Kind target, WaitHost* host) noexcept;

  // State reads, without a form (acquire loads).
  uint64_t state_word() const noexcept;
  uint64_t inserts() const noexcept;
  uint64_t lookups() const noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  // The path as given.
  const std::string& path() const noexcept { return anchor_.given(); }
  sidecar::Observable& observable() noexcept { return *observable_; }

  // The form the state word names (or a newer one this handle holds),
  // opened and installed when the handle's is older.
  Result<SwapCellGuard<universal::Form>, UniversalError> current_form(WaitHost* host) noexcept;

 private:
  using Guard = SwapCellGuard<universal::Form>;

  Universal(const AnchoredPath& path, uint64_t capacity, RegionFile&& state, Arc<universal::Form> form,
            uint64_t wait_bound_ns);
  static Result<Universal, UniversalError> around(const AnchoredPath& path, uint64_t capacity,
                                                  Result<RegionFile, UniversalError>&& state, bool create,
                                                  uint64_t wait_bound_ns);
  // The public roads, at a path resolved once (anchored_path.h).
  static Result<Universal, UniversalError> create_or_attach_at(const AnchoredPath& path, uint64_t capacity,
                                                               uint64_t wait_bound_ns);
  static Result<Universal, UniversalError> reset_at(const AnchoredPath& path, uint64_t capacity,
                                                    uint64_t wait_bound_ns);
  UniversalState* state() const noexcept { return reinterpret_cast<UniversalState*>(state_.base()); }
  // Puts `form` in the cell unless the cell holds one as new or newer.
  void install(Arc<universal::Form> form);
  // One value into the current form, following the word past sealed forms.
  Status<UniversalError> insert_value(Guard& form, uint64_t value, WaitHost* host) noexcept;
  // The form to go on with after `sealed` answered Sealed: the one the word
  // moves to once the move that sealed it switches, or `sealed` itself once
  // its seal is taken back. IoError(TimedOut) when a live mover keeps it
  // sealed past the bound.
  Result<Guard, UniversalError> after_seal(const Guard& sealed, WaitHost* host) noexcept;
  // Takes the seal of `sealed`, the form the word names, back when the
  // mover that sealed it died before its switch (its lock at the next
  // number is free), and removes that mover's file.
  void reclaim_seal(universal::Form& sealed) noexcept;

  // The set's path in the folder it was made in: every backing a move or a
  // reset makes, and every one a holder opens, is there.
  AnchoredPath anchor_;
  std::string path_;
  uint64_t capacity_ = 0;
  uint64_t bound_ns_ = kDefaultWaitBoundNs;
  RegionFile state_;
  SwapCell<universal::Form> cell_;
  std::unique_ptr<sidecar::Observable> observable_;
};

}  // namespace qz

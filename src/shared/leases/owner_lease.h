// An owner lease: one process at a time owns a small token (at most 44
// bytes) in a 128-byte region file; a lower pid takes it at once, a higher
// one after the owner has gone quiet for a grace of epochs or has died.
//
// File (little-endian), 128 bytes, at the path itself:
//   0    u64  tag "APMFOWLS"
//   8    u32  value record size, always 48
//   12   u32  write sequence: odd while a write is under way
//   16   u32  owner pid (0: nobody)   } one u64 word (claim_word.h)
//   20   u32  term                    }
//   24   u64  last beat
//   32   u64  epoch counter, stepped by tick_epoch only
//   40   u32  writer: 0, or the pid of the process inside a value write
//   44   u32  resetter: 0, or the pid of the process resetting the lease
//   48   16 bytes reserved, zero
//   64   u32  value length, 0 to 44   } the value record, copied as six
//   68   44 bytes value, zero-filled  } u64 words
//   112  16 bytes reserved, zero
//
// Writes are fenced and whole. A writer takes the writer word by
// compare-and-swap (services/pid_lock.h), checks that its claimant still
// owns the lease, keeps the record it replaces aside, steps the sequence
// from the even value it finds to the next, odd, one by compare-and-swap,
// stores the record, asks once more whether its claimant owns the lease (a
// read-modify-write of the owner word, so the answer is ordered among the
// claims), puts the kept record back if not, steps the sequence even and
// clears the word. So no deposed owner's write starts after a takeover, a
// writer stopped past its check and taken over meanwhile leaves the token
// the new owner may already have read (and answers false), and a write
// that kept its claim to the end lands before the new owner's first read.
// A reader copies between two equal even readings of the sequence.
//
// A reset rewrites the record under whatever write is under way, clearing
// the writer word, and moves the sequence past every value such a write
// took. The write's stores are swaps that each expect the word the write
// left and go on only while the sequence is still the odd value the write
// stepped it to; so a writer stopped inside across a reset, once it goes
// on, finds the record moved on, changes nothing another owner wrote after
// the reset (its steps of the sequence, its put-back, its stores), leaves
// the writer word alone, and answers false.
//
// One reset at a time, and nothing else meanwhile: a reset takes the
// resetter word (a pid-owned lock, rewrite_in_place.h) before its first
// change and gives it back after its last. It first steps the sequence to
// an odd value past every one a write under way took (readers wait until
// the record is whole again), strips the owner (term + 1), clears the
// writer word and the rest, stores the token, steps the sequence even and
// stores the tag. A claim looks at the resetter word after each reading of
// the owner word and before its swap, a write after it has read the
// sequence with the writer word held, a reader before it mends a torn
// token: each meets a reset under way by waiting for it (bound as the
// handle's; a claim then is refused, a write or read answers TimedOut),
// so none acts on the record while the reset rewrites it, and nothing the
// reset stores lands after a new owner's claim or write. A reset whose
// resetter died is finished by the next caller that meets it (a claim, a
// write, a read, another reset, which redoes it with its own token): the
// lease is left unheld at a term past the dead reset's, with the token the
// record holds whole (the dead reset's, or the old one when it had not yet
// begun) or, when it died inside the token, an empty one.
//
// A reset writes only a lease's own file (its tag read right): a file of
// another kind, or of none, is refused as LayoutMismatch with every byte
// left as it was, and a missing one is made through the region-file road
// before it is reset (rewrite_in_place.h).
//
// A writer that died inside leaves the word naming a gone pid: the next
// writer (or a reader that waited long enough) takes the word over and,
// finding the sequence odd, empties the value (length 0, zeros) and steps
// it even, so a torn token is never read. Waits on a writer are Patience
// waits within the bound the handle was made with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/observable.h"
#include "core/refusal.h"
#include "core/result.h"
#include "shared/leases/claim_word.h"
#include "shared/leases/errors.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz::leases {

struct LeaseRecord {
  uint64_t tag;
  uint32_t record_size;
  uint32_t sequence;
  uint64_t owner_term;
  uint64_t last_beat;
  uint64_t epoch;
  uint32_t writer;
  uint32_t resetter;
  uint8_t reserved[16];
  uint32_t value_length;
  uint8_t value[44];
  uint8_t tail[16];
};
static_assert(sizeof(LeaseRecord) == 128);
static_assert(offsetof(LeaseRecord, record_size) == 8);
static_assert(offsetof(LeaseRecord, sequence) == 12);
static_assert(offsetof(LeaseRecord, owner_term) == 16);
static_assert(offsetof(LeaseRecord, last_beat) == 24);
static_assert(offsetof(LeaseRecord, epoch) == 32);
static_assert(offsetof(LeaseRecord, writer) == 40);
static_assert(offsetof(LeaseRecord, resetter) == 44);
static_assert(offsetof(LeaseRecord, value_length) == 64);
static_assert(offsetof(LeaseRecord, value) == 68);
static_assert(offsetof(LeaseRecord, tail) == 112);

// A token as read: its length and its bytes (zeros past the length).
struct LeaseValue {
  uint32_t length = 0;
  std::array<uint8_t, 44> bytes{};
};

namespace lease_testing {
// Called in the writing thread at each step of a value write: once its
// claim is checked with the writer word held, then after the odd step and
// after each word of the record it stores. A test stops a writer there to
// see what a stop leaves. Null: none.
void set_store_hook(void (*hook)()) noexcept;
}  // namespace lease_testing

// The observation events of the lease.
enum class LeaseEvent : uint16_t { Claim = 1, Release = 2, Access = 3, Beat = 4 };

class OwnerLease {
 public:
  static constexpr uint64_t kTag = 0x41504D464F574C53ULL;  // "APMFOWLS"
  static constexpr uint64_t kFileBytes = sizeof(LeaseRecord);
  static constexpr uint32_t kRecordSize = 48;
  static constexpr size_t kMaxValueBytes = 44;

  // ValueError "a value here is at most 44 bytes, got {}".
  static std::optional<Refusal> refuse_value(size_t length);
  // ValueError "PID 0 reserved for NO_OWNER".
  static std::optional<Refusal> refuse_pid(uint32_t pid);

  // Creates the lease with `value` (refused by the caller when too long) or
  // attaches to the one at `path`, whose value stays. A file of another
  // shape: LayoutMismatch; a file that never shows the tag: IoError(TimedOut)
  // once `bound_ns` has passed.
  static Result<OwnerLease, LeaseError> create_or_attach(std::string_view path, std::span<const uint8_t> value,
                                                         uint64_t bound_ns = default_wait_bound_ns());
  // Attaches only: a missing file is IoError(NotFound); a short file, another
  // tag or another record size LayoutMismatch.
  static Result<OwnerLease, LeaseError> open(std::string_view path, uint64_t bound_ns = default_wait_bound_ns());
  // Rewrites the record at `path` in place to no owner and `value`: the file
  // is opened without following a link, created when absent, refused unless
  // it is a regular file, and never made shorter. The term goes on rising
  // from the old record's (0 when the file held no lease), so no hold of an
  // earlier term counts again, and so does the write sequence, so no write
  // under way in the old record stores anything after it. Another reset
  // under way is waited for (IoError(TimedOut) past `bound_ns`), or redone
  // when its resetter is gone.
  static Result<OwnerLease, LeaseError> reset(std::string_view path, std::span<const uint8_t> value,
                                              uint64_t bound_ns = default_wait_bound_ns());

  OwnerLease(OwnerLease&&) noexcept = default;
  OwnerLease& operator=(OwnerLease&&) noexcept = default;

  // One claim (claim_word.h): the term `pid` holds under, or nothing. A
  // reset under way is waited for first; one that stays past the bound
  // refuses the claim.
  std::optional<uint32_t> claim(uint32_t pid, uint64_t grace, WaitHost* host = nullptr) noexcept;
  bool release(const Claimant& who) noexcept;
  bool beat(const Claimant& who) noexcept;
  bool held_by(uint32_t pid) const noexcept { return words().owned_by(Claimant{pid, std::nullopt}); }
  // The token while `who` owns the lease, else nothing. IoError(TimedOut):
  // a live writer stayed inside past the bound.
  Result<std::optional<LeaseValue>, LeaseError> read(const Claimant& who, WaitHost* host) noexcept;
  // Stores the token (refused by the caller when too long) while `who` owns
  // the lease: false otherwise. IoError(TimedOut) as for read, and when a
  // reset under way stays past the bound.
  Result<bool, LeaseError> write(const Claimant& who, std::span<const uint8_t> value, WaitHost* host) noexcept;
  uint64_t tick() noexcept { return words().tick(); }
  // Writes the mapped record back to the file, waiting for it or not.
  Result<Unit, LeaseError> flush(bool wait) const noexcept;

  uint32_t owner() const noexcept { return owner_of(words().word()); }
  uint32_t term() const noexcept { return term_of(words().word()); }
  uint64_t epoch() const noexcept { return words().epoch(); }
  uint64_t last_beat() const noexcept { return words().last_beat(); }
  // Owner (low half) and term (high half), read together.
  uint64_t owner_term() const noexcept { return words().word(); }

  sidecar::Observable& observable() noexcept { return *observable_; }
  LeaseRecord& record() const noexcept { return *reinterpret_cast<LeaseRecord*>(file_.base()); }

 private:
  friend struct OwnerLeaseKind;
  OwnerLease(RegionFile&& file, uint64_t bound_ns);

  ClaimWord words() const noexcept;
  void record_event(LeaseEvent kind, bool refused) noexcept;
  // A write by an owner; nothing when it met a reset, waited for it, and
  // starts over.
  std::optional<Result<bool, LeaseError>> write_owned(const Claimant& who, std::span<const uint8_t> value,
                                                      WaitHost* host) noexcept;
  // With the writer word held and no reset under way: a sequence left odd
  // by a writer that died inside is stepped even over an emptied value.
  void mend_torn_value() noexcept;
  // No reset under way: the resetter word is 0 (acquire: what the last
  // reset stored is seen).
  bool no_reset() const noexcept;
  // Waits for the reset under way to end, finishing it when its resetter is
  // gone; false when a live one stays past the bound.
  bool await_reset(WaitHost* host) noexcept;

  RegionFile file_;
  uint64_t bound_ns_;
  std::unique_ptr<sidecar::Observable> observable_;
};

struct OwnerLeaseKind {
  using Handle = OwnerLease;
  using Error = LeaseError;
  static constexpr bool kWarm = false;

  std::span<const uint8_t> value;
  uint64_t bound_ns = default_wait_bound_ns();

  RegionTag tag() const noexcept { return registered_tag(OwnerLease::kTag).region_tag(); }
  uint64_t size() const noexcept { return OwnerLease::kFileBytes; }
  void init(uint8_t* base) const noexcept;
  Result<OwnerLease, LeaseError> check(RegionFile&& rf) const;
};

}  // namespace qz::leases

/*
 * Builds, attaches and reads the mapped file that holds a locale ring's pins, its shared-memory
 * token and the record tying that token to one tag file. Creation and attachment go through
 * MovePinsKind, whose init fills a new file and whose check turns a mapped region into a MovePins.
 * The record can be judged from the mapping or from a plain prefix read of a path, and both ways
 * end in naming_of. Operations hold pins from pin_receive and pin_send, and a move asks
 * clear_before whether the older ones are gone.
 */
#include "shared/locale_ring/move_pins.h"

#include <string>

#include "core/memory_orders.h"
#include "platform/file_reads.h"
#include "shared/services/shm_file.h"
#include "shared/services/siphash.h"

namespace qz {

namespace {

// The record's check: SipHash-1-3 keyed with the format's tag over the tag
// file's device and inode and the token (little-endian), never 0.
uint64_t home_check(uint64_t device, uint64_t inode, uint64_t token) noexcept {
  const uint64_t words[3] = {device, inode, token};
  // Setting the low bit keeps the result nonzero, so a stored 0 can stand for no record: a hash of
  // 0x10 becomes 0x11, and 0x11 stays 0x11.
  return siphash13(MovePins::kTag, 0, words, sizeof words) | 1;
}

// What the words at offsets 8, 24, 32, 40 and 48 say for the ring whose tag
// file is `home`.
MovePins::Naming naming_of(uint64_t token, uint64_t device, uint64_t inode, uint64_t recorded, uint64_t check,
                           const platform::FileIdentity& home) noexcept {
  using Kind = MovePins::Naming::Kind;
  // This must come before the check is compared, or an empty record would count as Damaged. All
  // four words have to be 0: a zero check beside a nonzero device falls through and is Damaged.
  if (check == 0 && device == 0 && inode == 0 && recorded == 0) return {Kind::Unrecorded, token};
  if (check != home_check(device, inode, recorded) || recorded == 0) return {Kind::Damaged, 0};
  if (device != home.device || inode != home.inode) return {Kind::Elsewhere, 0};
  return {Kind::Own, recorded};
}

}  // namespace

void MovePinsKind::init(uint8_t* base) const noexcept {
  // Published by the tag's store after them.
  MovePinsFile* f = reinterpret_cast<MovePinsFile*>(base);
  shared_word(f->shm_token).store(shm_token, kRelaxed);
  shared_word(f->home_device).store(home.device, kRelaxed);
  shared_word(f->home_inode).store(home.inode, kRelaxed);
  shared_word(f->home_token).store(shm_token, kRelaxed);
  shared_word(f->home_check).store(home_check(home.device, home.inode, shm_token), kRelaxed);
  store_tag(base, tag());
}

Result<MovePins, AdaptiveRingError> MovePinsKind::check(RegionFile&& rf) const {
  // The length is tested first, so the tag is not read from a file too short for the layout.
  if (rf.len() < MovePins::kSize || load_tag(rf.base(), tag()) != MovePins::kTag) {
    rf.release();
    return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  }
  return MovePins(std::move(rf));
}

bool MovePins::earlier_at(std::string_view path) {
  uint64_t head = 0;
  const std::string p(path);
  auto read = platform::read_prefix(p.c_str(), &head, sizeof head, platform::Links::NoFollow);
  // A failed read or one under 8 bytes answers false, leaving such a file to the create or attach
  // that follows.
  return read.ok() && read.value == sizeof head && head == kLocalePinsEarlierTag;
}

std::optional<uint64_t> MovePins::shm_token_at(std::string_view path) {
  uint64_t head[2] = {};
  const std::string p(path);
  auto read = platform::read_prefix(p.c_str(), head, sizeof head, platform::Links::NoFollow);
  if (!read.ok() || read.value != sizeof head || head[0] != kTag) return std::nullopt;
  return head[1];
}

MovePins::Naming MovePins::naming(const platform::FileIdentity& home) const noexcept {
  MovePinsFile* f = pins();
  return naming_of(shared_word(f->shm_token).load(kRelaxed), shared_word(f->home_device).load(kRelaxed),
                   shared_word(f->home_inode).load(kRelaxed), shared_word(f->home_token).load(kRelaxed),
                   shared_word(f->home_check).load(kRelaxed), home);
}

std::optional<MovePins::Naming> MovePins::naming_at(std::string_view path, const platform::FileIdentity& home) {
  uint64_t head[7] = {};
  const std::string p(path);
  auto read = platform::read_prefix(p.c_str(), head, sizeof head, platform::Links::NoFollow);
  if (!read.ok() || read.value != sizeof head || head[0] != kTag) return std::nullopt;
  // Each index is the field's offset over 8, so home_device at 24 is head[3]; head[2] is the built
  // word, which naming does not use.
  return naming_of(head[1], head[3], head[4], head[5], head[6], home);
}

bool MovePins::built() const noexcept { return shared_word(pins()->built).load(kAcquire) != 0; }

void MovePins::mark_built() noexcept { shared_word(pins()->built).store(1, kRelease); }

Result<MovePins, AdaptiveRingError> MovePins::create_or_attach(std::string_view path,
                                                              const platform::FileIdentity& home) {
  if (earlier_at(path)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  // The fresh token reaches the file only through init, so a file that already exists keeps its
  // own.
  return qz::create_or_attach(path, MovePinsKind{.shm_token = unique_token(), .home = home});
}

Result<MovePins, AdaptiveRingError> MovePins::attach(std::string_view path) {
  if (earlier_at(path)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  // The default token and home do no harm here, as check reads neither.
  return qz::attach_only(path, MovePinsKind{});
}

MovePins::Held MovePins::pin(OpPin& p, std::atomic_ref<uint64_t> generation) noexcept {
  (void)pin_current(p, generation);
  return Held(&p);
}

MovePins::Held MovePins::pin_receive(uint64_t consumer, std::atomic_ref<uint64_t> generation) noexcept {
  // Ids run from 0 to 255; 256 gets an empty Held and no slot is touched.
  if (consumer >= kMaxConsumerSlots) return Held();
  return pin(pins()->receives[consumer], generation);
}

MovePins::Held MovePins::pin_send(uint64_t producer, std::atomic_ref<uint64_t> generation) noexcept {
  if (producer >= kMaxProducerIds) return Held();
  return pin(pins()->sends[producer], generation);
}

bool MovePins::clear_before(uint64_t generation) noexcept {
  MovePinsFile* f = pins();
  // The table's size stands for no match. With generation 8, a live receive pin at 7 in slot 3
  // gives 3 rather than 256, so the answer is false and the sends are not scanned.
  return first_pin_before(f->receives, generation) == kMaxConsumerSlots &&
         first_pin_before(f->sends, generation) == kMaxProducerIds;
}

}  // namespace qz

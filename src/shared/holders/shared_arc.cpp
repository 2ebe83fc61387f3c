/*
 * Lets several processes hold one byte value in a region file, and removes the file when the last
 * of them lets go. Creating and opening differ only in the road they pass to hold, which maps the
 * file, takes the shared lock, then claims a slot, starting over if the file was removed in
 * between. Letting go runs the other way: slot, possible removal, lock, mapping. Reads and writes
 * need no slot work; they go through a seqlock whose words lie in the header.
 */
#include "shared/holders/shared_arc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/memory_orders.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/layout.h"

namespace qz::holders {

namespace {

using Error = SharedArcError;

SharedArcHeader* header_at(uint8_t* base) noexcept { return reinterpret_cast<SharedArcHeader*>(base); }

// With 4 holders the value starts at 64 + 4 × 64 = 320. The arithmetic is unchecked, so it relies
// on file_bytes having accepted the same count beforehand.
uint64_t value_offset(uint64_t max_holders) noexcept { return SharedArc::kHeaderSize + max_holders * sizeof(HolderSlot); }

}  // namespace

std::optional<uint64_t> SharedArc::file_bytes(uint64_t max_holders, uint64_t value_bytes) noexcept {
  auto slots_end = checked_length(max_holders, sizeof(HolderSlot), kHeaderSize);
  if (!slots_end) return std::nullopt;
  // The end of the slots goes in as one element and the value's length as the part added to it: 4
  // holders and 100 value bytes give 1 × 320 + 100 = 420.
  return checked_length(1, *slots_end, value_bytes);
}

std::optional<Refusal> SharedArc::refuse_max_holders(uint64_t max_holders) {
  if (max_holders == 0) return Refusal::value("max_holders must be at least one");
  return std::nullopt;
}

// ---------------------------------------------------------------- the road

void SharedArcKind::init(uint8_t* base) const noexcept {
  SharedArcHeader* h = header_at(base);
  // The staging image is this process's alone until it is linked.
  if (value_bytes > 0) std::memcpy(base + value_offset(max_holders), value, value_bytes);
  // The value and both counts are written before the tag, whose release store makes them visible
  // to whoever loads the tag with acquire.
  shared_word(h->max_holders).store(max_holders, kRelaxed);
  shared_word(h->value_bytes).store(value_bytes, kRelaxed);
  shared_word(h->tag).store(SharedArc::kTag, kRelease);
}

// Hands back the bare mapping, not a SharedArc, because a handle also needs the lock and a slot,
// which hold takes afterwards.
Result<RegionFile, Error> SharedArcKind::check(RegionFile&& rf) const {
  SharedArcHeader* h = header_at(rf.base());
  if (shared_word(h->tag).load(kAcquire) != SharedArc::kTag ||
      shared_word(h->max_holders).load(kRelaxed) != max_holders ||
      shared_word(h->value_bytes).load(kRelaxed) != value_bytes) {
    rf.release();
    return err(Error(Error::LayoutMismatch));
  }
  return std::move(rf);
}

// ---------------------------------------------------------------- holding

SharedArc::SharedArc(AnchoredPath path, RegionFile&& file, uint64_t max_holders, uint64_t value_bytes,
                     bool keep_on_last, uint64_t bound_ns) noexcept
    : path_(std::move(path)),
      file_(std::move(file)),
      slots_(reinterpret_cast<HolderSlot*>(file_.base() + kHeaderSize), max_holders),
      value_bytes_(value_bytes),
      keep_on_last_(keep_on_last),
      bound_ns_(bound_ns) {}

// Clearing holding_ in the source makes its destructor do nothing, so the slot is given back once,
// by the new handle. The copied slots_ still points into the mapping that file_ now owns, and
// taken_ goes along so that the hold stays tied to the process that took it.
SharedArc::SharedArc(SharedArc&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      lock_(std::move(o.lock_)),
      slots_(o.slots_),
      value_bytes_(o.value_bytes_),
      slot_(o.slot_),
      keep_on_last_(o.keep_on_last_),
      holding_(std::exchange(o.holding_, false)),
      bound_ns_(o.bound_ns_),
      taken_(o.taken_) {}

SharedArc::~SharedArc() { let_go(); }

// Each turn maps the file afresh, since a mapping whose file has been removed would join holders
// nobody else can find by path. The lock comes before the slot: while this handle has its shared
// lock, no other can be granted the exclusive one and remove the file.
template <class Road>
Result<SharedArc, Error> SharedArc::hold(const AnchoredPath& path, bool keep_on_last, uint64_t bound_ns,
                                         Road&& road) {
  const std::string& name = path.path();
  const uint64_t start = platform::monotonic_ns();
  for (;;) {
    auto mapped = road();
    if (!mapped) return err(std::move(mapped).error());
    RegionFile rf = std::move(mapped).value();
    SharedArcHeader* h = header_at(rf.base());
    // The road keeps the counts in its kind, so they are read back here from the header that init
    // wrote or check compared.
    const uint64_t max_holders = shared_word(h->max_holders).load(kRelaxed);
    const uint64_t value_bytes = shared_word(h->value_bytes).load(kRelaxed);
    auto taken = LastHolder::take(name, rf.fd(), bound_ns);
    if (!taken) return err(Error::from_io_failure(taken.error()));
    if (taken.value().first == LastHolder::Taken::Moved) {
      // A last holder removed the file after we mapped it: a new one is due
      // at the path.
      if (platform::monotonic_ns() - start > bound_ns) return err(Error::io(IoErrorKind::TimedOut));
      platform::yield_processor();
      continue;
    }
    SharedArc arc(path, std::move(rf), max_holders, value_bytes, keep_on_last, bound_ns);
    arc.lock_ = std::move(taken.value().second);
    auto slot = arc.slots_.claim_reaping(AllOnesMark{});
    // holding_ is still false here, so the destructor of arc gives back no slot.
    if (!slot) return err(Error(Error::HoldersExhausted));  // drops the lock and the mapping
    // Release: the pid stored by the claim is visible before the held state.
    arc.slots_.set(*slot, kHeld);
    arc.slot_ = *slot;
    // Set only once slot_ is known, because from here on the destructor will release that slot.
    arc.holding_ = true;
    return arc;
  }
}

Result<SharedArc, Error> SharedArc::create_or_attach(std::string_view path, const uint8_t* value, uint64_t value_bytes,
                                                     uint64_t max_holders, bool keep_on_last, uint64_t bound_ns) {
  auto bytes = file_bytes(max_holders, value_bytes);
  if (!bytes) return err(Error::io(IoErrorKind::InvalidInput));
  const SharedArcKind kind{value, max_holders, value_bytes, *bytes};
  const AnchoredPath anchored = AnchoredPath::resolve(path);
  return hold(anchored, keep_on_last, bound_ns, [&] { return qz::create_or_attach(anchored.path(), kind); });
}

Result<SharedArc, Error> SharedArc::open(std::string_view path, uint64_t value_bytes, uint64_t max_holders,
                                         bool keep_on_last, uint64_t bound_ns) {
  auto bytes = file_bytes(max_holders, value_bytes);
  if (!bytes) return err(Error(Error::LayoutMismatch));  // no file is that long
  const SharedArcKind kind{nullptr, max_holders, value_bytes, *bytes};
  const AnchoredPath anchored = AnchoredPath::resolve(path);
  return hold(anchored, keep_on_last, bound_ns, [&] { return qz::attach_only(anchored.path(), kind); });
}

void SharedArc::let_go() noexcept {
  // The exchange makes a second call, or one on a moved-from handle, do nothing.
  if (!std::exchange(holding_, false)) return;
  // A forked copy holds nothing: the slot and the lock are its parent's.
  if (taken_.here()) give_back_slot();
  // The lock outlasts give_back_slot, which removes the file under it, and the mapping goes last
  // because the slots lie in it.
  lock_.give_back();
  file_.release();
}

void SharedArc::give_back_slot() noexcept {
  // This handle's own slot is freed even when the file is to stay; otherwise it would count
  // against max_holders.
  slots_.release(slot_);
  if (keep_on_last_) return;
  (void)slots_.reap(AllOnesMark{});
  // Granted the exclusive lock at once: no handle in any process holds the
  // file. It is removed while the lock is held, so a constructor that mapped
  // it meanwhile finds the path no longer names it and builds anew. Only the
  // file held goes, in the folder it was made in: whatever the name stands
  // for there now (another structure's file, one of the user's) stays.
  if (!lock_.last()) return;
  const NameRemoval removed = remove_if_open_file(path_.path(), lock_.fd());
  // There is no caller to return an error to on the way out of a destructor, so a failed removal
  // is only reported on stderr.
  if (removed.outcome == NameRemoval::Failed) {
    const std::string line = "quenzal: the last holder of " + path_.given() + " left its backing file behind: " +
                             platform::error_description(removed.error) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

// ---------------------------------------------------------------- the value

bool SharedArc::in_value(uint64_t offset, uint64_t length) const noexcept {
  // For a value of 100 bytes, offset 90 with length 10 ends at 100 and passes, while length 11
  // ends at 101 and does not. The checked sum keeps a huge offset from wrapping round to a small
  // end.
  auto end = checked_add(offset, length);
  return end && *end <= value_bytes_;
}

arrays::SeqlockSlot SharedArc::value_lock() noexcept {
  uint8_t* word = file_.base() + offsetof(SharedArcHeader, sequence);
  // The value's place is given relative to the sequence word, not to the file: with 4 holders, 320
  // - 24 = 296.
  return arrays::SeqlockSlot(word, value_offset(slots_.count()) - offsetof(SharedArcHeader, sequence), value_bytes_,
                             true, bound_ns_);
}

Result<Unit, Error> SharedArc::read_at(uint64_t offset, uint8_t* out, uint64_t length, WaitHost* host) noexcept {
  // The range is tested before the empty case, so an empty read at offset 101 of a 100-byte value
  // is still refused, while one at 100 succeeds without touching the lock.
  if (!in_value(offset, length)) return err(Error(Error::LayoutMismatch));
  if (length == 0) return Unit{};
  if (!value_lock().read_part(offset, out, length, host)) return err(Error::io(IoErrorKind::TimedOut));
  return Unit{};
}

Result<Unit, Error> SharedArc::write_at(uint64_t offset, const uint8_t* in, uint64_t length, WaitHost* host) noexcept {
  if (!in_value(offset, length)) return err(Error(Error::LayoutMismatch));
  if (length == 0) return Unit{};
  const uint32_t writing = arrays::owner::mine(arrays::owner::Act::Write);
  // The wait is limited by the bound_ns_ that value_lock passes on, and a write that gives up is
  // reported as TimedOut, as in read_at.
  if (!value_lock().write_part(offset, in, length, writing, 0, host)) {
    return err(Error::io(IoErrorKind::TimedOut));
  }
  return Unit{};
}

}  // namespace qz::holders

/*
 * Keeps a short history of values in each slot of a mapped slab, newest first, each version
 * visible over the epochs from its birth up to, but not including, its death. A separate epochs
 * table hands out the epochs and holds the readers' pins, from which comes the horizon that
 * decides which ended versions may be dropped. Changes run through modify, which edits a copy of
 * the slot in the slot's turn and stores it only when the edit succeeds. Reads copy the whole slot
 * through read_slot and pick a version from that copy, so they hold nothing while they choose.
 */
#include "shared/epochs/versioned_slab.h"

#include <cstring>

#include "shared/arrays/mapped.h"
#include "shared/arrays/slab.h"
#include "shared/services/look_first.h"

namespace qz::epochs {

namespace {

using Error = VersionedSlabError;
using arrays::SlabHeader;
using arrays::SlotFile;
using arrays::SlotGeometry;

constexpr uint64_t kElementSize = sizeof(VersionedSlot);
constexpr uint64_t kAlignment = 8;
// The died mark of a version that has not ended. It has to compare above the epochs readers ask
// for: read_at tests `epoch < v.died` with no special case for a live version.
constexpr uint64_t kCurrent = VersionedSlab::kCurrent;

Error slab_error(SlabError::Code code) { return Error(SlabError(code)); }
Error timed_out() { return Error(SlabError::io(IoErrorKind::TimedOut)); }

// The slab file of a versioned slab: the slab's header and build step, and
// the versioned slab's own, laxer attach check (data offset 8 or 0, element
// size 264 or 0, the alignment word not looked at).
struct VersionedSlabFileKind {
  using Handle = SlotFile;
  using Error = SlabError;
  static constexpr bool kWarm = false;

  SlotGeometry geometry;

  RegionTag tag() const noexcept { return registered_tag(arrays::Slab::kMagic).region_tag(); }
  uint64_t size() const noexcept { return geometry.length; }
  void init(uint8_t* base) const noexcept { arrays::Slab::layout(geometry, base); }
  SlabError from_io_failure(const IoFailure& f) const { return SlabError::io(f.kind()); }
  Result<SlotFile, SlabError> check(RegionFile&& file) const {
    RegionFile rf = std::move(file);  // released on a refusal
    auto* h = reinterpret_cast<SlabHeader*>(rf.base());
    auto rd32 = [](uint32_t& w) { return shared_word(w).load(std::memory_order_relaxed); };
    auto rd64 = [](uint64_t& w) { return shared_word(w).load(std::memory_order_relaxed); };
    const uint32_t data_offset = rd32(h->data_offset);
    const uint32_t element_size = rd32(h->element_size);
    // Clearing bit 3 leaves zero only for offsets 0 and 8; an offset of 12 leaves 4 and is
    // refused. The capacity must equal the one asked for, because the bounds checks and slot
    // addresses afterwards use the caller's geometry.
    if (rd32(h->magic) != arrays::Slab::kMagic || rd64(h->capacity) != geometry.capacity ||
        rd32(h->stride) != VersionedSlab::kStride || (data_offset & ~uint32_t{8}) != 0 ||
        (element_size != kElementSize && element_size != 0) || rd64(h->tag) != 0)
      return err(SlabError(SlabError::LayoutMismatch));
    // The handle takes its sizes from the geometry and the constants above, not from the header
    // words just read, so a header with element size 0 is used with the same element size as any
    // other.
    return SlotFile{std::move(rf), false, geometry.capacity, kElementSize, kAlignment, 0, geometry.layout};
  }
};

std::optional<SlotGeometry> geometry_for(uint64_t capacity) {
  return arrays::slot_geometry(capacity, kElementSize, kAlignment, 0);
}

// Copies rather than casts, since a byte buffer need not be aligned for the struct. `bytes` must
// hold kElementSize bytes.
VersionedSlot decode(const uint8_t* bytes) {
  VersionedSlot vs;
  std::memcpy(&vs, bytes, sizeof vs);
  return vs;
}

std::string value_of(const SlabVersion& v) {
  // The length comes from the mapped file, so it is capped here: a larger one would read past the
  // value array.
  const uint32_t len = v.length < VersionedSlab::kMaxValueBytes ? v.length : VersionedSlab::kMaxValueBytes;
  return std::string(reinterpret_cast<const char*>(v.value), len);
}

// Whether a version is past every reader: it has died, at or below the
// horizon.
bool reclaimable(const SlabVersion& v, uint64_t horizon) { return v.died != kCurrent && v.died <= horizon; }

}  // namespace

// ---------------------------------------------------------------- files

std::optional<Refusal> VersionedSlab::refuse(uint64_t capacity, uint64_t max_pins) {
  // Looks only at the numbers and touches no file. create_or_attach and open do not repeat these
  // two checks.
  if (capacity == 0) return Refusal::value("a slab holds at least one slot");
  if (max_pins == 0) return Refusal::value("at least one reader must be able to pin");
  return std::nullopt;
}

// Whatever stands at either name is looked at before either is made
// (services/look_first.h).
Result<VersionedSlab, Error> VersionedSlab::create_or_attach(std::string_view path, uint64_t capacity,
                                                            std::string_view epochs_path, uint64_t max_pins,
                                                            uint64_t bound_ns) {
  auto g = geometry_for(capacity);
  if (!g) return err(slab_error(SlabError::LayoutMismatch));
  const std::string slab_name(path), epochs_name(epochs_path);
  // The look answers as the constructor's road does (a short file is
  // IoError(InvalidData)).
  auto open_slab = [&] { return qz::attach_only(path, VersionedSlabFileKind{*g}); };
  auto open_epochs = [&] { return Epochs::open(epochs_path, max_pins, bound_ns); };
  // Both looks come before the first create, so an epochs file that is refused does not leave a
  // newly made slab behind.
  if (auto refused = refusal_at(slab_name, open_slab)) return err(Error(*refused));
  if (auto refused = refusal_at(epochs_name, open_epochs)) return err(Error(*refused));
  auto file = looked_at_again(slab_name, qz::create_or_attach(path, VersionedSlabFileKind{*g}), open_slab);
  if (!file) return err(Error(file.error()));
  auto epochs = looked_at_again(epochs_name, Epochs::create_or_attach(epochs_path, max_pins, bound_ns), open_epochs);
  if (!epochs) return err(Error(epochs.error()));
  return VersionedSlab(std::move(file).value(), std::move(epochs).value(), bound_ns);
}

Result<VersionedSlab, Error> VersionedSlab::open(std::string_view path, uint64_t capacity,
                                                std::string_view epochs_path, uint64_t max_pins,
                                                uint64_t bound_ns) {
  auto g = geometry_for(capacity);
  if (!g) return err(slab_error(SlabError::LayoutMismatch));
  auto raw = arrays::attach_raw(path, g->length, false);
  if (!raw) return err(Error(SlabError::from_io_failure(raw.error())));
  // The same check that create_or_attach goes through, so both ways in accept the same headers.
  auto file = VersionedSlabFileKind{*g}.check(std::move(raw).value());
  if (!file) return err(Error(file.error()));
  auto epochs = Epochs::open(epochs_path, max_pins, bound_ns);
  if (!epochs) return err(Error(epochs.error()));
  return VersionedSlab(std::move(file).value(), std::move(epochs).value(), bound_ns);
}

Status<Error> VersionedSlab::flush() const {
  // Only the slab's mapping is flushed here; the epochs file is not.
  auto done = arrays::flush_mapping(file_.file);
  if (!done) return err(Error(SlabError::io(done.error().kind())));
  return ok_unit;
}

// ---------------------------------------------------------------- slots

arrays::SeqlockSlot VersionedSlab::slot_view(uint64_t slot) const noexcept {
  // Does no bounds check of its own: read_slot and modify compare the slot with the capacity
  // before they call it. The handle's bound_ns_ goes along to limit the wait for a busy slot.
  return arrays::SeqlockSlot(file_.file.base() + file_.layout.header_size + slot * file_.layout.stride,
                             file_.layout.data_offset, kElementSize, true, bound_ns_);
}

Result<VersionedSlot, Error> VersionedSlab::read_slot(uint64_t slot, WaitHost* host) const {
  if (slot >= file_.capacity) return err(slab_error(SlabError::OutOfBounds));
  uint8_t bytes[kElementSize];
  if (!slot_view(slot).read(bytes, host)) return err(timed_out());
  VersionedSlot vs = decode(bytes);
  // The loops over versions trust count as their limit, so a count above kDepth is refused before
  // a caller can index with it.
  if (vs.count > kDepth) return err(slab_error(SlabError::LayoutMismatch));
  return vs;
}

// The contract for `build`: return true to have the slot stored, false to leave it as it was. A
// false with `failed` set becomes the call's error; a false without it is a success that changed
// nothing, as when sweep_slot finds nothing to drop.
template <class Build>
Status<Error> VersionedSlab::modify(uint64_t slot, WaitHost* host, Build&& build) {
  if (slot >= file_.capacity) return err(slab_error(SlabError::OutOfBounds));
  std::optional<Error> failed;
  uint8_t bytes[kElementSize];
  const bool entered = slot_view(slot).modify(
      bytes,
      [&](uint8_t* b) {
        // `build` works on this decoded copy, so it may give up halfway. write_version ends the
        // old front version before it may find the slot pinned, and that edit is then discarded
        // with the copy.
        VersionedSlot vs = decode(b);
        if (vs.count > kDepth) {
          failed = slab_error(SlabError::LayoutMismatch);
          return false;
        }
        if (!build(vs, failed)) return false;
        std::memcpy(b, &vs, sizeof vs);
        return true;
      },
      arrays::owner::mine(arrays::owner::Act::Write), host);
  if (!entered) return err(timed_out());
  if (failed) return err(*failed);
  return ok_unit;
}

// ---------------------------------------------------------------- writes

// `set` and `retire` take their epoch inside the slot's turn: the writers of
// one slot then stamp it in the order they change it, so a write never ends
// the version of a writer that came before it at an older epoch (which
// would leave that version seen at no epoch and reclaimable under a pin
// taken before it was born). Whatever happens, the call takes one epoch,
// unless the table has none left to give.
template <class Write>
auto VersionedSlab::with_next_epoch(Write&& write) {
  // Set when the stamp is asked for, before advance is known to have worked, so a failed advance
  // is not tried a second time below.
  bool taken = false;
  auto done = write([&] {
    taken = true;
    return epochs_.advance();
  });
  // Reached when modify gave up before its build step ran, for example on a slot out of bounds or
  // a timeout. The result is ignored so that the caller gets the write's own error.
  if (!taken) (void)epochs_.advance();
  return done;
}

Status<Error> VersionedSlab::set(uint64_t slot, const uint8_t* value, size_t len, WaitHost* host) {
  // Keeps the copy in write_version within the value array. It stands ahead of with_next_epoch, so
  // a value that is too long takes no epoch.
  if (len > kMaxValueBytes) return err(slab_error(SlabError::PayloadTooLarge));
  return with_next_epoch([&](auto&& stamp) { return write_version(slot, value, len, stamp, host); });
}

Status<Error> VersionedSlab::set_at(uint64_t slot, const uint8_t* value, size_t len, uint64_t born,
                                    WaitHost* host) {
  if (len > kMaxValueBytes) return err(slab_error(SlabError::PayloadTooLarge));
  // The version is born at the epoch the caller names and no epoch is advanced. It goes to the
  // front of the slot by order of call, not by comparing epochs.
  return write_version(slot, value, len, named_epoch(born), host);
}

template <class Stamp>
Status<Error> VersionedSlab::write_version(uint64_t slot, const uint8_t* value, size_t len, Stamp&& stamp,
                                           WaitHost* host) {
  // Zeroed first, so the bytes after a short value are stored as zeros.
  SlabVersion fresh{};
  fresh.died = kCurrent;
  fresh.length = static_cast<uint32_t>(len);
  std::memcpy(fresh.value, value, len);
  return modify(slot, host, [&](VersionedSlot& vs, std::optional<Error>& failed) {
    auto stamped = stamp();
    if (!stamped) {
      failed = Error(stamped.error());
      return false;
    }
    const uint64_t born = stamped.value();
    fresh.born = born;
    SlabVersion kept[kDepth];
    uint32_t n = 0;
    if (vs.count > 0) {
      // The old version ends at the epoch where the new one begins, leaving neither gap nor
      // overlap: with A born at 5 and B written at 9, A covers 5 to 8 and B covers 9 onwards. A
      // front version already retired keeps its earlier death, and the epochs between read as
      // empty.
      if (vs.versions[0].died == kCurrent) vs.versions[0].died = born;
      // With room left nothing is dropped, not even a version past every reader, and the horizon
      // is not asked for.
      if (vs.count < kDepth) {
        for (uint32_t i = 0; i < vs.count; ++i) kept[n++] = vs.versions[i];
      } else {
        // The horizon is taken while the slot is held: a pin taken meanwhile
        // reads at or above it, so nothing it could see is dropped. When it
        // keeps every version, the pins of processes that are gone are
        // reaped and it is taken again: a dead reader holds no write out.
        for (bool reaped = false;; reaped = true) {
          auto h = epochs_.reclaim_horizon(host);
          if (!h) {
            failed = Error(h.error());
            return false;
          }
          // The second round must start over: the first one left n at kDepth, and adding to that
          // would write past the end of `kept`.
          n = 0;
          // With a horizon of 7, versions that died at 4 and 7 go and one that died at 9 stays. A
          // reader at 7 does not need the one that died at 7, since a version is not seen at its
          // own death epoch.
          for (uint32_t i = 0; i < vs.count; ++i)
            if (!reclaimable(vs.versions[i], h.value())) kept[n++] = vs.versions[i];
          // One place must stay free for the new version.
          if (n < kDepth) break;
          // Allows one reap at most, and a second round only if it freed a pin; otherwise the
          // horizon would have no reason to move.
          if (reaped || epochs_.reap_dead_pins() == 0) {
            failed = Error(Error::Pinned);
            return false;
          }
        }
      }
    }
    vs.versions[0] = fresh;
    // The survivors were set aside in `kept` because shifting within the array would overwrite
    // them: B, A becomes fresh, B, A.
    for (uint32_t i = 0; i < n; ++i) vs.versions[i + 1] = kept[i];
    for (uint32_t i = n + 1; i < kDepth; ++i) vs.versions[i] = SlabVersion{};
    vs.count = n + 1;
    return true;
  });
}

Result<std::optional<std::string>, Error> VersionedSlab::retire(uint64_t slot, WaitHost* host) {
  return with_next_epoch([&](auto&& stamp) { return end_version(slot, stamp, host); });
}

Result<std::optional<std::string>, Error> VersionedSlab::retire_at(uint64_t slot, uint64_t died, WaitHost* host) {
  return end_version(slot, named_epoch(died), host);
}

template <class Stamp>
Result<std::optional<std::string>, Error> VersionedSlab::end_version(uint64_t slot, Stamp&& stamp, WaitHost* host) {
  std::optional<std::string> ended;
  auto done = modify(slot, host, [&](VersionedSlot& vs, std::optional<Error>& failed) {
    // The stamp is taken before the slot is known to hold a live version, so retiring an empty
    // slot through `retire` still uses an epoch, and an epoch error is reported ahead of the empty
    // answer.
    auto died = stamp();
    if (!died) {
      failed = Error(died.error());
      return false;
    }
    // Nothing to end: modify reports success and the caller gets an empty optional.
    if (vs.count == 0 || vs.versions[0].died != kCurrent) return false;
    vs.versions[0].died = died.value();
    ended = value_of(vs.versions[0]);
    return true;
  });
  if (!done) return err(done.error());
  return ended;
}

Result<uint64_t, Error> VersionedSlab::sweep_slot(uint64_t slot, WaitHost* host) {
  uint64_t dropped = 0;
  auto done = modify(slot, host, [&](VersionedSlot& vs, std::optional<Error>& failed) {
    // Taken once, without reaping: unlike a write to a full slot, a sweep leaves the pins of dead
    // processes in place, and the versions they hold back stay.
    auto h = epochs_.reclaim_horizon(host);
    if (!h) {
      failed = Error(h.error());
      return false;
    }
    uint32_t n = 0;
    // Compacts in place, keeping newest first; n never passes i, so no version is overwritten
    // before it is read. With deaths of kCurrent, 8 and 5 and a horizon of 6, the first two stay
    // and `dropped` is 1.
    for (uint32_t i = 0; i < vs.count; ++i)
      if (!reclaimable(vs.versions[i], h.value())) vs.versions[n++] = vs.versions[i];
    dropped = vs.count - n;
    for (uint32_t i = n; i < kDepth; ++i) vs.versions[i] = SlabVersion{};
    vs.count = n;
    return dropped > 0;
  });
  if (!done) return err(done.error());
  return dropped;
}

Result<uint64_t, Error> VersionedSlab::void_epoch(uint64_t epoch, WaitHost* host) {
  assert_named_epoch(epoch);
  uint64_t touched = 0;
  // Each slot is changed in its own turn, so readers can see some slots done and others not. An
  // error stops the walk: earlier slots stay changed and their count is not returned.
  for (uint64_t slot = 0; slot < file_.capacity; ++slot) {
    auto done = modify(slot, host, [&](VersionedSlot& vs, std::optional<Error>&) {
      uint64_t here = 0;
      uint32_t n = 0;
      for (uint32_t i = 0; i < vs.count; ++i) {
        // Undoes what was stamped at `epoch`. With A living from 3 to 7 and B born at 7, voiding 7
        // removes B, makes A current again and counts 2. A version both born and ended at the
        // epoch is removed and counted once.
        if (vs.versions[i].born == epoch) {
          ++here;
          continue;
        }
        vs.versions[n] = vs.versions[i];
        if (vs.versions[n].died == epoch) {
          vs.versions[n].died = kCurrent;
          ++here;
        }
        ++n;
      }
      for (uint32_t i = n; i < kDepth; ++i) vs.versions[i] = SlabVersion{};
      vs.count = n;
      touched += here;
      return here > 0;
    });
    if (!done) return err(done.error());
  }
  return touched;
}

// ---------------------------------------------------------------- reads

Result<std::optional<std::string>, Error> VersionedSlab::get(uint64_t slot, WaitHost* host) const {
  auto vs = read_slot(slot, host);
  if (!vs) return err(vs.error());
  // Looking at the front is enough, because a write ends the live front version before placing
  // another above it. A retired slot answers empty although its older versions may still be there.
  if (vs->count == 0 || vs->versions[0].died != kCurrent) return std::optional<std::string>();
  return std::optional<std::string>(value_of(vs->versions[0]));
}

Result<std::vector<HistoryEntry>, Error> VersionedSlab::history(uint64_t slot, WaitHost* host) const {
  auto vs = read_slot(slot, host);
  if (!vs) return err(vs.error());
  std::vector<HistoryEntry> out;
  // Lists what the slot still stores, newest first, including ended versions that no later write
  // or sweep has dropped yet.
  for (uint32_t i = 0; i < vs->count; ++i) {
    const SlabVersion& v = vs->versions[i];
    out.push_back(HistoryEntry{value_of(v), v.born,
                               v.died == kCurrent ? std::nullopt : std::optional<uint64_t>(v.died)});
  }
  return out;
}

Result<std::optional<std::string>, Error> VersionedSlab::read_at(uint64_t slot, uint64_t epoch,
                                                                 WaitHost* host) const {
  auto vs = read_slot(slot, host);
  if (!vs) return err(vs.error());
  // For versions living from 3 to 7 and from 7 on, epoch 6 finds the older and 7 the newer. An
  // epoch before the first birth, in a gap after a retire, or whose version has been dropped gives
  // the same empty answer.
  for (uint32_t i = 0; i < vs->count; ++i) {
    const SlabVersion& v = vs->versions[i];
    if (v.born <= epoch && epoch < v.died) return std::optional<std::string>(value_of(v));
  }
  return std::optional<std::string>();
}

// ---------------------------------------------------------------- pins

Result<EpochSlot, Error> VersionedSlab::pin(WaitHost* host) {
  // The pin is held in the epochs table and not on a slot, so it bears on what may be dropped from
  // every slot of this slab.
  auto p = epochs_.pin(host);
  if (!p) return err(Error(p.error()));
  return p.value();
}

}  // namespace qz::epochs

/*
 * Keeps a map of 64-bit keys in a file-backed B-tree, one entry per key, each holding a value with
 * the epoch it was born and the epoch it died. Removing a key only stamps its death and leaves a
 * tombstone, so a reader who pinned an earlier epoch still finds the value through get_at or
 * scan_at. A writer takes the tree's lock, opens a version step, draws its epoch and stores the
 * entry, in that order. Tombstones go when the epoch table's reclaim horizon has reached their
 * death, either in a sweep or when an insert reuses the key.
 */
#include "shared/epochs/versioned_tree.h"

#include <cstring>

#include "shared/services/look_first.h"

namespace qz::epochs {

namespace {

using Error = VersionedMapError;
using btree::Bound;
using btree::Put;
using btree::TreeError;

// Stands in died while an entry is live. It has to compare above every real epoch, or visible
// would hide live entries.
constexpr uint64_t kCurrent = VersionedTree::kCurrent;

// Carries the tree's three errors over to the map's, keeping the io kind. The return after the
// switch answers a code outside the three as a layout mismatch.
Error from_tree(const TreeError& e) {
  switch (e.code) {
    case TreeError::Code::Full: return Error(Error::Full);
    case TreeError::Code::LayoutMismatch: return Error(Error::LayoutMismatch);
    case TreeError::Code::IoError: return Error::io(e.kind);
  }
  return Error(Error::LayoutMismatch);
}

// The pointer aims at the caller's own variable, so that variable must outlive the tree call that
// reads it.
const uint8_t* key_bytes(const uint64_t& key) { return reinterpret_cast<const uint8_t*>(&key); }
const uint8_t* entry_bytes(const VersionedEntry& e) { return reinterpret_cast<const uint8_t*>(&e); }

// Copies instead of casting, because the bytes sit in plain byte buffers with no promise of the
// alignment an entry needs.
VersionedEntry decode(const uint8_t* bytes) {
  VersionedEntry e;
  std::memcpy(&e, bytes, sizeof e);
  return e;
}

// The lifetime is half open: an entry born at 5 and dead at 9 is seen at epochs 5 to 8 and no
// longer at 9. Reuse::accept and sweep_with rely on this when they let go of a tombstone whose
// death equals the horizon.
bool visible(const VersionedEntry& e, uint64_t epoch) { return e.born <= epoch && epoch < e.died; }

}  // namespace

std::string versioned_map_display(const VersionedMapError& e) {
  switch (e.code) {
    case Error::Code::RebornUnderPin:
      return "the key is a tombstone a live scan can still reach; put the birth epoch in the key to hold both "
             "versions";
    case Error::Code::Full: return "node arena full, nothing reclaimable";
    case Error::Code::LayoutMismatch: return "versioned map layout mismatch";
    case Error::Code::Epochs: return "epoch table: " + epochs_display(e.epochs);
    case Error::Code::IoError: return "versioned map io error: " + std::string(kind_name(e.kind));
  }
  return {};
}

// ---------------------------------------------------------------- files

Result<VersionedTree, Error> VersionedTree::create_or_attach(std::string_view path, uint64_t capacity,
                                                            std::shared_ptr<Epochs> epochs, uint64_t bound_ns) {
  // The epoch table is handed in and shared, so several trees can be stamped and pinned through
  // the same one.
  auto tree = btree::BTree::create_or_attach_u64(path, capacity, bound_ns, kLaneUse);
  if (!tree) return err(from_tree(tree.error()));
  return VersionedTree(std::move(tree).value(), std::move(epochs));
}

Result<VersionedTree, Error> VersionedTree::open(std::string_view path, uint64_t capacity,
                                                std::shared_ptr<Epochs> epochs, uint64_t bound_ns) {
  auto tree = btree::BTree::open_u64(path, capacity, bound_ns, kLaneUse);
  if (!tree) return err(from_tree(tree.error()));
  return VersionedTree(std::move(tree).value(), std::move(epochs));
}

Result<VersionedTree, Error> VersionedTree::create_or_attach(std::string_view path, uint64_t capacity,
                                                            std::string_view epochs_path, uint64_t max_pins,
                                                            uint64_t bound_ns) {
  const std::string tree_name(path), epochs_name(epochs_path);
  auto open_tree = [&] { return btree::BTree::open_u64(path, capacity, bound_ns, kMapUse, true); };
  auto open_epochs = [&] { return Epochs::open(epochs_path, max_pins, bound_ns); };
  // Both files are looked at before either is created, so a refusal found here on the epoch table
  // comes back before the tree's create call has run.
  if (auto refused = refusal_at(tree_name, open_tree)) return err(from_tree(*refused));
  if (auto refused = refusal_at(epochs_name, open_epochs)) return err(Error(*refused));
  auto tree =
      looked_at_again(tree_name, btree::BTree::create_or_attach_u64(path, capacity, bound_ns, kMapUse), open_tree);
  if (!tree) return err(from_tree(tree.error()));
  auto epochs = looked_at_again(epochs_name, Epochs::create_or_attach(epochs_path, max_pins, bound_ns), open_epochs);
  if (!epochs) return err(Error(epochs.error()));
  return VersionedTree(std::move(tree).value(), std::make_shared<Epochs>(std::move(epochs).value()));
}

Result<VersionedTree, Error> VersionedTree::open(std::string_view path, uint64_t capacity,
                                                std::string_view epochs_path, uint64_t max_pins, uint64_t bound_ns) {
  auto tree = btree::BTree::open_u64(path, capacity, bound_ns, kMapUse);
  if (!tree) return err(from_tree(tree.error()));
  auto epochs = Epochs::open(epochs_path, max_pins, bound_ns);
  if (!epochs) return err(Error(epochs.error()));
  return VersionedTree(std::move(tree).value(), std::make_shared<Epochs>(std::move(epochs).value()));
}

Status<Error> VersionedTree::flush() const noexcept {
  auto done = tree_.flush();
  if (!done) return err(from_tree(done.error()));
  return ok_unit;
}

// ---------------------------------------------------------------- reads

Result<std::optional<VersionedEntry>, Error> VersionedTree::entry_of(uint64_t key, WaitHost* host) const {
  // Answers tombstones as well as live entries; the callers decide by died whether the value
  // counts.
  uint8_t bytes[sizeof(VersionedEntry)];
  auto found = tree_.get_u64(key, bytes, host);
  if (!found) return err(from_tree(found.error()));
  if (!found.value()) return std::optional<VersionedEntry>();
  return std::optional<VersionedEntry>(decode(bytes));
}

Result<std::optional<uint64_t>, Error> VersionedTree::get(uint64_t key, WaitHost* host) const {
  auto e = entry_of(key, host);
  if (!e) return err(e.error());
  if (!e.value() || e.value()->died != kCurrent) return std::optional<uint64_t>();
  return std::optional<uint64_t>(e.value()->value);
}

Result<std::optional<uint64_t>, Error> VersionedTree::get_at(uint64_t key, uint64_t epoch, WaitHost* host) const {
  auto e = entry_of(key, host);
  if (!e) return err(e.error());
  // With one entry per key, an overwritten value is not found here: if a live value born at 3 is
  // replaced at 7, a read at epoch 5 answers nothing, since the entry now starts at 7.
  if (!e.value() || !visible(*e.value(), epoch)) return std::optional<uint64_t>();
  return std::optional<uint64_t>(e.value()->value);
}

Result<ScanPage, Error> VersionedTree::scan_at(std::optional<uint64_t> low, std::optional<uint64_t> high,
                                               uint64_t limit, uint64_t epoch, WaitHost* host) const {
  const Bound lo = low ? Bound{Bound::Kind::Included, key_bytes(*low)} : Bound{};
  const Bound hi = high ? Bound{Bound::Kind::Included, key_bytes(*high)} : Bound{};
  std::vector<uint8_t> records;
  // The limit goes to the tree walk, before visibility is judged, so a page can hold fewer entries
  // than the limit, or none, while more keys follow.
  auto walked = tree_.range(lo, hi, limit, records, host);
  if (!walked) return err(from_tree(walked.error()));
  ScanPage page;
  constexpr size_t kRecord = 8 + sizeof(VersionedEntry);
  for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
    uint64_t key;
    std::memcpy(&key, records.data() + at, 8);
    const VersionedEntry e = decode(records.data() + at + 8);
    if (visible(e, epoch)) page.entries.emplace_back(key, e.value);
    // Set for hidden records too, so a caller can go on past a stretch of tombstones. With a limit
    // of 3 and keys 10, 11 and 12, where 11 is not visible, the page holds 10 and 12 and last is
    // 12. The low bound is inclusive, so the next page starts after last, not at it.
    page.last = key;
  }
  return page;
}

Result<EpochSlot, Error> VersionedTree::pin(WaitHost* host) {
  auto p = epochs_->pin(host);
  if (!p) return err(Error(p.error()));
  return p.value();
}

// ---------------------------------------------------------------- writes

namespace {

// What the insert walk asks about the entry it found: a current one is
// overwritten; a tombstone only once no pin can see it (the horizon is
// taken then, while the walk holds the tree).
struct Reuse {
  // A false answer from accept must leave failed set, because insert_locked dereferences it
  // without a check when the put is refused.
  Epochs* epochs;
  WaitHost* host;
  std::optional<Error> failed;

  static bool accept(const uint8_t* old, void* context) {
    auto* self = static_cast<Reuse*>(context);
    const VersionedEntry e = decode(old);
    if (e.died == kCurrent) return true;
    // Asked only for tombstones, so overwriting a live entry never depends on the epoch table
    // answering.
    auto h = self->epochs->reclaim_horizon(self->host);
    if (!h) {
      self->failed = Error(h.error());
      return false;
    }
    // With a horizon of 6, a tombstone that died at 6 may be replaced, since a pin at 6 no longer
    // sees it. One that died at 7 is still visible at 6 and is refused.
    if (e.died > h.value()) {
      self->failed = Error(Error::RebornUnderPin);
      return false;
    }
    return true;
  }
};

// The next epoch, taken when the writer calls for it (under the lock) and
// told to `out` when given; the table's refusal when it has none left.
auto next_epoch(Epochs& epochs, uint64_t* out) {
  // Holds the table by reference, so it must be called while the table is alive. The out value is
  // written only when an epoch was really given.
  return [&epochs, out] {
    auto e = epochs.advance();
    if (e && out) *out = e.value();
    return e;
  };
}

}  // namespace

// The caller must hold the tree's lock through w. Answers the live value that was replaced, and
// nothing both for a new key and for a reused tombstone.
Result<std::optional<uint64_t>, Error> VersionedTree::insert_locked(btree::Writer& w, uint64_t key, uint64_t value,
                                                                    uint64_t born, WaitHost* host) {
  const VersionedEntry fresh{born, kCurrent, value};
  uint8_t old[sizeof(VersionedEntry)];
  Reuse reuse{epochs_.get(), host, std::nullopt};
  auto put = w.insert_if(key_bytes(key), entry_bytes(fresh), old, &Reuse::accept, &reuse);
  if (!put) return err(from_tree(put.error()));
  if (put.value() == Put::Refused) return err(*reuse.failed);
  if (put.value() == Put::Replaced) {
    const VersionedEntry before = decode(old);
    if (before.died == kCurrent) return std::optional<uint64_t>(before.value);
  }
  return std::optional<uint64_t>();
}

template <class Stamp>
Result<std::optional<uint64_t>, Error> VersionedTree::write(uint64_t key, uint64_t value, Stamp&& born,
                                                            WaitHost* host) {
  auto w = tree_.lock(host);
  // A writer that never got the lock still calls born, so insert_next uses up an epoch and reports
  // it on this failure too.
  if (!w) {
    (void)born();
    return err(from_tree(w.error()));
  }
  // The epoch is taken with the tree's version odd, and stays so until the
  // entry stamped with it has landed: a pin that reads at that epoch was
  // taken after the epoch, so after the step, and its reads of the tree wait
  // for the entry and see it from the first (taken before the step, a pin
  // reading at that epoch could walk the tree before the entry landed and
  // find it there on its next walk).
  btree::Writer::Step step = w.value().step();
  // The step was declared after w, so on every return it is destroyed first, while the lock is
  // still held. It also spans the sweep and the second try below.
  auto stamped = born();
  if (!stamped) return err(Error(stamped.error()));
  // Drawn once and used for both tries: if epoch 12 is taken and the first try finds the tree
  // full, the second still writes born 12, matching what the caller was told.
  const uint64_t at = stamped.value();
  auto done = insert_locked(w.value(), key, value, at, host);
  if (done || done.error().code != Error::Code::Full) return done;
  // The pool is spent: one sweep, then one more try, both under the same
  // hold, so no other writer stamps the key between the epoch and the write.
  auto swept = sweep_with(&w.value(), host);
  // A sweep that freed nothing comes back as Full, so there is no second try without new room.
  if (!swept) return err(swept.error());
  return insert_locked(w.value(), key, value, at, host);
}

Result<std::optional<uint64_t>, Error> VersionedTree::insert(uint64_t key, uint64_t value, uint64_t born,
                                                             WaitHost* host) {
  return write(key, value, named_epoch(born), host);
}

Result<std::optional<uint64_t>, Error> VersionedTree::insert_next(uint64_t key, uint64_t value, WaitHost* host,
                                                                  uint64_t* born_out) {
  return write(key, value, next_epoch(*epochs_, born_out), host);
}

// Turns a live entry into a tombstone by changing died alone. An entry born at 4 and marked at 9
// still answers get_at for epoch 8, while get finds nothing from then on.
template <class Mark>
Result<std::optional<uint64_t>, Error> VersionedTree::mark(uint64_t key, Mark&& died, WaitHost* host) {
  auto w = tree_.lock(host);
  if (!w) return err(from_tree(w.error()));
  uint8_t bytes[sizeof(VersionedEntry)];
  auto found = w.value().get(key_bytes(key), bytes);
  if (!found) return err(from_tree(found.error()));
  // Decided under the lock and before an epoch is drawn, so removing a missing or already dead key
  // uses none up, and the first death stamp stays.
  if (!found.value() || decode(bytes).died != kCurrent) return std::optional<uint64_t>();
  // The epoch under an odd version, as an insert takes it (write above).
  btree::Writer::Step step = w.value().step();
  auto stamped = died();
  if (!stamped) return err(Error(stamped.error()));
  VersionedEntry marked = decode(bytes);
  marked.died = stamped.value();
  // In place: a marking never needs a node.
  auto stored = w.value().update(key_bytes(key), entry_bytes(marked), nullptr);
  if (!stored) return err(from_tree(stored.error()));
  if (!stored.value()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(marked.value);
}

Result<std::optional<uint64_t>, Error> VersionedTree::remove(uint64_t key, WaitHost* host, uint64_t* died_out) {
  return mark(key, next_epoch(*epochs_, died_out), host);
}

Result<std::optional<uint64_t>, Error> VersionedTree::remove_at(uint64_t key, uint64_t died, WaitHost* host) {
  return mark(key, named_epoch(died), host);
}

// Walks the whole tree a page at a time, hands each record to each, and adds up the counts it
// answers. On an error the walk stops, and what earlier calls changed stays changed.
template <class Each>
Result<uint64_t, Error> VersionedTree::pages(WaitHost* host, btree::Writer* held, Each&& each) {
  constexpr size_t kRecord = 8 + sizeof(VersionedEntry);
  uint64_t counted = 0;
  std::optional<uint64_t> after;
  std::vector<uint8_t> records;
  for (;;) {
    // Without a held writer the lock is taken anew for each page and released at the end of the
    // pass, so other writers get turns in between. A caller that already holds the lock passes its
    // writer in, and the whole walk runs under that one hold.
    std::optional<btree::Writer> own;
    if (!held) {
      auto taken = tree_.lock(host);
      if (!taken) return err(from_tree(taken.error()));
      own.emplace(std::move(taken).value());
    }
    btree::Writer& w = held ? *held : *own;
    // Resumes by key, not by position, so removing records does not upset the walk. With pages of
    // two and keys 3, 5 and 9, the first page ends at 5, the second gives 9 and the third is
    // empty, which ends the walk.
    const Bound low = after ? Bound{Bound::Kind::Excluded, key_bytes(*after)} : Bound{};
    auto walked = w.range(low, Bound{}, kPage, records);
    if (!walked) return err(from_tree(walked.error()));
    if (walked.value() == 0) return counted;
    for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
      uint64_t key;
      std::memcpy(&key, records.data() + at, 8);
      auto one = each(w, key, decode(records.data() + at + 8));
      if (!one) return err(one.error());
      counted += one.value();
      after = key;
    }
  }
}

Result<uint64_t, Error> VersionedTree::sweep(WaitHost* host) { return sweep_with(nullptr, host); }

Result<uint64_t, Error> VersionedTree::sweep_with(btree::Writer* held, WaitHost* host) {
  // Taken once, before the first page, and used for all of them.
  auto h = epochs_->reclaim_horizon(host);
  if (!h) return err(Error(h.error()));
  const uint64_t horizon = h.value();
  auto swept = pages(host, held, [&](btree::Writer& w, uint64_t key, const VersionedEntry& e) -> Result<uint64_t, Error> {
    // Live entries need no test of their own to be kept, but naming them first makes the rule
    // plain: only tombstones at or below the horizon go.
    if (e.died == kCurrent || e.died > horizon) return uint64_t{0};
    auto gone = w.remove(key_bytes(key), nullptr);
    if (!gone) return err(from_tree(gone.error()));
    return uint64_t{gone.value() ? 1u : 0u};
  });
  if (!swept) return err(swept.error());
  if (swept.value() == 0) return err(Error(Error::Full));
  return swept.value();
}

Result<uint64_t, Error> VersionedTree::void_epoch(uint64_t epoch, WaitHost* host) {
  // An epoch equal to kCurrent would match died in every live entry, so the value is checked
  // before the walk begins.
  assert_named_epoch(epoch);
  return pages(host, nullptr, [&](btree::Writer& w, uint64_t key, const VersionedEntry& e) -> Result<uint64_t, Error> {
    // Tested before died, so an entry both born and ended at this epoch is removed rather than
    // revived. Voiding 7 removes an entry born at 7, makes one born at 3 and dead at 7 live again,
    // and leaves other entries alone.
    if (e.born == epoch) {
      auto gone = w.remove(key_bytes(key), nullptr);
      if (!gone) return err(from_tree(gone.error()));
      return uint64_t{gone.value() ? 1u : 0u};
    }
    if (e.died == epoch) {
      VersionedEntry revived = e;
      revived.died = kCurrent;
      auto stored = w.update(key_bytes(key), entry_bytes(revived), nullptr);
      if (!stored) return err(from_tree(stored.error()));
      return uint64_t{stored.value() ? 1u : 0u};
    }
    return uint64_t{0};
  });
}

}  // namespace qz::epochs

// The locale ring: one logical ring whose bytes live in one of three places
// (locales) and move between them while senders and receivers keep working.
//
//   locale  ring                                   reached by
//   anon    an AdaptiveRing in private memory      this process only
//   file    P.locale.file.ring + ring suffixes     every process
//           (its directory built for this kind: a Ring made at that name
//           is refused, and refuses this one)
//   shmfs   S + ring suffixes (shared memory)      every process
//
// S is "locale_" and the 16 hex digits of a token the ring's first builder
// draws and records in its move pins: every spelling that reaches the ring's
// files reaches S (a folder renamed under it, a second mount), and no other
// ring shares it (not 'a_b' beside 'a/b', nor a ring made at a path a
// renamed ring left). The pins also record the tag file the token was
// drawn for (move_pins.h): a copy of the folder carries the token but not
// the tag file, and the copied token is never followed, to attach or to
// remove; a ring at the copy is a fresh one with a token of its own. Pins
// that record no token (built before it was recorded) name S after the
// canonical path of P.locale.tag.bin, as it is.
//
// Four typed cells beside the path:
//
//   P.locale.tag.bin   u32  the live locale (0 anon, 1 file, 2 shmfs)
//   P.locale.gen.bin   u64  the migration generation, stepped by every move
//   P.locale.left.bin  u64  the left marks of file (bits 0-31) and shmfs
//                           (bits 32-63): a locale that was left and may
//                           still hold items
//   P.locale.lock.bin  u64  the migration lock: 0, or the holder's pid
//
// and the move pins P.locale.pins.bin (move_pins.h), whose format tells the
// ring's (and which record S's token): an earlier ring, whose S was hashed
// from the path with its separators turned into underscores (which other
// paths share), is refused.
//
// A mark field holds a marked bit (31), a 15-bit order key (bits 16-30: the
// generation during which the locale was live, so marks sort in the order
// the locales were left) and a 16-bit change count (bits 0-15) that every
// mark and every clear steps, so a receiver's clearing compare-and-swap fails
// when a sender marked the locale again meanwhile. The anon mark has the same
// form and lives in process memory: each process's anon ring is its own.
//
// Moving between the shared locales moves no item: the migration steps the
// generation, marks the source, gives each lane of the target to the
// consumer that owns it (or is due to own it) at the source, and switches
// the live word. Receivers drain the marked locales, oldest first, with their
// own ids before the live one, passing by in later locales the lanes an
// earlier one still holds items of that they cannot take yet (another
// owner's, or one whose handover waits for its owner's next receive), and
// clear a mark only when the ring is empty behind a fence. A sender that
// finds, re-reading the live word after its send, that the item landed in a
// locale no longer live marks that locale again. Sends and receives pin the
// generation they start at, and a move switches the live word only once no
// operation pinned before its step is under way, looking at its target once
// more after the wait: a locale a receive read as left is never entered
// again under it, and a straggler that landed in the target after the
// move's first look stops the move. A receiver checks, after each take, the marks against what it read
// before: when a mark appeared or changed, it holds the item back until
// everything left before the item's stay is read, so a sender's straggler is
// never read after its next item. Leaving anon, the migrating
// process carries its own anon items (nobody else can reach them) into the
// target's Spsc backing, which receivers there read first, whole or not at
// all (Full), and switches, both under a lock its own anon sends and
// receives also take: a send that saw anon live reads the live word again
// under it, so no item reaches anon after the carry. A migration into a
// locale still marked and holding items would read those behind newer ones:
// it answers StaleBacklog, to be tried again once receivers drained it.
// Another process's move off anon carries none of this process's anon
// items: should the ring come back to anon (or this process move it off)
// while they wait behind a shared locale left since, they are read before
// that locale, and this process's anon sends (Full) and its move off anon
// (StaleBacklog) wait until they are read.
//
// Migrations never overlap: one at a time per process (a mutex) and across
// processes (the lock cell; a dead holder's lock is taken over).
//
// One composite per process and tag file (a process-wide table): a second
// open through any spelling of the path shares it. Each composite holds a
// shared flock on its own descriptor of the tag file; the last holder (the
// one granted the exclusive lock at its drop) removes the cells and both ring
// families, the tag file last (only S when its path no longer names the tag
// file it locked: the files moved with a renamed folder, and their next
// opener takes them back). An opener granted the exclusive lock at once finds a ring
// nobody holds (left by processes killed while holding, opening or
// removing it, or a copy of a ring's folder): it takes it back the same
// way before it builds, keeping the tag file, with the shared memory its
// pins record for that tag file and no other. A refused opener that holds
// the ring alone takes back what it made. Only files and objects of the
// ring's own kinds are removed.
//
// A forked child inherits copies of its parent's composites. A copy is not
// the child's: it never removes the files, gives back none of the parent's
// ids and refuses to move the ring (the move's locks and the anon items it
// would carry are the parent's). What a process alone holds, its anon ring
// above all, the child makes afresh, empty, at its first call through the
// copy that needs it; the parent's stays as the fork left it, untouched. No
// lock of the copy or of the table is one a parent's thread can hold in the
// child.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/swap_cell.h"
#include "shared/locale_ring/id_holders.h"
#include "shared/locale_ring/move_pins.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/errors.h"
#include "shared/ring/options.h"
#include "shared/services/last_holder.h"
#include "shared/services/patience.h"
#include "shared/services/pid_lock.h"
#include "shared/services/store_hook.h"
#include "shared/services/taken_here.h"
#include "shared/services/typed_cell.h"

namespace qz {

inline constexpr uint32_t kLocaleCount = 3;

// An item taken out of the anon ring by a carry the target refused; the anon
// receives of this process hand such items out before the ring's own.
struct CarriedItem {
  uint8_t bytes[AdaptiveRing::kSlotSize];
  size_t len;
  uint64_t stamp;  // a stamped ring's item's, which a later carry puts back in front of it
};

class LocaleAdaptiveRing {
 public:
  static constexpr std::string_view kTagSuffix = ".locale.tag.bin";
  static constexpr std::string_view kGenSuffix = ".locale.gen.bin";
  static constexpr std::string_view kLeftSuffix = ".locale.left.bin";
  static constexpr std::string_view kLockSuffix = ".locale.lock.bin";
  static constexpr std::string_view kPinsSuffix = ".locale.pins.bin";
  static constexpr std::string_view kFileRingSuffix = ".locale.file.ring";
  // Creates the ring at `path` or attaches to the one there (the constructor's
  // road), or attaches only (nothing created; a missing cell, and a ring no
  // constructor has finished building, are IoError(NotFound)). A composite this process already holds on the path is
  // answered when its geometry matches, else LayoutMismatch. Capacity and
  // counts must pass AdaptiveRing::refuse_arguments (a fault otherwise).
  // `wait_bound_ns` bounds a migration's waits for another process's
  // migration lock and for operations under way, and the waits behind a
  // last holder's removal; a composite already held keeps its own.
  static Result<std::shared_ptr<LocaleAdaptiveRing>, AdaptiveRingError> create(
      std::string_view path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers, bool stamped,
      uint64_t wait_bound_ns = default_wait_bound_ns());
  static Result<std::shared_ptr<LocaleAdaptiveRing>, AdaptiveRingError> attach(
      std::string_view path, uint64_t capacity, uint64_t max_producers, uint64_t max_consumers, bool stamped,
      uint64_t wait_bound_ns = default_wait_bound_ns());

  // The live locale; LayoutMismatch when the cell holds 3 or more.
  Result<RingLocale, AdaptiveRingError> live_locale() const noexcept;
  uint64_t generation() const noexcept;

  // Moves the ring to `target` (see the file comment). The generation steps
  // before anything moves and stays stepped on failure; the live locale then
  // stays at the source and nothing is lost. A copy in a forked child
  // refuses with IoError(PermissionDenied) and changes nothing.
  Status<AdaptiveRingError> migrate_to(RingLocale target);
  // Run by a send between its look at the live locale and its push, by a
  // receive between its take and its second look at the marks, and by a
  // move once the operations begun before its step are over, before it
  // carries or hands over anything: a test holds one there.
  static inline StoreHook live_looked;
  static inline StoreHook item_taken;
  static inline StoreHook operations_over;
  // Whether this process built the composite (false in a forked child's
  // copy).
  bool made_here() const noexcept { return built_.here(); }

  // An id this process does not hold (no process registered it, or another
  // did) is refused as PayloadTooLarge, nothing written
  // (producer_registered and producer_held_here tell the refusals apart).
  Status<AdaptiveRingError> send(uint64_t producer, const uint8_t* data, size_t n);
  // A consumer slot another process holds is refused as PayloadTooLarge,
  // nothing taken.
  Result<size_t, AdaptiveRingError> recv(uint64_t consumer, uint8_t* out, size_t out_len);
  // Whether some process registered `producer`, whether this process holds
  // it (what send checks) and whether another process holds consumer slot
  // `consumer` (what recv checks): the file ring's directory, which every
  // process shares.
  bool producer_registered(uint64_t producer) const noexcept { return file_->producer_registered(producer); }
  bool producer_held_here(uint64_t producer) const noexcept { return file_->producer_held_here(producer); }
  bool consumer_held_elsewhere(uint64_t consumer) const noexcept { return file_->consumer_held_elsewhere(consumer); }

  // The same id on all three rings, recorded for `holder` (a tag from
  // new_holder; 0, the composite itself, gives it back when it goes).
  Result<uint64_t, AdaptiveError> register_producer(uint32_t holder = 0);
  Result<uint64_t, AdaptiveError> register_consumer(uint32_t holder = 0);
  // A tag for an object that registers through the composite and gives its
  // ids back when it goes, before the composite does.
  uint32_t new_holder() noexcept { return registered_.new_holder(); }
  // Gives back, on all three rings, every id this process registered for
  // `holder`; none of another process's.
  void give_back_ids(uint32_t holder) noexcept;
  // Whether this process registered `id` (a consumer slot when `consumer`)
  // and has not given it back.
  bool holds_id(uint64_t id, bool consumer) const noexcept { return registered_.holds(id, consumer); }

  // The live locale's layer mode (LayoutMismatch on a damaged live word),
  // none on an unstamped ring.
  Result<std::optional<OrderingMode>, AdaptiveRingError> ordering_mode() const;
  Status<AdaptiveRingError> set_ordering_mode(OrderingMode mode);
  uint64_t inversions() const noexcept;

  bool stamped() const noexcept { return file_->stamped(); }
  uint64_t capacity() const noexcept { return capacity_; }
  uint64_t max_producers() const noexcept { return max_producers_; }
  uint64_t max_consumers() const noexcept { return max_consumers_; }
  const std::string& path() const noexcept { return path_; }
  // The shared-memory ring's logical name S.
  const std::string& shm_name() const noexcept { return shm_name_; }
  // The ring of a locale; at anon, this process's own (made now in a forked
  // child that has none yet: a fault when it cannot be).
  AdaptiveRing& ring(RingLocale l) const;
  // The left-mark word (file bits 0-31, shmfs 32-63) and this process's
  // anon mark, for readings and tests.
  uint64_t left_marks() const noexcept;
  uint32_t anon_mark() const noexcept;
  // Whether l is marked as left (its mark set).
  bool marked(RingLocale l) const noexcept;

  enum class Leave : uint8_t { Nothing, TagFile };
  // Removes every file and shared-memory object of the ring at `path` that
  // is of the ring's kinds (with `shm_name`, none when empty, and
  // `max_producers` as the file ring's lane hint): the cells, the file ring (only when its directory was
  // built for this kind), the shared-memory ring, the pins, and the tag file
  // last unless `leave` keeps it; while it is there, an opener waits for the
  // remover's lock rather than building over files about to go. Never
  // fails: what could not be removed is written to standard error when
  // `tell`; what is already gone is not a failure. `shm_lanes`: the lanes
  // of the shared-memory ring the caller knows of beside its directory's
  // count (a last holder's, which it mapped).
  static void remove_files(const std::string& path, const std::string& shm_name, uint64_t max_producers,
                           Leave leave = Leave::Nothing, bool tell = true, uint64_t shm_lanes = 0);

  // Drops the rings and cells; the last holder of the ring anywhere removes
  // its files.
  ~LocaleAdaptiveRing();
  LocaleAdaptiveRing(const LocaleAdaptiveRing&) = delete;
  LocaleAdaptiveRing& operator=(const LocaleAdaptiveRing&) = delete;

  struct Parts;
  explicit LocaleAdaptiveRing(Parts&& parts);

 private:
  struct Own;
  // This process's part of the ring (Own, below), or none in a forked child
  // that has not made its own yet: one acquire load and a compare with this
  // process's id.
  Own* own_here() const noexcept;
  // This process's part, made now in a forked child that has none (the
  // anon ring's error when it cannot be made).
  Result<Own*, AdaptiveRingError> own() const;
  // Gives back one id of `holder` (of any when none) on all three rings; a
  // consumer slot's held-back items go back into the ring first.
  void give_back_id(uint64_t id, bool consumer, std::optional<uint32_t> holder) noexcept;
  // Sends the items consumer slot `consumer` holds back into the ring
  // again, through a producer id of `holder` (of any holder when none: the
  // composite's last moment) or one taken for them, so that whoever
  // receives next, in any process, reads them; what finds no id or no room
  // stays held for this process's next holder of the slot.
  void return_held(uint64_t consumer, std::optional<uint32_t> holder) noexcept;
  // The shared-memory ring S's part of remove_files: its lanes up to the
  // larger of `lanes` and its directory's count.
  static void remove_shm_ring(const std::string& shm_name, uint64_t lanes, bool tell);
  // remove_files, quietly, for a ring nobody holds (the caller holds its tag
  // file, `home`, exclusively), under the shared-memory name its pins give
  // for that tag file, or with none.
  static void take_back(const std::string& path, const platform::FileIdentity& home, const std::string& tag_path,
                        uint64_t max_producers, Leave leave);
  static Result<std::shared_ptr<LocaleAdaptiveRing>, AdaptiveRingError> build(std::string_view path,
                                                                              uint64_t capacity,
                                                                              uint64_t max_producers,
                                                                              uint64_t max_consumers, bool stamped,
                                                                              bool create, uint64_t wait_bound_ns);
  std::atomic_ref<uint32_t> live_word() const { return tag_.u32(); }
  struct Left {
    RingLocale locale;
    uint32_t field;
  };
  // The marked locales other than the live one, oldest first, and the words
  // they were read from.
  struct Marks {
    uint64_t word = 0;
    uint32_t anon = 0;
    Left left[kLocaleCount];
    size_t count = 0;
  };
  Marks read_marks(RingLocale live) const noexcept;
  // Whether this process's anon mark `anon` is older than a shared locale's
  // in `word`: the ring left anon (moved by another process, which carries
  // none of this process's items) and came back, or is to leave it now,
  // while this process's anon ring still holds items of the earlier stay.
  // Those are older than the shared locale's: at anon they are read before
  // it, as a locale left, and no send lands behind them and no carry takes
  // them until they are read.
  bool anon_behind(uint64_t word, uint32_t anon) const noexcept;
  // Whether this process's anon ring, or the items a refused carry left,
  // hold anything.
  bool anon_holds_items() const;
  // The live locale and the marks as one view: the live word is read again
  // after the marks until it stays put (a move marks its source before it
  // switches, so marks read after a stale live word can name the live
  // locale as left). While a receive is pinned at most one switch can
  // happen: two rounds at most; unpinned callers give up after a few.
  struct View {
    RingLocale live;
    Marks marks;
  };
  Result<View, AdaptiveRingError> read_view() const noexcept;
  // The mark word of a locale: the shared field or this process's own.
  uint32_t mark_of(RingLocale l) const noexcept;
  // Sets or steps l's mark; `key` is used only when the mark is clear
  // (`force_key`: always).
  void mark(RingLocale l, uint32_t key, bool force_key) noexcept;
  // Clears l's mark when it still reads `seen` and the ring is empty behind
  // a fence.
  void clear_if_empty(RingLocale l, uint32_t seen);
  bool mark_compare_clear(RingLocale l, uint32_t seen) noexcept;
  uint32_t current_key() const noexcept;
  // `bar` (when given): the lanes passed by, and those left holding items
  // this consumer cannot take yet (see LaneBar).
  Result<size_t, AdaptiveRingError> recv_at(RingLocale l, uint64_t consumer, uint8_t* out, size_t out_len,
                                            LaneBar* bar);
  // Takes the oldest item this consumer can see; `held` is its hold-back
  // set (none for ids past the table).
  struct Held;
  Result<size_t, AdaptiveRingError> recv_with(Held* held, uint64_t consumer, uint8_t* out, size_t out_len);
  // Carries this process's anon items into the Spsc backing of `to` (the
  // gate held exclusively), once no send can reach `to` before the switch.
  // A target without room for all of them takes none (Full): they wait
  // among the carried items, which readers at anon take first and in order.
  Status<AdaptiveRingError> carry_anon(Own& own, RingLocale to);
  Status<AdaptiveRingError> take_migration_lock();
  // True when `target` holds no backlog of an earlier stay: unmarked, or
  // marked, found empty and cleared here (`cleared`).
  bool drained_of_backlog(RingLocale target, bool& cleared);
  // Waits, within the wait bound, until no send or receive pinned before
  // `generation` is still under way.
  Status<AdaptiveRingError> wait_for_operations_before(uint64_t generation);
  void give_migration_lock() noexcept;
  PidLockWord<uint64_t> migration_lock() const noexcept;

  AnchoredPath anchor_;  // keeps path_'s folder: every later name is made there
  std::string path_;
  std::string shm_name_;
  uint64_t capacity_, max_producers_, max_consumers_;
  Arc<AdaptiveRing> file_, shm_;
  TypedCell tag_, gen_, left_, lock_;
  MovePins pins_;
  LastHolder holder_;  // this composite's own descriptor of the tag file, flocked shared
  uint64_t wait_bound_ns_;
  // Per consumer id: items taken while the locales moved or a mark showed
  // that an older item may be elsewhere, oldest stay first; each is handed
  // out once what was left before its stay is read. One thread at a time per
  // consumer id.
  static constexpr size_t kMaxHeld = 4;
  struct HeldItem {
    RingLocale from = RingLocale::Anon;
    uint32_t key = 0;  // the stay the item belongs to
    CarriedItem item{};
  };
  struct Held {
    size_t count = 0;
    HeldItem items[kMaxHeld];
  };
  // What one process alone holds of the ring: its anon ring, the anon mark,
  // the items a refused carry left, the hold-back sets, and the locks over
  // them. The process that built the composite makes it with it; a forked
  // child, whose copy of its parent's is the parent's items and locks some
  // parent's thread may have held at the fork, makes its own at its first
  // call that needs one and never touches the copy.
  struct Own {
    TakenHere made;
    Arc<AdaptiveRing> anon;
    std::atomic<uint32_t> mark{0};
    // Anon receives hold it shared; a carry holds it exclusively.
    std::shared_mutex gate;
    std::mutex carried_lock;
    std::vector<CarriedItem> carried;  // under carried_lock
    std::atomic<size_t> carried_count{0};
    std::unique_ptr<Held[]> held;  // per consumer id

    explicit Own(Arc<AdaptiveRing> ring);
  };
  mutable std::atomic<Own*> own_;
  // The process that built the composite: a forked child shares the locked
  // descriptor's lock and never removes through it.
  TakenHere built_;
  // The ids registered through the composite and its objects.
  IdHolders registered_;
  std::mutex migrating_;
};

}  // namespace qz

// The capacity ring: one logical ring whose capacity changes while producers
// and consumers in several processes use it.
//
// It is a chain of adaptive rings (backings), each built once at one
// capacity. A morph builds (or takes ready-made) a backing of the new
// capacity, carries every producer and consumer id onto it (each consumer
// with the lanes it owns, or is due to own, in the backing replaced, so the
// morph makes no handover), and installs it in the shared generation record
// (generation_record.h) as the current backing; the old one joins the
// superseded list, which receivers drain oldest first before they read the
// current one, passing by in newer backings the producers whose items an
// older one still holds where the receiver cannot take them yet (another
// consumer's lane, or one whose handover to it waits). So nothing in flight
// is lost, each consumer takes each producer's items in order, and nobody
// reconnects.
//
//   name                         what
//   P.cap_{c}.bin.*              the first backing (an adaptive ring family)
//   P.cap_{c}_g{g}.bin.*         a later backing, g from the record's counter
//   P.cap.gen.bin                the generation record
//
// Each handle keeps a process-local copy of the record (a generation in a
// swap cell) and rebuilds it whenever the record's morph count moved:
// backings it lacks are attached (and kept across tries, so a handle far
// behind attaches each once), and the ids of its previous current backing
// are carried onto the new one. Following is bounded: a handle acts on the
// first whole view it could build and hold, even when the record moved on
// meanwhile; sends and registrations, which must reach the current backing,
// follow again until they do.
//
// A superseded backing leaves the record at a morph once no send can still
// land in it (no pin names a count from before it was superseded) and it is
// empty. Every handle holds a shared flock on its current backing's peer
// directory (through a descriptor of its own) while that backing is current
// there: a backing no handle holds leaves at once, its files removed by the
// morph under the exclusive lock; one a handle still holds (a handle that
// has not called since) leaves kHeldGrace morphs after it was superseded,
// and its files go with the last handle to let go of it. The first
// backing's files stay while the ring is held: `open` finds the ring
// through them.
//
// Every handle also holds the ring itself: a shared flock, through a
// descriptor of its own, on the Spsc backing's file of the first backing.
// The handle that ends while no other handle anywhere holds it (its
// exclusive lock granted) removes every file of the ring: each backing's
// family the record drew a number for, the first one's included, and the
// record last, which says meanwhile that a removal is under way; an open
// that meets that mark left by a holder killed part way finishes the
// removal first (ring_files.h).
//
// Producer ids and consumer slots registered through a handle are given
// back when it ends, on every backing it reached (never by a forked
// child's copy); what they sent stays for the consumers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/swap_cell.h"
#include "shared/capacity_ring/errors.h"
#include "shared/capacity_ring/generation_record.h"
#include "shared/ring/adaptive_ring.h"
#include "shared/ring/options.h"
#include "shared/ring/registered_ids.h"
#include "shared/services/fork_takeover_mutex.h"
#include "shared/services/last_holder.h"
#include "shared/services/store_hook.h"
#include "shared/services/taken_here.h"

namespace qz {

// The file whose flocks tell who holds a backing: its peer directory.
std::string backing_hold_path(const std::string& base);
// The file whose flocks tell who holds the ring: the Spsc backing's file of
// its first backing.
std::string ring_hold_path(std::string_view ring_path, uint64_t first_capacity);

// Files of backings out of the record, each under its exclusive lock, to be
// removed at the handle's next housekeeping.
struct RetiredBackings {
  struct Entry {
    std::string base;
    uint64_t lanes;
    LastHolder exclusive;
  };
  ForkTakeoverMutex lock;  // housekeeping only: never taken on a send or a receive
  std::vector<Entry> entries;

  void add(std::string base, uint64_t lanes, LastHolder&& exclusive);
  // Removes every entry's files.
  void remove_all();
};

// One attached backing, shared by every generation of one handle that lists
// it.
struct CapacityBacking {
  CapacityBacking(uint64_t capacity, uint64_t generation, Arc<AdaptiveRing> attached, std::string base,
                  std::weak_ptr<RetiredBackings> retire_to)
      : capacity(capacity),
        generation(generation),
        ring(std::move(attached)),
        ready(ring ? 1 : 0),
        base(std::move(base)),
        retire_to(std::move(retire_to)) {}
  // Lets go of the hold; one that left the record and that no other handle
  // holds has its files removed (at the handle's next housekeeping, or now
  // when the handle is gone).
  ~CapacityBacking();
  CapacityBacking(const CapacityBacking&) = delete;
  CapacityBacking& operator=(const CapacityBacking&) = delete;

  uint64_t capacity;
  uint64_t generation;
  // Attached at once for a backing that is current in a generation of the
  // handle; a superseded one is attached when a receive or a morph first
  // needs it (CapacityRing::attach), so a handle that only sends attaches
  // current backings alone, and one far behind only what it drains.
  Arc<AdaptiveRing> ring;
  std::atomic<uint8_t> ready{0};  // `ring` is set (sequentially consistent, after it)
  ForkTakeoverMutex attach_lock;
  std::string base;
  std::weak_ptr<RetiredBackings> retire_to;
  // Set once no pin names a count from before this backing was superseded:
  // no send can land in it any more.
  std::atomic<uint8_t> sealed{0};
  // Sealed and seen empty: nothing can come out of it again.
  std::atomic<uint8_t> done{0};
  // The record no longer names it: it is on its way out.
  std::atomic<uint8_t> unlisted{0};
  // A newer backing replaced it (supersede()).
  std::atomic<uint8_t> superseded{0};
  // Where the next pin scan starts (pins before it were seen clear).
  std::atomic<uint32_t> pin_scan{0};

  bool same(const BackingEntry& e) const noexcept { return capacity == e.capacity && generation == e.generation; }

  // Marks the backing replaced by a newer one, as a generation lists it
  // superseded or the handle lets go of it as current: sends go elsewhere,
  // and its files go once it is drained, so a catch-up that finds a lane's
  // files gone loses nothing. Its ring is told so, now or when attached,
  // however it was attached (while current too).
  void supersede() noexcept;

  // The handle's shared flock, taken for a generation that makes this
  // backing current: Refused while another handle holds it exclusively (a
  // last holder is removing it).
  enum class Held : uint8_t { Already, Now, Refused };
  Result<Held, IoFailure> hold();
  // Gives the flock back: the backing is no longer current here.
  void let_go() noexcept;

 private:
  ForkTakeoverMutex hold_lock_;  // taken only while following
  std::optional<LastHolder> hold_;
  bool held_once_ = false;  // under hold_lock_; read by the destructor alone
  TakenHere made_;
};

// What one handle knows of the record at one morph count. Immutable once
// installed in the handle's cell, except the carry flags.
struct CapacityGeneration {
  uint64_t morph_count = 0;
  Arc<CapacityBacking> backing;
  std::vector<Arc<CapacityBacking>> superseded;  // oldest first
  std::vector<uint64_t> retired_at;              // per superseded backing
  std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> previous_retired;  // none for a handle's first generation
  Arc<CapacityBacking> carry_from;                      // the backing current before this one
  std::atomic<uint8_t> carried{1};
  // Every superseded backing is done: receives go straight to the current one.
  std::atomic<uint8_t> settled{0};

  uint64_t capacity() const noexcept { return backing->capacity; }
};

// A backing built by a morph or a prewarm and not yet installed. Nobody else
// can know its name, so one dropped uninstalled takes its files with it. It
// is held (a shared flock on its peer directory) for its whole life, so a
// morph sweeping the ring's orphans (orphans.h) leaves it alone.
struct FreshBacking {
  FreshBacking(uint64_t capacity, uint64_t generation, std::string base, Arc<AdaptiveRing> ring, LastHolder hold)
      : capacity(capacity),
        generation(generation),
        base(std::move(base)),
        ring(std::move(ring)),
        hold(std::move(hold)) {}
  ~FreshBacking();
  FreshBacking(const FreshBacking&) = delete;
  FreshBacking& operator=(const FreshBacking&) = delete;
  uint64_t capacity;
  uint64_t generation;
  std::string base;
  Arc<AdaptiveRing> ring;
  LastHolder hold;  // given back after the files went, when they go
  std::atomic<bool> installed{false};
  TakenHere made;
};

class CapacityRing {
 public:
  // A receive waits this long on a superseded backing that a send begun
  // before the morph may still land in before it answers Empty.
  static constexpr uint64_t kStaleSpinNs = 2'000;
  static constexpr std::string_view kCapacityRefusal = "capacity must be a power of two and at least two";
  // The owner every backing's peer directory is built for: a Ring (whose
  // directories record none) at a backing's name and a capacity ring at a
  // Ring's refuse each other, before either makes a file. A backing of the
  // previous release records none either; it is taken for this ring's only
  // where the ring's record, of that release, names it.
  static constexpr uint32_t kBackingOwner = kCapacityBackingOwner;

  static bool valid_capacity(uint64_t capacity) noexcept;

  // The record created or attached, then the first backing it names
  // created or attached (on a ring that is there, whatever `capacity` says);
  // the handle then follows the record. A stamped ring's backings carry
  // monotonic stamps. `wait_bound_ns` bounds the wait for the record's lock
  // (and the road's for the record).
  static Result<Arc<CapacityRing>, CapacityRingError> create(std::string_view path, uint64_t capacity,
                                                             uint64_t max_producers, uint64_t max_consumers,
                                                             bool stamped,
                                                             uint64_t wait_bound_ns = default_wait_bound_ns());
  // Attaches the first backing of `capacity` and the record, creating
  // nothing: a ring without both (its last holder removed it, or its
  // constructor has not made them yet), or whose record names another first
  // capacity, is IoError(NotFound). `stamped` attaches its ordering layer.
  static Result<Arc<CapacityRing>, CapacityRingError> open(std::string_view path, uint64_t capacity,
                                                           uint64_t max_producers, uint64_t max_consumers,
                                                           bool stamped,
                                                           uint64_t wait_bound_ns = default_wait_bound_ns());

  // ---- resizing
  Status<CapacityRingError> morph_to(uint64_t capacity);
  Status<CapacityRingError> prewarm(uint64_t capacity);
  void clear_warm();
  std::optional<uint64_t> warm_capacity() const;

  // ---- items
  // An id this process does not hold (no process registered it, or another
  // did: a forked child's copy names its parent's ids) is refused as
  // PayloadTooLarge, nothing written and no pin touched (producer_registered
  // and producer_held_here tell the refusals apart).
  Status<AdaptiveRingError> send(uint64_t producer, const uint8_t* data, size_t n);
  // A consumer slot another process holds is refused as PayloadTooLarge,
  // nothing taken (consumer_held_elsewhere tells it apart).
  Result<size_t, AdaptiveRingError> recv(uint64_t consumer, uint8_t* out, size_t out_len);

  // Many items in a row, as many sends (receives) would take them, from one
  // look at the generation while it stays current. `item(i)` gives the i-th
  // item; `take(bytes, n)` is handed each item received (its bytes live
  // until it returns). Answers how many went (came) before the first Full
  // (Empty) or error, and that error.
  struct Batch {
    size_t count = 0;
    std::optional<AdaptiveRingError> error;
  };
  using ItemAt = std::pair<const uint8_t*, size_t> (*)(const void* items, size_t i);
  Batch send_many(uint64_t producer, const void* items, size_t n, ItemAt item);
  using Take = void (*)(void* sink, const uint8_t* bytes, size_t n);
  Batch recv_many(uint64_t consumer, size_t max_items, void* sink, Take take);

  // ---- registration
  Result<uint64_t, CapacityRingError> register_producer();
  Result<uint64_t, CapacityRingError> register_consumer();
  // Whether some process registered `producer` on the current backing, the
  // handle caught up with the record first (what a send checks); true when
  // the record cannot be followed, so that a send's own error stands.
  bool producer_registered(uint64_t producer);
  // The same for this process holding `producer`, and for another process
  // holding consumer slot `consumer` (false when the record cannot be
  // followed).
  bool producer_held_here(uint64_t producer);
  bool consumer_held_elsewhere(uint64_t consumer);

  // ---- ordering
  Status<AdaptiveRingError> set_ordering_mode(OrderingMode mode);
  // None on an unstamped ring; a damaged mode word is LayoutMismatch.
  Result<std::optional<OrderingMode>, AdaptiveRingError> ordering_mode();
  uint64_t inversions();

  // ---- readings
  // The current capacity as the record names it (the handle's last copy
  // when the record cannot be read).
  uint64_t capacity();
  // The current generation, caught up with the record and carried onto.
  Result<Arc<CapacityGeneration>, AdaptiveRingError> generation();
  // One bounded step after the record: the generation of the first whole
  // view this handle could build and hold since the record moved (or the
  // one it had, when it could build none), carried onto. It may be behind
  // the record when morphs keep coming; receives act on it as it is.
  Result<Arc<CapacityGeneration>, AdaptiveRingError> catch_up() { return follow(nullptr); }
  // The record moved since this handle last followed it: the next operation
  // attaches backings (callers holding an interpreter release it first).
  bool behind() const noexcept {
    return record_.morph_count() != followed_.load(std::memory_order_relaxed);
  }
  Result<Arc<AdaptiveRing>, AdaptiveRingError> current();
  bool stamped() const noexcept { return stamp_kind_.has_value(); }
  uint64_t pin_generation() const noexcept { return pin_generation_.load(std::memory_order_acquire); }
  uint64_t warm_hits() const noexcept { return warm_hits_.load(std::memory_order_relaxed); }
  uint64_t stale_pops() const noexcept { return stale_pops_.load(std::memory_order_relaxed); }
  const std::string& path() const noexcept { return path_; }
  GenerationRecord& record() noexcept { return record_; }

  // Every shape of every lane of `ring` is empty (its published lanes
  // attached first).
  static bool drained(AdaptiveRing& ring);

  // A handle that has not followed the record yet: its generation holds
  // the first backing alone, at a count the record never reaches
  // (kUnfollowed), so every operation follows first.
  CapacityRing(AnchoredPath path, uint64_t max_producers, uint64_t max_consumers,
               std::optional<StampKind> stamp_kind, GenerationRecord&& record, Arc<AdaptiveRing> first,
               uint64_t first_capacity);
  // Removes what is left to remove.
  ~CapacityRing();
  CapacityRing(const CapacityRing&) = delete;
  CapacityRing& operator=(const CapacityRing&) = delete;

  // Removes the files of the backings out of the record that a morph, or
  // this handle letting go of them last, took the exclusive lock of. A
  // morph leaves that to the next prewarm, clear_warm, morph or install of
  // a followed generation (or the handle's end): unlinking a family costs
  // more than the whole morph of a prewarmed backing.
  void remove_retired();

  static constexpr uint64_t kUnfollowed = ~uint64_t{0};
  // Morphs after which a superseded backing, empty and past every send,
  // leaves the record though a handle that has not called since still
  // holds it as current.
  static constexpr uint64_t kHeldGrace = kMaxSuperseded / 2;

  // How often a registration that met lane files under construction makes
  // them with the record's lock let go and is tried again.
  static constexpr int kLaneRounds = 4;

  // A morph looks for the families killed processes left (orphans.h) at the
  // handle's first morph and whenever the record's count reaches a multiple
  // of this: listing the ring's folder costs about what a prewarmed morph
  // does, more in a crowded folder.
  static constexpr uint64_t kSweepEvery = 16;

  // Run by every follow after each view of the record it reads: a test
  // moves the record there, as a morph in another process could.
  static inline StoreHook view_read;
  // Run by a handle's end once it gave back its hold on the ring: a test
  // stops the process there while others remove the ring and make it anew.
  static inline StoreHook let_go;
  // Run by every open and constructor once it has the first backing, before
  // it holds the ring (and, for `open`, before it attaches the record): a
  // test removes the ring there, as a last holder elsewhere could, or kills
  // the process.
  static inline StoreHook first_attached;

 private:
  // The constructor's road (`create`) or open's, started again while a last
  // holder removes the ring under it.
  static Result<Arc<CapacityRing>, CapacityRingError> road(const AnchoredPath& anchored, uint64_t capacity,
                                                          uint64_t max_producers, uint64_t max_consumers,
                                                          bool stamped, bool create, uint64_t wait_bound_ns);
  // The handle over `record` and `first`, the first backing it names,
  // holding the ring; none when a last holder removed the ring under the
  // roads (the caller starts again).
  static Result<std::optional<Arc<CapacityRing>>, CapacityRingError> assemble(
      const AnchoredPath& anchored, GenerationRecord&& record, Arc<AdaptiveRing> first, uint64_t max_producers,
      uint64_t max_consumers, std::optional<StampKind> kind, uint64_t wait_bound_ns);
  // A generation for `view`, reusing the backings `known` holds and adding
  // each one it attaches to `known`; none when its current backing could
  // not be held as the record's (it left the record meanwhile).
  Result<Arc<CapacityGeneration>, AdaptiveRingError> build(const RecordView& view,
                                                           std::vector<Arc<CapacityBacking>>& known);
  Arc<CapacityBacking> backing_of(uint64_t capacity, uint64_t generation, Arc<AdaptiveRing> ring) const;
  // The backing's ring, attached now if no one of this handle has yet.
  Result<AdaptiveRing*, AdaptiveRingError> attach(CapacityBacking& b) const;
  // A backing that could not be attached: true when the record no longer
  // names it (a last holder removed it).
  bool left_record(const CapacityBacking& b) const;
  Result<Arc<CapacityGeneration>, AdaptiveRingError> follow(Arc<CapacityBacking> extra);
  // Keeps what `known` holds of `view` for the next build.
  void keep_attached(std::vector<Arc<CapacityBacking>> known, const RecordView& view);
  // What the record's current backing takes: the generation followed until
  // it is the record's, or TimedOut after kFollowRounds tries.
  template <class F>
  Result<Arc<CapacityGeneration>, AdaptiveRingError> until_current(F&& use);
  // Takes up to `max_items` items, superseded backings oldest first, then the
  // current one; `pop(ring, bar)` receives one item from `ring` (passing by
  // the lanes `bar` names, when there is one) and hands it on. The lanes a
  // superseded backing still holds items of that this consumer cannot take
  // are passed by in every later backing.
  template <class Pop>
  Batch receive(uint64_t consumer, size_t max_items, Pop&& pop);
  enum class Drained : uint8_t { Taken, Done, Passed, Waiting, Failed };
  template <class Pop>
  Drained take_superseded(CapacityGeneration& g, size_t i, uint64_t consumer, size_t max_items, Batch& b, Pop& pop,
                          LaneBar& bar);
  void carry(CapacityGeneration& g);
  template <class F>
  bool pinned(uint64_t producer, CapacityGeneration& g, F&& use, bool& refused);
  template <class F>
  Status<AdaptiveRingError> on_current(uint64_t producer, F&& use);
  void handshake() noexcept { handshake_.fetch_add(1, std::memory_order_acq_rel); }
  Result<Arc<FreshBacking>, CapacityRingError> open_generation(uint64_t capacity);
  Status<CapacityRingError> install(CapacityGeneration& g, FreshBacking& fresh);
  // Takes an id on the current backing with `take`, again while a morph
  // retires the backing under it (`withdraw` gives the id taken there back).
  template <class TakeId, class Withdraw>
  Result<uint64_t, CapacityRingError> register_one(bool consumer, TakeId&& take, Withdraw&& withdraw);
  // register_one's work, under the record's lock.
  template <class TakeId, class Withdraw>
  Result<uint64_t, CapacityRingError> register_locked(bool consumer, TakeId& take, Withdraw& withdraw);
  // Gives the ids registered through this handle back on every backing it
  // attached (where this process still holds them).
  void give_back_ids();

  // The ring's path in the folder it was made in (anchored_path.h): every
  // backing a resize builds, every sweep and removal, is there.
  AnchoredPath anchor_;
  std::string path_;
  uint64_t max_producers_, max_consumers_;
  std::optional<StampKind> stamp_kind_;
  GenerationRecord record_;
  SwapCell<CapacityGeneration> current_;
  OptionalSwapCell<FreshBacking> warm_;
  std::atomic<uint64_t> pin_generation_{0};
  std::atomic<uint64_t> warm_hits_{0};
  std::atomic<uint64_t> stale_pops_{0};
  std::atomic<uint64_t> handshake_{0};  // the meeting word of carriers and registrars
  std::atomic<uint64_t> followed_{0};   // the count of the generation installed last (a hint)
  std::atomic<bool> swept_{false};      // a morph of this handle looked for orphans

  // Backings out of the record whose files are still to go; the exclusive
  // locks keep every handle off them meanwhile. The handle's end lets go of
  // its generation first, and removes what joins them then while it still
  // holds the ring.
  std::shared_ptr<RetiredBackings> retired_ = std::make_shared<RetiredBackings>();
  // The backings the last failed build attached: the next one starts from
  // them (housekeeping only).
  ForkTakeoverMutex attached_lock_;
  std::vector<Arc<CapacityBacking>> attached_;
  RegisteredIds registered_;
  // This handle's shared lock on the ring (ring_hold_path, its own
  // descriptor): the last handle anywhere to let go
  // removes the ring's files. A forked child's copy never removes.
  LastHolder ring_hold_;
  TakenHere made_;
};

// Why registrations are carried: a morph building the backing it installs
// (failures are answered; each consumer keeps the lanes it owns or is due
// to own in `from`, so the resize makes no handover), or a handle following
// the record onto it, which holds its own registrations there (taken over
// from a holder that is gone, their lanes made in the handle; failures are
// written to standard error; a consumer registered after the morph is dealt
// lanes as any registration is). Carrying other processes' ids there would
// take again ids their holders have given back since.
enum class CarryFor : uint8_t { Morph, Follow };

// Carries every producer id and consumer slot of `from` onto `to`, each
// under the pid its holder recorded in `from` (one being given back, its pid
// word cleared, is left behind); the first failure is answered after the
// rest were tried.
// `only`, when given, names the ones carried: a handle following the record
// carries its own registrations only.
std::optional<AdaptiveError> carry_registrations(AdaptiveRing& from, AdaptiveRing& to, CarryFor why,
                                                 RegisteredIds* only = nullptr);

}  // namespace qz

#include "shared/capacity_ring/capacity_ring.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/memory_orders.h"
#include "platform/platform.h"
#include "platform/region_files.h"
#include "shared/capacity_ring/orphans.h"
#include "shared/capacity_ring/ring_files.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/spsc/spsc_ring.h"

namespace qz {

namespace {

// Rebuilding the handle's generation starts again while the record moves
// under it; past this many rounds the record is taken as broken.
constexpr int kFollowRounds = 1000;

// Builds of a handle that start again because a last holder removed the
// ring under them.
constexpr int kBuildAttempts = 64;

// Whether a recorded pid word names no process: a claim that has not
// stored its pid yet, or a release that has cleared it and not yet the bit.
bool half_done(uint64_t recorded) noexcept { return recorded == 0 || recorded == kReleasedPid; }

// Whether this process holds consumer slot `consumer` on `ring`: an id it
// registered (an id it never registered takes no slot on older backings).
bool holds_slot(const AdaptiveRing& ring, uint64_t consumer) noexcept {
  const PeerDirectory& d = ring.directory();
  return d.consumer_claimed(consumer) &&
         d.consumer_pid(consumer) == static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()));
}

void report(const std::string& line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

// Copies the stamp positions and the discipline of `from`'s ordering layer
// onto `to`'s; the drainer lease is not copied. A damaged mode word is
// LayoutMismatch.
Status<AdaptiveRingError> copy_ordering(const OrderingLayer& from, OrderingLayer& to) {
  OrderingHeader& a = from.header();
  OrderingHeader& b = to.header();
  shared_word(b.stamp_counter).store(shared_word(a.stamp_counter).load(kAcquire), kRelease);
  shared_word(b.inversions).store(shared_word(a.inversions).load(kRelaxed), kRelaxed);
  for (uint32_t p = 0; p < OrderingLayer::kSlots; ++p) {
    ProducerStampSlot& s = from.slot(p);
    ProducerStampSlot& t = to.slot(p);
    shared_word(t.issued_stamp).store(shared_word(s.issued_stamp).load(kRelaxed), kRelaxed);
    shared_word(t.published_stamp).store(shared_word(s.published_stamp).load(kAcquire), kRelease);
  }
  auto mode = from.mode();
  if (!mode) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  to.store_mode(*mode);
  return ok_unit;
}

// Attaches the backing a record entry names; one whose directory names no
// owner is the ring's only when the record is of the previous release.
Result<Arc<AdaptiveRing>, AdaptiveRingError> attach_backing(const std::string& path, const BackingEntry& e,
                                                            uint64_t max_producers, uint64_t max_consumers,
                                                            std::optional<StampKind> kind, bool unowned) {
  const std::string base = GenerationRecord::backing_base(path, e.capacity, e.generation);
  auto ring = AdaptiveRing::open_files(base, e.capacity, max_producers, max_consumers,
                                       RingOwner(CapacityRing::kBackingOwner, unowned));
  if (!ring) return err(std::move(ring).error());
  if (!kind) return std::move(ring).value();
  return AdaptiveRing::add_ordering(std::move(ring).value(), kind);
}

}  // namespace

// ================================================================ holds

std::string backing_hold_path(const std::string& base) { return base + ".peers.bin"; }

std::string ring_hold_path(std::string_view ring_path, uint64_t first_capacity) {
  return GenerationRecord::backing_base(ring_path, first_capacity, kFirstGeneration) + ".spsc.bin";
}

FreshBacking::~FreshBacking() {
  // A forked child's copy: the build is its parent's.
  if (installed.load(kAcquire) || !ring || !made.here()) return;
  const uint64_t lanes = ring->directory().lane_count();
  ring.reset();
  (void)AdaptiveRing::remove_file_family(base, lanes);
}

void RetiredBackings::add(std::string base, uint64_t lanes, LastHolder&& exclusive) {
  std::lock_guard<ForkTakeoverMutex> held(lock);
  entries.push_back(Entry{std::move(base), lanes, std::move(exclusive)});
}

void RetiredBackings::remove_all() {
  std::vector<Entry> going;
  {
    std::lock_guard<ForkTakeoverMutex> held(lock);
    going.swap(entries);
  }
  for (const Entry& e : going) (void)AdaptiveRing::remove_file_family(e.base, e.lanes);
}

Result<CapacityBacking::Held, IoFailure> CapacityBacking::hold() {
  std::lock_guard<ForkTakeoverMutex> held(hold_lock_);
  if (hold_) return Held::Already;
  auto taken = LastHolder::take_now(backing_hold_path(base));
  if (!taken) return err(std::move(taken).error());
  if (!*taken) return Held::Refused;
  hold_ = std::move(*taken);
  held_once_ = true;
  return Held::Now;
}

void CapacityBacking::let_go() noexcept {
  std::lock_guard<ForkTakeoverMutex> held(hold_lock_);
  hold_.reset();
}

void CapacityBacking::supersede() noexcept {
  // Sequentially consistent against attach's store of `ready` and load of
  // the mark: either this sees the ring or the attach sees the mark.
  if (superseded.exchange(1, kSeqCst)) return;
  if (ready.load(kSeqCst)) ring->lanes_may_leave();
}

CapacityBacking::~CapacityBacking() {
  hold_.reset();
  // A forked child's copy: the hold it closed was its parent's.
  if (!made_.here()) return;
  // A backing leaves the record while a handle holds it only after its
  // grace, and then only its holders can be the last: a handle that never
  // held it has nothing to do.
  if (!held_once_ || !unlisted.load(kAcquire) || generation == kFirstGeneration || !ring) return;
  // Granted only when no other handle, here or in another process, still
  // holds it: the last one to let go removes it.
  auto exclusive = LastHolder::take_alone(backing_hold_path(base));
  if (!exclusive) return;
  const uint64_t lanes = ring->directory().lane_count();
  if (auto to = retire_to.lock()) {
    to->add(base, lanes, std::move(*exclusive));
    return;
  }
  // The handle is gone: nobody is left to do it later.
  (void)AdaptiveRing::remove_file_family(base, lanes);
}

// ================================================================ carrying

std::optional<AdaptiveError> carry_registrations(AdaptiveRing& from, AdaptiveRing& to, CarryFor why,
                                                 RegisteredIds* only) {
  std::optional<AdaptiveError> first;
  const bool report_failures = why == CarryFor::Follow;
  PeerDirectory& a = from.directory();
  // Every id is held on `to` under its holder's pid, also one found there
  // already: another carrier may have claimed it and not made its lanes yet
  // (the hold makes them here before it answers, so the producer's send,
  // once this carry is done, finds them), or it may be recorded there under
  // a process that is gone (the hold takes it over: a sweep there would
  // free it under the live producer). An id whose pid word names nobody is
  // being given back (registrations take the record's lock, so no claim is
  // half done on a backing a morph supersedes): held here under the
  // carrier, it would stay taken for as long as the carrier lives.
  for (uint32_t id : a.producer_ids()) {
    const uint64_t recorded = a.producer_pid(id);
    if (half_done(recorded) || (only && !only->holds(id, false))) continue;
    auto held = to.hold_producer_id(id, recorded);
    if (held) continue;
    if (!first) first = held.error();
    if (report_failures) {
      report("quenzal: producer " + std::to_string(id) +
             " could not be carried onto the backing a capacity morph made active, so what it sends there is "
             "refused: " +
             printed_form(held.error()) + "\n");
    }
  }
  for (uint16_t q : from.claimed_consumers()) {
    if (q >= kMaxConsumerSlots) {
      if (!first) first = AdaptiveError(AdaptiveError::TooManyConsumers);
      if (report_failures) {
        report("quenzal: consumer " + std::to_string(q) +
               " could not be carried onto the backing a capacity morph made active: TooManyConsumers\n");
      }
      continue;
    }
    const uint64_t recorded = a.consumer_pid(q);
    if (half_done(recorded) || (only && !only->holds(q, true))) continue;
    // A morph deals the lanes below (adopt_lane_owners); a follower lets
    // the hold deal them.
    if (why == CarryFor::Morph) {
      (void)to.directory().hold_consumer_slot(q, recorded);
    } else {
      (void)to.hold_consumer_slot(q, recorded);
    }
  }
  if (why == CarryFor::Morph) to.adopt_lane_owners(from);
  return first;
}

void CapacityRing::carry(CapacityGeneration& g) {
  if (g.carried.load(kAcquire)) return;
  if (!g.carry_from || !g.previous_retired) {
    g.carried.store(1, kRelease);
    return;
  }
  // The handshake with registrars: they set their bit, meet on the handshake
  // word, then read the flag; here the flag goes first, then the meeting,
  // then the bitmaps. Read-modify-writes of one word are totally ordered, so
  // either this carry sees the bit or the registrar sees the flag.
  g.previous_retired->store(true, kRelease);
  handshake();
  (void)carry_registrations(*g.carry_from->ring, *g.backing->ring, CarryFor::Follow, &registered_);
  g.carried.store(1, kRelease);
}

// ================================================================ building

bool CapacityRing::valid_capacity(uint64_t capacity) noexcept { return SpscRing::valid_capacity(capacity); }

namespace {

Arc<CapacityGeneration> unfollowed(const std::string& path, uint64_t capacity, Arc<AdaptiveRing> first) {
  auto g = make_arc<CapacityGeneration>();
  g->morph_count = CapacityRing::kUnfollowed;
  // No handle is left to take the removal: the first backing's files stay.
  g->backing = make_arc<CapacityBacking>(capacity, kFirstGeneration, std::move(first),
                                         GenerationRecord::backing_base(path, capacity, kFirstGeneration),
                                         std::weak_ptr<RetiredBackings>());
  return g;
}

bool names(const RecordView& view, const CapacityBacking& b) noexcept {
  if (b.same(view.current)) return true;
  for (const BackingEntry& e : view.superseded)
    if (b.same(e)) return true;
  return false;
}

// Marks the backings of `g` that `view` no longer names: they go with
// their last holder.
void mark_unlisted(const CapacityGeneration& g, const RecordView& view) noexcept {
  for (const auto& b : g.superseded)
    if (!names(view, *b)) b->unlisted.store(1, kRelease);
  if (!names(view, *g.backing)) g.backing->unlisted.store(1, kRelease);
}

// Receives may go straight to the current backing: nothing superseded is
// left to drain, the carry is done, and the record has not moved.
bool direct(const CapacityGeneration& g, const GenerationRecord& record) noexcept {
  return (g.superseded.empty() || g.settled.load(kAcquire)) && g.carried.load(kAcquire) &&
         record.morph_count() == g.morph_count;
}

}  // namespace

CapacityRing::CapacityRing(AnchoredPath path, uint64_t max_producers, uint64_t max_consumers,
                           std::optional<StampKind> stamp_kind, GenerationRecord&& record, Arc<AdaptiveRing> first,
                           uint64_t first_capacity)
    : anchor_(std::move(path)),
      path_(anchor_.path()),
      max_producers_(max_producers),
      max_consumers_(max_consumers),
      stamp_kind_(stamp_kind),
      record_(std::move(record)),
      current_(unfollowed(path_, first_capacity, std::move(first))),
      followed_(kUnfollowed) {}

Arc<CapacityBacking> CapacityRing::backing_of(uint64_t capacity, uint64_t generation, Arc<AdaptiveRing> ring) const {
  return make_arc<CapacityBacking>(capacity, generation, std::move(ring),
                                   GenerationRecord::backing_base(path_, capacity, generation), retired_);
}

Result<AdaptiveRing*, AdaptiveRingError> CapacityRing::attach(CapacityBacking& b) const {
  if (b.ready.load(kAcquire)) return b.ring.get();
  std::lock_guard<ForkTakeoverMutex> held(b.attach_lock);
  if (!b.ready.load(kAcquire)) {
    auto ring = attach_backing(path_, BackingEntry{b.capacity, b.generation, 0}, max_producers_, max_consumers_,
                               stamp_kind_, !record_.owned_backings());
    if (!ring) return err(std::move(ring).error());
    b.ring = std::move(ring).value();
    b.ready.store(1, kSeqCst);
    if (b.superseded.load(kSeqCst)) b.ring->lanes_may_leave();
  }
  return b.ring.get();
}

bool CapacityRing::left_record(const CapacityBacking& b) const {
  // Its files go only once it left the record, empty and past every send:
  // then nothing is left in it to take or to set.
  auto now = record_.read();
  return now && !names(*now, b);
}

Result<Arc<CapacityGeneration>, AdaptiveRingError> CapacityRing::build(const RecordView& view,
                                                                      std::vector<Arc<CapacityBacking>>& known) {
  // Superseded backings are attached when first needed; the current one now.
  auto find = [&](const BackingEntry& e) {
    for (const auto& b : known)
      if (b->same(e)) return b;
    known.push_back(backing_of(e.capacity, e.generation, nullptr));
    return known.back();
  };
  auto g = make_arc<CapacityGeneration>();
  g->morph_count = view.morph_count;
  for (const BackingEntry& e : view.superseded) {
    g->superseded.push_back(find(e));
    g->superseded.back()->supersede();
    g->retired_at.push_back(e.retired_at);
  }
  g->backing = find(view.current);
  auto attached = attach(*g->backing);
  if (!attached) return err(std::move(attached).error());
  // Refused while a last holder removes the backing: it left the record
  // after the view was read.
  auto held = g->backing->hold();
  if (!held) return err(AdaptiveRingError::from_io_failure(held.error()));
  if (*held == CapacityBacking::Held::Refused) return Arc<CapacityGeneration>();
  if (*held == CapacityBacking::Held::Now && record_.morph_count() != view.morph_count) {
    // The lock may have been taken on files a last holder removed just
    // before: it means something only while the record still names them.
    auto now = record_.read();
    if (!now) return err(std::move(now).error());
    if (!names(*now, *g->backing)) {
      g->backing->let_go();
      g->backing->unlisted.store(1, kRelease);
      return Arc<CapacityGeneration>();
    }
  }
  return g;
}

Result<std::optional<Arc<CapacityRing>>, CapacityRingError> CapacityRing::assemble(
    const AnchoredPath& anchored, GenerationRecord&& record, Arc<AdaptiveRing> first, uint64_t max_producers,
    uint64_t max_consumers, std::optional<StampKind> kind, uint64_t wait_bound_ns) {
  // The handle's hold on the ring: its own descriptor of the Spsc backing's
  // file of the first backing the record names (a file no other lock uses),
  // locked shared for its whole life. A last holder may have removed the
  // ring between the roads and the lock: then the path no longer names the
  // file mapped here, or the record mapped here, and the roads start again.
  const std::string_view path = anchored.path();
  const uint64_t first_capacity = record.first_capacity();
  const std::string hold_path = ring_hold_path(path, first_capacity);
  const RegionFile* first_spsc = first->spsc().backing().file();
  auto taken = LastHolder::take(hold_path, first_spsc != nullptr ? first_spsc->fd() : -1, wait_bound_ns);
  if (!taken) return err(CapacityRingError(AdaptiveRingError::from_io_failure(taken.error())));
  // A last holder that began removing the ring after this call looked
  // (ring_files.h) marked the record first: the next round waits for it, or
  // finishes what it left.
  if (taken->first == LastHolder::Taken::Moved || !record.still_named(path) || record.removing()) {
    return std::optional<Arc<CapacityRing>>();
  }
  auto ring = make_arc<CapacityRing>(anchored, max_producers, max_consumers, kind, std::move(record),
                                     std::move(first), first_capacity);
  ring->ring_hold_ = std::move(taken->second);
  // A handle refused here lets go of the ring before it ends, so that it
  // removes nothing even as its last holder: the files stay as they are, for
  // their holders, or for the next open (a damaged record is refused again).
  auto refused = [&](AdaptiveRingError e) {
    ring->ring_hold_.give_back();
    return err(CapacityRingError(e));
  };
  // Followed once before it is handed out.
  for (int round = 0; round < kFollowRounds; ++round) {
    auto g = ring->follow(nullptr);
    if (!g) return refused(g.error());
    if ((*g)->morph_count != kUnfollowed) return std::optional<Arc<CapacityRing>>(std::move(ring));
  }
  return refused(AdaptiveRingError::io(IoErrorKind::TimedOut));
}

Result<Arc<CapacityRing>, CapacityRingError> CapacityRing::road(const AnchoredPath& anchored, uint64_t capacity,
                                                                uint64_t max_producers, uint64_t max_consumers,
                                                                bool stamped, bool create, uint64_t wait_bound_ns) {
  const std::string_view path = anchored.path();
  if (!valid_capacity(capacity)) return err(CapacityRingError(CapacityRingError::InvalidCapacity));
  for (int attempt = 0; attempt < kBuildAttempts; ++attempt) {
    // A removal a last holder killed part way left is finished before any
    // file of the path is looked at.
    auto finished = RingRemoval::finish_left(std::string(path), wait_bound_ns);
    if (!finished) return err(CapacityRingError(finished.error()));
    // A constructor makes (or attaches) the record first: the first backing
    // is the one it names, whatever capacity this call asked for, so that
    // every first backing built at the path is one the record names and the
    // last drop removes (also one a constructor killed before it held the
    // ring began, and one a constructor racing this one asked for). `open`
    // attaches the first backing of its capacity, then the record, and makes
    // nothing: a record missing then went with the ring's last holder (one
    // made here would name a ring that is not there).
    std::optional<GenerationRecord> record;
    bool made_record = false;
    // A first backing whose directory names no owner is the ring's only when
    // a record of the previous release was there before this call: without
    // one, or with one of this release, it is a Ring's, whose directories
    // name none.
    const auto head = GenerationRecord::read_head(GenerationRecord::record_path(path));
    const bool there = head.has_value();
    const RingOwner owner(kBackingOwner, there && !head->owned);
    if (create) {
      auto made = GenerationRecord::create_or_attach(path, capacity, wait_bound_ns);
      if (!made) return err(CapacityRingError(made.error()));
      if (made->removing()) continue;  // a last holder is removing the ring: finished, or waited for, first
      record.emplace(std::move(made).value());
      made_record = !there;
    }
    // A constructor refused after it made the record leaves nothing it made.
    auto refused = [&](const AdaptiveRingError& e) {
      if (made_record) RingRemoval::by_refused_builder(std::string(path), *record);
      return err(CapacityRingError(e));
    };
    const uint64_t first_capacity = record ? record->first_capacity() : capacity;
    if (!GenerationRecord::sound_capacity(first_capacity)) {
      return err(CapacityRingError(AdaptiveRingError::LayoutMismatch));
    }
    const std::string base = GenerationRecord::backing_base(path, first_capacity, kFirstGeneration);
    if (create && stamped) {
      // What stamping would refuse at the layer's name refuses the ring
      // before its backing's files are made.
      auto usable = AdaptiveRing::ordering_name_usable(base, StampKind::Monotonic, true);
      if (!usable) return refused(usable.error());
    }
    auto ring = create ? AdaptiveRing::create_files(base, first_capacity, max_producers, max_consumers, owner)
                       : AdaptiveRing::open_files(base, first_capacity, max_producers, max_consumers, owner);
    if (!ring) return refused(ring.error());
    std::optional<StampKind> kind;
    Arc<AdaptiveRing> first = std::move(ring).value();
    // A ring attached takes the kind its layer records. A handle asking no
    // stamps of a ring built stamped (its first backing has a layer) is
    // stamped all the same: it would send unstamped items whose payload
    // bytes its peers read as stamps, and its resizes would build backings
    // without the layer the other handles attach. Anything else at the
    // layer's name is no layer, and an unstamped ring leaves it alone.
    std::optional<StampKind> asked;
    if (stamped) {
      if (create) asked = StampKind::Monotonic;
    } else if (auto found = OrderingLayer::attach_file(base, std::nullopt)) {
      asked = found->stamp_kind();
    }
    if (stamped || asked) {
      auto layered = AdaptiveRing::add_ordering(std::move(first), asked);
      if (!layered) return refused(layered.error());
      first = std::move(layered).value();
      kind = first->ordering()->stamp_kind();
    }
    first_attached.stored();
    if (!record) {
      auto attached = GenerationRecord::attach(path, wait_bound_ns);
      if (!attached) return err(CapacityRingError(attached.error()));
      // The ring's first backing is the one its record names: one of another
      // capacity is no ring's.
      if (!GenerationRecord::sound_capacity(attached->first_capacity())) {
        return err(CapacityRingError(AdaptiveRingError::LayoutMismatch));
      }
      if (attached->first_capacity() != capacity) {
        return err(CapacityRingError(AdaptiveRingError::io(IoErrorKind::NotFound)));
      }
      record.emplace(std::move(attached).value());
    }
    auto made = assemble(anchored, std::move(*record), std::move(first), max_producers, max_consumers, kind,
                         wait_bound_ns);
    if (!made) return err(std::move(made).error());
    if (*made) return std::move(**made);
  }
  // The files kept vanishing under the roads: other processes keep removing
  // and building the ring.
  return err(CapacityRingError(AdaptiveRingError::io(IoErrorKind::Interrupted)));
}

Result<Arc<CapacityRing>, CapacityRingError> CapacityRing::create(std::string_view path, uint64_t capacity,
                                                                  uint64_t max_producers, uint64_t max_consumers,
                                                                  bool stamped, uint64_t wait_bound_ns) {
  return road(AnchoredPath::resolve(path), capacity, max_producers, max_consumers, stamped, true, wait_bound_ns);
}

Result<Arc<CapacityRing>, CapacityRingError> CapacityRing::open(std::string_view path, uint64_t capacity,
                                                                uint64_t max_producers, uint64_t max_consumers,
                                                                bool stamped, uint64_t wait_bound_ns) {
  return road(AnchoredPath::resolve(path), capacity, max_producers, max_consumers, stamped, false, wait_bound_ns);
}

// ================================================================ following the record

namespace {

void add_missing(std::vector<Arc<CapacityBacking>>& known, const Arc<CapacityBacking>& b) {
  if (b && std::find(known.begin(), known.end(), b) == known.end()) known.push_back(b);
}

}  // namespace

Result<Arc<CapacityGeneration>, AdaptiveRingError> CapacityRing::follow(Arc<CapacityBacking> extra) {
  // What this handle has attached: its generation's backings, the one its
  // own morph built, those that earlier tries attached. Every try adds
  // what it attaches, so a handle far behind attaches each backing once.
  // Gathered only once the record has moved: following a record that
  // stands still is the common case.
  std::vector<Arc<CapacityBacking>> known;
  std::optional<RecordView> last;
  for (int round = 0; round < kFollowRounds; ++round) {
    Arc<CapacityGeneration> g = current_.load();
    if (record_.morph_count() == g->morph_count) {
      carry(*g);
      return g;
    }
    if (round == 0) {
      add_missing(known, extra);
      std::lock_guard<ForkTakeoverMutex> held(attached_lock_);
      for (const auto& b : attached_) add_missing(known, b);
    }
    auto view = record_.read();
    if (!view) return err(std::move(view).error());
    view_read.stored();
    for (const auto& b : g->superseded) add_missing(known, b);
    add_missing(known, g->backing);
    auto next = build(*view, known);
    last = std::move(view).value();
    if (!next) {
      // A failure while the record moves is a backing removed under the
      // read: look again.
      if (record_.morph_count() != last->morph_count) continue;
      keep_attached(std::move(known), *last);
      return err(std::move(next).error());
    }
    if (!*next) continue;  // its current backing left the record meanwhile
    Arc<CapacityGeneration> n = std::move(next).value();
    if (g->morph_count == kUnfollowed || n->backing == g->backing) {
      // The handle's first generation carries nothing: what was registered
      // before it is on the record's current backing already.
      n->retired = g->retired;
    } else {
      n->carry_from = g->backing;
      n->previous_retired = g->retired;
      n->carried.store(0, kRelaxed);
    }
    // A lost race: another thread installed a generation first; look again.
    const uint64_t count = n->morph_count;
    if (!current_.compare_and_swap(g, n)) continue;
    followed_.store(count, kRelaxed);
    // The handle's hold is on its current backing only; what the record no
    // longer names goes with its last holder.
    if (n->backing != g->backing) {
      g->backing->let_go();
      g->backing->supersede();  // superseded in the record, or gone from it
    }
    mark_unlisted(*g, *last);
    keep_attached({}, *last);
    // A handle that never morphs removes here what it let go of last; a
    // morph adopting its own backing leaves that to the next housekeeping.
    if (!extra) remove_retired();
    carry(*n);
    return n;
  }
  // Out of tries while morphs keep coming: the generation the handle has,
  // whole and held (the next call goes on from what this one attached).
  if (last) keep_attached(std::move(known), *last);
  Arc<CapacityGeneration> g = current_.load();
  carry(*g);
  return g;
}

void CapacityRing::keep_attached(std::vector<Arc<CapacityBacking>> known, const RecordView& view) {
  std::erase_if(known, [&](const Arc<CapacityBacking>& b) { return !names(view, *b); });
  std::lock_guard<ForkTakeoverMutex> held(attached_lock_);
  attached_.swap(known);
}

template <class F>
Result<Arc<CapacityGeneration>, AdaptiveRingError> CapacityRing::until_current(F&& use) {
  for (int round = 0; round < kFollowRounds; ++round) {
    auto g = follow(nullptr);
    if (!g) return g;
    if (record_.morph_count() == (*g)->morph_count && use(**g)) return g;
  }
  return err(AdaptiveRingError::io(IoErrorKind::TimedOut));
}

Result<Arc<CapacityGeneration>, AdaptiveRingError> CapacityRing::generation() {
  return until_current([](CapacityGeneration&) { return true; });
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> CapacityRing::current() {
  auto g = generation();
  if (!g) return err(std::move(g).error());
  return (*g)->backing->ring;
}

uint64_t CapacityRing::capacity() {
  auto g = generation();
  if (g) return (*g)->capacity();
  return current_.load()->capacity();
}

bool CapacityRing::drained(AdaptiveRing& ring) {
  (void)ring.catch_up();
  for (uint8_t k = 0; k < kRingShapeCount; ++k)
    if (ring.shape_len(static_cast<RingShape>(k)) != 0) return false;
  return true;
}

// ================================================================ morphs

Result<Arc<FreshBacking>, CapacityRingError> CapacityRing::open_generation(uint64_t capacity) {
  // Held from before the number is drawn until the backing is: a sweep
  // leaves a build under way alone (orphans.h).
  auto building = OrphanFamilies::lock_building(path_, record_.wait_bound_ns());
  if (!building) return err(CapacityRingError(AdaptiveRingError::from_io_failure(building.error())));
  const uint64_t g = record_.take_generation_number();
  std::string base = GenerationRecord::backing_base(path_, capacity, g);
  auto ring =
      AdaptiveRing::create_files(base, capacity, max_producers_, max_consumers_, RingOwner(CapacityRing::kBackingOwner));
  if (!ring) return err(CapacityRingError(ring.error()));
  Arc<AdaptiveRing> r = std::move(ring).value();
  if (stamp_kind_) {
    auto layered = AdaptiveRing::add_ordering(std::move(r), stamp_kind_);
    if (!layered) return err(CapacityRingError(layered.error()));
    r = std::move(layered).value();
  }
  // Never refused: a sweep asks for this exclusively only without builds.
  auto held = LastHolder::take_now(backing_hold_path(base));
  if (!held || !*held) {
    return err(CapacityRingError(AdaptiveRingError::io(held ? IoErrorKind::WouldBlock : held.error().kind())));
  }
  return make_arc<FreshBacking>(capacity, g, std::move(base), std::move(r), std::move(**held));
}

Status<CapacityRingError> CapacityRing::install(CapacityGeneration& g, FreshBacking& fresh) {
  AdaptiveRing& from = *g.backing->ring;
  AdaptiveRing& to = *fresh.ring;
  const RingShape shape = from.shape();
  if (from.ordering() && to.ordering()) {
    auto copied = copy_ordering(*from.ordering(), *to.ordering());
    if (!copied) return err(CapacityRingError(copied.error()));
  }
  if (auto failed = carry_registrations(from, to, CarryFor::Morph)) return err(CapacityRingError(*failed));
  if (to.shape() != shape) {
    auto moved = to.morph_to_shape(shape);
    if (!moved) return err(CapacityRingError(moved.error()));
  }
  // A superseded backing that no send can land in any more (no pin names a
  // count from before it was superseded) and that is empty leaves the
  // record: at once when no handle holds it as current (the exclusive lock
  // keeps every handle off it until its files are gone), and kHeldGrace
  // morphs after it was superseded whatever handle still holds it (a handle
  // that has not called since cannot keep it listed; its files go with the
  // last holder).
  RecordView next;
  std::vector<std::pair<Arc<CapacityBacking>, std::optional<LastHolder>>> leaving;
  const uint64_t lowest = record_.lowest_pin();
  const uint64_t publishing = g.morph_count + 1;
  for (size_t i = 0; i < g.superseded.size(); ++i) {
    const Arc<CapacityBacking>& x = g.superseded[i];
    const uint64_t retired_at = g.retired_at[i];
    if (retired_at > lowest) {
      next.superseded.push_back(BackingEntry{x->capacity, x->generation, retired_at});
      continue;
    }
    // Listed, so still on disk: a backing's files go only once it left.
    auto ring = attach(*x);
    if (!ring) return err(CapacityRingError(ring.error()));
    if (drained(**ring)) {
      if (auto exclusive = LastHolder::take_alone(backing_hold_path(x->base))) {
        leaving.emplace_back(x, std::move(*exclusive));
        continue;
      }
      if (publishing - retired_at >= kHeldGrace) {
        leaving.emplace_back(x, std::nullopt);
        continue;
      }
    }
    next.superseded.push_back(BackingEntry{x->capacity, x->generation, retired_at});
  }
  next.superseded.push_back(BackingEntry{g.backing->capacity, g.backing->generation, publishing});
  if (next.superseded.size() > kMaxSuperseded) return err(CapacityRingError(AdaptiveRingError(AdaptiveRingError::Full)));
  next.current = BackingEntry{fresh.capacity, fresh.generation, 0};
  fresh.installed.store(true, kRelease);
  (void)record_.install(next);
  for (auto& [x, exclusive] : leaving) {
    x->unlisted.store(1, kRelease);
    // The first backing's files stay: open finds the ring through them.
    if (exclusive && x->generation != kFirstGeneration) {
      retired_->add(x->base, x->ring->directory().lane_count(), std::move(*exclusive));
    }
  }
  return ok_unit;
}

void CapacityRing::remove_retired() { retired_->remove_all(); }

void CapacityRing::give_back_ids() {
  std::vector<std::pair<uint64_t, bool>> ids;
  registered_.give_back([&](uint64_t id, bool consumer) { ids.emplace_back(id, consumer); });
  if (ids.empty()) return;  // none, or a forked child's copy: nothing is ours to give
  Arc<CapacityGeneration> g = current_.load();
  std::vector<Arc<CapacityBacking>> backings = g->superseded;
  backings.push_back(g->backing);
  {
    std::lock_guard<ForkTakeoverMutex> held(attached_lock_);
    for (const auto& b : attached_) add_missing(backings, b);
  }
  // A morph or another handle's follow carries the ids onto backings this
  // handle may never have attached, under this process: they are given back
  // on every backing the record names too, under its lock, so that no morph
  // carries them meanwhile from a backing already passed. A lock that cannot
  // be had within its bound leaves those to the process's end.
  const bool locked = record_.lock().ok();
  if (locked) {
    if (auto view = record_.read()) {
      auto named = [&](const BackingEntry& e, bool superseded) {
        for (const auto& b : backings)
          if (b->same(e)) return;
        auto b = backing_of(e.capacity, e.generation, nullptr);
        if (superseded) b->supersede();
        if (attach(*b)) backings.push_back(std::move(b));
      };
      for (const BackingEntry& e : view->superseded) named(e, true);
      named(view->current, false);
    }
  }
  for (const auto& b : backings) {
    if (!b->ready.load(kAcquire)) continue;
    for (const auto& [id, consumer] : ids) {
      if (consumer) b->ring->give_back_consumer(id);
      else b->ring->give_back_producer(id);
    }
  }
  if (locked) record_.unlock();
}

CapacityRing::~CapacityRing() {
  give_back_ids();
  // What the record no longer names goes with this handle if it is the
  // last holder of it.
  Arc<CapacityGeneration> g = current_.load();
  if (auto view = record_.read()) mark_unlisted(*g, *view);
  {
    std::lock_guard<ForkTakeoverMutex> held(attached_lock_);
    attached_.clear();
  }
  // A forked child's copy holds its parent's locks and removes nothing.
  if (!made_.here()) return;
  // Every file this handle removes goes while it still holds the ring: once
  // it lets go, a last holder elsewhere may remove the ring and a
  // constructor make it anew, whose backings take the same names again. So
  // the warm backing it built, and the backings it held that left the record
  // (they join the retired ones, each under its exclusive lock), go now.
  warm_.store(nullptr);
  g.reset();
  current_.store(make_arc<CapacityGeneration>());
  remove_retired();
  // Granted only when no handle, here or in another process, holds the
  // ring: the last one removes every file of it.
  if (ring_hold_.last()) RingRemoval::by_last_holder(path_, record_);
  // Given back after the files went: a constructor that locks meanwhile
  // finds its path no longer names what it mapped, and starts again.
  ring_hold_.give_back();
  let_go.stored();
}

Status<CapacityRingError> CapacityRing::morph_to(uint64_t capacity) {
  if (!valid_capacity(capacity)) return err(CapacityRingError(CapacityRingError::InvalidCapacity));
  auto g = generation();
  if (!g) return err(CapacityRingError(g.error()));
  if ((*g)->capacity() == capacity) return ok_unit;
  remove_retired();
  Arc<FreshBacking> fresh;
  bool took_warm = false;
  if (Arc<FreshBacking> w = warm_.load(); w && w->capacity == capacity) {
    if (warm_.compare_and_swap(w, nullptr)) {
      fresh = std::move(w);
      took_warm = true;
    }
  }
  if (!fresh) {
    auto built = open_generation(capacity);
    if (!built) return err(std::move(built).error());
    fresh = std::move(built).value();
  }
  auto locked = record_.lock();
  if (!locked) return err(CapacityRingError(locked.error()));
  // Under the lock the record stands still: follow it to its newest state.
  auto now = generation();
  Status<CapacityRingError> done = ok_unit;
  if (!now) {
    done = err(CapacityRingError(now.error()));
  } else if ((*now)->capacity() != capacity) {
    done = install(**now, *fresh);
  }
  // What killed processes left (orphans.h): found while the record stands
  // still, removed once it may move again.
  OrphanFamilies orphans;
  if (!swept_.exchange(true, kRelaxed) || record_.morph_count() % kSweepEvery == 0)
    orphans = OrphanFamilies::find(path_, record_);
  record_.unlock();
  orphans.remove();
  if (!done || !fresh->installed.load(kAcquire)) return done;
  if (took_warm) warm_hits_.fetch_add(1, kRelaxed);
  pin_generation_.fetch_add(1, kAcqRel);
  auto adopted = follow(backing_of(fresh->capacity, fresh->generation, fresh->ring));
  (void)adopted;  // a record that cannot be followed now is met again by the next operation
  return ok_unit;
}

Status<CapacityRingError> CapacityRing::prewarm(uint64_t capacity) {
  if (!valid_capacity(capacity)) return err(CapacityRingError(CapacityRingError::InvalidCapacity));
  remove_retired();
  if (Arc<FreshBacking> w = warm_.load(); w && w->capacity == capacity) return ok_unit;
  auto built = open_generation(capacity);
  if (!built) return err(std::move(built).error());
  warm_.store(std::move(built).value());
  return ok_unit;
}

void CapacityRing::clear_warm() {
  warm_.store(nullptr);
  remove_retired();
}

std::optional<uint64_t> CapacityRing::warm_capacity() const {
  auto w = warm_.borrow();
  if (!w) return std::nullopt;
  return w->capacity;
}

// ================================================================ items

// Runs `use` on the current backing with `producer` pinned at the count the
// generation stands for; false, with nothing run, when the count moved.
// An id this process does not hold there is `refused`, nothing run: its pin
// is its holder's (a forked child's copy names its parent's ids), and a send
// through the copy must leave it alone.
template <class F>
bool CapacityRing::pinned(uint64_t producer, CapacityGeneration& g, F&& use, bool& refused) {
  const uint64_t m = g.morph_count;
  if (!g.carried.load(kAcquire) || record_.morph_count() != m) return false;
  if (!g.backing->ring->producer_held_here(producer)) {
    refused = true;
    return true;
  }
  record_.pin(producer, m);
  // Pinned, then the count read again (both sequentially consistent): a
  // receiver or a morph that saw a later count either sees this pin or this
  // read sees the later count. A morph after it leaves what `use` sends in
  // the backing it superseded, which readers drain first.
  const bool current = shared_word(record_.file()->morph_count).load(kSeqCst) == m;
  if (current) use(*g.backing->ring);
  record_.unpin(producer);
  return current;
}

template <class F>
Status<AdaptiveRingError> CapacityRing::on_current(uint64_t producer, F&& use) {
  bool refused = false;
  auto answer = [&]() -> Status<AdaptiveRingError> {
    if (refused) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
    return ok_unit;
  };
  {
    // The common case reads the generation in place.
    auto g = current_.borrow();
    if (pinned(producer, *g, use, refused)) return answer();
  }
  auto reached = until_current([&](CapacityGeneration& g) { return pinned(producer, g, use, refused); });
  if (!reached) return err(std::move(reached).error());
  return answer();
}

Status<AdaptiveRingError> CapacityRing::send(uint64_t producer, const uint8_t* data, size_t n) {
  Status<AdaptiveRingError> sent = ok_unit;
  auto reached = on_current(producer, [&](AdaptiveRing& ring) { sent = ring.send(producer, data, n); });
  if (!reached) return reached;
  return sent;
}

template <class Pop>
CapacityRing::Drained CapacityRing::take_superseded(CapacityGeneration& gen, size_t i, uint64_t consumer,
                                                   size_t max_items, Batch& b, Pop& pop, LaneBar& bar) {
  CapacityBacking& x = *gen.superseded[i];
  auto attached = attach(x);
  if (!attached) {
    if (left_record(x)) {
      x.done.store(1, kRelease);
      return Drained::Done;
    }
    b.error = attached.error();
    return Drained::Failed;
  }
  AdaptiveRing& ring = **attached;
  // A consumer holds its slot on the backings current since it registered
  // (or since a resize carried it); one registered after this backing was
  // superseded never joined it, and its slot there reads as its earlier
  // holder left it, given back: another consumer would take the lanes this
  // one drains over from under it. So the slot is held here too before
  // anything is taken (and given back with the others' when the handle
  // ends). A slot another live process holds here keeps this consumer off
  // the backing, and off what the producers sent after it.
  if (holds_slot(*gen.backing->ring, consumer) && !ring.hold_to_drain(consumer)) {
    bar.add_all();
    return Drained::Passed;
  }
  uint64_t waiting = 0;  // when this receive began to wait on the backing
  bool walked_all = false;
  for (;;) {
    // Sealed before the receives: nothing can land in the backing after
    // them, so what they miss is not this consumer's to take.
    const bool sealed = x.sealed.load(kAcquire) != 0;
    while (b.count < max_items) {
      auto got = pop(ring, &bar);
      if (!got) {
        if (got.error().code == AdaptiveRingError::Empty) break;
        b.error = got.error();
        return Drained::Failed;
      }
      stale_pops_.fetch_add(1, kRelaxed);
      ++b.count;
    }
    if (b.count == max_items) return Drained::Taken;
    if (!sealed) {
      uint32_t from = x.pin_scan.load(kRelaxed);
      const bool clear = record_.pins_clear_before(gen.retired_at[i], &from);
      x.pin_scan.store(from, kRelaxed);
      if (clear) {
        // Sealed now; a send that ended just before may have left an item
        // the receives above missed: look again before deciding anything.
        x.sealed.store(1, kRelease);
        continue;
      }
    } else if (drained(ring)) {
      x.done.store(1, kRelease);
      return Drained::Done;
    } else if (!walked_all) {
      // Items this handle does not see may lie in a shape another handle
      // of the backing sent into: walk every shape that holds some, and
      // look again.
      walked_all = true;
      (void)ring.reopen_payload_region(ring.directory().generation());
      continue;
    } else {
      // What is left lies in lanes this consumer cannot take now (another
      // owner's, or one whose handover to it waits): the bar holds them,
      // and later backings pass those lanes by.
      return Drained::Passed;
    }
    // A send begun before the morph may still land here, and nothing after
    // it may be taken first.
    const uint64_t now = platform::monotonic_ns();
    if (waiting == 0) {
      waiting = now;
    } else if (now - waiting >= kStaleSpinNs) {
      b.error = AdaptiveRingError(AdaptiveRingError::Empty);
      return Drained::Waiting;
    }
    platform::spin_pause();
  }
}

template <class Pop>
CapacityRing::Batch CapacityRing::receive(uint64_t consumer, size_t max_items, Pop&& pop) {
  Batch b;
  // Another process's consumer slot is refused before anything is taken:
  // its lanes are its holder's (a forked child's copy names its parent's).
  auto refused = [&](AdaptiveRing& current) {
    if (!current.consumer_held_elsewhere(consumer)) return false;
    b.error = AdaptiveRingError(AdaptiveRingError::PayloadTooLarge);
    return true;
  };
  auto take_current = [&](AdaptiveRing& ring, LaneBar* bar) {
    for (; b.count < max_items; ++b.count) {
      auto got = pop(ring, bar);
      if (!got) {
        b.error = got.error();
        return;
      }
    }
  };
  {
    // The common case: the generation in place, nothing superseded left.
    auto g = current_.borrow();
    if (direct(*g, record_)) {
      if (!refused(*g->backing->ring)) take_current(*g->backing->ring, nullptr);
      return b;
    }
  }
  // One step after the record and one walk over what is superseded, for
  // the whole call: a handle behind acts on the first whole view it builds.
  auto followed = follow(nullptr);
  if (!followed) {
    b.error = followed.error();
    return b;
  }
  CapacityGeneration& gen = **followed;
  if (refused(*gen.backing->ring)) return b;
  LaneBar bar;
  bool settled = true;
  for (size_t i = 0; i < gen.superseded.size(); ++i) {
    if (gen.superseded[i]->done.load(kAcquire)) continue;
    switch (take_superseded(gen, i, consumer, max_items, b, pop, bar)) {
      case Drained::Done:
        continue;
      case Drained::Passed:
        settled = false;
        continue;
      case Drained::Taken:
      case Drained::Waiting:
      case Drained::Failed:
        return b;
    }
  }
  if (settled) gen.settled.store(1, kRelease);
  take_current(*gen.backing->ring, bar.any() ? &bar : nullptr);
  return b;
}

Result<size_t, AdaptiveRingError> CapacityRing::recv(uint64_t consumer, uint8_t* out, size_t out_len) {
  {
    auto g = current_.borrow();
    if (direct(*g, record_)) {
      AdaptiveRing& ring = *g->backing->ring;
      if (ring.consumer_held_elsewhere(consumer)) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
      return ring.recv(consumer, out, out_len);
    }
  }
  size_t len = 0;
  Batch b = receive(consumer, 1, [&](AdaptiveRing& ring, LaneBar* bar) {
    auto got = ring.recv(consumer, out, out_len, bar);
    if (got) len = *got;
    return got;
  });
  if (b.count == 1) return len;
  return err(b.error.value_or(AdaptiveRingError(AdaptiveRingError::Empty)));
}

CapacityRing::Batch CapacityRing::send_many(uint64_t producer, const void* items, size_t n, ItemAt item) {
  Batch b;
  auto reached = on_current(producer, [&](AdaptiveRing& ring) {
    for (; b.count < n; ++b.count) {
      auto [data, len] = item(items, b.count);
      auto s = ring.send(producer, data, len);
      if (!s) {
        b.error = s.error();
        break;
      }
    }
  });
  if (!reached) b.error = reached.error();
  return b;
}

CapacityRing::Batch CapacityRing::recv_many(uint64_t consumer, size_t max_items, void* sink, Take take) {
  uint8_t slot[AdaptiveRing::kSlotSize];
  return receive(consumer, max_items, [&](AdaptiveRing& ring, LaneBar* bar) {
    auto got = ring.recv(consumer, slot, sizeof slot, bar);
    if (got) take(sink, slot, *got);
    return got;
  });
}

// ================================================================ registration

template <class TakeId, class Withdraw>
Result<uint64_t, CapacityRingError> CapacityRing::register_one(bool consumer, TakeId&& take, Withdraw&& withdraw) {
  // Taken under the record's lock, under which a morph carries the ids of
  // the backing it supersedes: an id is taken before the carry reads them,
  // or after the record names the new backing, and then on that one. Taken
  // between the carry and the publication, it would be missing on the new
  // backing, and a registration there would be handed it too: two
  // producers on one lane.
  //
  // Every process's registrations, give-backs and resizes wait for that
  // lock, so nothing under it waits for another process's build of a lane
  // file (a registrant killed while it built one leaves a marker the road
  // waits out): a registration that meets one lets go of the lock, makes
  // those lanes with the road's waits, and is tried again.
  for (int round = 0;; ++round) {
    auto locked = record_.lock();
    if (!locked) return err(CapacityRingError(locked.error()));
    std::optional<Result<uint64_t, CapacityRingError>> taken;
    {
      BuildersNotAwaited unlocked_only;
      taken.emplace(register_locked(consumer, take, withdraw));
    }
    record_.unlock();
    const bool lanes_busy = !*taken && taken->error().code == CapacityRingError::Code::Adaptive &&
                            taken->error().adaptive.code == AdaptiveError::GrowthFailed;
    if (!lanes_busy || round == kLaneRounds) return std::move(*taken);
    auto g = generation();
    if (!g) return err(CapacityRingError(g.error()));
    if (!(*g)->backing->ring->grow_lanes_for_next_producer()) return std::move(*taken);
  }
}

template <class TakeId, class Withdraw>
Result<uint64_t, CapacityRingError> CapacityRing::register_locked(bool consumer, TakeId& take, Withdraw& withdraw) {
  std::vector<uint64_t> withdrawn;
  for (;;) {
    auto g = generation();
    if (!g) return err(CapacityRingError(g.error()));
    AdaptiveRing& ring = *(*g)->backing->ring;
    auto id = take(ring);
    if (!id) return err(CapacityRingError(id.error()));
    handshake();
    if (!(*g)->retired->load(kAcquire)) {
      // An id given back below that a carry had put on this backing under
      // this process is nobody's: give it back here too.
      for (uint64_t k : withdrawn) {
        if (k == *id) continue;
        if (consumer) ring.give_back_consumer(k);
        else ring.give_back_producer(k);
      }
      if (consumer) registered_.consumer(*id);
      else registered_.producer(*id);
      return *id;
    }
    // A morph replaced the generation while the id was taken, and its carry
    // may not have seen it: give it back and take one on the new backing.
    withdraw(ring, *id);
    withdrawn.push_back(*id);
  }
}

Result<uint64_t, CapacityRingError> CapacityRing::register_producer() {
  return register_one(
      false, [](AdaptiveRing& ring) { return ring.register_producer(); },
      [](AdaptiveRing& ring, uint64_t id) {
        ring.directory().withdraw_producer(static_cast<uint32_t>(id));
        (void)ring.auto_morph();
      });
}

Result<uint64_t, CapacityRingError> CapacityRing::register_consumer() {
  return register_one(
      true, [](AdaptiveRing& ring) { return ring.register_consumer(); },
      [](AdaptiveRing& ring, uint64_t id) { ring.release_consumer(id); });
}

bool CapacityRing::producer_registered(uint64_t producer) {
  auto g = generation();
  if (!g) return true;
  return (*g)->backing->ring->producer_registered(producer);
}

bool CapacityRing::producer_held_here(uint64_t producer) {
  auto g = generation();
  if (!g) return true;
  return (*g)->backing->ring->producer_held_here(producer);
}

bool CapacityRing::consumer_held_elsewhere(uint64_t consumer) {
  auto g = generation();
  if (!g) return false;
  return (*g)->backing->ring->consumer_held_elsewhere(consumer);
}

// ================================================================ ordering

Status<AdaptiveRingError> CapacityRing::set_ordering_mode(OrderingMode mode) {
  auto g = generation();
  if (!g) return err(std::move(g).error());
  auto set = [&](AdaptiveRing& r) -> Status<AdaptiveRingError> {
    if (!r.ordering()) return err(AdaptiveRingError(AdaptiveRingError::NotStamped));
    r.ordering()->store_mode(mode);
    return ok_unit;
  };
  for (const auto& x : (*g)->superseded) {
    auto ring = attach(*x);
    if (!ring) {
      if (left_record(*x)) continue;
      return err(std::move(ring).error());
    }
    auto s = set(**ring);
    if (!s) return s;
  }
  return set(*(*g)->backing->ring);
}

Result<std::optional<OrderingMode>, AdaptiveRingError> CapacityRing::ordering_mode() {
  auto ring = current();
  if (!ring) return err(std::move(ring).error());
  const OrderingLayer* layer = (*ring)->ordering();
  if (!layer) return std::optional<OrderingMode>();
  auto mode = layer->mode();
  if (!mode) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  return std::optional<OrderingMode>(*mode);
}

uint64_t CapacityRing::inversions() {
  auto ring = current();
  if (!ring || !(*ring)->ordering()) return 0;
  return (*ring)->ordering()->inversions();
}

}  // namespace qz

// The adaptive ring: one logical bounded ring of 64-byte slots that
// producers and consumers in several processes share, and that changes its
// shape while in use.
//
// All four shape backings exist side by side from the moment the ring is
// built; a process-local shape word says which one sends go to, and receivers
// drain every shape this handle has been in, so a shape change moves no item
// and loses none.
//
//   shape   backing that sends go to             file                 shm name
//   Spsc    one SPSC ring                        P.spsc.bin           N_spsc
//   Mpsc    an SPSC ring (lane) per producer k   P.mpsc.{k}.bin       N_mpsc_{k}
//   Mpmc    a second lane per producer k         P.mpmc.{k}.bin       N_mpmc_{k}
//   Vyukov  one cell-sequence ring               P.vyukov.bin         N_vyukov
//   -       the peer directory                   P.peers.bin          N_peers
//
// The shape follows the registered counts: one producer and one consumer
// Spsc, more producers Mpsc, more consumers Mpmc; only the queue-ordering
// switch puts the ring in Vyukov. Every registration raises the directory's
// generation; every handle compares it at each operation and catches up
// (sweeps dead peers, attaches lanes others made, re-picks its shape). A
// shape is picked from counts read after the shape word and stored by a
// compare-and-swap of that word, which every pick steps, also one that keeps
// the shape: of two picks in one handle, the one whose counts were read
// before the other stored finds the word moved and picks again. So a pick
// from counts a registration has changed since (a scanner's, a give-back's
// in another thread) is never stored over the pick the registration makes
// after it, and two producers never both send into the Spsc backing.
//
// Receivers: producer k's two lanes (Mpsc and Mpmc) are drained only by the
// owner of lane k, and the Spsc backing only by the owner of lane 0: the lane
// owner words of the directory, which every process reads, so two processes
// never both read a lane nor both leave it. Every receive reads the backings
// in one order, whatever shape it is in: the Spsc backing, the lanes, the
// cell ring. A producer keeps sending into whichever of its lanes still
// holds items of its own, so that its items are in one lane at a time, into
// the Spsc backing only while its lanes are empty, and into the cell ring
// while that holds items: its items lie in the backings in the order a
// receive reads them, whatever shapes the handles pass through and however
// often a shape is entered again. One thread at a time per producer id and
// per consumer id.
//
// Nothing here holds a lock. The handle is shared by reference count (Arc)
// between the objects and threads of one process.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/observable.h"
#include "core/result.h"
#include "core/swap_cell.h"
#include "shared/ring/errors.h"
#include "shared/ring/frames.h"
#include "shared/ring/options.h"
#include "shared/ring/ordering.h"
#include "shared/ring/peer_directory.h"
#include "shared/ring/registered_ids.h"
#include "shared/ring/shared_ring.h"
#include "shared/services/anchored_path.h"
#include "shared/services/fork_takeover_mutex.h"
#include "shared/services/store_hook.h"
#include "shared/spsc/spsc_ring.h"

namespace qz {

// The lanes of one lane shape: index k is producer k's lane. Never changed in
// place: growth installs a longer list in the lane cell.
struct LaneList {
  std::vector<Arc<SpscRing>> lanes;

  // Installs a list holding the current lanes and `fresh` from index
  // `first` on (copy on write; lanes are only ever added). A list that
  // already holds first + fresh.size() lanes is left; answers whether this
  // call installed a list.
  static bool extend(SwapCell<LaneList>& cell, size_t first, const std::vector<Arc<SpscRing>>& fresh);
};

// The lanes of one lane shape by id, for the send and receive paths. A lane
// once installed at an id is never replaced, and every list the lane cell
// ever holds keeps all the lanes before it, so a lane lives as long as the
// ring: its address is read here without the cell's read guard, whose
// sequentially consistent publish and release cost every call two full
// fences (each of which also waits for the call's own earlier stores, such as
// a popped lane's index that its producer keeps reading). Chunks are made as
// ids reach them and kept for the ring's life.
class LaneIndex {
 public:
  static constexpr size_t kPerChunk = 64;
  static constexpr size_t kChunks = (kMaxProducerIds + kPerChunk - 1) / kPerChunk;

  LaneIndex() = default;
  LaneIndex(const LaneIndex&) = delete;
  LaneIndex& operator=(const LaneIndex&) = delete;
  ~LaneIndex();

  // Lanes 0 .. count() - 1 may be read with at(). Acquire: pairs with the
  // release in publish(), after which a lane's address and chunk are seen.
  size_t count() const noexcept { return count_.load(std::memory_order_acquire); }
  SpscRing& at(size_t g) const noexcept {
    return *chunks_[g / kPerChunk].load(std::memory_order_relaxed)[g % kPerChunk];
  }
  // Adds the lanes of `list` past count(). The list must be one the cell
  // holds or held (the lanes stay owned there).
  void publish(const LaneList& list);

 private:
  ForkTakeoverMutex publishing_;
  std::atomic<size_t> count_{0};
  std::array<std::atomic<SpscRing**>, kChunks> chunks_{};
};

// The producers (lanes) whose items a receive leaves alone: older items of
// theirs lie where this consumer cannot take them yet (a lane of another
// owner, or one whose handover to this consumer waits for its owner's next
// pass). A receive over a ring's older backings or locales fills it, and
// the receives of the newer ones pass those lanes by, so that a consumer
// never takes a producer's item before an older one it may take later.
// Only as many words as lanes barred are written.
class LaneBar {
 public:
  void add(size_t lane) noexcept {
    if (lane >= kMaxProducerIds) {
      all_ = true;
      return;
    }
    const size_t w = lane / 64;
    if (!((valid_ >> w) & 1)) {
      words_[w] = 0;
      valid_ |= uint64_t{1} << w;
    }
    words_[w] |= uint64_t{1} << (lane % 64);
  }
  // Every lane: items of unknown producers lie behind (the Spsc backing).
  void add_all() noexcept { all_ = true; }
  bool barred(size_t lane) const noexcept {
    if (all_ || lane >= kMaxProducerIds) return all_;
    const size_t w = lane / 64;
    return ((valid_ >> w) & 1) && ((words_[w] >> (lane % 64)) & 1);
  }
  bool any() const noexcept { return all_ || valid_ != 0; }

 private:
  static_assert(kMaxProducerIds == 64 * 64, "one valid bit per word");
  uint64_t valid_ = 0;  // bit w: words_[w] is written
  bool all_ = false;
  uint64_t words_[kMaxProducerIds / 64];  // read only where valid_ says written
};

// Per consumer slot, process-local, one cache line each.
struct alignas(kFalseSharingRange) ConsumerCursor {
  std::atomic<uint64_t> next{0};       // the lane to scan first
  std::atomic<uint64_t> fruitless{0};  // passes that found items only under another live owner
};
static_assert(sizeof(ConsumerCursor) == kFalseSharingRange);

// What a removal of a backing family did.
struct RemovalTally {
  struct Failure {
    std::string name;
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
  };
  std::optional<Failure> first_failure;
  uint64_t removed = 0;
  uint64_t absent = 0;
  uint64_t failed = 0;
  uint64_t kept = 0;  // names holding something not of the family (left as they are)
  // Set by a removal that holds its structure alone: beside each name, the
  // creation marker a builder that is gone left goes too (counted here).
  bool markers_of_the_gone = false;
  // The files the remover holds open, by name: such a name goes only while
  // it still names the very file held (device and inode); a file put there
  // since is kept. Names not listed go by their kind's tag.
  std::vector<HeldName> held;
  uint64_t markers = 0;

  // The kind of a family's backing, by the first word it begins with.
  using Kind = RegionTag;

  // Removes the file at `path` only when it is one of the kind `tag` names
  // (tagged_file_at): a link, a FIFO, a folder or a file of another kind or
  // of the user's at the name stays, counted in `kept` and told as a
  // failure.
  void remove_file(const std::string& path, const RegionTag& tag);
  // Removes whatever is at `path` (a link itself, never its target).
  void remove_file(const std::string& path);
  void remove_shm(const std::string& logical);
  // Only an object of this process's user that holds the kind's tag or an
  // initialisation that never finished (empty, or its first word 0 or the
  // claim 1); anything else is kept and counted as a failure.
  void remove_shm(const std::string& logical, const RegionTag& tag);
  void fail(std::string name, IoErrorKind kind, std::string text);

 private:
  void keep(const std::string& name);
};

// A lane pair: producer k's Mpsc lane and its Mpmc lane.
using LanePair = std::pair<Arc<SpscRing>, Arc<SpscRing>>;

class AdaptiveRing {
 public:
  static constexpr uint64_t kSlotSize = 64;
  static constexpr uint64_t kMaxLanes = kMaxProducerIds;
  // Operation kinds recorded into the ring's observation block.
  static constexpr uint16_t kOpSend = 1, kOpRecv = 2;
  // The owner a ring's file backing in the cell-sequence format names, so
  // that a structure of another kind that keeps its own file in that format
  // (a channel) never takes it, nor a ring one of its.
  static constexpr uint64_t kBackingOwner = 0x52494E47;  // RING

  // The refusal of arguments no ring can be built with, checked by callers
  // before any file: "a ring needs at least one producer and one consumer",
  // "a ring has at most 4096 producers", then "capacity must be pow2 >= 2".
  static std::optional<std::string_view> refuse_arguments(uint64_t capacity, uint64_t max_producers,
                                                          uint64_t max_consumers) noexcept;
  // The counts alone: "a ring needs at least one producer and one consumer",
  // then "a ring has at most 4096 producers" (the ids the directory can hand
  // out; more would only make lanes no producer can reach).
  static std::optional<std::string_view> refuse_counts(uint64_t max_producers, uint64_t max_consumers) noexcept;

  // ---- constructors. Lanes for min(max_producers, 4096) ids are made (or
  // attached); the directory's lane count is raised to that and its
  // generation raised by 1. The anonymous and shared-memory constructors
  // stop with a fault on a bad capacity or a zero count; the file ones too
  // (callers check with refuse_arguments first).
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> new_anon(uint64_t capacity, uint64_t max_producers,
                                                              uint64_t max_consumers);
  // Creates each file or attaches to the one there (items kept). `owner` is
  // the structure the ring's directory is built for (PeerDirectory::kOwnRing
  // for a ring of its own); a directory built for another is LayoutMismatch.
  // Every name is looked at before any file is made (found_first.h): a
  // directory of another owner, a backing of another structure's form (an
  // SpscRing's, a pool's or grid's lane, a Channel's ring) or anything else
  // at a name the ring cannot use refuses it before it has made a file. A
  // ring with an owner makes its directory first, so that a structure of
  // another kind whose names meet its own is refused before any backing is
  // made, and a backing without its directory is never the owner's.
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> create_files(std::string_view path, uint64_t capacity,
                                                                  uint64_t max_producers, uint64_t max_consumers,
                                                                  RingOwner owner = {});
  // Whether every file of a ring at `path` (its directory, its backings and
  // lanes below `lanes`) that is there is one create_files could take,
  // looked at without making or writing a byte: a missing one passes, the
  // first another structure's (another owner, form or geometry) or no
  // ring's answers its attach's refusal. For an owner that makes other
  // files before its ring, to be refused before it makes any.
  static Status<AdaptiveRingError> file_family_fits(std::string_view path, uint64_t capacity, uint64_t lanes,
                                                    RingOwner owner = {});
  // Attaches only; nothing is created, nothing waits, the directory is not
  // changed. A missing file is IoError(NotFound).
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> open_files(std::string_view path, uint64_t capacity,
                                                                uint64_t max_producers, uint64_t max_consumers,
                                                                RingOwner owner = {});
  // Creates each object or opens it. Backings are initialised only by the
  // caller that claims them (a live ring of that name is attached, not
  // rewritten); the stale lanes of an earlier ring are removed only when
  // this call created the directory.
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> create_shm(std::string_view name, uint64_t capacity,
                                                                uint64_t max_producers, uint64_t max_consumers);
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> open_shm(std::string_view name, uint64_t capacity,
                                                              uint64_t max_producers, uint64_t max_consumers);
  // The existing Mpsc and Mpmc lanes of producer k of a shared-memory ring.
  static Result<LanePair, AdaptiveRingError> attach_shm_lanes(std::string_view name, uint64_t capacity, uint64_t k);

  // ---- removal of a ring's backings (files outlive every handle; owners of
  // a ring family remove it through these). Only backings of the family's
  // kinds go (a name holding anything else is left), and lanes past
  // `lane_count` while a pair of them is there (a grower or a removal cut
  // short leaves a run).
  // `alone`: the caller holds the ring alone, and the creation markers
  // builders that are gone left at the family's names go too.
  static RemovalTally remove_file_family(std::string_view path, uint64_t lane_count, bool alone = false);
  // The files of a ring at `path` with `lane_count` lanes, each with the
  // tag it begins with (the ones remove_file_family removes).
  static std::vector<DerivedName> file_family(std::string_view path, uint64_t lane_count);
  // The files of its family this handle of a file ring holds open (none for
  // another locale), for a removal that must remove only those of them.
  std::vector<HeldName> held_files() const;
  // As remove_file_family, for the objects of a ring in shared memory.
  static RemovalTally remove_shm_family(std::string_view name, uint64_t lane_count);
  // The lane count is the larger of `lane_count` and the directory's, read
  // without waiting and without writing (a directory never finished is
  // passed over, as unreadable).
  static RemovalTally remove_shm_by_name(std::string_view name, uint64_t lane_count);

  // ---- stamps (ordering.cpp, ordered_recv.cpp)
  // Gives the ring an ordering layer by locale, made or attached (a layer
  // found is attached as it is; a kind asked that differs from its kind is
  // LayoutMismatch). A ring that has one is answered as it is. Only while
  // the handle is being built, before any other holder has it.
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> add_ordering(Arc<AdaptiveRing>&& ring,
                                                                  std::optional<StampKind> kind);
  // A ring whose files or objects already carry an ordering layer attaches
  // it (with its kind); any other ring is answered as it is. A handle that
  // sent unstamped items into a stamped ring would feed its peers payload
  // bytes as stamps.
  static Result<Arc<AdaptiveRing>, AdaptiveRingError> adopt_ordering(Arc<AdaptiveRing>&& ring);
  // The name a file ring's ordering layer takes, looked at before any of
  // the ring's files is made (found_first.h), so that what add_ordering
  // (`stamping`, with `kind`) or adopt_ordering would refuse there refuses
  // the constructor before it has made a file: free, or a layer the ring
  // can take, answers done; anything else the refusal those would meet.
  static Status<AdaptiveRingError> ordering_name_usable(std::string_view path, std::optional<StampKind> kind,
                                                        bool stamping);
  // The layer; null on an unstamped ring.
  OrderingLayer* ordering() const noexcept { return ordering_.get(); }
  bool stamped() const noexcept { return ordering_ != nullptr; }

  // One item of a stamped ring: the 56 payload bytes and its stamp.
  struct Delivery {
    size_t len;
    uint64_t stamp;
  };
  static constexpr size_t kStampedPayload = kSlotSize - 8;
  // Receives by the layer's mode, `c` the shape read last. Empty, NotDrainer
  // (another consumer holds the merge lease), PayloadTooLarge (consumer 256
  // or more, a buffer under 56 bytes), LayoutMismatch (the Vyukov shape, a
  // damaged mode word), NotStamped.
  // `bar` as recv's (the unordered mode's walk).
  Result<Delivery, AdaptiveRingError> recv_ordered(RingShape c, uint64_t consumer, uint8_t* out, size_t out_len,
                                                  LaneBar* bar = nullptr);
  // A merged receive over the backings of `shapes` (a mask of Spsc, Mpsc
  // and Mpmc) at once: the smallest head stamp among the Spsc backing and
  // every lane, once nothing smaller can still arrive by the mode's rules.
  Result<Delivery, AdaptiveRingError> drain_merged(uint8_t shapes, uint64_t consumer, OrderingMode mode,
                                                   uint8_t* out);

  // What the ordered receiver keeps for its reads: the lane lists as they
  // were, the layout epoch and the shape.
  struct Pin {
    Arc<LaneList> mpsc, mpmc;
    uint64_t layout_epoch;
    RingShape shape;
  };
  Pin pin_backings();

  // ---- send and receive
  // Sends n bytes from `producer`: Full when it did not go in,
  // PayloadTooLarge for an item too long for the shape or a producer id with
  // no lane.
  // A producer id this process does not hold in the peer directory (no
  // process registered it, or another process did: a forked child's copy of
  // a handle names its parent's ids) is refused as an id with no lane:
  // PayloadTooLarge, nothing written.
  Status<AdaptiveRingError> send(uint64_t producer, const uint8_t* data, size_t n);
  // Whether `producer`'s bit is set in the peer directory (a private ring
  // answers true for every id below 4096: its directory is this process's).
  bool producer_registered(uint64_t producer) const noexcept;
  // Whether the peer directory names this process as `producer`'s holder:
  // what a send checks, the id's bit (producer_registered) and one load of
  // its holder word compared with this process's id (a per-process value,
  // no system call). A private ring answers true for every id below 4096.
  bool producer_held_here(uint64_t producer) const noexcept;
  // Whether consumer slot `consumer` is held by a process other than this
  // one (its holder word names another process, alive or not). A slot no
  // process holds, an id past the slots and every slot of a private ring
  // answer false. A handle that stands for its registrations (see
  // give_back_ids_when_dropped) refuses receives as such a slot.
  bool consumer_held_elsewhere(uint64_t consumer) const noexcept;
  // Receives one item into `out` (64 bytes long): answers the bytes written
  // (64, or 56 from the Vyukov shape), or Empty; PayloadTooLarge, nothing
  // taken, for a consumer slot another process holds when the handle stands
  // for its registrations. With `bar`, the lanes it names are passed by (the
  // Spsc and Vyukov backings too while it names any), and the lanes that
  // hold items this consumer could not take are added to it, every lane
  // when the Spsc backing holds some.
  Result<size_t, AdaptiveRingError> recv(uint64_t consumer, uint8_t* out, size_t out_len, LaneBar* bar = nullptr);
  // One shape's receive (the stamped ring's unordered receive walks them).
  Result<size_t, AdaptiveRingError> recv_from_shape(RingShape shape, uint64_t consumer, uint8_t* out,
                                                    size_t out_len, LaneBar* bar = nullptr);
  Result<size_t, AdaptiveRingError> recv_mpmc(uint64_t consumer, uint8_t* out, size_t out_len) {
    return recv_from_shape(RingShape::Mpmc, consumer, out, out_len);
  }
  // A stop point for tests: a receive calls it once the Spsc backing's step
  // found nothing to take, before it reads the lanes.
  static inline StoreHook spsc_passed;
  // A stop point for tests: a receive calls it once it found an item in a
  // lane it drains, before it takes it.
  static inline StoreHook lane_ready;
  // A stop point for tests: a take-over calls it once it judged a lane's
  // owner gone, before it swaps the owner word.
  static inline StoreHook owner_judged;

  // ---- frames (frames.cpp): payloads of up to the block size
  // mode: frames::kAuto, kInlineOnly, anything else framed. Full when the ring
  // or every block is taken; PayloadTooLarge past 51 bytes inline only or
  // past the block size; the region's failure when it cannot be made.
  Status<AdaptiveRingError> send_frame(uint64_t producer, const uint8_t* data, size_t n,
                                       uint8_t mode = frames::kAuto);
  // Answers the payload's length, written to out.room(n), or Empty.
  Result<size_t, AdaptiveRingError> recv_frame(uint64_t consumer, FrameSink& out);
  // Makes or opens this ring's frames region by locale (shm: raises the
  // directory's generation). May wait on another process's initialiser.
  Result<FrameRegion, AdaptiveRingError> build_frames();
  FrameRegion* install_frames(FrameRegion&& region) { return frames_.install(std::move(region)); }
  // The region in the slot, null while none is.
  FrameRegion* frames_region() const noexcept { return frames_.region(); }
  // The frames state itself (its build lock, for tests).
  RingFrames& frames_slot() noexcept { return frames_; }
  // path + ".frames.bin" or name + "_frames"; empty for an anonymous ring.
  std::string frames_name() const;
  uint64_t frames_block_count() const noexcept;

  // ---- readings: sightings, read without stopping anyone
  uint64_t approx_len() const;
  bool is_empty() const;
  uint64_t capacity() const;
  uint64_t total_capacity() const;
  uint64_t shape_len(RingShape shape) const;
  bool shape_is_empty(RingShape shape) const;

  // ---- registration and shape changes
  Result<uint64_t, AdaptiveError> register_producer();
  Result<uint64_t, AdaptiveError> register_consumer();
  // Holds consumer slot q (< 256) on this ring when it is free: true newly
  // claimed (the lanes are dealt again), false already claimed.
  bool claim_consumer_slot(uint64_t q);
  // Holds id k on this ring: true newly claimed, false already claimed.
  Result<bool, AdaptiveError> claim_producer_id(uint64_t k);
  // Holds id k for this process (PeerDirectory::hold_producer_id): claimed
  // when free, taken over from a holder that is gone; on every answer but
  // Taken the id's lanes exist in this handle when it returns (GrowthFailed
  // otherwise, the hold left in place).
  Result<PeerDirectory::Hold, AdaptiveError> hold_producer_id(uint64_t k, uint64_t pid);
  // Holds consumer slot q (< 256) for `pid` the same way; the lanes are
  // dealt again when the slot changed hands.
  PeerDirectory::Hold hold_consumer_slot(uint64_t q, uint64_t pid);
  // Holds consumer slot q (< 256) for this process on a ring its consumer
  // drains without having registered there (a capacity ring's older
  // backing, which a consumer registered after the resize never joined):
  // claimed when free, taken over from a holder that is gone, its lanes not
  // dealt again. A lane there is then this consumer's alone while it takes
  // from it: a slot nobody holds reads as given back, and another consumer
  // would take the lane over. False when another live process holds it (or
  // a claim of it stays half done past the bound); true for an id past the
  // slots, which takes from no lane.
  bool hold_to_drain(uint64_t q);
  void release_consumer(uint64_t q);
  // Gives producer id k, or consumer slot q (its lanes dealt to the other
  // consumers first), back when this process holds it; what was sent stays
  // in the lanes for the consumers to take.
  void give_back_producer(uint64_t k);
  void give_back_consumer(uint64_t q);
  // The ids registered through this handle (register_producer,
  // register_consumer) are given back when it goes, and its receives (recv,
  // recv_frame) refuse a consumer slot another process holds. Set by an
  // owner whose handle stands for its registrations (the Ring class); rings
  // inside another structure leave both to the structure (a queue whose
  // processes share one consumer slot, a ring of rings that checks its ids
  // once).
  void give_back_ids_when_dropped() noexcept { gives_back_ids_.store(true, std::memory_order_relaxed); }
  ~AdaptiveRing();
  // Gives each lane to the consumer that owns it, or is due to own it, in
  // `older` (its handover target), where that consumer holds a slot here
  // too; other lanes keep their word. For a ring nobody receives from yet
  // (a backing a resize builds, a locale a move enters): a registered
  // consumer keeps its lanes across it, and no handover waits there.
  void adopt_lane_owners(const AdaptiveRing& older);
  std::vector<uint16_t> claimed_consumers() const { return directory_.consumer_slots(); }
  Status<AdaptiveRingError> morph_to_shape(RingShape target);
  // True when the ring is in the shape the counts call for (or may not
  // choose one); false when its morph was refused.
  bool auto_morph();
  // Puts the ring in the shape the registered counts call for (the scanner's
  // step: also out of Vyukov, and whatever the queue-ordering switch says);
  // answers whether this call changed the shape.
  bool follow_counts();
  bool rebalance();
  void set_queue_ordering(QueueOrdering ordering);
  // The shape the registered counts call for: Mpmc with more than one
  // consumer, else Mpsc with more than one producer (a consumer or none),
  // Spsc with one of each; none with no producer, or one and no consumer.
  std::optional<RingShape> chosen_shape() const noexcept;
  // A stop point for tests: a choice of shape calls it once it has read the
  // registered counts, before it moves the shape.
  static inline StoreHook counts_read;

  // ---- lanes
  Status<AdaptiveRingError> grow_lanes(uint64_t n);
  // Makes or attaches the lanes up to the lowest free producer id, the one
  // the next registration takes unless another takes it first, waiting for
  // other builders of those files as the road does: a registrar that may
  // not wait while it holds a lock makes them before it takes the lock.
  Status<AdaptiveRingError> grow_lanes_for_next_producer();
  size_t local_lane_count() const;
  Result<LanePair, AdaptiveRingError> open_lane_pair(uint64_t k) const;
  void replace_lanes(size_t first, const std::vector<LanePair>& pairs);

  // The ring was superseded by another that senders moved to (a capacity
  // ring's older backing): its files go from disk once it is drained, and a
  // catch-up that finds a lane's files gone says nothing of it.
  void lanes_may_leave() noexcept { lanes_may_leave_.store(true, std::memory_order_relaxed); }

  // ---- catching up with the directory
  // Runs reopen_payload_region when the generation moved; answers whether
  // the handle is caught up.
  bool catch_up();
  bool reopen_payload_region(uint64_t generation);

  // ---- members
  RingShape shape() const noexcept;
  uint8_t walked_shapes() const noexcept { return walked_shapes_.load(std::memory_order_acquire); }
  uint64_t layout_epoch() const noexcept { return layout_epoch_.load(std::memory_order_acquire); }
  uint64_t morph_refusals() const noexcept { return morph_refusals_.load(std::memory_order_relaxed); }
  bool auto_morph_enabled() const noexcept { return auto_morph_enabled_.load(std::memory_order_acquire) != 0; }
  uint64_t seen_generation() const noexcept { return seen_generation_.load(std::memory_order_acquire); }
  uint64_t ring_capacity() const noexcept { return capacity_; }
  uint64_t max_producers() const noexcept { return max_producers_; }
  uint64_t max_consumers() const noexcept { return max_consumers_; }
  RingLocale locale() const noexcept { return locale_; }
  // The path or shared-memory name; empty for an anonymous ring. A file
  // ring's path reaches the folder it was made in (anchored_path.h).
  const std::string& name() const noexcept { return name_; }
  bool created() const noexcept { return created_; }
  // The ring's name in messages ("an anonymous ring" for an anonymous one).
  std::string display_name() const;
  PeerDirectory& directory() noexcept { return directory_; }
  const PeerDirectory& directory() const noexcept { return directory_; }
  SpscRing& spsc() noexcept { return spsc_; }
  SharedRing& vyukov() noexcept { return vyukov_; }
  Arc<LaneList> mpsc_lanes() const { return mpsc_lanes_.load(); }
  Arc<LaneList> mpmc_lanes() const { return mpmc_lanes_.load(); }
  sidecar::Observable& observable() noexcept { return observable_; }

  // Everything a constructor built, handed to the handle whole.
  struct Parts {
    RingLocale locale = RingLocale::Anon;
    std::string name;
    // A file ring's path, resolved when it was made: `name` is spelt
    // through it, and it keeps the ring's folder for every later name.
    AnchoredPath anchor;
    bool created = false;
    uint64_t capacity = 0, max_producers = 0, max_consumers = 0;
    std::optional<SpscRing> spsc;
    std::vector<Arc<SpscRing>> mpsc, mpmc;
    std::optional<SharedRing> vyukov;
    std::optional<PeerDirectory> directory;
  };
  explicit AdaptiveRing(Parts&& parts);
  AdaptiveRing(const AdaptiveRing&) = delete;
  AdaptiveRing& operator=(const AdaptiveRing&) = delete;

 private:
  Result<LanePair, AdaptiveRingError> make_lane_pair(uint64_t k) const;
  // Gives the lanes consumer q owns to the other claimed consumers, in
  // turn (unowned when there is none).
  void deal_lanes_of(uint64_t q);
  void mark_shapes_holding_items() noexcept;
  // Takes lane g from owner `from` for consumer q; answers whether the swap
  // succeeded.
  // A consumer slot as a take-over judged it: its claim bit, then its
  // holder word.
  struct SlotSeen {
    bool claimed = false;
    uint64_t pid = 0;
    bool operator==(const SlotSeen&) const noexcept = default;
  };
  SlotSeen slot_seen(uint16_t slot) const noexcept;
  // Takes lane g from owner `from`, judged gone as `judged` reads, for
  // consumer q; answers whether q now owns it. A lane whose owner's slot no
  // longer reads as judged once the lane is q's is given back to it: the
  // slot's new holder may have read the lane as its own first.
  bool take_over(uint32_t g, uint16_t from, uint16_t q, const SlotSeen& judged);
  // Whether consumer q (< 256) drains lane g now: its owner alone, or the
  // lane unowned, or its owner gone (then taken over). A handover asked of q
  // is made here, and the lane is then not q's. `live_owner` is set to the
  // owner when another consumer that looks alive holds it.
  enum class Access : uint8_t { Mine, NotMine };
  Access access(uint32_t g, uint16_t q, uint16_t* live_owner);
  // A lane (or the Spsc backing, `spsc`) under another owner that looks
  // alive and holds items: tested every 1024th pass that found nothing else.
  struct Noted {
    uint32_t lane = 0;
    uint16_t owner = kNoSlot;
    bool spsc = false;
  };
  // The steps of one receive (the walk over the backings, in the order
  // each producer's items lie in them).
  Result<size_t, AdaptiveRingError> walk_shapes(RingShape c, uint64_t consumer, uint8_t* out, size_t out_len,
                                                LaneBar& bar, bool record, bool cells);
  size_t recv_spsc(uint64_t consumer, uint8_t* out, size_t out_len, LaneBar& bar, Noted& noted);
  // The steps of a receive answer the bytes of the item they took, 0 for
  // none, or ~0 for a refusal (PayloadTooLarge).
  size_t recv_cells(uint8_t* out, size_t out_len, LaneBar& bar, bool record);
  // One pass over the lanes of the lane shapes in `shapes` (a mask), the
  // one other than `c` first in each lane; `record` adds the lanes holding
  // items this consumer could not take to the bar. With the Spsc bit in
  // `shapes`, the walk read the Spsc backing before: see read_lane.
  size_t recv_lanes(uint8_t shapes, RingShape c, uint64_t consumer, uint8_t* out, size_t out_len, LaneBar& bar,
                    bool record, Noted& noted);
  // The lane shapes of `shapes` for one pass, in the order a lane's owner
  // reads them, with the lanes each has and the larger count (n).
  struct LaneShapes {
    const LaneIndex* index[2] = {};
    size_t count[2] = {};
    size_t shapes = 0;
    uint32_t n = 0;
    // The lane at g of the first shape that has an item there, the item
    // made visible; null when none has. Only the lane's owner asks.
    SpscRing* ready(uint32_t g) const noexcept;
    bool holds_items(uint32_t g) const noexcept;
  };
  LaneShapes lane_shapes(uint8_t shapes, RingShape c) const noexcept;
  // Takes lane g's next item for its owner `consumer`, unless the walk
  // (the Spsc bit in `shapes`) finds the Spsc backing holding items now:
  // those go first, as the walk takes them.
  size_t read_lane(const LaneShapes& v, uint32_t g, uint8_t shapes, uint64_t consumer, uint8_t* out, size_t out_len,
                   LaneBar& bar, Noted& noted);
  // The end of a receive that found nothing: every 1024th such pass tests
  // the noted owner, and takes its lane over when it is gone.
  size_t after_fruitless_pass(uint8_t shapes, RingShape c, uint64_t consumer, uint8_t* out, size_t out_len,
                              LaneBar& bar, const Noted& noted);
  // The ring producer k sends into in shape s (not Vyukov): its lane of the
  // shape, unless its lane of the other lane shape still holds items of its
  // own; the Spsc backing in the Spsc shape, unless one of its lanes does.
  // None for an id with no lane.
  SpscRing* sending_ring(RingShape s, uint64_t producer) noexcept;
  void debug_morph(RingShape from, RingShape to, uint8_t walked) const;
  // Stores `target` over the shape word `seen`, stepping its count; false
  // (nothing stored) when the word is no longer `seen`.
  bool install_shape(uint32_t seen, RingShape target);
  // The shape the counts call for, stored over the word they were read
  // against (again while another pick or morph moves it). `leave_cells`:
  // a ring in Vyukov, or whose queue-ordering switch holds it there, keeps
  // its shape. Answers whether the shape changed.
  bool pick_shape(bool leave_cells);
  // The frames region another process made, opened into the empty slot (the
  // catch-up's step; silent while there is none yet).
  void open_peer_frames();
  Result<FrameRegion, AdaptiveRingError> open_frames() const;
  FrameRegion* frames_for_receive(bool* failed, AdaptiveRingError* why);
  Status<AdaptiveRingError> send_stamped(uint64_t producer, const uint8_t* data, size_t n);
  Status<AdaptiveRingError> take_lease(uint64_t consumer);
  Result<Delivery, AdaptiveRingError> deliver(uint64_t consumer, OrderingMode mode, const uint8_t* slot,
                                              uint8_t* out);
  // A receive through a handle that stands for its registrations, as a
  // consumer slot another process holds.
  bool refuses_consumer(uint64_t consumer) const noexcept {
    return gives_back_ids_.load(std::memory_order_relaxed) && consumer_held_elsewhere(consumer);
  }

  RingLocale locale_;
  std::string name_;
  AnchoredPath anchor_;  // keeps name_'s folder (a file ring)
  bool created_;
  uint64_t capacity_, max_producers_, max_consumers_;
  SpscRing spsc_;
  SwapCell<LaneList> mpsc_lanes_;
  SwapCell<LaneList> mpmc_lanes_;
  LaneIndex mpsc_index_, mpmc_index_;
  std::unique_ptr<ConsumerCursor[]> cursors_;
  SharedRing vyukov_;
  PeerDirectory directory_;
  sidecar::Observable observable_;
  RingFrames frames_;
  std::unique_ptr<OrderingLayer> ordering_;
  alignas(kFalseSharingRange) std::atomic<uint64_t> seen_generation_{~uint64_t{0}};
  std::atomic<uint64_t> layout_epoch_{0};
  std::atomic<uint64_t> morph_refusals_{0};
  // The shape (bits 0-7) and the number of picks and morphs that stored it
  // (above): see follow_counts.
  std::atomic<uint32_t> shape_word_{0};
  std::atomic<uint8_t> walked_shapes_{1};
  std::atomic<uint8_t> auto_morph_enabled_{1};
  std::atomic<bool> gives_back_ids_{false};
  std::atomic<bool> lanes_may_leave_{false};
  RegisteredIds registered_;
};

// The ring's debug lines are on: QUENZAL_RING_DEBUG is set to valid UTF-8
// (the empty value included); read once per process.
bool ring_debug_enabled() noexcept;
// "quenzal ring [pid {}]: {}" on standard error when the lines are on.
void ring_debug(std::string_view message) noexcept;

}  // namespace qz

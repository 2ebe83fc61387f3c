#include "shared/ring/adaptive_ring.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory_orders.h"
#include "platform/barrier.h"
#include "platform/platform.h"
#include "platform/file_reads.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/region_files.h"
#include "shared/ring/found_first.h"
#include "shared/services/environment.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

constexpr const char* kCapacityRefusal = "capacity must be pow2 >= 2";
constexpr const char* kCountsRefusal = "a ring needs at least one producer and one consumer";
constexpr const char* kProducersRefusal = "a ring has at most 4096 producers";
static_assert(kMaxProducerIds == 4096, "the refusal names the id count");
constexpr uint64_t kEveryFruitlessPass = 1023;  // low ten bits: every 1024th pass tests the owner

constexpr uint8_t bit(RingShape s) noexcept { return static_cast<uint8_t>(1u << static_cast<unsigned>(s)); }
constexpr uint8_t kLaneShapes = bit(RingShape::Mpsc) | bit(RingShape::Mpmc);

// The lanes made at construction: one per id below max_producers, at most
// one per producer id there can be.
uint64_t initial_lanes(uint64_t max_producers) noexcept { return std::min<uint64_t>(max_producers, kMaxProducerIds); }

void require_capacity(uint64_t capacity) {
  if (!SpscRing::valid_capacity(capacity)) fault(kCapacityRefusal);
}

void require_counts(uint64_t max_producers, uint64_t max_consumers) {
  if (max_producers < 1) fault("max_producers must be >= 1");
  if (max_producers > kMaxProducerIds) fault(kProducersRefusal);
  if (max_consumers < 1) fault("max_consumers must be >= 1");
}

Result<std::string, AdaptiveRingError> file_name(std::string_view path, const std::string& suffix) {
  auto p = RegionFile::sibling_path(path, suffix);
  if (!p) return err(AdaptiveRingError::from_io_failure(p.error()));
  return std::move(p).value();
}

// Opens path + suffix with `open`, one of the roads of a backing's kind.
template <class Open>
auto at_sibling(std::string_view path, const std::string& suffix, Open&& open) -> decltype(open(std::string())) {
  auto p = file_name(path, suffix);
  if (!p) return err(std::move(p).error());
  return open(*p);
}

std::string lane_suffix(const char* shape, uint64_t k) { return std::string(".") + shape + "." + std::to_string(k) + ".bin"; }
std::string lane_object(std::string_view name, const char* shape, uint64_t k) {
  return std::string(name) + "_" + shape + "_" + std::to_string(k);
}

// The form of a ring's SPSC backings and lanes, and the owner its cell ring
// names: a structure of another kind (an SpscRing, a pair, a pool, a grid, a
// Channel) at one of their names is refused, and the ring refuses its files.
constexpr uint32_t kLaneForm = SpscRing::kFormAdaptive;
constexpr uint64_t kCellOwner = AdaptiveRing::kBackingOwner;

Result<Arc<SpscRing>, AdaptiveRingError> shared_lane(Result<SpscRing, AdaptiveRingError>&& r) {
  if (!r) return err(std::move(r).error());
  return make_arc<SpscRing>(std::move(r).value());
}

// A found backing is never grown: one shorter than the ring is another
// ring's or no ring's, refused before a byte of it changes. Only an empty one
// is sized, as its creator would.
constexpr ShmFile::CreateOptions kFoundBacking{.may_grow = false, .sizes_empty = true};

// A shared-memory SPSC backing: created or opened, then brought up by the
// caller that claims its header, attached by every other.
Result<SpscRing, AdaptiveRingError> shm_spsc(const std::string& logical, uint64_t capacity) {
  auto bytes = SpscRing::ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto shm = ShmFile::create_or_open(logical, *bytes, kFoundBacking);
  if (!shm) return err(shm_open_failure(shm.error()));
  shm->set_owner(false);
  return SpscRing::init_or_wait(std::move(shm).value(), capacity, default_wait_bound_ns(), kLaneForm);
}

Result<SpscRing, AdaptiveRingError> shm_spsc_open(const std::string& logical, uint64_t capacity) {
  auto bytes = SpscRing::ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto shm = ShmFile::open(logical, *bytes);
  if (!shm) return err(shm_open_failure(shm.error()));
  return SpscRing::init_or_wait(std::move(shm).value(), capacity, default_wait_bound_ns(), kLaneForm);
}

AdaptiveRing::Parts parts_of(RingLocale locale, std::string name, bool created, uint64_t capacity,
                             uint64_t max_producers, uint64_t max_consumers) {
  AdaptiveRing::Parts parts;
  parts.locale = locale;
  parts.name = std::move(name);
  parts.created = created;
  parts.capacity = capacity;
  parts.max_producers = max_producers;
  parts.max_consumers = max_consumers;
  return parts;
}

// A file ring's parts: its path resolved once (anchored_path.h), so that
// the lanes and the frames region later calls make, and the files its
// owners remove, are the ones in the folder the ring was made in.
AdaptiveRing::Parts file_parts(std::string_view given, bool created, uint64_t capacity, uint64_t max_producers,
                               uint64_t max_consumers) {
  AnchoredPath anchor = AnchoredPath::resolve(given);
  AdaptiveRing::Parts parts = parts_of(RingLocale::File, anchor.path(), created, capacity, max_producers, max_consumers);
  parts.anchor = std::move(anchor);
  return parts;
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> assemble(AdaptiveRing::Parts&& parts, uint64_t lanes) {
  parts.directory->raise_lane_count(static_cast<uint32_t>(lanes));
  return make_arc<AdaptiveRing>(std::move(parts));
}

// The Mpsc lanes of ids 0 to n - 1, then their Mpmc lanes, made by `make`.
template <class Make>
Status<AdaptiveRingError> make_lanes(AdaptiveRing::Parts& parts, uint64_t n, Make&& make) {
  const std::pair<const char*, std::vector<Arc<SpscRing>>*> shapes[] = {{"mpsc", &parts.mpsc},
                                                                         {"mpmc", &parts.mpmc}};
  for (auto [shape, list] : shapes) {
    for (uint64_t k = 0; k < n; ++k) {
      auto lane = shared_lane(make(shape, k));
      if (!lane) return err(std::move(lane).error());
      list->push_back(std::move(lane).value());
    }
  }
  return ok_unit;
}

bool owner_alive(uint64_t pid_word) noexcept {
  if (pid_word == 0 || pid_word == static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()))) return true;
  return platform::process_alive(static_cast<int32_t>(static_cast<uint32_t>(pid_word)));
}

std::string list_of(const std::vector<uint64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string shapes_list(uint8_t mask, RingShape except) {
  std::string out = "[";
  bool first = true;
  for (uint8_t k = 0; k < kRingShapeCount; ++k) {
    if (!(mask & (1u << k)) || k == static_cast<uint8_t>(except)) continue;
    if (!first) out += ", ";
    out += ring_shape_name(static_cast<RingShape>(k));
    first = false;
  }
  return out + "]";
}

// The walked mask as "0b" and four binary digits (six characters in all).
std::string mask_binary(uint8_t mask) {
  std::string out = "0b";
  for (int b = 3; b >= 0; --b) out += (mask >> b) & 1 ? '1' : '0';
  return out;
}

std::vector<uint64_t> lane_pending(const LaneList& list) {
  std::vector<uint64_t> out;
  out.reserve(list.lanes.size());
  for (const auto& lane : list.lanes) out.push_back(lane->pending());
  return out;
}

}  // namespace

// ================================================================ debug lines

bool ring_debug_enabled() noexcept {
  static const bool on = environment_text_set("QUENZAL_RING_DEBUG");
  return on;
}

void ring_debug(std::string_view message) noexcept {
  if (!ring_debug_enabled()) return;
  std::string line = "quenzal ring [pid " + std::to_string(platform::process_id()) + "]: ";
  line += message;
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stderr);  // a failed write is ignored
}

// ================================================================ lanes

bool LaneList::extend(SwapCell<LaneList>& cell, size_t first, const std::vector<Arc<SpscRing>>& fresh) {
  for (;;) {
    Arc<LaneList> current = cell.load();
    const size_t have = current->lanes.size();
    // Already long enough, or a gap this call cannot fill (lanes are
    // installed in id order, from a list's end).
    if (have >= first + fresh.size() || have < first) return false;
    auto next = make_arc<LaneList>();
    next->lanes.reserve(first + fresh.size());
    next->lanes = current->lanes;
    for (size_t i = have - first; i < fresh.size(); ++i) next->lanes.push_back(fresh[i]);
    // A lost race: another thread installed a list first; look again.
    if (cell.compare_and_swap(current, std::move(next))) return true;
  }
}

LaneIndex::~LaneIndex() {
  for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

void LaneIndex::publish(const LaneList& list) {
  std::lock_guard<ForkTakeoverMutex> lock(publishing_);
  const size_t have = count_.load(std::memory_order_relaxed);
  const size_t want = std::min<size_t>(list.lanes.size(), kChunks * kPerChunk);
  if (want <= have) return;
  for (size_t g = have; g < want; ++g) {
    std::atomic<SpscRing**>& chunk = chunks_[g / kPerChunk];
    SpscRing** lanes = chunk.load(std::memory_order_relaxed);
    if (lanes == nullptr) {
      lanes = new SpscRing*[kPerChunk]();
      chunk.store(lanes, std::memory_order_relaxed);  // published by the count below
    }
    lanes[g % kPerChunk] = list.lanes[g].get();
  }
  // Release: a reader that sees the count sees every address below it.
  count_.store(want, std::memory_order_release);
}

// ================================================================ removal

void RemovalTally::fail(std::string name, IoErrorKind kind, std::string text) {
  ++failed;
  if (!first_failure) first_failure = Failure{std::move(name), kind, std::move(text)};
}

void RemovalTally::keep(const std::string& name) {
  ++kept;
  fail(name, IoErrorKind::InvalidData, "it is not this ring's; left as it is");
}

void RemovalTally::remove_file(const std::string& path, const RegionTag& tag) {
  if (path.find('\0') != std::string::npos) {
    return fail(path, IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  const auto mine = std::find_if(held.begin(), held.end(), [&](const HeldName& h) { return h.path == path; });
  if (mine != held.end()) {
    const NameRemoval r = remove_if_file(path, mine->identity);
    switch (r.outcome) {
      case NameRemoval::Removed: ++removed; break;
      case NameRemoval::Absent: ++absent; break;
      case NameRemoval::Other: keep(path); break;
      case NameRemoval::Failed: {
        IoFailure f = IoFailure::os(r.error);
        fail(path, f.kind(), f.display());
        break;
      }
    }
  } else {
    switch (tagged_file_at(path, tag)) {
      case TaggedFile::Absent: ++absent; break;
      case TaggedFile::Other: keep(path); break;
      case TaggedFile::Tagged: remove_file(path); break;
    }
  }
  if (markers_of_the_gone && remove_gone_builders_marker(path)) ++markers;
}

void RemovalTally::remove_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return fail(path, IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  const int e = platform::unlink_file(path.c_str());
  if (e == 0) {
    ++removed;
  } else if (kind_of_os_error(e) == IoErrorKind::NotFound) {
    ++absent;
  } else {
    IoFailure f = IoFailure::os(e);
    fail(path, f.kind(), f.display());
  }
}

namespace {

bool holds_tag(uint64_t head, const RegionTag& tag) noexcept {
  const uint64_t mask = tag.bits == 32 ? 0xFFFFFFFFull : ~uint64_t{0};
  return (head & mask) == tag.value;
}

}  // namespace

void RemovalTally::remove_shm(const std::string& logical, const RegionTag& tag) {
  auto ours = [tag](uint64_t size, uint64_t head) {
    const uint64_t word = tag.bits == 32 ? head & 0xFFFFFFFFull : head;
    return size == 0 || word == 0 || word == 1 || holds_tag(head, tag);
  };
  auto r = ShmFile::remove_if(logical, ours);
  if (!r) return fail(logical, r.error().kind(), r.error().display());
  switch (*r) {
    case ShmFile::Removal::Removed: ++removed; break;
    case ShmFile::Removal::Absent: ++absent; break;
    case ShmFile::Removal::Kept: keep(logical); break;
  }
}

void RemovalTally::remove_shm(const std::string& logical) {
  auto r = ShmFile::remove(logical);
  if (r) {
    ++removed;
  } else if (r.error().kind() == IoErrorKind::NotFound) {
    ++absent;
  } else {
    fail(logical, r.error().kind(), r.error().display());
  }
}

namespace {

// The kinds of a family's backings, by the first word each begins with.
constexpr RegionTag kSpscKind = registered_tag(SpscRing::kTag).region_tag();
constexpr RegionTag kPeersKind = registered_tag(PeerDirectory::kTag).region_tag();
constexpr struct {
  const char* file;
  const char* object;
  RegionTag kind;
} kFamilyHeads[] = {
    {".spsc.bin", "_spsc", kSpscKind},
    {".vyukov.bin", "_vyukov", registered_tag(SharedRing::kTag).region_tag()},
    {".frames.bin", "_frames", registered_tag(FrameRegion::kTag).region_tag()},
    {".ordering.bin", "_ordering", registered_tag(OrderingLayer::kTag).region_tag()},
};

// Lanes 0 to lane_count - 1, and the lanes after them while a pair, or a
// marker of one, is there (a grower or a removal cut short leaves a run).
template <class RemovePair>
void remove_lanes(RemovalTally& t, uint64_t lane_count, RemovePair&& remove_pair) {
  for (uint64_t k = 0; k < kMaxProducerIds; ++k) {
    const uint64_t absent = t.absent, markers = t.markers;
    remove_pair(k);
    if (k >= lane_count && t.absent - absent == 2 && t.markers == markers) break;
  }
}

}  // namespace

RemovalTally AdaptiveRing::remove_file_family(std::string_view path, uint64_t lane_count, bool alone) {
  RemovalTally t;
  t.markers_of_the_gone = alone;
  const std::string base(path);
  for (const auto& m : kFamilyHeads) t.remove_file(base + m.file, m.kind);
  remove_lanes(t, std::min<uint64_t>(lane_count, kMaxLanes), [&](uint64_t k) {
    t.remove_file(base + lane_suffix("mpsc", k), kSpscKind);
    t.remove_file(base + lane_suffix("mpmc", k), kSpscKind);
  });
  t.remove_file(base + ".peers.bin", kPeersKind);
  return t;
}

std::vector<DerivedName> AdaptiveRing::file_family(std::string_view path, uint64_t lane_count) {
  const std::string base(path);
  std::vector<DerivedName> out;
  for (const auto& m : kFamilyHeads) out.push_back({base + m.file, m.kind});
  for (uint64_t k = 0; k < std::min<uint64_t>(lane_count, kMaxLanes); ++k) {
    out.push_back({base + lane_suffix("mpsc", k), kSpscKind});
    out.push_back({base + lane_suffix("mpmc", k), kSpscKind});
  }
  out.push_back({base + ".peers.bin", kPeersKind});
  return out;
}

std::vector<HeldName> AdaptiveRing::held_files() const {
  std::vector<HeldName> out;
  if (locale_ != RingLocale::File) return out;
  auto add = [&](std::string name, const auto& backing) {
    if (const RegionFile* f = backing.file()) {
      if (auto h = held_name(std::move(name), f->fd())) out.push_back(std::move(*h));
    }
  };
  add(name_ + ".spsc.bin", spsc_.backing());
  add(name_ + ".vyukov.bin", vyukov_.backing());
  add(name_ + ".peers.bin", directory_.backing());
  if (ordering_) add(name_ + ".ordering.bin", ordering_->backing());
  if (const FrameRegion* frames = frames_.region()) add(frames_name(), frames->backing());
  for (const auto& [shape, list] : {std::pair{"mpsc", mpsc_lanes_.load()}, std::pair{"mpmc", mpmc_lanes_.load()}}) {
    for (size_t k = 0; k < list->lanes.size(); ++k) add(name_ + lane_suffix(shape, k), list->lanes[k]->backing());
  }
  return out;
}

RemovalTally AdaptiveRing::remove_shm_family(std::string_view name, uint64_t lane_count) {
  RemovalTally t;
  const std::string base(name);
  for (const auto& m : kFamilyHeads) t.remove_shm(base + m.object, m.kind);
  remove_lanes(t, std::min<uint64_t>(lane_count, kMaxLanes), [&](uint64_t k) {
    t.remove_shm(lane_object(name, "mpsc", k), kSpscKind);
    t.remove_shm(lane_object(name, "mpmc", k), kSpscKind);
  });
  t.remove_shm(base + "_peers", kPeersKind);
  return t;
}

RemovalTally AdaptiveRing::remove_shm_by_name(std::string_view name, uint64_t lane_count) {
  std::optional<RemovalTally::Failure> unread;
  auto peers = PeerDirectory::try_open_shm(name);
  if (peers) {
    lane_count = std::max<uint64_t>(lane_count, peers->lane_count());
  } else if (!(peers.error().code == AdaptiveRingError::IoError && peers.error().kind == IoErrorKind::NotFound)) {
    unread = RemovalTally::Failure{std::string(name) + "_peers", IoErrorKind::Other,
                                   "the peer directory could not be read: " + printed_form(peers.error())};
  }
  RemovalTally t = remove_shm_family(name, lane_count);
  if (unread) {
    ++t.failed;
    t.first_failure = std::move(unread);
  }
  return t;
}

// ================================================================ construction

std::optional<std::string_view> AdaptiveRing::refuse_arguments(uint64_t capacity, uint64_t max_producers,
                                                               uint64_t max_consumers) noexcept {
  if (auto refused = refuse_counts(max_producers, max_consumers)) return refused;
  if (!SpscRing::valid_capacity(capacity)) return kCapacityRefusal;
  return std::nullopt;
}

std::optional<std::string_view> AdaptiveRing::refuse_counts(uint64_t max_producers, uint64_t max_consumers) noexcept {
  if (max_producers < 1 || max_consumers < 1) return kCountsRefusal;
  if (max_producers > kMaxProducerIds) return kProducersRefusal;
  return std::nullopt;
}

AdaptiveRing::AdaptiveRing(Parts&& parts)
    : locale_(parts.locale),
      name_(std::move(parts.name)),
      anchor_(std::move(parts.anchor)),
      created_(parts.created),
      capacity_(parts.capacity),
      max_producers_(parts.max_producers),
      max_consumers_(parts.max_consumers),
      spsc_(std::move(*parts.spsc)),
      mpsc_lanes_(make_arc<LaneList>(LaneList{std::move(parts.mpsc)})),
      mpmc_lanes_(make_arc<LaneList>(LaneList{std::move(parts.mpmc)})),
      cursors_(std::make_unique<ConsumerCursor[]>(kMaxConsumerSlots)),
      vyukov_(std::move(*parts.vyukov)),
      directory_(std::move(*parts.directory)) {
  mpsc_index_.publish(*mpsc_lanes_.borrow());
  mpmc_index_.publish(*mpmc_lanes_.borrow());
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> AdaptiveRing::new_anon(uint64_t capacity, uint64_t max_producers,
                                                                   uint64_t max_consumers) {
  require_counts(max_producers, max_consumers);
  require_capacity(capacity);
  Parts parts = parts_of(RingLocale::Anon, {}, true, capacity, max_producers, max_consumers);
  auto spsc = SpscRing::new_anon(capacity, kLaneForm);
  if (!spsc) return err(std::move(spsc).error());
  parts.spsc.emplace(std::move(spsc).value());
  const uint64_t n = initial_lanes(max_producers);
  auto lanes = make_lanes(parts, n, [&](const char*, uint64_t) { return SpscRing::new_anon(capacity, kLaneForm); });
  if (!lanes) return err(std::move(lanes).error());
  auto vyukov = SharedRing::new_anon(capacity);
  if (!vyukov) return err(std::move(vyukov).error());
  parts.vyukov.emplace(std::move(vyukov).value());
  auto dir = PeerDirectory::new_anon();
  if (!dir) return err(std::move(dir).error());
  parts.directory.emplace(std::move(dir).value());
  return assemble(std::move(parts), n);
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> AdaptiveRing::create_files(std::string_view given, uint64_t capacity,
                                                                       uint64_t max_producers,
                                                                       uint64_t max_consumers, RingOwner owner) {
  QZ_ASSERT(max_producers >= 1 && max_consumers >= 1);
  require_capacity(capacity);
  Parts parts = file_parts(given, true, capacity, max_producers, max_consumers);
  const std::string_view path = parts.name;
  const uint64_t n = initial_lanes(max_producers);
  // A name too long for the folder, with the marker built beside it:
  // refused before any file is made, rather than at the first that cannot be.
  const uint64_t longest = longest_name_beside(path);
  auto fits = [&](const std::string& suffix) { return builds_within(std::string(path) + suffix, longest); };
  bool all_fit = fits(".peers.bin") && fits(".spsc.bin") && fits(".vyukov.bin");
  for (uint64_t k = 0; k < n && all_fit; ++k) all_fit = fits(lane_suffix("mpsc", k)) && fits(lane_suffix("mpmc", k));
  if (!all_fit) return err(AdaptiveRingError::io(IoErrorKind::InvalidFilename));
  auto ring_road = [&](const std::string& p) { return SpscRing::create_or_attach(p, capacity, kLaneForm); };
  auto ring_attach = [&](const std::string& p) { return SpscRing::try_attach(p, capacity, kLaneForm); };
  auto cell_road = [&](const std::string& p) { return SharedRing::create_or_attach(p, capacity, kCellOwner); };
  auto cell_attach = [&](const std::string& p) { return SharedRing::try_attach(p, capacity, kCellOwner); };
  // Every name first (found_first.h): the directory (of this owner, or
  // nothing is built), then the backings in the order they are built. A
  // name holding anything this ring cannot use refuses it before it has
  // made a file.
  auto look = [&](const std::string& suffix, auto&& attach, auto&& road) {
    return found_first(at_sibling(path, suffix, attach), [&] { return at_sibling(path, suffix, road); });
  };
  auto dir = found_first(PeerDirectory::try_attach(path, owner), [&] { return PeerDirectory::create_or_attach(path, owner); });
  if (!dir) return err(std::move(dir).error());
  auto spsc = look(".spsc.bin", ring_attach, ring_road);
  if (!spsc) return err(std::move(spsc).error());
  std::vector<std::optional<SpscRing>> found_lanes[2];
  const char* const shapes[2] = {"mpsc", "mpmc"};
  for (int s = 0; s < 2; ++s) {
    found_lanes[s].reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      auto lane = look(lane_suffix(shapes[s], k), ring_attach, ring_road);
      if (!lane) return err(std::move(lane).error());
      found_lanes[s].push_back(std::move(lane).value());
    }
  }
  auto vyukov = look(".vyukov.bin", cell_attach, cell_road);
  if (!vyukov) return err(std::move(vyukov).error());
  // Then the names still free. A ring with an owner makes its directory
  // first, so that a structure of another kind whose names meet its own is
  // refused before any backing is made, and a backing without its
  // directory is never the owner's.
  auto directory = [&] {
    return found_or_built(std::move(*dir), [&] { return PeerDirectory::create_or_attach(path, owner); });
  };
  if (owner.word != PeerDirectory::kOwnRing) {
    auto made = directory();
    if (!made) return err(std::move(made).error());
    parts.directory.emplace(std::move(made).value());
  }
  auto made_spsc = found_or_built(std::move(*spsc), [&] { return at_sibling(path, ".spsc.bin", ring_road); });
  if (!made_spsc) return err(std::move(made_spsc).error());
  parts.spsc.emplace(std::move(made_spsc).value());
  auto lanes = make_lanes(parts, n, [&](const char* shape, uint64_t k) {
    const int s = std::string_view(shape) == shapes[0] ? 0 : 1;
    return found_or_built(std::move(found_lanes[s][k]),
                          [&] { return at_sibling(path, lane_suffix(shape, k), ring_road); });
  });
  if (!lanes) return err(std::move(lanes).error());
  auto made_vyukov = found_or_built(std::move(*vyukov), [&] { return at_sibling(path, ".vyukov.bin", cell_road); });
  if (!made_vyukov) return err(std::move(made_vyukov).error());
  parts.vyukov.emplace(std::move(made_vyukov).value());
  if (!parts.directory) {
    auto made = directory();
    if (!made) return err(std::move(made).error());
    parts.directory.emplace(std::move(made).value());
  }
  return assemble(std::move(parts), n);
}

Status<AdaptiveRingError> AdaptiveRing::file_family_fits(std::string_view path, uint64_t capacity, uint64_t lanes,
                                                         RingOwner owner) {
  auto fits = [](auto&& attached) -> Status<AdaptiveRingError> {
    if (attached) return ok_unit;
    const AdaptiveRingError& e = attached.error();
    if (e.code == AdaptiveRingError::IoError && e.kind == IoErrorKind::NotFound) return ok_unit;
    return err(e);
  };
  auto ring_attach = [&](const std::string& p) { return SpscRing::try_attach(p, capacity, kLaneForm); };
  if (auto s = fits(PeerDirectory::try_attach(path, owner)); !s) return s;
  if (auto s = fits(at_sibling(path, ".spsc.bin", ring_attach)); !s) return s;
  for (const char* shape : {"mpsc", "mpmc"}) {
    for (uint64_t k = 0; k < initial_lanes(lanes); ++k) {
      if (auto s = fits(at_sibling(path, lane_suffix(shape, k), ring_attach)); !s) return s;
    }
  }
  return fits(at_sibling(path, ".vyukov.bin",
                         [&](const std::string& p) { return SharedRing::try_attach(p, capacity, kCellOwner); }));
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> AdaptiveRing::open_files(std::string_view given, uint64_t capacity,
                                                                     uint64_t max_producers,
                                                                     uint64_t max_consumers, RingOwner owner) {
  QZ_ASSERT(max_producers >= 1 && max_consumers >= 1);
  Parts parts = file_parts(given, false, capacity, max_producers, max_consumers);
  const std::string_view path = parts.name;
  auto dir = PeerDirectory::try_attach(path, owner);
  if (!dir) return err(std::move(dir).error());
  parts.directory.emplace(std::move(dir).value());
  auto ring_attach = [&](const std::string& p) { return SpscRing::try_attach(p, capacity, kLaneForm); };
  auto spsc = at_sibling(path, ".spsc.bin", ring_attach);
  if (!spsc) return err(std::move(spsc).error());
  parts.spsc.emplace(std::move(spsc).value());
  const uint64_t n = std::max<uint64_t>(parts.directory->lane_count(), 1);
  auto lanes = make_lanes(parts, n, [&](const char* shape, uint64_t k) {
    return at_sibling(path, lane_suffix(shape, k), ring_attach);
  });
  if (!lanes) return err(std::move(lanes).error());
  auto vyukov = at_sibling(path, ".vyukov.bin",
                           [&](const std::string& p) { return SharedRing::try_attach(p, capacity, kCellOwner); });
  if (!vyukov) return err(std::move(vyukov).error());
  parts.vyukov.emplace(std::move(vyukov).value());
  return make_arc<AdaptiveRing>(std::move(parts));
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> AdaptiveRing::create_shm(std::string_view name, uint64_t capacity,
                                                                     uint64_t max_producers,
                                                                     uint64_t max_consumers) {
  require_counts(max_producers, max_consumers);
  require_capacity(capacity);
  Parts parts = parts_of(RingLocale::Shmfs, std::string(name), true, capacity, max_producers, max_consumers);
  const uint64_t n = initial_lanes(max_producers);
  bool made_directory = false;
  auto dir = PeerDirectory::create_or_open_shm(name, &made_directory);
  if (!dir) return err(std::move(dir).error());
  parts.directory.emplace(std::move(dir).value());
  // Lanes above this ring's that an earlier ring of the name left behind.
  // Only a call that made the directory may remove them: with a live
  // directory they may belong to producers that are sending now.
  if (made_directory) {
    for (uint64_t k = n; k < kMaxLanes; ++k) {
      RemovalTally t;
      t.remove_shm(lane_object(name, "mpsc", k), kSpscKind);
      t.remove_shm(lane_object(name, "mpmc", k), kSpscKind);
      if (t.first_failure) {
        const auto& f = *t.first_failure;
        std::string line = "quenzal: a ring created over an earlier one of " + std::string(name) +
                           " could not remove " + f.name + ": " + std::string(kind_name(f.kind)) + " " + f.text +
                           "\n";
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
        return err(AdaptiveRingError::io(f.kind));
      }
      if (t.absent == 2) break;
    }
  }
  auto spsc = shm_spsc(std::string(name) + "_spsc", capacity);
  if (!spsc) return err(std::move(spsc).error());
  parts.spsc.emplace(std::move(spsc).value());
  auto lanes = make_lanes(parts, n, [&](const char* shape, uint64_t k) {
    return shm_spsc(lane_object(name, shape, k), capacity);
  });
  if (!lanes) return err(std::move(lanes).error());
  auto bytes = SharedRing::ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto vshm = ShmFile::create_or_open(std::string(name) + "_vyukov", *bytes, kFoundBacking);
  if (!vshm) return err(shm_open_failure(vshm.error()));
  vshm->set_owner(false);
  auto vyukov = SharedRing::init_or_wait(std::move(vshm).value(), capacity);
  if (!vyukov) return err(std::move(vyukov).error());
  parts.vyukov.emplace(std::move(vyukov).value());
  return assemble(std::move(parts), n);
}

Result<Arc<AdaptiveRing>, AdaptiveRingError> AdaptiveRing::open_shm(std::string_view name, uint64_t capacity,
                                                                   uint64_t max_producers,
                                                                   uint64_t max_consumers) {
  require_counts(max_producers, max_consumers);
  Parts parts = parts_of(RingLocale::Shmfs, std::string(name), false, capacity, max_producers, max_consumers);
  auto dir = PeerDirectory::open_shm(name);
  if (!dir) return err(std::move(dir).error());
  parts.directory.emplace(std::move(dir).value());
  if (!SpscRing::valid_capacity(capacity)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto spsc = shm_spsc_open(std::string(name) + "_spsc", capacity);
  if (!spsc) return err(std::move(spsc).error());
  parts.spsc.emplace(std::move(spsc).value());
  const uint64_t n = std::max<uint64_t>(parts.directory->lane_count(), 1);
  for (uint64_t k = 0; k < n; ++k) {
    auto pair = attach_shm_lanes(name, capacity, k);
    if (!pair) return err(std::move(pair).error());
    parts.mpsc.push_back(std::move(pair->first));
    parts.mpmc.push_back(std::move(pair->second));
  }
  auto bytes = SharedRing::ring_bytes(capacity);
  if (!bytes) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto vshm = ShmFile::open(std::string(name) + "_vyukov", *bytes);
  if (!vshm) return err(shm_open_failure(vshm.error()));
  auto vyukov = SharedRing::attach(std::move(vshm).value(), capacity);
  if (!vyukov) return err(std::move(vyukov).error());
  parts.vyukov.emplace(std::move(vyukov).value());
  return make_arc<AdaptiveRing>(std::move(parts));
}

Result<LanePair, AdaptiveRingError> AdaptiveRing::attach_shm_lanes(std::string_view name, uint64_t capacity,
                                                                   uint64_t k) {
  if (!SpscRing::valid_capacity(capacity)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
  auto mpsc = shared_lane(shm_spsc_open(lane_object(name, "mpsc", k), capacity));
  if (!mpsc) return err(std::move(mpsc).error());
  auto mpmc = shared_lane(shm_spsc_open(lane_object(name, "mpmc", k), capacity));
  if (!mpmc) return err(std::move(mpmc).error());
  return LanePair{std::move(mpsc).value(), std::move(mpmc).value()};
}

std::string AdaptiveRing::display_name() const {
  if (locale_ == RingLocale::Anon) return "an anonymous ring";
  return locale_ == RingLocale::File ? readable_name(name_) : name_;
}

// ================================================================ lanes

// Counted from the indexes, which sends and receives read: a lane another
// thread has put in a cell but not indexed yet counts as missing, so a
// catching-up caller installs it (the cell keeps the first copy) and indexes
// it before it goes on.
size_t AdaptiveRing::local_lane_count() const { return std::min(mpsc_index_.count(), mpmc_index_.count()); }

Result<LanePair, AdaptiveRingError> AdaptiveRing::open_lane_pair(uint64_t k) const {
  switch (locale_) {
    case RingLocale::Anon: return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
    case RingLocale::Shmfs: return attach_shm_lanes(name_, capacity_, k);
    case RingLocale::File: break;
  }
  Arc<SpscRing> halves[2];
  int i = 0;
  for (const char* shape : {"mpsc", "mpmc"}) {
    auto lane = shared_lane(at_sibling(name_, lane_suffix(shape, k),
                                       [&](const std::string& p) { return SpscRing::try_attach(p, capacity_, kLaneForm); }));
    if (!lane) return err(std::move(lane).error());
    halves[i++] = std::move(lane).value();
  }
  return LanePair{std::move(halves[0]), std::move(halves[1])};
}

Result<LanePair, AdaptiveRingError> AdaptiveRing::make_lane_pair(uint64_t k) const {
  Arc<SpscRing> halves[2];
  int i = 0;
  for (const char* shape : {"mpsc", "mpmc"}) {
    Result<SpscRing, AdaptiveRingError> lane = [&]() -> Result<SpscRing, AdaptiveRingError> {
      switch (locale_) {
        case RingLocale::Anon: return SpscRing::new_anon(capacity_, kLaneForm);
        case RingLocale::Shmfs: return shm_spsc(lane_object(name_, shape, k), capacity_);
        case RingLocale::File: break;
      }
      return at_sibling(name_, lane_suffix(shape, k),
                        [&](const std::string& p) { return SpscRing::create_or_attach(p, capacity_, kLaneForm); });
    }();
    auto shared = shared_lane(std::move(lane));
    if (!shared) return err(std::move(shared).error());
    halves[i++] = std::move(shared).value();
  }
  return LanePair{std::move(halves[0]), std::move(halves[1])};
}

void AdaptiveRing::replace_lanes(size_t first, const std::vector<LanePair>& pairs) {
  std::vector<Arc<SpscRing>> mpsc, mpmc;
  mpsc.reserve(pairs.size());
  mpmc.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    mpsc.push_back(a);
    mpmc.push_back(b);
  }
  const bool a = LaneList::extend(mpsc_lanes_, first, mpsc);
  const bool b = LaneList::extend(mpmc_lanes_, first, mpmc);
  // The longest list is indexed whichever call installed it.
  mpsc_index_.publish(*mpsc_lanes_.borrow());
  mpmc_index_.publish(*mpmc_lanes_.borrow());
  if (a || b) layout_epoch_.fetch_add(1, kAcqRel);
}

Status<AdaptiveRingError> AdaptiveRing::grow_lanes(uint64_t n) {
  n = std::min<uint64_t>(n, kMaxLanes);
  const size_t have = local_lane_count();
  if (have >= n) return ok_unit;
  const uint32_t c = directory_.lane_count();
  std::vector<LanePair> pairs;
  for (uint64_t k = have; k < n; ++k) {
    auto pair = k < c ? open_lane_pair(k) : make_lane_pair(k);
    if (!pair) return err(std::move(pair).error());  // the pairs made so far are given back
    pairs.push_back(std::move(pair).value());
  }
  replace_lanes(have, pairs);
  if (n > c) directory_.raise_lane_count(static_cast<uint32_t>(n));
  return ok_unit;
}

Status<AdaptiveRingError> AdaptiveRing::grow_lanes_for_next_producer() {
  uint64_t next = 0;
  for (uint32_t id : directory_.producer_ids()) {
    if (id != next) break;
    ++next;
  }
  return grow_lanes(next + 1);
}

// ================================================================ catching up

bool AdaptiveRing::catch_up() {
  // Acquire: a new generation brings the change it announces.
  const uint64_t g = directory_.generation();
  if (g == seen_generation_.load(kRelaxed)) return true;
  return reopen_payload_region(g);
}

// A producer that sent into a lane shape (or a process that held the ring in
// Vyukov) and went before this handle caught up leaves items in a shape this
// handle never walked: walk every backing that holds items.
void AdaptiveRing::mark_shapes_holding_items() noexcept {
  uint8_t add = 0;
  for (RingShape s : {RingShape::Mpsc, RingShape::Mpmc, RingShape::Vyukov})
    if (!(walked_shapes() & bit(s)) && !shape_is_empty(s)) add |= bit(s);
  if (add) walked_shapes_.fetch_or(add, kAcqRel);
}

bool AdaptiveRing::reopen_payload_region(uint64_t generation) {
  directory_.sweep_dead(platform::process_id());
  open_peer_frames();
  const uint32_t published = directory_.lane_count();
  const size_t have = local_lane_count();
  if (have < published) {
    std::vector<LanePair> pairs;
    for (uint64_t k = have; k < published; ++k) {
      auto pair = open_lane_pair(k);
      if (!pair) {
        // A ring that was superseded went from disk once it was drained:
        // its lanes' files missing lose nothing.
        if (lanes_may_leave_.load(kRelaxed) && pair.error().code == AdaptiveRingError::IoError &&
            pair.error().kind == IoErrorKind::NotFound) {
          break;
        }
        std::string line = "quenzal: " + display_name() +
                           " could not open every per-producer pair other handles published, so what their "
                           "producers send is not received through this handle: " +
                           printed_form(pair.error()) + "\n";
        (void)std::fwrite(line.data(), 1, line.size(), stderr);
        break;
      }
      pairs.push_back(std::move(pair).value());
    }
    if (!pairs.empty()) replace_lanes(have, pairs);
  }
  mark_shapes_holding_items();
  if (!auto_morph()) return false;
  seen_generation_.store(generation, kRelease);
  return true;
}

// ================================================================ shapes

namespace {

constexpr uint32_t kShapeBits = 0xFF;

RingShape shape_in(uint32_t word) noexcept {
  const uint32_t tag = word & kShapeBits;
  if (tag >= kRingShapeCount) fault("AdaptiveRing shape_tag corrupted: " + std::to_string(tag));
  return static_cast<RingShape>(tag);
}

}  // namespace

RingShape AdaptiveRing::shape() const noexcept { return shape_in(shape_word_.load(kAcquire)); }

std::optional<RingShape> AdaptiveRing::chosen_shape() const noexcept {
  const uint32_t p = directory_.producers();
  const uint32_t c = directory_.consumers();
  counts_read.stored();
  if (p == 0) return std::nullopt;
  if (c > 1) return RingShape::Mpmc;
  // The Spsc backing takes one producer's items: with more producers the
  // ring has lanes, also while no consumer has come yet (the items wait
  // there for the first one).
  if (p > 1) return RingShape::Mpsc;
  if (c == 0) return std::nullopt;
  return RingShape::Spsc;
}

bool AdaptiveRing::install_shape(uint32_t seen, RingShape target) {
  const RingShape from = shape_in(seen);
  const uint32_t next = ((seen & ~kShapeBits) + (kShapeBits + 1)) | static_cast<uint32_t>(target);
  if (from == target) return shape_word_.compare_exchange_strong(seen, next, kAcqRel, kAcquire);
  layout_epoch_.fetch_add(1, kAcqRel);
  // Both bits are in the mask before the word moves: a receiver that sees
  // the new shape also drains the old one. (A store that then loses its
  // swap leaves a shape walked that holds nothing of it.)
  const uint8_t walked = walked_shapes_.fetch_or(bit(from) | bit(target), kAcqRel) | bit(from) | bit(target);
  if (!shape_word_.compare_exchange_strong(seen, next, kAcqRel, kAcquire)) return false;
  if (ring_debug_enabled()) debug_morph(from, target, walked);
  return true;
}

Status<AdaptiveRingError> AdaptiveRing::morph_to_shape(RingShape target) {
  for (uint32_t seen = shape_word_.load(kAcquire);; seen = shape_word_.load(kAcquire)) {
    if (target == shape_in(seen)) return ok_unit;
    // A stamped ring never carries items in the cell-sequence shape.
    if (target == RingShape::Vyukov && ordering_) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
    if (install_shape(seen, target)) return ok_unit;
  }
}

bool AdaptiveRing::pick_shape(bool leave_cells) {
  for (;;) {
    if (leave_cells && !auto_morph_enabled()) return false;
    // Acquire, and the counts read after it: a pick whose counts are older
    // than a registration of this process, whose own pick follows it, finds
    // the word that pick stored (it steps the word even when it keeps the
    // shape) and picks again.
    const uint32_t seen = shape_word_.load(kAcquire);
    const RingShape now = shape_in(seen);
    if (leave_cells && now == RingShape::Vyukov) return false;
    const std::optional<RingShape> chosen = chosen_shape();
    if (!chosen) return false;
    if (install_shape(seen, *chosen)) return *chosen != now;
  }
}

bool AdaptiveRing::follow_counts() { return pick_shape(false); }

void AdaptiveRing::debug_morph(RingShape from, RingShape to, uint8_t walked) const {
  std::string m = "morph ";
  m += ring_shape_name(from);
  m += " -> ";
  m += ring_shape_name(to);
  m += "; walked shapes now " + mask_binary(walked) + ", spsc " + std::to_string(spsc_.pending()) + " mpsc " +
       list_of(lane_pending(*mpsc_lanes_.borrow())) + " mpmc " + list_of(lane_pending(*mpmc_lanes_.borrow())) +
       " vyukov " + std::to_string(vyukov_.pending());
  ring_debug(m);
}

bool AdaptiveRing::auto_morph() {
  // The shape the counts call for is never Vyukov, the one shape a morph
  // may refuse.
  (void)pick_shape(true);
  return true;
}

bool AdaptiveRing::rebalance() {
  const std::vector<uint16_t> slots = directory_.consumer_slots();
  if (slots.empty()) {
    ring_debug("rebalance found no claimed consumer slots");
  } else {
    const uint32_t lanes = directory_.lane_count();
    if (ring_debug_enabled()) {
      std::vector<uint64_t> s(slots.begin(), slots.end());
      ring_debug("rebalance over slots " + list_of(s) + ", " + std::to_string(lanes) + " published ring(s)");
    }
    for (uint32_t i = 0; i < lanes; ++i) {
      const uint16_t e = slots[i % slots.size()];
      auto word = directory_.lane_owner(i);
      uint64_t w = word.load(kAcquire);
      LaneOwner o = LaneOwner::of(w);
      if (ring_debug_enabled()) {
        ring_debug("  ring " + std::to_string(i) + " owner " + std::to_string(o.owner) + " pending " +
                   std::to_string(o.target) + " -> " + std::to_string(e));
      }
      if (o.owner == e) continue;
      if (o.owner == kNoSlot) {
        uint64_t expected = kUnownedLane;
        (void)word.compare_exchange_strong(expected, LaneOwner{e, kNoSlot}.word(), kAcqRel, kAcquire);
        continue;
      }
      if (o.target == e) continue;
      // Set the handover target, keeping the owner; the owner hands the lane
      // over at its next pass.
      while (!word.compare_exchange_weak(w, LaneOwner{LaneOwner::of(w).owner, e}.word(), kAcqRel, kAcquire)) {
        const LaneOwner now = LaneOwner::of(w);
        if (now.owner == e || w == kUnownedLane) break;
      }
    }
  }
  catch_up();
  return auto_morph();
}

void AdaptiveRing::set_queue_ordering(QueueOrdering ordering) {
  // A stamped ring keeps its shape: the mode word of its layer orders it.
  if (ordering_) {
    ordering_->store_mode(ordering == QueueOrdering::GlobalFifo ? OrderingMode::MergeByStamp
                                                                : OrderingMode::Unordered);
    return;
  }
  if (ordering == QueueOrdering::GlobalFifo) {
    auto_morph_enabled_.store(0, kRelease);
    if (shape() != RingShape::Vyukov) (void)morph_to_shape(RingShape::Vyukov);
    return;
  }
  auto_morph_enabled_.store(1, kRelease);
  (void)follow_counts();
}

// ================================================================ registration

namespace {

uint64_t own_pid() noexcept { return static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id())); }

// Between a consumer's claim of its slot and its first look at a lane
// owner word. A consumer taking a lane over from a slot it judged gone
// fences between its swap of the owner word and its second look at the
// slot (take_over): of the two, either the claimer sees the swap, or the
// taker sees the claim and gives the lane back. Without it, a taker that
// judged the slot before the claim could swap the owner word after the
// claimer read the lane as its own, and both would take from it.
void claim_seen_before_owners() noexcept { platform::full_barrier(); }

}  // namespace

AdaptiveRing::~AdaptiveRing() {
  if (!gives_back_ids_.load(std::memory_order_relaxed)) return;
  registered_.give_back([&](uint64_t id, bool consumer) {
    if (consumer) give_back_consumer(id);
    else give_back_producer(id);
  });
}

Result<uint64_t, AdaptiveError> AdaptiveRing::register_producer() {
  const auto pid = static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()));
  auto id = directory_.claim_producer(pid);
  if (!id) return err(AdaptiveError(AdaptiveError::TooManyProducers));
  // A process that died inside a send on this id left its stamp in flight.
  if (ordering_) ordering_->settle(*id);
  if (*id >= directory_.lane_count()) {
    if (!grow_lanes(uint64_t{*id} + 1)) {
      directory_.withdraw_producer(*id);
      return err(AdaptiveError(AdaptiveError::GrowthFailed));
    }
  }
  catch_up();
  (void)auto_morph();
  registered_.producer(*id);
  return uint64_t{*id};
}

Result<uint64_t, AdaptiveError> AdaptiveRing::register_consumer() {
  const auto pid = static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()));
  auto slot = directory_.claim_consumer(pid);
  if (!slot) return err(AdaptiveError(AdaptiveError::TooManyConsumers));
  claim_seen_before_owners();
  (void)rebalance();
  registered_.consumer(*slot);
  return uint64_t{*slot};
}

bool AdaptiveRing::claim_consumer_slot(uint64_t q) {
  if (q >= kMaxConsumerSlots) return false;
  const auto pid = static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()));
  if (!directory_.claim_consumer_slot(static_cast<uint16_t>(q), pid)) return false;
  claim_seen_before_owners();
  (void)rebalance();
  return true;
}

Result<bool, AdaptiveError> AdaptiveRing::claim_producer_id(uint64_t k) {
  if (k >= kMaxProducerIds) return err(AdaptiveError(AdaptiveError::TooManyProducers));
  const auto pid = static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id()));
  if (!directory_.claim_producer_id(static_cast<uint32_t>(k), pid)) return false;
  if (ordering_) ordering_->settle(static_cast<uint32_t>(k));
  bool grown = true;
  if (k >= directory_.lane_count()) grown = grow_lanes(k + 1).ok();
  catch_up();
  (void)auto_morph();
  if (!grown) return err(AdaptiveError(AdaptiveError::GrowthFailed));  // the claim stays
  return true;
}

Result<PeerDirectory::Hold, AdaptiveError> AdaptiveRing::hold_producer_id(uint64_t k, uint64_t pid) {
  if (k >= kMaxProducerIds) return err(AdaptiveError(AdaptiveError::TooManyProducers));
  const PeerDirectory::Hold held = directory_.hold_producer_id(static_cast<uint32_t>(k), pid);
  if (held == PeerDirectory::Hold::Taken) return held;
  // A holder that went inside a send on this id left its stamp in flight.
  if (PeerDirectory::newly(held) && ordering_) ordering_->settle(static_cast<uint32_t>(k));
  // The lanes may be missing here though the id was held already: its
  // claimer makes them after its claim, and a send must find them.
  const bool grown = local_lane_count() > k || grow_lanes(k + 1).ok();
  if (PeerDirectory::newly(held)) {
    catch_up();
    (void)auto_morph();
  }
  if (!grown) return err(AdaptiveError(AdaptiveError::GrowthFailed));  // the hold stays
  return held;
}

PeerDirectory::Hold AdaptiveRing::hold_consumer_slot(uint64_t q, uint64_t pid) {
  if (q >= kMaxConsumerSlots) return PeerDirectory::Hold::Taken;
  const PeerDirectory::Hold held = directory_.hold_consumer_slot(static_cast<uint16_t>(q), pid);
  if (PeerDirectory::newly(held)) {
    claim_seen_before_owners();
    (void)rebalance();
  }
  return held;
}

bool AdaptiveRing::hold_to_drain(uint64_t q) {
  if (q >= kMaxConsumerSlots) return true;
  const auto slot = static_cast<uint16_t>(q);
  // The common case, held already (this process's receives of q run one at
  // a time), without the hold's wait.
  if (directory_.consumer_claimed(slot) && directory_.consumer_pid(slot) == own_pid()) return true;
  const PeerDirectory::Hold held = directory_.hold_consumer_slot(slot, own_pid());
  if (held == PeerDirectory::Hold::Taken) return false;
  claim_seen_before_owners();
  return true;
}

void AdaptiveRing::give_back_producer(uint64_t k) {
  if (k >= kMaxProducerIds || !directory_.give_back_producer(static_cast<uint32_t>(k), own_pid())) return;
  catch_up();
  (void)auto_morph();
}

void AdaptiveRing::give_back_consumer(uint64_t q) {
  if (q >= kMaxConsumerSlots || directory_.consumer_pid(q) != own_pid()) return;
  deal_lanes_of(q);
  if (!directory_.give_back_consumer_slot(static_cast<uint16_t>(q), own_pid())) return;
  (void)auto_morph();
}

void AdaptiveRing::deal_lanes_of(uint64_t q) {
  std::vector<uint16_t> rest = directory_.consumer_slots();
  std::erase(rest, q);
  const uint32_t lanes = directory_.lane_count();
  for (uint32_t i = 0; i < lanes; ++i) {
    auto word = directory_.lane_owner(i);
    uint64_t w = word.load(kAcquire);
    const uint64_t next = rest.empty() ? kUnownedLane : LaneOwner{rest[i % rest.size()], kNoSlot}.word();
    while (LaneOwner::of(w).owner == q && !word.compare_exchange_weak(w, next, kAcqRel, kAcquire)) {
    }
  }
}

void AdaptiveRing::release_consumer(uint64_t q) {
  deal_lanes_of(q);
  if (q < kMaxConsumerSlots) directory_.release_consumer_slot(static_cast<uint16_t>(q));
  (void)auto_morph();
}

void AdaptiveRing::adopt_lane_owners(const AdaptiveRing& older) {
  const uint32_t n = std::min(older.directory_.lane_count(), directory_.lane_count());
  bool moved = false;
  for (uint32_t g = 0; g < n; ++g) {
    const LaneOwner o = LaneOwner::of(older.directory_.lane_owner(g).load(kAcquire));
    uint16_t due = kNoSlot;
    if (directory_.consumer_claimed(o.target)) due = o.target;
    else if (directory_.consumer_claimed(o.owner)) due = o.owner;
    if (due == kNoSlot) continue;  // its first visitor here takes it
    const uint64_t word = LaneOwner{due, kNoSlot}.word();
    moved |= directory_.lane_owner(g).exchange(word, kAcqRel) != word;
  }
  // Other handles see the owners at their next catch-up.
  if (moved) directory_.bump_generation();
}

// ================================================================ send

bool AdaptiveRing::producer_registered(uint64_t producer) const noexcept {
  if (producer >= kMaxProducerIds) return false;
  // A private ring's directory knows only this process's claims; its owner
  // (the locale ring) checks the id against its shared directory instead.
  if (locale_ == RingLocale::Anon) return true;
  // Acquire: an id claimed by another process is seen with its lanes.
  const uint64_t bits = shared_word(directory_.header()->producer_bits[producer / 64]).load(std::memory_order_acquire);
  return ((bits >> (producer % 64)) & 1) != 0;
}

namespace {

uint64_t this_process() noexcept { return static_cast<uint64_t>(static_cast<uint32_t>(platform::own_process_id())); }

}  // namespace

bool AdaptiveRing::producer_held_here(uint64_t producer) const noexcept {
  // Claimed (its bit, as producer_registered reads it), and by this
  // process: its holder word, stored after the bit is set and moved off
  // before it is cleared, compared with this process's id.
  return producer_registered(producer) &&
         (locale_ == RingLocale::Anon ||
          shared_word(directory_.header()->producer_pids[producer]).load(std::memory_order_acquire) == this_process());
}

bool AdaptiveRing::consumer_held_elsewhere(uint64_t consumer) const noexcept {
  if (consumer >= kMaxConsumerSlots || locale_ == RingLocale::Anon) return false;
  const uint64_t holder = shared_word(directory_.header()->consumer_pids[consumer]).load(std::memory_order_acquire);
  return holder != this_process() && holder != 0 && holder != kReleasedPid;
}

SpscRing* AdaptiveRing::sending_ring(RingShape s, uint64_t producer) noexcept {
  // Receivers read the Spsc backing, then each producer's two lanes, then
  // the cell ring, and a producer's items lie in them in that order. Only
  // this producer pushes into its lanes, so a lane it finds empty stays
  // empty until it pushes again: it sends into the Spsc backing only while
  // both its lanes are empty, and into a lane whatever the Spsc backing
  // holds (the backing is every producer's; read first, it holds only older
  // items of this one). It sends into one lane only while the other is
  // empty, so its items are in one lane at a time whatever shapes the
  // handles pass through (Spsc, Mpsc, Spsc as producers come and go; Mpmc,
  // Mpsc, Mpmc as consumers do).
  SpscRing* mpsc = producer < mpsc_index_.count() ? &mpsc_index_.at(producer) : nullptr;
  SpscRing* mpmc = producer < mpmc_index_.count() ? &mpmc_index_.at(producer) : nullptr;
  auto holding = [](SpscRing* lane) { return lane != nullptr && !lane->taken_all(); };
  switch (s) {
    case RingShape::Spsc:
      if (holding(mpsc)) return mpsc;
      if (holding(mpmc)) return mpmc;
      return &spsc_;
    case RingShape::Mpsc: return holding(mpmc) ? mpmc : mpsc;
    case RingShape::Mpmc: return holding(mpsc) ? mpsc : mpmc;
    case RingShape::Vyukov: break;
  }
  return nullptr;
}

Status<AdaptiveRingError> AdaptiveRing::send(uint64_t producer, const uint8_t* data, size_t n) {
  catch_up();
  // An id no process registered has no lane of its own, and one another
  // process holds has its holder's (a forked child's copy names its
  // parent's ids): a send on either would share a lane with another sender
  // and lose items there.
  if (!producer_held_here(producer)) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
  if (ordering_) return send_stamped(producer, data, n);
  const RingShape s = shape();
  bool full = false;
  SpscRing* target = nullptr;
  if (s != RingShape::Vyukov) {
    target = sending_ring(s, producer);
    if (target == nullptr) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
    // The cell ring is read last, and its items are any producer's: a
    // producer leaves it only once it is empty, so that no item of its
    // there is older than one it sends into a backing read before it. An
    // item longer than a cell waits for that (Full).
    if ((walked_shapes() & bit(RingShape::Vyukov)) && vyukov_.pending() != 0) {
      if (n > kSlotSize) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
      target = nullptr;
    }
  }
  if (target == nullptr) {
    const SharedRing::Enqueue r = vyukov_.enqueue(data, n);
    if (r == SharedRing::Enqueue::TooLarge) {
      if (s == RingShape::Vyukov) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
      full = true;
    } else {
      full = r == SharedRing::Enqueue::Full;
    }
  } else {
    const SpscRing::Push r = target->push(data, n);
    if (r == SpscRing::Push::TooLarge) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
    full = r == SpscRing::Push::Full;
  }
  observable_.record(kOpSend, full ? sidecar::kFlagContended : 0);
  if (full) return err(AdaptiveRingError(AdaptiveRingError::Full));
  return ok_unit;
}

// ================================================================ receive

AdaptiveRing::SlotSeen AdaptiveRing::slot_seen(uint16_t slot) const noexcept {
  const bool claimed = directory_.consumer_claimed(slot);
  return SlotSeen{claimed, directory_.consumer_pid(slot)};
}

bool AdaptiveRing::take_over(uint32_t g, uint16_t from, uint16_t q, const SlotSeen& judged) {
  auto word = directory_.lane_owner(g);
  uint64_t w = word.load(kAcquire);
  if (LaneOwner::of(w).owner != from) return false;
  owner_judged.stored();
  if (!word.compare_exchange_strong(w, LaneOwner{q, kNoSlot}.word(), kAcqRel, kAcquire)) return false;
  // A consumer may have claimed `from` since it was judged gone, read the
  // lane as its own before the swap, and be taking an item from it now.
  // Every claim writes the slot's bit or its holder word, then fences
  // before it reads an owner word (claim_seen_before_owners); this fences
  // between the swap and the look below. So a claimer that did not see the
  // swap is seen here, and the lane goes back to it: a lane has one taker
  // at a time, whoever claimed its slot when. A slot that still reads as
  // judged has nobody taking from the lane (a claimer after the look reads
  // the swap), and the lane stays q's. The swap is the fence here.
  platform::full_barrier_after_rmw();
  if (slot_seen(from) != judged) {
    // Only q moves a lane off q while q holds its slot; a handover target
    // set meanwhile stays, for its owner's next pass.
    uint64_t now = word.load(kAcquire);
    while (LaneOwner::of(now).owner == q &&
           !word.compare_exchange_weak(now, LaneOwner{from, LaneOwner::of(now).target}.word(), kAcqRel, kAcquire)) {
    }
    return false;
  }
  directory_.bump_generation();
  return true;
}

AdaptiveRing::Access AdaptiveRing::access(uint32_t g, uint16_t q, uint16_t* live_owner) {
  auto word = directory_.lane_owner(g);
  const LaneOwner o = LaneOwner::of(word.load(kAcquire));
  if (o.owner == q) {
    if (o.target == kNoSlot) return Access::Mine;
    // A rebalance asked this consumer to give the lane to its target.
    uint64_t again = word.load(kAcquire);
    const LaneOwner now = LaneOwner::of(again);
    if (now.owner == q && now.target != kNoSlot &&
        word.compare_exchange_strong(again, LaneOwner{now.target, kNoSlot}.word(), kAcqRel, kAcquire)) {
      directory_.bump_generation();
      return Access::NotMine;
    }
    // The word changed meanwhile: the lane is q's only while it names q alone.
    return word.load(kAcquire) == LaneOwner{q, kNoSlot}.word() ? Access::Mine : Access::NotMine;
  }
  if (o.owner == kNoSlot) {
    uint64_t expected = kUnownedLane;
    return word.compare_exchange_strong(expected, LaneOwner{q, kNoSlot}.word(), kAcqRel, kAcquire)
               ? Access::Mine
               : Access::NotMine;
  }
  if (o.owner >= kMaxConsumerSlots) return Access::NotMine;  // no operation stores such an owner
  if (directory_.consumer_claimed(o.owner)) {
    *live_owner = o.owner;
    return Access::NotMine;
  }
  // The owner's slot was clear: given back, or claimed again meanwhile.
  const SlotSeen seen = slot_seen(o.owner);
  bool take = false;
  if (!seen.claimed) take = seen.pid == kReleasedPid;
  else if (seen.pid != kReleasedPid) take = !owner_alive(seen.pid);
  return take && take_over(g, o.owner, q, seen) ? Access::Mine : Access::NotMine;
}

Result<size_t, AdaptiveRingError> AdaptiveRing::recv(uint64_t consumer, uint8_t* out, size_t out_len, LaneBar* bar) {
  // Another process's consumer: its lanes and its merge lease are its
  // holder's, and a second reader of them would take items twice or lose them.
  if (refuses_consumer(consumer)) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
  catch_up();
  const RingShape c = shape();
  if (ordering_) {
    auto d = recv_ordered(c, consumer, out, out_len, bar);
    if (!d) return err(std::move(d).error());
    return d->len;
  }
  LaneBar own;
  auto answer = walk_shapes(c, consumer, out, out_len, bar != nullptr ? *bar : own, bar != nullptr, true);
  const bool empty = !answer && answer.error().code == AdaptiveRingError::Empty;
  observable_.record(kOpRecv, empty ? sidecar::kFlagEmpty : 0);
  return answer;
}

namespace {

// What a step of a receive answers: the bytes of the item it took, 0 for
// nothing (Empty, go on), or kRefused (PayloadTooLarge). A plain count, so
// that no step's answer is copied through a variant on every call.
constexpr size_t kRefused = ~size_t{0};

Result<size_t, AdaptiveRingError> answer_of(size_t taken) noexcept {
  if (taken == 0) return err(AdaptiveRingError(AdaptiveRingError::Empty));
  if (taken == kRefused) return err(AdaptiveRingError(AdaptiveRingError::PayloadTooLarge));
  return taken;
}

}  // namespace

Result<size_t, AdaptiveRingError> AdaptiveRing::walk_shapes(RingShape c, uint64_t consumer, uint8_t* out,
                                                            size_t out_len, LaneBar& bar, bool record, bool cells) {
  // Every backing walked, in the one order each producer's items lie in
  // them whatever shape any handle sends into now (sending_ring): the Spsc
  // backing, the two lane shapes in one pass over the lanes (producer k's
  // two lanes have one owner, and k sends into one of them at a time), the
  // cell ring. A shape left and entered again with items in it changes
  // nothing: the order is the backings', not the order they were walked in.
  const uint8_t walked = walked_shapes() | bit(c);
  const uint8_t shapes = walked & ~bit(RingShape::Vyukov);
  const bool cell_shape = cells && (walked & bit(RingShape::Vyukov)) != 0;
  Noted noted;
  size_t taken = 0;
  if (walked & bit(RingShape::Spsc)) taken = recv_spsc(consumer, out, out_len, bar, noted);
  if (!taken) spsc_passed.stored();
  // The cell ring, read last, only while no lane holds items this consumer
  // could not take.
  bool refused = false;
  if (!taken && (shapes & kLaneShapes)) {
    if (consumer < kMaxConsumerSlots) {
      taken = recv_lanes(shapes, c, consumer, out, out_len, bar, record || cell_shape, noted);
    } else {
      // An id with no cursor in the lane shapes is refused there; it may
      // still take the cell ring's items while no lane holds any.
      refused = true;
      for (RingShape k : {RingShape::Mpsc, RingShape::Mpmc})
        if ((shapes & bit(k)) && !shape_is_empty(k)) return answer_of(kRefused);
    }
  }
  if (!taken && cell_shape) taken = recv_cells(out, out_len, bar, record);
  if (!taken && refused) taken = kRefused;
  if (!taken) taken = after_fruitless_pass(shapes, c, consumer, out, out_len, bar, noted);
  return answer_of(taken);
}

Result<size_t, AdaptiveRingError> AdaptiveRing::recv_from_shape(RingShape shape, uint64_t consumer, uint8_t* out,
                                                                size_t out_len, LaneBar* bar) {
  LaneBar own;
  LaneBar& passed_by = bar != nullptr ? *bar : own;
  Noted noted;
  size_t taken = 0;
  uint8_t lanes = 0;
  switch (shape) {
    case RingShape::Spsc: taken = recv_spsc(consumer, out, out_len, passed_by, noted); break;
    case RingShape::Mpsc:
    case RingShape::Mpmc:
      lanes = bit(shape);
      taken = recv_lanes(lanes, shape, consumer, out, out_len, passed_by, bar != nullptr, noted);
      break;
    case RingShape::Vyukov: return answer_of(recv_cells(out, out_len, passed_by, bar != nullptr));
  }
  if (!taken) taken = after_fruitless_pass(lanes, shape, consumer, out, out_len, passed_by, noted);
  return answer_of(taken);
}

size_t AdaptiveRing::recv_cells(uint8_t* out, size_t out_len, LaneBar& bar, bool record) {
  // Any producer's items: not while older items of some producer wait
  // elsewhere for this consumer.
  if (bar.any()) {
    if (record && vyukov_.pending() != 0) bar.add_all();
    return 0;
  }
  switch (vyukov_.dequeue(out, out_len)) {
    case SharedRing::Dequeue::Taken: return SharedRing::kPayloadSize;
    case SharedRing::Dequeue::Empty: return 0;
    case SharedRing::Dequeue::ShortBuffer: break;
  }
  return kRefused;
}

size_t AdaptiveRing::recv_spsc(uint64_t consumer, uint8_t* out, size_t out_len, LaneBar& bar, Noted& noted) {
  // Lane 0's owner drains it, and no one while older items of some producer
  // lie elsewhere for this consumer. (The common case, lane 0 this
  // consumer's alone, without the call.)
  uint16_t live = kNoSlot;
  const auto q = static_cast<uint16_t>(consumer);
  if (bar.any() || consumer >= kMaxConsumerSlots ||
      (directory_.lane_owner(0).load(kAcquire) != LaneOwner{q, kNoSlot}.word() && access(0, q, &live) != Access::Mine)) {
    if (spsc_.pending() != 0) {
      // Its items are any producer's: a consumer that cannot take them
      // takes no lane's item meanwhile.
      bar.add_all();
      if (live != kNoSlot && noted.owner == kNoSlot) noted = Noted{0, live, true};
    }
    return 0;
  }
  if (out_len < kSlotSize) return kRefused;
  return spsc_.pop(out) ? kSlotSize : 0;
}

AdaptiveRing::LaneShapes AdaptiveRing::lane_shapes(uint8_t shapes, RingShape c) const noexcept {
  // The one other than the current shape first (the shape left), then the
  // current one; each lane index's count read once for the pass.
  LaneShapes v;
  const RingShape order[2] = {c == RingShape::Mpsc ? RingShape::Mpmc : RingShape::Mpsc,
                              c == RingShape::Mpsc ? RingShape::Mpsc : RingShape::Mpmc};
  size_t n = 0;
  for (RingShape s : order) {
    if (!(shapes & bit(s))) continue;
    const LaneIndex& index = s == RingShape::Mpsc ? mpsc_index_ : mpmc_index_;
    v.index[v.shapes] = &index;
    v.count[v.shapes] = index.count();
    n = std::max(n, v.count[v.shapes]);
    ++v.shapes;
  }
  v.n = static_cast<uint32_t>(std::min<size_t>(n, kMaxLanes));
  return v;
}

bool AdaptiveRing::LaneShapes::holds_items(uint32_t g) const noexcept {
  for (size_t i = 0; i < shapes; ++i)
    if (g < count[i] && index[i]->at(g).pending() != 0) return true;
  return false;
}

SpscRing* AdaptiveRing::LaneShapes::ready(uint32_t g) const noexcept {
  for (size_t i = 0; i < shapes; ++i) {
    if (g >= count[i]) continue;
    SpscRing& lane = index[i]->at(g);
    if (lane.poppable(1) != 0) return &lane;
  }
  return nullptr;
}

size_t AdaptiveRing::read_lane(const LaneShapes& v, uint32_t g, uint8_t shapes, uint64_t consumer, uint8_t* out,
                               size_t out_len, LaneBar& bar, Noted& noted) {
  SpscRing* lane = v.ready(g);
  if (lane == nullptr) return 0;
  // The producer sent into the Spsc backing only while its lanes were
  // empty, so an item of its there is older than this one. The walk found
  // the backing empty before it looked here; an item pushed since, before
  // this one (which the look at the lane has made visible), would be read
  // after it: read the backing again now, as the walk would.
  if ((shapes & bit(RingShape::Spsc)) && spsc_.pending() != 0) return recv_spsc(consumer, out, out_len, bar, noted);
  lane_ready.stored();
  // Ready, and only this consumer takes from the lane. Still, nothing is
  // answered that was not copied out: `out` holds no item unless the pop
  // took one.
  if (!lane->pop(out)) return 0;
  // The next pass starts after this lane: producers are served in turn.
  cursors_[consumer].next.store(g + 1 == v.n ? 0 : g + 1, kRelaxed);
  return kSlotSize;
}

size_t AdaptiveRing::recv_lanes(uint8_t shapes, RingShape c, uint64_t consumer, uint8_t* out, size_t out_len,
                                LaneBar& bar, bool record, Noted& noted) {
  if (consumer >= kMaxConsumerSlots) return kRefused;
  const LaneShapes v = lane_shapes(shapes, c);
  if (v.n == 0) return 0;
  if (out_len < kSlotSize) return kRefused;
  const auto q = static_cast<uint16_t>(consumer);
  const uint64_t alone = LaneOwner{q, kNoSlot}.word();
  const bool barring = bar.any();
  const uint32_t start = static_cast<uint32_t>(cursors_[q].next.load(kRelaxed) % v.n);
  for (uint32_t i = 0, g = start; i < v.n; ++i, g = g + 1 == v.n ? 0 : g + 1) {
    if (barring && bar.barred(g)) continue;
    // The common case, q's alone, without the call.
    uint16_t live = kNoSlot;
    if (directory_.lane_owner(g).load(kAcquire) == alone || access(g, q, &live) == Access::Mine) {
      if (const size_t taken = read_lane(v, g, shapes, consumer, out, out_len, bar, noted)) return taken;
      continue;
    }
    if (!record && (live == kNoSlot || noted.owner != kNoSlot)) continue;
    if (!v.holds_items(g)) continue;
    if (record) bar.add(g);
    if (live != kNoSlot && noted.owner == kNoSlot) noted = Noted{g, live, false};
  }
  return 0;
}

size_t AdaptiveRing::after_fruitless_pass(uint8_t shapes, RingShape c, uint64_t consumer, uint8_t* out,
                                          size_t out_len, LaneBar& bar, const Noted& noted) {
  if (noted.owner == kNoSlot) return 0;
  const auto q = static_cast<uint16_t>(consumer);  // noted only for consumers below 256
  ConsumerCursor& cursor = cursors_[q];
  const uint64_t before = cursor.fruitless.fetch_add(1, kRelaxed);
  if ((before & kEveryFruitlessPass) != kEveryFruitlessPass) return 0;
  const LaneShapes v = lane_shapes(shapes, c);
  const uint16_t o = noted.owner;
  if (ring_debug_enabled()) {
    std::string owners = "[";
    const uint32_t count = directory_.lane_count();
    for (uint32_t i = 0; i < count; ++i) {
      if (i) owners += ", ";
      owners += "(" + std::to_string(i) + ", " + std::to_string(directory_.lane_owner(i).load(kAcquire) & 0xFFFFFFFF) + ")";
    }
    owners += "]";
    const RingShape now = shape();
    ring_debug("consumer " + std::to_string(q) + " scanned " + std::to_string(v.n) +
               " ring(s) and found nothing while another owner holds items; shape " +
               std::string(ring_shape_name(now)) + " also walking " + shapes_list(walked_shapes(), now) +
               "; ownership " + owners);
  }
  // Given back (a release that has not cleared the bit yet, or never will:
  // its process was killed between), or claimed by a process that is gone.
  const SlotSeen seen = slot_seen(o);
  bool take = false;
  if (seen.pid == kReleasedPid) take = true;
  else if (!seen.claimed) take = false;
  else take = !owner_alive(seen.pid);
  if (!take || !take_over(noted.lane, o, q, seen)) return 0;
  if (!noted.spsc) {
    if (out_len < kSlotSize) return kRefused;
    Noted again;
    return read_lane(v, noted.lane, shapes, consumer, out, out_len, bar, again);
  }
  if (out_len < kSlotSize) return kRefused;
  return spsc_.pop(out) ? kSlotSize : 0;
}

// ================================================================ readings

uint64_t AdaptiveRing::shape_len(RingShape shape) const {
  switch (shape) {
    case RingShape::Spsc: return spsc_.pending();
    case RingShape::Mpsc:
    case RingShape::Mpmc: {
      // The guard is named: it must outlive the loop, or a writer that
      // replaces the list could free it under the reads.
      auto lanes = (shape == RingShape::Mpsc ? mpsc_lanes_ : mpmc_lanes_).borrow();
      uint64_t sum = 0;
      for (const auto& lane : lanes->lanes) sum += lane->pending();
      return sum;
    }
    case RingShape::Vyukov: return vyukov_.pending();
  }
  return 0;
}

bool AdaptiveRing::shape_is_empty(RingShape shape) const { return shape_len(shape) == 0; }

uint64_t AdaptiveRing::approx_len() const {
  const RingShape c = shape();
  const uint8_t walked = walked_shapes();
  uint64_t sum = 0;
  for (uint8_t k = 0; k < kRingShapeCount; ++k)
    if ((walked & (1u << k)) && k != static_cast<uint8_t>(c)) sum += shape_len(static_cast<RingShape>(k));
  return sum + shape_len(c);
}

bool AdaptiveRing::is_empty() const {
  const RingShape c = shape();
  const uint8_t walked = walked_shapes();
  for (uint8_t k = 0; k < kRingShapeCount; ++k)
    if ((walked & (1u << k)) && k != static_cast<uint8_t>(c) && !shape_is_empty(static_cast<RingShape>(k)))
      return false;
  return shape_is_empty(shape());
}

uint64_t AdaptiveRing::capacity() const {
  switch (shape()) {
    case RingShape::Spsc: return spsc_.capacity();
    case RingShape::Mpsc:
    case RingShape::Mpmc: {
      auto lanes = (shape() == RingShape::Mpsc ? mpsc_lanes_ : mpmc_lanes_).borrow();
      return lanes->lanes.empty() ? 0 : lanes->lanes.front()->capacity();
    }
    case RingShape::Vyukov: return vyukov_.capacity();
  }
  return 0;
}

uint64_t AdaptiveRing::total_capacity() const {
  const RingShape s = shape();
  if (s == RingShape::Spsc) return spsc_.capacity();
  if (s == RingShape::Vyukov) return vyukov_.capacity();
  auto lanes = (s == RingShape::Mpsc ? mpsc_lanes_ : mpmc_lanes_).borrow();
  uint64_t sum = 0;
  for (const auto& lane : lanes->lanes) sum += lane->capacity();
  return sum;
}

}  // namespace qz

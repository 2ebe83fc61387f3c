/*
 * Joins a directory of versioned trees, one epoch table and a claims file into a single map.
 * Opening goes lane 0, the epoch table, the other lanes, then the claims file, and each tree is
 * handed the same table. A writer first takes a lane's claim slot and then passes that lane's
 * index to insert or remove, which write to that tree alone. Reads take no claim: point lookups
 * ask the lanes from 0 upwards and stop at the first answer, while scan_at walks every lane and
 * merges the pages. Failures of the trees, the table and the claims file all come back as
 * LaneError.
 */
#include "shared/epochs/laned_map.h"

#include <cerrno>
#include <queue>
#include <string>
#include <tuple>

#include "platform/machine.h"
#include "shared/btree/tree.h"
#include "shared/services/anchored_path.h"
#include "shared/services/layout.h"
#include "shared/services/look_first.h"
#include "shared/services/tag_registry.h"

namespace qz::epochs {

namespace {

using Error = LaneError;

// The claims file on the region-file road.
struct ClaimsKind {
  using Handle = RegionFile;
  using Error = LaneError;
  static constexpr bool kWarm = false;

  uint64_t lanes = 1;
  std::string_view name;  // the claims file's: no error text names it

  RegionTag tag() const noexcept { return registered_tag(LanedMap::kClaimsTag).region_tag(); }
  // The length follows from the lane count: with 64-byte slots, 4 lanes take 64 + 4 * 64 = 320
  // bytes.
  uint64_t size() const noexcept { return sizeof(LaneClaimsHeader) + lanes * sizeof(holders::HolderSlot); }
  void init(uint8_t* base) const noexcept {
    auto* h = reinterpret_cast<LaneClaimsHeader*>(base);
    // Stored before the tag is released, so that a process whose check sees the tag also sees the
    // lane count.
    shared_word(h->lanes).store(lanes, std::memory_order_relaxed);
    shared_word(h->tag).store(LanedMap::kClaimsTag, std::memory_order_release);
  }
  Result<RegionFile, LaneError> check(RegionFile&& file) const {
    RegionFile rf = std::move(file);
    auto* h = reinterpret_cast<LaneClaimsHeader*>(rf.base());
    if (shared_word(h->tag).load(std::memory_order_acquire) != LanedMap::kClaimsTag ||
        shared_word(h->lanes).load(std::memory_order_relaxed) != lanes)
      return err(LaneError(LaneError::ClaimsLayout));
    return rf;
  }
  LaneError from_io_failure(const IoFailure& f) const {
    // A wrong size means another lane count, since nothing else enters the length: a claims file
    // for 4 lanes has 320 bytes where 8 lanes need 576. It is therefore reported as the same
    // layout error that check gives.
    if (f.is_size_mismatch()) return LaneError(LaneError::ClaimsLayout);
    return LaneError::io(f.without_path(name).display());
  }
};

std::string lane_path(std::string_view directory, uint64_t i) {
  return std::string(directory) + "/lane" + std::to_string(i) + ".bin";
}

std::string sibling(std::string_view directory, const char* name) { return std::string(directory) + "/" + name; }

// mkdir -p: every missing component, mode 0777 before the umask.
Status<LaneError> make_directories(std::string_view directory) {
  std::string path(directory);
  // Starts at 1 so that the leading separator of an absolute path does not end an empty prefix.
  // "a/b" makes "a", then "a/b"; "/x/y" makes "/x", then "/x/y".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (prefix.empty() || prefix == "/") continue;
    const int e = platform::make_directory(prefix.c_str(), 0777);
    // An existing name is accepted, which lets two processes make the same path at once. A regular
    // file by that name passes here as well; opening a file beneath it then fails.
    if (e != 0 && e != EEXIST) return err(LaneError::io(IoFailure::os(e).display()));
  }
  return ok_unit;
}

// A symbolic link at the map's own name: its folder is never reached
// through one (FilesystemLoop), as no name made from a path is opened
// through a link. A path that ends in separators, or in "/.", names what
// it names without them: "link/." is the link's folder reached through it.
std::optional<Error> link_at(std::string_view directory) {
  directory = without_trailing_separators(directory);
  const auto link = platform::is_symbolic_link(std::string(directory).c_str());
  // A failed test counts as no link, so a folder that does not exist yet goes through and is made
  // later.
  if (!link.ok() || !link.value) return std::nullopt;
  VersionedMapError e(VersionedMapError::Code::IoError);
  e.kind = IoErrorKind::FilesystemLoop;
  return Error(e);
}

// The map's folder named in the folder that holds it as the path names
// that now, however a chdir in another thread changes it meanwhile
// (anchored_path.h): every lane, the table and the claims in one folder.
// For a maker, a missing folder above the map's is made first, so that
// the one it is made in is kept too.
AnchoredPath anchored_directory(std::string_view directory, bool make_above) {
  AnchoredPath anchored = AnchoredPath::resolve(directory);
  if (anchored.kept() || !make_above) return anchored;
  const size_t slash = without_trailing_separators(directory).rfind('/');
  // A bare name such as "map" lies in the current directory and "/map" in the root, so there is
  // nothing above either of them to make.
  if (slash == std::string_view::npos || slash == 0) return anchored;
  // The failure is not reported from here. create_or_attach calls make_directories again on the
  // map's own path, and that call returns its error.
  if (!make_directories(directory.substr(0, slash))) return anchored;
  return AnchoredPath::resolve(directory);
}

}  // namespace

// ---------------------------------------------------------------- opening

std::optional<Refusal> LanedMap::refuse(uint64_t lanes, uint64_t nodes_per_lane, uint64_t max_pins) {
  // create_or_attach makes none of these tests itself and relies on them having been made. With
  // zero lanes, for one, its loop would never reach lane 0's step, where the epoch table is made,
  // and epochs_ would stay null.
  if (lanes == 0) return Refusal::value("a laned map has at least one lane");
  if (nodes_per_lane == 0) return Refusal::value("a lane holds at least one entry");
  if (max_pins == 0) return Refusal::value("at least one reader must be able to pin");
  if (lanes > kMaxLanes) return Refusal::value("a laned map has at most 4096 lanes");
  return btree::refuse_capacity(nodes_per_lane);
}

LanedMap::LanedMap(std::vector<VersionedTree>&& lanes, std::shared_ptr<Epochs> epochs, RegionFile&& claims) noexcept
    : lanes_(std::move(lanes)), epochs_(std::move(epochs)), claims_file_(std::move(claims)) {
  // Built in the body because it points into the mapping that claims_file_ now owns. The count
  // comes from the member lanes_, as the parameter `lanes` has already been moved from.
  claims_ = holders::HolderSlots(reinterpret_cast<holders::HolderSlot*>(claims_file_.base() + sizeof(LaneClaimsHeader)),
                                 lanes_.size());
}

namespace {

// The lane files, the epoch table and the claims file that stand in
// `directory`, looked at before anything is made (services/look_first.h):
// each must be what `open` takes there.
std::optional<Error> names_refused(std::string_view directory, uint64_t lanes, uint64_t nodes_per_lane,
                                   uint64_t max_pins, uint64_t bound_ns) {
  for (uint64_t i = 0; i < lanes; ++i) {
    const std::string lane = lane_path(directory, i);
    // No epoch table is passed: each lane is looked at by itself, before the map has a table to
    // share.
    auto open_lane = [&] { return VersionedTree::open(lane, nodes_per_lane, std::shared_ptr<Epochs>(), bound_ns); };
    if (auto refused = refusal_at(lane, open_lane)) return Error(*refused);
  }
  const std::string table = sibling(directory, "shared.epochs");
  if (auto refused = refusal_at(table, [&] { return Epochs::open(table, max_pins, bound_ns); }))
    return Error(VersionedMapError(*refused));
  const std::string claims = sibling(directory, "lanes.claims");
  if (auto refused = refusal_at(claims, [&] { return qz::attach_only(claims, ClaimsKind{lanes, claims}); }))
    return *refused;
  return std::nullopt;
}

}  // namespace

Result<LanedMap, Error> LanedMap::create_or_attach(std::string_view given, uint64_t lanes,
                                                   uint64_t nodes_per_lane, uint64_t max_pins, uint64_t bound_ns) {
  const AnchoredPath anchored = anchored_directory(given, true);
  const std::string_view directory = anchored.path();
  // Tested on the anchored path, the one that each file name below is built from, and before
  // anything is opened through it.
  if (auto link = link_at(directory)) return err(*link);
  // Comes before make_directories, so a refusal leaves no new map folder or file behind. Folders
  // above the map's may already have been made while the path was anchored.
  if (auto refused = names_refused(directory, lanes, nodes_per_lane, max_pins, bound_ns)) return err(*refused);
  if (auto made = make_directories(directory); !made) return err(made.error());
  std::vector<VersionedTree> trees;
  std::shared_ptr<Epochs> epochs;
  for (uint64_t i = 0; i < lanes; ++i) {
    // Lane 0's step makes the shared epoch table after its tree; the later
    // lanes share it.
    const std::string lane = lane_path(directory, i);
    auto tree = looked_at_again(lane, VersionedTree::create_or_attach(lane, nodes_per_lane, epochs, bound_ns),
                                [&] { return VersionedTree::open(lane, nodes_per_lane, epochs, bound_ns); });
    if (!tree) {
      VersionedMapError e = tree.error();
      // A lane file shorter than this geometry is one of another geometry.
      if (e.code == VersionedMapError::Code::IoError && e.kind == IoErrorKind::InvalidData)
        e = VersionedMapError(VersionedMapError::LayoutMismatch);
      return err(Error(e));
    }
    trees.push_back(std::move(tree).value());
    if (i == 0) {
      const std::string name = sibling(directory, "shared.epochs");
      auto table = looked_at_again(name, Epochs::create_or_attach(name, max_pins, bound_ns),
                                   [&] { return Epochs::open(name, max_pins, bound_ns); });
      if (!table) return err(Error(VersionedMapError(table.error())));
      epochs = std::make_shared<Epochs>(std::move(table).value());
      // Lane 0 was made while `epochs` was still null, so it is given the table afterwards.
      // Without this its tree would not share the table that the other lanes receive when they are
      // opened and that pin uses.
      trees.back().share_epochs(epochs);
    }
  }
  const std::string claims_name = sibling(directory, "lanes.claims");
  auto claims = looked_at_again(claims_name, qz::create_or_attach(claims_name, ClaimsKind{lanes, claims_name}),
                                [&] { return qz::attach_only(claims_name, ClaimsKind{lanes, claims_name}); });
  if (!claims) return err(claims.error());
  return LanedMap(std::move(trees), std::move(epochs), std::move(claims).value());
}

Result<LanedMap, Error> LanedMap::open(std::string_view given, uint64_t lanes, uint64_t nodes_per_lane,
                                       uint64_t max_pins, uint64_t bound_ns) {
  // A map of more lanes than this is refused when it is made, so such a count cannot match a
  // claims file. The test also bounds the loop below before a file is touched.
  if (lanes > kMaxLanes) return err(Error(Error::ClaimsLayout));
  // False, because open makes nothing: a missing folder above the map's stays missing and the
  // opening fails.
  const AnchoredPath anchored = anchored_directory(given, false);
  const std::string_view directory = anchored.path();
  if (auto link = link_at(directory)) return err(*link);
  std::vector<VersionedTree> trees;
  std::shared_ptr<Epochs> epochs;
  for (uint64_t i = 0; i < lanes; ++i) {
    auto tree = VersionedTree::open(lane_path(directory, i), nodes_per_lane, epochs, bound_ns);
    if (!tree) return err(Error(tree.error()));
    trees.push_back(std::move(tree).value());
    if (i == 0) {
      auto table = Epochs::open(sibling(directory, "shared.epochs"), max_pins, bound_ns);
      if (!table) return err(Error(VersionedMapError(table.error())));
      // Shared ownership keeps the table alive as long as a tree or the map still uses it.
      epochs = std::make_shared<Epochs>(std::move(table).value());
      trees.back().share_epochs(epochs);
    }
  }
  const std::string claims_name = sibling(directory, "lanes.claims");
  auto claims = qz::attach_only(claims_name, ClaimsKind{lanes, claims_name});
  if (!claims) return err(claims.error());
  return LanedMap(std::move(trees), std::move(epochs), std::move(claims).value());
}

uint64_t LanedMap::entries() const noexcept {
  uint64_t n = 0;
  // The lanes are counted one after another, so with writers at work the sum need not match the
  // map at one moment.
  for (const auto& t : lanes_) n += t.entries();
  return n;
}

Status<Error> LanedMap::flush() const noexcept {
  for (const auto& t : lanes_) {
    // Stops at the first lane that fails; the lanes after it have not been flushed. The call goes
    // to the trees alone, not to the epoch table or the claims file held here.
    if (auto done = t.flush(); !done) return err(Error(done.error()));
  }
  return ok_unit;
}

// ---------------------------------------------------------------- claims

bool LanedMap::claim_slot(uint64_t lane) noexcept {
  // A window of one slot over this lane's place in the file, so that the claim can take this slot
  // and no other. The index is not tested here: both callers pass one that came from walking
  // lanes_.
  const holders::HolderSlots one(reinterpret_cast<holders::HolderSlot*>(claims_file_.base() + sizeof(LaneClaimsHeader)) +
                                     lane,
                                 1);
  if (!one.claim(EpochsMark{})) return false;
  // Claiming takes two steps: the claim first leaves the claimer's mark, and this store turns it
  // into the held state. Index 0 is the lane itself, as the window begins there.
  one.set(0, kHeld);
  return true;
}

Result<uint64_t, Error> LanedMap::claim_lane() noexcept {
  // A writer that loses the race for one lane goes on to the next, so two writers scanning
  // together end up with different lanes. There is a single pass: a lane released behind the scan
  // is not seen, and the caller has to ask again.
  for (uint64_t i = 0; i < lanes_.size(); ++i)
    if (claim_slot(i)) return i;
  return err(Error(Error::NoFreeLane));
}

Result<uint64_t, Error> LanedMap::claim_lane_for(uint64_t key, WaitHost* host) {
  // The lookup comes before the claim, so the lane's previous holder may still remove the key in
  // between. Success means that the lane is held, not that the key is still there; a remove that
  // then finds the key nowhere returns nothing.
  auto lane = lane_of(key, host);
  if (!lane) return err(lane.error());
  if (!lane.value()) return err(Error(Error::KeyAbsent));
  if (!claim_slot(*lane.value())) return err(Error::held(*lane.value()));
  return *lane.value();
}

void LanedMap::release_lane(uint64_t lane) noexcept {
  // An index past the lanes is ignored rather than used to reach beyond the slots.
  if (claims_.in_range(lane)) claims_.release_marked(lane, EpochsMark::releasing());
}

uint64_t LanedMap::reap_dead_claims() noexcept { return claims_.reap(EpochsMark{}); }

// ---------------------------------------------------------------- writes

Result<std::optional<uint64_t>, Error> LanedMap::insert(uint64_t lane, uint64_t key, uint64_t value,
                                                        std::optional<uint64_t> born, WaitHost* host) {
  // Neither the index nor the claim is tested here: the caller passes a lane below lanes() that it
  // holds. Other lanes are not searched for the key either, so a key already current elsewhere
  // becomes current in both.
  auto done = born ? lanes_[lane].insert(key, value, *born, host) : lanes_[lane].insert_next(key, value, host);
  if (!done) return err(Error(done.error()));
  return done.value();
}

Result<std::optional<uint64_t>, Error> LanedMap::remove(uint64_t lane, uint64_t key, std::optional<uint64_t> died,
                                                        WaitHost* host) {
  auto marked = died ? lanes_[lane].remove_at(key, *died, host) : lanes_[lane].remove(key, host);
  if (!marked) return err(Error(marked.error()));
  // The usual case ends here, having touched one tree. The other lanes are searched only when this
  // one marked nothing.
  if (marked.value()) return marked.value();
  auto owner = lane_of(key, host);
  if (!owner) return err(owner.error());
  // Tells a key that lives elsewhere from one that is absent. Removing through lane 0 a key that
  // is current in lane 2 gives WrongLane with 2; a key found nowhere, or found in this very lane,
  // gives nothing.
  if (owner.value() && *owner.value() != lane) return err(Error::wrong_lane(*owner.value()));
  return std::optional<uint64_t>();
}

// ---------------------------------------------------------------- reads

Result<std::optional<uint64_t>, Error> LanedMap::lane_of(uint64_t key, WaitHost* host) const {
  // The order settles which lane owns a key that is current in several: with copies in lanes 1 and
  // 3 the answer is 1. An error ends the search, since going on could name a higher lane while a
  // lower one was never read.
  for (uint64_t i = 0; i < lanes_.size(); ++i) {
    auto v = lanes_[i].get(key, host);
    if (!v) return err(Error(v.error()));
    if (v.value()) return std::optional<uint64_t>(i);
  }
  return std::optional<uint64_t>();
}

Result<std::optional<uint64_t>, Error> LanedMap::get(uint64_t key, WaitHost* host) const {
  // Same order as lane_of, so the value comes from the lane that lane_of would name if nothing
  // changes between the two calls.
  for (const auto& t : lanes_) {
    auto v = t.get(key, host);
    if (!v) return err(Error(v.error()));
    if (v.value()) return v.value();
  }
  return std::optional<uint64_t>();
}

Result<std::optional<uint64_t>, Error> LanedMap::get_at(uint64_t key, uint64_t epoch, WaitHost* host) const {
  // The lane that answers for an old epoch need not be the key's lane now. A key removed from lane
  // 0 at epoch 5 and inserted into lane 2 at epoch 9 is found in lane 0 for epoch 3 and in lane 2
  // for epoch 10.
  for (const auto& t : lanes_) {
    auto v = t.get_at(key, epoch, host);
    if (!v) return err(Error(v.error()));
    if (v.value()) return v.value();
  }
  return std::optional<uint64_t>();
}

Result<ScanPage, Error> LanedMap::scan_at(std::optional<uint64_t> low, std::optional<uint64_t> high, uint64_t limit,
                                          uint64_t epoch, WaitHost* host) const {
  // The pages are all kept until the last lane is walked, because the cut is not known before
  // then.
  std::vector<ScanPage> pages;
  pages.reserve(lanes_.size());
  ScanPage out;
  for (const auto& t : lanes_) {
    auto page = t.scan_at(low, high, limit, epoch, host);
    if (!page) return err(Error(page.error()));
    // A lane with no last key does not limit the page. With a limit of 3, if lane 0 walks 1, 4, 9
    // and lane 1 walks 2, 3, 5, the cut is 5: the page holds 1, 2, 3, 4, 5, and 9 is left for a
    // later page, as lane 1 may still hold keys between 5 and 9. The limit is per lane, so the
    // merged page can hold more than `limit` entries.
    if (page.value().last && (!out.last || *page.value().last < *out.last)) out.last = page.value().last;
    pages.push_back(std::move(page).value());
  }
  // Every lane walked at least as far as the smallest last key: the pairs at
  // or below it are all the visible entries of the range up to it.
  // Merged through a min-heap of the lanes' heads on (key, lane).
  using Head = std::tuple<uint64_t, size_t, size_t>;  // key, lane, position
  // std::greater puts the smallest head on top, where the default order would give the largest.
  // Each lane has at most one head in the heap, and a key present in two lanes comes out twice,
  // the lower lane first.
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (size_t lane = 0; lane < pages.size(); ++lane)
    if (!pages[lane].entries.empty()) heads.emplace(pages[lane].entries[0].first, lane, 0);
  while (!heads.empty()) {
    const auto [key, lane, at] = heads.top();
    heads.pop();
    // No successor is pushed, which drops the rest of this lane. Its entries are in key order, so
    // those after this one lie past the cut too.
    if (out.last && key > *out.last) continue;
    out.entries.push_back(pages[lane].entries[at]);
    if (at + 1 < pages[lane].entries.size()) heads.emplace(pages[lane].entries[at + 1].first, lane, at + 1);
  }
  return out;
}

// ---------------------------------------------------------------- pins and upkeep

Result<EpochSlot, Error> LanedMap::pin(WaitHost* host) {
  // The lanes share this table, so one pin serves reads across the whole map, and one epoch can be
  // used for a scan of every lane.
  auto p = epochs_->pin(host);
  if (!p) return err(Error(VersionedMapError(p.error())));
  return p.value();
}

Result<uint64_t, Error> LanedMap::sweep(WaitHost* host) {
  uint64_t total = 0;
  for (auto& t : lanes_) {
    auto swept = t.sweep(host);
    if (swept) {
      // A lane that reports Full is passed over and adds nothing to the total, so that it does not
      // keep the lanes after it from being swept. Another error ends the sweep; what earlier lanes
      // did stays done, though their count is not returned.
      total += swept.value();
    } else if (swept.error().code != VersionedMapError::Code::Full) {
      return err(Error(swept.error()));
    }
  }
  return total;
}

Result<uint64_t, Error> LanedMap::void_epoch(uint64_t epoch, WaitHost* host) {
  uint64_t total = 0;
  for (auto& t : lanes_) {
    auto touched = t.void_epoch(epoch, host);
    // Full is not passed over here as it is in sweep: a count comes back only when every lane has
    // been gone through. After an error the lanes before the failing one have already been voided.
    if (!touched) return err(Error(touched.error()));
    total += touched.value();
  }
  return total;
}

}  // namespace qz::epochs

namespace qz {

std::string LaneError::message() const {
  // The code decides which other field is read: `lane` for LaneHeld and WrongLane, `map` for Lane,
  // `text` for Claims. The switch has no default, so a compiler can warn when a new code lacks its
  // text.
  switch (code) {
    case Code::NoFreeLane: return "every lane is held by another writer";
    case Code::LaneHeld: return "lane " + std::to_string(lane) + " is held by another writer";
    case Code::KeyAbsent: return "no lane holds this key";
    case Code::WrongLane:
      return "this key belongs to lane " + std::to_string(lane) + " and must be written through that lane";
    case Code::ClaimsLayout: return "the claims file was laid out for a different lane count";
    case Code::Lane: return "lane: " + epochs::versioned_map_display(map);
    case Code::Claims: return "claims file: " + text;
  }
  // Reached only by a value outside the cases above, which then gives an empty text.
  return {};
}

}  // namespace qz

#include "shared/capacity_ring/ring_files.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/fifo.h"
#include "platform/file_locks.h"
#include "platform/file_reads.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/capacity_ring/capacity_ring.h"
#include "shared/services/anchored_path.h"
#include "shared/services/last_holder.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

constexpr std::string_view kStaging = ".staging.";
constexpr std::string_view kMarker = ".building";

bool digits(std::string_view s) noexcept {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes a decimal number off the front of `s`.
std::optional<uint64_t> take_number(std::string_view& s) noexcept {
  uint64_t v = 0;
  const auto [stop, failed] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (failed != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(stop - s.data()));
  return v;
}

bool take(std::string_view& s, std::string_view prefix) noexcept {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

constexpr RegionTag kSpscTag = registered_tag(SpscRing::kTag).region_tag();

// The tag of a backing's file, by its part after the base; none for a part
// no backing of a capacity ring has (it has no frames region).
std::optional<RegionTag> part_tag(std::string_view part, bool& peers) noexcept {
  peers = part == ".peers.bin";
  if (peers) return registered_tag(PeerDirectory::kTag).region_tag();
  if (part == ".spsc.bin") return kSpscTag;
  if (part == ".vyukov.bin") return registered_tag(SharedRing::kTag).region_tag();
  if (part == ".ordering.bin") return registered_tag(OrderingLayer::kTag).region_tag();
  if (!take(part, ".mpsc.") && !take(part, ".mpmc.")) return std::nullopt;
  if (!part.ends_with(".bin") || !digits(part.substr(0, part.size() - 4))) return std::nullopt;
  return kSpscTag;
}

// Takes one of the road's companions off the end of `entry` (its marker, or
// a staging name .staging.{pid}.{n}); false for a name that cannot be one of
// the ring's names at all.
bool take_companion(std::string_view& entry, RingFile::Kind& kind) noexcept {
  kind = RingFile::Kind::File;
  if (entry.ends_with(kMarker)) {
    entry.remove_suffix(kMarker.size());
    kind = RingFile::Kind::Marker;
    return true;
  }
  if (const size_t at = entry.rfind(kStaging); at != std::string_view::npos) {
    const std::string_view tail = entry.substr(at + kStaging.size());
    const size_t dot = tail.find('.');
    if (dot == std::string_view::npos || !digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1))) return false;
    entry = entry.substr(0, at);
    kind = RingFile::Kind::Staging;
  }
  return true;
}

// `entry`, a name in the ring's folder, as one of the candidates `names`
// admits of the ring named `ring` there.
std::optional<RingFile> candidate(std::string_view entry, std::string_view ring, const RingNames& names) {
  if (!take(entry, ring)) return std::nullopt;
  RingFile f;
  if (take(entry, ".cap.gen.bin")) {
    if (!take_companion(entry, f.kind) || !entry.empty()) return std::nullopt;
    f.record = true;
    f.tag = registered_tag(GenerationRecord::kTag).region_tag();
    return f;
  }
  if (!take(entry, ".cap_")) return std::nullopt;
  const auto capacity = take_number(entry);
  if (!capacity || !SpscRing::valid_capacity(*capacity)) return std::nullopt;
  if (take(entry, "_g")) {
    const auto generation = take_number(entry);
    if (!generation || *generation >= names.drawn) return std::nullopt;
    f.generation = *generation;
  } else if (names.first_capacity != capacity) {
    return std::nullopt;
  }
  if (!take(entry, ".bin") || !take_companion(entry, f.kind)) return std::nullopt;
  bool peers = false;
  const auto tag = part_tag(entry, peers);
  if (!tag) return std::nullopt;
  f.capacity = *capacity;
  f.tag = *tag;
  f.peers = peers && f.kind == RingFile::Kind::File;
  f.unowned = names.unowned;
  return f;
}

// Whether a backing's file is the ring's by what it and its family say:
// the family's peer directory, when there is one, names the ring as its
// owner, and a lane names the adaptive ring's form, a cell ring the ring's
// owner (or, for a ring of the previous release, nothing).
bool of_the_ring(const RingFile& f) noexcept {
  const auto peers = f.base + ".peers.bin";
  uint32_t directory[2] = {};
  auto read = platform::read_prefix(peers.c_str(), directory, sizeof directory, platform::Links::NoFollow);
  if (read.ok() && read.value == sizeof directory && directory[0] == PeerDirectory::kTag) {
    if (directory[1] != kCapacityBackingOwner && !(f.unowned && directory[1] == 0)) return false;
  }
  uint8_t head[32] = {};
  read = platform::read_prefix(f.path.c_str(), head, sizeof head, platform::Links::NoFollow);
  if (!read.ok() || read.value < sizeof head) return true;  // judged by its tag alone
  if (f.tag.value == kSpscTag.value) {
    uint32_t form = 0;
    std::memcpy(&form, head + offsetof(SpscRingHeader, form), sizeof form);
    return form == SpscRing::kFormAdaptive || (f.unowned && form == 0);
  }
  if (f.tag.value == SharedRing::kTag) {
    uint64_t owner = 0;
    std::memcpy(&owner, head + offsetof(SharedRingHeader, owner), sizeof owner);
    return owner == AdaptiveRing::kBackingOwner || (f.unowned && owner == 0);
  }
  return true;
}

// The ring's folder (with its separator, empty for the working folder) and
// the ring's name in it.
std::pair<std::string, std::string> folder_and_name(const std::string& ring_path) {
  const size_t slash = ring_path.rfind('/');
  if (slash == std::string::npos) return {std::string(), ring_path};
  return {ring_path.substr(0, slash + 1), ring_path.substr(slash + 1)};
}

// The name holds what a builder killed while it built left: a creation
// marker whose builder is gone (marker_of_a_gone_builder: an empty file or
// any other text is no marker), or a regular file (no link followed) at a
// staging name whose maker, named after ".staging.", is gone.
bool left_by_the_gone(const RingFile& f) noexcept {
  if (f.kind == RingFile::Kind::Marker) return marker_of_a_gone_builder(f.path);
  char none[1];
  if (!platform::read_prefix(f.path.c_str(), none, 0, platform::Links::NoFollow).ok()) return false;
  const std::string_view tail = std::string_view(f.path).substr(f.path.rfind(kStaging) + kStaging.size());
  return maker_gone(tail.substr(0, tail.find('.')));
}

// Removes every candidate of the ring that is its own, in an order a removal
// killed part way leaves understood (the record says a removal is under way
// until it goes): the backings' files, peer directories after the rest and
// the hold on the ring after those, then the road's companions, then the
// record. Answers the first failure; the record stays unless every other
// file of the ring went.
Status<IoFailure> remove_all(const std::string& ring_path, uint64_t first_capacity, uint64_t drawn, bool unowned) {
  // A damaged record names no first backing: its files could not be told,
  // and the record that says they are to go stays.
  if (!GenerationRecord::sound_capacity(first_capacity)) {
    return err(IoFailure::message(IoErrorKind::InvalidData, "the ring's record names no first capacity"));
  }
  auto listed = list_ring_files(ring_path, RingNames{first_capacity, drawn, unowned});
  if (!listed) return err(std::move(listed).error());
  std::vector<RingFile> files = std::move(listed).value();
  std::erase_if(files, [](const RingFile& f) { return f.record && f.kind == RingFile::Kind::File; });
  const std::string hold = ring_hold_path(ring_path, first_capacity);
  auto rank = [&](const RingFile& f) {
    if (f.kind != RingFile::Kind::File) return 3;
    if (f.path == hold) return 2;
    return f.peers ? 1 : 0;
  };
  std::stable_sort(files.begin(), files.end(), [&](const RingFile& a, const RingFile& b) { return rank(a) < rank(b); });
  int failed = 0;
  for (const RingFile& f : files) {
    RingRemoval::step.stored();
    if (!is_own(f)) continue;
    const int e = platform::unlink_file(f.path.c_str());
    if (e != 0 && kind_of_os_error(e) != IoErrorKind::NotFound && failed == 0) failed = e;
  }
  if (failed != 0) return err(IoFailure::os(failed));
  RingRemoval::step.stored();
  RingFile record;
  record.path = GenerationRecord::record_path(ring_path);
  record.tag = registered_tag(GenerationRecord::kTag).region_tag();
  record.record = true;
  if (is_own(record)) {
    const int e = platform::unlink_file(record.path.c_str());
    if (e != 0 && kind_of_os_error(e) != IoErrorKind::NotFound) return err(IoFailure::os(e));
  }
  return ok_unit;
}

// How long a finisher sleeps while another process holds the record's flock.
constexpr uint64_t kNapNs = 1'000'000;

}  // namespace

Result<std::vector<RingFile>, IoFailure> list_ring_files(const std::string& ring_path, const RingNames& names) {
  const auto [folder, ring] = folder_and_name(ring_path);
  std::vector<RingFile> out;
  const int e = platform::list_directory(folder.empty() ? "." : folder, [&](const char* entry) {
    if (auto f = candidate(entry, ring, names)) {
      f->path = folder + entry;
      if (f->capacity != 0) f->base = GenerationRecord::backing_base(folder + ring, f->capacity, f->generation);
      out.push_back(std::move(*f));
    }
  });
  if (e != 0) return err(IoFailure::os(e));
  return out;
}

bool is_own(const RingFile& f) noexcept {
  if (f.kind == RingFile::Kind::File) {
    if (tagged_file_at(f.path, f.tag) != TaggedFile::Tagged) return false;
    return f.capacity == 0 || of_the_ring(f);
  }
  return left_by_the_gone(f);
}

bool remove_if_own(const RingFile& f) noexcept { return is_own(f) && platform::unlink_file(f.path.c_str()) == 0; }

void RingRemoval::by_last_holder(const std::string& ring_path, GenerationRecord& record) noexcept {
  try {
    // Exclusive: a process that meets the mark meanwhile waits for this
    // holder rather than finishing the removal under it. No build holds it:
    // builds belong to handles, and none is left.
    auto alone = LastHolder::take_alone(GenerationRecord::record_path(ring_path));
    if (!alone || !record.still_named(ring_path)) return;
    step.stored();
    record.mark_removing();
    (void)remove_all(ring_path, record.first_capacity(), record.next_generation(), !record.owned_backings());
  } catch (...) {
    // Out of memory: what is left is finished by the next open, or removed
    // by the next last holder.
  }
}

void RingRemoval::by_refused_builder(const std::string& ring_path, GenerationRecord& record) noexcept {
  try {
    auto alone = LastHolder::take_alone(GenerationRecord::record_path(ring_path));
    if (!alone || !record.still_named(ring_path) || record.removing()) return;
    // Marked before the ring's hold is looked at: a constructor that holds
    // the ring from here on meets the mark and lets go of it again.
    step.stored();
    record.mark_removing();
    const std::string hold = ring_hold_path(ring_path, record.first_capacity());
    const auto holding = LastHolder::take_alone(hold);
    if (!holding && tagged_file_at(hold, kSpscTag) == TaggedFile::Tagged) {
      record.clear_removing();
      return;
    }
    (void)remove_all(ring_path, record.first_capacity(), record.next_generation(), !record.owned_backings());
  } catch (...) {
    // Out of memory: what is left is finished by the next open.
  }
}

Status<AdaptiveRingError> RingRemoval::finish_left(const std::string& ring_path, uint64_t bound_ns) {
  const std::string path = GenerationRecord::record_path(ring_path);
  const uint64_t start = platform::monotonic_ns();
  auto damaged = [](const GenerationRecord::Head& h) {
    return h.removing > 1 || (h.removing == 1 && !GenerationRecord::sound_capacity(h.first_capacity));
  };
  for (;;) {
    auto head = GenerationRecord::read_head(path);
    if (head && damaged(*head)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
    if (!head || !head->removing) return ok_unit;
    if (auto alone = LastHolder::take_alone(path)) {
      // Under the flock, and only while the path still names the record
      // locked and it still says so: another finisher may have removed it,
      // and a constructor made a ring anew, meanwhile.
      head = GenerationRecord::read_head(path);
      if (head && damaged(*head)) return err(AdaptiveRingError(AdaptiveRingError::LayoutMismatch));
      if (head && head->removing && names_open_file(path, alone->fd())) {
        // And as the ring's last holder, as the one it takes over was: no
        // handle holds the ring (an opener that meets the mark lets go of it
        // again at once; a complete handle beside the mark is a damaged
        // record, whose ring is left to its holders).
        const std::string hold = ring_hold_path(ring_path, head->first_capacity);
        const auto holding = LastHolder::take_alone(hold);
        if (holding || tagged_file_at(hold, kSpscTag) != TaggedFile::Tagged) {
          auto removed = remove_all(ring_path, head->first_capacity, head->next_generation, !head->owned);
          if (!removed) return err(AdaptiveRingError::from_io_failure(removed.error()));
          return ok_unit;
        }
      }
    }
    if (platform::monotonic_ns() - start > bound_ns) return err(AdaptiveRingError::io(IoErrorKind::TimedOut));
    platform::sleep_ns(kNapNs);
  }
}

}  // namespace qz

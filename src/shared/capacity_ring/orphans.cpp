#include "shared/capacity_ring/orphans.h"

#include <algorithm>
#include <map>
#include <utility>

#include "shared/capacity_ring/capacity_ring.h"

namespace qz {

namespace {

bool named(const RecordView& view, uint64_t capacity, uint64_t generation) noexcept {
  const BackingEntry e{capacity, generation, 0};
  if (view.current.same_backing(e)) return true;
  return std::any_of(view.superseded.begin(), view.superseded.end(),
                     [&](const BackingEntry& s) { return s.same_backing(e); });
}

}  // namespace

Result<LastHolder, IoFailure> OrphanFamilies::lock_building(const std::string& ring_path, uint64_t bound_ns) {
  auto taken = LastHolder::take(GenerationRecord::record_path(ring_path), -1, bound_ns);
  if (!taken) return err(std::move(taken).error());
  // The record is never removed while the ring is in use.
  if (taken->first == LastHolder::Taken::Moved) return err(IoFailure::kind_only(IoErrorKind::NotFound));
  return std::move(taken->second);
}

OrphanFamilies OrphanFamilies::find(const std::string& ring_path, const GenerationRecord& record) {
  OrphanFamilies out;
  // No build is under way while this is held, and none starts: every number
  // drawn so far belongs to a backing that is finished and held, installed,
  // or given up.
  const auto quiet = LastHolder::take_alone(GenerationRecord::record_path(ring_path));
  if (!quiet) return out;
  auto read = record.read();
  if (!read) return out;
  const RecordView& view = *read;
  // Later backings only, numbered below what was drawn.
  auto listed =
      list_ring_files(ring_path, RingNames{std::nullopt, record.next_generation(), !record.owned_backings()});
  if (!listed) return out;
  struct Found {
    std::vector<RingFile> files;
    std::optional<RingFile> peers;
  };
  std::map<std::pair<uint64_t, uint64_t>, Found> found;
  for (RingFile& f : *listed) {
    if (f.record || named(view, f.capacity, f.generation)) continue;
    Found& x = found[{f.capacity, f.generation}];
    // A peer directory that is not the ring's own is no peer directory: the
    // family is one cut short.
    if (f.peers && is_own(f)) x.peers = std::move(f);
    else x.files.push_back(std::move(f));
  }
  for (auto& [backing, f] : found) {
    Family family;
    family.files = std::move(f.files);
    if (f.peers) {
      // Granted only when no handle holds it and no morph still owns it.
      auto exclusive = LastHolder::take_alone(f.peers->path);
      if (!exclusive) continue;
      family.exclusive = std::move(*exclusive);
      family.files.push_back(std::move(*f.peers));
    }
    out.families_.push_back(std::move(family));
  }
  return out;
}

void OrphanFamilies::remove() noexcept {
  for (Family& f : families_) {
    for (const RingFile& file : f.files) (void)remove_if_own(file);
    f.exclusive.give_back();
  }
  families_.clear();
}

}  // namespace qz

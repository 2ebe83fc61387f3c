#include "shared/capacity_ring/orphans.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/fifo.h"
#include "platform/files.h"
#include "shared/capacity_ring/capacity_ring.h"

namespace qz {

namespace {

constexpr std::string_view kPeers = ".peers.bin";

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

// A file of an adaptive ring family, after its base: one of its backings or
// its peer directory.
bool family_part(std::string_view part) noexcept {
  for (std::string_view whole : {".spsc.bin", ".vyukov.bin", ".frames.bin", ".ordering.bin", ".peers.bin"})
    if (part == whole) return true;
  if (!take(part, ".mpsc.") && !take(part, ".mpmc.")) return false;
  return part.ends_with(".bin") && digits(part.substr(0, part.size() - 4));
}

struct FamilyFile {
  uint64_t capacity;
  uint64_t generation;
  bool peers;  // the peer directory itself (not its marker or a staging name)
};

// Takes one of the road's companions off the end of `entry` (its marker, or
// a staging name); answers whether there was one, false when the name
// cannot be a file of the road at all (`valid` cleared).
bool take_companion(std::string_view& entry, bool& valid) noexcept {
  if (entry.ends_with(".building")) {
    entry.remove_suffix(9);
    return true;
  }
  if (const size_t at = entry.rfind(".staging."); at != std::string_view::npos) {
    const std::string_view tail = entry.substr(at + 9);
    const size_t dot = tail.find('.');
    if (dot == std::string_view::npos || !digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1))) {
      valid = false;
      return false;
    }
    entry = entry.substr(0, at);
    return true;
  }
  return false;
}

// `entry`, a name in the ring's folder, as a file of a later backing of the
// ring named `ring`: ring.cap_{c}_g{g}.bin, a family part, and at most one
// of the road's companions (its marker, or a staging name). With `first`,
// the first backing's ring.cap_{c}.bin too (its generation kFirstGeneration).
std::optional<FamilyFile> family_file(std::string_view entry, std::string_view ring, bool first = false) noexcept {
  if (!take(entry, ring) || !take(entry, ".cap_")) return std::nullopt;
  const auto capacity = take_number(entry);
  if (!capacity) return std::nullopt;
  std::optional<uint64_t> generation = kFirstGeneration;
  if (take(entry, "_g")) generation = take_number(entry);
  else if (!first) return std::nullopt;
  if (!generation || !take(entry, ".bin")) return std::nullopt;
  bool valid = true;
  const bool companion = take_companion(entry, valid);
  if (!valid || !family_part(entry)) return std::nullopt;
  return FamilyFile{*capacity, *generation, !companion && entry == kPeers};
}

// `entry` as the ring's record, or one of its road's companions.
bool record_file(std::string_view entry, std::string_view ring) noexcept {
  if (!take(entry, ring) || !take(entry, ".cap.gen.bin")) return false;
  bool valid = true;
  (void)take_companion(entry, valid);
  return valid && entry.empty();
}

// The ring's folder (with its separator, empty for the working folder) and
// the ring's name in it.
std::pair<std::string, std::string> folder_and_name(const std::string& ring_path) {
  const size_t slash = ring_path.rfind('/');
  if (slash == std::string::npos) return {std::string(), ring_path};
  return {ring_path.substr(0, slash + 1), ring_path.substr(slash + 1)};
}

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
  const uint64_t drawn = record.next_generation();

  const auto place = folder_and_name(ring_path);
  const std::string& folder = place.first;
  const std::string& ring = place.second;
  struct Found {
    std::vector<std::string> files;
    bool peers = false;
  };
  std::map<std::pair<uint64_t, uint64_t>, Found> found;
  (void)platform::list_directory(folder.empty() ? "." : folder, [&](const char* entry) {
    const auto file = family_file(entry, ring);
    if (!file || file->generation >= drawn || named(view, file->capacity, file->generation)) return;
    Found& f = found[{file->capacity, file->generation}];
    if (file->peers) f.peers = true;
    else f.files.push_back(folder + entry);
  });
  for (auto& [backing, f] : found) {
    Family family;
    family.files = std::move(f.files);
    if (f.peers) {
      // Granted only when no handle holds it and no morph still owns it.
      const std::string peers =
          backing_hold_path(GenerationRecord::backing_base(ring_path, backing.first, backing.second));
      auto exclusive = LastHolder::take_alone(peers);
      if (!exclusive) continue;
      family.exclusive = std::move(*exclusive);
      family.files.push_back(peers);
    }
    out.families_.push_back(std::move(family));
  }
  return out;
}

void OrphanFamilies::remove_ring(const std::string& ring_path, const std::string& last) noexcept {
  const auto place = folder_and_name(ring_path);
  const std::string& folder = place.first;
  const std::string& ring = place.second;
  std::vector<std::string> files;
  (void)platform::list_directory(folder.empty() ? "." : folder, [&](const char* entry) {
    if (record_file(entry, ring) || family_file(entry, ring, true)) files.push_back(folder + entry);
  });
  for (const std::string& file : files)
    if (file != last) (void)platform::unlink_file(file.c_str());
  (void)platform::unlink_file(last.c_str());
}

void OrphanFamilies::remove() noexcept {
  for (Family& f : families_) {
    for (const std::string& file : f.files) (void)platform::unlink_file(file.c_str());
    f.exclusive.give_back();
  }
  families_.clear();
}

}  // namespace qz

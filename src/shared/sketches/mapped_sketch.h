// What every sketch in a mapped file holds: the file's mapping and
// descriptor, and an observation block of its own. The sketch's geometry is
// fixed when the file is made; each handle keeps the geometry it checked at
// attach and never trusts the file's copy again.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/observable.h"
#include "platform/files.h"
#include "shared/services/mmf_attach.h"

namespace qz {

class MappedSketch {
 public:
  explicit MappedSketch(RegionFile&& file)
      : file_(std::move(file)), observable_(std::make_unique<sidecar::Observable>()) {}

  uint8_t* base() const noexcept { return file_.base(); }
  int fd() const noexcept { return file_.fd(); }
  uint64_t len() const noexcept { return file_.len(); }
  sidecar::Observable& observable() noexcept { return *observable_; }

  // Records one operation of `kind` while the sketch is observed.
  void record(uint16_t kind, uint16_t flags = 0) noexcept { observable_->record(kind, flags); }

  // Writes the whole mapping back to the file: synchronously, or only
  // started. 0 or errno.
  int sync(bool wait) const noexcept { return platform::sync_mapping(file_.base(), file_.len(), wait); }

  // The 64-bit word at `offset` of the mapping (8-aligned, inside it).
  uint64_t& word_at(uint64_t offset) const noexcept { return *reinterpret_cast<uint64_t*>(file_.base() + offset); }

 private:
  RegionFile file_;
  std::unique_ptr<sidecar::Observable> observable_;
};

}  // namespace qz

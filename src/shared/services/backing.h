// Where a structure's bytes live, and how they are given back.
//
//   kind            holds                          release
//   anonymous       private memory of the process  unmap
//   region file     descriptor and mapping         unmap, close
//   shared memory   a ShmFile                      unlink the object when this
//                                                  handle owns it, unmap, close
//
// A backing owns what it holds; dropping it (or release()) gives everything
// back, never fails and never touches the shared contents: other processes
// keep their mappings, and files stay on disk for later attaches.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/shm_file.h"

namespace qz {

// Zero-filled memory private to this process, mapped read-write.
class AnonymousMapping {
 public:
  AnonymousMapping() = default;
  AnonymousMapping(AnonymousMapping&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  AnonymousMapping& operator=(AnonymousMapping&& o) noexcept;
  AnonymousMapping(const AnonymousMapping&) = delete;
  AnonymousMapping& operator=(const AnonymousMapping&) = delete;
  ~AnonymousMapping() { release(); }

  // Maps `len` bytes (len > 0); a length past the signed size is InvalidInput.
  static Result<AnonymousMapping, IoFailure> map(uint64_t len);

  uint8_t* base() const noexcept { return base_; }
  uint64_t len() const noexcept { return len_; }
  // Unmaps now; idempotent.
  void release() noexcept;

 private:
  AnonymousMapping(uint8_t* base, uint64_t len) noexcept : base_(base), len_(len) {}
  uint8_t* base_ = nullptr;
  uint64_t len_ = 0;
};

enum class BackingKind : uint8_t { Empty, Anonymous, RegionFile, SharedMemory };

// The common body of RegionBacking and RingBacking; `Role` only keeps the two
// apart as types, so a ring cannot be handed a region's bytes by mistake.
template <class Role>
class Backing {
 public:
  Backing() = default;
  explicit Backing(AnonymousMapping&& m) noexcept : v_(std::move(m)) {}
  explicit Backing(RegionFile&& f) noexcept : v_(std::move(f)) {}
  explicit Backing(ShmFile&& s) noexcept : v_(std::move(s)) {}
  Backing(Backing&& o) noexcept : v_(std::exchange(o.v_, std::monostate{})) {}
  Backing& operator=(Backing&& o) noexcept {
    if (this != &o) {
      release();
      v_ = std::exchange(o.v_, std::monostate{});
    }
    return *this;
  }
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  ~Backing() { release(); }

  BackingKind kind() const noexcept { return static_cast<BackingKind>(v_.index()); }

  uint8_t* base() const noexcept {
    return std::visit(
        [](const auto& b) -> uint8_t* {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
            return nullptr;
          } else {
            return b.base();
          }
        },
        v_);
  }

  uint64_t len() const noexcept {
    return std::visit(
        [](const auto& b) -> uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
            return 0;
          } else {
            return b.len();
          }
        },
        v_);
  }

  // The region file, when that is the kind.
  const RegionFile* file() const noexcept { return std::get_if<RegionFile>(&v_); }
  // The shared-memory object, when that is the kind.
  const ShmFile* shm() const noexcept { return std::get_if<ShmFile>(&v_); }

  // Gives everything back by kind; idempotent. Results are not looked at.
  void release() noexcept { v_ = std::monostate{}; }

 private:
  std::variant<std::monostate, AnonymousMapping, RegionFile, ShmFile> v_;
};

struct RegionBackingRole {};
struct RingBackingRole {};

// Where a region's bytes live.
using RegionBacking = Backing<RegionBackingRole>;
// Where a ring's cells live.
using RingBacking = Backing<RingBackingRole>;

}  // namespace qz

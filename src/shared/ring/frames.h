// Frames: payloads longer than a ring slot, carried through an adaptive ring.
//
// A payload of up to 51 bytes travels inline in one ring item (it fits every
// shape, the 56-byte ones included); a longer one is copied into a block of
// the ring's frames region and only a 17-byte item naming the block travels
// through the ring. Items (little-endian, unaligned):
//
//   inline   0 u8 kind 0 | 1 u32 length n (<= 51 sent, <= 59 read) | 5 n bytes
//   framed   0 u8 kind 1 | 1 u32 length n | 5 u32 block index | 9 u64 token
//
// The token is the frames region's, drawn when the region was first made: an
// item names the making of the region it was written into, so a region
// removed and made again under the same name is told apart.
//
// The frames region of a ring (block size 8192, block count the larger of 16
// and the ring's capacity):
//   anon    private memory of this handle
//   file    path + ".frames.bin"
//   shm     name + "_frames"; its maker raises the peer directory's
//           generation, so other processes open it at their next catch-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "shared/regions/frame_region.h"
#include "shared/ring/errors.h"
#include "shared/services/fork_takeover_mutex.h"

namespace qz {

namespace frames {
inline constexpr uint64_t kBlockSize = 8192;
inline constexpr uint64_t kMinBlocks = 16;
inline constexpr uint8_t kInline = 0, kFramed = 1;
inline constexpr size_t kHeaderBytes = 5;
inline constexpr size_t kInlineMax = 51;    // the longest payload sent inline
inline constexpr size_t kInlineLimit = 59;  // the most an inline item can describe in a 64-byte slot
inline constexpr size_t kFramedBytes = 17;
// send_frame's modes: automatic, inline only; any other value sends framed.
inline constexpr uint8_t kAuto = 0, kInlineOnly = 1, kFramedOnly = 2;

// The frame region's two answers as the ring family's error.
inline AdaptiveRingError ring_error(const FrameRegionError& e) {
  if (e.code == FrameRegionError::LayoutMismatch) return AdaptiveRingError(AdaptiveRingError::LayoutMismatch);
  return AdaptiveRingError::io(e.kind);
}
}  // namespace frames

// Where a received payload goes: room(n) answers n writable bytes (the
// binding hands out the inside of a new bytes object). Called at most once
// per receive, after every check passed.
class FrameSink {
 public:
  virtual uint8_t* room(size_t n) = 0;

 protected:
  ~FrameSink() = default;
};

// The frames state of one ring handle: the once-filled region slot and, per
// consumer slot, one framed item held back because its region could not be
// opened yet.
class RingFrames {
 public:
  RingFrames();
  ~RingFrames();
  RingFrames(const RingFrames&) = delete;
  RingFrames& operator=(const RingFrames&) = delete;

  // The region in the slot, or null while the slot is empty. Acquire: the
  // region's handle is complete for whoever sees it.
  FrameRegion* region() const noexcept { return region_.load(std::memory_order_acquire); }
  // Fills the slot unless another thread did first, in which case `r` is
  // given back; answers the region now in the slot.
  FrameRegion* install(FrameRegion&& r);
  // Serialises this handle's builders: one builds, the others wait for it.
  // A builder waits on other processes' markers while it holds it; a forked
  // child's copy takes it over from a parent thread that held it at the fork.
  ForkTakeoverMutex& build_lock() noexcept { return build_; }

  // A framed item kept for `consumer` (one thread at a time per consumer
  // id). hold answers false for an id with no slot.
  bool hold(uint64_t consumer, const uint8_t* item) noexcept;
  bool take_held(uint64_t consumer, uint8_t* item) noexcept;

 private:
  struct Held {
    std::atomic<bool> full{false};
    uint8_t item[frames::kFramedBytes]{};
  };
  std::atomic<FrameRegion*> region_{nullptr};
  ForkTakeoverMutex build_;
  std::unique_ptr<Held[]> held_;
};

}  // namespace qz

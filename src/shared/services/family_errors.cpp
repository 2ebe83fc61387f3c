#include "shared/services/family_errors.h"

namespace qz {

using pf::field;
using pf::named;
using pf::tuple;
using pf::unit;

// ---------------------------------------------------------------- locks and waits

BlockingRwLockError BlockingRwLockError::io(IoErrorKind k) {
  BlockingRwLockError e(Code::Io);
  e.kind = k;
  return e;
}

BlockingRwLockError BlockingRwLockError::from_io_failure(const IoFailure& f) {
  return f.is_size_mismatch() ? BlockingRwLockError(Code::LayoutMismatch) : io(f.kind());
}

void BlockingRwLockError::print(std::string& out) const {
  switch (code) {
    case Code::Lock: return tuple(out, "Lock", lock);
    case Code::Waker: return tuple(out, "Waker", waker);
    case Code::Timeout: return unit(out, "Timeout");
    case Code::LayoutMismatch: return unit(out, "LayoutMismatch");
    case Code::Io: return tuple(out, "Io", kind);
  }
}

bool BlockingRwLockError::operator==(const BlockingRwLockError& o) const {
  if (code != o.code) return false;
  switch (code) {
    case Code::Lock: return lock == o.lock;
    case Code::Waker: return waker == o.waker;
    case Code::Io: return kind == o.kind;
    default: return true;
  }
}

void SemaphoreError::print(std::string& out) const {
  switch (code) {
    case Code::Atomic: return tuple(out, "Atomic", atomic);
    case Code::WouldBlock: return unit(out, "WouldBlock");
    case Code::Timeout: return unit(out, "Timeout");
    case Code::ReleaseOverflow: return unit(out, "ReleaseOverflow");
  }
}

bool SemaphoreError::operator==(const SemaphoreError& o) const {
  return code == o.code && (code != Code::Atomic || atomic == o.atomic);
}

void BlockingSemaphoreError::print(std::string& out) const {
  switch (code) {
    case Code::Semaphore: return tuple(out, "Semaphore", semaphore);
    case Code::Waker: return tuple(out, "Waker", waker);
    case Code::Timeout: return unit(out, "Timeout");
  }
}

bool BlockingSemaphoreError::operator==(const BlockingSemaphoreError& o) const {
  if (code != o.code) return false;
  if (code == Code::Semaphore) return semaphore == o.semaphore;
  if (code == Code::Waker) return waker == o.waker;
  return true;
}

NotifierError NotifierError::io(IoErrorKind k, std::string text) {
  NotifierError e(Code::Io);
  e.kind = k;
  e.text = std::move(text);
  return e;
}

NotifierError NotifierError::from_io_failure(const IoFailure& f) {
  if (f.is_size_mismatch()) return NotifierError(Code::LayoutMismatch);
  return io(f.kind(), f.display());
}

void NotifierError::print(std::string& out) const {
  if (code == Code::Io) return tuple(out, "Io", kind, pf::Quoted{text});
  unit(out, "LayoutMismatch");
}

// ---------------------------------------------------------------- rings

CapacityRingError CapacityRingError::cannot_shrink_in_flight(uint64_t in_flight, uint64_t new_capacity) {
  CapacityRingError e(Code::CannotShrinkInFlight);
  e.in_flight = in_flight;
  e.new_capacity = new_capacity;
  return e;
}

void CapacityRingError::print(std::string& out) const {
  switch (code) {
    case Code::InvalidCapacity: return unit(out, "InvalidCapacity");
    case Code::CannotShrinkInFlight:
      return named(out, "CannotShrinkInFlight", field("in_flight", in_flight),
                   field("new_capacity", new_capacity));
    case Code::Ring: return tuple(out, "Ring", ring);
    case Code::Adaptive: return tuple(out, "Adaptive", adaptive);
  }
}

bool CapacityRingError::operator==(const CapacityRingError& o) const {
  if (code != o.code) return false;
  switch (code) {
    case Code::CannotShrinkInFlight: return in_flight == o.in_flight && new_capacity == o.new_capacity;
    case Code::Ring: return ring == o.ring;
    case Code::Adaptive: return adaptive == o.adaptive;
    default: return true;
  }
}

// ---------------------------------------------------------------- sequences

MarshalError MarshalError::short_buffer(uint64_t expected, uint64_t got) {
  MarshalError e(Code::ShortBuffer);
  e.expected = expected;
  e.got = got;
  return e;
}

void MarshalError::print(std::string& out) const {
  if (code == Code::ShortBuffer)
    return named(out, "ShortBuffer", field("expected", expected), field("got", got));
  unit(out, "InvalidEncoding");
}

DequeError DequeError::io(std::string text) {
  DequeError e(Code::Io);
  e.text = std::move(text);
  return e;
}

DequeError DequeError::from_io_failure(const IoFailure& f) { return io(f.display()); }

DequeError DequeError::capacity_mismatch(uint64_t file_capacity, uint64_t requested) {
  DequeError e(Code::CapacityMismatch);
  e.file_capacity = file_capacity;
  e.requested = requested;
  return e;
}

DequeError DequeError::slot_bytes_mismatch(uint32_t file_slot_bytes, uint32_t type_slot_bytes) {
  DequeError e(Code::SlotBytesMismatch);
  e.file_slot_bytes = file_slot_bytes;
  e.type_slot_bytes = type_slot_bytes;
  return e;
}

void DequeError::print(std::string& out) const {
  switch (code) {
    case Code::Io: return tuple(out, "Io", pf::Quoted{text});
    case Code::InvalidCapacity: return unit(out, "InvalidCapacity");
    case Code::InvalidMagic: return unit(out, "InvalidMagic");
    case Code::CapacityMismatch:
      return named(out, "CapacityMismatch", field("file_capacity", file_capacity),
                   field("requested", requested));
    case Code::SlotBytesMismatch:
      return named(out, "SlotBytesMismatch", field("file_slot_bytes", file_slot_bytes),
                   field("type_slot_bytes", type_slot_bytes));
    case Code::Full: return unit(out, "Full");
    case Code::Marshal: return tuple(out, "Marshal", marshal);
  }
}

LinkedListError LinkedListError::io(IoErrorKind k) {
  LinkedListError e(Code::IoError);
  e.kind = k;
  return e;
}

LinkedListError LinkedListError::from_io_failure(const IoFailure& f) {
  return f.is_size_mismatch() ? LinkedListError(Code::LayoutMismatch) : io(f.kind());
}

void LinkedListError::print(std::string& out) const {
  switch (code) {
    case Code::Region: return tuple(out, "Region", region);
    case Code::InvalidHandle: return unit(out, "InvalidHandle");
    case Code::LayoutMismatch: return unit(out, "LayoutMismatch");
    case Code::IoError: return tuple(out, "IoError", kind);
  }
}

bool LinkedListError::operator==(const LinkedListError& o) const {
  if (code != o.code) return false;
  if (code == Code::Region) return region == o.region;
  if (code == Code::IoError) return kind == o.kind;
  return true;
}

// ---------------------------------------------------------------- maps

LruError LruError::wrong_size(uint64_t expected, uint64_t found) {
  LruError e(Code::WrongSize);
  e.expected = expected;
  e.found = found;
  return e;
}

void LruError::print(std::string& out) const {
  switch (code) {
    case Code::WrongSize: return named(out, "WrongSize", field("expected", expected), field("found", found));
    case Code::ZeroCapacity: return unit(out, "ZeroCapacity");
    case Code::Map: return tuple(out, "Map", map);
    case Code::List: return tuple(out, "List", list);
  }
}

bool LruError::operator==(const LruError& o) const {
  if (code != o.code) return false;
  switch (code) {
    case Code::WrongSize: return expected == o.expected && found == o.found;
    case Code::Map: return map == o.map;
    case Code::List: return list == o.list;
    default: return true;
  }
}

GraphError GraphError::io(IoErrorKind k) {
  GraphError e(Code::IoError);
  e.kind = k;
  return e;
}

void GraphError::print(std::string& out) const {
  switch (code) {
    case Code::Region: return tuple(out, "Region", region);
    case Code::InvalidNode: return unit(out, "InvalidNode");
    case Code::InvalidEdge: return unit(out, "InvalidEdge");
    case Code::IoError: return tuple(out, "IoError", kind);
  }
}

bool GraphError::operator==(const GraphError& o) const {
  if (code != o.code) return false;
  if (code == Code::Region) return region == o.region;
  if (code == Code::IoError) return kind == o.kind;
  return true;
}

UniversalError UniversalError::io(IoErrorKind k) {
  UniversalError e(Code::IoError);
  e.kind = k;
  return e;
}

UniversalError UniversalError::from_io_failure(const IoFailure& f) {
  return f.is_size_mismatch() ? UniversalError(Code::LayoutMismatch) : io(f.kind());
}

void UniversalError::print(std::string& out) const {
  switch (code) {
    case Code::InvalidStrategy: return unit(out, "InvalidStrategy");
    case Code::IoError: return tuple(out, "IoError", kind);
    case Code::LayoutMismatch: return unit(out, "LayoutMismatch");
    case Code::VecError: return unit(out, "VecError");
    case Code::MapError: return tuple(out, "MapError", map);
    case Code::Full: return unit(out, "Full");
    case Code::VersionExhausted: return unit(out, "VersionExhausted");
  }
}

bool UniversalError::operator==(const UniversalError& o) const {
  if (code != o.code) return false;
  if (code == Code::IoError) return kind == o.kind;
  if (code == Code::MapError) return map == o.map;
  return true;
}

// ---------------------------------------------------------------- coordination

void BarrierError::print(std::string& out) const {
  switch (code) {
    case Code::Atomic: return tuple(out, "Atomic", atomic);
    case Code::EpochTooFarBehind: return unit(out, "EpochTooFarBehind");
    case Code::Timeout: return unit(out, "Timeout");
    case Code::NoLivePeers: return unit(out, "NoLivePeers");
  }
}

bool BarrierError::operator==(const BarrierError& o) const {
  return code == o.code && (code != Code::Atomic || atomic == o.atomic);
}

RateLimiterError RateLimiterError::insufficient_tokens(uint32_t available, uint32_t requested) {
  RateLimiterError e(Code::InsufficientTokens);
  e.available = available;
  e.requested = requested;
  return e;
}

RateLimiterError RateLimiterError::io(IoErrorKind k) {
  RateLimiterError e(Code::IoError);
  e.kind = k;
  return e;
}

RateLimiterError RateLimiterError::from_io_failure(const IoFailure& f) {
  return f.is_size_mismatch() ? RateLimiterError(Code::LayoutMismatch) : io(f.kind());
}

void RateLimiterError::print(std::string& out) const {
  switch (code) {
    case Code::InsufficientTokens:
      return named(out, "InsufficientTokens", field("available", available), field("requested", requested));
    case Code::Timeout: return unit(out, "Timeout");
    case Code::InvalidConfig: return unit(out, "InvalidConfig");
    case Code::LayoutMismatch: return unit(out, "LayoutMismatch");
    case Code::IoError: return tuple(out, "IoError", kind);
  }
}

bool RateLimiterError::operator==(const RateLimiterError& o) const {
  if (code != o.code) return false;
  if (code == Code::InsufficientTokens) return available == o.available && requested == o.requested;
  if (code == Code::IoError) return kind == o.kind;
  return true;
}

// ---------------------------------------------------------------- epochs

std::string epochs_display(const EpochsError& e) {
  switch (e.code) {
    case EpochsError::Code::PinsExhausted: return "every pin slot is held";
    case EpochsError::Code::TicketsExhausted: return "every ticket slot is held";
    case EpochsError::Code::LayoutMismatch: return "epoch table layout mismatch";
    case EpochsError::Code::IoError: return "epoch table io error: " + std::string(kind_name(e.kind));
  }
  return {};
}

void VersionedSlabError::print(std::string& out) const {
  switch (code) {
    case Code::Pinned: return unit(out, "Pinned");
    case Code::Slab: return tuple(out, "Slab", slab);
    case Code::Epochs: return tuple(out, "Epochs", epochs);
  }
}

bool VersionedSlabError::operator==(const VersionedSlabError& o) const {
  if (code != o.code) return false;
  if (code == Code::Slab) return slab == o.slab;
  if (code == Code::Epochs) return epochs == o.epochs;
  return true;
}

VersionedMapError VersionedMapError::io(IoErrorKind k) {
  VersionedMapError e(Code::IoError);
  e.kind = k;
  return e;
}

VersionedMapError VersionedMapError::from_io_failure(const IoFailure& f) {
  return f.is_size_mismatch() ? VersionedMapError(Code::LayoutMismatch) : io(f.kind());
}

void VersionedMapError::print(std::string& out) const {
  switch (code) {
    case Code::RebornUnderPin: return unit(out, "RebornUnderPin");
    case Code::Full: return unit(out, "Full");
    case Code::LayoutMismatch: return unit(out, "LayoutMismatch");
    case Code::Epochs: return tuple(out, "Epochs", epochs);
    case Code::IoError: return tuple(out, "IoError", kind);
  }
}

bool VersionedMapError::operator==(const VersionedMapError& o) const {
  if (code != o.code) return false;
  if (code == Code::Epochs) return epochs == o.epochs;
  if (code == Code::IoError) return kind == o.kind;
  return true;
}

// ---------------------------------------------------------------- sketches

BloomFilterError BloomFilterError::io(IoErrorKind k) {
  BloomFilterError e(Code::IoError);
  e.kind = k;
  return e;
}

BloomFilterError BloomFilterError::from_io_failure(const IoFailure& f) {
  return f.is_size_mismatch() ? BloomFilterError(Code::LayoutMismatch) : io(f.kind());
}

void BloomFilterError::print(std::string& out) const {
  switch (code) {
    case Code::BitVec: return tuple(out, "BitVec", bitvec);
    case Code::LayoutMismatch: return unit(out, "LayoutMismatch");
    case Code::InvalidConfig: return unit(out, "InvalidConfig");
    case Code::IoError: return tuple(out, "IoError", kind);
  }
}

bool BloomFilterError::operator==(const BloomFilterError& o) const {
  if (code != o.code) return false;
  if (code == Code::BitVec) return bitvec == o.bitvec;
  if (code == Code::IoError) return kind == o.kind;
  return true;
}

std::string_view ring_shape_name(RingShape s) noexcept {
  switch (s) {
    case RingShape::Spsc: return "Spsc";
    case RingShape::Mpsc: return "Mpsc";
    case RingShape::Mpmc: return "Mpmc";
    case RingShape::Vyukov: return "Vyukov";
  }
  return "Spsc";
}

}  // namespace qz

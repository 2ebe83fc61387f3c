// Every structure family's error enumeration, with its printed form.
// Variant order is declaration order; names and field names are part of the
// module's external interface (they appear in OSError texts).
#pragma once

#include <string>

#include "shared/services/error_family.h"

namespace qz {

// ====================================================================
// Locks, waits and typed cells
// ====================================================================

QZ_ERROR_FAMILY(AtomicError, IoError, LayoutMismatch);
QZ_ERROR_FAMILY(WakerError, Full, Timeout, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(RwLockError, WouldBlock, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(CondvarError, WakerFull, Timeout, LayoutMismatch, Io);

struct BlockingRwLockError {
  enum class Code : uint8_t { Lock, Waker, Timeout, LayoutMismatch, Io };
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  RwLockError lock{};
  WakerError waker{};
  IoErrorKind kind = IoErrorKind::Other;

  BlockingRwLockError() = default;
  BlockingRwLockError(Code c) : code(c) {}  // NOLINT
  BlockingRwLockError(RwLockError e) : code(Code::Lock), lock(e) {}  // NOLINT
  BlockingRwLockError(WakerError e) : code(Code::Waker), waker(e) {}  // NOLINT
  static BlockingRwLockError io(IoErrorKind k);
  static BlockingRwLockError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const BlockingRwLockError& o) const;
};

struct SemaphoreError {
  enum class Code : uint8_t { Atomic, WouldBlock, Timeout, ReleaseOverflow };
  static constexpr Code WouldBlock = Code::WouldBlock;
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code ReleaseOverflow = Code::ReleaseOverflow;
  Code code{};
  AtomicError atomic{};

  SemaphoreError() = default;
  SemaphoreError(Code c) : code(c) {}  // NOLINT
  SemaphoreError(AtomicError e) : code(Code::Atomic), atomic(e) {}  // NOLINT
  void print(std::string& out) const;
  bool operator==(const SemaphoreError& o) const;
};

struct BlockingSemaphoreError {
  enum class Code : uint8_t { Semaphore, Waker, Timeout };
  static constexpr Code Timeout = Code::Timeout;
  Code code{};
  SemaphoreError semaphore{};
  WakerError waker{};

  BlockingSemaphoreError() = default;
  BlockingSemaphoreError(Code c) : code(c) {}  // NOLINT
  BlockingSemaphoreError(SemaphoreError e) : code(Code::Semaphore), semaphore(e) {}  // NOLINT
  BlockingSemaphoreError(WakerError e) : code(Code::Waker), waker(e) {}  // NOLINT
  void print(std::string& out) const;
  bool operator==(const BlockingSemaphoreError& o) const;
};

// Io keeps the kind and the failure's display text.
struct NotifierError {
  enum class Code : uint8_t { Io, LayoutMismatch };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;

  NotifierError() = default;
  NotifierError(Code c) : code(c) {}  // NOLINT
  static NotifierError io(IoErrorKind k, std::string text);
  static NotifierError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const NotifierError& o) const = default;
};

// ====================================================================
// Rings and queues
// ====================================================================

QZ_ERROR_FAMILY(AdaptiveRingError, Full, Empty, LayoutMismatch, PayloadTooLarge, NotStamped,
                NotDrainer, StaleBacklog, IoError);
QZ_ERROR_FAMILY(AdaptiveError, TooManyProducers, TooManyConsumers, GrowthFailed);
QZ_ERROR_FAMILY(BroadcastRingError, Full, Empty, NoConsumerSlot, InvalidConsumer, PayloadTooLarge,
                LayoutMismatch, IoError);

struct CapacityRingError {
  enum class Code : uint8_t { InvalidCapacity, CannotShrinkInFlight, Ring, Adaptive };
  static constexpr Code InvalidCapacity = Code::InvalidCapacity;
  Code code{};
  uint64_t in_flight = 0;
  uint64_t new_capacity = 0;
  AdaptiveRingError ring{};
  AdaptiveError adaptive{};

  CapacityRingError() = default;
  CapacityRingError(Code c) : code(c) {}  // NOLINT
  CapacityRingError(AdaptiveRingError e) : code(Code::Ring), ring(e) {}  // NOLINT
  CapacityRingError(AdaptiveError e) : code(Code::Adaptive), adaptive(e) {}  // NOLINT
  static CapacityRingError cannot_shrink_in_flight(uint64_t in_flight, uint64_t new_capacity);
  void print(std::string& out) const;
  bool operator==(const CapacityRingError& o) const;
};

// ====================================================================
// Sequences and regions
// ====================================================================

QZ_ERROR_FAMILY(SharedVecError, Full, OutOfBounds, LayoutMismatch, PayloadTooLarge, ReadOnly, IoError);
QZ_ERROR_FAMILY(SlabError, OutOfBounds, LayoutMismatch, ReadOnly, PayloadTooLarge, IoError);
QZ_ERROR_FAMILY(StackError, Full, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(RegionError, Full, InvalidPtr, PayloadTooLarge, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(ArenaError, Full, InvalidRef, InvalidUtf8, LayoutMismatch, ReadOnly, IoError);
QZ_ERROR_FAMILY(BitVecError, OutOfBounds, LayoutMismatch, IoError);

struct MarshalError {
  enum class Code : uint8_t { ShortBuffer, InvalidEncoding };
  static constexpr Code InvalidEncoding = Code::InvalidEncoding;
  Code code{};
  uint64_t expected = 0;
  uint64_t got = 0;

  MarshalError() = default;
  MarshalError(Code c) : code(c) {}  // NOLINT
  static MarshalError short_buffer(uint64_t expected, uint64_t got);
  void print(std::string& out) const;
  bool operator==(const MarshalError& o) const = default;
};

// Io keeps only the failure's display text; every I/O failure becomes Io.
struct DequeError {
  enum class Code : uint8_t {
    Io, InvalidCapacity, InvalidMagic, CapacityMismatch, SlotBytesMismatch, Full, Marshal
  };
  static constexpr Code InvalidCapacity = Code::InvalidCapacity;
  static constexpr Code InvalidMagic = Code::InvalidMagic;
  static constexpr Code Full = Code::Full;
  Code code{};
  std::string text;
  uint64_t file_capacity = 0;
  uint64_t requested = 0;
  uint32_t file_slot_bytes = 0;
  uint32_t type_slot_bytes = 0;
  MarshalError marshal{};

  DequeError() = default;
  DequeError(Code c) : code(c) {}  // NOLINT
  DequeError(MarshalError e) : code(Code::Marshal), marshal(e) {}  // NOLINT
  static DequeError io(std::string text);
  static DequeError from_io_failure(const IoFailure& f);
  static DequeError capacity_mismatch(uint64_t file_capacity, uint64_t requested);
  static DequeError slot_bytes_mismatch(uint32_t file_slot_bytes, uint32_t type_slot_bytes);
  void print(std::string& out) const;
  bool operator==(const DequeError& o) const = default;
};

struct LinkedListError {
  enum class Code : uint8_t { Region, InvalidHandle, LayoutMismatch, IoError };
  static constexpr Code InvalidHandle = Code::InvalidHandle;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  RegionError region{};
  IoErrorKind kind = IoErrorKind::Other;

  LinkedListError() = default;
  LinkedListError(Code c) : code(c) {}  // NOLINT
  LinkedListError(RegionError e) : code(Code::Region), region(e) {}  // NOLINT
  static LinkedListError io(IoErrorKind k);
  static LinkedListError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const LinkedListError& o) const;
};

// ====================================================================
// Maps and graphs
// ====================================================================

QZ_ERROR_FAMILY(HashMapError, Full, PayloadTooLarge, LayoutMismatch, KeyAbsent, IoError);
QZ_ERROR_FAMILY(BTreeMapError, Full, LayoutMismatch, InvalidConfig, IoError);
QZ_ERROR_FAMILY(TopologyMapError, NodeIndexOutOfBounds, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(HandleTableError, LayoutMismatch, PayloadTooLarge, Full, IoError);

struct LruError {
  enum class Code : uint8_t { WrongSize, ZeroCapacity, Map, List };
  static constexpr Code ZeroCapacity = Code::ZeroCapacity;
  Code code{};
  uint64_t expected = 0;
  uint64_t found = 0;
  HashMapError map{};
  LinkedListError list{};

  LruError() = default;
  LruError(Code c) : code(c) {}  // NOLINT
  LruError(HashMapError e) : code(Code::Map), map(e) {}  // NOLINT
  LruError(LinkedListError e) : code(Code::List), list(e) {}  // NOLINT
  static LruError wrong_size(uint64_t expected, uint64_t found);
  void print(std::string& out) const;
  bool operator==(const LruError& o) const;
};

struct GraphError {
  enum class Code : uint8_t { Region, InvalidNode, InvalidEdge, IoError };
  static constexpr Code InvalidNode = Code::InvalidNode;
  static constexpr Code InvalidEdge = Code::InvalidEdge;
  Code code{};
  RegionError region{};
  IoErrorKind kind = IoErrorKind::Other;

  GraphError() = default;
  GraphError(Code c) : code(c) {}  // NOLINT
  GraphError(RegionError e) : code(Code::Region), region(e) {}  // NOLINT
  static GraphError io(IoErrorKind k);
  void print(std::string& out) const;
  bool operator==(const GraphError& o) const;
};

// VecError carries nothing: a failure of the list form prints as the bare name.
struct UniversalError {
  enum class Code : uint8_t {
    InvalidStrategy, IoError, LayoutMismatch, VecError, MapError, Full, VersionExhausted
  };
  static constexpr Code InvalidStrategy = Code::InvalidStrategy;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  static constexpr Code VecError = Code::VecError;
  static constexpr Code Full = Code::Full;
  static constexpr Code VersionExhausted = Code::VersionExhausted;
  Code code{};
  IoErrorKind kind = IoErrorKind::Other;
  HashMapError map{};

  UniversalError() = default;
  UniversalError(Code c) : code(c) {}  // NOLINT
  UniversalError(HashMapError e) : code(Code::MapError), map(e) {}  // NOLINT
  static UniversalError io(IoErrorKind k);
  static UniversalError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const UniversalError& o) const;
};

// ====================================================================
// Coordination objects
// ====================================================================

QZ_ERROR_FAMILY(CellError, LayoutMismatch, PayloadTooLarge, NotInitialized, IoError);
QZ_ERROR_FAMILY(LazyValueError, LayoutMismatch, PayloadTooLarge, IoError);
QZ_ERROR_FAMILY(LazyWaitError, TimedOut, ClaimantGone);
QZ_ERROR_FAMILY(SharedArcError, HoldersExhausted, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(HolderTableError, LayoutMismatch, EmptyCapacity, IoError);
QZ_ERROR_FAMILY(HeartbeatError, LayoutMismatch, TableFull, IoError);

struct BarrierError {
  enum class Code : uint8_t { Atomic, EpochTooFarBehind, Timeout, NoLivePeers };
  static constexpr Code EpochTooFarBehind = Code::EpochTooFarBehind;
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code NoLivePeers = Code::NoLivePeers;
  Code code{};
  AtomicError atomic{};

  BarrierError() = default;
  BarrierError(Code c) : code(c) {}  // NOLINT
  BarrierError(AtomicError e) : code(Code::Atomic), atomic(e) {}  // NOLINT
  void print(std::string& out) const;
  bool operator==(const BarrierError& o) const;
};

struct RateLimiterError {
  enum class Code : uint8_t { InsufficientTokens, Timeout, InvalidConfig, LayoutMismatch, IoError };
  static constexpr Code Timeout = Code::Timeout;
  static constexpr Code InvalidConfig = Code::InvalidConfig;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  uint32_t available = 0;
  uint32_t requested = 0;
  IoErrorKind kind = IoErrorKind::Other;

  RateLimiterError() = default;
  RateLimiterError(Code c) : code(c) {}  // NOLINT
  static RateLimiterError insufficient_tokens(uint32_t available, uint32_t requested);
  static RateLimiterError io(IoErrorKind k);
  static RateLimiterError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const RateLimiterError& o) const;
};

// ====================================================================
// Epoch-pinned and versioned structures
// ====================================================================

QZ_ERROR_FAMILY(EpochsError, PinsExhausted, TicketsExhausted, LayoutMismatch, IoError);
// The display text the laned map's errors put after "epoch table: ".
std::string epochs_display(const EpochsError& e);

QZ_ERROR_FAMILY(FenceClockError, Full, LayoutMismatch, InvalidSlot, IoError);
QZ_ERROR_FAMILY(ChainError, LayoutMismatch, PayloadTooLarge, Full, NonMonotonicVersion, IoError);

struct VersionedSlabError {
  enum class Code : uint8_t { Pinned, Slab, Epochs };
  static constexpr Code Pinned = Code::Pinned;
  Code code{};
  SlabError slab{};
  EpochsError epochs{};

  VersionedSlabError() = default;
  VersionedSlabError(Code c) : code(c) {}  // NOLINT
  VersionedSlabError(SlabError e) : code(Code::Slab), slab(e) {}  // NOLINT
  VersionedSlabError(EpochsError e) : code(Code::Epochs), epochs(e) {}  // NOLINT
  void print(std::string& out) const;
  bool operator==(const VersionedSlabError& o) const;
};

struct VersionedMapError {
  enum class Code : uint8_t { RebornUnderPin, Full, LayoutMismatch, Epochs, IoError };
  static constexpr Code RebornUnderPin = Code::RebornUnderPin;
  static constexpr Code Full = Code::Full;
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  Code code{};
  EpochsError epochs{};
  IoErrorKind kind = IoErrorKind::Other;

  VersionedMapError() = default;
  VersionedMapError(Code c) : code(c) {}  // NOLINT
  VersionedMapError(EpochsError e) : code(Code::Epochs), epochs(e) {}  // NOLINT
  static VersionedMapError io(IoErrorKind k);
  static VersionedMapError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const VersionedMapError& o) const;
};

// ====================================================================
// Sketches
// ====================================================================

struct BloomFilterError {
  enum class Code : uint8_t { BitVec, LayoutMismatch, InvalidConfig, IoError };
  static constexpr Code LayoutMismatch = Code::LayoutMismatch;
  static constexpr Code InvalidConfig = Code::InvalidConfig;
  Code code{};
  BitVecError bitvec{};
  IoErrorKind kind = IoErrorKind::Other;

  BloomFilterError() = default;
  BloomFilterError(Code c) : code(c) {}  // NOLINT
  BloomFilterError(BitVecError e) : code(Code::BitVec), bitvec(e) {}  // NOLINT
  static BloomFilterError io(IoErrorKind k);
  static BloomFilterError from_io_failure(const IoFailure& f);
  void print(std::string& out) const;
  bool operator==(const BloomFilterError& o) const;
};

QZ_ERROR_FAMILY(BlockedBloomFilterError, LayoutMismatch, InvalidConfig, IoError);
QZ_ERROR_FAMILY(CountMinSketchError, InvalidConfig, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(HyperLogLogError, InvalidPrecision, LayoutMismatch, IoError);
QZ_ERROR_FAMILY(HistogramError, EmptyBoundaries, NonMonotonicBoundaries, LayoutMismatch, OutOfBounds,
                IoError);
QZ_ERROR_FAMILY(ReservoirError, PayloadTooLarge, LayoutMismatch, IoError);

// ====================================================================
// Ring shapes print like variants without data.
// ====================================================================

enum class RingShape : uint8_t { Spsc, Mpsc, Mpmc, Vyukov };
std::string_view ring_shape_name(RingShape s) noexcept;

}  // namespace qz

// The phrases that name what a call was doing. Every OSError a structure
// failure raises begins with one of them: "opening the ring: LayoutMismatch",
// "pushing: PayloadTooLarge". A built family keeps its phrases in its own
// binding file (families/<family>.cpp), made with the shapes below; the nouns
// and phrases listed here are those of families not yet built, and move to
// their family's file with it.
//
// A phrase is static text; the value of the call never goes into it (the
// error's printed form carries what it needs). The one phrase with a
// placeholder is "reading path {}", which takes a position in a batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::py {

struct ErrorContext {
  std::string_view lead;
  std::string_view noun = {};
  std::optional<uint64_t> index = std::nullopt;

  void append_to(std::string& out) const {
    out += lead;
    out += noun;
    if (index) out += std::to_string(*index);
  }
  std::string text() const {
    std::string out;
    append_to(out);
    return out;
  }
};

// ---- what each class is called in its phrases

namespace noun {
inline constexpr std::string_view kArena = "arena";
inline constexpr std::string_view kBTreeMap = "map";
inline constexpr std::string_view kBitVec = "bit vector";
inline constexpr std::string_view kBlockedBloomFilter = "filter";
inline constexpr std::string_view kBloomFilter = "filter";
inline constexpr std::string_view kBroadcastRing = "broadcast ring";
inline constexpr std::string_view kCapacityRing = "ring";
inline constexpr std::string_view kChannel = "channel";
inline constexpr std::string_view kCondvar = "condition";
inline constexpr std::string_view kCountMinSketch = "sketch";
inline constexpr std::string_view kDeque = "deque";
inline constexpr std::string_view kFrameRegion = "frame region";
inline constexpr std::string_view kGraph = "graph";
inline constexpr std::string_view kHandleTable = "table";
inline constexpr std::string_view kHashMap = "map";
inline constexpr std::string_view kHistogram = "histogram";
inline constexpr std::string_view kHyperLogLog = "counter";
inline constexpr std::string_view kKvMap = "map";
inline constexpr std::string_view kLeaderElection = "election";
inline constexpr std::string_view kLinkedList = "list";
inline constexpr std::string_view kLocaleRing = "ring";
inline constexpr std::string_view kLruCache = "cache";
inline constexpr std::string_view kNotifierSet = "notifier set";
inline constexpr std::string_view kOwnerLease = "lease";
inline constexpr std::string_view kPubSub = "pubsub ring";
inline constexpr std::string_view kRWLock = "lock";
inline constexpr std::string_view kRegion = "region";
inline constexpr std::string_view kReservoir = "reservoir";
inline constexpr std::string_view kRing = "ring";
inline constexpr std::string_view kSemaphore = "semaphore";
inline constexpr std::string_view kSlab = "slab";
inline constexpr std::string_view kStack = "stack";
inline constexpr std::string_view kTopologyMap = "topology";
inline constexpr std::string_view kTower = "tower";
inline constexpr std::string_view kUniversal = "set";
inline constexpr std::string_view kVec = "vec";
inline constexpr std::string_view kVersionedMap = "map";
inline constexpr std::string_view kAdaptiveQueue = "queue";
inline constexpr std::string_view kWorkQueue = "queue";
inline constexpr std::string_view kSensLink = "link";
}  // namespace noun

// ---- phrases built from a noun

// Constructors.
constexpr ErrorContext opening(std::string_view n) { return {"opening the ", n}; }
// open, open_read_only, open_as_thief, WorkQueue.steal_from.
constexpr ErrorContext attaching(std::string_view n) { return {"attaching to the ", n}; }
// reset.
constexpr ErrorContext resetting(std::string_view n) { return {"resetting the ", n}; }
// Tower.get_many: the position of the failing path in the batch, from 0.
constexpr ErrorContext reading_path(uint64_t position) { return {"reading path ", {}, position}; }

// ---- phrases of the module functions and operations

namespace ctx {
inline constexpr ErrorContext kBuildingThePair{"building the pair"};
inline constexpr ErrorContext kBuildingThePool{"building the pool"};
inline constexpr ErrorContext kBuildingTheGrid{"building the grid"};
inline constexpr ErrorContext kAttachingToThePair{"attaching to the pair"};
inline constexpr ErrorContext kAttachingToThePool{"attaching to the pool"};
inline constexpr ErrorContext kAttachingToTheGrid{"attaching to the grid"};

inline constexpr ErrorContext kAddingAtTheBack{"adding at the back"};
inline constexpr ErrorContext kAddingAtTheFront{"adding at the front"};
inline constexpr ErrorContext kAddressingTheFirstSlot{"addressing the first slot"};
inline constexpr ErrorContext kAddressingTheLastSlot{"addressing the last slot"};
inline constexpr ErrorContext kAllocatingASlot{"allocating a slot"};
inline constexpr ErrorContext kAppending{"appending"};
inline constexpr ErrorContext kAttachingANotifier{"attaching a notifier"};
inline constexpr ErrorContext kChangingShape{"changing shape"};
inline constexpr ErrorContext kClearing{"clearing"};
inline constexpr ErrorContext kClearingABit{"clearing a bit"};
inline constexpr ErrorContext kComparingAndExchanging{"comparing and exchanging"};
inline constexpr ErrorContext kFlushing{"flushing"};
inline constexpr ErrorContext kInserting{"inserting"};
inline constexpr ErrorContext kInterning{"interning"};
inline constexpr ErrorContext kLookingUp{"looking up"};
inline constexpr ErrorContext kMigrating{"migrating"};
inline constexpr ErrorContext kPopping{"popping"};
inline constexpr ErrorContext kPrewarming{"prewarming"};
inline constexpr ErrorContext kPublishing{"publishing"};
inline constexpr ErrorContext kPushing{"pushing"};
inline constexpr ErrorContext kPuttingStampsOnTheRing{"putting stamps on the ring"};
inline constexpr ErrorContext kReading{"reading"};
inline constexpr ErrorContext kReadingABit{"reading a bit"};
inline constexpr ErrorContext kReadingABucket{"reading a bucket"};
inline constexpr ErrorContext kReadingANode{"reading a node"};
inline constexpr ErrorContext kReadingARange{"reading a range"};
inline constexpr ErrorContext kReadingASlot{"reading a slot"};
inline constexpr ErrorContext kReadingASlotVersion{"reading a slot version"};
inline constexpr ErrorContext kReadingAValue{"reading a value"};
inline constexpr ErrorContext kReadingTheAddress{"reading the address"};
inline constexpr ErrorContext kReceiving{"receiving"};
inline constexpr ErrorContext kReceivingAFrame{"receiving a frame"};
inline constexpr ErrorContext kRegistering{"registering"};
inline constexpr ErrorContext kRegisteringAConsumer{"registering a consumer"};
inline constexpr ErrorContext kRegisteringAProducer{"registering a producer"};
inline constexpr ErrorContext kReleasingThePermit{"releasing the permit"};
inline constexpr ErrorContext kRemoving{"removing"};
inline constexpr ErrorContext kRemovingANode{"removing a node"};
inline constexpr ErrorContext kResizing{"resizing"};
inline constexpr ErrorContext kResolving{"resolving"};
inline constexpr ErrorContext kSending{"sending"};
inline constexpr ErrorContext kSendingAFrame{"sending a frame"};
inline constexpr ErrorContext kSettingABit{"setting a bit"};
inline constexpr ErrorContext kSettingARange{"setting a range"};
inline constexpr ErrorContext kSettingTheOrdering{"setting the ordering"};
inline constexpr ErrorContext kSettingTheOrderingMode{"setting the ordering mode"};
inline constexpr ErrorContext kStoringAValue{"storing a value"};
inline constexpr ErrorContext kSweeping{"sweeping"};
inline constexpr ErrorContext kTakingAPermit{"taking a permit"};
inline constexpr ErrorContext kTakingAPin{"taking a pin"};
inline constexpr ErrorContext kTakingFromTheBack{"taking from the back"};
inline constexpr ErrorContext kTakingFromTheFront{"taking from the front"};
inline constexpr ErrorContext kTakingTheReadHold{"taking the read hold"};
inline constexpr ErrorContext kTakingTheWriteHold{"taking the write hold"};
inline constexpr ErrorContext kTakingTokens{"taking tokens"};
inline constexpr ErrorContext kTogglingABit{"toggling a bit"};
inline constexpr ErrorContext kTouching{"touching"};
inline constexpr ErrorContext kWaitingOnTheCondition{"waiting on the condition"};
inline constexpr ErrorContext kWriting{"writing"};
inline constexpr ErrorContext kWritingARange{"writing a range"};
inline constexpr ErrorContext kWritingASlot{"writing a slot"};

// Fixed into their own templates by their classes; listed here so every
// phrase is in one place.
inline constexpr ErrorContext kOpeningTheLock = opening(noun::kRWLock);
inline constexpr ErrorContext kAttachingToTheLock = attaching(noun::kRWLock);
inline constexpr ErrorContext kOpeningTheSemaphore = opening(noun::kSemaphore);
inline constexpr ErrorContext kAttachingToTheSemaphore = attaching(noun::kSemaphore);
inline constexpr ErrorContext kOpeningTheLink = opening(noun::kSensLink);
}  // namespace ctx

}  // namespace qz::py

// The registry of every header tag of the system.
//
// Every region file begins with a tag: a 32- or 64-bit constant at offset 0,
// stored in native (little-endian) byte order, whose big-endian reading spells
// the kind's name (so the file's first bytes hold the letters in reverse).
// Some put a format version 1 in the low half (SPSC+1), two begin with 0xE7
// bytes. A tag is compared whole, never parsed for a version: a new format is
// a new tag. Attaching compares the tag before anything else, so a file of
// another kind, or one whose builder never finished, is never read as this
// kind.
//
// Each entry gives the tag's reading (its bytes in big-endian order), value,
// width and ordering, the file kind and its owners, and the size its attach
// step maps: fixed by the kind, computed by the owner from its parameters, or
// none here because the owner runs its own create and attach.
//
// Adding a header kind: one line in kTagRegistry, then a struct with the
// RegionKind items (mmf_attach.h) whose tag() is `registered_tag(value)`, a
// compile-time lookup that refuses an unregistered tag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shared/services/io_failure.h"
#include "shared/services/mmf_attach.h"

namespace qz {

enum class AttachSize : uint8_t {
  Fixed,     // the kind's own size
  Owners,    // the owner computes it from its parameters
  OwnRoad,   // the owner's constructor runs its own create and attach
  OpenOnly,  // created in place, attached by an attach-only open
};

struct TagEntry {
  std::string_view reading;  // the tag's bytes, most significant first
  uint64_t value;
  uint8_t bits;              // 32 or 64
  bool acquire;              // acquire load at attach, release store at build
  std::string_view kind;     // the file kind and its owners
  std::string_view attach;   // the kind's attach step
  AttachSize rule;
  uint64_t size;             // for AttachSize::Fixed

  constexpr RegionTag region_tag() const noexcept { return {value, bits, acquire}; }
};

namespace detail {
template <size_t N>
consteval std::string_view tag_bytes(const char (&s)[N]) {
  static_assert(N == 5 || N == 9, "a tag reads as four or eight bytes");
  return std::string_view(s, N - 1);
}
}  // namespace detail

// clang-format off
inline constexpr TagEntry kTagRegistry[] = {
  {detail::tag_bytes("APTC"), 0x41505443, 32, false, "typed cell: Atomic, Semaphore, EpochBarrier, LocaleRing, AdaptiveQueue", "TypedCellHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("\xE7\xE7WBKER\x01"), 0xE7E757424B455201, 64, false, "cross-process waker table: Condvar, RWLock and Semaphore at .waker.bin, Channel at .cw and .pw", "WakerTableHeader::try_attach", AttachSize::Fixed, 2112},
  {detail::tag_bytes("CONDVAR0"), 0x434F4E4456415230, 64, false, "condition variable's generation file", "CondvarHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("APRWLOCK"), 0x415052574C4F434B, 64, false, "reader/writer lock file .rwlock.bin", "RwLockFileKind (the road)", AttachSize::Fixed, 64},
  {detail::tag_bytes("BWRLWBK0"), 0x4257524C57424B30, 64, false, "reader/writer lock's wake-up file", "BlockingRwLockHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("HOLDLDG1"), 0x484F4C444C444731, 64, false, "hold ledger .holders.bin, one use each: RWLock's, Semaphore's, or the calls inside a reset-gated file", "HoldLedgerKind (the road; 2,112 or 4,160 bytes)", AttachSize::Owners, 0},
  {detail::tag_bytes("NTFY"), 0x4E544659, 32, false, "notifier set's .notify.bin", "NotifierHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("SPSC\0\0\0\x01"), 0x5350534300000001, 64, false, "SPSC ring: SpscRing, Lamport pairs, pool and grid lanes, adaptive rings' .spsc.bin, lane and generation files", "SpscRingHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APMF\0\0\0\x01"), 0x41504D4600000001, 64, false, "shared ring: Channel, adaptive rings' .vyukov.bin and generation files", "SharedRingHeader::open", AttachSize::OpenOnly, 0},
  {detail::tag_bytes("PEER"), 0x50454552, 32, true, "adaptive ring's peer directory .peers.bin", "PeerDirectoryHeader::try_attach", AttachSize::Fixed, 68160},
  {detail::tag_bytes("LOCPINS2"), 0x4C4F4350494E5332, 64, false, "locale ring's move pins .locale.pins.bin", "MovePinsKind (the road; 69,696 bytes)", AttachSize::Owners, 0},
  {detail::tag_bytes("AQPINS02"), 0x415150494E533032, 64, false, "adaptive queue's send pins .pins.bin", "SendPinsKind (the road; 65,600 bytes)", AttachSize::Owners, 0},
  {detail::tag_bytes("CAPGENS1"), 0x43415047454E5331, 64, false, "capacity ring's generation record .cap.gen.bin", "GenerationRecordKind (the road; 69,824 bytes)", AttachSize::Owners, 0},
  {detail::tag_bytes("\xE7\xE7\xE7\xE7PUBS"), 0xE7E7E7E750554253, 64, false, "PubSub ring", "PubSubHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APBC"), 0x41504243, 32, false, "BroadcastRing", "BroadcastRingHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("ORDR\0\0\0\x01"), 0x4F52445200000001, 64, false, "adaptive ring's ordering layer .ordering.bin", "the ordering layer's constructor", AttachSize::OwnRoad, 0},
  {detail::tag_bytes("WDEQ\0\0\0\x01"), 0x5744455100000001, 64, false, "work-stealing deque: Deque, WorkQueue, AdaptiveQueue", "the deque's constructor", AttachSize::Owners, 0},
  {detail::tag_bytes("APST"), 0x41505354, 32, false, "Stack", "StackHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APRG"), 0x41505247, 32, false, "shared region: Region, LinkedList, LruCache's list, Tower's levels, Graph's node and edge files", "SharedRegionHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APVV"), 0x41505656, 32, false, "shared vec: Vec, the list form of Universal", "SharedVecHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APSL"), 0x4150534C, 32, false, "slab: Slab, VersionedSlab", "SlabHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APBVEC 1"), 0x4150425645432031, 64, false, "bit vector: BitVec, the bits of BloomFilter", "BitVecHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APSARNA2"), 0x41505341524E4132, 64, false, "Arena", "ArenaHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("FRGN\0\0\0\x01"), 0x4652474E00000001, 64, true, "frame region: FrameRegion, the adaptive ring's frames region (a shared-memory one is claimed in place)", "FrameRegionFileKind (the road)", AttachSize::Owners, 0},
  {detail::tag_bytes("APHM"), 0x4150484D, 32, false, "hash map: HashMap, KvMap, LruCache's map, the map form of Universal", "SharedHashMapHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("RAWBTREE"), 0x5241574254524545, 64, false, "BTreeMap (the B-tree engine, byte keys)", "btree::TreeKind (the road)", AttachSize::Owners, 0},
  {detail::tag_bytes("APUV"), 0x41505556, 32, false, "Universal's state file .state.bin", "UniversalStateHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("APMFSTBL"), 0x41504D465354424C, 64, false, "HandleTable", "HandleTableHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APTOPO01"), 0x4150544F504F3031, 64, false, "TopologyMap", "TopologyMapHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("CPMF"), 0x43504D46, 32, false, "Cell", "CellHeader::try_attach", AttachSize::Fixed, 128},
  {detail::tag_bytes("ONCF"), 0x4F4E4346, 32, false, "LazyValue", "LazyValueHeader::try_attach", AttachSize::Fixed, 128},
  {detail::tag_bytes("APMFOWLS"), 0x41504D464F574C53, 64, false, "OwnerLease", "OwnerLeaseHeader::try_attach", AttachSize::Fixed, 128},
  {detail::tag_bytes("APRFLMTR"), 0x415052464C4D5452, 64, false, "RateLimiter", "RateLimiterHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("APMFLDRS"), 0x41504D464C445253, 64, false, "LeaderElection", "LeaderElectionHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("APMFHBAT"), 0x41504D4648424154, 64, false, "Heartbeat", "HeartbeatHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("SHAREDAR"), 0x5348415245444152, 64, false, "SharedArc", "SharedArcHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("HOLDERS1"), 0x484F4C4445525331, 64, true, "HolderTable", "HolderTableKind (the road)", AttachSize::Owners, 0},
  {detail::tag_bytes("EPOCHS_2"), 0x45504F4348535F32, 64, false, "epoch table: Epochs, the epoch files of VersionedSlab, VersionedMap and LanedMap", "EpochsHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("BTREEMAP"), 0x42545245454D4150, 64, false, "versioned B-tree file (the B-tree engine, u64 keys): VersionedMap, LanedMap's lanes", "btree::TreeKind (the road)", AttachSize::Owners, 0},
  {detail::tag_bytes("LANECLM1"), 0x4C414E45434C4D31, 64, false, "LanedMap's lane claims", "LaneClaimsHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APMFTPPT"), 0x41504D4654505054, 64, false, "TimePointTile", "TimePointTileHeader::try_attach", AttachSize::Fixed, 1088},
  {detail::tag_bytes("APMFVCNH"), 0x41504D4656434E48, 64, false, "VersionChain", "VersionChainHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APUFCLK0"), 0x41505546434C4B30, 64, false, "FenceClock", "FenceClockHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APBLOOM1"), 0x4150424C4F4F4D31, 64, false, "BloomFilter's header file", "BloomFilterHeader::try_attach", AttachSize::Fixed, 64},
  {detail::tag_bytes("BPLOOMB1"), 0x42504C4F4F4D4231, 64, false, "BlockedBloomFilter", "BlockedBloomHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APCMS001"), 0x4150434D53303031, 64, false, "CountMinSketch", "CountMinSketchHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APHLLV01"), 0x4150484C4C563031, 64, false, "HyperLogLog", "HyperLogLogHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APHIST01"), 0x4150484953543031, 64, false, "Histogram", "HistogramHeader::try_attach", AttachSize::Owners, 0},
  {detail::tag_bytes("APRSMPL1"), 0x415052534D504C31, 64, false, "Reservoir", "ReservoirHeader::try_attach", AttachSize::Owners, 0},
};

// The second, 64-bit tag of a shared region, chosen by the region's owner;
// Region and LinkedList take theirs from their caller (0 by default).
struct RegionTagEntry {
  std::string_view reading;
  uint64_t value;
  std::string_view region;
};
inline constexpr RegionTagEntry kRegionTags[] = {
  {detail::tag_bytes("LRUCACHE"), 0x4C52554341434845, "LruCache's list region"},
  {detail::tag_bytes("KTWORLEA"), 0x4B54574F524C4541, "Tower's leaf region"},
  {detail::tag_bytes("KTWORLNK"), 0x4B54574F524C4E4B, "Tower's link regions"},
};

// The tags a reset in place (rewrite_in_place.h) leaves at offset 0 of a
// file while it rewrites it, in place of the kind's: the kind's reading
// with its last letter "~". A file that holds one is the kind's own, under
// a reset or left by a reset that was killed; no attach takes it.
struct ResettingTagEntry {
  std::string_view reading;
  uint64_t value;
  uint64_t of;  // the kind's tag
};
inline constexpr ResettingTagEntry kResettingTags[] = {
  {detail::tag_bytes("APMFSTB~"), 0x41504D465354427E, 0x41504D465354424C},  // HandleTable
  {detail::tag_bytes("APTOPO0~"), 0x4150544F504F307E, 0x4150544F504F3031},  // TopologyMap
  {detail::tag_bytes("APMFTPP~"), 0x41504D465450507E, 0x41504D4654505054},  // TimePointTile
  {detail::tag_bytes("APMFVCN~"), 0x41504D4656434E7E, 0x41504D4656434E48},  // VersionChain
  {detail::tag_bytes("BPLOOMB~"), 0x42504C4F4F4D427E, 0x42504C4F4F4D4231},  // BlockedBloomFilter
};
// clang-format on

// The arena's earlier format: a file that begins with it is refused, never
// attached or rebuilt.
inline constexpr uint64_t kArenaEarlierTag = 0x41505341524E4131;  // APSARNA1

// The locale ring's earlier move pins, whose ring named its shared memory
// after the path with its separators turned into underscores: a ring that
// begins with them is refused while any process holds it, and removed by
// the next opener once none does.
inline constexpr uint64_t kLocalePinsEarlierTag = 0x4C4F4350494E5331;  // LOCPINS1

// The registered entry of a tag, at compile time; an unregistered tag does
// not compile.
consteval const TagEntry& registered_tag(uint64_t value) {
  for (const TagEntry& e : kTagRegistry) {
    if (e.value == value) return e;
  }
  throw "this tag is not in kTagRegistry";
}

// The resetting tag of a kind that has one, at compile time.
consteval uint64_t resetting_tag(uint64_t of) {
  for (const ResettingTagEntry& e : kResettingTags) {
    if (e.of == of) return e.value;
  }
  throw "this kind has no resetting tag in kResettingTags";
}

// The entry of a tag, or nothing.
const TagEntry* find_tag(uint64_t value) noexcept;

// What a name holds, for a caller about to remove it as a file of the kind
// `tag` names: nothing; one of that kind's files (a regular file, not
// reached through a symbolic link, that begins with the tag: the road links
// a file in only once its tag is written); or something else (a link, a
// FIFO, a directory, a file of another kind or of the user's own, one that
// cannot be read), which is never the module's to remove.
enum class TaggedFile : uint8_t { Absent, Tagged, Other };
TaggedFile tagged_file_at(const std::string& path, const RegionTag& tag) noexcept;

// The registered kind whose tag (or resetting tag) the file at `path` begins
// with, read without following a link: a finished file of that kind, since
// tags are written last and never change. None for nothing there, a file
// that begins with no registered tag, one too short to hold one, or
// anything but a regular file.
const TagEntry* registered_kind_at(const std::string& path) noexcept;
// The same for the first `n` bytes of a file, read already.
const TagEntry* registered_kind_of(const uint8_t* head, size_t n) noexcept;

// The road's attach step for a registered kind (qz::try_attach): the file
// mapped when it holds the kind's tag, absent for a missing or empty file or
// another tag, SizeMismatch for a short one. `size` is the owner's S; a
// fixed-size kind uses its own (pass 0, or the same size).
Result<std::optional<RegionFile>, IoFailure> try_attach_kind(std::string_view path, const TagEntry& kind,
                                                             uint64_t size = 0);

}  // namespace qz

// The link's datagrams: every one starts with a type byte; integers are
// little-endian and unsigned; offsets are byte offsets in the UDP payload.
//
//   type  name            bytes       fields after the type byte
//    1    ShardFrame      13 + shard  block u32, index u8, k u8, r u8, flags u8, session tag u32, shard
//    4    ControlFrame    variable    tagged records (control_frame.h)
//    8    Beacon          9           count u64
//    9    CodeSwitchFrame 26          switch point u64, code u8 (0 sliding, else block),
//                                     session u64, session tag u32, switch number u32
//   10    SourceFrame     21 + S      session u64, sequence u32, send time u32, symbol,
//                                     held from u32
//   11    RepairFrame     20 + S      session u64, repair index u32, first sequence u32,
//                                     window u16, flags u8, symbol
//   12    NackFrame       1 + 4n      n sequences u32
//   13    AckFrame        21          next expected u32, bitmap u64, session u64
//   14    ReceiverReport  8           loss u8, burstiness u8, congestion u8, rate u16, capacity u16
//   18    Probe           17          session u64, nonce u64
//   19    ProbeEcho       17          the probe's bytes 1..16
//
// S, the symbol size, is max_item_size + 2: the item's length (u16), the
// item, then zero bytes. Builders write exactly the stated length; parsers
// check the length their type needs first and answer nothing for less.
//
// Fields were added at the end of their frames, where a parser of the
// shorter form does not look: a source frame's "held from", the oldest
// sequence its sender still holds (a receiver that joins the stream starts
// there); an ACK's session, the link it acknowledges (a sender takes no
// other link's ACK); and a code-switch frame's sending link (its sliding
// session id and block session tag) and the switch's number, counted from 1
// over the link's life (a receiver keeps each link's stream apart, and
// takes no switch older than one it has). A source frame of 17 + S bytes,
// an ACK of 5 to 20 bytes and a code-switch frame of 10 to 25, as an end
// without them sends, still parse, without the fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace qz::link {

// ---------------------------------------------------------------- types

enum DatagramType : uint8_t {
  kShardType = 1,
  kControlType = 4,
  kBeaconType = 8,
  kCodeSwitchType = 9,
  kSourceType = 10,
  kRepairType = 11,
  kNackType = 12,
  kAckType = 13,
  kReportType = 14,
  kProbeType = 18,
  kProbeEchoType = 19,
};

// Data datagrams: the ones beacons count and senders count as sent.
constexpr bool is_data_type(uint8_t type) noexcept {
  return type == kShardType || type == kSourceType || type == kRepairType;
}

// A mask of the low `n` bits (all 32 from 32 on): the shards of a block.
constexpr uint32_t low_bits(uint32_t n) noexcept { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }

// ---------------------------------------------------------------- sizes

inline constexpr size_t kBeaconBytes = 9;
inline constexpr size_t kCodeSwitchBytes = 10;
inline constexpr size_t kNamedCodeSwitchBytes = 26;  // with its link and number
inline constexpr size_t kSourceHeaderBytes = 17;
inline constexpr size_t kHeldFromBytes = 4;  // after a source frame's symbol
inline constexpr size_t kRepairHeaderBytes = 20;
inline constexpr size_t kAckBytes = 13;  // with its bitmap
inline constexpr size_t kNamedAckBytes = 21;  // with its session as well
inline constexpr size_t kAckLeastBytes = 5;
inline constexpr size_t kReportBytes = 8;
inline constexpr size_t kReportLeastBytes = 4;
inline constexpr size_t kProbeBytes = 17;
inline constexpr size_t kShardHeaderBytes = 13;
inline constexpr size_t kSymbolLengthBytes = 2;

// The largest max_item_size of a link, whose repair frames (20 + S bytes,
// S = max_item_size + 2) are 2,048 bytes.
inline constexpr size_t kMaxItemSize = 2026;

constexpr size_t symbol_size(size_t max_item_size) noexcept { return max_item_size + kSymbolLengthBytes; }

// The demultiplexer reads into a buffer of this size; a longer datagram is
// cut to it, so every frame of the link must fit: the largest is a source
// frame of the largest item.
inline constexpr size_t kReceiveBufferBytes = kSourceHeaderBytes + symbol_size(kMaxItemSize) + kHeldFromBytes;
static_assert(kReceiveBufferBytes == 2049 && kRepairHeaderBytes + symbol_size(kMaxItemSize) == 2048);

// ---------------------------------------------------------------- little-endian fields

template <class T>
inline void put_le(uint8_t* at, T value) noexcept {
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <class T>
inline T get_le(const uint8_t* at) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(v);
}

using ByteView = std::span<const uint8_t>;

// ---------------------------------------------------------------- symbols

// Writes the symbol of `item` into `out` (S bytes): its length, the item,
// zeros. The item must be at most S - 2 bytes.
void write_symbol(std::span<uint8_t> out, ByteView item) noexcept;

// The item a symbol carries, or nothing when its length field runs past the
// symbol.
std::optional<ByteView> read_symbol(ByteView symbol) noexcept;

// ---------------------------------------------------------------- beacon, code switch

std::array<uint8_t, kBeaconBytes> build_beacon(uint64_t count) noexcept;
std::optional<uint64_t> parse_beacon(ByteView d) noexcept;

// The sending link a code-switch frame is for, and which of its switches.
struct SwitchingLink {
  uint64_t session = 0;  // its sliding code's session id
  uint32_t tag = 0;      // its block code's session tag
  uint32_t number = 0;   // the switch's number, from 1
  bool operator==(const SwitchingLink&) const = default;
};
struct CodeSwitch {
  uint64_t point = 0;  // the number of the first item the new code carries
  uint8_t code = 0;    // 0 sliding, 1 block
  std::optional<SwitchingLink> link;  // read from 26 bytes on
  bool operator==(const CodeSwitch&) const = default;
};
// The frame of an end that does not name its link (10 bytes).
std::array<uint8_t, kCodeSwitchBytes> build_code_switch(uint64_t point, bool block_code) noexcept;
// The frame of `link` (26 bytes): the 10 above, then the link.
std::array<uint8_t, kNamedCodeSwitchBytes> build_code_switch(uint64_t point, bool block_code,
                                                             const SwitchingLink& link) noexcept;
// The code is 1 whenever the byte is not 0.
std::optional<CodeSwitch> parse_code_switch(ByteView d) noexcept;

// ---------------------------------------------------------------- source and repair

struct SourceFrame {
  uint64_t session = 0;
  uint32_t sequence = 0;
  uint32_t send_time = 0;
  ByteView symbol;  // exactly S bytes
  std::optional<uint32_t> held_from;  // the oldest sequence the sender holds; read from 21 + S bytes
};
// A source frame carrying `item`: 21 + S bytes with `held_from`, else the
// 17 + S of a sender that does not say what it holds.
std::vector<uint8_t> build_source(uint64_t session, uint32_t sequence, uint32_t send_time, ByteView item,
                                  size_t symbol_bytes, std::optional<uint32_t> held_from = std::nullopt);
// Nothing below 17 + S bytes; the symbol is bytes 17 to 17 + S - 1, and
// the next four, when there, are "held from".
std::optional<SourceFrame> parse_source(ByteView d, size_t symbol_bytes) noexcept;

struct RepairFrame {
  uint64_t session = 0;
  uint32_t repair_index = 0;
  uint32_t first = 0;     // the oldest sequence in the window
  uint16_t window = 0;    // sequences first .. first + window - 1
  uint8_t flags = 0;      // high nibble the coefficient scheme (1), low nibble the density
  ByteView symbol;           // everything after the header; the receiver checks it is S bytes
  uint8_t scheme() const noexcept { return flags >> 4; }
  uint8_t density() const noexcept { return flags & 15; }
};
inline constexpr uint8_t kRepairScheme = 1;
std::vector<uint8_t> build_repair(uint64_t session, uint32_t repair_index, uint32_t first, uint16_t window,
                                  uint8_t density, ByteView symbol);
// Nothing below 20 bytes.
std::optional<RepairFrame> parse_repair(ByteView d) noexcept;

// ---------------------------------------------------------------- feedback

std::vector<uint8_t> build_nack(std::span<const uint32_t> sequences);
// The entries while 4 more bytes remain (a trailing partial entry is
// ignored); nothing when the type is not 12.
std::optional<std::vector<uint32_t>> parse_nack(ByteView d);

struct AckFrame {
  uint32_t next = 0;
  std::optional<uint64_t> bitmap;   // bit k: next + 1 + k is held; read from 13 bytes on
  std::optional<uint64_t> session;  // the link acknowledged; read from 21 bytes on
};
// The ACK of link `session` (21 bytes).
std::array<uint8_t, kNamedAckBytes> build_ack(uint32_t next, uint64_t bitmap, uint64_t session) noexcept;
// An ACK that names no link (13 bytes), as an end that does not name it sends.
std::array<uint8_t, kAckBytes> build_unnamed_ack(uint32_t next, uint64_t bitmap) noexcept;
// Nothing below 5 bytes.
std::optional<AckFrame> parse_ack(ByteView d) noexcept;

struct ReceiverReport {
  uint8_t loss = 0;         // 255ths
  uint8_t burstiness = 0;   // 255ths
  uint8_t congestion = 0;   // 255ths
  std::optional<uint16_t> rate_mbps;      // read from 6 bytes on
  std::optional<uint16_t> capacity_mbps;  // read from 8 bytes on
};
std::array<uint8_t, kReportBytes> build_report(uint8_t loss, uint8_t burstiness, uint8_t congestion,
                                               uint16_t rate_mbps, uint16_t capacity_mbps) noexcept;
// Nothing below 4 bytes.
std::optional<ReceiverReport> parse_report(ByteView d) noexcept;

// ---------------------------------------------------------------- probes

struct Probe {
  uint64_t session = 0;
  uint64_t nonce = 0;
  bool operator==(const Probe&) const = default;
};
std::array<uint8_t, kProbeBytes> build_probe(uint64_t session, uint64_t nonce) noexcept;
// The echo of a probe of 17 bytes or more: 19, then the probe's bytes 1..16.
std::array<uint8_t, kProbeBytes> build_probe_echo(ByteView probe) noexcept;
// A probe (type 18) or echo (type 19) of 17 bytes or more; nothing otherwise.
std::optional<Probe> parse_probe(ByteView d, uint8_t type) noexcept;

// ---------------------------------------------------------------- shard frames

inline constexpr uint8_t kShardParity = 1;   // index at least k
inline constexpr uint8_t kShardOuter = 2;    // a block of the outer code
inline constexpr uint8_t kShardResent = 4;

struct ShardHeader {
  uint32_t block = 0;
  uint8_t index = 0;
  uint8_t k = 0;
  uint8_t r = 0;
  uint8_t flags = 0;
  uint32_t session_tag = 0;
  bool operator==(const ShardHeader&) const = default;
};
struct ShardFrame {
  ShardHeader header;
  ByteView shard;
};
std::vector<uint8_t> build_shard_frame(const ShardHeader& header, ByteView shard);
// Nothing below the 13-byte header.
std::optional<ShardFrame> parse_shard_frame(ByteView d) noexcept;

// The item a block's data shard carries: the item after its 16-bit length
// (no further than the shard goes), or an empty item when the length is 0
// and the next byte is the sender's mark 1. Nothing for a filler (zeros)
// or a shard shorter than its length field.
std::optional<ByteView> data_shard_item(ByteView shard) noexcept;

}  // namespace qz::link

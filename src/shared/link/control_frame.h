// Control frames: the block code's type-4 datagrams of tagged records.
//
// After the type byte, zero or more records: one tag byte, the value's
// length as a variable-length integer, then exactly that many bytes. The
// variable-length integer is the QUIC one: the first byte's two high bits
// give the total length (1, 2, 4 or 8 bytes), the other bits hold the value,
// most significant byte first; the largest value is 2^62 - 1.
//
// Every field is optional; `probes` (tag 10) and `pairs` (tag 11) repeat.
// Decoding never fails: a wrong type byte answers nothing, a record cut
// short ends decoding with what was read, a value too short for its tag
// leaves that field as it was, tags outside 1..18 (the probes' padding,
// tag 127, among them) are skipped, and a varint wider than its field keeps
// its low bits.
//
// Tag 18 came last: a sender's answer to a challenge says with it where its
// block session stands in its link. An end that reads only tags 1..17
// skips it, as any tag it does not know, and reads the answer as before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared/link/formats.h"

namespace qz::link {

inline constexpr uint64_t kVarintMax = (uint64_t{1} << 62) - 1;

// Appends `value` in its shortest form; 2^62 or more is written as 2^62 - 1.
void put_varint(std::vector<uint8_t>& out, uint64_t value);

// Reads a varint at `pos` of `bytes`, advancing `pos`; nothing (and `pos`
// unchanged) when its bytes run past the end.
std::optional<uint64_t> get_varint(std::span<const uint8_t> bytes, size_t& pos) noexcept;

inline constexpr uint8_t kControlPaddingTag = 127;

struct ControlNak {
  uint32_t block = 0;
  uint32_t missing = 0;  // bit i: shard i is missing; all ones: nothing arrived
  bool operator==(const ControlNak&) const = default;
};
struct SenderClock {
  uint64_t micros = 0;
  uint64_t second = 0;  // always written 0
  bool operator==(const SenderClock&) const = default;
};
struct RouteMarks {
  uint8_t ttl = 0;
  uint8_t ecn = 0;
  uint8_t hops = 0;
  uint64_t congestion_marked = 0;
  uint64_t ecn_marked = 0;
  bool operator==(const RouteMarks&) const = default;
};
struct FrameCounts {
  uint32_t sent = 0;
  uint32_t accepted = 0;
  bool operator==(const FrameCounts&) const = default;
};
struct ProbeRecord {
  uint8_t train = 0;
  uint8_t index = 0;
  uint64_t send_time = 0;
  bool operator==(const ProbeRecord&) const = default;
};
struct Bandwidth {
  uint64_t available_kbps = 0;
  uint64_t capacity_kbps = 0;
  bool operator==(const Bandwidth&) const = default;
};
struct PeriodicityRecord {
  uint64_t period = 0;      // tenths of a second
  uint64_t next_spike = 0;  // tenths of a second, 0 when none
  uint8_t strength = 0;
  bool operator==(const PeriodicityRecord&) const = default;
};
struct Challenge {
  uint32_t session_tag = 0;
  uint64_t nonce = 0;
  bool operator==(const Challenge&) const = default;
};

struct ControlFrame {
  std::optional<uint32_t> acked_below;                    // 1
  std::optional<ControlNak> nak;                          // 2
  std::optional<std::array<uint8_t, 4>> path_summary;     // 3
  std::optional<SenderClock> sender_clock;                // 4
  std::optional<std::array<uint8_t, 6>> sender_status;    // 5
  std::optional<RouteMarks> route_marks;                  // 6
  std::optional<std::array<uint8_t, 2>> rtt_shape;        // 7
  std::optional<FrameCounts> frame_counts;                // 8
  std::optional<uint16_t> path_mtu;                       // 9
  std::vector<ProbeRecord> probes;                        // 10, repeats
  std::vector<std::array<uint8_t, 2>> pairs;              // 11, repeats
  std::optional<Bandwidth> bandwidth;                     // 12
  std::optional<uint64_t> receive_rate;                   // 13
  std::optional<PeriodicityRecord> periodicity;           // 14
  std::optional<Challenge> challenge;                     // 15
  std::optional<Challenge> challenge_answer;              // 16
  std::optional<uint32_t> session_tag;                    // 17
  // The sending link's latest code switch, as its code-switch frame names
  // it (25 bytes: the frame's after its type byte), with the tag of the
  // session that answers; number 0 when the link has switched no code (it
  // has run the block code from its first item).
  std::optional<CodeSwitch> latest_switch;                // 18

  bool operator==(const ControlFrame&) const = default;

  // The frame's bytes: type 4, then the present fields in tag order (the
  // probes and pairs after tag 9, before tag 12).
  std::vector<uint8_t> encode() const;
  // Nothing for an empty datagram or a first byte other than 4.
  static std::optional<ControlFrame> decode(std::span<const uint8_t> bytes);
};

// Whether `bytes` looks like a challenge or a challenge answer as the ends
// write them: a control frame of at most 64 bytes whose first record is tag
// 15 or 16. Only a hint for queueing it early; it is decoded like any frame.
bool is_challenge_frame(std::span<const uint8_t> bytes) noexcept;

// Appends one padding record (tag 127, zero bytes) so that `frame` becomes
// `total` bytes long, when there is room for the record's tag and length;
// answers whether it did.
bool pad_control_frame(std::vector<uint8_t>& frame, size_t total);

}  // namespace qz::link

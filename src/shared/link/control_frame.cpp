/*
 * Writes and reads control frames: a type byte, then records that each hold a tag, a varint length
 * and a value. Encoding turns the fields that are set into records in ascending tag order;
 * decoding walks the records and lets each fill its own field. Both directions rest on one varint
 * form, in which the top two bits of the first byte give the width. Padding works on a finished
 * frame, adding one more record to bring it to an exact size. No state is kept between calls.
 */
#include "shared/link/control_frame.h"

#include <algorithm>

#include "shared/link/formats.h"

namespace qz::link {

namespace {

// The varint of `value` in exactly `width` bytes (1, 2, 4 or 8; the value
// must fit).
void put_varint_width(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  // The prefix takes the top two bits of the first byte, so a width of w bytes leaves 8w - 2 bits
  // for the value. 300 in two bytes is 0x01 0x2c, written as 0x41 0x2c.
  const uint8_t prefix = width == 1 ? 0x00 : width == 2 ? 0x40 : width == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < width; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    if (i == 0) b = static_cast<uint8_t>((b & 0x3f) | prefix);
    out.push_back(b);
  }
}

size_t varint_width(uint64_t value) noexcept {
  if (value <= 63) return 1;
  if (value <= 16383) return 2;
  if (value <= (uint64_t{1} << 30) - 1) return 4;
  return 8;
}

// One record: the tag, the value's length, the value that `write` appends.
template <class F>
void record(std::vector<uint8_t>& out, uint8_t tag, F&& write) {
  // The value is built apart because its length goes out ahead of it, and the width of that length
  // depends on the finished size.
  std::vector<uint8_t> value;
  write(value);
  out.push_back(tag);
  put_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// A value's bytes being read: every read is bounded by the value.
struct ValueReader {
  std::span<const uint8_t> v;
  size_t pos = 0;
  std::optional<uint64_t> varint() noexcept { return get_varint(v, pos); }
  std::optional<uint8_t> byte() noexcept {
    if (pos >= v.size()) return std::nullopt;
    return v[pos++];
  }
  // pos never passes v.size(), since reads move it only over bytes that are there; the subtraction
  // therefore cannot wrap.
  bool has(size_t n) const noexcept { return v.size() - pos >= n; }
};

// A value too short for its record leaves the field as it was, and bytes beyond those read are
// ignored. A repeated tag replaces the earlier value, except for 10 and 11, which append.
void decode_value(ControlFrame& f, uint8_t tag, std::span<const uint8_t> value) {
  ValueReader in{value};
  switch (tag) {
    case 1:
      if (auto a = in.varint()) f.acked_below = static_cast<uint32_t>(*a);
      break;
    case 2: {
      auto block = in.varint();
      // The second read runs only after the first succeeded, so a mask in hand proves that block
      // can be dereferenced. The other records of several varints chain their reads the same way.
      auto mask = block ? in.varint() : std::nullopt;
      if (mask) f.nak = ControlNak{static_cast<uint32_t>(*block), static_cast<uint32_t>(*mask)};
      break;
    }
    case 3:
      // The fourth byte is optional: a value of three bytes gives 0 there.
      if (in.has(3)) f.path_summary = std::array<uint8_t, 4>{value[0], value[1], value[2], in.has(4) ? value[3] : uint8_t{0}};
      break;
    case 4: {
      auto a = in.varint();
      auto b = a ? in.varint() : std::nullopt;
      if (b) f.sender_clock = SenderClock{*a, *b};
      break;
    }
    case 5:
      if (in.has(6)) {
        std::array<uint8_t, 6> s{};
        std::copy_n(value.begin(), 6, s.begin());
        f.sender_status = s;
      }
      break;
    case 6:
      if (in.has(3)) {
        // The three leading bytes are enough for a record. The two counts stay 0 unless both can
        // be read, so one is never taken without the other.
        RouteMarks m{value[0], value[1], value[2], 0, 0};
        in.pos = 3;
        auto ce = in.varint();
        auto ect = ce ? in.varint() : std::nullopt;
        if (ce && ect) {
          m.congestion_marked = *ce;
          m.ecn_marked = *ect;
        }
        f.route_marks = m;
      }
      break;
    case 7:
      if (in.has(2)) f.rtt_shape = std::array<uint8_t, 2>{value[0], value[1]};
      break;
    case 8: {
      auto a = in.varint();
      auto b = a ? in.varint() : std::nullopt;
      if (b) f.frame_counts = FrameCounts{static_cast<uint32_t>(*a), static_cast<uint32_t>(*b)};
      break;
    }
    case 9:
      if (auto m = in.varint()) f.path_mtu = static_cast<uint16_t>(*m);
      break;
    case 10:
      if (in.has(2)) {
        // The two fixed bytes are read by index, so the reader has to be moved past them before
        // the varint.
        in.pos = 2;
        if (auto t = in.varint()) f.probes.push_back(ProbeRecord{value[0], value[1], *t});
      }
      break;
    case 11:
      if (in.has(2)) f.pairs.push_back(std::array<uint8_t, 2>{value[0], value[1]});
      break;
    case 12: {
      auto a = in.varint();
      auto b = a ? in.varint() : std::nullopt;
      if (b) f.bandwidth = Bandwidth{*a, *b};
      break;
    }
    case 13:
      if (auto r = in.varint()) f.receive_rate = *r;
      break;
    case 14: {
      auto a = in.varint();
      auto b = a ? in.varint() : std::nullopt;
      auto s = b ? in.byte() : std::nullopt;
      if (s) f.periodicity = PeriodicityRecord{*a, *b, *s};
      break;
    }
    case 15:
    case 16: {
      auto t = in.varint();
      auto n = t ? in.varint() : std::nullopt;
      // Both tags share one layout; the tag only chooses which field receives the result.
      if (n) (tag == 15 ? f.challenge : f.challenge_answer) = Challenge{static_cast<uint32_t>(*t), *n};
      break;
    }
    case 17:
      if (auto t = in.varint()) f.session_tag = static_cast<uint32_t>(*t);
      break;
    case 18:
      if (in.has(kNamedCodeSwitchBytes - 1)) {
        // The record carries a code switch frame without its type byte, which encode strips; it is
        // put back here because the parser takes the whole frame.
        std::array<uint8_t, kNamedCodeSwitchBytes> frame{kCodeSwitchType};
        std::copy_n(value.begin(), frame.size() - 1, frame.begin() + 1);
        f.latest_switch = parse_code_switch(frame);
      }
      break;
    default:
      break;  // outside 1..18: skipped
  }
}

}  // namespace

void put_varint(std::vector<uint8_t>& out, uint64_t value) {
  // A value above the cap is written as the cap, not refused; its high bits would otherwise be
  // lost under the width prefix.
  value = std::min(value, kVarintMax);
  put_varint_width(out, value, varint_width(value));
}

// pos moves only on success. A value written wider than it needs is accepted, which padding relies
// on.
std::optional<uint64_t> get_varint(std::span<const uint8_t> bytes, size_t& pos) noexcept {
  if (pos >= bytes.size()) return std::nullopt;
  const size_t width = size_t{1} << (bytes[pos] >> 6);
  if (bytes.size() - pos < width) return std::nullopt;
  uint64_t v = bytes[pos] & 0x3f;
  for (size_t i = 1; i < width; ++i) v = (v << 8) | bytes[pos + i];
  pos += width;
  return v;
}

std::vector<uint8_t> ControlFrame::encode() const {
  std::vector<uint8_t> out;
  out.reserve(64);
  out.push_back(kControlType);
  auto varints = [&](uint8_t tag, std::initializer_list<uint64_t> values) {
    record(out, tag, [&](std::vector<uint8_t>& v) {
      for (uint64_t x : values) put_varint(v, x);
    });
  };
  auto fixed = [&](uint8_t tag, std::span<const uint8_t> bytes) {
    record(out, tag, [&](std::vector<uint8_t>& v) { v.insert(v.end(), bytes.begin(), bytes.end()); });
  };
  if (acked_below) varints(1, {*acked_below});
  if (nak) varints(2, {nak->block, nak->missing});
  if (path_summary) fixed(3, *path_summary);
  if (sender_clock) varints(4, {sender_clock->micros, sender_clock->second});
  if (sender_status) fixed(5, *sender_status);
  // Bytes go in one push_back at a time: GCC 12 at -O3 warns falsely
  // (-Wstringop-overflow) about a list inserted into the empty value.
  if (route_marks) {
    record(out, 6, [&](std::vector<uint8_t>& v) {
      v.push_back(route_marks->ttl);
      v.push_back(route_marks->ecn);
      v.push_back(route_marks->hops);
      put_varint(v, route_marks->congestion_marked);
      put_varint(v, route_marks->ecn_marked);
    });
  }
  if (rtt_shape) fixed(7, *rtt_shape);
  if (frame_counts) varints(8, {frame_counts->sent, frame_counts->accepted});
  if (path_mtu) varints(9, {*path_mtu});
  for (const ProbeRecord& p : probes) {
    record(out, 10, [&](std::vector<uint8_t>& v) {
      v.push_back(p.train);
      v.push_back(p.index);
      put_varint(v, p.send_time);
    });
  }
  for (const auto& pair : pairs) fixed(11, pair);
  if (bandwidth) varints(12, {bandwidth->available_kbps, bandwidth->capacity_kbps});
  if (receive_rate) varints(13, {*receive_rate});
  if (periodicity) {
    record(out, 14, [&](std::vector<uint8_t>& v) {
      put_varint(v, periodicity->period);
      put_varint(v, periodicity->next_spike);
      v.push_back(periodicity->strength);
    });
  }
  if (challenge) varints(15, {challenge->session_tag, challenge->nonce});
  if (challenge_answer) varints(16, {challenge_answer->session_tag, challenge_answer->nonce});
  if (session_tag) varints(17, {*session_tag});
  if (latest_switch) {
    const CodeSwitch& c = *latest_switch;
    // A switch without a link goes out with a default-constructed one, and any nonzero code is
    // reduced to true.
    const auto frame = build_code_switch(c.point, c.code != 0, c.link.value_or(SwitchingLink{}));
    fixed(18, std::span<const uint8_t>(frame).subspan(1));
  }
  return out;
}

// Only an empty input or a wrong type byte gives nothing. A record cut short ends the walk, and
// the fields read before it are kept.
std::optional<ControlFrame> ControlFrame::decode(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != kControlType) return std::nullopt;
  ControlFrame f;
  size_t pos = 1;
  while (bytes.size() - pos >= 2) {
    const uint8_t tag = bytes[pos++];
    auto len = get_varint(bytes, pos);
    // The length is compared at 64 bits with what is left before it is narrowed, so subspan never
    // reaches past the frame.
    if (!len || *len > bytes.size() - pos) break;
    decode_value(f, tag, bytes.subspan(pos, static_cast<size_t>(*len)));
    pos += static_cast<size_t>(*len);
  }
  return f;
}

// Only the first record's tag is looked at. As encode writes tags in ascending order, a frame with
// a challenge matches only when no field of a lower tag is set.
bool is_challenge_frame(std::span<const uint8_t> bytes) noexcept {
  return bytes.size() >= 2 && bytes.size() <= 64 && bytes[0] == kControlType && (bytes[1] == 15 || bytes[1] == 16);
}

// The smallest padding is two bytes, a tag and a zero length, so a frame already at total or one
// byte short of it gets false and stays unchanged.
bool pad_control_frame(std::vector<uint8_t>& frame, size_t total) {
  if (total < frame.size() + 2) return false;
  const size_t room = total - frame.size() - 1;  // length field and value
  // The length field's width w and the value's size v with w + v = room; a
  // size that the shortest form would write one byte narrower is written
  // wider, which every decoder reads the same.
  for (size_t w : {size_t{1}, size_t{2}, size_t{4}}) {
    if (room < w) break;
    const size_t v = room - w;
    const uint64_t width_max = w == 1 ? 63 : w == 2 ? 16383 : (uint64_t{1} << 30) - 1;
    // With a room of 65, one length byte would leave 64 bytes, over its limit of 63; two length
    // bytes leave 63, which fit.
    if (v > width_max) continue;
    frame.push_back(kControlPaddingTag);
    put_varint_width(frame, v, w);
    frame.insert(frame.end(), v, uint8_t{0});
    return true;
  }
  return false;
}

}  // namespace qz::link

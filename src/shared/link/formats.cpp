/*
 * Turns the link's frames into bytes and back through stateless functions, so calls need no order
 * between them. Builders fill a zeroed array or vector at fixed offsets, with put_le giving the
 * same byte order on any host. Parsers test the length before they touch a field and return an
 * empty optional on a mismatch. Symbols and shards come back as views into the caller's datagram,
 * not copies, so that buffer must stay alive and unchanged while a parsed frame is in use.
 */
#include "shared/link/formats.h"

#include <algorithm>

namespace qz::link {

// An `out` too short for the length field is left untouched. With a 10-byte `out` and a 3-byte
// item, this writes 3, 0, the item and five zeros.
void write_symbol(std::span<uint8_t> out, ByteView item) noexcept {
  if (out.size() < kSymbolLengthBytes) return;
  // The caller keeps items within the symbol; the copy never runs past it.
  const size_t len = std::min(item.size(), out.size() - kSymbolLengthBytes);
  // The clamped length is stored, not the item's own, so read_symbol accepts the result even when
  // the item was cut.
  put_le<uint16_t>(out.data(), static_cast<uint16_t>(len));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (len != 0) std::memcpy(out.data() + kSymbolLengthBytes, item.data(), len);
  // Clears the tail so that a reused buffer leaves no bytes of an earlier item in the symbol.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(kSymbolLengthBytes + len), out.end(), uint8_t{0});
}

std::optional<ByteView> read_symbol(ByteView symbol) noexcept {
  if (symbol.size() < kSymbolLengthBytes) return std::nullopt;
  const size_t len = get_le<uint16_t>(symbol.data());
  // In a 10-byte symbol a length of 8 passes and 9 is refused. Length 0 gives an empty view, which
  // is distinct from no result.
  if (len > symbol.size() - kSymbolLengthBytes) return std::nullopt;
  return symbol.subspan(kSymbolLengthBytes, len);
}

std::array<uint8_t, kBeaconBytes> build_beacon(uint64_t count) noexcept {
  std::array<uint8_t, kBeaconBytes> b{};
  b[0] = kBeaconType;
  put_le<uint64_t>(b.data() + 1, count);
  return b;
}

std::optional<uint64_t> parse_beacon(ByteView d) noexcept {
  if (d.size() < kBeaconBytes || d[0] != kBeaconType) return std::nullopt;
  return get_le<uint64_t>(d.data() + 1);
}

std::array<uint8_t, kCodeSwitchBytes> build_code_switch(uint64_t point, bool block_code) noexcept {
  std::array<uint8_t, kCodeSwitchBytes> b{};
  b[0] = kCodeSwitchType;
  put_le<uint64_t>(b.data() + 1, point);
  b[9] = block_code ? 1 : 0;
  return b;
}

std::array<uint8_t, kNamedCodeSwitchBytes> build_code_switch(uint64_t point, bool block_code,
                                                             const SwitchingLink& link) noexcept {
  std::array<uint8_t, kNamedCodeSwitchBytes> b{};
  // The first 10 bytes match the unnamed frame, so a parser that knows only the short form still
  // reads the point and the code.
  const auto head = build_code_switch(point, block_code);
  std::copy(head.begin(), head.end(), b.begin());
  put_le<uint64_t>(b.data() + 10, link.session);
  put_le<uint32_t>(b.data() + 18, link.tag);
  put_le<uint32_t>(b.data() + 22, link.number);
  return b;
}

std::optional<CodeSwitch> parse_code_switch(ByteView d) noexcept {
  if (d.size() < kCodeSwitchBytes || d[0] != kCodeSwitchType) return std::nullopt;
  // Any nonzero code byte becomes 1, so comparing two CodeSwitch values does not depend on which
  // nonzero byte was sent.
  CodeSwitch c{get_le<uint64_t>(d.data() + 1), static_cast<uint8_t>(d[9] != 0 ? 1 : 0), std::nullopt};
  if (d.size() >= kNamedCodeSwitchBytes)
    c.link = SwitchingLink{get_le<uint64_t>(d.data() + 10), get_le<uint32_t>(d.data() + 18),
                           get_le<uint32_t>(d.data() + 22)};
  return c;
}

std::vector<uint8_t> build_source(uint64_t session, uint32_t sequence, uint32_t send_time, ByteView item,
                                  size_t symbol_bytes, std::optional<uint32_t> held_from) {
  // With S = 2028 the optional field starts at 17 + 2028 = 2045 and the frame ends at 2049 bytes,
  // exactly the receive buffer size.
  std::vector<uint8_t> b(kSourceHeaderBytes + symbol_bytes + (held_from ? kHeldFromBytes : 0));
  b[0] = kSourceType;
  put_le<uint64_t>(&b[1], session);
  put_le<uint32_t>(&b[9], sequence);
  put_le<uint32_t>(&b[13], send_time);
  write_symbol(std::span<uint8_t>(b).subspan(kSourceHeaderBytes, symbol_bytes), item);
  if (held_from) put_le<uint32_t>(&b[kSourceHeaderBytes + symbol_bytes], *held_from);
  return b;
}

// The frame does not carry S, so `symbol_bytes` must equal the value the sender built with. A
// smaller one would cut the symbol short and take some of its bytes for held_from.
std::optional<SourceFrame> parse_source(ByteView d, size_t symbol_bytes) noexcept {
  if (d.empty() || d[0] != kSourceType || d.size() < kSourceHeaderBytes + symbol_bytes) return std::nullopt;
  SourceFrame f{get_le<uint64_t>(&d[1]), get_le<uint32_t>(&d[9]), get_le<uint32_t>(&d[13]),
                d.subspan(kSourceHeaderBytes, symbol_bytes), std::nullopt};
  if (d.size() >= kSourceHeaderBytes + symbol_bytes + kHeldFromBytes)
    f.held_from = get_le<uint32_t>(&d[kSourceHeaderBytes + symbol_bytes]);
  return f;
}

std::vector<uint8_t> build_repair(uint64_t session, uint32_t repair_index, uint32_t first, uint16_t window,
                                  uint8_t density, ByteView symbol) {
  std::vector<uint8_t> b(kRepairHeaderBytes + symbol.size());
  b[0] = kRepairType;
  put_le<uint64_t>(&b[1], session);
  put_le<uint32_t>(&b[9], repair_index);
  put_le<uint32_t>(&b[13], first);
  put_le<uint16_t>(&b[17], window);
  // The scheme goes in the high nibble and the low four bits of the density in the other: scheme 1
  // with density 5 gives 0x15.
  b[19] = static_cast<uint8_t>((kRepairScheme << 4) | (density & 15));
  // Without a symbol the vector ends at the header, so indexing the byte after it would be out of
  // range.
  if (!symbol.empty()) std::memcpy(&b[kRepairHeaderBytes], symbol.data(), symbol.size());
  return b;
}

std::optional<RepairFrame> parse_repair(ByteView d) noexcept {
  if (d.size() < kRepairHeaderBytes || d[0] != kRepairType) return std::nullopt;
  return RepairFrame{get_le<uint64_t>(&d[1]), get_le<uint32_t>(&d[9]), get_le<uint32_t>(&d[13]),
                     get_le<uint16_t>(&d[17]), d[19], d.subspan(kRepairHeaderBytes)};
}

// An empty list gives a frame of the type byte alone, which parse_nack reads as an empty list, not
// as a failure.
std::vector<uint8_t> build_nack(std::span<const uint32_t> sequences) {
  std::vector<uint8_t> b(1 + 4 * sequences.size());
  b[0] = kNackType;
  for (size_t i = 0; i < sequences.size(); ++i) put_le<uint32_t>(&b[1 + 4 * i], sequences[i]);
  return b;
}

std::optional<std::vector<uint32_t>> parse_nack(ByteView d) {
  if (d.empty() || d[0] != kNackType) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve((d.size() - 1) / 4);
  // A 14-byte frame yields entries at 1, 5 and 9. The next would need bytes up to 17, so the odd
  // last byte is left.
  for (size_t at = 1; at + 4 <= d.size(); at += 4) out.push_back(get_le<uint32_t>(&d[at]));
  return out;
}

std::array<uint8_t, kNamedAckBytes> build_ack(uint32_t next, uint64_t bitmap, uint64_t session) noexcept {
  std::array<uint8_t, kNamedAckBytes> b{};
  b[0] = kAckType;
  put_le<uint32_t>(&b[1], next);
  put_le<uint64_t>(&b[5], bitmap);
  put_le<uint64_t>(&b[13], session);
  return b;
}

std::array<uint8_t, kAckBytes> build_unnamed_ack(uint32_t next, uint64_t bitmap) noexcept {
  std::array<uint8_t, kAckBytes> b{};
  // Cuts the named ACK before its session at byte 13, so the 0 passed for it never reaches the
  // frame. The temporary array lives until the copy is done.
  std::memcpy(b.data(), build_ack(next, bitmap, 0).data(), kAckBytes);
  return b;
}

std::optional<AckFrame> parse_ack(ByteView d) noexcept {
  if (d.size() < kAckLeastBytes || d[0] != kAckType) return std::nullopt;
  AckFrame a{get_le<uint32_t>(&d[1]), std::nullopt, std::nullopt};
  // Each optional field needs its full width: 12 bytes give `next` alone, and 20 bytes give the
  // bitmap but no session.
  if (d.size() >= kAckBytes) a.bitmap = get_le<uint64_t>(&d[5]);
  if (d.size() >= kNamedAckBytes) a.session = get_le<uint64_t>(&d[13]);
  return a;
}

std::array<uint8_t, kReportBytes> build_report(uint8_t loss, uint8_t burstiness, uint8_t congestion,
                                               uint16_t rate_mbps, uint16_t capacity_mbps) noexcept {
  std::array<uint8_t, kReportBytes> b{};
  b[0] = kReportType;
  b[1] = loss;
  b[2] = burstiness;
  b[3] = congestion;
  put_le<uint16_t>(&b[4], rate_mbps);
  put_le<uint16_t>(&b[6], capacity_mbps);
  return b;
}

std::optional<ReceiverReport> parse_report(ByteView d) noexcept {
  if (d.size() < kReportLeastBytes || d[0] != kReportType) return std::nullopt;
  ReceiverReport r{d[1], d[2], d[3], std::nullopt, std::nullopt};
  // Lengths 4 and 5 leave both rates empty, and 6 and 7 fill only the first. An empty rate means
  // it was not reported, which differs from a reported 0.
  if (d.size() >= 6) r.rate_mbps = get_le<uint16_t>(&d[4]);
  if (d.size() >= kReportBytes) r.capacity_mbps = get_le<uint16_t>(&d[6]);
  return r;
}

std::array<uint8_t, kProbeBytes> build_probe(uint64_t session, uint64_t nonce) noexcept {
  std::array<uint8_t, kProbeBytes> b{};
  b[0] = kProbeType;
  put_le<uint64_t>(&b[1], session);
  put_le<uint64_t>(&b[9], nonce);
  return b;
}

// Reads 16 bytes after the type without testing the length, so the caller must already know the
// probe has at least 17. Bytes beyond those are not echoed, so the reply is never longer than the
// probe.
std::array<uint8_t, kProbeBytes> build_probe_echo(ByteView probe) noexcept {
  std::array<uint8_t, kProbeBytes> b{};
  b[0] = kProbeEchoType;
  std::memcpy(&b[1], probe.data() + 1, kProbeBytes - 1);
  return b;
}

// Probe and echo share one layout, so the caller passes the type it expects and the other kind is
// refused.
std::optional<Probe> parse_probe(ByteView d, uint8_t type) noexcept {
  if (d.size() < kProbeBytes || d[0] != type) return std::nullopt;
  return Probe{get_le<uint64_t>(&d[1]), get_le<uint64_t>(&d[9])};
}

std::vector<uint8_t> build_shard_frame(const ShardHeader& h, ByteView shard) {
  std::vector<uint8_t> b(kShardHeaderBytes + shard.size());
  b[0] = kShardType;
  put_le<uint32_t>(&b[1], h.block);
  b[5] = h.index;
  b[6] = h.k;
  b[7] = h.r;
  b[8] = h.flags;
  put_le<uint32_t>(&b[9], h.session_tag);
  if (!shard.empty()) std::memcpy(&b[kShardHeaderBytes], shard.data(), shard.size());
  return b;
}

// Only the length and type are checked. Callers must not assume that index, k and r agree with one
// another, or that the shard has any bytes.
std::optional<ShardFrame> parse_shard_frame(ByteView d) noexcept {
  if (d.size() < kShardHeaderBytes || d[0] != kShardType) return std::nullopt;
  ShardHeader h{get_le<uint32_t>(&d[1]), d[5], d[6], d[7], d[8], get_le<uint32_t>(&d[9])};
  return ShardFrame{h, d.subspan(kShardHeaderBytes)};
}

std::optional<ByteView> data_shard_item(ByteView shard) noexcept {
  if (shard.size() < kSymbolLengthBytes) return std::nullopt;
  const size_t n = get_le<uint16_t>(shard.data());
  // Unlike read_symbol, a length past the end is cut, not refused: in a 10-byte shard a length of
  // 9 yields the 8 bytes there are.
  if (n > 0) return shard.subspan(kSymbolLengthBytes, std::min(n, shard.size() - kSymbolLengthBytes));
  // Bytes 0, 0, 1 mean an empty item and 0, 0, 0 a filler. write_symbol zeroes everything after an
  // empty item's length, so its output alone reads as a filler here until the mark is set.
  if (shard.size() > kSymbolLengthBytes && shard[kSymbolLengthBytes] == 1) return shard.subspan(kSymbolLengthBytes, 0);
  return std::nullopt;
}

}  // namespace qz::link

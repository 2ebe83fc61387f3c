// The link's datagram layouts, varints and control frames; every parser
// against random and truncated input.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "shared/link/control_frame.h"
#include "shared/link/formats.h"

namespace qz::link {
namespace {

using Buf = std::vector<uint8_t>;

// The fixed-size builders return std::array while parsers' inputs and expected bytes are held as
// Buf. Copying into a Buf lets a test slice, resize and compare both kinds of frame alike.
template <size_t N>
Buf buf(const std::array<uint8_t, N>& a) {
  return Buf(a.begin(), a.end());
}

TEST(Formats, SymbolsAndSlidingFramesHaveTheirSizes) {
  // A symbol is a two-byte length, the item, then zeros up to the symbol size, so items of up to
  // 100 bytes need 102.
  const size_t s = symbol_size(100);
  EXPECT_EQ(s, 102u);
  const Buf item{7, 8, 9};
  // 119 is 17 header bytes plus the 102-byte symbol. The item is only 3 bytes long, so the padding
  // is exercised too.
  Buf source = build_source(0x1122334455667788, 5, 99, item, s);
  ASSERT_EQ(source.size(), 119u);
  Buf want_symbol{3, 0, 7, 8, 9};
  want_symbol.resize(102, 0);
  EXPECT_EQ(Buf(source.begin() + 17, source.end()), want_symbol);
  EXPECT_EQ(source[0], 10);
  // Integers go low byte first: the session ends in 0x88, and that byte follows the type byte.
  EXPECT_EQ(source[1], 0x88);

  auto parsed = parse_source(source, s);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session, 0x1122334455667788u);
  EXPECT_EQ(parsed->sequence, 5u);
  EXPECT_EQ(parsed->send_time, 99u);
  // read_symbol cuts the item by its length prefix, so 3 bytes come back out of 102 and the zero
  // padding does not reach the caller.
  EXPECT_EQ(Buf(read_symbol(parsed->symbol)->begin(), read_symbol(parsed->symbol)->end()), item);
  EXPECT_FALSE(parsed->held_from);
  // Bytes past 17 + S are not the symbol's; one byte short is no frame.
  source.push_back(0xff);
  EXPECT_EQ(parse_source(source, s)->symbol.size(), s);
  // One spare byte is fewer than the four held_from takes, so the field is absent rather than half
  // read.
  EXPECT_FALSE(parse_source(source, s)->held_from);
  // The frame stood at 120 bytes with the extra 0xff; this drops that byte and the last padding
  // byte, leaving one fewer than 17 + 102.
  source.resize(118);
  EXPECT_FALSE(parse_source(source, s));
  // A sender that says from where it holds: four more bytes, which a parser
  // of the shorter frame passes over.
  Buf held = build_source(0x1122334455667788, 5, 99, item, s, 0xA1B2C3D4);
  ASSERT_EQ(held.size(), 123u);
  EXPECT_EQ(Buf(held.begin(), held.begin() + 119), build_source(0x1122334455667788, 5, 99, item, s));
  EXPECT_EQ(parse_source(held, s)->held_from, std::optional<uint32_t>(0xA1B2C3D4));
  EXPECT_EQ(parse_source(held, s)->symbol.size(), s);
  // At 122 bytes three of the four held_from bytes are there. The frame itself must still parse,
  // since the result is dereferenced, and only the optional field goes.
  EXPECT_FALSE(parse_source(Buf(held.begin(), held.end() - 1), s)->held_from);

  Buf repair = build_repair(1, 2, 3, 64, 0xF, want_symbol);
  // 20 header bytes plus the 102-byte symbol. parse_repair is given no symbol size, so the
  // datagram's own length decides how long the symbol is.
  ASSERT_EQ(repair.size(), 122u);
  auto r = parse_repair(repair);
  ASSERT_TRUE(r);
  // One byte carries both values, scheme 1 above density 15: 1 * 16 + 15 = 0x1F.
  EXPECT_EQ(r->flags, 0x1F);
  EXPECT_EQ(r->scheme(), 1);
  EXPECT_EQ(r->density(), 15);
  EXPECT_EQ(r->window, 64);
  EXPECT_EQ(r->first, 3u);
  EXPECT_EQ(r->repair_index, 2u);
  EXPECT_EQ(r->symbol.size(), 102u);
  EXPECT_FALSE(parse_repair(Buf(repair.begin(), repair.begin() + 19)));
  // The header alone is accepted with an empty symbol, so a caller cannot take a parsed repair to
  // mean that there are symbol bytes.
  EXPECT_TRUE(parse_repair(Buf(repair.begin(), repair.begin() + 20)));

  // A symbol whose length runs past it carries no item.
  EXPECT_FALSE(read_symbol(Buf{5, 0, 1, 2, 3, 4}));
  EXPECT_EQ(kMaxItemSize, 2026u);
  // 20 + 2 + 2026 = 2048. A source frame of the largest item with held_from takes 17 + 2028 + 4 =
  // 2049, one byte more, and it is that frame which sets the receive buffer's size. Growing either
  // header or the item limit moves these sums.
  EXPECT_EQ(kRepairHeaderBytes + symbol_size(kMaxItemSize), 2048u);
  EXPECT_EQ(build_source(1, 2, 3, Buf(kMaxItemSize, 1), symbol_size(kMaxItemSize), 4).size(), kReceiveBufferBytes);
}

TEST(Formats, FeedbackFrames) {
  Buf ack_bytes = buf(build_ack(100, 5, 0x0102030405060708));
  ASSERT_EQ(ack_bytes.size(), 21u);
  auto ack = parse_ack(ack_bytes);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->next, 100u);
  ASSERT_TRUE(ack->bitmap);
  // 101 and 103 held, 102 not.
  EXPECT_EQ(*ack->bitmap & 1, 1u);
  // Bit i stands for sequence next + 1 + i. The bitmap 5 is binary 101, so with next at 100 bits 0
  // and 2 mark 101 and 103.
  EXPECT_EQ(*ack->bitmap >> 1 & 1, 0u);
  EXPECT_EQ(*ack->bitmap >> 2 & 1, 1u);
  EXPECT_EQ(ack->session, std::optional<uint64_t>(0x0102030405060708));
  // The ACK that names no link is the named one's first 13 bytes; shorter
  // still, the bitmap goes, and below 5 bytes there is no ACK.
  EXPECT_EQ(buf(build_unnamed_ack(100, 5)), Buf(ack_bytes.begin(), ack_bytes.begin() + 13));
  // The lengths sit on the field edges: 5 ends after next, 12 is one byte short of the bitmap, 13
  // completes it, and 20 is one byte short of the session.
  for (size_t n : {5, 12, 13, 20}) {
    auto cut = parse_ack(Buf(ack_bytes.begin(), ack_bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_TRUE(cut) << n;
    EXPECT_EQ(cut->next, 100u);
    EXPECT_EQ(cut->bitmap.has_value(), n >= 13) << n;
    EXPECT_FALSE(cut->session) << n;
  }
  EXPECT_FALSE(parse_ack(Buf(ack_bytes.begin(), ack_bytes.begin() + 4)));

  const std::vector<uint32_t> seqs{0, 1, 2, 3};
  Buf nack = build_nack(seqs);
  // One type byte and four bytes for each of the four sequences. The byte pushed next makes 18,
  // and the parser must drop the unfinished entry without refusing the whole frame.
  EXPECT_EQ(nack.size(), 17u);
  nack.push_back(9);  // a trailing partial entry
  EXPECT_EQ(*parse_nack(nack), seqs);

  Buf report = buf(build_report(128, 2, 3, 0x1234, 0x5678));
  auto rep = parse_report(report);
  EXPECT_EQ(rep->loss, 128);
  EXPECT_EQ(*rep->rate_mbps, 0x1234);
  EXPECT_EQ(*rep->capacity_mbps, 0x5678);
  // Lengths 5 and 7 each stop one byte into a two-byte field. Such a field must read as absent,
  // never as a value made from half its bytes.
  for (size_t n : {4, 5, 6, 7}) {
    auto cut = parse_report(Buf(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_TRUE(cut) << n;
    EXPECT_EQ(cut->rate_mbps.has_value(), n >= 6) << n;
    EXPECT_FALSE(cut->capacity_mbps) << n;
  }
  EXPECT_FALSE(parse_report(Buf(report.begin(), report.begin() + 3)));
}

TEST(Formats, SteeringFramesProbesAndShards) {
  EXPECT_EQ(*parse_beacon(buf(build_beacon(77))), 77u);
  EXPECT_FALSE(parse_beacon(Buf{8, 1, 2, 3, 4, 5, 6, 7}));
  Buf sw = buf(build_code_switch(0x0102030405060708, true));
  EXPECT_EQ(sw, (Buf{9, 8, 7, 6, 5, 4, 3, 2, 1, 1}));
  // The last byte is read as a flag: 7 comes back as code 1, so the decoded value need not equal
  // the byte sent.
  sw[9] = 7;
  EXPECT_EQ(*parse_code_switch(sw), (CodeSwitch{0x0102030405060708, 1, std::nullopt}));
  EXPECT_FALSE(parse_code_switch(Buf(sw.begin(), sw.begin() + 9)));
  // A sender that names its link: sixteen more bytes, which a parser of the
  // shorter frame passes over; cut anywhere short of them, the frame parses
  // as the shorter one.
  const SwitchingLink link{0x1122334455667788, 0xA1B2C3D5, 3};
  Buf named = buf(build_code_switch(0x0102030405060708, false, link));
  ASSERT_EQ(named.size(), 26u);
  EXPECT_EQ(Buf(named.begin(), named.begin() + 10), buf(build_code_switch(0x0102030405060708, false)));
  EXPECT_EQ(*parse_code_switch(named), (CodeSwitch{0x0102030405060708, 0, link}));
  // 10 is the whole short frame and 25 is one byte short of the long one. The link is taken whole
  // or not at all.
  for (size_t n : {10, 25}) {
    EXPECT_EQ(*parse_code_switch(Buf(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(n))),
              (CodeSwitch{0x0102030405060708, 0, std::nullopt}))
        << n;
  }

  Buf probe = buf(build_probe(3, 4));
  // The echo is the probe with its type byte changed to 19, so the sender gets back exactly the
  // values it sent. parse_probe is told which type to expect, which keeps a probe from being taken
  // for an echo.
  Buf echo = buf(build_probe_echo(probe));
  EXPECT_EQ(echo[0], 19);
  EXPECT_TRUE(std::equal(echo.begin() + 1, echo.end(), probe.begin() + 1));
  EXPECT_EQ(*parse_probe(echo, kProbeEchoType), (Probe{3, 4}));
  EXPECT_FALSE(parse_probe(echo, kProbeType));
  EXPECT_FALSE(parse_probe(Buf(probe.begin(), probe.begin() + 16), kProbeType));

  ShardHeader h{0x80000001, 9, 8, 2, kShardParity | kShardResent, 0xabcdef01};
  Buf frame = build_shard_frame(h, Buf{1, 2, 3});
  EXPECT_EQ(frame.size(), 16u);
  // The header is 13 bytes with its integers low byte first, and the two flags together make 5.
  // The shard is whatever follows, so a cut at 12 bytes leaves no frame.
  EXPECT_EQ(frame, (Buf{1, 1, 0, 0, 0x80, 9, 8, 2, 5, 0x01, 0xef, 0xcd, 0xab, 1, 2, 3}));
  auto parsed = parse_shard_frame(frame);
  EXPECT_EQ(parsed->header, h);
  EXPECT_EQ(parsed->shard.size(), 3u);
  EXPECT_FALSE(parse_shard_frame(Buf(frame.begin(), frame.begin() + 12)));
}

// ---------------------------------------------------------------- varints and control frames

TEST(Varint, ShortestFormsAndTheCeiling) {
  struct Case {
    uint64_t value;
    Buf bytes;
  };
  // The top two bits of the first byte give the width, 1, 2, 4 or 8 bytes, and the rest is the
  // value, high byte first. The cases stand on both sides of each change of width: 63 fits in one
  // byte, while 64 becomes 0x40 0x40. Values above 62 bits are clamped to kVarintMax, not wrapped.
  for (const Case& c : {Case{0, {0x00}}, Case{63, {0x3f}}, Case{64, {0x40, 0x40}}, Case{16383, {0x7f, 0xff}},
                        Case{16384, {0x80, 0x00, 0x40, 0x00}},
                        Case{(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
                        Case{1u << 30, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}},
                        Case{kVarintMax, Buf(8, 0xff)}, Case{uint64_t{1} << 62, Buf(8, 0xff)},
                        Case{~uint64_t{0}, Buf(8, 0xff)}}) {
    Buf out;
    put_varint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    size_t pos = 0;
    EXPECT_EQ(*get_varint(out, pos), std::min(c.value, kVarintMax));
    EXPECT_EQ(pos, out.size());
    // Cut by one byte, it does not read and the position stays.
    Buf cut(out.begin(), out.end() - 1);
    // get_varint moved the position to the end above, so it goes back to 0 before the failing
    // read. For one-byte forms the cut buffer is empty, which covers reading from nothing.
    pos = 0;
    EXPECT_FALSE(get_varint(cut, pos));
    EXPECT_EQ(pos, 0u);
  }
}

TEST(ControlFrame, EdgeFrames) {
  EXPECT_FALSE(ControlFrame::decode(Buf{}));
  // The first byte must be the control type, 4; the record after a wrong type is not looked at.
  // The type byte alone is a valid frame with no fields set.
  EXPECT_FALSE(ControlFrame::decode(Buf{5, 1, 1, 3}));
  EXPECT_EQ(*ControlFrame::decode(Buf{4}), ControlFrame{});
  // Tag 1 whose value would be the missing third byte.
  EXPECT_EQ(*ControlFrame::decode(Buf{4, 1, 1}), ControlFrame{});

  ControlFrame challenge;
  challenge.challenge = Challenge{7, 1};
  // After the type, a record is a tag, a length and its value: tag 15, 2 bytes, then the varints 7
  // and 1.
  EXPECT_EQ(challenge.encode(), (Buf{4, 15, 2, 7, 1}));

  auto three = ControlFrame::decode(Buf{4, 3, 3, 1, 2, 3});
  EXPECT_EQ(three->path_summary, (std::array<uint8_t, 4>{1, 2, 3, 0}));

  // A tag outside 1..17 is skipped; what follows is read.
  auto skipped = ControlFrame::decode(Buf{4, 200, 2, 9, 9, 17, 1, 5});
  EXPECT_EQ(skipped->session_tag, 5u);

  ControlFrame probes;
  probes.probes = {{1, 0, 100}, {1, 1, 200000}, {2, 27, 1}};
  EXPECT_EQ(ControlFrame::decode(probes.encode())->probes, probes.probes);

  // A value too short for its tag leaves the field; a later duplicate wins;
  // wide varints keep their low bits.
  auto f = ControlFrame::decode(Buf{4, 2, 1, 5, 1, 1, 3, 1, 1, 4, 9, 2, 0x7f, 0xff,
                                    8, 9, 0xc0, 0, 0, 1, 0, 0, 0, 2, 3});
  EXPECT_FALSE(f->nak);
  EXPECT_EQ(f->acked_below, 4u);
  EXPECT_EQ(f->path_mtu, 0x3fff);
  // The first count is the eight-byte varint 0x100000002, and its low 32 bits are 2.
  EXPECT_EQ(f->frame_counts, (FrameCounts{2, 3}));
  Buf wide{4, 9, 8};
  put_varint(wide, (uint64_t{1} << 20) + 1400 - 1);
  wide.resize(3);
  Buf v;
  put_varint(v, (uint64_t{1} << 20) + 1400);
  // The length is itself a varint, but one below 64 is a single plain byte. Here the value takes 4
  // bytes, so the cast is enough.
  Buf frame{4, 9, static_cast<uint8_t>(v.size())};
  frame.insert(frame.end(), v.begin(), v.end());
  EXPECT_EQ(ControlFrame::decode(frame)->path_mtu, 1400);

  // Tag 6 with only its three bytes: counts are 0.
  EXPECT_EQ(ControlFrame::decode(Buf{4, 6, 3, 60, 2, 4})->route_marks, (RouteMarks{60, 2, 4, 0, 0}));
}

// A field added to ControlFrame must be set here as well: left unset it would be equal on both
// sides even if encode or decode dropped it.
TEST(ControlFrame, EveryFieldRoundTrips) {
  ControlFrame f;
  f.acked_below = 0xfffffffe;
  f.nak = ControlNak{12, 0xffffffff};
  f.path_summary = std::array<uint8_t, 4>{10, 20, 2, 3};
  f.sender_clock = SenderClock{123456789012, 0};
  f.sender_status = std::array<uint8_t, 6>{5, 0, 1, 1, 1, 0};
  f.route_marks = RouteMarks{57, 3, 7, 1000, 1u << 31};
  f.rtt_shape = std::array<uint8_t, 2>{3, 0};
  f.frame_counts = FrameCounts{17, 16};
  f.path_mtu = 1500;
  f.probes = {{9, 0, 5}, {9, 1, 70000}};
  f.pairs = {{1, 2}, {3, 4}};
  f.bandwidth = Bandwidth{50000, 100000};
  f.receive_rate = 77;
  f.periodicity = PeriodicityRecord{100, 0, 255};
  f.challenge = Challenge{0xffffffff, kVarintMax};
  f.challenge_answer = Challenge{3, 4};
  f.session_tag = 0x12345679;
  f.latest_switch = CodeSwitch{1ull << 40, 1, SwitchingLink{0xfedcba9876543210ull, 0x12345679, 3}};
  Buf bytes = f.encode();
  EXPECT_EQ(*ControlFrame::decode(bytes), f);

  // Records come in tag order, probes and pairs between tags 9 and 12.
  std::vector<uint8_t> tags;
  for (size_t pos = 1; pos < bytes.size();) {
    tags.push_back(bytes[pos++]);
    // get_varint first moves pos past the length, then the length is added to step over the value.
    // For the record 15, 2, 7, 1 at position 1, pos goes to 2, 3 and then 5.
    pos += *get_varint(bytes, pos);
  }
  EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 11, 11, 12, 13, 14, 15, 16, 17, 18}));

  // Cut anywhere, it decodes what came before the cut.
  for (size_t n = 1; n < bytes.size(); ++n) ASSERT_TRUE(ControlFrame::decode(Buf(bytes.begin(), bytes.begin() + n)));
}

TEST(ControlFrame, PaddingFillsTheDatagramExactly) {
  // The starts are picked for the gap they leave. A record with the shortest length form takes 2 +
  // n bytes up to n = 63 and 3 + n from 64, so one record can fill 65 or 67 bytes but not 66.
  // Starts 72 (from 6 bytes) and 1334 (to 1400) leave just that gap.
  for (size_t start : {6, 20, 70, 71, 72, 1333, 1334, 1336, 1337, 1398}) {
    ControlFrame f;
    f.probes = {{1, 2, 3}};
    Buf bytes = f.encode();
    ASSERT_EQ(bytes.size(), 6u);
    if (start > bytes.size()) {  // a frame of `start` bytes: a skipped record fills it
      const size_t at = bytes.size();
      ASSERT_TRUE(pad_control_frame(bytes, start));
      // Retagging the first filler gives the frame an unknown record to carry into the second
      // padding.
      bytes[at] = 200;
    }
    ASSERT_EQ(bytes.size(), start);
    ASSERT_TRUE(pad_control_frame(bytes, 1400)) << start;
    EXPECT_EQ(bytes.size(), 1400u) << start;
    EXPECT_EQ(ControlFrame::decode(bytes)->probes.size(), 1u);
  }
  // The one byte left cannot hold a tag and a length, so padding is refused.
  Buf full(1399, 4);
  EXPECT_FALSE(pad_control_frame(full, 1400));
}

// Seeded random and truncated datagrams through every parser.
TEST(Parsers, TakeRandomAndTruncatedInput) {
  // The fixed seed gives the same datagrams on each run, so a failure can be repeated. Results are
  // discarded: the test is that no parser crashes or hangs, and it shows most under a sanitizer.
  std::mt19937_64 rng(20240601);
  ControlFrame sample;
  sample.nak = ControlNak{1, 2};
  sample.probes = {{1, 2, 3}};
  sample.route_marks = RouteMarks{1, 2, 3, 4, 5};
  sample.periodicity = PeriodicityRecord{1, 2, 3};
  const std::vector<Buf> seeds{sample.encode(), build_source(1, 2, 3, Buf{1, 2}, 10, 4),
                               build_repair(1, 2, 3, 4, 5, Buf(12, 1)), buf(build_ack(1, 2, 3)),
                               build_nack(std::vector<uint32_t>{1, 2}), buf(build_report(1, 2, 3, 4, 5)),
                               buf(build_probe(1, 2)), build_shard_frame(ShardHeader{}, Buf(9, 3)),
                               buf(build_code_switch(1, true, SwitchingLink{2, 3, 4}))};
  auto all = [](const Buf& d) {
    (void)ControlFrame::decode(d);
    (void)parse_source(d, 10);
    (void)parse_source(d, kMaxItemSize + 2);
    // A parsed repair's symbol can still hold a random length prefix, so it is read as well.
    if (auto r = parse_repair(d)) (void)read_symbol(r->symbol);
    (void)parse_nack(d);
    (void)parse_ack(d);
    (void)parse_report(d);
    (void)parse_probe(d, kProbeType);
    (void)parse_beacon(d);
    (void)parse_code_switch(d);
    (void)parse_shard_frame(d);
    (void)read_symbol(d);
    size_t pos = 0;
    // This ends because a successful read moves pos on by at least one byte, and a read at the end
    // fails.
    while (get_varint(d, pos)) {
    }
  };
  for (int i = 0; i < 20000; ++i) {
    Buf d;
    if (i % 2 == 0) {
      d = seeds[rng() % seeds.size()];
      // Up to three bytes are overwritten before the cut, while d is still non-empty; after it,
      // the remainder by d.size() could divide by zero.
      for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) d[rng() % d.size()] = uint8_t(rng());
      d.resize(rng() % (d.size() + 1));
    } else {
      d.resize(rng() % 64);
      for (auto& b : d) b = uint8_t(rng());
      // About half of the random datagrams get a first byte below 20, where the frame types tested
      // here lie, so that more of them pass the type check and reach the field parsing.
      if (!d.empty() && rng() % 2) d[0] = uint8_t(rng() % 20);
    }
    all(d);
  }
}

}  // namespace
}  // namespace qz::link

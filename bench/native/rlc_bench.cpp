// The sliding code's encoder and decoder, timed natively for
// bench/bench_rlc.py. Prints one line per figure, "name value", best of the
// runs:
//
//   encode_w32_mbps    source megabytes a second through the encoder at
//   encode_w64_mbps    win 32 / 64, step 4, density 15
//   decode_w32_ns      decoder time per source symbol at 5% loss (sources
//   decode_w64_ns      and repairs added, a pass after every repair, the
//                      delivered prefix pruned and acknowledged)
//   encode_w32_ns      encoder time per source symbol, for the ratio
//   encode_w64_ns
//   recovered_w32      share of the lost symbols the passes rebuilt
//
//   rlc_bench [--symbols N] [--runs N] [--symbol-bytes S]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/link/rlc_code.h"

using qz::link::RepairRow;
using qz::link::RlcDecoder;
using qz::link::RlcEncoder;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Stream {
  std::vector<uint8_t> symbols;  // n x S
  size_t s = 0;
  const uint8_t* at(size_t i) const { return symbols.data() + i * s; }
};

Stream make_stream(size_t n, size_t s) {
  Stream st{std::vector<uint8_t>(n * s), s};
  std::mt19937_64 g(1);
  for (size_t i = 0; i + 8 <= st.symbols.size(); i += 8) {
    const uint64_t v = g();
    std::memcpy(st.symbols.data() + i, &v, 8);
  }
  return st;
}

double encode_seconds(const Stream& st, size_t n, uint16_t window) {
  RlcEncoder enc(st.s);
  enc.window_limit = window;
  enc.step = 4;
  enc.density = 15;
  size_t repairs = 0;
  const auto t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i)
    if (enc.add_source({st.at(i), st.s}).repair) ++repairs;
  const double took = seconds_since(t);
  if (repairs != n / 4) std::abort();
  return took;
}

struct DecodeRun {
  double seconds = 0;
  size_t lost = 0;
  size_t recovered = 0;
};

// The decoder as a receiving session drives it: sources (5% lost) and
// every repair added, a pass after each repair, the delivered prefix pruned,
// and the encoder's window trimmed to what is not yet delivered, as the
// sender's acknowledgements trim it. Only the decoder's calls are timed.
DecodeRun decode_run(const Stream& st, size_t n, uint16_t window) {
  RlcEncoder enc(st.s);
  enc.window_limit = window;
  enc.step = 4;
  enc.density = 15;
  std::mt19937 g(5);
  RlcDecoder dec(st.s);
  DecodeRun run;
  uint64_t next = 0;
  std::chrono::steady_clock::duration spent{};
  for (size_t i = 0; i < n; ++i) {
    auto e = enc.add_source({st.at(i), st.s});
    const bool lost = g() % 20 == 0;
    run.lost += lost;
    std::optional<RepairRow> row;
    if (e.repair)
      row = RepairRow{std::vector<uint8_t>(e.repair->payload.begin(), e.repair->payload.end()),
                      e.repair->repair_index, e.repair->first, e.repair->window, e.repair->flags};
    const auto t = std::chrono::steady_clock::now();
    if (!lost) dec.add_source(i, {st.at(i), st.s});
    if (row) {
      dec.add_row(std::move(*row));
      run.recovered += dec.decode().size();
      while (next <= i && dec.holds(next)) ++next;
      dec.prune(next);
    }
    spent += std::chrono::steady_clock::now() - t;
    enc.drop_below(next);
  }
  run.seconds = std::chrono::duration<double>(spent).count();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 200'000, runs = 3, s = 1202;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--symbols") n = v;
    else if (a == "--runs") runs = v;
    else if (a == "--symbol-bytes") s = v;
  }
  n -= n % 4;
  const Stream st = make_stream(n, s);
  for (uint16_t w : {uint16_t{32}, uint16_t{64}}) {
    double enc = 1e300, dec = 1e300;
    DecodeRun best;
    for (size_t r = 0; r < runs; ++r) {
      enc = std::min(enc, encode_seconds(st, n, w));
      DecodeRun d = decode_run(st, n, w);
      if (d.seconds < dec) {
        dec = d.seconds;
        best = d;
      }
    }
    std::printf("encode_w%u_mbps %.1f\n", w, static_cast<double>(n * s) / enc / 1e6);
    std::printf("encode_w%u_ns %.1f\n", w, enc / static_cast<double>(n) * 1e9);
    std::printf("decode_w%u_ns %.1f\n", w, dec / static_cast<double>(n) * 1e9);
    std::printf("recovered_w%u %.4f\n", w, best.lost ? static_cast<double>(best.recovered) / best.lost : 1.0);
  }
  return 0;
}

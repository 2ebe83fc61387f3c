/*
 * Erasure coding over GF(256): k data shards yield r parity shards, and missing data shards are
 * solved from k surviving shards of either kind. make builds the r x k coefficient matrix and its
 * lookup tables, which encode applies to the data. rebuild inverts the k matrix rows behind the
 * shards it picked and applies the inverse rows of the missing slots; reconstruct puts the results
 * back into the caller's slots. Both directions end in combine, which does the byte work with the
 * kernel chosen at that call.
 */
#include "shared/link/block_coder.h"

#include <algorithm>
#include <utility>

namespace qz::link {

// The bound of 256 keeps k + i within a byte, since its largest value is k + r - 1. With k = 4 and
// r = 2, row 0 holds the inverses of 4, 5, 6, 7 and row 1 those of 5, 4, 7, 6.
std::optional<BlockCoder> BlockCoder::make(size_t k, size_t r) {
  if (k == 0 || r == 0 || k + r > 256) return std::nullopt;
  BlockCoder coder(k, r);
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < k; ++j)
      // x_i = k + i lies in k..k+r-1 and y_j = j below k: never equal, so
      // the sum (XOR) is never 0.
      coder.matrix_[i * k + j] = gf256_inv(static_cast<uint8_t>((k + i) ^ j));
  coder.tables_.reserve(coder.matrix_.size());
  for (uint8_t c : coder.matrix_) coder.tables_.push_back(gf256_nibble_table(c));
  return coder;
}

namespace {

// Bytes of every shard handled at once: the strips of k inputs and of the
// outputs stay in the first-level cache while each output strip is summed.
constexpr size_t kStripBytes = 2048;

}  // namespace

// Sets each output to the sum of coefs[o * cols + t] times input t. Outputs are zeroed strip by
// strip before inputs are read, so no output may overlap an input. `tables` is read only under the
// split-nibble kernel and may be empty otherwise. A len of 5000 runs as strips of 2048, 2048 and
// 904 bytes.
void BlockCoder::combine(uint8_t kernel, const uint8_t* coefs, const NibbleTable* tables, size_t rows, size_t cols,
                         const uint8_t* const* in, uint8_t* const* out, size_t len) {
  for (size_t at = 0; at < len; at += kStripBytes) {
    const size_t n = std::min(kStripBytes, len - at);
    for (size_t o = 0; o < rows; ++o) {
      uint8_t* d = out[o] + at;
      std::fill_n(d, n, uint8_t{0});
      for (size_t t = 0; t < cols; ++t) {
        const uint8_t c = coefs[o * cols + t];
        if (c == 0) continue;
        if (c == 1) {
          gf256_xor_into(d, in[t] + at, n);
        } else if (kernel == kKernelSplitNibble) {
          gf256_mul_acc_table(tables[o * cols + t], d, in[t] + at, n);
        } else {
          gf256_mul_acc(kernel, d, in[t] + at, n, c);
        }
      }
    }
  }
}

Result<Unit, FecError> BlockCoder::encode(std::span<const std::span<const uint8_t>> data,
                                          std::span<const std::span<uint8_t>> parity) const {
  // The count check must precede data[0], which an empty span does not have.
  if (data.size() != k_ || parity.size() != r_) return err(FecError::BadParams);
  const size_t len = data[0].size();
  if (len == 0) return err(FecError::BadShardLen);
  for (auto& d : data)
    if (d.size() != len) return err(FecError::BadShardLen);
  for (auto& p : parity)
    if (p.size() != len) return err(FecError::BadShardLen);
  std::vector<const uint8_t*> in(k_);
  std::vector<uint8_t*> out(r_);
  for (size_t j = 0; j < k_; ++j) in[j] = data[j].data();
  for (size_t i = 0; i < r_; ++i) out[i] = parity[i].data();
  combine(chosen_kernel(), matrix_.data(), tables_.data(), r_, k_, in.data(), out.data(), len);
  return Unit{};
}

namespace {

// Gauss-Jordan inversion of the n x n matrix `a` (row-major), in place
// beside the identity; false when a column has no pivot.
bool invert(std::vector<uint8_t>& a, std::vector<uint8_t>& inv, size_t n) {
  inv.assign(n * n, 0);
  for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  auto row = [n](std::vector<uint8_t>& m, size_t r) { return m.data() + r * n; };
  // Every row step on `a` is repeated on `inv`, so once `a` has become the identity `inv` holds
  // the inverse. Addition here is XOR, which is why clearing a column needs no negation.
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    while (p < n && a[p * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c) {
      std::swap_ranges(row(a, p), row(a, p) + n, row(a, c));
      std::swap_ranges(row(inv, p), row(inv, p) + n, row(inv, c));
    }
    const uint8_t scale = gf256_inv(a[c * n + c]);
    if (scale != 1) {
      for (size_t j = 0; j < n; ++j) {
        row(a, c)[j] = gf256_mul(row(a, c)[j], scale);
        row(inv, c)[j] = gf256_mul(row(inv, c)[j], scale);
      }
    }
    for (size_t t = 0; t < n; ++t) {
      const uint8_t f = a[t * n + c];
      if (t == c || f == 0) continue;
      for (size_t j = 0; j < n; ++j) {
        row(a, t)[j] ^= gf256_mul(f, row(a, c)[j]);
        row(inv, t)[j] ^= gf256_mul(f, row(inv, c)[j]);
      }
    }
  }
  return true;
}

}  // namespace

// Slots 0 to k - 1 are data, the rest parity. Only missing data is rebuilt; with none missing the
// result is empty and no length is checked.
Result<std::vector<BlockCoder::Rebuilt>, FecError> BlockCoder::rebuild(std::span<const ShardView> slots) const {
  if (slots.size() != k_ + r_) return err(FecError::BadParams);
  std::vector<size_t> missing;
  for (size_t m = 0; m < k_; ++m)
    if (!slots[m]) missing.push_back(m);
  if (missing.empty()) return std::vector<Rebuilt>{};

  std::vector<size_t> chosen;
  chosen.reserve(k_);
  size_t len = 0;
  // Takes the first k present shards, so surviving data comes before parity. Shards after the k-th
  // are neither used nor checked for length.
  for (size_t s = 0; s < slots.size() && chosen.size() < k_; ++s) {
    if (!slots[s]) continue;
    if (chosen.empty()) {
      len = slots[s]->size();
    } else if (slots[s]->size() != len) {
      return err(FecError::BadShardLen);
    }
    chosen.push_back(s);
  }
  if (chosen.size() < k_ || len == 0) return err(FecError::TooFewShards);

  // Row t of `a` expresses chosen shard t in terms of the data shards. With k = 3 and slot 1
  // missing, slots 0, 2 and 3 give the rows 1 0 0, 0 0 1 and parity row 0; invert then swaps the
  // last two to find a pivot for column 1.
  std::vector<uint8_t> a(k_ * k_, 0);
  for (size_t row = 0; row < k_; ++row) {
    const size_t s = chosen[row];
    if (s < k_) {
      a[row * k_ + s] = 1;
    } else {
      std::copy_n(matrix_.data() + (s - k_) * k_, k_, a.data() + row * k_);
    }
  }
  std::vector<uint8_t> inv;
  if (!invert(a, inv, k_)) return err(FecError::TooFewShards);

  // One output row per missing data slot: row m of the inverse.
  std::vector<uint8_t> coefs;
  for (size_t m : missing) coefs.insert(coefs.end(), inv.begin() + m * k_, inv.begin() + (m + 1) * k_);
  const uint8_t kernel = chosen_kernel();
  std::vector<NibbleTable> tables;
  if (kernel == kKernelSplitNibble)
    for (uint8_t c : coefs) tables.push_back(gf256_nibble_table(c));
  std::vector<Rebuilt> rebuilt;
  for (size_t m : missing) rebuilt.push_back(Rebuilt{m, std::vector<uint8_t>(len)});
  std::vector<const uint8_t*> in(k_);
  std::vector<uint8_t*> out(missing.size());
  for (size_t t = 0; t < k_; ++t) in[t] = slots[chosen[t]]->data();
  for (size_t o = 0; o < missing.size(); ++o) out[o] = rebuilt[o].bytes.data();
  combine(kernel, coefs.data(), tables.data(), missing.size(), k_, in.data(), out.data(), len);
  return rebuilt;
}

// The views borrow the caller's vectors, and only slots that were empty are filled. On error no
// slot has changed; a missing parity slot stays empty even on success.
Result<Unit, FecError> BlockCoder::reconstruct(std::span<std::optional<std::vector<uint8_t>>> slots) const {
  std::vector<ShardView> views;
  views.reserve(slots.size());
  for (auto& s : slots) views.push_back(s ? ShardView(*s) : std::nullopt);
  auto rebuilt = rebuild(views);
  if (!rebuilt) return err(rebuilt.error());
  for (Rebuilt& r : rebuilt.value()) slots[r.slot] = std::move(r.bytes);
  return Unit{};
}

}  // namespace qz::link

#include "shared/link/block_coder.h"

#include <algorithm>
#include <utility>

namespace qz::link {

std::optional<BlockCoder> BlockCoder::make(size_t k, size_t r) {
  if (k == 0 || r == 0 || k + r > 256) return std::nullopt;
  BlockCoder coder(k, r);
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < k; ++j)
      // x_i = k + i lies in k..k+r-1 and y_j = j below k: never equal, so
      // the sum (XOR) is never 0.
      coder.matrix_[i * k + j] = gf256_inv(static_cast<uint8_t>((k + i) ^ j));
  return coder;
}

Result<Unit, FecError> BlockCoder::encode(std::span<const std::span<const uint8_t>> data,
                                          std::span<const std::span<uint8_t>> parity) const {
  if (data.size() != k_ || parity.size() != r_) return err(FecError::BadParams);
  const size_t len = data[0].size();
  if (len == 0) return err(FecError::BadShardLen);
  for (auto& d : data)
    if (d.size() != len) return err(FecError::BadShardLen);
  for (auto& p : parity)
    if (p.size() != len) return err(FecError::BadShardLen);
  const uint8_t kernel = chosen_kernel();
  for (size_t i = 0; i < r_; ++i) {
    uint8_t* out = parity[i].data();
    std::fill_n(out, len, uint8_t{0});
    for (size_t j = 0; j < k_; ++j) gf256_add_scaled(kernel, out, data[j].data(), len, matrix_[i * k_ + j]);
  }
  return Unit{};
}

namespace {

// Gauss-Jordan inversion of the n x n matrix `a` (row-major), in place
// beside the identity; false when a column has no pivot.
bool invert(std::vector<uint8_t>& a, std::vector<uint8_t>& inv, size_t n) {
  inv.assign(n * n, 0);
  for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  auto row = [n](std::vector<uint8_t>& m, size_t r) { return m.data() + r * n; };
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

Result<Unit, FecError> BlockCoder::reconstruct(std::span<std::optional<std::vector<uint8_t>>> slots) const {
  if (slots.size() != k_ + r_) return err(FecError::BadParams);
  bool all_data = true;
  for (size_t i = 0; i < k_; ++i) all_data = all_data && slots[i].has_value();
  if (all_data) return Unit{};

  std::vector<size_t> chosen;
  chosen.reserve(k_);
  size_t len = 0;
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

  const uint8_t kernel = chosen_kernel();
  for (size_t m = 0; m < k_; ++m) {
    if (slots[m]) continue;
    std::vector<uint8_t> out(len, 0);
    for (size_t t = 0; t < k_; ++t)
      gf256_add_scaled(kernel, out.data(), slots[chosen[t]]->data(), len, inv[m * k_ + t]);
    slots[m] = std::move(out);
  }
  return Unit{};
}

}  // namespace qz::link

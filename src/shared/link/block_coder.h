// BlockCoder: the systematic Reed-Solomon coder of the block code.
//
// k data shards travel as they are; r parity shards are computed from them
// with the Cauchy matrix 1/(x_i + y_j), x_i = k + i, y_j = j, over GF(2^8).
// Any k of the k + r shards rebuild the data shards. A coder holds its r x k
// matrix and a kernel byte; it is immutable after it is made and used by one
// thread at a time.
//
//   auto coder = BlockCoder::make(8, 2);          // nothing for bad k, r
//   coder->encode(data_views, parity_views);      // r parity shards
//   coder->reconstruct(slots);                    // missing data shards back
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "shared/link/errors.h"
#include "shared/link/gf256.h"

namespace qz::link {

class BlockCoder {
 public:
  // A coder, or nothing when k = 0, r = 0 or k + r > 256.
  static std::optional<BlockCoder> make(size_t k, size_t r);

  size_t k() const noexcept { return k_; }
  size_t r() const noexcept { return r_; }
  // Entry (i, j) of the parity matrix.
  uint8_t parity_entry(size_t i, size_t j) const noexcept { return matrix_[i * k_ + j]; }

  // 255 (the process-wide kernel decides) unless set.
  uint8_t kernel() const noexcept { return kernel_; }
  void set_kernel(uint8_t kernel) noexcept { kernel_ = kernel; }

  // Fills the r parity shards from the k data shards; all shards one
  // non-zero length. BadParams for a wrong number of shards, BadShardLen for
  // a length of 0 or a shard of another length.
  Result<Unit, FecError> encode(std::span<const std::span<const uint8_t>> data,
                                std::span<const std::span<uint8_t>> parity) const;

  // `slots` holds k + r optional shards in shard order (data 0..k-1, then
  // parity). On success every data slot holds its shard; missing parity
  // slots stay empty. The first k present slots are used and no other is
  // read. BadParams for a wrong slot count; BadShardLen when a chosen shard's
  // length differs from the first's; TooFewShards for fewer than k present
  // shards, shards of length 0, or a matrix that does not invert.
  Result<Unit, FecError> reconstruct(std::span<std::optional<std::vector<uint8_t>>> slots) const;

  // The same over borrowed shards: answers each missing data shard, rebuilt,
  // with its slot number in ascending order (nothing when every data slot
  // is present). The outcomes are reconstruct's.
  using ShardView = std::optional<std::span<const uint8_t>>;
  struct Rebuilt {
    size_t slot;
    std::vector<uint8_t> bytes;
  };
  Result<std::vector<Rebuilt>, FecError> rebuild(std::span<const ShardView> slots) const;

 private:
  BlockCoder(size_t k, size_t r) : k_(k), r_(r), matrix_(k * r) {}
  uint8_t chosen_kernel() const noexcept { return kernel_ == kKernelUnchosen ? gf256_kernel() : kernel_; }
  // out[o] = sum over t of coefs[o][t] * in[t], `len` bytes each; `tables`
  // holds the split-nibble tables of the coefficients when `kernel` is 7.
  static void combine(uint8_t kernel, const uint8_t* coefs, const NibbleTable* tables, size_t rows, size_t cols,
                      const uint8_t* const* in, uint8_t* const* out, size_t len);

  size_t k_;
  size_t r_;
  std::vector<uint8_t> matrix_;  // r rows of k, row-major
  std::vector<NibbleTable> tables_;  // the split-nibble tables of each entry
  uint8_t kernel_ = kKernelUnchosen;
};

}  // namespace qz::link

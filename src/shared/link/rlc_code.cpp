#include "shared/link/rlc_code.h"

#include <algorithm>
#include <cstring>

#include "shared/link/gf256.h"

namespace qz::link {

namespace {

// The split-nibble tables of the 64 coefficients, built once: a repair or a
// fold multiplies by the same few coefficients over and over.
const std::array<NibbleTable, 64>& coefficient_tables() {
  static const std::array<NibbleTable, 64> tables = [] {
    std::array<NibbleTable, 64> t{};
    for (size_t k = 0; k < t.size(); ++k) t[k] = gf256_nibble_table(RLC_COEFFICIENTS[k]);
    return t;
  }();
  return tables;
}

// dst += RLC_COEFFICIENTS[k] * src over n bytes: a plain XOR for the newest
// member (coefficient 1), the table kernel for the others.
void add_member(uint8_t kernel, uint8_t* dst, const uint8_t* src, size_t n, size_t k) {
  if (k == 0) {
    gf256_xor_into(dst, src, n);
  } else if (kernel == kKernelSplitNibble) {
    gf256_mul_acc_table(coefficient_tables()[k], dst, src, n);
  } else {
    gf256_mul_acc(kernel, dst, src, n, RLC_COEFFICIENTS[k]);
  }
}

}  // namespace

// ================================================================ encoder

RlcEncoder::RlcEncoder(size_t symbol_bytes) : symbol_bytes_(symbol_bytes), repair_(symbol_bytes) {}

void RlcEncoder::pop_front() noexcept {
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

EncodedSource RlcEncoder::add_source(std::span<const uint8_t> symbol) {
  const uint64_t sequence = next_++;
  if (count_ == ring_.size()) {
    // Grow, keeping the members in order from index 0.
    std::vector<Member> grown(std::max<size_t>(8, ring_.size() * 2));
    for (size_t j = 0; j < count_; ++j) grown[j] = std::move(at(j));
    ring_ = std::move(grown);
    head_ = 0;
  }
  Member& m = ring_[(head_ + count_) % ring_.size()];
  ++count_;
  m.sequence = sequence;
  m.symbol.resize(symbol_bytes_);
  const size_t n = std::min(symbol.size(), symbol_bytes_);
  std::memcpy(m.symbol.data(), symbol.data(), n);
  std::memset(m.symbol.data() + n, 0, symbol_bytes_ - n);
  trim_to(std::max<size_t>(window_limit, 1));

  since_repair_ = static_cast<uint16_t>(since_repair_ + 1);
  if (!coding || since_repair_ < std::max<uint16_t>(step, 1)) return {sequence, std::nullopt};
  since_repair_ = 0;

  RepairSymbol r;
  r.repair_index = repair_index_++;
  r.first = first_member();
  r.window = static_cast<uint16_t>(count_);
  const uint8_t d = density & 15;
  r.flags = static_cast<uint8_t>(kRlcScheme | d);
  std::fill(repair_.begin(), repair_.end(), 0);
  const uint8_t kernel = gf256_kernel();
  for (size_t j = 0; j < count_; ++j) {
    const size_t k = count_ - 1 - j;
    if (!rlc_takes_part(k, d)) continue;
    add_member(kernel, repair_.data(), at(j).symbol.data(), symbol_bytes_, k);
  }
  r.payload = repair_;
  return {sequence, r};
}

void RlcEncoder::trim_to(size_t keep) noexcept {
  while (count_ > keep) pop_front();
}

void RlcEncoder::drop_below(uint64_t sequence) noexcept {
  while (count_ > 0 && at(0).sequence < sequence) pop_front();
}

void RlcEncoder::restart_at(uint64_t sequence) noexcept {
  head_ = 0;
  count_ = 0;
  since_repair_ = 0;
  next_ = sequence;
}

// ================================================================ decoder

RlcDecoder::RlcDecoder(size_t symbol_bytes, size_t max_rows)
    : symbol_bytes_(symbol_bytes), max_rows_(std::max<size_t>(max_rows, 1)) {}

RlcDecoder::Slot* RlcDecoder::slot_of(uint64_t sequence) noexcept {
  if (slots_.empty()) return nullptr;
  Slot& s = slots_[sequence & (slots_.size() - 1)];
  return s.tag == sequence + 1 ? &s : nullptr;
}

const RlcDecoder::Slot* RlcDecoder::slot_of(uint64_t sequence) const noexcept {
  return const_cast<RlcDecoder*>(this)->slot_of(sequence);
}

bool RlcDecoder::holds(uint64_t sequence) const noexcept { return slot_of(sequence) != nullptr; }

std::span<const uint8_t> RlcDecoder::symbol(uint64_t sequence) const noexcept {
  const Slot* s = slot_of(sequence);
  if (s == nullptr) return {};
  return s->symbol;
}

// Widens lo_..hi_ to take `sequence`, growing the ring when the span needs
// it; false when the span would pass kMaxSpan.
bool RlcDecoder::make_room_for(uint64_t sequence) {
  if (known_count_ == 0) {
    lo_ = sequence;
    hi_ = sequence + 1;
  } else {
    const uint64_t lo = std::min(lo_, sequence);
    const uint64_t hi = std::max(hi_, sequence + 1);
    if (hi - lo > kMaxSpan) return false;
    lo_ = lo;
    hi_ = hi;
  }
  const uint64_t span = hi_ - lo_;
  if (span <= slots_.size()) return true;
  size_t size = std::max<size_t>(slots_.size(), 64);
  while (size < span) size *= 2;
  std::vector<Slot> grown(size);
  for (Slot& s : slots_)
    if (s.tag != 0) grown[(s.tag - 1) & (size - 1)] = std::move(s);
  slots_ = std::move(grown);
  return true;
}

void RlcDecoder::store(uint64_t sequence, const uint8_t* data, size_t n) {
  Slot& s = slots_[sequence & (slots_.size() - 1)];
  s.tag = sequence + 1;
  s.symbol.resize(symbol_bytes_);
  n = std::min(n, symbol_bytes_);
  std::memcpy(s.symbol.data(), data, n);
  std::memset(s.symbol.data() + n, 0, symbol_bytes_ - n);
  ++known_count_;
}

void RlcDecoder::erase(uint64_t sequence) noexcept {
  Slot* s = slot_of(sequence);
  if (s == nullptr) return;
  s->tag = 0;
  --known_count_;
}

bool RlcDecoder::add_source(uint64_t sequence, std::span<const uint8_t> symbol) {
  highest_ = std::max(highest_, sequence);
  if (holds(sequence)) return true;
  if (!make_room_for(sequence)) return false;
  store(sequence, symbol.data(), symbol.size());
  return true;
}

void RlcDecoder::add_row(RepairRow row) {
  if (row.window > 0) highest_ = std::max(highest_, row.first + row.window - 1);
  if (rows_.size() >= max_rows_) rows_.erase(rows_.begin());
  HeldRow held;
  held.reduced = row.payload;
  held.reduced.resize(symbol_bytes_, 0);
  held.row = std::move(row);
  rows_.push_back(std::move(held));
}

bool RlcDecoder::row_complete(const RepairRow& r) const noexcept {
  // Quick refusal: the newest member is the likeliest to be missing.
  if (r.window > 0 && !holds(r.end() - 1)) return false;
  for (uint64_t s = r.first; s < r.end(); ++s)
    if (!holds(s)) return false;
  return true;
}

void RlcDecoder::drop_complete_rows() {
  std::erase_if(rows_, [&](const HeldRow& h) { return row_complete(h.row); });
}

void RlcDecoder::prune(uint64_t p, uint64_t reach) {
  std::erase_if(rows_, [&](const HeldRow& h) { return h.row.end() <= p; });
  uint64_t q = p > reach ? p - reach : 0;
  for (const HeldRow& h : rows_) q = std::min(q, h.row.first);
  if (known_count_ == 0) return;
  const uint64_t stop = std::min(q, hi_);
  for (uint64_t s = lo_; s < stop; ++s) erase(s);
  lo_ = std::max(lo_, stop);
  if (known_count_ == 0) lo_ = hi_;
}

void RlcDecoder::reset(uint64_t sequence) {
  rows_.clear();
  for (Slot& s : slots_) s.tag = 0;
  known_count_ = 0;
  lo_ = hi_ = 0;
  highest_ = sequence;
}

void RlcDecoder::fold_known(HeldRow& h, uint8_t kernel) {
  const RepairRow& r = h.row;
  const uint8_t d = r.flags & 15;
  const uint16_t from = r.window > 64 ? static_cast<uint16_t>(r.window - 64) : 0;
  for (uint16_t j = from; j < r.window; ++j) {
    const size_t k = static_cast<size_t>(r.window) - 1 - j;
    if (!rlc_takes_part(k, d) || (h.folded & (uint64_t{1} << k))) continue;
    if (const Slot* known = slot_of(r.first + j)) {
      add_member(kernel, h.reduced.data(), known->symbol.data(), symbol_bytes_, k);
      h.folded |= uint64_t{1} << k;
    }
  }
}

namespace {
// From this many bytes a matrix row operation goes through the vector kernel.
constexpr size_t kKernelRowBytes = 128;
}  // namespace

std::vector<uint64_t> RlcDecoder::decode() {
  const uint64_t cutoff = highest_ >= kHorizon ? highest_ - kHorizon : 0;
  std::erase_if(rows_, [&](const HeldRow& h) { return h.row.end() <= cutoff; });

  // The unknowns: window positions at or above the cut-off that are not
  // known, ascending. Every row ends at or below highest + 1, so they lie
  // in cutoff..highest: one column index per offset.
  const size_t offsets = static_cast<size_t>(highest_ - cutoff) + 1;
  std::vector<int32_t> column(offsets, -1);
  for (const HeldRow& h : rows_)
    for (uint64_t s = std::max(h.row.first, cutoff); s < h.row.end() && s <= highest_; ++s)
      if (!holds(s)) column[static_cast<size_t>(s - cutoff)] = 0;
  std::vector<uint64_t> unknowns;
  for (size_t i = 0; i < offsets; ++i)
    if (column[i] == 0) {
      column[i] = static_cast<int32_t>(unknowns.size());
      unknowns.push_back(cutoff + i);
    }
  if (unknowns.empty()) {
    drop_complete_rows();
    return {};
  }
  const size_t cols = unknowns.size();

  // One equation per row that reaches an unknown and no member given up:
  // the coefficients of its unknown members. The payload side is kept as a
  // combination of rows (the right-hand block, an identity to start) and
  // worked out only for the unknowns solved, from the rows' payloads with
  // their known members folded out: rows that solve nothing this pass cost
  // no byte of payload work.
  std::vector<size_t> source_row;  // equation -> index in rows_
  std::vector<std::vector<uint8_t>> coefs;
  for (size_t ri = 0; ri < rows_.size(); ++ri) {
    const RepairRow& r = rows_[ri].row;
    std::vector<uint8_t> c(cols, 0);
    bool useful = true, any = false;
    const uint8_t d = r.flags & 15;
    const uint16_t from = r.window > 64 ? static_cast<uint16_t>(r.window - 64) : 0;
    for (uint16_t j = from; j < r.window && useful; ++j) {
      const size_t k = static_cast<size_t>(r.window) - 1 - j;
      if (!rlc_takes_part(k, d)) continue;
      const uint64_t s = r.first + j;
      if (holds(s)) continue;
      if (s < cutoff) {
        useful = false;  // reaches a sequence given up: no use this pass
      } else {
        c[static_cast<size_t>(column[static_cast<size_t>(s - cutoff)])] = RLC_COEFFICIENTS[k];
        any = true;
      }
    }
    if (!useful || !any) continue;
    source_row.push_back(ri);
    coefs.push_back(std::move(c));
  }
  const size_t eqs = coefs.size();
  if (eqs == 0) {
    drop_complete_rows();
    return {};
  }
  // Each equation as one row of bytes: its coefficients, then its
  // combination of the original equations.
  const size_t width = cols + eqs;
  std::vector<uint8_t> m(eqs * width, 0);
  for (size_t e = 0; e < eqs; ++e) {
    std::memcpy(m.data() + e * width, coefs[e].data(), cols);
    m[e * width + cols + e] = 1;
  }
  const uint8_t kernel = gf256_kernel();
  // Row operations on the matrix: a short row by table products (a vector
  // kernel's set-up would cost more than the row), a long one by the kernel.
  auto add_scaled_row = [&](uint8_t* dst, const uint8_t* src, uint8_t f) {
    if (width >= kKernelRowBytes) {
      gf256_add_scaled(kernel, dst, src, width, f);
      return;
    }
    for (size_t i = 0; i < width; ++i) dst[i] ^= gf256_mul(f, src[i]);
  };

  // Gauss-Jordan elimination.
  size_t pivot = 0;
  for (size_t col = 0; col < cols && pivot < eqs; ++col) {
    size_t found = pivot;
    while (found < eqs && m[found * width + col] == 0) ++found;
    if (found == eqs) continue;
    if (found != pivot)
      std::swap_ranges(m.begin() + static_cast<ptrdiff_t>(found * width),
                       m.begin() + static_cast<ptrdiff_t>((found + 1) * width),
                       m.begin() + static_cast<ptrdiff_t>(pivot * width));
    uint8_t* pr = m.data() + pivot * width;
    const uint8_t inv = gf256_inv(pr[col]);
    if (inv != 1)
      for (size_t i = 0; i < width; ++i) pr[i] = gf256_mul(pr[i], inv);
    for (size_t e = 0; e < eqs; ++e) {
      if (e == pivot) continue;
      uint8_t* er = m.data() + e * width;
      if (er[col] != 0) add_scaled_row(er, pr, er[col]);
    }
    ++pivot;
  }

  // The solved unknowns: equations left with one coefficient, equal to 1.
  std::vector<std::pair<size_t, uint64_t>> solved;  // (equation, sequence)
  for (size_t e = 0; e < eqs; ++e) {
    const uint8_t* er = m.data() + e * width;
    size_t nonzero = 0, at = 0;
    for (size_t i = 0; i < cols; ++i)
      if (er[i] != 0) {
        ++nonzero;
        at = i;
      }
    if (nonzero == 1 && er[at] == 1 && !holds(unknowns[at])) solved.emplace_back(e, unknowns[at]);
  }
  // Fold the known members out of every row a solution draws on, before any
  // solution is stored (the coefficients were taken with these unknown).
  for (const auto& [e, seq] : solved)
    for (size_t j = 0; j < eqs; ++j)
      if (m[e * width + cols + j] != 0) fold_known(rows_[source_row[j]], kernel);
  std::vector<std::vector<uint8_t>> payloads;
  for (const auto& [e, seq] : solved) {
    std::vector<uint8_t> p(symbol_bytes_, 0);
    for (size_t j = 0; j < eqs; ++j)
      gf256_add_scaled(kernel, p.data(), rows_[source_row[j]].reduced.data(), symbol_bytes_,
                       m[e * width + cols + j]);
    payloads.push_back(std::move(p));
  }
  std::vector<uint64_t> recovered;
  for (size_t i = 0; i < solved.size(); ++i) {
    const uint64_t seq = solved[i].second;
    if (holds(seq) || !make_room_for(seq)) continue;
    store(seq, payloads[i].data(), symbol_bytes_);
    recovered.push_back(seq);
  }
  drop_complete_rows();
  std::sort(recovered.begin(), recovered.end());
  return recovered;
}

}  // namespace qz::link

// The sliding random linear code: an encoder that, after every few source
// symbols, combines the most recent ones over GF(2^8) into a repair symbol,
// and a decoder that solves for missing source symbols from the repairs it
// holds.
//
// The coefficients are fixed: a window member's coefficient depends only on
// its distance k from the newest member, through RLC_COEFFICIENTS, and it
// takes part in a repair of density d when k <= 63 and k mod 16 <= d. The
// two ends agree on a repair from its first sequence, its window length and
// its density alone.
//
// Sequences are 64-bit here (sequence.h); the wire carries their low 32.
// Encoder and decoder belong to the one thread that drives their half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz::link {

inline constexpr std::array<uint8_t, 64> RLC_COEFFICIENTS = {
    1,   2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,   //
    53,  59,  61,  67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127,  //
    131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211,  //
    223, 227, 229, 233, 239, 241, 245, 247, 251, 253, 4,   8,   14,  22,  26,  34,
};

inline constexpr size_t kRlcMaxDistance = 63;
inline constexpr uint8_t kRlcScheme = 0x10;  // the flags' high nibble

// Whether the member at distance k takes part in a repair of density d.
constexpr bool rlc_takes_part(size_t k, uint8_t density) noexcept {
  return k <= kRlcMaxDistance && (k % 16) <= (density & 15);
}

// ---------------------------------------------------------------- encoder

struct RepairSymbol {
  uint32_t repair_index = 0;
  uint64_t first = 0;   // the oldest window member's sequence
  uint16_t window = 0;  // members first .. first + window - 1
  uint8_t flags = 0;    // 0x10 | density
  std::span<const uint8_t> payload;  // S bytes, valid until the next add_source
};

struct EncodedSource {
  uint64_t sequence = 0;
  std::optional<RepairSymbol> repair;
};

class RlcEncoder {
 public:
  explicit RlcEncoder(size_t symbol_bytes);

  // The settings the sending half takes from its level policy.
  uint16_t window_limit = 32;  // W: the most members kept (at least 1)
  uint16_t step = 4;           // a repair after every `step` sources
  uint8_t density = 15;        // low nibble used
  bool coding = true;

  size_t symbol_bytes() const noexcept { return symbol_bytes_; }
  uint64_t next_sequence() const noexcept { return next_; }
  uint32_t repair_index() const noexcept { return repair_index_; }
  size_t members() const noexcept { return count_; }
  // The sequence of the oldest member; the next sequence when empty.
  uint64_t first_member() const noexcept { return count_ == 0 ? next_ : at(0).sequence; }

  // Takes one source symbol (its first S bytes, zero-padded when shorter)
  // and answers its sequence and, when one is due, the repair symbol.
  EncodedSource add_source(std::span<const uint8_t> symbol);

  // Drops members from the front while the window holds more than `keep`.
  void trim_to(size_t keep) noexcept;
  // Drops members below `sequence` (acknowledged ones).
  void drop_below(uint64_t sequence) noexcept;
  // Restarts at `sequence`: empty window, count 0. Settings stay.
  void restart_at(uint64_t sequence) noexcept;

 private:
  struct Member {
    uint64_t sequence = 0;
    std::vector<uint8_t> symbol;  // S bytes; the buffer is reused
  };
  const Member& at(size_t j) const noexcept { return ring_[(head_ + j) % ring_.size()]; }
  Member& at(size_t j) noexcept { return ring_[(head_ + j) % ring_.size()]; }
  void pop_front() noexcept;

  size_t symbol_bytes_;
  std::vector<Member> ring_;  // grows as needed
  size_t head_ = 0;
  size_t count_ = 0;
  uint16_t since_repair_ = 0;
  uint64_t next_ = 0;
  uint32_t repair_index_ = 0;
  std::vector<uint8_t> repair_;
};

// ---------------------------------------------------------------- decoder

struct RepairRow {
  std::vector<uint8_t> payload;  // S bytes
  uint32_t repair_index = 0;
  uint64_t first = 0;
  uint16_t window = 0;
  uint8_t flags = 0;
  uint64_t end() const noexcept { return first + window; }  // one past the last member
};

class RlcDecoder {
 public:
  static constexpr uint64_t kHorizon = 128;
  // The most rows held; a further row replaces the oldest.
  static constexpr size_t kDefaultMaxRows = 256;
  // The widest span of sequences the known symbols may cover.
  static constexpr uint64_t kMaxSpan = 16384;

  explicit RlcDecoder(size_t symbol_bytes, size_t max_rows = kDefaultMaxRows);

  size_t symbol_bytes() const noexcept { return symbol_bytes_; }
  uint64_t highest() const noexcept { return highest_; }
  size_t rows() const noexcept { return rows_.size(); }
  size_t known() const noexcept { return known_count_; }

  // Stores a copy of `symbol` at `sequence` unless one is known there
  // (the first copy stays); raises highest. A sequence that would widen the
  // span past kMaxSpan is refused (false).
  bool add_source(uint64_t sequence, std::span<const uint8_t> symbol);
  // Appends a row (the oldest gives way at the row limit); raises highest
  // to its last sequence. The payload must be S bytes.
  void add_row(RepairRow row);

  bool holds(uint64_t sequence) const noexcept;
  // The symbol at `sequence`; empty when unknown.
  std::span<const uint8_t> symbol(uint64_t sequence) const noexcept;

  // One solving pass; answers the sequences recovered, ascending.
  std::vector<uint64_t> decode();
  // Removes rows ending at or before p, then known symbols below the
  // smaller of p - reach and the lowest first sequence left. A receiver
  // that delivered up to p passes the widest repair window it takes as
  // `reach`: a repair still on its way was made before its sender heard of
  // those deliveries and may combine any of the last `reach` symbols; one
  // forgotten would stand in that repair as one more unknown, and a single
  // loss it covers would not be rebuilt.
  void prune(uint64_t p, uint64_t reach = 0);
  // Removes every row whose whole window is known.
  void drop_complete_rows();
  // Forgets every row and symbol; highest becomes `sequence`.
  void reset(uint64_t sequence);

 private:
  // A held row, and its payload with known members taken out: each member
  // is folded in at most once, when a solution first needs the row, so a
  // row that never helps costs nothing and one that helps late is not
  // rebuilt each pass. The sums are those a rebuild of every equation from
  // the rows and the known symbols, each pass, would make.
  struct HeldRow {
    RepairRow row;
    std::vector<uint8_t> reduced;
    uint64_t folded = 0;  // bit k: the member at distance k is in `reduced`
  };

  struct Slot {
    uint64_t tag = 0;  // sequence + 1; 0 when empty
    std::vector<uint8_t> symbol;
  };
  Slot* slot_of(uint64_t sequence) noexcept;
  const Slot* slot_of(uint64_t sequence) const noexcept;
  bool make_room_for(uint64_t sequence);
  void store(uint64_t sequence, const uint8_t* data, size_t n);
  void erase(uint64_t sequence) noexcept;
  bool row_complete(const RepairRow& r) const noexcept;
  // Takes every known member not yet folded out of the row's payload.
  void fold_known(HeldRow& h, uint8_t kernel);

  size_t symbol_bytes_;
  size_t max_rows_;
  std::vector<HeldRow> rows_;  // arrival order
  // Known symbols in a ring indexed by sequence (a power-of-two size that
  // grows to kMaxSpan); lo_..hi_ bound the sequences that may be held.
  std::vector<Slot> slots_;
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;  // one past the highest held
  size_t known_count_ = 0;
  uint64_t highest_ = 0;
};

}  // namespace qz::link

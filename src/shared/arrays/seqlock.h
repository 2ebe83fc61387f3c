// Seqlocked slots: the slot layout rule and the per-slot protocol that the
// vec, the slab (and the structures built on their files) share.
//
// Slot layout, from element_size and alignment:
//   data offset   round_up(8, alignment)
//   stride        round_up(data offset + element_size, max(64, alignment))
//   header size   round_up(64, alignment)            (offset of slot 0)
//
// One slot:
//   offset  width  field
//        0  u32    sequence   even: no writer inside; odd: a writer copies
//        4  u32    owner      who last wrote or claimed the slot (below)
//   data offset    payload    element_size bytes
//
// The owner word is this code's own use of bytes the format leaves free (the
// data offset is at least 8). Bits 0..28 hold a process id, bits 29..31 what
// that process does with the slot:
//   None    nothing recorded (a fresh slot, or an append published)
//   Claim   an append claimed the slot and has not finished its copy
//   Done    an append finished its copy and has not published it
//   Write   an overwrite (set) of a live slot
//   Hole    (a set's list only) the claim of a process that died before its
//           copy ended, published holding no element
//   Dropped an append that failed after its claim and gave its slot up: the
//           slot is published holding no element (zeros, or a hole in a
//           set's list) by whoever waits on it, as a dead claimer's is
// It lets a waiter tell a dead process's unfinished work from a slow live
// one: only the sequence word decides what a reader may trust; the owner word
// only tells a waiter whom it waits for.
//
// Writers step the sequence from even to odd by compare-and-swap, so two
// writers of one slot take turns instead of tearing it. The sequence and the
// owner word form one 8-aligned 64-bit word (the slot is 8-aligned), and a
// writer changes them together: the odd step records its start word, the
// even step its end word, so no moment exists at which the sequence is odd
// and the owner word does not name the writer inside; a writer killed
// anywhere in its turn is found out by its waiters. Payload bytes are
// copied through atomic accesses (8 bytes at a time: the payload is
// 8-aligned; release stores, acquire loads), so a reader that races a
// writer reads a torn copy, which the sequence then rejects, but never
// performs a data race.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/refusal.h"
#include "platform/region_files.h"
#include "platform/platform.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"

namespace qz::arrays {

static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);

// ---------------------------------------------------------------- layout

struct SlotLayout {
  uint64_t data_offset = 0;
  uint64_t stride = 0;
  uint64_t header_size = 0;
};

// The geometry rule for an element: size 1 to 2^32 − 1, alignment a power of
// two below 2^32.
constexpr bool valid_element(uint64_t element_size, uint64_t alignment) noexcept {
  return element_size >= 1 && element_size <= 0xFFFFFFFFull && alignment != 0 &&
         (alignment & (alignment - 1)) == 0 && alignment <= 0x80000000ull;
}

constexpr uint64_t round_up(uint64_t v, uint64_t to) noexcept { return (v + to - 1) / to * to; }

// The layout of a valid element (nothing for one the rule refuses).
constexpr std::optional<SlotLayout> slot_layout(uint64_t element_size, uint64_t alignment) noexcept {
  if (!valid_element(element_size, alignment)) return std::nullopt;
  SlotLayout l;
  l.data_offset = round_up(8, alignment);
  l.stride = round_up(l.data_offset + element_size, alignment > 64 ? alignment : 64);
  l.header_size = round_up(64, alignment);
  return l;
}

// header size + capacity × stride, or nothing when it does not fit a signed
// 64-bit length.
constexpr std::optional<uint64_t> slots_file_length(const SlotLayout& l, uint64_t capacity) noexcept {
  return checked_length(capacity, l.stride, l.header_size);
}

// A range write whose data is not a whole number of elements.
std::optional<Refusal> refuse_part_elements(uint64_t data_size, uint64_t element_size);

// The element check of the stack, vec and slab constructors, in this order:
// element_size 0, element_size of 2^32 or more, an alignment that is not a
// power of two (0 included), an alignment of 2^32 or more.
std::optional<Refusal> refuse_element_layout(uint64_t element_size, uint64_t alignment);

// The vec's and slab's constructor check: capacity 0, then the element
// check, then a file whose length does not fit a signed 64-bit value; the
// rule slot_layout and slots_file_length hold, as bad arguments.
std::optional<Refusal> refuse_slots(uint64_t capacity, uint64_t element_size, uint64_t alignment);

// ---------------------------------------------------------------- copies

// Copies between private memory and shared bytes that another thread may be
// writing or reading at the same time, through relaxed atomic accesses: 8
// bytes at a time where the shared side is 8-aligned, single bytes at its
// edges. What such a copy may mean is for the caller's protocol to say.
void relaxed_copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept;
void relaxed_copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept;
void relaxed_zero(uint8_t* shared, uint64_t n) noexcept;
// The same with release stores (in) and acquire loads (out): the seqlock's
// copies, whose second reading of the sequence stays after every load.
void release_copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept;
void acquire_copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept;
// Bulk copies under a sequence word, for payloads of any length: plain block
// copies (a reader's copy ends with an acquire fence, so it is done before
// the sequence is read again; a torn one is then rejected), at the speed of
// memcpy. ThreadSanitizer does not model fences, so under it they are the
// word-by-word release and acquire copies above.
void sequenced_copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept;
void sequenced_copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept;

// ---------------------------------------------------------------- owner word

namespace owner {
enum class Act : uint32_t { None = 0, Claim = 1, Done = 2, Write = 3, Hole = 4, Dropped = 5 };
inline constexpr uint32_t kPidBits = 29;
inline constexpr uint32_t kPidMask = (1u << kPidBits) - 1;

constexpr uint32_t make(Act act, int32_t pid) noexcept {
  return (static_cast<uint32_t>(act) << kPidBits) | (static_cast<uint32_t>(pid) & kPidMask);
}
constexpr Act act_of(uint32_t word) noexcept { return static_cast<Act>(word >> kPidBits); }
constexpr int32_t pid_of(uint32_t word) noexcept { return static_cast<int32_t>(word & kPidMask); }
// This process's owner word for `act`.
uint32_t mine(Act act) noexcept;
// The word names a process that no longer runs.
bool holder_dead(uint32_t word) noexcept;
}  // namespace owner

// ---------------------------------------------------------------- waiting

// The bounded wait every slot protocol uses (services/patience.h).
using qz::Patience;
using qz::WaitHost;

// ---------------------------------------------------------------- one slot

// A view of one slot. The slot's address is 8-aligned (slots start at
// multiples of 64 from a page-aligned mapping) and its payload too.
class SeqlockSlot {
 public:
  // `writable`: false for a slot of a read-only mapping, whose readers wait
  // on a dead writer's odd sequence instead of stepping it. `bound_ns`: how
  // long a wait on a live writer inside lasts.
  SeqlockSlot(uint8_t* slot, uint64_t data_offset, uint64_t size, bool writable = true,
              uint64_t bound_ns = default_wait_bound_ns()) noexcept
      : slot_(slot), data_offset_(data_offset), size_(size), bound_ns_(bound_ns), writable_(writable) {}

  std::atomic_ref<uint32_t> sequence() const noexcept {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot_));
  }
  std::atomic_ref<uint32_t> owner() const noexcept {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot_ + 4));
  }
  uint8_t* payload() const noexcept { return slot_ + data_offset_; }

  // The sequence word, acquire.
  uint32_t version() const noexcept { return sequence().load(std::memory_order_acquire); }

  // Reads the payload between two equal even readings of the sequence. A
  // writer that stays inside is waited for; a dead one's odd sequence is
  // stepped to even. False when a live writer stayed past the bound.
  bool read(uint8_t* out, WaitHost* host) const noexcept {
    // The common case inline: an even sequence, one copy, the same sequence.
    const uint32_t first = sequence().load(std::memory_order_acquire);
    if ((first & 1) == 0) {
      copy_out(out);
      // The copy's loads are acquire, so this second reading cannot move
      // above them (the fence of the textbook seqlock, in a form the thread
      // sanitizer follows).
      if (sequence().load(std::memory_order_acquire) == first) return true;
    }
    return read_waiting(out, host);
  }

  // Writes the payload under the sequence: waits for an even value, steps it
  // to odd by compare-and-swap, records `start_word` as the owner, copies,
  // records `end_word`, steps to even. False when another writer stayed
  // inside past the bound.
  bool write(const uint8_t* in, uint32_t start_word, uint32_t end_word, WaitHost* host) noexcept;

  // A read-modify-write under the sequence: takes the slot as write() does
  // (recording `start_word` as the owner), copies the payload into `buffer`
  // (size() bytes), lets `build(buffer)` change it and writes it back when
  // `build` answers true; then the owner word goes back to 0 and the
  // sequence to even. Between the read and the write no other writer is
  // inside, so no write is lost. False when another writer stayed inside
  // past the bound (nothing was read or written).
  template <class Build>
  bool modify(uint8_t* buffer, Build&& build, uint32_t start_word, WaitHost* host) noexcept {
    if (!enter(start_word, host)) return false;
    copy_out(buffer);
    if (build(buffer)) copy_in(buffer);
    leave(0);
    return true;
  }

  // Steps the sequence to even, recording `end_word` in the same step: the
  // end of a turn the caller holds (its own write, or a dead writer's turn
  // it took over through the owner word).
  void leave(uint32_t end_word) noexcept;

  // ---- a slot that holds an element only for a while (the vec's: a clear
  // or a pop ends it, and a later append claims the slot afresh)

  // read() and write() that stand only while `live()` holds. A read asks it
  // between its copy and its second reading of the sequence, so a copy it
  // answers was the slot's whole content at a moment `live()` held. A write
  // asks it before its odd step and again once inside, and when it fails
  // gives the slot back with the owner word it found there, having copied
  // nothing. Refused: `live()` failed; TimedOut: another writer stayed
  // inside past the bound.
  enum class Turn : uint8_t { Done, Refused, TimedOut };
  template <class Live>
  Turn read_while(uint8_t* out, Live&& live, WaitHost* host) const noexcept {
    for (;;) {
      const auto first = wait_even(host);
      if (!first) return Turn::TimedOut;
      copy_out(out);
      // The copy's loads are acquire, so live()'s loads stay after them,
      // and this reading of the sequence after live()'s.
      const bool still = live();
      if (sequence().load(std::memory_order_acquire) != *first) continue;
      return still ? Turn::Done : Turn::Refused;
    }
  }
  template <class Live>
  Turn write_while(const uint8_t* in, uint32_t start_word, uint32_t end_word, Live&& live, WaitHost* host) noexcept {
    uint32_t found = 0;
    for (;;) {
      uint64_t pair = sequence_and_owner().load(std::memory_order_acquire);
      if ((static_cast<uint32_t>(pair) & 1) != 0) {
        if (!wait_even(host)) return Turn::TimedOut;
        continue;
      }
      if (!live()) return Turn::Refused;
      // Acquire-release, as enter(): the copy stays after the odd step. The
      // swap fails when a claim named itself in the owner word meanwhile.
      found = static_cast<uint32_t>(pair >> 32);
      if (sequence_and_owner().compare_exchange_strong(pair, (static_cast<uint64_t>(start_word) << 32) |
                                                                 (static_cast<uint32_t>(pair) + 1),
                                                       std::memory_order_acq_rel, std::memory_order_relaxed))
        break;
      platform::spin_pause();
    }
    // The element may have ended between the look and the odd step; from
    // here on it stays (a pop reads the slot, so waits for this writer to
    // leave, and a claim waits for an even sequence).
    if (!live()) {
      leave(found);
      return Turn::Refused;
    }
    copy_in(in);
    leave(end_word);
    return Turn::Done;
  }

  // The owner word set to `word` while no writer is inside, in one
  // compare-and-swap of the sequence and owner word from `seen` (an even
  // sequence, as pair() answered it); false when either moved. Acquire-
  // release: the new owner's writes order after the last writer's.
  bool name_owner(uint64_t seen, uint32_t word) noexcept {
    if ((static_cast<uint32_t>(seen) & 1) != 0) return false;
    return sequence_and_owner().compare_exchange_strong(seen, (static_cast<uint64_t>(word) << 32) |
                                                                  static_cast<uint32_t>(seen),
                                                        std::memory_order_acq_rel, std::memory_order_relaxed);
  }
  // The sequence (low half) and the owner word (high half), acquire.
  uint64_t pair() const noexcept { return sequence_and_owner().load(std::memory_order_acquire); }
  // A writer that died inside, stepped as wait_even() steps it.
  void step_if_dead() const noexcept {
    const uint32_t seen = sequence().load(std::memory_order_acquire);
    if ((seen & 1) != 0) step_dead_writer(seen);
  }

  // Waits for the sequence to be even, stepping a dead writer's odd one;
  // answers the even value, or nothing past the bound.
  std::optional<uint32_t> wait_even(WaitHost* host) const noexcept;

  // ---- slots that undo a dead writer
  //
  // A slot given a spare area (size() bytes outside the payload, which only
  // the writer inside touches) keeps there the payload a write replaces, so
  // a writer killed in the middle of its copy is undone instead of leaving a
  // torn payload for the next reader to accept. As with every slot, a
  // writer steps the sequence odd and records itself in one
  // compare-and-swap, and steps it even and clears the owner in one store.
  //
  // Inside, the owner word tells the two phases apart: Claim while the
  // writer copies the payload into the spare (the payload is whole), Write
  // while it copies the new payload (the spare is whole). Whoever finds the
  // named process dead takes the owner word over by compare-and-swap (one
  // waiter wins), copies the spare back after a Write, and steps the
  // sequence even: the dead write is lost, nothing torn is answered. A taker
  // that dies in turn is taken over the same way; copying the spare back is
  // idempotent.
  void keep_spare(uint8_t* spare) noexcept { spare_ = spare; }
  // write() for a slot with a spare: false when another writer stayed
  // inside past the bound.
  bool write_undoable(const uint8_t* in, WaitHost* host) noexcept;

  // A part of the payload, [offset, offset + n), which must lie inside it:
  // the same protocol with copies of any alignment. A writer stays out of
  // the rest of the payload. A reader that lost `kPartReadRaces` races to
  // writers takes the sequence odd itself for its copy (recorded as Write,
  // so a reader that dies inside is stepped like a writer), so a stream of
  // writers cannot starve it. False past the bound.
  static constexpr int kPartReadRaces = 16;
  bool write_part(uint64_t offset, const uint8_t* in, uint64_t n, uint32_t start_word, uint32_t end_word,
                  WaitHost* host) noexcept;
  bool read_part(uint64_t offset, uint8_t* out, uint64_t n, WaitHost* host) noexcept;

  // Copies through atomic accesses; the payload is 8-aligned, so whole
  // words first, then the tail byte by byte. Writes are release stores and
  // reads acquire loads (plain moves on x86): a reader that sees any byte of
  // a writer's copy then sees that writer's odd step in its second reading
  // of the sequence, with no fence (a fence the thread sanitizer cannot
  // follow).
  // The geometry is copied to locals first: stores through a byte pointer
  // may alias the view itself, which would make the loop reload it.
  void copy_in(const uint8_t* in) noexcept {
    uint8_t* const p = payload();
    const uint64_t n = size_;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, in + i, 8);
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p + i)).store(word, std::memory_order_release);
    }
    for (; i < n; ++i) std::atomic_ref<uint8_t>(p[i]).store(in[i], std::memory_order_release);
  }
  void copy_out(uint8_t* out) const noexcept {
    uint8_t* const p = payload();
    const uint64_t n = size_;
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const uint64_t word =
          std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p + i)).load(std::memory_order_acquire);
      std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i) out[i] = std::atomic_ref<uint8_t>(p[i]).load(std::memory_order_acquire);
  }
  void zero() noexcept { relaxed_zero(payload(), size_); }
  uint64_t size() const noexcept { return size_; }

 private:
  // Waits for an even sequence and steps it to odd, recording `start_word`
  // in the same compare-and-swap; false past the bound.
  bool enter(uint32_t start_word, WaitHost* host) noexcept;
  // The read once a writer is inside: waits, then copies.
  bool read_waiting(uint8_t* out, WaitHost* host) const noexcept;
  // A sequence seen odd at `seen` with a dead writer recorded: step it to
  // even (one waiter wins).
  void step_dead_writer(uint32_t seen) const noexcept;
  // The same for a slot with a spare.
  void undo_dead_writer(uint32_t seen) const noexcept;
  // The sequence (low half) and the owner word (high half) as one word.
  std::atomic_ref<uint64_t> sequence_and_owner() const noexcept {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot_));
  }

  uint8_t* slot_;
  uint8_t* spare_ = nullptr;
  uint64_t data_offset_;
  uint64_t size_;
  uint64_t bound_ns_;
  bool writable_;
};

}  // namespace qz::arrays

#include "shared/arrays/seqlock.h"

#include <cstring>
#include <string>

#include "core/thread_sanitizer.h"

namespace qz::arrays {

// ---------------------------------------------------------------- refusals

std::optional<Refusal> refuse_part_elements(uint64_t data_size, uint64_t element_size) {
  if (data_size % element_size != 0) return Refusal::value("the data must be a whole number of elements");
  return std::nullopt;
}

std::optional<Refusal> refuse_element_layout(uint64_t element_size, uint64_t alignment) {
  if (element_size == 0) return Refusal::value("element_size must be at least one byte");
  if (element_size > 0xFFFFFFFFull) return Refusal::value("element_size must fit in 32 bits");
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return Refusal::value("alignment must be a power of two");
  if (alignment > 0xFFFFFFFFull) return Refusal::value("alignment must fit in 32 bits");
  return std::nullopt;
}

std::optional<Refusal> refuse_slots(uint64_t capacity, uint64_t element_size, uint64_t alignment) {
  if (capacity == 0) return Refusal::value("capacity must be at least one");
  if (auto refused = refuse_element_layout(element_size, alignment)) return refused;
  if (!slots_file_length(*slot_layout(element_size, alignment), capacity))
    return Refusal::value(std::to_string(capacity) + " elements of " + std::to_string(element_size) +
                          " bytes do not fit a signed 64-bit length");
  return std::nullopt;
}

// ---------------------------------------------------------------- owner word

namespace owner {

uint32_t mine(Act act) noexcept { return make(act, platform::own_process_id()); }

bool holder_dead(uint32_t word) noexcept {
  const int32_t pid = pid_of(word);
  return pid > 0 && !platform::process_alive(pid);
}

}  // namespace owner

// ---------------------------------------------------------------- copies

namespace {

template <class F>
void by_words(uint8_t* shared, uint64_t n, F&& each) noexcept {
  uint64_t i = 0;
  // Single bytes up to the first 8-aligned address, then words, then bytes.
  while (i < n && (reinterpret_cast<uintptr_t>(shared + i) & 7) != 0) each(i, 1), ++i;
  for (; i + 8 <= n; i += 8) each(i, 8);
  for (; i < n; ++i) each(i, 1);
}

std::atomic_ref<uint64_t> word_at(uint8_t* p) noexcept { return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)); }

// The copies' orders are template arguments: a load or store whose order is
// known only at run time compiles to a branch per word.
template <std::memory_order Order>
void copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
  by_words(shared, n, [&](uint64_t i, int width) {
    if (width == 8) {
      uint64_t word;
      std::memcpy(&word, in + i, 8);
      word_at(shared + i).store(word, Order);
    } else {
      std::atomic_ref<uint8_t>(shared[i]).store(in[i], Order);
    }
  });
}

template <std::memory_order Order>
void copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept {
  auto* p = const_cast<uint8_t*>(shared);
  by_words(p, n, [&](uint64_t i, int width) {
    if (width == 8) {
      const uint64_t word = word_at(p + i).load(Order);
      std::memcpy(out + i, &word, 8);
    } else {
      out[i] = std::atomic_ref<uint8_t>(p[i]).load(Order);
    }
  });
}

}  // namespace

void relaxed_copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
  copy_in<std::memory_order_relaxed>(shared, in, n);
}

void relaxed_copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept {
  copy_out<std::memory_order_relaxed>(out, shared, n);
}

void release_copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
  copy_in<std::memory_order_release>(shared, in, n);
}

void acquire_copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept {
  copy_out<std::memory_order_acquire>(out, shared, n);
}

void sequenced_copy_in(uint8_t* shared, const uint8_t* in, uint64_t n) noexcept {
#if QZ_THREAD_SANITIZER
  release_copy_in(shared, in, n);
#else
  std::memcpy(shared, in, n);
#endif
}

void sequenced_copy_out(uint8_t* out, const uint8_t* shared, uint64_t n) noexcept {
#if QZ_THREAD_SANITIZER
  acquire_copy_out(out, shared, n);
#else
  std::memcpy(out, shared, n);
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

void relaxed_zero(uint8_t* shared, uint64_t n) noexcept {
  by_words(shared, n, [&](uint64_t i, int width) {
    if (width == 8) word_at(shared + i).store(0, std::memory_order_relaxed);
    else std::atomic_ref<uint8_t>(shared[i]).store(0, std::memory_order_relaxed);
  });
}

// ---------------------------------------------------------------- protocol

namespace {

// The sequence (low half) and the owner word (high half) as one word.
constexpr uint64_t pair_of(uint32_t sequence, uint32_t owner_word) noexcept {
  return (static_cast<uint64_t>(owner_word) << 32) | sequence;
}

}  // namespace

void SeqlockSlot::step_dead_writer(uint32_t seen) const noexcept {
  if (!writable_) return;
  if (spare_ != nullptr) return undo_dead_writer(seen);
  const uint64_t pair = sequence_and_owner().load(std::memory_order_acquire);
  if (static_cast<uint32_t>(pair) != seen) return;
  const uint32_t w = static_cast<uint32_t>(pair >> 32);
  const owner::Act act = owner::act_of(w);
  // A claim's unfinished copy belongs to the vec's recovery, which zeroes it.
  if (act != owner::Act::Write && act != owner::Act::Done) return;
  if (!owner::holder_dead(w)) return;
  // The sequence even and the owner word cleared in one step (one waiter
  // wins). Acquire-release: whoever sees the even value sees the recovery's
  // order.
  uint64_t expected = pair;
  sequence_and_owner().compare_exchange_strong(expected, pair_of(seen + 1, 0), std::memory_order_acq_rel,
                                               std::memory_order_relaxed);
}

std::optional<uint32_t> SeqlockSlot::wait_even(WaitHost* host) const noexcept {
  // Acquire: the payload written before an even value is visible after it.
  uint32_t seen = sequence().load(std::memory_order_acquire);
  if ((seen & 1) == 0) return seen;
  Patience patience(host, bound_ns_);
  // A slot with a spare looks at its writer as soon as the spin is over: a
  // dead writer there is undone whole, and on a busy machine the yields
  // before the wait settles can outlast the bound.
  for (;;) {
    if (spare_ != nullptr ? patience.spun() : patience.settled()) step_dead_writer(seen);
    if (!patience.pause()) {
      // A last look before the wait ends: a writer that died inside is
      // stepped even when the bound ran out before the wait counted as
      // settled (a short bound on a busy machine).
      step_dead_writer(seen);
      const uint32_t last = sequence().load(std::memory_order_acquire);
      if ((last & 1) == 0) return last;
      return std::nullopt;
    }
    const uint32_t now = sequence().load(std::memory_order_acquire);
    if ((now & 1) == 0) return now;
    if (now != seen) {
      seen = now;
      patience.progress();
    }
  }
}

bool SeqlockSlot::read_waiting(uint8_t* out, WaitHost* host) const noexcept {
  for (;;) {
    auto first = wait_even(host);
    if (!first) return false;
    copy_out(out);
    if (sequence().load(std::memory_order_acquire) == *first) return true;
    platform::spin_pause();
  }
}

bool SeqlockSlot::enter(uint32_t start_word, WaitHost* host) noexcept {
  uint64_t pair = sequence_and_owner().load(std::memory_order_relaxed);
  for (;;) {
    if ((static_cast<uint32_t>(pair) & 1) != 0) {
      if (!wait_even(host)) return false;
      pair = sequence_and_owner().load(std::memory_order_relaxed);
      continue;
    }
    // The odd step and the owner word in one compare-and-swap: a writer
    // killed at any point inside is named by the word its waiters judge.
    // Acquire-release: the copy below cannot move above the odd step, and a
    // writer before this one is seen whole.
    if (sequence_and_owner().compare_exchange_weak(pair, pair_of(static_cast<uint32_t>(pair) + 1, start_word),
                                                   std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
    platform::spin_pause();
  }
}

void SeqlockSlot::leave(uint32_t end_word) noexcept {
  // The even step and `end_word` in one step, for the same reason. Only a
  // waiter that judged this writer dead changes the sequence meanwhile, so
  // the swap steps whatever it finds. Release: the copy and the owner word
  // are visible with the even value.
  uint64_t pair = sequence_and_owner().load(std::memory_order_relaxed);
  while (!sequence_and_owner().compare_exchange_weak(pair, pair_of(static_cast<uint32_t>(pair) + 1, end_word),
                                                     std::memory_order_release, std::memory_order_relaxed)) {
  }
}

bool SeqlockSlot::write(const uint8_t* in, uint32_t start_word, uint32_t end_word, WaitHost* host) noexcept {
  if (!enter(start_word, host)) return false;
  copy_in(in);
  leave(end_word);
  return true;
}

namespace {

// Copies n bytes between two shared areas that only the caller touches now,
// through a small private buffer.
void shared_to_shared(uint8_t* to, const uint8_t* from, uint64_t n) noexcept {
  uint8_t buffer[64];
  for (uint64_t done = 0; done < n;) {
    const uint64_t step = n - done < sizeof buffer ? n - done : sizeof buffer;
    relaxed_copy_out(buffer, from + done, step);
    release_copy_in(to + done, buffer, step);
    done += step;
  }
}

}  // namespace

void SeqlockSlot::undo_dead_writer(uint32_t seen) const noexcept {
  // Acquire: a dead writer's spare copy was made before its owner word
  // said Write (a release store), so it is whole when read below.
  const uint64_t pair = sequence_and_owner().load(std::memory_order_acquire);
  if (static_cast<uint32_t>(pair) != seen) return;
  const uint32_t w = static_cast<uint32_t>(pair >> 32);
  const owner::Act act = owner::act_of(w);
  if (act != owner::Act::Claim && act != owner::Act::Write) return;
  if (!owner::holder_dead(w)) return;
  // Take the dead writer's place: only one waiter's swap succeeds, and the
  // sequence stays odd, so readers keep waiting while the spare goes back.
  uint64_t expected = pair;
  if (!sequence_and_owner().compare_exchange_strong(expected, pair_of(seen, owner::mine(act)),
                                                    std::memory_order_acq_rel, std::memory_order_relaxed))
    return;
  if (act == owner::Act::Write) shared_to_shared(payload(), spare_, size_);
  // Release: the restored payload is visible with the even value.
  sequence_and_owner().store(pair_of(seen + 1, 0), std::memory_order_release);
}

bool SeqlockSlot::write_undoable(const uint8_t* in, WaitHost* host) noexcept {
  uint32_t even = 0;
  for (;;) {
    auto seen = wait_even(host);
    if (!seen) return false;
    uint64_t expected = sequence_and_owner().load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(expected) != *seen) continue;
    // Acquire-release: the copies below stay after the odd step, and the
    // writer before this one is seen whole.
    if (sequence_and_owner().compare_exchange_strong(expected,
                                                     pair_of(*seen + 1, owner::mine(owner::Act::Claim)),
                                                     std::memory_order_acq_rel, std::memory_order_relaxed)) {
      even = *seen;
      break;
    }
    platform::spin_pause();
  }
  shared_to_shared(spare_, payload(), size_);
  // Release: whoever reads Write here finds the spare whole.
  owner().store(owner::mine(owner::Act::Write), std::memory_order_release);
  copy_in(in);
  // Release: the copy is visible with the even value.
  sequence_and_owner().store(pair_of(even + 2, 0), std::memory_order_release);
  return true;
}

bool SeqlockSlot::write_part(uint64_t offset, const uint8_t* in, uint64_t n, uint32_t start_word, uint32_t end_word,
                             WaitHost* host) noexcept {
  if (!enter(start_word, host)) return false;
  sequenced_copy_in(payload() + offset, in, n);
  leave(end_word);
  return true;
}

bool SeqlockSlot::read_part(uint64_t offset, uint8_t* out, uint64_t n, WaitHost* host) noexcept {
  for (int race = 0; race < kPartReadRaces; ++race) {
    auto first = wait_even(host);
    if (!first) return false;
    sequenced_copy_out(out, payload() + offset, n);
    if (sequence().load(std::memory_order_acquire) == *first) return true;
    platform::spin_pause();
  }
  // Writers keep tearing the copy: hold the sequence for it, as a writer.
  if (!enter(owner::mine(owner::Act::Write), host)) return false;
  sequenced_copy_out(out, payload() + offset, n);
  leave(0);
  return true;
}

}  // namespace qz::arrays

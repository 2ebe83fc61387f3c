#include "shared/arrays/shared_vec.h"

#include "shared/arrays/mapped.h"
#include "shared/services/store_hook.h"

namespace qz::arrays {

namespace {

using owner::Act;

const SharedVecError kMismatch(SharedVecError::LayoutMismatch);
SharedVecError timed_out() { return SharedVecError::io(IoErrorKind::TimedOut); }

// What a turn in a live element's slot answers: true once taken, false
// when the element was not live.
Result<bool, SharedVecError> answer(SeqlockSlot::Turn turn) {
  if (turn == SeqlockSlot::Turn::TimedOut) return err(timed_out());
  return turn == SeqlockSlot::Turn::Done;
}

StoreHook g_store_hook;

// After each store of an append or a clear.
void stored() noexcept { g_store_hook.stored(); }

}  // namespace

void vec_testing::set_store_hook(void (*hook)()) noexcept { g_store_hook.set(hook); }

std::optional<SlotGeometry> slot_geometry(uint64_t capacity, uint64_t element_size, uint64_t alignment,
                                          uint64_t tag) noexcept {
  auto layout = slot_layout(element_size, alignment);
  if (!layout) return std::nullopt;
  auto length = slots_file_length(*layout, capacity);
  if (!length) return std::nullopt;
  return SlotGeometry{capacity, element_size, alignment, tag, *layout, *length};
}

// ---------------------------------------------------------------- the road

// Only the header: the rest of a freshly sized staging file reads as zeros.
// Plain (relaxed) stores into an image no other process sees yet.
void SharedVec::layout(const SlotGeometry& g, uint8_t* base) noexcept {
  auto* h = reinterpret_cast<SharedVecHeader*>(base);
  shared_word(h->slot_room).store(static_cast<uint32_t>(g.layout.stride - g.layout.data_offset),
                                  std::memory_order_relaxed);
  shared_word(h->capacity).store(g.capacity, std::memory_order_relaxed);
  shared_word(h->stride).store(static_cast<uint32_t>(g.layout.stride), std::memory_order_relaxed);
  shared_word(h->data_offset).store(static_cast<uint32_t>(g.layout.data_offset), std::memory_order_relaxed);
  shared_word(h->element_size).store(static_cast<uint32_t>(g.element_size), std::memory_order_relaxed);
  shared_word(h->alignment).store(static_cast<uint32_t>(g.alignment), std::memory_order_relaxed);
  shared_word(h->tag).store(g.tag, std::memory_order_relaxed);
  shared_word(h->magic).store(kMagic, std::memory_order_relaxed);
}

Result<SharedVec, SharedVecError> SharedVec::check_header(RegionFile&& file, const SlotGeometry& g,
                                                          bool read_only) {
  RegionFile rf = std::move(file);  // released on every refusal below
  auto* h = reinterpret_cast<SharedVecHeader*>(rf.base());
  auto rd32 = [](uint32_t& w) { return shared_word(w).load(std::memory_order_relaxed); };
  auto rd64 = [](uint64_t& w) { return shared_word(w).load(std::memory_order_acquire); };
  const bool same = rd32(h->magic) == kMagic && rd64(h->capacity) == g.capacity &&
                    rd32(h->stride) == g.layout.stride && rd32(h->data_offset) == g.layout.data_offset &&
                    rd32(h->element_size) == g.element_size && rd64(h->tag) == g.tag;
  if (!same || rd64(h->len) > g.capacity || rd64(h->reserved) > g.capacity) return err(kMismatch);
  SlotFile f{std::move(rf), read_only, g.capacity, g.element_size, g.alignment, g.tag, g.layout};
  SharedVec vec(std::move(f));
  if (!read_only) {
    // A pop or clear that stopped inside is mended under the pop word, taken
    // from nobody or from the dead; a live pop or clear inside is left alone.
    PidLockWord<uint64_t> lock = vec.pop_lock();
    if (auto taken = lock.try_take(true)) {
      vec.mend_pop(*taken == PidLockTaken::TakenOver);
      (void)lock.release();
    }
  }
  return vec;
}

Result<SharedVec, SharedVecError> SharedVec::create_or_attach(std::string_view path, uint64_t capacity,
                                                              uint64_t element_size, uint64_t alignment,
                                                              uint64_t tag, uint64_t wait_bound_ns) {
  auto g = slot_geometry(capacity, element_size, alignment, tag);
  if (!g || capacity == 0) return err(kMismatch);
  auto vec = qz::create_or_attach(path, SharedVecKind{*g}, wait_bound_ns);
  if (vec) vec->f_.wait_bound_ns = wait_bound_ns;
  return vec;
}

Result<SharedVec, SharedVecError> SharedVec::open(std::string_view path, uint64_t capacity,
                                                  uint64_t element_size, uint64_t alignment, uint64_t tag,
                                                  uint64_t wait_bound_ns) {
  auto g = slot_geometry(capacity, element_size, alignment, tag);
  if (!g) return err(kMismatch);
  auto rf = attach_only_raw(path, g->length);
  if (!rf) return err(SharedVecError::from_io_failure(rf.error()));
  auto vec = check_header(std::move(rf).value(), *g, false);
  if (vec) vec->f_.wait_bound_ns = wait_bound_ns;
  return vec;
}

// ---------------------------------------------------------------- reading

Result<uint64_t, SharedVecError> SharedVec::len() const noexcept {
  const uint64_t n = len_word().load(std::memory_order_acquire);
  if (n > f_.capacity) return err(kMismatch);
  return n;
}

uint64_t SharedVec::reserved() const noexcept { return reserved_word().load(std::memory_order_acquire); }

// An element is read and overwritten only while it is live: a clear or a
// pop may end it between the caller's look at len and its turn in the
// slot, and an append then claim the slot afresh. So len is looked at again
// inside the turn: a read answers a copy that was the element at a moment
// it was live (never an append's copy it has not published, nor one it
// gave up), and an overwrite that finds it ended leaves the slot as it was
// (the new append's claim and copy are its own).
bool SharedVec::live(uint64_t index) const noexcept {
  return index < len_word().load(std::memory_order_acquire);
}

Result<bool, SharedVecError> SharedVec::read_live(uint64_t index, uint8_t* out, WaitHost* host) const {
  auto n = len();
  if (!n) return err(n.error());
  if (index >= *n) return false;
  return answer(f_.slot(index).read_while(out, [&] { return live(index); }, host));
}

Result<bool, SharedVecError> SharedVec::write_live(uint64_t index, const uint8_t* data, WaitHost* host) {
  auto n = len();
  if (!n) return err(n.error());
  if (index >= *n) return false;
  return answer(f_.slot(index).write_while(data, owner::mine(Act::Write), 0, [&] { return live(index); }, host));
}

Result<bool, SharedVecError> SharedVec::get(uint64_t index, uint8_t* out, WaitHost* host) const {
  return read_live(index, out, host);
}

Result<uint64_t, SharedVecError> SharedVec::read_range(uint64_t start, uint64_t count, uint8_t* out,
                                                       WaitHost* host) const {
  uint64_t i = 0;
  for (; i < count && start + i >= start; ++i) {
    auto got = read_live(start + i, out + i * f_.element_size, host);  // len afresh for every element
    if (!got) return err(got.error());
    if (!*got) break;
  }
  return i;
}

// ---------------------------------------------------------------- writing

Status<SharedVecError> SharedVec::set(uint64_t index, const uint8_t* data, size_t size, WaitHost* host) {
  if (f_.read_only) return err(SharedVecError(SharedVecError::ReadOnly));
  if (size != f_.element_size) return err(SharedVecError(SharedVecError::PayloadTooLarge));
  auto written = write_live(index, data, host);
  if (!written) return err(written.error());
  if (!*written) return err(SharedVecError(SharedVecError::OutOfBounds));
  return ok_unit;
}

Result<uint64_t, SharedVecError> SharedVec::write_range(uint64_t start, const uint8_t* data, uint64_t count,
                                                        WaitHost* host) {
  if (f_.read_only && count > 0) return err(SharedVecError(SharedVecError::ReadOnly));
  uint64_t i = 0;
  for (; i < count && start + i >= start; ++i) {
    auto written = write_live(start + i, data + i * f_.element_size, host);  // len afresh for every element
    if (!written) return err(written.error());
    if (!*written) break;
  }
  return i;
}

// A clear goes in as a pop does: through the pop word, which then names the
// clearer, and only while no append is in flight (reserved = len). It then
// moves reserved from len to 0, so no claim is taken between its look and
// its move, and stores 0 into len: every append lands whole before it (the
// clear waits for those in flight, finishing a dead appender's claim) or
// after it. A clearer that dies inside is found out by whoever waits next,
// as a pop is, and its clear undone (recover_pop).
Status<SharedVecError> SharedVec::clear(WaitHost* host) {
  if (f_.read_only) return err(SharedVecError(SharedVecError::ReadOnly));
  Patience patience(host, f_.wait_bound_ns);
  WaitMark mark;
  PidLockWord<uint64_t> lock = pop_lock();
  for (;;) {
    uint64_t reserved = reserved_word().load(std::memory_order_acquire);
    uint64_t len = len_word().load(std::memory_order_acquire);
    if (len > f_.capacity || reserved > f_.capacity) return err(kMismatch);
    if (reserved == len && lock.try_take(false)) {
      stored();
      reserved = reserved_word().load(std::memory_order_acquire);
      len = len_word().load(std::memory_order_acquire);
      // Reserved first, by compare-and-swap from len: between the two
      // stores reserved stands below len, as while a pop is inside, so no
      // append claims a slot and nothing piles up on a clear stopped there.
      // Release: whoever sees the new value sees the clearer's take of the
      // pop word.
      if (reserved == len && len <= f_.capacity &&
          reserved_word().compare_exchange_strong(reserved, 0, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
        stored();
        len_word().store(0, std::memory_order_release);
        stored();
        (void)lock.release();
        return ok_unit;
      }
      (void)lock.release();
    }
    // Appends in flight, or a pop or clear inside.
    if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
  }
}

Status<SharedVecError> SharedVec::flush() const {
  auto done = flush_mapping(f_.file);
  if (!done) return err(SharedVecError::io(done.error().kind()));
  return ok_unit;
}

// ---------------------------------------------------------------- append

Result<std::optional<uint64_t>, SharedVecError> SharedVec::push(const uint8_t* data, size_t size,
                                                                WaitHost* host) {
  if (f_.read_only) return err(SharedVecError(SharedVecError::ReadOnly));
  if (size != f_.element_size) return err(SharedVecError(SharedVecError::PayloadTooLarge));

  // Claim: reserved from r to r + 1, while no pop has moved it below len.
  // The claimer records itself in the slot's owner word first, so that a
  // claim is never without a named owner: a process that dies right after
  // the claim is found out like any other.
  const uint32_t claim = owner::mine(Act::Claim);
  const uint32_t done = owner::mine(Act::Done);
  Patience patience(host, f_.wait_bound_ns);
  WaitMark mark;
  uint64_t r = 0;
  for (;;) {
    // Sequentially consistent in a set's list: the seal and a claim see
    // each other in one order.
    uint64_t reserved = reserved_word().load(set_list_ ? std::memory_order_seq_cst : std::memory_order_acquire);
    const uint64_t len = len_word().load(std::memory_order_acquire);
    if (set_list_ && (reserved & kSealBit) != 0) return err(SharedVecError(SharedVecError::Sealed));
    if (len > f_.capacity || reserved > f_.capacity) return err(kMismatch);
    if (reserved >= len) {
      if (reserved == f_.capacity) {
        // Every slot claimed. The oldest claim of a process that died is
        // finished as a waiter finishes it (then the next), so that the vec
        // is full only at its capacity, or with live appends in flight.
        if (len < reserved) {
          help_claim(len, host);
          if (len_word().load(std::memory_order_acquire) != len) continue;
        }
        return std::optional<uint64_t>{};
      }
      SeqlockSlot slot = f_.slot(reserved);
      const uint64_t pair = slot.pair();
      if ((static_cast<uint32_t>(pair) & 1) != 0) {
        // A writer inside a slot no element holds: an overwrite that looked
        // at len before a clear or pop ended the element, about to give the
        // slot back as it found it (or one that died there, stepped here).
        if (patience.spun()) slot.step_if_dead();
        if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
        continue;
      }
      uint32_t w = static_cast<uint32_t>(pair >> 32);
      const Act act = owner::act_of(w);
      // Another append is between its record and its claim (or a publisher
      // between its length step and its clearing): wait, unless that has
      // held so long that the word is left over. Its process is asked after
      // (a system call or two) only once the spin is over.
      if ((act == Act::Claim || act == Act::Done) && !patience.settled() &&
          !(patience.spun() && owner::holder_dead(w))) {
        if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
        continue;
      }
      // With the sequence: an overwrite that goes in meanwhile fails it.
      if (!slot.name_owner(pair, claim)) continue;
      stored();
      // Acquire-release: the claim orders after the pop or append that
      // freed the slot, and before this append's writes to it (sequentially
      // consistent in a set's list, against the seal).
      if (reserved_word().compare_exchange_strong(
              reserved, reserved + 1, set_list_ ? std::memory_order_seq_cst : std::memory_order_acq_rel,
              std::memory_order_relaxed)) {
        stored();
        r = reserved;
        // Relaxed: the sequence step in write() publishes it.
        slot.owner().store(claim, std::memory_order_relaxed);
        stored();
        break;
      }
      uint32_t mine = claim;
      slot.owner().compare_exchange_strong(mine, w, std::memory_order_relaxed);
      stored();
      continue;
    }
    if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
  }

  // From here a failure gives the claim up, so that nothing of the element
  // is published, now or later.
  auto give_up = [&](SharedVecError e) {
    withdraw(r, claim, done);
    return err(e);
  };
  SeqlockSlot slot = f_.slot(r);
  // A claim read from a reserved value a pop had just lowered may name the
  // slot that pop is still reading: wait until its length store.
  for (;;) {
    const uint64_t len = len_word().load(std::memory_order_acquire);
    if (len > f_.capacity) return give_up(kMismatch);
    if (len <= r) break;
    const uint64_t reserved = reserved_word().load(std::memory_order_acquire);
    if (!wait_step(patience, len, reserved, mark, host)) return give_up(timed_out());
  }
  if (!slot.write(data, claim, done, host)) return give_up(timed_out());
  stored();
  if (!publish(r, done, host)) return give_up(timed_out());
  return std::optional<uint64_t>{r};
}

void SharedVec::withdraw(uint64_t r, uint32_t claim, uint32_t done) noexcept {
  SeqlockSlot slot = f_.slot(r);
  auto word_from = [&](uint32_t to) {
    // Release: a process that takes the word over sees this append's copy
    // done before its own writes to the slot.
    for (uint32_t mine : {claim, done})
      if (slot.owner().compare_exchange_strong(mine, to, std::memory_order_release, std::memory_order_relaxed))
        return;
  };
  // The newest claim moves reserved back (no claim came after it, and no pop
  // or attach lowers reserved while it stands unpublished above len); the
  // next claim then takes the slot as a free one, once its word is cleared.
  // Acquire-release: the next claimer's writes to the slot order after this
  // append's.
  uint64_t newest = r + 1;
  if (reserved_word().compare_exchange_strong(newest, r, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    stored();
    word_from(0);
    stored();
    return;
  }
  // Claims behind it: appends publish in index order, so the slot is
  // published all the same, holding no element, by whoever waits on it.
  word_from(owner::mine(Act::Dropped));
  stored();
}

bool SharedVec::publish(uint64_t r, uint32_t done_word, WaitHost* host, bool keep_word) noexcept {
  Patience patience(host, f_.wait_bound_ns);
  WaitMark mark;
  for (;;) {
    uint64_t len = len_word().load(std::memory_order_acquire);
    // No pop is inside while this claim is unpublished (a pop needs
    // reserved = len), unless it went in before the claim: wait for it.
    if (len == r && pop_lock().holder(std::memory_order_acquire) == 0) {
      // Release: a reader that sees len = r + 1 sees slot r's copy.
      if (len_word().compare_exchange_strong(len, r + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        stored();
        uint32_t mine = done_word;
        if (!keep_word) f_.slot(r).owner().compare_exchange_strong(mine, 0, std::memory_order_relaxed);
        stored();
        return true;
      }
      continue;
    }
    const uint64_t reserved = reserved_word().load(std::memory_order_acquire);
    if (!wait_step(patience, len, reserved, mark, host)) return false;
  }
}

uint32_t SharedVec::front_word(uint64_t len) const noexcept {
  return len < f_.capacity ? f_.slot(len).owner().load(std::memory_order_acquire) : 0;
}

bool SharedVec::wait_step(Patience& patience, uint64_t len, uint64_t reserved, WaitMark& mark,
                          WaitHost* host) noexcept {
  // Only the work this wait is behind counts as progress: len, and the
  // oldest claim in flight (its append finishing its copy, found dead or
  // giving its claim up). Reserved alone moving is claims behind that one
  // taken and given back, such as appends timing out beside this one: were
  // it progress, waiters behind one stopped appender would keep restarting
  // one another's bounds.
  const uint32_t front = front_word(len);
  if (len != mark.len || front != mark.front) {
    mark = WaitMark{len, front};
    patience.progress();
    // The oldest claim in flight given up by its append: published at once
    // (no process to ask after), and looked at again only once the state
    // has held, as a dead claimer's is.
    if ((reserved & ~kSealBit) > len && len < f_.capacity && owner::act_of(front) == Act::Dropped) {
      help_claim(len, host);
      return true;
    }
  }
  if (patience.settled()) recover(len, reserved, host);
  if (patience.pause()) return true;
  // A last look before the wait ends: a process that died inside is found
  // even when the bound ran out before the state counted as settled (a
  // short bound on a busy machine).
  recover(len, reserved, host);
  if (len_word().load(std::memory_order_acquire) == len && front_word(len) == front) return false;
  patience.progress();
  return true;
}

void SharedVec::recover(uint64_t len, uint64_t reserved, WaitHost* host) noexcept {
  if (set_list_) {
    // A seal does not end a clear taken before it either.
    const uint64_t claimed = reserved & ~kSealBit;
    if (claimed < len) help_clear(len, claimed);
  } else {
    recover_pop();
  }
  // A seal (only a set's list has one) does not stop the claims taken
  // before it.
  if ((reserved & ~kSealBit) > len) help_claim(len, host);
}

void SharedVec::help_claim(uint64_t len_seen, WaitHost* host) noexcept {
  if (len_seen >= f_.capacity) return;
  SeqlockSlot slot = f_.slot(len_seen);
  uint32_t w = slot.owner().load(std::memory_order_acquire);
  const Act act = owner::act_of(w);
  // A dropped claim is nobody's; a claim is taken over only from the dead.
  const bool dropped = act == Act::Dropped;
  if (!dropped && ((act != Act::Claim && act != Act::Done) || !owner::holder_dead(w))) return;
  const uint32_t done = owner::mine(Act::Done);
  // The claim becomes this process's: one waiter wins.
  if (!slot.owner().compare_exchange_strong(w, owner::mine(Act::Claim), std::memory_order_acq_rel,
                                            std::memory_order_relaxed))
    return;
  const uint32_t taken = w;
  // A publication that times out (a live pop inside) puts back the word it
  // took over, for the next waiter, rather than leave the claim under this
  // live process. Release: that waiter sees what was done to the slot.
  auto publish_or_put_back = [&](uint32_t word, bool keep_word) {
    if (publish(len_seen, word, host, keep_word)) return;
    uint32_t mine = word;
    slot.owner().compare_exchange_strong(mine, taken, std::memory_order_release, std::memory_order_relaxed);
  };
  const uint32_t seq = slot.sequence().load(std::memory_order_acquire);
  const bool no_element = act == Act::Claim || dropped;
  if (no_element && set_list_) {
    // No element: in a set's list the place is published as a hole, since
    // zero bytes are an element like any other.
    const uint32_t hole = owner::mine(Act::Hole);
    if ((seq & 1) == 0) slot.sequence().fetch_add(1, std::memory_order_acq_rel);
    slot.leave(hole);
    if (len_word().load(std::memory_order_acquire) <= len_seen) publish_or_put_back(hole, true);
    return;
  }
  if (no_element) {
    // The copy never finished, or its append gave it up: the place is
    // published as zero bytes.
    if ((seq & 1) == 0) slot.sequence().fetch_add(1, std::memory_order_acq_rel);
    slot.zero();
    slot.leave(done);
  } else {
    // The copy finished; only its closing step may be missing.
    slot.owner().store(done, std::memory_order_relaxed);
    if ((seq & 1) != 0) slot.sequence().fetch_add(1, std::memory_order_release);
  }
  // A published slot (a claim word left by a publisher that died) only
  // needs its word cleared; an unpublished one is published in its turn.
  if (len_word().load(std::memory_order_acquire) > len_seen) {
    uint32_t mine = done;
    slot.owner().compare_exchange_strong(mine, 0, std::memory_order_relaxed);
    return;
  }
  publish_or_put_back(done, false);
}

// ---------------------------------------------------------------- pop

// Pops take turns through the pop word (the process id of the pop or clear
// inside, 0 when none). While a pop holds it, reserved and len only grow, so
// a pop that reads reserved, then len, equal, and then moves reserved down
// from that value by compare-and-swap knows that len had the same value
// throughout.
Result<bool, SharedVecError> SharedVec::pop(uint8_t* out, WaitHost* host) {
  if (f_.read_only) return err(SharedVecError(SharedVecError::ReadOnly));
  Patience patience(host, f_.wait_bound_ns);
  WaitMark mark;
  PidLockWord<uint64_t> lock = pop_lock();
  for (;;) {
    uint64_t reserved = reserved_word().load(std::memory_order_acquire);
    uint64_t len = len_word().load(std::memory_order_acquire);
    if (len > f_.capacity || reserved > f_.capacity) return err(kMismatch);
    if (len == 0) return false;
    // A dead pop's word is taken over by recover_pop, in the wait below.
    if (reserved == len && lock.try_take(false)) {
      reserved = reserved_word().load(std::memory_order_acquire);
      len = len_word().load(std::memory_order_acquire);
      if (len > f_.capacity) {
        (void)lock.release();
        return err(kMismatch);
      }
      if (reserved == len && len > 0 &&
          reserved_word().compare_exchange_strong(reserved, len - 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
        const bool read = f_.slot(len - 1).read(out, host);
        if (read) {
          // Release: the slot is free for the next claim once len drops.
          len_word().store(len - 1, std::memory_order_release);
        } else {
          // A writer stayed inside the slot: the pop is given up.
          reserved = len - 1;
          reserved_word().compare_exchange_strong(reserved, len, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed);
        }
        (void)lock.release();
        if (!read) return err(timed_out());
        return true;
      }
      (void)lock.release();
      if (len == 0) return false;
    }
    // Appends in flight, or another pop inside.
    if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
  }
}

void SharedVec::recover_pop() noexcept {
  // Take the word from the dead pop or clear (a value no process id can
  // have is damage, recovered the same way), so that none starts meanwhile.
  PidLockWord<uint64_t> lock = pop_lock();
  if (lock.take_over_dead_holder()) {
    mend_pop(true);
    (void)lock.release();
    return;
  }
  // Reserved below len with the word free: no pop or clear is inside, so
  // this is what a clear of an earlier release left when an append it
  // overlapped published after it. Mended as at attach, under the word.
  if (reserved_word().load(std::memory_order_acquire) < len_word().load(std::memory_order_acquire) &&
      lock.try_take(false)) {
    mend_pop(false);
    (void)lock.release();
  }
}

void SharedVec::mend_pop(bool holder_died) noexcept {
  uint64_t reserved = reserved_word().load(std::memory_order_acquire);
  uint64_t len = len_word().load(std::memory_order_acquire);
  if (reserved < len && len <= f_.capacity) {
    // A pop stopped between its claim and its length store, or a clear
    // between its two stores: raising reserved back undoes it, and the
    // elements stay. Len holds still meanwhile (no append publishes while
    // the pop word is held); the swap is tried again when a late claim
    // moved reserved.
    while (reserved < len && !reserved_word().compare_exchange_weak(reserved, len, std::memory_order_acq_rel,
                                                                    std::memory_order_acquire)) {
    }
  } else if (holder_died && reserved == len && len > 0 && len <= f_.capacity &&
             owner::act_of(f_.slot(len - 1).owner().load(std::memory_order_acquire)) == Act::Claim) {
    // An append already claimed the slot the dead pop was taking: finish
    // the pop.
    len_word().compare_exchange_strong(len, len - 1, std::memory_order_acq_rel, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- a set's list

SharedVec SharedVec::adopt_set_list(RegionFile&& file, const SlotGeometry& g, uint64_t wait_bound_ns) {
  SlotFile f{std::move(file), false, g.capacity, g.element_size, g.alignment, g.tag, g.layout, wait_bound_ns};
  return SharedVec(std::move(f), true);
}

void SharedVec::seal() noexcept { reserved_word().fetch_or(kSealBit, std::memory_order_seq_cst); }

void SharedVec::unseal() noexcept { reserved_word().fetch_and(~kSealBit, std::memory_order_seq_cst); }

bool SharedVec::sealed() const noexcept {
  return (reserved_word().load(std::memory_order_seq_cst) & kSealBit) != 0;
}

Status<SharedVecError> SharedVec::settle_claims(WaitHost* host) noexcept {
  Patience patience(host, f_.wait_bound_ns);
  WaitMark mark;
  for (;;) {
    const uint64_t reserved = reserved_word().load(std::memory_order_acquire);
    const uint64_t len = len_word().load(std::memory_order_acquire);
    if (len > f_.capacity || (reserved & ~kSealBit) > f_.capacity) return err(kMismatch);
    if (len == (reserved & ~kSealBit)) return ok_unit;
    if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
  }
}

Status<SharedVecError> SharedVec::clear_list(WaitHost* host) noexcept {
  Patience patience(host, f_.wait_bound_ns);
  WaitMark mark;
  for (;;) {
    uint64_t reserved = reserved_word().load(std::memory_order_seq_cst);
    uint64_t len = len_word().load(std::memory_order_acquire);
    if ((reserved & kSealBit) != 0) return err(SharedVecError(SharedVecError::Sealed));
    if (len > f_.capacity || reserved > f_.capacity) return err(kMismatch);
    if (reserved == len) {
      if (len == 0) return ok_unit;
      // Reserved first: from here claims wait (reserved below len) until
      // len follows, so no claim is taken on a place the clear then drops.
      if (reserved_word().compare_exchange_strong(reserved, 0, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed)) {
        stored();
        // By compare-and-swap: a waiter that finished this clear for a
        // clearer it took for dead must not see its later appends undone.
        len_word().compare_exchange_strong(len, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
        stored();
        return ok_unit;
      }
      continue;
    }
    if (!wait_step(patience, len, reserved, mark, host)) return err(timed_out());
  }
}

void SharedVec::help_clear(uint64_t len_seen, uint64_t reserved_seen) noexcept {
  // Only a clear lowers reserved in a set's list, and to 0; no claim is
  // taken while reserved is below len, so it is still 0 here.
  if (reserved_seen != 0) return;
  len_word().compare_exchange_strong(len_seen, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
}

Result<bool, SharedVecError> SharedVec::read_member(uint64_t index, uint8_t* out, WaitHost* host) const noexcept {
  if (index >= f_.capacity) return err(kMismatch);
  SeqlockSlot slot = f_.slot(index);
  for (;;) {
    const auto even = slot.wait_even(host);
    if (!even) return err(timed_out());
    slot.copy_out(out);
    // Acquire, after the copy's acquire loads: the owner word is the one of
    // the copy read when the sequence reads the same again.
    const uint32_t w = slot.owner().load(std::memory_order_acquire);
    if (slot.sequence().load(std::memory_order_acquire) != *even) continue;
    return owner::act_of(w) != Act::Hole;
  }
}

}  // namespace qz::arrays

#include "shared/services/calls_inside.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/file_reads.h"
#include "platform/platform.h"
#include "shared/services/layout.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/pid_lock.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

// The least time between two sweeps of a call waiting for a place: the
// places of the dead are taken back at its first, and a table whose places
// all count for live calls frees them as the calls leave.
constexpr uint64_t kSweepGapNs = 20'000'000;

constexpr std::string_view kLedgerSuffix = ".holders.bin";
// The ledger's file: its header and one counter a place.
constexpr uint64_t kLedgerBytes = sizeof(HoldLedgerHeader) + uint64_t{HoldLedger::kSlots} * sizeof(uint64_t);

std::atomic<void (*)(int)> g_step_hook{nullptr};

// Between two steps of a call counted in or out: a test stops or kills the
// process here.
void at_step(calls_inside::testing::Step step) noexcept {
  if (auto hook = g_step_hook.load(std::memory_order_relaxed)) hook(static_cast<int>(step));
}

// The word as the ledger's resource: what it shows held is the calls it
// counts, and a dead process's calls come off it. Sequentially consistent
// with the calls' counting in and their look at the reset's word, and with
// the reset's store of it.
HoldLedger::Owner word_owner(uint32_t& word) noexcept {
  auto held = [](const void* w) noexcept -> HoldLedger::Shares {
    return {shared_word(*static_cast<uint32_t*>(const_cast<void*>(w))).load(std::memory_order_seq_cst), 0};
  };
  auto take_off = [](void* w, const HoldLedger::Shares& dead) noexcept {
    shared_word(*static_cast<uint32_t*>(w)).fetch_sub(static_cast<uint32_t>(dead[0]), std::memory_order_seq_cst);
  };
  return {held, take_off, &word};
}

}  // namespace

Result<bool, IoFailure> CallsInside::usable_beside(std::string_view path) {
  auto name = RegionFile::sibling_path(path, kLedgerSuffix);
  if (!name) return err(std::move(name).error());
  // The attach refuses such a path, as it refuses the structure's own.
  if (name->find('\0') != std::string::npos) return true;
  // The whole file as the ledger's attach maps it; read only, never through
  // a link, and nothing but a regular file is opened (a FIFO never blocks).
  alignas(HoldLedgerHeader) uint8_t file[kLedgerBytes];
  const auto read = platform::read_prefix(name->c_str(), file, sizeof file, platform::Links::NoFollow);
  if (!read.ok()) {
    // None yet: made on the road, unless its creation marker's name holds
    // something that is no marker, which the road refuses.
    if (read.error == ENOENT) {
      if (marker_name_taken(*name)) return err(IoFailure::kind_only(IoErrorKind::AlreadyExists));
      return true;
    }
    // A link or something other than a regular file.
    if (read.error == ELOOP || read.error == EINVAL) return false;
    return err(IoFailure::os(read.error));
  }
  if (read.value < kLedgerBytes) return false;
  const auto* h = reinterpret_cast<const HoldLedgerHeader*>(file);
  const auto use = static_cast<LedgerUse>(h->use);
  return load_tag(file, registered_tag(HoldLedgerHeader::kTag).region_tag()) == HoldLedgerHeader::kTag &&
         h->slots == HoldLedger::kSlots && h->counters == 1 &&
         (use == LedgerUse::CallsInside || use == LedgerUse::Unrecorded);
}

CallsInside CallsInside::beside(std::string_view path, uint64_t wait_bound_ns) {
  CallsInside calls;
  calls.bound_ns_ = wait_bound_ns;
  auto name = RegionFile::sibling_path(path, kLedgerSuffix);
  if (!name) {
    calls.refusal_ = std::move(name).error();
    return calls;
  }
  auto ledger = HoldLedger::create_or_attach(*name, 1, LedgerUse::CallsInside, wait_bound_ns);
  if (!ledger) {
    // A file there that is no ledger of these calls (a user's file, or the
    // ledger of a lock or a semaphore at the same path) is left as it is.
    calls.refusal_ = ledger.error().code == AtomicError::LayoutMismatch
                         ? IoFailure::fixed(IoErrorKind::InvalidData,
                                            "the file at the calls' ledger name is no ledger of this structure's calls")
                         : IoFailure::kind_only(ledger.error().kind);
    return calls;
  }
  calls.ledger_ = std::move(ledger).value();
  return calls;
}

Result<CallsInside::Entry, IoFailure> CallsInside::count_in(uint32_t& word, WaitHost* host) noexcept {
  if (refusal_) return err(*refusal_);
  Entry entry;
  entry.pid = pid_lock_detail::own_pid();
  if (ledger_) {
    // This process's place in the ledger marks the call under way before
    // the file's word counts it, and counts it once the word does; on the
    // way out the count is under way again until the word no longer shows
    // it (count_out). So a process killed at any step leaves a place that
    // says what it may have on the word, and what it has there for sure.
    const HoldLedger::Owner owner = word_owner(word);
    bool busy = false;
    std::optional<uint32_t> place = ledger_->before_enter(owner, false, busy);
    // Every place counts a call: those of processes that are gone are taken
    // back at once, and then in sweeps spaced out (each asks the kernel
    // about every place) while this call waits for a live one to leave.
    Patience patience(host, bound_ns_);
    for (uint64_t next_sweep_ns = 0; !place;) {
      const uint64_t now = platform::monotonic_ns();
      const bool sweep = now >= next_sweep_ns;
      if (sweep) next_sweep_ns = now + kSweepGapNs;
      place = ledger_->before_enter(owner, sweep, busy);
      if (!place && !patience.pause()) return err(IoFailure::kind_only(IoErrorKind::TimedOut));
    }
    entry.place = *place;
  }
  at_step(calls_inside::testing::Step::Entering);
  shared_word(word).fetch_add(1, std::memory_order_seq_cst);
  at_step(calls_inside::testing::Step::Entered);
  if (ledger_ && entry.place != Entry::kUnrecorded) ledger_->after_enter(entry.place);
  return entry;
}

void CallsInside::count_out(uint32_t& word, Entry entry) noexcept {
  if (entry.pid != pid_lock_detail::own_pid()) return;
  const bool placed = ledger_ && entry.place != Entry::kUnrecorded;
  if (placed) ledger_->before_leave(entry.place);
  at_step(calls_inside::testing::Step::Leaving);
  shared_word(word).fetch_sub(1, std::memory_order_release);
  at_step(calls_inside::testing::Step::Left);
  if (placed) ledger_->after_leave(entry.place);
}

bool CallsInside::wait_out(uint32_t& word, uint64_t bound_ns) noexcept {
  auto shown = [&] { return shared_word(word).load(std::memory_order_seq_cst); };
  const HoldLedger::Owner owner = word_owner(word);
  auto taken_back = [&] { return ledger_ && ledger_->take_dead_shares_held(owner); };
  // The bound runs from the start (a count that falls and rises again is
  // calls coming and going, no progress of the one that stays), and again
  // after each take-back: a count that stays above zero for it is a live
  // call that does not move.
  Patience patience(nullptr, bound_ns);
  // The places of processes that are gone are taken back first, whatever
  // the word shows: a reset leaves none held behind it.
  (void)taken_back();
  for (;;) {
    if (shown() == 0) return true;
    if (patience.spun() && taken_back()) {
      patience.progress();
      continue;
    }
    if (!patience.pause()) {
      // A last look: the calls may have left, or died, in the last sleep.
      // What the word still shows beyond every call the ledger counts, live
      // or dead, is no call of this release (each counts in a place first):
      // a damaged word, or calls of a process of the previous release that
      // ran unrecorded. Taken off only now, so such a call, which nothing
      // tells from damage, holds a reset back for the bound as a live call
      // does; a live call that counts is never taken off, and still holds
      // this reset back.
      if (ledger_) (void)ledger_->take_unaccounted_held(owner);
      return shown() == 0;
    }
  }
}

void calls_inside::testing::set_step_hook(void (*hook)(int step)) noexcept {
  g_step_hook.store(hook, std::memory_order_relaxed);
}

}  // namespace qz

#include "shared/services/rewrite_in_place.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include "core/thread_sanitizer.h"
#include "platform/files.h"
#include "shared/services/layout.h"
#include "shared/services/pid_lock.h"

namespace qz {

namespace {

// The whole file at `fd` mapped for `finish`, and unmapped after it.
Status<IoFailure> finish_whole(int fd, const FinishReset& finish, uint64_t bound_ns) {
  auto facts = platform::file_facts(fd);
  if (!facts.ok()) return err(IoFailure::os(facts.error));
  const uint64_t len = facts.value.size;
  auto base = RegionFile::map_shared(fd, len);
  if (!base) return err(base.error());
  auto done = finish(*base, len, bound_ns);
  unmap_region(*base, len);
  return done;
}

constexpr uint64_t kTagBytes = sizeof(uint64_t);

}  // namespace

uint64_t first_word(const uint8_t* base) noexcept {
  return shared_word(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(base))).load(std::memory_order_acquire);
}

Result<FoundForReset, IoFailure> find_for_reset(std::string_view path, uint64_t len, const ResetWords& words) {
  if (path.find('\0') != std::string_view::npos)
    return err(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  auto opened = platform::open_existing(std::string(path).c_str(), platform::Links::NoFollow);
  if (!opened.ok()) {
    if (opened.error == ENOENT) return FoundForReset{};
    return err(IoFailure::os(opened.error));
  }
  // Closes the descriptor on every way out.
  RegionFile file(opened.value, nullptr, 0);
  auto facts = platform::file_facts(file.fd());
  if (!facts.ok()) return err(IoFailure::os(facts.error));
  // A FIFO, a device or a socket at the path is nothing to map and rewrite.
  if (!facts.value.regular) return err(IoFailure::fixed(IoErrorKind::InvalidInput, "not a regular file"));
  FoundForReset found;
  found.target = ResetTarget::Foreign;
  // Too short for a tag: no structure's file, an empty one included.
  if (facts.value.size < kTagBytes) return found;
  {
    auto head = RegionFile::map_shared(file.fd(), kTagBytes);
    if (!head) return err(head.error());
    const bool own = words.own(first_word(*head));
    unmap_region(*head, kTagBytes);
    if (!own) return found;
  }
  const uint64_t whole = facts.value.size > len ? facts.value.size : len;
  if (int e = platform::reserve_space(file.fd(), whole); e != 0) return err(IoFailure::os(e));
  auto mapped = RegionFile::map_shared(file.fd(), whole);
  if (!mapped) return err(mapped.error());
  found.target = ResetTarget::Own;
  found.file = RegionFile(file.into_raw().first, *mapped, whole);
  return found;
}

Result<ResetMet, IoFailure> meet_reset(int fd, uint32_t* word, Patience& patience, const FinishReset& finish) {
  PidLockWord<uint32_t> resetter(word);
  const Deadline deadline(patience.bound_ns());
  // The word of a resetter that is gone, taken over and the reset finished
  // with what is left of the bound.
  auto finished = [&]() -> std::optional<Status<IoFailure>> {
    if (!resetter.take_over_dead_holder()) return std::nullopt;
    PidLockWord<uint32_t>::Held held(resetter);
    return finish_whole(fd, finish, deadline.left());
  };
  ResetMet met = ResetMet::None;
  // After the wait's bound, one last look: the resetter may have finished,
  // or died, in the last sleep.
  for (bool last = false;; last = !patience.pause()) {
    // Acquire: what the last resetter wrote is seen once its word is 0.
    if (resetter.holder(std::memory_order_acquire) == 0) return met;
    met = ResetMet::Waited;
    if (patience.spun() || last) {
      if (auto done = finished()) {
        if (!*done) return err(done->error());
        return ResetMet::Finished;
      }
    }
    if (last) return err(IoFailure::fixed(IoErrorKind::TimedOut, "a reset under way did not end"));
  }
}

uint64_t ResetWords::span() const noexcept {
  uint64_t span = std::max<uint64_t>(kTagBytes, resetter_at + sizeof(uint32_t));
  if (resets_at) span = std::max<uint64_t>(span, *resets_at + sizeof(uint32_t));
  return span;
}

Result<ResetLook, IoFailure> meet_resets_at(std::string_view path, const ResetWords& words, uint64_t bound_ns,
                                            const FinishReset& finish) {
  if (path.find('\0') != std::string_view::npos) return ResetLook{};  // the attach refuses it
  auto opened = platform::open_existing(std::string(path).c_str(), platform::Links::NoFollow);
  if (!opened.ok()) return ResetLook{};
  RegionFile file(opened.value, nullptr, 0);
  auto facts = platform::file_facts(file.fd());
  const uint64_t need = words.span();
  if (!facts.ok() || !facts.value.regular || facts.value.size < need) return ResetLook{};
  auto mapped = RegionFile::map_shared(file.fd(), need);
  if (!mapped) return ResetLook{};
  RegionFile header(file.into_raw().first, *mapped, need);
  // Another kind's file, or no structure's: its words are none of this
  // kind's business, and nothing of it is read as a resetter.
  if (!words.own(first_word(header.base()))) return ResetLook{};
  auto* resetter = reinterpret_cast<uint32_t*>(header.base() + words.resetter_at);
  Patience patience(nullptr, bound_ns);
  auto met = meet_reset(header.fd(), resetter, patience, finish);
  if (!met) return err(met.error());
  // The tag with no reset under way: the word read 0 (acquire) before it,
  // and read again after it, so a reset that changed its tag in between
  // (one that began after the meeting) is met too.
  ResetLook look{*met, first_word(header.base()) == words.tag};
  if (shared_word(*resetter).load(std::memory_order_acquire) != 0) look.met = ResetMet::Waited;
  return look;
}

ResetBracket::ResetBracket(int fd, const ResetWords& words) noexcept : words_(words) {
  auto mapped = RegionFile::map_shared(fd, words.span());
  if (!mapped) return;
  header_ = *mapped;
  // The count before the word: a reset that takes the word after it was
  // read 0 steps the count after this reading of it.
  before_.resets = resets();
  before_.resetter = resetter();
}

ResetBracket::~ResetBracket() {
  if (header_ != nullptr) unmap_region(header_, words_.span());
}

// Acquire loads: a count read after a resetter word that a reset's release
// gave back is that reset's count or a later one.
uint32_t ResetBracket::resetter() const noexcept {
  return shared_word(*reinterpret_cast<uint32_t*>(header_ + words_.resetter_at)).load(std::memory_order_acquire);
}

uint32_t ResetBracket::resets() const noexcept {
  if (!words_.resets_at) return 0;
  return shared_word(*reinterpret_cast<uint32_t*>(header_ + *words_.resets_at)).load(std::memory_order_acquire);
}

bool ResetBracket::reset_across() const noexcept {
  if (header_ == nullptr) return false;
  // The check's loads are done before the second reading: one that saw a
  // reset's store (made after the reset took its word, and before it
  // stepped the count and gave the word back) makes this reading see the
  // word held, or the count moved. The thread sanitizer refuses fences
  // (it does not model them): under it the order rests on the check's tag
  // load, an acquire, alone.
#if !QZ_THREAD_SANITIZER
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  const uint32_t resetter_after = resetter();
  return before_.resetter != 0 || resetter_after != 0 || before_.resets != resets();
}

}  // namespace qz

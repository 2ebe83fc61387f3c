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

Result<int, IoFailure> open_or_create_no_follow(const std::string& path) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto existing = platform::open_existing(path.c_str(), platform::Links::NoFollow);
    if (existing.ok()) return existing.value;
    if (existing.error != ENOENT) return err(IoFailure::os(existing.error));
    auto made = platform::create_new(path.c_str(), 0666);
    if (made.ok()) return made.value;
    if (made.error != EEXIST) return err(IoFailure::os(made.error));
  }
  return err(IoFailure::os(EAGAIN));
}

// The whole file at `fd` mapped for `finish`, and unmapped after it.
Status<IoFailure> finish_whole(int fd, const FinishReset& finish) {
  auto facts = platform::file_facts(fd);
  if (!facts.ok()) return err(IoFailure::os(facts.error));
  const uint64_t len = facts.value.size;
  auto base = RegionFile::map_shared(fd, len);
  if (!base) return err(base.error());
  auto done = finish(*base, len);
  unmap_region(*base, len);
  return done;
}

}  // namespace

Result<RegionFile, IoFailure> map_for_rewrite(std::string_view path, uint64_t len) {
  if (path.find('\0') != std::string_view::npos)
    return err(IoFailure::fixed(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  auto opened = open_or_create_no_follow(std::string(path));
  if (!opened) return err(opened.error());
  // Closes the descriptor on every way out.
  RegionFile file(opened.value(), nullptr, 0);
  auto facts = platform::file_facts(file.fd());
  if (!facts.ok()) return err(IoFailure::os(facts.error));
  // A FIFO, a device or a socket at the path is nothing to map and rewrite.
  if (!facts.value.regular) return err(IoFailure::fixed(IoErrorKind::InvalidInput, "not a regular file"));
  const uint64_t whole = facts.value.size > len ? facts.value.size : len;
  if (int e = platform::reserve_space(file.fd(), whole); e != 0) return err(IoFailure::os(e));
  auto mapped = RegionFile::map_shared(file.fd(), whole);
  if (!mapped) return err(mapped.error());
  return RegionFile(file.into_raw().first, *mapped, whole);
}

Result<ResetMet, IoFailure> meet_reset(int fd, uint32_t* word, Patience& patience, const FinishReset& finish) {
  PidLockWord<uint32_t> resetter(word);
  // The word of a resetter that is gone, taken over and the reset finished.
  auto finished = [&]() -> std::optional<Status<IoFailure>> {
    if (!resetter.take_over_dead_holder()) return std::nullopt;
    PidLockWord<uint32_t>::Held held(resetter);
    return finish_whole(fd, finish);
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
  uint64_t span = std::max<uint64_t>(8, resetter_at + sizeof(uint32_t));
  if (resets_at) span = std::max<uint64_t>(span, *resets_at + sizeof(uint32_t));
  return span;
}

Result<ResetLook, IoFailure> meet_resets_at(std::string_view path, const ResetWords& words, const RegionTag& tag,
                                            uint64_t bound_ns, const FinishReset& finish) {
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
  auto* resetter = reinterpret_cast<uint32_t*>(header.base() + words.resetter_at);
  Patience patience(nullptr, bound_ns);
  auto met = meet_reset(header.fd(), resetter, patience, finish);
  if (!met) return err(met.error());
  // The tag with no reset under way: the word read 0 (acquire) before it,
  // and read again after it, so a reset that stored its tag 0 in between
  // (one that began after the meeting) is met too.
  ResetLook look{*met, load_tag(header.base(), RegionTag{tag.value, tag.bits, true}) == tag.value};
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

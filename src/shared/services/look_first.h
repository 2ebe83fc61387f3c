// A constructor of several files looks at each of its names before it makes
// any: whatever stands at one of them (another kind's file, a file of the
// user's, a FIFO, a folder, a link, a file of its own kind for another
// geometry or use) must be what its attach-only open takes, or the
// constructor is refused there, nothing made and nothing written. So a
// refusal that the names already hold never leaves the files made before
// it. What appears at a later name while the constructor makes the earlier
// ones (another process's file), or a failure of the file system, still
// comes after them: those files are left, since another constructor or
// structure may have attached them by then. Another kind's file that a
// racing constructor links in between the look and the road reads on the
// road as one never finished (IoError(TimedOut)); a road that failed looks
// again (looked_at_again), so that such a file is refused in the look's
// words.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "platform/file_locks.h"

namespace qz {

// Something stands at `path` (a file of any kind, a folder, a FIFO, a
// link: the name itself, never a link's target), or it cannot be told that
// nothing does.
inline bool name_taken(const std::string& path) noexcept {
  const auto seen = platform::identity_at(path.c_str());
  return seen.ok() || seen.error != ENOENT;
}

// The look at one name: when something stands there, `attach` (an
// attach-only open of the name, which makes nothing) must take it, and its
// refusal is answered. Nothing there, or nothing any more once the refusal
// came (removed meanwhile: the constructor's road then makes it): nothing
// to answer.
template <class Attach>
auto refusal_at(const std::string& path, Attach&& attach)
    -> std::optional<std::decay_t<decltype(std::forward<Attach>(attach)().error())>> {
  if (!name_taken(path)) return std::nullopt;
  auto got = std::forward<Attach>(attach)();
  if (got || !name_taken(path)) return std::nullopt;
  return std::move(got).error();
}

// The road's answer at `path`, or, when it failed and `attach` now refuses
// what stands there, that refusal.
template <class T, class E, class Attach>
Result<T, E> looked_at_again(const std::string& path, Result<T, E>&& made, Attach&& attach) {
  if (made) return std::move(made);
  if (auto refused = refusal_at(path, std::forward<Attach>(attach))) return err(E(std::move(*refused)));
  return std::move(made);
}

}  // namespace qz

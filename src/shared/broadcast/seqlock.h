// The orderings of a payload copied under a sequence word, as both rings of
// this folder copy theirs.
//
// Writer: mark the word, writer_fence(), store the payload words with
// kPayloadStore, then publish the word with a release store. Reader: load the
// word with acquire, load the payload words with kPayloadLoad, reader_fence(),
// then load the word again: a change means the copy may be torn.
//
// The fences make the payload words themselves plain relaxed accesses.
// ThreadSanitizer does not model fences, so under it each payload word
// carries the ordering instead (a release store after the mark, an acquire
// load before the second look), which gives the same guarantee word by word.
#pragma once

#include <atomic>

#include "core/thread_sanitizer.h"

namespace qz::seqlock {

#if QZ_THREAD_SANITIZER
inline constexpr std::memory_order kPayloadStore = std::memory_order_release;
inline constexpr std::memory_order kPayloadLoad = std::memory_order_acquire;
inline void writer_fence() noexcept {}
inline void reader_fence() noexcept {}
#else
inline constexpr std::memory_order kPayloadStore = std::memory_order_relaxed;
inline constexpr std::memory_order kPayloadLoad = std::memory_order_relaxed;
// A reader that sees any payload word stored after this also sees the mark.
inline void writer_fence() noexcept { std::atomic_thread_fence(std::memory_order_release); }
// The copy is done before the word is read the second time.
inline void reader_fence() noexcept { std::atomic_thread_fence(std::memory_order_acquire); }
#endif

}  // namespace qz::seqlock

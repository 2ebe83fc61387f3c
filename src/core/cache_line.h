// Two distances that are easy to take for one another.
//
// kFileLine is the unit of layouts in files and shared-memory objects: the
// words that different sides write sit in different 64-byte lines of the
// format. It is part of every format built on it and never changes with the
// processor.
//
// kFalseSharingRange is how far apart two words written by different threads
// of one process must lie so that the processor never makes them share a
// line: 128 bytes on this processor family (a 128-byte line on arm64; two
// 64-byte lines fetched together on x86-64). It pads and aligns in-process
// structures only, and never enters a file layout.
#pragma once

#include <cstddef>

namespace qz {

inline constexpr std::size_t kFileLine = 64;
inline constexpr std::size_t kFalseSharingRange = 128;

}  // namespace qz

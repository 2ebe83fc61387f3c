// Short names for the memory orders, for the engines that name one on nearly
// every line of their shared-word protocols.
#pragma once

#include <atomic>

namespace qz {

inline constexpr auto kAcquire = std::memory_order_acquire;
inline constexpr auto kRelease = std::memory_order_release;
inline constexpr auto kAcqRel = std::memory_order_acq_rel;
inline constexpr auto kRelaxed = std::memory_order_relaxed;
inline constexpr auto kSeqCst = std::memory_order_seq_cst;

}  // namespace qz

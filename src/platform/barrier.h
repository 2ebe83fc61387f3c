// The store-load barrier of the park protocols: a waiter publishes its park
// slot and then re-reads the condition; a waker publishes the change and then
// reads the slot table. Each side's store must be ordered before its load,
// which only a full (sequentially consistent) fence gives.
#pragma once

#include <atomic>

namespace qz::platform {

// A full fence for ordinary (write-back) memory. On x86-64 it is a locked
// add of zero to the word at the top of the stack: a locked instruction
// drains the store buffer and orders every load and store around it, as
// MFENCE does, at a fraction of MFENCE's cost (MFENCE also waits for
// non-temporal stores and write-combining buffers, which no shared word
// here uses). The "memory" clobber makes it a compiler barrier as well.
inline void full_barrier() noexcept {
#if defined(__x86_64__)
  asm volatile("lock orq $0, (%%rsp)" ::: "memory", "cc");
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The same barrier where the calling thread's last access to shared memory
// was a read-modify-write (fetch_add, exchange, compare-and-swap). On x86-64
// every such instruction is locked and is already the full barrier: only the
// compiler is held back here. Elsewhere it is the fence.
inline void full_barrier_after_rmw() noexcept {
#if defined(__x86_64__)
  asm volatile("" ::: "memory");
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace qz::platform

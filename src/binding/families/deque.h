// The Python class of the work-stealing deque.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "binding/class.h"
#include "shared/deque/shared_deque.h"
#include "shared/deque/work_queue.h"

namespace qz::py {

// A Deque handle: the deque and a lock that keeps this process's threads
// from running the owner's end (push, push_many, pop) at once, which the
// protocol leaves single-writer. Steals never take it.
struct DequeValue {
  ElementDeque deque;
  std::unique_ptr<std::mutex> owner_end = std::make_unique<std::mutex>();
};

struct DequeClass : Class<DequeClass, DequeValue> {
  static constexpr std::string_view kName = "Deque";
  static ClassRecord record;
};

// A WorkQueue handle: the queue and the same owner's-end lock as a Deque's.
struct WorkQueueValue {
  WorkQueue queue;
  std::unique_ptr<std::mutex> owner_end = std::make_unique<std::mutex>();
};

struct WorkQueueClass : Class<WorkQueueClass, WorkQueueValue> {
  static constexpr std::string_view kName = "WorkQueue";
  static ClassRecord record;
};

}  // namespace qz::py

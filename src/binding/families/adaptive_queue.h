// The Python class of the adaptive queue.
#pragma once

#include <memory>
#include <string_view>

#include "binding/class.h"
#include "shared/adaptive_queue/adaptive_queue.h"

namespace qz::py {

// The object's handle; dropping it removes the queue's files when it is the
// last handle of any process.
struct QueueObject {
  std::unique_ptr<AdaptiveQueue> queue;
};

struct AdaptiveQueueClass : Class<AdaptiveQueueClass, QueueObject> {
  static constexpr std::string_view kName = "AdaptiveQueue";
  static ClassRecord record;
};

}  // namespace qz::py

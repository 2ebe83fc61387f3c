// The Python classes of the quality-of-service policy and its snapshot.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/qos/qos_policy.h"

namespace qz::py {

struct QosPolicyClass : Class<QosPolicyClass, QosPolicy, Kind::Plain> {
  static constexpr std::string_view kName = "QosPolicy";
  static ClassRecord record;
};

struct QosSnapshotClass : Class<QosSnapshotClass, QosSnapshot, Kind::Frozen> {
  static constexpr std::string_view kName = "QosSnapshot";
  static ClassRecord record;
};

}  // namespace qz::py

// The Python classes of the thread-bound ring ends: the Lamport pair's two
// ends, the MPSC pool's producers and consumer, the MPMC grid's producers
// and consumers, and the six module functions that make them.
#pragma once

#include <string_view>

#include "binding/class.h"
#include "shared/lanes/lanes.h"

namespace qz::py {

struct LamportProducerClass : Class<LamportProducerClass, lanes::Lane, Kind::Unsendable> {
  static constexpr std::string_view kName = "LamportProducer";
  static ClassRecord record;
};

struct LamportConsumerClass : Class<LamportConsumerClass, lanes::Lane, Kind::Unsendable> {
  static constexpr std::string_view kName = "LamportConsumer";
  static ClassRecord record;
};

struct MpscProducerClass : Class<MpscProducerClass, lanes::Lane, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpscProducer";
  static ClassRecord record;
};

struct MpscConsumerClass : Class<MpscConsumerClass, lanes::LaneReader, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpscConsumer";
  static ClassRecord record;
};

struct MpmcProducerClass : Class<MpmcProducerClass, lanes::Lane, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpmcProducer";
  static ClassRecord record;
};

struct MpmcConsumerClass : Class<MpmcConsumerClass, lanes::LaneReader, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpmcConsumer";
  static ClassRecord record;
};

extern PyMethodDef lamport_pair_def;
extern PyMethodDef lamport_pair_open_def;
extern PyMethodDef mpsc_pool_def;
extern PyMethodDef mpsc_pool_open_def;
extern PyMethodDef mpmc_grid_def;
extern PyMethodDef mpmc_grid_open_def;

}  // namespace qz::py

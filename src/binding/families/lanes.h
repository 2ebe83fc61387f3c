// The Python classes of the thread-bound ring ends: the Lamport pair's two
// ends, the MPSC pool's producers and consumer, the MPMC grid's producers
// and consumers, and the six module functions that make them.
#pragma once

#include <string_view>
#include <utility>

#include "binding/class.h"
#include "shared/lanes/lanes.h"
#include "shared/services/taken_here.h"

namespace qz::py {

// An end as its Python object holds it, with the process that made it: the
// thread it is bound to lives there, and a forked child's copy of the end
// (its thread a copy of the forking one) neither pushes nor pops as it.
struct LaneEnd {
  LaneEnd(lanes::Lane l) noexcept : lane(std::move(l)) {}  // NOLINT(google-explicit-constructor)
  lanes::Lane lane;
  TakenHere made;
};

struct ReaderEnd {
  ReaderEnd(lanes::LaneReader r) noexcept : reader(std::move(r)) {}  // NOLINT(google-explicit-constructor)
  lanes::LaneReader reader;
  TakenHere made;
};

struct LamportProducerClass : Class<LamportProducerClass, LaneEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "LamportProducer";
  static ClassRecord record;
};

struct LamportConsumerClass : Class<LamportConsumerClass, LaneEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "LamportConsumer";
  static ClassRecord record;
};

struct MpscProducerClass : Class<MpscProducerClass, LaneEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpscProducer";
  static ClassRecord record;
};

struct MpscConsumerClass : Class<MpscConsumerClass, ReaderEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpscConsumer";
  static ClassRecord record;
};

struct MpmcProducerClass : Class<MpmcProducerClass, LaneEnd, Kind::Unsendable> {
  static constexpr std::string_view kName = "MpmcProducer";
  static ClassRecord record;
};

struct MpmcConsumerClass : Class<MpmcConsumerClass, ReaderEnd, Kind::Unsendable> {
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

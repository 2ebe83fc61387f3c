// The observation block's event ring, driven directly: no sidecar thread
// drains here, so every drain below is the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/observation.h"

namespace qz::sidecar {
namespace {

ObservationBlockPtr observed_block() {
  auto block = make_observation_block();
  EXPECT_TRUE(begin_observing(*block));
  return block;
}

std::vector<OpEvent> drain_all(ObservationBlock& block) {
  std::vector<OpEvent> out;
  while (auto e = drain_one(block)) out.push_back(*e);
  return out;
}

TEST(ObservationBlock, UnobservedBlockRefusesAndAllocatesNothing) {
  uint32_t before = observed_count();
  auto block = make_observation_block();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % 64, 0u);
  EXPECT_FALSE(push_event(*block, OpEvent::of(1)));
  record_op(*block, 2, kFlagContended);
  EXPECT_EQ(block->ring.load(), nullptr);
  EXPECT_EQ(block->producer_tail.load(), 0u);
  EXPECT_FALSE(drain_one(*block).has_value());
  block.reset();
  EXPECT_EQ(observed_count(), before);
}

TEST(ObservationBlock, ObservedCountFollowsFirstObservationAndDrop) {
  uint32_t before = observed_count();
  auto block = make_observation_block();
  EXPECT_TRUE(begin_observing(*block));
  EXPECT_EQ(observed_count(), before + 1);
  // A second registration of the same block keeps the ring and the count.
  EventCell* ring = block->ring.load();
  EXPECT_FALSE(begin_observing(*block));
  EXPECT_EQ(block->ring.load(), ring);
  EXPECT_EQ(observed_count(), before + 1);
  block.reset();
  EXPECT_EQ(observed_count(), before);
}

TEST(ObservationBlock, RacingFirstObservationsInstallOneRingAndCountOnce) {
  uint32_t before = observed_count();
  auto block = make_observation_block();
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (begin_observing(*block)) winners.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(observed_count(), before + 1);
  EXPECT_TRUE(push_event(*block, OpEvent::of(1)));
  block.reset();
  EXPECT_EQ(observed_count(), before);
}

TEST(ObservationBlock, RingHolds4096AndRefusesTheNext) {
  auto block = observed_block();
  for (uint32_t i = 0; i < kRingCells; ++i)
    ASSERT_TRUE(push_event(*block, OpEvent::of(static_cast<uint16_t>(i % 7), 0, i))) << i;
  EXPECT_FALSE(push_event(*block, OpEvent::of(1, 0, 99999)));

  // One drain step frees one cell, for exactly one more event.
  auto first = drain_one(*block);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->latency, 0u);
  EXPECT_TRUE(push_event(*block, OpEvent::of(6, kFlagEmpty, 4096)));
  EXPECT_FALSE(push_event(*block, OpEvent::of(1)));

  auto rest = drain_all(*block);
  ASSERT_EQ(rest.size(), kRingCells);
  for (uint32_t i = 0; i < kRingCells; ++i) {
    EXPECT_EQ(rest[i].latency, i + 1) << i;  // the refused events left no trace
    EXPECT_EQ(rest[i].sequence, i + 2);      // published as index + 1
    EXPECT_EQ(rest[i].reserved, 0u);
  }
  EXPECT_EQ(rest.back().kind, 6);
  EXPECT_EQ(rest.back().flags, kFlagEmpty);
  EXPECT_FALSE(drain_one(*block).has_value());
}

// The indexes count past 2^32 and wrap; the full and empty tests must hold
// across the wrap. Start the ring as a long life would leave it: everything
// drained up to a point just short of the wrap.
TEST(ObservationBlock, IndexesWrapPast32Bits) {
  auto block = observed_block();
  const uint32_t start = 0xFFFFFFFFu - 100;
  EventCell* ring = block->ring.load();
  for (uint32_t i = 0; i < kRingCells; ++i) {
    uint32_t index = start + i;
    ring[index & kRingMask].sequence.store(index);
  }
  block->producer_tail.store(start);
  block->drain_head.store(start);

  for (int lap = 0; lap < 3; ++lap) {
    for (uint32_t i = 0; i < kRingCells; ++i) ASSERT_TRUE(push_event(*block, OpEvent::of(1, 0, i))) << lap << "/" << i;
    ASSERT_FALSE(push_event(*block, OpEvent::of(1)));
    auto drained = drain_all(*block);
    ASSERT_EQ(drained.size(), kRingCells);
    for (uint32_t i = 0; i < kRingCells; ++i) ASSERT_EQ(drained[i].latency, i);
  }
  EXPECT_EQ(block->producer_tail.load(), start + 3 * kRingCells);
}

TEST(ObservationBlock, ThreadNumbersAreDistinctStableAndNeverZero) {
  constexpr int kThreads = 16;
  std::vector<uint32_t> numbers(kThreads);
  std::vector<uint32_t> again(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      numbers[i] = current_thread_number();
      again[i] = current_thread_number();
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> seen(numbers.begin(), numbers.end());
  seen.insert(current_thread_number());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(seen.count(0), 0u);
  EXPECT_EQ(numbers, again);

  // A push fills in the caller's number only when the event leaves it 0.
  auto block = observed_block();
  OpEvent own = OpEvent::of(3);
  own.thread_number = 777;
  ASSERT_TRUE(push_event(*block, OpEvent::of(3)));
  ASSERT_TRUE(push_event(*block, own));
  auto drained = drain_all(*block);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].thread_number, current_thread_number());
  EXPECT_EQ(drained[1].thread_number, 777u);
}

// Many producers against one concurrent drainer, through many laps of the
// ring: every event the push accepted is drained exactly once, nothing is
// invented, and each producer's events come out in the order it pushed them.
TEST(ObservationBlock, ManyProducersOneDrainerLoseNothingInventNothing) {
  // The producers go on until the ring has gone round many times, however
  // slowly the machine schedules the drainer.
  constexpr int kProducers = 6;
  constexpr uint64_t kTarget = 30 * kRingCells;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<uint64_t> accepted_total{0};
  auto block = observed_block();

  std::vector<std::vector<uint64_t>> accepted(kProducers);
  std::vector<uint32_t> numbers(kProducers);
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      numbers[p] = current_thread_number();
      for (uint64_t i = 0; accepted_total.load(std::memory_order_relaxed) < kTarget; ++i) {
        if ((i & 1023) == 0 && std::chrono::steady_clock::now() > deadline) break;
        uint64_t tagged = (static_cast<uint64_t>(p) << 32) | i;
        if (push_event(*block, OpEvent::of(static_cast<uint16_t>(p), 0, tagged))) {
          accepted[p].push_back(tagged);
          accepted_total.fetch_add(1, std::memory_order_relaxed);
        }
        if ((i & 255) == 0) std::this_thread::yield();
      }
      running.fetch_sub(1);
    });

  std::vector<std::vector<uint64_t>> drained(kProducers);
  std::vector<uint32_t> drained_numbers(kProducers, 0);
  bool bad_event = false;
  std::thread drainer([&] {
    auto take = [&](const OpEvent& e) {
      auto p = static_cast<int>(e.latency >> 32);
      if (p >= kProducers || e.kind != p || e.reserved != 0) {
        bad_event = true;
        return;
      }
      if (drained_numbers[p] == 0) drained_numbers[p] = e.thread_number;
      if (drained_numbers[p] != e.thread_number) bad_event = true;
      drained[p].push_back(e.latency);
    };
    while (running.load() > 0) {
      if (auto e = drain_one(*block)) take(*e);
    }
    while (auto e = drain_one(*block)) take(*e);
  });
  for (auto& t : producers) t.join();
  drainer.join();

  EXPECT_FALSE(bad_event);
  uint64_t total = 0;
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(drained[p], accepted[p]) << "producer " << p;
    EXPECT_EQ(drained_numbers[p], numbers[p]);
    total += accepted[p].size();
  }
  EXPECT_GE(total, kTarget);
}

}  // namespace
}  // namespace qz::sidecar

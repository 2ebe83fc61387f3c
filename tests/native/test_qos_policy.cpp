// The quality-of-service policy: parsers, presets, snapshots and their
// recommendations, and setters racing getters on one policy.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/qos/qos_policy.h"

namespace qz {
namespace {

// Matching is exact, so a capital letter or a trailing blank makes the name unknown. Failures come
// back as an error value whose text quotes the input unchanged.
TEST(QosPolicy, ParsersTakeWholeNamesOnly) {
  EXPECT_EQ(parse_durability("transient").value(), Durability::Transient);
  EXPECT_EQ(parse_reliability("reliable").value(), Reliability::Reliable);
  EXPECT_EQ(parse_durability("Volatile").error().text,
            "unknown durability Volatile, expected volatile, transient or persistent");
  // The blank typed after the name is neither trimmed nor hidden: it shows in the message just
  // before the comma.
  EXPECT_EQ(parse_durability("volatile ").error().text,
            "unknown durability volatile , expected volatile, transient or persistent");
  EXPECT_EQ(parse_reliability("").error().text, "unknown reliability , expected best_effort or reliable");
  EXPECT_EQ(durability_name(Durability::Persistent), "persistent");
  EXPECT_EQ(reliability_name(Reliability::BestEffort), "best_effort");
}

TEST(QosPolicy, PresetsAndRecommendations) {
  QosSnapshot s = QosPolicy::streaming().snapshot();
  EXPECT_EQ(s.durability, Durability::Volatile);
  EXPECT_EQ(s.reliability, Reliability::BestEffort);
  EXPECT_EQ(s.keep_last, std::optional<uint32_t>(1024));
  EXPECT_EQ(s.max_latency, (QosLatency{0, 100'000'000}));
  EXPECT_EQ(s.ordering, QueueOrdering::PerProducer);
  // An empty recommendation means the given locale already suits the policy; otherwise the answer
  // is the locale to move to.
  EXPECT_EQ(s.recommends_locale_change(RingLocale::Anon), std::nullopt);
  EXPECT_EQ(s.recommends_locale_change(RingLocale::File), RingLocale::Anon);

  s = QosPolicy::persistent_log().snapshot();
  EXPECT_EQ(s.keep_last, std::nullopt);
  EXPECT_EQ(s.max_latency, (QosLatency{5, 0}));
  EXPECT_EQ(s.recommends_locale_change(RingLocale::Anon), RingLocale::File);
  EXPECT_EQ(s.recommends_locale_change(RingLocale::File), std::nullopt);

  s = QosPolicy::reliable_pubsub().snapshot();
  EXPECT_EQ(s.durability, Durability::Transient);
  EXPECT_EQ(s.max_latency, (QosLatency{1, 0}));
  EXPECT_EQ(s.recommends_locale_change(RingLocale::File), RingLocale::Shmfs);
  EXPECT_EQ(s.recommends_ordering_change(QueueOrdering::PerProducer), std::nullopt);
  EXPECT_EQ(s.recommends_ordering_change(QueueOrdering::GlobalFifo), QueueOrdering::PerProducer);
}

// The keep-last setting must tell every 32-bit count, both 0 and UINT32_MAX included, from
// nullopt. That is one value more than 32 bits can hold, so no count may serve as the marker for
// nullopt.
TEST(QosPolicy, KeepLastAndLatencyWords) {
  QosPolicy p = QosPolicy::streaming();
  p.set_keep_last(0);
  EXPECT_EQ(p.keep_last(), std::optional<uint32_t>(0));  // 0 items is not None
  p.set_keep_last(UINT32_MAX);
  EXPECT_EQ(p.keep_last(), std::optional<uint32_t>(UINT32_MAX));
  p.set_keep_last(std::nullopt);
  EXPECT_EQ(p.keep_last(), std::nullopt);
  // The latency saturates at UINT64_MAX nanoseconds, 18'446'744'073'709'551'615, which splits into
  // 18'446'744'073 seconds and 709'551'615 nanoseconds.
  p.set_max_latency({UINT64_MAX, 999'999'999});  // too long for 64 bits of nanoseconds
  EXPECT_EQ(p.max_latency(), (QosLatency{18'446'744'073, 709'551'615}));
  // This is the largest pair that is kept exactly. One nanosecond more, as set next, is clamped to
  // the same value instead of wrapping round to zero.
  p.set_max_latency({18'446'744'073, 709'551'615});
  EXPECT_EQ(p.max_latency(), (QosLatency{18'446'744'073, 709'551'615}));
  p.set_max_latency({18'446'744'073, 709'551'616});
  EXPECT_EQ(p.max_latency(), (QosLatency{18'446'744'073, 709'551'615}));
  // A snapshot is a copy, so the later set_ordering must not show in it; a fresh snapshot
  // recommends the new ordering.
  QosSnapshot before = p.snapshot();
  p.set_ordering(QueueOrdering::GlobalFifo);
  EXPECT_EQ(before.ordering, QueueOrdering::PerProducer);
  EXPECT_EQ(p.snapshot().recommends_ordering_change(QueueOrdering::PerProducer), QueueOrdering::GlobalFifo);
}

// Eight threads set and read one policy: every field read is a value some
// thread set (each thread writes values that identify it and the round).
TEST(QosPolicy, SettersAndGettersFromEightThreads) {
  QosPolicy p = QosPolicy::streaming();
  constexpr int kThreads = 8;
  constexpr uint32_t kRounds = 20'000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is shared by reference, which holds because the joins come before these locals go out
    // of scope.
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < kRounds; ++i) {
        // Each thread writes from its own range: thread 3 in round 5 writes 60'005, and the
        // largest value of all is 159'999.
        const uint32_t mine = static_cast<uint32_t>(t) * kRounds + i;
        p.set_keep_last(mine);
        // These values stay far below a billion, so both halves equal `mine`. A pair mixed from
        // two setters, such as 5 seconds with 60'005 nanoseconds, would therefore be noticed.
        p.set_max_latency({mine, mine % 1'000'000'000});
        p.set_durability(static_cast<Durability>(mine % 3));
        p.set_ordering(static_cast<QueueOrdering>(mine % 2));
        const auto kl = p.keep_last();
        const QosLatency l = p.max_latency();
        // This thread has already set a count, and no thread sets nullopt, so an empty answer is a
        // failure.
        if (!kl || *kl >= kThreads * kRounds) bad.fetch_add(1);
        // Seconds and nanoseconds come from one word: always one setter's pair.
        if (l.seconds >= kThreads * kRounds && !(l.seconds == 0 && l.nanoseconds == 100'000'000)) bad.fetch_add(1);
        if (l.seconds < kThreads * kRounds && l.nanoseconds != l.seconds % 1'000'000'000 &&
            !(l.seconds == 0 && l.nanoseconds == 100'000'000))
          bad.fetch_add(1);
        const QosSnapshot s = p.snapshot();
        // Only the range of each field is checked, since other threads may set durability and
        // ordering between this thread's two calls.
        if (static_cast<uint32_t>(s.durability) > 2 || static_cast<uint32_t>(s.ordering) > 1) bad.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qz

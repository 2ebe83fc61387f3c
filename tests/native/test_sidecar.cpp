// The sidecar with its node thread running: registrations, draining into
// statistics, policies and their outcomes, the instance cap, and closing.
//
// The sidecar is process-wide; every test leaves it as it found it (no live
// registration, the default cap).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sidecar/registration.h"
#include "sidecar/sidecar.h"

namespace qz::sidecar {
namespace {

using Decide = std::function<PolicyAnswer(const InstanceStats&, uint32_t)>;

// A policy made of a function, with a hook that runs when it is dropped.
class FnPolicy final : public SidecarPolicy {
 public:
  explicit FnPolicy(Decide decide, std::function<void()> on_drop = nullptr)
      : decide_(std::move(decide)), on_drop_(std::move(on_drop)) {}
  ~FnPolicy() override {
    if (on_drop_) on_drop_();
  }
  PolicyAnswer decide(const InstanceStats& stats, uint32_t tag) override { return decide_(stats, tag); }

 private:
  Decide decide_;
  std::function<void()> on_drop_;
};

std::unique_ptr<SidecarPolicy> policy(Decide decide, std::function<void()> on_drop = nullptr) {
  return std::make_unique<FnPolicy>(std::move(decide), std::move(on_drop));
}

class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sidecar().instance_count(), 0u) << "a previous test left a registration behind";
  }
  void TearDown() override {
    sidecar().set_max_instances(kDefaultMaxInstances);
    EXPECT_EQ(sidecar().instance_count(), 0u);
  }
  static Sidecar& sidecar() { return Sidecar::global(); }

  static std::unique_ptr<Registration> observe(AdaptiveInstance& object, std::unique_ptr<SidecarPolicy> p = nullptr) {
    auto r = Registration::observe(object, std::move(p));
    if (!r) ADD_FAILURE() << "observe refused: " << r.error().message();
    return r ? std::move(r).value() : nullptr;
  }
  static InstanceStats stats(const Registration& r) {
    auto s = r.stats();
    if (!s) ADD_FAILURE() << s.error().message();
    return s ? s.value() : InstanceStats{};
  }
};

// Several threads record into one observed object while the node thread
// drains it: every record answered true is counted exactly once, with its
// kind, latency and flag; nothing is invented.
TEST_F(SidecarTest, ConcurrentRecordsAreCountedExactlyOnce) {
  auto object = Adaptive::make();
  auto reg = observe(*object);
  ASSERT_TRUE(reg);

  // The producers go on until the ring has been refilled many times over,
  // however slowly the machine schedules the node thread.
  constexpr int kThreads = 6;
  constexpr uint64_t kTarget = 20 * kRingCells;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<uint64_t> accepted_total{0};
  struct Accepted {
    uint64_t per_row[kKindRows] = {};
    uint64_t latency = 0;
    uint64_t contended = 0;
  };
  std::vector<Accepted> accepted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; accepted_total.load(std::memory_order_relaxed) < kTarget; ++i) {
        if ((i & 1023) == 0 && std::chrono::steady_clock::now() > deadline) break;
        auto kind = static_cast<uint16_t>((t + i) % 10);
        uint64_t latency = static_cast<uint64_t>(i % 13);
        bool contended = (i % 3) == 0;
        if (object->record(kind, latency, contended, (i % 5) == 0)) {
          accepted[t].per_row[kind_row(kind)] += 1;
          accepted[t].latency += latency;
          accepted[t].contended += contended ? 1 : 0;
          accepted_total.fetch_add(1, std::memory_order_relaxed);
        }
        if ((i & 63) == 0) std::this_thread::yield();
      }
    });
  for (auto& t : threads) t.join();
  sidecar().scan_now();

  Accepted sum;
  uint64_t total = 0;
  for (const Accepted& a : accepted) {
    for (size_t r = 0; r < kKindRows; ++r) sum.per_row[r] += a.per_row[r];
    sum.latency += a.latency;
    sum.contended += a.contended;
  }
  for (uint64_t n : sum.per_row) total += n;
  InstanceStats s = stats(*reg);
  EXPECT_EQ(s.ops_observed, total);
  for (size_t r = 0; r < kKindRows; ++r) EXPECT_EQ(s.op_kind_counts[r], sum.per_row[r]) << "row " << r;
  EXPECT_EQ(s.total_latency_ticks, sum.latency);
  EXPECT_EQ(s.contention_ops, sum.contended);
  EXPECT_GE(total, kTarget);
}

TEST_F(SidecarTest, CountsLatenciesAndThreadsAfterAScan) {
  auto object = Adaptive::make();
  bool called = false;
  auto reg = observe(*object, policy([&](const InstanceStats&, uint32_t) {
    called = true;
    return PolicyAnswer::keep();
  }));
  ASSERT_TRUE(reg);

  // Nothing recorded: the snapshot stays all zeros and the policy is not asked.
  sidecar().scan_now();
  sidecar().scan_now();
  InstanceStats zero{};
  InstanceStats fresh = stats(*reg);
  EXPECT_EQ(std::memcmp(&fresh, &zero, sizeof zero), 0);
  EXPECT_FALSE(called);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(object->record(3, 10, true));
  ASSERT_TRUE(object->record(3, 10, true));
  ASSERT_TRUE(object->record(9));
  // Five threads, one after another, on kind 1.
  std::vector<uint32_t> numbers;
  for (int t = 0; t < 5; ++t) {
    std::thread([&] {
      numbers.push_back(current_thread_number());
      EXPECT_TRUE(object->record(1));
    }).join();
  }
  sidecar().scan_now();
  const auto elapsed_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();

  InstanceStats s = stats(*reg);
  EXPECT_TRUE(called);
  EXPECT_EQ(s.ops_observed, 8u);
  EXPECT_EQ(s.op_kind_counts[3], 2u);
  EXPECT_EQ(s.op_kind_counts[7], 1u);
  EXPECT_EQ(s.op_kind_counts[1], 5u);
  EXPECT_EQ(s.contention_ops, 2u);
  EXPECT_EQ(s.total_latency_ticks, 20u);
  EXPECT_EQ(s.average_latency_ticks(), 2u);
  EXPECT_EQ(s.distinct_threads_for(3), 1);
  EXPECT_EQ(s.thread_ids[3][0], current_thread_number());
  EXPECT_EQ(s.distinct_threads_for(1), kManyThreads);
  EXPECT_EQ(std::vector<uint32_t>(s.thread_ids[1], s.thread_ids[1] + 4),
            std::vector<uint32_t>(numbers.begin(), numbers.begin() + 4));
  EXPECT_GT(s.last_drain_us, 0u);
  EXPECT_LE(s.last_drain_us, static_cast<uint64_t>(elapsed_us) + 10'000'000);
}

// A closed registration leaves its object observed: records still go into
// the ring, and a later registration drains what piled up in between. The
// observed count falls only when the object is dropped.
TEST_F(SidecarTest, ClosingLeavesTheObjectObservedUntilItIsDropped) {
  const uint32_t before = observed_count();
  auto object = Adaptive::make();
  auto first = observe(*object);
  ASSERT_TRUE(first);
  EXPECT_EQ(observed_count(), before + 1);
  first->close();
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(sidecar().instance_count(), 0u);

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(object->record(2));
  sidecar().scan_now();  // nobody drains it now

  auto second = observe(*object);
  ASSERT_TRUE(second);
  sidecar().scan_now();
  EXPECT_EQ(stats(*second).op_kind_counts[2], 10u);
  second.reset();  // dropping a registration closes it
  EXPECT_EQ(observed_count(), before + 1);
  object.reset();
  EXPECT_EQ(observed_count(), before);
}

TEST_F(SidecarTest, ClosedRegistrationRefusesTagAndStatsButKeepsItsOutcome) {
  Observable object;
  auto reg = observe(object, policy([](const InstanceStats&, uint32_t) -> PolicyAnswer {
    throw std::runtime_error("no");
  }));
  ASSERT_TRUE(reg);
  RegistrationId id = reg->id();
  object.record(1);
  sidecar().scan_now();
  ASSERT_TRUE(reg->tag());
  reg->close();
  reg->close();  // a second close does nothing

  auto tag = reg->tag();
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().message(), "the registration is closed");
  auto s = reg->stats();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the registration is closed");
  EXPECT_EQ(reg->policy_errors(), 1u);
  ASSERT_TRUE(reg->last_policy_error());
  EXPECT_EQ(reg->last_policy_error()->text, "no");
  EXPECT_FALSE(sidecar().stats_of(id).has_value());
}

// ---------------------------------------------------------------- policies

TEST_F(SidecarTest, MovingPolicySetsTheTagAndCountsTheMigrationNextTime) {
  Observable object;
  std::vector<InstanceStats> seen;
  std::vector<uint32_t> tags;
  auto reg = observe(object, policy([&](const InstanceStats& s, uint32_t tag) {
    seen.push_back(s);
    tags.push_back(tag);
    return PolicyAnswer::move_to(7);
  }));
  ASSERT_TRUE(reg);

  object.record(1);
  sidecar().scan_now();
  EXPECT_EQ(object.tag(), 7u);
  EXPECT_EQ(reg->tag().value(), 7u);
  EXPECT_EQ(stats(*reg).migrations_triggered, 1u);

  // The same answer again is no move: no migration counted.
  object.record(1);
  sidecar().scan_now();
  EXPECT_EQ(stats(*reg).migrations_triggered, 1u);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(tags, (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(seen[0].migrations_triggered, 0u);  // the policy's snapshot had not counted it yet
  EXPECT_EQ(seen[1].migrations_triggered, 1u);
  EXPECT_EQ(seen[1].ops_observed, 2u);

  // A tag the caller sets is what the policy sees next.
  object.set_tag(5);
  object.record(1);
  sidecar().scan_now();
  EXPECT_EQ(tags.back(), 5u);
  EXPECT_EQ(object.tag(), 7u);
  EXPECT_EQ(stats(*reg).migrations_triggered, 2u);
}

struct FailureCase {
  const char* name;
  Decide decide;
  const char* text;
};

class PolicyFailures : public SidecarTest, public ::testing::WithParamInterface<FailureCase> {};

// A policy that fails in any way is recorded and keeps the tag; the node
// thread goes on draining and deciding for every other registration.
TEST_P(PolicyFailures, AreRecordedAndTheOthersGoOn) {
  Observable failing;
  Observable healthy;
  failing.set_tag(3);
  auto bad = observe(failing, policy(GetParam().decide));
  auto good = observe(healthy, policy([](const InstanceStats& s, uint32_t) {
    return PolicyAnswer::move_to(static_cast<uint32_t>(s.ops_observed));
  }));
  ASSERT_TRUE(bad && good);

  for (int round = 1; round <= 2; ++round) {
    failing.record(1);
    healthy.record(1);
    sidecar().scan_now();
    EXPECT_EQ(bad->policy_errors(), static_cast<uint64_t>(round));
    EXPECT_EQ(stats(*bad).ops_observed, static_cast<uint64_t>(round));
    EXPECT_EQ(failing.tag(), 3u);
    EXPECT_EQ(healthy.tag(), static_cast<uint32_t>(round));
  }
  ASSERT_TRUE(bad->last_policy_error());
  EXPECT_EQ(bad->last_policy_error()->text, GetParam().text);
  EXPECT_EQ(stats(*bad).migrations_triggered, 0u);
  EXPECT_EQ(good->policy_errors(), 0u);
  EXPECT_FALSE(good->last_policy_error());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PolicyFailures,
    ::testing::Values(
        FailureCase{"Throws", [](const InstanceStats&, uint32_t) -> PolicyAnswer { throw std::runtime_error("boom"); },
                    "boom"},
        FailureCase{"Faults", [](const InstanceStats&, uint32_t) -> PolicyAnswer { fault("broken"); }, "broken"},
        FailureCase{"ThrowsNonException", [](const InstanceStats&, uint32_t) -> PolicyAnswer { throw 42; },
                    "the policy threw something that is not an exception"},
        FailureCase{"AnswersFailure",
                    [](const InstanceStats&, uint32_t) {
                      return PolicyAnswer::fail(make_arc<PolicyFailure>(PolicyFailure{"bad answer", nullptr}));
                    },
                    "bad answer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SidecarTest, FailureDetailIsKeptUntilTheNextFailureReplacesIt) {
  Observable object;
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> first_alive = first;
  int round = 0;
  auto reg = observe(object, policy([&](const InstanceStats&, uint32_t) {
    std::shared_ptr<void> detail = ++round == 1 ? std::shared_ptr<void>(std::move(first)) : std::make_shared<int>(2);
    return PolicyAnswer::fail(make_arc<PolicyFailure>(PolicyFailure{"x", std::move(detail)}));
  }));
  ASSERT_TRUE(reg);
  object.record(1);
  sidecar().scan_now();
  EXPECT_FALSE(first_alive.expired());
  EXPECT_EQ(*std::static_pointer_cast<int>(reg->last_policy_error()->detail), 1);
  object.record(1);
  sidecar().scan_now();
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(*std::static_pointer_cast<int>(reg->last_policy_error()->detail), 2);
}

// ---------------------------------------------------------------- closing

enum class SelfClose { Close, Drop };

class CloseFromPolicy : public SidecarTest, public ::testing::WithParamInterface<SelfClose> {};

// A registration closed or dropped from inside its own policy, on the node
// thread, must not wait for itself; the close completes once the step is
// over, and then the policy is dropped.
TEST_P(CloseFromPolicy, DoesNotWaitForItself) {
  Observable object;
  std::unique_ptr<Registration> reg;
  std::atomic<bool> dropped{false};
  std::atomic<bool> decided{false};
  reg = observe(object, policy(
                            [&](const InstanceStats&, uint32_t) {
                              sidecar().scan_now();  // from the node thread: returns without waiting
                              if (GetParam() == SelfClose::Close) {
                                reg->close();
                              } else {
                                reg.reset();
                              }
                              EXPECT_FALSE(dropped.load());
                              decided = true;
                              return PolicyAnswer::move_to(9);
                            },
                            [&] { dropped = true; }));
  ASSERT_TRUE(reg);
  object.record(1);
  sidecar().scan_now();
  EXPECT_TRUE(decided.load());
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(sidecar().instance_count(), 0u);
  EXPECT_EQ(object.tag(), 0u);  // a registration closed in its step moves nothing
  if (reg) {
    EXPECT_TRUE(reg->closed());
  }
  // The object is free to be observed again.
  auto again = observe(object);
  EXPECT_TRUE(again);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseFromPolicy, ::testing::Values(SelfClose::Close, SelfClose::Drop),
                         [](const auto& info) { return info.param == SelfClose::Close ? "Close" : "Drop"; });

TEST_F(SidecarTest, PolicyMayCloseAnotherRegistration) {
  Observable a;
  Observable b;
  auto reg_b = observe(b);
  auto reg_a = observe(a, policy([&](const InstanceStats&, uint32_t) {
    reg_b->close();
    return PolicyAnswer::keep();
  }));
  ASSERT_TRUE(reg_a && reg_b);
  a.record(1);
  sidecar().scan_now();
  EXPECT_TRUE(reg_b->closed());
  EXPECT_EQ(sidecar().instance_count(), 1u);
}

// A close from another thread waits for a policy call under way, and the
// policy is dropped only after its call has returned.
TEST_F(SidecarTest, CloseWaitsForThePolicyUnderWay) {
  Observable object;
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> dropped_after_return{false};
  auto reg = observe(object, policy(
                                 [&](const InstanceStats&, uint32_t) {
                                   entered = true;
                                   while (!go.load()) std::this_thread::yield();
                                   returned = true;
                                   return PolicyAnswer::keep();
                                 },
                                 [&] { dropped_after_return = returned.load(); }));
  ASSERT_TRUE(reg);
  object.record(1);
  while (!entered.load()) std::this_thread::yield();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    reg->close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());  // the policy is still inside the slot
  go = true;
  closer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(dropped_after_return.load());
}

// ---------------------------------------------------------------- the registry and the cap

TEST_F(SidecarTest, OneRegistrationPerObject) {
  Observable object;
  auto first = observe(object);
  ASSERT_TRUE(first);
  auto second = Registration::observe(object, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ObserveRefusal::Kind::AlreadyObserved);
  EXPECT_EQ(second.error().message(), "this object is already observed by registration " +
                                          std::to_string(first->id()) + "; close that one first");

  // An observe of the same object under way elsewhere.
  Observable other;
  ASSERT_EQ(ObserveRegistry::global().begin(other.observation_block(), Sidecar::global()).kind,
            BeginAnswer::Kind::Claimed);
  auto busy = Registration::observe(other, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "this object is being observed by another call right now");
  ObserveRegistry::global().remove(other.observation_block(), Sidecar::global());

  RegistrationId id = first->id();
  first->close();
  auto again = observe(object);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), id);  // the freed slot is the first free one
}

// `n` threads call observe at the same instant, thread t on object_of(t).
struct ObserveRace {
  std::vector<std::unique_ptr<Registration>> won;
  std::vector<std::optional<ObserveRefusal>> lost;

  ObserveRace(int n, const std::function<AdaptiveInstance&(int)>& object_of) : won(n), lost(n) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        auto r = Registration::observe(object_of(t), nullptr);
        if (r) {
          won[t] = std::move(r).value();
        } else {
          lost[t] = r.error();
        }
      });
    for (auto& t : threads) t.join();
  }
  int winners() const {
    int n = 0;
    for (auto& w : won) n += w ? 1 : 0;
    return n;
  }
};

TEST_F(SidecarTest, SimultaneousObservesOfOneObjectLetExactlyOneThrough) {
  for (int round = 0; round < 20; ++round) {
    Observable object;
    ObserveRace race(8, [&](int) -> AdaptiveInstance& { return object; });
    EXPECT_EQ(race.winners(), 1) << "round " << round;
    for (auto& refusal : race.lost) {
      if (refusal) {
        EXPECT_NE(refusal->kind, ObserveRefusal::Kind::CapExceeded);
      }
    }
  }
}

TEST_F(SidecarTest, CapRefusesAndCloseMakesRoom) {
  const std::string cap1 =
      "quenzal-sidecar: instance cap (1) exceeded. Likely cause: observe() is being called inside a loop, "
      "registering an object on every pass. Register once and reuse the registration, or call "
      "quenzal.sidecar.set_max_instances() if the load is intentional.";
  Observable a;
  Observable b;
  sidecar().set_max_instances(0);
  auto refused = Registration::observe(a, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ObserveRefusal::Kind::CapExceeded);
  EXPECT_EQ(refused.error().value, 0u);
  EXPECT_FALSE(ObserveRegistry::global().find(a.observation_block()).has_value());

  sidecar().set_max_instances(1);
  EXPECT_EQ(sidecar().max_instances(), 1u);
  auto first = observe(a);
  ASSERT_TRUE(first);
  auto second = Registration::observe(b, policy([](const InstanceStats&, uint32_t) { return PolicyAnswer::keep(); }));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), cap1);
  EXPECT_EQ(sidecar().instance_count(), 1u);
  EXPECT_FALSE(ObserveRegistry::global().find(b.observation_block()).has_value());

  first->close();
  EXPECT_TRUE(observe(b));
}

// Many observes of different objects at once against a cap of 1: exactly one
// gets through each time; the others get the ordinary cap refusal, including
// any that passed the first check together and lost the race for the place.
TEST_F(SidecarTest, RaceForTheLastPlaceIsTheOrdinaryCapRefusal) {
  sidecar().set_max_instances(1);
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    std::vector<Observable> objects(kThreads);
    ObserveRace race(kThreads, [&](int t) -> AdaptiveInstance& { return objects[t]; });
    EXPECT_EQ(race.winners(), 1);
    EXPECT_EQ(sidecar().instance_count(), 1u);
    for (int t = 0; t < kThreads; ++t) {
      if (race.won[t]) continue;
      ASSERT_TRUE(race.lost[t].has_value());
      EXPECT_EQ(race.lost[t]->kind, ObserveRefusal::Kind::CapExceeded);
      EXPECT_EQ(race.lost[t]->value, 1u);
      EXPECT_FALSE(ObserveRegistry::global().find(objects[t].observation_block()).has_value());
    }
  }
}

TEST_F(SidecarTest, IdsFillBlocksInOrderAndReuseFreedSlots) {
  std::vector<Observable> objects(kSlotsPerBlock + 2);
  std::vector<std::unique_ptr<Registration>> regs;
  for (uint32_t i = 0; i <= kSlotsPerBlock; ++i) {
    regs.push_back(observe(objects[i]));
    ASSERT_TRUE(regs.back());
    EXPECT_EQ(regs.back()->id(), i);  // the 65th opens a second block: id 64
  }
  regs[5]->close();
  auto again = observe(objects[kSlotsPerBlock + 1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), 5u);

  // Registrations in the second block are drained like the others.
  objects[kSlotsPerBlock].record(4);
  sidecar().scan_now();
  EXPECT_EQ(stats(*regs[kSlotsPerBlock]).op_kind_counts[4], 1u);
  EXPECT_FALSE(sidecar().stats_of(1u << 24).has_value());          // no node 1
  EXPECT_FALSE(sidecar().stats_of((1000u << 6) | 3).has_value());  // no block 1000
}

// Registering, recording, reading and closing from many threads at once.
TEST_F(SidecarTest, RegistrationsComeAndGoWhileTheNodeDrains) {
  constexpr int kThreads = 6;
  std::atomic<uint64_t> recorded{0};
  std::atomic<uint64_t> observed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto object = Adaptive::make();
        auto r = Registration::observe(*object, policy([](const InstanceStats& s, uint32_t) {
          return PolicyAnswer::move_to(static_cast<uint32_t>(s.ops_observed));
        }));
        ASSERT_TRUE(r);
        auto reg = std::move(r).value();
        uint64_t mine = 0;
        for (int i = 0; i < 20; ++i) mine += object->record(1) ? 1 : 0;
        if (round % 4 == 0) {
          sidecar().scan_now();
          auto s = reg->stats();
          ASSERT_TRUE(s);
          EXPECT_EQ(s.value().ops_observed, mine);
          EXPECT_EQ(object->tag(), mine);
          observed.fetch_add(s.value().ops_observed);
        }
        recorded.fetch_add(mine);
        reg->close();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(observed.load(), 0u);
  EXPECT_GT(recorded.load(), 0u);
}

}  // namespace
}  // namespace qz::sidecar

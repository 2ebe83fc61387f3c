// The versioned tree: entries with born and died epochs in a B-tree file,
// pins, sweeps and voids; stops inside an in-place update; writers of
// threads and processes against a model; a writer killed while readers of
// other processes hold pins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_sanitizer.h"
#include "shared/epochs/versioned_tree.h"
#include "test_support.h"

namespace qz::epochs {
namespace {

using testing::ScratchDir;
using testing::SharedBlock;
using testing::run_forked;

constexpr uint64_t kMax = ~uint64_t{0};

template <class E>
std::string printed(const E& e) {
  std::string out;
  e.print(out);
  return out;
}

struct TreeFixture : ::testing::Test {
  ScratchDir dir;
  std::string path = dir.file("map");
  std::string epochs_path = dir.file("epochs");
  VersionedTree make(uint64_t capacity, uint64_t bound_ns = kDefaultWaitBoundNs) {
    auto t = VersionedTree::create_or_attach(path, capacity, epochs_path, 8, bound_ns);
    EXPECT_TRUE(t) << printed(t.error());
    return std::move(t).value();
  }
};

std::optional<uint64_t> put(VersionedTree& t, uint64_t key, uint64_t value) {
  return t.insert(key, value, t.epochs().advance().value()).value();
}

TEST_F(TreeFixture, EntriesLiveBetweenTheirEpochs) {
  VersionedTree t = make(4);
  EXPECT_EQ(put(t, 7, 1), std::nullopt);
  auto pin = t.pin().value();
  EXPECT_EQ(put(t, 7, 2), 1u);
  EXPECT_EQ(t.get_at(7, pin.epoch).value(), std::nullopt) << "the entry born after the pin replaced the first";
  t.unpin(pin.slot);

  pin = t.pin().value();
  EXPECT_EQ(t.remove(7).value(), 2u);
  EXPECT_EQ(t.get(7).value(), std::nullopt);
  EXPECT_EQ(t.get_at(7, pin.epoch).value(), 2u);
  EXPECT_EQ(t.entries(), 1u);
  const uint64_t counter = t.epochs().counter();
  EXPECT_EQ(t.remove(7).value(), std::nullopt);
  EXPECT_EQ(t.remove(99).value(), std::nullopt);
  EXPECT_EQ(t.epochs().counter(), counter) << "no epoch for nothing to remove";
  auto reborn = t.insert(7, 3, t.epochs().advance().value());
  ASSERT_FALSE(reborn);
  EXPECT_EQ(printed(reborn.error()), "RebornUnderPin");
  EXPECT_EQ(printed(t.sweep().error()), "Full") << "the pin still sees the tombstone";
  t.unpin(pin.slot);
  EXPECT_EQ(t.sweep().value(), 1u);
  EXPECT_EQ(t.entries(), 0u);

  // void_epoch: an insert stamped at e goes, a removal stamped at e is undone.
  const uint64_t e = t.epochs().advance().value();
  ASSERT_TRUE(t.insert(8, 80, e));
  ASSERT_TRUE(t.insert(9, 90, t.epochs().advance().value()));
  const uint64_t d = t.epochs().advance().value();
  ASSERT_EQ(t.remove_at(9, d).value(), 90u);
  EXPECT_EQ(t.void_epoch(e).value(), 1u);
  EXPECT_EQ(t.get(8).value(), std::nullopt);
  EXPECT_EQ(t.void_epoch(d).value(), 1u);
  EXPECT_EQ(t.get(9).value(), 90u);
  EXPECT_EQ(t.void_epoch(12345).value(), 0u);
}

TEST_F(TreeFixture, AOneNodePoolFillsSweepsAndMarksInPlace) {
  VersionedTree t = make(1);
  for (uint64_t k = 0; k < 15; ++k) ASSERT_EQ(put(t, k, k), std::nullopt);
  auto full = t.insert(100, 1, t.epochs().advance().value());
  ASSERT_FALSE(full);
  EXPECT_EQ(printed(full.error()), "Full");
  EXPECT_EQ(t.entries(), 15u);
  // Marking stores the died word in place: no split, so the full node is no
  // obstacle.
  EXPECT_EQ(t.remove(3).value(), 3u);
  EXPECT_EQ(t.get(3).value(), std::nullopt);
  // The sixteenth key sweeps the unreachable tombstone away and goes in on
  // its retry.
  EXPECT_EQ(put(t, 100, 1), std::nullopt);
  EXPECT_EQ(t.entries(), 15u);
  EXPECT_EQ(t.get(100).value(), 1u);
  EXPECT_TRUE(t.tree().check().value().passed);
}

TEST_F(TreeFixture, ScansCountEntriesWalkedVisibleOrNot) {
  VersionedTree t = make(8);
  for (uint64_t k = 1; k <= 4; ++k) put(t, k, k * 10);
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(t.remove(k).value());
  auto pin = t.pin().value();
  auto page = t.scan_at(std::nullopt, std::nullopt, 2, pin.epoch).value();
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.last, 2u);
  page = t.scan_at(3, std::nullopt, 2, pin.epoch).value();
  EXPECT_EQ(page.entries, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 40}}));
  EXPECT_EQ(page.last, 4u);
  page = t.scan_at(5, std::nullopt, 2, pin.epoch).value();
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.last, std::nullopt);
  EXPECT_TRUE(t.scan_at(std::nullopt, std::nullopt, 0, pin.epoch).value().entries.empty());
  t.unpin(pin.slot);
}

TEST_F(TreeFixture, MessageFormsOfTheErrors) {
  EXPECT_EQ(versioned_map_display(VersionedMapError::RebornUnderPin),
            "the key is a tombstone a live scan can still reach; put the birth epoch in the key to hold both versions");
  EXPECT_EQ(versioned_map_display(VersionedMapError::Full), "node arena full, nothing reclaimable");
  EXPECT_EQ(versioned_map_display(VersionedMapError::LayoutMismatch), "versioned map layout mismatch");
  EXPECT_EQ(versioned_map_display(EpochsError(EpochsError::PinsExhausted)), "epoch table: every pin slot is held");
  EXPECT_EQ(versioned_map_display(VersionedMapError::io(IoErrorKind::NotFound)), "versioned map io error: NotFound");
  EXPECT_EQ(printed(VersionedMapError(EpochsError(EpochsError::PinsExhausted))), "Epochs(PinsExhausted)");
}

TEST_F(TreeFixture, FilesOfAnotherShapeAreRefused) {
  { VersionedTree t = make(4); }
  EXPECT_EQ(printed(VersionedTree::create_or_attach(path, 2, epochs_path, 8).error()), "LayoutMismatch");
  EXPECT_EQ(printed(VersionedTree::create_or_attach(path, 8, epochs_path, 8).error()), "IoError(InvalidData)");
  EXPECT_EQ(printed(VersionedTree::open(path, 8, epochs_path, 8).error()), "LayoutMismatch");
  EXPECT_EQ(printed(VersionedTree::open(path, 4, epochs_path, 4).error()), "Epochs(LayoutMismatch)");
  EXPECT_EQ(printed(VersionedTree::open(dir.file("absent"), 4, epochs_path, 8).error()), "IoError(NotFound)");
}

// ---------------------------------------------------------------- stops inside an update

uint64_t g_stop_after = 0;
uint64_t g_stores = 0;
void stop_here() {
  if (++g_stores == g_stop_after) ::_exit(0);
}

// A marking stopped after each of its stores: the next writer mends, and the
// key reads as current or marked, every other key as it was.
TEST_F(TreeFixture, AMarkingStoppedAnywhereLeavesTheKeyOldOrNew) {
  for (uint64_t stop = 1;; ++stop) {
    ScratchDir d;
    VersionedTree t = std::move(VersionedTree::create_or_attach(d.file("m"), 64, d.file("e"), 4)).value();
    for (uint64_t k = 0; k < 200; ++k) put(t, k, k + 1000);
    const pid_t child = ::fork();
    if (child == 0) {
      g_stop_after = stop;
      g_stores = 0;
      btree::testing::set_store_hook(&stop_here);
      (void)t.remove(77);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    ::testing::internal::CaptureStderr();
    auto report = t.tree().check();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report);
    ASSERT_TRUE(report.value().passed) << "stop " << stop << ": " << report.value().fault;
    for (uint64_t k = 0; k < 200; ++k) {
      if (k == 77) continue;
      ASSERT_EQ(t.get(k).value(), k + 1000) << "stop " << stop;
    }
    const auto v = t.get(77).value();
    EXPECT_TRUE(v == std::nullopt || v == 1077u);
    if (finished) {
      EXPECT_EQ(v, std::nullopt);
      break;
    }
    ASSERT_LT(stop, 100u);
  }
}

// ---------------------------------------------------------------- against a model

TEST_F(TreeFixture, RandomWritesMatchAModel) {
  VersionedTree t = make(40);
  std::map<uint64_t, uint64_t> current;
  std::map<uint64_t, uint64_t> marked;
  std::mt19937_64 rng(42);
  for (int i = 0; i < 6000; ++i) {
    const uint64_t key = rng() % 300;
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto done = t.insert(key, i, t.epochs().advance().value());
        if (!done) {
          ASSERT_EQ(printed(done.error()), "Full");
          break;
        }
        EXPECT_EQ(done.value(), current.count(key) ? std::optional(current[key]) : std::nullopt);
        current[key] = i;
        marked.erase(key);
        break;
      }
      case 2: {
        auto was = t.remove(key).value();
        EXPECT_EQ(was, current.count(key) ? std::optional(current[key]) : std::nullopt);
        if (was) {
          marked[key] = *was;
          current.erase(key);
        }
        break;
      }
      case 3:
        if (i % 50 == 0) {
          auto swept = t.sweep();
          if (swept) {
            EXPECT_EQ(swept.value(), marked.size());
          } else {
            EXPECT_TRUE(marked.empty());
          }
          marked.clear();
        }
        break;
      default:
        EXPECT_EQ(t.get(key).value(), current.count(key) ? std::optional(current[key]) : std::nullopt);
    }
    if (i % 500 == 0) {
      auto report = t.tree().check().value();
      ASSERT_TRUE(report.passed) << report.fault;
      EXPECT_EQ(t.entries(), current.size() + marked.size());
    }
  }
}

// Two processes of four threads write one map, each thread its own keys:
// the writer lock keeps every write whole, so the map ends as every
// thread's own model says.
TEST_F(TreeFixture, ThreadsOfTwoProcessesEndAsTheirModels) {
  constexpr int kThreads = 4;
  constexpr uint64_t kKeys = 64;  // per thread
  { VersionedTree t = make(200); }
  EXPECT_EQ(run_forked(2, [&](int p) {
              VersionedTree t = std::move(VersionedTree::open(path, 200, epochs_path, 8)).value();
              std::atomic<int> bad{0};
              std::vector<std::thread> threads;
              for (int th = 0; th < kThreads; ++th) {
                threads.emplace_back([&, th] {
                  const uint64_t me = static_cast<uint64_t>(p * kThreads + th);
                  for (uint64_t round = 0; round < 6; ++round) {
                    for (uint64_t i = 0; i < kKeys; ++i) {
                      const uint64_t key = i * 8 + me;
                      if (round % 2 == 1 && i % 3 == 0) {
                        if (!t.remove(key)) bad.fetch_add(1);
                      } else if (!t.insert(key, round * 1000 + key, t.epochs().advance().value())) {
                        bad.fetch_add(1);
                      }
                    }
                    (void)t.sweep();
                  }
                });
              }
              for (auto& th : threads) th.join();
              return bad.load() == 0;
            }),
            2);
  VersionedTree t = std::move(VersionedTree::open(path, 200, epochs_path, 8)).value();
  ASSERT_TRUE(t.tree().check().value().passed);
  // The last round removed every third key and rewrote the others.
  for (uint64_t me = 0; me < 8; ++me) {
    for (uint64_t i = 0; i < kKeys; ++i) {
      const auto want = i % 3 == 0 ? std::nullopt : std::optional<uint64_t>(5000 + i * 8 + me);
      EXPECT_EQ(t.get(i * 8 + me).value(), want) << i * 8 + me;
    }
  }
}

// Threads of three processes insert into and remove one key. A write at the
// next epoch takes it in its turn, so the answers replayed in epoch order are
// one history: each insert answers the value current just before its epoch,
// each removal marks that value, no version is replaced or marked before it
// was born, and every value written is answered exactly once (replaced or
// removed) or is the one left current.
TEST_F(TreeFixture, WritersOfOneKeyStampItInTheOrderTheyWriteIt) {
  constexpr int kProcs = 3;
  constexpr int kThreads = 3;
  // Under the thread sanitizer each step costs tens of times more: fewer
  // rounds still interleave the nine writers thousands of times.
  constexpr int kRounds = QZ_THREAD_SANITIZER ? 1500 : 4000;
  constexpr uint64_t kKey = 5;
  constexpr uint64_t kNone = kMax;
  struct Op {
    uint64_t epoch = kNone;   // kNone: a removal that found nothing current
    uint64_t value = kNone;   // written; kNone for a removal
    uint64_t answer = kNone;  // the value replaced or marked
  };
  struct Shared {
    Op ops[kProcs * kThreads][kRounds];
    std::atomic<int> failed{0};
  };
  { VersionedTree t = make(4); }
  SharedBlock<Shared> sh;
  const int good = run_forked(kProcs, [&](int p) {
    VersionedTree t = std::move(VersionedTree::open(path, 4, epochs_path, 8, 60'000'000'000ull)).value();
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        const int me = p * kThreads + th;
        for (int i = 0; i < kRounds; ++i) {
          Op& op = sh->ops[me][i];
          const bool removal = i % 4 == 3;
          if (!removal) op.value = uint64_t(me) << 32 | uint64_t(i);
          auto answered =
              removal ? t.remove(kKey, nullptr, &op.epoch) : t.insert_next(kKey, op.value, nullptr, &op.epoch);
          if (!answered) {
            sh->failed.fetch_add(1);
            continue;
          }
          if (answered.value()) op.answer = *answered.value();
        }
      });
    }
    for (auto& th : threads) th.join();
    return true;
  });
  ASSERT_EQ(good, kProcs);
  ASSERT_EQ(sh->failed.load(), 0);

  std::vector<Op> history;
  for (const auto& writer : sh->ops)
    for (const Op& op : writer)
      if (op.epoch != kNone) history.push_back(op);
  std::sort(history.begin(), history.end(), [](const Op& a, const Op& b) { return a.epoch < b.epoch; });
  std::map<uint64_t, uint64_t> born;  // value -> epoch
  for (const Op& op : history)
    if (op.value != kNone) born[op.value] = op.epoch;
  uint64_t current = kNone;
  const auto shown = [](uint64_t v) { return v == kNone ? std::string("nothing") : std::to_string(v); };
  int misplaced = 0;
  int died_unborn = 0;
  for (const Op& op : history) {
    const auto was_born = born.find(op.answer);
    if (was_born != born.end() && was_born->second >= op.epoch) ++died_unborn;
    if (op.answer != current && ++misplaced <= 5)
      ADD_FAILURE() << "at epoch " << op.epoch << " the key held " << shown(current) << " but the "
                    << (op.value == kNone ? "removal" : "insert") << " answered " << shown(op.answer)
                    << (was_born == born.end() ? std::string() : ", born at " + std::to_string(was_born->second));
    current = op.value;
  }
  EXPECT_EQ(misplaced, 0);
  EXPECT_EQ(died_unborn, 0) << "versions replaced or marked at or before their birth";
  VersionedTree t = std::move(VersionedTree::open(path, 4, epochs_path, 8)).value();
  EXPECT_EQ(t.get(kKey).value().value_or(kNone), current);
  EXPECT_TRUE(t.tree().check().value().passed);
}

// A writer lock another live process holds past the bound: the insert at the
// next epoch fails with IoError(TimedOut) and has still taken its one epoch.
TEST_F(TreeFixture, AnInsertThatCannotHaveTheLockStillTakesItsEpoch) {
  { VersionedTree t = make(4); }
  struct Shared {
    std::atomic<int> holding{0};
    std::atomic<int> done{0};
  };
  SharedBlock<Shared> sh;
  const pid_t holder = ::fork();
  if (holder == 0) {
    VersionedTree t = std::move(VersionedTree::open(path, 4, epochs_path, 8)).value();
    auto w = t.tree().lock();
    sh->holding.store(w ? 1 : 2);
    while (sh->done.load() == 0) ::usleep(1000);
    ::_exit(0);
  }
  for (int waited = 0; sh->holding.load() == 0 && waited < 60'000; ++waited) ::usleep(1000);
  ASSERT_EQ(sh->holding.load(), 1);
  VersionedTree t = std::move(VersionedTree::open(path, 4, epochs_path, 8, 50'000'000)).value();
  const uint64_t before = t.epochs().counter();
  uint64_t born = 0;
  auto r = t.insert_next(1, 1, nullptr, &born);
  sh->done.store(1);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(printed(r.error()), "IoError(TimedOut)");
  EXPECT_EQ(t.epochs().counter(), before + 1);
  EXPECT_EQ(born, before + 1);
  // The holder is gone: its lock is taken over.
  VersionedTree patient = std::move(VersionedTree::open(path, 4, epochs_path, 8)).value();
  EXPECT_EQ(patient.insert_next(1, 2).value(), std::nullopt);
  EXPECT_EQ(t.epochs().counter(), before + 2);
}

// ---------------------------------------------------------------- a pin at an epoch a write has taken

// A write held just after it has taken its epoch, before its entry lands:
// a pin taken then reads at that epoch. Its first read must already answer
// what its later reads do: the key an insert brings, no longer the key a
// marking ends.
std::atomic<int> g_hold{0};  // 1: a writer waits in the hook; 2: it may go on
thread_local bool t_held_writer = false;
void hold_after_the_step() {
  if (!t_held_writer) return;
  g_hold.store(1);
  while (g_hold.load() != 2) qz::testing::idle_for_peer();
}

TEST_F(TreeFixture, APinAtTheEpochOfAWriteUnderWayReadsItsOutcomeFromTheFirst) {
  VersionedTree t = make(8, 120'000'000'000ull);  // a read waits for the held write, however busy the machine
  put(t, 1, 100);
  Epochs::set_advance_hook(&hold_after_the_step);
  for (const bool marking : {false, true}) {
    SCOPED_TRACE(marking ? "a marking" : "an insert");
    const uint64_t key = marking ? 1 : 2;
    g_hold.store(0);
    std::thread writer([&] {
      t_held_writer = true;
      if (marking) {
        EXPECT_EQ(t.remove(key).value(), 100u);
      } else {
        EXPECT_EQ(t.insert_next(key, 200).value(), std::nullopt);
      }
    });
    while (g_hold.load() != 1) qz::testing::idle_for_peer();
    auto pin = t.pin().value();
    EXPECT_EQ(pin.epoch, t.epochs().counter()) << "the pin reads at the held write's epoch";
    // The first read, made while the write is held; the write is let go
    // once the read has answered, or after a while if the read waits for it.
    std::atomic<bool> read{false};
    std::optional<uint64_t> first;
    std::thread reader([&] {
      first = t.get_at(key, pin.epoch).value();
      read.store(true);
    });
    for (int i = 0; i < 200 && !read.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_hold.store(2);
    reader.join();
    writer.join();
    const std::optional<uint64_t> later = t.get_at(key, pin.epoch).value();
    EXPECT_EQ(later, marking ? std::nullopt : std::optional<uint64_t>(200));
    EXPECT_EQ(first, later);
    t.unpin(pin.slot);
  }
  Epochs::set_advance_hook(nullptr);
}

// ---------------------------------------------------------------- a writer killed beside pinned readers

constexpr uint64_t kKeys = 24;
constexpr int kReaders = 2;
constexpr int kViews = 150;

struct Logged {
  uint64_t epoch;
  uint64_t key;
  uint64_t value;  // 0: removed
};

struct Shared {
  std::atomic<uint64_t> logged{0};
  std::atomic<uint64_t> writing{kMax};  // the key of the write under way
  Logged log[200000];
  std::atomic<int> bad{0};
  std::atomic<int> readers_done{0};
  struct View {
    uint64_t epoch;
    uint64_t values[kKeys];  // 0: nothing visible; kUnreadable: refused
  } views[kReaders][kViews];
};

uint64_t value_for(uint64_t key, uint64_t epoch) { return (epoch << 8) | key; }

TEST_F(TreeFixture, PinnedReadersSeeExactlyTheModelWhileAWriterIsKilled) {
  constexpr uint64_t kBound = 3'000'000'000ull;
  { VersionedTree t = make(64, kBound); }
  SharedBlock<Shared> sh;
  const pid_t writer = ::fork();
  if (writer == 0) {
    VersionedTree t = std::move(VersionedTree::open(path, 64, epochs_path, 8, kBound)).value();
    std::mt19937_64 rng(::getpid());
    for (uint64_t i = 0;; ++i) {
      // Each write under its own ticket: readers see it whole or not at all.
      auto ticket = t.epochs().claim_ticket().value();
      const uint64_t key = rng() % kKeys;
      const bool remove = rng() % 4 == 0;
      sh->writing.store(key);
      bool done = false;
      if (remove) {
        done = t.remove_at(key, ticket.epoch).value().has_value();
      } else {
        auto r = t.insert(key, value_for(key, ticket.epoch), ticket.epoch);
        if (!r && printed(r.error()) == "RebornUnderPin") {
          t.epochs().publish_ticket(ticket.slot);
          continue;
        }
        if (r) {
          done = true;
        } else {
          sh->bad.fetch_add(1);
        }
      }
      if (done) {
        const uint64_t at = sh->logged.load();
        if (at < 200000) sh->log[at] = Logged{ticket.epoch, key, remove ? 0 : value_for(key, ticket.epoch)};
        sh->logged.store(at + 1);
      }
      t.epochs().publish_ticket(ticket.slot);
      if (i % 64 == 0) (void)t.sweep();
    }
  }
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      VersionedTree t = std::move(VersionedTree::open(path, 64, epochs_path, 8, kBound)).value();
      for (int v = 0; v < kViews; ++v) {
        auto pin = t.pin();
        if (!pin) {
          sh->bad.fetch_add(1);
          continue;
        }
        auto& view = sh->views[r][v];
        view.epoch = pin->epoch;
        for (uint64_t key = 0; key < kKeys; ++key) {
          auto got = t.get_at(key, pin->epoch);
          if (!got) {
            sh->bad.fetch_add(1);
            continue;
          }
          view.values[key] = got.value().value_or(0);
          if (got.value() && (*got.value() & 0xFF) != key) sh->bad.fetch_add(1);  // torn
        }
        t.unpin(pin->slot);
        ::usleep(200);
      }
      sh->readers_done.fetch_add(1);
      ::_exit(0);
    }
    readers.push_back(pid);
  }
  // Kill the writer once the readers are well under way.
  while (sh->readers_done.load() == 0 && sh->logged.load() < 3000) ::usleep(500);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  for (pid_t pid : readers) ::waitpid(pid, &status, 0);
  EXPECT_EQ(sh->bad.load(), 0);

  // Every view is the log replayed up to its epoch. One thing the map's
  // rule lets a view miss: an insert over a current entry overwrites it in
  // place, so a view older than a later insert of that key (logged, or the
  // killed writer's last, which the mend may have taken out) may find
  // nothing for it.
  const uint64_t n = sh->logged.load();
  ASSERT_GT(n, 0u);
  for (int r = 0; r < kReaders; ++r) {
    for (int v = 0; v < kViews; ++v) {
      const auto& view = sh->views[r][v];
      std::vector<uint64_t> model(kKeys, 0);
      std::vector<bool> overwritten_later(kKeys, false);
      for (uint64_t i = 0; i < n; ++i) {
        if (sh->log[i].epoch <= view.epoch) model[sh->log[i].key] = sh->log[i].value;
        else if (sh->log[i].value != 0) overwritten_later[sh->log[i].key] = true;
      }
      if (sh->writing.load() < kKeys) overwritten_later[sh->writing.load()] = true;
      for (uint64_t key = 0; key < kKeys; ++key) {
        if (view.values[key] == 0 && overwritten_later[key]) continue;
        ASSERT_EQ(view.values[key], model[key]) << "reader " << r << " view " << v << " key " << key;
      }
    }
  }
  // The killed writer's ticket is dead: freeing it and voiding its epoch
  // undoes what it may have half done; wherever the kill fell, the tree is
  // whole.
  VersionedTree t = std::move(VersionedTree::open(path, 64, epochs_path, 8)).value();
  ::testing::internal::CaptureStderr();
  for (uint64_t e : t.epochs().dead_tickets()) {
    ASSERT_TRUE(t.void_epoch(e));
    EXPECT_TRUE(t.epochs().free_dead_ticket(e));
  }
  auto report = t.tree().check();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report.value().passed) << report.value().fault;
}

// Another kind's file that a racing constructor links in at one of the
// map's names after the look found nothing there is refused as the look
// refuses it, not as a file never finished.
TEST(VersionedNames, AnotherKindsFileLinkedInAfterTheLookIsRefused) {
  // The road places the tree's marker first, then the table's.
  EXPECT_EQ(testing::answers_with_another_kind_at({{"tree", 1}, {"epochs", 2}},
                                                  [](const ScratchDir& dir) {
                                                    return VersionedTree::create_or_attach(dir.file("tree"), 64,
                                                                                           dir.file("epochs"), 8);
                                                  }),
            (std::vector<std::string>{"LayoutMismatch", "Epochs(LayoutMismatch)"}));
}

}  // namespace
}  // namespace qz::epochs

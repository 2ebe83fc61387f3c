// Owner leases and leader elections: the claim rule, fencing by term, whole
// writes across a killed writer, the files' shapes, and races across
// processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shared/leases/leader_election.h"
#include "shared/leases/owner_lease.h"
#include "shared/services/printed_form.h"
#include "test_support.h"

using namespace qz;
using namespace qz::leases;
using qz::testing::gone_pid;
using qz::testing::MappedFile;
using qz::testing::run_forked;
using qz::testing::ScratchDir;
using qz::testing::SharedBlock;

namespace {

constexpr uint64_t kShortBoundNs = 30'000'000;  // 30 ms
// Larger than any process id: a claimant that never outranks an owner.
constexpr uint32_t kHighPid = 4'000'000'000u;

uint32_t self() { return static_cast<uint32_t>(::getpid()); }

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text(const LeaseValue& v) { return std::string(reinterpret_cast<const char*>(v.bytes.data()), v.length); }

template <class R>
std::string printed_error(const R& r) {
  return r.ok() ? std::string("ok") : printed_form(r.error());
}

OwnerLease make_lease(const ScratchDir& dir, std::string_view value = "", uint64_t bound = kShortBoundNs) {
  auto made = OwnerLease::create_or_attach(dir.file("lease"), bytes(value), bound);
  if (!made) std::abort();
  return std::move(made).value();
}

std::optional<std::string> read_text(OwnerLease& lease, const Claimant& who) {
  auto r = lease.read(who, nullptr);
  if (!r || !*r) return std::nullopt;
  return text(**r);
}

Claimant pid_level(uint32_t pid) { return Claimant{pid, std::nullopt}; }

// A write that answered True (an error or a refusal is false).
bool wrote(OwnerLease& lease, const Claimant& who, std::string_view value) {
  auto r = lease.write(who, bytes(value), nullptr);
  return r.ok() && r.value();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

}  // namespace

// ================================================================ the claim rule

// Owner: this process (live), last beat 10, grace 3. A higher pid is refused
// while the epoch is 10 to 13 and takes over at 14; a lower pid takes over
// whatever the epoch; a last beat ahead of the epoch counts as age 0.
TEST(LeaseClaim, GraceCountsEpochsSinceTheLastBeat) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir);
  for (int i = 0; i < 10; ++i) lease.tick();
  ASSERT_EQ(lease.claim(self(), 0), std::optional<uint32_t>(1));
  EXPECT_EQ(lease.last_beat(), 10u);
  for (uint64_t epoch = 10; epoch <= 13; ++epoch) {
    EXPECT_EQ(lease.epoch(), epoch);
    EXPECT_FALSE(lease.claim(kHighPid, 3)) << "epoch " << epoch;
    lease.tick();
  }
  EXPECT_EQ(lease.claim(kHighPid, 3), std::optional<uint32_t>(2));
  EXPECT_EQ(lease.owner(), kHighPid);
  EXPECT_EQ(lease.last_beat(), 14u);

  // A claim by the owner writes nothing: term and last beat stay.
  lease.tick();
  EXPECT_EQ(lease.claim(kHighPid, 0), std::optional<uint32_t>(2));
  EXPECT_EQ(lease.last_beat(), 14u);
}

TEST(LeaseClaim, LowerPidTakesAtOnceAndABeatAheadIsAgeZero) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir);
  ASSERT_TRUE(lease.claim(self(), 0));
  // A beat stamped past the counter (a reset counter, a damaged file).
  LeaseRecord& r = lease.record();
  std::atomic_ref<uint64_t>(r.last_beat).store(1000, std::memory_order_release);
  EXPECT_FALSE(lease.claim(kHighPid, 0));
  EXPECT_EQ(lease.claim(1, 0), std::optional<uint32_t>(2));  // pid 1 is always below, and alive
  EXPECT_EQ(lease.owner(), 1u);
}

TEST(LeaseClaim, ADeadOwnerIsTakenOverWhateverTheGrace) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir);
  const uint32_t dead = static_cast<uint32_t>(gone_pid());
  ASSERT_TRUE(lease.claim(dead, 0));
  EXPECT_TRUE(lease.beat(pid_level(dead)));
  EXPECT_EQ(lease.claim(kHighPid, UINT64_MAX), std::optional<uint32_t>(2));
}

TEST(LeaseClaim, ReleaseKeepsTheTermAndTheNextClaimStepsIt) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir);
  ASSERT_TRUE(lease.claim(self(), 0));
  EXPECT_FALSE(lease.release(pid_level(self() + 1)));
  EXPECT_EQ(lease.owner(), self());
  EXPECT_TRUE(lease.release(pid_level(self())));
  EXPECT_EQ(lease.owner(), 0u);
  EXPECT_EQ(lease.term(), 1u);
  EXPECT_FALSE(lease.release(pid_level(self())));
  EXPECT_EQ(lease.claim(kHighPid, 0), std::optional<uint32_t>(2));
}

// ================================================================ fencing

// A fenced claimant keeps its term: once deposed it answers as a non-owner,
// even after its pid has claimed again under a later term.
TEST(LeaseFence, ADeposedTermNeverActsAgain) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir, "start");
  auto term = lease.claim(self(), 0);
  ASSERT_TRUE(term);
  const Claimant old{self(), *term};
  ASSERT_TRUE(wrote(lease, old, "mine"));
  ASSERT_TRUE(lease.claim(1, 0));  // a lower pid takes over
  ASSERT_TRUE(lease.release(pid_level(1)));
  auto again = lease.claim(self(), 0);
  ASSERT_EQ(again, std::optional<uint32_t>(*term + 2));

  EXPECT_FALSE(lease.beat(old));
  EXPECT_EQ(read_text(lease, old), std::nullopt);
  EXPECT_FALSE(wrote(lease, old, "stale"));
  EXPECT_FALSE(lease.release(old));
  EXPECT_EQ(lease.owner(), self());
  const Claimant now{self(), *again};
  EXPECT_EQ(read_text(lease, now), std::optional<std::string>("mine"));
  EXPECT_TRUE(lease.release(now));
}

// ================================================================ writes

TEST(LeaseValue, AWriteIsZeroFilledAndReadBackWhole) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir, "a creation value of some length");
  ASSERT_TRUE(lease.claim(self(), 0));
  EXPECT_EQ(read_text(lease, pid_level(self())), std::optional<std::string>("a creation value of some length"));
  ASSERT_TRUE(wrote(lease, pid_level(self()), "abc"));
  EXPECT_EQ(read_text(lease, pid_level(self())), std::optional<std::string>("abc"));
  LeaseRecord& r = lease.record();
  for (size_t i = 3; i < sizeof r.value; ++i) EXPECT_EQ(r.value[i], 0) << i;
  EXPECT_EQ(r.sequence, 2u);  // one write of two steps (creation is 0)
  EXPECT_EQ(read_text(lease, pid_level(self() + 1)), std::nullopt);
  EXPECT_FALSE(wrote(lease, pid_level(self() + 1), "x"));
}

// A writer killed inside its write leaves the writer word naming it and the
// sequence odd over a half-written value. The next reader, or writer, takes
// the word over and empties the value: a torn token is never read.
TEST(LeaseValue, AWriterKilledInsideLeavesAnEmptyValueNotATornOne) {
  for (bool next_is_reader : {true, false}) {
    ScratchDir dir;
    OwnerLease lease = make_lease(dir, "whole", default_wait_bound_ns());
    ASSERT_TRUE(lease.claim(self(), 0));
    const pid_t child = ::fork();
    if (child == 0) {
      LeaseRecord& r = lease.record();
      std::atomic_ref<uint32_t>(r.writer).store(static_cast<uint32_t>(::getpid()));
      std::atomic_ref<uint32_t>(r.sequence).fetch_add(1);
      std::atomic_ref<uint8_t>(r.value[0]).store('X');
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (next_is_reader) {
      EXPECT_EQ(read_text(lease, pid_level(self())), std::optional<std::string>(""));
    } else {
      EXPECT_TRUE(wrote(lease, pid_level(self()), "next"));
      EXPECT_EQ(read_text(lease, pid_level(self())), std::optional<std::string>("next"));
    }
    EXPECT_EQ(lease.record().sequence % 2, 0u);
    EXPECT_EQ(lease.record().writer, 0u);
  }
}

// A live writer inside (here pid 1, which never leaves) ends both waits
// within the bound as TimedOut.
TEST(LeaseValue, ALiveWriterInsideEndsTheWaitsAtTheBound) {
  ScratchDir dir;
  OwnerLease lease = make_lease(dir, "v");
  ASSERT_TRUE(lease.claim(self(), 0));
  LeaseRecord& r = lease.record();
  std::atomic_ref<uint32_t>(r.writer).store(1);
  std::atomic_ref<uint32_t>(r.sequence).store(1);
  EXPECT_EQ(printed_error(lease.read(pid_level(self()), nullptr)), "IoError(TimedOut)");
  EXPECT_EQ(printed_error(lease.write(pid_level(self()), bytes("w"), nullptr)), "IoError(TimedOut)");
  // A free writer word over an odd sequence (a record reset under a writer)
  // is mended by the reader.
  std::atomic_ref<uint32_t>(r.writer).store(0);
  EXPECT_EQ(read_text(lease, pid_level(self())), std::optional<std::string>(""));
}

namespace {
int g_stores = 0;
int g_stop_at = 0;
void stop_at_the_chosen_store() {
  if (++g_stores == g_stop_at) ::raise(SIGSTOP);
}

// A child that claims the lease, writes "n", and then writes a later token
// stopped (SIGSTOP) at step `stop_at` of that write: after its check, after
// the odd step, after each word of the token. Answers the stopped child, or
// -1. Continued, it ends with status 0 when the late write answered false.
pid_t writer_stopped_at(OwnerLease& lease, int stop_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto term = lease.claim(self(), 0);
    if (!term || !wrote(lease, Claimant{self(), *term}, "n")) ::_exit(3);
    g_stop_at = stop_at;
    lease_testing::set_store_hook(&stop_at_the_chosen_store);
    auto late = lease.write(Claimant{self(), *term}, bytes("a late token"), nullptr);
    ::_exit(!late.ok() ? 4 : late.value() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return -1;
  return child;
}

// For each step a writer may be stopped at, a fresh lease and a child
// stopped there (writer_stopped_at), handed to `then` with the step.
void with_a_writer_stopped_at_each_step(const std::function<void(const ScratchDir&, OwnerLease&, pid_t, int)>& then) {
  for (int stop_at = 1; stop_at <= 8; ++stop_at) {
    SCOPED_TRACE("stopped at step " + std::to_string(stop_at));
    ScratchDir dir;
    OwnerLease lease = make_lease(dir);
    const pid_t child = writer_stopped_at(lease, stop_at);
    ASSERT_GT(child, 0);
    then(dir, lease, child, stop_at);
  }
}

// A higher pid's claim; answers it with the term it holds under.
Claimant higher_claim(OwnerLease& lease) {
  const auto term = lease.claim(kHighPid, 0);
  EXPECT_TRUE(term);
  return Claimant{kHighPid, term.value_or(0)};
}

// Once the stopped writer has gone on and ended: `taker` reads `token`, no
// write is inside, and its own next write goes through.
void expect_the_takers_token_then_its_write(OwnerLease& lease, pid_t stopped, const Claimant& taker,
                                            const std::string& token) {
  EXPECT_TRUE(qz::testing::finish_stopped(stopped)) << "the deposed write answered true, or failed";
  EXPECT_EQ(read_text(lease, taker), std::optional<std::string>(token));
  EXPECT_EQ(lease.record().sequence % 2, 0u);
  EXPECT_EQ(lease.record().writer, 0u);
  EXPECT_TRUE(wrote(lease, taker, "mine again"));
  EXPECT_EQ(read_text(lease, taker), std::optional<std::string>("mine again"));
}
}  // namespace

// An owner stopped at each step of a write while a higher pid takes the
// lease over: during the stop the new owner reads the old token or, with
// the sequence odd, waits to its bound; once continued, the deposed write
// answers false and leaves the old token, which the new owner reads.
TEST(LeaseValue, AWriterTakenOverWhileStoppedLeavesTheTokenTheNewOwnerRead) {
  with_a_writer_stopped_at_each_step([](const ScratchDir&, OwnerLease& lease, pid_t child, int stop_at) {
    lease.tick();
    const Claimant taker = higher_claim(lease);
    auto during = lease.read(taker, nullptr);
    EXPECT_EQ(during.ok() && *during ? text(**during) : printed_error(during),
              stop_at == 1 ? "n" : "IoError(TimedOut)")
        << "before its odd step the old token is read; after it, the stopped writer is inside";
    expect_the_takers_token_then_its_write(lease, child, taker, "n");
  });
}

// An owner stopped at each step of a write while the lease is reset and a
// higher pid claims it, writes and reads its token: once continued, the
// deposed write answers false and changes nothing of the new owner's.
TEST(LeaseValue, AWriterStoppedInsideAcrossAResetChangesNothingOfTheNewOwners) {
  with_a_writer_stopped_at_each_step([](const ScratchDir& dir, OwnerLease& lease, pid_t child, int) {
    ASSERT_TRUE(OwnerLease::reset(dir.file("lease"), bytes("reset"), kShortBoundNs));
    const Claimant taker = higher_claim(lease);
    EXPECT_TRUE(wrote(lease, taker, "mine"));
    EXPECT_EQ(read_text(lease, taker), std::optional<std::string>("mine"));
    expect_the_takers_token_then_its_write(lease, child, taker, "mine");
  });
}

// A reset stopped (or killed) at the first word of its token, the owner
// already stripped: a claim meanwhile waits for it, and is refused at its
// bound while the reset stands stopped, so nothing the reset stores lands
// after a new owner's write. One killed there is finished by that claim:
// the lease unheld at a later term, its token empty (the reset died inside
// it), then the claimant's.
TEST(LeaseReset, AResetStoppedBetweenItsStoresLandsNothingAfterANewOwnersWrite) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    ScratchDir dir;
    OwnerLease lease = make_lease(dir, "old");
    const pid_t child = ::fork();
    if (child == 0) {
      g_stores = 0;
      g_stop_at = 1;
      lease_testing::set_store_hook(killed ? +[] { ::raise(SIGKILL); } : &stop_at_the_chosen_store);
      ::_exit(OwnerLease::reset(dir.file("lease"), bytes(std::string(40, 'A')), kShortBoundNs) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(killed ? WIFSIGNALED(status) : WIFSTOPPED(status));
    const std::string mine(44, 'N');
    const auto during = lease.claim(kHighPid, 0);
    EXPECT_EQ(during.has_value(), killed) << "a claim while the reset stands stopped is refused at its bound";
    if (during) {
      const Claimant owner{kHighPid, *during};
      EXPECT_EQ(read_text(lease, owner), std::optional<std::string>(""));
      EXPECT_TRUE(wrote(lease, owner, mine));
      EXPECT_EQ(read_text(lease, owner), std::optional<std::string>(mine));
    }
    if (!killed) {
      EXPECT_TRUE(qz::testing::finish_stopped(child));
    }
    const auto term = lease.claim(kHighPid, 0);
    ASSERT_TRUE(term);
    const Claimant owner{kHighPid, *term};
    if (!during) {
      EXPECT_EQ(read_text(lease, owner), std::optional<std::string>(std::string(40, 'A')));
      EXPECT_TRUE(wrote(lease, owner, mine));
    }
    EXPECT_EQ(read_text(lease, owner), std::optional<std::string>(mine)) << "the reset stored after the owner's write";
  }
}

// Processes and threads claim, write "pid:term", read back and release:
// every token read was written under the reader's own claim.
TEST(LeaseRace, EveryTokenReadIsTheReadersOwnClaims) {
  ScratchDir dir;
  { OwnerLease made = make_lease(dir, "", 5'000'000'000ull); }
  constexpr int kProcesses = 4;
  constexpr int kThreads = 3;
  constexpr int kRounds = 1500;
  const std::string path = dir.file("lease");
  const int good = run_forked(kProcesses, [&](int) {
    auto opened = OwnerLease::open(path);
    if (!opened) return false;
    OwnerLease lease = std::move(opened).value();
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const uint32_t pid = self();
        for (int i = 0; i < kRounds; ++i) {
          auto term = lease.claim(pid, 0);
          if (!term) {
            lease.tick();
            continue;
          }
          const Claimant me{pid, *term};
          const std::string token = std::to_string(pid) + ":" + std::to_string(*term);
          auto wrote = lease.write(me, bytes(token), nullptr);
          if (!wrote) ++bad;
          auto got = lease.read(me, nullptr);
          if (!got) ++bad;
          else if (*got && *wrote && text(**got) != token) ++bad;
          (void)lease.release(me);
        }
      });
    }
    for (auto& t : threads) t.join();
    return bad.load() == 0;
  });
  EXPECT_EQ(good, kProcesses);
}

// ================================================================ files

TEST(LeaseFile, ShapesThatAreNotALease) {
  ScratchDir dir;
  const std::string path = dir.file("lease");
  EXPECT_EQ(printed_error(OwnerLease::open(path)), "IoError(NotFound)");
  write_file(path, std::string(64, '\0'));
  EXPECT_EQ(printed_error(OwnerLease::open(path)), "LayoutMismatch");
  EXPECT_EQ(printed_error(OwnerLease::create_or_attach(path, {}, kShortBoundNs)), "LayoutMismatch");
  // A lease whose record size is not 48.
  { OwnerLease made = [&] { std::filesystem::remove(path); return make_lease(dir); }(); }
  {
    MappedFile f(path);
    const uint32_t wrong = 40;
    std::memcpy(f.base() + 8, &wrong, 4);
  }
  EXPECT_EQ(printed_error(OwnerLease::open(path)), "LayoutMismatch");
  EXPECT_EQ(printed_error(OwnerLease::create_or_attach(path, {}, kShortBoundNs)), "LayoutMismatch");
  // A file that never shows the tag: the road's time-out.
  write_file(path, std::string(128, 'z'));
  EXPECT_EQ(printed_error(OwnerLease::create_or_attach(path, {}, kShortBoundNs)), "IoError(TimedOut)");
}

TEST(LeaseFile, ResetKeepsTheTermRisingAndNeverShrinksOrFollowsALink) {
  ScratchDir dir;
  const std::string path = dir.file("lease");
  OwnerLease lease = make_lease(dir, "old");
  auto term = lease.claim(self(), 0);
  ASSERT_EQ(term, std::optional<uint32_t>(1));
  lease.tick();
  auto reset = OwnerLease::reset(path, bytes("new"), kShortBoundNs);
  ASSERT_TRUE(reset) << printed_error(reset);
  EXPECT_EQ(lease.owner(), 0u);
  EXPECT_EQ(lease.term(), 2u);
  EXPECT_EQ(lease.epoch(), 0u);
  EXPECT_FALSE(lease.release(Claimant{self(), *term}));
  EXPECT_EQ(lease.claim(self(), 0), std::optional<uint32_t>(3));
  EXPECT_EQ(read_text(lease, pid_level(self())), std::optional<std::string>("new"));

  // A longer lease file keeps its length; a file of another kind is
  // refused, every byte left as it was.
  const std::string longer = dir.file("longer");
  ASSERT_TRUE(OwnerLease::create_or_attach(longer, bytes("old"), kShortBoundNs));
  std::filesystem::resize_file(longer, 4096);
  auto on_longer = OwnerLease::reset(longer, bytes("v"), kShortBoundNs);
  ASSERT_TRUE(on_longer);
  EXPECT_EQ(std::filesystem::file_size(longer), 4096u);
  EXPECT_EQ(on_longer.value().term(), 0u);
  EXPECT_TRUE(OwnerLease::open(longer));
  const std::string text = dir.file("text");
  write_file(text, std::string(4096, 'q'));
  EXPECT_EQ(printed_error(OwnerLease::reset(text, bytes("v"), kShortBoundNs)), "LayoutMismatch");
  std::ifstream kept(text, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), std::string(4096, 'q'));

  // A symbolic link at the path is refused, and its target stays as it was.
  const std::string target = dir.file("target");
  write_file(target, "untouched");
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(printed_error(OwnerLease::reset(link, {}, kShortBoundNs)), "IoError(FilesystemLoop)");
  EXPECT_EQ(std::filesystem::file_size(target), 9u);

  // A FIFO is not a regular file.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(printed_error(OwnerLease::reset(fifo, {}, kShortBoundNs)), "IoError(InvalidInput)");
}

// ================================================================ the election

TEST(Election, LowestPidEndsLeaderWhateverTheOrder) {
  ScratchDir dir;
  const std::string path = dir.file("election");
  { auto made = LeaderElection::create_or_attach(path); ASSERT_TRUE(made); }
  struct Shared {
    std::atomic<uint32_t> lowest{UINT32_MAX};
    std::atomic<int> claimed{0};
  };
  SharedBlock<Shared> shared;
  constexpr int kProcesses = 4;
  const int good = run_forked(kProcesses, [&](int) {
    auto e = LeaderElection::open(path);
    if (!e) return false;
    const uint32_t pid = self();
    uint32_t seen = shared->lowest.load();
    while (pid < seen && !shared->lowest.compare_exchange_weak(seen, pid)) {
    }
    for (int i = 0; i < 200; ++i) (void)e.value().try_claim(pid, 3);
    // Nobody leaves before every claim is in: a leader that has exited is
    // taken over by the next claim, whatever its pid.
    shared->claimed.fetch_add(1);
    while (shared->claimed.load() < kProcesses) qz::testing::idle_for_peer();
    return true;
  });
  ASSERT_EQ(good, kProcesses);
  auto e = LeaderElection::open(path);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.value().leader(), shared->lowest.load());
  EXPECT_GE(e.value().term(), 1u);
  EXPECT_LE(e.value().term(), static_cast<uint32_t>(kProcesses));
}

TEST(Election, StepDownKeepsTheTermAndADeadLeaderIsReplaced) {
  ScratchDir dir;
  const std::string path = dir.file("election");
  auto made = LeaderElection::create_or_attach(path);
  ASSERT_TRUE(made);
  LeaderElection& e = made.value();
  EXPECT_EQ(e.tick(), 1u);
  ASSERT_EQ(e.try_claim(self(), 3), std::optional<uint32_t>(1));
  EXPECT_FALSE(e.try_claim(kHighPid, 3));
  EXPECT_TRUE(e.step_down(self()));
  EXPECT_EQ(e.leader(), 0u);
  EXPECT_EQ(e.term(), 1u);
  const uint32_t dead = static_cast<uint32_t>(gone_pid());
  ASSERT_EQ(e.try_claim(dead, 3), std::optional<uint32_t>(2));
  EXPECT_EQ(e.try_claim(kHighPid, UINT64_MAX), std::optional<uint32_t>(3));

  write_file(dir.file("short"), std::string(32, '\0'));
  EXPECT_EQ(printed_error(LeaderElection::open(dir.file("short"))), "LayoutMismatch");
  EXPECT_EQ(printed_error(LeaderElection::create_or_attach(dir.file("short"))), "LayoutMismatch");
  EXPECT_EQ(printed_error(LeaderElection::open(dir.file("missing"))), "IoError(NotFound)");
  // A file that never shows the tag is never taken for an election.
  write_file(dir.file("other"), std::string(64, 'z'));
  EXPECT_EQ(printed_error(LeaderElection::open(dir.file("other"))), "LayoutMismatch");
  EXPECT_EQ(printed_error(LeaderElection::create_or_attach(dir.file("other"), kShortBoundNs)), "IoError(TimedOut)");
}

// Region files: the create-or-attach road and the attach-only road.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/platform.h"
#include "shared/arrays/errors.h"
#include "shared/services/mmf_attach.h"
#include "test_support.h"

using namespace qz;
using qz::testing::ScratchDir;

namespace {

// A test kind: 64-bit tag, a capacity word at 8, size = 64 + capacity * 8.
struct Built {
  std::atomic<int> builds{0};
  std::atomic<int> attached{0};
  std::atomic<int> images_not_zero{0};  // staging images that did not read as zeros
};

struct TestHandle {
  RegionFile file;
};

constexpr uint64_t kTestTag = 0x5445535452454731ull;  // TESTREG1
// The marker wait of tests that wait one out.
constexpr uint64_t kShortBoundNs = 40'000'000;

struct TestKind {
  using Handle = TestHandle;
  using Error = StackError;  // any family with LayoutMismatch and IoError
  static constexpr bool kWarm = true;
  uint64_t capacity = 4;
  Built* counters = nullptr;

  RegionTag tag() const { return {kTestTag, 64, false}; }
  uint64_t size() const { return 64 + capacity * 8; }
  void init(uint8_t* base) const {
    if (counters) {
      counters->builds.fetch_add(1);
      for (uint64_t i = 0; i < size(); ++i) {
        if (base[i] != 0) {
          counters->images_not_zero.fetch_add(1);
          break;
        }
      }
    }
    std::memcpy(base + 8, &capacity, 8);
    store_tag(base, tag());
  }
  Result<Handle, Error> check(RegionFile&& rf) const {
    uint64_t cap;
    std::memcpy(&cap, rf.base() + 8, 8);
    if (load_tag(rf.base(), tag()) != kTestTag || cap != capacity) return err(Error(Error::LayoutMismatch));
    return Handle{std::move(rf)};
  }
};

std::string printed(const StackError& e) { return printed_form(e); }

void write_file(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Builders of this scope take staging names, as on a file system that
// cannot make a file with no name.
struct NamedImages {
  explicit NamedImages(bool on = true) { RegionFile::name_images(on); }
  ~NamedImages() { RegionFile::name_images(false); }
  NamedImages(const NamedImages&) = delete;
  NamedImages& operator=(const NamedImages&) = delete;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t size_on_disk(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<uint64_t>(st.st_size);
}

// The next creator takes the marker of a builder that is gone over at once
// (well within a minute-long bound), builds once and leaves only the region.
void expect_taken_over_at_once(const ScratchDir& dir, const std::string& path) {
  Built counters;
  const uint64_t t0 = platform::monotonic_ns();
  auto r = create_or_attach(path, TestKind{4, &counters}, 60'000'000'000ull);
  ASSERT_TRUE(r.ok()) << printed(r.error());
  EXPECT_LT(platform::monotonic_ns() - t0, 30'000'000'000ull);  // not the minute-long bound
  EXPECT_EQ(counters.builds.load(), 1);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
}

}  // namespace

TEST(SiblingPath, Table) {
  struct Case {
    const char* path;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"/tmp/q/ring", "/tmp/q/ring.building"},
      {"ring", "ring.building"},
      {"/tmp/q/ring/", "/tmp/q/ring.building"},
      {"/tmp/q/ring//", "/tmp/q/ring.building"},
      {"/tmp/q/ring/.", "/tmp/q/ring.building"},
      {"", nullptr},
      {"/", nullptr},
      {".", nullptr},
      {"./", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
  };
  for (const auto& c : cases) {
    auto r = RegionFile::sibling_path(c.path, ".building");
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.path;
      EXPECT_EQ(r.value(), c.expected) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(r.error().display(), std::string(c.path) + " does not name a region file");
    }
  }
}

TEST(Road, BuildsThenAttachesLeavingNoCompanions) {
  ScratchDir dir;
  Built counters;
  TestKind kind{4, &counters};
  const std::string path = dir.file("ring");

  auto missing = attach_only(path, kind);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(printed(missing.error()), "IoError(NotFound)");
  EXPECT_TRUE(dir.entries().empty());

  auto first = create_or_attach(path, kind);
  ASSERT_TRUE(first.ok()) << printed(first.error());
  EXPECT_EQ(counters.builds.load(), 1);
  EXPECT_EQ(counters.images_not_zero.load(), 0) << "the builder is handed an image that reads as zeros";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
  EXPECT_EQ(size_on_disk(path), kind.size());

  auto second = create_or_attach(path, kind);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(counters.builds.load(), 1);
  // Both map the same file: a write through one is seen through the other.
  first->file.base()[40] = 0x5A;
  EXPECT_EQ(second->file.base()[40], 0x5A);

  auto opened = attach_only(path, kind);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->file.base()[40], 0x5A);
}

TEST(Road, EmptyOrUntaggedFileIsNeverReadable) {
  ScratchDir dir;
  TestKind kind;
  for (std::string content : {std::string(), std::string(kind.size(), '\0')}) {
    const std::string path = dir.file("unfinished");
    write_file(path, content);
    auto r = create_or_attach(path, kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed(r.error()), "IoError(TimedOut)");
    EXPECT_EQ(size_on_disk(path), content.size());  // left as it was
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"unfinished"});
    auto o = attach_only(path, kind);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(printed(o.error()), "LayoutMismatch");
  }
}

TEST(Road, NeverReadableMessageKeepsThePath) {
  ScratchDir dir;
  TestKind kind;
  const std::string path = dir.file("empty");
  write_file(path, "");
  auto raw = create_or_attach_raw(path, RawKind{kind.tag(), kind.size(), [&](uint8_t* b) { kind.init(b); }});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(raw.error().display(),
            "the region at " + path +
                " never became readable: it is empty or unfinished, which a creator that died while building it "
                "in place leaves behind. Remove the file to let it be built again.");
}

TEST(Road, ShortFileIsSizeMismatchWithoutMarker) {
  ScratchDir dir;
  TestKind kind{8};
  const std::string path = dir.file("short");
  write_file(path, std::string(kind.size() - 1, 'x'));

  auto raw = try_attach(path, kind.tag(), kind.size());
  ASSERT_FALSE(raw.ok());
  ASSERT_TRUE(raw.error().is_size_mismatch());
  EXPECT_EQ(*raw.error().size_mismatch_payload(), (SizeMismatch{path, kind.size() - 1, kind.size()}));

  auto r = create_or_attach(path, kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed(r.error()), "LayoutMismatch");
  auto o = attach_only(path, kind);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(printed(o.error()), "LayoutMismatch");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"short"});
}

TEST(Road, LongerFileAttachesMappingOnlyTheSizeAsked) {
  ScratchDir dir;
  TestKind small{4};
  const std::string path = dir.file("long");
  ASSERT_TRUE(create_or_attach(path, TestKind{4}).ok());
  ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
  auto r = create_or_attach(path, small);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file.len(), small.size());
  auto o = attach_only(path, small);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->file.len(), small.size());
}

TEST(Road, GeometryMismatchFromTheCheck) {
  ScratchDir dir;
  const std::string path = dir.file("geo");
  ASSERT_TRUE(create_or_attach(path, TestKind{8}).ok());
  // Long enough for capacity 4, but the check sees capacity 8.
  auto r = create_or_attach(path, TestKind{4});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed(r.error()), "LayoutMismatch");
}

TEST(Road, OtherKindsTagReadsAsUnfinished) {
  ScratchDir dir;
  TestKind kind;
  const std::string path = dir.file("other");
  std::string bytes(kind.size(), '\0');
  uint64_t other = 0x4150484D;
  std::memcpy(bytes.data(), &other, 8);
  write_file(path, bytes);
  auto r = create_or_attach(path, kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed(r.error()), "IoError(TimedOut)");
  // A tag written in big-endian byte order does not match either.
  uint64_t be = __builtin_bswap64(kTestTag);
  std::memcpy(bytes.data(), &be, 8);
  write_file(path, bytes);
  EXPECT_FALSE(try_attach(path, kind.tag(), kind.size()).value().has_value());
}

// A kind whose check looks at its geometry only and leaves the tag to the road.
struct GeometryOnlyKind : TestKind {
  Result<Handle, Error> check(RegionFile&& rf) const {
    uint64_t cap;
    std::memcpy(&cap, rf.base() + 8, 8);
    if (cap != capacity) return err(Error(Error::LayoutMismatch));
    return Handle{std::move(rf)};
  }
};

TEST(Road, BothRoadsCompareTheTagBeforeTheCheck) {
  ScratchDir dir;
  GeometryOnlyKind kind;
  const std::string path = dir.file("other");
  // Right size and geometry, another kind's tag.
  std::string bytes(kind.size(), '\0');
  const uint64_t other = 0x4150484D;
  std::memcpy(bytes.data(), &other, 8);
  std::memcpy(bytes.data() + 8, &kind.capacity, 8);
  write_file(path, bytes);

  auto opened = attach_only(path, kind);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(printed(opened.error()), "LayoutMismatch");
  auto created = create_or_attach(path, kind);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(printed(created.error()), "IoError(TimedOut)");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"other"});
}

TEST(Road, BadPathsAreRefusedBeforeAnyFileIsTouched) {
  ScratchDir dir;
  TestKind kind;
  for (const char* p : {"", "/", ".", "a/.."}) {
    auto r = create_or_attach(p, kind);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(printed(r.error()), "IoError(InvalidInput)") << p;
  }
  auto nul = create_or_attach(dir.file(std::string("a\0b", 3)), kind);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(printed(nul.error()), "IoError(InvalidInput)");
  auto raw = try_attach(std::string("a\0b", 3), kind.tag(), kind.size());
  EXPECT_EQ(raw.error().display(), "file name contained an unexpected NUL byte");
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Road, MissingDirectoryIsNotFoundAtOnce) {
  ScratchDir dir;
  auto r = create_or_attach(dir.file("nope/ring"), TestKind{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed(r.error()), "IoError(NotFound)");
}

TEST(Road, TrailingSlashNamesTheSameRegion) {
  ScratchDir dir;
  ASSERT_TRUE(create_or_attach(dir.file("ring"), TestKind{}).ok());
  // The marker is computed from the trimmed path; the attach opens the path
  // itself, which for a regular file with a trailing slash is ENOTDIR.
  auto marker = RegionFile::sibling_path(dir.file("ring/"), ".building");
  EXPECT_EQ(marker.value(), dir.file("ring.building"));
}

TEST(Road, UnwritableDirectory) {
  if (qz::testing::running_as_root()) GTEST_SKIP() << "root ignores directory permissions";
  ScratchDir dir;
  const std::string existing = dir.file("existing");
  ASSERT_TRUE(create_or_attach(existing, TestKind{}).ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  EXPECT_TRUE(create_or_attach(existing, TestKind{}).ok());
  auto t0 = platform::monotonic_ns();
  auto r = create_or_attach(dir.file("missing"), TestKind{});
  auto waited = platform::monotonic_ns() - t0;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed(r.error()), "IoError(PermissionDenied)");
  EXPECT_GE(waited, 4'500'000'000ull);
}

// A marker naming a live process (a builder stopped, or one whose pid a
// process took since), of either release's form, or naming a pid no process
// can have, is taken for stale once the waiter's deadline passes.
TEST(Road, AMarkerNamingALiveBuilderIsTakenOverAfterTheDeadline) {
  const std::string live = std::to_string(::getppid());
  for (const std::string& text : {live, "quenzal-building " + live + " 7\n", std::string("quenzal-building 0 1\n"),
                                  std::string("quenzal-building 4294967297 1\n")}) {
    SCOPED_TRACE(text);
    ScratchDir dir;
    Built counters;
    const std::string path = dir.file("ring");
    write_file(path + ".building", text);
    auto r = create_or_attach(path, TestKind{4, &counters}, kShortBoundNs);
    ASSERT_TRUE(r.ok()) << printed(r.error());
    EXPECT_EQ(counters.builds.load(), 1);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
  }
}

// Whatever stands at the marker's name and is no marker is left as it was,
// and the road answers AlreadyExists, nothing built: at once, or, for an
// empty file (which a builder of the previous release showed between its
// create and its pid), once the bound has passed.
TEST(Road, WhatIsNoMarkerAtTheMarkersNameIsLeftAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const std::string& at, const std::string& victim)> make;
  };
  std::string structure(256, '\0');
  const uint64_t other = 0x4652474E00000001;  // another structure's file
  std::memcpy(structure.data(), &other, 8);
  const Case cases[] = {
      {"a text file", [](const std::string& at, const std::string&) { write_file(at, "meeting notes\n"); }},
      {"digits and more", [](const std::string& at, const std::string&) { write_file(at, "12 apples"); }},
      {"a marker cut short",
       [](const std::string& at, const std::string&) { write_file(at, "quenzal-building 12 3"); }},
      {"a marker and more",
       [](const std::string& at, const std::string&) { write_file(at, "quenzal-building 12 3\nand more\n"); }},
      {"a marker naming a negative pid",
       [](const std::string& at, const std::string&) { write_file(at, "quenzal-building -12 3\n"); }},
      {"a marker naming a pid past 64 bits",
       [](const std::string& at, const std::string&) { write_file(at, "quenzal-building 99999999999999999999 3\n"); }},
      {"another structure's file", [&](const std::string& at, const std::string&) { write_file(at, structure); }},
      {"an empty file", [](const std::string& at, const std::string&) { write_file(at, ""); }},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
      {"a symbolic link to a marker",
       [](const std::string& at, const std::string& victim) {
         write_file(victim, std::to_string(qz::testing::gone_pid()));
         ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = dir.file("ring");
    const std::string at = path + ".building";
    c.make(at, dir.file("victim"));
    const std::vector<std::string> before = dir.entries();
    struct stat st_before {};
    ASSERT_EQ(::lstat(at.c_str(), &st_before), 0);
    const std::string content_before = S_ISREG(st_before.st_mode) ? read_file(at) : std::string();

    Built counters;
    auto r = create_or_attach(path, TestKind{4, &counters}, kShortBoundNs);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(printed(r.error()), "IoError(AlreadyExists)");
    EXPECT_EQ(counters.builds.load(), 0);
    EXPECT_EQ(dir.entries(), before) << "nothing made, nothing removed";
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, st_before.st_ino);
    EXPECT_EQ(st.st_mode, st_before.st_mode);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(read_file(at), content_before);
    }
  }
}

TEST(Road, AClashAtTheMarkersNameIsToldWithItsName) {
  ScratchDir dir;
  const std::string path = dir.file("report");
  write_file(path + ".building", "draft\n");
  TestKind kind;
  auto raw = create_or_attach_raw(path, RawKind{kind.tag(), kind.size(), [&](uint8_t* b) { kind.init(b); }});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(raw.error().display(), path + ".building is in the way: it is no marker of a builder, so it is left "
                                          "as it is; remove it or choose another path");
}

// Built through the folder's descriptor, a road's failure still names the
// path as the caller spelt it.
TEST(Road, AClashMetThroughARelativePathIsToldInItsSpelling) {
  ScratchDir dir;
  const std::string was = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  write_file("report.building", "draft\n");
  TestKind kind;
  auto raw = create_or_attach_raw("report", RawKind{kind.tag(), kind.size(), [&](uint8_t* b) { kind.init(b); }});
  std::filesystem::current_path(was);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().display(), "report.building is in the way: it is no marker of a builder, so it is left "
                                   "as it is; remove it or choose another path");
}

// The marker is never seen without its builder's pid: a builder killed the
// moment its marker is in place is taken over at once, whatever the bound.
TEST(Road, ABuilderKilledAsItsMarkerIsPlacedIsTakenOverAtOnce) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "staging names" : "files with no name");
    ScratchDir dir;
    NamedImages naming(named);
    const std::string path = dir.file("ring");
    const pid_t child = ::fork();
    if (child == 0) {
      marker_placed.set([] { ::raise(SIGKILL); });
      (void)create_or_attach(path, TestKind{});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the builder placed its marker";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring.building"});
    expect_taken_over_at_once(dir, path);
  }
}

// A builder gives back only its own marker: one another builder put in its
// place (having taken it for stale) stays for that builder.
std::string g_theirs, g_marker;
TEST(Road, ABuilderRemovesOnlyItsOwnMarker) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  g_marker = path + ".building";
  g_theirs = dir.file("theirs");
  const std::string theirs = std::to_string(::getppid());
  write_file(g_theirs, theirs);
  image_written.set([] { (void)::rename(g_theirs.c_str(), g_marker.c_str()); });
  auto r = create_or_attach(path, TestKind{});
  image_written.set(nullptr);
  ASSERT_TRUE(r.ok()) << printed(r.error());
  EXPECT_EQ(read_file(g_marker), theirs);
}

// The marker names its builder: one naming a process that is gone (here as
// the previous release wrote it, the pid alone) is taken over at once,
// whatever the bound; one naming a live process, or an empty file, is
// waited for, except on a thread that awaits no builder, which is answered
// WouldBlock at once, nothing built.
TEST(Road, AMarkerIsTakenOverAtOnceWhenItsBuilderIsGone) {
  ScratchDir dir;
  const std::string path = dir.file("ring");
  write_file(path + ".building", std::to_string(qz::testing::gone_pid()));
  expect_taken_over_at_once(dir, path);
}

// What a removal of leftovers may take for a dead builder's marker: either
// release's form naming a process that is gone, and nothing else.
TEST(Road, AMarkerOfAGoneBuilderIsToldFromEverythingElse) {
  ScratchDir dir;
  const std::string gone = std::to_string(qz::testing::gone_pid());
  const std::string live = std::to_string(::getppid());
  const std::pair<std::string, bool> cases[] = {
      {"quenzal-building " + gone + " 3\n", true},
      {gone, true},
      {"quenzal-building " + live + " 3\n", false},
      {live, false},
      {"", false},
      {"quenzal-building " + gone + "\n", false},
      {gone + " apples", false},
  };
  const std::string marker = dir.file("ring.building");
  for (const auto& [text, taken] : cases) {
    write_file(marker, text);
    EXPECT_EQ(marker_of_a_gone_builder(marker), taken) << text;
  }
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), marker.c_str()), 0);
  write_file(dir.file("elsewhere"), gone);
  EXPECT_FALSE(marker_of_a_gone_builder(marker)) << "a link is no marker";
  EXPECT_FALSE(marker_of_a_gone_builder(dir.file("none.building")));
}

TEST(Road, AThreadThatAwaitsNoBuilderIsAnsweredAtOnce) {
  ScratchDir dir;
  for (const std::string& builder : {std::string(), std::to_string(::getppid())}) {
    const std::string path = dir.file("ring" + builder);
    write_file(path + ".building", builder);
    Built counters;
    {
      BuildersNotAwaited scope;
      auto r = create_or_attach(path, TestKind{4, &counters}, 60'000'000'000ull);
      ASSERT_FALSE(r.ok()) << builder;
      EXPECT_EQ(printed(r.error()), "IoError(WouldBlock)") << builder;
    }
    EXPECT_EQ(counters.builds.load(), 0);
    EXPECT_TRUE(std::filesystem::exists(path + ".building"));
    // Outside the scope the road waits again: a short bound takes a marker
    // naming a live builder for stale, and leaves an empty file.
    auto r = create_or_attach(path, TestKind{4, &counters}, kShortBoundNs);
    if (builder.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(printed(r.error()), "IoError(AlreadyExists)");
      EXPECT_TRUE(std::filesystem::exists(path + ".building"));
    } else {
      ASSERT_TRUE(r.ok()) << printed(r.error());
      EXPECT_EQ(counters.builds.load(), 1);
    }
  }
}

TEST(Road, StagingNamesInUseAreSkipped) {
  ScratchDir dir;
  NamedImages named;
  const std::string path = dir.file("ring");
  const std::string pid = std::to_string(platform::process_id());
  uint64_t next = staging_counter_value();
  // Occupy the next three names this process would try.
  for (uint64_t n = next; n < next + 3; ++n) write_file(path + ".staging." + pid + "." + std::to_string(n), "");
  auto r = create_or_attach(path, TestKind{});
  ASSERT_TRUE(r.ok()) << printed(r.error());
  EXPECT_EQ(staging_counter_value(), next + 5);  // the marker's image, then the region's
  EXPECT_EQ(dir.entries().size(), 4u);  // the region and the three planted names
}

TEST(Road, SixtyFourTakenStagingNamesIsOther) {
  ScratchDir dir;
  NamedImages named;
  const std::string path = dir.file("ring");
  const std::string pid = std::to_string(platform::process_id());
  uint64_t next = staging_counter_value();
  for (uint64_t n = next; n < next + 64; ++n) write_file(path + ".staging." + pid + "." + std::to_string(n), "");
  auto staging = RegionFile::create_staging(path);
  ASSERT_FALSE(staging.ok());
  EXPECT_EQ(staging.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(staging.error().display(), "no free staging name for " + path + " in 64 tries");

  for (uint64_t n = next + 64; n < next + 128; ++n) write_file(path + ".staging." + pid + "." + std::to_string(n), "");
  auto r = create_or_attach(path, TestKind{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(printed(r.error()), "IoError(Other)");
  // The marker is removed on the failure path.
  EXPECT_FALSE(std::filesystem::exists(path + ".building"));
}

// A builder killed after writing its image, before publishing it, leaves
// its marker (taken for stale by the next creator after its wait) and no
// image: a file with no name goes with its maker, and a staging name whose
// maker is gone is removed by the next builder. The image is large, as the
// images a killed builder used to leave were.
TEST(Road, ABuilderKilledBeforePublishingLeavesNoImage) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "staging names" : "files with no name");
    ScratchDir dir;
    NamedImages naming(named);
    const std::string path = dir.file("ring");
    constexpr uint64_t kCapacity = uint64_t{1} << 17;  // 1 MiB
    const pid_t child = ::fork();
    if (child == 0) {
      image_written.set([] { ::raise(SIGKILL); });
      (void)create_or_attach(path, TestKind{kCapacity});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the builder reached its image";
    const std::vector<std::string> left = dir.entries();
    ASSERT_EQ(left.size(), named ? 2u : 1u);
    EXPECT_EQ(left[0], "ring.building");
    if (named) {
      EXPECT_TRUE(left[1].starts_with("ring.staging." + std::to_string(child) + ".")) << left[1];
    }

    Built counters;
    auto r = create_or_attach(path, TestKind{kCapacity, &counters}, kShortBoundNs);
    ASSERT_TRUE(r.ok()) << printed(r.error());
    EXPECT_EQ(counters.builds.load(), 1);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
  }
}

// Every handle a test opens counts itself in the file (the word at 16), so
// that all handles are seen to share one file.
void count_handle(const TestHandle& h) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(h.file.base() + 16)).fetch_add(1);
}

uint64_t handles_counted(const std::string& path) {
  auto r = attach_only(path, TestKind{16});
  if (!r.ok()) return 0;
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(r->file.base() + 16)).load();
}

// A creator killed or stopped at a step of its create.
struct StepCase {
  const char* name;
  StoreHook* hook;
  int signal;
  bool named;  // images take staging names
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

int g_step_signal = 0;

class AtEveryStep : public ::testing::TestWithParam<StepCase> {};

// Creators that come after one killed at any step (before its marker is
// placed, once it is, with its image written, once its image is linked)
// attach to one file, published whole, without waiting for the dead one,
// and no marker or staging name of it stays; after one stopped at that step
// they go on once their bound has passed, and the stopped one, let go on,
// attaches to the same file.
TEST_P(AtEveryStep, KilledOrStoppedTheCreatorsAfterItAttachToOneFile) {
  const StepCase& c = GetParam();
  ScratchDir dir;
  NamedImages naming(c.named);
  const std::string path = dir.file("ring");
  qz::testing::SharedBlock<Built> counters;
  g_step_signal = c.signal;
  const pid_t victim = ::fork();
  if (victim == 0) {
    c.hook->set([] { ::raise(g_step_signal); });
    auto r = create_or_attach(path, TestKind{16, &*counters});
    if (r.ok()) count_handle(*r);
    ::_exit(r.ok() ? 0 : 1);
  }
  qz::testing::KilledAtEnd guard(victim);
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, WUNTRACED), victim);
  if (c.signal == SIGKILL) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the creator reached the step";
    guard.pid = 0;
  } else {
    ASSERT_TRUE(WIFSTOPPED(status)) << "the creator reached the step";
  }

  // A dead creator is never waited for: its marker is taken over at once,
  // well within a minute-long bound. A stopped one is waited for a short one.
  const uint64_t bound = c.signal == SIGKILL ? 60'000'000'000ull : kShortBoundNs;
  constexpr int kCreators = 3;
  const uint64_t t0 = platform::monotonic_ns();
  const int good = qz::testing::run_forked(kCreators, [&](int) {
    auto r = create_or_attach(path, TestKind{16, &*counters}, bound);
    if (r.ok()) count_handle(*r);
    return r.ok();
  });
  EXPECT_LT(platform::monotonic_ns() - t0, 30'000'000'000ull);
  EXPECT_EQ(good, kCreators);
  uint64_t handles = kCreators;
  if (c.signal == SIGSTOP) {
    EXPECT_TRUE(qz::testing::finish_stopped(std::exchange(guard.pid, 0))) << "the stopped creator attached";
    ++handles;
  }
  EXPECT_EQ(handles_counted(path), handles);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
}

std::vector<StepCase> step_cases() {
  const std::pair<const char*, StoreHook*> steps[] = {{"MarkerMade", &marker_made},
                                                      {"MarkerPlaced", &marker_placed},
                                                      {"ImageWritten", &image_written},
                                                      {"ImagePublished", &image_published}};
  std::vector<StepCase> out;
  for (const auto& [name, hook] : steps) {
    for (int signal : {SIGKILL, SIGSTOP}) {
      for (bool named : {false, true}) out.push_back({name, hook, signal, named});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Road, AtEveryStep, ::testing::ValuesIn(step_cases()),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return std::string(info.param.name) +
                                  (info.param.signal == SIGKILL ? "Killed" : "Stopped") +
                                  (info.param.named ? "Named" : "Unnamed");
                         });

// The published file is made as an exclusive create makes one: mode 0666
// less the umask, whichever image it was built in.
TEST(Road, APublishedFileHasTheModeOfACreate) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "staging names" : "files with no name");
    ScratchDir dir;
    NamedImages naming(named);
    const mode_t was = ::umask(027);
    auto r = create_or_attach(dir.file("ring"), TestKind{});
    ::umask(was);
    ASSERT_TRUE(r.ok()) << printed(r.error());
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("ring").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

// Where images take staging names, a builder removes those of this path
// whose maker is gone, and no other: a live maker's (this process's, its
// parent's), another path's, and names that are not staging names stay.
TEST(Road, NamedImagesRemoveOnlyTheStagingNamesOfGoneMakers) {
  ScratchDir dir;
  NamedImages named;
  const std::string path = dir.file("ring");
  const std::string gone = std::to_string(qz::testing::gone_pid());
  const std::string own = std::to_string(platform::process_id());
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"ring.staging." + gone + ".0", false},
      {"ring.staging." + gone + ".123", false},
      {"ring.staging." + own + ".999999", true},
      {"ring.staging." + parent + ".3", true},
      {"other.staging." + gone + ".0", true},
      {"ring2.staging." + gone + ".0", true},
      {"ring.staging." + gone + ".x", true},
      {"ring.staging." + gone, true},
      {"ring.staging.0.1", true},
  };
  for (const Case& c : cases) write_file(dir.file(c.name), "half");
  ASSERT_TRUE(create_or_attach(path, TestKind{}).ok());
  std::vector<std::string> expected{"ring"};
  for (const Case& c : cases)
    if (c.stays) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
}

TEST(Road, DiscardStagingReportsWhatWasLeftBehind) {
  ScratchDir dir;
  IoFailure build = IoFailure::os(ENOSPC);
  const std::string gone = dir.file("gone.staging.1.0");
  IoFailure e = RegionFile::discard_staging(gone, build);
  EXPECT_EQ(e.kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(e.display(), build.display() + "; the staging region at " + gone +
                             " was also left behind: No such file or directory (os error 2)");
  write_file(gone, "");
  IoFailure same = RegionFile::discard_staging(gone, build);
  EXPECT_EQ(same.display(), build.display());
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// Names other processes can predict never lead the road through a symbolic
// link: a link at the region's path fails the open, one at a staging name is
// passed over, one at the marker is no marker (left, and the road answers
// AlreadyExists), and the file a link points at is never written.
TEST(Road, SymbolicLinksAtPredictableNamesAreNeverFollowed) {
  struct Case {
    const char* what;
    const char* link;         // the name the link is planted at, after the region's path
    bool dangling;            // the link points at nothing
    const char* create;       // the create road's printed failure; nullptr: the region is built
    const char* open;         // then the attach-only road's
    bool link_stays;          // the planted link is still there afterwards
  };
  const Case cases[] = {
      {"the path, to a file", "", false, "IoError(FilesystemLoop)", "IoError(FilesystemLoop)", true},
      {"the path, to nothing", "", true, "IoError(FilesystemLoop)", "IoError(FilesystemLoop)", true},
      {"the next staging name, to a file", ".staging.{pid}.{next}", false, nullptr, nullptr, true},
      {"the next staging name, to nothing", ".staging.{pid}.{next}", true, nullptr, nullptr, true},
      {"the marker, to a file", ".building", false, "IoError(AlreadyExists)", "IoError(NotFound)", true},
      {"the marker, to nothing", ".building", true, "IoError(AlreadyExists)", "IoError(NotFound)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    Built counters;
    TestKind kind{4, &counters};
    const std::string path = dir.file("ring");
    const std::string victim = dir.file("victim");
    // The victim has the region's size and the region's tag, so a road that
    // followed the link would take it for a finished region and write into it.
    std::string bytes(kind.size(), '\x11');
    std::memcpy(bytes.data(), &kTestTag, 8);
    if (!c.dangling) write_file(victim, bytes);

    std::string planted = path + c.link;
    const std::string pid = std::to_string(platform::process_id());
    const std::string next = std::to_string(staging_counter_value());
    if (auto at = planted.find("{pid}"); at != std::string::npos) planted.replace(at, 5, pid);
    if (auto at = planted.find("{next}"); at != std::string::npos) planted.replace(at, 6, next);
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);

    auto made = create_or_attach(path, kind, kShortBoundNs);
    if (c.create != nullptr) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(printed(made.error()), c.create);
      auto opened = attach_only(path, kind);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(printed(opened.error()), c.open);
      EXPECT_EQ(counters.builds.load(), 0);
    } else {
      ASSERT_TRUE(made.ok()) << printed(made.error());
      EXPECT_EQ(counters.builds.load(), 1);
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the region is a file of its own";
    }
    struct stat st {};
    EXPECT_EQ(::lstat(planted.c_str(), &st) == 0 && S_ISLNK(st.st_mode), c.link_stays);
    if (planted != path + ".building") {
      EXPECT_FALSE(std::filesystem::exists(path + ".building"));
    }
    if (c.dangling) {
      EXPECT_FALSE(std::filesystem::exists(victim)) << "nothing was created through the link";
    } else {
      std::ifstream in(victim, std::ios::binary);
      std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(now, bytes) << "nothing was written through the link";
    }
  }
}

// A region larger than the room left on its file system is refused while
// its space is reserved, before anything is mapped or written: StorageFull,
// and neither the marker nor the staging file stays behind. One that fits is
// still built there.
TEST(Road, AFullFileSystemIsStorageFullAndLeavesNothingBehind) {
  qz::testing::SmallTmpfs fs;
  if (!fs.mounted()) GTEST_SKIP() << "this process may not mount a tmpfs";
  Built counters;
  const std::string path = fs.file("ring");
  auto refused = create_or_attach(path, TestKind{(uint64_t{16} << 20) / 8, &counters});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(printed(refused.error()), "IoError(StorageFull)");
  EXPECT_EQ(counters.builds.load(), 0);
  EXPECT_TRUE(fs.entries().empty());

  auto fits = create_or_attach(path, TestKind{(uint64_t{4} << 20) / 8, &counters});
  ASSERT_TRUE(fits.ok()) << printed(fits.error());
  std::memset(fits->file.base(), 0x5A, fits->file.len());  // every byte has storage
  EXPECT_EQ(fs.entries(), std::vector<std::string>{"ring"});
}

TEST(Road, RemoveMarkerAcceptsAMissingMarker) {
  ScratchDir dir;
  EXPECT_TRUE(RegionFile::remove_marker(dir.file("x.building")).ok());
  EXPECT_FALSE(RegionFile::remove_staging(dir.file("x.staging.1.1")).ok());
}

// Many processes, each with several threads, race create-or-attach on one
// path: exactly one builds, all map the same file, no companions remain.
TEST(Race, ProcessesAndThreadsElectOneBuilder) {
  ScratchDir dir;
  qz::testing::SharedBlock<Built> counters;
  const std::string path = dir.file("raced");
  constexpr int kProcs = 6;
  constexpr int kThreads = 4;
  int good = qz::testing::run_forked(kProcs, [&](int) {
    std::atomic<bool> all_ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        auto r = create_or_attach(path, TestKind{16, &*counters});
        if (!r.ok()) {
          all_ok = false;
          return;
        }
        // Count every handle in the file itself: all handles see one file.
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(r->file.base() + 16)).fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    return all_ok.load();
  });
  EXPECT_EQ(good, kProcs);
  EXPECT_EQ(counters->builds.load(), 1);
  auto r = attach_only(path, TestKind{16});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(r->file.base() + 16), uint64_t{kProcs * kThreads});
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"raced"});
}

// Creators at one path all at once, a third of them killed and a third
// stopped at one step or another of their create (if they reach it): every
// creator left running attaches to one file, a stopped one too once let go
// on, and the next attach leaves nothing of the killed beside the file.
struct Racers {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Built built;
};

TEST(Race, CreatorsKilledAndStoppedAtEveryStepLeaveOneFileForTheRest) {
  constexpr int kProcs = 12;
  StoreHook* const steps[] = {&marker_made, &marker_placed, &image_written, &image_published};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    const std::string path = dir.file("ring");
    qz::testing::SharedBlock<Racers> racers;
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int role = i % 3;  // 0 runs, 1 is killed, 2 is stopped
        if (role == 1) steps[(i / 3 + round) % 4]->set([] { ::raise(SIGKILL); });
        if (role == 2) steps[(i / 3 + round) % 4]->set([] { ::raise(SIGSTOP); });
        racers->ready.fetch_add(1);
        while (!racers->go.load()) platform::yield_processor();
        auto r = create_or_attach(path, TestKind{16, &racers->built}, kShortBoundNs);
        if (r.ok()) count_handle(*r);
        ::_exit(r.ok() ? 0 : 1);
      }
      pids.push_back(pid);
    }
    std::vector<std::unique_ptr<qz::testing::KilledAtEnd>> guards;
    for (pid_t pid : pids) guards.push_back(std::make_unique<qz::testing::KilledAtEnd>(pid));
    ASSERT_TRUE(qz::testing::wait_till([&] { return racers->ready.load() == kProcs; }));
    racers->go.store(true);

    // Every process ends, is killed, or stops; the stopped go on once the
    // rest are done.
    uint64_t attached = 0;
    std::vector<pid_t> stopped;
    for (auto& guard : guards) {
      int status = 0;
      ASSERT_EQ(::waitpid(guard->pid, &status, WUNTRACED), guard->pid);
      if (WIFSTOPPED(status)) {
        stopped.push_back(guard->pid);
        continue;
      }
      const pid_t pid = std::exchange(guard->pid, 0);
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ((std::find(pids.begin(), pids.end(), pid) - pids.begin()) % 3, 1) << "only the killed die";
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a creator failed";
      ++attached;
    }
    for (auto& guard : guards) {
      if (guard->pid == 0) continue;
      EXPECT_TRUE(qz::testing::finish_stopped(std::exchange(guard->pid, 0))) << "a stopped creator failed";
      ++attached;
    }
    EXPECT_GE(attached, uint64_t{kProcs / 3});
    EXPECT_EQ(handles_counted(path), attached);
    auto after = create_or_attach(path, TestKind{16});
    ASSERT_TRUE(after.ok()) << printed(after.error());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ring"});
  }
}

struct WarmCase {
  const char* value;  // nullptr: unset
  bool advice_given;
};

// Runs in a fresh copy of this binary (the flag is read once per process).
TEST(WarmFlagProbe, Child) {
  const char* expect = std::getenv("QZ_WARM_PROBE_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "runs only as the child of WarmFlag";
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool want = std::strcmp(expect, "1") == 0;
  EXPECT_EQ(RegionFile::warm(p, 4096), want);
  // Later changes to the environment have no effect.
  ::setenv("QUENZAL_NO_MMF_WARM", want ? "1" : "0", 1);
  EXPECT_EQ(RegionFile::warm(p, 4096), want);
  EXPECT_TRUE(RegionFile::warm(p, 0));
}

class WarmFlag : public ::testing::TestWithParam<WarmCase> {};

TEST_P(WarmFlag, ReadOncePerProcess) {
  const WarmCase c = GetParam();
  EXPECT_TRUE(qz::testing::passes_in_fresh_process(
      "WarmFlagProbe.Child",
      {{"QUENZAL_NO_MMF_WARM", c.value}, {"QZ_WARM_PROBE_EXPECT", c.advice_given ? "1" : "0"}}))
      << (c.value ? c.value : "(unset)");
}

INSTANTIATE_TEST_SUITE_P(Values, WarmFlag,
                         ::testing::Values(WarmCase{"1", false}, WarmCase{"0", true}, WarmCase{"true", true},
                                           WarmCase{"01", true}, WarmCase{nullptr, true}));

// Shared-memory objects: names, creation, opening, removal, ownership, and
// creation tokens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/services/shm_file.h"
#include "shared/services/siphash.h"
#include "shm_test_support.h"
#include "test_support.h"

using namespace qz;
using qz::testing::ShmName;

namespace {

// Reads the size through the object's path under /dev/shm. A failed stat gives 0, the same answer
// as for an empty object, so the tests compare the result with sizes above zero or check absence
// with access.
uint64_t object_size(const std::string& object) {
  struct stat st {};
  if (::stat(("/dev/shm" + object).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The ASSERT returns from this helper alone, before error() is read on a result that holds a file;
// the calling test goes on after it. Kinds are compared by name so that a mismatch prints as
// words. An empty text leaves the message unchecked.
void expect_failure(const Result<ShmFile, IoFailure>& r, IoErrorKind kind, const std::string& text = "") {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind_name(r.error().kind()), kind_name(kind));
  if (!text.empty()) {
    EXPECT_EQ(r.error().display(), text);
  }
}

}  // namespace

// ---------------------------------------------------------------- names

TEST(ShmNames, LogicalNamesMapToObjectNames) {
  // The limit counts the whole object name, prefix included: "/quenzal_" is 9 bytes, so 22 letters
  // make 31 and are kept, while 23 make 32 and are hashed. "ring_with_slashes_and-more" holds no
  // separator but is 26 bytes long, which gives 35, so it is hashed for its length.
  struct Case {
    std::string logical;
    const char* object;
  };
  // A name with a separator is hashed as it is, however short: no two of
  // 'a/b\c', 'a_b_c', 'a/b' and 'a\b' reach one object. Names without one
  // keep the names earlier objects have.
  const Case cases[] = {
      {"a_b_c", "/quenzal_a_b_c"},
      {"a/b\\c", "/qz_360adff67e6a2dc0"},
      {"a/b", "/qz_0e3a447835a18f2a"},
      {"a\\b", "/qz_a5a9fb6b4b3866dd"},
      {"", "/quenzal_"},
      {"abcdefghijklmnopqrstuv", "/quenzal_abcdefghijklmnopqrstuv"},  // 31 bytes: kept
      {"abcdefghijklmnopqrstuvw", "/qz_05af9110a49d2171"},            // 32 bytes: hashed
      {"ring_with_slashes_and-more", "/qz_88cf32b743a18828"},
      {"ring/with\\slashes/and-more", "/qz_e72aea6023b66ad8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(ShmFile::object_name(c.logical), c.object);
  }
}

TEST(ShmNames, HashedNamesAreShortAndHoldNoNul) {
  // 23 is the shortest logical name without a separator that gets hashed, as 9 + 23 = 32.
  for (size_t len : {23u, 24u, 100u, 5000u}) {
    std::string logical(len, 'x');
    // For 23 bytes the NUL lands at index 11. It must reach the hash as an ordinary byte and not
    // show up in the result, where it would cut the name short for a C call.
    logical[len / 2] = '\0';
    const std::string name = ShmFile::object_name(logical);
    // Four bytes of "/qz_" and sixteen hex digits for a 64-bit hash make 20, whatever the input
    // length. The digit search below starts at index 4 because the prefix itself is not hex.
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(name.substr(0, 4), "/qz_");
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  }
}

TEST(SipHash, ReferenceVectors) {
  // SipHash-2-4 with key 00..0f over the messages 00, 00 01, ...: the
  // published vectors check the rounds the names' SipHash-1-3 shares.
  uint8_t msg[64];
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i);
  // The key bytes 00..07 and 08..0f, each read as a little-endian 64-bit word, which is why the
  // digits look reversed.
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  // The lengths pick out the edges of the 8-byte blocks: 0 has no full word, 1 has a lone tail
  // byte, 8 is one word with no tail, 15 is one word and the longest tail of 7, and 63 is seven
  // words and a tail of 7. The extra parentheses keep the macro from splitting its arguments at
  // the comma in <2, 4>.
  EXPECT_EQ((siphash<2, 4>(k0, k1, msg, 0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ((siphash<2, 4>(k0, k1, msg, 1)), 0x74f839c593dc67fdull);
  EXPECT_EQ((siphash<2, 4>(k0, k1, msg, 8)), 0x93f5f5799a932462ull);
  EXPECT_EQ((siphash<2, 4>(k0, k1, msg, 15)), 0xa129ca6149be45e5ull);
  EXPECT_EQ((siphash<2, 4>(k0, k1, msg, 63)), 0x958a324ceb064572ull);
}

// ---------------------------------------------------------------- roads

TEST(ShmFile, CreateOrOpenMakesAPrivateObjectItNeverRemoves) {
  ShmName n("create");
  {
    // With the default options even the handle that creates the object does not own it, so the end
    // of this block unmaps it and leaves the name in place.
    auto made = ShmFile::create_or_open(n.logical, 100);
    ASSERT_TRUE(made.ok()) << made.error().display();
    EXPECT_FALSE(made->owner());
    EXPECT_EQ(made->name(), n.object);
    EXPECT_EQ(made->len(), 100u);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + n.object).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 100);
    // The last byte of the 100 asked for. Finding the 7 again through a new handle shows that this
    // is the same object, not a fresh zero-filled one.
    made->base()[99] = 7;
  }
  auto again = ShmFile::open(n.logical, 100);
  ASSERT_TRUE(again.ok()) << "dropping a handle that does not own the object leaves it";
  EXPECT_EQ(again->base()[99], 7);
  ASSERT_TRUE(ShmFile::remove(n.logical).ok());
  auto removed_twice = ShmFile::remove(n.logical);
  ASSERT_FALSE(removed_twice.ok());
  EXPECT_EQ(removed_twice.error().kind(), IoErrorKind::NotFound);
  expect_failure(ShmFile::open(n.logical, 100), IoErrorKind::NotFound);
}

TEST(ShmFile, OwnershipFollowsWhoCreatedAndWhatTheCallerAsked) {
  struct Case {
    const char* what;
    bool own_if_existing;
    bool second_owns;
  };
  for (const Case& c : {Case{"a found object is not owned", false, false},
                        Case{"a found object is owned when asked", true, true}}) {
    SCOPED_TRACE(c.what);
    ShmName n("own");
    auto first = ShmFile::create_exclusive(n.object, 64, c.own_if_existing);
    // The second call on the same name succeeds as well: finding an existing object is no error
    // here, and owner() is what tells the creator from the finder.
    auto second = ShmFile::create_exclusive(n.object, 64, c.own_if_existing);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(first->owner());
    EXPECT_EQ(second->owner(), c.second_owns);
  }
  ShmName n("options");
  // The second and third calls differ in the second flag alone, and it decides whether a handle
  // that found the object owns it.
  auto created = ShmFile::create_or_open(n.logical, 64, {true, false});
  auto found = ShmFile::create_or_open(n.logical, 64, {true, false});
  auto found_owned = ShmFile::create_or_open(n.logical, 64, {true, true});
  ASSERT_TRUE(created.ok() && found.ok() && found_owned.ok());
  EXPECT_TRUE(created->owner());
  EXPECT_FALSE(found->owner());
  EXPECT_TRUE(found_owned->owner());
}

TEST(ShmFile, SizesOfExistingObjects) {
  ShmName n("sizes");
  auto small = ShmFile::create_or_open(n.logical, 100);
  ASSERT_TRUE(small.ok());
  small->base()[0] = 42;

  // Counted while small is still open, so whatever that handle holds is part of the baseline and a
  // difference after the two refusals can come from them alone.
  const size_t fds = qz::testing::open_descriptor_count();
  expect_failure(ShmFile::open(n.logical, 200), IoErrorKind::InvalidData,
                 n.object + " holds 100 bytes where 200 were expected");
  expect_failure(ShmFile::create_or_open(n.logical, 200, {false, false}), IoErrorKind::InvalidData,
                 n.object + " holds 100 bytes where 200 were expected");
  EXPECT_EQ(qz::testing::open_descriptor_count(), fds) << "a refusal closes its descriptor";
  // The one mapping is the one small still holds.
  EXPECT_EQ(qz::testing::mappings_of(n.object), 1u) << "and leaves no mapping";
  EXPECT_EQ(object_size(n.object), 100u);

  auto grown = ShmFile::create_or_open(n.logical, 300);
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(object_size(n.object), 300u) << "creating over a smaller object grows it";
  EXPECT_EQ(grown->base()[0], 42) << "and keeps its contents";

  // A request below the object's size is accepted: 50 of the 300 bytes are mapped, and len()
  // reports the 50 asked for, not the size of the object.
  auto smaller = ShmFile::open(n.logical, 50);
  ASSERT_TRUE(smaller.ok());
  EXPECT_EQ(smaller->len(), 50u) << "a larger object is mapped at the size asked";
  EXPECT_EQ(object_size(n.object), 300u) << "and never shrunk";

  // A size past the signed range: refused like any size the object does not
  // hold when it may not grow, and before any growth when it may.
  const uint64_t past_signed = uint64_t{1} << 63;
  // 2^63 is one more than a signed 64-bit size can hold. open reports it as a plain size mismatch
  // against the 300 bytes present, while the growing call below reports the overflow itself.
  expect_failure(ShmFile::open(n.logical, past_signed), IoErrorKind::InvalidData,
                 n.object + " holds 300 bytes where 9223372036854775808 were expected");
  expect_failure(ShmFile::create_or_open(n.logical, past_signed), IoErrorKind::InvalidData,
                 "the mapping length 9223372036854775808 overflows the signed size type");
  EXPECT_EQ(object_size(n.object), 300u) << "a found object is left as it was";
  EXPECT_EQ(grown->base()[0], 42);
}

// An object found empty was made by a creator that has not sized it yet, or
// was killed before it did: a caller that never grows found objects sizes
// it only when it asks to, and never one holding a byte.
TEST(ShmFile, AnEmptyObjectFoundIsSizedOnlyWhenTheCallerSaysSo) {
  ShmName n("empty");
  // Calling shm_open directly, with no ftruncate after it, leaves an object of 0 bytes, the state
  // between a creator's two steps.
  const int fd = ::shm_open(n.object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  expect_failure(ShmFile::create_or_open(n.logical, 64, {.may_grow = false}), IoErrorKind::InvalidData,
                 n.object + " holds 0 bytes where 64 were expected");
  // sizes_empty lifts the refusal for an object of 0 bytes even though may_grow is off. The handle
  // found the object rather than made it, so it is not the owner.
  auto sized = ShmFile::create_or_open(n.logical, 64, {.may_grow = false, .sizes_empty = true});
  ASSERT_TRUE(sized.ok()) << sized.error().display();
  EXPECT_FALSE(sized->owner());
  EXPECT_EQ(object_size(n.object), 64u);
  // The object now holds 64 bytes, so sizes_empty no longer applies and the ban on growth decides.
  expect_failure(ShmFile::create_or_open(n.logical, 128, {.may_grow = false, .sizes_empty = true}),
                 IoErrorKind::InvalidData, n.object + " holds 64 bytes where 128 were expected");
}

// remove_if unlinks only an object its caller accepts by its size and first
// word; anything else stays as it was.
TEST(ShmFile, RemoveIfUnlinksOnlyWhatTheCallerAccepts) {
  ShmName n("rmif");
  auto made = ShmFile::create_or_open(n.logical, 100);
  ASSERT_TRUE(made.ok());
  const uint64_t head = 0x0102030405060708ull;
  std::memcpy(made->base(), &head, sizeof head);
  // Records the size and first word handed to the predicate on each call, so the test can check
  // what the decision was based on.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto accept_if = [&](uint64_t want) {
    // want is captured by copy because the returned predicate outlives this call's parameter; seen
    // belongs to the test and outlives both, so a reference is enough.
    return [&seen, want](uint64_t size, uint64_t first) {
      seen.emplace_back(size, first);
      return first == want;
    };
  };
  // The first word is head, not 0, so the predicate declines and the object has to stay at its 100
  // bytes.
  auto kept = ShmFile::remove_if(n.logical, accept_if(0));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, ShmFile::Removal::Kept);
  EXPECT_EQ(object_size(n.object), 100u);
  auto removed = ShmFile::remove_if(n.logical, accept_if(head));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, ShmFile::Removal::Removed);
  // One entry for the declined call and one for the accepted call, both with the object's real
  // size of 100 and the word written above.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{100, head}, {100, head}}));
  auto absent = ShmFile::remove_if(n.logical, accept_if(head));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, ShmFile::Removal::Absent);
  EXPECT_EQ(::access(("/dev/shm" + n.object).c_str(), F_OK), -1);
}

// A create that made the object and then could not size or map it removes it
// again.
TEST(ShmFile, AFailedCreateLeavesNoObjectBehind) {
  struct Case {
    const char* what;
    uint64_t size;
    IoErrorKind kind;
  };
  // 2^63 does not fit the signed size type and is refused as a bad argument. 2^62 does fit, so it
  // gets as far as asking for storage and fails there.
  const Case cases[] = {
      {"a size past the signed range", uint64_t{1} << 63, IoErrorKind::InvalidData},
      {"a size no storage holds", uint64_t{1} << 62, IoErrorKind::StorageFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShmName n("failed");
    const size_t fds = qz::testing::open_descriptor_count();
    expect_failure(ShmFile::create_exclusive(n.object, c.size, true), c.kind);
    // An object left behind at 0 bytes would make this open fail too, for its size, so the access
    // check on the next line is what proves that the name is gone.
    EXPECT_FALSE(ShmFile::open(n.logical, 1).ok()) << "the object was removed again";
    EXPECT_EQ(::access(("/dev/shm" + n.object).c_str(), F_OK), -1);
    EXPECT_EQ(qz::testing::open_descriptor_count(), fds);
  }
}

// Shared-memory objects live on a tmpfs too. In a child with a mount
// namespace of its own, /dev/shm is an 8 MiB tmpfs: making or growing an
// object past the room left is StorageFull before anything is mapped, a
// failed make leaves no object, a failed growth leaves the object at its
// size, and every byte of an object that was made can be written.
TEST(ShmFile, ObjectsPastTheRoomLeftAreStorageFull) {
  if (!qz::testing::running_as_root()) GTEST_SKIP() << "only root can mount over /dev/shm";
  // The child records its progress here and the parent reads it afterwards, so the block has to be
  // memory both share; an ordinary int would stay 0 in the parent after the fork.
  qz::testing::SharedBlock<int> step;
  int good = qz::testing::run_forked(1, [&](int) {
    // The default action of SIGALRM ends the child after 60 seconds, so a hang becomes a failed
    // test instead of a stuck run.
    alarm(60);
    *step = 1;
    if (::unshare(CLONE_NEWNS) != 0) return true;  // no mount namespace here: nothing to check
    // Marks all mounts in the new namespace private first. With shared propagation, the tmpfs
    // mounted next could also appear over the /dev/shm of the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return true;
    if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=8m") != 0) return true;
    *step = 2;
    const uint64_t mib = uint64_t{1} << 20;
    ShmName made("made"), grown("grown");
    // 16 MiB against a tmpfs of 8 MiB has to fail while the object is being made, and the access
    // check then wants no name left over.
    auto too_big = ShmFile::create_exclusive(made.object, 16 * mib, true);
    if (too_big.ok() || too_big.error().kind() != IoErrorKind::StorageFull) return false;
    if (::access(("/dev/shm" + made.object).c_str(), F_OK) == 0) return false;
    *step = 3;
    auto small = ShmFile::create_exclusive(grown.object, mib, true);
    if (!small.ok()) return false;
    // The object holds 1 MiB and would have to grow to 16. After the refusal it must still measure
    // 1 MiB, not some size reached on the way.
    auto grow = ShmFile::create_or_open(grown.logical, 16 * mib);
    if (grow.ok() || grow.error().kind() != IoErrorKind::StorageFull) return false;
    if (object_size(grown.object) != mib) return false;
    *step = 4;
    auto fits = ShmFile::create_or_open(grown.logical, 4 * mib);
    if (!fits.ok()) return false;
    // Writes to every page of the 4 MiB. A page without storage behind it would raise SIGBUS and
    // kill the child here, which the parent would see as step 4.
    std::memset(fits->base(), 0x5A, fits->len());
    *step = 5;
    return true;
  });
  // Step 1 means the child got no further than setting up its mounts. It returns true in that
  // case, so without this check the test would pass with nothing tested.
  if (*step == 1) GTEST_SKIP() << "this process may not mount a tmpfs of its own over /dev/shm";
  EXPECT_EQ(good, 1) << "the child stopped after step " << *step;
}

TEST(ShmFile, BadArguments) {
  using qz::testing::expect_fault;
  const char* zero = "ShmFile size must be > 0";
  // A size of zero is checked with expect_fault, not as a returned IoFailure like the bad names
  // below. The call is wrapped in a lambda so that the helper can run it itself.
  expect_fault([] { return ShmFile::create_or_open("zero", 0); }, zero);
  expect_fault([] { return ShmFile::open("zero", 0); }, zero);
  expect_fault([] { return ShmFile::create_exclusive("/quenzal_zero", 0, false); }, zero);

  // The explicit length of 12 keeps the bytes from the NUL on, where a plain literal would end.
  // "/quenzal_a" fills indexes 0 to 9, so the NUL is at position 10, as the message says.
  const std::string with_nul("/quenzal_a\0b", 12);
  expect_failure(ShmFile::create_exclusive(with_nul, 64, false), IoErrorKind::InvalidInput,
                 "the shared-memory object name " + with_nul + " holds a NUL byte at position 10");
  // Three bytes and no separator: the name is short enough to be kept as it is, so its NUL ends up
  // in the object name and is refused.
  expect_failure(ShmFile::open(std::string("a\0b", 3), 64), IoErrorKind::InvalidInput);

  ShmName n("nul");
  // Forty more bytes push the name past the 31-byte limit, so it is hashed, with the NUL third
  // from the end as part of the input.
  std::string long_with_nul = n.logical + std::string(40, 'x');
  long_with_nul[long_with_nul.size() - 3] = '\0';
  auto hashed = ShmFile::create_or_open(long_with_nul, 64, {true, true});
  ASSERT_TRUE(hashed.ok()) << "a long name is hashed, so a NUL in it does no harm";
}

// ---------------------------------------------------------------- owners

TEST(ShmFile, AnObjectOfAnotherUserIsRefused) {
  if (!qz::testing::running_as_root()) GTEST_SKIP() << "only root can give an object to another user";
  ShmName n("planted");
  // Made with plain shm_open and sized to 64 by hand, so that size and mode give no reason to
  // refuse and the owner set by fchown is the one thing wrong with the object.
  int fd = ::shm_open(n.object.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64), 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);

  const std::string text = n.object + " belongs to user 65534, not to this process's user 0";
  expect_failure(ShmFile::open(n.logical, 64), IoErrorKind::PermissionDenied, text);
  // Asks for 128 bytes, which would grow the object if its owner were not checked first; the size
  // check at the end would show it.
  expect_failure(ShmFile::create_or_open(n.logical, 128), IoErrorKind::PermissionDenied, text);
  expect_failure(ShmFile::create_or_open(n.logical, 64, {true, true}), IoErrorKind::PermissionDenied, text);
  expect_failure(ShmFile::create_exclusive(n.object, 64, true), IoErrorKind::PermissionDenied, text);
  // The predicate accepts everything, so Kept shows that its consent is not enough for another
  // user's object. The result is still ok: leaving the object alone is an answer, not an error.
  auto removal = ShmFile::remove_if(n.logical, [](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(removal.ok());
  EXPECT_EQ(*removal, ShmFile::Removal::Kept);
  EXPECT_EQ(object_size(n.object), 64u) << "the planted object is neither grown nor removed";
  EXPECT_EQ(qz::testing::mappings_of(n.object), 0u) << "nor mapped";
}

TEST(ShmFile, OnlyTheOwningHandleRemovesTheObject) {
  ShmName n("owner");
  auto owning = ShmFile::create_exclusive(n.object, 64, false);
  auto other = ShmFile::create_exclusive(n.object, 64, false);
  ASSERT_TRUE(owning.ok() && other.ok());
  ASSERT_TRUE(owning->owner());
  ASSERT_FALSE(other->owner());
  owning->base()[0] = 1;
  {
    auto third = ShmFile::open(n.logical, 64);
    ASSERT_TRUE(third.ok());
  }
  ASSERT_TRUE(ShmFile::open(n.logical, 64).ok()) << "a handle that opened the object leaves it";

  // release() gives the object up at once, while other is still mapped, rather than at the end of
  // the test; for the owner that includes unlinking the name.
  owning.value().release();
  expect_failure(ShmFile::open(n.logical, 64), IoErrorKind::NotFound);
  // Unlinking takes away the name alone. The memory lives on until its last mapping goes, so the 1
  // written through owning can still be read here.
  EXPECT_EQ(other->base()[0], 1) << "the other mapping outlives the unlink";
  other->base()[1] = 2;

  auto fresh = ShmFile::create_or_open(n.logical, 64);
  ASSERT_TRUE(fresh.ok());
  // A new object starts zero-filled. Reaching the old one, which other still maps, would give 1.
  EXPECT_EQ(fresh->base()[0], 0) << "the name now makes a new object";
}

TEST(ShmFile, ProcessesCreatingOneObjectAtOnceShareIt) {
  constexpr int kProcs = 8;
  ShmName n("race");
  struct Board {
    std::atomic<int> owners{0};
    std::atomic<int> written{0};
  };
  qz::testing::SharedBlock<Board> board;
  const int good = qz::testing::run_forked(kProcs, [&](int i) {
    // Eight bytes for each child: child i writes slot i, so no two children share a word.
    auto shm = ShmFile::create_exclusive(n.object, 8 * kProcs, false);
    if (!shm) return false;
    if (shm->owner()) board->owners.fetch_add(1);
    // Stores i + 1 because an unwritten slot reads 0, which would look like a correct value from
    // child 0.
    std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(shm->base())[i]).store(i + 1);
    // Counted after the store, with sequentially consistent order, so a child that sees the count
    // reach 8 also sees all eight slots filled. Without this wait it could read a slot before its
    // writer got there.
    board->written.fetch_add(1);
    while (board->written.load() < kProcs) qz::testing::idle_for_peer();
    // Everyone's write is in this process's mapping: one object for all.
    for (int j = 0; j < kProcs; ++j) {
      if (std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(shm->base())[j]).load() != uint64_t(j + 1)) {
        return false;
      }
    }
    shm->set_owner(false);  // the parent checks the object is still there
    return true;
  });
  EXPECT_EQ(good, kProcs);
  // own_if_existing was false, so of the eight successful calls just the one that made the object
  // may report ownership.
  EXPECT_EQ(board->owners.load(), 1);
  EXPECT_TRUE(ShmFile::open(n.logical, 8 * kProcs).ok());
}

// ---------------------------------------------------------------- tokens

TEST(UniqueToken, DistinctAndNeverZeroAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  // Each thread appends to its own inner vector and the outer one keeps its size, so no lock is
  // needed; the vectors are read after the joins.
  std::vector<std::vector<uint64_t>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(unique_token());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : made) all.insert(v.begin(), v.end());
  // The set drops duplicates, so one repeat among the 4 * 5000 tokens would leave fewer than
  // 20000.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
  EXPECT_EQ(all.count(0), 0u);
}

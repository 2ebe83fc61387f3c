// The files the condition, the lock and the semaphore keep beside the path
// they are given, and what a constructor does about the ones it made.
//
//   Condvar    P.waker.bin  P.gen.bin
//   RWLock     P.waker.bin  P.rwlock.bin  P.wakeup.bin  P.holders.bin
//   Semaphore  P.waker.bin  P.count.bin   P.wakeup.bin  P.waiters.bin
//              P.holders.bin
//
// P.waker.bin, P.wakeup.bin and P.holders.bin are names two kinds share
// (P.holders.bin also the reset-gated files' ledger of calls inside).
// Each such file says whose it is (the waker table and the ledger record
// their user; the two wake-up files carry different tags), so a second kind
// at a path is refused at the first file it meets of the first kind's,
// before it parks, counts or holds anything there. A constructor meets the
// waker table first, so a second kind is refused before it has made
// anything; a constructor refused later (a file of another kind, or one it
// cannot make, at a later name) removes the files it made (MadeFiles).
//
// Every handle, and every constructor from the table on, holds a shared
// lock on the table file (services/last_holder.h) for its whole life. A
// refused constructor removes the files it made only when it gets the table
// alone: another constructor that attached them meanwhile (one refused for
// a reason of its own, such as its process running out of descriptors, does
// not refuse the other) goes on to use them, and removed, they would be
// its alone while every later handle made its own. A constructor that
// attached the table while a refused one removed it finds the name no
// longer names what it locked, and starts again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_locks.h"
#include "shared/services/last_holder.h"
#include "shared/waits/waker.h"

namespace qz {

// Whether a table at P.waker.bin that records no user (made by the previous
// release) may be taken for `user`: not when the file only that kind keeps
// (P.gen.bin, P.rwlock.bin, P.count.bin) is missing while another kind's is
// there. Then the table is that other kind's.
bool unrecorded_table_may_be(std::string_view path, WakerUser user);

// The files one constructor made, removed again unless it succeeds. A file
// counts as made here when nothing was at its name before this constructor
// obtained it and a file is there after; it is removed only while no other
// handle or constructor holds the path's waker table, and only while its
// name still names that file.
class MadeFiles {
 public:
  MadeFiles() = default;
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;
  ~MadeFiles();

  // Runs `obtain` (the road for the file at `path`) and notes the file when
  // this call made it.
  template <class Obtain>
  auto at(const std::string& path, Obtain&& obtain) -> decltype(obtain()) {
    const bool there = present(path);
    auto got = obtain();
    if (got && !there) note(path);
    return got;
  }
  // The constructor succeeded: every file stays.
  void keep() noexcept { made_.clear(); }
  // The path's waker table, whose holders keep the made files.
  void table_is(std::string table) { table_ = std::move(table); }

 private:
  struct Made {
    std::string path;
    platform::FileIdentity identity;
  };
  // Something is at `path` (or it cannot be told that nothing is).
  static bool present(const std::string& path) noexcept;
  void note(const std::string& path);
  std::vector<Made> made_;
  std::string table_;  // the path's waker table, once obtained
};

// The waker table beside a path and this handle's hold on its file, kept
// for the handle's life.
struct HeldTable {
  CrossProcessWaker waker;
  LastHolder hold;
};

// The table at P.waker.bin, `user`'s, made (and noted in `made`) when no
// process has made it; another kind's table: LayoutMismatch, nothing made.
// A table removed under this constructor by a refused one is made again;
// removed past `wait_bound_ns`: Timeout.
Result<HeldTable, WakerError> user_table(MadeFiles& made, std::string_view path, WakerUser user,
                                         uint64_t wait_bound_ns);
// The same for an existing table only.
Result<HeldTable, WakerError> existing_user_table(std::string_view path, WakerUser user);

}  // namespace qz

// Notifier sets: a rendezvous on one path through which any process wakes
// every process that listens. Each listener attaches a Notifier, which owns a
// named FIFO beside the set's file; a signal writes one byte into every
// attached notifier's FIFO, and a notifier waits for it with poll, so its
// descriptor can also be handed to an event loop.
//
// Notify file, the path + ".notify.bin" (64 bytes, native byte order):
//
//   offset  width  field
//        0    u32  tag NTFY
//        4    u32  next notifier index: raised at every attach, never lowered
//        8    u64  membership generation: raised at every attach and detach
//       16    u32  attached: notifiers attached now
//       20     44  zero
//
// FIFO of notifier n: the path + ".notify." + n, mode 0600. An attach makes
// its FIFO with an exclusive create and never adopts what is already at the
// name (a user's FIFO or file, a link, a FIFO a set of the same name left
// before its file was made anew): that attach is refused with an error that
// says the name is taken, and gives its index back, so signals never go to
// what is there. Attaches at one path take turns (a lock on the set's file)
// from taking an index until the FIFO is made and opened, so no other
// attach takes an index before a refused one's goes back. A notifier records
// the FIFO it made and removes only that at detach. FIFOs are opened
// without following a final link and used only when they are FIFOs of this
// user, so a planted file or link is never written through.
//
// Each signaling handle keeps its open writers in a swap cell and rebuilds
// the list when the generation says the membership changed: the new list is
// built whole, then installed, so signals sent meanwhile still reach the old
// list's notifiers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/refusal.h"
#include "core/result.h"
#include "core/swap_cell.h"
#include "platform/file_locks.h"
#include "shared/services/anchored_path.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/taken_here.h"
#include "shared/waits/errors.h"

namespace qz {

struct NotifyHeader {
  static constexpr uint32_t kTag = 0x4E544659;  // NTFY
  uint32_t tag;
  uint32_t next_index;
  uint64_t generation;
  uint32_t attached;
  uint8_t zero[44];
};
static_assert(sizeof(NotifyHeader) == 64);
static_assert(offsetof(NotifyHeader, next_index) == 4);
static_assert(offsetof(NotifyHeader, generation) == 8);
static_assert(offsetof(NotifyHeader, attached) == 16);

// The set's mapping, shared by the set's handle and its notifiers.
struct NotifyFile {
  AnchoredPath anchor;  // the set's path in the folder it was made in
  std::string path;     // anchor's: every FIFO is made, opened and removed there
  RegionFile file;
  uint64_t wait_bound_ns;  // the longest an attach waits for its turn
  NotifyHeader* header() const noexcept { return reinterpret_cast<NotifyHeader*>(file.base()); }
};

class Notifier {
 public:
  Notifier(Notifier&& o) noexcept
      : fifo_(std::move(o.fifo_)),
        fd_(std::exchange(o.fd_, -1)),
        made_(o.made_),
        set_(std::move(o.set_)),
        index_(o.index_),
        attached_(o.attached_) {}
  Notifier& operator=(Notifier&&) = delete;
  // Detaches: removes the FIFO (while its name still names the one this
  // notifier made), lowers the attached count, raises the generation,
  // closes the descriptor. Failures go to standard error. A forked child's
  // copy only closes its descriptor: the attachment is its parent's.
  ~Notifier();

  // Waits for a signal for `ms` milliseconds (-1: no limit); the signal stays
  // pending. An interrupted poll is retried with the time left.
  bool wait(int ms) const noexcept;
  // Clears pending signals; in a forked child's copy, does nothing (they are
  // the parent's).
  void drain() const noexcept;
  bool is_signaled() const noexcept { return wait(0); }
  uint32_t index() const noexcept { return index_; }
  int descriptor() const noexcept { return fd_; }

  // Milliseconds of a time-out in seconds: rounded, halves away from zero,
  // capped at 2147483647; a negative value or NaN is refused.
  static Result<int, Refusal> timeout_ms(double seconds);

 private:
  friend class NotifierSet;
  Notifier(std::string fifo, int fd, platform::FileIdentity made, std::shared_ptr<NotifyFile> set,
           uint32_t index) noexcept
      : fifo_(std::move(fifo)), fd_(fd), made_(made), set_(std::move(set)), index_(index) {}

  std::string fifo_;
  int fd_ = -1;
  platform::FileIdentity made_;  // the FIFO the attach made
  std::shared_ptr<NotifyFile> set_;
  uint32_t index_ = 0;
  TakenHere attached_;  // the process that attached
};

class NotifierSet {
 public:
  // Past this many handed-out indexes a rebuild lists the directory once
  // rather than trying every index.
  static constexpr uint32_t kProbeLimit = 65536;

  // `wait_bound_ns`: the road's wait on another builder's marker, and an
  // attach's for its turn.
  static Result<NotifierSet, NotifierError> create_or_attach(std::string_view path, uint64_t wait_bound_ns = default_wait_bound_ns());

  NotifierSet(NotifierSet&&) noexcept = default;

  Result<Notifier, NotifierError> attach();
  // Wakes every attached notifier; answers how many were signaled.
  uint64_t signal();
  uint32_t attached() const noexcept;

  // The FIFO path of notifier `index`.
  std::string fifo_path(uint32_t index) const;

 private:
  struct Writer {
    int fd = -1;
    ~Writer();
  };
  struct Entry {
    uint32_t index;
    std::shared_ptr<Writer> writer;
  };
  struct WriterList {
    std::vector<Entry> entries;
  };
  struct Cache {
    SwapCell<WriterList> list;
    std::atomic<uint64_t> generation{0};
    // One rebuild at a time, so lists are installed in the order their
    // generations were read: a slow rebuild never puts back an older list
    // after a newer one.
    std::mutex rebuilding;
  };

  explicit NotifierSet(std::shared_ptr<NotifyFile> file);
  void rebuild();
  std::vector<uint32_t> indexes_to_open(uint32_t count) const;

  std::shared_ptr<NotifyFile> file_;
  std::unique_ptr<Cache> cache_;
};

namespace notifier::testing {
// Called in an attach's turn, once it has its index: a test forks there.
void set_turn_hook(void (*hook)()) noexcept;
}  // namespace notifier::testing

}  // namespace qz

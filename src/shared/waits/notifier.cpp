#include "shared/waits/notifier.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/fifo.h"
#include "platform/file_locks.h"
#include "platform/files.h"
#include "shared/services/fork_safe_mutex.h"
#include "shared/services/layout.h"
#include "shared/services/patience.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

struct NotifyKind {
  using Handle = RegionFile;
  using Error = NotifierError;
  static constexpr bool kWarm = false;
  std::string_view path;  // the set's: no error text names it
  NotifierError from_io_failure(const IoFailure& f) const { return NotifierError::from_io_failure(f.without_path(path)); }
  RegionTag tag() const noexcept { return registered_tag(NotifyHeader::kTag).region_tag(); }
  uint64_t size() const noexcept { return sizeof(NotifyHeader); }
  void init(uint8_t* base) const noexcept {
    std::memset(base, 0, sizeof(NotifyHeader));
    store_tag(base, tag());
  }
  Result<RegionFile, NotifierError> check(RegionFile&& file) const {
    if (file.len() < sizeof(NotifyHeader) || load_tag(file.base(), tag()) != NotifyHeader::kTag) {
      file.release();
      return err(NotifierError(NotifierError::LayoutMismatch));
    }
    return std::move(file);
  }
};

std::string os_text(int errnum) { return IoFailure::os(errnum).display(); }

void say(const std::string& line) { std::fprintf(stderr, "quenzal: %s\n", line.c_str()); }

std::atomic<void (*)()> g_turn_hook{nullptr};

// Lowers a count without going below 0 (a damaged count stays at 0).
void lower(std::atomic_ref<uint32_t> count) noexcept {
  uint32_t seen = count.load(std::memory_order_acquire);
  while (seen != 0 &&
         !count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// The index a directory entry names, when it is `prefix` then decimal digits.
std::optional<uint32_t> index_named(std::string_view name, std::string_view prefix) noexcept {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  uint64_t v = 0;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Attaches at one path take turns: each holds an exclusive lock on the
// set's file, on a descriptor of its own, from the index it takes until its
// FIFO is made and opened (or the index given back). So an index a refused
// attach took always goes back before another attach takes one, and no
// index stays handed out for a name this set did not make, where signals
// would be written. A set's file gone from its name leaves nothing to lock:
// the attach goes on without a turn.
//
// The lock belongs to the descriptor's open file description, which a fork
// would share with the child for the child's life. So a turn is held under
// a mutex of the whole process that fork() never copies held (the fork
// waits for the turn to end), and only while it is granted: a turn another
// process holds is waited for outside the mutex. The mutex also keeps this
// process's own attaches apart.
ForkSafeMutex& turns() {
  static ForkSafeMutex* mutex = new ForkSafeMutex();  // never destroyed: a fork may come after exit begins
  return *mutex;
}

class AttachTurn {
 public:
  explicit AttachTurn(std::unique_lock<ForkSafeMutex> held, int fd) noexcept : held_(std::move(held)), fd_(fd) {}
  AttachTurn(const AttachTurn&) = delete;
  AttachTurn& operator=(const AttachTurn&) = delete;
  // The descriptor goes before the mutex: no fork copies it.
  ~AttachTurn() { platform::close_file(fd_); }

  // Waits for the turn, bounded; the error when it does not come (a live
  // attach stopped inside its turn) or the file cannot be opened.
  static Result<std::unique_ptr<AttachTurn>, NotifierError> take(const std::string& set_file, uint64_t bound_ns) {
    Patience patience(nullptr, bound_ns);
    for (;;) {
      std::unique_lock<ForkSafeMutex> held(turns());
      auto opened = platform::open_existing(set_file.c_str(), platform::Links::NoFollow);
      if (!opened.ok()) {
        if (opened.error == ENOENT) return std::make_unique<AttachTurn>(std::move(held), -1);
        return err(NotifierError::from_io_failure(IoFailure::os(opened.error)));
      }
      const int e = platform::lock_exclusive_now(opened.value);
      if (e == 0) return std::make_unique<AttachTurn>(std::move(held), opened.value);
      platform::close_file(opened.value);
      held.unlock();
      if (e != EWOULDBLOCK) return err(NotifierError::from_io_failure(IoFailure::os(e)));
      if (!patience.pause())
        return err(NotifierError::io(IoErrorKind::TimedOut, "another attach of this set did not finish"));
    }
  }

 private:
  std::unique_lock<ForkSafeMutex> held_;
  int fd_ = -1;
};

}  // namespace

// ---------------------------------------------------------------- notifier

Result<int, Refusal> Notifier::timeout_ms(double seconds) {
  if (!(seconds >= 0)) return err(Refusal::value("the timeout must not be negative"));
  const double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (ms >= 2147483647.0) return 2147483647;
  return static_cast<int>(ms);
}

bool Notifier::wait(int ms) const noexcept { return platform::poll_readable(fd_, ms); }

void Notifier::drain() const noexcept {
  // A forked child's copy reads its parent's FIFO: the signals are the parent's.
  if (!attached_.here()) return;
  if (int e = platform::drain_fd(fd_); e != 0) say("notifier drain stopped: " + os_text(e));
}

Notifier::~Notifier() {
  if (!set_) return;  // moved from
  if (!attached_.here()) {
    if (fd_ >= 0) platform::close_file(fd_);
    return;
  }
  // Only the FIFO this notifier made: a file put at its name since stays.
  if (const NameRemoval r = remove_if_file(fifo_, made_); r.outcome == NameRemoval::Failed)
    say("notifier " + readable_name(fifo_) + " not removed: " + os_text(r.error));
  NotifyHeader* h = set_->header();
  lower(shared_word(h->attached));
  shared_word(h->generation).fetch_add(1, std::memory_order_acq_rel);
  if (fd_ >= 0) platform::close_file(fd_);
}

// ---------------------------------------------------------------- set

NotifierSet::Writer::~Writer() {
  if (fd >= 0) platform::close_file(fd);
}

NotifierSet::NotifierSet(std::shared_ptr<NotifyFile> file)
    : file_(std::move(file)), cache_(std::make_unique<Cache>()) {}

Result<NotifierSet, NotifierError> NotifierSet::create_or_attach(std::string_view path, uint64_t wait_bound_ns) {
  // Every FIFO a later attach makes, and every one a signal opens, is in
  // the folder the path names now (anchored_path.h).
  AnchoredPath anchored = AnchoredPath::resolve(path);
  auto file = qz::create_or_attach(anchored.with(".notify.bin"), NotifyKind{anchored.path()}, wait_bound_ns);
  if (!file) return err(std::move(file).error());
  const std::string at = anchored.path();
  return NotifierSet(std::make_shared<NotifyFile>(
      NotifyFile{std::move(anchored), at, std::move(file).value(), wait_bound_ns}));
}

std::string NotifierSet::fifo_path(uint32_t index) const { return file_->path + ".notify." + std::to_string(index); }

uint32_t NotifierSet::attached() const noexcept {
  return shared_word(file_->header()->attached).load(std::memory_order_acquire);
}

Result<Notifier, NotifierError> NotifierSet::attach() {
  auto turn = AttachTurn::take(file_->path + ".notify.bin", file_->wait_bound_ns);
  if (!turn) return err(std::move(turn).error());
  NotifyHeader* h = file_->header();
  std::atomic_ref<uint32_t> next(h->next_index);
  uint32_t n = next.load(std::memory_order_acquire);
  do {
    // Indexes are never reused: a set that has handed out every one (or a
    // damaged counter) refuses further notifiers rather than wrap.
    if (n == UINT32_MAX)
      return err(NotifierError::io(IoErrorKind::StorageFull, "every notifier index of this set has been handed out"));
  } while (!next.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  if (auto hook = g_turn_hook.load(std::memory_order_relaxed)) hook();
  std::string fifo = fifo_path(n);
  // The index goes back (no other attach took one since: it waits for this
  // one's turn), so no signal is sent to what is at its name; the
  // generation moves, so a list built while the index was out is built
  // again without it.
  auto name_taken = [&] {
    uint32_t after = n + 1;
    if (next.compare_exchange_strong(after, n, std::memory_order_acq_rel, std::memory_order_acquire))
      shared_word(h->generation).fetch_add(1, std::memory_order_acq_rel);
    return err(NotifierError::io(IoErrorKind::AlreadyExists, "the name of notifier " + std::to_string(n) +
                                                                 " is taken by a file this set did not make"));
  };
  // Made here, exclusively: whatever is at the name already is not adopted.
  if (int e = platform::make_fifo(fifo); e != 0) {
    if (e != EEXIST) return err(NotifierError::from_io_failure(IoFailure::os(e)));
    return name_taken();
  }
  const auto made = platform::identity_at(fifo.c_str());
  auto refuse = [&](int e) -> Result<Notifier, NotifierError> {
    // The FIFO made here goes again, while the name still names it.
    if (made.ok()) (void)remove_if_file(fifo, made.value);
    return err(NotifierError::from_io_failure(IoFailure::os(e)));
  };
  if (!made.ok()) return refuse(made.error);
  const int fd = platform::open_own_fifo(fifo, false);
  if (fd < 0) return refuse(-fd);
  const auto opened = platform::identity_of(fd);
  if (!opened.ok() || !(opened.value == made.value)) {
    // Another file was put at the name between the make and the open.
    platform::close_file(fd);
    return name_taken();
  }
  shared_word(h->attached).fetch_add(1, std::memory_order_acq_rel);
  shared_word(h->generation).fetch_add(1, std::memory_order_acq_rel);
  return Notifier(std::move(fifo), fd, made.value, file_, n);
}

std::vector<uint32_t> NotifierSet::indexes_to_open(uint32_t count) const {
  std::vector<uint32_t> out;
  if (count <= kProbeLimit) {
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  // Past the limit the directory is listed once: only FIFOs that exist are
  // tried, however large the counter says the set has grown.
  const std::string& path = file_->path;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".notify.";
  if (int e = platform::list_directory(dir, [&](const char* name) {
        if (auto i = index_named(name, prefix); i && *i < count) out.push_back(*i);
      });
      e != 0) {
    say("this ring's notifiers cannot be named for signaling: " + os_text(e));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void NotifierSet::rebuild() {
  std::lock_guard hold(cache_->rebuilding);
  // Read again under the lock: a rebuild that finished while this thread
  // waited may already be current.
  const uint64_t generation = shared_word(file_->header()->generation).load(std::memory_order_acquire);
  if (generation == cache_->generation.load(std::memory_order_acquire)) return;
  const uint32_t count = shared_word(file_->header()->next_index).load(std::memory_order_acquire);
  auto next = make_arc<WriterList>();
  for (uint32_t i : indexes_to_open(count)) {
    const int fd = platform::open_own_fifo(fifo_path(i), true);
    if (fd < 0) {
      if (-fd != ENOENT) say("notifier " + std::to_string(i) + " not opened for signaling: " + os_text(-fd));
      continue;
    }
    auto writer = std::make_shared<Writer>();
    writer->fd = fd;
    next->entries.push_back(Entry{i, std::move(writer)});
  }
  // Built whole, then installed: readers of the old list keep it (and its
  // descriptors) until they let go.
  cache_->list.store(std::move(next));
  cache_->generation.store(generation, std::memory_order_release);
}

uint64_t NotifierSet::signal() {
  const uint64_t generation = shared_word(file_->header()->generation).load(std::memory_order_acquire);
  if (generation != cache_->generation.load(std::memory_order_acquire)) rebuild();
  std::vector<uint32_t> failed;
  uint64_t total = 0;
  {
    auto list = cache_->list.borrow();
    total = list->entries.size();
    for (const Entry& e : list->entries) {
      const int r = platform::write_one_byte(e.writer->fd, 0x01);
      // A full FIFO counts as signaled: a signal is pending there already.
      if (r == 1 || r == -EAGAIN || r == -EWOULDBLOCK) continue;
      failed.push_back(e.index);
    }
  }
  if (!failed.empty()) {
    cache_->list.update([&](const WriterList& current) {
      auto kept = make_arc<WriterList>();
      for (const Entry& e : current.entries)
        if (std::find(failed.begin(), failed.end(), e.index) == failed.end()) kept->entries.push_back(e);
      return kept;
    });
  }
  return total - failed.size();
}

void notifier::testing::set_turn_hook(void (*hook)()) noexcept { g_turn_hook.store(hook, std::memory_order_relaxed); }

}  // namespace qz

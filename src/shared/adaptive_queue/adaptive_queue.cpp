#include "shared/adaptive_queue/adaptive_queue.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/memory_orders.h"
#include "shared/channel/channel.h"
#include "shared/services/printed_form.h"
#include "shared/services/store_hook.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace {

// A lock is held for one push or one receive: a waiter tries this many
// times, a spin pause apart, before it gives up (Try) or waits (Block).
constexpr uint32_t kLockSpins = 128;
// A constructor starts again at most this often when the files it opened
// were removed under it (a drop removing them).
constexpr uint32_t kOpenRounds = 1000;
// Batches of 2 to 2047 items: leading-zero counts 53 to 62.
constexpr unsigned kFirstBatchClass = 53, kLastBatchClass = 62;

// The queue's ring, named for its kind: a Ring a user keeps at path.ring is
// another structure, and one at path.queue-ring is refused by the ring's
// directory, which names the queue as its owner.
constexpr std::string_view kRingSuffix = ".queue-ring";

TransportError io_error(std::string text) {
  return TransportError::io(IoFailure::message(IoErrorKind::Other, std::move(text)));
}

AdaptiveQueue::OpenFailure failed_text(std::string_view what, const std::string& text) {
  return {std::nullopt, io_error(std::string(what) + ": " + text)};
}

// "{what}: {the error's printed form}" as an Io error with the kind Other.
template <class E>
AdaptiveQueue::OpenFailure failed(std::string_view what, const E& e) {
  return failed_text(what, printed_form(e));
}

AdaptiveQueue::OpenFailure failed(TransportError e) { return {std::nullopt, std::move(e)}; }

void frame_of(const uint8_t* data, size_t n, uint8_t* frame) noexcept {
  const auto length = static_cast<uint32_t>(n);
  std::memset(frame, 0, AdaptiveQueue::kFrameSize);
  std::memcpy(frame, &length, sizeof length);
  if (n != 0) std::memcpy(frame + sizeof length, data, n);
}

// A frame taken off a store into `item`; a length above 52 is not an item
// (the frame is gone all the same).
bool checked(const QueueItem& item) noexcept { return item.length <= AdaptiveQueue::kMaxItemSize; }

TransportError invalid_frame() { return TransportError::of_marshal(MarshalError(MarshalError::InvalidEncoding)); }

TransportError not_registered_here(uint64_t producer) {
  return io_error("producer id " + std::to_string(producer) + " is not registered to this process");
}

uint8_t* frame_bytes(QueueItem& item) noexcept { return reinterpret_cast<uint8_t*>(&item); }

// A file the queue keeps beside its path, and what its errors call it.
struct QueueFile {
  std::string_view role;
  DerivedName name;
};

// Every file of the queue at `path` whose ring has `lanes` lanes; the
// control file first.
std::vector<QueueFile> queue_files(const std::string& path, uint64_t lanes) {
  const RegionTag cell = registered_tag(TypedCellHeader::kTag).region_tag();
  std::vector<QueueFile> files{
      {"control", {path + ".ctl.bin", cell}},
      {"pingen", {path + ".pingen.bin", cell}},
      {"recv lock", {path + ".recv.bin", cell}},
      {"pins", {path + ".pins.bin", registered_tag(SendPins::kTag).region_tag()}},
      {"deque", {path + ".deque.bin", registered_tag(SharedDeque::kMagic).region_tag()}},
  };
  for (DerivedName& ring_file : AdaptiveRing::file_family(path + std::string(kRingSuffix), lanes)) {
    files.push_back({"ring", std::move(ring_file)});
  }
  return files;
}

// Anything at the queue's names that is not a file of the queue's kind for
// that name (a file of the user's, another structure's, a FIFO, a folder, a
// link), or a file of a kind the queue keeps that is another structure's (an
// Atomic's cell, a Deque, a ring file of another owner, form or capacity):
// refused, naming the file's role, before any file is made.
std::optional<AdaptiveQueue::OpenFailure> names_taken(const std::string& path, uint64_t capacity, uint64_t lanes) {
  const std::vector<QueueFile> files = queue_files(path, lanes);
  // A name too long for the folder, with the marker built beside it.
  const uint64_t longest = longest_name_beside(path);
  for (const QueueFile& f : files) {
    if (!builds_within(f.name.path, longest)) return failed_text(f.role, "IoError(InvalidFilename)");
  }
  // Something at the creation marker's name of a file still to be made that
  // is no marker (a file of the user's, a folder, a FIFO, a link): the road
  // would refuse that file only after making the ones before it.
  for (const QueueFile& f : files) {
    if (tagged_file_at(f.name.path, f.name.tag) == TaggedFile::Absent && marker_name_taken(f.name.path)) {
      return failed_text(f.role, "IoError(AlreadyExists)");
    }
  }
  for (const QueueFile& f : files) {
    if (tagged_file_at(f.name.path, f.name.tag) != TaggedFile::Other) continue;
    const RegionTag earlier{SendPins::kEarlierTag, 64, false};
    if (f.role == "pins" && tagged_file_at(f.name.path, earlier) == TaggedFile::Tagged) {
      return failed_text(f.role, "LayoutMismatch (a queue of the previous release is at this path)");
    }
    return failed_text(f.role, "LayoutMismatch");
  }
  // The three cells come first, in this order.
  constexpr CellWidth kCellWidths[] = {CellWidth::U32, CellWidth::U64, CellWidth::U64};
  for (size_t i = 0; i < std::size(kCellWidths); ++i) {
    auto cell = TypedCellHeader::open(files[i].name.path, kCellWidths[i], AdaptiveQueue::kOwner);
    if (!cell && cell.error().code == AtomicError::LayoutMismatch) return failed_text(files[i].role, "LayoutMismatch");
  }
  const std::string deque = path + ".deque.bin";
  if (tagged_file_at(deque, registered_tag(SharedDeque::kMagic).region_tag()) == TaggedFile::Tagged &&
      !SharedDeque::attach(deque, AdaptiveQueue::kDequeGeometry)) {
    return failed_text("deque", "LayoutMismatch");
  }
  // The ring's directory, backings and lanes: of the queue's owner, form and
  // capacity where they are there.
  auto ring = AdaptiveRing::file_family_fits(path + std::string(kRingSuffix), capacity, lanes, AdaptiveQueue::kOwner);
  if (!ring) return failed("ring", ring.error());
  return std::nullopt;
}

void set_flag(std::atomic<uint8_t>& flag) noexcept {
  if (flag.load(kRelaxed) == 0) flag.store(1, kRelaxed);
}

StoreHook g_pause_hook;

// Where a test holds a send or a receive under way.
void under_way() noexcept { g_pause_hook.stored(); }

}  // namespace

void queue_testing::set_pause_hook(void (*hook)()) noexcept { g_pause_hook.set(hook); }

// ================================================================ names and refusals

std::string_view queue_shape_name(QueueShape s) noexcept {
  return s == QueueShape::WorkStealing ? "work_stealing" : "ring";
}

std::optional<Refusal> AdaptiveQueue::refuse_counts(uint64_t senders, uint64_t readers) {
  if (senders == 0 || readers == 0) return Refusal::value("a queue needs at least one sender and one reader");
  // `readers` sizes the ring's producer ids, of which there are 4096.
  if (readers > kMaxProducerIds) return Refusal::value("a queue has at most 4096 readers");
  return std::nullopt;
}

std::optional<Refusal> AdaptiveQueue::refuse_auto_order(std::optional<double> rate) {
  // -0.0 compares equal to 0 and passes.
  if (rate && (!std::isfinite(*rate) || *rate < 0.0)) {
    return Refusal::value("auto_order is a number of inversions a second that is not negative");
  }
  return std::nullopt;
}

std::optional<Refusal> AdaptiveQueue::refuse_item(size_t length) {
  if (length <= kMaxItemSize) return std::nullopt;
  return Refusal::value("a value here is at most " + std::to_string(kMaxItemSize) + " bytes, got " +
                        std::to_string(length));
}

Result<QueueShape, Refusal> AdaptiveQueue::parse_shape(std::string_view text) {
  if (text == "ring") return QueueShape::Ring;
  if (text == "work_stealing") return QueueShape::WorkStealing;
  return err(Refusal::value("unknown shape " + std::string(text) + ", expected ring or work_stealing"));
}

// A fixed mix of the batch's leading-zero count; the four bits are a
// one-word filter of the classes seen, so other classes' bits can make a
// class look seen.
uint64_t AdaptiveQueue::size_class_bits(uint64_t n) noexcept {
  const auto c = static_cast<uint64_t>(std::countl_zero(n));
  uint64_t x = c ^ 0x3A4F25452BEA4CC9ull;
  x *= 0x517CC1B727220A95ull;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  const uint64_t y = x ^ (x >> 33);
  return (uint64_t{1} << (y % 64)) | (uint64_t{1} << ((y >> 16) % 64)) | (uint64_t{1} << ((x >> 32) % 64)) |
         (uint64_t{1} << ((x >> 48) % 64));
}

// ================================================================ construction

struct AdaptiveQueue::Built {
  AnchoredPath anchor;
  std::string path;
  uint64_t capacity = 0, readers = 0, producer = 0, wait_bound_ns = 0;
  LastHolder holder;
  std::optional<TypedCell> control, generation, recv_lock;
  std::optional<SendPins> pins;
  Arc<AdaptiveRing> ring;
  std::optional<SharedDeque> deque;
  std::optional<CrossProcessWaker> readers_waker, senders_waker;
  std::optional<double> auto_order;
};

AdaptiveQueue::AdaptiveQueue(Built&& b)
    : anchor_(std::move(b.anchor)),
      path_(std::move(b.path)),
      capacity_(b.capacity),
      readers_(b.readers),
      producer_(b.producer),
      holder_(std::move(b.holder)),
      wait_bound_ns_(b.wait_bound_ns),
      control_(std::move(*b.control)),
      generation_(std::move(*b.generation)),
      recv_lock_(std::move(*b.recv_lock)),
      pins_(std::move(*b.pins)),
      ring_(std::move(b.ring)),
      deque_(std::move(*b.deque)),
      readers_waker_(std::move(*b.readers_waker)),
      senders_waker_(std::move(*b.senders_waker)),
      auto_order_(b.auto_order) {
  last_check_ns_.store(platform::monotonic_ns(), kRelaxed);
}

Result<std::unique_ptr<AdaptiveQueue>, AdaptiveQueue::OpenFailure> AdaptiveQueue::open(std::string_view path,
                                                                                         const Options& o) {
  QZ_ASSERT(o.readers >= 1);
  // Every name from here on, and every one the last drop removes, is in the
  // folder the path names now (anchored_path.h).
  AnchoredPath anchored = AnchoredPath::resolve(path);
  const std::string p = anchored.path();
  if (auto refused = AdaptiveRing::refuse_arguments(o.capacity, o.readers, o.readers)) {
    return err(OpenFailure{Refusal::value(std::string(*refused)), TransportError::other()});
  }
  if (auto taken = names_taken(p, o.capacity, o.readers)) return err(std::move(*taken));
  Built b;
  b.anchor = std::move(anchored);
  b.path = p;
  b.capacity = o.capacity;
  b.readers = o.readers;
  b.auto_order = o.auto_order;
  b.wait_bound_ns = o.wait_bound_ns;
  // The control cell (0, ring, when the road builds it; an attached one
  // keeps its shape) and this handle's shared lock on it: a drop that
  // removed the files meanwhile leaves the name standing for another file
  // (or none), and the road starts again.
  for (uint32_t round = 0;; ++round) {
    if (round == kOpenRounds) return err(failed_text("control", IoFailure::kind_only(IoErrorKind::TimedOut).display()));
    auto control = TypedCellHeader::create_or_attach(p + ".ctl.bin", CellWidth::U32, 0, o.wait_bound_ns, kOwner);
    if (!control) return err(failed("control", control.error()));
    auto held = LastHolder::take(p + ".ctl.bin", control->file().fd(), o.wait_bound_ns);
    if (!held) return err(failed_text("control", held.error().display()));
    if (held->first == LastHolder::Taken::Held) {
      b.holder = std::move(held->second);
      b.control.emplace(std::move(control).value());
      break;
    }
  }
  auto generation =
      TypedCellHeader::create_or_attach(p + ".pingen.bin", CellWidth::U64, 0, default_wait_bound_ns(), kOwner);
  if (!generation) return err(failed("pingen", generation.error()));
  b.generation.emplace(std::move(generation).value());
  auto recv_lock =
      TypedCellHeader::create_or_attach(p + ".recv.bin", CellWidth::U64, 0, default_wait_bound_ns(), kOwner);
  if (!recv_lock) return err(failed("recv lock", recv_lock.error()));
  b.recv_lock.emplace(std::move(recv_lock).value());
  auto pins = SendPins::create_or_attach(p + ".pins.bin");
  if (!pins) return err(failed("pins", pins.error()));
  b.pins.emplace(std::move(pins).value());

  auto ring =
      AdaptiveRing::create_files(p + std::string(kRingSuffix), o.capacity, o.readers, o.readers, kOwner);
  if (!ring) return err(failed("ring", ring.error()));
  auto stamped = AdaptiveRing::add_ordering(std::move(ring).value(), StampKind::Monotonic);
  if (!stamped) return err(failed("ordering", stamped.error()));
  b.ring = std::move(stamped).value();
  // The queue's one consumer, slot 0, before this handle's producer: a
  // second producer then moves the ring to its lane shape.
  (void)b.ring->claim_consumer_slot(0);
  auto producer = b.ring->register_producer();
  if (!producer) return err(failed("ring register_producer", producer.error()));
  b.producer = *producer;
  // A failure from here on gives the producer id back.
  auto withdrawn = [&](OpenFailure f) {
    b.ring->directory().withdraw_producer(static_cast<uint32_t>(b.producer));
    return err(std::move(f));
  };

  auto deque = SharedDeque::create(p + ".deque.bin", o.capacity, kDequeGeometry);
  if (!deque) return withdrawn(failed(TransportError::other()));
  b.deque.emplace(std::move(deque).value());

  auto readers_waker = CrossProcessWaker::new_local(kWakerSlots);
  if (!readers_waker) return withdrawn(failed("consumer waker", readers_waker.error()));
  b.readers_waker.emplace(std::move(readers_waker).value());
  auto senders_waker = CrossProcessWaker::new_local(kWakerSlots);
  if (!senders_waker) return withdrawn(failed("producer waker", senders_waker.error()));
  b.senders_waker.emplace(std::move(senders_waker).value());

  std::unique_ptr<AdaptiveQueue> q(new AdaptiveQueue(std::move(b)));
  q->ring_->set_queue_ordering(o.ordering);
  return q;
}

// ================================================================ removal

AdaptiveQueue::~AdaptiveQueue() {
  // A forked copy: the producer id and the lock are its parent's.
  if (taken_.here()) {
    // Granted only when no other handle holds its shared lock: the last one.
    // The files are the queue's only while the control file's name, in the
    // folder the queue was made in, still names the file locked: a control
    // file put in its place is another queue's, which may have attached the
    // other files meanwhile, and all of them stay.
    if (holder_.last() && names_open_file(path_ + ".ctl.bin", holder_.fd())) {
      remove_files();
    } else {
      ring_->directory().withdraw_producer(static_cast<uint32_t>(producer_));
    }
  }
  holder_.give_back();
}

void AdaptiveQueue::remove_files() noexcept {
  auto tell = [](const std::string& name, const std::string& text) {
    std::string line = "quenzal: adaptive ipc file " + name + " not removed: " + text + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  };
  try {
    // Only a file that still holds the queue's kind is the queue's: one put
    // at its name since is left. A file this handle holds goes only while
    // its name names that very file.
    RemovalTally tally;
    tally.held = ring_->held_files();
    const std::pair<const char*, const RegionFile*> own[] = {{".ctl.bin", &control_.file()},
                                                             {".pingen.bin", &generation_.file()},
                                                             {".recv.bin", &recv_lock_.file()},
                                                             {".pins.bin", &pins_.file()},
                                                             {".deque.bin", &deque_.file()}};
    for (const auto& [suffix, file] : own) {
      if (auto h = held_name(path_ + suffix, file->fd())) tally.held.push_back(std::move(*h));
    }
    const uint64_t lanes = std::max<uint64_t>(ring_->directory().lane_count(), readers_);
    const std::vector<QueueFile> files = queue_files(path_, lanes);
    for (size_t i = 1; i < files.size(); ++i) tally.remove_file(files[i].name.path, files[i].name.tag);
    // The control file last: until it goes, a constructor waits on its lock
    // rather than building on files about to be removed.
    tally.remove_file(files.front().name.path, files.front().name.tag);
    if (tally.first_failure) tell(readable_name(tally.first_failure->name), tally.first_failure->text);
  } catch (...) {
    tell(anchor_.given(), "out of memory");
  }
}

// ================================================================ send

TransportError AdaptiveQueue::lock_timed_out() { return TransportError::io(IoFailure::kind_only(IoErrorKind::TimedOut)); }

Result<AdaptiveQueue::Pushed, TransportError> AdaptiveQueue::send_frames(const uint8_t* frames, size_t count,
                                                                          size_t from, Wait wait,
                                                                          const Deadline& deadline) {
  Pushed out{from, Sent::In};
  if (from >= count) return out;
  // A forked copy's sends would write a lane its parent writes.
  if (!taken_.here()) return err(not_registered_here(producer_));
  // Another thread of this handle sends: Busy, for Try, or once the
  // caller's deadline passed while it is at work.
  if (!take_send_gate(wait, deadline)) return Pushed{from, Sent::Busy};
  struct Release {
    std::atomic<uint8_t>& gate;
    ~Release() { gate.store(0, kRelease); }
  } release{send_gate_};
  // One shape for the run, read under this producer's pin: frames of a run
  // that a move overtakes go to the store it left, in order, and the move
  // waits for them before it is over, so they are received before the new
  // store's.
  const SendPins::Held pinned = pins_.pin_send(producer_);
  const uint32_t shape = control_value();
  under_way();
  if (shape == 0) {
    for (; out.sent < count; ++out.sent) {
      auto sent = ring_->send(producer_, frames + out.sent * kFrameSize, kFrameSize);
      if (sent) continue;
      if (sent.error().code != AdaptiveRingError::Full) return err(ring_send_failure(sent.error()));
      out.last = Sent::Full;
      break;
    }
    return out;
  }
  if (shape != 1) return err(TransportError::other());
  // The push lock: a pid lock word in the deque's spare header word.
  PidLockWord<uint64_t> lock(deque_.spare_word_address());
  switch (take_lock(lock, wait, deadline)) {
    case Lock::Taken:
    case Lock::TakenOver: break;
    case Lock::Busy: return Pushed{from, Sent::Busy};
    case Lock::TimedOut: return err(lock_timed_out());
  }
  for (; out.sent < count; ++out.sent) {
    if (!deque_.push(frames + out.sent * kFrameSize, kFrameSize)) {
      out.last = Sent::Full;
      break;
    }
  }
  (void)lock.release();
  return out;
}

TransportError AdaptiveQueue::ring_send_failure(const AdaptiveRingError& e) const {
  // The ring takes every whole frame: its PayloadTooLarge means an id with
  // no lane, one withdrawn from the directory since this handle registered.
  if (e.code == AdaptiveRingError::PayloadTooLarge && !ring_->producer_registered(producer_)) {
    return not_registered_here(producer_);
  }
  return TransportError::from_ring(e);
}

uint64_t AdaptiveQueue::lock_bound(const Deadline& deadline) const noexcept {
  if (!deadline) return wait_bound_ns_;
  const std::optional<WaitTime> left = time_left(*deadline);
  if (!left) return 0;
  // Past the queue's bound whatever the deadline: its seconds are capped
  // before they are turned into nanoseconds.
  const uint64_t bound_s = wait_bound_ns_ / 1'000'000'000u + 1;
  if (left->seconds >= bound_s) return wait_bound_ns_;
  return std::min(wait_bound_ns_, left->seconds * 1'000'000'000u + left->nanoseconds);
}

AdaptiveQueue::Lock AdaptiveQueue::take_lock(PidLockWord<uint64_t>& lock, Wait wait,
                                             const Deadline& deadline) const noexcept {
  // A lock is held for one run of pushes or receives; a dead holder's is
  // taken over (a run it left half done loses nothing: each item moved
  // whole). A word a live process has held past the bound is damaged or its
  // holder stopped: it costs the caller its own bound, never more.
  if (wait == Wait::Try) {
    auto taken = lock.try_briefly(kLockSpins);
    if (!taken) return Lock::Busy;
    return *taken == PidLockTaken::TakenOver ? Lock::TakenOver : Lock::Taken;
  }
  switch (lock.acquire(nullptr, lock_bound(deadline))) {
    case PidLockAnswer::Taken: return Lock::Taken;
    case PidLockAnswer::TakenOver: return Lock::TakenOver;
    case PidLockAnswer::TimedOut: break;
  }
  lock_wait_ended.stored();
  // This process's own threads are never stopped while this one runs: one
  // of them holds the lock at work, and only the caller's deadline passed.
  // So is a lock free again by now (let go at work, whoever held it), and
  // one held by a process that runs: a receiver of another process busy
  // with its items. Only a holder that holds still (stopped, or one /proc
  // cannot tell of) costs a timed call its error.
  if (!deadline) return Lock::TimedOut;
  const uint64_t holder = lock.holder();
  if (holder == 0 || holder == PidLockWord<uint64_t>::own_word()) return Lock::Busy;
  return holder <= static_cast<uint64_t>(INT32_MAX) && platform::process_runs(static_cast<int32_t>(holder)) ? Lock::Busy : Lock::TimedOut;
}

bool AdaptiveQueue::take_send_gate(Wait wait, const Deadline& deadline) noexcept {
  for (uint32_t i = 0;; ++i) {
    // Acquire: the last sender's writes through this handle come first.
    if (send_gate_.load(kRelaxed) == 0 && send_gate_.exchange(1, kAcquire) == 0) return true;
    if (i < kLockSpins) {
      platform::spin_pause();
    } else if (wait == Wait::Try) {
      return false;
    } else {
      // The thread holding the gate waits for the push lock at most its own
      // bound; this one waits at most until its caller's deadline.
      if (deadline && (i & 63) == 0 && platform::reached(platform::monotonic_now(), *deadline)) return false;
      platform::yield_processor();
    }
  }
}

void AdaptiveQueue::woke_receivers() noexcept {
  if (readers_waited_.load(kRelaxed) == 0) return;
  const uint64_t t = send_ticket_.fetch_add(1, kAcqRel);
  readers_waker_.wake_up_to(t + 1);
}

void AdaptiveQueue::woke_senders() noexcept {
  if (senders_waited_.load(kRelaxed) == 0) return;
  const uint64_t t = recv_ticket_.fetch_add(1, kAcqRel);
  senders_waker_.wake_up_to(t + 1);
}

Result<AdaptiveQueue::Sent, TransportError> AdaptiveQueue::try_send(const uint8_t* data, size_t n, Wait wait,
                                                                     const Deadline& deadline) {
  if (n > kMaxItemSize) return err(TransportError::payload_too_large());
  uint8_t frame[kFrameSize];
  frame_of(data, n, frame);
  auto pushed = send_frames(frame, 1, 0, wait, deadline);
  if (!pushed) return err(std::move(pushed).error());
  if (pushed->sent == 0) return pushed->last;
  single_sends_.fetch_add(1, kRelaxed);
  woke_receivers();
  return Sent::In;
}

Status<TransportError> AdaptiveQueue::send_frames_waiting(const uint8_t* frames, size_t count, size_t from) {
  set_flag(senders_waited_);
  size_t sent = from;
  auto attempt = [&]() -> Result<bool, TransportError> {
    auto pushed = send_frames(frames, count, sent, Wait::Block);
    if (!pushed) return err(std::move(pushed).error());
    sent = pushed->sent;
    return sent == count;
  };
  for (;;) {
    auto first = attempt();
    if (!first) return err(std::move(first).error());
    if (*first) return ok_unit;
    auto parked = park_until(senders_waker_, [this] { return recv_ticket_.load(kAcquire); }, std::nullopt, attempt);
    if (!parked) return err(std::move(parked).error());
    if (*parked == ParkStep::Done) return ok_unit;
  }
}

void AdaptiveQueue::note_batch(uint64_t n) noexcept {
  batch_sends_.fetch_add(1, kRelaxed);
  batched_items_.fetch_add(n, kRelaxed);
  uint64_t largest = largest_batch_.load(kRelaxed);
  while (largest < n && !largest_batch_.compare_exchange_weak(largest, n, kRelaxed, kRelaxed)) {
  }
  batch_classes_.fetch_or(size_class_bits(n), kRelaxed);
}

// ================================================================ receive

void AdaptiveQueue::ring_run(QueueItem* out, size_t max, Taken& t) {
  for (; t.taken < max; ++t.taken) {
    // The ring is stamped: a receive hands back the 56 bytes after the stamp.
    QueueItem& item = out[t.taken];
    auto got = ring_->recv(0, frame_bytes(item), sizeof item);
    if (!got) {
      const auto code = got.error().code;
      // NotDrainer: another receiver holds the merge lease; nothing to take here now.
      if (code != AdaptiveRingError::Empty && code != AdaptiveRingError::NotDrainer) t.error = TransportError::other();
      break;
    }
    if (*got < kFrameSize) {
      t.error = TransportError::of_marshal(MarshalError::short_buffer(kFrameSize, *got));
      break;
    }
    if (!checked(item)) {
      t.error = invalid_frame();
      break;
    }
  }
}

void AdaptiveQueue::steal_run(QueueItem* out, size_t max, Taken& t) noexcept {
  for (; t.taken < max; ++t.taken) {
    QueueItem& item = out[t.taken];
    if (!deque_.steal(frame_bytes(item))) break;
    if (!checked(item)) {
      t.error = invalid_frame();
      break;
    }
  }
}

AdaptiveQueue::Lock AdaptiveQueue::take_recv_lock(Wait wait, const Deadline& deadline) noexcept {
  PidLockWord<uint64_t> lock(recv_lock_.u64_word());
  const Lock taken = take_lock(lock, wait, deadline);
  // A holder that died inside a move may have stored the shape and not yet
  // waited for the sends that read the shape before: they are waited for
  // now, before anything is received (within the caller's bound too: what
  // a send stopped past it may still land is its item alone, as below).
  if (taken == Lock::TakenOver) settle_sends(lock_bound(deadline));
  return taken;
}

void AdaptiveQueue::settle_sends(uint64_t bound_ns) noexcept {
  // A send that keeps its pin past the bound is one stopped mid-send: the
  // move stands, and only that send's item can still land in the store left.
  Patience patience(nullptr, bound_ns);
  (void)pins_.step_and_settle(patience);
}

AdaptiveQueue::Taken AdaptiveQueue::try_recv_many(QueueItem* out, size_t max, Wait wait, const Deadline& deadline) {
  Taken t;
  // One hold for the call: no move runs across it, so the store read as not
  // current holds every item older than the current store's.
  switch (take_recv_lock(wait, deadline)) {
    case Lock::Taken:
    case Lock::TakenOver: break;
    case Lock::Busy: t.last = Got::Busy; return t;
    case Lock::TimedOut: t.error = lock_timed_out(); return t;
  }
  const uint32_t shape = control_value();
  if (shape == 0) {
    steal_run(out, max, t);
    under_way();
    if (!t.error && t.taken < max) ring_run(out, max, t);
  } else {
    ring_run(out, max, t);
    under_way();
    if (!t.error && t.taken < max) {
      if (shape == 1) {
        // Every item the ring holds is older than the deque's: while any is
        // left (held under another process's merge lease, or a stamp still
        // settling), the deque waits.
        if (ring_->is_empty()) steal_run(out, max, t);
      } else if (t.taken == 0) {
        t.error = TransportError::other();
      }
    }
  }
  (void)PidLockWord<uint64_t>(recv_lock_.u64_word()).release();
  if (t.taken != 0) {
    t.last = Got::Item;
    woke_senders();
  }
  return t;
}

Result<AdaptiveQueue::Got, TransportError> AdaptiveQueue::try_recv(QueueItem& out, Wait wait,
                                                                   const Deadline& deadline) {
  Taken t = try_recv_many(&out, 1, wait, deadline);
  if (t.error) return err(std::move(*t.error));
  return t.last;
}

// ================================================================ timed waits

Result<bool, TransportError> AdaptiveQueue::send_for(const uint8_t* data, size_t n,
                                                     std::optional<platform::MonoTime> deadline) {
  set_flag(senders_waited_);
  auto attempt = [&]() -> Result<bool, TransportError> {
    auto sent = try_send(data, n, Wait::Block, deadline);
    if (!sent) return err(std::move(sent).error());
    return *sent == Sent::In;
  };
  for (;;) {
    auto first = attempt();
    if (!first || *first) return first;
    auto parked = park_until(senders_waker_, [this] { return recv_ticket_.load(kAcquire); }, deadline, attempt);
    if (!parked) return err(std::move(parked).error());
    if (*parked == ParkStep::Done) return true;
    if (*parked == ParkStep::DeadlinePassed) return false;
  }
}

Result<std::optional<QueueItem>, TransportError> AdaptiveQueue::recv_for(std::optional<platform::MonoTime> deadline) {
  set_flag(readers_waited_);
  std::optional<QueueItem> taken;
  QueueItem item;
  auto attempt = [&]() -> Result<bool, TransportError> {
    auto got = try_recv(item, Wait::Block, deadline);
    if (!got) return err(std::move(got).error());
    if (*got != Got::Item) return false;
    taken = item;
    return true;
  };
  for (;;) {
    auto first = attempt();
    if (!first) return err(std::move(first).error());
    if (*first) return taken;
    auto parked = park_until(readers_waker_, [this] { return send_ticket_.load(kAcquire); }, deadline, attempt);
    if (!parked) return err(std::move(parked).error());
    if (*parked == ParkStep::Done) return taken;
    if (*parked == ParkStep::DeadlinePassed) return std::optional<QueueItem>{};
  }
}

// ================================================================ shapes

Status<TransportError> AdaptiveQueue::switch_shape(TransportFamily family) {
  uint32_t target;
  switch (family.store) {
    case TransportFamily::Store::SharedRing: target = 0; break;
    case TransportFamily::Store::SharedDeque: target = 1; break;
    default: return err(TransportError::wrong_family(TransportError::kWantedRingOrDeque, family));
  }
  if (control_value() == target) return ok_unit;
  if (take_recv_lock(Wait::Block, std::nullopt) == Lock::TimedOut) return err(lock_timed_out());
  struct Release {
    TypedCell& cell;
    ~Release() { (void)PidLockWord<uint64_t>(cell.u64_word()).release(); }
  } release{recv_lock_};
  if (control_value() == target) return ok_unit;
  // Items in the store to be entered are older than the current store's:
  // received after them, they would break their senders' order.
  if (!store_is_empty(target)) return err(TransportError::transport(TransportErrorKind::StaleBacklog));
  // The generation steps first: a reader of the new shape sees the step.
  generation_.u64().fetch_add(1, kAcqRel);
  // Release: a send that pins the epoch stepped after this reads this shape.
  control_.u32().store(target, kRelease);
  settle_sends(wait_bound_ns_);
  return ok_unit;
}

bool AdaptiveQueue::store_is_empty(uint32_t shape) {
  if (shape == 1) return deque_.approx_len() == 0;
  // Lanes other handles added since this one last looked hold items too.
  (void)ring_->catch_up();
  return ring_->is_empty();
}

Status<TransportError> AdaptiveQueue::change_shape_to(QueueShape shape) {
  return switch_shape(shape == QueueShape::Ring ? TransportFamily::shared_ring()
                                                : TransportFamily::shared_deque(DequeKind::ChaseLev));
}

Result<std::optional<QueueShape>, TransportError> AdaptiveQueue::maybe_change_shape() {
  if (auto_order_) {
    OrderingLayer* layer = ring_->ordering();
    const uint32_t mode = shared_word(layer->header().mode).load(kAcquire);
    if (mode > 2) return err(TransportError::other());
    if (mode == 0) {
      const uint64_t now = platform::monotonic_ns();
      const uint64_t t0 = last_check_ns_.exchange(now, kRelaxed);
      const uint64_t i = layer->inversions();
      const uint64_t i0 = last_inversions_.exchange(i, kRelaxed);
      const double seconds = std::max(static_cast<double>(now >= t0 ? now - t0 : 0) / 1e9, 1e-9);
      const double rate = static_cast<double>(i >= i0 ? i - i0 : 0) / seconds;
      if (rate > *auto_order_) layer->store_mode(OrderingMode::MergeByStamp);
    }
  }
  const uint64_t singles = single_sends_.load(kRelaxed);
  const uint64_t batches = batch_sends_.load(kRelaxed);
  const uint64_t total = singles + batches;
  if (total < 8) return std::optional<QueueShape>{};
  const uint64_t classes = batch_classes_.load(kRelaxed);
  bool seen = false;
  for (unsigned c = kFirstBatchClass; c <= kLastBatchClass && !seen; ++c) {
    const uint64_t bits = size_class_bits(uint64_t{1} << (63 - c));
    seen = (classes & bits) == bits;
  }
  if (!seen && control_value() != 1) return std::optional<QueueShape>{};
  const bool wants_deque =
      static_cast<double>(batches) / static_cast<double>(total) >= 0.5 || largest_batch_.load(kRelaxed) > 7;
  const TransportFamily target = !wants_deque ? TransportFamily::shared_ring()
                                              : TransportFamily::shared_deque(readers_ <= 1 ? DequeKind::Khl
                                                                                            : DequeKind::Urd);
  const bool is_deque = control_value() == 1;
  if (wants_deque != is_deque || (wants_deque && readers_ > 1)) {
    auto moved = switch_shape(target);
    if (!moved) {
      // The store wanted still holds older items: no move this time.
      if (moved.error() == TransportError::transport(TransportErrorKind::StaleBacklog)) {
        return std::optional<QueueShape>{};
      }
      return err(std::move(moved).error());
    }
    return std::optional<QueueShape>{wants_deque ? QueueShape::WorkStealing : QueueShape::Ring};
  }
  return std::optional<QueueShape>{};
}

// ================================================================ readings

uint32_t AdaptiveQueue::control_value() const noexcept { return control_.u32().load(kAcquire); }

uint64_t AdaptiveQueue::shape_generation() const noexcept { return generation_.u64().load(kAcquire); }

std::pair<uint64_t, double> AdaptiveQueue::traffic() const noexcept {
  const uint64_t singles = single_sends_.load(kRelaxed);
  const uint64_t batches = batch_sends_.load(kRelaxed);
  const uint64_t items = batched_items_.load(kRelaxed);
  const uint64_t per_batch = batches == 0 ? 1 : items / batches;
  const uint64_t total = singles + batches;
  return {per_batch, total == 0 ? 0.0 : static_cast<double>(batches) / static_cast<double>(total)};
}

QueueOrdering AdaptiveQueue::ordering() const noexcept {
  const uint32_t mode = shared_word(ring_->ordering()->header().mode).load(kAcquire);
  return mode != 0 ? QueueOrdering::GlobalFifo : QueueOrdering::PerProducer;
}

void AdaptiveQueue::set_ordering(QueueOrdering ordering) { ring_->set_queue_ordering(ordering); }

uint64_t AdaptiveQueue::inversions() const noexcept { return ring_->ordering()->inversions(); }

}  // namespace qz

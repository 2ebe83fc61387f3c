#include "shared/locale_ring/locale_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/memory_orders.h"
#include "platform/file_locks.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/anchored_path.h"
#include "shared/services/fork_safe_mutex.h"
#include "shared/services/mmf_attach.h"
#include "shared/services/siphash.h"

namespace qz {

using E = AdaptiveRingError;

struct LocaleAdaptiveRing::Parts {
  AnchoredPath anchor;  // the path, in the folder the ring is made in
  std::string path, shm_name;
  uint64_t capacity = 0, max_producers = 0, max_consumers = 0;
  Arc<AdaptiveRing> anon, file, shm;
  std::optional<TypedCell> tag, gen, left, lock;
  std::optional<MovePins> pins;
  LastHolder holder;
  uint64_t wait_bound_ns = kDefaultWaitBoundNs;
};

namespace {

// The owner its file ring's directory is built for (LOCR): a ring of
// another structure at P.locale.file.ring is refused, and never removed.
constexpr uint32_t kFileRingOwner = 0x4C4F4352;

constexpr uint32_t kKeyMask = 0x7FFF;
constexpr uint32_t kMarked = uint32_t{1} << 31;
constexpr int kBuildAttempts = 64;

// ---------------------------------------------------------------- marks

// A mark field: bit 31 marked, bits 16-30 the order key, bits 0-15 a change
// count stepped by every mark and every clear and never reset, so a compare
// against a field read earlier fails once anything touched it.
bool is_marked(uint32_t field) noexcept { return (field & kMarked) != 0; }
uint32_t key_of(uint32_t field) noexcept { return (field >> 16) & kKeyMask; }
uint32_t changes_of(uint32_t field) noexcept { return (field + 1) & 0xFFFF; }
uint32_t marked_field(uint32_t key, uint32_t old) noexcept {
  return kMarked | ((key & kKeyMask) << 16) | changes_of(old);
}
uint32_t cleared_field(uint32_t old) noexcept { return changes_of(old); }
// How far a key lies behind `now`: the larger, the earlier the locale was left.
uint32_t age(uint32_t now, uint32_t key) noexcept { return (now - key) & kKeyMask; }
unsigned shift_of(RingLocale l) noexcept { return l == RingLocale::File ? 0 : 32; }
uint32_t field_in(uint64_t word, RingLocale l) noexcept { return static_cast<uint32_t>(word >> shift_of(l)); }
uint64_t with_field(uint64_t word, RingLocale l, uint32_t field) noexcept {
  const unsigned s = shift_of(l);
  return (word & ~(uint64_t{0xFFFFFFFF} << s)) | (uint64_t{field} << s);
}

// ---------------------------------------------------------------- the table

// One composite per process and ring, keyed by its tag file (the file, not
// a spelling of its path: a renamed folder reaches the same ring). The lock is held only
// to look up, add or sweep entries, never across a road that waits; a fork
// never copies it held.
struct Table {
  ForkSafeMutex lock;
  std::unordered_map<std::string, std::weak_ptr<LocaleAdaptiveRing>> rings;
};
Table& table() {
  static Table* t = new Table;  // never destroyed: composites may outlive static destruction
  return *t;
}

E cell_failure(const AtomicError& e) {
  if (e.code == AtomicError::IoError) return E::io(e.kind);
  return E(E::LayoutMismatch);
}

Result<std::string, E> sibling(std::string_view path, std::string_view suffix) {
  auto p = RegionFile::sibling_path(path, suffix);
  if (!p) return err(E::from_io_failure(p.error()));
  return std::move(p).value();
}

Result<TypedCell, E> cell(std::string_view path, std::string_view suffix, CellWidth width, bool create,
                          uint64_t wait_bound_ns) {
  auto p = sibling(path, suffix);
  if (!p) return err(std::move(p).error());
  auto c = create ? TypedCellHeader::create_or_attach(*p, width, 0, wait_bound_ns, cell_owner::kLocaleRing)
                  : TypedCellHeader::open(*p, width, cell_owner::kLocaleRing);
  if (!c) return err(cell_failure(c.error()));
  return std::move(c).value();
}

// A cell another structure keeps (an Atomic's) at one of the ring's cell
// names: the ring is refused before it makes or writes anything.
bool cells_kept_by_another(std::string_view path) {
  const std::string p(path);
  const std::string tag = p + std::string(LocaleAdaptiveRing::kTagSuffix);
  const std::string gen = p + std::string(LocaleAdaptiveRing::kGenSuffix);
  const std::string left = p + std::string(LocaleAdaptiveRing::kLeftSuffix);
  const std::string lock = p + std::string(LocaleAdaptiveRing::kLockSuffix);
  return TypedCellHeader::kept_by_another(
      {{tag, CellWidth::U32}, {gen, CellWidth::U64}, {left, CellWidth::U64}, {lock, CellWidth::U64}},
      cell_owner::kLocaleRing);
}

// "locale_" and 16 hex digits of SipHash-1-3 (both keys zero) over `input`
// followed by one byte 0xFF.
std::string locale_name(std::string input) {
  input.push_back('\xFF');
  const uint64_t h = siphash13(0, 0, input.data(), input.size());
  std::string out = "locale_";
  for (int i = 0; i < 16; ++i) out += "0123456789abcdef"[(h >> (60 - 4 * i)) & 0xF];
  return out;
}

// The shared-memory ring's logical name: "locale_" and the 16 hex digits of
// the token its pins record.
std::string shm_name_of_token(uint64_t token) {
  std::string out = "locale_";
  for (int i = 0; i < 16; ++i) out += "0123456789abcdef"[(token >> (60 - 4 * i)) & 0xF];
  return out;
}

// The name pins that record no token give it (an earlier build of this
// format): the canonical tag path hashed as it is.
std::string shm_name_for(const std::string& canonical) { return locale_name(canonical); }

// The table's key for a ring: the identity of its tag file.
std::string key_of(const platform::FileIdentity& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

// The name the earlier format gave the same ring: the path with every
// separator turned into an underscore, which other paths share. Met only when
// an opener removes an earlier ring no process holds.
std::string earlier_shm_name_for(const std::string& canonical) {
  std::string sanitised = canonical;
  for (char& c : sanitised)
    if (c == '/' || c == '\\') c = '_';
  return locale_name(std::move(sanitised));
}

// The first word of a typed cell of `width` bytes: its tag, then the width.
RemovalTally::Kind cell_head(CellWidth width) {
  return {uint64_t{TypedCellHeader::kTag} | (uint64_t{static_cast<uint32_t>(width)} << 32), 64};
}

Result<Arc<AdaptiveRing>, E> stamp(Result<Arc<AdaptiveRing>, E>&& ring, bool stamped, std::optional<StampKind> kind) {
  if (!ring || !stamped) return std::move(ring);
  return AdaptiveRing::add_ordering(std::move(ring).value(), kind);
}

void withdraw_on(AdaptiveRing& r, uint64_t id) {
  if (id < kMaxProducerIds) r.directory().withdraw_producer(static_cast<uint32_t>(id));
  (void)r.catch_up();
  (void)r.auto_morph();
}

uint64_t own_pid() noexcept { return static_cast<uint64_t>(static_cast<uint32_t>(platform::process_id())); }

// Registrations skip at most this many ids another live process holds in
// the other locales (a ring whose directories disagree) before answering.
constexpr int kSkippedIds = 8;

#if defined(__SANITIZE_THREAD__)
#define QZ_LOCALE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_LOCALE_TSAN 1
#endif
#endif

// The full fence between a send's push and its second read of the live
// word, and between a receiver's look at a mark and its look at the ring.
// The thread sanitizer does not model fences: there it is a sequentially
// consistent read-modify-write of the mark word both sides touch.
void full_fence([[maybe_unused]] std::atomic_ref<uint64_t> marks) noexcept {
#ifdef QZ_LOCALE_TSAN
  marks.fetch_or(0, kSeqCst);
#else
  std::atomic_thread_fence(kSeqCst);
#endif
}

void write_line(const std::string& line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

}  // namespace

// ================================================================ building

LocaleAdaptiveRing::LocaleAdaptiveRing(Parts&& p)
    : anchor_(std::move(p.anchor)),
      path_(std::move(p.path)),
      shm_name_(std::move(p.shm_name)),
      capacity_(p.capacity),
      max_producers_(p.max_producers),
      max_consumers_(p.max_consumers),
      file_(std::move(p.file)),
      shm_(std::move(p.shm)),
      tag_(std::move(*p.tag)),
      gen_(std::move(*p.gen)),
      left_(std::move(*p.left)),
      lock_(std::move(*p.lock)),
      pins_(std::move(*p.pins)),
      holder_(std::move(p.holder)),
      wait_bound_ns_(p.wait_bound_ns),
      own_(new Own(std::move(p.anon))) {}

LocaleAdaptiveRing::Own::Own(Arc<AdaptiveRing> ring)
    : anon(std::move(ring)), held(std::make_unique<Held[]>(kMaxConsumerSlots)) {}

LocaleAdaptiveRing::Own* LocaleAdaptiveRing::own_here() const noexcept {
  Own* o = own_.load(kAcquire);
  return o->made.here() ? o : nullptr;
}

Result<LocaleAdaptiveRing::Own*, E> LocaleAdaptiveRing::own() const {
  if (Own* o = own_here()) return o;
  // A forked child's first call that needs its own part: an empty anon ring
  // of the same geometry and stamps, in the mode the shared rings read in.
  const OrderingLayer* layer = file_->ordering();
  auto anon = stamp(AdaptiveRing::new_anon(capacity_, max_producers_, max_consumers_), layer != nullptr,
                    layer != nullptr ? std::optional<StampKind>(layer->stamp_kind()) : std::nullopt);
  if (!anon) return err(std::move(anon).error());
  if (layer != nullptr) {
    if (auto mode = layer->mode()) (*anon)->ordering()->store_mode(*mode);
  }
  auto made = std::make_unique<Own>(std::move(anon).value());
  // The copy is left as it is: another thread of this child may have made
  // its own first, and then that one is everybody's.
  Own* seen = own_.load(kAcquire);
  while (!seen->made.here()) {
    if (own_.compare_exchange_weak(seen, made.get(), kAcqRel, kAcquire)) return made.release();
  }
  return seen;
}

Result<std::shared_ptr<LocaleAdaptiveRing>, E> LocaleAdaptiveRing::create(std::string_view path, uint64_t capacity,
                                                                          uint64_t max_producers,
                                                                          uint64_t max_consumers, bool stamped,
                                                                          uint64_t wait_bound_ns) {
  return build(path, capacity, max_producers, max_consumers, stamped, true, wait_bound_ns);
}

Result<std::shared_ptr<LocaleAdaptiveRing>, E> LocaleAdaptiveRing::attach(std::string_view path, uint64_t capacity,
                                                                          uint64_t max_producers,
                                                                          uint64_t max_consumers, bool stamped,
                                                                          uint64_t wait_bound_ns) {
  return build(path, capacity, max_producers, max_consumers, stamped, false, wait_bound_ns);
}

Result<std::shared_ptr<LocaleAdaptiveRing>, E> LocaleAdaptiveRing::build(std::string_view given, uint64_t capacity,
                                                                         uint64_t max_producers,
                                                                         uint64_t max_consumers, bool stamped,
                                                                         bool create, uint64_t wait_bound_ns) {
  // Every name from here on, and every one a later call makes or removes,
  // is in the folder the path names now (anchored_path.h).
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  Table& t = table();
  // A composite of the path this process holds, or none. The table's lock
  // is never held while a composite may go: its drop takes the lock.
  auto held_here = [&t](const std::string& key) {
    std::shared_ptr<LocaleAdaptiveRing> found;
    {
      std::lock_guard<ForkSafeMutex> held(t.lock);
      if (auto at = t.rings.find(key); at != t.rings.end()) found = at->second.lock();
    }
    // A composite a parent process built before a fork is not this
    // process's: its lock is the parent's.
    if (found && !found->built_.here()) found.reset();
    return found;
  };
  auto matching = [&](std::shared_ptr<LocaleAdaptiveRing> live) -> Result<std::shared_ptr<LocaleAdaptiveRing>, E> {
    if (live->capacity_ != capacity || live->max_producers_ != max_producers ||
        live->max_consumers_ != max_consumers || live->stamped() != stamped) {
      return err(E(E::LayoutMismatch));
    }
    return live;
  };
  if (cells_kept_by_another(path)) return err(E(E::LayoutMismatch));
  for (int attempt = 0; attempt < kBuildAttempts; ++attempt) {
    // Dropped whole before a refused call takes back what it made.
    std::optional<Parts> building(std::in_place);
    Parts& parts = *building;
    parts.anchor = anchored;
    parts.path = std::string(path);
    parts.capacity = capacity;
    parts.max_producers = max_producers;
    parts.max_consumers = max_consumers;
    auto tag = cell(path, kTagSuffix, CellWidth::U32, create, wait_bound_ns);
    if (!tag) return err(std::move(tag).error());
    parts.tag.emplace(std::move(tag).value());
    auto tag_path = sibling(path, kTagSuffix);
    if (!tag_path) return err(std::move(tag_path).error());

    // A ring no composite holds anywhere is gone: whatever its files and
    // objects are (a holder, an opener or a last holder's removal killed
    // part way, or a ring of the earlier format), nobody uses them. Taken
    // back here, under the exclusive lock, which keeps every other opener
    // waiting; the constructor then builds a fresh ring on the tag file
    // kept, `open` finds no ring.
    if (auto alone = LastHolder::take_alone(*tag_path)) {
      const auto locked = platform::identity_of(alone->fd());
      const auto mapped = platform::identity_of(parts.tag->file().fd());
      if (locked.ok() && mapped.ok() && locked.value == mapped.value) {
        take_back(std::string(path), locked.value, *tag_path, max_producers,
                  create ? Leave::TagFile : Leave::Nothing);
        if (!create) return err(E::io(IoErrorKind::NotFound));
        parts.tag->u32().store(static_cast<uint32_t>(RingLocale::Anon), kRelease);
      }
    }

    // This composite's own descriptor, locked shared for as long as it
    // lives. A last holder may have removed the files between the road and
    // the lock: then the path no longer names the file locked, or the cell
    // mapped, and the road starts again.
    auto held = LastHolder::take(*tag_path, parts.tag->file().fd(), wait_bound_ns);
    if (!held) return err(E::from_io_failure(held.error()));
    if (held->first == LastHolder::Taken::Moved) continue;
    parts.holder = std::move(held->second);
    parts.wait_bound_ns = wait_bound_ns;
    const auto identity = platform::identity_of(parts.holder.fd());
    if (!identity.ok()) return err(E::io(kind_of_os_error(identity.error)));
    const std::string key = key_of(identity.value);
    if (auto found = held_here(key)) return matching(std::move(found));

    // A refusal from here on drops what this call holds, then takes back
    // what it made, when no other composite holds the ring: the files of a
    // ring another holds are that ring's.
    auto refuse = [&](E e) -> Result<std::shared_ptr<LocaleAdaptiveRing>, E> {
      building.reset();
      if (auto alone = LastHolder::take_alone(*tag_path)) {
        if (const auto locked = platform::identity_of(alone->fd()); locked.ok()) {
          take_back(std::string(path), locked.value, *tag_path, max_producers, Leave::Nothing);
        }
      }
      return err(std::move(e));
    };
    auto gen = cell(path, kGenSuffix, CellWidth::U64, create, wait_bound_ns);
    if (!gen) return refuse(std::move(gen).error());
    parts.gen.emplace(std::move(gen).value());
    auto left = cell(path, kLeftSuffix, CellWidth::U64, create, wait_bound_ns);
    if (!left) return refuse(std::move(left).error());
    parts.left.emplace(std::move(left).value());
    auto lock = cell(path, kLockSuffix, CellWidth::U64, create, wait_bound_ns);
    if (!lock) return refuse(std::move(lock).error());
    parts.lock.emplace(std::move(lock).value());
    auto pins_path = sibling(path, kPinsSuffix);
    if (!pins_path) return refuse(std::move(pins_path).error());
    auto pins = create ? MovePins::create_or_attach(*pins_path, identity.value) : MovePins::attach(*pins_path);
    if (!pins) return refuse(std::move(pins).error());
    parts.pins.emplace(std::move(pins).value());
    // The shared-memory ring is the one the pins record for this tag file:
    // every spelling of the path reaches it, and no other ring's path does.
    // Pins recorded for another tag file (a copy's, which an opener alone
    // would have taken back) or with a damaged record, met beside the
    // ring's holders, name no shared memory this ring may follow.
    const MovePins::Naming naming = parts.pins->naming(identity.value);
    if (naming.kind == MovePins::Naming::Kind::Elsewhere || naming.kind == MovePins::Naming::Kind::Damaged) {
      return refuse(E(E::LayoutMismatch));
    }
    if (const uint64_t token = naming.token; token != 0) {
      parts.shm_name = shm_name_of_token(token);
      // A ring a constructor is still building (or was killed building, and
      // then the refusal takes it back) is no ring to attach to yet: its
      // shared-memory parts may not be sized or tagged.
      if (!create && !parts.pins->built()) return refuse(E::io(IoErrorKind::NotFound));
    } else {
      auto canonical = platform::canonical_path(tag_path->c_str());
      if (!canonical.ok()) return refuse(E::io(kind_of_os_error(canonical.error)));
      parts.shm_name = shm_name_for(canonical.value);
    }

    auto ring_path = sibling(path, kFileRingSuffix);
    if (!ring_path) return refuse(std::move(ring_path).error());
    std::optional<StampKind> kind = StampKind::Monotonic;
    if (create) {
      auto file = stamp(AdaptiveRing::create_files(*ring_path, capacity, max_producers, max_consumers, kFileRingOwner),
                        stamped, kind);
      if (!file) return refuse(std::move(file).error());
      parts.file = std::move(file).value();
    } else {
      // The file ring's layer names the kind the other two take.
      auto file = stamp(AdaptiveRing::open_files(*ring_path, capacity, max_producers, max_consumers, kFileRingOwner),
                        stamped, std::nullopt);
      if (!file) return refuse(std::move(file).error());
      parts.file = std::move(file).value();
      if (stamped) kind = parts.file->ordering()->stamp_kind();
    }
    auto anon = stamp(AdaptiveRing::new_anon(capacity, max_producers, max_consumers), stamped, kind);
    if (!anon) return refuse(std::move(anon).error());
    parts.anon = std::move(anon).value();
    auto shm = stamp(create ? AdaptiveRing::create_shm(parts.shm_name, capacity, max_producers, max_consumers)
                            : AdaptiveRing::open_shm(parts.shm_name, capacity, max_producers, max_consumers),
                     stamped, kind);
    if (!shm) return refuse(std::move(shm).error());
    parts.shm = std::move(shm).value();

    // Built without the table's lock, as two processes build it: a thread
    // of this process that entered its composite of the path meanwhile
    // wins, and this one goes when the call ends (never the last holder:
    // the winner holds the file too).
    // Every part is built: `open` may attach from now on.
    if (create && !parts.pins->built()) parts.pins->mark_built();
    auto ring = std::make_shared<LocaleAdaptiveRing>(std::move(parts));
    std::shared_ptr<LocaleAdaptiveRing> entered;  // goes after the lock is given back
    {
      std::lock_guard<ForkSafeMutex> held(t.lock);
      std::weak_ptr<LocaleAdaptiveRing>& entry = t.rings[key];
      entered = entry.lock();
      if (!entered || !entered->built_.here()) {
        entry = ring;
        return ring;
      }
    }
    return matching(std::move(entered));
  }
  // The files kept vanishing under the road: another process keeps removing
  // and building the ring.
  return err(E::io(IoErrorKind::Interrupted));
}

// ================================================================ readings

Result<RingLocale, E> LocaleAdaptiveRing::live_locale() const noexcept {
  const uint32_t v = live_word().load(kAcquire);
  if (v >= kLocaleCount) return err(E(E::LayoutMismatch));
  return static_cast<RingLocale>(v);
}

uint64_t LocaleAdaptiveRing::generation() const noexcept { return gen_.u64().load(kAcquire); }

AdaptiveRing& LocaleAdaptiveRing::ring(RingLocale l) const {
  switch (l) {
    case RingLocale::Anon: {
      auto o = own();
      if (!o) fault("the anon ring could not be made: " + printed_form(o.error()));
      return *(*o)->anon;
    }
    case RingLocale::File: return *file_;
    case RingLocale::Shmfs: break;
  }
  return *shm_;
}

uint32_t LocaleAdaptiveRing::anon_mark() const noexcept {
  const Own* o = own_here();
  return o != nullptr ? o->mark.load(kAcquire) : 0;
}

uint64_t LocaleAdaptiveRing::left_marks() const noexcept { return left_.u64().load(kAcquire); }

uint32_t LocaleAdaptiveRing::current_key() const noexcept { return static_cast<uint32_t>(generation()) & kKeyMask; }

uint32_t LocaleAdaptiveRing::mark_of(RingLocale l) const noexcept {
  if (l == RingLocale::Anon) return anon_mark();
  return field_in(left_marks(), l);
}

void LocaleAdaptiveRing::mark(RingLocale l, uint32_t key, bool force_key) noexcept {
  auto next = [&](uint32_t f) { return marked_field(force_key || !is_marked(f) ? key : key_of(f), f); };
  if (l == RingLocale::Anon) {
    // Only a process with items at anon marks it: one that has its own part.
    Own* o = own_here();
    if (o == nullptr) return;
    uint32_t f = o->mark.load(kRelaxed);
    while (!o->mark.compare_exchange_weak(f, next(f), kAcqRel, kRelaxed)) {
    }
    return;
  }
  auto word = left_.u64();
  uint64_t w = word.load(kRelaxed);
  while (!word.compare_exchange_weak(w, with_field(w, l, next(field_in(w, l))), kAcqRel, kRelaxed)) {
  }
}

bool LocaleAdaptiveRing::mark_compare_clear(RingLocale l, uint32_t seen) noexcept {
  if (l == RingLocale::Anon) {
    Own* o = own_here();
    return o != nullptr && o->mark.compare_exchange_strong(seen, cleared_field(seen), kAcqRel, kRelaxed);
  }
  auto word = left_.u64();
  uint64_t w = word.load(kRelaxed);
  while (field_in(w, l) == seen) {
    if (word.compare_exchange_weak(w, with_field(w, l, cleared_field(seen)), kAcqRel, kRelaxed)) return true;
  }
  return false;
}

void LocaleAdaptiveRing::clear_if_empty(RingLocale l, uint32_t seen) {
  // Pairs with the fence of a sender between its push and its second read of
  // the live word: either this look sees the item, or that sender sees the
  // locale left and steps the mark, which fails the compare below.
  full_fence(left_.u64());
  // A process without its own part has no anon mark to clear.
  const Own* o = own_here();
  if (l == RingLocale::Anon && o == nullptr) return;
  AdaptiveRing& r = l == RingLocale::Anon ? *o->anon : ring(l);
  (void)r.catch_up();
  if (!r.is_empty()) return;
  if (l == RingLocale::Anon && o->carried_count.load(kAcquire) != 0) return;
  (void)mark_compare_clear(l, seen);
}

// ================================================================ send and receive

Status<E> LocaleAdaptiveRing::send(uint64_t producer, const uint8_t* data, size_t n) {
  // Ids are registered in the file ring's directory, which every process
  // shares (the private ring's knows only this process's). An id another
  // process holds (a forked child's copy names its parent's) is refused
  // before its pin is touched.
  if (!file_->producer_held_here(producer)) return err(E(E::PayloadTooLarge));
  const MovePins::Held pinned = pins_.pin_send(producer, gen_.u64());
  auto l = live_locale();
  if (!l) return err(std::move(l).error());
  live_looked.stored();
  Status<E> sent = ok_unit;
  if (*l == RingLocale::Anon) {
    auto o = own();
    if (!o) return err(std::move(o).error());
    // A move out of anon carries this process's anon items and switches the
    // live word with the gate held exclusively, and it does not wait for a
    // send pinned after its step: the live word is read again under the
    // gate. Anon still live, the item goes in before any carry, which takes
    // it along; else the send goes where the word points now, behind the
    // items carried there.
    std::shared_lock<std::shared_mutex> gate((*o)->gate);
    l = live_locale();
    if (!l) return err(std::move(l).error());
    if (*l == RingLocale::Anon) {
      // Items of an earlier stay at anon, read before a locale left since
      // (anon_behind): this one would be read with them, before that
      // locale's older ones, and is refused as Full until they are read. An
      // anon ring found empty holds none, and its mark goes (a process
      // without consumers has nobody else to clear it).
      if (const uint32_t seen = anon_mark(); anon_behind(left_marks(), seen)) {
        clear_if_empty(RingLocale::Anon, seen);
        if (anon_mark() == seen) return err(E(E::Full));
      }
      sent = (*o)->anon->send(producer, data, n);
    }
  }
  if (*l != RingLocale::Anon) sent = ring(*l).send(producer, data, n);
  if (!sent) return sent;
  // The item is in; was its locale still live? The fence orders the push
  // before the read (see clear_if_empty).
  full_fence(left_.u64());
  if (live_word().load(kRelaxed) != static_cast<uint32_t>(*l)) {
    mark(*l, (current_key() - 1) & kKeyMask, false);
  } else if (*l == RingLocale::Anon && !is_marked(anon_mark())) {
    // Another process may move the ring off anon at any time; this
    // process's anon items are then found through the mark.
    mark(RingLocale::Anon, current_key(), false);
  }
  return ok_unit;
}

Result<size_t, E> LocaleAdaptiveRing::recv_at(RingLocale l, uint64_t consumer, uint8_t* out, size_t out_len,
                                              LaneBar* bar) {
  if (l != RingLocale::Anon) return ring(l).recv(consumer, out, out_len, bar);
  // A forked child that has not made its own part has nothing at anon.
  Own* o = own_here();
  if (o == nullptr) return err(E(E::Empty));
  std::shared_lock<std::shared_mutex> gate(o->gate);
  if (o->carried_count.load(kAcquire) != 0) {
    std::lock_guard<std::mutex> held(o->carried_lock);
    std::vector<CarriedItem>& carried = o->carried;
    // Carried items are any producer's, older than the anon ring's.
    if (bar != nullptr && bar->any() && !carried.empty()) {
      bar->add_all();
      return err(E(E::Empty));
    }
    if (!carried.empty()) {
      const CarriedItem& item = carried.front();
      if (out_len < item.len) return err(E(E::PayloadTooLarge));
      std::memcpy(out, item.bytes, item.len);
      const size_t len = item.len;
      carried.erase(carried.begin());
      o->carried_count.store(carried.size(), kRelease);
      return len;
    }
  }
  return o->anon->recv(consumer, out, out_len, bar);
}

bool LocaleAdaptiveRing::marked(RingLocale l) const noexcept { return is_marked(mark_of(l)); }

LocaleAdaptiveRing::Marks LocaleAdaptiveRing::read_marks(RingLocale live) const noexcept {
  // Read after the live word: a migration marks the source before it
  // switches, so a reader that sees the new locale sees the mark.
  Marks m;
  m.word = left_marks();
  m.anon = anon_mark();
  if (live == RingLocale::Anon && !anon_behind(m.word, m.anon)) m.anon = 0;
  for (RingLocale x : {RingLocale::File, RingLocale::Shmfs}) {
    if (x != live && is_marked(field_in(m.word, x))) m.left[m.count++] = {x, field_in(m.word, x)};
  }
  if (is_marked(m.anon)) m.left[m.count++] = {RingLocale::Anon, m.anon};
  // Oldest first: the key furthest behind the current generation.
  const uint32_t now = current_key();
  std::stable_sort(m.left, m.left + m.count,
                   [now](const Left& a, const Left& b) { return age(now, key_of(a.field)) > age(now, key_of(b.field)); });
  return m;
}

bool LocaleAdaptiveRing::anon_behind(uint64_t word, uint32_t anon) const noexcept {
  if (!is_marked(anon)) return false;
  const uint32_t now = current_key();
  for (RingLocale x : {RingLocale::File, RingLocale::Shmfs}) {
    const uint32_t f = field_in(word, x);
    if (is_marked(f) && age(now, key_of(f)) < age(now, key_of(anon))) return true;
  }
  return false;
}

bool LocaleAdaptiveRing::anon_holds_items() const {
  const Own* o = own_here();
  return o != nullptr && (o->carried_count.load(kAcquire) != 0 || !o->anon->is_empty());
}

Result<LocaleAdaptiveRing::View, E> LocaleAdaptiveRing::read_view() const noexcept {
  constexpr int kRounds = 8;
  auto l = live_locale();
  if (!l) return err(std::move(l).error());
  for (int round = 1;; ++round) {
    View v{*l, read_marks(*l)};
    auto again = live_locale();
    if (!again) return err(std::move(again).error());
    if (*again == v.live || round == kRounds) return v;
    l = again;
  }
}

Result<size_t, E> LocaleAdaptiveRing::recv(uint64_t consumer, uint8_t* out, size_t out_len) {
  // Another process's consumer slot (a forked child's copy names its
  // parent's) is refused before its pin or its held items are touched.
  if (file_->consumer_held_elsewhere(consumer)) return err(E(E::PayloadTooLarge));
  // Ids past the table are never handed out; they have no pin and no
  // hold-back set.
  auto o = own();
  if (!o) return err(std::move(o).error());
  const MovePins::Held pinned = pins_.pin_receive(consumer, gen_.u64());
  return recv_with(consumer < kMaxConsumerSlots ? &(*o)->held[consumer] : nullptr, consumer, out, out_len);
}

Result<size_t, E> LocaleAdaptiveRing::recv_with(Held* held, uint64_t consumer, uint8_t* out, size_t out_len) {
  auto view = read_view();
  if (!view) return err(std::move(view).error());
  const RingLocale live = view->live;
  const Marks& before = view->marks;
  const uint32_t now = current_key();
  // Held items go out before anything of their stay or a later one; what was
  // left earlier goes first.
  const HeldItem* first = held != nullptr && held->count != 0 ? &held->items[0] : nullptr;
  RingLocale from = live;
  const Left* left_from = nullptr;
  std::optional<Result<size_t, E>> got;
  // A locale left earlier holds a producer's older items: later locales pass
  // its lanes by while this consumer cannot take them there.
  LaneBar bar;
  LaneBar* behind = before.count != 0 ? &bar : nullptr;
  for (size_t i = 0; i < before.count; ++i) {
    const Left& x = before.left[i];
    if (first != nullptr && (x.locale == first->from || age(now, key_of(x.field)) < age(now, first->key))) break;
    auto taken = recv_at(x.locale, consumer, out, out_len, behind);
    if (taken) {
      got.emplace(std::move(taken));
      from = x.locale;
      left_from = &x;
      break;
    }
    if (taken.error().code != E::Empty) return taken;
    clear_if_empty(x.locale, x.field);
  }
  if (!got) {
    if (first != nullptr) {
      if (out_len < first->item.len) return err(E(E::PayloadTooLarge));
      const size_t len = first->item.len;
      std::memcpy(out, first->item.bytes, len);
      std::move(held->items + 1, held->items + held->count, held->items);
      --held->count;
      return len;
    }
    got.emplace(recv_at(live, consumer, out, out_len, behind));
  }
  if (!*got || held == nullptr) return std::move(*got);
  item_taken.stored();
  // A sender whose item landed in a locale no longer live marks it before it
  // sends its next item; this item's acquire brings that mark. A mark that
  // appeared or changed meanwhile may stand for an older item of this item's
  // sender: the item is held back, and the next receives read what was left
  // before its stay first.
  auto view_after = read_view();
  const RingLocale now_live = view_after ? view_after->live : live;
  const Marks after = view_after ? view_after->marks : read_marks(live);
  bool moved = false;
  for (size_t i = 0; i < after.count && !moved; ++i) {
    const Left& x = after.left[i];
    bool seen = false;
    for (size_t j = 0; j < before.count; ++j) seen |= before.left[j].locale == x.locale && before.left[j].field == x.field;
    moved = !seen;
  }
  if (!moved || held->count == kMaxHeld) return std::move(*got);
  // The item belongs to its locale's stay: the current one while it is live,
  // else the one its mark records, else the one the receive saw.
  uint32_t key = left_from != nullptr ? key_of(left_from->field) : now;
  if (from == now_live) key = current_key();
  for (size_t i = 0; i < after.count; ++i)
    if (after.left[i].locale == from) key = key_of(after.left[i].field);
  // Oldest stay first; among one stay, in the order taken.
  const uint32_t at = current_key();
  size_t slot = held->count;
  while (slot > 0 && age(at, held->items[slot - 1].key) < age(at, key)) --slot;
  std::move_backward(held->items + slot, held->items + held->count, held->items + held->count + 1);
  HeldItem& h = held->items[slot];
  h.from = from;
  h.key = key;
  h.item.len = **got;
  std::memcpy(h.item.bytes, out, h.item.len);
  ++held->count;
  return recv_with(held, consumer, out, out_len);
}

// ================================================================ registration

// The file ring hands the id out; the other two hold the same id for this
// process, each taking it over from a holder that is gone (a killed
// process's entry left there, which a sweep would free under the live
// registrant). An id another live process holds in one of them is kept
// aside on the file ring while the next is tried, then given back.
Result<uint64_t, AdaptiveError> LocaleAdaptiveRing::register_producer(uint32_t holder) {
  // A forked child whose anon ring cannot be made registers nothing.
  auto own_part = own();
  if (!own_part) return err(AdaptiveError(AdaptiveError::GrowthFailed));
  AdaptiveRing& anon = *(*own_part)->anon;
  std::vector<uint64_t> skipped;
  auto answer = [&](Result<uint64_t, AdaptiveError> r) {
    for (uint64_t k : skipped) withdraw_on(*file_, k);
    return r;
  };
  for (int attempt = 0; attempt <= kSkippedIds; ++attempt) {
    auto id = file_->register_producer();
    if (!id) return answer(err(std::move(id).error()));
    const uint64_t k = *id;
    auto on_shm = shm_->hold_producer_id(k, own_pid());
    if (!on_shm) {
      if (on_shm.error().code == AdaptiveError::GrowthFailed) withdraw_on(*shm_, k);
      withdraw_on(*file_, k);
      return answer(err(std::move(on_shm).error()));
    }
    auto on_anon = anon.hold_producer_id(k, own_pid());
    if (!on_anon) {
      if (on_anon.error().code == AdaptiveError::GrowthFailed) withdraw_on(anon, k);
      if (PeerDirectory::newly(*on_shm)) withdraw_on(*shm_, k);
      withdraw_on(*file_, k);
      return answer(err(std::move(on_anon).error()));
    }
    if (*on_shm == PeerDirectory::Hold::Taken || *on_anon == PeerDirectory::Hold::Taken) {
      if (PeerDirectory::newly(*on_anon)) withdraw_on(anon, k);
      if (PeerDirectory::newly(*on_shm)) withdraw_on(*shm_, k);
      skipped.push_back(k);
      continue;
    }
    registered_.add(k, false, holder);
    return answer(k);
  }
  return answer(err(AdaptiveError(AdaptiveError::TooManyProducers)));
}

Result<uint64_t, AdaptiveError> LocaleAdaptiveRing::register_consumer(uint32_t holder) {
  auto own_part = own();
  if (!own_part) return err(AdaptiveError(AdaptiveError::GrowthFailed));
  AdaptiveRing& anon = *(*own_part)->anon;
  std::vector<uint64_t> skipped;
  auto answer = [&](Result<uint64_t, AdaptiveError> r) {
    for (uint64_t q : skipped) file_->release_consumer(q);
    return r;
  };
  for (int attempt = 0; attempt <= kSkippedIds; ++attempt) {
    auto id = file_->register_consumer();
    if (!id) return answer(err(std::move(id).error()));
    const uint64_t q = *id;
    if (q >= kMaxConsumerSlots) {
      file_->release_consumer(q);
      return answer(err(AdaptiveError(AdaptiveError::TooManyConsumers)));
    }
    const PeerDirectory::Hold on_shm = shm_->hold_consumer_slot(q, own_pid());
    const PeerDirectory::Hold on_anon = anon.hold_consumer_slot(q, own_pid());
    if (on_shm == PeerDirectory::Hold::Taken || on_anon == PeerDirectory::Hold::Taken) {
      if (PeerDirectory::newly(on_anon)) anon.give_back_consumer(q);
      if (PeerDirectory::newly(on_shm)) shm_->give_back_consumer(q);
      skipped.push_back(q);
      continue;
    }
    registered_.add(q, true, holder);
    return answer(q);
  }
  return answer(err(AdaptiveError(AdaptiveError::TooManyConsumers)));
}

void LocaleAdaptiveRing::give_back_ids(uint32_t holder) noexcept {
  registered_.give_back(holder, [&](uint64_t id, bool consumer) { give_back_id(id, consumer, holder); });
}

// On the file ring last: while it holds the id, no registration hands it
// out again. The slot's held-back items go before it: once another process
// holds the slot, nothing of this process's memory reaches its receives.
void LocaleAdaptiveRing::give_back_id(uint64_t id, bool consumer, std::optional<uint32_t> holder) noexcept {
  if (consumer) return_held(id, holder);
  AdaptiveRing* anon = nullptr;
  if (Own* o = own_here()) anon = o->anon.get();
  for (AdaptiveRing* r : {anon, shm_.get(), file_.get()}) {
    if (r == nullptr) continue;
    if (consumer) r->give_back_consumer(id);
    else r->give_back_producer(id);
  }
}

void LocaleAdaptiveRing::return_held(uint64_t consumer, std::optional<uint32_t> holder) noexcept {
  Own* o = own_here();
  if (o == nullptr || consumer >= kMaxConsumerSlots || o->held[consumer].count == 0) return;
  Held& held = o->held[consumer];
  // The holder's own producer id, which its object, going now, sends no
  // more through (consumers go back before producers); else one of their own.
  std::optional<uint32_t> taken;
  std::optional<uint64_t> producer = registered_.first_held(holder, false);
  if (!producer) {
    taken = registered_.new_holder();
    auto id = register_producer(*taken);
    if (!id) return;
    producer = *id;
  }
  // Oldest stay first, as they would have been handed out. They come after
  // what their senders sent later and is in the ring already: read once,
  // rather than never.
  size_t sent = 0;
  while (sent < held.count) {
    const CarriedItem& item = held.items[sent].item;
    if (!send(*producer, item.bytes, item.len)) break;
    ++sent;
  }
  std::move(held.items + sent, held.items + held.count, held.items);
  held.count -= sent;
  if (taken) give_back_ids(*taken);
}

// ================================================================ ordering

Result<std::optional<OrderingMode>, E> LocaleAdaptiveRing::ordering_mode() const {
  auto l = live_locale();
  if (!l) return err(std::move(l).error());
  // At anon, a forked child without its own ring yet reads the mode its own
  // would take.
  const bool anon_unmade = *l == RingLocale::Anon && own_here() == nullptr;
  const OrderingLayer* layer = (anon_unmade ? *file_ : ring(*l)).ordering();
  if (layer == nullptr) return std::optional<OrderingMode>();
  auto mode = layer->mode();
  if (!mode) fault("OrderingHeader.mode corrupted: " + std::to_string(shared_word(layer->header().mode).load(kAcquire)));
  return mode;
}

// A forked child that makes its own anon ring later takes the file ring's
// mode for it.
Status<E> LocaleAdaptiveRing::set_ordering_mode(OrderingMode mode) {
  const Own* o = own_here();
  for (AdaptiveRing* r : {o != nullptr ? o->anon.get() : nullptr, file_.get(), shm_.get()}) {
    if (r == nullptr) continue;
    if (r->ordering() == nullptr) return err(E(E::NotStamped));
    r->ordering()->store_mode(mode);
  }
  return ok_unit;
}

uint64_t LocaleAdaptiveRing::inversions() const noexcept {
  const Own* o = own_here();
  uint64_t sum = 0;
  for (const AdaptiveRing* r : {o != nullptr ? o->anon.get() : nullptr, file_.get(), shm_.get()})
    if (r != nullptr && r->ordering() != nullptr) sum += r->ordering()->inversions();
  return sum;
}

// ================================================================ migration

// This process's migrations never meet at the lock (the mutex keeps them
// apart), so a word naming this process's id is a holder of an earlier life
// of this id: taken over like a dead one's.
PidLockWord<uint64_t> LocaleAdaptiveRing::migration_lock() const noexcept {
  return PidLockWord<uint64_t>(lock_.u64_word(), OwnPid::Stale);
}

Status<E> LocaleAdaptiveRing::take_migration_lock() {
  // A dead holder's migration left nothing this one repairs: each step of a
  // move is one a later move takes up again.
  if (migration_lock().acquire(nullptr, wait_bound_ns_) == PidLockAnswer::TimedOut) {
    return err(E::io(IoErrorKind::TimedOut));
  }
  return ok_unit;
}

void LocaleAdaptiveRing::give_migration_lock() noexcept { (void)migration_lock().release(); }

Status<E> LocaleAdaptiveRing::migrate_to(RingLocale target) {
  // A forked child's copy: the lock below and the anon items a move
  // carries are its parent's. Refused before either is touched.
  if (!built_.here()) return err(E::io(IoErrorKind::PermissionDenied));
  std::lock_guard<std::mutex> one_here(migrating_);
  if (auto locked = take_migration_lock(); !locked) return locked;
  struct Release {
    LocaleAdaptiveRing& r;
    ~Release() { r.give_migration_lock(); }
  } release{*this};

  auto from = live_locale();
  if (!from) return err(std::move(from).error());
  if (*from == target) return ok_unit;
  // A carry would put this process's anon items of an earlier stay behind a
  // locale left since, whose items are newer (and the move's mark would give
  // them its stay): they are read at anon first.
  if (*from == RingLocale::Anon && anon_behind(left_marks(), anon_mark()) && anon_holds_items()) {
    return err(E(E::StaleBacklog));
  }
  // A target still marked may hold items older than the source's: reading
  // them after the source's would break the senders' order.
  bool cleared = false;
  if (!drained_of_backlog(target, cleared)) return err(E(E::StaleBacklog));
  // Sequentially consistent: a receive that pinned the generation before
  // this step is seen by the wait below (move_pins.h).
  const uint64_t gen = gen_.u64().fetch_add(1, kSeqCst) + 1;
  const uint32_t was_live = static_cast<uint32_t>(gen - 1) & kKeyMask;
  // Marked before the switch: a reader that sees the new locale sees the mark.
  mark(*from, was_live, true);
  if (auto drained = wait_for_operations_before(gen); !drained) return drained;
  // A send that read the target live in an earlier stay may have landed
  // there after the first look; every such send is over now.
  if (!drained_of_backlog(target, cleared)) return err(E(E::StaleBacklog));
  if (cleared) {
    // Receives pinned at this move's step may have read the target as left
    // before that clear: one more step, and the switch waits for them too.
    const uint64_t again = gen_.u64().fetch_add(1, kSeqCst) + 1;
    if (auto drained = wait_for_operations_before(again); !drained) return drained;
  }
  operations_over.stored();
  // Nobody sends to the target now, nor receives there (it is neither live
  // nor marked): this process's anon items go into it first, and each
  // consumer takes its lanes there as it holds them at the source, with no
  // handover waiting at the target. (This process's anon ring knows only
  // its own consumers.)
  if (*from == RingLocale::Anon) {
    // This process built the composite: its own part is the one it made.
    // The carry and the switch under one exclusive hold of the gate: a send
    // of this process that still sees anon live pushes before the carry,
    // one that comes after it sees the target (see send).
    Own& own = *own_here();
    std::unique_lock<std::shared_mutex> gate(own.gate);
    if (auto carried = carry_anon(own, target); !carried) return carried;
    live_word().store(static_cast<uint32_t>(target), kSeqCst);
    return ok_unit;
  }
  ring(target).adopt_lane_owners(ring(*from));
  live_word().store(static_cast<uint32_t>(target), kSeqCst);
  return ok_unit;
}

bool LocaleAdaptiveRing::drained_of_backlog(RingLocale target, bool& cleared) {
  const uint32_t m = mark_of(target);
  cleared = false;
  if (!is_marked(m)) return true;
  clear_if_empty(target, m);
  cleared = !marked(target);
  return cleared;
}

Status<E> LocaleAdaptiveRing::wait_for_operations_before(uint64_t generation) {
  // A send or receive takes microseconds: spin, yield a while, then sleep.
  Patience patience(nullptr, wait_bound_ns_);
  while (!pins_.clear_before(generation)) {
    if (!patience.pause()) return err(E::io(IoErrorKind::TimedOut));
  }
  return ok_unit;
}

Status<E> LocaleAdaptiveRing::carry_anon(Own& own, RingLocale to) {
  // Nothing to carry: no send pushes into anon while the caller holds the
  // gate.
  if (own.anon->is_empty() && own.carried_count.load(kAcquire) == 0) return ok_unit;
  std::lock_guard<std::mutex> held(own.carried_lock);
  std::vector<CarriedItem>& carried = own.carried;
  AdaptiveRing& a = *own.anon;
  const bool stamped = a.stamped();
  // Items a refused carry left behind go first: they are the oldest. Then
  // the anon ring's backings in the order receivers read them, in which
  // each producer's items lie in order (a stamped ring's by stamp).
  std::vector<CarriedItem> items(carried.begin(), carried.end());
  const size_t earlier = items.size();
  auto take_slot = [&](SpscRing& lane) {
    CarriedItem it{};
    while (lane.pop(it.bytes)) {
      it.len = AdaptiveRing::kSlotSize;
      items.push_back(it);
    }
  };
  take_slot(a.spsc());
  for (const auto& lane : a.mpsc_lanes()->lanes) take_slot(*lane);
  for (const auto& lane : a.mpmc_lanes()->lanes) take_slot(*lane);
  {
    CarriedItem it{};
    while (a.vyukov().dequeue(it.bytes, sizeof it.bytes) == SharedRing::Dequeue::Taken) {
      it.len = SharedRing::kPayloadSize;
      items.push_back(it);
    }
  }
  if (stamped) {
    // The payload behind the stamp, in stamp order; the stamp is kept for
    // the target's slot.
    for (size_t i = earlier; i < items.size(); ++i) {
      CarriedItem& it = items[i];
      std::memcpy(&it.stamp, it.bytes, sizeof it.stamp);
      std::memmove(it.bytes, it.bytes + sizeof it.stamp, AdaptiveRing::kStampedPayload);
      std::memset(it.bytes + AdaptiveRing::kStampedPayload, 0, sizeof it.stamp);
      it.len = AdaptiveRing::kStampedPayload;
    }
    std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(earlier), items.end(),
                     [](const CarriedItem& x, const CarriedItem& y) { return x.stamp < y.stamp; });
  }
  // Into the target's Spsc backing, which its receivers read before any
  // other: every item sent there after the switch, in any backing, is
  // newer. Nobody else pushes there now: no send reaches the target
  // before the switch, and its receivers only make room.
  SpscRing& into = ring(to).spsc();
  // All or nothing. A target that cannot take them all takes none: the
  // items wait among the carried ones, which anon receives hand out before
  // the anon ring's, and no mark changes. (Part of them in the target, read
  // first from it marked as left, would pass an item a receiver took from
  // anon just before the carry and holds back for the mark.)
  if (items.size() > into.capacity() - std::min(into.capacity(), into.pending())) {
    carried.assign(items.begin(), items.end());
    own.carried_count.store(carried.size(), kRelease);
    return err(E(E::Full));
  }
  carried.clear();
  for (size_t i = 0; i < items.size(); ++i) {
    const CarriedItem& it = items[i];
    uint8_t image[AdaptiveRing::kSlotSize] = {};
    size_t n = it.len;
    if (stamped) {
      std::memcpy(image, &it.stamp, sizeof it.stamp);
      std::memcpy(image + sizeof it.stamp, it.bytes, AdaptiveRing::kStampedPayload);
      n = AdaptiveRing::kSlotSize;
    } else {
      std::memcpy(image, it.bytes, n);
    }
    if (into.push(image, n) != SpscRing::Push::Pushed) fault("a carry found no room it had counted");
  }
  own.carried_count.store(0, kRelease);
  return ok_unit;
}

// ================================================================ removal

void LocaleAdaptiveRing::remove_files(const std::string& path, const std::string& shm_name, uint64_t max_producers,
                                      Leave leave, bool tell, uint64_t shm_lanes) {
  auto say = [tell](const std::string& line) {
    if (tell) write_line(line);
  };
  // Every caller holds the ring alone (the tag file's lock), so no builder
  // of its files is at work: a marker beside a name whose builder is gone
  // was left by one killed while it built, and goes with the files.
  auto remove_alone = [&](const std::string& name, RemovalTally::Kind kind) {
    RemovalTally t;
    t.markers_of_the_gone = true;
    t.remove_file(name, kind);
    if (t.first_failure) say("quenzal: locale ring file " + readable_name(name) + " not removed: " + t.first_failure->text + "\n");
  };
  for (std::string_view suffix : {kGenSuffix, kLeftSuffix, kLockSuffix}) {
    // A cell another structure keeps there (an Atomic's) is not the ring's.
    const std::string cell = path + std::string(suffix);
    if (TypedCellHeader::at(cell, CellWidth::U64, cell_owner::kLocaleRing) == CellAt::Kept) continue;
    remove_alone(cell, cell_head(CellWidth::U64));
  }
  const std::string pins = path + std::string(kPinsSuffix);
  const bool earlier = MovePins::earlier_at(pins);
  // The file ring is this ring's only when its directory was built for it
  // (an earlier ring's for no owner); it is made first and removed last, so
  // backings without it are another structure's.
  const std::string ring_path = path + std::string(kFileRingSuffix);
  RemovalTally files;
  if (auto peers = PeerDirectory::try_attach(ring_path, earlier ? 0 : kFileRingOwner)) {
    const uint64_t lanes = std::max<uint64_t>(max_producers, peers->lane_count());
    files = AdaptiveRing::remove_file_family(ring_path, lanes, true);
  } else if (!(peers.error().code == E::IoError && peers.error().kind == IoErrorKind::NotFound)) {
    files.fail(ring_path + ".peers.bin", IoErrorKind::Other,
               "the peer directory could not be read: " + printed_form(peers.error()));
  } else {
    // No directory: an opener killed while it built it may have left its marker.
    (void)remove_gone_builders_marker(ring_path + ".peers.bin");
  }
  if (const auto& f = files.first_failure) {
    say("quenzal: locale ring file " + readable_name(f->name) + " not removed: " + std::string(kind_name(f->kind)) + " " + f->text +
        "\n");
  }
  if (!shm_name.empty()) remove_shm_ring(shm_name, shm_lanes, tell);
  // The pins outlive both rings: their format tells a later opener which
  // name the shared-memory ring has and whom the file ring was built for.
  remove_alone(pins, {earlier ? kLocalePinsEarlierTag : MovePins::kTag, 64});
  if (leave == Leave::Nothing) remove_alone(path + std::string(kTagSuffix), cell_head(CellWidth::U32));
}

void LocaleAdaptiveRing::remove_shm_ring(const std::string& shm_name, uint64_t lanes, bool tell) {
  // Its lanes follow its directory, made first and removed last, and a
  // path where no ring was costs no look at names that cannot be there. A
  // last holder also names the lanes it mapped: with the directory gone
  // before it (removed by hand, or by a clean-up that took part of the
  // objects), the walk past the count would stop at the first pair missing
  // and strand the lanes behind it.
  RemovalTally objects = AdaptiveRing::remove_shm_by_name(shm_name, lanes);
  if (const auto& f = objects.first_failure; f && tell) {
    write_line("quenzal: locale ring shared memory " + f->name + " not removed: " + std::string(kind_name(f->kind)) +
               " " + f->text + "\n");
  }
}

void LocaleAdaptiveRing::take_back(const std::string& path, const platform::FileIdentity& home,
                                   const std::string& tag_path, uint64_t max_producers, Leave leave) {
  const std::string pins = path + std::string(kPinsSuffix);
  // The shared memory is the one the pins record for this tag file. Pins
  // recorded for another (a copy of another ring's folder), a damaged
  // record, and a token of pins built before the record was kept, which
  // nothing ties to this tag file (a copy's as likely as the ring's own),
  // name none: the files go, and whatever shared memory such a token names
  // is left as it is.
  if (const auto naming = MovePins::naming_at(pins, home)) {
    using Kind = MovePins::Naming::Kind;
    if (naming->kind == Kind::Own) {
      return remove_files(path, shm_name_of_token(naming->token), max_producers, leave, false);
    }
    if (naming->kind != Kind::Unrecorded || naming->token != 0) {
      return remove_files(path, "", max_producers, leave, false);
    }
  }
  auto canonical = platform::canonical_path(tag_path.c_str());
  if (!canonical.ok()) return;
  const bool earlier = MovePins::earlier_at(pins);
  remove_files(path, earlier ? earlier_shm_name_for(canonical.value) : shm_name_for(canonical.value), max_producers,
               leave, false);
}

LocaleAdaptiveRing::~LocaleAdaptiveRing() {
  // The exclusive lock is granted only when no other composite, here or in
  // another process, holds the tag file: this is the last holder.
  // A composite a parent process built before a fork shares the parent's
  // lock: never this process's to judge.
  // The ids this process registered through the composite and still holds
  // go back first (a forked child's copy holds none of its parent's), the
  // items held back for any slot, given back or not, before them.
  for (uint64_t q = 0; q < kMaxConsumerSlots; ++q) return_held(q, std::nullopt);
  registered_.give_back(std::nullopt, [&](uint64_t id, bool consumer) { give_back_id(id, consumer, std::nullopt); });
  const bool last = built_.here() && holder_.last();
  if (last) {
    // The files are the ring's, in the folder it was made in (however that
    // folder is named now), only while its name there still names the tag
    // file locked: a tag file put in its place is another ring's (or
    // nobody's), and its files go with that ring.
    const uint64_t lanes = shm_->local_lane_count();
    if (names_open_file(path_ + std::string(kTagSuffix), holder_.fd())) {
      remove_files(path_, shm_name_, max_producers_, Leave::Nothing, true, lanes);
    } else {
      remove_shm_ring(shm_name_, lanes, true);
    }
  }
  // Closing the descriptor gives the lock back, after the files are gone: a
  // constructor that locks meanwhile finds its path no longer names the file.
  holder_.give_back();
  // A forked child's copy of its parent's part is left as the fork made it:
  // a parent's thread may have held its locks then.
  if (Own* o = own_here()) delete o;
  Table& t = table();
  std::lock_guard<ForkSafeMutex> held(t.lock);
  for (auto it = t.rings.begin(); it != t.rings.end();) {
    it = it->second.expired() ? t.rings.erase(it) : std::next(it);
  }
}

}  // namespace qz

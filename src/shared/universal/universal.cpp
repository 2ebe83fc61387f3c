#include "shared/universal/universal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/memory_orders.h"
#include "platform/file_locks.h"
#include "platform/file_reads.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "shared/services/anchored_path.h"
#include "shared/services/look_first.h"
#include "shared/services/pid_lock.h"
#include "shared/services/store_hook.h"
#include "shared/services/tag_registry.h"

namespace qz {

namespace universal {

namespace {

using Error = UniversalError;
using arrays::SharedVec;
using arrays::SlotGeometry;

// The operation kinds recorded while observed, and their flags.
constexpr uint16_t kInsertEvent = 1;
constexpr uint16_t kLookupEvent = 2;
constexpr uint16_t kMoveEvent = 4;
constexpr uint16_t kFailed = 1;
constexpr uint16_t kAbsent = 2;

// How many times a move or reset tries to publish its backing past a stale
// file before it gives up.
constexpr int kPublishTries = 8;

const Error kVecError(Error::VecError);

Error from_map(const HashMapError& e) {
  if (e == HashMapError(HashMapError::Full)) return Error(Error::Full);
  return Error(e);
}

// A vec operation's failure: a wait past the bound keeps its kind; anything
// else (a damaged header) is VecError.
Error from_vec_op(const SharedVecError& e) {
  if (e.code == SharedVecError::Code::IoError) return Error::io(e.kind);
  return kVecError;
}

std::atomic_ref<uint64_t> word64(uint64_t& w) noexcept { return shared_word(w); }

// The vec geometry of a list backing: element 8, alignment 8, the set's
// user tag (stride 64, data offset 8).
SlotGeometry list_geometry(uint64_t capacity) noexcept {
  return *arrays::slot_geometry(capacity, 8, 8, kListTag);
}

// ---------------------------------------------------------------- what stands at a backing's name

// Nothing; a backing of the set's, of the kind asked for (its tag, and the
// set's mark, or no mark where `unmarked` allows: a set of the previous
// release); or anything else (another kind's file or another user's, a
// file of the user's, a FIFO, a folder, a link), which is never a set's.
// Only the header is read, never through a link.
enum class AtBacking : uint8_t { Nothing, Sets, Other };

AtBacking judged(const platform::SysAnswer<size_t>& read, const uint8_t (&head)[64], Kind kind,
                 bool unmarked) noexcept {
  if (!read.ok()) return read.error == ENOENT ? AtBacking::Nothing : AtBacking::Other;
  if (read.value < sizeof head) return AtBacking::Other;
  uint32_t tag = 0;
  std::memcpy(&tag, head, sizeof tag);
  if (kind == Kind::List) {
    uint64_t user_tag = 0;
    std::memcpy(&user_tag, head + offsetof(arrays::SharedVecHeader, tag), sizeof user_tag);
    const bool named = user_tag == kListTag || (unmarked && user_tag == 0);
    return tag == SharedVec::kMagic && named ? AtBacking::Sets : AtBacking::Other;
  }
  uint32_t use = 0;
  std::memcpy(&use, head + offsetof(SharedHashMapHeader, use), sizeof use);
  const bool named = use == static_cast<uint32_t>(hash_map::Use::SetForm) ||
                     (unmarked && use == static_cast<uint32_t>(hash_map::Use::Unrecorded));
  return tag == hash_map::kTag && named ? AtBacking::Sets : AtBacking::Other;
}

AtBacking backing_at(const std::string& name, Kind kind, bool unmarked) noexcept {
  uint8_t head[64] = {};
  return judged(platform::read_prefix(name.c_str(), head, sizeof head, platform::Links::NoFollow), head, kind,
                unmarked);
}

// The capacity a list backing of the set's at `name` records, when one is
// there and its capacity is one a set can have (read as backing_at reads).
std::optional<uint64_t> list_capacity_at(const std::string& name, bool unmarked) noexcept {
  uint8_t head[64] = {};
  const auto read = platform::read_prefix(name.c_str(), head, sizeof head, platform::Links::NoFollow);
  if (judged(read, head, Kind::List, unmarked) != AtBacking::Sets) return std::nullopt;
  uint64_t capacity = 0;
  std::memcpy(&capacity, head + offsetof(arrays::SharedVecHeader, capacity), sizeof capacity);
  if (capacity == 0 || capacity > kMaxCapacity) return std::nullopt;
  return capacity;
}

// The same for a file already open.
AtBacking backing_in(int fd, Kind kind, bool unmarked) noexcept {
  uint8_t head[64] = {};
  return judged(platform::read_start(fd, head, sizeof head), head, kind, unmarked);
}

const Error kNotTheSets(Error::LayoutMismatch);

// Whether the state file allows backings that do not name the set: it is
// of the previous release.
bool unmarked_backings(UniversalState& s) noexcept { return shared_word(s.backings).load(kRelaxed) == 0; }

// ---------------------------------------------------------------- the state file

// The capacity of the list backing of the set's that the state word names,
// when it is not the state file's: a reset to another capacity that has
// switched and not yet stored it (or was killed there).
std::optional<uint64_t> half_done_resize(std::string_view path, UniversalState& s, bool unmarked) {
  const Word w = decode(shared_word(s.state).load(kAcquire));
  if (w.strategy != static_cast<uint8_t>(Kind::List)) return std::nullopt;
  const auto named = list_capacity_at(backing_file_name(path, w.number, Kind::List), unmarked);
  if (!named || *named == shared_word(s.capacity).load(kRelaxed)) return std::nullopt;
  return named;
}

// Holding the mover word (no mover switches meanwhile, and no resetter is
// between its switch and its stores): the stores a reset killed there left
// undone, when it left them.
void finish_held_resize(std::string_view path, UniversalState& s) {
  if (const auto capacity = half_done_resize(path, s, unmarked_backings(s))) {
    shared_word(s.capacity).store(static_cast<uint32_t>(*capacity), kRelaxed);
    shared_word(s.inserts).store(0, kRelaxed);
    shared_word(s.lookups).store(0, kRelaxed);
  }
}

// A reset to another capacity switches the state word to its new list
// backing, then stores the capacity (and zeroes the counts), holding the
// mover word from before its link to after its stores. Between its switch
// and its stores the word names a list backing whose capacity is not the
// state file's; a resetter killed there leaves the set so. An opener that
// meets that finishes it: it waits, within `bound_ns`, for a live holder of
// the mover word to let go (the resetter, whose stores come next), or takes
// a dead holder's word over, and then, holding the word (no mover switches
// meanwhile), stores the capacity of the backing the word names and zeroes
// the counts. The same mends a state file whose capacity alone is not its
// backing's (a reset of an earlier release killed there, or damage).
// Anything else (no list backing of the set's there, one of the state
// file's capacity) is left to the opener's own checks. TimedOut: a live
// holder kept the word past the bound. A move that takes a dead holder's
// word over finishes the reset the same way before its switch
// (migrate_to).
Status<Error> finish_resize(std::string_view path, UniversalState& s, uint64_t asked, uint64_t bound_ns) {
  PidLockWord<uint32_t> mover(&s.mover);
  // The usual open: no mover, and the capacity asked for.
  if (mover.holder() == 0 && shared_word(s.capacity).load(kRelaxed) == static_cast<uint32_t>(asked)) return ok_unit;
  if (!half_done_resize(path, s, unmarked_backings(s))) return ok_unit;
  if (mover.acquire(nullptr, bound_ns) == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
  PidLockWord<uint32_t>::Held held(mover);
  finish_held_resize(path, s);
  return ok_unit;
}

struct StateKind {
  using Handle = RegionFile;
  using Error = UniversalError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 1;
  std::string_view path;  // the set's, for the backing a half-done reset names
  uint64_t bound_ns = kDefaultWaitBoundNs;

  RegionTag tag() const noexcept { return registered_tag(kStateTag).region_tag(); }
  uint64_t size() const noexcept { return sizeof(UniversalState); }
  void init(uint8_t* base) const noexcept {
    auto* s = reinterpret_cast<UniversalState*>(base);
    shared_word(s->capacity).store(static_cast<uint32_t>(capacity), kRelaxed);
    shared_word(s->backings).store(kMarkedBackings, kRelaxed);
    store_tag(base, tag());
  }
  Result<RegionFile, UniversalError> check(RegionFile&& rf) const {
    auto* s = reinterpret_cast<UniversalState*>(rf.base());
    if (rf.len() < sizeof(UniversalState) || shared_word(s->tag).load(kAcquire) != kStateTag) {
      rf.release();
      return err(UniversalError(UniversalError::LayoutMismatch));
    }
    if (auto finished = finish_resize(path, *s, capacity, bound_ns); !finished) {
      rf.release();
      return err(finished.error());
    }
    if (shared_word(s->capacity).load(kRelaxed) != static_cast<uint32_t>(capacity)) {
      rf.release();
      return err(UniversalError(UniversalError::LayoutMismatch));
    }
    return std::move(rf);
  }
};

// ---------------------------------------------------------------- list backings

// The list backing's own attach rule: tag APVV, the capacity, stride 64 or
// 0, data offset 8 or 0, element size 8 or 0, the set's user tag (or 0 with
// `unmarked`: a set of the previous release) (slot room and alignment not
// examined); len and reserved (less its seal) within the capacity. Then
// reserved is raised to len (below it but not 0: damage), and the handle
// uses stride 64, data offset 8, element size 8 whatever the header says.
Result<SharedVec, Error> check_list(RegionFile&& file, uint64_t capacity, uint64_t bound_ns, bool unmarked) {
  RegionFile rf = std::move(file);  // released on every refusal
  if (rf.len() < backing_length(capacity)) return err(kVecError);
  auto* h = reinterpret_cast<arrays::SharedVecHeader*>(rf.base());
  auto rd32 = [](uint32_t& w) { return shared_word(w).load(kRelaxed); };
  auto one_of = [](uint32_t v, uint32_t set) { return v == set || v == 0; };
  if (shared_word(h->magic).load(kAcquire) != SharedVec::kMagic || word64(h->capacity).load(kRelaxed) != capacity ||
      !one_of(rd32(h->stride), 64) || !one_of(rd32(h->data_offset), 8) || !one_of(rd32(h->element_size), 8))
    return err(kVecError);
  const uint64_t user_tag = word64(h->tag).load(kRelaxed);
  if (user_tag != kListTag && !(unmarked && user_tag == 0)) return err(kVecError);
  const uint64_t len = word64(h->len).load(kAcquire);
  uint64_t reserved = word64(h->reserved).load(kAcquire);
  if (len > capacity || (reserved & ~SharedVec::kSealBit) > capacity) return err(kVecError);
  // A sealed list takes no more claims: nothing to raise. Nor is a reserved
  // count of 0: that is a clear between its two stores, which its clearer
  // (or, when it died, the next waiter) finishes; raised, the clear's second
  // store would leave claims past a length of 0 that no one publishes.
  while ((reserved & SharedVec::kSealBit) == 0 && reserved != 0 && reserved < len) {
    if (word64(h->reserved).compare_exchange_weak(reserved, len, kAcqRel, kAcquire)) break;
  }
  return SharedVec::adopt_set_list(std::move(rf), list_geometry(capacity), bound_ns);
}

// A list backing on the create-or-attach road.
struct ListKind {
  using Handle = SharedVec;
  using Error = UniversalError;
  static constexpr bool kWarm = false;

  uint64_t capacity = 1;
  uint64_t bound_ns = kDefaultWaitBoundNs;
  bool unmarked = false;

  RegionTag tag() const noexcept { return registered_tag(SharedVec::kMagic).region_tag(); }
  uint64_t size() const noexcept { return backing_length(capacity); }
  void init(uint8_t* base) const noexcept { SharedVec::layout(list_geometry(capacity), base); }
  Result<SharedVec, UniversalError> check(RegionFile&& rf) const {
    return check_list(std::move(rf), capacity, bound_ns, unmarked);
  }
  UniversalError from_io_failure(const IoFailure&) const { return kVecError; }
};

Form list_form(Number n, SharedVec&& vec) {
  Form f;
  f.kind = Kind::List;
  f.number = n;
  f.list.emplace(std::move(vec));
  return f;
}

Form map_form(Number n, SharedHashMap&& map) {
  Form f;
  f.kind = Kind::Map;
  f.number = n;
  f.map.emplace(std::move(map));
  return f;
}

// The backing the word names, made when absent (the constructor's road).
// `unmarked`: the state file allows backings that do not name the set.
Result<Form, Error> create_backing(std::string_view path, Number n, Kind kind, uint64_t capacity, uint64_t bound_ns,
                                   bool unmarked) {
  const std::string name = backing_file_name(path, n, kind);
  if (backing_at(name, kind, unmarked) == AtBacking::Other) return err(kNotTheSets);
  // A file that names no set, linked in by another kind's constructor
  // after the look, reads on the road as a damaged backing or one never
  // finished: the look again names the clash.
  auto refused = [&](Error e) { return backing_at(name, kind, unmarked) == AtBacking::Other ? kNotTheSets : e; };
  if (kind == Kind::List) {
    auto vec = qz::create_or_attach(name, ListKind{capacity, bound_ns, unmarked}, bound_ns);
    if (!vec) return err(refused(vec.error()));
    return list_form(n, std::move(vec).value());
  }
  auto map = SharedHashMap::create_or_attach(name, capacity, SharedHashMap::Form::KeysOnly, bound_ns);
  if (!map) return err(refused(from_map(map.error())));
  return map_form(n, std::move(map).value());
}

// The backing the word names, attach only.
Result<Form, Error> open_backing(std::string_view path, Number n, Kind kind, uint64_t capacity, uint64_t bound_ns,
                                 bool unmarked) {
  const std::string name = backing_file_name(path, n, kind);
  if (backing_at(name, kind, unmarked) == AtBacking::Other) return err(kNotTheSets);
  if (kind == Kind::List) {
    auto rf = attach_only_raw(name, backing_length(capacity));
    if (!rf) return err(kVecError);
    auto vec = check_list(std::move(rf).value(), capacity, bound_ns, unmarked);
    if (!vec) return err(vec.error());
    return list_form(n, std::move(vec).value());
  }
  auto map = SharedHashMap::open(name, capacity, SharedHashMap::Form::KeysOnly, bound_ns, unmarked);
  if (!map) return err(from_map(map.error()));
  return map_form(n, std::move(map).value());
}

// ---------------------------------------------------------------- private backings

// A backing built in a private image and held under an exclusive lock (on
// a descriptor of its own, so that closing it lets the lock go) until the
// switch that names it is decided. Moves and resets judge a mover by the
// mover word, never by this lock (a child the mover forked shares the
// lock's descriptor).
struct Staged {
  std::string staging;  // the image's staging name; empty for an image with no name
  std::string name;     // where it is published
  int lock_fd = -1;
  bool published = false;
  Form form;

  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() { unlock(); }

  void unlock() noexcept {
    if (lock_fd >= 0) platform::close_file(lock_fd);
    lock_fd = -1;
  }
};

// Removes a file this process built and no state word names; a failure is
// written to standard error (the move reports its own error).
void tell_half_built(const std::string& name, int e) {
  const std::string line = "quenzal: the half-built backing " + readable_name(name) + " of a failed migration was not removed: " +
                           IoFailure::os(e).display() + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void remove_half_built(const std::string& name) {
  const int e = platform::unlink_file(name.c_str());
  if (e == 0 || e == ENOENT) return;
  tell_half_built(name, e);
}

// The stem of a backing's name, P-g{G}-v{V}-{vec|map}.bin: the set's name P
// it belongs to, or none for another name.
std::optional<std::string_view> set_of_backing(std::string_view stem) {
  auto cut = [&](std::string_view tail) {
    if (!stem.ends_with(tail)) return false;
    stem.remove_suffix(tail.size());
    return true;
  };
  auto number = [&](char letter) {
    const size_t at = stem.rfind(std::string{'-', letter});
    if (at == std::string_view::npos || at + 2 == stem.size()) return false;
    for (char c : stem.substr(at + 2))
      if (c < '0' || c > '9') return false;
    stem = stem.substr(0, at);
    return true;
  };
  if (!cut("-vec.bin") && !cut("-map.bin")) return std::nullopt;
  if (!number('v') || !number('g')) return std::nullopt;
  return stem;
}

// Makes an empty backing of `kind` in a private image beside `name`.
Result<std::unique_ptr<Staged>, Error> build_private(const std::string& name, Number n, Kind kind,
                                                     uint64_t capacity, uint64_t bound_ns) {
  const Error failed = kind == Kind::List ? kVecError : Error(HashMapError::io(IoErrorKind::Other));
  // Where images take staging names, those of this set's backings whose
  // movers are gone go first.
  const std::string_view own_name = std::string_view(name).substr(name.rfind('/') + 1);
  const std::optional<std::string_view> set = set_of_backing(own_name);
  auto made = RegionFile::create_image(name, [set](std::string_view stem) {
    const auto of = set_of_backing(stem);
    return set && of == set;
  });
  if (!made) return err(kind == Kind::List ? kVecError : Error(HashMapError::io(made.error().kind())));
  auto st = std::make_unique<Staged>();
  st->name = name;
  int fd = made->fd;
  st->staging = std::move(made->staging);
  auto give_up = [&](Error e) -> Error {
    if (fd >= 0) platform::close_file(fd);
    st->unlock();
    if (!st->staging.empty()) remove_half_built(st->staging);
    return e;
  };
  auto lock = st->staging.empty() ? platform::reopen(fd)
                                  : platform::open_existing(st->staging.c_str(), platform::Links::NoFollow);
  if (!lock.ok()) return err(give_up(failed));
  st->lock_fd = lock.value;
  if (platform::lock_exclusive_now(st->lock_fd) != 0) return err(give_up(failed));
  const uint64_t len = backing_length(capacity);
  if (const int e = platform::reserve_space(fd, len); e != 0)
    return err(give_up(kind == Kind::List ? kVecError : Error(HashMapError::io(IoFailure::os(e).kind()))));
  auto base = RegionFile::map_shared(fd, len);
  if (!base) return err(give_up(kind == Kind::List ? kVecError : Error(HashMapError::io(base.error().kind()))));
  RegionFile rf(fd, base.value(), len);
  fd = -1;  // the region owns it now
  if (kind == Kind::List) {
    SharedVec::layout(list_geometry(capacity), rf.base());
    auto vec = check_list(std::move(rf), capacity, bound_ns, false);
    if (!vec) return err(give_up(vec.error()));
    st->form = list_form(n, std::move(vec).value());
  } else {
    HashMapFileKind{capacity, 8, 0, bound_ns, {}, hash_map::Use::SetForm}.init(rf.base());
    auto map = SharedHashMap::attach_check(std::move(rf), capacity, SharedHashMap::Form::KeysOnly, bound_ns);
    if (!map) return err(give_up(from_map(map.error())));
    st->form = map_form(n, std::move(map).value());
  }
  return st;
}

// Gives up a staged backing: its file goes (at its published name when it
// was published, while that name still names the very file staged: no word
// names it), its lock with it.
void discard(Staged& st) {
  if (st.published) {
    const NameRemoval r = remove_if_open_file(st.name, st.lock_fd);
    if (r.outcome == NameRemoval::Failed) tell_half_built(st.name, r.error);
  } else if (!st.staging.empty()) {
    remove_half_built(st.staging);
  }
  st.unlock();
}

// Publishes the staged backing at its name. A backing of the set's already
// there (one that names the set) that `stale()` calls stale belongs to a
// mover that died before its switch, or to one that gave up: it is removed
// (when it is still the file at the name) and the link tried again. The
// caller holds the mover word and judges by `stale` alone: no live mover is
// between its link and its switch without that word. Another backing of the
// set's there means another move got there first: VecError. Anything else
// there (a file that names no set, a backing of the previous release's
// form among them) is never removed: LayoutMismatch.
template <class Stale>
Status<Error> publish(Staged& st, Stale&& stale) {
  image_written.stored();
  for (int tries = 0; tries < kPublishTries; ++tries) {
    // The lock's descriptor stands for the image, named or not.
    auto linked = RegionFile::publish_image(PrivateImage{st.lock_fd, st.staging}, st.name);
    if (linked) {
      st.published = true;
      if (!st.staging.empty()) (void)platform::unlink_file(st.staging.c_str());
      return ok_unit;
    }
    if (linked.error().kind() != IoErrorKind::AlreadyExists) break;
    auto other = platform::open_existing(st.name.c_str(), platform::Links::NoFollow);
    if (!other.ok()) {
      if (other.error == ENOENT) continue;
      break;
    }
    bool removed = false;
    if (backing_in(other.value, st.form.kind, false) != AtBacking::Sets) {
      platform::close_file(other.value);
      discard(st);
      return err(kNotTheSets);
    }
    if (stale()) {
      // Only the file opened above: one another remover put there since
      // stays. Gone already: try again.
      const NameRemoval r = remove_if_open_file(st.name, other.value);
      removed = r.outcome != NameRemoval::Failed;
    }
    platform::close_file(other.value);
    if (!removed) break;
  }
  discard(st);
  return err(kVecError);
}

// Copies `values` into a staged backing; repeats go in once in a map.
Status<Error> fill(Form& f, const std::vector<uint64_t>& values, WaitHost* host) {
  for (uint64_t v : values) {
    if (f.kind == Kind::List) {
      auto put = f.list->push(reinterpret_cast<const uint8_t*>(&v), 8, host);
      if (!put) return err(from_vec_op(put.error()));
      if (!*put) return err(Error(Error::Full));
    } else {
      auto put = f.map->insert(v, host);
      if (!put) return err(from_map(put.error()));
    }
  }
  return ok_unit;
}

// ---------------------------------------------------------------- reading a form

// Every published value of a list, holes passed over; `places` is the
// published length read.
Result<std::vector<uint64_t>, Error> list_values(const SharedVec& vec, uint64_t& places, WaitHost* host) {
  auto n = vec.len();
  if (!n) return err(kVecError);
  places = *n;
  std::vector<uint64_t> out;
  out.reserve(*n);
  for (uint64_t i = 0; i < *n; ++i) {
    uint64_t v;
    auto member = vec.read_member(i, reinterpret_cast<uint8_t*>(&v), host);
    if (!member) return err(from_vec_op(member.error()));
    if (*member) out.push_back(v);
  }
  return out;
}

Result<std::vector<uint64_t>, Error> form_values(Form& f, uint64_t& places, WaitHost* host,
                                                 bool wait_for_claims = false) {
  if (f.kind == Kind::List) return list_values(*f.list, places, host);
  auto keys = f.map->keys(host, wait_for_claims);
  if (!keys) return err(from_map(keys.error()));
  places = keys->size();
  return std::move(keys).value();
}

// ---------------------------------------------------------------- seals

bool is_sealed(Form& f) noexcept { return f.kind == Kind::List ? f.list->sealed() : f.map->raw().sealed(); }

void seal(Form& f) noexcept {
  if (f.kind == Kind::List) {
    f.list->seal();
  } else {
    f.map->raw().seal();
  }
}

void unseal(Form& f) noexcept {
  if (f.kind == Kind::List) {
    f.list->unseal();
  } else {
    f.map->raw().unseal();
  }
}

// Whether the state word `w` names the form `f`.
bool names(const Word& w, const Form& f) noexcept {
  return w.strategy == static_cast<uint8_t>(f.kind) && w.number == f.number;
}

// Brings a staged backing that holds the snapshot S to what the sealed form
// F holds now (`now`, in F's order). Without a clear, S is a subsequence of
// `now` (a list only grows at its end, a map's keys keep their slots): what
// is left once S is matched in order reached F after S. Otherwise F was
// cleared since S, and the staged backing starts again from F alone.
Status<Error> catch_up(Form& staged, const std::vector<uint64_t>& s, const std::vector<uint64_t>& now,
                       WaitHost* host) {
  std::vector<uint64_t> late;
  size_t matched = 0;
  for (uint64_t v : now) {
    if (matched < s.size() && s[matched] == v) {
      ++matched;
    } else {
      late.push_back(v);
    }
  }
  if (matched == s.size()) return fill(staged, late, host);
  if (staged.kind == Kind::List) {
    if (auto emptied = staged.list->clear_list(host); !emptied) return err(from_vec_op(emptied.error()));
  } else {
    if (auto emptied = staged.map->raw().clear(host); !emptied) return err(from_map(emptied.error()));
  }
  return fill(staged, now, host);
}

// Where a test stops a mover (universal_testing).
StoreHook g_move_hook;

}  // namespace

// ---------------------------------------------------------------- refusals and names

std::optional<Refusal> refuse_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("a set holds at least one value");
  if (capacity > kMaxCapacity) return Refusal::overflow("number too large to fit in target type");
  return std::nullopt;
}

std::optional<Refusal> refuse_reset_capacity(uint64_t capacity) {
  if (capacity == 0) return Refusal::value("assertion failed: capacity >= 1");
  if (capacity > kMaxCapacity) return Refusal::overflow("number too large to fit in target type");
  return std::nullopt;
}

std::optional<Refusal> refuse_path(std::string_view path) {
  auto name = RegionFile::sibling_path(path, ".state.bin");
  if (!name) return Refusal::value(std::string(path) + " does not name a region file");
  return std::nullopt;
}

std::optional<Refusal> refuse_move(Kind target, uint64_t capacity) {
  if (target == Kind::Map && capacity < 2) return Refusal::value("assertion failed: capacity >= 2");
  return std::nullopt;
}

std::string state_file_name(std::string_view path) { return RegionFile::sibling_path(path, ".state.bin").value(); }

std::string backing_file_name(std::string_view path, Number n, Kind kind) {
  const std::string suffix = "-g" + std::to_string(n.generation) + "-v" + std::to_string(n.version) + "-" +
                             (kind == Kind::List ? "vec" : "map") + ".bin";
  return RegionFile::sibling_path(path, suffix).value();
}

}  // namespace universal

namespace universal_testing {
void set_move_hook(void (*hook)()) noexcept { universal::g_move_hook.set(hook); }
}  // namespace universal_testing

// ================================================================ the handle

using universal::Form;
using universal::Word;

namespace {
using Error = UniversalError;
const Error kVecError(Error::VecError);
}  // namespace

Universal::Universal(const AnchoredPath& path, uint64_t capacity, RegionFile&& state, Arc<Form> form,
                     uint64_t wait_bound_ns)
    : anchor_(path),
      path_(path.path()),
      capacity_(capacity),
      bound_ns_(wait_bound_ns),
      state_(std::move(state)),
      cell_(std::move(form)),
      observable_(std::make_unique<sidecar::Observable>()) {}

uint64_t Universal::state_word() const noexcept { return shared_word(state()->state).load(kAcquire); }
uint64_t Universal::inserts() const noexcept { return shared_word(state()->inserts).load(kAcquire); }
uint64_t Universal::lookups() const noexcept { return shared_word(state()->lookups).load(kAcquire); }

// The handle around an attached state file, with the backing its word names
// (made when absent on the constructor's road, attached only otherwise).
Result<Universal, UniversalError> Universal::around(const AnchoredPath& anchored, uint64_t capacity,
                                                    Result<RegionFile, UniversalError>&& state, bool create,
                                                    uint64_t wait_bound_ns) {
  if (!state) return err(state.error());
  const std::string_view path = anchored.path();
  const Word w = universal::decode(
      shared_word(reinterpret_cast<UniversalState*>(state->base())->state).load(kAcquire));
  if (w.strategy > 1) return err(Error(Error::InvalidStrategy));
  const Kind kind = static_cast<Kind>(w.strategy);
  const bool unmarked = universal::unmarked_backings(*reinterpret_cast<UniversalState*>(state->base()));
  auto form = create ? universal::create_backing(path, w.number, kind, capacity, wait_bound_ns, unmarked)
                     : universal::open_backing(path, w.number, kind, capacity, wait_bound_ns, unmarked);
  if (!form) return err(form.error());
  return Universal(anchored, capacity, std::move(state).value(), make_arc<Form>(std::move(form).value()),
                   wait_bound_ns);
}

Result<Universal, UniversalError> Universal::create_or_attach(std::string_view path, uint64_t capacity,
                                                              uint64_t wait_bound_ns) {
  return create_or_attach_at(AnchoredPath::resolve(path), capacity, wait_bound_ns);
}

Result<Universal, UniversalError> Universal::create_or_attach_at(const AnchoredPath& anchored, uint64_t capacity,
                                                                 uint64_t wait_bound_ns) {
  const std::string_view path = anchored.path();
  // What stands at the set's names is looked at before anything is made
  // (services/look_first.h): at the state file's name, a state file of this
  // capacity; with none there, at the first backing's name, a list backing
  // of the set's (one its state file outlived), or nothing.
  const std::string state = universal::state_file_name(path);
  // A name too long for the folder, with the marker built beside it: the
  // state file made, its first backing refused.
  const uint64_t longest = longest_name_beside(path);
  if (!builds_within(state, longest) ||
      !builds_within(universal::backing_file_name(path, Number{}, Kind::List), longest)) {
    return err(Error::io(IoErrorKind::InvalidFilename));
  }
  const universal::StateKind kind{capacity, path, wait_bound_ns};
  if (auto refused = refusal_at(state, [&] { return qz::attach_only(state, kind); })) return err(*refused);
  if (!name_taken(state)) {
    const Number first{};
    const std::string backing = universal::backing_file_name(path, first, Kind::List);
    if (auto refused = refusal_at(backing, [&] {
          return universal::open_backing(path, first, Kind::List, capacity, wait_bound_ns, false);
        }))
      return err(*refused);
  }
  auto made = looked_at_again(state, qz::create_or_attach(state, kind, wait_bound_ns),
                              [&] { return qz::attach_only(state, kind); });
  return around(anchored, capacity, std::move(made), true, wait_bound_ns);
}

Result<Universal, UniversalError> Universal::attach(std::string_view given, uint64_t capacity, uint64_t wait_bound_ns) {
  const AnchoredPath anchored = AnchoredPath::resolve(given);
  const std::string_view path = anchored.path();
  return around(anchored, capacity,
                qz::attach_only(universal::state_file_name(path), universal::StateKind{capacity, path, wait_bound_ns}),
                false, wait_bound_ns);
}

Result<Universal, UniversalError> Universal::reset(std::string_view path, uint64_t capacity, uint64_t wait_bound_ns) {
  return reset_at(AnchoredPath::resolve(path), capacity, wait_bound_ns);
}

Result<Universal, UniversalError> Universal::reset_at(const AnchoredPath& anchored, uint64_t capacity,
                                                      uint64_t wait_bound_ns) {
  const std::string_view path = anchored.path();
  const std::string name = universal::state_file_name(path);
  // Never through a link; written only when it is a state file (its tag
  // read right), only ever grown.
  int fd = -1;
  std::optional<Error> made_refused;
  while (fd < 0) {
    auto opened = platform::open_existing(name.c_str(), platform::Links::NoFollow);
    if (opened.ok()) {
      fd = opened.value;
      break;
    }
    if (opened.error != ENOENT) return err(Error::io(IoFailure::os(opened.error).kind()));
    // Still nothing there after the constructor's road was refused.
    if (made_refused) return err(*made_refused);
    // Nothing there: the set is made as the constructor makes it, its state
    // file linked in whole or not at all. A set found empty is the reset's
    // answer; one that is not (a list left by an earlier life of the set,
    // or a racer that made it first and used it) is reset as any other.
    auto made = create_or_attach_at(anchored, capacity, wait_bound_ns);
    if (!made) {
      made_refused = made.error();
      continue;
    }
    auto n = made->len(nullptr);
    if (n && *n == 0 && made->inserts() + made->lookups() == 0 && universal::decode(made->state_word()).strategy == 0)
      return made;
  }
  RegionFile file(fd, nullptr, 0);  // closes the descriptor on every way out
  auto facts = platform::file_facts(fd);
  if (!facts.ok()) return err(Error::io(IoFailure::os(facts.error).kind()));
  if (!facts.value.regular) return err(Error::io(IoErrorKind::InvalidInput));
  // No state file (too short for a tag, or another tag): nothing written.
  if (facts.value.size < sizeof(uint32_t)) return err(Error(Error::LayoutMismatch));
  {
    auto head = RegionFile::map_shared(fd, sizeof(uint32_t));
    if (!head) return err(Error::io(head.error().kind()));
    const bool own = shared_word(*reinterpret_cast<uint32_t*>(*head)).load(kAcquire) == universal::kStateTag;
    unmap_region(*head, sizeof(uint32_t));
    if (!own) return err(Error(Error::LayoutMismatch));
  }
  if (facts.value.size < sizeof(UniversalState)) {
    if (int e = platform::reserve_space(fd, sizeof(UniversalState)); e != 0)
      return err(Error::io(IoFailure::os(e).kind()));
  }
  auto base = RegionFile::map_shared(fd, sizeof(UniversalState));
  if (!base) return err(Error::io(base.error().kind()));
  RegionFile state(file.into_raw().first, base.value(), sizeof(UniversalState));
  auto* s = reinterpret_cast<UniversalState*>(state.base());

  // Readable: forward to a fresh empty list at the next number, holding the
  // mover word from the link to the switch as a move does (a live move
  // under way is waited for; a dead mover's word is taken over).
  PidLockWord<uint32_t> mover(&s->mover);
  if (mover.acquire(nullptr, wait_bound_ns) == PidLockAnswer::TimedOut) return err(Error::io(IoErrorKind::TimedOut));
  PidLockWord<uint32_t>::Held held(mover);
  for (;;) {
    uint64_t w = shared_word(s->state).load(kAcquire);
    const auto next = universal::next_number(universal::decode(w).number);
    if (!next) return err(Error(Error::VersionExhausted));
    const std::string backing = universal::backing_file_name(path, *next, Kind::List);
    auto st = universal::build_private(backing, *next, Kind::List, capacity, wait_bound_ns);
    if (!st) return err(st.error());
    auto published = universal::publish(
        **st,
        [&] {
          const Word now = universal::decode(shared_word(s->state).load(kAcquire));
          return !(now.strategy == 0 && now.number == *next);
        });
    if (!published) return err(published.error());
    if (!shared_word(s->state).compare_exchange_strong(w, universal::encode(Kind::List, *next), kAcqRel, kAcquire)) {
      // The word moved meanwhile (by a process that did not take the mover
      // word: one of an earlier release): this backing goes, and the reset
      // starts again from the word it left.
      universal::discard(**st);
      continue;
    }
    universal::g_move_hook.stored();
    // The size and the counts go with the switch, before the mover word is
    // given back: a reset that takes the word next stores its own after
    // these, so the state file ends at the size of the backing its word
    // names. A resetter killed before them leaves that to the next opener
    // (finish_resize).
    shared_word(s->capacity).store(static_cast<uint32_t>(capacity), kRelaxed);
    shared_word(s->inserts).store(0, kRelaxed);
    shared_word(s->lookups).store(0, kRelaxed);
    held.release();
    universal::g_move_hook.stored();
    (*st)->unlock();
    Arc<Form> form = make_arc<Form>(std::move((*st)->form));
    return Universal(anchored, capacity, std::move(state), std::move(form), wait_bound_ns);
  }
}

// ---------------------------------------------------------------- the current form

void Universal::install(Arc<Form> form) {
  for (;;) {
    Guard now = cell_.borrow();
    if (now->number >= form->number) return;
    auto outcome = cell_.compare_and_swap(now, std::move(form));
    if (outcome) return;
    form = std::move(outcome.rejected);
  }
}

Result<SwapCellGuard<Form>, UniversalError> Universal::current_form(WaitHost*) noexcept {
  try {
    for (;;) {
      const Word w = universal::decode(state_word());
      if (w.strategy > 1) return err(Error(Error::InvalidStrategy));
      Guard g = cell_.borrow();
      // Equal, or newer than the word (a handle never goes back).
      if (g->number >= w.number) return g;
      g.release();
      auto form = universal::open_backing(path_, w.number, static_cast<Kind>(w.strategy), capacity_, bound_ns_,
                                          universal::unmarked_backings(*state()));
      if (!form) return err(form.error());
      install(make_arc<Form>(std::move(form).value()));
    }
  } catch (const std::bad_alloc&) {
    return err(Error::io(IoErrorKind::OutOfMemory));
  }
}

Result<SwapCellGuard<Form>, UniversalError> Universal::after_seal(const Guard& sealed, WaitHost* host) noexcept {
  Patience patience(host, bound_ns_);
  for (;;) {
    auto next = current_form(host);
    // The word moved on, or the seal was taken back (its move gave up, or
    // its mover died before the switch): go on there.
    if (!next || (*next)->number != sealed->number || !universal::is_sealed(**next)) return next;
    // A move between its seal and its switch: the switch comes soon, unless
    // the mover died.
    if (patience.settled()) reclaim_seal(*sealed);
    if (!patience.pause()) {
      reclaim_seal(*sealed);
      if (universal::names(universal::decode(state_word()), *sealed) && universal::is_sealed(*sealed))
        return err(Error::io(IoErrorKind::TimedOut));
    }
  }
}

void Universal::reclaim_seal(Form& sealed) noexcept {
  const auto next = universal::next_number(sealed.number);
  if (!next) return;
  // Free, or held by a process that is gone: the mover that sealed died
  // before its switch (a copy of it in a child it forked holds nothing).
  // Held by a live process: a mover on its way to the switch, or another
  // caller taking the seal back.
  PidLockWord<uint32_t> mover(&state()->mover);
  if (!mover.try_take(true)) return;
  PidLockWord<uint32_t>::Held held(mover);
  // While this word is held no mover publishes or switches: a sealed form
  // the state word still names stays so until the seal comes off here, and
  // the file at the next number is the dead mover's.
  if (!universal::names(universal::decode(state_word()), sealed)) return;
  if (universal::is_sealed(sealed)) universal::unseal(sealed);
  const Kind target = sealed.kind == Kind::List ? Kind::Map : Kind::List;
  // Only a backing of the set's: the mover linked it in before it sealed.
  const std::string dead = universal::backing_file_name(path_, *next, target);
  if (universal::backing_at(dead, target, false) == universal::AtBacking::Sets) {
    (void)platform::unlink_file(dead.c_str());
  }
}

// ---------------------------------------------------------------- operations

Status<UniversalError> Universal::insert_value(Guard& form, uint64_t value, WaitHost* host) noexcept {
  for (;;) {
    bool sealed = false;
    if (form->kind == Kind::List) {
      auto put = form->list->push(reinterpret_cast<const uint8_t*>(&value), 8, host);
      if (!put) {
        if (put.error().code != SharedVecError::Code::Sealed) return err(universal::from_vec_op(put.error()));
        sealed = true;
      } else if (!*put) {
        return err(Error(Error::Full));
      }
    } else {
      auto put = form->map->insert(value, host);
      if (!put) return err(universal::from_map(put.error()));
      sealed = *put == SharedHashMap::Put::Sealed;
    }
    if (!sealed) return ok_unit;
    auto next = after_seal(form, host);
    if (!next) return err(next.error());
    form = std::move(next).value();
  }
}

Status<UniversalError> Universal::insert(uint64_t value, WaitHost* host) noexcept {
  auto form = current_form(host);
  if (!form) return err(form.error());
  auto done = insert_value(*form, value, host);
  shared_word(state()->inserts).fetch_add(1, kRelaxed);
  observable_->record(universal::kInsertEvent, done ? 0 : universal::kFailed);
  return done;
}

Result<bool, UniversalError> Universal::contains(uint64_t value, WaitHost* host) noexcept {
  auto form = current_form(host);
  if (!form) return err(form.error());
  bool found = false;
  Form& f = **form;
  if (f.kind == Kind::List) {
    auto n = f.list->len();
    if (!n) return err(kVecError);
    for (uint64_t i = 0; i < *n && !found; ++i) {
      uint64_t v;
      auto member = f.list->read_member(i, reinterpret_cast<uint8_t*>(&v), host);
      if (!member) return err(universal::from_vec_op(member.error()));
      found = *member && v == value;
    }
  } else {
    auto got = f.map->contains(value, host);
    if (!got) return err(universal::from_map(got.error()));
    found = *got;
  }
  shared_word(state()->lookups).fetch_add(1, kRelaxed);
  observable_->record(universal::kLookupEvent, found ? 0 : universal::kAbsent);
  return found;
}

Result<uint64_t, UniversalError> Universal::len(WaitHost* host) noexcept {
  auto form = current_form(host);
  if (!form) return err(form.error());
  Form& f = **form;
  if (f.kind == Kind::Map) return f.map->len(host);
  auto n = f.list->len();
  if (!n) return err(kVecError);
  return *n;
}

Result<std::vector<uint64_t>, UniversalError> Universal::snapshot(WaitHost* host) noexcept {
  auto form = current_form(host);
  if (!form) return err(form.error());
  try {
    uint64_t places = 0;
    return universal::form_values(**form, places, host);
  } catch (const std::bad_alloc&) {
    return err(Error::io(IoErrorKind::OutOfMemory));
  }
}

Status<UniversalError> Universal::clear(WaitHost* host) noexcept {
  auto form = current_form(host);
  if (!form) return err(form.error());
  Guard g = std::move(form).value();
  for (;;) {
    bool sealed = false;
    if (g->kind == Kind::List) {
      auto done = g->list->clear_list(host);
      if (!done && done.error().code != SharedVecError::Code::Sealed) return err(universal::from_vec_op(done.error()));
      sealed = !done;
    } else if (g->map->raw().sealed()) {
      sealed = true;
    } else {
      auto done = g->map->raw().clear(host);
      if (!done) return err(universal::from_map(done.error()));
      // Sealed while it cleared: a mover may have read keys this clear
      // emptied, so the clear follows the form it moves to. Unsealed at this
      // look, the mover's reads after its seal see the clear whole.
      sealed = g->map->raw().sealed_after_stores();
    }
    if (!sealed) return ok_unit;
    auto next = after_seal(g, host);
    if (!next) return err(next.error());
    g = std::move(next).value();
  }
}

Status<UniversalError> Universal::migrate_to(Kind target, WaitHost* host) noexcept {
  auto moved = [&]() -> Status<UniversalError> {
    uint64_t w = state_word();
    const Word was = universal::decode(w);
    if (was.strategy > 1) return err(Error(Error::InvalidStrategy));
    if (was.strategy == static_cast<uint8_t>(target)) return ok_unit;
    const auto next = universal::next_number(was.number);
    if (!next) return err(Error(Error::VersionExhausted));
    auto form = current_form(host);
    if (!form) return err(form.error());
    Guard old = std::move(form).value();
    // A handle ahead of the word (a state file rewritten under it) moves
    // nothing the word names.
    if (!universal::names(was, *old)) return err(kVecError);
    // The copy: S, into a backing no other process can reach yet.
    uint64_t places = 0;
    auto s = universal::form_values(*old, places, host);
    if (!s) return err(s.error());
    universal::g_move_hook.stored();
    const std::string name = universal::backing_file_name(path_, *next, target);
    auto st = universal::build_private(name, *next, target, capacity_, bound_ns_);
    if (!st) return err(st.error());
    universal::Staged& staged = **st;
    auto abandon = [&](const Error& e) {
      universal::discard(staged);
      return e;
    };
    if (auto filled = universal::fill(staged.form, *s, host); !filled) return err(abandon(filled.error()));
    // A first catch-up, before the seal: what the seal then holds inserts
    // back for is only what came during this one.
    auto then = universal::form_values(*old, places, host);
    if (!then) return err(abandon(then.error()));
    if (auto caught = universal::catch_up(staged.form, *s, *then, host); !caught) return err(abandon(caught.error()));
    s = std::move(then);
    // The mover word, then the link, both before the old form is sealed: a
    // caller that meets the seal finds the word naming this process while
    // it lives, and a process that is gone once it died. A live process
    // holding it is another move (or a reset) on its way to its switch.
    PidLockWord<uint32_t> mover(&state()->mover);
    if (!mover.try_take(true)) return err(abandon(kVecError));
    PidLockWord<uint32_t>::Held held(mover);
    // The word taken over from a reset to this handle's capacity killed
    // between its switch and its stores (the form this move leaves is that
    // reset's backing): its stores come first, so that the state file
    // records the capacity of the backing this switch names.
    universal::finish_held_resize(path_, *state());
    auto published = universal::publish(
        staged,
        [&] {
          const Word now = universal::decode(state_word());
          return !(now.strategy == static_cast<uint8_t>(target) && now.number == *next);
        });
    if (!published) return err(published.error());
    universal::g_move_hook.stored();
    // The seal, before the switch: from here every insert into the old form
    // waits for the switch, so what the old form holds once its claims have
    // settled is all the set holds.
    universal::seal(*old);
    universal::g_move_hook.stored();
    // Giving up opens the old form again before its file goes.
    auto give_up = [&](const Error& e) {
      universal::unseal(*old);
      return abandon(e);
    };
    if (old->kind == Kind::List) {
      if (auto settled = old->list->settle_claims(host); !settled)
        return err(give_up(universal::from_vec_op(settled.error())));
    }
    auto now = universal::form_values(*old, places, host, true);
    if (!now) return err(give_up(now.error()));
    if (auto caught = universal::catch_up(staged.form, *s, *now, host); !caught) return err(give_up(caught.error()));
    universal::g_move_hook.stored();
    // The switch. Lost, the word names another form now (a reset): the old
    // form stays sealed, so whoever still holds it follows the word.
    if (!shared_word(state()->state).compare_exchange_strong(w, universal::encode(target, *next), kAcqRel,
                                                              kAcquire)) {
      universal::discard(staged);
      return err(kVecError);
    }
    universal::g_move_hook.stored();
    held.release();
    staged.unlock();
    install(make_arc<Form>(std::move(staged.form)));
    return ok_unit;
  };
  Status<UniversalError> done = ok_unit;
  try {
    done = moved();
  } catch (const std::bad_alloc&) {
    done = err(Error::io(IoErrorKind::OutOfMemory));
  }
  observable_->record(universal::kMoveEvent, done ? 0 : universal::kFailed);
  return done;
}

}  // namespace qz
